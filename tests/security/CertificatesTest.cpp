#include "security/Certificates.h"
#include "security/CryptoInit.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using TestCertificates::pki;

bool storeCertificate(const std::string& id, std::string& pem)
{
    if (id != "engine")
    {
        return false;
    }
    pem = pki().leaf.certificatePem;
    return true;
}

bool storeKey(const std::string& id, std::string& pem)
{
    if (id != "engine")
    {
        return false;
    }
    pem = pki().leaf.keyPem;
    return true;
}

// The namespace initialised with a store look-up that knows one element, "engine".
class Certificates : public testing::Test
{
protected:
    void SetUp() override
    {
        Crypto::deinitialize();
        Crypto::initialize(storeCertificate, storeKey);
    }
    void TearDown() override
    {
        Crypto::deinitialize();
        Crypto::initialize(nullptr, nullptr);
    }
    ScratchDirectory m_scratch;
};

bool sameCertificate(X509* a, X509* b)
{
    return a != nullptr && b != nullptr && X509_cmp(a, b) == 0;
}

TEST_F(Certificates, ReferencesResolve)
{
    const std::string pem = pki().leaf.certificatePem;
    const std::string file = m_scratch.write("leaf.pem", pem);
    const std::string missing = m_scratch.path() + "/missing.pem";
    struct Case
    {
        std::string text;
        std::string certificate;
        std::string key;
    };
    const Case cases[] = {
        {"", "", ""},
        {pem, pem, pem},
        {"@certstore://engine", pem, pki().leaf.keyPem},
        {"@certstore://nobody", "", ""},
        {"@certstore://", "", ""},
        {"@file://" + file, pem, pem},
        {"@" + file, pem, pem},
        {"@file://" + missing, "", ""},
        {"@" + missing, "", ""},
        {"@https://example.invalid/leaf.pem", "@https://example.invalid/leaf.pem", "@https://example.invalid/leaf.pem"},
        {"@" + file + "://x", "@" + file + "://x", "@" + file + "://x"},
        {" @file://" + file, " @file://" + file, " @file://" + file},
        {"plain text", "plain text", "plain text"},
    };
    for (const Case& c : cases)
    {
        std::string certificate = c.text;
        Crypto::finalizeCertPem(certificate);
        EXPECT_EQ(c.certificate, certificate) << "certificate reference '" << c.text << "'";
        std::string key = c.text;
        Crypto::finalizeKeyPem(key);
        EXPECT_EQ(c.key, key) << "key reference '" << c.text << "'";
    }
}

// A reference names only a regular file: a FIFO (whose open would wait for a writer), a device or a
// directory is refused at once with an error line, through either form, for certificates and keys.
TEST_F(Certificates, ReferencesToAnythingButARegularFileAreRefusedAtOnce)
{
    const std::string fifo = m_scratch.path() + "/fifo.pem";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string linkToFifo = m_scratch.path() + "/link.pem";
    ASSERT_EQ(0, ::symlink(fifo.c_str(), linkToFifo.c_str()));
    const std::string file = m_scratch.write("leaf.pem", pki().leaf.certificatePem);
    const std::string references[] = {"@file://" + fifo,     "@" + fifo,   "@file://" + linkToFifo,
                                      "@file:///dev/null",   "@/dev/zero", "@file://" + m_scratch.path(),
                                      "@" + m_scratch.path()};
    CapturedLog log;
    for (const std::string& reference : references)
    {
        SCOPED_TRACE(reference);
        log.clear();
        std::atomic<bool> done{false};
        std::string certificate = reference;
        std::string key = reference;
        Crypto::X509Ptr parsed;
        std::thread caller([&] {
            Crypto::finalizeCertPem(certificate);
            Crypto::finalizeKeyPem(key);
            parsed = Crypto::certificateFromPem(reference);
            done = true;
        });
        const bool returned = eventually([&] { return done.load(); });
        // A caller held in the FIFO's open: writers let it go, so the test can end.
        while (!done)
        {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
            {
                ::close(writer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        caller.join();
        ASSERT_TRUE(returned) << "the reference held its caller";
        EXPECT_EQ("", certificate);
        EXPECT_EQ("", key);
        EXPECT_EQ(nullptr, parsed);
        EXPECT_TRUE(log.contains("is not a regular file - refused", ILogger::lError));
    }
    // A regular file still resolves, also behind a link.
    const std::string linkToFile = m_scratch.path() + "/file-link.pem";
    ASSERT_EQ(0, ::symlink(file.c_str(), linkToFile.c_str()));
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), Crypto::certificateFromPem("@" + linkToFile).get()));
}

TEST_F(Certificates, StoreReferencesAreEmptyWithoutLookups)
{
    Crypto::deinitialize();
    Crypto::initialize(nullptr, nullptr);
    std::string text = "@certstore://engine";
    Crypto::finalizeCertPem(text);
    EXPECT_EQ("", text);
}

TEST_F(Certificates, UnknownStoreElementFailsToLoad)
{
    EXPECT_EQ(nullptr, Crypto::certificateFromPem("@certstore://nobody"));
    EXPECT_EQ(nullptr, Crypto::certificateFromPem(""));
    Crypto::X509Ptr certificate;
    std::string error;
    EXPECT_FALSE(
        Crypto::loadCertificateAndKeysFromBuffers("@certstore://nobody", "", &certificate, nullptr, nullptr, &error));
    EXPECT_EQ("PEM_read_bio_X509() failed", error);

    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), Crypto::certificateFromPem("@certstore://engine").get()));
}

TEST_F(Certificates, CollectionSkipsDamagedBlocksAndKeepsOrder)
{
    std::string damaged = pki().intermediate.certificatePem;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    damaged.insert(40, "!!");
    const std::string text =
        "leading text\n" + pki().ca.certificatePem + damaged + pki().leaf.keyPem + pki().leaf.certificatePem;

    Crypto::X509CollectionPtr collection = Crypto::certificateCollectionFromPem(text);
    ASSERT_NE(nullptr, collection);
    ASSERT_EQ(2u, collection->size());
    EXPECT_TRUE(sameCertificate(pki().ca.certificate.get(), (*collection)[0].get()));
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), (*collection)[1].get()));

    // Through a file reference, and a final block without its END marker ends the scan.
    const std::string truncated = pki().leaf.certificatePem.substr(0, 200);
    const std::string file = m_scratch.write("chain.pem", pki().ca.certificatePem + truncated);
    collection = Crypto::certificateCollectionFromPem("@file://" + file);
    ASSERT_NE(nullptr, collection);
    EXPECT_EQ(1u, collection->size());

    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem("no certificates here"));
    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(""));
    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(damaged));

    Crypto::clearX509Collection(collection.get());
    EXPECT_TRUE(collection->empty());
    Crypto::clearX509Collection(nullptr);
    Crypto::freeX509Collection(nullptr);
    Crypto::freeX509(nullptr);
    Crypto::freeKey(nullptr);
}

std::string encryptedKeyPem(EVP_PKEY* key)
{
    Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    char passphrase[] = "secret";
    EXPECT_EQ(1, PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

TEST_F(Certificates, LoaderResultsAndErrorTexts)
{
    struct Case
    {
        const char* name;
        std::string certificate;
        std::string key;
        bool ok;
        std::string error; // expected prefix; "-" means untouched
        bool hasPrivateKey;
    };
    const Case cases[] = {
        {"certificate and key", pki().leaf.certificatePem, pki().leaf.keyPem, true, "-", true},
        {"references", "@certstore://engine", "@certstore://engine", true, "-", true},
        {"certificate alone", pki().leaf.certificatePem, "", true, "-", false},
        {"empty certificate", "", pki().leaf.keyPem, false, "-", false},
        {"not a certificate", "garbage", pki().leaf.keyPem, false, "PEM_read_bio_X509() failed", false},
        {"not a key", pki().leaf.certificatePem, "garbage", false, "PEM_read_bio_PrivateKey() failed", false},
        {"missing key", pki().leaf.certificatePem, "@certstore://nobody", false, "PEM_read_bio_PrivateKey() failed",
         false},
        {"encrypted key", pki().leaf.certificatePem, encryptedKeyPem(pki().leaf.key.get()), false,
         "PEM_read_bio_PrivateKey() failed: the private key is encrypted", false},
    };
    for (const Case& c : cases)
    {
        Crypto::X509Ptr certificate;
        Crypto::PKeyPtr publicKey;
        Crypto::PKeyPtr privateKey;
        std::string error = "-";
        EXPECT_EQ(c.ok, Crypto::loadCertificateAndKeysFromBuffers(c.certificate, c.key, &certificate, &publicKey,
                                                                  &privateKey, &error))
            << c.name;
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.name << ": " << error;
        EXPECT_EQ(c.ok, certificate != nullptr) << c.name;
        EXPECT_EQ(c.ok, publicKey != nullptr) << c.name;
        EXPECT_EQ(c.hasPrivateKey, privateKey != nullptr) << c.name;
        if (c.hasPrivateKey)
        {
            EXPECT_EQ(1, EVP_PKEY_eq(privateKey.get(), pki().leaf.key.get())) << c.name;
        }
    }

    // Only the certificate when no key output is asked for, even with a key text.
    Crypto::X509Ptr certificate;
    EXPECT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(pki().leaf.certificatePem, "garbage", &certificate, nullptr,
                                                          nullptr, nullptr));
}

TEST_F(Certificates, PemWritersRoundTrip)
{
    const std::string certificatePem = Crypto::X509_to_PEM(pki().ecLeaf.certificate.get());
    EXPECT_EQ(pki().ecLeaf.certificatePem, certificatePem);

    const std::string publicPem = Crypto::publicKey_to_PEM(pki().leaf.key.get());
    EXPECT_EQ(0u, publicPem.rfind("-----BEGIN PUBLIC KEY-----", 0));
    Crypto::PKeyPtr publicKey;
    Crypto::X509Ptr certificate;
    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(pki().leaf.certificatePem, "", &certificate, &publicKey,
                                                          nullptr, nullptr));
    EXPECT_EQ(publicPem, Crypto::publicKey_to_PEM(publicKey.get()));

    for (EVP_PKEY* key : {pki().leaf.key.get(), pki().ecLeaf.key.get()})
    {
        const std::string privatePem = Crypto::privateKey_to_PEM(key);
        EXPECT_EQ(0u, privatePem.rfind("-----BEGIN PRIVATE KEY-----", 0));
        Crypto::BioPtr bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
        Crypto::PKeyPtr reread(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_NE(nullptr, reread);
        EXPECT_EQ(1, EVP_PKEY_eq(reread.get(), key));
    }

    EXPECT_EQ("", Crypto::X509_to_PEM(nullptr));
    EXPECT_EQ("", Crypto::publicKey_to_PEM(nullptr));
    EXPECT_EQ("", Crypto::privateKey_to_PEM(nullptr));
}

TEST_F(Certificates, CertificatesOnlyTextDropsEverythingElse)
{
    const std::string combined = pki().leaf.keyPem + pki().leaf.certificatePem + "comment\n" +
                                 pki().intermediate.certificatePem + pki().ca.keyPem;
    const std::string only = Crypto::certificatesOnlyPem(combined);
    EXPECT_EQ(pki().leaf.certificatePem + pki().intermediate.certificatePem, only);
    EXPECT_EQ(std::string::npos, only.find("PRIVATE KEY"));
    EXPECT_EQ("", Crypto::certificatesOnlyPem(pki().leaf.keyPem));
}

TEST_F(Certificates, DateValidity)
{
    EXPECT_EQ(0, Crypto::checkCertificateDateValidity(pki().leaf.certificate.get()));
    EXPECT_EQ(1, Crypto::checkCertificateDateValidity(pki().notYetValid.certificate.get()));
    EXPECT_EQ(2, Crypto::checkCertificateDateValidity(pki().expired.certificate.get()));
    EXPECT_EQ(1, Crypto::checkCertificateDateValidity(nullptr));
}

Crypto::X509CollectionPtr collectionOf(std::initializer_list<const TestCertificates::Issued*> issued)
{
    Crypto::X509CollectionPtr collection(new Crypto::X509Collection());
    for (const TestCertificates::Issued* item : issued)
    {
        X509_up_ref(item->certificate.get());
        collection->emplace_back(item->certificate.get());
    }
    return collection;
}

TEST_F(Certificates, ChainVerification)
{
    const auto& p = pki();
    struct Case
    {
        const char* name;
        X509* certificate;
        Crypto::X509CollectionPtr anchors;
        Crypto::X509CollectionPtr presented;
        bool verified;
    };
    Case cases[] = {
        {"leaf issued by the anchor", p.direct.certificate.get(), collectionOf({&p.ca}), nullptr, true},
        {"the anchor itself", p.ca.certificate.get(), collectionOf({&p.ca}), nullptr, true},
        {"through a presented intermediate", p.leaf.certificate.get(), collectionOf({&p.ca}),
         collectionOf({&p.intermediate}), true},
        {"intermediate missing", p.leaf.certificate.get(), collectionOf({&p.ca}), nullptr, false},
        {"intermediate alone is no anchor", p.leaf.certificate.get(), collectionOf({&p.intermediate}), nullptr, false},
        {"no anchors", p.direct.certificate.get(), collectionOf({}), nullptr, false},
        {"null collection", p.direct.certificate.get(), nullptr, nullptr, false},
        {"unrelated anchor", p.direct.certificate.get(), collectionOf({&p.unrelatedCa}), nullptr, false},
        {"expired", p.expired.certificate.get(), collectionOf({&p.ca}), nullptr, false},
        {"not yet valid", p.notYetValid.certificate.get(), collectionOf({&p.ca}), nullptr, false},
        {"a presented root is never trusted", p.direct.certificate.get(), collectionOf({&p.unrelatedCa}),
         collectionOf({&p.ca}), false},
    };
    for (Case& c : cases)
    {
        std::string error = "stale";
        EXPECT_EQ(c.verified,
                  Crypto::isCertVerifiedByCollection(c.certificate, c.anchors.get(), &error, c.presented.get()))
            << c.name;
        if (c.verified)
        {
            EXPECT_EQ("", error) << c.name;
        }
        else
        {
            EXPECT_EQ(0u, error.rfind("X509_verify_cert returned 0, errorCode=", 0)) << c.name << ": " << error;
        }
    }
    EXPECT_TRUE(Crypto::isCertVerifiedByCollection(p.direct.certificate.get(), collectionOf({&p.ca}).get(), nullptr));
}

TEST_F(Certificates, TlsContextGetsCertificateKeyAndChainInOrder)
{
    const auto& p = pki();
    Crypto::SslCtxPtr context(SSL_CTX_new(TLS_method()));
    ASSERT_NE(nullptr, context);
    std::string error;
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(
        context.get(), p.leaf.certificatePem + p.intermediate.certificatePem + p.ca.certificatePem, p.leaf.keyPem,
        &error))
        << error;
    EXPECT_TRUE(sameCertificate(p.leaf.certificate.get(), SSL_CTX_get0_certificate(context.get())));
    EXPECT_EQ(1, EVP_PKEY_eq(p.leaf.key.get(), SSL_CTX_get0_privatekey(context.get())));
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(1, SSL_CTX_get_extra_chain_certs(context.get(), &chain));
    ASSERT_NE(nullptr, chain);
    ASSERT_EQ(2, sk_X509_num(chain));
    EXPECT_TRUE(sameCertificate(p.intermediate.certificate.get(), sk_X509_value(chain, 0)));
    EXPECT_TRUE(sameCertificate(p.ca.certificate.get(), sk_X509_value(chain, 1)));
}

TEST_F(Certificates, TlsContextWithoutKeyOrWithTheWrongOne)
{
    const auto& p = pki();
    Crypto::SslCtxPtr context(SSL_CTX_new(TLS_method()));
    std::string error;
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(context.get(), "@certstore://engine", "", &error)) << error;
    EXPECT_TRUE(sameCertificate(p.leaf.certificate.get(), SSL_CTX_get0_certificate(context.get())));
    EXPECT_EQ(nullptr, SSL_CTX_get0_privatekey(context.get()));
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs(context.get(), &chain);
    EXPECT_EQ(0, chain == nullptr ? 0 : sk_X509_num(chain));

    Crypto::SslCtxPtr mismatched(SSL_CTX_new(TLS_method()));
    EXPECT_FALSE(
        Crypto::loadTlsCtxCertificateFromBuffers(mismatched.get(), p.leaf.certificatePem, p.other.keyPem, &error));
    EXPECT_TRUE(error == "SSL_CTX_use_PrivateKey() failed" || error == "SSL_CTX_check_private_key() failed") << error;

    EXPECT_FALSE(Crypto::loadTlsCtxCertificateFromBuffers(context.get(), "garbage", "", &error));
    EXPECT_EQ("PEM_read_bio_X509() failed", error);
}

TEST_F(Certificates, Pkcs12Bundles)
{
    const auto& p = pki();
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string password;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"bundle", p.p12, p.p12Password, true, ""},
        {"key without matching certificate", p.p12KeyWithoutCert, p.p12Password, true, ""},
        {"wrong password", p.p12, "wrong", false, "PKCS12_parse() failed"},
        {"not a bundle", "garbage", p.p12Password, false, "d2i_PKCS12_bio() failed"},
        {"truncated", p.p12.substr(0, p.p12.size() / 2), p.p12Password, false, "d2i_PKCS12_bio() failed"},
        {"empty", "", p.p12Password, false, "d2i_PKCS12_bio() failed"},
    };
    for (const Case& c : cases)
    {
        const ByteArray bytes(c.bytes.data(), c.bytes.size());
        Crypto::X509Ptr certificate;
        Crypto::PKeyPtr key;
        std::string error;
        EXPECT_EQ(c.ok,
                  Crypto::loadCertificateAndPrivateKeyP12FromByteArray(bytes, c.password, &certificate, &key, &error))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        if (c.ok)
        {
            EXPECT_TRUE(sameCertificate(p.leaf.certificate.get(), certificate.get())) << c.name;
            EXPECT_EQ(1, EVP_PKEY_eq(p.leaf.key.get(), key.get())) << c.name;
        }
        else
        {
            EXPECT_EQ(nullptr, certificate) << c.name;
            EXPECT_EQ(nullptr, key) << c.name;
        }
    }
}

} // namespace
