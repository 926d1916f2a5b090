#pragma once

#include <ctime>

// parse_http_time with the current time given, for the two-digit years.
int parse_http_time_at(const char *buf, struct tm *tm, time_t now);

// The fields of "%u-%2u-%2u%c%2u:%2u:%2u%c" and the number matched, exactly
// as zub_sscanf reads them (fields past the last match are left as they
// are); the fixed-width shape of directory documents is read without it.
struct iso_time_fields_t {
  unsigned year, month, day, hour, minute, second;
  char separator, extra;
};
int scan_iso_time_fields(const char *cp, iso_time_fields_t *f);
