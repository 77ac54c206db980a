/*
 * Checks network devices supplied by the host: a control function registered under a name, which
 * groups then use as their transport. The first tests run in one process against a scripted host
 * that records operation, arguments and thread of each call; one more covers background notices
 * and the audio queues they open. The last test forks two processes, each loading the library for
 * itself, and sends a blob between them over a socketpair. Exit codes and a pipe bring the results
 * back, and a second pipe keeps the sender alive until the receiver is done.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "platform/AudioQueue.h"
#include "runtime/Platform.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScriptedNetworkHost.h"
#include "support/TestArtifacts.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kNetworkDeviceIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000051}"})";
const char* const kAudioDescriptor = R"({"samplingRate":16000,"channels":1,"direction":1})";
const char* const kParseError = "cannot parse network device descriptor JSON configuration";

// Answers 1 to CREATE and 0 to everything else. The tests need it only so that an audio device is
// registered beside the network devices.
int32_t audioDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

// Adds nothing to RecordingHost, from which the tests take the captured log; it gives them a suite
// name of their own.
class NetworkDeviceCalls : public RecordingHost
{
};

TEST_F(NetworkDeviceCalls, RegistrationAcrossTheLibrarysLife)
{
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED,
              vocadeNetworkDeviceRegister(R"({"name":"a"})", &ScriptedNetworkHost::control));
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, vocadeNetworkDeviceUnregister(1));
    EXPECT_TRUE(log.contains("not initialized in vocadeNetworkDeviceRegister", ILogger::lWarning));
    EXPECT_TRUE(log.contains("not initialized in vocadeNetworkDeviceUnregister", ILogger::lWarning));

    // Accepted before the engine starts; ids count apart from the audio devices'.
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kNetworkDeviceIdentity, ""));
    ASSERT_GE(vocadeAudioDeviceRegister(kAudioDescriptor, &audioDevice), 1);
    // One call to register or unregister. The rows share one engine and run in order, so the
    // expected ids depend on the rows before them.
    struct Row
    {
        const char* name;
        const char* descriptor; // null with an id: unregister it
        int16_t unregisterId;
        int expected;
        const char* line; // an error line the row causes, or null
    };
    // Ids count up and are not given out again: after 1 is unregistered the next device gets 3.
    // Unregistering an unknown id still answers 0. The two bad descriptors answer -2 and use up no
    // id, so the registration after the loop gets 4.
    const std::vector<Row> rows = {
        {"first", R"({"name":"HostLink"})", 0, 1, nullptr},
        {"second", R"({"name":"other","deviceId":12})", 0, 2, nullptr},
        {"unregister 1", nullptr, 1, 0, nullptr},
        {"next", R"({"name":"third"})", 0, 3, nullptr},
        {"unknown id", nullptr, 99, 0, nullptr},
        {"not JSON", "HostLink", 0, -2, kParseError},
        {"null", nullptr, 0, -2, kParseError},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that an error line can only come from the row's own call.
        log.clear();
        // A null descriptor means "unregister" only together with an id. The row "null" has id 0
        // and so passes the null on to the register call.
        const int result = row.descriptor == nullptr && row.unregisterId != 0
                               ? vocadeNetworkDeviceUnregister(row.unregisterId)
                               : vocadeNetworkDeviceRegister(row.descriptor, &ScriptedNetworkHost::control);
        EXPECT_EQ(row.expected, result);
        if (row.line != nullptr)
        {
            EXPECT_TRUE(log.contains(row.line, ILogger::lError));
        }
    }
    // Registered as "third" and found as "THIRD": names are compared without regard to case.
    EXPECT_TRUE(g_pEngine.load()->isRegisteredTransportId("THIRD"));

    // The host's descriptor is logged with its secrets masked.
    log.clear();
    const std::string secret = R"({"name":"s","extra":"x","password":"hunter2"})";
    EXPECT_EQ(4, vocadeNetworkDeviceRegister(secret.c_str(), &ScriptedNetworkHost::control));
    EXPECT_TRUE(log.contains("vocadeNetworkDeviceRegister(", ILogger::lDebug));
    // The masking leaves the other fields readable, so the log still shows which device was meant.
    EXPECT_TRUE(log.contains("\"name\":\"s\""));
    EXPECT_FALSE(log.contains("hunter2"));
    EXPECT_EQ(0, vocadeNetworkDeviceUnregister(99));
    EXPECT_TRUE(log.contains("vocadeNetworkDeviceUnregister(99)", ILogger::lDebug));

    // Gone with the engine: calls after shutdown are refused, and a new engine starts afresh.
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeShutdown());
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED,
              vocadeNetworkDeviceRegister(R"({"name":"a"})", &ScriptedNetworkHost::control));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kNetworkDeviceIdentity, ""));
    EXPECT_FALSE(g_pEngine.load()->isRegisteredTransportId("third"));
    // The count starts again at 1, although the engine before had reached 4.
    EXPECT_EQ(1, vocadeNetworkDeviceRegister(R"({"name":"a"})", &ScriptedNetworkHost::control));
}

// The transport is given by the device's name, not by its id. Both texts are pasted in without
// escaping, so they must not hold quotes or backslashes.
std::string hostGroup(const std::string& id, const std::string& transport)
{
    return R"({"type":2,"id":")" + id + R"(","appTransport":{"enabled":true,"id":")" + transport + R"("}})";
}

// Groups find their device by name; the host is called with the documented arguments on the documented
// threads.
TEST_F(NetworkDeviceCalls, GroupsOnHostDevices)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kNetworkDeviceIdentity, ""));
    const int first = vocadeNetworkDeviceRegister(R"({"name":"HostLink"})", &ScriptedNetworkHost::control);
    const int second = vocadeNetworkDeviceRegister(R"({"name":"HOSTLINK"})", &ScriptedNetworkHost::control);
    ASSERT_EQ(1, first);
    ASSERT_EQ(2, second);
    // Both devices were registered with the same function, so these objects, made with the device
    // ids, are what keeps their calls apart.
    ScriptedNetworkHost host(static_cast<int16_t>(first));
    ScriptedNetworkHost other(static_cast<int16_t>(second));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());

    ASSERT_EQ(VOCADE_RESULT_OK, vocadeCreateGroup(hostGroup("g", "hostlink").c_str()));
    // No device has this name. Creating and joining the group still succeed, but it does not
    // connect, hence two joined events below against a single connected one.
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeCreateGroup(hostGroup("lost", "radio-7").c_str()));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 2; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeJoinGroup("g"));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeJoinGroup("lost"));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupConnected) == 1; }));
    // Waits until the reader has asked at least once, so that the checks of the receive call below
    // have something to look at.
    ASSERT_TRUE(eventually([&] { return host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV) >= 1; }));
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeSendGroupBlob("g", blob, sizeof(blob), "{}"));
    // The presence group's own announcements travel the same way; the blob is the send that carries its bytes.
    const std::string blobBytes(reinterpret_cast<const char*>(blob), sizeof(blob));
    // Counts the sends whose packet contains the blob. It searches inside the packet rather than
    // comparing it whole, because more than the blob may be in it; each match adds 1 to n.
    const auto blobSends = [&] {
        size_t n = 0;
        for (const ScriptedNetworkHost::Call& call : host.calls())
        {
            n += call.op == VOCADE_NETWORK_DEVICE_CTL_SEND && call.bytes.find(blobBytes) != std::string::npos;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return blobSends() == 1; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeDeleteGroup("g"));
    // Lets the deletion finish, so that the STOP call is in the record before the calls are
    // counted.
    settle();

    EXPECT_TRUE(log.contains("cannot create direct datagram socket connection for 'lost'", ILogger::lFatal));
    EXPECT_EQ(2u, HostRecorder::instance().count(kGroupJoined));
    // Of two devices with one name, the lower id carries the group.
    EXPECT_TRUE(other.calls().empty());
    // One START and one STOP for the whole life of the group: neither may be missing or repeated.
    for (int op : {VOCADE_NETWORK_DEVICE_CTL_START, VOCADE_NETWORK_DEVICE_CTL_STOP})
    {
        EXPECT_EQ(1u, host.countOf(op)) << op;
    }
    EXPECT_EQ(1u, blobSends());
    for (const ScriptedNetworkHost::Call& call : host.calls())
    {
        SCOPED_TRACE(call.op);
        EXPECT_EQ("{}", call.parameters);
        EXPECT_EQ(0u, call.words[3]);
        EXPECT_EQ(0u, call.words[4]);
        switch (call.op)
        {
        case VOCADE_NETWORK_DEVICE_CTL_START:
        case VOCADE_NETWORK_DEVICE_CTL_STOP:
            // Starting and stopping carry no buffer, size or time-out, so the first three words
            // are zero too.
            EXPECT_EQ("engineMainQ", call.thread);
            EXPECT_EQ(0u, call.words[0] + call.words[1] + call.words[2]);
            break;
        case VOCADE_NETWORK_DEVICE_CTL_SEND:
            EXPECT_EQ("engineMainQ", call.thread);
            EXPECT_NE(0u, call.words[0]);
            // The second word is the length of the packet whose address is in the first.
            EXPECT_EQ(call.bytes.size(), call.words[1]);
            EXPECT_EQ(0u, call.words[2]);
            break;
        default:
            // Receiving has a thread of its own, since each call may block for its whole time-out
            // and would hold up the main queue.
            EXPECT_EQ("appTransRdr", call.thread);
            EXPECT_NE(0u, call.words[0]);
            // The size of the receive buffer, equal to the largest UDP payload over IPv4: 65535
            // less 20 bytes of IP header and 8 of UDP header.
            EXPECT_EQ(65507u, call.words[1]);
            // The longest wait for one receive, in milliseconds; linkDevice below hands this
            // argument to poll().
            EXPECT_EQ(500u, call.words[2]);
        }
    }
}

// A back end that counts the queues it opens, over the virtual device.
class CountingBackend : public platform::IAudioBackend
{
public:
    platform::AudioStatus createQueue(platform::AudioDirection direction, const platform::PcmFormat& format,
                                      platform::AudioQueueCallback callback, void* context,
                                      std::unique_ptr<platform::AudioQueue>& out) override
    {
        // Counted before the call is passed on, so an attempt that fails counts as well.
        ++created;
        return platform::virtualAudioBackend().createQueue(direction, format, callback, context, out);
    }
    // Atomic because queues may be opened on another thread than the one that reads the count.
    std::atomic<int> created{0};
};

TEST_F(NetworkDeviceCalls, BothBackgroundTextsInOneNotice)
{
    CountingBackend backend;
    // The engine is given a pointer to a local object. It is installed before the engine starts
    // and must be taken out again before the test returns.
    platform::installAudioBackend(&backend);
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kNetworkDeviceIdentity, ""));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    // Other queues may be open already, so the check at the end compares with this number and not
    // with zero.
    const int live = platform::AudioQueue::liveQueueCount();
    // The two literals join into one JSON array, so both changes arrive in a single call, entering
    // before leaving.
    ASSERT_EQ(VOCADE_RESULT_OK, vocadePlatformNotifyChanges(R"(["VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE",)"
                                                            R"("VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE"])"));
    settle();
    platform::installAudioBackend(nullptr);
    // Opened (two queues), then closed again.
    EXPECT_EQ(2, backend.created.load());
    EXPECT_FALSE(PlatformIsBackgroundSpeakerOpen());
    EXPECT_FALSE(PlatformIsBackgroundMicrophoneOpen());
    EXPECT_EQ(live, platform::AudioQueue::liveQueueCount());
}

// ---------------------------------------------------------------------------------------------------
// Two hosts, each a forked process that loads the library itself, joined by a socketpair carrying
// their "HostLink" devices.

struct Library
{
    void* handle = nullptr;
    // The cast is unchecked, so F must match the exported function's signature exactly, including
    // its calling arguments.
    template <typename F> F get(const char* name)
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

// These globals are set after the fork, so each host process has its own values and the two do not
// see each other's.
int g_linkFd = -1;
std::atomic<bool> g_deleted{false};
std::atomic<int> g_receivesAfterDelete{0};
std::atomic<bool> g_connected{false};
// Stays -1 in the sender, which makes onBlob report nothing there.
int g_reportFd = -1;

// Plays the network for one host. For SEND and RECV, a1 is the buffer and a2 its size; for RECV,
// a3 is the time to wait in milliseconds. The return value is the number of bytes moved.
int32_t linkDevice(int16_t, VocadeNetworkDeviceCtlOp_t op, const char*, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                   uintptr_t, uintptr_t)
{
    switch (op)
    {
    case VOCADE_NETWORK_DEVICE_CTL_SEND:
        // The socket carries datagrams, so one send is one packet on the other side. MSG_NOSIGNAL
        // turns a vanished peer into an error result where SIGPIPE would end the process.
        return static_cast<int32_t>(::send(g_linkFd, reinterpret_cast<const void*>(a1), a2, MSG_NOSIGNAL));
    case VOCADE_NETWORK_DEVICE_CTL_RECV: {
        // A receive after the deletion is still served, but it is counted, and runHost turns a
        // count above zero into exit code 15.
        if (g_deleted.load())
        {
            ++g_receivesAfterDelete;
        }
        pollfd p{g_linkFd, POLLIN, 0};
        // A time-out gives 0 bytes, which lets the caller come round and ask again.
        if (::poll(&p, 1, static_cast<int>(a3)) <= 0)
        {
            return 0;
        }
        return static_cast<int32_t>(::recv(g_linkFd, reinterpret_cast<void*>(a1), a2, 0));
    }
    default:
        return 0;
    }
}

std::atomic<bool> g_blobReported{false};

// The receiving host reports the blob's bytes through its pipe.
void onBlob(const char*, const char*, const uint8_t* bytes, size_t size, const char*)
{
    // exchange() returns the old value, so just the first blob is written. A second one would put
    // extra bytes into the pipe.
    if (g_reportFd >= 0 && !g_blobReported.exchange(true))
    {
        // The length goes first, as four bytes in the machine's own order, which both ends share.
        // The reader needs it because a pipe keeps no message boundaries.
        const uint32_t length = static_cast<uint32_t>(size);
        (void)!::write(g_reportFd, &length, sizeof(length));
        (void)!::write(g_reportFd, bytes, size);
    }
}
void onConnected(const char*, const char*)
{
    g_connected = true;
}
void onDeleted(const char*, const char*)
{
    g_deleted = true;
}
// Takes the log lines and drops them, so that the two child processes do not write into the test's
// output.
void quietLog(int32_t, const char*, const char*)
{}

// One host: loads the library, registers "HostLink" over linkFd, creates and joins a group on it. The
// sender sends the blob and keeps running until waitFd reaches its end; the receiver reports the blob
// on reportFd, deletes the group and checks that no receive reaches the link afterwards. 0 on
// success; each failure its own code.
int runHost(int linkFd, int reportFd, int waitFd, const std::string& nodeId, const std::vector<uint8_t>& blob)
{
    // Set before the device is registered, because linkDevice and onBlob read them as soon as the
    // engine calls.
    g_linkFd = linkFd;
    g_reportFd = reportFd;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached through
    // dlsym on this handle.
    Library lib{dlopen(besideTestProgram(VOCADE_LIBRARY_FILE), RTLD_NOW | RTLD_LOCAL)};
    if (lib.handle == nullptr)
    {
        return 10;
    }
    lib.get<int (*)(VocadeLoggingHook_t)>("vocadeSetLoggingOutputOverride")(&quietLog);
    VocadeEvents_t events;
    // Callbacks that are not set below must be null and not stray stack contents.
    std::memset(&events, 0, sizeof(events));
    events.onGroupBlobReceived = &onBlob;
    events.onGroupConnected = &onConnected;
    events.onGroupDeleted = &onDeleted;
    lib.get<int (*)(const VocadeEvents_t*)>("vocadeRegisterEventCallbacks")(&events);
    const std::string identity = R"({"nodeId":")" + nodeId + R"("})";
    if (lib.get<int (*)(const char*, const char*, const char*)>("vocadeInitialize")(loopbackPolicy().c_str(),
                                                                                    identity.c_str(), "") != 0)
    {
        return 11;
    }
    auto registerDevice = lib.get<int (*)(const char*, VocadeNetworkDeviceCtlFunc_t)>("vocadeNetworkDeviceRegister");
    // The engine is new in this process, so its first device must get id 1.
    if (registerDevice(R"({"name":"HostLink","type":"socketpair"})", &linkDevice) != 1 ||
        lib.get<int (*)()>("vocadeStart")() != 0)
    {
        return 12;
    }
    lib.get<int (*)(const char*)>("vocadeCreateGroup")(hostGroup("g", "hostlink").c_str());
    lib.get<int (*)(const char*)>("vocadeJoinGroup")("g");
    if (!eventually([] { return g_connected.load(); }))
    {
        return 13;
    }
    // The blob decides the role: the sender has one, the receiver is given an empty vector.
    if (!blob.empty())
    {
        lib.get<int (*)(const char*, const uint8_t*, size_t, const char*)>("vocadeSendGroupBlob")("g", blob.data(),
                                                                                                  blob.size(), "{}");
        // Until the receiver is done (the test closes the pipe then), however long that takes.
        pollfd p{waitFd, POLLIN, 0};
        ::poll(&p, 1, 120000);
    }
    else if (!eventually([] { return g_blobReported.load(); }))
    {
        return 16;
    }
    lib.get<int (*)(const char*)>("vocadeDeleteGroup")("g");
    if (!eventually([] { return g_deleted.load(); }))
    {
        return 14;
    }
    // Longer than a receive's time-out: a reader still running would have asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Read before the engine is stopped, so the number shows what deleting the group achieved by
    // itself.
    const int late = g_receivesAfterDelete.load();
    lib.get<int (*)()>("vocadeStop")();
    lib.get<int (*)()>("vocadeShutdown")();
    dlclose(lib.handle);
    return late == 0 ? 0 : 15;
}

// Returns the child's exit code, or 100 plus the signal that ended it, so SIGSEGV (11) gives 111.
// A child still running after 60 seconds is killed and collected, and the answer is 99. None of
// these overlaps with runHost's codes 10 to 16.
int waitChild(pid_t pid)
{
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the wait can be given up in time.
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000))
    {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 99;
}

TEST(NetworkDeviceTwoHosts, ABlobCrossesTheHostLinkByteForByte)
{
    int link[2];
    int report[2];
    int go[2];
    // A datagram pair keeps packet boundaries, as a network would; a stream could join two packets
    // into one receive.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, link));
    ASSERT_EQ(0, ::pipe(report));
    ASSERT_EQ(0, ::pipe(go));
    std::vector<uint8_t> blob(300);
    for (size_t i = 0; i < blob.size(); ++i)
    {
        // Gives 1, 14, 27 and so on, cut to a byte: i = 20 makes 261, stored as 5. As 13 is odd,
        // the pattern repeats only after 256 bytes, so a lost or shifted byte shows up in the
        // comparison.
        blob[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // Forked before the parent has loaded anything through dlopen here, so each child brings up a
    // library of its own.
    const pid_t receiver = ::fork();
    if (receiver == 0)
    {
        ::close(link[0]);
        ::close(report[0]);
        ::close(go[1]);
        // _exit leaves without running the exit handlers inherited from the test program. The
        // child has closed its copy of go[1], since an open copy would keep the sender waiting.
        _exit(runHost(link[1], report[1], -1, "{0a0b0c0d-0000-4000-8000-0000000051b2}", {}));
    }
    const pid_t sender = ::fork();
    if (sender == 0)
    {
        ::close(link[1]);
        ::close(report[0]);
        ::close(report[1]);
        ::close(go[1]);
        // The sender too must close its own copy of go[1], or its wait for the pipe's end would
        // last the full two minutes.
        _exit(runHost(link[0], -1, go[0], "{0a0b0c0d-0000-4000-8000-0000000051b1}", blob));
    }
    ::close(link[0]);
    ::close(link[1]);
    ::close(report[1]);
    ::close(go[0]);
    uint32_t length = 0;
    std::vector<uint8_t> got;
    // The parent and the sender have closed their write ends, so if the receiver dies early poll()
    // wakes on the hang-up, the read comes up short, and got stays empty.
    pollfd p{report[0], POLLIN, 0};
    // Both hosts start an engine first.
    if (::poll(&p, 1, 60000) > 0 && ::read(report[0], &length, sizeof(length)) == sizeof(length) && length < 65536)
    {
        // The length was checked to be below 65536 first, so a garbled prefix cannot cause a huge
        // allocation.
        got.resize(length);
        size_t have = 0;
        // A read from a pipe may return fewer bytes than asked for, so this goes on until all have
        // come or the pipe ends.
        while (have < length)
        {
            const ssize_t n = ::read(report[0], got.data() + have, length - have);
            if (n <= 0)
            {
                break;
            }
            have += static_cast<size_t>(n);
        }
    }
    ::close(report[0]);
    EXPECT_EQ(blob, got);
    // Collected before go[1] is closed: the sender must keep its end of the link running while the
    // receiver makes its checks after the deletion.
    EXPECT_EQ(0, waitChild(receiver));
    // The sender goes once the receiver is done.
    ::close(go[1]);
    EXPECT_EQ(0, waitChild(sender));
}

} // namespace
