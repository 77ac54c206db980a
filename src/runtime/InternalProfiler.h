#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Times named code sections: a Sample notes the monotonic clock when made and adds its elapsed
// time to the process-wide collector under its name when it goes. Any thread may take samples.
class InternalProfiler
{
public:
    static void initialize();
    static void deinitialize();

    class Sample
    {
    public:
        explicit Sample(const char* name = nullptr);
        ~Sample();
        Sample(const Sample&) = delete;
        Sample& operator=(const Sample&) = delete;

    private:
        std::string m_name;
        uint64_t m_startNanos;
    };

    class SampleCollector
    {
    public:
        struct Values
        {
            uint64_t count = 0;
            double totalMs = 0.0;
            double minMs = 0.0;
            double maxMs = 0.0;
        };

        static SampleCollector& instance();

        void add(const std::string& name, double elapsedMs);
        // A copy of the values per name, in name order.
        std::map<std::string, Values> values() const;

    private:
        SampleCollector() = default;

        mutable std::mutex m_lock;
        std::map<std::string, Values> m_values;
    };

    // One line per name, in name order, on standard output.
    static void report();
    // "function|invocations|min_ms|max_ms|avg_ms" and one line per name; false when the file
    // cannot be written.
    static bool dumpToCsv(const char* path);
};
