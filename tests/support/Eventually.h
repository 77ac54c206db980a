#pragma once

#include <chrono>
#include <thread>

// Polls until the condition holds or the limit passes. Limits are generous: CI machines may have
// two busy cores, and ThreadSanitizer slows everything down several times.
template <typename Condition> bool eventually(Condition condition, int limitMs = 10000)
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
