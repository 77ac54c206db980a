#pragma once

// The small documents a host passes with single calls (transmit parameters, recording and timeline requests, blob
// and RTP headers, bridges) and the descriptor an external codec module hands back. Every key is optional except the
// two of FileRecordingRequest.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// An audio file to transmit instead of the microphone.
class TxAudioUri : public ConfigurationObjectBase
{
public:
    std::string uri;         // a path, with or without a leading "file://" in any letter case
    int32_t repeatCount = 0; // further passes after the first; negative repeats without end

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("uri", self.uri);
        v("repeatCount", self.repeatCount);
    }
};

// The parameters of one transmission. The plain begin-transmit call writes one and reads it back on the same path as
// the host's own, so what this writes, this reads.
class AdvancedTxParams : public ConfigurationObjectBase,
                         public Deserializable<AdvancedTxParams>,
                         public Serializable<AdvancedTxParams>
{
public:
    uint16_t flags = 0; // application flag bits of the talker header
    uint8_t priority = 0;
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;
    bool muted = false; // the transmission starts muted
    uint32_t txId = 0;
    TxAudioUri audioUri; // used instead of the microphone when its uri is not empty
    uint16_t aliasSpecializer = 0;
    bool receiverRxMuteForAliasSpecializer = false;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("flags", self.flags);
        v("priority", self.priority);
        v("subchannelTag", self.subchannelTag);
        v("includeNodeId", self.includeNodeId);
        v("alias", self.alias);
        v("muted", self.muted);
        v("txId", self.txId);
        v("audioUri", self.audioUri);
        v("aliasSpecializer", self.aliasSpecializer);
        v("receiverRxMuteForAliasSpecializer", self.receiverRxMuteForAliasSpecializer);
    }
};

// Records the default microphone into a WAVE file.
class FileRecordingRequest : public ConfigurationObjectBase, public Deserializable<FileRecordingRequest>
{
public:
    std::string id;
    std::string fileName;
    uint32_t maxMs = 60000;

    void initForDocumenting() override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("id").required(), self.id);
        v(Key("fileName").required(), self.fileName);
        v("maxMs", self.maxMs);
    }
};

// The filter of a timeline query. "sql" is a host-written query text, carried here as it stands; whoever runs it
// decides how it is kept from changing anything.
class TimelineQueryParameters : public ConfigurationObjectBase, public Deserializable<TimelineQueryParameters>
{
public:
    int64_t maxCount = 50; // 0 or less: no limit
    // A query without any document sorts newest first; a document without the key sorts oldest first.
    bool mostRecentFirst = true;
    uint64_t startedOnOrAfter = 0; // ms since 1970; 0: no bound
    uint64_t endedOnOrBefore = 0;  // ms since 1970; 0: no bound
    int32_t onlyDirection = 0;     // above 0: 1 received, 2 transmitted
    int32_t onlyType = 0;          // above 0: 1 audio, 3 added by the host
    bool onlyCommitted = true;
    std::string onlyAlias;
    std::string onlyNodeId;
    int32_t onlyTxId = 0;
    std::string sql;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("maxCount", self.maxCount);
        v("mostRecentFirst", self.mostRecentFirst, false);
        v("startedOnOrAfter", self.startedOnOrAfter);
        v("endedOnOrBefore", self.endedOnOrBefore);
        v("onlyDirection", self.onlyDirection);
        v("onlyType", self.onlyType);
        v("onlyCommitted", self.onlyCommitted);
        v("onlyAlias", self.onlyAlias);
        v("onlyNodeId", self.onlyNodeId);
        v("onlyTxId", self.onlyTxId);
        v("sql", self.sql);
    }
};

// RTP header fields; pt -1 means no header, written as null.
class RtpHeader : public ConfigurationObjectBase, public Deserializable<RtpHeader>, public Serializable<RtpHeader>
{
public:
    int32_t pt = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t ts = 0;

    void initForDocumenting() override;

    bool isWrittenAsNull() const
    {
        return pt == -1;
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("pt", self.pt);
        v("marker", self.marker);
        v("seq", self.seq);
        v("ssrc", self.ssrc);
        v("ts", self.ts);
    }
};

// The header of a blob sent on or received from a group.
class BlobInfo : public ConfigurationObjectBase, public Deserializable<BlobInfo>, public Serializable<BlobInfo>
{
public:
    // The application's payload type, one byte in the blob header; no values are named.
    enum PayloadType_t : int32_t
    {
    };

    uint64_t size = 0;  // payload bytes
    std::string source; // the sender's node id
    std::string target; // the one receiver's node id; empty for all
    RtpHeader rtpHeader;
    PayloadType_t payloadType{};

    void initForDocumenting() override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        // Unlike other 64-bit unsigned members, the size also takes a boolean as 0 or 1.
        if (!v("size", self.size))
        {
            if constexpr (readsInto<Self>)
            {
                bool flag = false;
                if (v("size", flag))
                    self.size = flag ? 1 : 0;
            }
        }
        v("source", self.source);
        v("target", self.target);
        v("rtpHeader", self.rtpHeader);
        v("payloadType", self.payloadType);
    }
};

// What an external codec module announces about its codec.
class ExternalCodecDescriptor : public ConfigurationObjectBase, public Deserializable<ExternalCodecDescriptor>
{
public:
    int32_t rtpPayloadType = -1;
    int32_t samplingRate = -1; // Hz of the PCM its encoder takes and its decoder gives
    int32_t channels = -1;
    int32_t rtpTsMultiplier = -1;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("rtpPayloadType", self.rtpPayloadType);
        v("samplingRate", self.samplingRate);
        v("channels", self.channels);
        v("rtpTsMultiplier", self.rtpTsMultiplier);
    }
};

// A bridge between groups. The runtime bridge keeps the whole document, attached object included.
class Bridge : public ConfigurationObjectBase, public Deserializable<Bridge>
{
public:
    std::string id;
    std::string name;
    std::vector<std::string> groups; // ids of the bridged groups
    bool enabled = true;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("name", self.name);
        v("groups", self.groups);
        v("enabled", self.enabled);
    }
};
} // namespace ConfigurationObjects
