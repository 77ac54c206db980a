/*
 * Exercises the executor's dispatcher thread, its urgent, normal and low-priority work, waiting
 * submissions, cancellation, statistics and the watchdog. Most tests park the dispatcher in a
 * Gate, queue work behind it while nothing can run, then release the gate and flush, so the order
 * of execution comes from the queues and not from timing. Results go into flags or vectors that
 * the dispatcher writes and the test reads after a flush or a join. Substitute clocks set task
 * durations by hand or shorten the watchdog's waits.
 */
#include "runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// A task that holds the dispatcher until released.
class Gate
{
public:
    // The task holds a pointer to this gate, so the gate must stay alive until the task has left
    // the dispatcher.
    TaskExecutor::Task task()
    {
        return [this] { enter(); };
    }
    // Once this returns, the gate task is running and no longer queued, and what is submitted next
    // piles up behind it.
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_condition.wait(lock, [this] { return m_entered; });
    }
    // The gate stays open for good, so a release that comes before the task starts waiting is not
    // lost.
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_condition.notify_all();
    }

private:
    // One condition variable serves both directions, entered and open, so each waiter checks its
    // own flag after waking.
    void enter()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_entered = true;
        m_condition.notify_all();
        m_condition.wait(lock, [this] { return m_open; });
    }

    std::mutex m_lock;
    std::condition_variable m_condition;
    bool m_entered = false;
    bool m_open = false;
};

// Time stands still until a task steps it.
class SteppedClock : public TaskExecutor::Clock
{
public:
    uint64_t nowNanos() override
    {
        return m_nanos.load();
    }
    // Called from inside a task, this becomes exactly that task's measured duration.
    void advanceMicros(uint64_t micros)
    {
        m_nanos.fetch_add(micros * 1000);
    }

private:
    // Atomic because tasks advance it on the dispatcher while other threads may read it.
    std::atomic<uint64_t> m_nanos{1000000000};
};

// Runs twenty times faster than the monotonic clock, so watchdog intervals pass in a fraction.
class FastClock : public TaskExecutor::Clock
{
public:
    static constexpr int kSpeed = 20;
    uint64_t nowNanos() override
    {
        return TaskExecutor::Clock::nowNanos() * kSpeed;
    }
    // Waits shrink by the same factor by which time speeds up, so the two agree: a wait of 4000 ms
    // takes 200 ms of real time, in which nowNanos advances by 4000 ms. Waits under 20 ms round
    // down to 0.
    void waitFor(VocadeSemaphore& semaphore, int64_t ms) override
    {
        semaphore.waitFor(ms / kSpeed);
    }
};

// Waits as briefly as FastClock, so the watchdog probes as often, but lets its time pass fifteen times
// slower than real time: a probe of a healthy dispatcher may wait 30 s for a starved machine's CPU
// before it counts as a hang.
class PatientClock : public FastClock
{
public:
    // Calls the base clock directly, past FastClock's multiplication, while the shortened waitFor
    // is still inherited. A span of 2000 ms on this clock therefore takes 30 s.
    uint64_t nowNanos() override
    {
        return TaskExecutor::Clock::nowNanos() / 15;
    }
};

class TaskExecutorTest : public ::testing::Test
{
protected:
    // Leaves the executor stopped, so that a test can set a clock or buckets, or check refusals,
    // before it calls start.
    void SetUp() override
    {
        executor.setName("testQ");
    }

    // Returns once the tasks queued so far on the chosen queue have run.
    void flush(uint32_t flags = 0)
    {
        // The empty task goes behind the earlier ones on its queue. With the low-priority flag it
        // also follows the short normal backlogs of these tests, since normal tasks go first.
        ASSERT_TRUE(executor.submitAndWait(
            "flush", [] {}, flags));
    }

    // Declared before the executor and so destroyed after it: messages logged while the executor
    // shuts down are still captured.
    CapturedLog log;
    TaskExecutor executor;
    std::vector<std::string> order; // written only by the dispatcher, read after flush()
};

TEST_F(TaskExecutorTest, RefusesWhileStoppedAndDropsWhileClosed)
{
    bool ran = false;
    EXPECT_FALSE(executor.submit("early", [&] { ran = true; }));
    EXPECT_FALSE(executor.submitAndWait("early", [&] { ran = true; }));

    executor.start();
    executor.setAcceptingNewTasks(false);
    // A closed executor answers true although the task is dropped; only a stopped one answers
    // false.
    EXPECT_TRUE(executor.submit("closed", [&] { ran = true; }));
    EXPECT_TRUE(executor.submitAndWait("closed", [&] { ran = true; })); // returns at once, task dropped
    EXPECT_EQ(executor.getQueuedTaskCount(), 0u);

    executor.setAcceptingNewTasks(true);
    // Had the executor kept the dropped tasks, they would run ahead of this flush and set the
    // flag.
    flush();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(executor.submitAndWait("open", [&] { ran = true; }));
    EXPECT_TRUE(ran);

    executor.stop();
    EXPECT_FALSE(executor.submit("late", [] {}));
}

TEST_F(TaskExecutorTest, BoundedSubmissionsRespectTheQueueLimit)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task()));
    gate.waitEntered();

    // The gate is running and takes no place in the queue, so these 511 leave exactly one of the
    // 512 places free.
    for (int i = 0; i < 511; ++i)
    {
        ASSERT_TRUE(executor.submit(
            "fill", [] {}, TaskExecutor::sfBounded));
    }
    // submitAndWait needs two places: with 511 of 512 taken it is refused.
    EXPECT_FALSE(executor.submitAndWait(
        "pair", [] {}, TaskExecutor::sfBounded));
    // Takes the last place; the next bounded task is refused, while one without the flag ignores
    // the limit.
    EXPECT_TRUE(executor.submit(
        "fill", [] {}, TaskExecutor::sfBounded));
    EXPECT_FALSE(executor.submit(
        "over", [] {}, TaskExecutor::sfBounded));
    EXPECT_TRUE(executor.submit("unbounded", [] {}));
    // The low-priority queue has its own limit.
    EXPECT_TRUE(executor.submit(
        "low", [] {}, TaskExecutor::sfBounded | TaskExecutor::sfLowPriority));
    // 512 bounded tasks, one unbounded and one low-priority; the running gate is not counted.
    EXPECT_EQ(executor.getQueuedTaskCount(), 514u);

    gate.release();
    flush();

    // Zero lifts the limit: the 2000 bounded tasks below are all accepted while the second gate
    // keeps any from draining.
    executor.setMaxQueueDepth(0);
    Gate second;
    ASSERT_TRUE(executor.submit("gate", second.task()));
    second.waitEntered();
    for (int i = 0; i < 2000; ++i)
    {
        ASSERT_TRUE(executor.submit(
            "unlimited", [] {}, TaskExecutor::sfBounded));
    }
    second.release();
    flush();
}

TEST_F(TaskExecutorTest, LowPriorityTaskRunsAfterAtMostFiftyNormalOnes)
{
    executor.start();
    Gate gate;
    // With the normal queue empty a low-priority task runs at once (and refills the burst).
    ASSERT_TRUE(executor.submit("gate", gate.task(), TaskExecutor::sfLowPriority));
    gate.waitEntered();
    for (int i = 1; i <= 60; ++i)
    {
        executor.submit("normal", [this, i] { order.push_back("n" + std::to_string(i)); });
    }
    executor.submit(
        "low", [this] { order.push_back("low"); }, TaskExecutor::sfLowPriority);
    gate.release();
    flush();
    ASSERT_EQ(order.size(), 61u);
    // Indexes 0 to 49 hold the first fifty normal tasks. The low-priority one follows at index 50,
    // though ten normal ones are still waiting.
    EXPECT_EQ(order[49], "n50");
    EXPECT_EQ(order[50], "low");
    EXPECT_EQ(order[51], "n51");

    // After more than fifty normal tasks with no low-priority one waiting, the next low-priority
    // task overtakes the normal backlog.
    order.clear();
    for (int i = 0; i < 55; ++i)
    {
        executor.submit("normal", [] {});
    }
    flush();
    Gate again;
    ASSERT_TRUE(executor.submit("gate", again.task()));
    again.waitEntered();
    executor.submit("normal", [this] { order.push_back("n"); });
    executor.submit(
        "low", [this] { order.push_back("low"); }, TaskExecutor::sfLowPriority);
    again.release();
    flush();
    EXPECT_EQ(order, (std::vector<std::string>{"low", "n"}));
}

TEST_F(TaskExecutorTest, FrontSubmissionOvertakesQueuedTasksButNotTheRunningOne)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task()));
    gate.waitEntered();
    for (const char* label : {"a", "b"})
    {
        // The label is a pointer to a literal captured by value, so it stays valid after the loop
        // has ended.
        executor.submit("task", [this, label] { order.push_back(label); });
        executor.submit(
            "low", [this, label] { order.push_back(std::string("low-") + label); }, TaskExecutor::sfLowPriority);
    }
    executor.submit(
        "front", [this] { order.push_back("front"); }, TaskExecutor::sfFront);
    executor.submit(
        "lowFront", [this] { order.push_back("low-front"); }, TaskExecutor::sfFront | TaskExecutor::sfLowPriority);
    // Overtaking affects only waiting tasks: the gate is still the active one.
    EXPECT_EQ(executor.getNameOfActiveLambda(), "gate");
    gate.release();
    flush(TaskExecutor::sfLowPriority);
    // A front submission goes to the head of its own queue only, so "low-front" passes "low-a" but
    // still comes after "b".
    EXPECT_EQ(order, (std::vector<std::string>{"front", "a", "b", "low-front", "low-a", "low-b"}));
}

TEST_F(TaskExecutorTest, UrgentTasksRunAheadOfEveryQueueInTheirOwnOrderAndCancelByKey)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task()));
    gate.waitEntered();
    // A backlog of ordinary work, then urgent tasks: these overtake it, first come first served.
    for (const char* label : {"a", "b"})
    {
        executor.submit("task", [this, label] { order.push_back(label); });
        executor.submit(
            "low", [this, label] { order.push_back(std::string("low-") + label); }, TaskExecutor::sfLowPriority);
    }
    for (const char* label : {"u1", "cancelled", "u2"})
    {
        // Compares the text, not the pointers. Key 9 marks the one task to cancel; the others have
        // key 0, which cancelLambda(9) does not match.
        const uint64_t key = std::string(label) == "cancelled" ? 9 : 0;
        ASSERT_TRUE(executor.submit(
            "urgent", [this, label] { order.push_back(label); }, TaskExecutor::sfUrgent, key));
    }
    executor.submit(
        "front", [this] { order.push_back("front"); }, TaskExecutor::sfFront);
    executor.cancelLambda(9);
    // Eight tasks were queued: two normal, two low-priority, three urgent and one front.
    // Cancelling one leaves seven.
    EXPECT_EQ(executor.getQueuedTaskCount(), 7u);
    gate.release();
    flush(TaskExecutor::sfLowPriority);
    // Urgent tasks keep their order of submission and even pass the front task, which was
    // submitted after them and only heads the normal queue.
    EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "front", "a", "b", "low-a", "low-b"}));
}

TEST_F(TaskExecutorTest, CancelRemovesKeyedTasksAndReleasesAWaiter)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task(), 0, 1)); // running: not affected by cancelling key 1
    gate.waitEntered();
    executor.submit(
        "keep", [this] { order.push_back("keep1"); }, 0, 2);
    executor.submit(
        "drop", [this] { order.push_back("drop"); }, 0, 1);
    executor.submit(
        "drop", [this] { order.push_back("drop-low"); }, TaskExecutor::sfLowPriority, 1);
    executor.submit(
        "keep", [this] { order.push_back("keep-low"); }, TaskExecutor::sfLowPriority, 2);

    bool waitedTaskRan = false;
    bool waitResult = false;
    std::thread waiter([&] {
        waitResult = executor.submitAndWait(
            "waited", [&] { waitedTaskRan = true; }, 0, 1);
    });
    // Four tasks plus the waited one and its marker make six. The count has to be reached before
    // the cancel, or the waiter's pair might be queued after it and stay.
    ASSERT_TRUE(eventually([&] { return executor.getQueuedTaskCount() == 6; }));
    executor.submit(
        "keep", [this] { order.push_back("keep2"); }, 0, 0);

    executor.cancelLambda(1);
    waiter.join(); // released by the cancelled marker, not by running
    // True means that the caller was released, not that its task ran.
    EXPECT_TRUE(waitResult);
    // Of the normal queue keep1 and keep2 remain, of the low-priority queue keep-low.
    EXPECT_EQ(executor.getQueuedTaskCount(), 3u);

    gate.release();
    flush(TaskExecutor::sfLowPriority);
    EXPECT_FALSE(waitedTaskRan);
    EXPECT_EQ(order, (std::vector<std::string>{"keep1", "keep2", "keep-low"}));
}

TEST_F(TaskExecutorTest, StopFinishesTheRunningTaskDropsTheRestAndReleasesWaiters)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task()));
    gate.waitEntered();
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
    {
        executor.submit("queued", [&] { ++ran; });
    }
    bool waitResult = false;
    std::thread waiter([&] { waitResult = executor.submitAndWait("waited", [&] { ++ran; }); });
    // Ten tasks plus the waited one and its marker.
    ASSERT_TRUE(eventually([&] { return executor.getQueuedTaskCount() == 12; }));

    // stop() waits for the running task, which is held by the gate, so it needs a thread of its
    // own while this one opens the gate.
    std::thread stopper([&] { executor.stop(); });
    // The gate may open only after the stop has taken hold; otherwise the dispatcher could go on
    // to the queued tasks and run some of them.
    ASSERT_TRUE(eventually([&] { return !executor.isRunning(); }));
    gate.release();
    stopper.join();
    waiter.join();
    EXPECT_TRUE(waitResult);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(executor.getQueuedTaskCount(), 0u);
    EXPECT_FALSE(executor.submit("afterStop", [&] { ++ran; }));
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(TaskExecutorTest, ThrowingTaskIsReportedAndTheDispatcherGoesOn)
{
    executor.start();
    executor.submit("throwsStd", [] { throw std::runtime_error("boom"); });
    // An int carries no message, so this takes the path for unknown exceptions.
    executor.submit("throwsInt", [] { throw 42; });
    bool ran = false;
    // Shows that the dispatcher thread outlived both exceptions.
    EXPECT_TRUE(executor.submitAndWait("after", [&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(log.contains("task 'throwsStd' on executor('testQ') threw an exception: boom", ILogger::lFatal));
    EXPECT_TRUE(log.contains("task 'throwsInt' on executor('testQ') threw an unknown exception", ILogger::lFatal));
}

TEST_F(TaskExecutorTest, SubmitAndWaitFromItsOwnTaskIsRefusedInsteadOfDeadlocking)
{
    executor.start();
    // Starts as true so that only a real refusal can make the check pass.
    bool innerResult = true;
    bool innerRan = false;
    // The inner call would wait for a task that only this same, busy thread could run.
    ASSERT_TRUE(executor.submitAndWait(
        "outer", [&] { innerResult = executor.submitAndWait("inner", [&] { innerRan = true; }); }));
    EXPECT_FALSE(innerResult);
    EXPECT_FALSE(innerRan);
    EXPECT_TRUE(log.contains("refused submitAndWait of 'inner'", ILogger::lError));
}

TEST_F(TaskExecutorTest, SlowTaskWarningAndStatisticsUseTheTaskDuration)
{
    struct Case
    {
        uint64_t thresholdMs;
        uint64_t durationMicros;
        const char* expected; // null: no warning
    };
    // The limit itself counts as slow: 100000 microseconds against 100 ms warns with an excess of
    // 0 ms, while 99900 does not. A threshold of 0 turns the warning off, even for a task of 5 s.
    const Case cases[] = {
        {100, 250000, "execution of 'slow' for 250ms exceeded slow execution threshold of 100ms by 150ms"},
        {100, 100000, "execution of 'slow' for 100ms exceeded slow execution threshold of 100ms by 0ms"},
        {100, 99900, nullptr},
        {0, 5000000, nullptr},
    };
    SteppedClock clock;
    executor.setClock(&clock);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.durationMicros);
        log.clear();
        executor.start();
        executor.setSlowExecutionThresholdMs(c.thresholdMs);
        ASSERT_TRUE(executor.submitAndWait("slow", [&] { clock.advanceMicros(c.durationMicros); }));
        if (c.expected != nullptr)
        {
            EXPECT_EQ(log.count(c.expected, ILogger::lWarning), 1u);
        }
        else
        {
            EXPECT_FALSE(log.contains("exceeded slow execution threshold"));
        }
        executor.stop();
    }

    // Statistics start from zero at each start; the marker of submitAndWait counts as a task.
    executor.start();
    executor.submit("one", [&] { clock.advanceMicros(1000); });
    executor.submit("three", [&] { clock.advanceMicros(3000); });
    ASSERT_TRUE(executor.submitAndWait("two", [&] { clock.advanceMicros(2000); }));
    // The caller is released by the marker before the dispatcher books the marker's own time.
    ASSERT_TRUE(eventually([&] { return !executor.isExecutingTask(); }));
    const TaskExecutor::Statistics stats = executor.getStatistics();
    // Three tasks and the marker. Their times of 1, 3, 2 and 0 ms add up to 6 ms, which gives the
    // average of 1.5 ms checked below.
    EXPECT_EQ(stats.opsExecuted, 4u);
    EXPECT_EQ(stats.minExecNanos, 0u); // the marker takes no stepped time
    EXPECT_EQ(stats.maxExecNanos, 3000000u);
    EXPECT_EQ(stats.avgExecNanos, 1500000u);
    EXPECT_GE(stats.wakeups, 1u);
    // The executor belongs to the fixture and outlives the clock on this stack, so it is stopped
    // before the clock goes away.
    executor.stop();
}

TEST_F(TaskExecutorTest, SubmissionWhileDrainingCostsOneLaterEmptyWakeup)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", gate.task()));
    gate.waitEntered();
    // Both arrive while the dispatcher is busy: one notification stands for both tasks.
    executor.submit("queued", [] {});
    executor.submit("queued", [] {});
    gate.release();
    // After the gate the dispatcher drains both tasks without waiting in between. The notification
    // left over then wakes it once more and it finds nothing to do.
    ASSERT_TRUE(eventually([&] { return executor.getStatistics().spuriousWakeups == 1; }));
    const TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.opsExecuted, 3u);
    EXPECT_EQ(stats.wakeups, 2u);
    // The two tasks waiting behind the gate are the deepest the queue has been.
    EXPECT_EQ(stats.normalMaxDepth, 2u);
}

TEST_F(TaskExecutorTest, RestartForgetsStatisticsAndNameCounts)
{
    executor.start();
    executor.setCountingEnabled(true);
    executor.submit("counted", [] {});
    executor.submit("counted", [] {});
    flush();
    executor.dumpFunctionCounts();
    // Names are right-aligned in one column, so the leading blanks are part of the match. The
    // marker of submitAndWait is counted under a name of its own.
    EXPECT_TRUE(log.contains("                         counted: 2", ILogger::lInfo));
    EXPECT_TRUE(log.contains("                           flush: 1", ILogger::lInfo));
    EXPECT_TRUE(log.contains("             flush.submitAndWait: 1", ILogger::lInfo));

    executor.restart();
    const TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.opsExecuted, 0u);
    EXPECT_EQ(stats.maxExecNanos, 0u);
    EXPECT_EQ(stats.normalMaxDepth, 0u);
    log.clear();
    executor.dumpFunctionCounts();
    EXPECT_FALSE(log.contains("counted"));
    // The heading shows that the dump did run and that the missing names are not just missing
    // output.
    EXPECT_TRUE(log.contains("Dumping Function Counts: testQ"));
}

TEST_F(TaskExecutorTest, DumpQueueListsTheActiveAndQueuedTasks)
{
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gateTask", gate.task()));
    gate.waitEntered();
    executor.submit("normalTask", [] {});
    executor.submit(
        "lowTask", [] {}, TaskExecutor::sfLowPriority);
    // The whole list of lines is compared below, so earlier messages have to go first.
    log.clear();
    executor.dumpQueue();
    gate.release();

    const std::string rule(63, '-');
    std::vector<std::string> messages;
    for (const CapturingLogger::Line& line : log.lines())
    {
        EXPECT_EQ(line.tag, "TE");
        EXPECT_EQ(line.level, ILogger::lInfo);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{rule, "Dumping Queue: testQ", rule, "Active Lambda: gateTask",
                                                  "Normal Priority Queue", "    normalTask", "Low Priority Queue",
                                                  "    lowTask", rule}));
    // The gate lives on this stack: its task must have left it before the test returns.
    flush();
}

TEST_F(TaskExecutorTest, OutOfRangeOperationBucketsCountNothing)
{
    // Two buckets make 0 and 1 the valid indexes; -1, 2 and 1000 lie outside.
    executor.allocateOpsBuckets(2);
    executor.start();
    for (int32_t bucket : {-1, 0, 1, 2, 1000})
    {
        executor.submit(
            "bucketed", [] {}, 0, 0, bucket);
    }
    flush();
    // Five bucketed tasks, the flush and its marker: a bad bucket index does not keep a task from
    // running.
    EXPECT_EQ(executor.getStatistics().opsExecuted, 7u);
}

TEST_F(TaskExecutorTest, WatchdogCorrectsPoorSettings)
{
    struct Case
    {
        int32_t intervalMs;
        int32_t hangDetectionMs;
        const char* warning; // null: settings kept without a warning
    };
    // The interval must be more than twice the detection time: 4000 with 2000 still warns, 4001
    // does not. In the last row detection is cut to INT32_MAX / 2 = 1073741823, whose double,
    // 2147483646, still fits.
    const Case cases[] = {
        {3000, 1000, "watchdog('testQ') configured poorly, changing to interval of 4000ms with detection of 2000ms"},
        {4000, 2000, "watchdog('testQ') configured poorly, changing to interval of 4000ms with detection of 2000ms"},
        {4001, 2000, nullptr},
        {5000, 2000, nullptr},
        // A detection time whose double does not fit is capped rather than overflowing.
        {5000, INT32_MAX,
         "watchdog('testQ') configured poorly, changing to interval of 2147483646ms with detection of 1073741823ms"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.intervalMs);
        log.clear();
        ConfigurationObjects::WatchdogSettings settings;
        settings.intervalMs = c.intervalMs;
        settings.hangDetectionMs = c.hangDetectionMs;
        executor.startWatchdog(&settings);
        // The settings are checked at the start, so no interval has to pass; the dispatcher itself
        // is never started in this test.
        executor.stopWatchdog();
        if (c.warning != nullptr)
        {
            EXPECT_EQ(log.count(c.warning, ILogger::lWarning), 1u);
        }
        else
        {
            EXPECT_FALSE(log.contains("configured poorly"));
        }
        EXPECT_TRUE(log.contains("starting watchdog('testQ')", ILogger::lDebug));
        EXPECT_TRUE(log.contains("watchdog('testQ') stopped", ILogger::lDebug));
    }
}

// On Linux each entry of this directory is a thread of the process, and its comm file holds the
// thread's name.
bool threadNamed(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
    {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(tasks))
    {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string value;
        // A thread may end between the listing and the read; getline then fails and the entry is
        // skipped.
        if (std::getline(comm, value) && value == name)
        {
            found = true;
        }
    }
    closedir(tasks);
    return found;
}

TEST_F(TaskExecutorTest, WatchdogProbesAHealthyDispatcherAndWarnsWhileDisabled)
{
    PatientClock clock;
    executor.setClock(&clock);
    executor.start();
    executor.startWatchdog(nullptr);
    EXPECT_TRUE(eventually([] { return threadNamed("testQ-WD"); }));
    EXPECT_TRUE(threadNamed("testQ"));

    const uint64_t before = executor.getStatistics().opsExecuted;
    // The test submits nothing here, so the two further operations are the watchdog's probes
    // running on the dispatcher.
    ASSERT_TRUE(eventually([&] { return executor.getStatistics().opsExecuted >= before + 2; }));
    // Disabling does not end the watchdog thread: it goes on waking and warns instead of probing.
    executor.enableWatchdog(false);
    ASSERT_TRUE(eventually([&] { return log.contains("watchdog('testQ') is currently disabled", ILogger::lWarning); }));
    executor.stop();
    EXPECT_FALSE(log.contains("detected hang"));
    // Stopping the executor has also ended the watchdog thread.
    EXPECT_FALSE(threadNamed("testQ-WD"));
}

TEST_F(TaskExecutorTest, WatchdogReportsAHangNamingTheActiveTask)
{
    FastClock clock;
    executor.setClock(&clock);
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("stuckTask", gate.task()));
    gate.waitEntered();
    ConfigurationObjects::WatchdogSettings settings;
    // Without this the report would end the whole test process.
    settings.abortOnHang = false;
    executor.startWatchdog(&settings);

    ASSERT_TRUE(eventually([&] { return log.contains("detected hang"); }));
    // Nothing else was submitted, so the depth of 1 is the probe waiting behind the stuck task.
    EXPECT_TRUE(
        log.contains("watchdog('testQ') detected hang - depth=1, ops=1, activeOpName='stuckTask'!", ILogger::lFatal));
    // Must come before stop(), which waits for the running task to finish.
    gate.release();
    executor.stop();
}

// Writes lines to stderr so that a death test can match them.
class StderrLogger : public ILogger
{
public:
    void logv(Level level, const char* tag, const char* format, va_list args) override
    {
        if (!wouldLog(level))
        {
            return;
        }
        std::fprintf(stderr, "%s: ", tag);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
    }
};

// Runs only in the death test's child process, whose main thread just waits for the watchdog to
// end it.
void hangUntilTheWatchdogAborts()
{
    StderrLogger logger;
    ScopedLogger scope(&logger);
    FastClock clock;
    TaskExecutor executor;
    executor.setName("hangQ");
    executor.setClock(&clock);
    executor.start();
    executor.submit("neverEnds", [] {
        while (true)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    executor.startWatchdog(nullptr);
    // An upper bound only: on the fast clock 30 s are 600 s of executor time, so a hang is noticed
    // long before.
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST(TaskExecutorDeathTest, WatchdogAbortsOnHangWhenConfigured)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, so the parentheses are escaped, and ".*" skips the
    // depth and operation counts.
    EXPECT_DEATH(hangUntilTheWatchdogAborts(), "watchdog\\('hangQ'\\) detected hang - .*activeOpName='neverEnds'!");
}
} // namespace

namespace {
// Counts how each allocation-free task ended; first is the tally, second the task's own tag.
struct FunctionTally
{
    // Atomic because tasks run on the dispatcher, while they may be dropped on the thread that
    // cancels or stops.
    std::atomic<int> runs{0};
    std::atomic<int> drops{0};

    // Static because submitFunction takes plain function pointers; the tally comes back through
    // the first argument.
    static void run(void* tally, void* /*tag*/)
    {
        static_cast<FunctionTally*>(tally)->runs++;
    }
    static void drop(void* tally, void* /*tag*/)
    {
        static_cast<FunctionTally*>(tally)->drops++;
    }
};
// The tests stay in the anonymous namespace with their fixture: a class deriving from a file-local one
// outside it draws gcc's subobject-linkage warning once the file is compiled inside a batch.

TEST_F(TaskExecutorTest, FunctionTaskRunsOrDropsExactlyOnceWhateverEndsIt)
{
    // Each way a queued task can end unrun must give back what its pointers stand for, exactly once.
    struct Case
    {
        const char* name;
        std::function<void(TaskExecutor&)> end;
    };
    const std::vector<Case> cases = {
        {"cancelLambda", [](TaskExecutor& e) { e.cancelLambda(7); }},
        {"reset", [](TaskExecutor& e) { e.reset(); }},
        {"clear", [](TaskExecutor& e) { e.clear(); }},
        {"stop", [](TaskExecutor& e) { e.stop(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own executor, as one of them leaves it stopped.
        TaskExecutor local;
        local.setName("functionQ");
        local.start();
        Gate gate;
        ASSERT_TRUE(local.submit("gate", gate.task()));
        gate.waitEntered();
        FunctionTally tally;
        int tag = 0;
        // Both tasks carry key 7, the one cancelLambda is given above, and sit on different
        // queues, so each way to end them has to reach both.
        ASSERT_TRUE(local.submitFunction("fn", &FunctionTally::run, &FunctionTally::drop, &tally, &tag, 0, 7));
        ASSERT_TRUE(local.submitFunction("fnLow", &FunctionTally::run, &FunctionTally::drop, &tally, &tag,
                                         TaskExecutor::sfLowPriority, 7));
        std::thread ender([&] { c.end(local); });
        // stop() waits for the gate task, so the gate opens before the join, but only once the
        // executor no longer counts as running. The other calls return while the gate is held and
        // are joined first; an earlier release could let the tasks run.
        if (std::string(c.name) == "stop")
        {
            ASSERT_TRUE(eventually([&] { return !local.isRunning(); }));
            gate.release();
            ender.join();
        }
        else
        {
            ender.join();
            gate.release();
            // Lands behind anything still queued, so a task that had wrongly survived would have
            // shown up in the run count.
            ASSERT_TRUE(local.submitAndWait(
                "flush", [] {}, TaskExecutor::sfLowPriority));
        }
        EXPECT_EQ(tally.runs.load(), 0);
        EXPECT_EQ(tally.drops.load(), 2);
    }

    FunctionTally tally;
    int tag = 0;
    // Not running: neither end is called, the caller keeps ownership.
    EXPECT_FALSE(executor.submitFunction("early", &FunctionTally::run, &FunctionTally::drop, &tally, &tag));
    executor.start();
    // Without a run function the submission is refused and, as with the stopped executor, drop is
    // not called.
    EXPECT_FALSE(executor.submitFunction("noRun", nullptr, &FunctionTally::drop, &tally, &tag));
    EXPECT_EQ(tally.drops.load(), 0);

    // Closed: accepted and dropped at once.
    executor.setAcceptingNewTasks(false);
    // The answer is true, so ownership has passed on, and the drop has already happened when the
    // call returns.
    EXPECT_TRUE(executor.submitFunction("closed", &FunctionTally::run, &FunctionTally::drop, &tally, &tag));
    EXPECT_EQ(tally.drops.load(), 1);
    executor.setAcceptingNewTasks(true);

    // Runs once, on the dispatcher, in queue order with ordinary tasks; a null drop is allowed.
    ASSERT_TRUE(executor.submitFunction("runs", &FunctionTally::run, nullptr, &tally, &tag));
    ASSERT_TRUE(executor.submitFunction("runs", &FunctionTally::run, &FunctionTally::drop, &tally, &tag));
    flush();
    EXPECT_EQ(tally.runs.load(), 2);
    // Still the one drop from the closed executor: a task that ran is not dropped as well.
    EXPECT_EQ(tally.drops.load(), 1);
    executor.stop();
    // Stopping must not drop tasks that have already run.
    EXPECT_EQ(tally.drops.load(), 1);
}

} // namespace
