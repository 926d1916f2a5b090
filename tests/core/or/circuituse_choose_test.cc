// Choosing a circuit for a client stream: which of the circuits at hand is
// acceptable and best, giving up at SocksTimeout, named exits that are
// optional or required, the launch limits and their lines, attaching with
// the exit remembered for TrackHostExits, and optimistic data.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/circuituse_choose.h"
#include "core/or/circuit_world.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/known_exits.h"
#include "core/or/policy_text.h"
#include "core/or/port_cfg_st.h"
#include "core/or/scheduler_env.h"
#include "core/or/socks_request.h"
#include "core/or/stream_isolation.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus_nodes.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Fixed wall clock for the whole suite. SetUp sets the approximate time to it, so an age is
// written as a distance from it: a circuit with timestamp_dirty = kNow - 100 has been dirty for
// 100 seconds.
constexpr time_t kNow = 1700000000;

// A launch as the stream code asked for it.
struct Launch {
  uint8_t purpose;
  // CIRCLAUNCH_ bits, compared for equality by the tests that look at them, so an extra bit fails
  // as surely as a missing one.
  int flags;
  std::string exit_nickname;  // empty: no fixed exit
  // Raw identity, DIGEST_LEN bytes and not hex. It may hold zero bytes, so it is built with an
  // explicit length and must not be handled as a C string.
  std::string exit_digest;
};

// Fixture that swaps the outward calls of circuit choice for hooks that record what was asked. The
// hook lambdas capture nothing, so their records live in function-local statics which they can
// reach without a fixture pointer. Tests make exits, circuits and streams with the helpers below,
// run one choosing or attaching function, then compare the records, the log lines and the stream's
// fields.
class ChooseCircuit : public ::testing::Test, protected CircuitWorld {
 protected:
  void SetUp() override
  {
    use("");
    update_approx_time(kNow);
    // The three records are statics and outlive a test, so what an earlier test left must go
    // before this one counts anything.
    launches().clear();
    registered().clear();
    used().clear();
    // The HookRestore members are constructed before SetUp runs, so they meet the hook table
    // before the assignments below change it. Replacing a hook earlier, say in a constructor of a
    // member declared above them, would break that order.
    circuit_choose_hooks_t *h = circuit_choose_hooks();
    h->router_have_minimum_dir_info = [] { return 1; };
    h->router_have_consensus_path = [] { return int(CONSENSUS_PATH_EXIT); };
    // Records the request and makes no circuit. The stream code therefore finds nothing new
    // afterwards, leaves the stream waiting and asks again at the next attach, which lets a test
    // count launches by repeating the call. A null extend info means that no exit was fixed and is
    // recorded as two empty strings.
    h->circuit_launch_by_extend_info = [](uint8_t purpose, extend_info_t *ei, int flags) {
      launches().push_back({purpose, flags, ei ? ei->nickname : "",
                            ei ? std::string(reinterpret_cast<const char *>(ei->identity_digest),
                                             DIGEST_LEN)
                               : ""});
      return static_cast<origin_circuit_t *>(nullptr);
    };
    // Just one name counts as mapped already. The "already mapped" case of the TrackHostExits test
    // uses it to show that nothing is registered over an existing mapping.
    h->addressmap_have_mapping = [](const char *address, int) {
      return int(address == std::string("mapped.example"));
    };
    // The expiry is stored relative to kNow, so the cases can state it as a lifetime: "@1800" is a
    // mapping that lasts half an hour. The hook takes over the string `to` and has to free it;
    // `address` stays with the caller.
    h->addressmap_register_trackexit = [](const char *address, char *to, time_t expires) {
      registered().push_back(std::string(address) + " -> " + to + " @" +
                             std::to_string(expires - kNow));
      zub_free(to);
    };
    // Keeps the circuits in the order they were counted as used. The introduction test relies on
    // that order as well as on the membership.
    circuitlist_hooks()->pathbias_count_use_attempt = [](origin_circuit_t *c) {
      used().push_back(c);
    };
  }
  void TearDown() override
  {
    // The fixture owns the streams and frees them before the circuits of the world go. A test that
    // links a stream to a circuit must detach it first, or the circuit's stream list would still
    // point at freed memory when release_world() runs.
    for (entry_connection_t *s : streams_)
      connection_free_minimal(ENTRY_TO_CONN(s));
    release_world();
  }

  static std::vector<Launch> &launches()
  {
    static std::vector<Launch> v;
    return v;
  }
  static std::vector<std::string> &registered()
  {
    static std::vector<std::string> v;
    return v;
  }
  static std::vector<origin_circuit_t *> &used()
  {
    static std::vector<origin_circuit_t *> v;
    return v;
  }

  // Full descriptors, as the known exits have them.
  or_options_t *use(const std::string &zubrc)
  {
    // Returns the options now in force, so that a caller can read a parsed value back, as the
    // SocksTimeout test does.
    return options_.use("UseMicrodescriptors 0\n" + zubrc);
  }

  // A client stream to address:port, waiting for a circuit since now.
  entry_connection_t *stream(const char *address = "example.com", uint16_t port = 80)
  {
    entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *base = ENTRY_TO_CONN(s);
    // The attach function is meant for streams in this state. The onion-service test later watches
    // it change to AP_CONN_STATE_RENDDESC_WAIT.
    base->state = AP_CONN_STATE_CIRCUIT_WAIT;
    base->timestamp_created = kNow;
    // A client address and port mark the stream as coming from an application. Without them it
    // counts as made internally, which changes the severity of the timeout line.
    zub_addr_parse(&base->addr, "127.0.0.1");
    base->port = 40000;
    s->socks_request->command = SOCKS_CMD_CONNECT;
    s->socks_request->socks_version = 5;
    s->socks_request->port = port;
    // The address sits in a fixed buffer inside the SOCKS request, while original_dest_address is
    // a separate heap copy. Cases that overwrite the former to ask for an IP literal leave the
    // latter as it was.
    snprintf(s->socks_request->address, sizeof(s->socks_request->address), "%s", address);
    s->original_dest_address = zub_strdup(address);
    s->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    s->entry_cfg.session_group = -1;
    // Registered for TearDown, so a test may drop the returned pointer, as in
    // `attach(stream(...))` style calls, without leaking the stream.
    streams_.push_back(s);
    return s;
  }

  // A circuit of `purpose` built toward `exit` (null: a relay the node list
  // does not know), with a channel to its first hop and its last hop open.
  origin_circuit_t *circuit(const node_t *exit, uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL,
                            uint8_t state = CIRCUIT_STATE_OPEN)
  {
    // The state affects the circuit itself and not its hops: a circuit asked for as BUILDING still
    // has two open hops and a channel. A case about a missing channel has to take the channel away
    // again.
    origin_circuit_t *c = origin(purpose, state);
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->desired_path_len = 3;
    c->build_state->need_capacity = 1;
    // The same identity goes into the chosen exit and the last hop, so code that reads either one
    // sees the same relay. The byte 0x77 repeated stands for a relay that no test adds to the node
    // list.
    const std::string id = exit ? std::string(exit->identity, DIGEST_LEN)
                                : std::string(DIGEST_LEN, '\x77');
    zub_addr_t addr;
    zub_addr_parse(&addr, "198.51.100.200");
    c->build_state->chosen_exit =
        extend_info_new(exit ? node_get_nickname(exit) : "stranger", id.data(), nullptr, nullptr,
                        nullptr, &addr, 9001);
    if (exit)
      c->build_state->chosen_exit->addr = node_addr(exit);
    add_hop(c, CPATH_STATE_OPEN);
    add_hop(c, CPATH_STATE_OPEN, reinterpret_cast<const uint8_t *>(id.data()));
    // Ids are taken from a counter raised before use, so they start at 1 and no two circuits of a
    // test share one on the common channel.
    circuit_set_n_circid_chan(&c->base_, ++next_circ_id_, chan());
    return c;
  }
  // A one-hop tunnel to the relay `id` at 198.51.100.200:9001.
  origin_circuit_t *tunnel(const std::string &id)
  {
    // Starts from an ordinary circuit to an unknown relay and rewrites build_state. The two hops
    // made by circuit() stay in the path with their old identity, so a check that read the path
    // instead of build_state would not see a tunnel here.
    origin_circuit_t *c = circuit(nullptr);
    memcpy(c->build_state->chosen_exit->identity_digest, id.data(), DIGEST_LEN);
    c->build_state->onehop_tunnel = 1;
    c->build_state->is_internal = 1;
    c->build_state->desired_path_len = 1;
    return c;
  }
  static zub_addr_t node_addr(const node_t *n)
  {
    zub_addr_t a;
    // The descriptor holds the IPv4 address in host order and the converter wants network order,
    // hence the htonl().
    zub_addr_from_ipv4n(&a, htonl(n->ri->addr));
    return a;
  }
  static std::string hexid(const node_t *n)
  {
    // Two hex digits a byte and the closing NUL: 41 characters for a 20-byte digest.
    char hex[2 * DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), n->identity, DIGEST_LEN);
    return hex;
  }

  // Declared first among the members, so it is destroyed last of them, and release_world() in
  // TearDown runs while it is still alive.
  SchedulerEnv sched_;  // the fake channels leave it as they go
  KnownExits exits_;
  ScopedOptions options_;
  HookRestore<circuit_choose_hooks_t> hooks_{circuit_choose_hooks()};
  HookRestore<circuitlist_hooks_t> circuitlist_hooks_{circuitlist_hooks()};
  std::vector<entry_connection_t *> streams_;
  circid_t next_circ_id_ = 0;
};

// One table drives the choice. Each row makes its own circuits, asks for the best one and frees
// them all again, so a row never competes with circuits of the row before. The first rows settle
// whether a single circuit is acceptable, the last ones which of two acceptable circuits wins.
TEST_F(ChooseCircuit, BestCircuit)
{
  const node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  const node_t *mail = exits_.add("mail", {"accept *:25", "reject *:*"});
  // Read from the options in force, so the rows on either side of the limit follow it: dirty for
  // mcd - 1 seconds is still accepted, dirty for mcd seconds is not.
  const int mcd = get_options()->MaxCircuitDirtiness;

  // The trailing numbers of a row fill the fields after `make` in order, and those left out take
  // the defaults. For instance "-1, 1, 1" means none expected, open required, uptime needed, while
  // "0, 1, 0, 1" means the first circuit, open, no uptime, internal.
  struct Case {
    const char *what;
    // Makes the circuits in list order; the stream may be changed too.
    std::function<std::vector<origin_circuit_t *>(entry_connection_t *)> make;
    int expected;  // index of the chosen circuit, -1: none
    int must_be_open = 1;
    int need_uptime = 0;
    int need_internal = 0;
  };
  const auto web_circ = [&](std::function<void(origin_circuit_t *)> f = {}) {
    // The returned lambda copies `web` and `f`, since it is called from the loop after this helper
    // has returned and its parameter `f` is gone.
    return [=, this](entry_connection_t *) {
      origin_circuit_t *c = circuit(web);
      if (f)
        f(c);
      return std::vector<origin_circuit_t *>{c};
    };
  };
  // Makes two circuits that both accept the stream and differ in what taking it would mix. With
  // "other.example" and "example.com", a stream to example.com would mix destination addresses on
  // the first circuit and nothing on the second, so index 1 wins. With "one.example" and
  // "two.example" it mixes the address on either, and the first stays.
  const auto stamped_pair = [&](const char *first_dest, const char *second_dest,
                                uint8_t second_mixed) {
    return [=, this](entry_connection_t *s) {
      // Replaces the default flags. With the port as the sole isolating property, and each
      // stamping stream going to port 80 like the stream under test, a different address cannot
      // rule a circuit out and just makes it a worse choice.
      s->entry_cfg.isolation_flags = ISOLATE_DEST_PORT;
      origin_circuit_t *first = circuit(web);
      connection_edge_update_circuit_isolation(stream(first_dest, 80), first, 0);
      origin_circuit_t *second = circuit(web);
      connection_edge_update_circuit_isolation(stream(second_dest, 80), second, 0);
      // Set after the stamping, to pretend that the circuit has already mixed these properties. A
      // second mix of the same property costs nothing, so with ISOLATE_DEST_ADDR the second
      // circuit beats a first one that is still unmixed.
      second->isolation_flags_mixed = second_mixed;
      return std::vector<origin_circuit_t *>{first, second};
    };
  };
  const Case cases[] = {
      {"clean open circuit whose exit accepts", web_circ(), 0},
      {"exit refuses the port",
       [&](entry_connection_t *) { return std::vector<origin_circuit_t *>{circuit(mail)}; }, -1},
      {"still building, open asked for",
       [&](entry_connection_t *) {
         return std::vector<origin_circuit_t *>{
             circuit(web, CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING)};
       },
       -1},
      {"still building, on the way will do",
       [&](entry_connection_t *) {
         return std::vector<origin_circuit_t *>{
             circuit(web, CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING)};
       },
       0, 0},
      {"open but without its channel", web_circ([](origin_circuit_t *c) {
         // Undoes what circuit() set up: the state still says open, yet a circuit with no channel
         // to its first hop must not be chosen.
         circuit_set_n_circid_chan(&c->base_, 0, nullptr);
       }),
       -1},
      {"marked for close", web_circ([](origin_circuit_t *c) { c->base_.marked_for_close = 1; }),
       -1},
      {"another purpose",
       [&](entry_connection_t *) {
         // The purpose must match the one asked for. This circuit has the same exit, state and
         // channel as the accepted one of the first row.
         return std::vector<origin_circuit_t *>{circuit(web, CIRCUIT_PURPOSE_C_HSDIR_GET)};
       },
       -1},
      {"dirty for less than MaxCircuitDirtiness",
       web_circ([=](origin_circuit_t *c) { c->base_.timestamp_dirty = kNow - mcd + 1; }), 0},
      {"dirty for exactly MaxCircuitDirtiness",
       web_circ([=](origin_circuit_t *c) { c->base_.timestamp_dirty = kNow - mcd; }), -1},
      {"unusable for new streams",
       web_circ([](origin_circuit_t *c) { c->unusable_for_new_conns = 1; }), -1},
      {"onion-service circuit timed out",
       web_circ([](origin_circuit_t *c) { c->hs_circ_has_timed_out = 1; }), -1},
      {"uptime needed, circuit lacks it", web_circ(), -1, 1, 1},
      {"uptime needed and had",
       web_circ([](origin_circuit_t *c) { c->build_state->need_uptime = 1; }), 0, 1, 1},
      {"internal circuit for an exit stream",
       web_circ([](origin_circuit_t *c) { c->build_state->is_internal = 1; }), -1},
      {"exit circuit for an internal need", web_circ(), -1, 1, 0, 1},
      {"exit the node list does not know",
       [&](entry_connection_t *) { return std::vector<origin_circuit_t *>{circuit(nullptr)}; },
       -1},
      {"one-hop tunnel for an ordinary stream",
       [&](entry_connection_t *) {
         return std::vector<origin_circuit_t *>{tunnel(std::string(DIGEST_LEN, '\x05'))};
       },
       -1},
      {"one-hop tunnel to the relay named",
       [&](entry_connection_t *s) {
         // A one-hop stream names its relay by digest. "$0505..." is the hex of twenty bytes 0x05,
         // the very identity given to the tunnel, so it matches; the next row asks for 0x06 and
         // gets nothing.
         s->want_onehop = 1;
         s->chosen_exit_name = zub_strdup("$0505050505050505050505050505050505050505");
         return std::vector<origin_circuit_t *>{tunnel(std::string(DIGEST_LEN, '\x05'))};
       },
       0, 1, 0, 1},
      {"one-hop tunnel to another relay",
       [&](entry_connection_t *s) {
         s->want_onehop = 1;
         s->chosen_exit_name = zub_strdup("$0606060606060606060606060606060606060606");
         return std::vector<origin_circuit_t *>{tunnel(std::string(DIGEST_LEN, '\x05'))};
       },
       -1, 1, 0, 1},
      {"relay known by address only, same address and port",
       [&](entry_connection_t *s) {
         s->want_onehop = 1;
         s->chosen_exit_name = zub_strdup("$0000000000000000000000000000000000000000");
         // The address and port the circuit helper gave the tunnel's exit, so both parts of the
         // destination agree.
         snprintf(s->socks_request->address, sizeof(s->socks_request->address), "198.51.100.200");
         s->socks_request->port = 9001;
         return std::vector<origin_circuit_t *>{tunnel(std::string(DIGEST_LEN, '\0'))};
       },
       0, 1, 0, 1},
      {"relay known by address only, another port",
       [&](entry_connection_t *s) {
         s->want_onehop = 1;
         s->chosen_exit_name = zub_strdup("$0000000000000000000000000000000000000000");
         snprintf(s->socks_request->address, sizeof(s->socks_request->address), "198.51.100.200");
         // Differs from the row above in the port alone, which shows that an equal address is not
         // enough.
         s->socks_request->port = 9030;
         return std::vector<origin_circuit_t *>{tunnel(std::string(DIGEST_LEN, '\0'))};
       },
       -1, 1, 0, 1},
      {"multi-hop circuit for a one-hop stream",
       [&](entry_connection_t *s) {
         s->want_onehop = 1;
         s->chosen_exit_name = zub_strdup(("$" + hexid(web)).c_str());
         // The relay is the one named, but the circuit reaches it over several hops, and a one-hop
         // stream takes nothing but a tunnel.
         return std::vector<origin_circuit_t *>{circuit(web)};
       },
       -1, 1, 0, 1},
      {"prepended policy refuses the literal",
       [&](entry_connection_t *s) {
         snprintf(s->socks_request->address, sizeof(s->socks_request->address), "192.0.2.9");
         origin_circuit_t *c = circuit(web);
         c->prepend_policy = policy_test::rules({"reject 192.0.2.0/24:*"});
         return std::vector<origin_circuit_t *>{c};
       },
       -1},
      {"prepended policy and a host name",
       [&](entry_connection_t *) {
         origin_circuit_t *c = circuit(web);
         // Even a policy that rejects everything does not rule the circuit out here: the
         // destination is a name, and its address is not known before the exit resolves it.
         c->prepend_policy = policy_test::rules({"reject *:*"});
         return std::vector<origin_circuit_t *>{c};
       },
       0},
      {"isolated from the stream",
       [&](entry_connection_t *s) {
         // Added to the default flags, so the address isolates too. The circuit was stamped by a
         // stream to other.example and this one goes to example.com, so sharing it would break the
         // isolation.
         s->entry_cfg.isolation_flags |= ISOLATE_DEST_ADDR;
         origin_circuit_t *c = circuit(web);
         connection_edge_update_circuit_isolation(stream("other.example", 80), c, 0);
         return std::vector<origin_circuit_t *>{c};
       },
       -1},
      {"relaxed timeout loses to a strict one",
       [&](entry_connection_t *) {
         origin_circuit_t *a = circuit(web);
         a->relaxed_timeout = 1;
         return std::vector<origin_circuit_t *>{a, circuit(web)};
       },
       1},
      {"a strict one keeps its place",
       [&](entry_connection_t *) {
         // The same pair as in the row above in the other list order. Together the two rows show
         // that the relaxed timeout decides, and not the position.
         origin_circuit_t *b = circuit(web);
         origin_circuit_t *a = circuit(web);
         a->relaxed_timeout = 1;
         return std::vector<origin_circuit_t *>{b, a};
       },
       0},
      {"the first of equals",
       [&](entry_connection_t *) {
         return std::vector<origin_circuit_t *>{circuit(web), circuit(web)};
       },
       0},
      {"stamped beats clean",
       [&](entry_connection_t *s) {
         origin_circuit_t *clean = circuit(web);
         origin_circuit_t *stamped = circuit(web);
         // Stamped by the very stream that now looks for a circuit, so taking it mixes nothing. It
         // wins although the clean circuit comes first in the list.
         connection_edge_update_circuit_isolation(s, stamped, 0);
         return std::vector<origin_circuit_t *>{clean, stamped};
       },
       1},
      // Only the port isolates below: both circuits take the stream, stamped
      // by streams to the destinations named.
      {"fewer properties mixed", stamped_pair("other.example", "example.com", 0), 1},
      {"equally mixed: the first stays", stamped_pair("one.example", "two.example", 0), 0},
      {"a property the candidate mixed already counts for nothing",
       stamped_pair("one.example", "two.example", ISOLATE_DEST_ADDR), 1},
  };
  for (const Case &c : cases) {
    entry_connection_t *s = stream();
    const std::vector<origin_circuit_t *> circs = c.make(s);
    origin_circuit_t *best =
        circuit_get_best(s, c.must_be_open, CIRCUIT_PURPOSE_C_GENERAL, c.need_uptime,
                         c.need_internal);
    EXPECT_EQ(best, c.expected < 0 ? nullptr : circs[size_t(c.expected)]) << c.what;
    // Empties the global list that the search walks. The streams, among them those made just for
    // stamping, stay until TearDown.
    circuit_free_all();
  }
}

TEST_F(ChooseCircuit, GivesUpAtSocksTimeout)
{
  // The ages below are counted from this value: 119 seconds still waits, 120 and 150 give up. The
  // limit itself is thus already too old.
  const int timeout = use("SocksTimeout 120")->SocksTimeout;
  const struct {
    const char *what;
    int age;
    bool internal;  // no client address or port: a stream made here
    bool gives_up;
    int severity;
  } cases[] = {
      {"a second short of it", timeout - 1, false, false, 0},
      {"exactly", timeout, false, true, LOG_NOTICE},
      {"long after", timeout + 30, false, true, LOG_NOTICE},
      {"internal stream", timeout, true, true, LOG_INFO},
  };
  for (const auto &c : cases) {
    entry_connection_t *s = stream();
    connection_t *base = ENTRY_TO_CONN(s);
    // The stream is aged by moving its creation back, while the clock stays at kNow.
    base->timestamp_created = kNow - c.age;
    if (c.internal) {
      zub_addr_make_unspec(&base->addr);
      base->port = 0;
    }
    // Without the timeout the stream drops its optional exit and waits.
    s->chosen_exit_name = zub_strdup("Nobody");
    // The unknown exit must be optional. If it were required, the youngest stream would also get
    // -1, for its exit and not for its age, and the row would prove nothing.
    s->chosen_exit_optional = 1;
    LogCapture logs;
    // The log hides the destination's name and shows its port, so the expected line has
    // "[scrubbed]" for example.com.
    const std::string line = "Tried for " + std::to_string(c.age) +
                             " seconds to get a connection to [scrubbed]:80. Giving up.";
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), c.gives_up ? -1 : 0) << c.what;
    EXPECT_EQ(logs.contains(line), c.gives_up) << c.what;
    // Other lines may be logged at other severities, so the check is limited to the one about the
    // timeout.
    for (const auto &m : logs.messages()) {
      if (m.msg.find("Tried for") != std::string::npos) {
        EXPECT_EQ(m.severity, c.severity) << c.what;
      }
    }
  }
}

TEST_F(ChooseCircuit, NamedExits)
{
  node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  exits_.add("mail", {"accept *:25", "reject *:*"});
  // A circuit to it can be made.
  web->ri->onion_curve25519_pkey = zub_new_zero<curve25519_public_key_t>();
  web->ri->onion_curve25519_pkey->public_key[0] = 1;
  // A required exit that cannot serve ends the stream with its name left in place. An optional one
  // is forgotten and the call returns 0 without a launch, which leaves the search without it to
  // the next attempt; that is why launched_to is empty in those rows.
  const struct {
    const char *what;
    const char *name;
    bool optional;
    int result;
    const char *logged;
    bool name_kept;
    std::vector<std::string> launched_to;  // one entry per launch: exit nickname
  } cases[] = {
      {"unknown, required", "Nobody", false, -1,
       "Requested exit point 'Nobody' is not known. Closing.", true, {}},
      {"unknown, optional", "Nobody", true, 0,
       "Requested exit point 'Nobody' is not known. Trying others.", false, {}},
      {"refuses the stream, required", "mail", false, -1,
       "Requested exit point 'mail' is excluded or would refuse request. Closing.", true, {}},
      {"refuses the stream, optional", "mail", true, 0,
       "Requested exit point 'mail' is excluded or would refuse request. Trying others.", false,
       {}},
      {"serves the stream", "web", false, 0, nullptr, true, {"web"}},
  };
  for (const auto &c : cases) {
    launches().clear();
    entry_connection_t *s = stream();
    s->chosen_exit_name = zub_strdup(c.name);
    s->chosen_exit_optional = c.optional;
    LogCapture logs;
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), c.result) << c.what;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.what;
    }
    EXPECT_EQ(s->chosen_exit_name != nullptr, c.name_kept) << c.what;
    // The optional flag goes together with the name. Left set, it would describe an exit that is
    // no longer asked for.
    EXPECT_EQ(s->chosen_exit_optional, c.optional && c.name_kept) << c.what;
    std::vector<std::string> launched_to;
    for (const Launch &l : launches())
      launched_to.push_back(l.exit_nickname);
    EXPECT_EQ(launched_to, c.launched_to) << c.what;
  }

  // Asked directly, an optional exit that refuses is dropped and the search
  // goes on in the same call, launching without it.
  launches().clear();
  entry_connection_t *s = stream();
  s->chosen_exit_name = zub_strdup("mail");
  s->chosen_exit_optional = 1;
  origin_circuit_t *circ = nullptr;
  // The outer attach checks the named exit before it gets here, so this path is reached by calling
  // the search itself. No circuit comes back, since the launch hook returns null.
  EXPECT_EQ(circuit_get_open_circ_or_launch(s, CIRCUIT_PURPOSE_C_GENERAL, &circ), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].exit_nickname, "");
  EXPECT_EQ(s->chosen_exit_name, nullptr);
}

TEST_F(ChooseCircuit, OneHopTunnels)
{
  const std::string id(DIGEST_LEN, '\xAB');
  char hex_ab[2 * DIGEST_LEN + 1];
  base16_encode(hex_ab, sizeof(hex_ab), id.data(), DIGEST_LEN);
  // The first two rows break the digest in different ways: 39 digits are one short of the 40 that
  // 20 bytes need, while 39 and a "G" have the right length but do not decode. The third has a
  // good digest and a host name where an IP address is needed, since a tunnel is made to an
  // address.
  const struct {
    const char *what;
    std::string name;
    const char *address;
    int result;
    const char *logged;
  } cases[] = {
      {"39 digits", "$" + std::string(39, 'A'), "198.51.100.9", -1,
       "Broken exit digest on tunnel conn. Closing."},
      {"not hex", "$" + std::string(39, 'A') + "G", "198.51.100.9", -1,
       "Broken exit digest on tunnel conn. Closing."},
      {"no address", std::string("$") + hex_ab, "dir.example", -1,
       "Broken address [scrubbed] on tunnel conn. Closing."},
      {"relay by digest and address", std::string("$") + hex_ab, "198.51.100.9", 0, nullptr},
  };
  for (const auto &c : cases) {
    launches().clear();
    entry_connection_t *s = stream(c.address, 9001);
    // The stream asks for a direct tunnel to the relay named, and for its directory service at the
    // far end. Nothing about the relay is in the node list here, so the launch has to be made from
    // the digest and address alone.
    s->want_onehop = 1;
    s->use_begindir = 1;
    s->chosen_exit_name = zub_strdup(c.name.c_str());
    LogCapture logs;
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), c.result) << c.what;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.what;
      EXPECT_TRUE(launches().empty()) << c.what;
    } else {
      // An assertion and not an expectation, because the next line indexes the record and must not
      // run on an empty one.
      ASSERT_EQ(launches().size(), 1u) << c.what;
      const Launch &l = launches()[0];
      EXPECT_EQ(l.purpose, CIRCUIT_PURPOSE_C_GENERAL);
      EXPECT_EQ(l.flags, CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_ONEHOP_TUNNEL |
                             CIRCLAUNCH_IS_INTERNAL);
      // With no known nickname for the relay, the launch carries the hex digest in its place,
      // without the leading "$".
      EXPECT_EQ(l.exit_nickname, hex_ab);
      EXPECT_EQ(l.exit_digest, id);
    }
  }
}

TEST_F(ChooseCircuit, LaunchFlagsAndRefusals)
{
  // Marked stable because port 22 is made long-lived below, and a stream to such a port needs an
  // exit with uptime.
  exits_.add("web", {"accept *:80", "accept *:22", "reject *:*"})->is_stable = 1;
  exits_.add("mail", {"accept *:25", "reject *:*"});
  use("LongLivedPorts 22");
  // Nobody exits to port 23.
  entry_connection_t *nobody = stream("example.com", 23);
  // Spans both attaches, so the last check covers the refused stream and the delayed one: neither
  // may put the destination's name in the log.
  LogCapture logs;
  EXPECT_EQ(connection_ap_handshake_attach_circuit(nobody), -1);
  EXPECT_TRUE(logs.contains("No Zub server allows exit to [scrubbed]:23. Rejecting."));
  EXPECT_TRUE(launches().empty());
  // A long-lived port needs uptime.
  EXPECT_EQ(connection_ap_handshake_attach_circuit(stream("example.com", 22)), 0);
  ASSERT_EQ(launches().size(), 1u);
  // The refused stream launched nothing, so this one record belongs to port 22. Uptime is added to
  // the capacity that the ordinary launches ask for.
  EXPECT_EQ(launches()[0].flags, CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_NEED_UPTIME);
  EXPECT_TRUE(logs.contains("No safe circuit (purpose 5) ready for edge connection; delaying."));
  EXPECT_FALSE(logs.contains("example.com"));
}

TEST_F(ChooseCircuit, PendingLimitWaitsAndTellsOncePerTenMinutes)
{
  const node_t *mail = exits_.add("mail", {"accept *:25", "reject *:*"});
  exits_.add("web", {"accept *:80", "reject *:*"});
  // Set equal to the number of circuits made below, so the limit is already reached before the
  // first stream asks.
  use("MaxClientCircuitsPending 2");
  // Two circuits on their way, neither of use to a stream to port 80.
  circuit(mail, CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING);
  // Another purpose and an earlier state than the first circuit, yet it counts as pending too. One
  // of them alone would leave room for a launch.
  circuit(mail, CIRCUIT_PURPOSE_C_HSDIR_GET, CIRCUIT_STATE_CHAN_WAIT);
  const std::string notice =
      "We'd like to launch a circuit to handle a connection, but we already have 2 "
      "general-purpose client circuits pending. Waiting until some finish.";
  // The notice is spaced by 600 seconds from the last time it was given: told at 0, silent at 1
  // and 599, told again at 600. The turns must run in this order, since each depends on when the
  // notice last went out.
  const struct {
    time_t at;
    bool told;
  } turns[] = {{kNow, true}, {kNow + 1, false}, {kNow + 599, false}, {kNow + 600, true}};
  for (const auto &t : turns) {
    update_approx_time(t.at);
    entry_connection_t *s = stream();
    // The creation time moves with the clock, so the stream is new at each turn and the
    // SocksTimeout check cannot end it. Using a fresh stream also shows that the spacing holds
    // across streams and not for one stream alone.
    ENTRY_TO_CONN(s)->timestamp_created = t.at;
    LogCapture logs;
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), 0) << t.at - kNow;
    EXPECT_EQ(logs.contains(notice), t.told) << t.at - kNow;
  }
  EXPECT_TRUE(launches().empty());
}

TEST_F(ChooseCircuit, TenthLaunchIsToldOnce)
{
  exits_.add("web", {"accept *:80", "reject *:*"});
  entry_connection_t *s = stream();
  LogCapture logs;
  // The hook hands back no circuit, so each attach launches again. Such launches do not count
  // against the limit of a network view, which would otherwise stop the stream after three.
  for (int i = 0; i < 14; ++i)
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), 0);
  EXPECT_EQ(launches().size(), 14u);
  // The counter stops at 10 while launches go on to 14. The line is given on reaching 10, so it
  // appears once and not at each later attach.
  EXPECT_EQ(s->num_circuits_launched, 10u);
  EXPECT_EQ(logs.count("The application request to [scrubbed]:80 has launched 10 circuits "
                       "without finding one it likes."),
            1);
}

// No exit of the view can serve the destination's family, or the one
// family a name's port carries: the stream is refused at once, as for a
// port nobody exits to, and launches nothing.
TEST_F(ChooseCircuit, AFamilyNoExitServesIsRefusedAtOnce)
{
  // Has no IPv6 policy, so it serves IPv4 alone. In the rows below, what is left for the stream
  // after its port's flags decides: a name with IPv4 switched off has just IPv6 left and is
  // refused, while a name with both can still go out over IPv4.
  exits_.add("web", {"accept *:80", "reject *:*"});
  const struct {
    const char *what;
    const char *address;
    bool ipv4, ipv6;  // the port's IPv4Traffic and IPv6Traffic
    bool refused;
  } cases[] = {
      {"IPv6 literal", "[2001:db8::1]", true, true, true},
      {"name on a port without IPv4", "example.com", false, true, true},
      {"name on an IPv4 port", "example.com", true, false, false},
      {"name on a port of both", "example.com", true, true, false},
      {"IPv4 literal", "192.0.2.1", true, true, false},
  };
  // The expected outcome is a parameter and not read from the row, so that the same rows can run a
  // second time with another expectation.
  auto attach = [&](const auto &c, bool refused) {
    entry_connection_t *s = stream(c.address, 80);
    s->entry_cfg.ipv4_traffic = c.ipv4;
    s->entry_cfg.ipv6_traffic = c.ipv6;
    // Cleared for each row, so the count that follows is 0 or 1 and does not add up over the
    // table.
    launches().clear();
    LogCapture logs;
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), refused ? -1 : 0) << c.what;
    EXPECT_EQ(logs.contains("No Zub server allows exit to [scrubbed]:80. Rejecting."), refused)
        << c.what;
    EXPECT_EQ(launches().size(), refused ? 0u : 1u) << c.what;
  };
  for (const auto &c : cases)
    attach(c, c.refused);
  // An exit to IPv6 serves the refused ones too.
  exits_.add("web6", {"accept *:80", "reject *:*"}, "accept 80");
  // The list of exits changed within the test, so this also shows that the answer follows the
  // present view and is not remembered from the first pass.
  for (const auto &c : cases)
    attach(c, false);
}

// Exits that refused the stream's destination by their policy are not asked
// again; once every exit that might accept it has, it is refused at once.
TEST_F(ChooseCircuit, AStreamEveryExitRefusedIsRefusedAtOnce)
{
  const node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  const node_t *web2 = exits_.add("web2", {"accept *:80", "reject *:*"});
  entry_connection_t *s = stream();
  // Made by hand, as no exit has refused this stream yet. The entries are identities as raw bytes,
  // DIGEST_LEN long and without a closing NUL.
  s->exits_refused = smartlist_new();
  smartlist_add(s->exits_refused, zub_memdup(web->identity, DIGEST_LEN));
  // The policy of web accepts port 80, so it is the entry in the refused list alone that rules it
  // out.
  EXPECT_FALSE(connection_ap_can_use_exit(s, web));
  EXPECT_TRUE(connection_ap_can_use_exit(s, web2));
  EXPECT_EQ(connection_ap_handshake_attach_circuit(s), 0);
  // One candidate is left, so the stream still launches. With web2 added below none is left and
  // the same call refuses the stream, so the count stays at 1.
  EXPECT_EQ(launches().size(), 1u);
  smartlist_add(s->exits_refused, zub_memdup(web2->identity, DIGEST_LEN));
  LogCapture logs;
  EXPECT_EQ(connection_ap_handshake_attach_circuit(s), -1);
  EXPECT_TRUE(logs.contains("No Zub server allows exit to [scrubbed]:80. Rejecting."));
  EXPECT_EQ(launches().size(), 1u);
}

// Each circuit a stream launches opens towards an exit that refuses it, as
// a doomed exit chosen at random does: the stream stops launching after a
// few, until the network view changes; other streams launch as before.
TEST_F(ChooseCircuit, AStreamLaunchesAFewCircuitsPerNetworkView)
{
  exits_.add("web", {"accept *:80", "reject *:*"});
  const node_t *mail = exits_.add("mail", {"accept *:25", "reject *:*"});
  // Static so that the hook, which captures nothing, can return the circuit made just before each
  // attach.
  static origin_circuit_t *doomed;
  circuit_choose_hooks()->circuit_launch_by_extend_info = [](uint8_t purpose, extend_info_t *,
                                                             int flags) {
    launches().push_back({purpose, flags, "", ""});
    return doomed;
  };
  // Three, as the expected log line spells out. A change of the constant needs that line changed
  // too.
  const size_t limit = or_options_t::MAX_CIRCUITS_LAUNCHED_PER_STREAM;
  entry_connection_t *s = stream();
  LogCapture logs;
  for (size_t view = 1; view <= 2; ++view) {
    // Three attaches more than the limit allows: six attempts give three launches. The circuit
    // handed back is open, but its exit refuses port 80, so the stream never gets attached and
    // keeps looking.
    for (size_t i = 0; i < limit + 3; ++i) {
      doomed = circuit(mail);
      EXPECT_EQ(connection_ap_handshake_attach_circuit(s), 0);
    }
    // The record is not cleared between views, so the total is 3 after the first and 6 after the
    // second.
    EXPECT_EQ(launches().size(), limit * view);
    // The change of view gives the stream its launches back. It comes after the checks, so each
    // round starts with a full allowance.
    router_dir_info_changed();
  }
  // Two lines for two views: the further attaches of a view stay silent.
  EXPECT_EQ(logs.count("The application request to [scrubbed]:80 has launched 3 circuits since "
                       "the network view last changed; it waits for one that suits it."),
            2);
  // A new stream has its own count, so it adds the seventh launch.
  EXPECT_EQ(connection_ap_handshake_attach_circuit(stream()), 0);
  EXPECT_EQ(launches().size(), 2 * limit + 1);
}

TEST_F(ChooseCircuit, AttachingRemembersTheExitForTrackHostExits)
{
  const node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  // Part of the mapped name, which has the form host, hex digest, ".exit". The relay is remembered
  // by its identity and not by its nickname.
  const std::string exit_name = hexid(web);
  const struct {
    const char *what;
    const char *zubrc;
    const char *address;
    // Changes the stream before it is attached; empty for the rows that take it as it comes.
    std::function<void(entry_connection_t *)> tweak;
    std::vector<std::string> registered;
  } cases[] = {
      {"domain entry, the domain itself", "TrackHostExits .example.com", "example.com", {},
       {"example.com -> example.com." + exit_name + ".exit @1800"}},
      {"domain entry, a name under it", "TrackHostExits .example.com", "www.example.com", {},
       {"www.example.com -> www.example.com." + exit_name + ".exit @1800"}},
      {"domain entry, same letters only", "TrackHostExits .example.com", "badexample.com", {},
       {}},
      {"every host", "TrackHostExits .\nTrackHostExitsExpire 60", "anything.net", {},
       {"anything.net -> anything.net." + exit_name + ".exit @60"}},
      {"exact entry, other case", "TrackHostExits Example.COM", "example.com", {},
       {"example.com -> example.com." + exit_name + ".exit @1800"}},
      {"exact entry, a name under it", "TrackHostExits example.com", "www.example.com", {}, {}},
      {"option unset", "", "example.com", {}, {}},
      {"already mapped", "TrackHostExits .", "mapped.example", {}, {}},
      {"tunnelled directory request", "TrackHostExits .", "example.com",
       [](entry_connection_t *s) { s->use_begindir = 1; }, {}},
  };
  for (const auto &c : cases) {
    // Replaces the options for each row, so an entry or lifetime from the row before does not
    // carry over.
    use(c.zubrc);
    registered().clear();
    used().clear();
    origin_circuit_t *circ = circuit(web);
    entry_connection_t *s = stream(c.address, 80);
    if (c.tweak)
      c.tweak(s);
    // Attaches straight to the circuit given, with no search, so the result depends on the options
    // and the stream alone. The null hop asks for the end of the path.
    connection_ap_handshake_attach_chosen_circuit(s, circ, nullptr);
    EXPECT_EQ(registered(), c.registered) << c.what;
    // Linked at the last hop of a circuit now in use.
    EXPECT_EQ(circ->p_streams, ENTRY_TO_EDGE_CONN(s)) << c.what;
    // The path is a ring, so the hop before the first is the last one.
    EXPECT_EQ(ENTRY_TO_EDGE_CONN(s)->cpath_layer, circ->cpath->prev) << c.what;
    // The circuit was clean until now, and its first stream starts the clock that
    // MaxCircuitDirtiness is measured against.
    EXPECT_EQ(circ->base_.timestamp_dirty, kNow) << c.what;
    EXPECT_EQ(used(), std::vector<origin_circuit_t *>{circ}) << c.what;
    EXPECT_TRUE(circ->isolation_values_set && circ->isolation_any_streams_attached) << c.what;
    // The stream is freed before the circuit in TearDown, so it has to leave the circuit's list
    // here.
    circuit_detach_stream(&circ->base_, ENTRY_TO_EDGE_CONN(s));
  }
}

TEST_F(ChooseCircuit, DirtyCircuitKeptAliveOnlyBySocksAuthIsolation)
{
  const node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  // The dirty time moves just when three things come together: isolation by SOCKS credentials, the
  // keep-alive option and credentials actually given. Each of the last three rows takes one of
  // them away.
  const struct {
    const char *what;
    uint8_t isolation;
    bool keep_alive;
    const char *user;
    bool refreshed;
  } cases[] = {
      {"keep-alive with a user name", ISOLATE_SOCKS_AUTH, true, "alice", true},
      {"keep-alive without credentials", ISOLATE_SOCKS_AUTH, true, nullptr, false},
      {"no keep-alive", ISOLATE_SOCKS_AUTH, false, "alice", false},
      {"not isolated by credentials", ISOLATE_DEST_PORT, true, "alice", false},
  };
  for (const auto &c : cases) {
    origin_circuit_t *circ = circuit(web);
    // Already dirty, so an ordinary attach leaves the time alone. A clean circuit would be stamped
    // kNow in each row and hide the difference.
    circ->base_.timestamp_dirty = kNow - 100;
    entry_connection_t *s = stream();
    // Replaces the default flags, so a row isolates by exactly the property it names.
    s->entry_cfg.isolation_flags = c.isolation;
    s->entry_cfg.socks_iso_keep_alive = c.keep_alive;
    if (c.user) {
      s->socks_request->username = zub_strdup(c.user);
      s->socks_request->usernamelen = strlen(c.user);
    }
    connection_ap_handshake_attach_chosen_circuit(s, circ, nullptr);
    EXPECT_EQ(circ->base_.timestamp_dirty, c.refreshed ? kNow : kNow - 100) << c.what;
    circuit_detach_stream(&circ->base_, ENTRY_TO_EDGE_CONN(s));
  }
}

TEST_F(ChooseCircuit, OptimisticDataByOptionConsensusAndPurpose)
{
  // In the first two rows the option and the consensus parameter disagree, and the option wins.
  // With "auto" the parameter decides, and counts as on when absent. The last rows keep the option
  // on and vary the purpose, which can still forbid early data.
  const struct {
    const char *what;
    const char *zubrc;
    const char *param;  // UseOptimisticData in the consensus; null: absent
    uint8_t purpose;
    bool allowed;
  } cases[] = {
      {"on", "OptimisticData 1", "UseOptimisticData=0", CIRCUIT_PURPOSE_C_GENERAL, true},
      {"off", "OptimisticData 0", "UseOptimisticData=1", CIRCUIT_PURPOSE_C_GENERAL, false},
      {"auto, parameter absent", "OptimisticData auto", nullptr, CIRCUIT_PURPOSE_C_GENERAL, true},
      {"auto, parameter off", "OptimisticData auto", "UseOptimisticData=0",
       CIRCUIT_PURPOSE_C_GENERAL, false},
      {"auto, parameter on", "OptimisticData auto", "UseOptimisticData=1",
       CIRCUIT_PURPOSE_C_GENERAL, true},
      {"descriptor fetch", "OptimisticData 1", nullptr, CIRCUIT_PURPOSE_C_HSDIR_GET, true},
      {"descriptor upload", "OptimisticData 1", nullptr, CIRCUIT_PURPOSE_S_HSDIR_POST, true},
      {"joined rendezvous", "OptimisticData 1", nullptr, CIRCUIT_PURPOSE_C_REND_JOINED, true},
      {"introduction", "OptimisticData 1", nullptr, CIRCUIT_PURPOSE_C_INTRODUCING, false},
      {"controller's circuit", "OptimisticData 1", nullptr, CIRCUIT_PURPOSE_CONTROLLER, false},
  };
  for (const auto &c : cases) {
    use(c.zubrc);
    dirgen::NsLayout layout;
    if (c.param)  // before the lower-case names, as they sort
      layout.params.insert(layout.params.begin(), c.param);
    // A consensus without relays is enough, since just its parameters are read here; the circuits
    // go to an unknown exit.
    networkstatus_t *ns = install_consensus_nodes({}, layout);
    ASSERT_NE(ns, nullptr);
    origin_circuit_t *circ = circuit(nullptr, c.purpose);
    entry_connection_t *s = stream();
    LogCapture logs;
    link_apconn_to_circ(s, circ, nullptr);
    EXPECT_EQ(bool(s->may_use_optimistic_data), c.allowed) << c.what;
    EXPECT_TRUE(logs.contains(std::string("allow optimistic data for connection to [scrubbed]")))
        << c.what;
    // The line checked above is the same in both outcomes, so this fragment tells them apart.
    EXPECT_TRUE(logs.contains(c.allowed ? " does allow" : " doesn't allow")) << c.what;
    circuit_detach_stream(&circ->base_, ENTRY_TO_EDGE_CONN(s));
    // The permission belongs to the circuit the stream is on, and must not outlast the link to it.
    EXPECT_FALSE(s->may_use_optimistic_data) << c.what;
    networkstatus_vote_free(current_ns_consensus);
    // The global still points at the freed consensus, so it has to be cleared before the next row
    // installs one.
    current_ns_consensus = nullptr;
    update_approx_time(kNow);
  }
}

TEST_F(ChooseCircuit, StreamBeingHandled)
{
  const node_t *web = exits_.add("web", {"accept *:80", "reject *:*"});
  const node_t *mail = exits_.add("mail", {"accept *:25", "reject *:*"});
  use("LongLivedPorts 25");
  const int mcd = get_options()->MaxCircuitDirtiness;
  // With no stream given, the port argument decides which exits count, and circuits are counted
  // until `min` is reached. A circuit still being built counts, so "one building" is enough for a
  // minimum of 1, while one open circuit does not satisfy a minimum of 2.
  const struct {
    const char *what;
    std::function<void()> make;
    uint16_t port;
    int min;
    bool handled;
  } cases[] = {
      {"none", [] {}, 80, 1, false},
      {"one open", [&] { circuit(web); }, 80, 1, true},
      {"one building", [&] { circuit(web, CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING); },
       80, 1, true},
      {"one of two needed", [&] { circuit(web); }, 80, 2, false},
      {"two", [&] { circuit(web); circuit(web); }, 80, 2, true},
      {"exit refuses the port", [&] { circuit(mail); }, 80, 1, false},
      {"too dirty", [&] { circuit(web)->base_.timestamp_dirty = kNow - mcd; }, 80, 1, false},
      {"internal", [&] { circuit(web)->build_state->is_internal = 1; }, 80, 1, false},
      {"unusable", [&] { circuit(web)->unusable_for_new_conns = 1; }, 80, 1, false},
      {"stamped, no stream to compare", [&] { circuit(web)->isolation_values_set = 1; }, 80, 1,
       false},
      {"another purpose", [&] { circuit(web, CIRCUIT_PURPOSE_C_HSDIR_GET); }, 80, 1, false},
      {"long-lived port without uptime", [&] { circuit(mail); }, 25, 1, false},
      {"long-lived port with uptime", [&] { circuit(mail)->build_state->need_uptime = 1; }, 25,
       1, true},
  };
  for (const auto &c : cases) {
    // The circuits are not returned: the function under test finds them by walking the global
    // list, which is emptied again after each row.
    c.make();
    EXPECT_EQ(circuit_stream_is_being_handled(nullptr, c.port, c.min), c.handled) << c.what;
    circuit_free_all();
  }
  // With a stream, its own port and isolation count.
  circuit(web);
  entry_connection_t *s = stream("example.com", 25);
  // The stream's port 25 replaces the 80 passed in, and web refuses 25. Below the two numbers are
  // swapped and the answer turns, so the argument has no say once there is a stream.
  EXPECT_FALSE(circuit_stream_is_being_handled(s, 80, 1));
  s->socks_request->port = 80;
  EXPECT_TRUE(circuit_stream_is_being_handled(s, 25, 1));
}

// Onion-service streams pair a rendezvous circuit with an introduction.
class ChooseOnionCircuits : public ChooseCircuit {
 protected:
  static rend_data_t *service(const char *onion)
  {
    // A new object for each stream and each circuit, so they can be matched by the onion address
    // alone and never by a shared pointer.
    auto *r = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
    snprintf(TO_REND_DATA_V2(r)->onion_address, sizeof(TO_REND_DATA_V2(r)->onion_address), "%s", onion);
    return r;
  }
  entry_connection_t *onion_stream()
  {
    entry_connection_t *s = stream("abcdefghijklmnop", 80);
    // The service data makes this an onion-service stream. Its address is the same as the stream's
    // destination and the default of onion_circuit(), so the two belong together unless a test
    // says otherwise.
    ENTRY_TO_EDGE_CONN(s)->rend_data = service("abcdefghijklmnop");
    return s;
  }
  origin_circuit_t *onion_circuit(uint8_t purpose, const char *onion = "abcdefghijklmnop")
  {
    origin_circuit_t *c = circuit(nullptr, purpose);
    // Rendezvous and introduction circuits do not leave the network, so they count as internal and
    // the lack of a known exit does not matter.
    c->build_state->is_internal = 1;
    c->rend_data = service(onion);
    return c;
  }
  // Pairs of introduction and rendezvous circuit. SetUp does not clear this record, so a test that
  // uses it must do so itself.
  static std::vector<std::pair<origin_circuit_t *, origin_circuit_t *>> &introduced()
  {
    static std::vector<std::pair<origin_circuit_t *, origin_circuit_t *>> v;
    return v;
  }
};

TEST_F(ChooseOnionCircuits, WithoutIntroductionPointsTheStreamWaitsForItsDescriptor)
{
  rend_data_t *refetched = nullptr;
  static rend_data_t **seen;
  // A static pointer to the local variable lets the hook, which captures nothing, report what it
  // was given.
  seen = &refetched;
  circuit_choose_hooks()->hs_client_get_random_intro_from_edge = [](const edge_connection_t *) {
    return static_cast<extend_info_t *>(nullptr);
  };
  circuit_choose_hooks()->rend_client_refetch_v2_renddesc = [](rend_data_t *r) { *seen = r; };
  entry_connection_t *s = onion_stream();
  LogCapture logs;
  EXPECT_EQ(connection_ap_handshake_attach_circuit(s), 0);
  EXPECT_EQ(ENTRY_TO_CONN(s)->state, AP_CONN_STATE_RENDDESC_WAIT);
  // The stream's own service data is handed over, not a copy with the same address.
  EXPECT_EQ(refetched, ENTRY_TO_EDGE_CONN(s)->rend_data);
  EXPECT_TRUE(logs.contains("No intro points: re-fetching service descriptor."));
  // The rendezvous circuit was launched first, internal, for the service.
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].purpose, CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  EXPECT_EQ(launches()[0].flags, CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL);
}

TEST_F(ChooseOnionCircuits, IntroductionOnceBothCircuitsAreReady)
{
  circuit_choose_hooks()->hs_client_send_introduce1 = [](origin_circuit_t *i, origin_circuit_t *r) {
    introduced().emplace_back(i, r);
    // The answer depends on how many introductions have been sent, counting this one: 0, -1, -2,
    // then 7. Each turn must therefore send exactly one, or the later turns get the wrong answer.
    return int(introduced().size() == 1 ? 0 : introduced().size() == 2 ? -1
               : introduced().size() == 3 ? -2 : 7);
  };
  // A transient failure keeps the stream waiting for another try, while a permanent one ends it.
  // An unexpected value is handled like the permanent failure. In none of the three are the
  // circuits marked as used.
  const struct {
    const char *what;
    int result;  // of the attach, for the send results 0, -1, -2, 7 in turn
    bool dirtied;
  } turns[] = {
      {"sent", 0, true},
      {"transient failure", 0, false},
      {"permanent failure", -1, false},
      {"an answer that cannot be", -1, false},
  };
  // Cleared once before the loop and not in each turn, since the hook takes its answer from the
  // running count.
  introduced().clear();
  for (const auto &t : turns) {
    origin_circuit_t *rend = onion_circuit(CIRCUIT_PURPOSE_C_REND_READY);
    origin_circuit_t *intro = onion_circuit(CIRCUIT_PURPOSE_C_INTRODUCING);
    // Another service's circuits are no use to the stream.
    onion_circuit(CIRCUIT_PURPOSE_C_REND_JOINED, "ponmlkjihgfedcba");
    used().clear();
    entry_connection_t *s = onion_stream();
    EXPECT_EQ(connection_ap_handshake_attach_circuit(s), t.result) << t.what;
    ASSERT_FALSE(introduced().empty()) << t.what;
    EXPECT_EQ(introduced().back(), std::make_pair(intro, rend)) << t.what;
    // A timestamp of 0 means still clean, so after a failed introduction the rendezvous circuit
    // has not begun to age.
    EXPECT_EQ(rend->base_.timestamp_dirty, t.dirtied ? kNow : 0) << t.what;
    using circuits = std::vector<origin_circuit_t *>;
    // The introduction circuit is counted before the rendezvous circuit, and the comparison
    // depends on that order.
    const circuits counted = t.dirtied ? circuits{intro, rend} : circuits{};
    EXPECT_EQ(used(), counted) << t.what;
    // Both circuits were at hand, so nothing new may be launched, not even after a failure.
    EXPECT_TRUE(launches().empty()) << t.what;
    circuit_free_all();
  }
}

TEST_F(ChooseOnionCircuits, JoinedRendezvousCircuitTakesTheStream)
{
  origin_circuit_t *joined = onion_circuit(CIRCUIT_PURPOSE_C_REND_JOINED);
  entry_connection_t *s = onion_stream();
  LogCapture logs;
  connection_ap_handshake_attach_circuit(s);
  // A joined circuit is all the stream needs: it is linked at once, with no introduction circuit
  // present.
  EXPECT_EQ(joined->p_streams, ENTRY_TO_EDGE_CONN(s));
  EXPECT_EQ(joined->base_.timestamp_dirty, kNow);
  EXPECT_EQ(used(), std::vector<origin_circuit_t *>{joined});
  EXPECT_TRUE(logs.contains("already here. Attaching."));
  circuit_detach_stream(&joined->base_, ENTRY_TO_EDGE_CONN(s));
}

}  // namespace
