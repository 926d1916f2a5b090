// Option lines as a configuration file or a controller gives them. Whatever
// is assigned must copy to an equal record, and its dump must read back and
// assign again to a record equal in every saved option.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

or_options_t *fresh(void)
{
  or_options_t *o = options_new();
  options_init(o);
  return o;
}

std::string dump_all(const or_options_t *o)
{
  char *d = options_dump(o, DUMP_HOW_ALL);
  if (!d)
    abort();
  std::string out = d;
  zub_free(d);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Router-set values fill maps, which hash under the process-wide key.
  static const bool logging_ready = [] {
    init_logging(1);
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    return true;
  }();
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
  const std::string dump = dump_all(a);
  config_line_t *again = nullptr;
  if (config_get_lines(dump.c_str(), &again, 0) < 0)
    abort();
  or_options_t *b = fresh();
  if (config_assign(&options_format, b, again, 0, &msg) < 0)
    abort();
  config_free_lines(again);

  // Equal dumps mean equal read-backs of every saved option; the "__" rows,
  // which no dump writes, must at least survive the copy.
  if (dump_all(b) != dump || dump_all(copy) != dump)
    abort();
  for (const config_var_t *v = options_format.vars; v->name; ++v) {
    if (v->type != CONFIG_TYPE_OBSOLETE && !strncmp(v->name, "__", 2) &&
        !config_is_same(&options_format, a, copy, v->name))
      abort();
  }
  or_options_free(a);
  or_options_free(b);
  or_options_free(copy);
  return 0;
}
