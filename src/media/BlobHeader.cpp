/*
 * Converts the 35-byte blob header to and from its wire form and wraps or unwraps blobs for audio
 * and presence datagrams. Both writers serialise the header into a local buffer, then hand it to
 * the packet together with the blob. Both readers check the datagram first and fill the result
 * only when one is given. The result points into the caller's bytes, so these must outlive it.
 */
#include "media/BlobHeader.h"

#include "config/RequestDocuments.h"
#include "media/BlobPacket.h"
#include "media/RtpPacket.h"
#include "runtime/TextUtils.h"

#include <cstring>

BlobHeader BlobHeader::forSending(const ConfigurationObjects::BlobInfo& info, const _VocadeNodeId_t& self)
{
    BlobHeader header;
    header.payloadType = static_cast<uint8_t>(info.payloadType);
    header.source = self;
    if (!info.target.empty() && !Utils::nodeIdFromString(info.target.c_str(), &header.target))
    {
        // Clears anything a failed parse may have left, so unreadable text addresses every node,
        // just as an empty target does.
        header.target = _VocadeNodeId_t{};
    }
    return header;
}

void BlobHeader::writeTo(uint8_t* out) const
{
    out[0] = version;
    out[1] = reserved;
    out[2] = payloadType;
    // The source fills bytes 3 to 18 and the target 19 to 34, so out must have room for 35 bytes.
    std::memcpy(out + 3, source.bytes, 16);
    std::memcpy(out + 19, target.bytes, 16);
}

// Takes the bytes as they stand, without testing the version; the caller must ensure that 35 are
// readable.
BlobHeader BlobHeader::readFrom(const uint8_t* in)
{
    BlobHeader header;
    header.version = in[0];
    header.reserved = in[1];
    header.payloadType = in[2];
    std::memcpy(header.source.bytes, in + 3, 16);
    std::memcpy(header.target.bytes, in + 19, 16);
    return header;
}

BlobHeader::WriteResult_t BlobHeader::writeRtpDatagram(RtpPacket* packet, const BlobHeader& header, int32_t payloadType,
                                                       bool marker, uint16_t sequence, uint32_t ssrc,
                                                       uint32_t timestamp, const uint8_t* blob, size_t length)
{
    if (payloadType < 0)
    {
        return wrInvalidPayloadType;
    }
    uint8_t extension[kSize];
    header.writeTo(extension);
    if (packet == nullptr || !packet->buildSkeleton(extension, kSize, blob, length))
    {
        return wrBuildSkeletonFailure;
    }
    // Clamped because a plain cast would wrap: 65536 would become 0, a valid payload type, whereas
    // 0xFFFF stays above RTP's limit of 127.
    if (!packet->buildHeader(static_cast<uint16_t>(payloadType > 0xFFFF ? 0xFFFF : payloadType), marker, ssrc, sequence,
                             timestamp, extension, kSize, RtpUtils::kBlobHeaderProfile))
    {
        return wrBuildHeaderFailure;
    }
    return wrOk;
}

BlobHeader::WriteResult_t BlobHeader::writePresenceDatagram(BlobPacket* packet, const BlobHeader& header,
                                                            const uint8_t* blob, size_t length)
{
    // A null blob is accepted with length 0, which asks for a header-only datagram.
    if (packet == nullptr || (blob == nullptr && length > 0))
    {
        return wrLoadFailure;
    }
    uint8_t headerBytes[kSize];
    header.writeTo(headerBytes);
    return packet->loadFrom(headerBytes, kSize, blob, length) ? wrOk : wrLoadFailure;
}

bool BlobHeader::readRtpDatagram(const uint8_t* data, size_t length, _ReceivedBlob_t* out)
{
    RtpUtils::_ParsedRtpHeader_t rtp;
    if (!RtpUtils::parseRtpHeader(data, length, &rtp) || !rtp.extension ||
        rtp.extensionProfile != RtpUtils::kBlobHeaderProfile || rtp.extensionWords != kExtensionWords)
    {
        return false;
    }
    // parseRtpHeader has checked that all 36 extension bytes lie inside the datagram.
    const uint8_t* body = data + RtpUtils::kFixedHeaderSize + RtpUtils::kExtensionHeaderSize;
    if (body[0] != kVersion)
    {
        return false;
    }
    if (out != nullptr)
    {
        out->header = readFrom(body);
        // Uses the parsed offset, not body + kSize, since the 36th extension byte is padding and
        // not part of the blob.
        out->blob = data + rtp.payloadOffset;
        out->blobLength = rtp.payloadLength;
        out->rtp = rtp;
    }
    return true;
}

bool BlobHeader::readPresenceDatagram(const uint8_t* data, size_t length, _ReceivedBlob_t* out)
{
    if (data == nullptr || length < kSize)
    {
        return false;
    }
    if (out != nullptr)
    {
        out->header = readFrom(data);
        out->blob = data + kSize;
        out->blobLength = length - kSize;
        // Resets what an earlier audio datagram may have left when the caller reuses the result.
        out->rtp = RtpUtils::_ParsedRtpHeader_t{};
    }
    return true;
}
