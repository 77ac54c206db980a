#pragma once

#include "config/DiscoveryConfiguration.h"
#include "config/DiscoveryResults.h"
#include "config/Group.h"
#include "net/IPacketReceiver.h"
#include "net/UrlRetriever.h"
#include "runtime/BufferPool.h"
#include "runtime/IPooledPacket.h"
#include "runtime/ReferenceCountedObject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

class TaskExecutor;
class IDiscoveryListener;
class IDatagramSocketConnection;
class GlobalVars;

// The engine's one discovery manager: hears configuration services announce themselves over SSDP,
// takes services the host found itself, fetches their configurations on "urlRetriever" threads,
// reports the talk groups found as assets, and keeps the table of groups to advertise.
//
// Threads: the engine creates, configures, starts, stops and housekeeps it on "engineMainQ", where
// every other entry point is called too. Its listeners' reader threads only queue datagrams onto the
// task executor. Fetch completions run on "urlRetriever" threads. The maps, the fetch contexts and
// the process-wide retrieval collections are guarded by the GlobalVars lock; the listener is called
// with that lock held and must only copy and queue.
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver
{
public:
    // Receiver contexts of the listeners.
    static constexpr uint64_t kContextSsdp = 1;
    static constexpr uint64_t kContextSap = 2;
    static constexpr uint64_t kContextCistech = 3;

    // Bounds on what outside announcements and documents can make the manager hold.
    static constexpr size_t kMaxServices = 256;
    static constexpr size_t kMaxAssets = 256;
    static constexpr size_t kMaxSapGroups = 1024;
    static constexpr size_t kMaxRunningFetches = 8;
    static constexpr uint64_t kCapWarningIntervalMs = 30000;
    // Assets reported gone in one second at most (each is three host events: the asset, and its group's
    // disconnection and deletion); the rest follow in the next seconds.
    static constexpr size_t kMaxDeparturesPerSecond = 20;
    static constexpr int32_t kMinAdvertisingIntervalMs = 1000;
    static constexpr uint64_t kNever = UINT64_MAX;

    static constexpr const char* kWayfarerServiceType = "_qmwwayfarercore._tcp";
    static constexpr const char* kTrelliswareServiceType = "_cheetahs._tcp";

    // A millisecond clock on the monotonic scale.
    using Clock = std::function<uint64_t()>;

    // Uses the process-wide GlobalVars when there is one, else a private set (a manager outside the
    // library, as in tests).
    DiscoveryManager();
    ~DiscoveryManager() override;

    void setTaskExecutor(TaskExecutor* executor);
    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator);
    void setDiscoveryListener(IDiscoveryListener* listener);
    void setAdvertisedNodeId(const std::string& nodeId);
    void setAdvertisedTool(const std::string& tool);
    void setMulticastRejoinSecs(int secs);
    int getMulticastRejoinSecs() const;
    std::string getAdvertisedNodeId() const;
    std::string getAdvertisedTool() const;
    // Tests: the clock (null restores Utils::getTickMs) and the fetches' time budget.
    void setClock(Clock clock);
    void setRetrieverTiming(const UrlRetriever::Timing& timing);

    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    // Closes the listeners, cancels this manager's running fetches (no completion of them runs after
    // it returns), reports every asset and SAP group undiscovered and empties the maps. Always true.
    bool stop();
    bool isStarted() const;
    void performHousekeeping();
    // Reports assets that are gone (aged out, or their service went), at most kMaxDeparturesPerSecond a
    // second; the engine calls it at every housekeeping tick, so that a crowd of them leaves over seconds.
    void reportDepartedAssets();

    void platformServiceDiscovered(const char* id, const char* json);
    void platformServiceRediscovered(const char* id, const char* json);
    void platformServiceUndiscovered(const char* id);
    void processWayfarerConfiguration(const char* json);
    void processTrelliswareConfiguration(const char* radioJson, const char* gatewayJson);

    void advertiseGroup(const char* groupId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort);
    void unadvertiseGroup(const char* groupId);

    // The readers, on the task executor: SSDP (context 1), SAP (context 2), Cistech (context 3).
    // sourceArea is the sender's socket address as the UDP connection stores it.
    void readSsdp(const uint8_t* data, size_t length, const uint8_t* sourceArea, size_t sourceLength);
    void readSap(const uint8_t* data, size_t length);
    void readCistech(const uint8_t* data, size_t length, const uint8_t* sourceArea, size_t sourceLength);

    // IPacketReceiver: reader threads only queue.
    void onPacketReceiverConnected(uint64_t context) override;
    void onPacketReceiverConnectFailed(uint64_t context) override;
    void onPacketReceiverDisconnected(uint64_t context) override;
    void onPacketReceived(uint64_t context, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                               size_t length) override;

    // Inspection, under the lock (tests and diagnostics).
    struct Counts
    {
        size_t services;
        size_t assets;
        size_t sapGroups;
        size_t advertised;
        size_t fetches;         // fetch contexts alive
        size_t runningFetches;  // retrievers running
        size_t finishedFetches; // retrievers waiting for housekeeping
    };
    Counts getCounts() const;
    bool getServiceExpiry(const std::string& id, uint64_t& expiryMs) const;
    struct AdvertSchedule
    {
        uint64_t sapIntervalMs;
        uint64_t sapNextMs;
        uint64_t ssdpIntervalMs;
        uint64_t ssdpNextMs;
        std::string rxAddress;
        int rxPort;
    };
    bool getAdvertSchedule(const std::string& id, AdvertSchedule& out) const;
    // The JSON of a group heard over SAP, by its upper-case id.
    bool getHeardGroup(const std::string& id, std::string& json) const;
    // Tests: runs the completion step of the fetch of a service as a finished retriever with this
    // status and body would, making the service's fetch context when it has none (bits to wait for:
    // 1 Wayfarer, 6 Trellisware).
    void testCompleteFetch(const std::string& serviceId, uint64_t bit, int httpStatus, const std::string& body);

private:
    struct DiscoveredServiceTracker
    {
        uint64_t expiryMs = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
    };
    struct TgAssetTracker
    {
        uint64_t expiryMs = kNever;
        ConfigurationObjects::TalkgroupAsset asset;
        std::string json;
        std::string hostingServiceId;
        bool departing = false; // its hosting service went; to be reported gone
    };
    struct GroupAssetTracker
    {
        uint64_t expiryMs = 0;
        std::string json;
    };
    struct GroupAdvertisingTracker
    {
        uint64_t sapLastMs = 0;
        uint64_t sapIntervalMs = 0;
        uint64_t sapNextMs = 0;
        uint64_t ssdpLastMs = 0;
        uint64_t ssdpIntervalMs = 0;
        uint64_t ssdpNextMs = 0;
        ConfigurationObjects::Group::Type_t type = ConfigurationObjects::Group::gtUnknown;
        std::string rxAddress;
        int rxPort = 0;
        std::string txAddress;
        int txPort = 0;
        std::string sapLine; // empty: a group SAP cannot carry (warned once, when added)
    };
    struct FetchContext
    {
        IDiscoveryListener* listener = nullptr;
        std::string firstBody;
        std::string secondBody;
        uint64_t bits = 0;
        bool failed = false;
        std::string serviceId;
    };

    uint64_t now() const;
    std::recursive_mutex& lock() const;
    // Creates and starts one listener; null (logged) when it will not start.
    IDatagramSocketConnection* openListener(const char* name, uint64_t context, const std::string& interfaceName,
                                            const std::string& rxAddress, int rxPort, const std::string& txAddress,
                                            int txPort, bool rejoin, bool sendsPackets = false);
    // Builds and sends the adverts carrying these group lines; engine queue, outside the lock.
    void sendSapAdverts(const std::vector<std::string>& lines, const std::string& nodeId, const std::string& tool);
    void closeListeners();
    void handlePacket(uint64_t context, ReferencedBuffer* buffer);
    // Under the lock. Marks the assets of a service as departing (answers how many) and reports them within
    // the budget; the rest go with the next reportDepartedAssets.
    void removeAssetsForService(const std::string& serviceId);
    size_t markAssetsOfService(const std::string& serviceId);
    void reportDepartures(uint64_t nowMs);
    size_t runningFetchCount() const;
    bool canBeginFetch(const std::string& serviceId, size_t retrievers) const;
    void beginWayfarerFetch(const std::string& serviceId,
                            const ConfigurationObjects::PlatformDiscoveredService& service);
    void beginTrelliswareFetch(const std::string& serviceId,
                               const ConfigurationObjects::PlatformDiscoveredService& service);
    void beginRetriever(FetchContext* context, uint64_t bit, std::unique_ptr<UrlRetriever> retriever);
    void onRetrieverCompleted(UrlRetriever* retriever, uint64_t bit);
    void completeFetch(FetchContext* context, uint64_t bit, int httpStatus, const char* body, size_t bodySize);
    void processAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets, bool wayfarer);
    uint64_t randomizedDelay(uint64_t intervalMs);
    // A cap refusal's warning, at most once per kCapWarningIntervalMs per kind.
    void warnCap(uint64_t& lastWarningMs, const char* what);
    // Takes this manager's running and finished retrievers out of the process-wide collections.
    void takeRetrievers(std::vector<UrlRetriever*>& running, std::vector<UrlRetriever*>& finished);

    std::unique_ptr<GlobalVars> m_privateGlobals;
    GlobalVars* m_globals = nullptr;

    TaskExecutor* m_executor = nullptr;
    IPooledPacket::IAllocator* m_allocator = nullptr;
    IDiscoveryListener* m_listener = nullptr;
    std::string m_advertisedNodeId;
    std::string m_advertisedTool;
    int m_multicastRejoinSecs = 10;
    Clock m_clock;
    UrlRetriever::Timing m_retrieverTiming;

    ConfigurationObjects::DiscoveryConfiguration m_configuration;
    bool m_configured = false;
    std::atomic<bool> m_started{false};

    IDatagramSocketConnection* m_wayfarerMc = nullptr;
    IDatagramSocketConnection* m_wayfarerBc = nullptr;
    IDatagramSocketConnection* m_ssdp = nullptr;
    IDatagramSocketConnection* m_sap = nullptr;
    IDatagramSocketConnection* m_cistech = nullptr;

    BufferPool m_pool;

    // Guarded by the GlobalVars lock.
    std::map<std::string, DiscoveredServiceTracker> m_services;
    std::map<std::string, TgAssetTracker> m_assets;
    std::map<std::string, GroupAssetTracker> m_sapGroups;
    std::map<std::string, GroupAdvertisingTracker> m_advertised;
    std::map<std::string, std::unique_ptr<FetchContext>> m_fetches; // by service id
    std::minstd_rand m_random;
    uint64_t m_lastServiceCapWarningMs = kNever;
    uint64_t m_lastAssetCapWarningMs = kNever;
    uint64_t m_lastFetchCapWarningMs = kNever;
    uint64_t m_lastSapGroupCapWarningMs = kNever;
    uint64_t m_departureSecond = 0;
    size_t m_departuresThisSecond = 0;
};
