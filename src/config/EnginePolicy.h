#pragma once

// The engine policy: the engine-wide configuration the host hands over once at initialisation. Every member is read
// in its own guard, so a malformed member keeps what its reader set and the keys after it are still read; nothing is
// checked against a range here (the engine corrects what it must when it applies the policy).

#include "config/CodecModules.h"
#include "config/ConfigurationObjectBase.h"
#include "config/DiscoveryConfiguration.h"
#include "config/Document.h"
#include "config/EnginePolicyAudio.h"
#include "config/EnginePolicyNetworking.h"
#include "config/SecurityDocuments.h"
#include "config/WatchdogSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
class EnginePolicySecurity : public ConfigurationObjectBase
{
public:
    SecurityCertificate certificate;         // the engine's own certificate and key
    std::vector<std::string> caCertificates; // the authorities it trusts; PEM texts or references

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("certificate", self.certificate);
        v("caCertificates", self.caCertificates);
    }
};

// Carried with the policy only: the host sets the log level and the system log through the C interface.
class EnginePolicyLogging : public ConfigurationObjectBase
{
public:
    int32_t maxLevel = 4; // 0 fatal to 4 debug
    bool enableSyslog = false;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("maxLevel", self.maxLevel);
        v("enableSyslog", self.enableSyslog);
    }
};

class EnginePolicyInternals : public ConfigurationObjectBase
{
public:
    // How a relay link chooses among the servers of a relay cluster; 0 rotates through them.
    enum ClusterStrategy_t : uint32_t
    {
    };

    WatchdogSettings watchdog; // of the engine's task queue
    int32_t housekeeperIntervalMs = 1000;
    int32_t logTaskQueueStatsIntervalMs = 0; // above 0: housekeeping logs task-queue statistics at this interval
    bool enableLazySpeakerClosure = false;   // a drained inbound stream keeps its processing and speaker
    int32_t uriStreamingIntervalMs = 60;     // tick at which audio read from a file is fed to transmission
    ClusterStrategy_t jwClusterStrategy{};
    int32_t jwClusterRolloverSecs = 10;
    int32_t rtpExpirationCheckIntervalMs = 250;
    int32_t jwConnectionTimeoutSecs = 5;
    int32_t stickyTidHangSecs = 10;
    int32_t delayedMicrophoneClosureSecs = 15; // below 1: a microphone closes as soon as its last user lets it go

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("watchdog", self.watchdog);
        v("housekeeperIntervalMs", self.housekeeperIntervalMs);
        v("logTaskQueueStatsIntervalMs", self.logTaskQueueStatsIntervalMs);
        v("enableLazySpeakerClosure", self.enableLazySpeakerClosure);
        v("jwClusterStrategy", self.jwClusterStrategy);
        v("jwClusterRolloverSecs", self.jwClusterRolloverSecs);
        v("rtpExpirationCheckIntervalMs", self.rtpExpirationCheckIntervalMs);
        v("jwConnectionTimeoutSecs", self.jwConnectionTimeoutSecs);
        v("stickyTidHangSecs", self.stickyTidHangSecs);
        v("uriStreamingIntervalMs", self.uriStreamingIntervalMs);
        v("delayedMicrophoneClosureSecs", self.delayedMicrophoneClosureSecs);
    }
};

// Group timelines; the timeline manager keeps a copy.
class EnginePolicyTimelines : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    std::string storageRoot;     // empty: the engine supplies one
    int32_t maxStorageMb = 1024; // units of 1,000,000 bytes
    int64_t maxEventAgeSecs = 2592000;
    int32_t maxEvents = 1000;
    int64_t groomingIntervalSecs = 1800;
    SecurityCertificate security; // signs timeline events; empty: the engine's own
    int64_t autosaveIntervalSecs = 5;
    bool disableSigningAndVerification = false;
    bool ephemeral = false; // files wiped when the timelines start and purged when they stop

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("storageRoot", self.storageRoot);
        v("maxStorageMb", self.maxStorageMb);
        v("maxEventAgeSecs", self.maxEventAgeSecs);
        v("groomingIntervalSecs", self.groomingIntervalSecs);
        v("autosaveIntervalSecs", self.autosaveIntervalSecs);
        v("maxEvents", self.maxEvents);
        v("security", self.security);
        v("disableSigningAndVerification", self.disableSigningAndVerification);
        v("ephemeral", self.ephemeral);
    }
};

class EnginePolicyDatabase : public ConfigurationObjectBase
{
public:
    // Stored unchecked: the engine decides what another value means.
    enum DatabaseType_t : uint32_t
    {
        dbtMemory = 0,
        dbtTemporary = 1, // a temporary paged database
        dbtFixedFile = 2  // the file named by fixedFileName
    };

    DatabaseType_t type = dbtMemory;
    std::string fixedFileName;
    bool forceMaintenance = false; // the maintenance pass over the timeline index at start
    bool reclaimSpace = false;     // compact the database right after opening it

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("type", self.type);
        v("fixedFileName", self.fixedFileName);
        v("forceMaintenance", self.forceMaintenance);
        v("reclaimSpace", self.reclaimSpace);
    }
};

class EnginePolicy : public ConfigurationObjectBase,
                     public Deserializable<EnginePolicy>,
                     public Serializable<EnginePolicy>,
                     public Clearable<EnginePolicy>
{
public:
    std::string dataDirectory; // the engine expands placeholders in it and keeps its files under it
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    std::vector<ExternalModule> externalCodecs; // loaded at start, in this order
    std::vector<RtpMapEntry> rtpMap;            // empty: the engine's built-in map

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("dataDirectory", self.dataDirectory);
        v("security", self.security);
        v("networking", self.networking);
        v("audio", self.audio);
        v("discovery", self.discovery);
        v("logging", self.logging);
        v("internals", self.internals);
        v("timelines", self.timelines);
        v("database", self.database);
        v("namedAudioDevices", self.namedAudioDevices);
        v("externalCodecs", self.externalCodecs);
        v("rtpMap", self.rtpMap);
    }
};
} // namespace ConfigurationObjects
