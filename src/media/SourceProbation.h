#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The sources of an audio group that are not talkers yet. A new source is on probation until it has sent
// kMinSequential packets in sequence (RFC 3550, appendix A.1); until then it is one entry of a table of
// fixed size, the oldest entry giving way to a new one, and costs nothing else. Its last packet is held
// (up to kMaxHeldBytes) so that the talker's first words still reach its processor once it is admitted.
// A flood of made-up sources, which never send two packets in sequence, never gets past it.
//
// Owned by its group and used on "engineMainQ" only. The table's storage is made at its first use and
// given back by release.
class SourceProbation
{
public:
    static constexpr size_t kSlots = 2048;
    static constexpr uint16_t kMinSequential = 2;
    static constexpr size_t kMaxHeldBytes = 2048;

    enum Verdict_t
    {
        vOnProbation, // not (yet) in sequence: the packet is held
        vValidated    // in sequence kMinSequential times: the caller takes the source or holds the packet
    };

    SourceProbation();

    // One packet of a source that is not a talker, with the socket context it came on.
    Verdict_t feed(uint32_t ssrc, uint16_t sequence, uint64_t context, const uint8_t* data, size_t length);
    // Keeps this packet as the validated source's last one (the source waits for admission).
    void hold(uint32_t ssrc, uint64_t context, const uint8_t* data, size_t length);
    // Ends the probation of a validated source: its held packet, if any, goes to held (emptied otherwise)
    // with its context. False for a source not in the table.
    bool take(uint32_t ssrc, std::vector<uint8_t>* held, uint64_t* context);
    // Forgets every source and frees the storage; sources still on probation count as failed.
    void release();

    // Sources now on probation, and those that left the table before passing it.
    size_t onProbation() const
    {
        return m_onProbation;
    }
    uint64_t failed() const
    {
        return m_failed;
    }
    void resetFailed()
    {
        m_failed = 0;
    }
    bool isEmpty() const
    {
        return m_live == 0;
    }

private:
    struct Entry
    {
        uint32_t ssrc = 0;
        uint16_t lastSequence = 0;
        uint16_t remaining = 0; // packets in sequence still wanted; 0 once validated
        bool live = false;
        uint64_t context = 0;
        std::vector<uint8_t> held; // the last packet (capacity kept for the next source in this slot)
    };

    static constexpr size_t kIndexSize = 2 * kSlots; // a power of two, at most half full
    static constexpr uint16_t kNoSlot = 0xFFFF;

    size_t home(uint32_t ssrc) const;
    // The index position of ssrc, or the empty position where it would go.
    size_t find(uint32_t ssrc) const;
    void unindex(size_t position);
    Entry* lookup(uint32_t ssrc);
    void keep(Entry& entry, uint64_t context, const uint8_t* data, size_t length);
    void drop(Entry& entry);

    uint32_t m_hashFactor;
    std::vector<Entry> m_entries;  // in arrival order, round the ring
    std::vector<uint16_t> m_index; // open addressing: the slot of each live entry, kNoSlot when empty
    size_t m_next = 0;             // the slot the next new source takes (the oldest entry)
    size_t m_live = 0;
    size_t m_onProbation = 0;
    uint64_t m_failed = 0;
};
