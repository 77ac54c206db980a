/*
 * Loads certificates and keys from PEM text, references or PKCS#12 bytes, and checks, writes out
 * or installs them in a TLS context. A text first passes through resolveReference, which swaps a
 * store or file reference for the text it names, and only then reaches the PEM parser. A reference
 * that cannot be followed becomes an empty text, which the parsing step then turns into a failure.
 * Results are handed out through owning pointers, and the library's error queue is cleared on
 * failure so that old entries do not show up in a later report.
 */
#include "security/Certificates.h"

#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "security/CryptoInit.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Crypto {

namespace {

// The prefixes and markers are arrays, not pointers, so that sizeof minus one gives their length:
// 13 for this one, 8 for the file prefix.
const char kCertStorePrefix[] = "@certstore://";
const char kFilePrefix[] = "@file://";
const char kTag[] = "Crypto";
// Far above any certificate bundle; a bound so a reference cannot make the caller take in a whole disk.
constexpr size_t kMaxReferencedFileBytes = 16 * 1024 * 1024;
// The collection scan looks for exactly these two markers, so blocks with other labels, such as
// private keys, are passed over.
const char kBeginMarker[] = "-----BEGIN CERTIFICATE-----";
const char kEndMarker[] = "-----END CERTIFICATE-----";

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Reads the whole of a referenced file, which must be a regular file: a document from outside may name a
// FIFO or a device, and opening or reading one could hold the caller for ever. Opened without blocking
// (a FIFO's open would wait for a writer), then checked on the open descriptor, so the file cannot be
// swapped between the check and the read. Empty on any failure; a refusal is logged. `why` (optional)
// receives the reason of a failure.
std::string readReferencedFile(const std::string& path, std::string* why = nullptr)
{
    // Every refusal goes through here: the reason to the caller if wanted, and an empty text as
    // the result.
    const auto fail = [why](const std::string& reason) {
        if (why != nullptr)
        {
            *why = reason;
        }
        return std::string();
    };
    if (path.empty())
    {
        return fail("names no file");
    }
    // O_NOCTTY matters because the path is opened before its type is known: a terminal device must
    // not become the controlling terminal. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return fail("cannot be opened: " + std::generic_category().message(errno));
    }
    // Closes the descriptor on every way out below, including the early refusals.
    struct Closer
    {
        int fd;
        ~Closer()
        {
            ::close(fd);
        }
    } closer{fd};
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        Log::e(kTag, "certificate reference '%s' is not a regular file - refused", path.c_str());
        return fail("is not a regular file");
    }
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxReferencedFileBytes)
    {
        Log::e(kTag, "certificate reference '%s' is larger than %zu bytes - refused", path.c_str(),
               kMaxReferencedFileBytes);
        return fail("is larger than " + std::to_string(kMaxReferencedFileBytes) + " bytes");
    }
    int locked;
    // The lock is advisory: it waits for, and holds off, only those who also use flock on the
    // file. A signal may interrupt the wait, which is then started again.
    do
    {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
    {
        return fail("cannot be locked: " + std::generic_category().message(errno));
    }
    std::string content;
    int readError = 0;
    // Growing the text can throw when memory runs out; caught here, it becomes an ordinary read
    // failure with ENOMEM.
    try
    {
        char chunk[4096];
        for (;;)
        {
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                if (got < 0)
                {
                    readError = errno;
                    content.clear();
                }
                break;
            }
            // Checked again while reading, since the file may have grown after fstat. The limit is
            // 16777216 bytes: 16773120 already held plus a full chunk of 4096 just fits, one byte
            // more ends with EFBIG.
            if (content.size() + static_cast<size_t>(got) > kMaxReferencedFileBytes)
            {
                readError = EFBIG;
                content.clear();
                break;
            }
            content.append(chunk, static_cast<size_t>(got));
        }
    }
    catch (...)
    {
        readError = ENOMEM;
        content.clear();
    }
    (void)::flock(fd, LOCK_UN);
    // An empty file is no failure here: it returns an empty text with no reason set, which lets
    // checkCertificateAndKeyPair report "is empty" instead.
    if (readError != 0)
    {
        return fail("cannot be read: " + std::generic_category().message(readError));
    }
    // Text ends at the first NUL, as it always has for references.
    return std::string(content.c_str());
}

// `why` (optional) receives the reason when a reference cannot be followed.
void resolveReference(std::string& text, const PemLookup& lookup, std::string* why = nullptr)
{
    if (startsWith(text, kCertStorePrefix))
    {
        std::string pem;
        if (!lookup(text.substr(sizeof(kCertStorePrefix) - 1), pem))
        {
            // A lookup may have written something before it failed; an empty text is what callers
            // recognise as failure.
            pem.clear();
            if (why != nullptr)
            {
                *why = "is not in the certificate store";
            }
        }
        text = std::move(pem);
    }
    else if (startsWith(text, kFilePrefix))
    {
        text = readReferencedFile(text.substr(sizeof(kFilePrefix) - 1), why);
    }
    else if (startsWith(text, "@") && text.find("://") == std::string::npos)
    {
        text = readReferencedFile(text.substr(1), why);
    }
}

// Where a certificate or key text comes from, for an error text: a reference's target, never the text itself.
std::string sourceOf(const std::string& text)
{
    // The tests must match those of resolveReference, in the same order, or an error would name
    // the wrong source.
    if (startsWith(text, kCertStorePrefix))
    {
        return "certificate store element '" + text.substr(sizeof(kCertStorePrefix) - 1) + "'";
    }
    if (startsWith(text, kFilePrefix))
    {
        return "file '" + text.substr(sizeof(kFilePrefix) - 1) + "'";
    }
    if (startsWith(text, "@") && text.find("://") == std::string::npos)
    {
        return "file '" + text.substr(1) + "'";
    }
    return "inline text";
}

// Pass-phrase callback for every PEM read: an encrypted key is refused instead of prompting on the
// terminal (the library's default). Records that a pass phrase was wanted.
int refusePassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* wanted)
{
    if (wanted != nullptr)
    {
        *static_cast<bool*>(wanted) = true;
    }
    // A negative length means that no pass phrase was obtained, so the library gives up on the
    // key.
    return -1;
}

// The BIO reads straight from the string's memory without copying, so the string must outlive it
// unchanged. Callers check the size against INT_MAX first, because the length is passed as an int.
BioPtr readOnlyBio(const std::string& text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Parses the first certificate of an already resolved text.
X509Ptr parseFirstCertificate(const std::string& pem)
{
    if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX))
    {
        return nullptr;
    }
    BioPtr bio = readOnlyBio(pem);
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr) : nullptr);
    if (!certificate)
    {
        // The failure is reported by the result; stale entries would mislead a later error report.
        ERR_clear_error();
    }
    return certificate;
}

// The pointer leads into the BIO's own memory, so the bytes are copied out before the caller frees
// the BIO.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data != nullptr ? std::string(data, static_cast<size_t>(length)) : std::string();
}

void setError(std::string* errorText, const std::string& text)
{
    if (errorText != nullptr)
    {
        *errorText = text;
    }
}

} // namespace

// Differs from finalizeKeyPem only in the store lookup, so the same id gives the certificate text
// here and the private key text there.
void finalizeCertPem(std::string& text)
{
    resolveReference(text, lookupCertStoreCertificate);
}

void finalizeKeyPem(std::string& text)
{
    resolveReference(text, lookupCertStorePrivateKey);
}

X509Ptr certificateFromPem(const std::string& text)
{
    if (text.empty())
    {
        return nullptr;
    }
    // Resolving overwrites its argument, so it works on a copy.
    std::string pem = text;
    finalizeCertPem(pem);
    return parseFirstCertificate(pem);
}

// Gives the certificates in the order of the text, with blocks that do not parse left out. The
// result is null rather than an empty collection when none remains, so callers need to test only
// the pointer.
X509CollectionPtr certificateCollectionFromPem(const std::string& text)
{
    if (text.empty())
    {
        return nullptr;
    }
    std::string pem = text;
    finalizeCertPem(pem);

    X509CollectionPtr collection(new X509Collection());
    size_t position = 0;
    while (position < pem.size())
    {
        const size_t begin = pem.find(kBeginMarker, position);
        if (begin == std::string::npos)
        {
            break;
        }
        // A block without its END marker stops the scan; the certificates found before it are
        // kept.
        const size_t end = pem.find(kEndMarker, begin);
        if (end == std::string::npos)
        {
            break;
        }
        // The END marker is 25 characters long: found at 1000, it makes blockEnd 1025, and the
        // next search starts at 1026.
        const size_t blockEnd = end + sizeof(kEndMarker) - 1;
        X509Ptr certificate = parseFirstCertificate(pem.substr(begin, blockEnd - begin));
        if (certificate)
        {
            collection->push_back(std::move(certificate));
        }
        // Past the END marker and the one character (usually the line break) after it.
        position = blockEnd + 1;
    }
    if (collection->empty())
    {
        return nullptr;
    }
    return collection;
}

// Deleting the collection also releases the certificates it owns; null is accepted.
void freeX509Collection(X509Collection* collection)
{
    delete collection;
}

// Releases the certificates but keeps the collection itself for further use.
void clearX509Collection(X509Collection* collection)
{
    if (collection != nullptr)
    {
        collection->clear();
    }
}

// Gives up one reference; the certificate is destroyed only when no other holder is left. Null is
// accepted, as it is in freeKey.
void freeX509(X509* certificate)
{
    X509_free(certificate);
}

void freeKey(EVP_PKEY* key)
{
    EVP_PKEY_free(key);
}

// A null output pointer means that the part is not wanted. The outputs are emptied first and
// filled only after every step has succeeded, so a failure never leaves a certificate without its
// requested key. An empty certificate text fails without an error text. Whether the key belongs to
// the certificate is not checked here.
bool loadCertificateAndKeysFromBuffers(const std::string& certificateText, const std::string& privateKeyText,
                                       X509Ptr* certificateOut, PKeyPtr* publicKeyOut, PKeyPtr* privateKeyOut,
                                       std::string* errorText)
{
    if (certificateOut != nullptr)
    {
        certificateOut->reset();
    }
    if (publicKeyOut != nullptr)
    {
        publicKeyOut->reset();
    }
    if (privateKeyOut != nullptr)
    {
        privateKeyOut->reset();
    }
    if (certificateText.empty())
    {
        return false;
    }

    X509Ptr certificate = certificateFromPem(certificateText);
    if (!certificate)
    {
        setError(errorText, "PEM_read_bio_X509() failed");
        return false;
    }

    PKeyPtr publicKey;
    if (publicKeyOut != nullptr)
    {
        // Unlike X509_get0_pubkey this call returns a reference of its own, which the owning
        // pointer may release.
        publicKey.reset(X509_get_pubkey(certificate.get()));
        if (!publicKey)
        {
            ERR_clear_error();
            setError(errorText, "X509_get_pubkey() failed");
            return false;
        }
    }

    PKeyPtr privateKey;
    // An empty key text is allowed: the call succeeds and the output stays null. A key text
    // without an output to receive it is not even parsed.
    if (privateKeyOut != nullptr && !privateKeyText.empty())
    {
        std::string pem = privateKeyText;
        finalizeKeyPem(pem);
        bool passPhraseWanted = false;
        // A reference that could not be followed has left an empty text, which skips the parser
        // and ends in the failure below.
        if (!pem.empty() && pem.size() <= static_cast<size_t>(INT_MAX))
        {
            BioPtr bio = readOnlyBio(pem);
            if (bio)
            {
                privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &passPhraseWanted));
            }
        }
        if (!privateKey)
        {
            ERR_clear_error();
            setError(errorText, passPhraseWanted
                                    ? "PEM_read_bio_PrivateKey() failed: the private key is encrypted, which is "
                                      "not supported"
                                    : "PEM_read_bio_PrivateKey() failed");
            return false;
        }
    }

    if (certificateOut != nullptr)
    {
        *certificateOut = std::move(certificate);
    }
    if (publicKeyOut != nullptr)
    {
        *publicKeyOut = std::move(publicKey);
    }
    if (privateKeyOut != nullptr)
    {
        *privateKeyOut = std::move(privateKey);
    }
    return true;
}

// Works through resolving, parsing and matching, and stops at the first failure with a sentence
// for the user. For a missing key file that reads "the private key (file '/k.pem') cannot be
// opened: ..."; the sources come from sourceOf, so key material never enters the message.
bool checkCertificateAndKeyPair(const std::string& certificateText, const std::string& privateKeyText,
                                std::string* errorText, const PemLookup& certificateLookup, const PemLookup& keyLookup)
{
    const auto fail = [errorText](const std::string& text) {
        setError(errorText, text);
        return false;
    };
    const std::string certificateSource = "the certificate (" + sourceOf(certificateText) + ")";
    const std::string keySource = "the private key (" + sourceOf(privateKeyText) + ")";

    std::string certificatePem = certificateText;
    std::string why;
    // An empty lookup falls back to the process-wide store; calling an empty std::function would
    // throw.
    resolveReference(certificatePem, certificateLookup ? certificateLookup : PemLookup(lookupCertStoreCertificate),
                     &why);
    // No reason set means that nothing went wrong on the way: the text, or what it refers to, was
    // simply empty.
    if (certificatePem.empty())
    {
        return fail(certificateSource + (why.empty() ? std::string(" is empty") : " " + why));
    }
    X509Ptr certificate = parseFirstCertificate(certificatePem);
    if (!certificate)
    {
        return fail(certificateSource + " does not parse: PEM_read_bio_X509() failed");
    }

    std::string keyPem = privateKeyText;
    why.clear();
    resolveReference(keyPem, keyLookup ? keyLookup : PemLookup(lookupCertStorePrivateKey), &why);
    if (keyPem.empty())
    {
        return fail(keySource + (why.empty() ? std::string(" is empty") : " " + why));
    }
    bool passPhraseWanted = false;
    PKeyPtr privateKey;
    if (keyPem.size() <= static_cast<size_t>(INT_MAX))
    {
        BioPtr bio = readOnlyBio(keyPem);
        if (bio)
        {
            privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &passPhraseWanted));
        }
    }
    if (!privateKey)
    {
        ERR_clear_error();
        return fail(keySource + (passPhraseWanted ? " is encrypted, which is not supported"
                                                  : " does not parse: PEM_read_bio_PrivateKey() failed"));
    }
    // Compares the public key in the certificate with the public part of the private key.
    if (X509_check_private_key(certificate.get(), privateKey.get()) != 1)
    {
        ERR_clear_error();
        return fail(keySource + " does not belong to " + certificateSource + ": X509_check_private_key() failed");
    }
    return true;
}

std::string X509_to_PEM(X509* certificate)
{
    if (certificate == nullptr)
    {
        return std::string();
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    {
        ERR_clear_error();
        return std::string();
    }
    return bioText(bio.get());
}

std::string publicKey_to_PEM(EVP_PKEY* key)
{
    if (key == nullptr)
    {
        return std::string();
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
    {
        ERR_clear_error();
        return std::string();
    }
    return bioText(bio.get());
}

std::string privateKey_to_PEM(EVP_PKEY* key)
{
    if (key == nullptr)
    {
        return std::string();
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted. The readers here need that, as they refuse
    // encrypted keys, but the returned text is therefore secret.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        ERR_clear_error();
        return std::string();
    }
    return bioText(bio.get());
}

// Follows a reference, then writes each certificate anew, which drops everything else in the text,
// such as private keys or remarks between the blocks. Empty when no certificate was found.
std::string certificatesOnlyPem(const std::string& text)
{
    std::string pem;
    X509CollectionPtr collection = certificateCollectionFromPem(text);
    if (collection)
    {
        for (const X509Ptr& certificate : *collection)
        {
            pem += X509_to_PEM(certificate.get());
        }
    }
    return pem;
}

// Answers 0 for a certificate valid now, 1 for one not yet valid (or null) and 2 for an expired
// one. The library compares with -1 for a time not later than now, 1 for a later time and 0 for an
// unreadable one. A start of tomorrow compares as 1 and gives 1; an unreadable time is never taken
// as valid.
int checkCertificateDateValidity(X509* certificate)
{
    if (certificate == nullptr || X509_cmp_current_time(X509_get0_notBefore(certificate)) != -1)
    {
        return 1;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) != 1)
    {
        return 2;
    }
    return 0;
}

// Builds a chain from the certificate through untrustedChain to the anchors in the collection. The
// system's own trust anchors are not loaded, so with a null or empty collection nothing can
// verify. Certificates in untrustedChain only help to link the chain and lend no trust.
bool isCertVerifiedByCollection(X509* certificate, const X509Collection* collection, std::string* errorText,
                                const X509Collection* untrustedChain)
{
    if (errorText != nullptr)
    {
        errorText->clear();
    }
    if (certificate == nullptr)
    {
        setError(errorText, "no certificate to verify");
        return false;
    }
    X509StorePtr store(X509_STORE_new());
    if (!store)
    {
        setError(errorText, "X509_STORE_new failed");
        return false;
    }
    if (collection != nullptr)
    {
        for (const X509Ptr& anchor : *collection)
        {
            // The store takes a reference of its own, so the collection keeps its certificates.
            if (X509_STORE_add_cert(store.get(), anchor.get()) != 1)
            {
                ERR_clear_error();
                setError(errorText, "X509_STORE_add_cert failed for ca certificate");
                return false;
            }
        }
    }
    // The untrusted certificates are borrowed: the stack holds no references of its own.
    BorrowingX509StackPtr untrusted;
    if (untrustedChain != nullptr && !untrustedChain->empty())
    {
        untrusted.reset(sk_X509_new_null());
        for (const X509Ptr& intermediate : *untrustedChain)
        {
            // Also catches a failed allocation of the stack, as the first pass finds it null.
            if (!untrusted || sk_X509_push(untrusted.get(), intermediate.get()) <= 0)
            {
                setError(errorText, "X509_STORE_CTX_init failed");
                return false;
            }
        }
    }
    // Declared after the store and the stack, and so destroyed before them: the context uses both
    // without owning them.
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context)
    {
        setError(errorText, "X509_STORE_CTX_new failed");
        return false;
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate, untrusted.get()) != 1)
    {
        ERR_clear_error();
        setError(errorText, "X509_STORE_CTX_init failed");
        return false;
    }
    const int result = X509_verify_cert(context.get());
    if (result != 1)
    {
        // The code must be read while the context still exists. An expired certificate gives
        // "X509_verify_cert returned 0, errorCode=10, msg=certificate has expired".
        const int code = X509_STORE_CTX_get_error(context.get());
        char detail[64];
        snprintf(detail, sizeof(detail), "%d, errorCode=%d, msg=", result, code);
        setError(errorText, std::string("X509_verify_cert returned ") + detail + X509_verify_cert_error_string(code));
        ERR_clear_error();
        return false;
    }
    return true;
}

// Installs the certificate, the key if there is one, and then the rest of the chain. The steps are
// not undone on failure, so after false the context may hold some of them and should not be used
// as if unchanged.
bool loadTlsCtxCertificateFromBuffers(SSL_CTX* tlsContext, const std::string& certificateText,
                                      const std::string& privateKeyText, std::string* errorText)
{
    X509Ptr certificate;
    PKeyPtr privateKey;
    if (!loadCertificateAndKeysFromBuffers(certificateText, privateKeyText, &certificate, nullptr, &privateKey,
                                           errorText))
    {
        return false;
    }
    // A null context is reported with the same text as a refused certificate.
    if (tlsContext == nullptr || SSL_CTX_use_certificate(tlsContext, certificate.get()) != 1)
    {
        ERR_clear_error();
        setError(errorText, "SSL_CTX_use_certificate() failed");
        return false;
    }
    if (privateKey)
    {
        if (SSL_CTX_use_PrivateKey(tlsContext, privateKey.get()) != 1)
        {
            ERR_clear_error();
            setError(errorText, "SSL_CTX_use_PrivateKey() failed");
            return false;
        }
        if (SSL_CTX_check_private_key(tlsContext) != 1)
        {
            ERR_clear_error();
            setError(errorText, "SSL_CTX_check_private_key() failed");
            return false;
        }
    }
    X509CollectionPtr chain = certificateCollectionFromPem(certificateText);
    if (chain)
    {
        // Starts at 1 because the first certificate is the one installed above; the others are
        // sent along as its chain, in the order of the text.
        for (size_t i = 1; i < chain->size(); ++i)
        {
            // The context owns what it is given: hand it a reference of its own.
            X509* extra = (*chain)[i].get();
            X509_up_ref(extra);
            if (SSL_CTX_add_extra_chain_cert(tlsContext, extra) != 1)
            {
                // On failure the context has not taken the reference, so it is given back here.
                X509_free(extra);
                ERR_clear_error();
                setError(errorText, "SSL_CTX_add_extra_chain_cert() failed");
                return false;
            }
        }
    }
    return true;
}

// Returns the main certificate and, if present, its private key; further certificates in the
// bundle are freed and not reported.
bool loadCertificateAndPrivateKeyP12FromByteArray(const ByteArray& bytes, const std::string& password,
                                                  X509Ptr* certificateOut, PKeyPtr* privateKeyOut,
                                                  std::string* errorText)
{
    if (certificateOut != nullptr)
    {
        certificateOut->reset();
    }
    if (privateKeyOut != nullptr)
    {
        privateKeyOut->reset();
    }
    Pkcs12Ptr bundle;
    if (bytes.data() != nullptr && bytes.length() <= static_cast<size_t>(INT_MAX))
    {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.length())));
        if (bio)
        {
            bundle.reset(d2i_PKCS12_bio(bio.get(), nullptr));
        }
    }
    if (!bundle)
    {
        ERR_clear_error();
        setError(errorText, "d2i_PKCS12_bio() failed");
        return false;
    }

    // All three must start as null: the parser would add to an existing stack instead of creating
    // one.
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCertificate = nullptr;
    STACK_OF(X509)* parsedOthers = nullptr;
    if (PKCS12_parse(bundle.get(), password.c_str(), &parsedKey, &parsedCertificate, &parsedOthers) != 1)
    {
        ERR_clear_error();
        setError(errorText, "PKCS12_parse() failed");
        return false;
    }
    // Taken over by owning pointers at once, so each return below frees whatever is not handed
    // out.
    PKeyPtr key(parsedKey);
    X509Ptr certificate(parsedCertificate);
    X509StackPtr others(parsedOthers);

    if (key && !certificate && others && sk_X509_num(others.get()) > 0)
    {
        // A key without a matching certificate: the last of the other certificates stands for it.
        certificate.reset(sk_X509_pop(others.get()));
    }
    // A bundle without a private key ends here: the parser picks the main certificate by its key,
    // and the substitute above needs a key as well.
    if (!certificate)
    {
        setError(errorText, "PKCS12_parse() failed");
        return false;
    }
    if (certificateOut != nullptr)
    {
        *certificateOut = std::move(certificate);
    }
    if (privateKeyOut != nullptr)
    {
        *privateKeyOut = std::move(key);
    }
    return true;
}

} // namespace Crypto
