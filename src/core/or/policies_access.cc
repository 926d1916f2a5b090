// Who may use the SOCKS and directory ports: the SocksPolicy and DirPolicy
// lines, read again whenever the options' lines change.

#include "core/or/policies.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"

namespace {

struct access_policy_t {
  config_line_t *lines = nullptr;  // the lines `rules` was read from
  smartlist_t *rules = nullptr;
  bool malformed = false;
};

access_policy_t socks_access, dir_access;

void clear(access_policy_t &p)
{
  config_free_lines(p.lines);
  if (p.rules) {
    SMARTLIST_FOREACH(p.rules, addr_policy_t *, r, addr_policy_free_(r));
    smartlist_free(p.rules);
  }
  p.malformed = false;
}

void load(access_policy_t &p, const config_line_t *lines, const char *name)
{
  if (p.rules && config_lines_eq(p.lines, lines))
    return;
  clear(p);
  p.lines = config_lines_dup(lines);
  p.rules = smartlist_new();
  for (const config_line_t *l = lines; l; l = l->next) {
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, l->value, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    SMARTLIST_FOREACH_BEGIN (items, char *, item) {
      int malformed = 0;
      addr_policy_t *r = router_parse_addr_policy_item_from_string(item, -1, &malformed);
      if (r)
        smartlist_add(p.rules, r);
      else if (malformed)
        p.malformed = true;
      zub_free(item);
    } SMARTLIST_FOREACH_END(item);
    smartlist_free(items);
  }
  if (p.malformed)
    log_warn(LD_CONFIG, "Malformed %s line: every address is refused until it is fixed.", name);
}

bool rule_matches(const addr_policy_t *r, const zub_addr_t *addr)
{
  if (r->prt_min > 1 || r->prt_max < 1)
    return false;
  if (r->is_private)
    return zub_addr_is_internal(addr, 0);
  if (zub_addr_family(&r->addr) == AF_UNSPEC)
    return true;
  return zub_addr_family(&r->addr) == zub_addr_family(addr) &&
         zub_addr_compare_masked(addr, &r->addr, r->maskbits, CMP_EXACT) == 0;
}

int permits(access_policy_t &p, const config_line_t *lines, const char *name,
            const zub_addr_t *addr)
{
  if (!lines)
    return 1;
  load(p, lines, name);
  if (p.malformed)
    return 0;
  SMARTLIST_FOREACH(p.rules, const addr_policy_t *, r,
                    if (rule_matches(r, addr)) return r->policy_type == ADDR_POLICY_ACCEPT);
  return 1;
}

}  // namespace

int socks_policy_permits_address(const zub_addr_t *addr)
{
  return permits(socks_access, get_options()->SocksPolicy, "SocksPolicy", addr);
}

int dir_policy_permits_address(const zub_addr_t *addr)
{
  return permits(dir_access, get_options()->DirPolicy, "DirPolicy", addr);
}

void policies_access_free_all(void)
{
  clear(socks_access);
  clear(dir_access);
}
