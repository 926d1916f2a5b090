#pragma once
// The directory client: launching a request to a directory server, over
// its directory port or tunnelled over an OR connection or an anonymous
// circuit; choosing the server of the common fetches and uploads; the
// HTTP request it writes; reading the response at end of file and handing
// the body to the store of its purpose; and what a failed or closed request
// costs. The lower layers reach the launchers through the hooks of
// dirrequest.h, dlstatus.h and dir_resource.h, wired at start-up; the
// connection layer reaches the handlers of directory.h. Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/dircommon/download_status_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "lib/log/hook.h"
#include "lib/net/address.h"

struct circuit_guard_state_t;
struct connection_t;
struct dir_connection_t;
struct directory_request_t;
struct entry_connection_t;
struct hs_ident_dir_conn_t;
struct microdesc_cache_t;
struct node_t;
struct rend_data_t;
struct routerstatus_t;
struct smartlist_t;
enum saved_location_t : int;

// ---- Launching ----

// Launches `req` (the body of directory_initiate_request): a connection to
// the server's directory port or a tunnelled stream, with the request
// queued. Every refusal is logged and leaves no connection behind; the
// caller still frees the request.
void dirclient_initiate_request(directory_request_t *req);
// Fetches `resource` from one server chosen for `dir_purpose` (a bridge, an
// authority, a directory guard or cache, a fallback): the body of
// directory_get_from_dirserver.
void dirclient_get_from_dirserver(int dir_purpose, int router_purpose, const char *resource,
                                  int pds_flags, download_want_authority_t want_authority);
// Fetches `resource` from the server of `rs` (one hop): the body of
// directory_request_to_routerstatus.
void dirclient_request_to_routerstatus(int dir_purpose, const routerstatus_t *rs,
                                       const char *resource);
// Uploads the first `payload_len` bytes of `payload` to every configured
// authority whose kinds meet `type`, and the `extrainfo_len` bytes after
// them too to those that take extra-info.
void dirclient_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len);
// Fetches votes or detached signatures from every other V3 authority.
void dirclient_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource);

// Whether a configured authority of a kind we publish to has taken our
// descriptor.
int directories_have_accepted_server_descriptor(void);
// Whether `conn` is the relay's fetch of its own descriptor from its own
// directory port (the reachability test of that port).
int directory_conn_is_self_reachability_test(const dir_connection_t *conn);

// ---- HTTP requests ----

// Writes the whole request for `req` to the output of `conn`; `direct` is
// non-zero for a plain TCP connection (perhaps through an HTTP proxy),
// zero for one linked to a stream.
void directory_send_command(dir_connection_t *conn, int direct, const directory_request_t *req);
// Sets the If-Modified-Since time of a consensus request for the flavour
// named by `resource` (null: the plain one) and, for a recent enough copy
// we hold, offers it as the base of a diff.
void dir_consensus_request_set_additional_headers(directory_request_t *req,
                                                  const char *resource);

// ---- Responses ----

// Marks for close every other consensus fetch of the flavour `resource`.
void connection_dir_close_consensus_fetches(dir_connection_t *except_this_one,
                                            const char *resource);

// ---- Failed requests ----

// Counts a failed download for each hexadecimal digest of `failed`
// (descriptor digests with `was_descriptor_digests`; bridge identities are
// asked again directly).
void dir_routerdesc_download_failed(smartlist_t *failed, int status_code, int router_purpose,
                                    int was_extrainfo, int was_descriptor_digests);
// Counts a failed download for each 32-byte digest of `failed`, asked of
// the server whose identity is `dir_id`.
void dir_microdesc_download_failed(smartlist_t *failed, int status_code, const char *dir_id);
// A certificate fetch failed with `status` (0 when no answer came).
void connection_dir_download_cert_failed(dir_connection_t *conn, int status);
// A descriptor fetch failed: nothing is counted, the planner asks again.
void connection_dir_download_routerdesc_failed(dir_connection_t *conn);
// Asks each bridge named (hexadecimal identity) in `descs` for its
// descriptor directly.
void connection_dir_retry_bridges(smartlist_t *descs);

// ---- Test seams ----

struct pending_vote_t;
struct rend_cache_entry_t;
struct ed25519_public_key_t;

// Each member stands for one call of the client; start-up leaves them all
// unset, so the client makes its own call. Tests record or replace them.
struct dirclient_hooks_t {
  // Launching
  zub_hook<int(connection_t *conn, const char *address, const zub_addr_t *addr, uint16_t port,
               int *socket_error)>
      connection_connect;
  zub_hook<entry_connection_t *(connection_t *partner, char *address, uint16_t port,
                                const char *digest, int session_group, int isolation_flags,
                                int use_begindir, int want_onehop)>
      connection_ap_make_link;
  zub_hook<const node_t *(uint8_t dir_purpose, circuit_guard_state_t **guard_state_out)>
      guards_choose_dirguard;
  // Outcomes for the guard that carried a request
  zub_hook<int(circuit_guard_state_t **guard_state)> entry_guard_succeeded;
  zub_hook<void(circuit_guard_state_t **guard_state)> entry_guard_failed;
  // The relay's address and directory port
  zub_hook<void(const char *suggestion, const dir_connection_t *d_conn)>
      router_new_address_suggestion;
  zub_hook<void()> router_dirport_found_reachable;
  // The network view
  zub_hook<int(const char *consensus, const char *flavor, unsigned flags,
               const char *source_dir)>
      networkstatus_set_current_consensus;
  zub_hook<void(int status_code, const char *flavname)> networkstatus_consensus_download_failed;
  zub_hook<int(const char *contents, int source, int flush, const char *source_dir)>
      trusted_dirs_load_certs_from_string;
  zub_hook<void(const char *id_digest, const char *sk_digest, int status)>
      authority_cert_dl_failed;
  zub_hook<int(const char *s, const char *eos, saved_location_t saved_location,
               smartlist_t *requested_fingerprints, int descriptor_digests,
               const char *prepend_annotations)>
      router_load_routers_from_string;
  zub_hook<void(const char *s, const char *eos, saved_location_t saved_location,
                smartlist_t *requested_fingerprints, int descriptor_digests)>
      router_load_extrainfo_from_string;
  zub_hook<smartlist_t *(microdesc_cache_t *cache, const char *s, const char *eos,
                         saved_location_t where, int no_save, time_t listed_at,
                         smartlist_t *requested_digests256)>
      microdescs_add_to_cache;
  zub_hook<void(time_t now, int from_cache, int suppress_logs)> directory_info_has_arrived;
  zub_hook<void(const char *digest, int up)> router_set_status;
  zub_hook<void(const char *digest)> retry_bridge_descriptor_fetch_directly;
  // The authority
  zub_hook<pending_vote_t *(const char *vote_body, const char **msg_out, int *status_out)>
      dirvote_add_vote;
  zub_hook<int(const char *detached_signatures_body, const char *source, const char **msg_out)>
      dirvote_add_signatures;
  // Onion-service stores and refetches of both generations
  zub_hook<int(const char *desc, const char *desc_id_base32, const rend_data_t *rend_query,
               rend_cache_entry_t **entry)>
      rend_cache_store_v2_desc_as_client;
  zub_hook<int(const char *desc_str, const ed25519_public_key_t *identity_pk)>
      hs_cache_store_as_client;
  zub_hook<void(rend_data_t *rend_query)> rend_client_refetch_v2_renddesc;
  zub_hook<int(const ed25519_public_key_t *identity_pk)> hs_client_refetch_hsdesc;
};
dirclient_hooks_t *dirclient_hooks(void);
void dirclient_hooks_reset(void);
