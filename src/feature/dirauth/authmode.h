#pragma once
// Which directory-authority roles an option set gives this process.

#include <cstdint>

struct or_options_t;

// A directory authority: AuthoritativeDir.
int authdir_mode(const or_options_t *options);
// A voting authority: AuthoritativeDir and V3AuthoritativeDir.
int authdir_mode_v3(const or_options_t *options);
// A bridge authority: AuthoritativeDir and BridgeAuthoritativeDir.
int authdir_mode_bridge(const or_options_t *options);
// Whether the authority accepts descriptors of `purpose` (0 general, 2
// bridge); a negative purpose is a bug report, answered as authdir_mode.
int authdir_mode_handles_descs(const or_options_t *options, int purpose);
// An authority that publishes network statuses: not a bridge authority.
int authdir_mode_publishes_statuses(const or_options_t *options);
// An authority tests the reachability of the relays it knows.
int authdir_mode_tests_reachability(const or_options_t *options);
