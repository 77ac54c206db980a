#include "net/UrlRetriever.h"

#include "ScriptedTcpServer.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {
using TlsServer = ScriptedTcpServer;
using TestCertificates::pki;

constexpr long kDay = 24 * 60 * 60;

// A self-signed certificate without extensions, valid between the two offsets from now (seconds).
struct SelfSigned
{
    std::string certificatePem;
    std::string keyPem;
};

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

SelfSigned makeSelfSigned(const char* commonName, long notBeforeOffset, long notAfterOffset)
{
    Crypto::PKeyPtr key(EVP_EC_gen("P-256"));
    Crypto::X509Ptr certificate(X509_new());
    X509* cert = certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterOffset);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key.get());
    X509_sign(cert, key.get(), EVP_sha256());

    SelfSigned made;
    Crypto::BioPtr certificateBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificateBio.get(), cert);
    made.certificatePem = bioText(certificateBio.get());
    Crypto::BioPtr keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    made.keyPem = bioText(keyBio.get());
    return made;
}

const SelfSigned& validSelfSigned()
{
    static const SelfSigned made = makeSelfSigned("self.vocade.test", -kDay, kDay);
    return made;
}

const SelfSigned& expiredSelfSigned()
{
    static const SelfSigned made = makeSelfSigned("expired-self.vocade.test", -2 * kDay, -kDay);
    return made;
}

X509* parseCertificate(const std::string& pem)
{
    Crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

EVP_PKEY* parseKey(const std::string& pem)
{
    Crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

// The server's side: its certificate, key and extra chain, and whether it demands a client certificate.
Crypto::SslCtxPtr serverContext(const std::string& certificatePem, const std::string& keyPem,
                                const std::vector<std::string>& chain, bool requireClientCertificate)
{
    Crypto::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    Crypto::X509Ptr certificate(parseCertificate(certificatePem));
    Crypto::PKeyPtr key(parseKey(keyPem));
    EXPECT_EQ(SSL_CTX_use_certificate(context.get(), certificate.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), key.get()), 1);
    for (const std::string& pem : chain)
    {
        Crypto::X509Ptr extra(parseCertificate(pem));
        EXPECT_EQ(SSL_CTX_add1_chain_cert(context.get(), extra.get()), 1);
    }
    if (requireClientCertificate)
    {
        // Any client certificate will do: the test only looks at which one came.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
    }
    return context;
}

std::string okResponse()
{
    return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
}

struct TlsRow
{
    TlsRow(const char* name, std::string certificate, std::string key)
        : label(name), serverCertificate(std::move(certificate)), serverKey(std::move(key))
    {}

    const char* label;
    std::string serverCertificate;
    std::string serverKey;
    std::vector<std::string> serverChain;
    bool requireClientCertificate = false;
    // Null: the retriever's defaults.
    bool useDefaults = false;
    bool verifyPeers = true;
    bool allowSelfSigned = false;
    bool pinSelfIssued = false;
    std::vector<std::string> caCertificates;
    std::string clientCertificate;
    std::string clientKey;
    bool succeeds = true;
    // A line that must have been logged at error or warning level.
    std::string line;
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const TlsRow& row, std::ostream* out)
{
    *out << row.label;
}

std::vector<TlsRow> tlsRows()
{
    const TestCertificates::Pki& p = pki();
    std::vector<TlsRow> rows;
    {
        TlsRow row{"CaSigned", p.direct.certificatePem, p.leaf.keyPem};
        row.caCertificates = {p.ca.certificatePem};
        rows.push_back(row);
    }
    {
        TlsRow row{"SelfSignedRefused", validSelfSigned().certificatePem, validSelfSigned().keyPem};
        row.caCertificates = {p.ca.certificatePem};
        row.succeeds = false;
        row.line = "far-end presented a self-signed certificate - denying access";
        rows.push_back(row);
    }
    {
        TlsRow row{"SelfSignedAllowed", validSelfSigned().certificatePem, validSelfSigned().keyPem};
        row.allowSelfSigned = true;
        rows.push_back(row);
    }
    {
        // Pinned: a self-issued certificate passes only as one of the CA certificates, byte for byte.
        TlsRow row{"PinnedSelfSignedListed", validSelfSigned().certificatePem, validSelfSigned().keyPem};
        row.allowSelfSigned = true;
        row.pinSelfIssued = true;
        row.caCertificates = {p.ca.certificatePem, validSelfSigned().certificatePem};
        rows.push_back(row);
    }
    {
        TlsRow row{"PinnedSelfSignedNotListed", validSelfSigned().certificatePem, validSelfSigned().keyPem};
        row.allowSelfSigned = true;
        row.pinSelfIssued = true;
        row.caCertificates = {p.ca.certificatePem, p.serialZero.certificatePem};
        row.succeeds = false;
        row.line = "far-end presented a self-signed certificate that is not among the ca certificates";
        rows.push_back(row);
    }
    {
        TlsRow row{"PinnedSelfSignedListedButNotAllowed", validSelfSigned().certificatePem, validSelfSigned().keyPem};
        row.pinSelfIssued = true;
        row.caCertificates = {validSelfSigned().certificatePem};
        row.succeeds = false;
        row.line = "far-end presented a self-signed certificate - denying access";
        rows.push_back(row);
    }
    {
        TlsRow row{"PinnedCaSigned", p.direct.certificatePem, p.leaf.keyPem};
        row.allowSelfSigned = true;
        row.pinSelfIssued = true;
        row.caCertificates = {p.ca.certificatePem};
        rows.push_back(row);
    }
    {
        TlsRow row{"VerificationOffAcceptsExpiredSelfSigned", expiredSelfSigned().certificatePem,
                   expiredSelfSigned().keyPem};
        row.verifyPeers = false;
        rows.push_back(row);
    }
    {
        TlsRow row{"ExpiredSelfSignedRefusedEvenWhenAllowed", expiredSelfSigned().certificatePem,
                   expiredSelfSigned().keyPem};
        row.allowSelfSigned = true;
        row.succeeds = false;
        row.line = "far-end's certificate has expired - denying access";
        rows.push_back(row);
    }
    {
        TlsRow row{"Expired", p.expired.certificatePem, p.ecLeaf.keyPem};
        row.caCertificates = {p.ca.certificatePem};
        row.succeeds = false;
        row.line = "far-end's certificate has expired - denying access";
        rows.push_back(row);
    }
    {
        TlsRow row{"NotYetValid", p.notYetValid.certificatePem, p.ecLeaf.keyPem};
        row.caCertificates = {p.ca.certificatePem};
        row.succeeds = false;
        row.line = "far-end's certificate is not yet valid - denying access";
        rows.push_back(row);
    }
    {
        TlsRow row{"AnotherCa", p.direct.certificatePem, p.leaf.keyPem};
        row.caCertificates = {p.unrelatedCa.certificatePem};
        row.succeeds = false;
        row.line = "X509_verify_cert returned";
        rows.push_back(row);
    }
    {
        TlsRow row{"DefaultsTrustNoCa", p.direct.certificatePem, p.leaf.keyPem};
        row.useDefaults = true;
        row.succeeds = false;
        row.line = "X509_verify_cert returned";
        rows.push_back(row);
    }
    {
        // The server sends its intermediate, but each certificate is judged alone.
        TlsRow row{"LeafNeedingAnIntermediate", p.leaf.certificatePem, p.leaf.keyPem};
        row.serverChain = {p.intermediate.certificatePem};
        row.caCertificates = {p.ca.certificatePem};
        row.succeeds = false;
        row.line = "X509_verify_cert returned";
        rows.push_back(row);
    }
    {
        TlsRow row{"ClientCertificatePresented", p.direct.certificatePem, p.leaf.keyPem};
        row.caCertificates = {p.ca.certificatePem};
        row.requireClientCertificate = true;
        row.clientCertificate = p.other.certificatePem;
        row.clientKey = p.other.keyPem;
        rows.push_back(row);
    }
    {
        TlsRow row{"ClientCertificateMissing", p.direct.certificatePem, p.leaf.keyPem};
        row.caCertificates = {p.ca.certificatePem};
        row.requireClientCertificate = true;
        row.succeeds = false;
        rows.push_back(row);
    }
    {
        TlsRow row{"CaTextWithoutCertificatesIsSkipped", p.direct.certificatePem, p.leaf.keyPem};
        row.caCertificates = {"no certificate here", p.unrelatedCa.certificatePem + p.ca.certificatePem};
        row.line = "failed to load ca certificate(s) 'no certificate here' verification";
        rows.push_back(row);
    }
    return rows;
}

class UrlRetrieverTlsTest : public ::testing::TestWithParam<TlsRow>
{
};

TEST_P(UrlRetrieverTlsTest, Fetch)
{
    const TlsRow& row = GetParam();
    CapturedLog log;
    const Crypto::SslCtxPtr context =
        serverContext(row.serverCertificate, row.serverKey, row.serverChain, row.requireClientCertificate);
    ScriptedTcpServer server({TlsServer::readRequest(), TlsServer::send(okResponse())}, context.get());
    ASSERT_TRUE(server.isListening());

    auto retriever = std::make_unique<UrlRetriever>();
    std::mutex lock;
    int callbacks = 0;
    int status = -1;
    std::string body;
    retriever->setCompletionCb([&](UrlRetriever* self) {
        const std::lock_guard<std::mutex> guard(lock);
        ++callbacks;
        status = self->getHttpStatus();
        body.assign(self->getBody(), self->getBodySize());
    });
    UrlRetriever::Timing timing;
    timing.budgetMs = 60000;
    retriever->setTiming(timing);
    retriever->setHost("127.0.0.1");
    retriever->setPort(server.port());
    retriever->setUri("/cfg");
    retriever->setUseTls(true);
    if (!row.useDefaults)
    {
        ConfigurationObjects::Tls tls;
        tls.verifyPeers = row.verifyPeers;
        tls.allowSelfSignedCertificates = row.allowSelfSigned;
        tls.caCertificates = row.caCertificates;
        retriever->setTlsConfiguration(&tls);
    }
    retriever->setTlsCertificateAndKeyPem(row.clientCertificate.c_str(), row.clientKey.c_str());
    retriever->setPinSelfIssued(row.pinSelfIssued);
    ASSERT_TRUE(retriever->beginFetch());

    const auto called = [&] {
        const std::lock_guard<std::mutex> guard(lock);
        return callbacks > 0;
    };
    if (row.succeeds)
    {
        ASSERT_TRUE(patiently(called));
    }
    else
    {
        // A refused server is tried again after a pause: seeing the refusal is enough.
        ASSERT_TRUE(patiently([&] { return called() || log.contains("SSL_connect() failed"); }));
    }
    retriever->cancel();

    const std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(status, row.succeeds ? 200 : 0);
    EXPECT_EQ(body, row.succeeds ? "secret" : "");
    if (!row.line.empty())
    {
        EXPECT_TRUE(log.contains(row.line, ILogger::lError) || log.contains(row.line, ILogger::lWarning)) << row.line;
    }
    if (row.succeeds)
    {
        EXPECT_EQ(server.firstRequest().rfind("GET /cfg HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
    }
    if (row.requireClientCertificate && row.succeeds)
    {
        EXPECT_NE(server.lastClientCertificateSubject().find("CN=other.vocade.test"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UrlRetrieverTlsTest, ::testing::ValuesIn(tlsRows()),
                         [](const ::testing::TestParamInfo<TlsRow>& info) { return std::string(info.param.label); });

TEST(UrlRetrieverTlsSetupTest, UnloadableClientCredentialsStopBeginFetch)
{
    const TestCertificates::Pki& p = pki();
    struct Case
    {
        const char* label;
        std::string certificate;
        std::string key;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"key of another certificate", p.direct.certificatePem, p.other.keyPem, "SSL_CTX_use_PrivateKey() failed"},
        {"key text not a key", p.direct.certificatePem,
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "PEM_read_bio_PrivateKey() failed"},
        {"certificate text not a certificate", "not a certificate", p.other.keyPem, "PEM_read_bio_X509() failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CapturedLog log;
        std::atomic<int> callbacks{0};
        {
            UrlRetriever retriever;
            retriever.setCompletionCb([&callbacks](UrlRetriever*) { callbacks.fetch_add(1); });
            retriever.setHost("127.0.0.1");
            retriever.setPort(1);
            retriever.setUri("/");
            retriever.setUseTls(true);
            retriever.setTlsCertificateAndKeyPem(c.certificate.c_str(), c.key.c_str());
            EXPECT_FALSE(retriever.beginFetch());
        }
        EXPECT_EQ(callbacks.load(), 0);
        EXPECT_TRUE(log.contains(c.line, ILogger::lFatal)) << c.line;
    }
}

TEST(UrlRetrieverTlsSetupTest, EmptyClientCertificateClearsTheKey)
{
    // A key without a certificate is dropped, so the fetch begins without client credentials.
    CapturedLog log;
    ScriptedTcpServer server({TlsServer::hold()});
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/");
    retriever.setUseTls(true);
    retriever.setTlsCertificateAndKeyPem("", "not a key");
    EXPECT_TRUE(retriever.beginFetch());
    retriever.cancel();
}

TEST(UrlRetrieverTlsCancelTest, InAHandshake)
{
    // A server that accepts and never answers the client's hello.
    ScriptedTcpServer server({TlsServer::hold()});
    std::atomic<int> callbacks{0};
    std::atomic<int> status{-1};
    UrlRetriever retriever;
    UrlRetriever::Timing timing;
    // Ten minutes: a cancel that waited for the budget is still waiting when the patient wait below ends.
    timing.budgetMs = 10 * 60000;
    retriever.setTiming(timing);
    retriever.setCompletionCb([&](UrlRetriever* self) {
        status.store(self->getHttpStatus());
        callbacks.fetch_add(1);
    });
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/");
    retriever.setUseTls(true);
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(patiently([&] { return server.connections() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(callbacks.load(), 0);
    EXPECT_TRUE(returnsUnaided([&] { retriever.cancel(); }, [] {})) << "cancel waited for the budget";
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(status.load(), 0);
}
} // namespace
