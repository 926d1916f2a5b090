// The node list. The documents it joins arrive with the router list and
// the microdescriptor cache; until then every node comes from a consensus.

#include "feature/nodelist/nodelist.h"

#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

namespace {
smartlist_t *the_nodes = nullptr;
}

const smartlist_t *nodelist_get_list(void)
{
  init_nodelist();
  return the_nodes;
}
void init_nodelist(void)
{
  if (!the_nodes)
    the_nodes = smartlist_new();
}
void nodelist_free_all(void)
{
  smartlist_free(the_nodes);
}
void nodelist_set_consensus(const networkstatus_t *ns) { (void)ns; }
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out)
{
  zub_require(ri);
  if (ri_old_out)
    *ri_old_out = nullptr;
  return nullptr;
}
void nodelist_remove_routerinfo(routerinfo_t *ri) { (void)ri; }
node_t *nodelist_add_microdesc(microdesc_t *md)
{
  (void)md;
  return nullptr;
}
void nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md)
{
  (void)identity_digest;
  (void)md;
}
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md)
{
  (void)md;
  return smartlist_new();
}
void nodelist_purge(void) {}
void nodelist_ensure_freshness(const networkstatus_t *ns) { zub_require(ns); }
void nodelist_refresh_countries(void) {}
void nodelist_assert_ok(void) {}
const node_t *node_get_by_id(const char *identity_digest) { return node_get_mutable_by_id(identity_digest); }
node_t *node_get_mutable_by_id(const char *identity_digest)
{
  (void)identity_digest;
  return nullptr;
}
const node_t *node_get_by_ed25519_id(const ed25519_public_key_t *ed_id) { return node_get_mutable_by_ed25519_id(ed_id); }
node_t *node_get_mutable_by_ed25519_id(const ed25519_public_key_t *ed_id)
{
  (void)ed_id;
  return nullptr;
}
const node_t *node_get_by_hex_id(const char *hex_id, unsigned flags)
{
  (void)hex_id;
  (void)flags;
  return nullptr;
}
const node_t *node_get_by_nickname(const char *nickname, unsigned flags)
{
  (void)nickname;
  (void)flags;
  return nullptr;
}
int nodelist_probably_contains_address(const zub_addr_t *addr) { (void)addr; return 0; }
void router_set_status(const char *digest, int up) { (void)digest; (void)up; }
