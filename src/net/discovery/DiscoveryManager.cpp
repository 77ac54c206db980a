/*
 * Keeps the tables of what is discovered (services, assets, groups heard over SAP) and of the
 * groups advertised, and tells the listener of changes. Datagrams arrive on the listeners, are
 * queued on the executor, and reach readSsdp, readSap or readCistech through handlePacket. A
 * service leads to a configuration fetch, whose body goes to the listener; parsed configurations
 * enter through processAssets. performHousekeeping must be called regularly: it ages the tables,
 * sends due adverts and deletes finished fetches. Tables and fetch sets are guarded by the
 * recursive lock in GlobalVars.
 */
#include "net/discovery/DiscoveryManager.h"

#include "engine/GlobalVars.h"
#include "net/UdpSocketConnection.h"
#include "net/discovery/CistechReader.h"
#include "net/discovery/IDiscoveryListener.h"
#include "net/discovery/PlatformServiceDiscovery.h"
#include "net/discovery/SapAdverts.h"
#include "net/discovery/SsdpReader.h"
#include "net/discovery/TrelliswareParser.h"
#include "net/discovery/WayfarerParser.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"

#include <algorithm>
#include <random>
#include <strings.h>

namespace {
const char* const TAG = "DiscoveryManager";

// Each fetch has its own bit, and completeFetch collects them in the context. A wayfarer context
// is complete at 1; a trellisware one needs both of its fetches, 2 | 4 = 6.
constexpr uint64_t kBitWayfarer = 1;
constexpr uint64_t kBitRadio = 2;
constexpr uint64_t kBitGateway = 4;
constexpr int kTrelliswarePort = 443;

// Building a std::string from a null pointer is undefined, so C strings from outside pass through
// here and null becomes empty.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// What a queued task holds: a reference on the manager and, for a datagram, the buffer's reference.
// Released when the task ends or is discarded without running; the buffer goes back to the manager's
// pool before the manager can go.
struct TaskHold
{
    // Takes a new reference on the manager but none on the buffer: the buffer's existing reference
    // is handed over and given back in the destructor. Copying is deleted because a copy would
    // release both a second time.
    TaskHold(DiscoveryManager* m, ReferencedBuffer* b) : manager(m), buffer(b)
    {
        manager->__add_a_reference();
    }
    ~TaskHold()
    {
        if (buffer != nullptr)
        {
            buffer->__release_a_reference();
        }
        manager->__release_a_reference();
    }
    TaskHold(const TaskHold&) = delete;
    TaskHold& operator=(const TaskHold&) = delete;
    DiscoveryManager* manager;
    ReferencedBuffer* buffer;
};

// What ages out together is told in one line: the first by name, and how many more went with it.
struct GoneTogether
{
    std::string first;
    long long diff = 0;
    size_t count = 0;

    // Only the first entry keeps its name and diff; later ones are just counted. The diff is
    // expiry minus now, so it is zero or negative: an expiry of 5000 seen at 5300 logs -300.
    void add(const std::string& id, long long firstDiff)
    {
        if (count++ == 0)
        {
            first = id;
            diff = firstDiff;
        }
    }
    // Stays silent when nothing was added, even if entries are waiting. waiting is the number of
    // aged entries held back by the pacing in reportDepartures; callers that do not pace leave it
    // at 0.
    void log(const char* kind, size_t waiting = 0) const
    {
        if (count == 1 && waiting == 0)
        {
            Log::w(TAG, "%s '%s' has disappeared (diff=%lld)", kind, first.c_str(), diff);
        }
        else if (count > 0 && waiting == 0)
        {
            Log::w(TAG, "%s '%s' has disappeared (diff=%lld), and %zu more with it", kind, first.c_str(), diff,
                   count - 1);
        }
        else if (count > 0)
        {
            Log::w(TAG, "%s '%s' has disappeared (diff=%lld), and %zu more with it; %zu more in the next seconds", kind,
                   first.c_str(), diff, count - 1, waiting);
        }
    }
};
} // namespace

DiscoveryManager::DiscoveryManager() : m_random(std::random_device{}())
{
    m_globals = g_globalVars.load();
    // Without engine globals the manager brings its own, so the lock and the retrieval sets exist
    // in either case. m_globals is chosen once here, and the other methods use it without a null
    // check.
    if (m_globals == nullptr)
    {
        m_privateGlobals = std::make_unique<GlobalVars>();
        m_globals = m_privateGlobals.get();
    }
}

DiscoveryManager::~DiscoveryManager()
{
    stop();
    // Finished fetches that no housekeeping collected any more.
    std::vector<UrlRetriever*> running;
    std::vector<UrlRetriever*> finished;
    takeRetrievers(running, finished);
    for (UrlRetriever* retriever : running)
    {
        retriever->cancel();
        delete retriever;
    }
    for (UrlRetriever* retriever : finished)
    {
        delete retriever;
    }
}

// One lock for all users of the same GlobalVars, not one per manager. It is recursive because
// locked methods call others that lock again, such as readSsdp calling removeAssetsForService.
std::recursive_mutex& DiscoveryManager::lock() const
{
    return m_globals->lock;
}

// Every expiry and schedule time here comes from this clock, in milliseconds. A clock given
// through setClock replaces the system tick, so times from the two must not be mixed in the
// tables.
uint64_t DiscoveryManager::now() const
{
    return m_clock ? m_clock() : Utils::getTickMs();
}

void DiscoveryManager::setTaskExecutor(TaskExecutor* executor)
{
    m_executor = executor;
}

void DiscoveryManager::setPooledPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    m_allocator = allocator;
}

// A fetch context copies this pointer when its fetch begins. A listener set later gets the table
// events from then on, but not the result of a fetch that is already out.
void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    m_listener = listener;
}

void DiscoveryManager::setAdvertisedNodeId(const std::string& nodeId)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    m_advertisedNodeId = nodeId;
}

void DiscoveryManager::setAdvertisedTool(const std::string& tool)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    m_advertisedTool = tool;
}

// Read when a listener is opened, so a new value takes effect at the next start and not on
// connections already open.
void DiscoveryManager::setMulticastRejoinSecs(int secs)
{
    m_multicastRejoinSecs = secs;
}

int DiscoveryManager::getMulticastRejoinSecs() const
{
    return m_multicastRejoinSecs;
}

std::string DiscoveryManager::getAdvertisedNodeId() const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    return m_advertisedNodeId;
}

std::string DiscoveryManager::getAdvertisedTool() const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    return m_advertisedTool;
}

void DiscoveryManager::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

// Handed to each retriever as it is set up; fetches already running keep the timing they began
// with.
void DiscoveryManager::setRetrieverTiming(const UrlRetriever::Timing& timing)
{
    m_retrieverTiming = timing;
}

// ---------------------------------------------------------------------------------------------------
// Configuration and lifecycle

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        Log::e(TAG, "no configuration provided");
        return false;
    }
    // The copy is taken before the checks, so a refused configuration still replaces the previous
    // one; m_configured tells whether it passed. The checks form one chain, and only the first
    // failure found is logged.
    m_configuration = *configuration;
    m_configured = false;
    const auto& c = m_configuration;
    const char* failure = nullptr;
    if (c.wayfarer.enabled && c.wayfarer.security.certificate.empty())
    {
        failure = "no X.509 certificate provided for wayfarer";
    }
    else if (c.wayfarer.enabled && c.wayfarer.security.key.empty())
    {
        failure = "no X.509 private key provided for wayfarer";
    }
    else if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
    {
        failure = "no interfaceName provided for ssdp";
    }
    else if (c.sap.enabled && c.sap.interfaceName.empty())
    {
        failure = "no interfaceName provided for sap";
    }
    else if (c.cistech.enabled && c.cistech.interfaceName.empty())
    {
        failure = "no interfaceName provided for cistech";
    }
    else if (c.trellisware.enabled && c.trellisware.security.certificate.empty())
    {
        failure = "no X.509 certificate provided for trellisware";
    }
    if (failure != nullptr)
    {
        Log::e(TAG, "%s", failure);
        return false;
    }
    if (c.trellisware.enabled && !c.trellisware.tls.verifyPeers)
    {
        Log::w(TAG, "trellisware tls verifyPeers is off - radios are not verified");
    }
    else if (c.trellisware.enabled && c.trellisware.tls.caCertificates.empty())
    {
        Log::w(TAG, "no caCertificates provided for trellisware - every radio fetch will fail");
    }
    // Half an interval of 0 would leave the random draw nothing to draw from.
    for (auto* advertising : {&m_configuration.ssdp.advertising, &m_configuration.sap.advertising})
    {
        // An interval of 0 or less is left alone, because advertiseGroup reads it as no
        // advertising. Only positive values that are too small are raised, and they are raised in
        // the manager's copy, not in the caller's configuration.
        if (advertising->intervalMs > 0 && advertising->intervalMs < kMinAdvertisingIntervalMs)
        {
            Log::w(TAG, "advertising intervalMs %d is below %d - using %d", advertising->intervalMs,
                   kMinAdvertisingIntervalMs, kMinAdvertisingIntervalMs);
            advertising->intervalMs = kMinAdvertisingIntervalMs;
        }
    }
    m_configured = true;
    return true;
}

IDatagramSocketConnection* DiscoveryManager::openListener(const char* name, uint64_t context,
                                                          const std::string& interfaceName,
                                                          const std::string& rxAddress, int rxPort,
                                                          const std::string& txAddress, int txPort, bool rejoin,
                                                          bool sendsPackets)
{
    auto* connection = new UdpSocketConnection(
        name, sendsPackets ? IDatagramSocketConnection::ptPooledPacket : IDatagramSocketConnection::ptReferencedBuffer,
        this, context);
    if (rejoin)
    {
        connection->setMulticastRejoinSecs(m_multicastRejoinSecs);
    }
    connection->setInterfaceName(interfaceName.c_str());
    connection->setRxAddress(rxAddress.c_str());
    connection->setRxPort(rxPort);
    if (!txAddress.empty())
    {
        connection->setTxAddress(txAddress.c_str());
        connection->setTxPort(txPort);
    }
    // The connection becomes the caller's only once it has started. After a failed start it is
    // stopped and deleted here, and null tells the caller that there is nothing to close.
    if (!connection->start())
    {
        connection->stop();
        delete connection;
        return nullptr;
    }
    return connection;
}

bool DiscoveryManager::start()
{
    if (m_started)
    {
        return true;
    }
    // Set before the first listener opens, because the platform service callbacks return at once
    // while it is false. When a later step fails, stop() clears it again and closes the listeners
    // that did open.
    m_started = true;
    const auto& c = m_configuration;
    const char* failure = nullptr;

    if (c.wayfarer.enabled)
    {
        Log::i(TAG, "discovering via wayfarer");
        m_wayfarerMc = openListener("WayfarerMC", kContextSsdp, c.wayfarer.interfaceName, "239.255.255.250", 1900,
                                    std::string(), 0, true);
        if (m_wayfarerMc == nullptr)
        {
            failure = "failed to start udp socket connection for wayfarer multicast";
        }
        else
        {
            // Second wayfarer listener on the same port, with the same context as the multicast
            // one, so both feed readSsdp. Broadcast has no group membership to renew, hence no
            // rejoin.
            m_wayfarerBc = openListener("WayfarerBC", kContextSsdp, c.wayfarer.interfaceName, "255.255.255.255", 1900,
                                        std::string(), 0, false);
            if (m_wayfarerBc == nullptr)
            {
                failure = "failed to start udp socket connection for wayfarer broadcast";
            }
        }
    }
    else
    {
        Log::i(TAG, "wayfarer discovery has been disabled");
    }

    // One listener each, in order; the first that cannot start ends the sequence.
    auto listen = [&](bool enabled, const char* onLine, const char* offLine, IDatagramSocketConnection*& slot,
                      const char* name, uint64_t context, const std::string& interfaceName, const std::string& address,
                      int port, const std::string& txAddress, int txPort, const char* failureLine) {
        // Only the SAP listener sends: the adverts, as pooled packets.
        const bool sends = !txAddress.empty();
        if (failure != nullptr)
        {
            return;
        }
        if (!enabled)
        {
            Log::i(TAG, "%s", offLine);
            return;
        }
        Log::i(TAG, "%s", onLine);
        // slot is a reference to the member, so a connection opened here is found by
        // closeListeners even when a later listener fails.
        slot = openListener(name, context, interfaceName, address, port, txAddress, txPort, true, sends);
        if (slot == nullptr)
        {
            failure = failureLine;
        }
    };
    listen(c.ssdp.enabled, "discovering on ssdp", "ssdp discovery has been disabled", m_ssdp, "SSDP", kContextSsdp,
           c.ssdp.interfaceName, c.ssdp.address.address, c.ssdp.address.port, std::string(), 0,
           "failed to start udp socket connection for ssdp");
    listen(c.sap.enabled, "discovering on sap", "sap discovery has been disabled", m_sap, "SAP/SDP", kContextSap,
           c.sap.interfaceName, c.sap.address.address, c.sap.address.port, c.sap.address.address, c.sap.address.port,
           "failed to start udp socket connection for sap");
    listen(c.cistech.enabled, "discovering for cistech gv1", "cistech gv1 discovery has been disabled", m_cistech,
           "CISTECH", kContextCistech, c.cistech.interfaceName, c.cistech.address.address, c.cistech.address.port,
           std::string(), 0, "failed to start udp socket connection for cistech");

    if (failure == nullptr)
    {
        if (c.trellisware.enabled)
        {
            Log::i(TAG, "discovering for trellisware");
            PlatformRequestBeginServiceDiscovery(kTrelliswareServiceType, 0);
        }
        else
        {
            Log::i(TAG, "trellisware discovery has been disabled");
        }
    }

    if (failure != nullptr)
    {
        Log::e(TAG, "%s", failure);
        stop();
        return false;
    }
    return true;
}

void DiscoveryManager::closeListeners()
{
    // Walks the addresses of the members so that each can be set to null after its delete. That
    // makes a second call find nothing to do, which stop() relies on when the destructor runs it
    // again.
    for (IDatagramSocketConnection** listener : {&m_wayfarerMc, &m_wayfarerBc, &m_ssdp, &m_sap, &m_cistech})
    {
        if (*listener != nullptr)
        {
            (*listener)->stop();
            delete *listener;
            *listener = nullptr;
        }
    }
}

// Moves this manager's retrievers out of the shared sets and hands their ownership to the caller,
// who must delete them and must cancel the running ones first. The sets can hold entries of other
// managers, so only those whose owner is this one are taken.
void DiscoveryManager::takeRetrievers(std::vector<UrlRetriever*>& running, std::vector<UrlRetriever*>& finished)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (auto it = m_globals->runningRetrievals.begin(); it != m_globals->runningRetrievals.end();)
    {
        if (it->second == this)
        {
            running.push_back(it->first);
            it = m_globals->runningRetrievals.erase(it);
        }
        else
        {
            ++it;
        }
    }
    for (auto it = m_globals->finishedRetrievals.begin(); it != m_globals->finishedRetrievals.end();)
    {
        if (it->second == this)
        {
            finished.push_back(it->first);
            it = m_globals->finishedRetrievals.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

bool DiscoveryManager::stop()
{
    // The exchange lets only one of several stop calls see true, so the platform is asked once per
    // start to end its service discovery. The rest of stop runs in any case and finds empty tables
    // the second time.
    const bool wasStarted = m_started.exchange(false);
    // The sources are closed before the tables are emptied; otherwise new datagrams could refill
    // them while they are being cleared.
    closeListeners();
    if (wasStarted && m_configuration.trellisware.enabled)
    {
        PlatformRequestEndServiceDiscovery(kTrelliswareServiceType, 0);
    }

    // A fetch taken out of the running set can no longer complete into this manager: its completion
    // finds itself gone and does nothing. Cancelling waits for the fetch thread, so it happens outside
    // the lock that completions take.
    std::vector<UrlRetriever*> running;
    std::vector<UrlRetriever*> finished;
    takeRetrievers(running, finished);
    for (UrlRetriever* retriever : running)
    {
        retriever->cancel();
        delete retriever;
    }
    for (UrlRetriever* retriever : finished)
    {
        delete retriever;
    }

    std::lock_guard<std::recursive_mutex> guard(lock());
    m_fetches.clear();
    // Tells the listener of all assets at once, without the per-second limit of reportDepartures,
    // since no later housekeeping can be counted on to deliver the rest. The json sent is the last
    // one known for the asset.
    for (const auto& entry : m_assets)
    {
        if (m_listener != nullptr)
        {
            m_listener->onAssetUndiscovered(entry.first.c_str(), entry.second.json.c_str());
        }
    }
    m_assets.clear();
    m_advertised.clear();
    for (const auto& entry : m_sapGroups)
    {
        if (m_listener != nullptr)
        {
            m_listener->onGroupUndiscovered(entry.first.c_str(), entry.second.json.c_str());
        }
    }
    m_sapGroups.clear();
    m_services.clear();
    return true;
}

bool DiscoveryManager::isStarted() const
{
    return m_started;
}

// ---------------------------------------------------------------------------------------------------
// Housekeeping

void DiscoveryManager::performHousekeeping()
{
    // One time for the whole pass, so that entries are judged against the same moment however long
    // the callbacks take.
    const uint64_t nowMs = now();
    std::vector<UrlRetriever*> done;
    std::vector<std::string> sapLines;
    std::string nodeId;
    std::string tool;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        auto& finished = m_globals->finishedRetrievals;
        for (auto it = finished.begin(); it != finished.end();)
        {
            if (it->second == this)
            {
                done.push_back(it->first);
                it = finished.erase(it);
            }
            else
            {
                ++it;
            }
        }

        GoneTogether services;
        for (auto it = m_services.begin(); it != m_services.end();)
        {
            if (it->second.expiryMs <= nowMs)
            {
                services.add(it->first, static_cast<long long>(it->second.expiryMs - nowMs));
                // Only marks the assets. The call to reportDepartures below does the telling and
                // erasing, so services must be aged first for their assets to start leaving in the
                // same pass.
                markAssetsOfService(it->first);
                it = m_services.erase(it);
            }
            else
            {
                ++it;
            }
        }
        services.log("service");

        reportDepartures(nowMs);

        GoneTogether groups;
        for (auto it = m_sapGroups.begin(); it != m_sapGroups.end();)
        {
            if (nowMs >= it->second.expiryMs)
            {
                groups.add(it->first, static_cast<long long>(it->second.expiryMs - nowMs));
                if (m_listener != nullptr)
                {
                    m_listener->onGroupUndiscovered(it->first.c_str(), it->second.json.c_str());
                }
                it = m_sapGroups.erase(it);
            }
            else
            {
                ++it;
            }
        }
        groups.log("group");

        for (auto& entry : m_advertised)
        {
            GroupAdvertisingTracker& tracker = entry.second;
            if (tracker.sapIntervalMs > 0 && nowMs >= tracker.sapNextMs)
            {
                tracker.sapLastMs = nowMs;
                // Scheduled from now and not from the missed time, so a late housekeeping pass
                // sends one advert and does not catch up on those it missed.
                tracker.sapNextMs = nowMs + randomizedDelay(tracker.sapIntervalMs);
                if (!tracker.sapLine.empty())
                {
                    // The line is copied and sent after the lock is released, together with copies
                    // of node id and tool. An empty line still moves its schedule on but adds
                    // nothing to the advert.
                    sapLines.push_back(tracker.sapLine);
                }
            }
            if (tracker.ssdpIntervalMs > 0 && nowMs >= tracker.ssdpNextMs)
            {
                tracker.ssdpLastMs = nowMs;
                tracker.ssdpNextMs = nowMs + randomizedDelay(tracker.ssdpIntervalMs);
                Log::d(TAG, "advertising group %s on ssdp", entry.first.c_str());
            }
        }
        nodeId = m_advertisedNodeId;
        tool = m_advertisedTool;
    }
    if (!sapLines.empty())
    {
        sendSapAdverts(sapLines, nodeId, tool);
    }
    // A finished fetch's thread may still be leaving its callback; deleting joins it, so never under
    // the lock.
    for (UrlRetriever* retriever : done)
    {
        delete retriever;
    }
}

void DiscoveryManager::sendSapAdverts(const std::vector<std::string>& lines, const std::string& nodeId,
                                      const std::string& tool)
{
    bool digested = true;
    const std::vector<SapAdverts::Advert> adverts = SapAdverts::buildAdverts(
        lines, nodeId, tool, m_configuration.sap.advertKey, m_configuration.sap.address.address, digested);
    for (const SapAdverts::Advert& advert : adverts)
    {
        IPooledPacket* packet =
            m_allocator != nullptr ? m_allocator->allocatePooledPacket(IPooledPacket::pptBlobPacket) : nullptr;
        // A missing allocator and a failed allocation end up here alike. The remaining adverts of
        // this round are dropped; their groups come up again at their next scheduled time.
        if (packet == nullptr)
        {
            Log::e(TAG, "could not allocate a packet for sap/sdp advert");
            return;
        }
        packet->assignBuffer(advert.datagram.data(), advert.datagram.size());
        if (m_sap != nullptr)
        {
            m_sap->enqueue(packet);
        }
        else
        {
            // With the SAP listener closed nobody takes the packet over, so it goes back to its
            // pool here.
            packet->release();
        }
        Log::d(TAG, "sending sap/sdp advert \n%s", advert.sdp.c_str());
    }
}

uint64_t DiscoveryManager::randomizedDelay(uint64_t intervalMs)
{
    // Gives a delay from half the interval up to just below the whole: 10000 gives 5000 to 9999.
    // The spread keeps groups and nodes from sending in step. An interval of 1 has a half of 0,
    // and the test then avoids a modulo by zero and returns 0.
    const uint64_t half = intervalMs / 2;
    const uint64_t delay = half + (half > 0 ? m_random() % half : 0);
    Log::d(TAG, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
           static_cast<unsigned long long>(delay));
    return delay;
}

void DiscoveryManager::warnCap(uint64_t& lastWarningMs, const char* what)
{
    const uint64_t nowMs = now();
    // Limits the warning to one per interval for each kind of cap, as every refused entry calls
    // this. kNever marks a cap that has not warned yet, and a clock that has stepped back warns at
    // once instead of staying silent until it catches up.
    if (lastWarningMs == kNever || nowMs - lastWarningMs >= kCapWarningIntervalMs || nowMs < lastWarningMs)
    {
        lastWarningMs = nowMs;
        Log::w(TAG, "{%p} %s - new entries are refused", static_cast<void*>(this), what);
    }
}

void DiscoveryManager::removeAssetsForService(const std::string& serviceId)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const size_t marked = markAssetsOfService(serviceId);
    if (marked == 0)
    {
        return;
    }
    // Cannot come back as end(): at least one asset was marked just above and the lock is still
    // held. It has to run before reportDepartures, which may erase the very entry whose name is
    // logged.
    const auto first = std::find_if(m_assets.begin(), m_assets.end(), [&](const auto& entry) {
        return entry.second.departing && strcasecmp(entry.second.hostingServiceId.c_str(), serviceId.c_str()) == 0;
    });
    if (marked == 1)
    {
        Log::w(TAG, "asset '%s' has removed due to it's hosting service being removed", first->first.c_str());
    }
    else
    {
        Log::w(TAG, "asset '%s' has removed due to it's hosting service being removed, and %zu more with it",
               first->first.c_str(), marked - 1);
    }
    // Reports as many as this second still allows. Marked assets beyond that stay in the table and
    // leave in later housekeeping passes.
    reportDepartures(now());
}

size_t DiscoveryManager::markAssetsOfService(const std::string& serviceId)
{
    // Assets without a hosting service carry an empty id, such as those from cistech. An empty
    // argument would match them all, so it matches none.
    if (serviceId.empty())
    {
        return 0;
    }
    size_t marked = 0;
    for (auto& entry : m_assets)
    {
        // Assets already marked are not counted again, so the result is the number newly leaving.
        // Service ids compare without regard to case here, whereas the keys of the tables are
        // looked up as they stand.
        if (!entry.second.departing && strcasecmp(entry.second.hostingServiceId.c_str(), serviceId.c_str()) == 0)
        {
            entry.second.departing = true;
            ++marked;
        }
    }
    return marked;
}

void DiscoveryManager::reportDepartedAssets()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    reportDepartures(now());
}

void DiscoveryManager::reportDepartures(uint64_t nowMs)
{
    // The budget belongs to a whole clock second, not to one call, so several calls in the same
    // second share it: 12000 and 12999 both fall in second 12, and 13000 starts a new count.
    if (nowMs / 1000 != m_departureSecond)
    {
        m_departureSecond = nowMs / 1000;
        m_departuresThisSecond = 0;
    }
    GoneTogether aged;
    size_t waiting = 0;
    for (auto it = m_assets.begin(); it != m_assets.end();)
    {
        TgAssetTracker& tracker = it->second;
        if (!tracker.departing && nowMs < tracker.expiryMs)
        {
            ++it;
            continue;
        }
        // Paced: hundreds of assets leaving at once must not become a second of hundreds of host events.
        if (m_departuresThisSecond == kMaxDeparturesPerSecond)
        {
            // Only assets that aged out count as waiting. Marked ones have been logged with their
            // service, either by removeAssetsForService or by the service line of housekeeping.
            waiting += tracker.departing ? 0 : 1;
            ++it;
            continue;
        }
        ++m_departuresThisSecond;
        if (!tracker.departing)
        {
            // Must come before the erase below, which frees both the key and the tracker that the
            // log and the callback read.
            aged.add(it->first, static_cast<long long>(tracker.expiryMs - nowMs));
        }
        if (m_listener != nullptr)
        {
            m_listener->onAssetUndiscovered(it->first.c_str(), tracker.json.c_str());
        }
        it = m_assets.erase(it);
    }
    aged.log("asset", waiting);
}

// ---------------------------------------------------------------------------------------------------
// Platform services and fetches

void DiscoveryManager::platformServiceDiscovered(const char* id, const char* json)
{
    if (!m_started)
    {
        return;
    }
    Log::d(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id ? id : "", json ? json : "");
    // First and repeated sightings are handled alike; whether a fetch begins is decided by the
    // service type and by canBeginFetch, not by which of the two calls arrived.
    platformServiceRediscovered(id, json);
}

void DiscoveryManager::platformServiceUndiscovered(const char* id)
{
    if (!m_started)
    {
        return;
    }
    Log::e(TAG, "{%p} TODO platformServiceUndiscovered %s", static_cast<void*>(this), id ? id : "");
    removeAssetsForService(textOf(id));
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* json)
{
    if (!m_started)
    {
        return;
    }
    Log::d(TAG, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id ? id : "", json ? json : "");
    ConfigurationObjects::PlatformDiscoveredService service;
    if (!service.deserialize(json))
    {
        Log::e(TAG, "{%p} platformServiceRediscovered failed to parse notification information",
               static_cast<void*>(this));
        return;
    }
    const std::string serviceId = textOf(id);
    if (service.type == kWayfarerServiceType)
    {
        beginWayfarerFetch(serviceId, service);
    }
    else if (service.type == kTrelliswareServiceType)
    {
        beginTrelliswareFetch(serviceId, service);
    }
    else
    {
        Log::w(TAG, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
               service.type.c_str());
    }
}

// Must be called under the lock. The size of the set would not do, because it can also hold the
// fetches of other managers on the same globals.
size_t DiscoveryManager::runningFetchCount() const
{
    size_t count = 0;
    for (const auto& entry : m_globals->runningRetrievals)
    {
        if (entry.second == this)
        {
            ++count;
        }
    }
    return count;
}

bool DiscoveryManager::canBeginFetch(const std::string& serviceId, size_t retrievers) const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Two rules: one open context per service, and room for all the retrievers asked for. Asking
    // for both at once keeps a trellisware pair from starting half: with one place left, a
    // wayfarer fetch still fits but a pair does not.
    return m_fetches.count(serviceId) == 0 && runningFetchCount() + retrievers <= kMaxRunningFetches;
}

void DiscoveryManager::beginWayfarerFetch(const std::string& serviceId,
                                          const ConfigurationObjects::PlatformDiscoveredService& service)
{
    const bool secure = startsWithNoCase(service.uri, "https://");
    if (!secure && !m_configuration.wayfarer.allowPlainHttp)
    {
        // Over plain http anyone on the path could hand the engine its group configurations.
        Log::w(TAG, "{%p} wayfarer service '%s' offers '%s' over plain http - not fetched (allowPlainHttp is off)",
               static_cast<void*>(this), serviceId.c_str(), service.uri.c_str());
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Check, entry in m_fetches and start all happen under one hold of the lock. Released in
    // between, two calls for the same service could both pass the check, and the second would
    // replace the context that the first retriever points to.
    if (!canBeginFetch(serviceId, 1))
    {
        warnCap(m_lastFetchCapWarningMs, "configuration fetches are at their limit");
        return;
    }
    auto retriever = std::make_unique<UrlRetriever>();
    retriever->setHost(service.address.address.c_str());
    retriever->setPort(service.address.port);
    retriever->setUri(service.uri.c_str());
    retriever->setTiming(m_retrieverTiming);
    // The client certificate and TLS settings are given only to https fetches; a permitted plain
    // fetch never gets the engine's key.
    if (secure)
    {
        retriever->setUseTls(true);
        retriever->setTlsCertificateAndKeyPem(m_configuration.wayfarer.security.certificate.c_str(),
                                              m_configuration.wayfarer.security.key.c_str());
        retriever->setTlsConfiguration(&m_configuration.wayfarer.tls);
    }
    auto context = std::make_unique<FetchContext>();
    context->listener = m_listener;
    context->serviceId = serviceId;
    // m_fetches owns the context while the retriever carries only this raw pointer. The context
    // must therefore stay in the map until completeFetch erases it, or until stop has cancelled
    // the retriever.
    FetchContext* raw = context.get();
    m_fetches[serviceId] = std::move(context);
    beginRetriever(raw, kBitWayfarer, std::move(retriever));
}

void DiscoveryManager::beginTrelliswareFetch(const std::string& serviceId,
                                             const ConfigurationObjects::PlatformDiscoveredService& service)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (!canBeginFetch(serviceId, 2))
    {
        warnCap(m_lastFetchCapWarningMs, "configuration fetches are at their limit");
        return;
    }
    auto context = std::make_unique<FetchContext>();
    context->listener = m_listener;
    context->serviceId = serviceId;
    FetchContext* raw = context.get();
    m_fetches[serviceId] = std::move(context);
    // Both fetches share one context. The bit tells completeFetch which body it is looking at, so
    // the two may finish in either order.
    const std::pair<const char*, uint64_t> fetches[] = {{"/raw/tww/configuration", kBitRadio},
                                                        {"/raw/voice_gateway/configuration", kBitGateway}};
    for (const auto& fetch : fetches)
    {
        auto retriever = std::make_unique<UrlRetriever>();
        retriever->setHost(service.address.address.c_str());
        retriever->setPort(kTrelliswarePort);
        retriever->setUri(fetch.first);
        retriever->setTiming(m_retrieverTiming);
        retriever->setUseTls(true);
        retriever->setTlsCertificateAndKeyPem(m_configuration.trellisware.security.certificate.c_str(),
                                              m_configuration.trellisware.security.key.c_str());
        // A radio's self-issued certificate passes only when it is one of the configured CA certificates.
        retriever->setTlsConfiguration(&m_configuration.trellisware.tls);
        retriever->setPinSelfIssued(true);
        beginRetriever(raw, fetch.second, std::move(retriever));
        // A fetch that could not begin may already have completed the context.
        if (m_fetches.count(serviceId) == 0 || m_fetches[serviceId].get() != raw)
        {
            break;
        }
    }
}

// Called under the lock, with the context entered.
void DiscoveryManager::beginRetriever(FetchContext* context, uint64_t bit, std::unique_ptr<UrlRetriever> retriever)
{
    // From here the shared sets stand for ownership: running, then finished, then deleted by
    // housekeeping or stop. The callback's plain this pointer holds because stop, which the
    // destructor runs, cancels the running fetches before the manager goes.
    UrlRetriever* raw = retriever.release();
    raw->setApplicationCtx(context);
    raw->setCompletionCb([this, bit](UrlRetriever* r) { onRetrieverCompleted(r, bit); });
    // Entered before beginFetch, because onRetrieverCompleted ignores a retriever it cannot find
    // in this set. A completion on another thread also has to wait until the caller gives up the
    // lock.
    m_globals->runningRetrievals[raw] = this;
    if (!raw->beginFetch())
    {
        // No thread, so no completion will ever come: complete it here as failed.
        m_globals->runningRetrievals.erase(raw);
        delete raw;
        Log::e(TAG, "{%p} configuration fetch for service '%s' could not begin", static_cast<void*>(this),
               context->serviceId.c_str());
        // Has to be the last use of context: completeFetch may erase it from m_fetches. For one
        // fetch of a pair it only records the failure, and the context lives on until the other
        // fetch is done.
        completeFetch(context, bit, 0, "", 0);
    }
}

void DiscoveryManager::onRetrieverCompleted(UrlRetriever* retriever, uint64_t bit)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = m_globals->runningRetrievals.find(retriever);
    if (it == m_globals->runningRetrievals.end() || it->second != this)
    {
        // Cancelled by stop, which owns it now: nothing of it may reach anyone.
        return;
    }
    m_globals->runningRetrievals.erase(it);
    // Parked and not deleted, since this runs as the retriever's own callback and deleting would
    // join the thread it is on. The body stays readable for the call below; performHousekeeping
    // deletes the retriever later.
    m_globals->finishedRetrievals.emplace_back(retriever, this);
    auto* context = static_cast<FetchContext*>(retriever->getApplicationCtx());
    completeFetch(context, bit, retriever->getHttpStatus(), retriever->getBody(), retriever->getBodySize());
}

// Under the lock.
void DiscoveryManager::completeFetch(FetchContext* context, uint64_t bit, int httpStatus, const char* body,
                                     size_t bodySize)
{
    // Records one result and acts only when the set of bits is complete. A status other than 200
    // or an empty body counts as failed, and the flag stays: if the radio answers and the gateway
    // does not, neither body is forwarded. The listener is called with the lock held.
    context->bits |= bit;
    if (httpStatus == 200 && body != nullptr && bodySize > 0)
    {
        (bit == kBitGateway ? context->secondBody : context->firstBody).assign(body, bodySize);
    }
    else
    {
        context->failed = true;
    }
    if (context->bits == kBitWayfarer)
    {
        if (context->failed)
        {
            Log::e(TAG, "wayfarer interrogation failed");
        }
        else
        {
            Log::d(TAG, "wayfarer interrogation succeeded");
            if (context->listener != nullptr)
            {
                context->listener->onForwardWayfarerQueryToActiveDiscoveryManager(context->firstBody.c_str());
            }
        }
    }
    else if (context->bits == (kBitRadio | kBitGateway))
    {
        if (context->failed)
        {
            Log::e(TAG, "trellisware interrogation failed");
        }
        else
        {
            Log::d(TAG, "trellisware interrogation succeeded");
            if (context->listener != nullptr)
            {
                context->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(context->firstBody.c_str(),
                                                                                     context->secondBody.c_str());
            }
        }
    }
    else
    {
        return; // the other fetch of the pair is still out
    }
    auto it = m_fetches.find(context->serviceId);
    // The pointer is compared as well as the id, so only this very context is erased and not
    // another one entered under the same service. After the erase the service may be fetched
    // again.
    if (it != m_fetches.end() && it->second.get() == context)
    {
        m_fetches.erase(it);
    }
}

// Feeds a result into completeFetch without any network. A missing context is created on the first
// call, so a pair can be played by two calls, with bit 2 and then bit 4; once complete, the
// context is gone and a further call starts a new one.
void DiscoveryManager::testCompleteFetch(const std::string& serviceId, uint64_t bit, int httpStatus,
                                         const std::string& body)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = m_fetches.find(serviceId);
    if (it == m_fetches.end())
    {
        auto context = std::make_unique<FetchContext>();
        context->listener = m_listener;
        context->serviceId = serviceId;
        it = m_fetches.emplace(serviceId, std::move(context)).first;
    }
    completeFetch(it->second.get(), bit, httpStatus, body.c_str(), body.size());
}

// ---------------------------------------------------------------------------------------------------
// Configurations into assets

void DiscoveryManager::processWayfarerConfiguration(const char* json)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!WayfarerParser::parseToAssets(assets, json))
    {
        Log::e(TAG, "failed to parse wayfarer configuration");
        return;
    }
    processAssets(assets, true);
}

void DiscoveryManager::processTrelliswareConfiguration(const char* radioJson, const char* gatewayJson)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!TrelliswareParser::parseToAssets(assets, radioJson, gatewayJson))
    {
        Log::e(TAG, "failed to parse trellisware configuration");
        return;
    }
    processAssets(assets, false);
}

void DiscoveryManager::processAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets, bool wayfarer)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (const ConfigurationObjects::TalkgroupAsset& asset : assets)
    {
        // Wayfarer assets are keyed by group id, since their sourceId names the service that hosts
        // them. For the others sourceId is the key.
        const std::string key = wayfarer ? asset.group.id : asset.sourceId;
        auto it = m_assets.find(key);
        const bool isNew = it == m_assets.end();
        if (isNew)
        {
            if (m_assets.size() >= kMaxAssets)
            {
                warnCap(m_lastAssetCapWarningMs, "discovered assets are at their limit");
                // Goes on with the next asset instead of leaving the loop: at the limit only new
                // entries are refused, and known ones further down the list must still be
                // refreshed.
                continue;
            }
            it = m_assets.emplace(key, TgAssetTracker()).first;
            if (wayfarer)
            {
                // Set on first sight only. An asset stays tied to the service that brought it
                // first and leaves with that one, even if another service lists the same group
                // later.
                it->second.hostingServiceId = asset.sourceId;
            }
        }
        TgAssetTracker& tracker = it->second;
        tracker.asset = asset;
        tracker.json = asset.group.serialize(-1);
        // No lifetime of its own: configurations are fetched once per version, so nothing would
        // renew it. A wayfarer asset leaves through the departing mark of its service instead.
        tracker.expiryMs = kNever;
        // Takes back a pending departure. When a service announces a new version, its old assets
        // are marked; one still waiting for its turn and found in the new configuration stays and
        // is reported as rediscovered, not as gone.
        tracker.departing = false;
        if (isNew)
        {
            Log::d(TAG, "{%p} discovered asset [%s]", static_cast<void*>(this), key.c_str());
            if (m_listener != nullptr)
            {
                m_listener->onAssetDiscovered(asset.group.id.c_str(), tracker.json.c_str());
            }
        }
        else
        {
            Log::d(TAG, "{%p} rediscovered asset [%s]", static_cast<void*>(this), key.c_str());
            if (m_listener != nullptr)
            {
                m_listener->onAssetRediscovered(asset.group.id.c_str(), tracker.json.c_str());
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Advertising table

void DiscoveryManager::advertiseGroup(const char* groupId, int type, const char* rxAddress, int rxPort,
                                      const char* txAddress, int txPort)
{
    const std::string id = textOf(groupId);
    Log::d(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The first entry wins and a repeated call changes nothing. To advertise changed addresses or
    // ports the group must be unadvertised first.
    if (m_advertised.count(id) != 0)
    {
        return;
    }
    Log::d(TAG, "{%p} advertiseGroup adding %s", static_cast<void*>(this), id.c_str());
    GroupAdvertisingTracker tracker;
    tracker.type = static_cast<ConfigurationObjects::Group::Type_t>(type);
    tracker.rxAddress = textOf(rxAddress);
    tracker.rxPort = rxPort;
    tracker.txAddress = textOf(txAddress);
    tracker.txPort = txPort;
    std::string reason;
    const SapAdverts::GroupEntry entry{id, type, tracker.rxAddress, rxPort, tracker.txAddress, txPort};
    // The line is formatted once here and reused for each advert. A group that cannot be put into
    // a line is still entered, and housekeeping passes over an empty line.
    if (!SapAdverts::formatGroupLine(entry, tracker.sapLine, reason))
    {
        Log::w(TAG, "{%p} group '%s' cannot be advertised over sap - %s", static_cast<void*>(this), id.c_str(),
               reason.c_str());
    }
    const uint64_t nowMs = now();
    const auto& ssdp = m_configuration.ssdp;
    // When any of these conditions fails, the interval is not set, and housekeeping skips a
    // tracker whose interval is 0. The settings are read at this moment, so a later configure does
    // not change groups already in the table.
    if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs > 0)
    {
        tracker.ssdpIntervalMs = static_cast<uint64_t>(ssdp.advertising.intervalMs);
        // The first advert also waits for a random delay, so groups added together at startup do
        // not all go out in the same pass.
        tracker.ssdpNextMs = nowMs + randomizedDelay(tracker.ssdpIntervalMs);
    }
    const auto& sap = m_configuration.sap;
    if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs > 0)
    {
        tracker.sapIntervalMs = static_cast<uint64_t>(sap.advertising.intervalMs);
        tracker.sapNextMs = nowMs + randomizedDelay(tracker.sapIntervalMs);
    }
    m_advertised.emplace(id, std::move(tracker));
}

void DiscoveryManager::unadvertiseGroup(const char* groupId)
{
    const std::string id = textOf(groupId);
    Log::d(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (m_advertised.erase(id) != 0)
    {
        Log::d(TAG, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), id.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------
// Datagrams

void DiscoveryManager::onPacketReceiverConnected(uint64_t)
{
    if (m_executor == nullptr)
    {
        return;
    }
    // Shared, because a lambda may be copied on its way through the executor: the copies share one
    // hold, and the references are given back once, when the last copy goes. The hold also keeps
    // the manager alive until the task has run.
    auto hold = std::make_shared<TaskHold>(this, nullptr);
    m_executor->submit("onPacketReceiverConnected",
                       [hold] { Log::d(TAG, "{%p} packet receiver is connected", static_cast<void*>(hold->manager)); });
}

void DiscoveryManager::onPacketReceiverConnectFailed(uint64_t)
{
    if (m_executor == nullptr)
    {
        return;
    }
    auto hold = std::make_shared<TaskHold>(this, nullptr);
    m_executor->submit("onPacketReceiverConnectFailed", [hold] {
        Log::w(TAG, "{%p} packet receiver connection failed", static_cast<void*>(hold->manager));
    });
}

void DiscoveryManager::onPacketReceiverDisconnected(uint64_t)
{
    if (m_executor == nullptr)
    {
        return;
    }
    auto hold = std::make_shared<TaskHold>(this, nullptr);
    m_executor->submit("onPacketReceiverDisconnected",
                       [hold] { Log::d(TAG, "{%p} packet receiver disconnected", static_cast<void*>(hold->manager)); });
}

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data,
                                                                             size_t length)
{
    // Taken from the manager's own pool, so a buffer must not outlive the manager. TaskHold sees
    // to that for queued packets.
    return m_pool.allocate(data, length);
}

// Takes over the reference that comes with the buffer. Each early return has to release it, or the
// pool loses the buffer; on the normal path the TaskHold does so. Nothing is parsed on the calling
// thread, only queued.
void DiscoveryManager::onPacketReceived(uint64_t context, ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    if (buffer->data().length() == 0)
    {
        Log::w(TAG, "{%p} no data in inbound packet", static_cast<void*>(this));
        buffer->__release_a_reference();
        return;
    }
    if (m_executor == nullptr)
    {
        buffer->__release_a_reference();
        return;
    }
    auto hold = std::make_shared<TaskHold>(this, buffer);
    m_executor->submit("onPacketReceived", [hold, context] { hold->manager->handlePacket(context, hold->buffer); });
}

void DiscoveryManager::handlePacket(uint64_t context, ReferencedBuffer* buffer)
{
    // Runs on the executor. The context given to openListener tells what the packet is, and the
    // buffer's secondary area holds the sender's socket address, which the SSDP and cistech
    // readers check.
    switch (context)
    {
    case kContextSsdp:
        readSsdp(buffer->data().data(), buffer->data().length(), buffer->secondary().data(),
                 buffer->secondary().length());
        break;
    case kContextSap:
        readSap(buffer->data().data(), buffer->data().length());
        break;
    case kContextCistech:
        readCistech(buffer->data().data(), buffer->data().length(), buffer->secondary().data(),
                    buffer->secondary().length());
        break;
    default:
        Log::e(TAG, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
        break;
    }
}

void DiscoveryManager::readSsdp(const uint8_t* data, size_t length, const uint8_t* sourceArea, size_t sourceLength)
{
    SsdpReader::Announcement announcement;
    if (!SsdpReader::readNotify(data, length, announcement))
    {
        return;
    }
    // A service may only send the engine (and its client certificate) to itself.
    if (!SsdpReader::locationMatchesSource(announcement.location, sourceArea, sourceLength))
    {
        return;
    }
    const uint64_t nowMs = now();
    // Lifetimes are announced in seconds while the tables count milliseconds: 1800 seconds become
    // 1800000.
    const uint64_t lifetimeMs = announcement.lifetimeSecs * 1000;
    std::string json;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        auto it = m_services.find(announcement.id);
        // A known service at the same or a lower version only gets its lifetime renewed, without a
        // fetch. With version 7 in the table, an announced 7 or 6 renews the entry, and an 8
        // replaces it and leads to a new fetch.
        if (it != m_services.end() && it->second.service.configurationVersion >= announcement.version)
        {
            it->second.expiryMs = nowMs + lifetimeMs;
            return;
        }
        // Only ids not yet known are held to the limit; a new version of a known service takes the
        // place of its old entry, so the table does not grow.
        if (it == m_services.end() && m_services.size() >= kMaxServices)
        {
            warnCap(m_lastServiceCapWarningMs, "discovered services are at their limit");
            return;
        }
        // Not entered unless its fetch can begin: a later announcement tries again.
        if (m_started && (announcement.secure || m_configuration.wayfarer.allowPlainHttp) &&
            !canBeginFetch(announcement.id, 1))
        {
            // The test above mirrors the one in beginWayfarerFetch: a plain http service that will
            // not be fetched needs no free place and is entered all the same.
            warnCap(m_lastFetchCapWarningMs, "configuration fetches are at their limit");
            return;
        }
        if (it != m_services.end())
        {
            // The old version's assets are marked before the entry goes, so that those missing
            // from the new configuration leave. The call takes the lock again, which works because
            // it is recursive.
            removeAssetsForService(announcement.id);
            m_services.erase(it);
        }
        Log::d(TAG, "{%p} ssdp wayfarer device %s, cv=%ld, location=%s, validAgeSecs=%ld", static_cast<void*>(this),
               announcement.id.c_str(), static_cast<long>(announcement.version), announcement.location.c_str(),
               static_cast<long>(announcement.lifetimeSecs));
        DiscoveredServiceTracker tracker;
        tracker.expiryMs = nowMs + lifetimeMs;
        tracker.service.id = announcement.id;
        tracker.service.type = kWayfarerServiceType;
        tracker.service.name = "SSDP Device";
        // Address and port stay unset on purpose: the location in uri carries the host.
        tracker.service.address.port = 0;
        tracker.service.uri = announcement.location;
        tracker.service.configurationVersion = announcement.version;
        // Must come before the move on the next line, which empties the tracker. The text is kept
        // in a local so that it can be used after the lock is released.
        json = tracker.service.serialize(-1);
        m_services.emplace(announcement.id, std::move(tracker));
    }
    // While stopped, the service is entered in the table but nothing is fetched.
    if (m_started)
    {
        Log::d(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), announcement.id.c_str(),
               json.c_str());
        platformServiceRediscovered(announcement.id.c_str(), json.c_str());
    }
}

void DiscoveryManager::readSap(const uint8_t* data, size_t length)
{
    SapAdverts::Heard heard;
    if (!SapAdverts::readAdvert(TAG, this, data, length, m_configuration.sap.advertKey, heard))
    {
        return;
    }
    const uint64_t nowMs = now();
    // A negative timeout would turn into a huge unsigned age, -1 into 18446744073709551615, and
    // the group would never leave. Cut to 0, it lapses at the next housekeeping.
    const uint64_t ageMs = static_cast<uint64_t>(std::max<int32_t>(m_configuration.sap.ageTimeoutMs, 0));
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (const SapAdverts::GroupEntry& group : heard.groups)
    {
        auto it = m_sapGroups.find(group.id);
        const bool isNew = it == m_sapGroups.end();
        if (isNew)
        {
            if (m_sapGroups.size() >= kMaxSapGroups)
            {
                warnCap(m_lastSapGroupCapWarningMs, "groups heard over sap are at their limit");
                // Only groups not yet known are skipped; the other groups of the same advert are
                // still renewed.
                continue;
            }
            it = m_sapGroups.emplace(group.id, GroupAssetTracker()).first;
        }
        ConfigurationObjects::VocadeDiscoveredGroup discovered;
        discovered.id = group.id;
        discovered.type = group.type;
        discovered.rx.address = group.rxAddress;
        discovered.rx.port = group.rxPort;
        discovered.tx.address = group.txAddress;
        discovered.tx.port = group.txPort;
        GroupAssetTracker& tracker = it->second;
        tracker.json = discovered.serialize(-1);
        // Each advert heard restarts the full timeout. With an age of 30000, a group heard at 1000
        // and again at 20000 expires at 50000, not at 31000.
        tracker.expiryMs = nowMs + ageMs;
        if (isNew)
        {
            Log::d(TAG, "{%p} discovered group [%s]", static_cast<void*>(this), group.id.c_str());
            if (m_listener != nullptr)
            {
                m_listener->onGroupDiscovered(group.id.c_str(), tracker.json.c_str());
            }
        }
        else
        {
            Log::d(TAG, "{%p} rediscovered group [%s]", static_cast<void*>(this), group.id.c_str());
            if (m_listener != nullptr)
            {
                m_listener->onGroupRediscovered(group.id.c_str(), tracker.json.c_str());
            }
        }
        if (!m_configuration.sap.advertising.alwaysAdvertise)
        {
            auto own = m_advertised.find(group.id);
            // Another node has just advertised this group, so our own advert is put off by a fresh
            // random delay. As long as the other keeps sending often enough ours stays quiet; when
            // it stops, our schedule runs out and we take over. alwaysAdvertise switches this off.
            if (own != m_advertised.end() && own->second.sapIntervalMs > 0)
            {
                Log::d(TAG, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                       static_cast<void*>(this), group.id.c_str());
                own->second.sapLastMs = nowMs;
                own->second.sapNextMs = nowMs + randomizedDelay(own->second.sapIntervalMs);
            }
        }
    }
}

void DiscoveryManager::readCistech(const uint8_t* data, size_t length, const uint8_t* sourceArea, size_t sourceLength)
{
    Log::d(TAG, "{%p} packet receiver processing cistech packet", static_cast<void*>(this));
    CistechReader::Announcement announcement;
    // Dropped announcements have already been logged by the reader, so nothing more is said here.
    if (!CistechReader::readAnnouncement(TAG, this, data, length, sourceArea, sourceLength, announcement))
    {
        return;
    }
    const uint64_t nowMs = now();
    const uint64_t ageMs = static_cast<uint64_t>(std::max<int32_t>(m_configuration.cistech.ageTimeoutMs, 0));
    std::lock_guard<std::recursive_mutex> guard(lock());
    const std::string& key = announcement.identity;
    auto it = m_assets.find(key);
    const bool isNew = it == m_assets.end();
    if (isNew)
    {
        if (m_assets.size() >= kMaxAssets)
        {
            warnCap(m_lastAssetCapWarningMs, "discovered assets are at their limit");
            return;
        }
        it = m_assets.emplace(key, TgAssetTracker()).first;
        // Built once and not refreshed later: the identity covers name, address, port and sender,
        // so a changed channel arrives under a new key and the old entry ages out. The hosting
        // service id stays empty, which leaves the timeout below as the way such an asset departs.
        it->second.asset = CistechReader::assetOf(announcement);
        it->second.json = it->second.asset.group.serialize(-1);
    }
    TgAssetTracker& tracker = it->second;
    tracker.expiryMs = nowMs + ageMs;
    if (isNew)
    {
        Log::d(TAG, "{%p} discovered asset [%s]", static_cast<void*>(this), key.c_str());
        if (m_listener != nullptr)
        {
            m_listener->onAssetDiscovered(tracker.asset.group.id.c_str(), tracker.json.c_str());
        }
    }
    else
    {
        Log::d(TAG, "{%p} rediscovered asset [%s]", static_cast<void*>(this), key.c_str());
        if (m_listener != nullptr)
        {
            m_listener->onAssetRediscovered(tracker.asset.group.id.c_str(), tracker.json.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Inspection

DiscoveryManager::Counts DiscoveryManager::getCounts() const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The order of the values must follow the fields of Counts. The last one, finishedFetches,
    // starts at 0 and is counted below, because the finished set can hold entries of other
    // managers too.
    Counts counts{m_services.size(),
                  m_assets.size(),
                  m_sapGroups.size(),
                  m_advertised.size(),
                  m_fetches.size(),
                  runningFetchCount(),
                  0};
    for (const auto& entry : m_globals->finishedRetrievals)
    {
        if (entry.second == this)
        {
            ++counts.finishedFetches;
        }
    }
    return counts;
}

// Answers false and leaves expiryMs untouched when the id is not in the table. An expired service
// is still found until housekeeping has removed it.
bool DiscoveryManager::getServiceExpiry(const std::string& id, uint64_t& expiryMs) const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = m_services.find(id);
    if (it == m_services.end())
    {
        return false;
    }
    expiryMs = it->second.expiryMs;
    return true;
}

bool DiscoveryManager::getAdvertSchedule(const std::string& id, AdvertSchedule& out) const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = m_advertised.find(id);
    if (it == m_advertised.end())
    {
        return false;
    }
    const GroupAdvertisingTracker& t = it->second;
    // A copy taken under the lock, so the caller's values stay consistent with each other even if
    // housekeeping moves the schedule right after. An interval of 0 means that kind of advert is
    // off for the group.
    out = AdvertSchedule{t.sapIntervalMs, t.sapNextMs, t.ssdpIntervalMs, t.ssdpNextMs, t.rxAddress, t.rxPort};
    return true;
}

bool DiscoveryManager::getHeardGroup(const std::string& id, std::string& json) const
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = m_sapGroups.find(id);
    if (it == m_sapGroups.end())
    {
        return false;
    }
    // The document as last sent to the listener for this group, rebuilt by each advert that names
    // it.
    json = it->second.json;
    return true;
}
