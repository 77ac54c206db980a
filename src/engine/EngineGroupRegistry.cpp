// The group registry: creating groups from their documents (checks, policy defaults, the shared relay
// link), reconfiguring and deleting them, and the whole-registry operations of the engine stop.
#include "engine/ArgumentLogger.h"
#include "engine/Engine.h"
#include "engine/GroupValueLimits.h"

#include "config/EventDetails.h"
#include "media/Group.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "net/IPacketReceiver.h"
#include "net/relay/Leaf.h"
#include "net/relay/ProtocolUtils.h"
#include "platform/DeviceIdentity.h"
#include "runtime/ILogger.h"
#include "timeline/TimelineManager.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {
// Keeps the map of groups by id and the list of relay leaves that groups share. The public calls
// copy their arguments and queue an internal method, so results reach the host through the group
// subscriber and not as return values. Creation fills gaps in the document from the policy, checks
// it, configures the group, attaches a leaf when junctions are given and registers the group last.
// Deletion unregisters the group, gives its leaves back and drops the registry's reference.
// Leaving and deleting share the group's report flags, so the host hears each end once.
constexpr const char* TAG = "Engine";

std::string textOf(const char* text)
{
    // Null becomes an empty string, since std::string must not be built from null. The copy also
    // lets a queued task outlive the caller's buffer.
    return text != nullptr ? std::string(text) : std::string();
}

// Receivers decode a packet into at most this much audio: the RTP packet's decoding area at the largest
// internal format (16 kHz stereo).
constexpr size_t kLongestReceivableMs = RtpPacket::kPcmCapacitySamples / (16 * 2);

// True when every packet the group's encoder makes at its framing is one that receivers take whole: a
// datagram of at most the largest UDP payload (through a relay, of at most a relay message's stream data),
// decoded without a cut. Otherwise false and why, naming the setting as the value limits do.
bool txPacketsAreReceivable(const ConfigurationObjects::Group& group, const RtpPayloadManager& payloads,
                            int32_t internalRate, int32_t internalChannels, std::string& reason)
{
    const ConfigurationObjects::TxAudio& tx = group.txAudio;
    // Either form of junction list sends the packets through a relay, where the stream id takes
    // its share of the message and leaves less room than a plain datagram.
    const bool relayed = !group.junctions.empty() || !group.junctionCluster.junctions.empty();
    const size_t largest =
        relayed ? ProtocolUtils::kMaxPayloadBytes - ProtocolUtils::kStreamIdBytes : kLargestDatagramBytes;
    // A throwaway encoder, used only to ask for packet sizes; the unique_ptr frees it on every
    // return. Without one there is nothing to measure and the check passes.
    std::unique_ptr<IEncoder> encoder = payloads.getEncoderByKey(tx.encoderKey, false);
    if (!encoder)
    {
        return true;
    }
    // As the group and the capture path set it up.
    int32_t framingMs = tx.framingMs;
    // Framing must be a whole multiple of 10 ms: 60 stays 60, while 5 and 25 both become 10.
    if (framingMs < 10 || framingMs % 10 != 0)
    {
        framingMs = 10;
    }
    // A block count of 1 or more takes precedence over the framing time, so the reason names
    // whichever setting really decided the packet size.
    const char* setting = tx.blockCount < 1 ? "txAudio.framingMs" : "txAudio.blockCount";
    const int32_t value = tx.blockCount < 1 ? framingMs : tx.blockCount;
    // With a block count in use the framing is passed as 0. Both values are limited to 16 bits
    // before the cast, as a larger number would wrap to a small one and pass the check.
    encoder->setFramingMs(tx.blockCount < 1 ? static_cast<uint16_t>(std::min<int32_t>(framingMs, UINT16_MAX)) : 0);
    encoder->setBlockCount(static_cast<uint16_t>(std::clamp<int32_t>(tx.blockCount, 0, UINT16_MAX)));
    // What a group adds to a packet at most: RTP header, talker header extension, encryption.
    const size_t added = kLargestDatagramBytes - IEncoder::kMaxEncodedBytes;
    // Worst case for the current settings, without the headers; those are added in the comparison
    // below.
    const size_t bytes = encoder->getLargestPacketBytes();
    if (bytes + added > largest)
    {
        reason = std::string("\"") + setting + "\" " + std::to_string(value) + " makes packets of " +
                 std::to_string(bytes) + " bytes; with their headers above the largest " +
                 (relayed ? "relay stream datagram (" : "datagram (") + std::to_string(largest) + " bytes)";
        return false;
    }
    // Samples per millisecond over all channels: 16000 Hz with 2 channels gives 16 * 2 = 32, so a
    // packet of 1920 samples lasts 60 ms. The lower bounds of 1 keep the divisor above zero when a
    // policy value is 0.
    const size_t perMs = static_cast<size_t>(std::max(internalRate / 1000, 1) * std::max(internalChannels, 1));
    const size_t packetMs = encoder->getPacketSamples() / perMs;
    if (packetMs > kLongestReceivableMs)
    {
        reason = std::string("\"") + setting + "\" " + std::to_string(value) + " makes packets of " +
                 std::to_string(packetMs) + " ms; receivers decode at most " + std::to_string(kLongestReceivableMs) +
                 " ms from one packet";
        return false;
    }
    return true;
}

// A group reference that is released however the scope is left.
struct GroupHold
{
    // Null means nothing is held. Code that hands the reference on must set this to null first, or
    // the destructor releases it a second time.
    Group* group = nullptr;
    ~GroupHold()
    {
        if (group != nullptr)
        {
            group->__release_a_reference();
        }
    }
};
} // namespace

// ---------------------------------------------------------------------------------------------------
// Public operations: copy and queue.

void Engine::createGroup(const char* json)
{
    logArguments("void Engine::createGroup(const char *)", "Group", json);
    // A null document arrives in the task as an empty one and is reported as csNoJson.
    submit("createGroup", [this, document = textOf(json)] { _internal_createGroup(document); });
}

void Engine::deleteGroup(const char* id)
{
    // An unknown id is found only when the task runs; it is then logged, with no notification to
    // the host.
    submit("deleteGroup", [this, groupId = textOf(id)] { _internal_deleteGroup(groupId); });
}

void Engine::reconfigureGroup(const char* id, const char* json)
{
    submit("reconfigureGroup",
           [this, groupId = textOf(id), document = textOf(json)] { _internal_reconfigureGroup(groupId, document); });
}

void Engine::leaveAllGroups()
{
    // The groups stay registered after this; only deletion removes them.
    submit("leaveAllGroups", [this] { _internal_leaveAllGroups(); });
}

void Engine::deleteAllGroups()
{
    submit("deleteAllGroups", [this] { _internal_deleteAllGroups(); });
}

void Engine::notifyGroupSubscriber(SimpleGroupOp op, const std::string& id, const char* detail)
{
    // Without a subscriber the notification is dropped. The detail may be null, as it is for the
    // left, disconnected and deleted notices.
    if (m_groupSubscriber != nullptr)
    {
        (m_groupSubscriber->*op)(id.c_str(), detail);
    }
}

void Engine::reportTxEndedOnDeparture(Group* group)
{
    // The flag makes this safe to call twice: when leaving all groups has already reported the
    // end, the later deletion finds it cleared and stays silent.
    if (!group->txStartReported)
    {
        return;
    }
    // The group's own report would find it gone; the host hears one end for the start it heard.
    group->txStartReported = false;
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = group->getId();
    detail.status = ConfigurationObjects::GroupTxDetail::tsEnded;
    const std::string wrapped = detail.serializeWrapped(-1);
    notifyGroupSubscriber(&IGroupNotifications::onGroupTxEnded, detail.id, wrapped.c_str());
}

// ---------------------------------------------------------------------------------------------------
// Creation

void Engine::_internal_createGroup(const std::string& json, bool discovered)
{
    ConfigurationObjects::GroupCreationDetail detail;
    detail.status = static_cast<ConfigurationObjects::GroupCreationDetail::CreationStatus_t>(0);
    GroupHold made;
    // Common exit for each refusal: drops the half-made group, if there is one, and then sends a
    // single failure notice. The caller must return right after it.
    auto fail = [&](ConfigurationObjects::GroupCreationDetail::CreationStatus_t status) {
        detail.status = status;
        if (made.group != nullptr)
        {
            // Nothing of it is registered: its one reference goes and the group with it.
            Group* group = made.group;
            made.group = nullptr;
            group->__release_a_reference();
        }
        const std::string wrapped = detail.serializeWrapped(-1);
        notifyGroupSubscriber(&IGroupNotifications::onGroupCreateFailed, detail.id, wrapped.c_str());
    };

    // Refusals up to the parse carry an empty id in their detail, because the id is known only
    // from the document.
    if (json.empty())
    {
        fail(ConfigurationObjects::GroupCreationDetail::csNoJson);
        return;
    }
    ConfigurationObjects::Group config;
    if (!config.deserialize(json.c_str()))
    {
        fail(ConfigurationObjects::GroupCreationDetail::csInvalidJson);
        return;
    }
    // Filled in before the limits check, so that a profile taken from the policy is part of what
    // gets checked.
    if (!config.hasRtpProfile)
    {
        config.rtpProfile = m_policy.networking.rtpProfile;
    }
    detail.id = config.id;
    if (std::string reason; !GroupValueLimits::check(config, reason))
    {
        Log::e(TAG, "createGroup/group '%s' has a value out of range: %s", config.id.c_str(), reason.c_str());
        detail.reason = reason;
        fail(ConfigurationObjects::GroupCreationDetail::csValueOutOfRange);
        return;
    }
    // Only one of the two forms may be given, because the leaf below is built from one of them and
    // the other would be ignored.
    if (!config.junctions.empty() && !config.junctionCluster.junctions.empty())
    {
        fail(ConfigurationObjects::GroupCreationDetail::csJunctionsAndCluster);
        return;
    }
    // Values below 1 count as not set: 0 and -5 both take the policy's time.
    if (config.stickyTidHangSecs < 1)
    {
        config.stickyTidHangSecs = m_policy.internals.stickyTidHangSecs;
    }
    // Must come before registration: storing under a used id would overwrite the pointer and lose
    // the reference to the group already there.
    if (getGroup(config.id) != nullptr)
    {
        Log::e(TAG, "createGroup/group '%s' already exists", config.id.c_str());
        fail(ConfigurationObjects::GroupCreationDetail::csAlreadyExists);
        return;
    }

    // From here on the hold owns the single reference, so each return below frees the group unless
    // the registry has taken it over.
    made.group = new Group();
    made.group->__add_a_reference();
    made.group->setEngine(this);
    made.group->setTaskExecutor(m_queue.load());
    made.group->setKey(config.id);

    // Done before configure(), which receives this config.
    if (config.interfaceName.empty())
    {
        config.interfaceName = m_policy.networking.defaultNic;
    }

    if (config.type == ConfigurationObjects::Group::gtAudio)
    {
        RtpPayloadManager* payloads = m_payloadManager.get();
        // A group that does not transmit may name an encoder this platform lacks, as far as this
        // test goes; the key lookup below still has to succeed.
        if (config.txAudio.enabled && (payloads == nullptr || !payloads->isSupportedEncoder(config.txAudio.encoder)))
        {
            Log::e(TAG, "encoder %d is not supported on this platform", static_cast<int>(config.txAudio.encoder));
            fail(ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder);
            return;
        }
        // A key from the document is discarded; it is derived here from the encoder number and
        // name. It stays 0 when neither is given, and then the packet check is skipped.
        config.txAudio.encoderKey = 0;
        if (config.txAudio.encoder != 0 || !config.txAudio.encoderName.empty())
        {
            // Without a payload manager the key is 0 too, so a named encoder is refused as
            // unsupported.
            config.txAudio.encoderKey =
                payloads != nullptr ? payloads->determineKey(config.txAudio.encoder, config.txAudio.encoderName) : 0;
            if (config.txAudio.encoderKey == 0)
            {
                Log::e(TAG, "unsupported audio encoder %d/%s", static_cast<int>(config.txAudio.encoder),
                       config.txAudio.encoderName.c_str());
                fail(ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder);
                return;
            }
        }
        std::string reason;
        // Refuses at creation what receivers would cut or never get whole. The reason goes both to
        // the log and into the detail for the host.
        if (config.txAudio.enabled && config.txAudio.encoderKey != 0 && payloads != nullptr &&
            !txPacketsAreReceivable(config, *payloads, m_policy.audio.internalRate, m_policy.audio.internalChannels,
                                    reason))
        {
            Log::e(TAG, "createGroup/group '%s' cannot be received: %s", config.id.c_str(), reason.c_str());
            detail.reason = reason;
            fail(ConfigurationObjects::GroupCreationDetail::csValueOutOfRange);
            return;
        }
    }

    // configure() writes its own cause here, and the failure notice passes it on unchanged.
    ConfigurationObjects::GroupCreationDetail::CreationStatus_t status{};
    if (!made.group->configure(&config, &status))
    {
        Log::e(TAG, "createGroup/failed configuration");
        fail(status);
        return;
    }

    // The leaf is taken only after the last step that can fail. The failure path gives no use
    // count back, so a new refusal added below this point would have to call releaseLeaf().
    if (!config.junctions.empty() || !config.junctionCluster.junctions.empty())
    {
        ConfigurationObjects::JunctionCluster cluster;
        if (!config.junctionCluster.junctions.empty())
        {
            cluster = config.junctionCluster;
        }
        else
        {
            // A plain junction list is turned into a cluster, so that one kind of leaf serves both
            // forms. Strategy and rollover come from the policy, while the connection timeout is
            // fixed at 5 seconds.
            cluster.junctions = config.junctions;
            cluster.connectionStrategy = static_cast<ConfigurationObjects::JunctionCluster::ConnectionStrategy_t>(
                m_policy.internals.jwClusterStrategy);
            cluster.rolloverSecs = m_policy.internals.jwClusterRolloverSecs;
            cluster.connectionTimeoutSecs = 5;
        }
        for (ConfigurationObjects::Junction& entry : cluster.junctions)
        {
            // Certificate and key are replaced as a pair even when just one is missing, so a
            // certificate is not combined with a key from another source. Junctions of discovered
            // groups do not get the engine's own certificate.
            if (!discovered && (entry.certificate.empty() || entry.certificateKey.empty()))
            {
                entry.certificate = m_policy.security.certificate.certificate;
                entry.certificateKey = m_policy.security.certificate.key;
                Log::d(TAG, "assigning default certificate for %s junction connection to '%s:%d'", config.id.c_str(),
                       entry.host.address.c_str(), entry.host.port);
            }
            // Independent of the pair above, and applied to discovered groups as well.
            if (entry.caCertificates.empty())
            {
                entry.caCertificates = m_policy.security.caCertificates;
                Log::d(TAG, "assigning default CA certificates for %s junction connection to '%s:%d'",
                       config.id.c_str(), entry.host.address.c_str(), entry.host.port);
            }
        }
        // Matching compares whole clusters, so the defaults have to be filled in before this call;
        // a group that spells out the default values can then share a leaf with one that leaves
        // them out.
        Leaf* leaf = acquireLeaf(cluster);
        made.group->addLeaf(leaf, m_missionId.c_str());
    }

    // The registry takes over the reference made above.
    Group* group = made.group;
    // Cleared so that the hold does not release what the registry now owns.
    made.group = nullptr;
    // Registered before the notice and the presence update, since the latter looks the group up by
    // id when its task runs.
    m_groups[config.id] = group;

    detail.status = ConfigurationObjects::GroupCreationDetail::csOk;
    Log::d(TAG, "createGroup/created group '%s'", config.id.c_str());
    const std::string wrapped = detail.serializeWrapped(-1);
    notifyGroupSubscriber(&IGroupNotifications::onGroupCreated, config.id, wrapped.c_str());
    updatePresenceForGroup(config.id.c_str());
    wireUpBridges();
}

// Finds a leaf with the same configuration or makes one. configuredUseCount counts the groups set
// up on a leaf, joined or not, and is separate from joinCount. Two groups on one cluster share a
// leaf with count 2; deleting them takes it to 1 and then to 0, where releaseLeaf() destroys it.
Leaf* Engine::acquireLeaf(const ConfigurationObjects::JunctionCluster& cluster)
{
    for (Leaf* leaf : m_leaves)
    {
        if (leaf->matchesConfiguration(&cluster))
        {
            Log::d(TAG, "createGroup/incrementing use count for unicast leaf");
            leaf->configuredUseCount++;
            return leaf;
        }
    }
    Log::d(TAG, "createGroup/creating unicast leaf");
    // m_leaves owns the leaf through a raw pointer. It is not started here; connectLeaf() does
    // that at the first join.
    auto* leaf = new Leaf(this, nullptr, Platform::getDeviceId().c_str(), m_identity.nodeId.c_str());
    leaf->setAddressResolutionPolicy(static_cast<int32_t>(m_policy.networking.addressResolutionPolicy));
    leaf->configure(&cluster);
    leaf->setUdpStreamingSettings(m_policy.networking.jwUdpStreaming);
    leaf->configuredUseCount = 1;
    m_leaves.push_back(leaf);
    return leaf;
}

// Counterpart of acquireLeaf(), to be called once for each use taken. A pointer that is not in the
// list is ignored without being dereferenced.
void Engine::releaseLeaf(Leaf* leaf)
{
    auto it = std::find(m_leaves.begin(), m_leaves.end(), leaf);
    if (it == m_leaves.end())
    {
        return;
    }
    // At the last use the leaf leaves the list before it is stopped and deleted, so no search can
    // return one that is going away.
    if (--leaf->configuredUseCount <= 0)
    {
        Log::d(TAG, "deleteGroup/deleting unicast leaf");
        m_leaves.erase(it);
        leaf->stop();
        delete leaf;
    }
}

// ---------------------------------------------------------------------------------------------------
// Deletion, reconfiguration and the whole registry

void Engine::_internal_deleteGroup(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr)
    {
        Log::d(TAG, "deleteGroup/group '%s' not found", id.c_str());
        return;
    }
    Log::d(TAG, "deleteGroup/deleting group '%s'", id.c_str());
    // Its sockets stop here, on "engineMainQ", never on one of their own threads; the group's own
    // departure reports find it unregistered and are dropped.
    group->leave(false);
    reportTxEndedOnDeparture(group);
    // Already cleared if all groups were left before, in which case no second departure is sent.
    if (group->joinReported)
    {
        group->joinReported = false;
        notifyGroupSubscriber(&IGroupNotifications::onGroupLeft, id, nullptr);
    }
    notifyGroupSubscriber(&IGroupNotifications::onGroupDisconnected, id, nullptr);
    // Erases only the raw pointer. The registry's reference is still held, so the group can be
    // used until the release near the end.
    m_groups.erase(id);
    m_assetGroupIds.erase(id);

    // Each leaf of the group gives back one use; a leaf that other groups still use stays alive.
    std::vector<Leaf*> leaves;
    group->getLeaves(leaves);
    for (Leaf* leaf : leaves)
    {
        releaseLeaf(leaf);
    }
    if (m_timelineManager)
    {
        m_timelineManager->unloadGroupTimeline(id.c_str());
    }
    // The group is already out of the map, so this visits only the others and takes its item out
    // of the presence groups it was shown in.
    for (const auto& entry : m_groups)
    {
        Group* presence = entry.second;
        if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
            group->hasPresenceGroupAffinity(presence->getId().c_str()))
        {
            presence->removeGroupPresence(id.c_str());
        }
    }
    // Runs after the erase, so the new wiring is made from the remaining groups.
    wireUpBridges();
    // Out of the registry the rewiring no longer reaches it: its own targets and its 10 ms registration
    // (which holds a reference) go too, or it would live and tick until the engine stops.
    group->clearBridgingTargets();
    // Drops the registry's reference; the pointer must not be used afterwards, which is why the
    // last notice takes the id.
    group->__release_a_reference();
    notifyGroupSubscriber(&IGroupNotifications::onGroupDeleted, id, nullptr);
}

void Engine::_internal_reconfigureGroup(const std::string& id, const std::string& json)
{
    ConfigurationObjects::GroupReconfigurationDetail detail;
    detail.id = id;
    detail.status = static_cast<ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t>(0);
    bool ok = false;
    ConfigurationObjects::Group config;
    // Parsed before the lookup, so a bad document for an unknown group is reported as
    // rcsInvalidJson.
    if (!config.deserialize(json.c_str()))
    {
        detail.status = ConfigurationObjects::GroupReconfigurationDetail::rcsInvalidJson;
    }
    else if (Group* group = getGroup(id); group == nullptr)
    {
        Log::w(TAG, "reconfigureGroup/group '%s' not found", id.c_str());
        detail.status = ConfigurationObjects::GroupReconfigurationDetail::rcsNotFound;
    }
    else
    {
        Log::d(TAG, "reconfigureGroup group '%s'", id.c_str());
        // The group decides whether the change is accepted and writes the status the host
        // receives.
        ok = group->reconfigure(&config, &detail.status);
    }
    const std::string wrapped = detail.serializeWrapped(-1);
    // Exactly one of the two notices is sent on each path, with the same detail.
    notifyGroupSubscriber(ok ? &IGroupNotifications::onGroupReconfigured
                             : &IGroupNotifications::onGroupReconfigurationFailed,
                          id, wrapped.c_str());
}

void Engine::_internal_leaveAllGroups()
{
    // Works on a copy of the ids and looks each one up again, so the loop does not depend on the
    // map staying unchanged during leave() and the host's callbacks.
    std::vector<std::string> ids;
    for (const auto& entry : m_groups)
    {
        ids.push_back(entry.first);
    }
    for (const std::string& id : ids)
    {
        Group* group = getGroup(id);
        if (group == nullptr)
        {
            Log::d(TAG, "leaveGroup/group '%s' not found", id.c_str());
            continue;
        }
        Log::d(TAG, "leaveGroup/leaving group '%s'", id.c_str());
        group->leave(true);
        // The stop deletes every group next: a transmission the host heard of ends before the departure.
        reportTxEndedOnDeparture(group);
        // Clearing the flag keeps the deletion that follows from reporting the departure again.
        if (group->joinReported)
        {
            group->joinReported = false;
            notifyGroupSubscriber(&IGroupNotifications::onGroupLeft, id, nullptr);
        }
    }
}

void Engine::_internal_deleteAllGroups()
{
    // The copy is required: each deletion erases its map entry, which would invalidate the
    // iterator as well as the key passed by reference.
    std::vector<std::string> ids;
    for (const auto& entry : m_groups)
    {
        ids.push_back(entry.first);
    }
    for (const std::string& id : ids)
    {
        _internal_deleteGroup(id);
    }
}
