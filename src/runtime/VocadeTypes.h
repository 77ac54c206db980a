#pragma once

#include <cstdint>

// A node id: the 16 bytes of a GUID in the order of its text (byte 0 is the first two hex digits).
// It travels on the wire in this same order.
typedef struct _VocadeNodeId_t
{
    uint8_t bytes[16];
} _VocadeNodeId_t;

// A talker alias: 16 characters padded with spaces, without a terminator.
typedef struct _VocadeAlias_t
{
    char text[16];
} _VocadeAlias_t;
