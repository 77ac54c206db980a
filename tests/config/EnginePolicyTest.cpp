/*
 * Checks how the engine's configuration objects are read from JSON text and written back, by
 * comparing whole texts or single values. The constants at the top are texts of the smaller
 * objects, in a default and a changed form, and the larger texts are joined from them, so a change
 * to a small object's keys or defaults reaches every test that uses its constant. Table tests
 * build a fresh policy for each case, so no case depends on an earlier one. The remaining tests
 * reuse one policy on purpose, to show that a second read or a clear leaves nothing behind.
 */
#include "config/EnginePolicy.h"

#include "config/DocumentCases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace ConfigurationObjects;
using DocumentCases::row;
using nlohmann::json;

namespace {
// These texts are compared character by character with compact JSON output. Keys must therefore
// stand in ascending byte order with no spaces, and a key added to the class has to be added here
// at its sorted place.
const std::string defaultWatchdog =
    R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100})";
// Each value differs from its counterpart in the default text, so a member that is not read or not
// written shows up as a difference. The other full texts keep the same rule against their
// defaults. The -1 also shows that a negative threshold is kept as given.
const std::string fullWatchdog =
    R"({"abortOnHang":false,"enabled":false,"hangDetectionMs":3000,"intervalMs":9000,"slowExecutionThresholdMs":-1})";
// These are the values of a constructed profile. Reading a profile object starts from slightly
// different ones, with jitterMinMs at 20 instead of 100, so this text is not what an empty
// rtpProfile object yields.
const std::string defaultProfile =
    R"({"inboundProcessorInactivityMs":500,"jitterForceTrimAtMs":0,"jitterMaxExceededClipHangMs":1500,)"
    R"("jitterMaxExceededClipPerc":10,"jitterMaxFactor":8,"jitterMaxMs":10000,"jitterMaxTrimMs":250,)"
    R"("jitterMinMs":100,"jitterTrimPercentage":10,"jitterUnderrunReductionAger":100,)"
    R"("jitterUnderrunReductionThresholdMs":1500,"latePacketSequenceRange":5,"latePacketTimestampRangeMs":2000,)"
    R"("mode":0,"rtcpPresenceTimeoutMs":45000,"signalledInboundProcessorInactivityMs":2000,"zombieLifetimeMs":15000})";
// Running numbers make two swapped members visible. The signalled inactivity of 15 is deliberately
// not four times the inbound value of 1: if the reader derived it although the key is present, the
// text would come back with 4.
const std::string fullProfile =
    R"({"inboundProcessorInactivityMs":1,"jitterForceTrimAtMs":2,"jitterMaxExceededClipHangMs":3,)"
    R"("jitterMaxExceededClipPerc":4,"jitterMaxFactor":5,"jitterMaxMs":6,"jitterMaxTrimMs":7,)"
    R"("jitterMinMs":8,"jitterTrimPercentage":9,"jitterUnderrunReductionAger":10,)"
    R"("jitterUnderrunReductionThresholdMs":11,"latePacketSequenceRange":12,"latePacketTimestampRangeMs":13,)"
    R"("mode":2,"rtcpPresenceTimeoutMs":14,"signalledInboundProcessorInactivityMs":15,"zombieLifetimeMs":16})";
const std::string defaultUdp = R"({"enabled":false,"keepaliveIntervalSecs":15,"port":0,"priority":3,"ttl":64})";
const std::string fullUdp = R"({"enabled":true,"keepaliveIntervalSecs":5,"port":7000,"priority":1,"ttl":2})";
const std::string defaultAgc =
    R"({"compressionGainDb":25,"enableLimiter":false,"enabled":false,"maxLevel":255,"minLevel":0,"targetLevelDb":3})";
const std::string fullAgc =
    R"({"compressionGainDb":9,"enableLimiter":true,"enabled":true,"maxLevel":100,"minLevel":1,"targetLevelDb":31})";
const std::string defaultAec = R"({"cng":true,"enabled":false,"mode":0,"speakerTailMs":60})";
const std::string fullAec = R"({"cng":false,"enabled":true,"mode":3,"speakerTailMs":120})";
// The session id is negative by default, so the member has to be signed.
const std::string defaultAndroid = R"({"api":0,"contentType":1,"engineMode":0,"inputPreset":7,"performanceMode":12,)"
                                   R"("sessionId":-9999,"sharingMode":0,"usage":2})";
// The eight values run from 1 to 8 in key order, so a value stored in the wrong member changes the
// written text.
const std::string fullAndroid = R"({"api":1,"contentType":2,"engineMode":3,"inputPreset":4,"performanceMode":5,)"
                                R"("sessionId":6,"sharingMode":7,"usage":8})";
// Also the expected result for a list element that is not an object, as
// BadMemberDoesNotStopLaterKeys shows with the element 5.
const std::string emptyDevice = R"({"extra":"","id":"","isDefault":false,"manufacturer":"","model":"","name":"",)"
                                R"("serialNumber":"","type":""})";
const std::string fullDevice = R"({"extra":"x","id":"hw:0","isDefault":true,"manufacturer":"m","model":"o","name":"n",)"
                               R"("serialNumber":"s","type":"usb"})";
// Ends with the nested watchdog text and a closing brace. This works because "watchdog" sorts
// after the other keys; a new key that sorts later would have to follow the nested object.
const std::string fullInternals =
    R"({"delayedMicrophoneClosureSecs":0,"enableLazySpeakerClosure":true,"housekeeperIntervalMs":500,)"
    R"("jwClusterRolloverSecs":20,"jwClusterStrategy":1,"jwConnectionTimeoutSecs":7,"logTaskQueueStatsIntervalMs":9,)"
    R"("rtpExpirationCheckIntervalMs":100,"stickyTidHangSecs":3,"uriStreamingIntervalMs":20,"watchdog":)" +
    fullWatchdog + "}";
// The autosave interval of 6000000000 is above 4294967295, the largest unsigned 32-bit value, so
// it survives a round trip only in a 64-bit member.
const std::string fullTimelines =
    R"({"autosaveIntervalSecs":6000000000,"disableSigningAndVerification":true,"enabled":false,"ephemeral":true,)"
    R"("groomingIntervalSecs":60,"maxEventAgeSecs":86400,"maxEvents":10,"maxStorageMb":5,)"
    R"("security":{"certificate":"c","key":"k"},"storageRoot":"/var/lib/t"})";
const std::string fullNetworking =
    R"({"addressResolutionPolicy":46,"defaultNic":"eth0","junctionRtTestIntervalMs":5000,)"
    R"("jwUdpStreaming":)" +
    fullUdp +
    R"(,"logRtpJitterBufferStats":true,"multicastRejoinSecs":3,)"
    R"("preventMulticastFailover":true,"rtpProfile":)" +
    fullProfile + "}";
// Both gain objects carry the same text here, so this constant cannot tell them apart.
// AgcObjectsAreReadApart gives them different values for that reason.
const std::string fullAudio = R"({"aec":)" + fullAec + R"(,"android":)" + fullAndroid +
                              R"(,"denoiseInput":true,"denoiseOutput":true,"enabled":false,"hardwareEnabled":false,)"
                              R"("inputAgc":)" +
                              fullAgc + R"(,"internalChannels":1,"internalRate":8000,"muteTxOnTx":true,"outputAgc":)" +
                              fullAgc + R"(,"vad":{"enabled":true,"mode":3}})";

TEST(EnginePolicyTest, DefaultsAndRoundTripOfEveryMemberClass)
{
    // Each row names a type and gives the text of its defaults followed by a text with other
    // values. The Vad row uses 4294967295, the top of the unsigned 32-bit range, as its mode. The
    // device row has two inputs and one output, so swapped lists or a changed element order would
    // alter the text. The database type 7 and the log level 0 are plain numbers that must come
    // back unchanged.
    DocumentCases::expectRows({
        row<WatchdogSettings>("WatchdogSettings", defaultWatchdog, fullWatchdog),
        row<RtpProfile>("RtpProfile", defaultProfile, fullProfile),
        row<EngineNetworkingJwUdpStreaming>("EngineNetworkingJwUdpStreaming", defaultUdp, fullUdp),
        row<EnginePolicyNetworking>("EnginePolicyNetworking",
                                    R"({"addressResolutionPolicy":64,"defaultNic":"","junctionRtTestIntervalMs":60000,)"
                                    R"("jwUdpStreaming":)" +
                                        defaultUdp +
                                        R"(,"logRtpJitterBufferStats":false,"multicastRejoinSecs":8,)"
                                        R"("preventMulticastFailover":false,"rtpProfile":)" +
                                        defaultProfile + "}",
                                    fullNetworking),
        row<Aec>("Aec", defaultAec, fullAec),
        row<Vad>("Vad", R"({"enabled":false,"mode":0})", R"({"enabled":true,"mode":4294967295})"),
        row<Agc>("Agc", defaultAgc, fullAgc),
        row<AndroidAudio>("AndroidAudio", defaultAndroid, fullAndroid),
        row<EnginePolicyAudio>("EnginePolicyAudio",
                               R"({"aec":)" + defaultAec + R"(,"android":)" + defaultAndroid +
                                   R"(,"denoiseInput":false,"denoiseOutput":false,"enabled":true,)"
                                   R"("hardwareEnabled":true,"inputAgc":)" +
                                   defaultAgc +
                                   R"(,"internalChannels":2,"internalRate":16000,"muteTxOnTx":false,"outputAgc":)" +
                                   defaultAgc + R"(,"vad":{"enabled":false,"mode":0}})",
                               fullAudio),
        row<NamedAudioDevice>("NamedAudioDevice", emptyDevice, fullDevice),
        row<EnginePolicyNamedAudioDevices>("EnginePolicyNamedAudioDevices", R"({"inputs":[],"outputs":[]})",
                                           R"({"inputs":[)" + fullDevice + "," + emptyDevice + R"(],"outputs":[)" +
                                               emptyDevice + "]}"),
        row<EnginePolicySecurity>("EnginePolicySecurity",
                                  R"({"caCertificates":[],"certificate":{"certificate":"","key":""}})",
                                  R"({"caCertificates":["a","@certstore://ca"],"certificate":{"certificate":"c",)"
                                  R"("key":"k"}})"),
        row<EnginePolicyLogging>("EnginePolicyLogging", R"({"enableSyslog":false,"maxLevel":4})",
                                 R"({"enableSyslog":true,"maxLevel":0})"),
        row<EnginePolicyInternals>(
            "EnginePolicyInternals",
            R"({"delayedMicrophoneClosureSecs":15,"enableLazySpeakerClosure":false,"housekeeperIntervalMs":1000,)"
            R"("jwClusterRolloverSecs":10,"jwClusterStrategy":0,"jwConnectionTimeoutSecs":5,)"
            R"("logTaskQueueStatsIntervalMs":0,"rtpExpirationCheckIntervalMs":250,"stickyTidHangSecs":10,)"
            R"("uriStreamingIntervalMs":60,"watchdog":)" +
                defaultWatchdog + "}",
            fullInternals),
        row<EnginePolicyTimelines>(
            "EnginePolicyTimelines",
            R"({"autosaveIntervalSecs":5,"disableSigningAndVerification":false,"enabled":true,"ephemeral":false,)"
            R"("groomingIntervalSecs":1800,"maxEventAgeSecs":2592000,"maxEvents":1000,"maxStorageMb":1024,)"
            R"("security":{"certificate":"","key":""},"storageRoot":""})",
            fullTimelines),
        row<EnginePolicyDatabase>("EnginePolicyDatabase",
                                  R"({"fixedFileName":"","forceMaintenance":false,"reclaimSpace":false,"type":0})",
                                  R"({"fixedFileName":"db.sqlite","forceMaintenance":true,"reclaimSpace":true,)"
                                  R"("type":7})"),
    });
}

// Writing keeps keys in ascending byte order, whatever the order of reading.
TEST(EnginePolicyTest, WrittenPolicyListsItsKeysInByteOrder)
{
    // Parsing puts the keys into a sorted map, so this list proves which top-level keys are
    // written, not where they stand in the text. A new policy member must be added to the expected
    // list.
    const json written = json::parse(EnginePolicy().serialize(-1));
    std::vector<std::string> keys;
    for (const auto& item : written.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"audio", "dataDirectory", "database", "discovery", "externalCodecs",
                                              "internals", "logging", "namedAudioDevices", "networking", "rtpMap",
                                              "security", "timelines"}));
    // The order is checked on the raw text, since a parsed object would be sorted in any case. An
    // indent of -1 asks for compact output on one line.
    const std::string text = EnginePolicy().serialize(-1);
    EXPECT_LT(text.find(R"("addressResolutionPolicy")"), text.find(R"("defaultNic")"));
    EXPECT_LT(text.find(R"("inboundProcessorInactivityMs")"), text.find(R"("jitterForceTrimAtMs")"));
}

TEST(EnginePolicyTest, EmptyObjectGivesTheConstructorsPolicy)
{
    // The policy is filled with foreign values first, so the test can tell a read that resets from
    // one that merges. Keys missing from the text must return to their defaults and not keep
    // "old", the two map entries or the 1.
    EnginePolicy policy;
    policy.dataDirectory = "old";
    policy.rtpMap.resize(2);
    policy.networking.rtpProfile.jitterMinMs = 1;
    ASSERT_TRUE(policy.deserialize("{}"));
    EXPECT_EQ(policy.serialize(-1), EnginePolicy().serialize(-1));
    // With no rtpProfile key in the text, the constructor's 100 stays. The reader's own default of
    // 20 would apply only if the key were present.
    EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, 100);
    EXPECT_EQ(policy.networking.rtpProfile.signalledInboundProcessorInactivityMs, 2000);

    // A null pointer is reported through the return value, and so is the next text, whose closing
    // brace is missing. Nothing is asserted about the policy's contents after a failed read.
    EXPECT_FALSE(policy.deserialize(nullptr));
    EXPECT_FALSE(policy.deserialize(R"({"dataDirectory":"x")"));
}

// A profile object that is present reads with the reader's defaults, which differ from the constructor's in two keys.
TEST(EnginePolicyTest, PresentRtpProfileTakesTheReadersDefaults)
{
    struct Case
    {
        // The text of the networking object alone; the loop wraps it into a whole policy.
        const char* networking;
        int32_t jitterMinMs;
        int32_t signalledInactivityMs;
    };
    // The first row has no profile and keeps 100; an empty object or a text in its place already
    // switches to 20. The signalled inactivity, when missing or mistyped, is four times the
    // inbound one: 700 gives 2800, and the default 500 gives 2000. An explicit 900 wins over the
    // derived 2800. The last row would give -4000000000 and is held at the smallest 32-bit value,
    // written as a subtraction because 2147483648 does not fit a 32-bit int.
    const Case cases[] = {
        {R"({})", 100, 2000},
        {R"({"rtpProfile":{}})", 20, 2000},
        {R"({"rtpProfile":"text"})", 20, 2000},
        {R"({"rtpProfile":{"jitterMinMs":"5","inboundProcessorInactivityMs":700}})", 20, 2800},
        {R"({"rtpProfile":{"inboundProcessorInactivityMs":700,"signalledInboundProcessorInactivityMs":900}})", 20, 900},
        {R"({"rtpProfile":{"signalledInboundProcessorInactivityMs":"x","jitterMinMs":150}})", 150, 2000},
        // Four times a huge inactivity is held at the largest 32-bit value instead of overflowing.
        {R"({"rtpProfile":{"inboundProcessorInactivityMs":1000000000}})", 20, 2147483647},
        {R"({"rtpProfile":{"inboundProcessorInactivityMs":-1000000000}})", 20, -2147483647 - 1},
    };
    for (const Case& c : cases)
    {
        // Adds the case's text to any failure message, since the line number is the same for each
        // row.
        SCOPED_TRACE(c.networking);
        EnginePolicy policy;
        // The joined string is a temporary that lives until the end of the full expression, so the
        // pointer from c_str() stays valid during the call. A failed ASSERT_TRUE leaves the whole
        // test, so later rows would not run.
        ASSERT_TRUE(policy.deserialize((std::string(R"({"networking":)") + c.networking + "}").c_str()));
        EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, c.jitterMinMs);
        EXPECT_EQ(policy.networking.rtpProfile.signalledInboundProcessorInactivityMs, c.signalledInactivityMs);
        // No row names jitterMaxMs, so it has to keep its default whichever way the profile was
        // read.
        EXPECT_EQ(policy.networking.rtpProfile.jitterMaxMs, 10000);
    }
}

TEST(EnginePolicyTest, PartialWatchdogChangesOnlyWhatItNames)
{
    struct Case
    {
        const char* internals;
        // The complete watchdog text expected after the read, so a change to a member the case did
        // not name is caught as well.
        std::string watchdog;
    };
    // A watchdog that is not an object counts as one without keys. In the last row only two of
    // four values are taken: false for enabled, and 7.5, which is cut to 7. The 0 is not accepted
    // as a boolean and "9" is not accepted as a number, so abortOnHang stays true and
    // hangDetectionMs stays 2000.
    const Case cases[] = {
        {R"({})", defaultWatchdog},
        {R"({"watchdog":5})", defaultWatchdog},
        {R"({"watchdog":{"intervalMs":1000}})",
         R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":1000,"slowExecutionThresholdMs":100})"},
        {R"({"watchdog":{"enabled":false,"abortOnHang":0,"hangDetectionMs":"9","slowExecutionThresholdMs":7.5}})",
         R"({"abortOnHang":true,"enabled":false,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":7})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.internals);
        EnginePolicy policy;
        ASSERT_TRUE(policy.deserialize((std::string(R"({"internals":)") + c.internals + "}").c_str()));
        EXPECT_EQ(json(policy.internals.watchdog).dump(), c.watchdog);
        // The neighbouring member of the same parent object must not be touched by a partial or
        // mistyped watchdog.
        EXPECT_EQ(policy.internals.housekeeperIntervalMs, 1000);
    }

    // Preparing this type for documentation puts the defaults back, so the interval goes from 1 to
    // 5000, and it does not leave the object in documenting mode.
    WatchdogSettings settings;
    settings.intervalMs = 1;
    settings.initForDocumenting();
    EXPECT_EQ(json(settings).dump(), defaultWatchdog);
    EXPECT_FALSE(settings.isDocumenting());
}

// Each row reads one policy text and looks at one written value (a JSON pointer into the written policy).
TEST(EnginePolicyTest, MistypedValuesKeepDefaultsAndNumbersAreStoredUnchecked)
{
    struct Case
    {
        const char* policy;
        // Must name a path that exists in the written policy. Looking up a missing one throws, so
        // a misspelled path fails the test instead of passing unnoticed.
        const char* pointer;
        // Held as a JSON value so that one table can expect numbers, booleans, strings or a whole
        // object such as the Aec defaults.
        json expected;
    };
    // Fractions are cut, not rounded: 2.9 becomes 2 and 86400.9 becomes 86400. What a boolean does
    // depends on the member: true becomes 1 for maxEventAgeSecs, but is refused for the database
    // type, which stays 0, and for the UDP priority, which stays 3. A -1 read into an unsigned
    // 32-bit member wraps to 4294967295. Numbers such as 7 or 5 for type, priority and address
    // policy are stored as they are.
    const Case cases[] = {
        {R"({"logging":{"maxLevel":"3"}})", "/logging/maxLevel", 4},
        {R"({"logging":{"maxLevel":"3"}})", "/logging/enableSyslog", false},
        {R"({"logging":{"maxLevel":2.9,"enableSyslog":true}})", "/logging/maxLevel", 2},
        {R"({"timelines":{"maxEventAgeSecs":86400.9}})", "/timelines/maxEventAgeSecs", 86400},
        {R"({"timelines":{"maxEventAgeSecs":true}})", "/timelines/maxEventAgeSecs", 1},
        {R"({"timelines":{"enabled":"yes"}})", "/timelines/enabled", true},
        {R"({"database":{"type":7}})", "/database/type", 7},
        {R"({"database":{"type":true}})", "/database/type", 0},
        {R"({"internals":{"jwClusterStrategy":-1}})", "/internals/jwClusterStrategy", 4294967295u},
        {R"({"internals":{"jwClusterStrategy":"1"}})", "/internals/jwClusterStrategy", 0},
        {R"({"audio":{"internalRate":8000.9}})", "/audio/internalRate", 8000},
        {R"({"audio":{"enabled":0}})", "/audio/enabled", true},
        {R"({"audio":{"vad":{"mode":"3"}}})", "/audio/vad/mode", 0},
        {R"({"audio":{"aec":{"speakerTailMs":null,"cng":1}}})", "/audio/aec", json::parse(defaultAec)},
        {R"({"networking":{"addressResolutionPolicy":5}})", "/networking/addressResolutionPolicy", 5},
        {R"({"networking":{"addressResolutionPolicy":"4"}})", "/networking/addressResolutionPolicy", 64},
        {R"({"networking":{"jwUdpStreaming":{"priority":7}}})", "/networking/jwUdpStreaming/priority", 7},
        {R"({"networking":{"jwUdpStreaming":{"priority":true,"ttl":"1"}}})", "/networking/jwUdpStreaming",
         json::parse(defaultUdp)},
        {R"({"networking":{"rtpProfile":{"mode":-1}}})", "/networking/rtpProfile/mode", 4294967295u},
        {R"({"networking":{"defaultNic":7,"multicastRejoinSecs":"8"}})", "/networking/defaultNic", ""},
        {R"({"dataDirectory":["/tmp"]})", "/dataDirectory", ""},
        {R"({"rtpMap":[{"vocadeType":"1","rtpPayloadType":0}]})", "/rtpMap/0/vocadeType", -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.policy) + " " + c.pointer);
        EnginePolicy policy;
        ASSERT_TRUE(policy.deserialize(c.policy));
        // The policy is written and parsed again, so the check covers the output as well as the
        // read. JSON numbers compare by value, so an expected int 4 equals the unsigned 4 that
        // parsing yields.
        EXPECT_EQ(json::parse(policy.serialize(-1)).at(json::json_pointer(c.pointer)), c.expected);
    }
}

TEST(EnginePolicyTest, BadMemberDoesNotStopLaterKeys)
{
    EnginePolicy policy;
    // Nearly each top-level key holds something of the wrong kind, yet the read as a whole
    // succeeds. Good values sit next to and after the bad ones, with dataDirectory as the last
    // key, to show that reading goes on.
    ASSERT_TRUE(policy.deserialize(
        R"({"security":{"certificate":{"certificate":"c","key":"k"},"caCertificates":["a",1]},)"
        R"("networking":{"rtpProfile":[1],"jwUdpStreaming":"x","defaultNic":"eth1"},"audio":7,)"
        R"("discovery":{"ssdp":"x"},"logging":[],"internals":{"watchdog":[]},"timelines":"t",)"
        R"("database":{"type":{}},"namedAudioDevices":{"inputs":{"name":"x"},"outputs":[{"name":"o"},5]},)"
        R"("externalCodecs":"x","rtpMap":{},"dataDirectory":"/data"})"));
    EXPECT_EQ(policy.security.certificate.certificate, "c");
    EXPECT_EQ(policy.security.certificate.key, "k");
    // One element that is not a string empties the whole list; the valid "a" before it is not
    // kept. Object lists behave differently, as the outputs below show.
    EXPECT_TRUE(policy.security.caCertificates.empty());
    EXPECT_EQ(policy.networking.defaultNic, "eth1");
    // An array in place of the profile still counts as present, so the reader's 20 applies and not
    // the constructor's 100.
    EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, 20);
    EXPECT_EQ(policy.networking.jwUdpStreaming.ttl, 64);
    EXPECT_TRUE(policy.audio.enabled);
    EXPECT_EQ(policy.discovery.ssdp.address.port, 1900);
    EXPECT_EQ(policy.logging.maxLevel, 4);
    EXPECT_TRUE(policy.internals.watchdog.enabled);
    EXPECT_TRUE(policy.timelines.enabled);
    EXPECT_EQ(policy.database.type, EnginePolicyDatabase::dbtMemory);
    // A single object where a list is expected is not taken as a list of one.
    EXPECT_TRUE(policy.namedAudioDevices.inputs.empty());
    // The element 5 is not dropped but becomes a device with default values, so the list keeps its
    // length and the positions of its elements.
    ASSERT_EQ(policy.namedAudioDevices.outputs.size(), 2u);
    EXPECT_EQ(policy.namedAudioDevices.outputs[0].name, "o");
    EXPECT_EQ(json(policy.namedAudioDevices.outputs[1]).dump(), emptyDevice);
    EXPECT_TRUE(policy.externalCodecs.empty());
    EXPECT_TRUE(policy.rtpMap.empty());
    EXPECT_EQ(policy.dataDirectory, "/data");

    // The same policy is read again, now with a lone object for externalCodecs and a map whose
    // second element is a number. The codec list stays empty, while the map gets two entries, the
    // second with the default type -1.
    ASSERT_TRUE(policy.deserialize(R"({"externalCodecs":{"file":"f"},"rtpMap":[{"name":"ctG711ulaw","vocadeType":1,)"
                                   R"("rtpPayloadType":0},7]})"));
    EXPECT_TRUE(policy.externalCodecs.empty());
    ASSERT_EQ(policy.rtpMap.size(), 2u);
    EXPECT_EQ(policy.rtpMap[0].name, "ctG711ulaw");
    EXPECT_EQ(policy.rtpMap[1].vocadeType, -1);
}

TEST(EnginePolicyTest, AgcObjectsAreReadApart)
{
    EnginePolicy policy;
    // One object sets two values and the other is present but empty. A read that mixed the two up,
    // or carried values from the first to the second, would change the output's default text.
    ASSERT_TRUE(policy.deserialize(R"({"audio":{"inputAgc":{"enabled":true,"targetLevelDb":9},"outputAgc":{}}})"));
    EXPECT_TRUE(policy.audio.inputAgc.enabled);
    EXPECT_EQ(policy.audio.inputAgc.targetLevelDb, 9);
    EXPECT_EQ(policy.audio.inputAgc.compressionGainDb, 25);
    EXPECT_EQ(json(policy.audio.outputAgc).dump(), defaultAgc);
}

TEST(EnginePolicyTest, FullPolicyRoundTripsAndClearReturnsToDefaults)
{
    // Must be exactly what the writer produces, with sorted keys, no spaces and the default values
    // written out, because it is compared as a string. It also covers discovery, externalCodecs
    // and rtpMap, which have no row in the first test. The first codec's configuration is free
    // JSON and keeps its nested null, while the second has none and must come back without that
    // key. The placeholder in dataDirectory has to return unexpanded.
    const std::string text =
        R"({"audio":)" + fullAudio +
        R"(,"dataDirectory":"${HOME}/.vocade","database":{"fixedFileName":"f",)"
        R"("forceMaintenance":true,"reclaimSpace":false,"type":2},"discovery":{"cistech":{"address":)"
        R"({"address":"239.1.1.1","port":4000},"ageTimeoutMs":1,"enabled":true,"interfaceName":"e"},)"
        R"("sap":{"address":{"address":"224.2.127.254","port":9875},"advertKey":"k","advertising":{"alwaysAdvertise":false,)"
        R"("enabled":true,"intervalMs":1000},"ageTimeoutMs":30000,"enabled":true,"interfaceName":"e"},)"
        R"("ssdp":{"address":{"address":"255.255.255.255","port":1900},"advertising":{"alwaysAdvertise":false,)"
        R"("enabled":false,"intervalMs":20000},"ageTimeoutMs":30000,"enabled":false,"interfaceName":"",)"
        R"("searchTerms":[]},"trellisware":{"enabled":false,"security":{"certificate":"","key":""},"tls":)"
        R"({"allowSelfSignedCertificates":false,"caCertificates":[],"issuerRestrictions":{"elements":[],)"
        R"("elementsType":0,"type":0},"subjectRestrictions":{"elements":[],"elementsType":0,"type":0},)"
        R"("verifyPeers":true}},)"
        R"("wayfarer":{"allowPlainHttp":false,"enabled":false,"interfaceName":"","security":{"certificate":"","key":""},"tls":)"
        R"({"allowSelfSignedCertificates":false,"caCertificates":[],"issuerRestrictions":{"elements":[],)"
        R"("elementsType":0,"type":0},"subjectRestrictions":{"elements":[],"elementsType":0,"type":0},)"
        R"("verifyPeers":true}}},"externalCodecs":[{"configuration":{"a":[1,{"b":null}]},"file":"/x.so",)"
        R"("name":"x"},{"file":"/y.so","name":""}],"internals":)" +
        fullInternals + R"(,"logging":{"enableSyslog":true,"maxLevel":2},"namedAudioDevices":{"inputs":[)" +
        fullDevice + R"(],"outputs":[]},"networking":)" + fullNetworking +
        R"(,"rtpMap":[{"name":"ctOpus8000","rtpPayloadType":120,"vocadeType":21}],"security":{"caCertificates":)"
        R"(["ca"],"certificate":{"certificate":"c","key":"k"}},"timelines":)" +
        fullTimelines + "}";
    EnginePolicy policy;
    ASSERT_TRUE(policy.deserialize(text.c_str()));
    EXPECT_EQ(policy.serialize(-1), text);

    // The copy is taken before the original is cleared, so the last check can prove that the two
    // share no state.
    EnginePolicy copy = policy;
    EXPECT_EQ(copy.serialize(-1), text);
    // The attached object is not part of the JSON: after the clear it still holds "kept", yet the
    // written text equals that of a new policy. Code that reuses a policy has to reset this member
    // itself.
    policy.attachedObject = "kept";
    policy.clear();
    EXPECT_EQ(policy.serialize(-1), EnginePolicy().serialize(-1));
    EXPECT_EQ(policy.attachedObject, "kept");
    EXPECT_EQ(copy.serialize(-1), text);
}
} // namespace
