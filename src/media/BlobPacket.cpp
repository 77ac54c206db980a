#include "media/BlobPacket.h"

#include <cstring>

uint8_t* BlobPacket::getBuffer()
{
    return m_storage.get();
}

size_t BlobPacket::getSize()
{
    return m_size;
}

void BlobPacket::assignBuffer(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0)
    {
        return;
    }
    if (length > m_capacity)
    {
        m_storage.reset(new uint8_t[length + kGrowthSlack]);
        m_capacity = length + kGrowthSlack;
    }
    std::memmove(m_storage.get(), data, length); // the source may be part of the packet's own bytes
    m_size = length;
}

bool BlobPacket::encrypt(Crypto::Transformer*, SmartBuffer<uint8_t>*)
{
    return false;
}

void BlobPacket::initForUse()
{}
