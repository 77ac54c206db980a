#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Password-derived keys and the deterministic byte pool. Every peer that shares a password (and, for the
// pool, a certificate and key) must derive the same bytes, so the salt, the pool constant, the iteration
// counts and the generator's steps are part of the wire format and never change. Stateless; any thread.
namespace Crypto {

// The PBKDF2 salt of every derivation here and the text appended to a pool's seed (36 bytes each, no terminator).
extern const char* const kDerivationSalt;
extern const char* const kPoolConstant;

constexpr size_t kDerivedKeyBytes = 32;
constexpr unsigned kKeyIterations = 15000;
constexpr unsigned kPoolSeedIterations = 10000;
// Extra scratch the byte pool carries beyond the bytes asked for.
constexpr size_t kPoolScratchBytes = 1024;

// Writes PBKDF2-HMAC-SHA1(password, salt, 15000 iterations) into the 32 bytes at key; returns 32, or 0 on failure.
size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key);

// Decodes a hexadecimal password text (non-empty, even length, either case) and derives its 32-byte key into a
// new array. Logs "crypto password size invalid" or "PBKDF2 algorithm failed" (tag "Crypto") on failure.
bool aesKeyFromPasswordhexString(const char* text, std::unique_ptr<uint8_t[]>& keyOut);

// True for valid hexadecimal text of at most 512 digits.
bool doesCryptoPasswordPassSniffTest(const char* text);

// The deterministic byte pool: on success with count > 0, bytesOut holds count + kPoolScratchBytes bytes of which
// the first count are the pool and the rest zero (count 0 succeeds with no array). The certificate and private key (PEM
// or certificate references) are mixed in only when both are non-empty; false when they cannot be loaded.
bool createRandomBytesFromPassphrase(const uint8_t* seed, size_t seedLength, size_t count,
                                     std::unique_ptr<uint8_t[]>& bytesOut, const char* certificateText,
                                     const char* privateKeyText);

} // namespace Crypto
