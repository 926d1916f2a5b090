// The commands that steer circuits and streams: building and extending
// circuits through named relays, their purpose, attaching, redirecting and
// closing streams that wait for the controller, closing circuits, lookups
// answered as address-mapped events, and router descriptors handed in.
#include <bsd/string.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/socks_request.h"
#include "feature/client/dnsserv.h"
#include "feature/client/stream_attach.h"
#include "feature/control/control.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

origin_circuit_t *get_circ(const char *id)
{
  int ok;
  const unsigned long n = zub_parse_ulong(id, 10, 0, UINT32_MAX, &ok, nullptr);
  return ok ? circuit_get_by_global_id(uint32_t(n)) : nullptr;
}

entry_connection_t *get_stream(const char *id)
{
  int ok;
  const uint64_t n = zub_parse_uint64(id, 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok)
    return nullptr;
  connection_t *conn = connection_get_by_global_id(n);
  if (!conn || conn->type != CONN_TYPE_AP || conn->marked_for_close)
    return nullptr;
  return TO_ENTRY_CONN(conn);
}

// Contains "=" and does not begin with "$" (a "$" name may carry "=").
bool is_keyval_pair(const char *s)
{
  return s[0] != '$' && strchr(s, '=');
}

}  // namespace

uint8_t circuit_purpose_from_string(const char *string)
{
  if (!strcasecmpstart(string, "purpose="))
    string += strlen("purpose=");
  if (!zub_strcasecmp(string, "general"))
    return CIRCUIT_PURPOSE_C_GENERAL;
  if (!zub_strcasecmp(string, "controller"))
    return CIRCUIT_PURPOSE_CONTROLLER;
  return CIRCUIT_PURPOSE_UNKNOWN_;
}

int handle_control_extendcircuit(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("EXTENDCIRCUIT", conn, body, 1, -1);
  if (!args)
    return 0;
  const bool zero_circ = !strcmp("0", control_arg(args, 0));
  origin_circuit_t *circ = nullptr;
  uint8_t intended_purpose = CIRCUIT_PURPOSE_C_GENERAL;
  smartlist_t *nodes = smartlist_new();
  smartlist_t *names = nullptr;
  bool first_node = zero_circ;

  if (!zero_circ) {
    circ = get_circ(control_arg(args, 0));
    if (!circ) {
      connection_printf_to_buf(conn, "552 Unknown circuit \"%s\"\r\n", control_arg(args, 0));
      goto done;
    }
    if (smartlist_len(args) < 2) {
      connection_write_str_to_buf("512 syntax error: not enough arguments.\r\n", conn);
      goto done;
    }
  } else {
    if (const char *purp = find_element_starting_with(args, 1, "PURPOSE=")) {
      intended_purpose = circuit_purpose_from_string(purp);
      if (intended_purpose == CIRCUIT_PURPOSE_UNKNOWN_) {
        connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", purp);
        goto done;
      }
    }
    if (smartlist_len(args) < 2 || is_keyval_pair(control_arg(args, 1))) {
      // No path: the daemon chooses one.
      circ = circuit_launch(intended_purpose, CIRCLAUNCH_NEED_CAPACITY);
      if (!circ)
        connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
      else
        connection_printf_to_buf(conn, "250 EXTENDED %lu\r\n",
                                 (unsigned long)circ->global_identifier);
      goto done;
    }
  }

  names = smartlist_new();
  smartlist_split_string(names, control_arg(args, 1), ",", 0, 0);
  SMARTLIST_FOREACH_BEGIN (names, const char *, n) {
    const node_t *node = node_get_by_nickname(n, 0);
    if (!node) {
      connection_printf_to_buf(conn, "552 No such router \"%s\"\r\n", n);
      goto done;
    }
    if (!node_has_preferred_descriptor(node, first_node)) {
      connection_printf_to_buf(conn, "552 No descriptor for \"%s\"\r\n", n);
      goto done;
    }
    smartlist_add(nodes, const_cast<node_t *>(node));
    first_node = false;
  }
  SMARTLIST_FOREACH_END(n);
  if (!smartlist_len(nodes)) {
    connection_write_str_to_buf("512 No router names provided\r\n", conn);
    goto done;
  }

  if (zero_circ)
    circ = origin_circuit_init(intended_purpose, 0);

  first_node = zero_circ;
  SMARTLIST_FOREACH_BEGIN (nodes, const node_t *, node) {
    extend_info_t *info = extend_info_from_node(node, first_node);
    if (!info) {
      zub_expect(first_node);
      log_warn(LD_CONTROL,
               "controller tried to connect to a node that lacks a suitable descriptor, or "
               "which doesn't have any addresses that are allowed by the firewall "
               "configuration; circuit marked for closing.");
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_CONNECTFAILED);
      connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
      goto done;
    }
    circuit_append_new_exit(circ, info);
    if (circ->build_state->desired_path_len > 1)
      circ->build_state->onehop_tunnel = 0;
    extend_info_free(info);
    first_node = false;
  }
  SMARTLIST_FOREACH_END(node);

  if (zero_circ) {
    const int err_reason = circuit_handle_first_hop(circ);
    if (err_reason < 0) {
      circuit_mark_for_close(&circ->base_, -err_reason);
      connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
      goto done;
    }
  } else if (circ->base_.state == CIRCUIT_STATE_OPEN ||
             circ->base_.state == CIRCUIT_STATE_GUARD_WAIT) {
    circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
    const int err_reason = circuit_send_next_onion_skin(circ);
    if (err_reason < 0) {
      log_info(LD_CONTROL, "send_next_onion_skin failed; circuit marked for closing.");
      circuit_mark_for_close(&circ->base_, -err_reason);
      connection_write_str_to_buf("551 Couldn't send onion skin\r\n", conn);
      goto done;
    }
  }
  connection_printf_to_buf(conn, "250 EXTENDED %lu\r\n", (unsigned long)circ->global_identifier);
  if (zero_circ)
    control_event_circuit_status(circ, CIRC_EVENT_LAUNCHED, 0);

done:
  if (names)
    control_args_free(names);
  smartlist_free(nodes);
  control_args_free(args);
  return 0;
}

int handle_control_setcircuitpurpose(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("SETCIRCUITPURPOSE", conn, body, 2, -1);
  if (!args)
    return 0;
  origin_circuit_t *circ = get_circ(control_arg(args, 0));
  const char *purp = nullptr;
  uint8_t new_purpose = 0;
  if (!circ) {
    connection_printf_to_buf(conn, "552 Unknown circuit \"%s\"\r\n", control_arg(args, 0));
  } else if (!(purp = find_element_starting_with(args, 1, "PURPOSE="))) {
    connection_write_str_to_buf("552 No purpose given\r\n", conn);
  } else if ((new_purpose = circuit_purpose_from_string(purp)) == CIRCUIT_PURPOSE_UNKNOWN_) {
    connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", purp);
  } else {
    circuit_change_purpose(&circ->base_, new_purpose);
    send_control_done(conn);
  }
  control_args_free(args);
  return 0;
}

int handle_control_attachstream(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("ATTACHSTREAM", conn, body, 2, -1);
  if (!args)
    return 0;
  const bool zero_circ = !strcmp(control_arg(args, 1), "0");
  origin_circuit_t *circ = nullptr;
  entry_connection_t *ap_conn = get_stream(control_arg(args, 0));
  int hop = 0;
  if (!ap_conn) {
    connection_printf_to_buf(conn, "552 Unknown stream \"%s\"\r\n", control_arg(args, 0));
    goto done;
  }
  if (!zero_circ && !(circ = get_circ(control_arg(args, 1)))) {
    connection_printf_to_buf(conn, "552 Unknown circuit \"%s\"\r\n", control_arg(args, 1));
    goto done;
  }
  if (circ) {
    if (const char *hopstring = find_element_starting_with(args, 2, "HOP=")) {
      hopstring += strlen("HOP=");
      int ok;
      hop = int(zub_parse_ulong(hopstring, 10, 0, INT32_MAX, &ok, nullptr));
      if (!ok) {
        connection_printf_to_buf(conn, "552 Bad value hop=%s\r\n", hopstring);
        goto done;
      }
    }
  }

  {
    connection_t *base = ENTRY_TO_CONN(ap_conn);
    if (base->state != AP_CONN_STATE_CONTROLLER_WAIT &&
        base->state != AP_CONN_STATE_CONNECT_WAIT && base->state != AP_CONN_STATE_RESOLVE_WAIT) {
      connection_write_str_to_buf("555 Connection is not managed by controller.\r\n", conn);
      goto done;
    }
    // A stream the exit is already working on starts over on the new
    // circuit: the old one is told to drop it.
    if (base->state != AP_CONN_STATE_CONTROLLER_WAIT) {
      edge_connection_t *edge = ENTRY_TO_EDGE_CONN(ap_conn);
      circuit_t *tmpcirc = circuit_get_by_edge_conn(edge);
      connection_edge_end(edge, END_STREAM_REASON_TIMEOUT);
      edge->edge_has_sent_end = 0;
      edge->end_reason = 0;
      if (tmpcirc)
        circuit_detach_stream(tmpcirc, edge);
      base->state = AP_CONN_STATE_CONTROLLER_WAIT;
    }
  }

  crypt_path_t *cpath;
  cpath = nullptr;
  if (circ) {
    if (circ->base_.state != CIRCUIT_STATE_OPEN) {
      connection_write_str_to_buf("551 Can't attach stream to non-open origin circuit\r\n",
                                  conn);
      goto done;
    }
    if (circuit_get_cpath_len(circ) < 2 || hop == 1) {
      connection_write_str_to_buf("551 Can't attach stream to this one-hop circuit.\r\n",
                                  conn);
      goto done;
    }
    if (hop > 0) {
      cpath = circuit_get_cpath_hop(circ, hop);
      if (!cpath) {
        connection_printf_to_buf(conn, "551 Circuit doesn't have %d hops.\r\n", hop);
        goto done;
      }
    }
  }
  if (connection_ap_handshake_rewrite_and_attach(ap_conn, circ, cpath) < 0)
    connection_write_str_to_buf("551 Unable to attach stream\r\n", conn);
  else
    send_control_done(conn);

done:
  control_args_free(args);
  return 0;
}

int handle_control_redirectstream(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("REDIRECTSTREAM", conn, body, 2, -1);
  if (!args)
    return 0;
  entry_connection_t *ap_conn = get_stream(control_arg(args, 0));
  int port = 0;
  int ok = 1;
  if (!ap_conn || !ap_conn->socks_request) {
    connection_printf_to_buf(conn, "552 Unknown stream \"%s\"\r\n", control_arg(args, 0));
  } else {
    if (smartlist_len(args) > 2) {
      port = int(zub_parse_long(control_arg(args, 2), 10, 1, 65535, &ok, nullptr));
      if (!ok)
        connection_printf_to_buf(conn, "512 Cannot parse port \"%s\"\r\n", control_arg(args, 2));
    }
    if (ok) {
      socks_request_t *req = ap_conn->socks_request;
      strlcpy(req->address, control_arg(args, 1), sizeof(req->address));
      if (port)
        req->port = uint16_t(port);
      send_control_done(conn);
    }
  }
  control_args_free(args);
  return 0;
}

int handle_control_closestream(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("CLOSESTREAM", conn, body, 2, -1);
  if (!args)
    return 0;
  entry_connection_t *ap_conn = get_stream(control_arg(args, 0));
  int ok = 0;
  uint8_t reason = 0;
  if (!ap_conn) {
    connection_printf_to_buf(conn, "552 Unknown stream \"%s\"\r\n", control_arg(args, 0));
  } else {
    reason = uint8_t(zub_parse_long(control_arg(args, 1), 10, 0, 255, &ok, nullptr));
    if (!ok) {
      connection_printf_to_buf(conn, "552 Unrecognized reason \"%s\"\r\n", control_arg(args, 1));
    } else {
      connection_mark_unattached_ap(ap_conn, reason);
      send_control_done(conn);
    }
  }
  control_args_free(args);
  return 0;
}

int handle_control_closecircuit(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("CLOSECIRCUIT", conn, body, 1, -1);
  if (!args)
    return 0;
  origin_circuit_t *circ = get_circ(control_arg(args, 0));
  if (!circ) {
    connection_printf_to_buf(conn, "552 Unknown circuit \"%s\"\r\n", control_arg(args, 0));
  } else {
    bool safe = false;
    for (int i = 1; i < smartlist_len(args); ++i) {
      if (!zub_strcasecmp(control_arg(args, i), "IfUnused"))
        safe = true;
      else
        log_info(LD_CONTROL, "Skipping unknown option %s", control_arg(args, i));
    }
    if (!safe || !circ->p_streams)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_REQUESTED);
    send_control_done(conn);
  }
  control_args_free(args);
  return 0;
}

int handle_control_resolve(control_connection_t *conn, uint32_t, const char *body)
{
  if (!(conn->event_mask & EVENT_MASK_(EVENT_ADDRMAP)))
    log_warn(LD_CONTROL,
             "Controller asked us to resolve an address, but isn't listening for ADDRMAP "
             "events.  It probably won't see the answer.");
  smartlist_t *args = smartlist_new();
  smartlist_split_string(args, body, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
  bool is_reverse = false;
  if (const char *modearg = find_element_starting_with(args, 0, "mode="))
    is_reverse = !zub_strcasecmp(modearg, "mode=reverse");
  smartlist_t *failed = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (args, const char *, name) {
    if (!is_keyval_pair(name) && dnsserv_launch_request(name, is_reverse, conn) < 0)
      smartlist_add(failed, const_cast<char *>(name));
  }
  SMARTLIST_FOREACH_END(name);
  send_control_done(conn);
  SMARTLIST_FOREACH(failed, const char *, name,
                    control_event_address_mapped(name, name, time(nullptr), "internal", 0));
  smartlist_free(failed);
  control_args_free(args);
  return 0;
}

int handle_control_postdescriptor(control_connection_t *conn, uint32_t len, const char *body)
{
  const char *eol = static_cast<const char *>(memchr(body, '\n', len));
  if (!eol) {
    connection_write_str_to_buf("251 Empty body\r\n", conn);
    return 0;
  }
  uint8_t purpose = ROUTER_PURPOSE_GENERAL;
  int cache = 0;
  smartlist_t *options = smartlist_new();
  smartlist_split_string(options, std::string(body, size_t(eol - body)).c_str(), " ",
                         SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
  bool refused = false;
  SMARTLIST_FOREACH_BEGIN (options, const char *, option) {
    if (!strcasecmpstart(option, "purpose=")) {
      purpose = router_purpose_from_string(option + strlen("purpose="));
      if (purpose == ROUTER_PURPOSE_UNKNOWN) {
        connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", option);
        refused = true;
        break;
      }
    } else if (!strcasecmpstart(option, "cache=")) {
      const char *value = option + strlen("cache=");
      if (!zub_strcasecmp(value, "no")) {
        cache = 0;
      } else if (!zub_strcasecmp(value, "yes")) {
        cache = 1;
      } else {
        connection_printf_to_buf(conn, "552 Unknown cache request \"%s\"\r\n", option);
        refused = true;
        break;
      }
    } else {
      connection_printf_to_buf(conn, "512 Unexpected argument \"%s\" to postdescriptor\r\n",
                               option);
      refused = true;
      break;
    }
  }
  SMARTLIST_FOREACH_END(option);
  control_args_free(options);
  if (refused)
    return 0;

  const char *desc_start = eol + 1;
  char *desc = nullptr;
  read_escaped_data(desc_start, size_t(body + len - desc_start), &desc);
  const char *msg = nullptr;
  switch (router_load_single_router(desc, purpose, cache, &msg)) {
    case -1:
      connection_printf_to_buf(conn, "554 %s\r\n", msg ? msg : "Could not parse descriptor");
      break;
    case 0:
      connection_printf_to_buf(conn, "251 %s\r\n", msg ? msg : "Descriptor not added");
      break;
    default:
      send_control_done(conn);
      break;
  }
  zub_free(desc);
  return 0;
}
