// External codec modules: loaded at start, registered in the payload map, unloaded at stop.
#include "engine/Engine.h"

#include "audio/codecs/LoadableModule.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"

namespace {
const char* const TAG = "Engine";
}

bool Engine::loadModules()
{
    using namespace ExternalModuleAbi;
    for (const auto& entry : m_policy.externalCodecs)
    {
        const char* file = entry.file.c_str();
        auto module = std::make_unique<LoadableModule>();
        module->setEntry(entry);
        if (!module->load())
        {
            Log::f(TAG, "cannot load module '%s'", file);
            return false;
        }
        const std::string configuration =
            entry.configuration.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto initializeModule = module->function<InitializeModuleFn>(foInitializeModule);
        if (initializeModule == nullptr || initializeModule(configuration.c_str()) != 0)
        {
            Log::f(TAG, "initializeModule() failed for module '%s'", file);
            return false;
        }
        // From here on the module is initialised: a failure shuts it down before its library closes, so
        // nothing it started can outlive its code.
        auto shutdown = module->function<ShutdownFn>(foShutdown);
        auto fail = [&](const char* format) {
            Log::f(TAG, format, file);
            if (shutdown != nullptr)
            {
                shutdown();
            }
            return false;
        };
        auto getModuleDescriptor = module->function<GetModuleDescriptorFn>(foGetModuleDescriptor);
        const char* descriptorText = getModuleDescriptor != nullptr ? getModuleDescriptor() : nullptr;
        auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        if (descriptorText == nullptr || !descriptor->deserialize(descriptorText))
        {
            return fail("getModuleDescriptor() failed for module '%s'");
        }
        // A payload type must fit RTP's 7 bits unless the map already has an entry of this name, whose
        // type the module takes; timestamps need a multiplier of at least 1.
        const bool mapGivesPayloadType =
            m_payloadManager &&
            m_payloadManager->determineKey(ConfigurationObjects::TxAudio::ctExternal, entry.name) != 0;
        if ((!mapGivesPayloadType && (descriptor->rtpPayloadType < 0 || descriptor->rtpPayloadType > 127)) ||
            descriptor->rtpTsMultiplier < 1)
        {
            return fail("getModuleDescriptor() failed for module '%s'");
        }
        module->attachDescriptor(descriptor.get());
        if (!m_payloadManager || !m_payloadManager->registerExternalCodec(module.get()))
        {
            return fail("failed to register external codec module '%s'");
        }
        Log::i(TAG, "loaded module '%s'", file);
        m_modules.push_back({std::move(descriptor), std::move(module)});
    }
    return true;
}

void Engine::unloadModules()
{
    for (auto& slot : m_modules)
    {
        auto shutdown = slot.module->function<ExternalModuleAbi::ShutdownFn>(ExternalModuleAbi::foShutdown);
        if (shutdown != nullptr)
        {
            shutdown();
        }
        // Nothing may reach the library once it is closed: its codec is unsupported until it loads again.
        if (m_payloadManager)
        {
            m_payloadManager->detachExternalCodec(slot.module.get());
        }
        slot.module->unload();
        slot.module.reset();
        slot.descriptor.reset();
    }
    m_modules.clear();
}

const LoadableModule* Engine::getModule(size_t index) const
{
    return index < m_modules.size() ? m_modules[index].module.get() : nullptr;
}
