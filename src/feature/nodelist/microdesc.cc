/*
 * Keeps microdescriptors in a hash table keyed by their SHA-256 digest, backed by a memory-mapped
 * cache file and an append-only journal. New text is parsed, matched against what was requested,
 * appended to the journal and inserted, after which the node list is told. A rebuild writes the
 * table's savable records to a fresh cache file, points their bodies into the new mapping and
 * empties the journal; a reload reads the cache file first and the journal second. Each record's
 * saved_location tells whether its body lies in the mapping or on the heap, and everything that
 * frees or replaces a body depends on it. Records age by last_listed, which consensuses refresh
 * and cleaning compares with a cutoff. A separate list remembers relays that served outdated
 * microdescriptors.
 */
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/routerparse.h"
#include "app/config/config_services.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/protocol_warning.h"
#include "lib/string/util_string.h"
#include "lib/encoding/binascii.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/container/map.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace {
// Created by get_microdesc_cache_noload on first use and released by microdesc_free_all.
microdesc_cache_t *the_microdesc_cache = nullptr;
// Owned upper-case or lower-case-consistent hex identities as base16_encode writes them; null
// until the first relay is noted.
smartlist_t *outdated_dirserver_list = nullptr;

#define TOO_MANY_OUTDATED_DIRSERVERS 30
// Rebuilding costs a full rewrite: wait for this much journal first.
constexpr size_t MIN_JOURNAL_FOR_REBUILD = 16384;
// Seven days, 604800 seconds: the age limit when microdesc_cache_clean gets no cutoff of its own.
constexpr time_t MICRODESC_MAX_AGE = 7 * 24 * 60 * 60;
microdesc_hooks_t hooks;

// Writes one entry: the "@last-listed" line when known, then the body.
// Sets md->off to the body's position; returns the bytes written or -1.
ssize_t dump_microdescriptor(int fd, microdesc_t *md, size_t *annotation_len_out)
{
  *annotation_len_out = 0;
  // A wiped record has nothing to write, which counts as success with zero bytes.
  if (!md->body)
    return 0;
  size_t annotation_len = 0;
  if (md->last_listed) {
    char buf[ISO_TIME_LEN + 1];
    char annotation[ISO_TIME_LEN + 32];
    format_iso_time(buf, md->last_listed);
    int n = snprintf(annotation, sizeof(annotation), "@last-listed %s\n", buf);
    if (write_all_to_fd(fd, annotation, size_t(n)) < 0) {
      log_warn(LD_DIR, "Couldn't write microdescriptor annotation: %s", strerror(errno));
      return -1;
    }
    annotation_len = size_t(n);
  }
  // Taken after the annotation has gone out, so the offset points at the body itself and not at
  // the "@last-listed" line before it.
  md->off = zub_fd_getpos(fd);
  ssize_t written = write_all_to_fd(fd, md->body, md->bodylen);
  if (written != ssize_t(md->bodylen)) {
    log_warn(LD_DIR, "Couldn't dump microdescriptor (wrote %ld out of %lu): %s",
             long(written < 0 ? 0 : written), static_cast<unsigned long>(md->bodylen),
             strerror(errno));
    return -1;
  }
  *annotation_len_out = annotation_len;
  // Counts annotation and body together, so that the caller can add it to the journal length or
  // check it against its own count of the file.
  return ssize_t(annotation_len + md->bodylen);
}

// A consensus of the microdesc flavour fit for stamping and cleaning.
networkstatus_t *live_md_consensus(time_t now)
{
  return networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
}

// Cutting a journal back to its last whole entry. Every entry ends with a
// newline, so text that does not is a torn last entry, cut from where that
// entry begins (its annotation, or its "onion-key" line). Of text that
// ends in whole lines, what follows the last microdescriptor that parsed is
// cut too. A torn tail kept would swallow whatever is appended next.
bool line_starts_with(const char *text, size_t len, size_t at, const char *prefix)
{
  size_t n = strlen(prefix);
  return (at == 0 || text[at - 1] == '\n') && at + n <= len && !memcmp(text + at, prefix, n);
}

// Returns how many leading bytes hold untorn text. For "onion-key\nX\n@la" the last onion-key line
// is at 0 and an annotation begins at 12, so 12 bytes are kept. For "@last-listed
// T\nonion-key\nab" the key line is at 15 and nothing follows it that starts with "@", so the walk
// back over its annotation gives 0.
size_t journal_complete_entries(const char *text, size_t len)
{
  if (!len || text[len - 1] == '\n')
    return len;
  size_t key = len;
  for (size_t at = len; at-- > 0;)
    if (line_starts_with(text, len, at, "onion-key")) {
      key = at;
      break;
    }
  // No onion-key line at all means that not even one entry got as far as its body, so nothing is
  // worth keeping.
  if (key == len)
    return 0;
  // An annotation begun after the last onion-key line starts the torn entry.
  for (size_t at = key + 1; at < len; ++at)
    if (line_starts_with(text, len, at, "@"))
      return at;
  // Otherwise the torn entry is that onion-key's, with its annotations.
  size_t start = key;
  while (start > 0) {
    size_t prev = start - 1;  // the newline ending the line before
    while (prev > 0 && text[prev - 1] != '\n')
      --prev;
    if (text[prev] != '@')
      break;
    start = prev;
  }
  return start;
}

// The largest end offset among the parsed records, or 0 when none parsed. The offsets must count
// from the start of the journal text, since the result is used as a file length.
size_t journal_whole_end(const smartlist_t *mds)
{
  size_t end = 0;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(mds), const microdesc_t *, md) {
    end = std::max(end, size_t(md->off) + md->bodylen);
  } SMARTLIST_FOREACH_END(md);
  return end;
}
}  // namespace

int we_use_microdescriptors_for_circuits(const or_options_t *options)
{
  // "auto" (-1) counts as on until the cache decides per role.
  return options->UseMicrodescriptors != 0;
}

// Follows the same option test, so the setting -1 selects the microdesc flavour too.
consensus_flavor_t usable_consensus_flavor(void)
{
  return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC : FLAV_NS;
}

// Hash and equality read only the digest. That is what lets microdesc_cache_lookup_by_digest256
// search with a record whose other fields are not set.
uint64_t microdesc_hash_(const microdesc_t *md)
{
  return siphash24g(md->digest, DIGEST256_LEN);
}

bool microdesc_eq_(const microdesc_t *a, const microdesc_t *b)
{
  return zub_memeq(a->digest, b->digest, DIGEST256_LEN);
}

// Creates the empty cache if needed but reads nothing from disk. Use it where a load must not be
// triggered; get_microdesc_cache is the variant that loads.
microdesc_cache_t *get_microdesc_cache_noload(void)
{
  if (!the_microdesc_cache) {
    auto *cache = static_cast<microdesc_cache_t *>(zub_malloc_zero(sizeof(microdesc_cache_t)));
    HT_INIT(&cache->map);
    // Without a cache directory (never in a running daemon) it lives in
    // memory only.
    if (get_options()->CacheDirectory) {
      cache->cache_fname = options_get_cachedir_fname(get_options(), "cached-microdescs");
      cache->journal_fname = options_get_cachedir_fname(get_options(), "cached-microdescs.new");
    }
    the_microdesc_cache = cache;
  }
  return the_microdesc_cache;
}

microdesc_cache_t *get_microdesc_cache(void)
{
  microdesc_cache_t *cache = get_microdesc_cache_noload();
  if (!cache->is_loaded)
    microdesc_cache_reload(cache);
  return cache;
}

// A null cache means the global one, but it is neither created nor loaded here, so the answer is
// null if no one has set it up yet. The returned record still belongs to the cache.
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

namespace {
// The marks are stored as pointer values in a digest map, where a missing key reads as null. They
// start at 1 so that each of them can be told from "not requested".
enum requested_mark_t : uintptr_t { MARK_REQUESTED = 1, MARK_RECEIVED = 2, MARK_INVALID = 3 };
}

// Parses the text between s and eos and passes the records on to microdescs_add_list_to_cache.
// With a list of requested digests, records that were not asked for are dropped, and the list is
// left holding only the digests that were neither received nor found invalid; the others are
// removed and freed, so it must own its strings. Returns the newly added records in a list the
// caller frees, without freeing the records.
smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s, const char *eos,
                                     saved_location_t where, int no_save, time_t listed_at,
                                     smartlist_t *requested_digests256)
{
  smartlist_t *invalid = smartlist_new();
  smartlist_t *parsed =
      microdescs_parse_from_string(s, eos, where != SAVED_NOWHERE, where, invalid);
  // The value -1 leaves last_listed as the parser set it, which is how a reload keeps the stored
  // stamps.
  if (listed_at != time_t(-1))
    SMARTLIST_FOREACH(parsed, microdesc_t *, md, md->last_listed = listed_at);

  if (requested_digests256) {
    digest256map_t *marks = digest256map_new();
    auto mark = [&](const void *d, uintptr_t m) {
      digest256map_set(marks, static_cast<const uint8_t *>(d), reinterpret_cast<void *>(m));
    };
    SMARTLIST_FOREACH(requested_digests256, const char *, d, mark(d, MARK_REQUESTED));
    SMARTLIST_FOREACH_BEGIN (invalid, char *, d) {
      // An invalid digest that was not requested is dropped here, so an unasked-for document
      // cannot mark a consensus entry as impossible to download further down.
      if (digest256map_get(marks, reinterpret_cast<const uint8_t *>(d))) {
        mark(d, MARK_INVALID);
      } else {
        SMARTLIST_DEL_CURRENT(invalid, d);
        zub_free(d);
      }
    } SMARTLIST_FOREACH_END(d);
    SMARTLIST_FOREACH_BEGIN (parsed, microdesc_t *, md) {
      if (digest256map_get(marks, md->digest)) {
        mark(md->digest, MARK_RECEIVED);
      } else {
        log_fn(get_protocol_warning_severity_level(), LD_DIR, "Received non-requested microdesc");
        SMARTLIST_DEL_CURRENT_KEEPORDER(parsed, md);
        microdesc_free(md);
      }
    } SMARTLIST_FOREACH_END(md);
    SMARTLIST_FOREACH_BEGIN (requested_digests256, char *, d) {
      auto m = reinterpret_cast<uintptr_t>(
          digest256map_get(marks, reinterpret_cast<const uint8_t *>(d)));
      if (m == MARK_RECEIVED || m == MARK_INVALID) {
        SMARTLIST_DEL_CURRENT(requested_digests256, d);
        zub_free(d);
      }
    } SMARTLIST_FOREACH_END(d);
    digest256map_free(marks, nullptr);
  }

  // The mark makes microdesc_list_missing_digest256 pass over the entry when it lists downloadable
  // ones, so a document that does not parse is not fetched over and over. Without a microdesc
  // consensus there is no entry to mark and the digests are only freed.
  networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  SMARTLIST_FOREACH_BEGIN (invalid, char *, d) {
    if (ns) {
      routerstatus_t *rs = router_get_mutable_consensus_status_by_descriptor_digest(ns, d);
      if (rs && zub_memeq(rs->descriptor_digest, d, DIGEST256_LEN))
        download_status_mark_impossible(&rs->dl_status);
    }
    zub_free(d);
  } SMARTLIST_FOREACH_END(d);
  smartlist_free(invalid);

  return microdescs_add_list_to_cache(cache, parsed, where, no_save);
}

// Takes over the list and every record in it: a record ends up in the table or is freed. Only
// SAVED_NOWHERE records with no_save unset go to the journal, since text that came from the cache
// file or journal is on disk already. The returned list holds the inserted records alone; the
// table owns them.
smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache, smartlist_t *descriptors,
                                          saved_location_t where, int no_save)
{
  open_file_t *journal = nullptr;
  int fd = -1;
  if (where == SAVED_NOWHERE && !no_save && cache->journal_fname) {
    fd = start_writing_to_file(cache->journal_fname, O_APPEND | O_WRONLY | O_CREAT, 0600,
                               &journal);
    if (fd < 0)
      log_warn(LD_DIR, "Couldn't append to journal in %s: %s", cache->journal_fname,
               strerror(errno));
  }
  // What this batch appended, in case the journal cannot be closed.
  smartlist_t *journaled = smartlist_new();

  smartlist_t *added = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (descriptors, microdesc_t *, md) {
    microdesc_t *held = HT_FIND(&cache->map, md);
    // The digest is known, so the body is the same and only a later listing time is worth taking
    // over. As each record is inserted before the next is looked up, this also catches duplicates
    // within one batch. Pointers to the duplicate are dead after this.
    if (held) {
      if (md->last_listed > held->last_listed)
        held->last_listed = md->last_listed;
      microdesc_free(md);
      continue;
    }
    if (fd >= 0) {
      const off_t entry_start = zub_fd_getpos(fd);
      size_t annotation_len;
      ssize_t n = dump_microdescriptor(fd, md, &annotation_len);
      if (n < 0) {
        // Cut back to the last whole entry, so that a later append does not
        // land after a torn one.
        if (entry_start < 0 || ftruncate(fd, entry_start) < 0)
          log_warn(LD_DIR, "Couldn't cut the microdescriptor journal back after a failed write: %s",
                   strerror(errno));
        // From here on the rest of the batch is kept in memory only, because fd is -1. Records
        // already appended in full keep their journal status.
        abort_writing_to_file(journal);
        journal = nullptr;
        fd = -1;
        md->saved_location = SAVED_NOWHERE;
      } else {
        md->saved_location = SAVED_IN_JOURNAL;
        cache->journal_len += size_t(n);
        smartlist_add(journaled, md);
      }
    } else {
      // Covers records loaded from disk, those not to be saved, and those for which the journal
      // could not be written; the last stay SAVED_NOWHERE until a rebuild.
      md->saved_location = unsigned(where);
    }
    md->no_save = no_save ? 1 : 0;
    HT_INSERT(&cache->map, md);
    md->held_in_map = 1;
    smartlist_add(added, md);
    ++cache->n_seen;
    cache->total_len_seen += md->bodylen;
  } SMARTLIST_FOREACH_END(md);
  smartlist_free(descriptors);

  // A hook may take the place of the closing call here; rebuilding calls finish_writing_to_file
  // directly.
  if (journal && hooks.journal_finish.get_or(finish_writing_to_file)(journal) < 0) {
    // They stay in memory and a rebuild writes them out.
    log_warn(LD_DIR, "Error appending to microdescriptor file: %s", strerror(errno));
    SMARTLIST_FOREACH(journaled, microdesc_t *, md, md->saved_location = SAVED_NOWHERE);
  }
  smartlist_free(journaled);

  // Nodes are attached to microdescriptors only while the latest consensus is of the microdesc
  // flavour. The change notice below is sent in either case, as long as something was added.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (ns && ns->flavor == FLAV_MICRODESC)
    SMARTLIST_FOREACH(added, microdesc_t *, md, nodelist_add_microdesc(md));
  if (smartlist_len(added))
    router_dir_info_changed();
  return added;
}

// Stamps each held record that the consensus lists with its valid_after time. Stamps only move
// forward, so an older consensus cannot make a record look older. Uses get_microdesc_cache, so the
// first call may load the cache from disk.
void update_microdescs_from_networkstatus(time_t now)
{
  microdesc_cache_t *cache = get_microdesc_cache();
  networkstatus_t *ns = live_md_consensus(now);
  if (!ns)
    return;
  zub_require(ns->flavor == FLAV_MICRODESC);
  SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, routerstatus_t *, rs) {
    microdesc_t *md = microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest);
    if (md && ns->valid_after > md->last_listed)
      md->last_listed = ns->valid_after;
  } SMARTLIST_FOREACH_END(rs);
}

void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff, int force)
{
  // Without a reasonably live consensus the stamps are not being refreshed, and every record would
  // in time look unlisted. Cleaning is therefore skipped unless forced, which keeps the records
  // across a long time offline.
  if (!force && !live_md_consensus(time(nullptr)))
    return;
  if (HT_EMPTY(&cache->map))
    return;
  const time_t now = time(nullptr);
  if (cutoff <= 0)
    cutoff = now - MICRODESC_MAX_AGE;
  int dropped = 0, kept = 0;
  size_t bytes_dropped = 0;
  for (microdesc_t **pos = HT_START(&cache->map); pos;) {
    microdesc_t *md = *pos;
    // A record stamped exactly at the cutoff stays. With the default, one last listed 604800
    // seconds ago is kept and one listed 604801 seconds ago is a candidate for removal.
    if (md->last_listed >= cutoff) {
      ++kept;
      pos = HT_NEXT(&cache->map, pos);
      continue;
    }
    if (md->held_by_nodes == 0) {
      bytes_dropped += md->bodylen;
      // Move on before freeing, and clear held_in_map so that the record is no longer marked as
      // part of the table when it is released.
      pos = HT_NEXT_RMV(&cache->map, pos);
      md->held_in_map = 0;
      microdesc_free(md);
      ++dropped;
      continue;
    }
    // Nodes still point at this old record, so it cannot be freed. The state is logged in detail
    // for diagnosis, and the record survives.
    smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    log_warn(LD_BUG,
             "Microdescriptor seemed very old (last listed %d hours ago vs %d hour cutoff), but "
             "is still marked as being held by %d node(s). I found %d node(s) holding it. "
             "Current networkstatus is %ld hours old. Hashtable badness is %d.",
             int((now - md->last_listed) / 3600), int((now - cutoff) / 3600),
             int(md->held_by_nodes), smartlist_len(nodes),
             ns ? long((now - ns->valid_after) / 3600) : 0L, 0);
    int idx = 0;
    SMARTLIST_FOREACH_BEGIN (nodes, const node_t *, node) {
      char hex[HEX_DIGEST_LEN + 1];
      base16_encode(hex, sizeof(hex), node->identity, DIGEST_LEN);
      const routerstatus_t *rs = node->rs;
      const char *names = !rs ? "has no routerstatus"
                          : zub_memeq(rs->descriptor_digest, md->digest, DIGEST256_LEN)
                              ? "has the right microdesc digest"
                              : "does not have the right microdesc digest";
      const char *present = "no consensus";
      if (ns && rs)
        present = smartlist_contains(ns->routerstatus_list, rs) ? "is in the latest consensus"
                                                                : "is not in the latest consensus";
      log_warn(LD_BUG, "  [%d]: ID=%s. md=%p, rs=%p, ri=%p. Microdesc digest in RS %s; RS %s.",
               idx++, hex, static_cast<const void *>(node->md), static_cast<const void *>(rs),
               static_cast<const void *>(node->ri), names, present);
    } SMARTLIST_FOREACH_END(node);
    smartlist_free(nodes);
    // Restamping gives the record another full period, so the same warning does not come back on
    // each cleaning.
    md->last_listed = now;
    ++kept;
    pos = HT_NEXT(&cache->map, pos);
  }
  if (dropped) {
    log_info(LD_DIR, "Removed %d/%d microdescriptors as old.", dropped, dropped + kept);
    // Accumulates over several cleanings until a rebuild or clear resets it, and feeds the
    // decision in microdesc_cache_should_rebuild_.
    cache->bytes_dropped += bytes_dropped;
  }
}

microdesc_hooks_t *microdesc_hooks(void)
{
  return &hooks;
}

void microdesc_hooks_reset(void)
{
  hooks = microdesc_hooks_t{};
}

// Decides whether the waste justifies a rewrite. With old_len 90000 and journal_len 30000, more
// than 40000 dropped bytes are needed; with nothing dropped, the journal must exceed 45000. With
// no cache file yet, a journal of 16384 bytes is enough, since it exceeds half of 0.
bool microdesc_cache_should_rebuild_(size_t old_len, size_t journal_len, size_t bytes_dropped)
{
  if (journal_len < MIN_JOURNAL_FOR_REBUILD)
    return false;
  if (bytes_dropped > (journal_len + old_len) / 3)
    return true;
  if (journal_len > old_len / 2)
    return true;
  return false;
}

// Returns 0 when the file was rewritten or no rewrite was due, and -1 on failure. Old records are
// cleaned out first, even if no rewrite follows. The force argument skips only the size test; it
// does not force the cleaning.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force)
{
  if (!cache)
    cache = the_microdesc_cache;
  if (!cache)
    return 0;
  microdesc_cache_clean(cache, 0, 0);
  if (!cache->cache_fname)
    return 0;
  if (!force && !microdesc_cache_should_rebuild_(
                    cache->cache_content ? cache->cache_content->size : 0, cache->journal_len,
                    cache->bytes_dropped))
    return 0;

  log_info(LD_DIR, "Rebuilding the microdescriptor cache...");
  const size_t orig_size =
      (cache->cache_content ? cache->cache_content->size : 0) + cache->journal_len;

  open_file_t *open_file = nullptr;
  int fd = start_writing_to_file(cache->cache_fname, O_WRONLY | O_CREAT | O_TRUNC, 0600,
                                 &open_file);
  if (fd < 0)
    return -1;

  // Nothing in memory changes until the new file is in place and mapped:
  // a failure below leaves every body, the old mapping and the journal.
  struct written_t {
    microdesc_t *md;
    off_t off;
  };
  std::vector<written_t> written;
  off_t end = 0;
  for (microdesc_t **pos = HT_START(&cache->map); pos; pos = HT_NEXT(&cache->map, pos)) {
    microdesc_t *md = *pos;
    if (!md->body || md->no_save)
      continue;
    // dump_microdescriptor overwrites the offset with the position in the new file. It is put back
    // at once, because the record still describes its old place until the new file is mapped.
    const off_t saved_off = md->off;
    size_t annotation_len;
    ssize_t n = dump_microdescriptor(fd, md, &annotation_len);
    const off_t body_off = md->off;
    md->off = saved_off;
    if (n < 0) {
      log_warn(LD_DIR, "Error rebuilding microdescriptor cache: %s", strerror(errno));
      abort_writing_to_file(open_file);
      return -1;
    }
    zub_require(size_t(n) == annotation_len + md->bodylen);
    (void)body_off;
    // The body starts after its annotation. If the previous entry ended at 1000 and this one has a
    // 33-byte annotation, off is 1033, and a 500-byte body must leave the file position at 1533.
    const off_t off = end + off_t(annotation_len);
    off_t new_end = zub_fd_getpos(fd);
    if (new_end != off + off_t(md->bodylen)) {
      log_warn(LD_BUG,
               "Discontinuity in position in microdescriptor cache.By my count, I'm at %ld, but "
               "I should be at %ld",
               long(new_end), long(off + off_t(md->bodylen)));
      if (new_end < 0)
        new_end = off + off_t(md->bodylen);
    }
    end = new_end;
    written.push_back({md, off});
  }

  if (finish_writing_to_file(open_file) < 0) {
    log_warn(LD_DIR, "Error rebuilding microdescriptor cache: %s", strerror(errno));
    return -1;
  }
  zub_mmap_t *mapping = zub_mmap_file(cache->cache_fname);
  // A missing mapping is acceptable when nothing was written, as there is no body to point at.
  // Otherwise the old mapping and bodies stay in use.
  if (!mapping && !written.empty()) {
    log_err(LD_DIR, "Couldn't map file that we just wrote to %s!", cache->cache_fname);
    return -1;
  }

  for (const written_t &w : written) {
    microdesc_t *md = w.md;
    const char *body = mapping->data + w.off;
    // The bounds are tested before the comparison reads the mapping. This guards against pointing
    // a record at the middle of some other entry if the offsets are off.
    if (md->bodylen < 9 || size_t(w.off) + md->bodylen > mapping->size ||
        memcmp(body, "onion-key", 9) != 0) {
      size_t avail = size_t(w.off) < mapping->size ? mapping->size - size_t(w.off) : 0;
      std::string found(body, std::min<size_t>(avail, 128));
      log_err(LD_DIR,
              "After rebuilding microdesc cache, offsets seem wrong.  At offset %d, I expected "
              "to find a microdescriptor starting  with \"onion-key\".  Instead I got %s.",
              int(w.off), escaped(found.c_str()));
      zub_require_unreached();
    }
    // Bodies in the old mapping are not heap memory and must not be freed one by one; journal and
    // memory-only bodies are.
    if (md->saved_location != SAVED_IN_CACHE)
      zub_free(md->body);
    md->body = const_cast<char *>(body);
    md->off = w.off;
    md->saved_location = SAVED_IN_CACHE;
  }
  // Anything still pointing into the old mapping (not rewritten) gets its
  // own copy before that mapping goes.
  for (microdesc_t **pos = HT_START(&cache->map); pos; pos = HT_NEXT(&cache->map, pos)) {
    microdesc_t *md = *pos;
    // Records just rewritten point into the new mapping and fail the range test. What is left are
    // those skipped above, such as no_save ones. Their copies are marked SAVED_NOWHERE so that
    // they are later freed as heap memory.
    if (md->saved_location == SAVED_IN_CACHE && md->body && cache->cache_content &&
        md->body >= cache->cache_content->data &&
        md->body < cache->cache_content->data + cache->cache_content->size) {
      md->body = zub_memdup_nulterm_(md->body, md->bodylen);
      md->saved_location = SAVED_NOWHERE;
    }
  }
  if (cache->cache_content && zub_munmap_file(cache->cache_content) < 0)
    log_warn(LD_DIR, "Failed to unmap old microdescriptor cache while rebuilding");
  cache->cache_content = mapping;

  // Emptied only after the new file is in place. If the process stops in between, the entries
  // exist in both files and the next reload drops the second copies as duplicates.
  if (write_bytes_to_file(cache->journal_fname, "", 0, 1) < 0)
    log_warn(LD_DIR, "Couldn't empty the microdescriptor journal %s", cache->journal_fname);
  cache->journal_len = 0;
  cache->bytes_dropped = 0;
  const size_t new_size = mapping ? mapping->size : 0;
  log_info(LD_DIR, "Done rebuilding microdesc cache. Saved %d bytes; %d still used.",
           int(orig_size - new_size), int(new_size));
  return 0;
}

// Discards what is in memory and reads both files again. Missing files are no error, and the
// result is 0 in any case.
int microdesc_cache_reload(microdesc_cache_t *cache)
{
  microdesc_cache_clear(cache);
  // Set before any parsing, so a call to get_microdesc_cache during the load returns this cache
  // and does not start a second load. It also means that absent files are not looked for again on
  // each access.
  cache->is_loaded = 1;
  int total = 0;

  zub_mmap_t *mm = cache->cache_fname ? zub_mmap_file(cache->cache_fname) : nullptr;
  if (mm) {
    // The mapping is kept for as long as the cache uses it, because records marked SAVED_IN_CACHE
    // have bodies inside it.
    cache->cache_content = mm;
    smartlist_t *added = microdescs_add_to_cache(cache, mm->data, mm->data + mm->size,
                                                 SAVED_IN_CACHE, 0, -1, nullptr);
    total += smartlist_len(added);
    smartlist_free(added);
  }

  struct stat st;
  char *journal = cache->journal_fname
                      ? read_file_to_str(cache->journal_fname, RFTS_BINARY | RFTS_QUIET_MISSING, &st)
                      : nullptr;
  if (journal) {
    const size_t len = size_t(st.st_size);
    // The journal is parsed here and not through microdescs_add_to_cache, because the records'
    // offsets are needed to find the end of the last whole entry before the records are handed
    // over.
    smartlist_t *mds = microdescs_parse_from_string(
        journal, journal + journal_complete_entries(journal, len), 1, SAVED_IN_JOURNAL, nullptr);
    const size_t whole = journal_whole_end(mds);
    if (whole < len) {
      log_notice(LD_DIR, "Cutting a torn entry off the end of %s (%lu bytes).",
                 cache->journal_fname, static_cast<unsigned long>(len - whole));
      if (truncate(cache->journal_fname, off_t(whole)) < 0)
        log_warn(LD_DIR, "Couldn't cut %s: %s", cache->journal_fname, strerror(errno));
    }
    // Counts only what is left after the cut, so the next rebuild decision sees the journal's
    // useful size.
    cache->journal_len = whole;
    smartlist_t *added = microdescs_add_list_to_cache(cache, mds, SAVED_IN_JOURNAL, 0);
    total += smartlist_len(added);
    smartlist_free(added);
    zub_free(journal);
  }
  log_info(LD_DIR, "Reloaded microdescriptor cache. Found %d descriptors.", total);
  // Not forced: the journal is merged into the cache file only if it has grown enough.
  microdesc_cache_rebuild(cache, 0);
  return 0;
}

// Frees each record and then the mapping, in that order, since mapped bodies point into it. File
// names and is_loaded stay, so the emptied cache is not loaded again unless microdesc_cache_reload
// is called.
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
  // The list of outdated servers can exist without a cache, so it is released on this path as
  // well.
  if (!the_microdesc_cache) {
    microdesc_reset_outdated_dirservers_list();
    smartlist_free(outdated_dirserver_list);
    outdated_dirserver_list = nullptr;
    return;
  }
  microdesc_cache_clear(the_microdesc_cache);
  zub_free(the_microdesc_cache->cache_fname);
  zub_free(the_microdesc_cache->journal_fname);
  zub_free(the_microdesc_cache);
  the_microdesc_cache = nullptr;
  if (outdated_dirserver_list) {
    SMARTLIST_FOREACH(outdated_dirserver_list, char *, cp, zub_free(cp));
    smartlist_free(outdated_dirserver_list);
  }
  outdated_dirserver_list = nullptr;
}

// Consistency check: counts, for each record, the nodes pointing at it and stops on a mismatch
// with held_by_nodes. It walks the whole node list once per record, so its cost is records times
// nodes.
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

// Drops the body but leaves the record and its digest in place. A lookup still finds it, so
// microdesc_list_missing_digest256 does not list it for download again. A mapped body is only
// forgotten, not freed.
void microdesc_wipe_body(microdesc_t *md)
{
  if (!md)
    return;
  if (md->saved_location != SAVED_IN_CACHE)
    zub_free(md->body);
  md->body = nullptr;
  md->bodylen = 0;
  md->off = 0;
  md->saved_location = SAVED_NOWHERE;
  md->no_save = 1;
}

// The returned list borrows pointers into the consensus entries: free the list but not its
// elements, and do not use it after ns is gone. Entries in skip are left out; skip may be null.
smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns, microdesc_cache_t *cache,
                                              int downloadable_only, digest256map_t *skip)
{
  smartlist_t *result = smartlist_new();
  const time_t now = time(nullptr);
  zub_require(ns->flavor == FLAV_MICRODESC);
  static const char zero[DIGEST256_LEN] = {0};
  SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, routerstatus_t *, rs) {
    if (microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest))
      continue;
    // Readiness compares times only: a marked entry is never fetched again.
    if (downloadable_only && (download_status_get_n_failures(&rs->dl_status) ==
                                  IMPOSSIBLE_TO_DOWNLOAD ||
                              !download_status_is_ready(&rs->dl_status, now)))
      continue;
    if (skip && digest256map_get(skip, reinterpret_cast<const uint8_t *>(rs->descriptor_digest)))
      continue;
    if (zub_memeq(rs->descriptor_digest, zero, DIGEST256_LEN))
      continue;
    smartlist_add(result, rs->descriptor_digest);
  } SMARTLIST_FOREACH_END(rs);
  return result;
}

// Remembers a relay by the hex form of its identity, 20 bytes becoming 40 characters, once per
// relay. Nothing is noted without a live consensus, and authorities are logged but never listed.
void microdesc_note_outdated_dirserver(const char *relay_digest)
{
  if (!networkstatus_get_live_consensus(time(nullptr)))
    return;
  if (!outdated_dirserver_list)
    outdated_dirserver_list = smartlist_new();
  // Tested before adding, so the list can reach 31 names; the next call then empties it and starts
  // afresh.
  if (smartlist_len(outdated_dirserver_list) > TOO_MANY_OUTDATED_DIRSERVERS) {
    zub_bug_if_once(true);
    SMARTLIST_FOREACH(outdated_dirserver_list, char *, cp, zub_free(cp));
    smartlist_clear(outdated_dirserver_list);
  }
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), relay_digest, DIGEST_LEN);
  if (router_digest_is_trusted_dir(relay_digest)) {
    log_info(LD_GENERAL, "Auth %s gave us outdated dirinfo.", hex);
    return;
  }
  if (smartlist_contains_string(outdated_dirserver_list, hex))
    return;
  smartlist_add_strdup(outdated_dirserver_list, hex);
  log_info(LD_GENERAL, "Noted %s as outdated md dirserver", hex);
}

int microdesc_relay_is_outdated_dirserver(const char *relay_digest)
{
  if (!outdated_dirserver_list)
    return 0;
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), relay_digest, DIGEST_LEN);
  return smartlist_contains_string(outdated_dirserver_list, hex);
}

// Forgets the names but keeps the empty list for reuse; microdesc_free_all releases the list
// itself.
void microdesc_reset_outdated_dirservers_list(void)
{
  if (!outdated_dirserver_list)
    return;
  SMARTLIST_FOREACH(outdated_dirserver_list, char *, cp, zub_free(cp));
  smartlist_clear(outdated_dirserver_list);
}

// This and we_fetch_router_descriptors can both be true, as on a directory cache. At least one of
// them is true under any options, since they use the circuit setting in opposite ways.
int we_fetch_microdescriptors(const or_options_t *options)
{
  return directory_caches_dir_info(options) || options->FetchUselessDescriptors ||
         we_use_microdescriptors_for_circuits(options);
}

int we_fetch_router_descriptors(const or_options_t *options)
{
  return directory_caches_dir_info(options) || options->FetchUselessDescriptors ||
         !we_use_microdescriptors_for_circuits(options);
}
