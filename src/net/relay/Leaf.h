#pragma once

#include "net/relay/ILeafNotifications.h"

#include <cstdint>
#include <string>

// A relay link, shared by the groups that use the same relay configuration. This is the part the
// engine keeps and drives; the connection itself does not exist yet, so a link never connects and
// reports nothing.
class Leaf
{
public:
    Leaf() = default;
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;
    virtual ~Leaf() = default;

    void stop();
    void performHouseKeeping();
    void sendRoundtripRequest();
    const std::string& getHost() const;
    int getPort() const;

    // Kept by the engine on "engineMainQ": groups configured to use the link, groups joined through
    // it, and the tick (ms) after which an unused link is closed (0 = none).
    int32_t configuredUseCount = 0;
    int32_t joinCount = 0;
    uint64_t lingerDeadlineMs = 0;

private:
    std::string m_host;
    int m_port = 0;
};
