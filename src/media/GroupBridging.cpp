// Bridging: the targets a group passes received media to, the per-talker re-encoding outputs, the
// 10 ms mix of bridged audio and raw sends.
#include "media/Group.h"

#include "engine/Engine.h"
#include "runtime/IHighResTimerNotification.h"
#include "runtime/ILogger.h"

namespace {
constexpr const char* TAG = "Group";
} // namespace

// ---------------------------------------------------------------------------------------------------
// Bridging timer registrant

class Group::BridgingTimerNotification : public IHighResTimerNotification
{
public:
    explicit BridgingTimerNotification(Group* group) : m_group(group)
    {}
    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerPreTick_Bridging(intervalNs, tick);
    }
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerTick_Bridging(intervalNs, tick);
    }
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerPostTick_Bridging(intervalNs, tick);
    }
    // A registration, and a tick queued for it, keep the group alive.
    void onAddHighResTimerReference() override
    {
        m_group->__add_a_reference();
    }
    void onReleaseHighResTimerReference() override
    {
        m_group->__release_a_reference();
    }

private:
    Group* const m_group;
};

void Group::deleteBridgingTimer(BridgingTimerNotification* timer)
{
    delete timer;
}

// ---------------------------------------------------------------------------------------------------
// Targets

void Group::addBridgingTarget(Group* target)
{
    m_bridgingTargets.push_back(target);
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_engine == nullptr)
    {
        return;
    }
    if (m_bridgingTimer == nullptr)
    {
        m_bridgingTimer.reset(new BridgingTimerNotification(this));
    }
    // The engine ignores a second registration of the same registrant.
    m_engine->registerForCoreTimer(m_bridgingTimer.get(), kBridgingTimerIntervalNs);
}

void Group::clearBridgingTargets()
{
    m_bridgingTargets.clear();
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_engine == nullptr || m_bridgingTimer == nullptr)
    {
        return;
    }
    m_engine->unregisterFromHigResTimer(m_bridgingTimer.get(), kBridgingTimerIntervalNs);
}

const Group::_CachedOutput_t* Group::findCachedOutput(uint32_t ssrc) const
{
    const auto found = m_cachedOutputs.find(ssrc);
    return found != m_cachedOutputs.end() ? &found->second : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Re-encoding, mixing and raw sends

bool Group::forwardRtpPacket(RtpPacket*, const _VocadeAlias_t*)
{
    return false;
}

bool Group::sendRaw(const uint8_t* data, size_t, const char*, bool takeOver, bool)
{
    if (takeOver)
    {
        delete[] data;
    }
    return false;
}

void Group::removeStaleCachedOutputs(uint64_t)
{}

void Group::onHighResTimerPreTick_Bridging(uint64_t, uint64_t)
{}

void Group::onHighResTimerTick_Bridging(uint64_t, uint64_t)
{}

void Group::onHighResTimerPostTick_Bridging(uint64_t, uint64_t)
{}
