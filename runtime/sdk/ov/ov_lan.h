// LAN play internals shared by the address choice and the socket service.
#pragma once

#include <stdint.h>

// The LAN the address choice settled on (addresses in network order).
struct OvLanNet {
    uint32_t addr, mask;
    char ifname[48];   // empty for a wanted address that no interface carries
    int have;          // 0: no LAN
};

// The last choice of ov_lan_address; makes one when none was made yet.
OvLanNet ov_lan_net(void);
// 1 when a datagram from src (network order) may reach the game: the local
// host, the chosen LAN's own network, or a configured peer.
int ov_lan_source_ok(uint32_t src);

// A test's look into the socket service's receive (null in the product; set
// before any socket call): called with 1 when a peeking receive saw a datagram
// from outside the LAN, before it takes that datagram away, and with 2 when a
// receive waits for another receive on the same descriptor.
extern void (*ov_sock_seam)(int where);
