#pragma once
// A node list of generated guard-flagged relays, an option set and a clock,
// for the guard tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus_nodes.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/options.h"

// 2026-01-01 00:00:00 UTC, the generated consensus's valid-after.
constexpr time_t kValidAfter = 1767225600;

class GuardTest : public ::testing::Test {
 protected:
  HookRestore<entrynodes_hooks_t> restore_hooks_{entrynodes_hooks()};
  static inline std::vector<time_t> dirty_marks;

  void SetUp() override
  {
    drop_all();
    use_options("");
    dirty_marks.clear();
    static or_state_t *const fake_state = reinterpret_cast<or_state_t *>(&dirty_marks);
    entrynodes_hooks()->or_state_loaded = [] { return 1; };
    entrynodes_hooks()->get_or_state = [] { return fake_state; };
    entrynodes_hooks()->or_state_mark_dirty = [](or_state_t *, time_t when) {
      dirty_marks.push_back(when);
    };
    update_approx_time(kValidAfter + 60);
  }
  void TearDown() override
  {
    drop_all();
    config_replace_global_options(default_options().release());
  }
  void drop_all()
  {
    entry_guards_free_all();
    nodelist_free_all();
    networkstatus_free_all();
    for (routerinfo_t *ri : ris_)
      routerinfo_free(ri);
    ris_.clear();
  }
  // Microdescriptors off: a node has a usable descriptor exactly when it
  // has a router descriptor (give_descriptor).
  void use_options(const std::string &text)
  {
    config_replace_global_options(options_from("UseMicrodescriptors 0\n" + text).release());
    // Validation derives it from UseEntryGuards_option; these records skip it.
    get_options_mutable()->UseEntryGuards = 1;
  }

  // `n` relays; all but those in `not_guards` are flagged to be possible
  // guards. Each sits in its own /16.
  static std::vector<dirgen::Entry> guard_relays(int n, const std::vector<int> &not_guards = {})
  {
    std::vector<dirgen::Entry> relays = dirgen::relays(n);
    for (int i = 0; i < n; ++i) {
      relays[i].ipv4 = "127." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".1";
      relays[i].flags = {"Fast", "Guard", "Running", "Stable", "V2Dir", "Valid"};
    }
    for (int i : not_guards)
      relays[i].flags = {"Fast", "Running", "Stable", "V2Dir", "Valid"};
    return relays;
  }
  // Installs a live consensus of `relays` with the parameters `params`
  // (sorted "k=v" words), valid from `valid_after`.
  void install(const std::vector<dirgen::Entry> &relays, std::vector<std::string> params = {},
               time_t valid_after = kValidAfter)
  {
    relays_ = relays;
    networkstatus_vote_free(current_ns_consensus);
    dirgen::NsLayout layout;
    layout.valid_after = valid_after;
    if (!params.empty())
      layout.params = params;
    ASSERT_NE(install_consensus_nodes(relays, layout), nullptr);
  }
  const node_t *node(int i) const { return node_get_by_id(relays_[i].identity.data()); }
  const uint8_t *id(int i) const
  {
    return reinterpret_cast<const uint8_t *>(relays_[i].identity.data());
  }
  void give_descriptor(int i)
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, relays_[i].identity.data(), DIGEST_LEN);
    ri->nickname = zub_strdup(relays_[i].nickname.c_str());
    zub_addr_t a;
    zub_addr_parse(&a, relays_[i].ipv4.c_str());
    ri->addr = zub_addr_to_ipv4h(&a);
    ri->or_port = 9001;
    routerinfo_t *old = nullptr;
    nodelist_set_routerinfo(ri, &old);
    ris_.push_back(ri);
  }
  void give_descriptors()
  {
    for (size_t i = 0; i < relays_.size(); ++i)
      give_descriptor(static_cast<int>(i));
  }
  // A fresh context, outside the list of contexts, freed by the caller.
  static guard_selection_t *new_context(guard_selection_type_t type)
  {
    return guard_selection_new(type == GS_TYPE_RESTRICTED ? "restricted" : "default", type);
  }
  entry_guard_t *add(guard_selection_t *gs, int i) { return entry_guard_add_to_sample(gs, node(i)); }

  std::vector<dirgen::Entry> relays_;
  std::vector<routerinfo_t *> ris_;
};
