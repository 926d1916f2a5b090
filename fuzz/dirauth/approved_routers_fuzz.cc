// The "approved-routers" file, read as configuration lines into the list as
// a reload reads it, beside a model that applies the same rules to plain
// maps: both name the same relays with the same status bits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/process_descs_internal.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"

#include "../quiet_start.h"

namespace {

std::string lower(std::string s)
{
  for (char &c : s)
    c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = (fuzz_quiet_start(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 0) < 0)
    return 0;
  dirserv_set_fingerprint_list_from_lines(lines);

  std::map<std::string, router_status_t> model;
  for (const config_line_t *l = lines; l; l = l->next) {
    std::string fp;
    for (const char *c = l->value; *c; ++c)
      if (*c != ' ')
        fp += *c;
    char digest[20];
    if (fp.size() != 40 || base16_decode(digest, sizeof(digest), fp.data(), fp.size()) != 20)
      continue;
    const std::string key = lower(l->key);
    const router_status_t bits = key == "!reject"    ? FP_REJECT
                                 : key == "!badexit" ? FP_BADEXIT
                                 : key == "!invalid" ? FP_INVALID
                                                     : 0;
    model[std::string(digest, 20)] |= bits;
  }
  config_free_lines(lines);
  if (size_t(dirserv_fingerprint_list_size()) != model.size())
    abort();
  for (const auto &[id, bits] : model)
    if (!dirserv_fingerprint_is_listed(id.data()) || dirserv_get_listed_status(id.data()) != bits)
      abort();
  dirserv_free_fingerprint_list();
  return 0;
}
