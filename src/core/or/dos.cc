#include "core/or/dos.h"
#include "core/or/dos_internal.h"

#include <cinttypes>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "core/or/relay.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_stats.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Parameters, as set_dos_parameters last read them.
uint32_t dos_cc_enabled = 0;
uint32_t dos_cc_min_concurrent_conn = 0;
uint32_t dos_cc_circuit_rate = 0;
uint32_t dos_cc_circuit_burst = 0;
dos_cc_defense_type_t dos_cc_defense_type = DOS_CC_DEFENSE_NONE;
int32_t dos_cc_defense_time_period = 0;
uint32_t dos_conn_enabled = 0;
uint32_t dos_conn_max_concurrent_count = 0;
dos_conn_defense_type_t dos_conn_defense_type = DOS_CONN_DEFENSE_NONE;

constexpr int32_t kIntMax = INT32_MAX;

// An option set (non-zero) wins; else the consensus parameter of the same name.
int32_t param(int32_t option, const networkstatus_t *ns, const char *name, int32_t def,
              int32_t min, int32_t max)
{
  return option ? option : networkstatus_get_param(ns, name, def, min, max);
}

// The three switches: "auto" (-1) leaves it to the consensus.
int32_t switch_param(int option, const networkstatus_t *ns, const char *name)
{
  return option != -1 ? option : networkstatus_get_param(ns, name, 0, 0, 1);
}

void set_dos_parameters(const networkstatus_t *ns)
{
  const or_options_t *o = get_options();
  dos_cc_enabled = uint32_t(switch_param(o->DoSCircuitCreationEnabled, ns,
                                         "DoSCircuitCreationEnabled"));
  dos_cc_min_concurrent_conn =
      uint32_t(param(int32_t(o->DoSCircuitCreationMinConnections), ns,
                     "DoSCircuitCreationMinConnections", 3, 1, kIntMax));
  dos_cc_circuit_rate = uint32_t(param(int32_t(o->DoSCircuitCreationRate), ns,
                                       "DoSCircuitCreationRate", 3, 1, kIntMax));
  dos_cc_circuit_burst = uint32_t(param(int32_t(o->DoSCircuitCreationBurst), ns,
                                        "DoSCircuitCreationBurst", 90, 1, kIntMax));
  dos_cc_defense_type = dos_cc_defense_type_t(param(
      o->DoSCircuitCreationDefenseType, ns, "DoSCircuitCreationDefenseType", 2, 1, 2));
  dos_cc_defense_time_period =
      param(int32_t(o->DoSCircuitCreationDefenseTimePeriod), ns,
            "DoSCircuitCreationDefenseTimePeriod", 3600, 0, kIntMax);
  dos_conn_enabled = uint32_t(switch_param(o->DoSConnectionEnabled, ns, "DoSConnectionEnabled"));
  dos_conn_max_concurrent_count =
      uint32_t(param(int32_t(o->DoSConnectionMaxConcurrentCount), ns,
                     "DoSConnectionMaxConcurrentCount", 100, 1, kIntMax));
  dos_conn_defense_type = dos_conn_defense_type_t(
      param(o->DoSConnectionDefenseType, ns, "DoSConnectionDefenseType", 2, 1, 2));
}

// The client entry of a channel's remote address, or null: only client
// channels with a known address are limited.
clientmap_entry_t *client_entry_of(channel_t *chan)
{
  zub_addr_t addr;
  if (!channel_is_client(chan) || !channel_get_addr_if_possible(chan, &addr))
    return nullptr;
  return geoip_lookup_client(&addr, nullptr, GEOIP_CLIENT_CONNECT);
}

void cc_refill_bucket(cc_client_stats_t *stats, const zub_addr_t *addr)
{
  const time_t now = approx_time();
  const time_t last = stats->last_circ_bucket_refill_ts;
  if (now == last)
    return;
  uint64_t tokens;
  if (last == 0 || now < last || uint64_t(now - last) > UINT32_MAX)
    tokens = dos_cc_circuit_burst;
  else
    tokens = uint64_t(now - last) * dos_cc_circuit_rate;
  const uint32_t old = stats->circuit_bucket;
  uint32_t fresh;
  if (tokens > uint64_t(UINT32_MAX - old))
    fresh = dos_cc_circuit_burst;
  else
    fresh = uint32_t(std::min<uint64_t>(old + tokens, dos_cc_circuit_burst));
  zub_expect(fresh <= dos_cc_circuit_burst);
  zub_expect(fresh >= old || fresh == dos_cc_circuit_burst);
  log_debug(LD_DOS,
            "DoS address %s has its circuit bucket value: %" PRIu32
            ". Filling it to %" PRIu32 ". Circuit rate is %" PRIu64 ". Elapsed time is %" PRIi64,
            fmt_addr(addr), old, fresh, uint64_t(dos_cc_circuit_rate), int64_t(now - last));
  stats->circuit_bucket = fresh;
  stats->last_circ_bucket_refill_ts = now;
}

// A mark lasts the defence period plus up to half of it again, so that
// marked addresses do not all come free at one moment. Periods too short
// for a random extra (under 4 seconds) get none.
time_t cc_mark_length(void)
{
  const int32_t period = dos_cc_defense_time_period;
  if (period / 2 <= 1)
    return period;
  return time_t(period) + crypto_rand_int_range(1, unsigned(period / 2));
}

}  // namespace

// Since start-up; the daemon never resets them.
uint64_t cc_num_rejected_cells = 0;
uint32_t cc_num_marked_addrs = 0;
uint64_t conn_num_addr_rejected = 0;
uint64_t num_single_hop_client_refused = 0;

void dos_init(void)
{
  set_dos_parameters(nullptr);
}

void dos_free_all(void)
{
  dos_cc_enabled = 0;
  dos_conn_enabled = 0;
}

void dos_consensus_has_changed(const networkstatus_t *ns)
{
  if (!public_server_mode(get_options()))
    return;
  set_dos_parameters(ns);
}

int dos_enabled(void)
{
  return dos_cc_enabled || dos_conn_enabled;
}

void dos_cc_new_create_cell(channel_t *chan)
{
  zub_require(chan);
  if (!dos_cc_enabled)
    return;
  clientmap_entry_t *ent = client_entry_of(chan);
  if (!ent)
    return;
  cc_client_stats_t *stats = &ent->dos_stats.cc_stats;
  cc_refill_bucket(stats, &ent->addr);
  if (stats->circuit_bucket > 0)
    stats->circuit_bucket--;
  if (stats->circuit_bucket == 0 &&
      ent->dos_stats.concurrent_count >= dos_cc_min_concurrent_conn) {
    if (stats->marked_until_ts == 0) {
      log_debug(LD_DOS, "Detected circuit creation DoS by address: %s", fmt_addr(&ent->addr));
      cc_num_marked_addrs++;
    }
    stats->marked_until_ts = approx_time() + cc_mark_length();
  }
}

dos_cc_defense_type_t dos_cc_get_defense_type(channel_t *chan)
{
  zub_require(chan);
  if (!dos_cc_enabled)
    return DOS_CC_DEFENSE_NONE;
  const clientmap_entry_t *ent = client_entry_of(chan);
  if (!ent || ent->dos_stats.cc_stats.marked_until_ts < approx_time())
    return DOS_CC_DEFENSE_NONE;
  cc_num_rejected_cells++;
  return dos_cc_defense_type;
}

dos_conn_defense_type_t dos_conn_addr_get_defense_type(const zub_addr_t *addr)
{
  zub_require(addr);
  if (!dos_conn_enabled)
    return DOS_CONN_DEFENSE_NONE;
  const clientmap_entry_t *ent = geoip_lookup_client(addr, nullptr, GEOIP_CLIENT_CONNECT);
  // Only connections already open count, and exactly the maximum passes.
  if (!ent || ent->dos_stats.concurrent_count <= dos_conn_max_concurrent_count)
    return DOS_CONN_DEFENSE_NONE;
  conn_num_addr_rejected++;
  return dos_conn_defense_type;
}

void dos_new_client_conn(or_connection_t *or_conn)
{
  zub_require(or_conn);
  if (!dos_enabled() || nodelist_probably_contains_address(&or_conn->real_addr))
    return;
  // Opening the channel records the client first.
  clientmap_entry_t *ent = geoip_lookup_client(&or_conn->real_addr, nullptr, GEOIP_CLIENT_CONNECT);
  if (zub_bug_if(!ent))
    return;
  ent->dos_stats.concurrent_count++;
  or_conn->tracked_for_dos_mitigation = 1;
  log_debug(LD_DOS, "Client address %s has now %" PRIu32 " concurrent connections.",
            fmt_addr(&or_conn->real_addr), ent->dos_stats.concurrent_count);
}

void dos_close_client_conn(const or_connection_t *or_conn)
{
  zub_require(or_conn);
  if (!or_conn->tracked_for_dos_mitigation)
    return;
  clientmap_entry_t *ent = geoip_lookup_client(&or_conn->real_addr, nullptr, GEOIP_CLIENT_CONNECT);
  if (!ent)
    return;
  if (zub_bug_if(ent->dos_stats.concurrent_count == 0))
    return;
  ent->dos_stats.concurrent_count--;
  log_debug(LD_DOS,
            "Client address %s has lost a connection. Concurrent connections are now at %" PRIu32,
            fmt_addr(&or_conn->real_addr), ent->dos_stats.concurrent_count);
}

void dos_geoip_entry_about_to_free(const clientmap_entry_t *ent)
{
  zub_require(ent);
  if (ent->dos_stats.concurrent_count == 0)
    return;
  SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn) {
    if (conn->type != CONN_TYPE_OR)
      continue;
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (zub_addr_compare(&or_conn->real_addr, &ent->addr, CMP_EXACT) == 0)
      or_conn->tracked_for_dos_mitigation = 0;
  }
  SMARTLIST_FOREACH_END(conn);
}

int dos_should_refuse_single_hop_client(void)
{
  const or_options_t *o = get_options();
  if (!public_server_mode(o))
    return 0;
  if (o->DoSRefuseSingleHopClientRendezvous != -1)
    return o->DoSRefuseSingleHopClientRendezvous;
  return networkstatus_get_param(nullptr, "DoSRefuseSingleHopClientRendezvous", 0, 0, 1);
}

void dos_note_refuse_single_hop_client(void)
{
  num_single_hop_client_refused++;
}

void dos_log_heartbeat(void)
{
  char killed[64], cc[96], conn[64], single[64] = "";
  snprintf(killed, sizeof(killed), " %" PRIu64 " circuits killed with too many cells.",
           stats_n_circ_max_cell_reached);
  if (dos_cc_enabled)
    snprintf(cc, sizeof(cc), " %" PRIu64 " circuits rejected, %" PRIu32 " marked addresses.",
             cc_num_rejected_cells, cc_num_marked_addrs);
  else
    snprintf(cc, sizeof(cc), " [cc not enabled]");
  if (dos_conn_enabled)
    snprintf(conn, sizeof(conn), " %" PRIu64 " connections closed.", conn_num_addr_rejected);
  else
    snprintf(conn, sizeof(conn), " [conn not enabled]");
  if (dos_should_refuse_single_hop_client())
    snprintf(single, sizeof(single), " %" PRIu64 " single hop clients refused.",
             num_single_hop_client_refused);
  log_notice(LD_HEARTBEAT, "DoS mitigation since startup:%s%s%s%s", killed, cc, conn, single);
}
