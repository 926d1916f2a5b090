// Relay-name checks (nicknames, "$" hex identities with an optional "=" or
// "~" nickname) over arbitrary text, against regular expressions that say
// the same rules plainly. The checks read a C string, so the text ends at
// its first NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
// g++ 12 takes std::function members inside <regex> for uninitialized once
// the sanitizers inline them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>

#include "feature/relay/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::regex nickname("[A-Za-z0-9]{1,19}");
  static const std::regex hexdigest("\\$?[0-9A-Fa-f]{40}([=~][A-Za-z0-9]{1,19})?");
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strnlen(text.c_str(), text.size()));
  // Bytes outside ASCII are compared as they are, without a locale.
  const bool want_nick = std::regex_match(text, nickname);
  const bool want_hex = std::regex_match(text, hexdigest);
  const bool want_either = text[0] == '$' ? want_hex : want_nick;
  if (bool(is_legal_nickname(text.c_str())) != want_nick ||
      bool(is_legal_hexdigest(text.c_str())) != want_hex ||
      bool(is_legal_nickname_or_hexdigest(text.c_str())) != want_either)
    abort();
  return 0;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
