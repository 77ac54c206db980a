#pragma once

#include "config/CodecModules.h"
#include "config/RequestDocuments.h"
#include "runtime/SmartBuffer.h"

#include <cstdint>
#include <memory>

// The binary interface between the engine and an external codec module (a shared library exporting
// VocadeLM_XVT). Layouts are packed, little-endian, with 8-byte pointers.
namespace ExternalModuleAbi {

// The engine's log function handed to a module: level (1 error, 2 and 4 debug, 3 info, others error),
// tag, printf format and arguments. Safe from any thread of the module.
extern "C" void evt_Logger(int32_t level, const char* tag, const char* format, ...);
using LogFunction = void (*)(int32_t level, const char* tag, const char* format, ...);

#pragma pack(push, 1)
struct ModuleHostContext
{
    uint32_t size; // 12
    LogFunction logFunction;
};
#pragma pack(pop)
static_assert(sizeof(ModuleHostContext) == 12, "the module context is 12 packed bytes");

constexpr const char* kEntrySymbol = "VocadeLM_XVT";
constexpr uint32_t kFunctionTableSize = 512;
using EntryPoint = int64_t (*)(ModuleHostContext* context, void* table, uint32_t tableSize);

// Byte offsets of the function pointers in the table (4 + 8n, hence not 8-byte aligned).
enum FunctionOffset : size_t
{
    foInitializeModule = 4,
    foShutdown = 12,
    foGetModuleDescriptor = 20,
    foCreate = 28,
    foDestroy = 36,
    foStart = 52,
    foReset = 84,
    foSetFraming = 92,
    foFeed = 100,
    foExtract = 108,
    foDecode = 116
};

using InitializeModuleFn = int32_t (*)(const char* configurationJson);
using ShutdownFn = void (*)();
using GetModuleDescriptorFn = const char* (*)();
// Codec instances: create takes {"type":"encoder"} or {"type":"decoder"} and answers null on failure.
using CreateFn = void* (*)(const char* typeJson);
using DestroyFn = void (*)(void* instance);
using StartFn = int32_t (*)(void* instance); // result not read
using ResetFn = void (*)(void* instance);
using SetFramingFn = void (*)(void* instance, uint16_t framingMs);
using FeedFn = void (*)(void* instance, const int16_t* pcm, uint64_t count, int32_t vad);
// Answers the packet's bytes (0 when none is ready) and writes the samples it stands for.
using ExtractFn = uint64_t (*)(void* instance, uint8_t* out, uint64_t* samples);
// Answers the samples written to pcm (at most capacity), 0 or less for nothing.
using DecodeFn = int32_t (*)(void* instance, const uint8_t* payload, uint64_t length, int16_t* pcm, uint64_t capacity);

// Every slot the engine calls: a module that leaves one empty does not load.
constexpr FunctionOffset kCalledSlots[] = {
    foInitializeModule, foShutdown, foGetModuleDescriptor, foCreate, foDestroy, foStart, foReset, foSetFraming, foFeed,
    foExtract,          foDecode};

} // namespace ExternalModuleAbi

// One external codec module: its policy entry, the opened library and its function table. Owned by
// the engine's module list; used on "engineMainQ" only.
class LoadableModule
{
public:
    LoadableModule() = default;
    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;
    virtual ~LoadableModule();

    // Opens the library (every symbol bound at once), finds the entry point and has it fill the
    // zero-filled function table; false (logged at fatal level, tag "Lm") after unloading again on any
    // failure, an empty slot among those the engine calls included.
    virtual bool load();
    // Closes the library and forgets the descriptor (whose owner is the engine).
    virtual void unload();

    void setEntry(const ConfigurationObjects::ExternalModule& entry)
    {
        m_entry = entry;
    }
    const ConfigurationObjects::ExternalModule& getEntry() const
    {
        return m_entry;
    }
    bool isLoaded() const
    {
        return m_library != nullptr;
    }

    void attachDescriptor(ConfigurationObjects::ExternalCodecDescriptor* descriptor)
    {
        m_descriptor = descriptor;
    }
    ConfigurationObjects::ExternalCodecDescriptor* getDescriptor() const
    {
        return m_descriptor;
    }

    // The function pointer stored at a table offset, read bytewise; null when not loaded.
    void* functionAt(size_t offset) const;
    template <typename Fn> Fn function(size_t offset) const
    {
        return reinterpret_cast<Fn>(functionAt(offset));
    }

private:
    SmartBuffer<uint8_t> m_table;
    ExternalModuleAbi::ModuleHostContext m_context{};
    ConfigurationObjects::ExternalCodecDescriptor* m_descriptor = nullptr;
    ConfigurationObjects::ExternalModule m_entry;
    void* m_library = nullptr;
};
