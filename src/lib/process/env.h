#pragma once
// Environments for child processes.

#include "lib/malloc/malloc.h"

struct smartlist_t;

struct process_environment_t {
  // Every NAME=value, sorted in byte order, each followed by a NUL, and one
  // more NUL at the end.
  char *windows_environment_block;
  // Null-terminated pointers into the block above, in the same order: the
  // form exec takes.
  char **unixoid_environment_block;
};

// The process's own environment array.
char **get_environment(void);
// A new list of copies of every NAME=value of this process's environment.
[[nodiscard]] smartlist_t *get_current_process_environment_variables(void);
// 1 when the names (the text before the first '=', or all of it) are the
// same, else 0.
int environment_variable_names_equal(const char *s1, const char *s2);
// Removes every entry named as `new_var` (releasing each with free_fn when
// free_p), then adds new_var itself when it holds a '='. Order is not kept.
void set_environment_variable_in_smartlist(smartlist_t *env_vars, const char *new_var,
                                           void (*free_fn)(void *), int free_p);
// Builds the blocks from a list of NAME=value strings (which stay the
// caller's); warns about a variable without a value and about two with the
// same name. The caller owns the result.
[[nodiscard]] process_environment_t *process_environment_make(smartlist_t *env_vars);
void process_environment_free_(process_environment_t *env);
#define process_environment_free(env) FREE_AND_NULL(process_environment_free_, (env))
