#pragma once

#include "config/EnginePolicyNetworking.h"
#include "config/Junction.h"
#include "net/IPacketReceiver.h"
#include "net/relay/ILeafNotifications.h"
#include "net/relay/IStreamNotifications.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A relay link: at most one TLS connection over TCP to one entry of a cluster of relay servers,
// shared by the groups that name that cluster. It resolves and connects with time-outs, verifies the
// server, reads and dispatches relay messages, reconnects after failures with growing randomised
// pauses and moves along the cluster when an entry stays unreachable.
//
// Threads: the owner constructs, configures, starts, stops, deletes and calls the getters (never from
// "leafQ" or a notification: start, stop, registerStream and unregisterStream wait for the link's
// threads). Protocol state lives on the link's executor "leafQ"; "leafReader" runs the connection
// loop; "leafRegMonitor" triggers stream registrations; the TLS writer sends. sendStreamBlob and
// isOutboundQueueEmpty may be called from any thread.
class Leaf : public IPacketReceiver
{
public:
    // Monotonic milliseconds; Utils::getTickMs unless a test steps its own.
    using TickSource = std::function<uint64_t()>;
    // A uniformly random 32-bit draw; a test may fix it.
    using RandomSource = std::function<uint32_t()>;

    // What changed the reconnection pause.
    enum class PauseEvent
    {
        ReaderStarted,   // 0
        Rotated,         // 0: moved to a new cluster entry (or a rollover period passed)
        MessageReceived, // 0: a whole message arrived
        AttemptFailed,   // P + draw % 1500, at most 30000: resolution, every address or TLS set-up
        SecurityError,   // 15000 + draw % 30000: context, certificate, keying material, signature
        ProtocolError    // 15000 + draw % 30000: TLS protocol error before the first header, bad header
    };
    static constexpr uint64_t kMaxPauseMs = 30000;
    static constexpr int kPauseStepMs = 100;

    // The pause after event, given the pause before it and a random draw.
    static uint64_t nextPause(uint64_t pauseMs, PauseEvent event, uint32_t draw);
    // The number of kPauseStepMs sleeps a pause takes (rounded up).
    static uint64_t pauseSteps(uint64_t pauseMs);
    // The quality rating (1..100) of a round trip of ms milliseconds.
    static uint32_t roundtripRating(uint32_t ms);

    // Cuts the relay byte stream of one connection into messages. The reader reads at most wanted()
    // bytes into writePointer() and hands the count to commit; a whole header is checked (version,
    // payload length) and turned to host order in place.
    class FrameReader
    {
    public:
        enum Status
        {
            Incomplete,
            Message,    // message() holds header and payload until the next call
            BadVersion, // "invalid protocol version"
            BadSize     // "invalid payload size"
        };

        FrameReader();
        uint8_t* writePointer();
        size_t wanted();
        Status commit(size_t count);
        const uint8_t* message() const
        {
            return m_buffer.data();
        }
        size_t messageLength() const
        {
            return m_total;
        }
        // Whether a whole header arrived since the last reset.
        bool headerSeen() const
        {
            return m_headerSeen;
        }
        void reset();
        static const char* statusText(Status status);

    private:
        void startNextIfComplete();

        std::vector<uint8_t> m_buffer;
        size_t m_filled = 0;
        size_t m_total = 0;
        bool m_complete = false;
        bool m_headerSeen = false;
    };

    Leaf(ILeafNotifications* notifications, void* ctx, const char* deviceId, const char* nodeId);
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;
    ~Leaf() override;

    // Written by the owner after construction, before start: 4, 6, 46 or 64 (any other value
    // resolves nothing).
    void setAddressResolutionPolicy(int32_t policy);
    int32_t getAddressResolutionPolicy() const;
    // The engine policy's relay UDP side channel settings.
    void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingJwUdpStreaming& settings);
    ConfigurationObjects::EngineNetworkingJwUdpStreaming getUdpStreamingSettings() const;

    // Once, before the first start: false for a cluster without entries.
    bool configure(const ConfigurationObjects::JunctionCluster* cluster);
    // Same strategy, same number of entries, each of ours matching some entry of theirs.
    bool matchesConfiguration(const ConfigurationObjects::JunctionCluster* cluster) const;

    // Starts connecting (when not started); always true.
    bool start();
    void stop();
    void performHouseKeeping();
    void sendRoundtripRequest();

    // A new client token (from 1), or 0 when the mission and stream ids are registered already.
    uint16_t registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId,
                            const char* multicastReflectRxAddress, int multicastReflectRxPort,
                            const char* multicastReflectTxAddress, int multicastReflectTxPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel);
    void unregisterStream(uint16_t clientToken);
    // Takes its own reference to buffer.
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool preferUdp);
    bool isOutboundQueueEmpty();

    // The entry in use: host, port and "host:port".
    std::string getHost() const;
    int getPort() const;
    std::string getDescriptor() const;
    const std::string& getLeafId() const;

    // IPacketReceiver: the UDP side channel's events.
    void onPacketReceiverConnected(uint64_t context) override;
    void onPacketReceiverConnectFailed(uint64_t context) override;
    void onPacketReceiverDisconnected(uint64_t context) override;
    void onPacketReceived(uint64_t context, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                               size_t length) override;

    // Tests only. The sources are set before start.
    void setTickSourceForTesting(TickSource tick);
    void setRandomSourceForTesting(RandomSource random);
    // Dispatches one message (host-order header) on "leafQ" as if it had been read, and waits.
    void dispatchForTesting(const uint8_t* message, size_t length);
    // Tracks a request on "leafQ" as the link's own requests are tracked; answers its id.
    uint32_t trackRequestForTesting(uint32_t timeoutMs);
    size_t trackedCountForTesting();
    // Composes a message with an empty JSON object on the calling thread and queues it on the writer.
    void sendMessageForTesting(uint16_t op);
    // The client token after which the next free one is looked for.
    void setLastClientTokenForTesting(uint16_t token);
    // Whether a side channel is set up, and whether the server let stream data use it.
    bool hasSideChannelForTesting();
    bool sideChannelEnabledForTesting() const;
    // The side channel's housekeeping as the link's own housekeeping runs it, and waits.
    void sideChannelHouseKeepingForTesting();

    // Kept by the owner on its own thread: groups configured to use the link, groups joined through
    // it, and the tick (ms) after which an unused link is stopped (0 = in use or stopped).
    int32_t configuredUseCount = 0;
    int32_t joinCount = 0;
    uint64_t lingerDeadlineMs = 0;

private:
    struct Impl;
    Impl* m_impl;
};
