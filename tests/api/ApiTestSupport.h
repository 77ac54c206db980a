#pragma once

#include "support/CapturingLogger.h"
#include "vocade/VocadeEngine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the host saw: one entry per callback, in delivery order.
struct HostEvent
{
    HostEvent(int s, std::string f, std::string sec, std::string d)
        : slot(s), first(std::move(f)), second(std::move(sec)), detail(std::move(d))
    {}
    int slot;
    std::string first;
    std::string second;
    std::string detail;
    std::vector<uint8_t> bytes;
    long long a = 0;
    long long b = 0;
    std::thread::id thread;
};

class HostRecorder
{
public:
    static HostRecorder& instance()
    {
        static HostRecorder recorder;
        return recorder;
    }
    void add(HostEvent event)
    {
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    std::vector<HostEvent> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    size_t count(int slot)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& e : m_events)
        {
            n += e.slot == slot;
        }
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<HostEvent> m_events;
};

// A table whose every slot records into HostRecorder with its slot number.
VocadeEvents_t recordingEventTable();

// The slots recordingEventTable() gives the group callbacks that tests follow.
constexpr int kGroupCreated = 7;
constexpr int kGroupCreateFailed = 8;
constexpr int kGroupDeleted = 9;
constexpr int kGroupConnected = 10;
constexpr int kGroupDisconnected = 12;
constexpr int kGroupJoined = 13;
constexpr int kGroupJoinFailed = 14;
constexpr int kGroupLeft = 15;

// A loopback group of the given id whose receive and transmit share one reserved port.
std::string loopbackGroup(const std::string& id);

// The engine policy's watchdog settings for the tests' engines. The watchdog ends the process when the
// engine's queue keeps a probe waiting; by default after 2 s, which a starved machine can take over one
// long task.
constexpr const char* kPatientWatchdog = R"({"hangDetectionMs":30000,"intervalMs":61000})";

// A policy the engine accepts on a machine with only loopback (certificate texts are not checked
// until something uses them), with a patient watchdog.
std::string loopbackPolicy();

// A host whose every event HostRecorder records, notifications on; the library is shut down after
// each test.
class RecordingHost : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Waits until "apiCallQ", "engineMainQ" and "apiNotificationQ" have run what was queued so far.
    static void settle();

    // What the library logged. A member, so that it outlives the shutdown in TearDown: engine threads
    // still log until then.
    CapturedLog log;
};
