// The router list's loaders over arbitrary text, as a download and as the
// cache files read at start-up. Whatever the input, loading returns, the
// list's invariants hold, and it frees cleanly.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/ctime/siphash_global.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"
#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string dir = [] {
    fuzz_quiet_start();
    const std::string templ = fuzz_private_dir("rlist");
    get_options_mutable()->CacheDirectory = zub_strdup(templ.c_str());
    return templ;
  }();
  if (size < 1)
    return 0;
  // The first byte picks the document kind, and download or cache file.
  const int mode = data[0] % 4;
  const bool extrainfo = mode & 1;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (mode < 2) {
    if (extrainfo)
      router_load_extrainfo_from_string(text.c_str(), text.c_str() + text.size(), SAVED_NOWHERE,
                                        nullptr, 0);
    else
      router_load_routers_from_string(text.c_str(), text.c_str() + text.size(), SAVED_NOWHERE,
                                      nullptr, 0, nullptr);
  } else {
    // Half as the store file, half as its journal.
    const std::string base = dir + (extrainfo ? "/cached-extrainfo" : "/cached-descriptors");
    const size_t half = text.size() / 2;
    if (write_bytes_to_file(base.c_str(), text.data(), half, 1) < 0 ||
        write_bytes_to_file((base + ".new").c_str(), text.data() + half, text.size() - half, 1) <
            0)
      abort();
    if (router_reload_router_list() < 0)
      abort();
  }
  routerlist_assert_ok(router_get_routerlist());
  routerlist_free_all();
  nodelist_free_all();
  unlink((dir + "/cached-descriptors").c_str());
  unlink((dir + "/cached-descriptors.new").c_str());
  unlink((dir + "/cached-extrainfo").c_str());
  unlink((dir + "/cached-extrainfo.new").c_str());
  return 0;
}
