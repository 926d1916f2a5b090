// The node list: one node per RSA identity, filed in two maps whose links
// live inside the node, rebuilt from each consensus and told by the router
// list and the microdescriptor cache of every document they install.

#include "feature/nodelist/nodelist.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/address_set.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/binascii.h"
#include "lib/geoip/geoip.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {
// One table for the whole process, reached from outside through nodelist_hooks. This file calls
// two of its members without testing them first, so both must be callable by then: the authority
// status pair and router_digest_is_me.
nodelist_hooks_t hooks;
}  // namespace

nodelist_hooks_t *nodelist_hooks(void)
{
  return &hooks;
}

void nodelist_hooks_reset(void)
{
  // Assigning a fresh value puts every hook back to its initial state in one step, so members
  // added later are covered too.
  hooks = nodelist_hooks_t{};
}

namespace {

// Hash and equality must read the same bytes. The identity never changes after creation, so a node
// stays in the bucket it was inserted in.
uint64_t node_id_hash(const node_t *node)
{
  return siphash24g(node->identity, DIGEST_LEN);
}

bool node_id_eq(const node_t *a, const node_t *b)
{
  return zub_memeq(a->identity, b->identity, DIGEST_LEN);
}

// Hashes the key recorded in the node, not the one in its documents. That field must therefore not
// change while the node is filed, or the map could no longer find it.
uint64_t node_ed_id_hash(const node_t *node)
{
  return siphash24g(node->ed25519_id.pubkey, ED25519_PUBKEY_LEN);
}

bool node_ed_id_eq(const node_t *a, const node_t *b)
{
  return ed25519_pubkey_eq(&a->ed25519_id, &b->ed25519_id);
}

// Each map threads through its own link field, so one node can be in both at once without any
// separate entry being allocated.
struct nodelist_map : ht_head<node_t, &node_t::ht_ent, node_id_hash, node_id_eq> {};
struct nodelist_ed_map : ht_head<node_t, &node_t::ed_ht_ent, node_ed_id_hash, node_ed_id_eq> {};

// Owns the nodes but not their documents. `nodes` and `nodes_by_id` hold the same set, while
// `nodes_by_ed_id` holds the subset whose ed25519_id is not zero.
struct nodelist_t {
  smartlist_t *nodes;  // each node's nodelist_idx is its position here
  nodelist_map nodes_by_id;
  nodelist_ed_map nodes_by_ed_id;
  address_set_t *node_addrs;  // null before the first consensus
  // Stays zero until a live consensus is installed; nodelist_ensure_freshness compares against it.
  time_t live_consensus_valid_after;
};

nodelist_t *the_nodelist = nullptr;

// Every assignment of a node's microdescriptor goes through here, so the
// cache's hold counts always match the nodes pointing at each record.
void node_set_md(node_t *node, microdesc_t *md)
{
  if (node->md == md)
    return;
  // Let go of the old record before taking the new one. Moving a node from a record held by two
  // nodes to one held by none leaves the counts at 1 and 1.
  if (node->md) {
    zub_require(node->md->held_by_nodes > 0);
    --node->md->held_by_nodes;
  }
  node->md = md;
  if (md)
    ++md->held_by_nodes;
}

// Clears what a consensus entry sets. The name_lookup_warned and rejects_all bits do not come from
// there and are left as they are.
void node_clear_flags(node_t *node)
{
  node->is_running = node->is_valid = node->is_fast = node->is_stable = 0;
  node->is_possible_guard = node->is_exit = node->is_bad_exit = node->is_hs_dir = 0;
  node->ipv6_preferred = 0;
}

node_t *node_find(const char *identity_digest)
{
  if (!the_nodelist || !identity_digest)
    return nullptr;
  // Only the identity of this stack node is filled in, because the map's hash and equality read
  // nothing else.
  node_t search;
  memcpy(search.identity, identity_digest, DIGEST_LEN);
  return HT_FIND(&the_nodelist->nodes_by_id, &search);
}

}  // namespace

// ---- Creation and teardown ----

void init_nodelist(void)
{
  if (the_nodelist)
    return;
  // Zeroed memory gives a null address set and a zero consensus time, which the other functions
  // read as "no consensus yet".
  the_nodelist = static_cast<nodelist_t *>(zub_malloc_zero(sizeof(nodelist_t)));
  HT_INIT(&the_nodelist->nodes_by_id);
  HT_INIT(&the_nodelist->nodes_by_ed_id);
  the_nodelist->nodes = smartlist_new();
}

const smartlist_t *nodelist_get_list(void)
{
  init_nodelist();
  return the_nodelist->nodes;
}

void node_free_(node_t *node)
{
  if (!node)
    return;
  // An index of -1 shows that the node has left the list. The maps are not checked here, so
  // callers must unlink the node from them first or the maps would keep dangling links.
  zub_require(node->nodelist_idx == -1);
  node_set_md(node, nullptr);
  zub_free(node);
}

void nodelist_free_all(void)
{
  if (!the_nodelist)
    return;
  // Empty both maps while the nodes still exist, since the links live inside the nodes freed
  // below.
  HT_CLEAR(&the_nodelist->nodes_by_id);
  HT_CLEAR(&the_nodelist->nodes_by_ed_id);
  SMARTLIST_FOREACH_BEGIN (the_nodelist->nodes, node_t *, node) {
    // node_free_ insists on -1. The whole list goes away, so there is no need to close the gap for
    // each node as nodelist_drop_node does.
    node->nodelist_idx = -1;
    node_free(node);
  } SMARTLIST_FOREACH_END(node);
  smartlist_free(the_nodelist->nodes);
  bloomfilt_free(the_nodelist->node_addrs);
  zub_free(the_nodelist);
  the_nodelist = nullptr;
}

// Never returns null. A new node has no document yet, so the caller must attach one before the
// next nodelist_purge, which would free the node, or nodelist_assert_ok, which would fail on it.
node_t *node_get_or_create(const char *identity_digest)
{
  init_nodelist();
  node_t *node = node_find(identity_digest);
  if (node)
    return node;
  // Zeroing also marks the node as not filed in the Ed25519 map, since an all-zero ed25519_id
  // means just that.
  node = static_cast<node_t *>(zub_malloc_zero(sizeof(node_t)));
  memcpy(node->identity, identity_digest, DIGEST_LEN);
  node->country = -1;
  // Taken before the append, when the length equals the position the node is about to get.
  node->nodelist_idx = smartlist_len(the_nodelist->nodes);
  smartlist_add(the_nodelist->nodes, node);
  HT_INSERT(&the_nodelist->nodes_by_id, node);
  return node;
}

// Takes the node out of the list and the maps without freeing it. Pass 0 for `remove_from_ht` only
// when the identity map has already let go of it, as in nodelist_purge.
void nodelist_drop_node(node_t *node, int remove_from_ht)
{
  zub_require(the_nodelist);
  if (remove_from_ht) {
    node_t *removed = HT_REMOVE(&the_nodelist->nodes_by_id, node);
    zub_require(removed == node);
  }
  node_remove_from_ed25519_map(node);
  const int idx = node->nodelist_idx;
  zub_require(idx >= 0 && idx < smartlist_len(the_nodelist->nodes));
  zub_require(smartlist_get(the_nodelist->nodes, idx) == node);
  smartlist_del(the_nodelist->nodes, idx);
  // The deletion fills the gap with the last element, so that node's index must follow. Dropping
  // index 1 from A, B, C, D gives A, D, C, and D's index goes from 3 to 1. If the dropped node was
  // last, idx now equals the length and nothing moved.
  if (idx < smartlist_len(the_nodelist->nodes)) {
    auto *moved = static_cast<node_t *>(smartlist_get(the_nodelist->nodes, idx));
    moved->nodelist_idx = idx;
  }
  node->nodelist_idx = -1;
}

// ---- The Ed25519 map ----

int node_add_to_ed25519_map(node_t *node)
{
  zub_require(the_nodelist);
  zub_require(node);
  // A node already filed stays under its old key even if its documents now name another. To refile
  // it, call node_remove_from_ed25519_map, change the document, then call this again.
  if (!ed25519_public_key_is_zero(&node->ed25519_id))
    return 0;
  const ed25519_public_key_t *key = node_get_ed25519_id(node);
  if (!key)
    return 0;
  // The key is copied into the node because the map hashes this field, and because the document it
  // came from may be replaced while the node is still filed. It must be set before the lookup
  // below.
  node->ed25519_id = *key;
  if (zub_bug_if(HT_FIND(&the_nodelist->nodes_by_ed_id, node) != nullptr)) {
    // Another relay already claims this key; keep the first one findable.
    memset(&node->ed25519_id, 0, sizeof(node->ed25519_id));
    return 0;
  }
  HT_INSERT(&the_nodelist->nodes_by_ed_id, node);
  return 1;
}

// Returns 1 only if the node was really unlinked. Either way its ed25519_id is zero afterwards, so
// it can be filed again.
int node_remove_from_ed25519_map(node_t *node)
{
  zub_require(the_nodelist);
  zub_require(node);
  if (ed25519_public_key_is_zero(&node->ed25519_id))
    return 0;
  // The lookup goes by key and could return a different node with the same key. Removing without
  // this check would unlink that other node.
  node_t *filed = HT_FIND(&the_nodelist->nodes_by_ed_id, node);
  if (zub_bug_if(filed != node)) {
    memset(&node->ed25519_id, 0, sizeof(node->ed25519_id));
    return 0;
  }
  HT_REMOVE(&the_nodelist->nodes_by_ed_id, node);
  // Only after the removal, which needs the key to find the bucket.
  memset(&node->ed25519_id, 0, sizeof(node->ed25519_id));
  return 1;
}

// ---- Addresses, countries and ring positions ----

int get_estimated_address_per_node(void)
{
  // Sizes the address set: a consensus of 7000 entries gets a set made for 14000 addresses.
  return 2;
}

// Adds the addresses of every document the node has. Nothing is ever taken out of the set, so old
// addresses stay until nodelist_set_consensus builds a new one.
void node_add_to_address_set(const node_t *node)
{
  if (!the_nodelist || !the_nodelist->node_addrs)
    return;
  address_set_t *set = the_nodelist->node_addrs;
  if (node->rs) {
    if (node->rs->addr)
      address_set_add_ipv4h(set, node->rs->addr);
    if (!zub_addr_is_null(&node->rs->ipv6_addr))
      address_set_add(set, &node->rs->ipv6_addr);
  }
  if (node->ri) {
    if (node->ri->addr)
      address_set_add_ipv4h(set, node->ri->addr);
    if (!zub_addr_is_null(&node->ri->ipv6_addr))
      address_set_add(set, &node->ri->ipv6_addr);
  }
  if (node->md && !zub_addr_is_null(&node->md->ipv6_addr))
    address_set_add(set, &node->md->ipv6_addr);
}

// The consensus address wins over the descriptor's. Addresses are kept in host order, hence the
// htonl; with neither document a null address is looked up.
void node_set_country(node_t *node)
{
  zub_addr_t addr;
  if (node->rs)
    zub_addr_from_ipv4n(&addr, htonl(node->rs->addr));
  else if (node->ri)
    zub_addr_from_ipv4n(&addr, htonl(node->ri->addr));
  else
    zub_addr_make_null(&addr, AF_INET);
  node->country = country_t(geoip_get_country_by_addr(&addr));
}

void nodelist_refresh_countries(void)
{
  init_nodelist();
  SMARTLIST_FOREACH(the_nodelist->nodes, node_t *, node, node_set_country(node));
}

void node_set_hsdir_index(node_t *node, const networkstatus_t *ns)
{
  zub_require(node);
  zub_require(ns);
  const time_t now = approx_time();
  // Returning here leaves the positions computed earlier as they were, as does the missing-key
  // return below.
  if (!networkstatus_is_live(ns, now)) {
    static ratelim_t live_lim = RATELIM_INIT(30 * 60);
    log_fn_ratelim(&live_lim, LOG_INFO, LD_GENERAL,
                   "Not setting hsdir index with a non-live consensus.");
    return;
  }
  const ed25519_public_key_t *id = node_get_ed25519_id(node);
  if (!id) {
    log_debug(LD_GENERAL,
              "ed25519 identity public key not found when trying to build the hsdir indexes "
              "for node %s",
              node_describe(node));
    return;
  }
  const uint64_t current_tp = hs_get_time_period_num(0);
  const uint64_t next_tp = hs_get_next_time_period_num(0);
  const bool between = hs_in_period_between_tp_and_srv(ns, now);
  // Clients always fetch for the current time period; what varies is which shared random value
  // goes with it and whether the two uploads cover previous and current or current and next. With
  // current period 100, services store for 99 and 100 when `between` holds, otherwise for 100 and
  // 101.
  uint8_t *fetch_srv;
  uint64_t store_first_tp, store_second_tp;
  if (between) {
    fetch_srv = hs_get_current_srv(current_tp, ns);
    store_first_tp = hs_get_previous_time_period_num(0);
    store_second_tp = current_tp;
  } else {
    fetch_srv = hs_get_previous_srv(current_tp, ns);
    store_first_tp = current_tp;
    store_second_tp = next_tp;
  }
  // The first upload always uses the previous shared random value and the second the current one,
  // whichever periods were chosen above.
  uint8_t *store_first_srv = hs_get_previous_srv(store_first_tp, ns);
  uint8_t *store_second_srv = hs_get_current_srv(store_second_tp, ns);

  hs_build_hsdir_index(id, fetch_srv, current_tp, node->hsdir_index.fetch);
  // One store position always has the same period and random value as the fetch position, so it is
  // copied. In between it is the second (current value, current period), otherwise the first
  // (previous value, current period).
  if (between) {
    hs_build_hsdir_index(id, store_first_srv, store_first_tp, node->hsdir_index.store_first);
    memcpy(node->hsdir_index.store_second, node->hsdir_index.fetch, DIGEST256_LEN);
  } else {
    memcpy(node->hsdir_index.store_first, node->hsdir_index.fetch, DIGEST256_LEN);
    hs_build_hsdir_index(id, store_second_srv, store_second_tp, node->hsdir_index.store_second);
  }
  // The lookups hand over copies that belong to this function.
  zub_free(fetch_srv);
  zub_free(store_first_srv);
  zub_free(store_second_srv);
}

// ---- Installing documents ----

void nodelist_set_consensus(const networkstatus_t *ns)
{
  const or_options_t *options = get_options();
  const bool authdir = authdir_mode(options) && options->V3AuthoritativeDir;
  init_nodelist();
  if (ns->flavor == FLAV_MICRODESC)
    (void)get_microdesc_cache();

  // Forget all old entries first, so that relays missing from the new consensus end up with null
  // and the purge can tell them apart.
  SMARTLIST_FOREACH(the_nodelist->nodes, node_t *, node, node->rs = nullptr);

  bloomfilt_free(the_nodelist->node_addrs);
  the_nodelist->node_addrs =
      address_set_new(get_estimated_address_per_node() * smartlist_len(ns->routerstatus_list));

  SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, routerstatus_t *, rs) {
    node_t *node = node_get_or_create(rs->identity_digest);
    node->rs = rs;
    if (ns->flavor == FLAV_MICRODESC) {
      // An unchanged digest keeps the record and the Ed25519 filing. A node without a
      // microdescriptor is looked up each time, as the cache may have gained it since.
      if (!node->md || !zub_memeq(node->md->digest, rs->descriptor_digest, DIGEST256_LEN)) {
        node_remove_from_ed25519_map(node);
        node_set_md(node, microdesc_cache_lookup_by_digest256(nullptr, rs->descriptor_digest));
        node_add_to_ed25519_map(node);
      }
    }
    // Comes after the microdescriptor is set, since the ring positions need the node's Ed25519
    // key.
    if (rs->pv.supports_v3_hsdir)
      node_set_hsdir_index(node, ns);
    node_set_country(node);
    // A version 3 authority judges relays itself, so its flags are not overwritten with the
    // consensus's.
    if (!authdir) {
      node->is_valid = rs->is_valid;
      node->is_running = rs->is_flagged_running;
      node->is_fast = rs->is_fast;
      node->is_stable = rs->is_stable;
      node->is_possible_guard = rs->is_possible_guard;
      node->is_exit = rs->is_exit;
      node->is_bad_exit = rs->is_bad_exit;
      node->is_hs_dir = rs->is_hs_dir;
      node->ipv6_preferred = 0;
      if (fascist_firewall_prefer_ipv6_orport(options) &&
          (!zub_addr_is_null(&rs->ipv6_addr) ||
           (node->md && !zub_addr_is_null(&node->md->ipv6_addr))))
        node->ipv6_preferred = 1;
    }
  } SMARTLIST_FOREACH_END(rs);

  // Must run before the next two loops: it keeps dropped nodes out of the address set, and it
  // guarantees that a node without a consensus entry has a descriptor.
  nodelist_purge();

  SMARTLIST_FOREACH(the_nodelist->nodes, const node_t *, node, node_add_to_address_set(node));

  if (!authdir) {
    SMARTLIST_FOREACH_BEGIN (the_nodelist->nodes, node_t *, node) {
      if (node->rs)
        continue;
      zub_require(node->ri);
      // Bridges are not in the consensus and keep what we learned of them.
      if (node->ri->purpose == ROUTER_PURPOSE_GENERAL)
        node_clear_flags(node);
    } SMARTLIST_FOREACH_END(node);
  }

  // A consensus that is not live leaves the time untouched, so it does not count as fresh in
  // nodelist_ensure_freshness.
  if (networkstatus_is_live(ns, approx_time()))
    the_nodelist->live_consensus_valid_after = ns->valid_after;
}

// Installs `ri` without taking ownership. The descriptor it replaces is not freed but handed back
// through `ri_old_out`, or null if there was none.
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out)
{
  zub_require(ri);
  init_nodelist();
  node_t *node = node_get_or_create(ri->cache_info.identity_digest);
  // Unfile under the old key before the descriptor changes; otherwise the add below would see the
  // node as filed and keep the old key.
  node_remove_from_ed25519_map(node);
  const bool had_router = node->ri != nullptr;
  if (node->ri) {
    if (!routers_have_same_or_addrs(node->ri, ri)) {
      node->last_reachable = node->last_reachable6 = 0;
      // -1 makes the check further down look the country up again; with unchanged addresses the
      // known country is kept.
      node->country = -1;
    }
    if (ri_old_out)
      *ri_old_out = node->ri;
  } else if (ri_old_out) {
    *ri_old_out = nullptr;
  }
  node->ri = ri;
  node_add_to_ed25519_map(node);
  if (node->country == -1)
    node_set_country(node);

  // An authority judges a relay when its first descriptor arrives; replacing a descriptor does not
  // set the flags again here.
  if (authdir_mode(get_options()) && !had_router) {
    const char *discard = nullptr;
    const uint32_t status = hooks.dirserv_router_get_status(ri, &discard, LOG_INFO);
    hooks.dirserv_set_node_flags_from_authoritative_status(node, status);
  }
  if (node->rs && node->rs->pv.supports_v3_hsdir) {
    if (const networkstatus_t *ns = networkstatus_get_latest_consensus())
      node_set_hsdir_index(node, ns);
  }
  node_add_to_address_set(node);
  return node;
}

void nodelist_remove_routerinfo(routerinfo_t *ri)
{
  node_t *node = node_find(ri->cache_info.identity_digest);
  // If a newer descriptor has already taken the slot, there is nothing to remove.
  if (!node || node->ri != ri)
    return;
  node->ri = nullptr;
  // The descriptor was the last document that justified the node. `ri` itself is not freed.
  if (!node->rs) {
    nodelist_drop_node(node, 1);
    node_free(node);
  }
  // A node that keeps its consensus entry stays filed under its old
  // Ed25519 key until its documents change again.
}

// Returns the node that took `md`, or null when no microdesc consensus is known, none of its
// entries names this digest, or the entry has no node.
node_t *nodelist_add_microdesc(microdesc_t *md)
{
  const networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  if (!ns)
    return nullptr;
  init_nodelist();
  const routerstatus_t *rs = router_get_mutable_consensus_status_by_descriptor_digest(
      const_cast<networkstatus_t *>(ns), reinterpret_cast<const char *>(md->digest));
  // The entry map is keyed by the digest's first 20 bytes.
  if (!rs || !zub_memeq(rs->descriptor_digest, md->digest, DIGEST256_LEN))
    return nullptr;
  node_t *node = node_find(rs->identity_digest);
  if (!node)
    return nullptr;
  node_remove_from_ed25519_map(node);
  node_set_md(node, md);
  if (rs->pv.supports_v3_hsdir)
    node_set_hsdir_index(node, ns);
  node_add_to_ed25519_map(node);
  node_add_to_address_set(node);
  return node;
}

void nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md)
{
  node_t *node = node_find(identity_digest);
  if (!node || node->md != md)
    return;
  node_set_md(node, nullptr);
  // The descriptor may still supply a key, and then the node stays filed; without any key it must
  // leave the map.
  if (!node_get_ed25519_id(node))
    node_remove_from_ed25519_map(node);
}

// Walks the whole list. The caller frees the returned list, which may be empty but is never null,
// and must not free the nodes in it.
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md)
{
  smartlist_t *result = smartlist_new();
  if (!the_nodelist)
    return result;
  SMARTLIST_FOREACH(the_nodelist->nodes, node_t *, node,
                    if (node->md == md) smartlist_add(result, node));
  return result;
}

// Frees every node with neither a descriptor nor a consensus entry, then checks the whole list.
// Node pointers held across this call may dangle.
void nodelist_purge(void)
{
  if (!the_nodelist)
    return;
  for (node_t **pos = HT_START(&the_nodelist->nodes_by_id); pos;) {
    node_t *node = *pos;
    if (node->md && !node->rs) {
      // A microdescriptor is of no use without the entry that names it.
      node_remove_from_ed25519_map(node);
      node_set_md(node, nullptr);
      // The descriptor, if there is one, may still give a key to file the node under.
      node_add_to_ed25519_map(node);
    }
    if (node->ri || node->rs) {
      pos = HT_NEXT(&the_nodelist->nodes_by_id, pos);
      continue;
    }
    // Unlinks the node and steps on in one move, while its link is still readable. That is why
    // nodelist_drop_node is told not to touch this map: a second removal would find nothing and
    // fail its check.
    pos = HT_NEXT_RMV(&the_nodelist->nodes_by_id, pos);
    nodelist_drop_node(node, 0);
    node_free(node);
  }
  nodelist_assert_ok();
}

void nodelist_ensure_freshness(const networkstatus_t *ns)
{
  zub_require(ns);
  if (!the_nodelist)
    return;
  // Any difference triggers a rebuild, whether `ns` is newer or older.
  if (the_nodelist->live_consensus_valid_after != ns->valid_after) {
    log_info(LD_GENERAL, "Nodelist was not fresh: rebuilding. (%d / %d)",
             int(the_nodelist->live_consensus_valid_after), int(ns->valid_after));
    nodelist_set_consensus(ns);
  }
}

// ---- Lookups ----

node_t *node_get_mutable_by_id(const char *identity_digest)
{
  return node_find(identity_digest);
}

const node_t *node_get_by_id(const char *identity_digest)
{
  return node_find(identity_digest);
}

// Finds only nodes filed in the Ed25519 map. A relay whose key was already claimed by another is
// not there, and the first claimant is returned instead.
node_t *node_get_mutable_by_ed25519_id(const ed25519_public_key_t *ed_id)
{
  if (zub_bug_if(!ed_id) || zub_bug_if(ed25519_public_key_is_zero(ed_id)))
    return nullptr;
  if (!the_nodelist)
    return nullptr;
  node_t search;
  search.ed25519_id = *ed_id;
  return HT_FIND(&the_nodelist->nodes_by_ed_id, &search);
}

const node_t *node_get_by_ed25519_id(const ed25519_public_key_t *ed_id)
{
  return node_get_mutable_by_ed25519_id(ed_id);
}

const node_t *node_get_by_hex_id(const char *hex_id, unsigned flags)
{
  (void)flags;
  char digest[DIGEST_LEN];
  char qualifier = 0;
  char nickname[MAX_NICKNAME_LEN + 1];
  if (hex_digest_nickname_decode(hex_id, digest, &qualifier, nickname) != 0)
    return nullptr;
  // No relay is a named relay any more.
  if (qualifier == '=')
    return nullptr;
  // The decoded nickname is not compared with the node's; the digest alone decides.
  return node_find(digest);
}

// Tries the text as a hex identity first, then as a nickname regardless of case. Among several
// matches the first in list order wins, and that order can change when a node is dropped.
const node_t *node_get_by_nickname(const char *nickname, unsigned flags)
{
  const bool warn = !(flags & NICKNAME_LOOKUP_NO_WARN);
  if (!the_nodelist || !nickname)
    return nullptr;
  if (const node_t *node = node_get_by_hex_id(nickname, flags))
    return node;
  // Many relays can share this name, so it identifies none of them.
  if (!strcasecmp(nickname, "Unnamed"))
    return nullptr;

  smartlist_t *matches = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (the_nodelist->nodes, node_t *, node) {
    const char *name = node_get_nickname(node);
    if (name && !strcasecmp(name, nickname))
      smartlist_add(matches, node);
  } SMARTLIST_FOREACH_END(node);

  if (smartlist_len(matches) > 1 && warn) {
    // All matches are marked, and the warning is given if at least one was new. Repeated lookups
    // stay quiet until another relay with the same name turns up.
    bool any_unwarned = false;
    SMARTLIST_FOREACH_BEGIN (matches, node_t *, node) {
      if (!node->name_lookup_warned) {
        node->name_lookup_warned = 1;
        any_unwarned = true;
      }
    } SMARTLIST_FOREACH_END(node);
    if (any_unwarned)
      log_warn(LD_CONFIG,
               "There are multiple matches for the name %s, but none is listed as Named in the "
               "directory consensus. Choosing one arbitrarily.",
               nickname);
  } else if (smartlist_len(matches) == 1 && warn) {
    auto *node = static_cast<node_t *>(smartlist_get(matches, 0));
    if (!node->name_lookup_warned) {
      char fp[HEX_DIGEST_LEN + 1];
      base16_encode(fp, sizeof(fp), node->identity, DIGEST_LEN);
      log_warn(LD_CONFIG,
               "You specified a relay \"%s\" by name, but nicknames can be used by any relay, "
               "not just the one you meant. To make sure you get the same relay in the future, "
               "refer to it by key, as \"$%s\".",
               nickname, fp);
      node->name_lookup_warned = 1;
    }
  }
  const node_t *result =
      smartlist_len(matches) ? static_cast<const node_t *>(smartlist_get(matches, 0)) : nullptr;
  smartlist_free(matches);
  return result;
}

// A Bloom filter answers, so 1 may be wrong while 0 means the address was not added since the last
// rebuild.
int nodelist_probably_contains_address(const zub_addr_t *addr)
{
  if (zub_bug_if(!addr))
    return 0;
  if (!the_nodelist || !the_nodelist->node_addrs)
    return 0;
  return address_set_probably_contains(the_nodelist->node_addrs, addr);
}

// ---- Status changes ----

void router_set_status(const char *digest, int up)
{
  zub_require(digest);
  SMARTLIST_FOREACH(router_get_fallback_dir_servers_mutable(), dir_server_t *, d,
                    if (zub_memeq(d->digest, digest, DIGEST_LEN)) d->is_running = up);
  SMARTLIST_FOREACH(router_get_trusted_dir_servers_mutable(), dir_server_t *, d,
                    if (zub_memeq(d->digest, digest, DIGEST_LEN)) d->is_running = up);
  node_t *node = node_find(digest);
  if (node) {
    if (!up && nodelist_hooks()->router_digest_is_me(digest) && !get_options()->DisableNetwork)
      log_warn(LD_NET, "We just marked ourself as down. Are your external addresses reachable?");
    if (bool(node->is_running) != bool(up))
      router_dir_info_changed();
    // The field is one bit wide, so storing `up` directly would turn a value of 2 into 0.
    node->is_running = up ? 1 : 0;
  }
}

// ---- Consistency ----

void nodelist_assert_ok(void)
{
  if (!the_nodelist)
    return;
  nodelist_t *nl = the_nodelist;

  // 1. Every descriptor is the ri of the node of its identity, and no node
  // holds two (a node has one slot, so two nodes sharing one would show).
  SMARTLIST_FOREACH_BEGIN (nl->nodes, const node_t *, node) {
    if (node->ri) {
      zub_require(zub_memeq(node->ri->cache_info.identity_digest, node->identity, DIGEST_LEN));
      zub_require(node_find(node->ri->cache_info.identity_digest) == node);
    }
  } SMARTLIST_FOREACH_END(node);
  // And from the router list's side: every current descriptor is at home
  // in the node of its identity.
  if (const routerlist_t *rl = router_get_routerlist_if_exists()) {
    SMARTLIST_FOREACH_BEGIN (rl->routers, const routerinfo_t *, ri) {
      const node_t *node = node_find(ri->cache_info.identity_digest);
      zub_require(node);
      zub_require(node->ri == ri);
    } SMARTLIST_FOREACH_END(ri);
  }

  // 2. Every entry of the latest consensus is the rs of its node; with the
  // microdesc flavour the node holds exactly the cached microdescriptor.
  if (const networkstatus_t *ns = networkstatus_get_latest_consensus()) {
    // Two entries with the same identity would fail here, as the node can point at only one of
    // them.
    SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, const routerstatus_t *, rs) {
      const node_t *node = node_find(rs->identity_digest);
      zub_require(node);
      zub_require(node->rs == rs);
      if (ns->flavor == FLAV_MICRODESC) {
        const microdesc_t *md = microdesc_cache_lookup_by_digest256(nullptr, rs->descriptor_digest);
        zub_require(node->md == md);
        if (md)
          zub_require(md->held_by_nodes >= 1);
      }
    } SMARTLIST_FOREACH_END(rs);
  }

  // 3. Every listed node has a document and knows its place.
  SMARTLIST_FOREACH_BEGIN (nl->nodes, const node_t *, node) {
    zub_require(node->ri || node->rs);
    // `node_sl_idx` is the loop's own position counter.
    zub_require(node->nodelist_idx == node_sl_idx);
  } SMARTLIST_FOREACH_END(node);

  // 4. The Ed25519 map and the nodes agree.
  SMARTLIST_FOREACH_BEGIN (nl->nodes, node_t *, node) {
    if (!ed25519_public_key_is_zero(&node->ed25519_id))
      zub_require(HT_FIND(&nl->nodes_by_ed_id, node) == node);
  } SMARTLIST_FOREACH_END(node);
  // The loop above starts from the nodes; this one starts from the map and shows that each filed
  // node is the one its key leads to.
  for (node_t **pos = HT_START(&nl->nodes_by_ed_id); pos; pos = HT_NEXT(&nl->nodes_by_ed_id, pos))
    zub_require(HT_FIND(&nl->nodes_by_ed_id, *pos) == *pos);

  // 5. The sizes agree.
  zub_require(smartlist_len(nl->nodes) == int(HT_SIZE(&nl->nodes_by_id)));
  // Nodes without a usable key are not in the Ed25519 map, so it may be smaller: three nodes of
  // which two have keys give 3, 3 and 2.
  zub_require(smartlist_len(nl->nodes) >= int(HT_SIZE(&nl->nodes_by_ed_id)));
}
