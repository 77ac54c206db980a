#pragma once

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// A relay server for tests of the relay link: TLS over TCP on 127.0.0.1 or ::1 (a port of the
// system's choosing, kept across restarts), one connection at a time. It answers nothing on its
// own; the test makes it send messages, bad headers or garbage, close with or without
// close_notify, stall a handshake or request TLS key updates, and reads what the client sent.
class RelayStandIn
{
public:
    struct Options
    {
        int family = AF_INET;
        std::string certificatePem;
        std::string keyPem;
        std::vector<std::string> chainPems; // sent after the certificate
        int maxVersion = 0;                 // e.g. TLS1_1_VERSION; 0 for the library's highest
        int minVersion = 0;
        bool stallHandshake = false; // accept connections and never answer them
        bool keyUpdates = false;     // request a key update and send a hello every few milliseconds
        // Answer as a relay server does: op 1 with a signed op 2 (server tokens from 1 on every
        // connection), op 3 with op 4, op 10 with op 11, ops 17 and 18 echoed, op 9 forwarded to the
        // connection's other registrations of the same stream id.
        bool peer = false;
        // Keep what the client sent for received(); off for long runs.
        bool keepReceived = true;
    };

    struct Message
    {
        uint8_t version = 0;
        uint16_t op = 0;
        uint32_t transactionId = 0;
        std::string payload;
    };

    explicit RelayStandIn(Options options);
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    int port() const
    {
        return m_port;
    }
    // Listens again on the same port after stop.
    void start();
    // Closes the listening socket and any connection (without close_notify).
    void stop();

    // A message with a big-endian header; version and length as given (length defaults to the payload's).
    static std::string frame(uint16_t op, uint32_t transactionId, const std::string& payload, uint8_t version = 1,
                             int lengthOverride = -1);
    // Application bytes on the current connection; false when there is none.
    bool send(const std::string& bytes);
    // Raw bytes on the TCP socket, outside TLS (a garbage record).
    bool sendRaw(const std::string& bytes);
    // Ends the current connection, with close_notify or by a bare close.
    void closeConnection(bool closeNotify);

    int accepted() const
    {
        return m_accepted.load();
    }
    int handshakes() const
    {
        return m_handshakes.load();
    }
    int keyUpdatesDone() const
    {
        return m_keyUpdates.load();
    }
    bool connected() const
    {
        return m_connected.load();
    }
    std::string lastServerName() const;
    int lastVersion() const
    {
        return m_lastVersion.load();
    }
    std::vector<Message> received() const;
    // The received messages of one op.
    std::vector<Message> received(uint16_t op) const;
    size_t count(uint16_t op) const;
    void clearReceived();

    // Switches of the peer. Result text of registrations ("OK"); silence (no answer at all, so
    // requests time out); echo of ops 17 and 18; forwarding of op 9 back to its own sender too.
    void setRegistrationResult(const std::string& result);
    void setAnswering(bool answering);
    void setEchoingUdpSwitches(bool echoing);
    void setLoopingStreams(bool looping);

    // The 32 bytes of keying material of the current connection, as both ends export them.
    std::string keyingMaterial() const;
    // Upper-case hex of a SHA-256 signature over bytes with the stand-in's key (or the given one).
    std::string signHex(const std::string& bytes, const std::string& certificatePem = {},
                        const std::string& keyPem = {}) const;
    // The block an op 2 signature covers: both tokens little-endian, then the keying material.
    static std::string registrationBlock(uint16_t clientToken, uint16_t serverToken, const std::string& material);

private:
    struct Command
    {
        enum Kind
        {
            Send,
            SendRaw,
            Close,
            CloseNotify
        } kind;
        std::string bytes;
    };

    void run();
    void serve(int fd);
    bool writeAll(SSL* ssl, int fd, const std::string& bytes);
    void answer(SSL* ssl, int fd, const Message& message);
    void answerParsed(SSL* ssl, int fd, const Message& message, const nlohmann::json& body);
    bool post(Command command);
    void openListener();

    Options m_options;
    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_keyUpdates{0};
    std::atomic<int> m_lastVersion{0};
    std::atomic<bool> m_connected{false};
    mutable std::mutex m_lock;
    std::deque<Command> m_commands;
    std::vector<Message> m_received;
    std::string m_serverName;

    std::string m_material;
    std::string m_registrationResult = "OK";
    std::atomic<bool> m_answering{true};
    std::atomic<bool> m_echoingUdpSwitches{true};
    std::atomic<bool> m_loopingStreams{false};
    // The current connection's registrations: server token to stream id.
    std::vector<std::pair<uint16_t, std::string>> m_registrations;
};
