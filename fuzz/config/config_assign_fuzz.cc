// Option lines as a configuration file or a controller gives them. Whatever
// is assigned must copy to an equal record, and its dump must read back and
// assign again to a record equal in every saved option.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The option's lines without the controller-only ones, which a dump leaves out.
config_line_t *saved_lines(const or_options_t *o, const char *name)
{
  config_line_t *lines = config_get_assigned_option(&options_format, o, name, 0);
  config_line_t **p = &lines;
  while (*p) {
    if (!strncmp((*p)->key, "__", 2)) {
      config_line_t *victim = *p;
      *p = victim->next;
      victim->next = nullptr;
      config_free_lines(victim);
    } else {
      p = &(*p)->next;
    }
  }
  return lines;
}

bool same_saved(const or_options_t *a, const or_options_t *b, const char *name)
{
  config_line_t *la = saved_lines(a, name);
  config_line_t *lb = saved_lines(b, name);
  const bool eq = config_lines_eq(la, lb);
  config_free_lines(la);
  config_free_lines(lb);
  return eq;
}

or_options_t *fresh(void)
{
  or_options_t *o = options_new();
  options_init(o);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size == 0)
    return 0;
  const unsigned flags = data[0] & (ASSIGN_USE_DEFAULTS | ASSIGN_CLEAR_FIRST);
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 1) < 0)
    return 0;

  or_options_t *a = fresh();
  char *msg = nullptr;
  (void)config_assign(&options_format, a, lines, flags, &msg);
  zub_free(msg);
  config_free_lines(lines);

  or_options_t *copy = static_cast<or_options_t *>(config_dup(&options_format, a));
  char *dump = options_dump(a, DUMP_HOW_ALL);
  if (!dump)
    abort();
  config_line_t *again = nullptr;
  if (config_get_lines(dump, &again, 0) < 0)
    abort();
  or_options_t *b = fresh();
  if (config_assign(&options_format, b, again, 0, &msg) < 0)
    abort();
  config_free_lines(again);

  for (const config_var_t *v = options_format.vars; v->name; ++v) {
    if (v->type == CONFIG_TYPE_OBSOLETE)
      continue;
    if (!config_is_same(&options_format, a, copy, v->name))
      abort();
    if (strncmp(v->name, "__", 2) && !same_saved(a, b, v->name))
      abort();
  }
  zub_free(dump);
  or_options_free(a);
  or_options_free(b);
  or_options_free(copy);
  return 0;
}
