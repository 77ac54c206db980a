/*
 * Drives AudioInput as an owner and a capture device would: subscribers register on the engine's
 * queue, buffers arrive from another thread, and results are read once the queue has worked them
 * off. Registration groups subscribers onto shared encoders. A captured buffer is first shown to
 * the subscribers as PCM, and is encoded into packets if at least one of them wants that. Further
 * tests cover voice detection, gain control, subscribers leaving during a callback, and the return
 * of references and pooled buffers when capture tasks are discarded.
 */
#include "audio/AudioInput.h"
#include "AudioPathSupport.h"
#include "Signals.h"
#include "audio/Vad.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using TxCodec = ConfigurationObjects::TxAudio;
using VadResult = AudioUtils::Vad::VadResult_t;

// One 20 ms buffer at the default internal format (16000 Hz stereo).
constexpr size_t kFrame = 640;

// Gives each test its own engine, input and log. The input is reference counted, so tests never
// delete it; the fixture gives up its reference at the end.
class AudioInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        audio.configure(*input);
    }
    void TearDown() override
    {
        // The subscriber lists are changed on the queue here as well, and the reference goes last
        // so that the input still exists while this task runs.
        audio.onQueue([&] { input->unregisterAllNotificationTargets(); });
        input->__release_a_reference();
    }

    // Returns the number of subscribers after the call. Either flag may be left out; the input
    // still gets valid pointers, because the locals stand in.
    size_t subscribe(RecordingSubscriber& target, bool* added = nullptr, bool* failed = nullptr)
    {
        size_t count = 0;
        bool a = false;
        bool f = false;
        // The lambda writes to locals that are read right after, so this relies on onQueue()
        // returning only once the task has run.
        audio.onQueue([&] { count = input->registerNotificationTarget(&target, &a, &f); });
        if (added != nullptr)
        {
            *added = a;
        }
        if (failed != nullptr)
        {
            *failed = f;
        }
        return count;
    }
    size_t unsubscribe(RecordingSubscriber& target, bool* removed)
    {
        size_t count = 0;
        audio.onQueue([&] { count = input->unregisterNotificationTarget(&target, removed); });
        return count;
    }
    // Captures the buffers from a "device thread" and waits until their tasks have run.
    void capture(const std::vector<short>& pcm, size_t buffers = 1)
    {
        std::thread device([&] {
            for (size_t i = 0; i < buffers; ++i)
            {
                input->notifyTargets(pcm.data(), pcm.size());
            }
        });
        // The join has to come before the drain: only then have all the buffers been submitted,
        // and the drain cannot miss a late one.
        device.join();
        audio.drain();
    }

    // Declared ahead of the engine, so it is built first and destroyed last and is there for the
    // engine's whole life.
    CapturedLog log;
    AudioEngine audio;
    AudioInput* input = new AudioInput();
    // Shared by the subscribers of a test, so that the order of calls between them can be
    // compared, not just within one.
    std::vector<std::string> calls;
};

// Registration: sharing by key, framing and block count; what each registration answers and logs.
TEST_F(AudioInputTest, RegistrationSharesEncodersByKeyFramingAndBlockCount)
{
    // One registration of a row. The row's entries and count describe the state after all its
    // registrations, while the flags belong to the last one.
    struct Sub
    {
        TxCodec::TxCodec_t codec; // ctNone: key 0; ctExternal: a key that names no entry
        int framing;
        int blocks;
        bool again = false; // registers the previous subscriber a second time
    };
    struct Entry
    {
        uint32_t framing;
        int32_t blocks;
        uint64_t subscribers;
    };
    struct Row
    {
        const char* name;
        std::vector<Sub> subs;
        std::vector<Entry> entries;
        size_t count;
        // A registration whose encoder cannot be made still answers added = true, so the failed
        // flag must be read as well. keyZero ends with both set, yet the count stays at 1.
        bool lastAdded;
        bool lastFailed;
        const char* logLine;
        int logLevel;
    };
    // A positive block count replaces the framing, which is then recorded as 0: in the first row
    // two subscribers share {60, 0} and the third gets {0, 2}. Zero or negative counts keep the
    // framing, but 0 and -1 are still different values and lead to separate encoders.
    const std::vector<Row> rows = {
        {"sameKeyFramingAndBlocksShare",
         {{TxCodec::ctG711ulaw, 60, 0}, {TxCodec::ctG711ulaw, 60, 0}, {TxCodec::ctG711ulaw, 60, 2}},
         {{60, 0, 2}, {0, 2, 1}},
         3,
         true,
         false,
         "added encoder",
         ILogger::lDebug},
        {"framingIgnoredWithBlocks",
         {{TxCodec::ctG711ulaw, 20, 2}, {TxCodec::ctG711ulaw, 60, 2}},
         {{0, 2, 2}},
         2,
         true,
         false,
         nullptr,
         0},
        {"negativeBlocksUseTheFraming",
         {{TxCodec::ctG711ulaw, 40, -1}, {TxCodec::ctG711ulaw, 40, 0}},
         {{40, -1, 1}, {40, 0, 1}},
         2,
         true,
         false,
         nullptr,
         0},
        {"otherKeyOtherEncoder",
         {{TxCodec::ctG711ulaw, 20, 0}, {TxCodec::ctOpus16000, 20, 0}},
         {{20, 0, 1}, {20, 0, 1}},
         2,
         true,
         false,
         nullptr,
         0},
        {"duplicate",
         {{TxCodec::ctG711ulaw, 20, 0}, {TxCodec::ctG711ulaw, 20, 0, true}},
         {{20, 0, 1}},
         1,
         false,
         false,
         "already subscribed!",
         ILogger::lFatal},
        {"keyZero",
         {{TxCodec::ctG711ulaw, 20, 0}, {TxCodec::ctNone, 20, 0}},
         {{20, 0, 1}},
         1,
         true,
         true,
         "cannot create encoder 0 / 20",
         ILogger::lError},
        {"keyWithoutEntry",
         {{TxCodec::ctExternal, 30, 0}},
         {},
         0,
         true,
         true,
         "cannot create encoder 99999 / 30",
         ILogger::lError},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        log.clear();
        // The input holds the addresses of its subscribers. Keeping each one on the heap leaves
        // those addresses valid when the vector grows.
        std::vector<std::unique_ptr<RecordingSubscriber>> subs;
        size_t count = 0;
        bool added = false;
        bool failed = false;
        for (const Sub& sub : row.subs)
        {
            // With the flag set nothing new is created, and the call below registers the same
            // object once more.
            if (!sub.again)
            {
                const uint32_t key = sub.codec == TxCodec::ctNone       ? 0
                                     : sub.codec == TxCodec::ctExternal ? 99999
                                                                        : audio.keyOf(sub.codec);
                subs.push_back(std::make_unique<RecordingSubscriber>("s" + std::to_string(subs.size()), calls, key,
                                                                     sub.framing, sub.blocks));
            }
            count = subscribe(*subs.back(), &added, &failed);
        }
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(added, row.lastAdded);
        EXPECT_EQ(failed, row.lastFailed);
        if (row.logLine != nullptr)
        {
            EXPECT_TRUE(log.contains(row.logLine, row.logLevel));
        }
        audio.onQueue([&] {
            // A failed ASSERT leaves only this lambda, but that is enough to keep the loop below
            // from indexing past the encoder list.
            ASSERT_EQ(input->getCachedEncoderCount(), row.entries.size());
            EXPECT_EQ(input->getSubscriberCount(), row.count);
            for (size_t i = 0; i < row.entries.size(); ++i)
            {
                const AudioInput::_CachedEncoder_t& entry = *input->getCachedEncoders()[i];
                EXPECT_EQ(entry.framing, row.entries[i].framing);
                EXPECT_EQ(entry.blockCount, row.entries[i].blocks);
                EXPECT_EQ(entry.subscriberCount, row.entries[i].subscribers);
                ASSERT_NE(entry.encoder, nullptr);
            }
        });
        // Every subscriber that was added learned once what its shared encoder produces.
        for (size_t i = 0; i < subs.size(); ++i)
        {
            // Only the last subscriber of a failing row goes without information. In the duplicate
            // row the single subscriber still has one, so the rejected second registration did not
            // inform it again.
            const bool refused = row.lastFailed && i + 1 == subs.size();
            ASSERT_EQ(subs[i]->infos.size(), refused ? 0u : 1u) << subs[i]->name;
        }
        // This row's subscribers are destroyed at the end of the iteration, so the input must let
        // go of them first. It also gives the next row an empty encoder list.
        audio.onQueue([&] { input->unregisterAllNotificationTargets(); });
    }
}

// The two subscribers differ only in their DTX answer and still end up on one encoder, so DTX
// takes no part in the choice of a shared encoder.
TEST_F(AudioInputTest, ProvidedInfoDescribesTheSharedEncoderAndOnlyItsCreatorDecidesDtx)
{
    const uint32_t opus = audio.keyOf(TxCodec::ctOpus16000);
    RecordingSubscriber first("A", calls, opus, 20, 0, false);
    RecordingSubscriber second("B", calls, opus, 20, 0, true);
    subscribe(first);
    subscribe(second);
    // The second is asked everything too, but joins the encoder the first created.
    EXPECT_EQ(calls, (std::vector<std::string>{"key A", "framing A", "blocks A", "dtx A", "info A", "key B",
                                               "framing B", "blocks B", "dtx B", "info B"}));
    audio.onQueue([&] { EXPECT_EQ(input->getCachedEncoderCount(), 1u); });
    ASSERT_EQ(first.infos.size(), 1u);
    ASSERT_EQ(second.infos.size(), 1u);
    for (const auto* info : {&first.infos[0], &second.infos[0]})
    {
        EXPECT_EQ(info->payloadType, 118);
        EXPECT_EQ(info->framingMs, 20);
        EXPECT_EQ(info->blockCount, 0);
        // The RTP clock of Opus runs at 48000 Hz whatever the coding rate, so a millisecond is 48
        // ticks and not the 16 of a 16000 Hz signal.
        EXPECT_EQ(info->rtpTsMultiplier, 48);
        EXPECT_GT(info->smoothingTxMs, 0.0);
    }
}

TEST_F(AudioInputTest, UnregisteringTheLastSubscriberDeletesItsEncoderAndUnknownTargetsChangeNothing)
{
    const uint32_t key = audio.keyOf(TxCodec::ctG711ulaw);
    RecordingSubscriber a("A", calls, key, 20, 0);
    RecordingSubscriber b("B", calls, key, 20, 0);
    RecordingSubscriber stranger("X", calls, key, 20, 0);
    subscribe(a);
    subscribe(b);

    // Starts as true so that the false expected below must come from the call itself.
    bool removed = true;
    // The stranger has the same key, framing and block count as the others. It is still not found,
    // so a target is matched by identity and not by its settings.
    EXPECT_EQ(unsubscribe(stranger, &removed), 2u);
    EXPECT_FALSE(removed);

    EXPECT_EQ(unsubscribe(a, &removed), 1u);
    EXPECT_TRUE(removed);
    // The encoder has to outlive the first removal, because B still uses it.
    EXPECT_FALSE(log.contains("deleting encoder"));
    audio.onQueue([&] { EXPECT_EQ(input->getCachedEncoderCount(), 1u); });

    EXPECT_EQ(unsubscribe(b, &removed), 0u);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(log.contains("deleting encoder", ILogger::lDebug));
    audio.onQueue([&] { EXPECT_EQ(input->getCachedEncoderCount(), 0u); });

    // Removing a target a second time is answered like an unknown one: nothing changes and the
    // flag is false.
    EXPECT_EQ(unsubscribe(b, &removed), 0u);
    EXPECT_FALSE(removed);
}

// A codec library that refuses its format (Opus has no 22050 Hz mode) gives no encoder: the
// subscription fails instead of taking a subscriber that would never be sent anything.
TEST(AudioInputStartFailure, AnEncoderThatCannotStartCountsAsNone)
{
    CapturedLog log;
    AudioEngine audio;
    // The policy admits only 8000 and 16000 Hz; the codec factory reads the rate from it.
    const_cast<ConfigurationObjects::EnginePolicy&>(audio.engine.getPolicy()).audio.internalRate = 22050;
    // Created and configured after the rate was changed. This is why the test builds its own
    // objects: the fixture would already have configured its input.
    AudioInput* input = new AudioInput();
    audio.configure(*input);
    std::vector<std::string> calls;
    RecordingSubscriber subscriber("A", calls, audio.keyOf(ConfigurationObjects::TxAudio::ctOpus16000), 20, 0);
    // Starts at a value the call cannot return here, so the 0 below is known to have been written
    // by it.
    size_t count = 99;
    bool added = false;
    bool failed = false;
    audio.onQueue([&] {
        count = input->registerNotificationTarget(&subscriber, &added, &failed);
        EXPECT_EQ(input->getCachedEncoderCount(), 0u);
    });
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(subscriber.infos.empty());
    EXPECT_TRUE(log.contains("cannot create encoder", ILogger::lError));
    EXPECT_TRUE(log.contains("failed to create encoder")); // the codec's own refusal: it was made, then failed
    input->__release_a_reference();
}

// The capture task: detection, gain control, then the two passes over every encoder's subscribers.
TEST_F(AudioInputTest, CaptureFansOutInListOrderAndEncodesOnlyWhenSomeoneWantsIt)
{
    // A and B share the PCM encoder and C has one of its own. The expected order therefore runs
    // through the first encoder's subscribers and then the second's.
    const uint32_t pcmKey = audio.keyOf(TxCodec::ctPcm);
    const uint32_t opus = audio.keyOf(TxCodec::ctOpus16000);
    struct Row
    {
        const char* name;
        bool wantsA, wantsB, wantsC;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"allWant", true, true, true, {"pre A", "pre B", "pre C", "enc A", "enc B", "enc C"}},
        // One true answer anywhere feeds every encoder, and every subscriber gets its encoder's packets.
        {"onlyTheLastWants", false, false, true, {"pre A", "pre B", "pre C", "enc A", "enc B", "enc C"}},
        {"onlyTheFirstWants", true, false, false, {"pre A", "pre B", "pre C", "enc A", "enc B", "enc C"}},
        {"nobodyWants", false, false, false, {"pre A", "pre B", "pre C"}},
    };
    const std::vector<short> pcm = TestSignals::sine(440, 16000, 2, 0.02, 8000);
    // 16000 x 0.02 x 2 channels = 640 samples.
    ASSERT_EQ(pcm.size(), kFrame);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RecordingSubscriber a("A", calls, pcmKey, 20, 0, false, row.wantsA);
        RecordingSubscriber b("B", calls, pcmKey, 20, 0, false, row.wantsB);
        RecordingSubscriber c("C", calls, opus, 20, 0, false, row.wantsC);
        subscribe(a);
        subscribe(b);
        subscribe(c);
        // Registration records calls too, such as "key A", and these must not mix with those of
        // the capture.
        calls.clear();
        capture(pcm);
        // No "enc" may come before the last "pre": whether to encode is known only after every
        // subscriber has been asked, as the row where just C wants it shows.
        EXPECT_EQ(calls, row.expected);
        const bool encoded = row.wantsA || row.wantsB || row.wantsC;
        for (RecordingSubscriber* s : {&a, &b, &c})
        {
            EXPECT_EQ(s->preEncodeCounts, std::vector<size_t>{kFrame});
            EXPECT_EQ(s->preEncodeVads, std::vector<VadResult>{AudioUtils::Vad::vrNotUsed});
            EXPECT_EQ(s->lastPreEncode, pcm);
            // Has to stop the test on a mismatch, since the first packets are indexed below.
            ASSERT_EQ(s->packets.size(), encoded ? 1u : 0u);
        }
        if (encoded)
        {
            // Linear PCM at the internal format; both subscribers of the shared encoder get the same packet.
            EXPECT_EQ(a.packets[0].data.size(), kFrame * 2);
            EXPECT_EQ(a.packets[0].data, b.packets[0].data);
            // The sample count covers both channels: 640 samples of 16 bits make the 1280 bytes
            // checked above.
            EXPECT_EQ(a.packets[0].samples, kFrame);
            EXPECT_GT(c.packets[0].data.size(), 0u);
        }
        audio.onQueue([&] {
            for (const auto& entry : input->getCachedEncoders())
            {
                // Nothing may be left over in either case: a fed encoder has turned the full 20 ms
                // into a packet, and an unfed one never received any samples.
                EXPECT_EQ(entry->encoder->getCachedSampleCount(), 0u);
            }
        });
        audio.onQueue([&] { input->unregisterAllNotificationTargets(); });
    }
}

TEST_F(AudioInputTest, ARecordingAloneStartsAnEncoderThatIsNeverFed)
{
    // The final false is the answer to whether encoded audio is wanted. As the only subscriber, it
    // decides for the whole input.
    RecordingSubscriber recording("R", calls, audio.keyOf(TxCodec::ctG711ulaw), 60, 0, false, false);
    subscribe(recording);
    capture(std::vector<short>(kFrame, 1000), 4);
    EXPECT_EQ(recording.preEncodeCounts.size(), 4u);
    EXPECT_TRUE(recording.packets.empty());
    // 80 ms would have made a 60 ms packet had it been fed.
    audio.onQueue([&] { EXPECT_EQ(input->getCachedEncoders()[0]->encoder->getCachedSampleCount(), 0u); });
}

TEST_F(AudioInputTest, VoiceActivityTravelsWithEveryBuffer)
{
    RecordingSubscriber s("S", calls, audio.keyOf(TxCodec::ctPcm), 20, 0);
    subscribe(s);
    capture(std::vector<short>(kFrame, 0));
    // With no detector set, silence is reported as "not used", which differs from the "no voice"
    // expected once one is in place.
    EXPECT_EQ(s.preEncodeVads, std::vector<VadResult>{AudioUtils::Vad::vrNotUsed});

    auto* vad = new AudioUtils::Vad();
    // The test keeps this reference until the detector has been taken out of the input again.
    vad->__add_a_reference();
    vad->initialize(16000, AudioUtils::Vad::amQuality);
    // Set on the queue, where the capture tasks run, so the detector cannot change in the middle
    // of one.
    audio.onQueue([&] { input->setVad(vad); });
    capture(std::vector<short>(kFrame, 0));
    ASSERT_EQ(s.preEncodeVads.size(), 2u);
    EXPECT_EQ(s.preEncodeVads[1], AudioUtils::Vad::vrNoVoice);
    ASSERT_EQ(s.packets.size(), 2u);
    EXPECT_EQ(s.packets[1].vad, AudioUtils::Vad::vrNoVoice);
    // Taken out on the queue before the reference is released, so no later capture task can reach
    // the detector.
    audio.onQueue([&] { input->setVad(nullptr); });
    vad->__release_a_reference();
}

TEST_F(AudioInputTest, TheAgcHoldsBackOneBufferOfFiveMilliseconds)
{
    input->createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 9, true, 3);
    ASSERT_NE(input->getAgc(), nullptr);
    RecordingSubscriber s("S", calls, audio.keyOf(TxCodec::ctPcm), 20, 0);
    subscribe(s);
    const std::vector<short> fiveMs = TestSignals::sine(440, 16000, 2, 0.005, 4000);
    ASSERT_EQ(fiveMs.size(), 160u);
    capture(fiveMs);
    // The first buffer only fills the AGC. Nothing comes out, so the subscriber is not called at
    // all, not even with an empty buffer.
    EXPECT_TRUE(s.preEncodeCounts.empty());
    capture(fiveMs, 3);
    EXPECT_EQ(s.preEncodeCounts, (std::vector<size_t>{160, 160, 160}));
    // Four buffers in, three out: 15 ms have not yet made a 20 ms packet.
    EXPECT_TRUE(s.packets.empty());
    capture(fiveMs);
    // The fifth buffer in brings the fourth out: 4 x 5 ms completes the 20 ms packet.
    EXPECT_EQ(s.packets.size(), 1u);
}

// A subscriber may leave from inside its own callback; the task finishes on what it holds.
TEST_F(AudioInputTest, SubscribersMayUnregisterFromTheirOwnCallbacks)
{
    const uint32_t key = audio.keyOf(TxCodec::ctG711ulaw);
    RecordingSubscriber a("A", calls, key, 20, 0);
    RecordingSubscriber b("B", calls, key, 20, 0);
    subscribe(a);
    subscribe(b);
    // A removes itself and also B, which is next in the list, so the encoder loses its last
    // subscriber while the task is still going through it. The calls are made directly because the
    // callback already runs on the queue; waiting there for another queued task would never end.
    a.duringPreEncode = [&] {
        bool removed = false;
        input->unregisterNotificationTarget(&a, &removed);
        input->unregisterNotificationTarget(&b, &removed);
    };
    capture(std::vector<short>(kFrame, 100));
    audio.onQueue([&] { EXPECT_EQ(input->getCachedEncoderCount(), 0u); });
    EXPECT_TRUE(log.contains("deleting encoder"));
    capture(std::vector<short>(kFrame, 100));
    // The second capture finds nobody registered, so the count stays at the one from the first.
    EXPECT_EQ(a.preEncodeCounts.size(), 1u);
}

// Every way a capture task can end unrun gives back its pooled buffer and the input's reference.
TEST_F(AudioInputTest, ClosedQueueAndStoppedExecutorGiveBackEveryBufferAndReference)
{
    RecordingSubscriber s("S", calls, audio.keyOf(TxCodec::ctG711ulaw), 20, 0);
    subscribe(s);
    const std::vector<short> pcm(kFrame, 7);
    TaskExecutor& queue = audio.queue();
    const size_t pooledBefore = audio.engine.getInputAudioPoolFreeCount();

    // While the queue refuses tasks, each call has to undo its own preparations, as no task will
    // ever do it.
    queue.setAcceptingNewTasks(false);
    for (int i = 0; i < 5; ++i)
    {
        input->notifyTargets(pcm.data(), pcm.size());
    }
    // Only the fixture's own reference is left.
    EXPECT_EQ(input->getRefCount(), 1);
    queue.setAcceptingNewTasks(true);

    // Held behind a blocked task, then thrown away by the stop.
    std::mutex gate;
    // Locked before the task is submitted, so the worker gets stuck in it and the captures that
    // follow pile up behind.
    gate.lock();
    ASSERT_TRUE(queue.submit("gate", [&] { std::lock_guard<std::mutex> g(gate); }));
    for (int i = 0; i < 5; ++i)
    {
        input->notifyTargets(pcm.data(), pcm.size());
    }
    // The fixture's reference plus one for each of the five waiting captures.
    EXPECT_EQ(input->getRefCount(), 6);
    // Stopping needs its own thread: it has to wait for the gate task, which cannot finish until
    // this thread unlocks the mutex.
    std::thread stopper([&] { queue.stop(); });
    // The gate may open only after the stop has taken effect. Otherwise the worker could go on to
    // run the waiting captures instead of discarding them.
    while (queue.isRunning())
    {
        std::this_thread::yield();
    }
    gate.unlock();
    stopper.join();
    // A stopped queue refuses at once.
    input->notifyTargets(pcm.data(), pcm.size());
    EXPECT_EQ(input->getRefCount(), 1);
    // Five buffers were out at the same time behind the gate, so at least that many must be in the
    // pool once none is in use.
    EXPECT_GE(audio.engine.getInputAudioPoolFreeCount(), pooledBefore + 5);
    const size_t pooled = audio.engine.getInputAudioPoolFreeCount();
    queue.start();

    // Restarting must not bring the discarded captures back; the subscriber sees only the one made
    // after it.
    EXPECT_TRUE(s.preEncodeCounts.empty());
    capture(pcm);
    EXPECT_EQ(s.preEncodeCounts.size(), 1u);
    // The capture took a buffer from the pool and returned it, so the free count is the same as
    // before.
    EXPECT_EQ(audio.engine.getInputAudioPoolFreeCount(), pooled);
    EXPECT_EQ(input->getRefCount(), 1);
}

TEST_F(AudioInputTest, StartConvertsOnlyWhenTheDeviceFormatDiffers)
{
    struct Row
    {
        int rate;
        int channels;
        bool denoise;
        bool conversion;
    };
    // The first row equals the internal format and needs no conversion. The others differ in
    // channels or in rate, and either one is enough.
    for (const Row& row : std::vector<Row>{{16000, 2, false, false}, {16000, 1, true, true}, {48000, 2, false, true}})
    {
        input->setSamplingRate(row.rate);
        input->setChannels(row.channels);
        input->setDenoise(row.denoise);
        // Drops the resampler of the previous row, so that what is found after the start was
        // created by that start.
        input->cleanupResampler();
        log.clear();
        EXPECT_TRUE(input->start());
        EXPECT_EQ(input->getResampler() != nullptr, row.conversion);
        EXPECT_TRUE(log.contains("starting: ", ILogger::lDebug));
        // Compared in both directions: the warning must appear when denoising is requested and be
        // absent otherwise. The request does not make the start fail.
        EXPECT_EQ(log.contains("denoising is not available for: ", ILogger::lWarning), row.denoise);
        input->stop();
    }
}

} // namespace
