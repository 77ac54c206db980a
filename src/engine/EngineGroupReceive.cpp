// What the engine does for the receive paths of its groups.
#include "engine/Engine.h"

#include "media/Group.h"
#include "runtime/ILogger.h"

namespace {
constexpr const char* TAG = "Engine";
}

void Engine::onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc)
{
    // Queued even on "engineMainQ": the notice comes from inside the output's mix, which must not see
    // its source list change under it.
    submit("onNotifyGroupInboundRtpProcessorDrained", [this, groupId, ssrc] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "onNotifyInboundRtpProcessorDrained '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", groupId.c_str(), ssrc);
        group->notifyInboundRtpProcessorDrained(ssrc);
    });
}
