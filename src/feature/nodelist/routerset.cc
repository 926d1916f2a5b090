/*
 * Turns comma-separated text into several indexes at once (nickname map, digest map, reject rules,
 * country codes) and tests relays against them. The trimmed text is kept beside the indexes in
 * `list`: printing, union, equality and length work from that text, while routerset_contains looks
 * relays up in the indexes, so an entry has to be added to both. The router, routerstatus,
 * extend-info and node variants reduce a relay to address, port, nickname, digest and country, and
 * end in routerset_contains. Countries match only through bits built from GeoIP data, which
 * routerset_refresh_countries must rebuild after the codes or that data change.
 */
#include "feature/nodelist/routerset.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "lib/container/bitarray.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

// The value stored beside each nickname: only presence matters.
void *const kPresent = reinterpret_cast<void *>(1);

// Selection asks this for every candidate relay, so the lower-case copy
// lives on the stack; a name longer than any legal nickname is in no set.
bool nickname_in(const routerset_t *set, const char *nickname)
{
  if (strmap_isempty(set->names))
    return false;
  char lc[MAX_NICKNAME_LEN + 1];
  size_t i = 0;
  for (; nickname[i]; ++i) {
    // Tested before the write, so a name of exactly MAX_NICKNAME_LEN characters still fits and its
    // terminator lands in the last element of lc.
    if (i == MAX_NICKNAME_LEN)
      return false;
    // The keys were stored by strmap_set_lc, so the lookup matches only in lower case.
    lc[i] = ZUB_TOLOWER(nickname[i]);
  }
  lc[i] = '\0';
  return strmap_get(set->names, lc) != nullptr;
}

// The length test comes first so that s[3] is inside the string. "{us}" passes; "{usa}" does not,
// because s[3] is 'a'.
int country_entry(const char *s)
{
  return strlen(s) >= 4 && s[0] == '{' && s[3] == '}';
}

}  // namespace

// The zeroed allocation leaves `countries` null and n_countries 0, which routerset_contains takes
// as no country match until a refresh builds the bits.
routerset_t *routerset_new(void)
{
  routerset_t *result = zub_new_zero<routerset_t>();
  result->list = smartlist_new();
  result->names = strmap_new();
  result->digests = digestmap_new();
  result->policies = smartlist_new();
  result->country_names = smartlist_new();
  return result;
}

// Each entry is tried as hex identity, nickname, country and address pattern, in that order. A
// malformed entry sets the result to -1 but does not stop the loop, so entries after it are added
// as well.
int routerset_parse(routerset_t *target, const char *s, const char *description)
{
  int r = 0;
  int added_countries = 0;
  smartlist_t *list = smartlist_new();
  smartlist_split_string(list, s, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
  SMARTLIST_FOREACH_BEGIN (list, char *, nick) {
    if (is_legal_hexdigest(nick)) {
      char d[DIGEST_LEN];
      // Only the loop variable moves past '$'. The list still points at the start of the string,
      // which keeps the '$' in the text form and is the pointer that must be freed later.
      if (*nick == '$')
        ++nick;
      log_debug(LD_CONFIG, "Adding identity %s to %s", nick, description);
      const int n = base16_decode(d, sizeof(d), nick, HEX_DIGEST_LEN);
      zub_require(n == DIGEST_LEN);
      digestmap_set(target->digests, d, kPresent);
    } else if (is_legal_nickname(nick)) {
      log_debug(LD_CONFIG, "Adding nickname %s to %s", nick, description);
      strmap_set_lc(target->names, nick, kPresent);
    } else if (country_entry(nick)) {
      log_debug(LD_CONFIG, "Adding country %s to %s", nick, description);
      // "{US}" gives "US" and is stored as "us". The set owns this copy and frees it in
      // routerset_free_.
      char *cc = zub_strndup(nick + 1, 2);
      zub_strlower(cc);
      smartlist_add(target->country_names, cc);
      added_countries = 1;
    } else {
      // Starts at 1 so that an entry without '.', ':' or '*', which is not handed to the policy
      // parser, counts as malformed.
      int malformed = 1;
      addr_policy_t *p = nullptr;
      if (strchr(nick, '.') || strchr(nick, ':') || strchr(nick, '*'))
        p = router_parse_addr_policy_item_from_string(nick, ADDR_POLICY_REJECT, &malformed);
      if (p) {
        log_debug(LD_CONFIG, "Adding address %s to %s", nick, description);
        smartlist_add(target->policies, p);
      } else {
        if (malformed) {
          log_warn(LD_CONFIG, "Entry '%s' in %s is malformed. Discarding entire list.", nick,
                   description);
          r = -1;
        } else {
          // No policy but not malformed either: the entry is dropped and the result stays as it
          // was.
          log_notice(LD_CONFIG, "Entry '%s' in %s is ignored. Using the remainder of the list.",
                     nick, description);
        }
        // Dropped entries leave the list too, so the text form names only what reached an index.
        // Order is kept because routerset_equal compares by position.
        zub_free(nick);
        SMARTLIST_DEL_CURRENT_KEEPORDER(list, nick);
      }
    }
  } SMARTLIST_FOREACH_END(nick);
  // Passed by address: the call can put another list in target->policies, so hold no pointer to
  // the old one across it.
  policy_expand_unspec(&target->policies);
  // The strings now belong to target->list; only the temporary container is freed.
  smartlist_add_all(target->list, list);
  smartlist_free(list);
  if (added_countries)
    routerset_refresh_countries(target);
  return r;
}

void routerset_refresh_countries(routerset_t *target)
{
  // The old bits go first, so without IPv4 GeoIP data the set ends up with none and its country
  // entries match nothing.
  bitarray_free(target->countries);
  target->n_countries = 0;
  if (!geoip_is_loaded(AF_INET))
    return;
  target->n_countries = geoip_get_n_countries();
  target->countries = bitarray_init_zero(static_cast<unsigned>(target->n_countries));
  for (const char *country : smartlist_range<const char>(target->country_names)) {
    const country_t cc = geoip_get_country(country);
    // An unknown code stays in country_names, so a refresh with other GeoIP data can still find
    // it.
    if (cc < 0) {
      log_warn(LD_CONFIG, "Country code '%s' is not recognized.", country);
      continue;
    }
    zub_require(cc < target->n_countries);
    bitarray_set(target->countries, cc);
  }
}

char *routerset_to_string(const routerset_t *set)
{
  if (!set || !set->list)
    return zub_strdup("");
  return smartlist_join_strings(set->list, ",", 0, nullptr);
}

void routerset_union(routerset_t *target, const routerset_t *source)
{
  zub_require(target);
  if (!source || !source->list)
    return;
  // Going through text gives the target its own copies and fills every index by the normal path.
  // Duplicates are not merged in the text: "a,b" joined with "b" has length 3, though the nickname
  // map holds two names.
  char *s = routerset_to_string(source);
  (void)routerset_parse(target, s, "other routerset");
  zub_free(s);
}

int routerset_needs_geoip(const routerset_t *set)
{
  return set && smartlist_len(set->country_names) > 0;
}

int routerset_is_list(const routerset_t *set)
{
  return !set || (smartlist_len(set->country_names) == 0 && smartlist_len(set->policies) == 0);
}

int routerset_is_empty(const routerset_t *set)
{
  return !set || !set->list || smartlist_len(set->list) == 0;
}

int routerset_len(const routerset_t *set)
{
  return (set && set->list) ? smartlist_len(set->list) : 0;
}

// Compares the text, not the relays matched: "Foo" and "foo" select the same nickname but are
// unequal here.
int routerset_equal(const routerset_t *old, const routerset_t *new_)
{
  const bool old_empty = routerset_is_empty(old), new_empty = routerset_is_empty(new_);
  // Settles null sets and null lists, so the code below can read both lists.
  if (old_empty || new_empty)
    return old_empty == new_empty;
  if (smartlist_len(old->list) != smartlist_len(new_->list))
    return 0;
  for (int i = 0; i < smartlist_len(old->list); ++i)
    if (strcmp(static_cast<const char *>(smartlist_get(old->list, i)),
               static_cast<const char *>(smartlist_get(new_->list, i))))
      return 0;
  return 1;
}

// Tests run from the strongest kind of match to the weakest and the first hit is returned: a relay
// listed by nickname whose country is also listed gives 4, not 2.
int routerset_contains(const routerset_t *set, const zub_addr_t *addr, uint16_t orport,
                       const char *nickname, const char *id_digest, country_t country)
{
  if (!set || !set->list)
    return 0;
  if (nickname && nickname_in(set, nickname))
    return 4;
  if (id_digest && digestmap_get(set->digests, id_digest))
    return 4;
  // The rules are parsed as reject rules, so "rejected" means that a pattern matched.
  if (addr && compare_zub_addr_to_addr_policy(addr, orport, set->policies) ==
                  ADDR_POLICY_REJECTED)
    return 3;
  if (set->countries) {
    // The address is looked up only when the set has country bits and the caller gave no country.
    if (country < 0 && addr)
      country = static_cast<country_t>(geoip_get_country_by_addr(addr));
    // The index may come from GeoIP data other than that behind the bits. With n_countries 200,
    // index 200 is out of range and gives no match.
    if (country >= 0 && country < set->n_countries && bitarray_is_set(set->countries, country))
      return 2;
  }
  return 0;
}

int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri, country_t country)
{
  zub_addr_t addr;
  // The stored address is in host order, while this helper takes network order.
  zub_addr_from_ipv4n(&addr, htonl(ri->addr));
  return routerset_contains(set, &addr, ri->or_port, ri->nickname, ri->cache_info.identity_digest,
                            country);
}

int routerset_contains_routerstatus(const routerset_t *set, const routerstatus_t *rs,
                                    country_t country)
{
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(rs->addr));
  return routerset_contains(set, &addr, rs->or_port, rs->nickname, rs->identity_digest, country);
}

int routerset_contains_extendinfo(const routerset_t *set, const extend_info_t *ei)
{
  return routerset_contains(set, &ei->addr, ei->port, ei->nickname,
                            reinterpret_cast<const char *>(ei->identity_digest), -1);
}

int routerset_contains_node(const routerset_t *set, const node_t *node)
{
  if (node->rs)
    return routerset_contains_routerstatus(set, node->rs, node->country);
  if (node->ri)
    return routerset_contains_router(set, node->ri, node->country);
  return 0;
}

void routerset_get_all_nodes(smartlist_t *out, const routerset_t *routerset,
                             const routerset_t *excludeset, int running_only)
{
  zub_require(out);
  if (!routerset || !routerset->list)
    return;
  if (routerset_is_list(routerset)) {
    // Only named relays: look each up instead of scanning every node.
    for (const char *name : smartlist_range<const char>(routerset->list)) {
      // One lookup per entry, so two entries that name the same relay add it twice; the scan below
      // visits each list element once.
      const node_t *node = node_get_by_nickname(name, 0);
      if (node && (!running_only || node->is_running) &&
          !routerset_contains_node(excludeset, node))
        smartlist_add(out, const_cast<node_t *>(node));
    }
  } else {
    // The nodes still belong to the node list; `out` only borrows the pointers.
    for (node_t *node : smartlist_range<node_t>(nodelist_get_list())) {
      if (running_only && !node->is_running)
        continue;
      if (routerset_contains_node(routerset, node) && !routerset_contains_node(excludeset, node))
        smartlist_add(out, node);
    }
  }
}

void routerset_subtract_nodes(smartlist_t *lst, const routerset_t *routerset)
{
  zub_require(lst);
  if (!routerset)
    return;
  SMARTLIST_FOREACH_BEGIN (lst, const node_t *, node) {
    if (routerset_contains_node(routerset, node))
      SMARTLIST_DEL_CURRENT(lst, node);
  } SMARTLIST_FOREACH_END(node);
}

int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set)
{
  zub_require(setp);
  if (only_if_some_cc_set && (!*setp || smartlist_len((*setp)->country_names) == 0))
    return 0;
  // The set is created before GeoIP is asked, so the result can be 0 with *setp now pointing to an
  // empty set.
  if (!*setp)
    *setp = routerset_new();
  routerset_t *set = *setp;
  int added = 0;
  struct {
    const char *lc, *geoip_code, *entry;
  } static constexpr kUnknown[] = {{"??", "??", "{??}"}, {"a1", "A1", "{a1}"}};
  for (const auto &u : kUnknown) {
    // Skipping codes already present makes a second call add nothing and return 0.
    if (smartlist_contains_string_case(set->country_names, u.lc) ||
        geoip_get_country(u.geoip_code) < 0)
      continue;
    // This bypasses routerset_parse, so both lists are filled by hand; without the "{..}" entry,
    // printing and union would lose the code.
    smartlist_add_strdup(set->country_names, u.lc);
    smartlist_add_strdup(set->list, u.entry);
    added = 1;
  }
  if (added)
    routerset_refresh_countries(set);
  return added;
}

void routerset_free_(routerset_t *routerset)
{
  if (!routerset)
    return;
  SMARTLIST_FOREACH(routerset->list, char *, cp, zub_free(cp));
  smartlist_free(routerset->list);
  SMARTLIST_FOREACH(routerset->policies, addr_policy_t *, p, addr_policy_free(p));
  smartlist_free(routerset->policies);
  SMARTLIST_FOREACH(routerset->country_names, char *, cp, zub_free(cp));
  smartlist_free(routerset->country_names);
  // The map values are markers, not allocations, hence no value destructor.
  strmap_free(routerset->names, nullptr);
  digestmap_free(routerset->digests, nullptr);
  bitarray_free(routerset->countries);
  zub_free(routerset);
}
