#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

// What a relay link tells a stream registered with it (a group). Every call comes on the link's
// "leafQ"; an implementation copies what it needs and queues its work, and never calls
// registerStream or unregisterStream from inside a call (they wait on that same executor).
class IStreamNotifications
{
public:
    enum DisconnectedReason_t : int
    {
        NoReason = 0,     // never raised by the link
        NoLink = 1,       // an established relay connection ended
        Unregistered = 2, // the stream's owner unregistered it
        NotAllowed = 3,   // the relay refused the registration with "NotAllowed"
        GeneralDenial = 4 // the relay refused it for any other reason
    };

    virtual ~IStreamNotifications() = default;

    // The relay accepted the stream's registration.
    virtual void onStreamConnected(Leaf* leaf, uint16_t clientToken) = 0;
    // The stream is not (or no longer) carried.
    virtual void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) = 0;
    // Stream data from the relay; the bytes stay the link's and are valid during the call only.
    virtual void onStreamBlobReceived(Leaf* leaf, uint16_t clientToken, uint8_t* data, size_t length) = 0;
};
