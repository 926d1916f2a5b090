// The embedding object: arguments, the owning-controller socket pair and
// its release.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature/api/zub_api.h"
#include "feature/api/zub_api_internal.h"
#include "lib/malloc/malloc.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> merged(const zub_main_configuration_t *cfg)
{
  int argc = 0;
  char **argv = zub_main_configuration_merged_argv(cfg, &argc);
  std::vector<std::string> v(argv, argv + argc);
  EXPECT_EQ(argv[argc], nullptr);
  zub_free(argv);
  return v;
}

TEST(EmbeddingApi, NewObjectAndCommandLine)
{
  zub_main_configuration_t *cfg = zub_main_configuration_new();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(merged(cfg), std::vector<std::string>{"zub"});
  EXPECT_EQ(cfg->owning_controller_socket, -1);

  char a0[] = "app", a1[] = "--verify-config";
  char *argv[] = {a0, a1, nullptr};
  EXPECT_EQ(zub_main_configuration_set_command_line(nullptr, 2, argv), -1);
  EXPECT_EQ(zub_main_configuration_set_command_line(cfg, 2, argv), 0);
  EXPECT_EQ(cfg->argv, argv);  // not copied
  EXPECT_EQ(merged(cfg), (std::vector<std::string>{"app", "--verify-config"}));
  zub_main_configuration_free(cfg);
  zub_main_configuration_free(nullptr);
  EXPECT_STREQ(argv[1], "--verify-config");  // the caller's vector is left alone
}

TEST(EmbeddingApi, OwningControllerSocket)
{
  zub_main_configuration_t *cfg = zub_main_configuration_new();
  char a0[] = "app", a1[] = "SocksPort", a2[] = "0";
  char *argv[] = {a0, a1, a2, nullptr};
  ASSERT_EQ(zub_main_configuration_set_command_line(cfg, 3, argv), 0);

  const zub_control_socket_t ours = zub_main_configuration_setup_control_socket(cfg);
  ASSERT_GE(ours, 0);
  const int theirs = cfg->owning_controller_socket;
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(merged(cfg), (std::vector<std::string>{"app", "SocksPort", "0",
                                                   "__OwningControllerFD",
                                                   std::to_string(theirs)}));
  // The pair is connected both ways.
  ASSERT_EQ(write(ours, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(theirs, &c, 1), 1);
  EXPECT_EQ(c, 'x');

  EXPECT_EQ(zub_main_configuration_setup_control_socket(cfg), -1);
  EXPECT_EQ(merged(cfg).size(), 5u);

  // Freeing closes the daemon's end: ours sees the end of the stream.
  zub_main_configuration_free(cfg);
  EXPECT_EQ(read(ours, &c, 1), 0);
  close(ours);
}

// The daemon's end of the pair is a controller that owns the daemon and
// needs no authentication; closing ours stops the daemon.
TEST(EmbeddingApi, TheOwningSocketIsAnAuthenticatedController)
{
  TempDir dir;
  zub_main_configuration_t *cfg = zub_main_configuration_new();
  std::string data = dir.path("data");
  char a0[] = "zub", a1[] = "--quiet", a2[] = "SocksPort", a3[] = "0", a4[] = "DataDirectory",
       a6[] = "DisableNetwork", a7[] = "1", a8[] = "Log", a9[] = "err stderr";
  char *argv[] = {a0, a1, a2, a3, a4, data.data(), a6, a7, a8, a9, nullptr};
  ASSERT_EQ(zub_main_configuration_set_command_line(cfg, 10, argv), 0);
  const zub_control_socket_t ours = zub_main_configuration_setup_control_socket(cfg);
  ASSERT_GE(ours, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ours);
    _exit(zub_run_main(cfg) == 0 ? 0 : 3);
  }
  zub_main_configuration_free(cfg);

  auto read_line = [ours]() {
    std::string got;
    while (got.empty() || got.back() != '\n') {
      pollfd p = {ours, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1)
        return got + "(timed out)";
      char c;
      if (read(ours, &c, 1) != 1)
        return got + "(end)";
      got += c;
    }
    return got;
  };
  const std::string ask = "GETCONF DisableNetwork\r\nTAKEOWNERSHIP\r\n";
  ASSERT_EQ(write(ours, ask.data(), ask.size()), ssize_t(ask.size()));
  EXPECT_EQ(read_line(), "250 DisableNetwork=1\r\n");
  EXPECT_EQ(read_line(), "250 OK\r\n");
  close(ours);

  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0)
      poll(nullptr, 0, 50);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the daemon outlived its owner";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EmbeddingApi, ProviderVersion)
{
  const std::string v = zub_api_get_provider_version();
  EXPECT_EQ(v.rfind("zub ", 0), 0u);
  EXPECT_GT(v.size(), 4u);
  EXPECT_EQ(zub_api_get_provider_version(), zub_api_get_provider_version());
}

}  // namespace
