#pragma once
// Configuration text with "%include" lines that name a file or a directory.

#include <cstddef>

#include "lib/encoding/confline.h"

struct smartlist_t;

// Parses `string` as config_get_lines does, with "%include" lines replaced
// by the lines of what they name. Every path looked at is added to
// `opened_lst` when given; *has_include (when given) tells whether an include
// was used. 0, or -1 with *result null.
int config_get_lines_include(const char *string, config_line_t **result, int extended,
                             int *has_include, smartlist_t *opened_lst);

// The include handler: reads the file at `path`, or every file directly in
// the directory at `path` in byte order of their names (names starting with
// "." are skipped), and parses each at recursion_level + 1. 0 with the lines
// in *list and the last one in *list_last (left alone when there are none),
// or -1 with nothing handed back.
int config_process_include(const char *path, int recursion_level, int extended,
                           config_line_t **list, config_line_t **list_last,
                           smartlist_t *opened_lst);

// Configuration text stops at its first NUL byte, so a NUL would silently
// drop everything after it. -1 after a warning naming `source` and the line
// of the first NUL among the `len` bytes of `text`; 0 when there is none.
int conffile_refuse_nul(const char *text, size_t len, const char *source);
// Reads a configuration file whole: a new string (the caller frees it), or
// null when it cannot be read or holds a NUL byte. *refused_out (when
// given) is set only for the second reason.
char *read_conffile_to_str(const char *fname, int *refused_out);
