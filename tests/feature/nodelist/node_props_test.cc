#include <bsd/string.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus_nodes.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

uint32_t v4(const char *s)
{
  zub_addr_t a;
  if (!s || zub_addr_parse(&a, s) != AF_INET)
    return 0;
  return zub_addr_to_ipv4h(&a);
}

void v6(zub_addr_t *out, const char *s)
{
  if (s)
    EXPECT_EQ(zub_addr_parse(out, s), AF_INET6) << s;
  else
    zub_addr_make_null(out, AF_INET6);
}

std::string ap_str(const zub_addr_port_t &ap)
{
  return fmt_addrport(&ap.addr, ap.port);
}

ed25519_public_key_t key(uint8_t b)
{
  ed25519_public_key_t k;
  memset(k.pubkey, b, sizeof(k.pubkey));
  return k;
}

// What one relay's documents say; null/0/-1 is "not in that document".
struct Docs {
  bool rs = false, ri = false, md = false;
  const char *rs_v4 = nullptr;
  uint16_t rs_or = 0, rs_dir = 0;
  const char *rs_v6 = nullptr;
  uint16_t rs_or6 = 0;
  const char *ri_v4 = nullptr;
  uint16_t ri_or = 0, ri_dir = 0;
  const char *ri_v6 = nullptr;
  uint16_t ri_or6 = 0;
  const char *md_v6 = nullptr;
  uint16_t md_or6 = 0;
  int ri_ed = -1, md_ed = -1;  // fill byte of the key; -1 none
  bool ri_reject_star = false;
  const char *md_policy = nullptr;  // exit summary, or none
  bool rejects_all_bit = false;
  std::vector<std::string> ri_family, md_family;
  bool ri_has_family = false, md_has_family = false;
  std::string nickname = "relay";
  uint8_t id = 1;
};

// A node that is not in the node list, with documents it owns.
struct TestNode {
  node_t node{};
  routerstatus_t rs{};
  routerinfo_t *ri = nullptr;
  microdesc_t *md = nullptr;

  explicit TestNode(const Docs &d)
  {
    memset(node.identity, d.id, DIGEST_LEN);
    node.nodelist_idx = -1;
    node.country = -1;
    node.rejects_all = d.rejects_all_bit;
    if (d.rs) {
      strlcpy(rs.nickname, d.nickname.c_str(), sizeof(rs.nickname));
      memcpy(rs.identity_digest, node.identity, DIGEST_LEN);
      rs.addr = v4(d.rs_v4);
      rs.or_port = d.rs_or;
      rs.dir_port = d.rs_dir;
      v6(&rs.ipv6_addr, d.rs_v6);
      rs.ipv6_orport = d.rs_or6;
      node.rs = &rs;
    }
    if (d.ri) {
      ri = zub_new_zero<routerinfo_t>();
      memcpy(ri->cache_info.identity_digest, node.identity, DIGEST_LEN);
      ri->nickname = zub_strdup(d.nickname.c_str());
      ri->addr = v4(d.ri_v4);
      ri->or_port = d.ri_or;
      ri->dir_port = d.ri_dir;
      v6(&ri->ipv6_addr, d.ri_v6);
      ri->ipv6_orport = d.ri_or6;
      ri->policy_is_reject_star = d.ri_reject_star;
      if (d.ri_ed >= 0) {
        ri->cache_info.signing_key_cert = zub_new_zero<zub_cert_t>();
        ri->cache_info.signing_key_cert->signing_key = key(uint8_t(d.ri_ed));
      }
      if (d.ri_has_family) {
        ri->declared_family = smartlist_new();
        for (const auto &f : d.ri_family)
          smartlist_add_strdup(ri->declared_family, f.c_str());
      }
      node.ri = ri;
    }
    if (d.md) {
      md = zub_new_zero<microdesc_t>();
      v6(&md->ipv6_addr, d.md_v6);
      md->ipv6_orport = d.md_or6;
      if (d.md_ed >= 0) {
        ed25519_public_key_t k = key(uint8_t(d.md_ed));
        md->ed25519_identity_pkey =
            static_cast<ed25519_public_key_t *>(zub_memdup(&k, sizeof(k)));
      }
      if (d.md_policy)
        md->exit_policy = parse_short_policy(d.md_policy);
      if (d.md_has_family) {
        md->family = smartlist_new();
        for (const auto &f : d.md_family)
          smartlist_add_strdup(md->family, f.c_str());
      }
      node.md = md;  // not counted: this node is in no list
    }
  }
  ~TestNode()
  {
    routerinfo_free(ri);
    microdesc_free(md);
  }
  TestNode(const TestNode &) = delete;
  TestNode &operator=(const TestNode &) = delete;
};

struct PropCase {
  const char *name;
  Docs docs;
  const char *prim_or;
  const char *prim_dir;
  const char *ipv4h;  // dotted, "0.0.0.0" for none
  const char *ipv6_or;
  const char *ipv6_dir;
  const char *all_orports;
  int ed;  // fill byte of the resolved Ed25519 identity, -1 none
  bool rejects_all;
  bool exact_v4;
};

const PropCase kPropCases[] = {
    {"ConsensusEntryOnly",
     {.rs = true, .rs_v4 = "10.0.0.1", .rs_or = 9001, .rs_dir = 9030, .rs_v6 = "2001:db8::1",
      .rs_or6 = 9002},
     "10.0.0.1:9001", "10.0.0.1:9030", "10.0.0.1", "[2001:db8::1]:9002", "[2001:db8::1]:9030",
     "10.0.0.1:9001 [2001:db8::1]:9002", -1, true, false},
    {"DescriptorOnly",
     {.ri = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .ri_dir = 80, .ri_v6 = "2001:db8::2",
      .ri_or6 = 443, .ri_ed = 0x22},
     "10.0.0.2:443", "10.0.0.2:80", "10.0.0.2", "[2001:db8::2]:443", "[2001:db8::2]:80",
     "10.0.0.2:443 [2001:db8::2]:443", 0x22, false, true},
    {"ConflictingIPv4TheEntryWinsForPortsTheDescriptorForTheNumber",
     {.rs = true, .ri = true, .rs_v4 = "10.0.0.1", .rs_or = 9001, .rs_dir = 9030,
      .ri_v4 = "10.9.9.9", .ri_or = 443, .ri_dir = 80},
     "10.0.0.1:9001", "10.0.0.1:9030", "10.9.9.9", "[::]:0", "[::]:0", "10.9.9.9:443", -1, false,
     true},
    {"EntryWithoutPortsFallsBackToTheDescriptor",
     {.rs = true, .ri = true, .rs_v4 = "10.0.0.1", .ri_v4 = "10.9.9.9", .ri_or = 443,
      .ri_dir = 80},
     "10.9.9.9:443", "10.9.9.9:80", "10.9.9.9", "[::]:0", "[::]:0", "10.9.9.9:443", -1, false,
     true},
    {"IPv6DescriptorBeforeEntryBeforeMicrodesc",
     {.rs = true, .ri = true, .md = true, .rs_v4 = "10.0.0.1", .rs_or = 9001,
      .rs_v6 = "2001:db8::a", .rs_or6 = 1, .ri_v4 = "10.0.0.1", .ri_or = 9001, .ri_dir = 0,
      .ri_v6 = "2001:db8::b", .ri_or6 = 2, .md_v6 = "2001:db8::c", .md_or6 = 3,
      .md_policy = "accept 80"},
     "10.0.0.1:9001", "0.0.0.0:0", "10.0.0.1", "[2001:db8::b]:2", "[::]:0",
     "10.0.0.1:9001 [2001:db8::b]:2", -1, false, true},
    {"IPv6FromTheMicrodescWhenOthersHaveNone",
     {.rs = true, .md = true, .rs_v4 = "10.0.0.1", .rs_or = 9001, .md_v6 = "2001:db8::c",
      .md_or6 = 3, .md_ed = 0x33, .md_policy = "accept 80,443"},
     "10.0.0.1:9001", "0.0.0.0:0", "10.0.0.1", "[2001:db8::c]:3", "[::]:0",
     "10.0.0.1:9001 [2001:db8::c]:3", 0x33, false, false},
    {"IPv6AddressWithoutPortIsSkipped",
     {.rs = true, .ri = true, .md = true, .rs_v4 = "10.0.0.1", .rs_or = 9001,
      .rs_v6 = "2001:db8::a", .rs_or6 = 0, .ri_v6 = "2001:db8::b", .ri_or6 = 0,
      .md_v6 = "2001:db8::c", .md_or6 = 7},
     "10.0.0.1:9001", "0.0.0.0:0", "10.0.0.1", "[2001:db8::c]:7", "[::]:0",
     "10.0.0.1:9001 [2001:db8::c]:7", -1, false, true},
    {"DifferentEd25519KeysMeanNone",
     {.ri = true, .md = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .ri_ed = 0x22, .md_ed = 0x33},
     "10.0.0.2:443", "0.0.0.0:0", "10.0.0.2", "[::]:0", "[::]:0", "10.0.0.2:443", -1, false,
     true},
    {"ZeroCertifiedKeyFallsBackToTheMicrodesc",
     {.ri = true, .md = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .ri_ed = 0, .md_ed = 0x33},
     "10.0.0.2:443", "0.0.0.0:0", "10.0.0.2", "[::]:0", "[::]:0", "10.0.0.2:443", 0x33, false,
     true},
    {"SameKeysInBoth",
     {.ri = true, .md = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .ri_ed = 0x44, .md_ed = 0x44},
     "10.0.0.2:443", "0.0.0.0:0", "10.0.0.2", "[::]:0", "[::]:0", "10.0.0.2:443", 0x44, false,
     true},
    {"DescriptorRejectingEverything",
     {.ri = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .ri_reject_star = true},
     "10.0.0.2:443", "0.0.0.0:0", "10.0.0.2", "[::]:0", "[::]:0", "10.0.0.2:443", -1, true,
     true},
    {"MicrodescSummaryRejectingEverything",
     {.rs = true, .md = true, .rs_v4 = "10.0.0.1", .rs_or = 9001, .md_policy = "reject 1-65535"},
     "10.0.0.1:9001", "0.0.0.0:0", "10.0.0.1", "[::]:0", "[::]:0", "10.0.0.1:9001", -1, true,
     false},
    {"MicrodescWithoutSummaryRejects",
     {.rs = true, .md = true, .rs_v4 = "10.0.0.1", .rs_or = 9001},
     "10.0.0.1:9001", "0.0.0.0:0", "10.0.0.1", "[::]:0", "[::]:0", "10.0.0.1:9001", -1, true,
     false},
    {"RejectAllBitBeatsAnAcceptingDescriptor",
     {.ri = true, .ri_v4 = "10.0.0.2", .ri_or = 443, .rejects_all_bit = true},
     "10.0.0.2:443", "0.0.0.0:0", "10.0.0.2", "[::]:0", "[::]:0", "10.0.0.2:443", -1, true,
     true},
    {"InvalidIPv4IsNone",
     {.rs = true, .ri = true, .rs_v4 = "0.0.0.0", .rs_or = 9001, .ri_v4 = "0.0.0.0", .ri_or = 1},
     "0.0.0.0:0", "0.0.0.0:0", "0.0.0.0", "[::]:0", "[::]:0", "", -1, false, true},
};

void PrintTo(const PropCase &c, std::ostream *os) { *os << c.name; }

class NodeProps : public ::testing::TestWithParam<PropCase> {};

TEST_P(NodeProps, AddressesIdentityAndExitPolicyComeFromTheDocumentsInOrder)
{
  const PropCase &c = GetParam();
  LogCapture logs;  // the conflicting and all-zero keys are reported
  TestNode t(c.docs);
  const node_t *n = &t.node;
  zub_addr_port_t ap;
  node_get_prim_orport(n, &ap);
  EXPECT_EQ(ap_str(ap), c.prim_or);
  zub_addr_t a;
  node_get_addr(n, &a);
  EXPECT_EQ(zub_addr_compare(&a, &ap.addr, CMP_EXACT), 0);
  node_get_prim_dirport(n, &ap);
  EXPECT_EQ(ap_str(ap), c.prim_dir);
  zub_addr_t h;
  zub_addr_from_ipv4n(&h, htonl(node_get_prim_addr_ipv4h(n)));
  EXPECT_EQ(std::string(fmt_addr(&h)), c.ipv4h);
  char buf[ZUB_ADDR_BUF_LEN] = "x";
  node_get_address_string(n, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), std::string(c.ipv4h) == "0.0.0.0" ? "" : c.ipv4h);
  node_get_pref_ipv6_orport(n, &ap);
  EXPECT_EQ(ap_str(ap), c.ipv6_or);
  EXPECT_EQ(node_has_ipv6_orport(n), std::string(c.ipv6_or) != "[::]:0");
  node_get_pref_ipv6_dirport(n, &ap);
  EXPECT_EQ(ap_str(ap), c.ipv6_dir);
  EXPECT_EQ(node_has_ipv6_dirport(n), std::string(c.ipv6_dir) != "[::]:0");

  smartlist_t *all = node_get_all_orports(n);
  std::string joined;
  SMARTLIST_FOREACH_BEGIN (all, zub_addr_port_t *, p) {
    joined += (joined.empty() ? "" : " ") + ap_str(*p);
    zub_free(p);
  } SMARTLIST_FOREACH_END(p);
  smartlist_free(all);
  EXPECT_EQ(joined, c.all_orports);

  const ed25519_public_key_t *ed = node_get_ed25519_id(n);
  if (c.ed < 0) {
    EXPECT_EQ(ed, nullptr);
    EXPECT_TRUE(node_ed25519_id_matches(n, nullptr));
  } else {
    ASSERT_NE(ed, nullptr);
    const ed25519_public_key_t want = key(uint8_t(c.ed));
    EXPECT_TRUE(ed25519_pubkey_eq(ed, &want));
    EXPECT_TRUE(node_ed25519_id_matches(n, &want));
    EXPECT_FALSE(node_ed25519_id_matches(n, nullptr));
  }
  EXPECT_EQ(bool(node_exit_policy_rejects_all(n)), c.rejects_all);
  EXPECT_EQ(bool(node_exit_policy_is_exact(n, AF_INET)), c.exact_v4);
  EXPECT_TRUE(node_exit_policy_is_exact(n, AF_UNSPEC));
  EXPECT_FALSE(node_exit_policy_is_exact(n, AF_INET6));
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeProps, ::testing::ValuesIn(kPropCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NodePropsSingle, DifferentEd25519KeysAreReportedAtTheProtocolWarningLevel)
{
  LogCapture logs;
  TestNode t(Docs{.ri = true, .md = true, .ri_ed = 0x22, .md_ed = 0x33});
  EXPECT_EQ(node_get_ed25519_id(&t.node), nullptr);
  EXPECT_TRUE(logs.contains("Inconsistent ed25519 identities in the nodelist"));
}

TEST(NodePropsSingle, NoDocumentsAtAllIsNoExitAndNoKeys)
{
  TestNode t(Docs{});
  EXPECT_TRUE(node_exit_policy_rejects_all(&t.node));
  EXPECT_EQ(node_get_nickname(&t.node), nullptr);
  EXPECT_FALSE(node_has_any_descriptor(&t.node));
  EXPECT_EQ(node_get_curve25519_onion_key(&t.node), nullptr);
  EXPECT_EQ(node_get_curve25519_onion_key(nullptr), nullptr);
  EXPECT_EQ(node_get_rsa_onion_key(&t.node), nullptr);
  EXPECT_EQ(node_get_declared_uptime(&t.node), -1);
  EXPECT_EQ(node_get_purpose(&t.node), ROUTER_PURPOSE_GENERAL);
}

TEST(NodePropsSingle, NamesComeFromTheEntryThenTheDescriptor)
{
  Docs d{.rs = true, .ri = true, .nickname = "EntryName", .id = 0xab};
  TestNode t(d);
  strlcpy(t.rs.nickname, "EntryName", sizeof(t.rs.nickname));
  zub_free(t.ri->nickname);
  t.ri->nickname = zub_strdup("DescName");
  EXPECT_STREQ(node_get_nickname(&t.node), "EntryName");
  char verbose[MAX_VERBOSE_NICKNAME_LEN + 1];
  node_get_verbose_nickname(&t.node, verbose);
  EXPECT_EQ(std::string(verbose), "$" + dirgen::hex(std::string(20, char(0xab))) + "~EntryName");
  EXPECT_TRUE(node_nickname_matches(&t.node, "entryname"));
  EXPECT_FALSE(node_nickname_matches(&t.node, "DescName"));
  const std::string hex = "$" + dirgen::hex(std::string(20, char(0xab)));
  EXPECT_TRUE(node_nickname_matches(&t.node, hex.c_str()));
  EXPECT_TRUE(node_nickname_matches(&t.node, (hex + "~ENTRYNAME").c_str()));
  EXPECT_FALSE(node_nickname_matches(&t.node, (hex + "~other").c_str()));
  EXPECT_FALSE(node_nickname_matches(&t.node, (hex + "=EntryName").c_str()));
  t.node.rs = nullptr;
  EXPECT_STREQ(node_get_nickname(&t.node), "DescName");

  // Without a node only the digits.
  node_get_verbose_nickname_by_id(std::string(20, char(0x01)).data(), verbose);
  EXPECT_EQ(std::string(verbose), "$" + dirgen::hex(std::string(20, char(0x01))));
}

TEST(NodePropsSingle, DirectoryAndRolesFollowTheDocuments)
{
  TestNode t(Docs{.rs = true, .ri = true});
  t.rs.is_v2_dir = 0;
  t.ri->supports_tunnelled_dir_requests = 1;
  EXPECT_FALSE(node_is_dir(&t.node));
  t.node.rs = nullptr;
  EXPECT_TRUE(node_is_dir(&t.node));
  t.ri->uptime = 77;
  t.ri->purpose = ROUTER_PURPOSE_BRIDGE;
  t.ri->allow_single_hop_exits = 1;
  EXPECT_EQ(node_get_declared_uptime(&t.node), 77);
  EXPECT_EQ(node_get_purpose(&t.node), ROUTER_PURPOSE_BRIDGE);
  EXPECT_TRUE(node_allows_single_hop_exits(&t.node));
  EXPECT_FALSE(node_allows_single_hop_exits(nullptr));

  t.node.is_exit = 1;
  EXPECT_TRUE(node_is_good_exit(&t.node));
  t.node.is_bad_exit = 1;
  EXPECT_FALSE(node_is_good_exit(&t.node));
  t.node.is_stable = 1;
  EXPECT_FALSE(node_is_unreliable(&t.node, 1, 0, 0));
  EXPECT_TRUE(node_is_unreliable(&t.node, 1, 1, 0));
  EXPECT_TRUE(node_is_unreliable(&t.node, 0, 0, 1));

  // Protocol bits: the entry's summary first, then the descriptor's.
  t.node.rs = &t.rs;
  t.rs.pv.supports_v3_hsdir = 1;
  t.ri->pv.supports_v3_rendezvous_point = 1;
  EXPECT_TRUE(node_supports_v3_hsdir(&t.node));
  EXPECT_FALSE(node_supports_v3_rendezvous_point(&t.node));
  t.node.rs = nullptr;
  EXPECT_FALSE(node_supports_v3_hsdir(&t.node));
  EXPECT_TRUE(node_supports_v3_rendezvous_point(&t.node));
  // Ed25519 link authentication needs an identity.
  t.ri->pv.supports_ed25519_link_handshake_any = 1;
  EXPECT_FALSE(node_supports_ed25519_link_authentication(&t.node, 0));
  t.ri->cache_info.signing_key_cert = zub_new_zero<zub_cert_t>();
  t.ri->cache_info.signing_key_cert->signing_key = key(5);
  EXPECT_TRUE(node_supports_ed25519_link_authentication(&t.node, 0));
  EXPECT_FALSE(node_supports_ed25519_link_authentication(&t.node, 1));
}

TEST(NodePropsSingle, DeclaredFamilyFromTheDescriptorElseTheMicrodesc)
{
  TestNode only_md(Docs{.rs = true, .ri = true, .md = true, .md_family = {"a"},
                        .md_has_family = true});
  ASSERT_NE(node_get_declared_family(&only_md.node), nullptr);
  EXPECT_EQ(node_get_declared_family(&only_md.node), only_md.md->family);
  TestNode both(Docs{.ri = true, .md = true, .ri_family = {"b"}, .md_family = {"a"},
                     .ri_has_family = true, .md_has_family = true});
  EXPECT_EQ(node_get_declared_family(&both.node), both.ri->declared_family);
  TestNode none(Docs{.ri = true});
  EXPECT_EQ(node_get_declared_family(&none.node), nullptr);
}

class NodePropsOptions : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *get_options(); }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    o->ClientUseIPv6 = saved_.ClientUseIPv6;
    o->ClientPreferIPv6ORPort = saved_.ClientPreferIPv6ORPort;
    o->ClientPreferIPv6DirPort = saved_.ClientPreferIPv6DirPort;
    o->EnforceDistinctSubnets = saved_.EnforceDistinctSubnets;
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_free_all();
  }
  or_options_t saved_;
};

TEST_F(NodePropsOptions, IPv6PreferenceNeedsIPv6AllowedAndAPreferenceOrNoIPv4)
{
  or_options_t *o = get_options_mutable();
  TestNode t(Docs{.rs = true, .rs_v4 = "10.0.0.1", .rs_or = 9001, .rs_dir = 9030,
                  .rs_v6 = "2001:db8::1", .rs_or6 = 9002});
  zub_addr_port_t ap;
  o->ClientUseIPv6 = 0;
  t.node.ipv6_preferred = 1;
  EXPECT_FALSE(node_ipv6_or_preferred(&t.node));
  EXPECT_FALSE(node_ipv6_dir_preferred(&t.node));
  o->ClientUseIPv6 = 1;
  EXPECT_TRUE(node_ipv6_or_preferred(&t.node));
  node_get_pref_orport(&t.node, &ap);
  EXPECT_EQ(ap_str(ap), "[2001:db8::1]:9002");
  // IPv6 allowed, not preferred, a valid IPv4 OR port: IPv4.
  t.node.ipv6_preferred = 0;
  EXPECT_FALSE(node_ipv6_or_preferred(&t.node));
  node_get_pref_orport(&t.node, &ap);
  EXPECT_EQ(ap_str(ap), "10.0.0.1:9001");
  EXPECT_FALSE(node_ipv6_dir_preferred(&t.node));
  o->ClientPreferIPv6DirPort = 1;
  EXPECT_TRUE(node_ipv6_dir_preferred(&t.node));
  node_get_pref_dirport(&t.node, &ap);
  EXPECT_EQ(ap_str(ap), "[2001:db8::1]:9030");
  o->ClientPreferIPv6DirPort = 0;
  // No IPv4 at all: IPv6 whenever it is allowed.
  t.rs.addr = 0;
  EXPECT_TRUE(node_ipv6_or_preferred(&t.node));
  EXPECT_TRUE(node_ipv6_dir_preferred(&t.node));
}

struct FamilyCase {
  const char *name;
  bool enforce_subnets;
  Docs a, b;
  bool same;
};

const FamilyCase kFamilyCases[] = {
    {"SlashSixteenIsOneFamilyWhenEnforced", true,
     {.rs = true, .rs_v4 = "10.1.2.3", .rs_or = 1, .id = 1},
     {.rs = true, .rs_v4 = "10.1.200.7", .rs_or = 1, .id = 2}, true},
    {"OtherSlashSixteenIsNot", true, {.rs = true, .rs_v4 = "10.1.2.3", .rs_or = 1, .id = 1},
     {.rs = true, .rs_v4 = "10.2.0.1", .rs_or = 1, .id = 2}, false},
    {"SlashSixteenIgnoredWhenNotEnforced", false,
     {.rs = true, .rs_v4 = "10.1.2.3", .rs_or = 1, .id = 1},
     {.rs = true, .rs_v4 = "10.1.200.7", .rs_or = 1, .id = 2}, false},
    {"MutualDeclarationIsAFamily", false,
     {.rs = true, .ri = true, .rs_v4 = "10.1.0.1", .rs_or = 1, .ri_family = {"bravo"},
      .ri_has_family = true, .nickname = "alpha", .id = 1},
     {.rs = true, .ri = true, .rs_v4 = "10.2.0.1", .rs_or = 1, .ri_family = {"Alpha"},
      .ri_has_family = true, .nickname = "bravo", .id = 2},
     true},
    {"OneSidedDeclarationIsNot", false,
     {.rs = true, .ri = true, .rs_v4 = "10.1.0.1", .rs_or = 1, .ri_family = {"bravo"},
      .ri_has_family = true, .nickname = "alpha", .id = 1},
     {.rs = true, .ri = true, .rs_v4 = "10.2.0.1", .rs_or = 1, .ri_family = {"charlie"},
      .ri_has_family = true, .nickname = "bravo", .id = 2},
     false},
    {"MicrodescFamiliesCountWhenDescriptorsHaveNone", false,
     {.rs = true, .ri = true, .md = true, .rs_v4 = "10.1.0.1", .rs_or = 1,
      .md_family = {"$0202020202020202020202020202020202020202"}, .md_has_family = true,
      .nickname = "alpha", .id = 1},
     {.rs = true, .md = true, .rs_v4 = "10.2.0.1", .rs_or = 1, .md_family = {"alpha"},
      .md_has_family = true, .nickname = "bravo", .id = 2},
     true},
    {"NodesWithoutIPv4ShareTheNullAddressFamily", true,
     {.ri = true, .ri_v4 = "0.0.0.0", .ri_v6 = "2001:db8:1::1", .ri_or6 = 1, .id = 1},
     {.ri = true, .ri_v4 = "0.0.0.0", .ri_v6 = "2001:db8:2::1", .ri_or6 = 1, .id = 2},
     true},
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class NodeFamilies : public NodePropsOptions, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(NodeFamilies, SameFamilyBySubnetOrMutualDeclaration)
{
  const FamilyCase &c = GetParam();
  get_options_mutable()->EnforceDistinctSubnets = c.enforce_subnets;
  TestNode a(c.a), b(c.b);
  EXPECT_EQ(bool(nodes_in_same_family(&a.node, &b.node)), c.same);
  EXPECT_EQ(bool(nodes_in_same_family(&b.node, &a.node)), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeFamilies, ::testing::ValuesIn(kFamilyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NodeFamilyAddresses, SlashSixteenAndSlashThirtyTwo)
{
  struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"10.1.2.3", "10.1.200.7", true},       {"10.1.2.3", "10.2.0.1", false},
      {"2001:db8::1", "2001:db8:ffff::1", true}, {"2001:db8::1", "2001:db9::1", false},
      {"10.1.2.3", "2001:db8::1", false},
  };
  for (const auto &c : cases) {
    zub_addr_t a, b;
    ASSERT_GT(zub_addr_parse(&a, c.a), 0);
    ASSERT_GT(zub_addr_parse(&b, c.b), 0);
    EXPECT_EQ(bool(addrs_in_same_network_family(&a, &b)), c.same) << c.a << " " << c.b;
  }
  zub_addr_t unspec, b;
  memset(&unspec, 0, sizeof(unspec));
  unspec.family = AF_UNSPEC;
  zub_addr_parse(&b, "10.1.2.3");
  EXPECT_FALSE(addrs_in_same_network_family(&unspec, &b));
}

// With a consensus installed, families and exit answers over the whole list.
class NodeListProps : public NodePropsOptions {
 protected:
  void SetUp() override
  {
    NodePropsOptions::SetUp();
    nodelist_free_all();
    networkstatus_free_all();
    get_options_mutable()->UseMicrodescriptors = 0;
    relays_ = dirgen::relays(5);
    relays_[0].ipv4 = "10.1.2.3";
    relays_[1].ipv4 = "10.1.200.7";
    relays_[2].ipv4 = "10.2.0.1";
    relays_[3].ipv4 = "10.3.0.1";
    relays_[3].nickname = "Fam";
    relays_[4].ipv4 = "10.4.0.1";
    ASSERT_NE(install_consensus_nodes(relays_), nullptr);
  }
  void TearDown() override
  {
    NodePropsOptions::TearDown();
    for (routerinfo_t *ri : ris_)
      routerinfo_free(ri);
  }
  const node_t *node(int i) { return node_get_by_id(relays_[i].identity.data()); }
  routerinfo_t *family_descriptor(int i, std::vector<std::string> family)
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, relays_[i].identity.data(), DIGEST_LEN);
    ri->nickname = zub_strdup(relays_[i].nickname.c_str());
    ri->addr = v4(relays_[i].ipv4.c_str());
    ri->or_port = 9001;
    ri->declared_family = smartlist_new();
    for (const auto &f : family)
      smartlist_add_strdup(ri->declared_family, f.c_str());
    routerinfo_t *old = nullptr;
    nodelist_set_routerinfo(ri, &old);
    ris_.push_back(ri);
    return ri;
  }
  static std::vector<const node_t *> as_vector(smartlist_t *sl)
  {
    std::vector<const node_t *> v;
    SMARTLIST_FOREACH(sl, const node_t *, n, v.push_back(n));
    return v;
  }
  std::vector<dirgen::Entry> relays_;
  std::vector<routerinfo_t *> ris_;
};

TEST_F(NodeListProps, AddNodeAndFamilyTakesSubnetsAndMutualDeclarations)
{
  get_options_mutable()->EnforceDistinctSubnets = 1;
  // Relay 2 and "Fam" declare each other; relay 4 claims relay 2 one-sidedly.
  family_descriptor(2, {"fam", "$" + dirgen::hex(relays_[4].identity)});
  family_descriptor(3, {"$" + dirgen::hex(relays_[2].identity)});
  family_descriptor(4, {"nobody"});

  smartlist_t *sl = smartlist_new();
  nodelist_add_node_and_family(sl, node(0));
  std::vector<const node_t *> got = as_vector(sl);
  // Itself, then every node of its /16 (itself again included).
  EXPECT_EQ(got, (std::vector<const node_t *>{node(0), node(0), node(1)}));
  smartlist_clear(sl);

  nodelist_add_node_and_family(sl, node(2));
  got = as_vector(sl);
  EXPECT_EQ(got, (std::vector<const node_t *>{node(2), node(2), node(3)}));
  smartlist_clear(sl);

  get_options_mutable()->EnforceDistinctSubnets = 0;
  nodelist_add_node_and_family(sl, node(4));
  got = as_vector(sl);
  EXPECT_EQ(got, (std::vector<const node_t *>{node(4)}));
  smartlist_free(sl);

  EXPECT_TRUE(nodes_in_same_family(node(2), node(3)));
  EXPECT_FALSE(nodes_in_same_family(node(2), node(4)));
}

TEST_F(NodeListProps, NodeFamilySetsJoinTheirMembers)
{
  routerset_t *set = routerset_new();
  ASSERT_EQ(routerset_parse(set, ("Fam,$" + dirgen::hex(relays_[4].identity)).c_str(), "test"), 0);
  or_options_t *o = get_options_mutable();
  o->EnforceDistinctSubnets = 0;
  smartlist_t *saved = o->NodeFamilySets;
  o->NodeFamilySets = smartlist_new();
  smartlist_add(o->NodeFamilySets, set);
  EXPECT_TRUE(nodes_in_same_family(node(3), node(4)));
  EXPECT_FALSE(nodes_in_same_family(node(3), node(2)));
  smartlist_t *sl = smartlist_new();
  nodelist_add_node_and_family(sl, node(4));
  std::vector<const node_t *> got = as_vector(sl);
  EXPECT_EQ(got, (std::vector<const node_t *>{node(4), node(3), node(4)}));
  smartlist_clear(sl);
  nodelist_add_node_and_family(sl, node(2));
  EXPECT_EQ(as_vector(sl), (std::vector<const node_t *>{node(2)}));
  smartlist_free(sl);
  routerset_free(set);
  smartlist_free(o->NodeFamilySets);
  o->NodeFamilySets = saved;
}

TEST_F(NodeListProps, ExitAnswersOverTheList)
{
  zub_addr_t a;
  zub_addr_parse(&a, "10.9.9.9");
  // No descriptors: every node rejects everything.
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 80, 0));
  routerinfo_t *ri = family_descriptor(2, {});
  ri->exit_policy = smartlist_new();
  for (const char *line : {"accept *:80", "reject *:*"}) {
    int malformed = 0;
    addr_policy_t *rule = router_parse_addr_policy_item_from_string(line, -1, &malformed);
    ASSERT_NE(rule, nullptr) << line;
    smartlist_add(ri->exit_policy, rule);
  }
  policy_expand_unspec(&ri->exit_policy);
  EXPECT_EQ(router_find_exact_exit_enclave("10.2.0.1", 80), node(2));
  EXPECT_EQ(router_find_exact_exit_enclave("10.2.0.1", 443), nullptr);
  EXPECT_EQ(router_find_exact_exit_enclave("exit.example", 80), nullptr);
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 443, 0));
  EXPECT_FALSE(router_exit_policy_all_nodes_reject(&a, 80, 0));
  node_t *n2 = node_get_mutable_by_id(relays_[2].identity.data());
  n2->is_running = 0;
  EXPECT_EQ(router_find_exact_exit_enclave("10.2.0.1", 80), nullptr);
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 80, 0));
  n2->is_running = 1;
  n2->is_stable = 0;
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 80, 1));
  policies_set_node_exitpolicy_to_reject_all(n2);
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 80, 0));
}

}  // namespace
