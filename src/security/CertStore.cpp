/*
 * Keeps certificates, private keys and tags in one encrypted file, with an opened copy in memory.
 * Opening checks magic, version and digest, derives a key from a constant, the password and the
 * header's salt, decrypts the JSON body and parses each listed certificate. Changing an element
 * edits the body and its parallel list of parsed certificates, then rewrites the whole file under
 * a fresh salt. Entry points such as load, save and putElementsFromPem take one recursive lock;
 * the helpers ending in Locked rely on it being held. An element's text may be a reference to
 * another element, followed by id.
 */
#include "security/CertStore.h"

#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"
#include "security/Digester.h"
#include "security/KeyDerivation.h"
#include "security/Random.h"
#include "security/Transformer.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char* const kTag = "CertStore";
const char kMagic[] = "Vocade CertStore";
const char* const kReferencePrefix = "@certstore://";
// Must equal the length of the prefix text: "@" plus "certstore" plus "://" is 1 + 9 + 3 = 13. The
// id of the target starts at this offset.
const size_t kReferencePrefixLength = 13;
// The built-in key constant, used when VOCADE_CERTSTORE_KEY is not set. Changing it makes every existing
// store unreadable.
const char* const kBuiltInKeyConstant = "476485F6894095325409605D6F8A6972F9EF9486EAD89EFF8D6E94A6E46620E7"
                                        "D884F3649C963154A65CFDB437457B94E6B48AD5B111289C83CBFB3D6EDBBAEA";
// In bytes; the text form has two hexadecimal digits for each, so 128 characters.
const size_t kKeyConstantBytes = 64;

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

bool isEmpty(const char* text)
{
    return text == nullptr || text[0] == 0;
}

// Overwrites the characters before dropping them, because clear() alone leaves them in the
// string's buffer. OPENSSL_cleanse is used since a plain memset before a clear may be optimised
// away.
void wipe(std::string& text)
{
    if (!text.empty())
    {
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

// A text shorter than the prefix compares unequal, so empty and short strings are simply not
// references.
bool startsWithReference(const std::string& text)
{
    return text.compare(0, kReferencePrefixLength, kReferencePrefix) == 0;
}

// Closes a descriptor (and removes a temporary file not yet renamed) on every path out.
class TempFile
{
public:
    // The temporary name is the target's path plus a suffix, which puts both in the same
    // directory; rename cannot replace a file across file systems. mkstemp writes the chosen
    // characters over the X's in m_path.
    explicit TempFile(const std::string& target) : m_path(target + ".XXXXXX")
    {
        m_fd = mkstemp(&m_path[0]); // mode 0600: the store is readable by its owner only
    }
    ~TempFile()
    {
        if (m_fd >= 0)
        {
            close(m_fd);
        }
        if (!m_renamed)
        {
            unlink(m_path.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const
    {
        return m_fd >= 0;
    }
    // write() may take fewer bytes than asked, so the loop moves on by what was taken: of 100
    // bytes with 60 written, the next call offers the remaining 40.
    bool writeAll(const uint8_t* data, size_t length)
    {
        while (length > 0)
        {
            const ssize_t written = write(m_fd, data, length);
            // A signal interrupted the call before anything was written; the same bytes are
            // offered again.
            if (written < 0 && errno == EINTR)
            {
                continue;
            }
            // A result of 0 counts as failure too, otherwise the loop could spin without progress.
            if (written <= 0)
            {
                return false;
            }
            data += written;
            length -= static_cast<size_t>(written);
        }
        return true;
    }
    // Flushes the data before the rename, so that the store's name does not come to stand for
    // contents not yet on disk. The close runs even when the flush failed, and both results count.
    bool syncAndClose()
    {
        const bool synced = fsync(m_fd) == 0;
        const bool closed = close(m_fd) == 0;
        // Keeps the destructor from closing the descriptor a second time, when its number may
        // already belong to another file.
        m_fd = -1;
        return synced && closed;
    }
    bool replace(const std::string& target)
    {
        // rename swaps the name in one step, so a reader opening the target gets either the old
        // file or the new one. Success also stops the destructor from unlinking the temporary
        // path.
        m_renamed = rename(m_path.c_str(), target.c_str()) == 0;
        return m_renamed;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_renamed = false;
};

// The rename is a change to the directory, so the directory needs its own flush to survive a power
// loss. This is best effort: the new store is already in place and failures are not reported.
void syncDirectoryOf(const std::string& path)
{
    std::string directory = Utils::getFileParentDirName(path);
    // A bare file name such as "my.store" has no parent part and lives in the current directory.
    if (directory.empty())
    {
        directory = ".";
    }
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0)
    {
        (void)fsync(fd);
        close(fd);
    }
}
} // namespace

CertStore::CertStore() = default;

CertStore::~CertStore()
{
    clear();
    wipe(m_password);
}

bool CertStore::isOpen()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_open;
}

bool CertStore::holdsPasswordForTesting()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return !m_password.empty();
}

// writeImage calls the hook, with the lock held, once the temporary file is flushed and before it
// replaces the store. Returning false abandons the save and leaves the old file as it was; an
// empty function switches the hook off.
void CertStore::setBeforeReplaceHookForTesting(std::function<bool()> hook)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_beforeReplace = std::move(hook);
}

void CertStore::clear()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    clearLocked();
    // A closed store never needs its password again: a later open brings its own.
    wipe(m_password);
}

// Leaves the password, file name and header alone, since callers differ in which of these they
// replace. Lock held by the caller.
void CertStore::clearLocked()
{
    m_parsed.clear();
    m_body = ConfigurationObjects::CertStore();
    m_open = false;
}

// The key text is the constant in hex, then the password, then the salt in hex. Order and format
// are part of the file format: a change in either gives another key for the same password and
// salt. The caller owns the key and cleanses it once the cipher is set up.
bool CertStore::makeKey(const uint8_t* salt, std::unique_ptr<uint8_t[]>& key) const
{
    const std::string setting = Utils::getEnvString(kKeySetting, "");
    const char* constantText = setting.empty() ? kBuiltInKeyConstant : setting.c_str();
    uint8_t constant[kKeyConstantBytes];
    // The length is tested first, so the conversion cannot write past the 64-byte array. Any other
    // length, or a character that stops the conversion early, refuses the setting instead of
    // falling back to the built-in constant.
    if (std::strlen(constantText) != 2 * kKeyConstantBytes ||
        Utils::hexToBytesConstrained(constantText, 2 * kKeyConstantBytes, constant) != kKeyConstantBytes)
    {
        Log::e(kTag, "%s must hold %zu hexadecimal digits", kKeySetting, 2 * kKeyConstantBytes);
        Log::e(kTag, "Password failure");
        return false;
    }
    // Part of the key derivation for both saving and loading; without the swap, stores written by
    // this code would no longer decrypt.
    std::swap(constant[11], constant[12]);
    std::string keyText = Utils::bytesToHexString(constant, sizeof(constant));
    OPENSSL_cleanse(constant, sizeof(constant));
    keyText += m_password;
    keyText += Utils::bytesToHexString(salt, kSaltSize);
    const bool ok = Crypto::aesKeyFromPasswordhexString(keyText.c_str(), key);
    // Wiped before the result is looked at, so the failure path leaves no key text behind either.
    wipe(keyText);
    if (!ok)
    {
        Log::e(kTag, "Password failure");
    }
    return ok;
}

// Hashes the header up to kDigestOffset and then everything after the header. The digest field
// cannot cover itself, and skipping it lets saving and loading run the same computation. The image
// must hold at least kHeaderSize bytes; with exactly that many, the second chunk is left out.
bool CertStore::digestImage(const uint8_t* image, size_t length, uint8_t* digest) const
{
    Crypto::Digester digester;
    if (!digester.open())
    {
        Log::e(kTag, "Cannot create digestor");
        return false;
    }
    if (!digester.add(image, kDigestOffset))
    {
        Log::e(kTag, "Cannot digest chunk 1");
        return false;
    }
    if (length > kHeaderSize && !digester.add(image + kHeaderSize, length - kHeaderSize))
    {
        Log::e(kTag, "Cannot digest chunk 2");
        return false;
    }
    // The size must be 32 because callers pass 32-byte destinations and the copy below has that
    // fixed length.
    if (!digester.finalize() || digester.getDigestSize() != 32 || digester.getDigest() == nullptr)
    {
        Log::e(kTag, "Digest failure");
        return false;
    }
    std::memcpy(digest, digester.getDigest(), 32);
    return true;
}

// Starts an empty store and writes it at once. The password, file name and open flag are set
// before saveLocked, which refuses a closed or nameless store and needs the password for the key.
bool CertStore::create(const char* fileName, const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    clearLocked();
    wipe(m_password);
    m_password = orEmpty(password);
    std::memset(m_header, 0, sizeof(m_header));
    m_fileName = orEmpty(fileName);
    m_open = true;
    return saveLocked();
}

bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return saveLocked();
}

// Builds the complete image in memory and then hands it to writeImage. The steps depend on each
// other: the salt feeds the key, the key encrypts the body, and the digest covers the salt and the
// encrypted body, so it comes last.
bool CertStore::saveLocked()
{
    if (!m_open || m_fileName.empty())
    {
        return false;
    }
    Log::i(kTag, "Saving '%s'", m_fileName.c_str());

    std::memset(m_header, 0, sizeof(m_header));
    std::memcpy(m_header, kMagic, kMagicSize);
    m_header[kVersionOffset] = kVersion;
    // A new salt on every save gives a new key each time, even with an unchanged password and
    // body.
    if (Crypto::randomBytes(m_header + kSaltOffset, kSaltSize) != 1)
    {
        Log::e(kTag, "Cannot create salt");
        return false;
    }
    // The store gets its id on its first save; a loaded body that has one keeps it across later
    // saves.
    if (m_body.id.empty())
    {
        m_body.id = Utils::makeUuidString();
    }

    // This text holds the private keys in the clear, so each path from here on wipes it, failures
    // included.
    std::string json = m_body.serialize(-1);
    std::unique_ptr<uint8_t[]> key;
    if (!makeKey(m_header + kSaltOffset, key))
    {
        wipe(json);
        return false;
    }
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    OPENSSL_cleanse(key.get(), Crypto::kDerivedKeyBytes);
    if (!encryptor)
    {
        wipe(json);
        Log::e(kTag, "newEncryptor failed");
        return false;
    }
    // Sized for the largest possible output; the image is cut to the real length once the
    // encryptor reports it.
    std::vector<uint8_t> image(kHeaderSize + json.size() + Crypto::Transformer::kMaxOverhead);
    const size_t bodyLength =
        encryptor->transform(reinterpret_cast<const uint8_t*>(json.data()), json.size(), 0, image.data() + kHeaderSize);
    wipe(json);
    if (bodyLength == 0)
    {
        Log::e(kTag, "Cannot encrypt certstore");
        return false;
    }
    image.resize(kHeaderSize + bodyLength);
    // The header goes in before the digest is taken, since digestImage reads its first chunk from
    // the image. The digest is then written to m_header and copied from there into the image.
    std::memcpy(image.data(), m_header, kHeaderSize);
    if (!digestImage(image.data(), image.size(), m_header + kDigestOffset))
    {
        return false;
    }
    std::memcpy(image.data() + kDigestOffset, m_header + kDigestOffset, 32);
    return writeImage(image);
}

bool CertStore::writeImage(const std::vector<uint8_t>& image)
{
    // The old store stays whole until the new one is on disk: write a temporary file beside it, flush it,
    // then rename it over the store file.
    TempFile temp(m_fileName);
    if (!temp.ok())
    {
        Log::e(kTag, "Cannot open '%s' for writing", m_fileName.c_str());
        return false;
    }
    // On this and the later early returns, TempFile's destructor removes the unfinished file.
    if (!temp.writeAll(image.data(), image.size()) || !temp.syncAndClose())
    {
        Log::e(kTag, "Cannot write to '%s'", m_fileName.c_str());
        return false;
    }
    if (m_beforeReplace && !m_beforeReplace())
    {
        return false;
    }
    if (!temp.replace(m_fileName))
    {
        Log::e(kTag, "Cannot write to '%s'", m_fileName.c_str());
        return false;
    }
    syncDirectoryOf(m_fileName);
    return true;
}

bool CertStore::load(const char* fileName, const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Log::i(kTag, "Loading '%s'", orEmpty(fileName));
    clearLocked();
    m_fileName.clear();
    // A failed open leaves the store closed and without a password, the previous store's included.
    if (isEmpty(fileName))
    {
        wipe(m_password);
        return false;
    }
    FILE* file = Utils::fileOpen(fileName, "rb", Utils::flmExclusive);
    if (file == nullptr)
    {
        wipe(m_password);
        return false;
    }
    std::vector<uint8_t> image;
    bool readOk = false;
    if (fseek(file, 0, SEEK_END) == 0)
    {
        const long size = ftell(file);
        // Also catches a failed ftell, which returns -1. A file of exactly kHeaderSize bytes
        // passes and opens as an empty store.
        if (size < static_cast<long>(kHeaderSize))
        {
            Log::e(kTag, "Invalid certstore file size");
        }
        else
        {
            image.resize(static_cast<size_t>(size));
            rewind(file);
            readOk = fread(image.data(), 1, image.size(), file) == image.size();
            if (!readOk)
            {
                Log::e(kTag, "Cannot read certstore");
            }
        }
    }
    else
    {
        Log::e(kTag, "Cannot read certstore");
    }
    bool opened = false;
    if (readOk)
    {
        // The new password must be in place before setBufferLocked, because makeKey reads it from
        // m_password.
        wipe(m_password);
        m_password = orEmpty(password);
        opened = setBufferLocked(image.data(), image.size());
    }
    Utils::fileClose(file);
    if (opened)
    {
        // The name is taken over only on success, so after a failed load there is no file that a
        // save could overwrite.
        m_fileName = fileName;
    }
    else
    {
        clearLocked();
        wipe(m_password);
    }
    return opened;
}

// Opens a store from memory. It has no file name, so saveLocked returns false for it until create
// or load supplies one.
bool CertStore::setBuffer(const uint8_t* data, size_t length, const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    clearLocked();
    m_fileName.clear();
    wipe(m_password);
    m_password = orEmpty(password);
    if (!setBufferLocked(data, length))
    {
        clearLocked();
        wipe(m_password);
        return false;
    }
    return true;
}

// With A referring to B and B holding PEM text, resolved ends as B's text. If B refers back to A,
// the target is already in visited, which then holds two ids, and the reason is a circle; A naming
// itself is found with one id. Each pass adds a new id, so the walk ends.
bool CertStore::resolveWithin(const std::vector<ConfigurationObjects::CertStoreCertificate>& elements,
                              const std::string& id, const std::string& certificatePem, std::string& resolved,
                              std::string& reason)
{
    // Follows "@certstore://" references among the elements themselves, so that a store whose elements refer to
    // each other opens on its own; a reference to an id the list lacks is left for the usual resolution.
    resolved = certificatePem;
    std::vector<std::string> visited{id};
    while (startsWithReference(resolved))
    {
        const std::string target = resolved.substr(kReferencePrefixLength);
        for (const std::string& seen : visited)
        {
            if (seen == target)
            {
                reason = visited.size() == 1 ? "refers to itself" : "is part of a circle of references";
                return false;
            }
        }
        const ConfigurationObjects::CertStoreCertificate* next = nullptr;
        for (const auto& element : elements)
        {
            if (element.id == target)
            {
                next = &element;
                break;
            }
        }
        if (next == nullptr)
        {
            // Succeeds with the reference still in resolved, unlike followWithin, which fails on a
            // missing target.
            return true;
        }
        visited.push_back(target);
        resolved = next->certificatePem;
    }
    return true;
}

// The key text goes in with the certificate, but only the parsed certificate is kept. The loader's
// success alone is not enough: a certificate object must have come back too.
bool CertStore::parseCertificate(const std::string& certificatePem, const std::string& privateKeyPem,
                                 ParsedCertificate& parsed, std::string& error)
{
    error.clear();
    const bool ok =
        Crypto::loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &parsed, nullptr, nullptr, &error);
    return ok && parsed;
}

// Needs m_password set and the previous contents cleared: parsed certificates are appended to
// m_parsed, whose index i must match m_body.certificates[i]. Callers clean up after a false
// result, as some early returns leave m_header already overwritten.
bool CertStore::setBufferLocked(const uint8_t* data, size_t length)
{
    if (data == nullptr || length < kHeaderSize)
    {
        return false;
    }
    std::memcpy(m_header, data, kHeaderSize);
    if (std::memcmp(m_header, kMagic, kMagicSize) != 0)
    {
        Log::e(kTag, "Not an Vocade CertStore");
        return false;
    }
    if (m_header[kVersionOffset] != kVersion)
    {
        Log::e(kTag, "Unsupported certstore version");
        return false;
    }
    uint8_t digest[32];
    if (!digestImage(data, length, digest))
    {
        return false;
    }
    // The digest does not involve the password, so a wrong password passes here and shows up
    // later, as a failed decryption or an unreadable body.
    if (CRYPTO_memcmp(digest, data + kDigestOffset, sizeof(digest)) != 0)
    {
        Log::e(kTag, "CertStore has been corrupted");
        return false;
    }
    // A header without a body is an empty store; there is nothing to decrypt, so no key is
    // derived.
    if (length == kHeaderSize)
    {
        m_open = true;
        return true;
    }

    std::unique_ptr<uint8_t[]> key;
    if (!makeKey(m_header + kSaltOffset, key))
    {
        return false;
    }
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    OPENSSL_cleanse(key.get(), Crypto::kDerivedKeyBytes);
    if (!decryptor)
    {
        Log::e(kTag, "newDecryptor failed");
        return false;
    }
    std::string plain(length - kHeaderSize, '\0');
    const size_t plainLength =
        decryptor->transform(data + kHeaderSize, length - kHeaderSize, 0, reinterpret_cast<uint8_t*>(&plain[0]));
    if (plainLength == 0)
    {
        wipe(plain);
        Log::e(kTag, "Cannot decrypt certstore");
        return false;
    }
    plain.resize(plainLength);

    // The document reader drops a list it cannot read whole; a body whose list is not taken whole is
    // corrupted, not empty, and is never opened (its next save would lose the elements).
    const nlohmann::json parsed = nlohmann::json::parse(plain, nullptr, false);
    // A parse failure gives a value that is not an object, so deserialize is not reached. If the
    // JSON lists 3 certificates and the reader took 0, the counts differ and the store is refused.
    const bool bodyRead = parsed.is_object() && m_body.deserialize(plain.c_str());
    const size_t listed = bodyRead && parsed.contains("certificates") && parsed["certificates"].is_array()
                              ? parsed["certificates"].size()
                              : 0;
    wipe(plain);
    if (!bodyRead || listed != m_body.certificates.size())
    {
        Log::e(kTag, "CertStore is corrupted");
        clearLocked();
        return false;
    }

    // One unusable element refuses the whole store. Every element is resolved against the full
    // list, so a reference may point to an element further down.
    for (const auto& element : m_body.certificates)
    {
        if (element.id.empty())
        {
            Log::e(kTag, "Certificate has no ID");
            clearLocked();
            return false;
        }
        if (element.certificatePem.empty())
        {
            Log::e(kTag, "Certificate has no content");
            clearLocked();
            return false;
        }
        std::string resolved;
        std::string error;
        ParsedCertificate certificate;
        if (!resolveWithin(m_body.certificates, element.id, element.certificatePem, resolved, error) ||
            !parseCertificate(resolved, element.privateKeyPem, certificate, error))
        {
            Log::e(kTag, "Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                   element.id.c_str());
            clearLocked();
            return false;
        }
        m_parsed.push_back(std::move(certificate));
        Log::i(kTag, "loaded '%s'", element.id.c_str());
    }
    m_open = true;
    return true;
}

bool CertStore::checkOpenAndId(const char* id)
{
    if (!m_open)
    {
        Log::d(kTag, "No or invalid certstore");
        return false;
    }
    if (isEmpty(id))
    {
        Log::e(kTag, "No or invalid ID");
        return false;
    }
    return true;
}

// Returns the first match in stored order, or -1. The index is good for m_parsed as well, until
// the next insertion or removal. The id must not be null, as it is compared with a std::string.
long CertStore::findElement(const char* id) const
{
    for (size_t i = 0; i < m_body.certificates.size(); ++i)
    {
        if (m_body.certificates[i].id == id)
        {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Tags play no part in parsing, so the entry in m_parsed stays valid and nothing is parsed again.
// Null tags clear the existing ones.
bool CertStore::putElementTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!checkOpenAndId(id))
    {
        return false;
    }
    const long index = findElement(id);
    if (index < 0)
    {
        Log::w(kTag, "Element '%s' not found", id);
        return false;
    }
    m_body.certificates[static_cast<size_t>(index)].tags = orEmpty(tags);
    if (!saveLocked())
    {
        Log::w(kTag, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    Log::i(kTag, "Updated tags for '%s'", id);
    return true;
}

// Adds the element, or replaces the one with the same id. The checks run on a copy of the list, so
// a circular reference or unreadable PEM returns before m_body or m_parsed is touched.
bool CertStore::putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                   const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!checkOpenAndId(id))
    {
        return false;
    }
    // Copies first: the texts may belong to this store (a look-up result handed straight back).
    const std::string elementId = id;
    const std::string certificateText = orEmpty(certificatePem);
    const std::string keyText = orEmpty(privateKeyPem);
    const std::string tagText = orEmpty(tags);

    // References to other elements resolve against this store as it will be saved, so it opens again.
    std::vector<ConfigurationObjects::CertStoreCertificate> future = m_body.certificates;
    const long index = findElement(elementId.c_str());
    ConfigurationObjects::CertStoreCertificate element;
    element.id = elementId;
    element.certificatePem = certificateText;
    element.privateKeyPem = keyText;
    element.tags = tagText;
    if (index >= 0)
    {
        future[static_cast<size_t>(index)] = element;
    }
    else
    {
        future.push_back(element);
    }
    std::string resolved;
    std::string error;
    ParsedCertificate certificate;
    if (!resolveWithin(future, elementId, certificateText, resolved, error) ||
        !parseCertificate(resolved, keyText, certificate, error))
    {
        Log::e(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    // The body keeps the text as given, reference included, while m_parsed takes the certificate
    // that the reference led to. Both lists change at the same index to stay in step.
    if (index >= 0)
    {
        m_body.certificates[static_cast<size_t>(index)] = element;
        m_parsed[static_cast<size_t>(index)] = std::move(certificate);
    }
    else
    {
        m_body.certificates.push_back(element);
        m_parsed.push_back(std::move(certificate));
    }
    if (!saveLocked())
    {
        Log::w(kTag, "General failure while trying to put certificate '%s'", elementId.c_str());
        return false;
    }
    Log::i(kTag, "Added/updated certificate '%s'", elementId.c_str());
    return true;
}

// Turns the bundle into PEM texts and leaves the id check, validation and saving to
// putElementsFromPem. That call takes the lock again on the same thread, which the recursive mutex
// permits.
bool CertStore::putElementsFromP12(const char* id, const uint8_t* bytes, size_t length, const char* p12Password,
                                   const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string certificatePem;
    std::string keyPem;
    {
        const ByteArray bundle(bytes, length);
        Crypto::X509Ptr certificate;
        Crypto::PKeyPtr key;
        std::string error;
        if (!Crypto::loadCertificateAndPrivateKeyP12FromByteArray(bundle, orEmpty(p12Password), &certificate, &key,
                                                                  &error))
        {
            Log::e(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
            return false;
        }
        certificatePem = Crypto::X509_to_PEM(certificate.get());
        keyPem = Crypto::privateKey_to_PEM(key.get());
    }
    const bool ok = putElementsFromPem(id, certificatePem.c_str(), keyPem.c_str(), tags);
    // The PEM copy of the key is wiped whether or not the element was stored.
    wipe(keyPem);
    return ok;
}

bool CertStore::delCert(const char* id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!checkOpenAndId(id))
    {
        return false;
    }
    const long index = findElement(id);
    if (index < 0)
    {
        Log::w(kTag, "Certificate '%s' not found", id);
        return false;
    }
    const std::string elementId = id; // id may point into the element being removed
    // Both lists lose the same index: removing 1 of 0, 1, 2 moves the last element to 1 in each,
    // so they still correspond.
    m_body.certificates.erase(m_body.certificates.begin() + index);
    m_parsed.erase(m_parsed.begin() + index);
    if (!saveLocked())
    {
        Log::w(kTag, "General failure while trying to delete certificate '%s'", elementId.c_str());
        return false;
    }
    Log::i(kTag, "Deleted certificate '%s'", elementId.c_str());
    return true;
}

// Reports on the store without handing out key text; hasPrivateKey merely says whether there is
// some. The descriptor is reset first, so a closed store yields an empty one. A certificate text
// is copied as stored and may be a reference.
bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    descriptor = ConfigurationObjects::CertStoreDescriptor();
    if (!m_open)
    {
        Log::d(kTag, "No or invalid certstore");
        return false;
    }
    descriptor.id = m_body.id;
    descriptor.fileName = m_fileName;
    descriptor.version = m_header[kVersionOffset];
    descriptor.flags = m_header[kFlagsOffset];
    for (const auto& element : m_body.certificates)
    {
        ConfigurationObjects::CertStoreCertificateElement item;
        item.id = element.id;
        item.hasPrivateKey = !element.privateKeyPem.empty();
        item.tags = element.tags;
        if (includeCertificatePem)
        {
            item.certificatePem = element.certificatePem;
        }
        descriptor.certificates.push_back(std::move(item));
    }
    return true;
}

// Gives the stored text as it is, without following a reference; loadElementResolvedInStore does
// that. On failure the output is emptied.
bool CertStore::loadCertificatePemIntoString(const char* id, std::string& text)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const long index = m_open && id != nullptr ? findElement(id) : -1;
    if (index >= 0)
    {
        text = m_body.certificates[static_cast<size_t>(index)].certificatePem;
        return true;
    }
    if (!m_open)
    {
        Log::d(kTag, "No or invalid certstore");
    }
    Log::e(kTag, "Cannot find certificate for '%s'", orEmpty(id));
    text.clear();
    return false;
}

// An element stored without a key still counts as found: the result is true and the text empty.
bool CertStore::loadPrivateKeyPemIntoString(const char* id, std::string& text)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const long index = m_open && id != nullptr ? findElement(id) : -1;
    if (index >= 0)
    {
        text = m_body.certificates[static_cast<size_t>(index)].privateKeyPem;
        return true;
    }
    if (!m_open)
    {
        Log::d(kTag, "No or invalid certstore");
    }
    Log::e(kTag, "Cannot find private key for '%s'", orEmpty(id));
    text.clear();
    return false;
}

bool CertStore::getIdOfElementWithTag(const char* pattern, std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::string wanted = orEmpty(pattern); // pattern may point into id
    if (m_open)
    {
        for (const auto& element : m_body.certificates)
        {
            // A case-sensitive substring test, so "door" also finds "outdoor". An empty pattern
            // matches the first element that has any tags.
            if (!element.tags.empty() && element.tags.find(wanted) != std::string::npos)
            {
                id = element.id;
                return true;
            }
        }
    }
    else
    {
        Log::d(kTag, "No or invalid certstore");
    }
    Log::d(kTag, "Cannot find element with tag '%s'", wanted.c_str());
    id.clear();
    return false;
}

// Replaces text, step by step, by the element it refers to, reading keys or certificates
// throughout as the flag says. A text that is not a reference, an empty one included, ends the
// walk with success. The reason is worded to complete the caller's log line, as in "Certificate of
// 'a' refers to itself".
bool CertStore::followWithin(const std::string& id, bool key, std::string& text, std::string& reason) const
{
    std::vector<std::string> visited{id};
    while (startsWithReference(text))
    {
        const std::string target = text.substr(kReferencePrefixLength);
        for (const std::string& seen : visited)
        {
            if (seen == target)
            {
                reason = visited.size() == 1 ? "refers to itself" : "is part of a circle of references";
                return false;
            }
        }
        const long index = findElement(target.c_str());
        // The result has to be usable text, so a target outside this store is a failure here.
        if (index < 0)
        {
            reason = "refers to '" + target + "', which this store lacks";
            return false;
        }
        visited.push_back(target);
        const auto& element = m_body.certificates[static_cast<size_t>(index)];
        text = key ? element.privateKeyPem : element.certificatePem;
    }
    return true;
}

// Delivers both texts or neither. Certificate and key are followed separately, so an element may
// refer to another's certificate and still hold its own key.
bool CertStore::loadElementResolvedInStore(const char* id, std::string& certificatePem, std::string& privateKeyPem)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Copied before the outputs are cleared, since id may point into one of them.
    const std::string elementId = orEmpty(id);
    wipe(privateKeyPem);
    certificatePem.clear();
    const long index = m_open && !elementId.empty() ? findElement(elementId.c_str()) : -1;
    if (index < 0)
    {
        if (!m_open)
        {
            Log::d(kTag, "No or invalid certstore");
        }
        Log::e(kTag, "Cannot find certificate for '%s'", elementId.c_str());
        return false;
    }
    const auto& element = m_body.certificates[static_cast<size_t>(index)];
    certificatePem = element.certificatePem;
    privateKeyPem = element.privateKeyPem;
    std::string reason;
    if (!followWithin(elementId, false, certificatePem, reason))
    {
        Log::e(kTag, "Certificate of '%s' %s", elementId.c_str(), reason.c_str());
    }
    else if (!followWithin(elementId, true, privateKeyPem, reason))
    {
        Log::e(kTag, "Private key of '%s' %s", elementId.c_str(), reason.c_str());
    }
    else
    {
        return true;
    }
    // A failure may come after one text was already resolved, so both are dropped, the key with
    // its memory overwritten.
    certificatePem.clear();
    wipe(privateKeyPem);
    return false;
}
