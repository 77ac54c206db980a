#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstdint>

class LoadableModule;

// An encoder implemented by an external codec module. The module receives the engine-side PCM
// unchanged (the internal format, whatever its descriptor declares) and the framing once, at start;
// the block count is not passed on. The module must outlive the encoder. Used on "engineMainQ".
class ExternalEncoder : public IEncoder
{
public:
    explicit ExternalEncoder(LoadableModule* module);
    ~ExternalEncoder() override;

    // Creates the module instance ({"type":"encoder"}); false when the module answers null.
    bool start() override;
    void stop() override;
    void reset() override;
    void feed(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    // The module's packet; one above kMaxEncodedBytes is a module failure (0 bytes, logged once).
    size_t extract(uint8_t* out, size_t* samples) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

protected:
    size_t largestPacketBytes() override
    {
        return 0;
    }
    const char* logTag() override
    {
        return "ExternalEncoder";
    }

private:
    LoadableModule* m_module;
    void* m_instance = nullptr;
    bool m_oversizeLogged = false;
};

// A decoder implemented by an external codec module, which writes the internal format itself.
class ExternalDecoder : public IDecoder
{
public:
    explicit ExternalDecoder(LoadableModule* module);
    ~ExternalDecoder() override;

    bool start() override;
    void stop() override;
    void reset() override;
    // The module's result, counted as capacity when it claims more.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    LoadableModule* m_module;
    void* m_instance = nullptr;
};
