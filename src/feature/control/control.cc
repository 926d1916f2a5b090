// The controller's connection: reading command lines and "+" commands
// with their bodies, the probes for the binary protocol and HTTP, the gate
// before authentication, and dispatch by verb.
#include "feature/control/control.h"

#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/proto/proto_control0.h"
#include "core/proto/proto_http.h"
#include "feature/control/control_auth.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events.h"
#include "feature/control/control_getinfo.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendservice.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

control_hooks_t hooks;

// The most a controller may have us hold for one command, its line feed
// included: the command being assembled plus the unread input.
constexpr size_t MAX_COMMAND_LINE_LENGTH = 1024 * 1024;
constexpr uint32_t INITIAL_COMMAND_BUFFER = 1024;

// Obsolete verbs still answer, with 511.
int handle_control_setrouterpurpose(control_connection_t *conn, uint32_t, const char *)
{
  connection_write_str_to_buf("511 SETROUTERPURPOSE is obsolete.\r\n", conn);
  return 0;
}

}  // namespace

// Verbs whose handlers are not built yet are left out, and so answer 510
// like any unknown verb.
const control_cmd_def_t control_cmd_table[] = {
    {"SETCONF", handle_control_setconf, false},
    {"RESETCONF", handle_control_resetconf, false},
    {"GETCONF", handle_control_getconf, false},
    {"+LOADCONF", handle_control_loadconf, false},
    {"SETEVENTS", handle_control_setevents, false},
    {"AUTHENTICATE", handle_control_authenticate, true},
    {"SAVECONF", handle_control_saveconf, false},
    {"SIGNAL", handle_control_signal, false},
    {"TAKEOWNERSHIP", handle_control_takeownership, false},
    {"MAPADDRESS", handle_control_mapaddress, false},
    {"GETINFO", handle_control_getinfo, false},
    {"EXTENDCIRCUIT", handle_control_extendcircuit, false},
    {"SETCIRCUITPURPOSE", handle_control_setcircuitpurpose, false},
    {"SETROUTERPURPOSE", handle_control_setrouterpurpose, false},
    {"ATTACHSTREAM", handle_control_attachstream, false},
    {"+POSTDESCRIPTOR", handle_control_postdescriptor, false},
    {"REDIRECTSTREAM", handle_control_redirectstream, false},
    {"CLOSESTREAM", handle_control_closestream, false},
    {"CLOSECIRCUIT", handle_control_closecircuit, false},
    {"USEFEATURE", handle_control_usefeature, false},
    {"RESOLVE", handle_control_resolve, false},
    {"PROTOCOLINFO", handle_control_protocolinfo, false},
    {"AUTHCHALLENGE", handle_control_authchallenge, false},
    {"DROPGUARDS", handle_control_dropguards, false},
    {"HSFETCH", handle_control_hsfetch, false},
    {"ADD_ONION", handle_control_add_onion, true},
    {"DEL_ONION", handle_control_del_onion, true},
    {"+HSPOST", handle_control_hspost, false},
    {nullptr, nullptr, false},
};

control_hooks_t *control_hooks(void)
{
  return &hooks;
}

void control_hooks_reset(void)
{
  hooks = control_hooks_t{};
}

namespace {

// Makes room for `need` bytes, copying what is held; the old buffer is
// wiped, as it may hold a credential.
void grow_command_buffer(control_connection_t *conn, size_t need)
{
  size_t len = conn->incoming_cmd_len;
  while (len < need)
    len *= 2;
  char *bigger = static_cast<char *>(zub_malloc(len));
  memcpy(bigger, conn->incoming_cmd, conn->incoming_cmd_cur_len);
  memwipe(conn->incoming_cmd, 0, conn->incoming_cmd_len);
  zub_free(conn->incoming_cmd);
  conn->incoming_cmd = bigger;
  conn->incoming_cmd_len = uint32_t(len);
}

// Refuses a line that would pass the limit: the reply, then the close. What
// was read of it is dropped, and nothing more is read.
void refuse_long_line(control_connection_t *conn)
{
  connection_write_str_to_buf("500 Line too long.\r\n", conn);
  connection_stop_reading(&conn->base_);
  connection_mark_and_flush(&conn->base_);
  memwipe(conn->incoming_cmd, 0, conn->incoming_cmd_len);
  conn->incoming_cmd_cur_len = 0;
  buf_clear(conn->base_.inbuf);
}

// The retired binary protocol's error message: length, type 0, code 1, the
// text and two zero bytes.
void send_control0_error(control_connection_t *conn)
{
  static const char text[] =
      "The v0 control protocol is not supported by Zub 0.1.2.17 and later; upgrade your "
      "controller.";
  const size_t text_len = sizeof(text) - 1;
  std::string msg;
  msg += char(((text_len + 4) >> 8) & 0xff);
  msg += char((text_len + 4) & 0xff);
  msg += std::string("\x00\x00\x00\x01", 4);
  msg.append(text, text_len);
  msg += std::string("\x00\x00", 2);
  connection_buf_add(msg.data(), msg.size(), &conn->base_);
}

// The answer to a browser that took the port for an HTTP proxy.
constexpr char CONTROLPORT_IS_NOT_AN_HTTP_PROXY_MSG[] =
    "HTTP/1.0 501 Zub ControlPort is not an HTTP proxy"
    "\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<html>\n"
    "<head>\n"
    "<title>Zub's ControlPort is not an HTTP proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Zub's ControlPort is not an HTTP proxy</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use this Zub process's ControlPort as "
    "an HTTP proxy.\n"
    "This is not correct: the ControlPort speaks the control protocol, and no web page can be "
    "fetched through it.\n"
    "Please configure your client accordingly; the SOCKS proxy is on port 9050 unless "
    "configured otherwise.\n"
    "</p>\n"
    "<p>\n"
    "See the SocksPort and ControlPort entries of the zub manual page for details.\n"
    "</p>\n"
    "</body>\n"
    "</html>\n"
    "<!-- Padding: browsers show their own error page in place of bodies shorter than 512 "
    "bytes, so this comment makes the page long enough to be displayed. Padding, padding, "
    "padding, padding, padding, padding, padding, padding. -->\n";

bool is_valid_initial_command(const control_connection_t *conn, const char *cmd)
{
  if (!zub_strcasecmp(cmd, "PROTOCOLINFO"))
    return !conn->have_sent_protocolinfo && !conn->safecookie_client_hash;
  if (!zub_strcasecmp(cmd, "AUTHCHALLENGE"))
    return !conn->safecookie_client_hash;
  return !zub_strcasecmp(cmd, "AUTHENTICATE");
}

// Runs the command held in incoming_cmd. 0, or -1 when a handler failed
// fatally.
int run_control_command(control_connection_t *conn)
{
  char *const cmd = conn->incoming_cmd;
  const size_t cur_len = conn->incoming_cmd_cur_len;
  size_t cmd_len = 0;
  while (cmd_len < cur_len && !control_is_space(cmd[cmd_len]))
    ++cmd_len;
  // A line always ends with its line feed, so the verb is never all of it.
  zub_require(cmd_len < cur_len);
  cmd[cmd_len] = '\0';
  char *args = cmd + cmd_len + 1;
  size_t args_len = cur_len - cmd_len - 1;
  while (args_len > 0 && control_is_space(*args)) {
    ++args;
    --args_len;
  }

  if (conn->base_.marked_for_close)
    return 0;
  if (!zub_strcasecmp(cmd, "QUIT")) {
    connection_write_str_to_buf("250 closing connection\r\n", conn);
    connection_mark_and_flush(&conn->base_);
    return 0;
  }
  if (conn->base_.state == CONTROL_CONN_STATE_NEEDAUTH && !is_valid_initial_command(conn, cmd)) {
    connection_write_str_to_buf("514 Authentication required.\r\n", conn);
    connection_mark_for_close(&conn->base_);
    return 0;
  }
  if (args_len >= UINT32_MAX) {
    connection_write_str_to_buf("500 A 4GB command? Nice try.\r\n", conn);
    connection_mark_for_close(&conn->base_);
    return 0;
  }

  for (const control_cmd_def_t *def = control_cmd_table; def->name; ++def) {
    if (zub_strcasecmp(cmd, def->name))
      continue;
    const int r = def->handler(conn, uint32_t(args_len), args);
    if (def->wipe_args)
      memwipe(conn->incoming_cmd, 0, conn->incoming_cmd_len);
    return r ? -1 : 0;
  }
  connection_printf_to_buf(conn, "510 Unrecognized command \"%s\"\r\n", cmd);
  return 0;
}

}  // namespace

int connection_control_process_inbuf(control_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->state == CONTROL_CONN_STATE_OPEN ||
              base->state == CONTROL_CONN_STATE_NEEDAUTH);

  if (!conn->incoming_cmd) {
    conn->incoming_cmd = static_cast<char *>(zub_malloc(INITIAL_COMMAND_BUFFER));
    conn->incoming_cmd_len = INITIAL_COMMAND_BUFFER;
    conn->incoming_cmd_cur_len = 0;
  }

  if (base->state == CONTROL_CONN_STATE_NEEDAUTH) {
    if (peek_buf_has_control0_command(base->inbuf)) {
      send_control0_error(conn);
      connection_mark_and_flush(base);
      return 0;
    }
    if (peek_buf_has_http_command(base->inbuf)) {
      connection_write_str_to_buf(CONTROLPORT_IS_NOT_AN_HTTP_PROXY_MSG, conn);
      log_notice(LD_CONTROL, "Received HTTP request on ControlPort");
      connection_mark_and_flush(base);
      return 0;
    }
  }

  for (;;) {
    // Assemble one command: a line, or a "+" line and its body up to ".".
    for (;;) {
      const size_t last_idx = conn->incoming_cmd_cur_len;
      size_t data_len = conn->incoming_cmd_len - last_idx;
      const int r = connection_buf_get_line(base, conn->incoming_cmd + last_idx, &data_len);
      if (r == 0) {
        if (last_idx + connection_get_inbuf_len(base) > MAX_COMMAND_LINE_LENGTH)
          refuse_long_line(conn);
        return 0;
      }
      if (r < 0) {
        if (data_len + last_idx > MAX_COMMAND_LINE_LENGTH) {
          refuse_long_line(conn);
          return 0;
        }
        grow_command_buffer(conn, data_len + last_idx);
        continue;
      }
      zub_require(data_len > 0);
      conn->incoming_cmd_cur_len += uint32_t(data_len);
      if (last_idx == 0 && *conn->incoming_cmd != '+')
        break;
      const char *line = conn->incoming_cmd + last_idx;
      if ((data_len == 3 && !memcmp(line, ".\r\n", 3)) ||
          (data_len == 2 && !memcmp(line, ".\n", 2))) {
        conn->incoming_cmd[last_idx] = '\0';
        conn->incoming_cmd_cur_len -= uint32_t(data_len);
        break;
      }
    }

    const int r = run_control_command(conn);
    conn->incoming_cmd_cur_len = 0;
    if (r < 0)
      return -1;
  }
}

int connection_control_finished_flushing(control_connection_t *)
{
  return 0;
}

int connection_control_reached_eof(control_connection_t *conn)
{
  log_info(LD_CONTROL, "Control connection reached EOF. Closing.");
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_control_closed(control_connection_t *conn)
{
  conn->event_mask = 0;
  control_update_global_event_mask();

  if (conn->ephemeral_onion_services) {
    SMARTLIST_FOREACH_BEGIN (conn->ephemeral_onion_services, const char *, id) {
      if (rend_valid_v2_service_id(id))
        rend_service_del_ephemeral(id);
      else if (hs_address_is_valid(id))
        hs_service_del_ephemeral(id);
      else
        zub_unreachable_once();
    }
    SMARTLIST_FOREACH_END(id);
  }

  if (conn->is_owning_control_connection)
    lost_owning_controller("connection", "closed");
}

void control_free_all(void)
{
  control_auth_free_all();
  control_cmd_free_all();
  control_onion_free_all();
  control_events_free_queue();
  control_event_delivery_free_all();
  control_events_reset();
  control_event_bootstrap_reset();
}
