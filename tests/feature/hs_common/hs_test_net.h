#pragma once
// A network of onion-service directories for tests: a microdescriptor
// consensus of generated relays, each with the HSDir flag and a
// microdescriptor naming a random Ed25519 identity, installed as the live
// consensus with its node list. Everything is freed when the fixture goes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "hs_test_util.h"

struct HsRelay {
  dirgen::Entry entry;
  std::string ed_pk;  // 32 bytes
  std::string md;     // its microdescriptor text
  bool with_md = true;
};

class HsNet {
 public:
  HsNet()
  {
    reset();
    saved_md_ = get_options_mutable()->UseMicrodescriptors;
    get_options_mutable()->UseMicrodescriptors = 1;
  }
  ~HsNet()
  {
    reset();
    get_options_mutable()->UseMicrodescriptors = saved_md_;
  }
  HsNet(const HsNet &) = delete;
  HsNet &operator=(const HsNet &) = delete;

  // n directories with identities and Ed25519 keys from `rng`.
  static std::vector<HsRelay> relays(int n, std::mt19937_64 &rng)
  {
    std::vector<HsRelay> out;
    std::vector<dirgen::Entry> entries = dirgen::relays(n, uint32_t(rng()));
    for (int i = 0; i < n; ++i) {
      HsRelay r;
      r.entry = entries[i];
      r.entry.flags = {"Fast", "HSDir", "Running", "Valid"};
      r.entry.protocols = "HSDir=1-2 Link=1-5 Relay=1-4";
      r.ed_pk = hstest::random_bytes(rng, 32);
      dirgen::MdLayout md;
      md.relay = i % 2;  // only the onion key comes from it
      md.ed25519 = false;
      md.extra = {"id ed25519 " + dirgen::b64_nopad(r.ed_pk)};
      r.md = dirgen::microdescriptor(md);
      r.entry.md_digest = dirgen::sha256(r.md);
      out.push_back(r);
    }
    return out;
  }

  // Makes a consensus of `relays` laid out as `layout` says otherwise the
  // live one (the clock a minute into it), with the node list and the
  // microdescriptors of those that have one.
  networkstatus_t *install(const std::vector<HsRelay> &relays, dirgen::NsLayout layout)
  {
    layout.microdesc = true;
    layout.entries.clear();
    std::string mds;
    for (const HsRelay &r : relays) {
      layout.entries.push_back(r.entry);
      // One without its microdescriptor names one nobody has.
      if (r.with_md)
        mds += r.md;
      else
        layout.entries.back().md_digest = dirgen::sha256(r.md + "missing");
    }
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
    EXPECT_NE(ns, nullptr);
    if (!ns)
      return nullptr;
    networkstatus_vote_free(current_md_consensus);
    current_md_consensus = ns;
    update_approx_time(layout.valid_after + 60);
    nodelist_set_consensus(ns);
    if (!mds.empty()) {
      smartlist_t *added = microdescs_add_to_cache(get_microdesc_cache(), mds.c_str(), nullptr,
                                                   SAVED_NOWHERE, 1, -1, nullptr);
      smartlist_free(added);
    }
    for (const HsRelay &r : relays) {
      const node_t *n = node(r);
      EXPECT_TRUE(n && (n->md != nullptr) == r.with_md) << r.entry.nickname;
    }
    return ns;
  }

  static const node_t *node(const HsRelay &r) { return node_get_by_id(r.entry.identity.data()); }

  static void reset()
  {
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_free_all();
  }

 private:
  int saved_md_ = 0;
};
