#pragma once

#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioSource.h"
#include "config/TxAudio.h"
#include "engine/Engine.h"
#include "media/RtpPayloadManager.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Capture and playout tests run against a real engine, initialised with a policy and not started: its
// queue "engineMainQ" runs tasks from construction on, and its payload map makes the real codecs.
class AudioEngine
{
public:
    // The argument becomes the policy's "audio" section. The policy is in place when the
    // constructor returns, which configure relies on when it reads the internal format from it.
    explicit AudioEngine(const nlohmann::json& audio = nlohmann::json::object())
    {
        engine.performInitialization();
        // The housekeeper interval of 3600000 ms is one hour, so housekeeping during a test is in
        // practice what the test triggers itself.
        nlohmann::json policy{
            {"dataDirectory", scratch.path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"security",
             {{"certificate",
               {{"certificate", TestCertificates::pki().leaf.certificatePem},
                {"key", TestCertificates::pki().leaf.keyPem}}}}},
            {"timelines", {{"enabled", false}}},
            {"database", {{"type", 0}}},
            {"internals", {{"housekeeperIntervalMs", 3600000}, {"watchdog", {{"enabled", false}}}}},
        };
        // An empty object leaves the section out altogether, so the engine falls back on its own
        // audio defaults.
        if (!audio.empty())
        {
            policy["audio"] = audio;
        }
        // A constructor cannot use the fatal ASSERT form, so a refused policy is reported and the
        // test carries on.
        EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
    }
    ~AudioEngine()
    {
        engine.stop();
        engine.performCleanup();
    }

    TaskExecutor& queue()
    {
        return *engine.getTaskExecutor();
    }
    // Runs the function on "engineMainQ" and waits for it.
    template <typename F> void onQueue(F&& function)
    {
        // Because this waits, the function may capture the caller's locals by reference. A failed
        // ASSERT returns from onQueue only, not from the test that called it.
        ASSERT_TRUE(queue().submitAndWait("test", std::forward<F>(function)));
    }
    // Returns once everything queued so far has run.
    void drain()
    {
        // The empty task runs behind the tasks queued earlier, so waiting for it means waiting for
        // them.
        onQueue([] {});
    }
    uint32_t keyOf(ConfigurationObjects::TxAudio::TxCodec_t codec)
    {
        return engine.getRtpPayloadManager()->keyOfCoderCode(codec);
    }
    // Prepares a device the way the engine configures one: engine, internal format, one reference.
    template <typename Device> void configure(Device& device)
    {
        device.setEngine(&engine);
        // Copied once from the current policy; a policy set later does not reach a device already
        // configured.
        device.m_internalRate = engine.getPolicy().audio.internalRate;
        device.m_internalChannels = engine.getPolicy().audio.internalChannels;
        device.setMsPerBuffer(20);
        // This reference belongs to the caller, who has to release it when done with the device.
        device.__add_a_reference();
    }

    // Declared before the engine so that it is destroyed after it: the policy names this directory
    // as the engine's data directory.
    ScratchDirectory scratch;
    Engine engine;
};

// A subscriber that records every call, in a log it may share with others to show the call order.
class RecordingSubscriber : public IAudioCapturedNotification
{
public:
    struct Packet
    {
        std::vector<uint8_t> data;
        size_t samples;
        AudioUtils::Vad::VadResult_t vad;
    };
    struct Info
    {
        uint16_t payloadType;
        uint16_t rtpTsMultiplier;
        uint16_t framingMs;
        uint16_t blockCount;
        double smoothingTxMs;
    };

    // The log is kept by reference and must outlive the subscriber. Several subscribers sharing
    // one log leave entries such as "pre a", "pre b", "enc a" in true call order.
    RecordingSubscriber(std::string name, std::vector<std::string>& log, uint32_t key, int framing, int blocks,
                        bool dtx = false, bool wants = true)
        : name(std::move(name)), key(key), framing(framing), blocks(blocks), dtx(dtx), wants(wants), m_log(log)
    {}

    bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override
    {
        m_log.push_back("pre " + name);
        preEncodeCounts.push_back(count);
        preEncodeVads.push_back(vad);
        // Just the latest samples are kept, whereas counts and voice activity results are kept for
        // each call.
        lastPreEncode.assign(pcm, pcm + count);
        // The call is recorded before the hook runs, so the hook finds it in the log already.
        if (duringPreEncode)
        {
            duringPreEncode();
        }
        // Read after the hook, which can therefore still change the answer to the current call.
        return wants;
    }
    void onEncodedAudioCaptured(const uint8_t* data, size_t bytes, size_t samples,
                                AudioUtils::Vad::VadResult_t vad) override
    {
        m_log.push_back("enc " + name);
        // The bytes are copied, so a packet can be examined after the callback has returned.
        packets.push_back({std::vector<uint8_t>(data, data + bytes), samples, vad});
        if (duringEncoded)
        {
            duringEncoded();
        }
    }
    // Like the other queries below, this logs the call and answers from a public field, so a test
    // can change the answer between calls.
    uint32_t onAudioCaptureQueryEncoderKey() override
    {
        m_log.push_back("key " + name);
        return key;
    }
    int onAudioCaptureQueryEncoderFramingSize() override
    {
        m_log.push_back("framing " + name);
        return framing;
    }
    int onAudioCaptureQueryEncoderBlockCount() override
    {
        m_log.push_back("blocks " + name);
        return blocks;
    }
    bool onAudioCaptureQueryEncoderAllowDtx() override
    {
        m_log.push_back("dtx " + name);
        return dtx;
    }
    void onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double smoothingTxMs) override
    {
        m_log.push_back("info " + name);
        infos.push_back({payloadType, rtpTsMultiplier, framingMs, blockCount, smoothingTxMs});
    }

    std::string name;
    uint32_t key;
    int framing;
    int blocks;
    bool dtx;
    bool wants;
    std::function<void()> duringPreEncode;
    std::function<void()> duringEncoded;

    // No lock guards these records, so read them once the calls have finished, for example after a
    // drain.
    std::vector<size_t> preEncodeCounts;
    std::vector<AudioUtils::Vad::VadResult_t> preEncodeVads;
    std::vector<short> lastPreEncode;
    std::vector<Packet> packets;
    std::vector<Info> infos;

private:
    std::vector<std::string>& m_log;
};

// A source that delivers a scripted number of samples of a fixed value (or a ramp) with scripted traits.
class ScriptedSource : public IAudioSource
{
public:
    // The default of SIZE_MAX means filling whatever room a poll offers.
    explicit ScriptedSource(short value = 0, size_t deliver = SIZE_MAX) : value(value), deliver(deliver)
    {}

    // The traits are merely reported. pollSourceAudio delivers the same samples whatever they say,
    // so muting, volume and gain are left to the device that polls.
    void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override
    {
        *muted = this->muted;
        *leftVolume = left;
        *rightVolume = right;
        *gain = this->gain;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) override
    {
        polls.fetch_add(1);
        mixFlags.push_back(mix);
        // Samples past this count keep their old content; the return value tells the caller how
        // many are valid.
        const size_t n = std::min(deliver, maxSamples);
        for (size_t i = 0; i < n; ++i)
        {
            // The ramp is the index within the buffer, so it starts over at 0 with each poll.
            const short sample = ramp ? static_cast<short>(i) : value;
            if (mix)
            {
                // Added as int so the sum cannot wrap: 20000 + 20000 = 40000 is then clamped to
                // 32767.
                const int sum = destination[i] + sample;
                destination[i] = static_cast<short>(std::clamp(sum, -32768, 32767));
            }
            else
            {
                destination[i] = sample;
            }
        }
        return n;
    }

    short value;
    size_t deliver;
    bool ramp = false;
    bool muted = false;
    int left = 100;
    int right = 100;
    int gain = 0;
    std::atomic<int> polls{0};
    std::vector<bool> mixFlags;
};

// A playout device without hardware: counts opens and closes and keeps what each onAudioPolled got.
class TestSpeaker : public AudioOutput
{
public:
    struct Polled
    {
        size_t count;
        void* context1;
        void* context2;
        std::vector<short> samples;
    };

    bool startDevice() override
    {
        ++opens;
        AudioOutput::start();
        return true;
    }
    void stopDevice() override
    {
        ++closes;
        // Runs before stopDevice returns, which lets a test make something happen while the device
        // is closing.
        if (duringStop)
        {
            duringStop();
        }
    }
    void onAudioPolled(size_t count, void* context1, void* context2) override
    {
        // The callback can arrive on the queue's thread, or on the polling thread when a mix is
        // refused, while a test collects results on its own.
        std::lock_guard<std::mutex> guard(lock);
        // A context2 that is not null must point to at least count samples. They are copied here
        // because the buffer may be reused or freed afterwards; null gives a record without
        // samples.
        const short* dst = static_cast<const short*>(context2);
        polled.push_back(
            {count, context1, context2, dst != nullptr ? std::vector<short>(dst, dst + count) : std::vector<short>()});
    }
    std::vector<Polled> takePolled()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Polled> out;
        // The swap empties the list, so the next call returns just what arrived in between.
        out.swap(polled);
        return out;
    }

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::function<void()> duringStop;
    std::mutex lock;
    std::vector<Polled> polled;
};
