/*
 * Writes and reads 16-bit PCM WAVE files that may also carry JSON metadata, a certificate and a
 * signature as extra RIFF chunks. The writer streams its chunks through writeChunk, which feeds
 * the signer the same bytes it puts in the file, and fills in the RIFF size last. The reader makes
 * two passes: one finds the certificate to set up the verifier, the other walks the chunks, fills
 * the outputs and feeds the verifier. Writer and reader must agree byte for byte on what is
 * signed: the WAVE tag and the chunks other than "sig ", but not the RIFF header.
 */
#include "security/RiffUtils.h"

#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

// Only the samples depend on this, as they are copied as raw memory; header fields go through the
// putLe and getLe helpers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are written and read in host order");

namespace RiffUtils {

namespace {

constexpr const char* kTag = "RiffUtils";
// A chunk header is a four-character id followed by a 32-bit little-endian size.
constexpr size_t kHeaderSize = 8;
// The fields of the format chunk add up to this: 2 + 2 + 4 + 4 + 2 + 2 bytes.
constexpr size_t kFmtSize = 16;
// One below the 32-bit maximum, which makes the limit even: the longest odd length allowed still
// fits the size field after its pad byte is added.
constexpr uint32_t kMaxChunkContent = std::numeric_limits<uint32_t>::max() - 1;

// Drops the result of fclose, so the writer closes its file by hand at the end, where a failed
// flush has to be noticed.
struct FileCloser
{
    void operator()(FILE* file) const
    {
        std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void putLe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

// Lowest byte first: 44100 is 0xAC44 and is stored as 44 AC 00 00.
void putLe32(uint8_t* out, uint32_t value)
{
    for (int index = 0; index < 4; ++index)
    {
        out[index] = static_cast<uint8_t>(value >> (8 * index));
    }
}

uint16_t getLe16(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// The bytes are widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t getLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}

// A short read counts as failure. Zero length succeeds without calling fread, so the data() of an
// empty vector, which may be null, is not passed on.
bool readExact(FILE* file, void* out, size_t length)
{
    return length == 0 || std::fread(out, 1, length, file) == length;
}

// Seeking past the end of a regular file succeeds, so a true result does not prove that the bytes
// exist. Callers find out from their own size checks or from the next read.
bool skip(FILE* file, uint32_t length)
{
    return std::fseek(file, static_cast<long>(length), SEEK_CUR) == 0;
}

// The text of a body: everything up to its first zero byte.
std::string textOf(const std::vector<uint8_t>& body)
{
    // This drops both the terminator the writer stores and a pad byte after it. Text without a
    // zero byte is taken whole.
    const auto end = std::find(body.begin(), body.end(), uint8_t(0));
    return std::string(body.begin(), end);
}

// A certificate found in a file is outside input: only inline PEM may reach the verifier, never a
// reference that would make it read a local file or a store element.
bool isInlineCertificate(const std::string& text)
{
    return !text.empty() && text[0] != '@';
}

// The certificate of a file, from its "cert" chunk. False when the header is not valid or there is none.
bool findCertificate(FILE* file, uint64_t fileSize, std::string& certificate)
{
    // Checks the same header rules as the second pass but logs nothing, since a file without a
    // certificate is acceptable when no verifier is given.
    uint8_t header[12];
    if (fileSize < sizeof(header) || !readExact(file, header, sizeof(header)) || std::memcmp(header, "RIFF", 4) != 0 ||
        getLe32(header + 4) != fileSize - 8 || std::memcmp(header + 8, "WAVE", 4) != 0)
    {
        return false;
    }
    const uint32_t riffSize = getLe32(header + 4);
    for (;;)
    {
        uint8_t chunk[kHeaderSize];
        // This is also the normal way out when no certificate exists: at the end of the file no
        // further header can be read.
        if (!readExact(file, chunk, sizeof(chunk)))
        {
            return false;
        }
        const uint32_t size = getLe32(chunk + 4);
        // Bounds the buffer allocated below by the size of the file, whatever a damaged chunk
        // header claims.
        if (size > riffSize)
        {
            return false;
        }
        if (std::memcmp(chunk, "cert", 4) == 0)
        {
            std::vector<uint8_t> body(size);
            // A truncated body yields an empty certificate but still returns true;
            // isInlineCertificate then turns the empty text down if there is a verifier. The first
            // "cert" chunk ends the search.
            certificate = readExact(file, body.data(), size) ? textOf(body) : std::string();
            return true;
        }
        if (!skip(file, size))
        {
            return false;
        }
    }
}

// The generated description of a file without metadata, in the form the timeline indexes.
std::string makeEventDocument(const std::string& path, const struct stat& status, uint16_t channels,
                              uint32_t sampleRate, size_t sampleCount)
{
    // A frame holds one sample per channel, so the length counts frames; no rate means no length.
    const double frames = static_cast<double>(sampleCount) / (channels > 1 ? channels : 1);
    // Rounded to a tenth of a millisecond. Example: 1000 samples in stereo are 500 frames, at
    // 44100 Hz 11.337 ms, stored as 11.3; the start time below then uses 11 whole milliseconds.
    const double lengthMs = sampleRate == 0 ? 0.0 : std::round(frames / (sampleRate * 0.001) * 10.0) / 10.0;
    // The file was complete when last modified: that is where the audio ended.
    const uint64_t modifiedMs =
        static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(status.st_mtim.tv_nsec) / 1000000u;
    const uint64_t lengthWholeMs = static_cast<uint64_t>(std::llround(lengthMs));
    // Clamped to zero because the unsigned subtraction would wrap if the audio were longer than
    // the time since the epoch.
    const uint64_t started = modifiedMs > lengthWholeMs ? modifiedMs - lengthWholeMs : 0;

    // The ordered variant writes the keys in the order they are set here.
    nlohmann::ordered_json event;
    event["id"] = Utils::getFileBaseName(path);
    event["groupId"] = Utils::getFileParentDirName(path);
    event["type"] = 1;
    event["direction"] = 4;
    event["started"] = started;
    event["ended"] = modifiedMs;
    event["inProgress"] = false;
    // The inner lists are pairs that begin with a string, so the JSON library builds an object
    // from them, not an array. The sample count covers all channels, while the length is based on
    // frames.
    event["audio"] = {{"ms", lengthMs}, {"samples", sampleCount}};
    event["uri"] = "file://" + path;
    nlohmann::ordered_json document;
    document["vocadeEvent"] = std::move(event);
    // Names that are not UTF-8 are written with replacement characters rather than failing.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Appends one chunk at the current file position. The signer and the byte count are touched only
// after the writes have succeeded, but a failed call may leave part of a chunk in the file, so the
// caller has to discard it.
bool writeChunk(FILE* file, const char id[4], const void* data, size_t length, size_t* byteCount, ISigner* signer)
{
    if (file == nullptr || id == nullptr || (data == nullptr && length > 0) || length > kMaxChunkContent)
    {
        return false;
    }
    // Chunks are kept at an even length, and the pad byte is included in the stored size. Example:
    // 5 bytes of content give a size field of 6 and 14 bytes in the file. The reader relies on
    // this: it moves on by the stored size alone and does not look for padding.
    const bool padded = (length & 1) != 0;
    uint8_t header[kHeaderSize];
    std::memcpy(header, id, 4);
    putLe32(header + 4, static_cast<uint32_t>(length + (padded ? 1 : 0)));
    static const uint8_t kPad = 0;
    if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header) ||
        (length > 0 && std::fwrite(data, 1, length, file) != length) || (padded && std::fwrite(&kPad, 1, 1, file) != 1))
    {
        return false;
    }
    if (signer != nullptr)
    {
        // Header, content and pad go in file order. The reader passes content and pad to the
        // verifier in a single call, so the signature must depend on the byte stream and not on
        // how it is split into calls.
        signer->addData(header, sizeof(header));
        if (length > 0)
        {
            signer->addData(data, length);
        }
        if (padded)
        {
            signer->addData(&kPad, 1);
        }
    }
    if (byteCount != nullptr)
    {
        *byteCount += sizeof(header) + length + (padded ? 1 : 0);
    }
    return true;
}

// Creates the file with its chunks in the order json, fmt, data, cert, sig. Without a signer the
// last two are left out, and a null jsonText leaves out the first. On failure after the file was
// opened, it is deleted, so false means no partial recording is left by intent.
bool writePcm16BitWaveFile(const std::string& path, uint16_t channels, uint32_t sampleRate, const int16_t* samples,
                           size_t sampleCount, const char* jsonText, ISigner* signer)
{
    Log::d(kTag, "writing riff of %zu samples", sampleCount);
    FilePtr file(Utils::createPrivateFile(path.c_str()));
    if (!file)
    {
        // Nothing of ours is there to remove: a file we could not open may be someone else's.
        Log::e(kTag, "cannot open '%s' for writing", path.c_str());
        return false;
    }
    // Closes the file before deleting it. The format must hold exactly one %s, which receives the
    // path.
    const auto fail = [&](const char* format) {
        Log::e(kTag, format, path.c_str());
        file.reset();
        Utils::deleteFile(path.c_str());
        return false;
    };

    size_t counted = 0;
    // The size is unknown until the last chunk is written, so zero holds its place. For the same
    // reason this header is not signed. A file abandoned midway keeps the zero, which does not
    // match its real length when read.
    static const uint8_t kRiffPlaceholder[kHeaderSize] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    if (std::fwrite(kRiffPlaceholder, 1, sizeof(kRiffPlaceholder), file.get()) != sizeof(kRiffPlaceholder))
    {
        return fail("failed to write riff header for '%s'");
    }
    if (std::fwrite("WAVE", 1, 4, file.get()) != 4)
    {
        return fail("failed to write riff wave format for '%s'");
    }
    if (signer != nullptr)
    {
        signer->addData("WAVE", 4);
    }
    // Counts what follows the 8-byte RIFF header, beginning with the WAVE tag.
    counted += 4;

    // The terminating zero is stored too, which lets the reader tell the text from a pad byte.
    // Empty text still makes a chunk, whereas null makes none.
    if (jsonText != nullptr && !writeChunk(file.get(), "json", jsonText, std::strlen(jsonText) + 1, &counted, signer))
    {
        return fail("failed to write riff json chunk for '%s'");
    }

    // Block align and byte rate describe whole frames, so multi-channel files are valid for every tool.
    const uint64_t blockAlign = uint64_t(channels) * 2u;
    // Calculated in 64 bits so the range check below sees the true value. Stereo at 48000 Hz gives
    // a block align of 4 and a byte rate of 192000.
    const uint64_t byteRate = blockAlign * sampleRate;
    uint8_t format[kFmtSize];
    putLe16(format, 1);
    putLe16(format + 2, channels);
    putLe32(format + 4, sampleRate);
    putLe32(format + 8, static_cast<uint32_t>(byteRate));
    putLe16(format + 12, static_cast<uint16_t>(blockAlign));
    putLe16(format + 14, 16);
    // The narrowed values are already in the buffer, but this check comes before the write, so a
    // truncated one does not reach the file. From 32768 channels on, the block align no longer
    // fits.
    if (blockAlign > std::numeric_limits<uint16_t>::max() || byteRate > std::numeric_limits<uint32_t>::max() ||
        !writeChunk(file.get(), "fmt ", format, sizeof(format), &counted, signer))
    {
        return fail("failed to write riff fmt chunk for '%s'");
    }

    // Tested before the count is doubled, so the multiplication cannot wrap. Null samples pass
    // only with a count of zero, as writeChunk checks.
    if (sampleCount > kMaxChunkContent / 2 ||
        !writeChunk(file.get(), "data", samples, sampleCount * 2, &counted, signer))
    {
        return fail("failed to write riff data chunk for '%s'");
    }

    if (signer != nullptr)
    {
        const char* certificate = signer->getCertificatePem();
        if (certificate == nullptr)
        {
            return fail("no certificate available for '%s'");
        }
        if (*certificate == 0)
        {
            return fail("no certificate data for '%s'");
        }
        // The certificate has to go in before finalize, since its chunk is part of the signed
        // bytes.
        if (!writeChunk(file.get(), "cert", certificate, std::strlen(certificate) + 1, &counted, signer))
        {
            return fail("failed to write riff certificate chunk for '%s'");
        }
        // Ends the signed stream. The error flag is read before the signature is used, so a
        // failure while adding data or finalizing removes the file.
        signer->finalize();
        if (signer->getErrorEncountered())
        {
            return fail("no signature available for '%s'");
        }
        const char* signature = signer->getSignatureHexString();
        if (signature == nullptr)
        {
            return fail("no signature generated for '%s'");
        }
        if (*signature == 0)
        {
            return fail("no signature data generated for '%s'");
        }
        // Not signed, but part of the file: the RIFF size counts it.
        if (!writeChunk(file.get(), "sig ", signature, std::strlen(signature) + 1, &counted, nullptr))
        {
            return fail("failed to write riff signature chunk for '%s'");
        }
    }

    counted += counted & 1;
    uint8_t riffHeader[kHeaderSize] = {'R', 'I', 'F', 'F'};
    // Example without json or signer: 100 mono samples count 4 + 24 + 208 = 236, in a file of 244
    // bytes. The reader requires exactly this difference of 8.
    putLe32(riffHeader + 4, static_cast<uint32_t>(counted));
    // The order matters: the size is checked before it is written, and the close comes last
    // because buffered bytes may only fail to reach the disk then. release() gives up ownership
    // first, so fail() does not close the file a second time.
    if (counted > std::numeric_limits<uint32_t>::max() || std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(riffHeader, 1, sizeof(riffHeader), file.get()) != sizeof(riffHeader) ||
        std::fclose(file.release()) != 0)
    {
        return fail("failed to update riff header for '%s'");
    }
    return true;
}

// Reads a file and, given a verifier, succeeds only if the signature holds. Output pointers may be
// null. Apart from samplesOut, outputs may already be filled when a later check fails, so callers
// must look at the result before using them.
bool readPcm16BitWaveFile(const std::string& path, uint16_t* channelsOut, uint32_t* sampleRateOut,
                          std::vector<int16_t>* samplesOut, size_t* sampleCountOut, std::string* jsonOut,
                          IVerifier* verifier, bool synthesizeMetadata, std::string* certificateOut,
                          std::string* signatureOut)
{
    // Cleared up front so that text from an earlier call cannot be mistaken for this file's.
    for (std::string* text : {jsonOut, certificateOut, signatureOut})
    {
        if (text != nullptr)
        {
            text->clear();
        }
    }
    const char* name = path.c_str();
    FilePtr file(std::fopen(name, "rb"));
    struct stat status = {};
    if (!file || fstat(fileno(file.get()), &status) != 0)
    {
        Log::e(kTag, "cannot open '%s' for read", name);
        return false;
    }
    const uint64_t fileSize = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;

    // Pass 1: the certificate, which the verifier needs before the first signed byte.
    std::string certificate;
    // A missing certificate is an error only when there is something to verify; otherwise the
    // content is read without it.
    if (!findCertificate(file.get(), fileSize, certificate))
    {
        if (verifier != nullptr)
        {
            Log::e(kTag, "'%s' has no certificate", name);
            return false;
        }
    }
    else
    {
        if (certificateOut != nullptr)
        {
            *certificateOut = certificate;
        }
        // The inline check must come first, as it decides whether the verifier gets to see the
        // text at all.
        if (verifier != nullptr && (!isInlineCertificate(certificate) || !verifier->init(certificate)))
        {
            Log::e(kTag, "'%s' has an invalid certificate", name);
            return false;
        }
    }
    // The first pass stops wherever its search ended, perhaps at the end of the file; rewind also
    // clears the stream's end and error flags.
    std::rewind(file.get());

    // Pass 2: the content.
    if (fileSize <= 7)
    {
        Log::e(kTag, "'%s' has an invalid file size(1)", name);
        return false;
    }
    uint8_t header[kHeaderSize];
    if (!readExact(file.get(), header, sizeof(header)))
    {
        Log::e(kTag, "cannot read chunk header (RIFF) from '%s'", name);
        return false;
    }
    if (std::memcmp(header, "RIFF", 4) != 0)
    {
        return false;
    }
    // The stored size must match exactly, so a truncated file and one with bytes appended are both
    // turned down.
    if (getLe32(header + 4) != fileSize - 8)
    {
        Log::e(kTag, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", name,
               static_cast<size_t>(fileSize - 8), getLe32(header + 4));
        return false;
    }
    uint8_t fourcc[4];
    if (!readExact(file.get(), fourcc, sizeof(fourcc)))
    {
        Log::e(kTag, "failed to read format FOURCC from '%s'", name);
        return false;
    }
    if (std::memcmp(fourcc, "WAVE", 4) != 0)
    {
        Log::e(kTag, "format of '%s' is not WAVE", name);
        return false;
    }
    // The signed stream starts at the WAVE tag, as in the writer.
    if (verifier != nullptr)
    {
        verifier->addData(fourcc, sizeof(fourcc));
    }

    bool haveSignature = false;
    bool haveJson = false;
    bool haveFormat = false;
    std::string signature;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    std::vector<uint8_t> sampleBytes;
    // Samples are read only for a caller that wants them or a signature check; a count (the timeline
    // index rebuild walks every recording for it) takes the chunk sizes alone.
    const bool readSamples = samplesOut != nullptr || verifier != nullptr;
    uint64_t sampleByteCount = 0;
    std::vector<uint8_t> body;
    // The RIFF header and the WAVE tag, 12 bytes together, are already consumed. From here on,
    // remaining tracks the unread part of the file.
    uint64_t remaining = fileSize - 12;
    while (remaining > 0)
    {
        uint8_t chunk[kHeaderSize];
        if (remaining < sizeof(chunk) || !readExact(file.get(), chunk, sizeof(chunk)))
        {
            Log::e(kTag, "cannot read chunk header from '%s'", name);
            return false;
        }
        remaining -= sizeof(chunk);
        const uint32_t size = getLe32(chunk + 4);
        // Keeps the subtraction at the end of the loop from wrapping and limits the buffers to the
        // size of the file.
        if (size > remaining)
        {
            Log::e(kTag, "corruption detected in '%s'", name);
            return false;
        }
        const auto feedHeader = [&]() {
            if (verifier != nullptr)
            {
                verifier->addData(chunk, sizeof(chunk));
            }
        };
        // Reuses one buffer across chunks, so its content is valid only until the next call.
        const auto readBody = [&]() {
            body.resize(size);
            return readExact(file.get(), body.data(), size);
        };
        // The one kind of chunk that is not fed to the verifier, neither header nor body, because
        // it holds the signature itself.
        if (std::memcmp(chunk, "sig ", 4) == 0)
        {
            if (haveSignature)
            {
                Log::e(kTag, "duplicate 'esig' chunk from %s", name);
                return false;
            }
            if (size == 0)
            {
                Log::e(kTag, "corrupted sig element '%s'", name);
                return false;
            }
            if (!readBody())
            {
                Log::e(kTag, "failed to read 'sig' chunk from %s", name);
                return false;
            }
            haveSignature = true;
            signature = textOf(body);
            if (signatureOut != nullptr)
            {
                *signatureOut = signature;
            }
        }
        else if (std::memcmp(chunk, "json", 4) == 0)
        {
            feedHeader();
            if (haveJson)
            {
                Log::e(kTag, "duplicate 'json' chunk from %s", name);
                return false;
            }
            if (size == 0)
            {
                Log::e(kTag, "corrupted json element '%s'", name);
                return false;
            }
            if (!readBody())
            {
                Log::e(kTag, "failed to read 'json' chunk from %s", name);
                return false;
            }
            haveJson = true;
            if (verifier != nullptr)
            {
                // The whole body counts, including the terminator and pad that textOf cuts off for
                // the caller.
                verifier->addData(body.data(), body.size());
            }
            if (jsonOut != nullptr)
            {
                *jsonOut = textOf(body);
            }
        }
        else if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            feedHeader();
            if (haveFormat)
            {
                Log::e(kTag, "duplicate 'fmt' chunk from %s", name);
                return false;
            }
            // Also ensures that the fixed offsets read below lie inside the body.
            if (size != kFmtSize)
            {
                Log::e(kTag, "invalid 'fmt' chunk size from %s", name);
                return false;
            }
            if (!readBody())
            {
                Log::e(kTag, "failed to read 'fmt' chunk from %s", name);
                return false;
            }
            haveFormat = true;
            if (verifier != nullptr)
            {
                verifier->addData(body.data(), body.size());
            }
            channels = getLe16(body.data() + 2);
            sampleRate = getLe32(body.data() + 4);
            if (channelsOut != nullptr)
            {
                *channelsOut = channels;
            }
            if (sampleRateOut != nullptr)
            {
                *sampleRateOut = sampleRate;
            }
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            feedHeader();
            // Several data chunks are accepted and treated as one run of samples, so the sizes add
            // up.
            sampleByteCount += size;
            if (!readSamples)
            {
                if (!skip(file.get(), size))
                {
                    Log::e(kTag, "failed to read 'data' chunk from %s", name);
                    return false;
                }
            }
            else if (size > 0)
            {
                // The new bytes go after those of earlier data chunks. The address is taken after
                // the resize, which may move the storage, and the verifier receives only this
                // chunk's part.
                const size_t offset = sampleBytes.size();
                sampleBytes.resize(offset + size);
                if (!readExact(file.get(), sampleBytes.data() + offset, size))
                {
                    Log::e(kTag, "failed to read 'data' chunk from %s", name);
                    return false;
                }
                if (verifier != nullptr)
                {
                    verifier->addData(sampleBytes.data() + offset, size);
                }
            }
        }
        else if (verifier != nullptr)
        {
            // The "cert" chunk comes through here as well: it was signed, so its bytes must be fed
            // although the first pass has already read it. Unknown chunks count too; without a
            // verifier they are merely skipped.
            feedHeader();
            if (!readBody())
            {
                Log::e(kTag, "failed to read chunk %c%c%c%c from '%s'", chunk[0], chunk[1], chunk[2], chunk[3], name);
                return false;
            }
            verifier->addData(body.data(), body.size());
        }
        else if (!skip(file.get(), size))
        {
            Log::e(kTag, "failed to read chunk %c%c%c%c from '%s'", chunk[0], chunk[1], chunk[2], chunk[3], name);
            return false;
        }
        remaining -= size;
    }

    // Checked after the loop because chunks may come in any order.
    if (!haveFormat)
    {
        Log::e(kTag, "'%s' has no fmt chunk", name);
        return false;
    }
    // An odd byte at the end is dropped: 5 bytes make 2 samples.
    const size_t sampleCount = static_cast<size_t>(sampleByteCount / 2);
    if (sampleCountOut != nullptr)
    {
        *sampleCountOut = sampleCount;
    }

    if (verifier != nullptr)
    {
        if (!haveSignature)
        {
            Log::e(kTag, "cannot verify '%s' as it has no signature", name);
            return false;
        }
        // The signature is hexadecimal text, two characters per byte, so an odd length cannot be
        // converted.
        if (signature.empty() || (signature.size() & 1) != 0)
        {
            Log::e(kTag, "'%s' has an invalid signature data length", name);
            return false;
        }
        std::vector<uint8_t> signatureBytes(signature.size() / 2);
        // The conversion must yield one byte for each pair of characters; a shorter result fails
        // before the verifier is asked.
        if (Utils::hexToBytesConstrained(signature.data(), signature.size(), signatureBytes.data()) !=
                signatureBytes.size() ||
            !verifier->verify(signatureBytes.data(), signatureBytes.size()))
        {
            Log::e(kTag, "'%s' failed signature verification!", name);
            return false;
        }
    }

    // Samples are handed over only now, after the signature check. A non-null samplesOut also
    // means the loop has read the bytes copied here.
    if (samplesOut != nullptr)
    {
        samplesOut->resize(sampleCount);
        if (sampleCount > 0)
        {
            std::memcpy(samplesOut->data(), sampleBytes.data(), sampleCount * 2);
        }
    }
    // Metadata is generated only if the file had no json chunk and the caller asked for it. If the
    // path cannot be examined or is not a regular file, jsonOut stays empty and the read still
    // succeeds.
    if (jsonOut != nullptr && !haveJson && synthesizeMetadata)
    {
        struct stat pathStatus = {};
        if (stat(name, &pathStatus) == 0 && S_ISREG(pathStatus.st_mode))
        {
            *jsonOut = makeEventDocument(path, pathStatus, channels, sampleRate, sampleCount);
        }
    }
    return true;
}

} // namespace RiffUtils
