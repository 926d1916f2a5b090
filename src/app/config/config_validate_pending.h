#pragma once
// Checks that options validation asks of subsystems this build does not
// have yet. Each answers as if the options it looks at were well formed;
// the owning subsystem replaces the body when it arrives.

struct config_line_t;
struct or_options_t;

// Every onion-service block; outside check-only mode they are installed.
// 0 or -1 after logging.
int hs_config_service_all(const or_options_t *options, int validate_only);
// Client authorisation for onion services. 0 or -1 after logging.
int hs_config_client_auth_all(const or_options_t *options, int validate_only);
// The recommended versions as one sorted text (owned); with `warn`,
// malformed versions are logged.
[[nodiscard]] char *format_recommended_version_list(const config_line_t *lines, int warn);
