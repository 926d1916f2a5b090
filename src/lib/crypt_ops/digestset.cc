#include "lib/crypt_ops/digestset.h"

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"

uint64_t bloomfilt_digest_hash(const struct sipkey *key, const void *item)
{
  return siphash24(item, DIGEST_LEN, key);
}

digestset_t *digestset_new(int max_guess)
{
  uint8_t k[BLOOMFILT_KEY_LEN];
  crypto_rand(reinterpret_cast<char *>(k), sizeof(k));
  digestset_t *set = bloomfilt_new(max_guess, bloomfilt_digest_hash, k);
  memwipe(k, 0, sizeof(k));
  return set;
}

void digestset_add(digestset_t *set, const uint8_t digest[DIGEST_LEN])
{
  bloomfilt_add(set, digest);
}

int digestset_probably_contains(const digestset_t *set, const uint8_t digest[DIGEST_LEN])
{
  return bloomfilt_probably_contains(set, digest);
}
