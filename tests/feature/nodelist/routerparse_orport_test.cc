/*
 * Checks how a single IPv6 address and port are picked out of or-address items, at two levels. One
 * test tokenizes whole documents and searches the token list; the other feeds bare strings to the
 * single-item reader and uses the general pattern parser as its reference.
 */
#include <gtest/gtest.h>

#include <string>

#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"

namespace {

TEST(OrAddress, FirstSingleIpv6AddressAndPort)
{
  // At least one or-address line is required and there is no upper limit, so a case can place
  // unsuitable lines before the one that should be found.
  const token_rule_t table[] = {
      {"or-address", K_OR_ADDRESS, 1, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
      TOKEN_RULE_END};
  // Unsuitable items are skipped, not fatal: an IPv4 address or a /64 network is passed over for a
  // later line, while a range such as 80-81 names no single port.
  const struct {
    const char *doc;
    int found;
    const char *addr;
    uint16_t port;
  } cases[] = {
      {"or-address [2001:db8::1]:9001\n", 1, "2001:db8::1", 9001},
      {"or-address 1.2.3.4:9001\nor-address [2001:db8::2]:443\n", 1, "2001:db8::2", 443},
      {"or-address [2001:db8::/64]:9001\nor-address [2001:db8::3]:80\n", 1, "2001:db8::3", 80},
      {"or-address [2001:db8::1]:80-81\n", 0, nullptr, 0},
      {"or-address 1.2.3.4:9001\n", 0, nullptr, 0},
      {"or-address nonsense\n", 0, nullptr, 0},
  };
  for (const auto &t : cases) {
    memarea_t *area = memarea_new();
    smartlist_t *toks = smartlist_new();
    ASSERT_EQ(tokenize_string(area, t.doc, nullptr, toks, table, 0), 0) << t.doc;
    zub_addr_t a;
    uint16_t port = 0;
    EXPECT_EQ(find_single_ipv6_orport(toks, &a, &port), t.found) << t.doc;
    // Address and port are compared only on success; otherwise the address variable may never have
    // been filled in.
    if (t.found) {
      zub_addr_t want;
      ASSERT_EQ(zub_addr_parse(&want, t.addr), AF_INET6);
      EXPECT_EQ(zub_addr_compare(&a, &want, CMP_EXACT), 0) << t.doc;
      EXPECT_EQ(port, t.port);
    }
    // The tokens are cleared before the list that holds them is freed and the area given to the
    // tokenizer is dropped.
    SMARTLIST_FOREACH(toks, directory_token_t *, tok, token_clear(tok));
    smartlist_free(toks);
    memarea_drop_all(area);
  }
}

// An item of the plain "[address]:port" shape is read without the general
// pattern reader: over items of that shape and near it, the answer is the
// general reader's, address and port included.
TEST(OrAddress, OneItemReadAsThePatternReaderReadsIt)
{
  // The text between the brackets is 73 characters, longer than any normal written IPv6 address,
  // to exercise the reader's length handling.
  const std::string long_inner = "[" + std::string(70, '0') + "::1]:80";
  const char *const items[] = {
      "[2001:db8::1]:9001", "[::1]:1", "[::1]:65535", "[::1]:65536", "[::1]:0", "[::1]:00080",
      "[::1]:000080", "[::ffff:1.2.3.4]:9001", "[1.2.3.4]:80", "[::1]", "[::1]:", "[::1]:80-80",
      "[::1]:80-81", "[::1]/128:80", "[::1]/64:80", "[::1]:*", "[2001:db8::1:9001",
      "[2001:db8:0:0:0:0:0:1]:9001", "[::1]:+80", "[ ::1]:80", "[::1]:80 ", "[::1]x80", "[]:80",
      "[::1]]:80", "[::1]:8a", "[*]:80", "1.2.3.4:80", "::1", long_inner.c_str(),
  };
  for (const char *item : items) {
    SCOPED_TRACE(item);
    zub_addr_t want;
    maskbits_t bits = 0;
    uint16_t lo = 0, hi = 0;
    // The reference counts as a single address and port only if all three hold: IPv6, a full
    // 128-bit mask, and equal port ends. A range parsed as 80 to 81 fails the last one. The mask
    // and ports are looked at only once the family matches.
    const bool general = zub_addr_parse_mask_ports(item, 0, &want, &bits, &lo, &hi) == AF_INET6 &&
                         bits == 128 && lo == hi;
    zub_addr_t got;
    uint16_t port = 0;
    ASSERT_EQ(read_single_ipv6_orport(item, &got, &port), general ? 1 : 0);
    if (general) {
      EXPECT_EQ(zub_addr_compare(&got, &want, CMP_EXACT), 0);
      EXPECT_EQ(port, lo);
    }
  }
}

}  // namespace
