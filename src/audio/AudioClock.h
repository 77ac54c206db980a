#pragma once

#include <cstdint>
#include <functional>

namespace AudioUtils {
// Monotonic nanoseconds for hang timers; Utils::getTickNanos unless a test steps its own.
using TickNanosSource = std::function<uint64_t()>;

// Utils::getTickNanos as a TickNanosSource.
TickNanosSource systemTickNanos();
} // namespace AudioUtils
