#include "feature/nodelist/routerlist_download.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/ctime/di_ops.h"
#include "feature/nodelist/describe.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {
time_t last_descriptor_download_attempted = 0;
time_t last_dummy_download = 0;

constexpr int MIN_DL_PER_REQUEST = 32;
constexpr int MIN_REQUESTS = 3;
constexpr int MAX_DL_TO_DELAY = 16;
constexpr int MAX_MICRODESC_DL_PER_REQUEST = 90;
constexpr int MAX_ROUTERDESC_DL_PER_REQUEST = 96;
constexpr int MAX_TUNNELLED_DL_PER_REQUEST = 500;
constexpr time_t DUMMY_DOWNLOAD_INTERVAL = 20 * 60;

int compare_first_20_(const void **a, const void **b)
{
  return memcmp(*a, *b, DIGEST_LEN);
}

void *placeholder() { return reinterpret_cast<void *>(1); }
}  // namespace

void list_pending_downloads(digestmap_t *result, digest256map_t *result256, int purpose,
                            const char *prefix)
{
  zub_require(result || result256);
  const size_t p_len = strlen(prefix);
  const int flags = purpose == DIR_PURPOSE_FETCH_MICRODESC ? DSR_BASE64 | DSR_LONG_DIGEST : DSR_HEX;
  smartlist_t *digests = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->type != CONN_TYPE_DIR || conn->purpose != purpose || conn->marked_for_close)
      continue;
    const char *resource = TO_DIR_CONN(conn)->requested_resource;
    if (resource && !strncmp(resource, prefix, p_len))
      (void)dir_split_resource_into_fingerprints(resource + p_len, digests, nullptr, flags);
  } SMARTLIST_FOREACH_END(conn);
  SMARTLIST_FOREACH_BEGIN (digests, char *, d) {
    if (result256)
      digest256map_set(result256, reinterpret_cast<const uint8_t *>(d), placeholder());
    else
      digestmap_set(result, d, placeholder());
    zub_free(d);
  } SMARTLIST_FOREACH_END(d);
  smartlist_free(digests);
}

void list_pending_descriptor_downloads(digestmap_t *result, int extrainfo)
{
  list_pending_downloads(result, nullptr,
                         extrainfo ? DIR_PURPOSE_FETCH_EXTRAINFO : DIR_PURPOSE_FETCH_SERVERDESC,
                         "d/");
}

void list_pending_microdesc_downloads(digest256map_t *result)
{
  list_pending_downloads(nullptr, result, DIR_PURPOSE_FETCH_MICRODESC, "d/");
}

void initiate_descriptor_downloads(const routerstatus_t *source, int purpose,
                                   smartlist_t *digests, int lo, int hi, int pds_flags)
{
  if (hi > smartlist_len(digests))
    hi = smartlist_len(digests);
  if (lo < 0)
    lo = 0;
  if (lo >= hi)
    return;
  const bool md = purpose == DIR_PURPOSE_FETCH_MICRODESC;
  std::string resource = "d/";
  for (int i = lo; i < hi; ++i) {
    const char *d = static_cast<const char *>(smartlist_get(digests, i));
    if (i > lo)
      resource += md ? "-" : "+";
    char buf[HEX_DIGEST_LEN + 1];
    if (md) {
      char b64[64];
      if (base64_encode_nopad(b64, sizeof(b64), d, DIGEST256_LEN) < 0)
        continue;
      resource += b64;
    } else {
      base16_encode(buf, sizeof(buf), d, DIGEST_LEN);
      resource += buf;
    }
  }
  resource += ".z";
  if (source)
    directory_request_to_routerstatus(purpose, source, resource.c_str());
  else
    directory_get_from_dirserver(purpose, ROUTER_PURPOSE_GENERAL, resource.c_str(), pds_flags,
                                 DL_WANT_ANY_DIRSERVER);
}

void launch_descriptor_downloads(int purpose, smartlist_t *downloadable,
                                 const routerstatus_t *source, time_t now)
{
  const or_options_t *options = get_options();
  zub_require(purpose == DIR_PURPOSE_FETCH_SERVERDESC || purpose == DIR_PURPOSE_FETCH_MICRODESC);
  const bool md = purpose == DIR_PURPOSE_FETCH_MICRODESC;
  const char *what = md ? "microdesc" : "routerdesc";
  const int n = smartlist_len(downloadable);
  if (!n)
    return;

  if (!directory_fetches_dir_info_early(options)) {
    if (n >= MAX_DL_TO_DELAY) {
      log_debug(LD_DIR, "There are enough downloadable %ss to launch requests.", what);
    } else if (!router_have_minimum_dir_info()) {
      log_debug(LD_DIR,
                "We are only missing %d %ss, but we'll fetch anyway, since we don't yet have "
                "enough directory info.",
                n, what);
    } else {
      if (last_descriptor_download_attempted + options->TestingClientMaxIntervalWithoutRequest >
          now)
        return;
      if (last_descriptor_download_attempted)
        log_info(LD_DIR,
                 "There are not many downloadable %ss, but we've been waiting long enough (%d "
                 "seconds). Downloading.",
                 what, int(now - last_descriptor_download_attempted));
      else
        log_info(LD_DIR,
                 "There are not many downloadable %ss, but we haven't tried downloading "
                 "descriptors recently. Downloading.",
                 what);
    }
  }

  int max_per = md ? MAX_MICRODESC_DL_PER_REQUEST : MAX_ROUTERDESC_DL_PER_REQUEST;
  if (directory_must_use_begindir(options))
    max_per = MAX_TUNNELLED_DL_PER_REQUEST;
  int pds_flags = PDS_RETRY_WHEN_NONE;
  if (!authdir_mode(options))
    pds_flags |= md ? PDS_NO_EXISTING_MICRODESC_FETCH : PDS_NO_EXISTING_SERVERDESC_FETCH;

  int per = (n + MIN_REQUESTS - 1) / MIN_REQUESTS;
  per = std::min(per, max_per);
  if (per < MIN_DL_PER_REQUEST)
    per = std::min(MIN_DL_PER_REQUEST, n);
  const int n_requests = (n + per - 1) / per;
  log_info(LD_DIR, "Launching %d request%s for %d %s%s, %d at a time", n_requests,
           per < n ? "s" : "", n, what, n > 1 ? "s" : "", per);
  smartlist_sort(downloadable, compare_first_20_);
  for (int i = 0; i < n; i += per)
    initiate_descriptor_downloads(source, purpose, downloadable, i, i + per, pds_flags);
  last_descriptor_download_attempted = now;
}

void update_microdesc_downloads(time_t now)
{
  const or_options_t *options = get_options();
  if (should_delay_dir_fetches(options, nullptr) ||
      directory_too_idle_to_fetch_descriptors(options, now))
    return;
  networkstatus_t *consensus = networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
  if (!consensus || !we_fetch_microdescriptors(options))
    return;
  digest256map_t *pending = digest256map_new();
  list_pending_microdesc_downloads(pending);
  smartlist_t *missing =
      microdesc_list_missing_digest256(consensus, get_microdesc_cache(), 1, pending);
  digest256map_free(pending, nullptr);
  launch_descriptor_downloads(DIR_PURPOSE_FETCH_MICRODESC, missing, nullptr, now);
  smartlist_free(missing);
}

namespace {
// Descriptors the consensus lists but that were filed among the old ones
// (their relay had a newer one, since dropped or replaced) become current
// again: each is parsed anew from the text the store holds.
// `no_longer_old` holds their descriptor digests: each is looked up again,
// since adding one may refile others.
void revive_listed_old_descriptors(smartlist_t *no_longer_old, const networkstatus_t *consensus)
{
  routerlist_t *rl = router_get_routerlist();
  log_info(LD_DIR,
           "%d router descriptors listed in consensus are currently in old_routers; making "
           "them current.",
           smartlist_len(no_longer_old));
  SMARTLIST_FOREACH_BEGIN (no_longer_old, const char *, digest) {
    signed_descriptor_t *sd = router_get_by_descriptor_digest(digest);
    const routerinfo_t *current = sd ? router_get_by_id_digest(sd->identity_digest) : nullptr;
    if (!sd || (current && &current->cache_info == sd))
      continue;
    const char *body = signed_descriptor_get_annotations(sd);
    routerinfo_t *ri = router_parse_entry_from_string(
        body, body + sd->signed_descriptor_len + sd->annotations_len, 0, 1, nullptr, nullptr);
    if (!ri) {
      log_warn(LD_BUG, "Failed to re-parse a router.");
      continue;
    }
    signed_descriptor_move(&ri->cache_info, sd);
    routerlist_remove_old(rl, sd, -1);
    const time_t cert_expiration = ri->cert_expiration_time;
    const char *msg = nullptr;
    const was_router_added_t r = router_add_to_routerlist(ri, &msg, 1, 0);
    if (WRA_WAS_OUTDATED(r)) {
      log_warn(LD_DIR,
               "Couldn't add re-parsed router: %s. This isn't usually a big deal, but you "
               "should make sure that your clock and timezone are set correctly.",
               msg ? msg : "???");
      if (r == ROUTER_CERTS_EXPIRED) {
        char time_cons[ISO_TIME_LEN + 1], time_cert_expires[ISO_TIME_LEN + 1];
        format_iso_time(time_cons, consensus->valid_after);
        format_iso_time(time_cert_expires, cert_expiration);
        log_warn(LD_DIR,
                 "  (I'm looking at a consensus from %s; This router's certificates began "
                 "expiring at %s.)",
                 time_cons, time_cert_expires);
      }
    }
  } SMARTLIST_FOREACH_END(digest);
  routerlist_assert_ok(rl);
}
}  // namespace

void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus)
{
  const or_options_t *options = get_options();
  if (directory_too_idle_to_fetch_descriptors(options, now) || !consensus)
    return;
  const bool authdir = authdir_mode(options);
  const routerstatus_t *source = nullptr;
  if (is_vote) {
    if (!consensus->voters || !smartlist_len(consensus->voters)) {
      zub_bug_if_once(true);
      return;
    }
    auto *voter = static_cast<networkstatus_voter_info_t *>(smartlist_get(consensus->voters, 0));
    dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(voter->identity_digest);
    if (ds)
      source = &ds->fake_status;
    else
      log_warn(LD_DIR, "couldn't lookup source from vote?");
  }
  digestmap_t *pending = digestmap_new();
  list_pending_descriptor_downloads(pending, 0);
  smartlist_t *downloadable = smartlist_new();
  smartlist_t *no_longer_old = smartlist_new();
  int n_delayed = 0, n_have = 0, n_would_reject = 0, n_wouldnt_use = 0, n_inprogress = 0,
      n_in_oldrouters = 0;
  SMARTLIST_FOREACH_BEGIN (consensus->routerstatus_list, void *, entry) {
    routerstatus_t *rs = is_vote ? &static_cast<vote_routerstatus_t *>(entry)->status
                                 : static_cast<routerstatus_t *>(entry);
    signed_descriptor_t *sd = router_get_by_descriptor_digest(rs->descriptor_digest);
    if (sd) {
      const routerinfo_t *ri = router_get_by_id_digest(rs->identity_digest);
      if (!ri || !zub_memeq(ri->cache_info.signed_descriptor_digest, sd->signed_descriptor_digest,
                            DIGEST_LEN)) {
        ++n_in_oldrouters;
        smartlist_add(no_longer_old, rs->descriptor_digest);
      }
      ++n_have;
      continue;
    }
    if (digestmap_get(pending, rs->descriptor_digest)) {
      ++n_inprogress;
      continue;
    }
    // Readiness compares times only: a marked descriptor is never fetched.
    if (download_status_get_n_failures(&rs->dl_status) == IMPOSSIBLE_TO_DOWNLOAD ||
        !download_status_is_ready(&rs->dl_status, now)) {
      ++n_delayed;
      continue;
    }
    // An authority would throw it out at once.
    if (authdir && nodelist_hooks()->dirserv_would_reject_router(rs)) {
      ++n_would_reject;
      continue;
    }
    if (!we_want_to_fetch_flavor(options, consensus->flavor) && !client_would_use_router(rs, now)) {
      ++n_wouldnt_use;
      continue;
    }
    if (is_vote && source) {
      char time_bufnew[ISO_TIME_LEN + 1], time_bufold[ISO_TIME_LEN + 1];
      const routerinfo_t *oldrouter = router_get_by_id_digest(rs->identity_digest);
      format_iso_time(time_bufnew, rs->published_on);
      if (oldrouter)
        format_iso_time(time_bufold, oldrouter->cache_info.published_on);
      log_info(LD_DIR, "Learned about %s (%s vs %s) from %s's vote (%s)",
               routerstatus_describe(rs), time_bufnew, oldrouter ? time_bufold : "none",
               source->nickname, oldrouter ? "known" : "unknown");
    }
    smartlist_add(downloadable, rs->descriptor_digest);
  } SMARTLIST_FOREACH_END(entry);
  // A voting authority keeps its descriptors as its own admission left them.
  if (smartlist_len(no_longer_old) && !(authdir_mode(options) && options->V3AuthoritativeDir))
    revive_listed_old_descriptors(no_longer_old, consensus);
  smartlist_free(no_longer_old);
  log_info(LD_DIR,
           "%d router descriptors downloadable. %d delayed; %d present (%d of those were in "
           "old_routers); %d would_reject; %d wouldnt_use; %d in progress.",
           smartlist_len(downloadable), n_delayed, n_have, n_in_oldrouters, n_would_reject,
           n_wouldnt_use, n_inprogress);
  launch_descriptor_downloads(DIR_PURPOSE_FETCH_SERVERDESC, downloadable, source, now);
  digestmap_free(pending, nullptr);
  smartlist_free(downloadable);
}

void update_router_descriptor_downloads(time_t now)
{
  const or_options_t *options = get_options();
  if (should_delay_dir_fetches(options, nullptr) || !we_fetch_router_descriptors(options))
    return;
  update_consensus_router_descriptor_downloads(
      now, 0, networkstatus_get_reasonably_live_consensus(now, FLAV_NS));
}

void update_extrainfo_downloads(time_t now)
{
  const or_options_t *options = get_options();
  if (!options->DownloadExtraInfo || should_delay_dir_fetches(options, nullptr) ||
      !router_have_minimum_dir_info())
    return;
  routerlist_t *rl = router_get_routerlist();
  if (!rl)
    return;
  digestmap_t *pending = digestmap_new();
  list_pending_descriptor_downloads(pending, 1);
  smartlist_t *wanted = smartlist_new();
  int n_no_ei = 0, n_present = 0, n_delay = 0, n_pending = 0, n_bogus[2] = {0, 0};
  static const char zero[DIGEST_LEN] = {0};
  for (int old = 0; old <= 1; ++old) {
    smartlist_t *lst = old ? rl->old_routers : rl->routers;
    for (int i = 0; i < smartlist_len(lst); ++i) {
      signed_descriptor_t *sd =
          old ? static_cast<signed_descriptor_t *>(smartlist_get(lst, i))
              : &static_cast<routerinfo_t *>(smartlist_get(lst, i))->cache_info;
      if (sd->is_extrainfo)
        continue;
      // Without a current descriptor there is no key to check it with.
      if (old && !router_get_by_id_digest(sd->identity_digest))
        continue;
      if (sd->extrainfo_is_bogus)
        continue;
      if (zub_memeq(sd->extra_info_digest, zero, DIGEST_LEN)) {
        ++n_no_ei;
        continue;
      }
      if (extrainfo_get_by_descriptor_digest(sd->extra_info_digest)) {
        ++n_present;
        continue;
      }
      if (download_status_get_n_failures(&sd->ei_dl_status) == IMPOSSIBLE_TO_DOWNLOAD ||
          !download_status_is_ready(&sd->ei_dl_status, now)) {
        ++n_delay;
        continue;
      }
      if (digestmap_get(pending, sd->extra_info_digest)) {
        ++n_pending;
        continue;
      }
      const signed_descriptor_t *sd2 = router_get_by_extrainfo_digest(sd->extra_info_digest);
      if (sd2 != sd) {
        char d1[HEX_DIGEST_LEN + 1], d2[HEX_DIGEST_LEN + 1], d3[HEX_DIGEST_LEN + 1],
            d4[HEX_DIGEST_LEN + 1];
        base16_encode(d1, sizeof(d1), sd->identity_digest, DIGEST_LEN);
        base16_encode(d3, sizeof(d3), sd->extra_info_digest, DIGEST_LEN);
        if (sd2) {
          base16_encode(d2, sizeof(d2), sd2->identity_digest, DIGEST_LEN);
          base16_encode(d4, sizeof(d4), sd2->extra_info_digest, DIGEST_LEN);
          log_info(LD_DIR,
                   "Found an entry in %s with mismatched router_get_by_extrainfo_digest() value. "
                   "This has ID %s but the entry in the map has ID %s. This has EI digest %s and "
                   "the entry in the map has EI digest %s.",
                   old ? "old_routers" : "routers", d1, d2, d3, d4);
        } else {
          log_info(LD_DIR,
                   "Found an entry in %s with NULL router_get_by_extrainfo_digest() value. This "
                   "has ID %s and EI digest %s.",
                   old ? "old_routers" : "routers", d1, d3);
        }
        ++n_bogus[old];
        continue;
      }
      smartlist_add(wanted, sd->extra_info_digest);
    }
  }
  log_info(LD_DIR,
           "Extrainfo download status: %d router with no ei, %d with present ei, %d delaying, %d "
           "pending, %d downloadable, %d bogus in routers, %d bogus in old_routers",
           n_no_ei, n_present, n_delay, n_pending, smartlist_len(wanted), n_bogus[0], n_bogus[1]);
  smartlist_shuffle(wanted);
  const int per = directory_must_use_begindir(options) ? MAX_TUNNELLED_DL_PER_REQUEST
                                                       : MAX_ROUTERDESC_DL_PER_REQUEST;
  for (int i = 0; i < smartlist_len(wanted); i += per)
    initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_EXTRAINFO, wanted, i, i + per,
                                  PDS_RETRY_WHEN_NONE | PDS_NO_EXISTING_SERVERDESC_FETCH);
  smartlist_free(wanted);
  digestmap_free(pending, nullptr);
}

void update_all_descriptor_downloads(time_t now)
{
  const or_options_t *options = get_options();
  if (should_delay_dir_fetches(options, nullptr))
    return;
  update_router_descriptor_downloads(now);
  update_microdesc_downloads(now);
  // A relay without a configured address learns it from a directory
  // server's answer.
  if (server_mode(options) && !options->Address &&
      last_descriptor_download_attempted + DUMMY_DOWNLOAD_INTERVAL < now &&
      last_dummy_download + DUMMY_DOWNLOAD_INTERVAL < now) {
    last_dummy_download = now;
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_GENERAL,
                                 "authority.z", PDS_RETRY_WHEN_NONE, DL_WANT_ANY_DIRSERVER);
  }
}

int launch_descriptor_fetches_callback(time_t now, const or_options_t *options)
{
  if (should_delay_dir_fetches(options, nullptr))
    return -1;
  update_all_descriptor_downloads(now);
  update_extrainfo_downloads(now);
  // Without enough directory information, look again soon.
  return router_have_minimum_dir_info() ? 60 : 10;
}

void router_reset_descriptor_download_failures(void)
{
  log_debug(LD_GENERAL, "In router_reset_descriptor_download_failures()");
  networkstatus_reset_download_failures();
  last_descriptor_download_attempted = 0;
  routerlist_t *rl = router_get_routerlist_if_exists();
  if (!rl)
    return;
  SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri,
                    download_status_reset(&ri->cache_info.ei_dl_status));
  SMARTLIST_FOREACH(rl->old_routers, signed_descriptor_t *, sd,
                    download_status_reset(&sd->ei_dl_status));
}

void routerlist_retry_directory_downloads(time_t now)
{
  (void)now;
  log_debug(LD_GENERAL, "In routerlist_retry_directory_downloads()");
  router_reset_status_download_failures();
  router_reset_descriptor_download_failures();
  reschedule_directory_downloads();
}
