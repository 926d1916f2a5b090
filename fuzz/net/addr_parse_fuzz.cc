// Address text from outside (configuration, descriptors, policies, control
// commands) through every parser of the address module. Accepted text must
// survive a round trip through the formatter, and the canonical IPv6 text
// must mean the same bytes to the system converter.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"

namespace {

// Unlike assert, this still stops the process when NDEBUG is defined.
void check(bool ok)
{
  if (!ok)
    abort();
}

// Tries the text as IPv6 and then, independently, as IPv4; refused text ends that half without an
// error.
void round_trip_converters(const char *text)
{
  uint8_t b6[16], again6[16], sys6[16];
  if (zub_inet_pton(AF_INET6, text, b6) == 1) {
    char out[64];
    check(zub_inet_ntop(AF_INET6, b6, out, sizeof(out)) != nullptr);
    // Bytes are compared and not text, because one address has many spellings: 0:0:0:0:0:0:0:1 may
    // come back as ::1.
    check(zub_inet_pton(AF_INET6, out, again6) == 1 && !memcmp(b6, again6, 16));
    check(inet_pton(AF_INET6, out, sys6) == 1 && !memcmp(b6, sys6, 16));
  }
  struct in_addr in, again;
  if (zub_inet_aton(text, &in)) {
    char out[16];
    check(zub_inet_ntoa(in, out, sizeof(out)) > 0);
    check(zub_inet_aton(out, &again) && in.s_addr == again.s_addr);
  }
}

// An accepted address goes out and back twice, as plain text and as a reverse-lookup name, and
// must compare exactly equal each time.
void round_trip_address(const char *text)
{
  zub_addr_t a, b;
  if (zub_addr_parse(&a, text) < 0)
    return;
  char out[ZUB_ADDR_BUF_LEN];
  check(zub_addr_to_str(out, &a, sizeof(out), 1) != nullptr);
  check(zub_addr_parse(&b, out) == a.family && zub_addr_compare(&a, &b, CMP_EXACT) == 0);
  // An IPv6 name needs 73 bytes: 32 hex digits each with a dot, ip6.arpa and the NUL.
  char ptr[128];
  check(zub_addr_to_PTR_name(ptr, sizeof(ptr), &a) > 0);
  check(zub_addr_parse_PTR_name(&b, ptr, a.family, 0) == 1);
  check(zub_addr_compare(&a, &b, CMP_EXACT) == 0);
}

void patterns(const char *text, unsigned flag_byte)
{
  unsigned flags = flag_byte & (TAPMP_WIDE_STAR | TAPMP_STAR_IPV4_ONLY | TAPMP_STAR_IPV6_ONLY);
  // The two star limits exclude each other, so a byte with both bits set keeps only the IPv4 one.
  if ((flags & TAPMP_STAR_IPV4_ONLY) && (flags & TAPMP_STAR_IPV6_ONLY))
    flags &= ~TAPMP_STAR_IPV6_ONLY;
  zub_addr_t a;
  maskbits_t bits = 0;
  uint16_t lo = 0, hi = 0;
  const int r = zub_addr_parse_mask_ports(text, flags, &a, &bits, &lo, &hi);
  if (r >= 0) {
    check(r == a.family);
    // A mask cannot be longer than its family's address.
    check(bits <= (r == AF_INET ? 32 : 128));
    check(lo >= 1);
  }
  (void)zub_addr_parse_mask_ports(text, flags, &a, nullptr, &lo, nullptr);
  (void)zub_addr_parse_mask_ports(text, flags, &a, &bits, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  log_global_min_severity_ = LOG_ERR;
  // The copy adds the terminating NUL that the input lacks; a NUL inside the input ends the text
  // early for the parsers.
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *s = text.c_str();

  round_trip_converters(s);
  round_trip_address(s);
  patterns(s, data[0]);

  // Starts as null so that the free below has a defined pointer even if a refused split leaves it
  // unset.
  char *address = nullptr;
  uint16_t port = 0;
  if (zub_addr_port_split(LOG_DEBUG, s, &address, &port) == 0)
    check(address != nullptr);
  zub_free(address);
  // The remaining results are ignored, so these calls test only that the parsers return. Bit 0 of
  // the first byte picks the default port and bit 1 the reverse-name option: 3 gives -1 and 2.
  zub_addr_t a;
  (void)zub_addr_port_parse(LOG_DEBUG, s, &a, &port, data[0] & 1 ? -1 : 9050);
  (void)zub_addr_parse_PTR_name(&a, s, AF_UNSPEC, data[0] & 2);
  (void)string_is_valid_dest(s);
  (void)zub_addr_hostname_is_local(s);
  return 0;
}
