#include "app/config/confparse.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

const unit_table_t memory_units[] = {
    {"", 1},
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"kb", 1024},
    {"kbyte", 1024},
    {"kbytes", 1024},
    {"kilobyte", 1024},
    {"kilobytes", 1024},
    {"kilobits", 1 << 7},
    {"kilobit", 1 << 7},
    {"kbits", 1 << 7},
    {"kbit", 1 << 7},
    {"m", 1 << 20},
    {"mb", 1 << 20},
    {"mbyte", 1 << 20},
    {"mbytes", 1 << 20},
    {"megabyte", 1 << 20},
    {"megabytes", 1 << 20},
    {"megabits", 1 << 17},
    {"megabit", 1 << 17},
    {"mbits", 1 << 17},
    {"mbit", 1 << 17},
    {"gb", 1 << 30},
    {"gbyte", 1 << 30},
    {"gbytes", 1 << 30},
    {"gigabyte", 1 << 30},
    {"gigabytes", 1 << 30},
    {"gigabits", 1 << 27},
    {"gigabit", 1 << 27},
    {"gbits", 1 << 27},
    {"gbit", 1 << 27},
    {"tb", uint64_t(1) << 40},
    {"tbyte", uint64_t(1) << 40},
    {"tbytes", uint64_t(1) << 40},
    {"terabyte", uint64_t(1) << 40},
    {"terabytes", uint64_t(1) << 40},
    {"terabits", uint64_t(1) << 37},
    {"terabit", uint64_t(1) << 37},
    {"tbits", uint64_t(1) << 37},
    {"tbit", uint64_t(1) << 37},
    {nullptr, 0},
};

const unit_table_t time_units[] = {
    {"", 1},
    {"second", 1},
    {"seconds", 1},
    {"minute", 60},
    {"minutes", 60},
    {"hour", 60 * 60},
    {"hours", 60 * 60},
    {"day", 24 * 60 * 60},
    {"days", 24 * 60 * 60},
    {"week", 7 * 24 * 60 * 60},
    {"weeks", 7 * 24 * 60 * 60},
    {"month", 2629728},
    {"months", 2629728},
    {nullptr, 0},
};

const unit_table_t time_msec_units[] = {
    {"", 1},
    {"msec", 1},
    {"millisecond", 1},
    {"milliseconds", 1},
    {"second", 1000},
    {"seconds", 1000},
    {"minute", 60 * 1000},
    {"minutes", 60 * 1000},
    {"hour", 60 * 60 * 1000},
    {"hours", 60 * 60 * 1000},
    {"day", 24 * 60 * 60 * 1000},
    {"days", 24 * 60 * 60 * 1000},
    {"week", uint64_t(7) * 24 * 60 * 60 * 1000},
    {"weeks", uint64_t(7) * 24 * 60 * 60 * 1000},
    {nullptr, 0},
};

namespace {

// 2^64 as a double: every unit result must stay strictly below it.
constexpr double TWO_TO_64 = 18446744073709551616.0;

void check_format(const config_format_t *fmt, const void *options)
{
  zub_require(fmt);
  zub_require(options);
  uint32_t magic;
  memcpy(&magic, static_cast<const char *>(options) + fmt->magic_offset, sizeof(magic));
  zub_require(magic == fmt->magic);
}

template <class T>
T *member_of(void *options, const config_var_t *var)
{
  return reinterpret_cast<T *>(static_cast<char *>(options) + var->var_offset);
}
template <class T>
const T *member_of(const void *options, const config_var_t *var)
{
  return reinterpret_cast<const T *>(static_cast<const char *>(options) + var->var_offset);
}

[[nodiscard]] char *format_msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *format_msg(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  char *out = nullptr;
  zub_vasprintf(&out, format, ap);
  va_end(ap);
  zub_require(out);
  return out;
}

void free_csv(smartlist_t *sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
}

const config_var_t *find_option(const config_format_t *fmt, const char *key, bool warn)
{
  if (!key || !*key)
    return nullptr;
  for (const config_var_t *v = fmt->vars; v->name; ++v) {
    if (!strcasecmp(key, v->name))
      return v;
  }
  // A prefix picks the first row that starts with it, so table order matters.
  for (const config_var_t *v = fmt->vars; v->name; ++v) {
    if (!strncasecmp(key, v->name, strlen(key))) {
      if (warn)
        log_warn(LD_CONFIG, "The abbreviation '%s' is deprecated. Please use '%s' instead", key,
                 v->name);
      return v;
    }
  }
  return nullptr;
}

int row_index(const config_format_t *fmt, const config_var_t *var)
{
  return int(var - fmt->vars);
}

// Clears a member to its "unset" state.
void config_clear(void *options, const config_var_t *var)
{
  switch (var->type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME:
      zub_free(*member_of<char *>(options, var));
      break;
    case CONFIG_TYPE_CSV: {
      smartlist_t **sl = member_of<smartlist_t *>(options, var);
      free_csv(*sl);
      *sl = nullptr;
      break;
    }
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S:
      config_free_lines(*member_of<config_line_t *>(options, var));
      break;
    case CONFIG_TYPE_ROUTERSET:
      routerset_free(*member_of<routerset_t *>(options, var));
      break;
    case CONFIG_TYPE_UINT64:
    case CONFIG_TYPE_MEMUNIT:
      *member_of<uint64_t>(options, var) = 0;
      break;
    case CONFIG_TYPE_DOUBLE:
      *member_of<double>(options, var) = 0.0;
      break;
    case CONFIG_TYPE_ISOTIME:
      *member_of<time_t>(options, var) = 0;
      break;
    case CONFIG_TYPE_AUTOBOOL:
      *member_of<int>(options, var) = -1;
      break;
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_PORT:
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_MSEC_INTERVAL:
    case CONFIG_TYPE_BOOL:
    case CONFIG_TYPE_CSV_INTERVAL:
      *member_of<int>(options, var) = 0;
      break;
    case CONFIG_TYPE_LINELIST_V:
    case CONFIG_TYPE_OBSOLETE:
      break;
  }
}

bool starts_with_minus(const char *s)
{
  while (ZUB_ISSPACE(*s))
    ++s;
  return *s == '-';
}

// Where the next line of each list goes during one config_assign, so that n
// lines for one list cost n steps rather than n*n/2 (a state file keeps every
// line it does not know in one list). Emptied whenever a list may be freed.
using list_tails_t = std::unordered_map<config_line_t **, config_line_t **>;

void append_line(config_line_t **lst, const char *key, const char *value, list_tails_t *tails)
{
  config_line_t **end = lst;
  if (tails) {
    auto it = tails->find(lst);
    if (it != tails->end())
      end = it->second;
  }
  while (*end)
    end = &(*end)->next;
  config_line_append(end, key, value);
  if (tails)
    (*tails)[lst] = &(*end)->next;
}

// Parses `c->value` into the member of `var`. 0, or -2 with *msg set.
int config_assign_value(void *options, const config_var_t *var, const config_line_t *c,
                        char **msg, list_tails_t *tails = nullptr)
{
  int ok = 0;
  const char *key = c->key;
  const char *value = c->value;
  switch (var->type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME: {
      char **s = member_of<char *>(options, var);
      zub_free(*s);
      *s = zub_strdup(value);
      break;
    }
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INT: {
      const long lo = var->type == CONFIG_TYPE_UINT ? 0 : INT_MIN;
      const int i = int(zub_parse_long(value, 10, lo, INT_MAX, &ok, nullptr));
      if (!ok) {
        *msg = format_msg("Int keyword '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<int>(options, var) = i;
      break;
    }
    case CONFIG_TYPE_PORT: {
      if (!strcasecmp(value, "auto")) {
        *member_of<int>(options, var) = CFG_AUTO_PORT;
        break;
      }
      const int i = int(zub_parse_long(value, 10, 0, 65535, &ok, nullptr));
      if (!ok) {
        *msg = format_msg("Int keyword '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<int>(options, var) = i;
      break;
    }
    case CONFIG_TYPE_UINT64: {
      // The unsigned conversion would wrap a negative number to a huge one.
      uint64_t u = 0;
      if (!starts_with_minus(value))
        u = zub_parse_uint64(value, 10, 0, UINT64_MAX, &ok, nullptr);
      if (!ok) {
        *msg = format_msg("uint64 keyword '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<uint64_t>(options, var) = u;
      break;
    }
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_CSV_INTERVAL: {
      int i;
      if (var->type == CONFIG_TYPE_CSV_INTERVAL) {
        // Only the first of a comma-separated list counts.
        const char *comma = strchr(value, ',');
        std::string first = comma ? std::string(value, comma) : std::string(value);
        i = config_parse_interval(first.c_str(), &ok);
      } else {
        i = config_parse_interval(value, &ok);
      }
      if (!ok) {
        *msg = format_msg("Interval '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<int>(options, var) = i;
      break;
    }
    case CONFIG_TYPE_MSEC_INTERVAL: {
      const int i = config_parse_msec_interval(value, &ok);
      if (!ok) {
        *msg = format_msg("Msec interval '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<int>(options, var) = i;
      break;
    }
    case CONFIG_TYPE_MEMUNIT: {
      const uint64_t u = config_parse_units(value, memory_units, &ok);
      if (!ok) {
        *msg = format_msg("Value '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<uint64_t>(options, var) = u;
      break;
    }
    case CONFIG_TYPE_DOUBLE: {
      // Text after the number is ignored; a value that does not start with a
      // finite number is an error rather than a silent 0 or NaN.
      char *end = nullptr;
      errno = 0;
      const double d = strtod(value, &end);
      if (end == value || !std::isfinite(d)) {
        *msg = format_msg("Double keyword '%s %s' is malformed or out of bounds.", key, value);
        return -2;
      }
      *member_of<double>(options, var) = d;
      break;
    }
    case CONFIG_TYPE_BOOL: {
      const int i = int(zub_parse_long(value, 10, 0, 1, &ok, nullptr));
      if (!ok) {
        *msg = format_msg("Boolean '%s %s' expects 0 or 1.", key, value);
        return -2;
      }
      *member_of<int>(options, var) = i;
      break;
    }
    case CONFIG_TYPE_AUTOBOOL: {
      int *p = member_of<int>(options, var);
      if (!strcasecmp(value, "auto")) {
        *p = -1;
      } else if (!strcmp(value, "0")) {
        *p = 0;
      } else if (!strcmp(value, "1")) {
        *p = 1;
      } else {
        *msg = format_msg("Boolean '%s %s' expects 0, 1, or 'auto'.", key, value);
        return -2;
      }
      break;
    }
    case CONFIG_TYPE_ISOTIME: {
      time_t t;
      if (parse_iso_time(value, &t) < 0) {
        *msg = format_msg("Invalid time '%s' for keyword '%s'", value, key);
        return -2;
      }
      *member_of<time_t>(options, var) = t;
      break;
    }
    case CONFIG_TYPE_CSV: {
      smartlist_t **sl = member_of<smartlist_t *>(options, var);
      if (*sl) {
        SMARTLIST_FOREACH(*sl, char *, cp, zub_free(cp));
        smartlist_clear(*sl);
      } else {
        *sl = smartlist_new();
      }
      smartlist_split_string(*sl, value, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
      break;
    }
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S: {
      config_line_t **lst = member_of<config_line_t *>(options, var);
      if (*lst && (*lst)->fragile) {
        if (c->command == CONFIG_LINE_APPEND) {
          (*lst)->fragile = 0;
        } else {
          config_free_lines(*lst);
          if (tails)
            tails->erase(lst);
        }
      }
      append_line(lst, key, value, tails);
      break;
    }
    case CONFIG_TYPE_LINELIST_V:
      *msg = format_msg("You may not provide a value for virtual option '%s'", key);
      return -2;
    case CONFIG_TYPE_ROUTERSET: {
      routerset_t **rs = member_of<routerset_t *>(options, var);
      routerset_free(*rs);
      *rs = routerset_new();
      if (routerset_parse(*rs, value, key) < 0) {
        *msg = format_msg("Invalid exit list '%s' for option '%s'", value, key);
        return -2;
      }
      break;
    }
    case CONFIG_TYPE_OBSOLETE:
      log_warn(LD_CONFIG, "Skipping obsolete configuration option '%s'", key);
      break;
    default:
      zub_require_unreached();
  }
  return 0;
}

// Assigns one line. `assigned` has one entry per table row.
int config_assign_line(const config_format_t *fmt, void *options, config_line_t *c,
                       unsigned flags, std::vector<bool> &assigned, list_tails_t &tails,
                       char **msg)
{
  const int use_defaults = (flags & ASSIGN_USE_DEFAULTS) ? 1 : 0;
  const bool clear_first = flags & ASSIGN_CLEAR_FIRST;
  const config_var_t *var = config_find_option(fmt, c->key);
  if (!var) {
    if (fmt->extra) {
      // A line without a key could not be written back as itself.
      if (!*c->key) {
        log_info(LD_CONFIG, "Dropping a line with no keyword.");
        return 0;
      }
      append_line(member_of<config_line_t *>(options, fmt->extra), c->key, c->value, &tails);
      log_info(LD_CONFIG, "Found unrecognized option '%s'; saving it.", c->key);
      return 0;
    }
    *msg = format_msg("Unknown option '%s'.  Failing.", c->key);
    return -1;
  }
  if (strcmp(var->name, c->key)) {
    zub_free(c->key);
    c->key = zub_strdup(var->name);
  }
  if (flags & ASSIGN_WARN_DEPRECATIONS) {
    const char *why = config_find_deprecation(fmt, var->name);
    if (why)
      warn_deprecated_option(var->name, why);
  }
  if (!strlen(c->value)) {
    // An empty value resets the option, except that an empty line-list line
    // (not written as a clear line) is almost always a mistake.
    if (!clear_first) {
      if ((var->type == CONFIG_TYPE_LINELIST || var->type == CONFIG_TYPE_LINELIST_S) &&
          c->command != CONFIG_LINE_CLEAR) {
        log_warn(LD_CONFIG, "Linelist option '%s' has no value. Skipping.", c->key);
      } else {
        tails.clear();
        config_reset(fmt, options, var, use_defaults);
      }
    }
    return 0;
  }
  if (var->type != CONFIG_TYPE_LINELIST && var->type != CONFIG_TYPE_LINELIST_S) {
    const int idx = row_index(fmt, var);
    if (assigned[idx])
      log_warn(LD_CONFIG, "Option '%s' used more than once; all but the last value will be "
               "ignored.", var->name);
    assigned[idx] = true;
  }
  return config_assign_value(options, var, c, msg, &tails);
}

bool needs_escape(const config_type_t type)
{
  switch (type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME:
    case CONFIG_TYPE_CSV:
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S:
    case CONFIG_TYPE_LINELIST_V:
    case CONFIG_TYPE_ROUTERSET:
      return true;
    default:
      return false;
  }
}

// Whether the line reader would fail to give `s` back as written: a leading
// quote starts a quoted string, "#" a comment, CR and LF end the line, a final
// backslash continues it, and blanks around the value are trimmed.
bool value_needs_quoting(const char *s)
{
  if (!*s)
    return false;
  const size_t len = strlen(s);
  if (s[0] == '"' || s[0] == ' ' || s[len - 1] == ' ' || s[len - 1] == '\\')
    return true;
  for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(s); *cp; ++cp) {
    if (*cp == '#' || *cp < 32 || *cp > 126)
      return true;
  }
  return false;
}

void escape_lines(config_line_t *lines)
{
  for (config_line_t *l = lines; l; l = l->next) {
    if (value_needs_quoting(l->value)) {
      char *q = esc_for_log(l->value);
      zub_free(l->value);
      l->value = q;
    }
  }
}

// A single line keyed by the option's name with an owned value.
config_line_t *single_line(const char *name, char *value)
{
  config_line_t *result = zub_new_zero<config_line_t>();
  result->key = zub_strdup(name);
  result->value = value;
  return result;
}

}  // namespace

void *config_new(const config_format_t *fmt)
{
  zub_require(fmt);
  void *opts = zub_malloc_zero(fmt->size);
  memcpy(static_cast<char *>(opts) + fmt->magic_offset, &fmt->magic, sizeof(fmt->magic));
  return opts;
}

void config_init(const config_format_t *fmt, void *options)
{
  check_format(fmt, options);
  for (const config_var_t *var = fmt->vars; var->name; ++var) {
    if (var->initvalue)
      config_reset(fmt, options, var, 1);
  }
}

int config_assign(const config_format_t *fmt, void *options, config_line_t *list, unsigned flags,
                  char **msg)
{
  check_format(fmt, options);
  zub_require(msg);
  *msg = nullptr;
  for (config_line_t *p = list; p; p = p->next) {
    const char *full = config_expand_abbrev(fmt, p->key, 0, 1);
    if (strcmp(full, p->key)) {
      char *copy = zub_strdup(full);
      zub_free(p->key);
      p->key = copy;
    }
  }
  if (flags & ASSIGN_CLEAR_FIRST) {
    for (config_line_t *p = list; p; p = p->next) {
      const config_var_t *var = find_option(fmt, p->key, false);
      if (var)
        config_reset(fmt, options, var, (flags & ASSIGN_USE_DEFAULTS) ? 1 : 0);
    }
  }
  size_t n_vars = 0;
  while (fmt->vars[n_vars].name)
    ++n_vars;
  std::vector<bool> assigned(n_vars);
  list_tails_t tails;
  for (config_line_t *p = list; p; p = p->next) {
    const int r = config_assign_line(fmt, options, p, flags, assigned, tails, msg);
    if (r < 0)
      return r;
  }
  // Every list just given becomes replaceable by the next source.
  for (const config_var_t *var = fmt->vars; var->name; ++var) {
    if (var->type != CONFIG_TYPE_LINELIST && var->type != CONFIG_TYPE_LINELIST_V)
      continue;
    config_line_t *lst = *member_of<config_line_t *>(options, var);
    if (lst)
      lst->fragile = 1;
  }
  return 0;
}

void config_reset(const config_format_t *fmt, void *options, const config_var_t *var,
                  int use_defaults)
{
  check_format(fmt, options);
  config_clear(options, var);
  if (!use_defaults || !var->initvalue)
    return;
  config_line_t c{};
  c.key = const_cast<char *>(var->name);
  c.value = const_cast<char *>(var->initvalue);
  char *msg = nullptr;
  if (config_assign_value(options, var, &c, &msg) < 0) {
    log_warn(LD_BUG, "Failed to assign default: %s", msg);
    zub_free(msg);
    config_clear(options, var);
  }
}

namespace {

// The read-back of one known row; `key` is the name the caller asked for.
config_line_t *get_assigned_var(const void *options, const config_var_t *var, const char *key,
                                int escape_val)
{
  char buf[64];
  config_line_t *result = nullptr;
  switch (var->type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME: {
      const char *s = *member_of<char *>(options, var);
      if (!s)
        return nullptr;
      result = single_line(var->name, zub_strdup(s));
      break;
    }
    case CONFIG_TYPE_ISOTIME: {
      const time_t t = *member_of<time_t>(options, var);
      if (!t)
        return nullptr;
      char tbuf[ISO_TIME_LEN + 1];
      format_iso_time(tbuf, t);
      result = single_line(var->name, zub_strdup(tbuf));
      break;
    }
    case CONFIG_TYPE_PORT: {
      const int i = *member_of<int>(options, var);
      if (i == CFG_AUTO_PORT)
        result = single_line(var->name, zub_strdup("auto"));
      else
        result = single_line(var->name, format_msg("%d", i));
      break;
    }
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_MSEC_INTERVAL:
    case CONFIG_TYPE_CSV_INTERVAL:
      result = single_line(var->name, format_msg("%d", *member_of<int>(options, var)));
      break;
    case CONFIG_TYPE_UINT64:
    case CONFIG_TYPE_MEMUNIT:
      zub_snprintf(buf, sizeof(buf), "%llu",
                   static_cast<unsigned long long>(*member_of<uint64_t>(options, var)));
      result = single_line(var->name, zub_strdup(buf));
      break;
    case CONFIG_TYPE_DOUBLE:
      result = single_line(var->name, format_msg("%f", *member_of<double>(options, var)));
      break;
    case CONFIG_TYPE_BOOL:
      result = single_line(var->name, zub_strdup(*member_of<int>(options, var) ? "1" : "0"));
      break;
    case CONFIG_TYPE_AUTOBOOL: {
      const int i = *member_of<int>(options, var);
      result = single_line(var->name, zub_strdup(i == -1 ? "auto" : i ? "1" : "0"));
      break;
    }
    case CONFIG_TYPE_CSV: {
      const smartlist_t *sl = *member_of<smartlist_t *>(options, var);
      result = single_line(var->name,
                           sl ? smartlist_join_strings(sl, ",", 0, nullptr) : zub_strdup(""));
      break;
    }
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_V:
      result = config_lines_dup(*member_of<config_line_t *>(options, var));
      break;
    case CONFIG_TYPE_LINELIST_S:
      // Lines of the shared list whose key starts with this option's name.
      result = config_lines_dup_and_filter(*member_of<config_line_t *>(options, var), var->name);
      break;
    case CONFIG_TYPE_ROUTERSET:
      result = single_line(var->name, routerset_to_string(*member_of<routerset_t *>(options, var)));
      break;
    case CONFIG_TYPE_OBSOLETE:
      log_info(LD_CONFIG, "You asked me for the value of an obsolete config option '%s'.", key);
      return nullptr;
    default:
      log_warn(LD_BUG, "Unknown type %d for known key '%s'", int(var->type), key);
      return nullptr;
  }
  if (escape_val && needs_escape(var->type))
    escape_lines(result);
  return result;
}

// Dumps and copies walk the table, so they skip the lookup by name.
bool is_same_var(const void *o1, const void *o2, const config_var_t *var)
{
  config_line_t *c1 = get_assigned_var(o1, var, var->name, 0);
  config_line_t *c2 = get_assigned_var(o2, var, var->name, 0);
  const int r = config_lines_eq(c1, c2);
  config_free_lines(c1);
  config_free_lines(c2);
  return r;
}

}  // namespace

config_line_t *config_get_assigned_option(const config_format_t *fmt, const void *options,
                                          const char *key, int escape_val)
{
  check_format(fmt, options);
  const config_var_t *var = config_find_option(fmt, key);
  if (!var) {
    log_warn(LD_CONFIG, "Unknown option '%s'.  Failing.", key);
    return nullptr;
  }
  return get_assigned_var(options, var, key, escape_val);
}

int config_is_same(const config_format_t *fmt, const void *o1, const void *o2, const char *name)
{
  check_format(fmt, o1);
  check_format(fmt, o2);
  config_line_t *c1 = config_get_assigned_option(fmt, o1, name, 0);
  config_line_t *c2 = config_get_assigned_option(fmt, o2, name, 0);
  const int r = config_lines_eq(c1, c2);
  config_free_lines(c1);
  config_free_lines(c2);
  return r;
}

void *config_dup(const config_format_t *fmt, const void *old)
{
  check_format(fmt, old);
  void *newopts = config_new(fmt);
  for (const config_var_t *var = fmt->vars; var->name; ++var) {
    if (var->type == CONFIG_TYPE_LINELIST_S || var->type == CONFIG_TYPE_OBSOLETE)
      continue;
    config_line_t *line = get_assigned_var(old, var, var->name, 0);
    if (line) {
      char *msg = nullptr;
      if (config_assign(fmt, newopts, line, 0, &msg) < 0) {
        log_err(LD_BUG, "config_get_assigned_option() generated something we couldn't "
                "config_assign(): %s", msg);
        zub_free(msg);
        zub_require_unreached();
      }
    }
    config_free_lines(line);
  }
  return newopts;
}

char *config_dump(const config_format_t *fmt, const void *defaults, const void *options,
                  int minimal, int comment_defaults)
{
  check_format(fmt, options);
  void *defaults_tmp = nullptr;
  if (!defaults) {
    defaults_tmp = config_new(fmt);
    config_init(fmt, defaults_tmp);
    if (fmt->validate_fn) {
      char *msg = nullptr;
      if (fmt->validate_fn(nullptr, defaults_tmp, defaults_tmp, 1, &msg) < 0) {
        log_err(LD_BUG, "Failed to validate default config: %s", msg);
        zub_free(msg);
        zub_require_unreached();
      }
    }
    defaults = defaults_tmp;
  }
  check_format(fmt, defaults);

  std::string out;
  for (const config_var_t *var = fmt->vars; var->name; ++var) {
    if (var->type == CONFIG_TYPE_LINELIST_S || var->type == CONFIG_TYPE_OBSOLETE)
      continue;
    if (!strcmpstart(var->name, "__"))
      continue;
    const bool is_default = is_same_var(options, defaults, var);
    if (minimal && is_default)
      continue;
    const char *prefix = comment_defaults && is_default ? "# " : "";
    config_line_t *line = get_assigned_var(options, var, var->name, 1);
    if (!line && !is_default &&
        (var->type == CONFIG_TYPE_STRING || var->type == CONFIG_TYPE_FILENAME)) {
      // Cleared where the default is not: an empty value reads back as
      // cleared, while no line at all would bring the default back.
      out += prefix;
      out += var->name;
      out += " \n";
    }
    for (const config_line_t *l = line; l; l = l->next) {
      // Controller-only lines ("__SocksPort" and the like) are never saved.
      if (!strcmpstart(l->key, "__"))
        continue;
      out += prefix;
      out += l->key;
      out += ' ';
      out += l->value;
      out += '\n';
    }
    config_free_lines(line);
  }
  if (fmt->extra) {
    // Kept lines are read back by the same reader: a value it would not give
    // back as written (one ending in a backslash would swallow the next
    // line) is written quoted, like the known ones.
    for (const config_line_t *l = *member_of<config_line_t *>(options, fmt->extra); l;
         l = l->next) {
      char *quoted = value_needs_quoting(l->value) ? esc_for_log(l->value) : nullptr;
      out += l->key;
      out += ' ';
      out += quoted ? quoted : l->value;
      out += '\n';
      zub_free(quoted);
    }
  }
  if (defaults_tmp) {
    // Validation may have filled computed members that only the record's
    // own free releases.
    if (fmt->free_fn)
      fmt->free_fn(defaults_tmp);
    else
      config_free_(fmt, defaults_tmp);
  }
  return zub_strdup(out.c_str());
}

void config_free_(const config_format_t *fmt, void *options)
{
  if (!options)
    return;
  check_format(fmt, options);
  for (const config_var_t *var = fmt->vars; var->name; ++var)
    config_clear(options, var);
  if (fmt->extra)
    config_free_lines(*member_of<config_line_t *>(options, fmt->extra));
  zub_free(options);
}

const config_var_t *config_find_option(const config_format_t *fmt, const char *key)
{
  zub_require(fmt);
  return find_option(fmt, key, true);
}

config_var_t *config_find_option_mutable(config_format_t *fmt, const char *key)
{
  return const_cast<config_var_t *>(config_find_option(fmt, key));
}

const char *config_expand_abbrev(const config_format_t *fmt, const char *option, int command_line,
                                 int warn_obsolete)
{
  zub_require(fmt);
  if (!fmt->abbrevs)
    return option;
  for (const config_abbrev_t *a = fmt->abbrevs; a->abbreviated; ++a) {
    // One pass: a later row may rewrite what an earlier one produced.
    if (!strcasecmp(option, a->abbreviated) && (command_line || !a->commandline_only)) {
      if (warn_obsolete && a->warn)
        log_warn(LD_CONFIG, "The configuration option '%s' is deprecated; use '%s' instead.",
                 a->abbreviated, a->full);
      option = a->full;
    }
  }
  return option;
}

const char *config_find_deprecation(const config_format_t *fmt, const char *key)
{
  if (zub_bug_if(!fmt) || zub_bug_if(!key))
    return nullptr;
  if (!fmt->deprecations)
    return nullptr;
  for (const config_deprecation_t *d = fmt->deprecations; d->name; ++d) {
    if (!strcasecmp(d->name, key))
      return d->why_deprecated ? d->why_deprecated : "";
  }
  return nullptr;
}

void warn_deprecated_option(const char *what, const char *why)
{
  const char *space = (why && *why) ? " " : "";
  log_warn(LD_CONFIG, "The %s option is deprecated, and will most likely be removed in a future "
           "version of Zub.%s%s (If you think this is a mistake, please let us know!)",
           what, space, why ? why : "");
}

uint64_t config_parse_units(const char *val, const unit_table_t *u, int *ok)
{
  *ok = 0;
  // A negative number would wrap to a huge one in the unsigned conversion.
  if (starts_with_minus(val))
    return 0;
  const char *cp = nullptr;
  int int_ok = 0;
  uint64_t v = zub_parse_uint64(val, 10, 0, UINT64_MAX, &int_ok, &cp);
  double d = 0;
  bool use_float = false;
  if (!int_ok || (cp && *cp == '.')) {
    int dbl_ok = 0;
    d = zub_parse_double(val, 0, TWO_TO_64, &dbl_ok, &cp);
    if (!dbl_ok || std::isnan(d))
      return 0;
    use_float = true;
  }
  if (!cp)
    return 0;
  while (ZUB_ISSPACE(*cp))
    ++cp;
  for (; u->unit; ++u) {
    if (strcasecmp(u->unit, cp))
      continue;
    if (use_float) {
      const double r = d * double(u->multiplier);
      if (!(r < TWO_TO_64))
        return 0;
      *ok = 1;
      return uint64_t(r);
    }
    if (u->multiplier && v > UINT64_MAX / u->multiplier)
      return 0;
    *ok = 1;
    return v * u->multiplier;
  }
  log_warn(LD_CONFIG, "Unknown unit '%s'.", cp);
  return 0;
}

int config_parse_interval(const char *s, int *ok)
{
  const uint64_t r = config_parse_units(s, time_units, ok);
  if (!*ok)
    return 0;
  if (r > INT_MAX) {
    log_warn(LD_CONFIG, "Interval '%s' is too long", s);
    *ok = 0;
    return 0;
  }
  return int(r);
}

int config_parse_msec_interval(const char *s, int *ok)
{
  const uint64_t r = config_parse_units(s, time_msec_units, ok);
  if (!*ok)
    return 0;
  if (r > INT_MAX) {
    log_warn(LD_CONFIG, "Msec interval '%s' is too long", s);
    *ok = 0;
    return 0;
  }
  return int(r);
}
