#pragma once
// Checks that options validation asks of subsystems this build does not
// have yet. Each answers as if the options it looks at were well formed;
// the owning subsystem replaces the body when it arrives.

struct config_line_t;
struct or_options_t;

// The recommended versions as one sorted text (owned); with `warn`,
// malformed versions are logged.
[[nodiscard]] char *format_recommended_version_list(const config_line_t *lines, int warn);
