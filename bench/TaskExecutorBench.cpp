// Task submission and execution on TaskExecutor, each beside a plain mutex-and-condition-variable
// queue measured in the same run. A counting operator new shows how many heap allocations a task
// costs once the executor's record pool is warm.

#include "CountingAllocator.h"
#include "runtime/TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
// The baseline: one worker thread draining a deque of std::function under a mutex. The timed form
// also does the per-task bookkeeping every executor task pays for: two monotonic clock reads around
// the task and the least, largest and total time kept under the queue lock.
class PlainQueue
{
public:
    // The thread starts running in the initialiser list. That works because m_worker is the last
    // member declared, so the lock, the queue and the flags already exist.
    explicit PlainQueue(bool timed = false) : m_timed(timed), m_worker([this] { run(); })
    {}
    // Tasks still queued are run before the join returns, since the worker leaves only when it is
    // stopping and the queue is empty.
    ~PlainQueue()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_condition.notify_one();
        m_worker.join();
    }
    void submit(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tasks.push_back(std::move(task));
        }
        // Notifies after the lock is released, so the woken worker doesn't run straight into a
        // mutex the submitter still holds.
        m_condition.notify_one();
    }
    // The lambda can capture locals by reference because this call doesn't return until it has
    // run. Calling it from a task on the same queue would deadlock, as the only worker would wait
    // for itself.
    void submitAndWait(std::function<void()> task)
    {
        std::mutex doneLock;
        std::condition_variable doneCondition;
        bool done = false;
        submit([&] {
            task();
            std::lock_guard<std::mutex> guard(doneLock);
            done = true;
            // Sent while doneLock is held. The waiter can't return and destroy the condition
            // variable until the guard lets go, after the notification.
            doneCondition.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneLock);
        // The predicate covers a task that finished before the wait began, as well as spurious
        // wake-ups.
        doneCondition.wait(lock, [&] { return done; });
    }

private:
    void run()
    {
        // The lock is held at the top of every round and released only while waiting or running a
        // task.
        std::unique_lock<std::mutex> lock(m_lock);
        while (true)
        {
            m_condition.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // The wait ends with an empty queue only when the queue is stopping, so this is the
            // one way out.
            if (m_tasks.empty())
            {
                return;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Running the task unlocked lets producers go on submitting, and lets the task itself
            // submit more.
            lock.unlock();
            if (!m_timed)
            {
                task();
                lock.lock();
                continue;
            }
            const auto begin = std::chrono::steady_clock::now();
            task();
            const auto end = std::chrono::steady_clock::now();
            // The clock reads stay outside the lock and the totals are updated inside it, so
            // timing adds only this short update to the locked part.
            lock.lock();
            const uint64_t elapsed = static_cast<uint64_t>((end - begin).count());
            m_minNanos = std::min(m_minNanos, elapsed);
            m_maxNanos = std::max(m_maxNanos, elapsed);
            m_totalNanos += elapsed;
            ++m_executed;
        }
    }

    std::mutex m_lock;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    const bool m_timed;
    // Starts at the largest value so that the first task always replaces it: a first time of 250
    // sets both the least and the largest to 250.
    uint64_t m_minNanos = UINT64_MAX;
    uint64_t m_maxNanos = 0;
    uint64_t m_totalNanos = 0;
    uint64_t m_executed = 0;
    // Must stay the last member, because the thread uses the others as soon as it is constructed.
    std::thread m_worker;
};

struct ExecutorHolder
{
    ExecutorHolder()
    {
        executor.setName("benchQ");
        executor.start();
    }
    TaskExecutor executor;
};

constexpr int kTasksPerBatch = 20000;

// The acquire load pairs with the release increment in the tasks. It has no time limit, so a task
// that is lost would keep it waiting forever.
void waitFor(const std::atomic<int64_t>& counter, int64_t expected)
{
    while (counter.load(std::memory_order_acquire) < expected)
    {
        std::this_thread::yield();
    }
}

// One iteration: the producers submit a batch between them; it ends when the last task has run.
template <typename Submit> void runBatches(benchmark::State& state, Submit submit)
{
    const int producers = static_cast<int>(state.range(0));
    std::atomic<int64_t> executed{0};
    int64_t expected = 0;
    for (auto _ : state)
    {
        // Threads are created and joined inside the iteration, so their cost is in the time,
        // equally for the executor and both baselines.
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
        {
            threads.emplace_back([&] {
                for (int i = 0; i < kTasksPerBatch / producers; ++i)
                {
                    submit([&executed] { executed.fetch_add(1, std::memory_order_release); });
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        // Uses the same rounded-down share as the producers. Four producers submit 5000 each,
        // 20000 in all; three would submit 6666 each, and 19998 is then the right number to wait
        // for.
        expected += (kTasksPerBatch / producers) * producers;
        // Keeps a backlog from reaching the next iteration, and makes sure no task still refers to
        // the local counter when the function returns.
        waitFor(executed, expected);
    }
    state.SetItemsProcessed(expected);
}

void BM_Executor_SubmitToRun(benchmark::State& state)
{
    ExecutorHolder holder;
    runBatches(state, [&](TaskExecutor::Task task) { holder.executor.submit("bench", std::move(task)); });
}

void BM_Baseline_SubmitToRun(benchmark::State& state)
{
    PlainQueue queue;
    runBatches(state, [&](std::function<void()> task) { queue.submit(std::move(task)); });
}

void BM_TimedBaseline_SubmitToRun(benchmark::State& state)
{
    PlainQueue queue(true);
    runBatches(state, [&](std::function<void()> task) { queue.submit(std::move(task)); });
}

void BM_Executor_SubmitAndWait(benchmark::State& state)
{
    ExecutorHolder holder;
    int ran = 0;
    for (auto _ : state)
    {
        holder.executor.submitAndWait("bench", [&ran] { ++ran; });
    }
    benchmark::DoNotOptimize(ran);
}

void BM_Baseline_SubmitAndWait(benchmark::State& state)
{
    PlainQueue queue;
    // A plain int is enough: the worker's write and the caller's return are ordered by the mutex
    // inside submitAndWait.
    int ran = 0;
    for (auto _ : state)
    {
        queue.submitAndWait([&ran] { ++ran; });
    }
    benchmark::DoNotOptimize(ran);
}

// Steady flow with at most 64 tasks in flight, so the executor's pool (100 records) covers them.
template <typename Submit> void countAllocations(benchmark::State& state, Submit submit)
{
    constexpr int kInFlight = 64;
    std::atomic<int64_t> executed{0};
    int64_t expected = 0;
    // Returns only when all 64 tasks have run, so the next batch starts with none of them waiting.
    auto batch = [&] {
        for (int i = 0; i < kInFlight; ++i)
        {
            submit([&executed] { executed.fetch_add(1, std::memory_order_release); });
        }
        expected += kInFlight;
        waitFor(executed, expected);
    };
    batch(); // warm-up: fills the pool
    const uint64_t before = g_allocations.load();
    int64_t tasks = 0;
    for (auto _ : state)
    {
        batch();
        tasks += kInFlight;
    }
    // Divides by tasks, not iterations: 128 allocations in one batch of 64 would show as 2.
    state.counters["allocsPerTask"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(tasks);
    state.SetItemsProcessed(tasks);
}

void BM_TimedBaseline_SubmitAndWait(benchmark::State& state)
{
    PlainQueue queue(true);
    int ran = 0;
    for (auto _ : state)
    {
        // Each call is a full round trip between two threads, here with the clock reads and totals
        // of the timed form added.
        queue.submitAndWait([&ran] { ++ran; });
    }
    benchmark::DoNotOptimize(ran);
}

void BM_Executor_SteadyStateAllocations(benchmark::State& state)
{
    ExecutorHolder holder;
    countAllocations(state, [&](TaskExecutor::Task task) { holder.executor.submit("bench", std::move(task)); });
}

void BM_Baseline_SteadyStateAllocations(benchmark::State& state)
{
    PlainQueue queue;
    countAllocations(state, [&](std::function<void()> task) { queue.submit(std::move(task)); });
}

void BM_Executor_SubmitAndWaitAllocations(benchmark::State& state)
{
    ExecutorHolder holder;
    holder.executor.submitAndWait("bench", [] {}); // warm-up: pool records and the marker's name
    // Read after the warm-up call, so whatever the first call allocates is left out of the figure
    // per call.
    const uint64_t before = g_allocations.load();
    int64_t calls = 0;
    for (auto _ : state)
    {
        holder.executor.submitAndWait("bench", [] {});
        ++calls;
    }
    state.counters["allocsPerCall"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
}
} // namespace

// The tasks run on a worker thread, so wall-clock time is used. The argument is the number of
// producer threads.
BENCHMARK(BM_Executor_SubmitToRun)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_Baseline_SubmitToRun)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_TimedBaseline_SubmitToRun)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_Executor_SubmitAndWait)->UseRealTime();
BENCHMARK(BM_Baseline_SubmitAndWait)->UseRealTime();
BENCHMARK(BM_TimedBaseline_SubmitAndWait)->UseRealTime();
BENCHMARK(BM_Executor_SteadyStateAllocations)->UseRealTime();
BENCHMARK(BM_Baseline_SteadyStateAllocations)->UseRealTime();
BENCHMARK(BM_Executor_SubmitAndWaitAllocations)->UseRealTime();

BENCHMARK_MAIN();
