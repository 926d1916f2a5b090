// The configured bridges: lines into the list, lookups, transports,
// descriptor fetches, learned identities and forced addresses, and the
// guards of the "bridges" context.

#include "feature/client/bridges.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/transport_config.h"
#include "core/mainloop/connection_proxy.h"
#include "core/or/policies.h"
#include "feature/client/transports.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/dirlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "entrynodes_fixture.h"
#include "support/log_capture.h"

namespace {

// Two identities that differ in every byte. Tests use the hex text in Bridge lines and log
// messages, and digest_of for calls that take the raw digest.
const char kFpA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const char kFpB[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The result is raw bytes and may contain zeros, so it is compared with memcmp over DIGEST_LEN and
// never as a C string.
std::string digest_of(const char *hex)
{
  std::string d(DIGEST_LEN, '\0');
  EXPECT_EQ(base16_decode(d.data(), d.size(), hex, strlen(hex)), DIGEST_LEN);
  return d;
}

// A successful parse returns the address family, which is positive, so the check tells it from a
// failure. The text is printed because the helper is shared by many tests.
zub_addr_t addr_of(const char *text)
{
  zub_addr_t a;
  EXPECT_GT(zub_addr_parse(&a, text), 0) << text;
  return a;
}

// What a test may ask about a directory request. The values are copied out inside the hook, since
// the request need not outlive that call.
struct DirRequestSeen {
  uint8_t purpose, router_purpose;
  std::string resource, or_addrport, digest_hex;
  bool had_guard_state;
};
// The same for a download handed to the authority side, where the resource names the descriptor
// and want_authority says who may answer.
struct FetchSeen {
  int dir_purpose, router_purpose;
  std::string resource;
  int want_authority;
};

// Adds the bridge list to the guard fixture and replaces the two ways out to the network. Tests
// feed Bridge lines through configure(), run a bridge call, then read requests and fetches to see
// what would have been sent.
class BridgeTest : public GuardTest {
 protected:
  // Built along with the fixture, so both hook tables are remembered before SetUp replaces their
  // entries.
  HookRestore<dirrequest_hooks_t> restore_requests_{dirrequest_hooks()};
  HookRestore<dlstatus_hooks_t> restore_fetches_{dlstatus_hooks()};
  // Static because the hooks are lambdas without captures and cannot reach a fixture object. SetUp
  // empties both vectors, or one test would see the requests of another.
  static inline std::vector<DirRequestSeen> requests;
  static inline std::vector<FetchSeen> fetches;

  // The base fixture comes first, because the options and hooks set here build on it. The bridge
  // list is global and is emptied before the test adds its own.
  void SetUp() override
  {
    GuardTest::SetUp();
    use_options("");
    bridges_free_all();
    requests.clear();
    fetches.clear();
    // In place of the directory client, which would own the guard state.
    dirrequest_hooks()->initiate = [](directory_request_t *req) {
      // The values follow the field order of DirRequestSeen. A missing resource is stored as an
      // empty string, and the guard state is noted here because the next statement gives it up.
      requests.push_back({req->dir_purpose, req->router_purpose,
                          req->resource ? req->resource : "",
                          fmt_addrport(&req->or_addr_port.addr, req->or_addr_port.port),
                          hex_str(req->digest, DIGEST_LEN), req->guard_state != nullptr});
      entry_guard_cancel(&req->guard_state);
    };
    dlstatus_hooks()->fetch = [](int dir_purpose, int router_purpose, const char *resource,
                                 int, download_want_authority_t want) {
      fetches.push_back({dir_purpose, router_purpose, resource, int(want)});
    };
    // Schedules start from the same clock as the fetches they govern.
    dlstatus_hooks()->now = approx_time;
  }
  // Addresses in the log unscrubbed, so the messages can be checked.
  void use_options(const std::string &text)
  {
    // The switch is set after the base call, so that it lands in the options that call has just
    // put in place.
    GuardTest::use_options(text);
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
  }
  void TearDown() override
  {
    // The bridge list and the directory servers are global and not part of the base fixture, so
    // they are dropped here before it tears down the rest.
    bridges_free_all();
    clear_dir_servers();
    GuardTest::TearDown();
  }
  // One configuration read of Bridge line values.
  static void configure(const std::vector<std::string> &lines)
  {
    // Marks every bridge already in the list as a candidate for removal. A line that describes a
    // bridge still there clears its mark, which is how a second call to configure() acts as a
    // re-read instead of a fresh start.
    mark_bridge_list();
    for (const std::string &l : lines) {
      bridge_line_t *b = parse_bridge_line(l.c_str());
      // A failed assertion leaves only this function, so the sweep would not run and the caller
      // would go on with a list still marked.
      ASSERT_TRUE(b) << l;
      // The parsed line is handed over here and not freed by the caller.
      bridge_add_from_config(b);
    }
    // Removes the bridges still marked, those that none of the given lines named again.
    sweep_bridge_list();
  }
  // Indexes follow the order in which bridges were added. The pointer is good only while that
  // bridge stays in the list, so tests fetch it again after each configure().
  static const bridge_info_t *bridge(int i)
  {
    return static_cast<const bridge_info_t *>(smartlist_get(bridge_list_get(), i));
  }
  static std::string where(const bridge_info_t *b)
  {
    const zub_addr_port_t *ap = bridge_get_addr_port(b);
    return fmt_addrport(&ap->addr, ap->port);
  }
  static void add_bridge_authority()
  {
    // Zeroed memory leaves the remaining fields empty. The type must include BRIDGE_DIRINFO, or
    // the entry would not count as an authority for bridge descriptors.
    auto *ds = zub_new_zero<dir_server_t>();
    ds->nickname = zub_strdup("bridgeauth");
    ds->address = zub_strdup("127.0.0.9");
    ds->dir_port = 80;
    ds->is_authority = 1;
    ds->type = BRIDGE_DIRINFO;
    // The list takes over the entry and its strings; clear_dir_servers() in TearDown releases
    // them.
    dir_server_add(ds);
  }
  // A bridge-purpose descriptor of relay `i` at `ipv4`:`port` (and
  // `ipv6`, if given), in the node list.
  routerinfo_t *bridge_descriptor(int i, const char *ipv4, uint16_t port,
                                  const char *ipv6 = nullptr, uint16_t ipv6_port = 0)
  {
    // Appends the new descriptor to ris_, so back() below is the one for relay i.
    give_descriptor(i);
    routerinfo_t *ri = ris_.back();
    ri->purpose = ROUTER_PURPOSE_BRIDGE;
    zub_addr_t a = addr_of(ipv4);
    // The descriptor stores its IPv4 address as an integer in host byte order, which is why checks
    // further down convert it with htonl before formatting.
    ri->addr = zub_addr_to_ipv4h(&a);
    ri->or_port = port;
    if (ipv6) {
      ri->ipv6_addr = addr_of(ipv6);
      ri->ipv6_orport = ipv6_port;
    }
    return ri;
  }
  // Points into relays_ and is the raw digest, not hex. Replacing relays_ makes earlier results
  // invalid.
  const char *rid(int i) const { return relays_[i].identity.data(); }
};

TEST_F(BridgeTest, LinesBecomeTheListInOrderWithTheirTransportsAndArguments)
{
  // Three kinds of line: one with a fingerprint, one with a transport and arguments, and a bare
  // IPv6 one. The list must keep them in this order.
  configure({"127.0.0.1:9001 " + std::string(kFpA), "trans4 127.0.0.2:443 a=1 b=2",
             "[::1]:9002"});
  ASSERT_EQ(smartlist_len(bridge_list_get()), 3);
  EXPECT_EQ(where(bridge(0)), "127.0.0.1:9001");
  EXPECT_EQ(where(bridge(1)), "127.0.0.2:443");
  EXPECT_EQ(where(bridge(2)), "[::1]:9002");
  EXPECT_EQ(memcmp(bridge_get_rsa_id_digest(bridge(0)), digest_of(kFpA).data(), DIGEST_LEN), 0);
  // A bridge whose line gave no fingerprint reports null, which callers must expect until an
  // identity is learned.
  EXPECT_EQ(bridge_get_rsa_id_digest(bridge(1)), nullptr);

  zub_addr_t two = addr_of("127.0.0.2");
  EXPECT_STREQ(find_transport_name_by_bridge_addrport(&two, 443), "trans4");
  EXPECT_TRUE(transport_is_needed("trans4"));
  EXPECT_FALSE(transport_is_needed("trans5"));
  const smartlist_t *args = get_socks_args_by_bridge_addrport(&two, 443);
  ASSERT_TRUE(args);
  EXPECT_EQ(smartlist_len(args), 2);
  // Address and port must both match: 443 finds the two arguments, 444 on the same address finds
  // nothing.
  EXPECT_EQ(get_socks_args_by_bridge_addrport(&two, 444), nullptr);
}

// Compares the two lookups that take an address, a port and an optional digest. The looser one
// also finds a bridge by identity alone; the exact one insists on the address and port as well.
TEST_F(BridgeTest, LookupsByAddressPortAndDigest)
{
  configure({"127.0.0.1:9001 " + std::string(kFpA), "127.0.0.2:9001", "[::1]:9002"});
  const std::string a = digest_of(kFpA), b = digest_of(kFpB), zero(DIGEST_LEN, '\0');
  struct {
    const char *addr;
    uint16_t port;
    const std::string *digest;
    int by_addr_port_digest;  // bridge index, -1 none
    int by_exact;
  } cases[] = {
      {"127.0.0.1", 9001, nullptr, 0, 0},
      {"127.0.0.1", 9001, &a, 0, 0},
      // A known identity that differs is no match, even at its address.
      {"127.0.0.1", 9001, &b, -1, -1},
      // By identity, wherever the relay says it is.
      {"127.0.0.5", 1, &a, 0, -1},
      {"127.0.0.2", 9001, &b, 1, 1},
      {"127.0.0.2", 9001, &zero, 1, 1},
      {"127.0.0.2", 9002, nullptr, -1, -1},
      {"::1", 9002, nullptr, 2, 2},
      {"::1", 9001, nullptr, -1, -1},
  };
  for (const auto &c : cases) {
    zub_addr_t addr = addr_of(c.addr);
    const char *d = c.digest ? c.digest->data() : nullptr;
    const bridge_info_t *want = c.by_addr_port_digest < 0 ? nullptr : bridge(c.by_addr_port_digest);
    const bridge_info_t *want_exact = c.by_exact < 0 ? nullptr : bridge(c.by_exact);
    EXPECT_EQ(get_configured_bridge_by_addr_port_digest(&addr, c.port, d), want)
        << c.addr << ":" << c.port;
    EXPECT_EQ(get_configured_bridge_by_exact_addr_port_digest(&addr, c.port, d), want_exact)
        << c.addr << ":" << c.port;
    // Both yes-or-no forms must agree with the loose lookup. The one with ipv6 in its name is
    // given IPv4 rows as well and handles them alike.
    EXPECT_EQ(addr_is_a_configured_bridge(&addr, c.port, d), want != nullptr);
    EXPECT_EQ(bridge_exists_with_ipv6_addr_and_port(&addr, c.port, d), want != nullptr);
  }
  EXPECT_EQ(find_bridge_by_digest(a.data()), bridge(0));
  // No line names identity B, so a search by digest alone fails, although the address lookup above
  // accepted B for bridge 1.
  EXPECT_EQ(find_bridge_by_digest(b.data()), nullptr);
  // Port 0 and the null address are never a bridge.
  EXPECT_FALSE(bridge_exists_with_ipv4h_addr_and_port(0x7f000002, 0, nullptr));
  EXPECT_FALSE(bridge_exists_with_ipv4h_addr_and_port(0, 9001, nullptr));
  // The integer is in host order, one byte per part: 7f, 00, 00, 02 is 127.0.0.2. This match shows
  // that the refusals above come from the zero port and the zero address.
  EXPECT_TRUE(bridge_exists_with_ipv4h_addr_and_port(0x7f000002, 9001, nullptr));
}

// Two lines that claim the same address and port with different details cannot both stand. The
// later one wins, and the user is told once.
TEST_F(BridgeTest, ConflictingLinesKeepTheLaterOneWithOneWarning)
{
  LogCapture log;
  configure({"127.0.0.1:9001 " + std::string(kFpA), "127.0.0.1:9001 " + std::string(kFpB)});
  ASSERT_EQ(smartlist_len(bridge_list_get()), 1);
  EXPECT_EQ(memcmp(bridge_get_rsa_id_digest(bridge(0)), digest_of(kFpB).data(), DIGEST_LEN), 0);
  // The message describes a bridge as address, port, fingerprint and transport joined by colons.
  // The last part is empty here, hence the trailing colon.
  const std::string new_desc = "127.0.0.1:9001:" + std::string(kFpB) + ":";
  const std::string old_desc = "127.0.0.1:9001:" + std::string(kFpA) + ":";
  EXPECT_EQ(log.count("Tried to add bridge '" + new_desc +
                      "', but we found a conflict with the already registered bridge '" +
                      old_desc + "'. We will discard the old bridge and keep '" + new_desc + "'."),
            1);

  // A transport of its own at the same place conflicts too.
  log.clear();
  // The first line repeats the bridge that was kept and is no conflict. Only the second clashes
  // with it, by its transport alone, so one warning is expected and not two.
  configure({"127.0.0.1:9001 " + std::string(kFpB), "trans4 127.0.0.1:9001 " + std::string(kFpB)});
  ASSERT_EQ(smartlist_len(bridge_list_get()), 1);
  zub_addr_t one = addr_of("127.0.0.1");
  EXPECT_STREQ(find_transport_name_by_bridge_addrport(&one, 9001), "trans4");
  EXPECT_EQ(log.count("but we found a conflict"), 1);
}

TEST_F(BridgeTest, AnUnchangedReReadMakesEveryBridgeDueWithoutWarnings)
{
  // The options only switch bridges on; the list under test comes from configure(), whose lines
  // need not match the Bridge line given here.
  use_options("UseBridges 1\nBridge 127.0.0.1:9001\n");
  configure({"127.0.0.1:9001 " + std::string(kFpA), "127.0.0.2:9001 " + std::string(kFpB)});
  fetch_bridge_descriptors(get_options(), approx_time());
  ASSERT_EQ(requests.size(), 2u);
  // Asking once pushes each schedule into the future, so neither bridge is due. Without this
  // check, the same question after the re-read could pass for no reason. The status is looked up
  // by identity, so both lines carry a fingerprint.
  for (const std::string &fp : {std::string(kFpA), std::string(kFpB)})
    ASSERT_FALSE(download_status_is_ready(get_bridge_dl_status_by_id(digest_of(fp.c_str()).data()),
                                          approx_time()));
  LogCapture log(LOG_WARN);
  configure({"127.0.0.1:9001 " + std::string(kFpA), "127.0.0.2:9001 " + std::string(kFpB)});
  EXPECT_TRUE(log.messages().empty());
  for (const std::string &fp : {std::string(kFpA), std::string(kFpB)})
    EXPECT_TRUE(download_status_is_ready(get_bridge_dl_status_by_id(digest_of(fp.c_str()).data()),
                                         approx_time()));
}

TEST_F(BridgeTest, TransportAnswers)
{
  configure({"trans4 127.0.0.2:443", "trans5 127.0.0.3:443", "127.0.0.4:443"});
  zub_addr_t loop = addr_of("127.0.0.1");
  // Only trans4 is registered, which leaves trans5 as a transport that a bridge names but nobody
  // provides.
  ASSERT_EQ(transport_add_from_config(&loop, 1080, "trans4", PROXY_TYPE_SOCKS5), 0);
  // The result separates failure from absence: -1 means the bridge needs a transport that is not
  // there, so connecting directly would be wrong. 0 with no transport means that a direct
  // connection is fine.
  struct {
    const char *addr;
    int result;
    bool has_transport;
  } cases[] = {
      {"127.0.0.2", 0, true},    // registered
      {"127.0.0.3", -1, false},  // named but not registered
      {"127.0.0.4", 0, false},   // direct
      {"127.0.0.5", 0, false},   // no bridge
  };
  for (const auto &c : cases) {
    zub_addr_t a = addr_of(c.addr);
    // Starts at a value that is neither null nor a real transport, so the rows expecting null pass
    // only if the call really writes the pointer.
    const transport_t *t = reinterpret_cast<const transport_t *>(1);
    EXPECT_EQ(get_transport_by_bridge_addrport(&a, 443, &t), c.result) << c.addr;
    EXPECT_EQ(t != nullptr, c.has_transport) << c.addr;
  }
  // The registered transport is global and TearDown does not remove it, so later tests would still
  // find trans4.
  pt_free_all();
}

TEST_F(BridgeTest, SocksArgumentValuesStayOutOfTheLog)
{
  LogCapture log;
  // Arguments are logged by key alone, numbered from 1. The values may be credentials, so the
  // capture, which takes all levels by default, must contain neither of them.
  configure({"trans4 127.0.0.2:443 user=alice secret=hunter2"});
  EXPECT_TRUE(log.contains("Bridge uses 2 SOCKS arguments:"));
  EXPECT_TRUE(log.contains("1: user"));
  EXPECT_TRUE(log.contains("2: secret"));
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_FALSE(log.contains("alice"));
}

TEST_F(BridgeTest, NodeMatchesByAddressOnlyWhileTheIdentityIsUnknown)
{
  install(guard_relays(2));
  const node_t *n = node(0);
  const std::string at = relays_[0].ipv4 + ":" + relays_[0].or_port;
  // With no fingerprint on the line, the address and port are all there is to compare, so the node
  // at that place matches.
  configure({at});
  EXPECT_TRUE(node_is_a_configured_bridge(n));
  // Once the bridge there is known to be another relay, the node is not it.
  configure({at + " " + std::string(kFpA)});
  EXPECT_FALSE(node_is_a_configured_bridge(n));
  // The reverse case: the address belongs to no relay here, but the fingerprint is that of the
  // node, and identity alone is enough.
  configure({"127.9.9.9:1 " + std::string(hex_str(rid(0), DIGEST_LEN))});
  EXPECT_TRUE(node_is_a_configured_bridge(n));
}

// Runs one fetch for each combination of fingerprint, authority and firewall, and checks who gets
// asked: the bridge itself, the authority, or nobody.
TEST_F(BridgeTest, DescriptorsAreAskedForDirectlyOrFromTheBridgeAuthority)
{
  // The three numbers in the ask_bridge_directly message go with the row: no fingerprint,
  // UpdateBridgesFromAuthority off, no authority known. In these rows a 1 in one of them goes with
  // asking the bridge itself, since the authority needs a fingerprint to look up and must be both
  // enabled and present.
  struct {
    const char *name;
    std::string conf;
    bool fingerprint;
    bool authority;
    const char *direct;      // expected direct request, or null
    bool from_authority;
    std::string log;
  } cases[] = {
      {"direct", "", true, false, "127.0.0.1:9001", false, "ask_bridge_directly=1 (0, 1, 1)"},
      {"no fingerprint", "UpdateBridgesFromAuthority 1\n", false, true, "127.0.0.1:9001", false,
       "ask_bridge_directly=1 (1, 0, 0)"},
      {"authority", "UpdateBridgesFromAuthority 1\n", true, true, nullptr, true,
       "Fetching bridge info 'fp/" + std::string(kFpA) + ".z' from bridge authority."},
      // The authority is asked with no look at the firewall.
      {"authority past the firewall", "UpdateBridgesFromAuthority 1\nReachableAddresses reject *:*\n",
       true, true, nullptr, true, "ask_bridge_directly=0 (0, 0, 0)"},
      {"firewall, authority instead", "ReachableAddresses reject *:*\n", true, true, nullptr, true,
       "Bridge at '127.0.0.1:9001' isn't reachable by our firewall policy. Asking bridge "
       "authority instead."},
      {"firewall, skipped", "ReachableAddresses reject *:*\n", false, true, nullptr, false,
       "Bridge at '127.0.0.1:9001' isn't reachable by our firewall policy. Skipping."},
      {"excluded", "ExcludeNodes 127.0.0.1\n", true, true, nullptr, false,
       "Not using bridge at 127.0.0.1: it is in ExcludeNodes."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts with no requests, servers or bridges. A bridge left over from the row
    // before would keep its download schedule and might not be due.
    requests.clear();
    fetches.clear();
    clear_dir_servers();
    bridges_free_all();
    use_options("UseBridges 1\nBridge 127.0.0.1:9001\n" + c.conf);
    // The firewall policy is built from the options by this call, so it has to follow each change
    // to ReachableAddresses.
    ASSERT_EQ(parse_reachable_addresses(), 0);
    if (c.authority)
      add_bridge_authority();
    configure({"127.0.0.1:9001" + (c.fingerprint ? " " + std::string(kFpA) : "")});
    // Opened after the configuration was read, so only messages of the fetch are searched.
    LogCapture log;
    fetch_bridge_descriptors(get_options(), approx_time());
    EXPECT_TRUE(log.contains(c.log));
    if (c.direct) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].or_addrport, c.direct);
      EXPECT_EQ(requests[0].resource, "authority.z");
      EXPECT_EQ(requests[0].purpose, DIR_PURPOSE_FETCH_SERVERDESC);
      EXPECT_EQ(requests[0].router_purpose, ROUTER_PURPOSE_BRIDGE);
      // Without a fingerprint the request carries an all-zero digest, which prints as
      // HEX_DIGEST_LEN zeros: the client cannot yet say whom it expects.
      EXPECT_EQ(requests[0].digest_hex,
                c.fingerprint ? std::string(kFpA) : std::string(HEX_DIGEST_LEN, '0'));
    } else {
      EXPECT_TRUE(requests.empty());
    }
    if (c.from_authority) {
      ASSERT_EQ(fetches.size(), 1u);
      EXPECT_EQ(fetches[0].resource, "fp/" + std::string(kFpA) + ".z");
      EXPECT_EQ(fetches[0].router_purpose, ROUTER_PURPOSE_BRIDGE);
      EXPECT_EQ(fetches[0].want_authority, DL_WANT_AUTHORITY);
    } else {
      EXPECT_TRUE(fetches.empty());
    }
    // Nothing more until the schedule says so; an excluded bridge never.
    requests.clear();
    fetches.clear();
    // Same clock, same bridges: the first call has already moved the schedule, so a second one
    // must send nothing.
    fetch_bridge_descriptors(get_options(), approx_time());
    EXPECT_TRUE(requests.empty() && fetches.empty());
  }
  // The policy is global and the last rows may have narrowed it. Reading it again from empty
  // options keeps it from leaking into later tests.
  use_options("");
  ASSERT_EQ(parse_reachable_addresses(), 0);
}

// A bridge configured without a fingerprint takes the identity shown in the first handshake and
// holds on to it afterwards.
TEST_F(BridgeTest, AnIdentityIsLearnedOnceFromTheFirstHandshake)
{
  use_options("UseBridges 1\nBridge trans4 127.0.0.1:9001\n");
  // One bridge with a transport and one without, because the message names the transport only
  // where there is one.
  configure({"trans4 127.0.0.1:9001", "127.0.0.2:9001"});
  const std::string a = digest_of(kFpA), b = digest_of(kFpB);
  zub_addr_t one = addr_of("127.0.0.1"), two = addr_of("127.0.0.2");
  EXPECT_EQ(find_bridge_by_digest(a.data()), nullptr);
  {
    LogCapture log;
    learned_router_identity(&one, 9001, a.data(), nullptr);
    EXPECT_TRUE(log.contains("Learned fingerprint " + std::string(kFpA) +
                             " for bridge 127.0.0.1:9001 (with transport 'trans4')."));
    learned_router_identity(&two, 9001, b.data(), nullptr);
    EXPECT_TRUE(log.contains("Learned fingerprint " + std::string(kFpB) +
                             " for bridge 127.0.0.2:9001."));
  }
  EXPECT_EQ(find_bridge_by_digest(a.data()), bridge(0));
  // Another key at the same place changes nothing.
  learned_router_identity(&one, 9001, b.data(), nullptr);
  EXPECT_EQ(find_bridge_by_digest(a.data()), bridge(0));
  // Identity B still leads to bridge 1, which learned it first; offering it at the address of
  // bridge 0 did not move it.
  EXPECT_EQ(find_bridge_by_digest(b.data()), bridge(1));
  // The learned identity survives a re-read of the line without fingerprint.
  configure({"trans4 127.0.0.1:9001", "127.0.0.2:9001"});
  EXPECT_NE(find_bridge_by_digest(a.data()), nullptr);
}

// The warning is tied to the bridge and not to each read of the configuration, so that a reload
// does not repeat it.
TEST_F(BridgeTest, ALineWithoutFingerprintIsWarnedAboutOnce)
{
  const char *warning = "Bridge at 127.0.0.1:9001 has no fingerprint";
  LogCapture log;
  configure({"127.0.0.1:9001", "127.0.0.2:9001 " + std::string(kFpA)});
  EXPECT_EQ(log.count(warning), 1);
  EXPECT_EQ(log.count("Bridge at 127.0.0.2:9001 has no fingerprint"), 0);
  // The capture is not cleared in between, so a count still at 1 means the second read added
  // nothing.
  configure({"127.0.0.1:9001", "127.0.0.2:9001 " + std::string(kFpA)});
  EXPECT_EQ(log.count(warning), 1);
}

TEST_F(BridgeTest, BridgeGuardsAreSampledFromTheConfiguredBridges)
{
  use_options("UseBridges 1\nBridge 127.0.0.1:9001\n");
  configure({"127.0.0.1:9001", "127.0.0.2:9001 " + std::string(kFpA), "127.0.0.3:9001"});
  // The options enable bridges, so the current selection is the one for bridges. Its type is
  // checked first because the rest of the test depends on it.
  guard_selection_t *gs = get_guard_selection_info();
  ASSERT_EQ(gs->type, GS_TYPE_BRIDGE);
  entry_guards_expand_sample(gs);
  // All three bridges enter the sample, including those without a known identity, which are told
  // apart by their address.
  ASSERT_EQ(smartlist_len(gs->sampled_entry_guards), 3);
  std::vector<std::string> seen;
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, g) {
    ASSERT_TRUE(g->bridge_addr);
    seen.push_back(fmt_addrport(&g->bridge_addr->addr, g->bridge_addr->port));
    EXPECT_TRUE(g->is_filtered_guard);
    EXPECT_EQ(g->nickname[0], '\0');
    // Only a guard of known identity is saved.
    EXPECT_EQ(g->is_persistent, seen.back() == "127.0.0.2:9001");
  } SMARTLIST_FOREACH_END(g);
  // The order in which bridges were sampled is not part of the contract, so the addresses are
  // sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.2:9001",
                                            "127.0.0.3:9001"}));
  // Nothing is left to sample.
  EXPECT_EQ(entry_guards_expand_sample(gs), nullptr);

  // A bridge removed from the configuration leaves its guard unlisted.
  configure({"127.0.0.1:9001", "127.0.0.2:9001 " + std::string(kFpA)});
  sampled_guards_update_from_consensus(gs);
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, g,
                    EXPECT_EQ(g->currently_listed,
                              g->bridge_addr->port == 9001 &&
                                  fmt_addr(&g->bridge_addr->addr) != std::string("127.0.0.3")));

  // ExcludeNodes filters bridge guards too (the unlisted one stays out).
  use_options("UseBridges 1\nBridge 127.0.0.1:9001\nExcludeNodes 127.0.0.1\n");
  entry_guards_update_filtered_sets(gs);
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, g,
                    EXPECT_EQ(bool(g->is_filtered_guard),
                              fmt_addr(&g->bridge_addr->addr) == std::string("127.0.0.2")));
}

// Follows one guard from an unknown identity to a known one, then through a simulated restart,
// where the saved guard has to protect the bridge from taking a different key.
TEST_F(BridgeTest, ALearnedIdentityMakesTheBridgeGuardSavedWithItsAddress)
{
  use_options("UseBridges 1\nBridge 127.0.0.1:9001\n");
  configure({"127.0.0.1:9001"});
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_expand_sample(gs);
  ASSERT_EQ(smartlist_len(gs->sampled_entry_guards), 1);
  auto *g = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, 0));
  EXPECT_FALSE(g->is_persistent);
  // Learning the identity has to mark the state for saving. Earlier steps may have added marks
  // too, so the count is compared with this one and not with zero.
  const size_t marks = dirty_marks.size();

  zub_addr_t one = addr_of("127.0.0.1");
  const std::string a = digest_of(kFpA), b = digest_of(kFpB);
  learned_router_identity(&one, 9001, a.data(), nullptr);
  EXPECT_TRUE(g->is_persistent);
  EXPECT_EQ(memcmp(g->identity, a.data(), DIGEST_LEN), 0);
  EXPECT_GT(dirty_marks.size(), marks);
  // The saved line needs the address, since that is what ties the guard to its bridge after a
  // restart. The nickname is empty for bridge guards and is left out. The string belongs to the
  // caller.
  char *line = entry_guard_encode_for_state(g);
  EXPECT_NE(strstr(line, "bridge_addr=127.0.0.1:9001"), nullptr) << line;
  EXPECT_EQ(strstr(line, "nickname="), nullptr) << line;
  zub_free(line);

  // The guard keeps the first identity.
  {
    LogCapture log;
    zub_addr_port_t ap{one, 9001};
    // Calls the guard side directly, without passing through the bridge list, to show that it
    // refuses a second identity by itself.
    entry_guard_learned_bridge_identity(&ap, reinterpret_cast<const uint8_t *>(b.data()));
    EXPECT_TRUE(log.contains("We 'learned' an identity " + std::string(kFpB) +
                             " for a bridge at 127.0.0.1:9001, but we already knew a different "
                             "one (" + std::string(kFpA) + ")."));
  }
  EXPECT_EQ(memcmp(g->identity, a.data(), DIGEST_LEN), 0);

  // After a restart the bridge list starts afresh, but the saved guard
  // still says whom we met there: another key is no longer taken.
  bridges_free_all();
  configure({"127.0.0.1:9001"});
  {
    LogCapture log;
    learned_router_identity(&one, 9001, b.data(), nullptr);
    EXPECT_TRUE(log.contains("Not taking it for the bridge."));
  }
  EXPECT_EQ(find_bridge_by_digest(b.data()), nullptr);
  // The bridge ends up with identity A although its line has no fingerprint and the list was
  // rebuilt: it was taken from the guard, which bridges_free_all() does not touch.
  EXPECT_EQ(find_bridge_by_digest(a.data()), bridge(0));
  // The direct fetch names the identity it expects.
  fetch_bridge_descriptors(get_options(), approx_time());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].digest_hex, std::string(kFpA));
  EXPECT_TRUE(requests[0].had_guard_state);
}

// A bridge may announce another address than the one the user configured. The configured one must
// win in its own family, while the address of the other family is left as the descriptor gave it.
TEST_F(BridgeTest, TheConfiguredAddressIsForcedOntoTheDescriptor)
{
  struct {
    const char *name;
    const char *bridge;
    const char *ipv4;
    uint16_t port;
    const char *ipv6;
    uint16_t ipv6_port;
    const char *want_v4;
    const char *want_v6;
    bool prefer_ipv6;
    const char *log;
  } cases[] = {
      {"IPv4 moved", "127.0.0.1:9001", "127.0.5.5", 7000, nullptr, 0, "127.0.0.1:9001", "???:0",
       false, "Adjusted bridge routerinfo for 'relay0' to match configured address "
              "127.0.0.1:9001."},
      {"IPv4 already right", "127.0.0.1:9001", "127.0.0.1", 9001, nullptr, 0, "127.0.0.1:9001",
       "???:0", false, nullptr},
      {"IPv6 moved", "[::1]:9002", "127.0.5.5", 7000, "::2", 7001, "127.0.5.5:7000", "[::1]:9002",
       true, "Adjusted bridge routerinfo for 'relay0' to match configured address [::1]:9002."},
      // Already right: not rewritten, but the preference and the notice apply.
      {"IPv6 already right", "[::1]:9002", "127.0.5.5", 7000, "::1", 9002, "127.0.5.5:7000",
       "[::1]:9002", true,
       "Bridge 'relay0' has both an IPv4 and an IPv6 address.  Will prefer using its IPv6 address "
       "([::1]:9002) based on the configured Bridge address."},
      {"IPv4 bridge with an IPv6 address too", "127.0.0.1:9001", "127.0.5.5", 7000, "::1", 9002,
       "127.0.0.1:9001", "[::1]:9002", false,
       "Will prefer using its IPv4 address (127.0.0.1:9001) based on the configured Bridge "
       "address."},
  };
  relays_ = guard_relays(1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind, so the relays are built anew before the bridge
    // line takes the fingerprint from them.
    drop_all();
    relays_ = guard_relays(1);
    relays_[0].nickname = "relay0";
    use_options(std::string("UseBridges 1\nBridge ") + c.bridge + "\n");
    configure({std::string(c.bridge) + " " + hex_str(rid(0), DIGEST_LEN)});
    routerinfo_t *ri = bridge_descriptor(0, c.ipv4, c.port, c.ipv6, c.ipv6_port);
    // The node exists only once its descriptor has been added, so it is looked up after that step
    // and not before.
    node_t *n = node_get_mutable_by_id(rid(0));
    ASSERT_TRUE(n);
    LogCapture log;
    rewrite_node_address_for_bridge(bridge(0), n);
    zub_addr_t v4;
    // Formatting expects network order while the descriptor holds host order, hence htonl.
    zub_addr_from_ipv4n(&v4, htonl(ri->addr));
    EXPECT_EQ(fmt_addrport(&v4, ri->or_port), std::string(c.want_v4));
    EXPECT_EQ(fmt_addrport(&ri->ipv6_addr, ri->ipv6_orport), std::string(c.want_v6));
    // The preference follows the family of the Bridge line, so it is set even where the address
    // was right and nothing had to be rewritten.
    EXPECT_EQ(bool(n->ipv6_preferred), c.prefer_ipv6);
    if (c.log)
      EXPECT_TRUE(log.contains(c.log));
    else
      EXPECT_FALSE(log.contains("Adjusted bridge"));
  }
}

// A descriptor read from the cache must not count as a completed download, while one just received
// must reset the schedule. Bridge 0 takes the cached path and bridge 1 the fresh one.
TEST_F(BridgeTest, AFreshDescriptorResetsTheDownloadAndACachedOneDoesNot)
{
  relays_ = guard_relays(2);
  use_options("UseBridges 1\nBridge 127.0.0.1:9001\n");
  configure({"127.0.0.1:9001", std::string("127.0.0.2:9001 ") + hex_str(rid(1), DIGEST_LEN)});
  // Uses up the first attempt of both bridges, so a later reset can be told from a schedule that
  // was never touched.
  fetch_bridge_descriptors(get_options(), approx_time());
  ASSERT_EQ(requests.size(), 2u);
  // One bridge is usable already, so no descriptor restarts the directory
  // downloads.
  routerinfo_t *ri1 = bridge_descriptor(1, "127.0.0.2", 9001);
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_expand_sample(gs);
  // Reachability is set by hand, as no connection is made here. Usable then means a bridge with a
  // descriptor whose guard is reachable, and only relay 1 has a descriptor so far.
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, g,
                    g->is_reachable = GUARD_REACH_YES);
  ASSERT_EQ(num_bridges_usable(0), 1);

  // The bridge without fingerprint takes the descriptor's identity.
  routerinfo_t *ri0 = bridge_descriptor(0, "127.0.0.1", 9001);
  {
    LogCapture log;
    // The second argument says that the descriptor came from the cache. The identity is learned
    // all the same.
    learned_bridge_descriptor(ri0, 1);
    EXPECT_TRUE(log.contains("Learned identity " + std::string(hex_str(rid(0), DIGEST_LEN)) +
                             " for bridge at 127.0.0.1:9001"));
    EXPECT_TRUE(log.contains("(cached): "));
  }
  ASSERT_EQ(find_bridge_by_digest(rid(0)), bridge(0));
  // Still waiting on the first attempt: the cached descriptor left the schedule alone.
  EXPECT_FALSE(download_status_is_ready(get_bridge_dl_status_by_id(rid(0)), approx_time()));

  // A fresh one, as the router list reports it, claiming another address:
  // it is taken at the configured one.
  zub_addr_t elsewhere = addr_of("127.0.5.5");
  ri1->addr = zub_addr_to_ipv4h(&elsewhere);
  ri1->or_port = 7000;
  {
    LogCapture log;
    smartlist_t *added = smartlist_new();
    smartlist_add(added, ri1);
    // Goes through the router list instead of calling the bridge code directly, which also tests
    // that bridge descriptors are passed on. The 0 marks them as not from the cache. Only the list
    // is freed below, since the descriptor stays with its owner.
    routerlist_descriptors_added(added, 0);
    smartlist_free(added);
    EXPECT_TRUE(log.contains("(fresh): "));
  }
  // Reset: with a bridge usable, the next fetch waits the bridge delay.
  download_status_t *dls1 = get_bridge_dl_status_by_id(rid(1));
  // Zero attempts shows the reset, as the fetch at the start had counted one.
  EXPECT_EQ(download_status_get_n_attempts(dls1), 0);
  EXPECT_EQ(download_status_get_next_attempt_at(dls1),
            approx_time() + get_options()->TestingBridgeDownloadInitialDelay);
  EXPECT_TRUE(node_get_by_id(rid(1))->is_running);
  zub_addr_t v4;
  zub_addr_from_ipv4n(&v4, htonl(ri1->addr));
  EXPECT_STREQ(fmt_addrport(&v4, ri1->or_port), "127.0.0.2:9001");
}

}  // namespace
