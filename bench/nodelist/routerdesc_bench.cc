// Parsing a store text of 2000 generated server descriptors beside the
// signature work alone that a reader of them cannot skip: per descriptor the
// SHA-1 of its signed stretch, the decoding of the RSA-1024 key it brings and
// the recovery of its signature,
// and, with the Ed25519 binding, the SHA-256 of the Ed25519 stretch, three
// Ed25519 verifications and the RSA recovery of the TAP cross-certificate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

// Descriptor i belongs to relay i % kRelays, so each of the 16 relays brings 2000 / 16 = 125
// descriptors, and only 16 sets of keys have to be prepared for the checks.
constexpr int kDocs = 2000;
constexpr int kRelays = 16;

std::string unarmor(const std::string &text, size_t from)
{
  // The BEGIN marker's own dashes are followed by a B, so the outer search can only match at the
  // end of that line; adding 6 steps over the dashes and the newline to the first base64
  // character. The text must hold an armored object after from.
  const size_t b = text.find("-----\n", text.find("-----BEGIN ", from)) + 6;
  const size_t e = text.find("-----END ", b);
  std::string b64;
  // EVP_DecodeBlock wants one unbroken run of four-character groups, so the line breaks have to go
  // first.
  for (size_t i = b; i < e; ++i)
    if (text[i] != '\n')
      b64 += text[i];
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(b64.data()), int(b64.size()));
  size_t len = size_t(n);
  // EVP_DecodeBlock counts padding as decoded bytes. A 64-byte signature is 88 characters ending
  // in two '=': 88 / 4 * 3 = 66 comes back, and two steps here bring it to 64.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
    --len;
  out.resize(len);
  return out;
}

// Restores the padding the descriptor leaves off, then wraps the text in markers so that unarmor
// can decode it. 86 characters become 88, which give 64 bytes.
std::string b64_decode_nopad(std::string s)
{
  while (s.size() % 4)
    s += '=';
  return unarmor("-----BEGIN X-----\n" + s + "\n-----END X-----\n", 0);
}

// What the checks alone need of one descriptor.
struct Doc {
  int relay;
  std::string stretch;  // "router " through "router-signature\n"
  std::string rsa_sig;
  std::string ed_stretch;  // prefix included
  // Filled only for the Ed25519 store. The two certificates each end in their own 64-byte
  // signature; tap_cc is a bare RSA signature checked with the onion key.
  std::string id_cert, ntor_cert, ed_sig, tap_cc;
};

struct Store {
  std::string text;
  std::vector<Doc> docs;
};

// Builds each flavour on first use and keeps it for the process: index 0 is RSA only, index 1 adds
// Ed25519. Non-empty text marks a finished store. Callers fetch it before their timed loop, so
// generation is not measured.
const Store &store(bool ed)
{
  static Store stores[2];
  Store &s = stores[ed];
  if (!s.text.empty())
    return s;
  for (int i = 0; i < kDocs; ++i) {
    dirgen::DescLayout l;
    l.relay = i % kRelays;
    l.ed25519 = ed;
    l.published = 1767225600 + i;
    l.annotations = {"@downloaded-at 2026-01-01 00:00:00"};
    const std::string d = dirgen::server_descriptor(l);
    s.text += d;
    Doc doc;
    doc.relay = l.relay;
    const size_t start = d.find("router ");
    // Lands just past the keyword's newline: the signed stretch includes that line, and the
    // signature's armor is searched from there. The leading newline in the pattern ties the match
    // to the start of a line.
    const size_t sig = d.find("\nrouter-signature\n") + strlen("\nrouter-signature\n");
    doc.stretch = d.substr(start, sig - start);
    doc.rsa_sig = unarmor(d, sig);
    if (ed) {
      const size_t ed_end = d.find("\nrouter-sig-ed25519 ") + strlen("\nrouter-sig-ed25519 ");
      doc.ed_stretch = "Zub router descriptor signature v1" + d.substr(start, ed_end - start);
      doc.ed_sig = b64_decode_nopad(d.substr(ed_end, d.find('\n', ed_end) - ed_end));
      doc.id_cert = unarmor(d, d.find("identity-ed25519"));
      doc.ntor_cert = unarmor(d, d.find("ntor-onion-key-crosscert"));
      // The newline in the pattern matters: without it the search could stop inside
      // ntor-onion-key-crosscert and return that certificate instead.
      doc.tap_cc = unarmor(d, d.find("onion-key-crosscert\n"));
    }
    s.docs.push_back(doc);
  }
  return s;
}

void parse_store(benchmark::State &state, bool ed)
{
  const Store &s = store(ed);
  for (auto _ : state) {
    smartlist_t *out = smartlist_new();
    // Set afresh on each pass, because the parser takes the cursor's address and may move it.
    const char *cursor = s.text.c_str();
    router_parse_list_from_string(&cursor, nullptr, out, SAVED_IN_CACHE, 0, 1, nullptr, nullptr);
    // A parse that drops descriptors would look fast; the count keeps such a run from passing as a
    // result.
    if (smartlist_len(out) != kDocs)
      state.SkipWithError("parse failed");
    SMARTLIST_FOREACH(out, routerinfo_t *, ri, routerinfo_free_(ri));
    smartlist_free(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
}

// The relay's RSA public keys in PKCS#1 DER, as each descriptor carries them.
struct RelayKeys {
  std::string id_der, onion_der;
  unsigned char ntor_ed_pk[32];
};

std::string der_of(EVP_PKEY *key)
{
  unsigned char *p = nullptr;
  const int n = i2d_PublicKey(key, &p);
  std::string out(reinterpret_cast<char *>(p), size_t(n));
  OPENSSL_free(p);
  return out;
}

void checks_alone(benchmark::State &state, bool ed)
{
  const Store &s = store(ed);
  // Prepared outside the timed loop: a reader finds these keys in the descriptor and only has to
  // decode them.
  std::vector<RelayKeys> keys(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    const dirgen::Relay &r = dirgen::relay(i);
    keys[size_t(i)].id_der = der_of(r.identity);
    keys[size_t(i)].onion_der = der_of(r.onion);
    crypto_sign_ed25519_sk_to_pk(keys[size_t(i)].ntor_ed_pk,
                                 reinterpret_cast<const unsigned char *>(r.ntor_ed_sk.data()));
  }
  // Every document brings its own key: it is decoded before its one use.
  auto recover = [&](const std::string &der, const std::string &sig) {
    // d2i_PublicKey advances the pointer it is given, so it gets a separate one.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char out[128];
    size_t len = sizeof(out);
    // The tests run left to right, so a null key or context ends the chain before it is used; both
    // frees below accept null.
    if (!key || !c || EVP_PKEY_verify_recover_init(c) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(c, out, &len, reinterpret_cast<const unsigned char *>(sig.data()),
                                sig.size()) <= 0)
      state.SkipWithError("recover failed");
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(key);
  };
  auto verify = [&](const std::string &sig, const void *msg, size_t len, const void *pk) {
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.data()),
                                    static_cast<const unsigned char *>(msg), len,
                                    static_cast<const unsigned char *>(pk)) != 0)
      state.SkipWithError("verify failed");
  };
  for (auto _ : state) {
    for (const Doc &d : s.docs) {
      const dirgen::Relay &r = dirgen::relay(d.relay);
      const RelayKeys &k = keys[size_t(d.relay)];
      benchmark::DoNotOptimize(dirgen::sha1(d.stretch));
      recover(k.id_der, d.rsa_sig);
      if (!ed)
        continue;
      const std::string digest = dirgen::sha256(d.ed_stretch);
      // A certificate of n bytes is signed over its first n - 64, with the signature in the last
      // 64; the relay's master key verifies this one.
      verify(d.id_cert.substr(d.id_cert.size() - 64), d.id_cert.data(), d.id_cert.size() - 64,
             r.master_pk.data());
      verify(d.ntor_cert.substr(d.ntor_cert.size() - 64), d.ntor_cert.data(),
             d.ntor_cert.size() - 64, k.ntor_ed_pk);
      // The message here is the 32-byte SHA-256 digest, not the stretch itself.
      verify(d.ed_sig, digest.data(), digest.size(), r.signing_pk.data());
      recover(k.onion_der, d.tap_cc);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
}

// RSA-only ratio to the checks alone: 2.0-2.3 while the exponent check
// exported the whole key through the parameter interface, about 1.6 since.
// Ed25519 ratio: 1.4 with the curve25519 conversion inverting through
// BIGNUM, 1.1 with 51-bit limb field arithmetic.
void BM_parse_store_rsa(benchmark::State &state) { parse_store(state, false); }
void BM_checks_rsa(benchmark::State &state) { checks_alone(state, false); }
void BM_parse_store_ed25519(benchmark::State &state) { parse_store(state, true); }
void BM_checks_ed25519(benchmark::State &state) { checks_alone(state, true); }

}  // namespace

BENCHMARK(BM_parse_store_rsa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_checks_rsa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_store_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_checks_ed25519)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_parse_store_rsa", "BM_checks_rsa"},
                                        {"BM_parse_store_ed25519", "BM_checks_ed25519"},
                                    });
}
