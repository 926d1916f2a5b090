// The service side's pass of once a second: worn-out introduction points
// go, descriptors rotate and are built, new points are picked and their
// circuits launched within the launch window, and complete descriptors are
// uploaded to the directories responsible for them.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"

namespace {

// Directory information changed since the last upload pass.
bool consider_republishing_hs_descriptors = false;

// The launch window, and how long a relay whose circuits kept failing is
// not picked again.
constexpr time_t kIntroCircRetryPeriod = 300;
// More launched circuits than this retire an introduction point.
constexpr uint32_t kMaxIntroPointCircuitRetries = 3;
// Seconds between an upload and the next.
constexpr unsigned kUploadIntervalMin = 3600;
// An upload pass sets the next one at a random point between these two bounds, one to two hours
// later.
constexpr unsigned kUploadIntervalMax = 7200;

// Replacements for a few outside functions. Each use goes through `get_or`, which names the real
// function to fall back on when no replacement is set.
hs_service_hooks_t hooks;

// The consensus may set this between 0 and 128, and it is 2 when the parameter is absent.
int32_t get_intro_num_extra(void)
{
  return networkstatus_get_param(nullptr, "hs_intro_num_extra", 2, 0, 128);
}

// Compares pointers, so `desc` must be one of this service's own two descriptors; whatever is not
// the current one is called "next".
const char *desc_kind(const hs_service_t *service, const hs_service_descriptor_t *desc)
{
  return desc == service->desc_current ? "current" : "next";
}

// Calls `f` on each service in the global map. Without a map there is nothing to visit, so the
// steps below need no check of their own.
template <class F>
void for_each_service(F f)
{
  digest256map_t *map = hs_service_get_map();
  if (!map)
    return;
  DIGEST256MAP_FOREACH(map, key, hs_service_t *, service) {
    f(service);
  }
  MAP_FOREACH_END;
}

// Visits the current descriptor before the next one and skips whichever is null. Both pointers are
// copied into the list before `f` first runs. A `return` inside a lambda passed here ends the work
// on one descriptor, not on the service.
template <class F>
void for_each_desc(hs_service_t *service, F f)
{
  for (hs_service_descriptor_t *desc : {service->desc_current, service->desc_next})
    if (desc)
      f(desc);
}

// The result points into the introduction point's own link specifiers: it is not to be freed, and
// it dies with the point. Null means that no specifier carries a legacy identity.
const uint8_t *legacy_id_of(const hs_service_intro_point_t *ip)
{
  SMARTLIST_FOREACH_BEGIN (ip->base.link_specifiers, const hs_desc_link_specifier_t *, ls) {
    if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
      return ls->u.legacy_id;
  }
  SMARTLIST_FOREACH_END(ls);
  return nullptr;
}

// ---- Step 1: housekeeping ----

void remember_failing_intro_point(const hs_service_intro_point_t *ip,
                                  hs_service_descriptor_t *desc, time_t now)
{
  const uint8_t *id = legacy_id_of(ip);
  if (zub_bug_if(!id))
    return;
  // The time stamp lives on the heap and belongs to `failed_id`; remove_expired_failing_intro()
  // frees it once it has run out.
  auto *when = zub_new_zero<time_t>();
  *when = now;
  // A relay that fails again gets a fresh stamp, which starts its waiting time anew. The map hands
  // back the stamp it replaces, and that one is freed here.
  void *old = digestmap_set(desc->intro_points.failed_id, reinterpret_cast<const char *>(id),
                            when);
  zub_free(old);
}

// Works in two rounds. The first takes worn-out points out of the descriptors' maps and collects
// them in `retired`; the second closes their circuits and frees them. Between the rounds `retired`
// is the sole owner of the points.
void cleanup_intro_points(hs_service_t *service, time_t now)
{
  smartlist_t *retired = smartlist_new();
  for_each_desc(service, [&](hs_service_descriptor_t *desc) {
    DIGEST256MAP_FOREACH(desc->intro_points.map, key, hs_service_intro_point_t *, ip) {
      const node_t *node = get_node_from_intro_point(ip);
      // Both limits are inclusive: a point goes when its count of introductions reaches the
      // maximum, or in the very second its lifetime ends.
      const bool expired = ip->introduce2_count >= ip->introduce2_max || ip->time_to_expire <= now;
      // With a limit of 3, a point whose count is 3 stays and one whose count is 4 goes.
      const bool failing = ip->circuit_retries > kMaxIntroPointCircuitRetries;
      if (!expired && node && !failing)
        continue;
      // The text names one reason at most, expiry before a vanished relay. A point that goes for
      // its failures alone is logged with just the retry count.
      log_info(LD_REND, "Intro point %s%s (retried: %u times). Removing it.",
               describe_intro_point(ip),
               expired ? " has expired" : !node ? " fell off the consensus" : "",
               ip->circuit_retries);
      // Only failing relays are barred for a while. A relay whose point merely expired may be
      // picked again in this same pass.
      if (failing)
        remember_failing_intro_point(ip, desc, now);
      // Removal goes through the iteration macro because the map is being walked. The point itself
      // must stay alive, as its circuit is still to be found through it.
      MAP_DEL_CURRENT(key);
      smartlist_add(retired, ip);
    }
    MAP_FOREACH_END;
  });
  SMARTLIST_FOREACH_BEGIN (retired, hs_service_intro_point_t *, ip) {
    // The circuit is looked up by way of the point, so this has to come before the point is freed.
    origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
    if (circ && !circ->base_.marked_for_close)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    service_intro_point_free(ip);
  }
  SMARTLIST_FOREACH_END(ip);
  smartlist_free(retired);
}

// Lets relays back into the choice once their waiting time is over. A stamp of 1000 still bars its
// relay at 1299 and is dropped at 1300.
void remove_expired_failing_intro(hs_service_t *service, time_t now)
{
  for_each_desc(service, [&](hs_service_descriptor_t *desc) {
    DIGESTMAP_FOREACH(desc->intro_points.failed_id, key, time_t *, when) {
      if (*when + kIntroCircRetryPeriod <= now) {
        MAP_DEL_CURRENT(key);
        zub_free(when);
      }
    }
    MAP_FOREACH_END;
  });
}

void run_housekeeping_event(time_t now)
{
  for_each_service([&](hs_service_t *service) {
    // Zero stands for a rotation time that was not set yet. It is filled in here, ahead of the
    // descriptor step, which does the rotating.
    if (service->state.next_rotation_time == 0)
      set_rotation_time(service);
    // Points removed here leave gaps that the descriptor step fills later in the same pass. By
    // then the failing relays are in `failed_id` and are not picked for those gaps.
    cleanup_intro_points(service, now);
    remove_expired_failing_intro(service, now);
  });
}

// ---- Step 2: descriptors and their introduction points ----

// A new introduction point at a relay outside `exclude_nodes` and
// ExcludeNodes, which the relay then joins; null when none fits.
hs_service_intro_point_t *pick_intro_point(unsigned direct_conn, smartlist_t *exclude_nodes)
{
  router_crn_flags_t flags = CRN_NEED_UPTIME | CRN_NEED_DESC;
  // A single onion service connects to its introduction point directly rather than through a
  // circuit of several hops, so the relay must be one that this host can reach itself.
  if (direct_conn)
    flags = flags | CRN_PREF_ADDR | CRN_DIRECT_CONN;
  const node_t *node = router_choose_random_node(exclude_nodes, get_options()->ExcludeNodes,
                                                 flags);
  if (!node)
    return nullptr;
  // The relay joins the list before the checks below. The caller passes the same list for each
  // pick, which keeps one relay from serving twice in a descriptor.
  smartlist_add(exclude_nodes, const_cast<node_t *>(node));
  extend_info_t *info = extend_info_from_node(node, int(direct_conn));
  if (zub_bug_if(!info))
    return nullptr;
  const int link_ed = node_supports_ed25519_link_authentication(node, 0);
  // Declared ahead of the `goto`, since C++ does not allow a jump past an initialization.
  hs_service_intro_point_t *ip = nullptr;
  // Link authentication by ed25519 and a non-zero ed25519 identity must go together. Support with
  // a zero key compares 1 with 1, and no support with a real key compares 0 with 0; both are
  // refused as bugs.
  if (zub_bug_if(link_ed == ed25519_public_key_is_zero(&info->ed_identity)))
    goto done;
  ip = service_intro_point_new(info, !node_supports_ed25519_hs_intro(node), unsigned(link_ed));
  if (ip)
    log_info(LD_REND, "Picked intro point: %s", safe_str_client(extend_info_describe(info)));
done:
  // The extend info is released on success and failure alike. A point that was made belongs to the
  // caller.
  extend_info_free(info);
  return ip;
}

// Picks what the descriptor lacks (and the extra points a descriptor
// without any gets); the number picked.
unsigned pick_needed_intro_points(hs_service_t *service, hs_service_descriptor_t *desc)
{
  digest256map_t *map = desc->intro_points.map;
  // With 3 points configured and 1 in the map, 2 are needed. The caller returns early when the map
  // is full enough, so a negative number here is a bug.
  int needed = int(service->config.num_intro_points) - digest256map_size(map);
  if (zub_bug_if(needed < 0))
    return 0;
  // Only an empty descriptor gets the extra points: 3 configured and 2 extra make 5. A later
  // refill replaces just what is lacking.
  if (digest256map_size(map) == 0)
    needed += get_intro_num_extra();

  // Two groups of relays are ruled out: those that already serve this descriptor, and those that
  // failed it lately. Relays that are no longer known have no node and cannot be picked anyway.
  smartlist_t *exclude = smartlist_new();
  DIGEST256MAP_FOREACH(map, key, const hs_service_intro_point_t *, ip) {
    if (const node_t *node = get_node_from_intro_point(ip))
      smartlist_add(exclude, const_cast<node_t *>(node));
  }
  MAP_FOREACH_END;
  DIGESTMAP_FOREACH(desc->intro_points.failed_id, key, const time_t *, when) {
    (void)when;
    // `failed_id` is keyed by the relay's legacy identity, as remember_failing_intro_point()
    // stored it, so the key itself finds the node.
    if (const node_t *node = node_get_by_id(key))
      smartlist_add(exclude, const_cast<node_t *>(node));
  }
  MAP_FOREACH_END;

  int picked = 0;
  for (; picked < needed; ++picked) {
    hs_service_intro_point_t *ip = pick_intro_point(service->config.is_single_onion, exclude);
    // Running out of relays is no error. The points found so far are kept, and the caller compares
    // their number with what is wanted.
    if (!ip) {
      log_info(LD_REND, "Unable to find a suitable node to be an introduction point for "
               "service %s.", escaped(service->onion_address));
      break;
    }
    // The map is keyed by the point's authentication key and takes ownership of the point. An
    // equal key already present would be a bug, and the point it displaces is freed.
    auto *old = static_cast<hs_service_intro_point_t *>(
        digest256map_set(map, ip->auth_key_kp.pubkey.pubkey, ip));
    if (zub_bug_if(old))
      service_intro_point_free(old);
  }
  // The flag is cleared only when the full number was found, extra points included.
  if (picked == needed)
    desc->missing_intro_points = 0;
  smartlist_free(exclude);
  return unsigned(picked);
}

// Tops up a descriptor that has fewer points than configured. Surplus points from the first
// filling stay, so with 5 points and 3 wanted nothing is picked until more than two have gone.
void update_service_descriptor_intro_points(hs_service_t *service,
                                            hs_service_descriptor_t *desc, time_t now)
{
  const unsigned wanted = service->config.num_intro_points;
  const unsigned have = unsigned(digest256map_size(desc->intro_points.map));
  if (have >= wanted)
    return;
  const unsigned picked = pick_needed_intro_points(service, desc);
  if (picked) {
    log_info(LD_REND, "Service %s just picked %u intro points and wanted %u for %s descriptor. "
             "It currently has %d intro points. Launching ESTABLISH_INTRO circuit shortly.",
             escaped(service->onion_address), picked, wanted - have, desc_kind(service, desc),
             int(have));
    // The last argument is 1 here, where the content of the descriptor changed, and 0 in the
    // upload step, where only the directories did. The upload still waits until the circuits of
    // the points stand.
    service_desc_schedule_upload(desc, now, 1);
  }
  // Tells should_service_upload_descriptor() to settle for the points there are. Otherwise a
  // network with too few relays would hold the descriptor back for good.
  if (have + picked < wanted)
    desc->missing_intro_points = 1;
}

void run_build_descriptor_event(time_t now)
{
  // Rotation comes before building, and building before the choice of points, so that a descriptor
  // made in this pass is stocked with introduction points at once.
  rotate_all_descriptors(now);
  build_all_descriptors(now);
  for_each_service([&](hs_service_t *service) {
    for_each_desc(service, [&](hs_service_descriptor_t *desc) {
      update_service_descriptor_intro_points(service, desc, now);
    });
  });
}

// ---- Step 3: introduction circuits ----

unsigned get_max_intro_circ_per_period(const hs_service_t *service)
{
  // A testing network gets no limit in practice.
  if (get_options()->TestingZubNetwork)
    return UINT32_MAX;
  const unsigned wanted = service->config.num_intro_points;
  zub_require(wanted <= NUM_INTRO_POINTS_MAX);
  // Each wanted point, its 3 retries and the extra ones, per descriptor.
  const unsigned per_desc = 4 * wanted + unsigned(get_intro_num_extra());
  // A descriptor that does not exist adds nothing. With 3 points wanted, 2 extra and both
  // descriptors present, the limit is (4 * 3 + 2) * 2 = 28.
  const unsigned n_desc = (service->desc_current ? 1 : 0) + (service->desc_next ? 1 : 0);
  return per_desc * n_desc;
}

bool can_service_launch_intro_circuit(hs_service_t *service, time_t now)
{
  hs_service_state_t *state = &service->state;
  // More than 300 seconds after its start the window is over. A new one starts now with a count of
  // zero, and launching is allowed without a look at the limit.
  if (now > state->intro_circ_retry_started_time + kIntroCircRetryPeriod) {
    state->intro_circ_retry_started_time = now;
    state->num_intro_circ_launched = 0;
    return true;
  }
  const unsigned max = get_max_intro_circ_per_period(service);
  // A count equal to the limit still passes: with a limit of 28, launching stops at 29. The answer
  // covers a whole round of launches for the service, not a single circuit.
  if (state->num_intro_circ_launched <= max)
    return true;
  // The limiter is static and so shared by all services: a message about one service can hold back
  // that about another.
  static ratelim_t limit = RATELIM_INIT(kIntroCircRetryPeriod);
  // At most 300 here, because a longer window was reset above. After 120 seconds the message
  // promises a retry in 180.
  const long elapsed = long(now - state->intro_circ_retry_started_time);
  log_fn_ratelim(&limit, LOG_INFO, LD_REND, "Hidden service %s exceeded its circuit launch "
                 "limit of %u per %d seconds. It launched %u circuits in the last %ld seconds. "
                 "Will retry in %ld seconds.", escaped(service->onion_address), max,
                 int(kIntroCircRetryPeriod), state->num_intro_circ_launched, elapsed,
                 long(kIntroCircRetryPeriod) - elapsed);
  return false;
}

// Null when the relay is no longer known or when no extend info can be made for it. The caller
// frees the result.
extend_info_t *get_extend_info_from_intro_point(const hs_service_intro_point_t *ip,
                                                unsigned direct_conn)
{
  const node_t *node = get_node_from_intro_point(ip);
  return node ? extend_info_from_node(node, int(direct_conn)) : nullptr;
}

void launch_intro_point_circuits(hs_service_t *service)
{
  for_each_desc(service, [&](hs_service_descriptor_t *desc) {
    DIGEST256MAP_FOREACH(desc->intro_points.map, key, hs_service_intro_point_t *, ip) {
      // A point that has a circuit already needs no other. This is what lets the step run every
      // second without piling up circuits.
      if (hs_circ_service_get_intro_circ(ip))
        continue;
      extend_info_t *ei = get_extend_info_from_intro_point(ip, service->config.is_single_onion);
      if (!ei) {
        // A point whose relay cannot be reached any more is dropped at once. It has no circuit to
        // close, and the next descriptor step finds the gap and picks another relay.
        MAP_DEL_CURRENT(key);
        service_intro_point_free(ip);
        continue;
      }
      // Counted before the launch, so an attempt that fails at once counts as well. The first
      // attempt is included: the fourth brings the count to 4, and housekeeping then retires the
      // point.
      ++ip->circuit_retries;
      if (hs_circ_launch_intro_point(service, ip, ei) < 0)
        log_info(LD_REND, "Unable to launch intro circuit to node %s for service %s.",
                 safe_str_client(extend_info_describe(ei)), escaped(service->onion_address));
      extend_info_free(ei);
    }
    MAP_FOREACH_END;
  });
}

void run_build_circuit_event(time_t now)
{
  // Circuits wait until the consensus tells which kind of paths can be built and until some
  // circuit has been completed. The lambda turns the enum result into the `int` that the hook
  // returns.
  if (hooks.router_have_consensus_path.get_or(
          [] { return int(router_have_consensus_path()); })() == CONSENSUS_PATH_UNKNOWN ||
      !hooks.have_completed_a_circuit.get_or(have_completed_a_circuit)())
    return;
  // Services of the older generation keep their own schedule, but they pass through the same
  // readiness check.
  if (hs_legacy_hooks()->rend_num_services() > 0)
    hs_legacy_hooks()->rend_consider_services_intro_points(now);
  for_each_service([&](hs_service_t *service) {
    // The window is judged for each service alone, so one that used up its launches does not stop
    // the others.
    if (can_service_launch_intro_circuit(service, now))
      launch_intro_point_circuits(service);
  });
}

// ---- Step 4: uploads ----

// The directories responsible for the descriptor now, for storing.
smartlist_t *responsible_hsdirs(const hs_service_t *service, const hs_service_descriptor_t *desc)
{
  smartlist_t *dirs = smartlist_new();
  // The next descriptor is placed by the second index of the directories, the current one by the
  // first. The 0 asks for the directories to store at, not to fetch from. The caller frees the
  // list but not its entries.
  hs_get_responsible_hsdirs(&desc->blinded_kp.pubkey, desc->time_period_num,
                            desc == service->desc_next, 0, dirs);
  return dirs;
}

// Whether a directory now responsible for an uploaded descriptor did not
// get it.
bool service_desc_hsdirs_changed(const hs_service_t *service, const hs_service_descriptor_t *desc)
{
  // An empty list means that no upload was recorded, so there is nothing to repeat; the first
  // upload follows its own schedule.
  if (smartlist_len(desc->previous_hsdirs) == 0)
    return false;
  smartlist_t *dirs = responsible_hsdirs(service, desc);
  bool changed = false;
  SMARTLIST_FOREACH_BEGIN (dirs, const routerstatus_t *, rs) {
    char b64[BASE64_DIGEST_LEN + 1];
    digest_to_base64(b64, rs->identity_digest);
    // Looks for newcomers only. After an upload to A, B and C, a set of A and B counts as
    // unchanged, while A, B and D counts as changed. The base64 form must match what
    // upload_descriptor_to_hsdir() records.
    if (!smartlist_contains_string(desc->previous_hsdirs, b64)) {
      changed = true;
      break;
    }
  }
  SMARTLIST_FOREACH_END(rs);
  smartlist_free(dirs);
  return changed;
}

unsigned count_desc_circuit_established(const hs_service_descriptor_t *desc)
{
  unsigned n = 0;
  DIGEST256MAP_FOREACH(desc->intro_points.map, key, const hs_service_intro_point_t *, ip) {
    n += ip->circuit_established;
  }
  MAP_FOREACH_END;
  return n;
}

// Says whether the descriptor is complete, due and able to be sent. The checks change nothing, so
// a descriptor that fails one is simply looked at again in the next pass.
bool should_service_upload_descriptor(const hs_service_t *service,
                                      const hs_service_descriptor_t *desc, time_t now)
{
  unsigned counted = service->config.num_intro_points;
  // When relays ran out, the points at hand are enough. With 3 configured but only 2 found, the
  // descriptor goes out once both circuits stand.
  if (desc->missing_intro_points) {
    counted = unsigned(digest256map_size(desc->intro_points.map));
    // Without this, no circuits out of no points would count as complete, and a descriptor that
    // leads nowhere would be published.
    if (counted == 0)
      return false;
  }
  if (count_desc_circuit_established(desc) != counted)
    return false;
  if (desc->next_upload_time > now)
    return false;
  // The responsible directories are worked out from the consensus, so an outdated one could send
  // the descriptor to the wrong places.
  if (!networkstatus_get_live_consensus(now))
    return false;
  return hooks.router_have_minimum_dir_info.get_or(router_have_minimum_dir_info)() != 0;
}

// Pending uploads of this descriptor are superseded by the new one.
void close_directory_connections(const hs_service_t *service, const hs_service_descriptor_t *desc)
{
  unsigned count = 0;
  smartlist_t *conns = connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_UPLOAD_HSDESC);
  SMARTLIST_FOREACH_BEGIN (conns, connection_t *, conn) {
    const hs_ident_dir_conn_t *ident = TO_DIR_CONN(conn)->hs_ident;
    // The identity key alone would also match the service's other descriptor. The blinded key
    // tells the two apart, so the uploads of the other one go on.
    if (ident && ed25519_pubkey_eq(&ident->identity_pk, &service->keys.identity_pk) &&
        ed25519_pubkey_eq(&ident->blinded_pk, &desc->blinded_kp.pubkey)) {
      connection_mark_for_close(conn);
      ++count;
    }
  }
  SMARTLIST_FOREACH_END(conn);
  log_info(LD_REND, "Closed %u active service directory connections for descriptor %s of "
           "service %s", count, safe_str_client(ed25519_fmt(&desc->blinded_kp.pubkey)),
           escaped(service->onion_address));
  smartlist_free(conns);
}

void upload_descriptor_to_hsdir(const hs_service_t *service, hs_service_descriptor_t *desc,
                                const routerstatus_t *rs, const node_t *node)
{
  // With publishing turned off, all else in the pass goes on as usual, including the choice of the
  // next upload time.
  if (!get_options()->PublishHidServDescriptors) {
    log_info(LD_REND, "Service %s not publishing descriptor: PublishHidServDescriptors is 0.",
             escaped(service->onion_address));
    return;
  }
  char *encoded = nullptr;
  // Each directory gets an encoding of its own.
  if (zub_bug_if(service_encode_descriptor(service, desc, &desc->signing_kp, &encoded) < 0))
    return;
  hs_service_upload_desc_to_dir(encoded, uint8_t(service->config.version),
                                &service->keys.identity_pk, &desc->blinded_kp.pubkey, rs);
  // The text is wiped before its memory is given back.
  memwipe(encoded, 0, strlen(encoded));
  zub_free(encoded);

  char b64[BASE64_DIGEST_LEN + 1];
  digest_to_base64(b64, node->identity);
  // Remembered for service_desc_hsdirs_changed(). The check keeps a directory from being listed
  // twice.
  if (!smartlist_contains_string(desc->previous_hsdirs, b64))
    smartlist_add_strdup(desc->previous_hsdirs, b64);
  // The same choice of index as in responsible_hsdirs(), so the log and the control event show the
  // position by which this directory was selected.
  const uint8_t *index = desc == service->desc_current ? node->hsdir_index.store_first
                                                       : node->hsdir_index.store_second;
  char index_hex[2 * DIGEST256_LEN + 1], blinded_hex[2 * DIGEST256_LEN + 1];
  base16_encode(index_hex, sizeof(index_hex), reinterpret_cast<const char *>(index),
                DIGEST256_LEN);
  base16_encode(blinded_hex, sizeof(blinded_hex),
                reinterpret_cast<const char *>(desc->blinded_kp.pubkey.pubkey), DIGEST256_LEN);
  log_info(LD_REND, "Service %s %s descriptor of revision %" PRIu64 " initiated upload request "
           "to %s with index %s (%s)", escaped(service->onion_address), desc_kind(service, desc),
           desc->desc->plaintext_data.revision_counter, safe_str_client(node_describe(node)),
           index_hex, blinded_hex);
  hs_control_desc_event_upload(service->onion_address, node->identity, &desc->blinded_kp.pubkey,
                               index);
}

void upload_descriptor_to_all(const hs_service_t *service, hs_service_descriptor_t *desc,
                              time_t now)
{
  // Has to come before the new requests. It finds connections by the two keys, which the new ones
  // carry too, and would close them as well.
  close_directory_connections(service, desc);
  smartlist_t *dirs = responsible_hsdirs(service, desc);
  // The record starts afresh with each upload, so that it holds the directories of this round and
  // none from earlier ones.
  SMARTLIST_FOREACH(desc->previous_hsdirs, char *, d, zub_free(d));
  smartlist_clear(desc->previous_hsdirs);
  SMARTLIST_FOREACH_BEGIN (dirs, const routerstatus_t *, rs) {
    const node_t *node = node_get_by_id(rs->identity_digest);
    zub_require(node);
    upload_descriptor_to_hsdir(service, desc, rs, node);
  }
  SMARTLIST_FOREACH_END(rs);
  smartlist_free(dirs);
  // Set whatever became of the single requests. The random delay keeps descriptors from being
  // uploaded at a fixed beat.
  desc->next_upload_time = now + crypto_rand_int_range(kUploadIntervalMin, kUploadIntervalMax);
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, desc->next_upload_time);
  log_debug(LD_REND, "Service %s set to upload a descriptor at %s",
            escaped(service->onion_address), when);
}

void run_upload_descriptor_event(time_t now)
{
  if (hs_legacy_hooks()->rend_num_services() > 0) {
    hs_legacy_hooks()->rend_consider_services_upload(now);
    hs_legacy_hooks()->rend_consider_descriptor_republication();
  }
  for_each_service([&](hs_service_t *service) {
    for_each_desc(service, [&](hs_service_descriptor_t *desc) {
      // Stands before the check below so that a change of directories can bring the upload forward
      // within this pass.
      if (consider_republishing_hs_descriptors && service_desc_hsdirs_changed(service, desc))
        service_desc_schedule_upload(desc, now, 0);
      if (!should_service_upload_descriptor(service, desc, now))
        return;
      log_info(LD_REND, "Initiating upload for hidden service %s descriptor for service %s with "
               "%u/%u introduction points%s.", desc_kind(service, desc),
               escaped(service->onion_address), unsigned(digest256map_size(desc->intro_points.map)),
               service->config.num_intro_points,
               desc->missing_intro_points ? " (couldn't pick more)" : "");
      // The introduction points and then the revision counter are put into the descriptor first,
      // because the upload encodes it as it stands, once for each directory.
      build_desc_intro_points(service, desc, now);
      set_descriptor_revision_counter(desc, now, desc == service->desc_current);
      upload_descriptor_to_all(service, desc, now);
    });
  });
  // Cleared after the last service. Clearing it inside the loop would hide the change from the
  // services still to come.
  consider_republishing_hs_descriptors = false;
}

}  // namespace

// Replacements are written through this pointer and stay in force until hs_service_hooks_reset().
hs_service_hooks_t *hs_service_hooks(void)
{
  return &hooks;
}

void hs_service_hooks_reset(void)
{
  hooks = hs_service_hooks_t{};
}

// The order matters: housekeeping makes room, the descriptor step fills it with new points, the
// circuit step launches circuits to them, and the upload step sends what is complete. Each step
// repeats its checks, so work that cannot be done now is taken up in a later pass.
void hs_service_run_scheduled_events(time_t now)
{
  run_housekeeping_event(now);
  run_build_descriptor_event(now);
  run_build_circuit_event(now);
  run_upload_descriptor_event(now);
}

// Only raises a flag. The comparison of directories is left to the next upload step, however often
// new information arrives in between.
void hs_service_dir_info_changed(void)
{
  if (hs_service_get_num_services() == 0)
    return;
  static ratelim_t limit = RATELIM_INIT(30 * 60);
  log_fn_ratelim(&limit, LOG_INFO, LD_REND, "New dirinfo arrived: consider reuploading "
                 "descriptor");
  consider_republishing_hs_descriptors = true;
}

void hs_service_upload_desc_to_dir(const char *encoded_desc, uint8_t version,
                                   const ed25519_public_key_t *identity_pk,
                                   const ed25519_public_key_t *blinded_pk,
                                   const routerstatus_t *hsdir_rs)
{
  zub_require(encoded_desc && identity_pk && blinded_pk && hsdir_rs);
  // Room for three digits and the NUL, which fits the largest `uint8_t`, 255.
  char version_str[4];
  snprintf(version_str, sizeof(version_str), "%u", unsigned(version));
  hs_ident_dir_conn_t ident;
  hs_ident_dir_conn_init(identity_pk, blinded_pk, &ident);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC);
  directory_request_set_routerstatus(req, hsdir_rs);
  // The upload travels over a circuit, so the directory does not learn where the service is.
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, version_str);
  directory_request_set_payload(req, encoded_desc, strlen(encoded_desc));
  directory_request_upload_set_hs_ident(req, &ident);
  // `ident` lives in this frame; the request that was given it is started and freed before the
  // frame ends.
  directory_initiate_request(req);
  directory_request_free(req);
}

// The encoded current descriptor as a string that the caller frees. Null when there are no
// services, when the key is unknown, when there is no current descriptor yet, or when encoding
// fails.
char *hs_service_lookup_current_desc(const ed25519_public_key_t *pk)
{
  zub_require(pk);
  digest256map_t *map = hs_service_get_map();
  const hs_service_t *service = map ? find_service(map, pk) : nullptr;
  if (!service || !service->desc_current)
    return nullptr;
  char *encoded = nullptr;
  if (service_encode_descriptor(service, service->desc_current,
                                &service->desc_current->signing_kp, &encoded) < 0)
    return nullptr;
  return encoded;
}
