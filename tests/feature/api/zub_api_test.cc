// The embedding object: arguments, the owning-controller socket pair and
// its release.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature/api/zub_api.h"
#include "feature/api/zub_api_internal.h"
#include "lib/malloc/malloc.h"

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

TEST(EmbeddingApi, ProviderVersion)
{
  const std::string v = zub_api_get_provider_version();
  EXPECT_EQ(v.rfind("zub ", 0), 0u);
  EXPECT_GT(v.size(), 4u);
  EXPECT_EQ(zub_api_get_provider_version(), zub_api_get_provider_version());
}

}  // namespace
