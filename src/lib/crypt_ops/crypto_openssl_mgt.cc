// Engines are a 3.0-deprecated interface, still the one that loads them.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/crypt_ops/crypto_openssl_mgt.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>

#include <cstring>

#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Both texts are built on first request and kept until the global clean-up.
char *crypto_openssl_version_str = nullptr;
char *crypto_openssl_header_version_str = nullptr;

// The library's error lookups can return null, which must not reach a %s.
const char *or_null(const char *s)
{
  return (s && *s) ? s : "(null)";
}

// The dynamic engine pointed at `path` for `engine`, or null.
ENGINE *try_load_engine(const char *path, const char *engine)
{
  ENGINE *e = ENGINE_by_id("dynamic");
  if (e) {
    // The identifier and search directory have to be set before LOAD, which acts on them. If any
    // command fails, the reference from ENGINE_by_id is released and the caller sees null.
    if (!ENGINE_ctrl_cmd_string(e, "ID", engine, 0) ||
        !ENGINE_ctrl_cmd_string(e, "DIR_LOAD", "2", 0) ||
        !ENGINE_ctrl_cmd_string(e, "DIR_ADD", path, 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
      ENGINE_free(e);
      e = nullptr;
    }
  }
  return e;
}

// Takes over e, which the caller must not use afterwards. Null is fine and logs that the default
// implementation is in use.
void log_engine_and_free(const char *fn, ENGINE *e)
{
  log_engine(fn, e);
  if (e)
    ENGINE_free(e);
}

}  // namespace

// Empties the calling thread's error queue, oldest entry first, with one log line for each. An
// empty queue logs nothing, so it can be called after any failure.
void crypto_openssl_log_errors(int severity, const char *doing)
{
  if (zub_bug_if(doing == nullptr))
    doing = "(null)";
  const char *func = nullptr;
  unsigned long err;
  // Each call removes the entry it returns, and 0 means the queue is empty. Only the function name
  // is asked for, as file, line and data are not logged.
  while ((err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    log_fn(severity, LD_CRYPTO, "crypto error while %s: %s (in %s:%s)", doing,
           or_null(ERR_reason_error_string(err)), or_null(ERR_lib_error_string(err)),
           or_null(func));
  }
}

// Returns a new string the caller owns. "OpenSSL 3.0.2 15 Mar 2022" is cut after the prefix and at
// the next space; with no space the rest is kept whole, and a text without the prefix is copied
// unchanged.
char *parse_openssl_version_str(const char *raw_version)
{
  static constexpr char kPrefix[] = "OpenSSL ";
  if (strncmp(raw_version, kPrefix, strlen(kPrefix)) == 0) {
    const char *start = raw_version + strlen(kPrefix);
    const char *end = strchr(start, ' ');
    return end ? zub_strndup(start, end - start) : zub_strdup(start);
  }
  return zub_strdup(raw_version);
}

// The string stays owned here: callers must not free it, nor use it after the global clean-up.
const char *crypto_openssl_get_version_str(void)
{
  if (!crypto_openssl_version_str)
    crypto_openssl_version_str = parse_openssl_version_str(OpenSSL_version(OPENSSL_VERSION));
  return crypto_openssl_version_str;
}

const char *crypto_openssl_get_header_version_str(void)
{
  if (!crypto_openssl_header_version_str)
    crypto_openssl_header_version_str = parse_openssl_version_str(OPENSSL_VERSION_TEXT);
  return crypto_openssl_header_version_str;
}

void crypto_openssl_early_init(void)
{
  // The library's configuration file is not ours to read.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  // The library locks for itself since 1.1: there are no callbacks to give.
  const unsigned long running = OpenSSL_version_num();
  const char *running_text = OpenSSL_version(OPENSSL_VERSION);
  // The text is compared as well as the number, since two builds can share a number and differ in
  // text. A mismatch only warns, and start-up goes on.
  if (running == (unsigned long)OPENSSL_VERSION_NUMBER &&
      !strcmp(running_text, OPENSSL_VERSION_TEXT)) {
    log_info(LD_CRYPTO, "OpenSSL version matches version from headers (%lx: %s).", running,
             running_text);
  } else {
    log_warn(LD_CRYPTO,
             "OpenSSL version from headers does not match the version we're running with. "
             "If you get weird crashes, that might be why. (Compiled with %lx: %s; running "
             "with %lx: %s).",
             (unsigned long)OPENSSL_VERSION_NUMBER, OPENSSL_VERSION_TEXT, running, running_text);
  }
  // The result is not needed here, as the early stage seeds the generator right after this call.
  crypto_force_rand_ssleay();
}

void log_engine(const char *fn, struct engine_st *e)
{
  if (e) {
    const char *name = ENGINE_get_name(e);
    const char *id = ENGINE_get_id(e);
    log_notice(LD_CRYPTO, "Default OpenSSL engine for %s is %s [%s]", fn, name ? name : "?",
               id ? id : "?");
  } else {
    log_info(LD_CRYPTO, "Using default implementation for %s", fn);
  }
}

// Sets up engines if asked, then settles the generator and the AES choices, which happens with or
// without engines. An engine that won't load is logged and the defaults stay in use; the only
// failure returned is a failed reseeding.
int crypto_openssl_late_init(int useAccel, const char *accelName, const char *accelDir)
{
  if (useAccel > 0) {
    log_info(LD_CRYPTO, "Initializing OpenSSL engine support.");
    // The built-in engines must be loaded before they can be registered or found by id below.
    ENGINE_load_builtin_engines();
    ENGINE_register_all_complete();

    // Without a name the built-in engines are still registered, but none is made the default for
    // everything.
    if (accelName) {
      ENGINE *e = nullptr;
      if (accelDir) {
        log_info(LD_CRYPTO, "Trying to load dynamic OpenSSL engine \"%s\" via path \"%s\".",
                 accelName, accelDir);
        // With a directory the engine is loaded from there through the dynamic loader; without one
        // it must be an engine the library can find by its id.
        e = try_load_engine(accelDir, accelName);
      } else {
        log_info(LD_CRYPTO, "Initializing dynamic OpenSSL engine \"%s\" acceleration support.",
                 accelName);
        e = ENGINE_by_id(accelName);
      }
      if (!e) {
        log_warn(LD_CRYPTO, "Unable to load dynamic OpenSSL engine \"%s\".", accelName);
        // This also clears the queue, so the failure does not show up under a later operation.
        crypto_openssl_log_errors(LOG_INFO, "loading a dynamic OpenSSL engine");
      } else {
        log_info(LD_CRYPTO, "Loaded dynamic OpenSSL engine \"%s\".", accelName);
        log_info(LD_CRYPTO,
                 "Loaded OpenSSL hardware acceleration engine, setting default ciphers.");
        // The library takes its own references for the defaults, so the one obtained by the lookup
        // is released straight after.
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_free(e);
      }
    }

    // From here to the end of the branch the code only reports which engine, if any, serves each
    // operation.
    log_engine_and_free("RSA", ENGINE_get_default_RSA());
    log_engine_and_free("DH", ENGINE_get_default_DH());
    // One engine kind covers both elliptic-curve uses now.
    log_engine_and_free("ECDH", ENGINE_get_default_EC());
    log_engine_and_free("ECDSA", ENGINE_get_default_EC());
    log_engine_and_free("RAND", ENGINE_get_default_RAND());
    log_engine_and_free("RAND (which we will not use)", ENGINE_get_default_RAND());
    log_engine_and_free("SHA1", ENGINE_get_digest_engine(NID_sha1));
    log_engine_and_free("3DES-CBC", ENGINE_get_cipher_engine(NID_des_ede3_cbc));
    log_engine_and_free("AES-128-ECB", ENGINE_get_cipher_engine(NID_aes_128_ecb));
    log_engine_and_free("AES-128-CBC", ENGINE_get_cipher_engine(NID_aes_128_cbc));
    log_engine_and_free("AES-128-CTR", ENGINE_get_cipher_engine(NID_aes_128_ctr));
    log_engine_and_free("AES-128-GCM", ENGINE_get_cipher_engine(NID_aes_128_gcm));
    log_engine_and_free("AES-256-CBC", ENGINE_get_cipher_engine(NID_aes_256_cbc));
    log_engine_and_free("AES-256-GCM", ENGINE_get_cipher_engine(NID_aes_256_gcm));
  } else {
    log_info(LD_CRYPTO, "NOT using OpenSSL engine support.");
  }

  // Has to follow the engine set-up, because ENGINE_METHOD_ALL covers the random generator too and
  // can replace the one chosen in the early stage. A nonzero result leads to seeding again.
  if (crypto_force_rand_ssleay()) {
    if (crypto_seed_rng() < 0)
      return -1;
  }
  // Run after the engines are in place, so that the AES choices are made with the final set-up.
  evaluate_evp_for_aes(-1);
  evaluate_ctr_for_aes();
  return 0;
}

void crypto_openssl_thread_cleanup(void)
{
  // Acts on the calling thread alone, so each thread has to do this for itself.
  OPENSSL_thread_stop();
}

void crypto_openssl_global_cleanup(void)
{
  // Cipher, digest, string, engine and extra-data clean-ups are the
  // library's own business since 1.1; OPENSSL_cleanup would forbid starting
  // again, so only the configuration modules are unloaded.
  ERR_clear_error();
  // The argument 1 unloads all modules, built-in ones included.
  CONF_modules_unload(1);
  // Pointers handed out earlier by the two version functions are invalid from here on.
  zub_free(crypto_openssl_version_str);
  zub_free(crypto_openssl_header_version_str);
}
