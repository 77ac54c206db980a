// The receive half of a group: datagram dispatch, talkers and their processors, payload datagrams.
#include "media/Group.h"

#include "engine/Engine.h"
#include "runtime/ILogger.h"
#include "runtime/ReferencedBuffer.h"

void Group::onPacketReceived(uint64_t, ReferencedBuffer* buffer)
{
    // The receive path comes with its own code; until then a received datagram is only released.
    if (buffer != nullptr)
    {
        buffer->__release_a_reference();
    }
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length)
{
    return m_engine != nullptr ? m_engine->allocateInboundReferencedBuffer(data, length) : nullptr;
}

void Group::cancelInboundCheckTimer()
{}

void Group::unregisterInboundsFromOutput(AudioOutput*)
{}

void Group::registerInboundsWithOutput(AudioOutput*)
{}

void Group::deleteInbounds()
{}
