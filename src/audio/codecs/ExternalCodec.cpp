/*
 * Lets a loaded module act as encoder or decoder by forwarding each operation to a function looked
 * up in the module. start asks the module for an instance, described by a small JSON text, and the
 * later calls pass that instance back until stop has the module destroy it. A function the module
 * lacks makes the step do nothing or answer 0, except that start fails without a create function.
 * Rate, channels and timestamp multiplier come from the module's descriptor.
 */
#include "audio/codecs/ExternalCodec.h"

#include "audio/codecs/LoadableModule.h"
#include "runtime/ILogger.h"

#include <algorithm>

using namespace ExternalModuleAbi;

namespace {
const char* const kEncoderTag = "ExternalEncoder";
const char* const kDecoderTag = "ExternalDecoder";

// The empty name keeps the log calls' %s from receiving a null pointer.
const char* nameOf(const LoadableModule* module)
{
    return module != nullptr ? module->getEntry().name.c_str() : "";
}

// Reads one descriptor field, picked by a pointer to member; -1 when there is no module or no
// descriptor.
int descriptorValue(const LoadableModule* module, int32_t ConfigurationObjects::ExternalCodecDescriptor::*field)
{
    const auto* descriptor = module != nullptr ? module->getDescriptor() : nullptr;
    return descriptor != nullptr ? descriptor->*field : -1;
}

// A new module instance of the type, or null.
void* createInstance(LoadableModule* module, const char* typeJson)
{
    auto create = module != nullptr ? module->function<CreateFn>(foCreate) : nullptr;
    return create != nullptr ? create(typeJson) : nullptr;
}

// An instance goes back to the module that made it, never to delete or free here, as only the
// module knows how it was allocated.
void destroyInstance(LoadableModule* module, void* instance)
{
    auto destroy = module != nullptr ? module->function<DestroyFn>(foDestroy) : nullptr;
    if (destroy != nullptr)
    {
        destroy(instance);
    }
}

// Does not test the module for null: both callers come here after createInstance has succeeded,
// which needs a module.
void startInstance(LoadableModule* module, void* instance)
{
    auto start = module->function<StartFn>(foStart);
    if (start != nullptr)
    {
        start(instance);
    }
}

void resetInstance(LoadableModule* module, void* instance)
{
    auto reset = module != nullptr ? module->function<ResetFn>(foReset) : nullptr;
    if (reset != nullptr && instance != nullptr)
    {
        reset(instance);
    }
}
} // namespace

ExternalEncoder::ExternalEncoder(LoadableModule* module) : m_module(module)
{}

ExternalEncoder::~ExternalEncoder()
{
    stop();
}

bool ExternalEncoder::start()
{
    // A second start keeps the running instance and does not repeat the set-up.
    if (m_instance != nullptr)
    {
        return true;
    }
    m_instance = createInstance(m_module, R"({"type":"encoder"})");
    if (m_instance == nullptr)
    {
        return false;
    }
    Log::d(kEncoderTag, "{%p} created encoder '%s'", static_cast<void*>(this), nameOf(m_module));
    // The engine refuses descriptors whose multiplier is below 1.
    setRtpTsMultiplier(static_cast<uint16_t>(
        std::clamp(descriptorValue(m_module, &ConfigurationObjects::ExternalCodecDescriptor::rtpTsMultiplier), 0,
                   static_cast<int>(UINT16_MAX))));
    // The framing is passed on before the module's start function runs, so the instance knows its
    // packet length from the beginning. A module may leave this function out.
    auto setFraming = m_module->function<SetFramingFn>(foSetFraming);
    if (setFraming != nullptr)
    {
        setFraming(m_instance, m_framingMs);
    }
    startInstance(m_module, m_instance);
    // Allows one oversize message again for each new instance.
    m_oversizeLogged = false;
    return true;
}

void ExternalEncoder::stop()
{
    if (m_instance != nullptr)
    {
        Log::d(kEncoderTag, "{%p} destroyed encoder '%s'", static_cast<void*>(this), nameOf(m_module));
        destroyInstance(m_module, m_instance);
        // Cleared so that the destructor's stop after an explicit one does not destroy the
        // instance twice.
        m_instance = nullptr;
    }
}

void ExternalEncoder::reset()
{
    resetInstance(m_module, m_instance);
    // The base class is reset even when there is no instance or the module has no reset function.
    IEncoder::reset();
}

// Samples go directly to the module and not into a cache here, so the module gathers whole packets
// itself. The voice result is passed as its plain number, for instance 2 for vrVoice.
void ExternalEncoder::feed(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad)
{
    if (m_instance == nullptr)
    {
        return;
    }
    auto feedFn = m_module->function<FeedFn>(foFeed);
    if (feedFn != nullptr)
    {
        feedFn(m_instance, pcm, count, static_cast<int32_t>(vad));
    }
}

size_t ExternalEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_instance == nullptr)
    {
        return 0;
    }
    auto extractFn = m_module->function<ExtractFn>(foExtract);
    if (extractFn == nullptr)
    {
        return 0;
    }
    // The module reports samples through a 64-bit count of its own; the caller's value is set only
    // once the packet is accepted and stays 0 for a dropped one.
    uint64_t count = 0;
    const uint64_t bytes = extractFn(m_instance, out, &count);
    if (bytes > kMaxEncodedBytes)
    {
        // extract runs repeatedly, so a module that keeps answering too much is logged once per
        // start while each such packet is still dropped.
        if (!m_oversizeLogged)
        {
            m_oversizeLogged = true;
            Log::e(kEncoderTag, "{%p} module '%s' answered a packet of %llu bytes (at most %zu) - dropped",
                   static_cast<void*>(this), nameOf(m_module), static_cast<unsigned long long>(bytes),
                   kMaxEncodedBytes);
        }
        return 0;
    }
    *samples = static_cast<size_t>(count);
    return static_cast<size_t>(bytes);
}

int ExternalEncoder::getImplementationSamplingRate()
{
    // Answers -1 without a descriptor.
    return descriptorValue(m_module, &ConfigurationObjects::ExternalCodecDescriptor::samplingRate);
}

int ExternalEncoder::getImplementationChannels()
{
    return descriptorValue(m_module, &ConfigurationObjects::ExternalCodecDescriptor::channels);
}

double ExternalEncoder::getSmoothingTxMs()
{
    return 0.0;
}

ExternalDecoder::ExternalDecoder(LoadableModule* module) : m_module(module)
{}

ExternalDecoder::~ExternalDecoder()
{
    stop();
}

bool ExternalDecoder::start()
{
    if (m_instance != nullptr)
    {
        return true;
    }
    // The same create function serves both directions; the type text tells the module which one is
    // wanted.
    m_instance = createInstance(m_module, R"({"type":"decoder"})");
    if (m_instance == nullptr)
    {
        return false;
    }
    Log::d(kDecoderTag, "{%p} created decoder '%s'", static_cast<void*>(this), nameOf(m_module));
    startInstance(m_module, m_instance);
    return true;
}

void ExternalDecoder::stop()
{
    if (m_instance != nullptr)
    {
        Log::d(kDecoderTag, "{%p} destroyed decoder '%s'", static_cast<void*>(this), nameOf(m_module));
        destroyInstance(m_module, m_instance);
        m_instance = nullptr;
    }
}

void ExternalDecoder::reset()
{
    // Does nothing before start, since resetInstance ignores a null instance.
    resetInstance(m_module, m_instance);
}

int32_t ExternalDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (m_instance == nullptr)
    {
        return 0;
    }
    auto decodeFn = m_module->function<DecodeFn>(foDecode);
    if (decodeFn == nullptr)
    {
        return 0;
    }
    const int32_t result = decodeFn(m_instance, payload, length, pcm, capacity);
    // Only the upper end is limited: with a capacity of 320 an answer of 400 becomes 320, while a
    // negative answer passes through unchanged. Capacity is cut to INT32_MAX first so that the
    // result fits the return type.
    return static_cast<int32_t>(std::min<int64_t>(result, static_cast<int64_t>(std::min<size_t>(capacity, INT32_MAX))));
}

int ExternalDecoder::getImplementationSamplingRate()
{
    return descriptorValue(m_module, &ConfigurationObjects::ExternalCodecDescriptor::samplingRate);
}

int ExternalDecoder::getImplementationChannels()
{
    return descriptorValue(m_module, &ConfigurationObjects::ExternalCodecDescriptor::channels);
}
