#pragma once
// The C library's broken-down time conversions, made total: results outside
// years 1..9999 are clamped and a failed conversion gives a fixed date. They
// sit below logging, which stamps every line with them; the logging wrappers
// and the text formats are in lib/encoding/time_fmt.h.

#include <ctime>

// Never null. On a failure an explanation is stored in *err_out when err_out
// is given (the caller frees it).
struct tm *zub_gmtime_r_msg(const time_t *timep, struct tm *result, char **err_out);
struct tm *zub_localtime_r_msg(const time_t *timep, struct tm *result, char **err_out);

// Fills *r with the given calendar fields (year in full, month from 0), the
// rest zero.
void zub_set_tm(struct tm *r, int year, int mon, int mday, int hour, int min, int sec, int wday,
                int yday);
