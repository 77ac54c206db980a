#pragma once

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
};
