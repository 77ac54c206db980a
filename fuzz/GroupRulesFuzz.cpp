// A group's receive volume rules from arbitrary text: no crash, and the group answers every rules text
// (what it cannot read leaves the rules as they were).
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "support/ScratchDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

Group& group()
{
    static Group* instance = [] {
        auto* engine = new Engine();
        engine->performInitialization();
        static const ScratchDirectory scratch;
        const std::string policy = std::string("{\"dataDirectory\":\"") + scratch.path() +
                                   "\",\"audio\":{\"enabled\":false},\"timelines\":{\"enabled\":false},"
                                   "\"database\":{\"type\":0}}";
        engine->setPolicy(policy.c_str());
        ConfigurationObjects::Group configuration;
        configuration.id = "rules";
        configuration.type = ConfigurationObjects::Group::gtAudio;
        auto* g = new Group();
        g->__add_a_reference();
        g->setEngine(engine);
        g->setTaskExecutor(engine->getTaskExecutor());
        ConfigurationObjects::GroupCreationDetail::CreationStatus_t status{};
        if (!g->configure(&configuration, &status))
        {
            std::abort();
        }
        return g;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // As the rules document itself, and inside the array the rules live in.
    if (!group().setRules(text.c_str()) || !group().setRules(("{\"rxVolumePercs\":[" + text + "]}").c_str()))
    {
        std::abort();
    }
    return 0;
}
