// The controller events: the queue any thread fills, the emitters of
// circuits, streams, links, bandwidth, directory documents, guards and
// onion-service descriptors, the status events with the bootstrap tracker,
// and the log messages, signals and option changes sent as events.
#include "feature/control/control_events.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "core/or/or_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events_internal.h"
#include "feature/control/control_proto.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"
#include "lib/wallclock/wallclock.h"

// Maps event codes to the names SETEVENTS accepts. handle_control_setevents() walks the rows until
// it meets a null name, so the last row must stay last, and an event without a row cannot be
// subscribed to.
const control_event_t control_event_table[] = {
    {EVENT_CIRCUIT_STATUS, "CIRC"},
    {EVENT_CIRCUIT_STATUS_MINOR, "CIRC_MINOR"},
    {EVENT_STREAM_STATUS, "STREAM"},
    {EVENT_OR_CONN_STATUS, "ORCONN"},
    {EVENT_BANDWIDTH_USED, "BW"},
    {EVENT_DEBUG_MSG, "DEBUG"},
    {EVENT_INFO_MSG, "INFO"},
    {EVENT_NOTICE_MSG, "NOTICE"},
    {EVENT_WARN_MSG, "WARN"},
    {EVENT_ERR_MSG, "ERR"},
    {EVENT_NEW_DESC, "NEWDESC"},
    {EVENT_ADDRMAP, "ADDRMAP"},
    {EVENT_DESCCHANGED, "DESCCHANGED"},
    {EVENT_NS, "NS"},
    {EVENT_STATUS_GENERAL, "STATUS_GENERAL"},
    {EVENT_STATUS_CLIENT, "STATUS_CLIENT"},
    {EVENT_STATUS_SERVER, "STATUS_SERVER"},
    {EVENT_GUARD, "GUARD"},
    {EVENT_STREAM_BANDWIDTH_USED, "STREAM_BW"},
    {EVENT_CLIENTS_SEEN, "CLIENTS_SEEN"},
    {EVENT_NEWCONSENSUS, "NEWCONSENSUS"},
    {EVENT_BUILDTIMEOUT_SET, "BUILDTIMEOUT_SET"},
    {EVENT_GOT_SIGNAL, "SIGNAL"},
    {EVENT_CONF_CHANGED, "CONF_CHANGED"},
    {EVENT_CONN_BW, "CONN_BW"},
    {EVENT_CELL_STATS, "CELL_STATS"},
    {EVENT_CIRC_BANDWIDTH_USED, "CIRC_BW"},
    {EVENT_TRANSPORT_LAUNCHED, "TRANSPORT_LAUNCHED"},
    {EVENT_HS_DESC, "HS_DESC"},
    {EVENT_HS_DESC_CONTENT, "HS_DESC_CONTENT"},
    {EVENT_NETWORK_LIVENESS, "NETWORK_LIVENESS"},
    {0, nullptr},
};

namespace {
// Function pointers through which the emitters reach connections, circuits and the flush. Those
// read with get_or() have a fallback and the recorder is tested before use; the others are called
// as they are, so they must be set before an event that needs them is raised.
control_events_hooks_t hooks;

// Read by emitters on any thread; written on the main thread only.
std::atomic<uint64_t> global_event_mask{0};

// The lock guards the list and the pending flag; the list is replaced
// whole when the main thread takes it, so the lock is held for a swap.
zub_mutex_t queued_control_events_lock;
// Set once the mutex is initialised and not cleared afterwards: the lock outlives
// control_events_free_queue(), so a late emitter can still take it and find the list gone.
bool queue_lock_ready = false;
smartlist_t *queued_control_events = nullptr;
// 1 from the moment a main-thread event asks for a flush until the queue is taken or freed. It
// keeps a burst of events from scheduling a flush each.
int flush_queued_event_pending = 0;

// Up while this thread queues or delivers events: anything that path
// logs or emits is dropped instead of recursing.
thread_local int block_event_queue_flag = 0;

// Raised by the connection layer while it moves controllers' data, and
// here while a log message is being sent as an event.
int disable_log_messages = 0;

// Tests one bit of the union: code 5 looks at bit 5. The modulus keeps the shift below 64, since
// shifting a 64-bit value by 64 or more is undefined in C++.
inline bool interesting(int event)
{
  return (global_event_mask.load(std::memory_order_relaxed) >> (unsigned(event) % 64)) & 1;
}

void now_tv(struct timeval *tv)
{
  hooks.gettimeofday.get_or(zub_gettimeofday)(tv);
}

// The ISO time with microseconds of now.
struct now_usec {
  // Formats the clock into a buffer inside the object, so the text of a temporary stays valid
  // until the end of the full expression that creates it, such as a whole send_control_event()
  // call.
  now_usec()
  {
    struct timeval tv;
    now_tv(&tv);
    format_iso_time_nospace_usec(text, &tv);
  }
  char text[ISO_TIME_USEC_LEN + 1];
};
}  // namespace

control_events_hooks_t *control_events_hooks(void)
{
  return &hooks;
}

// Clears the hooks that have no fallback as well, so they have to be set again before the next
// event that needs them.
void control_events_hooks_reset(void)
{
  hooks = control_events_hooks_t{};
}

// ---- The queue

int control_event_is_interesting(int event)
{
  return interesting(event);
}

int control_any_per_second_event_enabled(void)
{
  return (global_event_mask.load(std::memory_order_relaxed) & EVENT_MASK_PER_SECOND_) != 0;
}

uint64_t control_events_get_global_mask(void)
{
  return global_event_mask.load(std::memory_order_relaxed);
}

// Relaxed order is enough because the mask guards no other data. An emitter on another thread may
// go by the old mask for a moment; delivery tests each controller's own mask again.
void control_events_set_global_mask(uint64_t mask)
{
  global_event_mask.store(mask, std::memory_order_relaxed);
}

// Accepts null, which queue_control_event_string() passes once the queue has taken the event over.
void queued_event_free_(queued_event_t *ev)
{
  if (!ev)
    return;
  zub_free(ev->msg);
  zub_free(ev);
}

// Has to run before a mask bit is set: queue_control_event_string() takes the lock without looking
// at queue_lock_ready.
void control_events_init_queue(void)
{
  if (!queue_lock_ready) {
    zub_mutex_init_nonrecursive(&queued_control_events_lock);
    queue_lock_ready = true;
  }
  zub_mutex_acquire(&queued_control_events_lock);
  if (!queued_control_events)
    queued_control_events = smartlist_new();
  zub_mutex_release(&queued_control_events_lock);
}

int control_events_queue_exists(void)
{
  if (!queue_lock_ready)
    return 0;
  zub_mutex_acquire(&queued_control_events_lock);
  const int exists = queued_control_events != nullptr;
  zub_mutex_release(&queued_control_events_lock);
  return exists;
}

smartlist_t *control_events_take_queue(void)
{
  if (!queue_lock_ready)
    return nullptr;
  // Allocated before the lock is taken, so that the locked part does no allocation. It is freed
  // again below if there was no queue to replace.
  smartlist_t *fresh = smartlist_new();
  zub_mutex_acquire(&queued_control_events_lock);
  smartlist_t *taken = queued_control_events;
  if (taken)
    queued_control_events = fresh;
  // Cleared under the same lock as the swap: an event added afterwards lands in the new list and
  // can ask for a flush of its own.
  flush_queued_event_pending = 0;
  zub_mutex_release(&queued_control_events_lock);
  if (!taken)
    smartlist_free(fresh);
  return taken;
}

void control_events_free_queue(void)
{
  if (!queue_lock_ready)
    return;
  zub_mutex_acquire(&queued_control_events_lock);
  // The list is detached under the lock and freed outside it. An emitter that gets the lock later
  // finds null and frees its own event.
  smartlist_t *taken = queued_control_events;
  queued_control_events = nullptr;
  flush_queued_event_pending = 0;
  zub_mutex_release(&queued_control_events_lock);
  if (!taken)
    return;
  SMARTLIST_FOREACH(taken, queued_event_t *, ev, queued_event_free_(ev));
  smartlist_free(taken);
}

// Sets the flag and does not count, so raising it twice and lowering it once leaves it down.
void control_events_set_blocked(int blocked)
{
  block_event_queue_flag = blocked;
}

int control_logging_is_disabled(void)
{
  return disable_log_messages != 0;
}

// Touches neither the queue nor the hooks, which have their own functions for that.
void control_events_reset(void)
{
  global_event_mask.store(0, std::memory_order_relaxed);
  disable_log_messages = 0;
}

// Takes ownership of msg on every path: it is freed here if nobody wants the event or the guard is
// up, and otherwise belongs to the queued event. The text is delivered as it stands, so it must
// already carry its CRLF.
void queue_control_event_string(uint16_t event, char *msg)
{
  if (!(control_events_get_global_mask() & EVENT_MASK_(event)) || block_event_queue_flag) {
    zub_free(msg);
    return;
  }
  // Raised before the recorder, the allocation and the locking, so an event raised from within
  // them is dropped at the test above. Without it such an event would try to take the
  // non-recursive lock a second time.
  block_event_queue_flag = 1;
  if (hooks.recorder)
    hooks.recorder(msg);
  auto *ev = static_cast<queued_event_t *>(zub_malloc(sizeof(queued_event_t)));
  ev->event = event;
  ev->msg = msg;

  bool activate = false;
  zub_mutex_acquire(&queued_control_events_lock);
  // Events raised on another thread while the queue is being freed at
  // shutdown have nowhere to go.
  if (queued_control_events) {
    smartlist_add(queued_control_events, ev);
    // Null marks that the queue now owns the event, which turns the free after the unlock into a
    // no-op.
    ev = nullptr;
    // Other threads' events wait for the next flush the main thread starts.
    if (!flush_queued_event_pending && in_main_thread()) {
      flush_queued_event_pending = 1;
      activate = true;
    }
  }
  zub_mutex_release(&queued_control_events_lock);
  block_event_queue_flag = 0;
  queued_event_free_(ev);
  // Called with the lock released and the guard down, so the hook may itself use the queue.
  // Activation was decided under the lock, so one caller does it per pending flush.
  if (activate)
    hooks.schedule_flush();
}

// Queues a copy, so the caller keeps its own text. The mask is tested first to spare the copy when
// nobody listens.
void send_control_event_string(uint16_t event, const char *msg)
{
  zub_require(event >= EVENT_MIN_ && event <= EVENT_MAX_);
  if (!interesting(event))
    return;
  queue_control_event_string(event, zub_strdup(msg));
}

namespace {
// The formatted buffer goes to the queue without another copy and must not be freed here. If
// formatting fails, the event is lost and a warning is logged in its place.
void send_control_event_va(uint16_t event, const char *format, va_list ap)
{
  char *buf = nullptr;
  if (zub_vasprintf(&buf, format, ap) < 0) {
    log_warn(LD_BUG, "Unable to format event for controller.");
    return;
  }
  queue_control_event_string(event, buf);
}
}  // namespace

// Formatting is skipped when no controller wants the event, but the caller's arguments have been
// evaluated by then. That is why emitters whose arguments take work to build test the mask
// themselves first.
void send_control_event(uint16_t event, const char *format, ...)
{
  zub_require(event >= EVENT_MIN_ && event <= EVENT_MAX_);
  if (!interesting(event))
    return;
  va_list ap;
  va_start(ap, format);
  send_control_event_va(event, format, ap);
  va_end(ap);
}

// ---- Circuits

namespace {
// " REASON=..." of a circuit that failed or closed.
std::string circuit_reason_part(int reason_code)
{
  // A code without a name is written with its number, as in UNKNOWN_99. The longest such text,
  // with an 11-character int, takes 20 bytes with its terminator.
  char unknown[32];
  const char *reason = circuit_end_reason_to_control_string(reason_code);
  if (!reason) {
    snprintf(unknown, sizeof(unknown), "UNKNOWN_%d", reason_code);
    reason = unknown;
  }
  // A reason sent by the other side is split in two: the local reason becomes DESTROYED and the
  // named one moves to REMOTE_REASON. The sign is tested first because a negative code has its
  // high bits set and could match the flag by accident.
  if (reason_code > 0 && (reason_code & END_CIRC_REASON_FLAG_REMOTE))
    return std::string(" REASON=DESTROYED REMOTE_REASON=") + reason;
  return std::string(" REASON=") + reason;
}

// Sends "650 <name> <id> <word>[ description]<tail>".
void send_circuit_event(uint16_t event, const char *name, origin_circuit_t *circ,
                        const char *word, const std::string &tail)
{
  // The description is owned here. When it is null or empty the blank before it goes as well, so
  // the line has no double space.
  char *desc = hooks.circuit_describe_status_for_controller(circ);
  send_control_event(event, "650 %s %lu %s%s%s%s\r\n", name,
                     static_cast<unsigned long>(circ->global_identifier), word,
                     desc && *desc ? " " : "", desc ? desc : "", tail.c_str());
  zub_free(desc);
}

// Shared by the purpose change and the cannibalization. The time is read for the latter alone, so
// the former may pass null.
int control_event_circuit_status_minor(origin_circuit_t *circ, circuit_status_minor_event_t e,
                                       int purpose, const struct timeval *tv)
{
  if (!interesting(EVENT_CIRCUIT_STATUS_MINOR))
    return 0;
  const char *word;
  switch (e) {
    case CIRC_MINOR_EVENT_PURPOSE_CHANGED: word = "PURPOSE_CHANGED"; break;
    case CIRC_MINOR_EVENT_CANNIBALIZED: word = "CANNIBALIZED"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status code %d", static_cast<int>(e));
      zub_unreachable_once();
      return 0;
  }
  const uint8_t old = static_cast<uint8_t>(purpose);
  const char *old_purpose = hooks.circuit_purpose_to_controller_string(old);
  const char *old_hs_state = hooks.circuit_purpose_to_controller_hs_state_string(old);
  // The old values go into the tail, while send_circuit_event() describes the circuit as it is
  // now. The event therefore has to be sent after the circuit has changed for the two to differ.
  std::string tail = std::string(" OLD_PURPOSE=") + (old_purpose ? old_purpose : "");
  if (old_hs_state)
    tail += std::string(" OLD_HS_STATE=") + old_hs_state;
  if (e == CIRC_MINOR_EVENT_CANNIBALIZED) {
    char tbuf[ISO_TIME_USEC_LEN + 1];
    format_iso_time_nospace_usec(tbuf, tv);
    tail += std::string(" OLD_TIME_CREATED=") + tbuf;
  }
  send_circuit_event(EVENT_CIRCUIT_STATUS_MINOR, "CIRC_MINOR", circ, word, tail);
  return 0;
}
}  // namespace

int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t tp,
                                 int reason_code)
{
  if (!interesting(EVENT_CIRCUIT_STATUS))
    return 0;
  const char *status;
  switch (tp) {
    case CIRC_EVENT_LAUNCHED: status = "LAUNCHED"; break;
    case CIRC_EVENT_BUILT: status = "BUILT"; break;
    case CIRC_EVENT_EXTENDED: status = "EXTENDED"; break;
    case CIRC_EVENT_FAILED: status = "FAILED"; break;
    case CIRC_EVENT_CLOSED: status = "CLOSED"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status code %d", static_cast<int>(tp));
      zub_unreachable_once();
      return -1;
  }
  // For the other states the reason code is ignored, whatever the caller passes.
  const bool ended = tp == CIRC_EVENT_FAILED || tp == CIRC_EVENT_CLOSED;
  send_circuit_event(EVENT_CIRCUIT_STATUS, "CIRC", circ, status,
                     ended ? circuit_reason_part(reason_code) : std::string());
  return 0;
}

int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose)
{
  return control_event_circuit_status_minor(circ, CIRC_MINOR_EVENT_PURPOSE_CHANGED, old_purpose,
                                            nullptr);
}

int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_tv_created)
{
  return control_event_circuit_status_minor(circ, CIRC_MINOR_EVENT_CANNIBALIZED, old_purpose,
                                            old_tv_created);
}

// ---- Streams

int write_stream_target_to_buf(entry_connection_t *conn, char *buf, size_t len)
{
  // Emptied first so that a caller who ignores the result, as control_event_stream_status() does,
  // still holds a terminated string after a failure. With a length of 0 there is no byte to write.
  if (len)
    buf[0] = '\0';
  if (!conn->socks_request)
    return -1;
  const edge_connection_t *edge = &conn->edge_;
  // A chosen exit takes precedence over the onion suffix. Address example.com with exit relay1 and
  // port 80 gives "example.com.relay1.exit:80"; an onion stream with address abc and no chosen
  // exit gives "abc.onion:80".
  const bool onion = edge->rend_data || edge->hs_ident;
  std::string exit;
  if (conn->chosen_exit_name)
    exit = std::string(".") + conn->chosen_exit_name + ".exit";
  const int n = snprintf(buf, len, "%s%s%s:%d", conn->socks_request->address, exit.c_str(),
                         !conn->chosen_exit_name && onion ? ".onion" : "",
                         int(conn->socks_request->port));
  // snprintf returns the length it wanted, without the terminator, so in a 256-byte buffer a
  // target of 256 characters is already too long. It is cleared, since a cut-off host name would
  // read as a different one.
  if (n < 0 || size_t(n) >= len) {
    if (len)
      buf[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {
// The meaning of the code depends on the event: an end reason for the three failing or closing
// states, the source of the mapping for REMAP. Zero, or another state, gives an empty string.
std::string stream_reason_part(stream_status_event_t tp, int reason_code)
{
  if (!reason_code)
    return {};
  if (tp == STREAM_EVENT_FAILED || tp == STREAM_EVENT_CLOSED ||
      tp == STREAM_EVENT_FAILED_RETRIABLE) {
    const char *reason = stream_end_reason_to_control_string(reason_code);
    const std::string text =
        reason ? std::string(reason) : "UNKNOWN_" + std::to_string(reason_code);
    // With the remote flag the line reads REASON=END REMOTE_REASON=X, and without it REASON=X,
    // where X is the same looked-up text.
    if (reason_code & END_STREAM_REASON_FLAG_REMOTE)
      return " REASON=END REMOTE_REASON=" + text;
    return " REASON=" + text;
  }
  if (tp == STREAM_EVENT_REMAP) {
    switch (reason_code) {
      case REMAP_STREAM_SOURCE_CACHE: return " SOURCE=CACHE";
      case REMAP_STREAM_SOURCE_EXIT: return " SOURCE=EXIT";
      default: return " REASON=UNKNOWN_" + std::to_string(reason_code);
    }
  }
  return {};
}

// Gives a purpose for the two events that announce a stream. Without use_begindir a NEW stream
// counts as the user's; with it the linked directory connection decides, and one that is absent or
// is no upload gives DIR_FETCH.
const char *stream_purpose_part(const entry_connection_t *conn, stream_status_event_t tp)
{
  if (tp == STREAM_EVENT_NEW_RESOLVE)
    return " PURPOSE=DNS_REQUEST";
  if (tp != STREAM_EVENT_NEW)
    return "";
  if (!conn->use_begindir)
    return " PURPOSE=USER";
  const connection_t *linked = conn->edge_.base_.linked_conn;
  if (linked && linked->type == CONN_TYPE_DIR && DIR_PURPOSE_IS_UPLOAD(int(linked->purpose)))
    return " PURPOSE=DIR_UPLOAD";
  return " PURPOSE=DIR_FETCH";
}
}  // namespace

int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code)
{
  if (!interesting(EVENT_STREAM_STATUS))
    return 0;
  // The flag says that a CLOSED event for this stream has gone out already; without this test
  // controllers would see it close twice.
  if (tp == STREAM_EVENT_CLOSED && (reason_code & END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED))
    return 0;
  // The target is built from the SOCKS request, so an event without one could not name where the
  // stream goes.
  if (zub_bug_if(!conn->socks_request))
    return 0;
  const char *status;
  switch (tp) {
    case STREAM_EVENT_SENT_CONNECT: status = "SENTCONNECT"; break;
    case STREAM_EVENT_SENT_RESOLVE: status = "SENTRESOLVE"; break;
    case STREAM_EVENT_SUCCEEDED: status = "SUCCEEDED"; break;
    case STREAM_EVENT_FAILED: status = "FAILED"; break;
    case STREAM_EVENT_CLOSED: status = "CLOSED"; break;
    case STREAM_EVENT_NEW: status = "NEW"; break;
    case STREAM_EVENT_NEW_RESOLVE: status = "NEWRESOLVE"; break;
    case STREAM_EVENT_FAILED_RETRIABLE: status = "DETACHED"; break;
    case STREAM_EVENT_REMAP: status = "REMAP"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status code %d", static_cast<int>(tp));
      return 0;
  }
  // The result is ignored on purpose of the buffer's guarantee: a target that does not fit leaves
  // an empty field and the event still goes out.
  char target[256];
  write_stream_target_to_buf(conn, target, sizeof(target));

  const connection_t *base = &conn->edge_.base_;
  std::string source;
  // A lookup a controller started over a unix socket has no client address.
  if ((tp == STREAM_EVENT_NEW || tp == STREAM_EVENT_NEW_RESOLVE) && base->address &&
      strcmp(base->address, "(Zub_internal)") != 0)
    source = std::string(" SOURCE_ADDR=") + base->address + ":" + std::to_string(base->port);

  const circuit_t *circ = conn->edge_.on_circuit;
  // Stays 0 for a stream that has no circuit or whose circuit is not an origin circuit.
  unsigned long circ_id = 0;
  if (circ && CIRCUIT_IS_ORIGIN(circ))
    circ_id = CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier;
  // The optional parts at the end bring their own leading blank, so one that is empty leaves no
  // gap.
  send_control_event(EVENT_STREAM_STATUS, "650 STREAM %lu %s %lu %s%s%s%s\r\n",
                     static_cast<unsigned long>(base->global_identifier), status, circ_id, target,
                     stream_reason_part(tp, reason_code).c_str(), source.c_str(),
                     stream_purpose_part(conn, tp));
  return 0;
}

// ---- Links

int control_event_or_conn_status(or_connection_t *conn, or_conn_status_event_t tp, int reason)
{
  if (!interesting(EVENT_OR_CONN_STATUS))
    return 0;
  const char *status;
  switch (tp) {
    case OR_CONN_EVENT_LAUNCHED: status = "LAUNCHED"; break;
    case OR_CONN_EVENT_CONNECTED: status = "CONNECTED"; break;
    case OR_CONN_EVENT_FAILED: status = "FAILED"; break;
    case OR_CONN_EVENT_CLOSED: status = "CLOSED"; break;
    case OR_CONN_EVENT_NEW: status = "NEW"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status code %d", static_cast<int>(tp));
      return 0;
  }
  std::string ncircs;
  if (tp == OR_CONN_EVENT_FAILED || tp == OR_CONN_EVENT_CLOSED) {
    // Circuits are counted just for a link that has failed or closed, and a count of 0 leaves the
    // NCIRCS field out.
    if (const int n = hooks.orconn_count_circuits(conn))
      ncircs = " NCIRCS=" + std::to_string(n);
  }
  char name[128];
  hooks.orconn_target_get_name(name, sizeof(name), conn);
  // Reason 0 means none and drops both the key and the value; the lookup is then not called
  // either.
  send_control_event(EVENT_OR_CONN_STATUS, "650 ORCONN %s %s%s%s%s ID=%lu\r\n", name, status,
                     reason ? " REASON=" : "", reason ? orconn_end_reason_to_control_string(reason) : "",
                     ncircs.c_str(), static_cast<unsigned long>(conn->base_.global_identifier));
  return 0;
}

// ---- Bandwidth

namespace {
// The last five minutes of per-second byte counts.
constexpr int N_BW_EVENTS_TO_CACHE = 300;
struct bw_sample_t {
  uint32_t n_read;
  uint32_t n_written;
};
// A ring buffer: next_measurement_idx is the slot written next, and n_measurements the number of
// slots filled, which stops at 300. No lock guards these, so writer and reader must be on the same
// thread.
bw_sample_t cached_bw_events[N_BW_EVENTS_TO_CACHE];
int next_measurement_idx = 0;
int n_measurements = 0;
}  // namespace

// The sample is stored before the mask is tested, so the history behind get_bw_samples() does not
// depend on a BW subscription.
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written)
{
  cached_bw_events[next_measurement_idx] = {n_read, n_written};
  if (++next_measurement_idx == N_BW_EVENTS_TO_CACHE)
    next_measurement_idx = 0;
  if (n_measurements < N_BW_EVENTS_TO_CACHE)
    ++n_measurements;
  if (interesting(EVENT_BANDWIDTH_USED))
    send_control_event(EVENT_BANDWIDTH_USED, "650 BW %lu %lu\r\n",
                       static_cast<unsigned long>(n_read), static_cast<unsigned long>(n_written));
  return 0;
}

// Returns the samples oldest first, such as "10,20 30,40" for two seconds, with bytes read before
// bytes written. Without samples the string is empty. The caller frees it.
char *get_bw_samples(void)
{
  std::string out;
  // Finds the oldest sample. With 5 samples and next index 5 this is (5 - 5 + 300) % 300 = 0; with
  // a full ring and next index 5 it is 5, the slot due to be overwritten. Adding 300 keeps the
  // left side of % from going negative, as 5 - 300 would.
  int i = (next_measurement_idx - n_measurements + N_BW_EVENTS_TO_CACHE) % N_BW_EVENTS_TO_CACHE;
  for (int n = 0; n < n_measurements; ++n) {
    const bw_sample_t &s = cached_bw_events[i];
    if (n)
      out += ' ';
    out += std::to_string(s.n_read) + "," + std::to_string(s.n_written);
    i = (i + 1) % N_BW_EVENTS_TO_CACHE;
  }
  return zub_strdup(out.c_str());
}

namespace {
// Resets the counters after sending, so an event covers the bytes since the one before. Callers
// test the mask first; otherwise the counts would be thrown away unreported.
void send_stream_bw(edge_connection_t *edge, const char *when)
{
  send_control_event(EVENT_STREAM_BANDWIDTH_USED, "650 STREAM_BW %lu %lu %lu %s\r\n",
                     static_cast<unsigned long>(edge->base_.global_identifier),
                     static_cast<unsigned long>(edge->n_read),
                     static_cast<unsigned long>(edge->n_written), when);
  edge->n_read = edge->n_written = 0;
}
}  // namespace

// Reports one stream outside the once-a-second walk. Since the counters are reset on sending, the
// next walk does not report the same bytes again.
int control_event_stream_bandwidth(edge_connection_t *edge_conn)
{
  if (!interesting(EVENT_STREAM_BANDWIDTH_USED))
    return 0;
  if (!edge_conn->n_read && !edge_conn->n_written)
    return 0;
  send_stream_bw(edge_conn, now_usec().text);
  return 0;
}

int control_event_stream_bandwidth_used(void)
{
  if (!interesting(EVENT_STREAM_BANDWIDTH_USED))
    return 0;
  // One clock reading serves the whole walk.
  const now_usec when;
  SMARTLIST_FOREACH_BEGIN (hooks.get_connection_array(), connection_t *, conn) {
    if (conn->type != CONN_TYPE_AP)
      continue;
    // The type test above makes the cast valid: connections of this type begin with their edge
    // part, which in turn begins with the plain connection.
    edge_connection_t *edge = reinterpret_cast<edge_connection_t *>(conn);
    if (edge->n_read || edge->n_written)
      send_stream_bw(edge, when.text);
  }
  SMARTLIST_FOREACH_END(conn);
  return 0;
}

// May be called for a single circuit between two walks. The reset at the end keeps the walk from
// counting the same bytes twice.
int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *ocirc)
{
  if (!interesting(EVENT_CIRC_BANDWIDTH_USED))
    return 0;
  // Both counters move with every cell, so they tell whether anything is new.
  if (!ocirc->n_read_circ_bw && !ocirc->n_written_circ_bw)
    return 0;
  send_control_event(EVENT_CIRC_BANDWIDTH_USED,
                     "650 CIRC_BW ID=%u READ=%lu WRITTEN=%lu TIME=%s DELIVERED_READ=%lu "
                     "OVERHEAD_READ=%lu DELIVERED_WRITTEN=%lu OVERHEAD_WRITTEN=%lu\r\n",
                     ocirc->global_identifier, static_cast<unsigned long>(ocirc->n_read_circ_bw),
                     static_cast<unsigned long>(ocirc->n_written_circ_bw), now_usec().text,
                     static_cast<unsigned long>(ocirc->n_delivered_read_circ_bw),
                     static_cast<unsigned long>(ocirc->n_overhead_read_circ_bw),
                     static_cast<unsigned long>(ocirc->n_delivered_written_circ_bw),
                     static_cast<unsigned long>(ocirc->n_overhead_written_circ_bw));
  // The six counters are reset together, so that totals, delivered bytes and overhead in the next
  // event cover the same period.
  ocirc->n_read_circ_bw = ocirc->n_written_circ_bw = 0;
  ocirc->n_delivered_read_circ_bw = ocirc->n_delivered_written_circ_bw = 0;
  ocirc->n_overhead_read_circ_bw = ocirc->n_overhead_written_circ_bw = 0;
  return 0;
}

int control_event_circ_bandwidth_used(void)
{
  if (!interesting(EVENT_CIRC_BANDWIDTH_USED))
    return 0;
  // The list holds circuits of both kinds. The type is tested before the conversion, as the
  // counters belong to origin circuits.
  SMARTLIST_FOREACH_BEGIN (hooks.circuit_get_global_list(), circuit_t *, circ) {
    if (CIRCUIT_IS_ORIGIN(circ))
      control_event_circ_bandwidth_used_for_circ(TO_ORIGIN_CIRCUIT(circ));
  }
  SMARTLIST_FOREACH_END(circ);
  return 0;
}

// Needs the testing option as well as a subscription. An idle connection sends nothing.
int control_event_conn_bandwidth(connection_t *conn)
{
  if (!interesting(EVENT_CONN_BW) || !get_options()->TestingEnableConnBwEvent)
    return 0;
  if (!conn->n_read_conn_bw && !conn->n_written_conn_bw)
    return 0;
  const char *type;
  switch (conn->type) {
    case CONN_TYPE_OR: type = "OR"; break;
    case CONN_TYPE_DIR: type = "DIR"; break;
    case CONN_TYPE_EXIT: type = "EXIT"; break;
    // Connections of other types are left out, and their counters keep running because the reset
    // below is not reached.
    default: return 0;
  }
  send_control_event(EVENT_CONN_BW, "650 CONN_BW ID=%lu TYPE=%s READ=%lu WRITTEN=%lu\r\n",
                     static_cast<unsigned long>(conn->global_identifier), type,
                     static_cast<unsigned long>(conn->n_read_conn_bw),
                     static_cast<unsigned long>(conn->n_written_conn_bw));
  conn->n_read_conn_bw = conn->n_written_conn_bw = 0;
  return 0;
}

int control_event_conn_bandwidth_used(void)
{
  // The same two tests are made again per connection; making them here saves the walk over the
  // whole array when the event is off.
  if (!interesting(EVENT_CONN_BW) || !get_options()->TestingEnableConnBwEvent)
    return 0;
  SMARTLIST_FOREACH(hooks.get_connection_array(), connection_t *, conn,
                    control_event_conn_bandwidth(conn));
  return 0;
}

// ---- Cell statistics

void sum_up_cell_stats_by_command(circuit_t *circ, cell_stats_t *cell_stats)
{
  // Zeroed here because control_event_circuit_cell_stats() reuses one block for circuit after
  // circuit.
  memset(cell_stats, 0, sizeof(*cell_stats));
  SMARTLIST_FOREACH_BEGIN (circ->testing_cell_stats, const testing_cell_stats_entry_t *, ent) {
    // The command is used as an array index below, so a larger value would write past the
    // counters.
    zub_require(ent->command <= CELL_COMMAND_MAX_);
    if (!ent->removed && !ent->exitward) {
      ++cell_stats->added_cells_appward[ent->command];
    } else if (!ent->removed) {
      ++cell_stats->added_cells_exitward[ent->command];
    } else if (!ent->exitward) {
      ++cell_stats->removed_cells_appward[ent->command];
      // Waiting times are scaled by ten, so an entry of 7 adds 70. The widening comes before the
      // multiplication, which is therefore done in 64 bits. Cells that were added but not yet
      // removed have no waiting time to count.
      cell_stats->total_time_appward[ent->command] += uint64_t(ent->waiting_time) * 10;
    } else {
      ++cell_stats->removed_cells_exitward[ent->command];
      cell_stats->total_time_exitward[ent->command] += uint64_t(ent->waiting_time) * 10;
    }
  }
  SMARTLIST_FOREACH_END(ent);
  // Uses up the circuit's entries: both they and their list are freed, so whatever the event needs
  // must be in cell_stats by now.
  SMARTLIST_FOREACH(circ->testing_cell_stats, void *, ent, zub_free(ent));
  smartlist_free(circ->testing_cell_stats);
}

// The first array decides which commands appear and the second what is printed for them. They
// differ for times: a command with 2 removed cells and a total wait of 0 still gives "name:0". If
// no command qualifies, the key is left out altogether.
void append_cell_stats_by_command(smartlist_t *event_parts, const char *key,
                                  const uint64_t *include_if_non_zero,
                                  const uint64_t *number_to_include)
{
  std::string items;
  for (int i = 0; i <= CELL_COMMAND_MAX_; ++i) {
    if (!include_if_non_zero[i])
      continue;
    if (!items.empty())
      items += ',';
    items += std::string(hooks.cell_command_to_string(uint8_t(i))) + ":" +
             std::to_string(number_to_include[i]);
  }
  if (!items.empty())
    smartlist_add_asprintf(event_parts, "%s=%s", key, items.c_str());
}

// An origin circuit gives its ID, another circuit its inbound side if it has a previous channel;
// the outbound part depends on n_chan for both kinds. The parts are joined with blanks into a new
// string that the caller frees.
void format_cell_stats(char **event_string, circuit_t *circ, cell_stats_t *cell_stats)
{
  smartlist_t *parts = smartlist_new();
  if (CIRCUIT_IS_ORIGIN(circ)) {
    smartlist_add_asprintf(parts, "ID=%lu",
                           static_cast<unsigned long>(TO_ORIGIN_CIRCUIT(circ)->global_identifier));
  } else if (const or_circuit_t *or_circ = TO_OR_CIRCUIT(circ); or_circ->p_chan) {
    smartlist_add_asprintf(parts, "InboundQueue=%lu", static_cast<unsigned long>(or_circ->p_circ_id));
    smartlist_add_asprintf(parts, "InboundConn=%lu",
                           static_cast<unsigned long>(or_circ->p_chan->global_identifier));
    append_cell_stats_by_command(parts, "InboundAdded", cell_stats->added_cells_appward,
                                 cell_stats->added_cells_appward);
    append_cell_stats_by_command(parts, "InboundRemoved", cell_stats->removed_cells_appward,
                                 cell_stats->removed_cells_appward);
    append_cell_stats_by_command(parts, "InboundTime", cell_stats->removed_cells_appward,
                                 cell_stats->total_time_appward);
  }
  if (circ->n_chan) {
    smartlist_add_asprintf(parts, "OutboundQueue=%lu", static_cast<unsigned long>(circ->n_circ_id));
    smartlist_add_asprintf(parts, "OutboundConn=%lu",
                           static_cast<unsigned long>(circ->n_chan->global_identifier));
    append_cell_stats_by_command(parts, "OutboundAdded", cell_stats->added_cells_exitward,
                                 cell_stats->added_cells_exitward);
    append_cell_stats_by_command(parts, "OutboundRemoved", cell_stats->removed_cells_exitward,
                                 cell_stats->removed_cells_exitward);
    append_cell_stats_by_command(parts, "OutboundTime", cell_stats->removed_cells_exitward,
                                 cell_stats->total_time_exitward);
  }
  *event_string = smartlist_join_strings(parts, " ", 0, nullptr);
  SMARTLIST_FOREACH(parts, char *, cp, zub_free(cp));
  smartlist_free(parts);
}

void control_event_circuit_cell_stats(void)
{
  if (!interesting(EVENT_CELL_STATS) || !get_options()->TestingEnableCellStatsEvent)
    return;
  auto *stats = zub_new_zero<cell_stats_t>();
  SMARTLIST_FOREACH_BEGIN (hooks.circuit_get_global_list(), circuit_t *, circ) {
    // A circuit without a list has had no cells recorded and gets no event.
    if (!circ->testing_cell_stats)
      continue;
    sum_up_cell_stats_by_command(circ, stats);
    char *text = nullptr;
    format_cell_stats(&text, circ, stats);
    send_control_event(EVENT_CELL_STATS, "650 CELL_STATS %s\r\n", text);
    // The event holds its own formatted copy, so this text can go at once.
    zub_free(text);
  }
  SMARTLIST_FOREACH_END(circ);
  zub_free(stats);
}

// ---- Address maps and directory documents

int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached)
{
  if (!interesting(EVENT_ADDRMAP))
    return 0;
  const char *cached_word = cached ? "YES" : "NO";
  // An expiry below 3 or equal to TIME_MAX is written as NEVER and is not formatted as a time.
  // Other values appear twice: first in local time, then in UTC as EXPIRES. An error text, when
  // given, brings the blank that follows it.
  if (expires < 3 || expires == TIME_MAX) {
    send_control_event(EVENT_ADDRMAP, "650 ADDRMAP %s %s NEVER %s%sCACHED=\"%s\"\r\n", from, to,
                       error ? error : "", error ? " " : "", cached_word);
  } else {
    char local[ISO_TIME_LEN + 1], utc[ISO_TIME_LEN + 1];
    format_local_iso_time(local, expires);
    format_iso_time(utc, expires);
    send_control_event(EVENT_ADDRMAP,
                       "650 ADDRMAP %s %s \"%s\" %s%sEXPIRES=\"%s\" CACHED=\"%s\"\r\n", from, to,
                       local, error ? error : "", error ? " " : "", utc, cached_word);
  }
  return 0;
}

// An empty list sends nothing, as the line would name no router. The names are joined with single
// blanks.
int control_event_descriptors_changed(smartlist_t *routers)
{
  if (!interesting(EVENT_NEW_DESC) || !smartlist_len(routers))
    return 0;
  std::string names;
  SMARTLIST_FOREACH_BEGIN (routers, const routerinfo_t *, ri) {
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    hooks.router_get_verbose_nickname(name, ri);
    if (!names.empty())
      names += ' ';
    names += name;
  }
  SMARTLIST_FOREACH_END(ri);
  send_control_event(EVENT_NEW_DESC, "650 NEWDESC %s\r\n", names.c_str());
  return 0;
}

int control_event_my_descriptor_changed(void)
{
  // There are no arguments to build, so the mask test inside send_control_event() is enough.
  send_control_event(EVENT_DESCCHANGED, "650 DESCCHANGED\r\n");
  return 0;
}

namespace {
// One data block of the entries' controller texts, then "650 OK" as an
// event of its own.
int control_event_networkstatus_changed_helper(smartlist_t *statuses, uint16_t event,
                                               const char *name)
{
  if (!interesting(event) || !smartlist_len(statuses))
    return 0;
  std::string text = std::string("650+") + name + "\r\n";
  SMARTLIST_FOREACH_BEGIN (statuses, const routerstatus_t *, rs) {
    // The hook's text is owned here. An entry it returns null for is skipped, and the block goes
    // out without it.
    char *s = hooks.networkstatus_getinfo_helper_single(rs);
    if (!s)
      continue;
    text += s;
    zub_free(s);
  }
  SMARTLIST_FOREACH_END(rs);
  char *esc = nullptr;
  // The escaped text is handed to the queue, which frees it, so there is no free here. It is
  // queued before "650 OK" because the queue keeps order and the closing line must come after the
  // data.
  write_escaped_data(text.data(), text.size(), &esc);
  queue_control_event_string(event, esc);
  send_control_event_string(event, "650 OK\r\n");
  return 0;
}
}  // namespace

int control_event_networkstatus_changed(smartlist_t *statuses)
{
  return control_event_networkstatus_changed_helper(statuses, EVENT_NS, "NS");
}

int control_event_newconsensus(const networkstatus_t *ns)
{
  // Tested here as well as in the helper, so that ns is not read when nobody listens.
  if (!interesting(EVENT_NEWCONSENSUS))
    return 0;
  return control_event_networkstatus_changed_helper(ns->routerstatus_list, EVENT_NEWCONSENSUS,
                                                    "NEWCONSENSUS");
}

int control_event_networkstatus_changed_single(const routerstatus_t *rs)
{
  if (!interesting(EVENT_NS))
    return 0;
  // Wraps the entry in a list of one for the shared helper. Freeing the list leaves the entry to
  // the caller, and the helper reads it as const again.
  smartlist_t *statuses = smartlist_new();
  smartlist_add(statuses, const_cast<routerstatus_t *>(rs));
  const int r = control_event_networkstatus_changed(statuses);
  smartlist_free(statuses);
  return r;
}

int control_event_guard(const char *nickname, const char *identity, const char *status)
{
  if (!interesting(EVENT_GUARD))
    return 0;
  // If the hook does not know the identity, the name is built as "$", the hex identity, "~" and
  // the nickname. A null nickname leaves the text ending in "~".
  char name[MAX_VERBOSE_NICKNAME_LEN + 1];
  if (!hooks.node_long_name_by_id(identity, name))
    snprintf(name, sizeof(name), "$%s~%s", hex_str(identity, DIGEST_LEN),
             nickname ? nickname : "");
  send_control_event(EVENT_GUARD, "650 GUARD ENTRY %s %s\r\n", name, status);
  return 0;
}

int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args)
{
  if (!interesting(EVENT_BUILDTIMEOUT_SET))
    return 0;
  const char *type_string;
  switch (type) {
    case BUILDTIMEOUT_SET_EVENT_COMPUTED: type_string = "COMPUTED"; break;
    case BUILDTIMEOUT_SET_EVENT_RESET: type_string = "RESET"; break;
    case BUILDTIMEOUT_SET_EVENT_SUSPENDED: type_string = "SUSPENDED"; break;
    case BUILDTIMEOUT_SET_EVENT_DISCARD: type_string = "DISCARD"; break;
    case BUILDTIMEOUT_SET_EVENT_RESUME: type_string = "RESUME"; break;
    // Unlike an unknown circuit or stream state, an unknown type is still reported, under a
    // placeholder word.
    default: type_string = "UNKNOWN"; break;
  }
  send_control_event(EVENT_BUILDTIMEOUT_SET, "650 BUILDTIMEOUT_SET %s %s\r\n", type_string, args);
  return 0;
}

void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const zub_addr_t *addr, uint16_t port)
{
  if (!interesting(EVENT_TRANSPORT_LAUNCHED))
    return;
  send_control_event(EVENT_TRANSPORT_LAUNCHED, "650 TRANSPORT_LAUNCHED %s %s %s %u\r\n", mode,
                     transport_name, fmt_addr(addr), unsigned(port));
}

int control_event_clients_seen(const char *controller_str)
{
  send_control_event(EVENT_CLIENTS_SEEN, "650 CLIENTS_SEEN %s\r\n", controller_str);
  return 0;
}

namespace {
// The liveness last reported; nothing is reported before the first change.
int network_is_live = 0;
}  // namespace

// A positive value means live, 0 or less means down, and an event goes out when the two differ. As
// the state starts at 0, a first call with 0 is silent. The state changes whether or not a
// controller listens, so get_cached_network_liveness() does not depend on subscriptions.
int control_event_network_liveness_update(int liveness)
{
  if (liveness > 0) {
    if (network_is_live > 0)
      return 0;
    network_is_live = 1;
    log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS UP");
    send_control_event(EVENT_NETWORK_LIVENESS, "650 NETWORK_LIVENESS UP\r\n");
  } else {
    if (network_is_live <= 0)
      return 0;
    network_is_live = 0;
    log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS DOWN");
    send_control_event(EVENT_NETWORK_LIVENESS, "650 NETWORK_LIVENESS DOWN\r\n");
  }
  return 0;
}

int get_cached_network_liveness(void)
{
  return network_is_live > 0;
}

// ---- Onion-service descriptors

namespace {
const char *rend_auth_type_to_string(rend_auth_type_t auth_type)
{
  switch (auth_type) {
    case REND_NO_AUTH: return "NO_AUTH";
    case REND_BASIC_AUTH: return "BASIC_AUTH";
    case REND_STEALTH_AUTH: return "STEALTH_AUTH";
    default: return "UNKNOWN";
  }
}

// Controllers read these lines by position, so a missing address gets a word of its own; an empty
// field would shift the ones after it.
const char *address_or_unknown(const char *address)
{
  return address && *address ? address : "UNKNOWN";
}

// The long name of a directory by its identity.
struct directory_name {
  // A null identity gives UNKNOWN. The text starts empty, so it is a valid string even if the hook
  // writes nothing. Callers use a temporary, whose text lasts until their send_control_event()
  // call has returned.
  explicit directory_name(const char *identity)
  {
    if (identity)
      hooks.node_long_name_by_id(identity, text);
    else
      snprintf(text, sizeof(text), "UNKNOWN");
  }
  char text[MAX_VERBOSE_NICKNAME_LEN + 1] = "";
};

// Common end of the RECEIVED and FAILED events of both descriptor generations. A null descriptor
// ID or reason leaves its part out, while a missing address or directory is written as UNKNOWN to
// keep the fields in place.
void event_hs_descriptor_receive_end(const char *action, const char *onion_address,
                                     const char *desc_id, rend_auth_type_t auth_type,
                                     const char *hsdir_id_digest, const char *reason)
{
  if (!interesting(EVENT_HS_DESC))
    return;
  const std::string desc_part = desc_id ? std::string(" ") + desc_id : std::string();
  const std::string reason_part = reason ? std::string(" REASON=") + reason : std::string();
  send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s %s %s%s%s\r\n", action,
                     address_or_unknown(onion_address), rend_auth_type_to_string(auth_type),
                     directory_name(hsdir_id_digest).text, desc_part.c_str(),
                     reason_part.c_str());
}

// The authorisation field is the fixed word UNKNOWN, as the callers here have no such type to pass
// on. A null reason, as for UPLOADED, leaves REASON out.
void control_event_hs_descriptor_upload_end(const char *action, const char *onion_address,
                                            const char *id_digest, const char *reason)
{
  if (!interesting(EVENT_HS_DESC))
    return;
  const std::string reason_part = reason ? std::string(" REASON=") + reason : std::string();
  send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s UNKNOWN %s%s\r\n", action,
                     address_or_unknown(onion_address), directory_name(id_digest).text,
                     reason_part.c_str());
}

std::string hsdir_index_part(const char *hsdir_index)
{
  return hsdir_index ? std::string(" HSDIR_INDEX=") + hsdir_index : std::string();
}
}  // namespace

void control_event_hs_descriptor_requested(const char *onion_address, rend_auth_type_t auth_type,
                                           const char *id_digest, const char *desc_id,
                                           const char *hsdir_index)
{
  // The mask is tested first, so the arguments are checked, and a bug reported, just when the
  // event would be sent. The address is not among the required ones and may be null.
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!id_digest || !desc_id))
    return;
  send_control_event(EVENT_HS_DESC, "650 HS_DESC REQUESTED %s %s %s %s%s\r\n",
                     address_or_unknown(onion_address), rend_auth_type_to_string(auth_type),
                     directory_name(id_digest).text, desc_id,
                     hsdir_index_part(hsdir_index).c_str());
}

void control_event_hs_descriptor_created(const char *onion_address, const char *desc_id,
                                         int replica)
{
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!onion_address || !desc_id))
    return;
  // A negative replica leaves the field out. 0 is a replica of its own and is written as
  // REPLICA=0.
  const std::string replica_part =
      replica >= 0 ? " REPLICA=" + std::to_string(replica) : std::string();
  send_control_event(EVENT_HS_DESC, "650 HS_DESC CREATED %s UNKNOWN UNKNOWN %s%s\r\n",
                     onion_address, desc_id, replica_part.c_str());
}

void control_event_hs_descriptor_upload(const char *onion_address, const char *id_digest,
                                        const char *desc_id, const char *hsdir_index)
{
  // The directory's identity is not required: null is written as UNKNOWN by directory_name.
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!onion_address || !desc_id))
    return;
  send_control_event(EVENT_HS_DESC, "650 HS_DESC UPLOAD %s UNKNOWN %s %s%s\r\n", onion_address,
                     directory_name(id_digest).text, desc_id,
                     hsdir_index_part(hsdir_index).c_str());
}

namespace {
// The descriptor ID an event about a previous-generation query names, in
// base32: the one the directory was asked for (`asked`) when given, else
// the ID the query fetches by (into `out`, 33 bytes), else none (null).
// The query alone cannot tell which replica's ID a directory it asked had.
const char *get_desc_id_from_query(const rend_data_t *rend_data, const char *asked, char *out)
{
  const rend_data_v2_t *v2 = TO_REND_DATA_V2(rend_data);
  if (asked)
    return asked;
  if (safe_mem_is_zero(v2->desc_id_fetch, sizeof(v2->desc_id_fetch)))
    return nullptr;
  // The result points into the caller's buffer here and at the caller's own string above, so both
  // must last until the event has been formatted.
  base32_encode(out, REND_DESC_ID_V2_LEN_BASE32 + 1, v2->desc_id_fetch, DIGEST_LEN);
  return out;
}
}  // namespace

void control_event_hsv2_descriptor_received(const char *onion_address, const rend_data_t *rend_data,
                                            const char *id_digest, const char *desc_id_asked)
{
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!onion_address || !rend_data || !id_digest))
    return;
  // Room for get_desc_id_from_query() to write into; it stays unused when the ID asked for is
  // given.
  char desc_id[REND_DESC_ID_V2_LEN_BASE32 + 1];
  event_hs_descriptor_receive_end("RECEIVED", onion_address,
                                  get_desc_id_from_query(rend_data, desc_id_asked, desc_id),
                                  TO_REND_DATA_V2(rend_data)->auth_type, id_digest, nullptr);
}

void control_event_hsv2_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                          const char *desc_id_asked, const char *reason)
{
  // Only the query is required, in contrast to the RECEIVED event. Without a directory the line
  // says UNKNOWN in its place, and without a reason it has no REASON.
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!rend_data))
    return;
  char desc_id[REND_DESC_ID_V2_LEN_BASE32 + 1];
  event_hs_descriptor_receive_end("FAILED", rend_data_get_address(rend_data),
                                  get_desc_id_from_query(rend_data, desc_id_asked, desc_id),
                                  TO_REND_DATA_V2(rend_data)->auth_type, id_digest, reason);
}

void control_event_hsv3_descriptor_received(const char *onion_address, const char *desc_id,
                                            const char *hsdir_id_digest)
{
  if (!interesting(EVENT_HS_DESC) || zub_bug_if(!onion_address || !desc_id || !hsdir_id_digest))
    return;
  // This generation's events carry no authorisation type of their own, so the field is filled with
  // NO_AUTH.
  event_hs_descriptor_receive_end("RECEIVED", onion_address, desc_id, REND_NO_AUTH,
                                  hsdir_id_digest, nullptr);
}

void control_event_hsv3_descriptor_failed(const char *onion_address, const char *desc_id,
                                          const char *hsdir_id_digest, const char *reason)
{
  if (!interesting(EVENT_HS_DESC) ||
      zub_bug_if(!onion_address || !desc_id || !hsdir_id_digest || !reason))
    return;
  event_hs_descriptor_receive_end("FAILED", onion_address, desc_id, REND_NO_AUTH,
                                  hsdir_id_digest, reason);
}

void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content)
{
  if (!interesting(EVENT_HS_DESC_CONTENT))
    return;
  if (!onion_address || !desc_id) {
    log_warn(LD_BUG, "Called with onion_address==%p, desc_id==%p, ",
             static_cast<const void *>(onion_address), static_cast<const void *>(desc_id));
    return;
  }
  // A null content still gives an event, with an empty data block, so controllers hear about a
  // descriptor that brought nothing.
  const char *body = content ? content : "";
  char *esc = nullptr;
  write_escaped_data(body, strlen(body), &esc);
  // Block and closing "650 OK" form a single event here, unlike the directory documents. The
  // escaped text must end its own last line, as the closing line follows it directly.
  // send_control_event() formats a copy, so the text is freed here.
  send_control_event(EVENT_HS_DESC_CONTENT, "650+%s %s %s %s\r\n%s650 OK\r\n", "HS_DESC_CONTENT",
                     address_or_unknown(onion_address), desc_id,
                     directory_name(hsdir_id_digest).text, esc);
  zub_free(esc);
}

void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address)
{
  // Checked without looking at the mask, so a null identity is reported as a bug even when no
  // controller listens.
  if (zub_bug_if(!id_digest))
    return;
  control_event_hs_descriptor_upload_end("UPLOADED", onion_address, id_digest, nullptr);
}

void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason)
{
  if (zub_bug_if(!id_digest))
    return;
  control_event_hs_descriptor_upload_end("FAILED", onion_address, id_digest, reason);
}

// ---- Status events

namespace {
// The status envelope: "650 STATUS_<kind> <severity> <body>".
int control_event_status(uint16_t type, int severity, const char *format, va_list ap)
{
  // Type and severity are checked before any formatting: a value outside the two lists is logged
  // as a bug and returns -1 with nothing queued. Debug and info have no status form.
  const char *status;
  switch (type) {
    case EVENT_STATUS_GENERAL: status = "STATUS_GENERAL"; break;
    case EVENT_STATUS_CLIENT: status = "STATUS_CLIENT"; break;
    case EVENT_STATUS_SERVER: status = "STATUS_SERVER"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status type %d", int(type));
      return -1;
  }
  const char *sev;
  switch (severity) {
    case LOG_NOTICE: sev = "NOTICE"; break;
    case LOG_WARN: sev = "WARN"; break;
    case LOG_ERR: sev = "ERR"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status severity %d", severity);
      return -1;
  }
  // The longest prefix, "650 STATUS_GENERAL NOTICE", has 25 characters and fits easily. The length
  // test matters if longer words are added.
  char prefix[160];
  const int n = snprintf(prefix, sizeof(prefix), "650 %s %s", status, sev);
  if (n < 0 || size_t(n) >= sizeof(prefix)) {
    log_warn(LD_BUG, "Format string too long.");
    return -1;
  }
  char *body = nullptr;
  if (zub_vasprintf(&body, format, ap) < 0) {
    log_warn(LD_BUG, "Unable to format event for controller.");
    return -1;
  }
  // The body is passed as an argument and not as a format, so a percent sign in it is printed as
  // it is.
  send_control_event(type, "%s %s\r\n", prefix, body);
  zub_free(body);
  return 0;
}

// Delivers an error at once, without waiting for the main loop to run the flush. The flush also
// happens when the event could not be built, and it carries out whatever else is queued.
int status_event_then_flush(uint16_t type, const char *format, va_list ap)
{
  if (!interesting(type))
    return 0;
  const int r = control_event_status(type, LOG_ERR, format, ap);
  hooks.flush_now();
  return r;
}
}  // namespace

// Defines an emitter that takes its severity from the caller. The mask is tested before va_start,
// so the early return owes no va_end.
#define STATUS_EMITTER(fn, type)                              \
  int fn(int severity, const char *format, ...)               \
  {                                                           \
    if (!interesting(type))                                   \
      return 0;                                               \
    va_list ap;                                               \
    va_start(ap, format);                                     \
    const int r = control_event_status(type, severity, format, ap); \
    va_end(ap);                                               \
    return r;                                                 \
  }
// Defines an emitter with the severity fixed at LOG_ERR. It has no mask test because
// status_event_then_flush() makes one.
#define ERROR_EMITTER(fn, type)                               \
  int fn(const char *format, ...)                             \
  {                                                           \
    va_list ap;                                               \
    va_start(ap, format);                                     \
    const int r = status_event_then_flush(type, format, ap);  \
    va_end(ap);                                               \
    return r;                                                 \
  }
STATUS_EMITTER(control_event_general_status, EVENT_STATUS_GENERAL)
STATUS_EMITTER(control_event_client_status, EVENT_STATUS_CLIENT)
STATUS_EMITTER(control_event_server_status, EVENT_STATUS_SERVER)
ERROR_EMITTER(control_event_general_error, EVENT_STATUS_GENERAL)
ERROR_EMITTER(control_event_client_error, EVENT_STATUS_CLIENT)
ERROR_EMITTER(control_event_server_error, EVENT_STATUS_SERVER)

// ---- Bootstrap

namespace {
// Smaller steps within a phase are logged at info.
constexpr int BOOTSTRAP_PCT_INCREMENT = 5;
// From this many problems in a row on, each is warned about.
constexpr int BOOTSTRAP_PROBLEM_THRESHOLD = 10;
constexpr size_t BOOTSTRAP_MSG_LEN = 1024;

// The highest progress reported so far. Phases and percentages share one scale, which is why a
// status can be compared with it directly.
int bootstrap_percent = BOOTSTRAP_STATUS_UNDEF;
// The phase that last raised the percentage. Progress within a phase leaves it as it is.
int bootstrap_phase = BOOTSTRAP_STATUS_UNDEF;
// The progress at the last report logged at notice; smaller steps are measured from here.
int notice_bootstrap_percent = 0;
// Counts problems since a progress value last passed bootstrap_percent, which sets it back to 0.
int bootstrap_problems = 0;
int bootstrap_first_orconn = 0;
// This pair records directory progress from the start, even while no link is up, so that
// control_event_boot_first_orconn() can report it in one go.
int bootstrap_dir_phase = BOOTSTRAP_STATUS_UNDEF;
int bootstrap_dir_progress = BOOTSTRAP_STATUS_UNDEF;
char last_sent_bootstrap_message[BOOTSTRAP_MSG_LEN];

// Keeps "<severity> <text>" for status/bootstrap-phase, cut to the buffer.
void remember_bootstrap_message(const char *severity, const char *text)
{
  // Holds at most 1023 bytes of text, since the last byte is kept for the terminator.
  const std::string m = std::string(severity) + " " + text;
  const size_t n = std::min(m.size(), sizeof(last_sent_bootstrap_message) - 1);
  memcpy(last_sent_bootstrap_message, m.data(), n);
  last_sent_bootstrap_message[n] = '\0';
}

struct bootstrap_row_t {
  bootstrap_status_t status;
  const char *tag;
  const char *summary;
  const char *internal_summary;  // null: the same
};
// A reported status needs a row here, or it is shown as "unknown". Rows with a fourth column
// switch to that wording while the consensus allows internal paths only.
constexpr bootstrap_row_t bootstrap_rows[] = {
    {BOOTSTRAP_STATUS_UNDEF, "undef", "Undefined", nullptr},
    {BOOTSTRAP_STATUS_HANDSHAKE, "status_handshake", "Finishing handshake", nullptr},
    {BOOTSTRAP_STATUS_STARTING, "starting", "Starting", nullptr},
    {BOOTSTRAP_STATUS_CONN_DIR, "conn_dir", "Connecting to directory server", nullptr},
    {BOOTSTRAP_STATUS_HANDSHAKE_DIR, "handshake_dir", "Finishing handshake with directory server",
     nullptr},
    {BOOTSTRAP_STATUS_ONEHOP_CREATE, "onehop_create",
     "Establishing an encrypted directory connection", nullptr},
    {BOOTSTRAP_STATUS_REQUESTING_STATUS, "requesting_status", "Asking for networkstatus consensus",
     nullptr},
    {BOOTSTRAP_STATUS_LOADING_STATUS, "loading_status", "Loading networkstatus consensus",
     nullptr},
    {BOOTSTRAP_STATUS_LOADING_KEYS, "loading_keys", "Loading authority key certs", nullptr},
    {BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, "requesting_descriptors",
     "Asking for relay descriptors", "Asking for relay descriptors for internal paths"},
    {BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, "loading_descriptors", "Loading relay descriptors",
     "Loading relay descriptors for internal paths"},
    {BOOTSTRAP_STATUS_CONN_OR, "conn_or", "Connecting to the Zub network",
     "Connecting to the Zub network internally"},
    {BOOTSTRAP_STATUS_HANDSHAKE_OR, "handshake_or", "Finishing handshake with first hop",
     "Finishing handshake with first hop of internal circuit"},
    {BOOTSTRAP_STATUS_CIRCUIT_CREATE, "circuit_create", "Establishing a Zub circuit",
     "Establishing an internal Zub circuit"},
    {BOOTSTRAP_STATUS_DONE, "done", "Done", nullptr},
};

// consensus_path_type_t's internal-only kind.
constexpr int CONSENSUS_PATH_INTERNAL = 0;

// The level applies to the log line alone: the controller event and the remembered text say NOTICE
// even for a step logged at info. A progress of 0 means that none was given, and the phase's own
// number is shown.
void control_event_bootstrap_core(int loglevel, bootstrap_status_t status, int progress)
{
  const char *tag, *summary;
  bootstrap_status_to_string(status, &tag, &summary);
  const int shown = progress ? progress : int(status);
  zub_log(loglevel, LD_CONTROL, "Bootstrapped %d%%: %s", shown, summary);
  char buf[BOOTSTRAP_MSG_LEN];
  snprintf(buf, sizeof(buf), "BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\"", shown, tag, summary);
  // Remembered whether or not a controller is subscribed, so one that connects later can still ask
  // for the latest state.
  remember_bootstrap_message("NOTICE", buf);
  control_event_client_status(LOG_NOTICE, "%s", buf);
}
}  // namespace

int bootstrap_status_to_string(bootstrap_status_t s, const char **tag, const char **summary)
{
  for (const bootstrap_row_t &row : bootstrap_rows) {
    if (row.status != s)
      continue;
    *tag = row.tag;
    *summary = row.summary;
    // The consensus is consulted just for rows that have an internal wording. Without a hook the
    // answer is -1, which differs from the internal kind, so the ordinary summary stays.
    if (row.internal_summary &&
        hooks.router_have_consensus_path.get_or([] { return -1; })() == CONSENSUS_PATH_INTERNAL)
      *summary = row.internal_summary;
    return 0;
  }
  *tag = *summary = "unknown";
  return -1;
}

void control_event_bootstrap(bootstrap_status_t status, int progress)
{
  // Done is final: later reports are ignored until control_event_bootstrap_reset().
  if (bootstrap_percent == BOOTSTRAP_STATUS_DONE)
    return;
  // The link layer cannot tell what a handshake is for; the progress can.
  if (status == BOOTSTRAP_STATUS_HANDSHAKE)
    status = bootstrap_percent < BOOTSTRAP_STATUS_CONN_OR ? BOOTSTRAP_STATUS_HANDSHAKE_DIR
                                                          : BOOTSTRAP_STATUS_HANDSHAKE_OR;
  int loglevel = LOG_NOTICE;
  // The phase is not new, so the progress must be. With percentage and last notice both at 50, a
  // progress of 53 is below 55 and is logged at info; the percentage becomes 53 while the notice
  // mark stays at 50. A following 55 is then logged at notice, so small steps add up. A progress
  // of 53 again would be dropped.
  if (status <= bootstrap_percent) {
    if (!progress || progress <= bootstrap_percent)
      return;
    if (progress < notice_bootstrap_percent + BOOTSTRAP_PCT_INCREMENT)
      loglevel = LOG_INFO;
  }
  control_event_bootstrap_core(loglevel, status, progress);
  // Updated after the report. A new phase raises the percentage to its own number first, and a
  // higher progress within it then raises it further.
  if (status > bootstrap_percent)
    bootstrap_phase = bootstrap_percent = status;
  if (progress > bootstrap_percent) {
    bootstrap_percent = progress;
    bootstrap_problems = 0;
  }
  if (loglevel == LOG_NOTICE && bootstrap_percent > notice_bootstrap_percent)
    notice_bootstrap_percent = bootstrap_percent;
}

void control_event_boot_dir(bootstrap_status_t status, int progress)
{
  // Both values move forward only: a status at or below the recorded progress changes neither, and
  // a progress of 0 means that none was given.
  if (status > bootstrap_dir_progress)
    bootstrap_dir_progress = bootstrap_dir_phase = status;
  if (progress && progress >= bootstrap_dir_progress)
    bootstrap_dir_progress = progress;
  // Directory progress means little until a first link is up.
  if (!bootstrap_first_orconn)
    return;
  control_event_bootstrap(status, progress);
}

void control_event_boot_first_orconn(void)
{
  // Set before the report, so later directory progress goes straight through. If no directory
  // phase has been recorded yet, control_event_bootstrap() finds nothing new and returns silently.
  bootstrap_first_orconn = 1;
  control_event_bootstrap(bootstrap_status_t(bootstrap_dir_phase), bootstrap_dir_progress);
}

void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn)
{
  // Before the first progress report (a link tried outside the daemon's
  // start-up) there is no phase to be stuck at; after 100 nothing counts.
  if (bootstrap_percent < 0 || bootstrap_percent == BOOTSTRAP_STATUS_DONE)
    return;
  // The count includes this problem, so the tenth in a row is the first to force a warning: 9
  // becomes 10, which meets the threshold. Hibernation is tested after that and overrides both the
  // count and the caller's wish.
  ++bootstrap_problems;
  if (bootstrap_problems >= BOOTSTRAP_PROBLEM_THRESHOLD)
    dowarn = 1;
  // Nothing is worth a warning while we hibernate on purpose.
  if (hooks.we_are_hibernating())
    dowarn = 0;

  // The summary of the highest known phase at or below the progress.
  const char *tag = "", *summary = "";
  // The progress need not be a phase number. From 53, say, the loop tries 53, 52, 51 and so on
  // until a number has a row, leaving that row's tag and summary in place.
  for (int s = bootstrap_percent;
       s >= 0 && bootstrap_status_to_string(bootstrap_status_t(s), &tag, &summary) < 0; --s) {
  }
  const int severity = dowarn ? LOG_WARN : LOG_INFO;
  const char *recommendation = dowarn ? "warn" : "ignore";

  // Both stay "?" without a connection. The identity is read for a relay link alone, as the cast
  // is valid for that type; the address is given for any type.
  std::string or_id = "?", hostaddr = "?";
  if (conn && conn->type == CONN_TYPE_OR)
    or_id = hex_str(reinterpret_cast<const or_connection_t *>(conn)->identity_digest, DIGEST_LEN);
  if (conn)
    hostaddr = std::string(conn->address ? conn->address : "") + ":" + std::to_string(conn->port);

  log_fn(severity, LD_CONTROL,
         "Problem bootstrapping. Stuck at %d%%: %s. (%s; %s; count %d; recommendation %s; host "
         "%s at %s)",
         bootstrap_percent, summary, warn, reason, bootstrap_problems, recommendation,
         or_id.c_str(), hostaddr.c_str());
  hooks.connection_or_report_broken_states(severity, LD_HANDSHAKE);

  // Built from the same values as the log line, so the two can be matched. A longer text is cut at
  // the buffer's end.
  char buf[BOOTSTRAP_MSG_LEN];
  snprintf(buf, sizeof(buf),
           "BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\" WARNING=\"%s\" REASON=%s COUNT=%d "
           "RECOMMENDATION=%s HOSTID=\"%s\" HOSTADDR=\"%s\"",
           bootstrap_percent, tag, summary, warn, reason, bootstrap_problems, recommendation,
           or_id.c_str(), hostaddr.c_str());
  remember_bootstrap_message("WARN", buf);
  // The event is a WARN even when the log line was at info; RECOMMENDATION tells a controller
  // whether to bother the user.
  control_event_client_status(LOG_WARN, "%s", buf);
}

void control_event_bootstrap_prob_or(const char *warn, int reason, or_connection_t *or_conn)
{
  if (or_conn->have_noted_bootstrap_problem)
    return;
  // Noted on the link itself, so a link that fails in several ways adds one to the problem count
  // and cannot reach the threshold alone.
  or_conn->have_noted_bootstrap_problem = 1;
  int dowarn = reason == END_OR_CONN_REASON_NO_ROUTE;
  // With bridges, the last link failing means no bridge could be reached.
  if (get_options()->UseBridges && !hooks.any_other_active_or_conns(or_conn))
    dowarn = 1;
  control_event_bootstrap_problem(warn, orconn_end_reason_to_control_string(reason),
                                  &or_conn->base_, dowarn);
}

const char *control_event_bootstrap_last_message(void)
{
  // Points at the static buffer, which the next report overwrites. Before the first report and
  // after a reset it is empty.
  return last_sent_bootstrap_message;
}

// Also lets progress be reported again after Done, which control_event_bootstrap() otherwise
// treats as the end.
void control_event_bootstrap_reset(void)
{
  bootstrap_percent = bootstrap_phase = BOOTSTRAP_STATUS_UNDEF;
  notice_bootstrap_percent = 0;
  bootstrap_problems = 0;
  bootstrap_first_orconn = 0;
  bootstrap_dir_phase = bootstrap_dir_progress = BOOTSTRAP_STATUS_UNDEF;
  last_sent_bootstrap_message[0] = '\0';
}

bootstrap_state_t control_event_bootstrap_state(void)
{
  // Filled by position, so the order here must follow the members of bootstrap_state_t.
  return {bootstrap_percent,      bootstrap_phase,     notice_bootstrap_percent,
          bootstrap_problems,     bootstrap_first_orconn, bootstrap_dir_phase,
          bootstrap_dir_progress};
}

// ---- Log messages, signals and option changes

namespace {
// -1 marks a severity without an event; the caller tests for it before using the result as an
// event code.
int log_severity_to_event(int severity)
{
  switch (severity) {
    case LOG_DEBUG: return EVENT_DEBUG_MSG;
    case LOG_INFO: return EVENT_INFO_MSG;
    case LOG_NOTICE: return EVENT_NOTICE_MSG;
    case LOG_WARN: return EVENT_WARN_MSG;
    case LOG_ERR: return EVENT_ERR_MSG;
    default: return -1;
  }
}

const char *log_severity_word(int severity)
{
  switch (severity) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_NOTICE: return "NOTICE";
    case LOG_WARN: return "WARN";
    default: return "ERR";
  }
}
}  // namespace

// The log callback that control_adjust_event_log_severity() installs. Its range may include levels
// nobody asked for, so the mask is tested again below for the exact level.
void control_event_logmsg(int severity, uint32_t domain, const char *msg)
{
  // Other threads' messages never become events, nor do those logged while
  // controllers' data moves.
  if (!in_main_thread() || disable_log_messages)
    return;
  // The log line's own line feed ends it; it is no part of the message.
  std::string text(msg);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();

  // Lower numbers are more severe, so this takes notice, warn and err. A bug message can give two
  // events: this status event and the log event further down.
  if (domain == LD_BUG && severity <= LOG_NOTICE && interesting(EVENT_STATUS_GENERAL)) {
    char *esc = esc_for_log(text.c_str());
    // Raised while the event is built and queued, so a message logged on the way returns at the
    // top of this function and does not start the same work again.
    ++disable_log_messages;
    control_event_general_status(severity, "BUG REASON=%s", esc);
    --disable_log_messages;
    zub_free(esc);
  }
  const int event = log_severity_to_event(severity);
  if (event < 0 || !interesting(event))
    return;
  // A line break inside the message would end the event line early and leave the rest as a line
  // without its 650 code, so breaks become blanks.
  for (char &c : text)
    if (c == '\r' || c == '\n')
      c = ' ';
  ++disable_log_messages;
  send_control_event(uint16_t(event), "650 %s %s\r\n", log_severity_word(severity), text.c_str());
  // The process may be about to end.
  if (severity == LOG_ERR)
    hooks.flush_now();
  // Lowered after the flush, so messages logged while delivering an error are kept out as well.
  --disable_log_messages;
}

// Queues nothing itself: the scheduled flush begins by collecting the messages the log module
// holds, which then arrive through control_event_logmsg().
void control_event_logmsg_pending(void)
{
  if (!in_main_thread())
    return;
  hooks.schedule_flush();
}

// Counts, so calls may nest. Each one needs a matching enable_control_logging(), or log events
// stay off.
void disable_control_logging(void)
{
  ++disable_log_messages;
}

void enable_control_logging(void)
{
  // The check after the decrement stops on a call that had no matching disable.
  --disable_log_messages;
  zub_require(disable_log_messages >= 0);
}

int control_event_signal(int signal_num)
{
  if (!interesting(EVENT_GOT_SIGNAL))
    return 0;
  const char *name;
  // A number without a name here is logged as a bug and sends nothing, so a new signal needs a
  // case before it is announced.
  switch (signal_num) {
    case 1: name = "RELOAD"; break;
    case 10: name = "DUMP"; break;
    case 12: name = "DEBUG"; break;
    case 129: name = "NEWNYM"; break;
    case 130: name = "CLEARDNSCACHE"; break;
    case 131: name = "HEARTBEAT"; break;
    default:
      log_warn(LD_BUG, "Unrecognized signal %lu in control_event_signal",
               static_cast<unsigned long>(signal_num));
      return -1;
  }
  send_control_event(EVENT_GOT_SIGNAL, "650 SIGNAL %s\r\n", name);
  return 0;
}

int control_event_conf_changed(const smartlist_t *elements)
{
  if (!smartlist_len(elements) || !interesting(EVENT_CONF_CHANGED))
    return 0;
  std::string lines;
  // Elements come in pairs of key and value, and a null value stands for an option without one.
  // The list A, 1, B, null gives "650-A=1" and "650-B" on two lines. The bound i + 1 leaves out a
  // last key that has no partner.
  for (int i = 0; i + 1 < smartlist_len(elements); i += 2) {
    const char *k = static_cast<const char *>(smartlist_get(elements, i));
    const char *v = static_cast<const char *>(smartlist_get(elements, i + 1));
    // Written before each pair but the first, since the final format adds the line end after the
    // last one.
    if (i)
      lines += "\r\n";
    lines += std::string("650-") + k + (v ? std::string("=") + v : std::string());
  }
  send_control_event(EVENT_CONF_CHANGED, "650-CONF_CHANGED\r\n%s\r\n650 OK\r\n", lines.c_str());
  return 0;
}
