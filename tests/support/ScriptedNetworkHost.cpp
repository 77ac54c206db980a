/*
 * Routes the static control function to the host registered for a device id, which records the
 * call and answers it from its script. A receive sleeps on m_changed, which a new answer, a change
 * of hold, a looped send and a stop all signal. g_hostsLock guards the id map alone; m_lock guards
 * the recorded calls, the answers, the hold flag and the stop count.
 */
#include "support/ScriptedNetworkHost.h"

#include "runtime/Platform.h"
#include "support/Patience.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace {
std::mutex g_hostsLock;
std::map<int16_t, ScriptedNetworkHost*> g_hosts;
} // namespace

ScriptedNetworkHost::ScriptedNetworkHost(int16_t deviceId)
{
    alsoServe(deviceId);
}

ScriptedNetworkHost::~ScriptedNetworkHost()
{
    std::lock_guard<std::mutex> guard(g_hostsLock);
    for (int16_t id : m_ids)
    {
        g_hosts.erase(id);
    }
}

void ScriptedNetworkHost::alsoServe(int16_t deviceId)
{
    std::lock_guard<std::mutex> guard(g_hostsLock);
    g_hosts[deviceId] = this;
    m_ids.push_back(deviceId);
}

int32_t ScriptedNetworkHost::control(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char* parameters,
                                     uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5)
{
    // The map lock covers the lookup only, so a blocked receive doesn't stall other devices. The
    // host must therefore outlive any call still running in it.
    ScriptedNetworkHost* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_hostsLock);
        auto it = g_hosts.find(deviceId);
        host = it != g_hosts.end() ? it->second : nullptr;
    }
    return host != nullptr ? host->handle(deviceId, op, parameters, a1, a2, a3, a4, a5) : -100;
}

void ScriptedNetworkHost::pushReceive(int32_t result, const std::string& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back({result, bytes});
    m_changed.notify_all();
}

void ScriptedNetworkHost::holdReceives(bool hold)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_hold = hold;
    m_changed.notify_all();
}

std::vector<ScriptedNetworkHost::Call> ScriptedNetworkHost::calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

size_t ScriptedNetworkHost::countOf(int op) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [op](const Call& c) { return c.op == op; }));
}

void ScriptedNetworkHost::clearCalls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.clear();
}

int32_t ScriptedNetworkHost::handle(int16_t, VocadeNetworkDeviceCtlOp_t op, const char* parameters, uintptr_t a1,
                                    uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5)
{
    Call call;
    call.op = op;
    char name[32];
    PlatformGetThreadName(name, sizeof(name));
    call.thread = name;
    call.parameters = parameters != nullptr ? parameters : "(null)";
    const uintptr_t words[5] = {a1, a2, a3, a4, a5};
    std::copy(words, words + 5, call.words);
    if (op == VOCADE_NETWORK_DEVICE_CTL_SEND && a1 != 0)
    {
        call.bytes.assign(reinterpret_cast<const char*>(a1), a2);
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // Recorded before the op is carried out, so calls() shows a receive that is still blocked.
    m_calls.push_back(call);
    switch (op)
    {
    case VOCADE_NETWORK_DEVICE_CTL_START:
        return startResult.load();
    case VOCADE_NETWORK_DEVICE_CTL_STOP:
        ++m_stops;
        m_changed.notify_all();
        return 0;
    case VOCADE_NETWORK_DEVICE_CTL_SEND:
        if (loopSends.load())
        {
            // A looped send of 100 bytes queues the result 100 with those bytes, just what a later
            // receive returns.
            m_answers.push_back({static_cast<int32_t>(a2), call.bytes});
            m_changed.notify_all();
        }
        return static_cast<int32_t>(a2);
    case VOCADE_NETWORK_DEVICE_CTL_RECV:
        break;
    }
    ++m_receiving;
    // Comparing with the count at entry lets a stop during the hold end the wait below, while
    // earlier stops don't: entered at 2, the receive gives up once the count is 3.
    const uint64_t stops = m_stops;
    if (m_hold)
    {
        m_changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return !m_hold; });
    }
    // The time-out travels in an unsigned word; going through intptr_t keeps its sign, so -1 means
    // no wait instead of a huge one.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(static_cast<intptr_t>(a3)));
    m_changed.wait_for(lock, timeout, [this, stops] { return !m_answers.empty() || m_stops != stops; });
    int32_t result = 0;
    if (!m_answers.empty())
    {
        const Answer answer = m_answers.front();
        m_answers.pop_front();
        // The copy is capped at the capacity a2, but the scripted result is returned unchanged: 10
        // bytes into room for 4 copies 4.
        std::memcpy(reinterpret_cast<void*>(a1), answer.bytes.data(), std::min<size_t>(answer.bytes.size(), a2));
        result = answer.result;
    }
    --m_receiving;
    return result;
}
