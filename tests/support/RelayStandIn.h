#pragma once

#include "support/SideChannelPeer.h"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// A relay server for tests of the relay link: TLS over TCP on 127.0.0.1 or ::1 (a port of the
// system's choosing, kept across restarts), one connection at a time unless told to serve several.
// It answers nothing on its own; the test makes it send messages, bad headers or garbage, close with
// or without close_notify, stall a handshake or request TLS key updates, and reads what the client
// sent. Commands (send, close) go to every connection it holds.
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
        // Serve each connection on a thread of its own: server tokens are unique across connections and
        // op 9 reaches the same stream id's registrations on every connection.
        bool multipleConnections = false;
        // Own a side channel peer on 127.0.0.1 and offer it (op 16, a session per connection) after every
        // handshake. Op 9 then goes to a connection over the side channel once it has sent op 17 (echoed)
        // and the peer knows where its datagrams come from; data arriving over the side channel is forwarded
        // like data arriving over TLS.
        bool offerSideChannel = false;
        int keepaliveIntervalSecs = 5;
    };
    static constexpr const char* kStreamingPassword = "00112233445566778899AABBCCDDEEFF0123456789abcdef";

    struct Message
    {
        uint8_t version = 0;
        uint16_t op = 0;
        uint32_t transactionId = 0;
        std::string payload;
        int connection = 0; // the connection's number, from 1 in the order of handshakes
        // Whether stream data is looped back to its sender, as set when the message was recorded: a test
        // that changes the setting once it sees a message does not change what that message does.
        bool looping = false;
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
        return m_connected.load() > 0;
    }
    int connectionCount() const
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

    // With offerSideChannel: a dead side channel (nothing in or out while on), and how stream data went
    // out to the connections (over UDP counting what a dead channel lost) and came in over the side channel.
    void setDroppingUdp(bool dropping);
    size_t dataSentOverUdp() const
    {
        return m_udpDataOut.load();
    }
    size_t dataSentOverTls() const
    {
        return m_tlsDataOut.load();
    }
    size_t dataReceivedOverUdp() const
    {
        return m_udpDataIn.load();
    }
    // Whether the numbered connection has switched stream data to the side channel and been heard on it.
    bool sideChannelInUse(int connection) const;
    int sideChannelPort() const
    {
        return m_sideChannel ? m_sideChannel->port() : 0;
    }

    // The 32 bytes of keying material of the latest connection, as both ends export them.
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

    // One connection's state shared with the other connections and the side channel; under m_lock.
    struct Connection
    {
        int number = 0;
        std::deque<Command> commands;
        std::string material;
        uint16_t sessionId = 0;
        bool udpEnabled = false;
        bool haveUdpAddress = false;
        sockaddr_storage udpAddress{};
    };
    struct Registration
    {
        uint16_t serverToken;
        std::string streamId;
        Connection* connection;
    };

    void run();
    void serve(int fd);
    bool writeAll(SSL* ssl, int fd, const std::string& bytes);
    void answer(SSL* ssl, int fd, Connection& connection, const Message& message);
    void answerParsed(SSL* ssl, int fd, Connection& connection, const Message& message, const nlohmann::json& body);
    // Hands payload (server token first) to the other registrations of the sender's stream id, and back
    // to the sender too when looping.
    void forward(SSL* ssl, int fd, const Connection* from, const std::string& payload, bool looping);
    void onSideChannelDatagram(const SideChannelPeer::Datagram& datagram, const sockaddr_storage& source);
    bool post(Command command);
    void wake();
    void openListener();

    Options m_options;
    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::vector<std::thread> m_servers; // with multipleConnections; the accepting thread's until stop
    std::atomic<bool> m_running{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_keyUpdates{0};
    std::atomic<int> m_lastVersion{0};
    std::atomic<int> m_connected{0};
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<Message> m_received;
    std::string m_serverName;

    std::string m_material;
    std::string m_registrationResult = "OK";
    std::atomic<bool> m_answering{true};
    std::atomic<bool> m_echoingUdpSwitches{true};
    std::atomic<bool> m_loopingStreams{false};
    std::vector<Registration> m_registrations;
    uint16_t m_lastServerToken = 0;
    uint16_t m_lastSession = 100;

    std::unique_ptr<SideChannelPeer> m_sideChannel;
    std::atomic<size_t> m_udpDataOut{0};
    std::atomic<size_t> m_tlsDataOut{0};
    std::atomic<size_t> m_udpDataIn{0};
};
