#pragma once
// The addresses of this host's network interfaces, for a relay that was not
// told its address and for deciding which addresses are our own. Lists are
// smartlists of separately allocated zub_addr_t copies that the caller
// frees with interface_address6_list_free().

#include <sys/socket.h>

#include <cstdint>

#include "lib/malloc/malloc.h"

struct smartlist_t;
struct zub_addr_t;

// Every address of the family (AF_INET, AF_INET6, or AF_UNSPEC for both)
// found on an interface that is up and running; null when no method worked.
// Failures are logged at `severity`.
[[nodiscard]] smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family);
// The local address the kernel would use toward the public internet, learnt
// by connecting a UDP socket (no packet is sent). 0, or -1 with *addr
// AF_UNSPEC.
int get_interface_address6_via_udp_socket_hack(int severity, sa_family_t family, zub_addr_t *addr);
// The usable addresses: no loopback, no multicast, and no internal ones
// unless include_internal. Possibly empty, never null.
[[nodiscard]] smartlist_t *get_interface_address6_list(int severity, sa_family_t family,
                                                       int include_internal);
void interface_address6_list_free_(smartlist_t *addrs);
#define interface_address6_list_free(addrs) FREE_AND_NULL(interface_address6_list_free_, (addrs))
// One address: the first public one, else the last internal one. 0, or -1
// when there is none.
int get_interface_address6(int severity, sa_family_t family, zub_addr_t *addr);
// The same for IPv4, in host order (0 when there is none).
int get_interface_address(int severity, uint32_t *addr);
