// A descriptor upload of any body, admitted by a voting authority at a fixed
// time as the directory server hands it over. Whatever the body, admission
// answers with a known result and a message, and a body it accepts has left
// a descriptor or extra-info document behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/reachability.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

#include "../private_dir.h"
#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    or_options_t *o = options_new();
    options_init(o);
    o->AuthoritativeDir = o->V3AuthoritativeDir = 1;
    o->DirAllowPrivateAddresses = 1;
    const std::string dir = fuzz_private_dir("dirserv-upload");
    o->DataDirectory = zub_strdup(dir.c_str());
    o->CacheDirectory = zub_strdup(dir.c_str());
    config_replace_global_options(o);
    // An hour after the seeds' descriptors were published.
    update_approx_time(1767229200);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    // Reachability tests are only asked for.
    reachability_hooks()->channel_tls_connect =
        [](const zub_addr_t *, uint16_t, const char *,
           const ed25519_public_key_t *) -> channel_t * { return nullptr; };
    return true;
  }();
  (void)ready;

  routerlist_free_all();
  nodelist_free_all();
  keypin_clear();
  const std::string body(reinterpret_cast<const char *>(data), size);
  const char *msg = "[None]";
  const was_router_added_t r = dirserv_add_multiple_descriptors(
      body.c_str(), body.size(), ROUTER_PURPOSE_GENERAL, "127.0.0.1", &msg);
  if (!msg || (r != ROUTER_ADDED_SUCCESSFULLY && (r > ROUTER_BAD_EI || r < ROUTER_CERTS_EXPIRED)))
    abort();
  if (r == ROUTER_ADDED_SUCCESSFULLY) {
    const routerlist_t *rl = router_get_routerlist();
    if (smartlist_len(rl->routers) == 0)
      abort();
  }
  return 0;
}
