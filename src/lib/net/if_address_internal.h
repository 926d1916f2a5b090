#pragma once
// The system calls behind interface discovery, replaceable so that tests can
// present any set of interfaces.

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

struct zub_addr_t;

struct if_address_seam_t {
  int (*getifaddrs_fn)(struct ifaddrs **list);
  void (*freeifaddrs_fn)(struct ifaddrs *list);
  // The interface-list ioctl (SIOCGIFCONF) on a datagram socket.
  int (*ifconf_fn)(int fd, struct ifconf *ifc);
  // The UDP route probe used when the interface list gives nothing.
  int (*udp_probe_fn)(int severity, sa_family_t family, zub_addr_t *addr);
};

// The calls in use; tests change its members and restore them with
// if_address_seam_reset().
extern if_address_seam_t if_address_seam;
void if_address_seam_reset(void);
