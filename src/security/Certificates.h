#pragma once

#include "security/ByteArray.h"
#include "security/OpenSslHolders.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ConfigurationObjects {
class CertificateDescriptor;
}

// Certificates and private keys held as PEM text or certificate references. Every function may run
// on any thread at the same time as the others; none logs (but for a refused file reference, below):
// failures come back as false or null, with an error text where one is taken. Returned objects are
// owned by the caller (holders).
namespace Crypto {

// Parsed certificates in the order they appear in their text.
using X509Collection = std::vector<X509Ptr>;

void freeX509Collection(X509Collection* collection);
using X509CollectionPtr = std::unique_ptr<X509Collection, OpenSslDeleter<X509Collection, freeX509Collection>>;

// Certificate references, resolved in place:
//   "@certstore://ID"  the certificate (or private key) of element ID of the process-wide
//                      certificate store; empty when there is no such element or no store look-up
//   "@file://PATH"     the whole content of the file (read under an exclusive lock; empty on failure);
//                      a regular file of at most 16 MiB only, opened without blocking and checked
//                      before it is read: a FIFO, device or directory is refused at once with an
//                      error line (tag "Crypto"), so a document cannot hold its caller
//   "@PATH"            the same, when the text contains no "://" anywhere
//   anything else      unchanged (inline PEM)
void finalizeCertPem(std::string& text);
void finalizeKeyPem(std::string& text);

// The first certificate of a PEM text or reference; null for an empty text or when nothing parses.
X509Ptr certificateFromPem(const std::string& text);

// Every CERTIFICATE block of a PEM text or reference that parses, in order (a damaged block is
// skipped); null when none parses.
X509CollectionPtr certificateCollectionFromPem(const std::string& text);

void clearX509Collection(X509Collection* collection);
void freeX509(X509* certificate);
void freeKey(EVP_PKEY* key);

// Loads the first certificate and, when asked, its public key and the private key (both optional
// outputs). An empty private-key text loads the certificate alone. Error texts: "PEM_read_bio_X509()
// failed", "X509_get_pubkey() failed", "PEM_read_bio_PrivateKey() failed" (with the reason added for
// an encrypted key, which is refused: nothing ever prompts for a pass phrase). On failure every
// output is null and the error text set; an empty certificate text fails without an error text.
bool loadCertificateAndKeysFromBuffers(const std::string& certificateText, const std::string& privateKeyText,
                                       X509Ptr* certificateOut, PKeyPtr* publicKeyOut, PKeyPtr* privateKeyOut,
                                       std::string* errorText);

// Whether a certificate text and a private-key text (PEM or references) make a usable pair: each read and
// parsed, and the key the certificate's. Otherwise false, with an error text that says which of the two
// failed and why, naming a referenced file or store element but never quoting a text. "@certstore://"
// references are looked up with the functions given, or else as finalizeCertPem and finalizeKeyPem do.
using PemLookup = std::function<bool(const std::string& id, std::string& pem)>;
bool checkCertificateAndKeyPair(const std::string& certificateText, const std::string& privateKeyText,
                                std::string* errorText, const PemLookup& certificateLookup = nullptr,
                                const PemLookup& keyLookup = nullptr);

// PEM writers; empty text for null or on failure. Private keys are written unencrypted (PKCS#8).
std::string X509_to_PEM(X509* certificate);
std::string publicKey_to_PEM(EVP_PKEY* key);
std::string privateKey_to_PEM(EVP_PKEY* key);

// Every certificate of a PEM text or reference re-encoded from its parsed form, so nothing but
// CERTIFICATE blocks can leave (a combined certificate-and-key text loses its key); empty when none
// parses.
std::string certificatesOnlyPem(const std::string& text);

// Fills the descriptor (subject, issuer, selfSigned, version, dates, serial, SHA-1 fingerprint,
// subject elements, certificate and public-key PEM); false and untouched for a null certificate.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);
// The same as an eight-line text dump; "null certificate" for null.
std::string getCertificateDescriptor(X509* certificate);
// The dump of the first certificate of a PEM text or reference, or the loader's error text.
std::string getCertificateDescriptor(const std::string& text);

// 0 valid now, 1 not yet valid (or not comparable), 2 expired (or not comparable).
int checkCertificateDateValidity(X509* certificate);

// Verifies the certificate against a fresh store holding the collection's certificates as trust
// anchors, with the library's full chain verification and no error excused. Certificates a peer
// presented besides its own go in untrustedChain: they may complete the chain but are never
// trusted. The error text (optional) is emptied first.
bool isCertVerifiedByCollection(X509* certificate, const X509Collection* collection, std::string* errorText,
                                const X509Collection* untrustedChain = nullptr);

// Installs the first certificate and the private key (when the key text is not empty) in the TLS
// context and checks that they match; every further certificate of the text joins the context's
// extra chain in order. The context holds its own references; nothing else is kept.
bool loadTlsCtxCertificateFromBuffers(SSL_CTX* tlsContext, const std::string& certificateText,
                                      const std::string& privateKeyText, std::string* errorText);

// Reads a DER PKCS#12 bundle with its password: the private key and its certificate, or, when the
// bundle holds a key without a matching certificate, the last of its other certificates.
bool loadCertificateAndPrivateKeyP12FromByteArray(const ByteArray& bytes, const std::string& password,
                                                  X509Ptr* certificateOut, PKeyPtr* privateKeyOut,
                                                  std::string* errorText);

} // namespace Crypto
