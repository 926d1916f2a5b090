// Publication of the version-2 services' descriptors, and the mapping of
// the streams that reach a service to its local targets.
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/rend/rendcontrol.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_internal.h"
#include "feature/rend/rendservice_intro.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

// Length of the window at the end of a descriptor's validity in which the next period's
// descriptors are posted as well; upload_service_descriptor plans its next run around it.
constexpr int kOverlapSeconds = 3600;
constexpr int kNoConsensusRetry = 60;
constexpr time_t kTimestampGranularity = 3600;

// Set when the set of hidden-service directories changed.
bool consider_republishing_rend_descriptors = false;

// Used twice by rend_consider_services_upload: as the base of a first upload's wait, and as the
// quiet time a changed service must have before its descriptor is rebuilt.
int first_upload_delay(const or_options_t *options)
{
  return options->TestingZubNetwork ? 5 : 30;
}

int count_established_intro_points(const rend_service_t *s)
{
  int n = 0;
  // Adds the flag itself, so it must hold 0 or 1 for the sum to be a count.
  SMARTLIST_FOREACH(s->intro_nodes, const rend_intro_point_t *, ip, n += ip->circuit_established);
  return n;
}

// A new descriptor from the established points, in list order.
void rebuild_descriptor(rend_service_t *s, time_t now)
{
  // The new descriptor starts zeroed, without a list of successful uploads or the
  // all_uploads_performed mark, so directory_post_to_hs_dir skips no directory on account of what
  // the old one had reached.
  rend_service_descriptor_free(s->desc);
  auto *d = zub_new_zero<rend_service_descriptor_t>();
  d->pk = crypto_pk_dup_key(s->private_key);
  d->version = 2;
  // Rounded down to the full hour: 7500 becomes 7200, so the descriptor does not carry the second
  // at which it was built.
  d->timestamp = now - now % kTimestampGranularity;
  d->protocols = (1 << 2) | (1 << 3);
  d->intro_nodes = smartlist_new();
  s->desc = d;
  SMARTLIST_FOREACH_BEGIN (s->intro_nodes, rend_intro_point_t *, ip) {
    // Cleared before the test below, so a point that was in the previous descriptor but has lost
    // its circuit does not keep the mark.
    ip->listed_in_last_desc = 0;
    if (!ip->circuit_established)
      continue;
    // The descriptor gets its own copies of the extend info and key, so it can be freed apart from
    // the service's live introduction points.
    auto *copy = zub_new_zero<rend_intro_point_t>();
    copy->extend_info = extend_info_dup(ip->extend_info);
    copy->intro_key = crypto_pk_dup_key(ip->intro_key);
    smartlist_add(d->intro_nodes, copy);
    ip->listed_in_last_desc = 1;
    // -1 stands for never published. Only the first listing sets the time, so later rebuilds do
    // not make a point look younger.
    if (ip->time_published == -1)
      ip->time_published = now;
  }
  SMARTLIST_FOREACH_END(ip);
  const int n = smartlist_len(d->intro_nodes);
  // More points than wanted is merely a notice as long as MAX_INTRO_POINTS is not exceeded: with 3
  // wanted and 4 established, all 4 are listed and the difference is logged.
  if (n != int(s->n_intro_points_wanted)) {
    const int severity =
        (n < int(s->n_intro_points_wanted) || n > MAX_INTRO_POINTS) ? LOG_WARN : LOG_NOTICE;
    log_fn(severity, LD_REND,
           "Hidden service %s wanted %d intro points, but descriptor was updated with %d "
           "instead.", s->service_id, int(s->n_intro_points_wanted), n);
    rend_log_intro_limit(s, severity);
  }
}

// Frees the encoded descriptors but leaves the list itself usable, because encode_and_post fills
// the same list again for the next client.
void free_descs(smartlist_t *descs)
{
  SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, d,
                    rend_encoded_v2_service_descriptor_free(d));
  smartlist_clear(descs);
}

// Encodes the descriptor of `period` (0 current, 1 next) once per
// descriptor set of the service's authorization mode and posts each when
// publishing. The seconds they stay valid, or -1 after logging.
int encode_and_post(rend_service_t *s, time_t now, uint8_t period, bool publish)
{
  smartlist_t *descs = smartlist_new();
  smartlist_t *cookies = smartlist_new();
  int seconds_valid = -1;
  // Handles one descriptor set from encoding to release. It leaves descs empty on success, which
  // the stealth loop relies on: otherwise the next client's set would be posted together with the
  // previous one.
  auto one_set = [&](rend_auth_type_t auth, crypto_pk_t *client_key) {
    const int valid =
        rend_encode_v2_descriptors(descs, s->desc, now, period, auth, client_key, cookies);
    if (valid < 0) {
      log_warn(LD_BUG, "Internal error: couldn't encode service descriptor; not uploading.");
      return false;
    }
    seconds_valid = valid;
    // Posting has to come before free_descs, since it reads the identifiers and texts of the
    // encoded descriptors.
    if (publish)
      directory_post_to_hs_dir(s->desc, descs, nullptr, s->service_id, valid);
    free_descs(descs);
    return true;
  };
  bool ok = true;
  if (s->auth_type == REND_STEALTH_AUTH) {
    // One set per client, signed with its key and found by its cookie.
    if (s->clients) {
      SMARTLIST_FOREACH_BEGIN (s->clients, rend_authorized_client_t *, client) {
        // Each client's set is encoded with that client's cookie alone, so the cookie of the
        // previous client has to go first.
        smartlist_clear(cookies);
        smartlist_add(cookies, client->descriptor_cookie);
        // The first failure ends the loop and makes the whole call return -1, though the sets of
        // earlier clients may already have been posted.
        if (!(ok = one_set(REND_STEALTH_AUTH, client->client_key)))
          break;
      }
      SMARTLIST_FOREACH_END(client);
    }
  } else {
    // Basic authorization needs a single set that covers all clients, so their cookies are
    // collected before one call of one_set.
    if (s->auth_type == REND_BASIC_AUTH && s->clients) {
      SMARTLIST_FOREACH(s->clients, rend_authorized_client_t *, c,
                        smartlist_add(cookies, c->descriptor_cookie));
    }
    ok = one_set(s->auth_type, nullptr);
  }
  // Frees the list only; the cookies in it still belong to the service's clients.
  smartlist_free(cookies);
  smartlist_free(descs);
  return ok ? seconds_valid : -1;
}

// Posts s->desc as it stands and derives the next upload time from how long the encoded
// descriptors stay valid. The caller must have built s->desc beforehand.
void upload_service_descriptor(rend_service_t *s, time_t now)
{
  const or_options_t *options = get_options();
  const networkstatus_t *c = networkstatus_get_latest_consensus();
  // Without router statuses no responsible directory can be found, so the work is put off by a
  // minute. Clearing the dirty mark leaves next_upload_time alone in charge of the retry;
  // otherwise an old mark would trigger a rebuild on each call in between.
  if (!c || smartlist_len(c->routerstatus_list) == 0) {
    s->next_upload_time = now + kNoConsensusRetry;
    s->desc_is_dirty = 0;
    return;
  }
  const bool publish = options->PublishHidServDescriptors != 0;
  if (publish)
    log_info(LD_REND, "Launching upload for hidden service %s", s->service_id);
  // Encoding takes place even when publishing is off, because the validity it returns also sets
  // the schedule below.
  const int seconds_valid = encode_and_post(s, now, 0, publish);
  // Returns with the upload time and the dirty mark unchanged, so the condition that led here
  // still holds at the next check.
  if (seconds_valid < 0)
    return;
  const int post_period = options->RendPostPeriod;
  // With a post period of 3600, 80000 valid seconds exceed 7200 and the next upload comes after
  // 3600. With 5000 left it comes after 5000 - 3599 = 1401 seconds, when 3599 remain and the last
  // branch applies. With 2000 left, the next period is posted now and the following upload comes
  // after 2001 seconds, just past the end of the period.
  if (seconds_valid > post_period + kOverlapSeconds) {
    s->next_upload_time = now + post_period;
  } else if (seconds_valid >= kOverlapSeconds) {
    s->next_upload_time = now + seconds_valid - (kOverlapSeconds - 1);
  } else {
    // The period ends within the overlap: the next period's descriptors
    // must be at the directories already.
    s->next_upload_time = now + seconds_valid + 1;
    if (encode_and_post(s, now, 1, publish) < 0)
      return;
  }
  if (publish)
    log_info(LD_REND, "Successfully uploaded v2 rend descriptors!");
  else
    log_info(LD_REND, "Successfully stored created v2 rend descriptors!");
  s->desc_is_dirty = 0;
}

// Compares DIGEST_LEN raw bytes, as digests are binary and may contain zero bytes. A null list
// counts as empty, which is the state of a descriptor without recorded uploads.
bool digest_in(const smartlist_t *digests, const char *digest)
{
  if (!digests)
    return false;
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(digests), const char *, d, if (zub_memeq(d, digest, DIGEST_LEN)) return true);
  return false;
}

// Encodes only the first REND_SERVICE_ID_LEN bytes of the digest, the part that makes up a service
// identifier. The caller supplies room for REND_SERVICE_ID_LEN_BASE32 + 1 characters and gets the
// same buffer back, for use inside a log call.
const char *describe_pk_digest(const uint8_t *digest, char *out)
{
  base32_encode(out, REND_SERVICE_ID_LEN_BASE32 + 1, digest, REND_SERVICE_ID_LEN);
  return out;
}

}  // namespace

// Meant to be called repeatedly: each call only acts on services that are due. Rebuilding precedes
// uploading because the upload encodes whatever s->desc holds.
void rend_consider_services_upload(time_t now)
{
  if (!rend_service_list)
    return;
  const or_options_t *options = get_options();
  const int delay = first_upload_delay(options);
  const bool non_anonymous = rend_service_non_anonymous_mode_enabled(options) != 0;
  SMARTLIST_FOREACH_BEGIN (rend_service_list, rend_service_t *, s) {
    if (!s->private_key)
      continue;
    // Zero means not yet scheduled. With a delay of 30 and a post period of 3600, the random part
    // is 0 to 7199, so the first upload falls due between 30 and 7229 seconds from now. The test
    // for a positive period keeps the random range from being empty.
    if (!s->next_upload_time) {
      // Spread the first uploads so that services started together are
      // not linked by their timing; a single onion gains nothing by it.
      s->next_upload_time = now + delay;
      if (!non_anonymous && options->RendPostPeriod > 0)
        s->next_upload_time += crypto_rand_int(2u * unsigned(options->RendPostPeriod));
    }
    // Skipping leaves next_upload_time as it is, so a service that became due while short of
    // points uploads at the first call that finds enough of them.
    if (count_established_intro_points(s) < int(s->n_intro_points_wanted))
      continue;
    // desc_is_dirty holds the time of the change, with zero for no change. Waiting out the delay
    // lets changes close together share one descriptor: one marked at 1000 with a delay of 30 is
    // rebuilt from 1031 on.
    if (s->next_upload_time < now || (s->desc_is_dirty && s->desc_is_dirty < now - delay)) {
      rebuild_descriptor(s, now);
      upload_service_descriptor(s, now);
    }
  }
  SMARTLIST_FOREACH_END(s);
}

// Only raises the flag; rend_consider_descriptor_republication does the posting later, so several
// changes in a row cost one pass.
void rend_hsdir_routers_changed(void)
{
  consider_republishing_rend_descriptors = true;
}

void rend_consider_descriptor_republication(void)
{
  if (!consider_republishing_rend_descriptors)
    return;
  // The flag is used up even if publishing is off or no service exists, so such a change is not
  // made up for later.
  consider_republishing_rend_descriptors = false;
  if (!get_options()->PublishHidServDescriptors || !rend_service_list)
    return;
  const time_t now = rend_now();
  SMARTLIST_FOREACH_BEGIN (rend_service_list, rend_service_t *, s) {
    // Posts the existing descriptor without rebuilding it, so its record of successful uploads
    // survives and only directories not yet reached get a request.
    if (s->desc && !s->desc->all_uploads_performed)
      upload_service_descriptor(s, now);
  }
  SMARTLIST_FOREACH_END(s);
}

void rend_service_desc_has_uploaded(const rend_data_t *rend_data)
{
  if (!rend_data)
    return;
  const char *address = rend_data_get_address(rend_data);
  // Filters out addresses that are not version-2 identifiers, since the lookup below is for this
  // version only.
  if (!rend_valid_v2_service_id(address))
    return;
  rend_service_t *s = rend_service_get_by_service_id(address);
  if (!s)
    return;
  // Clients holding the old descriptor have the new one now.
  SMARTLIST_FOREACH_BEGIN (s->expiring_nodes, rend_intro_point_t *, ip) {
    // The circuit is looked up through the point and therefore before the point is freed. One
    // already marked for close must not be marked again.
    origin_circuit_t *circ = find_intro_circuit(ip, s->pk_digest);
    if (circ && !circ->base_.marked_for_close)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    rend_intro_point_free(ip);
  }
  SMARTLIST_FOREACH_END(ip);
  // The elements are gone by now, so the list must be emptied before it is used again.
  smartlist_clear(s->expiring_nodes);
}

int rend_service_descriptor_get_service_id(const rend_service_descriptor_t *desc,
                                           char *service_id_out)
{
  if (!desc || !desc->pk)
    return -1;
  return rend_get_service_id(desc->pk, service_id_out);
}

// Sends each encoded descriptor to its directories: those in hs_dirs if given, otherwise the ones
// responsible for its identifier. The outcome is kept in renddesc, which decides whether a later
// republication has anything to do.
void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid)
{
  zub_require(renddesc && descs && service_id);
  smartlist_t *responsible = smartlist_new();
  smartlist_t *posted = smartlist_new();  // digests, not owned
  bool all_performed = true;
  SMARTLIST_FOREACH_BEGIN (descs, const rend_encoded_v2_service_descriptor_t *, desc) {
    smartlist_clear(responsible);
    if (hs_dirs) {
      smartlist_add_all(responsible, hs_dirs);
    } else if (hid_serv_get_responsible_directories(responsible, desc->desc_id) < 0) {
      log_warn(LD_REND, "Could not determine the responsible hidden service directories to "
               "post descriptors to.");
      control_event_hs_descriptor_upload(service_id, nullptr, "UNKNOWN", nullptr);
      // Skips the bookkeeping below, so the descriptor is not marked as fully uploaded and stays
      // open to republication.
      goto out;
    }
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc->desc_id, DIGEST_LEN);
    SMARTLIST_FOREACH_BEGIN (responsible, routerstatus_t *, hs_dir) {
      if (digest_in(renddesc->successful_uploads, hs_dir->identity_digest))
        continue;
      // A circuit to the directory needs its descriptor (a microdescriptor
      // for a client that uses them).
      const node_t *node = node_get_by_id(hs_dir->identity_digest);
      if (!node || !node_has_preferred_descriptor(node, 0)) {
        log_info(LD_REND, "Not launching upload for for v2 descriptor to hidden service "
                 "directory %s; we don't have its router descriptor. Queuing for later upload.",
                 safe_str_client(routerstatus_describe(hs_dir)));
        // One directory left out is enough to keep the descriptor eligible for
        // rend_consider_descriptor_republication, which tries again once the set of directories
        // changes.
        all_performed = false;
        continue;
      }
      rend_data_t *query =
          rend_data_client_create(service_id, desc->desc_id, nullptr, REND_NO_AUTH);
      directory_request_t *req = directory_request_new(DIR_PURPOSE_UPLOAD_RENDDESC_V2);
      directory_request_set_routerstatus(req, hs_dir);
      // The upload travels over a circuit, so the directory does not learn the address of the
      // service's host.
      directory_request_set_indirection(req, DIRIND_ANONYMOUS);
      directory_request_set_payload(req, desc->desc_str, strlen(desc->desc_str));
      directory_request_set_rend_query(req, query);
      directory_initiate_request(req);
      directory_request_free(req);
      rend_data_free(query);
      log_info(LD_REND, "Launching upload for v2 descriptor for service '%s' with descriptor ID "
               "'%s' with validity of %d seconds to hidden service directory '%s' on %s:%d.",
               safe_str_client(service_id), safe_str_client(desc_id_base32), seconds_valid,
               hs_dir->nickname, fmt_addr32(hs_dir->addr), hs_dir->or_port);
      control_event_hs_descriptor_upload(service_id, hs_dir->identity_digest, desc_id_base32,
                                         nullptr);
      smartlist_add(posted, hs_dir->identity_digest);
    }
    SMARTLIST_FOREACH_END(hs_dir);
  }
  SMARTLIST_FOREACH_END(desc);
  if (!all_performed) {
    // Remembered, so a republication skips the directories that have it.
    if (!renddesc->successful_uploads)
      renddesc->successful_uploads = smartlist_new();
    // The digests in posted point into router statuses, which the descriptor may outlive, so they
    // are copied. A directory responsible for two of the descriptors appears twice in posted; the
    // test keeps it once in the record.
    SMARTLIST_FOREACH(posted, const char *, d, {
      if (!digest_in(renddesc->successful_uploads, d))
        smartlist_add(renddesc->successful_uploads, zub_memdup(d, DIGEST_LEN));
    });
  } else {
    // With nothing outstanding the record has no further use, and the mark set below makes
    // republication pass this descriptor over.
    if (renddesc->successful_uploads) {
      SMARTLIST_FOREACH(renddesc->successful_uploads, char *, d, zub_free(d));
      smartlist_free(renddesc->successful_uploads);
    }
    renddesc->all_uploads_performed = 1;
  }
out:
  smartlist_free(posted);
  smartlist_free(responsible);
}

// Returns 0 once the stream has its target, -1 to refuse just this stream, and -2 to have the
// whole circuit closed. The circuit must be a joined rendezvous circuit that carries its service's
// data.
int rend_service_set_connection_addr_port(edge_connection_t *conn, origin_circuit_t *circ)
{
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_S_REND_JOINED);
  zub_require(circ->rend_data);
  log_debug(LD_REND, "beginning to hunt for addr/port");
  const uint8_t *digest = rend_data_get_pk_digest(circ->rend_data, nullptr);
  char id[REND_SERVICE_ID_LEN_BASE32 + 1];
  rend_service_t *s = rend_service_get_by_pk_digest(reinterpret_cast<const char *>(digest));
  if (!s) {
    log_warn(LD_REND, "Couldn't find any service associated with pk %s on rendezvous circuit "
             "%u; closing.", describe_pk_digest(digest, id), unsigned(circ->base_.n_circ_id));
    return -2;
  }
  const int n = circ->rend_data->nr_streams;
  // Zero or less means no limit. With a limit of 10, the stream that finds 10 already counted is
  // the first to be turned down.
  if (s->max_streams_per_circuit > 0 && n >= s->max_streams_per_circuit) {
    // Static, so all services and circuits share one allowance of this warning per 600 seconds.
    static ratelim_t stream_ratelim = RATELIM_INIT(600);
    log_fn_ratelim(&stream_ratelim, LOG_WARN, LD_REND,
                   "Maximum streams per circuit limit reached on rendezvous circuit %u; %s.  "
                   "Circuit has %d out of %d streams.", unsigned(circ->base_.n_circ_id),
                   s->max_streams_close_circuit ? "closing circuit" : "ignoring open stream request",
                   n, s->max_streams_per_circuit);
    return s->max_streams_close_circuit ? -2 : -1;
  }
  if (hs_set_conn_addr_port(s->ports, conn) == 0)
    return 0;
  log_info(LD_REND, "No virtual port mapping exists for port %d on service %s", conn->base_.port,
           safe_str_client(s->service_id));
  // An unmapped port costs the client the whole circuit unless the service allows unknown ports,
  // in which case only the stream is refused.
  return s->allow_unknown_ports ? -1 : -2;
}
