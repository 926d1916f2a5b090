// The text forms of policies: one rule as a line, a whole policy as
// descriptor lines, the port-only summary of an exit policy, and the short
// policies that consensus entries and microdescriptors carry.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// ---- One rule, a whole policy ----

namespace {

// Appends to buf at *written; false when the text with its terminator
// would not fit, in which case nothing lands past buflen.
[[gnu::format(printf, 4, 5)]] bool append_text(char *buf, size_t buflen, size_t *written,
                                                const char *fmt, ...)
{
  if (*written >= buflen)
    return false;
  va_list ap;
  va_start(ap, fmt);
  const int r = vsnprintf(buf + *written, buflen - *written, fmt, ap);
  va_end(ap);
  if (r < 0 || size_t(r) >= buflen - *written)
    return false;
  *written += size_t(r);
  return true;
}

}  // namespace

int policy_write_item(char *buf, size_t buflen, const addr_policy_t *rule, int format_for_desc)
{
  const bool is_accept = rule->policy_type == ADDR_POLICY_ACCEPT;
  const sa_family_t family = zub_addr_family(&rule->addr);
  const bool is_ip6 = family == AF_INET6;
  char addrbuf[ZUB_ADDR_BUF_LEN];
  if (!zub_addr_to_str(addrbuf, &rule->addr, sizeof(addrbuf), 1))
    addrbuf[0] = '\0';

  const char *addrpart;
  if (rule->is_private)
    addrpart = "private";
  else if (rule->maskbits == 0)
    addrpart = format_for_desc ? "*" : is_ip6 ? "*6" : family == AF_INET ? "*4" : "*";
  else
    addrpart = addrbuf;

  size_t written = 0;
  if (!append_text(buf, buflen, &written, "%s%s %s", is_accept ? "accept" : "reject",
                   (is_ip6 && format_for_desc) ? "6" : "", addrpart))
    return -1;
  if (rule->maskbits > 0 && rule->maskbits < (is_ip6 ? 128 : 32) &&
      !append_text(buf, buflen, &written, "/%d", int(rule->maskbits)))
    return -1;
  if (rule->prt_min <= 1 && rule->prt_max == 65535) {
    if (written + 4 > buflen || !append_text(buf, buflen, &written, ":*"))
      return -1;
  } else if (rule->prt_min == rule->prt_max) {
    if (!append_text(buf, buflen, &written, ":%d", int(rule->prt_min)))
      return -1;
  } else if (!append_text(buf, buflen, &written, ":%d-%d", int(rule->prt_min),
                          int(rule->prt_max))) {
    return -1;
  }
  if (written >= buflen)
    return -1;
  buf[written] = '\0';
  return int(written);
}

char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4, int include_ipv6)
{
  std::string out;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy_list)) {
    const sa_family_t f = zub_addr_family(&p->addr);
    if ((f == AF_INET6 && !include_ipv6) || (f == AF_INET && !include_ipv4))
      continue;
    char line[POLICY_BUF_LEN];
    if (policy_write_item(line, sizeof(line), p, 1) < 0) {
      log_warn(LD_BUG, "policy_dump_to_string ran out of room!");
      return nullptr;
    }
    if (!out.empty())
      out += '\n';
    out += line;
  }
  return zub_strdup(out.c_str());
}

// ---- Summaries ----

namespace {

struct policy_summary_item_t {
  uint16_t prt_min;
  uint16_t prt_max;
  uint64_t reject_count;  // addresses (IPv4) or /64 blocks (IPv6) rejected
  unsigned int accepted : 1;
};

using summary_t = std::vector<policy_summary_item_t>;

// Above this many rejected addresses (IPv4) or /64 blocks (IPv6), a port
// no longer counts as accepted by a later accept-all rule.
constexpr uint64_t REJECT_CUTOFF_IPV4 = uint64_t(1) << 25;
constexpr uint64_t REJECT_CUTOFF_IPV6 = uint64_t(1) << 48;
// A summary line never exceeds 1000 characters.
constexpr size_t MAX_EXITPOLICY_SUMMARY_LEN = 1000;

// Cuts item old_idx so that a new item starts at new_starts; returns the
// index of the new one.
size_t policy_summary_item_split(summary_t &summary, size_t old_idx, uint16_t new_starts)
{
  policy_summary_item_t piece = summary[old_idx];
  zub_require(piece.prt_min < new_starts && new_starts <= piece.prt_max);
  summary[old_idx].prt_max = uint16_t(new_starts - 1);
  piece.prt_min = new_starts;
  summary.insert(summary.begin() + std::ptrdiff_t(old_idx) + 1, piece);
  return old_idx + 1;
}

// Makes item boundaries just before prt_min and just after prt_max;
// returns the index of the item that starts at prt_min.
size_t policy_summary_split(summary_t &summary, uint16_t prt_min, uint16_t prt_max)
{
  size_t i = 0;
  while (summary[i].prt_max < prt_min)
    ++i;
  if (summary[i].prt_min != prt_min)
    i = policy_summary_item_split(summary, i, prt_min);
  const size_t start_at = i;
  while (summary[i].prt_max < prt_max)
    ++i;
  if (summary[i].prt_max != prt_max)
    policy_summary_item_split(summary, i, uint16_t(prt_max + 1));
  return start_at;
}

void policy_summary_accept(summary_t &summary, uint16_t prt_min, uint16_t prt_max,
                           sa_family_t family)
{
  const uint64_t cutoff = family == AF_INET6 ? REJECT_CUTOFF_IPV6 : REJECT_CUTOFF_IPV4;
  for (size_t i = policy_summary_split(summary, prt_min, prt_max);
       i < summary.size() && summary[i].prt_max <= prt_max; ++i) {
    if (!summary[i].accepted && summary[i].reject_count <= cutoff)
      summary[i].accepted = 1;
  }
}

void policy_summary_reject(summary_t &summary, maskbits_t maskbits, uint16_t prt_min,
                           uint16_t prt_max, sa_family_t family)
{
  const size_t start = policy_summary_split(summary, prt_min, prt_max);
  uint64_t weight;
  if (family == AF_INET6) {
    if (maskbits > 64)
      return;  // smaller than one /64
    weight = maskbits == 0 ? UINT64_MAX : uint64_t(1) << (64 - maskbits);
  } else {
    weight = uint64_t(1) << (32 - (maskbits > 32 ? 32 : maskbits));
  }
  for (size_t i = start; i < summary.size() && summary[i].prt_max <= prt_max; ++i) {
    const uint64_t c = summary[i].reject_count;
    summary[i].reject_count = c > UINT64_MAX - weight ? UINT64_MAX : c + weight;
  }
}

bool is_private_net(const addr_policy_t *p)
{
  for (int i = 0; i < N_PRIVATE_NETS; ++i) {
    zub_addr_t addr;
    maskbits_t maskbits;
    private_net_get(i, &addr, &maskbits);
    if (maskbits == p->maskbits && zub_addr_compare(&addr, &p->addr, CMP_EXACT) == 0)
      return true;
  }
  return false;
}

void policy_summary_add_item(summary_t &summary, const addr_policy_t *p, sa_family_t family)
{
  // Parsed rules start at port 1; a hand-made one from 0 counts alike.
  const uint16_t lo = p->prt_min ? p->prt_min : 1;
  if (lo > p->prt_max)
    return;
  if (p->policy_type == ADDR_POLICY_ACCEPT) {
    if (p->maskbits == 0)
      policy_summary_accept(summary, lo, p->prt_max, family);
  } else if (p->policy_type == ADDR_POLICY_REJECT) {
    if (!is_private_net(p))
      policy_summary_reject(summary, p->maskbits, lo, p->prt_max, family);
  } else {
    zub_require_unreached();
  }
}

void append_range(std::string &list, uint16_t lo, uint16_t hi)
{
  if (!list.empty())
    list += ',';
  list += std::to_string(lo);
  if (hi != lo)
    list += '-' + std::to_string(hi);
}

}  // namespace

char *policy_summarize(const smartlist_t *policy, sa_family_t family)
{
  zub_require(policy);
  summary_t summary{{1, 65535, 0, 0}};
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    const sa_family_t f = zub_addr_family(&p->addr);
    if (f != AF_INET && f != AF_INET6)
      log_warn(LD_BUG, "Weird family when summarizing address policy");
    if (f != family)
      continue;
    policy_summary_add_item(summary, p, family);
  }

  std::string accepts, rejects;
  for (size_t i = 0; i < summary.size();) {
    const bool accepted = summary[i].accepted;
    const uint16_t lo = summary[i].prt_min;
    while (i + 1 < summary.size() && summary[i + 1].accepted == accepted)
      ++i;
    append_range(accepted ? accepts : rejects, lo, summary[i].prt_max);
    ++i;
  }
  if (accepts.empty())
    return zub_strdup("reject 1-65535");
  if (rejects.empty())
    return zub_strdup("accept 1-65535");

  // "accept " or "reject " and the list must fit the limit.
  constexpr size_t room = MAX_EXITPOLICY_SUMMARY_LEN - (sizeof("accept ") - 1);
  std::string result;
  if (rejects.size() > room && accepts.size() > room) {
    const size_t cut = accepts.rfind(',', room);
    accepts.resize(cut == std::string::npos ? 0 : cut);
    result = "accept " + accepts;
  } else if (rejects.size() < accepts.size()) {
    result = "reject " + rejects;
  } else {
    result = "accept " + accepts;
  }
  return zub_strdup(result.c_str());
}

// ---- Short policies ----

namespace {

// A run of decimal digits at *s as a port number; 0 when it is empty or
// above 65535 (so no overflow can wrap into a valid port).
unsigned read_port_number(const char *&s)
{
  const char *start = s;
  unsigned long v = 0;
  while (*s >= '0' && *s <= '9') {
    if (v <= 65535)
      v = v * 10 + unsigned(*s - '0');
    ++s;
  }
  return (s == start || v > 65535) ? 0 : unsigned(v);
}

// One to five decimal digits at p (no sixth), their value, and p moved past
// them; false and p unmoved for anything else. Every byte is read only
// while those before it were digits, so the NUL stops it.
bool read_short_port(const char *&p, unsigned *out)
{
  unsigned v = unsigned(uint8_t(p[0])) - '0';
  if (v > 9)
    return false;
  int i = 1;
  for (unsigned d; i < 5 && (d = unsigned(uint8_t(p[i])) - '0') <= 9; ++i)
    v = v * 10 + d;
  if (unsigned(uint8_t(p[i])) - '0' <= 9)
    return false;
  p += i;
  *out = v;
  return true;
}

constexpr size_t MAX_SHORT_POLICY_ENTRIES = 1000;
constexpr size_t MAX_SHORT_POLICY_PIECE = 31;

}  // namespace

short_policy_t *parse_short_policy(const char *summary)
{
  int is_accept;
  if (!strncmp(summary, "accept ", 7)) {
    is_accept = 1;
  } else if (!strncmp(summary, "reject ", 7)) {
    is_accept = 0;
  } else {
    log_fn(get_protocol_warning_severity_level(), LD_DIR, "Unrecognized policy summary keyword");
    return nullptr;
  }
  // One pass into a bounded array: a cache of thousands of microdescriptors
  // reads one of these for each, and vector growth cost more than the text.
  short_policy_entry_t entries[MAX_SHORT_POLICY_ENTRIES];
  size_t n_entries = 0;
  // Items are "port" or "low-high" with 1 <= low <= high <= 65535; an
  // item that is not a number at all, or far too long to be one, is
  // skipped. The entry cap keeps every later walk over the entries short.
  for (const char *s = summary + 7;;) {
    if (n_entries >= MAX_SHORT_POLICY_ENTRIES) {
      log_fn(get_protocol_warning_severity_level(), LD_DIR, "Impossibly long policy summary %s",
             escaped(summary));
      return nullptr;
    }
    {
      // The usual item, "port" or "low-high" of a few digits each and in
      // range, is taken at once; anything else, good or bad, is read below.
      const char *p = s;
      unsigned low, high;
      if (read_short_port(p, &low)) {
        high = low;
        if (*p != '-' || read_short_port(++p, &high)) {
          if ((*p == ',' || !*p) && low && low <= high && high <= 65535) {
            entries[n_entries++] = {uint16_t(low), uint16_t(high)};
            if (!*p)
              break;
            s = p + 1;
            continue;
          }
        }
      }
    }
    // The item is read as a range first; only one of another shape needs
    // its end found apart. A digit run never passes a comma or the NUL.
    const bool digit_first = *s >= '0' && *s <= '9';
    const char *piece_end = s;
    unsigned low = 0, high = 0;
    if (digit_first) {
      low = high = read_port_number(piece_end);
      if (*piece_end == '-') {
        ++piece_end;
        high = read_port_number(piece_end);
      }
    }
    const bool range_shape = digit_first && (*piece_end == ',' || !*piece_end);
    while (*piece_end && *piece_end != ',')
      ++piece_end;
    if (digit_first && size_t(piece_end - s) <= MAX_SHORT_POLICY_PIECE) {
      if (!range_shape || low == 0 || high == 0 || high < low) {
        log_fn(get_protocol_warning_severity_level(), LD_DIR,
               "Found bad entry in policy summary %s", escaped(summary));
        return nullptr;
      }
      entries[n_entries++] = {uint16_t(low), uint16_t(high)};
    }
    if (!*piece_end)
      break;
    s = piece_end + 1;
  }
  if (!n_entries) {
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "Found no port-range entries in summary %s", escaped(summary));
    return nullptr;
  }
  const size_t bytes = sizeof(short_policy_t) + n_entries * sizeof(short_policy_entry_t);
  auto *result = static_cast<short_policy_t *>(zub_malloc_zero(bytes));
  result->is_accept = unsigned(is_accept);
  result->n_entries = unsigned(n_entries);
  memcpy(result->entries, entries, n_entries * sizeof(short_policy_entry_t));
  return result;
}

char *write_short_policy(const short_policy_t *policy)
{
  std::string out = policy->is_accept ? "accept " : "reject ";
  std::string ranges;
  for (unsigned i = 0; i < policy->n_entries; ++i)
    append_range(ranges, policy->entries[i].min_port, policy->entries[i].max_port);
  out += ranges;
  return zub_strdup(out.c_str());
}

void short_policy_free_(short_policy_t *policy)
{
  zub_free_(policy);
}

int short_policy_is_reject_star(const short_policy_t *policy)
{
  zub_require(policy);
  // Only the one form writers use: a walk over every port of every entry
  // would cost entries x 65535 on text anyone can publish.
  return !policy->is_accept && policy->n_entries == 1 && policy->entries[0].min_port <= 1 &&
         policy->entries[0].max_port == 65535;
}

addr_policy_result_t compare_zub_addr_to_short_policy(const zub_addr_t *addr, uint16_t port,
                                                      const short_policy_t *policy)
{
  zub_require(port != 0);
  if (addr && !zub_addr_is_null(addr) && get_options()->ClientRejectInternalAddresses &&
      (zub_addr_is_internal(addr, 0) || zub_addr_is_loopback(addr)))
    return ADDR_POLICY_REJECTED;
  bool found = false;
  for (unsigned i = 0; i < policy->n_entries && !found; ++i)
    found = policy->entries[i].min_port <= port && port <= policy->entries[i].max_port;
  const bool accept = found ? policy->is_accept : !policy->is_accept;
  return accept ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_REJECTED;
}
