// Path selection over a node list from a seeded consensus with descriptors
// attached: route lengths, the exit for pending streams and predicted
// ports, middle and entry hops apart from families and /16 neighbours (or,
// on vanguard circuits, apart from the chosen relays only), pinned layers,
// records from nodes, the exclusion warnings and the hop ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitbuild_path_internal.h"
#include "core/or/circuitlist.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/socks_request.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/malloc/malloc.h"
#include "support/consensus_nodes.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// One relay of the test network.
struct Relay {
  // Tests fill this struct by position, so the order of the fields matters: {"bare", kExit, "",
  // {"accept *:*"}, "", false} reaches as far as `desc`, and one more value after it sets `ntor`.
  // A field put in the middle would shift the later values of those rows.
  std::string name;
  std::vector<std::string> flags = {"Fast", "Running", "Stable", "Valid"};
  std::string ipv4;  // empty: 10.<n>.0.1, a /16 of its own
  std::vector<const char *> policy = {"reject *:*"};
  std::string family;  // descriptor family line, comma-separated names
  bool desc = true;    // a descriptor with an ntor key is attached
  bool ntor = true;
  bool single_hop = false;
  // Used twice: as the Bandwidth= weight of the consensus entry, and times 1000 as the three
  // bandwidth figures of the descriptor. Relays that keep the default of 100 weigh the same, which
  // the tests drawing sets of names count on.
  int bandwidth = 100;
};

// Takes the flags by value, so the caller's list stays as it was and the result can be built from
// a temporary.
std::vector<std::string> with(std::vector<std::string> flags, const std::string &more)
{
  flags.push_back(more);
  return flags;
}
const std::vector<std::string> kGuard = with({"Fast", "Running", "Stable", "Valid"}, "Guard");
const std::vector<std::string> kExit = with({"Fast", "Running", "Stable", "Valid"}, "Exit");

// A test picks options with use(), puts a network in place with install(), then calls path
// selection and looks relays up by name. The hooks keep circuits from going past path selection:
// the first hop is only recorded, and predicted ports come from a list the test fills.
class PathTest : public ::testing::Test {
 protected:
  // The hooks are plain function pointers, so the lambdas here cannot capture the fixture. What
  // they read and write sits in function-level statics instead, which outlive a test and therefore
  // have to be emptied before each one.
  void SetUp() override
  {
    use("");
    // Has to come before the assignments below, since it is what puts the former hooks back;
    // constructed later, it would take the stubs for the originals.
    hooks_.emplace(circuitbuild_path_hooks());
    // Returning 0 reports success, so circuit_establish_circuit hands its circuit back, while the
    // recorded pointer shows that the first hop was asked for.
    circuitbuild_path_hooks()->circuit_handle_first_hop = [](origin_circuit_t *circ) {
      first_hops().push_back(circ);
      return 0;
    };
    // Builds a new list with newly allocated ports on every call, because the caller gets a list
    // of its own to release. The test's vector stays untouched by that.
    circuitbuild_path_hooks()->rep_hist_get_predicted_ports = [](time_t) {
      smartlist_t *sl = smartlist_new();
      for (uint16_t p : predicted())
        smartlist_add(sl, new_port(p));
      return sl;
    };
    // Only takes note of the ports. predicted() keeps them, so a test that draws again sees the
    // same predictions and records the same removals again.
    circuitbuild_path_hooks()->rep_hist_remove_predicted_ports = [](const smartlist_t *ports) {
      SMARTLIST_FOREACH(const_cast<smartlist_t *>(ports), uint16_t *, p, removed().push_back(*p));
    };
    first_hops().clear();
    predicted().clear();
    removed().clear();
  }
  // The order follows who points at whom. Streams leave the connection array before they are
  // freed, so it holds no stale pointers; circuits go next; the node list goes before the
  // consensus entries and descriptors its nodes refer to. The consensus pointer is cleared so that
  // the next test does not meet a freed one.
  void TearDown() override
  {
    for (connection_t *c : streams_) {
      smartlist_remove(get_connection_array(), c);
      connection_free_minimal(c);
    }
    circuit_free_all();
    nodelist_free_all();
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = nullptr;
    for (routerinfo_t *ri : descs_)
      routerinfo_free(ri);
    hooks_.reset();
  }

  static std::vector<origin_circuit_t *> &first_hops()
  {
    static std::vector<origin_circuit_t *> v;
    return v;
  }
  static std::vector<uint16_t> &predicted()
  {
    static std::vector<uint16_t> v;
    return v;
  }
  static std::vector<uint16_t> &removed()
  {
    static std::vector<uint16_t> v;
    return v;
  }
  static uint16_t *new_port(uint16_t p)
  {
    auto *port = static_cast<uint16_t *>(zub_malloc_(sizeof(uint16_t)));
    *port = p;
    return port;
  }

  // Options from zubrc lines on top of the defaults, with guards off and
  // full descriptors preferred, and what validation derives.
  or_options_t *use(const std::string &zubrc)
  {
    // Each default is left out when the given text names its option. Cutting two characters turns
    // "UseEntryGuards 0" into "UseEntryGuards", so use("UseEntryGuards 1") gets only
    // "UseMicrodescriptors 0" put in front. The search is for a substring anywhere in the text,
    // not for a whole line.
    std::string text = zubrc;
    for (const char *line : {"UseEntryGuards 0", "UseMicrodescriptors 0"})
      if (zubrc.find(std::string(line, strlen(line) - 2)) == std::string::npos)
        text = std::string(line) + "\n" + text;
    or_options_t *o = options_.use(text);
    // Path selection reads the derived fields, not the ones the parser fills, so they are set by
    // hand here. The union is made only when one of the two exclusion lists exists and otherwise
    // stays as parsing left it.
    o->UseEntryGuards = o->UseEntryGuards_option;
    if (o->ExcludeNodes || o->ExcludeExitNodes) {
      o->ExcludeExitNodesUnion_ = routerset_new();
      routerset_union(o->ExcludeExitNodesUnion_, o->ExcludeExitNodes);
      routerset_union(o->ExcludeExitNodesUnion_, o->ExcludeNodes);
    }
    return o;
  }

  // The index in two bytes, high byte first and raised by one, then filler: relay 0 starts 01 00,
  // relay 199 starts 01 C7, relay 256 would start 02 00. Identities therefore sort bytewise in the
  // order of the test's list, which is the order the consensus needs.
  static std::string identity_of(size_t i)
  {
    std::string id(DIGEST_LEN, '\x11');
    id[0] = char(1 + i / 256);
    id[1] = char(i % 256);
    return id;
  }

  // The relays as the consensus lists them, in identity order, each with
  // its descriptor when asked for.
  void install(const std::vector<Relay> &relays)
  {
    // Must be stored first: address_of(), make_desc() and later node() all read relays_ and not
    // the parameter.
    relays_ = relays;
    std::vector<dirgen::Entry> entries;
    for (size_t i = 0; i < relays.size(); ++i) {
      const Relay &r = relays[i];
      dirgen::Entry e;
      e.nickname = r.name;
      e.identity = identity_of(i);
      e.desc_digest = std::string(DIGEST_LEN, char(i));
      e.ipv4 = address_of(i);
      e.flags = r.flags;
      e.w = {"Bandwidth=" + std::to_string(r.bandwidth)};
      entries.push_back(e);
    }
    ASSERT_NE(install_consensus_nodes(entries), nullptr);
    // A consensus lists running, valid relays only; the others stand for
    // relays the node list still has after they went down or lost the flag.
    for (size_t i = 0; i < relays.size(); ++i) {
      const auto &f = relays[i].flags;
      node_t *n = node_get_mutable_by_id(identity_of(i).data());
      n->is_running = std::find(f.begin(), f.end(), "Running") != f.end();
      n->is_valid = std::find(f.begin(), f.end(), "Valid") != f.end();
    }
    for (size_t i = 0; i < relays.size(); ++i)
      if (relays[i].desc)
        nodelist_set_routerinfo(make_desc(i), nullptr);
  }
  std::string address_of(size_t i) const
  {
    if (!relays_[i].ipv4.empty())
      return relays_[i].ipv4;
    return "10." + std::to_string(i + 1) + ".0.1";
  }

  // Makes the descriptor for entry i of relays_. It carries the same identity as the consensus
  // entry, which is how the two meet in one node. The fixture keeps ownership through descs_; the
  // node list only borrows the pointer.
  routerinfo_t *make_desc(size_t i)
  {
    const Relay &r = relays_[i];
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, identity_of(i).data(), DIGEST_LEN);
    ri->nickname = zub_strdup(r.name.c_str());
    zub_addr_t a;
    zub_addr_parse(&a, address_of(i).c_str());
    ri->addr = zub_addr_to_ipv4h(&a);
    ri->or_port = 9001;
    zub_addr_make_null(&ri->ipv6_addr, AF_INET6);
    ri->bandwidthrate = ri->bandwidthcapacity = ri->bandwidthburst = 1000 * r.bandwidth;
    ri->purpose = ROUTER_PURPOSE_GENERAL;
    ri->allow_single_hop_exits = r.single_hop;
    if (r.ntor) {
      ri->onion_curve25519_pkey = zub_new_zero<curve25519_public_key_t>();
      // The second byte keeps the key from being blank when the first one wraps: for i = 255 the
      // first byte is 0 and the second 1, for i = 256 they are 1 and 2. Relay 0 has 1 in the first
      // byte, which ExtendInfoFromNode checks.
      ri->onion_curve25519_pkey->public_key[0] = uint8_t(i + 1);
      ri->onion_curve25519_pkey->public_key[1] = uint8_t(1 + i / 256);
    }
    ri->exit_policy = smartlist_new();
    for (const char *line : r.policy) {
      int malformed = 0;
      addr_policy_t *p = router_parse_addr_policy_item_from_string(line, -1, &malformed);
      // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not
      // compile in a function that returns a pointer. A line that fails to parse is reported and
      // left out, so the list holds no null entry.
      EXPECT_NE(p, nullptr) << line;
      if (p)
        smartlist_add(ri->exit_policy, p);
    }
    // Both expansions rewrite the list in place, so the summary flag is computed after them, from
    // the entries the policy really ends up with.
    policy_expand_private(&ri->exit_policy);
    policy_expand_unspec(&ri->exit_policy);
    ri->policy_is_reject_star = policy_is_reject_star(ri->exit_policy, AF_INET, 1);
    // Only this relay's side of the family is written here. The networks in these tests name each
    // other on both sides, as exitA and guardB do; a family meant to count should be declared the
    // same way. Relays without one keep a null list.
    if (!r.family.empty()) {
      ri->declared_family = smartlist_new();
      smartlist_split_string(ri->declared_family, r.family.c_str(), ",", 0, 0);
    }
    descs_.push_back(ri);
    return ri;
  }

  // Goes from the name to the list position, then through the identity to the node, so it works
  // only after install(). It yields null for a name that is not in the test's list.
  const node_t *node(const std::string &name) const
  {
    for (size_t i = 0; i < relays_.size(); ++i)
      if (relays_[i].name == name)
        return node_get_by_id(identity_of(i).data());
    return nullptr;
  }
  // A refusal becomes the name "(none)", so an expected set can ask for it just like for a relay.
  static std::string name_of(const node_t *n) { return n ? node_get_nickname(n) : "(none)"; }

  // The names drawn in `n` calls.
  static std::set<std::string> drawn(int n, const std::function<const node_t *()> &draw)
  {
    // Comparing the result with an expected set checks two things: nobody else was drawn, and
    // everybody expected was. The second rests on chance, so n must suit the number of choices.
    // With three equally likely relays and 100 draws, one of them is missed with a probability
    // below 1e-16.
    std::set<std::string> seen;
    for (int i = 0; i < n; ++i)
      seen.insert(name_of(draw()));
    return seen;
  }

  // A client stream waiting for a circuit to a destination.
  void pending_stream(const char *address, uint16_t port)
  {
    // Builds the stream directly in the state where it waits for a circuit, with no socket or
    // SOCKS dialogue behind it. State, command, address and port are what let exit selection count
    // it among the streams to serve.
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *conn = &entry->edge_.base_;
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    entry->socks_request->command = SOCKS_CMD_CONNECT;
    entry->socks_request->port = port;
    snprintf(entry->socks_request->address, sizeof(entry->socks_request->address), "%s",
             address);
    // Read before the append, so the index is the slot the stream is about to take. Swapping the
    // two lines would leave it one too high.
    conn->conn_array_index = smartlist_len(get_connection_array());
    smartlist_add(get_connection_array(), conn);
    streams_.push_back(conn);
  }

  // A record of a relay known by name and identity only.
  static extend_info_t *bare_info(const std::string &name, const std::string &id)
  {
    // The three null arguments leave out the Ed25519 identity and the onion keys, so the record
    // cannot be used for an ntor handshake. The caller frees it.
    zub_addr_t addr;
    zub_addr_parse(&addr, "192.0.2.77");
    return extend_info_new(name.c_str(), id.data(), nullptr, nullptr, nullptr, &addr, 9001);
  }

  // A ring of hops for the named relays.
  static crypt_path_t *ring_of(const std::vector<const node_t *> &nodes)
  {
    // Each record is freed right after it is appended, because the hop keeps a copy of its own.
    // The ring belongs to the caller: given to circ->cpath it goes with the circuit, otherwise
    // free_ring() has to release it.
    crypt_path_t *head = nullptr;
    for (const node_t *n : nodes) {
      extend_info_t *ei = extend_info_from_node(n, 0);
      EXPECT_NE(ei, nullptr);
      onion_append_hop(&head, ei);
      extend_info_free(ei);
    }
    return head;
  }
  static std::vector<std::string> ring_names(const crypt_path_t *head)
  {
    std::vector<std::string> names;
    const crypt_path_t *hop = head;
    if (hop) {
      // The ring has no null at its end, so coming back to the head is what stops the walk. The
      // test comes after the body because hop equals head at the start too, and testing first
      // would list nothing.
      do {
        names.push_back(hop->extend_info->nickname);
        hop = hop->next;
      } while (hop != head);
    }
    return names;
  }
  static void free_ring(crypt_path_t *head)
  {
    if (!head)
      return;
    // Cuts the ring open behind its last hop so that the loop below meets a null. Otherwise it
    // would come round to the head after that was freed. For a single hop, head->prev is head
    // itself, and the cut makes its own next null. The hops must be heap allocated.
    head->prev->next = nullptr;
    while (head) {
      crypt_path_t *next = head->next;
      extend_info_free(head->extend_info);
      zub_free(head);
      head = next;
    }
  }

  ScopedOptions options_;
  // Optional so that SetUp and TearDown decide when the hooks are taken over and given back,
  // rather than the fixture's constructor and destructor.
  std::optional<HookRestore<circuitbuild_path_hooks_t>> hooks_;
  std::vector<Relay> relays_;
  // Owned here, and freed only after the node list that points at them.
  std::vector<routerinfo_t *> descs_;
  std::vector<connection_t *> streams_;
};

TEST_F(PathTest, RouteLengthPerPurpose)
{
  // No network is installed in this test: the lengths follow from the options, the purpose and
  // whether an exit is given. With no layers set, a general circuit has 3 hops, and a given exit
  // adds one for 4; for testing and introduction-point circuits the given exit is already among
  // the 3.
  extend_info_t *exit = bare_info("x", std::string(DIGEST_LEN, 'x'));
  const struct {
    const char *layers;  // zubrc lines
    uint8_t purpose;
    bool with_exit;
    int hops;
  } cases[] = {
      {"", CIRCUIT_PURPOSE_C_GENERAL, false, 3},
      {"", CIRCUIT_PURPOSE_C_GENERAL, true, 4},
      {"", CIRCUIT_PURPOSE_TESTING, true, 3},
      {"", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true, 3},
      {"", CIRCUIT_PURPOSE_C_INTRODUCING, true, 4},
      {"", CIRCUIT_PURPOSE_S_CONNECT_REND, true, 4},
      {"", CIRCUIT_PURPOSE_C_ESTABLISH_REND, false, 3},
      {"HSLayer2Nodes a", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true, 4},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true, 4},
      {"HSLayer2Nodes a", CIRCUIT_PURPOSE_C_INTRODUCING, true, 4},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_C_INTRODUCING, true, 5},
      {"HSLayer2Nodes a\nHSLayer3Nodes b", CIRCUIT_PURPOSE_C_INTRODUCING, true, 5},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_C_HSDIR_GET, false, 5},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_S_CONNECT_REND, true, 5},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_C_ESTABLISH_REND, false, 4},
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_HS_VANGUARDS, false, 4},
      // Not an onion-service purpose: the layers do not count.
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_C_GENERAL, false, 3},
      // Onion-service purposes without their own rule fall through.
      {"HSLayer3Nodes a", CIRCUIT_PURPOSE_C_REND_JOINED, false, 3},
  };
  for (const auto &c : cases) {
    use(c.layers);
    EXPECT_EQ(route_len_for_purpose(c.purpose, c.with_exit ? exit : nullptr), c.hops)
        << c.layers << " / purpose " << int(c.purpose) << (c.with_exit ? " with exit" : "");
  }
  LogCapture logs;
  // The options of the last row, with a third layer set, are still in force here. The purpose has
  // no rule for a given exit, so it takes the 3 hops plus one and says so in the log.
  EXPECT_EQ(route_len_for_purpose(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, exit), 4);
  EXPECT_TRUE(logs.contains("Unhandled purpose 14 with a chosen exit; assuming routelen 4."));
  extend_info_free(exit);
}

TEST_F(PathTest, TwoRelaysRefuseThreeHopsButBuildAOneHopTunnel)
{
  // Four relays are listed but only guard0 and exit0 can be used, hence the 2/3 in the message.
  // The one-hop tunnel further down works in the same network because the minimum is not asked of
  // it.
  install({{"guard0", kGuard}, {"exit0", kExit, "", {"accept *:*"}},
           // Neither counts: no descriptor, or no ntor key.
           {"bare", kExit, "", {"accept *:*"}, "", false},
           {"tapper", kExit, "", {"accept *:*"}, "", true, false}});
  {
    LogCapture logs;
    EXPECT_EQ(circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0), nullptr);
    EXPECT_TRUE(logs.contains("Not enough acceptable routers (2/3). Discarding this circuit."));
  }
  EXPECT_TRUE(first_hops().empty());
  // The refused circuit is marked for close for want of a path.
  const smartlist_t *all = circuit_get_global_origin_circuit_list();
  // Marking a circuit for close does not free it at once, so the refused one is still in the
  // global list and its reason can be read, although the caller got null.
  ASSERT_EQ(smartlist_len(all), 1);
  const auto *refused = static_cast<const origin_circuit_t *>(smartlist_get(all, 0));
  EXPECT_TRUE(refused->base_.marked_for_close);
  EXPECT_EQ(refused->base_.marked_for_close_orig_reason, END_CIRC_REASON_NOPATH);

  extend_info_t *dir = extend_info_from_node(node("guard0"), 1);
  ASSERT_NE(dir, nullptr);
  origin_circuit_t *tunnel =
      circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, dir, CIRCLAUNCH_ONEHOP_TUNNEL);
  // Can be freed before the tunnel is looked at, since the circuit has its own copy of the record.
  extend_info_free(dir);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->build_state->desired_path_len, 1);
  EXPECT_EQ(ring_names(tunnel->cpath), std::vector<std::string>{"guard0"});
  EXPECT_EQ(tunnel->base_.state, CIRCUIT_STATE_CHAN_WAIT);
  EXPECT_EQ(first_hops(), std::vector<origin_circuit_t *>{tunnel});
}

TEST_F(PathTest, FirstHopFailureClosesWithItsReason)
{
  // Three usable relays are just enough for a path, so the circuit gets as far as its first hop
  // and fails there, not earlier for want of relays. The unused guard serves as the middle.
  install({{"guard0", kGuard}, {"guard1", kGuard}, {"exit0", kExit, "", {"accept *:*"}}});
  circuitbuild_path_hooks()->circuit_handle_first_hop = [](origin_circuit_t *) {
    // The hook reports failure as a negated reason. The circuit must end up with the positive
    // value, which is what the last check compares.
    return -END_CIRC_REASON_CONNECTFAILED;
  };
  EXPECT_EQ(circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0), nullptr);
  const smartlist_t *all = circuit_get_global_origin_circuit_list();
  ASSERT_EQ(smartlist_len(all), 1);
  const auto *circ = static_cast<const origin_circuit_t *>(smartlist_get(all, 0));
  EXPECT_EQ(circ->base_.marked_for_close_orig_reason, END_CIRC_REASON_CONNECTFAILED);
}

TEST_F(PathTest, ThreeHopPathKeepsFamiliesAndSubnetsApart)
{
  // Only one choice per position stays apart from the others.
  install({{"guardA", kGuard, "10.1.0.1"},
           {"guardB", kGuard, "10.9.0.1", {"reject *:*"}, "exitA"},
           {"midA", {"Fast", "Running", "Stable", "Valid"}, "10.2.0.1"},
           {"midB", {"Fast", "Running", "Stable", "Valid"}, "10.1.7.7"},
           {"exitA", kExit, "10.3.0.1", {"accept *:*"}, "guardB"}});
  // exitA alone has an exit policy that accepts; guardB is its family, which leaves guardA as the
  // entry; midB shares 10.1 with guardA and guardB stays out as family, which leaves midA. The
  // draws are random, so one run proves little: a broken rule that let in a second, equally likely
  // relay would pass twenty runs about once in a million.
  for (int i = 0; i < 20; ++i) {
    origin_circuit_t *circ = circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0);
    ASSERT_NE(circ, nullptr);
    EXPECT_EQ(ring_names(circ->cpath), (std::vector<std::string>{"guardA", "midA", "exitA"}));
    EXPECT_STREQ(build_state_get_exit_nickname(circ->build_state), "exitA");
    EXPECT_EQ(build_state_get_exit_node(circ->build_state), node("exitA"));
  }
}

TEST_F(PathTest, ExitForPendingStreamsAndPredictedPorts)
{
  const std::vector<Relay> net = {
      {"web", kExit, "", {"accept *:80", "accept *:443", "reject *:*"}},
      {"mail", kExit, "", {"accept *:25", "accept *:443", "reject *:*"}},
      {"irc", kExit, "", {"accept *:6667", "reject *:*"}},
      {"badexit", with(kExit, "BadExit"), "", {"accept *:*"}},
      {"down", {"Exit", "Fast", "Stable", "Valid"}, "", {"accept *:*"}},
      {"invalid", {"Exit", "Fast", "Running", "Stable"}, "", {"accept *:*"}},
      {"onehop", kExit, "", {"accept *:*"}, "", true, true, true},
      {"closed", kExit, "", {"reject *:*"}},
      {"nodesc", kExit, "", {"accept *:*"}, "", false},
  };
  // What is left of the network once each other relay is ruled out for a reason of its own: the
  // BadExit flag, not running, not valid, single-hop exits allowed, a policy that rejects
  // everything, or no descriptor.
  const std::set<std::string> usable = {"web", "mail", "irc"};
  // Exits are ranked by how many pending streams they serve. With streams to ports 443 and 25, web
  // serves one, mail both and irc none, so only mail may be drawn. When no exit serves any, the
  // choice falls back to the usable ones and the log says so.
  const struct {
    const char *what;
    std::vector<std::pair<const char *, uint16_t>> streams;
    std::vector<uint16_t> predicted;
    const char *zubrc;
    std::set<std::string> exits;
    std::vector<uint16_t> removed;  // predictions dropped
    const char *logged;
  } cases[] = {
      {"nothing pending or predicted", {}, {}, "", usable, {}, nullptr},
      {"one stream", {{"192.0.2.1", 443}}, {}, "", {"web", "mail"}, {}, nullptr},
      {"the exit serving most", {{"192.0.2.1", 443}, {"192.0.2.1", 25}}, {}, "", {"mail"}, {},
       nullptr},
      {"nobody serves it", {{"192.0.2.1", 22}}, {}, "", usable, {},
       "All routers are down or won't exit -- choosing a doomed exit at random."},
      {"nobody serves it, excluded", {{"192.0.2.1", 22}}, {}, "ExcludeExitNodes web",
       {"mail", "irc"}, {},
       "All routers are down or won't exit or are Excluded -- choosing a doomed exit at random."},
      {"predicted port", {}, {6667}, "", {"irc"}, {}, nullptr},
      {"predicted ports nobody serves", {}, {22, 23}, "", usable, {22, 23}, nullptr},
      {"ExitNodes", {}, {}, "ExitNodes mail,badexit", {"mail"}, {}, nullptr},
      {"ExitNodes all unusable", {}, {}, "ExitNodes down", {"(none)"}, {},
       "No exits in ExitNodes seem to be running: can't choose an exit."},
      {"ExitNodes all unusable, excluded", {}, {}, "ExitNodes down\nExcludeNodes web",
       {"(none)"}, {},
       "No exits in ExitNodes, except possibly those excluded by your configuration,  seem to "
       "be running: can't choose an exit."},
      {"ExcludeNodes", {{"192.0.2.1", 443}}, {}, "ExcludeNodes web", {"mail"}, {}, nullptr},
  };
  // The network stays the same for all rows; only options, streams and predictions change.
  install(net);
  for (const auto &c : cases) {
    use(c.zubrc);
    for (const auto &[addr, port] : c.streams)
      pending_stream(addr, port);
    predicted() = c.predicted;
    removed().clear();
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
    LogCapture logs;
    EXPECT_EQ(drawn(100, [&] { return choose_good_exit_server(circ, CRN_NEED_DESC, 0); }),
              c.exits)
        << c.what;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.what;
    }
    // Compared as sets because each of the 100 draws may report the same ports again: the hook
    // records a removal without taking the port out of the predictions.
    std::set<uint16_t> dropped(removed().begin(), removed().end());
    EXPECT_EQ(dropped, std::set<uint16_t>(c.removed.begin(), c.removed.end())) << c.what;
    // Streams left over would count as pending in the next row and change its exits. The vector is
    // emptied as well, or TearDown would free them a second time.
    for (connection_t *s : streams_) {
      smartlist_remove(get_connection_array(), s);
      connection_free_minimal(s);
    }
    streams_.clear();
  }
}

TEST_F(PathTest, ExitNeedsAreDroppedWhenNobodyMeetsThem)
{
  // The only exit is fast but not stable, so the demand for uptime rules it out. The second
  // attempt, without the demands, must find it instead of giving up.
  install({{"fastonly", with({"Fast", "Running", "Valid"}, "Exit"), "", {"accept *:*"}}});
  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(name_of(choose_good_exit_server(circ, CRN_NEED_UPTIME | CRN_NEED_CAPACITY, 0)),
            "fastonly");
  EXPECT_TRUE(logs.contains(
      "We couldn't find any live, fast, stable routers; falling back to list of all routers."));
}

TEST_F(PathTest, ExitByPurpose)
{
  install({{"exit0", kExit, "", {"accept *:*"}}, {"middle0", {"Fast", "Running", "Valid"}}});
  const struct {
    uint8_t purpose;
    int is_internal;
    std::set<std::string> chosen;
    const char *logged;
  } cases[] = {
      {CIRCUIT_PURPOSE_C_GENERAL, 0, {"exit0"}, nullptr},
      // Internal circuits end like a middle hop.
      {CIRCUIT_PURPOSE_C_GENERAL, 1, {"exit0", "middle0"}, nullptr},
      {CIRCUIT_PURPOSE_C_HSDIR_GET, 1, {"exit0", "middle0"}, nullptr},
      {CIRCUIT_PURPOSE_HS_VANGUARDS, 1, {"exit0", "middle0"}, nullptr},
      {CIRCUIT_PURPOSE_C_HSDIR_GET, 0, {"exit0"}, "!(!is_internal)"},
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0, {"exit0", "middle0"}, "Picked new RP: "},
      {CIRCUIT_PURPOSE_S_INTRO, 0, {"(none)"}, "Unhandled purpose 16"},
  };
  for (const auto &c : cases) {
    origin_circuit_t *circ = origin_circuit_init(c.purpose, 0);
    LogCapture logs(LOG_INFO);
    // With two equally likely relays, 60 draws miss one of them with a probability of 2 in 2^60.
    // The row with a directory purpose and is_internal 0 breaks a precondition: the check is
    // logged, and an ordinary exit is still chosen.
    EXPECT_EQ(drawn(60, [&] { return choose_good_exit_server(circ, CRN_NEED_DESC, c.is_internal); }),
              c.chosen)
        << int(c.purpose);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << int(c.purpose);
    }
  }
}

TEST_F(PathTest, MiddleHopExclusion)
{
  // The exit is "exit0" and the first hop "guard0"; which middles remain.
  const std::vector<Relay> net = {
      {"guard0", kGuard, "10.1.0.1"},
      {"exit0", kExit, "10.2.0.1", {"accept *:*"}, "kin"},
      {"kin", {"Fast", "Running", "Valid"}, "10.3.0.1", {"reject *:*"}, "exit0"},
      {"neighbour", {"Fast", "Running", "Valid"}, "10.1.200.9"},
      {"shunned", {"Fast", "Running", "Valid"}, "10.4.0.1"},
      {"free", {"Fast", "Running", "Valid"}, "10.5.0.1"},
  };
  // With guard0 first and exit0 last, kin drops out as family of the exit and neighbour for
  // sharing 10.1 with the guard. Turning EnforceDistinctSubnets off brings back neighbour but not
  // kin. In the vanguard row both return, and so would shunned if it were not excluded.
  const struct {
    const char *zubrc;
    uint8_t purpose;
    std::set<std::string> middles;
  } cases[] = {
      {"ExcludeNodes shunned", CIRCUIT_PURPOSE_C_GENERAL, {"free"}},
      {"ExcludeNodes shunned\nEnforceDistinctSubnets 0", CIRCUIT_PURPOSE_C_GENERAL,
       {"free", "neighbour"}},
      {"", CIRCUIT_PURPOSE_C_GENERAL, {"free", "shunned"}},
      // Vanguard circuits keep out only the chosen relays themselves.
      {"ExcludeNodes shunned\nHSLayer3Nodes free", CIRCUIT_PURPOSE_S_HSDIR_POST,
       {"free", "kin", "neighbour"}},
  };
  install(net);
  for (const auto &c : cases) {
    use(c.zubrc);
    origin_circuit_t *circ = origin_circuit_init(c.purpose, CIRCLAUNCH_IS_INTERNAL);
    // The build state owns this record and the circuit owns the ring, so both go when TearDown
    // frees the circuits.
    circ->build_state->chosen_exit = extend_info_from_node(node("exit0"), 0);
    circ->cpath = ring_of({node("guard0")});
    EXPECT_EQ(drawn(100,
                    [&] {
                      // The last argument is the number of hops already chosen, here just the
                      // guard.
                      return choose_good_middle_server(c.purpose, circ->build_state, circ->cpath,
                                                       1);
                    }),
              c.middles)
        << c.zubrc;
  }
}

TEST_F(PathTest, VanguardFifthHopMayBeTheGuard)
{
  install({{"guard0", kGuard}, {"l2", {"Fast", "Running", "Valid"}},
           {"l3", {"Fast", "Running", "Valid"}}, {"mid", {"Fast", "Running", "Valid"}},
           {"exit0", kExit, "", {"accept *:*"}}});
  // The network has five relays and the path five hops plus the exit, so the fifth hop can only be
  // a relay seen before: l2, l3, mid and exit0 are out, and guard0 is the one left. Without the
  // exception there would be nobody to draw.
  use("HSLayer2Nodes l2\nHSLayer3Nodes l3");
  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_INTRODUCING, CIRCLAUNCH_IS_INTERNAL);
  circ->build_state->chosen_exit = extend_info_from_node(node("exit0"), 0);
  circ->cpath = ring_of({node("guard0"), node("l2"), node("l3"), node("mid")});
  EXPECT_EQ(drawn(60,
                  [&] {
                    return choose_good_middle_server(CIRCUIT_PURPOSE_C_INTRODUCING,
                                                     circ->build_state, circ->cpath, 4);
                  }),
            std::set<std::string>{"guard0"});
  // Before that, the guard stays out (the fourth hop is not chosen yet).
  EXPECT_EQ(drawn(60,
                  [&] {
                    // The ring is the same, but the count of 3 hides its fourth hop. That is why
                    // mid, which already sits there, may still be drawn, while guard0, l2 and l3
                    // are kept out.
                    return choose_good_middle_server(CIRCUIT_PURPOSE_C_INTRODUCING,
                                                     circ->build_state, circ->cpath, 3);
                  }),
            std::set<std::string>{"mid"});
}

TEST_F(PathTest, PinnedLayers)
{
  std::vector<Relay> net;
  std::string layer;
  for (int i = 0; i < 22; ++i) {
    net.push_back({"pin" + std::to_string(i), {"Fast", "Running", "Valid"}});
    layer += (i ? "," : "") + net.back().name;
  }
  net.push_back({"outsider", {"Fast", "Running", "Valid"}});
  install(net);
  // Of the 22 pinned relays, pin0 is lost as the exit, which leaves 21; excluding pin21 too leaves
  // 20. The two sizes sit on either side of the point where the warning about a large layer
  // begins.
  for (const int size : {20, 21}) {
    // The layer holds pin0..pin21; the exit pin0 and ExcludeNodes take it
    // down to `size`.
    use("HSLayer2Nodes " + layer + (size == 20 ? "\nExcludeNodes pin21" : ""));
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 0);
    circ->build_state->chosen_exit = extend_info_from_node(node("pin0"), 0);
    circ->cpath = ring_of({node("outsider")});
    LogCapture logs;
    // 400 draws are needed to see the whole layer: with 21 equally likely relays the chance that
    // one stays unseen is about 7 in 100 million. Yet the warning is expected only once, not once
    // per draw.
    const std::set<std::string> seen = drawn(400, [&] {
      return choose_good_middle_server(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, circ->build_state,
                                       circ->cpath, 1);
    });
    // Never outside the layer, never excluded, never the exit.
    EXPECT_EQ(seen.size(), size_t(size)) << size;
    EXPECT_FALSE(seen.count("outsider") || seen.count("pin0")) << size;
    EXPECT_EQ(seen.count("pin21"), size == 21 ? 1u : 0u) << size;
    EXPECT_EQ(logs.count("Your _HSLayer2Nodes setting has resulted in 21 total nodes. This is a "
                         "lot of nodes."),
              size == 21 ? 1 : 0)
        << size;
  }
  // The layer's only relay is already the first hop. Selection has to fail rather than leave the
  // layer for one of the 22 other relays.
  use("HSLayer2Nodes outsider");
  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 0);
  circ->cpath = ring_of({node("outsider")});
  LogCapture logs;
  EXPECT_EQ(choose_good_middle_server(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, circ->build_state,
                                      circ->cpath, 1),
            nullptr);
  EXPECT_TRUE(logs.contains("Could not find a node that matches the configured _HSLayer2Nodes set"));
}

TEST_F(PathTest, EntryHop)
{
  install({{"guard0", kGuard, "10.1.0.1"},
           {"guardkin", kGuard, "10.2.0.1", {"reject *:*"}, "exit0"},
           {"guardnear", kGuard, "10.3.9.9"},
           {"plain", {"Fast", "Running", "Valid"}},
           {"exit0", with(kExit, "Guard"), "10.3.0.1", {"accept *:*"}, "guardkin"}});
  // Lives on the stack and belongs to no circuit, so its chosen exit has to be freed by hand at
  // the end of the test.
  cpath_build_state_t state{};
  state.chosen_exit = extend_info_from_node(node("exit0"), 0);
  circuit_guard_state_t *guard_state = nullptr;
  // One guard is left: guardkin is family of the exit, guardnear shares 10.3 with it, plain lacks
  // the Guard flag, and exit0 has the flag but is the exit itself.
  EXPECT_EQ(drawn(80,
                  [&] {
                    return choose_good_entry_server(CIRCUIT_PURPOSE_C_GENERAL, &state,
                                                    &guard_state);
                  }),
            std::set<std::string>{"guard0"});

  // With guards, the guard layer chooses, except for a client's tests.
  use("UseEntryGuards 1");
  // Static because the hook below cannot capture locals. plain has no Guard flag and could not
  // come from the ordinary draw, so getting it back shows that the guard layer's answer was taken.
  // The token's address is only compared, never read through.
  static const node_t *guard;
  static char token;  // stands for the guard state the guards would make
  guard = node("plain");
  circuitbuild_path_hooks()->guards_choose_guard =
      [](cpath_build_state_t *, uint8_t, circuit_guard_state_t **out) {
        *out = reinterpret_cast<circuit_guard_state_t *>(&token);
        return guard;
      };
  EXPECT_EQ(choose_good_entry_server(CIRCUIT_PURPOSE_C_GENERAL, &state, &guard_state), guard);
  EXPECT_EQ(guard_state, reinterpret_cast<circuit_guard_state_t *>(&token));
  // Cleared so that the null check below shows that the testing circuit did not go through the
  // guard layer, rather than finding the token from the call before.
  guard_state = nullptr;
  EXPECT_EQ(name_of(choose_good_entry_server(CIRCUIT_PURPOSE_TESTING, &state, &guard_state)),
            "guard0");
  EXPECT_EQ(guard_state, nullptr);
  extend_info_free(state.chosen_exit);
}

TEST_F(PathTest, ExtendInfoFromNode)
{
  install({{"good", kGuard, "192.0.2.5"},
           {"nontor", kGuard, "192.0.2.6", {"reject *:*"}, "", true, false},
           {"nodesc", kGuard, "192.0.2.7", {"reject *:*"}, "", false}});
  // The second argument says whether we connect to the relay ourselves. With 0 the firewall rules
  // do not matter, which the end of this test relies on.
  extend_info_t *ei = extend_info_from_node(node("good"), 0);
  ASSERT_NE(ei, nullptr);
  EXPECT_STREQ(ei->nickname, "good");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ei->identity_digest), DIGEST_LEN),
            identity_of(0));
  EXPECT_EQ(fmt_addrport(&ei->addr, ei->port), std::string("192.0.2.5:9001"));
  EXPECT_EQ(ei->curve25519_onion_key.public_key[0], 1);
  EXPECT_TRUE(extend_info_supports_ntor(ei));
  EXPECT_TRUE(extend_info_has_preferred_onion_key(ei));
  EXPECT_FALSE(extend_info_supports_tap(ei));
  EXPECT_TRUE(ed25519_public_key_is_zero(&ei->ed_identity));
  extend_info_t *copy = extend_info_dup(ei);
  EXPECT_STREQ(copy->nickname, ei->nickname);
  EXPECT_EQ(memcmp(copy->identity_digest, ei->identity_digest, DIGEST_LEN), 0);
  EXPECT_EQ(zub_addr_compare(&copy->addr, &ei->addr, CMP_EXACT), 0);
  EXPECT_EQ(copy->port, ei->port);
  extend_info_free(copy);
  extend_info_free(ei);

  {
    LogCapture logs;
    EXPECT_EQ(extend_info_from_node(node("nontor"), 0), nullptr);
    EXPECT_TRUE(logs.contains(
        "Attempted to create extend_info for a node that does not support ntor"));
  }
  EXPECT_EQ(extend_info_from_node(node("nodesc"), 0), nullptr);

  // A direct connection takes the address the firewall rules allow.
  use("ReachableAddresses *:443");
  // The address rules live in global state built from the options, so they are parsed after use()
  // and released at the end; otherwise they would carry over into later tests. The relays listen
  // on 9001, so a rule for port 443 leaves no address for a direct connection.
  ASSERT_EQ(parse_reachable_addresses(), 0);
  {
    LogCapture logs;
    EXPECT_EQ(extend_info_from_node(node("good"), 1), nullptr);
    EXPECT_TRUE(logs.contains("Could not choose valid address for good"));
  }
  ei = extend_info_from_node(node("good"), 0);
  EXPECT_NE(ei, nullptr);
  extend_info_free(ei);
  reachable_addr_policies_free_all();
}

TEST_F(PathTest, ExtendInfoNamesTheEd25519IdentityOnlyWhenTheLinkCanProveIt)
{
  // Known by its consensus entry and microdescriptor only.
  use("UseMicrodescriptors 1");
  // No descriptor is attached, so the keys can only come from the microdescriptor set below.
  install({{"mdrelay", kGuard, "192.0.2.8", {"reject *:*"}, "", false}});
  node_t *n = node_get_mutable_by_id(identity_of(0).data());
  microdesc_t md{};
  curve25519_public_key_t ntor{};
  ntor.public_key[0] = 0x42;
  ed25519_public_key_t ed{};
  ed.pubkey[0] = 0x17;
  md.onion_curve25519_pkey = &ntor;
  md.ed25519_identity_pkey = &ed;
  n->md = &md;
  // The node list must not release the stack record, even after a failure.
  struct Detach {
    node_t *n;
    // Locals are destroyed in reverse order, so this runs while md still exists, and also when the
    // ASSERT in the loop returns early. Without it the node would keep a pointer into a stack
    // frame that is gone.
    ~Detach() { n->md = nullptr; }
  } detach{n};
  for (const bool provable : {true, false}) {
    // The relay has the same Ed25519 identity in both rounds; only the capability flag from its
    // consensus entry changes. The key goes into the record in the first round and is left out in
    // the second, while the ntor key is there in both.
    n->rs->pv.supports_ed25519_link_handshake_compat = provable;
    LogCapture logs(LOG_INFO);
    extend_info_t *ei = extend_info_from_node(n, 0);
    ASSERT_NE(ei, nullptr);
    EXPECT_STREQ(ei->nickname, "mdrelay");
    EXPECT_EQ(ei->curve25519_onion_key.public_key[0], 0x42);
    EXPECT_EQ(ei->ed_identity.pubkey[0], provable ? 0x17 : 0) << provable;
    EXPECT_TRUE(logs.contains(provable ? "Including Ed25519 ID for"
                                       : "Not including the ed25519 ID for"))
        << provable;
    extend_info_free(ei);
  }
}

TEST_F(PathTest, ExtendInfoNewAndAllowedAddresses)
{
  ed25519_public_key_t zero{}, ed{};
  ed.pubkey[0] = 7;
  curve25519_public_key_t ntor{};
  ntor.public_key[3] = 9;
  zub_addr_t addr;
  zub_addr_parse(&addr, "192.0.2.9");
  const std::string id(DIGEST_LEN, 'i');
  const std::string long_name(60, 'n');
  extend_info_t *a = extend_info_new(long_name.c_str(), id.data(), &zero, nullptr, &ntor, &addr, 443);
  // A name that is too long is cut, not refused: 60 characters go in and 41 come out. The second
  // record shows the other end, where a null name becomes an empty string.
  EXPECT_EQ(strlen(a->nickname), 41u);
  EXPECT_TRUE(ed25519_public_key_is_zero(&a->ed_identity));
  EXPECT_EQ(a->curve25519_onion_key.public_key[3], 9);
  extend_info_t *b = extend_info_new(nullptr, id.data(), &ed, nullptr, nullptr, &addr, 443);
  EXPECT_STREQ(b->nickname, "");
  EXPECT_EQ(b->ed_identity.pubkey[0], 7);
  EXPECT_FALSE(extend_info_supports_ntor(b));
  extend_info_free(a);
  extend_info_free(b);

  // By default private, loopback, multicast and link-local targets are refused; the option lets
  // all of these through. The two addresses from documentation ranges pass either way, since those
  // ranges are not counted as internal.
  const struct {
    const char *addr;
    int allowed, allowed_with_option;
  } cases[] = {
      {"192.0.2.9", 1, 1}, {"10.0.0.1", 0, 1},   {"127.0.0.1", 0, 1},
      {"224.0.0.1", 0, 1}, {"[2001:db8::1]", 1, 1}, {"[fe80::1]", 0, 1},
  };
  for (const auto &c : cases) {
    zub_addr_parse(&addr, c.addr);
    use("");
    EXPECT_EQ(extend_info_addr_is_allowed(&addr), c.allowed) << c.addr;
    use("ExtendAllowPrivateAddresses 1");
    EXPECT_EQ(extend_info_addr_is_allowed(&addr), c.allowed_with_option) << c.addr;
  }
}

TEST_F(PathTest, ExclusionWarnings)
{
  install({{"exit0", kExit, "", {"accept *:*"}}});
  // The messages carry the relay's fingerprint after the '$', so rows match only the text before
  // or after it. That is why some settings appear twice, once for each half.
  const struct {
    const char *zubrc;
    uint8_t purpose;
    int flags;
    const char *logged;  // null: nothing
  } cases[] = {
      {"ExcludeExitNodes exit0", CIRCUIT_PURPOSE_C_GENERAL, 0,
       "Using requested exit node '$"},
      {"ExcludeExitNodes exit0", CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_IS_INTERNAL, nullptr},
      {"ExcludeExitNodes exit0", CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_ONEHOP_TUNNEL, nullptr},
      {"ExcludeExitNodes exit0", CIRCUIT_PURPOSE_C_GENERAL, 0,
       "which is listed in ExcludeNodes or ExcludeExitNodes, because no better options were "
       "available. To prevent this (and possibly break your Zub functionality), set the "
       "StrictNodes configuration option. (Circuit purpose: General-purpose client)"},
      {"ExcludeExitNodes exit0\nStrictNodes 1", CIRCUIT_PURPOSE_C_GENERAL, 0,
       "which is listed in ExcludeNodes or ExcludeExitNodes, even though StrictNodes is set. "
       "Please report. (Circuit purpose: General-purpose client)"},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_CONTROLLER, 0,
       "Using controller-selected circuit target '$"},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0,
       "Using chosen rendezvous point '$"},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0,
       "which is listed in ExcludeNodes, because"},
      // The rendezvous point is checked against ExcludeNodes alone.
      {"ExcludeExitNodes exit0", CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0, nullptr},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_C_INTRODUCING, 0, nullptr},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_TESTING, 0, nullptr},
      {"", CIRCUIT_PURPOSE_C_GENERAL, 0, nullptr},
      {"ExcludeNodes exit0", CIRCUIT_PURPOSE_S_INTRO, 0,
       "Called on non-origin circuit (purpose 16, "},
  };
  for (const auto &c : cases) {
    use(c.zubrc);
    origin_circuit_t *circ = origin_circuit_init(c.purpose, c.flags);
    extend_info_t *ei = extend_info_from_node(node("exit0"), 0);
    LogCapture logs;
    warn_if_last_router_excluded(circ, ei);
    extend_info_free(ei);
    // Rows that expect silence count warnings only, so messages of lower severity do not fail
    // them.
    int warnings = 0;
    for (const auto &m : logs.messages())
      warnings += m.severity == LOG_WARN;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.zubrc << " / " << int(c.purpose);
    } else {
      EXPECT_EQ(warnings, 0) << c.zubrc << " / " << int(c.purpose);
    }
  }
}

TEST_F(PathTest, HopRing)
{
  crypt_path_t *head = nullptr;
  crypt_path_t lone{};
  // The lone hop must point at itself in both directions, or a walk round the ring would not end.
  // It is a local, so head is simply reset afterwards and free_ring() is not used on it.
  onion_append_to_cpath(&head, &lone);
  EXPECT_EQ(head, &lone);
  EXPECT_EQ(lone.next, &lone);
  EXPECT_EQ(lone.prev, &lone);

  head = nullptr;
  extend_info_t *infos[3];
  for (int i = 0; i < 3; ++i) {
    const std::string name = "hop" + std::to_string(i);
    infos[i] = bare_info(name, identity_of(i));
    EXPECT_EQ(onion_append_hop(&head, infos[i]), 0);
  }
  EXPECT_EQ(ring_names(head), (std::vector<std::string>{"hop0", "hop1", "hop2"}));
  EXPECT_EQ(head->prev->prev->prev, head);
  // Turns to null after the last hop, so each hop is visited once; a plain step to next would
  // circle for ever.
  for (const crypt_path_t *hop = head; hop; hop = hop->next == head ? nullptr : hop->next) {
    EXPECT_EQ(hop->magic, CRYPT_PATH_MAGIC);
    EXPECT_EQ(hop->state, CPATH_STATE_CLOSED);
    EXPECT_EQ(hop->package_window, circuit_initial_package_window());
    EXPECT_EQ(hop->deliver_window, 1000);
    EXPECT_EQ(hop->next->prev, hop);
  }
  // Each hop has its own copy.
  EXPECT_NE(head->extend_info, infos[0]);
  free_ring(head);

  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_NEED_UPTIME);
  EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_CHAN_WAIT);
  EXPECT_TRUE(circ->build_state->need_uptime);
  EXPECT_FALSE(circ->build_state->need_capacity);
  circ->build_state->desired_path_len = 3;
  circ->build_state->chosen_exit = extend_info_dup(infos[0]);
  onion_append_hop(&circ->cpath, infos[0]);
  // Adding an exit does three things together: the wanted length goes from 3 to 4, the chosen exit
  // changes from hop0 to hop2, and hop2 joins the end of the ring. The ring has two hops here
  // because the middle ones were never chosen.
  EXPECT_EQ(circuit_append_new_exit(circ, infos[2]), 0);
  EXPECT_EQ(circ->build_state->desired_path_len, 4);
  EXPECT_STREQ(build_state_get_exit_nickname(circ->build_state), "hop2");
  EXPECT_EQ(ring_names(circ->cpath), (std::vector<std::string>{"hop0", "hop2"}));
  EXPECT_EQ(build_state_get_exit_node(nullptr), nullptr);
  EXPECT_EQ(build_state_get_exit_rsa_id(nullptr), nullptr);
  EXPECT_EQ(build_state_get_exit_nickname(nullptr), nullptr);
  for (extend_info_t *ei : infos)
    extend_info_free(ei);
}

TEST_F(PathTest, OneHopToAnUnknownRelayNeedsNoNtorKey)
{
  // Four relays with ntor keys are more than the minimum of three, so the long path below is
  // refused for the fallback's missing key and not for lack of relays.
  install({{"guard0", kGuard},
           {"guard1", kGuard},
           {"guard2", kGuard},
           {"exit0", kExit, "", {"accept *:*"}}});
  // A fallback directory, known by address and identity alone.
  extend_info_t *fallback = bare_info("fallback", std::string(DIGEST_LEN, 'f'));
  origin_circuit_t *circ =
      circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, fallback, CIRCLAUNCH_ONEHOP_TUNNEL);
  EXPECT_NE(circ, nullptr);
  // The same record at the end of a longer path is refused.
  LogCapture logs;
  EXPECT_EQ(circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, fallback, 0), nullptr);
  EXPECT_TRUE(logs.contains("!(!circuit_cpath_supports_ntor(circ))"));
  extend_info_free(fallback);
}

TEST_F(PathTest, PredictedPortsHandled)
{
  const struct {
    std::vector<uint16_t> ports;
    int handled, need_uptime;
  } cases[] = {
      {{}, 1, 0},
      {{80}, 0, 0},
      {{80, 22}, 0, 1},  // 22 is a long-lived port
  };
  for (const auto &c : cases) {
    predicted() = c.ports;
    // Set to zero for each row, or a need found in one row could pass for the result of the next.
    // No circuits exist in this test, so any predicted port is unhandled, and only the empty list
    // counts as handled.
    int need_uptime = 0, need_capacity = 0;
    EXPECT_EQ(circuit_all_predicted_ports_handled(0, &need_uptime, &need_capacity), c.handled);
    EXPECT_EQ(need_uptime, c.need_uptime);
    EXPECT_EQ(need_capacity, 1);
  }
}

// 200 relays: pairs declare each other family, five share each /16,
// every third may guard and every fourth exits; bandwidths vary.
std::vector<Relay> spread_network()
{
  std::vector<Relay> net;
  for (int i = 0; i < 200; ++i) {
    Relay r;
    r.name = "r" + std::to_string(i);
    if (i % 3 == 0)
      r.flags.push_back("Guard");
    if (i % 4 == 0) {
      r.flags.push_back("Exit");
      r.policy = {"accept *:*"};
    }
    // Five neighbours share the second octet: r0 to r4 are in 10.1, r195 to r199 in 10.40.
    r.ipv4 = "10." + std::to_string(i / 5 + 1) + "." + std::to_string(i % 5) + ".1";
    // Flipping the lowest bit pairs r0 with r1 and r2 with r3, and both sides name each other. Two
    // relays are family exactly when their numbers halve to the same value, which the tests below
    // use.
    r.family = "r" + std::to_string(i ^ 1);
    // 37 and 200 have no common factor, so the 200 relays get 200 different bandwidths from 50 to
    // 249: r0 has 50, r1 has 87, r6 has 72.
    r.bandwidth = 50 + (i * 37) % 200;
    net.push_back(r);
  }
  return net;
}

// The chi-square statistic of draw counts (by relay number) against shares
// proportional to the candidates' bandwidths.
double chi_square(const std::map<int, int> &counts, const std::vector<Relay> &net,
                  const std::vector<int> &candidates, int draws)
{
  // Example: bandwidths 100 and 300 with 400 draws expect 100 and 300. Counts of 90 and 310 give
  // 100/100 + 100/300, about 1.33. A candidate that was never drawn counts as zero. Draws outside
  // the candidates are not noticed here, so callers check for them first.
  double total = 0;
  for (int i : candidates)
    total += net[i].bandwidth;
  double chi2 = 0;
  for (int i : candidates) {
    const double expected = draws * net[i].bandwidth / total;
    const auto it = counts.find(i);
    const double d = (it == counts.end() ? 0 : it->second) - expected;
    chi2 += d * d / expected;
  }
  return chi2;
}

int relay_number(const node_t *node)
{
  // Skips the leading 'r' of the name. A failed draw becomes -1, which both candidate tests
  // further down turn away, so it fails the assertion there.
  return node ? std::stoi(node_get_nickname(node) + 1) : -1;
}

TEST_F(PathTest, ManyPathsKeepApartAndDrawExitsByBandwidth)
{
  const std::vector<Relay> net = spread_network();
  install(net);
  auto index_of = [&](const char *name) { return std::stoi(name + 1); };

  constexpr int kPaths = 4000;
  std::map<int, int> exits;
  for (int n = 0; n < kPaths; ++n) {
    origin_circuit_t *circ = circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0);
    ASSERT_NE(circ, nullptr);
    const std::vector<std::string> names = ring_names(circ->cpath);
    ASSERT_EQ(names.size(), 3u);
    std::vector<int> hops;
    for (const auto &name : names)
      hops.push_back(index_of(name.c_str()));
    EXPECT_EQ(hops[0] % 3, 0) << "entry r" << hops[0] << " is no guard";
    EXPECT_EQ(hops[2] % 4, 0) << "exit r" << hops[2] << " does not exit";
    for (int a = 0; a < 3; ++a)
      for (int b = a + 1; b < 3; ++b) {
        // Integer division gives the family pair (by 2) and the /16 (by 5), so r8 and r9 clash as
        // family and r5 and r9 as neighbours.
        EXPECT_NE(hops[a], hops[b]);
        EXPECT_NE(hops[a] / 2, hops[b] / 2) << "family r" << hops[a] << " r" << hops[b];
        EXPECT_NE(hops[a] / 5, hops[b] / 5) << "/16 r" << hops[a] << " r" << hops[b];
      }
    ++exits[hops[2]];
    // Freed at once so that thousands of circuits do not pile up in the global list until
    // TearDown.
    circuit_free_(&circ->base_);
  }

  // Without position weights in the consensus every exit weighs its
  // bandwidth. A correct draw exceeds the bound (49 degrees of freedom)
  // less than once in a million runs.
  std::vector<int> all_exits;
  // 50 exits, hence 49 degrees of freedom. Their bandwidths add up to 7400, so even the slowest,
  // r0 with 50, expects about 27 of the 4000 draws, enough for the chi-square bound to mean
  // something.
  for (int i = 0; i < 200; i += 4)
    all_exits.push_back(i);
  const double chi2 = chi_square(exits, net, all_exits, kPaths);
  EXPECT_LT(chi2, 111.14);
}

TEST_F(PathTest, EntryAndMiddleDrawsFollowTheirBandwidthShares)
{
  // With the exit r0 and the entry r9 chosen, the entry is drawn among the
  // guards outside r0's family and /16, the middle among the relays
  // outside both hops' families and /16s, each by bandwidth (no position
  // weights in the consensus). The bounds are exceeded by a correct draw
  // less than once in a million runs.
  const std::vector<Relay> net = spread_network();
  install(net);
  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
  circ->build_state->chosen_exit = extend_info_from_node(node("r0"), 0);
  circuit_guard_state_t *guard_state = nullptr;
  constexpr int kDraws = 6000;
  // Entry: of 67 guards, r0 and r3 fall in the exit's /16, leaving 65. Middle: r0 to r9 fall in
  // the two /16s, leaving 190. The family conditions remove nobody further, as r1 and r8 are
  // already out. Each bound has one degree of freedom less than its candidates.
  const struct {
    const char *position;
    std::function<const node_t *()> draw;
    std::function<bool(int)> candidate;
    double bound;  // 64 and 189 degrees of freedom
  } cases[] = {
      {"entry",
       [&] { return choose_good_entry_server(CIRCUIT_PURPOSE_C_GENERAL, circ->build_state,
                                             &guard_state); },
       [](int i) { return i % 3 == 0 && i / 5 != 0 && i / 2 != 0; }, 132.79},
      {"middle",
       [&] { return choose_good_middle_server(CIRCUIT_PURPOSE_C_GENERAL, circ->build_state,
                                              circ->cpath, 1); },
       [](int i) { return i / 5 != 0 && i / 5 != 1 && i / 2 != 0 && i / 2 != 4; }, 296.20},
  };
  // The draws capture circ by reference, so setting the ring after the table is early enough. Only
  // the middle draw is given the ring; the entry draw is not, so r9 remains one of its candidates.
  circ->cpath = ring_of({node("r9")});
  for (const auto &c : cases) {
    std::vector<int> candidates;
    for (int i = 0; i < 200; ++i)
      if (c.candidate(i))
        candidates.push_back(i);
    std::map<int, int> counts;
    // The middle candidates' bandwidths add up to 28535. The slowest, r173 with 51, still expects
    // about 10.7 of the 6000 draws; fewer draws would make the comparison with the bound less
    // reliable.
    for (int n = 0; n < kDraws; ++n) {
      const int r = relay_number(c.draw());
      ASSERT_TRUE(c.candidate(r)) << c.position << " drew r" << r;
      ++counts[r];
    }
    EXPECT_LT(chi_square(counts, net, candidates, kDraws), c.bound) << c.position;
  }
}

}  // namespace
