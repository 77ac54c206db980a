// Blob and RTP payload sends, caught by a test socket at the group's transmit address on 127.0.0.1,
// and the registration of application payload types.
#include "GroupReceiveSupport.h"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

using namespace RxTest;

// A socket at the group's transmit port.
class Catcher
{
public:
    // A test must construct this before the group sends: UDP keeps nothing for a port that nobody
    // has bound, so a datagram sent earlier would be lost and next() would answer empty.
    explicit Catcher(int port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // Without a receive timeout, recv() would block forever in the rows where nothing may be
        // sent. Those rows pay the full 300 ms instead.
        timeval wait{};
        wait.tv_usec = 300000;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~Catcher()
    {
        ::close(m_fd);
    }
    // The next datagram, or nothing after a short wait.
    Bytes next()
    {
        uint8_t buffer[2048];
        const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
        // A timeout, an error and a zero-length datagram all come back as an empty vector, so
        // callers can't tell them apart.
        return got > 0 ? Bytes(buffer, buffer + got) : Bytes();
    }

private:
    int m_fd;
};

// One send and its three observable outcomes. The return value and the events are separate checks
// because they can disagree: several rows return true, the request being accepted, and still
// report a failed event with no datagram.
struct SendRow
{
    const char* name;
    int type;
    std::function<void(Json&)> patch;
    std::function<bool(Group*)> send;
    bool result;
    std::vector<std::string> events;
    std::function<void(const Bytes&)> datagram; // null: nothing may be sent
};

// 100 bytes, so the expected sizes split easily: an audio blob is 12 (RTP) + 4 (extension header)
// + 36 (padded blob header) + 100 = 152, and a presence blob is 35 + 100 = 135 with no RTP around
// it.
const Bytes kBlob(100, 0x5A);

std::vector<SendRow> sendRows()
{
    auto none = [](Json&) {};
    const char* header = R"({"rtpHeader":{"pt":120,"seq":7,"ssrc":5,"ts":9},"payloadType":3})";
    return {
        {"audio blob",
         1,
         none,
         [header](Group* g) { return g->sendBlob(kBlob.data(), kBlob.size(), header, false); },
         true,
         {"onGroupBlobSent"},
         [](const Bytes& d) {
             ASSERT_EQ(152u, d.size());
             // Version 2 with the extension bit set. Without that bit a receiver would take the
             // blob header for payload.
             EXPECT_EQ(0x90, d[0]);
             EXPECT_EQ(120, d[1]);
             EXPECT_EQ(7, RtpUtils::readU16(&d[2]));
             EXPECT_EQ(RtpUtils::kBlobHeaderProfile, RtpUtils::readU16(&d[12]));
             // The extension length counts 32-bit words: 9 words are 36 bytes, one more than the
             // 35-byte blob header.
             EXPECT_EQ(9, RtpUtils::readU16(&d[14]));
             EXPECT_EQ(1, d[16]);
             EXPECT_EQ(3, d[18]);
             // Index 35 is the 36th extension byte, the padding after the blob header, which must
             // be zero.
             EXPECT_EQ(0, d[16 + 35]);
         }},
        {"presence blob",
         2,
         none,
         [header](Group* g) { return g->sendBlob(kBlob.data(), kBlob.size(), header, false); },
         true,
         {"onGroupBlobSent"},
         [](const Bytes& d) {
             // The same blob header as in the audio row, but it starts at offset 0 and has no
             // padding byte.
             ASSERT_EQ(135u, d.size());
             EXPECT_EQ(1, d[0]);
             EXPECT_EQ(0, d[1]);
         }},
        {"blob on a raw group",
         3,
         none,
         [header](Group* g) { return g->sendBlob(kBlob.data(), kBlob.size(), header, false); },
         false,
         {"onGroupBlobSendFailed"},
         nullptr},
        {"blob to a target that is no node id",
         1,
         none,
         [](Group* g) {
             // The payload type is valid here, so the target alone makes this send fail.
             return g->sendBlob(kBlob.data(), kBlob.size(), R"({"rtpHeader":{"pt":120},"target":"everybody"})", false);
         },
         true,
         {"onGroupBlobSendFailed"},
         nullptr},
        {"audio blob without a payload type",
         1,
         none,
         [](Group* g) { return g->sendBlob(kBlob.data(), kBlob.size(), "{}", false); },
         true,
         {"onGroupBlobSendFailed"},
         nullptr},
        {"rtp",
         1,
         none,
         [](Group* g) {
             // This array ends with the lambda, before the catcher reads the datagram.
             const uint8_t payload[] = {1, 2, 3, 4};
             return g->sendRtp(payload, sizeof(payload), R"({"pt":96,"seq":2,"ssrc":3,"ts":4,"marker":true})", false);
         },
         true,
         {"onGroupRtpSent"},
         [](const Bytes& d) {
             ASSERT_EQ(16u, d.size());
             EXPECT_EQ(0x80, d[0]);
             // The marker shares its byte with the payload type: 0x80 | 96 is 0xE0. The first byte
             // stays 0x80 since plain RTP has no extension here.
             EXPECT_EQ(0x80 | 96, d[1]);
             EXPECT_EQ(3u, RtpUtils::readU32(&d[8]));
             EXPECT_EQ(4, d[15]);
         }},
        {"rtp on a presence group",
         2,
         none,
         [](Group* g) { return g->sendRtp(kBlob.data(), 4, R"({"pt":96})", false); },
         false,
         {"onGroupRtpSendFailed"},
         nullptr},
        {"rtp with pt -1",
         1,
         none,
         [](Group* g) { return g->sendRtp(kBlob.data(), 4, R"({"pt":-1})", false); },
         true,
         {"onGroupRtpSendFailed"},
         nullptr},
        {"rtp header that is not JSON",
         1,
         none,
         [](Group* g) { return g->sendRtp(kBlob.data(), 4, "{", false); },
         false,
         {"onGroupRtpSendFailed"},
         nullptr},
        {"packet events off: sent is silent, failed is not",
         1,
         [](Json& g) { g["disablePacketEvents"] = true; },
         [](Group* g) {
             // The good send goes first and the bad one second. Joining both results with && makes
             // the row fail if either call is refused, while the single expected event shows that
             // only the failure was reported.
             const bool sent = g->sendRtp(kBlob.data(), 4, R"({"pt":96})", false);
             return g->sendRtp(kBlob.data(), 4, R"({"pt":-1})", false) && sent;
         },
         true,
         {"onGroupRtpSendFailed"},
         [](const Bytes& d) { EXPECT_EQ(16u, d.size()); }},
    };
}

TEST(GroupPayloads, SendsTable)
{
    Rig rig;
    const std::vector<SendRow> table = sendRows();
    for (size_t i = 0; i < table.size(); ++i)
    {
        const SendRow& row = table[i];
        SCOPED_TRACE(row.name);
        // All rows share one engine, so a group id per row keeps the events of earlier rows out of
        // this row's list.
        const std::string id = "s" + std::to_string(i);
        // The raw row (type 3) starts from the presence document too, and the next line overwrites
        // the type. The patch comes last so that a row can override anything.
        Json document = row.type == 1 ? Rig::audioGroup(id) : Rig::presenceGroup(id);
        document["type"] = row.type;
        row.patch(document);
        Catcher catcher(document["tx"]["port"]);
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group);
        ASSERT_TRUE(rig.join(group));
        // Starts as the opposite of what is expected, so a send that never ran can't pass.
        bool result = !row.result;
        rig.run([&] { result = row.send(group); });
        EXPECT_EQ(row.result, result);
        const Bytes datagram = catcher.next();
        if (row.datagram)
        {
            row.datagram(datagram);
        }
        else
        {
            EXPECT_TRUE(datagram.empty());
        }
        // Events are queued, so they must be drained before the names are read.
        rig.settle();
        std::vector<std::string> events;
        for (const std::string& name : rig.names(id))
        {
            // "Sen" matches both the "...Sent" and the "...SendFailed" names and leaves out events
            // such as those from joining.
            if (name.find("Sen") != std::string::npos)
            {
                events.push_back(name);
            }
        }
        EXPECT_EQ(row.events, events);
    }
}

// Registering twice keeps one entry and unregistering an absent type still succeeds, so callers
// may repeat either call. A raw group refuses both.
TEST(GroupPayloads, HandledPayloadTypesAreASet)
{
    Rig rig;
    Group* audio = rig.add(Rig::audioGroup("a"));
    Group* raw = rig.add(GroupBench::rawGroup("r", reserveLoopbackPort(), reserveLoopbackPort()));
    ASSERT_TRUE(audio != nullptr && raw != nullptr);
    rig.run([&] {
        EXPECT_TRUE(audio->registerRtpHandler(96));
        EXPECT_TRUE(audio->registerRtpHandler(96));
        EXPECT_EQ(1u, audio->getRtpHandlers().size());
        EXPECT_TRUE(audio->unregisterRtpHandler(96));
        EXPECT_TRUE(audio->getRtpHandlers().empty());
        EXPECT_TRUE(audio->unregisterRtpHandler(96));
        EXPECT_FALSE(raw->registerRtpHandler(96));
        EXPECT_FALSE(raw->unregisterRtpHandler(96));
    });
}

} // namespace
