// Command-line words (NUL-separated) as a user or an embedding program
// gives them. The split never fails leniently, keeps every word it consumed
// in input order, and fails strictly only for a last word that needs a value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config_load.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"

namespace {

int count_lines(const config_line_t *l)
{
  int n = 0;
  for (; l; l = l->next) {
    if (!l->key || !l->value)
      abort();
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    init = true;
  }
  std::vector<std::string> words = {"zub"};
  std::string cur;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  if (!cur.empty())
    words.push_back(cur);
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = int(words.size());

  config_line_t *opts = nullptr, *sw = nullptr;
  if (config_parse_commandline(argc, argv.data(), 1, &opts, &sw) != 0)
    abort();
  const int n = count_lines(opts) + count_lines(sw);
  if (n > argc - 1 || (argc > 1 && n == 0))
    abort();
  config_free_lines(opts);
  config_free_lines(sw);

  if (config_parse_commandline(argc, argv.data(), 0, &opts, &sw) == 0) {
    if (count_lines(opts) + count_lines(sw) != n)
      abort();
  } else if (opts || sw) {
    abort();
  }
  config_free_lines(opts);
  config_free_lines(sw);
  return 0;
}
