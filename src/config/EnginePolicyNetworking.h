#pragma once

// The engine policy's "networking" member, with the relay UDP side channel's settings and the RTP profile, which a
// group document also carries under "rtpProfile". The engine corrects out-of-range values when it applies them.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/TxPriority.h"

#include <cstdint>
#include <limits>
#include <string>

namespace ConfigurationObjects {
// The encrypted UDP side channel that a relay server may offer to the relay client.
class EngineNetworkingJwUdpStreaming : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t port = 0;                   // local port; 0 lets the system choose
    int32_t keepaliveIntervalSecs = 15; // carried only: the relay server's offer sets the interval in use
    TxPriority_t priority = priVoice;
    int32_t ttl = 64;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("port", self.port);
        v("keepaliveIntervalSecs", self.keepaliveIntervalSecs);
        v("priority", self.priority);
        v("ttl", self.ttl);
    }
};

// Inbound RTP processing and its jitter buffer; every value in milliseconds unless named otherwise. A profile object
// that is present reads "jitterMinMs" as 20 and the signalled inactivity as four times the inactivity when they are
// missing, while a default-constructed profile (no object at all) holds 100 and 2000.
class RtpProfile : public ConfigurationObjectBase
{
public:
    enum JitterMode_t : uint32_t
    {
        jmReleaseOnTxEnd = 2 // a talker's buffer is released when the talker signals the end of its transmission
    };

    JitterMode_t mode{};
    int32_t jitterMaxMs = 10000;
    int32_t jitterMinMs = 100;
    int32_t jitterMaxFactor = 8;
    int32_t latePacketSequenceRange = 5;
    int32_t latePacketTimestampRangeMs = 2000;
    int32_t jitterTrimPercentage = 10;
    int32_t jitterUnderrunReductionThresholdMs = 1500;
    int32_t jitterUnderrunReductionAger = 100; // playout polls
    int32_t jitterForceTrimAtMs = 0;           // below 1: the inbound processing's own target
    int32_t jitterMaxTrimMs = 250;             // below 1: no trim
    int32_t jitterMaxExceededClipPerc = 10;    // below 1: no clip
    int32_t jitterMaxExceededClipHangMs = 1500;
    int32_t inboundProcessorInactivityMs = 500;
    int32_t rtcpPresenceTimeoutMs = 45000;
    int32_t zombieLifetimeMs = 15000;
    int32_t signalledInboundProcessorInactivityMs = 2000;

    // Four times the inactivity, held within 32 bits so that a huge inactivity cannot overflow.
    static int32_t signalledInactivityFor(int32_t inactivityMs)
    {
        const int64_t product = 4 * static_cast<int64_t>(inactivityMs);
        if (product > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
        if (product < std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(product);
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("mode", self.mode);
        v("jitterMaxMs", self.jitterMaxMs);
        v("jitterMinMs", self.jitterMinMs, 20);
        v("jitterMaxFactor", self.jitterMaxFactor);
        v("jitterTrimPercentage", self.jitterTrimPercentage);
        v("jitterUnderrunReductionThresholdMs", self.jitterUnderrunReductionThresholdMs);
        v("jitterUnderrunReductionAger", self.jitterUnderrunReductionAger);
        v("latePacketSequenceRange", self.latePacketSequenceRange);
        v("latePacketTimestampRangeMs", self.latePacketTimestampRangeMs);
        v("inboundProcessorInactivityMs", self.inboundProcessorInactivityMs);
        v("jitterForceTrimAtMs", self.jitterForceTrimAtMs);
        v("rtcpPresenceTimeoutMs", self.rtcpPresenceTimeoutMs);
        v("jitterMaxExceededClipPerc", self.jitterMaxExceededClipPerc);
        v("jitterMaxExceededClipHangMs", self.jitterMaxExceededClipHangMs);
        v("zombieLifetimeMs", self.zombieLifetimeMs);
        v("jitterMaxTrimMs", self.jitterMaxTrimMs);
        // Last, so that its default follows the inactivity just read.
        v("signalledInboundProcessorInactivityMs", self.signalledInboundProcessorInactivityMs,
          signalledInactivityFor(self.inboundProcessorInactivityMs));
    }
};

class EnginePolicyNetworking : public ConfigurationObjectBase
{
public:
    // Address families a relay client accepts when it resolves a relay server, in order: 4 IPv4 only, 6 IPv6 only,
    // 46 IPv4 then IPv6, 64 IPv6 then IPv4; any other value accepts none. Stored unchecked.
    enum AddressResolutionPolicy_t : uint32_t
    {
    };

    std::string defaultNic; // empty: the first usable IPv4 interface, chosen at initialisation
    int32_t multicastRejoinSecs = 8;
    int32_t junctionRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    bool preventMulticastFailover = false;
    EngineNetworkingJwUdpStreaming jwUdpStreaming;
    RtpProfile rtpProfile; // the default of every group whose document has none
    AddressResolutionPolicy_t addressResolutionPolicy = static_cast<AddressResolutionPolicy_t>(64);

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("defaultNic", self.defaultNic);
        v("multicastRejoinSecs", self.multicastRejoinSecs);
        v("junctionRtTestIntervalMs", self.junctionRtTestIntervalMs);
        v("logRtpJitterBufferStats", self.logRtpJitterBufferStats);
        v("preventMulticastFailover", self.preventMulticastFailover);
        v("jwUdpStreaming", self.jwUdpStreaming);
        v("rtpProfile", self.rtpProfile);
        v("addressResolutionPolicy", self.addressResolutionPolicy);
    }
};
} // namespace ConfigurationObjects
