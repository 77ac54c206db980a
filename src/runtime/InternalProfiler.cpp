/*
 * Collects timings of named code sections and reports count, minimum, maximum and average for each
 * name. A Sample reads the tick clock at both ends of its life, and its destructor hands the
 * difference to the single SampleCollector, which merges it under a mutex. Both outputs work on a
 * copy of the map, so slow writing does not hold up threads that are finishing samples.
 */
#include "runtime/InternalProfiler.h"

#include "runtime/ProcessUtils.h"

#include <cstdio>
#include <memory>

namespace {
double averageMs(const InternalProfiler::SampleCollector::Values& values)
{
    return values.count > 0 ? values.totalMs / static_cast<double>(values.count) : 0.0;
}
} // namespace

void InternalProfiler::initialize()
{}

void InternalProfiler::deinitialize()
{}

// Members are initialised in declaration order, so the name is copied before the clock is read and
// the copy is not timed.
InternalProfiler::Sample::Sample(const char* name)
    : m_name(name != nullptr ? name : "?"), m_startNanos(Utils::getTickNanos())
{}

InternalProfiler::Sample::~Sample()
{
    const uint64_t now = Utils::getTickNanos();
    // The difference is unsigned and would wrap if the second reading were below the first, hence
    // the comparison. Nanoseconds become milliseconds: 2500000 gives 2.5.
    const double elapsedMs = now > m_startNanos ? static_cast<double>(now - m_startNanos) / 1e6 : 0.0;
    try
    {
        SampleCollector::instance().add(m_name, elapsedMs);
    }
    catch (...)
    {
        // A sample that cannot be stored is lost; timing must never throw out of a destructor.
    }
}

InternalProfiler::SampleCollector& InternalProfiler::SampleCollector::instance()
{
    // Built on first use; the language makes this initialisation thread-safe.
    static SampleCollector collector;
    return collector;
}

void InternalProfiler::SampleCollector::add(const std::string& name, double elapsedMs)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    Values& values = m_values[name];
    // The test for count 0 lets the first sample set both limits, as the minimum would otherwise
    // stay at its initial 0.0. Samples of 4, 2 and 6 ms give minimum 2, maximum 6 and total 12, so
    // the average is 4.
    if (values.count == 0 || elapsedMs < values.minMs)
    {
        values.minMs = elapsedMs;
    }
    if (values.count == 0 || elapsedMs > values.maxMs)
    {
        values.maxMs = elapsedMs;
    }
    ++values.count;
    values.totalMs += elapsedMs;
}

std::map<std::string, InternalProfiler::SampleCollector::Values> InternalProfiler::SampleCollector::values() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
}

void InternalProfiler::report()
{
    for (const auto& entry : SampleCollector::instance().values())
    {
        const SampleCollector::Values& v = entry.second;
        std::printf("%s: invocations=%llu, minMs=%f, maxMs=%f, avgMs=%f\n", entry.first.c_str(),
                    static_cast<unsigned long long>(v.count), v.minMs, v.maxMs, averageMs(v));
    }
    std::fflush(stdout);
}

bool InternalProfiler::dumpToCsv(const char* path)
{
    if (path == nullptr)
    {
        return false;
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "w"), std::fclose);
    if (file == nullptr)
    {
        return false;
    }
    bool ok = std::fprintf(file.get(), "function|invocations|min_ms|max_ms|avg_ms\n") > 0;
    for (const auto& entry : SampleCollector::instance().values())
    {
        const SampleCollector::Values& v = entry.second;
        // The call stands to the left of ok, so later rows are still written after a failed one
        // and the failure is remembered.
        ok = std::fprintf(file.get(), "%s|%llu|%f|%f|%f\n", entry.first.c_str(),
                          static_cast<unsigned long long>(v.count), v.minMs, v.maxMs, averageMs(v)) > 0 &&
             ok;
    }
    // fprintf may only fill the buffer, so a full disk can show up first at this flush.
    return std::fflush(file.get()) == 0 && ok;
}
