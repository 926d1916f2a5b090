#include "lib/net/inaddr.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "lib/net/net_fmt_internal.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// Dotted quad: four fields of one to three digits, separated by single dots,
// with nothing at all after the last field.
bool parse_dotted_quad(const char *p, uint8_t out[4])
{
  for (int i = 0; i < 4; ++i) {
    if (i) {
      if (*p != '.')
        return false;
      ++p;
    }
    unsigned v = 0;
    int digits = 0;
    while (digits < 3 && is_digit(*p)) {
      v = v * 10 + unsigned(*p - '0');
      ++p;
      ++digits;
    }
    if (!digits || v > 255)
      return false;
    out[i] = uint8_t(v);
  }
  return *p == '\0';
}

constexpr char hex_lower[] = "0123456789abcdef";

char *put_hex_group(char *p, unsigned g)
{
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nib = (g >> shift) & 0xf;
    if (nib || started || shift == 0) {
      *p++ = hex_lower[nib];
      started = true;
    }
  }
  return p;
}

// Writes the canonical text of 16 bytes at p and returns the position of the
// NUL it writes; p needs room for 46 bytes.
char *format_ipv6(char *p, const uint8_t *b)
{
  unsigned g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];

  if (!g[0] && !g[1] && !g[2] && !g[3] && !g[4] && (g[5] == 0xffff || (!g[5] && g[6] && g[7]))) {
    // IPv4-mapped and IPv4-compatible addresses end in a dotted quad.
    if (g[5]) {
      memcpy(p, "::ffff:", 7);
      p += 7;
    } else {
      memcpy(p, "::", 2);
      p += 2;
    }
    p = net_put_dotted_quad(p, b + 12);
    *p = '\0';
    return p;
  }

  // The longest run of zero groups (the first of equal ones) becomes "::",
  // but a lone zero group stays as it is.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && !g[j])
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2)
    best = -1;

  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      if (i == 0)
        *p++ = ':';
      i += best_len - 1;
      continue;
    }
    p = put_hex_group(p, g[i]);
    if (i < 7)
      *p++ = ':';
  }
  *p = '\0';
  return p;
}

bool parse_ipv6(const char *src, uint8_t out[16])
{
  const size_t n = strlen(src);
  const char *end = src + n;
  uint8_t tail[4];
  bool has_tail = false;

  if (const char *dot = strchr(src, '.')) {
    // An embedded IPv4 tail: the digits before the first dot must follow a
    // colon, and the text from there on must be a dotted quad.
    const char *q = dot;
    while (q > src && is_digit(q[-1]))
      --q;
    if (q == src || q[-1] != ':')
      return false;
    if (!parse_dotted_quad(q, tail))
      return false;
    has_tail = true;
    end = q;
  }

  const int max_groups = has_tail ? 6 : 8;
  uint16_t words[8];
  int nwords = 0;
  int gap = -1;
  const char *p = src;

  if (p == end && !has_tail)
    return false;
  if (p < end && *p == ':') {
    if (p + 1 < end && p[1] == ':') {
      gap = 0;
      p += 2;
    } else {
      return false;
    }
  }
  while (p < end) {
    unsigned v = 0;
    int digits = 0;
    int h;
    while (p < end && (h = zub_hex_digit_value(*p)) >= 0) {
      if (++digits > 4)
        return false;
      v = v << 4 | unsigned(h);
      ++p;
    }
    if (!digits || nwords == max_groups)
      return false;
    words[nwords++] = uint16_t(v);
    if (p == end)
      break;
    if (*p != ':')
      return false;
    ++p;
    // A colon that ends the group text closes the last group: before an
    // IPv4 tail it must be there, and at the end of the text it is allowed.
    if (p == end)
      break;
    if (*p == ':') {
      if (gap >= 0)
        return false;
      gap = nwords;
      ++p;
    }
  }

  const int total = nwords + (has_tail ? 2 : 0);
  if (gap < 0 ? total != 8 : total >= 8)
    return false;

  memset(out, 0, 16);
  const int after = gap < 0 ? 0 : nwords - gap;
  const int before = nwords - after;
  for (int i = 0; i < before; ++i) {
    out[2 * i] = uint8_t(words[i] >> 8);
    out[2 * i + 1] = uint8_t(words[i]);
  }
  // Groups after the "::" are packed against the tail.
  const int first_after = (has_tail ? 6 : 8) - after;
  for (int i = 0; i < after; ++i) {
    const uint16_t w = words[before + i];
    out[2 * (first_after + i)] = uint8_t(w >> 8);
    out[2 * (first_after + i) + 1] = uint8_t(w);
  }
  if (has_tail)
    memcpy(out + 12, tail, 4);
  return true;
}

}  // namespace

int zub_inet_aton(const char *str, struct in_addr *addr)
{
  uint8_t b[4];
  if (!parse_dotted_quad(str, b))
    return 0;
  memcpy(&addr->s_addr, b, 4);
  return 1;
}

int zub_inet_ntoa(struct in_addr in, char *buf, size_t buf_len)
{
  char tmp[16];
  char *end = net_put_dotted_quad(tmp, reinterpret_cast<const unsigned char *>(&in.s_addr));
  return net_copy_bounded(buf, buf_len, tmp, size_t(end - tmp));
}

const char *zub_inet_ntop(int af, const void *src, char *dst, size_t len)
{
  if (af == AF_INET) {
    struct in_addr in;
    memcpy(&in, src, sizeof(in));
    if (zub_inet_ntoa(in, dst, len) < 0)
      return nullptr;
    return dst;
  }
  if (af == AF_INET6) {
    char tmp[64];
    char *end = format_ipv6(tmp, static_cast<const uint8_t *>(src));
    const size_t n = size_t(end - tmp);
    if (n + 1 > len)
      return nullptr;
    memcpy(dst, tmp, n + 1);
    return dst;
  }
  return nullptr;
}

int zub_inet_pton(int af, const char *src, void *dst)
{
  if (af == AF_INET)
    return zub_inet_aton(src, static_cast<struct in_addr *>(dst));
  if (af == AF_INET6) {
    uint8_t b[16];
    if (!parse_ipv6(src, b))
      return 0;
    memcpy(dst, b, 16);
    return 1;
  }
  return -1;
}
