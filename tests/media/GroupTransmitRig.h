#pragma once

#include "GroupTestBench.h"

#include "audio/AudioInput.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "support/CapturingLogger.h"
#include "support/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// The transmit event detail, whose statuses the transmit tests compare against.
using Tx = ConfigurationObjects::GroupTxDetail;

// A UDP socket on 127.0.0.1 that the group under test sends to.
class WireReader
{
public:
    WireReader()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~WireReader()
    {
        ::close(m_fd);
    }
    WireReader(const WireReader&) = delete;
    WireReader& operator=(const WireReader&) = delete;

    int port() const
    {
        return m_port;
    }
    int fd() const
    {
        return m_fd;
    }

    // Reads until count datagrams have come or the wait ran out; what came, in order.
    std::vector<std::vector<uint8_t>> read(size_t count, int limitMs = kPatienceMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::vector<std::vector<uint8_t>> out;
        while (out.size() < count)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!receive(std::max<int>(0, static_cast<int>(left.count())), out))
            {
                break;
            }
        }
        return out;
    }
    // Whatever arrives until quietMs pass without a datagram: it shows only that nothing more came, since
    // a datagram on its way may come later.
    std::vector<std::vector<uint8_t>> readAll(int quietMs = 150)
    {
        std::vector<std::vector<uint8_t>> out;
        while (receive(quietMs, out))
        {}
        return out;
    }
    // The count datagrams expected, however long they take, then whatever else comes before quietMs pass
    // in quiet.
    std::vector<std::vector<uint8_t>> readThenQuiet(size_t count, int quietMs = 150)
    {
        std::vector<std::vector<uint8_t>> out = read(count);
        for (std::vector<uint8_t>& datagram : readAll(quietMs))
        {
            out.push_back(std::move(datagram));
        }
        return out;
    }

private:
    // Appends one datagram when it comes within waitMs.
    bool receive(int waitMs, std::vector<std::vector<uint8_t>>& out)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
        {
            return false;
        }
        std::vector<uint8_t> datagram(65536);
        const ssize_t n = ::recv(m_fd, datagram.data(), datagram.size(), 0);
        if (n < 0)
        {
            return false;
        }
        datagram.resize(static_cast<size_t>(n));
        out.push_back(std::move(datagram));
        return true;
    }

    int m_fd = -1;
    int m_port = 0;
};

// A started engine (virtual microphone 1, virtual speaker 2) with a stepped group clock, audio groups
// that send to a WireReader, and helpers that run group calls on "engineMainQ".
class TxRig
{
public:
    explicit TxRig(const nlohmann::json& policyPatch = nlohmann::json::object()) : bench(merged(policyPatch))
    {
        bench.engine.start();
    }

    static nlohmann::json merged(const nlohmann::json& patch)
    {
        nlohmann::json policy = {{"audio", {{"enabled", true}, {"internalRate", 16000}, {"internalChannels", 2}}}};
        policy.merge_patch(patch);
        return policy;
    }

    // An audio group on G.711 µ-law, 20 ms, sending to the reader; patch changes what a test needs.
    nlohmann::json audioGroup(const std::string& id) const
    {
        nlohmann::json g = GroupBench::rawGroup(id, reserveLoopbackPort(), reader.port());
        g["type"] = 1;
        g["audio"] = {{"enabled", true}, {"inputId", 1}, {"outputId", 2}};
        g["txAudio"] = {{"encoder", 1}, {"framingMs", 20}, {"resetRtpOnTx", false}};
        g["alias"] = "tester";
        return g;
    }

    Group* add(const nlohmann::json& document)
    {
        RtpPayloadManager* map = bench.engine.getRtpPayloadManager();
        Group* group = bench.add(document, nullptr, [map](ConfigurationObjects::Group& c) {
            c.txAudio.encoderKey = map->determineKey(c.txAudio.encoder, c.txAudio.encoderName);
        });
        if (group != nullptr)
        {
            bench.run([&] { group->setClock([this] { return clockMs.load(); }); });
        }
        return group;
    }

    // Joins and waits until the main socket reported itself connected.
    bool join(Group* group)
    {
        bench.run([&] { group->join(); });
        return patiently([&] {
            for (const std::string& name : bench.namesFor(group->getId()))
            {
                if (name == "onGroupConnected")
                {
                    return true;
                }
            }
            return false;
        });
    }

    Group* addAndJoin(const nlohmann::json& document)
    {
        Group* group = add(document);
        return group != nullptr && join(group) ? group : nullptr;
    }

    // Begins a transmission and takes the group off its microphone, so that only the frames a test
    // feeds reach the wire; then states what the encoder would have reported.
    bool begin(Group* group, const nlohmann::json& params, uint16_t payloadType = 0, uint16_t multiplier = 8,
               double smoothingMs = 0)
    {
        bool result = false;
        bench.run([&] {
            result = group->beginTxAdvanced(params.dump().c_str()) && group->isTransmitting();
            if (result && group->getAudioInput() != nullptr)
            {
                bench.engine.unsubscribeFromAudioInput(group->getAudioInput(), group);
            }
            group->onAudioCaptureProvidedInfo(payloadType, multiplier, 20, 0, smoothingMs);
        });
        return result;
    }

    void feed(Group* group, const std::vector<uint8_t>& payload, size_t samples, int times = 1)
    {
        bench.run([&] {
            for (int i = 0; i < times; ++i)
            {
                group->onEncodedAudioCaptured(payload.data(), payload.size(), samples,
                                              AudioUtils::Vad::VadResult_t::vrNotUsed);
            }
        });
    }

    void end(Group* group, int status = 2)
    {
        bench.run([&] { group->endTx(status); });
    }

    // The last event of a name for the group, or null.
    const RecordedEvent* last(const std::string& id, const std::string& name)
    {
        m_snapshot = bench.eventsFor(id);
        for (auto it = m_snapshot.rbegin(); it != m_snapshot.rend(); ++it)
        {
            if (it->name == name)
            {
                return &*it;
            }
        }
        return nullptr;
    }
    size_t countOf(const std::string& id, const std::string& name)
    {
        size_t n = 0;
        for (const RecordedEvent& e : bench.eventsFor(id))
        {
            n += e.name == name;
        }
        return n;
    }

    static nlohmann::json txDetail(const RecordedEvent* event)
    {
        if (event == nullptr)
        {
            return nlohmann::json();
        }
        const nlohmann::json wrapped = nlohmann::json::parse(event->detail, nullptr, false);
        return wrapped.is_object() && wrapped.contains("groupTxDetail") ? wrapped["groupTxDetail"] : nlohmann::json();
    }

    CapturedLog log;
    WireReader reader;
    std::atomic<uint64_t> clockMs{1000000};
    GroupBench bench;

private:
    std::vector<RecordedEvent> m_snapshot;
};

// One datagram as the RTP readers see it.
struct WirePacket
{
    bool ok = false;
    RtpUtils::_ParsedRtpHeader_t rtp{};
    bool hasTalker = false;
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t talker{};
    std::vector<uint8_t> payload;
};

inline WirePacket readWire(const std::vector<uint8_t>& datagram)
{
    WirePacket packet;
    packet.ok = RtpUtils::parseRtpHeader(datagram.data(), datagram.size(), &packet.rtp);
    if (packet.ok)
    {
        packet.hasTalker = RtpUtils::parseVocadeHeader(datagram.data(), datagram.size(), &packet.talker);
        packet.payload.assign(datagram.begin() + static_cast<long>(packet.rtp.payloadOffset),
                              datagram.begin() +
                                  static_cast<long>(packet.rtp.payloadOffset + packet.rtp.payloadLength));
    }
    return packet;
}
