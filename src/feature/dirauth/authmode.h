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
// Whether the authority accepts descriptors of `purpose`.
int authdir_mode_handles_descs(const or_options_t *options, int purpose);
