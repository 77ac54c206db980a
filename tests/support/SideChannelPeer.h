#pragma once

#include "security/Transformer.h"
#include "support/Patience.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// The server's end of the encrypted UDP side channel, on 127.0.0.1: its own key and transformers from the
// same password, its own writing and reading of the datagram format. It records what arrives, echoes
// keepalives (unless told to fall silent), sends chosen ops, sessions and counters, and can close.
class SideChannelPeer
{
public:
    struct Options
    {
        std::string password; // hex; empty: datagrams in clear
        int cryptoType = 1;   // 1, 2 AES-256-CBC; 3, 4 ChaCha20
        uint16_t bytesInIvField = 0;
        uint64_t sessionId = 0;
    };

    struct Datagram
    {
        std::vector<uint8_t> raw;
        bool opened = false;
        uint8_t version = 0;
        uint8_t op = 0;
        uint64_t session = 0;
        uint32_t counter = 0;
        std::vector<uint8_t> payload;
        uint16_t sourcePort = 0;
    };

    explicit SideChannelPeer(const Options& options);
    ~SideChannelPeer();
    SideChannelPeer(const SideChannelPeer&) = delete;
    SideChannelPeer& operator=(const SideChannelPeer&) = delete;

    // Binds 127.0.0.1 on a system-chosen port and starts reading; false when keying or the socket fails.
    bool start();
    int port() const
    {
        return m_port;
    }
    // Stops reading and closes the socket: the port becomes unreachable.
    void close();

    void setEchoing(bool echoing)
    {
        m_echoing = echoing;
    }
    // While dropping, nothing that arrives is kept or answered and nothing is sent: a path gone dead.
    void setDropping(bool dropping)
    {
        m_dropping = dropping;
    }
    // Called on the reading thread with every datagram that opened, and where it came from; set before start.
    using Handler = std::function<void(const Datagram&, const sockaddr_storage&)>;
    void setHandler(Handler handler)
    {
        m_handler = std::move(handler);
    }

    std::vector<Datagram> received() const;
    size_t count(int op = -1) const;
    // Waits until at least n datagrams (of the op, or any) have arrived.
    bool waitFor(size_t n, int op = -1, int limitMs = kPatienceMs) const;
    void clear();

    // The datagram's bytes: header (version, 0, op, session, counter) and payload, sealed with the peer's key.
    std::vector<uint8_t> seal(uint8_t version, uint8_t op, uint64_t session, uint32_t counter,
                              const std::vector<uint8_t>& payload);
    bool open(const uint8_t* data, size_t length, Datagram& out);

    // Sends to where the last datagram came from (or to port on 127.0.0.1 when given).
    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool send(uint8_t op, uint64_t session, uint32_t counter, const std::vector<uint8_t>& payload);
    // Sealed with the next counter, to the given address.
    bool sendTo(const sockaddr_storage& destination, uint8_t op, uint64_t session, const std::vector<uint8_t>& payload);
    // The next counter of the peer's own, 4294967295 followed by 1.
    uint32_t nextCounter();
    void setCounter(uint32_t counter)
    {
        m_counter = counter;
    }
    void setDestinationPort(int port);

private:
    void readLoop();

    Options m_options;
    bool m_encrypted = false;
    std::unique_ptr<uint8_t[]> m_material;
    std::unique_ptr<Crypto::Transformer> m_encryptor;
    std::unique_ptr<Crypto::Transformer> m_decryptor;
    std::mutex m_cryptoLock;

    std::atomic<int> m_socket{-1};
    int m_port = -1;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_echoing{true};
    std::atomic<bool> m_dropping{false};
    Handler m_handler;
    std::thread m_thread;
    std::atomic<uint32_t> m_counter{0};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<Datagram> m_received;
    sockaddr_storage m_lastSource{};
    bool m_haveSource = false;
};
