#include "feature/dircommon/dirclient_modes.h"

#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/routermode.h"

int directory_must_use_begindir(const or_options_t *options)
{
  return !public_server_mode(options);
}

int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now)
{
  (void)options;
  (void)now;
  return 0;
}

int router_supports_extrainfo(const char *identity_digest, int is_trusted_extrainfo)
{
  const node_t *node = node_get_by_id(identity_digest);
  if (node && node->ri && node->ri->caches_extra_info)
    return 1;
  return is_trusted_extrainfo ? 1 : 0;
}
