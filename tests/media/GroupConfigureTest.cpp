/*
 * Checks what a group makes of its JSON configuration: corrected values, refusals, encryption,
 * packet capture, device changes and what is given back at the end. A test patches a base
 * document, hands it to a bench and reads the outcome from the returned group, or from the status
 * and the captured log when the bench returns null. Where a log is captured, it is created before
 * the bench, so it also sees the lines written during setup. The device tests share global call
 * records, which the DeviceBench constructor resets, so only one such bench can be in use at a
 * time.
 */
#include "GroupTestBench.h"

#include "audio/AudioGate.h"
#include "runtime/FileUtils.h"
#include "runtime/PCapper.h"
#include "runtime/TextUtils.h"
#include "security/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/TestCertificates.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

using Status = ConfigurationObjects::GroupCreationDetail;

// Type 1 with audio disabled gives an audio group that needs no devices. Callers who assign a
// whole audio or txAudio block replace the one set here, so they must repeat the encoder, as
// talkingGroup does.
nlohmann::json audioGroup(const std::string& id)
{
    nlohmann::json g = GroupBench::rawGroup(id, 0, 0);
    g["type"] = 1;
    g["audio"] = {{"enabled", false}};
    g["txAudio"] = {{"encoder", 1}};
    return g;
}

// Sets the key directly instead of asking a payload map. For the framing test it only matters that
// a key is there, not which.
void withEncoderKey(ConfigurationObjects::Group& g)
{
    g.txAudio.encoderKey = 7;
}

TEST(GroupConfigure, FramingIsCorrectedOnlyForAnEncodingAudioGroup)
{
    GroupBench bench;
    struct Row
    {
        int framing;
        bool keyed;
        int expected;
    };
    // With a key, 25 and 5 both become 10, so an unusable value is not rounded to a neighbour such
    // as 20 or 30, while 60 and 20 stay. The last row has no key and keeps its 25.
    const Row rows[] = {{25, true, 10}, {60, true, 60}, {5, true, 10}, {20, true, 20}, {25, false, 25}};
    int n = 0;
    for (const Row& row : rows)
    {
        // The groups share one bench, so the counter gives each its own id, f0 to f4.
        nlohmann::json g = audioGroup("f" + std::to_string(n++));
        g["txAudio"]["framingMs"] = row.framing;
        // The lambda captures nothing and so converts to a function pointer, which gives both
        // branches of the conditional one type. A capture would stop this from compiling.
        Group* group = bench.add(
            g, nullptr, row.keyed ? withEncoderKey : [](ConfigurationObjects::Group&) {});
        ASSERT_NE(nullptr, group);
        EXPECT_EQ(row.expected, group->getConfiguration().txAudio.framingMs) << row.framing;
    }
}

TEST(GroupConfigure, NoHeaderExtensionMeansNoHeaderBursts)
{
    GroupBench bench;
    nlohmann::json g = audioGroup("h");
    g["txAudio"]["initialHeaderBurst"] = 9;
    g["txAudio"]["trailingHeaderBurst"] = 4;
    g["txAudio"]["noHdrExt"] = true;
    Group* group = bench.add(g);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(0, group->getConfiguration().txAudio.initialHeaderBurst);
    EXPECT_EQ(0, group->getConfiguration().txAudio.trailingHeaderBurst);

    // A new id, because group h is still in the engine. Only the flag differs from the first
    // document, so the surviving 9 shows that the flag caused the zeros above.
    g["id"] = "h2";
    g["txAudio"]["noHdrExt"] = false;
    group = bench.add(g);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(9, group->getConfiguration().txAudio.initialHeaderBurst);
}

// The patch edits a fresh raw document; status and line are what the refusal has to leave behind.
struct ConfigureRefusalRow
{
    const char* name;
    std::function<void(nlohmann::json&)> patch;
    Status::CreationStatus_t status;
    const char* line;
};

TEST(GroupConfigure, RefusalsCarryTheirStatusAndLine)
{
    // Each password breaks one rule alone: ten characters with a non-hex pair, seven valid digits,
    // and 514 valid digits of even number, where only the length is left to object to.
    const ConfigureRefusalRow rows[] = {
        {"app transport without id",
         [](nlohmann::json& g) {
             g["appTransport"] = {{"enabled", true}, {"id", ""}};
         },
         Status::csInvalidAppTransportId, "configure: app transport id '' is not valid"},
        {"password not hex", [](nlohmann::json& g) { g["cryptoPassword"] = "00112233zz"; }, Status::csCryptoFailure,
         "crypto password invalid"},
        {"password of odd length", [](nlohmann::json& g) { g["cryptoPassword"] = "0011223"; }, Status::csCryptoFailure,
         "crypto password invalid"},
        {"password of 514 digits", [](nlohmann::json& g) { g["cryptoPassword"] = std::string(514, 'a'); },
         Status::csCryptoFailure, "crypto password invalid"},
    };
    for (const ConfigureRefusalRow& row : rows)
    {
        CapturedLog log;
        GroupBench bench;
        nlohmann::json g = GroupBench::rawGroup("r", 0, 0);
        row.patch(g);
        Status::CreationStatus_t status{};
        EXPECT_EQ(nullptr, bench.add(g, &status)) << row.name;
        EXPECT_EQ(row.status, status) << row.name;
        EXPECT_TRUE(log.contains(row.line, ILogger::lError)) << row.name;
        // A refused group must not stay registered under its id.
        EXPECT_EQ(nullptr, bench.engine.getGroup("r"));
    }
    // 512 digits is the longest password that passes.
    GroupBench bench;
    // Two digits make a byte, so this is a 256 byte password, and the refused 514 digits would
    // have been 257.
    nlohmann::json g = GroupBench::rawGroup("longest", 0, 0);
    g["cryptoPassword"] = std::string(512, 'a');
    Group* group = bench.add(g);
    ASSERT_NE(nullptr, group);
    EXPECT_NE(nullptr, group->getEncryptor());
}

TEST(GroupConfigure, IgnoredSourcesAreReadyForTheReceivePath)
{
    GroupBench bench;
    nlohmann::json g = GroupBench::rawGroup("i", 0, 0);
    // One complete entry, one with an unreadable node id and a 19 character alias, and one with no
    // node id and an empty alias. Bad entries do not refuse the group and are not dropped, so the
    // list keeps its three places.
    g["ignoreSources"] = nlohmann::json::array({{{"nodeId", GroupBench::kNodeId}, {"alias", "abc"}},
                                                {{"nodeId", "not a guid"}, {"alias", "0123456789abcdefXYZ"}},
                                                {{"alias", ""}}});
    Group* group = bench.add(g);
    ASSERT_NE(nullptr, group);
    const auto& sources = group->getConfiguration().ignoreSources;
    ASSERT_EQ(3u, sources.size());
    _VocadeNodeId_t expected{};
    ASSERT_TRUE(Utils::nodeIdFromString(GroupBench::kNodeId, &expected));
    EXPECT_EQ(0, std::memcmp(&expected, &sources[0].parsedNodeId, sizeof(expected)));
    // Aliases are fixed at 16 characters: "abc" gains 13 spaces, the 19 character one loses its
    // XYZ, and the empty one becomes 16 spaces.
    EXPECT_EQ("abc             ", Utils::stringFromVocadeAlias(&sources[0].parsedAlias));
    // A node id that cannot be parsed, or is not given, becomes the null id.
    EXPECT_TRUE(Utils::isNullNodeId(&sources[1].parsedNodeId));
    EXPECT_EQ("0123456789abcdef", Utils::stringFromVocadeAlias(&sources[1].parsedAlias));
    EXPECT_TRUE(Utils::isNullNodeId(&sources[2].parsedNodeId));
    EXPECT_EQ(std::string(16, ' '), Utils::stringFromVocadeAlias(&sources[2].parsedAlias));
}

TEST(GroupConfigure, GatePolicyIdentityAndTimeline)
{
    CapturedLog log;
    // The engine policy wins over the group's own request: enableMulticastFailover is set to true
    // below and reads back false.
    GroupBench bench(nlohmann::json{{"networking", {{"preventMulticastFailover", true}}}});
    nlohmann::json g = GroupBench::rawGroup("x", 0, 0);
    g["gateIn"] = {{"enabled", true}, {"windowMin", 10}, {"windowMax", 20}};
    g["enableMulticastFailover"] = true;
    g["timeline"] = {{"enabled", true}};
    Group* group = bench.add(g);
    ASSERT_NE(nullptr, group);
    ASSERT_NE(nullptr, group->getInputGate());
    // A configured gate starts closed.
    EXPECT_FALSE(group->getInputGate()->isOpen());
    EXPECT_FALSE(group->getConfiguration().enableMulticastFailover);
    EXPECT_TRUE(log.contains("configure: multicast failover disabled due to engine policy preventMulticastFailover "
                             "setting",
                             ILogger::lWarning));
    // Asking for a timeline where none is available costs a warning, not the group.
    EXPECT_TRUE(
        log.contains("configure: timeline recording enabled but no timeline object available", ILogger::lWarning));
    EXPECT_EQ(GroupBench::kNodeId, group->getOwnPresenceDescriptor().identity.nodeId);
    EXPECT_EQ("Dee", group->getOwnPresenceDescriptor().identity.displayName);
    EXPECT_TRUE(group->isFirstPacket());

    // A group that asks for none of this gets null pointers, so callers must check before using
    // the gate or the transformers.
    Group* plain = bench.add(GroupBench::rawGroup("y", 0, 0));
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, plain->getInputGate());
    EXPECT_EQ(nullptr, plain->getEncryptor());
    EXPECT_EQ(nullptr, plain->getDecryptor());
}

// ---------------------------------------------------------------------------------------------------
// Encryption

bool roundTrips(Group* from, Group* to)
{
    // Callers pass groups with a cryptoPassword, which gives one its encryptor and the other its
    // decryptor, and they call this inside bench.run.
    const std::string message = "a datagram's worth of bytes, longer than one block";
    // Sealing makes the data longer, so the buffer has room for the transformer's largest
    // overhead.
    std::vector<uint8_t> sealed(message.size() + Crypto::Transformer::kMaxOverhead);
    const size_t sealedLength = from->getEncryptor()->transform(reinterpret_cast<const uint8_t*>(message.data()),
                                                                message.size(), 0, sealed.data());
    // A length of zero means that sealing failed and there is nothing to open.
    if (sealedLength == 0)
    {
        return false;
    }
    std::vector<uint8_t> opened(sealedLength);
    const size_t openedLength = to->getDecryptor()->transform(sealed.data(), sealedLength, 0, opened.data());
    // Only the first openedLength bytes count, as the buffer is as long as the sealed data. A
    // failed opening of length 0 gives an empty string, which differs from the message and so
    // returns false.
    return std::string(opened.begin(), opened.begin() + static_cast<long>(openedLength)) == message;
}

// Puts the PEM text itself into the policy, so no file has to exist when a group is made.
nlohmann::json certificatePolicy(const TestCertificates::Issued& issued)
{
    return nlohmann::json{
        {"security", {{"certificate", {{"certificate", issued.certificatePem}, {"key", issued.keyPem}}}}}};
}

TEST(GroupEncryption, PeersWithOnePasswordUnderstandEachOther)
{
    const auto& pki = TestCertificates::pki();
    for (const bool lbCrypto : {false, true})
    {
        GroupBench bench(certificatePolicy(pki.leaf));
        // Groups made here differ only in id and password; the certificate and the lbCrypto mode
        // are the same for the whole round.
        auto group = [&](const std::string& id, const char* password) {
            nlohmann::json g = GroupBench::rawGroup(id, 0, 0);
            g["cryptoPassword"] = password;
            g["lbCrypto"] = lbCrypto;
            return bench.add(g);
        };
        // The second password is the first in upper case and so the same bytes. The third differs
        // in its last digit, which turns the final byte from ff to f0.
        Group* a = group("a", "00112233445566778899aabbccddeeff");
        Group* b = group("b", "00112233445566778899AABBCCDDEEFF");
        Group* c = group("c", "00112233445566778899aabbccddeef0");
        ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
        bench.run([&] {
            EXPECT_TRUE(roundTrips(a, b)) << lbCrypto;
            EXPECT_TRUE(roundTrips(b, a)) << lbCrypto;
            EXPECT_FALSE(roundTrips(a, c)) << lbCrypto;
        });
        // The IV pool exists exactly when lbCrypto is on.
        EXPECT_EQ(lbCrypto, a->getEncryptor()->getIvPool() != nullptr);
        if (lbCrypto)
        {
            // The pool's length follows from the key, so peers derive the same one.
            EXPECT_GE(a->getEncryptor()->getIvPoolLength(), 8192u);
            EXPECT_EQ(a->getEncryptor()->getIvPoolLength(), b->getDecryptor()->getIvPoolLength());

            // Another engine certificate gives another pool: the same password no longer suffices.
            bench.setPolicy(certificatePolicy(pki.other));
            // Group a keeps the pool it was made with, while d is made under the new policy. With
            // equal passwords, the pool is the only thing left to tell them apart.
            Group* d = group("d", "00112233445566778899aabbccddeeff");
            ASSERT_NE(nullptr, d);
            bench.run([&] { EXPECT_FALSE(roundTrips(a, d)); });
        }
    }
}

// The engine's certificate files could be read when the policy was applied and are gone when the group is made.
TEST(GroupEncryption, PoolNeedsAUsableEngineCertificate)
{
    CapturedLog log;
    const ScratchDirectory files;
    const std::string certificate = files.path() + "/engine-cert.pem";
    const std::string key = files.path() + "/engine-key.pem";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the bench reads it.
    std::ofstream(certificate) << TestCertificates::pki().leaf.certificatePem;
    std::ofstream(key) << TestCertificates::pki().leaf.keyPem;
    GroupBench bench(nlohmann::json{
        {"security", {{"certificate", {{"certificate", "@file://" + certificate}, {"key", "@file://" + key}}}}}});
    ASSERT_EQ(std::remove(certificate.c_str()), 0);
    ASSERT_EQ(std::remove(key.c_str()), 0);
    nlohmann::json g = GroupBench::rawGroup("p", 0, 0);
    // Valid hex of even length, so the password check passes and the refusal can only come from
    // the pool.
    g["cryptoPassword"] = "0011";
    g["lbCrypto"] = true;
    Status::CreationStatus_t status{};
    EXPECT_EQ(nullptr, bench.add(g, &status));
    EXPECT_EQ(Status::csCryptoFailure, status);
    // A bad password gives the same csCryptoFailure; this log line is what tells the two causes
    // apart.
    EXPECT_TRUE(log.contains("createRandomBytesFromPassphrase failed", ILogger::lError));
}

// ---------------------------------------------------------------------------------------------------
// Packet capture

bool hasPcapHeader(const std::string& path)
{
    // A missing or too short file leaves the stream failed. tellg then returns -1, which is not
    // 24, and the result is false.
    std::ifstream in(path, std::ios::binary);
    uint8_t magic[4] = {};
    in.read(reinterpret_cast<char*>(magic), sizeof(magic));
    in.seekg(0, std::ios::end);
    // The bytes are put together lowest first whatever the host. D4 C3 B2 A1 gives 0xa1b2c3d4, and
    // a file written in the other byte order gives 0xd4c3b2a1; both are valid pcap.
    const uint32_t value = static_cast<uint32_t>(magic[0]) | static_cast<uint32_t>(magic[1]) << 8 |
                           static_cast<uint32_t>(magic[2]) << 16 | static_cast<uint32_t>(magic[3]) << 24;
    // 24 bytes is the pcap file header alone, so this holds only until the first packet is
    // recorded.
    return in.tellg() == 24 && (value == 0xa1b2c3d4u || value == 0xd4c3b2a1u);
}

bool isDirectory(const std::string& path)
{
    struct stat info = {};
    // A path that does not exist makes stat fail and so counts as no directory.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(GroupCapture, BothFilesUnderTheGroupsOwnDirectory)
{
    struct Row
    {
        std::string id;
        std::string directory;
    };
    // A leading dot, slashes and bytes outside ASCII are percent-encoded, while later dots stay:
    // "../x" becomes "%2E.%2Fx". Taken literally, that id would lead from root/capture to root/x.
    // A plain node id passes unchanged.
    const Row rows[] = {
        {"../x", "%2E.%2Fx"},
        {"a/b", "a%2Fb"},
        {".", "%2E"},
        {"..", "%2E."},
        {GroupBench::kNodeId, GroupBench::kNodeId},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    };
    CapturedLog log;
    GroupBench bench;
    std::string root;
    bench.run([&] { root = bench.engine.getPolicy().dataDirectory; });
    for (const Row& row : rows)
    {
        nlohmann::json g = GroupBench::rawGroup(row.id, 0, 0);
        // Both ports are zero, so the group joins over an app transport instead.
        g["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
        g["rxCapture"] = {{"enabled", true}, {"maxMb", 1}};
        g["txCapture"] = {{"enabled", true}};
        Group* group = bench.add(g);
        ASSERT_NE(nullptr, group) << row.directory;
        // Joining opens the captures, and the headers must be on disk while the group is still
        // joined, because the files are read before it leaves.
        bench.run([group] { group->join(); });
        const std::string directory = root + "/capture/" + row.directory;
        EXPECT_EQ(directory, group->getCaptureDirectory());
        EXPECT_TRUE(hasPcapHeader(directory + "/rx.pcap")) << directory;
        EXPECT_TRUE(hasPcapHeader(directory + "/tx.pcap")) << directory;
        EXPECT_TRUE(log.contains("capturing rx to '" + directory + "/rx.pcap'", ILogger::lInfo));
        // Leaving gives up both cappers, but the group itself stays in the engine and can still be
        // asked.
        bench.run([group] { group->leave(false); });
        EXPECT_EQ(nullptr, group->getRxCapper());
        EXPECT_EQ(nullptr, group->getTxCapper());
    }
    // Nothing escaped the capture directory.
    EXPECT_FALSE(isDirectory(root + "/x"));
    EXPECT_FALSE(isDirectory(root + "/a"));
}

TEST(GroupCapture, UnusableDirectoryIsReportedAndTheJoinGoesOn)
{
    CapturedLog log;
    GroupBench bench;
    std::string root;
    bench.run([&] { root = bench.engine.getPolicy().dataDirectory; });
    // A file where the capture directory would go.
    std::ofstream(root + "/capture") << "in the way";
    nlohmann::json g = GroupBench::rawGroup("blocked", 0, 0);
    g["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
    g["rxCapture"] = {{"enabled", true}};
    g["txCapture"] = {{"enabled", true}};
    Group* group = bench.add(g);
    ASSERT_NE(nullptr, group);
    bench.run([group] { group->join(); });
    // Waits for the group's event before asking whether it is joined.
    EXPECT_TRUE(bench.awaitEvents("blocked", 1));
    EXPECT_TRUE(group->isJoined());
    // A capper that could not open its file is not kept, so a null pointer means that nothing is
    // captured.
    EXPECT_EQ(nullptr, group->getRxCapper());
    EXPECT_TRUE(
        log.contains("cannot open rx packet capture file '" + root + "/capture/blocked/rx.pcap'", ILogger::lError));
    EXPECT_TRUE(log.contains("cannot open tx packet capture file", ILogger::lError));
}
} // namespace

namespace {

using Reconfigured = ConfigurationObjects::GroupReconfigurationDetail;

TEST(GroupConfigure, AudioGroupWithoutAnOutputIsRefused)
{
    CapturedLog log;
    // No platform devices, none registered by a host: no speaker to be had.
    GroupBench bench(nlohmann::json{{"audio", {{"hardwareEnabled", false}}}});
    nlohmann::json g = audioGroup("o");
    // Neither id is registered. The missing output alone decides the status, and the log names the
    // device asked for, 4.
    g["audio"] = {{"enabled", true}, {"inputId", 3}, {"outputId", 4}};
    Status::CreationStatus_t status{};
    EXPECT_EQ(nullptr, bench.add(g, &status));
    EXPECT_EQ(Status::csOutputFailure, status);
    EXPECT_TRUE(log.contains("configure: cannot create an output instance for device 4", ILogger::lError));
}

// The group is made from one document, and the change is a patch on it, so reconfigure receives a
// complete configuration and not just the differences.
struct ReconfigureRow
{
    const char* name;
    nlohmann::json group;
    nlohmann::json change;
    Reconfigured::ReconfigurationStatus_t status;
    const char* line;
};

TEST(GroupReconfigure, RefusalsLeaveTheDevicesAlone)
{
    nlohmann::json audioOff = audioGroup("a");
    // An id of -1 asks for no change, so in the second row the input alone is enough to be
    // refused. In the last row the patch leaves audio.enabled at false, which is what refuses it.
    const ReconfigureRow rows[] = {
        {"raw group", GroupBench::rawGroup("r", 0, 0), nlohmann::json{{"audio", {{"outputId", 1}}}},
         Reconfigured::rcsNotAudioGroup, "reconfigure: cannot change audio device for a non-audio group"},
        {"raw group, input", GroupBench::rawGroup("r", 0, 0),
         nlohmann::json{{"audio", {{"inputId", 1}, {"outputId", -1}}}, {"txAudio", {{"enabled", true}}}},
         Reconfigured::rcsNotAudioGroup, "reconfigure: cannot change audio device for a non-audio group"},
        {"audio off", audioOff, nlohmann::json{{"audio", {{"outputId", 2}}}}, Reconfigured::rcsAudioDisabled,
         "reconfigure: cannot change audio device due to audio enablement"},
    };
    for (const ReconfigureRow& row : rows)
    {
        CapturedLog log;
        GroupBench bench;
        Group* group = bench.add(row.group);
        ASSERT_NE(nullptr, group) << row.name;
        nlohmann::json document = row.group;
        document.merge_patch(row.change);
        ConfigurationObjects::Group change;
        ASSERT_TRUE(change.deserialize(document.dump().c_str())) << row.name;
        Reconfigured::ReconfigurationStatus_t status{};
        // Starts as true, so the check below passes only if reconfigure really returned false.
        bool result = true;
        bench.run([&] { result = group->reconfigure(&change, &status); });
        EXPECT_FALSE(result) << row.name;
        EXPECT_EQ(row.status, status) << row.name;
        EXPECT_TRUE(log.contains(row.line, ILogger::lError)) << row.name;
        EXPECT_EQ(nullptr, group->getAudioOutput());
    }
    // Nothing asked for: nothing to refuse.
    GroupBench bench;
    // With both ids at -1 even a raw group gets rcsOk: the refusals above depend on what is asked,
    // not on the group's type alone.
    nlohmann::json raw = GroupBench::rawGroup("n", 0, 0);
    raw["audio"] = {{"inputId", -1}, {"outputId", -1}};
    Group* group = bench.add(raw);
    ASSERT_NE(nullptr, group);
    ConfigurationObjects::Group same;
    ASSERT_TRUE(same.deserialize(raw.dump().c_str()));
    Reconfigured::ReconfigurationStatus_t status{};
    bench.run([&] { EXPECT_TRUE(group->reconfigure(&same, &status)); });
    EXPECT_EQ(Reconfigured::rcsOk, status);
}
} // namespace

namespace {

// Host audio devices whose control function records every call; a device id in g_failingDevices
// refuses to make an instance.
std::mutex g_hostCallsLock;
std::vector<std::pair<int, int>> g_hostCalls; // (device id, op)
// Guarded by the same lock as the call list, since the control function reads it while handling a
// create.
std::vector<int> g_failingDevices;

int32_t recordingHostDevice(int16_t deviceId, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    std::lock_guard<std::mutex> guard(g_hostCallsLock);
    // Recorded before the outcome is decided, so a create that is refused counts as well.
    g_hostCalls.emplace_back(deviceId, op);
    if (op == VOCADE_AUDIO_DEVICE_CTL_CREATE)
    {
        // A successful create returns 1, the number hasMicrophone and hasSpeaker look up together
        // with the device id. A listed device gets -1.
        return std::find(g_failingDevices.begin(), g_failingDevices.end(), deviceId) == g_failingDevices.end() ? 1 : -1;
    }
    return 0;
}

int hostCalls(int deviceId, int op)
{
    std::lock_guard<std::mutex> guard(g_hostCallsLock);
    return static_cast<int>(std::count(g_hostCalls.begin(), g_hostCalls.end(), std::make_pair(deviceId, op)));
}

// A started engine with no platform devices: every device is one the test registers as a host.
class DeviceBench : public GroupBench
{
public:
    DeviceBench() : GroupBench(nlohmann::json{{"audio", {{"hardwareEnabled", false}}}})
    {
        // Cleared before the engine starts and before a device can be registered, so each test
        // counts its calls from zero.
        std::lock_guard<std::mutex> guard(g_hostCallsLock);
        g_hostCalls.clear();
        g_failingDevices.clear();
        engine.start();
    }
    // Direction 1 is used for inputs and 2 for outputs.
    int addDevice(int direction, bool failing = false)
    {
        const nlohmann::json descriptor = {{"samplingRate", 16000}, {"channels", 1}, {"direction", direction}};
        const int id = engine.audioDeviceRegister(descriptor.dump().c_str(), &recordingHostDevice);
        // The id is known only after registration. That is early enough, because the list is
        // consulted at create, when a group asks for the device.
        if (failing)
        {
            std::lock_guard<std::mutex> guard(g_hostCallsLock);
            g_failingDevices.push_back(id);
        }
        return id;
    }
    static nlohmann::json talkingGroup(const std::string& id, int inputId, int outputId)
    {
        nlohmann::json g = audioGroup(id);
        g["audio"] = {{"enabled", true}, {"inputId", inputId}, {"outputId", outputId}};
        g["txAudio"] = {{"enabled", true}, {"encoder", 1}};
        return g;
    }
    // Whether the engine still files an instance of the device (the group's usage keeps it).
    bool hasMicrophone(int deviceId)
    {
        bool found = false;
        run([&] { found = engine.getMicrophone(static_cast<int16_t>(deviceId), 1) != nullptr; });
        return found;
    }
    bool hasSpeaker(int deviceId)
    {
        bool found = false;
        run([&] { found = engine.getSpeaker(static_cast<int16_t>(deviceId), 1) != nullptr; });
        return found;
    }
    // The change is a local that lives only for this call; reconfigure has to be done with it by
    // the time run returns.
    bool reconfigure(Group* group, const nlohmann::json& document, Reconfigured::ReconfigurationStatus_t& status)
    {
        ConfigurationObjects::Group change;
        EXPECT_TRUE(change.deserialize(document.dump().c_str()));
        bool result = false;
        run([&] { result = group->reconfigure(&change, &status); });
        return result;
    }
};

TEST(GroupDevices, ConfigureWithoutAnOutputReleasesTheInput)
{
    DeviceBench bench;
    const int input = bench.addDevice(1);
    Status::CreationStatus_t status{};
    // No output was registered. The input is made first, then the missing output refuses the
    // group: one create shows that the input existed, and the failed lookup that it was released.
    EXPECT_EQ(nullptr, bench.add(DeviceBench::talkingGroup("g", input, 0), &status, withEncoderKey));
    EXPECT_EQ(Status::csOutputFailure, status);
    EXPECT_EQ(1, hostCalls(input, VOCADE_AUDIO_DEVICE_CTL_CREATE));
    EXPECT_FALSE(bench.hasMicrophone(input));
}

// One group goes through three changes in turn, so each starts from the devices the last one left.
// The input stays the same throughout, and the output changes once, in the second step.
TEST(GroupDevices, ReconfigureOutcomes)
{
    CapturedLog log;
    DeviceBench bench;
    const int input = bench.addDevice(1);
    const int output = bench.addDevice(2);
    const int otherInput = bench.addDevice(1);
    // This device registers normally and refuses only when an instance is to be made.
    const int brokenInput = bench.addDevice(1, true);
    const int otherOutput = bench.addDevice(2);
    const nlohmann::json base = DeviceBench::talkingGroup("g", input, output);
    Group* group = bench.add(base, nullptr, withEncoderKey);
    ASSERT_NE(nullptr, group);
    AudioInput* firstInput = group->getAudioInput();
    AudioOutput* firstOutput = group->getAudioOutput();
    ASSERT_NE(nullptr, firstInput);
    ASSERT_NE(nullptr, firstOutput);

    // An input that cannot be made keeps the old one; the result is still a success.
    nlohmann::json change = base;
    change["audio"] = {{"enabled", true}, {"inputId", brokenInput}, {"outputId", -1}};
    Reconfigured::ReconfigurationStatus_t status{};
    EXPECT_TRUE(bench.reconfigure(group, change, status));
    EXPECT_EQ(Reconfigured::rcsOk, status);
    // Comparing pointers shows that the very same instance was kept, not a new one for the same
    // device.
    EXPECT_EQ(firstInput, group->getAudioInput());
    EXPECT_TRUE(log.contains("reconfigure: cannot create an input instance for device " + std::to_string(brokenInput),
                             ILogger::lError));

    // The output is replaced and the old one given back.
    change["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", otherOutput}};
    EXPECT_TRUE(bench.reconfigure(group, change, status));
    EXPECT_EQ(Reconfigured::rcsOk, status);
    EXPECT_NE(firstOutput, group->getAudioOutput());
    EXPECT_EQ(1, hostCalls(otherOutput, VOCADE_AUDIO_DEVICE_CTL_CREATE));
    EXPECT_TRUE(bench.hasSpeaker(otherOutput));
    EXPECT_FALSE(bench.hasSpeaker(output));
    EXPECT_EQ(firstInput, group->getAudioInput());

    // No speaker to be had any more: -5, and the input made for the change is destroyed again.
    EXPECT_EQ(0, bench.engine.audioDeviceUnregister(static_cast<int16_t>(otherOutput)));
    EXPECT_EQ(0, bench.engine.audioDeviceUnregister(static_cast<int16_t>(output)));
    // Unregistering succeeds although the group still uses otherOutput. The pointer is noted
    // afterwards, to show that the failed change leaves it alone.
    AudioOutput* keptOutput = group->getAudioOutput();
    change["audio"] = {{"enabled", true}, {"inputId", otherInput}, {"outputId", 77}};
    EXPECT_FALSE(bench.reconfigure(group, change, status));
    EXPECT_EQ(Reconfigured::rcsOutputFailure, status);
    EXPECT_EQ(1, hostCalls(otherInput, VOCADE_AUDIO_DEVICE_CTL_CREATE));
    EXPECT_FALSE(bench.hasMicrophone(otherInput));
    // An output failure undoes the whole change, so the new input is not taken over although it
    // could be made. A failed input, as in the first step, leaves the change a success.
    EXPECT_EQ(firstInput, group->getAudioInput());
    EXPECT_EQ(keptOutput, group->getAudioOutput());
    EXPECT_TRUE(bench.hasMicrophone(input));
}

} // namespace

namespace {

// A group ending while its transmission is recorded commits the open event and gives back its
// references on the event and the timeline.
TEST(GroupDestruction, CommitsTheOpenTransmitEventAndReleasesTheTimeline)
{
    auto* timeline = new Timeline("t", "name of t");
    // The test's own references on the timeline and the event keep both alive after the bench is
    // gone, so they can still be examined.
    timeline->__add_a_reference();
    TimelineEvent* event = timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atNone,
                                                   ConfigurationObjects::TimelineEvent::dirOutbound);
    ASSERT_NE(nullptr, event);
    event->__add_a_reference();
    // Counted after the event was allocated and before the group's reference is added, so it is
    // the number that must be left once the group has gone.
    const int32_t timelineReferences = timeline->getRefCount();
    {
        GroupBench bench;
        Group* group = bench.add(GroupBench::rawGroup("t", 0, 0));
        ASSERT_NE(nullptr, group);
        // These two references are handed to the group, which has to give them back when it ends.
        timeline->__add_a_reference();
        event->__add_a_reference();
        bench.run([&] { group->adoptTimelineForTest(timeline, event); });
        EXPECT_TRUE(event->isInProgress());
    }
    EXPECT_FALSE(event->isInProgress());
    // One more than the baseline would mean that the group kept its reference; one fewer, that it
    // released twice.
    EXPECT_EQ(timelineReferences, timeline->getRefCount());
    // The event goes first, while the timeline it came from is still held.
    event->__release_a_reference();
    timeline->__release_a_reference();
}

} // namespace
