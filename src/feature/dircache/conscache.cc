/*
 * Keeps the labels of every cached file in memory and maps bodies when they are asked for. Opening
 * scans the directory into entries; adding writes a file first and then creates its entry. Lookups
 * lend entries without adding references, and the reference count, together with the `in_cache`
 * link, decides whether a release leaves the entry idle in the cache or frees it. Idle mappings
 * and files marked for removal are dealt with by separate passes that the owner of the cache
 * calls.
 */
#include "feature/dircache/conscache.h"

#include <cerrno>
#include <cstring>

#include "app/config/options.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/mmap.h"
#include "lib/fs/storagedir.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Resets the idle time even when nothing is mapped. `body` points into the mapping, so it is
// cleared along with it.
void consensus_cache_entry_unmap(consensus_cache_entry_t *ent)
{
  ent->unused_since = TIME_MAX;
  if (!ent->map)
    return;
  zub_munmap_file(ent->map);
  ent->map = nullptr;
  ent->body = nullptr;
  ent->bodylen = 0;
}

// Asks for no labels, as the entry already has them. On failure `map` stays null, which is how the
// caller learns of it.
void consensus_cache_entry_map(consensus_cache_t *cache, consensus_cache_entry_t *ent)
{
  if (ent->map)
    return;
  ent->map = storage_dir_map_labeled(cache->dir, ent->fname, nullptr, &ent->body, &ent->bodylen);
  ent->unused_since = TIME_MAX;
}

// Takes over `labels` but copies `fname`. `refcnt` must include the cache's own reference, since
// the entry joins the cache's list here: 1 from a scan, 2 when a caller gets the entry too.
consensus_cache_entry_t *entry_new(consensus_cache_t *cache, const char *fname,
                                   config_line_t *labels, int32_t refcnt)
{
  auto *ent = zub_new_zero<consensus_cache_entry_t>();
  ent->magic = CCE_MAGIC;
  ent->fname = zub_strdup(fname);
  ent->labels = labels;
  ent->refcnt = refcnt;
  ent->in_cache = cache;
  ent->unused_since = TIME_MAX;
  smartlist_add(cache->entries, ent);
  return ent;
}

void consensus_cache_rescan(consensus_cache_t *cache)
{
  if (cache->entries)
    consensus_cache_clear(cache);
  cache->entries = smartlist_new();
  const smartlist_t *listed = storage_dir_list(cache->dir);
  // An unreadable listing leaves an empty but usable list of entries.
  if (!listed)
    return;
  // Removing a damaged file changes the directory's list.
  smartlist_t *names = smartlist_new();
  for (const char *fname : smartlist_range<const char>(listed))
    smartlist_add_strdup(names, fname);
  for (char *fname : smartlist_range<char>(names)) {
    config_line_t *labels = nullptr;
    const uint8_t *body = nullptr;
    size_t bodylen = 0;
    zub_mmap_t *map = storage_dir_map_labeled(cache->dir, fname, &labels, &body, &bodylen);
    if (!map) {
      // Saved first, because logging and removal may change errno.
      const int e = errno;
      // These two codes mean the content itself is unusable. After any other error the file stays
      // on disk, without an entry.
      if (e == ERANGE || e == EINVAL) {
        log_warn(LD_FS, "Found %s file %s in consensus cache; removing it.",
                 e == ERANGE ? "empty" : "misformatted", escaped(fname));
        storage_dir_remove_file(cache->dir, fname);
      } else {
        log_warn(LD_FS, "Unable to map file %s from consensus cache: %s", escaped(fname),
                 strerror(e));
      }
      continue;
    }
    // Bodies are mapped again when someone reads them.
    zub_munmap_file(map);
    (void)entry_new(cache, fname, labels, 1);
  }
  SMARTLIST_FOREACH(names, char *, s, zub_free(s));
  smartlist_free(names);
}

// `value` must not be null when `key` is given. An entry lacking the label does not match.
bool entry_matches(const consensus_cache_entry_t *ent, const char *key, const char *value)
{
  if (!key)
    return true;
  const char *v = consensus_cache_entry_get_value(ent, key);
  return v && !strcmp(v, value);
}

}  // namespace

consensus_cache_t *consensus_cache_open(const char *subdir, int max_entries)
{
  char *directory = get_cachedir_fname(subdir);
  storage_dir_t *dir = storage_dir_new(directory, max_entries);
  zub_free(directory);
  if (!dir)
    return nullptr;
  auto *cache = zub_new_zero<consensus_cache_t>();
  cache->dir = dir;
  cache->max_entries = unsigned(max_entries);
  consensus_cache_rescan(cache);
  return cache;
}

void consensus_cache_clear(consensus_cache_t *cache)
{
  if (!cache->entries)
    return;
  // Must run while the entries still point to this cache, which the pass checks.
  consensus_cache_delete_pending(cache, 0);
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(cache->entries)) {
    // Unlinking before the release matters: an entry with an outside holder drops from 2 to 1, and
    // a link still set would make that last reference look like the cache's own.
    ent->in_cache = nullptr;
    consensus_cache_entry_decref(ent);
  }
  smartlist_free(cache->entries);
}

void consensus_cache_free_(consensus_cache_t *cache)
{
  if (!cache)
    return;
  // Needs the directory object for deleting files, so it comes before that is freed.
  consensus_cache_clear(cache);
  storage_dir_free(cache->dir);
  zub_free(cache);
}

int consensus_cache_register_with_sandbox(consensus_cache_t *cache, sandbox_cfg_t **cfg)
{
  return storage_dir_register_with_sandbox(cache->dir, cfg);
}

consensus_cache_entry_t *consensus_cache_add(consensus_cache_t *cache,
                                             const config_line_t *labels, const uint8_t *data,
                                             size_t datalen)
{
  char *fname = nullptr;
  // Written before any entry exists, so a failed write leaves the list unchanged.
  if (storage_dir_save_labeled_to_file(cache->dir, labels, data, datalen, &fname) < 0)
    return nullptr;
  consensus_cache_entry_t *ent = entry_new(cache, fname, config_lines_dup(labels), 2);
  zub_free(fname);
  return ent;
}

// The entries are borrowed: a caller that keeps one must take its own reference.
void consensus_cache_find_all(smartlist_t *out, consensus_cache_t *cache, const char *key,
                              const char *value)
{
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(cache->entries))
    if (!ent->can_remove && entry_matches(ent, key, value))
      smartlist_add(out, ent);
}

consensus_cache_entry_t *consensus_cache_find_first(consensus_cache_t *cache, const char *key,
                                                    const char *value)
{
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(cache->entries))
    if (!ent->can_remove && entry_matches(ent, key, value))
      return ent;
  return nullptr;
}

// Drops pointers from the list and leaves reference counts alone.
void consensus_cache_filter_list(smartlist_t *lst, const char *key, const char *value)
{
  if (zub_bug_if(!lst) || !key)
    return;
  SMARTLIST_FOREACH_BEGIN(lst, consensus_cache_entry_t *, ent) {
    if (!entry_matches(ent, key, value))
      SMARTLIST_DEL_CURRENT(lst, ent);
  } SMARTLIST_FOREACH_END(ent);
}

const char *consensus_cache_entry_get_value(const consensus_cache_entry_t *ent, const char *key)
{
  const config_line_t *line = config_line_find(ent->labels, key);
  return line ? line->value : nullptr;
}

const config_line_t *consensus_cache_entry_get_labels(const consensus_cache_entry_t *ent)
{
  return ent->labels;
}

// Clearing the idle time tells the lazy pass that the entry is in use again.
void consensus_cache_entry_incref(consensus_cache_entry_t *ent)
{
  if (zub_bug_if(ent->magic != CCE_MAGIC))
    return;
  ++ent->refcnt;
  ent->unused_since = TIME_MAX;
}

// A newly added entry starts at 2. Its caller's release brings it to 1, where it stays in the
// cache, idle; the cache's own release, made after unlinking, brings it to 0 and frees it.
void consensus_cache_entry_decref(consensus_cache_entry_t *ent)
{
  if (!ent)
    return;
  if (zub_bug_if(ent->magic != CCE_MAGIC) || zub_bug_if(ent->refcnt <= 0))
    return;
  --ent->refcnt;
  if (ent->refcnt == 1 && ent->in_cache) {
    // Only the cache holds it now.
    if (ent->map) {
      if (ent->release_aggressively)
        consensus_cache_entry_unmap(ent);
      else
        ent->unused_since = approx_time();
    }
    return;
  }
  // A count of 1 gets here when the entry has left its cache: the remaining reference is an
  // outside holder's, so the mapping must stay.
  if (ent->refcnt > 0)
    return;
  consensus_cache_entry_unmap(ent);
  zub_free(ent->fname);
  config_free_lines(ent->labels);
  consensus_cache_entry_handles_clear(ent);
  memwipe(ent, 0, sizeof(*ent));
  zub_free(ent);
}

// Hides the entry from both lookups at once; the file goes in a later
// consensus_cache_delete_pending.
void consensus_cache_entry_mark_for_removal(consensus_cache_entry_t *ent)
{
  ent->can_remove = 1;
}

// Takes effect at the release that leaves the cache as sole holder, not now.
void consensus_cache_entry_mark_for_aggressive_release(consensus_cache_entry_t *ent)
{
  ent->release_aggressively = 1;
}

int consensus_cache_entry_get_body(consensus_cache_entry_t *ent, const uint8_t **body_out,
                                   size_t *sz_out)
{
  if (zub_bug_if(ent->magic != CCE_MAGIC))
    return -1;
  // An existing mapping is served even after the entry left its cache; a new one needs the cache's
  // directory. On failure the outputs are not written.
  if (!ent->map) {
    if (!ent->in_cache)
      return -1;
    consensus_cache_entry_map(ent->in_cache, ent);
    if (!ent->map)
      return -1;
  }
  *body_out = ent->body;
  *sz_out = ent->bodylen;
  return 0;
}

void consensus_cache_unmap_lazy(consensus_cache_t *cache, time_t cutoff)
{
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(cache->entries)) {
    zub_expect(ent->in_cache == cache);
    if (ent->refcnt > 1)
      continue;
    if (zub_bug_if(!ent->in_cache))
      continue;
    // Idle since 1000, an entry is unmapped with a cutoff of 1200 but not with 900. TIME_MAX keeps
    // entries that are not idle beyond any ordinary cutoff.
    if (ent->unused_since <= cutoff && ent->map)
      consensus_cache_entry_unmap(ent);
  }
}

void consensus_cache_delete_pending(consensus_cache_t *cache, int force)
{
  SMARTLIST_FOREACH_BEGIN(cache->entries, consensus_cache_entry_t *, ent) {
    zub_expect(ent->in_cache == cache);
    if (!force) {
      if (ent->refcnt > 1)
        continue;
      if (zub_bug_if(!ent->in_cache))
        continue;
    }
    if (!ent->can_remove)
      continue;
    if (zub_bug_if(ent->refcnt <= 0))
      continue;
    // Removed from the list and unlinked before the release. With the link gone, a sole cache
    // reference falls to 0 and frees the entry, while a forced removal leaves an outside holder
    // with a detached entry.
    SMARTLIST_DEL_CURRENT(cache->entries, ent);
    ent->in_cache = nullptr;
    // The release may free the entry, and its name with it.
    char *fname = zub_strdup(ent->fname);
    consensus_cache_entry_decref(ent);
    storage_dir_remove_file(cache->dir, fname);
    zub_free(fname);
  } SMARTLIST_FOREACH_END(ent);
}

int consensus_cache_get_n_filenames_available(consensus_cache_t *cache)
{
  zub_require(cache);
  // Counts files on disk, not entries, so a file that could not be mapped still takes a place. A
  // limit of 128 with 130 files gives -2.
  const smartlist_t *names = storage_dir_list(cache->dir);
  const int used = names ? smartlist_len(names) : 0;
  const int available = int(cache->max_entries) - used;
  zub_expect(available >= 0);
  return available;
}

int consensus_cache_may_overallocate(consensus_cache_t *cache)
{
  (void)cache;
  return 0;
}
