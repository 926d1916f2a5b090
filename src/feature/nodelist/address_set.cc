/*
 * Adapts the generic Bloom filter to network addresses by supplying a keyed hash for them; adding
 * and testing pass straight through to the filter.
 */
#include "feature/nodelist/address_set.h"

#include <arpa/inet.h>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/net/address.h"

uint64_t bloomfilt_addr_hash(const struct sipkey *key, const void *item)
{
  return zub_addr_keyed_hash(key, static_cast<const zub_addr_t *>(item));
}

address_set_t *address_set_new(int max_addresses_guess)
{
  uint8_t k[BLOOMFILT_KEY_LEN];
  // Random keys make it impractical to predict which addresses collide; the local copy is wiped
  // below once the filter is built.
  crypto_rand(reinterpret_cast<char *>(k), sizeof(k));
  address_set_t *set = bloomfilt_new(max_addresses_guess, bloomfilt_addr_hash, k);
  memwipe(k, 0, sizeof(k));
  return set;
}

void address_set_add(address_set_t *set, const zub_addr_t *addr)
{
  bloomfilt_add(set, addr);
}

void address_set_add_ipv4h(address_set_t *set, uint32_t addr)
{
  zub_addr_t a;
  zub_addr_from_ipv4n(&a, htonl(addr));
  bloomfilt_add(set, &a);
}

int address_set_probably_contains(const address_set_t *set, const zub_addr_t *addr)
{
  return bloomfilt_probably_contains(set, addr);
}
