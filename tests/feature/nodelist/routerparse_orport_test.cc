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
  const token_rule_t table[] = {
      {"or-address", K_OR_ADDRESS, 1, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
      TOKEN_RULE_END};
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
    if (t.found) {
      zub_addr_t want;
      ASSERT_EQ(zub_addr_parse(&want, t.addr), AF_INET6);
      EXPECT_EQ(zub_addr_compare(&a, &want, CMP_EXACT), 0) << t.doc;
      EXPECT_EQ(port, t.port);
    }
    SMARTLIST_FOREACH(toks, directory_token_t *, tok, token_clear(tok));
    smartlist_free(toks);
    memarea_drop_all(area);
  }
}

}  // namespace
