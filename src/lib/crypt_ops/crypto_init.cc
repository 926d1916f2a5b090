#include "lib/crypt_ops/crypto_init.h"

#include <cstring>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/siphash_global.h"

namespace {

int crypto_early_initialized_ = 0;
int crypto_global_initialized_ = 0;
int crypto_global_init_result_ = 0;
int have_seeded_siphash = 0;

}  // namespace

int crypto_init_siphash_key(void)
{
  if (have_seeded_siphash)
    return 0;
  struct sipkey key;
  crypto_rand(reinterpret_cast<char *>(&key), sizeof(key));
  siphash_set_global_key(&key);
  memwipe(&key, 0, sizeof(key));
  have_seeded_siphash = 1;
  return 0;
}

int crypto_early_init(void)
{
  if (crypto_early_initialized_)
    return 0;
  crypto_early_initialized_ = 1;

  crypto_openssl_early_init();
  if (crypto_seed_rng() < 0)
    return -1;
  if (crypto_init_siphash_key() < 0)
    return -1;
  // A failure is logged there; the self-tests below then pick what works.
  (void)crypto_sodium_init();
  curve25519_init();
  ed25519_init();
  return 0;
}

int crypto_global_init(int useAccel, const char *accelName, const char *accelDir)
{
  if (crypto_global_initialized_)
    return crypto_global_init_result_;
  crypto_global_initialized_ = 1;
  if (crypto_early_init() < 0) {
    crypto_global_init_result_ = -1;
    return -1;
  }
  crypto_dh_init();
  crypto_global_init_result_ = crypto_openssl_late_init(useAccel, accelName, accelDir) < 0 ? -1 : 0;
  return crypto_global_init_result_;
}

void crypto_thread_cleanup(void)
{
  crypto_openssl_thread_cleanup();
}

int crypto_global_cleanup(void)
{
  crypto_dh_free_all();
  crypto_openssl_global_cleanup();
  crypto_early_initialized_ = 0;
  crypto_global_initialized_ = 0;
  crypto_global_init_result_ = 0;
  have_seeded_siphash = 0;
  siphash_unset_global_key();
  return 0;
}

void crypto_prefork(void) {}

void crypto_postfork(void) {}

const char *crypto_get_library_name(void)
{
  return "OpenSSL";
}

const char *crypto_get_library_version_string(void)
{
  return crypto_openssl_get_version_str();
}

const char *crypto_get_header_version_string(void)
{
  return crypto_openssl_get_header_version_str();
}

int zub_is_using_nss(void)
{
  return 0;
}
