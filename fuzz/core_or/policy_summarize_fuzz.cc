// Port summaries of arbitrary rule lists, checked against a model of the
// same counting over sorted port boundaries: the text fits 1000 characters, parses back,
// and names exactly the ports the model accepts (only a prefix of them
// when both lists were too long to write).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/policies.h"
#include "core/or/policies_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

namespace {

constexpr size_t RULE_BYTES = 10;
constexpr size_t MAX_RULES = 300;

// One rule from 10 bytes: action and family, a mask (0 when the top bit is
// set), an address (some private network when asked, so those are seen),
// and a port range.
addr_policy_t rule_from(const uint8_t *b)
{
  addr_policy_t r{};
  r.policy_type = (b[0] & 1) ? ADDR_POLICY_ACCEPT : ADDR_POLICY_REJECT;
  const bool v6 = b[0] & 2;
  if (b[0] & 4) {
    private_net_get((b[0] >> 3) % N_PRIVATE_NETS, &r.addr, &r.maskbits);
  } else {
    uint8_t bytes[16] = {b[2], b[3], b[4], b[5]};
    if (v6) {
      zub_addr_from_ipv6_bytes(&r.addr, bytes);
      r.maskbits = b[1] & 0x80 ? 0 : maskbits_t(b[1] % 129);
    } else {
      uint32_t n;
      memcpy(&n, bytes, 4);
      zub_addr_from_ipv4n(&r.addr, n);
      r.maskbits = b[1] & 0x80 ? 0 : maskbits_t(b[1] % 33);
    }
  }
  uint16_t lo = uint16_t(b[6] << 8 | b[7]), hi = uint16_t(b[8] << 8 | b[9]);
  if (lo > hi)
    std::swap(lo, hi);
  r.prt_min = lo ? lo : 1;
  r.prt_max = hi ? hi : 1;
  return r;
}

struct segment_t {
  unsigned lo, hi;  // inclusive ports
  uint64_t rejects = 0;
  bool accepted = false;
};

// The counting the summary does, over the runs of ports that no rule
// boundary splits (found by sorting the boundaries, not by cutting a list).
std::vector<bool> model(const smartlist_t *policy, sa_family_t family)
{
  std::vector<unsigned> cuts = {1, 65536};
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    cuts.push_back(p->prt_min);
    cuts.push_back(unsigned(p->prt_max) + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<segment_t> segs;
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    segs.push_back({cuts[i], cuts[i + 1] - 1});

  const uint64_t cutoff = family == AF_INET6 ? uint64_t(1) << 48 : uint64_t(1) << 25;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    if (zub_addr_family(&p->addr) != family)
      continue;
    uint64_t weight = 0;
    bool counts = true;
    if (p->policy_type == ADDR_POLICY_REJECT) {
      for (int i = 0; i < N_PRIVATE_NETS && counts; ++i) {
        zub_addr_t a;
        maskbits_t m;
        private_net_get(i, &a, &m);
        counts = !(m == p->maskbits && zub_addr_compare(&a, &p->addr, CMP_EXACT) == 0);
      }
      if (family == AF_INET6) {
        counts = counts && p->maskbits <= 64;
        if (counts)
          weight = p->maskbits == 0 ? UINT64_MAX : uint64_t(1) << (64 - p->maskbits);
      } else {
        weight = uint64_t(1) << (32 - p->maskbits);
      }
    } else {
      counts = p->maskbits == 0;
    }
    if (!counts)
      continue;
    for (segment_t &s : segs) {
      if (s.lo < p->prt_min || s.hi > p->prt_max)
        continue;
      if (p->policy_type == ADDR_POLICY_ACCEPT) {
        if (!s.accepted && s.rejects <= cutoff)
          s.accepted = true;
      } else {
        s.rejects = s.rejects > UINT64_MAX - weight ? UINT64_MAX : s.rejects + weight;
      }
    }
  }
  std::vector<bool> accepted(65536);
  for (const segment_t &s : segs)
    for (unsigned port = s.lo; port <= s.hi; ++port)
      accepted[port] = s.accepted;
  return accepted;
}

void check(const smartlist_t *policy, sa_family_t family)
{
  char *summary = policy_summarize(policy, family);
  const size_t len = strlen(summary);
  short_policy_t *sp = parse_short_policy(summary);
  if (len > 1000 || !sp)
    abort();
  const std::vector<bool> want = model(policy, family);
  std::vector<bool> listed(65536);
  unsigned last_listed = 0;
  for (unsigned i = 0; i < sp->n_entries; ++i)
    for (unsigned port = sp->entries[i].min_port; port <= sp->entries[i].max_port; ++port) {
      listed[port] = true;
      last_listed = port;
    }
  // A cut list is a prefix of the accepted ports: nothing after its end.
  const bool cut = sp->is_accept && len > 990;
  for (unsigned port = 1; port <= 65535; ++port) {
    const bool said = sp->is_accept ? listed[port] : !listed[port];
    if (cut && port > last_listed)
      continue;
    if (said != want[port])
      abort();
  }
  zub_free(summary);
  short_policy_free(sp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  smartlist_t *policy = smartlist_new();
  for (size_t off = 0; off + RULE_BYTES <= size && smartlist_len(policy) < int(MAX_RULES);
       off += RULE_BYTES) {
    addr_policy_t r = rule_from(data + off);
    smartlist_add(policy, addr_policy_get_canonical_entry(&r));
  }
  check(policy, AF_INET);
  check(policy, AF_INET6);
  addr_policy_list_free(policy);
  return 0;
}
