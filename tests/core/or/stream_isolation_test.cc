#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/or/circuit.h"
#include "core/or/known_exits.h"
#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "core/or/port_cfg_st.h"
#include "core/or/socks_request.h"
#include "core/or/stream_isolation.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

// A client stream as a listener hands it over, with what isolation reads.
struct Stream {
  entry_connection_t conn{};

  Stream()
  {
    conn.socks_request = socks_request_new();
    conn.socks_request->command = SOCKS_CMD_CONNECT;
    conn.socks_request->socks_version = 5;
    conn.socks_request->listener_type = 15;  // a SOCKS listener
    conn.socks_request->port = 80;
    conn.entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    conn.entry_cfg.session_group = -1;
    conn.entry_cfg.ipv4_traffic = 1;
    conn.edge_.base_.global_identifier = 1;
    dest("example.com");
    client("127.0.0.1");
  }
  ~Stream()
  {
    socks_request_free(conn.socks_request);
    zub_free(conn.original_dest_address);
    zub_free(conn.chosen_exit_name);
  }
  Stream(const Stream &) = delete;

  void dest(const char *address, bool as_given = true)
  {
    snprintf(conn.socks_request->address, sizeof(conn.socks_request->address), "%s", address);
    zub_free(conn.original_dest_address);
    if (as_given)
      conn.original_dest_address = zub_strdup(address);
  }
  void client(const char *address)
  {
    EXPECT_GE(zub_addr_parse(&conn.edge_.base_.addr, address), 0) << address;
  }
  void auth(const char *user, const char *pass)
  {
    socks_request_t *sr = conn.socks_request;
    zub_free(sr->username);
    zub_free(sr->password);
    sr->username = user ? zub_strdup(user) : nullptr;
    sr->usernamelen = user ? strlen(user) : 0;
    sr->password = pass ? zub_strdup(pass) : nullptr;
    sr->passwordlen = pass ? strlen(pass) : 0;
  }
};

// An open general-purpose circuit that owns what isolation stamps on it.
struct Circuit {
  origin_circuit_t circ{};

  Circuit()
  {
    circ.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    circ.base_.state = CIRCUIT_STATE_OPEN;
    circ.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  }
  ~Circuit()
  {
    zub_free(circ.dest_address);
    zub_free(circ.socks_username);
    zub_free(circ.socks_password);
  }
  Circuit(const Circuit &) = delete;
};

struct Difference {
  const char *what;
  std::function<void(Stream &)> change;
  uint8_t property;  // the isolation bit it differs in; 0: none
};

const std::vector<Difference> &differences()
{
  static const std::vector<Difference> d = {
      {"nothing", [](Stream &) {}, 0},
      {"port", [](Stream &s) { s.conn.socks_request->port = 443; }, ISOLATE_DEST_PORT},
      {"destination", [](Stream &s) { s.dest("other.example"); }, ISOLATE_DEST_ADDR},
      {"destination case", [](Stream &s) { s.dest("EXAMPLE.com"); }, 0},
      {"user name", [](Stream &s) { s.auth("bob", nullptr); }, ISOLATE_SOCKS_AUTH},
      {"password added", [](Stream &s) { s.auth("alice", "B"); }, ISOLATE_SOCKS_AUTH},
      {"same credentials", [](Stream &s) { s.auth("alice", nullptr); }, 0},
      {"no credentials", [](Stream &s) { s.auth(nullptr, nullptr); }, ISOLATE_SOCKS_AUTH},
      {"longer user name",
       [](Stream &s) {
         s.auth("alice", nullptr);
         s.conn.socks_request->usernamelen = 6;  // "alice" and its terminator
       },
       ISOLATE_SOCKS_AUTH},
      {"SOCKS version", [](Stream &s) { s.conn.socks_request->socks_version = 4; },
       ISOLATE_CLIENT_PROTOCOL},
      {"listener type", [](Stream &s) { s.conn.socks_request->listener_type = 18; },
       ISOLATE_CLIENT_PROTOCOL},
      {"client address", [](Stream &s) { s.client("127.0.0.2"); }, ISOLATE_CLIENT_ADDR},
      {"client family", [](Stream &s) { s.client("[::1]"); }, ISOLATE_CLIENT_ADDR},
      {"session group", [](Stream &s) { s.conn.entry_cfg.session_group = 3; },
       ISOLATE_SESSION_GROUP},
      {"identity epoch", [](Stream &s) { s.conn.nym_epoch = 1; }, ISOLATE_NYM_EPOCH},
      // The stream's own identity is never a property streams mix in.
      {"another stream", [](Stream &s) { s.conn.edge_.base_.global_identifier = 2; }, 0},
  };
  return d;
}

TEST(StreamIsolation, TwoStreamsJoinUnlessTheirListenerIsolatesWhereTheyDiffer)
{
  const uint8_t listeners[] = {ISOLATE_DEFAULT,
                               ISOLATE_DEFAULT & ~ISOLATE_SOCKS_AUTH,
                               ISOLATE_DEST_PORT | ISOLATE_DEST_ADDR,
                               ISOLATE_CLIENT_PROTOCOL,
                               0,
                               0x7f};
  for (uint8_t flags : listeners) {
    for (const Difference &d : differences()) {
      Circuit c;
      Stream first;
      first.auth("alice", nullptr);
      ASSERT_EQ(connection_edge_update_circuit_isolation(&first.conn, &c.circ, 0), 0);
      EXPECT_TRUE(c.circ.isolation_values_set);
      Stream second;
      second.auth("alice", nullptr);
      d.change(second);
      second.conn.entry_cfg.isolation_flags = flags;
      const bool joins = !(flags & d.property);
      EXPECT_EQ(connection_edge_compatible_with_circuit(&second.conn, &c.circ), joins)
          << d.what << " under " << int(flags);
      // The dry run names the property, whatever the listener isolates on.
      EXPECT_EQ(connection_edge_update_circuit_isolation(&second.conn, &c.circ, 1), d.property)
          << d.what;
      EXPECT_EQ(c.circ.isolation_flags_mixed, 0) << d.what;
    }
  }
}

TEST(StreamIsolation, MixedPropertiesBarLaterStreamsThatIsolateOnThem)
{
  Circuit c;
  Stream first;
  first.conn.entry_cfg.isolation_flags = ISOLATE_DEFAULT;
  ASSERT_EQ(connection_edge_update_circuit_isolation(&first.conn, &c.circ, 0), 0);
  Stream other_port;
  other_port.conn.socks_request->port = 443;
  {
    LogCapture logs;
    EXPECT_EQ(connection_edge_update_circuit_isolation(&other_port.conn, &c.circ, 0), 0);
    EXPECT_FALSE(logs.contains("seemingly incompatible"));
  }
  EXPECT_EQ(c.circ.isolation_flags_mixed, ISOLATE_DEST_PORT);
  // Even a stream on the first port cannot join once ports have mixed.
  Stream strict;
  strict.conn.entry_cfg.isolation_flags = ISOLATE_DEFAULT | ISOLATE_DEST_PORT;
  EXPECT_FALSE(connection_edge_compatible_with_circuit(&strict.conn, &c.circ));
  Stream relaxed;
  EXPECT_TRUE(connection_edge_compatible_with_circuit(&relaxed.conn, &c.circ));

  // Attaching a stream that isolates on what it differs in is a bug.
  Stream wrong;
  wrong.conn.nym_epoch = 9;
  LogCapture logs;
  EXPECT_EQ(connection_edge_update_circuit_isolation(&wrong.conn, &c.circ, 0), 0);
  EXPECT_TRUE(logs.contains("Updating a circuit with seemingly incompatible isolation flags."));
  EXPECT_EQ(c.circ.isolation_flags_mixed, ISOLATE_DEST_PORT | ISOLATE_NYM_EPOCH);
}

TEST(StreamIsolation, DryRunOnAnUnstampedCircuitChangesNothing)
{
  Circuit c;
  Stream s;
  EXPECT_EQ(connection_edge_update_circuit_isolation(&s.conn, &c.circ, 1), -1);
  EXPECT_FALSE(c.circ.isolation_values_set);
  EXPECT_EQ(c.circ.dest_address, nullptr);
  EXPECT_TRUE(connection_edge_compatible_with_circuit(&s.conn, &c.circ));
}

TEST(StreamIsolation, StampCopiesTheFirstStream)
{
  Circuit c;
  Stream s;
  s.auth("alice", "secret");
  s.dest("Example.COM");
  s.conn.socks_request->port = 8080;
  s.conn.entry_cfg.session_group = 7;
  s.conn.nym_epoch = 3;
  s.conn.edge_.base_.global_identifier = 42;
  ASSERT_EQ(connection_edge_update_circuit_isolation(&s.conn, &c.circ, 0), 0);
  const origin_circuit_t &o = c.circ;
  EXPECT_EQ(o.associated_isolated_stream_global_id, 42u);
  EXPECT_EQ(o.dest_port, 8080);
  EXPECT_STREQ(o.dest_address, "Example.COM");
  EXPECT_EQ(o.client_proto_type, 15);
  EXPECT_EQ(o.client_proto_socksver, 5);
  EXPECT_EQ(fmt_addr(&o.client_addr), std::string("127.0.0.1"));
  EXPECT_EQ(o.session_group, 7);
  EXPECT_EQ(o.nym_epoch, 3u);
  ASSERT_EQ(o.socks_username_len, 5u);
  EXPECT_EQ(std::string(o.socks_username, 5), "alice");
  ASSERT_EQ(o.socks_password_len, 6);
  EXPECT_EQ(std::string(o.socks_password, 6), "secret");
  EXPECT_NE(o.socks_username, s.conn.socks_request->username);  // a copy
}

TEST(StreamIsolation, IsolatedStreamJoinsOnlyItsOwnCircuit)
{
  Circuit mine, other;
  Stream s;
  s.conn.entry_cfg.isolation_flags = ISOLATE_DEFAULT | ISOLATE_STREAM;
  s.conn.edge_.base_.global_identifier = 5;
  Stream t;
  t.conn.edge_.base_.global_identifier = 6;
  ASSERT_EQ(connection_edge_update_circuit_isolation(&s.conn, &mine.circ, 0), 0);
  ASSERT_EQ(connection_edge_update_circuit_isolation(&t.conn, &other.circ, 0), 0);
  EXPECT_TRUE(connection_edge_compatible_with_circuit(&s.conn, &mine.circ));
  EXPECT_FALSE(connection_edge_compatible_with_circuit(&s.conn, &other.circ));
  Stream twin;  // everything like s but its identity
  twin.conn.entry_cfg.isolation_flags = ISOLATE_DEFAULT | ISOLATE_STREAM;
  twin.conn.edge_.base_.global_identifier = 7;
  EXPECT_FALSE(connection_edge_compatible_with_circuit(&twin.conn, &mine.circ));
}

TEST(StreamIsolation, MissingOriginalDestinationIsReportedAndTaken)
{
  Circuit c;
  Stream s;
  s.dest("Example.org", false);
  {
    LogCapture logs;
    EXPECT_TRUE(connection_edge_compatible_with_circuit(&s.conn, &c.circ));
    EXPECT_TRUE(logs.contains("Reached connection_edge_compatible_with_circuit without having "
                              "set conn->original_dest_address"));
  }
  EXPECT_STREQ(s.conn.original_dest_address, "Example.org");
  Stream t;
  t.dest("Example.net", false);
  LogCapture logs;
  ASSERT_EQ(connection_edge_update_circuit_isolation(&t.conn, &c.circ, 0), 0);
  EXPECT_TRUE(logs.contains("Reached connection_update_circuit_isolation without having set "
                            "conn->original_dest_address"));
  EXPECT_STREQ(c.circ.dest_address, "Example.net");
}

TEST(StreamIsolation, ClearingForgetsOnlyAnOpenUnusedCircuit)
{
  for (int kind = 0; kind < 3; ++kind) {
    Circuit c;
    Stream s;
    s.auth("alice", "secret");
    s.conn.entry_cfg.session_group = 4;
    ASSERT_EQ(connection_edge_update_circuit_isolation(&s.conn, &c.circ, 0), 0);
    Stream other;
    other.auth("alice", "secret");
    other.conn.entry_cfg.session_group = 4;
    other.conn.socks_request->port = 443;
    ASSERT_EQ(connection_edge_update_circuit_isolation(&other.conn, &c.circ, 0), 0);
    const char *warning = nullptr;
    if (kind == 1) {
      c.circ.isolation_any_streams_attached = 1;
      warning = "Tried to clear the isolation status of a dirty circuit";
    } else if (kind == 2) {
      c.circ.base_.state = 0;  // still building
      warning = "Tried to clear the isolation status of a non-open circuit";
    }
    LogCapture logs;
    circuit_clear_isolation(&c.circ);
    if (warning) {
      EXPECT_TRUE(logs.contains(warning));
      EXPECT_TRUE(c.circ.isolation_values_set);
      EXPECT_EQ(c.circ.isolation_flags_mixed, ISOLATE_DEST_PORT);
      EXPECT_STREQ(c.circ.dest_address, "example.com");
      EXPECT_EQ(c.circ.socks_password_len, 6);
      continue;
    }
    EXPECT_TRUE(logs.messages().empty());
    const origin_circuit_t &o = c.circ;
    EXPECT_FALSE(o.isolation_values_set);
    EXPECT_EQ(o.isolation_flags_mixed, 0);
    EXPECT_EQ(o.associated_isolated_stream_global_id, 0u);
    EXPECT_EQ(o.dest_port, 0);
    EXPECT_EQ(o.dest_address, nullptr);
    EXPECT_EQ(zub_addr_family(&o.client_addr), AF_UNSPEC);
    EXPECT_EQ(o.session_group, -1);
    EXPECT_EQ(o.socks_username, nullptr);
    EXPECT_EQ(o.socks_password, nullptr);
    EXPECT_EQ(o.socks_username_len, 0u);
    EXPECT_EQ(o.socks_password_len, 0);
    // The next stream stamps it afresh.
    Stream next;
    next.conn.socks_request->port = 443;
    ASSERT_EQ(connection_edge_update_circuit_isolation(&next.conn, &c.circ, 0), 0);
    EXPECT_EQ(c.circ.dest_port, 443);
  }
}

// Exits as the node list knows them from their descriptors.
class ExitSuitability : public ::testing::Test {
 protected:
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    routerset_free(o->ExcludeExitNodesUnion_);
    o->ExcludeExitNodesUnion_ = nullptr;
  }
  const node_t *exit(const char *nickname, std::vector<const char *> policy,
                     const char *ipv6_summary = nullptr)
  {
    return exits_.add(nickname, policy, ipv6_summary);
  }
  KnownExits exits_;
};

TEST_F(ExitSuitability, NamedExitBeginDirDestinationsLookupsAndExclusions)
{
  const node_t *web = exit("WebExit", {"reject 192.0.2.7:*", "accept *:80", "reject *:*"}, "accept 80");
  const node_t *partial = exit("Partial", {"accept 192.0.2.0/24:443", "reject *:*"});
  const node_t *closed = exit("Closed", {"reject *:*"});

  struct Case {
    const char *what;
    std::function<void(Stream &)> setup;
    const node_t *node;
    bool usable;
  };
  auto connect = [](const char *address, uint16_t port) {
    return [=](Stream &s) {
      s.dest(address);
      s.conn.socks_request->port = port;
    };
  };
  auto named = [](const char *name, std::function<void(Stream &)> more) {
    return [=](Stream &s) {
      more(s);
      s.conn.chosen_exit_name = zub_strdup(name);
    };
  };
  auto only_ipv6 = [](std::function<void(Stream &)> more) {
    return [=](Stream &s) {
      more(s);
      s.conn.entry_cfg.ipv4_traffic = 0;
      s.conn.entry_cfg.ipv6_traffic = 1;
    };
  };
  auto both = [](std::function<void(Stream &)> more) {
    return [=](Stream &s) {
      more(s);
      s.conn.entry_cfg.ipv6_traffic = 1;
    };
  };
  auto resolve = [](Stream &s) { s.conn.socks_request->command = SOCKS_CMD_RESOLVE; };
  auto begindir = [](Stream &s) { s.conn.use_begindir = 1; };
  const Case cases[] = {
      // A literal destination is tested as such.
      {"literal accepted", connect("198.51.100.1", 80), web, true},
      {"literal rejected though the port is open", connect("192.0.2.7", 80), web, false},
      {"literal on a closed port", connect("198.51.100.1", 25), web, false},
      {"literal IPv6 by the summary", connect("[2001:db8::1]", 80), web, true},
      {"literal IPv6 elsewhere", connect("[2001:db8::1]", 443), web, false},
      // A name is tested for an unknown address of the stream's family.
      {"name, IPv4 stream", connect("example.com", 80), web, true},
      {"name, closed port", connect("example.com", 25), web, false},
      {"name, IPv6-only stream", only_ipv6(connect("example.com", 80)), web, true},
      {"name, IPv6-only stream, no summary", only_ipv6(connect("example.com", 80)), partial,
       false},
      {"name, either family", both(connect("example.com", 80)), web, true},
      // A probable rejection is taken only when the stream named its exit.
      {"probably rejected", connect("example.com", 443), partial, false},
      {"probably rejected, named exit", named("Partial", connect("example.com", 443)), partial,
       true},
      {"literal accepted by the partial rule", connect("192.0.2.9", 443), partial, true},
      // The named exit must be the one asked about.
      {"named another exit", named("WebExit", connect("198.51.100.1", 80)), partial, false},
      {"named an unknown exit", named("Nobody", connect("198.51.100.1", 80)), web, false},
      {"named by key", named("$0101010101010101010101010101010101010101",
                             connect("198.51.100.1", 80)), web, true},
      // Tunnelled directory requests never leave the network.
      {"directory request", begindir, closed, true},
      {"directory request, named another", named("WebExit", begindir), closed, false},
      // Lookups avoid exits that refuse everything, unless named.
      {"resolve", resolve, web, true},
      {"resolve at a closed exit", resolve, closed, false},
      {"resolve at a named closed exit", named("Closed", resolve), closed, true},
      {"port 0", connect("198.51.100.1", 0), web, false},
  };
  for (const Case &c : cases) {
    Stream s;
    c.setup(s);
    EXPECT_EQ(connection_ap_can_use_exit(&s.conn, c.node), c.usable) << c.what;
  }

  // Excluded exits serve nothing, not even what they would accept.
  or_options_t *o = get_options_mutable();
  o->ExcludeExitNodesUnion_ = routerset_new();
  ASSERT_EQ(routerset_parse(o->ExcludeExitNodesUnion_, "WebExit", "ExcludeExitNodes"), 0);
  Stream s;
  s.dest("198.51.100.1");
  EXPECT_FALSE(connection_ap_can_use_exit(&s.conn, web));
  s.conn.use_begindir = 1;
  EXPECT_TRUE(connection_ap_can_use_exit(&s.conn, web));  // decided before the exclusion
}

TEST_F(ExitSuitability, NodeWasFoundRefusingEverything)
{
  const node_t *web = exit("WebExit", {"accept *:80", "reject *:*"});
  Stream s;
  s.dest("198.51.100.1");
  EXPECT_TRUE(connection_ap_can_use_exit(&s.conn, web));
  policies_set_node_exitpolicy_to_reject_all(const_cast<node_t *>(web));
  EXPECT_FALSE(connection_ap_can_use_exit(&s.conn, web));
  s.conn.socks_request->command = SOCKS_CMD_RESOLVE;
  EXPECT_FALSE(connection_ap_can_use_exit(&s.conn, web));
}

}  // namespace
