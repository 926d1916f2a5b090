// Searches over the registry, the clock-skew warning, the buffer memory
// report and the teardown of the connection layer.
#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/mainloop/connection_io_internal.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/directory.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The first unmarked connection that satisfies `match`, in registry order.
template <class Match>
connection_t *first_matching(Match match)
{
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn && !conn->marked_for_close && match(conn))
      return conn;
  }
  return nullptr;
}

template <class Match>
smartlist_t *all_matching(Match match)
{
  smartlist_t *out = smartlist_new();
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn && !conn->marked_for_close && match(conn))
      smartlist_add(out, conn);
  }
  return out;
}

bool resource_matches(const connection_t *conn, int purpose, const char *resource)
{
  if (conn->type != CONN_TYPE_DIR || conn->purpose != purpose)
    return false;
  const char *requested = CONST_TO_DIR_CONN(conn)->requested_resource;
  if (!requested || !resource)
    return !requested && !resource;
  return strcmp(requested, resource) == 0;
}

const rend_data_t *rend_data_of(const connection_t *conn)
{
  if (conn->type == CONN_TYPE_DIR)
    return CONST_TO_DIR_CONN(conn)->rend_data;
  return CONST_TO_EDGE_CONN(conn)->rend_data;
}

}  // namespace

connection_t *connection_get_by_type(int type)
{
  return first_matching([&](const connection_t *c) { return c->type == type; });
}

connection_t *connection_get_by_type_state(int type, int state)
{
  return first_matching(
      [&](const connection_t *c) { return c->type == type && c->state == state; });
}

connection_t *connection_get_by_global_id(uint64_t id)
{
  return first_matching([&](const connection_t *c) { return c->global_identifier == id; });
}

connection_t *connection_get_by_type_addr_port_purpose(int type, const zub_addr_t *addr,
                                                       uint16_t port, int purpose)
{
  return first_matching([&](const connection_t *c) {
    return c->type == type && zub_addr_compare(&c->addr, addr, CMP_EXACT) == 0 && c->port == port &&
           c->purpose == purpose;
  });
}

connection_t *connection_get_by_type_state_rendquery(int type, int state, const char *rendquery)
{
  zub_require(type == CONN_TYPE_DIR || type == CONN_TYPE_AP || type == CONN_TYPE_EXIT);
  zub_require(rendquery);
  return first_matching([&](const connection_t *c) {
    if (c->type != type || (state && c->state != state))
      return false;
    const rend_data_t *rd = rend_data_of(c);
    return rd && !connection_hooks()->rend_cmp_service_ids(
                     rendquery, connection_hooks()->rend_data_get_address(rd));
  });
}

smartlist_t *connection_list_by_type_state(int type, int state)
{
  return all_matching(
      [&](const connection_t *c) { return c->type == type && c->state == state; });
}

smartlist_t *connection_list_by_type_purpose(int type, int purpose)
{
  return all_matching(
      [&](const connection_t *c) { return c->type == type && c->purpose == purpose; });
}

smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource)
{
  return all_matching(
      [&](const connection_t *c) { return resource_matches(c, purpose, resource); });
}

smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose, const char *resource,
                                                               int state)
{
  return all_matching([&](const connection_t *c) {
    return resource_matches(c, purpose, resource) && c->state == state;
  });
}

int any_other_active_or_conns(const or_connection_t *this_conn)
{
  const connection_t *found = first_matching([&](const connection_t *c) {
    return c != &this_conn->base_ && c->type == CONN_TYPE_OR;
  });
  if (!found)
    return 0;
  log_debug(LD_DIR, "%s: Found an OR connection: %s", __func__,
            found->address ? found->address : "");
  return 1;
}

void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        uint32_t domain, const char *received, const char *source)
{
  char dbuf[64];
  format_time_interval(dbuf, sizeof(dbuf), apparent_skew);
  const char *ext_source = source;
  std::string with_conn;
  if (conn) {
    with_conn = std::string(source) + ":" + (conn->address ? conn->address : "") + ":" +
                std::to_string(conn->port);
    ext_source = with_conn.c_str();
  }
  const char *ours = apparent_skew > 0 ? "ahead" : "behind";
  const char *theirs = apparent_skew > 0 ? "behind" : "ahead";
  const char *suffix = (!trusted && conn) ? ", or they are sending us the wrong time" : "";
  log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
         "Received %s with skewed time (%s): It seems that our clock is %s by %s, or that "
         "theirs is %s%s. Zub requires an accurate clock to work: please check your time, "
         "timezone, and date settings.",
         received, ext_source, ours, dbuf, theirs, suffix);
  if (!trusted)
    return;
  control_event_general_status(LOG_WARN, "CLOCK_SKEW SKEW=%ld SOURCE=%s", apparent_skew,
                               ext_source);
  char warn[512];
  snprintf(warn, sizeof(warn), "Clock skew %ld in %s from %s", apparent_skew, received, source);
  control_event_bootstrap_problem(warn, "CLOCK_SKEW", conn, 1);
}

void connection_dump_buffer_mem_stats(int severity)
{
  uint64_t used_by_type[CONN_TYPE_MAX_ + 1] = {};
  uint64_t alloc_by_type[CONN_TYPE_MAX_ + 1] = {};
  int n_conns_by_type[CONN_TYPE_MAX_ + 1] = {};
  uint64_t total_used = 0, total_alloc = 0;
  smartlist_t *array = get_connection_array();
  for (connection_t *c : smartlist_range<connection_t>(array)) {
    const int tp = c->type;
    ++n_conns_by_type[tp];
    for (const buf_t *b : {static_cast<const buf_t *>(c->inbuf), static_cast<const buf_t *>(c->outbuf)}) {
      if (!b)
        continue;
      used_by_type[tp] += buf_datalen(b);
      alloc_by_type[tp] += buf_allocation(b);
    }
  }
  for (int i = 0; i <= CONN_TYPE_MAX_; ++i) {
    total_used += used_by_type[i];
    total_alloc += alloc_by_type[i];
  }
  zub_log(severity, LD_GENERAL, "In buffers for %d connections: %lu used/%lu allocated",
          smartlist_len(array), static_cast<unsigned long>(total_used),
          static_cast<unsigned long>(total_alloc));
  for (int i = CONN_TYPE_MIN_; i <= CONN_TYPE_MAX_; ++i) {
    if (!n_conns_by_type[i])
      continue;
    zub_log(severity, LD_GENERAL, "  For %d %s connections: %lu used/%lu allocated",
            n_conns_by_type[i], conn_type_to_string(i),
            static_cast<unsigned long>(used_by_type[i]),
            static_cast<unsigned long>(alloc_by_type[i]));
  }
}

void connection_free_all(void)
{
  smartlist_t *array = get_connection_array();
  for (connection_t *conn : smartlist_range<connection_t>(array)) {
    if (conn->type == CONN_TYPE_CONTROL)
      TO_CONTROL_CONN(conn)->event_mask = 0;
  }
  connection_hooks()->control_update_global_event_mask();
  connection_hooks()->connection_or_clear_identity_map();
  connection_hooks()->connection_or_clear_ext_or_id_map();
  connection_hooks()->connection_or_clear_connect_failure_map();
  connection_hooks()->clear_broken_connection_map(0);
  for (connection_t *conn : smartlist_range<connection_t>(array))
    connection_free_minimal(conn);
  smartlist_clear(array);
  connection_io_free_all();
  connection_bucket_free_all();
  listener_free_all();
}
