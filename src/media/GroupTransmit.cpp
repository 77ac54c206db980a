// The transmit half of a group: admission, talker header, outbound media path and its trailers.
#include "media/Group.h"

#include "engine/Engine.h"
#include "runtime/ILogger.h"
#include "runtime/ReferencedBuffer.h"

void Group::onAudioEntityNotification(AudioEntity*, NotificationEvent_t)
{}

bool Group::onAudioCapturePreEncode(const short*, size_t, AudioUtils::Vad::VadResult_t)
{
    return false;
}

void Group::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t)
{}

uint32_t Group::onAudioCaptureQueryEncoderKey()
{
    return m_config.txAudio.encoderKey;
}

int Group::onAudioCaptureQueryEncoderFramingSize()
{
    return m_config.txAudio.framingMs;
}

int Group::onAudioCaptureQueryEncoderBlockCount()
{
    return m_config.txAudio.blockCount;
}

bool Group::onAudioCaptureQueryEncoderAllowDtx()
{
    return m_config.txAudio.dtx;
}

void Group::onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t, uint16_t, uint16_t, double)
{
    m_payloadType = payloadType;
}

void Group::stopTxSmoothing()
{}

bool Group::waitForOutboundFlush(uint64_t)
{
    return true;
}

void Group::endTx(int)
{}

void Group::releaseSmoothingQueue()
{}

void Group::evaluateTxUsurpation(uint8_t, uint32_t, uint16_t)
{}
