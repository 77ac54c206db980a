/*
 * Refuses a group whose sizes or counts lie outside fixed bounds. The check passes each value
 * through one Checker, which writes straight into the caller's reason string. The first failure
 * clears the shared ok flag and later tests then do nothing, so the reason keeps naming the first
 * value that failed. When all tests pass, the reason is left as the caller had it.
 */
#include "engine/GroupValueLimits.h"

namespace GroupValueLimits {
namespace {
class Checker
{
public:
    explicit Checker(std::string& reason) : m_reason(reason)
    {}

    template <class T, class U> void atMost(const char* path, T value, U limit)
    {
        // The limit takes the value's type so that both sides compare in one type; a value equal
        // to the limit passes.
        if (m_ok && value > static_cast<T>(limit))
        {
            fail(path, std::to_string(value) + " is above " + std::to_string(limit));
        }
    }
    template <class T, class U> void within(const char* path, T value, U low, U high)
    {
        // Both ends are allowed: with 1..6000, the values 1 and 6000 pass, while 0 gives the
        // reason "gateIn.windowMax" 0 is outside 1..6000.
        if (m_ok && (value < static_cast<T>(low) || value > static_cast<T>(high)))
        {
            fail(path, std::to_string(value) + " is outside " + std::to_string(low) + ".." + std::to_string(high));
        }
    }
    void fail(const char* path, const std::string& why)
    {
        m_ok = false;
        m_reason = std::string("\"") + path + "\" " + why;
    }
    bool ok() const
    {
        return m_ok;
    }

private:
    std::string& m_reason;
    bool m_ok = true;
};
} // namespace

bool check(const ConfigurationObjects::Group& group, std::string& reason)
{
    Checker c(reason);
    if (group.gateIn.enabled)
    {
        // Tested before windowMin, whose limit is this very value. The literal is 1u because both
        // bounds must deduce the same type U.
        c.within("gateIn.windowMax", group.gateIn.windowMax, 1u, kMaxGateWindowBlocks);
        c.atMost("gateIn.windowMin", group.gateIn.windowMin, group.gateIn.windowMax);
    }
    c.atMost("txAudio.framingMs", group.txAudio.framingMs, kMaxFramingMs);
    c.atMost("txAudio.blockCount", group.txAudio.blockCount, kMaxBlockCount);
    c.atMost("txAudio.initialHeaderBurst", group.txAudio.initialHeaderBurst, kMaxHeaderBurst);
    c.atMost("txAudio.trailingHeaderBurst", group.txAudio.trailingHeaderBurst, kMaxHeaderBurst);
    c.atMost("rangerPackets.count", group.rangerPackets.count, kMaxRangerPackets);
    c.atMost("timeline.maxAudioTimeMs", group.timeline.maxAudioTimeMs, kMaxAudioTimeMs);
    c.atMost("txImpairment.jitterMs", group.txImpairment.jitterMs, kMaxImpairmentJitterMs);
    c.atMost("rxImpairment.jitterMs", group.rxImpairment.jitterMs, kMaxImpairmentJitterMs);
    c.atMost("ignoreSources", group.ignoreSources.size(), kMaxIgnoredSources);
    c.atMost("junctions", group.junctions.size(), kMaxJunctions);
    c.atMost("junctionCluster.junctions", group.junctionCluster.junctions.size(), kMaxJunctions);
    c.atMost("inboundRtpPayloadTypeTranslations", group.inboundRtpPayloadTypeTranslations.size(),
             kMaxPayloadTypeTranslations);
    c.atMost("presenceGroupAffinities", group.presenceGroupAffinities.size(), kMaxAffinities);
    c.atMost("specializerAffinities", group.specializerAffinities.size(), kMaxAffinities);
    return c.ok();
}
} // namespace GroupValueLimits
