#pragma once
// A relay's option set over a private data directory, with the key module's
// state freed after each test, and consensus parameters installed on
// demand.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/smartlist.h"
#include "lib/wallclock/wallclock.h"
#include "support/options.h"
#include "support/temp_dir.h"

class RelayFixture : public ::testing::Test {
 protected:
  // A Thursday well after the epoch; every test's clock starts here.
  static constexpr time_t T0 = 1700000000;

  void SetUp() override
  {
    update_approx_time(T0);
    use_options("Nickname keytest\n");
  }

  void TearDown() override
  {
    set_consensus_params({});
    routerkeys_free_all();
    router_free_all();
    release_lockfile();
    config_replace_global_options(nullptr);
  }

  // Installs the defaults with `text` on top as a relay (or, with
  // `relay` false, a client) whose directories lie in the fixture's.
  or_options_t *use_options(const std::string &text, bool relay = true)
  {
    options_ptr o = options_from(text);
    zub_free(o->DataDirectory);
    zub_free(o->KeyDirectory);
    o->DataDirectory = zub_strdup(data_dir().c_str());
    o->KeyDirectory = zub_strdup(key_dir().c_str());
    o->ORPort_set = relay ? 1 : 0;
    config_replace_global_options(o.release());
    return get_options_mutable();
  }

  std::string data_dir() const { return dir_.path("data"); }
  std::string key_dir() const { return dir_.path("data/keys"); }
  std::string key_file(const std::string &name) const { return key_dir() + "/" + name; }
  std::string data_file(const std::string &name) const { return data_dir() + "/" + name; }

  static bool exists(const std::string &path)
  {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // The contents of a file; "(directory)" for a directory.
  static std::string read(const std::string &path)
  {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return "(directory)";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string &path, const std::string &text)
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // A consensus of each flavour carrying `params` ("name=value"); none
  // for an empty list.
  static void set_consensus_params(std::initializer_list<const char *> params)
  {
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
    if (params.size() == 0)
      return;
    for (networkstatus_t **slot : {&current_ns_consensus, &current_md_consensus}) {
      auto *ns = zub_new_zero<networkstatus_t>();
      ns->type = NS_TYPE_CONSENSUS;
      ns->net_params = smartlist_new();
      for (const char *p : params)
        smartlist_add_strdup(ns->net_params, p);
      *slot = ns;
    }
  }

 private:
  TempDir dir_;
};
