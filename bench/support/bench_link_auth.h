#pragma once
// A relay's keys for link benchmarks, and the crypto one AUTHENTICATE cell
// cannot do without.

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channeltls_auth.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/log.h"
#include "lib/tls/zubtls_st.h"
#include "lib/wallclock/wallclock.h"

namespace zub_bench {

// This process as a relay with fresh keys in a temporary data directory,
// removed with the object; errors only in the log.
struct RelayKeys {
  std::string dir;
  RelayKeys()
  {
    log_global_min_severity_ = LOG_ERR;
    char templ[] = "/tmp/zub-bench-relaykeys-XXXXXX";
    if (!mkdtemp(templ))
      abort();
    dir = templ;
    or_options_t *o = get_options_mutable();
    o->DataDirectory = zub_strdup(dir.c_str());
    o->KeyDirectory = zub_strdup((dir + "/keys").c_str());
    o->Nickname = zub_strdup("benchrelay");
    o->ORPort_set = 1;
    // Certificates are made and checked at the wall clock's time.
    update_approx_time(time(nullptr));
    if (init_keys() < 0)
      abort();
  }
  ~RelayKeys()
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  RelayKeys(const RelayKeys &) = delete;
  RelayKeys &operator=(const RelayKeys &) = delete;
};

// Both keying-material exports of a link's two TLS sessions, the SHA-256
// digests the body binds, and an Ed25519 signature over the body and its
// check.
inline void link_auth_ops(const zub_tls_t *client, const zub_tls_t *server)
{
  uint8_t body[ED25519_AUTH_BODY_LEN] = {1};
  uint8_t out[32];
  for (SSL *ssl : {client->ssl, server->ssl}) {
    SSL_export_keying_material(ssl, out, 32, "EXPORTER FOR ZUB TLS CLIENT BINDING AUTH0003", 44,
                               body, 32, 1);
    char d[DIGEST256_LEN];
    for (int i = 0; i < 4; ++i)  // two running digests read on each side
      if (crypto_digest256(d, reinterpret_cast<const char *>(body), 64, DIGEST_SHA256) < 0)
        abort();
  }
  ed25519_signature_t sig;
  if (ed25519_sign(&sig, body, sizeof(body), get_current_auth_keypair()) < 0 ||
      ed25519_checksig(&sig, body, sizeof(body), &get_current_auth_keypair()->pubkey) < 0)
    abort();
  benchmark::DoNotOptimize(sig);
}

}  // namespace zub_bench
