#pragma once
// A voting authority in memory for the admission and reachability tests: a
// private data directory, an empty router list and node list, no pins, no
// approved routers, the clock at the real time, and test links recorded
// instead of opened. Descriptors come from the document generator, signed
// when the test makes them.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/reachability.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

// One test link the authority asked for.
struct TestLink {
  std::string addr;  // as fmt_addr gives it
  uint16_t port;
  std::string id;  // 20 bytes
  std::string ed;  // 32 bytes, or empty
};

inline std::vector<TestLink> &recorded_links()
{
  static std::vector<TestLink> links;
  return links;
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    now_ = time(nullptr);
    update_approx_time(now_);
    or_options_t *o = get_options_mutable();
    saved_ = *o;
    o->DataDirectory = zub_strdup(dir_.root().c_str());
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    o->AuthoritativeDir = o->V3AuthoritativeDir = 1;
    o->BridgeAuthoritativeDir = 0;
    // The generated relays sit on loopback.
    o->DirAllowPrivateAddresses = 1;
    o->AuthDirPinKeys = 1;
    o->AuthDirTestEd25519LinkKeys = 1;
    o->AuthDirHasIPv6Connectivity = 0;
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    reset_state();
    recorded_links().clear();
    reachability_hooks()->channel_tls_connect = [](const zub_addr_t *addr, uint16_t port,
                                                   const char *id,
                                                   const ed25519_public_key_t *ed) -> channel_t * {
      recorded_links().push_back(
          {fmt_addr(addr), port, std::string(id, 20),
           ed ? std::string(reinterpret_cast<const char *>(ed->pubkey), 32) : std::string()});
      return nullptr;
    };
  }
  void TearDown() override
  {
    reset_state();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    zub_free(o->DataDirectory);
    zub_free(o->CacheDirectory);
    *o = saved_;
  }
  void reset_state()
  {
    routerlist_free_all();
    nodelist_free_all();
    keypin_close_journal();
    keypin_clear();
    dirserv_free_fingerprint_list();
    rep_hist_stability_reset();
    reachability_hooks_reset();
  }

  // Relay i's descriptor, published ten minutes ago, changed by `tweak`.
  std::string desc(int relay, const std::function<void(dirgen::DescLayout &)> &tweak = {}) const
  {
    dirgen::DescLayout l;
    l.relay = relay;
    l.published = now_ - 600;
    if (tweak)
      tweak(l);
    return dirgen::server_descriptor(l);
  }

  struct Upload {
    was_router_added_t r;
    std::string msg;
  };
  Upload upload(const std::string &body, const char *source = "127.0.0.9")
  {
    const char *msg = "[None]";
    const was_router_added_t r = dirserv_add_multiple_descriptors(
        body.data(), body.size(), ROUTER_PURPOSE_GENERAL, source, &msg);
    return {r, msg ? msg : "(null)"};
  }

  void write_approved(const std::string &text) const
  {
    std::ofstream out(dir_.path("approved-routers"));
    out << text;
  }

  time_t now_ = 0;
  TempDir dir_;
  or_options_t saved_;
  HookRestore<reachability_hooks_t> restore_reach_{reachability_hooks()};
};
