/*
 * Keeps an IPv4, IPv6, AF_UNIX or unspecified address in one tagged value, and converts, compares,
 * hashes and classifies it. The family field tells which union member is valid. IPv4 is stored in
 * network order and is turned into host order before it is shifted or ordered. Text with a port is
 * first split at its last colon, then the address part goes to zub_addr_parse. The fmt_ functions
 * return static buffers that a later call overwrites, so a result must be used or copied first,
 * and threads must not share them.
 */
#include "lib/net/address.h"

#include <sys/un.h>

#include <cstring>
#include <string_view>

#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/inaddr.h"
#include "lib/net/net_fmt_internal.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"
#include "lib/string/parse_int.h"

namespace {

// Stands for the (absent) bytes of an AF_UNSPEC address when hashing, so
// that every empty address hashes alike.
constexpr uint8_t unspec_hash_input[8] = {0x9f, 0xf0, 0x4d, 0x4e, 0x42, 0x53, 0x98, 0x92};

bool is_v4_mapped(const zub_addr_t *a)
{
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a->family == AF_INET6 && !memcmp(a->addr.in6_addr.s6_addr, prefix, 12);
}

// The IPv4 number (host order) of an AF_INET value or of the last four bytes
// of an IPv4-mapped one.
uint32_t v4_host_order(const zub_addr_t *a)
{
  if (a->family == AF_INET)
    return ntohl(a->addr.in_addr.s_addr);
  // Each cast comes before its shift because a plain int would overflow when the first byte is 128
  // or more. Bytes 10, 0, 0, 1 give 0x0a000001.
  const uint8_t *b = a->addr.in6_addr.s6_addr + 12;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

int cmp_u32(uint32_t a, uint32_t b)
{
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Compares the top m bits (1 to 32) of two host-order numbers.
int cmp_v4_prefix(uint32_t a, uint32_t b, unsigned m)
{
  return cmp_u32(a >> (32 - m), b >> (32 - m));
}

bool is_host_char(char c)
{
  // Explicit ranges keep the locale out of the answer and refuse bytes outside ASCII.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

void zub_addr_make_unspec(zub_addr_t *a)
{
  memset(a, 0, sizeof(*a));
  a->family = AF_UNSPEC;
}

void zub_addr_make_null(zub_addr_t *a, sa_family_t family)
{
  memset(a, 0, sizeof(*a));
  a->family = family;
}

// v4addr is in network order, unlike the argument of fmt_addr32 and zub_dup_ip, which is in host
// order.
void zub_addr_from_ipv4n(zub_addr_t *dest, uint32_t v4addr)
{
  zub_require(dest);
  memset(dest, 0, sizeof(*dest));
  dest->family = AF_INET;
  dest->addr.in_addr.s_addr = v4addr;
}

void zub_addr_from_ipv6_bytes(zub_addr_t *dest, const uint8_t bytes[16])
{
  zub_require(dest);
  zub_require(bytes);
  memset(dest, 0, sizeof(*dest));
  dest->family = AF_INET6;
  memcpy(dest->addr.in6_addr.s6_addr, bytes, 16);
}

void zub_addr_from_in6(zub_addr_t *dest, const struct in6_addr *in6)
{
  zub_addr_from_ipv6_bytes(dest, in6->s6_addr);
}

// The memory at sa must be as long as its family implies, because a whole sockaddr_in or
// sockaddr_in6 is copied from it. Copying to a local structure avoids relying on the alignment of
// sa. port_out may be null; it is left untouched unless the family is AF_INET or AF_INET6. An
// unsupported family, AF_UNSPEC included, gives -1 and an unspecified address.
int zub_addr_from_sockaddr(zub_addr_t *a, const struct sockaddr *sa, uint16_t *port_out)
{
  zub_require(a);
  zub_require(sa);
  memset(a, 0, sizeof(*a));
  switch (sa->sa_family) {
  case AF_INET: {
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    zub_addr_from_ipv4n(a, sin.sin_addr.s_addr);
    if (port_out)
      *port_out = ntohs(sin.sin_port);
    return 0;
  }
  case AF_INET6: {
    struct sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof(sin6));
    zub_addr_from_in6(a, &sin6.sin6_addr);
    if (port_out)
      *port_out = ntohs(sin6.sin6_port);
    return 0;
  }
  case AF_UNIX:
    a->family = AF_UNIX;
    return 0;
  default:
    zub_addr_make_unspec(a);
    return -1;
  }
}

// Returns the number of bytes that make up the socket address, or 0 when the family is not IP or
// len is too small for it. All len bytes of sa_out are cleared first, so even a failure overwrites
// what was there.
socklen_t zub_addr_to_sockaddr(const zub_addr_t *a, uint16_t port, struct sockaddr *sa_out,
                               socklen_t len)
{
  zub_require(a);
  zub_require(sa_out);
  memset(sa_out, 0, len);
  if (a->family == AF_INET && len >= socklen_t(sizeof(struct sockaddr_in))) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = a->addr.in_addr;
    memcpy(sa_out, &sin, sizeof(sin));
    return sizeof(sin);
  }
  if (a->family == AF_INET6 && len >= socklen_t(sizeof(struct sockaddr_in6))) {
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = a->addr.in6_addr;
    memcpy(sa_out, &sin6, sizeof(sin6));
    return sizeof(sin6);
  }
  return 0;
}

char *zub_sockaddr_to_str(const struct sockaddr *sa)
{
  zub_require(sa);
  if (sa->sa_family == AF_UNIX) {
    // The path need not be NUL-terminated when it fills the whole field.
    const auto *su = reinterpret_cast<const struct sockaddr_un *>(sa);
    const size_t n = strnlen(su->sun_path, sizeof(su->sun_path));
    char *r = static_cast<char *>(zub_malloc(5 + n + 1));
    memcpy(r, "unix:", 5);
    memcpy(r + 5, su->sun_path, n);
    r[5 + n] = '\0';
    return r;
  }
  if (sa->sa_family == AF_UNSPEC)
    return zub_strdup("unspec");
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)
    return nullptr;
  zub_addr_t addr;
  uint16_t port = 0;
  if (zub_addr_from_sockaddr(&addr, sa, &port) < 0)
    return nullptr;
  char buf[ZUB_ADDRPORT_BUF_LEN];
  // Only ZUB_ADDR_BUF_LEN bytes are offered to the address, which leaves the rest of buf for the
  // colon and the port.
  if (!zub_addr_to_str(buf, &addr, ZUB_ADDR_BUF_LEN, 1))
    return nullptr;
  char *p = buf + strlen(buf);
  *p++ = ':';
  p = net_put_decimal(p, port);
  *p = '\0';
  return zub_strdup(buf);
}

void zub_addr_copy(zub_addr_t *dest, const zub_addr_t *src)
{
  zub_require(dest);
  zub_require(src);
  // memcpy on overlapping memory is undefined, so copying a value onto itself has to stop here.
  if (dest == src)
    return;
  memcpy(dest, src, sizeof(*dest));
}

void zub_addr_copy_tight(zub_addr_t *dest, const zub_addr_t *src)
{
  // The clearing below would wipe the source if both were the same object.
  zub_require(src != dest);
  // Starting from zero and copying just the member in use keeps stray bytes of the source's union
  // out of dest. An AF_UNIX source keeps its family but reaches the default case and is reported
  // as a bug.
  memset(dest, 0, sizeof(*dest));
  dest->family = src->family;
  switch (src->family) {
  case AF_INET:
    dest->addr.in_addr = src->addr.in_addr;
    break;
  case AF_INET6:
    dest->addr.in6_addr = src->addr.in6_addr;
    break;
  case AF_UNSPEC:
    break;
  default:
    zub_unreachable_once();
  }
}

zub_addr_port_t *zub_addr_port_new(const zub_addr_t *addr, uint16_t port)
{
  auto *ap = zub_new_zero<zub_addr_port_t>();
  // Without an address the zeroed one stays, and its family reads as AF_UNSPEC.
  if (addr)
    zub_addr_copy(&ap->addr, addr);
  ap->port = port;
  return ap;
}

int zub_addr_port_eq(const zub_addr_port_t *a, const zub_addr_port_t *b)
{
  return zub_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 && a->port == b->port;
}

// Returns null when the room is too small for an IP address or the family has no text. decorate
// affects IPv6 alone, putting it in brackets. An AF_UNIX value gives a fixed word, since it
// carries no path.
const char *zub_addr_to_str(char *dest, const zub_addr_t *addr, size_t len, int decorate)
{
  zub_require(addr);
  zub_require(dest);
  switch (addr->family) {
  case AF_INET:
    if (len < 8)
      return nullptr;
    return zub_inet_ntop(AF_INET, &addr->addr.in_addr, dest, len);
  case AF_INET6:
    if (!decorate) {
      if (len < 3)
        return nullptr;
      return zub_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest, len);
    }
    // Two bytes of the room go to the brackets.
    if (len < 5 || !zub_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest + 1, len - 2))
      return nullptr;
    {
      // The address was written from dest + 1, so this byte must be set before strlen reads from
      // dest. For ::1 the length is then 4, which puts the closing bracket at index 4 and the NUL
      // at 5.
      dest[0] = '[';
      const size_t n = strlen(dest);
      dest[n] = ']';
      dest[n + 1] = '\0';
    }
    return dest;
  case AF_UNIX:
    (void)net_copy_bounded(dest, len, "AF_UNIX", 7);
    return dest;
  default:
    return nullptr;
  }
}

// Gives a placeholder text rather than null when the address cannot be written; the caller frees
// either one.
char *zub_addr_to_str_dup(const zub_addr_t *addr)
{
  char buf[ZUB_ADDR_BUF_LEN];
  if (zub_addr_to_str(buf, addr, sizeof(buf), 0))
    return zub_strdup(buf);
  return zub_strdup("<unknown address type>");
}

const char *fmt_addr_impl(const zub_addr_t *addr, int decorate)
{
  // Two calls within one log statement would print the same address twice, because both return
  // this buffer.
  static char buf[ZUB_ADDR_BUF_LEN];
  if (!addr)
    return "<null>";
  if (zub_addr_to_str(buf, addr, sizeof(buf), decorate))
    return buf;
  return "???";
}

const char *fmt_addrport(const zub_addr_t *addr, uint16_t port)
{
  static char buf[ZUB_ADDRPORT_BUF_LEN];
  // This also overwrites the buffer of fmt_addr_impl, so a result still held from there is lost.
  const char *a = fmt_addr_impl(addr, 1);
  const size_t n = strlen(a);
  memcpy(buf, a, n);
  char *p = buf + n;
  *p++ = ':';
  p = net_put_decimal(p, port);
  *p = '\0';
  return buf;
}

const char *fmt_addr32(uint32_t addr)
{
  static char buf[16];
  const struct in_addr in = {htonl(addr)};
  (void)zub_inet_ntoa(in, buf, sizeof(buf));
  return buf;
}

char *zub_dup_ip(uint32_t addr)
{
  char buf[16];
  const struct in_addr in = {htonl(addr)};
  (void)zub_inet_ntoa(in, buf, sizeof(buf));
  return zub_strdup(buf);
}

// Returns the family found, or -1 with addr left untouched. Brackets are optional, and either
// family may stand inside them. No name is looked up.
int zub_addr_parse(zub_addr_t *addr, const char *src)
{
  zub_require(addr);
  zub_require(src);
  // Room for the longest address text; anything longer is no address.
  char inner[64];
  const size_t n = strlen(src);
  if (n >= 2 && src[0] == '[') {
    // A bracketed address needs its closing bracket: "[::1" is refused
    // rather than read as "::" with its last character dropped.
    if (src[n - 1] != ']' || n - 2 >= sizeof(inner))
      return -1;
    memcpy(inner, src + 1, n - 2);
    inner[n - 2] = '\0';
    src = inner;
  }
  struct in6_addr in6;
  if (zub_inet_pton(AF_INET6, src, &in6) == 1) {
    zub_addr_from_in6(addr, &in6);
    return AF_INET6;
  }
  struct in_addr in;
  if (zub_inet_pton(AF_INET, src, &in) == 1) {
    zub_addr_from_ipv4n(addr, in.s_addr);
    return AF_INET;
  }
  return -1;
}

// Splits without checking that the address part is an address, so host names pass. "[::1]:80"
// gives "[::1]" and 80, brackets kept. A port of 0 in the result means that none was written. On
// success the caller frees the text in *address_out; on failure it is null.
int zub_addr_port_split(int severity, const char *addrport, char **address_out,
                        uint16_t *port_out)
{
  zub_require(addrport);
  zub_require(address_out);
  zub_require(port_out);
  zub_addr_t tmp;
  // A bare IPv6 address must be recognised before looking for a colon, or "::1" would split into
  // ":" and port 1.
  if (zub_addr_parse(&tmp, addrport) == AF_INET6) {
    *address_out = zub_strdup(addrport);
    *port_out = 0;
    return 0;
  }
  const char *colon = strrchr(addrport, ':');
  if (!colon) {
    *address_out = zub_strdup(addrport);
    *port_out = 0;
    return 0;
  }
  int ok = 0;
  // The lower bound of 1 refuses a written port 0, which could not be told from a missing one.
  const long port = zub_parse_long(colon + 1, 10, 1, 65535, &ok, nullptr);
  if (!ok) {
    log_fn(severity, LD_GENERAL, "Port %s out of range", escaped(colon + 1));
    *address_out = nullptr;
    *port_out = 0;
    return -1;
  }
  *address_out = zub_strndup(addrport, size_t(colon - addrport));
  *port_out = uint16_t(port);
  return 0;
}

int zub_addr_port_parse(int severity, const char *addrport, zub_addr_t *address_out,
                        uint16_t *port_out, int default_port)
{
  zub_require(addrport);
  zub_require(address_out);
  zub_require(port_out);
  char *addr_text = nullptr;
  uint16_t port = 0;
  int result = -1;
  if (zub_addr_port_split(severity, addrport, &addr_text, &port) < 0)
    return -1;
  // Zero can only mean a missing port here, as the split refuses a written 0. A default_port
  // outside 0 to 65535, such as -1, therefore makes the port compulsory.
  if (port == 0) {
    if (default_port < 0 || default_port > 65535)
      goto done;
    port = uint16_t(default_port);
  }
  if (zub_addr_parse(address_out, addr_text) < 0)
    goto done;
  *port_out = port;
  result = 0;
done:
  zub_free(addr_text);
  return result;
}

int zub_addr_to_PTR_name(char *out, size_t outlen, const zub_addr_t *addr)
{
  zub_require(out);
  zub_require(addr);
  if (addr->family == AF_INET) {
    const auto *b = reinterpret_cast<const unsigned char *>(&addr->addr.in_addr.s_addr);
    const unsigned char rev[4] = {b[3], b[2], b[1], b[0]};
    char buf[32];
    char *p = net_put_dotted_quad(buf, rev);
    // These 13 characters leave out the NUL; the length is passed on explicitly.
    memcpy(p, ".in-addr.arpa", 13);
    p += 13;
    return net_copy_bounded(out, outlen, buf, size_t(p - buf));
  }
  if (addr->family == AF_INET6) {
    static constexpr char hex[] = "0123456789abcdef";
    // Sixteen bytes give 32 hex digits, each with a dot, which is 64 characters. The suffix adds 8
    // and the NUL one more.
    if (outlen < 73)
      return -1;
    const uint8_t *bytes = addr->addr.in6_addr.s6_addr;
    char *p = out;
    // Runs from the last byte to the first with the low digit ahead of the high one, so the name
    // for ::1 starts with "1.0.0.0.".
    for (int i = 15; i >= 0; --i) {
      *p++ = hex[bytes[i] & 0x0f];
      *p++ = '.';
      *p++ = hex[bytes[i] >> 4];
      *p++ = '.';
    }
    memcpy(p, "ip6.arpa", 9);
    return 72;
  }
  return -1;
}

// Returns 1 for a parsed name, -1 for a malformed reverse name or one of the wrong family, and 0
// when the text is neither a reverse name nor, where accept_regular allows it, a plain address. A
// plain address of the wrong family also gives -1. result may be null when only the verdict
// matters, and is written only when 1 is returned.
int zub_addr_parse_PTR_name(zub_addr_t *result, const char *address, int family,
                            int accept_regular)
{
  zub_require(address);
  const std::string_view name(address);

  if (!strcasecmpend(address, ".in-addr.arpa")) {
    if (family == AF_INET6)
      return -1;
    // The suffix just matched is 13 characters long, so what remains is the reversed dotted
    // address.
    const size_t len = name.size() - 13;
    char buf[16];
    if (len >= sizeof(buf))
      return -1;
    memcpy(buf, address, len);
    buf[len] = '\0';
    struct in_addr in;
    if (!zub_inet_aton(buf, &in))
      return -1;
    if (result) {
      const auto *b = reinterpret_cast<const unsigned char *>(&in.s_addr);
      const unsigned char rev[4] = {b[3], b[2], b[1], b[0]};
      uint32_t v;
      memcpy(&v, rev, 4);
      zub_addr_from_ipv4n(result, v);
    }
    return 1;
  }

  if (!strcasecmpend(address, ".ip6.arpa")) {
    if (family == AF_INET)
      return -1;
    uint8_t bytes[16];
    const char *cp = address;
    // Each group is "low.high." of one byte, the last byte first. Every
    // character is checked before the next is read, so a short name stops
    // at its NUL.
    for (int i = 15; i >= 0; --i) {
      const int lo = zub_hex_digit_value(cp[0]);
      if (lo < 0 || cp[1] != '.')
        return -1;
      const int hi = zub_hex_digit_value(cp[2]);
      if (hi < 0 || cp[3] != '.')
        return -1;
      bytes[i] = uint8_t(hi << 4 | lo);
      cp += 4;
    }
    // All 32 digits are consumed by now, so comparing the whole remainder refuses names with extra
    // labels in the middle.
    if (zub_strcasecmp(cp, "ip6.arpa"))
      return -1;
    if (result)
      zub_addr_from_ipv6_bytes(result, bytes);
    return 1;
  }

  if (!accept_regular)
    return 0;
  zub_addr_t tmp;
  const int f = zub_addr_parse(&tmp, address);
  if (f < 0)
    return 0;
  // AF_UNSPEC as the wanted family accepts either kind.
  if (f != family && family != AF_UNSPEC)
    return -1;
  if (result)
    zub_addr_copy(result, &tmp);
  return 1;
}

// Orders two addresses by their first mbits bits: negative, zero or positive. Counts beyond the
// family's width are cut to 32 or 128. With CMP_SEMANTIC an IPv4-mapped IPv6 address is compared
// as the IPv4 address inside it; otherwise different families are never equal and their family
// numbers decide the order.
int zub_addr_compare_masked(const zub_addr_t *addr1, const zub_addr_t *addr2, maskbits_t mbits,
                            zub_addr_comparison_t how)
{
  zub_require(addr1);
  zub_require(addr2);
  const sa_family_t f1 = addr1->family, f2 = addr2->family;

  if (f1 == f2) {
    switch (f1) {
    case AF_UNSPEC:
      return 0;
    case AF_UNIX:
      // The socket paths live outside the value; only identity counts.
      if (addr1 == addr2)
        return 0;
      return addr1 < addr2 ? -1 : 1;
    case AF_INET: {
      // A prefix of no bits matches every address, and cmp_v4_prefix cannot take 0.
      if (mbits == 0)
        return 0;
      const unsigned m = mbits > 32 ? 32 : mbits;
      return cmp_v4_prefix(ntohl(addr1->addr.in_addr.s_addr), ntohl(addr2->addr.in_addr.s_addr),
                           m);
    }
    case AF_INET6: {
      const unsigned m = mbits > 128 ? 128 : mbits;
      const uint8_t *a = addr1->addr.in6_addr.s6_addr;
      const uint8_t *b = addr2->addr.in6_addr.s6_addr;
      // A 20-bit prefix gives whole = 2 and rest = 4: two full bytes are compared, then the top
      // four bits of the third.
      const unsigned whole = m / 8, rest = m % 8;
      if (whole) {
        const int r = zub_memcmp(a, b, whole);
        if (r)
          return r;
      }
      if (rest) {
        const unsigned x = a[whole] >> (8 - rest), y = b[whole] >> (8 - rest);
        return cmp_u32(x, y);
      }
      return 0;
    }
    default:
      zub_unreachable_once();
      return 0;
    }
  }

  if (how == CMP_SEMANTIC) {
    // No bits to compare means a match, even across families.
    if (mbits == 0)
      return 0;
    if (f1 == AF_INET6 && f2 == AF_INET && is_v4_mapped(addr1)) {
      // mbits counts IPv6 bits from the mapped side.
      if (mbits <= 96)
        return 0;
      // The first 96 bits are the mapping prefix, so 104 leaves 8 bits of IPv4 to compare.
      const unsigned m = unsigned(mbits) - 96 > 32 ? 32 : unsigned(mbits) - 96;
      return cmp_v4_prefix(v4_host_order(addr1), v4_host_order(addr2), m);
    }
    if (f1 == AF_INET && f2 == AF_INET6 && is_v4_mapped(addr2)) {
      // Here the first address is plain IPv4 and mbits counts its bits directly. Swapping the
      // arguments thus changes the meaning of the mask: 8 in this order equals 104 in the other.
      const unsigned m = mbits > 32 ? 32 : mbits;
      return cmp_v4_prefix(v4_host_order(addr1), v4_host_order(addr2), m);
    }
  }
  return f1 < f2 ? -1 : 1;
}

int zub_addr_compare(const zub_addr_t *addr1, const zub_addr_t *addr2, zub_addr_comparison_t how)
{
  // 128 covers every bit in all cases: plain IPv4 cuts it to 32, and a mapped first address has 32
  // left after the prefix.
  return zub_addr_compare_masked(addr1, addr2, 128, how);
}

namespace {
// Feeds the address bytes alone to the hash, without the family. A mapped address hashes 16 bytes
// and its plain IPv4 form 4, so two values equal under CMP_SEMANTIC can hash differently; a table
// keyed by this needs CMP_EXACT. An AF_UNIX address is reported as a bug and gives 0.
template <class HashFn>
uint64_t hash_addr_bytes(const zub_addr_t *addr, HashFn &&hash)
{
  switch (addr->family) {
  case AF_INET:
    return hash(&addr->addr.in_addr.s_addr, 4);
  case AF_INET6:
    return hash(addr->addr.in6_addr.s6_addr, 16);
  case AF_UNSPEC:
    return hash(unspec_hash_input, sizeof(unspec_hash_input));
  default:
    zub_unreachable_once();
    return 0;
  }
}
}  // namespace

uint64_t zub_addr_hash(const zub_addr_t *addr)
{
  return hash_addr_bytes(addr, [](const void *p, size_t n) { return siphash24g(p, n); });
}

uint64_t zub_addr_keyed_hash(const struct sipkey *key, const zub_addr_t *addr)
{
  // Hashes the same bytes as zub_addr_hash, but under the caller's key.
  return hash_addr_bytes(addr, [key](const void *p, size_t n) { return siphash24(p, n, key); });
}

int zub_addr_is_v4(const zub_addr_t *addr)
{
  zub_require(addr);
  return addr->family == AF_INET || is_v4_mapped(addr);
}

// AF_UNSPEC and AF_UNIX count as null because they hold no IP address. An unknown family is logged
// and counts as not null.
int zub_addr_is_null(const zub_addr_t *addr)
{
  zub_require(addr);
  switch (addr->family) {
  case AF_UNSPEC:
  case AF_UNIX:
    return 1;
  case AF_INET:
    return addr->addr.in_addr.s_addr == 0;
  case AF_INET6: {
    static constexpr uint8_t zero[16] = {};
    return !memcmp(addr->addr.in6_addr.s6_addr, zero, 16);
  }
  default:
    log_warn(LD_BUG, "Called with unknown address family %d", int(addr->family));
    return 0;
  }
}

int zub_addr_is_loopback(const zub_addr_t *addr)
{
  zub_require(addr);
  switch (addr->family) {
  case AF_INET:
    return (ntohl(addr->addr.in_addr.s_addr) >> 24) == 127;
  case AF_INET6: {
    static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return !memcmp(addr->addr.in6_addr.s6_addr, loopback, 16);
  }
  case AF_UNSPEC:
    return 0;
  default:
    zub_unreachable_once();
    return 0;
  }
}

int zub_addr_is_multicast(const zub_addr_t *addr)
{
  zub_require(addr);
  if (addr->family == AF_INET)
    return (ntohl(addr->addr.in_addr.s_addr) >> 28) == 0xe;  // 224.0.0.0/4
  if (addr->family == AF_INET6)
    return addr->addr.in6_addr.s6_addr[0] == 0xff;
  return 0;
}

int zub_addr_is_internal_(const zub_addr_t *addr, int for_listening, const char *filename,
                          int lineno)
{
  zub_require(addr);
  if (addr->family == AF_INET || is_v4_mapped(addr)) {
    const uint32_t a = v4_host_order(addr);
    if (for_listening && a == 0)
      return 0;
    return (a >> 24) == 0 ||            // 0.0.0.0/8
           (a >> 24) == 10 ||           // 10.0.0.0/8
           (a >> 24) == 127 ||          // 127.0.0.0/8
           (a >> 16) == 0xa9fe ||       // 169.254.0.0/16
           (a >> 20) == 0xac1 ||        // 172.16.0.0/12
           (a >> 16) == 0xc0a8;         // 192.168.0.0/16
  }
  if (addr->family == AF_INET6) {
    const uint8_t *b = addr->addr.in6_addr.s6_addr;
    static constexpr uint8_t zero[15] = {};
    // Masking the last bit makes this true for both :: and ::1.
    const bool first_127_zero = !memcmp(b, zero, 15) && (b[15] & 0xfe) == 0;
    if (for_listening && first_127_zero && b[15] == 0)
      return 0;
    // fe80::/9 takes in the link-local range fe80::/10 and the old site-local range fec0::/10
    // after it.
    return (b[0] & 0xfe) == 0xfc ||                  // fc00::/7
           (b[0] == 0xfe && (b[1] & 0x80) == 0x80) ||  // fe80::/9
           first_127_zero;
  }
  log_warn(LD_BUG, "zub_addr_is_internal() called from %s:%d with a non-IP address of type %d",
           filename ? filename : "(unknown)", lineno, int(addr->family));
  zub_unreachable_once();
  return 1;
}

int zub_addr_is_valid(const zub_addr_t *addr, int for_listening)
{
  if (!addr)
    return 0;
  if (for_listening && addr->family == AF_INET && addr->addr.in_addr.s_addr == 0)
    return 1;
  return !zub_addr_is_null(addr);
}

int zub_addr_is_valid_ipv4n(uint32_t v4n_addr, int for_listening)
{
  return for_listening || v4n_addr != 0;
}

int zub_port_is_valid(uint16_t port, int for_listening)
{
  // Binding to port 0 asks the system to choose a free port, while connecting to it makes no
  // sense.
  return for_listening || port != 0;
}

int zub_addr_hostname_is_local(const char *name)
{
  zub_require(name);
  // The suffix includes its dot, so "printer.local" matches but "mylocal" does not.
  return !zub_strcasecmp(name, "localhost") || !zub_strcasecmp(name, "local") ||
         !strcasecmpend(name, ".local");
}

int string_is_valid_ipv4_address(const char *string)
{
  struct in_addr in;
  return zub_inet_pton(AF_INET, string, &in) == 1;
}

int string_is_valid_ipv6_address(const char *string)
{
  struct in6_addr in6;
  return zub_inet_pton(AF_INET6, string, &in6) == 1;
}

// Accepts dot-separated labels of letters, digits, hyphens and underscores, where no label is
// empty or starts with a hyphen or underscore. "a_b.example." passes, while "a..b", "-a.example"
// and a lone "." fail. Lengths are not limited, and a dotted IPv4 address is refused.
int string_is_valid_nonrfc_hostname(const char *string)
{
  if (!string || !*string)
    return 0;
  if (string_is_valid_ipv4_address(string))
    return 0;
  std::string_view rest(string);
  // One trailing dot (a fully qualified name) is allowed.
  if (rest.back() == '.')
    rest.remove_suffix(1);
  for (;;) {
    const size_t dot = rest.find('.');
    // For the last label dot is npos, and substr then takes all that remains.
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label[0] == '-' || label[0] == '_')
      return 0;
    for (char c : label)
      if (!is_host_char(c))
        return 0;
    if (dot == std::string_view::npos)
      return 1;
    rest.remove_prefix(dot + 1);
  }
}

// Accepts an IPv4 address, an IPv6 address or a host name, with or without one pair of brackets
// around it.
int string_is_valid_dest(const char *string)
{
  if (!string || !*string)
    return 0;
  std::string_view s(string);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
    s = s.substr(1, s.size() - 2);
  char buf[256];
  // The checks need NUL-terminated text, which a view with its brackets cut off is not. Up to 255
  // characters fit in buf; longer text goes to the heap and is freed below.
  char *copy = s.size() < sizeof(buf) ? buf : zub_strndup(s.data(), s.size());
  if (copy == buf) {
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
  }
  const int r = string_is_valid_ipv4_address(copy) || string_is_valid_ipv6_address(copy) ||
                string_is_valid_nonrfc_hostname(copy);
  if (copy != buf)
    zub_free(copy);
  return r;
}
