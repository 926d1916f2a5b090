// Reloading a store file of 2000 server descriptors at start-up (mapping,
// parsing, acceptance, filing as current or old on a cache) beside what the
// reload cannot skip: per descriptor the SHA-1 of its signed stretch, the
// decoding of its RSA-1024 identity key and the recovery of its signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

constexpr int kDocs = 2000;
// 2000 descriptors over 64 relays: relays 0 to 15 get 32 each and the other 48 get 31, so the
// store holds many older versions beside the newest ones.
constexpr int kRelays = 64;

struct Doc {
  int relay;
  std::string stretch, rsa_sig;
};

std::string unarmor(const std::string &text, size_t from)
{
  const size_t b = text.find("-----\n", text.find("-----BEGIN ", from)) + 6;
  const size_t e = text.find("-----END ", b);
  std::string b64;
  for (size_t i = b; i < e; ++i)
    if (text[i] != '\n')
      b64 += text[i];
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(b64.data()),
                                int(b64.size()));
  size_t len = size_t(n);
  // A 128-byte RSA signature is 172 characters with one '=': the decoder reports 129 bytes, and
  // this loop drops the one that stands for padding.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
    --len;
  out.resize(len);
  return out;
}

// Empty until make_store has run; entries keep the order of the descriptors in the file.
std::vector<Doc> &docs()
{
  static std::vector<Doc> v;
  return v;
}

// Writes the store once into a private cache directory.
void make_store()
{
  // Both benchmarks call this, and a second pass would append every descriptor to docs() again and
  // point the options at a new directory.
  static bool done = false;
  if (done)
    return;
  done = true;
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
  char templ[] = "/tmp/zub-bench-rlist-XXXXXX";
  if (!mkdtemp(templ))
    abort();
  or_options_t *o = get_options_mutable();
  // The options outlive this stack array, so they get a heap copy.
  o->CacheDirectory = zub_strdup(templ);
  o->BridgeRelay = 1;  // a cache keeps the older descriptors too
  const time_t now = time(nullptr);
  update_approx_time(now);
  std::string text;
  for (int i = 0; i < kDocs; ++i) {
    dirgen::DescLayout l;
    l.relay = i % kRelays;
    l.ed25519 = false;
    // Times start one day before now and rise by a second each, up to 1999 seconds later, so all
    // lie in the past; two descriptors of one relay are a multiple of 64 seconds apart.
    l.published = now - 86400 + i;
    l.annotations = {"@downloaded-at 2026-01-01 00:00:00"};
    const std::string d = dirgen::server_descriptor(l);
    text += d;
    const size_t start = d.find("router ");
    const size_t sig = d.find("\nrouter-signature\n") + strlen("\nrouter-signature\n");
    docs().push_back(Doc{l.relay, d.substr(start, sig - start), unarmor(d, sig)});
  }
  if (write_bytes_to_file((std::string(templ) + "/cached-descriptors").c_str(), text.data(),
                          text.size(), 1) < 0)
    abort();
}

void BM_reload_store(benchmark::State &state)
{
  make_store();
  for (auto _ : state) {
    if (router_reload_router_list() < 0)
      state.SkipWithError("reload failed");
    routerlist_t *rl = router_get_routerlist();
    // Current and older descriptors sit in two lists, so only the sum shows that nothing was
    // dropped.
    if (smartlist_len(rl->routers) + smartlist_len(rl->old_routers) != kDocs)
      state.SkipWithError("not every descriptor held");
    // Each reload has to start from empty lists, as at start-up; the teardown is kept off the
    // clock.
    state.PauseTiming();
    routerlist_free_all();
    nodelist_free_all();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
}

std::string der_of(EVP_PKEY *key)
{
  // Given a null pointer, i2d_PublicKey allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  unsigned char *p = nullptr;
  const int n = i2d_PublicKey(key, &p);
  std::string out(reinterpret_cast<char *>(p), size_t(n));
  OPENSSL_free(p);
  return out;
}

void BM_sha1_rsa1024_checks(benchmark::State &state)
{
  // Needed here too: a filter may select this benchmark alone, and docs() would then be empty.
  make_store();
  std::vector<std::string> ders;
  for (int i = 0; i < kRelays; ++i)
    ders.push_back(der_of(dirgen::relay(i).identity));
  for (auto _ : state) {
    for (const Doc &d : docs()) {
      benchmark::DoNotOptimize(dirgen::sha1(d.stretch));
      const std::string &der = ders[size_t(d.relay)];
      const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
      // Decoded anew for each descriptor, though only 64 keys exist, because each descriptor
      // brings its key in encoded form.
      EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
      EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
      unsigned char out[128];
      // Goes in as the capacity, the 128 bytes of an RSA-1024 modulus, and comes out as the length
      // recovered.
      size_t len = sizeof(out);
      if (!key || !c || EVP_PKEY_verify_recover_init(c) <= 0 ||
          EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) <= 0 ||
          EVP_PKEY_verify_recover(c, out, &len,
                                  reinterpret_cast<const unsigned char *>(d.rsa_sig.data()),
                                  d.rsa_sig.size()) <= 0)
        state.SkipWithError("recover failed");
      benchmark::DoNotOptimize(out);
      EVP_PKEY_CTX_free(c);
      EVP_PKEY_free(key);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
}

}  // namespace

BENCHMARK(BM_reload_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1_rsa1024_checks)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv, {{"BM_reload_store", "BM_sha1_rsa1024_checks"}});
}
