#pragma once

#include <algorithm>
#include <cstdint>

// A budget of actions: a burst at once, then one more each interval, earned on the caller's clock (which
// may be a test's). A full budget earns nothing while it waits, so a long quiet spell gives no more than the
// burst. Not thread-safe: each owner uses its bucket on one queue.
class TokenBucket
{
public:
    TokenBucket(uint32_t burst, uint64_t intervalMs)
        : m_burst(burst)
        , m_intervalMs(intervalMs > 0 ? intervalMs : 1)
        , m_tokens(burst)
    {
    }

    // Takes one token when there is one at nowMs.
    bool take(uint64_t nowMs)
    {
        if (m_refillMs == 0 || nowMs < m_refillMs)
        {
            m_refillMs = nowMs;
        }
        const uint64_t earned = (nowMs - m_refillMs) / m_intervalMs;
        if (earned > 0)
        {
            m_tokens = static_cast<uint32_t>(std::min<uint64_t>(m_burst, static_cast<uint64_t>(m_tokens) + earned));
            m_refillMs += earned * m_intervalMs;
        }
        if (m_tokens == m_burst)
        {
            m_refillMs = nowMs;
        }
        if (m_tokens == 0)
        {
            return false;
        }
        --m_tokens;
        return true;
    }

private:
    uint32_t m_burst;
    uint64_t m_intervalMs;
    uint32_t m_tokens;
    uint64_t m_refillMs = 0;
};
