#pragma once
// Log lines and outbound bind addresses, checked during validation and put
// in force when options are applied.

struct config_line_t;
struct or_options_t;

// Adds a sink for every Log line (check-only: syntax alone). 0, or -1 when
// some line failed; the others still count.
int options_init_logs(const or_options_t *old_options, or_options_t *options, int validate_only);
// The outbound bind-address table from the three OutboundBindAddress
// options. 0, or -1 with *msg (when msg is given) a new string.
int parse_outbound_addresses(or_options_t *options, int validate_only, char **msg);
int parse_outbound_address_lines(const config_line_t *lines, int kind, or_options_t *options,
                                 int validate_only, char **msg);
// The granularity a LogTimeGranularity of `msec` becomes (msec >= 1).
int log_time_granularity_adjusted(int msec);
// Replaces the configured (never-expiring) address mappings with the
// MapAddress lines; a bad line is warned about and skipped.
void config_register_addressmaps(const or_options_t *options);
