/*
 * Turns one datagram into an Announcement and an Announcement into a talkgroup asset.
 * readAnnouncement checks the signature at its fixed offset, cuts three tokens out of the bytes
 * behind it, lets readPort and inet_pton judge port and address, asks senderOf for the sender, and
 * finally hashes all four values into the identity. assetOf then uses that identity as both source
 * id and group id. The out parameter is reset at the start and may be partly filled when the
 * answer is false.
 */
#include "net/discovery/CistechReader.h"

#include "runtime/ILogger.h"
#include "security/MyMd5.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace CistechReader {
namespace {

// DNS labels, each behind its length byte: 3 + 1 + 5 + 1 + 4 + 1 + 5 = 20 bytes. The length byte
// of the first label is not compared. The extra array element holds the terminating zero.
const char kSignature[kSignatureLength + 1] = "gv1\x05_roip\x04_tcp\x05local";

bool isTerminator(uint8_t byte)
{
    return byte == 0 || byte == '"' || byte == '-';
}

// The port token: decimal digits only, 1 to 65534 (the next port carries RTCP).
bool readPort(const std::string& token, int& port)
{
    if (token.size() > 5)
    {
        return false;
    }
    long value = 0;
    for (const char c : token)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65534)
    {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// The sender's IPv4 address: an AF_INET source, or an IPv4-mapped AF_INET6 one.
bool senderOf(const uint8_t* area, size_t length, std::string& sender)
{
    // Copied, not cast, because the area need not be aligned. The family is read before the length
    // is tested, so the caller must have checked kMinSourceAreaBytes.
    sa_family_t family = 0;
    std::memcpy(&family, area, sizeof(family));
    in_addr address{};
    if (family == AF_INET && length >= sizeof(sockaddr_in))
    {
        sockaddr_in source{};
        std::memcpy(&source, area, sizeof(source));
        address = source.sin_addr;
    }
    else if (family == AF_INET6 && length >= sizeof(sockaddr_in6))
    {
        sockaddr_in6 source{};
        std::memcpy(&source, area, sizeof(source));
        if (!IN6_IS_ADDR_V4MAPPED(&source.sin6_addr))
        {
            return false;
        }
        // An IPv4-mapped address (::ffff:a.b.c.d) keeps its IPv4 part in the last 4 of 16 bytes,
        // already in network order.
        std::memcpy(&address, source.sin6_addr.s6_addr + 12, sizeof(address));
    }
    else
    {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
    {
        return false;
    }
    sender = text;
    return true;
}

} // namespace

bool readAnnouncement(const char* tag, const void* self, const uint8_t* data, size_t length, const uint8_t* sourceArea,
                      size_t sourceLength, Announcement& out)
{
    out = Announcement();
    if (data == nullptr || length < kSignatureOffset + kSignatureLength + 1 ||
        std::memcmp(data + kSignatureOffset, kSignature, kSignatureLength) != 0)
    {
        Log::d(tag, "{%p} packet does not contain cistech gv1 signature", self);
        return false;
    }

    // Three tokens, read only inside the datagram; a token that would pass its limit is refused, not cut.
    std::vector<std::string> tokens;
    size_t position = kTokensOffset;
    while (tokens.size() < 3 && position < length)
    {
        size_t end = position;
        while (end < length && !isTerminator(data[end]))
        {
            ++end;
        }
        tokens.emplace_back(reinterpret_cast<const char*>(data + position), end - position);
        // Steps over the terminator. Two terminators in a row give an empty token, which is
        // refused below; the last token may also end with the datagram.
        position = end + 1;
    }
    in_addr literal{};
    bool usable = tokens.size() == 3;
    for (size_t i = 0; usable && i < tokens.size(); ++i)
    {
        usable = !tokens[i].empty() && tokens[i].size() <= kMaxTokenChars;
    }
    usable = usable && ::inet_pton(AF_INET, tokens[1].c_str(), &literal) == 1 && readPort(tokens[2], out.port);
    if (!usable)
    {
        Log::d(tag, "{%p} cistech announcement does not name a usable channel, address and port", self);
        return false;
    }
    out.name = tokens[0];
    out.address = tokens[1];

    if (sourceArea == nullptr || sourceLength < kMinSourceAreaBytes)
    {
        Log::e(tag, "{%p} no source ip address information", self);
        return false;
    }
    if (!senderOf(sourceArea, sourceLength, out.sender))
    {
        Log::e(tag, "{%p} source ip address could not be determined", self);
        return false;
    }
    // The sender is part of the hash, so the same channel offered by two gateways becomes two
    // assets.
    const std::string text = out.name + "|" + out.address + "|" + std::to_string(out.port) + "@" + out.sender;
    out.identity = Crypto::md5Digest(text.data(), text.size());
    return true;
}

ConfigurationObjects::TalkgroupAsset assetOf(const Announcement& announcement)
{
    ConfigurationObjects::TalkgroupAsset asset;
    asset.sourceId = announcement.identity;
    ConfigurationObjects::Group& group = asset.group;
    group.type = ConfigurationObjects::Group::gtAudio;
    group.id = announcement.identity;
    group.name = announcement.name;
    group.source = kAssetSource;
    group.rx.address = announcement.address;
    group.rx.port = announcement.port;
    group.tx = group.rx;
    group.rtcpPresenceRx.address = announcement.address;
    // Cannot pass 65535, as readPort accepts no port above 65534.
    group.rtcpPresenceRx.port = announcement.port + 1;
    group.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
    group.txAudio.framingMs = 20;
    return asset;
}

} // namespace CistechReader
