#pragma once

#include "config/DiscoveryResults.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the mDNS-style announcements with which Cistech gateways offer their radio channels, one
// channel per datagram: the record name "gv1._roip._tcp.local", then the channel name, its IPv4
// address and its port as text tokens. Stateless, any thread.
namespace CistechReader {

constexpr size_t kSignatureOffset = 13;
constexpr size_t kSignatureLength = 20;
constexpr size_t kTokensOffset = 46;
constexpr size_t kMaxTokenChars = 63;
// The smallest source area that can hold the sender's address (family, port, IPv4 address and more).
constexpr size_t kMinSourceAreaBytes = 17;

constexpr const char* kAssetSource = "com.corvaxa.vocade.wayfarer.cistech";

struct Announcement
{
    std::string name;
    std::string address;
    int port = 0;
    std::string sender;   // the sender's IPv4 address
    std::string identity; // MD5 of name|address|port@sender, upper-case hex
};

// Reads one datagram with the sender's socket address as the UDP connection stores it. False when
// it is dropped: no signature or unusable tokens (debug lines), no usable source address (error
// lines); each names self under tag.
bool readAnnouncement(const char* tag, const void* self, const uint8_t* data, size_t length, const uint8_t* sourceArea,
                      size_t sourceLength, Announcement& out);

// The asset an announcement stands for: an audio group named after the channel, G.711 mu-law in
// 20 ms packets, rx and tx at the channel's address and port, RTCP at the next port.
ConfigurationObjects::TalkgroupAsset assetOf(const Announcement& announcement);

} // namespace CistechReader
