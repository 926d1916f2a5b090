/*
 * Checks keys derived from passwords, and the stored values built from them. Small helpers turn
 * the pointer-and-length calls into string calls; the results are compared with a second
 * rendering, known vectors or OpenSSL. A specifier is an optional type byte, a salt and a cost
 * byte, and a stored value is a specifier followed by its key. The later tests rely on that layout
 * when they cut off, change or append single bytes and expect a matching error code.
 */
#include "lib/crypt_ops/crypto_s2k.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <string>

#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_s2k_internal.h"
#include "lib/crypt_ops/crypto_test_util.h"
#include "support/log_capture.h"

namespace {

// Borrows the string's buffer, so the pointer is good only while the string lives unchanged. A
// temporary lasts until the end of the full expression, which covers a call argument.
const uint8_t *u8(const std::string &s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}

std::string sha1(const std::string &m)
{
  unsigned char d[20];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), d, &len, EVP_sha1(), nullptr), 1);
  return std::string(reinterpret_cast<char *>(d), len);
}

// Passes no length for the specifier, so spec must hold at least nine bytes: eight of salt and the
// count byte.
std::string rfc2440(const std::string &spec, const std::string &secret, size_t len)
{
  std::string out(len, '\0');
  secret_to_key_rfc2440(out.data(), len, secret.data(), secret.size(), spec.data());
  return out;
}

// The same derivation written out plainly: the first `count` bytes of salt
// and secret repeated end to end.
std::string rfc2440_reference(const std::string &spec, const std::string &secret)
{
  std::string salted = spec.substr(0, 8) + secret, stream;
  uint64_t count = secret_to_key_rfc2440_count(uint8_t(spec[8]));
  // The salt keeps salted from being empty, so the loop ends even for an empty secret. It may
  // overshoot, which the resize cuts off: copies of 20 bytes reach 65540 for a count of 65536.
  while (stream.size() < count)
    stream += salted;
  stream.resize(count);
  return sha1(stream);
}

int derive(const std::string &spec, const std::string &secret, std::string *key = nullptr,
           size_t len = 20)
{
  std::string out(len, '\0');
  int r = secret_to_key_derivekey(reinterpret_cast<uint8_t *>(out.data()), len, u8(spec),
                                  spec.size(), secret.data(), secret.size());
  if (key)
    *key = out;
  return r;
}

int check(const std::string &spec_and_key, const std::string &secret)
{
  return secret_to_key_check(u8(spec_and_key), spec_and_key.size(), secret.data(),
                             secret.size());
}

std::string new_value(const std::string &secret, unsigned flags)
{
  uint8_t buf[S2K_MAXLEN];
  size_t len = 0;
  EXPECT_EQ(secret_to_key_new(buf, sizeof(buf), &len, secret.data(), secret.size(), flags),
            S2K_OKAY);
  return std::string(reinterpret_cast<char *>(buf), len);
}

}  // namespace

// The low four bits plus 16 are shifted left by the high four bits plus 6. For 0x61 that is 17 <<
// 12 = 69632 bytes, and 255 gives the largest count, 31 << 21.
TEST(S2kRfc2440, CountByte)
{
  struct {
    uint8_t c;
    uint64_t bytes;
  } cases[] = {
      {0, 1024}, {15, 31 << 6}, {16, 2048}, {96, 65536}, {0x61, 17 << 12}, {255, 31ull << 21},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(secret_to_key_rfc2440_count(tc.c), tc.bytes) << int(tc.c);
}

TEST(S2kRfc2440, HashesExactlyTheCountedBytes)
{
  // With its salt the 4089-byte secret makes copies of 4097 bytes, so 65536 bytes end 4081 bytes
  // into the sixteenth copy. The count byte 0x1f means 31 << 7 = 3968 bytes, which end 944 bytes
  // into the fourth copy of 1008.
  struct {
    std::string spec, secret;
  } cases[] = {
      {unhex("0102030405060708") + char(96), "a passphrase"},
      {unhex("0102030405060708") + char(96), ""},
      {unhex("fffefdfcfbfaf9f8") + char(0), "x"},
      // Longer than the count: only the first 1024 of the 2008 salted bytes.
      {unhex("0001020304050607") + char(0), std::string(2000, 'q')},
      {unhex("a0a1a2a3a4a5a6a7") + char(0x1f), std::string(1000, '\0')},
      {unhex("a0a1a2a3a4a5a6a7") + char(96), std::string(5000, 'm')},
      {unhex("a0a1a2a3a4a5a6a7") + char(96), std::string(4089, 'n')},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(hex_of(tc.spec) + " secret of " + std::to_string(tc.secret.size()));
    std::string full = rfc2440_reference(tc.spec, tc.secret);
    EXPECT_EQ(hex_of(rfc2440(tc.spec, tc.secret, 20)), hex_of(full));
    EXPECT_EQ(hex_of(rfc2440(tc.spec, tc.secret, 16)), hex_of(full.substr(0, 16)));
    EXPECT_EQ(rfc2440(tc.spec, tc.secret, 0), "");
  }
  // Bytes of the secret past the count do not reach the hash: 8 + 2000 already exceeds 1024, so
  // the added tail changes nothing.
  std::string spec = unhex("0001020304050607") + char(0);
  std::string longer = std::string(2000, 'q') + "tail";
  EXPECT_EQ(rfc2440(spec, longer, 20), rfc2440(spec, std::string(2000, 'q'), 20));
}

// Past 20 bytes the digest is no longer the output but the input of an HKDF expansion with the
// eight salt bytes and the text EXPAND. 48 bytes need a second SHA-256 block, while the first 32
// still equal the 32-byte key.
TEST(S2kRfc2440, LongOutputIsExpanded)
{
  std::string spec = unhex("0102030405060708") + char(96);
  std::string digest = rfc2440_reference(spec, "pw");
  std::string expanded(48, '\0');
  ASSERT_EQ(crypto_expand_key_material_rfc5869_sha256(
                u8(digest), digest.size(), u8(spec), 8, u8(std::string("EXPAND")), 6,
                reinterpret_cast<uint8_t *>(expanded.data()), expanded.size()),
            0);
  std::string k32 = rfc2440(spec, "pw", 32);
  EXPECT_EQ(hex_of(k32), hex_of(expanded.substr(0, 32)));
  EXPECT_NE(k32.substr(0, 20), digest);
  EXPECT_NE(k32.substr(12, 20), digest);
  EXPECT_EQ(hex_of(rfc2440(spec, "pw", 48)), hex_of(expanded));
}

// RFC 6070; all its iteration counts are powers of two. The 2^24 case is
// left out for its run time.
TEST(S2kPbkdf2, Rfc6070)
{
  struct {
    std::string secret, salt;
    uint8_t log2_iters;
    size_t len;
    const char *key;
  } cases[] = {
      {"password", "salt", 0, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 1, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 12, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 12, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 12, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &tc : cases) {
    // The algorithm is passed as an argument, so the specifier is just salt and exponent: 12 means
    // 4096 iterations. Explicit string lengths in the table keep the zero bytes inside secret and
    // salt.
    std::string spec = tc.salt + char(tc.log2_iters), out(tc.len, '\0');
    EXPECT_EQ(secret_to_key_compute_key(reinterpret_cast<uint8_t *>(out.data()), tc.len,
                                        u8(spec), spec.size(), tc.secret.data(),
                                        tc.secret.size(), S2K_TYPE_PBKDF2),
              int(tc.len));
    EXPECT_EQ(hex_of(out), tc.key);
  }
}

TEST(S2kDerive, BareAndTypedRfc2440AgreeAndPbkdf2IsUsed)
{
  std::string bare = unhex("0102030405060708") + char(96), a, b;
  ASSERT_EQ(derive(bare, "secret", &a, 32), S2K_OKAY);
  ASSERT_EQ(derive(std::string(1, '\0') + bare, "secret", &b, 32), S2K_OKAY);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, rfc2440(bare, "secret", 32));

  std::string salt = unhex("000102030405060708090a0b0c0d0e0f"), typed, plain(20, '\0');
  // The exponent 3 means 2^3 = 8 iterations, the count handed to OpenSSL below.
  ASSERT_EQ(derive(std::string(1, '\1') + salt + char(3), "secret", &typed), S2K_OKAY);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("secret", 6, u8(salt), 16, 8, 20,
                                   reinterpret_cast<uint8_t *>(plain.data())),
            1);
  EXPECT_EQ(hex_of(typed), hex_of(plain));
}

TEST(S2kDerive, RefusedSpecifiers)
{
  std::string salt16(16, 's');
  // The type is judged before the length, so a lone 0xff is a bad algorithm and not a bad length.
  // Length comes before support: type 2 followed by 17 bytes is a bad length, while 18 bytes get
  // as far as the scrypt answer. Type 1 with nothing but its salt lacks the exponent byte.
  struct {
    std::string spec;
    int expected;
  } cases[] = {
      {"", S2K_BAD_LEN},
      {std::string(1, '\3') + std::string(9, 'x'), S2K_BAD_ALGORITHM},
      {std::string(1, '\xff'), S2K_BAD_ALGORITHM},
      {std::string(1, '\1') + salt16 + char(32), S2K_BAD_PARAMS},
      {std::string(1, '\1') + salt16 + char(255), S2K_BAD_PARAMS},
      {std::string(1, '\2') + std::string(18, 'x'), S2K_NO_SCRYPT_SUPPORT},
      {std::string(1, '\2') + std::string(17, 'x'), S2K_BAD_LEN},
      {std::string(1, '\0') + std::string(10, 'x'), S2K_BAD_LEN},
      {std::string(1, '\0') + std::string(7, 'x'), S2K_BAD_LEN},
      {std::string(1, '\1') + salt16, S2K_BAD_LEN},
      {std::string(1, '\0'), S2K_BAD_LEN},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(derive(tc.spec, "pw"), tc.expected) << hex_of(tc.spec);

  // Lengths the library cannot take are refused before anything is read.
  uint8_t key[20];
  std::string spec = std::string(1, '\0') + "saltsalt" + char(0);
  // The claimed length goes far beyond the 20 bytes of key, so writing before checking would
  // overrun the array.
  EXPECT_EQ(secret_to_key_derivekey(key, size_t(INT_MAX) + 1, u8(spec), spec.size(), "pw", 2),
            S2K_BAD_LEN);
  std::string pb = salt16 + char(0);
  EXPECT_EQ(secret_to_key_compute_key(key, sizeof(key), u8(pb), pb.size(), "pw",
                                      size_t(INT_MAX) + 1, S2K_TYPE_PBKDF2),
            S2K_BAD_LEN);
  EXPECT_EQ(secret_to_key_compute_key(key, sizeof(key), u8(pb), 0, "pw", 2, S2K_TYPE_PBKDF2),
            S2K_BAD_LEN);
}

TEST(S2kSpecifier, MakeAndKeyLengths)
{
  struct {
    unsigned flags;
    // The forms take 1 + 8 + 1 = 10 and 1 + 16 + 1 = 18 bytes, so 9 and 17 are one short. Spare
    // room does not change the returned length.
    size_t buf_len;
    int expected;
    uint8_t type, last;
  } cases[] = {
      {0, 10, 10, 0, 96},
      {0, 9, S2K_TRUNCATED, 0, 0},
      {0, S2K_MAXLEN, 10, 0, 96},
      {S2K_FLAG_PBKDF2, 18, 18, 1, 17},
      {S2K_FLAG_PBKDF2, 17, S2K_TRUNCATED, 0, 0},
      {S2K_FLAG_PBKDF2 | 1, 19, 18, 1, 17},
  };
  for (const auto &tc : cases) {
    uint8_t a[S2K_MAXLEN], b[S2K_MAXLEN];
    EXPECT_EQ(secret_to_key_make_specifier(a, tc.buf_len, tc.flags), tc.expected);
    if (tc.expected < 0)
      continue;
    EXPECT_EQ(a[0], tc.type);
    EXPECT_EQ(a[tc.expected - 1], tc.last);
    ASSERT_EQ(secret_to_key_make_specifier(b, tc.buf_len, tc.flags), tc.expected);
    EXPECT_NE(hex_of(a, size_t(tc.expected)), hex_of(b, size_t(tc.expected)));
  }
  EXPECT_EQ(secret_to_key_key_len(S2K_TYPE_RFC2440), 20);
  EXPECT_EQ(secret_to_key_key_len(S2K_TYPE_PBKDF2), 20);
  EXPECT_EQ(secret_to_key_key_len(S2K_TYPE_SCRYPT), 32);
  LogCapture logs(LOG_WARN);
  EXPECT_EQ(secret_to_key_key_len(3), -1);
  EXPECT_EQ(secret_to_key_key_len(-1), -1);
  // The two bad calls together may log this once at most; silence is accepted too.
  EXPECT_LE(logs.count("secret_to_key_key_len: This line should not have been reached"), 1);
}

TEST(S2kCheck, NewValuesCheckAgainstTheirSecret)
{
  struct {
    unsigned flags;
    size_t len;
  } cases[] = {{0, 30}, {S2K_FLAG_PBKDF2, 38}};
  for (const auto &tc : cases) {
    std::string v = new_value("hunter2", tc.flags);
    ASSERT_EQ(v.size(), tc.len);
    EXPECT_EQ(check(v, "hunter2"), S2K_OKAY);
    EXPECT_EQ(check(v, "hunter3"), S2K_BAD_SECRET);
    EXPECT_EQ(check(v, ""), S2K_BAD_SECRET);
    EXPECT_NE(new_value("hunter2", tc.flags), v);
    std::string other = v;
    // Neither 30 nor 38 bytes is the total that type 2 calls for, so the length fails before the
    // secret matters. The 51 bytes tried further down do fit.
    other[0] = 2;
    EXPECT_EQ(check(other, "hunter2"), S2K_BAD_LEN);
  }
  // The bare form: specifier and key without the type byte.
  std::string v = new_value("hunter2", 0);
  EXPECT_EQ(check(v.substr(1), "hunter2"), S2K_OKAY);
  EXPECT_EQ(check(v.substr(1), "hunter"), S2K_BAD_SECRET);
  std::string flipped = v;
  flipped.back() ^= 1;
  EXPECT_EQ(check(flipped, "hunter2"), S2K_BAD_SECRET);

  EXPECT_EQ(check("", "x"), S2K_BAD_LEN);
  EXPECT_EQ(check(std::string(1, '\3') + std::string(29, 'x'), "x"), S2K_BAD_ALGORITHM);
  EXPECT_EQ(check(v + "x", "hunter2"), S2K_BAD_LEN);
  EXPECT_EQ(check(std::string(1, '\2') + std::string(50, 'x'), "x"), S2K_NO_SCRYPT_SUPPORT);
  std::string bad_log2 = new_value("hunter2", S2K_FLAG_PBKDF2);
  // Index 17 is the exponent, behind the type byte and 16 salt bytes.
  bad_log2[17] = 32;
  EXPECT_EQ(check(bad_log2, "hunter2"), S2K_BAD_PARAMS);

  uint8_t buf[S2K_MAXLEN];
  // A marker value that failed calls must leave alone; 29 and 37 are each one byte short.
  size_t len = 7;
  EXPECT_EQ(secret_to_key_new(buf, 29, &len, "pw", 2, 0), S2K_TRUNCATED);
  EXPECT_EQ(secret_to_key_new(buf, 37, &len, "pw", 2, S2K_FLAG_PBKDF2), S2K_TRUNCATED);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(secret_to_key_new(buf, 30, &len, "pw", 2, 0), S2K_OKAY);
  EXPECT_EQ(len, 30u);
}
