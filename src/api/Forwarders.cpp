#include "api/Forwarders.h"

#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/HeldArguments.h"
#include "runtime/TaskExecutor.h"

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

void submitDelivery(const char* name, TaskExecutor::Task task)
{
    // The queue lives while the drain is open; shutdown closes it and waits before freeing the queue.
    const DrainEntry delivery(g_deliveryDrain);
    TaskExecutor* queue = delivery ? g_notificationTaskExecutor.load() : nullptr;
    if (queue != nullptr)
    {
        queue->submit(name, std::move(task));
    }
}

// The callback of a slot when both delivery switches are on, else null after the line that says why.
template <typename Fn> Fn consumer(const char* name, int slot)
{
    if (!g_moduleAllowsNotifications.load() || !g_appAllowsNotifications.load() || name == nullptr || *name == '\0')
    {
        Log::w(kApiTag, "abort notifyConsumer(%s)", name ? name : "");
        return nullptr;
    }
    Fn callback = reinterpret_cast<Fn>(g_eventSlots[slot].load());
    if (callback == nullptr)
    {
        Log::d(kApiTag, "notifyConsumer(%s) has no callback defined", name);
    }
    return callback;
}

// Queues one event: its arguments held (texts copied), its slot read and called at delivery.
template <typename Callback, typename... Args> void deliver(const char* name, int slot, const Args&... args)
{
    submitDelivery(name, [name, slot, copies = holdAll(args...)] {
        if (auto callback = consumer<Callback>(name, slot))
        {
            callWithHeld(callback, copies);
        }
    });
}

void forwardText(const char* tag, const char* name, int slot, const char* text)
{
    Log::d(tag, "%s", name);
    deliver<VocadeTextCallback_t>(name, slot, text);
}

void forwardIdDetail(const char* tag, const char* name, int slot, const char* id, const char* detail)
{
    Log::d(tag, "%s '%s'", name, shown(id));
    deliver<VocadeIdDetailCallback_t>(name, slot, id, detail);
}

void forwardIdDocumentDetail(const char* tag, const char* name, int slot, const char* id, const char* document,
                             const char* detail)
{
    Log::d(tag, "%s '%s'", name, shown(id));
    deliver<VocadeIdDocumentDetailCallback_t>(name, slot, id, document, detail);
}

void forwardIdCountDetail(const char* tag, const char* name, int slot, const char* id, size_t count, const char* detail)
{
    Log::d(tag, "%s '%s', count=%zu", name, shown(id), count);
    deliver<VocadeIdCountDetailCallback_t>(name, slot, id, count, detail);
}

void forwardRoundtrip(const char* tag, const char* name, int slot, const char* host, uint32_t rtMs, uint32_t rating,
                      const char* detail)
{
    Log::d(tag, "%s '%s'", name, shown(host));
    deliver<VocadeRoundtripCallback_t>(name, slot, host, rtMs, rating, detail);
}

void forwardVolume(const char* tag, const char* name, int slot, const char* id, int left, int right, const char* detail)
{
    Log::d(tag, "%s '%s'", name, shown(id));
    deliver<VocadeVolumeCallback_t>(name, slot, id, static_cast<int16_t>(left), static_cast<int16_t>(right), detail);
}

// A payload event: the bytes copied with the texts; a null document calls the form without one.
void forwardPayload(const char* tag, const char* name, int slot, const char* id, const char* document,
                    const uint8_t* payload, size_t size, const char* detail)
{
    Log::d(tag, "%s '%s', %zu bytes", name, shown(id), size);
    std::vector<uint8_t> copy;
    if (payload != nullptr && size > 0)
    {
        copy.assign(payload, payload + size);
    }
    const bool withDocument = document != nullptr;
    submitDelivery(name, [name, slot, withDocument, id = copyOrEmpty(id), document = copyOrEmpty(document),
                          copy = std::move(copy), detail = copyOrEmpty(detail)]() mutable {
        if (withDocument)
        {
            if (auto callback = consumer<VocadeIdDocumentBytesDetailCallback_t>(name, slot))
            {
                callback(id.c_str(), document.c_str(), copy.data(), copy.size(), detail.c_str());
            }
        }
        else if (auto callback = consumer<VocadeIdBytesDetailCallback_t>(name, slot))
        {
            callback(id.c_str(), copy.data(), copy.size(), detail.c_str());
        }
        // The payload copy goes right after the callback, whatever happened.
        std::vector<uint8_t>().swap(copy);
    });
}

void forwardIdDocumentBytesDetail(const char* tag, const char* name, int slot, const char* id, const char* document,
                                  const uint8_t* payload, size_t size, const char* detail)
{
    forwardPayload(tag, name, slot, id, shown(document), payload, size, detail);
}

void forwardIdBytesDetail(const char* tag, const char* name, int slot, const char* id, const uint8_t* payload,
                          size_t size, const char* detail)
{
    forwardPayload(tag, name, slot, id, nullptr, payload, size, detail);
}

const char* const kEngineTag = "MyEngineNotifications";
const char* const kGroupTag = "MyGroupNotifications";
const char* const kBridgeTag = "MyBridgeNotifications";
const char* const kJunctionTag = "MyJunctionNotifications";

} // namespace

// The forwarders live in static storage and are never destroyed: events may still be raised while the
// process exits, after static destruction. No heap is involved, so unloading the library frees them.
template <typename T> T& staticForwarder()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* forwarder = new (storage) T();
    return *forwarder;
}

MyEngineNotifications& engineForwarder()
{
    return staticForwarder<MyEngineNotifications>();
}

MyGroupNotifications& groupForwarder()
{
    return staticForwarder<MyGroupNotifications>();
}

MyBridgeNotifications& bridgeForwarder()
{
    return staticForwarder<MyBridgeNotifications>();
}

MyJunctionNotifications& junctionForwarder()
{
    return staticForwarder<MyJunctionNotifications>();
}

// Each event's slot is its member's place in the host's table, and the callback type of that member must
// be the one its kind calls: a table and a list that disagree do not compile.
#define FORWARD_EVENT(forwarder, tag, name, kind)                                                                      \
    static_assert(std::is_same_v<decltype(VocadeEvents_t::name), Vocade##kind##Callback_t>,                            \
                  #name ": its member in VocadeEvents_t is not a Vocade" #kind "Callback_t");                          \
    void forwarder::name VOCADE_EVENT_PARAMS_##kind                                                                    \
    {                                                                                                                  \
        forward##kind(tag, #name, static_cast<int>(offsetof(VocadeEvents_t, name) / sizeof(void (*)())),               \
                      VOCADE_EVENT_ARGS_##kind);                                                                       \
    }
#define FORWARD_ENGINE_EVENT(name, kind) FORWARD_EVENT(MyEngineNotifications, kEngineTag, name, kind)
#define FORWARD_GROUP_EVENT(name, kind) FORWARD_EVENT(MyGroupNotifications, kGroupTag, name, kind)
#define FORWARD_BRIDGE_EVENT(name, kind) FORWARD_EVENT(MyBridgeNotifications, kBridgeTag, name, kind)
#define FORWARD_JUNCTION_EVENT(name, kind) FORWARD_EVENT(MyJunctionNotifications, kJunctionTag, name, kind)

VOCADE_ENGINE_EVENTS(FORWARD_ENGINE_EVENT)
VOCADE_GROUP_EVENTS(FORWARD_GROUP_EVENT)
VOCADE_BRIDGE_EVENTS(FORWARD_BRIDGE_EVENT)
VOCADE_JUNCTION_EVENTS(FORWARD_JUNCTION_EVENT)

#undef FORWARD_ENGINE_EVENT
#undef FORWARD_GROUP_EVENT
#undef FORWARD_BRIDGE_EVENT
#undef FORWARD_JUNCTION_EVENT
#undef FORWARD_EVENT
