// The microdescriptor cache over arbitrary text: added as a download (the
// journal), or read as the cache file alone or split between the file and
// its journal. Whatever the input, the set held (digests and last-listed
// times) survives a forced rebuild and a reload unchanged, and everything
// frees cleanly.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/microdesc.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"
#include "../quiet_start.h"

namespace {

std::map<std::string, time_t> contents(microdesc_cache_t *cache)
{
  std::map<std::string, time_t> out;
  for (microdesc_t **p = HT_START(&cache->map); p; p = HT_NEXT(&cache->map, p))
    out[std::string(reinterpret_cast<const char *>((*p)->digest), DIGEST256_LEN)] =
        (*p)->last_listed;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string dir = [] {
    fuzz_quiet_start();
    const std::string templ = fuzz_private_dir("mdcache");
    get_options_mutable()->CacheDirectory = zub_strdup(templ.c_str());
    return templ;
  }();
  if (size < 1)
    return 0;
  const std::string file = dir + "/cached-microdescs", journal = file + ".new";
  unlink(file.c_str());
  unlink(journal.c_str());
  // The first byte picks how the text arrives.
  const int mode = data[0] % 3;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  microdesc_cache_t *cache = nullptr;
  if (mode == 0) {
    cache = get_microdesc_cache();
    smartlist_t *added = microdescs_add_to_cache(cache, text.data(), text.data() + text.size(),
                                                 SAVED_NOWHERE, 0, 1767225600, nullptr);
    smartlist_free(added);
  } else {
    const size_t half = mode == 1 ? text.size() : text.size() / 2;
    if (write_bytes_to_file(file.c_str(), text.data(), half, 1) < 0 ||
        write_bytes_to_file(journal.c_str(), text.data() + half, text.size() - half, 1) < 0)
      abort();
    cache = get_microdesc_cache();
  }
  // Whatever was taken in is kept through a reload, a forced rebuild and
  // the reload of the rebuilt file.
  const auto held = contents(cache);
  if (microdesc_cache_reload(cache) < 0 || contents(cache) != held)
    abort();
  if (microdesc_cache_rebuild(cache, 1) < 0 || contents(cache) != held)
    abort();
  if (microdesc_cache_reload(cache) < 0 || contents(cache) != held)
    abort();
  microdesc_free_all();
  return 0;
}
