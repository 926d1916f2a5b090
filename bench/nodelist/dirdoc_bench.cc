// Parsing a generated consensus of 6000 entries (each flavour) beside one
// SHA-256 pass over the same bytes, the least any reader of it must do; and
// counting nine authority signatures beside the nine RSA recoveries they
// need.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

const std::string &consensus(bool md)
{
  static std::string docs[2];
  std::string &d = docs[md];
  if (d.empty()) {
    dirgen::NsLayout layout;
    layout.microdesc = md;
    layout.voters = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    layout.entries = dirgen::relays(6000);
    d = dirgen::networkstatus(layout);
  }
  return d;
}

// Ratio to one SHA-256 pass, ns and md flavours: 14.3 and 14.4 before, 11.8
// and 11.9 after the word-mask tokenizer, the direct fixed-width time read
// and the one-pass entry end (185.0M -> 163.5M and 199.6M -> 177.1M
// instructions). Then about 12 and 14 -> 9.4 and 9.3 side by side: the
// SHA3-256 digest "as signed" (its own Keccak, a third of the time) moved
// to the consensus manager, its one reader; the tokenizer's line reading
// and per-call counts; one read of the text's length. The parse still
// hashes the text with SHA-1 and SHA-256, about 2 of these ratio points;
// most of the rest is per entry: the tokenizer, base64 digests, the time,
// address and port fields, and the allocations. Then 8.9 and 8.8 -> 7.9
// and 7.6 (with the tokenizer's whole-text classes): entry ends found 16
// bytes at a time, an entry's tokens found in one walk, plain ports,
// bandwidths, times and base64 digests read directly. SHA-1 and SHA-256
// are now about a quarter of the parse, the tokenizer about a third. Then
// 7.9 and 7.5-8.0 -> 6.8-7.1 and 6.7-6.9 on a loaded machine (the
// tokenizer's own changes alone: 7.7-7.9 and 7.7): flag words matched by
// one switch, a date's day count read once per document, nicknames checked
// as copied, strict base64 through placed-digit tables, entry ends 32 bytes
// at a time, plain "[address]:port" items read directly. SHA-1 and SHA-256
// of the signed text are about two of these points (computed together over
// cache-sized blocks they cost the same: both are bound by the hashing, not
// by reading the text). Then 6.1-6.2 and 6.1-6.3 -> 4.8 and 4.6-4.7
// (medians, pinned, back to back): entries of the usual shape read into
// their items in one pass of their own (spaces and newlines 16 bytes at a
// time, words cut out of one copy), the tokenizer left to every other
// entry. SHA-1 and SHA-256 of the signed text are now about two fifths of
// the parse. Tried and
// left out: a vector decoder for the 27- and 43-character digests (no
// measurable change beside the placed-digit tables) and one block for an
// entry's tokens (slower).
void parse(benchmark::State &state, bool md)
{
  const std::string &doc = consensus(md);
  for (auto _ : state) {
    networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    if (!ns || smartlist_len(ns->routerstatus_list) != 6000)
      state.SkipWithError("parse failed");
    networkstatus_vote_free(ns);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void sha256(benchmark::State &state, bool md)
{
  const std::string &doc = consensus(md);
  for (auto _ : state)
    benchmark::DoNotOptimize(dirgen::sha256(doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_parse_consensus_ns(benchmark::State &state) { parse(state, false); }
void BM_sha256_consensus_ns(benchmark::State &state) { sha256(state, false); }
void BM_parse_consensus_md(benchmark::State &state) { parse(state, true); }
void BM_sha256_consensus_md(benchmark::State &state) { sha256(state, true); }

networkstatus_t *signed_consensus()
{
  static networkstatus_t *ns = [] {
    update_approx_time(time(nullptr));
    for (int i = 0; i < 9; ++i) {
      const dirgen::Authority &a = dirgen::authority(i);
      auto *ds = zub_new_zero<dir_server_t>();
      ds->nickname = zub_strdup(a.nickname.c_str());
      ds->address = zub_strdup(a.address.c_str());
      ds->is_authority = 1;
      ds->type = V3_DIRINFO;
      memcpy(ds->v3_identity_digest, a.id_digest.data(), DIGEST_LEN);
      dir_server_add(ds);
      dirgen::CertLayout cs;
      cs.authority = i;
      authcert_store_add_(authority_cert_parse_from_string(dirgen::certificate(cs).c_str(), nullptr));
    }
    dirgen::NsLayout layout;
    layout.voters = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    layout.entries = dirgen::relays(3);
    return networkstatus_parse_vote_from_string(dirgen::networkstatus(layout).c_str(), nullptr,
                                                NS_TYPE_CONSENSUS);
  }();
  return ns;
}

void BM_count_nine_signatures(benchmark::State &state)
{
  networkstatus_t *ns = signed_consensus();
  for (auto _ : state) {
    SMARTLIST_FOREACH(ns->voters, networkstatus_voter_info_t *, v,
                      SMARTLIST_FOREACH(v->sigs, document_signature_t *, sig,
                                        sig->good_signature = sig->bad_signature = 0));
    if (networkstatus_check_consensus_signature(ns, -1) != 1)
      state.SkipWithError("count failed");
  }
}

void BM_nine_verify_recover(benchmark::State &state)
{
  networkstatus_t *ns = signed_consensus();
  std::vector<EVP_PKEY_CTX *> ctxs;
  std::vector<std::string> sigs;
  for (int i = 0; i < 9; ++i) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(dirgen::authority(i).signing, nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    ctxs.push_back(ctx);
    auto *v = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, i));
    auto *sig = static_cast<document_signature_t *>(smartlist_get(v->sigs, 0));
    sigs.emplace_back(sig->signature, size_t(sig->signature_len));
  }
  unsigned char out[512];
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      size_t len = sizeof(out);
      if (EVP_PKEY_verify_recover(ctxs[size_t(i)], out, &len,
                                  reinterpret_cast<const unsigned char *>(sigs[size_t(i)].data()),
                                  sigs[size_t(i)].size()) <= 0)
        state.SkipWithError("recover failed");
      benchmark::DoNotOptimize(out);
    }
  }
  for (auto *c : ctxs)
    EVP_PKEY_CTX_free(c);
}

}  // namespace

BENCHMARK(BM_parse_consensus_ns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_consensus_ns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_consensus_md)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_consensus_md)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_count_nine_signatures);
BENCHMARK(BM_nine_verify_recover);

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_parse_consensus_ns", "BM_sha256_consensus_ns"},
                                        {"BM_parse_consensus_md", "BM_sha256_consensus_md"},
                                        {"BM_count_nine_signatures", "BM_nine_verify_recover"},
                                    });
}
