#include "lib/sandbox/sandbox.h"

#include "lib/log/log.h"

sandbox_cfg_t *sandbox_cfg_new(void)
{
  return nullptr;
}

int sandbox_init(sandbox_cfg_t *)
{
  log_warn(LD_GENERAL,
           "This version of Zub was built without support for sandboxing. To build with support "
           "for sandboxing on Linux, you must have libseccomp and its necessary header files "
           "(e.g. seccomp.h).");
  return 0;
}

int sandbox_cfg_allow_open_filename(sandbox_cfg_t **, const char *)
{
  return 0;
}

int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **, const char *)
{
  return 0;
}

int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **, const char *)
{
  return 0;
}

int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **, const char *)
{
  return 0;
}

int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **, const char *)
{
  return 0;
}

int sandbox_cfg_allow_rename(sandbox_cfg_t **, const char *, const char *)
{
  return 0;
}

int sandbox_is_active(void)
{
  return 0;
}

void sandbox_disable_getaddrinfo_cache(void) {}
