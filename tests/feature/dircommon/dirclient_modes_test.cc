// How the process takes part in directory traffic: one table over option
// sets and the relay's own state (address, exit policy, descriptor,
// dormancy), as the hooks report it.
#include "feature/dircommon/dirclient_modes.h"

#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "support/hooks.h"
#include "support/options.h"

namespace {

// The relay's own state as the predicates' hooks answer it.
struct Relay {
  int address_known = 1;
  int reject_star = 1;   // 1, 0, or -1 without a descriptor
  int tunnelled = -1;    // 1, 0, or -1 without a descriptor
  int dormant = 0;
  int advertised = 0;
};
Relay relay_state;

struct Case {
  const char *what;
  const char *zubrc;
  bool or_port;
  bool dir_port;
  Relay relay;
  // Role predicates, then the directory predicates.
  int server, dir_server;
  int from_authorities, later, unknown_certs, caches, begindir, too_idle;
};

TEST(DirclientModes, RulesOverOptionsAndRelayState)
{
  HookRestore<dirclient_modes_hooks_t> restore(dirclient_modes_hooks());
  dirclient_modes_hooks_t *h = dirclient_modes_hooks();
  h->router_pick_published_address = [](const or_options_t *, uint32_t *addr_out) {
    *addr_out = relay_state.address_known ? 0x7f000001 : 0;
    return relay_state.address_known ? 0 : -1;
  };
  h->router_my_exit_policy_is_reject_star = [] { return relay_state.reject_star; };
  h->router_my_descriptor_supports_tunnelled_dir_requests = [] { return relay_state.tunnelled; };
  h->rep_hist_circbuilding_dormant = [](time_t) { return relay_state.dormant; };

  // Relay states: published with a descriptor offering tunnelled requests,
  // one built without them, one not built yet, one whose address is
  // unknown; an exit (not reject-all) refusing unknown relays.
  const Relay none;
  const Relay dormant{1, 1, -1, 1, 0};
  const Relay published{1, 1, 1, 0, 1};
  const Relay no_tunnel{1, 1, 0, 0, 1};
  const Relay unbuilt{1, -1, -1, 0, 1};
  const Relay no_address{0, 1, -1, 0, 0};
  const Relay exit{1, 0, 0, 0, 1};
  const Relay exit_unpublished{1, 0, 0, 0, 0};
  const char *authority = "AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\n";
  const Case cases[] = {
      // what, zubrc, ORPort, DirPort, relay, server, dir server,
      //   from authorities, later, unknown certs, caches, begindir, too idle
      {"client", "", false, false, none, 0, 0, 0, 0, 0, 0, 0, 0},
      {"client, FetchDirInfoEarly", "FetchDirInfoEarly 1", false, false, none, 0, 0,
       1, 0, 0, 0, 0, 0},
      {"client, dormant", "", false, false, dormant, 0, 0, 0, 0, 0, 0, 0, 1},
      {"client, dormant, FetchUselessDescriptors", "FetchUselessDescriptors 1", false, false,
       dormant, 0, 0, 0, 0, 0, 0, 0, 0},
      {"bridge user", "UseBridges 1", false, false, none, 0, 0, 0, 1, 0, 0, 0, 0},
      {"ClientOnly with an ORPort", "ClientOnly 1", true, false, published, 0, 0,
       0, 0, 0, 0, 0, 0},
      {"relay, not published", "", true, false, none, 1, 1, 0, 0, 1, 1, 1, 0},
      {"relay, no descriptor yet", "", true, false, unbuilt, 1, 1, 0, 0, 1, 1, 1, 0},
      {"relay, published", "", true, false, published, 1, 1, 1, 0, 1, 1, 1, 0},
      {"relay, dormant", "", true, false, {1, 1, 1, 1, 1}, 1, 1, 1, 0, 1, 1, 1, 0},
      {"relay without tunnelled requests", "", true, false, no_tunnel, 1, 1,
       0, 0, 1, 1, 1, 0},
      {"relay, exit refusing unknown", "RefuseUnknownExits 1", true, false, exit, 1, 1,
       1, 0, 1, 1, 1, 0},
      {"relay, exit not refusing", "RefuseUnknownExits 0", true, false, exit, 1, 1,
       0, 0, 1, 1, 1, 0},
      {"relay, address unknown", "", true, false, no_address, 1, 1, 1, 0, 1, 1, 1, 0},
      {"no cache, exit refusing unknown", "DirCache 0\nRefuseUnknownExits 1", true, false, exit,
       1, 0, 1, 0, 0, 1, 0, 0},
      {"no cache, exit, unpublished", "DirCache 0\nRefuseUnknownExits 1", true, false,
       exit_unpublished, 1, 0, 0, 0, 0, 0, 0, 0},
      {"no cache, reject-all", "DirCache 0", true, false, published, 1, 0, 0, 0, 0, 0, 0, 0},
      {"DirPort without ORPort", "", false, true, none, 0, 1, 0, 0, 1, 1, 1, 0},
      {"bridge relay", "BridgeRelay 1", true, false, published, 1, 1, 0, 0, 1, 1, 1, 0},
      {"bridge relay, address unknown", "BridgeRelay 1", true, false, no_address, 1, 1,
       0, 0, 1, 1, 1, 0},
      {"bridge relay without cache", "BridgeRelay 1\nDirCache 0", true, false, no_address, 1, 0,
       0, 0, 1, 1, 1, 0},
      {"bridge relay, FetchDirInfoEarly", "BridgeRelay 1\nFetchDirInfoEarly 1", true, false,
       published, 1, 1, 1, 0, 1, 1, 1, 0},
      {"authority", authority, true, true, published, 1, 1, 1, 0, 1, 1, 1, 0},
      {"authority, no descriptor yet", authority, true, true, unbuilt, 1, 1, 0, 0, 1, 1, 1, 0},
  };
  ScopedOptions options;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    or_options_t *o = options.use(c.zubrc);
    o->ORPort_set = c.or_port;
    o->DirPort_set = c.dir_port;
    relay_state = c.relay;
    set_server_advertised(c.relay.advertised);
    EXPECT_EQ(server_mode(o), c.server);
    EXPECT_EQ(dir_server_mode(o), c.dir_server);
    EXPECT_EQ(directory_fetches_from_authorities(o), c.from_authorities);
    EXPECT_EQ(directory_fetches_dir_info_early(o), c.from_authorities);
    EXPECT_EQ(directory_fetches_dir_info_later(o), c.later);
    EXPECT_EQ(directory_caches_unknown_auth_certs(o), c.unknown_certs);
    EXPECT_EQ(directory_caches_dir_info(o), c.caches);
    EXPECT_EQ(directory_permits_begindir_requests(o), c.begindir);
    EXPECT_EQ(directory_too_idle_to_fetch_descriptors(o, 1700000000), c.too_idle);
  }
  set_server_advertised(0);
}

}  // namespace
