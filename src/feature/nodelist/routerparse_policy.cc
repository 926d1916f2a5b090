// Address-policy lines and tokens into canonical policy rules.

#include <bsd/string.h>

#include <cstring>

#include "core/or/policies.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

bool is_policy6(const directory_token_t *tok)
{
  return tok->tp == K_ACCEPT6 || tok->tp == K_REJECT6;
}

addr_policy_t *router_parse_addr_policy_private(const directory_token_t *tok)
{
  const char *arg = tok->args[0];
  if (strcmpstart(arg, "private"))
    return nullptr;
  arg = eat_whitespace(arg + strlen("private"));
  if (*arg != ':')
    return nullptr;
  uint16_t port_min, port_max;
  if (parse_port_range(arg + 1, &port_min, &port_max) < 0)
    return nullptr;

  addr_policy_t result;
  memset(&result, 0, sizeof(result));
  result.policy_type =
      (tok->tp == K_REJECT || tok->tp == K_REJECT6) ? ADDR_POLICY_REJECT : ADDR_POLICY_ACCEPT;
  result.is_private = 1;
  result.prt_min = port_min;
  result.prt_max = port_max;
  if (is_policy6(tok))
    log_warn(LD_GENERAL,
             "'%s' expands into rules which apply to all private IPv4 and IPv6 addresses. "
             "(Use accept/reject private:* for IPv4 and IPv6.)",
             tok->args[0]);
  return addr_policy_get_canonical_entry(&result);
}

}  // namespace

addr_policy_t *router_parse_addr_policy(directory_token_t *tok, unsigned fmt_flags)
{
  zub_require(tok->tp == K_REJECT || tok->tp == K_REJECT6 || tok->tp == K_ACCEPT ||
              tok->tp == K_ACCEPT6);
  if (tok->n_args != 1)
    return nullptr;
  const char *arg = tok->args[0];
  if (!strcmpstart(arg, "private"))
    return router_parse_addr_policy_private(tok);

  addr_policy_t newe;
  memset(&newe, 0, sizeof(newe));
  newe.policy_type =
      (tok->tp == K_REJECT || tok->tp == K_REJECT6) ? ADDR_POLICY_REJECT : ADDR_POLICY_ACCEPT;
  // A star under accept6/reject6 means every IPv6 address, not both families.
  if ((fmt_flags & TAPMP_WIDE_STAR) && is_policy6(tok))
    fmt_flags |= TAPMP_STAR_IPV6_ONLY;
  maskbits_t bits = 0;
  if (zub_addr_parse_mask_ports(arg, fmt_flags, &newe.addr, &bits, &newe.prt_min,
                                &newe.prt_max) < 0) {
    log_warn(LD_DIR, "Couldn't parse line %s. Dropping", escaped(arg));
    return nullptr;
  }
  newe.maskbits = bits;
  return addr_policy_get_canonical_entry(&newe);
}

addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_policy)
{
  zub_require(malformed_policy);
  *malformed_policy = 0;
  char line[128];
  s = eat_whitespace(s);
  // An entry that begins with its address takes the caller's action.
  if ((*s == '*' || *s == '[' || ZUB_ISDIGIT(*s)) && assume_action >= 0) {
    const char *verb = assume_action == ADDR_POLICY_ACCEPT ? "accept " : "reject ";
    if (strlcpy(line, verb, sizeof(line)) >= sizeof(line) ||
        strlcat(line, s, sizeof(line)) >= sizeof(line)) {
      log_warn(LD_DIR, "Policy %s is too long.", escaped(s));
      return nullptr;
    }
    s = line;
    zub_strlower(line);
  }

  addr_policy_t *r = nullptr;
  memarea_t *area = memarea_new();
  const char *cp = s;
  const char *eos = s + strlen(s);
  directory_token_t *tok = get_next_token(area, &cp, eos, routerdesc_token_table);
  if (tok->tp == ERR_) {
    log_warn(LD_DIR, "Error reading address policy: %s", tok->error);
    *malformed_policy = 1;
    goto done;
  }
  if (tok->tp != K_ACCEPT && tok->tp != K_ACCEPT6 && tok->tp != K_REJECT &&
      tok->tp != K_REJECT6) {
    log_warn(LD_DIR, "Expected 'accept' or 'reject'.");
    *malformed_policy = 1;
    goto done;
  }
  r = router_parse_addr_policy(tok, TAPMP_WIDE_STAR);
  if (!r) {
    *malformed_policy = 1;
    goto done;
  }
  if (is_policy6(tok) && zub_addr_family(&r->addr) != AF_INET6) {
    log_warn(LD_DIR,
             "IPv4 address '%s' with accept6/reject6 field type in exit policy. Ignoring, but "
             "continuing to parse rules. (Use accept/reject with IPv4 addresses.)",
             tok->n_args == 1 ? tok->args[0] : "");
    addr_policy_free(r);
  }

done:
  token_clear(tok);
  memarea_drop_all(area);
  return r;
}
