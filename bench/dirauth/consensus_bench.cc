// Computing both consensus flavours from nine generated votes of 3000
// relays each, as every voting authority does once a round, beside the
// least it must do: parsing (and checking the signatures of) the same nine
// votes. The time ratio of the pair is printed.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"

namespace {

// Vote texts are generated once, parsed into networkstatus_t lists and freed again through helpers
// that both benchmarks share. The compute side parses before its timed loop, so that loop holds
// just the two consensus calls, while the parse side times parsing and freeing together. main sets
// up crypto, logging, options and the authority count first, then builds the texts so that no
// timed loop pays for generating them.
constexpr int kVotes = 9;
constexpr int kRelays = 3000;

const std::vector<std::string> &vote_texts()
{
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    std::vector<dirgen::Entry> relays = dirgen::relays(kRelays, 11);
    static const std::vector<std::string> flag_sets[] = {
        {"Fast", "Guard", "Running", "Stable", "Valid"},
        {"Exit", "Fast", "Running", "Valid"},
        {"Exit", "Fast", "Guard", "Running", "Stable", "Valid"},
        {"Fast", "Running", "Valid"}};
    for (size_t i = 0; i < relays.size(); ++i) {
      // Flag sets repeat every four relays: relay 5 takes set 1, an exit without Guard or Stable.
      relays[i].flags = flag_sets[i % 4];
      // The digest depends on the nickname alone and each vote copies this list, so all voters
      // name the same digest for a relay.
      relays[i].vote_m = {"25,26,27,28 sha256=" +
                          dirgen::b64_nopad(dirgen::sha256(relays[i].nickname))};
      relays[i].exit_summary = "accept 80,443";
    }
    for (int a = 0; a < kVotes; ++a) {
      dirgen::NsLayout l;
      l.vote = true;
      l.voters = {a};
      // Each voter sees slightly different bandwidths.
      l.entries = relays;
      // Relay 1 gets 137 from voter 0 and 148 from voter 1. The modulo keeps values within 100 to
      // 5099, so relay 135 wraps from 5095 at voter 0 to 106 at voter 1.
      for (size_t i = 0; i < l.entries.size(); ++i)
        l.entries[i].w = {"Bandwidth=" + std::to_string(100 + (i * 37 + size_t(a) * 11) % 5000)};
      l.footer = {"directory-footer"};
      out.push_back(dirgen::networkstatus(l));
    }
    return out;
  }();
  return texts;
}

smartlist_t *parse_votes()
{
  smartlist_t *votes = smartlist_new();
  for (const auto &t : vote_texts()) {
    networkstatus_t *v = networkstatus_parse_vote_from_string(t.c_str(), nullptr, NS_TYPE_VOTE);
    // A vote that fails to parse is left out, so callers detect it by comparing the list length
    // with kVotes.
    if (v)
      smartlist_add(votes, v);
  }
  return votes;
}

void free_votes(smartlist_t *votes)
{
  // The votes go first, because freeing the list releases only the container.
  SMARTLIST_FOREACH(votes, networkstatus_t *, v, networkstatus_vote_free(v));
  smartlist_free(votes);
}

using dirgen::pk_of;

void BM_compute_both_flavours(benchmark::State &state)
{
  smartlist_t *votes = parse_votes();
  if (smartlist_len(votes) != kVotes) {
    state.SkipWithError("the votes do not parse");
    free_votes(votes);
    return;
  }
  // Authority 0 signs both flavours; its keys are converted outside the loop to stay untimed.
  crypto_pk_t *id = pk_of(dirgen::authority(0).identity);
  crypto_pk_t *sk = pk_of(dirgen::authority(0).signing);
  for (auto _ : state) {
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
      char *c = networkstatus_compute_consensus(votes, kVotes, id, sk, nullptr, nullptr, flav);
      if (!c) {
        state.SkipWithError("no consensus");
        break;
      }
      zub_free(c);
    }
  }
  crypto_pk_free(id);
  crypto_pk_free(sk);
  free_votes(votes);
  // Both benchmarks count 3000 relays per iteration, not multiplied by votes or flavours, so their
  // item rates compare directly.
  state.SetItemsProcessed(state.iterations() * kRelays);
}

void BM_parse_nine_votes(benchmark::State &state)
{
  for (auto _ : state) {
    smartlist_t *votes = parse_votes();
    if (smartlist_len(votes) != kVotes) {
      state.SkipWithError("the votes do not parse");
      free_votes(votes);
      // SkipWithError does not leave a range-for by itself, hence the break, after the short list
      // is freed.
      break;
    }
    free_votes(votes);
  }
  state.SetItemsProcessed(state.iterations() * kRelays);
}

BENCHMARK(BM_compute_both_flavours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_nine_votes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  init_logging(1);
  log_global_min_severity_ = LOG_ERR;
  or_options_t *o = options_new();
  options_init(o);
  config_replace_global_options(o);
  // Matches the vote count passed to the consensus computation, whichever authority type is asked
  // for.
  dirvote_hooks()->get_n_authorities = [](dirinfo_type_t) { return kVotes; };
  (void)vote_texts();
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_compute_both_flavours", "BM_parse_nine_votes"}});
}
