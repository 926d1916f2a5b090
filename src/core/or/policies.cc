// Address-policy rules: the canonical map that shares equal rules, the
// expansion of "private", the removal of rules that can never decide, the
// rejects of single addresses and the reject-all and general-exit tests.

#include "core/or/policies.h"

#include <array>
#include <cstring>

#include "app/config/options.h"
#include "core/or/policies_internal.h"
#include "lib/container/ht.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

// ---- The canonical map ----

namespace {

// A map node owns no count of its own: the rule's refcnt counts holders outside the map, and the
// last release removes the node.
struct policy_map_ent_t {
  HT_ENTRY(policy_map_ent_t) node;
  addr_policy_t *policy;
};

// The key fields, laid out byte by byte so that neither padding nor the
// reference count can reach the hash.
uint64_t policy_hash(const policy_map_ent_t *ent)
{
  const addr_policy_t *a = ent->policy;
  uint8_t key[1 + 1 + 1 + 2 + 2 + 2 + 16] = {};
  size_t n = 0;
  key[n++] = uint8_t(a->policy_type);
  key[n++] = uint8_t(a->is_private);
  key[n++] = a->maskbits;
  key[n++] = uint8_t(a->prt_min >> 8);
  key[n++] = uint8_t(a->prt_min);
  key[n++] = uint8_t(a->prt_max >> 8);
  key[n++] = uint8_t(a->prt_max);
  // A private rule is hashed without its address. Equality still compares addresses, so this can
  // only cause a collision, never make equal rules hash apart.
  if (!a->is_private) {
    zub_addr_t tight;
    zub_addr_copy_tight(&tight, &a->addr);
    const sa_family_t f = zub_addr_family(&tight);
    key[n++] = uint8_t(f >> 8);
    key[n++] = uint8_t(f);
    if (f == AF_INET)
      memcpy(key + n, &tight.addr.in_addr, 4);
    else if (f == AF_INET6)
      memcpy(key + n, tight.addr.in6_addr.s6_addr, 16);
  }
  return siphash24g(key, sizeof(key));
}

bool policy_eq(const policy_map_ent_t *a, const policy_map_ent_t *b)
{
  return single_addr_policy_eq(a->policy, b->policy);
}

struct policy_map : ht_head<policy_map_ent_t, &policy_map_ent_t::node, policy_hash, policy_eq> {};

// Main thread only, like every user of policies.
policy_map policy_root;

}  // namespace

int single_addr_policy_eq(const addr_policy_t *a, const addr_policy_t *b)
{
  return a->policy_type == b->policy_type && a->is_private == b->is_private &&
         zub_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 && a->maskbits == b->maskbits &&
         a->prt_min == b->prt_min && a->prt_max == b->prt_max;
}

// Returns the shared copy of a rule, adding one if needed. The argument is duplicated, not taken
// over, so a rule built on the stack will do. The first request gives a count of 1, and a second
// equal one gives 2 and the same pointer.
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e)
{
  // A rule that is already canonical comes back with its count unchanged: no new reference is
  // taken.
  if (e->is_canonical)
    return e;
  policy_map_ent_t search;
  search.policy = e;
  policy_map_ent_t *found = HT_FIND(&policy_root, &search);
  if (!found) {
    found = zub_new_zero<policy_map_ent_t>();
    found->policy = static_cast<addr_policy_t *>(zub_memdup(e, sizeof(*e)));
    found->policy->is_canonical = 1;
    found->policy->refcnt = 0;
    HT_INSERT(&policy_root, found);
  }
  zub_require(single_addr_policy_eq(found->policy, e));
  ++found->policy->refcnt;
  return found->policy;
}

void addr_policy_free_(addr_policy_t *p)
{
  if (!p)
    return;
  // A private copy with a count of 0 or 1 is freed at once; a canonical rule with a count of 2
  // drops to 1 and stays.
  if (--p->refcnt > 0)
    return;
  if (p->is_canonical) {
    policy_map_ent_t search;
    search.policy = p;
    // The node must leave the map while the rule is still alive, because hashing and comparing
    // both read through the policy pointer.
    policy_map_ent_t *found = HT_REMOVE(&policy_root, &search);
    zub_require(found);
    zub_require(p == found->policy);
    zub_free(found);
  }
  zub_free(p);
}

void addr_policy_list_free_(smartlist_t *lst)
{
  if (!lst)
    return;
  SMARTLIST_FOREACH(lst, addr_policy_t *, p, addr_policy_free(p));
  smartlist_free(lst);
}

// Compares position by position, so the same rules in another order are unequal. A null list
// equals an empty one.
int addr_policies_eq(const smartlist_t *a, const smartlist_t *b)
{
  const int len_a = a ? smartlist_len(a) : 0;
  const int len_b = b ? smartlist_len(b) : 0;
  if (len_a != len_b)
    return 0;
  for (int i = 0; i < len_a; ++i)
    if (!single_addr_policy_eq(static_cast<const addr_policy_t *>(smartlist_get(a, i)),
                               static_cast<const addr_policy_t *>(smartlist_get(b, i))))
      return 0;
  return 1;
}

// Counts distinct rules, not the references held to them.
unsigned policy_canonical_count(void)
{
  return HT_SIZE(&policy_root);
}

// Looks up by value, so a private copy reports the count of the canonical rule equal to it, or 0
// when there is none.
int policy_canonical_refcnt(const addr_policy_t *e)
{
  policy_map_ent_t search;
  search.policy = const_cast<addr_policy_t *>(e);
  const policy_map_ent_t *found = HT_FIND(&policy_root, &search);
  return found ? found->policy->refcnt : 0;
}

// The callback must not add or release canonical rules: that could change the table under the
// position being walked.
void policy_canonical_foreach(void (*fn)(const addr_policy_t *p, void *arg), void *arg)
{
  for (policy_map_ent_t **pos = HT_START(&policy_root); pos; pos = HT_NEXT(&policy_root, pos))
    fn((*pos)->policy, arg);
}

void policy_canonical_clear(void)
{
  // A holder that frees its rule later frees it as a private copy.
  HT_FOREACH_FN(&policy_root, [](policy_map_ent_t *ent) {
    // With the flag cleared, addr_policy_free_ skips the map lookup, which would otherwise fail
    // its check once the node is gone. The counts are kept, so a rule shared by two holders is
    // freed by the second release.
    ent->policy->is_canonical = 0;
    zub_free(ent);
    return true;
  });
  HT_CLEAR(&policy_root);
}

// ---- Private networks ----

void private_net_get(int i, zub_addr_t *addr, maskbits_t *maskbits)
{
  // Parsed once: summaries ask for every reject rule of every descriptor.
  struct net_t {
    zub_addr_t addr;
    maskbits_t bits;
  };
  static const std::array<net_t, N_PRIVATE_NETS> nets = [] {
    std::array<net_t, N_PRIVATE_NETS> out{};
    for (int n = 0; n < N_PRIVATE_NETS; ++n) {
      const int family = zub_addr_parse_mask_ports(private_nets[n], 0, &out[n].addr,
                                                   &out[n].bits, nullptr, nullptr);
      // An entry of the built-in table that does not parse as IPv4 or IPv6 is fatal on first use.
      zub_require(family == AF_INET || family == AF_INET6);
    }
    return out;
  }();
  zub_require(i >= 0 && i < N_PRIVATE_NETS);
  *addr = nets[i].addr;
  *maskbits = nets[i].bits;
}

// Replaces each "private" rule, in place, by N_PRIVATE_NETS rules, so the order in which rules
// decide is kept. The old list is freed and *policy points to a new one; other pointers to the old
// list become invalid.
void policy_expand_private(smartlist_t **policy)
{
  if (!policy || !*policy)
    return;
  smartlist_t *out = smartlist_new();
  for (addr_policy_t *p : smartlist_range<addr_policy_t>(*policy)) {
    if (!p->is_private) {
      // The reference moves to the new list, so the count does not change.
      smartlist_add(out, p);
      continue;
    }
    for (int i = 0; i < N_PRIVATE_NETS; ++i) {
      addr_policy_t rule = *p;
      rule.is_private = 0;
      // The copy keeps the action and ports of the original. If it also kept this flag, the lookup
      // below would return the address of this local variable instead of a shared rule.
      rule.is_canonical = 0;
      private_net_get(i, &rule.addr, &rule.maskbits);
      smartlist_add(out, addr_policy_get_canonical_entry(&rule));
    }
    // Released only after the loop, which copies from p on every pass.
    addr_policy_free(p);
  }
  smartlist_free(*policy);
  *policy = out;
}

// ---- Dead rules ----

namespace {

// Accepts 0 or 1 as the lowest port, so both 0-65535 and 1-65535 count as every port.
bool covers_all_ports(const addr_policy_t *p)
{
  return p->prt_min <= 1 && p->prt_max == 65535;
}

void describe(char *buf, const addr_policy_t *p)
{
  if (policy_write_item(buf, POLICY_BUF_LEN, p, 0) < 0)
    snprintf(buf, POLICY_BUF_LEN, "??");
}

}  // namespace

int addr_policy_covers(const addr_policy_t *a, const addr_policy_t *b)
{
  // Mask lengths can only be compared within one family.
  if (zub_addr_family(&a->addr) != zub_addr_family(&b->addr))
    return 0;
  if (a->maskbits > b->maskbits)
    return 0;
  if (zub_addr_compare_masked(&a->addr, &b->addr, a->maskbits, CMP_EXACT))
    return 0;
  return a->prt_min <= b->prt_min && a->prt_max >= b->prt_max;
}

int addr_policy_intersects(const addr_policy_t *a, const addr_policy_t *b)
{
  const maskbits_t bits = a->maskbits < b->maskbits ? a->maskbits : b->maskbits;
  if (zub_addr_compare_masked(&a->addr, &b->addr, bits, CMP_EXACT))
    return 0;
  return a->prt_min <= b->prt_max && b->prt_min <= a->prt_max;
}

// Edits the list in place in three passes and releases the list's reference to each rule dropped.
// The survivors keep their order, on which all three passes rely because the first matching rule
// decides.
void exit_policy_remove_redundancies(smartlist_t *dest)
{
  // Nothing after a rule over every address and port of a family can
  // decide for that family.
  bool kill_v4 = false, kill_v6 = false;
  for (int i = 0; i < smartlist_len(dest); ++i) {
    auto *ap = static_cast<addr_policy_t *>(smartlist_get(dest, i));
    const sa_family_t f = zub_addr_family(&ap->addr);
    if ((f == AF_INET && kill_v4) || (f == AF_INET6 && kill_v6)) {
      // Stepping back makes the next round look at the rule that slid into this slot.
      smartlist_del_keeporder(dest, i--);
      addr_policy_free(ap);
      continue;
    }
    if (ap->maskbits == 0 && covers_all_ports(ap)) {
      if (f == AF_INET)
        kill_v4 = true;
      else if (f == AF_INET6)
        kill_v6 = true;
    }
  }

  // A rule covered by an earlier one is never reached.
  for (int i = 0; i < smartlist_len(dest); ++i) {
    const auto *ap = static_cast<addr_policy_t *>(smartlist_get(dest, i));
    for (int j = i + 1; j < smartlist_len(dest); ++j) {
      auto *tmp = static_cast<addr_policy_t *>(smartlist_get(dest, j));
      // The action does not matter here: an earlier rule that covers a later one decides first
      // either way.
      if (!addr_policy_covers(ap, tmp))
        continue;
      char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
      describe(p1, tmp);
      describe(p2, ap);
      log_debug(LD_CONFIG, "Removing exit policy %s (%d).  It is made redundant by %s (%d).", p1,
                j, p2, i);
      // Both texts are written before this point because the release may free tmp.
      smartlist_del_keeporder(dest, j--);
      addr_policy_free(tmp);
    }
  }

  // A rule whose addresses and ports a later rule with the same action
  // covers, with no rule of the other action between them that shares
  // anything with it, decides nothing that the later one would not.
  for (int i = 0; i < smartlist_len(dest); ++i) {
    auto *ap = static_cast<addr_policy_t *>(smartlist_get(dest, i));
    for (int j = i + 1; j < smartlist_len(dest); ++j) {
      const auto *tmp = static_cast<addr_policy_t *>(smartlist_get(dest, j));
      if (ap->policy_type != tmp->policy_type) {
        if (addr_policy_intersects(ap, tmp))
          break;
        continue;
      }
      if (addr_policy_covers(tmp, ap)) {
        char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
        describe(p1, ap);
        describe(p2, tmp);
        log_debug(LD_CONFIG, "Removing exit policy %s.  It is already covered by %s.", p1, p2);
        // ap may be gone after the release, so the inner loop must end; stepping i back then
        // examines the rule that took its place.
        smartlist_del_keeporder(dest, i--);
        addr_policy_free(ap);
        break;
      }
    }
  }
}

// ---- Rejecting single addresses ----

void addr_policy_append_reject_addr(smartlist_t **dest, const zub_addr_t *addr)
{
  zub_require(dest);
  zub_require(addr);
  addr_policy_t p;
  // Zeroing also leaves is_canonical clear, so the lookup below makes or finds a shared rule
  // rather than returning this local one.
  memset(&p, 0, sizeof(p));
  p.policy_type = ADDR_POLICY_REJECT;
  // The full prefix length, so the rule matches this one address.
  p.maskbits = zub_addr_family(addr) == AF_INET6 ? 128 : 32;
  zub_addr_copy(&p.addr, addr);
  p.prt_min = 1;
  p.prt_max = 65535;
  addr_policy_t *add = addr_policy_get_canonical_entry(&p);
  if (!*dest)
    *dest = smartlist_new();
  smartlist_add(*dest, add);
  log_debug(LD_CONFIG, "Adding a reject ExitPolicy 'reject %s:*'", fmt_addr(addr));
}

void addr_policy_append_reject_addr_list(smartlist_t **dest, const smartlist_t *addrs)
{
  zub_require(dest);
  zub_require(addrs);
  // With no addresses the loop does nothing, and a null *dest stays null.
  for (const zub_addr_t *addr : smartlist_range<const zub_addr_t>(addrs))
    addr_policy_append_reject_addr(dest, addr);
}

namespace {

bool addr_is_public_for_reject(const zub_addr_t *addr)
{
  return !zub_addr_is_null(addr) && !zub_addr_is_internal(addr, 0) &&
         !zub_addr_is_multicast(addr);
}

}  // namespace

// Adds a reject only for a public address whose family is switched on; a null, internal or
// multicast address is skipped without a message. An address that is not IPv4 falls under
// ipv6_rules.
void addr_policy_append_reject_addr_filter(smartlist_t **dest, const zub_addr_t *addr,
                                           int ipv4_rules, int ipv6_rules)
{
  zub_require(dest);
  zub_require(addr);
  if (!addr_is_public_for_reject(addr))
    return;
  const int is_ipv4 = zub_addr_is_v4(addr);
  if ((is_ipv4 && ipv4_rules) || (!is_ipv4 && ipv6_rules))
    addr_policy_append_reject_addr(dest, addr);
}

void addr_policy_append_reject_addr_list_filter(smartlist_t **dest, const smartlist_t *addrs,
                                                int ipv4_rules, int ipv6_rules)
{
  zub_require(dest);
  zub_require(addrs);
  for (const zub_addr_t *addr : smartlist_range<const zub_addr_t>(addrs))
    addr_policy_append_reject_addr_filter(dest, addr, ipv4_rules, ipv6_rules);
}

// ---- Whole-policy questions ----

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family, int default_reject)
{
  // default_reject answers for a missing policy and also for one whose rules for this family
  // settle nothing.
  if (!policy)
    return default_reject;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    const sa_family_t f = zub_addr_family(&p->addr);
    if (f != family && f != AF_UNSPEC)
      continue;
    if (p->policy_type == ADDR_POLICY_ACCEPT)
      return 0;
    // An unexpanded private rule names some blocks only, whatever its
    // zeroed address and mask say.
    if (!p->is_private && p->maskbits == 0 && covers_all_ports(p))
      return 1;
  }
  return default_reject;
}

namespace {

// Whether some public IPv4 /8 is accepted on the port before any rule
// rejected it.
bool exit_policy_is_general_exit_helper(const smartlist_t *policy, uint16_t port)
{
  enum : uint8_t { UNDECIDED = 0, REJECTED = 1 };
  uint8_t subnet_status[256] = {};
  const bool allow_private = get_options()->DirAllowPrivateAddresses;
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    if (zub_addr_family(&p->addr) != AF_INET)
      continue;
    if (p->prt_min > port || p->prt_max < port)
      continue;
    zub_require(p->maskbits <= 32);
    // The zero case is separate because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = p->maskbits ? UINT32_MAX << (32 - p->maskbits) : 0;
    const uint32_t ip = zub_addr_to_ipv4h(&p->addr);
    const unsigned first = (ip & mask) >> 24, last = (ip | ~mask) >> 24;
    for (unsigned block = first; block <= last; ++block) {
      if (subnet_status[block] != UNDECIDED)
        continue;
      zub_addr_t a;
      zub_addr_from_ipv4n(&a, htonl(uint32_t(block) << 24));
      if (!allow_private && zub_addr_is_internal(&a, 0))
        continue;
      if (p->policy_type == ADDR_POLICY_ACCEPT) {
        // An accept narrower than a /8 proves nothing about the whole block, so the block stays
        // undecided and a later, wider accept can still count.
        if (p->maskbits <= 8)
          return true;
        continue;
      }
      subnet_status[block] = REJECTED;
    }
  }
  return false;
}

}  // namespace

// Ports 80 and 443 must both pass, but each is tested separately, so different /8 blocks may
// satisfy them. A null policy gives 0.
int exit_policy_is_general_exit(const smartlist_t *policy)
{
  if (!policy)
    return 0;
  return exit_policy_is_general_exit_helper(policy, 80) &&
         exit_policy_is_general_exit_helper(policy, 443);
}
