#pragma once

#include <cstdint>

namespace ConfigurationObjects {
// The watchdog of a task executor: how often it probes, how long a probe may wait, and what a hang does.
struct WatchdogSettings
{
    bool enabled = true;
    int32_t intervalMs = 5000;
    int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int32_t slowExecutionThresholdMs = 100;
};
} // namespace ConfigurationObjects
