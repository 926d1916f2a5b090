#pragma once
// The table-driven configuration engine: fills a typed record from key/value
// lines, resets members to their defaults, reads members back as lines,
// compares, copies, dumps and frees records. Each record type describes
// itself once with a config_format_t; the engine knows nothing else of it.
// Main thread only; the engine keeps no state.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "lib/encoding/confline.h"

struct smartlist_t;
struct routerset_t;

enum config_type_t : int {
  CONFIG_TYPE_STRING = 0,
  CONFIG_TYPE_FILENAME = 1,
  CONFIG_TYPE_UINT = 2,
  CONFIG_TYPE_INT = 3,
  CONFIG_TYPE_UINT64 = 4,
  CONFIG_TYPE_PORT = 5,
  CONFIG_TYPE_INTERVAL = 6,
  CONFIG_TYPE_MSEC_INTERVAL = 7,
  CONFIG_TYPE_MEMUNIT = 8,
  CONFIG_TYPE_DOUBLE = 9,
  CONFIG_TYPE_BOOL = 10,
  CONFIG_TYPE_AUTOBOOL = 11,
  CONFIG_TYPE_ISOTIME = 12,
  CONFIG_TYPE_CSV = 13,
  CONFIG_TYPE_CSV_INTERVAL = 14,
  CONFIG_TYPE_LINELIST = 15,
  CONFIG_TYPE_LINELIST_S = 16,
  CONFIG_TYPE_LINELIST_V = 17,
  CONFIG_TYPE_ROUTERSET = 18,
  CONFIG_TYPE_OBSOLETE = 19,
};

// The value a PORT member holds for "auto".
#define CFG_AUTO_PORT 0xc4005e

// One variable: a null name ends a table. `initvalue` is the default in the
// type's value syntax, or null for a member that starts cleared.
struct config_var_t {
  const char *name;
  config_type_t type;
  size_t var_offset;
  const char *initvalue;
};

// One abbreviation row; a null `abbreviated` ends the table.
struct config_abbrev_t {
  const char *abbreviated;
  const char *full;
  int commandline_only;
  int warn;
};

// One deprecated option; a null name ends the table.
struct config_deprecation_t {
  const char *name;
  const char *why_deprecated;
};

// Checks a new record against the old one and the defaults: 0, or negative
// with an owned message in *msg.
typedef int (*validate_fn_t)(void *old_options, void *options, void *default_options,
                             int from_setconf, char **msg);

struct config_format_t {
  size_t size;
  uint32_t magic;
  size_t magic_offset;
  const config_abbrev_t *abbrevs;
  const config_deprecation_t *deprecations;
  const config_var_t *vars;
  validate_fn_t validate_fn;
  // A LINELIST variable collecting the lines of unknown keys, or null (then
  // an unknown key is an error).
  const config_var_t *extra;
  // Frees a record together with what validation computed into it; null
  // when config_free_ is enough.
  void (*free_fn)(void *record);
};

// One unit: a null name ends a table. The first row of every table is the
// empty unit, multiplier 1.
struct unit_table_t {
  const char *unit;
  uint64_t multiplier;
};
extern const unit_table_t memory_units[];
extern const unit_table_t time_units[];
extern const unit_table_t time_msec_units[];

// config_assign flags.
#define ASSIGN_USE_DEFAULTS 1
#define ASSIGN_CLEAR_FIRST 2
#define ASSIGN_WARN_DEPRECATIONS 4

// The member type each variable type uses, so that a table row can be
// checked against its member at compile time (CONFIG_VAR_ETYPE).
template <config_type_t T>
struct config_storage;
template <> struct config_storage<CONFIG_TYPE_STRING> { using type = char *; };
template <> struct config_storage<CONFIG_TYPE_FILENAME> { using type = char *; };
template <> struct config_storage<CONFIG_TYPE_UINT> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_INT> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_UINT64> { using type = uint64_t; };
template <> struct config_storage<CONFIG_TYPE_PORT> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_INTERVAL> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_MSEC_INTERVAL> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_MEMUNIT> { using type = uint64_t; };
template <> struct config_storage<CONFIG_TYPE_DOUBLE> { using type = double; };
template <> struct config_storage<CONFIG_TYPE_BOOL> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_AUTOBOOL> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_ISOTIME> { using type = time_t; };
template <> struct config_storage<CONFIG_TYPE_CSV> { using type = smartlist_t *; };
template <> struct config_storage<CONFIG_TYPE_CSV_INTERVAL> { using type = int; };
template <> struct config_storage<CONFIG_TYPE_LINELIST> { using type = config_line_t *; };
template <> struct config_storage<CONFIG_TYPE_LINELIST_S> { using type = config_line_t *; };
template <> struct config_storage<CONFIG_TYPE_LINELIST_V> { using type = config_line_t *; };
template <> struct config_storage<CONFIG_TYPE_ROUTERSET> { using type = routerset_t *; };

template <config_type_t T, class M>
consteval config_var_t config_var_checked(const char *name, size_t offset, const char *initvalue)
{
  static_assert(std::is_same_v<M, typename config_storage<T>::type>,
                "member type does not match the variable type");
  return config_var_t{name, T, offset, initvalue};
}

// A row for `member` of record type `rec` under option name `name`.
#define CONFIG_VAR_ETYPE(rec, name, T, member, initvalue) \
  config_var_checked<CONFIG_TYPE_##T, decltype(rec::member)>((name), offsetof(rec, member), (initvalue))
#define CONFIG_VAR_OBSOLETE(name) config_var_t{(name), CONFIG_TYPE_OBSOLETE, 0, nullptr}
#define CONFIG_VAR_END config_var_t{nullptr, CONFIG_TYPE_OBSOLETE, 0, nullptr}

// A new zeroed record with its magic stored; the caller frees it with
// config_free.
[[nodiscard]] void *config_new(const config_format_t *fmt);
// Assigns every variable's default, in table order.
void config_init(const config_format_t *fmt, void *options);
// Assigns `list` (keys are rewritten in place to their canonical spelling).
// 0; -1 for an unknown key (without a catch-all); -2 for a bad value. On
// failure *msg holds an owned message and earlier lines stay assigned.
[[nodiscard]] int config_assign(const config_format_t *fmt, void *options, config_line_t *list,
                                unsigned flags, char **msg);
// Clears the member; with use_defaults assigns its default as well.
void config_reset(const config_format_t *fmt, void *options, const config_var_t *var,
                  int use_defaults);
// The current value(s) of `key` as owned lines, or null (unknown key, unset
// text or time, obsolete or empty list). With escape_val, texts the line
// reader would not read back as written are quoted.
[[nodiscard]] config_line_t *config_get_assigned_option(const config_format_t *fmt,
                                                        const void *options, const char *key,
                                                        int escape_val);
// 1 when option `name` reads back equal from both records.
int config_is_same(const config_format_t *fmt, const void *o1, const void *o2, const char *name);
// A new record with every table-visible value of `old`.
[[nodiscard]] void *config_dup(const config_format_t *fmt, const void *old);
// The record as configuration text (owned). With `minimal`, options equal to
// `defaults` are left out; with `comment_defaults` they are written behind
// "# ". A null `defaults` means the format's built-in defaults.
[[nodiscard]] char *config_dump(const config_format_t *fmt, const void *defaults,
                                const void *options, int minimal, int comment_defaults);
// Frees every member the table names, the catch-all lines and the record.
void config_free_(const config_format_t *fmt, void *options);
#define config_free(fmt, options)     \
  do {                                \
    config_free_((fmt), (options));   \
    (options) = nullptr;              \
  } while (0)

// The row for `key` by exact name, then by unique prefix (with a warning),
// ignoring case; null when none.
const config_var_t *config_find_option(const config_format_t *fmt, const char *key);
config_var_t *config_find_option_mutable(config_format_t *fmt, const char *key);
// `option` after the abbreviation table; a table text or `option` itself.
const char *config_expand_abbrev(const config_format_t *fmt, const char *option,
                                 int command_line, int warn_obsolete);
// The reason `key` is deprecated ("" when none is given), or null.
const char *config_find_deprecation(const config_format_t *fmt, const char *key);
void warn_deprecated_option(const char *what, const char *why);

// A number with an optional unit from `u`; 0 with *ok = 0 on failure.
uint64_t config_parse_units(const char *val, const unit_table_t *u, int *ok);
// Seconds or milliseconds that fit an int; 0 with *ok = 0 on failure.
int config_parse_interval(const char *s, int *ok);
int config_parse_msec_interval(const char *s, int *ok);
