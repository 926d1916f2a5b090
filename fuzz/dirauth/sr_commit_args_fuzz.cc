// The arguments of a shared-random commit line, split on spaces as a vote's
// line is. A parsed commit's texts fit their fields, encode back to texts
// that parse to the same values, and a reveal that verifies once verifies
// again after the round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

namespace {

smartlist_t *words_of(const std::string &text)
{
  smartlist_t *args = smartlist_new();
  smartlist_split_string(args, text.c_str(), " ", SPLIT_SKIP_EMPTY, 0);
  return args;
}

void free_words(smartlist_t *args)
{
  SMARTLIST_FOREACH(args, char *, s, zub_free(s));
  smartlist_free(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  smartlist_t *args = words_of(text);
  sr_commit_t *c = sr_parse_commit(args);
  free_words(args);
  if (!c)
    return 0;
  if (strlen(c->encoded_commit) > SR_COMMIT_BASE64_LEN ||
      strlen(c->encoded_reveal) > SR_REVEAL_BASE64_LEN)
    abort();
  const bool has_reveal = c->encoded_reveal[0] != '\0';
  const bool verified = has_reveal && verify_commit_and_reveal(c) == 0;

  char commit[SR_COMMIT_BASE64_LEN + 1], reveal[SR_REVEAL_BASE64_LEN + 1];
  if (commit_encode(c, commit, sizeof commit) < 0 || reveal_encode(c, reveal, sizeof reveal) < 0)
    abort();
  std::string line = std::string("1 sha3-256 ") + c->rsa_identity_hex + " " + commit;
  if (has_reveal)
    line += std::string(" ") + reveal;
  args = words_of(line);
  sr_commit_t *again = sr_parse_commit(args);
  free_words(args);
  if (!again || again->commit_ts != c->commit_ts ||
      memcmp(again->hashed_reveal, c->hashed_reveal, sizeof c->hashed_reveal) ||
      memcmp(again->rsa_identity, c->rsa_identity, sizeof c->rsa_identity))
    abort();
  if (has_reveal && (again->reveal_ts != c->reveal_ts ||
                     memcmp(again->random_number, c->random_number, sizeof c->random_number)))
    abort();
  // The hash is over the reveal's text, so only the canonical text of a
  // verified reveal is sure to verify again.
  if (verified && !strcmp(reveal, c->encoded_reveal) && verify_commit_and_reveal(again) != 0)
    abort();
  sr_commit_free(again);
  sr_commit_free(c);
  return 0;
}
