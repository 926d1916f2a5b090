/*
 * Turns option text into address policies and compares the resulting rules, written out as text,
 * with the exact list expected. Builder tests mostly go through build(), which runs the exit
 * policy builder on parsed options and frees its result, while others call the reject helpers and
 * the line parser directly. FakePorts swaps the listener hook so that listener addresses don't
 * depend on the configuration. Failure and validation tests compare policy_canonical_count()
 * before and after to show that no policy entry stays behind. The notice for relays that are not
 * exits is kept once per process, so its test resets that state before and after.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "core/or/policies_internal.h"
#include "core/or/policy_text.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/if_address.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

using policy_test::text;

// The six IPv4 private networks, rejected on every port.
const std::string V4_PRIVATE =
    "reject 0.0.0.0/8:*; reject 169.254.0.0/16:*; reject 127.0.0.0/8:*; "
    "reject 192.168.0.0/16:*; reject 10.0.0.0/8:*; reject 172.16.0.0/12:*";
// The IPv6 ones; [::]/8 covers [::]/127, which goes.
const std::string V6_PRIVATE =
    "reject [::]/8:*; reject [fc00::]/7:*; reject [fe80::]/10:*; reject [fec0::]/10:*; "
    "reject [ff00::]/8:*";
// The IPv4 half of the default exit policy.
const std::string V4_DEFAULT =
    "reject *4:25; reject *4:119; reject *4:135-139; reject *4:445; reject *4:563; "
    "reject *4:1214; reject *4:4661-4666; reject *4:6346-6429; reject *4:6699; "
    "reject *4:6881-6999; accept *4:*";
const std::string V6_DEFAULT =
    "reject *6:25; reject *6:119; reject *6:135-139; reject *6:445; reject *6:563; "
    "reject *6:1214; reject *6:4661-4666; reject *6:6346-6429; reject *6:6699; "
    "reject *6:6881-6999; accept *6:*";

uint32_t v4h(const char *s)
{
  zub_addr_t a;
  EXPECT_EQ(zub_addr_parse(&a, s), AF_INET) << s;
  return zub_addr_to_ipv4h(&a);
}

// Builds the exit policy for `o` and returns it as text. A `local` of 0 and a null `v6` mean that
// no own address is known. When `want_rv` is not 0 the text is left empty, but the list is still
// freed here, because a failed build may leave rules in it that belong to the caller.
std::string build(const or_options_t *o, uint32_t local = 0, const char *v6 = nullptr,
                  int want_rv = 0)
{
  zub_addr_t a6;
  if (v6) {
    EXPECT_EQ(zub_addr_parse(&a6, v6), AF_INET6);
  }
  smartlist_t *result = nullptr;
  EXPECT_EQ(policies_parse_exit_policy_from_options(o, local, v6 ? &a6 : nullptr, &result),
            want_rv);
  std::string out = want_rv ? "" : text(result);
  addr_policy_list_free(result);
  return out;
}

TEST(ExitPolicyBuilder, OptionSetsGiveTheirPolicy)
{
  const struct {
    const char *zubrc;
    const char *local;
    const char *local6;
    std::string want;
  } cases[] = {
      // Not an exit unless asked.
      {"", "198.51.100.7", nullptr, "reject *4:*; reject *6:*"},
      {"ExitRelay 0\nExitPolicy accept *:*\n", nullptr, nullptr, "reject *4:*; reject *6:*"},
      {"ExitRelay 0\nReducedExitPolicy 1\n", nullptr, nullptr, "reject *4:*; reject *6:*"},
      // An exit with the defaults: IPv6 refused in front, so every later
      // IPv6 rule goes.
      {"ExitRelay 1\n", "198.51.100.7", nullptr,
       "reject *6:*; " + V4_PRIVATE + "; reject 198.51.100.7:*; " + V4_DEFAULT},
      // An ExitPolicy alone makes an exit; its own rules come before the
      // default policy. Accepting a port the default rejects leaves both
      // rules dead: the final accept decides it now.
      {"ExitPolicy reject 198.51.100.0/24:80\n", nullptr, nullptr,
       "reject *6:*; " + V4_PRIVATE + "; reject 198.51.100.0/24:80; " + V4_DEFAULT},
      {"ExitPolicy accept *:119\n", nullptr, nullptr,
       "reject *6:*; " + V4_PRIVATE +
           "; reject *4:25; reject *4:135-139; reject *4:445; reject *4:563; reject *4:1214; "
           "reject *4:4661-4666; reject *4:6346-6429; reject *4:6699; reject *4:6881-6999; "
           "accept *4:*"},
      {"ExitPolicy accept *:80\n", nullptr, nullptr, "reject *6:*; " + V4_PRIVATE + "; " + V4_DEFAULT},
      {"ExitRelay 1\nExitPolicyRejectPrivate 0\n", "198.51.100.7", nullptr,
       "reject *6:*; " + V4_DEFAULT},
      // IPv6 exits reject the IPv6 private networks and their own address.
      {"ExitRelay 1\nIPv6Exit 1\n", "198.51.100.7", "[2001:db8::7]",
       V4_PRIVATE + "; " + V6_PRIVATE + "; reject 198.51.100.7:*; reject [2001:db8::7]:*; " +
           "reject *4:25; reject *6:25; reject *4:119; reject *6:119; reject *4:135-139; "
           "reject *6:135-139; reject *4:445; reject *6:445; reject *4:563; reject *6:563; "
           "reject *4:1214; reject *6:1214; reject *4:4661-4666; reject *6:4661-4666; "
           "reject *4:6346-6429; reject *6:6346-6429; reject *4:6699; reject *6:6699; "
           "reject *4:6881-6999; reject *6:6881-6999; accept *4:*; accept *6:*"},
      // An internal own address is not worth a rule.
      {"ExitRelay 1\nExitPolicyRejectPrivate 1\n", "10.0.0.7", nullptr,
       "reject *6:*; " + V4_PRIVATE + "; " + V4_DEFAULT},
      // A bridge appends neither list and ends with both rejects; the private
      // rejects are then dead too.
      {"ExitRelay 1\nBridgeRelay 1\n", nullptr, nullptr, "reject *6:*; reject *4:*"},
      {"ExitRelay 1\nBridgeRelay 1\nExitPolicy accept *:443\n", nullptr, nullptr,
       "reject *6:*; " + V4_PRIVATE + "; accept *4:443; reject *4:*"},
      // The reduced list, even without ExitPolicy.
      {"ReducedExitPolicy 1\nExitPolicyRejectPrivate 0\n", nullptr, nullptr,
       "reject *6:*; accept *4:20-23; accept *4:43; accept *4:53; accept *4:79-81; "
       "accept *4:88; accept *4:110; accept *4:143; accept *4:194; accept *4:220; "
       "accept *4:389; accept *4:443; accept *4:464; accept *4:465; accept *4:531; "
       "accept *4:543-544; accept *4:554; accept *4:563; accept *4:587; accept *4:636; "
       "accept *4:706; accept *4:749; accept *4:873; accept *4:902-904; accept *4:981; "
       "accept *4:989-995; accept *4:1194; accept *4:1220; accept *4:1293; accept *4:1500; "
       "accept *4:1533; accept *4:1677; accept *4:1723; accept *4:1755; accept *4:1863; "
       "accept *4:2082-2083; accept *4:2086-2087; accept *4:2095-2096; accept *4:2102-2104; "
       "accept *4:3128; accept *4:3389; accept *4:3690; accept *4:4321; accept *4:4643; "
       "accept *4:5050; accept *4:5190; accept *4:5222-5223; accept *4:5228; accept *4:5900; "
       "accept *4:6660-6669; accept *4:6679; accept *4:6697; accept *4:8000; accept *4:8008; "
       "accept *4:8074; accept *4:8080; accept *4:8082; accept *4:8087-8088; "
       "accept *4:8232-8233; accept *4:8332-8333; accept *4:8443; accept *4:8888; "
       "accept *4:9418; accept *4:9999; accept *4:10000; accept *4:11371; accept *4:19294; "
       "accept *4:19638; accept *4:50002; accept *4:64738; reject *4:*"},
      // Rules after both wildcards never decide and are dropped.
      {"ExitPolicy accept *:*, reject *:25\nExitPolicyRejectPrivate 0\nIPv6Exit 1\n", nullptr,
       nullptr, "accept *4:*; accept *6:*"},
  };
  for (const auto &c : cases) {
    options_ptr o = options_from(c.zubrc);
    EXPECT_EQ(build(o.get(), c.local ? v4h(c.local) : 0, c.local6), c.want) << c.zubrc;
  }
}

TEST(ExitPolicyBuilder, RulesAfterBothWildcardsAreReported)
{
  options_ptr o = options_from("ExitPolicy accept *:*\nExitPolicy reject *:25\n");
  LogCapture logs;
  // The entry accept *:* expands to one rule per family. Its IPv6 half is missing here because the
  // reject *6:* in front already decides all IPv6, yet it still counts as a wildcard for the
  // message below.
  EXPECT_EQ(build(o.get()), "reject *6:*; " + V4_PRIVATE + "; accept *4:*");
  EXPECT_TRUE(logs.contains("Exit policy 'reject *4:25' and all following policies are "
                            "redundant, as it follows accept/reject *:* rules for both IPv4 "
                            "and IPv6."));
  logs.clear();
  o = options_from("ExitPolicy accept *4:*, reject *4:25\n");
  // The later reject *4:25 vanishes from the result here as well, as accept *4:* decides port 25
  // first, but this time without a message.
  EXPECT_EQ(build(o.get()), "reject *6:*; " + V4_PRIVATE + "; accept *4:*");
  EXPECT_FALSE(logs.contains("are redundant"));  // IPv6 still open to later rules
}

TEST(ExitPolicyBuilder, OwnOutboundAndInterfaceAddressesAreRejected)
{
  options_ptr o = options_from("ExitRelay 1\nExitPolicyRejectLocalInterfaces 1\n"
                               "ExitPolicyRejectPrivate 0\nIPv6Exit 1\n");
  // The first index is the kind of use and the second the family, 0 for IPv4 and 1 for IPv6. The
  // addresses are written into the parsed options directly.
  ASSERT_EQ(zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_OR][0], "198.51.100.9"),
            AF_INET);
  ASSERT_EQ(zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT][1], "[2001:db8::9]"),
            AF_INET6);
  ASSERT_EQ(zub_addr_parse(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT_AND_OR][0], "10.1.1.1"),
            AF_INET);
  const std::string got = build(o.get());
  // Exit kinds before OR, each IPv4 before IPv6; internal ones skipped.
  EXPECT_NE(got.find("reject [2001:db8::9]:*; reject 198.51.100.9:*"), std::string::npos)
      << got;
  EXPECT_EQ(got.find("10.1.1.1"), std::string::npos) << got;
  // Every public address of this host's interfaces is rejected as well.
  for (sa_family_t family : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
    smartlist_t *mine = get_interface_address6_list(LOG_INFO, family, 0);
    for (const zub_addr_t *a : smartlist_range<const zub_addr_t>(mine)) {
      // The builder writes no rule for an internal address, so looking for one would fail on any
      // host with a private interface address.
      if (zub_addr_is_internal(a, 0) || zub_addr_is_multicast(a))
        continue;
      char buf[ZUB_ADDR_BUF_LEN];
      // The text has to match the form used in rules, where IPv6 addresses stand in brackets.
      zub_addr_to_str(buf, a, sizeof(buf), 1);
      EXPECT_NE(got.find(std::string("reject ") + buf + ":*"), std::string::npos) << buf;
    }
    interface_address6_list_free(mine);
  }
}

// Stands for the configured listeners while it lives.
class FakePorts {
 public:
  // Takes addresses as text, with "unix" standing for a Unix socket listener that has no IP
  // address. The hook is a plain function and reaches the list through current_, which is not put
  // back on destruction, so only one object may live at a time.
  explicit FakePorts(std::initializer_list<const char *> addrs)
  {
    saved_ = policies_hooks()->configured_ports.get();
    current_ = this;
    list_ = smartlist_new();
    for (const char *a : addrs) {
      auto *port = zub_new_zero<port_cfg_t>();
      if (!strcmp(a, "unix")) {
        port->is_unix_addr = 1;
      } else {
        EXPECT_GE(zub_addr_parse(&port->addr, a), 0) << a;
      }
      smartlist_add(list_, port);
    }
    policies_hooks()->configured_ports = [] { return current_->list_; };
  }
  // The hook is restored before the list is freed, so policy code can't be given a dead list
  // through it.
  ~FakePorts()
  {
    policies_hooks()->configured_ports = saved_;
    SMARTLIST_FOREACH(list_, port_cfg_t *, p, zub_free(p));
    smartlist_free(list_);
  }

 private:
  static inline FakePorts *current_ = nullptr;
  smartlist_t *(*saved_)() = nullptr;
  smartlist_t *list_ = nullptr;
};

TEST(ExitPolicyBuilder, ConfiguredPortAddressesAreRejectedWithTheInterfaces)
{
  FakePorts ports({"198.51.100.20", "unix", "127.0.0.1", "[2001:db8::20]", "0.0.0.0"});
  smartlist_t *p = nullptr;
  // The second argument says whether this is an IPv6 exit, and the last one turns on the rules for
  // listener addresses.
  policies_parse_exit_policy_reject_private(&p, 1, nullptr, 0, 1);
  EXPECT_EQ(text(p), "reject 198.51.100.20:*; reject [2001:db8::20]:*");
  // The free must also set p to null: the next call appends to whatever p holds, and the final
  // check expects null from a call that adds nothing.
  addr_policy_list_free(p);
  // IPv6 ones only for an IPv6 exit.
  policies_parse_exit_policy_reject_private(&p, 0, nullptr, 0, 1);
  EXPECT_EQ(text(p), "reject 198.51.100.20:*");
  addr_policy_list_free(p);
  // Not asked: nothing at all, not even a list.
  policies_parse_exit_policy_reject_private(&p, 1, nullptr, 0, 0);
  EXPECT_EQ(p, nullptr);
}

TEST(ExitPolicyBuilder, ABadLineFailsAndTheCallerFreesWhatWasBuilt)
{
  options_ptr o = options_from("ExitRelay 1\nExitPolicy accept *:80, reject bogus\n");
  // Counted after the options are parsed, so that the comparison sees only entries made by the
  // build itself.
  const unsigned before = policy_canonical_count();
  LogCapture logs;
  // The accept *:80 before the bad entry is valid by itself but must go too. By then the private
  // rejects may already be in the list, and build() frees what is left.
  EXPECT_EQ(build(o.get(), 0, nullptr, -1), "");
  EXPECT_TRUE(logs.contains("Malformed policy 'reject bogus'. Discarding entire policy list."));
  EXPECT_EQ(policy_canonical_count(), before);
}

TEST(ExitPolicyBuilder, RejectStarAndBuiltInLines)
{
  smartlist_t *p = nullptr;
  policies_exit_policy_append_reject_star(&p);
  EXPECT_EQ(text(p), "reject *4:*; reject *6:*");
  LogCapture logs;
  // A malformed built-in line is reported in the log and otherwise ignored, so the two rules
  // already in the list must survive unchanged.
  append_exit_policy_string(&p, "reject nonsense:*");
  EXPECT_TRUE(logs.contains("Unable to parse internally generated policy reject nonsense:*"));
  EXPECT_EQ(text(p), "reject *4:*; reject *6:*");
  addr_policy_list_free(p);
}

// One option line's value through parse_addr_policy.
int parse_value(const char *value, smartlist_t **dest, int assume_action)
{
  config_line_t *lines = nullptr;
  config_line_append(&lines, "Policy", value);
  const int rv = parse_addr_policy(lines, dest, assume_action);
  config_free_lines(lines);
  return rv;
}

TEST(PolicyLines, ParseAppendsExpandedRulesOrNothing)
{
  // Empty entries between commas are skipped. The word private expands to twelve networks, six per
  // family, and [::]/127 stays although [::]/8 covers it, because parsing alone removes no
  // redundant rules; the exit policy builder does that.
  const struct {
    const char *value;
    int assume;
    const char *want;  // null: the line is refused
  } cases[] = {
      {"accept 192.0.2.0/24:80, reject *:*", -1,
       "accept 192.0.2.0/24:80; reject *4:*; reject *6:*"},
      {" , accept private:22 ,, ", -1,
       "accept 0.0.0.0/8:22; accept 169.254.0.0/16:22; accept 127.0.0.0/8:22; "
       "accept 192.168.0.0/16:22; accept 10.0.0.0/8:22; accept 172.16.0.0/12:22; "
       "accept [::]/8:22; accept [fc00::]/7:22; accept [fe80::]/10:22; accept [fec0::]/10:22; "
       "accept [ff00::]/8:22; accept [::]/127:22"},
      // Entries without an action take the assumed one.
      {"1.2.3.4", ADDR_POLICY_REJECT, "reject 1.2.3.4:*"},
      {"*:80, reject *:*", ADDR_POLICY_ACCEPT, "accept *4:80; accept *6:80; reject *4:*; reject *6:*"},
      {"1.2.3.4", -1, nullptr},
      // An IPv4 address under accept6 is skipped, the rest kept.
      {"accept6 1.2.3.4:80, accept6 [2001:db8::]/32:80", -1, "accept [2001:db8::]/32:80"},
      // One malformed entry discards the whole list.
      {"accept *:80, reject 300.1.1.1:*, accept *:443", -1, nullptr},
      {"accept *:80, frobnicate", -1, nullptr},
  };
  for (const auto &c : cases) {
    smartlist_t *dest = nullptr;
    // Starting from a list that isn't empty shows both halves of the contract: accepted rules go
    // after what is there, and a refused line leaves the old rule alone.
    append_exit_policy_string(&dest, "reject 198.51.100.1:*");  // what was there before
    const unsigned before = policy_canonical_count();
    const int rv = parse_value(c.value, &dest, c.assume);
    if (!c.want) {
      EXPECT_EQ(rv, -1) << c.value;
      EXPECT_EQ(text(dest), "reject 198.51.100.1:*") << c.value;
      // The valid entries ahead of the bad one have been released too. In "accept *:80,
      // frobnicate", nothing of the port 80 rules may remain.
      EXPECT_EQ(policy_canonical_count(), before) << c.value;
    } else {
      EXPECT_EQ(rv, 0) << c.value;
      EXPECT_EQ(text(dest), std::string("reject 198.51.100.1:*; ") + c.want) << c.value;
    }
    addr_policy_list_free(dest);
  }
  smartlist_t *dest = nullptr;
  // No option lines at all count as success, and no empty list is created for them.
  EXPECT_EQ(parse_addr_policy(nullptr, &dest, -1), 0);
  EXPECT_EQ(dest, nullptr);
}

TEST(PolicyValidation, EveryPolicyOptionIsParsed)
{
  const struct {
    const char *zubrc;
    const char *error;  // null: valid
  } cases[] = {
      {"", nullptr},
      {"ExitPolicy accept *:80\nDirPolicy accept 127.0.0.1\nSocksPolicy reject *:*\n", nullptr},
      {"ExitPolicy accept *:80, bogus\n", "Error in ExitPolicy entry."},
      // Only an exit's policy is built, so a non-exit's is not read.
      {"ExitRelay 0\nExitPolicy accept *:80, bogus\n", nullptr},
      {"DirPolicy accept bogus\n", "Error in DirPolicy entry."},
      {"ExitPolicy accept *:80\nDirPolicy accept bogus\n", "Error in DirPolicy entry."},
      {"ExitPolicy bogus\nDirPolicy accept bogus\n", "Error in ExitPolicy entry."},
      {"SocksPolicy accept 300.0.0.1\n", "Error in SocksPolicy entry."},
      {"AuthDirReject 1.2.3.4\n", nullptr},
      {"AuthDirReject bogus!\n", "Error in AuthDirReject entry."},
      {"AuthDirInvalid 1.2.3.4/99\n", "Error in AuthDirInvalid entry."},
      {"AuthDirBadExit nonsense\n", "Error in AuthDirBadExit entry."},
      {"ReachableAddresses *:80,*:443\n", nullptr},
      {"ReachableAddresses *:99999\n", "Error in ReachableAddresses entry."},
      {"ReachableORAddresses [::1]/200\n", "Error in ReachableORAddresses entry."},
      {"ReachableDirAddresses accept\n", "Error in ReachableDirAddresses entry."},
  };
  for (const auto &c : cases) {
    options_ptr o = options_from(c.zubrc);
    const unsigned before = policy_canonical_count();
    // A value that is neither null nor a usable pointer proves that validation sets msg itself.
    // EXPECT_STREQ with a null expectation passes only if msg is null, so a valid row fails if the
    // 1 is left in place.
    char *msg = reinterpret_cast<char *>(1);
    EXPECT_EQ(validate_addr_policies(o.get(), &msg), c.error ? -1 : 0) << c.zubrc;
    EXPECT_STREQ(msg, c.error) << c.zubrc;
    // A message on failure belongs to the caller; for valid rows this frees null.
    zub_free(msg);
    // Validation parses the policies just to check them, so the count must return to its old value
    // for valid rows as well as refused ones.
    EXPECT_EQ(policy_canonical_count(), before) << c.zubrc;
  }
}

TEST(PolicyValidation, PublicRelayWithoutExitOptionsIsToldOnce)
{
  const char *notice =
      "By default, Zub does not run as an exit relay. If you want to be an exit relay, set "
      "ExitRelay to 1. To suppress this message in the future, set ExitRelay to 0.";
  // An earlier test in the same process may already have used up the notice.
  policies_reset_non_exit_notice_for_testing();
  // Row order matters. The first five rows run while the notice is still unused, so their silence
  // comes from their options. The sixth uses it up, and the seventh repeats the same options to
  // show that it is not logged again.
  const struct {
    const char *zubrc;
    bool relay;  // an ORPort is set
    bool told;
  } cases[] = {
      {"", false, false},                          // a client
      {"BridgeRelay 1\n", true, false},            // not public
      {"ExitRelay 0\n", true, false},              // said so
      {"ExitPolicy accept *:80\n", true, false},   // an exit
      {"ReducedExitPolicy 1\n", true, false},
      {"", true, true},
      {"", true, false},  // once per process
      {"ExitRelay 1\n", true, false},
  };
  for (const auto &c : cases) {
    options_ptr o = options_from(c.zubrc);
    // Set directly on the options, so a row can act as a relay without any listener being
    // configured.
    o->ORPort_set = c.relay;
    // A new capture for each row, so that the count below covers this row's validation alone.
    LogCapture logs;
    char *msg = nullptr;
    EXPECT_EQ(validate_addr_policies(o.get(), &msg), 0) << c.zubrc;
    EXPECT_EQ(logs.count(notice), c.told ? 1 : 0) << c.zubrc << c.relay;
  }
  // Leaves the notice unused again, so later tests don't depend on this one having run.
  policies_reset_non_exit_notice_for_testing();
}

}  // namespace
