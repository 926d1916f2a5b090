// The state file over arbitrary text, as start-up reads it. Loading never
// fails on bad content (a broken file is moved aside); a file that loads is
// written back, and that text loads and writes back byte for byte the same.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "lib/ctime/siphash_global.h"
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
  const bool kept = file_status(path.c_str()) == FN_FILE && slurp(path) ==
                    std::string(reinterpret_cast<const char *>(data), size);
  if (kept) {
    const time_t now = 1767225600;
    or_state_mark_dirty(get_or_state(), 0);
    if (or_state_save(now) < 0)
      abort();
    const std::string first = slurp(path);
    or_state_free_all();
    if (or_state_load() < 0 || slurp(path) != first)
      abort();
    or_state_mark_dirty(get_or_state(), 0);
    if (or_state_save(now) < 0 || slurp(path) != first)
      abort();
  }
  or_state_free_all();
  return 0;
}
