// Relay names ("$", 40 hex digits, optional "=" or "~" and a nickname) over
// arbitrary text, checked against a plain re-reading of the same rules: a
// decoded name re-encodes to what was given, and matching agrees with
// decoding.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/string/util_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    log_global_min_severity_ = LOG_ERR;
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  const char *body = s[0] == '$' ? s + 1 : s;
  const size_t len = strlen(body);

  char digest[DIGEST_LEN];
  char qualifier = 0;
  // One byte past the nickname buffer stays a sentinel.
  char nickname[MAX_NICKNAME_LEN + 2];
  memset(nickname, 'X', sizeof(nickname));
  const int r = hex_digest_nickname_decode(s, digest, &qualifier, nickname);
  if (nickname[MAX_NICKNAME_LEN + 1] != 'X')
    abort();
  if (r == 0) {
    if (len < 40 || (len > 40 && ((body[40] != '=' && body[40] != '~') || len > 60)))
      abort();
    char hex[41];
    base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    if (zub_strcasecmp(std::string(body, 40).c_str(), hex) != 0)
      abort();
    if (len > 40 && (qualifier != body[40] || strcmp(nickname, body + 41) != 0))
      abort();
    char digest2[DIGEST_LEN];
    if (hexdigest_to_digest(s, digest2) != 0 || memcmp(digest, digest2, DIGEST_LEN) != 0)
      abort();
    const char *nick = len > 40 ? nickname : nullptr;
    const int want = len == 40 || qualifier == '~';
    if (hex_digest_nickname_matches(s, digest, nick) != want)
      abort();
  } else if (hex_digest_nickname_matches(s, digest, "x")) {
    abort();
  }
  return 0;
}
