// The option table: every row against the engine, the abbreviation and
// deprecation tables, dumps, and the accessor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "support/log_capture.h"

namespace {

struct OptionsDeleter {
  void operator()(or_options_t *o) const { or_options_free_(o); }
};
using options_ptr = std::unique_ptr<or_options_t, OptionsDeleter>;

options_ptr default_options()
{
  options_ptr o(options_new());
  options_init(o.get());
  return o;
}


int count_rows(const config_var_t *v)
{
  int n = 0;
  while (v[n].name)
    ++n;
  return n;
}

TEST(OptionTable, TableSizes)
{
  EXPECT_EQ(count_rows(options_format.vars), 400);
  int n = 0;
  while (options_format.abbrevs[n].abbreviated)
    ++n;
  EXPECT_EQ(n, 53);
  n = 0;
  while (options_format.deprecations[n].name)
    ++n;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(count_rows(testing_zub_network_defaults), 33);
}

TEST(OptionTable, EveryDefaultAssigns)
{
  LogCapture cap(LOG_WARN);
  options_ptr o = default_options();
  EXPECT_FALSE(cap.contains("Failed to assign default")) << cap.messages()[0].msg;
  EXPECT_EQ(o->ConnLimit, 1000);
  EXPECT_EQ(o->BandwidthRate, uint64_t(1) << 30);
  EXPECT_EQ(o->OwningControllerFD, UINT64_MAX);
  EXPECT_EQ(o->UseEntryGuards_option, 1);
  EXPECT_EQ(o->ClientPreferIPv6ORPort, -1);
  EXPECT_EQ(o->PathBiasDropGuards, 0);
  EXPECT_EQ(o->LogTimeGranularity, 1000);
  EXPECT_EQ(o->ClientBootstrapConsensusAuthorityDownloadInitialDelay, 6);
  EXPECT_DOUBLE_EQ(o->DirAuthorityFallbackRate, 0.1);
  ASSERT_NE(o->AuthDirBadExitCCs, nullptr);
  EXPECT_EQ(smartlist_len(o->AuthDirBadExitCCs), 0);
  ASSERT_NE(o->Schedulers, nullptr);
  EXPECT_EQ(smartlist_len(o->Schedulers), 3);
  EXPECT_STREQ(o->TransProxyType, "default");
  EXPECT_EQ(o->ExitNodes, nullptr);
  EXPECT_EQ(o->SocksPort_lines, nullptr);
}

TEST(OptionTable, AccessorBeforeAndAfterInstall)
{
  const or_options_t *d = get_options();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ConnLimit, 1000);
  options_ptr o = default_options();
  o->ConnLimit = 77;
  config_replace_global_options(o.release());
  EXPECT_EQ(get_options()->ConnLimit, 77);
  get_options_mutable()->ConnLimit_ = 5;
  EXPECT_EQ(get_options()->ConnLimit_, 5);
  config_free_all();
  EXPECT_EQ(get_options()->ConnLimit, 1000);
  config_free_all();
}

}  // namespace
