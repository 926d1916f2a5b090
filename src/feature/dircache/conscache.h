#pragma once
// The consensus cache store: labelled files in one cache subdirectory, each
// a list of "key value" labels and a body, held as reference-counted
// entries whose bodies are mapped on demand. The cache's own list holds one
// reference to every entry it knows; a file is unmapped once only the cache
// holds its entry (at once when marked for aggressive release, otherwise by
// the lazy pass), and deleted once it is both marked for removal and unused.
// Main thread only: worker threads get copies of bodies, never entries.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/container/handles.h"
#include "lib/malloc/malloc.h"

struct config_line_t;
struct sandbox_cfg_t;
struct smartlist_t;
struct storage_dir_t;
struct zub_mmap_t;
struct consensus_cache_entry_t;

ZUB_HANDLE_TYPES(consensus_cache_entry, consensus_cache_entry_t)

#define CCE_MAGIC 0x17162253u

struct consensus_cache_t {
  storage_dir_t *dir;
  smartlist_t *entries;  // consensus_cache_entry_t, each holding one reference
  unsigned max_entries;
};

struct consensus_cache_entry_t {
  uint32_t magic;
  consensus_cache_entry_handle_head_t *handle_head;
  int32_t refcnt;
  unsigned can_remove : 1;
  unsigned release_aggressively : 1;
  char *fname;
  config_line_t *labels;
  consensus_cache_t *in_cache;  // null once taken out of its cache
  // When the last outside user let go while the file stayed mapped;
  // TIME_MAX while in use or not mapped.
  time_t unused_since;
  zub_mmap_t *map;
  size_t bodylen;
  const uint8_t *body;  // within map, valid only while it is set
};

ZUB_HANDLE_FUNCS(consensus_cache_entry, consensus_cache_entry_t, handle_head)
#define consensus_cache_entry_handle_free(h) \
  FREE_AND_NULL(consensus_cache_entry_handle_free_, (h))

// Opens (making it private when missing) the subdirectory `subdir` of the
// cache directory for up to `max_entries` files and reads every file's
// labels; null when the directory cannot be used. The caller owns it.
[[nodiscard]] consensus_cache_t *consensus_cache_open(const char *subdir, int max_entries);
// Lets go of every entry (files stay on disk) and frees the cache; accepts
// null.
void consensus_cache_free_(consensus_cache_t *cache);
#define consensus_cache_free(c) FREE_AND_NULL(consensus_cache_free_, (c))
// Lets go of every entry, after deleting the removable unused ones.
void consensus_cache_clear(consensus_cache_t *cache);

// Files the directory's names for `cfg`. 0 or -1.
int consensus_cache_register_with_sandbox(consensus_cache_t *cache, sandbox_cfg_t **cfg);
// Unmaps every entry only the cache holds that has been unused since
// `cutoff` or longer.
void consensus_cache_unmap_lazy(consensus_cache_t *cache, time_t cutoff);
// Deletes the files of the entries marked for removal that nobody else
// holds; with `force`, also those somebody holds (their holders keep the
// entry, and its mapping if it had one, outside any cache).
void consensus_cache_delete_pending(consensus_cache_t *cache, int force);
// The number of files that may still be added: the limit minus the files
// there are (negative, after a bug report, when there are too many).
int consensus_cache_get_n_filenames_available(consensus_cache_t *cache);
// 0: files may be deleted while mapped, so the cache never holds more files
// than its limit.
int consensus_cache_may_overallocate(consensus_cache_t *cache);

// A new file of copies of `labels` and the `datalen` bytes of `data`; its
// entry with one reference for the caller (and one for the cache), or null
// when it could not be written.
[[nodiscard]] consensus_cache_entry_t *consensus_cache_add(consensus_cache_t *cache,
                                                           const config_line_t *labels,
                                                           const uint8_t *data, size_t datalen);

// Appends to `out` every entry not marked for removal whose first label
// named `key` is `value` (every such entry when `key` is null), in the
// cache's order. The cache keeps its references.
void consensus_cache_find_all(smartlist_t *out, consensus_cache_t *cache, const char *key,
                              const char *value);
// The first of them, or null.
consensus_cache_entry_t *consensus_cache_find_first(consensus_cache_t *cache, const char *key,
                                                    const char *value);
// Keeps only the entries of `lst` whose first label `key` is `value` (all
// of them when `key` is null); the order is not kept.
void consensus_cache_filter_list(smartlist_t *lst, const char *key, const char *value);

// The value of the entry's first label named `key`, or null; the entry
// owns it.
const char *consensus_cache_entry_get_value(const consensus_cache_entry_t *ent, const char *key);
const config_line_t *consensus_cache_entry_get_labels(const consensus_cache_entry_t *ent);

void consensus_cache_entry_incref(consensus_cache_entry_t *ent);
// One reference less (null is ignored); the last frees the entry.
void consensus_cache_entry_decref(consensus_cache_entry_t *ent);
void consensus_cache_entry_mark_for_removal(consensus_cache_entry_t *ent);
void consensus_cache_entry_mark_for_aggressive_release(consensus_cache_entry_t *ent);
// The body and its length, mapping the file when needed: valid while the
// caller holds its reference. 0, or -1 when it cannot be mapped (also for an
// unmapped entry no longer in a cache).
int consensus_cache_entry_get_body(consensus_cache_entry_t *ent, const uint8_t **body_out,
                                   size_t *sz_out);
