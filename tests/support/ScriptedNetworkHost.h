#pragma once

#include "vocade/VocadeEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// A host network device driven by a script: it records every control call (operation, thread name,
// parameters, the five words and the bytes of a send) and answers receives from a queue of scripted
// results. With nothing queued a receive waits up to its time-out (or until a stop or a new entry) and
// answers 0. The control function is a plain C function: hosts are found by device id.
class ScriptedNetworkHost
{
public:
    struct Call
    {
        int op = -1;
        std::string thread;
        std::string parameters;
        uintptr_t words[5] = {0, 0, 0, 0, 0};
        std::string bytes; // send: the datagram
    };

    // Answers for device id deviceId until destroyed.
    explicit ScriptedNetworkHost(int16_t deviceId);
    ~ScriptedNetworkHost();
    ScriptedNetworkHost(const ScriptedNetworkHost&) = delete;
    ScriptedNetworkHost& operator=(const ScriptedNetworkHost&) = delete;

    // The control function to register.
    static int32_t control(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char* parameters, uintptr_t a1,
                           uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5);
    // Serves another device id too (registries hand out ids the test learns late).
    void alsoServe(int16_t deviceId);

    // One receive answer: the result, and the bytes written first (at most the capacity offered).
    void pushReceive(int32_t result, const std::string& bytes = std::string());
    // Receives block (up to a minute) while held, so a test can have a receive in progress.
    void holdReceives(bool hold);

    std::vector<Call> calls() const;
    size_t countOf(int op) const;
    int receivesInProgress() const
    {
        return m_receiving.load();
    }
    void clearCalls();

    std::atomic<int32_t> startResult{0};
    // A datagram sent is also queued for receive on this host (a link that loops back).
    std::atomic<bool> loopSends{false};

private:
    int32_t handle(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char* parameters, uintptr_t a1, uintptr_t a2,
                   uintptr_t a3, uintptr_t a4, uintptr_t a5);

    struct Answer
    {
        int32_t result;
        std::string bytes;
    };
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::deque<Answer> m_answers;
    std::vector<int16_t> m_ids;
    bool m_hold = false;
    uint64_t m_stops = 0;
    std::atomic<int> m_receiving{0};
};
