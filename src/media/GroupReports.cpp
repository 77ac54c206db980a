// Reports of a group (statistics, timeline), the host's timeline entry points, the receive volume rules,
// the receive tag and the output volume.
#include "media/Group.h"

#include "config/EventDetails.h"
#include "engine/Engine.h"
#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
constexpr const char* TAG = "Group";
constexpr int32_t kFullVolumePerc = 100;

// A rule level as an int; anything that is not a number counts as the full level (no rule).
int32_t levelOf(const nlohmann::json& element)
{
    const auto found = element.find("level");
    if (found == element.end() || !found->is_number())
    {
        return kFullVolumePerc;
    }
    // Integers are clamped rather than rejected. Unsigned ones are capped before the cast, since a
    // value above the int64_t range would otherwise turn negative: 5000000000 becomes 2147483647.
    if (found->is_number_integer())
    {
        const int64_t value =
            found->is_number_unsigned()
                ? static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), std::numeric_limits<int32_t>::max()))
                : found->get<int64_t>();
        return static_cast<int32_t>(
            std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    const double value = found->get<double>();
    // Written as a negation so that NaN fails too, as converting it or an out-of-range double to
    // an integer is undefined. A level of 1e10 therefore counts as 100, while the integer
    // 10000000000 is clamped.
    if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
    {
        return kFullVolumePerc;
    }
    // The fraction is cut off: 79.9 gives 79, and 100.5 gives 100, which setRules treats as no
    // rule.
    return static_cast<int32_t>(value);
}

// A missing key and a value that isn't a string both give an empty text, which setRules takes as
// not given.
std::string textOf(const nlohmann::json& element, const char* key)
{
    const auto found = element.find(key);
    return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}
} // namespace

// Starts the figures of the reports afresh. Sources now on probation stay there; only the count of
// failed ones is reset.
void Group::resetReportCounters()
{
    m_health = ConfigurationObjects::GroupHealthReport();
    m_rxTraffic = ConfigurationObjects::TrafficCounter();
    m_txTraffic = ConfigurationObjects::TrafficCounter();
    m_rxIntakeCountDrops.store(0);
    m_rxIntakeByteDrops.store(0);
    m_rxTooLongDrops.store(0);
    m_rxTooLongDropsNoted = 0;
    m_talkerAdmissionRefusals = 0;
    m_probation.resetFailed();
}

// ---------------------------------------------------------------------------------------------------
// Reports

void Group::generateStatsReport()
{
    if (m_engine == nullptr)
    {
        return;
    }
    ConfigurationObjects::GroupStats stats;
    stats.id = m_config.id;
    stats.rxTraffic = m_rxTraffic;
    stats.txTraffic = m_txTraffic;
    // Each counter is read by itself with relaxed order. The values are sound one by one but need
    // not belong to the same instant.
    stats.rxIntakeCountDrops = m_rxIntakeCountDrops.load(std::memory_order_relaxed);
    stats.rxIntakeByteDrops = m_rxIntakeByteDrops.load(std::memory_order_relaxed);
    stats.rxIntakeLateDrops = m_health.intakeLateDrops;
    stats.rxTooLongDrops = m_rxTooLongDrops.load(std::memory_order_relaxed);
    stats.rxTalkerAdmissionRefusals = m_talkerAdmissionRefusals;
    // This is the number at this moment, unlike the running counts around it, so it can fall
    // between two reports.
    stats.rxSourcesOnProbation = m_probation.onProbation();
    stats.rxProbationsFailed = m_probation.failed();
    m_engine->onGroupStatsReport(m_instanceNumber, m_config.id.c_str(), stats.serializeWrapped(-1).c_str(), nullptr);
}

void Group::generateTimelineReport(const char* query)
{
    if (m_engine == nullptr)
    {
        return;
    }
    // The host gets an answer either way: a failure event when the group has no timeline,
    // otherwise the result of the query.
    if (m_timeline == nullptr)
    {
        m_engine->onGroupTimelineReportFailed(m_instanceNumber, m_config.id.c_str(), nullptr);
        return;
    }
    const std::string result = m_timeline->query(query);
    m_engine->onGroupTimelineReport(m_instanceNumber, m_config.id.c_str(), result.c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// The host's timeline entry points

void Group::addTimelineEvent(const char*, const uint8_t*, size_t)
{
    Log::d(TAG, "addTimelineEvent");
    if (m_timeline == nullptr)
    {
        return;
    }
    TimelineEvent* event =
        m_timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                  ConfigurationObjects::TimelineEvent::dirNone);
    if (event != nullptr)
    {
        event->commit();
    }
}

void Group::updateTimelineEvent(const char*, const uint8_t*, size_t)
{
    Log::d(TAG, "updateTimelineEvent");
}

void Group::deleteTimelineEvent(const char*)
{
    Log::d(TAG, "deleteimelineEvent");
}

// ---------------------------------------------------------------------------------------------------
// Rules, receive tag and output volume

bool Group::setRules(const char* json)
{
    // With exceptions turned off, bad input gives a discarded value instead of a throw. Null is
    // parsed as empty text and ends the same way.
    const nlohmann::json rules = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
    if (rules.is_discarded() || !rules.is_object())
    {
        return true;
    }
    const auto volumes = rules.find("rxVolumePercs");
    if (volumes == rules.end() || !volumes->is_array())
    {
        return true;
    }
    // Cleared only once a usable array is at hand, so a malformed document leaves the old rules in
    // force, while an empty array removes them all.
    m_aliasRxVolumes.clear();
    m_nodeRxVolumes.clear();
    for (const nlohmann::json& element : *volumes)
    {
        if (!element.is_object())
        {
            continue;
        }
        const int32_t level = levelOf(element);
        // 100 is what getRxVolumePerc returns without a rule, so it isn't stored. An alias given
        // 100 therefore doesn't shield its talker from a node rule of 50, nor does it undo an
        // earlier element for the same alias.
        if (level == kFullVolumePerc)
        {
            continue;
        }
        const std::string alias = textOf(element, "alias");
        const std::string nodeId = textOf(element, "nodeId");
        if (!alias.empty())
        {
            // Keys have the form of the alias in the packet header: "Bob" is followed by 13
            // spaces, and anything past 16 bytes is cut. Two aliases with the same first 16 bytes
            // share one rule, and the later one wins.
            std::array<char, 16> key;
            key.fill(' ');
            std::memcpy(key.data(), alias.data(), std::min(alias.size(), key.size()));
            m_aliasRxVolumes[key] = level;
            Log::d(TAG, "set rxVolumePerc of %d for alias '%s'", static_cast<int>(level),
                   Utils::repairUtf8(alias.data(), alias.size()).c_str());
        }
        if (!nodeId.empty())
        {
            _VocadeNodeId_t parsed{};
            // An element may name both an alias and a node. A bad node id loses only this half, as
            // the alias rule is already stored.
            if (Utils::nodeIdFromString(nodeId.c_str(), &parsed))
            {
                std::array<uint8_t, 16> key;
                std::memcpy(key.data(), parsed.bytes, key.size());
                m_nodeRxVolumes[key] = level;
                Log::d(TAG, "set rxVolumePerc of %d for nodeId '%s'", static_cast<int>(level), nodeId.c_str());
            }
            else
            {
                Log::e(TAG, "invalid node id '%s' in rxVolumePercs",
                       Utils::repairUtf8(nodeId.data(), nodeId.size()).c_str());
            }
        }
    }
    return true;
}

// Changes the tag that isRefusedBeforeAdmission compares for new sources and passes it to the
// active talkers. Retired ones aren't updated here; admitSource gives them the current tag when
// they return.
bool Group::setRxTag(uint16_t tag)
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to set rx tag - not an audio group");
        return false;
    }
    m_rxTag = tag;
    for (const auto& entry : m_inbounds)
    {
        entry.second->setRxTag(tag);
    }
    return true;
}

// Stores the levels as given, without a range check, for getRxAudioTraits to hand out, and then
// tells the host. These levels apply to the group's whole output, whereas the rules above are per
// talker.
bool Group::setRxVolume(int left, int right)
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to set rx volume - not an audio group");
        return false;
    }
    m_config.audio.outputLevelLeft = left;
    m_config.audio.outputLevelRight = right;
    if (m_engine != nullptr)
    {
        m_engine->onGroupRxVolumeChanged(m_instanceNumber, m_config.id.c_str(), left, right, nullptr);
    }
    return true;
}
