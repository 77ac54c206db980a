#pragma once

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>

namespace ConfigurationObjects {
// The watchdog of a task executor: how often it probes, how long a probe may wait, and what a hang does. Read and
// written under "watchdog" of the engine policy's internals.
class WatchdogSettings : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    int32_t intervalMs = 5000;
    int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int32_t slowExecutionThresholdMs = 100;

    // An example of these settings is their defaults; the documenting flag stays as it is.
    void initForDocumenting() override
    {
        Detail::resetDocument(*this);
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("intervalMs", self.intervalMs);
        v("hangDetectionMs", self.hangDetectionMs);
        v("abortOnHang", self.abortOnHang);
        v("slowExecutionThresholdMs", self.slowExecutionThresholdMs);
    }
};
} // namespace ConfigurationObjects
