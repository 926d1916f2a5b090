#include "feature/relay/routerkeys.h"

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/zubtls.h"
#include "lib/log/log.h"

// Relay key storage is not part of this build yet: a relay's key loads
// fail, and the callers report it with their own messages. A client needs
// only a throw-away identity for its TLS context.

namespace {
crypto_pk_t *client_identity_key = nullptr;
// How long a client's TLS certificates claim to be valid.
constexpr unsigned MAX_SSL_KEY_LIFETIME_ADVERTISED = 365 * 24 * 60 * 60;
}  // namespace

int client_identity_key_is_set(void)
{
  return client_identity_key != nullptr;
}

int init_keys(void)
{
  if (server_mode(get_options()))
    return -1;
  if (!client_identity_key) {
    crypto_pk_t *key = crypto_pk_new();
    if (crypto_pk_generate_key(key) < 0) {
      crypto_pk_free(key);
      log_err(LD_GENERAL, "Error generating client key");
      return -1;
    }
    client_identity_key = key;
  }
  zub_tls_init();
  if (zub_tls_context_init(0, client_identity_key, nullptr, MAX_SSL_KEY_LIFETIME_ADVERTISED) < 0) {
    log_err(LD_GENERAL, "Error creating TLS context for Zub client.");
    return -1;
  }
  return 0;
}

void routerkeys_free_all(void)
{
  crypto_pk_free(client_identity_key);
}

int load_ed_keys(const or_options_t *options, time_t now)
{
  (void)options;
  (void)now;
  log_err(LD_OR, "This build cannot load or create relay keys yet.");
  return -1;
}

int log_cert_expiration(void)
{
  const char *arg = get_options()->command_arg;
  if (!arg || strcmp(arg, "sign")) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  log_warn(LD_OR, "No signing key certificate could be loaded from the key directory.");
  return 1;
}
