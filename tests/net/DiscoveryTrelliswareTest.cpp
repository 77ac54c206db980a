// A radio's configuration documents turned into assets.
#include "net/discovery/TrelliswareParser.h"

#include "DiscoveryTestSupport.h"
#include "config/Document.h"
#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using RadioJson = nlohmann::json;

// Expected ids are computed here independently of the parser. Only the length bytes that
// EVP_Digest reports, 16 for MD5, are turned into hex, not the whole buffer.
std::string radioMd5Of(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return Utils::bytesToHexString(digest, length);
}

// Channels may be any JSON value, so a row can pass an array, an object or null. The extra "other"
// member checks that unknown keys do no harm.
RadioJson radio(const RadioJson& channels, const char* codec = "GSM-AMR 5.9")
{
    return RadioJson{{"voice_codec", codec}, {"voice_channels", channels}, {"other", 1}};
}

RadioJson channel(const std::string& name, const std::string& key = "0011")
{
    return RadioJson{{"name", name}, {"comsec_key", key}};
}

RadioJson side(bool enable, const std::string& address, int port)
{
    return RadioJson{{"enable", enable}, {"address", address}, {"port", port}};
}

// Both directions get the same address and port, which is what a usable element needs. Rows that
// want a mismatch change one side afterwards.
RadioJson gatewayElement(const std::string& address, int port)
{
    return RadioJson{{"ingress", side(true, address, port)}, {"egress", side(true, address, port)}};
}

struct ParserRow
{
    const char* name;
    std::string radio;
    std::string gateway;
    // The expected return value. Rows expecting false also expect no assets.
    bool parsed;
    std::vector<std::string> names; // asset names in order
    // Messages expected at error level, each exactly once and with no other error beside them.
    std::vector<const char*> errors;
};

// Each row varies one thing from a good pair of documents. The expected results show that one bad
// gateway element or channel costs only its own asset, while a document that yields nothing makes
// the whole parse fail.
std::vector<ParserRow> parserRows()
{
    const RadioJson twoChannels = RadioJson::array({channel("alpha"), channel("bravo")});
    const RadioJson twoGateways =
        RadioJson::array({gatewayElement("239.7.7.1", 7001), gatewayElement("239.7.7.2", 7002)});
    RadioJson portsDiffer = twoGateways;
    // The first element now has ingress 7001 against egress 7005, so "alpha" drops out and "bravo"
    // stays.
    portsDiffer[0]["egress"]["port"] = 7005;
    RadioJson addressesDiffer = twoGateways;
    // Here the second element is the odd one, so "bravo" is lost instead.
    addressesDiffer[1]["egress"]["address"] = "239.7.7.9";
    RadioJson disabled = twoGateways;
    disabled[0]["ingress"]["enable"] = false;
    RadioJson portMistyped = twoGateways;
    // A string where a number belongs: the element must be rejected without ending the parse for
    // the one after it.
    portMistyped[0]["ingress"]["port"] = "7001";
    // Every row that expects failure lists this message, some of them after a more specific one.
    const char* const exception = "internalParse some kind of exception";
    const char* const noElements = "internalParse No channels or voice gateway elements found";
    return {
        {"two channels", radio(twoChannels).dump(), twoGateways.dump(), true, {"alpha", "bravo"}, {}},
        {"wrapped in an array",
         RadioJson::array({radio(twoChannels)}).dump(),
         twoGateways.dump(),
         true,
         {"alpha", "bravo"},
         {}},
        {"gateway as an object",
         radio(twoChannels).dump(),
         RadioJson{{"a", gatewayElement("239.7.7.1", 7001)}, {"b", gatewayElement("239.7.7.2", 7002)}}.dump(),
         true,
         {"alpha", "bravo"},
         {}},
        {"objects of one member",
         radio(RadioJson{{"c", channel("solo")}}).dump(),
         RadioJson{{"g", gatewayElement("239.7.7.1", 7001)}}.dump(),
         true,
         {"solo"},
         {}},
        // A bare channel object counts its members as channels, none of which reads as one.
        {"a bare channel object",
         radio(channel("solo")).dump(),
         gatewayElement("239.7.7.1", 7001).dump(),
         false,
         {},
         {"internalParse No channels found", exception}},
        {"another codec",
         radio(twoChannels, "G.711").dump(),
         twoGateways.dump(),
         false,
         {},
         {"internalParse Unsupported voice codec", exception}},
        {"no codec", RadioJson{{"voice_channels", twoChannels}}.dump(), twoGateways.dump(), false, {}, {exception}},
        {"no channels key",
         RadioJson{{"voice_codec", "GSM-AMR 5.9"}}.dump(),
         twoGateways.dump(),
         false,
         {},
         {exception}},
        {"null channels", radio(nullptr).dump(), twoGateways.dump(), false, {}, {noElements, exception}},
        {"null gateway", radio(twoChannels).dump(), "null", false, {}, {noElements, exception}},
        {"empty gateway", radio(twoChannels).dump(), "[]", false, {}, {noElements, exception}},
        {"radio not json", "{oops", twoGateways.dump(), false, {}, {exception}},
        {"gateway not json", radio(twoChannels).dump(), "[", false, {}, {exception}},
        {"no readable channel",
         radio(RadioJson::array({1, RadioJson{{"name", 5}}})).dump(),
         twoGateways.dump(),
         false,
         {},
         {"internalParse No channels found", exception}},
        {"unreadable channel skipped",
         radio(RadioJson::array({RadioJson{{"name", "x"}}, channel("bravo")})).dump(),
         twoGateways.dump(),
         true,
         {"bravo"},
         {}},
        {"ports differ",
         radio(twoChannels).dump(),
         portsDiffer.dump(),
         true,
         {"bravo"},
         {"internalParse ingress and egress ports do not match"}},
        {"addresses differ",
         radio(twoChannels).dump(),
         addressesDiffer.dump(),
         true,
         {"alpha"},
         {"internalParse ingress and egress addresses do not match"}},
        {"ingress disabled",
         radio(twoChannels).dump(),
         disabled.dump(),
         true,
         {"bravo"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"port mistyped stops that element",
         radio(twoChannels).dump(),
         portMistyped.dump(),
         true,
         {"bravo"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"more channels than gateway elements",
         radio(twoChannels).dump(),
         RadioJson::array({gatewayElement("239.7.7.1", 7001)}).dump(),
         true,
         {"alpha"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"empty name",
         radio(RadioJson::array({channel(""), channel("bravo")})).dump(),
         twoGateways.dump(),
         true,
         {"bravo"},
         {"internalParse no channel name"}},
    };
}

TEST(DiscoveryTrelliswareParser, Table)
{
    for (const ParserRow& row : parserRows())
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        // Starts with three blank entries so that leftovers show: the names only match if the
        // parser empties the vector, on failed parses too.
        std::vector<ConfigurationObjects::TalkgroupAsset> assets(3);
        EXPECT_EQ(row.parsed, TrelliswareParser::parseToAssets(assets, row.radio.c_str(), row.gateway.c_str()));
        std::vector<std::string> names;
        for (const auto& asset : assets)
        {
            names.push_back(asset.group.name);
        }
        EXPECT_EQ(row.names, names);
        // Counting all error lines catches an unexpected extra one, which looking up the listed
        // messages alone would miss.
        size_t errors = 0;
        for (const auto& line : log.lines())
        {
            errors += line.level == ILogger::lError ? 1 : 0;
            // Applies to lines of every level, not just errors.
            EXPECT_EQ("TrelliswareParser", line.tag);
        }
        EXPECT_EQ(row.errors.size(), errors);
        for (const char* error : row.errors)
        {
            EXPECT_EQ(1u, log.count(error, ILogger::lError)) << error;
        }
    }
}

TEST(DiscoveryTrelliswareParser, AssetsAndTheirIdsIgnoreTheKey)
{
    const RadioJson gateway = RadioJson::array({gatewayElement("239.7.7.1", 7001)});
    std::vector<ConfigurationObjects::TalkgroupAsset> first;
    std::vector<ConfigurationObjects::TalkgroupAsset> second;
    CapturedLog log;
    // The two parses differ only in the channel key, so any difference in the ids would have to
    // come from it.
    ASSERT_TRUE(TrelliswareParser::parseToAssets(
        first, radio(RadioJson::array({channel("alpha", "AAAA")})).dump().c_str(), gateway.dump().c_str()));
    ASSERT_TRUE(TrelliswareParser::parseToAssets(
        second, radio(RadioJson::array({channel("alpha", "BBBB")})).dump().c_str(), gateway.dump().c_str()));
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    // The id is the hash of name, address and port joined by bars, so the same channel keeps its
    // id across a change of key.
    const std::string id = radioMd5Of("alpha|239.7.7.1|7001");
    EXPECT_EQ(id, first[0].group.id);
    EXPECT_EQ(id, second[0].group.id);
    EXPECT_EQ(id, first[0].sourceId);
    const RadioJson group = RadioJson::parse(first[0].group.serialize(-1));
    EXPECT_EQ(1, group["type"]);
    EXPECT_EQ("alpha", group["name"]);
    EXPECT_EQ("com.corvaxa.vocade.wayfarer.trellisware", group["source"]);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((RadioJson{{"address", "239.7.7.1"}, {"port", 7001}}), group["rx"]);
    EXPECT_EQ((RadioJson{{"address", "239.7.7.1"}, {"port", 7001}}), group["tx"]);
    EXPECT_EQ(12, group["txAudio"]["encoder"]);
    EXPECT_EQ(20, group["txAudio"]["framingMs"]);
    // The key is read, never written anywhere.
    EXPECT_EQ(std::string::npos, first[0].group.serialize(-1).find("AAAA"));
    for (const auto& line : log.lines())
    {
        EXPECT_EQ(std::string::npos, line.message.find("AAAA"));
    }
}

// A radio's HTTPS server on 127.0.0.1:443: both configuration documents by path, one connection at a
// time; it asks for a client certificate and keeps the subject of the last one.
class RadioServer
{
public:
    // A failed bind or listen leaves listening() false and starts no thread, so the caller must
    // check it before relying on the server.
    RadioServer(const TestCertificates::Issued& identity, std::string radioJson, std::string gatewayJson)
        : m_radio(std::move(radioJson)), m_gateway(std::move(gatewayJson))
    {
        // A refused handshake closes the socket under either side's write; the engine ignores SIGPIPE
        // process-wide when it starts, and this process starts no engine.
        ::signal(SIGPIPE, SIG_IGN);
        m_context.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(m_context.get(), identity.certificate.get());
        SSL_CTX_use_PrivateKey(m_context.get(), identity.key.get());
        // Makes the server request a client certificate, and the callback accepts whatever
        // arrives, so the handshake goes through and the subject can be read. A client that sends
        // none is let in as well.
        SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the port be bound again while old connections on it are still winding down.
        const int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(443);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 && ::listen(m_socket, 8) == 0)
        {
            // Set before the thread starts and not changed later, so listening() reads it without
            // the lock.
            m_listening = true;
            m_thread = std::thread([this] { serve(); });
        }
    }
    // Shutting the socket down wakes the thread blocked in accept, which then returns. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    ~RadioServer()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        ::close(m_socket);
    }
    bool listening() const
    {
        return m_listening;
    }
    std::string clientSubject() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_clientSubject;
    }

private:
    // Runs on m_thread until accept fails, which the destructor brings about. A refused handshake
    // ends only that connection, so a client that retries is served again.
    void serve()
    {
        for (;;)
        {
            const int connection = ::accept(m_socket, nullptr, nullptr);
            if (connection < 0)
            {
                return;
            }
            SSL* ssl = SSL_new(m_context.get());
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1)
            {
                answer(ssl);
            }
            // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not
            // close it and the socket needs its own close.
            SSL_free(ssl);
            ::close(connection);
        }
    }
    void answer(SSL* ssl)
    {
        // The call hands over a reference that must be freed, or null if the client sent no
        // certificate; in that case the earlier subject stays.
        if (X509* peer = SSL_get1_peer_certificate(ssl))
        {
            char subject[256] = {};
            X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
            X509_free(peer);
            // Held only to the end of this block, so a slow request does not keep clientSubject()
            // waiting.
            std::lock_guard<std::mutex> guard(m_lock);
            m_clientSubject = subject;
        }
        std::string request;
        char buffer[1024];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers. If the client closes or fails first, nothing is answered.
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const int got = SSL_read(ssl, buffer, sizeof(buffer));
            if (got <= 0)
            {
                return;
            }
            request.append(buffer, static_cast<size_t>(got));
        }
        // A search pinned to position 0 is a prefix test, and the space after the path makes the
        // whole path count: "/raw/tww/configuration2" gets a 404.
        const bool radio = request.rfind("GET /raw/tww/configuration ", 0) == 0;
        const bool gateway = request.rfind("GET /raw/voice_gateway/configuration ", 0) == 0;
        const std::string response = radio     ? httpResponse(200, m_radio)
                                     : gateway ? httpResponse(200, m_gateway)
                                               : httpResponse(404, "no");
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        // Tells the client that the data is complete, matching the "Connection: close" in the
        // response.
        SSL_shutdown(ssl);
    }

    std::string m_radio;
    std::string m_gateway;
    Crypto::SslCtxPtr m_context;
    int m_socket = -1;
    bool m_listening = false;
    std::thread m_thread;
    // Guards only m_clientSubject, which the server thread writes and the test thread reads.
    mutable std::mutex m_lock;
    std::string m_clientSubject;
};

// One radio identity set against one list of accepted certificates. The server pointer is borrowed
// from the shared test certificates.
struct RadioFetchRow
{
    const char* name;
    const TestCertificates::Issued* server;
    std::vector<std::string> caCertificates;
    bool succeeds;
};

// Inside a private namespace: the radio's server on port 443, the manager's two fetches against it.
int fetchFromRadio(const RadioFetchRow& row)
{
    // Returns 0 on success; otherwise the number of the step that failed, with 1 to 3 for the
    // setup and 4 to 8 for the outcome.
    const TestCertificates::Pki& p = TestCertificates::pki();
    const RadioJson gateway = RadioJson::array({gatewayElement("239.7.7.1", 7001), gatewayElement("239.7.7.2", 7002)});
    // Declared before the manager's parts so that it keeps answering until they have been stopped.
    RadioServer server(*row.server, radio(RadioJson::array({channel("alpha"), channel("bravo")})).dump(),
                       gateway.dump());
    CHILD_CHECK(1, server.listening());

    CapturedLog log;
    TaskExecutor queue;
    queue.setName("engineMainQ");
    queue.start();
    RecordingDiscoveryListener listener;
    auto* manager = new DiscoveryManager();
    manager->__add_a_reference();
    manager->setTaskExecutor(&queue);
    manager->setDiscoveryListener(&listener);
    // A refused radio is retried until the budget ends: short when refusal is expected.
    manager->setRetrieverTiming(UrlRetriever::Timing{row.succeeds ? 60000u : 600u, 100, 200});
    // Here the listener gets the queue as well, so fetched documents go back to the manager as
    // tasks. Without this they would only be recorded and no asset would be discovered.
    listener.attach(manager, &queue);
    // The client identity is the "other" certificate, which the server should see as the subject.
    // Self-signed certificates are allowed in every row, so the outcome rests on the radio's
    // identity and the CA list.
    RadioJson settings = {{"enabled", true},
                          {"security", {{"certificate", p.other.certificatePem}, {"key", p.other.keyPem}}},
                          {"tls", {{"allowSelfSignedCertificates", true}, {"caCertificates", row.caCertificates}}}};
    ConfigurationObjects::DiscoveryConfiguration configuration;
    from_json(RadioJson{{"trellisware", settings}}, configuration);
    bool started = false;
    // Start is skipped if configure fails. The variable can be captured by reference because the
    // call waits for the task to finish.
    queue.submitAndWait("start", [&] { started = manager->configure(&configuration) && manager->start(); });
    CHILD_CHECK(2, started);
    // Compares two truths: the warning must be there when the list is empty and absent when it is
    // not.
    CHILD_CHECK(3, log.contains("every radio fetch will fail", ILogger::lWarning) == row.caCertificates.empty());
    // Announces the radio at the address and port where the server above listens.
    const std::string service =
        R"({"id":"radio1","type":"_cheetahs._tcp","address":{"address":"127.0.0.1","port":443}})";
    queue.submitAndWait("found", [&] { manager->platformServiceDiscovered("radio1", service.c_str()); });

    // Failures are noted here rather than returned at once, so that the manager and queue are
    // still stopped in order below.
    int result = 0;
    if (row.succeeds)
    {
        // Two channels paired with two gateway elements should give two assets.
        if (!patiently([&] { return listener.count("discovered") == 2; }))
        {
            result = 4;
        }
        else if (server.clientSubject().find("CN=other.vocade.test") == std::string::npos)
        {
            result = 5;
        }
        else if (listener.count("discovered", radioMd5Of("alpha|239.7.7.1|7001")) != 1)
        {
            result = 6;
        }
    }
    else if (!patiently([&] { return log.contains("trellisware interrogation failed", ILogger::lError); }))
    {
        result = 7;
    }
    else
    {
        // Leaves time for a second failure line or a late asset to show up, since neither can be
        // ruled out at the moment the first line appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (log.count("trellisware interrogation failed") != 1 || listener.count("discovered") != 0)
        {
            result = 8;
        }
    }
    // Same order as the fixture's TearDown: stop the manager on its queue, stop the queue, then
    // release the reference.
    queue.submitAndWait("stop", [&] { manager->stop(); });
    queue.stop();
    manager->__release_a_reference();
    if (result != 0)
    {
        // The step number alone would not say which row it came from.
        std::fprintf(stderr, "row %s: step %d failed\n", row.name, result);
    }
    return result;
}

TEST(DiscoveryTrelliswareFetch, RadiosAreTrustedOnlyAsConfigured)
{
    const TestCertificates::Pki& p = TestCertificates::pki();
    // The two refused rows fail for different reasons: one lists a certificate that does not match
    // the radio's, the other lists none.
    const RadioFetchRow rows[] = {
        // A self-issued radio certificate listed among the CA certificates is pinned.
        {"pinned self-signed", &p.selfSignedServer, {p.selfSignedServer.certificatePem}, true},
        {"another self-signed", &p.ca, {p.serialZero.certificatePem}, false},
        {"no CA certificates", &p.serialZero, {}, false},
        {"CA-signed", &p.direct, {p.ca.certificatePem}, true},
    };
    for (const RadioFetchRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The server needs port 443 on loopback, so each row runs in a network of its own where
        // that port is free.
        RUN_IN_PRIVATE_NETWORK([&row] { return fetchFromRadio(row); });
    }
}

TEST(DiscoveryTrelliswareFetch, ConfigureWarnsOfUnverifiedOrUntrustedRadios)
{
    struct Row
    {
        RadioJson tls;
        // Null means that no warning at all is expected.
        const char* warning;
    };
    // The second row also lacks CA certificates but expects only the verifyPeers warning, as
    // turning verification off makes the list irrelevant. The third shows that any entry silences
    // the warning, even one that is not a real certificate.
    const Row rows[] = {
        {RadioJson::object(), "no caCertificates provided for trellisware - every radio fetch will fail"},
        {RadioJson{{"verifyPeers", false}}, "trellisware tls verifyPeers is off - radios are not verified"},
        {RadioJson{{"caCertificates", {"pem"}}}, nullptr},
    };
    for (const Row& row : rows)
    {
        CapturedLog log;
        // Given no executor and never started, so the warnings must come from configure itself.
        DiscoveryManager manager;
        ConfigurationObjects::DiscoveryConfiguration configuration;
        from_json(
            RadioJson{{"trellisware", {{"enabled", true}, {"security", {{"certificate", "c"}}}, {"tls", row.tls}}}},
            configuration);
        EXPECT_TRUE(manager.configure(&configuration));
        // Counts warnings of any text, so a second, unplanned one fails the row even when the
        // expected one is present.
        size_t warnings = 0;
        for (const auto& line : log.lines())
        {
            warnings += line.level == ILogger::lWarning ? 1 : 0;
        }
        EXPECT_EQ(row.warning != nullptr ? 1u : 0u, warnings) << row.tls.dump();
        if (row.warning != nullptr)
        {
            EXPECT_TRUE(log.contains(row.warning, ILogger::lWarning)) << row.tls.dump();
        }
    }
}

} // namespace
