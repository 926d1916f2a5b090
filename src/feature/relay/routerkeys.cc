#include "feature/relay/routerkeys.h"

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "lib/log/log.h"

// Relay key storage is not part of this build yet: every load fails, and the
// callers report it with their own messages.

int init_keys(void)
{
  return -1;
}

int load_ed_keys(const or_options_t *options, time_t now)
{
  (void)options;
  (void)now;
  log_err(LD_OR, "This build cannot load or create relay keys yet.");
  return -1;
}

int log_cert_expiration(void)
{
  const char *arg = get_options()->command_arg;
  if (!arg || strcmp(arg, "sign")) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  log_warn(LD_OR, "No signing key certificate could be loaded from the key directory.");
  return 1;
}
