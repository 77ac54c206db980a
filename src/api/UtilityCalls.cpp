// The host's direct access to the crypto layer, signed RIFF/WAVE files and a few facts about the
// library and the device. These run on the caller's thread, take no lock of the interface and work
// whether or not the engine is initialised. Every line that shows a document goes through the secret
// masker: a signing document carries its private key inline.

#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/MyVerifier.h"

#include "config/DeviceDescriptors.h"
#include "config/SecurityDocuments.h"
#include "engine/Engine.h"
#include "engine/SecretMasker.h"
#include "platform/DeviceIdentity.h"
#include "runtime/NetUtils.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"
#include "security/CryptoInit.h"
#include "security/KeyDerivation.h"
#include "security/RiffUtils.h"
#include "security/Signing.h"
#include "security/Transformer.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The 32-byte key of a hexadecimal password, wiped when it goes.
struct DerivedKey
{
    // Filled by aesKeyFromPasswordhexString(); null until then, which is why the destructor tests
    // it before wiping.
    std::unique_ptr<uint8_t[]> bytes;
    ~DerivedKey()
    {
        if (bytes)
        {
            // The destructor body runs before the members go, so the buffer is still owned here. A
            // plain memset just before a free may be optimised away; OPENSSL_cleanse is not.
            OPENSSL_cleanse(bytes.get(), Crypto::kDerivedKeyBytes);
        }
    }
};

// Encrypts or decrypts the whole input with the password's key; the bytes written, or a result code.
int transformWithPassword(bool encrypting, const uint8_t* input, size_t length, uint8_t* output,
                          const char* passwordHex)
{
    // A null input is accepted only with length 0, as the empty message. No capacity comes with
    // output, so it cannot be checked: the caller must provide room for everything the transform
    // writes, which for an encryption is more than length.
    if ((input == nullptr && length > 0) || output == nullptr)
    {
        return VOCADE_RESULT_INVALID_PARAMETERS;
    }
    // The result counts bytes as an int: an input whose output could not be counted is refused.
    if (length > static_cast<size_t>(INT_MAX) - Crypto::Transformer::kMaxOverhead)
    {
        // The bound is formed by subtracting from INT_MAX because length + kMaxOverhead could wrap
        // around for a length near SIZE_MAX and slip under the limit.
        return VOCADE_RESULT_INVALID_PARAMETERS;
    }
    // The interface's own cap, a separate limit from the int range above. Both are tested before
    // any key is derived.
    if (length > VOCADE_MAX_CRYPTO_BYTES)
    {
        return VOCADE_RESULT_INVALID_PARAMETERS;
    }
    // Declared before the derivation so that each return below, failures included, wipes whatever
    // key was made.
    DerivedKey key;
    // A null password is treated as empty text; the derivation decides whether that is acceptable.
    if (!Crypto::aesKeyFromPasswordhexString(passwordHex != nullptr ? passwordHex : "", key.bytes))
    {
        return VOCADE_RESULT_GENERAL_FAILURE;
    }
    // Only a decryption has a minimum length. The answer is the same general failure as for a bad
    // password or a failed transform, while unusable arguments above answer invalid parameters.
    if (!encrypting && length < Crypto::Transformer::kMaxOverhead)
    {
        return VOCADE_RESULT_GENERAL_FAILURE;
    }
    // The 256 is the key size in bits and must agree with the derived key: 32 bytes times 8.
    std::unique_ptr<Crypto::Transformer> transformer =
        encrypting ? Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.bytes.get(), 256)
                   : Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.bytes.get(), 256);
    if (!transformer)
    {
        return VOCADE_RESULT_GENERAL_FAILURE;
    }
    // A byte to point at when input is null, so the transformer gets a real address. With length 0
    // it is not part of the message.
    static const uint8_t kNothing = 0;
    const size_t written = transformer->transform(input != nullptr ? input : &kNothing, length, 0, output);
    // A decrypted message of no bytes reads as a failure, as an encryption of nothing still writes 32.
    if (written == 0)
    {
        return VOCADE_RESULT_GENERAL_FAILURE;
    }
    // The count fits an int because length was held to INT_MAX less kMaxOverhead, the most a
    // transform may add.
    return static_cast<int>(written);
}

// The descriptor document of a certificate; empty when it cannot be described.
std::string descriptorText(X509* certificate)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (!Crypto::getCertificateDescriptor(certificate, descriptor))
    {
        // Empty text is the failure signal both callers build on: the array call skips such a
        // certificate, the single call hands the empty text to the host.
        return std::string();
    }
    return descriptor.serialize(-1);
}

} // namespace

// Success shows as a byte count above zero and not as VOCADE_RESULT_OK, since a transform that
// writes nothing is turned into a failure.
extern "C" VOCADE_API int vocadeEncrypt(const uint8_t* input, size_t length, uint8_t* output, const char* passwordHex)
{
    return apiEntry({"vocadeEncrypt", ApiGate::none},
                    [&]() -> int { return transformWithPassword(true, input, length, output, passwordHex); });
}

// Expects one complete message made with the same password: the transform runs once over the whole
// input, and nothing is kept between calls for a message in pieces.
extern "C" VOCADE_API int vocadeDecrypt(const uint8_t* input, size_t length, uint8_t* output, const char* passwordHex)
{
    return apiEntry({"vocadeDecrypt", ApiGate::none},
                    [&]() -> int { return transformWithPassword(false, input, length, output, passwordHex); });
}

// The returned pointer leads into the string behind threadReturnText(), which other text calls
// here clear and refill. A caller must copy the text before making another such call.
extern "C" VOCADE_API const char* vocadeGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    return apiTextEntry({"vocadeGetArrayOfCertificateDescriptorsFromPem", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        // Cleared first so that an early return gives empty text and not the answer of a previous
        // call.
        text.clear();
        const std::string input = copyOrEmpty(pem);
        if (input.empty())
        {
            return text.c_str();
        }
        Crypto::X509CollectionPtr collection = Crypto::certificateCollectionFromPem(input);
        if (!collection)
        {
            return text.c_str();
        }
        std::string result = "[";
        // Does two jobs: it places the commas and records whether anything was described. With
        // three certificates of which the second cannot be described, the result is "[A,C]",
        // without a doubled comma.
        bool first = true;
        for (const Crypto::X509Ptr& certificate : *collection)
        {
            const std::string one = descriptorText(certificate.get());
            if (one.empty())
            {
                continue;
            }
            if (!first)
            {
                result += ",";
            }
            result += one;
            first = false;
        }
        result += "]";
        // If no certificate could be described, the host gets empty text rather than "[]", the
        // same answer as for unreadable PEM.
        if (!first)
        {
            text = result;
        }
        return text.c_str();
    });
}

// Empty text stands for no input, unreadable PEM and a certificate that cannot be described alike;
// the host cannot tell these apart from the answer.
extern "C" VOCADE_API const char* vocadeGetCertificateDescriptorFromPem(const char* pem)
{
    return apiTextEntry({"vocadeGetCertificateDescriptorFromPem", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        const std::string input = copyOrEmpty(pem);
        if (input.empty())
        {
            return text.c_str();
        }
        Crypto::X509Ptr certificate = Crypto::certificateFromPem(input);
        if (certificate)
        {
            text = descriptorText(certificate.get());
        }
        return text.c_str();
    });
}

extern "C" VOCADE_API const char* vocadeGetVersion(void)
{
    // Returns the constant itself without using the thread's return string, so a text obtained
    // earlier is not overwritten by this call.
    return apiTextEntry({"vocadeGetVersion", ApiGate::none}, [&]() -> const char* { return kVocadeVersionText; });
}

extern "C" VOCADE_API const char* vocadeGetNetworkInterfaceDevices(void)
{
    return apiTextEntry({"vocadeGetNetworkInterfaceDevices", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
        // Nothing is filtered here: loopback and unavailable interfaces are listed too, with their
        // flags, and the host chooses among them.
        for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics())
        {
            ConfigurationObjects::NetworkInterfaceDevice device;
            device.name = nic.name;
            device.friendlyName = nic.friendlyName;
            device.description = nic.description;
            device.family = nic.family;
            device.address = nic.address;
            device.available = nic.available;
            device.isLoopback = nic.isLoopback;
            device.supportsMulticast = nic.supportsMulticast;
            devices.list.push_back(std::move(device));
        }
        text = devices.serialize(-1);
        return text.c_str();
    });
}

extern "C" VOCADE_API const char* vocadeGetHardwareReport(void)
{
    return apiTextEntry({"vocadeGetHardwareReport", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        Log::d(kApiTag, "vocadeGetHardwareReport()");
        return text.c_str();
    });
}

extern "C" VOCADE_API const char* vocadeGetDeviceId(void)
{
    return apiTextEntry({"vocadeGetDeviceId", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        Log::d(kApiTag, "vocadeGetDeviceId()");
        // Stored in the thread's string because the pointer must outlive this lambda; a local
        // string would be gone when it returns.
        text = Platform::getDeviceId();
        return text.c_str();
    });
}

extern "C" VOCADE_API int vocadeSetFipsCrypto(const char* settingsJson)
{
    return apiEntry({"vocadeSetFipsCrypto", ApiGate::none}, [&]() -> int {
        Log::d(kApiTag, "vocadeSetFipsCrypto()");
        ConfigurationObjects::FipsCryptoSettings settings;
        if (!settings.deserialize(settingsJson != nullptr ? settingsJson : ""))
        {
            Log::e(kApiTag, "cannot deserialize crypto engine parameters '%s'",
                   Utils::maskSecrets(copyOrEmpty(settingsJson)).c_str());
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        // No outcome is taken from this call. Success is judged by asking the crypto layer
        // afterwards, so a well-formed document whose engine does not end up validated answers
        // general failure, not invalid parameters.
        Crypto::setFipsEngine(settings.path.c_str(), settings.debug);
        return Crypto::isFips140Validated() ? VOCADE_RESULT_OK : VOCADE_RESULT_GENERAL_FAILURE;
    });
}

extern "C" VOCADE_API int vocadeIsCryptoFipsValidated(void)
{
    return apiEntry({"vocadeIsCryptoFipsValidated", ApiGate::none}, [&]() -> int {
        Log::d(kApiTag, "vocadeIsCryptoFipsValidated()");
        // A yes or no as 1 or 0, not a result code: do not compare it with VOCADE_RESULT_OK.
        return Crypto::isFips140Validated() ? 1 : 0;
    });
}

extern "C" VOCADE_API int vocadeVerifyRiff(const char* path)
{
    return apiEntry({"vocadeVerifyRiff", ApiGate::none}, [&]() -> int {
        const std::string file = copyOrEmpty(path);
        Log::d(kApiTag, "vocadeVerifyRiff(%s)", file.c_str());
        // Owned here and only lent to the reader as a raw pointer, so the reader must not delete
        // it. A new one is needed for each read because its error mark is never reset.
        auto verifier = std::make_unique<MyVerifier>();
        // All the output pointers are null: the file is read for its verdict alone.
        const bool ok = RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        verifier.get(), false, nullptr, nullptr);
        return ok ? VOCADE_RESULT_OK : VOCADE_RESULT_GENERAL_FAILURE;
    });
}

extern "C" VOCADE_API const char* vocadeGetRiffDescriptor(const char* path)
{
    return apiTextEntry({"vocadeGetRiffDescriptor", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        Log::d(kApiTag, "vocadeGetRiffDescriptor()");
        ConfigurationObjects::RiffDescriptor descriptor;
        descriptor.file = copyOrEmpty(path);

        // Start values for a file that cannot be read: the host then still gets a descriptor
        // document naming the file, not empty text.
        uint16_t channels = 0;
        size_t sampleCount = 0;
        std::string json;
        std::string certificate;
        std::string signature;
        // This first read collects the contents without a verifier, so a file that fails
        // verification can still be described.
        const bool read = RiffUtils::readPcm16BitWaveFile(descriptor.file, &channels, nullptr, nullptr, &sampleCount,
                                                          &json, nullptr, true, &certificate, &signature);
        if (read)
        {
            auto verifier = std::make_unique<MyVerifier>();
            // A second read of the same file, now with a verifier. Its failure changes only the
            // verified field; the channels, sample count and metadata from the first read stay.
            descriptor.verified = RiffUtils::readPcm16BitWaveFile(descriptor.file, nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr, verifier.get(), false, nullptr, nullptr);
        }
        descriptor.channels = channels;
        // The descriptor's field is a signed 32-bit number, so larger counts are capped instead of
        // turning negative: 3,000,000,000 samples are reported as 2,147,483,647.
        descriptor.sampleCount =
            sampleCount > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(sampleCount);
        descriptor.meta = json;
        descriptor.certPem = certificate;
        // Only inline PEM is described: a reference in a file must never make the library read another
        // file or a store element.
        if (!certificate.empty() && certificate[0] != '@')
        {
            Crypto::X509Ptr parsed = Crypto::certificateFromPem(certificate);
            if (parsed)
            {
                // The result is not needed: whether or not the certificate can be described,
                // certPem above already carries its text.
                Crypto::getCertificateDescriptor(parsed.get(), descriptor.certDescriptor);
            }
        }
        descriptor.signature = signature;
        text = descriptor.serialize(-1);
        return text.c_str();
    });
}

// On success the text is a SecureSignature document, the same type vocadeVerifySignature() reads,
// so the host can pass it there unchanged together with the data.
extern "C" VOCADE_API const char* vocadeGenerateSignature(const uint8_t* data, size_t length,
                                                          const char* securityCertificateJson)
{
    return apiTextEntry({"vocadeGenerateSignature", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        // Empty data may be signed, even through a null pointer. A text call has no result code,
        // so each refusal here shows as empty text.
        if ((data == nullptr && length > 0) || length > VOCADE_MAX_CRYPTO_BYTES)
        {
            return text.c_str();
        }
        ConfigurationObjects::SecurityCertificate pair;
        if (!pair.deserialize(securityCertificateJson != nullptr ? securityCertificateJson : ""))
        {
            Log::e(kApiTag, "cannot deserialize '%s'",
                   Utils::maskSecrets(copyOrEmpty(securityCertificateJson)).c_str());
            return text.c_str();
        }
        static const uint8_t kNothing = 0;
        std::unique_ptr<uint8_t[]> signature;
        size_t signatureLength = 0;
        if (!Crypto::signUsingCertificateFromBuffers(data != nullptr ? data : &kNothing, length, pair.certificate,
                                                     pair.key, &signature, &signatureLength, nullptr))
        {
            return text.c_str();
        }
        ConfigurationObjects::SecureSignature result;
        // Only the certificate blocks leave: a combined certificate-and-key text must not hand out its key.
        result.certificate = Crypto::certificatesOnlyPem(pair.certificate);
        // Two characters per byte: a 256-byte RSA-2048 signature becomes 512 characters, which the
        // verifying call halves again.
        result.signature = Utils::bytesToHexString(signature.get(), signatureLength);
        text = result.serialize(-1);
        return text.c_str();
    });
}

// Invalid parameters means the check could not be made, because of the data, the document or its
// certificate; general failure means it was made and the signature did not match.
extern "C" VOCADE_API int vocadeVerifySignature(const uint8_t* data, size_t length, const char* secureSignatureJson)
{
    return apiEntry({"vocadeVerifySignature", ApiGate::none}, [&]() -> int {
        if ((data == nullptr && length > 0) || length > VOCADE_MAX_CRYPTO_BYTES)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        // The trailing underscore is needed because "signed" is a C++ keyword.
        ConfigurationObjects::SecureSignature signed_;
        if (!signed_.deserialize(secureSignatureJson != nullptr ? secureSignatureJson : ""))
        {
            Log::e(kApiTag, "cannot deserialize '%s'", Utils::maskSecrets(copyOrEmpty(secureSignatureJson)).c_str());
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        Crypto::Verifier verifier;
        if (!verifier.open(signed_.certificate))
        {
            Log::e(kApiTag, "verifier cannot open certificate from '%s'",
                   Utils::maskSecrets(copyOrEmpty(secureSignatureJson)).c_str());
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        static const uint8_t kNothing = 0;
        verifier.add(data != nullptr ? data : &kNothing, length);
        // Sized for two characters per byte, so 512 characters give 256 bytes. The decoder below
        // is told only the text length, not this buffer's size, so the two must stay in step.
        std::vector<uint8_t> bytes(signed_.signature.size() / 2);
        // Stays 0 when the text is not valid hexadecimal; verify() is then given a length of zero
        // and not the zero-filled buffer as if it were a signature.
        size_t decoded = 0;
        if (Utils::isValidHexString(signed_.signature.c_str(), signed_.signature.size()))
        {
            decoded = Utils::hexToBytesConstrained(signed_.signature.c_str(), signed_.signature.size(), bytes.data());
        }
        const bool matches = verifier.verify(bytes.data(), decoded);
        verifier.close();
        return matches ? VOCADE_RESULT_OK : VOCADE_RESULT_GENERAL_FAILURE;
    });
}
