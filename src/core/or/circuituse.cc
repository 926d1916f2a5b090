#include "core/or/circuituse.h"

#include <strings.h>

#include <cinttypes>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "feature/control/control_events.h"
#include "feature/hs_common/hs_common.h"
#include "feature/relay/routermode.h"
#include "core/or/relay.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"

void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle)
{
  // A relay's operator needs to know more urgently than a client's.
  const int severity = server_mode(get_options()) ? LOG_WARN : LOG_NOTICE;
  if (was_idle) {
    log_fn(severity, LD_GENERAL,
           "Zub has been idle for %" PRId64 " seconds; assuming established circuits no longer "
           "work.",
           seconds_elapsed);
  } else {
    log_fn(severity, LD_GENERAL,
           "Your system clock just jumped %" PRId64 " seconds %s; assuming established circuits "
           "no longer work.",
           seconds_elapsed >= 0 ? seconds_elapsed : -seconds_elapsed,
           seconds_elapsed >= 0 ? "forward" : "backward");
  }
  control_event_general_status(LOG_WARN, "CLOCK_JUMPED TIME=%" PRId64 " IDLE=%d", seconds_elapsed,
                               was_idle ? 1 : 0);
  note_that_we_maybe_cant_complete_circuits();
  control_event_client_status(severity, "CIRCUIT_NOT_ESTABLISHED REASON=%s", "CLOCK_JUMPED");
  circuit_mark_all_unused_circs();
  circuit_mark_all_dirty_circs_as_unusable();
  if (seconds_elapsed < 0)
    reset_all_main_loop_timers();
}

int hostname_in_track_host_exits(const or_options_t *options, const char *address)
{
  if (!options->TrackHostExits)
    return 0;
  SMARTLIST_FOREACH_BEGIN (options->TrackHostExits, const char *, cp) {
    if (cp[0] == '.') {
      // ".example.com" covers the domain and everything under it.
      if (cp[1] == '\0' || !strcasecmpend(address, cp) || !strcasecmp(address, cp + 1))
        return 1;
    } else if (!strcasecmp(cp, address)) {
      return 1;
    }
  } SMARTLIST_FOREACH_END(cp);
  return 0;
}

namespace {

// Unlinks `conn` from the singly linked stream list at `head`; whether it
// was there.
bool unlink_stream(edge_connection_t **head, const edge_connection_t *conn)
{
  for (edge_connection_t **at = head; *at; at = &(*at)->next_stream) {
    if (*at == conn) {
      *at = conn->next_stream;
      return true;
    }
  }
  return false;
}

}  // namespace

void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn)
{
  zub_require(circ);
  zub_require(conn);
  if (conn->base_.type == CONN_TYPE_AP)
    EDGE_TO_ENTRY_CONN(conn)->may_use_optimistic_data = 0;
  conn->cpath_layer = nullptr;
  conn->on_circuit = nullptr;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    if (unlink_stream(&TO_ORIGIN_CIRCUIT(circ)->p_streams, conn)) {
      log_debug(LD_APP, "Removing stream %d from circ %u", conn->stream_id,
                unsigned(circ->n_circ_id));
      // A service's limit of streams per rendezvous circuit counts the
      // streams still on it.
      if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED)
        hs_dec_rdv_stream_counter(TO_ORIGIN_CIRCUIT(circ));
      return;
    }
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (unlink_stream(&or_circ->n_streams, conn) ||
        unlink_stream(&or_circ->resolving_streams, conn))
      return;
  }
  log_warn(LD_BUG, "Edge connection not in circuit's list.");
  zub_unreachable_once();
}

void circuit_remove_handled_ports(smartlist_t *needed_ports)
{
  for (int i = 0; i < smartlist_len(needed_ports); ++i) {
    auto *port = static_cast<uint16_t *>(smartlist_get(needed_ports, i));
    zub_require(*port);
    if (circuit_stream_is_being_handled(nullptr, *port, 2)) {
      log_debug(LD_CIRC, "Port %d is already being handled; removing.", *port);
      smartlist_del(needed_ports, i--);
      zub_free(port);
    } else {
      log_debug(LD_CIRC, "Port %d is not handled.", *port);
    }
  }
}

namespace {

// Adds a relay body of `len` bytes to the delivered count and the rest of
// the cell's body to the overhead, both saturating.
void count_valid_data(uint32_t *delivered, uint32_t *overhead, uint16_t len)
{
  if (zub_bug_if(len > RELAY_PAYLOAD_SIZE))
    return;
  auto add = [](uint32_t *counter, uint32_t n) {
    *counter = *counter > UINT32_MAX - n ? UINT32_MAX : *counter + n;
  };
  add(delivered, len);
  add(overhead, RELAY_PAYLOAD_SIZE - len);
}

}  // namespace

void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len)
{
  if (!circ)
    return;
  count_valid_data(&circ->n_delivered_written_circ_bw, &circ->n_overhead_written_circ_bw,
                   relay_body_len);
}

void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len)
{
  if (!circ)
    return;
  count_valid_data(&circ->n_delivered_read_circ_bw, &circ->n_overhead_read_circ_bw,
                   relay_body_len);
}
