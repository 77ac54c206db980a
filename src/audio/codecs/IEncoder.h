#pragma once

#include "audio/AudioEntity.h"
#include "audio/Vad.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>

// The base of every encoder. The engine side always speaks the internal audio format (the entity's
// sampling rate and channels, set to it by the factory); an encoder whose library works at another
// format converts each packet's samples with the entity's conversion, created by start().
//
// Calling order: the factory sets payload type and formats; the user calls setFramingMs, setBlockCount
// and start, then per captured buffer feed once and extract until it answers 0; stop; destruction.
// No lock: one user at a time, on the engine's queue. Nothing here throws.
class IEncoder : public AudioEntity
{
public:
    // The area capture fan-out extracts into; an encoder never writes a larger packet. The largest UDP
    // payload (65,507 bytes) less what a group adds to a packet at most: the RTP header (12), the talker
    // header extension (4 and 48) and the encryption's IV and padding (32). So every packet an encoder
    // makes is a datagram that receivers take whole.
    static constexpr size_t kMaxEncodedBytes = 65507 - 12 - 4 - 48 - 32;
    // Room the cache starts with, so that ordinary packets never grow it.
    static constexpr size_t kInitialCacheSamples = 4000;

    IEncoder();
    ~IEncoder() override;

    // Sets up the conversion to the implementation format when the formats differ; true.
    bool start() override;
    // Empties the cache.
    void reset() override;

    // Appends count samples (engine-side format) to the cache. An encoder that can make no packet at
    // its framing, or whose packet would not fit kMaxEncodedBytes, keeps nothing and logs that once.
    // The voice-activity result is ignored here.
    virtual void feed(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad);
    // Writes one packet (at most kMaxEncodedBytes) to out and answers its byte count, 0 when no packet
    // is ready; *samples receives the sample count the packet stands for (0 when none).
    virtual size_t extract(uint8_t* out, size_t* samples) = 0;
    // At the end of a transmission: pads what the encoder holds with silence so that the following
    // extract calls give back every sample fed so far, the cache to a whole packet and, when the encoder
    // converts, enough whole packets behind it to bring the converter's delayed tail out. Answers false
    // when nothing was fed since the last flush (nothing added then).
    virtual bool flush();

    // Milliseconds of audio per packet; also the entity's milliseconds per buffer.
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs();
    virtual void setBlockCount(uint16_t count);
    virtual uint16_t getBlockCount();
    // RTP clock ticks per millisecond of audio.
    virtual void setRtpTsMultiplier(uint16_t multiplier);
    virtual uint16_t getRtpTsMultiplier();
    // Drops the first min(count, cached) samples of the cache.
    virtual void shiftCache(size_t count);

    virtual int getImplementationSamplingRate() = 0;
    virtual int getImplementationChannels() = 0;
    // Packet interval in milliseconds for transmit smoothing.
    virtual double getSmoothingTxMs() = 0;

    void setPayloadType(uint16_t payloadType)
    {
        m_payloadType = payloadType;
    }
    uint16_t getPayloadType() const
    {
        return m_payloadType;
    }
    // At the current settings: the largest packet in bytes, and the engine-side samples one packet
    // stands for (what a receiver decodes it to).
    size_t getLargestPacketBytes()
    {
        return largestPacketBytes();
    }
    size_t getPacketSamples()
    {
        return packetSamples();
    }
    // Samples fed and not yet encoded.
    size_t getCachedSampleCount() const
    {
        return m_cache.length();
    }

protected:
    // Engine-side samples one packet needs: (rate / 100) x channels x (framing / 10); 0 when the
    // framing makes no packet.
    virtual size_t packetSamples();
    // Creates the conversion from the internal format to the implementation format when they differ.
    void setUpConversion();
    // Implementation-format samples one packet's conversion yields.
    size_t implementationPacketSamples();
    // The largest packet the encoder can write at its current settings, in bytes.
    virtual size_t largestPacketBytes() = 0;
    // The most bytes this codec may write in one packet (the output area unless the codec limits it).
    virtual size_t maxPacketBytes()
    {
        return kMaxEncodedBytes;
    }
    // False (logged once at error level) when no packet can be made or it would not fit the area.
    bool canMakePackets();
    // Converts the first count cached samples to the implementation format. Answers the samples the
    // conversion produced and points *converted at them; without a conversion the cache itself,
    // count samples.
    size_t convertFromCache(size_t count, const short** converted);
    // Logs at error level once per setting: the same refusal is not repeated for every buffer.
    void logRefusalOnce(const char* reason);
    // Tag for log lines: the concrete class's name.
    virtual const char* logTag() = 0;
    // False while the codec has no library state (never started, or start failed): feed keeps nothing.
    virtual bool isReady()
    {
        return true;
    }

    // For encoders whose frames need a whole converted count even when the converter delays the
    // stream: whole packets move from the cache through the conversion exactly once into a queue of
    // implementation-format samples. Answers `needed` samples at the queue's front, or null while fewer
    // are available; without a conversion the cache itself serves.
    const short* takeImplementationSamples(size_t needed);
    // Removes what takeImplementationSamples answered.
    void consumeImplementationSamples(size_t needed);

    uint16_t m_payloadType = 0;
    uint16_t m_framingMs = 0;
    uint16_t m_blockCount = 0;
    SmartBuffer<short> m_cache;
    uint16_t m_rtpTsMultiplier = 0;

private:
    bool m_refusalLogged = false;
    // Samples were fed since start, the last reset or the last flush.
    bool m_fedSinceFlush = false;
    SmartBuffer<short> m_converted;
};
