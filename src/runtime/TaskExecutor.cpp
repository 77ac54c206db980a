/*
 * Runs submitted tasks one at a time on a dispatcher thread, with an optional watchdog thread that
 * checks that the dispatcher still makes progress. A submission takes a record from the pool,
 * links it into the urgent, normal or low queue under m_lock, and signals m_work if no signal is
 * pending. After a wake-up the dispatcher drains the queues, running tasks with the lock released,
 * and recycles their records. Methods ending in Locked need m_lock held by the caller. start has
 * to come before submissions, and stop discards whatever has not run.
 */
#include "runtime/TaskExecutor.h"

#include "runtime/ILogger.h"
#include "runtime/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

namespace {
constexpr const char* kTag = "TE";
constexpr const char* kRule = "---------------------------------------------------------------";

// uint64_t is unsigned long on some platforms, so values are cast to match %llu in the
// printf-style calls.
unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Clock

uint64_t TaskExecutor::Clock::nowNanos()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The watchdog both waits and reads the time through the clock object, so a replacement clock
// controls the two together.
void TaskExecutor::Clock::waitFor(VocadeSemaphore& semaphore, int64_t ms)
{
    semaphore.waitFor(ms);
}

TaskExecutor::Clock& TaskExecutor::Clock::monotonic()
{
    // Never destroyed: executors owned by other static objects may still be timing a task while
    // the process exits, after a function-local static clock would already be gone.
    alignas(Clock) static unsigned char storage[sizeof(Clock)];
    // C++ runs this initialiser once, even when several threads arrive here together.
    static Clock* clock = new (storage) Clock();
    return *clock;
}

// ---------------------------------------------------------------------------------------------
// LambdaList

void TaskExecutor::LambdaList::pushBack(Lambda* record)
{
    record->next = nullptr;
    record->previous = m_tail;
    if (m_tail != nullptr)
    {
        m_tail->next = record;
    }
    else
    {
        m_head = record;
    }
    m_tail = record;
    ++m_size;
}

void TaskExecutor::LambdaList::pushFront(Lambda* record)
{
    record->previous = nullptr;
    record->next = m_head;
    if (m_head != nullptr)
    {
        m_head->previous = record;
    }
    else
    {
        m_tail = record;
    }
    m_head = record;
    ++m_size;
}

// Null on an empty list. The record comes back unlinked, so it can go straight into another list.
TaskExecutor::Lambda* TaskExecutor::LambdaList::popFront()
{
    Lambda* record = m_head;
    if (record != nullptr)
    {
        remove(record);
    }
    return record;
}

// Unlinks in constant time from any position; a missing neighbour means the record is at that end,
// so m_head or m_tail moves instead. The record must be in this very list, which is not checked.
void TaskExecutor::LambdaList::remove(Lambda* record)
{
    if (record->previous != nullptr)
    {
        record->previous->next = record->next;
    }
    else
    {
        m_head = record->next;
    }
    if (record->next != nullptr)
    {
        record->next->previous = record->previous;
    }
    else
    {
        m_tail = record->previous;
    }
    record->previous = nullptr;
    record->next = nullptr;
    --m_size;
}

void TaskExecutor::LambdaList::spliceBack(LambdaList& other)
{
    while (Lambda* record = other.popFront())
    {
        pushBack(record);
    }
}

// ---------------------------------------------------------------------------------------------
// TaskExecutor

TaskExecutor::TaskExecutor() : m_clock(&Clock::monotonic())
{}

TaskExecutor::~TaskExecutor()
{
    stop();
}

// Written without the lock, while both threads read m_name for their names and log lines, so set
// it before start.
void TaskExecutor::setName(const std::string& name)
{
    m_name = name;
}

const std::string& TaskExecutor::getName() const
{
    return m_name;
}

// The limit applies to each queue, not to their total, and 0 means none. Only submissions with
// sfBounded are checked against it, and lowering it leaves queued tasks alone.
void TaskExecutor::setMaxQueueDepth(uint64_t depth)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_maxQueueDepth = depth;
}

uint64_t TaskExecutor::getMaxQueueDepth() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maxQueueDepth;
}

// Only the pointer is kept, so the clock must outlive its use here. Set it while neither thread
// runs, as they read it without the lock.
void TaskExecutor::setClock(Clock* clock)
{
    m_clock = clock != nullptr ? clock : &Clock::monotonic();
}

// Returns once the dispatcher is ready or its thread could not be created. Statistics and name
// counts are reset, but the accepting flag and the ops buckets are not, and no watchdog is
// started. Calls to start and stop must not overlap, as m_running is tested and set in separate
// steps.
void TaskExecutor::start()
{
    if (m_running.load())
    {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_executing = false;
        m_active = nullptr;
        m_statistics = Statistics();
        m_functionCounts.clear();
        m_wakePending = false;
    }
    // Takes up signals left from an earlier run: a stale m_started would let start return before
    // the new thread is ready, and a stale m_stopped would end the wait in stop early.
    m_work.waitFor(0);
    m_started.waitFor(0);
    m_stopped.waitFor(0);
    // Set before the thread exists, because the dispatcher leaves its loop as soon as it finds
    // this false.
    m_running.store(true);
    try
    {
        m_dispatcher = std::thread(&TaskExecutor::dispatcherMain, this);
    }
    catch (const std::system_error& error)
    {
        m_running.store(false);
        Log::e(kTag, "executor('%s') could not start its thread: %s", m_name.c_str(), error.what());
        return;
    }
    m_started.wait();
}

// Ends the watchdog first, since it submits to this executor, then lets the running task finish
// and drops the queued ones. It must not be called from a task on this executor, because it waits
// for that very task to end.
void TaskExecutor::stop()
{
    m_probing.store(false);
    stopWatchdog();
    if (m_running.load() && m_dispatcher.joinable())
    {
        m_running.store(false);
        m_work.notify();
        m_stopped.wait();
        m_dispatcher.join();
    }
    m_running.store(false);
    clear();
}

// Queued tasks are lost, and a watchdog that was running stays off until startWatchdog.
void TaskExecutor::restart()
{
    stop();
    start();
}

TaskExecutor::Lambda* TaskExecutor::takeRecordLocked()
{
    Lambda* record = m_pool.popFront();
    return record != nullptr ? record : new Lambda();
}

// The callable must be empty by now, as reusing or deleting the record would otherwise run
// captured destructors under m_lock. drop is forgotten without a call: either discard has called
// it or run took its place.
void TaskExecutor::recycleLocked(Lambda* record)
{
    record->key = 0;
    record->run = nullptr;
    record->drop = nullptr;
    record->first = nullptr;
    record->second = nullptr;
    record->waiter = nullptr;
    // The old name may point into composedName or at the submitter's text, so a pooled record does
    // not keep it.
    record->name = "?";
    record->bucket = -1;
    if (m_pool.size() < kMaxPooledRecords)
    {
        m_pool.pushFront(record);
    }
    else
    {
        delete record;
    }
}

// Folds many submissions into one signal: the first after a wake-up gets true and notifies, later
// ones get false until the dispatcher clears m_wakePending. Three quick submissions to a sleeping
// dispatcher signal m_work once.
bool TaskExecutor::takeWakeLocked()
{
    const bool wake = !m_wakePending;
    m_wakePending = true;
    return wake;
}

void TaskExecutor::countNameLocked(const char* name)
{
    if (m_counting)
    {
        ++m_functionCounts[name];
    }
}

// With a limit of 10 and 9 records queued, submit needs one place and fits (10 > 10 is false),
// while submitAndWait needs two and is refused (11 > 10).
bool TaskExecutor::queueFullLocked(const LambdaList& queue, uint64_t needed) const
{
    // needed is the number of records the submission adds: one for submit, two for submitAndWait.
    return m_maxQueueDepth != 0 && queue.size() + needed > m_maxQueueDepth;
}

// Picks the queue for a submission, or returns null and leaves in result what the submitter should
// return. sfUrgent wins when sfLowPriority is set too.
TaskExecutor::LambdaList* TaskExecutor::admitLocked(uint32_t flags, uint64_t places, bool& result)
{
    // Checked again under the lock so that a task cannot slip in after stop has cleared the queues.
    if (!m_running.load())
    {
        result = false;
        return nullptr;
    }
    if (!m_accepting)
    {
        // Closed: dropped unrun; the caller is told it went well unless it asked to hear of it.
        result = (flags & sfReportClosed) == 0;
        return nullptr;
    }
    LambdaList& queue = (flags & sfUrgent) != 0        ? m_urgentQueue
                        : (flags & sfLowPriority) != 0 ? m_lowQueue
                                                       : m_normalQueue;
    if ((flags & sfBounded) != 0 && queueFullLocked(queue, places))
    {
        result = false;
        return nullptr;
    }
    return &queue;
}

TaskExecutor::Lambda* TaskExecutor::makeRecordLocked(Task&& task, const char* name, uint64_t key, int32_t bucket)
{
    Lambda* record = takeRecordLocked();
    record->callable = std::move(task);
    record->key = key;
    // Only the pointer is stored, so the text must stay valid until the task has run or been
    // discarded.
    record->name = name;
    record->bucket = bucket;
    return record;
}

// False means refused. True means queued or, on a closed executor without sfReportClosed, dropped.
// A task that is not queued dies with the parameter, after the lock is released.
bool TaskExecutor::submit(const char* name, Task task, uint32_t flags, uint64_t key, int32_t bucket)
{
    if (!m_running.load() || !task)
    {
        return false;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bool result = false;
        LambdaList* queue = admitLocked(flags, 1, result);
        if (queue == nullptr)
        {
            return result;
        }
        Lambda* record = makeRecordLocked(std::move(task), name != nullptr ? name : "?", key, bucket);
        wake = enqueueLocked(*queue, record, flags);
    }
    // Signalled after unlocking, so the woken dispatcher does not run into a lock still held here.
    if (wake)
    {
        m_work.notify();
    }
    return true;
}

// Names are counted at submission, so tasks cancelled later are included. Among tasks put in front
// with sfFront, the newest runs first.
bool TaskExecutor::enqueueLocked(LambdaList& queue, Lambda* record, uint32_t flags)
{
    countNameLocked(record->name);
    if ((flags & sfFront) != 0)
    {
        queue.pushFront(record);
    }
    else
    {
        queue.pushBack(record);
    }
    return takeWakeLocked();
}

// Queues a plain function with two pointers instead of a callable. After true, either run or drop
// receives the pointers, not both; after false neither is called and they remain the caller's.
// drop may be null.
bool TaskExecutor::submitFunction(const char* name, TaskFunction run, TaskFunction drop, void* first, void* second,
                                  uint32_t flags, uint64_t key, int32_t bucket)
{
    if (!m_running.load() || run == nullptr)
    {
        return false;
    }
    bool wake;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        bool result = false;
        LambdaList* queue = admitLocked(flags, 1, result);
        if (queue == nullptr)
        {
            // drop may submit to this executor again, and m_lock is not recursive.
            lock.unlock();
            // Closed: the task is dropped unrun, as a queued one would be.
            if (result && drop != nullptr)
            {
                drop(first, second);
            }
            return result;
        }
        Lambda* record = takeRecordLocked();
        record->run = run;
        record->drop = drop;
        record->first = first;
        record->second = second;
        record->key = key;
        record->name = name != nullptr ? name : "?";
        record->bucket = bucket;
        wake = enqueueLocked(*queue, record, flags);
    }
    if (wake)
    {
        m_work.notify();
    }
    return true;
}

// Queues the task and a marker behind it in one locked step, then blocks until the marker runs or
// is discarded. True does not prove that the task ran: clear, cancelLambda or a closed executor
// can lead to it as well. sfFront has no effect here.
bool TaskExecutor::submitAndWait(const char* name, Task task, uint32_t flags, uint64_t key, int32_t bucket)
{
    if (!m_running.load() || !task)
    {
        return false;
    }
    if (std::this_thread::get_id() == m_dispatcherId.load())
    {
        // The marker would queue behind the calling task and never run.
        Log::e(kTag, "executor('%s') refused submitAndWait of '%s' from its own thread", m_name.c_str(),
               name != nullptr ? name : "?");
        return false;
    }
    VocadeSemaphore done;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bool result = false;
        LambdaList* queue = admitLocked(flags, 2, result);
        if (queue == nullptr)
        {
            return result;
        }
        Lambda* record = makeRecordLocked(std::move(task), name != nullptr ? name : "?", key, bucket);
        queue->pushBack(record);

        // The marker runs right behind the task and wakes this caller; discarding it wakes the caller too.
        Lambda* marker = makeRecordLocked([&done] { done.notify(); }, "", key, bucket);
        // The record owns the composed text because name is only a pointer. A task named "load"
        // gets a marker listed as "load.submitAndWait".
        marker->composedName.assign(name != nullptr ? name : "unknown").append(".submitAndWait");
        marker->name = marker->composedName.c_str();
        marker->waiter = &done;
        queue->pushBack(marker);
        countNameLocked(record->name);
        countNameLocked(marker->name);
        wake = takeWakeLocked();
    }
    if (wake)
    {
        m_work.notify();
    }
    // The marker refers to done on this stack, so the wait has no timeout: returning early would
    // leave the marker pointing at a dead object.
    done.wait();
    return true;
}

// Expects a list already detached from the queues, which is why the first loop needs no lock. pool
// chooses between recycling the records and freeing them.
void TaskExecutor::discard(LambdaList& records, bool pool)
{
    // Tasks are destroyed outside the queue lock: a captured object's destructor may submit to this
    // executor again.
    for (Lambda* record = records.front(); record != nullptr; record = record->next)
    {
        record->callable = nullptr;
        if (record->drop != nullptr)
        {
            const TaskFunction drop = record->drop;
            record->drop = nullptr;
            drop(record->first, record->second);
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    while (Lambda* record = records.popFront())
    {
        if (pool)
        {
            recycleLocked(record);
        }
        else
        {
            delete record;
        }
    }
}

// Removes queued tasks with this key from the three queues; a task already running is on none of
// them and carries on. submitAndWait gives its marker the same key, so a waiting caller is
// released too.
void TaskExecutor::cancelLambda(uint64_t key)
{
    LambdaList removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (LambdaList* queue : {&m_urgentQueue, &m_normalQueue, &m_lowQueue})
        {
            Lambda* record = queue->front();
            while (record != nullptr)
            {
                // remove clears the links, so the successor has to be read first.
                Lambda* next = record->next;
                if (record->key == key)
                {
                    if (record->waiter != nullptr)
                    {
                        record->waiter->notify();
                        record->waiter = nullptr;
                    }
                    queue->remove(record);
                    removed.pushBack(record);
                }
                record = next;
            }
        }
    }
    discard(removed, true);
}

void TaskExecutor::takeQueueLocked(LambdaList& queue, LambdaList& removed)
{
    // Waiters learn now that their task will never run; the records are discarded by the caller.
    for (Lambda* record = queue.front(); record != nullptr; record = record->next)
    {
        if (record->waiter != nullptr)
        {
            record->waiter->notify();
            record->waiter = nullptr;
        }
    }
    removed.spliceBack(queue);
}

// Frees the pooled records as well: they join the same list, and discard deletes it whole. A
// running task is not affected.
void TaskExecutor::clear()
{
    LambdaList removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        takeQueueLocked(m_urgentQueue, removed);
        takeQueueLocked(m_normalQueue, removed);
        takeQueueLocked(m_lowQueue, removed);
        removed.spliceBack(m_pool);
    }
    discard(removed, false);
}

// Unlike clear, this hands the records back to the pool, and it destroys tasks from the low queue
// first and urgent ones last. Statistics stay as they are.
void TaskExecutor::reset()
{
    LambdaList removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        takeQueueLocked(m_lowQueue, removed);
        takeQueueLocked(m_normalQueue, removed);
        takeQueueLocked(m_urgentQueue, removed);
    }
    discard(removed, true);
}

// Closing affects new submissions only; tasks already queued still run.
void TaskExecutor::setAcceptingNewTasks(bool accepting)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_accepting = accepting;
}

// 0 turns the check off. The dispatcher reads the value after a task ends, so a change already
// applies to the one running now.
void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_slowThresholdMs = ms;
}

void TaskExecutor::setCountingEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_counting = enabled;
}

// Sets the counters to zero even when the size is unchanged. A task whose bucket is negative or
// not below count is run without being tallied.
void TaskExecutor::allocateOpsBuckets(size_t count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_opsBuckets.assign(count, 0);
}

// Leaves out the running task, which has already been taken off its queue.
uint64_t TaskExecutor::getQueuedTaskCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_urgentQueue.size() + m_normalQueue.size() + m_lowQueue.size();
}

bool TaskExecutor::isExecutingTask() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_executing;
}

// Turns false as soon as stop asks the dispatcher to end, though the last task may still be
// running.
bool TaskExecutor::isRunning() const
{
    return m_running.load();
}

TaskExecutor::Statistics TaskExecutor::getStatistics() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    Statistics snapshot = m_statistics;
    // Divided here rather than once per task on the dispatcher.
    snapshot.avgExecNanos = snapshot.opsExecuted != 0 ? snapshot.totalExecNanos / snapshot.opsExecuted : 0;
    return snapshot;
}

// Returns a copy, because the record and its name are reused once the task ends. Empty when
// nothing runs.
std::string TaskExecutor::getNameOfActiveLambda() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_active != nullptr ? std::string(m_active->name) : std::string();
}

void TaskExecutor::runTask(Lambda* record)
{
    // A task that throws must not take the process down: report it and go on with the next one.
    try
    {
        if (record->run != nullptr)
        {
            record->run(record->first, record->second);
        }
        else
        {
            record->callable();
        }
    }
    catch (const std::exception& error)
    {
        Log::f(kTag, "task '%s' on executor('%s') threw an exception: %s", record->name, m_name.c_str(), error.what());
    }
    catch (...)
    {
        Log::f(kTag, "task '%s' on executor('%s') threw an unknown exception", record->name, m_name.c_str());
    }
}

// The outer loop waits for a signal; the inner one runs tasks until the queues are empty or stop
// is asked for. m_lock is held throughout the inner loop except while a task runs and while a slow
// one is logged.
void TaskExecutor::dispatcherMain()
{
    PlatformSetThreadName(m_name.c_str());
    // Stored before m_started is signalled, so submitAndWait recognises this thread from the first
    // task on.
    m_dispatcherId.store(std::this_thread::get_id());
    m_started.notify();

    int burst = m_normalBurst;
    bool stopping = false;
    while (!stopping)
    {
        m_work.wait();
        std::unique_lock<std::mutex> lock(m_lock);
        // Cleared under the lock before draining: a submission from here on signals again, so none
        // is missed when the drain has just ended.
        m_wakePending = false;
        ++m_statistics.wakeups;
        if (!m_running.load())
        {
            break;
        }
        // A task queued during a drain is run by it, yet its signal remains. The next wake-up may
        // then find nothing and count as spurious.
        bool ranSinceWakeup = false;
        while (true)
        {
            m_statistics.normalDepth = m_urgentQueue.size() + m_normalQueue.size();
            m_statistics.lowDepth = m_lowQueue.size();
            if (m_statistics.normalDepth > m_statistics.normalMaxDepth)
            {
                m_statistics.normalMaxDepth = m_statistics.normalDepth;
            }
            if (m_statistics.lowDepth > m_statistics.lowMaxDepth)
            {
                m_statistics.lowMaxDepth = m_statistics.lowDepth;
            }
            if (m_urgentQueue.empty() && m_normalQueue.empty() && m_lowQueue.empty())
            {
                if (!ranSinceWakeup)
                {
                    ++m_statistics.spuriousWakeups;
                }
                break;
            }

            // While low-priority tasks wait, at most normalBurst normal tasks run between two of them.
            // Urgent tasks go first and do not count against the burst.
            Lambda* record;
            // With m_normalBurst at 2, normal tasks N1 to N5 and low tasks L1 and L2 run as N1,
            // N2, L1, N3, N4, L2, N5. burst also falls while no low task waits, so one arriving
            // after a long run of normal tasks may go next.
            if (!m_urgentQueue.empty())
            {
                record = m_urgentQueue.popFront();
            }
            else if (m_normalQueue.empty() || (!m_lowQueue.empty() && burst == 0))
            {
                record = m_lowQueue.popFront();
                burst = m_normalBurst;
            }
            else
            {
                record = m_normalQueue.popFront();
                if (burst > 0)
                {
                    --burst;
                }
            }

            ++m_statistics.opsExecuted;
            if (record->bucket >= 0 && static_cast<size_t>(record->bucket) < m_opsBuckets.size())
            {
                ++m_opsBuckets[static_cast<size_t>(record->bucket)];
            }
            // Observers read m_active under the lock, so it is set before unlocking and cleared
            // before the record is recycled.
            m_active = record;
            m_executing = true;
            lock.unlock();

            const uint64_t begin = m_clock->nowNanos();
            runTask(record);
            const uint64_t end = m_clock->nowNanos();
            record->callable = nullptr; // the task's captures die on this thread, outside the lock

            lock.lock();
            m_executing = false;
            // Should a replacement clock step back, the span counts as 0 instead of wrapping to a
            // huge unsigned value.
            const uint64_t elapsed = end >= begin ? end - begin : 0;
            // The first task sets the minimum outright, whatever value the field started with.
            if (m_statistics.opsExecuted == 1 || elapsed < m_statistics.minExecNanos)
            {
                m_statistics.minExecNanos = elapsed;
            }
            if (elapsed > m_statistics.maxExecNanos)
            {
                m_statistics.maxExecNanos = elapsed;
            }
            m_statistics.totalExecNanos += elapsed;

            // Rounded down: 49,999,999 ns is 49 ms and stays below a threshold of 50, while
            // 50,000,000 ns meets it and is reported as exceeding it by 0.
            const uint64_t elapsedMs = elapsed / 1000000;
            const uint64_t threshold = m_slowThresholdMs;
            const bool slow = threshold != 0 && elapsedMs >= threshold;
            std::string slowName;
            if (slow)
            {
                // Copied because recycling resets the name before the warning is written.
                slowName = record->name;
            }
            m_active = nullptr;
            recycleLocked(record);
            ranSinceWakeup = true;

            if (slow)
            {
                // Logged outside the lock: the logger's own executor may be the one reporting.
                lock.unlock();
                Log::w(kTag, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                       slowName.c_str(), ull(elapsedMs), ull(threshold), ull(elapsedMs - threshold));
                lock.lock();
            }
            if (!m_running.load())
            {
                stopping = true;
                break;
            }
        }
    }
    // Thread ids can be reused, so the id of a finished dispatcher must not stay behind for
    // submitAndWait to match.
    m_dispatcherId.store(std::thread::id());
    m_stopped.notify();
}

// Pauses or resumes probing without ending the thread; a probe already under way is still followed
// to its end.
void TaskExecutor::enableWatchdog(bool enabled)
{
    m_probing.store(enabled);
}

// Does nothing while a watchdog runs, so new settings need stopWatchdog first. Null reuses the
// stored settings, including corrections made by an earlier call.
void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings)
{
    if (m_watchdogRunning.load())
    {
        return;
    }
    if (settings != nullptr)
    {
        m_watchdogSettings = *settings;
    }
    ConfigurationObjects::WatchdogSettings& current = m_watchdogSettings;
    // The settings come from the host's policy: cap the detection time so that doubling it fits the interval.
    constexpr int32_t kMaxHangDetectionMs = INT32_MAX / 2;
    if (current.hangDetectionMs < 2000)
    {
        current.hangDetectionMs = 2000;
    }
    else if (current.hangDetectionMs > kMaxHangDetectionMs)
    {
        current.hangDetectionMs = kMaxHangDetectionMs;
    }
    // An interval not above twice the detection time is set to that: 5000 with an interval of 8000
    // gives 10000, while 2000 with 5000 stays. 2LL keeps the comparison in 64 bits.
    if (2LL * current.hangDetectionMs >= current.intervalMs)
    {
        current.intervalMs = 2 * current.hangDetectionMs;
        Log::w(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
               m_name.c_str(), static_cast<int>(current.intervalMs), static_cast<int>(current.hangDetectionMs));
    }
    m_watchdogRunning.store(true);
    // A signal left by an earlier stopWatchdog would cut the first interval short.
    m_watchdogWake.waitFor(0);
    try
    {
        m_watchdog = std::thread(&TaskExecutor::watchdogMain, this);
    }
    catch (const std::system_error& error)
    {
        m_watchdogRunning.store(false);
        Log::e(kTag, "watchdog('%s') could not start its thread: %s", m_name.c_str(), error.what());
        return;
    }
    m_probing.store(true);
}

// The signal interrupts the watchdog's wait, so the join need not last a whole interval.
void TaskExecutor::stopWatchdog()
{
    m_probing.store(false);
    if (m_watchdogRunning.load())
    {
        m_watchdogRunning.store(false);
        m_watchdogWake.notify();
    }
    if (m_watchdog.joinable())
    {
        m_watchdog.join();
    }
}

// Copies what it needs under m_lock and writes after releasing it. The depth comes from figures
// the dispatcher refreshes when it picks a task, so tasks queued since the hang began are missing.
void TaskExecutor::logHangReport()
{
    uint64_t depth;
    uint64_t ops;
    std::string activeName;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        depth = m_statistics.depth();
        ops = m_statistics.opsExecuted;
        activeName = m_active != nullptr ? m_active->name : "";
    }
    char line[512];
    std::snprintf(line, sizeof(line), "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!",
                  m_name.c_str(), ull(depth), ull(ops), activeName.c_str());
    if (m_watchdogSettings.abortOnHang)
    {
        // The logger's own queue or the host's hook would most likely lose the line to the abort that
        // follows: write it where it survives first.
        char out[600];
        const int length = std::snprintf(out, sizeof(out), "%s: %s\n", kTag, line);
        if (length > 0)
        {
            // snprintf returns the length it wanted, not what fitted, hence the cap. A full line
            // makes 4 + 511 + 1 = 516 characters here, below the 599 available.
            const size_t size = std::min(static_cast<size_t>(length), sizeof(out) - 1);
            ssize_t written = ::write(STDERR_FILENO, out, size);
            (void)written;
        }
        syslog(LOG_CRIT, "%s: %s", kTag, line);
    }
    Log::f(kTag, "%s", line);
}

// Once per interval, puts a probe task at the front of the normal queue and waits for the
// dispatcher to run it. If hangDetectionMs passes first, a hang is reported; without abortOnHang
// that happens at most once per interval.
void TaskExecutor::watchdogMain()
{
    const std::string threadName = m_name + "-WD";
    PlatformSetThreadName(threadName.c_str());
    Log::d(kTag, "starting watchdog('%s')", m_name.c_str());

    const ConfigurationObjects::WatchdogSettings settings = m_watchdogSettings;
    constexpr uint32_t kPollMs = 100;
    while (m_watchdogRunning.load())
    {
        m_clock->waitFor(m_watchdogWake, settings.intervalMs);
        if (!m_watchdogRunning.load())
        {
            break;
        }
        if (!m_probing.load())
        {
            Log::w(kTag, "watchdog('%s') is currently disabled", m_name.c_str());
            continue;
        }

        // Cleared before submitting, as the probe may run before submit returns and its result
        // would be overwritten.
        m_probeRan.store(false);
        if (!submit(
                "watchdogThread", [this] { m_probeRan.store(true); }, sfFront))
        {
            // A dispatcher that is not running is not hung; try again next interval.
            continue;
        }
        const uint64_t probeMs = m_clock->nowNanos() / 1000000;
        // Looks again about every 100 ms, so a hang is noticed up to roughly that long after the
        // detection time has passed.
        while (m_watchdogRunning.load() && !m_probeRan.load())
        {
            const uint64_t nowMs = m_clock->nowNanos() / 1000000;
            if (nowMs - probeMs < static_cast<uint64_t>(settings.hangDetectionMs))
            {
                m_clock->waitFor(m_watchdogWake, kPollMs);
                continue;
            }
            logHangReport();
            if (!settings.abortOnHang)
            {
                break;
            }
            // This can return after trapping into a debugger. The loop then pauses and reports
            // again until the probe runs or the watchdog is stopped.
            PlatformAbort();
            m_clock->waitFor(m_watchdogWake, kPollMs);
        }
    }
    Log::d(kTag, "watchdog('%s') stopped", m_name.c_str());
}

// Tasks appear in order within their queue, but the listing is not the exact running order, since
// low tasks can run between normal ones.
void TaskExecutor::dumpQueue() const
{
    // Collected under the lock and logged after it, so dumping the logger's own executor cannot deadlock.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        lines.emplace_back(kRule);
        lines.emplace_back("Dumping Queue: " + m_name);
        lines.emplace_back(kRule);
        lines.emplace_back(std::string("Active Lambda: ") + (m_active != nullptr ? m_active->name : "(none)"));
        // Urgent tasks are listed with the normal ones, ahead of them, as they run.
        lines.emplace_back("Normal Priority Queue");
        for (const Lambda* record = m_urgentQueue.front(); record != nullptr; record = record->next)
        {
            lines.emplace_back(std::string("    ") + record->name);
        }
        for (const Lambda* record = m_normalQueue.front(); record != nullptr; record = record->next)
        {
            lines.emplace_back(std::string("    ") + record->name);
        }
        lines.emplace_back("Low Priority Queue");
        for (const Lambda* record = m_lowQueue.front(); record != nullptr; record = record->next)
        {
            lines.emplace_back(std::string("    ") + record->name);
        }
        lines.emplace_back(kRule);
    }
    for (const std::string& line : lines)
    {
        Log::i(kTag, "%s", line.c_str());
    }
}

// Covers names submitted while counting was enabled since the last start. Names are right-aligned
// to 32 characters; longer ones shift the count, and a line is cut at 511.
void TaskExecutor::dumpFunctionCounts() const
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        lines.emplace_back(kRule);
        lines.emplace_back("Dumping Function Counts: " + m_name);
        lines.emplace_back(kRule);
        char buffer[512];
        for (const auto& entry : m_functionCounts)
        {
            std::snprintf(buffer, sizeof(buffer), "    %32s: %llu", entry.first.c_str(), ull(entry.second));
            lines.emplace_back(buffer);
        }
        lines.emplace_back(kRule);
    }
    for (const std::string& line : lines)
    {
        Log::i(kTag, "%s", line.c_str());
    }
}
