#pragma once
// The microdescriptor cache as the rest of the network view sees it: the
// in-memory map keyed by digest, which flavour this process uses, and the
// hold counts the node list keeps. The cache files come later.

#include <cstdint>

#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/ht.h"

struct or_options_t;
struct smartlist_t;
struct zub_mmap_t;

int we_use_microdescriptors_for_circuits(const or_options_t *options);
// The flavour whose consensus this process builds circuits from.
consensus_flavor_t usable_consensus_flavor(void);

uint64_t microdesc_hash_(const microdesc_t *md);
bool microdesc_eq_(const microdesc_t *a, const microdesc_t *b);
struct microdesc_map : ht_head<microdesc_t, &microdesc_t::node, microdesc_hash_, microdesc_eq_> {};

struct microdesc_cache_t {
  microdesc_map map;  // owns every microdescriptor in it
  char *cache_fname;
  char *journal_fname;
  zub_mmap_t *cache_content;
  size_t journal_len;
  size_t bytes_dropped;
  uint64_t total_len_seen;
  int n_seen;
  int is_loaded;
};

// The process cache, created on first use.
microdesc_cache_t *get_microdesc_cache(void);
// The same, never reading the disk.
microdesc_cache_t *get_microdesc_cache_noload(void);
// The cached microdescriptor with that 32-byte digest, or null. A null
// cache means the process cache (null when there is none).
microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache, const char *d);
// Takes ownership of every element of `descriptors`: one whose digest is
// already cached only raises the held one's last_listed and is freed; the
// others join the map. Returns a new list of those added; with a latest
// consensus of the microdesc flavour they are also given to the node list.
[[nodiscard]] smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache,
                                                        smartlist_t *descriptors,
                                                        saved_location_t where, int no_save);
// Takes every microdescriptor out of the map and frees it.
void microdesc_cache_clear(microdesc_cache_t *cache);
// Clears and frees the process cache.
void microdesc_free_all(void);
// Fatal unless every cached microdescriptor's held_by_nodes is the number
// of nodes using it.
void microdesc_check_counts(void);
