/*
 * Checks how external codec modules and RTP map entries are read from JSON and written back, first
 * as single documents, then as lists held under a key of a larger object. The last test sends
 * nested arrays of a chosen depth through parse, read, copy and write. That chain runs inside
 * runOnSmallStack, which starts one thread and joins it before returning, so the results captured
 * by reference can be inspected afterwards without locking. The depth check itself is then called
 * directly on both sides of its limit.
 */
#include "config/CodecModules.h"

#include "config/DocumentCases.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

using namespace ConfigurationObjects;
using DocumentCases::row;
using nlohmann::json;

namespace {
TEST(CodecModulesTest, DefaultsAndRoundTrip)
{
    DocumentCases::expectRows({
        row<ExternalModule>("ExternalModule", R"({"file":"","name":""})",
                            R"({"configuration":{"bitrate":[8000,16000],"dtx":false,"extra":null},)"
                            R"("file":"/opt/codecs/libmelp.so","name":"melp"})"),
        row<RtpMapEntry>("RtpMapEntry", R"({"name":"","rtpPayloadType":-1,"vocadeType":-1})",
                         R"({"name":"ctG711ulaw","rtpPayloadType":0,"vocadeType":1})"),
    });
}

// Whatever "configuration" holds is kept as it stands; only null, {} and [] are left out of the written form.
TEST(CodecModulesTest, ConfigurationKeepsAnyValueAndIsWrittenUnlessEmpty)
{
    struct Case
    {
        const char* configuration; // nullptr: key absent
        const char* written;       // nullptr: not written
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"null", nullptr},
        {"{}", nullptr},
        {"[]", nullptr},
        {"[1,2]", "[1,2]"},
        {R"("")", R"("")"},
        {R"("text")", R"("text")"},
        {"0", "0"},
        {"-2.5", "-2.5"},
        {"false", "false"},
        {R"({"a":[true,null,{"b":[[],{}]}],"c":{"d":null}})", R"({"a":[true,null,{"b":[[],{}]}],"c":{"d":null}})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configuration == nullptr ? "absent" : c.configuration);
        json entry = {{"name", "n"}, {"file", "f"}};
        if (c.configuration != nullptr)
            entry["configuration"] = json::parse(c.configuration);
        ExternalModule module;
        from_json(entry, module);
        EXPECT_EQ(module.configuration, c.configuration == nullptr ? json() : json::parse(c.configuration));

        const json written = module;
        if (c.written == nullptr)
            EXPECT_FALSE(written.contains("configuration"));
        else
            EXPECT_EQ(written.at("configuration").dump(), c.written);
        EXPECT_EQ(written.at("name"), "n");
        EXPECT_EQ(written.at("file"), "f");
    }
}

TEST(CodecModulesTest, ListsTakeEveryElementAndOnlyArrays)
{
    std::vector<RtpMapEntry> map;
    // The three elements cover three outcomes. The first converts fully, and the bare 7 is no
    // object, so it becomes a default entry instead of being dropped. In the third, the text "1"
    // does not convert and leaves vocadeType at -1, while 96.7 is truncated to 96.
    getOptional("rtpMap", map,
                json::parse(R"({"rtpMap":[{"name":"ctG711ulaw","vocadeType":1,"rtpPayloadType":0},7,)"
                            R"({"name":"x","vocadeType":"1","rtpPayloadType":96.7}]})"));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].name, "ctG711ulaw");
    EXPECT_EQ(map[0].vocadeType, 1);
    EXPECT_EQ(map[0].rtpPayloadType, 0);
    EXPECT_EQ(map[1].name, "");
    EXPECT_EQ(map[1].vocadeType, -1);
    EXPECT_EQ(map[1].rtpPayloadType, -1);
    EXPECT_EQ(map[2].vocadeType, -1);
    EXPECT_EQ(map[2].rtpPayloadType, 96);

    std::vector<ExternalModule> modules;
    getOptional("externalCodecs", modules, json::parse(R"({"externalCodecs":["x",{"file":"f"}]})"));
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_TRUE(modules[0].configuration.is_null());
    EXPECT_EQ(modules[1].file, "f");
    // An object where the list should be is not taken as a single element: the two modules from
    // the previous read stay in place.
    getOptional("externalCodecs", modules, json::parse(R"({"externalCodecs":{"file":"f"}})"));
    EXPECT_EQ(modules.size(), 2u);
}

// Runs `body` on a thread with half a default thread's stack: room for the 256 levels a kept value may
// have, even when unoptimised test code writes them under AddressSanitizer (some 5 KB a level).
void runOnSmallStack(const std::function<void()>& body)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 4 * 1024 * 1024), 0);
    pthread_t thread;
    // pthread_create wants a plain function pointer, so the lambda captures nothing and receives
    // the body through its void* argument. The const_cast only satisfies that parameter type;
    // const is restored before the call.
    auto trampoline = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attributes);
    // The join keeps `body` and whatever it captured by reference alive until the thread is done,
    // and makes the thread's writes visible to the caller.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

std::string nestedArrays(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// A kept value is copied and written by recursion: beyond 256 levels it is refused as unusable, so that hostile
// input cannot exhaust the stack of the thread that holds the document.
TEST(CodecModulesTest, ConfigurationNestedBeyondTheBoundIsRefused)
{
    struct Case
    {
        size_t depth;
        bool kept;
    };
    const Case cases[] = {{256, true}, {257, false}, {50000, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.depth);
        const std::string text = R"({"externalCodecs":[{"file":"f","configuration":)" + nestedArrays(c.depth) + "}]}";
        std::string written;
        std::vector<ExternalModule> modules;
        runOnSmallStack([&] {
            const json policy = json::parse(text);
            getOptional("externalCodecs", modules, policy);
            const std::vector<ExternalModule> copy = modules;
            written = json(copy).dump();
        });
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(modules[0].file, "f");
        if (c.kept)
        {
            EXPECT_EQ(written, R"([{"configuration":)" + nestedArrays(c.depth) + R"(,"file":"f","name":""}])");
        }
        else
        {
            // Refusal costs the element its configuration and nothing else: it stays in the list
            // with its file name, and no configuration key is written.
            EXPECT_TRUE(modules[0].configuration.is_null());
            EXPECT_EQ(written, R"([{"file":"f","name":""}])");
        }
    }

    // Depth counts objects and arrays alike, whatever the width beside the deep branch.
    json wide = json::array({1, "x", json::object()});
    json* innermost = &wide;
    // Each pass puts an object holding an array into slot 2 of the innermost array, then moves the
    // pointer to that new array. The outer array is 1 level, 255 passes add 2 each, and the empty
    // object left at the bottom adds 1: 1 + 510 + 1 = 512.
    for (int level = 1; level < 256; ++level)
        innermost = &((*innermost)[2] = json::object({{"k", json::array({0, 0, json::object()})}}))["k"];
    EXPECT_TRUE(Detail::nestsWithin(wide, 512));
    EXPECT_FALSE(Detail::nestsWithin(wide, 511));
    // A scalar has depth 0, while an empty array already counts as one level.
    EXPECT_TRUE(Detail::nestsWithin(json(5), 0));
    EXPECT_FALSE(Detail::nestsWithin(json::array(), 0));
}
} // namespace
