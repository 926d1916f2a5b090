// Paths inside the option directories, cookie files, and the small
// option-derived figures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/config_load.h"
#include "app/config/config_services.h"
#include "feature/nodelist/routerset.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/options.h"

namespace {

std::string take(char *s)
{
  std::string r = s ? s : "<null>";
  zub_free(s);
  return r;
}

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DirPaths, Forms)
{
  options_ptr o = default_options();
  o->DataDirectory = zub_strdup("/data");
  o->CacheDirectory = zub_strdup("/cache");
  o->KeyDirectory = zub_strdup("/data/keys");
  struct {
    directory_root_t root;
    const char *sub1, *sub2, *suffix, *expected;
  } cases[] = {
      {DIRROOT_DATADIR, "keys", "secret_id_key", nullptr, "/data/keys/secret_id_key"},
      {DIRROOT_DATADIR, nullptr, nullptr, ".tmp", "/data.tmp"},
      {DIRROOT_DATADIR, nullptr, nullptr, nullptr, "/data"},
      {DIRROOT_DATADIR, "state", nullptr, ".tmp", "/data/state.tmp"},
      {DIRROOT_CACHEDIR, "cached-certs", nullptr, nullptr, "/cache/cached-certs"},
      {DIRROOT_KEYDIR, "ed25519_signing_cert", nullptr, "", "/data/keys/ed25519_signing_cert"},
      {DIRROOT_DATADIR, "stats", "dirreq-stats", ".tmp", "/data/stats/dirreq-stats.tmp"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(options_get_dir_fname2_suffix(o.get(), c.root, c.sub1, c.sub2, c.suffix)),
              c.expected);
}

TEST(DirPathsDeathTest, Misuse)
{
  options_ptr o = default_options();
  o->DataDirectory = zub_strdup("/data");
  EXPECT_DEATH(zub_free_(options_get_dir_fname2_suffix(o.get(), DIRROOT_DATADIR, nullptr, "x",
                                                      nullptr)),
               "");
  EXPECT_DEATH(zub_free_(options_get_cachedir_fname(o.get(), "x")), "");
  EXPECT_DEATH(zub_free_(options_get_datadir_fname(nullptr, "x")), "");
}

class CookieFile : public ::testing::Test {
 protected:
  void TearDown() override { zub_free(cookie_); }
  mode_t mode_of(const std::string &p)
  {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  TempDir tmp_;
  uint8_t *cookie_ = nullptr;
  int is_set_ = 0;
};

TEST_F(CookieFile, HeaderAndCookieWrittenOnce)
{
  for (int group_readable : {0, 1}) {
    const std::string path = tmp_.path("cookie" + std::to_string(group_readable));
    is_set_ = 0;
    ASSERT_EQ(init_cookie_authentication(path.c_str(), "! Header !\n", 32, group_readable,
                                         &cookie_, &is_set_),
              0);
    EXPECT_EQ(is_set_, 1);
    const std::string body = slurp(path);
    ASSERT_EQ(body.size(), 11u + 32u);
    EXPECT_EQ(body.substr(0, 11), "! Header !\n");
    EXPECT_EQ(memcmp(body.data() + 11, cookie_, 32), 0);
    EXPECT_EQ(mode_of(path), group_readable ? 0640u : 0600u);

    // With the flag set, nothing is drawn or written again.
    const uint8_t *kept = cookie_;
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(init_cookie_authentication(path.c_str(), "! Header !\n", 32, group_readable,
                                         &cookie_, &is_set_),
              0);
    EXPECT_EQ(cookie_, kept);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

TEST_F(CookieFile, LinksAreReplacedNotFollowed)
{
  const std::string victim = tmp_.path("victim"), path = tmp_.path("cookie");
  { std::ofstream(victim) << "keep me"; }
  for (const std::string &link : {path, path + ".tmp"}) {
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    is_set_ = 0;
    ASSERT_EQ(init_cookie_authentication(path.c_str(), "", 32, 0, &cookie_, &is_set_), 0);
    EXPECT_EQ(slurp(victim), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(path).size(), 32u);
  }
}

TEST_F(CookieFile, WriteFailure)
{
  LogCapture log(LOG_WARN);
  const std::string path = tmp_.path("no/such/dir/cookie");
  EXPECT_EQ(init_cookie_authentication(path.c_str(), "h", 32, 0, &cookie_, &is_set_), -1);
  EXPECT_EQ(is_set_, 0);
  EXPECT_TRUE(log.contains("Error writing auth cookie to \"" + path + "\"."));
}

mode_t dir_mode(const std::string &p)
{
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return 0;
  return st.st_mode & 07777;
}

TEST(DataDirectories, SubdirsFilesAndKeys)
{
  config_free_all();
  TempDir tmp;
  const std::string data = tmp.path("data");
  for (int group_readable : {0, 1}) {
    const std::string data = tmp.path("made" + std::to_string(group_readable));
    const std::string text = "DataDirectory " + data + "\nDataDirectoryGroupReadable " +
                             std::to_string(group_readable) + "\n";
    char *msg = nullptr;
    ASSERT_EQ(options_init_from_string("", text.c_str(), CMD_VERIFY_CONFIG, nullptr, &msg),
              SETOPT_OK);
    ASSERT_EQ(create_keys_directory(get_options()), 0);
    EXPECT_EQ(dir_mode(data), group_readable ? 0750u : 0700u);
    EXPECT_EQ(dir_mode(data + "/keys"), 0700u);
    config_free_all();
  }
  char *msg = nullptr;
  ASSERT_EQ(options_init_from_string("", ("DataDirectory " + data + "\n").c_str(),
                                     CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK);
  ASSERT_EQ(create_keys_directory(get_options()), 0);
  ASSERT_EQ(check_or_create_data_subdir("stats"), 0);
  EXPECT_EQ(dir_mode(data + "/stats"), 0700u);
  ASSERT_EQ(write_to_data_subdir("stats", "dirreq-stats", "dirreq-stats-end x\n", nullptr), 0);
  EXPECT_EQ(slurp(data + "/stats/dirreq-stats"), "dirreq-stats-end x\n");
  {
    LogCapture log(LOG_WARN);
    EXPECT_EQ(write_to_data_subdir("missing", "f", "x", "the test file"), -1);
    EXPECT_TRUE(log.contains("Unable to write the test file to disk!"));
    // A plain file where the subdirectory should be.
    { std::ofstream(data + "/blocked") << "x"; }
    EXPECT_EQ(check_or_create_data_subdir("blocked"), -1);
    EXPECT_TRUE(log.contains("Unable to create blocked/ directory!"));
  }
  config_free_all();
}

TEST(OptionFigures, BandwidthAndCpus)
{
  options_ptr o = default_options();
  struct {
    uint64_t rate, max_adv, relay_rate, burst, relay_burst;
    uint32_t eff_rate, eff_burst;
  } cases[] = {
      {1ull << 30, 500 * 1024, 0, 1ull << 30, 0, 512000, 1u << 30},
      {1000, 2000, 500, 4000, 3000, 500, 3000},
      {1000, 2000, 1500, 4000, 5000, 1000, 4000},
  };
  for (const auto &c : cases) {
    o->BandwidthRate = c.rate;
    o->MaxAdvertisedBandwidth = c.max_adv;
    o->RelayBandwidthRate = c.relay_rate;
    o->BandwidthBurst = c.burst;
    o->RelayBandwidthBurst = c.relay_burst;
    EXPECT_EQ(get_effective_bwrate(o.get()), c.eff_rate);
    EXPECT_EQ(get_effective_bwburst(o.get()), c.eff_burst);
  }
  o->NumCPUs = 3;
  EXPECT_EQ(get_num_cpus(o.get()), 3);
  o->NumCPUs = 0;
  EXPECT_GE(get_num_cpus(o.get()), 1);
}

TEST(OptionFigures, GeoipNeedAndClientPorts)
{
  options_ptr o = default_options();
  const char *reason = "unset";
  EXPECT_EQ(options_need_geoip_info(o.get(), &reason), 0);
  EXPECT_EQ(reason, nullptr);
  o->BridgeRelay = 1;
  o->BridgeRecordUsageByCountry = 1;
  EXPECT_EQ(options_need_geoip_info(o.get(), &reason), 1);
  EXPECT_NE(strstr(reason, "as a bridge"), nullptr);
  o->ExcludeNodes = routerset_new();
  routerset_parse(o->ExcludeNodes, "{cc}", "test");
  EXPECT_EQ(options_need_geoip_info(o.get(), &reason), 1);
  EXPECT_NE(strstr(reason, "certain countries"), nullptr);

  EXPECT_EQ(options_any_client_port_set(o.get()), 0);
  o->ORPort_set = o->ControlPort_set = o->DirPort_set = o->ExtORPort_set = 1;
  EXPECT_EQ(options_any_client_port_set(o.get()), 0);
  o->HTTPTunnelPort_set = 1;
  EXPECT_EQ(options_any_client_port_set(o.get()), 1);
}

TEST(Versions, Forms)
{
  const std::string full = get_version(), short_v = get_short_version();
  EXPECT_EQ(full.rfind(short_v + " (git-", 0), 0u);
  EXPECT_EQ(full.size(), short_v.size() + strlen(" (git-)") + 16);
  config_free_all();
  EXPECT_EQ(get_version(), full);
}

}  // namespace
