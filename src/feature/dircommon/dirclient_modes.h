#pragma once
// What the directory client decides from the options alone, for the code
// that picks directory servers.

#include <ctime>

struct or_options_t;

// Directory requests must be tunnelled over OR connections: true unless
// this process is a public relay.
int directory_must_use_begindir(const or_options_t *options);
// A client that neither caches directory information nor fetches useless
// descriptors and has gone dormant. No dormant state is kept yet, so never.
int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now);
