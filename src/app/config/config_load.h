#pragma once
// Building the option set from its three sources: the defaults file, the
// configuration file (or standard input) and the command line, with the
// command-line-only switches that choose what the process does.

#include "lib/encoding/confline.h"

// Result of loading or changing the configuration.
enum setopt_err_t {
  SETOPT_OK = 0,
  SETOPT_ERR_MISC = -1,
  SETOPT_ERR_PARSE = -2,
  SETOPT_ERR_TRANSITION = -3,
  SETOPT_ERR_SETTING = -4,
};

// Whether a command-line-only switch takes the next word as its argument.
enum takes_argument_t {
  TAKES_NO_ARGUMENT = 0,
  ARGUMENT_NECESSARY = 1,
  ARGUMENT_OPTIONAL = 2,
};

// Splits argv[1..] into option lines (*result) and switch lines keyed by the
// switch as typed (*cmdline_result), both in input order. 0, or -1 when a
// necessary argument is missing (unless ignore_errors; then it is empty).
int config_parse_commandline(int argc, char **argv, int ignore_errors, config_line_t **result,
                             config_line_t **cmdline_result);

// Loads the option set at start-up or on reload: -1 on failure, 0 when the
// options are in force, 1 when an informational switch was handled.
int options_init_from_zubrc(int argc, char **argv);

// The text of the configuration file (defaults_file 0) or the defaults file
// (1), found through the switch lines; "" when a missing file is acceptable,
// null on failure. The caller owns the text.
[[nodiscard]] char *load_zubrc_from_disk(const config_line_t *cmd_arg, int defaults_file);

// Builds, validates and installs an option set from the two texts (either
// may be null) and the command-line option lines. On failure *msg may hold an
// owned message.
setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf, int command,
                                      const char *command_arg, char **msg);

// The remembered configuration (defaults 0) or defaults file name, else the
// built-in path.
const char *get_zubrc_fname(int defaults_fname);

// Forgets the command line, the file names and the text read from standard
// input, and puts back the defaults a testing network replaced.
void config_load_free_all(void);

struct config_line_t;

// The controller's change: `list` assigned (with config_assign flags) to a
// copy of the running options, validated, checked for allowed transitions
// and applied as a whole. SETOPT_OK, or the failing step's code with an
// owned message; the running options stay as they were on failure.
setopt_err_t options_trial_assign(config_line_t *list, unsigned flags, char **msg);
