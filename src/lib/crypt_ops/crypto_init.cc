/*
 * Brings the crypto layer up in two guarded stages, reports algorithms the library lacks, and
 * takes everything down again. The global stage runs the early one itself, so either may be called
 * first. File-level flags make repeated calls cheap, and the global clean-up resets them so that
 * start-up can run anew. The flags have no lock, so start-up and clean-up belong in one thread.
 */
#include "lib/crypt_ops/crypto_init.h"

#include <openssl/err.h>
#include <openssl/evp.h>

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
// Kept so that repeated calls to the global stage report the first outcome.
int crypto_global_init_result_ = 0;
// Separate from the stage flags because the key can also be set by a direct call, and replacing it
// would change the hash of entries already in tables.
int have_seeded_siphash = 0;

}  // namespace

int crypto_init_siphash_key(void)
{
  if (have_seeded_siphash)
    return 0;
  struct sipkey key;
  crypto_rand(reinterpret_cast<char *>(&key), sizeof(key));
  siphash_set_global_key(&key);
  // The global copy is set by now, so the one on the stack is wiped.
  memwipe(&key, 0, sizeof(key));
  have_seeded_siphash = 1;
  return 0;
}

int crypto_early_init(void)
{
  if (crypto_early_initialized_)
    return 0;
  crypto_early_initialized_ = 1;

  // The order is needed: the library comes up before the generator is seeded, and the SipHash key
  // is drawn from the seeded generator.
  crypto_openssl_early_init();
  if (crypto_seed_rng() < 0)
    return -1;
  if (crypto_init_siphash_key() < 0)
    return -1;
  // A failure is logged there; the self-tests below then pick what works.
  (void)crypto_sodium_init();
  // These come after the sodium set-up, so that their self-tests see its outcome.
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
  // Any negative result is stored as -1, the only failure value callers see.
  crypto_global_init_result_ = crypto_openssl_late_init(useAccel, accelName, accelDir) < 0 ? -1 : 0;
  return crypto_global_init_result_;
}

namespace {

// Whether the library has an algorithm of that name for one kind of
// operation (the fetch the code's own calls make).
template <class T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *), void (*Free)(T *)>
bool library_has(const char *name)
{
  // The null arguments mean the default library context and no property query. The fetched object
  // is freed at once, and the free functions accept null, so a miss needs no special case.
  T *found = Fetch(nullptr, name, nullptr);
  Free(found);
  return found != nullptr;
}

// The text to report is kept apart from the name to fetch, since RSA and DH are each looked up
// under one name for several kinds of operation.
struct required_algorithm_t {
  const char *shown;
  const char *name;
  bool (*has)(const char *name);
};

constexpr auto cipher = library_has<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>;
constexpr auto digest = library_has<EVP_MD, EVP_MD_fetch, EVP_MD_free>;
constexpr auto keys = library_has<EVP_KEYMGMT, EVP_KEYMGMT_fetch, EVP_KEYMGMT_free>;
constexpr auto signature = library_has<EVP_SIGNATURE, EVP_SIGNATURE_fetch, EVP_SIGNATURE_free>;
constexpr auto encryption = library_has<EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_fetch, EVP_ASYM_CIPHER_free>;
constexpr auto agreement = library_has<EVP_KEYEXCH, EVP_KEYEXCH_fetch, EVP_KEYEXCH_free>;

// The counter-mode ciphers are fetched together, each digest, and RSA and
// DH for every use the code makes of their keys.
constexpr required_algorithm_t REQUIRED_ALGORITHMS[] = {
    {"AES-128-CTR", "AES-128-CTR", cipher},
    {"AES-192-CTR", "AES-192-CTR", cipher},
    {"AES-256-CTR", "AES-256-CTR", cipher},
    {"SHA-1", "SHA1", digest},
    {"SHA-256", "SHA256", digest},
    {"SHA-512", "SHA512", digest},
    {"RSA", "RSA", keys},
    {"RSA signatures", "RSA", signature},
    {"RSA encryption", "RSA", encryption},
    {"DH", "DH", keys},
    {"DH key agreement", "DH", agreement},
};

}  // namespace

const char *crypto_missing_required_algorithm(void)
{
  const char *missing = nullptr;
  for (const required_algorithm_t &a : REQUIRED_ALGORITHMS) {
    if (!a.has(a.name)) {
      missing = a.shown;
      break;
    }
  }
  // Failed fetches leave entries in the error queue that a later, unrelated error log would print.
  ERR_clear_error();
  // The self-tests run only when the whole table was found, so a missing library algorithm is
  // reported ahead of a bad curve.
  if (!missing && !curve25519_self_test())
    missing = "X25519";
  if (!missing && !ed25519_self_test())
    missing = "Ed25519";
  return missing;
}

void crypto_thread_cleanup(void)
{
  crypto_openssl_thread_cleanup();
}

// Frees the DH state while the library is still up. Clearing the seeded flag along with the
// SipHash key makes the next early stage draw a new one; hash tables filled under the old key must
// be gone by then.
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

// Neither fork hook has any work to do with this library.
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
