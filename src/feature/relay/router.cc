#include "feature/relay/router.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/or/policies.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/fs/files.h"
#include "lib/net/address.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

namespace {

router_hooks_t hooks;

crypto_pk_t *server_identitykey = nullptr;
uint8_t server_identitykey_digest[DIGEST_LEN];
// Set with the digest: a real key's digest, or one a test installs.
bool have_identity_digest = false;
crypto_pk_t *client_identitykey = nullptr;

// Guards the TAP onion keys and when they were set: rotation on the main
// thread against the copies taken for the handshake workers.
std::mutex key_lock;
crypto_pk_t *onionkey = nullptr;
crypto_pk_t *lastonionkey = nullptr;
time_t onionkey_set_at = 0;

// Read and written on the main thread only.
curve25519_keypair_t curve25519_onion_key;
curve25519_keypair_t last_curve25519_onion_key;

crypto_pk_t *authority_signing_key = nullptr;
authority_cert_t *authority_key_certificate = nullptr;
crypto_pk_t *legacy_signing_key = nullptr;
authority_cert_t *legacy_key_certificate = nullptr;

constexpr int DEFAULT_ONION_KEY_LIFETIME_DAYS = 28;
constexpr int MIN_ONION_KEY_LIFETIME_DAYS = 1;
constexpr int MAX_ONION_KEY_LIFETIME_DAYS = 90;
constexpr int DEFAULT_ONION_KEY_GRACE_PERIOD_DAYS = 7;
constexpr int MIN_ONION_KEY_GRACE_PERIOD_DAYS = 1;
constexpr int DAY = 86400;

void add_ntor_key(di_digest256_map_t **map, const curve25519_keypair_t *kp)
{
  if (safe_mem_is_zero(kp->pubkey.public_key, CURVE25519_PUBKEY_LEN))
    return;
  auto *copy = static_cast<curve25519_keypair_t *>(zub_memdup(kp, sizeof(*kp)));
  dimap_add_entry(map, copy->pubkey.public_key, copy);
}

void ntor_key_free(void *arg)
{
  auto *kp = static_cast<curve25519_keypair_t *>(arg);
  memwipe(kp, 0, sizeof(*kp));
  zub_free_(kp);
}

int get_onion_key_rotation_days(void)
{
  return networkstatus_get_param(nullptr, "onion-key-rotation-days",
                                 DEFAULT_ONION_KEY_LIFETIME_DAYS, MIN_ONION_KEY_LIFETIME_DAYS,
                                 MAX_ONION_KEY_LIFETIME_DAYS);
}

void mark_state_dirty_for_keys(time_t now)
{
  if (!hooks.or_state_loaded())
    return;
  hooks.or_state_mark_dirty(hooks.get_or_state(), get_options()->AvoidDiskWrites ? now + 3600 : 0);
}

char *keydir_file(const char *name, const char *suffix = nullptr)
{
  return options_get_dir_fname2_suffix(get_options(), DIRROOT_KEYDIR, name, nullptr, suffix);
}

// Moves `fname` to `fname`.old when it is a regular file. 0, or -1 when the
// rename failed.
int move_to_old(const char *fname)
{
  if (file_status(fname) != FN_FILE)
    return 0;
  char *old = nullptr;
  zub_asprintf(&old, "%s.old", fname);
  const int r = replace_file(fname, old);
  zub_free(old);
  return r < 0 ? -1 : 0;
}

}  // namespace

router_hooks_t *router_hooks(void)
{
  return &hooks;
}

void router_hooks_reset(void)
{
  hooks = router_hooks_t{};
}

const uint8_t *router_get_my_id_digest(void)
{
  return server_identitykey_digest;
}

int router_digest_is_me(const char *digest)
{
  return digest && have_identity_digest &&
         zub_memeq(server_identitykey_digest, digest, DIGEST_LEN);
}

int router_is_me(const routerinfo_t *router)
{
  return router_digest_is_me(router->cache_info.identity_digest);
}

int router_ed25519_id_is_me(const ed25519_public_key_t *id)
{
  const ed25519_public_key_t *mine = get_master_identity_key();
  if (!id || !mine || ed25519_public_key_is_zero(mine))
    return 0;
  return ed25519_pubkey_eq(id, mine);
}

void set_server_identity_key(crypto_pk_t *k)
{
  crypto_pk_free(server_identitykey);
  server_identitykey = k;
  if (crypto_pk_get_digest(server_identitykey, reinterpret_cast<char *>(server_identitykey_digest)) <
      0) {
    log_err(LD_BUG, "Couldn't compute our own identity key digest.");
    zub_require_unreached();
  }
  have_identity_digest = true;
}

crypto_pk_t *get_server_identity_key(void)
{
  zub_require(server_identitykey);
  zub_require(server_mode(get_options()));
  return server_identitykey;
}

int server_identity_key_is_set(void)
{
  return server_mode(get_options()) && server_identitykey != nullptr;
}

void set_client_identity_key(crypto_pk_t *k)
{
  crypto_pk_free(client_identitykey);
  client_identitykey = k;
}

crypto_pk_t *get_tlsclient_identity_key(void)
{
  zub_require(client_identitykey);
  return client_identitykey;
}

int client_identity_key_is_set(void)
{
  return client_identitykey != nullptr;
}

crypto_pk_t *get_onion_key(void)
{
  zub_require(onionkey);
  return onionkey;
}

time_t get_onion_key_set_at(void)
{
  std::lock_guard<std::mutex> guard(key_lock);
  return onionkey_set_at;
}

authority_cert_t *get_my_v3_authority_cert(void)
{
  return authority_key_certificate;
}

crypto_pk_t *get_my_v3_authority_signing_key(void)
{
  return authority_signing_key;
}

authority_cert_t *get_my_v3_legacy_cert(void)
{
  return legacy_key_certificate;
}

crypto_pk_t *get_my_v3_legacy_signing_key(void)
{
  return legacy_signing_key;
}

int get_onion_key_lifetime(void)
{
  return get_onion_key_rotation_days() * DAY;
}

int get_onion_key_grace_period(void)
{
  // The grace period never outlasts the rotation it follows. Its bounds move
  // with the rotation parameter, so the default must be kept inside them,
  // and a one-day rotation leaves a one-day grace period as the only value.
  const int max_days = get_onion_key_rotation_days();
  if (max_days <= MIN_ONION_KEY_GRACE_PERIOD_DAYS)
    return MIN_ONION_KEY_GRACE_PERIOD_DAYS * DAY;
  const int default_days =
      DEFAULT_ONION_KEY_GRACE_PERIOD_DAYS < max_days ? DEFAULT_ONION_KEY_GRACE_PERIOD_DAYS : max_days;
  return networkstatus_get_param(nullptr, "onion-key-grace-period-days", default_days,
                                 MIN_ONION_KEY_GRACE_PERIOD_DAYS, max_days) *
         DAY;
}

void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out)
{
  zub_require(key_out);
  zub_require(last_out);
  std::lock_guard<std::mutex> guard(key_lock);
  *key_out = onionkey ? crypto_pk_copy_full(onionkey) : nullptr;
  *last_out = lastonionkey ? crypto_pk_copy_full(lastonionkey) : nullptr;
}

di_digest256_map_t *construct_ntor_key_map(void)
{
  di_digest256_map_t *map = nullptr;
  add_ntor_key(&map, &curve25519_onion_key);
  // After a rotation both may be the same pair for a moment; one entry does.
  if (!zub_memeq(last_curve25519_onion_key.pubkey.public_key,
                 curve25519_onion_key.pubkey.public_key, CURVE25519_PUBKEY_LEN))
    add_ntor_key(&map, &last_curve25519_onion_key);
  return map;
}

void ntor_key_map_free_(di_digest256_map_t *map)
{
  dimap_free_(map, ntor_key_free);
}

void rotate_onion_key(void)
{
  const time_t now = approx_time();
  char *fname = keydir_file("secret_onion_key");
  char *fname_ntor = keydir_file("secret_onion_key_ntor");
  crypto_pk_t *prkey = nullptr;
  curve25519_keypair_t new_curve25519_keypair;
  memset(&new_curve25519_keypair, 0, sizeof(new_curve25519_keypair));
  bool ok = false;

  if (move_to_old(fname) < 0)
    goto done;
  prkey = crypto_pk_new();
  if (crypto_pk_generate_key(prkey)) {
    log_err(LD_GENERAL, "Error generating onion key");
    goto done;
  }
  if (crypto_pk_write_private_key_to_filename(prkey, fname)) {
    log_err(LD_FS, "Couldn't write generated onion key to \"%s\".", fname);
    goto done;
  }
  if (curve25519_keypair_generate(&new_curve25519_keypair, 1) < 0)
    goto done;
  if (move_to_old(fname_ntor) < 0)
    goto done;
  if (curve25519_keypair_write_to_file(&new_curve25519_keypair, fname_ntor, "onion") < 0) {
    log_err(LD_FS, "Couldn't write curve25519 onion key to \"%s\".", fname_ntor);
    goto done;
  }
  log_info(LD_GENERAL, "Rotating onion key");
  {
    std::lock_guard<std::mutex> guard(key_lock);
    crypto_pk_free(lastonionkey);
    lastonionkey = onionkey;
    onionkey = prkey;
    prkey = nullptr;
    last_curve25519_onion_key = curve25519_onion_key;
    curve25519_onion_key = new_curve25519_keypair;
    onionkey_set_at = now;
  }
  if (hooks.or_state_loaded())
    hooks.get_or_state()->LastRotatedOnionKey = now;
  mark_my_descriptor_dirty("rotated onion key");
  mark_state_dirty_for_keys(now);
  ok = true;

done:
  if (!ok)
    log_warn(LD_GENERAL, "Couldn't rotate onion key.");
  crypto_pk_free(prkey);
  memwipe(&new_curve25519_keypair, 0, sizeof(new_curve25519_keypair));
  zub_free(fname);
  zub_free(fname_ntor);
}

void expire_old_onion_keys(void)
{
  {
    std::lock_guard<std::mutex> guard(key_lock);
    crypto_pk_free(lastonionkey);
    memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
  }
  const struct {
    const char *name;
    const char *warning;
  } files[] = {
      {"secret_onion_key", "Couldn't unlink old onion key file %s: %s"},
      {"secret_onion_key_ntor", "Couldn't unlink old ntor onion key file %s: %s"},
  };
  for (const auto &f : files) {
    char *fname = keydir_file(f.name, ".old");
    if (file_status(fname) == FN_FILE && zub_unlink(fname) != 0)
      log_warn(LD_FS, f.warning, fname, strerror(errno));
    zub_free(fname);
  }
}

void router_free_all(void)
{
  crypto_pk_free(server_identitykey);
  memset(server_identitykey_digest, 0, sizeof(server_identitykey_digest));
  have_identity_digest = false;
  crypto_pk_free(client_identitykey);
  {
    std::lock_guard<std::mutex> guard(key_lock);
    crypto_pk_free(onionkey);
    crypto_pk_free(lastonionkey);
    onionkey_set_at = 0;
  }
  memwipe(&curve25519_onion_key, 0, sizeof(curve25519_onion_key));
  memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
  crypto_pk_free(authority_signing_key);
  authority_cert_free(authority_key_certificate);
  crypto_pk_free(legacy_signing_key);
  authority_cert_free(legacy_key_certificate);
  router_desc_free_all();
  router_init_free_all();
}

// Seams and the other key files of this module.

void router_set_my_id_digest(const uint8_t *digest)
{
  memcpy(server_identitykey_digest, digest, DIGEST_LEN);
  have_identity_digest = !safe_mem_is_zero(digest, DIGEST_LEN);
}

void router_set_onion_keys(crypto_pk_t *current, crypto_pk_t *last)
{
  std::lock_guard<std::mutex> guard(key_lock);
  crypto_pk_free(onionkey);
  crypto_pk_free(lastonionkey);
  onionkey = current;
  lastonionkey = last;
}

void router_set_curve25519_onion_keys(const curve25519_keypair_t *current,
                                      const curve25519_keypair_t *last)
{
  memwipe(&curve25519_onion_key, 0, sizeof(curve25519_onion_key));
  memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
  if (current)
    curve25519_onion_key = *current;
  if (last)
    last_curve25519_onion_key = *last;
}

int router_replace_onion_key(crypto_pk_t *key)
{
  std::lock_guard<std::mutex> guard(key_lock);
  if (onionkey && crypto_pk_eq_keys(onionkey, key)) {
    crypto_pk_free(key);
    return 0;
  }
  crypto_pk_free(onionkey);
  onionkey = key;
  return 1;
}

int router_have_last_onion_key(void)
{
  std::lock_guard<std::mutex> guard(key_lock);
  return lastonionkey != nullptr;
}

void router_set_last_onion_key(crypto_pk_t *key)
{
  std::lock_guard<std::mutex> guard(key_lock);
  crypto_pk_free(lastonionkey);
  lastonionkey = key;
}

void router_set_onion_key_set_at(time_t when)
{
  std::lock_guard<std::mutex> guard(key_lock);
  onionkey_set_at = when;
}

curve25519_keypair_t *router_curve25519_onion_key_mutable(int last)
{
  return last ? &last_curve25519_onion_key : &curve25519_onion_key;
}

crypto_pk_t **router_authority_key_slot(int legacy)
{
  return legacy ? &legacy_signing_key : &authority_signing_key;
}

authority_cert_t **router_authority_cert_slot(int legacy)
{
  return legacy ? &legacy_key_certificate : &authority_key_certificate;
}
