/*
 * Reads and writes RTP headers and the talker data carried in their extension. parseRtpHeader
 * checks the lengths that a datagram declares, and parseVocadeHeader builds on it, so it reads the
 * extension body only after those checks. buildVocadeHeader writes the same body layout: flags,
 * priority and mask, then the optional fields the mask selects in a fixed order. Parser and
 * builder must therefore change together.
 */
#include "media/RtpUtils.h"

#include "runtime/TextUtils.h"

#include <cstring>

namespace RtpUtils {

bool parseRtpHeader(const uint8_t* data, size_t length, _ParsedRtpHeader_t* out)
{
    if (data == nullptr || length < kFixedHeaderSize)
    {
        return false;
    }
    const uint8_t first = data[0];
    // Accepts version 2 with a CSRC count of 0 only; the fixed offsets 12 and 14 used below for
    // the extension rely on there being no CSRC list.
    if ((first >> 6) != 2 || (first & 0x0F) != 0)
    {
        return false;
    }
    const bool extension = (first & 0x10) != 0;
    uint16_t profile = 0;
    uint16_t words = 0;
    size_t offset = kFixedHeaderSize;
    if (extension)
    {
        if (length < kFixedHeaderSize + kExtensionHeaderSize)
        {
            return false;
        }
        profile = readU16(data + 12);
        words = readU16(data + 14);
        offset = kFixedHeaderSize + kExtensionHeaderSize + 4 * static_cast<size_t>(words);
        // Must precede the subtraction below, which is unsigned and would wrap. Nine words give
        // the offset 12 + 4 + 36 = 52, so a datagram of 52 bytes passes with an empty payload.
        if (offset > length)
        {
            return false;
        }
    }
    size_t payloadLength = length - offset;
    if ((first & 0x20) != 0)
    {
        // The last byte counts the padding including itself, so 0 is invalid. With 172 bytes,
        // offset 12 and a last byte of 4, the payload is 156 bytes; padding may fill the whole
        // payload.
        const size_t padding = data[length - 1];
        if (padding == 0 || padding > payloadLength)
        {
            return false;
        }
        payloadLength -= padding;
    }
    // Written only after all checks have passed, so a rejected datagram leaves out unchanged; a
    // null out just validates.
    if (out != nullptr)
    {
        out->payloadType = data[1] & 0x7F;
        out->marker = (data[1] & 0x80) != 0;
        out->sequence = readU16(data + 2);
        out->timestamp = readU32(data + 4);
        out->ssrc = readU32(data + 8);
        out->extension = extension;
        out->extensionProfile = profile;
        out->extensionWords = words;
        out->payloadOffset = offset;
        out->payloadLength = payloadLength;
    }
    return true;
}

// The alias gets its fill text after the zeroing, because the parser copies only the bytes before
// a zero byte and the rest of the field keeps this fill.
void clearParsedVocadeHeader(_ExtendedParsedVocadeRtpHeaderExtension_t* header)
{
    std::memset(header, 0, sizeof(*header));
    std::memcpy(header->alias.text, EMPTY_ALIAS_SPACES, sizeof(header->alias.text));
}

// Works on a local header and copies it out at the end, so on failure the caller sees a cleared
// header and no half-read fields.
bool parseVocadeHeader(const uint8_t* data, size_t length, _ExtendedParsedVocadeRtpHeaderExtension_t* out)
{
    _ExtendedParsedVocadeRtpHeaderExtension_t header;
    clearParsedVocadeHeader(&header);
    if (out != nullptr)
    {
        *out = header;
    }
    _ParsedRtpHeader_t rtp;
    if (!parseRtpHeader(data, length, &rtp) || !rtp.extension || rtp.extensionProfile != kTalkerHeaderProfile ||
        rtp.extensionWords < 1 || rtp.extensionWords > kMaxTalkerHeaderWords)
    {
        return false;
    }
    const uint8_t* body = data + kFixedHeaderSize + kExtensionHeaderSize;
    const size_t bodyLength = 4 * static_cast<size_t>(rtp.extensionWords);
    header.flags = readU16(body);
    header.priority = body[2];
    header.mask = body[3];
    // A zero mask with at least 5 words, room for the 4 leading bytes and a 16-byte alias, is read
    // as alias only.
    if (header.mask == 0 && rtp.extensionWords >= 5)
    {
        header.mask = kMaskAlias;
    }
    // Checks the sum of all selected fields once, so the reads below need no bounds tests. All
    // four fields need 4 + 16 + 16 + 2 + 4 = 42 bytes, hence 11 words; the 2 spare bytes are
    // ignored.
    const size_t needed = 4 + ((header.mask & kMaskAlias) ? 16 : 0) + ((header.mask & kMaskNodeId) ? 16 : 0) +
                          ((header.mask & kMaskTag) ? 2 : 0) + ((header.mask & kMaskTxId) ? 4 : 0);
    if (needed > bodyLength)
    {
        return false;
    }
    const uint8_t* p = body + 4;
    if (header.mask & kMaskAlias)
    {
        const void* zero = std::memchr(p, 0, 16);
        if (zero == nullptr)
        {
            std::memcpy(header.alias.text, p, 16);
        }
        else
        {
            const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
            std::memcpy(header.alias.text, p, i);
            header.hasSpecializer = true;
            uint16_t specializer = 0;
            // The two bytes after the zero byte form the specializer, high byte first: 1 and 2
            // give 0x0102. A zero at index 14 leaves only the high byte, and one at index 15 gives
            // 0.
            if (i + 1 < 16)
            {
                specializer = static_cast<uint16_t>(p[i + 1] << 8);
            }
            if (i + 2 < 16)
            {
                specializer = static_cast<uint16_t>(specializer | p[i + 2]);
            }
            header.specializer = specializer;
        }
        p += 16;
    }
    if (header.mask & kMaskNodeId)
    {
        std::memcpy(header.nodeId.bytes, p, 16);
        p += 16;
    }
    if (header.mask & kMaskTag)
    {
        header.tag = readU16(p);
        p += 2;
    }
    if (header.mask & kMaskTxId)
    {
        header.txId = readU32(p);
    }
    if (out != nullptr)
    {
        *out = header;
    }
    return true;
}

// Does no bounds check: out needs room for the selected fields, up to 42 bytes. A selected field
// whose pointer is null is written as zeros, so later fields keep their places.
size_t buildVocadeHeader(uint16_t flags, uint8_t priority, uint8_t mask, uint8_t* out, const _VocadeAlias_t* alias,
                         const _VocadeNodeId_t* nodeId, uint16_t tag, uint32_t txId)
{
    flags = static_cast<uint16_t>(flags & ~kFlagReserved);
    writeU16(out, flags);
    out[2] = priority;
    out[3] = mask;
    size_t length = 4;
    if ((mask & kMaskAlias) != 0)
    {
        uint8_t* field = out + length;
        std::memset(field, 0, 16);
        if (alias != nullptr)
        {
            // Trailing spaces go; the first byte stays whatever it is.
            char text[17] = {};
            // The alias may fill all 16 bytes without a terminator; the 17th byte of text supplies
            // one.
            std::memcpy(text, alias->text, 16);
            for (size_t i = 15; i > 0 && text[i] == ' '; --i)
            {
                text[i] = 0;
            }
            Utils::utf8cpy(reinterpret_cast<char*>(field), text, sizeof(text), false);
            if ((flags & kFlagAliasSpecializer) != 0)
            {
                // Searches the caller's alias, not the trimmed copy, and stops at the end of the
                // field as the parser does: a zero at index 5 brings over bytes 6 and 7, one at
                // index 14 only byte 15.
                const void* zero = std::memchr(alias->text, 0, 16);
                if (zero != nullptr)
                {
                    const size_t i = static_cast<size_t>(static_cast<const char*>(zero) - alias->text);
                    for (size_t k = i + 1; k <= i + 2 && k < 16; ++k)
                    {
                        field[k] = static_cast<uint8_t>(alias->text[k]);
                    }
                }
            }
        }
        length += 16;
    }
    if ((mask & kMaskNodeId) != 0)
    {
        if (nodeId != nullptr)
        {
            std::memcpy(out + length, nodeId->bytes, 16);
        }
        else
        {
            std::memset(out + length, 0, 16);
        }
        length += 16;
    }
    if ((mask & kMaskTag) != 0)
    {
        writeU16(out + length, tag);
        length += 2;
    }
    if ((mask & kMaskTxId) != 0)
    {
        writeU32(out + length, txId);
        length += 4;
    }
    // The length is not rounded up to whole 32-bit words; with a tag it is not a multiple of 4,
    // and the rest of the last word is left to the caller.
    return length;
}

} // namespace RtpUtils
