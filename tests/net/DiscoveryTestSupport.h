/*
 * Gives discovery tests a manager they can drive one step at a time. The fixture runs the
 * manager's calls as tasks on one executor, feeds it time from a hand-stepped clock and collects
 * what it reports in a listener. The listener guards its events with a mutex, so a test thread can
 * count them while the executor adds more. The fixture does not attach the listener to the queue,
 * so forwarded documents are only recorded until a test calls attach. The free functions build the
 * raw input: source addresses, NOTIFY datagrams, configuration JSON and HTTP responses.
 */
#pragma once

#include "net/discovery/DiscoveryManager.h"
#include "net/discovery/IDiscoveryListener.h"
#include "runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

// Records every discovery event and, like the engine, hands fetched configurations back to the
// manager on the executor that stands in for "engineMainQ".
class RecordingDiscoveryListener : public IDiscoveryListener
{
public:
    struct Event
    {
        std::string kind;
        std::string id;
        std::string json;
    };

    // Both pointers are borrowed and are not covered by m_lock, so call this before events can
    // arrive.
    void attach(DiscoveryManager* manager, TaskExecutor* queue)
    {
        m_manager = manager;
        m_queue = queue;
    }

    void onAssetDiscovered(const char* id, const char* json) override
    {
        record("discovered", id, json);
    }
    void onAssetRediscovered(const char* id, const char* json) override
    {
        record("rediscovered", id, json);
    }
    void onAssetUndiscovered(const char* id, const char* json) override
    {
        record("undiscovered", id, json);
    }
    void onGroupDiscovered(const char* id, const char* json) override
    {
        record("groupDiscovered", id, json);
    }
    void onGroupRediscovered(const char* id, const char* json) override
    {
        record("groupRediscovered", id, json);
    }
    void onGroupUndiscovered(const char* id, const char* json) override
    {
        record("groupUndiscovered", id, json);
    }
    void onForwardWayfarerQueryToActiveDiscoveryManager(const char* json) override
    {
        record("wayfarerForward", "", json);
        if (m_queue != nullptr)
        {
            DiscoveryManager* manager = m_manager;
            // The task may run after the callback has returned, so it owns a copy of the text, and
            // it holds the manager pointer itself rather than this listener.
            m_queue->submit("onForwardWayfarerQueryToActiveDiscoveryManager", [manager, text = std::string(json)] {
                manager->processWayfarerConfiguration(text.c_str());
            });
        }
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) override
    {
        // The radio document takes the id slot and the gateway document the json slot, so count()
        // can match on the radio text.
        record("trelliswareForward", radioJson, gatewayJson);
        if (m_queue != nullptr)
        {
            DiscoveryManager* manager = m_manager;
            m_queue->submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                            [manager, radio = std::string(radioJson), gateway = std::string(gatewayJson)] {
                                manager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
                            });
        }
    }

    // Returns a copy, so the caller can walk it without the lock while new events arrive.
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // An empty id matches any id. After "discovered" for a and for b, count("discovered") gives 2
    // and count("discovered", "a") gives 1.
    size_t count(const std::string& kind, const std::string& id = std::string()) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const Event& event : m_events)
        {
            n += event.kind == kind && (id.empty() || event.id == id) ? 1 : 0;
        }
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    // Null pointers become empty strings, because building a std::string from null is undefined.
    void record(const char* kind, const char* id, const char* json)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({kind, id != nullptr ? id : "", json != nullptr ? json : ""});
    }

    mutable std::mutex m_lock;
    std::vector<Event> m_events;
    DiscoveryManager* m_manager = nullptr;
    TaskExecutor* m_queue = nullptr;
};

// A clock the test steps by hand.
struct SteppedClock
{
    // Atomic because the test thread steps it while the executor thread may be reading it.
    std::atomic<uint64_t> nowMs{1000000};
    // The returned function points back at this object, which must outlive every use of it.
    DiscoveryManager::Clock function()
    {
        return [this] { return nowMs.load(); };
    }
};

// The source area a UDP connection stores with a datagram from this IPv4 address.
inline std::vector<uint8_t> sourceAreaOf(const char* address, uint16_t port = 1900)
{
    // The address structure fills only the front of the area; the bytes behind it stay zero.
    std::vector<uint8_t> area(128, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &source.sin_addr);
    std::memcpy(area.data(), &source, sizeof(source));
    return area;
}

// An empty argument leaves its header out altogether, which is how a test makes an incomplete
// announcement. The last line break adds the blank line that ends the headers.
inline std::string notifyText(const std::string& id, const std::string& version, const std::string& location,
                              const std::string& cacheControl = "max-age=60")
{
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:service\r\n";
    if (!id.empty())
    {
        text += "X-WAYFARER-ID: " + id + "\r\n";
    }
    if (!version.empty())
    {
        text += "X-WAYFARER-CV: " + version + "\r\n";
    }
    if (!location.empty())
    {
        text += "LOCATION: " + location + "\r\n";
    }
    if (!cacheControl.empty())
    {
        text += "CACHE-CONTROL: " + cacheControl + "\r\n";
    }
    return text + "\r\n";
}

// A configuration document with one audio group per id, served by a service with this id.
inline std::string configurationText(const std::string& serviceId, const std::vector<std::string>& groupIds)
{
    // Ids are pasted in unescaped, so they must not hold quotes or backslashes. An empty list
    // gives an empty talkGroups array.
    std::string text = "{\"thingInfo\":{\"id\":\"" + serviceId + "\"},\"talkGroups\":[";
    for (size_t i = 0; i < groupIds.size(); ++i)
    {
        // The comma goes before each group but the first. The explicit std::string makes the plus
        // signs join text, as two plain literals cannot be added.
        text += (i > 0 ? "," : "") + std::string("{\"type\":1,\"id\":\"") + groupIds[i] +
                "\",\"rx\":{\"address\":\"127.0.0.1\",\"port\":1234},\"tx\":{\"address\":\"127.0.0.1\",\"port\":1234}}";
    }
    return text + "]}";
}

// Content-Length counts the bytes of the body, so httpResponse(404, "no") announces 2.
inline std::string httpResponse(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A manager on an executor that stands in for "engineMainQ", with a stepped clock and a recording
// listener. A test's own SetUp adds what it needs after this one's.
class DiscoveryManagerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue.setName("engineMainQ");
        queue.start();
        manager = new DiscoveryManager();
        // The fixture's own reference, given back at the end of TearDown.
        manager->__add_a_reference();
        manager->setTaskExecutor(&queue);
        manager->setDiscoveryListener(&listener);
        manager->setClock(clock.function());
    }
    void TearDown() override
    {
        // The order matters: the manager stops on its own executor, then the executor stops so
        // that no task can still use the manager, and only then is the reference released.
        onQueue([this] { manager->stop(); });
        queue.stop();
        manager->__release_a_reference();
    }
    template <class F> void onQueue(F f)
    {
        queue.submitAndWait("test", f);
    }
    // Moves the clock on, then runs the manager's housekeeping.
    void housekeepAfter(uint64_t ms)
    {
        // The clock moves first so that housekeeping sees the new time: from 1000000,
        // housekeepAfter(5000) runs it at 1005000.
        clock.nowMs += ms;
        onQueue([this] { manager->performHousekeeping(); });
    }

    // Declared first and so destroyed last, after the queue and the listener.
    CapturedLog log;
    SteppedClock clock;
    RecordingDiscoveryListener listener;
    TaskExecutor queue;
    DiscoveryManager* manager = nullptr;
};
