// The state file over arbitrary text, as start-up reads it. Loading never
// fails on bad content (a broken file is moved aside); a file that loads is
// written back, and that text loads and writes back byte for byte the same,
// unless a Guard line names a key twice: the repeat is kept as an unknown
// word and written after the known ones, so it takes effect on the next
// read where the first value was not written back (an address that did not
// parse, a zero count).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/confline.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"

namespace {

std::string dir;

void empty_dir(void)
{
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
}

std::string slurp(const std::string &path)
{
  char *s = read_file_to_str(path.c_str(), RFTS_BINARY | RFTS_QUIET_MISSING, nullptr);
  std::string out = s ? s : "";
  zub_free(s);
  return out;
}

// Whether some Guard line of the loaded state has two words with the same key.
bool guard_key_repeats(const config_line_t *lines)
{
  for (const config_line_t *line = lines; line; line = line->next) {
    std::istringstream words(line->value);
    std::set<std::string> keys;
    std::string word;
    while (std::getline(words, word, ' ')) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos && !keys.insert(word.substr(0, eq)).second)
        return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    log_global_min_severity_ = LOG_ERR;
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    const std::string templ = fuzz_private_dir("state");
    dir = templ;
    or_options_t *o = options_new();
    options_init(o);
    o->DataDirectory = zub_strdup(templ.c_str());
    config_replace_global_options(o);
    return true;
  }();
  (void)ready;
  empty_dir();
  const std::string path = dir + "/state";
  if (write_bytes_to_file(path.c_str(), reinterpret_cast<const char *>(data), size, 1) < 0)
    abort();
  if (or_state_load() < 0)
    abort();
  const bool repeats = guard_key_repeats(get_or_state()->Guard);
  const bool kept = file_status(path.c_str()) == FN_FILE && slurp(path) ==
                    std::string(reinterpret_cast<const char *>(data), size);
  if (kept) {
    const time_t now = 1767225600;
    or_state_mark_dirty(get_or_state(), 0);
    if (or_state_save(now) < 0)
      abort();
    const std::string first = slurp(path);
    or_state_free_all();
    if (repeats) {
      if (or_state_load() < 0)
        abort();
      or_state_free_all();
      return 0;
    }
    if (or_state_load() < 0 || slurp(path) != first)
      abort();
    or_state_mark_dirty(get_or_state(), 0);
    if (or_state_save(now) < 0 || slurp(path) != first)
      abort();
  }
  or_state_free_all();
  return 0;
}
