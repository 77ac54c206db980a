#pragma once

// Audio, presence and raw groups on a real engine with one stepped clock for the groups and their
// talker processors, a virtual audio device that only plays when its own clock is stepped (so the
// tests poll the talkers themselves), and builders of the datagrams peers send. PCM samples carry
// their packet's sequence number.
#include "GroupTestBench.h"

#include "media/BlobHeader.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpUtils.h"
#include "platform/AudioQueueBackends.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TextUtils.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"
#include "support/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace RxTest {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPcm = 99;            // the internal format: 16000 Hz stereo
constexpr size_t kPacketSamples = 640;  // 20 ms
constexpr uint64_t kStartMs = 10000000; // the stepped clock's first reading
constexpr const char* kPeerNode = "{11111111-2222-3333-4444-555555555555}";

struct Talker
{
    uint16_t flags = 0;
    uint8_t priority = 0;
    std::string alias;
    std::string nodeId; // GUID text, or empty for none
    uint32_t txId = 0;
    uint16_t tag = 0;
};

inline Bytes rtp(uint32_t ssrc, uint16_t sequence, uint8_t payloadType = kPcm, const Talker* talker = nullptr,
                 size_t samples = kPacketSamples, bool marker = false)
{
    Bytes out(12, 0);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * 320u);
    RtpUtils::writeU32(&out[8], ssrc);
    if (talker != nullptr)
    {
        _VocadeAlias_t alias;
        std::memset(alias.text, ' ', sizeof(alias.text));
        std::memcpy(alias.text, talker->alias.data(), std::min(talker->alias.size(), sizeof(alias.text)));
        _VocadeNodeId_t nodeId{};
        uint8_t mask = RtpUtils::kMaskAlias | RtpUtils::kMaskTxId;
        if (!talker->nodeId.empty() && Utils::nodeIdFromString(talker->nodeId.c_str(), &nodeId))
        {
            mask |= RtpUtils::kMaskNodeId;
        }
        if (talker->tag != 0)
        {
            mask |= RtpUtils::kMaskTag;
        }
        uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
        const size_t length = RtpUtils::buildVocadeHeader(talker->flags, talker->priority, mask, body, &alias, &nodeId,
                                                          talker->tag, talker->txId);
        const size_t words = (length + 3) / 4;
        out[0] |= 0x10;
        out.resize(16 + 4 * words, 0);
        RtpUtils::writeU16(&out[12], RtpUtils::kTalkerHeaderProfile);
        RtpUtils::writeU16(&out[14], static_cast<uint16_t>(words));
        std::memcpy(&out[16], body, length);
    }
    const int16_t sample = static_cast<int16_t>(sequence);
    const size_t offset = out.size();
    out.resize(offset + samples * sizeof(int16_t));
    for (size_t i = 0; i < samples; ++i)
    {
        std::memcpy(&out[offset + i * sizeof(int16_t)], &sample, sizeof(sample));
    }
    return out;
}

// The raw alias bytes of a talker header, for peers that send what they like.
inline Bytes rtpWithRawAlias(uint32_t ssrc, uint16_t sequence, const uint8_t* alias16)
{
    Bytes out = rtp(ssrc, sequence, kPcm, nullptr, 0);
    out[0] |= 0x10;
    Bytes ext(4 + 4 + 16, 0);
    RtpUtils::writeU16(&ext[0], RtpUtils::kTalkerHeaderProfile);
    RtpUtils::writeU16(&ext[2], 5);
    ext[7] = RtpUtils::kMaskAlias;
    std::memcpy(&ext[8], alias16, 16);
    out.insert(out.end(), ext.begin(), ext.end());
    const int16_t sample = static_cast<int16_t>(sequence);
    for (size_t i = 0; i < kPacketSamples; ++i)
    {
        out.push_back(static_cast<uint8_t>(sample & 0xFF));
        out.push_back(static_cast<uint8_t>((sample >> 8) & 0xFF));
    }
    return out;
}

// An RTCP SDES packet with one chunk holding one CNAME item.
inline Bytes sdes(uint32_t ssrc, const std::string& cname)
{
    Bytes out(8, 0);
    out[0] = 0x81;
    out[1] = 202;
    RtpUtils::writeU32(&out[4], ssrc);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(cname.size()));
    out.insert(out.end(), cname.begin(), cname.end());
    out.push_back(0);
    while (out.size() % 4 != 0)
    {
        out.push_back(0);
    }
    RtpUtils::writeU16(&out[2], static_cast<uint16_t>(out.size() / 4 - 1));
    return out;
}

// An RTCP receiver report without report blocks.
inline Bytes receiverReport(uint32_t ssrc)
{
    Bytes out(8, 0);
    out[0] = 0x80;
    out[1] = 201;
    RtpUtils::writeU16(&out[2], 1);
    RtpUtils::writeU32(&out[4], ssrc);
    return out;
}

inline BlobHeader blobHeader(const std::string& target, uint8_t payloadType = 7)
{
    BlobHeader header;
    header.payloadType = payloadType;
    Utils::nodeIdFromString(kPeerNode, &header.source);
    if (!target.empty())
    {
        Utils::nodeIdFromString(target.c_str(), &header.target);
    }
    return header;
}

// The blob datagram of an audio group.
inline Bytes audioBlob(const std::string& target, const std::string& blob)
{
    Bytes out(12 + 4 + 36, 0);
    out[0] = 0x90;
    out[1] = 66;
    RtpUtils::writeU16(&out[2], 7);
    RtpUtils::writeU32(&out[4], 9);
    RtpUtils::writeU32(&out[8], 5);
    RtpUtils::writeU16(&out[12], RtpUtils::kBlobHeaderProfile);
    RtpUtils::writeU16(&out[14], BlobHeader::kExtensionWords);
    blobHeader(target).writeTo(&out[16]);
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

inline Bytes presenceBlob(const std::string& target, const std::string& blob)
{
    Bytes out(BlobHeader::kSize, 0);
    blobHeader(target).writeTo(out.data());
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

// A presence datagram: the descriptor's text and a zero byte.
inline Bytes presence(const std::string& nodeId, uint32_t ts, uint32_t nextUpdate, const std::string& comment = "")
{
    const Json descriptor{{"ts", ts},
                          {"nextUpdate", nextUpdate},
                          {"comment", comment},
                          {"identity", {{"nodeId", nodeId}, {"displayName", "peer"}}}};
    const std::string text = descriptor.dump();
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// The datagram sealed, or opened, as a group whose "cryptoPassword" is this hex text does it (AES-256-CBC
// under the password's derived key). Empty when opening fails.
inline Bytes groupCrypt(const std::string& password, const Bytes& in, bool encrypt)
{
    uint8_t bytes[64];
    const size_t length = Utils::hexStringToBytes(password.c_str(), bytes);
    uint8_t key[Crypto::kDerivedKeyBytes];
    EXPECT_EQ(sizeof(key), Crypto::aesKeyFromPassword(bytes, length, key));
    const std::unique_ptr<Crypto::Transformer> transformer =
        encrypt ? Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256)
                : Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
    Bytes out(in.size() + 64);
    out.resize(transformer->transform(in.data(), in.size(), 0, out.data()));
    return out;
}

inline Bytes text(const std::string& value)
{
    return Bytes(value.begin(), value.end());
}

class Rig
{
public:
    explicit Rig(const Json& policyPatch = Json::object())
    {
        platform::installAudioBackend(&m_backend);
        bench = std::make_unique<GroupBench>(policyPatch);
        m_sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~Rig()
    {
        bench.reset();
        platform::installAudioBackend(nullptr);
        ::close(m_sender);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // An audio group on 127.0.0.1 (ports of its own) that plays PCM; callers patch what they test.
    static Json audioGroup(const std::string& id)
    {
        Json g = GroupBench::rawGroup(id, reserveLoopbackPort(), reserveLoopbackPort());
        g["type"] = 1;
        g["rtpProfile"] = Json::object();
        g["txAudio"] = {{"enabled", false}};
        return g;
    }
    static Json presenceGroup(const std::string& id)
    {
        Json g = GroupBench::rawGroup(id, reserveLoopbackPort(), reserveLoopbackPort());
        g["type"] = 2;
        g["presence"] = {{"listenOnly", true}};
        return g;
    }

    // Configured, on the stepped clock; null when refused.
    Group* add(const Json& document)
    {
        Group* group = bench->add(document);
        if (group != nullptr)
        {
            run([&] { group->setClock([this] { return now.load(); }); });
        }
        return group;
    }
    // Joined and connected (its sockets up).
    bool join(Group* group)
    {
        run([group] { group->join(); });
        return patiently([&] {
            bool connected = false;
            run([&] { connected = group->isConnected(); });
            return connected;
        });
    }

    void run(const std::function<void()>& function)
    {
        bench->run(function);
    }
    // The receive task's body, as "engineMainQ" runs it for a decrypted datagram.
    void deliver(Group* group, const Bytes& datagram, uint64_t context = Group::kMainSocketContext)
    {
        run([&] { group->processReceivedDatagram(context, datagram.data(), datagram.size()); });
    }
    // What a socket hands over, on this thread.
    void receive(Group* group, const Bytes& datagram, uint64_t context = Group::kMainSocketContext)
    {
        ReferencedBuffer* buffer =
            group->onPacketReceiverAllocateReferencedBuffer(context, datagram.data(), datagram.size());
        if (buffer != nullptr)
        {
            group->onPacketReceived(context, buffer);
        }
    }
    void sendTo(int port, const Bytes& datagram)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(m_sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // Waits until the group's task has counted this many datagrams, then for the events they queued.
    bool awaitReceived(Group* group, uint64_t packets)
    {
        const bool arrived = patiently([&] {
            uint64_t counted = 0;
            run([&] { counted = group->getRxTraffic().packets; });
            return counted >= packets;
        });
        bench->drain();
        bench->drain();
        return arrived;
    }
    void settle()
    {
        bench->drain();
        bench->drain();
    }

    // Polls a talker's processor as its output would, answering the sample values heard.
    std::vector<int16_t> poll(Group* group, uint32_t ssrc, size_t samples = kPacketSamples)
    {
        std::vector<int16_t> out(samples, 0);
        size_t got = 0;
        run([&] {
            InboundRtpProcessor* processor = group->findInbound(ssrc);
            if (processor != nullptr)
            {
                got = processor->pollSourceAudio(out.data(), samples, false);
            }
        });
        out.resize(got);
        return out;
    }

    std::vector<std::string> names(const std::string& id) const
    {
        return bench->namesFor(id);
    }
    size_t countOf(const std::string& id, const std::string& name) const
    {
        size_t n = 0;
        for (const std::string& each : bench->namesFor(id))
        {
            n += each == name ? 1 : 0;
        }
        return n;
    }
    std::vector<RecordedEvent> eventsNamed(const std::string& id, const std::string& name) const
    {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& event : bench->eventsFor(id))
        {
            if (event.name == name)
            {
                out.push_back(event);
            }
        }
        return out;
    }

    std::atomic<uint64_t> now{kStartMs};
    std::unique_ptr<GroupBench> bench;

private:
    platform::ManualAudioQueueClock m_audioClock;
    platform::VirtualAudioBackend m_backend{m_audioClock};
    int m_sender = -1;
};

} // namespace RxTest
