#include "core/mainloop/connection_oos.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "feature/control/control_events.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/net/socket.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Registered, unmarked links that still hold a socket, ordered by the
// comparator when only some of them are needed.
smartlist_t *pick_oos_victims(int n)
{
  smartlist_t *eligible = smartlist_new();
  int conn_counts_by_type[CONN_TYPE_MAX_ + 1] = {};
  smartlist_t *array = get_connection_array();
  SMARTLIST_FOREACH_BEGIN (array, connection_t *, c) {
    zub_require(c->type <= CONN_TYPE_MAX_);
    ++conn_counts_by_type[c->type];
    if (c->type == CONN_TYPE_OR && SOCKET_OK(c->s) && connection_in_array(c) &&
        !c->marked_for_close)
      smartlist_add(eligible, c);
  } SMARTLIST_FOREACH_END(c);

  if (smartlist_len(array) > 0) {
    log_info(LD_NET, "Some stats on conn types seen during OOS follow");
    for (int i = CONN_TYPE_MIN_; i <= CONN_TYPE_MAX_; ++i) {
      if (conn_counts_by_type[i] > 0)
        log_info(LD_NET, "%s: %d conns", conn_type_to_string(i), conn_counts_by_type[i]);
    }
    log_info(LD_NET, "Done with OOS conn type stats");
  }

  if (smartlist_len(eligible) > n) {
    smartlist_sort(eligible, oos_victim_comparator);
    while (smartlist_len(eligible) > n)
      smartlist_del_keeporder(eligible, smartlist_len(eligible) - 1);
  }
  return eligible;
}

void kill_conn_list_for_oos(smartlist_t *conns)
{
  SMARTLIST_FOREACH(conns, connection_t *, c,
                    connection_hooks()->connection_or_close_for_error(TO_OR_CONN(c), 1));
  log_notice(LD_NET, "OOS handler marked %d connections", smartlist_len(conns));
  log_notice(LD_NET, "OOS handler killed %d conns", smartlist_len(conns));
}

} // namespace

int oos_victim_comparator(const void **a_v, const void **b_v)
{
  const auto *a = static_cast<const connection_t *>(*a_v);
  const auto *b = static_cast<const connection_t *>(*b_v);
  zub_require(a != nullptr);
  zub_require(b != nullptr);
  const bool a_or = a->type == CONN_TYPE_OR, b_or = b->type == CONN_TYPE_OR;
  if (a_or != b_or)
    return a_or ? -1 : 1;
  if (!a_or)
    return 0;
  const int a_circs = connection_hooks()->connection_or_get_num_circuits(CONST_TO_OR_CONN(a));
  const int b_circs = connection_hooks()->connection_or_get_num_circuits(CONST_TO_OR_CONN(b));
  return a_circs > b_circs ? -1 : a_circs < b_circs ? 1 : 0;
}

void connection_check_oos(int n_socks, int failed)
{
  const or_options_t *options = get_options();
  if (options->DisableOOSCheck)
    return;
  zub_require(n_socks >= 0);
  log_debug(LD_NET, "Running the OOS handler (%d open sockets, %s)", n_socks,
            failed ? "exhaustion seen" : "no exhaustion");

  int target_n_socks;
  if (n_socks >= options->ConnLimit_high_thresh && options->ConnLimit_high_thresh != 0 &&
      options->ConnLimit_ != 0) {
    target_n_socks = options->ConnLimit_low_thresh;
    log_notice(LD_NET,
               "Current number of sockets %d is greater than configured limit %d; OOS handler "
               "trying to get down to %d",
               n_socks, options->ConnLimit_high_thresh, target_n_socks);
  } else if (failed) {
    target_n_socks = int(int64_t(n_socks) * 9 / 10);
    log_notice(LD_NET,
               "We saw socket exhaustion at %d open sockets; OOS handler trying to get down to %d",
               n_socks, target_n_socks);
  } else {
    return;
  }
  if (target_n_socks <= 0)
    return;

  const int n_to_kill = n_socks - target_n_socks;
  const int moribund = connection_count_moribund();
  if (moribund >= n_to_kill) {
    log_notice(LD_NET,
               "Not killing any sockets for OOS because there are %d already moribund, and we "
               "only want to eliminate %d",
               moribund, n_to_kill);
    return;
  }
  smartlist_t *victims = pick_oos_victims(n_to_kill - moribund);
  kill_conn_list_for_oos(victims);
  smartlist_free(victims);
}

namespace {
ratelim_t last_warned = RATELIM_INIT(7200);
}

void warn_too_many_conns_reset_for_test(void)
{
  last_warned = RATELIM_INIT(7200);
}

void warn_too_many_conns(void)
{
  char *m = rate_limit_log(&last_warned, approx_time());
  if (!m)
    return;
  const int n_conns = get_n_open_sockets();
  log_warn(LD_NET,
           "Failing because we have %d connections already. Please read doc/TUNING for "
           "guidance.%s",
           n_conns, m);
  zub_free(m);
  control_event_general_status(LOG_WARN, "TOO_MANY_CONNECTIONS CURRENT=%d", n_conns);
}
