// Address patterns of policies and configuration:
// "address[/mask][:port[-port]]", with "*", "*4" and "*6" as wildcards.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"

namespace {

constexpr size_t MAX_PATTERN_LEN = 80;

// The three parts of a pattern, cut out of a private copy of its text;
// mask and port are null when absent.
struct pattern_parts {
  char text[MAX_PATTERN_LEN + 1];
  char *address;
  char *mask;
  char *port;
};

// Cuts `s` (already known to fit) into its parts. 0, or -1 after logging.
int split_pattern(const char *s, pattern_parts *p)
{
  char *base = p->text;
  strcpy(base, s);
  char *after_address = base;
  p->address = base;
  if (base[0] == '[') {
    char *rbracket = strchr(base + 1, ']');
    if (!rbracket) {
      log_warn(LD_GENERAL, "No closing IPv6 bracket in address pattern; rejecting.");
      return -1;
    }
    *rbracket = '\0';
    p->address = base + 1;
    after_address = rbracket + 1;
  }
  // The port follows the mask when there is one; an unbracketed IPv6
  // address therefore needs a mask to be read at all.
  p->mask = strchr(after_address, '/');
  if (p->mask && after_address != base &&
      memchr(after_address, ':', size_t(p->mask - after_address))) {
    // "[::1]:80/64": a port before the mask would be silently dropped,
    // widening the rule to every port. Refused like "1.2.3.4:80/8".
    char before_mask[MAX_PATTERN_LEN + 1];
    const size_t n = size_t(p->mask - base);
    memcpy(before_mask, s, n);
    before_mask[n] = '\0';
    log_warn(LD_GENERAL, "Malformed IP %s in address pattern; rejecting.", escaped(before_mask));
    return -1;
  }
  if (p->mask) {
    *p->mask++ = '\0';
    p->port = strchr(p->mask, ':');
  } else {
    p->port = strchr(after_address, ':');
  }
  if (p->port)
    *p->port++ = '\0';
  return 0;
}

// Reads the address part into *addr_out (a wildcard or a literal address);
// *wildcard tells which. 0, or -1 after logging.
int parse_pattern_address(const char *s, const char *address, unsigned flags,
                          zub_addr_t *addr_out, bool *wildcard)
{
  zub_addr_make_unspec(addr_out);
  *wildcard = true;
  if (!strcmp(address, "*")) {
    if (!(flags & TAPMP_WIDE_STAR) || (flags & TAPMP_STAR_IPV4_ONLY)) {
      zub_addr_from_ipv4n(addr_out, 0);
    } else if (flags & TAPMP_STAR_IPV6_ONLY) {
      zub_addr_make_null(addr_out, AF_INET6);
    } else {
      log_info(LD_GENERAL,
               "'%s' expands into rules which apply to all IPv4 and IPv6 addresses. (Use "
               "accept/reject *4:* for IPv4 or accept[6]/reject[6] *6:* for IPv6.)",
               escaped(s));
    }
    return 0;
  }
  if ((flags & TAPMP_WIDE_STAR) && !strcmp(address, "*4")) {
    zub_addr_from_ipv4n(addr_out, 0);
    return 0;
  }
  if ((flags & TAPMP_WIDE_STAR) && !strcmp(address, "*6")) {
    zub_addr_make_null(addr_out, AF_INET6);
    return 0;
  }
  *wildcard = false;
  struct in6_addr in6;
  struct in_addr in;
  if (zub_inet_pton(AF_INET6, address, &in6) == 1) {
    zub_addr_from_in6(addr_out, &in6);
  } else if (zub_inet_pton(AF_INET, address, &in) == 1) {
    zub_addr_from_ipv4n(addr_out, in.s_addr);
  } else {
    log_warn(LD_GENERAL, "Malformed IP %s in address pattern; rejecting.", escaped(address));
    return -1;
  }
  return 0;
}

// The prefix length the mask part gives for `addr`: a bit count or a dotted
// IPv4 mask, the full length when absent. The bits, or -1 after logging.
long parse_pattern_mask(const char *s, const char *mask, const zub_addr_t *addr, bool wildcard)
{
  const int family = addr->family;
  long bits;
  if (!mask) {
    bits = wildcard ? 0 : (family == AF_INET ? 32 : 128);
  } else {
    char *endptr = nullptr;
    errno = 0;
    const long v = strtol(mask, &endptr, 10);
    // An empty mask ("1.2.3.4/") is a typo, not /0: read as zero bits it
    // would widen the pattern to every address.
    if (*mask == '\0') {
      log_warn(LD_GENERAL, "Malformed mask on address range %s; rejecting.", escaped(s));
      return -1;
    }
    if (*endptr == '\0') {
      if (v < 0 || v > 128 || (family == AF_INET && v > 32)) {
        log_warn(LD_GENERAL, "Bad number of mask bits (%ld) on address range; rejecting.", v);
        return -1;
      }
      bits = v;
    } else {
      struct in_addr m;
      if (zub_inet_pton(AF_INET, mask, &m) != 1) {
        log_warn(LD_GENERAL, "Malformed mask on address range %s; rejecting.", escaped(s));
        return -1;
      }
      bits = addr_mask_get_bits(ntohl(m.s_addr));
      if (bits < 0) {
        log_warn(LD_GENERAL, "IPv4-style mask %s is not a prefix address; rejecting.",
                 escaped(mask));
        return -1;
      }
    }
  }
  if (family == AF_INET6 && zub_addr_is_v4(addr)) {
    // Up to 32 bits count within the IPv4 part, 96 and more are IPv6
    // bits; /32 and /128 both mean the one address.
    if (bits > 32 && bits < 96) {
      log_warn(LD_GENERAL, "Bad mask bits %ld for V4-mapped V6 address; rejecting.", bits);
      return -1;
    }
    if (bits <= 32)
      bits += 96;
  }
  if (mask && wildcard) {
    log_warn(LD_GENERAL, "Found bit prefix with wildcard address; rejecting");
    return -1;
  }
  return bits;
}

// Reads the port part into a range, or into one port when port_max_out is
// null. 0, or -1 after logging.
int parse_pattern_ports(const char *port, uint16_t *port_min_out, uint16_t *port_max_out)
{
  uint16_t lo = 0, hi = 0;
  if (parse_port_range(port, &lo, &hi) < 0)
    return -1;
  if (!port_max_out && lo != hi) {
    log_warn(LD_GENERAL, "Wanted one port from address range, but there are two.");
    return -1;
  }
  *port_min_out = lo;
  if (port_max_out)
    *port_max_out = hi;
  return 0;
}

}  // namespace

int zub_addr_parse_mask_ports(const char *s, unsigned flags, zub_addr_t *addr_out,
                              maskbits_t *maskbits_out, uint16_t *port_min_out,
                              uint16_t *port_max_out)
{
  zub_require(s);
  zub_require(addr_out);
  zub_require(!((flags & TAPMP_STAR_IPV4_ONLY) && (flags & TAPMP_STAR_IPV6_ONLY)));

  if (strlen(s) > MAX_PATTERN_LEN) {
    log_warn(LD_GENERAL, "Impossibly long IP %s; rejecting", escaped(s));
    return -1;
  }
  pattern_parts parts;
  if (split_pattern(s, &parts) < 0)
    return -1;
  bool wildcard;
  if (parse_pattern_address(s, parts.address, flags, addr_out, &wildcard) < 0)
    return -1;

  if (maskbits_out) {
    const long bits = parse_pattern_mask(s, parts.mask, addr_out, wildcard);
    if (bits < 0)
      return -1;
    *maskbits_out = maskbits_t(bits);
  } else if (parts.mask) {
    log_warn(LD_GENERAL, "Unexpected mask in address %s; rejecting", escaped(s));
    return -1;
  }

  if (port_min_out) {
    if (parse_pattern_ports(parts.port, port_min_out, port_max_out) < 0)
      return -1;
  } else if (parts.port) {
    log_warn(LD_GENERAL, "Unexpected ports in address %s; rejecting", escaped(s));
    return -1;
  }
  return addr_out->family;
}

int parse_port_range(const char *port, uint16_t *port_min_out, uint16_t *port_max_out)
{
  zub_require(port_min_out);
  zub_require(port_max_out);
  long port_min = 1, port_max = 65535;
  if (port && *port && strcmp(port, "*")) {
    int ok = 0;
    char *next = nullptr;
    port_min = zub_parse_long(port, 10, 0, 65535, &ok, &next);
    if (!ok) {
      log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(port));
      return -1;
    }
    if (next && *next == '-') {
      const char *second = next + 1;
      port_max = zub_parse_long(second, 10, 1, 65535, &ok, &next);
      if (!ok) {
        log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(second));
        return -1;
      }
      if (port_max < port_min) {
        log_warn(LD_GENERAL, "Insane port range on address policy; rejecting.");
        return -1;
      }
    } else {
      port_max = port_min;
    }
  }
  // Port 0 names no port: a lone 0 gives an empty range.
  if (port_min == 0)
    port_min = 1;
  *port_min_out = uint16_t(port_min);
  *port_max_out = uint16_t(port_max);
  return 0;
}

int addr_mask_get_bits(uint32_t mask)
{
  if (mask == 0)
    return 0;
  if (mask == 0xffffffffu)
    return 32;
  for (int i = 1; i < 32; ++i)
    if (mask == (0xffffffffu << (32 - i)))
      return i;
  return -1;
}
