#pragma once

#include "config/WatchdogSettings.h"
#include "runtime/VocadeSemaphore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A serial work queue: one dispatcher thread runs named tasks one at a time from an urgent, a normal and
// a low-priority queue, with an optional watchdog thread that reports (and may abort on) a stuck
// dispatcher.
//
// Threads: the owner calls start, stop, restart, startWatchdog and stopWatchdog (never concurrently
// with each other, never from a task of this executor). Any thread may submit, cancel, close and
// observe. A task must not call submitAndWait on, stop or destroy the executor that runs it.
class TaskExecutor
{
public:
    using Task = std::function<void()>;
    // The allocation-free task form: a plain function with two pointers, kept in the pooled record.
    using TaskFunction = void (*)(void* first, void* second);

    // Flags of submit and submitAndWait (sfFront is honoured by submit and submitFunction only).
    enum SubmitFlags_t : uint32_t
    {
        sfLowPriority = 1,  // the low-priority queue instead of the normal one
        sfBounded = 2,      // refused when the chosen queue already holds maxQueueDepth tasks
        sfFront = 4,        // ahead of every queued task of its queue
        sfReportClosed = 8, // answered false, not true, when a closed executor drops the task
        // The urgent queue: its tasks run before those of the other two, in the order submitted. For work
        // with a deadline that a backlog of ordinary tasks must not delay (a device waiting for its mix).
        sfUrgent = 16
    };

    // One queued task. Owned by the queue that holds it, by the pool, or by the dispatcher while it runs.
    struct Lambda
    {
        Task callable;
        // The allocation-free form (run non-null): run when the record runs, drop when it is destroyed unrun.
        TaskFunction run = nullptr;
        TaskFunction drop = nullptr;
        void* first = nullptr;
        void* second = nullptr;
        uint64_t key = 0;                  // cancel key; 0 for none
        VocadeSemaphore* waiter = nullptr; // notified when the record is discarded unrun
        const char* name = "?";            // caller's text, not copied; must outlive the record's queued life
        int32_t bucket = -1;               // operation-counter index; -1 for none
        std::string composedName;          // storage for the name of a submitAndWait marker
        Lambda* previous = nullptr;
        Lambda* next = nullptr;
    };

    // Execution figures since the last start; depths are sampled by the dispatcher (urgent tasks count in
    // the normal depth), times are nanoseconds.
    struct Statistics
    {
        uint64_t normalDepth = 0;
        uint64_t normalMaxDepth = 0;
        uint64_t lowDepth = 0;
        uint64_t lowMaxDepth = 0;
        uint64_t opsExecuted = 0;
        uint64_t wakeups = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
        uint64_t totalExecNanos = 0;

        uint64_t depth() const
        {
            return normalDepth + lowDepth;
        }
        uint64_t maxDepth() const
        {
            return normalMaxDepth + lowMaxDepth;
        }
    };

    // The time source of the dispatcher's timings and of the watchdog. Tests replace it to step
    // time instead of sleeping; the default is the monotonic clock.
    class Clock
    {
    public:
        virtual ~Clock() = default;
        virtual uint64_t nowNanos();
        // Waits on the semaphore for at most ms milliseconds (VocadeSemaphore::waitFor).
        virtual void waitFor(VocadeSemaphore& semaphore, int64_t ms);

        static Clock& monotonic();
    };

    TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    virtual ~TaskExecutor();

    // Set by the owner before start: the name names the threads and every message.
    void setName(const std::string& name);
    const std::string& getName() const;
    // 512 at construction; 0 means no limit. Only sfBounded submissions are held to it.
    void setMaxQueueDepth(uint64_t depth);
    uint64_t getMaxQueueDepth() const;
    // Null restores the monotonic clock. Set before start and startWatchdog; the clock must outlive them.
    void setClock(Clock* clock);

    void start();
    // The running task finishes; queued tasks never run; blocked submitAndWait callers return.
    void stop();
    void restart();

    // False when not running, when an sfBounded task finds its queue full, or for an empty task;
    // true otherwise, also when the executor is closed and the task was dropped unrun (false with
    // sfReportClosed, for callers that must not take a dropped task for a done one).
    bool submit(const char* name, Task task, uint32_t flags = 0, uint64_t key = 0, int32_t bucket = -1);
    // The same without allocating once the record pool is warm: run(first, second) on the dispatcher, or
    // drop(first, second) exactly once wherever the task is destroyed unrun (closed executor, stop, clear,
    // reset, cancelLambda; drop may be null when nothing needs releasing). When this answers false
    // neither function is called and the caller still owns what the pointers stand for; a null run
    // answers false.
    bool submitFunction(const char* name, TaskFunction run, TaskFunction drop, void* first, void* second,
                        uint32_t flags = 0, uint64_t key = 0, int32_t bucket = -1);
    // Like submit, then blocks until the task has run or was discarded; no time-out. Returns true at
    // once, without running the task, when the executor is closed (false with sfReportClosed).
    bool submitAndWait(const char* name, Task task, uint32_t flags = 0, uint64_t key = 0, int32_t bucket = -1);

    // Removes every queued task with this key (the running one is not affected).
    void cancelLambda(uint64_t key);
    // Discards every queued task and frees the record pool.
    void clear();
    // Discards every queued task into the record pool.
    void reset();

    // While false, new tasks are dropped; tasks already queued still run.
    void setAcceptingNewTasks(bool accepting);
    // Warns about tasks that take at least this long; 0 switches the warning off.
    void setSlowExecutionThresholdMs(uint64_t ms);
    // Counts submissions per task name (for dumpFunctionCounts); off at construction.
    void setCountingEnabled(bool enabled);
    // Replaces the operation-counter table by count zeroed counters.
    void allocateOpsBuckets(size_t count);

    uint64_t getQueuedTaskCount() const;
    bool isExecutingTask() const;
    bool isRunning() const;
    // True when the caller runs on this executor's dispatcher, where waiting for a task of it never ends.
    bool isDispatcherThread() const
    {
        return std::this_thread::get_id() == m_dispatcherId.load();
    }
    Statistics getStatistics() const;
    // The running task's name, empty when none.
    std::string getNameOfActiveLambda() const;

    // Switches the watchdog's probing on or off without stopping its thread.
    void enableWatchdog(bool enabled);
    // Starts the watchdog thread; null settings keep the current ones.
    void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings);
    void stopWatchdog();

    // Diagnostic listings at info level.
    void dumpQueue() const;
    void dumpFunctionCounts() const;

private:
    // Intrusive first-in first-out list of records; pushFront/popFront make it a stack for the pool.
    class LambdaList
    {
    public:
        bool empty() const
        {
            return m_head == nullptr;
        }
        uint64_t size() const
        {
            return m_size;
        }
        Lambda* front() const
        {
            return m_head;
        }
        void pushBack(Lambda* record);
        void pushFront(Lambda* record);
        Lambda* popFront();
        void remove(Lambda* record);
        void spliceBack(LambdaList& other);

    private:
        Lambda* m_head = nullptr;
        Lambda* m_tail = nullptr;
        uint64_t m_size = 0;
    };

    Lambda* takeRecordLocked();
    // The queue a submission needing `places` records goes to; null when it may not queue, with
    // `result` the answer for the caller (false: not running or full; true: closed, dropped unrun).
    LambdaList* admitLocked(uint32_t flags, uint64_t places, bool& result);
    Lambda* makeRecordLocked(Task&& task, const char* name, uint64_t key, int32_t bucket);
    // Queues a record and answers whether the dispatcher must be woken; runs under the lock.
    bool enqueueLocked(LambdaList& queue, Lambda* record, uint32_t flags);
    // Moves every record of the queue to `removed`, notifying their waiters.
    void takeQueueLocked(LambdaList& queue, LambdaList& removed);
    void recycleLocked(Lambda* record);
    void countNameLocked(const char* name);
    // True when this submission must notify the work semaphore: no notification is outstanding since
    // the dispatcher last woke. Later ones would only set the event again, so they are skipped.
    bool takeWakeLocked();
    bool queueFullLocked(const LambdaList& queue, uint64_t needed) const;
    // Notifies the waiters of the given records, destroys their tasks outside the lock, then pools
    // or frees them.
    void discard(LambdaList& records, bool pool);
    void dispatcherMain();
    void runTask(Lambda* record);
    void watchdogMain();
    void logHangReport();

    static constexpr size_t kMaxPooledRecords = 100;

    std::string m_name;
    uint64_t m_maxQueueDepth = 512;
    const int m_normalBurst = 50;
    Clock* m_clock;

    std::atomic<bool> m_running{false};
    std::thread m_dispatcher;
    std::atomic<std::thread::id> m_dispatcherId{};

    mutable std::mutex m_lock; // everything below up to the watchdog members
    bool m_accepting = true;
    uint64_t m_slowThresholdMs = 0;
    LambdaList m_urgentQueue;
    LambdaList m_normalQueue;
    LambdaList m_lowQueue;
    LambdaList m_pool;
    Lambda* m_active = nullptr;
    bool m_executing = false;
    bool m_wakePending = false; // a submission notified the work semaphore since the dispatcher last woke
    Statistics m_statistics;
    bool m_counting = false;
    std::map<std::string, uint64_t> m_functionCounts;
    std::vector<uint64_t> m_opsBuckets;

    ConfigurationObjects::WatchdogSettings m_watchdogSettings;
    std::atomic<bool> m_probing{true};
    std::atomic<bool> m_watchdogRunning{false};
    std::atomic<bool> m_probeRan{false};
    std::thread m_watchdog;

    VocadeSemaphore m_work;
    VocadeSemaphore m_started;
    VocadeSemaphore m_stopped;
    VocadeSemaphore m_watchdogWake;
};
