/*
 * Runs one group from configuration to tear-down, moving its traffic through relay streams or
 * through its own datagram sockets. configure comes first, since join works from the configuration
 * copy made there. join registers a stream on each relay link, or opens sockets when there are no
 * links. Connection callbacks change no state themselves: they queue a task on the executor, and
 * that task ignores events of a connection removed since. Housekeeping carries out multicast
 * failover once its deadline has passed. leave undoes join, and the destructor also gives back
 * audio devices, key material and the timeline.
 */
#include "media/Group.h"

#include "audio/AudioGate.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "engine/Engine.h"
#include "net/IDatagramSocketConnection.h"
#include "net/relay/Leaf.h"
#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/PCapper.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"
#include "runtime/TextUtils.h"
#include "security/KeyDerivation.h"
#include "security/Random.h"
#include "security/Transformer.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {
constexpr const char* TAG = "Group";

// Text for the reason field of a relay disconnect event. An unknown code gives an empty text,
// which connectionDetail also uses for "no reason".
const char* reasonName(int reason)
{
    switch (reason)
    {
    case 0:
        return "NoReason";
    case 1:
        return "NoLink";
    case 2:
        return "Unregistered";
    case 3:
        return "NotAllowed";
    case 4:
        return "GeneralDenial";
    default:
        return "";
    }
}

// True only for a literal IPv4 or IPv6 address; a host name or an empty text fails. The optional
// sockets depend on this, so leaving their address empty switches them off. The 16 scratch bytes
// are enough for the longer of the two, an IPv6 address.
bool isIpAddress(const std::string& text)
{
    uint8_t scratch[16];
    return !text.empty() &&
           (inet_pton(AF_INET, text.c_str(), scratch) == 1 || inet_pton(AF_INET6, text.c_str(), scratch) == 1);
}

void* ctxText(uint64_t context)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(context));
}
} // namespace

namespace {
// Shared by all groups and atomic, so groups created on different threads get different numbers.
// The number goes to the engine with each group event, next to the configured id.
std::atomic<uint64_t> g_nextGroupInstance{1};
} // namespace

Group::Group() : m_instanceNumber(g_nextGroupInstance.fetch_add(1)), m_clock(&Utils::getTickMs)
{}

// leave runs first because it still needs the output, the sockets and the relay trackers; the
// members it works with are released after it. It is called without notification, so no left or
// disconnected event is raised from here.
Group::~Group()
{
    cancelInboundCheckTimer();
    leave(false);
    releaseAudioInput(m_uriInput);
    releaseAudioInput(m_input);
    releaseAudioOutput(m_output);
    clearEncryption();
    m_leafTrackers.clear();
    if (m_txTimelineEvent != nullptr)
    {
        // A transmission still recorded as open ends with the group.
        m_txTimelineEvent->commit();
        m_txTimelineEvent->__release_a_reference();
        m_txTimelineEvent = nullptr;
    }
    if (m_timeline != nullptr)
    {
        m_timeline->__release_a_reference();
        m_timeline = nullptr;
    }
    dropBridgingState();
    m_gateIn.reset();
    closeCappers();
}

void Group::setEngine(Engine* engine)
{
    m_engine = engine;
}

void Group::setTaskExecutor(TaskExecutor* executor)
{
    m_executor = executor;
}

void Group::setKey(const std::string& key)
{
    m_key = key;
}

void Group::setClock(std::function<uint64_t()> clock)
{
    // An empty function brings back the default tick clock, so nowMs has something to call at any
    // time.
    m_clock = clock ? std::move(clock) : std::function<uint64_t()>(&Utils::getTickMs);
}

uint64_t Group::nowMs() const
{
    return m_clock();
}

// ---------------------------------------------------------------------------------------------------
// Configuration

void Group::rtpReset()
{
    m_ssrc = Crypto::random32();
    // Eight timestamp units count for one millisecond: a late range of 500 ms adds 4001 to the
    // random start. The unsigned sum may wrap, which is harmless for a start value.
    m_rtpTimestamp =
        Crypto::random32() + 8u * static_cast<uint32_t>(m_config.rtpProfile.latePacketTimestampRangeMs) + 1u;
    // The cast cuts the sum to 16 bits, so the sequence number wraps like the RTP field it feeds:
    // 65530 plus a range of 10 plus 1 starts at 5.
    m_rtpSequence = static_cast<uint16_t>(Crypto::random16() +
                                          static_cast<uint16_t>(m_config.rtpProfile.latePacketSequenceRange) + 1u);
    m_firstPacket = 1;
}

bool Group::configure(const ConfigurationObjects::Group* configuration,
                      ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    using Status = ConfigurationObjects::GroupCreationDetail;
    ConfigurationObjects::GroupCreationDetail::CreationStatus_t scratch{};
    if (status == nullptr)
    {
        status = &scratch;
    }
    // Done before any check, so each configure call gives the group a new SSRC, timestamp and
    // sequence start, even one that then fails.
    rtpReset();
    *status = static_cast<Status::CreationStatus_t>(0);
    // The status is still 0 on this path; the return value is what tells the caller that nothing
    // was configured.
    if (configuration == nullptr || m_engine == nullptr)
    {
        return false;
    }

    // Checked before the configuration is copied, so a refusal here leaves m_config as it was.
    if (configuration->appTransport.enabled && configuration->appTransport.id.empty())
    {
        Log::e(TAG, "configure: app transport id '%s' is not valid", configuration->appTransport.id.c_str());
        *status = Status::csInvalidAppTransportId;
        return false;
    }

    const ConfigurationObjects::Identity& identity = m_engine->getIdentity();
    m_ownDescriptor.identity.nodeId = identity.nodeId;
    m_ownDescriptor.identity.userId = identity.userId;
    m_ownDescriptor.identity.displayName = identity.displayName;
    m_ownDescriptor.identity.avatar = identity.avatar;
    m_config = *configuration;
    // A key given through setKey earlier wins; otherwise the group id serves. join registers the
    // relay streams under this key.
    if (m_key.empty())
    {
        m_key = m_config.id;
    }

    // Comes before the audio devices and the timeline are acquired, so a bad password leaves none
    // of them to give back.
    if (!setupEncryption())
    {
        *status = Status::csCryptoFailure;
        return false;
    }

    // The bursts are cleared in the group's own copy, so later code need not look at noHdrExt
    // again to know that there are none.
    if (m_config.txAudio.noHdrExt)
    {
        m_config.txAudio.initialHeaderBurst = 0;
        m_config.txAudio.trailingHeaderBurst = 0;
    }

    if (m_config.type == ConfigurationObjects::Group::gtAudio)
    {
        // Framing has to be a multiple of 10 ms and at least 10. A value of 20 or 60 stays, while
        // 5 or 25 becomes 10 rather than the nearest multiple.
        if (m_config.txAudio.enabled && m_config.txAudio.encoderKey != 0 &&
            (m_config.txAudio.framingMs < 10 || m_config.txAudio.framingMs % 10 != 0))
        {
            m_config.txAudio.framingMs = 10;
        }
        if (!configureAudioDevices(status))
        {
            return false;
        }
    }

    if (m_config.timeline.enabled)
    {
        m_timeline = m_engine->allocateTimeline(m_config.id.c_str(), m_config.name.c_str());
        // Not a failure: the group works without recording, so code that uses m_timeline must
        // allow for null.
        if (m_timeline == nullptr)
        {
            Log::w(TAG, "configure: timeline recording enabled but no timeline object available (likely disabled in "
                        "engine policy)");
        }
    }

    // The engine's policy overrides the group's wish. Clearing the flag in the copy is enough,
    // because join and the connection handlers look only at that copy.
    if (m_config.enableMulticastFailover && m_engine->getPolicy().networking.preventMulticastFailover)
    {
        Log::w(TAG, "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        m_config.enableMulticastFailover = false;
    }

    prepareIgnoredSources();

    if (m_config.gateIn.enabled)
    {
        // The gate exists only when it is enabled, so a null m_gateIn means that no gating
        // applies. It starts closed.
        m_gateIn = std::make_unique<AudioUtils::AudioGate>(m_config.gateIn.useVad, m_config.gateIn.windowMin,
                                                           m_config.gateIn.windowMax, m_config.gateIn.coefficient,
                                                           m_config.gateIn.hangMs);
        m_gateOpen = false;
    }
    return true;
}

// Parses the ignored sources once, at configure time, into binary ids and fixed-width aliases. A
// shorter alias is padded with spaces and a longer one is cut to the size of the field; no
// terminating zero is stored.
void Group::prepareIgnoredSources()
{
    for (ConfigurationObjects::Source& source : m_config.ignoreSources)
    {
        // Cleared first, so a parsed id that came along with the copied configuration cannot
        // outlast an empty nodeId.
        source.parsedNodeId = _VocadeNodeId_t{};
        if (!source.nodeId.empty())
        {
            Utils::nodeIdFromString(source.nodeId.c_str(), &source.parsedNodeId);
        }
        std::memset(&source.parsedAlias, ' ', sizeof(source.parsedAlias));
        if (!source.alias.empty())
        {
            std::memcpy(&source.parsedAlias, source.alias.data(),
                        std::min(source.alias.size(), sizeof(source.parsedAlias)));
        }
    }
}

// Builds both transformers from the configured password. On return they either both exist or are
// both null; without a password they are null and the result is still true, so callers tell an
// unencrypted group by the missing transformers, not by the result.
bool Group::setupEncryption()
{
    clearEncryption();
    const std::string& password = m_config.cryptoPassword;
    if (password.empty())
    {
        return true;
    }

    // Two hex digits make one byte, so 64 digits need 32 bytes. The extra byte covers an odd digit
    // and keeps the buffer from being empty.
    std::vector<uint8_t> passwordBytes(password.size() / 2 + 1);
    // The text is converted only if it passes the check; otherwise the length stays 0 and the
    // branch below refuses it.
    const size_t passwordLength = Crypto::doesCryptoPasswordPassSniffTest(password.c_str())
                                      ? Utils::hexStringToBytes(password.c_str(), passwordBytes.data())
                                      : 0;
    if (passwordLength < 1)
    {
        Log::e(TAG, "{%p} crypto password invalid", static_cast<void*>(this));
        return false;
    }

    uint8_t key[Crypto::kDerivedKeyBytes];
    const size_t keyLength = Crypto::aesKeyFromPassword(passwordBytes.data(), passwordLength, key);
    // Wiped before the result is looked at, so that both outcomes are covered. Unlike a plain
    // memset, OPENSSL_cleanse is not dropped by the optimizer when the buffer is not read again.
    OPENSSL_cleanse(passwordBytes.data(), passwordBytes.size());
    if (keyLength != Crypto::kDerivedKeyBytes)
    {
        OPENSSL_cleanse(key, sizeof(key));
        Log::e(TAG, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    Log::d(TAG, "{%p} crypto set", static_cast<void*>(this));

    bool ok = true;
    m_encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256);
    if (m_encryptor == nullptr)
    {
        Log::e(TAG, "{%p} newEncryptor failed", static_cast<void*>(this));
        ok = false;
    }
    if (ok)
    {
        m_decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
        if (m_decryptor == nullptr)
        {
            Log::e(TAG, "{%p} newDecryptor failed", static_cast<void*>(this));
            ok = false;
        }
    }
    // The length is 8192 plus four key bytes, so it lies between 8192 and 9212; bytes of 10, 20,
    // 30 and 40 give 8292. The choice of bytes is part of what peers must agree on: with another
    // formula they would derive pools of other lengths from the same key.
    if (ok && m_config.lbCrypto)
    {
        // Peers derive the same pool from the same key, so its length comes from the key too.
        const size_t length = 8192u + key[0] + key[1] + key[2] + key[4];
        const auto& certificate = m_engine->getPolicy().security.certificate;
        // Both transformers get the same pool by raw pointer, while the group stays its owner.
        // Short-circuiting means that the pool is handed over only once it exists.
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), length, m_ivPool,
                                                     certificate.certificate.c_str(), certificate.key.c_str()) ||
            m_ivPool == nullptr || !m_encryptor->setIvPool(m_ivPool.get(), length) ||
            !m_decryptor->setIvPool(m_ivPool.get(), length))
        {
            Log::e(TAG, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
            ok = false;
        }
        else
        {
            m_ivPoolLength = length;
        }
    }
    // All paths after the key derivation meet here, which is why the failures above set a flag
    // instead of returning.
    OPENSSL_cleanse(key, sizeof(key));
    // Drops whatever was built before the failing step, such as an encryptor whose decryptor could
    // not be made.
    if (!ok)
    {
        clearEncryption();
    }
    return ok;
}

// The transformers go first because they were given a pointer into the pool. The pool is wiped
// before it is freed, and its length is reset last since the wipe needs it. Calling this with
// nothing set up does no harm.
void Group::clearEncryption()
{
    m_encryptor.reset();
    m_decryptor.reset();
    if (m_ivPool != nullptr)
    {
        OPENSSL_cleanse(m_ivPool.get(), m_ivPoolLength);
    }
    m_ivPool.reset();
    m_ivPoolLength = 0;
}

// ---------------------------------------------------------------------------------------------------
// Relay links

void Group::addLeaf(Leaf* leaf, const char* missionId)
{
    // Links have to be added before join, which connects and registers only those present at that
    // moment. The tracker stores a bare pointer and takes no reference, so the link must outlive
    // its use by the group.
    if (leaf == nullptr)
    {
        return;
    }
    _LeafTracker_t tracker;
    tracker.leaf = leaf;
    tracker.missionId = missionId != nullptr ? missionId : "";
    m_leafTrackers.push_back(std::move(tracker));
}

// Appends to the caller's vector without clearing it.
void Group::getLeaves(std::vector<Leaf*>& leaves) const
{
    for (const _LeafTracker_t& tracker : m_leafTrackers)
    {
        leaves.push_back(tracker.leaf);
    }
}

// ---------------------------------------------------------------------------------------------------
// Joining and leaving

void Group::resetJoinState()
{
    // A deadline of 0 means that no failover is pending; housekeeping tests for exactly this.
    m_failoverDeadlineMs = 0;
    m_multicastState = kStateNone;
    m_relayState = kStateNone;
    m_primaryConnectionType = 0;
    m_activeConnectionType = 0;
    clearPresenceAnnouncementTimes();
}

// Only notes the time; performHousekeeping does the switch. With a delay of 10 s at clock 5000 the
// deadline is 15000. A negative setting counts as 0 and makes failover due at the next
// housekeeping. A new call replaces the earlier deadline, so the wait starts again.
void Group::scheduleFailover(const char* what)
{
    const uint64_t delayMs = static_cast<uint64_t>(std::max<int32_t>(m_config.multicastFailoverSecs, 0)) * 1000u;
    m_failoverDeadlineMs = nowMs() + delayMs;
    Log::d(TAG, "{%p} %s - multicast failover scheduled in %llu ms", static_cast<void*>(this), what,
           static_cast<unsigned long long>(delayMs));
}

// True means that the join was accepted, not that the group is connected: that is reported later,
// when a socket or stream event has passed through the executor. Only a missing engine makes it
// fail.
bool Group::join()
{
    if (m_engine == nullptr)
    {
        return false;
    }
    // A repeated join just repeats the joined event. Going further would register every relay
    // stream a second time and lose the tokens of the first registration.
    if (m_joined)
    {
        m_engine->onGroupJoined(m_instanceNumber, m_config.id.c_str(), nullptr);
        return true;
    }
    // The flags and the reset come before any stream or socket is started, so that the state left
    // by an earlier membership is not mixed with events of the new one.
    m_joined = true;
    m_leaving = false;
    resetJoinState();
    resetReportCounters();

    // With relay links the group opens no sockets of its own yet; they come only through failover,
    // if that is enabled and no stream connects in time.
    if (!m_leafTrackers.empty())
    {
        m_primaryConnectionType = kConnectionRelay;
        for (_LeafTracker_t& tracker : m_leafTrackers)
        {
            m_engine->connectLeaf(tracker.leaf);
            // The token identifies this registration. Later events count only if link and token
            // both match, and leaving needs it to unregister.
            tracker.token = tracker.leaf->registerStream(
                this, tracker.missionId.c_str(), m_key.c_str(), m_config.rx.address.c_str(), m_config.rx.port,
                m_config.tx.address.c_str(), m_config.tx.port, true, m_config.securityLevel);
        }
        if (m_config.enableMulticastFailover)
        {
            scheduleFailover("join");
        }
    }
    else
    {
        m_primaryConnectionType = kConnectionMulticast;
        setupDirectDatagramConnection();
    }
    // Set for relay groups as well. Until a stream connects, isConnected therefore looks at the
    // multicast state, which was just reset, and gives false.
    m_activeConnectionType = kConnectionMulticast;

    m_engine->onGroupJoined(m_instanceNumber, m_config.id.c_str(), nullptr);
    m_engine->updatePresenceForGroup(m_config.id.c_str());
    if (!m_config.blockAdvertising)
    {
        m_engine->advertiseGroup(m_config.id.c_str(), getType(), m_config.rx.address.c_str(), m_config.rx.port,
                                 m_config.tx.address.c_str(), m_config.tx.port);
    }
    openCappers();
    return true;
}

// Ends the membership in a fixed order: last transmissions while the sockets are still open, then
// connections, then receive state, then events. It returns true on every path and may be called
// again, as the destructor does.
bool Group::leave(bool notify)
{
    // Set at the start so that a stream lost during the leave does not schedule another failover.
    m_leaving = true;
    stopTxSmoothing();
    cancelInboundCheckTimer();
    dropBridgingState();
    if (m_engine != nullptr)
    {
        m_engine->unadvertiseGroup(m_config.id.c_str());
    }

    // Without a membership there is nothing to tear down, yet the caller still gets its left event
    // if it asked for one.
    if (!m_joined)
    {
        if (m_engine != nullptr)
        {
            if (notify)
            {
                m_engine->onGroupLeft(m_instanceNumber, m_config.id.c_str(), nullptr);
            }
            m_engine->updatePresenceForGroup(m_config.id.c_str());
        }
        return true;
    }

    // The last announcement has to go out before the sockets are removed, hence the wait. The wait
    // is bounded; when it runs out, the leave goes on and only a warning is logged.
    if (m_config.type == ConfigurationObjects::Group::gtPresence)
    {
        sendPresenceAnnouncement();
        if (!waitForOutboundFlush(m_leaveFlushWaitMs))
        {
            Log::w(TAG, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                   static_cast<void*>(this), static_cast<unsigned long long>(m_leaveFlushWaitMs));
        }
    }
    else if (m_config.type == ConfigurationObjects::Group::gtAudio)
    {
        endTx(2);
    }

    m_joined = false;
    m_multicastState = kStateNone;
    m_relayState = kStateNone;
    m_failoverDeadlineMs = 0;
    // The output stays with the group after a leave, so the inbounds are taken off it before
    // deleteInbounds destroys them.
    unregisterInboundsFromOutput(m_output);
    tearDownDirectDatagramConnection();
    tearDownJunctionConnection();
    forgetPresenceNodes();
    deleteInbounds();

    if (m_engine != nullptr)
    {
        // The disconnected event is raised here because the tear-down has cleared the socket
        // serial and the stream tokens, so the event handlers ignore whatever the closing
        // connections still report.
        if (notify)
        {
            m_engine->onGroupLeft(m_instanceNumber, m_config.id.c_str(), nullptr);
            m_engine->onGroupDisconnected(m_instanceNumber, m_config.id.c_str(), nullptr);
        }
        m_engine->updatePresenceForGroup(m_config.id.c_str());
    }
    releaseSmoothingQueue();
    closeCappers();
    return true;
}

// Looks only at the state of the active path. A relay group that has failed over counts as
// connected through its multicast state, whatever the relay state is.
bool Group::isConnected() const
{
    if (m_activeConnectionType == kConnectionRelay)
    {
        return m_relayState == kStateConnected;
    }
    return m_multicastState == kStateConnected;
}

int Group::getSocketCount() const
{
    // m_txSocket is left out: it points to a socket held in another slot and would be counted
    // twice.
    return (m_mainSocket != nullptr ? 1 : 0) + (m_rtcpPresenceSocket != nullptr ? 1 : 0) +
           (m_prioritySocket != nullptr ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------------
// Sockets

IDatagramSocketConnection* Group::createSocket(const char* transportId, uint64_t context)
{
    // The group itself is the receiver, and the context comes back in each callback, which is how
    // the main socket's events are told from those of the other two.
    const std::string name = "GRP:" + m_config.id;
    return m_engine->createDirectDatagramSocketConnection(transportId, name.c_str(),
                                                          IDatagramSocketConnection::ptPooledPacket, this, context);
}

void Group::setupDirectDatagramConnection()
{
    if (m_engine == nullptr)
    {
        return;
    }
    const bool appTransport = m_config.appTransport.enabled;
    // This transport id, in any letter case, means no sockets at all. The group can be joined but
    // gets no connected event from a socket.
    if (appTransport && strcasecmp(m_config.appTransport.id.c_str(), "blackhole") == 0)
    {
        return;
    }
    // One main socket at a time: a second set would be left running when the group goes.
    if (m_mainSocket != nullptr)
    {
        return;
    }
    const int rejoinSecs = m_engine->getPolicy().networking.multicastRejoinSecs;

    IDatagramSocketConnection* main =
        createSocket(appTransport ? m_config.appTransport.id.c_str() : "", kMainSocketContext);
    if (main == nullptr)
    {
        Log::f(TAG, "cannot create direct datagram socket connection for '%s'", m_config.id.c_str());
        return;
    }
    // Addresses, ports and options are all set before start.
    main->setMulticastRejoinSecs(rejoinSecs);
    main->setInterfaceName(m_config.interfaceName.c_str());
    main->setRxAddress(m_config.rx.address.c_str());
    main->setRxPort(m_config.rx.port);
    main->setTxAddress(m_config.tx.address.c_str());
    main->setTxPort(m_config.tx.port);
    main->setTxPriority(m_config.txOptions.priority);
    main->setTxTtl(m_config.txOptions.ttl);
    m_mainSocket = main;
    // An alias, not a second owner; removeSocket clears it together with the slot.
    m_txSocket = main;
    // Stored before start, since the connected callback may come at once and from another thread.
    // The first main socket gets 1, a tear-down stores 0 and the next one gets 2, so a queued
    // event that carries 1 no longer matches.
    m_mainSocketSerial.store(++m_lastSocketSerial);
    main->start();

    // An application transport has just the main socket; the RTCP presence and priority sockets
    // below exist only for plain datagrams.
    if (appTransport)
    {
        return;
    }
    if (isIpAddress(m_config.rtcpPresenceRx.address))
    {
        // Receives only: no transmit address or port is set. If it cannot be created, the group
        // goes on without it.
        IDatagramSocketConnection* rtcp = createSocket(nullptr, kRtcpPresenceSocketContext);
        if (rtcp != nullptr)
        {
            rtcp->setMulticastRejoinSecs(rejoinSecs);
            rtcp->setInterfaceName(m_config.interfaceName.c_str());
            rtcp->setRxAddress(m_config.rtcpPresenceRx.address.c_str());
            rtcp->setRxPort(m_config.rtcpPresenceRx.port);
            m_rtcpPresenceSocket = rtcp;
            rtcp->start();
        }
    }
    const ConfigurationObjects::GroupPriorityTranslation& priority = m_config.priorityTranslation;
    if (isIpAddress(priority.rx.address))
    {
        IDatagramSocketConnection* socket = createSocket(nullptr, kPrioritySocketContext);
        if (socket != nullptr)
        {
            socket->setMulticastRejoinSecs(rejoinSecs);
            socket->setInterfaceName(m_config.interfaceName.c_str());
            socket->setRxAddress(priority.rx.address.c_str());
            socket->setRxPort(priority.rx.port);
            socket->setTxAddress(priority.tx.address.c_str());
            socket->setTxPort(priority.tx.port);
            m_prioritySocket = socket;
            socket->start();
        }
    }
}

// The slot is emptied before the engine is called, so nothing that runs during the removal finds
// the old pointer through the group. An empty slot is fine, which lets a tear-down run twice.
void Group::removeSocket(IDatagramSocketConnection*& slot)
{
    if (slot == nullptr)
    {
        return;
    }
    IDatagramSocketConnection* socket = slot;
    slot = nullptr;
    if (m_txSocket == socket)
    {
        m_txSocket = nullptr;
    }
    if (m_engine != nullptr)
    {
        m_engine->removeDirectDatagramSocketConnection(socket);
    }
}

void Group::tearDownDirectDatagramConnection()
{
    // Cleared before the stop: the stopped socket's own disconnected event is not the group's.
    m_mainSocketSerial.store(0);
    removeSocket(m_prioritySocket);
    removeSocket(m_rtcpPresenceSocket);
    removeSocket(m_mainSocket);
    m_txSocket = nullptr;
}

// Takes back what join did for each link. The trackers stay, so a later join can register the same
// links again. disconnectLeaf runs even where the token is 0, because join connects each link
// whether or not its registration gave a token.
void Group::tearDownJunctionConnection()
{
    for (_LeafTracker_t& tracker : m_leafTrackers)
    {
        if (tracker.token != 0)
        {
            const uint16_t token = tracker.token;
            // Cleared first: the link's "unregistered" answer to this call is not a lost stream.
            tracker.token = 0;
            tracker.leaf->unregisterStream(token);
        }
        if (m_engine != nullptr)
        {
            m_engine->disconnectLeaf(tracker.leaf);
        }
    }
}

std::string Group::connectionDetail(int connectionType, const std::string& peer, bool asFailover,
                                    const char* reason) const
{
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = m_config.id;
    detail.connectionType = static_cast<ConfigurationObjects::GroupConnectionDetail::ConnectionType_t>(connectionType);
    detail.peer = peer;
    detail.asFailover = asFailover;
    detail.reason = reason != nullptr ? reason : "";
    return detail.serializeWrapped(-1);
}

// Runs work later on the executor with the group kept alive until then, since the work uses a bare
// this pointer. Copies of the task share one shared_ptr, so the single reference taken here is
// given back once. Without an executor the event is dropped.
void Group::submitHeld(const char* name, std::function<void()> work)
{
    TaskExecutor* executor = m_executor;
    if (executor == nullptr)
    {
        return;
    }
    __add_a_reference();
    // Released when the task is destroyed: after it has run, or when the queue refuses or discards it.
    std::shared_ptr<Group> hold(this, [](Group* group) { group->__release_a_reference(); });
    executor->submit(name, [hold, work = std::move(work)] { work(); });
}

// Only the main socket decides the group's multicast state; events of the other sockets are just
// logged. The serial is read now and checked again when the task runs, so a socket replaced in
// between is noticed.
void Group::onPacketReceiverConnected(uint64_t context)
{
    Log::d(TAG, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this), ctxText(context));
    if (context == kMainSocketContext)
    {
        const uint64_t serial = m_mainSocketSerial.load();
        if (serial != 0)
        {
            submitHeld("onPacketReceiverConnected",
                       [this, serial] { handleSocketEvent("onPacketReceiverConnected", serial); });
        }
    }
}

void Group::onPacketReceiverConnectFailed(uint64_t context)
{
    Log::w(TAG, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this), ctxText(context));
    if (context == kMainSocketContext)
    {
        const uint64_t serial = m_mainSocketSerial.load();
        if (serial != 0)
        {
            submitHeld("onPacketReceiverConnectFailed",
                       [this, serial] { handleSocketEvent("onPacketReceiverConnectFailed", serial); });
        }
    }
}

void Group::onPacketReceiverDisconnected(uint64_t context)
{
    Log::d(TAG, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this), ctxText(context));
    if (context == kMainSocketContext)
    {
        // During a tear-down the serial is already 0, so the disconnect that the group caused
        // itself is not queued.
        const uint64_t serial = m_mainSocketSerial.load();
        if (serial != 0)
        {
            submitHeld("onPacketReceiverDisconnected",
                       [this, serial] { handleSocketEvent("onPacketReceiverDisconnected", serial); });
        }
    }
}

// Runs as an executor task. The name selects the case by its text, and a name that matches neither
// test counts as a disconnect, so the strings here and in the three callbacks must stay the same.
void Group::handleSocketEvent(const char* name, uint64_t serial)
{
    // An event of a main socket removed since (or of one replaced by a later one) changes nothing.
    if (serial != m_mainSocketSerial.load() || m_mainSocket == nullptr || m_engine == nullptr)
    {
        return;
    }
    const char* id = m_config.id.c_str();
    // Multicast counts as failover when join started out on relay links.
    const bool asFailover = m_primaryConnectionType == kConnectionRelay;
    if (std::strcmp(name, "onPacketReceiverConnected") == 0)
    {
        if (m_config.enableMulticastFailover && m_relayState == kStateConnected)
        {
            // The relay stream came back first: these sockets came up too late.
            tearDownDirectDatagramConnection();
            return;
        }
        m_multicastState = kStateConnected;
        m_activeConnectionType = kConnectionMulticast;
        // The temporary detail string lives until the whole call has ended, so the pointer passed
        // is valid for the duration of onGroupConnected only.
        m_engine->onGroupConnected(
            m_instanceNumber, id,
            connectionDetail(kConnectionMulticast, m_mainSocket->getDescriptor(), asFailover, "").c_str());
        m_engine->updatePresenceForGroup(id);
        // A presence group announces itself as soon as it is connected rather than waiting for
        // housekeeping to find an announcement due.
        if (m_config.type == ConfigurationObjects::Group::gtPresence)
        {
            sendPresenceAnnouncement();
        }
    }
    else if (std::strcmp(name, "onPacketReceiverConnectFailed") == 0)
    {
        m_multicastState = kStateNone;
        m_engine->onGroupConnectFailed(
            m_instanceNumber, id,
            connectionDetail(kConnectionMulticast, m_mainSocket->getDescriptor(), asFailover, "").c_str());
        m_engine->updatePresenceForGroup(id);
    }
    else
    {
        m_multicastState = kStateNone;
        m_engine->onGroupDisconnected(
            m_instanceNumber, id,
            connectionDetail(kConnectionMulticast, m_mainSocket->getDescriptor(), asFailover, "").c_str());
        m_engine->updatePresenceForGroup(id);
        clearPresenceAnnouncementTimes();
    }
}

// ---------------------------------------------------------------------------------------------------
// Relay streams

void Group::onStreamConnected(Leaf* leaf, uint16_t clientToken)
{
    Log::d(TAG, "{%p} onStreamConnected %u", static_cast<void*>(leaf), static_cast<unsigned>(clientToken));
    // The descriptor is read now, while the link is at hand. The queued task only compares the
    // link pointer and does not dereference it, so it does not depend on the link still existing.
    std::string peer = leaf != nullptr ? leaf->getDescriptor() : std::string();
    submitHeld("onStreamConnected",
               [this, leaf, clientToken, peer = std::move(peer)] { handleStreamConnected(leaf, clientToken, peer); });
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason)
{
    Log::d(TAG, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(leaf),
           static_cast<unsigned>(clientToken), static_cast<int>(reason));
    std::string peer = leaf != nullptr ? leaf->getDescriptor() : std::string();
    submitHeld("onStreamDisconnected", [this, leaf, clientToken, reason, peer = std::move(peer)] {
        handleStreamDisconnected(leaf, clientToken, static_cast<int>(reason), peer);
    });
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, uint8_t* data, size_t length)
{
    if (m_engine == nullptr || data == nullptr || length == 0)
    {
        return;
    }
    // Relay data is put into a buffer and enters the same path as packets of the main socket, so
    // receiving code need not know which way a packet came. If no buffer is available the packet
    // is dropped.
    ReferencedBuffer* buffer = m_engine->allocateInboundReferencedBuffer(data, length);
    if (buffer != nullptr)
    {
        onPacketReceived(kMainSocketContext, buffer);
    }
}

// A token of 0 marks a tracker without a registration, so it is refused before the search;
// otherwise it would match each idle tracker of that link.
bool Group::holdsStream(const Leaf* leaf, uint16_t token) const
{
    if (token == 0)
    {
        return false;
    }
    for (const _LeafTracker_t& tracker : m_leafTrackers)
    {
        if (tracker.leaf == leaf && tracker.token == token)
        {
            return true;
        }
    }
    return false;
}

void Group::handleStreamConnected(Leaf* leaf, uint16_t token, const std::string& peer)
{
    // A stream unregistered since (or a token of another registration) changes nothing.
    if (!holdsStream(leaf, token) || m_engine == nullptr)
    {
        return;
    }
    // The relay takes precedence. The pending failover is cancelled and sockets opened by an
    // earlier failover are closed, so the group does not stay on both paths. The state is complete
    // before the engine is told, as its handlers may ask isConnected.
    m_relayState = kStateConnected;
    m_failoverDeadlineMs = 0;
    tearDownDirectDatagramConnection();
    m_multicastState = kStateNone;
    m_activeConnectionType = kConnectionRelay;
    const char* id = m_config.id.c_str();
    m_engine->onGroupConnected(m_instanceNumber, id, connectionDetail(kConnectionRelay, peer, false, "").c_str());
    m_engine->updatePresenceForGroup(id);
    if (m_config.type == ConfigurationObjects::Group::gtPresence)
    {
        sendPresenceAnnouncement();
    }
}

void Group::handleStreamDisconnected(Leaf* leaf, uint16_t token, int reason, const std::string& peer)
{
    // A stream that the group unregistered itself ends here, because tearDownJunctionConnection
    // has cleared its token.
    if (!holdsStream(leaf, token) || m_engine == nullptr)
    {
        return;
    }
    m_relayState = kStateNone;
    // A lost stream starts the full failover delay again, and a reconnect within it cancels the
    // switch. With a delay of 5 s, a stream back after 3 s leaves the group on the relay and no
    // socket is opened.
    if (m_config.enableMulticastFailover && m_joined && !m_leaving)
    {
        scheduleFailover("onStreamDisconnected");
    }
    else
    {
        m_failoverDeadlineMs = 0;
    }
    const char* id = m_config.id.c_str();
    m_engine->onGroupDisconnected(m_instanceNumber, id,
                                  connectionDetail(kConnectionRelay, peer, false, reasonName(reason)).c_str());
    m_engine->updatePresenceForGroup(id);
    clearPresenceAnnouncementTimes();
}

int Group::onPacketTransformerRequest(int, const uint8_t*, size_t, uint8_t*, size_t)
{
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Housekeeping

void Group::performHousekeeping()
{
    // The deadline is cleared before the sockets are set up, so one deadline leads to one attempt.
    // If a main socket already exists, setupDirectDatagramConnection leaves it alone.
    if (m_failoverDeadlineMs != 0 && nowMs() >= m_failoverDeadlineMs)
    {
        m_failoverDeadlineMs = 0;
        Log::d(TAG, "{%p} %s failing over to multicast operation", static_cast<void*>(this), m_config.id.c_str());
        setupDirectDatagramConnection();
    }
    // Read after the failover step, which may take time; the timed steps below then share one
    // value.
    const uint64_t now = nowMs();
    noteTooLongDrops();
    performReceiveHousekeeping(now);
    removeStaleCachedOutputs(now);
    announcePresenceIfDue(now);
}

// ---------------------------------------------------------------------------------------------------
// Packet capture

std::string Group::getCaptureDirectory() const
{
    const std::string root = m_engine != nullptr ? m_engine->getPolicy().dataDirectory : std::string();
    return root + "/capture/" + Utils::directoryNameOf(m_config.id);
}

void Group::openCappers()
{
    if (!m_config.rxCapture.enabled && !m_config.txCapture.enabled)
    {
        return;
    }
    const std::string directory = getCaptureDirectory();
    // No fall-back elsewhere: a group's traffic is captured under the data directory or not at all.
    struct stat info = {};
    // stat confirms that the path really is a directory after makePath. Mode 0700 lets only the
    // owner read the captured traffic.
    const bool usable =
        Utils::makePath(directory.c_str(), 0700) && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // The capper is a reference to the member, so the loop below installs or clears m_rxCapper and
    // m_txCapper directly.
    struct Side
    {
        bool enabled;
        uint32_t maxMb;
        std::unique_ptr<PCapper>& capper;
        const char* file;
        const char* what;
    };
    Side sides[] = {{m_config.rxCapture.enabled, m_config.rxCapture.maxMb, m_rxCapper, "/rx.pcap", "rx"},
                    {m_config.txCapture.enabled, m_config.txCapture.maxMb, m_txCapper, "/tx.pcap", "tx"}};
    for (Side& side : sides)
    {
        if (!side.enabled)
        {
            continue;
        }
        const std::string path = directory + side.file;
        auto capper = std::make_unique<PCapper>();
        // The receiving threads write the rx capture under this lock.
        std::lock_guard<std::mutex> guard(m_rxCaptureLock);
        // The new capper reaches the member only once its file is open. On failure the member is
        // cleared, so a capture that cannot start does not write on into an older file. join goes
        // on either way.
        if (usable && capper->open(path.c_str(), true, side.maxMb))
        {
            Log::i(TAG, "{%p} capturing %s to '%s'", static_cast<void*>(this), side.what, path.c_str());
            side.capper = std::move(capper);
        }
        else
        {
            Log::e(TAG, "cannot open %s packet capture file '%s'", side.what, path.c_str());
            side.capper.reset();
        }
    }
}

// Holding the lock keeps a receiving thread from writing to a capper while it is closed and freed.
// Both leave and the destructor call this; the null checks make the second call do nothing.
void Group::closeCappers()
{
    std::lock_guard<std::mutex> guard(m_rxCaptureLock);
    if (m_rxCapper != nullptr)
    {
        m_rxCapper->close();
        m_rxCapper.reset();
    }
    if (m_txCapper != nullptr)
    {
        m_txCapper->close();
        m_txCapper.reset();
    }
}

namespace {
// The engine hands out an instance with a usage for the group; the group takes a reference of its own,
// which releaseAudioInput/releaseAudioOutput give back after the usage.
template <class Instance> Instance* adoptInstance(Instance* instance)
{
    if (instance != nullptr)
    {
        instance->__add_a_reference();
    }
    return instance;
}
} // namespace

// A missing input is tolerated, since the group can still play audio, but a missing output fails
// the configuration. If audio is disabled for the group or by policy, the result is true with no
// devices, so both pointers may be null in a configured group.
bool Group::configureAudioDevices(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    if (!m_config.audio.enabled || !m_engine->getPolicy().audio.enabled)
    {
        return true;
    }
    if (m_config.txAudio.enabled)
    {
        m_input = adoptInstance(m_engine->createAudioInput(static_cast<int16_t>(m_config.audio.inputId)));
        if (m_input == nullptr)
        {
            Log::e(TAG, "configure: cannot create an input instance for device %d", m_config.audio.inputId);
        }
    }
    m_output = adoptInstance(m_engine->createAudioOutput(static_cast<int16_t>(m_config.audio.outputId)));
    if (m_output == nullptr)
    {
        Log::e(TAG, "configure: cannot create an output instance for device %d", m_config.audio.outputId);
        *status = ConfigurationObjects::GroupCreationDetail::csOutputFailure;
        // Gives back the input created just above, so a failed call keeps no device.
        releaseAudioInput(m_input);
        return false;
    }
    return true;
}

// The engine's usage is ended first and the group's own reference last, so the instance is still
// valid while destroyAudioInput works on it. The caller's pointer is cleared before either, and a
// null one is accepted.
void Group::releaseAudioInput(AudioInput*& input)
{
    if (input == nullptr)
    {
        return;
    }
    AudioInput* gone = input;
    input = nullptr;
    if (m_engine != nullptr)
    {
        m_engine->destroyAudioInput(gone);
    }
    gone->__release_a_reference();
}

void Group::releaseAudioOutput(AudioOutput*& output)
{
    if (output == nullptr)
    {
        return;
    }
    AudioOutput* gone = output;
    output = nullptr;
    if (m_engine != nullptr)
    {
        m_engine->destroyAudioOutput(gone);
    }
    gone->__release_a_reference();
}

// Changes the audio devices of a running group and takes nothing else from the new configuration.
// It works in three stages: check everything, create the new instances, then swap them in. A
// failure in the first two leaves the present devices in use.
bool Group::reconfigure(const ConfigurationObjects::Group* configuration,
                        ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status)
{
    using Status = ConfigurationObjects::GroupReconfigurationDetail;
    Status::ReconfigurationStatus_t scratch{};
    if (status == nullptr)
    {
        status = &scratch;
    }
    if (configuration == nullptr || m_engine == nullptr)
    {
        *status = Status::rcsInvalidJson;
        return false;
    }
    // A negative device id means "keep the present one". The input also needs txAudio enabled in
    // the new configuration.
    const bool changeInput = configuration->txAudio.enabled && configuration->audio.inputId >= 0;
    const bool changeOutput = configuration->audio.outputId >= 0;
    const bool audioAllowed = m_config.audio.enabled && m_engine->getPolicy().audio.enabled;
    // The same checks serve both directions, input first. With input id 3 and output id -1, only
    // the input round is checked and the output round is skipped.
    for (const bool input : {true, false})
    {
        if (input ? !changeInput : !changeOutput)
        {
            continue;
        }
        if (m_config.type != ConfigurationObjects::Group::gtAudio)
        {
            Log::e(TAG, "reconfigure: cannot change audio device for a non-audio group");
            *status = Status::rcsNotAudioGroup;
            return false;
        }
        if (!audioAllowed)
        {
            Log::e(TAG, "reconfigure: cannot change audio device due to audio enablement");
            *status = Status::rcsAudioDisabled;
            return false;
        }
        // Only the input is held back by a transmission; the output may change while one is
        // running.
        if (input && m_transmitting)
        {
            Log::e(TAG, "reconfigure: cannot change input device while transmitting");
            *status = Status::rcsInputChangeWhileTx;
            return false;
        }
    }

    AudioInput* newInput = nullptr;
    AudioOutput* newOutput = nullptr;
    if (changeInput)
    {
        newInput = adoptInstance(m_engine->createAudioInput(static_cast<int16_t>(configuration->audio.inputId)));
        if (newInput == nullptr)
        {
            Log::e(TAG, "reconfigure: cannot create an input instance for device %d", configuration->audio.inputId);
        }
    }
    if (changeOutput)
    {
        newOutput = adoptInstance(m_engine->createAudioOutput(static_cast<int16_t>(configuration->audio.outputId)));
        if (newOutput == nullptr)
        {
            Log::e(TAG, "reconfigure: cannot create an output instance for device %d", configuration->audio.outputId);
            // The output failed after the input had been created, so the unused input is given
            // back before returning.
            releaseAudioInput(newInput);
            *status = Status::rcsOutputFailure;
            return false;
        }
    }

    // The old input is released only when its replacement exists; if none could be created, the
    // group keeps its input and m_config keeps the matching id.
    if (newInput != nullptr)
    {
        releaseAudioInput(m_input);
        m_input = newInput;
        m_config.audio.inputId = configuration->audio.inputId;
    }
    if (newOutput != nullptr)
    {
        // The inbounds leave the old output before the group lets go of it, and join the new one
        // only after m_output has been set.
        unregisterInboundsFromOutput(m_output);
        releaseAudioOutput(m_output);
        m_output = newOutput;
        m_config.audio.outputId = configuration->audio.outputId;
        registerInboundsWithOutput(m_output);
    }
    *status = Status::rcsOk;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Steps of the transmit, receive, presence and bridging code; empty until those exist.

void Group::forgetPresenceNodes()
{}
