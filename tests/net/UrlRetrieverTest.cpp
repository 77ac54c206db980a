#include "net/UrlRetriever.h"

#include "ScriptedTcpServer.h"
#include "support/CapturingLogger.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <ostream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
using Server = ScriptedTcpServer;
using Step = ScriptedTcpServer::Step;
using Clock = std::chrono::steady_clock;

// A budget no fetch that ends on its own comes near, however busy the machine.
constexpr uint32_t kUnreachedBudgetMs = 10 * 60000; // beyond every patient wait of the tests

// A budget and pauses that no cancel comes near.
UrlRetriever::Timing longBudget()
{
    UrlRetriever::Timing timing;
    timing.budgetMs = kUnreachedBudgetMs;
    timing.pauseStepMs = kUnreachedBudgetMs;
    timing.pauseMaxMs = kUnreachedBudgetMs;
    return timing;
}

const std::string kExpectedRequest = "GET /cfg HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n"
                                     "User-Agent: Corvaxa Labs Vocade\r\n"
                                     "Accept: */*\r\n"
                                     "Cache-Control: max-age=0\r\n"
                                     "\r\n";

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the completion callback saw, recorded on the fetch thread.
class Completion
{
public:
    UrlRetriever::CompletionCb callback()
    {
        return [this](UrlRetriever* retriever) {
            const std::lock_guard<std::mutex> guard(m_lock);
            ++m_count;
            m_status = retriever->getHttpStatus();
            m_body.assign(retriever->getBody(), retriever->getBodySize());
            m_terminated = retriever->getBody()[retriever->getBodySize()] == '\0';
            m_elapsedMs = msSince(m_start);
            m_done.notify_all();
        };
    }
    void started()
    {
        m_start = Clock::now();
    }
    bool wait(int limitMs = kPatienceMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_done.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_count > 0; });
    }
    int count() const
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }
    int status() const
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_status;
    }
    std::string body() const
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_body;
    }
    bool terminated() const
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_terminated;
    }
    long long elapsedMs() const
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_elapsedMs;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_done;
    int m_count = 0;
    int m_status = -1;
    std::string m_body;
    bool m_terminated = false;
    long long m_elapsedMs = 0;
    Clock::time_point m_start = Clock::now();
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string response(const std::string& headers, const std::string& body = "")
{
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

const std::string& mebibyte()
{
    static const std::string body(UrlRetriever::kMaxBodyBytes, 'b');
    return body;
}

enum class Target
{
    kHostAndPort,
    // No host or port: the URI carries the whole URL.
    kUrlInUri,
    kRefusedPort
};

struct FetchRow
{
    FetchRow(const char* name, std::vector<Step> steps) : label(name), script(std::move(steps))
    {}

    const char* label;
    std::vector<Step> script;
    Target target = Target::kHostAndPort;
    // "{PORT}" is the server's port, "{OTHER}" a bystander server's.
    std::string uri = "/cfg";
    int status = 200;
    std::string body;
    bool checkRequest = false;
    // An error line that must have been logged.
    std::string errorLine;
    UrlRetriever::Timing timing{};
    // The fetch ends on its own: its budget is then one it must never reach (no waiting on a stalled
    // peer). Otherwise only the budget in timing ends it.
    bool early = true;
    int attempts = 1;
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const FetchRow& row, std::ostream* out)
{
    *out << row.label;
}

std::vector<FetchRow> fetchRows()
{
    std::vector<FetchRow> rows;
    auto add = [&rows](FetchRow row) { rows.push_back(std::move(row)); };
    const auto reply = [](std::vector<std::string> parts) {
        std::vector<Step> script{Server::readRequest()};
        for (std::string& part : parts)
        {
            script.push_back(Server::send(std::move(part)));
        }
        return script;
    };
    // Ample for the connection and the server's first bytes even on a starved machine; the fetch ends only
    // when it runs out.
    UrlRetriever::Timing shortBudget;
    shortBudget.budgetMs = 3000;

    {
        FetchRow row{"ExactRequestAndBody", reply({response("Content-Length: 5\r\n", "hello")})};
        row.body = "hello";
        row.checkRequest = true;
        add(row);
    }
    {
        FetchRow row{"NoContentLength", reply({response("Content-Type: text/plain\r\n")})};
        add(row);
    }
    {
        FetchRow row{"ContentLengthZero", reply({response("content-length: 0\r\n")})};
        add(row);
    }
    {
        FetchRow row{"HeaderOverThreeReads",
                     {Server::readRequest(), Server::send("HTTP/1.1 200 OK\r\nCon"), Server::pauseMs(40),
                      Server::send("tent-Length: 3\r\n"), Server::pauseMs(40), Server::send("\r\nabc")}};
        row.body = "abc";
        add(row);
    }
    {
        FetchRow row{"BodyOverSeveralReads",
                     {Server::readRequest(), Server::send(response("Content-Length: 6\r\n", "ab")), Server::pauseMs(40),
                      Server::send("cd"), Server::pauseMs(40), Server::send("ef")}};
        row.body = "abcdef";
        add(row);
    }
    {
        FetchRow row{"BytesPastTheBodyIgnored", reply({response("Content-Length: 3\r\n", "abcdef")})};
        row.body = "abc";
        add(row);
    }
    {
        FetchRow row{"ClosedBeforeTheBodyEnds", reply({response("Content-Length: 10\r\n", "abc")})};
        row.errorLine = "HTTP read failure";
        add(row);
    }
    {
        FetchRow row{"ChunkedGivesEmpty",
                     reply({response("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n")})};
        add(row);
    }
    {
        FetchRow row{
            "RedirectIsJustItsStatus",
            reply({"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{OTHER}/moved\r\nContent-Length: 0\r\n\r\n"})};
        row.status = 302;
        add(row);
    }
    {
        FetchRow row{"BodyOfExactlyTheLimit",
                     reply({response("Content-Length: " + std::to_string(mebibyte().size()) + "\r\n", mebibyte())})};
        row.body = mebibyte();
        add(row);
    }
    {
        // The server then stalls: only a reader that stopped at once calls back early.
        FetchRow row{"BodyAboveTheLimit",
                     {Server::readRequest(),
                      Server::send(response("Content-Length: " + std::to_string(mebibyte().size() + 1) + "\r\n", "bb")),
                      Server::hold()}};
        row.errorLine = "Content-Length above the limit";
        add(row);
    }
    {
        FetchRow row{"EndlessHeaderFailsAtTheLimit",
                     {Server::readRequest(), Server::send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a')),
                      Server::hold()}};
        row.status = 0;
        row.errorLine = "HTTP parsing failure: header above";
        add(row);
    }
    {
        std::string header = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; header.size() <= UrlRetriever::kMaxHeaderBytes; ++i)
        {
            header += "X-" + std::to_string(i) + ": " + std::string(1500, 'v') + "\r\n";
        }
        FetchRow row{"ManyLongHeaderLinesFailAtTheLimit",
                     {Server::readRequest(), Server::send(header), Server::hold()}};
        row.status = 0;
        row.errorLine = "HTTP parsing failure: header above";
        add(row);
    }
    {
        FetchRow row{"MalformedResponse", reply({"HTTP/2 200 OK\r\nContent-Length: 1\r\n\r\nx"})};
        row.status = 0;
        row.errorLine = "HTTP parsing failure: general failure";
        add(row);
    }
    for (const std::pair<const char*, std::string>& bad :
         {std::pair<const char*, std::string>{"ContentLengthLetters", "abc"},
          {"ContentLengthNegative", "-1"},
          {"ContentLengthEmpty", ""},
          {"ContentLength64Digits", std::string(64, '1')}})
    {
        FetchRow row{bad.first,
                     {Server::readRequest(), Server::send(response("Content-Length: " + bad.second + "\r\n", "abc")),
                      Server::hold()}};
        row.errorLine = "is not a length";
        add(row);
    }
    {
        FetchRow row{"ContentLength63Digits",
                     {Server::readRequest(),
                      Server::send(response("Content-Length: " + std::string(63, '9') + "\r\n", "a")), Server::hold()}};
        row.errorLine = "Content-Length above the limit";
        add(row);
    }
    {
        FetchRow row{"SilentAfterAccept", {Server::hold()}};
        row.status = 0;
        row.timing = shortBudget;
        row.early = false;
        add(row);
    }
    {
        FetchRow row{"OneBytePer200Ms", {Server::readRequest(), Server::dripMs(200)}};
        row.status = 0;
        row.timing = shortBudget;
        row.early = false;
        add(row);
    }
    {
        FetchRow row{"StalledBody",
                     {Server::readRequest(), Server::send(response("Content-Length: 9\r\n", "abc")), Server::hold()}};
        row.timing = shortBudget;
        row.early = false;
        add(row);
    }
    {
        FetchRow row{"FullUrlInTheUri", reply({response("Content-Length: 2\r\n", "ok")})};
        row.target = Target::kUrlInUri;
        row.uri = "http://127.0.0.1:{PORT}/cfg?x=1&y=2#top";
        row.body = "ok";
        row.checkRequest = true;
        add(row);
    }
    {
        FetchRow row{"HttpsSchemeDoesNotChooseTls", reply({response("Content-Length: 2\r\n", "ok")})};
        row.target = Target::kUrlInUri;
        row.uri = "https://127.0.0.1:{PORT}/cfg";
        row.body = "ok";
        row.checkRequest = true;
        add(row);
    }
    {
        // A target that would add lines to the request is never sent.
        FetchRow row{"LineBreakInTheTarget", reply({response("Content-Length: 2\r\n", "ok")})};
        row.uri = "/cfg HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /other";
        row.status = 0;
        row.errorLine = "host or request target holds blanks or control characters";
        row.attempts = 0;
        add(row);
    }
    {
        FetchRow row{"RefusedPort", {}};
        row.target = Target::kRefusedPort;
        row.status = 0;
        row.errorLine = "connect() failed";
        // The pause after the first attempt is ten minutes: only the end of the budget cuts it short before
        // the patient wait ends.
        row.timing = shortBudget;
        row.timing.pauseStepMs = kUnreachedBudgetMs;
        row.timing.pauseMaxMs = kUnreachedBudgetMs;
        row.early = false;
        add(row);
    }
    return rows;
}

class UrlRetrieverFetchTest : public ::testing::TestWithParam<FetchRow>
{
};

TEST_P(UrlRetrieverFetchTest, Fetch)
{
    const FetchRow& row = GetParam();
    CapturedLog log;
    ScriptedTcpServer server(row.script);
    ScriptedTcpServer bystander({Server::readRequest(), Server::send(response("Content-Length: 1\r\n", "z"))});
    ASSERT_TRUE(server.isListening());
    ASSERT_TRUE(bystander.isListening());

    const std::string uri = replaceAll(replaceAll(row.uri, "{PORT}", std::to_string(server.port())), "{OTHER}",
                                       std::to_string(bystander.port()));
    auto retriever = std::make_unique<UrlRetriever>();
    Completion completion;
    retriever->setCompletionCb(completion.callback());
    UrlRetriever::Timing timing = row.timing;
    if (row.early)
    {
        timing.budgetMs = kUnreachedBudgetMs;
    }
    retriever->setTiming(timing);
    retriever->setUri(uri.c_str());
    if (row.target == Target::kHostAndPort)
    {
        retriever->setHost("127.0.0.1");
        retriever->setPort(server.port());
    }
    else if (row.target == Target::kRefusedPort)
    {
        retriever->setHost("127.0.0.1");
        retriever->setPort(reserveLoopbackPort(AF_INET, SOCK_STREAM));
    }
    completion.started();
    ASSERT_TRUE(retriever->beginFetch());
    // An early fetch has ten minutes of budget: one that waited on the peer until the budget ran out is
    // still waiting when the patient wait ends.
    ASSERT_TRUE(completion.wait(row.early ? kPatienceMs : static_cast<int>(timing.budgetMs) + kPatienceMs))
        << "no callback";

    EXPECT_EQ(completion.status(), row.status);
    EXPECT_EQ(completion.body().size(), row.body.size());
    EXPECT_TRUE(completion.body() == row.body);
    EXPECT_TRUE(completion.terminated());
    if (row.checkRequest)
    {
        EXPECT_EQ(server.firstRequest(), kExpectedRequest);
    }
    if (!row.errorLine.empty())
    {
        EXPECT_TRUE(log.contains(row.errorLine, ILogger::lError)) << row.errorLine;
    }
    if (!row.early)
    {
        // The peer never ends the fetch: the budget did, once it ran out.
        EXPECT_GE(completion.elapsedMs(), timing.budgetMs - 50);
    }
    char self[32];
    std::snprintf(self, sizeof(self), "{%p}", static_cast<void*>(retriever.get()));
    EXPECT_EQ(log.count(std::string(self) + " trying connection to '127.0.0.1'"), static_cast<size_t>(row.attempts));
    EXPECT_EQ(bystander.connections(), 0);

    retriever.reset();
    EXPECT_EQ(completion.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlRetrieverFetchTest, ::testing::ValuesIn(fetchRows()),
                         [](const ::testing::TestParamInfo<FetchRow>& info) { return std::string(info.param.label); });

// A refused connection is tried again after pauses that grow by the step.
TEST(UrlRetrieverTest, RefusedConnectionIsTriedAgainAfterGrowingPauses)
{
    CapturedLog log;
    UrlRetriever retriever;
    Completion completion;
    UrlRetriever::Timing timing = longBudget();
    timing.pauseStepMs = 200;
    retriever.setTiming(timing);
    retriever.setCompletionCb(completion.callback());
    retriever.setHost("127.0.0.1");
    retriever.setPort(reserveLoopbackPort(AF_INET, SOCK_STREAM));
    retriever.setUri("/");
    ASSERT_TRUE(retriever.beginFetch());
    // The third attempt failed; the cancel ends the pause after it.
    ASSERT_TRUE(patiently([&] { return log.contains("pause for 600 before connection"); }));
    retriever.cancel();
    char self[32];
    std::snprintf(self, sizeof(self), "{%p}", static_cast<void*>(&retriever));
    EXPECT_EQ(log.count(std::string(self) + " trying connection to '127.0.0.1'"), 3u);
    for (const char* pause : {"pause for 200 before", "pause for 400 before", "pause for 600 before"})
    {
        EXPECT_EQ(log.count(pause), 1u) << pause;
    }
    EXPECT_EQ(log.count("connect() failed", ILogger::lError), 3u);
    EXPECT_EQ(completion.count(), 1);
    EXPECT_EQ(completion.status(), 0);
}

TEST(UrlRetrieverTest, ResultsBeforeAnyFetch)
{
    UrlRetriever retriever;
    EXPECT_EQ(retriever.getHttpStatus(), 0);
    EXPECT_EQ(retriever.getBodySize(), 0u);
    EXPECT_STREQ(retriever.getBody(), "");
    int context = 0;
    retriever.setApplicationCtx(&context);
    EXPECT_EQ(retriever.getApplicationCtx(), &context);
}

TEST(UrlRetrieverTest, OneFetchPerRetriever)
{
    ScriptedTcpServer server({Server::readRequest(), Server::send(response("Content-Length: 1\r\n", "a"))});
    UrlRetriever retriever;
    Completion completion;
    retriever.setCompletionCb(completion.callback());
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/");
    ASSERT_TRUE(retriever.beginFetch());
    EXPECT_FALSE(retriever.beginFetch());
    ASSERT_TRUE(completion.wait());
    retriever.cancel();
    EXPECT_EQ(completion.count(), 1);
}

TEST(UrlRetrieverTest, NameResolvesThroughTheResolver)
{
    ScriptedTcpServer server({Server::readRequest(), Server::send(response("Content-Length: 4\r\n", "name"))});
    UrlRetriever retriever;
    Completion completion;
    retriever.setCompletionCb(completion.callback());
    retriever.setHost("localhost");
    retriever.setPort(server.port());
    retriever.setUri("/");
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.status(), 200);
    EXPECT_EQ(completion.body(), "name");
    EXPECT_NE(server.firstRequest().find("Host: localhost\r\n"), std::string::npos);
}

TEST(UrlRetrieverTest, UriWithoutHostOrUrlFailsWithStatusZero)
{
    CapturedLog log;
    UrlRetriever retriever;
    Completion completion;
    // The pause after the failed attempt is ten minutes; the end of the budget cuts it short and ends the fetch.
    UrlRetriever::Timing timing = longBudget();
    timing.budgetMs = 3000;
    retriever.setTiming(timing);
    retriever.setCompletionCb(completion.callback());
    retriever.setUri("/cfg");
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(completion.wait(static_cast<int>(timing.budgetMs) + kPatienceMs)) << "no callback";
    EXPECT_EQ(completion.count(), 1);
    EXPECT_EQ(completion.status(), 0);
    EXPECT_EQ(completion.body(), "");
    EXPECT_EQ(log.count("getaddrinfo('') failed", ILogger::lError), 1u);
}

TEST(UrlRetrieverTest, PythonHttpServer)
{
    if (!programIsAvailable("python3"))
    {
        GTEST_SKIP() << "python3 is not installed";
    }
    char directory[] = "/tmp/urlRetrieverXXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string content = "{\"groups\":[1,2,3]}";
    {
        std::ofstream file(std::string(directory) + "/cfg.json");
        file << content;
    }

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string directoryArgument = directory;
    std::vector<std::string> arguments = {"python3", "-u",        "-m",          "http.server",    "0",
                                          "--bind",  "127.0.0.1", "--directory", directoryArgument};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);

    // "Serving HTTP on 127.0.0.1 port N (...) ...": the whole line is read and the pipe kept open,
    // since the server ends when it cannot write its banner.
    std::string banner;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n')
    {
        banner += c;
    }
    const size_t at = banner.find(" port ");
    const int port = at != std::string::npos ? std::atoi(banner.c_str() + at + 6) : 0;

    Completion completion;
    if (port > 0)
    {
        UrlRetriever retriever;
        retriever.setCompletionCb(completion.callback());
        retriever.setHost("127.0.0.1");
        retriever.setPort(port);
        retriever.setUri("/cfg.json");
        EXPECT_TRUE(retriever.beginFetch());
        EXPECT_TRUE(completion.wait());
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(output[0]);
    std::remove((std::string(directory) + "/cfg.json").c_str());
    ::rmdir(directory);

    ASSERT_GT(port, 0) << banner;
    EXPECT_EQ(completion.status(), 200) << banner;
    EXPECT_EQ(completion.body(), content);
}

// Nothing to stop: cancel and the destructor return without calling back.
TEST(UrlRetrieverCancelTest, NeverBegunReturnsAtOnce)
{
    Completion completion;
    {
        UrlRetriever retriever;
        retriever.setCompletionCb(completion.callback());
        retriever.setHost("127.0.0.1");
        retriever.setPort(1);
        retriever.cancel();
        retriever.cancel();
    }
    EXPECT_EQ(completion.count(), 0);
}

// Begins a fetch with a long budget, cancels it once it is stuck, and checks the cancel returned before
// the budget ran out and the callback came exactly once.
template <typename Stuck> void expectPromptCancel(UrlRetriever& retriever, Completion& completion, Stuck stuck)
{
    retriever.setTiming(longBudget());
    retriever.setCompletionCb(completion.callback());
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(patiently(stuck));
    EXPECT_EQ(completion.count(), 0);
    // The budget is ten minutes: a cancel that waited for it is still waiting when the patient wait ends.
    EXPECT_TRUE(returnsUnaided([&] { retriever.cancel(); }, [] {})) << "cancel waited for the budget";
    EXPECT_EQ(completion.count(), 1);
    EXPECT_EQ(completion.status(), 0);
    EXPECT_EQ(completion.body(), "");
    retriever.cancel();
    EXPECT_EQ(completion.count(), 1);
}

TEST(UrlRetrieverCancelTest, InASilentRead)
{
    ScriptedTcpServer server({Server::readRequest(), Server::hold()});
    UrlRetriever retriever;
    Completion completion;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/");
    // The server read the request: the retriever waits for an answer that never comes.
    expectPromptCancel(retriever, completion, [&] { return !server.firstRequest().empty(); });
    EXPECT_EQ(server.connections(), 1);
}

TEST(UrlRetrieverCancelTest, InAPause)
{
    CapturedLog log;
    UrlRetriever retriever;
    Completion completion;
    retriever.setHost("127.0.0.1");
    retriever.setPort(reserveLoopbackPort(AF_INET, SOCK_STREAM));
    retriever.setUri("/");
    expectPromptCancel(retriever, completion, [&] {
        return log.contains("pause for " + std::to_string(kUnreachedBudgetMs) + " before connection");
    });
}

TEST(UrlRetrieverCancelTest, FromItsOwnCallback)
{
    ScriptedTcpServer server({Server::readRequest(), Server::send(response("Content-Length: 1\r\n", "a"))});
    UrlRetriever retriever;
    std::atomic<bool> returned{false};
    retriever.setCompletionCb([&returned](UrlRetriever* self) {
        self->cancel();
        returned.store(true);
    });
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/");
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(patiently([&] { return returned.load(); }));
    EXPECT_EQ(retriever.getHttpStatus(), 200);
}

TEST(UrlRetrieverCancelTest, DeletedInItsCallback)
{
    ScriptedTcpServer server({Server::readRequest(), Server::send(response("Content-Length: 2\r\n", "ok"))});
    const int threadsBefore = threadCount();
    std::atomic<bool> deleted{false};
    std::string body;
    auto* retriever = new UrlRetriever();
    retriever->setCompletionCb([&](UrlRetriever* self) {
        body.assign(self->getBody(), self->getBodySize());
        delete self;
        deleted.store(true);
    });
    retriever->setHost("127.0.0.1");
    retriever->setPort(server.port());
    retriever->setUri("/");
    ASSERT_TRUE(retriever->beginFetch());
    ASSERT_TRUE(patiently([&] { return deleted.load(); }));
    EXPECT_EQ(body, "ok");
    EXPECT_TRUE(patiently([&] { return threadCount() == threadsBefore; }));
}

// Twenty fetches at once, each cancelled at a random moment that races its completion.
TEST(UrlRetrieverConcurrencyTest, CancelsRaceCompletions)
{
    ScriptedTcpServer server({Server::readRequest(), Server::send(response("Content-Length: 4\r\n", "data"))});
    // Counted once the server runs, so that helper threads the runtime starts with the first thread
    // are in the count already.
    const int descriptorsBefore = openDescriptorCount();
    const int threadsBefore = threadCount();
    {
        constexpr int kCount = 20;
        std::vector<std::unique_ptr<UrlRetriever>> retrievers;
        std::vector<std::unique_ptr<Completion>> completions;
        for (int i = 0; i < kCount; ++i)
        {
            retrievers.push_back(std::make_unique<UrlRetriever>());
            completions.push_back(std::make_unique<Completion>());
            retrievers.back()->setCompletionCb(completions.back()->callback());
            retrievers.back()->setHost("127.0.0.1");
            retrievers.back()->setPort(server.port());
            retrievers.back()->setUri("/");
        }
        for (auto& retriever : retrievers)
        {
            ASSERT_TRUE(retriever->beginFetch());
        }
        std::mt19937 random(20);
        std::vector<std::thread> cancellers;
        for (auto& retriever : retrievers)
        {
            const int delayMs = static_cast<int>(random() % 30);
            UrlRetriever* target = retriever.get();
            cancellers.emplace_back([target, delayMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                target->cancel();
            });
        }
        for (std::thread& canceller : cancellers)
        {
            canceller.join();
        }
        for (int i = 0; i < kCount; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(completions[static_cast<size_t>(i)]->count(), 1);
            const int status = completions[static_cast<size_t>(i)]->status();
            const std::string body = completions[static_cast<size_t>(i)]->body();
            EXPECT_TRUE((status == 200 && body == "data") || body.empty()) << status << " " << body;
        }
        retrievers.clear();
    }
    EXPECT_TRUE(patiently([&] { return threadCount() == threadsBefore; }));
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}
} // namespace
