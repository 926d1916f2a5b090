#include "feature/nodelist/describe.h"

#include <cstdio>
#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/string/compat_string.h"

const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, uint32_t addr)
{
  char *cp = buf;
  const char *end = buf + NODE_DESC_BUF_LEN;
  *cp++ = '$';
  base16_encode(cp, HEX_DIGEST_LEN + 1, id_digest, DIGEST_LEN);
  cp += HEX_DIGEST_LEN;
  if (nickname && *nickname) {
    *cp++ = is_named ? '=' : '~';
    size_t n = strnlen(nickname, MAX_NICKNAME_LEN);
    memcpy(cp, nickname, n);
    cp += n;
  }
  *cp = '\0';
  if (addr)
    snprintf(cp, end - cp, " at %u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff,
             (addr >> 8) & 0xff, addr & 0xff);
  return buf;
}

const char *router_describe(const routerinfo_t *ri)
{
  static char buf[NODE_DESC_BUF_LEN];
  if (!ri)
    return "<null>";
  return format_node_description(buf, ri->cache_info.identity_digest, 0, ri->nickname, ri->addr);
}

const char *routerstatus_describe(const routerstatus_t *rs)
{
  static char buf[NODE_DESC_BUF_LEN];
  if (!rs)
    return "<null>";
  return format_node_description(buf, rs->identity_digest, rs->is_named, rs->nickname, rs->addr);
}
