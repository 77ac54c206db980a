#include "api/Forwarders.h"

#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "runtime/TaskExecutor.h"

#include <functional>
#include <new>
#include <string>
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

void forwardText(const char* tag, const char* name, int slot, const char* text)
{
    Log::d(tag, "%s", name);
    submitDelivery(name, [name, slot, text = copyOrEmpty(text)] {
        if (auto callback = consumer<VocadeTextCallback_t>(name, slot))
        {
            callback(text.c_str());
        }
    });
}

void forwardIdDetail(const char* tag, const char* name, int slot, const char* id, const char* detail)
{
    Log::d(tag, "%s '%s'", name, id ? id : "");
    submitDelivery(name, [name, slot, id = copyOrEmpty(id), detail = copyOrEmpty(detail)] {
        if (auto callback = consumer<VocadeIdDetailCallback_t>(name, slot))
        {
            callback(id.c_str(), detail.c_str());
        }
    });
}

void forwardIdDocumentDetail(const char* tag, const char* name, int slot, const char* id, const char* document,
                             const char* detail)
{
    Log::d(tag, "%s '%s'", name, id ? id : "");
    submitDelivery(name,
                   [name, slot, id = copyOrEmpty(id), document = copyOrEmpty(document), detail = copyOrEmpty(detail)] {
                       if (auto callback = consumer<VocadeIdDocumentDetailCallback_t>(name, slot))
                       {
                           callback(id.c_str(), document.c_str(), detail.c_str());
                       }
                   });
}

void forwardPayload(const char* tag, const char* name, int slot, const char* id, const char* document,
                    const uint8_t* payload, size_t size, const char* detail)
{
    Log::d(tag, "%s '%s', %zu bytes", name, id ? id : "", size);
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

void MyEngineNotifications::onEngineStarted(const char* detail)
{
    forwardText(kEngineTag, "onEngineStarted", 0, detail);
}

void MyEngineNotifications::onEngineStopped(const char* detail)
{
    forwardText(kEngineTag, "onEngineStopped", 1, detail);
}

void MyEngineNotifications::onEngineAudioDevicesRefreshed(const char* deviceListJson)
{
    forwardText(kEngineTag, "onEngineAudioDevicesRefreshed", 62, deviceListJson);
}

#define FORWARD_ID_DETAIL(op, slot)                                                                                    \
    void MyGroupNotifications::op(const char* id, const char* detail)                                                  \
    {                                                                                                                  \
        forwardIdDetail(kGroupTag, #op, slot, id, detail);                                                             \
    }
#define FORWARD_ID_DOCUMENT_DETAIL(op, slot)                                                                           \
    void MyGroupNotifications::op(const char* id, const char* document, const char* detail)                            \
    {                                                                                                                  \
        forwardIdDocumentDetail(kGroupTag, #op, slot, id, document, detail);                                           \
    }

FORWARD_ID_DETAIL(onGroupCreated, 7)
FORWARD_ID_DETAIL(onGroupCreateFailed, 8)
FORWARD_ID_DETAIL(onGroupDeleted, 9)
FORWARD_ID_DETAIL(onGroupConnected, 10)
FORWARD_ID_DETAIL(onGroupConnectFailed, 11)
FORWARD_ID_DETAIL(onGroupDisconnected, 12)
FORWARD_ID_DETAIL(onGroupJoined, 13)
FORWARD_ID_DETAIL(onGroupJoinFailed, 14)
FORWARD_ID_DETAIL(onGroupLeft, 15)
FORWARD_ID_DETAIL(onGroupTxStarted, 25)
FORWARD_ID_DETAIL(onGroupTxEnded, 26)
FORWARD_ID_DETAIL(onGroupTxFailed, 27)
FORWARD_ID_DETAIL(onGroupTxUsurpedByPriority, 28)
FORWARD_ID_DETAIL(onGroupMaxTxTimeExceeded, 29)
FORWARD_ID_DETAIL(onGroupRxStarted, 20)
FORWARD_ID_DETAIL(onGroupRxEnded, 21)
FORWARD_ID_DOCUMENT_DETAIL(onGroupRxSpeakersChanged, 22)
FORWARD_ID_DETAIL(onGroupRxMuted, 23)
FORWARD_ID_DETAIL(onGroupRxUnmuted, 24)
FORWARD_ID_DETAIL(onGroupTxMuted, 30)
FORWARD_ID_DETAIL(onGroupTxUnmuted, 31)
FORWARD_ID_DOCUMENT_DETAIL(onGroupNodeDiscovered, 17)
FORWARD_ID_DOCUMENT_DETAIL(onGroupNodeRediscovered, 18)
FORWARD_ID_DOCUMENT_DETAIL(onGroupNodeUndiscovered, 19)
FORWARD_ID_DOCUMENT_DETAIL(onGroupAssetDiscovered, 32)
FORWARD_ID_DOCUMENT_DETAIL(onGroupAssetRediscovered, 33)
FORWARD_ID_DOCUMENT_DETAIL(onGroupAssetUndiscovered, 34)
FORWARD_ID_DETAIL(onGroupBlobSent, 38)
FORWARD_ID_DETAIL(onGroupBlobSendFailed, 39)
FORWARD_ID_DETAIL(onGroupRtpSent, 41)
FORWARD_ID_DETAIL(onGroupRtpSendFailed, 42)
FORWARD_ID_DETAIL(onGroupRawSent, 44)
FORWARD_ID_DETAIL(onGroupRawSendFailed, 45)
FORWARD_ID_DOCUMENT_DETAIL(onGroupTimelineEventStarted, 47)
FORWARD_ID_DOCUMENT_DETAIL(onGroupTimelineEventUpdated, 48)
FORWARD_ID_DOCUMENT_DETAIL(onGroupTimelineEventEnded, 49)
FORWARD_ID_DOCUMENT_DETAIL(onGroupTimelineReport, 50)
FORWARD_ID_DETAIL(onGroupTimelineReportFailed, 51)
FORWARD_ID_DOCUMENT_DETAIL(onGroupTimelineGroomed, 52)
FORWARD_ID_DOCUMENT_DETAIL(onGroupHealthReport, 53)
FORWARD_ID_DETAIL(onGroupHealthReportFailed, 54)
FORWARD_ID_DOCUMENT_DETAIL(onGroupStatsReport, 58)
FORWARD_ID_DETAIL(onGroupStatsReportFailed, 59)
FORWARD_ID_DOCUMENT_DETAIL(onGroupRxDtmf, 61)
FORWARD_ID_DETAIL(onGroupReconfigured, 63)
FORWARD_ID_DETAIL(onGroupReconfigurationFailed, 64)

#undef FORWARD_ID_DETAIL
#undef FORWARD_ID_DOCUMENT_DETAIL

void MyGroupNotifications::onGroupMembershipCountChanged(const char* id, size_t count, const char* detail)
{
    const char* name = "onGroupMembershipCountChanged";
    Log::d(kGroupTag, "onGroupMembershipCountChanged '%s', count=%zu", id ? id : "", count);
    submitDelivery(name, [name, count, id = copyOrEmpty(id), detail = copyOrEmpty(detail)] {
        if (auto callback = consumer<VocadeIdCountDetailCallback_t>(name, 16))
        {
            callback(id.c_str(), count, detail.c_str());
        }
    });
}

void MyGroupNotifications::onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* payload,
                                               size_t size, const char* detail)
{
    forwardPayload(kGroupTag, "onGroupBlobReceived", 40, id, blobInfoJson ? blobInfoJson : "", payload, size, detail);
}

void MyGroupNotifications::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload,
                                              size_t size, const char* detail)
{
    forwardPayload(kGroupTag, "onGroupRtpReceived", 43, id, rtpHeaderJson ? rtpHeaderJson : "", payload, size, detail);
}

void MyGroupNotifications::onGroupRawReceived(const char* id, const uint8_t* payload, size_t size, const char* detail)
{
    forwardPayload(kGroupTag, "onGroupRawReceived", 46, id, nullptr, payload, size, detail);
}

void MyGroupNotifications::onGroupRxVolumeChanged(const char* id, int left, int right, const char* detail)
{
    const char* name = "onGroupRxVolumeChanged";
    Log::d(kGroupTag, "onGroupRxVolumeChanged '%s'", id ? id : "");
    submitDelivery(name, [name, left, right, id = copyOrEmpty(id), detail = copyOrEmpty(detail)] {
        if (auto callback = consumer<VocadeVolumeCallback_t>(name, 60))
        {
            callback(id.c_str(), static_cast<int16_t>(left), static_cast<int16_t>(right), detail.c_str());
        }
    });
}

void MyBridgeNotifications::onBridgeCreated(const char* id, const char* detail)
{
    forwardIdDetail(kBridgeTag, "onBridgeCreated", 55, id, detail);
}

void MyBridgeNotifications::onBridgeCreateFailed(const char* id, const char* detail)
{
    forwardIdDetail(kBridgeTag, "onBridgeCreateFailed", 56, id, detail);
}

void MyBridgeNotifications::onBridgeDeleted(const char* id, const char* detail)
{
    forwardIdDetail(kBridgeTag, "onBridgeDeleted", 57, id, detail);
}

void MyJunctionNotifications::onJwLeafConnecting(const char* host, const char* detail)
{
    forwardIdDetail(kJunctionTag, "onJwLeafConnecting", 3, host, detail);
}

void MyJunctionNotifications::onJwLeafPausingConnectionAttempt(const char* host, const char* detail)
{
    forwardIdDetail(kJunctionTag, "onJwLeafPausingConnectionAttempt", 2, host, detail);
}

void MyJunctionNotifications::onJwLeafConnected(const char* host, const char* detail)
{
    forwardIdDetail(kJunctionTag, "onJwLeafConnected", 4, host, detail);
}

void MyJunctionNotifications::onJwLeafDisconnected(const char* host, const char* detail)
{
    forwardIdDetail(kJunctionTag, "onJwLeafDisconnected", 5, host, detail);
}

void MyJunctionNotifications::onJwLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating,
                                                      const char* detail)
{
    const char* name = "onJwLeafRoundtripReport";
    Log::d(kJunctionTag, "onJwLeafRoundtripReport '%s'", host ? host : "");
    submitDelivery(name, [name, rtMs, rating, host = copyOrEmpty(host), detail = copyOrEmpty(detail)] {
        if (auto callback = consumer<VocadeRoundtripCallback_t>(name, 6))
        {
            callback(host.c_str(), rtMs, rating, detail.c_str());
        }
    });
}
