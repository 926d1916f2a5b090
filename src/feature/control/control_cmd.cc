// The commands that read and change the configuration, send signals, tie
// the daemon's life to a controller, map addresses, accept features and
// drop the guards; the owning controller process, the inherited control
// socket and the file that lists the control ports.
#include "feature/control/control_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_signals.h"
#include "core/or/relay.h"
#include "feature/client/addressmap.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/control/control_proto.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/process/procmon.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

// Configuration-engine flags of a trial assignment (confparse.h).
#define SETCONF_CLEAR_FIRST 2
#define SETCONF_USE_DEFAULTS 1

// INT is the graceful interrupt, as the operating system's SIGINT is, not
// an immediate halt.
const signal_name_t signal_table[] = {
    {"RELOAD", SIGHUP},
    {"HUP", SIGHUP},
    {"SHUTDOWN", SIGINT},
    {"DUMP", SIGUSR1},
    {"USR1", SIGUSR1},
    {"DEBUG", SIGUSR2},
    {"USR2", SIGUSR2},
    {"HALT", SIGTERM},
    {"TERM", SIGTERM},
    {"INT", SIGINT},
    {"NEWNYM", SIGNEWNYM},
    {"CLEARDNSCACHE", SIGCLEARDNSCACHE},
    {"HEARTBEAT", SIGHEARTBEAT},
    {nullptr, 0},
};

namespace {

char *owning_controller_process_spec = nullptr;
zub_process_monitor_t *owning_controller_process_monitor = nullptr;

void free_string_list(smartlist_t *sl)
{
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
}

smartlist_t *split_args(const char *body)
{
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, body, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  return sl;
}

// Sends reply lines "NNN-..." with the last one's dash made a blank.
void send_reply_lines(control_connection_t *conn, smartlist_t *lines)
{
  char *last = static_cast<char *>(smartlist_get(lines, smartlist_len(lines) - 1));
  if (strlen(last) > 3)
    last[3] = ' ';
  SMARTLIST_FOREACH(lines, const char *, line, connection_write_str_to_buf(line, conn));
}

void owning_controller_procmon_cb(void *)
{
  lost_owning_controller("process", "vanished");
}

int address_is_invalid_mapaddress_target(const char *addr)
{
  if (!strcmpstart(addr, "*."))
    return address_is_invalid_destination(addr + 2, 1);
  return address_is_invalid_destination(addr, 1);
}

}  // namespace

int control_signal_from_name(const char *name)
{
  for (const signal_name_t *row = signal_table; row->name; ++row)
    if (!zub_strcasecmp(name, row->name))
      return row->sig;
  return -1;
}

int control_setconf_helper(control_connection_t *conn, uint32_t len, const char *body,
                           int use_defaults)
{
  const char *cp = body;
  const char *const end = body + len;
  std::string text;
  while (cp < end && *cp) {
    const char *key = cp;
    while (cp < end && *cp && !control_is_space(*cp) && *cp != '=')
      ++cp;
    std::string line(key, size_t(cp - key));
    if (cp < end && *cp == '=') {
      ++cp;
      const char *value = cp;
      if (cp < end && *cp == '"') {
        // Kept with its quotes and backslashes: the line parser decodes it.
        ++cp;
        while (cp < end && *cp != '"') {
          if (*cp == '\\' && cp + 1 < end)
            ++cp;
          ++cp;
        }
        if (cp >= end) {
          connection_write_str_to_buf("551 Couldn't parse string\r\n", conn);
          return 0;
        }
        ++cp;
      } else {
        while (cp < end && *cp && !control_is_space(*cp))
          ++cp;
      }
      line += ' ';
      line.append(value, size_t(cp - value));
    } else if (cp < end && *cp) {
      ++cp;
    }
    text += line;
    text += '\n';
    while (cp < end && control_is_space(*cp))
      ++cp;
  }

  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 0) < 0) {
    log_warn(LD_CONTROL, "Controller gave us config lines we can't parse.");
    connection_write_str_to_buf("551 Couldn't parse configuration\r\n", conn);
    return 0;
  }
  char *errstring = nullptr;
  const unsigned flags = SETCONF_CLEAR_FIRST | (use_defaults ? SETCONF_USE_DEFAULTS : 0);
  const setopt_err_t err = control_hooks()->options_trial_assign(lines, flags, &errstring);
  config_free_lines(lines);
  if (err == SETOPT_OK) {
    send_control_done(conn);
  } else {
    const char *code;
    switch (err) {
      case SETOPT_ERR_MISC: code = "552 Unrecognized option"; break;
      case SETOPT_ERR_PARSE: code = "513 Unacceptable option value"; break;
      case SETOPT_ERR_TRANSITION: code = "553 Transition not allowed"; break;
      default: code = "553 Unable to set option"; break;
    }
    const char *msg = errstring ? errstring : "";
    log_warn(LD_CONTROL, "Controller gave us config lines that didn't validate: %s",
             escaped(msg));
    connection_printf_to_buf(conn, "%s: %s\r\n", code, msg);
  }
  zub_free(errstring);
  return 0;
}

int handle_control_setconf(control_connection_t *conn, uint32_t len, const char *body)
{
  return control_setconf_helper(conn, len, body, 0);
}

int handle_control_resetconf(control_connection_t *conn, uint32_t len, const char *body)
{
  return control_setconf_helper(conn, len, body, 1);
}

int handle_control_getconf(control_connection_t *conn, uint32_t, const char *body)
{
  control_hooks_t *h = control_hooks();
  smartlist_t *questions = split_args(body);
  smartlist_t *answers = smartlist_new();
  smartlist_t *unrecognized = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (questions, const char *, q) {
    if (!h->option_is_recognized(q)) {
      smartlist_add(unrecognized, const_cast<char *>(q));
      continue;
    }
    config_line_t *answer = h->option_get_assignment(get_options(), q);
    if (!answer) {
      const char *name = h->option_get_canonical_name(q);
      std::string line = std::string("250-") + (name ? name : q) + "\r\n";
      smartlist_add(answers, zub_strdup(line.c_str()));
    }
    for (const config_line_t *l = answer; l; l = l->next) {
      std::string line = std::string("250-") + l->key + "=" + l->value + "\r\n";
      smartlist_add(answers, zub_strdup(line.c_str()));
    }
    config_free_lines(answer);
  }
  SMARTLIST_FOREACH_END(q);

  if (const int n = smartlist_len(unrecognized)) {
    for (int i = 0; i < n; ++i)
      connection_printf_to_buf(conn, "552%cUnrecognized configuration key \"%s\"\r\n",
                               i == n - 1 ? ' ' : '-',
                               static_cast<const char *>(smartlist_get(unrecognized, i)));
  } else if (smartlist_len(answers)) {
    send_reply_lines(conn, answers);
  } else {
    send_control_done(conn);
  }
  free_string_list(answers);
  smartlist_free(unrecognized);
  free_string_list(questions);
  return 0;
}

int handle_control_loadconf(control_connection_t *conn, uint32_t, const char *body)
{
  char *errstring = nullptr;
  const setopt_err_t err =
      control_hooks()->options_init_from_string(nullptr, body, CMD_RUN_ZUB, nullptr, &errstring);
  if (err == SETOPT_OK) {
    send_control_done(conn);
  } else {
    log_warn(LD_CONTROL, "Controller gave us config file that didn't validate: %s",
             escaped(errstring ? errstring : ""));
    const char *code;
    switch (err) {
      case SETOPT_ERR_TRANSITION: code = "553 Transition not allowed"; break;
      case SETOPT_ERR_PARSE: code = "552 Invalid config file"; break;
      case SETOPT_ERR_SETTING: code = "553 Unable to set option"; break;
      default: code = "550 Unable to load config"; break;
    }
    connection_printf_to_buf(conn, "%s%s%s\r\n", code, errstring ? ": " : "",
                             errstring ? errstring : "");
  }
  zub_free(errstring);
  return 0;
}

int handle_control_saveconf(control_connection_t *conn, uint32_t, const char *body)
{
  const bool force = !strcmpstart(body, "FORCE");
  if ((!force && get_options()->IncludeUsed) || control_hooks()->options_save_current() < 0)
    connection_write_str_to_buf("551 Unable to write configuration to disk.\r\n", conn);
  else
    send_control_done(conn);
  return 0;
}

int handle_control_signal(control_connection_t *conn, uint32_t len, const char *body)
{
  size_t n = 0;
  while (n < len && body[n] && !control_is_space(body[n]))
    ++n;
  const std::string name(body, n);
  const int sig = control_signal_from_name(name.c_str());
  if (sig < 0) {
    connection_printf_to_buf(conn, "552 Unrecognized signal code \"%s\"\r\n", name.c_str());
    return 0;
  }
  send_control_done(conn);
  // The process may stop before the loop writes again.
  if (sig == SIGTERM || sig == SIGINT)
    connection_flush(&conn->base_);
  activate_signal(sig);
  return 0;
}

int handle_control_takeownership(control_connection_t *conn, uint32_t, const char *)
{
  conn->is_owning_control_connection = 1;
  log_info(LD_CONTROL, "Control connection %d has taken ownership of this Zub instance.",
           conn->base_.s);
  send_control_done(conn);
  return 0;
}

int handle_control_usefeature(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = split_args(body);
  const char *unknown = nullptr;
  SMARTLIST_FOREACH_BEGIN (args, const char *, arg) {
    // Both are always on.
    if (zub_strcasecmp(arg, "VERBOSE_NAMES") && zub_strcasecmp(arg, "EXTENDED_EVENTS")) {
      unknown = arg;
      break;
    }
  }
  SMARTLIST_FOREACH_END(arg);
  if (unknown)
    connection_printf_to_buf(conn, "552 Unrecognized feature \"%s\"\r\n", unknown);
  else
    send_control_done(conn);
  free_string_list(args);
  return 0;
}

int handle_control_mapaddress(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = split_args(body);
  smartlist_t *reply = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (args, char *, arg) {
    zub_strlower(arg);
    const char *eq = strchr(arg, '=');
    std::string line;
    if (!eq) {
      line = std::string("512-syntax error: mapping '") + arg +
             "' is not of expected form 'foo=bar'.";
      log_info(LD_CONTROL, "Skipping MapAddress '%s': wrong number of items.",
               escaped_safe_str_client(arg));
    } else {
      const std::string from(arg, size_t(eq - arg));
      const char *to = eq + 1;
      if (address_is_invalid_mapaddress_target(to)) {
        line = std::string("512-syntax error: invalid address '") + to + "'";
        log_warn(LD_CONTROL, "Skipping invalid argument '%s' in MapAddress msg",
                 escaped_safe_str_client(to));
      } else if (from == "." || from == "0.0.0.0" || from == "::") {
        const int type = from == "." ? RESOLVED_TYPE_HOSTNAME
                         : from == "0.0.0.0" ? RESOLVED_TYPE_IPV4
                                             : RESOLVED_TYPE_IPV6;
        const char *address = addressmap_register_virtual_address(type, zub_strdup(to));
        if (!address) {
          line = std::string("451-resource exhausted: skipping '") + arg + "'";
          log_warn(LD_CONTROL, "Unable to allocate address for '%s' in MapAddress msg",
                   escaped_safe_str_client(arg));
        } else {
          line = std::string("250-") + address + "=" + to;
        }
      } else {
        const char *msg = nullptr;
        if (addressmap_register_auto(from.c_str(), to, 1, ADDRMAPSRC_CONTROLLER, &msg) < 0) {
          line = std::string("512-syntax error: invalid address mapping  '") + arg + "': " +
                 (msg ? msg : "");
          log_warn(LD_CONTROL, "Skipping invalid argument '%s' in MapAddress msg: %s",
                   escaped_safe_str_client(arg), msg ? msg : "");
        } else {
          line = std::string("250-") + arg;
        }
      }
    }
    line += "\r\n";
    smartlist_add(reply, zub_strdup(line.c_str()));
  }
  SMARTLIST_FOREACH_END(arg);

  if (smartlist_len(reply))
    send_reply_lines(conn, reply);
  else
    connection_write_str_to_buf("512 syntax error: not enough arguments to mapaddress.\r\n",
                                conn);
  free_string_list(reply);
  free_string_list(args);
  return 0;
}

int handle_control_dropguards(control_connection_t *conn, uint32_t, const char *body)
{
  static bool warned = false;
  if (!warned) {
    log_warn(LD_CONTROL,
             "DROPGUARDS is dangerous; make sure you understand the risks before using it. It "
             "may be removed in a future version of Zub.");
    warned = true;
  }
  smartlist_t *args = split_args(body);
  if (smartlist_len(args)) {
    connection_write_str_to_buf("512 Too many arguments to DROPGUARDS\r\n", conn);
  } else {
    remove_all_entry_guards();
    send_control_done(conn);
  }
  free_string_list(args);
  return 0;
}

void lost_owning_controller(const char *owner_type, const char *loss_manner)
{
  log_notice(LD_CONTROL, "Owning controller %s has %s -- exiting now.", owner_type, loss_manner);
  activate_signal(SIGTERM);
}

void monitor_owning_controller_process(const char *process_spec)
{
  if (owning_controller_process_spec) {
    if (process_spec && !strcmp(process_spec, owning_controller_process_spec))
      return;
    zub_free(owning_controller_process_spec);
    zub_process_monitor_free(owning_controller_process_monitor);
  }
  if (!process_spec)
    return;
  owning_controller_process_spec = zub_strdup(process_spec);
  const char *msg = nullptr;
  owning_controller_process_monitor =
      zub_process_monitor_new(zub_libevent_get_base(), owning_controller_process_spec,
                              LD_CONTROL, owning_controller_procmon_cb, nullptr, &msg);
  if (!owning_controller_process_monitor) {
    log_err(LD_BUG,
            "Couldn't create process-termination monitor for owning controller: %s.  "
            "Exiting.",
            msg ? msg : "");
    zub_free(owning_controller_process_spec);
    zub_shutdown_event_loop_and_exit(1);
  }
}

int control_connection_add_local_fd(int sock, unsigned flags)
{
  if (zub_bug_if(!SOCKET_OK(sock)))
    return -1;
  control_connection_t *control_conn = control_connection_new(AF_UNSPEC);
  connection_t *conn = &control_conn->base_;
  conn->s = sock;
  zub_addr_make_unspec(&conn->addr);
  conn->port = 1;
  conn->address = zub_strdup("<local socket>");
  zub_take_socket_ownership(sock);
  if (set_socket_nonblocking(sock) < 0 || connection_add(conn) < 0) {
    connection_free(conn);
    return -1;
  }
  control_conn->is_owning_control_connection = (flags & CC_LOCAL_FD_IS_OWNER) != 0;
  if (connection_init_accepted_conn(conn, nullptr) < 0) {
    connection_mark_for_close(conn);
    return -1;
  }
  if (flags & CC_LOCAL_FD_IS_AUTHENTICATED)
    conn->state = CONTROL_CONN_STATE_OPEN;
  return 0;
}

void control_ports_write_to_file(void)
{
  const or_options_t *options = get_options();
  const char *fname = options->ControlPortWriteToFile;
  if (!fname)
    return;
  std::string text;
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), const connection_t *, conn) {
    if (conn->type != CONN_TYPE_CONTROL_LISTENER || conn->marked_for_close)
      continue;
    if (conn->socket_family == AF_UNIX)
      text += std::string("UNIX_PORT=") + (conn->address ? conn->address : "") + "\n";
    else
      text += std::string("PORT=") + (conn->address ? conn->address : "") + ":" +
              std::to_string(conn->port) + "\n";
  }
  SMARTLIST_FOREACH_END(conn);
  if (write_str_to_file(fname, text.c_str(), 0) < 0)
    log_warn(LD_CONTROL, "Writing %s failed: %s", fname, strerror(errno));
  if (options->ControlPortFileGroupReadable && chmod(fname, 0640) < 0)
    log_warn(LD_FS, "Unable to make %s group-readable.", fname);
}

void control_cmd_free_all(void)
{
  zub_free(owning_controller_process_spec);
  zub_process_monitor_free(owning_controller_process_monitor);
}
