#include "feature/control/control_auth.h"

#include <cstring>

#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

// No control port exists in this build, so no cookie file is written.
char *get_controller_cookie_file_name(void)
{
  return nullptr;
}

smartlist_t *decode_hashed_passwords(const config_line_t *passwords)
{
  smartlist_t *sl = smartlist_new();
  for (const config_line_t *l = passwords; l; l = l->next) {
    const char *v = l->value;
    const size_t len = strlen(v);
    char decoded[64];
    int ok;
    if (!strcmpstart(v, "16:")) {
      ok = len == 3 + 2 * HASHED_PASSWORD_LEN &&
           base16_decode(decoded, sizeof(decoded), v + 3, len - 3) == HASHED_PASSWORD_LEN;
    } else {
      ok = base64_decode(decoded, sizeof(decoded), v, len) == HASHED_PASSWORD_LEN;
    }
    if (!ok) {
      SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
      smartlist_free(sl);
      return nullptr;
    }
    char *copy = static_cast<char *>(zub_malloc(HASHED_PASSWORD_LEN));
    memcpy(copy, decoded, HASHED_PASSWORD_LEN);
    smartlist_add(sl, copy);
  }
  return sl;
}
