#pragma once

#include "runtime/VocadeTypes.h"

#include <cstddef>
#include <cstdint>

// Reading and writing the RTP fixed header (RFC 3550) and the talker header extension. Every field
// goes byte by byte in network order, so nothing here depends on the host's byte order or alignment.
// Plain functions without state: callable from any thread.
namespace RtpUtils {

constexpr size_t kFixedHeaderSize = 12;
constexpr size_t kExtensionHeaderSize = 4;
constexpr uint16_t kTalkerHeaderProfile = 0x0778;
constexpr uint16_t kBlobHeaderProfile = 0x0779;
// The talker header is 4 bytes of flags, priority and mask, then at most 16 + 16 + 2 + 4 bytes of fields.
constexpr size_t kMaxTalkerHeaderBytes = 42;
constexpr size_t kMaxTalkerHeaderWords = 11;

// Talker header flags and field mask bits.
constexpr uint16_t kFlagEndOfTransmission = 0x02;
constexpr uint16_t kFlagReserved = 0x10;
constexpr uint16_t kFlagAliasSpecializer = 0x20;
constexpr uint8_t kMaskAlias = 0x01;
constexpr uint8_t kMaskNodeId = 0x02;
constexpr uint8_t kMaskTag = 0x04;
constexpr uint8_t kMaskTxId = 0x08;

// An alias without text: 16 spaces.
constexpr char EMPTY_ALIAS_SPACES[] = "                ";

// The fixed header and the extension's place of a datagram that parseRtpHeader accepted.
struct _ParsedRtpHeader_t
{
    uint8_t payloadType;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    bool extension;
    // Both 0 without the extension bit.
    uint16_t extensionProfile;
    uint16_t extensionWords;
    // First payload byte: 12, or 16 + 4 x extension words.
    size_t payloadOffset;
    // Payload bytes up to the padding (RFC 3550 5.1), which is not part of the payload.
    size_t payloadLength;
};

// The talker header as a receiver keeps it.
struct _ExtendedParsedVocadeRtpHeaderExtension_t
{
    uint16_t flags;
    uint8_t priority;
    // The fields read; a mask of 0 in an extension of at least 5 words counts as alias only (0x01).
    uint8_t mask;
    // Padded with spaces; 16 spaces when absent.
    _VocadeAlias_t alias;
    // All zero when absent.
    _VocadeNodeId_t nodeId;
    uint16_t tag;
    uint32_t txId;
    // The alias field held a zero byte: the bytes after it are the specializer.
    bool hasSpecializer;
    uint16_t specializer;
};

// The RTP check of received datagrams: at least 12 bytes, version 2, CSRC count 0, a declared
// extension wholly inside the datagram and, with the padding bit, a padding count (the last byte,
// itself included) of 1 up to the bytes after the header and extension. False for anything else,
// *out then unspecified. out may be null to only check.
bool parseRtpHeader(const uint8_t* data, size_t length, _ParsedRtpHeader_t* out);

// Reads the talker header of a datagram. False (no talker header, *out cleared: zeros, alias 16
// spaces) when parseRtpHeader refuses the datagram, without an extension of profile 0x0778 and 1 to
// 11 words, or when the mask names more bytes than the extension declares.
bool parseVocadeHeader(const uint8_t* data, size_t length, _ExtendedParsedVocadeRtpHeaderExtension_t* out);

// Sets a parsed talker header to "none": zeros and an alias of 16 spaces.
void clearParsedVocadeHeader(_ExtendedParsedVocadeRtpHeaderExtension_t* header);

// Writes the talker header body to out (room for kMaxTalkerHeaderBytes) and answers its length in
// bytes (4 to 42). The reserved flag 0x10 is never written. Alias (mask 0x01): the 16 alias bytes
// with trailing spaces removed (the first byte kept), at most 16 bytes of UTF-8 and zero-filled; with
// flag 0x20 the alias holds the text, a zero byte and the big-endian specializer, and the
// specializer bytes that lie inside the 16-byte field are copied after the text's zero byte. alias
// and nodeId may be null when their mask bits are clear.
size_t buildVocadeHeader(uint16_t flags, uint8_t priority, uint8_t mask, uint8_t* out, const _VocadeAlias_t* alias,
                         const _VocadeNodeId_t* nodeId, uint16_t tag, uint32_t txId);

// Big-endian access to raw bytes.
inline uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t readU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void writeU16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void writeU32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

} // namespace RtpUtils
