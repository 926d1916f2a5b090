#include "feature/control/control_events.h"

#include "lib/log/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "feature/control/control_events_internal.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {
control_events_hooks_t hooks;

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

void control_event_boot_dir(bootstrap_status_t status, int progress)
{
  control_event_bootstrap(status, progress);
}

int control_event_networkstatus_changed_single(const routerstatus_t *)
{
  record("NS");
  return 0;
}

// No controller can ask for events until event selection is built.
int control_event_is_interesting(int)
{
  return 0;
}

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

void disable_control_logging(void) {}

void enable_control_logging(void) {}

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

int control_event_guard(const char *nickname, const char *identity, const char *status)
{
  static const char hexdigits[] = "0123456789ABCDEF";
  std::string name = "$";
  for (int i = 0; i < 20; ++i) {
    const auto byte = static_cast<unsigned char>(identity[i]);
    name += hexdigits[byte >> 4];
    name += hexdigits[byte & 15];
  }
  if (nickname && nickname[0] && nickname[0] != '$')
    name += std::string("~") + nickname;
  record("GUARD ENTRY " + name + " " + status);
  return 0;
}
