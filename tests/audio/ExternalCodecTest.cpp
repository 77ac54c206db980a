// External codec modules driven through ExternalEncoder and ExternalDecoder, with the test module
// (tests/engine/modules) opened by a LoadableModule of the test's own.
#include "audio/codecs/ExternalCodec.h"

#include "audio/codecs/LoadableModule.h"
#include "config/CodecModules.h"
#include "config/Document.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/TestArtifacts.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fixture that brings the module up step by step and holds a second handle to the same library, so
// that a test can compare what the codec classes return with what the module itself counted. A
// test calls load() before anything else: encoder() only wraps the module, while counter() calls
// through a pointer that load() fills in. Codecs are locals of the test bodies, so their instances
// are gone before TearDown shuts the module down.
class ExternalCodec : public ::testing::Test
{
protected:
    // Loads module A with the configuration and the descriptor it answers.
    void load(const nlohmann::json& configuration = nlohmann::json::object())
    {
        ConfigurationObjects::ExternalModule entry;
        entry.name = "A";
        entry.file = besideTestProgram(VOCADE_TEST_MODULE_A);
        entry.configuration = configuration;
        module.setEntry(entry);
        ASSERT_TRUE(module.load());
        const std::string text = configuration.dump();
        ASSERT_EQ(
            module.function<ExternalModuleAbi::InitializeModuleFn>(ExternalModuleAbi::foInitializeModule)(text.c_str()),
            0);
        const char* descriptorText =
            module.function<ExternalModuleAbi::GetModuleDescriptorFn>(ExternalModuleAbi::foGetModuleDescriptor)();
        ASSERT_TRUE(descriptor.deserialize(descriptorText));
        // The address of a fixture member is passed, not that of a local, so the descriptor stays
        // valid after load() returns.
        module.attachDescriptor(&descriptor);
        // A second reference to the library, for the module's exported counters.
        handle = dlopen(besideTestProgram(VOCADE_TEST_MODULE_A), RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD maps nothing: it gives a handle only for a library that is already resident,
        // so null would mean that the module loaded above is not this file. Because it is the same
        // mapping, dlsym reaches the very counters that the codecs change.
        ASSERT_NE(handle, nullptr);
        counterFn = reinterpret_cast<int64_t (*)(const char*)>(dlsym(handle, "TestCodecModule_counter"));
        lastCreateFn = reinterpret_cast<const char* (*)()>(dlsym(handle, "TestCodecModule_lastCreate"));
        logFn = reinterpret_cast<void (*)(int32_t, const char*)>(dlsym(handle, "TestCodecModule_log"));
        ASSERT_NE(counterFn, nullptr);
    }
    void TearDown() override
    {
        // Null when load() was not called or stopped early. Closing this reference first does not
        // unmap the library, because the module still holds its own.
        if (handle != nullptr)
        {
            dlclose(handle);
        }
        if (module.isLoaded())
        {
            // Shutdown is a function inside the library, so it has to run before unload().
            module.function<ExternalModuleAbi::ShutdownFn>(ExternalModuleAbi::foShutdown)();
            module.unload();
        }
    }
    int64_t counter(const char* name)
    {
        return counterFn(name);
    }
    // Returned unstarted, so that a test can still set the framing or expect start() to fail.
    std::unique_ptr<ExternalEncoder> encoder()
    {
        auto codec = std::make_unique<ExternalEncoder>(&module);
        codec->setSamplingRate(16000);
        codec->setChannels(2);
        return codec;
    }

    // Declared first and so destroyed last: the log outlives the module and the descriptor.
    CapturedLog log;
    LoadableModule module;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    void* handle = nullptr;
    int64_t (*counterFn)(const char*) = nullptr;
    const char* (*lastCreateFn)() = nullptr;
    void (*logFn)(int32_t, const char*) = nullptr;
};

// Follows one encoder instance from creation to destruction and checks each step twice, by the
// codec's answers and by the module's counters.
TEST_F(ExternalCodec, EncoderDrivesItsInstance)
{
    // With packets of 4 samples, the 6 samples fed below give one packet and leave 2 over.
    load({{"multiplier", 3}, {"packetSamples", 4}});
    auto codec = encoder();
    codec->setFramingMs(60);
    codec->setBlockCount(7);
    ASSERT_TRUE(codec->start());
    EXPECT_STREQ(lastCreateFn(), R"({"type":"encoder"})");
    EXPECT_EQ(counter("live"), 1);
    EXPECT_EQ(counter("starts"), 1);
    EXPECT_EQ(counter("framing"), 60);
    EXPECT_EQ(codec->getRtpTsMultiplier(), 3);
    // The 16000 Hz and 2 channels set in encoder() do not show here; the implementation format is
    // separate from the engine-side one.
    EXPECT_EQ(codec->getImplementationSamplingRate(), 8000);
    EXPECT_EQ(codec->getImplementationChannels(), 1);
    // Stays 0 although the framing is 60 ms, unlike the sample encoders, whose smoothing follows
    // their framing.
    EXPECT_DOUBLE_EQ(codec->getSmoothingTxMs(), 0.0);
    EXPECT_TRUE(log.contains("created encoder 'A'", ILogger::lDebug));

    // The engine-side samples and the voice-activity result reach the module unchanged.
    const std::vector<short> pcm = {1, -2, 300, -32768, 32767, 5};
    // Starts from the module's present value, so the comparison covers just the samples fed below.
    uint64_t checksum = static_cast<uint64_t>(counter("checksum"));
    for (short s : pcm)
    {
        // The cast to uint16_t stops sign extension: -2 is added as 65534. Order counts too, as
        // each step multiplies the sum so far by 31.
        checksum = checksum * 31u + static_cast<uint16_t>(s);
    }
    codec->feed(pcm.data(), pcm.size(), static_cast<AudioUtils::Vad::VadResult_t>(1));
    EXPECT_EQ(counter("lastCount"), 6);
    EXPECT_EQ(counter("lastVad"), 1);
    EXPECT_EQ(static_cast<uint64_t>(counter("checksum")), checksum);
    // The module keeps the samples itself, so the encoder's own cache stays empty even with 6
    // samples waiting.
    EXPECT_EQ(codec->getCachedSampleCount(), 0u);

    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    size_t samples = 99;
    // 4 samples of 2 bytes each.
    ASSERT_EQ(codec->extract(out.data(), &samples), 8u);
    EXPECT_EQ(samples, 4u);
    // Byte 4 is the low byte of the third sample: 300 is 0x012C, so 0x2C is expected.
    EXPECT_EQ(out[4], 300 & 0xFF);
    // The 2 samples left are too few for a packet, and the count is set to 0 rather than left at
    // 4.
    EXPECT_EQ(codec->extract(out.data(), &samples), 0u);
    EXPECT_EQ(samples, 0u);

    codec->reset();
    EXPECT_EQ(counter("resets"), 1);
    codec->stop();
    // A second stop must do nothing, or the destroyed counter would pass 1.
    codec->stop();
    EXPECT_EQ(counter("destroyed"), 1);
    EXPECT_EQ(counter("live"), 0);
    EXPECT_TRUE(log.contains("destroyed encoder 'A'", ILogger::lDebug));
    // Stopped: nothing reaches the module.
    codec->feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
    EXPECT_EQ(codec->extract(out.data(), &samples), 0u);
    EXPECT_EQ(counter("lastCount"), 6);
}

TEST_F(ExternalCodec, DecoderAndTheCapacity)
{
    // The module will claim 5000 samples whatever it was given.
    load({{"decodeResult", 5000}});
    ExternalDecoder codec(&module);
    ASSERT_TRUE(codec.start());
    EXPECT_STREQ(lastCreateFn(), R"({"type":"decoder"})");
    const std::vector<uint8_t> payload = {1, 0, 2, 0, 3, 0};
    // The fill value makes any sample written behind the capacity visible.
    std::vector<short> area(16, 0x2D2D);
    // A module claiming more than the capacity counts as the capacity.
    EXPECT_EQ(codec.decode(payload.data(), payload.size(), area.data(), 2), 2);
    // The payload holds the little-endian samples 1, 2 and 3. With a capacity of 2 the third must
    // not arrive, so area[2] keeps its fill.
    EXPECT_EQ(area[1], 2);
    EXPECT_EQ(area[2], 0x2D2D);
    codec.reset();
    EXPECT_EQ(counter("resets"), 1);
    codec.stop();
    EXPECT_EQ(counter("live"), 0);
    EXPECT_EQ(codec.decode(payload.data(), payload.size(), area.data(), area.size()), 0);
}

TEST_F(ExternalCodec, FailuresOfTheModule)
{
    load({{"failCreate", true}, {"extractBytes", 5000}, {"omitChannels", true}});
    auto codec = encoder();
    EXPECT_FALSE(codec->start());
    ExternalDecoder decoder(&module);
    EXPECT_FALSE(decoder.start());
    // With the channels left out of the descriptor, -1 stands for an unknown value.
    EXPECT_EQ(decoder.getImplementationChannels(), -1);
    EXPECT_EQ(counter("live"), 0);
    std::vector<short> area(4);
    const uint8_t payload[2] = {1, 2};
    EXPECT_EQ(decoder.decode(payload, 2, area.data(), area.size()), 0);
    // Without a module nothing starts.
    ExternalEncoder orphan(nullptr);
    EXPECT_FALSE(orphan.start());
    EXPECT_EQ(orphan.getImplementationSamplingRate(), -1);
}

TEST_F(ExternalCodec, OversizedPacketIsAModuleFailure)
{
    load({{"extractBytes", 70000}, {"packetSamples", 2}});
    auto codec = encoder();
    ASSERT_TRUE(codec->start());
    const std::vector<short> pcm(8, 7);
    codec->feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes + 64);
    size_t samples = 1;
    // The oversized answer is turned into "no packet": 0 bytes, and the sample count overwritten
    // from 1 to 0.
    EXPECT_EQ(codec->extract(out.data(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(codec->extract(out.data(), &samples), 0u);
    // One error in all, although extract ran twice.
    EXPECT_EQ(log.count("answered a packet of 70000 bytes", ILogger::lError), 1u);
}

// Through the payload map: a module without an entry of its name gets a key above 0x10000 and its
// descriptor's payload type; its encoder's payloads decode through an RTP packet.
TEST_F(ExternalCodec, PayloadMapRoundTrip)
{
    load({{"packetSamples", 160}});
    RtpPayloadManager map;
    nlohmann::json parsed;
    std::vector<ConfigurationObjects::RtpMapEntry> entries;
    ASSERT_TRUE(ConfigurationObjects::Detail::parseText(RtpPayloadManager::defaultMapText(), parsed));
    ASSERT_TRUE(ConfigurationObjects::Detail::readValue(parsed, entries));
    // The default entries go in first, so the module is registered beside them and has to find a
    // key of its own.
    map.updateMap(entries);
    ASSERT_TRUE(map.registerExternalCodec(&module));
    const uint32_t key = map.keyOfPayloadType(96);
    EXPECT_EQ(key, 0x10000u + 43);
    auto encoder = map.getEncoderByKey(key, false);
    ASSERT_NE(dynamic_cast<ExternalEncoder*>(encoder.get()), nullptr);
    EXPECT_EQ(encoder->getPayloadType(), 96);
    ASSERT_TRUE(encoder->start());
    std::vector<short> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        // The subtraction wraps in size_t and the cast brings it back: i = 0 gives -15000 and i =
        // 319 gives 15943. No value repeats, so a shifted or swapped sample would show.
        pcm[i] = static_cast<short>(i * 97 - 15000);
    }
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
    std::vector<uint8_t> payload(IEncoder::kMaxEncodedBytes);
    size_t samples = 0;
    const size_t bytes = encoder->extract(payload.data(), &samples);
    // One packet of 160 samples at 2 bytes each; the other 160 samples fed stay behind.
    ASSERT_EQ(bytes, 320u);

    auto decoder = map.getDecoderByPayloadType(96);
    ASSERT_NE(dynamic_cast<ExternalDecoder*>(decoder.get()), nullptr);
    ASSERT_TRUE(decoder->start());
    RtpPacket packet;
    ASSERT_TRUE(packet.buildSkeleton(nullptr, 0, payload.data(), bytes));
    // The header carries payload type 96, the one under which the decoder was fetched.
    ASSERT_TRUE(packet.buildHeader(96, false, 1, 2, 3, nullptr, 0, 0));
    ASSERT_EQ(packet.decodeToPcm(decoder.get()), 160u);
    EXPECT_EQ(std::vector<short>(packet.getPcmReadPosition(), packet.getPcmReadPosition() + 160),
              std::vector<short>(pcm.begin(), pcm.begin() + 160));
    // This resets the smart pointer and destroys the codec, unlike codec->reset(). stop() was not
    // called, so a live count of 0 shows that destruction releases the instance too.
    encoder.reset();
    decoder.reset();
    EXPECT_EQ(counter("live"), 0);
}

TEST_F(ExternalCodec, ModuleLogLevelsAndLength)
{
    load();
    ASSERT_NE(logFn, nullptr);
    // Levels 1 to 4 have their own mapping, with 2 and 4 both ending as debug; 0 and 7 lie outside
    // that range and come out as errors.
    const struct
    {
        int32_t level;
        ILogger::Level expected;
    } cases[] = {{1, ILogger::lError}, {2, ILogger::lDebug}, {3, ILogger::lInfo},
                 {4, ILogger::lDebug}, {7, ILogger::lError}, {0, ILogger::lError}};
    for (const auto& c : cases)
    {
        // The number in the text keeps a message from matching one logged by an earlier round.
        const std::string text = "level test " + std::to_string(c.level);
        logFn(c.level, text.c_str());
        EXPECT_TRUE(log.contains(text, c.expected)) << c.level;
    }
    // The whole message, measured by a logger of the test's own (the capturing one keeps 4 KB).
    struct LengthLogger : ILogger
    {
        void logv(Level, const char*, const char* format, va_list args) override
        {
            va_list copy;
            // vsnprintf uses up the list it reads, so it gets a copy and the caller's list stays
            // usable. With a null buffer of size 0 it only returns the full length.
            va_copy(copy, args);
            length = std::vsnprintf(nullptr, 0, format, copy);
            va_end(copy);
        }
        // -1 tells "not called" from an empty message.
        int length = -1;
    } measured;
    // Declared after measured, so it is destroyed first and the logger is still alive when its
    // scope ends.
    ScopedLogger scope(&measured);
    const std::string longText(40000, 'x');
    logFn(3, longText.c_str());
    // The 40000 characters are cut to 32767; the short message after it must come through at its
    // own length.
    EXPECT_EQ(measured.length, 32767);
    logFn(3, "short");
    EXPECT_EQ(measured.length, 5);
}

} // namespace
