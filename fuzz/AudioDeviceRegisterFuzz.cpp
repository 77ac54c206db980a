// Host audio device descriptors: arbitrary text is refused with -2 or becomes a new device, and the
// device list still serialises as one JSON document.
#include "engine/Engine.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
int32_t hostDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t, uintptr_t)
{
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine* engine = [] {
        auto* made = new Engine();
        made->performInitialization();
        return made;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int id = engine->audioDeviceRegister(text.c_str(), &hostDevice);
    if (id != -2 && (id < 1 || id > 32767))
    {
        std::abort();
    }
    std::string list;
    {
        std::lock_guard<std::recursive_mutex> guard(engine->getDeviceLock());
        engine->_internal_getAudioDevicesJson(list);
    }
    if (!nlohmann::json::accept(list))
    {
        std::abort();
    }
    if (id > 0)
    {
        engine->audioDeviceUnregister(static_cast<int16_t>(id));
    }
    return 0;
}
