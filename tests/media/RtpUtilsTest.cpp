/*
 * Checks the writing and reading of RTP headers and of the talker header carried in an RTP
 * extension. To send, buildVocadeHeader fills an extension body, buildSkeleton lays out room for
 * header, extension and payload, and buildHeader writes the header fields last. To receive,
 * parseRtpHeader locates extension and payload, and parseVocadeHeader reads the talker fields. The
 * golden datagrams are spelled out by hand rather than taken from the writer, so an error shared
 * by writer and reader cannot cancel out. Further tables cover reused packets, aliases that fill
 * their field, and malformed input.
 */
#include "media/RtpUtils.h"
#include "media/RtpPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Pads with spaces to the full 16 bytes, without a terminator; longer text is cut.
_VocadeAlias_t aliasOf(const std::string& text)
{
    _VocadeAlias_t alias;
    std::memset(alias.text, ' ', sizeof(alias.text));
    std::memcpy(alias.text, text.data(), std::min(text.size(), sizeof(alias.text)));
    return alias;
}

// The alias has no terminating zero, so the length must be given. The result keeps padding spaces
// and any zero bytes, which lets the tests compare the whole field.
std::string aliasText(const _VocadeAlias_t& alias)
{
    return std::string(alias.text, sizeof(alias.text));
}

_VocadeNodeId_t sampleNodeId()
{
    _VocadeNodeId_t id;
    for (int i = 0; i < 16; ++i)
    {
        id.bytes[i] = static_cast<uint8_t>(0x10 + i);
    }
    return id;
}

std::vector<uint8_t> rtpBytes(RtpPacket& packet)
{
    return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Pads with zero bytes, the form a short alias takes on the wire, whereas aliasOf pads with
// spaces. Text longer than width is cut.
std::vector<uint8_t> textBytes(const std::string& text, size_t width)
{
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

// A datagram written out by hand: fixed header, optional extension (profile, words, body padded to
// the words), payload.
std::vector<uint8_t> datagram(uint8_t first, uint8_t second, const std::vector<uint8_t>& extension, uint16_t profile,
                              uint16_t words, const std::vector<uint8_t>& payload)
{
    // Sequence 7, timestamp 9 and SSRC 5 are fixed. Bit 0x10 of the caller's first byte decides
    // whether an extension is written; without it, extension, profile and words are ignored.
    std::vector<uint8_t> out = {first, second, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05};
    if ((first & 0x10) != 0)
    {
        out.push_back(static_cast<uint8_t>(profile >> 8));
        out.push_back(static_cast<uint8_t>(profile));
        out.push_back(static_cast<uint8_t>(words >> 8));
        out.push_back(static_cast<uint8_t>(words));
        std::vector<uint8_t> body = extension;
        // The word count wins over the body's length: a 20-byte body with 12 words is filled up to
        // 48 bytes, and a body longer than its words would be cut.
        body.resize(4 * static_cast<size_t>(words), 0);
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Golden vectors: datagrams written out from RFC 3550's layout and the talker header's table, each
// built through buildVocadeHeader, buildSkeleton and buildHeader, then loaded and read back.
struct GoldenCase
{
    const char* name;
    uint16_t flags;
    uint8_t priority;
    uint8_t mask;
    _VocadeAlias_t alias;
    uint16_t tag;
    uint32_t txId;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> expected;
    // What a receiver reads back.
    std::string readAlias;
    // True when the alias field contains a zero byte, even if just zeros follow it, as with a
    // short alias. Sixteen full characters leave no zero byte and give false.
    bool readHasSpecializer;
    uint16_t readSpecializer;
};

_VocadeAlias_t specializedAlias()
{
    // Thirteen characters, the ending zero at index 13, then the specializer 0x1234 in the last
    // two bytes, high byte first.
    _VocadeAlias_t alias = aliasOf("ThirteenChars");
    std::memset(alias.text + 13, 0, 3);
    alias.text[14] = 0x12;
    alias.text[15] = 0x34;
    return alias;
}

std::vector<GoldenCase> goldenCases()
{
    // 0x90 is version 2 with the extension bit; 0xE0 is the marker bit 0x80 plus payload type 96.
    // Sequence 0x1234, timestamp 0x89ABCDEF and SSRC 0xDEADBEEF follow, high byte first.
    const std::vector<uint8_t> fixedWithExtension = {0x90, 0xE0, 0x12, 0x34, 0x89, 0xAB,
                                                     0xCD, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
    const std::vector<uint8_t> nodeBytes = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                            0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    // After profile 0x0778 comes the length in four-byte words, then flags, priority and mask.
    // Mask bit 0x01 adds the 16-byte alias, 0x02 the 16-byte node id, 0x04 the 2-byte tag and 0x08
    // the 4-byte txId. Mask 0x0F thus needs 4 + 16 + 16 + 2 + 4 = 42 bytes, padded to 44, which is
    // 11 words; mask 0x04 needs 6, padded to 8. Trailing alias spaces are sent as zeros and read
    // back as spaces.
    return {
        {"AllFourFields",
         0x0041,
         5,
         0x0F,
         aliasOf("Alpha"),
         0xABCD,
         0x01020304,
         {1, 2, 3},
         concat({fixedWithExtension,
                 {0x07, 0x78, 0x00, 0x0B, 0x00, 0x41, 0x05, 0x0F},
                 textBytes("Alpha", 16),
                 nodeBytes,
                 {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00},
                 {1, 2, 3}}),
         "Alpha           ",
         true,
         0},
        {"AliasOnly",
         0,
         0,
         0x01,
         aliasOf("Bob"),
         0,
         0,
         {9},
         concat({fixedWithExtension, {0x07, 0x78, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}, textBytes("Bob", 16), {9}}),
         "Bob             ",
         true,
         0},
        {"HeaderOnlyTrailer",
         0x0002,
         0,
         0,
         aliasOf(""),
         0,
         0,
         {},
         concat({fixedWithExtension, {0x07, 0x78, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}}),
         "                ",
         false,
         0},
        {"SixteenCharacterAlias",
         0,
         1,
         0x01,
         aliasOf("ABCDEFGHIJKLMNOP"),
         0,
         0,
         {7, 7},
         concat({fixedWithExtension,
                 {0x07, 0x78, 0x00, 0x05, 0x00, 0x00, 0x01, 0x01},
                 textBytes("ABCDEFGHIJKLMNOP", 16),
                 {7, 7}}),
         "ABCDEFGHIJKLMNOP",
         false,
         0},
        {"Specializer",
         0x0020,
         2,
         0x01,
         specializedAlias(),
         0,
         0,
         {},
         concat({fixedWithExtension,
                 {0x07, 0x78, 0x00, 0x05, 0x00, 0x20, 0x02, 0x01},
                 textBytes("ThirteenChars", 13),
                 {0x00, 0x12, 0x34}}),
         "ThirteenChars   ",
         true,
         0x1234},
        // The reserved flag 0x10 is never sent.
        {"ReservedFlagCleared",
         0x0013,
         0,
         0x04,
         aliasOf(""),
         0x0102,
         0,
         {},
         concat({fixedWithExtension, {0x07, 0x78, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x01, 0x02, 0x00, 0x00}}),
         "                ",
         false,
         0},
    };
}

TEST(RtpUtils, GoldenTalkerHeaderDatagrams)
{
    const _VocadeNodeId_t node = sampleNodeId();
    for (const GoldenCase& c : goldenCases())
    {
        SCOPED_TRACE(c.name);
        uint8_t extension[47];
        std::memset(extension, 0xEE, sizeof(extension));
        const size_t extensionLength =
            RtpUtils::buildVocadeHeader(c.flags, c.priority, c.mask, extension, &c.alias, &node, c.tag, c.txId);
        EXPECT_EQ(extension[extensionLength], 0xEE); // nothing written past the body

        RtpPacket packet;
        // buildSkeleton has to come first: buildHeader writes into the room it made and refuses an
        // extension that has none.
        ASSERT_TRUE(packet.buildSkeleton(extension, extensionLength, c.payload.data(), c.payload.size()));
        ASSERT_TRUE(packet.buildHeader(96, true, 0xDEADBEEF, 0x1234, 0x89ABCDEF, extension, extensionLength,
                                       RtpUtils::kTalkerHeaderProfile));
        EXPECT_EQ(rtpBytes(packet), c.expected);

        // Loads the expected bytes, not the packet built above, so the reader is tested on its own
        // even when the writer's comparison has failed.
        RtpPacket received;
        ASSERT_TRUE(received.loadFrom(c.expected.data(), c.expected.size()));
        RtpUtils::_ParsedRtpHeader_t rtp;
        ASSERT_TRUE(RtpUtils::parseRtpHeader(received.getBuffer(), received.getSize(), &rtp));
        EXPECT_EQ(rtp.payloadType, 96);
        EXPECT_TRUE(rtp.marker);
        EXPECT_EQ(rtp.sequence, 0x1234);
        EXPECT_EQ(rtp.timestamp, 0x89ABCDEFu);
        EXPECT_EQ(rtp.ssrc, 0xDEADBEEFu);
        EXPECT_TRUE(rtp.extension);
        EXPECT_EQ(rtp.extensionProfile, 0x0778);
        EXPECT_EQ(rtp.payloadLength, c.payload.size());
        EXPECT_EQ(
            std::vector<uint8_t>(received.getBuffer() + rtp.payloadOffset, received.getBuffer() + received.getSize()),
            c.payload);

        RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
        ASSERT_TRUE(RtpUtils::parseVocadeHeader(received.getBuffer(), received.getSize(), &header));
        // The writer clears 0x10, so flags 0x0013 come back as 0x0003.
        EXPECT_EQ(header.flags, c.flags & ~0x10);
        EXPECT_EQ(header.priority, c.priority);
        EXPECT_EQ(header.mask, c.mask);
        EXPECT_EQ(aliasText(header.alias), c.readAlias);
        EXPECT_EQ(header.hasSpecializer, c.readHasSpecializer);
        EXPECT_EQ(header.specializer, c.readSpecializer);
        const bool hasNode = (c.mask & 0x02) != 0;
        // Without its mask bit the node id must not match the sample; the tag and txId read 0 when
        // theirs are missing.
        EXPECT_EQ(std::memcmp(header.nodeId.bytes, node.bytes, 16) == 0, hasNode);
        EXPECT_EQ(header.tag, (c.mask & 0x04) ? c.tag : 0);
        EXPECT_EQ(header.txId, (c.mask & 0x08) ? c.txId : 0u);
    }
}

TEST(RtpUtils, GoldenBlobSizedExtensionOnAReusedPacket)
{
    RtpPacket packet;
    // Leaves 0xFF bytes in the storage, so a padding byte that was not cleared would show in the
    // comparison below.
    const std::vector<uint8_t> old(200, 0xFF);
    packet.assignBuffer(old.data(), old.size());
    std::vector<uint8_t> extension(35);
    for (size_t i = 0; i < extension.size(); ++i)
    {
        extension[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const std::vector<uint8_t> payload = {0x55, 0x66, 0x77, 0x88};
    ASSERT_TRUE(packet.buildSkeleton(extension.data(), extension.size(), payload.data(), payload.size()));
    // The fixed header takes 12 bytes, the extension's profile and length 4, the 35 extension
    // bytes are rounded up to 36, and the payload takes 4: 56 together.
    EXPECT_EQ(packet.getSize(), 12u + 4 + 36 + 4);
    ASSERT_TRUE(packet.buildHeader(120, false, 5, 7, 9, extension.data(), extension.size(), 0x0779));
    const std::vector<uint8_t> expected =
        concat({{0x90, 120, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 0x07, 0x79, 0x00, 0x09},
                extension,
                {0x00},
                payload});
    EXPECT_EQ(rtpBytes(packet), expected);

    RtpUtils::_ParsedRtpHeader_t rtp;
    ASSERT_TRUE(RtpUtils::parseRtpHeader(packet.getBuffer(), packet.getSize(), &rtp));
    EXPECT_EQ(rtp.extensionWords, 9);
    // The payload starts at 12 + 4 + 9 * 4 = 52, so the zero byte after the 35 extension bytes
    // belongs to the extension and not to the payload.
    EXPECT_EQ(rtp.payloadOffset, 52u);
    EXPECT_EQ(rtp.payloadLength, 4u);
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
    // Profile 0x0779 is not the talker header's, so the datagram is valid RTP but has no talker
    // header to read.
    EXPECT_FALSE(RtpUtils::parseVocadeHeader(packet.getBuffer(), packet.getSize(), &header));
}

TEST(RtpUtils, GoldenWithoutExtension)
{
    RtpPacket packet;
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    ASSERT_TRUE(packet.buildSkeleton(nullptr, 0, payload.data(), payload.size()));
    // With a null extension of length 0 the profile argument leaves no trace: the first byte is
    // 0x80 and the payload follows directly at offset 12.
    ASSERT_TRUE(packet.buildHeader(0, false, 0x01020304, 0xFFFE, 0x0A0B0C0D, nullptr, 0, 0x0778));
    const std::vector<uint8_t> expected = {0x80, 0x00, 0xFF, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x01,
                                           0x02, 0x03, 0x04, 1,    2,    3,    4,    5};
    EXPECT_EQ(rtpBytes(packet), expected);
    RtpUtils::_ParsedRtpHeader_t rtp;
    ASSERT_TRUE(RtpUtils::parseRtpHeader(packet.getBuffer(), packet.getSize(), &rtp));
    EXPECT_FALSE(rtp.extension);
    EXPECT_EQ(rtp.extensionProfile, 0);
    EXPECT_EQ(rtp.payloadOffset, 12u);
    EXPECT_EQ(rtp.payloadLength, 5u);
    EXPECT_FALSE(rtp.marker);
    EXPECT_EQ(rtp.sequence, 0xFFFE);
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
    EXPECT_FALSE(RtpUtils::parseVocadeHeader(packet.getBuffer(), packet.getSize(), &header));
    // After a refused parse the alias reads as blank spaces, not as leftover bytes.
    EXPECT_EQ(aliasText(header.alias), RtpUtils::EMPTY_ALIAS_SPACES);
}

TEST(RtpUtils, BuildHeaderRefusesPayloadTypesAbove127)
{
    RtpPacket packet;
    const std::vector<uint8_t> payload = {1};
    ASSERT_TRUE(packet.buildSkeleton(nullptr, 0, payload.data(), payload.size()));
    // The payload type has seven bits; 128 would run into the marker bit that shares its byte. The
    // accepted 127 is written first, so the loop can show that refused calls leave it in place.
    EXPECT_TRUE(packet.buildHeader(127, false, 1, 1, 1, nullptr, 0, 0));
    EXPECT_EQ(packet.getBuffer()[1], 127);
    for (uint16_t type : {128, 200, 255, 0xFFFF})
    {
        EXPECT_FALSE(packet.buildHeader(type, false, 1, 1, 1, nullptr, 0, 0)) << type;
        EXPECT_EQ(packet.getBuffer()[1], 127); // nothing written
    }
    // A header with an extension that buildSkeleton did not make room for is refused too.
    const uint8_t extension[4] = {0, 0, 0, 0};
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, extension, 4, 0x0778));
}

// The alias specializer never makes the writer read past the alias or write past the alias field.
TEST(RtpUtils, SpecializerStaysInsideTheAliasField)
{
    struct Case
    {
        int zeroAt; // -1: no zero byte
        std::vector<uint8_t> field;
    };
    // The specializer takes up to two bytes behind the zero: with the zero at index 15 there is
    // room for none, at 14 for 0x99 alone, and at 13 for both 0x99 and 0x88.
    const std::vector<Case> cases = {
        {-1, textBytes("ABCDEFGHIJKLMNOP", 16)},
        {15, concat({textBytes("ABCDEFGHIJKLMNO", 15), {0x00}})},
        {14, concat({textBytes("ABCDEFGHIJKLMN", 14), {0x00, 0x99}})},
        {13, concat({textBytes("ABCDEFGHIJKLM", 13), {0x00, 0x99, 0x88}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.zeroAt);
        _VocadeAlias_t alias = aliasOf("ABCDEFGHIJKLMNOP");
        if (c.zeroAt >= 0)
        {
            alias.text[c.zeroAt] = 0;
            // Puts 0x99 right behind the zero and 0x88 after it, so the output shows which of the
            // two bytes were copied.
            for (int k = c.zeroAt + 1; k < 16; ++k)
            {
                alias.text[k] = static_cast<char>(k == c.zeroAt + 1 ? 0x99 : 0x88);
            }
        }
        uint8_t out[47];
        std::memset(out, 0xEE, sizeof(out));
        // The mask names the alias alone, so the node id may be null. The length is 4 bytes of
        // flags, priority and mask plus 16 of alias.
        ASSERT_EQ(RtpUtils::buildVocadeHeader(0x20, 0, 0x01, out, &alias, nullptr, 0, 0), 20u);
        EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 20), c.field);
        EXPECT_EQ(out[20], 0xEE);
    }
}

TEST(RtpUtils, AliasKeepsUtf8AndItsFirstByte)
{
    // A two-byte character that ends the field is written whole.
    _VocadeAlias_t alias = aliasOf("ABCDEFGHIJKLMN");
    alias.text[14] = static_cast<char>(0xC3);
    alias.text[15] = static_cast<char>(0xA9);
    uint8_t out[47];
    ASSERT_EQ(RtpUtils::buildVocadeHeader(0, 0, 0x01, out, &alias, nullptr, 0, 0), 20u);
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 20), concat({textBytes("ABCDEFGHIJKLMN", 14), {0xC3, 0xA9}}));
    // All spaces: the first byte stays.
    alias = aliasOf("");
    ASSERT_EQ(RtpUtils::buildVocadeHeader(0, 0, 0x01, out, &alias, nullptr, 0, 0), 20u);
    // Trailing spaces become zeros, but not the first byte. A zero there would read back as an
    // alias that ends at once and has a specializer, as the ZeroAtZero row below shows.
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 20), textBytes(" ", 16));
}

// Reading table: extensions written by hand, read by parseVocadeHeader.
TEST(RtpUtils, ReadingTable)
{
    struct Case
    {
        const char* name;
        uint16_t profile;
        uint16_t words;
        std::vector<uint8_t> body;
        bool present;
        uint8_t mask;
        std::string alias;
        bool hasSpecializer;
        uint16_t specializer;
    };
    const std::vector<uint8_t> alias16 = textBytes("Charlie", 16);
    // The mask decides how much room is needed: 0x03 wants 4 + 16 + 16 = 36 bytes and does not fit
    // in 5 words, 0x0F wants 42 and does not fit in 10. A zero mask with 5 words, just the size of
    // the fixed part and an alias, reads as alias only. 12 words are more than the 11 a full
    // header takes and are refused. With the zero at index 14 the specializer has only its high
    // byte, so 0x77 reads as 0x7700.
    const std::vector<Case> cases = {
        {"MaskZeroFiveWordsIsAliasOnly", 0x0778, 5, concat({{0, 0, 0, 0}, alias16}), true, 0x01, "Charlie         ",
         true, 0},
        {"MaskZeroOneWord", 0x0778, 1, {0, 2, 0, 0}, true, 0, "                ", false, 0},
        {"MaskZeroFourWords", 0x0778, 4, {0, 0, 0, 0}, true, 0, "                ", false, 0},
        {"TwelveWords", 0x0778, 12, concat({{0, 0, 0, 1}, alias16}), false, 0, "", false, 0},
        {"ZeroWords", 0x0778, 0, {}, false, 0, "", false, 0},
        {"BlobProfile", 0x0779, 5, concat({{0, 0, 0, 1}, alias16}), false, 0, "", false, 0},
        {"MaskNamesMoreThanTheExtension", 0x0778, 5, concat({{0, 0, 0, 0x03}, alias16}), false, 0, "", false, 0},
        {"AllFieldsInTenWords", 0x0778, 10, concat({{0, 0, 0, 0x0F}, alias16}), false, 0, "", false, 0},
        {"ZeroAtFifteen", 0x0778, 5, concat({{0, 0, 0, 1}, textBytes("ABCDEFGHIJKLMNO", 15), {0}}), true, 1,
         "ABCDEFGHIJKLMNO ", true, 0},
        {"ZeroAtFourteen", 0x0778, 5, concat({{0, 0, 0, 1}, textBytes("ABCDEFGHIJKLMN", 14), {0, 0x77}}), true, 1,
         "ABCDEFGHIJKLMN  ", true, 0x7700},
        {"ZeroAtZero", 0x0778, 5, concat({{0, 0, 0, 1}, {0, 0xAB, 0xCD}}), true, 1, "                ", true, 0xABCD},
        {"UnknownMaskBitsTakeNoRoom", 0x0778, 1, {0, 0, 0, 0xF0}, true, 0xF0, "                ", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> packet = datagram(0x90, 96, c.body, c.profile, c.words, {1, 2});
        RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
        EXPECT_EQ(RtpUtils::parseVocadeHeader(packet.data(), packet.size(), &header), c.present);
        if (c.present)
        {
            EXPECT_EQ(header.mask, c.mask);
            EXPECT_EQ(aliasText(header.alias), c.alias);
            EXPECT_EQ(header.hasSpecializer, c.hasSpecializer);
            EXPECT_EQ(header.specializer, c.specializer);
        }
        else
        {
            // A refused header must not leave half-read fields behind, even when the alias bytes
            // were there to read.
            EXPECT_EQ(aliasText(header.alias), RtpUtils::EMPTY_ALIAS_SPACES);
            EXPECT_EQ(header.mask, 0);
        }
    }
}

TEST(RtpUtils, PaddingIsNotPayload)
{
    // Padding bit, 5 payload bytes and 3 bytes of padding whose last byte counts them.
    const std::vector<uint8_t> packet = datagram(0xA0, 8, {}, 0, 0, {1, 2, 3, 4, 5, 0, 0, 3});
    RtpUtils::_ParsedRtpHeader_t rtp;
    ASSERT_TRUE(RtpUtils::parseRtpHeader(packet.data(), packet.size(), &rtp));
    EXPECT_EQ(rtp.payloadOffset, 12u);
    EXPECT_EQ(rtp.payloadLength, 5u);
    // Padding that is the whole rest of the datagram leaves an empty payload.
    const std::vector<uint8_t> allPadding = datagram(0xA0, 8, {}, 0, 0, {0, 0, 3});
    ASSERT_TRUE(RtpUtils::parseRtpHeader(allPadding.data(), allPadding.size(), &rtp));
    EXPECT_EQ(rtp.payloadLength, 0u);
}

// Every reader refuses malformed datagrams; each datagram sits in a heap block of its exact size, so
// AddressSanitizer reports any read past it.
TEST(RtpUtils, MalformedTable)
{
    uint8_t extension[47];
    const _VocadeAlias_t alias = aliasOf("Delta");
    const _VocadeNodeId_t node = sampleNodeId();
    const size_t extensionLength = RtpUtils::buildVocadeHeader(0, 1, 0x0F, extension, &alias, &node, 3, 4);
    RtpPacket valid;
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    ASSERT_TRUE(valid.buildSkeleton(extension, extensionLength, payload.data(), payload.size()));
    ASSERT_TRUE(valid.buildHeader(96, false, 1, 2, 3, extension, extensionLength, 0x0778));
    const std::vector<uint8_t> whole = rtpBytes(valid);
    // The fixed header and the extension's profile and length take 16 bytes and the extension body
    // 44, so the payload starts at 60 and the whole datagram has 64.
    const size_t headerEnd = 16 + 44;

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    // Cuts at each length from 0 to 59, so some part of the header or the extension is lost every
    // time.
    for (size_t length = 0; length < headerEnd; ++length)
    {
        cases.emplace_back("truncated to " + std::to_string(length),
                           std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    }
    for (uint8_t version : {0, 1, 3})
    {
        std::vector<uint8_t> bad = whole;
        // The version sits in the top two bits; the mask 0x3F keeps the padding bit, the extension
        // bit and the CSRC count as they were.
        bad[0] = static_cast<uint8_t>((bad[0] & 0x3F) | (version << 6));
        cases.emplace_back("version " + std::to_string(version), bad);
    }
    for (uint8_t csrcCount = 1; csrcCount < 16; ++csrcCount)
    {
        std::vector<uint8_t> bad = whole;
        // Changes just the low four bits, so the header announces CSRC entries that were not put
        // into the datagram.
        bad[0] = static_cast<uint8_t>((bad[0] & 0xF0) | csrcCount);
        cases.emplace_back("csrc count " + std::to_string(csrcCount), bad);
    }
    // Bytes 14 and 15 hold the word count. From offset 16, 12 words reach 16 + 48 = 64, the exact
    // end, while 13 would need 68.
    for (uint16_t words : {13, 14, 100, 0xFFFF}) // 12 words would just reach the end
    {
        std::vector<uint8_t> bad = whole;
        bad[14] = static_cast<uint8_t>(words >> 8);
        bad[15] = static_cast<uint8_t>(words);
        cases.emplace_back("extension words " + std::to_string(words), bad);
    }
    // A padding count includes its own byte, so 0 is impossible; 5 and 0xFF exceed the 4 payload
    // bytes.
    for (uint8_t padding : {0, 5, 0xFF})
    {
        std::vector<uint8_t> bad = whole;
        bad[0] |= 0x20;
        bad.back() = padding;
        cases.emplace_back("padding " + std::to_string(padding), bad);
    }
    // The datagram ends with the extension, so once the padding bit is set below there is no byte
    // left to hold the padding count.
    cases.emplace_back("padding without payload", std::vector<uint8_t>(whole.begin(), whole.begin() + headerEnd));
    cases.back().second[0] |= 0x20;

    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        // The empty case gets one byte of storage, while the readers are still told a length of 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        RtpUtils::_ParsedRtpHeader_t rtp;
        EXPECT_FALSE(RtpUtils::parseRtpHeader(exact.get(), bytes.size(), &rtp));
        RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
        // parseVocadeHeader gets the raw datagram, so it has to refuse the same damage itself and
        // cannot count on an earlier parseRtpHeader call.
        EXPECT_FALSE(RtpUtils::parseVocadeHeader(exact.get(), bytes.size(), &header));
    }
    // Truncations that keep the extension whole are still RTP with less payload.
    for (size_t length = headerEnd; length <= whole.size(); ++length)
    {
        RtpUtils::_ParsedRtpHeader_t rtp;
        ASSERT_TRUE(RtpUtils::parseRtpHeader(whole.data(), length, &rtp));
        // Lengths 60 to 64 leave 0 to 4 payload bytes.
        EXPECT_EQ(rtp.payloadLength, length - headerEnd);
    }
    // The null data pointer must be refused before the output, which is null as well, is written.
    EXPECT_FALSE(RtpUtils::parseRtpHeader(nullptr, 100, nullptr));
}
} // namespace
