// Payload datagrams of a group: application RTP payload types, bridging's decoder cache and the
// per-packet forwarding to bridged groups.
#include "media/Group.h"

#include "audio/codecs/IDecoder.h"
#include "config/RequestDocuments.h"
#include "engine/Engine.h"
#include "media/BlobHeader.h"
#include "media/BlobPacket.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr const char* TAG = "Group";

// Packs both values into one map key: ssrc in the upper 32 bits, payload type in the lower ones.
// For example ssrc 0x1234 with payload type 96 gives 0x0000123400000060. The cast has to come
// before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t decoderKey(uint32_t ssrc, uint16_t payloadType)
{
    return (static_cast<uint64_t>(ssrc) << 32) | payloadType;
}
} // namespace

void Group::reportBlobSendFailed()
{
    // Reported even with packet events disabled: those silence what was sent, a lost send must not look sent.
    if (m_engine != nullptr)
    {
        m_engine->onGroupBlobSendFailed(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
}

// Like its blob counterpart, it does not look at disablePacketEvents, so a failed send is reported
// even when sent events are off. Without an engine there is nobody to tell and it does nothing.
void Group::reportRtpSendFailed()
{
    if (m_engine != nullptr)
    {
        m_engine->onGroupRtpSendFailed(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
}

// The return value says whether the group can send blobs at all, not whether this one went out.
// False means wrong group type or no engine; later failures return true and are told only through
// the failure event.
bool Group::sendBlob(const uint8_t* data, size_t length, const char* blobInfoJson, bool ownsData)
{
    // Taken before any check so that every return path frees the buffer. The caller must have
    // allocated it with new[], since delete[] is used. With ownsData false the holder is null and
    // the buffer stays the caller's.
    const std::unique_ptr<const uint8_t[]> owned(ownsData ? data : nullptr);
    const bool audio = m_config.type == ConfigurationObjects::Group::gtAudio;
    if ((!audio && m_config.type != ConfigurationObjects::Group::gtPresence) || m_engine == nullptr)
    {
        Log::e(TAG, "failed to send blob  - not an audio or presence group");
        reportBlobSendFailed();
        return false;
    }
    ConfigurationObjects::BlobInfo info;
    if (!info.deserialize(blobInfoJson))
    {
        // A failed parse may have filled some fields, so start again from defaults. The blob is
        // still processed, unlike in sendRtp, where unreadable JSON ends the call.
        info = ConfigurationObjects::BlobInfo();
    }
    // A target that names no node would otherwise go out as zeros: to every node.
    _VocadeNodeId_t target{};
    if (!info.target.empty() && !Utils::nodeIdFromString(info.target.c_str(), &target))
    {
        Log::e(TAG, "invalid blob target '%s'", Utils::repairUtf8(info.target.data(), info.target.size()).c_str());
        reportBlobSendFailed();
        return true;
    }
    const BlobHeader header = BlobHeader::forSending(info, m_engine->getNodeId());

    IPooledPacket* packet = nullptr;
    if (audio)
    {
        // Checked only for audio, as the presence datagram carries no payload type.
        if (info.rtpHeader.pt < 0)
        {
            Log::e(TAG, "invalid payload type");
            reportBlobSendFailed();
            return true;
        }
        RtpPacket* rtp = m_engine->allocateRtpPacket();
        if (rtp == nullptr)
        {
            Log::f(TAG, "cannot allocate outbound rtp packet");
            reportBlobSendFailed();
            return true;
        }
        const ConfigurationObjects::RtpHeader& h = info.rtpHeader;
        const BlobHeader::WriteResult_t result =
            BlobHeader::writeRtpDatagram(rtp, header, h.pt, h.marker, h.seq, h.ssrc, h.ts, data, length);
        if (result != BlobHeader::wrOk)
        {
            Log::e(TAG, result == BlobHeader::wrBuildSkeletonFailure ? "blob buildSkeleton failure"
                        : result == BlobHeader::wrBuildHeaderFailure ? "blob buildHeader failure"
                                                                     : "invalid payload type");
            rtp->release();
            reportBlobSendFailed();
            return true;
        }
        packet = rtp;
    }
    else
    {
        BlobPacket* blob = m_engine->allocateBlobPacket();
        if (blob == nullptr)
        {
            Log::f(TAG, "cannot allocate outbound blob packet");
            reportBlobSendFailed();
            return true;
        }
        if (BlobHeader::writePresenceDatagram(blob, header, data, length) != BlobHeader::wrOk)
        {
            Log::e(TAG, "blob data load failure");
            blob->release();
            reportBlobSendFailed();
            return true;
        }
        packet = blob;
    }
    // Runs on the finished datagram, so it must stay after the write calls above. A group without
    // an encryptor sends the packet as built.
    if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_payloadScratch))
    {
        Log::e(TAG, "encryption failure");
        packet->release();
        reportBlobSendFailed();
        return true;
    }
    if (!m_config.disablePacketEvents)
    {
        // Raised before the handover below, so it means the packet was built and is about to go
        // out, not that it arrived.
        m_engine->onGroupBlobSent(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    // The failure paths above release the packet themselves; after this call it is not touched
    // here again.
    _internal_sendToNetwork(packet, false, false);
    return true;
}

bool Group::sendRtp(const uint8_t* data, size_t length, const char* rtpHeaderJson, bool ownsData)
{
    const std::unique_ptr<const uint8_t[]> owned(ownsData ? data : nullptr);
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_engine == nullptr)
    {
        Log::e(TAG, "failed to send rtp - not an audio group");
        reportRtpSendFailed();
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    if (!header.deserialize(rtpHeaderJson))
    {
        Log::e(TAG, "failed to send rtp - cannot deserialize json");
        reportRtpSendFailed();
        return false;
    }
    // Must precede the cast to uint16_t below, which would turn -1 into 65535.
    if (header.pt < 0)
    {
        Log::e(TAG, "invalid payload type");
        reportRtpSendFailed();
        return true;
    }
    RtpPacket* packet = m_engine->allocateRtpPacket();
    if (packet == nullptr)
    {
        Log::f(TAG, "cannot allocate outbound rtp packet");
        reportRtpSendFailed();
        return true;
    }
    // The chain stops at the first step that fails and names it here, so one block can log,
    // release and report for all three. The order matters: payload, then header, then encryption
    // of the result.
    const char* failure = nullptr;
    if (!packet->buildSkeleton(nullptr, 0, data, length))
    {
        failure = "send rtp buildSkeleton failure";
    }
    else if (!packet->buildHeader(static_cast<uint16_t>(header.pt), header.marker, header.ssrc, header.seq, header.ts,
                                  nullptr, 0, 0))
    {
        failure = "send rtp buildHeader failure";
    }
    else if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_payloadScratch))
    {
        failure = "encryption failure";
    }
    if (failure != nullptr)
    {
        Log::e(TAG, "%s", failure);
        packet->release();
        reportRtpSendFailed();
        return true;
    }
    if (!m_config.disablePacketEvents)
    {
        m_engine->onGroupRtpSent(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    _internal_sendToNetwork(packet, false, false);
    return true;
}

bool Group::registerRtpHandler(uint16_t payloadType)
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to register payload id - not an audio group");
        return false;
    }
    m_rtpHandlers.insert(payloadType);
    return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadType)
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to unregister payload id - not an audio group");
        return false;
    }
    // The result of the erase is ignored, so removing a type that was not registered also returns
    // true.
    m_rtpHandlers.erase(payloadType);
    return true;
}

// Returns a pointer into the cache, valid until the entry is removed, or null if no decoder can be
// had. A full cache evicts nothing: new streams are refused until entries are removed.
Group::_CachedDecoder_t* Group::addCachedDecoder(uint32_t ssrc, uint16_t payloadType)
{
    if (m_cachedDecoders.size() >= kMaxCachedDecoders || m_engine == nullptr)
    {
        return nullptr;
    }
    RtpPayloadManager* map = m_engine->getRtpPayloadManager();
    std::unique_ptr<IDecoder> decoder = map != nullptr ? map->getDecoderByPayloadType(payloadType) : nullptr;
    if (!decoder)
    {
        return nullptr;
    }
    decoder->setPayloadType(payloadType);
    if (!decoder->start())
    {
        decoder->stop();
        return nullptr;
    }
    // Inserted only once started, so each entry holds a running decoder and the cleanup methods
    // can call stop() without a null check.
    _CachedDecoder_t& entry = m_cachedDecoders[decoderKey(ssrc, payloadType)];
    entry.decoder = std::move(decoder);
    // Zero counts as long unused; bridgePerPacket stamps the real time right after this returns.
    entry.lastUse = 0;
    return &entry;
}

void Group::removeStaleCachedDecoders(uint64_t now)
{
    const int32_t inactivity = m_config.rtpProfile.inboundProcessorInactivityMs;
    // A negative setting becomes 0, which drops each entry whose lastUse is not later than now.
    const uint64_t limit = inactivity < 0 ? 0 : static_cast<uint64_t>(inactivity);
    for (auto it = m_cachedDecoders.begin(); it != m_cachedDecoders.end();)
    {
        // With a limit of 5000 and lastUse 1000, the entry stays at 5999 and goes at 6000. The
        // first test keeps the unsigned subtraction from wrapping when lastUse is later than now,
        // which would look like a huge idle time.
        if (now >= it->second.lastUse && now - it->second.lastUse >= limit)
        {
            it->second.decoder->stop();
            it = m_cachedDecoders.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void Group::clearCachedDecoders()
{
    for (auto& entry : m_cachedDecoders)
    {
        entry.second.decoder->stop();
    }
    m_cachedDecoders.clear();
}

void Group::bridgePerPacket(uint32_t ssrc, uint16_t payloadType, const uint8_t* data, size_t length)
{
    const auto found = m_cachedDecoders.find(decoderKey(ssrc, payloadType));
    _CachedDecoder_t* cached = found != m_cachedDecoders.end() ? &found->second : addCachedDecoder(ssrc, payloadType);
    if (cached == nullptr)
    {
        Log::e(TAG, "cannot locate decoder for payload type %u", static_cast<unsigned>(payloadType));
        return;
    }
    // Stamped before loading and decoding, so packets that fail there still keep the decoder
    // cached.
    cached->lastUse = nowMs();
    RtpPacket* packet = m_engine->allocateRtpPacket();
    if (packet == nullptr)
    {
        Log::e(TAG, "cannot allocate RTP packet in onPacketReceived");
        return;
    }
    if (!packet->loadFrom(data, length))
    {
        Log::e(TAG, "cannot load RTP");
        packet->release();
        return;
    }
    // Decoded once, ahead of the loop, so all targets are handed the same packet with its samples.
    if (packet->decodeToPcm(cached->decoder.get()) == 0)
    {
        Log::w(TAG, "payload decoding produced no samples - abandoning packet");
        packet->release();
        return;
    }
    _VocadeAlias_t alias{};
    const bool hasAlias = !m_config.anonymousAlias.empty();
    if (hasAlias)
    {
        // Padded with spaces, not zeros: "ab" becomes a, b and then spaces. A name that fills the
        // field is cut to its size and has no terminator, so text must not be read as a C string.
        std::memset(alias.text, ' ', sizeof(alias.text));
        std::memcpy(alias.text, m_config.anonymousAlias.data(),
                    std::min(m_config.anonymousAlias.size(), sizeof(alias.text)));
    }
    for (Group* target : m_bridgingTargets)
    {
        target->forwardRtpPacket(packet, hasAlias ? &alias : nullptr);
    }
    // Only after the last target has been called, since each one is passed this same packet.
    packet->release();
}
