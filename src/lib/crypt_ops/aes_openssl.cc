/*
 * Implements AES counter mode on OpenSSL's EVP encryption calls. The opaque handle that callers
 * hold is the EVP context itself under another type, so a cast in each direction is all that joins
 * the two layers. A context is keyed once with its key and starting counter, then moves its
 * keystream forward with each call that processes data, until it is freed. Library failures end in
 * one logging path that does not return.
 */
#include "lib/crypt_ops/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// A cipher that cannot be set up or run must never let bytes through as if
// they had been encrypted.
[[noreturn]] void aes_library_failure(const char *step)
{
  // This takes the oldest queued error, usually closest to the root cause. An empty queue gives 0
  // and an unknown code gives a null reason, so both need the fallback text.
  unsigned long e = ERR_get_error();
  const char *reason = e ? ERR_reason_error_string(e) : nullptr;
  log_err(LD_CRYPTO, "Crypto library error while %s: %s. Exiting.", step,
          reason ? reason : "(no reason given)");
  ERR_clear_error();
  zub_require_unreached();
}

// Fetched once per key size: an implicit fetch on every context set-up
// would cost a provider lookup per object.
const EVP_CIPHER *ctr_cipher(int key_bits)
{
  struct fetched {
    EVP_CIPHER *c128, *c192, *c256;
  };
  // C++ runs this initialiser once even when threads race to it. The fetched ciphers are kept for
  // the life of the process, so contexts can share them.
  static const fetched ciphers = [] {
    fetched f{EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
              EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr),
              EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)};
    if (!f.c128 || !f.c192 || !f.c256)
      aes_library_failure("fetching the AES counter-mode ciphers");
    return f;
  }();
  switch (key_bits) {
  case 128:
    return ciphers.c128;
  case 192:
    return ciphers.c192;
  case 256:
    return ciphers.c256;
  }
  log_err(LD_BUG, "Unsupported AES key size %d.", key_bits);
  zub_require_unreached();
}

inline EVP_CIPHER_CTX *ctx_of(aes_cnt_cipher_t *c)
{
  return reinterpret_cast<EVP_CIPHER_CTX *>(c);
}

} // namespace

aes_cnt_cipher_t *aes_new_cipher(const uint8_t *key, const uint8_t *iv, int key_bits)
{
  zub_require(key);
  zub_require(iv);
  const EVP_CIPHER *cipher = ctr_cipher(key_bits);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    aes_library_failure("creating a cipher context");
  // The cipher fixes the key length, so key must hold key_bits / 8 bytes, for example 32 for 256.
  if (EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) != 1)
    aes_library_failure("keying an AES counter-mode cipher");
  return reinterpret_cast<aes_cnt_cipher_t *>(ctx);
}

void aes_cipher_free_(aes_cnt_cipher_t *cipher)
{
  if (!cipher)
    return;
  // Frees after clearing the key schedule and counter state.
  EVP_CIPHER_CTX_free(ctx_of(cipher));
}

void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len)
{
  // EVP counts bytes in an int; this bound keeps the int(len) casts below exact.
  zub_require(len < INT_MAX);
  if (len == 0)
    return;
  auto *p = reinterpret_cast<unsigned char *>(data);
  int outl = 0;
  // Counter mode yields one output byte per input byte, so outl must equal len even for a partial
  // block.
  if (EVP_EncryptUpdate(ctx_of(cipher), p, &outl, p, int(len)) != 1 || outl != int(len))
    aes_library_failure("applying the AES keystream");
}

int evaluate_evp_for_aes(int force_val)
{
  (void)force_val;
  log_info(LD_CRYPTO, "This version of OpenSSL has a known-good EVP counter-mode implementation. "
                      "Using it.");
  return 0;
}

int evaluate_ctr_for_aes(void)
{
  return 0;
}
