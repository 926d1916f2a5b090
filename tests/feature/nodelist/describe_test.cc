// Relay descriptions for log lines, byte for byte: the one formatter and
// the describers of descriptors, consensus entries and nodes on it.
#include "feature/nodelist/describe.h"

#include <gtest/gtest.h>

#include <bsd/string.h>

#include <cstring>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/net/address.h"

namespace {

// The 40 hex digits that an identity of twenty 0xAB bytes prints as, so it matches the digests the
// tests fill with memset.
std::string hex_ab()
{
  std::string h;
  for (int i = 0; i < 20; ++i)
    h += "AB";
  return h;
}

// Takes either address family, as any result from 0 up counts as parsed. A bad text is recorded
// with EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
zub_addr_t addr_of(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

TEST(Describe, FormatterForms)
{
  char id[DIGEST_LEN];
  memset(id, 0xAB, DIGEST_LEN);
  const std::string hex = "$" + hex_ab();
  const zub_addr_t v4 = addr_of("127.0.0.1");
  const zub_addr_t v6 = addr_of("[::1]");
  // The longest address text there is.
  const zub_addr_t full = addr_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  zub_addr_t unset;
  memset(&unset, 0, sizeof(unset));
  unset.family = AF_UNSPEC;
  struct Case {
    int is_named;
    const char *nickname;
    const zub_addr_t *addr;
    uint32_t addr32h;
    std::string expected;
  };
  const Case cases[] = {
      {0, nullptr, nullptr, 0, hex},
      {1, nullptr, nullptr, 0, hex},  // no nickname, nothing to name
      {0, "", nullptr, 0, hex},
      {1, "Named", nullptr, 0x7f000001, hex + "=Named at 127.0.0.1"},
      {0, "relay", nullptr, 0xffffffff, hex + "~relay at 255.255.255.255"},
      {0, "nineteencharacters1", nullptr, 0, hex + "~nineteencharacters1"},
      {0, "twentycharacterslong", nullptr, 0, hex + "~twentycharacterslon"},  // cut to 19
      {0, "relay", &v6, 0, hex + "~relay at ::1"},
      {0, nullptr, &v4, 0x0a000001, hex + " at 127.0.0.1"},  // the record wins
      {0, "relay", &unset, 0x0a000001, hex + "~relay at 10.0.0.1"},
      {0, "relay", &unset, 0, hex + "~relay"},
      {1, "nineteencharacters1", &full, 0,
       hex + "=nineteencharacters1 at ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case &c : cases) {
    char buf[NODE_DESC_BUF_LEN];
    // The filler makes a missing terminator show up in the comparison. The longest case needs 1 +
    // 40 hex digits, 1 + 19 for the nickname, 4 for " at " and 39 for the address: 104 characters,
    // so 105 bytes with the NUL.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(format_node_description(buf, id, c.is_named, c.nickname, c.addr, c.addr32h), buf);
    EXPECT_EQ(std::string(buf), c.expected);
  }
  EXPECT_STREQ(format_node_description(nullptr, id, 0, "relay", &v4, 0), "<NULL BUFFER>");
}

// One relay seen through three records that share an identity but differ in nickname and address,
// so the text shows which record was read. ri.nickname points into this object's own array: a copy
// of the struct would still point at the original's.
struct DescribedRelay {
  routerinfo_t ri{};
  routerstatus_t rs{};
  node_t node{};
  char nickname[32] = "relay";
  DescribedRelay()
  {
    memset(ri.cache_info.identity_digest, 0xAB, DIGEST_LEN);
    ri.nickname = nickname;
    ri.addr = 0x7f000002;
    memset(rs.identity_digest, 0xAB, DIGEST_LEN);
    strlcpy(rs.nickname, "Named", sizeof(rs.nickname));
    rs.addr = 0x7f000003;
    rs.is_named = 1;
    memset(node.identity, 0xAB, DIGEST_LEN);
    node.nodelist_idx = -1;
  }
};

TEST(Describe, DescribersOfEachRecord)
{
  DescribedRelay r;
  const std::string hex = "$" + hex_ab();
  // A descriptor never calls its relay named.
  EXPECT_EQ(std::string(router_describe(&r.ri)), hex + "~relay at 127.0.0.2");
  EXPECT_EQ(std::string(routerstatus_describe(&r.rs)), hex + "=Named at 127.0.0.3");
  r.rs.is_named = 0;
  EXPECT_EQ(std::string(routerstatus_describe(&r.rs)), hex + "~Named at 127.0.0.3");
  r.rs.is_named = 1;

  // A node: its consensus entry first, else its descriptor, else the
  // identity alone.
  EXPECT_EQ(std::string(node_describe(&r.node)), hex);
  r.node.ri = &r.ri;
  EXPECT_EQ(std::string(node_describe(&r.node)), hex + "~relay at 127.0.0.2");
  r.node.rs = &r.rs;
  EXPECT_EQ(std::string(node_describe(&r.node)), hex + "=Named at 127.0.0.3");

  // All three results are collected before the first comparison, so each must stay valid across
  // the other calls.
  for (const char *null_text : {router_describe(nullptr), routerstatus_describe(nullptr),
                                node_describe(nullptr)})
    EXPECT_STREQ(null_text, "<null>");

  // Verbose nicknames: always "~", the nickname cut to 19.
  char verbose[MAX_VERBOSE_NICKNAME_LEN + 1];
  // Writing the array is enough to rename the descriptor, since ri.nickname points at it.
  strlcpy(r.nickname, "twentycharacterslong", sizeof(r.nickname));
  router_get_verbose_nickname(verbose, &r.ri);
  EXPECT_EQ(std::string(verbose), hex + "~twentycharacterslon");
  // The node holds both records here: the consensus nickname is used, and "~" stays although
  // is_named is 1.
  node_get_verbose_nickname(&r.node, verbose);
  EXPECT_EQ(std::string(verbose), hex + "~Named");
  node_get_verbose_nickname_by_id(r.node.identity, verbose);  // not in the node list
  EXPECT_EQ(std::string(verbose), hex);
}

}  // namespace
