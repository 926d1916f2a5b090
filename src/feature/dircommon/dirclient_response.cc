// The directory client at end of file: the response head and body, the
// checks every response gets, the transfer compression, and the handler
// of each purpose.
#include <bsd/string.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dircache/consdiff.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/http_request.h"
#include "feature/dircommon/http_response.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "feature/relay/router.h"
#include "feature/relay/selftest.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendservice.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// A server's clock may be this far from ours without a warning.
constexpr long ALLOW_DIRECTORY_TIME_SKEW = 1800;

// What a purpose handler reads of the response.
struct response_args_t {
  // The code from the status line. 503 never reaches a handler, since
  // connection_dir_client_reached_eof ends such a response itself.
  int status_code;
  // Never null: a placeholder text stands in when the server gave no reason, so handlers may
  // compare it and log it freely.
  const char *reason;
  // The body after the transfer compression is undone. Like the other pointers here it belongs to
  // connection_dir_client_reached_eof, which frees it once the handler returns, so a handler must
  // not keep it.
  const char *body;
  size_t body_len;
  // The whole response head, for handlers that look up a header of their own, as the server
  // descriptor upload does.
  const char *headers;
};

// Descriptor fetches may use the part of a body that arrived.
bool allows_partial(int purpose)
{
  // These bodies are lists of separate documents, so the whole ones before a break are still of
  // use, and those missing are counted as failed one by one. The same answer rules both the
  // reading of the response and its decompression.
  return purpose == DIR_PURPOSE_FETCH_SERVERDESC || purpose == DIR_PURPOSE_FETCH_EXTRAINFO ||
         purpose == DIR_PURPOSE_FETCH_MICRODESC;
}

// A null `s` is no match, so a request without a resource falls through to the caller's last
// branch.
bool starts_with(const char *s, const char *prefix)
{
  return s && !strncmp(s, prefix, strlen(prefix));
}

// For log lines only: a null pointer must not reach a "%s". Code that acts on the resource reads
// the field itself, where null has a meaning.
const char *resource_of(const dir_connection_t *conn)
{
  return conn->requested_resource ? conn->requested_resource : "";
}

// The address hint is taken only from a configured authority reached at
// its own address: anyone else on the path could steer the address we
// publish.
bool hint_is_from_authority(const dir_connection_t *conn)
{
  // The identity alone is not enough. The address and port we are connected to must also be those
  // configured for this authority, as the checks below require.
  const dir_server_t *ds = router_get_trusteddirserver_by_digest(conn->identity_digest);
  if (!ds)
    return false;
  const connection_t *base = &conn->base_;
  // Over IPv4 either the directory port or the OR port will do. Over IPv6 only the OR port is
  // compared.
  if (zub_addr_is_v4(&base->addr))
    return zub_addr_to_ipv4h(&base->addr) == ds->addr &&
           (base->port == ds->dir_port || base->port == ds->or_port);
  // The null test comes first, so an authority with no IPv6 address configured never matches.
  return !zub_addr_is_null(&ds->ipv6_addr) &&
         !zub_addr_compare(&base->addr, &ds->ipv6_addr, CMP_EXACT) &&
         base->port == ds->ipv6_orport;
}

void take_address_hint(const dir_connection_t *conn, const char *headers)
{
  // The header's value is a fresh string that is freed below on both paths; a response without the
  // header ends here.
  char *guess = http_get_header(headers, "X-Your-Address-Is: ");
  if (!guess)
    return;
  if (hint_is_from_authority(conn))
    dirclient_hooks()->router_new_address_suggestion.get_or(router_new_address_suggestion)(
        guess, conn);
  else
    log_debug(LD_DIR, "Ignoring the address %s that '%s:%d', not one of our authorities, "
              "reported for us.", escaped(guess), conn->base_.address, conn->base_.port);
  zub_free(guess);
}

void check_skew(const dir_connection_t *conn, time_t date_header)
{
  // The server's Date is compared with the time stamp of our last write, not with the present, so
  // a slow download does not pass for a wrong clock. A positive result means our clock is ahead: a
  // Date 2400 seconds behind that stamp gives 2400, which is over 1800 and draws the warning.
  const long apparent_skew = long(conn->base_.timestamp_last_write_allowed - date_header);
  if (labs(apparent_skew) > ALLOW_DIRECTORY_TIME_SKEW) {
    const int trusted = router_digest_is_trusted_dir(conn->identity_digest);
    clock_skew_warning(&conn->base_, apparent_skew, trusted, LD_HTTP, "directory", "DIRSERV");
  } else {
    log_debug(LD_HTTP,
              "Time on received directory is within tolerance; we are %ld seconds skewed.  "
              "(That's okay.)",
              apparent_skew);
  }
}

// A busy server is avoided for a while by the server picker.
void note_busy_server(const dir_connection_t *conn)
{
  // One server can be listed both in the consensus and among the fallback directories, each with
  // its own status entry. Both are stamped, so the server counts as busy whichever list a later
  // choice starts from. A server found in neither leaves no trace.
  const time_t now = approx_time();
  if (routerstatus_t *rs = router_get_mutable_consensus_status_by_id(conn->identity_digest))
    rs->last_dir_503_at = now;
  if (dir_server_t *ds = router_get_fallback_dirserver_by_digest(conn->identity_digest))
    ds->fake_status.last_dir_503_at = now;
}

void info_has_arrived(int suppress_logs)
{
  // The 0 says that the documents came from the network and not from our cache.
  dirclient_hooks()->directory_info_has_arrived.get_or(directory_info_has_arrived)(
      approx_time(), 0, suppress_logs);
}

// Status 0 is used when the server did answer but what it sent could not be turned into a
// consensus we accept.
void consensus_failed(int status, const char *flavname)
{
  dirclient_hooks()->networkstatus_consensus_download_failed.get_or(
      networkstatus_consensus_download_failed)(status, flavname);
}

// Takes either a full consensus or a diff against one we hold, and installs the result. Every way
// out before the installation succeeds counts a failed download for the flavour and returns -1;
// only an accepted consensus closes the competing fetches and updates what depends on it.
int handle_response_fetch_consensus(dir_connection_t *conn, const response_args_t *args)
{
  // The raw value is kept beside the printable one: null means the plain flavour, written "ns"
  // wherever a name is needed.
  const char *flavname = conn->requested_resource;
  const char *flav_text = flavname ? flavname : "ns";
  if (args->status_code != 200) {
    // 304 is the ordinary answer when nothing is newer than the time we sent, so it is logged
    // quietly. It still counts as a failed download and returns -1 like the other codes.
    log_fn(args->status_code == 304 ? LOG_INFO : LOG_WARN, LD_DIR,
           "Received http status code %d (%s) from server '%s:%d' while fetching consensus "
           "directory.",
           args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port);
    consensus_failed(args->status_code, flav_text);
    return -1;
  }
  const char *consensus = args->body;
  char *new_consensus = nullptr;
  const char *sourcename = "downloaded";
  if (looks_like_a_consensus_diff(args->body, args->body_len)) {
    // The base: the copy we serve, else the one on disk.
    char *on_disk = nullptr;
    // This pointer only borrows the text, either from the served copy or from `on_disk`. Only the
    // second is ours to free, and `on_disk` stays null when the served copy was found.
    const char *base_body = nullptr;
    if (const cached_dir_t *cd = dirserv_get_consensus(flav_text))
      base_body = cd->dir;
    else if ((on_disk = networkstatus_read_cached_consensus(flav_text)))
      base_body = on_disk;
    if (!base_body) {
      log_warn(LD_DIR,
               "Received a consensus diff, but we can't find any %s-flavored consensus in our "
               "current cache.",
               flav_text);
      consensus_failed(0, flav_text);
      return -1;
    }
    new_consensus = consensus_diff_apply(base_body, args->body);
    // The disk copy can go only now, because `base_body` may point into it while the diff is
    // applied.
    zub_free(on_disk);
    if (!new_consensus) {
      log_warn(LD_DIR, "Could not apply consensus diff received from server '%s:%d'",
               conn->base_.address, conn->base_.port);
      consensus_failed(0, flav_text);
      return -1;
    }
    log_info(LD_DIR,
             "Applied consensus diff (size %d) from server '%s:%d', resulting in a new "
             "consensus document (size %d).",
             int(args->body_len), conn->base_.address, conn->base_.port,
             int(strlen(new_consensus)));
    consensus = new_consensus;
    sourcename = "generated based on a diff";
  } else {
    log_info(LD_DIR, "Received consensus directory (body size %d) from server '%s:%d'",
             int(args->body_len), conn->base_.address, conn->base_.port);
  }
  // The identity digest goes along as the source of the document. `consensus` may point into
  // `new_consensus`, so it must not be read after the free that follows; the log line below uses
  // `sourcename`, which is a literal.
  const int r = dirclient_hooks()->networkstatus_set_current_consensus.get_or(
      networkstatus_set_current_consensus)(consensus, flav_text, 0, conn->identity_digest);
  zub_free(new_consensus);
  if (r < 0) {
    // A result of -1 is logged quietly, while -2 and below earn a warning.
    log_fn(r < -1 ? LOG_WARN : LOG_INFO, LD_DIR,
           "Unable to load %s consensus directory %s from server '%s:%d'. I'll try again soon.",
           flav_text, sourcename, conn->base_.address, conn->base_.port);
    consensus_failed(0, flav_text);
    return -1;
  }
  // Other fetches are closed only after this copy was accepted, so a bad answer from one server
  // does not cancel a good one still under way. The resource is passed as requested, null
  // included, since the connections are looked up by it.
  connection_dir_close_consensus_fetches(conn, flavname);
  const time_t now = approx_time();
  // Routers and microdescriptors are brought in line with the new consensus before the news goes
  // out, so those who react to it find the lists updated.
  routers_update_all_from_networkstatus(now, 3);
  update_microdescs_from_networkstatus(now);
  info_has_arrived(0);
  // The shared random step reads the plain flavour, whichever flavour has just arrived.
  if (authdir_mode_v3(get_options()))
    sr_act_post_consensus(networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
  log_info(LD_DIR, "Successfully loaded consensus.");
  return 0;
}

// Returns -1 only for a bad status. Once a 200 has come, certificates that fail to load are
// counted one by one through connection_dir_download_cert_failed, and the request itself is
// reported as handled.
int handle_response_fetch_certificate(dir_connection_t *conn, const response_args_t *args)
{
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server '%s:%d' while fetching "
             "\"/zub/keys/%s\".",
             args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port,
             resource_of(conn));
    connection_dir_download_cert_failed(conn, args->status_code);
    return -1;
  }
  log_info(LD_DIR, "Received authority certificates (body size %d) from server '%s:%d'",
           int(args->body_len), conn->base_.address, conn->base_.port);
  // -1 marks a resource of neither known form, so both CERT_SOURCE values have to stay
  // non-negative for the test below to work.
  int source = -1;
  if (starts_with(conn->requested_resource, "fp/"))
    source = CERT_SOURCE_DL_BY_ID;
  else if (starts_with(conn->requested_resource, "fp-sk/"))
    source = CERT_SOURCE_DL_BY_ID_SK;
  if (source < 0) {
    log_warn(LD_DIR,
             "Couldn't figure out what to do with fetched certificates for unknown resource %s",
             resource_of(conn));
    connection_dir_download_cert_failed(conn, args->status_code);
  } else if (dirclient_hooks()->trusted_dirs_load_certs_from_string.get_or(
                 trusted_dirs_load_certs_from_string)(args->body, source, 1,
                                                      conn->identity_digest) < 0) {
    log_warn(LD_DIR, "Unable to parse fetched certificates");
    // Those asked for and not loaded count as failed.
    connection_dir_download_cert_failed(conn, args->status_code);
  } else {
    info_has_arrived(0);
    log_info(LD_DIR, "Successfully loaded certificates from fetch.");
  }
  return 0;
}

// Hands the body to the vote store. A vote that the store refuses is logged and still gives 0,
// because the server did deliver an answer.
int handle_response_fetch_status_vote(dir_connection_t *conn, const response_args_t *args)
{
  log_info(LD_DIR, "Got votes (body size %d) from server %s:%d", int(args->body_len),
           conn->base_.address, conn->base_.port);
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server '%s:%d' while fetching "
             "\"/zub/status-vote/next/%s.z\".",
             args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port,
             resource_of(conn));
    return -1;
  }
  const char *msg = nullptr;
  int status = 0;
  (void)dirclient_hooks()->dirvote_add_vote.get_or(dirvote_add_vote)(args->body, &msg, &status);
  // The verdict is read from `status`, which follows the HTTP ranges: 200 passes as success and
  // 400 is logged as an error. The returned vote is not needed here.
  if (status > 299)
    log_warn(LD_DIR, "Error adding retrieved vote: %s", msg ? msg : "???");
  else
    log_info(LD_DIR, "Added vote(s) successfully [msg: %s]", msg ? msg : "???");
  return 0;
}

int handle_response_fetch_detached_signatures(dir_connection_t *conn,
                                              const response_args_t *args)
{
  log_info(LD_DIR, "Got detached signatures (body size %d) from server %s:%d",
           int(args->body_len), conn->base_.address, conn->base_.port);
  if (args->status_code != 200) {
    log_warn(LD_DIR,
             "Received http status code %d (%s) from server '%s:%d' while fetching "
             "\"/zub/status-vote/next/consensus-signatures.z\".",
             args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port);
    return -1;
  }
  const char *msg = nullptr;
  // The sender's address is passed along as the source of the signatures. A refusal is only logged
  // and does not change the result.
  if (dirclient_hooks()->dirvote_add_signatures.get_or(dirvote_add_signatures)(
          args->body, conn->base_.address, &msg) < 0)
    log_warn(LD_DIR, "Problem adding detached signatures from %s:%d: %s", conn->base_.address,
             conn->base_.port, msg ? msg : "???");
  return 0;
}

// Server descriptors with the annotations of their download; the number
// added.
int load_downloaded_routers(const char *body, smartlist_t *which, int descriptor_digests,
                            int router_purpose, const char *source)
{
  // Descriptors of general purpose need no purpose annotation and count toward the bootstrap
  // progress; the others carry the annotation and do not.
  const bool general = router_purpose == ROUTER_PURPOSE_GENERAL;
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, time(nullptr));
  // These lines are stored in front of the descriptors, one annotation a line. The source is
  // escaped, so that an odd address text cannot break the line structure.
  std::string annotations = std::string("@downloaded-at ") + when + "\n@source " +
                            escaped(source) + "\n";
  if (!general)
    annotations += std::string("@purpose ") + router_purpose_to_string(uint8_t(router_purpose)) +
                   "\n";
  if (annotations.size() > 255)
    annotations.resize(255);
  // The null end pointer means that the text runs to its terminating zero. The loader takes the
  // entries it satisfies out of `which`, and the caller counts what is left in it as failed.
  const int added = dirclient_hooks()->router_load_routers_from_string.get_or(
      router_load_routers_from_string)(body, nullptr, SAVED_NOWHERE, which, descriptor_digests,
                                       annotations.c_str());
  if (added && general)
    control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                            count_loading_descriptors_progress());
  return added;
}

void free_digest_list(smartlist_t *which)
{
  // Null is normal here: fetches of "all" or "authority" have no list of digests.
  if (!which)
    return;
  SMARTLIST_FOREACH(which, char *, cp, zub_free(cp));
  smartlist_free(which);
}

// Rebuilds the list of documents asked for from the resource, lets the loaders strike off those
// that came, and counts the remainder as failed. A bad status counts the whole list.
int handle_response_fetch_desc(dir_connection_t *conn, const response_args_t *args)
{
  const bool was_ei = conn->base_.purpose == DIR_PURPOSE_FETCH_EXTRAINFO;
  const char *resource = conn->requested_resource;
  const int descriptor_digests = starts_with(resource, "d/");
  log_info(LD_DIR, "Received %s (body size %d) from server '%s:%d'",
           was_ei ? "extra server info" : "server info", int(args->body_len),
           conn->base_.address, conn->base_.port);
  // Stays null unless the resource names documents. The code below relies on that to tell a listed
  // fetch from one of "all" or "authority".
  smartlist_t *which = nullptr;
  int n_asked_for = 0;
  if (descriptor_digests || starts_with(resource, "fp/")) {
    which = smartlist_new();
    (void)dir_split_resource_into_fingerprints(resource + (descriptor_digests ? 2 : 3), which,
                                               nullptr, 0);
    // Noted now because the loaders shorten the list. If 10 were asked for and 3 are left
    // afterwards, the log line below reads 7/10.
    n_asked_for = smartlist_len(which);
  }
  if (args->status_code != 200) {
    // A server without them is not at fault.
    const bool dir_okay = args->status_code == 404 ||
                          (args->status_code == 400 && !strcmp(args->reason, "Servers unavailable."));
    // `dir_okay` softens only the log level and the return value. The documents are counted as
    // failed either way in the branch that follows.
    log_fn(dir_okay ? LOG_INFO : LOG_WARN, LD_DIR,
           "Received http status code %d (%s) from server '%s:%d' while fetching "
           "\"/zub/server/%s\". I'll try again soon.",
           args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port,
           resource_of(conn));
    // With a list, each document is charged with the status. Without one there is nothing to
    // charge, and the other call only checks the purpose.
    if (which)
      dir_routerdesc_download_failed(which, args->status_code, conn->router_purpose, was_ei,
                                     descriptor_digests);
    else
      connection_dir_download_routerdesc_failed(conn);
    free_digest_list(which);
    return dir_okay ? 0 : -1;
  }
  // An "authority" fetch by a relay that uses no bridges is its own
  // reachability test: what it returns is not ours to keep.
  if (which || starts_with(resource, "all") ||
      (starts_with(resource, "authority") && get_options()->UseBridges)) {
    if (was_ei) {
      // The extra-info loader returns no count, so its arrival is not announced. Router
      // descriptors are announced when at least one was added.
      dirclient_hooks()->router_load_extrainfo_from_string.get_or(
          router_load_extrainfo_from_string)(args->body, nullptr, SAVED_NOWHERE, which,
                                             descriptor_digests);
    } else if (load_downloaded_routers(args->body, which, descriptor_digests,
                                       conn->router_purpose, conn->base_.address)) {
      info_has_arrived(1);
    }
  }
  if (which) {
    log_info(LD_DIR, "Received %d/%d %s requested from %s:%d",
             n_asked_for - smartlist_len(which), n_asked_for,
             was_ei ? "extra-info documents" : "router descriptors", conn->base_.address,
             int(conn->base_.port));
    // Reached with status 200, so what is left here was missing from an otherwise good answer or
    // could not be used.
    if (smartlist_len(which))
      dir_routerdesc_download_failed(which, args->status_code, conn->router_purpose, was_ei,
                                     descriptor_digests);
    free_digest_list(which);
  }
  // Only a 200 response gets this far, so an error from our own directory port does not count as
  // proof that it can be reached.
  if (directory_conn_is_self_reachability_test(conn))
    dirclient_hooks()->router_dirport_found_reachable.get_or(router_dirport_found_reachable)();
  return 0;
}

// Works like the descriptor handler, with two differences: the resource must be a digest list, and
// a bad status still returns 0, after each digest has been charged.
int handle_response_fetch_microdesc(dir_connection_t *conn, const response_args_t *args)
{
  log_info(LD_DIR,
           "Received answer to microdescriptor request (status %d, body size %d) from server "
           "'%s:%d'",
           args->status_code, int(args->body_len), conn->base_.address, conn->base_.port);
  zub_require(starts_with(conn->requested_resource, "d/"));
  zub_expect(!zub_digest_is_zero(conn->identity_digest));
  // The flags decode each base64 name into a raw 32-byte digest, the form that both the cache and
  // dir_microdesc_download_failed take.
  smartlist_t *which = smartlist_new();
  (void)dir_split_resource_into_fingerprints(conn->requested_resource + 2, which, nullptr,
                                             DSR_LONG_DIGEST | DSR_BASE64);
  if (args->status_code != 200) {
    log_info(LD_DIR,
             "Received status code %d (%s) from server '%s:%d' while fetching "
             "\"/zub/micro/%s\".  I'll try again soon.",
             args->status_code, escaped(args->reason), conn->base_.address,
             int(conn->base_.port), conn->requested_resource);
    dir_microdesc_download_failed(which, args->status_code, conn->identity_digest);
    free_digest_list(which);
    return 0;
  }
  const time_t now = approx_time();
  // The end of the body is passed explicitly, so the parser is bounded by its length. Digests that
  // were satisfied are taken out of `which`, and `now` is recorded as the time they were listed.
  smartlist_t *mds = dirclient_hooks()->microdescs_add_to_cache.get_or(microdescs_add_to_cache)(
      get_microdesc_cache(), args->body, args->body + args->body_len, SAVED_NOWHERE, 0, now,
      which);
  // What remains was asked for and not delivered. Charging it also notes this server as one that
  // lacks current microdescriptors.
  if (smartlist_len(which))
    dir_microdesc_download_failed(which, args->status_code, conn->identity_digest);
  // Bootstrap progress and the announcement wait for at least one microdescriptor that was really
  // added; an answer with nothing new stays silent.
  if (mds && smartlist_len(mds)) {
    control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                            count_loading_descriptors_progress());
    info_has_arrived(1);
  }
  free_digest_list(which);
  // Only the list is freed here. The microdescriptors in it are the cache's own.
  smartlist_free(mds);
  return 0;
}

int handle_response_upload_serverdesc(dir_connection_t *conn, const response_args_t *args)
{
  const char *address = conn->base_.address;
  const int port = conn->base_.port;
  switch (args->status_code) {
    case 200: {
      // Looked up afresh by identity, because the answer may outlive the configuration that named
      // this authority. A null result skips the bookkeeping but not the control event.
      dir_server_t *ds = router_get_trusteddirserver_by_digest(conn->identity_digest);
      char *not_new = http_get_header(args->headers, "X-Descriptor-Not-New: ");
      // The header marks a descriptor that the authority did not find newer than its own. That is
      // only logged: below, the upload still counts as accepted.
      if (ds && not_new && !strcmp(not_new, "Yes"))
        log_info(LD_GENERAL, "Authority '%s' declined our descriptor (not new)",
                 ds->nickname ? ds->nickname : ds->description);
      zub_free(not_new);
      log_info(LD_GENERAL, "eof (status 200) after uploading server descriptor: finished.");
      control_event_server_status(LOG_NOTICE, "ACCEPTED_SERVER_DESCRIPTOR DIRAUTH=%s:%d",
                                  address, port);
      // The configuration may have dropped the authority meanwhile.
      if (ds) {
        // The flag is set before the question on the next line is asked, so that this authority
        // counts in the answer.
        ds->has_accepted_serverdesc = 1;
        if (directories_have_accepted_server_descriptor())
          control_event_server_status(LOG_NOTICE, "GOOD_SERVER_DESCRIPTOR");
      }
      break;
    }
    case 400:
      log_warn(LD_GENERAL, "http status 400 (%s) response from dirserver '%s:%d'. Please correct.",
               escaped(args->reason), address, port);
      control_event_server_status(LOG_WARN, "BAD_SERVER_DESCRIPTOR DIRAUTH=%s:%d REASON=\"%s\"",
                                  address, port, escaped(args->reason));
      break;
    // Neither an acceptance nor a clear refusal: the event log gets no entry and the authority's
    // accepted flag stays as it was.
    default:
      log_warn(LD_GENERAL,
               "HTTP status %d (%s) was unexpected while uploading descriptor to server "
               "'%s:%d'. Possibly the server is misconfigured?",
               args->status_code, escaped(args->reason), address, port);
      break;
  }
  // An authority that refuses our descriptor is not down.
  return 0;
}

// Serves both uploads of the voting protocol; the texts differ only in the caller's words. `what`
// fits the middle of a warning, and `done` opens the success line, as in "Uploaded a vote to
// dirserver ...". The result is 0 for any status, since a refusal does not make the server
// unreachable.
int handle_response_upload_vote_or_signatures(dir_connection_t *conn,
                                              const response_args_t *args, const char *what,
                                              const char *done)
{
  const char *address = conn->base_.address;
  const int port = conn->base_.port;
  switch (args->status_code) {
    case 200: log_notice(LD_DIR, "%s dirserver %s:%d", done, address, port); break;
    case 400:
      log_warn(LD_DIR,
               "http status 400 (%s) response after uploading %s to dirserver '%s:%d'. Please "
               "correct.",
               escaped(args->reason), what, address, port);
      break;
    default:
      log_warn(LD_GENERAL,
               "HTTP status %d (%s) was unexpected while uploading %s to server '%s:%d'.",
               args->status_code, escaped(args->reason), what, address, port);
      break;
  }
  return 0;
}

// The failure events of a descriptor fetch of either generation.
void onion_fetch_failed(const dir_connection_t *conn, const char *reason)
{
  // The generation is told by which identity the connection carries: `rend_data` for v2, otherwise
  // `hs_ident`, which must then be set. Both branches send two events, the failure with its reason
  // and a content event with no content.
  if (conn->rend_data) {
    control_event_hsv2_descriptor_failed(conn->rend_data, conn->identity_digest,
                                         conn->requested_resource, reason);
    control_event_hs_descriptor_content(rend_data_get_address(conn->rend_data),
                                        conn->requested_resource, conn->identity_digest,
                                        nullptr);
  } else {
    hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest, reason);
    hs_control_desc_event_content(conn->hs_ident, conn->identity_digest, nullptr);
  }
}

// The reason word of a failed descriptor fetch, after its log line.
const char *log_onion_fetch_failure(const dir_connection_t *conn, const response_args_t *args,
                                    bool v2)
{
  // Only logs and picks a word; the caller sends the events. The retry that the messages announce
  // happens when the connection closes, because the purpose is left unchanged. The words are
  // literals, so nobody frees them.
  switch (args->status_code) {
    case 404:
      log_info(LD_REND, v2 ? "Fetching v2 rendezvous descriptor failed: Retrying at another "
                             "directory."
                           : "Fetching hidden service v3 descriptor not found: Retrying at "
                             "another directory.");
      return "NOT_FOUND";
    case 400:
      log_warn(LD_REND,
               v2 ? "Fetching v2 rendezvous descriptor failed: http status 400 (%s). Dirserver "
                    "didn't like our v2 rendezvous query? Retrying at another directory."
                  : "Fetching v3 hidden service descriptor failed: http status 400 (%s). "
                    "Dirserver didn't like our query? Retrying at another directory.",
               escaped(args->reason));
      return "QUERY_REJECTED";
    default:
      log_warn(LD_REND,
               v2 ? "Fetching v2 rendezvous descriptor failed: http status %d (%s) response "
                    "unexpected while fetching v2 hidden service descriptor (server '%s:%d'). "
                    "Retrying at another directory."
                  : "Fetching v3 hidden service descriptor failed: http status %d (%s) "
                    "response unexpected from HSDir server '%s:%d'. Retrying at another "
                    "directory.",
               args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port);
      return "UNEXPECTED";
  }
}

int handle_response_fetch_renddesc_v2(dir_connection_t *conn, const response_args_t *args)
{
  // The onion service asked for is known only from this field, and both the store and the events
  // below need it.
  zub_require(conn->rend_data);
  log_info(LD_REND, "Received rendezvous descriptor (body size %d, status %d (%s))",
           int(args->body_len), args->status_code, escaped(args->reason));
  if (args->status_code != 200) {
    // The inner call runs first and logs the cause, then its reason word goes out in the events.
    // The return value is 0 because the server did answer; the unchanged purpose is what brings
    // the next attempt.
    onion_fetch_failed(conn, log_onion_fetch_failure(conn, args, true));
    return 0;
  }
  // The descriptor is stored against what was asked: the descriptor id from the resource and the
  // query data of the connection.
  if (dirclient_hooks()->rend_cache_store_v2_desc_as_client.get_or(
          rend_cache_store_v2_desc_as_client)(args->body, conn->requested_resource,
                                              conn->rend_data, nullptr) < 0) {
    // The close handler asks another directory.
    log_warn(LD_REND, "Fetching v2 rendezvous descriptor failed. Retrying at another directory.");
    onion_fetch_failed(conn, "BAD_DESC");
    return 0;
  }
  // A local copy, cut to the length of a service id, serves the events and the retry below. It is
  // wiped before the function returns, so the name of the service visited does not linger on the
  // stack.
  char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
  strlcpy(service_id, rend_data_get_address(conn->rend_data), sizeof(service_id));
  log_info(LD_REND, "Successfully fetched v2 rendezvous descriptor.");
  control_event_hsv2_descriptor_received(service_id, conn->rend_data, conn->identity_digest,
                                         conn->requested_resource);
  control_event_hs_descriptor_content(service_id, conn->requested_resource,
                                      conn->identity_digest, args->body);
  // Marks the fetch as done, without which connection_dir_about_to_close would start it again. It
  // is set before rend_client_desc_trynow, so this connection no longer stands as a pending fetch
  // when that runs.
  conn->base_.purpose = DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2;
  rend_client_desc_trynow(service_id);
  memwipe(service_id, 0, sizeof(service_id));
  return 0;
}

// The v3 counterpart of the handler above, with the same rule: each failure sends its events,
// returns 0 and leaves the purpose alone, so the close handler asks another directory.
int handle_response_fetch_hsdesc_v3(dir_connection_t *conn, const response_args_t *args)
{
  zub_require(conn->hs_ident);
  log_info(LD_REND, "Received v3 hsdesc (body size %d, status %d (%s))", int(args->body_len),
           args->status_code, escaped(args->reason));
  if (args->status_code != 200) {
    onion_fetch_failed(conn, log_onion_fetch_failure(conn, args, false));
    return 0;
  }
  // The identity key we asked about is passed with the body, so the store knows which service the
  // descriptor has to belong to.
  if (dirclient_hooks()->hs_cache_store_as_client.get_or(hs_cache_store_as_client)(
          args->body, &conn->hs_ident->identity_pk) < 0) {
    log_warn(LD_REND, "Failed to store hidden service descriptor");
    onion_fetch_failed(conn, "BAD_DESC");
    return 0;
  }
  log_info(LD_REND, "Stored hidden service descriptor successfully.");
  // Changed only after the store has accepted the descriptor, and before the client is told of it;
  // from here on the close handler does not fetch it again.
  conn->base_.purpose = DIR_PURPOSE_HAS_FETCHED_HSDESC;
  hs_client_desc_has_arrived(conn->hs_ident);
  hs_control_desc_event_received(conn->hs_ident, conn->identity_digest);
  hs_control_desc_event_content(conn->hs_ident, conn->identity_digest, args->body);
  return 0;
}

// Reports the outcome of one directory's answer to the controller. Only status 200 is passed on to
// the service as an upload; a refusal or an unexpected code sends a failure event, and nothing is
// uploaded again from here.
int handle_response_upload_renddesc_v2(dir_connection_t *conn, const response_args_t *args)
{
  zub_require(conn->rend_data);
  log_info(LD_REND, "Uploaded rendezvous descriptor (status %d (%s))", args->status_code,
           escaped(args->reason));
  const char *address = rend_data_get_address(conn->rend_data);
  switch (args->status_code) {
    case 200:
      log_info(LD_REND, "Uploading rendezvous descriptor: finished with status 200 (%s)",
               escaped(args->reason));
      control_event_hs_descriptor_uploaded(conn->identity_digest, address);
      rend_service_desc_has_uploaded(conn->rend_data);
      break;
    case 400:
      log_warn(LD_REND,
               "http status 400 (%s) response from dirserver '%s:%d'. Malformed rendezvous "
               "descriptor?",
               escaped(args->reason), conn->base_.address, conn->base_.port);
      control_event_hs_descriptor_upload_failed(conn->identity_digest, address,
                                                "UPLOAD_REJECTED");
      break;
    default:
      log_warn(LD_REND, "http status %d (%s) response unexpected (server '%s:%d').",
               args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port);
      control_event_hs_descriptor_upload_failed(conn->identity_digest, address, "UNEXPECTED");
      break;
  }
  return 0;
}

// Like the v2 upload handler, except that the outcome goes only to the controller events and no
// service function is called on success.
int handle_response_upload_hsdesc(dir_connection_t *conn, const response_args_t *args)
{
  zub_require(conn->hs_ident);
  log_info(LD_REND, "Uploaded hidden service descriptor (status %d (%s))", args->status_code,
           escaped(args->reason));
  switch (args->status_code) {
    case 200:
      log_info(LD_REND, "Uploading hidden service descriptor: finished with status 200 (%s)",
               escaped(args->reason));
      hs_control_desc_event_uploaded(conn->hs_ident, conn->identity_digest);
      break;
    case 400:
      // A 400 is logged at the level set for protocol warnings, while an unexpected code below is
      // a plain warning.
      log_fn(get_protocol_warning_severity_level(), LD_REND,
             "Uploading hidden service descriptor: http status 400 (%s) response from dirserver "
             "'%s:%d'. Malformed hidden service descriptor?",
             escaped(args->reason), conn->base_.address, conn->base_.port);
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest, "UPLOAD_REJECTED");
      break;
    default:
      log_warn(LD_REND,
               "Uploading hidden service descriptor: http status %d (%s) response unexpected "
               "(server '%s:%d').",
               args->status_code, escaped(args->reason), conn->base_.address, conn->base_.port);
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest, "UNEXPECTED");
      break;
  }
  return 0;
}

// Chooses the handler by the purpose the request was launched with. A handler may change that
// field, so it is read once, on entry. A new purpose that expects an answer needs a case here, or
// its response ends in the unreachable branch.
int handle_response(dir_connection_t *conn, const response_args_t *args)
{
  switch (conn->base_.purpose) {
    case DIR_PURPOSE_FETCH_CONSENSUS: return handle_response_fetch_consensus(conn, args);
    case DIR_PURPOSE_FETCH_CERTIFICATE: return handle_response_fetch_certificate(conn, args);
    case DIR_PURPOSE_FETCH_STATUS_VOTE: return handle_response_fetch_status_vote(conn, args);
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      return handle_response_fetch_detached_signatures(conn, args);
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO: return handle_response_fetch_desc(conn, args);
    case DIR_PURPOSE_FETCH_MICRODESC: return handle_response_fetch_microdesc(conn, args);
    case DIR_PURPOSE_UPLOAD_SERVERDESC: return handle_response_upload_serverdesc(conn, args);
    case DIR_PURPOSE_UPLOAD_VOTE:
      return handle_response_upload_vote_or_signatures(conn, args, "vote",
                                                       "Uploaded a vote to");
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
      return handle_response_upload_vote_or_signatures(conn, args, "signatures",
                                                       "Uploaded signature(s) to");
    case DIR_PURPOSE_FETCH_RENDDESC_V2: return handle_response_fetch_renddesc_v2(conn, args);
    case DIR_PURPOSE_UPLOAD_RENDDESC_V2: return handle_response_upload_renddesc_v2(conn, args);
    case DIR_PURPOSE_FETCH_HSDESC: return handle_response_fetch_hsdesc_v3(conn, args);
    case DIR_PURPOSE_UPLOAD_HSDESC: return handle_response_upload_hsdesc(conn, args);
    default: zub_unreachable(); return -1;
  }
}

}  // namespace

// Judges by the first bytes alone and parses nothing. It tells dir_client_decompress_response_body
// whether a body can be taken as it came, so it leans toward accepting text of an unknown kind.
int body_is_plausible(const char *body, size_t len, int purpose)
{
  if (len == 0)
    return 1;
  // The scan below reads 32 bytes, so shorter bodies have to be turned away first. A 20-byte body
  // that begins with "router" is therefore not plausible.
  if (len < 32)
    return 0;
  // For microdescriptors the opening keyword decides alone; other readable text does not pass.
  if (purpose == DIR_PURPOSE_FETCH_MICRODESC)
    return !strncmp(body, "onion-key", 9);
  if (!strncmp(body, "router", 6) || !strncmp(body, "network-status", 14))
    return 1;
  // Any other document has to open with 32 printable or blank characters. Compressed data soon
  // fails this: gzip starts with the byte 0x1f, which is neither, so it is refused at the first
  // step.
  for (size_t i = 0; i < 32; ++i) {
    // The character tests are undefined for negative values, which a plain char can hold for bytes
    // above 127.
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (!isprint(c) && !isspace(c))
      return 0;
  }
  return 1;
}

// Tries the declared method first, then the one guessed from the body's first bytes, and last
// accepts plain text that was wrongly labelled. `*bodyp` and `*bodylenp` change only when a
// decoding succeeded, so in every other case the caller still owns the body it passed.
int dir_client_decompress_response_body(char **bodyp, size_t *bodylenp,
                                        const dir_connection_t *conn,
                                        compress_method_t compression, int anonymized)
{
  const char *body = *bodyp;
  const size_t body_len = *bodylenp;
  const int purpose = conn->base_.purpose;
  const int plausible = body_is_plausible(body, body_len, purpose);
  // Nothing was declared and the body reads as text, which includes an empty one, so there is
  // nothing to undo.
  if (plausible && compression == NO_METHOD)
    return 0;

  const compress_method_t guessed = detect_compression_method(body, body_len);
  const char *declared_name = compression_method_get_human_name(compression);
  // A method without a name would put a null into the log line, so the name of the unknown method
  // is used.
  if (zub_bug_if(!declared_name))
    declared_name = compression_method_get_human_name(UNKNOWN_METHOD);
  const char *guessed_name = guessed == UNKNOWN_METHOD && !plausible
                                 ? "confusing binary junk"
                                 : compression_method_get_human_name(guessed);
  // This shapes only the log level and its text. Whether a second attempt is really made depends
  // on the outcome of the first one below.
  const bool want_to_try_both = compression == UNKNOWN_METHOD || guessed != compression;
  log_fn(want_to_try_both ? get_protocol_warning_severity_level() : LOG_DEBUG, LD_HTTP,
         "HTTP body from server '%s:%d' was labeled as %s, %s it seems to be %s.%s",
         conn->base_.address, conn->base_.port, declared_name,
         guessed != compression ? "but" : "and", guessed_name,
         compression > 0 && guessed > 0 && want_to_try_both ? "  Trying both." : "");

  char *new_body = nullptr;
  size_t new_len = 0;
  bool tried_both = false;
  // Descriptor fetches may decode a stream that was cut short and keep what came out; for the
  // other purposes a truncated stream is a failure.
  const bool complete_only = !allows_partial(purpose);
  // A method an anonymous request never offers would tell who asked.
  if (anonymized && !allowed_anonymous_connection_compression_method(compression)) {
    warn_disallowed_anonymous_compression_method(compression);
    return -1;
  }
  // "Decoding" as identity passes any body: a body labelled identity whose
  // first bytes name a method we can decode goes to that method instead.
  const bool identity_hides_guess = compression == NO_METHOD && guessed != UNKNOWN_METHOD &&
                                    zub_compress_supports_method(guessed);
  // The result is not checked here, because a failure leaves `new_body` null and the next step
  // takes over. For a body labelled identity that begins like gzip, this attempt is skipped and
  // gzip is tried below.
  if (!identity_hides_guess && zub_compress_supports_method(compression))
    (void)zub_uncompress(&new_body, &new_len, body, body_len, compression, complete_only,
                         get_protocol_warning_severity_level());
  if (!new_body) {
    // The guessed method needs the same check as the declared one; otherwise a false label could
    // bring in a method that an anonymous request must not accept.
    if (anonymized && !allowed_anonymous_connection_compression_method(guessed)) {
      warn_disallowed_anonymous_compression_method(guessed);
      return -1;
    }
    // When the guess equals the declared method, that method has just failed and is not tried
    // again.
    if (zub_compress_supports_method(guessed) && compression != guessed) {
      (void)zub_uncompress(&new_body, &new_len, body, body_len, guessed, complete_only,
                           LOG_INFO);
      tried_both = true;
    }
  }
  if (!new_body) {
    // Covers a server that declares compression but sends plain text: a body labelled as
    // compressed that opens with "router" is used unchanged.
    if (plausible)
      return 0;  // text as it came
    log_fn(get_protocol_warning_severity_level(), LD_HTTP,
           "Unable to decompress HTTP body (tried %s%s%s, server '%s:%d').", declared_name,
           tried_both ? " and " : "", tried_both ? guessed_name : "", conn->base_.address,
           conn->base_.port);
    return -1;
  }
  // The compressed body is released only now that its replacement exists; the caller frees the new
  // one.
  zub_free(*bodyp);
  *bodyp = new_body;
  *bodylenp = new_len;
  return 0;
}

// Takes the response apart in a fixed order: read it all, parse the head, credit the guard, look
// at the address hint and the clock, stop on 503, undo the compression, then call the handler of
// the purpose. Each step can rely on the earlier ones having passed.
int connection_dir_client_reached_eof(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  // Worked out from the purpose as launched, before a handler can change it.
  const int anonymized =
      purpose_needs_anonymity(base->purpose, conn->router_purpose, conn->requested_resource);
  // Measured before the response is taken out of the buffer, and used only in the log line below.
  const size_t received_bytes = connection_get_inbuf_len(base);
  char *headers = nullptr;
  char *body = nullptr;
  size_t body_len = 0;
  // A negative result means that the head or body is over its limit, and 0 that the response is
  // incomplete, which at end of file cannot improve. Both leave before there is anything to free.
  // For descriptor fetches a cut body is let through.
  switch (connection_fetch_from_buf_http(base, &headers, MAX_HEADERS_SIZE, &body, &body_len,
                                         MAX_DIR_DL_SIZE, allows_partial(base->purpose))) {
    case -1:
      log_warn(LD_PROTOCOL, "'fetch' response too large (server '%s:%d'). Closing.",
               base->address, base->port);
      return -1;
    case 0:
      log_info(LD_HTTP, "'fetch' response not all here, but we're at eof. Closing.");
      return -1;
    default: break;
  }

  // Stays -1 until a handler has given its own answer, so each jump to `done` reports a failure.
  int rv = -1;
  int status_code = 0;
  time_t date_header = 0;
  compress_method_t compression = NO_METHOD;
  char *reason = nullptr;
  if (parse_http_response(headers, &status_code, &date_header, &compression, &reason) < 0) {
    log_warn(LD_HTTP, "Unparseable headers (server '%s:%d'). Closing.", base->address,
             base->port);
    goto done;
  }
  // The handlers compare and print the reason without a test for null. The copy is allocated like
  // a parsed one, so the same free at the end serves both.
  if (!reason)
    reason = zub_strdup("[no reason given]");
  log_debug(LD_DIR,
            "Received response from directory server '%s:%d': %d %s (purpose: %d, response "
            "size: %zu, compression: %d)",
            base->address, base->port, status_code, escaped(reason), base->purpose,
            received_bytes, int(compression));

  // Whatever it said, the guard carried the request.
  if (conn->guard_state) {
    // The lambda converts the function's own return type to the int that the hook's signature asks
    // for; the result is not used.
    dirclient_hooks()->entry_guard_succeeded.get_or(
        [](circuit_guard_state_t **s) { return int(entry_guard_succeeded(s)); })(
        &conn->guard_state);
    circuit_guard_state_free(conn->guard_state);
  }
  // Through a tunnel the server does not see our address as its peer, so a hint is worth reading
  // only on a direct connection.
  if (conn->dirconn_direct)
    take_address_hint(conn, headers);
  // The date stays 0 when the response gave none, and there is then no clock to compare.
  if (date_header > 0)
    check_skew(conn, date_header);
  if (status_code == 503) {
    log_info(LD_DIR, "Received http status code %d (%s) from server '%s:%d'. I'll try again soon.",
             status_code, escaped(reason), base->address, base->port);
    // The body of a 503 is neither decoded nor handed to the purpose's handler, so the documents
    // asked for are not charged here. Only the server is noted as busy, and the result is -1.
    note_busy_server(conn);
    goto done;
  }
  if (dir_client_decompress_response_body(&body, &body_len, conn, compression, anonymized) < 0)
    goto done;
  {
    // The inner braces end the life of `args` before `done`: a goto may not jump into the scope of
    // an initialized variable. The struct only borrows the strings, which are freed below.
    const response_args_t args = {status_code, reason, body, body_len, headers};
    rv = handle_response(conn, &args);
  }
// All paths after the response was read meet here. `body` is by now either the original or its
// decoded replacement, and a pointer that was never filled is still null.
done:
  zub_free(body);
  zub_free(headers);
  zub_free(reason);
  return rv;
}

// `except_this_one` is the fetch that succeeded and must not be null, since its address is what
// spares it from being closed.
void connection_dir_close_consensus_fetches(dir_connection_t *except_this_one,
                                            const char *resource)
{
  // This is a list of its own holding the matching connections, so marking them does not disturb
  // the loop. It owns only the list, not the connections.
  smartlist_t *conns =
      connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_FETCH_CONSENSUS, resource);
  for (connection_t *c : smartlist_range<connection_t>(conns)) {
    if (c == &except_this_one->base_)
      continue;
    log_info(LD_DIR, "Closing consensus fetch (to %s) since one has just arrived.", c->address);
    connection_mark_for_close(c);
  }
  smartlist_free(conns);
}
