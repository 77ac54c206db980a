/*
 * Opens a shared library, looks up its one entry symbol and lets it fill a byte table of function
 * pointers, which functionAt() then reads by offset. load() hands the module a context holding the
 * log callback, and its failure paths go through unload(). m_library decides whether the table may
 * be used: once it is null, functionAt() answers null whatever bytes the table still holds.
 */
#include "audio/codecs/LoadableModule.h"

#include "runtime/ILogger.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char* const TAG = "Lm";

// Serialises formatting into the shared buffer (modules may log from threads of their own).
std::mutex g_loggerLock;
std::mutex& loggerLock()
{
    return g_loggerLock;
}

const char* dlErrorText()
{
    // dlerror() clears the message as it returns it, so it is called once and the result kept.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

} // namespace

namespace ExternalModuleAbi {

extern "C" void evt_Logger(int32_t level, const char* tag, const char* format, ...)
{
    static char buffer[32768];
    // Held until Log::write has returned, because that call still reads the shared buffer.
    std::lock_guard<std::mutex> guard(loggerLock());
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format != nullptr ? format : "", args);
    va_end(args);
    ILogger::Level mapped = ILogger::lError;
    switch (level)
    {
    case 2:
    case 4:
        mapped = ILogger::lDebug;
        break;
    case 3:
        mapped = ILogger::lInfo;
        break;
    default:
        break;
    }
    // Passed as an argument to "%s", so percent signs in the module's text are not taken as
    // conversions.
    Log::write(mapped, tag != nullptr ? tag : TAG, "%s", buffer);
}

} // namespace ExternalModuleAbi

LoadableModule::~LoadableModule()
{
    if (m_library != nullptr)
    {
        dlclose(m_library);
        m_library = nullptr;
    }
    m_table.reset();
}

bool LoadableModule::load()
{
    using namespace ExternalModuleAbi;
    const char* file = m_entry.file.c_str();
    // Drops any older error, so that a text logged below belongs to this dlopen().
    dlerror();
    // Bound at once: with lazy binding a symbol the library lacks would end the process at its first call.
    m_library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr)
    {
        Log::f(TAG, "dlopen('%s') failed: %s", file, dlErrorText());
        unload();
        return false;
    }
    dlerror();
    void* symbol = dlsym(m_library, kEntrySymbol);
    if (symbol == nullptr)
    {
        Log::f(TAG, "cannot load symbol '%s': %s", kEntrySymbol, dlErrorText());
        unload();
        return false;
    }
    m_context.size = sizeof(ModuleHostContext);
    m_context.logFunction = &evt_Logger;
    if (m_table.capacity() < kFunctionTableSize)
    {
        m_table.append(nullptr, kFunctionTableSize);
    }
    // Zeroed, so an entry the module leaves unset reads as null rather than as garbage.
    std::memset(m_table.data(), 0, m_table.capacity());
    auto entry = reinterpret_cast<EntryPoint>(symbol);
    const int64_t result = entry(&m_context, m_table.data(), static_cast<uint32_t>(m_table.capacity()));
    if (result != 0)
    {
        Log::f(TAG, "%s() failed in '%s'", kEntrySymbol, file);
        unload();
        return false;
    }
    for (const FunctionOffset offset : kCalledSlots)
    {
        if (functionAt(offset) == nullptr)
        {
            Log::f(TAG, "%s() left the function at offset %zu empty in '%s'", kEntrySymbol, static_cast<size_t>(offset),
                   file);
            unload();
            return false;
        }
    }
    return true;
}

void LoadableModule::unload()
{
    if (m_library != nullptr)
    {
        dlclose(m_library);
        m_library = nullptr;
    }
    m_descriptor = nullptr;
}

void* LoadableModule::functionAt(size_t offset) const
{
    // With a capacity of 512 the last offset that fits is 504, as 504 + 8 = 512.
    if (m_library == nullptr || m_table.data() == nullptr || offset + sizeof(void*) > m_table.capacity())
    {
        return nullptr;
    }
    void* pointer = nullptr;
    // Copied because offsets such as 4 and 12 are not aligned for a direct pointer load.
    std::memcpy(&pointer, m_table.data() + offset, sizeof(pointer));
    return pointer;
}
