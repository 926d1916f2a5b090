#include "feature/nodelist/routerlist.h"

#include <bsd/string.h>

#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/string/util_string.h"

// 40 digits, a qualifier and a nickname of at most 19 characters.
static constexpr size_t kMaxQualifiedNameLen = HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN;

int hex_digest_nickname_decode(const char *hexdigest, char *digest_out,
                               char *nickname_qualifier_char_out, char *nickname_out)
{
  if (hexdigest[0] == '$')
    ++hexdigest;
  const size_t len = strlen(hexdigest);
  if (len < HEX_DIGEST_LEN)
    return -1;
  if (len > HEX_DIGEST_LEN) {
    const char q = hexdigest[HEX_DIGEST_LEN];
    if ((q != '=' && q != '~') || len > kMaxQualifiedNameLen)
      return -1;
    *nickname_qualifier_char_out = q;
    strlcpy(nickname_out, hexdigest + HEX_DIGEST_LEN + 1, MAX_NICKNAME_LEN + 1);
  }
  if (base16_decode(digest_out, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) != DIGEST_LEN)
    return -1;
  return 0;
}

int hex_digest_nickname_matches(const char *hexdigest, const char *identity_digest,
                                const char *nickname)
{
  char digest[DIGEST_LEN];
  char qualifier = 0;
  char nn[MAX_NICKNAME_LEN + 1] = "";
  if (hex_digest_nickname_decode(hexdigest, digest, &qualifier, nn) < 0)
    return 0;
  // "=" asked for a consensus-named relay; naming is gone, so it never holds.
  if (qualifier == '=')
    return 0;
  if (qualifier == '~' && (!nickname || zub_strcasecmp(nn, nickname)))
    return 0;
  return zub_memeq(digest, identity_digest, DIGEST_LEN);
}

int hexdigest_to_digest(const char *hexdigest, char *digest)
{
  if (hexdigest[0] == '$')
    ++hexdigest;
  if (strlen(hexdigest) < HEX_DIGEST_LEN ||
      base16_decode(digest, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) != DIGEST_LEN)
    return -1;
  return 0;
}

int routerstatus_version_supports_extend2_cells(const routerstatus_t *rs, int allow_unknown)
{
  if (!rs || !rs->pv.protocols_known)
    return allow_unknown;
  return rs->pv.supports_extend2_cells;
}
