/*
 * Builds a small certificate hierarchy in memory with OpenSSL and serves it to tests as PEM texts,
 * parsed objects and PKCS#12 bundles. make() issues the roots first, then what they sign, because
 * issue() reads the issuer's finished certificate and key. Some entries share one key object
 * through reference counting. pki() runs make() on first use and hands out the same instance
 * afterwards, so tests share its objects and must not change them.
 */
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace TestCertificates {

namespace {

using Crypto::BioPtr;
using Crypto::PKeyPtr;
using Crypto::X509Ptr;

constexpr long kDay = 24 * 60 * 60;

// Turns a failed OpenSSL step into an exception that names the step, so a broken setup stops at
// its cause and not later in some test.
void check(bool ok, const char* step)
{
    if (!ok)
    {
        throw std::runtime_error(std::string("test certificate factory: ") + step);
    }
}

PKeyPtr rsaKey()
{
    PKeyPtr key(EVP_RSA_gen(2048));
    check(key != nullptr, "EVP_RSA_gen");
    return key;
}

PKeyPtr ecKey()
{
    PKeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Raises the key's reference count before wrapping it, so each holder gives up a count of its own
// and the key lives until the last one goes.
PKeyPtr sharedKey(EVP_PKEY* key)
{
    EVP_PKEY_up_ref(key);
    return PKeyPtr(key);
}

// Offsets are seconds from the moment of issue: the defaults run from 86400 seconds ago to 86400
// seconds ahead. make() fills the fields by position, so their order must not change without its
// calls.
struct Request
{
    std::string commonName;
    bool isCa = false;
    long notBeforeOffset = -kDay;
    long notAfterOffset = kDay;
    long serial = 1;
    // Extended key usage ("serverAuth", "clientAuth"); none when empty. Only for end entities.
    const char* extendedKeyUsage = "";
};

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    // The context lets value texts such as "hash" and "keyid:always" be computed from the subject
    // and issuer certificates.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, at the end because of the -1, so the local extension is still
    // ours to free.
    check(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

std::string pemOf(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO goes.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string pemOf(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the private key unencrypted, so no password is needed to read it
    // back.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Issues a certificate for the key; a null issuer makes it self-signed.
Issued issue(const Request& request, PKeyPtr key, const Issued* issuer)
{
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), request.serial) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(cert), request.notBeforeOffset) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), request.notAfterOffset) != nullptr, "notAfter");

    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vocade Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject must therefore be complete by now,
    // since the issuer name is copied from it.
    X509* issuerCert = issuer != nullptr ? issuer->certificate.get() : cert;
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : key.get();
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");
    check(X509_set_pubkey(cert, key.get()) == 1, "X509_set_pubkey");

    addExtension(cert, issuerCert, NID_basic_constraints, request.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage,
                 request.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    if (request.extendedKeyUsage[0] != '\0')
    {
        addExtension(cert, issuerCert, NID_ext_key_usage, request.extendedKeyUsage);
    }
    // The "hash" is taken from the public key, so X509_set_pubkey has to come first. A certificate
    // issued from this one copies the identifier into its authority key identifier.
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
    {
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, hence the test for more than zero and not for 1.
    check(X509_sign(cert, signingKey, EVP_sha256()) > 0, "X509_sign");

    Issued issued;
    // Both PEM texts are made before the moves: afterwards key.get() would be null.
    issued.certificatePem = pemOf(cert);
    issued.keyPem = pemOf(key.get());
    issued.certificate = std::move(certificate);
    issued.key = std::move(key);
    return issued;
}

// Packs a key, an optional certificate of its own and further certificates into DER. The
// certificate may be null, which leaves the key without a partner in the bundle.
std::string pkcs12(EVP_PKEY* key, X509* certificate, std::initializer_list<X509*> others, const std::string& password)
{
    Crypto::X509StackPtr stack(sk_X509_new_null());
    for (X509* other : others)
    {
        // sk_X509_push stores the bare pointer, so a reference is added for the stack and the
        // caller's own count stays as it was.
        X509_up_ref(other);
        sk_X509_push(stack.get(), other);
    }
    // The zeros leave the algorithms and iteration counts to OpenSSL's defaults.
    Crypto::Pkcs12Ptr bundle(
        PKCS12_create(password.c_str(), "vocade test", key, certificate, stack.get(), 0, 0, 0, 0, 0));
    check(bundle != nullptr, "PKCS12_create");
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(i2d_PKCS12_bio(bio.get(), bundle.get()) == 1, "i2d_PKCS12_bio");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

Pki make()
{
    Pki pki;
    // Each issuer is passed by address and must already be filled in: ca before intermediate,
    // intermediate before leaf.
    pki.ca = issue({"Vocade Test Root", true, -kDay, 365 * kDay, 100}, ecKey(), nullptr);
    pki.intermediate = issue({"Vocade Test Intermediate", true, -kDay, 365 * kDay, 101}, ecKey(), &pki.ca);
    pki.leaf = issue({"leaf.vocade.test", false, -kDay, kDay, 102, "clientAuth"}, rsaKey(), &pki.intermediate);
    pki.direct =
        issue({"direct.vocade.test", false, -kDay, kDay, 103, "serverAuth"}, sharedKey(pki.leaf.key.get()), &pki.ca);
    pki.other = issue({"other.vocade.test", false, -kDay, kDay, 104}, rsaKey(), &pki.ca);
    pki.ecLeaf = issue({"ec.vocade.test", false, -kDay, kDay, 105}, ecKey(), &pki.ca);
    // The window runs from 172800 to 86400 seconds ago, so it closed a full day before the test
    // started.
    pki.expired = issue({"expired.vocade.test", false, -2 * kDay, -kDay, 106, "serverAuth"},
                        sharedKey(pki.ecLeaf.key.get()), &pki.ca);
    // The mirror case: valid from 86400 to 172800 seconds ahead.
    pki.notYetValid = issue({"future.vocade.test", false, kDay, 2 * kDay, 107, "serverAuth"},
                            sharedKey(pki.ecLeaf.key.get()), &pki.ca);
    // Unlike the other day-long certificates, this one is marked as a CA.
    pki.serialZero = issue({"zero.vocade.test", true, -kDay, kDay, 0}, sharedKey(pki.ecLeaf.key.get()), nullptr);
    pki.server = issue({"server.vocade.test", false, -kDay, kDay, 108, "serverAuth"}, sharedKey(pki.leaf.key.get()),
                       &pki.intermediate);
    pki.selfSignedServer =
        issue({"self.vocade.test", false, -kDay, kDay, 109, "serverAuth"}, sharedKey(pki.ecLeaf.key.get()), nullptr);
    pki.unrelatedCa = issue({"Unrelated Root", true, -kDay, 365 * kDay, 200}, ecKey(), nullptr);
    pki.p12 = pkcs12(pki.leaf.key.get(), pki.leaf.certificate.get(),
                     {pki.intermediate.certificate.get(), pki.ca.certificate.get()}, pki.p12Password);
    // leaf's certificate travels only among the others here, so nothing in the call pairs it with
    // the key.
    pki.p12KeyWithoutCert =
        pkcs12(pki.leaf.key.get(), nullptr, {pki.ca.certificate.get(), pki.leaf.certificate.get()}, pki.p12Password);
    return pki;
}

} // namespace

const Pki& pki()
{
    // Initialisation of a local static is thread-safe. If make() throws, the instance stays
    // unbuilt and the next call tries again.
    static const Pki instance = make();
    return instance;
}

std::string leafPairJson()
{
    // dump() escapes the line breaks of the PEM texts, so they survive as JSON strings.
    return nlohmann::json{{"certificate", pki().leaf.certificatePem}, {"key", pki().leaf.keyPem}}.dump();
}

} // namespace TestCertificates
