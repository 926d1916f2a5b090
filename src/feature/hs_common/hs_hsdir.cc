#include "feature/hs_common/hs_hsdir.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_hsdir_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

namespace {

// base32 of the directory's identity (32 characters), then the request
// key, to the time of the last request.
strmap_t *last_hid_serv_requests_ = nullptr;
constexpr size_t HSDIR_ID_BASE32_LEN = 32;

strmap_t *get_last_hid_serv_requests(void)
{
  if (!last_hid_serv_requests_)
    last_hid_serv_requests_ = strmap_new();
  return last_hid_serv_requests_;
}

struct ring_node_t {
  const node_t *node;
  const routerstatus_t *rs;
};

const uint8_t *ring_index(const node_t *node, int for_fetching, int use_second)
{
  if (for_fetching)
    return node->hsdir_index.fetch;
  return use_second ? node->hsdir_index.store_second : node->hsdir_index.store_first;
}

bool has_zero_index(const node_t *node)
{
  static const uint8_t zero[DIGEST256_LEN] = {};
  return !memcmp(node->hsdir_index.fetch, zero, DIGEST256_LEN) ||
         !memcmp(node->hsdir_index.store_first, zero, DIGEST256_LEN) ||
         !memcmp(node->hsdir_index.store_second, zero, DIGEST256_LEN);
}

}  // namespace

void hs_get_responsible_hsdirs_internal(const networkstatus_t *c,
                                        const ed25519_public_key_t *blinded_pk,
                                        uint64_t time_period_num, int use_second_hsdir_index,
                                        int for_fetching, smartlist_t *responsible_dirs)
{
  zub_require(blinded_pk);
  zub_require(responsible_dirs);
  if (!c || !smartlist_len(c->routerstatus_list)) {
    log_warn(LD_REND,
             "No live consensus so we can't get the responsible hidden service directories.");
    return;
  }
  nodelist_ensure_freshness(c);

  std::vector<ring_node_t> ring;
  SMARTLIST_FOREACH_BEGIN (c->routerstatus_list, const routerstatus_t *, rs) {
    const node_t *node = node_get_by_id(rs->identity_digest);
    zub_require(node);
    if (!node_supports_v3_hsdir(node) || !rs->is_hs_dir)
      continue;
    if (!node_has_preferred_descriptor(node, 0)) {
      log_info(LD_GENERAL, "Node %s was found without hsdir index.", node_describe(node));
      continue;
    }
    if (zub_bug_if(has_zero_index(node))) {
      log_info(LD_GENERAL, "Node %s was found without hsdir index.", node_describe(node));
      continue;
    }
    ring.push_back({node, rs});
  }
  SMARTLIST_FOREACH_END(rs);
  if (ring.empty()) {
    log_warn(LD_REND, "No nodes found to be HSDir or supporting v3.");
    return;
  }

  auto position = [&](const ring_node_t &r) {
    return ring_index(r.node, for_fetching, use_second_hsdir_index);
  };
  std::sort(ring.begin(), ring.end(), [&](const ring_node_t &a, const ring_node_t &b) {
    return memcmp(position(a), position(b), DIGEST256_LEN) < 0;
  });

  const int n_replicas = hs_get_hsdir_n_replicas();
  const int spread = for_fetching ? hs_get_hsdir_spread_fetch() : hs_get_hsdir_spread_store();
  for (int replica = 1; replica <= n_replicas; ++replica) {
    uint8_t hs_index[DIGEST256_LEN];
    hs_build_hs_index(uint64_t(replica), blinded_pk, time_period_num, hs_index);
    auto first = std::lower_bound(ring.begin(), ring.end(), hs_index,
                                  [&](const ring_node_t &r, const uint8_t *idx) {
                                    return memcmp(position(r), idx, DIGEST256_LEN) < 0;
                                  });
    const size_t start = first == ring.end() ? 0 : size_t(first - ring.begin());
    size_t i = start;
    int n_added = 0;
    do {
      const routerstatus_t *rs = ring[i].rs;
      if (!smartlist_contains(responsible_dirs, rs)) {
        smartlist_add(responsible_dirs, const_cast<routerstatus_t *>(rs));
        ++n_added;
      }
      i = (i + 1) % ring.size();
    } while (n_added < spread && i != start);
  }
}

void hs_get_responsible_hsdirs(const ed25519_public_key_t *blinded_pk, uint64_t time_period_num,
                               int use_second_hsdir_index, int for_fetching,
                               smartlist_t *responsible_dirs)
{
  hs_get_responsible_hsdirs_internal(networkstatus_get_live_consensus(approx_time()), blinded_pk,
                                     time_period_num, use_second_hsdir_index, for_fetching,
                                     responsible_dirs);
}

time_t hs_lookup_last_hid_serv_request(const routerstatus_t *hs_dir, const char *req_key,
                                       time_t now, int set)
{
  zub_require(hs_dir);
  zub_require(req_key);
  char id_base32[HSDIR_ID_BASE32_LEN + 1];
  base32_encode(id_base32, sizeof(id_base32), hs_dir->identity_digest, DIGEST_LEN);
  char *key = nullptr;
  zub_asprintf(&key, "%s%s", id_base32, req_key);
  strmap_t *table = get_last_hid_serv_requests();
  time_t result = 0;
  if (set) {
    auto *t = zub_new_zero<time_t>();
    *t = now;
    zub_free_(strmap_set(table, key, t));
    result = now;
  } else if (const auto *t = static_cast<const time_t *>(strmap_get(table, key))) {
    result = *t;
  }
  zub_free(key);
  return result;
}

void hs_clean_last_hid_serv_requests(time_t now)
{
  const time_t cutoff = now - hs_hsdir_requery_period(get_options());
  STRMAP_FOREACH (get_last_hid_serv_requests(), key, time_t *, t) {
    if (*t < cutoff) {
      MAP_DEL_CURRENT(key);
      zub_free(t);
    }
  }
  MAP_FOREACH_END;
}

void hs_purge_hid_serv_from_last_hid_serv_requests(const char *req_key)
{
  zub_require(req_key);
  if (!last_hid_serv_requests_)
    return;
  const size_t req_len = strlen(req_key);
  STRMAP_FOREACH (last_hid_serv_requests_, key, time_t *, t) {
    if (strlen(key) >= HSDIR_ID_BASE32_LEN + req_len &&
        !strncmp(key + HSDIR_ID_BASE32_LEN, req_key, req_len)) {
      MAP_DEL_CURRENT(key);
      zub_free(t);
    }
  }
  MAP_FOREACH_END;
}

void hs_purge_last_hid_serv_requests(void)
{
  log_info(LD_REND, "Purging client last-HS-desc-request-time table");
  if (last_hid_serv_requests_)
    strmap_free(last_hid_serv_requests_, zub_free_);
}

routerstatus_t *hs_pick_hsdir_internal(smartlist_t *responsible_dirs, const char *req_key,
                                       time_t now)
{
  zub_require(responsible_dirs);
  zub_require(req_key);
  const or_options_t *options = get_options();
  const time_t requery = hs_hsdir_requery_period(options);
  hs_clean_last_hid_serv_requests(now);

  smartlist_t *usable = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (responsible_dirs, routerstatus_t *, dir) {
    const time_t last = hs_lookup_last_hid_serv_request(dir, req_key, 0, 0);
    const node_t *node = node_get_by_id(dir->identity_digest);
    if (last + requery >= now || !node || !node_has_preferred_descriptor(node, 0)) {
      SMARTLIST_DEL_CURRENT(responsible_dirs, dir);
      continue;
    }
    if (!routerset_contains_node(options->ExcludeNodes, node))
      smartlist_add(usable, dir);
  }
  SMARTLIST_FOREACH_END(dir);

  auto *pick = static_cast<routerstatus_t *>(smartlist_choose(usable));
  const int n_usable = smartlist_len(usable);
  const int n_staying = smartlist_len(responsible_dirs);
  if (!pick && !options->StrictNodes)
    pick = static_cast<routerstatus_t *>(smartlist_choose(responsible_dirs));
  smartlist_free(usable);
  smartlist_free(responsible_dirs);
  if (pick) {
    hs_lookup_last_hid_serv_request(pick, req_key, now, 1);
    return pick;
  }
  log_info(LD_REND,
           "Could not pick one of the responsible hidden service directories, because we "
           "requested them all recently without success.");
  if (options->StrictNodes && n_usable < n_staying)
    log_warn(LD_REND,
             "Could not pick a hidden service directory for the requested hidden service: "
             "they are all either down or excluded, and StrictNodes is set.");
  return nullptr;
}

routerstatus_t *hs_pick_hsdir(smartlist_t *responsible_dirs, const char *req_key)
{
  return hs_pick_hsdir_internal(responsible_dirs, req_key, time(nullptr));
}
