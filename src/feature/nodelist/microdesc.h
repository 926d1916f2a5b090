#pragma once
// The microdescriptor cache as the rest of the network view sees it: the
// in-memory map keyed by digest with the hold counts the node list keeps,
// its files ("cached-microdescs", mapped, and the ".new" journal appended
// to), which microdescriptors to fetch, and which flavour this process uses.

#include <cstdint>

#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/ht.h"

struct digest256map_t;
struct or_options_t;
struct smartlist_t;
struct zub_mmap_t;

int we_use_microdescriptors_for_circuits(const or_options_t *options);
// The flavour whose consensus this process builds circuits from.
consensus_flavor_t usable_consensus_flavor(void);
// Serving directory data, FetchUselessDescriptors, or using the kind.
int we_fetch_microdescriptors(const or_options_t *options);
int we_fetch_router_descriptors(const or_options_t *options);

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

// The process cache, created (and read from disk) on first use.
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
// Parses [s, eos) and adds what parsed. listed_at (-1: none) stamps them.
// With `requested_digests256` (owned 32-byte digests) only requested ones
// are kept, and the list keeps only the digests still missing; a requested
// one that did not parse marks its consensus entry never downloadable.
// SAVED_NOWHERE text is appended to the journal unless `no_save`.
[[nodiscard]] smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s,
                                                   const char *eos, saved_location_t where,
                                                   int no_save, time_t listed_at,
                                                   smartlist_t *requested_digests256);
// Raises last_listed of every cached one the reasonably live microdesc
// consensus names to its valid-after time.
void update_microdescs_from_networkstatus(time_t now);
// Frees those last listed before `cutoff` (<= 0: a week ago) that no node
// holds; only with a reasonably live microdesc consensus unless `force`.
void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff, int force);
// Cleans, then rewrites the cache file from the map when enough of the
// files is dead or journal (always with `force`), and empties the journal.
// Until the new file is in place and mapped nothing in memory or in the
// journal changes, so a failure (-1) loses nothing. Null: the process cache.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
// Clears, reads both files (cutting a torn tail off the journal), rebuilds.
int microdesc_cache_reload(microdesc_cache_t *cache);
// Takes every microdescriptor out of the map and frees it.
void microdesc_cache_clear(microdesc_cache_t *cache);
// Drops its text: held without a body until fetched again.
void microdesc_wipe_body(microdesc_t *md);
// Pointers to the digests of the entries of `ns` (microdesc flavour) that
// are not cached, not all zero, not in `skip`, and with
// `downloadable_only` ready to fetch now.
[[nodiscard]] smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns,
                                                            microdesc_cache_t *cache,
                                                            int downloadable_only,
                                                            digest256map_t *skip);
// Fetches the missing microdescriptors of the usable consensus.
void update_microdesc_downloads(time_t now);
// Directory servers (20-byte identities) that served outdated
// microdescriptor information lately; authorities are never listed.
void microdesc_note_outdated_dirserver(const char *relay_digest);
int microdesc_relay_is_outdated_dirserver(const char *relay_digest);
void microdesc_reset_outdated_dirservers_list(void);
// Clears and frees the process cache.
void microdesc_free_all(void);
// Fatal unless every cached microdescriptor's held_by_nodes is the number
// of nodes using it.
void microdesc_check_counts(void);
