#include "feature/control/control_events.h"

#include "lib/log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events_internal.h"
#include "feature/rend/rendcommon.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"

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
control_events_hooks_t hooks;

// Read by emitters on any thread; written on the main thread only.
std::atomic<uint64_t> global_event_mask{0};

// The lock guards the list and the pending flag; the list is replaced
// whole when the main thread takes it, so the lock is held for a swap.
zub_mutex_t queued_control_events_lock;
bool queue_lock_ready = false;
smartlist_t *queued_control_events = nullptr;
int flush_queued_event_pending = 0;

// Up while this thread queues or delivers events: anything that path
// logs or emits is dropped instead of recursing.
thread_local int block_event_queue_flag = 0;

// Raised by the connection layer while it moves controllers' data.
int disable_log_messages = 0;

void record(const std::string &text)
{
  if (hooks.recorder)
    hooks.recorder(text.c_str());
}
}  // namespace

control_events_hooks_t *control_events_hooks(void)
{
  return &hooks;
}

void control_events_hooks_reset(void)
{
  hooks = control_events_hooks_t{};
}

void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const zub_addr_t *addr, uint16_t port)
{
  record(std::string("TRANSPORT_LAUNCHED ") + mode + " " + transport_name + " " +
         fmt_addr(addr) + " " + std::to_string(port));
}

int control_event_conn_bandwidth(connection_t *)
{
  return 0;
}

void control_event_bootstrap_problem(const char *warn, const char *reason, const connection_t *,
                                     int dowarn)
{
  record(std::string("BOOTSTRAP PROBLEM WARNING=") + warn + " REASON=" + reason +
         (dowarn ? " WARN" : ""));
}

void control_event_bootstrap(bootstrap_status_t status, int progress)
{
  // Only the first phase has its summary here; the tracker owns the rest.
  if (status == BOOTSTRAP_STATUS_STARTING && progress == 0)
    log_notice(LD_CONTROL, "Bootstrapped %d%%: %s", 0, "Starting");
  record("BOOTSTRAP PROGRESS=" + std::to_string(progress ? progress : static_cast<int>(status)));
}

int control_event_conf_changed(const smartlist_t *elements)
{
  if (smartlist_len(elements) == 0)
    return 0;
  std::string text = "CONF_CHANGED";
  for (int i = 0; i + 1 < smartlist_len(elements); i += 2) {
    const char *k = static_cast<const char *>(smartlist_get(elements, i));
    const char *v = static_cast<const char *>(smartlist_get(elements, i + 1));
    text += std::string(" ") + k + (v ? std::string("=") + v : std::string());
  }
  record(text);
  return 0;
}

namespace {
// One status event: its kind, severity and the formatted body.
void record_status(const char *kind, int severity, const char *format, va_list ap)
{
  char body[1024];
  vsnprintf(body, sizeof(body), format, ap);
  record(std::string(kind) + " " + std::to_string(severity) + " " + body);
}
}  // namespace

int control_event_general_status(int severity, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  record_status("STATUS_GENERAL", severity, format, ap);
  va_end(ap);
  return 0;
}

int control_event_client_status(int severity, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  record_status("STATUS_CLIENT", severity, format, ap);
  va_end(ap);
  return 0;
}

int control_event_server_status(int severity, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  record_status("STATUS_SERVER", severity, format, ap);
  va_end(ap);
  return 0;
}

int control_event_my_descriptor_changed(void)
{
  record("DESCCHANGED");
  return 0;
}

void control_event_boot_dir(bootstrap_status_t status, int progress)
{
  control_event_bootstrap(status, progress);
}

int control_event_networkstatus_changed_single(const routerstatus_t *)
{
  record("NS");
  return 0;
}

int control_event_is_interesting(int event)
{
  return (global_event_mask.load(std::memory_order_relaxed) >> (unsigned(event) % 64)) & 1;
}

int control_any_per_second_event_enabled(void)
{
  return (global_event_mask.load(std::memory_order_relaxed) & EVENT_MASK_PER_SECOND_) != 0;
}

uint64_t control_events_get_global_mask(void)
{
  return global_event_mask.load(std::memory_order_relaxed);
}

void control_events_set_global_mask(uint64_t mask)
{
  global_event_mask.store(mask, std::memory_order_relaxed);
}

void queued_event_free_(queued_event_t *ev)
{
  if (!ev)
    return;
  zub_free(ev->msg);
  zub_free(ev);
}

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
  smartlist_t *fresh = smartlist_new();
  zub_mutex_acquire(&queued_control_events_lock);
  smartlist_t *taken = queued_control_events;
  if (taken)
    queued_control_events = fresh;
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
  smartlist_t *taken = queued_control_events;
  queued_control_events = nullptr;
  flush_queued_event_pending = 0;
  zub_mutex_release(&queued_control_events_lock);
  if (!taken)
    return;
  SMARTLIST_FOREACH(taken, queued_event_t *, ev, queued_event_free_(ev));
  smartlist_free(taken);
}

void control_events_set_blocked(int blocked)
{
  block_event_queue_flag = blocked;
}

int control_logging_is_disabled(void)
{
  return disable_log_messages != 0;
}

void control_events_reset(void)
{
  global_event_mask.store(0, std::memory_order_relaxed);
  disable_log_messages = 0;
}

void queue_control_event_string(uint16_t event, char *msg)
{
  if (!(control_events_get_global_mask() & EVENT_MASK_(event)) || block_event_queue_flag) {
    zub_free(msg);
    return;
  }
  auto *ev = static_cast<queued_event_t *>(zub_malloc(sizeof(queued_event_t)));
  ev->event = event;
  ev->msg = msg;

  block_event_queue_flag = 1;
  bool activate = false;
  zub_mutex_acquire(&queued_control_events_lock);
  // Events raised on another thread while the queue is being freed at
  // shutdown have nowhere to go.
  if (queued_control_events) {
    smartlist_add(queued_control_events, ev);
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
  if (activate)
    hooks.schedule_flush();
}

void send_control_event_string(uint16_t event, const char *msg)
{
  zub_require(event >= EVENT_MIN_ && event <= EVENT_MAX_);
  if (!control_event_is_interesting(event))
    return;
  queue_control_event_string(event, zub_strdup(msg));
}

void send_control_event(uint16_t event, const char *format, ...)
{
  zub_require(event >= EVENT_MIN_ && event <= EVENT_MAX_);
  if (!control_event_is_interesting(event))
    return;
  va_list ap;
  va_start(ap, format);
  char *buf = nullptr;
  const int r = zub_vasprintf(&buf, format, ap);
  va_end(ap);
  if (r < 0) {
    log_warn(LD_BUG, "Unable to format event for controller.");
    return;
  }
  queue_control_event_string(event, buf);
}

// Until log messages become events, the sink takes them and sends nothing.
void control_event_logmsg(int, uint32_t, const char *) {}

void control_event_logmsg_pending(void)
{
  if (!in_main_thread())
    return;
  hooks.schedule_flush();
}

// Until the bandwidth events are built, each second's figures go nowhere.
int control_event_bandwidth_used(uint32_t, uint32_t)
{
  return 0;
}
int control_event_stream_bandwidth_used(void)
{
  return 0;
}
int control_event_conn_bandwidth_used(void)
{
  return 0;
}
int control_event_circ_bandwidth_used(void)
{
  return 0;
}
void control_event_circuit_cell_stats(void) {}

int control_event_newconsensus(const networkstatus_t *)
{
  record("NEWCONSENSUS");
  return 0;
}

int control_event_networkstatus_changed(smartlist_t *statuses)
{
  record("NS " + std::to_string(smartlist_len(statuses)));
  return 0;
}

void disable_control_logging(void)
{
  ++disable_log_messages;
}

void enable_control_logging(void)
{
  --disable_log_messages;
  zub_require(disable_log_messages >= 0);
}

int control_event_signal(int signal_num)
{
  const char *name;
  switch (signal_num) {
    case 1: name = "RELOAD"; break;
    case 10: name = "DUMP"; break;
    case 12: name = "DEBUG"; break;
    case 129: name = "NEWNYM"; break;
    case 130: name = "CLEARDNSCACHE"; break;
    case 131: name = "HEARTBEAT"; break;
    default:
      log_warn(LD_BUG, "Unrecognized signal %d in control_event_signal", signal_num);
      return -1;
  }
  record(std::string("SIGNAL ") + name);
  return 0;
}

int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code)
{
  // The CLOSED event of a stream whose controller already had it.
  if (tp == STREAM_EVENT_CLOSED && (reason_code & 1024))
    return 0;
  record("STREAM " + std::to_string(conn->edge_.base_.global_identifier) + " " +
         std::to_string(static_cast<int>(tp)) + " " + std::to_string(reason_code));
  return 0;
}

int control_event_stream_bandwidth(edge_connection_t *edge_conn)
{
  record("STREAM_BW " + std::to_string(edge_conn->base_.global_identifier) + " " +
         std::to_string(edge_conn->n_read) + " " + std::to_string(edge_conn->n_written));
  return 0;
}

int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached)
{
  record(std::string("ADDRMAP ") + from + " " + to + " " + std::to_string(expires) +
         (error ? std::string(" error=") + error : std::string()) + (cached ? " CACHED" : ""));
  return 0;
}

int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args)
{
  const char *type_string;
  switch (type) {
    case BUILDTIMEOUT_SET_EVENT_COMPUTED: type_string = "COMPUTED"; break;
    case BUILDTIMEOUT_SET_EVENT_RESET: type_string = "RESET"; break;
    case BUILDTIMEOUT_SET_EVENT_SUSPENDED: type_string = "SUSPENDED"; break;
    case BUILDTIMEOUT_SET_EVENT_DISCARD: type_string = "DISCARD"; break;
    case BUILDTIMEOUT_SET_EVENT_RESUME: type_string = "RESUME"; break;
    default: type_string = "UNKNOWN"; break;
  }
  record(std::string("BUILDTIMEOUT_SET ") + type_string + " " + args);
  return 0;
}

namespace {
// The liveness last reported; nothing is reported before the first change.
int network_is_live = 0;
}  // namespace

int control_event_network_liveness_update(int liveness)
{
  if (liveness > 0) {
    if (network_is_live > 0)
      return 0;
    network_is_live = 1;
    log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS UP");
    record("NETWORK_LIVENESS UP");
  } else {
    if (network_is_live <= 0)
      return 0;
    network_is_live = 0;
    log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS DOWN");
    record("NETWORK_LIVENESS DOWN");
  }
  return 0;
}

// The circuit's path and its reason's keyword join the event once the
// control protocol describes circuits; until then the reason is its number.
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t tp,
                                 int reason_code)
{
  const char *status;
  switch (tp) {
    case CIRC_EVENT_LAUNCHED: status = "LAUNCHED"; break;
    case CIRC_EVENT_BUILT: status = "BUILT"; break;
    case CIRC_EVENT_EXTENDED: status = "EXTENDED"; break;
    case CIRC_EVENT_FAILED: status = "FAILED"; break;
    case CIRC_EVENT_CLOSED: status = "CLOSED"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status code %d", static_cast<int>(tp));
      return -1;
  }
  std::string text = "CIRC " + std::to_string(circ->global_identifier) + " " + status;
  if (tp == CIRC_EVENT_FAILED || tp == CIRC_EVENT_CLOSED)
    text += " REASON=" + std::to_string(reason_code);
  record(text);
  return 0;
}

int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *)
{
  return 0;
}

int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose)
{
  record("CIRC_MINOR " + std::to_string(circ->global_identifier) +
         " PURPOSE_CHANGED OLD_PURPOSE=" + std::to_string(old_purpose));
  return 0;
}

int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_tv_created)
{
  record("CIRC_MINOR " + std::to_string(circ->global_identifier) +
         " CANNIBALIZED OLD_PURPOSE=" + std::to_string(old_purpose) +
         " OLD_TIME_CREATED=" + std::to_string(old_tv_created->tv_sec));
  return 0;
}

namespace {
// "$" and the 40 hexadecimal digits of a relay identity (20 bytes).
std::string relay_name(const char *identity)
{
  static const char hexdigits[] = "0123456789ABCDEF";
  std::string name = "$";
  for (int i = 0; i < 20; ++i) {
    const auto byte = static_cast<unsigned char>(identity[i]);
    name += hexdigits[byte >> 4];
    name += hexdigits[byte & 15];
  }
  return name;
}

std::string or_unknown(const char *text)
{
  return text && *text ? text : "UNKNOWN";
}

std::string directory_name(const char *identity)
{
  return identity ? relay_name(identity) : "UNKNOWN";
}

// The end of a descriptor fetch: "HS_DESC RECEIVED|FAILED address auth
// directory [descriptor id] [REASON=reason]".
void hs_descriptor_receive_end(const char *action, const char *address, const char *auth,
                               const char *identity, const char *desc_id, const char *reason)
{
  record(std::string("HS_DESC ") + action + " " + or_unknown(address) + " " + auth + " " +
         directory_name(identity) + (desc_id ? std::string(" ") + desc_id : "") +
         (reason ? std::string(" REASON=") + reason : ""));
}

void hs_descriptor_upload_end(const char *action, const char *identity, const char *address,
                              const char *reason)
{
  record(std::string("HS_DESC ") + action + " " + or_unknown(address) + " UNKNOWN " +
         directory_name(identity) + (reason ? std::string(" REASON=") + reason : ""));
}
}  // namespace

void control_event_hsv2_descriptor_received(const char *onion_address, const rend_data_t *,
                                            const char *id_digest)
{
  hs_descriptor_receive_end("RECEIVED", onion_address, "NO_AUTH", id_digest, nullptr, nullptr);
}

void control_event_hsv2_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                          const char *reason)
{
  hs_descriptor_receive_end("FAILED", rend_data ? rend_data->onion_address : nullptr, "NO_AUTH",
                            id_digest, nullptr, reason);
}

void control_event_hsv3_descriptor_received(const char *onion_address, const char *desc_id,
                                            const char *hsdir_id_digest)
{
  hs_descriptor_receive_end("RECEIVED", onion_address, "NO_AUTH", hsdir_id_digest, desc_id,
                            nullptr);
}

void control_event_hsv3_descriptor_failed(const char *onion_address, const char *desc_id,
                                          const char *hsdir_id_digest, const char *reason)
{
  hs_descriptor_receive_end("FAILED", onion_address, "NO_AUTH", hsdir_id_digest, desc_id, reason);
}

void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content)
{
  record("HS_DESC_CONTENT " + or_unknown(onion_address) + " " + or_unknown(desc_id) + " " +
         directory_name(hsdir_id_digest) + " " + (content ? content : ""));
}

void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address)
{
  hs_descriptor_upload_end("UPLOADED", id_digest, onion_address, nullptr);
}

void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason)
{
  hs_descriptor_upload_end("FAILED", id_digest, onion_address, reason);
}

int control_event_guard(const char *nickname, const char *identity, const char *status)
{
  std::string name = relay_name(identity);
  if (nickname && nickname[0] && nickname[0] != '$')
    name += std::string("~") + nickname;
  record("GUARD ENTRY " + name + " " + status);
  return 0;
}
