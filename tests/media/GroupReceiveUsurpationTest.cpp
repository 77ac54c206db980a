// A transmitting group hears another talker through its own receive socket on 127.0.0.1: the talker's
// accepted packets decide whether our transmission is usurped, its end-of-transmission trailer never does.
#include "GroupTransmitRig.h"

#include <gtest/gtest.h>

namespace {

// A G.711 packet with a talker header of the given priority and flags.
std::vector<uint8_t> talkerPacket(uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags)
{
    _VocadeAlias_t alias;
    std::memset(alias.text, ' ', sizeof(alias.text));
    std::memcpy(alias.text, "peer", 4);
    _VocadeNodeId_t nodeId{};
    uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
    const size_t length =
        RtpUtils::buildVocadeHeader(flags, priority, RtpUtils::kMaskAlias, body, &alias, &nodeId, 0, 0);
    const size_t words = (length + 3) / 4;
    std::vector<uint8_t> out(16 + 4 * words, 0);
    out[0] = 0x90;
    out[1] = 0; // µ-law
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * 160u);
    RtpUtils::writeU32(&out[8], ssrc);
    RtpUtils::writeU16(&out[12], RtpUtils::kTalkerHeaderProfile);
    RtpUtils::writeU16(&out[14], static_cast<uint16_t>(words));
    std::memcpy(&out[16], body, length);
    out.insert(out.end(), 160, 0xD5);
    return out;
}

struct UsurpationRow
{
    const char* name;
    uint8_t priority;
    uint16_t flags;
    uint32_t ssrc; // 0: one above our own stream, so that it wins a tie
    bool usurped;
};

TEST(GroupReceive, TalkerPacketsUsurpOurTransmission)
{
    const std::vector<UsurpationRow> rows = {
        {"higher priority usurps", 6, 0, 0x60000001, true},
        {"higher priority's end-of-transmission trailer does not", 6, RtpUtils::kFlagEndOfTransmission, 0x60000002,
         false},
        {"lower priority does not", 4, 0, 0x60000003, false},
        {"equal priority with the higher stream value usurps", 5, 0, 0, true},
        {"equal priority with the lower stream value does not", 5, 0, 1, false},
    };
    TxRig rig;
    const nlohmann::json document = rig.audioGroup("usurp");
    Group* group = rig.addAndJoin(document);
    ASSERT_NE(group, nullptr);
    const int rxPort = document["rx"]["port"];
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(rxPort));
    uint64_t received = 0;
    for (const UsurpationRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(rig.begin(group, nlohmann::json{{"priority", 5}, {"txId", 3}}));
        const size_t usurpedBefore = rig.countOf(group->getId(), "onGroupTxUsurpedByPriority");
        uint32_t ssrc = row.ssrc;
        if (ssrc == 0)
        {
            rig.bench.run([&] { ssrc = group->getSsrc() + 1; });
        }
        // Two packets in sequence: a new source is a talker once it has passed probation.
        for (uint16_t sequence = 9; sequence <= 10; ++sequence)
        {
            const std::vector<uint8_t> datagram = talkerPacket(ssrc, sequence, row.priority, row.flags);
            ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            ++received;
        }
        ASSERT_TRUE(patiently([&] {
            uint64_t counted = 0;
            rig.bench.run([&] { counted = group->getRxTraffic().packets; });
            return counted >= received;
        }));
        rig.bench.drain();
        bool transmitting = false;
        rig.bench.run([&] { transmitting = group->isTransmitting(); });
        EXPECT_EQ(!transmitting, row.usurped);
        if (row.usurped)
        {
            ASSERT_TRUE(
                patiently([&] { return rig.countOf(group->getId(), "onGroupTxUsurpedByPriority") > usurpedBefore; }));
            const nlohmann::json detail = TxRig::txDetail(rig.last(group->getId(), "onGroupTxUsurpedByPriority"));
            EXPECT_EQ(detail["txId"], 3);
        }
        else
        {
            EXPECT_EQ(rig.countOf(group->getId(), "onGroupTxUsurpedByPriority"), usurpedBefore);
            rig.end(group);
        }
        // Nothing of the talker is left to hang over the next row.
        rig.bench.run([&] {
            group->removeZombieInbounds(0);
            group->setReceptionForTest(0, 0);
        });
        rig.bench.drain();
    }
    ::close(sender);
}

} // namespace
