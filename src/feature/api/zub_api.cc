#include "feature/api/zub_api.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config/config_services.h"
#include "feature/api/zub_api_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/string/printf.h"

namespace {

char default_argv0[] = "zub";
char *default_argv[] = {default_argv0, nullptr};

// Failure here is reported, not fatal: the embedding program decides.
int cfg_add_owned_arg(zub_main_configuration_t *cfg, const char *arg)
{
  auto **grown = static_cast<char **>(
      realloc(cfg->argv_owned, sizeof(char *) * size_t(cfg->argc_owned + 1)));
  if (!grown)
    return -1;
  cfg->argv_owned = grown;
  char *copy = strdup(arg);
  if (!copy)
    return -1;
  cfg->argv_owned[cfg->argc_owned++] = copy;
  return 0;
}

}  // namespace

zub_main_configuration_t *zub_main_configuration_new(void)
{
  auto *cfg = static_cast<zub_main_configuration_t *>(calloc(1, sizeof(zub_main_configuration_t)));
  if (!cfg)
    return nullptr;
  cfg->argc = 1;
  cfg->argv = default_argv;
  cfg->owning_controller_socket = INVALID_ZUB_CONTROL_SOCKET;
  return cfg;
}

int zub_main_configuration_set_command_line(zub_main_configuration_t *cfg, int argc,
                                            char *argv[])
{
  if (!cfg)
    return -1;
  cfg->argc = argc;
  cfg->argv = argv;
  return 0;
}

zub_control_socket_t zub_main_configuration_setup_control_socket(zub_main_configuration_t *cfg)
{
  if (!cfg || cfg->owning_controller_socket != INVALID_ZUB_CONTROL_SOCKET)
    return INVALID_ZUB_CONTROL_SOCKET;
  int fds[2];
  if (zub_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return INVALID_ZUB_CONTROL_SOCKET;
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", fds[1]);
  (void)cfg_add_owned_arg(cfg, "__OwningControllerFD");
  (void)cfg_add_owned_arg(cfg, buf);
  cfg->owning_controller_socket = fds[1];
  return fds[0];
}

void zub_main_configuration_free(zub_main_configuration_t *cfg)
{
  if (!cfg)
    return;
  for (int i = 0; i < cfg->argc_owned; ++i)
    free(cfg->argv_owned[i]);
  free(cfg->argv_owned);
  if (cfg->owning_controller_socket != INVALID_ZUB_CONTROL_SOCKET)
    zub_close_socket(cfg->owning_controller_socket);
  free(cfg);
}

char **zub_main_configuration_merged_argv(const zub_main_configuration_t *cfg, int *argc_out)
{
  const int argc = cfg->argc + cfg->argc_owned;
  auto **argv = static_cast<char **>(zub_calloc(size_t(argc) + 1, sizeof(char *)));
  for (int i = 0; i < cfg->argc; ++i)
    argv[i] = cfg->argv[i];
  for (int i = 0; i < cfg->argc_owned; ++i)
    argv[cfg->argc + i] = cfg->argv_owned[i];
  *argc_out = argc;
  return argv;
}

const char *zub_api_get_provider_version(void)
{
  static char *provider_version = nullptr;
  if (!provider_version)
    zub_asprintf(&provider_version, "zub %s", get_short_version());
  return provider_version;
}
