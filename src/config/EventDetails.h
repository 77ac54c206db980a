#pragma once

// Event details and reports: written by the engine, handed to the host as the JSON argument of its events, never
// read back. Each starts with every member empty, 0 or false; status 0 is the starting state and never delivered.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
class GroupCreationDetail : public ConfigurationObjectBase,
                            public WriteOnlyDocument,
                            public WrappedSerializable<GroupCreationDetail>
{
public:
    static constexpr const char* className = "GroupCreationDetail";

    enum CreationStatus_t : int32_t
    {
        csOk = 1,
        csNoJson = -1,
        csJunctionsAndCluster = -2,
        csAlreadyExists = -3,
        csInvalidJson = -5,
        csCryptoFailure = -6,
        csInputFailure = -7,
        csOutputFailure = -8,
        csUnsupportedEncoder = -9,
        csInvalidAppTransportId = -11,
        csValueOutOfRange = -12
    };

    std::string id;
    CreationStatus_t status{};
    std::string reason; // the value out of range, for csValueOutOfRange; written only when set

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("status", self.status);
        v(Key("reason").writeIf(!self.reason.empty()), self.reason);
    }
};

class GroupReconfigurationDetail : public ConfigurationObjectBase,
                                   public WriteOnlyDocument,
                                   public WrappedSerializable<GroupReconfigurationDetail>
{
public:
    static constexpr const char* className = "GroupReconfigurationDetail";

    enum ReconfigurationStatus_t : int32_t
    {
        rcsOk = 1,
        rcsInvalidJson = -3,
        rcsInputFailure = -4,
        rcsOutputFailure = -5,
        rcsNotFound = -6,
        rcsInputChangeWhileTx = -7,
        rcsAudioDisabled = -8,
        rcsNotAudioGroup = -9
    };

    std::string id;
    ReconfigurationStatus_t status{};

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("status", self.status);
    }
};

class GroupTxDetail : public ConfigurationObjectBase,
                      public WriteOnlyDocument,
                      public WrappedSerializable<GroupTxDetail>
{
public:
    static constexpr const char* className = "GroupTxDetail";

    enum TxStatus_t : int32_t
    {
        tsStarted = 1,
        tsEnded = 2,
        tsNotAnAudioGroup = -1,
        tsNotJoined = -2,
        tsNotConnected = -3,
        tsAlreadyTransmitting = -4,
        tsInvalidParameters = -5,
        tsPriorityTooLow = -6,
        tsRxHangTime = -7,
        tsNoAudioSource = -8,
        tsGroupNotFound = -9,
        tsAudioSourceFailed = -10
    };

    std::string id;
    TxStatus_t status{};
    int32_t localPriority = 0;
    int32_t remotePriority = 0;        // the usurping talker's; only meaningful with tsPriorityTooLow
    int64_t nonFdxMsHangRemaining = 0; // receive hang still to run; only meaningful with tsRxHangTime
    uint32_t txId = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("status", self.status);
        v("localPriority", self.localPriority);
        v(Key("remotePriority").writeIf(self.status == tsPriorityTooLow), self.remotePriority);
        v(Key("nonFdxMsHangRemaining").writeIf(self.status == tsRxHangTime), self.nonFdxMsHangRemaining);
        v("txId", self.txId);
    }
};

class BridgeCreationDetail : public ConfigurationObjectBase,
                             public WriteOnlyDocument,
                             public WrappedSerializable<BridgeCreationDetail>
{
public:
    static constexpr const char* className = "BridgeCreationDetail";

    enum CreationStatus_t : int32_t
    {
        csOk = 1,
        csNoJson = -1,
        csInvalidJson = -5,
        csTooFewGroups = -6,
        csTooManyGroups = -7,
        csDuplicateGroup = -8,
        csLoopDetected = -9
    };

    std::string id;
    CreationStatus_t status{};

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("status", self.status);
    }
};

class GroupConnectionDetail : public ConfigurationObjectBase,
                              public WriteOnlyDocument,
                              public WrappedSerializable<GroupConnectionDetail>
{
public:
    static constexpr const char* className = "GroupConnectionDetail";

    enum ConnectionType_t : uint32_t
    {
        ctUndefined = 0,
        ctDirectDatagram = 1, // multicast or unicast sockets, or a host-supplied transport
        ctRelay = 2
    };

    std::string id;
    ConnectionType_t connectionType = ctUndefined;
    std::string peer;        // the datagram connection's description, or the relay server's host
    bool asFailover = false; // a direct connection standing in for the group's relay connections
    std::string reason;      // a relay disconnection's reason, else empty

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("connectionType", self.connectionType);
        v("peer", self.peer);
        v("asFailover", self.asFailover);
        v("reason", self.reason);
    }
};

class JunctionConnectionDetail : public ConfigurationObjectBase,
                                 public WriteOnlyDocument,
                                 public WrappedSerializable<JunctionConnectionDetail>
{
public:
    static constexpr const char* className = "JunctionConnectionDetail";

    std::string internalId;
    std::string host;
    int32_t port = 0;
    uint64_t msToNextConnectionAttempt = 0; // set only while the link pauses between attempts

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("internalId", self.internalId);
        v("host", self.host);
        v("port", self.port);
        v(Key("msToNextConnectionAttempt").writeIf(self.msToNextConnectionAttempt != 0),
          self.msToNextConnectionAttempt);
    }
};

class TrafficCounter : public ConfigurationObjectBase, public WriteOnlyDocument
{
public:
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0; // received datagrams the inbound processing rejected; stays 0 for transmit

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("packets", self.packets);
        v("bytes", self.bytes);
        v("errors", self.errors);
    }
};

class GroupStats : public ConfigurationObjectBase, public WriteOnlyDocument, public WrappedSerializable<GroupStats>
{
public:
    static constexpr const char* className = "GroupStats";

    std::string id;
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;
    // Received datagrams dropped before handling (count and byte bounds of the waiting ones, and audio shed
    // undecoded after waiting longer than the jitter window), datagrams of new talkers refused admission,
    // sources now on probation and sources that left it unvalidated.
    uint64_t rxIntakeCountDrops = 0;
    uint64_t rxIntakeByteDrops = 0;
    uint64_t rxIntakeLateDrops = 0;
    uint64_t rxTooLongDrops = 0; // datagrams longer than a receive takes, dropped whole
    uint64_t rxTalkerAdmissionRefusals = 0;
    uint64_t rxSourcesOnProbation = 0;
    uint64_t rxProbationsFailed = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("rxTraffic", self.rxTraffic);
        v("txTraffic", self.txTraffic);
        v("rxIntakeCountDrops", self.rxIntakeCountDrops);
        v("rxIntakeByteDrops", self.rxIntakeByteDrops);
        v("rxIntakeLateDrops", self.rxIntakeLateDrops);
        v("rxTooLongDrops", self.rxTooLongDrops);
        v("rxTalkerAdmissionRefusals", self.rxTalkerAdmissionRefusals);
        v("rxSourcesOnProbation", self.rxSourcesOnProbation);
        v("rxProbationsFailed", self.rxProbationsFailed);
    }
};

class GroupHealthReport : public ConfigurationObjectBase,
                          public WriteOnlyDocument,
                          public WrappedSerializable<GroupHealthReport>
{
public:
    static constexpr const char* className = "GroupHealthReport";

    std::string id;
    uint64_t lastErrorTs = 0; // Utils::getTickMs of the latest counted error; 0 while none
    uint64_t decryptionErrors = 0;
    uint64_t encryptionErrors = 0;
    uint64_t unsupportDecoderErrors = 0;
    uint64_t decoderFailures = 0;
    uint64_t decoderStartFailures = 0;
    uint64_t inboundRtpPacketAllocationFailures = 0;
    uint64_t inboundRtpPacketLoadFailures = 0;
    uint64_t latePacketsDiscarded = 0;
    uint64_t jitterBufferInsertionFailures = 0;
    uint64_t presenceDeserializationFailures = 0;
    uint64_t notRtpErrors = 0;
    uint64_t generalErrors = 0;
    uint64_t intakeCountDrops = 0;        // datagrams dropped while the most were waiting to be handled
    uint64_t intakeByteDrops = 0;         // datagrams dropped while the most bytes were waiting
    uint64_t intakeLateDrops = 0;         // audio datagrams shed undecoded after waiting past the jitter window
    uint64_t tooLongDatagrams = 0;        // datagrams longer than a receive takes (65,507 bytes), dropped
    uint64_t talkerAdmissionRefusals = 0; // datagrams of new talkers refused while admission was spent
    uint64_t sourcesOnProbation = 0;      // new sources not yet in sequence often enough to be talkers
    uint64_t probationsFailed = 0;        // sources that left probation without passing it

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("lastErrorTs", self.lastErrorTs);
        v("decryptionErrors", self.decryptionErrors);
        v("encryptionErrors", self.encryptionErrors);
        v("unsupportDecoderErrors", self.unsupportDecoderErrors);
        v("decoderFailures", self.decoderFailures);
        v("decoderStartFailures", self.decoderStartFailures);
        v("inboundRtpPacketAllocationFailures", self.inboundRtpPacketAllocationFailures);
        v("inboundRtpPacketLoadFailures", self.inboundRtpPacketLoadFailures);
        v("latePacketsDiscarded", self.latePacketsDiscarded);
        v("jitterBufferInsertionFailures", self.jitterBufferInsertionFailures);
        v("presenceDeserializationFailures", self.presenceDeserializationFailures);
        v("notRtpErrors", self.notRtpErrors);
        v("generalErrors", self.generalErrors);
        v("intakeCountDrops", self.intakeCountDrops);
        v("intakeByteDrops", self.intakeByteDrops);
        v("intakeLateDrops", self.intakeLateDrops);
        v("tooLongDatagrams", self.tooLongDatagrams);
        v("talkerAdmissionRefusals", self.talkerAdmissionRefusals);
        v("sourcesOnProbation", self.sourcesOnProbation);
        v("probationsFailed", self.probationsFailed);
    }
};

class TalkerInformation : public ConfigurationObjectBase, public WriteOnlyDocument
{
public:
    std::string alias;  // surrounding whitespace removed
    std::string nodeId; // lower-case GUID text with braces; empty when the talker sent none
    uint16_t rxFlags = 0;
    int32_t txPriority = 0;
    uint32_t txId = 0;
    int32_t duplicateCount = 0; // identical inbound streams merged into this entry
    uint16_t aliasSpecializer = 0;
    bool rxMuted = false;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("alias", self.alias);
        v("nodeId", self.nodeId);
        v("rxFlags", self.rxFlags);
        v("txPriority", self.txPriority);
        v("txId", self.txId);
        v("duplicateCount", self.duplicateCount);
        v("aliasSpecializer", self.aliasSpecializer);
        v("rxMuted", self.rxMuted);
    }
};

// The current inbound talkers of a group; written plain, not wrapped.
class GroupTalkers : public ConfigurationObjectBase, public WriteOnlyDocument, public Serializable<GroupTalkers>
{
public:
    std::vector<TalkerInformation> list;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("list", self.list);
    }
};
} // namespace ConfigurationObjects
