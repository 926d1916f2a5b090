/*
 * Both directions derive the same 48 key bytes from the passphrase and the specifier stored in the
 * box, so a box carries what is needed to open it except the passphrase. Sealing fixes the
 * specifier and IV first, then enciphers the padded data in place, encodes the box, and writes the
 * MAC last over the encoded bytes. Opening goes the other way and checks the MAC before it
 * deciphers anything. Each function has a single exit that wipes the derived keys whichever step
 * failed.
 */
#include "lib/crypt_ops/crypto_pwbox.h"

#include <cstdint>
#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "quendle/pwbox.h"

namespace {

constexpr size_t kPadTo = 128;
constexpr size_t kLenPrefix = 4;
// Derived bytes 0-15 key the cipher, 16-47 the MAC.
constexpr size_t kCipherKeyLen = CIPHER_KEY_LEN;
constexpr size_t kMacKeyLen = DIGEST256_LEN;
constexpr size_t kKeysLen = kCipherKeyLen + kMacKeyLen;

// The MAC key is the part of keys after the cipher key. len must leave out the MAC field itself,
// so both callers pass the box length less 32.
void mac_of(uint8_t mac[DIGEST256_LEN], const uint8_t keys[kKeysLen], const uint8_t *box,
            size_t len)
{
  crypto_hmac_sha256(reinterpret_cast<char *>(mac),
                     reinterpret_cast<const char *>(keys + kCipherKeyLen), kMacKeyLen,
                     reinterpret_cast<const char *>(box), len);
}

}  // namespace

int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input, size_t input_len,
                 const char *secret, size_t secret_len, unsigned s2k_flags)
{
  uint8_t *result = nullptr;
  ssize_t result_len = 0;
  uint8_t keys[kKeysLen];
  pwbox_encoded_t *enc = pwbox_encoded_new();
  int rv = -1;

  // The length prefix is 32 bits; a longer secret could not be opened again.
  if (zub_bug_if(input_len > UINT32_MAX - kPadTo))
    goto err;

  {
    // The specifier's size is known only after it has been made, so the field is opened to its
    // maximum and then cut to spec_len.
    if (zub_bug_if(pwbox_encoded_setlen_skey_header(enc, S2K_MAXLEN) < 0))
      goto err;
    int spec_len = secret_to_key_make_specifier(pwbox_encoded_getarray_skey_header(enc),
                                                S2K_MAXLEN, s2k_flags);
    if (zub_bug_if(spec_len < 0 || spec_len > S2K_MAXLEN))
      goto err;
    if (zub_bug_if(pwbox_encoded_setlen_skey_header(enc, size_t(spec_len)) < 0))
      goto err;
    enc->header_len = uint8_t(spec_len);

    crypto_rand(reinterpret_cast<char *>(enc->iv), sizeof(enc->iv));

    // Rounds prefix plus secret up to whole blocks: a 124-byte secret gives 128, a 125-byte one
    // gives 256, and an empty one still gives 128.
    size_t data_len = (input_len + kLenPrefix + kPadTo - 1) / kPadTo * kPadTo;
    if (zub_bug_if(pwbox_encoded_setlen_data(enc, data_len) < 0))
      goto err;
    uint8_t *data = pwbox_encoded_getarray_data(enc);
    quendle::store_be(data, uint32_t(input_len));
    if (input_len)
      memcpy(data + kLenPrefix, input, input_len);

    // Derived from the specifier as stored in the box, so that the opener arrives at the same
    // keys.
    int s2k_rv = secret_to_key_derivekey(keys, sizeof(keys),
                                         pwbox_encoded_getarray_skey_header(enc),
                                         size_t(spec_len), secret, secret_len);
    if (zub_bug_if(s2k_rv < 0))
      goto err;

    crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(keys, enc->iv, 128);
    crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(data), data_len);
    crypto_cipher_free(cipher);

    result_len = pwbox_encoded_encoded_len(enc);
    if (zub_bug_if(result_len < 0))
      goto err;
    result = static_cast<uint8_t *>(zub_malloc(size_t(result_len)));
    ssize_t enc_len = pwbox_encoded_encode(result, size_t(result_len), enc);
    if (zub_bug_if(enc_len < 0))
      goto err;
    zub_require(enc_len == result_len);

    // The MAC can be computed only now, over the final encoding; it overwrites the last 32 bytes
    // of the buffer.
    mac_of(result + result_len - DIGEST256_LEN, keys, result,
           size_t(result_len) - DIGEST256_LEN);
  }

  *out = result;
  *outlen_out = size_t(result_len);
  // Ownership has passed to the caller, so the shared exit must not wipe and free the box.
  result = nullptr;
  rv = 0;

err:
  if (result) {
    memwipe(result, 0, size_t(result_len));
    zub_free(result);
  }
  pwbox_encoded_free(enc);
  memwipe(keys, 0, sizeof(keys));
  return rv;
}

int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp, size_t input_len,
                   const char *secret, size_t secret_len)
{
  uint8_t keys[kKeysLen];
  uint8_t mac[DIGEST256_LEN];
  crypto_cipher_t *cipher = nullptr;
  pwbox_encoded_t *enc = nullptr;
  int rv = UNPWBOX_CORRUPTED;

  // The box has to fill the input exactly; trailing bytes count as corruption.
  ssize_t got = pwbox_encoded_parse(&enc, inp, input_len);
  if (got < 0 || size_t(got) != input_len)
    goto out;

  if (secret_to_key_derivekey(keys, sizeof(keys), pwbox_encoded_getconstarray_skey_header(enc),
                              pwbox_encoded_getlen_skey_header(enc), secret, secret_len) < 0)
    goto out;

  mac_of(mac, keys, inp, input_len - DIGEST256_LEN);
  // This mismatch is the one path to UNPWBOX_BAD_SECRET; other failures keep the initial
  // UNPWBOX_CORRUPTED.
  if (!zub_memeq(mac, enc->hmac, DIGEST256_LEN)) {
    rv = UNPWBOX_BAD_SECRET;
    goto out;
  }

  {
    const size_t data_len = pwbox_encoded_getlen_data(enc);
    const uint8_t *data = pwbox_encoded_getconstarray_data(enc);
    if (data_len < kLenPrefix)
      goto out;
    cipher = crypto_cipher_new_with_iv_and_bits(keys, enc->iv, 128);
    uint8_t len_be[kLenPrefix];
    // The length is deciphered alone first. The same cipher object then carries on at byte 4 of
    // the key stream, so these two calls must stay in this order.
    crypto_cipher_decrypt(cipher, reinterpret_cast<char *>(len_be),
                          reinterpret_cast<const char *>(data), kLenPrefix);
    const size_t n = quendle::load_be<uint32_t>(len_be);
    // Keeps the read inside the data: with 128 bytes of data, n may be at most 124.
    if (n > data_len - kLenPrefix)
      goto out;

    auto *secret_out = static_cast<uint8_t *>(zub_malloc_zero(n));
    crypto_cipher_decrypt(cipher, reinterpret_cast<char *>(secret_out),
                          reinterpret_cast<const char *>(data + kLenPrefix), n);
    *out = secret_out;
    *outlen_out = n;
    rv = UNPWBOX_OKAY;
  }

out:
  crypto_cipher_free(cipher);
  pwbox_encoded_free(enc);
  memwipe(keys, 0, sizeof(keys));
  memwipe(mac, 0, sizeof(mac));
  return rv;
}
