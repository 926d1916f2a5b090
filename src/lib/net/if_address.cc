#include "lib/net/if_address.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/if_address_internal.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

int system_ifconf(int fd, struct ifconf *ifc)
{
  return ioctl(fd, SIOCGIFCONF, ifc);
}

int udp_socket_probe(int severity, sa_family_t family, zub_addr_t *addr)
{
  return get_interface_address6_via_udp_socket_hack(severity, family, addr);
}

void add_copy(smartlist_t *list, const zub_addr_t *a)
{
  smartlist_add(list, zub_memdup(a, sizeof(*a)));
}

bool family_wanted(int f, sa_family_t family)
{
  return (f == AF_INET || f == AF_INET6) && (family == AF_UNSPEC || f == family);
}

smartlist_t *addresses_from_ifaddrs(int severity, sa_family_t family)
{
  struct ifaddrs *ifa = nullptr;
  if (if_address_seam.getifaddrs_fn(&ifa) < 0) {
    const int e = errno;
    log_fn(severity, LD_NET, "Unable to call getifaddrs(): %s", strerror(e));
    return nullptr;
  }
  smartlist_t *result = smartlist_new();
  for (const struct ifaddrs *i = ifa; i; i = i->ifa_next) {
    if (!i->ifa_addr)
      continue;
    if ((i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
      continue;
    if (!family_wanted(i->ifa_addr->sa_family, family))
      continue;
    zub_addr_t a;
    if (zub_addr_from_sockaddr(&a, i->ifa_addr, nullptr) < 0)
      continue;
    add_copy(result, &a);
  }
  if (ifa)
    if_address_seam.freeifaddrs_fn(ifa);
  return result;
}

smartlist_t *addresses_from_ioctl(int severity, sa_family_t family)
{
  constexpr size_t initial = 8192;
  constexpr size_t headroom = 4096;
  // A kernel never answers with this much; the cap only guarantees an end.
  constexpr size_t limit = size_t(1) << 24;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    log_fn(severity, LD_NET, "socket failed: %s", strerror(e));
    return nullptr;
  }
  std::vector<char> buf;
  struct ifconf ifc;
  for (size_t sz = initial;; sz *= 2) {
    buf.assign(sz, 0);
    memset(&ifc, 0, sizeof(ifc));
    ifc.ifc_len = int(sz);
    ifc.ifc_buf = buf.data();
    if (if_address_seam.ifconf_fn(fd, &ifc) < 0) {
      const int e = errno;
      log_fn(severity, LD_NET, "ioctl failed: %s", strerror(e));
      close(fd);
      return nullptr;
    }
    if (size_t(ifc.ifc_len) < sz - headroom || sz >= limit)
      break;
  }
  close(fd);

  smartlist_t *result = smartlist_new();
  const size_t n = size_t(ifc.ifc_len) > buf.size() ? buf.size() : size_t(ifc.ifc_len);
  for (size_t off = 0; off + sizeof(struct ifreq) <= n; off += sizeof(struct ifreq)) {
    struct ifreq r;
    memcpy(&r, buf.data() + off, sizeof(r));
    // The record holds room for a sockaddr only; an IPv6 one cannot be read
    // from it whole.
    if (r.ifr_addr.sa_family != AF_INET)
      continue;
    if (!family_wanted(r.ifr_addr.sa_family, family))
      continue;
    zub_addr_t a;
    if (zub_addr_from_sockaddr(&a, &r.ifr_addr, nullptr) == 0)
      add_copy(result, &a);
  }
  return result;
}

// Loopback and multicast addresses never serve as our public address.
bool unsuitable(const zub_addr_t *a)
{
  return zub_addr_is_loopback(a) || zub_addr_is_multicast(a);
}

}  // namespace

if_address_seam_t if_address_seam = {getifaddrs, freeifaddrs, system_ifconf, udp_socket_probe};

void if_address_seam_reset(void)
{
  if_address_seam = {getifaddrs, freeifaddrs, system_ifconf, udp_socket_probe};
}

smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family)
{
  if (smartlist_t *r = addresses_from_ifaddrs(severity, family))
    return r;
  if (family != AF_INET && family != AF_UNSPEC)
    return nullptr;
  return addresses_from_ioctl(severity, family);
}

int get_interface_address6_via_udp_socket_hack(int severity, sa_family_t family, zub_addr_t *addr)
{
  zub_require(addr);
  zub_addr_make_unspec(addr);
  if (family != AF_INET && family != AF_INET6)
    return -1;

  struct sockaddr_storage probe;
  memset(&probe, 0, sizeof(probe));
  socklen_t probe_len;
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&probe);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9);
    sin->sin_addr.s_addr = htonl(0x12000001);  // 18.0.0.1
    probe_len = sizeof(*sin);
  } else {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&probe);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(9);
    sin6->sin6_addr.s6_addr[0] = 0x20;  // 2002::
    sin6->sin6_addr.s6_addr[1] = 0x02;
    probe_len = sizeof(*sin6);
  }

  int result = -1;
  const int sock = zub_open_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    const int e = errno;
    log_fn(severity, LD_NET, "unable to create socket: %s", strerror(e));
    return -1;
  }
  // Connecting a datagram socket only picks the route; nothing is sent.
  if (zub_connect_socket(sock, reinterpret_cast<struct sockaddr *>(&probe), probe_len) < 0) {
    const int e = errno;
    log_fn(severity, LD_NET, "connect() failed: %s", strerror(e));
  } else if (zub_addr_from_getsockname(addr, sock) < 0) {
    const int e = errno;
    log_fn(severity, LD_NET, "getsockname() to determine interface failed: %s", strerror(e));
  } else if (unsuitable(addr)) {
    log_fn(severity, LD_NET,
           "Address that we determined via UDP socket magic is unsuitable for public comms.");
  } else {
    result = 0;
  }
  zub_close_socket(sock);
  if (result < 0)
    zub_addr_make_unspec(addr);
  return result;
}

smartlist_t *get_interface_address6_list(int severity, sa_family_t family, int include_internal)
{
  smartlist_t *addrs = get_interface_addresses_raw(severity, family);
  if (addrs) {
    SMARTLIST_FOREACH_BEGIN(addrs, zub_addr_t *, a) {
      if (unsuitable(a) || (!include_internal && zub_addr_is_internal(a, 0))) {
        zub_free(a);
        SMARTLIST_DEL_CURRENT_KEEPORDER(addrs, a);
      }
    } SMARTLIST_FOREACH_END(a);
    if (smartlist_len(addrs) > 0)
      return addrs;
  } else {
    addrs = smartlist_new();
  }

  zub_addr_t a;
  for (sa_family_t f : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
    if (family != AF_UNSPEC && family != f)
      continue;
    if (if_address_seam.udp_probe_fn(severity, f, &a) == 0 &&
        (include_internal || !zub_addr_is_internal(&a, 0)))
      add_copy(addrs, &a);
  }
  return addrs;
}

void interface_address6_list_free_(smartlist_t *addrs)
{
  if (!addrs)
    return;
  SMARTLIST_FOREACH(addrs, zub_addr_t *, a, zub_free(a));
  smartlist_free(addrs);
}

int get_interface_address6(int severity, sa_family_t family, zub_addr_t *addr)
{
  zub_require(addr);
  memset(addr, 0, sizeof(*addr));
  smartlist_t *addrs = get_interface_address6_list(severity, family, 1);
  const int result = smartlist_len(addrs) > 0 ? 0 : -1;
  SMARTLIST_FOREACH_BEGIN(addrs, zub_addr_t *, a) {
    zub_addr_copy(addr, a);
    if (!zub_addr_is_internal(a, 0))
      break;
  } SMARTLIST_FOREACH_END(a);
  interface_address6_list_free(addrs);
  return result;
}

int get_interface_address(int severity, uint32_t *addr)
{
  zub_require(addr);
  *addr = 0;
  zub_addr_t a;
  const int result = get_interface_address6(severity, AF_INET, &a);
  if (result == 0 && a.family == AF_INET)
    *addr = zub_addr_to_ipv4h(&a);
  return result;
}
