// Reports of a group (statistics, timeline), the host's timeline entry points, the receive volume rules,
// the receive tag and the output volume.
#include "media/Group.h"

#include "engine/Engine.h"
#include "runtime/ILogger.h"

namespace {
constexpr const char* TAG = "Group";
} // namespace

void Group::generateStatsReport()
{}

void Group::generateTimelineReport(const char*)
{
    if (m_engine != nullptr)
    {
        m_engine->onGroupTimelineReportFailed(m_config.id.c_str(), nullptr);
    }
}

void Group::addTimelineEvent(const char*, const uint8_t*, size_t)
{
    Log::d(TAG, "addTimelineEvent");
}

void Group::updateTimelineEvent(const char*, const uint8_t*, size_t)
{
    Log::d(TAG, "updateTimelineEvent");
}

void Group::deleteTimelineEvent(const char*)
{
    Log::d(TAG, "deleteimelineEvent");
}

bool Group::setRules(const char*)
{
    return false;
}

bool Group::setRxTag(uint16_t)
{
    return false;
}

bool Group::setRxVolume(int, int)
{
    return false;
}

void Group::resetReportCounters()
{}
