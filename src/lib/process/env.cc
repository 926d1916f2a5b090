#include "lib/process/env.h"

#include <cstring>

#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

extern char **environ;

namespace {

size_t name_length(const char *s)
{
  const char *eq = strchr(s, '=');
  return eq ? static_cast<size_t>(eq - s) : strlen(s);
}

}  // namespace

char **get_environment(void)
{
  return environ;
}

smartlist_t *get_current_process_environment_variables(void)
{
  smartlist_t *sl = smartlist_new();
  for (char **e = get_environment(); e && *e; ++e)
    smartlist_add_strdup(sl, *e);
  return sl;
}

int environment_variable_names_equal(const char *s1, const char *s2)
{
  const size_t n1 = name_length(s1);
  const size_t n2 = name_length(s2);
  return n1 == n2 && memcmp(s1, s2, n1) == 0;
}

void set_environment_variable_in_smartlist(smartlist_t *env_vars, const char *new_var,
                                           void (*free_fn)(void *), int free_p)
{
  SMARTLIST_FOREACH_BEGIN(env_vars, char *, s) {
    if (environment_variable_names_equal(s, new_var)) {
      SMARTLIST_DEL_CURRENT(env_vars, s);
      if (free_p)
        free_fn(s);
    }
  } SMARTLIST_FOREACH_END(s);
  if (strchr(new_var, '='))
    smartlist_add(env_vars, const_cast<char *>(new_var));
}

process_environment_t *process_environment_make(smartlist_t *env_vars)
{
  auto *env = zub_new_zero<process_environment_t>();
  const int n = smartlist_len(env_vars);
  size_t total = 1;
  for (const char *s : smartlist_range<const char>(env_vars)) {
    const size_t len = strlen(s);
    zub_require(len + 1 > len && total + len + 1 > total && total + len + 1 < SIZE_T_CEILING);
    total += len + 1;
  }
  env->windows_environment_block = static_cast<char *>(zub_malloc_zero(total));
  env->unixoid_environment_block =
      static_cast<char **>(zub_calloc(static_cast<size_t>(n) + 1, sizeof(char *)));

  smartlist_t *sorted = smartlist_new();
  smartlist_add_all(sorted, env_vars);
  smartlist_sort_strings(sorted);

  char *cp = env->windows_environment_block;
  const char *prev = nullptr;
  int i = 0;
  for (const char *s : smartlist_range<const char>(sorted)) {
    if (!strchr(s, '='))
      log_warn(LD_GENERAL, "Preparing an environment containing a variable without a value: %s",
               s);
    if (prev && environment_variable_names_equal(s, prev))
      log_warn(LD_GENERAL,
               "Preparing an environment containing two variables with the same name: %s and %s",
               prev, s);
    prev = s;
    const size_t len = strlen(s) + 1;
    memcpy(cp, s, len);
    env->unixoid_environment_block[i++] = cp;
    cp += len;
  }
  zub_require(cp + 1 == env->windows_environment_block + total);
  smartlist_free(sorted);
  return env;
}

void process_environment_free_(process_environment_t *env)
{
  if (!env)
    return;
  zub_free(env->windows_environment_block);
  zub_free(env->unixoid_environment_block);
  zub_free(env);
}
