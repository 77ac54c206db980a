#include "security/CertStore.h"

#include "runtime/TextUtils.h"
#include "security/CryptoInit.h"
#include "security/Digester.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;

const char* const kTestKeySetting = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
                                    "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

class CertStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/certstoreXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_directory = pattern;
        unsetenv(CertStore::kKeySetting);
    }
    void TearDown() override
    {
        unsetenv(CertStore::kKeySetting);
        for (const std::string& name : files())
        {
            unlink((m_directory + "/" + name).c_str());
        }
        rmdir(m_directory.c_str());
    }

    std::string path(const char* name) const
    {
        return m_directory + "/" + name;
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(m_directory.c_str());
        while (dir != nullptr)
        {
            const dirent* entry = readdir(dir);
            if (entry == nullptr)
            {
                break;
            }
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            {
                names.push_back(entry->d_name);
            }
        }
        if (dir != nullptr)
        {
            closedir(dir);
        }
        return names;
    }
    static Bytes read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& file, const Bytes& bytes)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static ConfigurationObjects::CertStoreDescriptor describe(CertStore& store, bool withPem = false)
    {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        EXPECT_TRUE(store.getDescriptor(descriptor, withPem));
        return descriptor;
    }
    // Writes the digest of an image the way the store does.
    static void seal(Bytes& image)
    {
        Crypto::Digester digester;
        ASSERT_TRUE(digester.open());
        digester.add(image.data(), 66);
        if (image.size() > 98)
        {
            digester.add(image.data() + 98, image.size() - 98);
        }
        ASSERT_TRUE(digester.finalize());
        std::copy(digester.getDigest(), digester.getDigest() + 32, image.begin() + 66);
    }
    // The body key as the store derives it, under the test's key setting.
    static std::unique_ptr<uint8_t[]> bodyKey(const Bytes& image, const std::string& password)
    {
        uint8_t constant[64];
        Utils::hexStringToBytes(kTestKeySetting, constant);
        std::swap(constant[11], constant[12]);
        const std::string text =
            Utils::bytesToHexString(constant, 64) + password + Utils::bytesToHexString(image.data() + 50, 16);
        std::unique_ptr<uint8_t[]> key;
        EXPECT_TRUE(Crypto::aesKeyFromPasswordhexString(text.c_str(), key));
        return key;
    }

    std::string m_directory;
    const TestCertificates::Issued& m_first = TestCertificates::pki().leaf;
    const TestCertificates::Issued& m_second = TestCertificates::pki().ecLeaf;
};

TEST_F(CertStoreTest, CreateAndReopen)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    const Bytes image = read(path("s.store"));
    ASSERT_GE(image.size(), 98u + 16u + 16u);
    EXPECT_EQ(0u, (image.size() - 98) % 16);
    EXPECT_EQ("Vocade CertStore", std::string(image.begin(), image.begin() + 16));
    EXPECT_EQ(1, image[32]);
    struct stat info = {};
    ASSERT_EQ(0, stat(path("s.store").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    const auto created = describe(store);
    EXPECT_EQ(38u, created.id.size());
    EXPECT_EQ('{', created.id.front());
    EXPECT_EQ(std::string::npos, created.id.find_first_of("ABCDEF"));
    EXPECT_EQ(path("s.store"), created.fileName);
    EXPECT_EQ(1, created.version);
    EXPECT_EQ(0, created.flags);
    EXPECT_TRUE(created.certificates.empty());

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.store").c_str(), nullptr));
    EXPECT_EQ(created.id, describe(reopened).id);
}

TEST_F(CertStoreTest, BodyIsCompactJsonUnderTheDocumentedKey)
{
    setenv(CertStore::kKeySetting, kTestKeySetting, 1);
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), "c0ffee"));
    ASSERT_TRUE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), nullptr, "t"));
    const Bytes image = read(path("s.store"));
    const auto key = bodyKey(image, "c0ffee");
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    std::string plain(image.size(), '\0');
    plain.resize(decryptor->transform(image.data() + 98, image.size() - 98, 0, reinterpret_cast<uint8_t*>(&plain[0])));
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(std::string::npos, plain.find('\n'));
    const auto body = nlohmann::json::parse(plain);
    EXPECT_EQ(describe(store).id, body["id"]);
    ASSERT_EQ(1u, body["certificates"].size());
    EXPECT_EQ(nlohmann::json(
                  {{"id", "one"}, {"certificatePem", m_first.certificatePem}, {"privateKeyPem", ""}, {"tags", "t"}}),
              body["certificates"][0]);

    // Another key setting cannot open it; a malformed one is a password failure.
    CapturedLog log;
    setenv(CertStore::kKeySetting, std::string(128, 'A').c_str(), 1);
    CertStore other;
    EXPECT_FALSE(other.load(path("s.store").c_str(), "c0ffee"));
    setenv(CertStore::kKeySetting, "1234", 1);
    EXPECT_FALSE(other.load(path("s.store").c_str(), "c0ffee"));
    EXPECT_TRUE(log.contains("Password failure", ILogger::lError));
    unsetenv(CertStore::kKeySetting);
    EXPECT_FALSE(other.load(path("s.store").c_str(), "c0ffee"));
    setenv(CertStore::kKeySetting, kTestKeySetting, 1);
    EXPECT_TRUE(other.load(path("s.store").c_str(), "c0ffee"));
}

TEST_F(CertStoreTest, SavingTwiceGivesDifferentBytesThatBothOpen)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), "abcd"));
    ASSERT_TRUE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), m_first.keyPem.c_str(), ""));
    const Bytes first = read(path("s.store"));
    ASSERT_TRUE(store.save());
    const Bytes second = read(path("s.store"));
    EXPECT_NE(first, second);
    EXPECT_NE(Bytes(first.begin() + 50, first.begin() + 66), Bytes(second.begin() + 50, second.begin() + 66));
    for (const Bytes& image : {first, second})
    {
        CertStore copy;
        ASSERT_TRUE(copy.setBuffer(image.data(), image.size(), "abcd"));
        const auto descriptor = describe(copy);
        ASSERT_EQ(1u, descriptor.certificates.size());
        EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
        EXPECT_TRUE(descriptor.fileName.empty());
        EXPECT_FALSE(copy.save()); // a store from a buffer has no file
    }
}

TEST_F(CertStoreTest, DamagedFilesAreToldApart)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), nullptr, nullptr));
    const Bytes image = read(path("s.store"));
    struct Case
    {
        size_t offset;
        const char* text;
    };
    const Case cases[] = {
        {0, "Not an Vocade CertStore"},        {15, "Not an Vocade CertStore"},
        {32, "Unsupported certstore version"}, {16, "CertStore has been corrupted"},
        {33, "CertStore has been corrupted"},  {50, "CertStore has been corrupted"},
        {66, "CertStore has been corrupted"},  {97, "CertStore has been corrupted"},
        {98, "CertStore has been corrupted"},  {image.size() - 1, "CertStore has been corrupted"},
    };
    for (const Case& c : cases)
    {
        CapturedLog log;
        Bytes damaged = image;
        damaged[c.offset] ^= 0x01;
        CertStore copy;
        EXPECT_FALSE(copy.setBuffer(damaged.data(), damaged.size(), "")) << c.offset;
        EXPECT_TRUE(log.contains(c.text, ILogger::lError)) << c.offset;
        EXPECT_FALSE(copy.isOpen());
    }
    CapturedLog log;
    CertStore copy;
    write(path("short.store"), Bytes(image.begin(), image.begin() + 97));
    EXPECT_FALSE(copy.load(path("short.store").c_str(), ""));
    EXPECT_TRUE(log.contains("Invalid certstore file size", ILogger::lError));
    EXPECT_FALSE(copy.load(path("missing.store").c_str(), ""));
    EXPECT_FALSE(copy.load(nullptr, ""));
    EXPECT_FALSE(copy.setBuffer(nullptr, 200, ""));
}

TEST_F(CertStoreTest, PasswordsAreHexadecimalTextOfEitherCase)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), "a1b2c3"));
    ASSERT_TRUE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), nullptr, nullptr));
    struct Case
    {
        const char* password;
        bool opens;
        const char* text;
    };
    const Case cases[] = {
        {"A1B2C3", true, nullptr},
        {"a1b2c3", true, nullptr},
        {"a1b2c", false, "Password failure"},
        {"a1b2cz", false, "Password failure"},
        {"a1b2c4", false, nullptr}, // a wrong password fails at decryption or, rarely, at the JSON
        {"", false, nullptr},
    };
    for (const Case& c : cases)
    {
        CapturedLog log;
        CertStore copy;
        EXPECT_EQ(c.opens, copy.load(path("s.store").c_str(), c.password)) << c.password;
        if (c.text != nullptr)
        {
            EXPECT_TRUE(log.contains(c.text, ILogger::lError)) << c.password;
        }
        if (!c.opens && c.text == nullptr)
        {
            EXPECT_TRUE(log.contains("Cannot decrypt certstore") || log.contains("CertStore is corrupted"));
        }
    }
    CapturedLog log;
    CertStore bad;
    EXPECT_FALSE(bad.create(path("bad.store").c_str(), "abc"));
    EXPECT_TRUE(log.contains("Password failure", ILogger::lError));
    EXPECT_TRUE(bad.isOpen()); // open in memory, never written
    EXPECT_FALSE(bad.create(path("bad.store").c_str(), "xy"));
    EXPECT_TRUE(files().empty() || files() == std::vector<std::string>{"s.store"});
}

TEST_F(CertStoreTest, EmptyHeaderOnlyStoreOpensWithAnyPassword)
{
    Bytes image(98, 0);
    std::copy_n("Vocade CertStore", 16, image.begin());
    image[32] = 1;
    seal(image);
    write(path("empty.store"), image);
    CertStore store;
    ASSERT_TRUE(store.load(path("empty.store").c_str(), "whatever, not even hex"));
    EXPECT_TRUE(describe(store).id.empty());
    CapturedLog log;
    EXPECT_FALSE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(log.contains("Password failure"));
    EXPECT_EQ(image, read(path("empty.store")));

    ASSERT_TRUE(store.load(path("empty.store").c_str(), "00"));
    ASSERT_TRUE(store.putElementsFromPem("one", m_first.certificatePem.c_str(), nullptr, nullptr));
    const std::string id = describe(store).id;
    EXPECT_EQ(38u, id.size());
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("empty.store").c_str(), "00"));
    EXPECT_EQ(id, describe(reopened).id);
}

TEST_F(CertStoreTest, PutReplaceDeleteRetagAndFind)
{
    CapturedLog log;
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("a", m_first.certificatePem.c_str(), m_first.keyPem.c_str(), "x-cadefault"));
    ASSERT_TRUE(store.putElementsFromPem("b", m_second.certificatePem.c_str(), nullptr, "first-enginedefault"));
    ASSERT_TRUE(store.putElementsFromPem("c", m_second.certificatePem.c_str(), "not a key at all", "-cadefault"));
    EXPECT_TRUE(log.contains("Added/updated certificate 'a'", ILogger::lInfo));

    std::string id;
    EXPECT_TRUE(store.getIdOfElementWithTag("-cadefault", id));
    EXPECT_EQ("a", id);
    EXPECT_TRUE(store.getIdOfElementWithTag("-enginedefault", id));
    EXPECT_EQ("b", id);
    EXPECT_FALSE(store.getIdOfElementWithTag("-CADEFAULT", id));
    EXPECT_TRUE(id.empty());

    // Replacing keeps the place; no tags clears them, no key empties the key.
    ASSERT_TRUE(store.putElementsFromPem("a", m_second.certificatePem.c_str(), nullptr, nullptr));
    auto descriptor = describe(store, true);
    ASSERT_EQ(3u, descriptor.certificates.size());
    EXPECT_EQ("a", descriptor.certificates[0].id);
    EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_TRUE(descriptor.certificates[0].tags.empty());
    EXPECT_EQ(m_second.certificatePem, descriptor.certificates[0].certificatePem);
    EXPECT_TRUE(describe(store, false).certificates[0].certificatePem.empty());
    EXPECT_TRUE(store.getIdOfElementWithTag("-cadefault", id));
    EXPECT_EQ("c", id);
    EXPECT_TRUE(store.getIdOfElementWithTag("", id));
    EXPECT_EQ("b", id);

    std::string text;
    EXPECT_TRUE(store.loadPrivateKeyPemIntoString("c", text));
    EXPECT_EQ("not a key at all", text);
    EXPECT_TRUE(store.loadPrivateKeyPemIntoString("a", text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(store.loadCertificatePemIntoString("zz", text));
    EXPECT_TRUE(log.contains("Cannot find certificate for 'zz'", ILogger::lError));

    const Bytes before = read(path("s.store"));
    EXPECT_FALSE(store.putElementTags("zz", "t"));
    EXPECT_FALSE(store.delCert("zz"));
    EXPECT_TRUE(log.contains("Element 'zz' not found", ILogger::lWarning));
    EXPECT_TRUE(log.contains("Certificate 'zz' not found", ILogger::lWarning));
    EXPECT_EQ(before, read(path("s.store")));

    EXPECT_TRUE(store.putElementTags("b", "new-tags"));
    EXPECT_TRUE(store.delCert("a"));
    EXPECT_FALSE(store.putElementsFromPem("", m_first.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(log.contains("No or invalid ID", ILogger::lError));

    // A certificate that does not parse changes nothing.
    EXPECT_FALSE(store.putElementsFromPem("b", "garbage", nullptr, nullptr));
    EXPECT_TRUE(log.contains("Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"));

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.store").c_str(), ""));
    descriptor = describe(reopened, true);
    ASSERT_EQ(2u, descriptor.certificates.size());
    EXPECT_EQ("b", descriptor.certificates[0].id);
    EXPECT_EQ("new-tags", descriptor.certificates[0].tags);
    EXPECT_EQ(m_second.certificatePem, descriptor.certificates[0].certificatePem);
    EXPECT_EQ("c", descriptor.certificates[1].id);
}

TEST_F(CertStoreTest, PutsFromPkcs12)
{
    CapturedLog log;
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    const auto& pki = TestCertificates::pki();
    const auto* bundle = reinterpret_cast<const uint8_t*>(pki.p12.data());
    ASSERT_TRUE(store.putElementsFromP12("p", bundle, pki.p12.size(), pki.p12Password.c_str(), "bundle"));
    std::string text;
    ASSERT_TRUE(store.loadCertificatePemIntoString("p", text));
    EXPECT_EQ(m_first.certificatePem, text);
    ASSERT_TRUE(store.loadPrivateKeyPemIntoString("p", text));
    EXPECT_NE(std::string::npos, text.find("-----BEGIN PRIVATE KEY-----"));
    EXPECT_FALSE(store.putElementsFromP12("q", bundle, pki.p12.size(), "wrong", nullptr));
    EXPECT_TRUE(log.contains("Certificate and/or keys could not be loaded [", ILogger::lError));
    EXPECT_FALSE(store.putElementsFromP12("q", bundle, 10, pki.p12Password.c_str(), nullptr));
}

TEST_F(CertStoreTest, FailedOpenLeavesTheStoreClosed)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("a", m_first.certificatePem.c_str(), nullptr, "t"));
    write(path("junk.store"), Bytes(200, 7));
    CapturedLog log;
    EXPECT_FALSE(store.load(path("junk.store").c_str(), ""));
    EXPECT_FALSE(store.isOpen());
    std::string text;
    EXPECT_FALSE(store.loadCertificatePemIntoString("a", text));
    EXPECT_FALSE(store.getIdOfElementWithTag("t", text));
    EXPECT_FALSE(store.putElementTags("a", "u"));
    EXPECT_FALSE(store.save());
    EXPECT_TRUE(log.contains("No or invalid certstore", ILogger::lDebug));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    EXPECT_FALSE(store.getDescriptor(descriptor, true));
    EXPECT_TRUE(descriptor.id.empty());
    EXPECT_EQ(0, descriptor.version);
}

TEST_F(CertStoreTest, SaveInterruptedBeforeTheRenameKeepsTheOldStore)
{
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("a", m_first.certificatePem.c_str(), nullptr, nullptr));
    const Bytes before = read(path("s.store"));
    store.setBeforeReplaceHookForTesting([] { return false; });
    EXPECT_FALSE(store.putElementsFromPem("b", m_second.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(before, read(path("s.store")));
    EXPECT_EQ(std::vector<std::string>{"s.store"}, files()); // no temporary file left behind
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.store").c_str(), ""));
    EXPECT_EQ(1u, describe(reopened).certificates.size());
    // The change stays in memory and the next successful save writes it.
    store.setBeforeReplaceHookForTesting(nullptr);
    EXPECT_TRUE(store.save());
    ASSERT_TRUE(reopened.load(path("s.store").c_str(), ""));
    EXPECT_EQ(2u, describe(reopened).certificates.size());
}

TEST_F(CertStoreTest, ReferencesBetweenElementsSurviveAReopen)
{
    CapturedLog log;
    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("a", m_first.certificatePem.c_str(), nullptr, nullptr));
    ASSERT_TRUE(store.putElementsFromPem("b", "@certstore://a", nullptr, nullptr));
    ASSERT_TRUE(store.putElementsFromPem("c", "@certstore://b", nullptr, nullptr));
    std::string text;
    ASSERT_TRUE(store.loadCertificatePemIntoString("b", text));
    EXPECT_EQ("@certstore://a", text);

    EXPECT_FALSE(store.putElementsFromPem("d", "@certstore://d", nullptr, nullptr));
    EXPECT_TRUE(log.contains("refers to itself"));
    EXPECT_FALSE(store.putElementsFromPem("a", "@certstore://c", nullptr, nullptr));
    EXPECT_TRUE(log.contains("circle"));

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.store").c_str(), ""));
    EXPECT_EQ(3u, describe(reopened).certificates.size());
}

TEST_F(CertStoreTest, BodyWithAnUnreadableElementIsCorruptNotEmpty)
{
    setenv(CertStore::kKeySetting, kTestKeySetting, 1);
    Bytes image(98, 0);
    std::copy_n("Vocade CertStore", 16, image.begin());
    image[32] = 1;
    for (int i = 0; i < 16; ++i)
    {
        image[50 + i] = static_cast<uint8_t>(i);
    }
    const auto key = bodyKey(image, "");
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    for (const std::string& body :
         {std::string(R"({"id":"x","certificates":[{"id":"a"}]})"), std::string("[1,2]"), std::string("not json")})
    {
        Bytes sealed(image);
        sealed.resize(98 + body.size() + 32);
        sealed.resize(98 + encryptor->transform(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0,
                                                sealed.data() + 98));
        seal(sealed);
        CapturedLog log;
        CertStore store;
        EXPECT_FALSE(store.setBuffer(sealed.data(), sealed.size(), "")) << body;
        EXPECT_TRUE(log.contains("CertStore is corrupted", ILogger::lError)) << body;
    }
}
CertStore* g_processStore = nullptr;

bool lookupCertificate(const std::string& id, std::string& pem)
{
    return g_processStore != nullptr && g_processStore->loadCertificatePemIntoString(id.c_str(), pem);
}

bool lookupKey(const std::string& id, std::string& pem)
{
    return g_processStore != nullptr && g_processStore->loadPrivateKeyPemIntoString(id.c_str(), pem);
}

TEST_F(CertStoreTest, ProcessWideReferencesReenterTheLock)
{
    CertStore processStore;
    g_processStore = &processStore;
    Crypto::deinitialize();
    Crypto::initialize(lookupCertificate, lookupKey);
    ASSERT_TRUE(processStore.create(path("process.store").c_str(), ""));
    ASSERT_TRUE(processStore.putElementsFromPem("a", m_first.certificatePem.c_str(), m_first.keyPem.c_str(), ""));

    // Another store's element may name an element of the process-wide store.
    CertStore other;
    ASSERT_TRUE(other.create(path("other.store").c_str(), ""));
    EXPECT_TRUE(other.putElementsFromPem("x", "@certstore://a", "@certstore://a", nullptr));

    // A reference the process-wide store itself lacks re-enters its lock through the look-up and fails cleanly.
    CapturedLog log;
    EXPECT_FALSE(processStore.putElementsFromPem("b", "@certstore://missing", nullptr, nullptr));
    EXPECT_TRUE(log.contains("Cannot find certificate for 'missing'", ILogger::lError));
    EXPECT_EQ(1u, describe(processStore).certificates.size());

    Crypto::deinitialize();
    Crypto::initialize(nullptr, nullptr);
    g_processStore = nullptr;
}

TEST_F(CertStoreTest, PasswordIsWipedOnCloseAndOnEveryFailedOpen)
{
    CapturedLog log;
    CertStore good;
    ASSERT_TRUE(good.create(path("good.store").c_str(), "abcd"));
    const Bytes image = read(path("good.store"));
    write(path("junk.store"), Bytes(200, 7));
    Bytes damaged = image;
    damaged.back() ^= 1;

    struct Case
    {
        const char* what;
        std::function<bool(CertStore&)> open;
    };
    const std::vector<Case> cases{
        {"missing file", [&](CertStore& s) { return s.load(path("none.store").c_str(), "abcd"); }},
        {"not a store", [&](CertStore& s) { return s.load(path("junk.store").c_str(), "abcd"); }},
        {"wrong password", [&](CertStore& s) { return s.load(path("good.store").c_str(), "ffff"); }},
        {"damaged image", [&](CertStore& s) { return s.setBuffer(damaged.data(), damaged.size(), "abcd"); }},
        {"no image", [&](CertStore& s) { return s.setBuffer(nullptr, 0, "abcd"); }},
    };
    for (const Case& c : cases)
    {
        CertStore store;
        ASSERT_TRUE(store.load(path("good.store").c_str(), "abcd")) << c.what;
        EXPECT_TRUE(store.holdsPasswordForTesting()) << c.what;
        EXPECT_FALSE(c.open(store)) << c.what;
        EXPECT_FALSE(store.isOpen()) << c.what;
        EXPECT_FALSE(store.holdsPasswordForTesting()) << c.what;
    }
    CertStore store;
    ASSERT_TRUE(store.setBuffer(image.data(), image.size(), "abcd"));
    EXPECT_TRUE(store.holdsPasswordForTesting());
    store.clear();
    EXPECT_FALSE(store.holdsPasswordForTesting());
    // A closed store opens again with the password it is given then.
    EXPECT_TRUE(store.load(path("good.store").c_str(), "ABCD"));
}

TEST_F(CertStoreTest, ElementTextsResolveAmongTheStoresOwnElements)
{
    CertStore processStore;
    g_processStore = &processStore;
    Crypto::deinitialize();
    Crypto::initialize(lookupCertificate, lookupKey);
    // The process-wide store names other certificates under the same ids.
    ASSERT_TRUE(processStore.create(path("process.store").c_str(), ""));
    ASSERT_TRUE(processStore.putElementsFromPem("a", m_second.certificatePem.c_str(), m_second.keyPem.c_str(), ""));
    ASSERT_TRUE(processStore.putElementsFromPem("p", m_second.certificatePem.c_str(), m_second.keyPem.c_str(), ""));

    CertStore store;
    ASSERT_TRUE(store.create(path("s.store").c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("a", m_first.certificatePem.c_str(), m_first.keyPem.c_str(), ""));
    ASSERT_TRUE(store.putElementsFromPem("b", "@certstore://a", "@certstore://a", ""));
    ASSERT_TRUE(store.putElementsFromPem("c", "@certstore://b", "@certstore://b", ""));
    ASSERT_TRUE(store.putElementsFromPem("n", m_first.certificatePem.c_str(), nullptr, ""));
    // Resolvable only in the process-wide store.
    ASSERT_TRUE(store.putElementsFromPem("x", "@certstore://p", "@certstore://p", ""));

    struct Case
    {
        const char* id;
        bool ok;
        std::string certificate;
        std::string key;
    };
    const std::vector<Case> cases{
        {"a", true, m_first.certificatePem, m_first.keyPem},
        {"b", true, m_first.certificatePem, m_first.keyPem},
        {"c", true, m_first.certificatePem, m_first.keyPem},
        {"n", true, m_first.certificatePem, ""},
        {"x", false, "", ""},
        {"missing", false, "", ""},
        {"", false, "", ""},
    };
    CapturedLog log;
    for (const Case& c : cases)
    {
        std::string certificate = "stale";
        std::string key = "stale";
        EXPECT_EQ(c.ok, store.loadElementResolvedInStore(c.id, certificate, key)) << c.id;
        EXPECT_EQ(c.certificate, certificate) << c.id;
        EXPECT_EQ(c.key, key) << c.id;
    }
    EXPECT_TRUE(log.contains("refers to 'p', which this store lacks", ILogger::lError));
    std::string certificate;
    std::string key;
    store.clear();
    EXPECT_FALSE(store.loadElementResolvedInStore("a", certificate, key));

    Crypto::deinitialize();
    Crypto::initialize(nullptr, nullptr);
    g_processStore = nullptr;
}
} // namespace
