// Protocol lists over arbitrary text. A list that parses re-encodes to a
// text that parses back to the same encoding; the support check and the
// vote accept whatever they are given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/or/protover.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"

namespace {

void free_list(smartlist_t *l)
{
  SMARTLIST_FOREACH(l, proto_entry_t *, e, proto_entry_free(e));
  smartlist_free(l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    log_global_min_severity_ = LOG_ERR;
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  smartlist_t *parsed = parse_protocol_list(s);
  if (parsed) {
    char *enc = encode_protocol_list(parsed);
    smartlist_t *again = parse_protocol_list(enc);
    if (!again)
      abort();
    char *enc2 = encode_protocol_list(again);
    if (strcmp(enc, enc2))
      abort();
    zub_free(enc2);
    free_list(again);
    char *missing = nullptr;
    if (!protover_all_supported(enc, &missing) && !missing)
      abort();
    zub_free(missing);
    zub_free(enc);
    free_list(parsed);
  }
  (void)protover_contains_long_protocol_names(s);
  (void)protocol_list_supports_protocol(s, PRT_LINK, 3);
  (void)protocol_list_supports_protocol_or_later(s, PRT_HSDIR, 2);

  smartlist_t *votes = smartlist_new();
  smartlist_split_string(votes, s, "\n", 0, 4);
  char *vote = protover_compute_vote(votes, 2);
  smartlist_t *check = parse_protocol_list(vote);
  if (!check)
    abort();
  free_list(check);
  zub_free(vote);
  SMARTLIST_FOREACH(votes, char *, v, zub_free(v));
  smartlist_free(votes);
  return 0;
}
