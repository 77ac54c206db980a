// Datagrams reach audio groups through their own sockets on 127.0.0.1: what each kind of datagram does
// to the group's events, counters, talkers and playout.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

namespace {

using namespace RxTest;

// The log check after the table spells this value in decimal, ssrc=1358954497, so the two change
// together. The priority row takes kTalker + 1 as its second source.
constexpr uint32_t kTalker = 0x51000001;

// Picks the branch of the send switch in the test. The two socket routes read their port from the
// row's patched document, so rtcp works just for a row whose patch adds rtcpPresenceRx.
enum class Via
{
    main,
    rtcp,
    direct // handed to onPacketReceived on this thread (no socket to reach)
};

struct Sent
{
    Via via;
    Bytes bytes;
};

// One table row, used in a fixed order: patch edits the JSON before the group is created, setup
// runs on the created group before it joins, datagrams is called with the live group so that it
// can read the group's own SSRC, and check runs once counted datagrams have arrived. The last two
// fields have defaults, so a row can leave them out.
struct RxRow
{
    const char* name;
    std::function<void(Json&)> patch;
    // Vector order is arrival order, because the test waits for each counted datagram before it
    // sends the next.
    std::function<std::vector<Sent>(Group*)> datagrams;
    // Datagrams the group's task counts (rangers are dropped before it).
    uint64_t counted;
    std::function<void(Rig&, Group*, const std::string&)> check;
    // A row that sets this to false has no socket to send to and must use Via::direct.
    bool join = true;
    std::function<void(Rig&, Group*)> setup = {};
};

Sent onMain(Bytes bytes)
{
    return Sent{Via::main, std::move(bytes)};
}

// Enough packets (160 ms) for the talker's buffer to start playing.
constexpr uint64_t kBurst = 8;
// Builds kBurst packets with consecutive sequence numbers. The playout checks rely on rtp filling
// the samples with the sequence number: a burst from 100 is heard as 100, then 101, then 102.
std::vector<Sent> burst(uint32_t ssrc, uint16_t first, uint8_t payloadType = kPcm, const Talker* talker = nullptr)
{
    std::vector<Sent> out;
    for (uint16_t i = 0; i < kBurst; ++i)
    {
        // The sum is computed as int, so the cast brings it back to 16 bits and 65535 is followed
        // by 0, as RTP sequence numbers do.
        out.push_back(onMain(rtp(ssrc, static_cast<uint16_t>(first + i), payloadType, talker)));
    }
    return out;
}

// The events a row must have raised, in order, and nothing else of the receive kind.
void expectEvents(Rig& rig, const std::string& id, const std::vector<std::string>& expected)
{
    std::vector<std::string> got;
    for (const std::string& name : rig.names(id))
    {
        // Join events depend on whether the row joined, not on its datagrams. Everything else
        // stays in the list, health reports included, so an unexpected event or a repeated one
        // fails the comparison.
        if (name != "onGroupJoined" && name != "onGroupConnected")
        {
            got.push_back(name);
        }
    }
    EXPECT_EQ(expected, got);
}

size_t processors(Rig& rig, Group* group)
{
    size_t n = 0;
    // The lambda writes a local by reference, so this helper depends on run having finished the
    // lambda when it returns. The other reads of group state in the rows work the same way.
    rig.run([&] { n = group->getActiveInboundCount(); });
    return n;
}

ConfigurationObjects::GroupHealthReport health(Rig& rig, Group* group)
{
    ConfigurationObjects::GroupHealthReport copy;
    // Copied inside run, so the caller compares a snapshot and not counters the group may still be
    // changing.
    rig.run([&] { copy = group->getHealthCounters(); });
    return copy;
}

// The node id defaults to kPeerNode, which the ignore and volume rules match on. Two talkers made
// with different aliases therefore still share a node id.
Talker named(const std::string& alias, uint8_t priority = 0, const std::string& nodeId = kPeerNode)
{
    Talker talker;
    talker.alias = alias;
    talker.priority = priority;
    talker.nodeId = nodeId;
    talker.txId = 77;
    return talker;
}

// CBC carries no check of its own: about one datagram in 256 sealed under another password still ends in
// valid padding and opens, to noise, under the receiver's. This one is sealed under the sender's password
// so that the receiver's refuses it, as nearly every such datagram is.
Bytes encryptedWithAndRefusedBy(const std::string& sender, const std::string& receiver, const Bytes& clear)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        Bytes sealed = groupCrypt(sender, clear, true);
        // An empty result is how groupCrypt shows that the password did not open the datagram. At
        // about 1 in 256 per try, a second attempt is seldom needed and 100 failures in a row are
        // not a matter of chance.
        if (groupCrypt(receiver, sealed, false).empty())
        {
            return sealed;
        }
    }
    // ASSERT macros need a function returning void, so the failure is recorded here and the caller
    // carries on with an empty datagram.
    ADD_FAILURE() << "every datagram sealed under the other password opened under the receiver's";
    return {};
}

std::vector<RxRow> rows()
{
    // The lambdas below capture this by value because they run after rows() has returned, when a
    // reference would dangle.
    const Talker alice = named("alice");
    auto none = [](Json&) {};
    return {
        {"talker plays its packets in order", none, [alice](Group*) { return burst(kTalker, 100, kPcm, &alice); },
         kBurst,
         [](Rig& rig, Group* group, const std::string& id) {
             // Eight packets with the same talker raise the speakers event once: it follows a
             // change of talker, not each packet.
             expectEvents(rig, id, {"onGroupRxStarted", "onGroupRxSpeakersChanged"});
             const std::vector<int16_t> heard = rig.poll(group, kTalker, 3 * kPacketSamples);
             // Guards the indexing below. A failed ASSERT leaves just this lambda, so the test
             // still goes on to its packet count and the next row.
             ASSERT_EQ(3 * kPacketSamples, heard.size());
             EXPECT_EQ(100, heard.front());
             // The first sample of the second packet. With front() and back() this pins the order
             // across three packets: 100, 101, 102.
             EXPECT_EQ(101, heard[kPacketSamples]);
             EXPECT_EQ(102, heard.back());
             const Json talkers = Json::parse(rig.eventsNamed(id, "onGroupRxSpeakersChanged")[0].document);
             EXPECT_EQ("alice", talkers["list"][0]["alias"]);
             EXPECT_EQ(kPeerNode, talkers["list"][0]["nodeId"]);
             bool active = false;
             uint64_t last = 0;
             rig.run([&] {
                 active = group->isReceptionActive();
                 last = group->getLastRxTickMs();
             });
             EXPECT_TRUE(active);
             EXPECT_EQ(kStartMs, last);
         }},
        {"own SSRC is dropped", none, [](Group* g) { return std::vector<Sent>{onMain(rtp(g->getSsrc(), 1))}; }, 1,
         [](Rig& rig, Group* group, const std::string& id) {
             // The datagram still counts as received; it is dropped before an inbound processor or
             // an event comes of it.
             expectEvents(rig, id, {});
             EXPECT_EQ(0u, processors(rig, group));
         }},
        {"own SSRC heard with allowLoopback", [](Json& g) { g["allowLoopback"] = true; },
         [](Group* g) {
             // Two packets, because a new source is held on probation after its first. They carry
             // no talker, hence a start event without a speakers event.
             return std::vector<Sent>{onMain(rtp(g->getSsrc(), 1)), onMain(rtp(g->getSsrc(), 2))};
         },
         2,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupRxStarted"});
             EXPECT_EQ(1u, processors(rig, group));
         }},
        {"ignored node id",
         [](Json& g) {
             g["ignoreSources"] = Json::array({{{"nodeId", kPeerNode}}});
         },
         [alice](Group*) {
             // Two packets would be enough to start an ordinary source, so the silence checked
             // below comes from the ignore rule and not from probation.
             return std::vector<Sent>{onMain(rtp(kTalker, 1, kPcm, &alice)), onMain(rtp(kTalker, 2, kPcm, &alice))};
         },
         2,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {});
             EXPECT_TRUE(rig.poll(group, kTalker).empty());
             // Starts at 1 so that the expected 0 can only come from the group. An ignored
             // datagram is not an error.
             uint64_t errors = 1;
             rig.run([&] { errors = group->getRxTraffic().errors; });
             EXPECT_EQ(0u, errors);
         }},
        {"ignored alias",
         [](Json& g) {
             g["ignoreSources"] = Json::array({{{"alias", "alice"}}});
         },
         [alice](Group*) { return std::vector<Sent>{onMain(rtp(kTalker, 1, kPcm, &alice))}; }, 1,
         [](Rig& rig, Group*, const std::string& id) { expectEvents(rig, id, {}); }},
        {"translated payload type",
         [](Json& g) {
             g["inboundRtpPayloadTypeTranslations"] = Json::array({{{"external", 100}, {"vocade", 99}}});
         },
         [](Group*) { return burst(kTalker, 5, 100); }, kBurst,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupRxStarted"});
             // Sample value 5 is the first sequence number, which shows that packets sent as type
             // 100 were really decoded after translation.
             EXPECT_EQ(5, rig.poll(group, kTalker).at(0));
         }},
        {"unknown payload type", none, [](Group*) { return std::vector<Sent>{onMain(rtp(kTalker, 5, 55))}; }, 1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupHealthReport"});
             EXPECT_EQ(1u, health(rig, group).unsupportDecoderErrors);
             EXPECT_EQ(0u, processors(rig, group));
         }},
        {"not RTP: 11 bytes, version 1, CC 1, extension past the end", none,
         [](Group*) {
             Bytes version1 = rtp(kTalker, 1);
             // The top two bits of the first byte are the RTP version: 0x40 is 01 in binary,
             // version 1.
             version1[0] = 0x40;
             Bytes csrc = rtp(kTalker, 2);
             // 0x81 is version 2 with a CSRC count of 1, which this receiver refuses although RTP
             // itself allows it.
             csrc[0] = 0x81;
             Bytes extension = rtp(kTalker, 3, kPcm, nullptr, 0);
             extension[0] = 0x90;
             // The extension header announces 9 words, 36 bytes, but only 4 bytes follow. The
             // packet was built with no samples, so nothing else can fill the gap.
             extension.insert(extension.end(), {0x07, 0x78, 0x00, 0x09, 1, 2, 3, 4});
             // Eleven bytes is one short of the fixed RTP header. The 0x80 fill gives a valid
             // version, leaving length as the reason for refusal.
             return std::vector<Sent>{onMain(Bytes(11, 0x80)), onMain(version1), onMain(csrc), onMain(extension)};
         },
         4,
         [](Rig& rig, Group* group, const std::string& id) {
             // Counted each time, reported once.
             expectEvents(rig, id, {"onGroupHealthReport"});
             EXPECT_EQ(4u, health(rig, group).notRtpErrors);
         }},
        {"another password", [](Json& g) { g["cryptoPassword"] = "00112233445566778899aabbccddeeff"; },
         [](Group*) {
             return std::vector<Sent>{onMain(encryptedWithAndRefusedBy(
                 "ffeeddccbbaa99887766554433221100", "00112233445566778899aabbccddeeff", rtp(kTalker, 1)))};
         },
         1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupHealthReport"});
             EXPECT_EQ(1u, health(rig, group).decryptionErrors);
         }},
        {"the same password", [](Json& g) { g["cryptoPassword"] = "00112233445566778899aabbccddeeff"; },
         [](Group*) {
             const std::string password = "00112233445566778899aabbccddeeff";
             return std::vector<Sent>{onMain(groupCrypt(password, rtp(kTalker, 9), true)),
                                      onMain(groupCrypt(password, rtp(kTalker, 10), true))};
         },
         2,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupRxStarted"});
             // Both opened, the first (held while its source was on probation) plays first.
             EXPECT_EQ((std::vector<int16_t>(kPacketSamples, 9)), rig.poll(group, kTalker));
             EXPECT_EQ((std::vector<int16_t>(kPacketSamples, 10)), rig.poll(group, kTalker));
         }},
        {"ranger packets never reach the task", none,
         [](Group*) {
             // Four datagrams are sent but the row counts 2. The rangers come first, so the later
             // RTP packets also show that they did not disturb reception.
             return std::vector<Sent>{onMain(text("275RR")), onMain(text("275RR")), onMain(rtp(kTalker, 1)),
                                      onMain(rtp(kTalker, 2))};
         },
         2, [](Rig& rig, Group*, const std::string& id) { expectEvents(rig, id, {"onGroupRxStarted"}); }},
        {"Cistech presence RTP", none,
         [](Group*) {
             Bytes cistech = rtp(0, 1, 123);
             // Bytes 4 to 7 are the RTP timestamp. With it and the SSRC both zero, this packet of
             // type 123 must pass without the decoder error that type 55 causes above.
             RtpUtils::writeU32(&cistech[4], 0);
             return std::vector<Sent>{onMain(cistech)};
         },
         1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {});
             EXPECT_EQ(0u, health(rig, group).unsupportDecoderErrors);
         }},
        {"not joined: counted, not processed", none,
         [](Group*) {
             return std::vector<Sent>{Sent{Via::direct, rtp(kTalker, 1)}};
         },
         1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {});
             EXPECT_EQ(0u, processors(rig, group));
         },
         false},
        {"handled payload type goes to the application", none,
         [](Group*) { return std::vector<Sent>{onMain(rtp(kTalker, 3, 96, nullptr, 2))}; }, 1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupRtpReceived"});
             const RecordedEvent event = rig.eventsNamed(id, "onGroupRtpReceived").at(0);
             const Json header = Json::parse(event.document);
             EXPECT_EQ(96, header["pt"]);
             EXPECT_EQ(3, header["seq"]);
             EXPECT_EQ(kTalker, header["ssrc"]);
             // Two 16-bit samples of value 3, low byte first: the handler gets the payload
             // undecoded and without the RTP header.
             EXPECT_EQ((Bytes{3, 0, 3, 0}), event.payload);
             EXPECT_EQ(0u, processors(rig, group));
         },
         true, [](Rig& rig, Group* group) { rig.run([group] { EXPECT_TRUE(group->registerRtpHandler(96)); }); }},
        {"blob for us, for everybody, for another node", none,
         [](Group*) {
             return std::vector<Sent>{onMain(audioBlob(GroupBench::kNodeId, "mine")), onMain(audioBlob("", "all")),
                                      onMain(audioBlob("{99999999-2222-3333-4444-555555555555}", "theirs"))};
         },
         3,
         [](Rig& rig, Group* group, const std::string& id) {
             // All three blobs are counted, but the one for another node raises no event.
             expectEvents(rig, id, {"onGroupBlobReceived", "onGroupBlobReceived"});
             const std::vector<RecordedEvent> blobs = rig.eventsNamed(id, "onGroupBlobReceived");
             EXPECT_EQ(text("mine"), blobs[0].payload);
             EXPECT_EQ(text("all"), blobs[1].payload);
             const Json info = Json::parse(blobs[0].document);
             EXPECT_EQ(4, info["size"]);
             EXPECT_EQ(7, info["payloadType"]);
             EXPECT_EQ(kPeerNode, info["source"]);
             EXPECT_EQ(66, info["rtpHeader"]["pt"]);
             EXPECT_EQ(0u, processors(rig, group));
         }},
        {"RFC 4733: two events logged, nothing played", [](Json& g) { g["rfc4733RtpPayloadId"] = 101; },
         [](Group*) {
             Bytes events = rtp(kTalker, 1, 101, nullptr, 0);
             // Two RFC 4733 events of four bytes each: event, flags with volume, 16-bit duration.
             // 0x8A is the end bit plus volume 10 and 0x0140 is 320; 0x05 is volume 5 without the
             // end bit and 0x00A0 is 160. The log checks after the table expect these values.
             events.insert(events.end(), {11, 0x8A, 0x01, 0x40, 3, 0x05, 0x00, 0xA0});
             return std::vector<Sent>{onMain(events)};
         },
         1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {});
             EXPECT_EQ(0u, processors(rig, group));
         }},
        {"SDES on the RTCP socket names the talker",
         [](Json& g) {
             g["rtcpPresenceRx"] = {{"address", "127.0.0.1"}, {"port", reserveLoopbackPort()}};
         },
         [](Group*) {
             // SDES goes first so that the name is known when the talker starts. The RTP packets
             // carry no talker header, so the alias can only come from the RTCP socket.
             return std::vector<Sent>{Sent{Via::rtcp, sdes(kTalker, "bob@example")}, onMain(rtp(kTalker, 1)),
                                      onMain(rtp(kTalker, 2))};
         },
         3,
         [](Rig& rig, Group*, const std::string& id) {
             expectEvents(rig, id, {"onGroupRxStarted", "onGroupRxSpeakersChanged"});
             const Json talkers = Json::parse(rig.eventsNamed(id, "onGroupRxSpeakersChanged").at(0).document);
             EXPECT_EQ("bob@example", talkers["list"][0]["alias"]);
         }},
        {"SDES on the main socket is not RTP", none,
         [](Group*) { return std::vector<Sent>{onMain(sdes(kTalker, "bob"))}; }, 1,
         [](Rig& rig, Group* group, const std::string& id) {
             expectEvents(rig, id, {"onGroupHealthReport"});
             EXPECT_EQ(1u, health(rig, group).notRtpErrors);
         }},
        {"talker change", none,
         [alice](Group*) {
             const Talker carol = named("carol");
             // Same SSRC with another alias: the speakers event is raised again while reception
             // does not start a second time.
             return std::vector<Sent>{onMain(rtp(kTalker, 1, kPcm, &alice)), onMain(rtp(kTalker, 2, kPcm, &carol))};
         },
         2,
         [](Rig& rig, Group*, const std::string& id) {
             expectEvents(rig, id, {"onGroupRxStarted", "onGroupRxSpeakersChanged", "onGroupRxSpeakersChanged"});
             const std::vector<RecordedEvent> lists = rig.eventsNamed(id, "onGroupRxSpeakersChanged");
             EXPECT_EQ("carol", Json::parse(lists[1].document)["list"][0]["alias"]);
         }},
        {"priorities 3 and 5: the lower one is silenced", none,
         [](Group*) {
             const Talker low = named("low", 3);
             const Talker high = named("high", 5);
             // The lower priority gets its two packets in first, so it is an established source by
             // the time the higher one arrives and has to be silenced.
             std::vector<Sent> out{onMain(rtp(kTalker, 1, kPcm, &low)), onMain(rtp(kTalker, 2, kPcm, &low))};
             for (Sent& sent : burst(kTalker + 1, 1, kPcm, &high))
             {
                 out.push_back(std::move(sent));
             }
             return out;
         },
         2 + kBurst,
         [](Rig& rig, Group* group, const std::string&) {
             // Each flag starts at the opposite of what is expected, so a value that was never
             // written fails the check.
             bool lowSilenced = false, highSilenced = true;
             uint8_t highest = 0;
             rig.run([&] {
                 lowSilenced = group->findInbound(kTalker)->isSilenced();
                 highSilenced = group->findInbound(kTalker + 1)->isSilenced();
                 highest = group->getHighestRxPriority();
             });
             EXPECT_TRUE(lowSilenced);
             EXPECT_FALSE(highSilenced);
             EXPECT_EQ(5, highest);
             EXPECT_TRUE(rig.poll(group, kTalker).empty());
             EXPECT_EQ(1, rig.poll(group, kTalker + 1).at(0));
         }},
        {"alias rule 50 beats node rule 20", none, [alice](Group*) { return burst(kTalker, 100, kPcm, &alice); },
         kBurst, [](Rig& rig, Group* group, const std::string&) { EXPECT_EQ(50, rig.poll(group, kTalker).at(0)); },
         true,
         [](Rig& rig, Group* group) {
             // Both rules match alice, who also has kPeerNode. Samples of 100 come out as 50 under
             // the alias rule; the node rule would give 20 and both together 10.
             const std::string rules =
                 Json{{"rxVolumePercs", {{{"alias", "alice"}, {"level", 50}}, {{"nodeId", kPeerNode}, {"level", 20}}}}}
                     .dump();
             rig.run([group, rules] { group->setRules(rules.c_str()); });
         }},
    };
}

TEST(GroupReceive, DatagramsThroughTheGroupsSockets)
{
    // Declared before the rig, so it is destroyed after it. One log serves the whole table, and
    // the counts at the end cover every row.
    CapturedLog log;
    Rig rig;
    const std::vector<RxRow> table = rows();
    for (size_t i = 0; i < table.size(); ++i)
    {
        const RxRow& row = table[i];
        SCOPED_TRACE(row.name);
        // The loop does not remove groups from the shared rig, so each needs its own id to keep
        // its events apart from those of earlier rows.
        const std::string id = "rx" + std::to_string(i);
        Json document = Rig::audioGroup(id);
        // Must come before add. The ports used for sending are read from this same document.
        row.patch(document);
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group);
        if (row.setup)
        {
            row.setup(rig, group);
        }
        if (row.join)
        {
            ASSERT_TRUE(rig.join(group));
        }
        // One at a time: datagrams of two sockets would otherwise race each other.
        uint64_t expected = 0;
        for (const Sent& sent : row.datagrams(group))
        {
            switch (sent.via)
            {
            case Via::main:
                rig.sendTo(document["rx"]["port"], sent.bytes);
                break;
            case Via::rtcp:
                // The RTCP socket reports its own start; join waits only for the main one.
                ASSERT_TRUE(patiently([&] { return log.contains("packet receiver is connected, ctx=0x1"); }));
                rig.sendTo(document["rtcpPresenceRx"]["port"], sent.bytes);
                break;
            case Via::direct:
                rig.receive(group, sent.bytes);
                break;
            }
            // A ranger is not counted, so waiting for the counter to move after one would fail the
            // row.
            if (sent.bytes != text("275RR"))
            {
                ASSERT_TRUE(rig.awaitReceived(group, ++expected));
            }
        }
        ASSERT_TRUE(rig.awaitReceived(group, row.counted));
        row.check(rig, group, id);
        uint64_t counted = 0;
        rig.run([&] { counted = group->getRxTraffic().packets; });
        // Compared exactly, after the row's own checks, so that a ranger counted as a packet would
        // show up here.
        EXPECT_EQ(row.counted, counted);
    }
    // One line for each event in the RFC 4733 row. Another row that sends such events from kTalker
    // changes this total.
    EXPECT_EQ(2u, log.count("RFC4733: ssrc=1358954497", ILogger::lInfo));
    EXPECT_TRUE(log.contains("eventId:11 ('#'), endOfEventFlag:1, reserved:0, volume:10, duration=320"));
    EXPECT_TRUE(log.contains("eventId:3 ('3'), endOfEventFlag:0, reserved:0, volume:5, duration=160"));
}

} // namespace
