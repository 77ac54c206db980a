#pragma once

#include "media/RtpUtils.h"
#include "runtime/VocadeTypes.h"

#include <cstddef>
#include <cstdint>

class BlobPacket;
class RtpPacket;
namespace ConfigurationObjects {
class BlobInfo;
}

// The 35-byte header in front of every blob: version (1), reserved (0), the application's payload
// type, the sending node and the addressed node (all zeros for every node). On an audio group it is
// the body of an RTP header extension of profile 0x0779 (9 words, one zero padding byte) followed by
// the blob; on a presence group the datagram is the header followed by the blob.
// Plain value with stateless helpers: callable from any thread.
struct BlobHeader
{
    static constexpr size_t kSize = 35;
    static constexpr uint8_t kVersion = 1;
    // Extension words of the header on an audio group: 35 bytes padded to 36.
    static constexpr uint16_t kExtensionWords = 9;

    uint8_t version = kVersion;
    uint8_t reserved = 0;
    uint8_t payloadType = 0;
    _VocadeNodeId_t source{};
    _VocadeNodeId_t target{};

    // The header of a blob this node sends: the document's payload type, this node as source and the
    // document's "target" (all zeros when empty or not GUID text). "source" and "size" are not used.
    static BlobHeader forSending(const ConfigurationObjects::BlobInfo& info, const _VocadeNodeId_t& self);

    // Writes the 35 bytes.
    void writeTo(uint8_t* out) const;
    // Reads 35 bytes.
    static BlobHeader readFrom(const uint8_t* in);

    enum WriteResult_t : int
    {
        wrOk = 0,
        // "pt" below 0 (or above 127 for buildHeader).
        wrInvalidPayloadType = 1,
        wrBuildSkeletonFailure = 2,
        wrBuildHeaderFailure = 3,
        wrLoadFailure = 4
    };

    // The audio-group datagram: RTP with the fixed header from rtpHeader ("pt", "marker", "seq",
    // "ssrc", "ts"), this header as extension of profile 0x0779, the blob as payload.
    static WriteResult_t writeRtpDatagram(RtpPacket* packet, const BlobHeader& header, int32_t payloadType, bool marker,
                                          uint16_t sequence, uint32_t ssrc, uint32_t timestamp, const uint8_t* blob,
                                          size_t length);
    // The presence-group datagram: this header, then the blob.
    static WriteResult_t writePresenceDatagram(BlobPacket* packet, const BlobHeader& header, const uint8_t* blob,
                                               size_t length);

    // A received blob datagram, pointing into the caller's bytes (defined below).
    struct _ReceivedBlob_t;

    // An audio-group datagram is a blob when it is RTP (RtpUtils::parseRtpHeader) with an extension of
    // profile 0x0779 and exactly 9 words whose first byte is version 1; the blob runs from the payload
    // offset to the padding.
    static bool readRtpDatagram(const uint8_t* data, size_t length, _ReceivedBlob_t* out);
    // A presence-group datagram is a blob candidate when it has at least 35 bytes: the header, then
    // the blob. The version is left for the caller to check (a header without blob bytes is consumed
    // whatever its version).
    static bool readPresenceDatagram(const uint8_t* data, size_t length, _ReceivedBlob_t* out);
};

struct BlobHeader::_ReceivedBlob_t
{
    BlobHeader header;
    const uint8_t* blob = nullptr;
    size_t blobLength = 0;
    // The fixed header of an audio-group datagram; unset for presence datagrams.
    RtpUtils::_ParsedRtpHeader_t rtp{};
};
