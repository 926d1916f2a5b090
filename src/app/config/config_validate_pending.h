#pragma once
// Checks that options validation asks of subsystems this build does not
// have yet. Each answers as if the options it looks at were well formed;
// the owning subsystem replaces the body when it arrives.

struct config_line_t;
struct or_options_t;
struct smartlist_t;

// Every onion-service block; outside check-only mode they are installed.
// 0 or -1 after logging.
int hs_config_service_all(const or_options_t *options, int validate_only);
// Client authorisation for onion services. 0 or -1 after logging.
int hs_config_client_auth_all(const or_options_t *options, int validate_only);
// 1 when a RecommendedPackages value is well formed, else 0.
int validate_recommended_package_line(const char *line);
// The recommended versions as one sorted text (owned); with `warn`,
// malformed versions are logged.
[[nodiscard]] char *format_recommended_version_list(const config_line_t *lines, int warn);
// Read the authority's bandwidth and guard-fraction files, logging their
// problems; the lists may be null. The count read, or -1.
int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers);
int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses);

