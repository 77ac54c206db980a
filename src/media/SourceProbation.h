#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The sources of an audio group that are not talkers yet. A new source is on probation until a second packet
// arrives within a small window of sequence numbers around its first (RFC 3550, appendix A.1, with a window:
// up to two packets lost, or two packets swapped) and with a timestamp close to the first's; until then it is one entry
// of a table of fixed size, the oldest entry giving way to a new one. The packets a source sends meanwhile are held, so
// that once it is a talker its first words still reach its processor: a few per source, of any size a socket can
// receive, all of them together within one byte budget in which the oldest packet gives way. A flood of made-up
// sources, which never send a second packet close in sequence, never gets past it and costs at most the table and the
// budget.
//
// Owned by its group and used on "engineMainQ" only. The storage is made at its first use and given back by
// release.
class SourceProbation
{
public:
    static constexpr size_t kSlots = 2048;
    // A second packet passes probation up to this many sequence numbers ahead of the first (two lost) or
    // behind it (swapped).
    static constexpr uint16_t kAheadWindow = 3;
    static constexpr uint16_t kBehindWindow = 1;
    // Its RTP timestamp is at most this far from the first's, either way (a second at 48 kHz): a made-up source
    // whose numbers are random then passes about once in four billion second packets, not once in 16,000.
    static constexpr uint32_t kMaxTimestampStep = 48000;
    // Packets held per source (its latest ones), and the bytes the held packets of every source take together,
    // their bookkeeping included.
    static constexpr size_t kMaxHeldPackets = 4;
    static constexpr size_t kHeldBudgetBytes = size_t{1} << 20;
    static constexpr size_t kMaxPacketBytes = 65507;
    // A held packet is played only when it is at most this many sequence numbers before the packet that makes
    // its source a talker (or kBehindWindow after it): anything further is another transmission's.
    static constexpr uint16_t kHeldSpan = 8;

    enum Verdict_t
    {
        vOnProbation, // not (yet) passed: the packet is held (a repeat of a held one is not)
        vValidated    // passed: the caller admits the source (take) or holds the packet (hold)
    };

    // A held packet handed out by take: valid until the next call that changes the table.
    struct Held
    {
        const uint8_t* data = nullptr;
        size_t length = 0;
        uint16_t sequence = 0;
        uint64_t context = 0;
    };

    SourceProbation();

    // One packet of a source that is not a talker, with the socket context it came on and its arrival time.
    Verdict_t feed(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint64_t context, uint64_t nowMs,
                   const uint8_t* data, size_t length);
    // Holds this packet of a validated source that waits for admission (its oldest held one gives way past
    // kMaxHeldPackets).
    void hold(uint32_t ssrc, uint16_t sequence, uint64_t context, uint64_t nowMs, const uint8_t* data, size_t length);
    // Ends the probation of a source admitted with the packet of this sequence number. Its held packets that
    // arrived within maxAgeMs of now and lie just around that sequence number go to out (room for
    // kMaxHeldPackets) in sequence order; the others are dropped unplayed. Returns how many went to out, and
    // 0 for a source not in the table.
    size_t take(uint32_t ssrc, uint16_t sequence, uint64_t nowMs, uint64_t maxAgeMs, Held* out);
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
    // The bytes of the held packets that are still wanted, and what the held storage takes now.
    size_t heldBytes() const
    {
        return m_heldBytes;
    }
    size_t storageBytes() const
    {
        return m_arena.capacity();
    }

private:
    struct Entry
    {
        uint32_t ssrc = 0;
        uint16_t lastSequence = 0; // the reference of the window: the latest in sequence so far
        uint32_t lastTimestamp = 0;
        bool validated = false;
        bool live = false;
        uint8_t heldCount = 0;
        uint32_t held[kMaxHeldPackets] = {}; // arena offsets of its held packets, oldest first
    };

    static constexpr size_t kIndexSize = 2 * kSlots; // a power of two, at most half full
    static constexpr uint16_t kNoSlot = 0xFFFF;

    size_t home(uint32_t ssrc) const;
    // The index position of ssrc, or the empty position where it would go.
    size_t find(uint32_t ssrc) const;
    void unindex(size_t position);
    Entry* lookup(uint32_t ssrc);
    bool holds(const Entry& entry, uint16_t sequence) const;
    void keep(Entry& entry, uint16_t sequence, uint64_t context, uint64_t nowMs, const uint8_t* data, size_t length);
    void forget(Entry& entry, size_t index);
    void forgetAll(Entry& entry);
    void drop(Entry& entry);

    // The held packets live in one ring of bytes, each record a header and the packet, in arrival order: a new
    // record takes the place of the oldest ones.
    size_t reserve(size_t stride);
    void evictOldest();

    uint32_t m_hashFactor;
    std::vector<Entry> m_entries;  // in arrival order, round the ring
    std::vector<uint16_t> m_index; // open addressing: the slot of each live entry, kNoSlot when empty
    size_t m_next = 0;             // the slot the next new source takes (the oldest entry)
    size_t m_live = 0;
    size_t m_onProbation = 0;
    uint64_t m_failed = 0;

    std::vector<uint8_t> m_arena; // kHeldBudgetBytes reserved at the first packet held
    size_t m_write = 0;           // where the next record goes
    size_t m_tail = 0;            // the oldest record
    size_t m_wrapAt = 0;          // the end of the records before m_write went back to 0
    size_t m_records = 0;         // records in the ring, wanted or not
    size_t m_heldBytes = 0;
};
