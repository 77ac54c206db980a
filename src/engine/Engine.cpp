/*
 * Runs the engine on one task queue, "engineMainQ": lifecycle calls put a task on it and wait,
 * while events are copied on the raiser's thread and delivered to the subscribers by later tasks.
 * Groups, bridges and subscribers are therefore touched on the queue thread, but setPolicy and
 * setUserIdentity work directly on the caller's thread. A host calls performInitialization, then
 * sets the certificate store, identity and policy, then start and stop, which may be repeated, and
 * at last performCleanup, which ends the queue. Teardown runs in _internal_stop, reached from stop
 * or, if the host skipped that, from performCleanup.
 */
#include "engine/Engine.h"

#include "audio/codecs/LoadableModule.h"
#include "config/Document.h"
#include "config/RequestDocuments.h"
#include "engine/ArgumentLogger.h"
#include "media/Bridge.h"
#include "media/Group.h"
#include "media/RtpPayloadManager.h"
#include "net/discovery/DiscoveryManager.h"
#include "net/relay/Leaf.h"
#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"
#include "security/CertStore.h"
#include "security/Certificates.h"
#include "timeline/SqlUtils.h"
#include "timeline/TimelineManager.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

const char* const kVocadeVersionText = "1.241.9081";

namespace {

const char* const TAG = "Engine";

// One hook for the whole process, shared by all engine objects; atomic because it can be replaced
// on one thread while a queue thread reads it. Null means no notice.
std::atomic<Engine::StopNoticeHook> g_stopNoticeHook{nullptr};

// Null becomes an empty text. Tasks capture the result, so the caller's pointer need not outlive
// the call and subscribers are handed a valid pointer.
std::string copyText(const char* text)
{
    return text ? std::string(text) : std::string();
}

} // namespace

void Engine::setStopNoticeHook(StopNoticeHook hook)
{
    g_stopNoticeHook.store(hook);
}

Engine::Engine(TaskExecutor::Clock* queueClock)
{
    auto* queue = new TaskExecutor();
    queue->setName("engineMainQ");
    queue->setClock(queueClock);
    queue->start();
    // Waits, so the queue's thread id is known before m_queue is published and the first outside
    // task can be submitted.
    queue->submitAndWait("whoAmI", [this] { m_queueThread.store(std::this_thread::get_id()); });
    m_queue.store(queue);
}

Engine::~Engine()
{
    // performCleanup has normally ended the queue; a host that skipped it must not leave a thread.
    TaskExecutor* queue = m_queue.exchange(nullptr);
    // The queue goes before the maps because its tasks capture this object and use them. The maps
    // can still hold entries here: _internal_stop returns early when the engine was not started
    // and then leaves them as they are.
    if (queue != nullptr)
    {
        queue->stop();
        delete queue;
    }
    for (auto& entry : m_groups)
    {
        entry.second->__release_a_reference();
    }
    for (auto& entry : m_bridges)
    {
        entry.second->__release_a_reference();
    }
    if (m_discoveryManager != nullptr)
    {
        m_discoveryManager->__release_a_reference();
    }
}

// False when there is no queue, as after performCleanup, or when the queue refuses the task. The
// event methods ignore the result, so an event raised at such a time is dropped.
bool Engine::submit(const char* name, TaskExecutor::Task task)
{
    TaskExecutor* queue = m_queue.load();
    return queue != nullptr && queue->submit(name, std::move(task));
}

// Opens or closes the queue for new tasks without ending its thread. Start opens it, stop closes
// it, and performCleanup opens it once more for its last task.
void Engine::setAcceptingTasks(bool accepting)
{
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->setAcceptingNewTasks(accepting);
    }
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

void Engine::performInitialization()
{
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->submitAndWait("performInitialization", [this] { initialize(); });
    }
}

// Puts the run state back to that of a new engine, on the queue thread. It also forgets the
// certificate store and replaces the identity, so setCertStore and setUserIdentity have a lasting
// effect only when they are called after it.
void Engine::initialize()
{
    m_database = nullptr;
    m_maintenance = false;
    m_timelineManager.reset();
    m_houseKeeperActive = false;
    m_houseKeeperTimerId = 0;
    m_lastHousekeepingMs = 0;
    m_lastStatisticsMs = 0;
    m_lastTimelineHousekeepingMs = 0;
    m_lastDiscoveryHousekeepingMs = 0;
    m_lastRoundTripTestMs = 0;
    m_missionId.clear();
    m_certStore = nullptr;
    m_systemFlags = 0;
    m_started = false;
    {
        // Device state is guarded by m_deviceLock even on the queue thread; deinitialize takes the
        // same lock to release the device registry.
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        m_audioDeviceIdCounter = 0;
    }
    m_fileMicrophoneCounter = 0;
    // When initialization is repeated, the manager of the earlier round is still held; without
    // this release its reference would leak when the pointer is overwritten below.
    if (m_discoveryManager != nullptr)
    {
        m_discoveryManager->__release_a_reference();
        m_discoveryManager = nullptr;
    }

    char flags[1024];
    if (Utils::copyEnvVar("VOCADE_SYS_FLAGS_0", flags, sizeof(flags)) && flags[0] != '\0')
    {
        // Decimal only: "16" gives 16, while "0x10" gives 0 because the conversion stops at the
        // "x".
        m_systemFlags = std::strtoull(flags, nullptr, 10);
        Log::i(TAG, "VOCADE_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(m_systemFlags));
    }

    m_payloadManager = std::make_unique<RtpPayloadManager>(this);

    m_identity = ConfigurationObjects::Identity();
    // A fresh id serves until setUserIdentity brings the host's own. The text in m_identity and
    // the binary m_nodeId are two forms of one id and have to change together.
    m_identity.nodeId = Utils::makeUuidString();
    Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId);

    m_discoveryManager = new DiscoveryManager();
    // This is the reference that m_discoveryManager stands for. A repeated initialize,
    // deinitialize or the destructor gives it back.
    m_discoveryManager->__add_a_reference();
    m_discoveryManager->setTaskExecutor(m_queue.load());
    m_discoveryManager->setPooledPacketAllocator(this);
    m_discoveryManager->setDiscoveryListener(this);
    // The policy may not have been read yet; setPolicy passes the interval again once it has been
    // read and corrected.
    m_discoveryManager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
    m_discoveryManager->setAdvertisedNodeId(m_identity.nodeId);
    m_discoveryManager->setAdvertisedTool(std::string("Vocade Engine ") + kVocadeVersionText);

    m_engineSubscriber = nullptr;
    m_groupSubscriber = nullptr;
    m_bridgeSubscriber = nullptr;
    m_junctionSubscriber = nullptr;
    m_recordingSubscriber = nullptr;
    m_started = false;
}

// The pointer is kept as it is and not deleted by the engine's teardown, so the store must outlive
// its use. Set it before setPolicy, which resolves default certificates and references through it.
void Engine::setCertStore(CertStore* store)
{
    m_certStore = store;
}

void Engine::setTempStoragePath(const char* path)
{
    m_tempStoragePath = copyText(path);
}

// Falls back to the previous node id whenever the new one cannot be used. An unreadable document
// also resets the other identity fields to their defaults, while a readable one with a nodeId of
// "abc" keeps its other fields and loses only that id.
void Engine::setUserIdentity(const char* json)
{
    const std::string previousNodeId = m_identity.nodeId;
    if (!m_identity.deserialize(json))
    {
        m_identity = ConfigurationObjects::Identity();
        Log::e(TAG, "invalid user identity json configuration");
    }
    if (m_identity.nodeId.empty())
    {
        m_identity.nodeId = previousNodeId;
    }
    if (!Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId))
    {
        Log::e(TAG, "invalid user identity nodeId - not a GUID - resetting to '%s'", previousNodeId.c_str());
        m_identity.nodeId = previousNodeId;
        // Brings the binary id back in line with the restored text; isBlobForAnotherNode compares
        // against m_nodeId, so a mismatch would drop blobs meant for this node.
        Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId);
    }
    if (m_discoveryManager != nullptr)
    {
        m_discoveryManager->setAdvertisedNodeId(m_identity.nodeId);
    }
}

bool Engine::setMissionId(const char* missionId)
{
    std::string copy = missionId ? std::string(missionId) : std::string("{00000000-0000-0000-0000-000000000000}");
    TaskExecutor* queue = m_queue.load();
    // The member is written on the queue thread and the caller waits for it, so tasks submitted
    // afterwards see the new mission id. The result is false when there is no queue to take the
    // task.
    return queue != nullptr &&
           queue->submitAndWait(
               "setMissionId", [this, copy = std::move(copy)] { m_missionId = copy; }, TaskExecutor::sfReportClosed);
}

// Returns as soon as the task is queued. True means that the task was accepted, not that the text
// was valid: an unreadable or unsuitable document is only logged, later, by the task.
bool Engine::platformNotifyChanges(const char* json)
{
    TaskExecutor* queue = m_queue.load();
    return queue != nullptr &&
           queue->submit(
               "platformNotifyChanges",
               [text = copyText(json)] {
                   // With exceptions switched off, bad text gives a discarded value instead of a
                   // throw out of the queue's task.
                   const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
                   if (parsed.is_discarded())
                   {
                       Log::e(TAG, "platformNotifyChanges was not passed valid JSON '%s'", text.c_str());
                       return;
                   }
                   // Elements are dumped (recursively) below: a host document nested beyond the bound is refused whole.
                   if (!ConfigurationObjects::Detail::nestsWithin(parsed,
                                                                  ConfigurationObjects::Detail::maxKeptValueDepth))
                   {
                       Log::e(TAG, "platformNotifyChanges was passed a document nested deeper than %zu levels",
                              ConfigurationObjects::Detail::maxKeptValueDepth);
                       return;
                   }
                   if (!parsed.is_array())
                   {
                       Log::e(TAG, "platformNotifyChanges was not passed an array '%s'", text.c_str());
                       return;
                   }
                   for (const auto& element : parsed)
                   {
                       // A wrong element is skipped and the rest still counts: ["a", 5, "b"]
                       // passes on "a" and "b".
                       if (!element.is_string())
                       {
                           Log::e(TAG, "platformNotifyChanges ignores an element that is not a text: %s",
                                  element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                           continue;
                       }
                       const std::string& change = element.get_ref<const std::string&>();
                       Log::d(TAG, "platformNotifyChanges '%s'", change.c_str());
                       PlatformOnPlatformChangeNotification(change.c_str());
                   }
               },
               TaskExecutor::sfReportClosed);
}

// A second call while the engine runs returns true at once. Otherwise the steps have run on the
// queue when this returns, but the result does not report their success: without a usable timeline
// manager, for instance, the engine runs on and true is still returned.
bool Engine::start()
{
    if (m_started)
    {
        return true;
    }
    m_started = true;
    // An earlier stop has closed the queue; unless it is opened first, the start task below would
    // be refused.
    setAcceptingTasks(true);
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->submitAndWait("start", [this] {
            m_timerManager.start();
            // Has to come before the timeline manager, which is configured with m_database and the
            // maintenance flag.
            openDatabase();
            if (m_policy.timelines.enabled)
            {
                auto manager = std::make_unique<TimelineManager>();
                manager->setNodeId(m_identity.nodeId);
                manager->setGroupTimelineEventNotifier(this);
                // The manager becomes a member only once it is configured. If that fails, the
                // local pointer frees it and m_timelineManager stays null, which _internal_stop
                // allows for.
                if (manager->configure(&m_policy.timelines, m_database, m_maintenance))
                {
                    manager->start();
                    m_timelineManager = std::move(manager);
                }
            }
            else
            {
                Log::i(TAG, "timeline recording has been disabled");
            }
            setupAndStartDiscovery();
            // The maintenance flag counts for one start. It is cleared only after the timeline
            // manager has been given it, and its value stays readable in
            // m_lastMaintenanceDecision.
            m_lastMaintenanceDecision = m_maintenance;
            m_maintenance = false;
            loadModules();
            startHouseKeeper();
            // Started last, so the steps above, which can hold the queue for a while, are not
            // taken for a hang.
            startWatchdog();
        });
    }
    Log::d(TAG, "engine started");
    return true;
}

// Leaves and deletes the groups while the queue still accepts tasks, then closes it and tears the
// rest down in one task. The queue and its thread stay alive, so start may follow again;
// performCleanup is what ends them.
void Engine::stop()
{
    leaveAllGroups();
    deleteAllGroups();
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->submitAndWait("stop", [this] {
            // A probe dropped by the closed queue would count as a hang, and the steps below may be slow.
            stopWatchdog();
            // Closes the queue even when the engine was not running; the task now running is not
            // affected, and start opens the queue again.
            setAcceptingTasks(false);
            if (m_started)
            {
                _internal_stop();
                // The hook runs on the queue thread while the caller of stop is still waiting, so
                // a slow hook delays stop.
                notifyInterfaceThatEngineHasStopped();
            }
        });
    }
}

void Engine::notifyInterfaceThatEngineHasStopped()
{
    // Loaded once, so the test and the call see the same hook even if another thread replaces it
    // in between.
    StopNoticeHook hook = g_stopNoticeHook.load();
    if (hook != nullptr)
    {
        hook();
    }
}

// Takes a running engine down on the queue thread, from the users of a resource to the resource
// itself: tasks and timers, bridges, groups, discovery, leaves, timelines, audio, database,
// modules. Clearing m_started makes a later call return at once, so stop followed by
// performCleanup tears down only once.
void Engine::_internal_stop()
{
    if (!m_started)
    {
        Log::d(TAG, "_internal_stop already stopped");
        return;
    }
    Log::d(TAG, "_internal_stop");
    setAcceptingTasks(false);
    m_started = false;
    m_timerManager.stop();
    clearAllTimers();
    stopHouseKeeper();

    // Bridges go before groups. The first entry is looked up anew on each round because the
    // deletion invalidates the old iterator; the loop ends only because each deletion removes its
    // entry from the map.
    while (!m_bridges.empty())
    {
        // A copy: the deletion erases the key.
        const std::string id = m_bridges.begin()->first;
        Bridge* bridge = m_bridges.begin()->second;
        // Keeps the bridge alive until the delete call has returned, even if the map held the last
        // other reference.
        bridge->__add_a_reference();
        _internal_deleteBridge(id, true);
        bridge->__release_a_reference();
    }
    m_bridges.clear();

    while (!m_groups.empty())
    {
        Group* group = m_groups.begin()->second;
        // As with bridges, this extra reference lets the group outlive its removal from the map
        // until the delete call is done.
        group->__add_a_reference();
        _internal_deleteGroup(m_groups.begin()->first);
        group->__release_a_reference();
    }
    m_groups.clear();

    if (m_discoveryManager != nullptr)
    {
        m_discoveryManager->stop();
    }

    // An engine without leaves skips both pauses. With leaves, the pauses alone add 200 ms to the
    // stop, on top of the time that the leaves themselves need.
    if (!m_leaves.empty())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (Leaf* leaf : m_leaves)
        {
            leaf->stop();
            delete leaf;
        }
        m_leaves.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Must end before closeDatabase below, because the manager was configured with that database.
    // Null when timelines are disabled or could not be configured.
    if (m_timelineManager)
    {
        m_timelineManager->stop();
        m_timelineManager.reset();
    }

    endAllFileRecordings();
    stopAllDelayedAudioInputs();
    audioSystemShutdown();
    closeDatabase();
    // On the way through stop the watchdog has already been stopped; deinitialize arrives here
    // without having done that.
    stopWatchdog();
    releaseCachedAudioResources();
    // Comes last because code in an unloaded module can no longer be called; bridges, groups and
    // cached audio resources, which might still need a codec, are gone by now.
    unloadModules();
    Log::d(TAG, "engine stopped @ _internal_stop");
}

// Ends the engine's queue for good, so it must not be called from a task on that queue. Afterwards
// submit returns false and events are dropped. A second call finds no queue and returns.
void Engine::performCleanup()
{
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr)
    {
        return;
    }
    // Stop leaves the queue closed, and a closed queue would refuse the cleanup task.
    queue->setAcceptingNewTasks(true);
    queue->submitAndWait("performCleanup", [this] { deinitialize(); });
    // Withdrawn before the queue is stopped and deleted, so that a later submit finds null instead
    // of a queue that is going away.
    m_queue.store(nullptr);
    queue->stop();
    delete queue;
    m_queueThread.store(std::thread::id());
}

// Runs as the last task of the queue. If the host never called stop, the _internal_stop below does
// the full teardown; otherwise it returns at once.
void Engine::deinitialize()
{
    if (m_discoveryManager != nullptr)
    {
        // Stopped and released ahead of everything else; with the pointer set to null,
        // _internal_stop passes over its own discovery step.
        m_discoveryManager->stop();
        m_discoveryManager->__release_a_reference();
        m_discoveryManager = nullptr;
    }
    _internal_stop();
    if (!m_speakers.empty())
    {
        Log::w(TAG, "speakers are still active during deinitialize");
    }
    if (!m_microphones.empty())
    {
        Log::w(TAG, "microphones are still active during deinitialize");
    }
    // Released only after _internal_stop, since groups that are still being taken down may use the
    // payload map or hold pooled packets.
    m_payloadManager.reset();
    m_rtpPacketPool.clear();
    m_blobPacketPool.clear();
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    releaseAudioDeviceRegistry();
}

// ---------------------------------------------------------------------------------------------------
// Policy application

namespace {
// Reads a JSON array of payload-map entries; false when it is not one.
bool readRtpMapEntries(const char* text, std::vector<ConfigurationObjects::RtpMapEntry>& entries)
{
    nlohmann::json parsed;
    if (!ConfigurationObjects::Detail::parseText(text, parsed) || !parsed.is_array())
    {
        return false;
    }
    return ConfigurationObjects::Detail::readValue(parsed, entries);
}
} // namespace

// Reads the document into m_policy, then completes and corrects it in place on the caller's
// thread. An unreadable document or a missing or unusable engine certificate gives false; numbers
// out of range are replaced and do not fail the call. When the certificate is refused, m_policy
// already holds the new document, without the corrections that follow. The certificate store and
// the identity must be set first, because both are used here.
bool Engine::setPolicy(const char* json)
{
    logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", json);
    if (!m_policy.deserialize(json))
    {
        Log::f(TAG, "setPolicy failed to deserialize!");
        return false;
    }

    auto& certificate = m_policy.security.certificate;
    // Certificate and key are replaced as a pair even if only one is missing, so that a policy's
    // certificate is not combined with the key of another. Without a store, or without an element
    // tagged "-enginedefault", the pair stays incomplete and is refused below.
    if ((certificate.certificate.empty() || certificate.key.empty()) && m_certStore != nullptr)
    {
        std::string id;
        if (m_certStore->getIdOfElementWithTag("-enginedefault", id) && !id.empty())
        {
            certificate.certificate = "@certstore://" + id;
            certificate.key = "@certstore://" + id;
            Log::i(TAG, "using certstore -enginedefault '%s'", id.c_str());
        }
    }
    if (certificate.certificate.empty() || certificate.key.empty())
    {
        Log::f(TAG, "no default security certificate and/or key provided");
        return false;
    }
    // An engine whose certificate cannot be used would start and fail only when a peer asks for it.
    // References are read from the store the engine was given (in the library, the process-wide one).
    Crypto::PemLookup certificateLookup;
    Crypto::PemLookup keyLookup;
    if (CertStore* store = m_certStore)
    {
        certificateLookup = [store](const std::string& id, std::string& pem) {
            return store->loadCertificatePemIntoString(id.c_str(), pem);
        };
        keyLookup = [store](const std::string& id, std::string& pem) {
            return store->loadPrivateKeyPemIntoString(id.c_str(), pem);
        };
    }
    std::string unusable;
    if (!Crypto::checkCertificateAndKeyPair(certificate.certificate, certificate.key, &unusable, certificateLookup,
                                            keyLookup))
    {
        Log::f(TAG, "unusable engine security certificate and key: %s", unusable.c_str());
        return false;
    }
    Log::i(TAG, "default security certificate:\n%s", Crypto::getCertificateDescriptor(certificate.certificate).c_str());

    auto& caCertificates = m_policy.security.caCertificates;
    // The store's default is used only when the policy lists no CA; a list from the host is not
    // extended. Unlike the engine's own certificate, an empty CA list is accepted.
    if (caCertificates.empty() && m_certStore != nullptr)
    {
        std::string id;
        if (m_certStore->getIdOfElementWithTag("-cadefault", id) && !id.empty())
        {
            caCertificates.push_back("@certstore://" + id);
            Log::i(TAG, "using certstore -cadefault '%s'", id.c_str());
        }
    }
    for (const auto& ca : caCertificates)
    {
        Log::i(TAG, "ca certificate:\n%s", Crypto::getCertificateDescriptor(ca).c_str());
    }

    auto& internals = m_policy.internals;
    // Zero or a negative number cannot switch this off; it selects the default. The timeline
    // limits below follow the same rule.
    if (internals.stickyTidHangSecs <= 0)
    {
        internals.stickyTidHangSecs = 10;
        Log::i(TAG, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }
    auto& timelines = m_policy.timelines;
    if (timelines.maxEventAgeSecs <= 0)
    {
        // 30 days of 86400 seconds.
        timelines.maxEventAgeSecs = 2592000;
        Log::i(TAG, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents <= 0)
    {
        timelines.maxEvents = 1000;
        Log::i(TAG, "assigning default timeline max events to %d", timelines.maxEvents);
    }
    if (timelines.groomingIntervalSecs <= 0)
    {
        timelines.groomingIntervalSecs = 1800;
        Log::i(TAG, "assigning default timeline grooming interval to 30 minutes");
    }
    // Again replaced as a pair. This has to follow the certificate steps above, so that what is
    // copied is the completed and checked engine pair and not an empty one.
    if (timelines.security.certificate.empty() || timelines.security.key.empty())
    {
        Log::d(TAG, "assigning default certificate for timeline signing");
        timelines.security.certificate = certificate.certificate;
        timelines.security.key = certificate.key;
    }
    Log::i(TAG, "timeline signing certificate:\n%s",
           Crypto::getCertificateDescriptor(timelines.security.certificate).c_str());

    auto& networking = m_policy.networking;
    auto& profile = networking.rtpProfile;
    // The bound itself is allowed: 20 is kept and 19 becomes 20. The limits below work on the
    // policy in the same way, so later readers of m_policy see the corrected values.
    if (profile.jitterMinMs < 20)
    {
        Log::e(TAG, "rtpJitterMinMs cannot be less than 20");
        profile.jitterMinMs = 20;
    }
    if (profile.jitterMaxFactor < 1)
    {
        Log::e(TAG, "rtpJitterMaxFactor cannot be less than 1");
        profile.jitterMaxFactor = 1;
    }
    // The replacement is not the bound here: 0 is kept, but -1 becomes 10.
    if (profile.jitterTrimPercentage < 0)
    {
        Log::e(TAG, "rtpJitterTrimPercentage cannot be less than 0");
        profile.jitterTrimPercentage = 10;
    }
    if (profile.jitterUnderrunReductionThresholdMs < 1500)
    {
        Log::e(TAG, "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
        profile.jitterUnderrunReductionThresholdMs = 1500;
    }
    if (profile.jitterUnderrunReductionAger < 1)
    {
        Log::e(TAG, "rtpJitterUnderrunReductionAger cannot be less than 1");
        profile.jitterUnderrunReductionAger = 1;
    }
    // The smallest value kept is 1, while 0 and below become 5.
    if (profile.latePacketSequenceRange <= 0)
    {
        Log::e(TAG, "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
        profile.latePacketSequenceRange = 5;
    }
    if (profile.latePacketTimestampRangeMs <= 20)
    {
        Log::e(TAG, "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20");
        profile.latePacketTimestampRangeMs = 20;
    }
    if (profile.inboundProcessorInactivityMs < 250)
    {
        Log::e(TAG, "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");
        profile.inboundProcessorInactivityMs = 250;
    }
    if (networking.multicastRejoinSecs < 5)
    {
        Log::e(TAG, "multicastRejoinSecs cannot be less than 5");
        networking.multicastRejoinSecs = 5;
    }
    if (networking.junctionRtTestIntervalMs < 5000)
    {
        Log::e(TAG, "junctionRtTestIntervalMs cannot be less than 5000");
        networking.junctionRtTestIntervalMs = 5000;
    }
    // Placed after the lower bound on the interval, so the manager gets the corrected value in
    // place of the one that initialize gave it.
    if (m_discoveryManager != nullptr)
    {
        m_discoveryManager->setMulticastRejoinSecs(networking.multicastRejoinSecs);
    }

    auto& audio = m_policy.audio;
    // Only these two rates are accepted; 48000, for example, becomes 16000 and not the nearest
    // match. No line reports the change, but the one below shows the rate that resulted.
    if (audio.internalRate != 8000 && audio.internalRate != 16000)
    {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2)
    {
        audio.internalChannels = 2;
    }
    Log::i(TAG, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
           audio.internalChannels == 1 ? "mono" : "stereo");

    // The placeholder takes the node id that the identity holds at this moment. If setUserIdentity
    // comes later, the directory keeps the earlier id in its name.
    std::string dataDirectory = Utils::replaceString(m_policy.dataDirectory, "${node_id}", m_identity.nodeId);
    dataDirectory = Utils::replaceEnvPlaceHolders(dataDirectory.c_str());
    Utils::ensureDirectoryIsAvailable(dataDirectory, "/com.corvaxa.vocade/engine");
    // Stored back in resolved form; the default database file and the default timeline root below
    // are built from this directory.
    m_policy.dataDirectory = dataDirectory;
    Log::i(TAG, "using '%s' as the engine root data directory", dataDirectory.c_str());

    switch (m_policy.database.type)
    {
    case 1:
        m_databaseName = ":pagedmemory:";
        break;
    case 2:
        m_databaseName = m_policy.database.fixedFileName.empty() ? std::string("vocade-engine.sqlite")
                                                                 : m_policy.database.fixedFileName;
        // A bare name is placed in the data directory, while a name with a slash of either kind is
        // used as given: "a.sqlite" becomes "<data directory>/a.sqlite", and "x/a.sqlite" stays as
        // it is.
        if (m_databaseName.find('/') == std::string::npos && m_databaseName.find('\\') == std::string::npos)
        {
            m_databaseName = dataDirectory + "/" + m_databaseName;
        }
        break;
    // Any other number, 0 included, selects SQLite's in-memory database, whose content is lost
    // when its connection closes.
    default:
        m_databaseName = ":memory:";
        break;
    }

    if (timelines.enabled)
    {
        // Needs the resolved data directory from above for its default. Placeholders are replaced
        // in a root given by the host as well. With timelines disabled, storageRoot is left as it
        // was read and no directory is prepared.
        std::string root = timelines.storageRoot.empty() ? dataDirectory + "/timelines" : timelines.storageRoot;
        root = Utils::replaceEnvPlaceHolders(Utils::replaceString(root, "${node_id}", m_identity.nodeId).c_str());
        Utils::ensureDirectoryIsAvailable(root, "/com.corvaxa.vocade/engine/timelines");
        timelines.storageRoot = root;
        Log::i(TAG, "using '%s' as the timeline persistence root ", root.c_str());
    }

    auto& udp = networking.jwUdpStreaming;
    if (udp.enabled)
    {
        if (udp.port < 0)
        {
            udp.port = 0;
            Log::w(TAG, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        // A value out of range goes to the default and not to the nearest bound: a keepalive of 61
        // seconds becomes 10, and a TTL of 300 becomes 64. Values are corrected only while
        // streaming is enabled.
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60)
        {
            udp.keepaliveIntervalSecs = 10;
            Log::w(TAG, "invalid kepalive time for UDP streaming, defaulted to %d", udp.keepaliveIntervalSecs);
        }
        if (udp.ttl < 1 || udp.ttl > 255)
        {
            udp.ttl = 64;
            Log::w(TAG, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    buildAudioDeviceRegistry(true);

    // The built-in entries are written into the policy itself, so m_policy and the payload manager
    // work from the same map.
    if (m_policy.rtpMap.empty())
    {
        readRtpMapEntries(RtpPayloadManager::defaultMapText(), m_policy.rtpMap);
    }
    // Null before initialize and after deinitialize; the policy is still accepted then, but no
    // payload manager receives its map.
    if (m_payloadManager)
    {
        m_payloadManager->updateMap(m_policy.rtpMap);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Subscribers

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    // Assigned on the queue, where the events are delivered, so the pointer needs no lock. The
    // call does not wait: tasks ahead of this one still use the previous subscriber, which must
    // stay alive until this task has run. Null ends the delivery. The other subscriber setters
    // work the same way.
    submit("setEngineNotificationSubscriber", [this, subscriber] { m_engineSubscriber = subscriber; });
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    submit("setGroupNotificationSubscriber", [this, subscriber] { m_groupSubscriber = subscriber; });
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    submit("setBridgeNotificationSubscriber", [this, subscriber] { m_bridgeSubscriber = subscriber; });
}

void Engine::setJunctionNotificationSubscriber(IJunctionNotifications* subscriber)
{
    submit("setJunctionNotificationSubscriber", [this, subscriber] { m_junctionSubscriber = subscriber; });
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    submit("setAudioRecordingNotificationSubscriber", [this, subscriber] { m_recordingSubscriber = subscriber; });
}

// ---------------------------------------------------------------------------------------------------
// Pools

IPooledPacket* Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    // A type outside the two cases drops out of the switch and gives null.
    switch (type)
    {
    case IPooledPacket::pptRtpPacket:
        return allocateRtpPacket();
    case IPooledPacket::pptBlobPacket:
        return allocateBlobPacket();
    }
    return nullptr;
}

RtpPacket* Engine::allocateRtpPacket()
{
    // The cast is not checked at run time; it relies on this pool holding nothing but RtpPacket
    // objects. The blob pool below has the same rule.
    return static_cast<RtpPacket*>(m_rtpPacketPool.allocatePooledObject());
}

BlobPacket* Engine::allocateBlobPacket()
{
    return static_cast<BlobPacket*>(m_blobPacketPool.allocatePooledObject());
}

ReferencedBuffer* Engine::allocateInboundReferencedBuffer(const uint8_t* data, size_t length)
{
    return m_inboundPool.allocate(data, length);
}

ReferencedBuffer* Engine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count)
{
    // The pool counts bytes, not samples: 160 samples ask for 320 bytes.
    return m_inputAudioPool.allocate(reinterpret_cast<const uint8_t*>(samples), count * sizeof(int16_t));
}

RtpPayloadManager* Engine::getRtpPayloadManager()
{
    return m_payloadManager.get();
}

// Null when no group holds the id. No reference is added, so whoever keeps the pointer beyond the
// current queue task has to take one.
Group* Engine::getGroup(const std::string& id) const
{
    auto it = m_groups.find(id);
    return it == m_groups.end() ? nullptr : it->second;
}

void Engine::testRegisterGroup(Group* group)
{
    // Taken before the task is queued, so the group survives until the task runs. It then becomes
    // the map's reference, or is given back below when the task could not be run.
    group->__add_a_reference();
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr || !queue->submitAndWait("testRegisterGroup", [this, group] {
            auto it = m_groups.find(group->getId());
            // The map's reference to the group being replaced is released. Registering the same
            // group twice is harmless to it, because the new reference was taken before this
            // release.
            if (it != m_groups.end())
            {
                it->second->__release_a_reference();
            }
            m_groups[group->getId()] = group;
        }))
    {
        group->__release_a_reference();
    }
}

// ---------------------------------------------------------------------------------------------------
// Event fan-out: copy on the raiser's thread, deliver from "engineMainQ".

Group* Engine::getRaisingGroup(const std::string& id, uint64_t instance) const
{
    // The instance number tells apart groups that used the same id one after the other: an event
    // from instance 7 is not delivered once instance 8 holds the id. Instance 0, from a raiser
    // that is no group, accepts whichever group is there.
    Group* group = getGroup(id);
    return group != nullptr && (instance == 0 || group->instanceNumber() == instance) ? group : nullptr;
}

template <Engine::SimpleGroupOp op>
void Engine::raiseSimple(uint64_t instance, const char* name, const char* id, const char* detail, Follow follow)
{
    // The texts are copied, but name is captured as a pointer, so it must outlive the task; the
    // callers pass string literals. Whether the group still exists is decided when the task runs,
    // not when the event is raised.
    submit(name, [this, name, follow, instance, id = copyText(id), detail = copyText(detail)] {
        Group* group = getRaisingGroup(id, instance);
        if (group == nullptr)
        {
            return;
        }
        // Written before the subscriber and repetition checks, so a repeated transmit start leaves
        // a signpost even though the subscriber is not told of it.
        if (follow == Follow::signpost || follow == Follow::txStarted || follow == Follow::txEnded)
        {
            if (ILogger* logger = g_logger.load())
            {
                logger->signpostEvent(group, TAG, "%s", name);
            }
        }
        IGroupNotifications* subscriber = m_groupSubscriber;
        // Without a subscriber the reported flags stay unchanged. A join raised now is not marked
        // as reported, so a subscriber set later does not get a leave whose join it never saw.
        if (subscriber == nullptr)
        {
            return;
        }
        // Makes begin and end reach the subscriber in pairs: joined, joined, left, left is
        // delivered as joined, left. An end without a reported begin is dropped, and the flags are
        // used only here on the queue, so they need no lock.
        switch (follow)
        {
        case Follow::joined:
            if (group->joinReported)
            {
                return;
            }
            group->joinReported = true;
            break;
        case Follow::left:
            if (!group->joinReported)
            {
                return;
            }
            group->joinReported = false;
            break;
        case Follow::txStarted:
            if (group->txStartReported)
            {
                return;
            }
            group->txStartReported = true;
            break;
        case Follow::txEnded:
            if (!group->txStartReported)
            {
                return;
            }
            group->txStartReported = false;
            break;
        case Follow::none:
        case Follow::signpost:
            break;
        }
        (subscriber->*op)(id.c_str(), detail.c_str());
    });
}

template <Engine::DocumentGroupOp op>
void Engine::raiseDocument(uint64_t instance, const char* name, const char* id, const char* document,
                           const char* detail, bool lookup)
{
    submit(name, [this, instance, lookup, id = copyText(id), document = copyText(document), detail = copyText(detail)] {
        // With lookup the raising group must still exist. Without it, an event passes when no
        // group holds the id any more, so the last report of a deleted group arrives; it is
        // dropped only when another instance has taken the id, so that it is not credited to the
        // successor.
        if (getRaisingGroup(id, instance) == nullptr && (lookup || getGroup(id) != nullptr))
        {
            return;
        }
        if (m_groupSubscriber != nullptr)
        {
            (m_groupSubscriber->*op)(id.c_str(), document.c_str(), detail.c_str());
        }
    });
}

template <Engine::DocumentGroupOp op>
void Engine::raiseReport(uint64_t instance, const char* name, const char* id, const char* document, const char* detail)
{
    // A null pointer must not reach "%s", hence the empty texts.
    Log::d(TAG, "{%p} %s %s, '%s'", static_cast<void*>(this), name, id ? id : "", document ? document : "");
    raiseDocument<op>(instance, name, id, document, detail, false);
}

void Engine::raisePayload(uint64_t instance, const char* name, const char* id, const char* document,
                          const uint8_t* payload, size_t size, const char* detail, PayloadKind kind)
{
    // The raiser may reuse its buffer as soon as this returns, so the bytes are copied before the
    // task is queued. A null payload or a size of 0 is delivered as an empty block of size 0.
    std::vector<uint8_t> copy;
    if (payload != nullptr && size > 0)
    {
        copy.assign(payload, payload + size);
    }
    submit(name, [this, instance, name, kind, id = copyText(id), document = copyText(document), copy = std::move(copy),
                  detail = copyText(detail)] {
        const bool blob = kind == PayloadKind::blob;
        Log::d(TAG, "%s: %s", name, id.c_str());
        if (getRaisingGroup(id, instance) == nullptr)
        {
            Log::e(TAG, "%s: %s for an unknown group!", name, id.c_str());
            return;
        }
        if (blob)
        {
            // Only blobs have their document read here. One addressed to another node is dropped
            // without a log line, while one with an unreadable document is dropped with a warning.
            bool readable = false;
            const bool elsewhere = isBlobForAnotherNode(document, readable);
            if (!readable)
            {
                Log::w(TAG, "onGroupBlobReceived: %s cannot deserialize blob info", id.c_str());
                return;
            }
            if (elsewhere)
            {
                return;
            }
        }
        IGroupNotifications* subscriber = m_groupSubscriber;
        if (subscriber == nullptr)
        {
            return;
        }
        if (blob)
        {
            subscriber->onGroupBlobReceived(id.c_str(), document.c_str(), copy.data(), copy.size(), detail.c_str());
        }
        else if (kind == PayloadKind::rtp)
        {
            subscriber->onGroupRtpReceived(id.c_str(), document.c_str(), copy.data(), copy.size(), detail.c_str());
        }
        else
        {
            subscriber->onGroupRawReceived(id.c_str(), copy.data(), copy.size(), detail.c_str());
        }
    });
}

// The result means something only when readable comes back true; for an unreadable document it is
// false as well, so the caller has to test readable first.
bool Engine::isBlobForAnotherNode(const std::string& blobInfoJson, bool& readable) const
{
    ConfigurationObjects::BlobInfo info;
    readable = info.deserialize(blobInfoJson.c_str());
    if (!readable || info.target.empty())
    {
        return false;
    }
    _VocadeNodeId_t target{};
    // A target that is missing, is not a node id, or is the null id counts as addressed to
    // everyone, and the blob is delivered.
    if (!Utils::nodeIdFromString(info.target.c_str(), &target) || Utils::isNullNodeId(&target))
    {
        return false;
    }
    return Utils::compareNodeId(&target, &m_nodeId) != 0;
}

// There is no group check: a recording event is delivered whether or not a group holds the id, and
// is dropped only when no recording subscriber is set.
template <Engine::RecordingOp op> void Engine::raiseRecording(const char* name, const char* id, const char* detail)
{
    submit(name, [this, id = copyText(id), detail = copyText(detail)] {
        if (m_recordingSubscriber != nullptr)
        {
            (m_recordingSubscriber->*op)(id.c_str(), detail.c_str());
        }
    });
}

// Every group event in two forms: the unbound one (a raiser that is no group) passes instance 0 to the
// bound one, which does the work.
#define UNBOUND_GROUP_EVENT(op, kind)                                                                                  \
    void Engine::op VOCADE_EVENT_PARAMS_##kind                                                                         \
    {                                                                                                                  \
        op(0, VOCADE_EVENT_ARGS_##kind);                                                                               \
    }
// Expands once per event in the list. Each unbound method calls its bound overload, so an event
// added to the list also needs a bound definition below, or the program does not link.
VOCADE_GROUP_EVENTS(UNBOUND_GROUP_EVENT)
#undef UNBOUND_GROUP_EVENT

// The plain events, each one line: how it is delivered (and for an id-and-detail event which reported flag
// it follows) is all that sets it apart. The ones with more to them are written out below.
#define SIMPLE_GROUP_EVENT(op, follow)                                                                                 \
    void Engine::op(uint64_t instance, const char* id, const char* detail)                                             \
    {                                                                                                                  \
        raiseSimple<&IGroupNotifications::op>(instance, #op, id, detail, Follow::follow);                              \
    }
// Delivered only while the raising group exists; logged on the raiser's thread when `logged`.
#define DOCUMENT_GROUP_EVENT(op, logged)                                                                               \
    void Engine::op(uint64_t instance, const char* id, const char* document, const char* detail)                       \
    {                                                                                                                  \
        if (logged)                                                                                                    \
        {                                                                                                              \
            Log::d(TAG, "%s: %s", #op, id ? id : "");                                                                  \
        }                                                                                                              \
        raiseDocument<&IGroupNotifications::op>(instance, #op, id, document, detail, true);                            \
    }
// Logged with its document and delivered also when no group holds the id any more.
#define REPORT_GROUP_EVENT(op)                                                                                         \
    void Engine::op(uint64_t instance, const char* id, const char* document, const char* detail)                       \
    {                                                                                                                  \
        raiseReport<&IGroupNotifications::op>(instance, #op, id, document, detail);                                    \
    }
#define RECORDING_EVENT(op)                                                                                            \
    void Engine::op(const char* id, const char* detail)                                                                \
    {                                                                                                                  \
        raiseRecording<&IAudioRecordingNotifications::op>(#op, id, detail);                                            \
    }

SIMPLE_GROUP_EVENT(onGroupCreated, none)
SIMPLE_GROUP_EVENT(onGroupCreateFailed, none)
SIMPLE_GROUP_EVENT(onGroupDeleted, none)
SIMPLE_GROUP_EVENT(onGroupConnectFailed, none)
SIMPLE_GROUP_EVENT(onGroupDisconnected, none)
SIMPLE_GROUP_EVENT(onGroupJoined, joined)
SIMPLE_GROUP_EVENT(onGroupJoinFailed, none)
SIMPLE_GROUP_EVENT(onGroupLeft, left)
SIMPLE_GROUP_EVENT(onGroupTxStarted, txStarted)
SIMPLE_GROUP_EVENT(onGroupTxEnded, txEnded)
SIMPLE_GROUP_EVENT(onGroupTxFailed, none)
SIMPLE_GROUP_EVENT(onGroupTxUsurpedByPriority, none)
SIMPLE_GROUP_EVENT(onGroupMaxTxTimeExceeded, none)
SIMPLE_GROUP_EVENT(onGroupRxStarted, signpost)
SIMPLE_GROUP_EVENT(onGroupRxEnded, signpost)
SIMPLE_GROUP_EVENT(onGroupRxMuted, signpost)
SIMPLE_GROUP_EVENT(onGroupRxUnmuted, signpost)
SIMPLE_GROUP_EVENT(onGroupTxMuted, signpost)
SIMPLE_GROUP_EVENT(onGroupTxUnmuted, signpost)
SIMPLE_GROUP_EVENT(onGroupBlobSent, none)
SIMPLE_GROUP_EVENT(onGroupBlobSendFailed, none)
SIMPLE_GROUP_EVENT(onGroupRtpSent, none)
SIMPLE_GROUP_EVENT(onGroupRtpSendFailed, none)
SIMPLE_GROUP_EVENT(onGroupRawSent, none)
SIMPLE_GROUP_EVENT(onGroupRawSendFailed, none)
SIMPLE_GROUP_EVENT(onGroupTimelineReportFailed, none)
SIMPLE_GROUP_EVENT(onGroupHealthReportFailed, none)
SIMPLE_GROUP_EVENT(onGroupStatsReportFailed, none)
SIMPLE_GROUP_EVENT(onGroupReconfigured, none)
SIMPLE_GROUP_EVENT(onGroupReconfigurationFailed, none)
DOCUMENT_GROUP_EVENT(onGroupRxSpeakersChanged, false)
DOCUMENT_GROUP_EVENT(onGroupNodeDiscovered, true)
DOCUMENT_GROUP_EVENT(onGroupNodeRediscovered, true)
DOCUMENT_GROUP_EVENT(onGroupNodeUndiscovered, true)
DOCUMENT_GROUP_EVENT(onGroupTimelineReport, false)
DOCUMENT_GROUP_EVENT(onGroupRxDtmf, false)
REPORT_GROUP_EVENT(onGroupTimelineEventStarted)
REPORT_GROUP_EVENT(onGroupTimelineEventUpdated)
REPORT_GROUP_EVENT(onGroupTimelineEventEnded)
REPORT_GROUP_EVENT(onGroupTimelineGroomed)
REPORT_GROUP_EVENT(onGroupHealthReport)
REPORT_GROUP_EVENT(onGroupStatsReport)
RECORDING_EVENT(onAudioRecordingStarted)
RECORDING_EVENT(onAudioRecordingFailed)
RECORDING_EVENT(onAudioRecordingEnded)

#undef SIMPLE_GROUP_EVENT
#undef DOCUMENT_GROUP_EVENT
#undef REPORT_GROUP_EVENT
#undef RECORDING_EVENT

void Engine::onGroupConnected(uint64_t instance, const char* id, const char* detail)
{
    raiseSimple<&IGroupNotifications::onGroupConnected>(instance, "onGroupConnected", id, detail, Follow::none);
    // Called directly on the raiser's thread and not from the event's task, so it depends neither
    // on a subscriber nor on the delivery, and may run before the subscriber hears of the
    // connection.
    refreshPresenceAfterGroupConnected(id, instance);
}

void Engine::onGroupMembershipCountChanged(uint64_t instance, const char* id, size_t count, const char* detail)
{
    // The count is captured as it was when raised; the membership may have changed again by the
    // time the subscriber gets it.
    submit("onGroupMembershipCountChanged", [this, instance, count, id = copyText(id), detail = copyText(detail)] {
        if (getRaisingGroup(id, instance) != nullptr && m_groupSubscriber != nullptr)
        {
            m_groupSubscriber->onGroupMembershipCountChanged(id.c_str(), count, detail.c_str());
        }
    });
}

void Engine::onGroupBlobReceived(uint64_t instance, const char* id, const char* blobInfoJson, const uint8_t* payload,
                                 size_t size, const char* detail)
{
    raisePayload(instance, "onGroupBlobReceived", id, blobInfoJson, payload, size, detail, PayloadKind::blob);
}

void Engine::onGroupRtpReceived(uint64_t instance, const char* id, const char* rtpHeaderJson, const uint8_t* payload,
                                size_t size, const char* detail)
{
    raisePayload(instance, "onGroupRtpReceived", id, rtpHeaderJson, payload, size, detail, PayloadKind::rtp);
}

void Engine::onGroupRawReceived(uint64_t instance, const char* id, const uint8_t* payload, size_t size,
                                const char* detail)
{
    // Raw data has no describing document; the empty text only fills the shared parameter and is
    // not handed to the subscriber.
    raisePayload(instance, "onGroupRawReceived", id, "", payload, size, detail, PayloadKind::raw);
}

void Engine::onGroupRxVolumeChanged(uint64_t instance, const char* id, int left, int right, const char* detail)
{
    // Both volumes travel in one task, so the subscriber gets the left and right values of the
    // same change. The event is dropped if the group is gone by then.
    submit("onGroupRxVolumeChanged", [this, instance, left, right, id = copyText(id), detail = copyText(detail)] {
        if (getRaisingGroup(id, instance) != nullptr && m_groupSubscriber != nullptr)
        {
            m_groupSubscriber->onGroupRxVolumeChanged(id.c_str(), left, right, detail.c_str());
        }
    });
}

// Does nothing: a start is not passed on to m_engineSubscriber through this method.
void Engine::onEngineStarted(const char*)
{}

// Does nothing either; the end of a stop is told through the hook in
// notifyInterfaceThatEngineHasStopped.
void Engine::onEngineStopped(const char*)
{}

void Engine::onEngineAudioDevicesRefreshed(const char* deviceListJson)
{
    // The list concerns the engine and not a group, so only a missing subscriber drops it. A null
    // list arrives as an empty text.
    submit("onEngineAudioDevicesRefreshed", [this, list = copyText(deviceListJson)] {
        if (m_engineSubscriber != nullptr)
        {
            m_engineSubscriber->onEngineAudioDevicesRefreshed(list.c_str());
        }
    });
}
