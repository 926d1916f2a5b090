#pragma once
// Configuration text with "%include" lines that name a file or a directory.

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
