#include "feature/dircommon/dirrequest.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/router.h"  // ROUTER_PURPOSE_*
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

dirrequest_hooks_t hooks;

// A program without the directory client wired: nothing is sent, and the
// guard, which no connection will report on, must not wait.
void no_client(directory_request_t *req)
{
  log_info(LD_DIR, "Not launching directory request (purpose %d): no directory client.",
           int(req->dir_purpose));
  if (req->guard_state)
    connection_hooks()->entry_guard_cancel(&req->guard_state);
}

// How a request of each purpose may travel.
enum class travel { unknown, direct_allowed, anonymous };

travel purpose_travel(uint8_t dir_purpose)
{
  switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
    case DIR_PURPOSE_UPLOAD_SERVERDESC:
    case DIR_PURPOSE_UPLOAD_VOTE:
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CONSENSUS:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
    case DIR_PURPOSE_FETCH_MICRODESC: return travel::direct_allowed;
    case DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2:
    case DIR_PURPOSE_UPLOAD_RENDDESC_V2:
    case DIR_PURPOSE_FETCH_RENDDESC_V2:
    case DIR_PURPOSE_UPLOAD_HSDESC:
    case DIR_PURPOSE_FETCH_HSDESC:
    case DIR_PURPOSE_HAS_FETCHED_HSDESC: return travel::anonymous;
    default: return travel::unknown;
  }
}

}  // namespace

const char *dir_conn_purpose_to_string(int purpose)
{
  switch (purpose) {
    case DIR_PURPOSE_UPLOAD_SERVERDESC: return "server descriptor upload";
    case DIR_PURPOSE_UPLOAD_VOTE: return "server vote upload";
    case DIR_PURPOSE_UPLOAD_SIGNATURES: return "consensus signature upload";
    case DIR_PURPOSE_FETCH_SERVERDESC: return "server descriptor fetch";
    case DIR_PURPOSE_FETCH_EXTRAINFO: return "extra-info fetch";
    case DIR_PURPOSE_FETCH_CONSENSUS: return "consensus network-status fetch";
    case DIR_PURPOSE_FETCH_CERTIFICATE: return "authority cert fetch";
    case DIR_PURPOSE_FETCH_STATUS_VOTE: return "status vote fetch";
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES: return "consensus signature fetch";
    case DIR_PURPOSE_FETCH_RENDDESC_V2: return "hidden-service v2 descriptor fetch";
    case DIR_PURPOSE_UPLOAD_RENDDESC_V2: return "hidden-service v2 descriptor upload";
    case DIR_PURPOSE_FETCH_MICRODESC: return "microdescriptor fetch";
    case DIR_PURPOSE_UPLOAD_HSDESC: return "hidden-service descriptor upload";
    case DIR_PURPOSE_FETCH_HSDESC: return "hidden-service descriptor fetch";
    // The server side and the has-fetched states have no words of their
    // own; they are known, so no warning.
    case DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2:
    case DIR_PURPOSE_SERVER:
    case DIR_PURPOSE_HAS_FETCHED_HSDESC: return "(unknown)";
  }
  log_warn(LD_BUG, "Called with unknown purpose %d", purpose);
  return "(unknown)";
}

dirrequest_hooks_t *dirrequest_hooks(void)
{
  return &hooks;
}

void dirrequest_hooks_reset(void)
{
  hooks = dirrequest_hooks_t{};
}

directory_request_t *directory_request_new(uint8_t dir_purpose)
{
  zub_require(dir_purpose >= DIR_PURPOSE_MIN_);
  zub_require(dir_purpose <= DIR_PURPOSE_MAX_);
  zub_require(dir_purpose != DIR_PURPOSE_SERVER);
  zub_require(dir_purpose != DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2);
  zub_require(dir_purpose != DIR_PURPOSE_HAS_FETCHED_HSDESC);
  auto *req = zub_new_zero<directory_request_t>();
  zub_addr_make_null(&req->or_addr_port.addr, AF_INET);
  zub_addr_make_null(&req->dir_addr_port.addr, AF_INET);
  req->dir_purpose = dir_purpose;
  req->router_purpose = ROUTER_PURPOSE_GENERAL;
  req->indirection = DIRIND_ONEHOP;
  return req;
}

void directory_request_free_(directory_request_t *req)
{
  if (!req)
    return;
  config_free_lines(req->additional_headers);
  zub_free(req);
}

void directory_request_set_or_addr_port(directory_request_t *req, const zub_addr_port_t *p)
{
  memcpy(&req->or_addr_port, p, sizeof(*p));
}

void directory_request_set_dir_addr_port(directory_request_t *req, const zub_addr_port_t *p)
{
  memcpy(&req->dir_addr_port, p, sizeof(*p));
}

void directory_request_set_directory_id_digest(directory_request_t *req, const char *digest)
{
  memcpy(req->digest, digest, DIGEST_LEN);
}

void directory_request_set_router_purpose(directory_request_t *req, uint8_t router_purpose)
{
  zub_require(router_purpose == ROUTER_PURPOSE_GENERAL || router_purpose == ROUTER_PURPOSE_BRIDGE);
  req->router_purpose = router_purpose;
}

void directory_request_set_indirection(directory_request_t *req, dir_indirection_t indirection)
{
  req->indirection = indirection;
}

void directory_request_set_resource(directory_request_t *req, const char *resource)
{
  req->resource = resource;
}

void directory_request_set_payload(directory_request_t *req, const char *payload,
                                   size_t payload_len)
{
  zub_require(DIR_PURPOSE_IS_UPLOAD(req->dir_purpose));
  req->payload = payload;
  req->payload_len = payload_len;
}

void directory_request_set_if_modified_since(directory_request_t *req, time_t when)
{
  req->if_modified_since = when;
}

void directory_request_add_header(directory_request_t *req, const char *key, const char *val)
{
  config_line_prepend(&req->additional_headers, key, val);
}

void directory_request_set_rend_query(directory_request_t *req, const rend_data_t *query)
{
  if (query)
    zub_require(req->dir_purpose == DIR_PURPOSE_FETCH_RENDDESC_V2 ||
                req->dir_purpose == DIR_PURPOSE_UPLOAD_RENDDESC_V2);
  req->rend_query = query;
}

void directory_request_upload_set_hs_ident(directory_request_t *req,
                                           const hs_ident_dir_conn_t *ident)
{
  if (ident)
    zub_require(req->dir_purpose == DIR_PURPOSE_UPLOAD_HSDESC);
  req->hs_ident = ident;
}

void directory_request_fetch_set_hs_ident(directory_request_t *req,
                                          const hs_ident_dir_conn_t *ident)
{
  if (ident)
    zub_require(req->dir_purpose == DIR_PURPOSE_FETCH_HSDESC);
  req->hs_ident = ident;
}

void directory_request_set_guard_state(directory_request_t *req, circuit_guard_state_t *state)
{
  req->guard_state = state;
}

void directory_request_set_routerstatus(directory_request_t *req, const routerstatus_t *rs)
{
  req->routerstatus = rs;
}

void directory_initiate_request(directory_request_t *req)
{
  zub_require(req);
  hooks.initiate.get_or(no_client)(req);
}

void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len)
{
  hooks.post_to_dirservers(dir_purpose, router_purpose, type, payload, payload_len,
                           extrainfo_len);
}

void directory_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource)
{
  hooks.get_from_all_authorities(dir_purpose, router_purpose, resource);
}

int purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose, const char *resource)
{
  if (get_options()->AllDirActionsPrivate)
    return 1;
  if (router_purpose == ROUTER_PURPOSE_BRIDGE) {
    // Only a bridge's own descriptor, asked of the bridge itself, may go
    // direct: anything else would tell who uses which bridge.
    return !(dir_purpose == DIR_PURPOSE_FETCH_SERVERDESC && resource &&
             !strcmp(resource, "authority.z"));
  }
  switch (purpose_travel(dir_purpose)) {
    case travel::direct_allowed: return 0;
    case travel::anonymous: return 1;
    case travel::unknown: break;
  }
  log_warn(LD_BUG, "Called with dir_purpose=%d, router_purpose=%d", int(dir_purpose),
           int(router_purpose));
  zub_unreachable_once();
  return 1;
}
