/*
 * Stresses the audio device calls from several threads while the main thread moves the engine
 * through its life cycle. One test checks that ids held at the same time differ while the engine
 * starts and stops; the other checks that calls overlapping initialisation and shutdown give only
 * expected answers. Worker threads count surprises in atomics, and the main thread judges the
 * totals after joining them.
 */
#include "ApiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kAudioDeviceIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000003}"})";
const char* const kAudioDeviceDescriptor = R"({"samplingRate":16000,"channels":1,"direction":1})";

// A minimal device: it answers 1 to the create operation and 0 to every other one, and keeps no
// state, so any number of threads can register it at once.
int32_t hostDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

class AudioDeviceCalls : public ::testing::Test
{
protected:
    void TearDown() override
    {
        vocadeShutdown();
    }
};

TEST_F(AudioDeviceCalls, ConcurrentRegistrationsNeverShareAnId)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kAudioDeviceIdentity, ""), VOCADE_RESULT_OK);
    std::mutex lock;
    std::set<int> held;
    std::atomic<int> clashes{0};
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i)
            {
                const int id = vocadeAudioDeviceRegister(kAudioDeviceDescriptor, &hostDevice);
                // Valid ids start at 1; a lower answer is an error and leaves nothing to
                // unregister.
                if (id < 1)
                {
                    ++failures;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // insert() answers false in second when the id is already in the set. If one
                    // thread holds 3 and another is given 3 too, this adds 1.
                    clashes += held.insert(id).second ? 0 : 1;
                }
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // The id leaves the set before it is unregistered. The other way round, the
                    // library could give the freed id to another thread while it was still in the
                    // set, and a correct reuse would count as a clash.
                    held.erase(id);
                }
                EXPECT_EQ(vocadeAudioDeviceUnregister(static_cast<int16_t>(id)), VOCADE_RESULT_OK);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
    {
        // w is captured by value because the loop variable changes while the thread runs; it picks
        // device 1 or 2.
        writers.emplace_back([&, w] {
            std::vector<int16_t> samples(320, static_cast<int16_t>(w));
            while (writing.load())
            {
                // Ids 1 and 2 come and go while this runs, and the write is expected to answer OK
                // throughout.
                const int result =
                    vocadeAudioDeviceWriteBuffer(static_cast<int16_t>(1 + w), 1, samples.data(), samples.size());
                EXPECT_EQ(result, VOCADE_RESULT_OK);
                std::this_thread::yield();
            }
        });
    }
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        EXPECT_EQ(vocadeStart(), VOCADE_RESULT_OK);
        EXPECT_EQ(vocadeStop(), VOCADE_RESULT_OK);
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Cleared only after the registering threads are done, so writes overlap all 600
    // registrations, and before the join, which would otherwise wait for ever.
    writing = false;
    for (std::thread& thread : writers)
    {
        thread.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // Only the platform's two devices are left.
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    const std::string list = vocadeGetAudioDevices();
    EXPECT_NE(list.find("\"deviceId\":2,"), std::string::npos);
    EXPECT_EQ(list.find("\"isAdad\":true"), std::string::npos);
}

TEST_F(AudioDeviceCalls, CallsRacingShutdownAnswerCleanly)
{
    std::atomic<bool> running{true};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 3; ++h)
    {
        hosts.emplace_back([&] {
            std::vector<int16_t> samples(160, 5);
            while (running.load())
            {
                const int id = vocadeAudioDeviceRegister(kAudioDeviceDescriptor, &hostDevice);
                // A shutdown may fall between any two calls of this loop, so each check accepts
                // the not-initialised answer beside the normal one.
                unexpected += id > 0 || id == VOCADE_RESULT_NOT_INITIALIZED ? 0 : 1;
                const int written = vocadeAudioDeviceWriteBuffer(1, 1, samples.data(), samples.size());
                unexpected += written == VOCADE_RESULT_OK || written == VOCADE_RESULT_NOT_INITIALIZED ? 0 : 1;
                const int read = vocadeAudioDeviceReadBuffer(1, 1, samples.data(), samples.size());
                unexpected += read == -5 || read == VOCADE_RESULT_NOT_INITIALIZED ? 0 : 1;
                const std::string list = vocadeGetAudioDevices();
                // rfind() from position 0 tests only the start of the text. An empty text is the
                // list's answer without an initialised library.
                unexpected += list.empty() || list.rfind("{\"list\":[", 0) == 0 ? 0 : 1;
                const int refreshed = vocadeRefreshAudioDevices();
                unexpected += refreshed == VOCADE_RESULT_OK || refreshed == VOCADE_RESULT_NOT_STARTED ||
                                      refreshed == VOCADE_RESULT_NOT_INITIALIZED
                                  ? 0
                                  : 1;
                // The registration may have been refused. If it succeeded, a shutdown can still
                // come before the unregister, which then may answer not initialised.
                if (id > 0)
                {
                    const int result = vocadeAudioDeviceUnregister(static_cast<int16_t>(id));
                    unexpected += result == VOCADE_RESULT_OK || result == VOCADE_RESULT_NOT_INITIALIZED ? 0 : 1;
                }
            }
        });
    }
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kAudioDeviceIdentity, ""), VOCADE_RESULT_OK);
        EXPECT_EQ(vocadeStart(), VOCADE_RESULT_OK);
        // Gives the host threads time to make calls against a started engine before it goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);
    }
    running = false;
    for (std::thread& thread : hosts)
    {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(std::string(vocadeGetAudioDevices()), "");
}

} // namespace
