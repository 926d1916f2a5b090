#include <cstring>

#include "feature/nodelist/networkstatus.h"  // MAX_NICKNAME_LEN
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

int is_legal_nickname(const char *s)
{
  const size_t len = strlen(s);
  if (len == 0 || len > MAX_NICKNAME_LEN)
    return 0;
  for (size_t i = 0; i < len; ++i)
    if (!ZUB_ISALNUM(s[i]))
      return 0;
  return 1;
}

int is_legal_hexdigest(const char *s)
{
  if (*s == '$')
    ++s;
  const size_t len = strlen(s);
  if (len > HEX_DIGEST_LEN) {
    if (s[HEX_DIGEST_LEN] != '=' && s[HEX_DIGEST_LEN] != '~')
      return 0;
    if (!is_legal_nickname(s + HEX_DIGEST_LEN + 1))
      return 0;
  } else if (len < HEX_DIGEST_LEN) {
    return 0;
  }
  for (size_t i = 0; i < HEX_DIGEST_LEN; ++i)
    if (!ZUB_ISXDIGIT(s[i]))
      return 0;
  return 1;
}

int is_legal_nickname_or_hexdigest(const char *s)
{
  if (*s != '$')
    return is_legal_nickname(s);
  return is_legal_hexdigest(s);
}

uint8_t router_purpose_from_string(const char *s)
{
  if (!strcmp(s, "general"))
    return ROUTER_PURPOSE_GENERAL;
  if (!strcmp(s, "controller"))
    return ROUTER_PURPOSE_CONTROLLER;
  if (!strcmp(s, "bridge"))
    return ROUTER_PURPOSE_BRIDGE;
  return ROUTER_PURPOSE_UNKNOWN;
}

const char *router_purpose_to_string(uint8_t p)
{
  switch (p) {
    case ROUTER_PURPOSE_GENERAL:
      return "general";
    case ROUTER_PURPOSE_CONTROLLER:
      return "controller";
    case ROUTER_PURPOSE_BRIDGE:
      return "bridge";
    default:
      zub_require_unreached();
  }
}

void router_set_rsa_onion_pkey(const crypto_pk_t *pk, char **onion_pkey_out,
                               size_t *onion_pkey_len_out)
{
  zub_require(pk);
  zub_require(onion_pkey_out);
  zub_require(onion_pkey_len_out);
  // PKCS#1 DER of any key this daemon accepts fits easily.
  char buf[1024];
  const int len = crypto_pk_asn1_encode(pk, buf, sizeof(buf));
  zub_require(len > 0);
  *onion_pkey_out = static_cast<char *>(zub_memdup(buf, size_t(len)));
  *onion_pkey_len_out = size_t(len);
}

crypto_pk_t *router_get_rsa_onion_pkey(const char *pkey, size_t pkey_len)
{
  if (!pkey || pkey_len == 0)
    return nullptr;
  return crypto_pk_asn1_decode(pkey, pkey_len);
}
