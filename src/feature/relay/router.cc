#include "feature/relay/router.h"

#include <cstring>
#include <mutex>

#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

namespace {

uint8_t my_id_digest[DIGEST_LEN];
const routerinfo_t *my_routerinfo;

// Guards the two TAP onion keys: rotation on the main thread against
// copies taken for the handshake workers.
std::mutex key_lock;
crypto_pk_t *onionkey = nullptr;
crypto_pk_t *lastonionkey = nullptr;

// Read and written on the main thread only.
curve25519_keypair_t curve25519_onion_key;
curve25519_keypair_t last_curve25519_onion_key;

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

} // namespace

const routerinfo_t *router_get_my_routerinfo(void)
{
  return my_routerinfo;
}

void router_set_my_routerinfo(const routerinfo_t *ri)
{
  my_routerinfo = ri;
}

const uint8_t *router_get_my_id_digest(void)
{
  return my_id_digest;
}

int router_digest_is_me(const char *digest)
{
  return digest && !safe_mem_is_zero(my_id_digest, DIGEST_LEN) &&
         zub_memeq(my_id_digest, digest, DIGEST_LEN);
}

int router_is_me(const routerinfo_t *router)
{
  return router_digest_is_me(router->cache_info.identity_digest);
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

void router_set_my_id_digest(const uint8_t *digest)
{
  memcpy(my_id_digest, digest, DIGEST_LEN);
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
