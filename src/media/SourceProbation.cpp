#include "media/SourceProbation.h"

#include "security/Random.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr unsigned kIndexBits = 12;

// What precedes each held packet in the ring.
struct Record
{
    uint32_t length;
    uint16_t slot;
    uint16_t sequence;
    uint64_t arrivalMs;
    uint64_t context;
};
static_assert(sizeof(Record) == 24, "a record header has no padding");

constexpr size_t strideOf(size_t length)
{
    return (sizeof(Record) + length + 7) & ~size_t{7};
}

// Signed distance from reference to sequence, round the 16-bit wrap.
int16_t distance(uint16_t sequence, uint16_t reference)
{
    return static_cast<int16_t>(static_cast<uint16_t>(sequence - reference));
}
} // namespace

static_assert(SourceProbation::kSlots < 0xFFFF, "slots are numbered in 16 bits");
static_assert(strideOf(SourceProbation::kMaxPacketBytes) <= SourceProbation::kHeldBudgetBytes,
              "the largest datagram fits the budget");
static_assert(SourceProbation::kHeldBudgetBytes <= 0xFFFFFFFFu, "ring offsets are 32-bit");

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

bool SourceProbation::holds(const Entry& entry, uint16_t sequence) const
{
    for (size_t i = 0; i < entry.heldCount; ++i)
    {
        Record record;
        std::memcpy(&record, &m_arena[entry.held[i]], sizeof(record));
        if (record.sequence == sequence)
        {
            return true;
        }
    }
    return false;
}

size_t SourceProbation::reserve(size_t stride)
{
    for (;;)
    {
        if (m_records == 0)
        {
            m_write = 0;
            m_tail = 0;
        }
        // Wrapped: the records run from m_tail to m_wrapAt and on from 0 to m_write.
        const bool wrapped = m_records != 0 && m_write <= m_tail;
        if (!wrapped)
        {
            if (m_write + stride <= kHeldBudgetBytes)
            {
                break;
            }
            m_wrapAt = m_write;
            m_write = 0;
            continue;
        }
        if (m_write + stride <= m_tail)
        {
            break;
        }
        evictOldest();
    }
    if (m_arena.size() < m_write + stride)
    {
        // Reserved whole at once, so that it never moves, and written only as far as it is used, so that a quiet
        // group's pages are never touched.
        m_arena.reserve(kHeldBudgetBytes);
        m_arena.resize(m_write + stride);
    }
    const size_t offset = m_write;
    m_write += stride;
    ++m_records;
    return offset;
}

void SourceProbation::evictOldest()
{
    Record record;
    std::memcpy(&record, &m_arena[m_tail], sizeof(record));
    Entry& owner = m_entries[record.slot];
    if (owner.live)
    {
        // The slot's entry still holding this offset is the one that wrote it: a later owner's records are newer.
        for (size_t i = 0; i < owner.heldCount; ++i)
        {
            if (owner.held[i] == m_tail)
            {
                forget(owner, i);
                break;
            }
        }
    }
    const bool wrapped = m_write <= m_tail;
    m_tail += strideOf(record.length);
    --m_records;
    if (wrapped && m_tail == m_wrapAt)
    {
        m_tail = 0;
    }
}

void SourceProbation::keep(Entry& entry, uint16_t sequence, uint64_t context, uint64_t nowMs, const uint8_t* data,
                           size_t length)
{
    if (data == nullptr || length > kMaxPacketBytes)
    {
        return;
    }
    if (entry.heldCount == kMaxHeldPackets)
    {
        forget(entry, 0);
    }
    const size_t offset = reserve(strideOf(length));
    const Record record{static_cast<uint32_t>(length), static_cast<uint16_t>(&entry - m_entries.data()), sequence,
                        nowMs, context};
    std::memcpy(&m_arena[offset], &record, sizeof(record));
    std::memcpy(&m_arena[offset + sizeof(record)], data, length);
    entry.held[entry.heldCount++] = static_cast<uint32_t>(offset);
    m_heldBytes += length;
}

// The record stays in the ring until its place is needed; only the entry lets go of it.
void SourceProbation::forget(Entry& entry, size_t index)
{
    Record record;
    std::memcpy(&record, &m_arena[entry.held[index]], sizeof(record));
    m_heldBytes -= record.length;
    std::copy(entry.held + index + 1, entry.held + entry.heldCount, entry.held + index);
    --entry.heldCount;
}

void SourceProbation::forgetAll(Entry& entry)
{
    while (entry.heldCount != 0)
    {
        forget(entry, entry.heldCount - 1);
    }
}

void SourceProbation::drop(Entry& entry)
{
    unindex(find(entry.ssrc));
    entry.live = false;
    forgetAll(entry);
    --m_live;
    if (!entry.validated)
    {
        --m_onProbation;
        ++m_failed;
    }
}

SourceProbation::Verdict_t SourceProbation::feed(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint64_t context,
                                                 uint64_t nowMs, const uint8_t* data, size_t length)
{
    if (Entry* known = lookup(ssrc))
    {
        if (known->validated)
        {
            return vValidated;
        }
        const int16_t step = distance(sequence, known->lastSequence);
        if (step == 0)
        {
            // A repeat of the packet held: neither a second packet nor a new start.
            return vOnProbation;
        }
        const int32_t timeStep = static_cast<int32_t>(timestamp - known->lastTimestamp);
        if (step >= -static_cast<int16_t>(kBehindWindow) && step <= static_cast<int16_t>(kAheadWindow) &&
            timeStep >= -static_cast<int32_t>(kMaxTimestampStep) && timeStep <= static_cast<int32_t>(kMaxTimestampStep))
        {
            known->validated = true;
            if (step > 0)
            {
                known->lastSequence = sequence;
                known->lastTimestamp = timestamp;
            }
            --m_onProbation;
            return vValidated;
        }
        // Too far off in sequence or time: probation starts again from this packet, and what was held belongs to
        // something else.
        forgetAll(*known);
        known->lastSequence = sequence;
        known->lastTimestamp = timestamp;
        keep(*known, sequence, context, nowMs, data, length);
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
    entry.lastTimestamp = timestamp;
    entry.validated = false;
    entry.live = true;
    keep(entry, sequence, context, nowMs, data, length);
    m_index[find(ssrc)] = static_cast<uint16_t>(m_next);
    m_next = (m_next + 1) % kSlots;
    ++m_live;
    ++m_onProbation;
    return vOnProbation;
}

void SourceProbation::hold(uint32_t ssrc, uint16_t sequence, uint64_t context, uint64_t nowMs, const uint8_t* data,
                           size_t length)
{
    Entry* known = lookup(ssrc);
    if (known == nullptr || holds(*known, sequence))
    {
        return;
    }
    keep(*known, sequence, context, nowMs, data, length);
    if (distance(sequence, known->lastSequence) > 0)
    {
        known->lastSequence = sequence;
    }
}

size_t SourceProbation::take(uint32_t ssrc, uint16_t sequence, uint64_t nowMs, uint64_t maxAgeMs, Held* out)
{
    Entry* known = lookup(ssrc);
    if (known == nullptr)
    {
        return 0;
    }
    size_t count = 0;
    for (size_t i = 0; i < known->heldCount; ++i)
    {
        const size_t offset = known->held[i];
        Record record;
        std::memcpy(&record, &m_arena[offset], sizeof(record));
        const int16_t step = distance(record.sequence, sequence);
        const bool fresh = nowMs < record.arrivalMs || nowMs - record.arrivalMs <= maxAgeMs;
        const bool near =
            step != 0 && step >= -static_cast<int16_t>(kHeldSpan) && step <= static_cast<int16_t>(kBehindWindow);
        if (fresh && near)
        {
            out[count++] = Held{&m_arena[offset + sizeof(record)], record.length, record.sequence, record.context};
        }
    }
    std::sort(out, out + count, [sequence](const Held& a, const Held& b) {
        return distance(a.sequence, sequence) < distance(b.sequence, sequence);
    });
    if (!known->validated)
    {
        --m_onProbation;
        known->validated = true;
    }
    // The records stay in the ring until the next packet is kept, so what out points to stays readable.
    drop(*known);
    return count;
}

void SourceProbation::release()
{
    m_failed += m_onProbation;
    std::vector<Entry>().swap(m_entries);
    std::vector<uint16_t>().swap(m_index);
    std::vector<uint8_t>().swap(m_arena);
    m_next = 0;
    m_live = 0;
    m_onProbation = 0;
    m_write = 0;
    m_tail = 0;
    m_wrapAt = 0;
    m_records = 0;
    m_heldBytes = 0;
}
