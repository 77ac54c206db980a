// The readers of received datagrams on arbitrary bytes: the RTP check, the talker header, both blob
// forms, and a decode through RtpPacket. Whatever they accept must describe ranges inside the input.
#include "audio/codecs/Pcm.h"
#include "media/BlobHeader.h"
#include "media/RtpPacket.h"
#include "media/RtpUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy on the heap, so that a read past the datagram is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    if (size > 0)
    {
        std::memcpy(bytes.get(), data, size);
    }

    RtpUtils::_ParsedRtpHeader_t rtp;
    if (RtpUtils::parseRtpHeader(bytes.get(), size, &rtp))
    {
        if (rtp.payloadOffset > size || rtp.payloadLength > size - rtp.payloadOffset || rtp.payloadType > 127)
        {
            std::abort();
        }
    }
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
    if (RtpUtils::parseVocadeHeader(bytes.get(), size, &header))
    {
        if (!RtpUtils::parseRtpHeader(bytes.get(), size, nullptr) || (header.mask == 0 && header.hasSpecializer))
        {
            std::abort();
        }
    }
    BlobHeader::_ReceivedBlob_t blob;
    if (BlobHeader::readRtpDatagram(bytes.get(), size, &blob))
    {
        if (blob.blob < bytes.get() || blob.blob + blob.blobLength > bytes.get() + size || blob.header.version != 1)
        {
            std::abort();
        }
    }
    if (BlobHeader::readPresenceDatagram(bytes.get(), size, &blob) && blob.blob + blob.blobLength != bytes.get() + size)
    {
        std::abort();
    }

    static RtpPacket packet;
    static PcmDecoder decoder;
    static const bool started = [] {
        decoder.setSamplingRate(16000);
        decoder.setChannels(2);
        decoder.m_internalRate = 16000;
        decoder.m_internalChannels = 2;
        return decoder.start();
    }();
    (void)started;
    packet.initForUse();
    if (packet.loadFrom(bytes.get(), size))
    {
        const size_t samples = packet.decodeToPcm(&decoder);
        if (samples > RtpPacket::kPcmCapacitySamples || packet.getPcmRemaining() != samples)
        {
            std::abort();
        }
        packet.trimPcmBuffer(size);
    }
    return 0;
}
