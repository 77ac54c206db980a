/*
 * Plays the remote end of the datagram channel over a loopback UDP socket. start derives the key,
 * sets up both transformers, binds the socket and launches readLoop, which opens and records each
 * datagram, calls the handler and answers op 1 with op 2. Tests send from their own threads
 * through seal and the send methods. m_lock guards the records and the last source address, while
 * m_cryptoLock serialises the transformers, which the reading thread and the senders share.
 */
#include "SideChannelPeer.h"

#include "security/KeyDerivation.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {
void putBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    // Highest byte first: 0x0102 in 4 bytes becomes 00 00 01 02.
    for (int i = bytes - 1; i >= 0; --i)
    {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t getBigEndian(const uint8_t* in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}
} // namespace

SideChannelPeer::SideChannelPeer(const Options& options) : m_options(options)
{}

SideChannelPeer::~SideChannelPeer()
{
    close();
}

bool SideChannelPeer::start()
{
    if (!m_options.password.empty())
    {
        std::unique_ptr<uint8_t[]> key;
        if (!Crypto::aesKeyFromPasswordhexString(m_options.password.c_str(), key))
        {
            return false;
        }
        const auto algorithm =
            m_options.cryptoType <= 2 ? Crypto::Transformer::aAes256Cbc : Crypto::Transformer::aChaCha20;
        m_encryptor = Crypto::newEncryptor(algorithm, key.get(), 256);
        m_decryptor = Crypto::newDecryptor(algorithm, key.get(), 256);
        if (!m_encryptor || !m_decryptor)
        {
            return false;
        }
        // The pool gets half as many entries as the field has bytes: 32 gives 16. Below 2 that
        // would be zero entries, so no pool is set.
        if (m_options.bytesInIvField >= 2)
        {
            if (!Crypto::createRandomBytesFromPassphrase(key.get(), 32, m_options.bytesInIvField, m_material, nullptr,
                                                         nullptr) ||
                !m_encryptor->setIvPool(m_material.get(), m_options.bytesInIvField / 2) ||
                !m_decryptor->setIvPool(m_material.get(), m_options.bytesInIvField / 2))
            {
                return false;
            }
        }
        // Set only once keying has fully succeeded; from here on seal and open use the longer
        // header with a counter.
        m_encrypted = true;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads it back into local.
    socklen_t length = sizeof(local);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        return false;
    }
    m_port = ntohs(local.sin_port);
    m_socket = fd;
    // Must be set before the thread starts, or readLoop could see false and end at once.
    m_running = true;
    m_thread = std::thread(&SideChannelPeer::readLoop, this);
    return true;
}

void SideChannelPeer::close()
{
    // The thread is joined before the socket is closed, so readLoop never polls a closed
    // descriptor. The handler must not call this, since the reading thread can't join itself. A
    // second call finds no thread and -1, and does nothing.
    m_running = false;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    const int fd = m_socket.exchange(-1);
    if (fd >= 0)
    {
        ::close(fd);
    }
}

void SideChannelPeer::readLoop()
{
    uint8_t buffer[65536];
    while (m_running)
    {
        pollfd watched{m_socket, POLLIN, 0};
        // The 20 ms limit bounds how long close waits for the loop to notice m_running.
        if (::poll(&watched, 1, 20) <= 0)
        {
            continue;
        }
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof(source);
        const ssize_t got = ::recvfrom(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // The datagram has already been taken off the socket, so one that arrives while dropping
        // doesn't turn up later.
        if (got < 0 || m_dropping)
        {
            continue;
        }
        Datagram datagram;
        // The result is not checked here: a datagram that fails to open is still recorded, with
        // its raw bytes and opened false.
        open(buffer, static_cast<size_t>(got), datagram);
        datagram.sourcePort = ntohs(reinterpret_cast<sockaddr_in&>(source).sin_port);
        // Decided before the handler runs, so a handler that calls setEchoing affects the next
        // datagram, not this one.
        const bool echo = m_echoing && datagram.opened && datagram.op == 1;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_lastSource = source;
            m_haveSource = true;
            m_received.push_back(datagram);
        }
        m_arrived.notify_all();
        // The handler first: whoever the echo lets go on may count on what the handler learnt.
        if (datagram.opened && m_handler)
        {
            m_handler(datagram, source);
        }
        if (echo)
        {
            sendTo(source, 2, datagram.session, datagram.payload);
        }
    }
}

std::vector<SideChannelPeer::Datagram> SideChannelPeer::received() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

size_t SideChannelPeer::count(int op) const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Datagram& datagram : m_received)
    {
        // A negative op counts everything, even datagrams that didn't open; a given op counts
        // opened ones only.
        n += (op < 0 || (datagram.opened && datagram.op == op)) ? 1 : 0;
    }
    return n;
}

bool SideChannelPeer::waitFor(size_t n, int op, int limitMs) const
{
    // Runs with m_lock already held by the wait, so it counts for itself: calling count() here
    // would lock the same mutex twice.
    auto enough = [&] {
        size_t matching = 0;
        for (const Datagram& datagram : m_received)
        {
            matching += (op < 0 || (datagram.opened && datagram.op == op)) ? 1 : 0;
        }
        return matching >= n;
    };
    std::unique_lock<std::mutex> lock(m_lock);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(limitMs), enough);
}

void SideChannelPeer::clear()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_received.clear();
}

std::vector<uint8_t> SideChannelPeer::seal(uint8_t version, uint8_t op, uint64_t session, uint32_t counter,
                                           const std::vector<uint8_t>& payload)
{
    // Version is byte 0, a zero byte 1, op byte 2 and the session bytes 3 to 10. Only when
    // encrypted does a counter follow in bytes 11 to 14, so the payload starts at 15, or at 11 in
    // clear.
    std::vector<uint8_t> plain = {version, 0, op};
    putBigEndian(plain, session, 8);
    if (!m_encrypted)
    {
        plain.insert(plain.end(), payload.begin(), payload.end());
        return plain;
    }
    putBigEndian(plain, counter, 4);
    plain.insert(plain.end(), payload.begin(), payload.end());
    // Sized for the largest overhead, then cut to the length transform reports.
    std::vector<uint8_t> out(plain.size() + Crypto::Transformer::kMaxOverhead);
    const std::lock_guard<std::mutex> lock(m_cryptoLock);
    out.resize(m_encryptor->transform(plain.data(), plain.size(), 0, out.data()));
    return out;
}

bool SideChannelPeer::open(const uint8_t* data, size_t length, Datagram& out)
{
    out.raw.assign(data, data + length);
    std::vector<uint8_t> plain;
    if (m_encrypted)
    {
        plain.resize(length);
        const std::lock_guard<std::mutex> lock(m_cryptoLock);
        plain.resize(m_decryptor->transform(data, length, 0, plain.data()));
    }
    else
    {
        plain.assign(data, data + length);
    }
    const size_t header = m_encrypted ? 15 : 11;
    // Too short for the header: the fields keep their defaults and only raw is filled. An
    // encrypted plaintext of exactly 15 bytes passes, with an empty payload.
    if (plain.size() < header)
    {
        return false;
    }
    out.version = plain[0];
    out.op = plain[2];
    out.session = getBigEndian(plain.data() + 3, 8);
    out.counter = m_encrypted ? static_cast<uint32_t>(getBigEndian(plain.data() + 11, 4)) : 0;
    out.payload.assign(plain.begin() + static_cast<long>(header), plain.end());
    out.opened = true;
    return true;
}

void SideChannelPeer::setDestinationPort(int port)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.sin_port = htons(static_cast<uint16_t>(port));
    const std::lock_guard<std::mutex> lock(m_lock);
    // Lets a test send before anything has arrived; the next datagram recorded replaces this
    // address with its own source.
    std::memcpy(&m_lastSource, &destination, sizeof(destination));
    m_haveSource = true;
}

bool SideChannelPeer::sendRaw(const std::vector<uint8_t>& bytes)
{
    sockaddr_storage destination{};
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_haveSource)
        {
            return false;
        }
        // Copied out so that sendto runs without m_lock.
        destination = m_lastSource;
    }
    const int fd = m_socket;
    return fd >= 0 && !m_dropping &&
           ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof(sockaddr_in)) == static_cast<ssize_t>(bytes.size());
}

bool SideChannelPeer::send(uint8_t op, uint64_t session, uint32_t counter, const std::vector<uint8_t>& payload)
{
    // The caller's counter goes out as given and m_counter doesn't move, so a test can repeat or
    // skip values.
    return sendRaw(seal(1, op, session, counter, payload));
}

uint32_t SideChannelPeer::nextCounter()
{
    uint32_t current = m_counter.load();
    uint32_t next = 0;
    do
    {
        // Echoes and test threads may draw counters at once. If another thread got in first, the
        // exchange fails and reloads current, so next is worked out afresh and no two callers
        // share a value. From the initial 0 the first result is 1, and the wrap skips 0.
        next = current == 0xFFFFFFFFU ? 1U : current + 1U;
    } while (!m_counter.compare_exchange_weak(current, next));
    return next;
}

bool SideChannelPeer::sendTo(const sockaddr_storage& destination, uint8_t op, uint64_t session,
                             const std::vector<uint8_t>& payload)
{
    // The counter is used up even if dropping or a closed socket then prevents the send.
    const std::vector<uint8_t> bytes = seal(1, op, session, nextCounter(), payload);
    const int fd = m_socket;
    return fd >= 0 && !m_dropping &&
           ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof(sockaddr_in)) == static_cast<ssize_t>(bytes.size());
}
