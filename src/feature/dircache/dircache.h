#pragma once
// The directory server: one HTTP request per connection, a GET answered by
// the handler its URL names (front page, robots file, consensus, votes,
// microdescriptors, descriptors, certificates, onion-service descriptors,
// bridge network status) or a POST handed to its intake (descriptors,
// votes, signatures, onion-service descriptors); the connection closes once
// its answer is flushed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/routerlist.h"
#include "feature/stats/geoip_stats.h"
#include "lib/compress/compress.h"
#include "lib/log/hook.h"

struct dir_connection_t;
struct pending_vote_t;
struct smartlist_t;
struct zub_addr_t;

// Reads a complete request off a server connection waiting for one and
// answers it. 0 (also while the request is incomplete), or -1 when the
// connection must close unanswered: a request too large, or a command that
// is neither GET nor POST.
int directory_handle_command(dir_connection_t *conn);

// Response heads. A 200 head with the length (when 0 or more), the type
// and encoding (when given), the client's address (unless local), the
// caching lines by `cache_lifetime` (positive: Expires; 0: no-cache;
// negative: none) and `extra_headers` (each ending in CR LF).
void write_http_response_header_impl(dir_connection_t *conn, long length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime);
// The same with the type and encoding that `method` gives.
void write_http_response_headers(dir_connection_t *conn, long length, compress_method_t method,
                                 const char *extra_headers, long cache_lifetime);
// A whole response without a body.
void write_short_http_response(dir_connection_t *conn, int status, const char *reason_phrase);
// How hard to compress a body of `n_bytes` (negative: unknown) sent now.
compression_level_t choose_compression_level(ssize_t n_bytes);

// ---- Test seams ----

// Each member stands for one call of the server into the stores that take
// uploads and the statistics it reports to; start-up leaves them unset, so
// the server makes its own call. Tests record or replace them.
struct dircache_hooks_t {
  zub_hook<was_router_added_t(const char *desc, size_t desclen, uint8_t purpose,
                              const char *source, const char **msg)>
      dirserv_add_multiple_descriptors;
  zub_hook<pending_vote_t *(const char *vote_body, const char **msg_out, int *status_out)>
      dirvote_add_vote;
  zub_hook<int(const char *detached_signatures_body, const char *source, const char **msg_out)>
      dirvote_add_signatures;
  zub_hook<int(const char *url, smartlist_t *items, smartlist_t *dir_items)>
      dirvote_dirreq_get_status_vote;
  zub_hook<int(const char *desc)> hs_cache_store_as_dir;
  zub_hook<int(uint32_t version, const char *query, const char **desc_out)>
      hs_cache_lookup_as_dir;
  zub_hook<int(const char *desc)> rend_cache_store_v2_desc_as_dir;
  zub_hook<int(const char *query, const char **desc)> rend_cache_lookup_v2_desc_as_dir;
  zub_hook<void(geoip_ns_response_t response)> geoip_note_ns_response;
  zub_hook<void(uint64_t dirreq_id, size_t response_size, dirreq_type_t type)>
      geoip_start_dirreq;
  zub_hook<void(geoip_client_action_t action, const zub_addr_t *addr, const char *transport_name,
                time_t now)>
      geoip_note_client_seen;
  zub_hook<void(const char *desc)> rep_hist_note_desc_served;
};
dircache_hooks_t *dircache_hooks(void);
void dircache_hooks_reset(void);
