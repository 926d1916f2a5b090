#include "feature/dirauth/voteflags.h"

#include <bsd/string.h>

#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/malloc/malloc.h"

void set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, const routerinfo_t *ri,
                                      time_t now, int listbadexits)
{
  (void)now;
  // exitsummary and the download schedule start empty too.
  std::memset(rs, 0, sizeof(*rs));
  rs->is_exit = node->is_exit;
  rs->is_stable = node->is_stable;
  rs->is_fast = node->is_fast;
  rs->is_flagged_running = node->is_running;
  rs->is_valid = node->is_valid;
  rs->is_possible_guard = node->is_possible_guard;
  rs->is_bad_exit = listbadexits && node->is_bad_exit;
  rs->is_hs_dir = node->is_hs_dir;
  strlcpy(rs->nickname, ri->nickname ? ri->nickname : "", sizeof(rs->nickname));
  std::memcpy(rs->identity_digest, node->identity, DIGEST_LEN);
  std::memcpy(rs->descriptor_digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
  rs->published_on = ri->cache_info.published_on;
  rs->addr = ri->addr;
  rs->or_port = ri->or_port;
  rs->dir_port = ri->dir_port;
  rs->is_v2_dir = ri->supports_tunnelled_dir_requests;
  rs->ipv6_addr = ri->ipv6_addr;
  rs->ipv6_orport = ri->ipv6_orport;
  rs->pv = ri->pv;
}

void dirserv_set_router_is_running(routerinfo_t *router, time_t now)
{
  (void)router;
  (void)now;
}

// Thresholds come from the authority's measured uptimes and speeds; until
// it keeps those there is nothing to compute and the line names none.
void dirserv_compute_bridge_flag_thresholds(void) {}

char *dirserv_get_flag_thresholds_line(void)
{
  return zub_strdup("");
}
