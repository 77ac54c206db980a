// SAP group adverts: the writer's datagrams, the reader's refusals and what the manager makes of
// adverts heard.
#include "net/discovery/SapAdverts.h"

#include "DiscoveryTestSupport.h"
#include "config/Document.h"
#include "media/BlobPacket.h"
#include "net/discovery/DiscoveryManager.h"
#include "runtime/PCapper.h"
#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using SapBytes = std::vector<uint8_t>;

// The tests leave the key in the configuration alone, so the manager signs and checks with the
// same key that the hand-built datagrams use.
const std::string kKey = ConfigurationObjects::DiscoverySap::kDefaultAdvertKey;
const char* const kNode = "NODE-A";
const char* const kTool = "Vocade Engine test";

// SHA-256 of the key and the lines, as 64 upper-case hex digits: worked out apart from the code under test.
std::string digestOf(const std::string& key, const std::vector<std::string>& lines)
{
    std::string text = key;
    for (const std::string& line : lines)
    {
        text += line;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return Utils::bytesToHexString(digest, sizeof(digest));
}

// Recipe for a hand-built datagram. The defaults describe an advert the reader accepts once lines
// are filled in, so a test changes just the field whose refusal it wants to see.
struct AdvertLayout
{
    std::vector<std::string> lines; // without the digest line
    std::string key = kKey;
    // SAP's first byte: the top three bits are the version, here 1, and the five below it are
    // single-bit fields, all clear. The flags rows in readerRows() set them one by one.
    uint8_t flags = 0x20;
    uint8_t authLength = 0;
    bool zeroHash = false;
    std::string payloadType = "application/vnd.corvaxa.zop";
    bool digest = true;
    size_t digestAt = SIZE_MAX;           // index among the lines; SIZE_MAX puts it last
    std::vector<std::string> signedLines; // lines the digest covers when they differ from lines
};

// Joins the lines into SDP text, each ended by CRLF. The digest is worked out over the bare lines,
// without CRLF and without the digest line itself, so the place where that line is inserted does
// not change its value.
std::string sdpOf(const AdvertLayout& layout)
{
    std::vector<std::string> lines = layout.lines;
    if (layout.digest)
    {
        // An empty signedLines means "same as lines". Filling it in makes a digest that belongs to
        // other content than what is sent.
        const std::string line =
            "a=vocadedigest:" + digestOf(layout.key, layout.signedLines.empty() ? layout.lines : layout.signedLines);
        // The bound is tested first, so SIZE_MAX never reaches the iterator arithmetic. With
        // digestAt 1 the digest line lands between the first and second lines.
        lines.insert(layout.digestAt >= lines.size() ? lines.end() : lines.begin() + static_cast<long>(layout.digestAt),
                     line);
    }
    std::string sdp;
    for (const std::string& line : lines)
    {
        sdp += line + "\r\n";
    }
    return sdp;
}

// Builds the wire form: flags, authentication length, hash with the high byte first, four origin
// bytes, payload type, a zero byte, then the SDP. With the default 27-character payload type the
// SDP starts at 8 + 27 + 1 = 36, an offset several tests use directly.
SapBytes datagramOf(const AdvertLayout& layout, const uint8_t origin[4] = nullptr)
{
    const std::string sdp = sdpOf(layout);
    // The CRC goes in as it comes. Unlike the writer, this helper does not turn a CRC of 0 into 1.
    const uint16_t hash = layout.zeroHash ? 0 : Utils::crc16(reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size());
    SapBytes d = {layout.flags, layout.authLength, static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash & 0xFF)};
    const uint8_t zero[4] = {0, 0, 0, 0};
    d.insert(d.end(), origin != nullptr ? origin : zero, (origin != nullptr ? origin : zero) + 4);
    d.insert(d.end(), layout.payloadType.begin(), layout.payloadType.end());
    d.push_back(0);
    d.insert(d.end(), sdp.begin(), sdp.end());
    return d;
}

// Appends the session lines in the order the writer emits them. The order matters twice: the
// digest covers the lines in sequence, and one test compares whole datagrams byte for byte.
std::vector<std::string> standardLines(const std::vector<std::string>& groupLines)
{
    std::vector<std::string> lines = groupLines;
    lines.push_back("t=0 0");
    lines.push_back(std::string("a=vocadenode:") + kNode);
    lines.push_back(std::string("a=tool:") + kTool);
    return lines;
}

// Blob packets whose loaded bytes the test keeps.
class RecordingAllocator : public IPooledPacket::IAllocator
{
public:
    // Each packet keeps a pointer back to this allocator, so the allocator has to outlive the
    // packets it hands out.
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
    {
        if (type != IPooledPacket::pptBlobPacket || refuse)
        {
            return nullptr;
        }
        return new Recording(this);
    }
    // Returns a copy made under the lock, so a test can walk the result while further packets are
    // being loaded.
    std::vector<SapBytes> datagrams() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_datagrams;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_datagrams.clear();
    }
    // While true, every request gets null, which plays the part of running out of packets.
    bool refuse = false;

private:
    class Recording : public BlobPacket
    {
    public:
        explicit Recording(RecordingAllocator* owner) : m_owner(owner)
        {}
        // Recording happens when a packet is loaded, not when it is sent. That is why the tests
        // can inspect adverts although no socket is open.
        void assignBuffer(const uint8_t* data, size_t length) override
        {
            BlobPacket::assignBuffer(data, length);
            std::lock_guard<std::mutex> guard(m_owner->m_lock);
            m_owner->m_datagrams.emplace_back(data, data + length);
        }

    private:
        RecordingAllocator* m_owner;
    };

    // Mutable because the const datagrams() has to lock it too.
    mutable std::mutex m_lock;
    std::vector<SapBytes> m_datagrams;
};

class DiscoverySapTest : public DiscoveryManagerFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the lines after it use its manager.
        DiscoveryManagerFixture::SetUp();
        manager->setPooledPacketAllocator(&allocator);
        manager->setAdvertisedNodeId(kNode);
        manager->setAdvertisedTool(kTool);
    }
    // SAP configured (not started, so no socket) with advertising every 20 s, patched by sapPatch.
    void configure(const nlohmann::json& sapPatch = nlohmann::json::object())
    {
        nlohmann::json sap = {
            {"enabled", true}, {"interfaceName", "lo"}, {"advertising", {{"enabled", true}, {"intervalMs", 20000}}}};
        // A merge patch works key by key through nested objects: patching advertising with only
        // enabled=false keeps intervalMs at 20000.
        sap.merge_patch(sapPatch);
        ConfigurationObjects::DiscoveryConfiguration configuration;
        from_json(nlohmann::json{{"sap", sap}}, configuration);
        // The lambda refers to a local configuration and the tests look at results straight
        // afterwards, so onQueue has to finish the work before it returns. A failed ASSERT inside
        // leaves only the lambda, not the calling test.
        onQueue([&] { ASSERT_TRUE(manager->configure(&configuration)); });
    }
    // Counts errors as well as warnings, so a result of 0 means neither was logged.
    size_t warnings()
    {
        size_t n = 0;
        for (const auto& line : log.lines())
        {
            n += line.level == ILogger::lWarning || line.level == ILogger::lError ? 1 : 0;
        }
        return n;
    }
    // Hands bytes straight to the manager's reader on its queue, in place of a socket receive.
    void read(const SapBytes& datagram)
    {
        onQueue([&] { manager->readSap(datagram.data(), datagram.size()); });
    }

    RecordingAllocator allocator;
};

// Checks the writer against a datagram built independently by datagramOf(). The groups are
// registered as g-six, then g-four, yet are expected with g-four first. The group with equal
// receive and transmit ends takes the short form; the other has a comma after the type and both
// address and port pairs.
TEST_F(DiscoverySapTest, DueGroupsShareOneDatagramByteForByte)
{
    configure();
    onQueue([this] {
        manager->advertiseGroup("g-six", 3, "239.1.1.2", 6000, "239.1.1.3", 6002);
        manager->advertiseGroup("g-four", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    });
    // A full interval is long enough for both groups to be due in the same housekeeping run, which
    // is what lets them share a datagram.
    housekeepAfter(20000);
    const std::vector<SapBytes> sent = allocator.datagrams();
    ASSERT_EQ(1u, sent.size());

    AdvertLayout layout;
    layout.lines = standardLines(
        {"a=vocadegroup:g-four 1 239.1.1.1 5000", "a=vocadegroup:g-six 3, 239.1.1.2 6000 239.1.1.3 6002"});
    // The originating source is the configured SAP address, the group address by default.
    const uint8_t origin[4] = {224, 2, 127, 254};
    const SapBytes expected = datagramOf(layout, origin);
    // On failure, prints only the SDP text, which starts at byte 36.
    EXPECT_EQ(expected, sent[0]) << std::string(sent[0].begin() + 36, sent[0].end());
    EXPECT_EQ(0x20, sent[0][0]);
    EXPECT_TRUE(log.contains("sending sap/sdp advert \n"));

    // Nothing is due again before half an interval.
    housekeepAfter(9000);
    EXPECT_EQ(1u, allocator.datagrams().size());
}

// Recording needs a packet, so the recorder could not show a datagram here anyway. The evidence is
// the logged error, and that housekeeping gets through a null packet.
TEST_F(DiscoverySapTest, WithoutAPacketNothingIsSent)
{
    configure();
    allocator.refuse = true;
    onQueue([this] { manager->advertiseGroup("g", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
    housekeepAfter(20000);
    EXPECT_TRUE(log.contains("could not allocate a packet for sap/sdp advert", ILogger::lError));
}

// Calls the writer directly, without a manager. The origin field holds four bytes, so an IPv6 or
// empty address is written as zeros instead of being cut down.
TEST(DiscoverySapWriter, OriginatingSourceIsTheConfiguredIpv4AddressOrZero)
{
    struct Row
    {
        const char* address;
        std::vector<uint8_t> origin;
    };
    const Row rows[] = {{"224.2.127.254", {224, 2, 127, 254}}, {"ff0e::2:7ffe", {0, 0, 0, 0}}, {"", {0, 0, 0, 0}}};
    for (const Row& row : rows)
    {
        // Starts false so that the later check proves the writer set it.
        bool digested = false;
        const auto adverts =
            SapAdverts::buildAdverts({"a=vocadegroup:G 1 a 1"}, kNode, kTool, kKey, row.address, digested);
        ASSERT_EQ(1u, adverts.size());
        EXPECT_TRUE(digested);
        EXPECT_EQ(row.origin, SapBytes(adverts[0].datagram.begin() + 4, adverts[0].datagram.begin() + 8))
            << row.address;
    }
}

// One datagram for the reader with the warning and group ids it should lead to.
struct ReaderRow
{
    const char* name;
    AdvertLayout layout;
    SapBytes raw;                   // used instead of layout when not empty
    const char* warning;            // null: none expected
    std::vector<std::string> heard; // ids reported, in order
};

// Builds the table for ReaderTable. Most rows start from an acceptable advert and spoil one thing,
// so the expected warning can be tied to that one change.
std::vector<ReaderRow> readerRows()
{
    const std::vector<std::string> good =
        standardLines({"a=vocadegroup:G1 1 239.1.1.1 5000", "a=vocadegroup:G2 3, 239.1.1.2 6000 239.1.1.3 6002"});
    std::vector<ReaderRow> rows;
    // The layout is taken by value, so base stays intact for later rows, and raw is left empty so
    // that the layout is used.
    auto add = [&rows](const char* name, AdvertLayout layout, const char* warning, std::vector<std::string> heard) {
        rows.push_back(ReaderRow{name, std::move(layout), SapBytes(), warning, std::move(heard)});
    };
    AdvertLayout base;
    base.lines = good;
    add("accepted", base, nullptr, {"G1", "G2"});
    {
        // Seven bytes is one short of the fixed eight-byte header. The raw bytes win over base,
        // which only fills the field.
        ReaderRow row{"sevenBytes", base, SapBytes{0x20, 0, 1, 2, 0, 0, 0}, "inbound sap packet is too small", {}};
        rows.push_back(row);
    }
    // The first five values are 0x20 with one more bit set, for example 0x24 = 0x20 + 0x04 for the
    // message type. The last, 0x40, has all five bits clear but puts 2 in the version bits.
    const std::pair<uint8_t, const char*> flags[] = {
        {0x24, "inbound sap packet has an invalid or unsupported 'messageType' field"},
        {0x30, "inbound sap packet has an invalid or unsupported address type"},
        {0x28, "inbound sap packet has an invalid or unsupported 'reserved' field"},
        {0x22, "inbound sap packet has an invalid or unsupported 'encrypted' field"},
        {0x21, "inbound sap packet has an invalid or unsupported 'compressed' field"},
        {0x40, "inbound sap packet has an invalid or unsupported version"},
    };
    for (const auto& flag : flags)
    {
        AdvertLayout layout = base;
        layout.flags = flag.first;
        add("flags", layout, flag.second, {});
    }
    {
        AdvertLayout layout = base;
        // No authentication data is added to match; the non-zero length alone is enough for a
        // refusal.
        layout.authLength = 1;
        add("authLength", layout, "inbound sap packet has an invalid or unsupported 'auth_len' field", {});
    }
    {
        AdvertLayout layout = base;
        layout.zeroHash = true;
        add("hashZero", layout, "inbound sap packet has an invalid or unsupported 'hash' field", {});
    }
    {
        AdvertLayout layout;
        // With no lines and no digest the SDP is empty, so the datagram ends at byte 36, right
        // after the zero that closes the payload type.
        layout.digest = false;
        add("noSdp", layout, "inbound sap packet failed size check #1", {});
    }
    {
        AdvertLayout layout = base;
        layout.payloadType = "application/sdp";
        // Pads 15 characters to 27, the length of the expected type. Only the content differs, and
        // the SDP still starts at byte 36.
        layout.payloadType.resize(27, 'x');
        add("anotherType", layout, "inbound sap packet has an invalid or unsupported payload mime type", {});
    }
    {
        AdvertLayout layout = base;
        // The digest is made for the original order and the lines are then swapped. The hash is
        // computed from the swapped text, so the digest is what fails.
        layout.signedLines = good;
        std::swap(layout.lines[0], layout.lines[1]);
        add("reorderedLines", layout, "digest does not check out", {});
    }
    {
        AdvertLayout layout = base;
        // The digest line now follows the first group line. The advert is still accepted, because
        // the digest covers the other lines in their unchanged order.
        layout.digestAt = 1;
        add("movedDigestLine", layout, nullptr, {"G1", "G2"});
    }
    {
        AdvertLayout layout;
        // The digest is right, but nothing names the sending node, so the group is passed over
        // without a warning.
        layout.lines = {"a=vocadegroup:G1 1 239.1.1.1 5000", "t=0 0"};
        add("noNodeLine", layout, nullptr, {});
    }
    {
        AdvertLayout layout = base;
        layout.key = "{00000000-0000-0000-0000-000000000000}";
        add("anotherKey", layout, "digest does not check out", {});
    }
    {
        AdvertLayout layout;
        // Ids are reported in upper case, whatever case they were sent in.
        layout.lines = standardLines({"a=vocadegroup:low-er 1 239.1.1.1 5000"});
        add("lowerCaseId", layout, nullptr, {"LOW-ER"});
    }
    {
        AdvertLayout layout;
        // Surplus tokens cost a warning but not the group.
        layout.lines = standardLines({"a=vocadegroup:G7 3, 239.1.1.2 6000 239.1.1.3 6002 more tokens"});
        add("extraTokens", layout, "sap group advert extended beyond understood tokens", {"G7"});
    }
    {
        AdvertLayout layout;
        // 70000 is above the highest port, 65535. Only that line is dropped; the group after it is
        // still reported.
        layout.lines = standardLines({"a=vocadegroup:BAD 1 239.1.1.1 70000", "a=vocadegroup:OK 1 239.1.1.1 5000"});
        add("port70000", layout, "cannot understand sap/sdp [a=vocadegroup:BAD 1 239.1.1.1 70000]", {"OK"});
    }
    {
        AdvertLayout layout;
        layout.lines = standardLines({"x=unknown"});
        add("unknownLine", layout, "cannot understand sap/sdp [x=unknown]", {});
    }
    return rows;
}

// Runs every row through one configured manager. The event kind is checked as well as the id, so a
// group left over from an earlier row would show up as a rediscovery and fail.
TEST_F(DiscoverySapTest, ReaderTable)
{
    configure();
    for (const ReaderRow& row : readerRows())
    {
        SCOPED_TRACE(row.name);
        log.clear();
        listener.clear();
        onQueue([this] { manager->stop(); }); // empties the heard groups
        // Cleared a second time to drop whatever stop() itself reported about the groups it
        // emptied.
        listener.clear();
        read(row.raw.empty() ? datagramOf(row.layout) : row.raw);
        std::vector<std::string> heard;
        for (const auto& event : listener.events())
        {
            EXPECT_EQ("groupDiscovered", event.kind);
            heard.push_back(event.id);
        }
        EXPECT_EQ(row.heard, heard);
        if (row.warning != nullptr)
        {
            // Exactly one such warning is required. Rows without an expected warning must log no
            // warning or error at all.
            EXPECT_EQ(1u, log.count(row.warning, ILogger::lWarning)) << row.warning;
        }
        else
        {
            EXPECT_EQ(0u, warnings());
        }
    }
}

// Checks the reported JSON and then the ageing by time since the last hearing. The short line form
// gives one address and port, reported for both rx and tx.
TEST_F(DiscoverySapTest, HeardGroupsCarryRxAndTxAndAgeOut)
{
    configure({{"ageTimeoutMs", 25000}, {"advertising", {{"enabled", false}}}});
    AdvertLayout layout;
    layout.lines =
        standardLines({"a=vocadegroup:FOUR 1 239.1.1.1 5000", "a=vocadegroup:SIX 3, 239.1.1.2 6000 239.1.1.3 6002"});
    read(datagramOf(layout));
    const auto events = listener.events();
    ASSERT_EQ(2u, events.size());
    // Both sides are parsed before comparing, so key order and spacing do not matter.
    EXPECT_EQ(
        nlohmann::json::parse(
            R"({"id":"FOUR","type":1,"rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000}})"),
        nlohmann::json::parse(events[0].json));
    EXPECT_EQ(
        nlohmann::json::parse(
            R"({"id":"SIX","type":3,"rx":{"address":"239.1.1.2","port":6000},"tx":{"address":"239.1.1.3","port":6002}})"),
        nlohmann::json::parse(events[1].json));

    // Hearing the advert again at 20 s restarts the age. At 44 s only 24 s have passed since then,
    // so both groups stay; at 45 s the silence reaches the 25 s timeout exactly and both go.
    housekeepAfter(20000);
    read(datagramOf(layout));
    EXPECT_EQ(2u, listener.count("groupRediscovered"));
    housekeepAfter(24000);
    EXPECT_EQ(0u, listener.count("groupUndiscovered"));
    housekeepAfter(1000);
    EXPECT_EQ(2u, listener.count("groupUndiscovered"));
    EXPECT_EQ(0u, manager->getCounts().sapGroups);
}

// The manager reads back a datagram it wrote itself. Ids registered in lower case return in upper
// case, and the separate transmit address and port survive the trip.
TEST_F(DiscoverySapTest, WriterToReaderRoundTrip)
{
    configure();
    onQueue([this] {
        manager->advertiseGroup("rt-a", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("rt-b", 3, "239.1.1.2", 6000, "239.1.1.3", 6002);
    });
    housekeepAfter(20000);
    const auto sent = allocator.datagrams();
    ASSERT_EQ(1u, sent.size());
    read(sent[0]);
    const auto events = listener.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("RT-A", events[0].id);
    EXPECT_EQ("RT-B", events[1].id);
    const auto six = nlohmann::json::parse(events[1].json);
    EXPECT_EQ("239.1.1.3", six["tx"]["address"]);
    EXPECT_EQ(6002, six["tx"]["port"]);
}

TEST_F(DiscoverySapTest, AnotherNodesAdvertPostponesOursUnlessAlwaysAdvertising)
{
    struct Row
    {
        bool alwaysAdvertise;
        const char* ownId;
        bool postponed;
    };
    const Row rows[] = {
        {false, "OWN", true},
        {true, "OWN", false},
        // Heard ids are upper-cased first, so an own id with lower-case letters never matches.
        {false, "own", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.ownId) + (row.alwaysAdvertise ? " always" : ""));
        // Each row starts without the group heard in the row before.
        onQueue([this] { manager->stop(); });
        configure({{"advertising", {{"alwaysAdvertise", row.alwaysAdvertise}}}});
        onQueue([&] { manager->advertiseGroup(row.ownId, 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
        DiscoveryManager::AdvertSchedule before{};
        ASSERT_TRUE(manager->getAdvertSchedule(row.ownId, before));
        // The clock is moved without running housekeeping, and by less than half an interval, so
        // only the advert read next can change the schedule.
        clock.nowMs += 9000;
        AdvertLayout layout;
        layout.lines = standardLines({"a=vocadegroup:own 1 239.1.1.1 5000"});
        read(datagramOf(layout));
        DiscoveryManager::AdvertSchedule after{};
        ASSERT_TRUE(manager->getAdvertSchedule(row.ownId, after));
        if (row.postponed)
        {
            // Postponing picks a new time between half and one whole interval from now. Counted
            // from registration, with the clock at 9000, that is from 19000 up to but not
            // including 29000.
            EXPECT_GE(after.sapNextMs, clock.nowMs + 10000);
            EXPECT_LT(after.sapNextMs, clock.nowMs + 20000);
        }
        else
        {
            EXPECT_EQ(before.sapNextMs, after.sapNextMs);
        }
    }
}

// Each group line takes 49 bytes with its CRLF, so 300 of them need 14700 bytes, too many for one
// advert. Every datagram must stay within the limit and be readable alone, with its own node line
// and digest.
TEST_F(DiscoverySapTest, ManyDueGroupsSpreadOverCompleteAdverts)
{
    configure();
    onQueue([this] {
        for (int i = 0; i < 300; ++i)
        {
            // Starting at 1000 keeps every id the same length.
            const std::string id = "split-group-" + std::to_string(1000 + i);
            manager->advertiseGroup(id.c_str(), 1, "239.1.1.1", 5000 + i, "239.1.1.1", 5000 + i);
        }
    });
    housekeepAfter(20000);
    const auto sent = allocator.datagrams();
    ASSERT_GT(sent.size(), 1u);
    // A multiset keeps repeats. A total of 300 with each id present once shows that no group was
    // lost or sent twice.
    std::multiset<std::string> ids;
    for (const SapBytes& datagram : sent)
    {
        EXPECT_LE(datagram.size(), SapAdverts::kMaxAdvertBytes);
        SapAdverts::Heard heard;
        ASSERT_TRUE(SapAdverts::readAdvert("test", this, datagram.data(), datagram.size(), kKey, heard));
        EXPECT_EQ(kNode, heard.nodeId);
        for (const auto& group : heard.groups)
        {
            ids.insert(group.id);
        }
    }
    ASSERT_EQ(300u, ids.size());
    for (int i = 0; i < 300; ++i)
    {
        EXPECT_EQ(1u, ids.count("SPLIT-GROUP-" + std::to_string(1000 + i)));
    }
}

TEST_F(DiscoverySapTest, ACrcOfZeroGoesOutAsOne)
{
    configure();
    // An id found beforehand: with this node, tool and key, its advert's SDP has a CRC-16 of 0.
    onQueue([this] { manager->advertiseGroup("CRC-68629", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
    housekeepAfter(20000);
    const auto sent = allocator.datagrams();
    ASSERT_EQ(1u, sent.size());
    const SapBytes& datagram = sent[0];
    // Guards the premise of the test. The digest is part of the SDP, so a change to the node,
    // tool, key or line format alters the CRC, and another id then has to be found.
    ASSERT_EQ(0u, Utils::crc16(datagram.data() + 36, datagram.size() - 36));
    EXPECT_EQ(0, datagram[2]);
    // The header carries 1 because the reader refuses a hash of 0. It also accepts this advert
    // although 1 is not the CRC of its SDP.
    EXPECT_EQ(1, datagram[3]);
    read(datagram);
    EXPECT_EQ(1u, listener.count("groupDiscovered", "CRC-68629"));
}

TEST_F(DiscoverySapTest, GroupsWhoseLineWouldMisleadAreLeftOut)
{
    configure();
    const std::string longId(120, 'L');
    onQueue([&] {
        manager->advertiseGroup(longId.c_str(), 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("with space", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("crlf\r\na=vocadegroup:FAKE", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("spaced-address", 1, "239.1.1.1 1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("fine", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    });
    // Checked before any housekeeping: the warnings come at registration.
    EXPECT_EQ(4u, log.count("cannot be advertised over sap", ILogger::lWarning));
    // Two full intervals give two adverts, so the later checks cover a repeat as well as the first
    // sending.
    housekeepAfter(20000);
    housekeepAfter(20000);
    const auto sent = allocator.datagrams();
    ASSERT_EQ(2u, sent.size());
    for (const SapBytes& datagram : sent)
    {
        SapAdverts::Heard heard;
        ASSERT_TRUE(SapAdverts::readAdvert("test", this, datagram.data(), datagram.size(), kKey, heard));
        ASSERT_EQ(1u, heard.groups.size());
        EXPECT_EQ("FINE", heard.groups[0].id);
    }
    // Warned once per group, not at every advert.
    EXPECT_EQ(4u, log.count("cannot be advertised over sap", ILogger::lWarning));
}

// Sends 100 batches of 100 ids, FLOOD-0 to FLOOD-9999, all different. The clock stands still, so
// no group ages out to make room, and the limit is warned about once, not for each id turned away.
TEST_F(DiscoverySapTest, AFloodOfIdsStopsAtTheCap)
{
    configure({{"advertising", {{"enabled", false}}}});
    for (int batch = 0; batch < 100; ++batch)
    {
        std::vector<std::string> groups;
        for (int i = 0; i < 100; ++i)
        {
            groups.push_back("a=vocadegroup:FLOOD-" + std::to_string(batch * 100 + i) + " 1 239.1.1.1 5000");
        }
        AdvertLayout layout;
        layout.lines = standardLines(groups);
        read(datagramOf(layout));
    }
    EXPECT_EQ(DiscoveryManager::kMaxSapGroups, manager->getCounts().sapGroups);
    EXPECT_EQ(DiscoveryManager::kMaxSapGroups, listener.count("groupDiscovered"));
    EXPECT_EQ(1u, log.count("groups heard over sap are at their limit", ILogger::lWarning));
}

// A standard analyser reads a written advert as SAP carrying our lines.
TEST_F(DiscoverySapTest, TsharkDecodesACapturedAdvert)
{
    const char* const tshark = "/usr/bin/tshark";
    // The command below also relies on the timeout tool, so the test is skipped when either
    // program is absent.
    if (::access(tshark, X_OK) != 0 || std::system("command -v timeout >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "tshark is not installed";
    }
    configure();
    onQueue([this] {
        manager->advertiseGroup("cap-a", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        manager->advertiseGroup("cap-b", 3, "239.1.1.2", 6000, "239.1.1.3", 6002);
    });
    housekeepAfter(20000);
    const auto sent = allocator.datagrams();
    ASSERT_EQ(1u, sent.size());
    ScratchDirectory directory;
    const std::string path = directory.path() + "/sap.pcap";
    {
        // The inner block destroys the capper, and so finishes with the file, before tshark opens
        // it.
        PCapper capper;
        ASSERT_TRUE(capper.open(path.c_str(), true, 0));
        capper.writeRecord(sent[0].data(), sent[0].size());
    }
    // The -d option makes tshark treat UDP port 999 as SAP. Semicolons separate the fields, and
    // occurrence=a with the '|' aggregator prints every session attribute, not just one.
    const std::string command = std::string("timeout 60 ") + tshark + " -n -r '" + path +
                                "' -d udp.port==999,sap -T fields -E separator=';' -E occurrence=a -E aggregator='|'"
                                " -e sap.flags -e sap.message_identifier_hash -e sap.originating_source"
                                " -e sap.payload_type -e sdp.session_attr 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char chunk[512];
    size_t got = 0;
    // The pipe is drained before pclose() waits for the command, so tshark cannot stall on a full
    // pipe.
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    {
        output.append(chunk, got);
    }
    // The status is non-zero if tshark fails or the 60 s limit cuts it off.
    ASSERT_EQ(0, ::pclose(pipe)) << output;
    char hash[16];
    std::snprintf(hash, sizeof(hash), "0x%02x%02x", sent[0][2], sent[0][3]);
    const std::string sdp(sent[0].begin() + 36, sent[0].end());
    // Skips the 15 characters of the prefix and takes the 64 hex digits. The digest comes from the
    // datagram itself, so this test checks the decoding, not the digest's value.
    const std::string digest = sdp.substr(sdp.find("a=vocadedigest:") + 15, 64);
    // tshark prints attributes without their "a=", and the "t=0 0" line is absent because it is
    // not an attribute.
    const std::string expected =
        std::string("0x20;") + hash +
        ";224.2.127.254;application/vnd.corvaxa.zop;"
        "vocadegroup:cap-a 1 239.1.1.1 5000|vocadegroup:cap-b 3, 239.1.1.2 6000 239.1.1.3 6002|"
        "vocadenode:NODE-A|tool:Vocade Engine test|vocadedigest:" +
        digest + "\n";
    EXPECT_EQ(expected, output);
}

} // namespace
