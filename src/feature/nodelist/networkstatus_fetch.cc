// When to fetch the next consensus of each wanted flavour.

#include <algorithm>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"

time_t time_to_download_next_consensus[N_CONSENSUS_FLAVORS];

void networkstatus_fetch_window_(const networkstatus_t *c, time_t now, bool cache, bool early,
                                 bool late, time_t *start_out, long *dl_interval_out)
{
  const long interval = long(c->fresh_until - c->valid_after);
  // Caches fetch a little after the consensus is made so that clients find
  // it; the margin shrinks with short test-network periods.
  const long min_sec_before_caching =
      interval < 1920 ? std::max<long>(interval / 16, 1) : 120;
  time_t start;
  long dl_interval;
  if (cache) {
    start = c->fresh_until + min_sec_before_caching;
    dl_interval = std::max<long>(interval / 2, 1);
    if (early && interval >= min_sec_before_caching + 60)
      dl_interval = 60;
  } else {
    start = c->fresh_until + (interval * 3) / 4;
    dl_interval = long(((c->valid_until - start) * 7) / 8);
    if (late) {
      start = start + dl_interval + min_sec_before_caching;
      dl_interval = long(c->valid_until - start - min_sec_before_caching);
    }
    dl_interval = std::max<long>(dl_interval, 1);
  }
  if (start + dl_interval >= c->valid_until)
    start = c->valid_until - dl_interval - 1;
  log_debug(LD_DIR, "fresh_until: %ld start: %ld dl_interval: %ld valid_until: %ld ",
            long(c->fresh_until), long(start), dl_interval, long(c->valid_until));
  if (!(start > c->fresh_until && start + dl_interval < c->valid_until)) {
    // The document's times leave no room for the window: fetch somewhere
    // between now (or fresh-until) and the end of validity instead.
    const time_t lo = std::max(c->fresh_until, now);
    if (lo >= c->valid_until) {
      start = c->valid_until;
      dl_interval = 1;
    } else {
      start = lo;
      dl_interval = long(c->valid_until - lo);
    }
  }
  *start_out = start;
  *dl_interval_out = dl_interval;
}

void update_consensus_networkstatus_fetch_time(time_t now)
{
  const or_options_t *options = get_options();
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    if (!we_want_to_fetch_flavor(options, flav))
      continue;
    const networkstatus_t *c =
        networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flav));
    const char *name = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    if (!c || !networkstatus_is_live(c, now)) {
      time_to_download_next_consensus[flav] = now;
      log_info(LD_DIR, "No live %s consensus; we should fetch one immediately.", name);
      continue;
    }
    time_t start;
    long dl_interval;
    // Directory caches fetch early; the role tests of the directory
    // transfer code replace this once they exist.
    networkstatus_fetch_window_(c, now, dir_server_mode(options) != 0,
                                options->FetchDirInfoExtraEarly != 0, false, &start,
                                &dl_interval);
    time_to_download_next_consensus[flav] =
        start + crypto_rand_int(int(std::min<long>(dl_interval, INT32_MAX)));
    char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1], tbuf3[ISO_TIME_LEN + 1];
    format_local_iso_time(tbuf1, c->fresh_until);
    format_local_iso_time(tbuf2, c->valid_until);
    format_local_iso_time(tbuf3, time_to_download_next_consensus[flav]);
    log_info(LD_DIR,
             "Live %s consensus %s the most recent until %s and will expire at %s; fetching the "
             "next one at %s.",
             name, now < c->fresh_until ? "will be" : "was", tbuf1, tbuf2, tbuf3);
  }
}
