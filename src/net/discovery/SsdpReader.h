#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the SSDP NOTIFY datagrams with which configuration services announce themselves. Stateless,
// any thread; the discovery manager decides what an announcement changes.
namespace SsdpReader {

// A service lifetime never runs longer than a day, whatever an announcement asks for.
constexpr uint64_t kMaxLifetimeSecs = 86400;
// The lifetime of an announcement without a usable max-age.
constexpr uint64_t kDefaultLifetimeSecs = 900;
// Header lines read after the request line.
constexpr size_t kMaxHeaders = 64;

struct Announcement
{
    std::string id;       // "X-WAYFARER-ID"
    uint32_t version = 0; // "X-WAYFARER-CV", at least 1
    std::string location; // "LOCATION": where the configuration is served
    uint64_t lifetimeSecs = kDefaultLifetimeSecs;
    bool secure = false; // the location is an https URL
};

// True for a NOTIFY that names an id, a version of at least 1 and an http or https location whose
// host is an IPv4 address literal. Anything else (other requests, missing or unreadable values,
// versions beyond 32 bits) answers false.
bool readNotify(const uint8_t* data, size_t length, Announcement& out);

// True when the location's host is the IPv4 address in the source area (a socket address as the UDP
// connection stores it): a service may only point at itself.
bool locationMatchesSource(const std::string& location, const uint8_t* sourceArea, size_t sourceLength);

} // namespace SsdpReader
