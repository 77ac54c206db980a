// The probation table against a plain model of it (a ring searched from end to end, held packets in lists):
// the same verdicts, held packets and counts through a long run of sources that repeat, collide, go on in
// sequence, skip, swap, repeat a packet or jump, wait for admission and push each other out; the byte budget
// of the held packets, the oldest giving way; and a flood that never validates.
#include "media/SourceProbation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace {

int16_t distance(uint16_t sequence, uint16_t reference)
{
    return static_cast<int16_t>(static_cast<uint16_t>(sequence - reference));
}

struct HeldPacket
{
    uint16_t sequence;
    uint64_t context;
    uint64_t arrival;
    std::vector<uint8_t> data;
};

// What the table is meant to do, written the slow way. It has no byte budget: the run below stays far
// within it.
class ProbationModel
{
public:
    SourceProbation::Verdict_t feed(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint64_t context,
                                    uint64_t now, const std::vector<uint8_t>& data)
    {
        if (Entry* known = find(ssrc))
        {
            if (known->validated)
            {
                return SourceProbation::vValidated;
            }
            const int16_t step = distance(sequence, known->last);
            if (step == 0)
            {
                return SourceProbation::vOnProbation;
            }
            const int64_t timeStep = static_cast<int32_t>(timestamp - known->lastTimestamp);
            if (step >= -1 && step <= 3 && timeStep >= -48000 && timeStep <= 48000)
            {
                known->validated = true;
                known->lastTimestamp = step > 0 ? timestamp : known->lastTimestamp;
                known->last = step > 0 ? sequence : known->last;
                --onProbation;
                return SourceProbation::vValidated;
            }
            known->held.clear();
            known->last = sequence;
            known->lastTimestamp = timestamp;
            known->held.push_back({sequence, context, now, data});
            return SourceProbation::vOnProbation;
        }
        Entry& slot = m_ring[m_next];
        if (slot.live && !slot.validated)
        {
            --onProbation;
            ++failed;
        }
        slot = Entry{ssrc, sequence, timestamp, false, true, {{sequence, context, now, data}}};
        m_next = (m_next + 1) % m_ring.size();
        ++onProbation;
        return SourceProbation::vOnProbation;
    }
    void hold(uint32_t ssrc, uint16_t sequence, uint64_t context, uint64_t now, const std::vector<uint8_t>& data)
    {
        Entry* known = find(ssrc);
        if (known == nullptr || std::any_of(known->held.begin(), known->held.end(),
                                            [&](const HeldPacket& held) { return held.sequence == sequence; }))
        {
            return;
        }
        if (known->held.size() == SourceProbation::kMaxHeldPackets)
        {
            known->held.erase(known->held.begin());
        }
        known->held.push_back({sequence, context, now, data});
        known->last = distance(sequence, known->last) > 0 ? sequence : known->last;
    }
    std::vector<HeldPacket> take(uint32_t ssrc, uint16_t sequence, uint64_t now, uint64_t maxAge)
    {
        std::vector<HeldPacket> out;
        Entry* known = find(ssrc);
        if (known == nullptr)
        {
            return out;
        }
        for (const HeldPacket& held : known->held)
        {
            const int16_t step = distance(held.sequence, sequence);
            if (now - held.arrival <= maxAge && step != 0 && step >= -8 && step <= 1)
            {
                out.push_back(held);
            }
        }
        std::sort(out.begin(), out.end(), [&](const HeldPacket& a, const HeldPacket& b) {
            return distance(a.sequence, sequence) < distance(b.sequence, sequence);
        });
        onProbation -= known->validated ? 0 : 1;
        known->live = false;
        return out;
    }
    size_t heldBytes() const
    {
        size_t bytes = 0;
        for (const Entry& entry : m_ring)
        {
            for (size_t i = 0; entry.live && i < entry.held.size(); ++i)
            {
                bytes += entry.held[i].data.size();
            }
        }
        return bytes;
    }

    size_t onProbation = 0;
    uint64_t failed = 0;

private:
    struct Entry
    {
        uint32_t ssrc;
        uint16_t last;
        uint32_t lastTimestamp;
        bool validated;
        bool live;
        std::vector<HeldPacket> held;
    };
    Entry* find(uint32_t ssrc)
    {
        for (Entry& entry : m_ring)
        {
            if (entry.live && entry.ssrc == ssrc)
            {
                return &entry;
            }
        }
        return nullptr;
    }
    std::vector<Entry> m_ring{SourceProbation::kSlots};
    size_t m_next = 0;
};

// A packet that says whose it is and which one, now and then a large one.
std::vector<uint8_t> packetOf(uint32_t ssrc, uint16_t sequence, bool large)
{
    std::vector<uint8_t> out(large ? 4000 : 12, 0);
    std::memcpy(out.data(), &ssrc, sizeof(ssrc));
    std::memcpy(out.data() + 4, &sequence, sizeof(sequence));
    return out;
}

TEST(SourceProbation, BehavesAsItsModelThroughRepeatsCollisionsAndEvictions)
{
    // Sources from a space a little larger than the table, so that entries are found, collide in the index
    // and are pushed out. A source's next packet goes on in sequence, skips one or two, comes one early
    // (swapped), repeats the last or jumps anywhere; now and then its timestamp jumps.
    constexpr uint32_t kSources = SourceProbation::kSlots + SourceProbation::kSlots / 2;
    std::mt19937 random(7);
    SourceProbation table;
    ProbationModel model;
    std::vector<uint16_t> lastSequence(kSources, 0);
    uint64_t now = 1000;
    const int16_t steps[] = {1, 1, 1, 2, 3, 4, -1, 0, 9, -2};
    size_t validations = 0, taken = 0;
    SourceProbation::Held held[SourceProbation::kMaxHeldPackets];
    for (int step = 0; step < 25000; ++step)
    {
        now += random() % 20;
        const uint32_t source = random() % kSources;
        // Spread over the whole SSRC space, as senders draw them.
        const uint32_t ssrc = source * 2654435761u;
        const size_t choice = random() % (sizeof(steps) / sizeof(steps[0]) + 1);
        const uint16_t sequence = choice < sizeof(steps) / sizeof(steps[0])
                                      ? static_cast<uint16_t>(lastSequence[source] + steps[choice])
                                      : static_cast<uint16_t>(random());
        lastSequence[source] = sequence;
        const uint32_t timestamp = random() % 8 == 0 ? static_cast<uint32_t>(random()) : sequence * 960u;
        const uint64_t context = random() % 3;
        const std::vector<uint8_t> packet = packetOf(ssrc, sequence, random() % 200 == 0);
        const SourceProbation::Verdict_t verdict =
            table.feed(ssrc, sequence, timestamp, context, now, packet.data(), packet.size());
        ASSERT_EQ(model.feed(ssrc, sequence, timestamp, context, now, packet), verdict) << "step " << step;
        if (verdict == SourceProbation::vValidated)
        {
            ++validations;
            // As the group does: admitted (the held packets taken) or refused (this packet held too).
            if (random() % 3 == 0)
            {
                const uint64_t maxAge = random() % 2 == 0 ? 100 : 10000;
                const size_t count = table.take(ssrc, sequence, now, maxAge, held);
                const std::vector<HeldPacket> expected = model.take(ssrc, sequence, now, maxAge);
                ASSERT_EQ(expected.size(), count) << "step " << step;
                for (size_t i = 0; i < count; ++i)
                {
                    EXPECT_EQ(expected[i].sequence, held[i].sequence) << "step " << step;
                    EXPECT_EQ(expected[i].context, held[i].context) << "step " << step;
                    ASSERT_EQ(expected[i].data, std::vector<uint8_t>(held[i].data, held[i].data + held[i].length))
                        << "step " << step;
                }
                taken += count;
            }
            else
            {
                table.hold(ssrc, sequence, context, now, packet.data(), packet.size());
                model.hold(ssrc, sequence, context, now, packet);
            }
        }
        ASSERT_EQ(model.onProbation, table.onProbation()) << "step " << step;
        ASSERT_EQ(model.failed, table.failed()) << "step " << step;
        ASSERT_EQ(model.heldBytes(), table.heldBytes()) << "step " << step;
    }
    EXPECT_GT(validations, 1000u);
    EXPECT_GT(taken, 400u);
    EXPECT_GT(table.failed(), 1000u);

    // Released, every source still on probation counts as failed and nothing is known or held any more.
    const uint64_t failedBefore = table.failed();
    const size_t onProbation = table.onProbation();
    table.release();
    EXPECT_EQ(failedBefore + onProbation, table.failed());
    EXPECT_EQ(0u, table.onProbation());
    EXPECT_TRUE(table.isEmpty());
    EXPECT_EQ(0u, table.heldBytes());
    EXPECT_EQ(0u, table.storageBytes());
    EXPECT_EQ(0u, table.take(2654435761u, 1, now, 10000, held));
}

TEST(SourceProbation, HeldPacketsStayWithinTheByteBudgetTheOldestGivingWay)
{
    // Sources that each send one datagram of the largest size first, then their second: the budget holds the
    // latest sixteen, the earlier ones are admitted without theirs.
    constexpr uint32_t kSources = 40;
    constexpr size_t kKept = SourceProbation::kHeldBudgetBytes / 65536;
    SourceProbation table;
    std::vector<uint8_t> packet(SourceProbation::kMaxPacketBytes);
    for (uint32_t source = 0; source < kSources; ++source)
    {
        packet.assign(packet.size(), static_cast<uint8_t>(source));
        ASSERT_EQ(SourceProbation::vOnProbation,
                  table.feed(source + 1, 100, 16000, 0, 0, packet.data(), packet.size()));
        ASSERT_LE(table.storageBytes(), SourceProbation::kHeldBudgetBytes);
    }
    EXPECT_EQ(kKept * packet.size(), table.heldBytes());
    SourceProbation::Held held[SourceProbation::kMaxHeldPackets];
    for (uint32_t source = 0; source < kSources; ++source)
    {
        ASSERT_EQ(SourceProbation::vValidated, table.feed(source + 1, 101, 16160, 0, 0, packet.data(), 12));
        const size_t count = table.take(source + 1, 101, 0, 1000, held);
        if (source < kSources - kKept)
        {
            EXPECT_EQ(0u, count) << source;
            continue;
        }
        ASSERT_EQ(1u, count) << source;
        ASSERT_EQ(SourceProbation::kMaxPacketBytes, held[0].length);
        EXPECT_EQ(100u, held[0].sequence);
        EXPECT_TRUE(std::all_of(held[0].data, held[0].data + held[0].length, [source](uint8_t byte) {
            return byte == static_cast<uint8_t>(source);
        })) << source;
    }
    EXPECT_EQ(0u, table.heldBytes());
}

struct MadeUpSourcesRow
{
    const char* name;
    // The sequence number and timestamp of the flood's i-th packet, from a source that sent count before it.
    std::function<std::pair<uint16_t, uint32_t>(std::mt19937&, int i, uint16_t count)> numbers;
};

TEST(SourceProbation, AFloodOfMadeUpSourcesValidatesNone)
{
    const std::vector<MadeUpSourcesRow> rows = {
        {"random sequence numbers, never within the window of the last",
         [](std::mt19937& random, int i, uint16_t) {
             return std::make_pair(static_cast<uint16_t>(8 * (random() % 8000)), static_cast<uint32_t>(i) * 160u);
         }},
        {"in sequence, but each timestamp far from the last",
         [](std::mt19937&, int i, uint16_t count) {
             return std::make_pair(count, static_cast<uint32_t>(i) * 131072u);
         }},
    };
    for (const MadeUpSourcesRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        SourceProbation table;
        std::mt19937 random(3);
        const std::vector<uint8_t> packet(172, 0xFF);
        std::vector<uint16_t> sent(50000, 0);
        for (int i = 0; i < 100000; ++i)
        {
            const uint32_t source = random() % 50000u;
            const uint32_t ssrc = 0x10000000u + source;
            const std::pair<uint16_t, uint32_t> numbers = row.numbers(random, i, sent[source]++);
            ASSERT_EQ(SourceProbation::vOnProbation,
                      table.feed(ssrc, numbers.first, numbers.second, 0, i, packet.data(), packet.size()))
                << i;
        }
        EXPECT_EQ(SourceProbation::kSlots, table.onProbation());
        // What it holds stays within the budget.
        EXPECT_LE(table.storageBytes(), SourceProbation::kHeldBudgetBytes);
        EXPECT_LE(table.heldBytes(), SourceProbation::kSlots * packet.size());
    }
}

} // namespace
