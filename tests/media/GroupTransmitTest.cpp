/*
 * Drives a group's transmissions from request to end on a running engine and checks what comes
 * out: events to the host, captured log lines and datagrams on a loopback socket. The usual path
 * is that a TxRig adds and joins a group, a request runs as a job on the engine's queue, the test
 * waits or drains, and the detail of the latest event is compared. Tests that reuse one group for
 * several rows must end each transmission before the next row begins. Groups added through the rig
 * read time from its stepped clock, so hang times and RTP timestamps can be compared to the exact
 * value.
 */
#include "GroupTransmitRig.h"

#include "audio/IAudioEntityNotification.h"
#include "runtime/TextUtils.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// One request that must be refused. The group document comes from a function, not a fixed value,
// because it needs the reader port, and in one case a registered device, of the very rig that will
// run the row.
struct TransmitRefusalRow
{
    const char* name;
    std::function<nlohmann::json(TxRig&)> group; // the group document
    // The invalid-json row gives true, which converts to 1: its group joins without waiting, and
    // the bad parameters must still be the reported reason.
    int join;                                    // 0 no, 1 join, 2 join and wait until connected
    nlohmann::json params;
    int status;
    const char* line;
};

// Device control callback for the host microphone registered below. It answers 0 to every
// operation and starts no audio, and the row that uses it expects the transmission to fail for
// want of an audio source.
int hostCtl(int16_t, int16_t, VocadeAudioDeviceCtlOp_t, uintptr_t)
{
    return 0;
}

// A transmit audio URI is read by the file microphone's own thread: an unreadable file lets the
// transmission start, and the microphone's start failure then ends it with the audio source status.
TEST(GroupTransmit, UnreadableAudioUriEndsTheTransmission)
{
    TxRig rig;
    Group* group = rig.add(rig.audioGroup("u"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.join(group));
    const std::string params = nlohmann::json{{"audioUri", {{"uri", "file:///no/such/talk.wav"}}}}.dump();
    // Calls the group directly, since rig.begin would also unsubscribe it from its audio input,
    // and here the failure has to come from the input itself. The return value is ignored because
    // the outcome arrives later as an event.
    rig.bench.run([&] { group->beginTxAdvanced(params.c_str()); });
    const RecordedEvent* ended = nullptr;
    EXPECT_TRUE(patiently([&] {
        rig.bench.drain();
        // The pointer leads into the rig's snapshot, which the next call of last overwrites. A
        // further call of last between here and the final use of ended would leave it dangling.
        ended = rig.last(group->getId(), "onGroupTxEnded");
        return ended != nullptr;
    }));
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(TxRig::txDetail(ended)["status"], Tx::tsAudioSourceFailed);
    EXPECT_TRUE(rig.log.contains("neStartFailed - cannot subscribe to audio uri"));
    EXPECT_FALSE(group->isTransmitting());
}

// Each row gets a rig of its own, so the log and the event counts start empty and a line or event
// found below belongs to that row. The last steps then end the refused transmission, to show that
// nothing had been left half begun.
TEST(GroupTransmit, RefusalsReportTheirStatusAndChangeNothing)
{
    const std::vector<TransmitRefusalRow> rows = {
        {"not an audio group", [](TxRig&) { return GroupBench::rawGroup("r", reserveLoopbackPort(), 9); }, 2,
         nlohmann::json::object(), Tx::tsNotAnAudioGroup, "failed to begin tx - not an audio group"},
        {"invalid json", [](TxRig& rig) { return rig.audioGroup("j"); }, true, "not json", Tx::tsInvalidParameters,
         "failed to begin tx - invalid json data"},
        {"specializer without value", [](TxRig& rig) { return rig.audioGroup("s"); }, 2,
         nlohmann::json{{"alias", "a"}, {"receiverRxMuteForAliasSpecializer", true}}, Tx::tsInvalidParameters,
         "but no specializer is present"},
        {"specializer without alias", [](TxRig& rig) { return rig.audioGroup("t"); }, 2,
         nlohmann::json{{"aliasSpecializer", 7}, {"receiverRxMuteForAliasSpecializer", true}}, Tx::tsInvalidParameters,
         "but no alias is present"},
        {"no input",
         [](TxRig& rig) {
             // Transmit audio is switched off although the group still names input 1, so the
             // request has no microphone to subscribe to.
             nlohmann::json g = rig.audioGroup("n");
             g["txAudio"]["enabled"] = false;
             return g;
         },
         2, nlohmann::json::object(), Tx::tsNoAudioSource, "failed to begin tx - cannot subscribe to microphone"},
        {"microphone refusing to start",
         [](TxRig& rig) {
             const nlohmann::json descriptor = {
                 {"samplingRate", 16000}, {"channels", 1}, {"direction", 1}, {"hardwareId", "h"}};
             // The microphone must be registered before the group is added, because the group
             // document refers to it by the id returned here.
             const int id = rig.bench.engine.audioDeviceRegister(descriptor.dump().c_str(), &hostCtl);
             nlohmann::json g = rig.audioGroup("m");
             g["audio"]["inputId"] = id;
             return g;
         },
         2, nlohmann::json::object(), Tx::tsNoAudioSource, "failed to begin tx - cannot subscribe to microphone"},
        {"not joined", [](TxRig& rig) { return rig.audioGroup("o"); }, 0, nlohmann::json::object(), Tx::tsNotJoined,
         "failed to begin tx - not joined/connected"},
        {"not connected",
         [](TxRig& rig) {
             // With this transport the group joins but is not expected to connect. The row
             // therefore uses join 1: rig.join would wait for onGroupConnected until its patience
             // ran out and then fail the row.
             nlohmann::json g = rig.audioGroup("c");
             g["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
             return g;
         },
         1, nlohmann::json::object(), Tx::tsNotConnected, "failed to begin tx - not joined/connected"},
    };
    for (const TransmitRefusalRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        TxRig rig;
        const nlohmann::json document = row.group(rig);
        Group* group = rig.add(document);
        ASSERT_NE(group, nullptr);
        if (row.join == 1)
        {
            rig.bench.run([&] { group->join(); });
        }
        if (row.join == 2)
        {
            ASSERT_TRUE(rig.join(group));
        }
        // A string goes to the group as it stands. Dumping it would add quotes and turn the text
        // not json into "not json", which is a valid JSON string, and the parse failure would not
        // be tested.
        const std::string params = row.params.is_string() ? row.params.get<std::string>() : row.params.dump();
        const uint32_t ssrcBefore = group->getSsrc();
        bool result = false;
        rig.bench.run([&] { result = group->beginTxAdvanced(params.c_str()); });
        // True even though the transmission is refused: the return value doesn't tell whether it
        // began, so a caller has to look at the onGroupTxFailed event for the reason.
        EXPECT_TRUE(result);
        ASSERT_TRUE(rig.bench.awaitEvents(group->getId(), 1));
        rig.bench.drain();
        const RecordedEvent* failed = rig.last(group->getId(), "onGroupTxFailed");
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(TxRig::txDetail(failed)["status"], row.status);
        EXPECT_TRUE(rig.log.contains(row.line)) << row.line;
        EXPECT_FALSE(group->isTransmitting());
        EXPECT_EQ(rig.countOf(group->getId(), "onGroupTxStarted"), 0u);
        // The two rows that fail at the microphone are exempt: for them the test makes no
        // statement about whether the SSRC stays the same.
        if (row.status != Tx::tsNoAudioSource)
        {
            EXPECT_EQ(group->getSsrc(), ssrcBefore);
        }
        // A refused request never began: ending it afterwards sends no trailers and reports no end.
        rig.end(group);
        rig.bench.drain();
        EXPECT_EQ(rig.countOf(group->getId(), "onGroupTxEnded"), 0u);
        EXPECT_TRUE(rig.reader.readAll(50).empty());
    }
}

// A request during a running transmission is answered with true and a warning in the log, but
// priority 9 must not replace priority 3, and the stream's SSRC and sequence number must stay as
// they were.
TEST(GroupTransmit, SecondRequestIsReportedOnceAndChangesNothing)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("a"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"priority", 3}, {"txId", 11}}));
    const uint32_t ssrc = group->getSsrc();
    const uint16_t sequence = group->getRtpSequence();
    bool result = false;
    // Goes past rig.begin, which would report encoder information to the group again and so
    // disturb the state this test compares.
    rig.bench.run([&] { result = group->beginTxAdvanced(nlohmann::json{{"priority", 9}}.dump().c_str()); });
    EXPECT_TRUE(result);
    rig.bench.drain();
    rig.bench.drain();
    EXPECT_TRUE(rig.log.contains("already transmitting", ILogger::lWarning));
    // The engine hands the host one started event per transmission.
    EXPECT_EQ(rig.countOf(group->getId(), "onGroupTxStarted"), 1u);
    EXPECT_EQ(TxRig::txDetail(rig.last(group->getId(), "onGroupTxStarted"))["status"], Tx::tsStarted);
    EXPECT_EQ(group->getTxParams().priority, 3);
    EXPECT_EQ(group->getSsrc(), ssrc);
    EXPECT_EQ(group->getRtpSequence(), sequence);
}

TEST(GroupTransmit, InputCannotChangeWhileTransmitting)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("a"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    AudioInput* input = group->getAudioInput();
    AudioOutput* output = group->getAudioOutput();
    ConfigurationObjects::Group change = group->getConfiguration();
    change.audio.inputId = 1;
    change.audio.outputId = 2;
    ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t status{};
    // Starts as the opposite of the expected answer, so the check below can't pass unless
    // reconfigure really ran and returned false.
    bool result = true;
    rig.bench.run([&] { result = group->reconfigure(&change, &status); });
    EXPECT_FALSE(result);
    EXPECT_EQ(status, ConfigurationObjects::GroupReconfigurationDetail::rcsInputChangeWhileTx);
    // The same pointers as before show that the refusal comes before either the input or the
    // output is exchanged.
    EXPECT_EQ(group->getAudioInput(), input);
    EXPECT_EQ(group->getAudioOutput(), output);
}

// One request judged against a reception. The remotePriority field is compared just for
// tsPriorityTooLow and hangRemaining just for tsRxHangTime; in the other rows their zeros are
// fillers.
struct AdmissionRow
{
    bool fdx;
    int64_t msSinceRx; // -1: no reception in progress
    int heard;
    int requested;
    int status;
    int remotePriority;
    int64_t hangRemaining;
};

// The rows fix these rules. In half duplex a higher priority gets in at once, while an equal one
// waits out a hang time of 750 ms: after 500 ms 250 remain, at exactly 750 it is still refused
// with 0 remaining, and at 751 it starts. A lower one is refused as too low at 500 ms but starts
// at 800. In full duplex the hang time plays no part: an equal priority starts after 100 ms, and a
// lower one is refused even after 60000.
TEST(GroupTransmit, AdmissionFollowsPriorityAndHangTime)
{
    const std::vector<AdmissionRow> rows = {
        {false, -1, 9, 1, Tx::tsStarted, 0, 0},          {false, 500, 5, 5, Tx::tsRxHangTime, 0, 250},
        {false, 500, 5, 4, Tx::tsPriorityTooLow, 5, 0},  {false, 750, 5, 5, Tx::tsRxHangTime, 0, 0},
        {false, 751, 5, 5, Tx::tsStarted, 0, 0},         {false, 800, 5, 4, Tx::tsStarted, 0, 0},
        {false, 100, 5, 6, Tx::tsStarted, 0, 0},         {true, 100, 5, 4, Tx::tsPriorityTooLow, 5, 0},
        {true, 60000, 5, 4, Tx::tsPriorityTooLow, 5, 0}, {true, 100, 5, 5, Tx::tsStarted, 0, 0},
    };
    TxRig rig;
    nlohmann::json fdx = rig.audioGroup("fdx");
    fdx["txAudio"]["fdx"] = true;
    Group* half = rig.addAndJoin(rig.audioGroup("half"));
    Group* full = rig.addAndJoin(fdx);
    ASSERT_NE(half, nullptr);
    ASSERT_NE(full, nullptr);
    for (const AdmissionRow& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "fdx " << row.fdx << " since " << row.msSinceRx << " heard " << row.heard
                                        << " requested " << row.requested);
        Group* group = row.fdx ? full : half;
        const size_t before = rig.bench.eventsFor(group->getId()).size();
        rig.bench.run([&] {
            const uint64_t now = rig.clockMs.load();
            // The reception time is taken from the stepped clock in the same job as the request,
            // so the group sees exactly msSinceRx elapsed; real time passing between two jobs
            // would blur 750 against 751. For -1 the time passed is 0, and the heard priority 9
            // then doesn't hold back a request of priority 1.
            group->setReceptionForTest(row.msSinceRx < 0 ? 0 : now - static_cast<uint64_t>(row.msSinceRx),
                                       static_cast<uint8_t>(row.heard));
            group->beginTxAdvanced(nlohmann::json{{"priority", row.requested}, {"txId", 42}}.dump().c_str());
        });
        const char* name = row.status == Tx::tsStarted ? "onGroupTxStarted" : "onGroupTxFailed";
        ASSERT_TRUE(patiently([&] { return rig.bench.eventsFor(group->getId()).size() > before + 0; }));
        rig.bench.drain();
        const nlohmann::json detail = TxRig::txDetail(rig.last(group->getId(), name));
        ASSERT_TRUE(detail.is_object());
        EXPECT_EQ(detail["status"], row.status);
        EXPECT_EQ(detail["localPriority"], row.requested);
        EXPECT_EQ(detail["txId"], 42);
        if (row.status == Tx::tsPriorityTooLow)
        {
            EXPECT_EQ(detail["remotePriority"], row.remotePriority);
        }
        if (row.status == Tx::tsRxHangTime)
        {
            EXPECT_EQ(detail["nonFdxMsHangRemaining"], row.hangRemaining);
        }
        EXPECT_EQ(group->isTransmitting(), row.status == Tx::tsStarted);
        // The rows share two groups. Without this end, the next request on the same group would be
        // treated as a second one during a transmission and not be judged by priority. After a
        // refused row it has no effect.
        rig.end(group);
        rig.bench.run([&] { group->setReceptionForTest(0, 0); });
        rig.bench.drain();
    }
}

// One talker heard during our own transmission. The two event priorities are compared just when
// aborted is true, and a lost tie reports both as 0, not as the equal priorities that met.
struct UsurpRow
{
    bool fdx;
    int talker;
    int mine;
    int tie; // with equal priorities: the talker's value against mine (-1 lower, 0 equal, 1 higher)
    bool aborted;
    int localInEvent;
    int remoteInEvent;
    bool newSsrcNextTime;
};

// A higher priority ends our transmission in both modes, and a lower one in neither. With equal
// priorities full duplex carries on, while in half duplex the stream value decides: the talker
// wins when its value is higher or the same, and we go on when it is lower. Losing such a tie also
// forces a new SSRC for the next transmission, which losing to a higher priority does not.
TEST(GroupTransmit, UsurpationByPriorityAndByStreamValue)
{
    const std::vector<UsurpRow> rows = {
        {true, 6, 5, 0, true, 5, 6, false},    {true, 5, 5, 1, false, 0, 0, false},
        {true, 4, 5, 0, false, 0, 0, false},   {false, 6, 5, 0, true, 5, 6, false},
        {false, 5, 5, 1, true, 0, 0, true},    {false, 5, 5, 0, true, 0, 0, true},
        {false, 5, 5, -1, false, 0, 0, false}, {false, 4, 5, 0, false, 0, 0, false},
    };
    TxRig rig;
    nlohmann::json fdx = rig.audioGroup("fdx");
    fdx["txAudio"]["fdx"] = true;
    Group* half = rig.addAndJoin(rig.audioGroup("half"));
    Group* full = rig.addAndJoin(fdx);
    ASSERT_NE(half, nullptr);
    ASSERT_NE(full, nullptr);
    for (const UsurpRow& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "fdx " << row.fdx << " talker " << row.talker << " mine " << row.mine
                                        << " tie " << row.tie);
        Group* group = row.fdx ? full : half;
        ASSERT_TRUE(rig.begin(group, nlohmann::json{{"priority", row.mine}, {"txId", 8}}));
        const uint32_t ssrc = group->getSsrc();
        // The groups are reused, so earlier rows may already have left usurpation events; this row
        // is judged by the increase alone.
        const size_t usurpedBefore = rig.countOf(group->getId(), "onGroupTxUsurpedByPriority");
        rig.bench.run([&] {
            // The stream value has the SSRC in the upper 32 bits and the sequence number in the
            // lowest 16. With SSRC 0x10 and sequence 5 it is 0x1000000005, and a tie of -1 gives a
            // talker with the same SSRC and sequence 4. At sequence 0 the subtraction borrows from
            // the SSRC, giving SSRC 0x0F and sequence 0xFFFF, which is still lower.
            uint64_t mine = (static_cast<uint64_t>(group->getSsrc()) << 32) | group->getRtpSequence();
            // The tie is widened with its sign before it becomes unsigned, so -1 turns into 64 set
            // bits and the wrapping addition subtracts one.
            const uint64_t talker = mine + static_cast<uint64_t>(static_cast<int64_t>(row.tie));
            group->evaluateTxUsurpation(static_cast<uint8_t>(row.talker), static_cast<uint32_t>(talker >> 32),
                                        static_cast<uint16_t>(talker & 0xFFFF));
        });
        rig.bench.drain();
        EXPECT_EQ(!group->isTransmitting(), row.aborted);
        if (row.aborted)
        {
            ASSERT_TRUE(
                patiently([&] { return rig.countOf(group->getId(), "onGroupTxUsurpedByPriority") > usurpedBefore; }));
            const nlohmann::json detail = TxRig::txDetail(rig.last(group->getId(), "onGroupTxUsurpedByPriority"));
            EXPECT_EQ(detail["status"], Tx::tsPriorityTooLow);
            EXPECT_EQ(detail["localPriority"], row.localInEvent);
            EXPECT_EQ(detail["remotePriority"], row.remoteInEvent);
            EXPECT_EQ(detail["txId"], 8);
        }
        else
        {
            EXPECT_EQ(rig.countOf(group->getId(), "onGroupTxUsurpedByPriority"), usurpedBefore);
            // Needed just in this branch: an aborted transmission is over already.
            rig.end(group);
        }
        // The next transmission keeps the stream (no reset on transmit) unless a tie was lost.
        ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
        EXPECT_EQ(group->getSsrc() != ssrc, row.newSsrcNextTime);
        rig.end(group);
    }
}

TEST(GroupTransmit, TalkerHeaderFromTheParameters)
{
    // Parameters of a transmission and the talker header expected in its first packet. In mask,
    // bit 0x01 stands for an alias; 0x0E covers node id, tag and transmission id together.
    struct Row
    {
        const char* name;
        nlohmann::json params;
        uint16_t flags;
        uint8_t mask;
        std::string alias; // as received, trailing spaces cut
        bool hasSpecializer;
        uint16_t specializer;
    };
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    // 15 ASCII bytes and a two-byte character: 16 bytes would cut it in half.
    const std::string accented = "abcdefghijklmno\xC3\xA9";
    // Of the flags 0x33 just 0x01 survives; 0x20 comes back in the second row because
    // receiverRxMuteForAliasSpecializer sets it, giving 0x21. An alias has 16 bytes, or 13 when a
    // specializer travels with it. The last row names no alias and expects none, although
    // audioGroup configures "tester": the group's own alias isn't put in the header.
    const std::vector<Row> rows = {
        {"reserved flags cleared", nlohmann::json{{"flags", 0x33}, {"alias", "x"}}, 0x0001, 0x01, "x", true, 0},
        {"specializer flag",
         nlohmann::json{{"flags", 0x33},
                        {"alias", twenty},
                        {"aliasSpecializer", 0x1234},
                        {"receiverRxMuteForAliasSpecializer", true}},
         0x0021, 0x01, twenty.substr(0, 13), true, 0x1234},
        {"alias of 20 travels as 16", nlohmann::json{{"alias", twenty}}, 0, 0x01, twenty.substr(0, 16), false, 0},
        {"alias cut at a character", nlohmann::json{{"alias", accented}}, 0, 0x01, accented.substr(0, 15), true, 0},
        {"node id, tag and id", nlohmann::json{{"includeNodeId", true}, {"subchannelTag", 7}, {"txId", 99}}, 0, 0x0E,
         "", false, 0},
    };
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("h"));
    ASSERT_NE(group, nullptr);
    _VocadeNodeId_t nodeId{};
    Utils::nodeIdFromString(GroupBench::kNodeId, &nodeId);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(rig.begin(group, row.params));
        // 20 ms of G.711 at 8000 samples per second are 160 samples of one byte each, so the
        // payload size and the sample count are the same number.
        rig.feed(group, std::vector<uint8_t>(160, 0x55), 160);
        const auto wire = rig.reader.read(1);
        ASSERT_EQ(wire.size(), 1u);
        const WirePacket packet = readWire(wire[0]);
        ASSERT_TRUE(packet.hasTalker);
        EXPECT_EQ(packet.talker.flags, row.flags);
        EXPECT_EQ(packet.talker.mask, row.mask);
        // The alias field has a fixed width and needn't end in a zero byte, so the string is built
        // with an explicit length.
        std::string alias(packet.talker.alias.text, sizeof(packet.talker.alias.text));
        // If nothing but spaces is there, find_last_not_of returns npos, and adding 1 wraps to 0,
        // so the whole string is erased.
        alias.erase(alias.find_last_not_of(' ') + 1);
        EXPECT_EQ(alias, row.mask & 1 ? row.alias : std::string());
        EXPECT_EQ(packet.talker.hasSpecializer, row.hasSpecializer);
        EXPECT_EQ(packet.talker.specializer, row.specializer);
        if (row.mask & RtpUtils::kMaskNodeId)
        {
            EXPECT_EQ(0, std::memcmp(packet.talker.nodeId.bytes, nodeId.bytes, 16));
            EXPECT_EQ(packet.talker.tag, 7);
            EXPECT_EQ(packet.talker.txId, 99u);
        }
        rig.end(group);
        // The trailers, all of them, so that the next row reads its own first packet.
        ASSERT_EQ(rig.reader.read(5).size(), 5u);
    }
}

// Whether a second transmission continues the RTP stream of the first depends on the resetRtpOnTx
// setting and on the idle time: 10 s keeps the stream, 31 s starts a new one.
TEST(GroupTransmit, RtpContinuityBetweenTransmissions)
{
    struct Row
    {
        const char* name;
        bool resetOnTx;
        uint64_t idleMs;
        bool sameStream;
    };
    const std::vector<Row> rows = {
        {"reset on every transmission", true, 10000, false},
        {"10 s apart", false, 10000, true},
        {"31 s apart", false, 31000, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TxRig rig;
        nlohmann::json g = rig.audioGroup("c");
        g["txAudio"]["resetRtpOnTx"] = row.resetOnTx;
        g["rtpProfile"] = {{"latePacketSequenceRange", 5}};
        Group* group = rig.addAndJoin(g);
        ASSERT_NE(group, nullptr);
        ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
        rig.feed(group, std::vector<uint8_t>(160, 1), 160, 3);
        rig.end(group);
        // Read after the end, so whatever ending the transmission does to the stream is already in
        // these values and the idle time is the only thing left between them and the next begin.
        const uint32_t ssrc = group->getSsrc();
        const uint16_t sequence = group->getRtpSequence();
        const uint32_t timestamp = group->getRtpTimestamp();
        // The group's clock moves here and nowhere else in the row, which makes the timestamp
        // check below exact and spares the test a real wait.
        rig.clockMs += row.idleMs;
        ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
        // A continued stream, too, begins its transmission with a packet marked as the first.
        EXPECT_TRUE(group->isFirstPacket());
        if (row.sameStream)
        {
            EXPECT_EQ(group->getSsrc(), ssrc);
            // The sequence jumps one past the configured late packet range of 5. After 100 the
            // next is 106; the cast keeps the 16-bit wrap, so after 65533 comes 3.
            EXPECT_EQ(group->getRtpSequence(), static_cast<uint16_t>(sequence + 5 + 1));
            // The timestamp goes on as if the silence had been sent: 8 units per ms, the
            // multiplier rig.begin reports, so 10000 ms add 80000. The cast keeps the 32-bit wrap.
            EXPECT_EQ(group->getRtpTimestamp(), static_cast<uint32_t>(timestamp + row.idleMs * 8));
        }
        else
        {
            EXPECT_NE(group->getSsrc(), ssrc);
        }
        rig.end(group);
    }
}

// The first transmission has no priority and supplies an SSRC to compare with. The second, with
// priority 4, must use another socket and another SSRC, although the clock hasn't moved and
// resetRtpOnTx is off, which would otherwise keep the stream.
TEST(GroupTransmit, PrioritySocketCarriesPriorityTransmissions)
{
    TxRig rig;
    WireReader priorityReader;
    nlohmann::json g = rig.audioGroup("p");
    g["priorityTranslation"] = {{"rx", {{"address", "127.0.0.1"}, {"port", reserveLoopbackPort()}}},
                                {"tx", {{"address", "127.0.0.1"}, {"port", priorityReader.port()}}}};
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    const uint32_t ssrc = group->getSsrc();
    rig.end(group);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"priority", 4}}));
    EXPECT_NE(group->getTxSocket(), group->getMainSocket());
    EXPECT_NE(group->getSsrc(), ssrc);
    rig.feed(group, std::vector<uint8_t>(160, 2), 160);
    const auto wire = priorityReader.read(1);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(readWire(wire[0]).rtp.ssrc, group->getSsrc());
    rig.end(group);
}

// The four mute calls run on an audio group and on a raw one; the raw group must return false and
// log a warning. The order of the calls matters: bit 0x04 of the presence status is expected after
// a transmit mute as well as after a receive mute, so each mute is undone before the next kind is
// tried.
TEST(GroupTransmit, MuteAndUnmute)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("m"));
    Group* raw = rig.add(GroupBench::rawGroup("r", reserveLoopbackPort(), 9));
    ASSERT_NE(group, nullptr);
    ASSERT_NE(raw, nullptr);
    struct Call
    {
        bool (Group::*op)();
        const char* event;
        const char* refusal;
    };
    const std::vector<Call> calls = {
        {&Group::muteTx, "onGroupTxMuted", "failed to mute tx - not an audio group"},
        {&Group::unmuteTx, "onGroupTxUnmuted", "failed to unmute tx - not an audio group"},
        {&Group::muteRx, "onGroupRxMuted", "failed to mute rx - not an audio group"},
        {&Group::unmuteRx, "onGroupRxUnmuted", "failed to unmute rx - not an audio group"}};
    for (const Call& call : calls)
    {
        SCOPED_TRACE(call.event);
        bool result = false;
        bool rawResult = true;
        const size_t before = rig.countOf(group->getId(), call.event);
        rig.bench.run([&] {
            result = (group->*call.op)();
            rawResult = (raw->*call.op)();
        });
        EXPECT_TRUE(result);
        EXPECT_FALSE(rawResult);
        EXPECT_TRUE(rig.log.contains(call.refusal, ILogger::lWarning));
        EXPECT_TRUE(patiently([&] { return rig.countOf(group->getId(), call.event) == before + 1; }));
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        rig.bench.run([&] { item = Engine::buildPresenceItem(*group); });
        // The search is case sensitive: "onGroupTxMuted" doesn't contain "Unmuted", so the event
        // name alone tells which state the presence item should show.
        const bool muted = std::string(call.event).find("Unmuted") == std::string::npos;
        EXPECT_EQ((item.status & 0x04) != 0, muted);
    }
    // The loop ended with both directions unmuted. Muting once more shows that the receive mute is
    // also written to the group's configuration.
    rig.bench.run([&] { group->muteRx(); });
    EXPECT_TRUE(group->isRxMuted());
    EXPECT_TRUE(group->getConfiguration().audio.outputMuted);
}

// A start failure ends the transmission with the audio source status; a stop or a completed
// playback ends it normally, and the other two events let it go on.
TEST(GroupTransmit, AudioEntityEventsEndTheTransmission)
{
    struct Row
    {
        IAudioEntityNotification::NotificationEvent_t event;
        int endedWith; // 0: goes on
        const char* line;
    };
    const std::vector<Row> rows = {
        {IAudioEntityNotification::neNone, 0, "onAudioEntityNotification: neNone"},
        {IAudioEntityNotification::neStartFailed, Tx::tsAudioSourceFailed,
         "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri"},
        {IAudioEntityNotification::neStarted, 0, "onAudioEntityNotification: neStarted"},
        {IAudioEntityNotification::neStopped, Tx::tsEnded, "onAudioEntityNotification: neStopped"},
        {IAudioEntityNotification::nePlaybackCompleted, Tx::tsEnded, "onAudioEntityNotification: nePlaybackCompleted"},
    };
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("e"));
    ASSERT_NE(group, nullptr);
    AudioInput* input = group->getAudioInput();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
        const size_t ended = rig.countOf(group->getId(), "onGroupTxEnded");
        // The notification comes from a thread other than the engine's queue, as with an audio
        // source running on its own thread. The join makes sure the call has returned, and the
        // drain after it gives the engine's queue time to act before the state is checked.
        std::thread audio([&] { group->onAudioEntityNotification(input, row.event); });
        audio.join();
        rig.bench.drain();
        EXPECT_TRUE(rig.log.contains(row.line)) << row.line;
        EXPECT_EQ(group->isTransmitting(), row.endedWith == 0);
        if (row.endedWith != 0)
        {
            ASSERT_TRUE(patiently([&] { return rig.countOf(group->getId(), "onGroupTxEnded") == ended + 1; }));
            EXPECT_EQ(TxRig::txDetail(rig.last(group->getId(), "onGroupTxEnded"))["status"], row.endedWith);
        }
        // Ends the rows that were meant to go on; for the others the transmission is already over
        // and this changes nothing.
        rig.end(group);
    }
}

// Goes through the engine's own calls, which name the group by id, in place of calling the group
// itself. The group is created by the engine, not by rig.add, so it doesn't get the stepped clock,
// and nothing here depends on exact times.
TEST(GroupTransmit, EngineOperationsReachTheGroup)
{
    TxRig rig;
    const nlohmann::json document = rig.audioGroup("eng");
    rig.bench.engine.createGroup(document.dump().c_str());
    rig.bench.engine.joinGroup("eng");
    ASSERT_TRUE(patiently([&] { return rig.countOf("eng", "onGroupConnected") == 1; }));
    rig.bench.engine.beginGroupTx("eng", 3, 0x33);
    ASSERT_TRUE(patiently([&] { return rig.countOf("eng", "onGroupTxStarted") == 1; }));
    const nlohmann::json started = TxRig::txDetail(rig.last("eng", "onGroupTxStarted"));
    EXPECT_EQ(started["status"], Tx::tsStarted);
    EXPECT_EQ(started["localPriority"], 3);
    bool transmitting = false;
    uint16_t flags = 0;
    // The group is looked up and read within one engine job, and just plain values leave it, so
    // the test thread never holds the group pointer.
    rig.bench.run([&] {
        Group* group = rig.bench.engine.getGroup("eng");
        transmitting = group != nullptr && group->isTransmitting();
        flags = group != nullptr ? group->getTxParams().flags : 0;
    });
    EXPECT_TRUE(transmitting);
    EXPECT_EQ(flags, 0x0001);
    rig.bench.engine.muteGroupTx("eng");
    rig.bench.engine.unmuteGroupTx("eng");
    rig.bench.engine.muteGroupRx("eng");
    rig.bench.engine.unmuteGroupRx("eng");
    rig.bench.engine.endGroupTx("eng");
    ASSERT_TRUE(patiently([&] { return rig.countOf("eng", "onGroupTxEnded") == 1; }));
    rig.bench.drain();
    // The transmit unmute is missing from this list because its count differs.
    for (const char* name : {"onGroupTxMuted", "onGroupRxMuted", "onGroupRxUnmuted"})
    {
        EXPECT_EQ(rig.countOf("eng", name), 1u) << name;
    }
    // Unmuted once when the transmission started and once on request.
    EXPECT_EQ(rig.countOf("eng", "onGroupTxUnmuted"), 2u);
    EXPECT_EQ(TxRig::txDetail(rig.last("eng", "onGroupTxEnded"))["status"], Tx::tsEnded);
    // An end without a transmission reports nothing.
    rig.bench.engine.endGroupTx("eng");
    rig.bench.drain();
    rig.bench.drain();
    EXPECT_EQ(rig.countOf("eng", "onGroupTxEnded"), 1u);
}

} // namespace
