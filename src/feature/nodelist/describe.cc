#include "feature/nodelist/describe.h"

#include <arpa/inet.h>

#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/net/inaddr.h"

const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, const zub_addr_t *addr,
                                    uint32_t addr32h)
{
  if (!buf)
    return "<NULL BUFFER>";
  char *cp = buf;
  *cp++ = '$';
  base16_encode(cp, HEX_DIGEST_LEN + 1, id_digest, DIGEST_LEN);
  cp += HEX_DIGEST_LEN;
  if (nickname && *nickname) {
    *cp++ = is_named ? '=' : '~';
    const size_t n = strnlen(nickname, MAX_NICKNAME_LEN);
    memcpy(cp, nickname, n);
    cp += n;
  }
  *cp = '\0';
  const bool have_addr =
      addr && (zub_addr_family(addr) == AF_INET || zub_addr_family(addr) == AF_INET6);
  if (!have_addr && !addr32h)
    return buf;
  memcpy(cp, " at ", 4);
  cp += 4;
  // ZUB_ADDR_BUF_LEN holds any IPv4 or IPv6 text.
  if (have_addr) {
    zub_addr_to_str(cp, addr, ZUB_ADDR_BUF_LEN, 0);
  } else {
    struct in_addr in;
    in.s_addr = htonl(addr32h);
    zub_inet_ntoa(in, cp, ZUB_ADDR_BUF_LEN);
  }
  return buf;
}

const char *router_describe(const routerinfo_t *ri)
{
  static char buf[NODE_DESC_BUF_LEN];
  if (!ri)
    return "<null>";
  return format_node_description(buf, ri->cache_info.identity_digest, 0, ri->nickname, nullptr,
                                 ri->addr);
}

const char *routerstatus_describe(const routerstatus_t *rs)
{
  static char buf[NODE_DESC_BUF_LEN];
  if (!rs)
    return "<null>";
  return format_node_description(buf, rs->identity_digest, rs->is_named, rs->nickname, nullptr,
                                 rs->addr);
}

void router_get_verbose_nickname(char *buf, const routerinfo_t *router)
{
  format_node_description(buf, router->cache_info.identity_digest, 0, router->nickname, nullptr,
                          0);
}
