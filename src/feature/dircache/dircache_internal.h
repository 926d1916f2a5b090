#pragma once
// The directory server's request handling, for its own files and tests.

#include <cstddef>
#include <ctime>

#include "feature/dircache/dircache.h"
#include "feature/nodelist/networkstatus.h"

struct consensus_cache_entry_t;
struct dir_connection_t;
struct smartlist_t;

// What every GET handler is given.
struct get_handler_args_t {
  unsigned compression_supported;  // bit m set: method m may be used
  time_t if_modified_since;        // 0: none
  const char *url;                 // below "/zub/", without a ".z" suffix
  const char *headers;             // the whole request head
};

// Cache lifetimes of answers, in seconds.
constexpr long FULL_DIR_CACHE_LIFETIME = 3600;
constexpr long ROUTERDESC_BY_DIGEST_CACHE_LIFETIME = 48 * 3600;
constexpr long MICRODESC_CACHE_LIFETIME = 48 * 3600;
constexpr long KEY_CACHE_LIFETIME = 3600;
constexpr long STATUS_VOTE_CACHE_LIFETIME = 60;
constexpr long DIRPORTFRONTPAGE_CACHE_LIFETIME = 20 * 60;
constexpr long ROBOTS_CACHE_LIFETIME = 24 * 3600;

// A GET or POST whose request is complete: answers it. 0, or -1 when the
// connection must close unanswered.
int directory_handle_command_get(dir_connection_t *conn, const char *headers,
                                 const char *req_body, size_t req_body_len);
int directory_handle_command_post(dir_connection_t *conn, const char *headers,
                                  const char *body, size_t body_len);

// The GET handlers of the URL table: 0, or -1 when the connection must
// close without an answer.
int handle_get_frontpage(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_current_consensus(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_status_vote(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_microdesc(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_descriptor(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_keys(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_hs_descriptor_v2(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_hs_descriptor_v3(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_robots(dir_connection_t *conn, const get_handler_args_t *args);
int handle_get_networkstatus_bridges(dir_connection_t *conn, const get_handler_args_t *args);

// What a consensus request asks for.
struct parsed_consensus_request_t {
  char *flavor;               // the flavour name of the URL, or null
  consensus_flavor_t flav;    // FLAV_NS when the URL names none or an unknown one
  char *want_fps;             // the wanted signers' hexadecimal prefixes joined by "+", or null
  smartlist_t *diff_from_digests;  // 32-byte digests a diff may start from, or null
  int diff_only;              // the URL asked for a diff and nothing else
};
// Reads the consensus request of `args`. 0, or -1 when the URL names a diff
// base that is not a digest; *out is to be cleared either way.
int read_consensus_request(parsed_consensus_request_t *out, const get_handler_args_t *args);
void parsed_consensus_request_clear(parsed_consensus_request_t *req);
// Whether the voters of `ent` include enough of the prefixes `want_url`
// lists ("+"-joined, compared ignoring case): more than half of them. An
// entry that does not say its voters is accepted.
int consensus_has_wanted_signers(const consensus_cache_entry_t *ent, const char *want_url);
