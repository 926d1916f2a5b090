#pragma once
// What a directory server keeps and sends: reference-counted documents (the
// served consensus copies, each with its deflated form) and the spool of
// small references a server connection refills its output from, so that a
// slow client never holds a whole document in its buffer and every
// connection shares the same copy.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

struct consensus_cache_entry_t;
struct dir_connection_t;
struct smartlist_t;

// A document the server holds to send, shared by reference.
struct cached_dir_t {
  char *dir;
  char *dir_compressed;  // `dir` deflated
  size_t dir_len;
  size_t dir_compressed_len;
  time_t published;
  common_digests_t digests;
  uint8_t digest_sha3_as_signed[DIGEST256_LEN];
  int refcnt;
};

// A new object with one reference that takes `s` (NUL-terminated) over and
// makes its deflated copy; a failed compression is logged and the object
// still returned, without that copy.
[[nodiscard]] cached_dir_t *new_cached_dir(char *s, time_t published);
// Drops one reference; the last frees the object. Accepts null.
void cached_dir_decref(cached_dir_t *d);
// The same, in the form a map's value-free function takes.
void free_cached_dir_(void *d);

// Keeps a copy of the accepted consensus text of flavour `flavor_name` for
// serving, with its digests, the SHA3-256 digest of its signed part (32
// bytes) and its valid-after time, in place of the copy held so far (which
// lives on while spools still send it). The text stays the caller's.
void dirserv_set_cached_consensus_networkstatus(const char *consensus, const char *flavor_name,
                                                const common_digests_t *digests,
                                                const uint8_t *sha3_as_signed,
                                                time_t valid_after);
// The served copy of flavour `flavor_name` ("ns", "microdesc"), or null. No
// reference is taken.
cached_dir_t *dirserv_get_consensus(const char *flavor_name);
// Frees the served copies (shutdown).
void dirserv_free_all(void);

// Where a spool item's document comes from.
enum dir_spool_source_t : uint8_t {
  DIR_SPOOL_SERVER_BY_DIGEST = 1,
  DIR_SPOOL_SERVER_BY_FP = 2,
  DIR_SPOOL_EXTRA_BY_DIGEST = 3,
  DIR_SPOOL_EXTRA_BY_FP = 4,
  DIR_SPOOL_MICRODESC = 5,
  DIR_SPOOL_NETWORKSTATUS = 6,
  DIR_SPOOL_CONSENSUS_CACHE_ENTRY = 7,
};

// One item of a server connection's spool, owned by the list.
struct spooled_resource_t {
  // 1: a small document sent whole in one step; 0: sent in pieces from a
  // cached_dir_t or a consensus cache entry.
  unsigned spool_eagerly : 1;
  unsigned spool_source : 7;  // dir_spool_source_t
  // A 20-byte descriptor digest or identity, a 32-byte microdescriptor
  // digest, or for DIR_SPOOL_NETWORKSTATUS a NUL-terminated flavour name
  // (all zero: "ns").
  uint8_t digest[DIGEST256_LEN];
  cached_dir_t *cached_dir_ref;                    // holds a reference once looked up
  consensus_cache_entry_t *consensus_cache_entry;  // holds a reference
  const uint8_t *cce_body;                         // the entry's mapped body
  size_t cce_len;
  off_t cached_dir_offset;  // bytes of a piecewise item already sent
};

// A new item for `digestlen` (at most 32) bytes of `digest`; eager for
// every source but DIR_SPOOL_NETWORKSTATUS. Not for cache entries.
[[nodiscard]] spooled_resource_t *spooled_resource_new(dir_spool_source_t source,
                                                       const uint8_t *digest, size_t digestlen);
// A new item streaming the body of `entry`, holding a reference on it; null
// when the body cannot be mapped.
[[nodiscard]] spooled_resource_t *spooled_resource_new_from_cache_entry(
    consensus_cache_entry_t *entry);
// Drops the item's references and frees it. Accepts null.
void spooled_resource_free_(spooled_resource_t *spooled);
#define spooled_resource_free(s) FREE_AND_NULL(spooled_resource_free_, (s))

// Splits `resource` into digests (dir_split_resource_into_fingerprints with
// `flags`, which must ask for hexadecimal or Base64 decoding) and appends
// one new item of `source` per digest to `spool_out`. Always 0.
int dir_split_resource_into_spoolable(const char *resource, dir_spool_source_t source,
                                      smartlist_t *spool_out, int *compressed_out, int flags);
// Fills `spool_out` with the descriptors or extra-info documents `key` (the
// URL after "/zub/server/" or "/zub/extra/") names: "all", "authority",
// "d/..." or "fp/...". Without encryption the documents that may only be
// sent encrypted, and missing ones, are left out. 0, or -1 with a static
// message in *msg_out ("Not found", "Servers unavailable").
int dirserv_get_routerdesc_spool(smartlist_t *spool_out, const char *key,
                                 dir_spool_source_t source, int conn_is_encrypted,
                                 const char **msg_out);
// Drops the spool items whose documents are missing or empty, or were
// published before `cutoff` (counted in *n_expired_out when given), and
// sets *size_out (when given) to an estimate of the bytes the rest makes:
// compressible text counted at half with `compression`.
void dirserv_spool_remove_missing_and_guess_size(dir_connection_t *conn, time_t cutoff,
                                                 int compression, size_t *size_out,
                                                 int *n_expired_out);
// Tops the output of a connection writing its answer up from its spool
// while the output holds under 16384 bytes; at the end of the spool the
// compressor, when there is one, is finished. 0, or -1 on an inconsistent
// spool (the caller closes the connection).
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Frees the spool and its items.
void dir_conn_clear_spool(dir_connection_t *conn);
// Whether the request came tunnelled over an OR connection (the connection
// is linked).
int connection_dir_is_encrypted(const dir_connection_t *conn);
// The descriptors (signed_descriptor_t, not owned) a full path names:
// "/zub/server/all", "/zub/server/authority", "/zub/server/d/...",
// "/zub/server/fp/..." (only those published within the last day, or our
// own), appended to `descs_out`. 0, or -1 with a static message in *msg
// ("Key not recognized", "Servers unavailable").
int dirserv_get_routerdescs(smartlist_t *descs_out, const char *key, const char **msg);
