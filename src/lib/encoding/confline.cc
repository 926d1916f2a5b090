#include "lib/encoding/confline.h"

#include <cstring>

#include "lib/encoding/cstring.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

constexpr bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

const char *skip_to_line_feed(const char *s)
{
  while (*s && *s != '\n')
    ++s;
  return s;
}

config_line_t *config_line_new(const char *key, const char *val)
{
  auto *line = static_cast<config_line_t *>(zub_malloc_zero(sizeof(config_line_t)));
  line->key = zub_strdup(key);
  line->value = zub_strdup(val);
  return line;
}

// The value of a continued line: without its backslash-line-feed pairs and
// without its comments (each through its line feed).
char *join_continued_value(const char *start, const char *end)
{
  char *out = static_cast<char *>(zub_malloc(size_t(end - start) + 1));
  char *o = out;
  const char *p = start;
  while (p < end) {
    if (p[0] == '\\' && p + 1 < end && p[1] == '\n') {
      p += 2;
    } else if (*p == '#') {
      while (p < end && *p != '\n')
        ++p;
      if (p < end)
        ++p;
    } else {
      *o++ = *p++;
    }
  }
  *o = '\0';
  return out;
}

}  // namespace

const char *parse_config_line_from_str_verbose(const char *line, char **key_out,
                                               char **value_out, const char **err_out)
{
  zub_require(key_out);
  zub_require(value_out);
  *key_out = *value_out = nullptr;

  // Blank lines and comment lines.
  for (;;) {
    while (ZUB_ISSPACE(*line))
      ++line;
    if (*line != '#')
      break;
    line = skip_to_line_feed(line);
  }
  if (!*line)
    return line;

  const char *key_start = line;
  while (*line && !ZUB_ISSPACE(*line) && *line != '#' && !(line[0] == '\\' && line[1] == '\n'))
    ++line;
  char *key = zub_strndup(key_start, size_t(line - key_start));

  while (is_blank(*line))
    ++line;

  char *value;
  if (*line == '"') {
    size_t len;
    const char *after = unescape_string(line, &value, &len);
    if (!after) {
      if (err_out)
        *err_out = "Invalid escape sequence in quoted string";
      zub_free(key);
      return nullptr;
    }
    line = after;
    while (is_blank(*line))
      ++line;
    if (*line == '\r')
      ++line;
    if (*line && *line != '\n' && *line != '#') {
      if (err_out)
        *err_out = "Excess data after quoted string";
      zub_free(key);
      zub_free(value);
      return nullptr;
    }
  } else {
    const char *val_start = line;
    bool continued = false;
    while (*line) {
      if (line[0] == '\\' && line[1] == '\n') {
        continued = true;
        line += 2;
      } else if (*line == '#') {
        // Once continued, a comment line between the continued lines is dropped.
        if (!continued)
          break;
        line = skip_to_line_feed(line);
        if (*line)
          ++line;
      } else if (*line == '\n') {
        break;
      } else {
        ++line;
      }
    }
    const char *val_end = line;
    while (val_end > val_start && ZUB_ISSPACE(val_end[-1]))
      --val_end;
    value = continued ? join_continued_value(val_start, val_end)
                      : zub_strndup(val_start, size_t(val_end - val_start));
  }

  if (*line == '#')
    line = skip_to_line_feed(line);
  while (ZUB_ISSPACE(*line))
    ++line;

  *key_out = key;
  *value_out = value;
  return line;
}

int config_get_lines_aux(const char *string, config_line_t **result, int extended,
                         int allow_include, int *has_include, smartlist_t *opened_lst,
                         int recursion_level, config_line_t **last,
                         include_handler_fn handle_include)
{
  zub_require(string);
  zub_require(result);
  *result = nullptr;
  if (recursion_level > MAX_INCLUDE_RECURSION_LEVEL) {
    log_warn(LD_CONFIG, "Error while parsing configuration: more than %d nested %%includes.",
             MAX_INCLUDE_RECURSION_LEVEL);
    return -1;
  }

  config_line_t *list = nullptr;
  config_line_t **next = &list;
  config_line_t *list_last = nullptr;
  int got_include = 0;

  do {
    char *k = nullptr, *v = nullptr;
    const char *err = nullptr;
    string = parse_config_line_from_str_verbose(string, &k, &v, &err);
    if (!string) {
      log_warn(LD_CONFIG, "Error while parsing configuration: %s", err ? err : "<unknown>");
      config_free_lines(list);
      return -1;
    }
    if (!k)
      continue;

    unsigned command = CONFIG_LINE_NORMAL;
    if (extended && k[0] == '+') {
      memmove(k, k + 1, strlen(k));
      command = CONFIG_LINE_APPEND;
    } else if (extended && k[0] == '/') {
      memmove(k, k + 1, strlen(k));
      zub_free(v);
      v = zub_strdup("");
      command = CONFIG_LINE_CLEAR;
    }

    if (allow_include && handle_include && !strcmp(k, "%include")) {
      config_line_t *included = nullptr, *included_last = nullptr;
      // The path came from the configuration text: escaped, it cannot forge
      // log lines.
      char *esc_path = esc_for_log(v);
      if (handle_include(v, recursion_level, extended, &included, &included_last, opened_lst) <
          0) {
        log_warn(LD_CONFIG, "Error reading included configuration file or directory: %s.",
                 esc_path);
        zub_free(esc_path);
        zub_free(k);
        zub_free(v);
        config_free_lines(list);
        return -1;
      }
      log_notice(LD_CONFIG, "Included configuration file or directory at recursion level %d: %s.",
                 recursion_level, esc_path);
      zub_free(esc_path);
      zub_free(k);
      zub_free(v);
      got_include = 1;
      if (included) {
        if (!included_last) {
          included_last = included;
          while (included_last->next)
            included_last = included_last->next;
        }
        *next = included;
        list_last = included_last;
        next = &included_last->next;
      }
      continue;
    }

    auto *line = static_cast<config_line_t *>(zub_malloc_zero(sizeof(config_line_t)));
    line->key = k;
    line->value = v;
    line->command = command & 3;
    *next = line;
    list_last = line;
    next = &line->next;
  } while (*string);

  if (last)
    *last = list_last;
  if (has_include)
    *has_include = got_include;
  *result = list;
  return 0;
}

int config_get_lines(const char *string, config_line_t **result, int extended)
{
  return config_get_lines_aux(string, result, extended, 0, nullptr, nullptr, 1, nullptr, nullptr);
}

void config_line_append(config_line_t **lst, const char *key, const char *val)
{
  zub_require(lst);
  config_line_t *line = config_line_new(key, val);
  while (*lst)
    lst = &(*lst)->next;
  *lst = line;
}

void config_line_prepend(config_line_t **lst, const char *key, const char *val)
{
  zub_require(lst);
  config_line_t *line = config_line_new(key, val);
  line->next = *lst;
  *lst = line;
}

const config_line_t *config_line_find(const config_line_t *lines, const char *key)
{
  for (const config_line_t *cl = lines; cl; cl = cl->next) {
    if (!strcmp(cl->key, key))
      return cl;
  }
  return nullptr;
}

int config_count_key(const config_line_t *a, const char *key)
{
  int n = 0;
  for (; a; a = a->next) {
    if (!zub_strcasecmp(a->key, key))
      ++n;
  }
  return n;
}

int config_lines_eq(const config_line_t *a, const config_line_t *b)
{
  for (; a && b; a = a->next, b = b->next) {
    if (zub_strcasecmp(a->key, b->key) || strcmp(a->value, b->value))
      return 0;
  }
  return !a && !b;
}

config_line_t *config_lines_dup(const config_line_t *inp)
{
  return config_lines_dup_and_filter(inp, nullptr);
}

config_line_t *config_lines_dup_and_filter(const config_line_t *inp, const char *key)
{
  config_line_t *result = nullptr;
  config_line_t **next = &result;
  for (; inp; inp = inp->next) {
    if (key && strcasecmpstart(inp->key, key))
      continue;
    *next = config_line_new(inp->key, inp->value);
    next = &(*next)->next;
  }
  return result;
}

void config_free_lines_(config_line_t *front)
{
  while (front) {
    config_line_t *tmp = front;
    front = tmp->next;
    zub_free(tmp->key);
    zub_free(tmp->value);
    zub_free(tmp);
  }
}
