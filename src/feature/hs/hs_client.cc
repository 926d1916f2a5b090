// The onion-service client's descriptors: deciding and launching fetches,
// moving on or closing the streams that wait for them, decoding with our
// authorization key, reading the authorization directory, and forgetting
// everything on a new identity.
#include "feature/hs/hs_client.h"

#include <bsd/string.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// An unset hook falls back to the function named at its call, as in fetch_v3_desc_if_allowed, so
// ordinary runs need no setup.
hs_client_hooks_t hooks;
// Keyed by the service's 32-byte identity key. The map owns its records and releases them through
// client_service_authorization_free_void. It is null until a configuration is applied or
// get_hs_client_auths_map is called, so a reader must accept null.
digest256map_t *client_auths = nullptr;

// Takes a void pointer so that it can serve as the map's value destructor. The wipe comes before
// the free because the record holds a secret key, which would otherwise stay behind in released
// memory.
void client_service_authorization_free_void(void *auth)
{
  memwipe(auth, 0, sizeof(hs_client_service_authorization_t));
  zub_free_(auth);
}

// Returns a record still owned by the map: it is valid until the next configuration replaces the
// map. Null means that we have no key for the service, which is the ordinary case for a service
// open to everyone.
const hs_client_service_authorization_t *find_client_auth(const ed25519_public_key_t *service_pk)
{
  if (!client_auths)
    return nullptr;
  return static_cast<const hs_client_service_authorization_t *>(
      digest256map_get(client_auths, service_pk->pubkey));
}

// Keeps the address text inside the object, so a temporary can be used directly in a log call. The
// text lasts until the end of that full expression; a pointer to it must not be kept longer.
struct onion_address_of {
  explicit onion_address_of(const ed25519_public_key_t *pk)
  {
    hs_build_address(pk, HS_VERSION_THREE, text);
  }
  char text[HS_SERVICE_ADDR_LEN_BASE32 + 1];
};

// The base64 blinded key of the service for the current period: the key
// its directories and our request table know the descriptor by.
bool current_desc_key(const ed25519_public_key_t *identity_pk, ed25519_public_key_t *blinded_out,
                      char base64_out[ED25519_BASE64_LEN + 1])
{
  hs_build_blinded_pubkey(identity_pk, nullptr, 0, hs_get_time_period_num(0), blinded_out);
  if (ed25519_public_to_base64(base64_out, blinded_out) < 0) {
    zub_unreachable_once();
    return false;
  }
  return true;
}

// Forgets when we asked the service's directories for its current
// descriptor, so that they may be asked again.
void purge_hid_serv_request(const ed25519_public_key_t *identity_pk)
{
  ed25519_public_key_t blinded;
  char base64[ED25519_BASE64_LEN + 1];
  if (current_desc_key(identity_pk, &blinded, base64))
    hs_purge_hid_serv_from_last_hid_serv_requests(base64);
}

// Compares identity keys rather than blinded ones, so a fetch for the same service counts as
// pending whichever period's key it was launched under.
bool directory_request_is_pending(const ed25519_public_key_t *identity_pk)
{
  bool pending = false;
  smartlist_t *conns = connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_FETCH_HSDESC);
  for (connection_t *conn : smartlist_range<connection_t>(conns)) {
    const hs_ident_dir_conn_t *ident = TO_DIR_CONN(conn)->hs_ident;
    if (!ident) {
      zub_unreachable_once();
      continue;
    }
    if (ed25519_pubkey_eq(identity_pk, &ident->identity_pk)) {
      pending = true;
      break;
    }
  }
  smartlist_free(conns);
  return pending;
}

// The streams of the service waiting for its descriptor (all of them for
// a null key), not closing; a new list.
smartlist_t *streams_waiting_for_desc(const ed25519_public_key_t *identity_pk)
{
  // The list borrows its connections: the caller frees the list and leaves the connections alone.
  // Since it is a separate list, the caller may close streams or change their state while walking
  // it.
  smartlist_t *out = smartlist_new();
  smartlist_t *conns = connection_list_by_type_state(CONN_TYPE_AP, AP_CONN_STATE_RENDDESC_WAIT);
  for (connection_t *conn : smartlist_range<connection_t>(conns)) {
    const edge_connection_t *edge = &TO_ENTRY_CONN(conn)->edge_;
    // A stream without this identifier cannot be matched to a service here and is passed over,
    // even when the key is null and all services are wanted.
    if (!edge->hs_ident)
      continue;
    if (identity_pk && !ed25519_pubkey_eq(identity_pk, &edge->hs_ident->identity_pk))
      continue;
    smartlist_add(out, conn);
  }
  smartlist_free(conns);
  return out;
}

// Text for the line logged when waiting streams are closed. HS_CLIENT_FETCH_ERROR has no case of
// its own and takes the default.
const char *fetch_status_to_string(int status)
{
  switch (status) {
    case HS_CLIENT_FETCH_LAUNCHED:
      return "Descriptor fetch launched";
    case HS_CLIENT_FETCH_HAVE_DESC:
      return "Already have descriptor";
    case HS_CLIENT_FETCH_NO_HSDIRS:
      return "No more HSDir available to query";
    default:
      return "Internal error";
  }
}

// Closes the service's streams waiting for a descriptor that cannot come.
void close_all_socks_conns_waiting_for_desc(const ed25519_public_key_t *identity_pk, int status,
                                            int reason)
{
  smartlist_t *conns = streams_waiting_for_desc(identity_pk);
  unsigned count = 0;
  for (connection_t *conn : smartlist_range<connection_t>(conns)) {
    connection_mark_unattached_ap(TO_ENTRY_CONN(conn), reason);
    ++count;
  }
  smartlist_free(conns);
  // One line for the whole batch, and none when nobody was waiting, as when a refetch was asked
  // for without a stream.
  if (count > 0) {
    log_notice(LD_REND, "Closed %u streams for service %s.onion for reason %s. Fetch status: %s.",
               count, safe_str_client(onion_address_of(identity_pk).text),
               stream_end_reason_to_string(reason), fetch_status_to_string(status));
  }
}

// Launches the fetch at a responsible directory not asked lately.
int fetch_v3_desc(const ed25519_public_key_t *identity_pk)
{
  ed25519_public_key_t blinded;
  char base64_blinded[ED25519_BASE64_LEN + 1];
  if (!current_desc_key(identity_pk, &blinded, base64_blinded)) {
    log_info(LD_REND, "Couldn't pick a v3 hsdir.");
    return HS_CLIENT_FETCH_NO_HSDIRS;
  }
  smartlist_t *dirs = smartlist_new();
  hs_get_responsible_hsdirs(&blinded, hs_get_time_period_num(0), 0, 1, dirs);
  log_debug(LD_REND, "Found %d responsible HSDirs and about to pick one.", smartlist_len(dirs));
  // The base64 key goes along because past requests are recorded under it; that is how a directory
  // asked lately is passed over. Null means that no directory is left to ask for now, and the
  // caller then closes the waiting streams.
  routerstatus_t *hsdir = hs_pick_hsdir(dirs, base64_blinded);  // frees the list
  if (!hsdir) {
    log_info(LD_REND, "Couldn't pick a v3 hsdir.");
    return HS_CLIENT_FETCH_NO_HSDIRS;
  }

  hs_ident_dir_conn_t ident;
  hs_ident_dir_conn_init(identity_pk, &blinded, &ident);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_HSDESC);
  directory_request_set_routerstatus(req, hsdir);
  // The fetch must go through an anonymous path: a direct connection would show the directory who
  // is interested in this service.
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, base64_blinded);
  // The identifier is passed by address and lives on this stack frame, so it is wiped only after
  // the request has been initiated and freed. The connection's copy is what
  // directory_request_is_pending and hs_client_desc_has_arrived later use to find the service.
  directory_request_fetch_set_hs_ident(req, &ident);
  directory_initiate_request(req);
  directory_request_free(req);
  memwipe(&ident, 0, sizeof(ident));

  log_info(LD_REND, "Descriptor fetch request for service %s with blinded key %s to directory %s",
           safe_str_client(onion_address_of(identity_pk).text), safe_str_client(base64_blinded),
           safe_str_client(routerstatus_describe(hsdir)));
  hs_control_desc_event_requested(identity_pk, base64_blinded, hsdir);
  return HS_CLIENT_FETCH_LAUNCHED;
}

// The checks run from the general to the particular: configuration, network view, cache, then a
// fetch under way. Only when all of them pass is a directory chosen and a request recorded. The
// refusals before that point close no stream.
int fetch_v3_desc_if_allowed(const ed25519_public_key_t *identity_pk)
{
  const or_options_t *options = get_options();
  if (!options->FetchHidServDescriptors) {
    log_warn(LD_REND,
             "We received an onion address for a hidden service descriptor but we are "
             "configured to not fetch.");
    return HS_CLIENT_FETCH_NOT_ALLOWED;
  }
  // The responsible directories are worked out from the consensus, so without a live one the
  // choice could not be right. The stream keeps waiting, and hs_client_dir_info_changed tries
  // again when the directory information changes.
  if (!networkstatus_get_live_consensus(approx_time())) {
    log_info(LD_REND,
             "Can't fetch descriptor for service %s because we are missing a live consensus. "
             "Stalling connection.",
             safe_str_client(onion_address_of(identity_pk).text));
    return HS_CLIENT_FETCH_MISSING_INFO;
  }
  if (!hooks.router_have_minimum_dir_info.get_or(router_have_minimum_dir_info)()) {
    log_info(LD_REND,
             "Can't fetch descriptor for service %s because we dont have enough descriptors. "
             "Stalling connection.",
             safe_str_client(onion_address_of(identity_pk).text));
    return HS_CLIENT_FETCH_MISSING_INFO;
  }
  // Having a descriptor is not enough: if none of its introduction points can still be tried, the
  // code goes on to fetch a fresh one.
  const hs_descriptor_t *cached = hs_cache_lookup_as_client(identity_pk);
  if (cached && hs_client_any_intro_points_usable(identity_pk, cached)) {
    log_info(LD_GENERAL,
             "We would fetch a v3 hidden service descriptor but we already have a usable "
             "descriptor.");
    return HS_CLIENT_FETCH_HAVE_DESC;
  }
  // Several streams to one service share a single fetch. With two streams asking in turn, the
  // first gets LAUNCHED and the second gets PENDING; both are then served together by
  // hs_client_desc_has_arrived.
  if (directory_request_is_pending(identity_pk)) {
    log_info(LD_REND, "Already a pending directory request. Waiting on it.");
    return HS_CLIENT_FETCH_PENDING;
  }
  return fetch_v3_desc(identity_pk);
}

}  // namespace

hs_client_hooks_t *hs_client_hooks(void)
{
  return &hooks;
}

void hs_client_hooks_reset(void)
{
  hooks = hs_client_hooks_t();
}

// Creates an empty map on first use, so the caller gets one it can add to, unlike
// find_client_auth, which leaves a missing map missing. The map stays owned by this module.
digest256map_t *get_hs_client_auths_map(void)
{
  if (!client_auths)
    client_auths = digest256map_new();
  return client_auths;
}

int hs_client_refetch_hsdesc(const ed25519_public_key_t *identity_pk)
{
  zub_require(identity_pk);
  const int status = fetch_v3_desc_if_allowed(identity_pk);
  // These statuses mean that no answer is on its way, so the streams are closed rather than left
  // to wait. With any other status they stay as they are: a fetch is running, or the obstacle may
  // pass.
  if (status == HS_CLIENT_FETCH_NO_HSDIRS || status == HS_CLIENT_FETCH_ERROR) {
    close_all_socks_conns_waiting_for_desc(identity_pk, status, END_STREAM_REASON_RESOLVEFAILED);
    // A later attempt may ask the same directories again.
    purge_hid_serv_request(identity_pk);
  }
  return status;
}

int hs_client_decode_descriptor(const char *desc_str,
                                const ed25519_public_key_t *service_identity_pk,
                                hs_descriptor_t **desc)
{
  zub_require(desc_str && service_identity_pk && desc);
  *desc = nullptr;
  // Without a key of ours the decoder gets null for it, and decoding still goes ahead, since many
  // services need no client key.
  const hs_client_service_authorization_t *auth = find_client_auth(service_identity_pk);
  const curve25519_secret_key_t *client_auth_sk = auth ? &auth->enc_seckey : nullptr;

  ed25519_public_key_t blinded_pubkey;
  uint8_t subcredential[HS_SUBCREDENTIAL_LEN];
  // Both the blinded key and the subcredential derive from the current time period. A descriptor
  // made for another period therefore fails here even when it belongs to the right service.
  hs_build_blinded_pubkey(service_identity_pk, nullptr, 0, hs_get_time_period_num(0),
                          &blinded_pubkey);
  hs_get_subcredential(service_identity_pk, &blinded_pubkey, subcredential);
  const int ret = hs_desc_decode_descriptor(desc_str, subcredential, client_auth_sk, desc);
  // Wiped before the result is looked at, so that the failure path and the success path are both
  // covered.
  memwipe(subcredential, 0, sizeof(subcredential));
  if (ret < 0) {
    log_warn(LD_REND, "Could not parse received descriptor as client.");
    // The descriptor text may reveal which service the user visits, so it is logged only when the
    // user has turned log scrubbing off.
    if (get_options()->SafeLogging_ == SAFELOG_SCRUB_NONE)
      log_warn(LD_REND, "%s", escaped(desc_str));
    return -1;
  }
  // The layers opened under the period's keys; the certificate must also
  // come from the period's blinded key.
  zub_cert_t *cert = (*desc)->plaintext_data.signing_key_cert;
  if (zub_cert_checksig(cert, &blinded_pubkey, approx_time()) < 0) {
    log_warn(LD_GENERAL,
             "Descriptor signing key certificate signature doesn't validate with computed "
             "blinded key: %s",
             zub_cert_describe_signature_status(cert));
    // Decoding had already filled *desc, so the rejected descriptor has to be freed here: on
    // failure the caller receives nothing to own.
    hs_descriptor_free(*desc);
    return -1;
  }
  return 0;
}

// Must run after the descriptor is in the cache, because it is looked up there rather than passed
// in. Each waiting stream is then either queued for a circuit or closed, so none is left waiting
// for a fetch that has finished.
void hs_client_desc_has_arrived(const hs_ident_dir_conn_t *ident)
{
  zub_require(ident);
  smartlist_t *conns = streams_waiting_for_desc(&ident->identity_pk);
  const time_t now = time(nullptr);
  for (connection_t *base : smartlist_range<connection_t>(conns)) {
    entry_connection_t *entry = TO_ENTRY_CONN(base);
    const hs_descriptor_t *desc = hs_cache_lookup_as_client(&ident->identity_pk);
    if (!desc) {
      // Stored a moment ago: its absence means the cache is broken.
      zub_unreachable_once();
      break;
    }
    if (!hs_client_any_intro_points_usable(&ident->identity_pk, desc)) {
      log_info(LD_REND, "Hidden service descriptor is unusable. Closing streams.");
      connection_mark_unattached_ap(entry, END_STREAM_REASON_RESOLVEFAILED);
      // The directories' recorded requests are forgotten too; otherwise the next connection to
      // this service would find them all asked lately and could not fetch a newer descriptor.
      purge_hid_serv_request(&ident->identity_pk);
      continue;
    }
    log_info(LD_REND, "Descriptor has arrived. Launching circuits.");
    // Restarts the stream's clocks, so that time spent waiting for the descriptor does not count
    // against it while it waits for a circuit.
    base->timestamp_created = now;
    base->timestamp_last_read_allowed = now;
    base->timestamp_last_write_allowed = now;
    // The state changes before the stream is queued, because the pending queue is for streams in
    // the circuit-wait state. It also takes the stream out of reach of streams_waiting_for_desc.
    base->state = AP_CONN_STATE_CIRCUIT_WAIT;
    connection_ap_mark_as_pending_circuit(entry);
  }
  smartlist_free(conns);
}

void hs_client_dir_info_changed(void)
{
  smartlist_t *conns = streams_waiting_for_desc(nullptr);
  for (connection_t *base : smartlist_range<connection_t>(conns)) {
    // An earlier stream's refetch may have closed this one.
    if (base->marked_for_close)
      continue;
    const edge_connection_t *edge = &TO_ENTRY_CONN(base)->edge_;
    // A usable cached descriptor should already have moved this stream on through
    // hs_client_desc_has_arrived, so finding one while the stream still waits is reported as a
    // bug. Other results need nothing more here: the refetch closes streams itself where it must.
    if (hs_client_refetch_hsdesc(&edge->hs_ident->identity_pk) == HS_CLIENT_FETCH_HAVE_DESC)
      zub_unreachable_once();
  }
  smartlist_free(conns);
}

void hs_client_note_connection_attempt_succeeded(const edge_connection_t *conn)
{
  zub_require(conn);
  zub_require(connection_edge_is_rendezvous_stream(conn));
  // The identifier decides which protocol the stream belongs to: with it the stream is handled
  // here, without it the legacy module is told, if it has set that hook.
  if (conn->hs_ident) {
    if (conn->rend_data)
      log_warn(LD_BUG, "Stream had both rend_data and hs_ident...Prioritizing hs_ident");
    purge_hid_serv_request(&conn->hs_ident->identity_pk);
    return;
  }
  if (conn->rend_data && hs_legacy_hooks()->rend_client_note_connection_attempt_ended)
    hs_legacy_hooks()->rend_client_note_connection_attempt_ended(conn->rend_data);
}

// The legacy client goes first, then this one's fetches, then its caches and request records.
// Fetches are cancelled before the caches are emptied so that an answer to an old request cannot
// refill them. The authorization keys are configuration, not traces of use, and stay in force.
void hs_client_purge_state(void)
{
  if (hs_legacy_hooks()->rend_client_purge_state)
    hs_legacy_hooks()->rend_client_purge_state();

  smartlist_t *conns = connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_FETCH_HSDESC);
  for (connection_t *conn : smartlist_range<connection_t>(conns)) {
    const hs_ident_dir_conn_t *ident = TO_DIR_CONN(conn)->hs_ident;
    if (!ident) {
      zub_unreachable_once();
      continue;
    }
    log_debug(LD_REND,
              "Marking for close a directory connection fetching a hidden service descriptor "
              "for service %s.",
              safe_str_client(onion_address_of(&ident->identity_pk).text));
    connection_mark_for_close(conn);
  }
  smartlist_free(conns);
  log_info(LD_REND, "Hidden service client descriptor fetches cancelled.");

  hs_cache_client_intro_state_purge();
  hs_cache_purge_as_client();
  hs_purge_last_hid_serv_requests();
  log_info(LD_REND, "Hidden service client state has been purged.");
}

// ---- Client authorization files ----

hs_client_service_authorization_t *parse_auth_file_content(const char *client_key_str)
{
  if (!client_key_str)
    return nullptr;
  hs_client_service_authorization_t *auth = nullptr;
  smartlist_t *fields = smartlist_new();
  // Expects four fields, address:descriptor:x25519:key. Trimming drops the newline that usually
  // ends the file, which would otherwise spoil the key's length. The split has no limit, so an
  // extra colon yields a fifth field and the content is refused.
  smartlist_split_string(fields, client_key_str, ":", SPLIT_TRIM, 0);
  if (smartlist_len(fields) == 4 &&
      !strcmp(static_cast<const char *>(smartlist_get(fields, 1)), "descriptor") &&
      !strcmp(static_cast<const char *>(smartlist_get(fields, 2)), "x25519")) {
    const char *address = static_cast<const char *>(smartlist_get(fields, 0));
    const char *key_b32 = static_cast<const char *>(smartlist_get(fields, 3));
    // 32 bytes are 256 bits, and base32 carries 5 bits a character: 256 / 5 = 51.2, rounded up to
    // 52 characters without padding.
    constexpr size_t kKeyB32Len = 52;  // base32 of the 32-byte key
    if (strlen(key_b32) != kKeyB32Len) {
      log_warn(LD_REND, "Client authorization encoded base32 private key length is invalid");
    } else {
      auto *parsed = zub_new_zero<hs_client_service_authorization_t>();
      if (base32_decode(parsed->enc_seckey.secret_key, sizeof(parsed->enc_seckey.secret_key),
                        key_b32, kKeyB32Len) == 0) {
        // The address is only copied here, cut to the buffer if longer; load_client_auth_file
        // checks it when it parses it into a key.
        strlcpy(parsed->onion_address, address, sizeof(parsed->onion_address));
        auth = parsed;
      } else {
        // Goes through the wiping free, since a failed decode may already have written part of the
        // key.
        client_service_authorization_free_void(parsed);
      }
    }
  }
  // Every field may hold key material.
  for (char *field : smartlist_range<char>(fields)) {
    // The wipe needs the string's length, so it has to come before the free, and both before the
    // list itself goes.
    memwipe(field, 0, strlen(field));
    zub_free(field);
  }
  smartlist_free(fields);
  return auth;
}

namespace {

// Loads one file into `auths`: 0 loaded or skipped, -1 when it names a
// service another file already did.
int load_client_auth_file(const char *dir, const char *filename, digest256map_t *auths)
{
  log_info(LD_REND, "Loading a client authorization key file %s...", filename);
  constexpr const char *kSuffix = ".auth_private";
  // A name that is nothing but the suffix is refused as well: ".auth_private" has 13 characters,
  // the same as kSuffix. Unrecognized files are skipped with 0, so a stray note in the directory
  // does not fail the whole configuration.
  if (strcmpend(filename, kSuffix) || strlen(filename) == strlen(kSuffix)) {
    log_notice(LD_REND,
               "Client authorization unrecognized filename %s. File must end in .auth_private. "
               "Ignoring.",
               escaped(filename));
    return 0;
  }
  char *path = hs_path_from_filename(dir, filename);
  char *text = read_file_to_str(path, 0, nullptr);
  zub_free(path);
  if (!text) {
    log_warn(LD_REND, "The file %s cannot be read.", escaped(filename));
    return 0;
  }
  hs_client_service_authorization_t *auth = parse_auth_file_content(text);
  // The file's text contains the private key, so it is wiped as soon as it has been parsed,
  // whether or not parsing succeeded.
  memwipe(text, 0, strlen(text));
  zub_free(text);
  if (!auth)
    return 0;

  int ret = 0;
  ed25519_public_key_t service_pk;
  if (hs_parse_address(auth->onion_address, &service_pk, nullptr, nullptr) < 0) {
    // An allocated copy, freed below, because the same log line also needs an escaped address and
    // the two results must not share storage.
    char *name = esc_for_log(filename);
    log_warn(LD_REND, "The onion address %s is invalid in file %s",
             escaped_safe_str_client(auth->onion_address), name);
    // Duplicates are found by decoded key, not by file name. Unlike an unreadable or malformed
    // file, which is skipped, a duplicate fails the load, since nothing tells which of the two
    // keys is meant.
    zub_free(name);
  } else if (digest256map_get(auths, service_pk.pubkey)) {
    log_warn(LD_REND, "Duplicate authorization for the same hidden service address %s.",
             safe_str_client(auth->onion_address));
    ret = -1;
  } else {
    digest256map_set(auths, service_pk.pubkey, auth);
    // The map owns the record from here on; clearing the pointer keeps the free below from
    // releasing it.
    auth = nullptr;
    log_info(LD_REND, "Loaded a client authorization key file %s.", filename);
  }
  if (auth)
    client_service_authorization_free_void(auth);
  return ret;
}

}  // namespace

// Loads into a new map and swaps it in at the end, so the keys in force change all at once or not
// at all. With no directory configured the new map is simply empty, and applying it drops the keys
// loaded earlier.
int hs_config_client_authorization(const or_options_t *options, int validate_only)
{
  zub_require(options);
  int ret = -1;
  digest256map_t *auths = digest256map_new();
  smartlist_t *files = nullptr;
  const char *dir = options->ClientOnionAuthDir;
  if (dir) {
    // Made by the user, never by us; too open a mode is closed.
    if (check_private_dir(dir, CPD_NONE, options->User) < 0)
      goto end;
    files = zub_listdir(dir);
    if (!files) {
      log_warn(LD_REND, "Client authorization key directory %s can't be listed.", escaped(dir));
      goto end;
    }
    for (const char *name : smartlist_range<const char>(files)) {
      if (load_client_auth_file(dir, name, auths) < 0)
        goto end;
    }
  }
  ret = 0;

end:
  if (files) {
    for (char *name : smartlist_range<char>(files))
      zub_free(name);
    smartlist_free(files);
  }
  // On failure, or when only validating, the new map is discarded with its keys and client_auths
  // stays untouched.
  if (ret < 0 || validate_only) {
    digest256map_free(auths, client_service_authorization_free_void);
  } else {
    digest256map_free(client_auths, client_service_authorization_free_void);
    client_auths = auths;
  }
  return ret;
}

void hs_client_free_all(void)
{
  // Releases the records with the map, wiping each key through the same destructor that a reload
  // uses.
  digest256map_free(client_auths, client_service_authorization_free_void);
  hs_purge_last_hid_serv_requests();
}
