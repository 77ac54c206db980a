// Outside certificate material: PEM collections with their descriptors, and PKCS#12 bundles.
#include "config/SecurityDocuments.h"
#include "security/Certificates.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A leading "-" keeps the text inline: references would read files, which is configuration's
    // business, not the parser's.
    const std::string text = "-" + std::string(reinterpret_cast<const char*>(data), size);
    Crypto::X509CollectionPtr collection = Crypto::certificateCollectionFromPem(text);
    if (collection)
    {
        for (const Crypto::X509Ptr& certificate : *collection)
        {
            ConfigurationObjects::CertificateDescriptor descriptor;
            Crypto::getCertificateDescriptor(certificate.get(), descriptor);
            descriptor.serialize(-1);
            Crypto::getCertificateDescriptor(certificate.get());
            Crypto::checkCertificateDateValidity(certificate.get());
            Crypto::isCertVerifiedByCollection(certificate.get(), collection.get(), nullptr);
        }
    }
    Crypto::X509Ptr certificate;
    Crypto::PKeyPtr publicKey;
    Crypto::PKeyPtr privateKey;
    Crypto::loadCertificateAndKeysFromBuffers(text, text, &certificate, &publicKey, &privateKey, nullptr);
    Crypto::certificatesOnlyPem(text);

    const ByteArray bytes(data, size);
    Crypto::loadCertificateAndPrivateKeyP12FromByteArray(bytes, "", &certificate, &privateKey, nullptr);
    return 0;
}
