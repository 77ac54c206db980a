// Bridge creation from arbitrary text on a started engine that already holds a bridge: no crash, and
// every input ends in exactly one creation event whose status is one of the creation statuses.
#include "engine/Engine.h"
#include "engine/EngineNotifications.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One long-lived engine serves every input, and the single StatusCheck subscribed to it records
// what each creation leads to. An input clears the record, calls createBridge(), waits on the
// engine's executor and then requires exactly one event. check() aborts as soon as an event's
// detail is malformed or its status does not fit the callback that carried it. A bridge that was
// created is deleted again, apart from the standing one named "fixed".
class StatusCheck : public IBridgeNotifications
{
public:
    void onBridgeCreated(const char* id, const char* detail) override
    {
        check(detail, true);
        created = true;
        createdId = id != nullptr ? id : "";
    }
    void onBridgeCreateFailed(const char*, const char* detail) override
    {
        check(detail, false);
    }
    void onBridgeDeleted(const char*, const char*) override
    {}

    // Plain fields, so the fuzz loop reads them only after submitAndWait() has returned.
    int events = 0;
    bool created = false;
    std::string createdId;

private:
    void check(const char* detail, bool created)
    {
        ++events;
        // Exceptions are turned off: text that fails to parse gives a discarded value, which the
        // is_object() test below rejects.
        const nlohmann::json wrapped = nlohmann::json::parse(detail != nullptr ? detail : "", nullptr, false);
        if (!wrapped.is_object() || !wrapped.contains("bridgeCreationDetail"))
        {
            std::abort();
        }
        // A missing status reads as 0, which is not in the accepted set and so aborts.
        const int status = wrapped["bridgeCreationDetail"].value("status", 0);
        // Accepts 1, -1 and -5 down to -9; -3, for example, aborts. The next test also ties 1 to
        // the created callback, so -5 arriving there aborts as well.
        const bool known = status == 1 || status == -1 || (status <= -5 && status >= -9);
        if (!known || (status == 1) != created)
        {
            std::abort();
        }
    }
};

StatusCheck g_check;

Engine& engine()
{
    static Engine* instance = [] {
        auto* made = new Engine();
        made->performInitialization();
        made->setBridgeNotificationSubscriber(&g_check);
        // Static, so the data directory outlives this lambda and stays there for the running
        // engine.
        static const ScratchDirectory scratch;
        const std::string policy = std::string("{\"dataDirectory\":\"") + scratch.path() +
                                   "\",\"audio\":{\"enabled\":false},\"timelines\":{\"enabled\":false},"
                                   "\"database\":{\"type\":0},\"security\":{\"certificate\":" +
                                   TestCertificates::leafPairJson() + "}}";
        if (!made->setPolicy(policy.c_str()) || !made->start())
        {
            std::abort();
        }
        made->createGroup(
            R"({"type":3,"id":"A","rx":{"address":"127.0.0.1","port":0},"tx":{"address":"127.0.0.1","port":0}})");
        made->createBridge(R"({"id":"fixed","groups":["A","B","C"]})");
        // Waits out the setup, so the event for "fixed" lands before the first input clears the
        // counters.
        made->getTaskExecutor()->submitAndWait("fuzzDrain", [] {});
        return made;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Engine& e = engine();
    g_check.events = 0;
    g_check.created = false;
    g_check.createdId.clear();
    // The text is passed on as a C string, so the engine sees an input only up to its first zero
    // byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    e.createBridge(text.c_str());
    e.getTaskExecutor()->submitAndWait("fuzzDrain", [] {});
    if (g_check.events != 1)
    {
        std::abort();
    }
    // Keep the registry to the one standing bridge so inputs stay independent.
    if (g_check.created && g_check.createdId != "fixed")
    {
        // Uses the id the engine reported, then drains so the deletion is over before the next
        // input starts.
        e.deleteBridge(g_check.createdId.c_str());
        e.getTaskExecutor()->submitAndWait("fuzzDrain", [] {});
    }
    return 0;
}
