#pragma once
// What the directory client's tests share: an event base and an empty
// registry per test, options in force, the client's seams put back, and a
// few constructors.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/options.h"

inline std::string buf_text(const buf_t *buf)
{
  std::string text(buf_datalen(buf), '\0');
  buf_peek(buf, text.data(), text.size());
  return text;
}

inline zub_addr_port_t addr_port(const char *addr, uint16_t port)
{
  zub_addr_port_t ap;
  EXPECT_EQ(zub_addr_parse(&ap.addr, addr), AF_INET) << addr;
  ap.port = port;
  return ap;
}

inline std::string id_of(char c)
{
  return std::string(DIGEST_LEN, c);
}

struct DirClientTest : testing::Test {
  ScopedOptions options;
  HookRestore<dirclient_hooks_t> restore_client_{dirclient_hooks()};
  HookRestore<connection_hooks_t> restore_connections_{connection_hooks()};
  HookRestore<control_events_hooks_t> restore_events_{control_events_hooks()};

  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    // Another test may have moved the approximate clock.
    update_approx_time(time(nullptr));
    use_options("");
    clear_dir_servers();
  }
  void TearDown() override
  {
    close_closeable_connections();
    connection_free_all();
    nodelist_free_all();
    for (networkstatus_t **ns : {&current_ns_consensus, &current_md_consensus}) {
      networkstatus_vote_free(*ns);
      *ns = nullptr;
    }
    clear_dir_servers();
    mainloop_free_all();
    zub_libevent_free_all();
  }
  // Options from zubrc lines; `relay` makes the process a public relay.
  or_options_t *use_options(const std::string &text, bool relay = false)
  {
    or_options_t *o = options.use(text);
    // What validating the options would derive.
    o->ORPort_set = relay;
    o->UseEntryGuards = o->UseEntryGuards_option;
    return o;
  }
  // A client connection of `purpose` to 127.0.0.5:9030, unregistered.
  static dir_connection_t *client_conn(int purpose, const char *resource = nullptr,
                                       int state = DIR_CONN_STATE_CLIENT_READING)
  {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    connection_t *base = &conn->base_;
    base->purpose = uint8_t(purpose);
    base->state = uint8_t(state);
    zub_addr_parse(&base->addr, "127.0.0.5");
    base->port = 9030;
    base->address = zub_strdup("127.0.0.5");
    memset(conn->identity_digest, 'I', DIGEST_LEN);
    conn->dirconn_direct = 1;
    if (resource)
      conn->requested_resource = zub_strdup(resource);
    return conn;
  }
  // An authority of kind `type` at `address` with identity `id` (20 bytes).
  static dir_server_t *add_authority(const char *nickname, const char *address, uint16_t dir_port,
                                     uint16_t or_port, const std::string &id,
                                     dirinfo_type_t type = V3_DIRINFO)
  {
    zub_addr_t addr;
    zub_addr_parse(&addr, address);
    dir_server_t *ds = dir_server_new(1, nickname, &addr, nullptr, dir_port, or_port, nullptr,
                                      id.data(), id.data(), type, 1.0);
    dir_server_add(ds);
    return ds;
  }
};
