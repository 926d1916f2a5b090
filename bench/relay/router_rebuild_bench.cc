// A forced rebuild of our descriptor and extra-info document beside the
// signature work alone that the rebuild cannot skip: the RSA-1024
// signatures of both documents and of the TAP cross-certificate, the
// Ed25519 signatures of both documents and of the ntor cross-certificate
// (with its key derived from the curve25519 onion key), and the checks of
// parsing both back: the RSA recoveries of both signatures and of the
// cross-certificate, and the Ed25519 verifications of the two certificates
// and the two document signatures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"

namespace {

// A relay on a private data directory, its keys made there.
bool set_up_relay(void)
{
  // The library may call a benchmark function several times while it settles the iteration count.
  // The static result makes the set-up run once, and a failure is remembered as well.
  static const bool ok = [] {
    log_global_min_severity_ = LOG_ERR;
    const char *base = getenv("TMPDIR");
    // Static, so that the exit handler can name it without a capture, which a plain function
    // pointer could not hold. It is constructed before the handler is registered, so it is
    // destroyed only after the handler has run. mkdtemp writes the final name over the X
    // characters in place.
    static std::string dir = std::string(base && *base ? base : "/tmp") + "/zub-bench-XXXXXX";
    if (!mkdtemp(dir.data()))
      return false;
    atexit([] {
      // The overload with an error code reports a failed removal without throwing, as an exception
      // leaving an exit handler would end the process.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    or_options_t *o = options_new();
    options_init(o);
    config_line_t *lines = nullptr;
    char *msg = nullptr;
    if (config_get_lines("Nickname benchrelay\nContactInfo bench <bench@example.org>\n"
                         "ExitPolicy accept *:80,accept *:443,reject *:*\n",
                         &lines, 0) < 0 ||
        config_assign(&options_format, o, lines, 0, &msg) < 0)
      return false;
    config_free_lines(lines);
    // The options get heap copies of their own. The key directory lies inside the data directory,
    // so one removal at exit takes both.
    o->DataDirectory = zub_strdup(dir.c_str());
    o->KeyDirectory = zub_strdup((dir + "/keys").c_str());
    // Set by hand because the configuration lines above name no ORPort.
    o->ORPort_set = 1;
    config_replace_global_options(o);
    // No listener is opened and no address is looked up here, so these hooks supply the answers.
    // They must be in place before the descriptor is first asked for below.
    router_hooks_t *r = router_hooks();
    r->get_last_resolved_addr = [] { return uint32_t(0x7f000002); };
    // Only the IPv4 OR listener has a port, 9001; any other type or family gets 0, which means
    // none.
    r->get_first_advertised_port_by_type_af = [](int type, int family) {
      return type == CONN_TYPE_OR_LISTENER && family == AF_INET ? 9001 : 0;
    };
    r->get_configured_ports = []() -> smartlist_t * { return nullptr; };
    r->port_exists_by_type_addr32h_port = [](int, uint32_t, int, int) { return 1; };
    // The approximate clock is set before the keys are made, so that they and the descriptor start
    // from the same fixed time.
    update_approx_time(1767225600);
    // The order matters: the crypto library, then the keys, then the descriptor that needs them.
    // The chain stops at the first step that fails.
    return crypto_global_init(0, nullptr, nullptr) == 0 && init_keys() == 0 &&
           router_get_my_routerinfo() != nullptr;
  }();
  return ok;
}

void BM_rebuild(benchmark::State &state)
{
  // The set-up comes ahead of the loop, so making the keys is not timed.
  if (!set_up_relay()) {
    state.SkipWithError("relay set-up failed");
    return;
  }
  for (auto _ : state) {
    if (router_rebuild_descriptor(1) != 0 || !router_get_my_extrainfo())
      state.SkipWithError("rebuild failed");
  }
}

EVP_PKEY *rsa_key(void)
{
  // A 1024-bit key gives 128-byte signatures, the size that the signing and recovery buffers below
  // rely on.
  return EVP_RSA_gen(1024);
}

// Does the cryptography of one rebuild by calling OpenSSL and libsodium directly, with no document
// written or parsed. Each iteration makes three RSA and three Ed25519 signatures and derives one
// key pair, then does three RSA recoveries and five Ed25519 verifications.
void BM_signatures_and_checks(benchmark::State &state)
{
  EVP_PKEY *identity = rsa_key(), *onion = rsa_key();
  unsigned char master_pk[32], master_sk[64], signing_pk[32], signing_sk[64];
  crypto_sign_keypair(master_pk, master_sk);
  crypto_sign_keypair(signing_pk, signing_sk);
  unsigned char curve_sk[32];
  randombytes_buf(curve_sk, sizeof(curve_sk));
  // Only the lengths count, since they decide how much is hashed or signed; the contents do not
  // affect the cost.
  const std::string desc(2400, 'd'), extra(900, 'e'), cert_body(76, 'c');
  auto sha1 = [](const std::string &s) {
    std::string d(20, '\0');
    EVP_Digest(s.data(), s.size(), reinterpret_cast<unsigned char *>(d.data()), nullptr,
               EVP_sha1(), nullptr);
    return d;
  };
  auto sha256 = [](const std::string &s) {
    std::string d(32, '\0');
    EVP_Digest(s.data(), s.size(), reinterpret_cast<unsigned char *>(d.data()), nullptr,
               EVP_sha256(), nullptr);
    return d;
  };
  // Signs the digest bytes as they are: with no digest algorithm set on the context, OpenSSL adds
  // the PKCS #1 padding but no algorithm identifier. The length goes in as the buffer's capacity,
  // 128.
  auto rsa_sign = [&](EVP_PKEY *key, const std::string &digest) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    std::string sig(128, '\0');
    size_t len = sig.size();
    if (!c || EVP_PKEY_sign_init(c) <= 0 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(c, reinterpret_cast<unsigned char *>(sig.data()), &len,
                      reinterpret_cast<const unsigned char *>(digest.data()), digest.size()) <= 0)
      state.SkipWithError("sign failed");
    EVP_PKEY_CTX_free(c);
    return sig;
  };
  // The public-key operation gives back the signed digest with its padding removed. Only the work
  // is measured, so the digest is not compared with anything.
  auto rsa_recover = [&](EVP_PKEY *key, const std::string &sig) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char out[128];
    size_t len = sizeof(out);
    if (!c || EVP_PKEY_verify_recover_init(c) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(c, out, &len, reinterpret_cast<const unsigned char *>(sig.data()),
                                sig.size()) <= 0)
      state.SkipWithError("recover failed");
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(c);
  };
  auto ed_sign = [](const std::string &msg, const unsigned char *sk) {
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), sk);
    return sig;
  };
  auto ed_verify = [&](const std::string &sig, const std::string &msg, const unsigned char *pk) {
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.data()),
                                    reinterpret_cast<const unsigned char *>(msg.data()),
                                    msg.size(), pk) != 0)
      state.SkipWithError("verify failed");
  };
  // Signed once, outside the loop, because a rebuild does not issue a new signing certificate; it
  // is only verified again.
  const std::string id_cert = ed_sign(cert_body, master_sk);
  for (auto _ : state) {
    // The ntor cross-certificate's signer comes from the curve25519 key.
    unsigned char derived_pk[32], derived_sk[64], seed[32];
    // The curve25519 secret serves as the seed of an Ed25519 key pair. Deriving it inside the loop
    // charges its cost to every iteration.
    memcpy(seed, curve_sk, 32);
    crypto_sign_seed_keypair(derived_pk, derived_sk, seed);
    const std::string ntor_cc = ed_sign(cert_body, derived_sk);
    const std::string tap_cc = rsa_sign(onion, sha1(cert_body).substr(0, 20));
    // In both documents the Ed25519 signature covers a SHA-256 digest and the RSA signature a
    // SHA-1 digest, so each text is hashed twice when signing.
    const std::string desc_ed = ed_sign(sha256(desc), signing_sk);
    const std::string desc_rsa = rsa_sign(identity, sha1(desc));
    const std::string extra_ed = ed_sign(sha256(extra), signing_sk);
    const std::string extra_rsa = rsa_sign(identity, sha1(extra));
    // Parsed back: the signing certificate in both, the ntor one, both
    // document signatures, both RSA signatures and the TAP one.
    ed_verify(id_cert, cert_body, master_pk);
    ed_verify(ntor_cc, cert_body, derived_pk);
    // The digest is computed again, as a parser has to hash the text it was given.
    ed_verify(desc_ed, sha256(desc), signing_pk);
    rsa_recover(identity, desc_rsa);
    rsa_recover(onion, tap_cc);
    // The same certificate is verified a second time because the extra-info document carries it
    // too.
    ed_verify(id_cert, cert_body, master_pk);
    ed_verify(extra_ed, sha256(extra), signing_pk);
    rsa_recover(identity, extra_rsa);
  }
  EVP_PKEY_free(identity);
  EVP_PKEY_free(onion);
}

}  // namespace

// Both benchmarks report in microseconds, so their rows in the table can be read against each
// other.
BENCHMARK(BM_rebuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_signatures_and_checks)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
  // No set-up happens here; BM_rebuild does its own on its first call.
  return zub_bench::run_with_ratios(argc, argv, {{"BM_rebuild", "BM_signatures_and_checks"}});
}
