// Version strings, platform lines and recommended-version lists over
// arbitrary text. A parsed version compares equal to itself and to a second
// parse of the same text; sorting a list keeps its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    log_global_min_severity_ = LOG_ERR;
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  zub_version_t a, b;
  if (zub_version_parse(s, &a) == 0) {
    if (zub_version_parse(s, &b) != 0 || zub_version_compare(&a, &b) != 0 ||
        !zub_version_same_series(&a, &b))
      abort();
    if (a.git_tag_len < 0 || a.git_tag_len > MAX_GIT_TAG_LEN ||
        strlen(a.status_tag) > MAX_STATUS_TAG_LEN)
      abort();
  }
  const std::string platform = "Zub " + text;
  (void)zub_version_parse_platform(platform.c_str(), &a, 1);
  (void)zub_version_as_new_as(platform.c_str(), "0.3.0.8");
  (void)zub_version_is_obsolete("0.1.0-alpha-dev", s);

  smartlist_t *lst = smartlist_new();
  smartlist_split_string(lst, s, ",", 0, 0);
  const int n = smartlist_len(lst);
  sort_version_list(lst, 0);
  if (smartlist_len(lst) != n)
    abort();
  sort_version_list(lst, 1);
  SMARTLIST_FOREACH(lst, char *, e, zub_free(e));
  smartlist_free(lst);
  return 0;
}
