#pragma once
// An approximate set of 20-byte digests: "maybe seen" or "certainly not
// seen", never a false negative. Each set hashes under its own random
// SipHash keys, so which digests collide differs from set to set and from
// process to process.

#include <cstdint>

#include "lib/container/bloomfilt.h"
#include "lib/crypt_ops/crypto_digest.h"

typedef bloomfilt_t digestset_t;

// SipHash-2-4 of the DIGEST_LEN bytes at item under key.
uint64_t bloomfilt_digest_hash(const struct sipkey *key, const void *item);

// A new empty set sized for about max_guess digests (0 .. 2^26-1). The caller
// owns it and releases it with bloomfilt_free.
[[nodiscard]] digestset_t *digestset_new(int max_guess);
void digestset_add(digestset_t *set, const uint8_t digest[DIGEST_LEN]);
// 1 when the digest may have been added, 0 when it certainly was not.
int digestset_probably_contains(const digestset_t *set, const uint8_t digest[DIGEST_LEN]);
