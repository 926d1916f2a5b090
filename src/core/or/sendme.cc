/*
 * Keeps the credit windows for cells in both directions. As cells are delivered, the two
 * consider-sending functions top up a low deliver window and send a SENDME for each increment. An
 * arriving SENDME goes to one of the two process functions, which refuse it if the package window
 * has no room for a full increment, and otherwise raise the window and let streams package again.
 * The raise has to come before circuit_resume_edge_reading, whose rounds end once
 * circuit_consider_stop_edge_reading finds the window at zero. The random generator shared by the
 * whole process decides only which stream goes first.
 */
#include "core/or/sendme.h"

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/intmath/weakrng.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"

namespace {

// Until stream_choice_seed_weak_rng runs, the state is this constant and the sequence of choices
// is the same in every process.
zub_weak_rng_t stream_choice_rng = {0x5eed};

// The streams a circuit's window feeds: the origin's towards its hops, a
// relay's exit streams.
edge_connection_t *streams_of(circuit_t *circ)
{
  return CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->p_streams
                                 : TO_OR_CIRCUIT(circ)->n_streams;
}

// The queue those streams fill.
const cell_queue_t *queue_fed_by_streams(circuit_t *circ)
{
  return CIRCUIT_IS_ORIGIN(circ) ? &circ->n_chan_cells : &TO_OR_CIRCUIT(circ)->p_chan_cells;
}

// Tests only the stream's own state and hop. The circuit's or hop's window is checked separately,
// after each stream has packaged. A null layer_hint accepts streams of every hop.
bool may_package(const edge_connection_t *conn, const crypt_path_t *layer_hint)
{
  return !conn->base_.marked_for_close && conn->package_window > 0 &&
         (!layer_hint || conn->cpath_layer == layer_hint);
}

bool has_input(const edge_connection_t *conn)
{
  return connection_get_inbuf_len(&conn->base_) > 0;
}

}  // namespace

void stream_choice_seed_weak_rng(void)
{
  crypto_seed_weak_rng(&stream_choice_rng);
}

// Reading stops only when the window is at zero or below, so a window of 1 still lets a cell out.
// The call has a side effect besides its answer: on 1, the streams have already been told to stop.
int circuit_consider_stop_edge_reading(circuit_t *circ, crypt_path_t *layer_hint)
{
  if (!layer_hint) {
    log_debug(LD_EDGE, "considering circ->package_window %d", circ->package_window);
    if (circ->package_window > 0)
      return 0;
    log_debug(LD_EDGE, "yes, not-at-origin. stopped.");
    for (edge_connection_t *conn = TO_OR_CIRCUIT(circ)->n_streams; conn; conn = conn->next_stream)
      connection_stop_reading(&conn->base_);
    return 1;
  }
  log_debug(LD_APP, "considering layer_hint->package_window %d", layer_hint->package_window);
  if (layer_hint->package_window > 0)
    return 0;
  log_debug(LD_APP, "yes, at-origin. stopped.");
  for (edge_connection_t *conn = TO_ORIGIN_CIRCUIT(circ)->p_streams; conn;
       conn = conn->next_stream) {
    // Each hop has its own window, so streams that end at another hop keep reading.
    if (conn->cpath_layer == layer_hint)
      connection_stop_reading(&conn->base_);
  }
  return 1;
}

void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint)
{
  // The window was raised before this call, so returning here loses no credit, but the streams
  // stay stopped until something resumes them again.
  if (circuit_queue_streams_are_blocked(circ)) {
    log_debug(layer_hint ? LD_APP : LD_EDGE, "Too big queue, no resuming");
    return;
  }
  log_debug(layer_hint ? LD_APP : LD_EDGE, "resuming");
  edge_connection_t *first = streams_of(circ);
  if (!first)
    return;

  // What the window allows, but no more than keeps the queue under its
  // high mark.
  int budget = circ->package_window;
  const int room = CELL_QUEUE_HIGHWATER_SIZE - queue_fed_by_streams(circ)->n;
  if (room < budget)
    budget = room;
  if (budget < 0)
    budget = 0;

  // Each stream is the first with the same chance: the k-th replaces the
  // choice with probability 1/k.
  edge_connection_t *chosen = first;
  // With three streams, the second replaces the first with chance 1/2 and the third replaces
  // either with chance 1/3, which leaves each of them at 1/3. The first pass always yields 0, so a
  // single stream is always chosen.
  int n_seen = 0;
  for (edge_connection_t *conn = first; conn; conn = conn->next_stream) {
    if (zub_weak_random_range(&stream_choice_rng, ++n_seen) == 0)
      chosen = conn;
  }

  // Every stream once, from the chosen one round to the one before it.
  auto for_each_from_chosen = [&](auto &&fn) {
    for (edge_connection_t *conn = chosen; conn; conn = conn->next_stream)
      if (!fn(conn))
        return;
    for (edge_connection_t *conn = first; conn != chosen; conn = conn->next_stream)
      if (!fn(conn))
        return;
  };

  // Every eligible stream starts reading, even one with nothing buffered, but only those with
  // waiting input count towards the division into shares.
  int n_packaging = 0;
  for_each_from_chosen([&](edge_connection_t *conn) {
    if (may_package(conn, layer_hint)) {
      connection_start_reading(&conn->base_);
      if (has_input(conn))
        ++n_packaging;
    }
    return true;
  });

  // Rounds of equal shares, until the budget is spent or nobody has input.
  while (n_packaging > 0) {
    // Rounded up, so that a budget of 2 among 3 streams gives 1 each rather than 0, which would
    // end the rounds with nothing sent. A round may therefore overshoot: a budget of 10 among 3
    // gives 4 each, up to 12 cells.
    const int share = (budget + n_packaging - 1) / n_packaging;
    int packaged = 0;
    int left_over = 0;
    bool circuit_full = false;
    for_each_from_chosen([&](edge_connection_t *conn) {
      if (!may_package(conn, layer_hint))
        return true;
      // Goes in as the stream's share and comes back as the part not used, so the difference below
      // is what was packaged.
      int max_cells = share;
      if (connection_edge_package_raw_inbuf(conn, 1, &max_cells) < 0)
        connection_mark_for_close(&conn->base_);
      packaged += share - max_cells;
      if (has_input(conn))
        ++left_over;
      // Checked after each stream, since one share can use up the window. The call has then also
      // stopped the streams that were started above, and the rest of the round is skipped.
      if (circuit_consider_stop_edge_reading(circ, layer_hint)) {
        circuit_full = true;
        return false;
      }
      return true;
    });
    // A round that packaged nothing must end the loop, or streams that have input but cannot send
    // it would keep it spinning. The test against the budget also keeps the subtraction below
    // above zero.
    if (circuit_full || packaged == 0 || packaged >= budget || left_over == 0)
      return;
    // With a budget of 10, if three streams package 4, 1 and 1 and only the first has input left,
    // the next round offers it a share of 4.
    budget -= packaged;
    n_packaging = left_over;
  }
}

void circuit_consider_sending_sendme(circuit_t *circ, crypt_path_t *layer_hint)
{
  int *window = layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
  // A window at 900 owes one SENDME and returns to 1000; one at 800 owes two. At 901 nothing is
  // due yet.
  while (*window <= CIRCWINDOW_START - CIRCWINDOW_INCREMENT) {
    log_debug(LD_CIRC, "Queuing circuit sendme.");
    *window += CIRCWINDOW_INCREMENT;
    if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_SENDME, nullptr, 0, layer_hint) < 0)
      return;  // the circuit is closed
  }
}

void connection_edge_consider_sending_sendme(edge_connection_t *conn)
{
  // An application that does not read gets no more than it has.
  if (connection_outbuf_too_full(&conn->base_))
    return;
  if (!circuit_get_by_edge_conn(conn)) {
    log_info(LD_APP, "No circuit associated with conn. Skipping.");
    return;
  }
  // Nothing is lost when an earlier check returns: the window stays low, and the next call sends
  // every SENDME that has become due since.
  while (conn->deliver_window <= STREAMWINDOW_START - STREAMWINDOW_INCREMENT) {
    log_debug(LD_APP, "Outbuf %d, Queuing stream sendme.",
              int(connection_get_outbuf_len(&conn->base_)));
    conn->deliver_window += STREAMWINDOW_INCREMENT;
    if (connection_edge_send_command(conn, RELAY_COMMAND_SENDME, nullptr, 0) < 0) {
      log_warn(LD_APP, "connection_edge_send_command failed. Skipping.");
      return;
    }
  }
}

int sendme_process_circuit_level(crypt_path_t *layer_hint, circuit_t *circ)
{
  if (layer_hint) {
    // One SENDME gives back 100 cells, so it is valid only at 900 or below; at 901 it would lift
    // the window past 1000. The refused window is left unchanged.
    if (layer_hint->package_window > CIRCWINDOW_START - CIRCWINDOW_INCREMENT) {
      static ratelim_t exit_warn_limit = RATELIM_INIT(600);
      log_fn_ratelim(&exit_warn_limit, LOG_WARN, LD_PROTOCOL,
                     "Unexpected sendme cell from exit relay. Closing circ.");
      return -END_CIRC_REASON_ZUBPROTOCOL;
    }
    layer_hint->package_window += CIRCWINDOW_INCREMENT;
    log_debug(LD_APP, "circ-level sendme at origin, packagewindow %d.",
              layer_hint->package_window);
    circuit_resume_edge_reading(circ, layer_hint);
    return 0;
  }
  if (circ->package_window > CIRCWINDOW_START - CIRCWINDOW_INCREMENT) {
    static ratelim_t client_warn_limit = RATELIM_INIT(600);
    log_fn_ratelim(&client_warn_limit, get_protocol_warning_severity_level(), LD_PROTOCOL,
                   "Unexpected sendme cell from client. Closing circ (window %d).",
                   circ->package_window);
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  circ->package_window += CIRCWINDOW_INCREMENT;
  log_debug(LD_EDGE, "circ-level sendme at non-origin, packagewindow %d.", circ->package_window);
  circuit_resume_edge_reading(circ, nullptr);
  return 0;
}

int sendme_process_stream_level(edge_connection_t *conn, circuit_t *circ)
{
  if (conn->package_window > STREAMWINDOW_START - STREAMWINDOW_INCREMENT) {
    static ratelim_t stream_warn_limit = RATELIM_INIT(600);
    log_fn_ratelim(&stream_warn_limit, get_protocol_warning_severity_level(), LD_PROTOCOL,
                   "Unexpected stream sendme cell. Closing circ (window %d).",
                   conn->package_window);
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  conn->package_window += STREAMWINDOW_INCREMENT;
  log_debug(CIRCUIT_IS_ORIGIN(circ) ? LD_APP : LD_EDGE, "stream-level sendme, packagewindow now %d.",
            conn->package_window);
  // The credit is kept even when the queue is too full, so only the reading is put off.
  if (circuit_queue_streams_are_blocked(circ))
    return 0;
  connection_start_reading(&conn->base_);
  if (connection_edge_package_raw_inbuf(conn, 1, nullptr) < 0)
    connection_mark_for_close(&conn->base_);
  return 0;
}
