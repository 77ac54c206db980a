// The engine's text inputs that come straight from the host: an identity and a platform notice.
#include "engine/Engine.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine* engine = [] {
        auto* made = new Engine();
        made->performInitialization();
        return made;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    engine->setUserIdentity(text.c_str());
    engine->platformNotifyChanges(text.c_str());
    engine->getTaskExecutor()->submitAndWait("fuzzDrain", [] {});
    return 0;
}
