// Parsing a microdescriptor cache file of 6000 entries, as a start-up reload
// does, beside one SHA-256 pass over the same bytes (every body must be
// digested, so this is the floor); and beside that floor plus decoding each
// entry's RSA onion key from its PEM block, which no parse can skip either.
// The whole reload (mapping, parsing, filling the map) is measured too.
//
// On a loaded 15-core machine: parse / SHA-256 was about 12-14 (27 ms for
// 3.6 MB beside 2.2 ms), parse / (SHA-256 + key decoding) about 3.2. Now
// the onion key stays the DER bytes of its PEM block (checked in place, no
// key object made and encoded again), the digests skip the library's
// per-call lookup, and the tokenizer reads lines in one pass: parse /
// SHA-256 about 6, parse / (SHA-256 + key decoding) about 1.2. Then 5.8 ->
// about 5.0: port summaries read in one pass without a growing vector, the
// next entry's start found 16 bytes at a time, the strict base64 of keys
// read directly (and the tokenizer's own gains). Beyond the digest, what
// remains is the tokenizer with its PEM decoding, the port summaries and
// the allocations of each entry. Then 5.2-5.3 -> 4.4-4.6 on a loaded
// machine (the tokenizer's own changes alone: 5.1-5.2): port summary items
// of a few digits taken in one step, last-listed times within a day
// already read being a sum, base64 (strict and PEM) through placed-digit
// tables. Beyond the digest, the allocations of each entry's fields (about
// a tenth) are the largest part left outside the tokenizer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

constexpr int kMds = 6000;
constexpr int kRelays = 64;

// What a cache file holds: an "@last-listed" line and a body per entry,
// each entry distinct through its family and port summary.
const std::string &cache_text()
{
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kMds; ++i) {
      dirgen::MdLayout l;
      l.relay = i % kRelays;
      l.last_listed = "2026-01-01 00:00:00";
      if (i % 3 == 0)
        l.family = "$" + std::string(40, 'A' + char(i % 6)) + " testrelay" + std::to_string(i);
      l.p = "accept 20-23,43,53,79-81,88,110,143,194,220,389,443,464,531,543-544,554,563,636,706,"
            "749,873,902-904,981,989-995,1194,1220,1293,1500,1533,1677,1723,1755,1863," +
            std::to_string(2000 + i);
      if (i % 4 == 0)
        l.a_lines = {"[2001:db8::" + std::to_string(i % 9000 + 1) + "]:9001"};
      out += dirgen::microdescriptor(l);
    }
    return out;
  }();
  return text;
}

// Each entry's onion key in PEM, in order.
const std::vector<std::string> &onion_key_pems()
{
  static const std::vector<std::string> pems = [] {
    std::vector<std::string> out;
    const std::string &t = cache_text();
    for (size_t at = t.find("-----BEGIN"); at != std::string::npos;
         at = t.find("-----BEGIN", at + 1)) {
      const size_t end = t.find("-----END RSA PUBLIC KEY-----\n", at) + 29;
      out.push_back(t.substr(at, end - at));
    }
    return out;
  }();
  return pems;
}

void BM_parse_microdesc_cache(benchmark::State &state)
{
  const std::string &t = cache_text();
  for (auto _ : state) {
    smartlist_t *mds =
        microdescs_parse_from_string(t.data(), t.data() + t.size(), 1, SAVED_IN_CACHE, nullptr);
    if (smartlist_len(mds) != kMds)
      state.SkipWithError("parse failed");
    SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
    smartlist_free(mds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_sha256_microdesc_cache(benchmark::State &state)
{
  const std::string &t = cache_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(dirgen::sha256(t));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// The digest floor plus, per entry, base64 and DER decoding of its key.
void BM_sha256_and_key_decoding(benchmark::State &state)
{
  const std::string &t = cache_text();
  const auto &pems = onion_key_pems();
  std::vector<unsigned char> der(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dirgen::sha256(t));
    for (const std::string &pem : pems) {
      const size_t b = pem.find('\n') + 1, e = pem.find("-----END");
      int n = 0, len = 0;
      EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
      EVP_DecodeInit(ctx);
      EVP_DecodeUpdate(ctx, der.data(), &n, reinterpret_cast<const unsigned char *>(pem.data() + b),
                       int(e - b));
      EVP_DecodeFinal(ctx, der.data() + n, &len);
      EVP_ENCODE_CTX_free(ctx);
      const unsigned char *p = der.data();
      EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(n + len));
      if (!key)
        state.SkipWithError("key decoding failed");
      EVP_PKEY_free(key);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// The start-up path: map the file, parse it and fill the map.
void BM_reload_microdesc_cache(benchmark::State &state)
{
  static bool written = false;
  if (!written) {
    static char templ[] = "/tmp/zub-bench-md-XXXXXX";
    if (!mkdtemp(templ))
      abort();
    get_options_mutable()->CacheDirectory = zub_strdup(templ);
    atexit([] {
      for (const char *name : {"/cached-microdescs", "/cached-microdescs.new"})
        unlink((std::string(templ) + name).c_str());
      rmdir(templ);
    });
    const std::string &t = cache_text();
    if (write_bytes_to_file((std::string(templ) + "/cached-microdescs").c_str(), t.data(),
                            t.size(), 1) < 0)
      abort();
    written = true;
  }
  for (auto _ : state) {
    microdesc_cache_t *cache = get_microdesc_cache_noload();
    microdesc_cache_reload(cache);
    if (HT_SIZE(&cache->map) != unsigned(kMds))
      state.SkipWithError("reload failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cache_text().size()));
}

}  // namespace

BENCHMARK(BM_parse_microdesc_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_microdesc_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_and_key_decoding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reload_microdesc_cache)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_parse_microdesc_cache", "BM_sha256_microdesc_cache"},
                                        {"BM_parse_microdesc_cache", "BM_sha256_and_key_decoding"},
                                        {"BM_reload_microdesc_cache", "BM_sha256_microdesc_cache"},
                                    });
}
