#pragma once
// The groups of checks that options_validate runs in its fixed order. Each
// returns 0, or -1 with an owned message in *msg (a few return -1 after the
// callee logged the reason, leaving *msg null). Checks may adjust the
// candidate in place; none changes process state.

#include <cstddef>
#include <cstdint>

// SchedulerTypes_ holds scheduler_types_t numbers, each an owned int.
#include "core/or/scheduler.h"

struct or_options_t;

// Client-side and general checks.
int options_validate_paths(or_options_t *options, char **msg);
int options_validate_data_directories(or_options_t *options, char **msg);

// Memory, relay, bandwidth, accounting, family and bridge settings.
int ensure_bandwidth_cap(uint64_t *value, const char *desc, char **msg);
// The automatic MaxMemInQueues for a host with `total` bytes of memory
// (`known` 0 when the size could not be read).
uint64_t max_mem_in_queues_for_memory(uint64_t total, int known);
int options_validate_max_mem(or_options_t *options, char **msg);
int options_validate_publish(or_options_t *options, char **msg);
int options_validate_bandwidth(or_options_t *options, char **msg);
int options_validate_families(or_options_t *options, char **msg);
int options_validate_constrained_sockets(or_options_t *options, char **msg);
int options_validate_relay_late(or_options_t *options, char **msg);

// Authority, voting, testing-network, onion-service and scheduler settings.
int options_validate_authority(const or_options_t *old_options, or_options_t *options,
                               char **msg);
int options_validate_hs_settings(or_options_t *options, char **msg);
int options_validate_dir_servers(const or_options_t *old_options, or_options_t *options,
                                 char **msg);
int options_validate_voting(or_options_t *options, char **msg);
int options_validate_hs_config(or_options_t *options, char **msg);
int options_validate_testing(or_options_t *options, const or_options_t *default_options,
                             char **msg);
int options_validate_schedulers(or_options_t *options, char **msg);

// Shared by the groups.
// 1 when any DirAuthority line, or both alternate authority kinds, are set.
int options_has_private_authorities(const or_options_t *options);
// A new message from a format.
[[nodiscard]] char *validate_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The process-wide notice flag of the automatic MaxMemInQueues; for tests.
void options_validate_reset_notices(void);
// Replaces the system-memory probe (null restores it); for tests.
void options_validate_set_memory_probe(int (*probe)(size_t *mem_out));
