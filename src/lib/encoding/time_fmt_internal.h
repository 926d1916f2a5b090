#pragma once

#include <ctime>

// parse_http_time with the current time given, for the two-digit years.
int parse_http_time_at(const char *buf, struct tm *tm, time_t now);
