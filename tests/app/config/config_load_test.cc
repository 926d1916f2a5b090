// Splitting the command line, building the option set from its sources,
// the testing-network defaults, and reading the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_load.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct Line {
  std::string key, value;
  unsigned command;
  bool operator==(const Line &o) const
  {
    return key == o.key && value == o.value && command == o.command;
  }
};

std::vector<Line> to_vector(const config_line_t *l)
{
  std::vector<Line> v;
  for (; l; l = l->next)
    v.push_back({l->key, l->value, l->command});
  return v;
}

// argv with "zub" first, as main gets it.
struct Argv {
  explicit Argv(std::vector<std::string> words) : words_(std::move(words))
  {
    words_.insert(words_.begin(), "zub");
    for (auto &w : words_)
      ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return int(words_.size()); }
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> ptrs_;
};

class ConfigLoad : public ::testing::Test {
 protected:
  // Loading starts fresh: options left running would pin the fixed ones.
  void SetUp() override { config_free_all(); }
  void TearDown() override { config_free_all(); }
};

TEST_F(ConfigLoad, SplitsOptionsAndSwitches)
{
  const unsigned N = CONFIG_LINE_NORMAL, A = CONFIG_LINE_APPEND, C = CONFIG_LINE_CLEAR;
  struct Case {
    std::vector<std::string> words;
    std::vector<Line> options, switches;
  } cases[] = {
      {{"--ORPort", "9001"}, {{"ORPort", "9001", N}}, {}},
      {{"-ORPort", "9001"}, {{"ORPort", "9001", N}}, {}},
      {{"ORPort", "9001"}, {{"ORPort", "9001", N}}, {}},
      {{"--+Log", "info stdout", "--/Log"}, {{"Log", "info stdout", A}, {"Log", "", C}}, {}},
      // Command-line-only abbreviations apply here.
      {{"l", "debug stdout"}, {{"Log", "debug stdout", N}}, {}},
      {{"-f", "rc", "--hush", "SocksPort", "1"},
       {{"SocksPort", "1", N}},
       {{"-f", "rc", N}, {"--hush", "", N}}},
      // An argument is taken even when it looks like another switch.
      {{"--dump-config", "--hush"}, {}, {{"--dump-config", "--hush", N}}},
      {{"--dump-config"}, {}, {{"--dump-config", "", N}}},
      {{"--key-expiration"}, {}, {{"--key-expiration", "", N}}},
  };
  for (auto &c : cases) {
    Argv a(c.words);
    config_line_t *opts = nullptr, *sw = nullptr;
    ASSERT_EQ(config_parse_commandline(a.argc(), a.argv(), 0, &opts, &sw), 0) << c.words[0];
    EXPECT_EQ(to_vector(opts), c.options) << c.words[0];
    EXPECT_EQ(to_vector(sw), c.switches) << c.words[0];
    config_free_lines(opts);
    config_free_lines(sw);
  }
}

TEST_F(ConfigLoad, MissingNecessaryArgument)
{
  for (const char *word : {"-f", "--hash-password", "SocksPort", "--passphrase-fd"}) {
    Argv a({"--hush", word});
    config_line_t *opts = nullptr, *sw = nullptr;
    {
      LogCapture log(LOG_WARN);
      EXPECT_EQ(config_parse_commandline(a.argc(), a.argv(), 0, &opts, &sw), -1);
      EXPECT_TRUE(log.contains(std::string("Command-line option '") + word +
                               "' with no value. Failing."));
    }
    EXPECT_EQ(opts, nullptr);
    EXPECT_EQ(sw, nullptr);
    // Leniently, the value is empty.
    ASSERT_EQ(config_parse_commandline(a.argc(), a.argv(), 1, &opts, &sw), 0);
    const config_line_t *last = opts ? opts : sw->next;
    EXPECT_STREQ(last->value, "");
    config_free_lines(opts);
    config_free_lines(sw);
  }
}

TEST_F(ConfigLoad, SecretsAreNotLogged)
{
  Argv a({"--hash-password", "pw-one", "HashedControlPassword", "pw-two", "BridgePassword",
          "pw-three", "socks5proxypassword", "pw-four", "HidServAuth", "pw-five", "Nickname",
          "visible"});
  config_line_t *opts = nullptr, *sw = nullptr;
  {
    LogCapture log(LOG_DEBUG);
    ASSERT_EQ(config_parse_commandline(a.argc(), a.argv(), 0, &opts, &sw), 0);
    EXPECT_FALSE(log.contains("pw-"));
    EXPECT_EQ(log.count("value '[hidden]'"), 5);
    EXPECT_TRUE(log.contains("command line: parsed keyword 'Nickname', value 'visible'"));
  }
  config_free_lines(opts);
  config_free_lines(sw);
}

TEST_F(ConfigLoad, SourcesInOrderAndMessages)
{
  char *msg = nullptr;
  ASSERT_EQ(options_init_from_string("SocksTimeout 30\nNickname def\n",
                                     "Nickname conf\n", CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK);
  EXPECT_EQ(msg, nullptr);
  const or_options_t *o = get_options();
  EXPECT_STREQ(o->Nickname, "conf");
  EXPECT_EQ(o->SocksTimeout, 30);
  EXPECT_EQ(o->command, CMD_VERIFY_CONFIG);
  // The defaults record comes from the defaults text alone.
  EXPECT_STREQ(config_get_global_default_options()->Nickname, "def");

  struct Failure {
    const char *cf;
    setopt_err_t err;
    const char *msg;
  } failures[] = {
      {"NoSuchOption 1\n", SETOPT_ERR_PARSE,
       "Failed to parse/validate config: Unknown option 'NoSuchOption'.  Failing."},
      {"SocksTimeout soon\n", SETOPT_ERR_PARSE, "Failed to parse/validate config: "},
      {"\"unterminated\n", SETOPT_ERR_PARSE, nullptr},
      // The data directory may not change once options are in force.
      {"DataDirectory /elsewhere\n", SETOPT_ERR_TRANSITION,
       "Failed to parse/validate config: While Zub is running, changing DataDirectory is not "
       "allowed"},
  };
  for (const auto &f : failures) {
    EXPECT_EQ(options_init_from_string(nullptr, f.cf, CMD_VERIFY_CONFIG, nullptr, &msg), f.err)
        << f.cf;
    if (f.msg) {
      ASSERT_NE(msg, nullptr) << f.cf;
      EXPECT_EQ(std::string(msg).rfind(f.msg, 0), 0u) << msg;
    }
    zub_free(msg);
    msg = nullptr;
    EXPECT_STREQ(get_options()->Nickname, "conf") << "old options stay in force";
  }
}

TEST_F(ConfigLoad, EffectiveDirectories)
{
  char *msg = nullptr;
  ASSERT_EQ(options_init_from_string("", "DataDirectory /d\n", CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK);
  EXPECT_STREQ(get_options()->DataDirectory, "/d");
  EXPECT_STREQ(get_options()->KeyDirectory, "/d/keys");
  EXPECT_STREQ(get_options()->CacheDirectory, "/d");
  config_free_all();
  ASSERT_EQ(options_init_from_string(
                "", "DataDirectory /d\nKeyDirectory /k\nCacheDirectory relative/c\n",
                CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK);
  EXPECT_STREQ(get_options()->KeyDirectory, "/k");
  EXPECT_STREQ(get_options()->CacheDirectory, "relative/c");
  config_free_all();
  std::string too_long = "DataDirectory /" + std::string(384, 'x') + "\n";
  {
    LogCapture log(LOG_WARN);
    EXPECT_EQ(options_init_from_string("", too_long.c_str(), CMD_VERIFY_CONFIG, nullptr, &msg),
              SETOPT_ERR_PARSE);
    EXPECT_TRUE(log.contains("DataDirectory is too long."));
  }
  EXPECT_STREQ(msg, "Failed to parse/validate config: Invalid DataDirectory");
  zub_free(msg);
}

TEST_F(ConfigLoad, TestingNetworkDefaultsAndFreshRestart)
{
  char *msg = nullptr;
  // A testing network needs its own authorities.
  const std::string auth = "DirAuthority test orport=5000 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:7000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\n";
  ASSERT_EQ(options_init_from_string("", ("TestingZubNetwork 1\n" + auth).c_str(),
                                     CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK)
      << msg;
  EXPECT_EQ(get_options()->V3AuthVotingInterval, 300);
  EXPECT_EQ(get_options()->UsingTestNetworkDefaults_, 1);
  EXPECT_EQ(get_options()->AssumeReachable, 1);
  config_free_all();

  ASSERT_EQ(options_init_from_string(
                "", ("TestingZubNetwork 1\nV3AuthVotingInterval 10 minutes\n" + auth).c_str(),
                CMD_VERIFY_CONFIG, nullptr, &msg),
            SETOPT_OK);
  EXPECT_EQ(get_options()->V3AuthVotingInterval, 600);
  config_free_all();

  // A start after freeing begins with the real built-in defaults.
  ASSERT_EQ(options_init_from_string("", "", CMD_VERIFY_CONFIG, nullptr, &msg), SETOPT_OK);
  EXPECT_EQ(get_options()->V3AuthVotingInterval, 3600);
  EXPECT_EQ(get_options()->UsingTestNetworkDefaults_, 0);
  EXPECT_EQ(get_options()->AssumeReachable, 0);
}

TEST_F(ConfigLoad, ReloadReusesStandardInput)
{
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const char text[] = "Nickname fromstdin\n";
  ASSERT_EQ(write(pipefd[1], text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
  close(pipefd[1]);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(dup2(pipefd[0], STDIN_FILENO), 0);
  close(pipefd[0]);

  TempDir tmp;
  const std::string defaults = tmp.path("defaults");
  Argv a({"-f", "-", "--defaults-zubrc", defaults, "--verify-config", "DataDirectory",
          tmp.root()});
  EXPECT_EQ(options_init_from_zubrc(a.argc(), a.argv()), 0);
  EXPECT_STREQ(get_options()->Nickname, "fromstdin");
  // Standard input is at its end now; a reload keeps what it read.
  EXPECT_EQ(options_init_from_zubrc(a.argc(), a.argv()), 0);
  EXPECT_STREQ(get_options()->Nickname, "fromstdin");

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
}

TEST_F(ConfigLoad, FindingTheFiles)
{
  TempDir tmp;
  const std::string first = tmp.path("first"), second = tmp.path("second");
  FILE *f = fopen(second.c_str(), "w");
  fputs("Nickname second\n", f);
  fclose(f);
  config_line_t *sw = nullptr;
  config_line_append(&sw, "-f", first.c_str());
  config_line_append(&sw, "-f", second.c_str());
  {
    LogCapture log(LOG_DEBUG);
    char *cf = load_zubrc_from_disk(sw, 0);
    EXPECT_STREQ(cf, "Nickname second\n");
    zub_free(cf);
    EXPECT_TRUE(log.contains("Duplicate -f options on command line."));
    EXPECT_TRUE(log.contains("Read configuration file \"" + second + "\"."));
  }
  EXPECT_EQ(std::string(get_zubrc_fname(0)), second);
  config_free_lines(sw);

  // A "~" that cannot be expanded fails the load instead of naming no file.
  config_line_append(&sw, "--defaults-zubrc", "~no_such_user_zub/defaults");
  {
    LogCapture log(LOG_WARN);
    EXPECT_EQ(load_zubrc_from_disk(sw, 1), nullptr);
    EXPECT_TRUE(log.contains("Failed to expand filename \"~no_such_user_zub/defaults\"."));
  }
  config_free_lines(sw);

  // A missing defaults file is empty and quiet.
  config_line_append(&sw, "--defaults-zubrc", tmp.path("nothing").c_str());
  {
    LogCapture log(LOG_INFO);
    char *cf = load_zubrc_from_disk(sw, 1);
    EXPECT_STREQ(cf, "");
    zub_free(cf);
    EXPECT_TRUE(log.messages().empty());
  }
  config_free_lines(sw);
}

void write_file(const std::string &path, const std::string &text)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// On a reload the remembered file is read again. Only a file the user
// named with -f (without --ignore-missing-zubrc) must still be there; the
// defaults file and a file found on the default paths may go.
TEST_F(ConfigLoad, ReloadWithoutTheNamedFile)
{
  struct {
    const char *name;
    std::vector<std::string> switches;
    bool defaults_file;
    bool loads;
  } cases[] = {
      {"named with -f", {"-f"}, false, false},
      {"named with -f, missing allowed", {"-f", "--ignore-missing-zubrc"}, false, true},
      {"the defaults file", {"--defaults-zubrc"}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string rc = tmp.path("zubrc");
    write_file(rc, "Nickname named\n");
    config_line_t *sw = nullptr;
    config_line_append(&sw, c.switches[0].c_str(), rc.c_str());
    for (size_t i = 1; i < c.switches.size(); ++i)
      config_line_append(&sw, c.switches[i].c_str(), "");
    char *cf = load_zubrc_from_disk(sw, c.defaults_file);
    EXPECT_STREQ(cf, "Nickname named\n");
    zub_free(cf);
    ASSERT_EQ(unlink(rc.c_str()), 0);
    LogCapture log(LOG_NOTICE);
    cf = load_zubrc_from_disk(sw, c.defaults_file);
    EXPECT_EQ(cf != nullptr, c.loads);
    if (cf) {
      EXPECT_STREQ(cf, "");
    }
    zub_free(cf);
    if (!c.loads) {
      EXPECT_TRUE(log.contains("Unable to open configuration file \"" + rc + "\"."));
      EXPECT_FALSE(log.contains("using reasonable defaults"));
    }
    config_free_lines(sw);
    config_free_all();
  }
}

// A NUL byte would end the text early, dropping whatever follows it
// unseen: the configuration file, an included file and standard input are
// refused with the line of the byte, even where a missing file would be
// accepted.
TEST_F(ConfigLoad, NulBytesAreRefused)
{
  const std::string nul_text("Nickname first\n\nSocksPort 0\n\0\nSocksPrt typo\n", 44);
  struct {
    const char *name;
    bool included, from_stdin;
    std::vector<std::string> extra;
  } cases[] = {
      {"configuration file", false, false, {}},
      {"with --allow-missing-zubrc", false, false, {"--allow-missing-zubrc"}},
      {"included file", true, false, {}},
      {"standard input", false, true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config_free_all();
    TempDir tmp;
    const std::string rc = tmp.path("zubrc"), inc = tmp.path("included");
    std::string shown = rc;
    if (c.included) {
      write_file(inc, nul_text);
      write_file(rc, "%include " + inc + "\n");
      shown = inc;
    } else {
      write_file(rc, nul_text);
    }
    int saved_stdin = -1;
    if (c.from_stdin) {
      int pipefd[2];
      ASSERT_EQ(pipe(pipefd), 0);
      ASSERT_EQ(write(pipefd[1], nul_text.data(), nul_text.size()), ssize_t(nul_text.size()));
      close(pipefd[1]);
      saved_stdin = dup(STDIN_FILENO);
      ASSERT_GE(dup2(pipefd[0], STDIN_FILENO), 0);
      close(pipefd[0]);
      shown = "<standard input>";
    }
    std::vector<std::string> words = {"-f", c.from_stdin ? "-" : rc, "--defaults-zubrc",
                                      tmp.path("defaults"), "--verify-config", "DataDirectory",
                                      tmp.root()};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Argv a(words);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(options_init_from_zubrc(a.argc(), a.argv()), -1);
    EXPECT_TRUE(log.contains("Configuration file \"" + shown + "\" holds a NUL byte on line 4."));
    if (saved_stdin >= 0) {
      dup2(saved_stdin, STDIN_FILENO);
      close(saved_stdin);
    }
  }
}

}  // namespace
