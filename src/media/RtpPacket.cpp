#include "media/RtpPacket.h"

uint8_t* RtpPacket::getBuffer()
{
    return m_datagram.data();
}

size_t RtpPacket::getSize()
{
    return m_datagram.length();
}

void RtpPacket::assignBuffer(const uint8_t* data, size_t length)
{
    if (m_datagram.isLocked())
    {
        return;
    }
    m_datagram.setLength(0);
    if (data != nullptr)
    {
        m_datagram.append(data, length);
    }
}

bool RtpPacket::encrypt(Crypto::Transformer*, SmartBuffer<uint8_t>*)
{
    return false;
}

void RtpPacket::initForUse()
{
    m_pcmCount = 0;
    m_pcmReadPosition = nullptr;
    m_pcmRemaining = 0;
}
