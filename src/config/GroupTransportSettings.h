#pragma once

// The parts of a group document that govern payload-type and priority translation, a host-supplied transport, and
// the simulated impairment and packet capture of the group's datagrams.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
// Received RTP of payload type `external` is handled as `vocade` (an element of
// "inboundRtpPayloadTypeTranslations"; the first match wins).
class RtpPayloadTypeTranslation : public ConfigurationObjectBase
{
public:
    uint16_t external = 0;
    uint16_t vocade = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("external", self.external);
        v("vocade", self.vocade);
    }
};

// An extra connection whose traffic carries a fixed talker priority ("priorityTranslation"). Both addresses are
// required: without "rx" nothing is read, without "tx" only rx is.
class GroupPriorityTranslation : public ConfigurationObjectBase
{
public:
    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("rx").required(), self.rx);
        v(Key("tx").required(), self.tx);
        v("priority", self.priority);
    }
};

// A host-registered network device that carries the group's datagrams instead of its own sockets ("appTransport").
class GroupAppTransport : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string id; // the device's name, compared without regard to letter case

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("id", self.id);
    }
};

// Simulated loss and delay of sent ("txImpairment") or received ("rxImpairment") datagrams, for testing.
class TransportImpairment : public ConfigurationObjectBase
{
public:
    int32_t applicationPercentage = 0; // 0 or less: off
    int32_t jitterMs = 0;              // upper bound of the random delay
    int32_t lossPercentage = 0;        // of the impaired datagrams

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("applicationPercentage", self.applicationPercentage);
        v("jitterMs", self.jitterMs);
        v("lossPercentage", self.lossPercentage);
    }
};

// A packet-capture file of received ("rxCapture") or sent ("txCapture") datagrams.
class PacketCapturer : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    uint32_t maxMb = 10;    // cap in units of 1000000 bytes
    std::string filePrefix; // carried; capture files are named without it

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("maxMb", self.maxMb);
        v("filePrefix", self.filePrefix);
    }
};
} // namespace ConfigurationObjects
