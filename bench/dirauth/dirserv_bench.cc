// Admitting an upload of eight generated descriptors, as a voting
// authority does for each relay's POST, beside the least admission must do:
// parsing (and checking the signatures of) the same text. Admission adds
// the status rules, the check that each Ed25519 key is a valid point (a
// scalar multiplication of its own), the pins, the router list and its
// descriptor journal. The time ratio of the pair is printed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/reachability.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

constexpr int kRelays = 8;
constexpr time_t kPublished = 1767225600;
// Where the authority journals the descriptors it takes.
std::string cache_dir;

const std::string &upload_text()
{
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kRelays; ++i) {
      dirgen::DescLayout l;
      l.relay = i;
      l.published = kPublished;
      t += dirgen::server_descriptor(l);
    }
    return t;
  }();
  return text;
}

void BM_dirserv_add_multiple_descriptors(benchmark::State &state)
{
  const std::string &text = upload_text();
  // Each round drops what it admitted, as the parsing side frees what it
  // parsed, and starts a new descriptor journal.
  const std::string journal = cache_dir + "/cached-descriptors.new";
  for (auto _ : state) {
    routerlist_free_all();
    nodelist_free_all();
    keypin_clear();
    unlink(journal.c_str());
    const char *msg = nullptr;
    if (dirserv_add_multiple_descriptors(text.c_str(), text.size(), ROUTER_PURPOSE_GENERAL,
                                         "127.0.0.1", &msg) != ROUTER_ADDED_SUCCESSFULLY) {
      state.SkipWithError(msg);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRelays);
}

void BM_router_parse_list(benchmark::State &state)
{
  const std::string &text = upload_text();
  smartlist_t *list = smartlist_new();
  for (auto _ : state) {
    const char *s = text.c_str();
    router_parse_list_from_string(&s, text.c_str() + text.size(), list, SAVED_NOWHERE, 0, 0,
                                  "@uploaded-at 2026-01-01 01:00:00\n@source \"127.0.0.1\"\n",
                                  nullptr);
    if (smartlist_len(list) != kRelays) {
      state.SkipWithError("not every descriptor parsed");
      break;
    }
    SMARTLIST_FOREACH(list, routerinfo_t *, ri, routerinfo_free(ri));
    smartlist_clear(list);
  }
  smartlist_free(list);
  state.SetItemsProcessed(state.iterations() * kRelays);
}

BENCHMARK(BM_dirserv_add_multiple_descriptors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_router_parse_list)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  init_logging(1);
  log_global_min_severity_ = LOG_WARN;
  or_options_t *o = options_new();
  options_init(o);
  o->AuthoritativeDir = o->V3AuthoritativeDir = 1;
  o->DirAllowPrivateAddresses = 1;
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zub-bench-dirserv-XXXXXX";
  if (!mkdtemp(templ.data()))
    return 1;
  cache_dir = templ;
  o->DataDirectory = zub_strdup(cache_dir.c_str());
  o->CacheDirectory = zub_strdup(cache_dir.c_str());
  config_replace_global_options(o);
  update_approx_time(kPublished + 3600);
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  // The reachability test each new relay asks for is not what is measured.
  reachability_hooks()->channel_tls_connect =
      [](const zub_addr_t *, uint16_t, const char *,
         const ed25519_public_key_t *) -> channel_t * { return nullptr; };
  const int r = zub_bench::run_with_ratios(
      argc, argv, {{"BM_dirserv_add_multiple_descriptors", "BM_router_parse_list"}});
  std::error_code ec;
  std::filesystem::remove_all(cache_dir, ec);
  return r;
}
