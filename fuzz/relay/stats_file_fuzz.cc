// Statistics files as the extra-info writer reads them: the input is the
// file, searched for each end keyword at a fixed time. A block that is
// taken is the file's tail from the last occurrence of its keyword, with a
// fresh time after it; an empty file gives 0, anything else -1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/relay/router.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"
#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string dir = [] {
    fuzz_quiet_start();
    const std::string d = fuzz_private_dir("stats-file");
    or_options_t *o = options_new();
    options_init(o);
    o->DataDirectory = zub_strdup(d.c_str());
    config_replace_global_options(o);
    return d;
  }();
  constexpr time_t now = 1700000000;
  // The file is read as text: it ends at its first NUL.
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));
  std::ofstream(dir + "/stats-file", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
  for (const char *keyword : {"dirreq-stats-end", "conn-bi-direct", "x"}) {
    char *out = nullptr;
    const int r = load_stats_file("stats-file", keyword, now, &out);
    if (size == 0 && r != 0)
      abort();
    if (r == 1) {
      const size_t at = text.rfind(keyword);
      if (!out || at == std::string::npos || text.substr(at) != out)
        abort();
      time_t written = 0;
      const std::string when(out + strlen(keyword) + 1, ISO_TIME_LEN);
      if (parse_iso_time(when.c_str(), &written) < 0 || written < now - 90000 ||
          written > now + 3600)
        abort();
    } else if (out || (r == 0 && size != 0)) {
      abort();
    }
    zub_free(out);
  }
  return 0;
}
