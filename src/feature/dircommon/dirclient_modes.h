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
// Whether this process caches directory documents for others (bridge relay,
// directory server, or an advertised relay that exits somewhere).
int directory_caches_dir_info(const or_options_t *options);
// Whether it caches certificates of unknown authorities.
int directory_caches_unknown_auth_certs(const or_options_t *options);
// Whether it fetches directory documents early (as a cache), or late (with
// UseBridges).
int directory_fetches_dir_info_early(const or_options_t *options);
int directory_fetches_dir_info_later(const or_options_t *options);
// Whether it fetches straight from the authorities.
int directory_fetches_from_authorities(const or_options_t *options);
// Whether this relay answers directory requests tunnelled over its
// circuits (BEGIN_DIR): a bridge relay or a directory server.
int directory_permits_begindir_requests(const or_options_t *options);
