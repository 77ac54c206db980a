#include "media/BlobHeader.h"
#include "config/RequestDocuments.h"
#include "media/BlobPacket.h"
#include "media/RtpPacket.h"
#include "security/Transformer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> blobBytes(IPooledPacket& packet)
{
    return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

_VocadeNodeId_t self()
{
    _VocadeNodeId_t id;
    for (int i = 0; i < 16; ++i)
    {
        id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return id;
}

BlobHeader sampleHeader()
{
    ConfigurationObjects::BlobInfo info;
    EXPECT_TRUE(info.deserialize(
        R"({"size":100,"source":"ignored","target":"{00112233-4455-6677-8899-aabbccddeeff}","payloadType":7})"));
    return BlobHeader::forSending(info, self());
}

std::vector<uint8_t> blob100()
{
    std::vector<uint8_t> blob(100);
    for (size_t i = 0; i < blob.size(); ++i)
    {
        blob[i] = static_cast<uint8_t>(i + 1);
    }
    return blob;
}

std::vector<uint8_t> headerBytes(const BlobHeader& header)
{
    std::vector<uint8_t> out(BlobHeader::kSize);
    header.writeTo(out.data());
    return out;
}

TEST(BlobHeader, ForSendingTakesPayloadTypeSelfAndTarget)
{
    const BlobHeader header = sampleHeader();
    const std::vector<uint8_t> bytes = headerBytes(header);
    ASSERT_EQ(bytes.size(), 35u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 7);
    const _VocadeNodeId_t me = self();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3, bytes.begin() + 19),
              std::vector<uint8_t>(me.bytes, me.bytes + 16));
    const std::vector<uint8_t> target = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 19, bytes.end()), target);

    for (const char* text : {"", "not a guid"})
    {
        ConfigurationObjects::BlobInfo info;
        info.target = text;
        EXPECT_EQ(headerBytes(BlobHeader::forSending(info, self())).back(), 0) << text; // everyone
        EXPECT_TRUE(BlobHeader::forSending(info, self()).target.bytes[0] == 0);
    }
}

TEST(BlobHeader, AudioGroupDatagramIs152Bytes)
{
    const BlobHeader header = sampleHeader();
    const std::vector<uint8_t> blob = blob100();
    RtpPacket packet;
    const std::vector<uint8_t> old(300, 0xFF);
    packet.assignBuffer(old.data(), old.size());
    ASSERT_EQ(BlobHeader::writeRtpDatagram(&packet, header, 120, false, 7, 5, 9, blob.data(), blob.size()),
              BlobHeader::wrOk);
    const std::vector<uint8_t> bytes = blobBytes(packet);
    ASSERT_EQ(bytes.size(), 152u);
    const std::vector<uint8_t> fixed = {0x90, 120, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5, 0x07, 0x79, 0x00, 0x09};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), fixed);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 51), headerBytes(header));
    EXPECT_EQ(bytes[51], 0); // padding
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.end()), blob);

    BlobHeader::_ReceivedBlob_t received;
    ASSERT_TRUE(BlobHeader::readRtpDatagram(bytes.data(), bytes.size(), &received));
    EXPECT_EQ(received.blobLength, 100u);
    EXPECT_EQ(std::vector<uint8_t>(received.blob, received.blob + received.blobLength), blob);
    EXPECT_EQ(headerBytes(received.header), headerBytes(header));
    EXPECT_EQ(received.rtp.payloadType, 120);
    EXPECT_EQ(received.rtp.sequence, 7);
    EXPECT_EQ(received.rtp.ssrc, 5u);
    EXPECT_EQ(received.rtp.timestamp, 9u);
    EXPECT_FALSE(received.rtp.marker);
}

TEST(BlobHeader, AudioGroupWriteFailures)
{
    const BlobHeader header = sampleHeader();
    const std::vector<uint8_t> blob = blob100();
    RtpPacket packet;
    EXPECT_EQ(BlobHeader::writeRtpDatagram(&packet, header, -1, false, 0, 0, 0, blob.data(), blob.size()),
              BlobHeader::wrInvalidPayloadType);
    EXPECT_EQ(BlobHeader::writeRtpDatagram(&packet, header, 128, false, 0, 0, 0, blob.data(), blob.size()),
              BlobHeader::wrBuildHeaderFailure);
    EXPECT_EQ(BlobHeader::writeRtpDatagram(&packet, header, 96, false, 0, 0, 0, nullptr, 10),
              BlobHeader::wrBuildSkeletonFailure);
}

TEST(BlobHeader, PresenceGroupDatagramIs135Bytes)
{
    const BlobHeader header = sampleHeader();
    const std::vector<uint8_t> blob = blob100();
    BlobPacket packet;
    ASSERT_EQ(BlobHeader::writePresenceDatagram(&packet, header, blob.data(), blob.size()), BlobHeader::wrOk);
    const std::vector<uint8_t> bytes = blobBytes(packet);
    ASSERT_EQ(bytes.size(), 135u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 35), headerBytes(header));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 35, bytes.end()), blob);

    BlobHeader::_ReceivedBlob_t received;
    ASSERT_TRUE(BlobHeader::readPresenceDatagram(bytes.data(), bytes.size(), &received));
    EXPECT_EQ(std::vector<uint8_t>(received.blob, received.blob + received.blobLength), blob);
    EXPECT_EQ(headerBytes(received.header), headerBytes(header));

    // A header without blob bytes is still a blob datagram (consumed by the group with a warning).
    ASSERT_TRUE(BlobHeader::readPresenceDatagram(bytes.data(), 35, &received));
    EXPECT_EQ(received.blobLength, 0u);
    EXPECT_FALSE(BlobHeader::readPresenceDatagram(bytes.data(), 34, &received));
    const char descriptor[] = R"({"identity":{"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}"}})";
    ASSERT_TRUE(BlobHeader::readPresenceDatagram(reinterpret_cast<const uint8_t*>(descriptor), sizeof(descriptor) - 1,
                                                 &received));
    EXPECT_NE(received.header.version, 1); // the caller's version check turns it away
}

TEST(BlobHeader, RtpReaderRefusesWhatIsNotABlob)
{
    const BlobHeader header = sampleHeader();
    const std::vector<uint8_t> blob = blob100();
    RtpPacket packet;
    ASSERT_EQ(BlobHeader::writeRtpDatagram(&packet, header, 120, true, 1, 2, 3, blob.data(), blob.size()),
              BlobHeader::wrOk);
    const std::vector<uint8_t> good = blobBytes(packet);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (size_t length = 0; length < 52; ++length)
    {
        cases.emplace_back("truncated to " + std::to_string(length),
                           std::vector<uint8_t>(good.begin(), good.begin() + length));
    }
    std::vector<uint8_t> bad = good;
    bad[13] = 0x78;
    cases.emplace_back("talker profile", bad);
    bad = good;
    bad[15] = 10;
    cases.emplace_back("ten words", bad);
    bad = good;
    bad[15] = 8;
    cases.emplace_back("eight words", bad);
    bad = good;
    bad[16] = 2;
    cases.emplace_back("version 2", bad);
    bad = good;
    bad[0] = 0x80;
    cases.emplace_back("no extension bit", bad);
    bad = good;
    bad[0] |= 0x01;
    cases.emplace_back("csrc count 1", bad);
    bad = good;
    bad[0] |= 0x20;
    bad.back() = 101;
    cases.emplace_back("padding past the payload", bad);
    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        BlobHeader::_ReceivedBlob_t received;
        EXPECT_FALSE(BlobHeader::readRtpDatagram(exact.get(), bytes.size(), &received));
    }

    // A blob ends before the padding; an extension-only datagram has no blob bytes.
    bad = good;
    bad[0] |= 0x20;
    bad.back() = 4;
    BlobHeader::_ReceivedBlob_t received;
    ASSERT_TRUE(BlobHeader::readRtpDatagram(bad.data(), bad.size(), &received));
    EXPECT_EQ(received.blobLength, 96u);
    ASSERT_TRUE(BlobHeader::readRtpDatagram(good.data(), 52, &received));
    EXPECT_EQ(received.blobLength, 0u);
}

TEST(BlobPacket, LoadFromAndEncryptRoundTrip)
{
    BlobPacket packet;
    const std::vector<uint8_t> blob = blob100();
    EXPECT_TRUE(packet.loadFrom(blob.data(), blob.size()));
    EXPECT_EQ(packet.getCapacity(), 612u);
    EXPECT_FALSE(packet.loadFrom(nullptr, 5));
    EXPECT_EQ(blobBytes(packet), blob);
    EXPECT_TRUE(packet.loadFrom(nullptr, 0));
    EXPECT_EQ(packet.getSize(), 0u);
    ASSERT_TRUE(packet.loadFrom(blob.data(), blob.size()));

    uint8_t key[32] = {1, 2, 3};
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
    ASSERT_TRUE(encryptor && decryptor);
    SmartBuffer<uint8_t> scratch;
    ASSERT_TRUE(packet.encrypt(encryptor.get(), &scratch));
    EXPECT_NE(blobBytes(packet), blob);
    ASSERT_TRUE(packet.encrypt(decryptor.get(), &scratch));
    EXPECT_EQ(blobBytes(packet), blob);
    // A decryptor given bytes it cannot decrypt yields nothing: false, bytes unchanged.
    ASSERT_TRUE(packet.loadFrom(blob.data(), 20));
    EXPECT_FALSE(packet.encrypt(decryptor.get(), &scratch));
    EXPECT_EQ(blobBytes(packet), std::vector<uint8_t>(blob.begin(), blob.begin() + 20));
    EXPECT_FALSE(packet.encrypt(nullptr, &scratch));
}
} // namespace
