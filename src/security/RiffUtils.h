#pragma once

#include "security/ISigner.h"
#include "security/IVerifier.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// 16-bit PCM RIFF/WAVE files that may carry a JSON document ("json") and, when signed, the signer's
// certificate ("cert") and a SHA-256 signature ("sig ") over everything from "WAVE" to the end of the
// "cert" chunk. A chunk's size is its content rounded up to even, the pad byte counted. Both functions
// work on their own file and may run on any thread; the signer or verifier passed in belongs to the
// call while it runs. Failures are logged with the tag "RiffUtils" and answered with false.
namespace RiffUtils {

// Writes the file (created or truncated); samples are interleaved when channels > 1, sampleCount counts
// every channel's samples. jsonText (null for none) becomes the "json" chunk with its zero byte. With a
// signer (already initialised by its owner) the file is signed while it is written. On any failure the
// partial file is deleted.
bool writePcm16BitWaveFile(const std::string& path, uint16_t channels, uint32_t sampleRate, const int16_t* samples,
                           size_t sampleCount, const char* jsonText, ISigner* signer);

// Writes one chunk by the size rule (a chunk without content is its header alone); adds the bytes written
// (header, content, pad) to *byteCount and feeds them to the signer when those are given.
bool writeChunk(FILE* file, const char id[4], const void* data, size_t length, size_t* byteCount, ISigner* signer);

// Reads the file. Every output is optional (null); the texts are emptied first and stay empty when the
// file has none. With a verifier the file must carry a valid signature made by the certificate in its
// own "cert" chunk; the reader calls the verifier's init itself. With synthesizeMetadata, a file without
// a "json" chunk gets a generated "vocadeEvent" document in *jsonOut (a regular file only). On failure no
// samples are handed out; channels, rate, JSON, certificate and signature found before it stay set.
bool readPcm16BitWaveFile(const std::string& path, uint16_t* channelsOut, uint32_t* sampleRateOut,
                          std::vector<int16_t>* samplesOut, size_t* sampleCountOut, std::string* jsonOut,
                          IVerifier* verifier, bool synthesizeMetadata, std::string* certificateOut,
                          std::string* signatureOut);

} // namespace RiffUtils
