#pragma once
// Starting the daemon inside another program: a configuration object holds
// the argument vector (and, optionally, one end of a socket pair that the
// daemon treats as its owning, already-authenticated controller), and
// zub_run_main runs the daemon on the calling thread until it shuts down.

struct zub_main_configuration_t;
// A socket descriptor; -1 means none.
typedef int zub_control_socket_t;
#define INVALID_ZUB_CONTROL_SOCKET (-1)

// A new object holding the argument vector {"zub"}, or null when memory is
// exhausted.
zub_main_configuration_t *zub_main_configuration_new(void);
// Uses argc/argv (not copied: they must outlive zub_run_main). 0, or -1 for
// a null object.
int zub_main_configuration_set_command_line(zub_main_configuration_t *cfg, int argc,
                                            char *argv[]);
// Creates a connected local socket pair, hands one end to the daemon (as the
// arguments "__OwningControllerFD" <n>) and returns the other; -1 when the
// object already has one or no pair can be made.
zub_control_socket_t zub_main_configuration_setup_control_socket(zub_main_configuration_t *cfg);
// Frees the object and closes the daemon's end of the socket pair; accepts
// null. The caller's argv is left alone.
void zub_main_configuration_free(zub_main_configuration_t *cfg);
// "zub" and the short version.
const char *zub_api_get_provider_version(void);
// Runs the daemon or the command the arguments choose: 0 on success, -1 on
// failure, 1 from a failed key command.
int zub_run_main(const zub_main_configuration_t *cfg);
