#pragma once
// This relay's own public IPv4 address: guessed from the Address option, the
// host name and the local interfaces, remembered, and announced on change.

#include <cstdint>

struct or_options_t;

// 0 with *addr_out (host order), the static method word in *method_out and
// an owned host name (or null) in *hostname_out; -1 with nothing stored.
// Failures are logged at warn_severity. method_out and hostname_out may be
// null.
int resolve_my_address(int warn_severity, const or_options_t *options, uint32_t *addr_out,
                       const char **method_out, char **hostname_out);
uint32_t get_last_resolved_addr(void);
// The next answer is then reported as new.
void reset_last_resolved_addr(void);
// 1 for an internal address, or (with EnforceDistinctSubnets) one in our
// own /24; else 0. Host order.
int is_local_addr(uint32_t addr);
// 1 when neither DirAuthority nor AlternateDirAuthority lines are set.
int using_default_dir_authorities(const or_options_t *options);
