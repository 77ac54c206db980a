// A joined audio group on loopback takes arbitrary transmit parameters, then a few frames and the end of
// the transmission: no crash, and the talker header it builds is never longer than 42 bytes.
#include "engine/Engine.h"
#include "media/Group.h"
#include "media/RtpPayloadManager.h"
#include "runtime/TaskExecutor.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Sends each input as transmit parameters to one audio group that is built on the first call and
// kept for the rest of the process. Every step that touches the group's transmission runs as a
// single task on the engine's task executor, the same executor the group was given, while the
// fuzzer thread waits. Because the group is reused, each round ends its transmission before the
// next input begins one. The header length is tested after the begin and again after the end.
constexpr size_t kMaxTalkerHeaderBytes = 42;

// A bound socket the group sends to; nobody reads it, the kernel drops what overflows.
int sinkPort()
{
    // The descriptor stays open, which keeps the port bound for as long as the process runs.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at zero, so bind takes a free one from the kernel and getsockname has to
    // tell which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct Rig
{
    Engine* engine = nullptr;
    Group* group = nullptr;
};

Rig& rig()
{
    static Rig* instance = [] {
        auto* r = new Rig();
        r->engine = new Engine();
        r->engine->performInitialization();
        // Static, so that it outlives this lambda: the engine keeps using its path as the data
        // directory.
        static const ScratchDirectory scratch;
        const std::string policy =
            std::string("{\"dataDirectory\":\"") + scratch.path() +
            "\",\"networking\":{\"defaultNic\":\"lo\"},"
            "\"security\":{\"certificate\":" +
            TestCertificates::leafPairJson() +
            "},"
            "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0},"
            "\"internals\":{\"housekeeperIntervalMs\":3600000,\"watchdog\":{\"enabled\":false}}}";
        r->engine->setPolicy(policy.c_str());
        r->engine->setUserIdentity("{\"nodeId\":\"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}\"}");
        r->engine->start();
        const std::string document = "{\"type\":1,\"id\":\"fuzz\",\"interfaceName\":\"lo\","
                                     "\"rx\":{\"address\":\"127.0.0.1\",\"port\":" +
                                     std::to_string(sinkPort()) +
                                     "},\"tx\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(sinkPort()) +
                                     "},\"audio\":{\"enabled\":true,\"inputId\":1,\"outputId\":2},"
                                     "\"txAudio\":{\"encoder\":1,\"framingMs\":20,\"extensionSendInterval\":0},"
                                     "\"timeline\":{\"enabled\":false}}";
        ConfigurationObjects::Group configuration;
        configuration.deserialize(document.c_str());
        // The key is looked up from the encoder number just read out of the document, so this must
        // follow deserialize and precede configure.
        configuration.txAudio.encoderKey =
            r->engine->getRtpPayloadManager()->determineKey(configuration.txAudio.encoder, "");
        auto* group = new Group();
        // This reference is held for good, since later inputs use the same group.
        group->__add_a_reference();
        group->setEngine(r->engine);
        group->setTaskExecutor(r->engine->getTaskExecutor());
        group->setKey("fuzz");
        // Capturing locals by reference works here because submitAndWait returns only after the
        // task has run.
        r->engine->getTaskExecutor()->submitAndWait("setup", [&] {
            if (!group->configure(&configuration, nullptr))
            {
                std::abort();
            }
            r->engine->testRegisterGroup(group);
            group->join();
        });
        r->group = group;
        // The main socket reports itself connected from its own thread.
        for (int i = 0; i < 500 && !group->isConnected(); ++i)
        {
            r->engine->getTaskExecutor()->submitAndWait("wait", [] {});
            // At most 500 rounds of 2 ms, so about one second of sleeping in total before the rig
            // is returned.
            usleep(2000);
        }
        return r;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& r = rig();
    // The input has no terminator of its own; through c_str a zero byte inside it ends the
    // parameters early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    r.engine->getTaskExecutor()->submitAndWait("fuzz", [&] {
        Group* group = r.group;
        group->beginTxAdvanced(text.c_str());
        if (group->getTxHeaderExtensionLength() > kMaxTalkerHeaderBytes)
        {
            std::abort();
        }
        if (group->isTransmitting())
        {
            // Keep the microphone out: only the frames fed here are sent.
            r.engine->unsubscribeFromAudioInput(group->getAudioInput(), group);
        }
        const uint8_t frame[160] = {};
        for (int i = 0; i < 3; ++i)
        {
            // Frames are fed even when the parameters started no transmission, so that path is
            // exercised too.
            group->onEncodedAudioCaptured(frame, sizeof(frame), 160, AudioUtils::Vad::VadResult_t::vrNotUsed);
        }
        group->endTx(2);
        if (group->getTxHeaderExtensionLength() > kMaxTalkerHeaderBytes)
        {
            std::abort();
        }
    });
    return 0;
}
