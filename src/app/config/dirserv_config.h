#pragma once
// DirAuthority, AlternateDirAuthority, AlternateBridgeAuthority and
// FallbackDir lines, the built-in lines used when none are configured, and
// putting the configured set in force.

#include "feature/nodelist/dirinfo_type.h"

struct or_options_t;

// Parses one authority line. 0 or -1; every problem is logged at warn. In
// storing mode (validate_only 0), when required_type is NO_DIRINFO or shares
// a bit with the line's kinds, the authority is added to the directory-server
// list with its kinds reduced to the shared bits; otherwise it is only parsed.
int parse_dir_authority_line(const char *line, dirinfo_type_t required_type, int validate_only);
// Parses one fallback line; in storing mode adds the fallback. 0 or -1.
int parse_dir_fallback_line(const char *line, int validate_only);

// Rebuilds both directory-server lists from `options` when they are empty or
// one of the options naming directory servers changed since `old_options`
// (null the first time). 0, or -1 when a configured line failed.
int consider_adding_dir_servers(const or_options_t *options, const or_options_t *old_options);

// The built-in lines, each array ending with a null entry.
const char *const *dirserv_default_authorities(void);
const char *const *dirserv_default_fallbacks(void);
