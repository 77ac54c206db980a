#pragma once

#include <chrono>
#include <thread>

// Polls until the condition holds or the limit passes. The limit is generous: a test's CPU may be a
// quarter of a core shared with busy loops, and ThreadSanitizer slows everything down several times;
// a wait ends as soon as its condition holds, so the limit costs nothing when things work. Only for
// what must come: a window in which nothing more may come is a plain sleep, not a failed wait.
template <typename Condition> bool eventually(Condition condition, int limitMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
