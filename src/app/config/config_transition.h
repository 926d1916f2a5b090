#pragma once
// Comparing a new option set with the one in force: which changes are
// refused while running, and which expensive reactions a change needs.

struct or_options_t;

// 0 when `new_val` may replace `old` (always without an old record); -1 with
// an owned message naming the first option that may not change.
int options_transition_allowed(const or_options_t *old, const or_options_t *new_val,
                               char **msg);
// 1 when the change needs new worker keys, guard re-selection, a new
// descriptor, or a new voting schedule.
int options_transition_affects_workers(const or_options_t *old_options,
                                       const or_options_t *new_options);
int options_transition_affects_guards(const or_options_t *old_options,
                                      const or_options_t *new_options);
int options_transition_affects_descriptor(const or_options_t *old_options,
                                          const or_options_t *new_options);
int options_transition_affects_dirauth_timing(const or_options_t *old_options,
                                              const or_options_t *new_options);
