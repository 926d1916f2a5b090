/*
 * Turns reachability, history, bandwidth and descriptor data into the flags of a vote entry. The
 * data runs in three steps: the running decision is stored in each node, the threshold pass reads
 * it to choose which relays count and reduces their figures to cutoffs, and the per-relay step
 * compares one relay against those cutoffs. The cutoffs live in one file-wide `thresholds` object,
 * so entries and the thresholds line reflect the latest computation. Bandwidths are held in
 * kilobytes per second, while the options and the published line use bytes per second, hence the
 * factors of 1000.
 */
#include "feature/dirauth/voteflags.h"

#include <bsd/string.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/or/policies.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/math/order.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

namespace {

// Declared uptime (30 days) and MTBF (5 days) that always earn Stable.
constexpr uint32_t UPTIME_TO_GUARANTEE_STABLE = 3600 * 24 * 30;
constexpr long MTBF_TO_GUARANTEE_STABLE = 60 * 60 * 24 * 5;
// Caps of the Guard time-known and fractional-uptime thresholds.
constexpr long TIME_KNOWN_TO_GUARANTEE_FAMILIAR = 8 * 24 * 60 * 60;
// A fraction of time, not a percentage; it becomes one when printed.
constexpr double WFU_TO_GUARANTEE_GUARD = 0.98;
// Below this credible bandwidth a relay does not count toward thresholds.
constexpr uint32_t ABSOLUTE_MIN_BW_VALUE_TO_CONSIDER_KB = 4;
// A Fast threshold this low comes from a thin population: use a higher
// quantile.
constexpr uint32_t BANDWIDTH_TO_GUARANTEE_FAST_KB = 37;
// A descriptor older than this is not active.
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 60 * 60 * 24;
// How long a successful reachability test is believed.
constexpr time_t REACHABLE_TIMEOUT = 45 * 60;
// A hibernating relay stays down unless reached this long after publishing.
constexpr time_t HIBERNATION_PUBLICATION_SKEW = 60 * 60;
// The time between two tests of the same relay.
constexpr time_t REACHABILITY_TEST_CYCLE_PERIOD = 1280;

// One set of cutoffs from a single threshold pass. The zero defaults are also what remains for a
// figure when no relay counted toward it.
struct thresholds_t {
  // Seconds; used for Stable while there is too little MTBF data.
  uint32_t stable_uptime = 0;
  // Seconds; used for Stable once `enough_mtbf_info` is set.
  double stable_mtbf = 0;
  // Chooses which of the two Stable cutoffs applies, for all relays alike.
  int enough_mtbf_info = 0;
  uint32_t fast_bandwidth_kb = 0;
  // Upper-quartile bandwidth over all counted relays; the next field is the same without usable
  // exits. Guard needs to reach the lower of the two.
  uint32_t guard_bandwidth_including_exits_kb = 0;
  uint32_t guard_bandwidth_excluding_exits_kb = 0;
  // Weighted time known, in seconds, capped at 8 days.
  long guard_tk = 0;
  // Weighted fractional uptime, from 0 to 1, capped at 0.98.
  double guard_wfu = 0;
};
// Written by dirserv_compute_performance_thresholds alone; the flag and line functions read it
// without recomputing.
thresholds_t thresholds;

// Extends the uptime claimed at publication by the descriptor's age: a claim of 1000 seconds
// published 600 seconds ago gives 1600.
long real_uptime(const routerinfo_t *ri, time_t now)
{
  // A descriptor dated ahead of our clock would give a negative age and shrink the claim, so the
  // claim is taken as it is.
  if (now < ri->cache_info.published_on)
    return ri->uptime;
  return ri->uptime + (now - ri->cache_info.published_on);
}

// Reads the node's running flag, so dirserv_set_router_is_running must have decided it for this
// round. Also used for the HSDir flag.
int router_is_active(const routerinfo_t *ri, const node_t *node, time_t now)
{
  const time_t cutoff = now - ROUTER_MAX_AGE_TO_PUBLISH;
  // A descriptor exactly 24 hours old still passes; one second more and the relay is inactive.
  if (ri->cache_info.published_on < cutoff)
    return 0;
  if (!node->is_running || !node->is_valid || ri->is_hibernating)
    return 0;
  // A testing network may run relays that claim no bandwidth at all.
  if (!ri->bandwidthcapacity) {
    const or_options_t *options = get_options();
    if (options->TestingZubNetwork && options->TestingMinExitFlagThreshold == 0)
      return 1;
    return 0;
  }
  return 1;
}

// Selects the relays whose figures shape the cutoffs. Both passes of the threshold computation
// call it with the same arguments, so they draw on the same population.
int router_counts_toward_thresholds(const node_t *node, time_t now,
                                    const digestmap_t *omit_as_sybil, int require_mbw)
{
  const or_options_t *options = get_options();
  // The testing option is in bytes and is rounded down: 2500 becomes 2 kilobytes.
  const uint32_t min_bw_kb = options->TestingZubNetwork
                                 ? uint32_t(options->TestingMinExitFlagThreshold / 1000)
                                 : ABSOLUTE_MIN_BW_VALUE_TO_CONSIDER_KB;
  // Must come first, since the checks below read the descriptor.
  if (!node->ri)
    return 0;
  if (!router_is_active(node->ri, node, now))
    return 0;
  if (omit_as_sybil && digestmap_get(omit_as_sybil, node->identity))
    return 0;
  if (dirserv_get_credible_bandwidth_kb(node->ri) < min_bw_kb)
    return 0;
  // Once advertised bandwidths are ignored, an unmeasured relay has no figure worth ranking and is
  // left out.
  return !require_mbw || dirserv_has_measured_bw(node->identity);
}

// The comparison is strict: with a minimum of 500, the 501st measured relay makes the authority
// stop relying on advertised values.
int ignoring_advertised_bws(void)
{
  return dirserv_get_last_n_measured_bws() >
         get_options()->MinMeasuredBWsForAuthToIgnoreAdvertised;
}

// The Fast bounds in bytes per second. A minimum at the top of the range
// leaves the maximum nothing to range over, which the parameter lookup
// would refuse: the maximum is then the top without asking.
void fast_flag_bounds(int32_t *min_out, int32_t *max_out)
{
  // On a testing network the option replaces the consensus parameter and may lie below its floor
  // of 4. It is clamped before the cast because a value above INT32_MAX would not fit. The minimum
  // then serves as lower limit of the maximum's lookup, which keeps the two bounds in order.
  const or_options_t *options = get_options();
  int32_t min_fast = networkstatus_get_param(nullptr, "FastFlagMinThreshold", 4, 4, INT32_MAX);
  if (options->TestingZubNetwork)
    min_fast = options->TestingMinFastFlagThreshold >= uint64_t(INT32_MAX)
                   ? INT32_MAX
                   : int32_t(options->TestingMinFastFlagThreshold);
  int32_t max_fast = INT32_MAX;
  if (min_fast < INT32_MAX)
    max_fast =
        networkstatus_get_param(nullptr, "FastFlagMaxThreshold", INT32_MAX, min_fast, INT32_MAX);
  *min_out = min_fast;
  *max_out = max_fast;
}

}  // namespace

// Strictly later than start plus learning time; at the exact second the answer is still no.
int running_long_enough_to_decide_unreachable(void)
{
  return dirauth_hooks()->time_of_process_start() +
             get_options()->TestingAuthDirTimeToLearnReachability <
         dirauth_now();
}

// Tries the cases in order of precedence: ourselves, a hibernating relay, the AssumeReachable
// option, then the test results. The first that applies decides.
void dirserv_set_router_is_running(routerinfo_t *router, time_t now)
{
  const or_options_t *options = get_options();
  node_t *node = node_get_mutable_by_id(router->cache_info.identity_digest);
  if (zub_bug_if(!node))
    return;
  int answer;
  // For a hibernating relay the descriptor outweighs tests made up to an hour after it was
  // published. Published at 12:00 and last reached at 12:40, it is down; last reached at 13:10, it
  // goes on to the ordinary checks below.
  if (router_is_me(router)) {
    answer = !we_are_hibernating();
  } else if (router->is_hibernating &&
             router->cache_info.published_on + HIBERNATION_PUBLICATION_SKEW >
                 node->last_reachable) {
    // Hibernating since before we last reached it: believe the descriptor.
    answer = 0;
  } else if (options->AssumeReachable) {
    answer = 1;
  } else {
    // A relay last reached at 12:00 is running at 12:44 and down at 12:45.
    answer = now < node->last_reachable + REACHABLE_TIMEOUT;
    // With IPv6 connectivity of our own, a relay that lists an IPv6 address must pass both tests;
    // failing IPv6 alone makes it down.
    if (answer && options->AuthDirHasIPv6Connectivity == 1 &&
        !zub_addr_is_null(&router->ipv6_addr))
      answer = now < node->last_reachable6 + REACHABLE_TIMEOUT;
  }

  // Shortly after start most relays have not been tested yet, so a negative answer then must not
  // damage their stability history.
  if (!answer && running_long_enough_to_decide_unreachable()) {
    // It went down at some point after the last test that reached it;
    // book it one test period on, as the next test would have found it.
    time_t when = now;
    // Last reached at 1000 with the time now 5000, the failure is booked at 2280; with the time
    // now 2000 it stays at 2000, as a booking must not lie in the future. A relay never reached
    // has 0 here and is booked at the present time.
    if (node->last_reachable && node->last_reachable + REACHABILITY_TEST_CYCLE_PERIOD < now)
      when = node->last_reachable + REACHABILITY_TEST_CYCLE_PERIOD;
    rep_hist_note_router_unreachable(router->cache_info.identity_digest, when);
  }
  // Stored even when it is too early to book a failure; the threshold pass and the entry's running
  // flag both read it.
  node->is_running = answer;
}

// Walks the node list twice, because the uptime fraction is ranked among relays that meet the
// time-known cutoff, and that cutoff exists only after the first walk.
void dirserv_compute_performance_thresholds(digestmap_t *omit_as_sybil)
{
  const or_options_t *options = get_options();
  const time_t now = dirauth_now();
  const int require_mbw = ignoring_advertised_bws();
  const bool bridge_auth = authdir_mode_bridge(options);
  smartlist_t *nodelist = const_cast<smartlist_t *>(nodelist_get_list());

  // Starts from zero so that no cutoff of an earlier round survives when nobody counts in this
  // one.
  thresholds = thresholds_t();

  const int size = smartlist_len(nodelist);
  // The uptime, MTBF, time-known and bandwidth lists get one value per counted relay, so one
  // length serves all four. The non-exit list is shorter and needs its own.
  std::vector<uint32_t> uptimes, bandwidths_kb, bandwidths_excluding_exits_kb;
  std::vector<double> mtbfs;
  std::vector<long> tks;
  uptimes.reserve(size);
  bandwidths_kb.reserve(size);
  mtbfs.reserve(size);
  tks.reserve(size);

  SMARTLIST_FOREACH_BEGIN (nodelist, node_t *, node) {
    if (node->ri && bridge_auth && node->ri->purpose != ROUTER_PURPOSE_BRIDGE)
      continue;
    // Done ahead of the counting test, so relays too slow or inactive to count get their exit flag
    // as well. The non-exit list below and the vote entry rely on it.
    if (node->ri)
      node->is_exit =
          !router_exit_policy_rejects_all(node->ri) && exit_policy_is_general_exit(node->ri->exit_policy);
    if (!router_counts_toward_thresholds(node, now, omit_as_sybil, require_mbw))
      continue;
    const char *id = node->identity;
    uptimes.push_back(uint32_t(real_uptime(node->ri, now)));
    mtbfs.push_back(rep_hist_get_stability(id, now));
    tks.push_back(rep_hist_get_weighted_time_known(id, now));
    const uint32_t bw_kb = dirserv_get_credible_bandwidth_kb(node->ri);
    bandwidths_kb.push_back(bw_kb);
    // An exit marked bad is ranked with the non-exits.
    if (!node->is_exit || node->is_bad_exit)
      bandwidths_excluding_exits_kb.push_back(bw_kb);
  } SMARTLIST_FOREACH_END(node);

  const int n_active = int(uptimes.size());
  // With no counted relay there is no element to pick, and the zeros stay.
  if (n_active) {
    // Positions count from 0 in ascending order. With 10 relays, (10 - 1) / 2 picks position 4,
    // the lower of the two middle values; 10 / 8 picks position 1 and 10 * 3 / 4 position 7.
    thresholds.stable_uptime = find_nth_uint32(uptimes.data(), n_active, (n_active - 1) / 2);
    thresholds.stable_mtbf = find_nth_double(mtbfs.data(), n_active, (n_active - 1) / 2);
    thresholds.fast_bandwidth_kb = find_nth_uint32(bandwidths_kb.data(), n_active, n_active / 8);
    // Of 16 relays the first choice is position 2; if that value is 37 or less, position 4 is
    // taken instead.
    if (thresholds.fast_bandwidth_kb <= BANDWIDTH_TO_GUARANTEE_FAST_KB)
      thresholds.fast_bandwidth_kb = find_nth_uint32(bandwidths_kb.data(), n_active, n_active / 4);
    thresholds.guard_bandwidth_including_exits_kb =
        find_nth_uint32(bandwidths_kb.data(), n_active, n_active * 3 / 4);
    thresholds.guard_tk = find_nth_long(tks.data(), n_active, n_active / 8);
  }
  // The cap keeps a network of old relays from demanding more than 8 days of a newcomer. It must
  // precede the second walk, which filters by this value.
  if (thresholds.guard_tk > TIME_KNOWN_TO_GUARANTEE_FAMILIAR)
    thresholds.guard_tk = TIME_KNOWN_TO_GUARANTEE_FAMILIAR;

  // Applied in the order minimum, maximum, guarantee, so the last wins: a guarantee of 100000
  // bytes lowers a cutoff of 250 to 100 kilobytes even when the minimum is higher. A guarantee of
  // 0 is off. The default minimum of 4 bytes rounds to 0 kilobytes and raises nothing.
  int32_t min_fast = 0, max_fast = 0;
  fast_flag_bounds(&min_fast, &max_fast);
  const uint32_t min_fast_kb = uint32_t(min_fast / 1000);
  const uint32_t max_fast_kb = uint32_t(max_fast / 1000);
  if (thresholds.fast_bandwidth_kb < min_fast_kb)
    thresholds.fast_bandwidth_kb = min_fast_kb;
  if (thresholds.fast_bandwidth_kb > max_fast_kb)
    thresholds.fast_bandwidth_kb = max_fast_kb;
  // Every relay fast enough for most uses gets Fast, however fast the rest.
  if (options->AuthDirFastGuarantee &&
      thresholds.fast_bandwidth_kb > options->AuthDirFastGuarantee / 1000)
    thresholds.fast_bandwidth_kb = uint32_t(options->AuthDirFastGuarantee / 1000);

  // Guard uptime is judged among the relays known long enough to tell.
  std::vector<double> wfus;
  SMARTLIST_FOREACH_BEGIN (nodelist, node_t *, node) {
    if (node->ri && bridge_auth && node->ri->purpose != ROUTER_PURPOSE_BRIDGE)
      continue;
    if (!router_counts_toward_thresholds(node, now, omit_as_sybil, require_mbw))
      continue;
    if (rep_hist_get_weighted_time_known(node->identity, now) >= thresholds.guard_tk)
      wfus.push_back(rep_hist_get_weighted_fractional_uptime(node->identity, now));
  } SMARTLIST_FOREACH_END(node);
  if (!wfus.empty())
    thresholds.guard_wfu = find_nth_double(wfus.data(), int(wfus.size()), (int(wfus.size()) - 1) / 2);
  // Without the cap, a network of nearly perfect relays would refuse one that is up 98 percent of
  // the time.
  if (thresholds.guard_wfu > WFU_TO_GUARANTEE_GUARD)
    thresholds.guard_wfu = WFU_TO_GUARANTEE_GUARD;

  thresholds.enough_mtbf_info = rep_hist_have_measured_enough_stability();

  // Has its own emptiness check, since every counted relay may be a usable exit.
  const int n_familiar_non_exit = int(bandwidths_excluding_exits_kb.size());
  if (n_familiar_non_exit)
    thresholds.guard_bandwidth_excluding_exits_kb = find_nth_uint32(
        bandwidths_excluding_exits_kb.data(), n_familiar_non_exit, n_familiar_non_exit * 3 / 4);

  log_info(LD_DIRSERV,
           "Cutoffs: For Stable, %lu sec uptime, %lu sec MTBF. For Fast: %lu kilobytes/sec. "
           "For Guard: WFU %.03f%%, time-known %lu sec, and bandwidth %lu or %lu kilobytes/sec. "
           "We%s have enough stability data.",
           (unsigned long)thresholds.stable_uptime, (unsigned long)thresholds.stable_mtbf,
           (unsigned long)thresholds.fast_bandwidth_kb, thresholds.guard_wfu * 100,
           (unsigned long)thresholds.guard_tk,
           (unsigned long)thresholds.guard_bandwidth_including_exits_kb,
           (unsigned long)thresholds.guard_bandwidth_excluding_exits_kb,
           thresholds.enough_mtbf_info ? "" : " don't");
}

void dirserv_compute_bridge_flag_thresholds(void)
{
  // An empty set, so no bridge is left out as a Sybil.
  digestmap_t *omit_as_sybil = digestmap_new();
  dirserv_compute_performance_thresholds(omit_as_sybil);
  digestmap_free(omit_as_sybil, nullptr);
}

// The last item is evaluated at call time, the others come from the stored cutoffs. A bandwidth
// cutoff of 250 is printed as 250000, and a fraction of 0.98 as 98.000%.
char *dirserv_get_flag_thresholds_line(void)
{
  char *result = nullptr;
  zub_asprintf(&result,
               "stable-uptime=%lu stable-mtbf=%lu fast-speed=%lu guard-wfu=%.03f%% guard-tk=%lu "
               "guard-bw-inc-exits=%lu guard-bw-exc-exits=%lu enough-mtbf=%d "
               "ignoring-advertised-bws=%d",
               (unsigned long)thresholds.stable_uptime, (unsigned long)thresholds.stable_mtbf,
               (unsigned long)thresholds.fast_bandwidth_kb * 1000, thresholds.guard_wfu * 100,
               (unsigned long)thresholds.guard_tk,
               (unsigned long)thresholds.guard_bandwidth_including_exits_kb * 1000,
               (unsigned long)thresholds.guard_bandwidth_excluding_exits_kb * 1000,
               thresholds.enough_mtbf_info ? 1 : 0, ignoring_advertised_bws());
  return result;
}

void set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, const routerinfo_t *ri,
                                      time_t now, int listbadexits)
{
  const or_options_t *options = get_options();
  const uint32_t routerbw_kb = dirserv_get_credible_bandwidth_kb(ri);

  // exitsummary and the download schedule start empty too.
  std::memset(rs, 0, sizeof(*rs));

  rs->is_authority = router_digest_is_trusted_dir(ri->cache_info.identity_digest);
  rs->is_exit = node->is_exit;

  const char *id = node->identity;
  // Stable is refused only when the relay misses both the network's cutoff and the fixed
  // guarantee. With a cutoff of 10 days MTBF, a relay with 6 days still gets it, being above 5.
  if (thresholds.enough_mtbf_info)
    rs->is_stable = !(rep_hist_get_stability(id, now) < thresholds.stable_mtbf &&
                      rep_hist_get_stability(id, now) < MTBF_TO_GUARANTEE_STABLE);
  else
    rs->is_stable = !(uint32_t(real_uptime(ri, now)) < thresholds.stable_uptime &&
                      uint32_t(real_uptime(ri, now)) < UPTIME_TO_GUARANTEE_STABLE);
  // Copied to the node at once because the Guard and HSDir conditions below read the node's flags.
  node->is_stable = rs->is_stable;
  rs->is_fast = routerbw_kb >= thresholds.fast_bandwidth_kb;
  node->is_fast = rs->is_fast;
  rs->is_flagged_running = node->is_running;
  rs->is_valid = node->is_valid;

  // Either bandwidth route is enough: the configured guarantee, when not 0, or the lower cutoff.
  // With cutoffs of 900 and 700, 700 kilobytes suffice. If a condition fails, the flag keeps the 0
  // from the clearing above.
  if (node->is_fast && node->is_stable && ri->supports_tunnelled_dir_requests &&
      ((options->AuthDirGuardBWGuarantee &&
        routerbw_kb >= options->AuthDirGuardBWGuarantee / 1000) ||
       routerbw_kb >= std::min(thresholds.guard_bandwidth_including_exits_kb,
                          thresholds.guard_bandwidth_excluding_exits_kb))) {
    rs->is_possible_guard =
        rep_hist_get_weighted_fractional_uptime(id, now) >= thresholds.guard_wfu &&
        rep_hist_get_weighted_time_known(id, now) >= thresholds.guard_tk;
  }
  rs->is_bad_exit = listbadexits && node->is_bad_exit;

  // A young authority has little history of its own: it judges HSDir
  // uptime by the measured history only once that covers the needed time.
  long uptime = real_uptime(ri, now);
  // Taking the smaller value means a declared uptime cannot exceed what we observed: 200 hours
  // claimed and 50 measured count as 50. The extra tenth gives our own history some margin over
  // the required time.
  if (double(get_uptime()) > options->MinUptimeHidServDirectoryV2 * 1.1)
    uptime = std::min(uptime, rep_hist_get_uptime(id, now));
  node->is_hs_dir = ri->wants_to_be_hs_dir && ri->supports_tunnelled_dir_requests &&
                    node->is_stable && node->is_fast &&
                    uptime >= options->MinUptimeHidServDirectoryV2 &&
                    router_is_active(ri, node, now);
  rs->is_hs_dir = node->is_hs_dir;

  rs->is_named = rs->is_unnamed = 0;

  rs->published_on = ri->cache_info.published_on;
  std::memcpy(rs->identity_digest, node->identity, DIGEST_LEN);
  std::memcpy(rs->descriptor_digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
  rs->addr = ri->addr;
  // A missing nickname becomes an empty string; a long one is cut to the field and still
  // terminated.
  strlcpy(rs->nickname, ri->nickname ? ri->nickname : "", sizeof(rs->nickname));
  rs->or_port = ri->or_port;
  rs->dir_port = ri->dir_port;
  rs->is_v2_dir = ri->supports_tunnelled_dir_requests;
  rs->pv = ri->pv;

  if (options->AuthDirHasIPv6Connectivity == 1 && !zub_addr_is_null(&ri->ipv6_addr) &&
      node->last_reachable6 >= now - REACHABLE_TIMEOUT) {
    // Listed only while our own IPv6 tests reach it.
    zub_addr_copy(&rs->ipv6_addr, &ri->ipv6_addr);
    rs->ipv6_orport = ri->ipv6_orport;
  } else {
    // An explicit null IPv6 address with port 0 marks the entry as having no IPv6 address to use.
    zub_addr_make_null(&rs->ipv6_addr, AF_INET6);
    rs->ipv6_orport = 0;
  }

  // Comes last so that the configured lists override the computed flags. A listed relay gets the
  // flag; an unlisted one loses it only under the strict option and otherwise keeps the computed
  // result. Just the entry changes: the node's own flags stay as computed.
  if (options->TestingZubNetwork) {
    const country_t country = node->country;
    if (routerset_contains_router(options->TestingDirAuthVoteExit, ri, country))
      rs->is_exit = 1;
    else if (options->TestingDirAuthVoteExitIsStrict)
      rs->is_exit = 0;
    if (routerset_contains_router(options->TestingDirAuthVoteGuard, ri, country))
      rs->is_possible_guard = 1;
    else if (options->TestingDirAuthVoteGuardIsStrict)
      rs->is_possible_guard = 0;
    if (routerset_contains_router(options->TestingDirAuthVoteHSDir, ri, country))
      rs->is_hs_dir = 1;
    else if (options->TestingDirAuthVoteHSDirIsStrict)
      rs->is_hs_dir = 0;
  }
}
