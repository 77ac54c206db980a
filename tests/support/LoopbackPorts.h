#pragma once

#include <sys/socket.h>

// A loopback port, free when asked, for a test that must name a port before the socket that uses it
// exists (a group's document, a host's command line).
//
// Asking the kernel for port 0 and closing the socket hands back a port from the ephemeral range, which
// any socket on the machine that sends before it binds may be given a moment later; the group's own bind
// then fails for as long as that socket lives. These ports come from below the ephemeral range instead,
// where only sockets that name their port bind. Each process walks the stretch from a random place of its
// own, checks each port by binding it, and hands no port out twice until the stretch is used up.
int reserveLoopbackPort(int family = AF_INET, int type = SOCK_DGRAM);
