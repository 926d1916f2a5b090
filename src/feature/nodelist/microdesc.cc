#include "feature/nodelist/microdesc.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {
microdesc_cache_t *the_microdesc_cache = nullptr;
}

int we_use_microdescriptors_for_circuits(const or_options_t *options)
{
  // "auto" (-1) counts as on until the cache decides per role.
  return options->UseMicrodescriptors != 0;
}

consensus_flavor_t usable_consensus_flavor(void)
{
  return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC : FLAV_NS;
}

uint64_t microdesc_hash_(const microdesc_t *md)
{
  return siphash24g(md->digest, DIGEST256_LEN);
}

bool microdesc_eq_(const microdesc_t *a, const microdesc_t *b)
{
  return zub_memeq(a->digest, b->digest, DIGEST256_LEN);
}

microdesc_cache_t *get_microdesc_cache_noload(void)
{
  if (!the_microdesc_cache) {
    auto *cache = static_cast<microdesc_cache_t *>(zub_malloc_zero(sizeof(microdesc_cache_t)));
    HT_INIT(&cache->map);
    // The file paths are set with the cache files themselves.
    the_microdesc_cache = cache;
  }
  return the_microdesc_cache;
}

microdesc_cache_t *get_microdesc_cache(void)
{
  // Reading the cache files joins here with them.
  microdesc_cache_t *cache = get_microdesc_cache_noload();
  cache->is_loaded = 1;
  return cache;
}

microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache, const char *d)
{
  if (!cache)
    cache = the_microdesc_cache;
  if (!cache)
    return nullptr;
  microdesc_t search;
  memcpy(search.digest, d, DIGEST256_LEN);
  return HT_FIND(&cache->map, &search);
}

smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache, smartlist_t *descriptors,
                                          saved_location_t where, int no_save)
{
  smartlist_t *added = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (descriptors, microdesc_t *, md) {
    microdesc_t *held = HT_FIND(&cache->map, md);
    if (held) {
      if (md->last_listed > held->last_listed)
        held->last_listed = md->last_listed;
      microdesc_free(md);
      continue;
    }
    md->saved_location = where;
    md->no_save = no_save ? 1 : 0;
    HT_INSERT(&cache->map, md);
    md->held_in_map = 1;
    smartlist_add(added, md);
    ++cache->n_seen;
    cache->total_len_seen += md->bodylen;
  } SMARTLIST_FOREACH_END(md);
  smartlist_free(descriptors);

  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (ns && ns->flavor == FLAV_MICRODESC)
    SMARTLIST_FOREACH(added, microdesc_t *, md, nodelist_add_microdesc(md));
  if (smartlist_len(added))
    router_dir_info_changed();
  return added;
}

void microdesc_cache_clear(microdesc_cache_t *cache)
{
  if (!cache)
    return;
  for (microdesc_t **pos = HT_START(&cache->map); pos;) {
    microdesc_t *md = *pos;
    pos = HT_NEXT_RMV(&cache->map, pos);
    md->held_in_map = 0;
    if (md->held_by_nodes) {
      // Nodes must not keep pointing at a freed record.
      smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
      SMARTLIST_FOREACH(nodes, node_t *, node, nodelist_remove_microdesc(node->identity, md));
      smartlist_free(nodes);
    }
    microdesc_free(md);
  }
  HT_CLEAR(&cache->map);
  if (cache->cache_content) {
    if (zub_munmap_file(cache->cache_content) < 0)
      log_warn(LD_DIR, "zub_munmap_file() failed clearing microdesc cache; we are probably about "
                       "to leak memory.");
    cache->cache_content = nullptr;
  }
  cache->bytes_dropped = 0;
  cache->total_len_seen = 0;
  cache->n_seen = 0;
}

void microdesc_free_all(void)
{
  if (!the_microdesc_cache)
    return;
  microdesc_cache_clear(the_microdesc_cache);
  zub_free(the_microdesc_cache->cache_fname);
  zub_free(the_microdesc_cache->journal_fname);
  zub_free(the_microdesc_cache);
  the_microdesc_cache = nullptr;
}

void microdesc_check_counts(void)
{
  if (!the_microdesc_cache)
    return;
  for (microdesc_t **pos = HT_START(&the_microdesc_cache->map); pos;
       pos = HT_NEXT(&the_microdesc_cache->map, pos)) {
    const microdesc_t *md = *pos;
    unsigned found = 0;
    SMARTLIST_FOREACH(const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node, if (node->md == md) ++found);
    zub_require(found == md->held_by_nodes);
  }
}
