// Describing an extend-info record, beside the other describers in one
// log line.
#include "core/or/extend_info.h"

#include <gtest/gtest.h>

#include <bsd/string.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"

namespace {

std::string hex_of(char byte)
{
  char digest[DIGEST_LEN];
  memset(digest, byte, DIGEST_LEN);
  char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
  format_node_description(buf, digest, 0, nullptr, nullptr, 0);
  return buf;
}

TEST(ExtendInfoDescribe, AddressesOfBothFamiliesAndFourDescribersInOneLine)
{
  char id[DIGEST_LEN];
  memset(id, 0x11, DIGEST_LEN);
  zub_addr_t v6;
  ASSERT_GE(zub_addr_parse(&v6, "[2001:db8::7]"), 0);
  extend_info_t *ei = extend_info_new("hop", id, nullptr, nullptr, nullptr, &v6, 9001);
  EXPECT_EQ(std::string(extend_info_describe(ei)), hex_of(0x11) + "~hop at 2001:db8::7");
  extend_info_free(ei);
  zub_addr_t v4;
  ASSERT_GE(zub_addr_parse(&v4, "127.0.0.9"), 0);
  ei = extend_info_new(nullptr, id, nullptr, nullptr, nullptr, &v4, 9001);
  EXPECT_EQ(std::string(extend_info_describe(ei)), hex_of(0x11) + " at 127.0.0.9");
  EXPECT_STREQ(extend_info_describe(nullptr), "<null>");

  // Each describer has its buffer: all four stand side by side.
  routerinfo_t ri{};
  char nickname[] = "desc";
  memset(ri.cache_info.identity_digest, 0x22, DIGEST_LEN);
  ri.nickname = nickname;
  routerstatus_t rs{};
  memset(rs.identity_digest, 0x33, DIGEST_LEN);
  strlcpy(rs.nickname, "entry", sizeof(rs.nickname));
  rs.is_named = 1;
  node_t node{};
  memset(node.identity, 0x44, DIGEST_LEN);
  node.nodelist_idx = -1;
  char line[4 * NODE_DESC_BUF_LEN];
  snprintf(line, sizeof(line), "%s %s %s %s", router_describe(&ri), routerstatus_describe(&rs),
           node_describe(&node), extend_info_describe(ei));
  EXPECT_EQ(std::string(line), hex_of(0x22) + "~desc " + hex_of(0x33) + "=entry " + hex_of(0x44) +
                                   " " + hex_of(0x11) + " at 127.0.0.9");
  extend_info_free(ei);
}

}  // namespace
