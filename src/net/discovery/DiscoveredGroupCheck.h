#pragma once

#include <string>

// The check every discovered group document passes before the engine reports or creates it. Outside
// documents must not steer the engine: no certificate reference may make it read its own files or
// certificate store, a relay link must verify its server, and nothing may start a capture file.
// Stateless, any thread.
namespace DiscoveredGroupCheck {

// Longest group id accepted.
constexpr size_t kMaxIdLength = 128;

// True for an id of 1 to kMaxIdLength printable ASCII bytes without blanks.
bool isAcceptableId(const std::string& id);

enum class Result
{
    accepted,
    unreadable, // not a group document
    refused     // a group document that must not be used
};

// Reads a group document. Accepted with out holding the document to create: capture off, every relay
// entry verifying its server and refusing self-signed certificates. Refused, with the reason, when its
// id is not acceptable or a certificate, key or CA text of a relay entry is a reference ("@...").
Result sanitize(const std::string& json, std::string& out, std::string& reason);

} // namespace DiscoveredGroupCheck
