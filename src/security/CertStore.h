#pragma once

#include "config/SecurityDocuments.h"
#include "security/OpenSslHolders.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The encrypted certificate store: certificates with optional private keys and free tag texts under ids chosen
// by the host, kept in memory while open and rewritten whole, encrypted under a password, on every change.
//
// File: a 98-byte header (magic "Vocade CertStore", version 1, flags, 16 random salt bytes drawn at every save,
// SHA-256 of header bytes 0..65 and of the body) and the body, the AES-256-CBC encrypted compact JSON of the
// ConfigurationObjects::CertStore. The key comes from the built-in key constant (or VOCADE_CERTSTORE_KEY, 128
// hexadecimal digits), the password (itself hexadecimal text, possibly empty) and the salt.
//
// Every operation holds the store's recursive lock for its whole run, so it may be used from any thread and
// re-entered from a certificate reference resolved while an operation runs. Failures are logged with the tag
// "CertStore" and answered with false; nothing throws.
class CertStore
{
public:
    static constexpr size_t kHeaderSize = 98;
    static constexpr size_t kMagicSize = 16;
    static constexpr size_t kVersionOffset = 32;
    static constexpr size_t kFlagsOffset = 33;
    static constexpr size_t kSaltOffset = 50;
    static constexpr size_t kSaltSize = 16;
    static constexpr size_t kDigestOffset = 66;
    static constexpr uint8_t kVersion = 1;
    // The setting that replaces the built-in key constant; stores open only where the same value is set.
    static constexpr const char* kKeySetting = "VOCADE_CERTSTORE_KEY";

    CertStore();
    virtual ~CertStore();

    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    bool create(const char* fileName, const char* password);
    bool load(const char* fileName, const char* password);
    bool setBuffer(const uint8_t* data, size_t length, const char* password);
    bool save();
    void clear();

    bool putElementTags(const char* id, const char* tags);
    bool putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
    bool putElementsFromP12(const char* id, const uint8_t* bytes, size_t length, const char* p12Password,
                            const char* tags);
    bool delCert(const char* id);

    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem);
    bool loadCertificatePemIntoString(const char* id, std::string& text);
    bool loadPrivateKeyPemIntoString(const char* id, std::string& text);
    bool getIdOfElementWithTag(const char* pattern, std::string& id);
    // The element's certificate and private key texts (the key empty when it has none) with their
    // "@certstore://" references followed among this store's own elements, for texts read out of a store
    // file other than the process-wide one: raw, they would resolve in the process-wide store, where the id
    // may name something else. False (both texts empty) when the element is missing or a reference names an
    // id this store lacks, itself or a circle.
    bool loadElementResolvedInStore(const char* id, std::string& certificatePem, std::string& privateKeyPem);

    bool isOpen();
    // For tests: whether the store still holds a password text.
    bool holdsPasswordForTesting();

    // For tests: called after the new image is safely in its temporary file and before it replaces the store
    // file; returning false abandons the save there, as a crash at that moment would.
    void setBeforeReplaceHookForTesting(std::function<bool()> hook);

private:
    using ParsedCertificate = Crypto::X509Ptr;

    void clearLocked();
    bool saveLocked();
    bool setBufferLocked(const uint8_t* data, size_t length);
    bool writeImage(const std::vector<uint8_t>& image);
    bool digestImage(const uint8_t* image, size_t length, uint8_t* digest) const;
    bool makeKey(const uint8_t* salt, std::unique_ptr<uint8_t[]>& key) const;
    bool checkOpenAndId(const char* id);
    long findElement(const char* id) const;
    // The certificate text an element's certificatePem stands for, references to other elements of the list
    // followed; false with a reason for a reference to itself or a circle of references.
    static bool resolveWithin(const std::vector<ConfigurationObjects::CertStoreCertificate>& elements,
                              const std::string& id, const std::string& certificatePem, std::string& resolved,
                              std::string& reason);
    // Follows references among this store's elements from one element's certificate or key text.
    bool followWithin(const std::string& id, bool key, std::string& text, std::string& reason) const;
    static bool parseCertificate(const std::string& certificatePem, const std::string& privateKeyPem,
                                 ParsedCertificate& parsed, std::string& error);

    std::recursive_mutex m_lock;
    ConfigurationObjects::CertStore m_body;
    std::vector<ParsedCertificate> m_parsed; // one per element of m_body.certificates, in the same order
    std::string m_fileName;
    std::string m_password;
    bool m_open = false;
    uint8_t m_header[kHeaderSize] = {};
    std::function<bool()> m_beforeReplace;
};
