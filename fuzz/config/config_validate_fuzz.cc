// A whole configuration file read, assigned and validated as at start-up.
// Validation only checks and normalises the candidate, so whatever the text,
// it returns, frees cleanly and asks nothing of the network: the resolver
// answers numeric addresses only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "numeric_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    fuzz_config::use_numeric_resolver();
    return true;
  }();
  (void)ready;
  if (size > 8192)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 1) < 0)
    return 0;
  or_options_t *defaults = options_new();
  options_init(defaults);
  or_options_t *o = options_new();
  options_init(o);
  char *msg = nullptr;
  if (config_assign(&options_format, o, lines, 0, &msg) == 0) {
    zub_free(msg);
    (void)options_validate(nullptr, o, defaults, 0, &msg);
  }
  zub_free(msg);
  config_free_lines(lines);
  or_options_free(o);
  or_options_free(defaults);
  return 0;
}
