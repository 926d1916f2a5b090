/*
 * Stretches key material into output of a requested length, by hashing with a counter or by HMAC
 * extract and expand. Both expansions make one digest-sized block at a time, cut the last block to
 * fit, and wipe their working buffers before returning. Output lengths beyond what a one-byte
 * counter can number abort the program.
 */
#include "lib/crypt_ops/crypto_hkdf.h"

#include <algorithm>
#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Sizes the expansion buffer, so it has to agree with the limit checked on info_in_len.
constexpr size_t kMaxInfoLen = 128;

// T(1) = HMAC(PRK, info | 01), T(i) = HMAC(PRK, T(i-1) | info | i). The
// counter is one byte, so 255 blocks is the most it can number.
int crypto_expand_key_material_rfc5869_sha256_legacy(const uint8_t *prk, size_t prk_len,
                                                     const uint8_t *info_in, size_t info_in_len,
                                                     uint8_t *key_out, size_t key_out_len)
{
  zub_require(key_out_len <= DIGEST256_LEN * 255);
  zub_require(info_in_len <= 128);
  // Holds the longest HMAC input: previous block, info and counter byte.
  uint8_t tmp[DIGEST256_LEN + kMaxInfoLen + 1];
  uint8_t mac[DIGEST256_LEN];
  uint8_t *out = key_out;
  size_t left = key_out_len;
  // For 40 bytes, block 1 gives 32 and block 2 the last 8. A zero length runs no rounds.
  for (unsigned i = 1; left > 0; ++i) {
    size_t n = 0;
    // The first block has no predecessor, so its input starts with info.
    if (i > 1) {
      memcpy(tmp, mac, DIGEST256_LEN);
      n = DIGEST256_LEN;
    }
    // Skips the copy for empty info, where info_in may be null.
    if (info_in_len)
      memcpy(tmp + n, info_in, info_in_len);
    n += info_in_len;
    tmp[n++] = uint8_t(i);
    crypto_hmac_sha256(reinterpret_cast<char *>(mac), reinterpret_cast<const char *>(prk),
                       prk_len, reinterpret_cast<const char *>(tmp), n);
    size_t take = std::min(left, sizeof(mac));
    memcpy(out, mac, take);
    out += take;
    left -= take;
  }
  memwipe(tmp, 0, sizeof(tmp));
  memwipe(mac, 0, sizeof(mac));
  return 0;
}

} // namespace

int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len, uint8_t *key_out,
                                   size_t key_out_len)
{
  // The counter starts at 0 here, so 256 blocks fit in one byte, one more than in the HKDF
  // expansion.
  zub_require(key_out_len <= DIGEST_LEN*256);
  int rv = -1;
  char digest[DIGEST_LEN];
  // One spare byte at the end takes the counter; the key before it stays the same in each round.
  const size_t tmp_len = key_in_len + 1;
  auto *tmp = static_cast<char *>(zub_malloc(tmp_len));
  if (key_in_len)
    memcpy(tmp, key_in, key_in_len);
  size_t done = 0;
  for (unsigned i = 0; done < key_out_len; ++i) {
    tmp[key_in_len] = char(i);
    // On failure the blocks already copied stay in key_out, so callers must discard it on -1.
    if (crypto_digest(digest, tmp, tmp_len) < 0)
      goto err;
    size_t take = std::min(key_out_len - done, sizeof(digest));
    memcpy(key_out + done, digest, take);
    done += take;
  }
  rv = 0;
err:
  memwipe(tmp, 0, tmp_len);
  zub_free(tmp);
  memwipe(digest, 0, sizeof(digest));
  return rv;
}

int crypto_expand_key_material_rfc5869_sha256(const uint8_t *key_in, size_t key_in_len,
                                              const uint8_t *salt_in, size_t salt_in_len,
                                              const uint8_t *info_in, size_t info_in_len,
                                              uint8_t *key_out, size_t key_out_len)
{
  zub_require(key_in);
  zub_require(key_in_len > 0);
  uint8_t prk[DIGEST256_LEN];
  // The extract step: the salt is the HMAC key and the input key is the message. The result then
  // keys each expansion block.
  crypto_hmac_sha256(reinterpret_cast<char *>(prk), reinterpret_cast<const char *>(salt_in),
                     salt_in_len, reinterpret_cast<const char *>(key_in), key_in_len);
  int rv = crypto_expand_key_material_rfc5869_sha256_legacy(prk, sizeof(prk), info_in,
                                                           info_in_len, key_out, key_out_len);
  memwipe(prk, 0, sizeof(prk));
  return rv;
}
