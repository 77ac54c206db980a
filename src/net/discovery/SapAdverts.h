#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The SAP announcements with which nodes tell each other which talk groups they carry: a SAP header,
// the payload type, and SDP-like lines ending in a SHA-256 digest over a shared key and the lines.
// The digest tells this system's adverts apart and shows changes made by anyone without the key; it
// is integrity, not authentication (every node holds the key). Stateless, any thread.
namespace SapAdverts {

constexpr uint8_t kFlags = 0x20; // version 1, IPv4, announcement, clear, uncompressed
constexpr const char* kPayloadType = "application/vnd.corvaxa.zop";
constexpr size_t kPayloadTypeLength = 27;
constexpr size_t kHeaderBytes = 8;
// Largest datagram written: due group lines spread over as many adverts as needed.
constexpr size_t kMaxAdvertBytes = 1400;
// Longest group line written; a longer one is left out rather than cut.
constexpr size_t kMaxGroupLineChars = 127;
constexpr size_t kDigestHexChars = 64;

constexpr const char* kGroupPrefix = "a=vocadegroup:";
constexpr const char* kNodePrefix = "a=vocadenode:";
constexpr const char* kToolPrefix = "a=tool:";
constexpr const char* kDigestPrefix = "a=vocadedigest:";

struct GroupEntry
{
    std::string id;
    int type = 0;
    std::string rxAddress;
    int rxPort = 0;
    std::string txAddress;
    int txPort = 0;
};

// The group's line without its line end: four fields when rx and tx agree, else six. False, with
// the reason, when the line would pass kMaxGroupLineChars or its id or an address holds a space or a
// control character (a reader would split or add lines there).
bool formatGroupLine(const GroupEntry& group, std::string& line, std::string& reason);

struct Advert
{
    std::string sdp;               // the SDP text, every line ending in CR LF
    std::vector<uint8_t> datagram; // header, payload type and SDP
};

// One advert per run of group lines that fits kMaxAdvertBytes (at least one line each), every advert
// complete: its group lines, "t=0 0", the node and tool lines when set, and the digest line over the
// key and those lines. digested is false when no digester could be set up (adverts go without a
// digest line). originAddress is written as the originating source when it is IPv4 text, else 0.
std::vector<Advert> buildAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                 const std::string& tool, const std::string& key, const std::string& originAddress,
                                 bool& digested);

// The message id hash written for an SDP text: its CRC-16, with 0 (which readers refuse) sent as 1.
uint16_t messageHash(const std::string& sdp);

struct Heard
{
    std::string nodeId; // upper case
    std::string tool;
    std::vector<GroupEntry> groups; // ids upper case; tx filled from rx when absent
};

// Reads one datagram. False when it is refused (a warning naming self, tag tag) or carries no node
// line (silently); true with the sender's groups in line order.
bool readAdvert(const char* tag, const void* self, const uint8_t* data, size_t length, const std::string& key,
                Heard& out);

} // namespace SapAdverts
