#pragma once
// The embedding configuration object, for the run routine.

#include "feature/api/zub_api.h"

struct zub_main_configuration_t {
  int argc;
  char **argv;  // the caller's, never freed here
  int argc_owned;
  char **argv_owned;  // added by this interface; owned
  zub_control_socket_t owning_controller_socket;
};

// A new array: argv, then argv_owned (strings are not copied); its length in
// *argc_out. The caller frees the array only.
[[nodiscard]] char **zub_main_configuration_merged_argv(const zub_main_configuration_t *cfg,
                                                        int *argc_out);
