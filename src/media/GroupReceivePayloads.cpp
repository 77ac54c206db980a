// Payload datagrams of a group: application RTP payload types, bridging's decoder cache and the
// per-packet forwarding to bridged groups.
#include "media/Group.h"

#include "audio/codecs/IDecoder.h"
#include "engine/Engine.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr const char* TAG = "Group";

uint64_t decoderKey(uint32_t ssrc, uint16_t payloadType)
{
    return (static_cast<uint64_t>(ssrc) << 32) | payloadType;
}
} // namespace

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
    m_rtpHandlers.erase(payloadType);
    return true;
}

bool Group::sendRaw(const uint8_t* data, size_t, const char*, bool ownsData, bool)
{
    if (ownsData)
    {
        delete[] data;
    }
    return false;
}

bool Group::forwardRtpPacket(RtpPacket*, const _VocadeAlias_t*)
{
    return false;
}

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
    _CachedDecoder_t& entry = m_cachedDecoders[decoderKey(ssrc, payloadType)];
    entry.decoder = std::move(decoder);
    entry.lastUse = 0;
    return &entry;
}

void Group::removeStaleCachedDecoders(uint64_t now)
{
    const int32_t inactivity = m_config.rtpProfile.inboundProcessorInactivityMs;
    const uint64_t limit = inactivity < 0 ? 0 : static_cast<uint64_t>(inactivity);
    for (auto it = m_cachedDecoders.begin(); it != m_cachedDecoders.end();)
    {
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
        std::memset(alias.text, ' ', sizeof(alias.text));
        std::memcpy(alias.text, m_config.anonymousAlias.data(),
                    std::min(m_config.anonymousAlias.size(), sizeof(alias.text)));
    }
    for (Group* target : m_bridgingTargets)
    {
        target->forwardRtpPacket(packet, hasAlias ? &alias : nullptr);
    }
    packet->release();
}
