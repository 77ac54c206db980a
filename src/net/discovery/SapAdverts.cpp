/*
 * Turns talk group entries into announcement datagrams and such datagrams back into entries. On
 * the way out, formatGroupLine makes the lines that buildAdverts packs into datagrams; it digests
 * the key and the lines of each, and assemble lays out the bytes. On the way in, readAdvert checks
 * the header, cuts the text into lines, digests them while it parses them and compares digests at
 * the end. Both directions must feed the digester the same bytes in the same order, so a change to
 * one needs the matching change in the other.
 */
#include "net/discovery/SapAdverts.h"

#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "security/Digester.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace SapAdverts {
namespace {

// For buildAdverts, which is given no tag; readAdvert logs under its caller's tag instead.
const char* const kOwnTag = "DiscoveryManager";

// A text shorter than the prefix compares unequal, so callers need no length check first.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A space would split the field in a reader, a CR or LF add a line our digest signed.
bool isFieldText(const std::string& text)
{
    for (const char c : text)
    {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass instead of comparing as negative
        // where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
        {
            return false;
        }
    }
    return true;
}

// Changes ASCII letters only, whatever the locale, so ids that differ just in letter case come out
// equal.
std::string upper(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A port token: decimal digits only, 0 to 65535.
bool readPort(const std::string& token, int& port)
{
    // Five digits keep the value at 99999 or less, so it cannot overflow. Leading zeros count
    // towards the length: 00080 reads 80, 000080 is refused.
    if (token.empty() || token.size() > 5)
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
    if (value > 65535)
    {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// A type token: its leading decimal digits (so "3," reads 3), at most nine of them.
bool readType(const std::string& token, int& type)
{
    long value = 0;
    size_t digits = 0;
    for (const char c : token)
    {
        if (c < '0' || c > '9')
        {
            break;
        }
        // Nine digits reach 999999999, which fits an int. A token with no leading digit is no
        // error and reads 0.
        if (++digits > 9)
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    type = static_cast<int>(value);
    return true;
}

// The lines of a text cut at CR and LF; empty lines vanish.
std::vector<std::string> splitLines(const char* text, size_t length)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i)
    {
        // The end of the text closes the last line too, and testing it first keeps text[length]
        // unread. With a, CR, LF, b the cut at 1 yields a, the cut at 2 finds nothing since start
        // is already 2, and the end at 4 yields b.
        if (i == length || text[i] == '\r' || text[i] == '\n')
        {
            if (i > start)
            {
                lines.emplace_back(text + start, i - start);
            }
            start = i + 1;
        }
    }
    return lines;
}

// Reads a group line's fields; false when a number is out of bounds or there is no id.
bool readGroupLine(const char* tag, const void* self, const std::string& line, GroupEntry& group)
{
    const std::string text = line.substr(std::strlen(kGroupPrefix));
    std::vector<std::string> tokens;
    size_t position = 0;
    for (;;)
    {
        const size_t space = text.find(' ', position);
        const std::string token =
            text.substr(position, space == std::string::npos ? std::string::npos : space - position);
        // Two spaces in a row, or one at the end, give an empty token. It ends the reading, and
        // the fields after it keep their defaults.
        if (token.empty())
        {
            break;
        }
        tokens.push_back(token);
        if (space == std::string::npos)
        {
            break;
        }
        position = space + 1;
    }
    if (tokens.empty())
    {
        return false;
    }
    // More than six tokens is no refusal: the first six are read as usual and the rest ignored.
    if (tokens.size() > 6)
    {
        Log::w(tag, "{%p} sap group advert extended beyond understood tokens [%s]", self, line.c_str());
    }
    group.id = upper(tokens[0]);
    if (tokens.size() > 1 && !readType(tokens[1], group.type))
    {
        return false;
    }
    if (tokens.size() > 2)
    {
        group.rxAddress = tokens[2];
    }
    if (tokens.size() > 3 && !readPort(tokens[3], group.rxPort))
    {
        return false;
    }
    if (tokens.size() > 4)
    {
        group.txAddress = tokens[4];
    }
    if (tokens.size() > 5 && !readPort(tokens[5], group.txPort))
    {
        return false;
    }
    if (group.txAddress.empty() || group.txPort == 0)
    {
        group.txAddress = group.rxAddress;
        group.txPort = group.rxPort;
    }
    return true;
}

// The digest line goes last, after the lines it covers. The header hash is taken over the finished
// text, digest line included, so it can only be computed once that line is in place.
Advert assemble(const std::vector<std::string>& lines, bool digested, const std::string& digestHex,
                const uint8_t origin[4])
{
    Advert advert;
    for (const std::string& line : lines)
    {
        advert.sdp += line;
        advert.sdp += "\r\n";
    }
    if (digested)
    {
        advert.sdp += kDigestPrefix;
        advert.sdp += digestHex;
        advert.sdp += "\r\n";
    }
    const uint16_t hash = messageHash(advert.sdp);
    auto& d = advert.datagram;
    d.reserve(kHeaderBytes + kPayloadTypeLength + 1 + advert.sdp.size());
    d.push_back(kFlags);
    d.push_back(0);
    // High byte first, as network order wants: a hash of 0x1234 goes out as 0x12, 0x34.
    d.push_back(static_cast<uint8_t>(hash >> 8));
    d.push_back(static_cast<uint8_t>(hash & 0xFF));
    d.insert(d.end(), origin, origin + 4);
    d.insert(d.end(), kPayloadType, kPayloadType + kPayloadTypeLength);
    d.push_back(0);
    d.insert(d.end(), advert.sdp.begin(), advert.sdp.end());
    return advert;
}

} // namespace

// The line is emptied up front, so a refusal leaves no stale text in it; the reason is written
// only on refusal. The id keeps its letter case here, and readGroupLine upper-cases it on arrival.
bool formatGroupLine(const GroupEntry& group, std::string& line, std::string& reason)
{
    line.clear();
    if (group.id.empty() || !isFieldText(group.id))
    {
        reason = "its id is empty or holds a space or control character";
        return false;
    }
    if (!isFieldText(group.rxAddress) || !isFieldText(group.txAddress))
    {
        reason = "an address holds a space or control character";
        return false;
    }
    std::string text = kGroupPrefix + group.id + " " + std::to_string(group.type);
    if (group.rxAddress == group.txAddress && group.rxPort == group.txPort)
    {
        text += " " + group.rxAddress + " " + std::to_string(group.rxPort);
    }
    else
    {
        text += ", " + group.rxAddress + " " + std::to_string(group.rxPort) + " " + group.txAddress + " " +
                std::to_string(group.txPort);
    }
    if (text.size() > kMaxGroupLineChars)
    {
        reason = "its line would pass " + std::to_string(kMaxGroupLineChars) + " characters";
        return false;
    }
    line = std::move(text);
    return true;
}

uint16_t messageHash(const std::string& sdp)
{
    const uint16_t crc = Utils::crc16(reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size());
    return crc == 0 ? 1 : crc;
}

std::vector<Advert> buildAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                 const std::string& tool, const std::string& key, const std::string& originAddress,
                                 bool& digested)
{
    uint8_t origin[4] = {0, 0, 0, 0};
    in_addr address{};
    if (::inet_pton(AF_INET, originAddress.c_str(), &address) == 1)
    {
        std::memcpy(origin, &address, 4);
    }
    std::vector<std::string> trailer = {"t=0 0"};
    if (!nodeId.empty())
    {
        trailer.push_back(kNodePrefix + nodeId);
    }
    if (!tool.empty())
    {
        trailer.push_back(kToolPrefix + tool);
    }
    // What every advert carries besides its group lines, counting 2 for each CR LF. Header 8,
    // payload type 27 and its zero byte, and a digest line of 15 + 64 + 2 make 117; "t=0 0" brings
    // it to 124. Without node and tool lines that leaves 1276 bytes, room for nine group lines of
    // 127 characters (129 each) but not ten.
    size_t fixedBytes = kHeaderBytes + kPayloadTypeLength + 1 + std::strlen(kDigestPrefix) + kDigestHexChars + 2;
    for (const std::string& line : trailer)
    {
        fixedBytes += line.size() + 2;
    }

    digested = true;
    std::vector<Advert> adverts;
    size_t next = 0;
    while (next < groupLines.size())
    {
        std::vector<std::string> lines;
        size_t bytes = fixedBytes;
        // The first line is taken whatever its size; otherwise one too long for the limit would
        // never be consumed and the outer loop would not end.
        while (next < groupLines.size() && (lines.empty() || bytes + groupLines[next].size() + 2 <= kMaxAdvertBytes))
        {
            bytes += groupLines[next].size() + 2;
            lines.push_back(groupLines[next++]);
        }
        lines.insert(lines.end(), trailer.begin(), trailer.end());

        // A fresh digester for each advert, fed the key first and then the lines without their CR
        // LF, because readAdvert digests lines whose ends splitLines has already removed.
        Crypto::Digester digester;
        bool ok = digester.open() && digester.add(key.data(), key.size());
        for (size_t i = 0; ok && i < lines.size(); ++i)
        {
            ok = digester.add(lines[i].data(), lines[i].size());
        }
        ok = ok && digester.finalize();
        if (!ok)
        {
            Log::e(kOwnTag, "could not setup digester for sap/sdp advert");
            // One failure is enough to clear the flag for the whole batch, even if other adverts
            // got their digest.
            digested = false;
        }
        adverts.push_back(assemble(lines, ok, ok ? digester.getDigestHexString() : std::string(), origin));
    }
    return adverts;
}

bool readAdvert(const char* tag, const void* self, const uint8_t* data, size_t length, const std::string& key,
                Heard& out)
{
    // Clears what an earlier call left, so groups from two datagrams cannot mix.
    out = Heard();
    if (data == nullptr || length < kHeaderBytes)
    {
        Log::w(tag, "{%p} inbound sap packet is too small", self);
        return false;
    }
    const uint8_t flags = data[0];
    const char* refusal = nullptr;
    // Together these tests let only the flag byte 0x20 through. With no authentication data
    // either, the payload type must start right after the 8 header bytes, which the fixed offsets
    // below rely on.
    if ((flags >> 5) != 1)
    {
        refusal = "an invalid or unsupported version";
    }
    else if ((flags & 0x10) != 0)
    {
        refusal = "an invalid or unsupported address type";
    }
    else if ((flags & 0x08) != 0)
    {
        refusal = "an invalid or unsupported 'reserved' field";
    }
    else if ((flags & 0x04) != 0)
    {
        refusal = "an invalid or unsupported 'messageType' field";
    }
    else if ((flags & 0x02) != 0)
    {
        refusal = "an invalid or unsupported 'encrypted' field";
    }
    else if ((flags & 0x01) != 0)
    {
        refusal = "an invalid or unsupported 'compressed' field";
    }
    else if (data[1] != 0)
    {
        refusal = "an invalid or unsupported 'auth_len' field";
    }
    else if (data[2] == 0 && data[3] == 0)
    {
        refusal = "an invalid or unsupported 'hash' field";
    }
    if (refusal != nullptr)
    {
        Log::w(tag, "{%p} inbound sap packet has %s", self, refusal);
        return false;
    }
    const size_t sdpOffset = kHeaderBytes + kPayloadTypeLength + 1;
    // The text starts at 8 + 27 + 1 = 36, so at least 37 bytes are needed. This also keeps the
    // payload type comparison and its zero byte at index 35 within the datagram.
    if (length <= sdpOffset)
    {
        Log::w(tag, "{%p} inbound sap packet failed size check #1", self);
        return false;
    }
    if (std::memcmp(data + kHeaderBytes, kPayloadType, kPayloadTypeLength) != 0 || data[sdpOffset - 1] != 0)
    {
        Log::w(tag, "{%p} inbound sap packet has an invalid or unsupported payload mime type", self);
        return false;
    }

    const char* sdp = reinterpret_cast<const char*>(data + sdpOffset);
    const size_t sdpMax = length - sdpOffset;
    // The text need not be zero-terminated; if a zero byte does occur, the text ends there and the
    // rest is not read.
    const void* zero = std::memchr(sdp, 0, sdpMax);
    const size_t sdpLength = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - sdp) : sdpMax;
    const std::vector<std::string> lines = splitLines(sdp, sdpLength);

    Crypto::Digester digester;
    bool digesting = digester.open() && digester.add(key.data(), key.size());
    if (!digesting)
    {
        Log::e(tag, "could not setup digester for sap/sdp advert");
    }
    std::string receivedDigest;
    for (const std::string& line : lines)
    {
        // The digest line cannot cover itself, so it is kept out of the digest. If there are
        // several, the last one counts.
        if (startsWith(line, kDigestPrefix))
        {
            receivedDigest = line.substr(std::strlen(kDigestPrefix));
            continue;
        }
        // Before the line is sorted by kind, so that time lines and lines not understood are
        // digested as well, as the sender did.
        if (digesting)
        {
            digester.add(line.data(), line.size());
        }
        if (startsWith(line, "t="))
        {
            continue;
        }
        if (startsWith(line, kToolPrefix))
        {
            out.tool = line.substr(std::strlen(kToolPrefix));
        }
        else if (startsWith(line, kNodePrefix))
        {
            out.nodeId = upper(line.substr(std::strlen(kNodePrefix)));
        }
        else if (startsWith(line, kGroupPrefix))
        {
            GroupEntry group;
            // A bad group line costs only that group; the others in the advert are kept.
            if (readGroupLine(tag, self, line, group))
            {
                out.groups.push_back(std::move(group));
            }
            else
            {
                Log::w(tag, "{%p} cannot understand sap/sdp [%s]", self, line.c_str());
            }
        }
        else
        {
            Log::w(tag, "{%p} cannot understand sap/sdp [%s]", self, line.c_str());
        }
    }
    if (out.nodeId.empty())
    {
        out.groups.clear();
        return false;
    }
    // The comparison has to wait until every line is in, so out is already filled by now. A
    // mismatch, in letter case too, empties the groups but leaves nodeId and tool as read, so
    // callers must go by the return value.
    if (digesting && (!digester.finalize() || digester.getDigestHexString() != receivedDigest))
    {
        Log::w(tag, "{%p} digest does not check out", self);
        out.groups.clear();
        return false;
    }
    return true;
}

} // namespace SapAdverts
