#pragma once
// A directory request being prepared: where it goes, how it travels and
// what it carries. Its creator fills it in, hands it to
// directory_initiate_request and frees it right after; the launch copies
// what the connection must keep. Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/dirinfo_type.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct circuit_guard_state_t;
struct config_line_t;
struct hs_ident_dir_conn_t;
struct rend_data_t;
struct routerstatus_t;

// How a request reaches its server.
enum dir_indirection_t {
  DIRIND_ONEHOP = 0,        // tunnelled over a one-hop circuit when possible
  DIRIND_ANONYMOUS = 1,     // tunnelled over a multi-hop anonymous circuit
  DIRIND_DIRECT_CONN = 2,   // plain TCP to the directory port
  DIRIND_ANON_DIRPORT = 3,  // the directory port through an anonymous circuit
};

struct directory_request_t {
  zub_addr_port_t or_addr_port;
  zub_addr_port_t dir_addr_port;
  char digest[DIGEST_LEN];
  const routerstatus_t *routerstatus;  // borrowed; fills the three above at launch
  uint8_t dir_purpose;
  uint8_t router_purpose;
  dir_indirection_t indirection;
  const char *resource;  // borrowed
  const char *payload;   // borrowed
  size_t payload_len;
  time_t if_modified_since;
  const rend_data_t *rend_query;  // borrowed
  config_line_t *additional_headers;  // owned; the latest added first
  const hs_ident_dir_conn_t *hs_ident;  // borrowed
  circuit_guard_state_t *guard_state;   // passed on to the connection at launch
};

// A request for `dir_purpose` with every other field at its default. A
// purpose that no request may have (below 4, above 22, the server's, or
// one of the two has-fetched states) stops the program.
[[nodiscard]] directory_request_t *directory_request_new(uint8_t dir_purpose);
// Frees the headers and the record, nothing borrowed. Accepts null.
void directory_request_free_(directory_request_t *req);
#define directory_request_free(r) FREE_AND_NULL(directory_request_free_, (r))

// Setters: pointers are borrowed, so their targets must outlive the launch.
void directory_request_set_or_addr_port(directory_request_t *req, const zub_addr_port_t *p);
void directory_request_set_dir_addr_port(directory_request_t *req, const zub_addr_port_t *p);
void directory_request_set_directory_id_digest(directory_request_t *req, const char *digest);
// ROUTER_PURPOSE_GENERAL or ROUTER_PURPOSE_BRIDGE; anything else is fatal.
void directory_request_set_router_purpose(directory_request_t *req, uint8_t router_purpose);
void directory_request_set_indirection(directory_request_t *req, dir_indirection_t indirection);
void directory_request_set_resource(directory_request_t *req, const char *resource);
// Only for an upload purpose (fatal otherwise).
void directory_request_set_payload(directory_request_t *req, const char *payload,
                                   size_t payload_len);
void directory_request_set_if_modified_since(directory_request_t *req, time_t when);
// Copies both; the new header goes first.
void directory_request_add_header(directory_request_t *req, const char *key, const char *val);
// Non-null only for the older onion-service descriptor purposes.
void directory_request_set_rend_query(directory_request_t *req, const rend_data_t *query);
// Non-null only for a descriptor upload, or fetch, of the current generation.
void directory_request_upload_set_hs_ident(directory_request_t *req,
                                           const hs_ident_dir_conn_t *ident);
void directory_request_fetch_set_hs_ident(directory_request_t *req,
                                          const hs_ident_dir_conn_t *ident);
void directory_request_set_guard_state(directory_request_t *req,
                                       circuit_guard_state_t *state);
void directory_request_set_routerstatus(directory_request_t *req, const routerstatus_t *rs);

// Launches the request: a connection to the server's directory port or a
// tunnelled stream, carrying the request (the directory client,
// dirclient.h). Every refusal is logged and leaves no connection behind;
// the caller still frees the request, whose guard state the connection
// has taken.
void directory_initiate_request(directory_request_t *req);
// Uploads the first `payload_len` bytes of `payload`, and the
// `extrainfo_len` bytes after them to those that take extra-info, to every
// configured authority whose kinds meet `type`.
void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len);
// Fetches votes or detached signatures from every other V3 authority.
void directory_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource);

// Whether a request of this kind must travel over an anonymous circuit.
int purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose, const char *resource);

// A directory purpose in words, for logs and controllers; a static string.
// An unknown purpose is reported as a bug and reads "(unknown)".
const char *dir_conn_purpose_to_string(int purpose);

// The directory client, above the modules that launch requests: start-up
// wires it here. A test may put a recorder in its place, which then owns
// the request's guard state; unset, nothing is sent.
struct dirrequest_hooks_t {
  zub_hook<void(directory_request_t *req)> initiate;
  zub_hook<void(uint8_t dir_purpose, uint8_t router_purpose, dirinfo_type_t type,
                const char *payload, size_t payload_len, size_t extrainfo_len)>
      post_to_dirservers;
  zub_hook<void(uint8_t dir_purpose, uint8_t router_purpose, const char *resource)>
      get_from_all_authorities;
};
dirrequest_hooks_t *dirrequest_hooks(void);
void dirrequest_hooks_reset(void);
