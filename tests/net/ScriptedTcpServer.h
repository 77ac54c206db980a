#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <vector>

// A TCP server on 127.0.0.1 (system-chosen port) that plays one script on every connection it
// accepts, one connection at a time, for tests of HTTP clients. With a TLS context it runs the
// server side of a handshake first. Everything it heard is kept for the test to inspect.
class ScriptedTcpServer
{
public:
    struct Step
    {
        enum Kind
        {
            // Reads until a blank line ends the request (or the peer closes, or a minute passes).
            kReadRequest,
            kSend,
            kPauseMs,
            // One byte of text every value ms until the peer goes away or the server stops.
            kDripMs,
            // Waits until the peer closes or the server stops.
            kHold
        };
        Kind kind;
        std::string bytes;
        int value = 0;
    };

    static Step readRequest()
    {
        return {Step::kReadRequest, {}, 0};
    }
    static Step send(std::string bytes)
    {
        return {Step::kSend, std::move(bytes), 0};
    }
    static Step pauseMs(int ms)
    {
        return {Step::kPauseMs, {}, ms};
    }
    static Step dripMs(int ms)
    {
        return {Step::kDripMs, {}, ms};
    }
    static Step hold()
    {
        return {Step::kHold, {}, 0};
    }

    // The context (when given) must outlive the server; the server takes its own reference.
    explicit ScriptedTcpServer(std::vector<Step> script, SSL_CTX* tls = nullptr);
    ~ScriptedTcpServer();
    ScriptedTcpServer(const ScriptedTcpServer&) = delete;
    ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

    bool isListening() const
    {
        return m_listener >= 0;
    }
    int port() const
    {
        return m_port;
    }
    int connections() const
    {
        return m_connections.load();
    }
    int handshakes() const
    {
        return m_handshakes.load();
    }
    // What the first connection sent before its request ended.
    std::string firstRequest() const;
    // The subject line of the client certificate of the last handshake, empty when none.
    std::string lastClientCertificateSubject() const;

private:
    class Connection;
    void serve();
    void play(Connection& connection);

    std::vector<Step> m_script;
    SSL_CTX* m_tls = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_handshakes{0};
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::string m_clientSubject;
    std::thread m_thread;
};

// Whether a program can be run from the PATH.
bool programIsAvailable(const char* name);
// Descriptors and threads of this process, for leak checks.
int openDescriptorCount();
int threadCount();
