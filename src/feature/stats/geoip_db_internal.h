#pragma once
// The GeoIP line parser, for tests and the fuzz target.

#include <sys/socket.h>

// Parses one line of a table of `family` and adds its range: 0 for a range
// or a comment, -1 (after the warning) for a line that is skipped.
int geoip_parse_entry(const char *line, sa_family_t family);
