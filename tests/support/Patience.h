#pragma once

#include "support/Eventually.h"

#include <atomic>
#include <thread>

// How long a test waits for what it expects to happen: a datagram, an event, a thread's return. Only a
// failing test waits this long, so the limit is far above what any test needs with a quarter of a core
// under a sanitizer; a wait ends as soon as its condition holds.
constexpr int kPatienceMs = 60000;

// Waits patiently for a condition the test expects to come true: true as soon as it holds.
template <typename Condition> bool patiently(Condition condition)
{
    return eventually(condition, kPatienceMs);
}

// Runs call on a thread of its own and waits patiently for it to return. When it does not, unblock runs
// (it must let the call return) so that the thread can end. True when the call returned unaided, that is
// before whatever unblock stands for happened.
template <typename Call, typename Unblock> bool returnsUnaided(Call call, Unblock unblock)
{
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        call();
        returned = true;
    });
    const bool unaided = patiently([&] { return returned.load(); });
    if (!unaided)
    {
        unblock();
    }
    caller.join();
    return unaided;
}
