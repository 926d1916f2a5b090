// The run routine inside a test process: the quiet level, and two runs in
// one process that each begin afresh.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/main/run_main.h"
#include "feature/api/zub_api.h"
#include "support/temp_dir.h"

namespace {

struct Args {
  explicit Args(std::vector<std::string> w) : words(std::move(w))
  {
    words.insert(words.begin(), "zub");
    for (auto &s : words)
      ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> words;
  std::vector<char *> ptrs;
};

TEST(RunMain, QuietLevel)
{
  struct {
    std::vector<std::string> words;
    int level;
  } cases[] = {
      {{}, 0},
      {{"--verify-config"}, 0},
      {{"--help"}, 1},
      {{"--version"}, 1},
      {{"--hash-password", "x"}, 1},
      {{"--quiet", "--hush"}, 1},
      {{"--hush", "--quiet"}, 2},
      {{"--dump-config", "short"}, 2},
      {{"--quiet", "--version"}, 2},
      // A missing value does not stop the count.
      {{"--hush", "-f"}, 1},
  };
  for (auto &c : cases) {
    Args a(c.words);
    EXPECT_EQ(quiet_level_from_cmdline(int(a.words.size()), a.ptrs.data()), c.level)
        << (c.words.empty() ? "" : c.words[0]);
  }
}

int run(std::vector<std::string> words, std::string *out)
{
  Args a(std::move(words));
  zub_main_configuration_t *cfg = zub_main_configuration_new();
  zub_main_configuration_set_command_line(cfg, int(a.words.size()), a.ptrs.data());
  testing::internal::CaptureStdout();
  const int r = zub_run_main(cfg);
  *out = testing::internal::GetCapturedStdout();
  zub_main_configuration_free(cfg);
  return r;
}

TEST(RunMain, SecondRunBeginsAfresh)
{
  TempDir tmp;
  const std::string rc = tmp.path("zubrc"), defaults = tmp.path("defaults");
  std::ofstream(rc) << "SocksPort 127.0.0.1:9999\n";
  std::ofstream(defaults) << "";
  const std::vector<std::string> base = {"-f", rc, "--defaults-zubrc", defaults,
                                         "DataDirectory", tmp.path("data")};
  std::string out;

  auto args = base;
  args.insert(args.end(), {"TestingZubNetwork", "1", "DirAuthority",
                           "test orport=5000 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:7000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF",
                           "--dump-config", "full"});
  ASSERT_EQ(run(args, &out), 0);
  EXPECT_NE(out.find("\nV3AuthVotingInterval 300\n"), std::string::npos);
  EXPECT_NE(out.find("\nSocksPort 127.0.0.1:9999\n"), std::string::npos);

  args = base;
  args.insert(args.end(), {"--dump-config", "full"});
  ASSERT_EQ(run(args, &out), 0);
  EXPECT_NE(out.find("\nV3AuthVotingInterval 3600\n"), std::string::npos);

  args = base;
  args.insert(args.end(), {"--dump-config", "wrong"});
  EXPECT_EQ(run(args, &out), -1);
  EXPECT_EQ(out, "");

  EXPECT_EQ(run({"--version"}, &out), 0);
  EXPECT_EQ(out.rfind("Zub version ", 0), 0u);
  EXPECT_EQ(run({"-f"}, &out), -1);
}

}  // namespace
