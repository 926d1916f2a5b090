#include "lib/crypt_ops/crypto_s2k.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k_internal.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t kRfc2440SaltLen = 8;
constexpr size_t kRfc2440Chunk = 4096;
constexpr size_t kPbkdf2SpecLen = 17;
constexpr uint8_t kRfc2440NewCount = 96;   // 65536 bytes hashed
constexpr uint8_t kPbkdf2NewLog2 = 17;     // 131072 iterations
constexpr uint8_t kPbkdf2MaxLog2 = 31;
constexpr int kMaxKeyLen = 32;

// Specifier bytes after the type byte, by type.
constexpr size_t kSpecLen[] = {S2K_RFC2440_SPECIFIER_LEN, kPbkdf2SpecLen, 18};
constexpr int kNTypes = int(sizeof(kSpecLen) / sizeof(kSpecLen[0]));

struct kdf_free {
  void operator()(EVP_KDF *k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};

// PBKDF2-HMAC-SHA1 with a 64-bit iteration count, so that every stored log2
// count up to 31 means what it says.
int pbkdf2_sha1(uint8_t *key_out, size_t key_out_len, const char *secret, size_t secret_len,
                const uint8_t *salt, size_t salt_len, uint64_t iterations)
{
  std::unique_ptr<EVP_KDF, kdf_free> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
  if (!kdf)
    return -1;
  std::unique_ptr<EVP_KDF_CTX, kdf_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx)
    return -1;
  // Stored values may use any salt, count and length: no modern minimums.
  int pkcs5 = 1;
  char digest[] = "SHA1";
  // The library reads an empty secret through the pointer all the same.
  char empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char *>(secret_len ? secret : &empty),
                                        secret_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt),
                                        salt_len),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), key_out, key_out_len, params) == 1 ? 0 : -1;
}

}  // namespace

uint64_t secret_to_key_rfc2440_count(uint8_t c)
{
  return uint64_t(16 + (c & 15)) << ((c >> 4) + 6);
}

void secret_to_key_rfc2440(char *key_out, size_t key_out_len, const char *secret,
                           size_t secret_len, const char *s2k_specifier)
{
  zub_require(key_out_len < SIZE_T_CEILING);
  zub_require(secret_len < SIZE_T_CEILING - kRfc2440SaltLen);
  uint64_t count = secret_to_key_rfc2440_count(uint8_t(s2k_specifier[kRfc2440SaltLen]));
  // The hashed stream is the salted secret repeated; several copies side by
  // side let a short passphrase go to the digest in large pieces. Any
  // prefix of the buffer is a prefix of the stream.
  const size_t salted_len = kRfc2440SaltLen + secret_len;
  const size_t copies = salted_len >= kRfc2440Chunk ? 1 : kRfc2440Chunk / salted_len + 1;
  const size_t tmplen = salted_len * copies;
  auto *tmp = static_cast<char *>(zub_malloc(tmplen));
  for (size_t i = 0; i < copies; ++i) {
    char *p = tmp + i * salted_len;
    memcpy(p, s2k_specifier, kRfc2440SaltLen);
    if (secret_len)
      memcpy(p + kRfc2440SaltLen, secret, secret_len);
  }

  crypto_digest_t *d = crypto_digest_new();
  while (count) {
    size_t n = count >= tmplen ? tmplen : size_t(count);
    crypto_digest_add_bytes(d, tmp, n);
    count -= n;
  }
  char digest[DIGEST_LEN];
  crypto_digest_get_digest(d, digest, sizeof(digest));
  crypto_digest_free(d);

  if (key_out_len <= DIGEST_LEN) {
    memcpy(key_out, digest, key_out_len);
  } else {
    static const char info[] = "EXPAND";
    crypto_expand_key_material_rfc5869_sha256(
        reinterpret_cast<const uint8_t *>(digest), sizeof(digest),
        reinterpret_cast<const uint8_t *>(s2k_specifier), kRfc2440SaltLen,
        reinterpret_cast<const uint8_t *>(info), strlen(info),
        reinterpret_cast<uint8_t *>(key_out), key_out_len);
  }
  memwipe(tmp, 0, tmplen);
  zub_free(tmp);
  memwipe(digest, 0, sizeof(digest));
}

int secret_to_key_key_len(int type)
{
  switch (type) {
  case S2K_TYPE_RFC2440:
  case S2K_TYPE_PBKDF2:
    return DIGEST_LEN;
  case S2K_TYPE_SCRYPT:
    return DIGEST256_LEN;
  default:
    zub_unreachable_once();
    return -1;
  }
}

int secret_to_key_compute_key(uint8_t *key_out, size_t key_out_len, const uint8_t *spec,
                              size_t spec_len, const char *secret, size_t secret_len, int type)
{
  if (key_out_len > INT_MAX)
    return S2K_BAD_LEN;
  switch (type) {
  case S2K_TYPE_RFC2440:
    if (spec_len != S2K_RFC2440_SPECIFIER_LEN)
      return S2K_BAD_LEN;
    secret_to_key_rfc2440(reinterpret_cast<char *>(key_out), key_out_len, secret, secret_len,
                          reinterpret_cast<const char *>(spec));
    return int(key_out_len);
  case S2K_TYPE_PBKDF2: {
    if (secret_len > INT_MAX || spec_len == 0)
      return S2K_BAD_LEN;
    uint8_t log2_iters = spec[spec_len - 1];
    if (log2_iters > kPbkdf2MaxLog2)
      return S2K_BAD_PARAMS;
    if (pbkdf2_sha1(key_out, key_out_len, secret, secret_len, spec, spec_len - 1,
                    uint64_t(1) << log2_iters) < 0)
      return S2K_FAILED;
    return int(key_out_len);
  }
  case S2K_TYPE_SCRYPT:
    return S2K_NO_SCRYPT_SUPPORT;
  default:
    return S2K_BAD_ALGORITHM;
  }
}

int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len, const uint8_t *spec,
                            size_t spec_len, const char *secret, size_t secret_len)
{
  int type;
  if (spec_len == S2K_RFC2440_SPECIFIER_LEN) {
    type = S2K_TYPE_RFC2440;
  } else {
    if (spec_len == 0)
      return S2K_BAD_LEN;
    type = spec[0];
    if (type >= kNTypes)
      return S2K_BAD_ALGORITHM;
    if (spec_len != kSpecLen[type] + 1)
      return S2K_BAD_LEN;
    if (type == S2K_TYPE_SCRYPT)
      return S2K_NO_SCRYPT_SUPPORT;
    ++spec;
    --spec_len;
  }
  int r = secret_to_key_compute_key(key_out, key_out_len, spec, spec_len, secret, secret_len,
                                    type);
  return r < 0 ? r : S2K_OKAY;
}

int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len, unsigned flags)
{
  int type = (flags & S2K_FLAG_PBKDF2) ? S2K_TYPE_PBKDF2 : S2K_TYPE_RFC2440;
  size_t spec_len = kSpecLen[type];
  if (spec_len >= buf_len)
    return S2K_TRUNCATED;
  buf[0] = uint8_t(type);
  crypto_rand(reinterpret_cast<char *>(buf + 1), spec_len);
  buf[spec_len] = type == S2K_TYPE_RFC2440 ? kRfc2440NewCount : kPbkdf2NewLog2;
  return int(spec_len + 1);
}

int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out, const char *secret,
                      size_t secret_len, unsigned flags)
{
  int spec_len = secret_to_key_make_specifier(buf, buf_len, flags);
  if (spec_len < 0)
    return spec_len;
  int type = buf[0];
  int key_len = secret_to_key_key_len(type);
  if (key_len < 0)
    return key_len;
  if (buf_len < size_t(spec_len) + size_t(key_len))
    return S2K_TRUNCATED;
  int r = secret_to_key_compute_key(buf + spec_len, size_t(key_len), buf + 1,
                                    size_t(spec_len) - 1, secret, secret_len, type);
  if (r < 0)
    return r;
  *len_out = size_t(spec_len) + size_t(key_len);
  return S2K_OKAY;
}

int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len,
                        const char *secret, size_t secret_len)
{
  int type, spec_len, key_len;
  const uint8_t *spec = spec_and_key;
  if (spec_and_key_len == S2K_RFC2440_SPECIFIER_LEN + DIGEST_LEN) {
    type = S2K_TYPE_RFC2440;
    spec_len = S2K_RFC2440_SPECIFIER_LEN;
    key_len = DIGEST_LEN;
  } else {
    if (spec_and_key_len == 0)
      return S2K_BAD_LEN;
    type = spec[0];
    if (type >= kNTypes)
      return S2K_BAD_ALGORITHM;
    key_len = secret_to_key_key_len(type);
    if (key_len < 0)
      return S2K_BAD_ALGORITHM;
    spec_len = int(kSpecLen[type]);
    if (spec_and_key_len != 1 + size_t(spec_len) + size_t(key_len))
      return S2K_BAD_LEN;
    ++spec;
    --spec_and_key_len;
  }

  uint8_t buf[kMaxKeyLen];
  // The table guarantees these; the fixed buffer depends on them.
  zub_require(key_len > 0);
  zub_require(key_len <= (int) sizeof(buf));
  zub_require((int)spec_and_key_len == spec_len + key_len);
  int r = secret_to_key_compute_key(buf, size_t(key_len), spec, size_t(spec_len), secret,
                                    secret_len, type);
  if (r >= 0)
    r = zub_memeq(buf, spec + spec_len, size_t(key_len)) ? S2K_OKAY : S2K_BAD_SECRET;
  memwipe(buf, 0, sizeof(buf));
  return r;
}
