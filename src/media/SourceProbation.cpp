#include "media/SourceProbation.h"

#include "security/Random.h"

#include <utility>

namespace {
constexpr unsigned kIndexBits = 12;
} // namespace

static_assert(SourceProbation::kSlots < 0xFFFF, "slots are numbered in 16 bits");
static_assert(SourceProbation::kMinSequential >= 2, "the first packet of a source is never enough");

// The hash is keyed per table, so that nobody can pick SSRCs that share one probe run.
SourceProbation::SourceProbation() : m_hashFactor(Crypto::random32() | 1u)
{
    static_assert((size_t{1} << kIndexBits) == kIndexSize, "the index has 2^kIndexBits positions");
}

size_t SourceProbation::home(uint32_t ssrc) const
{
    return static_cast<uint32_t>(ssrc * m_hashFactor) >> (32 - kIndexBits);
}

size_t SourceProbation::find(uint32_t ssrc) const
{
    size_t position = home(ssrc);
    while (m_index[position] != kNoSlot && m_entries[m_index[position]].ssrc != ssrc)
    {
        position = (position + 1) & (kIndexSize - 1);
    }
    return position;
}

// Removes one position of the index, moving up the entries of the same probe run that would no longer be
// found past the hole.
void SourceProbation::unindex(size_t position)
{
    size_t hole = position;
    size_t next = position;
    for (;;)
    {
        next = (next + 1) & (kIndexSize - 1);
        if (m_index[next] == kNoSlot)
        {
            break;
        }
        const size_t wanted = home(m_entries[m_index[next]].ssrc);
        const bool reachable = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
        if (!reachable)
        {
            m_index[hole] = m_index[next];
            hole = next;
        }
    }
    m_index[hole] = kNoSlot;
}

SourceProbation::Entry* SourceProbation::lookup(uint32_t ssrc)
{
    if (m_entries.empty())
    {
        return nullptr;
    }
    const size_t position = find(ssrc);
    return m_index[position] != kNoSlot ? &m_entries[m_index[position]] : nullptr;
}

void SourceProbation::keep(Entry& entry, uint64_t context, const uint8_t* data, size_t length)
{
    entry.context = context;
    if (data != nullptr && length <= kMaxHeldBytes)
    {
        entry.held.assign(data, data + length);
    }
    else
    {
        entry.held.clear();
    }
}

void SourceProbation::drop(Entry& entry)
{
    unindex(find(entry.ssrc));
    entry.live = false;
    entry.held.clear();
    --m_live;
    if (entry.remaining != 0)
    {
        --m_onProbation;
        ++m_failed;
    }
}

SourceProbation::Verdict_t SourceProbation::feed(uint32_t ssrc, uint16_t sequence, uint64_t context,
                                                 const uint8_t* data, size_t length)
{
    if (Entry* known = lookup(ssrc))
    {
        if (known->remaining == 0)
        {
            return vValidated;
        }
        if (sequence == static_cast<uint16_t>(known->lastSequence + 1))
        {
            known->lastSequence = sequence;
            if (--known->remaining == 0)
            {
                --m_onProbation;
                return vValidated;
            }
        }
        else
        {
            // Out of sequence: probation starts again from this packet.
            known->lastSequence = sequence;
            known->remaining = kMinSequential - 1;
        }
        keep(*known, context, data, length);
        return vOnProbation;
    }

    if (m_entries.empty())
    {
        m_entries.resize(kSlots);
        m_index.assign(kIndexSize, kNoSlot);
    }
    Entry& entry = m_entries[m_next];
    if (entry.live)
    {
        drop(entry);
    }
    entry.ssrc = ssrc;
    entry.lastSequence = sequence;
    entry.remaining = kMinSequential - 1;
    entry.live = true;
    keep(entry, context, data, length);
    m_index[find(ssrc)] = static_cast<uint16_t>(m_next);
    m_next = (m_next + 1) % kSlots;
    ++m_live;
    ++m_onProbation;
    return vOnProbation;
}

void SourceProbation::hold(uint32_t ssrc, uint64_t context, const uint8_t* data, size_t length)
{
    if (Entry* known = lookup(ssrc))
    {
        keep(*known, context, data, length);
    }
}

bool SourceProbation::take(uint32_t ssrc, std::vector<uint8_t>* held, uint64_t* context)
{
    Entry* known = lookup(ssrc);
    if (known == nullptr)
    {
        return false;
    }
    // The caller's buffer and the entry's trade places, so that neither allocates again.
    held->swap(known->held);
    *context = known->context;
    if (known->remaining != 0)
    {
        --m_onProbation;
        known->remaining = 0;
    }
    drop(*known);
    return true;
}

void SourceProbation::release()
{
    m_failed += m_onProbation;
    std::vector<Entry>().swap(m_entries);
    std::vector<uint16_t>().swap(m_index);
    m_next = 0;
    m_live = 0;
    m_onProbation = 0;
}
