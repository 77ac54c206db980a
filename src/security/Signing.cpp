/*
 * Signs or verifies a message held in memory with one SHA-256 pass through OpenSSL. Each call
 * creates its own digest context and keeps no state afterwards, and the smart-pointer holders
 * release context, key and certificate on every return path. Failed steps go through fail, which
 * reports the step's text, while a signature that doesn't match is an ordinary false.
 */
#include "security/Signing.h"

#include "security/Certificates.h"

#include <openssl/err.h>

namespace Crypto {

namespace {
bool fail(std::string* errorText, const char* text)
{
    // OpenSSL queues errors per thread, and an entry left behind could be taken for the failure of
    // a later, unrelated call on this thread.
    ERR_clear_error();
    if (errorText != nullptr)
    {
        *errorText = text;
    }
    return false;
}
} // namespace

bool signUsingCertificateFromBuffers(const void* data, size_t length, const std::string& certificateText,
                                     const std::string& privateKeyText, std::unique_ptr<uint8_t[]>* signatureOut,
                                     size_t* signatureLengthOut, std::string* errorText)
{
    // Outputs are reset before the parameters are checked, so a failed call leaves whichever
    // output was given at null or 0, not at an earlier result.
    if (signatureOut != nullptr)
    {
        signatureOut->reset();
    }
    if (signatureLengthOut != nullptr)
    {
        *signatureLengthOut = 0;
    }
    if (signatureOut == nullptr || signatureLengthOut == nullptr || (data == nullptr && length > 0))
    {
        return fail(errorText, "invalid parameters");
    }
    X509Ptr certificate;
    PKeyPtr privateKey;
    // The loader receives errorText itself, so no step name is set here.
    if (!loadCertificateAndKeysFromBuffers(certificateText, privateKeyText, &certificate, nullptr, &privateKey,
                                           errorText))
    {
        return false;
    }
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context)
    {
        return fail(errorText, "EVP_MD_CTX_create() failed");
    }
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    if (md == nullptr)
    {
        return fail(errorText, "EVP_get_digestbyname() failed");
    }
    if (EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
    {
        return fail(errorText, "EVP_DigestInit_ex() failed");
    }
    // A certificate text that loads without yielding a private key is reported as a failure of
    // this step.
    if (!privateKey || EVP_DigestSignInit(context.get(), nullptr, md, nullptr, privateKey.get()) != 1)
    {
        return fail(errorText, "EVP_DigestSignInit() failed");
    }
    if (EVP_DigestSignUpdate(context.get(), data, length) != 1)
    {
        return fail(errorText, "EVP_DigestSignUpdate() failed");
    }
    size_t size = 0;
    // This call only asks for the maximum size; the one below writes the signature and lowers size
    // to the bytes used. The numbers in the error texts tell the size query, a zero size and the
    // actual signing apart.
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1)
    {
        return fail(errorText, "EVP_DigestSignFinal()[1] failed");
    }
    if (size == 0)
    {
        return fail(errorText, "EVP_DigestSignFinal()[2] failed");
    }
    std::unique_ptr<uint8_t[]> signature(new uint8_t[size]);
    if (EVP_DigestSignFinal(context.get(), signature.get(), &size) != 1)
    {
        return fail(errorText, "EVP_DigestSignFinal()[3] failed");
    }
    *signatureOut = std::move(signature);
    *signatureLengthOut = size;
    return true;
}

bool verifySignature(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string* errorText)
{
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context)
    {
        return fail(errorText, "EVP_MD_CTX_create() failed");
    }
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    if (md == nullptr)
    {
        return fail(errorText, "EVP_get_digestbyname() failed");
    }
    if (publicKey == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, publicKey) != 1)
    {
        return fail(errorText, "EVP_DigestVerifyInit() failed");
    }
    if ((data == nullptr && length > 0) || EVP_DigestVerifyUpdate(context.get(), data, length) != 1)
    {
        return fail(errorText, "EVP_DigestVerifyUpdate() failed");
    }
    // A null or empty signature counts as a mismatch. The library answers 1 for a match, 0 for a
    // mismatch and possibly a negative value for other errors, so the comparison must be with 1.
    // None of these cases touches errorText: a caller who tells a mismatch from a failed step by
    // the text must empty it before the call.
    const bool matches = signature != nullptr && signatureLength > 0 &&
                         EVP_DigestVerifyFinal(context.get(), signature, signatureLength) == 1;
    ERR_clear_error();
    return matches;
}

} // namespace Crypto
