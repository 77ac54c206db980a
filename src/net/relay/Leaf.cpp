#include "net/relay/Leaf.h"

#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace {
const char* const TAG = "Leaf";
} // namespace

struct Leaf::Impl
{
    struct JwTracker
    {
        ConfigurationObjects::Junction entry;
        Crypto::X509Collection caCertificates;
        uint64_t rolloverDeadlineMs = 0;
    };

    struct StreamTracker
    {
        IStreamNotifications* notifications = nullptr;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        uint16_t serverToken = 0;
        bool pending = false;
        bool forwardToUnicastMesh = false;
        std::string rxAddress;
        uint16_t rxPort = 0;
        std::string txAddress;
        uint16_t txPort = 0;
        uint32_t securityLevel = 0;
    };

    Leaf* self = nullptr;
    ILeafNotifications* notifications = nullptr;
    void* ctx = nullptr;
    std::string leafId;
    std::string deviceId;
    std::string nodeId;

    TaskExecutor queue;
    TickSource tick;
    RandomSource random;

    mutable std::mutex settingsLock; // guards the settings the owner writes and the current tracker pointer
    int32_t addressResolutionPolicy = 64;
    ConfigurationObjects::EngineNetworkingJwUdpStreaming udpStreaming;
    ConfigurationObjects::JunctionCluster cluster;
    std::vector<std::unique_ptr<JwTracker>> trackers;
    JwTracker* current = nullptr;

    bool started = false;

    // Stream registry, "leafQ" only.
    uint16_t tokenCounter = 0;
    std::list<std::unique_ptr<StreamTracker>> streams;
    std::map<uint16_t, StreamTracker*> byClientToken;
    std::map<uint16_t, StreamTracker*> byServerToken;
};

uint64_t Leaf::nextPause(uint64_t pauseMs, PauseEvent event, uint32_t draw)
{
    switch (event)
    {
    case PauseEvent::ReaderStarted:
    case PauseEvent::Rotated:
    case PauseEvent::MessageReceived:
        return 0;
    case PauseEvent::AttemptFailed:
        return std::min<uint64_t>(pauseMs + draw % 1500, kMaxPauseMs);
    case PauseEvent::SecurityError:
    case PauseEvent::ProtocolError:
        return 15000 + draw % 30000;
    }
    return pauseMs;
}

uint64_t Leaf::pauseSteps(uint64_t pauseMs)
{
    return (pauseMs + kPauseStepMs - 1) / kPauseStepMs;
}

Leaf::Leaf(ILeafNotifications* notifications, void* ctx, const char* deviceId, const char* nodeId) : m_impl(new Impl())
{
    m_impl->self = this;
    m_impl->notifications = notifications;
    m_impl->ctx = ctx;
    m_impl->deviceId = deviceId != nullptr ? deviceId : "";
    m_impl->nodeId = nodeId != nullptr ? nodeId : "";
    m_impl->leafId = Utils::makeUuidString();
    m_impl->tick = [] { return Utils::getTickMs(); };
    m_impl->random = [] {
        static std::mutex lock;
        static std::mt19937 engine{std::random_device{}()};
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<uint32_t>(engine());
    };
    m_impl->queue.setName("leafQ");
    m_impl->queue.start();
}

Leaf::~Leaf()
{
    stop();
    m_impl->queue.stop();
    delete m_impl;
}

void Leaf::setAddressResolutionPolicy(int32_t policy)
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->addressResolutionPolicy = policy;
}

int32_t Leaf::getAddressResolutionPolicy() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->addressResolutionPolicy;
}

void Leaf::setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingJwUdpStreaming& settings)
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->udpStreaming = settings;
}

ConfigurationObjects::EngineNetworkingJwUdpStreaming Leaf::getUdpStreamingSettings() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->udpStreaming;
}

bool Leaf::configure(const ConfigurationObjects::JunctionCluster* cluster)
{
    if (cluster == nullptr || cluster->junctions.empty())
    {
        Log::e(TAG, "no junctions in cluster - connectivity will not be possible");
        return false;
    }

    std::vector<std::unique_ptr<Impl::JwTracker>> trackers;
    for (const ConfigurationObjects::Junction& junction : cluster->junctions)
    {
        auto tracker = std::make_unique<Impl::JwTracker>();
        tracker->entry = junction;
        ConfigurationObjects::Junction& entry = tracker->entry;

        if (entry.connectionTimeoutSecs < 1)
        {
            entry.connectionTimeoutSecs = cluster->connectionTimeoutSecs;
            if (entry.connectionTimeoutSecs < 1)
            {
                Log::w(TAG, "invalid connectionTimeoutSecs of %d, using hardcoded default",
                       cluster->connectionTimeoutSecs);
                entry.connectionTimeoutSecs = 5;
            }
        }

        if (entry.certificate.empty() || entry.certificateKey.empty())
        {
            Log::e(TAG, "invalid or null junction leaf certificate data - connectivity may not be possible");
        }
        else if (entry.verifyPeer)
        {
            if (entry.allowSelfSignedCertificate)
            {
                Log::w(TAG, "allowing self-signed server certificates is a major security threat!");
            }
            for (const std::string& text : entry.caCertificates)
            {
                Crypto::X509CollectionPtr parsed = Crypto::certificateCollectionFromPem(text);
                if (!parsed || parsed->empty())
                {
                    Log::e(TAG, "failed to load ca certificate(s) '%s'", text.c_str());
                    continue;
                }
                for (Crypto::X509Ptr& certificate : *parsed)
                {
                    tracker->caCertificates.push_back(std::move(certificate));
                }
            }
            if (tracker->caCertificates.empty())
            {
                Log::e(TAG, entry.allowSelfSignedCertificate
                                ? "no CA certificates provided - verification will fail on non self-signed certificates"
                                : "no CA certificates provided - verification will always fail");
            }
            else
            {
                Log::d(TAG, "leaf certificate:\n%s", Crypto::getCertificateDescriptor(entry.certificate).c_str());
            }
        }
        if (!entry.verifyPeer)
        {
            Log::w(TAG, "peer verification has been disabled - this is a major security threat!");
        }
        trackers.push_back(std::move(tracker));
    }

    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->cluster = *cluster;
    m_impl->trackers = std::move(trackers);
    m_impl->current = m_impl->trackers.front().get();
    return true;
}

bool Leaf::matchesConfiguration(const ConfigurationObjects::JunctionCluster* cluster) const
{
    if (cluster == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    const ConfigurationObjects::JunctionCluster& ours = m_impl->cluster;
    if (ours.connectionStrategy != cluster->connectionStrategy || ours.junctions.size() != cluster->junctions.size())
    {
        return false;
    }
    for (const ConfigurationObjects::Junction& mine : ours.junctions)
    {
        const bool found =
            std::any_of(cluster->junctions.begin(), cluster->junctions.end(),
                        [&](const ConfigurationObjects::Junction& theirs) { return mine.matches(theirs); });
        if (!found)
        {
            return false;
        }
    }
    return true;
}

bool Leaf::start()
{
    m_impl->queue.submitAndWait("start", [this] { m_impl->started = true; });
    return true;
}

void Leaf::stop()
{
    m_impl->queue.submitAndWait("stop", [this] { m_impl->started = false; });
}

void Leaf::performHouseKeeping()
{}

void Leaf::sendRoundtripRequest()
{}

uint16_t Leaf::registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    auto record = std::make_unique<Impl::StreamTracker>();
    record->notifications = notifications;
    record->missionId = missionId != nullptr ? missionId : "";
    record->streamId = streamId != nullptr ? streamId : "";
    record->rxAddress = multicastReflectRxAddress != nullptr ? multicastReflectRxAddress : "";
    record->rxPort = static_cast<uint16_t>(multicastReflectRxPort);
    record->txAddress = multicastReflectTxAddress != nullptr ? multicastReflectTxAddress : "";
    record->txPort = static_cast<uint16_t>(multicastReflectTxPort);
    record->forwardToUnicastMesh = forwardToUnicastMesh;
    record->securityLevel = securityLevel;

    uint16_t token = 0;
    m_impl->queue.submitAndWait("registerStream", [this, &record, &token] {
        for (const auto& existing : m_impl->streams)
        {
            if (existing->missionId == record->missionId && existing->streamId == record->streamId)
            {
                Log::e(TAG, "{%p} stream already registered", static_cast<void*>(this));
                return;
            }
        }
        token = ++m_impl->tokenCounter;
        record->clientToken = token;
        m_impl->byClientToken[token] = record.get();
        m_impl->streams.push_back(std::move(record));
    });
    return token;
}

void Leaf::unregisterStream(uint16_t clientToken)
{
    m_impl->queue.submitAndWait("unregisterStream", [this, clientToken] {
        auto it = std::find_if(m_impl->streams.begin(), m_impl->streams.end(),
                               [clientToken](const auto& record) { return record->clientToken == clientToken; });
        if (it == m_impl->streams.end())
        {
            Log::d(TAG, "{%p} stream not registered", static_cast<void*>(this));
            return;
        }
        m_impl->byClientToken.erase(clientToken);
        if ((*it)->serverToken != 0)
        {
            m_impl->byServerToken.erase((*it)->serverToken);
        }
        m_impl->streams.erase(it);
    });
}

void Leaf::sendStreamBlob(uint16_t, ReferencedBuffer* buffer, bool)
{
    // Stream data flows once streams are carried; until then it is dropped.
    (void)buffer;
}

bool Leaf::isOutboundQueueEmpty()
{
    return true;
}

std::string Leaf::getHost() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->current != nullptr ? m_impl->current->entry.host.address : std::string();
}

int Leaf::getPort() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->current != nullptr ? m_impl->current->entry.host.port : 0;
}

std::string Leaf::getDescriptor() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    if (m_impl->current == nullptr)
    {
        return ":0";
    }
    return m_impl->current->entry.host.address + ":" + std::to_string(m_impl->current->entry.host.port);
}

const std::string& Leaf::getLeafId() const
{
    return m_impl->leafId;
}

void Leaf::onPacketReceiverConnected(uint64_t)
{}

void Leaf::onPacketReceiverConnectFailed(uint64_t)
{}

void Leaf::onPacketReceiverDisconnected(uint64_t)
{}

void Leaf::onPacketReceived(uint64_t, ReferencedBuffer* buffer)
{
    if (buffer != nullptr)
    {
        buffer->__release_a_reference();
    }
}

ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t*, size_t)
{
    return nullptr;
}

void Leaf::setTickSourceForTesting(TickSource tick)
{
    m_impl->tick = std::move(tick);
}

void Leaf::setRandomSourceForTesting(RandomSource random)
{
    m_impl->random = std::move(random);
}
