// Which servers a TLS fetch trusts: a certificate the configured CAs issued must also be fit for a TLS
// server, so a client's certificate (every radio may hold one) cannot serve a fetch, and the allowance
// for self-signed servers does not reach a self-signed certificate made for something else.
#include "net/UrlRetriever.h"

#include "ScriptedTcpServer.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace {

using TestCertificates::Issued;
using TestCertificates::pki;

constexpr long kClientValiditySeconds = 24 * 60 * 60;
constexpr const char* kUnfitPurpose = "failed verification at depth 0 (unsuitable certificate purpose)";

// A self-signed end entity made for TLS clients only (extended key usage clientAuth).
const Issued& selfSignedClient()
{
    static const Issued made = [] {
        Issued issued;
        issued.key.reset(EVP_EC_gen("P-256"));
        issued.certificate.reset(X509_new());
        X509* cert = issued.certificate.get();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 11);
        X509_gmtime_adj(X509_getm_notBefore(cert), -kClientValiditySeconds);
        X509_gmtime_adj(X509_getm_notAfter(cert), kClientValiditySeconds);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("radio.vocade.test"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, issued.key.get());
        for (const auto& [nid, value] : {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "clientAuth"}})
        {
            X509V3_CTX context;
            X509V3_set_ctx_nodb(&context);
            X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, issued.key.get(), EVP_sha256());
        Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        issued.certificatePem.assign(data, static_cast<size_t>(length));
        return issued;
    }();
    return made;
}

struct TrustRow
{
    const char* name;
    const Issued* server;
    std::vector<const Issued*> cas;
    bool allowSelfSigned;
    bool pinSelfIssued;
    bool fetched;
    // An error line a refusal logs, or null.
    const char* line;
};

// One fetch from a loopback stand-in presenting the row's certificate: true when the body came.
bool fetchFrom(const TrustRow& row, CapturedLog& log)
{
    Crypto::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate(context.get(), row.server->certificate.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), row.server->key.get()), 1);
    ScriptedTcpServer standIn(
        {ScriptedTcpServer::readRequest(), ScriptedTcpServer::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
        context.get());
    EXPECT_TRUE(standIn.isListening());

    ConfigurationObjects::Tls tls;
    tls.allowSelfSignedCertificates = row.allowSelfSigned;
    for (const Issued* ca : row.cas)
    {
        tls.caCertificates.push_back(ca->certificatePem);
    }
    UrlRetriever retriever;
    std::atomic<int> status{-1};
    retriever.setCompletionCb([&status](UrlRetriever* self) {
        status.store(std::string(self->getBody(), self->getBodySize()) == "ok" ? self->getHttpStatus() : 0);
    });
    UrlRetriever::Timing timing;
    timing.budgetMs = 120000;
    retriever.setTiming(timing);
    retriever.setHost("127.0.0.1");
    retriever.setPort(standIn.port());
    retriever.setUri("/config");
    retriever.setUseTls(true);
    retriever.setTlsConfiguration(&tls);
    retriever.setPinSelfIssued(row.pinSelfIssued);
    EXPECT_TRUE(retriever.beginFetch());
    // A refused server is tried again after a pause: its first refusal is enough.
    EXPECT_TRUE(eventually([&] { return status.load() >= 0 || log.contains("SSL_connect() failed"); }, 60000));
    retriever.cancel();
    return status.load() == 200;
}

TEST(UrlRetrieverTrust, ServersMustHoldACertificateForServers)
{
    const TestCertificates::Pki& p = pki();
    const std::vector<TrustRow> rows = {
        {"a server's certificate of the CAs", &p.server, {&p.intermediate, &p.ca}, false, false, true, nullptr},
        {"a client's certificate of the CAs", &p.leaf, {&p.intermediate, &p.ca}, false, false, false, kUnfitPurpose},
        {"a self-signed server, self-signed allowed", &p.selfSignedServer, {}, true, false, true, nullptr},
        {"a self-signed client, self-signed allowed", &selfSignedClient(), {}, true, false, false, kUnfitPurpose},
        {"a pinned server", &p.selfSignedServer, {&p.selfSignedServer}, true, true, true, nullptr},
        {"a pinned client", &selfSignedClient(), {&selfSignedClient()}, true, true, false, kUnfitPurpose},
        // A CA's certificate (key usage for signing certificates only) serves no fetch either.
        {"a pinned CA", &p.serialZero, {&p.serialZero}, true, true, false, kUnfitPurpose},
    };
    for (const TrustRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        EXPECT_EQ(fetchFrom(row, log), row.fetched);
        if (row.line != nullptr)
        {
            EXPECT_TRUE(log.contains(row.line, ILogger::lError)) << row.line;
        }
    }
}

} // namespace
