/*
 * Holds a packet's bytes in one heap block that is replaced only when a load needs more than its
 * capacity. assignBuffer and both loadFrom forms copy the caller's bytes in, and encrypt builds
 * its result in the scratch buffer before storing it through assignBuffer. Sources may overlap the
 * packet's own storage, so the order of copying and freeing matters throughout.
 */
#include "media/BlobPacket.h"

#include "security/Transformer.h"

#include <cstdint>
#include <cstring>

namespace {
// memmove: a part may lie in the target itself (a packet refilled from its own bytes).
void copyParts(uint8_t* target, const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength)
{
    // The second part moves first. To put a 4-byte header before 100 bytes already at offset 0,
    // those bytes go to 4..103 before the header fills 0..3; the other order would overwrite their
    // start.
    if (secondLength > 0)
    {
        std::memmove(target + firstLength, second, secondLength);
    }
    if (firstLength > 0)
    {
        std::memmove(target, first, firstLength);
    }
}
} // namespace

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
        // The source may lie in the old storage: copy before it goes.
        std::unique_ptr<uint8_t[]> grown(new uint8_t[length + kGrowthSlack]);
        std::memcpy(grown.get(), data, length);
        m_storage = std::move(grown);
        m_capacity = length + kGrowthSlack;
        m_size = length;
        return;
    }
    std::memmove(m_storage.get(), data, length); // the source may be part of the packet's own bytes
    m_size = length;
}

bool BlobPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch)
{
    if (transformer == nullptr || scratch == nullptr)
    {
        return false;
    }
    scratch->append(nullptr, m_size + Crypto::Transformer::kMaxOverhead);
    if (scratch->data() == nullptr)
    {
        return false;
    }
    const size_t produced = transformer->transform(m_storage.get(), m_size, 0, scratch->data());
    if (produced == 0)
    {
        return false;
    }
    scratch->setLength(produced);
    // The packet is written only here, after the transform has succeeded.
    assignBuffer(scratch->data(), produced);
    return true;
}

bool BlobPacket::loadFrom(const uint8_t* data, size_t length)
{
    // Handled here because assignBuffer ignores a length of 0; it also comes before the null
    // check, so a null source with length 0 empties the packet.
    if (length == 0)
    {
        m_size = 0;
        return true;
    }
    if (data == nullptr)
    {
        return false;
    }
    assignBuffer(data, length);
    return true;
}

bool BlobPacket::loadFrom(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength)
{
    // The last test keeps the sum from wrapping to a small size that would pass the capacity
    // check.
    if ((first == nullptr && firstLength > 0) || (second == nullptr && secondLength > 0) ||
        firstLength > SIZE_MAX - secondLength)
    {
        return false;
    }
    const size_t size = firstLength + secondLength;
    if (size > m_capacity)
    {
        // Copied before the old storage goes: a source may lie in it.
        std::unique_ptr<uint8_t[]> grown(new uint8_t[size + kGrowthSlack]);
        copyParts(grown.get(), first, firstLength, second, secondLength);
        m_storage = std::move(grown);
        m_capacity = size + kGrowthSlack;
    }
    else
    {
        copyParts(m_storage.get(), first, firstLength, second, secondLength);
    }
    m_size = size;
    return true;
}

void BlobPacket::initForUse()
{}
