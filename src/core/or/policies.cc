#include "core/or/policies.h"

#include <cstring>
#include <map>
#include <tuple>
#include <vector>
#include <cctype>
#include <cstdlib>

#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

using policy_key = std::tuple<int, int, int, int, std::string, int, int>;

policy_key key_of(const addr_policy_t *p)
{
  std::string a;
  if (p->addr.family == AF_INET)
    a.assign(reinterpret_cast<const char *>(&p->addr.addr.in_addr), 4);
  else if (p->addr.family == AF_INET6)
    a.assign(reinterpret_cast<const char *>(&p->addr.addr.in6_addr), 16);
  return {p->policy_type, p->is_private, p->maskbits, p->addr.family, a, p->prt_min, p->prt_max};
}

// Main thread only, like every user of policies.
std::map<policy_key, addr_policy_t *> &canonical_table()
{
  static std::map<policy_key, addr_policy_t *> table;
  return table;
}

bool single_policy_eq(const addr_policy_t *a, const addr_policy_t *b)
{
  return key_of(a) == key_of(b);
}

}  // namespace

addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *ent)
{
  if (ent->is_canonical) {
    ++ent->refcnt;
    return ent;
  }
  auto &table = canonical_table();
  auto [it, added] = table.try_emplace(key_of(ent), nullptr);
  if (added) {
    auto *copy = static_cast<addr_policy_t *>(zub_memdup(ent, sizeof(*ent)));
    copy->is_canonical = 1;
    copy->refcnt = 0;
    it->second = copy;
  }
  ++it->second->refcnt;
  return it->second;
}

void addr_policy_free_(addr_policy_t *p)
{
  if (!p)
    return;
  if (!p->is_canonical) {
    zub_free(p);
    return;
  }
  if (--p->refcnt > 0)
    return;
  canonical_table().erase(key_of(p));
  zub_free(p);
}

void addr_policy_list_free_(smartlist_t *lst)
{
  if (!lst)
    return;
  SMARTLIST_FOREACH(lst, addr_policy_t *, p, addr_policy_free(p));
  smartlist_free(lst);
}

bool addr_policies_eq(const smartlist_t *a, const smartlist_t *b)
{
  if (!a || !b)
    return a == b;
  if (smartlist_len(a) != smartlist_len(b))
    return false;
  for (int i = 0; i < smartlist_len(a); ++i)
    if (!single_policy_eq(static_cast<const addr_policy_t *>(smartlist_get(a, i)),
                          static_cast<const addr_policy_t *>(smartlist_get(b, i))))
      return false;
  return true;
}

namespace {

// Addresses that never reach the public network; a "private" rule stands
// for all of them.
constexpr const char *PRIVATE_NETS[] = {
    "0.0.0.0/8", "169.254.0.0/16", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8",
    "172.16.0.0/12", "[::]/8", "[fc00::]/7", "[fe80::]/10", "[fec0::]/10", "[ff00::]/8",
    "[::]/127",
};

}  // namespace

void policy_expand_private(smartlist_t **policy)
{
  if (!policy || !*policy)
    return;
  bool any = false;
  SMARTLIST_FOREACH(*policy, const addr_policy_t *, p, any = any || p->is_private);
  if (!any)
    return;
  smartlist_t *out = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (*policy, addr_policy_t *, p) {
    if (!p->is_private) {
      smartlist_add(out, p);
      continue;
    }
    for (const char *net : PRIVATE_NETS) {
      addr_policy_t rule = *p;
      rule.is_private = 0;
      rule.is_canonical = 0;
      const int fam = zub_addr_parse_mask_ports(net, 0, &rule.addr, &rule.maskbits, nullptr,
                                                nullptr);
      zub_require(fam == AF_INET || fam == AF_INET6);
      smartlist_add(out, addr_policy_get_canonical_entry(&rule));
    }
    addr_policy_free(p);
  } SMARTLIST_FOREACH_END(p);
  smartlist_free(*policy);
  *policy = out;
}

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family, int default_reject)
{
  if (!policy)
    return default_reject;
  for (int i = 0; i < smartlist_len(policy); ++i) {
    const auto *p = static_cast<const addr_policy_t *>(smartlist_get(policy, i));
    const sa_family_t f = zub_addr_family(&p->addr);
    // A private rule covers blocks of both families; a star of no family
    // covers both.
    const bool applies = p->is_private || f == AF_UNSPEC || f == family;
    if (!applies)
      continue;
    if (p->policy_type == ADDR_POLICY_ACCEPT)
      return 0;
    if (!p->is_private && p->maskbits == 0 && p->prt_min <= 1 && p->prt_max == 65535)
      return 1;
  }
  return default_reject;
}

namespace {

// A run of decimal digits at *s as a port number; 0 when it is empty or
// above 65535 (so no overflow can wrap into a valid port).
unsigned read_port_number(const char *&s, const char *end)
{
  const char *start = s;
  unsigned long v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    if (v <= 65535)
      v = v * 10 + unsigned(*s - '0');
    ++s;
  }
  return (s == start || v > 65535) ? 0 : unsigned(v);
}

constexpr int MAX_SHORT_POLICY_ENTRIES = 1000;
constexpr size_t MAX_SHORT_POLICY_PIECE = 31;

}  // namespace

short_policy_t *parse_short_policy(const char *summary)
{
  const int severity = get_protocol_warning_severity_level();
  int is_accept;
  if (!strncmp(summary, "accept ", 7)) {
    is_accept = 1;
  } else if (!strncmp(summary, "reject ", 7)) {
    is_accept = 0;
  } else {
    log_fn(severity, LD_DIR, "Unrecognized policy summary keyword");
    return nullptr;
  }
  std::vector<short_policy_entry_t> entries;
  // Items are "port" or "low-high" with 1 <= low <= high <= 65535; an
  // item that is not a number at all, or far too long to be one, is
  // skipped. The entry cap keeps every later walk over the entries short.
  for (const char *s = summary + 7;;) {
    const char *comma = strchr(s, ',');
    const char *piece_end = comma ? comma : s + strlen(s);
    if (entries.size() >= size_t(MAX_SHORT_POLICY_ENTRIES)) {
      log_fn(severity, LD_DIR, "Impossibly long policy summary %s", escaped(summary));
      return nullptr;
    }
    const bool skip = !isdigit(static_cast<unsigned char>(*s)) ||
                      size_t(piece_end - s) > MAX_SHORT_POLICY_PIECE;
    if (!skip) {
      const char *cp = s;
      const unsigned low = read_port_number(cp, piece_end);
      unsigned high = low;
      if (cp < piece_end && *cp == '-') {
        ++cp;
        high = read_port_number(cp, piece_end);
      }
      if (cp != piece_end || low == 0 || high == 0 || high < low) {
        log_fn(severity, LD_DIR, "Found bad entry in policy summary %s", escaped(summary));
        return nullptr;
      }
      entries.push_back({uint16_t(low), uint16_t(high)});
    }
    if (!comma)
      break;
    s = comma + 1;
  }
  if (entries.empty()) {
    log_fn(severity, LD_DIR, "Found no port-range entries in summary %s", escaped(summary));
    return nullptr;
  }
  auto *result = zub_new_zero<short_policy_t>();
  result->is_accept = unsigned(is_accept);
  result->n_entries = unsigned(entries.size());
  result->entries = static_cast<short_policy_entry_t *>(
      zub_memdup(entries.data(), entries.size() * sizeof(short_policy_entry_t)));
  return result;
}

void short_policy_free_(short_policy_t *policy)
{
  if (!policy)
    return;
  zub_free(policy->entries);
  zub_free_(policy);
}

int short_policy_is_reject_star(const short_policy_t *policy)
{
  // Only the one form writers use: a walk over every port of every entry
  // would cost entries x 65535 on text anyone can publish.
  return !policy->is_accept && policy->n_entries == 1 && policy->entries[0].min_port <= 1 &&
         policy->entries[0].max_port == 65535;
}

int firewall_is_fascist_or(void)
{
  return 0;
}

int firewall_is_fascist_dir(void)
{
  return 0;
}
