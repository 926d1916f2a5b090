// What a directory request that ended without a usable answer costs: the
// server and the guard that carried it, the download status of each
// document asked for, and the bridges and onion services asked again.
#include <cstring>
#include <ctime>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// A null `s` counts as no match, so callers may pass a request's resource without testing it
// first. Only the length of `prefix` is compared: "fp/" looks at three characters, so "fp-sk/"
// does not match it.
bool starts_with(const char *s, const char *prefix)
{
  return s && !strncmp(s, prefix, strlen(prefix));
}

// A bridge descriptor fetch by identity failed: each bridge is asked
// itself.
void bridge_routerdesc_failed(dir_connection_t *conn)
{
  // Only a fetch by identity names bridges that can be asked one by one. A list of descriptor
  // digests ("d/...") or a null resource ends here, with nothing asked again.
  if (!starts_with(conn->requested_resource, "fp/"))
    return;
  // The split gets no decoding flag, so the entries stay hexadecimal text, the form
  // connection_dir_retry_bridges expects and decodes itself.
  smartlist_t *which = smartlist_new();
  (void)dir_split_resource_into_fingerprints(conn->requested_resource + 3, which, nullptr, 0);
  // The caller's case covers server descriptors and extra-info alike, but a bridge can be asked
  // again this way only for its server descriptor.
  zub_require(conn->base_.purpose != DIR_PURPOSE_FETCH_EXTRAINFO);
  connection_dir_retry_bridges(which);
  // The strings made by the split belong to this list, so they are freed one by one before the
  // list itself.
  SMARTLIST_FOREACH(which, char *, cp, zub_free(cp));
  smartlist_free(which);
}

}  // namespace

// Charges the failure from the carrier down to the documents: first the guard, then the server,
// then whatever the purpose needs. Nothing is relaunched here directly except bridge descriptor
// fetches; the other purposes record the failure or only log it.
void connection_dir_request_failed(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  // This stands before the self-test return below, so a guard is told of the failure whatever the
  // request was for. Requests with no guard state skip it.
  if (conn->guard_state)
    dirclient_hooks()->entry_guard_failed.get_or(entry_guard_failed)(&conn->guard_state);
  // A test fetch from ourselves blames nobody and is not retried.
  if (directory_conn_is_self_reachability_test(conn))
    return;
  // The server is marked down (0) by its identity digest, unless the options constrain the entry
  // list.
  if (!entry_list_is_constrained(get_options()))
    dirclient_hooks()->router_set_status.get_or(router_set_status)(conn->identity_digest, 0);
  switch (base->purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      log_info(LD_DIR,
               "Giving up on serverdesc/extrainfo fetch from directory server at '%s'; "
               "retrying",
               base->address);
      // Bridges are asked again before the common step, which counts nothing and only checks the
      // purpose.
      if (conn->router_purpose == ROUTER_PURPOSE_BRIDGE)
        bridge_routerdesc_failed(conn);
      connection_dir_download_routerdesc_failed(conn);
      break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      // Status 0 says that no HTTP status is to blame; the response handler passes the real code
      // when a server did answer.
      if (conn->requested_resource)
        dirclient_hooks()->networkstatus_consensus_download_failed.get_or(
            networkstatus_consensus_download_failed)(0, conn->requested_resource);
      break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      log_info(LD_DIR, "Giving up on certificate fetch from directory server at '%s'; retrying",
               base->address);
      connection_dir_download_cert_failed(conn, 0);
      break;
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      log_info(LD_DIR, "Giving up downloading detached signatures from '%s'", base->address);
      break;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
      log_info(LD_DIR, "Giving up downloading votes from '%s'", base->address);
      break;
    case DIR_PURPOSE_FETCH_MICRODESC:
      log_info(LD_DIR,
               "Giving up on downloading microdescriptors from directory server at '%s'; will "
               "retry",
               base->address);
      // The digests are not charged for a lost connection. They are charged in
      // handle_response_fetch_microdesc, once a server has answered without them.
      connection_dir_download_routerdesc_failed(conn);
      break;
    // Uploads cost nothing beyond the steps above. Onion service descriptor fetches also land
    // here, and connection_dir_about_to_close restarts them.
    default: break;
  }
}

// Takes two independent steps: the failure costs, when the client never reached its finished
// state, and the refetch of an onion service descriptor, judged by purpose alone. So a fetch
// answered with a 404 is finished, skips the first step and is still restarted by the second.
void connection_dir_about_to_close(dir_connection_t *dir_conn)
{
  connection_t *conn = &dir_conn->base_;
  // Server connections stand above every client state.
  if (conn->state < DIR_CONN_STATE_CLIENT_FINISHED)
    connection_dir_request_failed(dir_conn);
  // A descriptor fetch that succeeded changed its purpose; any other is
  // restarted at another directory.
  if (conn->purpose == DIR_PURPOSE_FETCH_RENDDESC_V2 && dir_conn->rend_data &&
      rend_valid_v2_service_id(rend_data_get_address(dir_conn->rend_data)))
    dirclient_hooks()->rend_client_refetch_v2_renddesc.get_or(rend_client_refetch_v2_renddesc)(
        dir_conn->rend_data);
  // The handler changes the purpose only once the descriptor is stored, so a bad status and a
  // descriptor that could not be stored both end up here.
  if (conn->purpose == DIR_PURPOSE_FETCH_HSDESC && dir_conn->hs_ident &&
      !zub_mem_is_zero(dir_conn->hs_ident->identity_pk.pubkey,
                       sizeof(dir_conn->hs_ident->identity_pk.pubkey)))
    dirclient_hooks()->hs_client_refetch_hsdesc.get_or(hs_client_refetch_hsdesc)(
        &dir_conn->hs_ident->identity_pk);
}

// Only lists of descriptor digests are counted, because the download status is looked up by that
// digest. For a list of identities, bridges are asked again and other routers are left alone. The
// list and its strings stay with the caller.
void dir_routerdesc_download_failed(smartlist_t *failed, int status_code, int router_purpose,
                                    int was_extrainfo, int was_descriptor_digests)
{
  const time_t now = time(nullptr);
  const int server = directory_fetches_from_authorities(get_options());
  if (!was_descriptor_digests) {
    if (router_purpose == ROUTER_PURPOSE_BRIDGE) {
      zub_require(!was_extrainfo);
      connection_dir_retry_bridges(failed);
    }
    return;
  }
  for (const char *cp : smartlist_range<const char>(failed)) {
    char digest[DIGEST_LEN];
    // An entry must be exactly two hexadecimal characters for each of the DIGEST_LEN bytes. Any
    // other entry is logged and skipped, and the rest of the list is still counted.
    if (base16_decode(digest, DIGEST_LEN, cp, strlen(cp)) != DIGEST_LEN) {
      log_warn(LD_BUG, "Malformed fingerprint in list: %s", escaped(cp));
      continue;
    }
    download_status_t *dls = nullptr;
    if (was_extrainfo) {
      // An extra-info document keeps its download status in the router descriptor that names its
      // digest. When no such descriptor is held, `dls` stays null and nothing is counted.
      if (signed_descriptor_t *sd = router_get_by_extrainfo_digest(digest))
        dls = &sd->ei_dl_status;
    } else {
      dls = router_get_dl_status_by_descriptor_digest(digest);
    }
    if (dls)
      download_status_increment_failure(dls, status_code, cp, server, now);
  }
  // The descriptor planner relaunches on its own schedule.
}

// The entries are raw 32-byte digests, not text as in dir_routerdesc_download_failed. Each failure
// is counted on the consensus entry that lists the digest, so without a microdescriptor consensus
// there is nowhere to count and the function leaves at once.
void dir_microdesc_download_failed(smartlist_t *failed, int status_code, const char *dir_id)
{
  networkstatus_t *consensus = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  if (!consensus)
    return;
  // The next fetch avoids a server that lacked what it was asked for.
  microdesc_note_outdated_dirserver(dir_id);
  const time_t now = time(nullptr);
  const int server = directory_fetches_from_authorities(get_options());
  for (const char *d : smartlist_range<const char>(failed)) {
    routerstatus_t *rs = router_get_mutable_consensus_status_by_descriptor_digest(consensus, d);
    // A newer consensus may have dropped this digest since it was asked for; it is then no longer
    // wanted.
    if (!rs)
      continue;
    char b64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(b64, d);
    log_info(LD_DIR, "Failed to download md %s from %s", b64, hex_str(dir_id, DIGEST_LEN));
    download_status_increment_failure(&rs->dl_status, status_code, b64, server, now);
  }
}

// Turns the resource back into the certificates asked for and counts a failure for each. The
// prefix decides the form of the list: identities alone after "fp/", or pairs of identity and
// signing key after "fp-sk/".
void connection_dir_download_cert_failed(dir_connection_t *conn, int status)
{
  zub_require(conn->base_.purpose == DIR_PURPOSE_FETCH_CERTIFICATE);
  const char *resource = conn->requested_resource;
  if (!resource)
    return;
  auto dl_failed = dirclient_hooks()->authority_cert_dl_failed.get_or(authority_cert_dl_failed);
  smartlist_t *failed = smartlist_new();
  if (starts_with(resource, "fp/")) {
    (void)dir_split_resource_into_fingerprints(resource + 3, failed, nullptr, DSR_HEX);
    // DSR_HEX makes the split decode the text, so each entry is a raw identity digest. The null
    // says that no particular signing key was asked for.
    for (const char *id : smartlist_range<const char>(failed))
      dl_failed(id, nullptr, status);
  } else if (starts_with(resource, "fp-sk/")) {
    (void)dir_split_resource_into_fingerprint_pairs(resource + 6, failed);
    // A pair is two raw digests side by side, the identity first and the signing key DIGEST_LEN
    // bytes after it.
    for (const char *pair : smartlist_range<const char>(failed))
      dl_failed(pair, pair + DIGEST_LEN, status);
  } else {
    log_warn(LD_DIR, "Don't know what to do with failure for cert fetch %s", escaped(resource));
  }
  SMARTLIST_FOREACH(failed, char *, cp, zub_free(cp));
  smartlist_free(failed);
  // This comes after the failures are counted, so the new round of downloads is planned with them
  // taken into account.
  update_certificate_downloads(time(nullptr));
}

void connection_dir_download_routerdesc_failed(dir_connection_t *conn)
{
  // The descriptor planner asks again on its own schedule; a failure here
  // is not the documents' fault.
  zub_require(conn->base_.purpose == DIR_PURPOSE_FETCH_SERVERDESC ||
              conn->base_.purpose == DIR_PURPOSE_FETCH_EXTRAINFO ||
              conn->base_.purpose == DIR_PURPOSE_FETCH_MICRODESC);
}

// Each entry is decoded and handed on by itself, so one malformed name does not stop the others.
// The list stays with the caller.
void connection_dir_retry_bridges(smartlist_t *descs)
{
  for (const char *cp : smartlist_range<const char>(descs)) {
    char digest[DIGEST_LEN];
    if (base16_decode(digest, DIGEST_LEN, cp, strlen(cp)) != DIGEST_LEN) {
      log_warn(LD_BUG, "Malformed fingerprint in list: %s", escaped(cp));
      continue;
    }
    dirclient_hooks()->retry_bridge_descriptor_fetch_directly.get_or(
        retry_bridge_descriptor_fetch_directly)(digest);
  }
}
