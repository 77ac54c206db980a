/*
 * Carries datagrams to and from one server over UDP, optionally encrypted with a key derived from
 * a shared password. Outgoing payloads are sealed on the caller's thread, put into a bounded ring
 * under m_lock and written to the socket by a sender thread. The reader thread runs the
 * connection: it sets the socket up, starts and stops the sender, polls for datagrams and rebuilds
 * the socket after a failure or a dead path. Incoming datagrams pass the tests in handleDatagram
 * before the receiver gets them. Most settings are read without a lock, so they belong before
 * start.
 */
#include "net/relay/SharedKeyUdpStreamer.h"

#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "runtime/ILogger.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TextUtils.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr int kPauseSliceMs = 100;
constexpr int kReadWaitMs = 3600 * 1000;
constexpr size_t kSourceAreaBytes = 128;
constexpr size_t kMinEncryptedBytes = 17;
// Room the scratch buffer gets beyond the payload, for the header encrypted with it and whatever
// the cipher adds: a payload of 160 bytes asks for 207.
constexpr size_t kSealSlack = 47;
// Outbound buffers grow in steps, so a recycled buffer usually fits the next datagram whatever its kind.
constexpr size_t kOutboundGrain = 256;
static_assert(sizeof(sockaddr_storage) == kSourceAreaBytes, "the source area is one socket address storage");

// The exchange hands the descriptor to exactly one caller, so a second or concurrent call finds -1
// and does not close a number the system may have given to something else by then.
void closeDescriptor(std::atomic<int>& descriptor)
{
    const int fd = descriptor.exchange(-1);
    if (fd >= 0)
    {
        ::close(fd);
    }
}

uint64_t readBigEndian(const uint8_t* in, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

// Errors a connected datagram socket reports for an earlier datagram (ICMP): they cost one read, never
// the socket.
bool isDatagramErrorReport(int error)
{
    switch (error)
    {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EMSGSIZE:
    case EPROTO:
    case EAGAIN:
    case EINTR:
        return true;
    default:
        return false;
    }
}

// Unsigned subtraction makes this work across the wrap: 2 follows 0xFFFFFFFE because the
// difference is 4, while the other way round gives 0xFFFFFFFC, more than half the space. Values
// exactly half the space apart follow each other in neither direction.
bool isSerialAfter(uint32_t a, uint32_t b)
{
    // RFC 1982 for 32 bits: a follows b when it lies less than half the space ahead.
    const uint32_t ahead = a - b;
    return ahead != 0 && ahead < 0x80000000U;
}
} // namespace

// Session and counter are big-endian: the session fills bytes 3 to 10 and the counter bytes 11 to
// 14, the offsets handleDatagram reads them from. A counter of 258 ends in 01 02.
void SharedKeyUdpStreamer::writeHeader(uint8_t* out, uint8_t op, uint64_t session, uint32_t counter)
{
    out[0] = kVersion;
    out[1] = 0;
    out[2] = op;
    for (int i = 0; i < 8; ++i)
    {
        out[3 + i] = static_cast<uint8_t>(session >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i)
    {
        out[11 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    }
}

// Wraps from 0xFFFFFFFF to 1, because ReplayWindow::check turns down counter 0.
uint32_t SharedKeyUdpStreamer::nextCounter(uint32_t c)
{
    return c == 0xFFFFFFFFU ? 1U : c + 1U;
}

// Masking with the size minus one picks a ring slot only when the size is a power of two; it also
// keeps the slots consecutive when the counter wraps.
static_assert((SharedKeyUdpStreamer::kReplayWindowSize & (SharedKeyUdpStreamer::kReplayWindowSize - 1)) == 0 &&
                  SharedKeyUdpStreamer::kReplayWindowSize % 64 == 0,
              "the replay window is a ring of whole 64-bit words");
static_assert(SharedKeyUdpStreamer::kMaxCounterStep <= SharedKeyUdpStreamer::kReplayWindowSize,
              "a step beyond the window would let a forged counter push genuine ones out");

// A counter's bit is its value modulo the window size; counter 5 is bit 5 of word 0. Counters a
// whole window apart share a bit, so the answer means something only for a counter less than one
// window behind m_highest, which check makes sure of.
bool SharedKeyUdpStreamer::ReplayWindow::seen(uint32_t counter) const
{
    const uint32_t bit = counter & (kReplayWindowSize - 1);
    return (m_seen[bit / 64] & (uint64_t{1} << (bit % 64))) != 0;
}

void SharedKeyUdpStreamer::ReplayWindow::mark(uint32_t counter, bool value)
{
    const uint32_t bit = counter & (kReplayWindowSize - 1);
    const uint64_t mask = uint64_t{1} << (bit % 64);
    m_seen[bit / 64] = value ? (m_seen[bit / 64] | mask) : (m_seen[bit / 64] & ~mask);
}

// Judges a counter without changing anything; accept records it later. A highest of 0 means
// nothing was accepted yet, so any nonzero counter starts the window. Ahead of the highest, a step
// of up to kMaxCounterStep passes; behind it, a counter passes if it lies inside the window and
// its bit is clear. A repeat of the highest itself fails on its bit.
SharedKeyUdpStreamer::ReplayWindow::Verdict SharedKeyUdpStreamer::ReplayWindow::check(uint32_t counter) const
{
    if (counter == 0)
    {
        return Verdict::replayed;
    }
    if (m_highest == 0)
    {
        return Verdict::fresh;
    }
    if (isSerialAfter(counter, m_highest))
    {
        return counter - m_highest <= kMaxCounterStep ? Verdict::fresh : Verdict::tooEarly;
    }
    const uint32_t behind = m_highest - counter;
    if (behind >= kReplayWindowSize)
    {
        return Verdict::replayed;
    }
    return seen(counter) ? Verdict::replayed : Verdict::fresh;
}

// Expects a counter that check called fresh. Going from 10 to 13 clears the bits of 11 and 12 and
// sets that of 13, so 11 and 12 may still arrive late, once each. A late one only sets its bit and
// leaves m_highest alone.
void SharedKeyUdpStreamer::ReplayWindow::accept(uint32_t counter)
{
    if (m_highest == 0)
    {
        m_seen.fill(0);
    }
    else if (isSerialAfter(counter, m_highest))
    {
        // The slots the window moves over are those of counters not seen yet.
        const uint32_t ahead = counter - m_highest;
        if (ahead >= kReplayWindowSize)
        {
            m_seen.fill(0);
        }
        else
        {
            // Comparing with != rather than < lets the loop run through a wrap of the counter.
            for (uint32_t c = m_highest + 1; c != counter; ++c)
            {
                mark(c, false);
            }
        }
    }
    else
    {
        mark(counter, true);
        return;
    }
    m_highest = counter;
    mark(counter, true);
}

// m_receiver is used unchecked by the reader thread, so it has to be non-null and stay alive until
// stop has returned. With an empty tick, now falls back to the system tick.
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t context,
                                           TickSource tick)
    : m_name(name != nullptr && name[0] != '\0' ? name : "?"), m_receiver(receiver), m_context(context),
      m_tick(std::move(tick)), m_receiveBuffer(new uint8_t[kReceiveBufferBytes])
{
    m_tag = "udp." + m_name;
    m_decryptScratch.resize(kReceiveBufferBytes);
}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer()
{
    stop();
    releaseAllQueued();
    tearDownCrypto();
}

void SharedKeyUdpStreamer::setCryptoType(uint16_t type)
{
    m_cryptoType = type;
}

void SharedKeyUdpStreamer::setStreamingPassword(const char* password)
{
    m_password = password != nullptr ? password : "";
}

void SharedKeyUdpStreamer::setBytesInIvField(uint16_t bytes)
{
    m_bytesInIvField = bytes;
}

void SharedKeyUdpStreamer::setSessionId(uint64_t session)
{
    m_sessionId = session;
}

// Sealing advances the counter before using it, so after setting 5 the next encrypted data
// datagram carries 6. The lock is the one sealing holds.
void SharedKeyUdpStreamer::setLastCounter(uint32_t counter)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_counter = counter;
}

// Read by start for the destination and again by the reader thread for the socket's address
// family, without a lock, so it must not change while the streamer runs.
void SharedKeyUdpStreamer::setServerAddress(const char* address)
{
    m_serverAddress = address != nullptr ? address : "";
}

void SharedKeyUdpStreamer::setServerPort(int port)
{
    m_serverPort = port;
}

void SharedKeyUdpStreamer::setAddressFamilyPreference(int family)
{
    m_familyPreference = family;
}

void SharedKeyUdpStreamer::setLocalPort(int port)
{
    m_localPort = port;
}

void SharedKeyUdpStreamer::setTxPriority(ConfigurationObjects::TxPriority_t priority)
{
    m_txPriority = priority;
}

void SharedKeyUdpStreamer::setTxTtl(int ttl)
{
    m_txTtl = ttl;
}

void SharedKeyUdpStreamer::setKeepaliveIntervalSecs(uint64_t seconds)
{
    m_keepaliveIntervalSecs = seconds;
}

uint64_t SharedKeyUdpStreamer::now() const
{
    return m_tick ? m_tick() : Utils::getTickMs();
}

// Turns the password into a key and installs a cipher pair; the reason for a failure goes out
// through failure, which start tests instead of the result. An empty password means no encryption
// and counts as success. Types 1 and 2 select AES-256-CBC, 3 and 4 ChaCha20. The old pair is
// dropped first, so a failed set-up leaves no cipher behind.
bool SharedKeyUdpStreamer::setUpCrypto(const char*& failure)
{
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    tearDownCrypto();
    if (m_password.empty())
    {
        return true;
    }
    if (!Crypto::doesCryptoPasswordPassSniffTest(m_password.c_str()))
    {
        Log::e(tag, "{%p} crypto password invalid", self);
        failure = "crypto password invalid";
        return false;
    }
    if (m_cryptoType < 1 || m_cryptoType > 4)
    {
        Log::e(tag, "{%p} crypto type invalid", self);
        failure = "crypto type invalid";
        return false;
    }
    const auto algorithm = m_cryptoType <= 2 ? Crypto::Transformer::aAes256Cbc : Crypto::Transformer::aChaCha20;
    // A stream cipher must never meet the same IV twice; positions into the material recur within a few
    // hundred datagrams, which would repeat ChaCha20's keystream.
    if (algorithm == Crypto::Transformer::aChaCha20 && m_bytesInIvField >= 2)
    {
        Log::e(tag, "{%p} crypto type invalid - ChaCha20 with %u bytes of IV material refused", self,
               static_cast<unsigned>(m_bytesInIvField));
        failure = "crypto type invalid";
        return false;
    }

    uint8_t passwordBytes[256];
    const size_t passwordLength = Utils::hexStringToBytes(m_password.c_str(), passwordBytes);
    if (passwordLength == 0)
    {
        Log::e(tag, "{%p} crypto key size invalid", self);
        failure = "crypto key size invalid";
        return false;
    }
    uint8_t key[Crypto::kDerivedKeyBytes];
    const size_t keyLength = Crypto::aesKeyFromPassword(passwordBytes, passwordLength, key);
    std::memset(passwordBytes, 0, sizeof(passwordBytes));
    if (keyLength != Crypto::kDerivedKeyBytes)
    {
        Log::e(tag, "{%p} PBKDF2 algorithm failed", self);
        failure = "PBKDF2 algorithm failed";
        return false;
    }
    Log::d(tag, "{%p} crypto set", self);

    auto encryptor = Crypto::newEncryptor(algorithm, key, Crypto::kDerivedKeyBytes * 8);
    auto decryptor = Crypto::newDecryptor(algorithm, key, Crypto::kDerivedKeyBytes * 8);
    std::unique_ptr<uint8_t[]> material;
    bool ok = true;
    if (!encryptor)
    {
        Log::e(tag, "{%p} failed to create an encryptor", self);
        failure = "failed to create an encryptor";
        ok = false;
    }
    else if (!decryptor)
    {
        Log::e(tag, "{%p} failed to create a decryptor", self);
        failure = "failed to create a decryptor";
        ok = false;
    }
    else if (m_bytesInIvField >= 2)
    {
        // Both ciphers get a pointer to the same material, which is why it is stored with them in
        // m_ivMaterial. With a field of 0 or 1 this branch is skipped and no pool is set.
        const size_t materialLength = m_bytesInIvField / 2;
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), m_bytesInIvField, material, nullptr, nullptr))
        {
            Log::e(tag, "{%p} IV material derivation failed", self);
            failure = "IV material derivation failed";
            ok = false;
        }
        else if (!encryptor->setIvPool(material.get(), materialLength) ||
                 !decryptor->setIvPool(material.get(), materialLength))
        {
            Log::e(tag, "{%p} IV material of %zu bytes is shorter than one IV", self, materialLength);
            failure = "IV material invalid";
            ok = false;
        }
    }
    std::memset(key, 0, sizeof(key));
    if (!ok)
    {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_lock);
    m_encryptor = std::move(encryptor);
    m_decryptor = std::move(decryptor);
    m_ivMaterial = std::move(material);
    m_encrypted = true;
    return true;
}

// The ciphers go before the material they were given a pointer to. Callers run this while no
// reader thread is alive, because handleDatagram uses the decryptor without taking the lock.
void SharedKeyUdpStreamer::tearDownCrypto()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_encryptor.reset();
    m_decryptor.reset();
    m_ivMaterial.reset();
    m_encrypted = false;
}

// Prepares the destination, the wake socket, the ciphers and the reader thread in that order; a
// failure skips the rest and undoes what was set up. Without an address, or with a port of 0 or
// less, it goes on with no destination. A call while running changes nothing. True means that the
// reader runs, not that a connection exists.
bool SharedKeyUdpStreamer::start()
{
    if (m_running)
    {
        return true;
    }
    const char* tag = getLogTag();
    Log::d(tag, "starting rx=???????:%d, tx=%s:%d", m_localPort, m_serverAddress.c_str(), m_serverPort);
    m_hasDestination = false;
    std::memset(&m_destination, 0, sizeof(m_destination));
    m_destinationLength = 0;
    m_lastReceivedMs = 0;
    m_lastKeepaliveMs = 0;
    m_deadPath = false;

    const char* failure = nullptr;
    if (!m_serverAddress.empty() && m_serverPort > 0)
    {
        const int length =
            Utils::makeIpDestination(m_serverAddress.c_str(), m_serverPort, &m_destination, m_familyPreference);
        if (length < 0)
        {
            failure = "invalid target ip address";
        }
        else
        {
            m_destinationLength = static_cast<socklen_t>(length);
            m_hasDestination = true;
        }
    }

    if (failure == nullptr)
    {
        const int wake = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (wake < 0)
        {
            Log::e(tag, "cannot create wakeup socket - errno=%d", errno);
            failure = "cannot create wakeup socket";
        }
        else
        {
            m_wakeSocket = wake;
            sockaddr_storage local{};
            // Port 0 on the loopback address lets the kernel choose, and getsockname tells which
            // port pokeReader has to send to. That port is kept in network byte order as it came,
            // ready for sin_port.
            Utils::makeIpDestination(AF_INET, "127.0.0.1", 0, &local, 0);
            sockaddr_storage bound{};
            socklen_t length = sizeof(bound);
            if (::bind(wake, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)) != 0)
            {
                failure = "bind() failed for wakeup socket";
            }
            else if (::getsockname(wake, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            {
                failure = "getsockname() failed for wakeup socket";
            }
            else
            {
                m_wakePort = reinterpret_cast<const sockaddr_in&>(bound).sin_port;
                Utils::setSocketBlockingEnabled(wake, false);
            }
        }
    }

    if (failure == nullptr)
    {
        setUpCrypto(failure);
    }

    if (failure == nullptr)
    {
        m_window.reset();
        // Takes up, without blocking, a signal an earlier run may have left, so the waits below
        // and in stop meet this run's.
        m_readerStarted.waitFor(0);
        m_readerStopped.waitFor(0);
        {
            // Set before the thread starts, since readerThread leaves its loop as soon as it finds
            // m_running false.
            const std::lock_guard<std::mutex> lock(m_lock);
            m_running = true;
        }
        try
        {
            m_reader = std::thread(&SharedKeyUdpStreamer::readerThread, this);
        }
        catch (...)
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_running = false;
            failure = "cannot start reader thread";
        }
    }

    if (failure != nullptr)
    {
        closeDescriptor(m_wakeSocket);
        Log::f(tag, "exception encountered in start() [%s]", failure);
        tearDownCrypto();
        m_running = false;
        return false;
    }
    m_readerStarted.wait();
    return true;
}

// The order matters: clear m_running, wake the reader, join it, then close the socket and drop the
// ciphers it used. Called on the reader thread, for instance from a receiver notification, it
// would wait for itself. When already stopped it only empties the ring and closes the wake socket.
bool SharedKeyUdpStreamer::stop()
{
    ReferencedBuffer* doomed[kMaxQueuedItems];
    size_t count = 0;
    bool wasRunning = false;
    {
        // Cleared under the lock, so no enqueue that loses the race seals or queues afterwards.
        const std::lock_guard<std::mutex> lock(m_lock);
        wasRunning = m_running.exchange(false);
        for (; count < m_ringCount; ++count)
        {
            doomed[count] = m_ring[(m_ringHead + count) % kMaxQueuedItems];
        }
        m_ringHead = 0;
        m_ringCount = 0;
    }
    for (size_t i = 0; i < count; ++i)
    {
        doomed[i]->__release_a_reference();
    }
    if (wasRunning)
    {
        const char* tag = getLogTag();
        // The reader may be waiting in either of two places: this signal ends a pause, the
        // datagram ends a poll.
        m_pauseWake.notify();
        if (pokeReader(true))
        {
            Log::d(tag, "sent kill packet");
        }
        else
        {
            Log::e(tag, "sendto failed for wakeup socket");
        }
        m_readerStopped.wait();
        if (m_reader.joinable())
        {
            m_reader.join();
        }
        closeSocket();
        tearDownCrypto();
    }
    closeDescriptor(m_wakeSocket);
    return true;
}

// Wakes the reader out of poll by sending a datagram to the wake socket's loopback port from a
// short-lived socket. If that fails and the caller asks for it, the wake socket sends to itself,
// which needs no new descriptor.
bool SharedKeyUdpStreamer::pokeReader(bool fromWakeSocketIfNeeded)
{
    uint8_t packet[kKillPacketBytes];
    std::memset(packet, kKillPacketByte, sizeof(packet));
    sockaddr_in wake{};
    wake.sin_family = AF_INET;
    wake.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    wake.sin_port = m_wakePort;
    const auto* to = reinterpret_cast<const sockaddr*>(&wake);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender >= 0)
    {
        const ssize_t sent = ::sendto(sender, packet, sizeof(packet), MSG_NOSIGNAL, to, sizeof(wake));
        ::close(sender);
        if (sent == static_cast<ssize_t>(sizeof(packet)))
        {
            return true;
        }
    }
    // Otherwise a stop would wait out the reader's hour-long poll.
    const int own = m_wakeSocket;
    return fromWakeSocketIfNeeded && own >= 0 &&
           ::sendto(own, packet, sizeof(packet), MSG_NOSIGNAL, to, sizeof(wake)) == static_cast<ssize_t>(sizeof(packet));
}

// Takes everything that waits, so several pokes cost one wake-up; left in place, they would make
// each later poll return at once.
void SharedKeyUdpStreamer::drainWakeSocket()
{
    uint8_t scratch[kKillPacketBytes];
    while (::recv(m_wakeSocket, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0)
    {}
}

// Builds one finished datagram from copies of header and payload and answers a buffer whose
// reference belongs to the caller, or null. m_lock must be held, because counter, scratch buffer
// and encryptor are shared by the threads that queue. A header passed in is used as it is,
// including the counter the caller put in it.
ReferencedBuffer* SharedKeyUdpStreamer::sealLocked(const uint8_t* payload, size_t length, const uint8_t* header)
{
    void* self = static_cast<void*>(this);
    if (payload == nullptr)
    {
        length = 0;
    }
    if (m_encrypted)
    {
        if (!m_encryptor)
        {
            return nullptr;
        }
        // Advances for a supplied header too, and stays advanced if sealing fails further down, so
        // a failed datagram's number is not handed out again.
        m_counter = nextCounter(m_counter);
        uint8_t plainHeader[kHeaderBytes];
        if (header != nullptr)
        {
            std::memcpy(plainHeader, header, kHeaderBytes);
        }
        else
        {
            writeHeader(plainHeader, opData, m_sessionId, m_counter);
        }
        const size_t needed = length + kSealSlack;
        if (m_sealScratch.size() < needed)
        {
            m_sealScratch.resize(needed);
        }
        const Crypto::Transformer::_tagEncryptionSource_t sources[2] = {{plainHeader, kHeaderBytes}, {payload, length}};
        const size_t sealed = m_encryptor->encryptSources(sources, length > 0 ? 2 : 1, m_sealScratch.data());
        if (sealed == 0)
        {
            Log::w(getLogTag(), "{%p} encryption failure - discarding a packet", self);
            return nullptr;
        }
        // Rounds up to whole grains: 300 sealed bytes ask for (300 + 255) / 256 * 256 = 512.
        // setLength below then cuts the length back to 300, which is what the sender transmits.
        ReferencedBuffer* buffer =
            m_pool.allocate(nullptr, (sealed + kOutboundGrain - 1) / kOutboundGrain * kOutboundGrain);
        if (buffer == nullptr || buffer->data().data() == nullptr)
        {
            Log::w(getLogTag(), "{%p} outbound buffer allocation failure - discarding a packet", self);
            if (buffer != nullptr)
            {
                buffer->__release_a_reference();
            }
            return nullptr;
        }
        std::memcpy(buffer->data().data(), m_sealScratch.data(), sealed);
        buffer->data().setLength(sealed);
        return buffer;
    }

    const size_t total = kClearHeaderBytes + length;
    ReferencedBuffer* buffer = m_pool.allocate(nullptr, (total + kOutboundGrain - 1) / kOutboundGrain * kOutboundGrain);
    if (buffer == nullptr || buffer->data().data() == nullptr)
    {
        Log::w(getLogTag(), "{%p} outbound buffer allocation failure - discarding a packet", self);
        if (buffer != nullptr)
        {
            buffer->__release_a_reference();
        }
        return nullptr;
    }
    uint8_t* out = buffer->data().data();
    if (header != nullptr)
    {
        std::memcpy(out, header, kClearHeaderBytes);
    }
    else
    {
        // Just the leading kClearHeaderBytes of this go out, and handleDatagram takes no counter
        // from a clear datagram, hence the 0.
        uint8_t plainHeader[kHeaderBytes];
        writeHeader(plainHeader, opData, m_sessionId, 0);
        std::memcpy(out, plainHeader, kClearHeaderBytes);
    }
    if (length > 0)
    {
        std::memcpy(out + kClearHeaderBytes, payload, length);
    }
    buffer->data().setLength(total);
    return buffer;
}

// Sealing and queueing share one lock, so datagrams stand in the ring in the order they were
// sealed. When the ring is full, the oldest gives way to the new one. Datagrams queued while there
// is no sender wait for the next one.
void SharedKeyUdpStreamer::enqueueSealed(const uint8_t* payload, size_t length, const uint8_t* header)
{
    ReferencedBuffer* dropped = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running)
        {
            return;
        }
        ReferencedBuffer* sealed = sealLocked(payload, length, header);
        if (sealed == nullptr)
        {
            return;
        }
        if (m_ringCount == kMaxQueuedItems)
        {
            dropped = m_ring[m_ringHead];
            m_ringHead = (m_ringHead + 1) % kMaxQueuedItems;
            --m_ringCount;
        }
        m_ring[(m_ringHead + m_ringCount) % kMaxQueuedItems] = sealed;
        ++m_ringCount;
    }
    if (dropped != nullptr)
    {
        dropped->__release_a_reference();
        Log::w(getLogTag(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    }
    m_work.notify();
}

// Sealing copies the payload, so no reference to buffer is kept and the caller's own is left
// untouched.
void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    enqueueSealed(buffer->data().data(), buffer->data().length(), nullptr);
}

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer, void* header)
{
    if (buffer == nullptr)
    {
        return;
    }
    enqueueSealed(buffer->data().data(), buffer->data().length(), static_cast<const uint8_t*>(header));
}

// Also true when stopped, so someone waiting for the queue to run dry does not wait on a ring
// nobody empties. A datagram the sender has taken out but not yet sent no longer counts.
bool SharedKeyUdpStreamer::isQueueEmpty()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return !m_running || m_ringCount == 0;
}

// Queues a keepalive whose payload is the local tick in host byte order; an echo brings it back,
// and handleDatagram subtracts it to get the round trip. While sending is disabled it does nothing
// and leaves m_lastKeepaliveMs alone, so the keepalive remains due.
void SharedKeyUdpStreamer::sendKeepAlive()
{
    if (!m_sendingEnabled)
    {
        return;
    }
    const uint64_t clock = now();
    uint8_t payload[sizeof(clock)];
    std::memcpy(payload, &clock, sizeof(clock));
    ReferencedBuffer* dropped = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running)
        {
            return;
        }
        // The keepalive takes a counter of its own and sealing advances it once more, so the counter on
        // the wire skips one value after every keepalive; servers expect exactly that.
        uint8_t header[kHeaderBytes];
        if (m_encrypted)
        {
            // If the last datagram carried 5, the keepalive is labelled 6, sealLocked moves the
            // counter to 7 and the next data takes 8.
            m_counter = nextCounter(m_counter);
        }
        writeHeader(header, opKeepalive, m_sessionId, m_encrypted ? m_counter : 0);
        ReferencedBuffer* sealed = sealLocked(payload, sizeof(payload), header);
        if (sealed != nullptr)
        {
            if (m_ringCount == kMaxQueuedItems)
            {
                dropped = m_ring[m_ringHead];
                m_ringHead = (m_ringHead + 1) % kMaxQueuedItems;
                --m_ringCount;
            }
            m_ring[(m_ringHead + m_ringCount) % kMaxQueuedItems] = sealed;
            ++m_ringCount;
        }
    }
    if (dropped != nullptr)
    {
        dropped->__release_a_reference();
        Log::w(getLogTag(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    }
    m_work.notify();
    m_lastKeepaliveMs = clock;
}

// Sends a keepalive when for a whole interval neither a valid datagram came in nor a keepalive
// went out. With 10 s, a datagram 12 s ago and a keepalive 4 s ago, nothing is sent yet. Before
// the first reception the path is not declared dead and keepalives go on. An interval of 0 makes
// one due at each call and turns the dead-path test off.
void SharedKeyUdpStreamer::performHouseKeeping()
{
    if (!m_running)
    {
        return;
    }
    const uint64_t current = now();
    const uint64_t intervalMs = m_keepaliveIntervalSecs.load() * 1000U;
    const uint64_t lastReceived = m_lastReceivedMs;
    const uint64_t lastKeepalive = m_lastKeepaliveMs;
    const uint64_t sinceReceived =
        lastReceived == 0 ? UINT64_MAX : (current > lastReceived ? current - lastReceived : 0);
    const uint64_t sinceKeepalive =
        lastKeepalive == 0 ? UINT64_MAX : (current > lastKeepalive ? current - lastKeepalive : 0);

    // A confirmed path that went quiet (NAT binding expired, a firewall) is reported and rebuilt rather
    // than left to swallow speech.
    if (lastReceived != 0 && intervalMs > 0 && sinceReceived >= kDeadPathIntervals * intervalMs)
    {
        // The flag is set before the poke, so the reader finds it when it wakes; the exchange
        // limits this to one poke until the flag is cleared again.
        if (!m_deadPath.exchange(true))
        {
            Log::w(getLogTag(), "{%p} nothing received for %llu ms - path considered dead", static_cast<void*>(this),
                   static_cast<unsigned long long>(sinceReceived));
            pokeReader();
        }
        return;
    }
    if (sinceReceived >= intervalMs && sinceKeepalive >= intervalMs)
    {
        sendKeepAlive();
    }
}

// Runs on the reader thread, which alone uses the window and the decryption scratch. Tests go from
// length and decryption through version, counter and session to the operation, and a datagram that
// fails one is dropped with a result of its own.
SharedKeyUdpStreamer::RxResult SharedKeyUdpStreamer::handleDatagram(const uint8_t* data, size_t length,
                                                                    const sockaddr_storage& source)
{
    const char* tag = getLogTag();
    const ssize_t bytesRead = static_cast<ssize_t>(length);
    const uint8_t* plain = data;
    size_t plainLength = length;
    size_t headerBytes = kClearHeaderBytes;

    if (m_encrypted)
    {
        if (length < kMinEncryptedBytes || !m_decryptor)
        {
            Log::e(tag, "bytesRead=%zd but not sufficient", bytesRead);
            return RxResult::tooShort;
        }
        if (m_decryptScratch.size() < length)
        {
            m_decryptScratch.resize(length);
        }
        plainLength = m_decryptor->transform(data, length, 0, m_decryptScratch.data());
        if (plainLength == 0)
        {
            Log::e(tag, "decryption failure");
            return RxResult::decryptionFailed;
        }
        plain = m_decryptScratch.data();
        headerBytes = kHeaderBytes;
    }
    if (plainLength < headerBytes)
    {
        Log::e(tag, "bytesRead=%zd but not sufficient", bytesRead);
        return RxResult::tooShort;
    }
    if (plain[0] != kVersion)
    {
        Log::e(tag, "bytesRead=%zd but unsupported version %d", bytesRead, static_cast<int>(plain[0]));
        return RxResult::badVersion;
    }
    const uint32_t counter = m_encrypted ? static_cast<uint32_t>(readBigEndian(plain + 11, 4)) : 0;
    const ReplayWindow::Verdict verdict = m_encrypted ? m_window.check(counter) : ReplayWindow::Verdict::fresh;
    if (verdict == ReplayWindow::Verdict::replayed)
    {
        Log::e(tag, "bytesRead=%zd but duplicate/replayed packet", bytesRead);
        return RxResult::replayed;
    }
    if (verdict == ReplayWindow::Verdict::tooEarly)
    {
        ++m_tooEarlyDrops;
        Log::e(tag, "bytesRead=%zd but packet too early or spoofed", bytesRead);
        return RxResult::tooEarly;
    }
    const uint64_t session = readBigEndian(plain + 3, 8);
    if (session != m_sessionId)
    {
        Log::e(tag, "received session %llu does not match active session %llu",
               static_cast<unsigned long long>(session), static_cast<unsigned long long>(m_sessionId));
        return RxResult::wrongSession;
    }
    const uint8_t op = plain[2];
    if (op != opData && op != opEcho)
    {
        Log::e(tag, "invalid op %d from session=%llu", static_cast<int>(op), static_cast<unsigned long long>(session));
        return RxResult::invalidOp;
    }
    const uint8_t* payload = plain + headerBytes;
    const size_t payloadLength = plainLength - headerBytes;
    if (op == opEcho && payloadLength != sizeof(uint64_t))
    {
        return RxResult::echoIgnored;
    }
    // Only a datagram that passed every test moves the window and confirms the path: a forged or
    // foreign one (without a MAC a flipped bit makes any header) cannot push the genuine ones out.
    if (m_encrypted)
    {
        m_window.accept(counter);
    }
    const uint64_t current = now();
    // m_lastReceivedMs is 0 until the first good datagram on a socket, so the receiver hears of
    // the connection before it gets that datagram's payload.
    if (m_lastReceivedMs == 0)
    {
        m_receiver->onPacketReceiverConnected(m_context);
    }
    m_lastReceivedMs = current;

    if (op == opData)
    {
        // The receiver provides the buffer and gets it back in onPacketReceived; no reference is
        // released here. If it answers null, the payload is lost, and with encryption a repeat
        // would count as replayed because the counter is already marked.
        ReferencedBuffer* buffer =
            m_receiver->onPacketReceiverAllocateReferencedBuffer(m_context, payload, payloadLength);
        if (buffer == nullptr)
        {
            return RxResult::refusedByReceiver;
        }
        SmartBuffer<uint8_t>& area = buffer->secondary();
        if (!area.isLocked())
        {
            area.setLength(0);
            area.append(nullptr, kSourceAreaBytes);
            if (area.capacity() >= kSourceAreaBytes)
            {
                std::memcpy(area.data(), &source, kSourceAreaBytes);
                area.setLength(kSourceAreaBytes);
            }
        }
        m_receiver->onPacketReceived(m_context, buffer);
        return RxResult::delivered;
    }
    uint64_t sent = 0;
    std::memcpy(&sent, payload, sizeof(sent));
    Log::d(tag, "udp keepalive roundtrip = %lld milliseconds", static_cast<long long>(current - sent));
    return RxResult::echo;
}

void SharedKeyUdpStreamer::closeSocket()
{
    closeDescriptor(m_socket);
}

// Creates, binds and connects a new socket for each attempt. m_socket is stored as soon as the
// descriptor exists, so after a false the caller's closeSocket also releases a half-prepared one.
// Failing to set address reuse or the TTL is only logged; bind, connect and transmit priority are
// required.
bool SharedKeyUdpStreamer::setUpSocket()
{
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    auto fail = [&](const char* step, const char* text) {
        const int error = errno;
        Log::e(tag, "{%p} %s failed, errno=%d", self, step, error);
        Log::d(tag, "{%p} set-up failed [%s]", self, text);
        return false;
    };

    const int family = Utils::ipAddressFamily(m_serverAddress.c_str());
    if (family != AF_INET && family != AF_INET6)
    {
        Log::e(tag, "{%p} invalid ip address family '%s'", self, m_serverAddress.c_str());
        Log::d(tag, "{%p} set-up failed [%s]", self, "invalid ip address family");
        return false;
    }
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return fail("socket(RX)", "socket() failed");
    }
    m_socket = fd;
    // Reuse only for a named port: with reuse set, the kernel may hand a socket that asks for any port
    // one that another reusing socket already holds.
    if (m_localPort > 0 && !Utils::setSocketReuseAddr(fd, true))
    {
        Log::e(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", self, errno);
    }
    if (family == AF_INET && m_txTtl > 0 && Utils::setSocketTransmitTtl(fd, m_txTtl) != 0)
    {
        Log::e(tag, "{%p} setSocketTransmitTtl failed, errno=%d", self, errno);
    }
    sockaddr_storage local{};
    const int localLength = Utils::makeIpDestination(
        family, family == AF_INET ? "0.0.0.0" : "::", m_localPort > 0 ? m_localPort : 0, &local, 0);
    if (localLength < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(localLength)) != 0)
    {
        return fail("bind(RX)", "bind() failed");
    }
    if (m_hasDestination)
    {
        // Connecting lets the sender use send without an address, and the kernel then delivers
        // datagrams from this peer only.
        if (m_destination.ss_family != family ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&m_destination), m_destinationLength) != 0)
        {
            return fail("connect", "connect failed");
        }
    }
    if (Utils::setSocketTransmitPriority(fd, m_txPriority, 0, 0, 0) != 0)
    {
        return fail("setSocketTransmitPriority", "setSocketTransmitPriority failed");
    }
    return true;
}

// Measured from begun: after a failure at 5000 with a pause of 2000 it ends at about 7000, even if
// the receiver's callback returned at 5600. stop ends it early through m_running and m_pauseWake.
void SharedKeyUdpStreamer::pause(int pauseMs, uint64_t begun)
{
    Log::d(getLogTag(), "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pauseMs));
    while (m_running)
    {
        const uint64_t current = now();
        if (current >= begun && current - begun >= static_cast<uint64_t>(pauseMs))
        {
            return;
        }
        m_pauseWake.waitFor(kPauseSliceMs);
    }
}

// Each round builds a socket, starts the sender, reads until the loop gives up and takes both down
// again. Failed set-ups lead to pauses that nextPauseMs derives from the one before, while a
// finished read loop is followed by a new attempt at once. The sender is stopped before the socket
// closes, or it could send on a descriptor number that is in use elsewhere.
void SharedKeyUdpStreamer::readerThread()
{
    PlatformSetThreadName("skus");
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    m_readerStarted.notify();

    int pauseMs = 0;
    uint64_t failedAtMs = 0;
    while (m_running)
    {
        stopSender();
        if (pauseMs > 0)
        {
            pause(pauseMs, failedAtMs);
            if (!m_running)
            {
                break;
            }
        }
        Log::d(tag, "{%p} trying connection", self);
        if (!setUpSocket())
        {
            // The pause runs from the failure, not from whenever the receiver returns.
            failedAtMs = now();
            m_receiver->onPacketReceiverConnectFailed(m_context);
            pauseMs = UdpSocketConnection::nextPauseMs(pauseMs);
            closeSocket();
            m_lastReceivedMs = 0;
            continue;
        }
        // A rebuild requested for the previous socket must not end the new one.
        m_deadPath = false;
        if (m_hasDestination)
        {
            startSender();
            for (int i = 0; i < kInitialKeepalives; ++i)
            {
                sendKeepAlive();
            }
        }
        try
        {
            readLoop();
        }
        catch (...)
        {
            Log::e(tag, "{%p} unexpected failure in read loop", self);
        }
        stopSender();
        m_receiver->onPacketReceiverDisconnected(m_context);
        pauseMs = 0;
        closeSocket();
        // Back to unconfirmed, so the next socket reports its own connection and the dead-path
        // test waits for a first datagram.
        m_lastReceivedMs = 0;
    }

    stopSender();
    // This final notice comes on top of the one from the loop, so a stop during reading brings the
    // receiver two.
    m_receiver->onPacketReceiverDisconnected(m_context);
    m_readerStopped.notify();
    Log::d(tag, "{%p} done", self);
}

// nothingWaiting ends the caller's batch, handled goes on with it, and failed ends the read loop
// and with it the socket. An interrupted call counts as nothing waiting, since the next poll
// reports the datagram again.
SharedKeyUdpStreamer::ReadOutcome SharedKeyUdpStreamer::readOne(int flags)
{
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof(source);
    // With MSG_TRUNC the answer is the datagram's real length, so one that was cut to the buffer shows.
    const ssize_t received =
        ::recvfrom(m_socket, m_receiveBuffer.get(), kReceiveBufferBytes, flags | MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received < 0)
    {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        {
            return ReadOutcome::nothingWaiting;
        }
        if (isDatagramErrorReport(error))
        {
            Log::d(getLogTag(), "{%p} recv failed, errno=%d - error report of an earlier datagram skipped",
                   static_cast<void*>(this), error);
            return ReadOutcome::handled;
        }
        Log::e(getLogTag(), "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this), received);
        return ReadOutcome::failed;
    }
    // An empty datagram carries nothing; anyone may send one, so it must not tear the socket down.
    if (received == 0)
    {
        return ReadOutcome::handled;
    }
    if (static_cast<size_t>(received) > kReceiveBufferBytes)
    {
        ++m_tooLongDrops;
        Log::limited(ILogger::lError, this, getLogTag(), "{%p} dropped a datagram of %zd bytes, above %zu",
                     static_cast<void*>(this), received, kReceiveBufferBytes);
        m_receiver->onPacketReceiverDatagramTooLong(m_context, static_cast<size_t>(received));
        return ReadOutcome::handled;
    }
    handleDatagram(m_receiveBuffer.get(), static_cast<size_t>(received), source);
    return ReadOutcome::handled;
}

// Returns when the socket should be given up or the streamer stops; readerThread tells the two
// apart by m_running. The descriptors can be read once up front, since this thread closes the
// socket only after the loop and stop closes the wake socket only after joining it.
void SharedKeyUdpStreamer::readLoop()
{
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    // poll, not select: a descriptor at or above FD_SETSIZE cannot go into an fd_set.
    pollfd watched[2] = {{m_socket, POLLIN, 0}, {m_wakeSocket, POLLIN, 0}};
    while (m_running)
    {
        watched[0].revents = 0;
        watched[1].revents = 0;
        const int ready = ::poll(watched, 2, kReadWaitMs);
        if (!m_running)
        {
            Log::d(tag, "{%p} not running - exiting read loop", self);
            return;
        }
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            Log::e(tag, "{%p} select() failed - exiting read loop", self);
            return;
        }
        if (ready == 0)
        {
            Log::d(tag, "select() timeout");
            continue;
        }
        // Draining comes before the flag is tested. The other way round, a flag raised in between
        // would have its wake-up swallowed here, and the reader would go back to sleep without
        // seeing it.
        if ((watched[1].revents & POLLIN) != 0)
        {
            drainWakeSocket();
        }
        if (m_deadPath.exchange(false))
        {
            Log::w(tag, "{%p} path silent for %llu keepalive intervals - exiting read loop", self,
                   static_cast<unsigned long long>(kDeadPathIntervals));
            // The server's counter may have moved on beyond the step a datagram may take (a long loss):
            // the next datagram starts the window again, or the path would stay dead.
            m_window.reset();
            return;
        }
        if ((watched[0].revents & POLLNVAL) != 0)
        {
            Log::e(tag, "{%p} socket exception - exiting read loop", self);
            return;
        }
        if ((watched[0].revents & POLLERR) != 0)
        {
            // Reading the pending error clears it; an error report of an earlier datagram is no reason to
            // give the socket up.
            int error = 0;
            socklen_t errorLength = sizeof(error);
            if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 ||
                (error != 0 && !isDatagramErrorReport(error)))
            {
                Log::e(tag, "{%p} socket exception - exiting read loop", self);
                return;
            }
            if (error != 0)
            {
                Log::d(tag, "{%p} recv failed, errno=%d - error report of an earlier datagram skipped", self, error);
            }
        }
        if ((watched[0].revents & POLLIN) != 0)
        {
            // Everything already waiting is taken before the next poll; the batch is bounded so a flood
            // cannot hold off a stop.
            for (int taken = 0; taken < kReceiveBatch && m_running; ++taken)
            {
                // Whatever a full batch leaves behind is not lost: the next poll reports it at
                // once.
                const ReadOutcome outcome = readOne(0);
                if (outcome == ReadOutcome::nothingWaiting)
                {
                    break;
                }
                if (outcome == ReadOutcome::failed)
                {
                    return;
                }
            }
        }
    }
    Log::d(tag, "{%p} not running - exiting read loop", self);
}

ReferencedBuffer* SharedKeyUdpStreamer::popItem()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_ringCount == 0)
    {
        return nullptr;
    }
    ReferencedBuffer* item = m_ring[m_ringHead];
    m_ringHead = (m_ringHead + 1) % kMaxQueuedItems;
    --m_ringCount;
    return item;
}

// Empties the ring under the lock and releases the buffers after it. The sender runs this as it
// ends, so datagrams left from one socket are not carried over to the next.
void SharedKeyUdpStreamer::releaseAllQueued()
{
    ReferencedBuffer* doomed[kMaxQueuedItems];
    size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        for (; count < m_ringCount; ++count)
        {
            doomed[count] = m_ring[(m_ringHead + count) % kMaxQueuedItems];
        }
        m_ringHead = 0;
        m_ringCount = 0;
    }
    for (size_t i = 0; i < count; ++i)
    {
        doomed[i]->__release_a_reference();
    }
}

// Sending is enabled first, because senderThread leaves at once without it. If the thread cannot
// be created, sending is disabled again and the reader carries on with receiving alone.
void SharedKeyUdpStreamer::startSender()
{
    m_sendingEnabled = true;
    m_senderStarted.waitFor(0);
    m_senderStopped.waitFor(0);
    try
    {
        m_sender = std::thread(&SharedKeyUdpStreamer::senderThread, this);
    }
    catch (...)
    {
        Log::f(getLogTag(), "{%p} cannot start sender thread", static_cast<void*>(this));
        m_sendingEnabled = false;
        return;
    }
    m_senderStarted.wait();
    // Datagrams may have been queued while there was no sender; this makes the new one look at the
    // ring without waiting for the next enqueue.
    m_work.notify();
}

// The flag is cleared before the signal, so a sender that wakes sees it and leaves. Without a
// sender there is nothing to join, which lets readerThread call this at the start of a round as
// well as after reading.
void SharedKeyUdpStreamer::stopSender()
{
    m_sendingEnabled = false;
    m_work.notify();
    if (m_sender.joinable())
    {
        m_senderStopped.wait();
        m_sender.join();
    }
}

void SharedKeyUdpStreamer::senderThread()
{
    PlatformSetThreadName("udpSocketSender");
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    Log::d(tag, "{%p} starting sender", self);
    m_senderStarted.notify();

    while (m_running && m_sendingEnabled)
    {
        m_work.wait();
        // One signal may stand for several datagrams, so the ring is emptied before waiting again.
        // The flags are looked at between datagrams, so a stop need not wait for a full ring to go
        // out.
        while (m_running && m_sendingEnabled)
        {
            ReferencedBuffer* item = popItem();
            if (item == nullptr)
            {
                break;
            }
            const size_t length = item->data().length();
            const ssize_t sent = ::send(m_socket, item->data().data(), length, MSG_NOSIGNAL);
            item->__release_a_reference();
            // A failed send (often the error report of an earlier datagram) costs this datagram only;
            // what waits behind it still goes out.
            if (sent != static_cast<ssize_t>(length))
            {
                Log::w(tag, "{%p} internalSend[ReferencedBuffer-2] failed", self);
            }
        }
    }
    releaseAllQueued();
    m_senderStopped.notify();
    Log::d(tag, "{%p} sender ended", self);
}
