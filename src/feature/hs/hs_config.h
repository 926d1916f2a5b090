#pragma once
// The onion-service lines of the configuration turned into services of
// both generations and checked as a set. Validation runs the pass to check
// only; applying the options runs it again, and the current-generation
// services then wait in the staging list for their keys.

#include <cstdint>

struct or_options_t;

// Every HiddenServiceDir block of `options`. 0, or -1 after logging when
// any service fails; outside `validate_only` the services are staged.
int hs_config_service_all(const or_options_t *options, int validate_only);
// The client authorization of both generations: 0, or -1 after logging.
int hs_config_client_auth_all(const or_options_t *options, int validate_only);

// The decimal number `value` of option `opt` within [min, max]; *ok says
// whether it was one (a warning names the range when not).
uint64_t helper_parse_uint64(const char *opt, const char *value, uint64_t min, uint64_t max,
                             int *ok);
