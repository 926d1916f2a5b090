#pragma once
// Lines of keyword and value: the common form of the configuration file,
// the state file and the control port's configuration commands.

#include "lib/malloc/malloc.h"

struct smartlist_t;

#define CONFIG_LINE_NORMAL 0
// The key was written with a "+" prefix (extended mode).
#define CONFIG_LINE_APPEND 1
// The key was written with a "/" prefix (extended mode); the value is "".
#define CONFIG_LINE_CLEAR 2

// One node of a singly linked list, owned by whoever holds the first node.
struct config_line_t {
  char *key;
  char *value;  // never null; may be empty
  config_line_t *next;
  unsigned command : 2;
  unsigned fragile : 1;  // for the configuration layer; the parser leaves it clear
};

// Reads the file or directory at `path` into lines, storing the first
// through *list_out and the last through *list_last_out (left alone when
// nothing was read) and the names it opened in `opened_lst`. 0 or negative.
typedef int (*include_handler_fn)(const char *path, int recursion_level, int extended,
                                  config_line_t **list_out, config_line_t **list_last_out,
                                  smartlist_t *opened_lst);

// Parses all of `string` into *result (null for text without lines). In
// extended mode the "+" and "/" key prefixes become line commands. 0, or -1
// after a warning, with *result null.
int config_get_lines(const char *string, config_line_t **result, int extended);
// The parser behind config_get_lines and the include-aware entry point: with
// `allow_include` and a handler, "%include" lines are replaced by what the
// handler reads. Stores the last line in *last and whether an include was
// used in *has_include when those are given.
int config_get_lines_aux(const char *string, config_line_t **result, int extended,
                         int allow_include, int *has_include, smartlist_t *opened_lst,
                         int recursion_level, config_line_t **last,
                         include_handler_fn handle_include);

// Parses one line at `line`. Returns the start of the next line with new
// strings in *key_out and *value_out; the end of text with both null when only
// blanks and comments remain; or null on a syntax error, with its message in
// *err_out when given.
const char *parse_config_line_from_str_verbose(const char *line, char **key_out,
                                               char **value_out, const char **err_out);

// Append (or insert at the front) a line with copies of key and value.
void config_line_append(config_line_t **lst, const char *key, const char *val);
void config_line_prepend(config_line_t **lst, const char *key, const char *val);
// The first line whose key equals `key` exactly, or null.
const config_line_t *config_line_find(const config_line_t *lines, const char *key);
// The number of lines whose key equals `key` ignoring ASCII case.
int config_count_key(const config_line_t *a, const char *key);
// 1 when both lists have the same length and, line by line, keys equal
// ignoring case and values equal exactly.
int config_lines_eq(const config_line_t *a, const config_line_t *b);
// Deep copies; command and fragile of the copies are 0. The filtered form
// keeps the lines whose key starts with `key` ignoring case (all for null).
[[nodiscard]] config_line_t *config_lines_dup(const config_line_t *inp);
[[nodiscard]] config_line_t *config_lines_dup_and_filter(const config_line_t *inp,
                                                         const char *key);
// Frees every node with its key and value; accepts null.
void config_free_lines_(config_line_t *front);
#define config_free_lines(l) FREE_AND_NULL(config_free_lines_, (l))

// The deepest nesting of "%include" that is followed.
#define MAX_INCLUDE_RECURSION_LEVEL 31
