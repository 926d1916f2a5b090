// Which consensus is current, and what every subsystem reads from it.

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/or_options_st.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/fmt_routerstatus.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"

// Answers which consensus is current, how usable it is by age, and what it says about parameters,
// weights and relays. The two pointers here are shared by the whole module: the installer sets
// them and owns the replacement, while the lookups lend out pointers into the documents, which
// last only until a replacement. Parameter reads end in one clamping helper, and descriptor
// lookups go through a map built on first use. The update functions carry the listing times from
// the consensus into the local relay lists, then the version check runs. The last part formats
// entries as text for the control port.
networkstatus_t *current_ns_consensus = nullptr;
networkstatus_t *current_md_consensus = nullptr;
// While this is set, routers_update_all_from_networkstatus skips the version check altogether, so
// the upgrade warning appears once until the warnings are reset.
int have_warned_about_old_version = 0;
// This one silences only the message about being newer than recommended; the check itself still
// runs, so a later consensus that calls the version obsolete is noticed.
int have_warned_about_new_version = 0;

// A consensus stays usable for a day past its end: clients whose clock or
// fetches lag still build circuits.
static constexpr time_t REASONABLY_LIVE_TIME = 24 * 60 * 60;

// A flavour other than the two handled here is a programming error, not a reason to return null.
// Null means that no consensus of that flavour is installed.
networkstatus_t *networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t f)
{
  if (f == FLAV_NS)
    return current_ns_consensus;
  if (f == FLAV_MICRODESC)
    return current_md_consensus;
  zub_require_unreached();
}

networkstatus_t *networkstatus_get_latest_consensus(void)
{
  // Picks by the flavour used for circuits and looks at no dates, so the result may be expired;
  // callers that care use the live or reasonably live variants.
  return we_use_microdescriptors_for_circuits(get_options()) ? current_md_consensus
                                                             : current_ns_consensus;
}

int networkstatus_is_live(const networkstatus_t *ns, time_t now)
{
  // Both ends are included: a document valid from 12:00 to 15:00 is live at exactly 12:00:00 and
  // at exactly 15:00:00.
  return ns->valid_after <= now && now <= ns->valid_until;
}

networkstatus_t *networkstatus_get_live_consensus(time_t now)
{
  networkstatus_t *ns = networkstatus_get_latest_consensus();
  return ns && networkstatus_is_live(ns, now) ? ns : nullptr;
}

int networkstatus_valid_until_is_reasonably_live(time_t valid_until, time_t now)
{
  // With valid_until at noon on the 1st, this holds up to and including noon on the 2nd. Only the
  // end is tested, so a document from the future passes here.
  return now <= valid_until + REASONABLY_LIVE_TIME;
}

int networkstatus_consensus_reasonably_live(const networkstatus_t *consensus, time_t now)
{
  // A null document is reported as a bug and counted as not live, so the caller gets a plain no.
  if (zub_bug_if(!consensus))
    return 0;
  return networkstatus_valid_until_is_reasonably_live(consensus->valid_until, now);
}

networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now, int flavor)
{
  networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flavor));
  // The start is tested here because the helper looks only at the end. The day of grace applies to
  // old documents, not to ones that are not valid yet.
  if (ns && ns->valid_after <= now && networkstatus_consensus_reasonably_live(ns, now))
    return ns;
  return nullptr;
}

int networkstatus_consensus_has_ipv6(const or_options_t *options)
{
  const networkstatus_t *ns =
      networkstatus_get_reasonably_live_consensus(time(nullptr), usable_consensus_flavor());
  if (!ns)
    return 0;
  // Method 27 is the first whose microdesc consensus lists IPv6 addresses.
  return !we_use_microdescriptors_for_circuits(options) || ns->consensus_method >= 27;
}

// The found value, or the default, within [min_val, max_val].
static int32_t bounded_param(const char *param_name, const int32_t *found, int32_t default_val,
                             int32_t min_val, int32_t max_val)
{
  // Both callers require the default to lie within the range, so the clamping and its warnings
  // concern values found in the consensus. With a range of 1 to 100, a found 250 is logged and
  // becomes 100.
  int32_t res = found ? *found : default_val;
  if (res < min_val) {
    log_warn(LD_DIR, "Consensus parameter %s is too small. Got %d, raising to %d.", param_name,
             res, min_val);
    res = min_val;
  } else if (res > max_val) {
    log_warn(LD_DIR, "Consensus parameter %s is too large. Got %d, capping to %d.", param_name,
             res, max_val);
    res = max_val;
  }
  return res;
}

// Scans a plain list of "name=value" strings; the indexed lookup must give the same answers as
// this scan. The range must hold more than one value and include the default.
int32_t get_net_param_from_list(smartlist_t *net_params, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val)
{
  zub_require(min_val < max_val);
  zub_require(min_val <= default_val && default_val <= max_val);
  const size_t name_len = strlen(param_name);
  SMARTLIST_FOREACH_BEGIN (net_params, const char *, p) {
    // The test for '=' keeps a name from matching a longer one that begins with it: "foo" does not
    // match "foobar=1".
    if (!strncmp(p, param_name, name_len) && p[name_len] == '=') {
      int ok = 0;
      const long v = zub_parse_long(p + name_len + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
      // An entry that is no number, or does not fit in 32 bits, is passed over, and a later entry
      // of the same name can still count. "x=3000000000" followed by "x=5" gives 5; alone it gives
      // the default.
      if (ok) {
        const int32_t value = int32_t(v);
        return bounded_param(param_name, &value, default_val, min_val, max_val);
      }
    }
  } SMARTLIST_FOREACH_END(p);
  return bounded_param(param_name, nullptr, default_val, min_val, max_val);
}

// get_net_param_from_list on one of the document's lists, through its index:
// parameters are read for every circuit and cell-window decision.
static int32_t indexed_param(const networkstatus_t *ns, bool weights, const char *param_name,
                             int32_t default_val, int32_t min_val, int32_t max_val)
{
  zub_require(min_val < max_val);
  zub_require(min_val <= default_val && default_val <= max_val);
  int32_t value;
  // The value is written only when the lookup succeeds, so it is handed on only in that case.
  const bool found = networkstatus_find_param_(ns, weights, param_name, &value);
  return bounded_param(param_name, found ? &value : nullptr, default_val, min_val, max_val);
}

int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val)
{
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  // With no document or no parameter list the default is returned before the range checks run.
  // Callers still need a default within the range, because the checks apply as soon as a consensus
  // is present.
  if (!ns || !ns->net_params)
    return default_val;
  return indexed_param(ns, false, param_name, default_val, min_val, max_val);
}

int32_t networkstatus_get_overridable_param(const networkstatus_t *ns, int32_t torrc_value,
                                            const char *param_name, int32_t default_val,
                                            int32_t min_val, int32_t max_val)
{
  // A configured value within the range wins; one outside it means the consensus decides. With a
  // range of 0 to 100, a setting of 50 is used as it is, while -1 leads to the consensus value or
  // the default.
  if (torrc_value >= min_val && torrc_value <= max_val)
    return torrc_value;
  return networkstatus_get_param(ns, param_name, default_val, min_val, max_val);
}

int networkstatus_get_weight_scale_param(networkstatus_t *ns)
{
  // The lower bound of 1 keeps the scale positive, so it can be used as a divisor.
  return networkstatus_get_param(ns, "bwweightscale", 10000, 1, INT32_MAX);
}

int32_t networkstatus_get_bw_weight(networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val)
{
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  if (!ns || !ns->weight_params)
    return default_val;
  // The cap comes from the same document as the weight, so the two belong together. With a scale
  // of 10000, a weight of 12000 is logged and becomes 10000.
  const int32_t max = networkstatus_get_weight_scale_param(ns);
  // The lower bound of -1 lets a caller pass -1 as its default and tell a missing weight from a
  // weight of 0.
  int32_t param = indexed_param(ns, true, weight_name, default_val, -1, INT32_MAX);
  if (param > max) {
    log_warn(LD_DIR, "Value of consensus weight %s was too large, capping to %d", weight_name,
             max);
    param = max;
  }
  return param;
}

routerstatus_t *router_get_mutable_consensus_status_by_id(const char *digest)
{
  // Searches the consensus in use for circuits. The entry belongs to that document, so the pointer
  // must not be kept past a replacement.
  networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (!ns)
    return nullptr;
  return networkstatus_vote_find_mutable_entry(ns, digest);
}

const routerstatus_t *router_get_consensus_status_by_id(const char *digest)
{
  return router_get_mutable_consensus_status_by_id(digest);
}

// Built once per document and then reused, so an entry's descriptor digest must not change
// afterwards. The map points to the entries without owning them. If two entries share a digest,
// the later one in the list is found.
static void build_desc_digest_map(networkstatus_t *ns)
{
  if (ns->desc_digest_map)
    return;
  ns->desc_digest_map = digestmap_new();
  SMARTLIST_FOREACH (ns->routerstatus_list, routerstatus_t *, rs,
                     digestmap_set(ns->desc_digest_map, rs->descriptor_digest, rs));
}

routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                          const char *digest)
{
  if (!consensus)
    consensus = networkstatus_get_latest_consensus();
  if (!consensus)
    return nullptr;
  // The lookup requires the map to exist, so it is built first; after the first call this step
  // costs one pointer test.
  build_desc_digest_map(consensus);
  return networkstatus_find_by_desc_digest_(consensus, digest);
}

const routerstatus_t *router_get_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                       const char *digest)
{
  return router_get_mutable_consensus_status_by_descriptor_digest(consensus, digest);
}

download_status_t *router_get_dl_status_by_descriptor_digest(const char *d)
{
  // Uses the ns consensus whatever flavour is in use, since its entries name descriptors. The
  // result points into the entry, so changes to it are changes to the stored state.
  if (!current_ns_consensus)
    return nullptr;
  routerstatus_t *rs =
      router_get_mutable_consensus_status_by_descriptor_digest(current_ns_consensus, d);
  return rs ? &rs->dl_status : nullptr;
}

smartlist_t *router_get_descriptor_digests(void)
{
  if (!current_ns_consensus)
    return nullptr;
  build_desc_digest_map(current_ns_consensus);
  smartlist_t *out = smartlist_new();
  DIGESTMAP_FOREACH (current_ns_consensus->desc_digest_map, key, void *, val) {
    (void)val;
    // Each key is copied as 20 raw bytes without a terminating zero, and the caller frees the
    // copies and the list. A digest shared by several entries appears once, because the keys come
    // from the map. With no ns consensus the result is null, not an empty list.
    smartlist_add(out, zub_memdup(key, DIGEST_LEN));
  } MAP_FOREACH_END;
  return out;
}

int client_would_use_router(const routerstatus_t *rs, time_t now)
{
  // A relay whose descriptor is five days stale has likely gone away.
  if (!rs->is_flagged_running || rs->published_on + 432000 < now)
    return 0;
  // Relays of unknown version are given the benefit of the doubt.
  return rs->pv.protocols_known ? rs->pv.supports_extend2_cells : 1;
}

static void check_version(const networkstatus_t *ns)
{
  const or_options_t *options = get_options();
  // A relay is judged by the server list and others by the client list. A list missing from the
  // consensus becomes an empty string, which the comparison and the messages can take.
  const char *recommended = server_mode(options) ? ns->server_versions : ns->client_versions;
  const char *list = recommended ? recommended : "";
  const char *mine = get_short_version();
  const version_status_t status = zub_version_is_obsolete(mine, list);
  if (status == VS_RECOMMENDED) {
    log_info(LD_GENERAL, "The directory authorities say my version is ok.");
  } else if (status == VS_EMPTY) {
    log_info(LD_GENERAL, "The directory authorities don't recommend any versions.");
  } else if (status == VS_NEW || status == VS_NEW_IN_SERIES) {
    // The old-version flag is not set on this path, so the check comes back at later updates, and
    // this flag is what prevents a repeated notice.
    if (!have_warned_about_new_version) {
      log_notice(LD_GENERAL,
                 "This version of Zub (%s) is newer than any recommended version%s, according "
                 "to the directory authorities. Recommended versions are: %s",
                 mine, status == VS_NEW_IN_SERIES ? " in its series" : "", list);
      have_warned_about_new_version = 1;
      control_event_general_status(LOG_WARN,
                                   "DANGEROUS_VERSION CURRENT=%s REASON=%s RECOMMENDED=\"%s\"",
                                   mine, "NEW", list);
    }
  } else {
    const bool old = status == VS_OLD;
    log_warn(LD_GENERAL,
             "Please upgrade! This version of Zub (%s) is %s, according to the directory "
             "authorities. Recommended versions are: %s",
             mine, old ? "obsolete" : "not recommended", list);
    // Set for obsolete and for merely unrecommended versions alike; it stops further checks until
    // networkstatus_reset_warnings clears it.
    have_warned_about_old_version = 1;
    control_event_general_status(LOG_WARN,
                                 "DANGEROUS_VERSION CURRENT=%s REASON=%s RECOMMENDED=\"%s\"", mine,
                                 old ? "OBSOLETE" : "UNRECOMMENDED", list);
  }
}

// Only the ns flavour names descriptors: a microdesc entry's digest is that
// of a microdescriptor, so it is never compared with a descriptor's.
void routers_update_status_from_consensus_networkstatus(smartlist_t *routers,
                                                        int reset_failures)
{
  networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  if (!ns || !smartlist_len(ns->routerstatus_list))
    return;
  const bool v3_authority = authdir_mode_v3(get_options());
  // This reorders the caller's own list, so positions stored elsewhere are out of date afterwards;
  // routers_update_all_from_networkstatus renumbers them.
  routers_sort_by_identity(routers);
  // Both lists are in identity order, so one merge walk pairs them.
  const int n_entries = smartlist_len(ns->routerstatus_list);
  int i = 0;
  SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, router) {
    const char *id = router->cache_info.identity_digest;
    routerstatus_t *rs = nullptr;
    // A match does not advance i, so a second router with the same identity pairs with the same
    // entry. A larger entry also stays in place for the next router.
    while (i < n_entries) {
      auto *candidate = static_cast<routerstatus_t *>(smartlist_get(ns->routerstatus_list, i));
      const int c = std::memcmp(candidate->identity_digest, id, DIGEST_LEN);
      if (c < 0) {
        ++i;
        continue;
      }
      if (c == 0)
        rs = candidate;
      break;
    }
    if (!rs)
      continue;
    // The listing time moves only forward, and only if the consensus names exactly this
    // descriptor. A router listed with another descriptor keeps its old time.
    if (zub_memeq(rs->descriptor_digest, router->cache_info.signed_descriptor_digest,
                  DIGEST_LEN) &&
        ns->valid_until > router->cache_info.last_listed_as_valid_until)
      router->cache_info.last_listed_as_valid_until = ns->valid_until;
    if (v3_authority) {
      const routerinfo_t *stored = router_get_by_id_digest(id);
      // The two differ when the router passed in is not the object already stored under that
      // identity, which is the case in which a new descriptor may call for another reachability
      // test.
      if (stored && stored != router)
        router->needs_retest_if_added =
            nodelist_hooks()->dirserv_should_launch_reachability_test(router, stored) ? 1 : 0;
    }
    // The reset applies to any router with an entry, whether or not its descriptor digest matched.
    if (reset_failures)
      download_status_reset(&rs->dl_status);
  } SMARTLIST_FOREACH_END(router);
  router_dir_info_changed();
}

void signed_descs_update_status_from_consensus_networkstatus(smartlist_t *descs)
{
  networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  if (!ns)
    return;
  SMARTLIST_FOREACH_BEGIN (descs, signed_descriptor_t *, d) {
    // Looks up by descriptor digest instead of identity, so the list needs no order and keeps the
    // one it has. As above, the time is never moved back.
    if (router_get_consensus_status_by_descriptor_digest(ns, d->signed_descriptor_digest) &&
        ns->valid_until > d->last_listed_as_valid_until)
      d->last_listed_as_valid_until = ns->valid_until;
  } SMARTLIST_FOREACH_END(d);
}

void routers_update_all_from_networkstatus(time_t now, int dir_version)
{
  // The consensus in use decides whether anything happens at all, and the version check reads it
  // too, while the two list updates below read the ns flavour.
  networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor());
  if (!ns || dir_version <= 2)
    return;
  if (routerlist_t *rl = router_get_routerlist_if_exists()) {
    routers_update_status_from_consensus_networkstatus(rl->routers, 0);
    // That sorted the list by identity: the indexes follow.
    SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri,
                      ri->cache_info.routerlist_index = ri_sl_idx);
    // An empty list is skipped, which also avoids building the digest map for nothing.
    if (smartlist_len(rl->old_routers))
      signed_descs_update_status_from_consensus_networkstatus(rl->old_routers);
  }
  if (!have_warned_about_old_version)
    check_version(ns);
}

// Clears the per-relay name warnings and both version flags, so the next update may check the
// version and warn again.
void networkstatus_reset_warnings(void)
{
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(nodelist_get_list()), node_t *, node,
                    node->name_lookup_warned = 0);
  have_warned_about_old_version = 0;
  have_warned_about_new_version = 0;
}

// Null means the purpose is unknown; a known purpose with no matching relay gives an empty string.
// The caller frees the text.
char *networkstatus_getinfo_by_purpose(const char *purpose_string, time_t now)
{
  const uint8_t purpose = router_purpose_from_string(purpose_string);
  if (purpose == ROUTER_PURPOSE_UNKNOWN) {
    log_info(LD_DIR, "Unrecognized purpose '%s' when listing router statuses.",
             escaped(purpose_string));
    return nullptr;
  }
  const bool bridge_authority = authdir_mode_bridge(get_options());
  std::string out;
  SMARTLIST_FOREACH_BEGIN (router_get_routerlist()->routers, routerinfo_t *, ri) {
    node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
    // Leaves out relays without a node, of another purpose, or with a descriptor published more
    // than 86400 seconds, one day, ago.
    if (!node || ri->purpose != purpose || ri->cache_info.published_on < now - 86400)
      continue;
    // The running state is refreshed before the entry is built, so that the text shows the present
    // state.
    if (bridge_authority && purpose == ROUTER_PURPOSE_BRIDGE)
      nodelist_hooks()->dirserv_set_router_is_running(ri, now);
    routerstatus_t rs;
    nodelist_hooks()->set_routerstatus_from_routerinfo(&rs, node, ri, now, 0);
    if (char *entry = networkstatus_getinfo_helper_single(&rs)) {
      out += entry;
      zub_free(entry);
    }
  } SMARTLIST_FOREACH_END(ri);
  return zub_strdup(out.c_str());
}

char *networkstatus_getinfo_helper_single(const routerstatus_t *rs)
{
  return routerstatus_format_entry(rs, nullptr, nullptr, NS_CONTROL_PORT, 0, nullptr);
}

// Returns -1 with errmsg set for most failures, and 0 otherwise. A 0 with the answer left
// untouched means the question or the relay was not recognised, so the caller should set the
// answer to null beforehand. An answer is a new string that the caller frees.
int getinfo_helper_networkstatus(control_connection_t *conn, const char *question,
                                 char **answer, const char **errmsg)
{
  (void)conn;
  networkstatus_t *c = networkstatus_get_latest_consensus();
  if (!c && !strncmp(question, "consensus/", 10)) {
    *errmsg = "No consensus available";
    return -1;
  }
  // With no consensus, questions about the document itself are an error, handled just above, while
  // the rest get an empty answer.
  if (!c) {
    *answer = zub_strdup("");
    return 0;
  }
  const routerstatus_t *status = nullptr;
  if (!strcmp(question, "ns/all")) {
    std::string all;
    SMARTLIST_FOREACH_BEGIN (c->routerstatus_list, const routerstatus_t *, rs) {
      char *s = networkstatus_getinfo_helper_single(rs);
      if (s)
        all += s;
      zub_free(s);
    } SMARTLIST_FOREACH_END(rs);
    *answer = zub_strdup(all.c_str());
    return 0;
  } else if (!strncmp(question, "ns/id/", 6)) {
    const char *q = question + 6;
    if (*q == '$')
      ++q;
    char d[DIGEST_LEN];
    // The identity must decode to exactly 20 bytes, that is 40 hex digits, after an optional '$'.
    // A shorter or longer one is refused, so the lookup never reads an unfilled digest.
    if (base16_decode(d, DIGEST_LEN, q, strlen(q)) != DIGEST_LEN) {
      *errmsg = "Data not decodeable as hex";
      return -1;
    }
    status = router_get_consensus_status_by_id(d);
  } else if (!strncmp(question, "consensus/", 10)) {
    const char *q = question + 10;
    if (!strcmp(q, "packages")) {
      if (!c->package_lines) {
        *errmsg = "No consensus available";
        return -1;
      }
      *answer = smartlist_join_strings(c->package_lines, "\n", 0, nullptr);
      return 0;
    }
    const time_t *t = !strcmp(q, "valid-after")   ? &c->valid_after
                      : !strcmp(q, "fresh-until") ? &c->fresh_until
                      : !strcmp(q, "valid-until") ? &c->valid_until
                                                  : nullptr;
    // An unknown key leaves the pointer null, and the function then returns 0 without an answer.
    if (t) {
      char buf[ISO_TIME_LEN + 1];
      format_iso_time(buf, *t);
      *answer = zub_strdup(buf);
    }
    return 0;
  } else if (!strncmp(question, "ns/name/", 8)) {
    const node_t *node = node_get_by_nickname(question + 8, 0);
    // A known node may have no consensus entry; its status is then null and no answer is given, as
    // for an unknown name.
    status = node ? node->rs : nullptr;
  } else if (!strncmp(question, "ns/purpose/", 11)) {
    *answer = networkstatus_getinfo_by_purpose(question + 11, time(nullptr));
    // The helper returns null for an unknown purpose, and that becomes -1 here; no matching relays
    // still counts as success, with empty text.
    return *answer ? 0 : -1;
  }
  if (status)
    *answer = networkstatus_getinfo_helper_single(status);
  return 0;
}
