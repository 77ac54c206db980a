#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

// Remembers which relay requests wait for an answer: hands out their transaction ids (never 0, which
// means "not tracked" on the wire, and never one still tracked) and reports those whose answer did not
// come in time. Every operation takes the one lock; callbacks run under it and must not call back.
class TransactionManager
{
public:
    using Callback = void (*)(uint32_t id, void* user);
    // Monotonic milliseconds; Utils::getTickMs unless a test steps its own clock.
    using TickSource = std::function<uint64_t()>;

    explicit TransactionManager(TickSource tickSource = nullptr);
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;
    virtual ~TransactionManager();

    // Tracks a request expiring timeoutMs from now; answers its id.
    uint32_t beginTracking(Callback callback, void* user, uint32_t timeoutMs);
    // Forgets the id; unknown ids are ignored.
    void cancelTracking(uint32_t id);
    // Forgets every record; ids keep rising.
    void cancelAllTracking();
    // Reports, in ascending id order, every record expired at or before now, then forgets them.
    void performHousekeeping();

    size_t trackedCount() const;
    // Tests only: the id after which the next one is handed out.
    void setLastIdForTesting(uint32_t id);

private:
    struct Record
    {
        Callback callback;
        void* user;
        uint64_t expiresMs;
    };

    uint64_t now() const;

    mutable std::mutex m_lock;
    uint32_t m_lastId = 0;
    std::map<uint32_t, Record> m_tracked;
    TickSource m_tickSource;
};
