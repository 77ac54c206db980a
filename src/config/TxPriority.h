#pragma once

#include <cstdint>

namespace ConfigurationObjects {
// Transmit priority of a socket, 0 to 3 (3 when not given). Sockets map it to the IP type of
// service: 0, 152, 184 and 184.
enum TxPriority_t : uint32_t
{
    priBestEffort = 0,
    priSignaling = 1,
    priVideo = 2,
    priVoice = 3
};
} // namespace ConfigurationObjects
