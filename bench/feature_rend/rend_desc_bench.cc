// A hidden-service directory's store of a previous-generation descriptor
// (three introduction points, each upload a new descriptor ID) beside what
// it cannot do without on the same bytes: one RSA-1024 signature check and
// the SHA-1 of the signed stretch, by the crypto library. The pair ends
// with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "feature/rend/rendcache.h"
#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_init.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

constexpr time_t kNow = 1767225600;
std::vector<std::string> uploads;
EVP_PKEY *service_key = nullptr;

// Installed as the cache's clock in main(), so that each upload, published at kNow - 60, is a
// minute old whenever the benchmark runs.
time_t bench_now()
{
  return kNow;
}

// The three points are built once and their section is shared by all uploads; only the replica and
// the cookie change from one to the next.
void make_uploads()
{
  service_key = dirgen::fixed_rsa_key("bench-rend-service");
  std::vector<dirgen::RendIntro> intros;
  for (int i = 0; i < 3; ++i) {
    dirgen::RendIntro ip;
    ip.identity = dirgen::key_digest(dirgen::fixed_rsa_key("bench-rend-relay-" + std::to_string(i)));
    ip.onion_key = dirgen::fixed_rsa_key("bench-rend-onion-" + std::to_string(i));
    ip.service_key = dirgen::fixed_rsa_key("bench-rend-intro-" + std::to_string(i));
    intros.push_back(ip);
  }
  const std::string section = dirgen::rend_intro_section(intros);
  // Each descriptor its own ID: replicas and cookies of one key.
  for (int i = 0; i < 64; ++i) {
    dirgen::RendDescLayout l;
    l.key = service_key;
    l.now = kNow;
    l.published = kNow - 60;
    l.replica = uint8_t(i & 1);
    // The cookie is 16 bytes, the last one counting. i = 5 gives replica 1 and last byte 2, so 32
    // cookies times 2 replicas make 64 distinct pairs.
    l.id_cookie = std::string(15, 'c') + char(i / 2);
    l.section = section;
    uploads.push_back(dirgen::rend_descriptor(l));
  }
}

void BM_hsdir_store_zub(benchmark::State &state)
{
  size_t i = 0;
  for (auto _ : state) {
    if (rend_cache_store_v2_desc_as_dir(uploads[i].c_str()) < 0) {
      state.SkipWithError("store refused");
      break;
    }
    // Once every ID has been stored, the cache is emptied off the clock, so that the next pass
    // meets new IDs again.
    if (++i == uploads.size()) {
      state.PauseTiming();
      rend_cache_free_all();
      rend_cache_init();
      i = 0;
      state.ResumeTiming();
    }
  }
}

void BM_hsdir_store_rsa1024_verify_limit(benchmark::State &state)
{
  const std::string &text = uploads[0];
  // The signed stretch runs through the newline after the keyword; "\nsignature\n" is 11
  // characters.
  const std::string signed_part = text.substr(0, text.find("\nsignature\n") + 11);
  const std::string sig_b64 = text.substr(text.find("-----BEGIN SIGNATURE-----\n") + 26);
  std::string clean;
  // EVP_DecodeBlock() does not accept newlines inside the data, so they are dropped first.
  for (char c : sig_b64.substr(0, sig_b64.find("-----END")))
    if (c != '\n')
      clean += c;
  std::string sig(clean.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(sig.data()),
                                reinterpret_cast<const unsigned char *>(clean.data()),
                                int(clean.size()));
  // EVP_DecodeBlock() counts padding as decoded zero bytes. A 128-byte signature is 172 characters
  // with one '=': the call returns 129, the padding count is 172 - 170 - 1 = 1, and 128 bytes
  // remain.
  sig.resize(size_t(n) - (clean.size() - clean.find_last_not_of('=') - 1));
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(service_key, nullptr);
  EVP_PKEY_verify_init(ctx);
  // No digest algorithm is set on the context, so the padding is expected to hold the bare 20-byte
  // SHA-1 and no algorithm identifier around it. The context is prepared once, outside the timed
  // loop.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    unsigned char digest[20];
    unsigned int len = 0;
    EVP_Digest(signed_part.data(), signed_part.size(), digest, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char *>(sig.data()),
                                             sig.size(), digest, len));
  }
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_hsdir_store_zub);
BENCHMARK(BM_hsdir_store_rsa1024_verify_limit);

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  // The clock has to be in place before the first store, which would otherwise judge the
  // descriptors by another time.
  rend_hooks()->wallclock_now = bench_now;
  rend_cache_init();
  make_uploads();
  const int r = zub_bench::run_with_ratios(
      argc, argv, {{"BM_hsdir_store_zub", "BM_hsdir_store_rsa1024_verify_limit"}});
  rend_cache_free_all();
  return r;
}
