#pragma once
// A relay whose own descriptor the tests build: its address, ORPort and
// resolver state come from `sources`, the rest from the options and the
// keys init_keys makes in the fixture's directory.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/relay_fixture.h"
#include "feature/relay/router.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/hooks.h"

inline constexpr uint32_t OUR_ADDR = 0x7f000002;  // 127.0.0.2

// What the configuration and the resolver tell the descriptor builder.
struct Sources {
  uint32_t addr = OUR_ADDR;
  int or_port = 9001;
  int dns_failed = 0;
  int resolves = 0;
};
inline Sources sources;

class OwnDescriptor : public RelayFixture {
 protected:
  void SetUp() override
  {
    RelayFixture::SetUp();
    sources = Sources{};
    router_hooks_t *r = router_hooks();
    r->get_last_resolved_addr = [] { return uint32_t(0); };
    r->resolve_my_address = [](int, const or_options_t *, uint32_t *addr_out, const char **,
                               char **) {
      ++sources.resolves;
      *addr_out = sources.addr;
      return sources.addr ? 0 : -1;
    };
    r->get_first_advertised_port_by_type_af = [](int type, int family) {
      return type == CONN_TYPE_OR_LISTENER && family == AF_INET ? sources.or_port : 0;
    };
    r->get_configured_ports = []() -> smartlist_t * { return nullptr; };
    r->dns_seems_to_be_broken = [] { return 0; };
    r->has_dns_init_failed = [] { return sources.dns_failed; };
    r->port_exists_by_type_addr32h_port = [](int, uint32_t, int, int) { return 1; };
  }

  // A relay with `text` on top of an exit policy of its own, and its keys.
  void relay(const std::string &text)
  {
    use_options("Nickname keytest\nExitPolicyRejectPrivate 0\n" + text);
    ASSERT_EQ(init_keys(), 0);
  }

  static int compare(const char *addr, uint16_t port)
  {
    zub_addr_t a;
    EXPECT_GE(zub_addr_parse(&a, addr), 0) << addr;
    return router_compare_to_my_exit_policy(&a, port);
  }

  static std::string policy_text()
  {
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
      return "(none)";
    char *text = router_dump_exit_policy_to_string(me, 1, 1);
    std::string out = text ? text : "(unprintable)";
    zub_free(text);
    return out;
  }

  HookRestore<router_hooks_t> restore_{router_hooks()};
};

