#pragma once
// The status line of an HTTP response.

#include <ctime>

// Reads "HTTP/1.x CODE [reason]" from the start of `headers`. 0 with
// *code (100 to 599) and *reason (a new string, or null when the line
// gives none; only when asked) set, or -1. The date and the compression
// are not read yet: *date becomes 0 and *compression 0 (none) when asked.
int parse_http_response(const char *headers, int *code, time_t *date, int *compression,
                        char **reason);
