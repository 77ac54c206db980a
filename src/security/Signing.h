#pragma once

#include "security/OpenSslHolders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One-shot SHA-256 signatures for callers that hold the whole message (the relay link's
// peer authentication and stream registration). Any thread, concurrently.
namespace Crypto {

// One-shot signing of the bytes with the certificate's private key. The signature bytes belong to
// the caller. Error texts name the failed step ("EVP_DigestSignInit() failed", ...).
bool signUsingCertificateFromBuffers(const void* data, size_t length, const std::string& certificateText,
                                     const std::string& privateKeyText, std::unique_ptr<uint8_t[]>* signatureOut,
                                     size_t* signatureLengthOut, std::string* errorText);

// One-shot check of a signature over the bytes with a public key (which stays the caller's).
// A mismatch returns false without an error text.
bool verifySignature(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string* errorText);

} // namespace Crypto
