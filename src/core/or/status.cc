/*
 * Builds the periodic status report from global counters, the options and a process-wide table of
 * hooks through which other modules supply their figures. log_heartbeat writes the lines in a
 * fixed order, and each optional hook is tested before it is called. The two formatting helpers
 * return allocated strings, which have to live until the log call that prints them is done and are
 * then freed here. Hibernation suppresses the consensus check, the accounting line and the
 * fullness calculation, but not the report itself.
 */
#include "core/or/status.h"

#include <cinttypes>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/tls/zubtls.h"

namespace {

status_hooks_t sources;

// Payload bytes a relay data cell can carry.
constexpr double RELAY_PAYLOAD_SIZE = 498;
// One-hop circuits older than this are worth a line.
constexpr int ANCIENT_ONE_HOP_AGE = 1800;

// A rule without a case of its own is reported as "max", so a new rule needs a case here to show
// under its own name.
const char *accounting_rule_name(int rule)
{
  switch (rule) {
    case ACCT_SUM: return "sum";
    case ACCT_IN: return "in";
    case ACCT_OUT: return "out";
    default: return "max";
  }
}

void log_accounting(time_t now, const or_options_t *options)
{
  const or_state_t *state = sources.get_or_state();
  const uint64_t read = state ? state->AccountingBytesReadInInterval : 0;
  const uint64_t written = state ? state->AccountingBytesWrittenInInterval : 0;
  const uint64_t used = sources.accounting_bytes ? sources.accounting_bytes() : 0;
  // Without the hook the interval ends now, and the time left prints as "0:00 hours".
  const time_t end = sources.accounting_interval_end ? sources.accounting_interval_end() : now;
  char end_buf[ISO_TIME_LEN + 1];
  format_local_iso_time(end_buf, end);
  char *sent = bytes_to_usage(written), *rcvd = bytes_to_usage(read);
  char *used_s = bytes_to_usage(used), *max_s = bytes_to_usage(options->AccountingMax);
  // An end already in the past is shown as zero time left, which keeps a negative span out of
  // secs_to_uptime.
  char *left = secs_to_uptime(end > now ? (long)(end - now) : 0);
  log_notice(LD_HEARTBEAT,
             "Heartbeat: Accounting enabled. Sent: %s, Received: %s, Used: %s / %s, Rule: %s. "
             "The current accounting interval ends on %s, in %s.",
             sent, rcvd, used_s, max_s, accounting_rule_name(options->AccountingRule), end_buf,
             left);
  zub_free(sent);
  zub_free(rcvd);
  zub_free(used_s);
  zub_free(max_s);
  zub_free(left);
}

}  // namespace

status_hooks_t *status_hooks(void)
{
  return &sources;
}

// This also clears the two hooks that are called without a test, the state record and the relay's
// own descriptor, so they have to be set again before a heartbeat needs them.
void status_hooks_reset(void)
{
  sources = status_hooks_t{};
}

// Seconds short of a full minute are dropped. For 90061 seconds, days is 1, the remaining 3661
// seconds give 1 hour, and the last 61 give 1 minute: "1 day 1:01 hours".
char *secs_to_uptime(long secs)
{
  const long days = secs / 86400;
  const int hours = (int)((secs - days * 86400) / 3600);
  const int minutes = (int)((secs - days * 86400 - hours * 3600) / 60);
  char *out = nullptr;
  if (days == 0)
    zub_asprintf(&out, "%d:%02d hours", hours, minutes);
  else if (days == 1)
    zub_asprintf(&out, "%ld day %d:%02d hours", days, hours, minutes);
  else
    zub_asprintf(&out, "%ld days %d:%02d hours", days, hours, minutes);
  return out;
}

// The kB form uses integer division and rounds down, so 1500 bytes print as "1 kB" and 1000 as "0
// kB". Exactly 1048576 bytes is the first value shown in MB, as "1.00 MB".
char *bytes_to_usage(uint64_t bytes)
{
  char *out = nullptr;
  if (bytes < (UINT64_C(1) << 20))
    zub_asprintf(&out, "%" PRIu64 " kB", bytes / 1024);
  else if (bytes < (UINT64_C(1) << 30))
    zub_asprintf(&out, "%.2f MB", (double)bytes / 1048576.0);
  else
    zub_asprintf(&out, "%.2f GB", (double)bytes / 1073741824.0);
  return out;
}

int log_heartbeat(time_t now)
{
  const or_options_t *options = get_options();
  const double overhead_ratio = tls_get_write_overhead_ratio();
  const bool hibernating = we_are_hibernating();
  const char *hibernating_suffix = hibernating ? " We are currently hibernating." : "";

  // This comes before any logging, so that the -1 return leaves no partial report. A hibernating
  // relay skips it and reports even without a descriptor.
  if (public_server_mode(options) && !hibernating) {
    const routerinfo_t *me = sources.router_get_my_routerinfo();
    if (!me)
      return -1;
    if (!node_get_by_id(me->cache_info.identity_digest))
      log_notice(LD_HEARTBEAT, "Heartbeat: It seems like we are not in the cached consensus.");
  }

  char *uptime = secs_to_uptime(get_uptime());
  char *sent = bytes_to_usage(get_bytes_written());
  char *rcvd = bytes_to_usage(get_bytes_read());
  log_notice(LD_HEARTBEAT,
             "Heartbeat: Zub's uptime is %s, with %d circuits open. I've sent %s and received "
             "%s.%s",
             uptime, sources.n_open_circuits ? sources.n_open_circuits() : 0, sent, rcvd,
             hibernating_suffix);
  zub_free(uptime);
  zub_free(sent);
  zub_free(rcvd);

  if (server_mode(options) && accounting_is_enabled(options) && !hibernating)
    log_accounting(now, options);

  // The ratio is bytes written over payload, so 1.2 becomes an overhead of 20 percent.
  const double overhead = (overhead_ratio - 1.0) * 100.0;
  // Stays at 100 when no cell was packaged, which avoids a division by zero and keeps an idle
  // process from looking inefficient.
  double fullness = 100.0;
  const uint64_t cells = sources.n_data_cells_packaged ? sources.n_data_cells_packaged() : 0;
  if (cells && !hibernating) {
    const uint64_t bytes = sources.n_data_bytes_packaged ? sources.n_data_bytes_packaged() : 0;
    // 100 cells holding 24900 bytes, out of a possible 49800, give 50 percent.
    fullness = (double)bytes / ((double)cells * RELAY_PAYLOAD_SIZE) * 100.0;
  }
  // Both figures go out on one line, and either one past its threshold raises the whole line to
  // notice level. Exactly 15 or exactly 80 does not.
  zub_log(overhead > 15 || fullness < 80 ? LOG_NOTICE : LOG_INFO, LD_HEARTBEAT,
          "Average packaged cell fullness: %2.3f%%. TLS write overhead: %.f%%", fullness,
          overhead);

  if (public_server_mode(options)) {
    if (sources.log_circuit_handshake_stats)
      sources.log_circuit_handshake_stats(now);
    if (sources.log_link_protocol_counts)
      sources.log_link_protocol_counts();
    if (sources.log_dos_summary)
      sources.log_dos_summary();
  }
  if (sources.log_ancient_one_hop_circuits)
    sources.log_ancient_one_hop_circuits(ANCIENT_ONE_HOP_AGE);

  if (options->BridgeRelay && sources.bridge_client_stats_line) {
    // A null line means there is nothing to report; otherwise the string belongs to this function
    // and is freed once logged.
    if (char *line = sources.bridge_client_stats_line(now)) {
      log_notice(LD_HEARTBEAT, "%s", line);
      zub_free(line);
    }
  }

  if (options->MainloopStats)
    log_notice(LD_HEARTBEAT,
               "Main event loop statistics: %" PRIu64 " successful returns, %" PRIu64
               " erroneous returns, and %" PRIu64 " idle returns.",
               get_main_loop_success_count(), get_main_loop_error_count(),
               get_main_loop_idle_count());

  // The other onion service counters are read only when at least one service is configured.
  const int n_services = sources.n_onion_services ? sources.n_onion_services() : 0;
  if (n_services > 0)
    log_notice(LD_HEARTBEAT,
               "Our onion service%s received %u v2 and %u v3 INTRODUCE2 cells and attempted to "
               "launch %d rendezvous circuits.",
               n_services == 1 ? "" : "s",
               sources.n_introduce2_v2 ? sources.n_introduce2_v2() : 0u,
               sources.n_introduce2_v3 ? sources.n_introduce2_v3() : 0u,
               sources.n_rendezvous_launched ? sources.n_rendezvous_launched() : 0);
  return 0;
}
