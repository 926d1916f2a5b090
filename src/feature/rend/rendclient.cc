/*
 * Keeps a client's v2 onion-service connections supplied with a descriptor and an introduction
 * point. A fetch computes the descriptor ID, picks a directory and launches an anonymous request;
 * rend_client_desc_trynow then sends the waiting streams on to the circuit stage or closes them.
 * When an introduction circuit fails, the cached descriptor is edited in place, and once it has no
 * usable point a refetch starts and the streams go back to waiting. The descriptor cache, the
 * connection array and the history of recently asked directories are shared state, so the steps
 * communicate through them rather than through return values alone. The table of client
 * authorizations is separate: it is built in full from the options and swapped in as a whole.
 */
#include "feature/rend/rendclient.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <bsd/string.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rendcache.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

using auth_table = std::map<std::string, rend_service_authorization_t *>;

// From the first successful parse of the options to shutdown.
std::unique_ptr<auth_table> auth_hid_servs;

// Wipes each record before freeing it, since the records hold cookies. The unique_ptr that holds
// the installed table would delete just the map and not the records it points to, so the table has
// to be released into this function instead of being reset directly.
void auth_table_free(auth_table *t)
{
  // Null is normal here: no table is installed before the first successful parse or after
  // shutdown.
  if (!t)
    return;
  for (auto &kv : *t) {
    memwipe(kv.second, 0, sizeof(*kv.second));
    zub_free(kv.second);
  }
  delete t;
}

// Forgets the directories asked recently for the 20-byte descriptor ID.
void purge_v2_hidserv_req(const char *desc_id)
{
  // The request history is keyed by the base32 text, not the raw bytes. Twenty bytes are 160 bits,
  // which at 5 bits a character make 32 characters, plus one for the terminator.
  char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
  base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
  hs_purge_hid_serv_from_last_hid_serv_requests(desc_id_base32);
}

// Fetches the 20-byte descriptor ID from `rs_hsdir`, or from a responsible
// directory not asked recently when it is null: 1 launched, 0 not.
int directory_get_from_hs_dir(const char *desc_id, rend_data_t *rend_query,
                              routerstatus_t *rs_hsdir)
{
  zub_require(desc_id);
  zub_require(rend_query);
  const rend_data_v2_t *v2 = TO_REND_DATA_V2(rend_query);
  char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
  base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
  routerstatus_t *hs_dir = rs_hsdir;
  // A directory named by the caller skips both the responsible-directory lookup and the check for
  // recent requests, so it can be asked again at once.
  if (!hs_dir) {
    smartlist_t *responsible = smartlist_new();
    hid_serv_get_responsible_directories(responsible, desc_id);
    hs_dir = hs_pick_hsdir(responsible, desc_id_base32);
    // No directory is left to ask for this ID. Controllers get a failure event and an empty
    // content event, and the 0 lets the caller move on to the other replica.
    if (!hs_dir) {
      control_event_hsv2_descriptor_failed(rend_query, nullptr, nullptr, "QUERY_NO_HSDIR");
      control_event_hs_descriptor_content(rend_data_get_address(rend_query), desc_id_base32,
                                          nullptr, nullptr);
      return 0;
    }
  }
  // The query owns this copy of the digest and gains one for each fetch launched under it, so the
  // list grows when the same query is fetched again.
  smartlist_add(rend_query->hsdirs_fp, zub_memdup(hs_dir->identity_digest, DIGEST_LEN));

  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_RENDDESC_V2);
  directory_request_set_routerstatus(req, hs_dir);
  // The request travels over an anonymous circuit, so the directory does not learn which client
  // wants the descriptor.
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, desc_id_base32);
  directory_request_set_rend_query(req, rend_query);
  directory_initiate_request(req);
  directory_request_free(req);

  // The cookie is the client's secret: the line says only whether there
  // is one.
  log_info(LD_REND,
           "Sending fetch request for v2 descriptor for service '%s' with descriptor ID '%s', "
           "auth type %d, and descriptor cookie '%s' to hidden service directory %s",
           safe_str_client(v2->onion_address), safe_str_client(desc_id_base32),
           int(v2->auth_type), v2->auth_type == REND_NO_AUTH ? "[none]" : "[scrubbed]",
           routerstatus_describe(hs_dir));
  control_event_hs_descriptor_requested(v2->onion_address, v2->auth_type,
                                        hs_dir->identity_digest, desc_id_base32, nullptr);
  return 1;
}

// The query's fetch by one descriptor ID: from each of `hsdirs` (0), or
// from one responsible directory (1 launched, 0 not).
int fetch_v2_desc_by_descid(const char *desc_id, rend_data_t *rend_query, smartlist_t *hsdirs)
{
  // A given list yields 0 even though requests went out, and the replica loop in
  // rend_client_fetch_v2_desc goes on after a 0. The listed directories are therefore asked for
  // both replica IDs. An empty list counts as no list.
  if (hsdirs && smartlist_len(hsdirs) > 0) {
    SMARTLIST_FOREACH(hsdirs, routerstatus_t *, hs_dir,
                      directory_get_from_hs_dir(desc_id, rend_query, hs_dir));
    return 0;
  }
  return directory_get_from_hs_dir(desc_id, rend_query, nullptr);
}

// Whether the pick finds a point: `strict` counts ExcludeNodes relays as
// unusable. A copy of the chosen point's extend info in *chosen when
// asked for one.
bool pick_intro(const rend_cache_entry_t *entry, bool strict, bool warnings,
                extend_info_t **chosen)
{
  const or_options_t *options = get_options();
  // A scratch list of borrowed pointers: drawn points can be struck from it while the descriptor's
  // own list stays untouched. Points flagged as timed out never enter it.
  smartlist_t *usable = smartlist_new();
  SMARTLIST_FOREACH(entry->parsed->intro_nodes, rend_intro_point_t *, ip,
                    if (!ip->timed_out) smartlist_add(usable, ip));
  int excluded = 0;
  bool found = false;
  while (smartlist_len(usable) > 0) {
    // The loop condition guarantees a bound of at least 1, and the result lies between 0 and the
    // length minus 1. Removing each drawn point before testing it makes the loop end: with three
    // points, at most three draws happen.
    const int i = crypto_rand_int(unsigned(smartlist_len(usable)));
    auto *ip = static_cast<rend_intro_point_t *>(smartlist_get(usable, i));
    smartlist_del(usable, i);
    if (zub_bug_if(!ip->extend_info))
      continue;
    // Without this key the point cannot be used, so another one is drawn. Such a point does not
    // count as excluded and cannot lead to the warning below.
    if (!ip->extend_info->onion_key) {
      log_info(LD_REND,
               "The HS descriptor is missing a TAP onion key for the intro-point relay '%s'; "
               "trying another.",
               safe_str_client(extend_info_describe(ip->extend_info)));
      continue;
    }
    if (strict && routerset_contains_extendinfo(options->ExcludeNodes, ip->extend_info)) {
      excluded++;
      continue;
    }
    // The caller gets a duplicate it must free, which stays valid if the cached descriptor is
    // later replaced or loses this point. A null `chosen` turns the function into a plain test.
    if (chosen)
      *chosen = extend_info_dup(ip->extend_info);
    found = true;
    break;
  }
  if (!found && excluded && options->StrictNodes && warnings)
    log_warn(LD_REND,
             "All introduction points for hidden service are at excluded relays, and "
             "StrictNodes is set. Skipping.");
  smartlist_free(usable);
  return found;
}

}  // namespace

// Moves matching streams from the circuit stage back to the state rend_client_desc_trynow looks
// for; a stream left in circuit wait would be passed over when the new descriptor is handled.
// Streams already marked for close are left alone.
void rend_client_streams_back_to_desc_wait(const char *onion_address)
{
  SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, base) {
    if (base->type != CONN_TYPE_AP || base->state != AP_CONN_STATE_CIRCUIT_WAIT ||
        base->marked_for_close)
      continue;
    entry_connection_t *conn = TO_ENTRY_CONN(base);
    const rend_data_t *rd = ENTRY_TO_EDGE_CONN(conn)->rend_data;
    // The comparison gives nonzero for different IDs, so this skips streams of other services as
    // well as streams without onion-service data.
    if (!rd || rend_cmp_service_ids(onion_address, rend_data_get_address(rd)))
      continue;
    base->state = AP_CONN_STATE_RENDDESC_WAIT;
    // The state and the pending-circuit bookkeeping must change together, or the stream would
    // still be offered to circuits while it has no descriptor.
    connection_ap_mark_as_non_pending_circuit(conn);
  }
  SMARTLIST_FOREACH_END(base);
}

// ---- Client authorization ----

int rend_parse_service_authorization(const or_options_t *options, int validate_only)
{
  // Lines are collected in a private table whose deleter wipes the cookies. An early return on a
  // bad line discards what was read so far and leaves the installed table as it was.
  auto parsed = std::unique_ptr<auth_table, void (*)(auth_table *)>(new auth_table, auth_table_free);
  for (const config_line_t *line = options->HidServAuth; line; line = line->next) {
    smartlist_t *fields = smartlist_new();
    // At most three pieces: the address, the cookie, and whatever follows. The third piece is
    // optional and is not read, so a service name may contain spaces.
    smartlist_split_string(fields, line->value, " ", SPLIT_SKIP_EMPTY, 3);
    int ok = -1;
    char *err_msg = nullptr;
    auto *auth = zub_new_zero<rend_service_authorization_t>();
    std::string service_id;
    if (smartlist_len(fields) < 2) {
      log_warn(LD_CONFIG,
               "Configuration line does not consist of \"onion-address authorization-cookie "
               "[service-name]\": '%s'",
               escaped(line->value));
      goto done;
    }
    {
      const char *address = static_cast<const char *>(smartlist_get(fields, 0));
      // The length test comes first so that address + 16 stays inside the string. An accepted
      // address has 22 characters, a 16-character ID and the 6 of ".onion", and the ID is copied
      // out before it is validated.
      if (strlen(address) != REND_SERVICE_ADDRESS_LEN || strcmp(address + 16, ".onion") ||
          !(service_id.assign(address, 16), rend_valid_v2_service_id(service_id.c_str()))) {
        log_warn(LD_CONFIG, "Onion address has wrong format: '%s'", safe_str_client(address));
        goto done;
      }
      strlcpy(auth->onion_address, service_id.c_str(), sizeof(auth->onion_address));
      if (rend_auth_decode_cookie(static_cast<const char *>(smartlist_get(fields, 1)),
                                  auth->descriptor_cookie, &auth->auth_type, &err_msg) < 0) {
        zub_require(err_msg);
        log_warn(LD_CONFIG, "%s", err_msg);
        goto done;
      }
      // The table has one record per service, so a second line for the same ID fails the whole
      // parse instead of replacing the first.
      if (parsed->count(service_id)) {
        log_warn(LD_CONFIG, "Duplicate authorization for the same hidden service.");
        goto done;
      }
      (*parsed)[service_id] = auth;
      // The table owns the record now. Clearing the pointer keeps the cleanup below, which good
      // and bad lines share, from wiping and freeing it.
      auth = nullptr;
      ok = 0;
    }
  done:
    zub_free(err_msg);
    if (auth) {
      memwipe(auth, 0, sizeof(*auth));
      zub_free(auth);
    }
    // The second field is the cookie in text form, so the pieces are wiped before they are freed.
    SMARTLIST_FOREACH(fields, char *, f, {
      memwipe(f, 0, strlen(f));
      zub_free(f);
    });
    smartlist_free(fields);
    if (ok < 0)
      return -1;
  }
  // Reached once every line has parsed. When validating, the new table is wiped and dropped on
  // return; otherwise the old one is freed and replaced, and options without such lines install an
  // empty table.
  if (!validate_only) {
    auth_table_free(auth_hid_servs.release());
    auth_hid_servs.reset(parsed.release());
  }
  return 0;
}

// Finds the record by exact match on the 16-character ID, without ".onion". The table keeps
// ownership: the pointer is dead after the next parse that installs a table, or after
// rend_service_authorization_free_all.
rend_service_authorization_t *rend_client_lookup_service_authorization(const char *onion_address)
{
  zub_require(onion_address);
  if (!auth_hid_servs)
    return nullptr;
  auto it = auth_hid_servs->find(onion_address);
  return it == auth_hid_servs->end() ? nullptr : it->second;
}

// Releasing first leaves the holder null, so a later lookup returns null and a second call does
// nothing.
void rend_service_authorization_free_all(void)
{
  auth_table_free(auth_hid_servs.release());
}

// ---- Fetches ----

int rend_client_fetch_v2_desc(rend_data_t *query, smartlist_t *hsdirs)
{
  zub_require(query);
  rend_data_v2_t *v2 = TO_REND_DATA_V2(query);
  // A query without an address was made by descriptor ID. There is nothing to compute and there
  // are no replicas to try, so that one ID is fetched as given.
  if (v2->onion_address[0] == '\0') {
    if (safe_mem_is_zero(v2->desc_id_fetch, sizeof(v2->desc_id_fetch)))
      return -1;
    return fetch_v2_desc_by_descid(reinterpret_cast<const char *>(v2->desc_id_fetch), query,
                                   hsdirs);
  }
  // Both replicas, in random order.
  int replicas[] = {0, 1};
  // The random order spreads first requests over both replicas' directories instead of always
  // starting with replica 0.
  if (crypto_rand_int(2))
    std::swap(replicas[0], replicas[1]);
  int ret = 0;
  char descriptor_id[DIGEST_LEN];
  // A 0 moves on to the other replica, while a launch or an error ends the loop. If the order is
  // 1, 0 and replica 1 has no directory left, that gives 0, then replica 0 launches and the
  // function returns 1.
  for (int replica : replicas) {
    // The cookie enters the ID computation for stealth authorization alone. Under other types the
    // ID follows from the address, the time and the replica.
    const char *cookie = v2->auth_type == REND_STEALTH_AUTH
                             ? reinterpret_cast<const char *>(v2->descriptor_cookie)
                             : nullptr;
    if (rend_compute_v2_desc_id(descriptor_id, v2->onion_address, cookie, rend_now(),
                                uint8_t(replica)) < 0) {
      ret = -1;
      break;
    }
    char *stored = reinterpret_cast<char *>(v2->descriptor_id[replica]);
    // The query remembers the last ID per replica, which is also what
    // rend_client_note_connection_attempt_ended uses to clear the history. The old ID must be
    // purged before it is overwritten, because afterwards nothing here could name it.
    if (!zub_memeq(descriptor_id, stored, DIGEST_LEN)) {
      // A new period: the old ID's history is of no use any more.
      purge_v2_hidserv_req(stored);
      memcpy(stored, descriptor_id, DIGEST_LEN);
    }
    ret = fetch_v2_desc_by_descid(descriptor_id, query, hsdirs);
    if (ret != 0)
      break;
  }
  if (ret == 0)
    log_info(LD_REND,
             "Could not pick one of the responsible hidden service directories to fetch "
             "descriptors, because we already tried them all unsuccessfully.");
  memwipe(descriptor_id, 0, sizeof(descriptor_id));
  return ret;
}

void rend_client_refetch_v2_renddesc(rend_data_t *rend_query)
{
  zub_require(rend_query);
  const char *address = rend_data_get_address(rend_query);
  rend_cache_entry_t *e = nullptr;
  // Being cached is not enough: a descriptor whose points are all timed out or otherwise unusable
  // is fetched again.
  if (rend_cache_lookup_entry(address, -1, &e) == 0 && rend_client_any_intro_points_usable(e)) {
    log_info(LD_REND,
             "We would fetch a v2 rendezvous descriptor, but we already have a usable "
             "descriptor here. Not fetching.");
    return;
  }
  if (!get_options()->FetchHidServDescriptors) {
    log_warn(LD_REND,
             "We received an onion address for a v2 rendezvous service descriptor, but are not "
             "fetching service descriptors.");
    return;
  }
  log_debug(LD_REND, "Fetching v2 rendezvous descriptor for service %s",
            safe_str_client(address));
  // With no fetch under way nothing would ever wake the streams that wait
  // for this descriptor: they close now, unless one is usable.
  if (rend_client_fetch_v2_desc(rend_query, nullptr) <= 0)
    rend_client_desc_trynow(address);
}

// Settles each stream waiting for this service. It serves both outcomes of a fetch, because it
// judges by what the cache holds now and not by how the fetch ended.
void rend_client_desc_trynow(const char *query)
{
  const time_t now = time(nullptr);
  smartlist_t *conns = get_connection_array();
  // Closing a stream may change the array: walk a copy.
  smartlist_t *copy = smartlist_new();
  smartlist_add_all(copy, conns);
  SMARTLIST_FOREACH_BEGIN(copy, connection_t *, base) {
    if (base->type != CONN_TYPE_AP || base->state != AP_CONN_STATE_RENDDESC_WAIT ||
        base->marked_for_close)
      continue;
    entry_connection_t *conn = TO_ENTRY_CONN(base);
    const rend_data_t *rd = ENTRY_TO_EDGE_CONN(conn)->rend_data;
    if (!rd || rend_cmp_service_ids(query, rend_data_get_address(rd)))
      continue;
    rend_cache_entry_t *entry = nullptr;
    if (rend_cache_lookup_entry(rend_data_get_address(rd), -1, &entry) == 0 &&
        rend_client_any_intro_points_usable(entry)) {
      log_info(LD_REND, "Rend desc is usable. Launching circuits.");
      base->state = AP_CONN_STATE_CIRCUIT_WAIT;
      // The stream's age and activity times restart here, so the wait for the descriptor does not
      // count against the time it gets for a circuit.
      base->timestamp_created = now;
      base->timestamp_last_read_allowed = now;
      base->timestamp_last_write_allowed = now;
      connection_ap_mark_as_pending_circuit(conn);
    } else {
      log_notice(LD_REND,
                 "Closing stream for '%s.onion': hidden service is unavailable (try again "
                 "later).",
                 safe_str_client(query));
      connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
      // Clears the request history and timeout flags, so that a new attempt by the user can ask
      // the same directories again.
      rend_client_note_connection_attempt_ended(rd);
    }
  }
  SMARTLIST_FOREACH_END(base);
  smartlist_free(copy);
}

// Gives the next attempt a fresh start. Points flagged as timed out become eligible again, but
// points already dropped from the descriptor stay gone and unreachable counts are kept.
void rend_client_note_connection_attempt_ended(const rend_data_t *rend_data)
{
  zub_require(rend_data);
  const rend_data_v2_t *v2 = TO_REND_DATA_V2(rend_data);
  if (v2->onion_address[0] != '\0') {
    rend_cache_entry_t *entry = nullptr;
    // The result is ignored on purpose: if nothing is cached, there are no flags to clear and the
    // history is still purged.
    rend_cache_lookup_entry(v2->onion_address, -1, &entry);
    if (entry && entry->parsed && entry->parsed->intro_nodes)
      SMARTLIST_FOREACH(entry->parsed->intro_nodes, rend_intro_point_t *, ip, ip->timed_out = 0);
    for (int replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; replica++)
      purge_v2_hidserv_req(reinterpret_cast<const char *>(v2->descriptor_id[replica]));
    log_info(LD_REND, "Connection attempt for %s has ended; cleaning up temporary state.",
             safe_str_client(v2->onion_address));
  } else {
    // A query by descriptor ID has no address to look up in the cache, so just the history of that
    // one ID is cleared.
    purge_v2_hidserv_req(reinterpret_cast<const char *>(v2->desc_id_fetch));
  }
}

void rend_client_cancel_descriptor_fetches(void)
{
  SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn) {
    if (conn->type != CONN_TYPE_DIR || conn->purpose != DIR_PURPOSE_FETCH_RENDDESC_V2 ||
        conn->marked_for_close)
      continue;
    const rend_data_t *rd = TO_DIR_CONN(conn)->rend_data;
    // A fetch without a query is unexpected and gets logged, but it is closed like the others.
    if (rd)
      log_debug(LD_REND | LD_DIR,
                "Marking for close dir conn fetching rendezvous descriptor for service %s",
                safe_str_client(rend_data_get_address(rd)));
    else
      log_warn(LD_REND | LD_BUG,
               "Marking for close dir conn fetching rendezvous descriptor for unknown service!");
    connection_mark_for_close(conn);
  }
  SMARTLIST_FOREACH_END(conn);
}

void rend_client_purge_state(void)
{
  rend_cache_purge();
  rend_cache_failure_purge();
  // Emptying the cache is not enough, since a fetch still running could bring a descriptor back
  // into it.
  rend_client_cancel_descriptor_fetches();
  hs_purge_last_hid_serv_requests();
}

// ---- Introduction points ----

int rend_client_any_intro_points_usable(const rend_cache_entry_t *entry)
{
  // Runs the same selection as a real pick, without warnings or a copy, so the two agree on what
  // counts as usable. Relays in ExcludeNodes count as usable unless StrictNodes is set.
  if (!entry || !entry->parsed || !entry->parsed->intro_nodes)
    return 0;
  return pick_intro(entry, get_options()->StrictNodes, false, nullptr);
}

extend_info_t *rend_client_get_random_intro(const rend_data_t *rend_query)
{
  const char *address = rend_data_get_address(rend_query);
  rend_cache_entry_t *entry = nullptr;
  if (rend_cache_lookup_entry(address, -1, &entry) < 0 || !entry ||
      !rend_client_any_intro_points_usable(entry)) {
    log_warn(LD_REND, "Query '%s' didn't have valid rend desc in cache. Failing.",
             safe_str_client(address));
    return nullptr;
  }
  extend_info_t *chosen = nullptr;
  // The first pass avoids excluded relays whatever StrictNodes says. If both points of a service
  // are excluded and StrictNodes is off, this pass finds none and the second one picks either of
  // them.
  if (pick_intro(entry, true, true, &chosen))
    return chosen;
  if (!get_options()->StrictNodes && pick_intro(entry, false, true, &chosen))
    return chosen;
  return nullptr;
}

// Finds the failed point by identity digest in the cached descriptor, flags or removes it, then
// checks what is left. A point that is no longer listed changes nothing, and the answer depends on
// the remaining points.
int rend_client_report_intro_point_failure(extend_info_t *failed_intro,
                                           const rend_data_t *rend_data,
                                           unsigned int failure_type)
{
  zub_require(failed_intro);
  zub_require(rend_data);
  const char *address = rend_data_get_address(rend_data);
  rend_cache_entry_t *ent = nullptr;
  const int r = rend_cache_lookup_entry(address, -1, &ent);
  if (r == -ENOENT) {
    log_info(LD_REND, "Unknown service %s. Re-fetching descriptor.", safe_str_client(address));
    // The fetch writes to the query, updating its replica IDs and its list of directories, so the
    // caller's object changes despite the const parameter.
    rend_client_refetch_v2_renddesc(const_cast<rend_data_t *>(rend_data));
    return 0;
  }
  if (r == -EINVAL) {
    log_warn(LD_BUG, "Malformed service ID %s.", escaped_safe_str_client(address));
    return -1;
  }
  if (r < 0) {
    log_warn(LD_BUG, "Unknown cache lookup returned code: %d", r);
    return -1;
  }
  smartlist_t *points = ent->parsed->intro_nodes;
  for (int i = 0; i < smartlist_len(points); i++) {
    auto *intro = static_cast<rend_intro_point_t *>(smartlist_get(points, i));
    if (!zub_memeq(failed_intro->identity_digest, intro->extend_info->identity_digest,
                   DIGEST_LEN))
      continue;
    rend_intro_point_failure_t recorded = INTRO_POINT_FAILURE_GENERIC;
    bool remove = false;
    switch (failure_type) {
      case INTRO_POINT_FAILURE_TIMEOUT:
        // A timeout does not remove the point. pick_intro skips it until
        // rend_client_note_connection_attempt_ended clears the flag.
        intro->timed_out = 1;
        break;
      case INTRO_POINT_FAILURE_UNREACHABLE:
        intro->unreachable_count++;
        // The first four failures leave the point in place and still eligible for another try; the
        // fifth makes the count 5 and removes it.
        remove = intro->unreachable_count > 4;
        log_info(LD_REND, "Failed to reach this intro point %u times.%s",
                 unsigned(intro->unreachable_count), remove ? " Removing from descriptor." : "");
        recorded = INTRO_POINT_FAILURE_UNREACHABLE;
        break;
      case INTRO_POINT_FAILURE_GENERIC:
        remove = true;
        break;
      default:
        log_warn(LD_BUG, "Unknown failure type %u. Removing intro point.", failure_type);
        zub_bug_if_once(true);
        remove = true;
        recorded = rend_intro_point_failure_t(failure_type);
        break;
    }
    if (remove) {
      // The failure must be noted before the point is freed, because the digest passed here lives
      // inside it. The loop stops after this match, so the shifted list is not walked any further.
      rend_cache_intro_failure_note(recorded, intro->extend_info->identity_digest, address);
      rend_intro_point_free(intro);
      smartlist_del(points, i);
    }
    break;
  }
  if (rend_client_any_intro_points_usable(ent)) {
    log_info(LD_REND, "%d options left for %s.", smartlist_len(points), safe_str_client(address));
    return 1;
  }
  log_info(LD_REND, "No more intro points remain for %s. Re-fetching descriptor.",
           safe_str_client(address));
  rend_client_refetch_v2_renddesc(const_cast<rend_data_t *>(rend_data));
  rend_client_streams_back_to_desc_wait(address);
  return 0;
}
