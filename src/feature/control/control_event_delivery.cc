// Subscriptions and delivery: SETEVENTS, the union of the controllers'
// masks with what follows from it, the flush of the event queue on the
// main thread, and the once-a-second events.
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "feature/control/control.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// Null until control_initialize_event_queue() finds an event base. While it is null,
// control_schedule_event_flush() does nothing and queued events wait for a direct call of
// queued_events_flush_all().
mainloop_event_t *flush_queued_events_event = nullptr;
// Byte totals at the last reading. control_get_bytes_rw_last_sec() subtracts them from the current
// totals and then moves them forward.
uint64_t stats_prev_n_read = 0;
uint64_t stats_prev_n_written = 0;

void flush_queued_events_cb(mainloop_event_t *, void *)
{
  queued_events_flush_all(0);
}

// Log severities of the log events' codes.
int event_to_log_severity(int event)
{
  switch (event) {
    case EVENT_DEBUG_MSG: return LOG_DEBUG;
    case EVENT_INFO_MSG: return LOG_INFO;
    case EVENT_NOTICE_MSG: return LOG_NOTICE;
    case EVENT_WARN_MSG: return LOG_WARN;
    case EVENT_ERR_MSG: return LOG_ERR;
    default: return -1;
  }
}

void clear_circ_bw_fields(void)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, ocirc) {
    ocirc->n_read_circ_bw = ocirc->n_written_circ_bw = 0;
    ocirc->n_delivered_read_circ_bw = ocirc->n_delivered_written_circ_bw = 0;
    ocirc->n_overhead_read_circ_bw = ocirc->n_overhead_written_circ_bw = 0;
  }
  SMARTLIST_FOREACH_END(ocirc);
}

}  // namespace

void control_schedule_event_flush(void)
{
  if (flush_queued_events_event)
    mainloop_event_activate(flush_queued_events_event);
}

int control_initialize_event_queue(void)
{
  control_events_init_queue();
  // The queue above is created even without an event base; a later call can still add the flush
  // event, and one that exists is kept.
  if (!flush_queued_events_event && zub_libevent_get_base()) {
    flush_queued_events_event = mainloop_event_new(flush_queued_events_cb, nullptr);
    zub_require(flush_queued_events_event);
  }
  return 0;
}

// Writes the queue into the output buffers of the open controllers whose own mask holds the
// event's bit. With force set it also flushes those connections before returning, instead of
// leaving that to the main loop.
void queued_events_flush_all(int force)
{
  // Log messages held by the log module become events first.
  flush_pending_log_callbacks();
  if (!control_events_queue_exists())
    return;

  smartlist_t *controllers = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->type == CONN_TYPE_CONTROL && !conn->marked_for_close &&
        conn->state == CONTROL_CONN_STATE_OPEN)
      smartlist_add(controllers, TO_CONTROL_CONN(conn));
  }
  SMARTLIST_FOREACH_END(conn);

  // Raised before the queue is taken and lowered last: writing to a connection may log or emit,
  // and such events would otherwise land in the fresh queue and ask for another flush.
  control_events_set_blocked(1);
  smartlist_t *queued = control_events_take_queue();
  if (queued) {
    SMARTLIST_FOREACH_BEGIN (queued, queued_event_t *, ev) {
      // Bit and length are worked out once per event, since the same text may go to several
      // controllers. An event whose subscribers have gone is still freed below, and so dropped.
      const uint64_t bit = EVENT_MASK_(ev->event);
      const size_t msg_len = strlen(ev->msg);
      SMARTLIST_FOREACH_BEGIN (controllers, control_connection_t *, control) {
        if (control->event_mask & bit)
          connection_buf_add(ev->msg, msg_len, &control->base_);
      }
      SMARTLIST_FOREACH_END(control);
      queued_event_free_(ev);
    }
    SMARTLIST_FOREACH_END(ev);
    smartlist_free(queued);
  }
  if (force) {
    SMARTLIST_FOREACH(controllers, control_connection_t *, control,
                      connection_flush(&control->base_));
  }
  smartlist_free(controllers);
  control_events_set_blocked(0);
}

// Narrows the log callback to the span between the least and the most severe subscribed level.
// With INFO and WARN subscribed, NOTICE messages reach control_event_logmsg() too, which drops
// them as log events by its own mask check. Both loops rely on the codes running in order from
// debug to err.
void control_adjust_event_log_severity(void)
{
  // The start values are crossed: with no log event subscribed, min stays above max and the last
  // branch asks for LOG_ERR alone. With just STATUS_GENERAL subscribed the span becomes NOTICE to
  // ERR.
  int min_log_event = EVENT_ERR_MSG, max_log_event = EVENT_DEBUG_MSG;
  for (int i = EVENT_DEBUG_MSG; i <= EVENT_ERR_MSG; ++i) {
    if (control_event_is_interesting(i)) {
      min_log_event = i;
      break;
    }
  }
  for (int i = EVENT_ERR_MSG; i >= EVENT_DEBUG_MSG; --i) {
    if (control_event_is_interesting(i)) {
      max_log_event = i;
      break;
    }
  }
  // Bug messages become STATUS_GENERAL events: those of notice and worse
  // must reach the sink.
  if (control_event_is_interesting(EVENT_STATUS_GENERAL)) {
    if (min_log_event > EVENT_NOTICE_MSG)
      min_log_event = EVENT_NOTICE_MSG;
    if (max_log_event < EVENT_ERR_MSG)
      max_log_event = EVENT_ERR_MSG;
  }
  auto change = control_hooks()->change_callback_log_severity.get_or(change_callback_log_severity);
  if (min_log_event <= max_log_event)
    change(event_to_log_severity(min_log_event), event_to_log_severity(max_log_event),
           control_event_logmsg);
  else
    change(LOG_ERR, LOG_ERR, control_event_logmsg);
}

void control_update_global_event_mask(void)
{
  const uint64_t old_mask = control_events_get_global_mask();
  uint64_t new_mask = 0;
  smartlist_t *conns = get_connection_array();
  SMARTLIST_FOREACH_BEGIN (conns, connection_t *, conn) {
    if (conn->type == CONN_TYPE_CONTROL && conn->state == CONTROL_CONN_STATE_OPEN)
      new_mask |= TO_CONTROL_CONN(conn)->event_mask;
  }
  SMARTLIST_FOREACH_END(conn);
  // Stored before the severity is adjusted, because control_adjust_event_log_severity() reads the
  // new mask through control_event_is_interesting().
  control_events_set_global_mask(new_mask);

  control_adjust_event_log_severity();

  const uint64_t turned_on = new_mask & ~old_mask;
  // Counters restart when their event is turned on, so the first event
  // covers only the time since.
  if (turned_on & EVENT_MASK_(EVENT_STREAM_BANDWIDTH_USED)) {
    SMARTLIST_FOREACH_BEGIN (conns, connection_t *, conn) {
      if (conn->type == CONN_TYPE_AP) {
        edge_connection_t *edge = TO_EDGE_CONN(conn);
        edge->n_read = edge->n_written = 0;
      }
    }
    SMARTLIST_FOREACH_END(conn);
  }
  if (turned_on & EVENT_MASK_(EVENT_CIRC_BANDWIDTH_USED))
    clear_circ_bw_fields();
  if (turned_on & EVENT_MASK_(EVENT_BANDWIDTH_USED)) {
    // Called for its side effect of moving the stored totals forward; the two values are dropped.
    uint64_t r, w;
    control_get_bytes_rw_last_sec(&r, &w);
  }
  // The timer is touched when the union gains its first per-second event or loses its last one.
  // Swapping one such event for another leaves it alone.
  if (((old_mask & EVENT_MASK_PER_SECOND_) != 0) != ((new_mask & EVENT_MASK_PER_SECOND_) != 0))
    reschedule_per_second_timer();
}

// The list replaces the old subscription whole, so an empty body unsubscribes from everything. One
// unknown name rejects the command and leaves the mask as it was, whatever valid names came before
// it.
int handle_control_setevents(control_connection_t *conn, uint32_t, const char *body)
{
  uint64_t event_mask = 0;
  smartlist_t *words = smartlist_new();
  smartlist_split_string(words, body, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  const char *unknown = nullptr;
  SMARTLIST_FOREACH_BEGIN (words, const char *, word) {
    if (!zub_strcasecmp(word, "EXTENDED") || !zub_strcasecmp(word, "AUTHDIR_NEWDESCS")) {
      log_warn(LD_CONTROL, "The \"%s\" SETEVENTS argument is no longer supported.", word);
      continue;
    }
    const control_event_t *row = control_event_table;
    while (row->event_name && zub_strcasecmp(word, row->event_name))
      ++row;
    if (!row->event_name) {
      unknown = word;
      break;
    }
    event_mask |= EVENT_MASK_(row->event_code);
  }
  SMARTLIST_FOREACH_END(word);

  // The unknown name points into the word list, so the reply has to be written before the words
  // are freed.
  if (unknown) {
    connection_printf_to_buf(conn, "552 Unrecognized event \"%s\"\r\n", unknown);
  } else {
    conn->event_mask = event_mask;
    control_update_global_event_mask();
    send_control_done(conn);
  }
  SMARTLIST_FOREACH(words, char *, cp, zub_free(cp));
  smartlist_free(words);
  return 0;
}

// A reading uses up the difference: totals of 1000 and then 1500 give 500, and another call with
// no traffic in between gives 0. An extra caller would therefore take bytes away from the next BW
// event.
void control_get_bytes_rw_last_sec(uint64_t *n_read, uint64_t *n_written)
{
  const uint64_t r = get_bytes_read(), w = get_bytes_written();
  *n_read = r - stats_prev_n_read;
  *n_written = w - stats_prev_n_written;
  stats_prev_n_read = r;
  stats_prev_n_written = w;
}

void control_per_second_events(void)
{
  if (!control_any_per_second_event_enabled())
    return;
  uint64_t bytes_read, bytes_written;
  // Read once per tick, whichever per-second event is enabled, so the bandwidth history gets its
  // sample even if BW itself has no subscriber.
  control_get_bytes_rw_last_sec(&bytes_read, &bytes_written);
  control_event_bandwidth_used(uint32_t(bytes_read), uint32_t(bytes_written));
  if (control_event_is_interesting(EVENT_STREAM_BANDWIDTH_USED))
    control_event_stream_bandwidth_used();
  control_event_conn_bandwidth_used();
  if (control_event_is_interesting(EVENT_CIRC_BANDWIDTH_USED))
    control_event_circ_bandwidth_used();
  control_event_circuit_cell_stats();
}

void control_event_delivery_free_all(void)
{
  mainloop_event_free(flush_queued_events_event);
  stats_prev_n_read = stats_prev_n_written = 0;
}
