/*
 * Exercises the client address map through its public calls: rules are registered, addresses are
 * rewritten through them, and entries are listed, expired, pruned and cleared. The map, the
 * virtual networks, the options and the clock are process-wide, so the fixture sets them up afresh
 * for each test and frees the map afterwards. Small helpers wrap registration, lookup, listing and
 * rewriting, so the tests compare plain strings and structs. Because the clock is pinned to one
 * instant, expected expiry times are exact offsets from it. Control events land in a shared vector
 * and log lines in a capture object, and both are checked like return values.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <bsd/string.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/edge_connection_st.h"
#include "core/or/relay.h"
#include "feature/client/addressmap.h"
#include "feature/control/control_events_internal.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/control_event_watch.h"

namespace {

// Expected expiries are this value plus a fixed offset. The clock text 22:14:20 in
// ListingAndExpiry is this instant plus 60 seconds, so the two must change together.
constexpr time_t NOW = 1700000000;
// The expiry a rewrite reports when nothing it used runs out: no mapping matched, or the ones that
// did were registered with expiry 0 or 1.
constexpr time_t NEVER = std::numeric_limits<time_t>::max();
// The full set of rewrite flags used here. Cases drop one with ALL & ~FLAG to show which mappings
// depend on it.
constexpr unsigned ALL = REWRITE_USE_IPV4_DNS | REWRITE_USE_IPV6_DNS | REWRITE_USE_MAPADDRESS |
                         REWRITE_USE_AUTOMAP | REWRITE_USE_TRACKEXIT;

// Lives outside the fixture because the watching lambda captures nothing and can only reach
// objects of static storage. It therefore outlasts a test, and SetUp empties it.
std::vector<std::string> events;

// Gives each test an empty map, a fixed clock, unscrubbed logs and known virtual networks. Options
// changed by a test, other than SafeLogging_, are not put back here.
class AddressMap : public testing::Test {
 protected:
  void SetUp() override
  {
    // Lifetimes are counted from this approximate clock, so a ttl of 300 gives exactly NOW + 300
    // however long the test runs.
    update_approx_time(NOW);
    // Several tests look for addresses in log messages, which would read [scrubbed] otherwise.
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    addressmap_init();
    ASSERT_EQ(parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr), 0);
    ASSERT_EQ(parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0, nullptr), 0);
    events.clear();
    watch_control_events([](const char *e) { events.emplace_back(e); });
  }
  void TearDown() override
  {
    // Unwatching before the map is freed keeps anything announced during teardown out of the
    // vector.
    unwatch_control_events();
    addressmap_free_all();
    get_options_mutable()->SafeLogging_ = saved_safe_logging_;
  }

  // The defaults make a configured rule: expiry 0 and source ADDRMAPSRC_ZUBRC. Expiry 1 stands for
  // a mapping that does not run out but did not come from the configuration, and real times are
  // written as NOW plus an offset. The destination is passed as a heap copy that the map takes
  // over, so nothing is freed here.
  static void map(const char *from, const char *to, time_t expires = 0,
                  addressmap_entry_source_t source = ADDRMAPSRC_ZUBRC, int src_wild = 0,
                  int dst_wild = 0)
  {
    addressmap_register(from, zub_strdup(to), expires, source, src_wild, dst_wild);
  }
  // Turns a null result into "(none)", so that a missing mapping can be compared, and printed on
  // failure, like any other string.
  static std::string mapping(const char *from)
  {
    const char *to = addressmap_get_mapping(from, nullptr, nullptr, nullptr, nullptr);
    return to ? to : "(none)";
  }
  // Returns the entries whose expiry lies between min and max, both included. The result is sorted
  // so the expectations do not depend on the order in which the map walks its entries.
  static std::vector<std::string> listing(time_t min, time_t max, int want_expiry)
  {
    smartlist_t *sl = smartlist_new();
    addressmap_get_mappings(sl, min, max, want_expiry);
    std::vector<std::string> out;
    // The strings belong to the caller: each is copied and then freed, which leaves only the list
    // itself to release below.
    SMARTLIST_FOREACH(sl, char *, s, {
      out.emplace_back(s);
      zub_free(s);
    });
    smartlist_free(sl);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Initialised when the fixture object is built, before SetUp overwrites the option, so TearDown
  // restores the value that stood before the test.
  int saved_safe_logging_ = get_options()->SafeLogging_;
};

// The outcome of one rewrite. expires is meaningful even when rewrote is false, and is then NEVER.
struct Rewritten {
  bool rewrote;
  std::string address;
  time_t expires;
  addressmap_entry_source_t exit_source;
};

// Works on a private buffer because addressmap_rewrite edits the address in place. The buffer
// holds 256 bytes, so maxlen must not exceed that. Both the input and the result are limited to
// maxlen - 1 characters: with 12, "long.test" still fits and its destination is cut to the 11
// characters "a-rather-lo".
Rewritten rewrite(const char *address, unsigned flags, size_t maxlen = 256)
{
  std::vector<char> buf(256, '\0');
  strlcpy(buf.data(), address, maxlen);
  Rewritten r{};
  r.rewrote = addressmap_rewrite(buf.data(), maxlen, flags, &r.expires, &r.exit_source);
  r.address = buf.data();
  return r;
}

// Registers one mapping of each kind, then runs a table over them. A row states the input, the
// flags, whether a rewrite happened, the final address, the expiry and the exit source.
TEST_F(AddressMap, RewritesFollowTheRulesAndTheFlags)
{
  map("d.test", "d.test", 0, ADDRMAPSRC_ZUBRC, 1, 0);  // *.d.test -> d.test
  // With both sides wild, only the suffix is exchanged: x.y.a.test becomes x.y.b.test. The bare
  // a.test matches as well and becomes b.test.
  map("a.test", "b.test", 0, ADDRMAPSRC_ZUBRC, 1, 1);  // *.a.test -> *.b.test
  // The two rules feed each other until the limit of 16 rewrites. An even number of swaps ends
  // where it began, so loop1.test comes back as loop1.test and still counts as rewritten.
  map("loop1.test", "loop2.test");
  map("loop2.test", "loop1.test");
  // A chain reports the earliest expiry on its path: one.test to two.test lasts 500 seconds and
  // two.test to three.test 100, so the result holds until NOW + 100.
  map("one.test", "two.test", NOW + 500, ADDRMAPSRC_CONTROLLER);
  map("two.test", "three.test", NOW + 100, ADDRMAPSRC_CONTROLLER);
  // For DNS mappings the destination decides which flag applies: IPv4 and IPv6 addresses each need
  // their own, while the hostname destination of named.test is followed even with flags of 0.
  map("v4.test", "192.0.2.7", NOW + 600, ADDRMAPSRC_DNS);
  map("v6.test", "[2001:db8::7]", NOW + 600, ADDRMAPSRC_DNS);
  map("named.test", "other.test", NOW + 600, ADDRMAPSRC_DNS);
  map("127.192.0.9", "hidden.onion", 1, ADDRMAPSRC_AUTOMAP);
  // Gaining an .exit suffix through a rewrite reports the source of the mapping responsible.
  // via.exit below already ends in .exit before it is rewritten, and its exit source stays
  // ADDRMAPSRC_NONE.
  map("tracked.test", "tracked.test.R.exit", NOW + 900, ADDRMAPSRC_TRACKEXIT);
  map("via.exit", "elsewhere.test.R.exit", 1, ADDRMAPSRC_CONTROLLER);
  map("long.test", "a-rather-long-destination.test");

  const struct {
    const char *in;
    unsigned flags;
    bool rewrote;
    const char *out;
    time_t expires;
    addressmap_entry_source_t exit_source;
  } cases[] = {
      {"www.d.test", ALL, true, "d.test", NEVER, ADDRMAPSRC_NONE},
      {"d.test", ALL, false, "d.test", NEVER, ADDRMAPSRC_NONE},
      {"x.y.a.test", ALL, true, "x.y.b.test", NEVER, ADDRMAPSRC_NONE},
      {"a.test", ALL, true, "b.test", NEVER, ADDRMAPSRC_NONE},
      {"x.y.a.test", ALL & ~REWRITE_USE_MAPADDRESS, false, "x.y.a.test", NEVER, ADDRMAPSRC_NONE},
      {"loop1.test", ALL, true, "loop1.test", NEVER, ADDRMAPSRC_NONE},
      {"one.test", ALL, true, "three.test", NOW + 100, ADDRMAPSRC_NONE},
      {"one.test", REWRITE_USE_AUTOMAP, false, "one.test", NEVER, ADDRMAPSRC_NONE},
      {"v4.test", ALL, true, "192.0.2.7", NOW + 600, ADDRMAPSRC_NONE},
      {"v4.test", ALL & ~REWRITE_USE_IPV4_DNS, false, "v4.test", NEVER, ADDRMAPSRC_NONE},
      {"v6.test", ALL & ~REWRITE_USE_IPV6_DNS, false, "v6.test", NEVER, ADDRMAPSRC_NONE},
      {"v6.test", REWRITE_USE_IPV6_DNS, true, "[2001:db8::7]", NOW + 600, ADDRMAPSRC_NONE},
      {"named.test", 0, true, "other.test", NOW + 600, ADDRMAPSRC_NONE},
      {"127.192.0.9", ALL, true, "hidden.onion", NEVER, ADDRMAPSRC_NONE},
      {"127.192.0.9", ALL & ~REWRITE_USE_AUTOMAP, false, "127.192.0.9", NEVER, ADDRMAPSRC_NONE},
      {"tracked.test", ALL, true, "tracked.test.R.exit", NOW + 900, ADDRMAPSRC_TRACKEXIT},
      {"tracked.test", ALL & ~REWRITE_USE_TRACKEXIT, false, "tracked.test", NEVER,
       ADDRMAPSRC_NONE},
      {"via.exit", ALL, true, "elsewhere.test.R.exit", NEVER, ADDRMAPSRC_NONE},
      {"unknown.test", ALL, false, "unknown.test", NEVER, ADDRMAPSRC_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const Rewritten r = rewrite(c.in, c.flags);
    EXPECT_EQ(r.rewrote, c.rewrote);
    EXPECT_EQ(r.address, c.out);
    EXPECT_EQ(r.expires, c.expires);
    EXPECT_EQ(r.exit_source, c.exit_source);
  }
  // The replacement is cut to the buffer.
  EXPECT_EQ(rewrite("long.test", ALL, 12).address, "a-rather-lo");
}

// A rule that maps a name to itself must end quietly, while two rules that chase each other must
// warn. Both end with an address that maps onward, so only the log tells them apart.
TEST_F(AddressMap, OnlyACycleGetsTheLoopWarning)
{
  map("d.test", "d.test", 0, ADDRMAPSRC_ZUBRC, 1, 0);
  map("loop1.test", "loop2.test");
  map("loop2.test", "loop1.test");
  LogCapture logs(LOG_WARN);
  rewrite("www.d.test", ALL);
  EXPECT_FALSE(logs.contains("Loop detected"));
  rewrite("loop2.test", ALL);
  EXPECT_TRUE(logs.contains("Loop detected: we've rewritten \"loop2.test\" 16 times! Using it "
                            "as-is."));
}

TEST_F(AddressMap, RegistrationReplacesRemovesAndAnnounces)
{
  // A mapping without a real expiry outranks a temporary one: the DNS answer with 60 seconds to
  // live is dropped and first.test stays. The configured rule after it, with expiry 0, does
  // replace it.
  map("kept.test", "first.test", 1, ADDRMAPSRC_CONTROLLER);
  map("kept.test", "temporary.test", NOW + 60, ADDRMAPSRC_DNS);
  EXPECT_EQ(mapping("kept.test"), "first.test");
  map("kept.test", "second.test", 0);
  EXPECT_EQ(mapping("kept.test"), "second.test");

  // Mapping a name to itself removes its entry, and the comparison ignores case, so SELF.test
  // counts as self.test.
  map("self.test", "elsewhere.test");
  map("self.test", "SELF.test");
  EXPECT_EQ(mapping("self.test"), "(none)");
  // A wildcard rule from a domain to itself is a rule, not a removal.
  map("wild.test", "wild.test", 0, ADDRMAPSRC_ZUBRC, 1, 0);
  EXPECT_EQ(mapping("wild.test"), "wild.test");
  // A null destination removes the entry, here even one registered as a wildcard and removed
  // without the wildcard flag.
  addressmap_register("wild.test", nullptr, 0, ADDRMAPSRC_ZUBRC, 0, 0);
  EXPECT_EQ(mapping("wild.test"), "(none)");

  // The registrations above may have announced events of their own; only the next one is to be
  // counted.
  events.clear();
  // Expiry 2 asks for a mapping without end that is also announced. It is stored as 1, and the
  // event shows NEVER in place of a time.
  map("two.test", "target.test", 2, ADDRMAPSRC_CONTROLLER);
  time_t expires = 0;
  addressmap_get_mapping("two.test", &expires, nullptr, nullptr, nullptr);
  EXPECT_EQ(expires, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "650 ADDRMAP two.test target.test NEVER CACHED=\"NO\"\r\n");
}

TEST_F(AddressMap, LogLinesHideClientAddressesUnderSafeLogging)
{
  // Registered while scrubbing is still off and before the capture starts, so the loop over
  // messages below sees only lines written under SAFELOG_SCRUB_ALL.
  map("secret.test", "hidden.test");
  get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_ALL;
  LogCapture logs(LOG_INFO);
  rewrite("secret.test", ALL);
  // Refused because the configured mapping is permanent. It is here for the message that the
  // refusal logs, which names both the old and the new destination.
  map("secret.test", "other.test", NOW + 10, ADDRMAPSRC_DNS);
  client_dns_incr_failures("failing.test");
  EXPECT_TRUE(logs.contains("Addressmap: rewriting [scrubbed] to [scrubbed]"));
  EXPECT_TRUE(logs.contains("Temporary addressmap ('[scrubbed]' to '[scrubbed]') not performed"));
  EXPECT_TRUE(logs.contains("Address [scrubbed] now has 1 resolve failures."));
  for (const auto &m : logs.messages())
    EXPECT_EQ(m.msg.find("secret"), std::string::npos) << m.msg;

  // The same rewrite now shows both names in quotes, which proves that the option hid them and
  // that the message was not simply worded without them.
  get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
  logs.clear();
  rewrite("secret.test", ALL);
  EXPECT_TRUE(logs.contains("Addressmap: rewriting \"secret.test\" to \"hidden.test\""));
}

// Asks for a virtual address of each kind for one name and checks that a repeated request returns
// the same address instead of using up another.
TEST_F(AddressMap, VirtualAddressesStayWithTheirName)
{
  const char *v4 = addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("x.onion"));
  ASSERT_NE(v4, nullptr);
  // Copied at once, because the returned pointer belongs to the map and later calls could change
  // what it points to.
  const std::string first = v4;
  EXPECT_TRUE(address_is_in_virtual_range(first.c_str()));
  EXPECT_EQ(mapping(first.c_str()), "x.onion");
  EXPECT_EQ(addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("x.onion")), first);

  const char *v6 = addressmap_register_virtual_address(RESOLVED_TYPE_IPV6, zub_strdup("x.onion"));
  ASSERT_NE(v6, nullptr);
  const std::string six = v6;
  EXPECT_EQ(six.front(), '[');
  EXPECT_TRUE(address_is_in_virtual_range(six.c_str()));
  const char *name =
      addressmap_register_virtual_address(RESOLVED_TYPE_HOSTNAME, zub_strdup("x.onion"));
  ASSERT_NE(name, nullptr);
  // The generated label has 16 characters, so the whole name is 16 + 8 = 24 long.
  EXPECT_EQ(strlen(name), 16 + strlen(".virtual"));
  EXPECT_TRUE(std::string(name).ends_with(".virtual"));
  // The three live in one record: each is found again.
  EXPECT_EQ(addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("x.onion")), first);
  EXPECT_EQ(addressmap_register_virtual_address(RESOLVED_TYPE_IPV6, zub_strdup("x.onion")), six);

  time_t expires = 0;
  addressmap_entry_source_t source = ADDRMAPSRC_NONE;
  addressmap_get_mapping(first.c_str(), &expires, &source, nullptr, nullptr);
  // Automatic entries are stored with expiry 1, so passing time does not remove them; the pruning
  // tested further down does.
  EXPECT_EQ(expires, 1);
  EXPECT_EQ(source, ADDRMAPSRC_AUTOMAP);
  // A resolved type other than IPv4, IPv6 and hostname yields no address.
  EXPECT_EQ(addressmap_register_virtual_address(77, zub_strdup("x.onion")), nullptr);
}

TEST_F(AddressMap, VirtualIPv4AddressesAvoidNetworkAndBroadcastEndings)
{
  // Distinct names force 3000 separate addresses. If the last byte were spread evenly, 2 values in
  // 256 would be forbidden, about 23 hits in 3000 draws, so a lost check is very likely to show.
  for (int i = 0; i < 3000; ++i) {
    const std::string target = "n" + std::to_string(i) + ".onion";
    const char *v = addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup(target.c_str()));
    ASSERT_NE(v, nullptr);
    const std::string s = v;
    ASSERT_FALSE(s.ends_with(".0") || s.ends_with(".255")) << s;
  }
}

TEST_F(AddressMap, AFullNetworkRunsOutOfVirtualAddresses)
{
  // A /16 is the smallest IPv4 network the option accepts, which keeps filling it affordable:
  // 65536 addresses.
  ASSERT_EQ(parse_virtual_addr_network("10.7.0.0/16", AF_INET, 0, nullptr), 0);
  for (int i = 0; i < 65536; ++i) {
    char addr[32];
    // The upper and lower byte of i become the last two parts, so i = 513 gives 10.7.2.1. Endings
    // of 0 and 255 are filled too, though they would never be handed out.
    snprintf(addr, sizeof(addr), "10.7.%d.%d", i >> 8, i & 0xFF);
    map(addr, "taken.test", 1, ADDRMAPSRC_CONTROLLER);
  }
  LogCapture logs(LOG_WARN);
  EXPECT_EQ(addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("late.onion")),
            nullptr);
  EXPECT_TRUE(logs.contains("Ran out of virtual addresses!"));
}

TEST_F(AddressMap, PrunedAutomapsLeaveNoStaleReverseRecord)
{
  or_options_t *options = get_options_mutable();
  // Saved by hand, since the fixture restores only SafeLogging_.
  const int saved = options->AutomapHostsOnResolve;
  options->AutomapHostsOnResolve = 1;
  // Registering directly skips the suffix check, so y.test gets an automatic entry that the
  // options would not have asked for. That is the entry the first pruning must find.
  const std::string v = addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("y.onion"));
  const std::string w = addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("y.test"));
  // Still qualifying automatic entries survive; y.test is no longer a
  // suffix the options cover.
  addressmap_clear_invalid_automaps(options);
  EXPECT_EQ(mapping(v.c_str()), "y.onion");
  EXPECT_EQ(mapping(w.c_str()), "(none)");

  // With automapping off, no automatic entry qualifies and y.onion goes as well.
  options->AutomapHostsOnResolve = 0;
  addressmap_clear_invalid_automaps(options);
  EXPECT_EQ(mapping(v.c_str()), "(none)");
  options->AutomapHostsOnResolve = saved;

  // Pruning has to drop the record from name to virtual address along with the mapping. If it
  // stayed behind, this registration would meet a record pointing at a missing mapping and warn
  // about it.
  LogCapture logs(LOG_WARN);
  EXPECT_NE(addressmap_register_virtual_address(RESOLVED_TYPE_IPV4, zub_strdup("y.onion")), nullptr);
  EXPECT_FALSE(logs.contains("Internal confusion"));
}

TEST_F(AddressMap, VirtualRangeAndItsOption)
{
  // Hostnames match by the .virtual suffix in either case, addresses by the networks set in SetUp.
  // IPv6 is accepted with and without brackets.
  const struct {
    const char *address;
    int in;
  } ranges[] = {{"abc.virtual", 1}, {"ABC.VIRTUAL", 1}, {"127.192.0.1", 1}, {"127.255.255.254", 1},
                {"127.0.0.1", 0},   {"[fe80::1]", 1},   {"fe80::1", 1},     {"[2001:db8::1]", 0},
                {"example.test", 0}};
  for (const auto &c : ranges)
    EXPECT_EQ(address_is_in_virtual_range(c.address), c.in) << c.address;

  // Each row is one option value. A larger prefix length means a smaller network, so /17 is
  // refused where /16 passes, and /105 where /104 passes. Rows that succeed expect no message.
  const struct {
    const char *value;
    int family;
    int result;
    const char *message;
  } values[] = {
      {nullptr, AF_INET, -1, "Value not present (NULL) after VirtualAddressNetwork"},
      {"", AF_INET6, -1, "Value not present (Empty) after VirtualAddressNetworkIPv6"},
      {"bogus", AF_INET, -1, "Error parsing VirtualAddressNetwork bogus"},
      {"10.0.0.0/8:80", AF_INET, -1, "Error parsing VirtualAddressNetwork 10.0.0.0/8:80"},
      {"[FE80::]/10", AF_INET, -1, "Incorrect address type for VirtualAddressNetwork"},
      {"10.0.0.0/8", AF_INET6, -1, "Incorrect address type for VirtualAddressNetworkIPv6"},
      {"10.1.0.0/17", AF_INET, -1, "VirtualAddressNetwork expects a /16 network or larger"},
      {"[FE80::]/105", AF_INET6, -1, "VirtualAddressNetworkIPv6 expects a /104 network or larger"},
      {"10.0.0.0/8", AF_INET, 0, nullptr},
      {"10.1.0.0/16", AF_INET, 0, nullptr},
      {"[FE80::]/104", AF_INET6, 0, nullptr},
  };
  for (const auto &c : values) {
    // Starts as null in each round, so a success that writes no message compares equal to the null
    // in the table. A message that is written belongs to the caller.
    char *msg = nullptr;
    EXPECT_EQ(parse_virtual_addr_network(c.value, c.family, 1, &msg), c.result)
        << (c.value ? c.value : "null");
    EXPECT_STREQ(msg, c.message);
    zub_free(msg);
  }
  // Validation leaves the network alone.
  EXPECT_TRUE(address_is_in_virtual_range("127.192.0.1"));
  EXPECT_EQ(parse_virtual_addr_network("10.0.0.0/8", AF_INET, 0, nullptr), 0);
  EXPECT_TRUE(address_is_in_virtual_range("10.200.0.1"));
  EXPECT_FALSE(address_is_in_virtual_range("127.192.0.1"));
}

TEST_F(AddressMap, FailureCountsSaturate)
{
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(client_dns_incr_failures("fail.test"), i);
  time_t expires = 0;
  // A failure leaves an entry without a destination, so the lookup returns null but still fills in
  // the expiry. Each failure adds an hour: after three it is NOW + 10800.
  EXPECT_EQ(addressmap_get_mapping("fail.test", &expires, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(expires, NOW + 3 * 3600);
  // Brings the count from 3 to 32766. The next call reaches 32767, and the one after must stay
  // there instead of overflowing.
  for (int i = 4; i < 32767; ++i)
    client_dns_incr_failures("fail.test");
  EXPECT_EQ(client_dns_incr_failures("fail.test"), 32767);
  EXPECT_EQ(client_dns_incr_failures("fail.test"), 32767);
  client_dns_clear_failures("fail.test");
  EXPECT_EQ(client_dns_incr_failures("fail.test"), 1);
  // A later mapping keeps the entry and starts counting afresh.
  map("fail.test", "now-known.test", 1, ADDRMAPSRC_CONTROLLER);
  EXPECT_EQ(client_dns_incr_failures("fail.test"), 1);
}

TEST_F(AddressMap, DnsAnswersAreCachedByThePortFlags)
{
  // Zeroed, so both cache flags start off; only IPv4 caching is then switched on, and the IPv6
  // answers below must be ignored until their flag is set.
  entry_connection_t conn{};
  conn.entry_cfg.cache_ipv4_answers = 1;
  zub_addr_t v4, v6;
  zub_addr_parse(&v4, "192.0.2.9");
  zub_addr_parse(&v6, "2001:db8::9");

  // The last argument is the ttl. -1 means none was given and yields 1800 seconds, 100 is raised
  // to 300, and 86400 is lowered to 3600.
  client_dns_set_addressmap(&conn, "neg.test", &v4, nullptr, -1);
  client_dns_set_addressmap(&conn, "short.test", &v4, nullptr, 100);
  client_dns_set_addressmap(&conn, "long.test", &v4, nullptr, 86400);
  client_dns_set_addressmap(&conn, "six.test", &v6, nullptr, 100);
  // The name asked for is itself an address, so nothing is stored for it.
  client_dns_set_addressmap(&conn, "192.0.2.1", &v4, nullptr, 100);
  // With an exit given, both sides carry it: via.test.relay.exit maps to 192.0.2.9.relay.exit, so
  // the answer applies only to that exit.
  client_dns_set_addressmap(&conn, "via.test", &v4, "relay", 100);
  time_t expires = 0;
  addressmap_entry_source_t source = ADDRMAPSRC_NONE;
  EXPECT_STREQ(addressmap_get_mapping("neg.test", &expires, &source, nullptr, nullptr),
               "192.0.2.9");
  EXPECT_EQ(expires, NOW + 1800);
  EXPECT_EQ(source, ADDRMAPSRC_DNS);
  addressmap_get_mapping("short.test", &expires, nullptr, nullptr, nullptr);
  EXPECT_EQ(expires, NOW + 300);
  addressmap_get_mapping("long.test", &expires, nullptr, nullptr, nullptr);
  EXPECT_EQ(expires, NOW + 3600);
  EXPECT_EQ(mapping("six.test"), "(none)");
  EXPECT_EQ(mapping("192.0.2.1"), "(none)");
  EXPECT_EQ(mapping("via.test.relay.exit"), "192.0.2.9.relay.exit");

  conn.entry_cfg.cache_ipv6_answers = 1;
  client_dns_set_addressmap(&conn, "six.test", &v6, nullptr, 100);
  EXPECT_EQ(mapping("six.test"), "[2001:db8::9]");

  // Reverse answers share the same map under keys of the form REVERSE[address]. Turning IPv6
  // caching off again keeps the third one out.
  client_dns_set_reverse_addressmap(&conn, "192.0.2.9", "back.test", nullptr, 100);
  client_dns_set_reverse_addressmap(&conn, "9.2.0.192.in-addr.arpa", "arpa.test", nullptr, 100);
  conn.entry_cfg.cache_ipv6_answers = 0;
  client_dns_set_reverse_addressmap(&conn, "2001:db8::9", "back6.test", nullptr, 100);
  EXPECT_EQ(mapping("REVERSE[192.0.2.9]"), "back.test");
  EXPECT_EQ(mapping("REVERSE[9.2.0.192.in-addr.arpa]"), "arpa.test");
  EXPECT_EQ(mapping("REVERSE[2001:db8::9]"), "(none)");

  char buf[256] = "192.0.2.9";
  // Without the IPv4 flag the buffer stays untouched, yet the expiry is still written, as NEVER.
  EXPECT_FALSE(addressmap_rewrite_reverse(buf, sizeof(buf), REWRITE_USE_IPV6_DNS, &expires));
  EXPECT_STREQ(buf, "192.0.2.9");
  EXPECT_EQ(expires, NEVER);
  EXPECT_TRUE(addressmap_rewrite_reverse(buf, sizeof(buf), REWRITE_USE_IPV4_DNS, &expires));
  EXPECT_STREQ(buf, "back.test");
  EXPECT_EQ(expires, NOW + 300);
  strlcpy(buf, "9.2.0.192.in-addr.arpa", sizeof(buf));
  // An in-addr.arpa name is not an address in the form the family flags test for, so it is
  // rewritten even with flags of 0.
  EXPECT_TRUE(addressmap_rewrite_reverse(buf, sizeof(buf), 0, &expires));
  EXPECT_STREQ(buf, "arpa.test");
}

TEST_F(AddressMap, ListingAndExpiry)
{
  // One entry per expiry class: 0 for configuration, 1 or 2 for lasting mappings, a real time for
  // DNS, and a failure count with no destination, which must not show up in any listing.
  map("conf.test", "target.test");
  map("wild.test", "other.test", 0, ADDRMAPSRC_ZUBRC, 1, 1);
  map("ctrl.test", "c.test", 1, ADDRMAPSRC_CONTROLLER);
  map("127.192.0.5", "auto.onion", 2, ADDRMAPSRC_AUTOMAP);
  map("dns.test", "192.0.2.3", NOW + 60, ADDRMAPSRC_DNS);
  client_dns_incr_failures("failing.test");

  EXPECT_EQ(listing(0, NEVER, 1),
            (std::vector<std::string>{"*.wild.test *.other.test NEVER",
                                      "127.192.0.5 auto.onion NEVER", "conf.test target.test NEVER",
                                      "ctrl.test c.test NEVER",
                                      "dns.test 192.0.2.3 \"2023-11-14 22:14:20\""}));
  // Expiry 0 selects just the configured rules. The range 1 to 1 below also finds the automatic
  // entry registered with 2, because that is stored as 1.
  EXPECT_EQ(listing(0, 0, 0),
            (std::vector<std::string>{"*.wild.test *.other.test", "conf.test target.test"}));
  EXPECT_EQ(listing(1, 1, 0),
            (std::vector<std::string>{"127.192.0.5 auto.onion", "ctrl.test c.test"}));
  EXPECT_EQ(listing(2, NEVER, 0), (std::vector<std::string>{"dns.test 192.0.2.3"}));

  // An entry lasts up to its expiry but not through it: cleaning at NOW + 59 keeps dns.test, and
  // cleaning at NOW + 60 removes it.
  addressmap_clean(NOW + 59);
  EXPECT_EQ(mapping("dns.test"), "192.0.2.3");
  addressmap_clean(NOW + 60);
  EXPECT_EQ(mapping("dns.test"), "(none)");
  // The failure entry still counts as present although it maps to nothing. Its hour has not
  // passed, so only clearing the transient entries removes it.
  EXPECT_TRUE(addressmap_have_mapping("failing.test", 0));
  addressmap_clear_transient();
  EXPECT_FALSE(addressmap_have_mapping("failing.test", 0));
  // Left are the two configured rules, the controller mapping and the automatic one.
  EXPECT_EQ(addressmap_size(), 4);
  addressmap_clear_configured();
  EXPECT_EQ(listing(0, NEVER, 0),
            (std::vector<std::string>{"127.192.0.5 auto.onion", "ctrl.test c.test"}));
}

TEST_F(AddressMap, TrackedExits)
{
  map("t.test", "t.test.$AAAA.exit", NOW + 60, ADDRMAPSRC_TRACKEXIT);
  map("u.test", "u.test.other.exit", NOW + 60, ADDRMAPSRC_TRACKEXIT);
  EXPECT_TRUE(addressmap_have_mapping("T.test", 0));
  // A nonzero second argument also renews the entry: its expiry moves from NOW + 60 to NOW + 600.
  // The call above passes 0 and only looks.
  EXPECT_TRUE(addressmap_have_mapping("t.test", 600));
  time_t expires = 0;
  addressmap_get_mapping("t.test", &expires, nullptr, nullptr, nullptr);
  EXPECT_EQ(expires, NOW + 600);
  // Exit names are compared without regard to case, and only mappings through that exit go; u.test
  // uses another one.
  clear_trackexithost_mappings("$aaaa");
  EXPECT_EQ(mapping("t.test"), "(none)");
  EXPECT_EQ(mapping("u.test"), "u.test.other.exit");

  // With neither exit set, nothing is pruned; an exit no relay answers to
  // is pruned once one is.
  options_ptr o = options_from("TrackHostExits .test\n");
  addressmap_clear_excluded_trackexithosts(o.get());
  EXPECT_EQ(mapping("u.test"), "u.test.other.exit");
  o->ExitNodes = routerset_new();
  ASSERT_EQ(routerset_parse(o->ExitNodes, "SomeRelay", "ExitNodes"), 0);
  addressmap_clear_excluded_trackexithosts(o.get());
  EXPECT_EQ(mapping("u.test"), "(none)");
}

TEST_F(AddressMap, AutomapSuffixes)
{
  // With nothing configured, the default suffixes cover .onion and .exit in either case but not
  // ordinary names. A lone "." further down covers every name.
  options_ptr o = options_from("");
  EXPECT_TRUE(addressmap_address_should_automap("abc.onion", o.get()));
  EXPECT_TRUE(addressmap_address_should_automap("ABC.ONION", o.get()));
  EXPECT_TRUE(addressmap_address_should_automap("x.R.exit", o.get()));
  EXPECT_FALSE(addressmap_address_should_automap("example.test", o.get()));
  options_ptr all = options_from("AutomapHostsSuffixes .\n");
  EXPECT_TRUE(addressmap_address_should_automap("example.test", all.get()));
}

}  // namespace
