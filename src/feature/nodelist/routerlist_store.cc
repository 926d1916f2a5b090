// The descriptor store files: a mapped store file and an append-only
// journal per document kind, rebuilt past a size threshold and reloaded at
// start-up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Keeps the texts of server descriptors and extra-info documents on disk and finds them again. A
// new text is appended to its store's journal while its memory copy stays in use; a rebuild writes
// the held documents to one sorted file, maps it, frees the memory copies and empties the journal.
// Loading parses the store file first, then the journal, and a non-empty journal leads straight to
// a rebuild. Readers go through signed_descriptor_get_body_impl, which picks mapping or memory by
// saved_location. An entry is its annotations followed directly by its signed text, and offsets
// and lengths count those bytes.
constexpr char kSignatureEnd[] = "\n-----END SIGNATURE-----\n";

// A null suffix names the store file itself and ".new" its journal. The result is a heap string
// that the callers here release with zub_free.
char *store_fname(const desc_store_t *store, const char *suffix)
{
  return options_get_dir_fname2_suffix(get_options(), DIRROOT_CACHEDIR, store->fname_base,
                                       nullptr, suffix);
}

// Writing and offset keeping must agree on this size: 40 bytes of annotations and 2000 of text
// take 2040 bytes, so the next entry starts 2040 further on.
size_t entry_len(const signed_descriptor_t *sd)
{
  return sd->annotations_len + sd->signed_descriptor_len;
}

// Every held document of the store, oldest first.
std::vector<signed_descriptor_t *> collect_sorted(routerlist_t *rl, const desc_store_t *store)
{
  std::vector<signed_descriptor_t *> docs;
  if (store->type == EXTRAINFO_STORE) {
    DIGESTMAP_FOREACH (rl->extra_info_map, d, extrainfo_t *, ei) {
      (void)d;
      docs.push_back(&ei->cache_info);
    } MAP_FOREACH_END;
  } else {
    // Old descriptors go in ahead of current ones and the sort is stable, so at equal published_on
    // the old one still comes first in the file.
    SMARTLIST_FOREACH(rl->old_routers, signed_descriptor_t *, sd, docs.push_back(sd));
    SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri, docs.push_back(&ri->cache_info));
  }
  // Values, not differences: a descriptor may state any year.
  std::stable_sort(docs.begin(), docs.end(),
                   [](const signed_descriptor_t *a, const signed_descriptor_t *b) {
                     return a->published_on < b->published_on;
                   });
  return docs;
}

bool rebuild_wanted(const desc_store_t *store)
{
  // A store of 100000 bytes is rebuilt once its journal or its dropped text passes 50000. At 65536
  // bytes or less only the journal counts, and it must pass 32768, so dropped text alone never
  // rebuilds a small store.
  if (store->store_len > (1 << 16))
    return store->journal_len > store->store_len / 2 || store->bytes_dropped > store->store_len / 2;
  return store->journal_len > (1 << 15);
}

// Writes `docs` to "<store>.tmp", flushes it to stable storage and renames it
// over the store file. The total written, or -1 with the old file in place.
ssize_t write_store(const char *fname, const std::vector<signed_descriptor_t *> &docs)
{
  open_file_t *of = nullptr;
  const int fd = start_writing_to_file(fname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &of);
  if (fd < 0) {
    log_warn(LD_FS, "Error writing router store to disk.");
    return -1;
  }
  size_t total = 0;
  for (const signed_descriptor_t *sd : docs) {
    // The offset loop in router_rebuild_store must skip these same documents, or every offset
    // after one of them would be wrong.
    if (sd->do_not_cache)
      continue;
    const size_t len = entry_len(sd);
    // One write covers annotations and signed text because they lie side by side in memory or in
    // the old mapping. A short write counts as a failure.
    if (write_all_to_fd(fd, signed_descriptor_get_annotations(sd), len) != ssize_t(len)) {
      log_warn(LD_FS, "Error writing router store to disk.");
      abort_writing_to_file(of);
      return -1;
    }
    total += len;
  }
  // finish_writing_to_file flushes the new file before the rename, so a
  // crash leaves either the old store or the whole new one.
  if (finish_writing_to_file(of) < 0) {
    log_warn(LD_FS, "Error replacing old router store: %s", strerror(errno));
    return -1;
  }
  return ssize_t(total);
}

}  // namespace

size_t desc_journal_whole_len(const char *s, size_t len)
{
  const size_t n = sizeof(kSignatureEnd) - 1;
  // Steps back one line at a time. If a whole document is followed by a torn "router ab", the test
  // at the very end fails, the search finds the newline before "router ab", and pos lands right
  // after the signature end, which matches. Text without any signature end gives 0.
  size_t pos = len;
  while (pos >= n) {
    if (!std::memcmp(s + pos - n, kSignatureEnd, n))
      return pos;
    // The range stops short of s[pos - 1]: after the first step that byte is the newline just
    // found, and finding it again would loop forever.
    const void *hit = memrchr(s, '\n', pos - 1);
    if (!hit)
      break;
    pos = size_t(static_cast<const char *>(hit) - s) + 1;
  }
  return 0;
}

// The pointer is borrowed, and its length comes from the descriptor, not from a NUL. It goes stale
// once a rebuild frees the memory copy or replaces the mapping.
const char *signed_descriptor_get_body_impl(const signed_descriptor_t *desc,
                                            int with_annotations)
{
  const size_t len = desc->signed_descriptor_len + (with_annotations ? desc->annotations_len : 0);
  // saved_offset marks the start of the annotations. With saved_offset 500 and 40 bytes of
  // annotations, the annotated text starts at 500 and the bare one at 540.
  const off_t offset = desc->saved_offset + (with_annotations ? 0 : off_t(desc->annotations_len));
  zub_require(len > 32);
  const char *r = nullptr;
  routerlist_t *rl = router_get_routerlist_if_exists();
  if (desc->saved_location == SAVED_IN_CACHE && rl) {
    const desc_store_t *store = desc->is_extrainfo ? &rl->extrainfo_store : &rl->desc_store;
    if (store->mmap) {
      zub_require(offset >= 0 && size_t(offset) + len <= store->mmap->size);
      r = store->mmap->data + offset;
    } else {
      log_err(LD_DIR,
              "We couldn't read a descriptor that is supposedly mmaped in our cache.  Is another "
              "process running in our data directory?  Exiting.");
      exit(1);
    }
  }
  // Journal entries end up here too: the journal is never read back for them, so their memory copy
  // has to live until a rebuild puts them in the store.
  if (!r)
    r = desc->signed_descriptor_body + (with_annotations ? 0 : desc->annotations_len);
  // Only the bare text has a known first word. Any other start means that offset and contents no
  // longer fit together, so the process stops instead of handing out wrong bytes.
  if (!with_annotations && std::memcmp("router ", r, 7) && std::memcmp("extra-info ", r, 11)) {
    char *cp = zub_strndup(r, len < 64 ? len : 64);
    log_err(LD_DIR,
            "descriptor at %p begins with unexpected string %s.  Is another process running in "
            "our data directory?  Exiting.",
            static_cast<const void *>(desc), escaped(cp));
    zub_free(cp);
    exit(1);
  }
  return r;
}

const char *signed_descriptor_get_body(const signed_descriptor_t *desc)
{
  return signed_descriptor_get_body_impl(desc, 0);
}

const char *signed_descriptor_get_annotations(const signed_descriptor_t *desc)
{
  return signed_descriptor_get_body_impl(desc, 1);
}

int signed_desc_append_to_journal(signed_descriptor_t *desc, desc_store_t *store)
{
  char *fname = store_fname(store, ".new");
  const size_t len = entry_len(desc);
  // Fetched while saved_location still describes where the text is now; the fields change only
  // after the append has worked, so a failure leaves descriptor and store as they were.
  const char *body = signed_descriptor_get_annotations(desc);
  const int r = append_bytes_to_file(fname, body, len, 1);
  zub_free(fname);
  if (r) {
    log_warn(LD_FS, "Unable to store router descriptor");
    return -1;
  }
  desc->saved_location = SAVED_IN_JOURNAL;
  // The length before the append is the entry's offset: with 3000 bytes in the journal, a
  // 2040-byte entry gets offset 3000 and journal_len becomes 5040.
  desc->saved_offset = off_t(store->journal_len);
  store->journal_len += len;
  return 0;
}

// Returns 0 also when there is no list or no need to rebuild. On -1 the remaining documents keep
// their old locations, memory copies and mapping.
int router_rebuild_store(int flags, desc_store_t *store)
{
  routerlist_t *rl = router_get_routerlist_if_exists();
  if (!rl)
    return 0;
  if (!(flags & REBUILD_STORE_FORCE) && !rebuild_wanted(store))
    return 0;

  // Taken before old descriptors are removed, so that the message below can tell a store that was
  // just emptied from one that held nothing.
  const bool had_any = store->type == EXTRAINFO_STORE
                           ? !digestmap_isempty(rl->extra_info_map)
                           : smartlist_len(rl->routers) + smartlist_len(rl->old_routers) > 0;
  // Has to come before collect_sorted, whose result holds bare pointers to descriptors that this
  // call may drop.
  if (!(flags & REBUILD_STORE_KEEP_OLD))
    routerlist_remove_old_routers();

  log_info(LD_DIR, "Rebuilding %s cache", store->description);
  const std::vector<signed_descriptor_t *> docs = collect_sorted(rl, store);
  // Tests every document before the file is touched; a missing mapping found during writing would
  // end the process in signed_descriptor_get_body_impl.
  for (const signed_descriptor_t *sd : docs) {
    if (sd->saved_location == SAVED_IN_CACHE ? !store->mmap : !sd->signed_descriptor_body) {
      log_warn(LD_BUG, "No descriptor available for router.");
      return -1;
    }
  }

  char *fname = store_fname(store, nullptr);
  char *jname = store_fname(store, ".new");
  int r = -1;
  zub_mmap_t *new_mmap = nullptr;
  const ssize_t written = write_store(fname, docs);
  if (written < 0)
    goto done;

  // The old mapping stays until the new one is in place: texts still point
  // into it, and the old file lives on under it after the rename.
  new_mmap = zub_mmap_file(fname);
  if (!new_mmap) {
    // An empty file cannot be mapped. When nothing was written, ERANGE is therefore expected, and
    // the rebuild goes on with a null mapping.
    if (errno == ERANGE && written == 0) {
      if (had_any)
        log_info(LD_DIR,
                 "We just removed every descriptor in '%s'.  This is okay if we're just starting "
                 "up after a long time. Otherwise, it's a bug.",
                 fname);
    } else {
      if (errno == ERANGE)
        log_warn(LD_FS,
                 "We wrote some bytes to a new descriptor file at '%s', but when we went to mmap "
                 "it, it was empty!",
                 fname);
      else
        log_warn(LD_FS, "Unable to mmap new descriptor file at '%s'.", fname);
      goto done;
    }
  }

  {
    log_info(LD_DIR, "Reconstructing pointers into cache");
    size_t offset = 0;
    // Repeats the order and the skips of write_store, so offsets follow from lengths alone:
    // entries of 2040 and 1500 bytes get 0 and 2040, and the store length becomes 3540.
    for (signed_descriptor_t *sd : docs) {
      if (sd->do_not_cache)
        continue;
      sd->saved_location = SAVED_IN_CACHE;
      if (new_mmap) {
        zub_free(sd->signed_descriptor_body);
        sd->signed_descriptor_body = nullptr;
        sd->saved_offset = off_t(offset);
      }
      offset += entry_len(sd);
    }
    zub_mmap_t *old_mmap = store->mmap;
    store->mmap = new_mmap;
    if (zub_munmap_file(old_mmap) < 0)
      log_warn(LD_FS, "Unable to munmap route store in %s", fname);
    // Reads each entry back through the new mapping; a wrong offset fails the first-word check
    // here, before the journal is emptied.
    for (const signed_descriptor_t *sd : docs)
      if (!sd->do_not_cache)
        (void)signed_descriptor_get_body(sd);

    // The journal is emptied only now that every entry is in the new store.
    if (write_bytes_to_file(jname, "", 0, 1) < 0)
      log_warn(LD_FS, "Unable to empty the journal %s", jname);
    store->store_len = offset;
    store->journal_len = 0;
    store->bytes_dropped = 0;
    r = 0;
  }
done:
  zub_free(fname);
  zub_free(jname);
  return r;
}

int router_reload_router_list_impl(desc_store_t *store)
{
  store->journal_len = store->store_len = 0;
  char *fname = store_fname(store, nullptr);
  if (store->mmap) {
    if (zub_munmap_file(store->mmap) < 0) {
      log_warn(LD_FS, "Failed to munmap %s", fname);
      zub_free(fname);
      return -1;
    }
    store->mmap = nullptr;
  }
  const bool extrainfo = store->type == EXTRAINFO_STORE;
  // Must be set before the loader runs, since texts marked SAVED_IN_CACHE are read through
  // store->mmap.
  store->mmap = zub_mmap_file(fname);
  if (store->mmap) {
    store->store_len = store->mmap->size;
    const char *s = store->mmap->data, *eos = s + store->mmap->size;
    if (extrainfo)
      router_load_extrainfo_from_string(s, eos, SAVED_IN_CACHE, nullptr, 0);
    else
      router_load_routers_from_string(s, eos, SAVED_IN_CACHE, nullptr, 0, nullptr);
  }
  zub_free(fname);

  char *jname = store_fname(store, ".new");
  struct stat st;
  char *contents = nullptr;
  if (file_status(jname) == FN_FILE)
    contents = read_file_to_str(jname, RFTS_BINARY | RFTS_QUIET_MISSING, &st);
  if (contents) {
    // An append cut short leaves a partial entry at the end; the next
    // append would join it and be lost with it, so it goes now.
    const size_t whole = desc_journal_whole_len(contents, size_t(st.st_size));
    // A 5000-byte journal whose last 300 bytes are a partial entry is cut to 4700.
    if (whole < size_t(st.st_size) && truncate(jname, off_t(whole)) < 0)
      log_warn(LD_FS, "Unable to cut the torn end off %s: %s", jname, strerror(errno));
    store->journal_len = whole;
    if (extrainfo)
      router_load_extrainfo_from_string(contents, contents + whole, SAVED_IN_JOURNAL, nullptr, 0);
    else
      router_load_routers_from_string(contents, contents + whole, SAVED_IN_JOURNAL, nullptr, 0,
                                      nullptr);
    zub_free(contents);
  }
  zub_free(jname);

  // The forced rebuild removes old descriptors itself, as KEEP_OLD is not passed. With an empty
  // journal the store file stays as it is and only that removal is left to do.
  if (store->journal_len)
    router_rebuild_store(REBUILD_STORE_FORCE, store);
  else if (store->type == ROUTER_STORE)
    routerlist_remove_old_routers();
  return 0;
}

int router_reload_router_list(void)
{
  routerlist_t *rl = router_get_routerlist();
  // Descriptors load first, so that the routers they bring in can supply the signing keys for
  // checking the extra-info documents.
  if (router_reload_router_list_impl(&rl->desc_store))
    return -1;
  if (router_reload_router_list_impl(&rl->extrainfo_store))
    return -1;
  return 0;
}
