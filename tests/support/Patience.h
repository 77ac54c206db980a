#pragma once

#include "support/Eventually.h"

// How long a test waits for what it expects to happen: a datagram, an event, a thread's return. Only a
// failing test waits this long, so the limit is far above what any test needs with a quarter of a core
// under a sanitizer; a wait ends as soon as its condition holds.
constexpr int kPatienceMs = 60000;

// Waits patiently for a condition the test expects to come true: true as soon as it holds.
template <typename Condition> bool patiently(Condition condition)
{
    return eventually(condition, kPatienceMs);
}
