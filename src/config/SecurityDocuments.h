#pragma once

// Certificates, private keys, signatures and the descriptions of certificate stores, certificates and signed RIFF
// files, as they travel between the host, the crypto layer and the certificate store. Certificates and keys are PEM
// text or certificate references that the crypto layer resolves; no document holds a built-in value of its own.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// A certificate with its private key: the engine's own pair, a discovery mechanism's client credentials, the input
// of a signing call.
class SecurityCertificate : public ConfigurationObjectBase, public Deserializable<SecurityCertificate>
{
public:
    std::string certificate; // PEM text or a certificate reference
    std::string key;         // its private key, PEM text or a reference

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("certificate", self.certificate);
        v("key", self.key);
    }
};

// A signature with the certificate of its signer.
class SecureSignature : public ConfigurationObjectBase,
                        public Deserializable<SecureSignature>,
                        public Serializable<SecureSignature>
{
public:
    std::string certificate; // PEM text of the signer's certificate
    std::string signature;   // upper-case hexadecimal, two digits per byte

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("certificate", self.certificate);
        v("signature", self.signature);
    }
};

// One element of a certificate store's body. An element without "id" or "certificatePem" fails its read, and with it
// the read of the whole list that holds it.
class CertStoreCertificate : public ConfigurationObjectBase
{
public:
    std::string id;
    std::string certificatePem;
    std::string privateKeyPem; // empty when the element has no key
    std::string tags;          // one free text, searched for a tag as a substring

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("id").required(), self.id);
        v(Key("certificatePem").required(), self.certificatePem);
        v("privateKeyPem", self.privateKeyPem);
        v("tags", self.tags);
    }
};

// The JSON body of a certificate-store file; the store encrypts it and keeps the file's header and digest itself.
// A "certificates" value that is not an array of complete elements reads as an empty list.
class CertStore : public ConfigurationObjectBase, public Deserializable<CertStore>, public Serializable<CertStore>
{
public:
    std::string id; // GUID text
    std::vector<CertStoreCertificate> certificates;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("certificates", self.certificates);
    }
};

// What a store description says of one element. It has no private key member: keys never leave the store this way.
class CertStoreCertificateElement : public ConfigurationObjectBase, public WriteOnlyDocument
{
public:
    std::string id;
    bool hasPrivateKey = false;
    std::string certificatePem; // left out of the written form when empty
    std::string tags;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("hasPrivateKey", self.hasPrivateKey);
        v(Key("certificatePem").writeIf(!self.certificatePem.empty()), self.certificatePem);
        v("tags", self.tags);
    }
};

// The description of an open certificate store that the host can ask for.
class CertStoreDescriptor : public ConfigurationObjectBase,
                            public WriteOnlyDocument,
                            public Serializable<CertStoreDescriptor>
{
public:
    std::string id;
    std::string fileName; // as the store holds it
    int32_t version = 0;  // the store file's format version
    int32_t flags = 0;    // the store file's flag byte
    std::vector<CertStoreCertificateElement> certificates;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("fileName", self.fileName);
        v("version", self.version);
        v("flags", self.flags);
        v("certificates", self.certificates);
    }
};

// One entry of a certificate's subject name.
class CertificateSubjectElement : public ConfigurationObjectBase, public WriteOnlyDocument
{
public:
    std::string name; // the entry's short name ("CN", "O", ...)
    std::string value;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v("value", self.value);
    }
};

// The description of one X.509 certificate; the crypto layer fills it and decides the forms of its texts.
class CertificateDescriptor : public ConfigurationObjectBase,
                              public WriteOnlyDocument,
                              public Serializable<CertificateDescriptor>,
                              public Clearable<CertificateDescriptor>
{
public:
    std::string subject; // one-line form: "/" short name "=" value, per entry
    std::string issuer;  // the same form
    bool selfSigned = false;
    int32_t version = 0; // X.509 version counted from 1
    std::string notBefore;
    std::string notAfter;
    std::string serial;      // upper-case hexadecimal pairs separated by ":"
    std::string fingerprint; // SHA-1 of the certificate, the same form
    std::vector<CertificateSubjectElement> subjectElements;
    std::string certificatePem;
    std::string publicKeyPem;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("subject", self.subject);
        v("issuer", self.issuer);
        v("selfSigned", self.selfSigned);
        v("version", self.version);
        v("notBefore", self.notBefore);
        v("notAfter", self.notAfter);
        v("serial", self.serial);
        v("fingerprint", self.fingerprint);
        v("subjectElements", self.subjectElements);
        v("certificatePem", self.certificatePem);
        v("publicKeyPem", self.publicKeyPem);
    }
};

// The description of a signed RIFF/WAVE file.
class RiffDescriptor : public ConfigurationObjectBase, public WriteOnlyDocument, public Serializable<RiffDescriptor>
{
public:
    std::string file;
    bool verified = false;
    int32_t channels = 0;
    int32_t sampleCount = 0; // 16-bit samples in the data chunk, all channels together
    std::string meta;        // the json chunk, or the metadata generated for a file without one
    std::string certPem;     // the cert chunk
    CertificateDescriptor certDescriptor;
    std::string signature; // the sig chunk, upper-case hexadecimal

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("file", self.file);
        v("verified", self.verified);
        v("channels", self.channels);
        v("sampleCount", self.sampleCount);
        v("meta", self.meta);
        v("certPem", self.certPem);
        v("certDescriptor", self.certDescriptor);
        v("signature", self.signature);
    }
};

// The settings of the call that loads a FIPS crypto module.
class FipsCryptoSettings : public ConfigurationObjectBase, public Deserializable<FipsCryptoSettings>
{
public:
    bool enabled = false;
    std::string path; // the FIPS provider module
    bool debug = false;

    // An example of this document is its defaults; the documenting flag stays as it is.
    void initForDocumenting() override
    {
        Detail::resetDocument(*this);
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("path", self.path);
        v("debug", self.debug);
    }
};
} // namespace ConfigurationObjects
