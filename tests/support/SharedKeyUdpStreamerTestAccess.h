#pragma once

#include "net/relay/SharedKeyUdpStreamer.h"
#include "runtime/ReferencedBuffer.h"

#include <cstring>
#include <mutex>

// Reaches the side channel's sealing and receive checks without sockets or threads: tests, the fuzz
// target and the benchmark key a stopped channel as start would and drive both directions by hand.
class SharedKeyUdpStreamerTestAccess
{
public:
    // The keying of start (password, crypto type, IV material); false when start would refuse.
    static bool setUpCrypto(SharedKeyUdpStreamer& streamer)
    {
        const char* failure = nullptr;
        streamer.m_window.reset();
        return streamer.setUpCrypto(failure);
    }

    // Seals what enqueue would queue (header null: a data datagram) into out; answers its length, 0 when
    // sealing failed or out holds less than the datagram.
    static size_t seal(SharedKeyUdpStreamer& streamer, const uint8_t* payload, size_t length, const uint8_t* header,
                       uint8_t* out, size_t capacity)
    {
        ReferencedBuffer* sealed = nullptr;
        {
            const std::lock_guard<std::mutex> lock(streamer.m_lock);
            sealed = streamer.sealLocked(payload, length, header);
        }
        if (sealed == nullptr)
        {
            return 0;
        }
        const size_t sealedLength = sealed->data().length();
        const size_t copied = sealedLength <= capacity ? sealedLength : 0;
        if (copied > 0)
        {
            std::memcpy(out, sealed->data().data(), copied);
        }
        sealed->__release_a_reference();
        return copied;
    }

    // The reader's checks and delivery of one received datagram.
    static SharedKeyUdpStreamer::RxResult receive(SharedKeyUdpStreamer& streamer, const uint8_t* data, size_t length,
                                                  const sockaddr_storage& source)
    {
        return streamer.handleDatagram(data, length, source);
    }

    static void resetReplayWindow(SharedKeyUdpStreamer& streamer)
    {
        streamer.m_window.reset();
    }

    // Forgets the confirmation, so the next valid datagram reports connected again.
    static void forgetLastReceived(SharedKeyUdpStreamer& streamer)
    {
        streamer.m_lastReceivedMs = 0;
    }

    static size_t outboundFreeCount(SharedKeyUdpStreamer& streamer)
    {
        return streamer.m_pool.freeCount();
    }
};
