/*
 * Feeds directory answers from a spool of small items and keeps one shared, reference-counted copy
 * of each consensus flavour. A request key becomes items that hold digests, and the documents are
 * looked up only when sized or sent, so an item can outlive its document. One pass over the spool
 * prunes stale and missing items and estimates the answer; connection_dirserv_flushed_some then
 * drains the list from its back while the output is short. A consensus item pins its copy at its
 * first piece, so a newer consensus cannot change a text half sent. The controller lookup at the
 * end bypasses the spool and appends borrowed descriptors.
 */
#include "feature/dircache/dirserv.h"

#include <cstring>

#include "core/mainloop/connection.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/relay/router.h"
#include "lib/compress/compress.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Flavour name -> the cached_dir_t served for it.
strmap_t *cached_consensuses = nullptr;

// A descriptor is served by identity only when this recent.
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;

// Tells connection_dirserv_flushed_some what to do with the current item: SRFS_DONE pops and frees
// it, SRFS_MORE leaves it in place for the next call, and SRFS_ERR makes that call return -1.
enum spooled_resource_flush_status_t { SRFS_ERR = -1, SRFS_MORE = 0, SRFS_DONE = 1 };

// The document an eager item names, or null.
const signed_descriptor_t *lookup_descriptor(const spooled_resource_t *spooled)
{
  const char *digest = reinterpret_cast<const char *>(spooled->digest);
  switch (spooled->spool_source) {
    case DIR_SPOOL_SERVER_BY_DIGEST:
      return router_get_by_descriptor_digest(digest);
    case DIR_SPOOL_SERVER_BY_FP: {
      const routerinfo_t *ri = nullptr;
      // Our own descriptor is asked for first; when there is none yet, the general router list
      // still gets a chance below.
      if (router_digest_is_me(digest))
        ri = router_get_my_routerinfo();
      if (!ri)
        ri = router_get_by_id_digest(digest);
      return ri ? &ri->cache_info : nullptr;
    }
    case DIR_SPOOL_EXTRA_BY_DIGEST:
      return extrainfo_get_by_descriptor_digest(digest);
    case DIR_SPOOL_EXTRA_BY_FP: {
      // Unlike other relays, we can reach our own extra-info directly. Without one, control falls
      // through to the two-step lookup.
      if (router_digest_is_me(digest))
        if (const extrainfo_t *ei = router_get_my_extrainfo())
          return &ei->cache_info;
      // Extra-info is not looked up by identity here: the identity finds the router, and the
      // digest its descriptor carries finds the extra-info.
      const routerinfo_t *ri = router_get_by_id_digest(digest);
      return ri ? extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest) : nullptr;
    }
    default:
      return nullptr;
  }
}

// Adds `len` bytes to the output, through the compressor when there is one.
void spool_write(dir_connection_t *conn, const char *data, size_t len)
{
  if (conn->compress_state)
    connection_buf_add_compress(data, len, conn, 0);
  else
    connection_buf_add(data, len, &conn->base_);
}

// Sends an eager item whole, or the next piece of a piecewise one.
spooled_resource_flush_status_t spooled_resource_flush_some(spooled_resource_t *spooled,
                                                            dir_connection_t *conn)
{
  // An eager item finishes in a single call, whatever its size, so the output can pass
  // DIRSERV_BUFFER_MIN by up to one document.
  if (spooled->spool_eagerly) {
    const uint8_t *body = nullptr;
    size_t bodylen = 0;
    // A document gone since the spool was built is skipped.
    if (spooled_resource_lookup_body(spooled, connection_dir_is_encrypted(conn), &body,
                                     &bodylen, nullptr) == 0 &&
        body && bodylen)
      spool_write(conn, reinterpret_cast<const char *>(body), bodylen);
    return SRFS_DONE;
  }
  // First piece of a consensus item: the flavour is resolved now, not when the item was made.
  // Cache-entry items arrive with their body already mapped and skip this.
  if (!spooled->cached_dir_ref && !spooled->consensus_cache_entry) {
    cached_dir_t *cached = spooled_resource_lookup_cached_dir(spooled, nullptr);
    // With no consensus of that flavour the item counts as done with nothing written, and the
    // spool moves on to the next one.
    if (!cached)
      return SRFS_DONE;
    // This reference keeps the text alive between pieces even if the map replaces its copy;
    // spooled_resource_free_ gives it back.
    ++cached->refcnt;
    spooled->cached_dir_ref = cached;
    zub_expect(spooled->cached_dir_offset == 0);
  }
  const char *data;
  size_t total;
  if (spooled->cached_dir_ref) {
    data = spooled->cached_dir_ref->dir_compressed;
    total = spooled->cached_dir_ref->dir_compressed_len;
  } else {
    data = reinterpret_cast<const char *>(spooled->cce_body);
    total = spooled->cce_len;
  }
  // The offset must stay within 0..total. Past the end, the unsigned subtraction below would wrap
  // to a huge length and read beyond the body.
  if (zub_bug_if(spooled->cached_dir_offset < 0 ||
                 size_t(spooled->cached_dir_offset) > total))
    return SRFS_ERR;
  const size_t remaining = total - size_t(spooled->cached_dir_offset);
  const size_t n = remaining < DIRSERV_CACHED_DIR_CHUNK_SIZE ? remaining
                                                             : DIRSERV_CACHED_DIR_CHUNK_SIZE;
  if (n)
    spool_write(conn, data + spooled->cached_dir_offset, n);
  // A body of 20000 bytes goes out as 8192, 8192 and 3616: the offset reaches 8192 and 16384
  // (SRFS_MORE), then 20000 (SRFS_DONE). An empty body writes nothing and is done at once.
  spooled->cached_dir_offset += off_t(n);
  return size_t(spooled->cached_dir_offset) < total ? SRFS_MORE : SRFS_DONE;
}

// The size an item adds to the answer (0 when its document is missing),
// and its publication time.
size_t spooled_resource_estimate_size(const spooled_resource_t *spooled, dir_connection_t *conn,
                                      int compression, time_t *published_out)
{
  if (spooled->spool_eagerly) {
    const uint8_t *body = nullptr;
    size_t bodylen = 0;
    if (spooled_resource_lookup_body(spooled, connection_dir_is_encrypted(conn), &body,
                                     &bodylen, published_out) < 0 ||
        !body || !bodylen)
      return 0;
    // Text is assumed to shrink to half, so a 3000-byte descriptor counts as 1500. Nothing is
    // compressed just to measure it.
    return compression ? bodylen / 2 : bodylen;
  }
  // A cache entry counts at its full mapped length whatever `compression` says. If its valid-after
  // time cannot be read, *published_out keeps the caller's value.
  if (spooled->consensus_cache_entry) {
    time_t valid_after;
    if (consensus_cache_entry_get_valid_after(spooled->consensus_cache_entry, &valid_after) == 0)
      *published_out = valid_after;
    return spooled->cce_len;
  }
  // A copy already pinned is measured itself, since the map may hold a newer one by now. Otherwise
  // the current copy is consulted without taking a reference.
  const cached_dir_t *cached = spooled->cached_dir_ref;
  if (cached)
    *published_out = cached->published;
  else
    cached = spooled_resource_lookup_cached_dir(spooled, published_out);
  if (!cached)
    return 0;
  return compression ? cached->dir_compressed_len : cached->dir_len;
}

// `digest` must point to at least DIGEST_LEN bytes. They are copied into the item, so the source
// may go away afterwards.
void add_item(smartlist_t *spool, dir_spool_source_t source, const char *digest)
{
  smartlist_add(spool, spooled_resource_new(source, reinterpret_cast<const uint8_t *>(digest),
                                            DIGEST_LEN));
}

}  // namespace

// ---- Cached directory objects ----

cached_dir_t *new_cached_dir(char *s, time_t published)
{
  auto *d = zub_new_zero<cached_dir_t>();
  // This first reference belongs to the caller, who either drops it with cached_dir_decref or
  // hands it to an owner such as the consensus map.
  d->refcnt = 1;
  d->dir = s;
  // The length stops at the first NUL, so `s` has to be plain text. It must also come from the
  // zub_ allocator, because cached_dir_decref releases it with zub_free.
  d->dir_len = strlen(s);
  d->published = published;
  if (zub_compress(&d->dir_compressed, &d->dir_compressed_len, d->dir, d->dir_len,
                   ZLIB_METHOD) < 0)
    log_warn(LD_BUG, "Error compressing directory");
  return d;
}

void cached_dir_decref(cached_dir_t *d)
{
  // With two holders the count goes from 2 to 1 and the object stays; the next call takes it to 0
  // and frees both texts. A caller must not touch `d` after giving up its own reference.
  if (!d || --d->refcnt > 0)
    return;
  zub_free(d->dir);
  zub_free(d->dir_compressed);
  zub_free(d);
}

void free_cached_dir_(void *d)
{
  cached_dir_decref(static_cast<cached_dir_t *>(d));
}

void dirserv_set_cached_consensus_networkstatus(const char *consensus, const char *flavor_name,
                                                const common_digests_t *digests,
                                                const uint8_t *sha3_as_signed,
                                                time_t valid_after)
{
  // Created on first use, and again if a consensus is stored after dirserv_free_all.
  if (!cached_consensuses)
    cached_consensuses = strmap_new();
  // The text is duplicated because the new object takes ownership of what it is given. Both
  // digests are filled in before the object enters the map. strmap_set hands back the value it
  // displaced, null for a new flavour, and the map's reference to that one is dropped.
  cached_dir_t *fresh = new_cached_dir(zub_strdup(consensus), valid_after);
  memcpy(&fresh->digests, digests, sizeof(common_digests_t));
  memcpy(fresh->digest_sha3_as_signed, sha3_as_signed, DIGEST256_LEN);
  // Connections still sending the old copy hold their own references.
  cached_dir_decref(static_cast<cached_dir_t *>(strmap_set(cached_consensuses, flavor_name,
                                                           fresh)));
}

cached_dir_t *dirserv_get_consensus(const char *flavor_name)
{
  if (!cached_consensuses)
    return nullptr;
  // Borrowed: a caller that keeps the pointer past the next consensus update must raise refcnt
  // itself, as spooled_resource_flush_some does.
  return static_cast<cached_dir_t *>(strmap_get(cached_consensuses, flavor_name));
}

void dirserv_free_all(void)
{
  // Only the map's references are dropped here, so a copy that a spool still holds survives until
  // that spool is cleared.
  if (cached_consensuses)
    strmap_free_(cached_consensuses, free_cached_dir_);
  // Null makes later lookups return null instead of reading a freed map.
  cached_consensuses = nullptr;
}

// ---- Spool items ----

spooled_resource_t *spooled_resource_new(dir_spool_source_t source, const uint8_t *digest,
                                         size_t digestlen)
{
  // A cache-entry item needs an entry reference and a mapped body, which only
  // spooled_resource_new_from_cache_entry sets up.
  zub_require(source != DIR_SPOOL_CONSENSUS_CACHE_ENTRY);
  zub_require(digestlen <= DIGEST256_LEN);
  auto *spooled = zub_new_zero<spooled_resource_t>();
  spooled->spool_source = source;
  spooled->spool_eagerly = source != DIR_SPOOL_NETWORKSTATUS;
  // The bytes after `digestlen` stay zero from the allocation, which is what terminates a flavour
  // name shorter than the field.
  if (digestlen)
    memcpy(spooled->digest, digest, digestlen);
  return spooled;
}

spooled_resource_t *spooled_resource_new_from_cache_entry(consensus_cache_entry_t *entry)
{
  auto *spooled = zub_new_zero<spooled_resource_t>();
  spooled->spool_source = DIR_SPOOL_CONSENSUS_CACHE_ENTRY;
  spooled->spool_eagerly = 0;
  // The reference is taken and stored before the body is mapped, so the failure path below can
  // release everything through the ordinary free function.
  consensus_cache_entry_incref(entry);
  spooled->consensus_cache_entry = entry;
  if (consensus_cache_entry_get_body(entry, &spooled->cce_body, &spooled->cce_len) < 0) {
    spooled_resource_free(spooled);
    return nullptr;
  }
  return spooled;
}

void spooled_resource_free_(spooled_resource_t *spooled)
{
  if (!spooled)
    return;
  // Both pointers are passed on without a check; an item has at most one of them set, and an eager
  // item has neither.
  cached_dir_decref(spooled->cached_dir_ref);
  consensus_cache_entry_decref(spooled->consensus_cache_entry);
  zub_free(spooled);
}

int spooled_resource_lookup_body(const spooled_resource_t *spooled, int conn_is_encrypted,
                                 const uint8_t **body_out, size_t *size_out,
                                 time_t *published_out)
{
  // Piecewise items have no single body to return; their callers go through
  // spooled_resource_lookup_cached_dir or the mapped entry.
  zub_require(spooled->spool_eagerly);
  if (spooled->spool_source == DIR_SPOOL_MICRODESC) {
    const microdesc_t *md = microdesc_cache_lookup_by_digest256(
        get_microdesc_cache(), reinterpret_cast<const char *>(spooled->digest));
    if (!md || !md->body)
      return -1;
    *body_out = reinterpret_cast<const uint8_t *>(md->body);
    *size_out = md->bodylen;
    // No publication time is taken from a microdescriptor. TIME_MAX is never below a cutoff, so
    // such an item cannot be counted as expired.
    if (published_out)
      *published_out = TIME_MAX;
    return 0;
  }
  // Relies on the four descriptor sources having consecutive values, 1 to 4. A source added to
  // that range also needs a case in lookup_descriptor.
  if (zub_bug_if(spooled->spool_source < DIR_SPOOL_SERVER_BY_DIGEST ||
                 spooled->spool_source > DIR_SPOOL_EXTRA_BY_FP))
    return -1;
  const signed_descriptor_t *sd = lookup_descriptor(spooled);
  // A bridge's descriptor never leaves in the clear.
  if (!sd || (!sd->send_unencrypted && !conn_is_encrypted))
    return -1;
  *body_out = reinterpret_cast<const uint8_t *>(signed_descriptor_get_body(sd));
  *size_out = sd->signed_descriptor_len;
  if (published_out)
    *published_out = sd->published_on;
  return 0;
}

cached_dir_t *spooled_resource_lookup_cached_dir(const spooled_resource_t *spooled,
                                                 time_t *published_out)
{
  zub_require(!spooled->spool_eagerly);
  const char *key = "ns";
  if (!zub_mem_is_zero(reinterpret_cast<const char *>(spooled->digest), DIGEST256_LEN)) {
    // A flavour name ends within the first 20 bytes; anything else is a
    // binary digest that names no flavour.
    if (!memchr(spooled->digest, '\0', DIGEST_LEN))
      return nullptr;
    key = reinterpret_cast<const char *>(spooled->digest);
  }
  cached_dir_t *cached = dirserv_get_consensus(key);
  if (cached && published_out)
    *published_out = cached->published;
  return cached;
}

int dir_split_resource_into_spoolable(const char *resource, dir_spool_source_t source,
                                      smartlist_t *spool_out, int *compressed_out, int flags)
{
  // Undecoded pieces may be shorter than digest_len, and the fixed-length copy below would then
  // read past their end.
  zub_require(flags & (DSR_HEX | DSR_BASE64));
  const size_t digest_len = (flags & DSR_LONG_DIGEST) ? DIGEST256_LEN : DIGEST_LEN;
  smartlist_t *digests = smartlist_new();
  (void)dir_split_resource_into_fingerprints(resource, digests, compressed_out, flags);
  for (char *digest : smartlist_range<char>(digests)) {
    smartlist_add(spool_out,
                  spooled_resource_new(source, reinterpret_cast<const uint8_t *>(digest),
                                       digest_len));
    // The item has its own copy of the bytes by now, so the decoded digest can go.
    zub_free(digest);
  }
  smartlist_free(digests);
  return 0;
}

int dirserv_get_routerdesc_spool(smartlist_t *spool_out, const char *key,
                                 dir_spool_source_t source, int conn_is_encrypted,
                                 const char **msg_out)
{
  *msg_out = nullptr;
  // "all" and "authority" add identity digests, so `source` has to be one of the _BY_FP values for
  // them. For "d/" and "fp/" the caller must choose the source that matches the kind of digest.
  if (!strcmp(key, "all")) {
    for (const routerinfo_t *ri : smartlist_range<routerinfo_t>(router_get_routerlist()->routers))
      add_item(spool_out, source, ri->cache_info.identity_digest);
    // "all" is what anyone may fetch: never the documents kept for
    // tunnelled requests.
    conn_is_encrypted = 0;
  } else if (!strcmp(key, "authority")) {
    if (const routerinfo_t *ri = router_get_my_routerinfo())
      add_item(spool_out, source, ri->cache_info.identity_digest);
  } else if (!strcmpstart(key, "d/") || !strcmpstart(key, "fp/")) {
    // Steps over the prefix: two characters for "d/", three for "fp/".
    key += !strcmpstart(key, "d/") ? 2 : 3;
    (void)dir_split_resource_into_spoolable(key, source, spool_out, nullptr,
                                            DSR_HEX | DSR_SORTED_UNIQUE);
  } else {
    *msg_out = "Not found";
    return -1;
  }
  // The lookup is run with encryption off and whatever it refuses is removed. The loop covers the
  // whole list, so items already in `spool_out` must be eager too. On an encrypted request missing
  // documents stay in the list; the sizing pass or the flush deals with them later.
  if (!conn_is_encrypted) {
    SMARTLIST_FOREACH_BEGIN (spool_out, spooled_resource_t *, spooled) {
      const uint8_t *body = nullptr;
      size_t bodylen = 0;
      if (spooled_resource_lookup_body(spooled, 0, &body, &bodylen, nullptr) < 0 || !body ||
          !bodylen) {
        spooled_resource_free(spooled);
        SMARTLIST_DEL_CURRENT(spool_out, spooled);
      }
    } SMARTLIST_FOREACH_END(spooled);
  }
  if (!smartlist_len(spool_out)) {
    *msg_out = "Servers unavailable";
    return -1;
  }
  return 0;
}

void dirserv_spool_remove_missing_and_guess_size(dir_connection_t *conn, time_t cutoff,
                                                 int compression, size_t *size_out,
                                                 int *n_expired_out)
{
  if (zub_bug_if(!conn))
    return;
  size_t total = 0;
  int n_expired = 0;
  if (smartlist_t *spool = conn->spool) {
    SMARTLIST_FOREACH_BEGIN (spool, spooled_resource_t *, spooled) {
      // Starts at TIME_MAX so that a missing document, which sets no time, falls into the size
      // check and is not counted as expired.
      time_t published = TIME_MAX;
      const size_t size = spooled_resource_estimate_size(spooled, conn, compression, &published);
      // Strictly older: an item published exactly at `cutoff` stays.
      if (published < cutoff) {
        ++n_expired;
        spooled_resource_free(spooled);
        SMARTLIST_DEL_CURRENT(spool, spooled);
      } else if (size == 0) {
        spooled_resource_free(spooled);
        SMARTLIST_DEL_CURRENT(spool, spooled);
      } else {
        total += size;
      }
    } SMARTLIST_FOREACH_END(spooled);
  }
  if (size_out)
    *size_out = total;
  if (n_expired_out)
    *n_expired_out = n_expired;
}

int connection_dirserv_flushed_some(dir_connection_t *conn)
{
  zub_require(conn->base_.state == DIR_CONN_STATE_SERVER_WRITING);
  if (!conn->spool)
    return 0;
  // Small items are added until the output reaches DIRSERV_BUFFER_MIN or the spool runs out.
  while (connection_get_outbuf_len(&conn->base_) < DIRSERV_BUFFER_MIN &&
         smartlist_len(conn->spool)) {
    // The last item is the current one, because removing it moves no others. Items A, B, C
    // therefore go out as C, B, A.
    auto *spooled =
        static_cast<spooled_resource_t *>(smartlist_get(conn->spool, smartlist_len(conn->spool) - 1));
    const spooled_resource_flush_status_t status = spooled_resource_flush_some(spooled, conn);
    if (status == SRFS_ERR)
      return -1;
    // A piecewise item ends the call after one chunk; its offset remembers where the next call
    // resumes.
    if (status == SRFS_MORE)
      return 0;
    zub_require(smartlist_pop_last(conn->spool) == spooled);
    spooled_resource_free(spooled);
  }
  // The output is full enough but items remain, so the compressor must not be finished yet.
  if (smartlist_len(conn->spool))
    return 0;
  smartlist_free(conn->spool);
  // A null spool marks the answer as complete: later calls return at the top, and the closing
  // block is written just once.
  conn->spool = nullptr;
  if (conn->compress_state) {
    // The empty final block ends the stream.
    connection_buf_add_compress("", 0, conn, 1);
    zub_compress_free(conn->compress_state);
  }
  return 0;
}

void dir_conn_clear_spool(dir_connection_t *conn)
{
  if (!conn || !conn->spool)
    return;
  // Items not yet sent give back their references here, so abandoning an answer does not keep an
  // old consensus alive.
  SMARTLIST_FOREACH(conn->spool, spooled_resource_t *, s, spooled_resource_free(s));
  smartlist_free(conn->spool);
  conn->spool = nullptr;
}

int connection_dir_is_encrypted(const dir_connection_t *conn)
{
  return conn->base_.linked;
}

// ---- Descriptor lists for the controller ----

int dirserv_get_routerdescs(smartlist_t *descs_out, const char *key, const char **msg)
{
  *msg = nullptr;
  const routerlist_t *rl = router_get_routerlist();
  // Here the key is the full path, unlike in dirserv_get_routerdesc_spool. The entries appended
  // point into the router list or our own descriptor, so they are valid only as long as those are.
  if (!strcmp(key, "/zub/server/all")) {
    for (routerinfo_t *ri : smartlist_range<routerinfo_t>(rl->routers))
      smartlist_add(descs_out, &ri->cache_info);
  } else if (!strcmp(key, "/zub/server/authority")) {
    if (const routerinfo_t *ri = router_get_my_routerinfo())
      smartlist_add(descs_out, const_cast<signed_descriptor_t *>(&ri->cache_info));
  } else if (!strcmpstart(key, "/zub/server/d/")) {
    smartlist_t *digests = smartlist_new();
    (void)dir_split_resource_into_fingerprints(key + strlen("/zub/server/d/"), digests, nullptr,
                                               DSR_HEX | DSR_SORTED_UNIQUE);
    for (const char *d : smartlist_range<const char>(digests))
      if (signed_descriptor_t *sd = router_get_by_descriptor_digest(d))
        smartlist_add(descs_out, sd);
    // Frees the decoded digests only; the descriptors found through them belong to the router
    // list.
    SMARTLIST_FOREACH(digests, char *, d, zub_free(d));
    smartlist_free(digests);
  } else if (!strcmpstart(key, "/zub/server/fp/")) {
    smartlist_t *digests = smartlist_new();
    // With a clock of 200000 the cutoff is 113600: a descriptor published at 113600 is left out,
    // one from 113601 is listed.
    const time_t cutoff = time(nullptr) - ROUTER_MAX_AGE_TO_PUBLISH;
    (void)dir_split_resource_into_fingerprints(key + strlen("/zub/server/fp/"), digests, nullptr,
                                               DSR_HEX);
    // Decoded without DSR_SORTED_UNIQUE, so the answer follows the order of the request and a
    // fingerprint given twice is listed twice.
    for (const char *d : smartlist_range<const char>(digests)) {
      // Our own descriptor is exempt from the age limit.
      if (router_digest_is_me(d)) {
        if (const routerinfo_t *ri = router_get_my_routerinfo())
          smartlist_add(descs_out, const_cast<signed_descriptor_t *>(&ri->cache_info));
      } else if (const routerinfo_t *ri = router_get_by_id_digest(d)) {
        if (ri->cache_info.published_on > cutoff)
          smartlist_add(descs_out, const_cast<signed_descriptor_t *>(&ri->cache_info));
      }
    }
    SMARTLIST_FOREACH(digests, char *, d, zub_free(d));
    smartlist_free(digests);
  } else {
    *msg = "Key not recognized";
    return -1;
  }
  // Digests that match nothing are skipped silently; it is an error only when the list ends up
  // empty.
  if (!smartlist_len(descs_out)) {
    *msg = "Servers unavailable";
    return -1;
  }
  return 0;
}
