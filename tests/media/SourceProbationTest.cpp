// The probation table against a plain model of it (a ring searched from end to end): the same verdicts,
// held packets and counts through a long run of sources that repeat, collide, go on in sequence or not,
// and push each other out.
#include "media/SourceProbation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// What the table is meant to do, written the slow way.
class ProbationModel
{
public:
    SourceProbation::Verdict_t feed(uint32_t ssrc, uint16_t sequence, uint64_t context,
                                    const std::vector<uint8_t>& data)
    {
        if (Entry* known = find(ssrc))
        {
            if (known->remaining == 0)
            {
                return SourceProbation::vValidated;
            }
            if (sequence == static_cast<uint16_t>(known->last + 1) && --known->remaining == 0)
            {
                known->last = sequence;
                --onProbation;
                return SourceProbation::vValidated;
            }
            if (sequence != static_cast<uint16_t>(known->last + 1))
            {
                known->remaining = SourceProbation::kMinSequential - 1;
            }
            known->last = sequence;
            keep(*known, context, data);
            return SourceProbation::vOnProbation;
        }
        Entry& slot = m_ring[m_next];
        if (slot.live && slot.remaining != 0)
        {
            --onProbation;
            ++failed;
        }
        slot = Entry{ssrc, sequence, static_cast<uint16_t>(SourceProbation::kMinSequential - 1), true, 0, {}};
        keep(slot, context, data);
        m_next = (m_next + 1) % m_ring.size();
        ++onProbation;
        return SourceProbation::vOnProbation;
    }
    void hold(uint32_t ssrc, uint64_t context, const std::vector<uint8_t>& data)
    {
        if (Entry* known = find(ssrc))
        {
            keep(*known, context, data);
        }
    }
    bool take(uint32_t ssrc, std::vector<uint8_t>* held, uint64_t* context)
    {
        Entry* known = find(ssrc);
        if (known == nullptr)
        {
            return false;
        }
        *held = known->held;
        *context = known->context;
        onProbation -= known->remaining != 0 ? 1 : 0;
        known->live = false;
        return true;
    }

    size_t onProbation = 0;
    uint64_t failed = 0;

private:
    struct Entry
    {
        uint32_t ssrc;
        uint16_t last;
        uint16_t remaining;
        bool live;
        uint64_t context;
        std::vector<uint8_t> held;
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
    static void keep(Entry& entry, uint64_t context, const std::vector<uint8_t>& data)
    {
        entry.context = context;
        entry.held = data.size() <= SourceProbation::kMaxHeldBytes ? data : std::vector<uint8_t>();
    }
    std::vector<Entry> m_ring{SourceProbation::kSlots};
    size_t m_next = 0;
};

// A packet that says whose it is and which one, now and then too large to be held.
std::vector<uint8_t> packetOf(uint32_t ssrc, uint16_t sequence, bool large)
{
    std::vector<uint8_t> out(large ? SourceProbation::kMaxHeldBytes + 1 : 12, 0);
    std::memcpy(out.data(), &ssrc, sizeof(ssrc));
    std::memcpy(out.data() + 4, &sequence, sizeof(sequence));
    return out;
}

TEST(SourceProbation, BehavesAsItsModelThroughRepeatsCollisionsAndEvictions)
{
    // Sources from a space a little larger than the table, so that entries are found, collide in the index
    // and are pushed out; about half the packets go on in sequence.
    constexpr uint32_t kSources = SourceProbation::kSlots + SourceProbation::kSlots / 2;
    std::mt19937 random(7);
    SourceProbation table;
    ProbationModel model;
    std::vector<uint16_t> nextSequence(kSources, 0);
    std::vector<uint8_t> held;
    std::vector<uint8_t> expectedHeld;
    size_t validations = 0;
    for (int step = 0; step < 25000; ++step)
    {
        const uint32_t source = random() % kSources;
        // Spread over the whole SSRC space, as senders draw them.
        const uint32_t ssrc = source * 2654435761u;
        const uint16_t sequence = random() % 2 == 0 ? nextSequence[source] : static_cast<uint16_t>(random());
        nextSequence[source] = static_cast<uint16_t>(sequence + 1);
        const uint64_t context = random() % 3;
        const std::vector<uint8_t> packet = packetOf(ssrc, sequence, random() % 50 == 0);
        const SourceProbation::Verdict_t verdict = table.feed(ssrc, sequence, context, packet.data(), packet.size());
        ASSERT_EQ(model.feed(ssrc, sequence, context, packet), verdict) << "step " << step;
        if (verdict == SourceProbation::vValidated)
        {
            ++validations;
            // As the group does: admitted (the held packet taken) or refused (this packet held instead).
            if (random() % 4 != 0)
            {
                uint64_t heldContext = 9, expectedContext = 8;
                ASSERT_TRUE(table.take(ssrc, &held, &heldContext));
                ASSERT_TRUE(model.take(ssrc, &expectedHeld, &expectedContext));
                ASSERT_EQ(expectedHeld, held) << "step " << step;
                ASSERT_EQ(expectedContext, heldContext);
            }
            else
            {
                table.hold(ssrc, context, packet.data(), packet.size());
                model.hold(ssrc, context, packet);
            }
        }
        ASSERT_EQ(model.onProbation, table.onProbation()) << "step " << step;
        ASSERT_EQ(model.failed, table.failed()) << "step " << step;
    }
    EXPECT_GT(validations, 1000u);
    EXPECT_GT(table.failed(), 1000u);

    // Released, every source still on probation counts as failed and nothing is known any more.
    const uint64_t failedBefore = table.failed();
    const size_t onProbation = table.onProbation();
    table.release();
    EXPECT_EQ(failedBefore + onProbation, table.failed());
    EXPECT_EQ(0u, table.onProbation());
    EXPECT_TRUE(table.isEmpty());
    uint64_t context = 0;
    EXPECT_FALSE(table.take(2654435761u, &held, &context));
}

TEST(SourceProbation, AFloodOfSourcesThatNeverGoOnInSequenceValidatesNone)
{
    SourceProbation table;
    std::mt19937 random(3);
    const std::vector<uint8_t> packet(172, 0xFF);
    for (int i = 0; i < 100000; ++i)
    {
        const uint32_t ssrc = 0x10000000u + random() % 50000u;
        // Random sequence numbers, and never the one after the last: a made-up source.
        EXPECT_EQ(SourceProbation::vOnProbation,
                  table.feed(ssrc, static_cast<uint16_t>(2 * (random() % 30000)), 0, packet.data(), packet.size()));
    }
    EXPECT_EQ(SourceProbation::kSlots, table.onProbation());
}

} // namespace
