#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "feature/nodelist/address_set.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/net/address.h"
#include "support/dirdoc_gen.h"

namespace {

zub_addr_t addr(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

// The filter is sized for twice the consensus, as the node list builds it;
// every relay address is then found and random others mostly are not.
TEST(AddressSet, ConsensusAddressesFoundFewFalsePositives)
{
  dirgen::NsLayout layout;
  layout.voters = {0, 1, 2};
  layout.entries = dirgen::relays(7000);
  const std::string text = dirgen::networkstatus(layout);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(text.c_str(), nullptr,
                                                             NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(smartlist_len(ns->routerstatus_list), 7000);

  address_set_t *set = address_set_new(2 * smartlist_len(ns->routerstatus_list));
  int n_v6 = 0;
  for (routerstatus_t *rs : smartlist_range<routerstatus_t>(ns->routerstatus_list)) {
    address_set_add_ipv4h(set, rs->addr);
    if (!zub_addr_is_null(&rs->ipv6_addr)) {
      address_set_add(set, &rs->ipv6_addr);
      ++n_v6;
    }
  }
  ASSERT_GT(n_v6, 1000);

  for (routerstatus_t *rs : smartlist_range<routerstatus_t>(ns->routerstatus_list)) {
    zub_addr_t a;
    zub_addr_from_ipv4n(&a, htonl(rs->addr));
    EXPECT_TRUE(address_set_probably_contains(set, &a)) << fmt_addr32(rs->addr);
    if (!zub_addr_is_null(&rs->ipv6_addr)) {
      EXPECT_TRUE(address_set_probably_contains(set, &rs->ipv6_addr));
    }
  }

  // Addresses outside every range the relays use: 10/8 for IPv4 and
  // 2001:db8::/32 for IPv6.
  std::mt19937_64 rng(7);
  constexpr int kTrials = 100000;
  int false_pos = 0;
  for (int i = 0; i < kTrials; ++i) {
    zub_addr_t a;
    if (i % 2) {
      uint32_t v4 = static_cast<uint32_t>(rng());
      if ((v4 >> 24) == 10)
        v4 ^= 0x01000000;
      zub_addr_from_ipv4n(&a, htonl(v4));
    } else {
      uint8_t v6[16];
      const uint64_t hi = rng(), lo = rng();
      memcpy(v6, &hi, 8);
      memcpy(v6 + 8, &lo, 8);
      v6[0] = 0xfc;
      zub_addr_from_ipv6_bytes(&a, v6);
    }
    false_pos += address_set_probably_contains(set, &a);
  }
  EXPECT_LT(false_pos, kTrials / 100);

  bloomfilt_free(set);
  networkstatus_vote_free(ns);
}

TEST(AddressSet, FamiliesAndHostOrder)
{
  address_set_t *set = address_set_new(1000);
  const zub_addr_t v4 = addr("192.0.2.7");
  const zub_addr_t v6 = addr("2001:db8::7");
  const zub_addr_t mapped = addr("::ffff:192.0.2.7");
  EXPECT_FALSE(address_set_probably_contains(set, &v4));
  address_set_add_ipv4h(set, 0xc0000207);
  EXPECT_TRUE(address_set_probably_contains(set, &v4));
  // An IPv4 address and its mapped IPv6 form hash different bytes.
  EXPECT_FALSE(address_set_probably_contains(set, &mapped));
  EXPECT_FALSE(address_set_probably_contains(set, &v6));
  address_set_add(set, &v6);
  EXPECT_TRUE(address_set_probably_contains(set, &v6));

  zub_addr_t unspec;
  zub_addr_make_unspec(&unspec);
  address_set_add(set, &unspec);
  EXPECT_TRUE(address_set_probably_contains(set, &unspec));
  bloomfilt_free(set);
  EXPECT_EQ(set, nullptr);
  bloomfilt_free(set);
}

// Each set draws its own keys, so the bits one address sets differ from set
// to set: otherwise a peer could search out addresses that collide with
// relays once and use them everywhere.
TEST(AddressSet, KeysDifferPerSet)
{
  address_set_t *a = address_set_new(100);
  address_set_t *b = address_set_new(100);
  EXPECT_NE(memcmp(a->key, b->key, sizeof(a->key)), 0);
  bloomfilt_free(a);
  bloomfilt_free(b);
}

}  // namespace
