#pragma once

// The configuration document of one talk group. "type" and "id" are required; every other key falls back on its own.
// Three parts read defaults that differ from the group's reset when their object is present but empty: "txAudio"
// (codec 21 against 0), "presence" (format 1 against 0) and "rangerPackets" (11 seconds against -1).

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/EnginePolicyNetworking.h"
#include "config/GroupAudioSettings.h"
#include "config/GroupTransportSettings.h"
#include "config/Junction.h"
#include "config/NetworkAddress.h"
#include "config/TxAudio.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
class Group : public ConfigurationObjectBase,
              public Deserializable<Group>,
              public Serializable<Group>,
              public Clearable<Group>
{
public:
    // Unchecked on reading: any number is stored as it comes.
    enum Type_t : uint32_t
    {
        gtUnknown = 0,
        gtAudio = 1,
        gtPresence = 2,
        gtRaw = 3
    };

    // How received audio is passed on to the groups this one is bridged with.
    enum BridgingOpMode_t : uint32_t
    {
        bomPerPacket = 0,
        bomNone = 1,
        bomMixedPcm = 2 // mixed on the 10 ms bridging timer
    };

    // The alias given to a received talker that sends none.
    enum InboundAliasGenerationPolicy_t : uint32_t
    {
        iagpAnonymousAlias = 0, // anonymousAlias, when not empty
        iagpSsrcInHex = 1       // "SSRC" and the SSRC as 12 upper-case hexadecimal digits
    };

    Type_t type = gtUnknown;
    BridgingOpMode_t bom = bomPerPacket;
    std::string id;
    std::string name;
    std::string spokenName;
    std::string interfaceName; // empty: the engine's default interface
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    std::string cryptoPassword; // empty: no encryption; else hexadecimal key material
    bool lbCrypto = false;
    std::vector<Junction> junctions;
    JunctionCluster junctionCluster;
    Audio audio;
    GroupTimeline timeline;
    std::string alias; // of plain begin-transmit calls and of presence announcements
    bool blockAdvertising = false;
    std::string source;
    int32_t maxRxSecs = 0;
    bool enableMulticastFailover = false;
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents = false;
    int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs = 10; // below 1 the engine puts in its policy's default
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback = false;
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    bool hasRtpProfile = false; // the last read found "rtpProfile"; otherwise the engine puts in its policy's
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<uint16_t> specializerAffinities;
    uint32_t securityLevel = 0;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType = 66;
    InboundAliasGenerationPolicy_t inboundAliasGenerationPolicy = iagpAnonymousAlias;
    AudioGate gateIn;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        const bool documenting = self.isDocumenting();
        // The relay connections go out in the one form the engine uses: a cluster with servers wins over a list.
        const bool hasCluster = !self.junctionCluster.junctions.empty();
        const bool hasList = !hasCluster && !self.junctions.empty();

        v(Key("type").required(), self.type);
        v("bom", self.bom);
        v(Key("id").required(), self.id);
        v("name", self.name);
        v("spokenName", self.spokenName);
        v("interfaceName", self.interfaceName);
        v("rx", self.rx);
        v("tx", self.tx);
        v("txOptions", self.txOptions);
        v("cryptoPassword", self.cryptoPassword);
        v("alias", self.alias);
        v("txAudio", self.txAudio);
        v("presence", self.presence);
        v(Key("junctions").writeIf(documenting || hasList), self.junctions);
        v(Key("junctionCluster").writeIf(documenting || hasCluster), self.junctionCluster);
        v("audio", self.audio);
        v("timeline", self.timeline);
        v("blockAdvertising", self.blockAdvertising);
        v("source", self.source);
        v("maxRxSecs", self.maxRxSecs);
        v("enableMulticastFailover", self.enableMulticastFailover);
        v("multicastFailoverSecs", self.multicastFailoverSecs);
        v("rtcpPresenceRx", self.rtcpPresenceRx);
        v("presenceGroupAffinities", self.presenceGroupAffinities);
        v("disablePacketEvents", self.disablePacketEvents);
        v("rfc4733RtpPayloadId", self.rfc4733RtpPayloadId);
        v("inboundRtpPayloadTypeTranslations", self.inboundRtpPayloadTypeTranslations);
        v("priorityTranslation", self.priorityTranslation);
        v("stickyTidHangSecs", self.stickyTidHangSecs);
        v("anonymousAlias", self.anonymousAlias);
        v("lbCrypto", self.lbCrypto);
        v("appTransport", self.appTransport);
        v("allowLoopback", self.allowLoopback);
        const bool profileRead = v(Key("rtpProfile").writeIf(documenting || self.hasRtpProfile), self.rtpProfile);
        if constexpr (readsInto<Self>)
            self.hasRtpProfile = profileRead;
        v("rangerPackets", self.rangerPackets);
        v("txImpairment", self.txImpairment);
        v("rxImpairment", self.rxImpairment);
        v("specializerAffinities", self.specializerAffinities);
        v("securityLevel", self.securityLevel);
        v("ignoreSources", self.ignoreSources);
        v("languageCode", self.languageCode);
        v("synVoice", self.synVoice);
        v("rxCapture", self.rxCapture);
        v("txCapture", self.txCapture);
        v("blobRtpPayloadType", self.blobRtpPayloadType);
        v("inboundAliasGenerationPolicy", self.inboundAliasGenerationPolicy);
        v("gateIn", self.gateIn);
        // Replaced only when present; kept through a reset.
        v(Key(VOCADE_CONFIGURATION_OBJECT_ATTACHED_OBJECT).writeIf(!self.attachedObject.is_null()),
          self.attachedObject);
    }
};
} // namespace ConfigurationObjects
