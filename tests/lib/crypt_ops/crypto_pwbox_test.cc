/*
 * Tests password-sealed boxes by round trip, by boxes assembled by hand and by damaging valid
 * ones. A box is an 8-byte magic, a length byte, the key specifier, a 16-byte IV, the encrypted
 * data and a 32-byte MAC over all that precedes it. The data starts with a big-endian 32-bit
 * secret length, followed by the secret and padding. Results separate boxes that cannot be parsed
 * from those whose MAC does not match, and a wrong password looks the same as altered data.
 */
#include "lib/crypt_ops/crypto_pwbox.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/crypt_ops/crypto_test_util.h"
#include "lib/malloc/malloc.h"

namespace {

using bytes = std::string;

const bytes kPass = "correct horse";

bytes seal(const bytes &secret, unsigned flags = 0, const bytes &pass = kPass)
{
  uint8_t *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(crypto_pwbox(&out, &len, reinterpret_cast<const uint8_t *>(secret.data()),
                         secret.size(), pass.data(), pass.size(), flags),
            0);
  // Copied into a string so that the library's buffer can be freed here and callers own nothing.
  bytes box(reinterpret_cast<char *>(out), len);
  zub_free(out);
  return box;
}

// The result code; on success *secret holds what came out.
int open(const bytes &box, const bytes &pass = kPass, bytes *secret = nullptr)
{
  // The variable's own address serves as a marker that no allocation can return.
  uint8_t *out = reinterpret_cast<uint8_t *>(&out);  // must stay untouched on failure
  size_t len = 12345;
  // An exact-size copy, so that the sanitizer build sees any read past it.
  std::vector<uint8_t> copy(box.begin(), box.end());
  int r = crypto_unpwbox(&out, &len, copy.data(), copy.size(), pass.data(), pass.size());
  if (r == 0) {
    if (secret)
      *secret = bytes(reinterpret_cast<char *>(out), len);
    zub_free(out);
  } else {
    EXPECT_EQ(out, reinterpret_cast<uint8_t *>(&out));
    EXPECT_EQ(len, 12345u);
  }
  return r;
}

// A box put together from the library's own AES-CTR and HMAC: the layout
// written out by hand, with the data field given as plaintext.
bytes build_box(const bytes &spec, const bytes &iv, const bytes &plain, const bytes &pass = kPass)
{
  // The first 16 bytes are the AES-128 key and the other 32 the HMAC key, both derived in one call
  // from the specifier and the password.
  uint8_t keys[48];
  EXPECT_EQ(secret_to_key_derivekey(keys, sizeof(keys),
                                    reinterpret_cast<const uint8_t *>(spec.data()),
                                    spec.size(), pass.data(), pass.size()),
            0);
  bytes data(plain.size(), '\0');
  // With no data there is nothing to encrypt, and the box goes straight from the IV to the MAC.
  if (!plain.empty()) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int outl = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, keys,
                                 reinterpret_cast<const uint8_t *>(iv.data())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(c, reinterpret_cast<uint8_t *>(data.data()), &outl,
                                reinterpret_cast<const uint8_t *>(plain.data()),
                                int(plain.size())),
              1);
    EVP_CIPHER_CTX_free(c);
  }
  bytes box = "ZUBBOX00" + bytes(1, char(spec.size())) + spec + iv + data;
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The MAC is computed over the ciphertext and everything before it, so the magic and the
  // specifier are covered too.
  HMAC(EVP_sha256(), keys + 16, 32, reinterpret_cast<const uint8_t *>(box.data()), box.size(),
       mac, &mac_len);
  return box + bytes(reinterpret_cast<char *>(mac), mac_len);
}

bytes be32(uint32_t n)
{
  // Most significant byte first: 125 becomes 00 00 00 7d.
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// Ten bytes: a type byte of 0, eight salt bytes and a last byte of 96, the same form that seal()
// gets without flags.
const bytes kSpec = bytes(1, '\0') + unhex("0001020304050607") + char(96);
const bytes kIv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

}  // namespace

TEST(CryptoPwbox, SealedSecretsOpen)
{
  // data_len is the secret plus its 4-byte length, rounded up to a multiple of 128: 124 + 4 = 128
  // still fits, 125 + 4 = 129 takes 256, and 300 + 4 = 304 takes 384.
  struct {
    size_t len;
    unsigned flags;
    size_t data_len;
  } cases[] = {
      {0, 0, 128},   {1, 0, 128},   {64, 0, 128},  {124, 0, 128},
      {125, 0, 256}, {300, 0, 384}, {64, S2K_FLAG_PBKDF2, 128},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.len) + (tc.flags ? " pbkdf2" : ""));
    bytes secret;
    for (size_t i = 0; i < tc.len; ++i)
      secret += char(i * 7 + 1);
    bytes box = seal(secret, tc.flags);
    // The specifier with its type byte is 18 bytes long for PBKDF2 and 10 otherwise; the later
    // offsets depend on it.
    const size_t h = tc.flags ? 18 : 10;
    ASSERT_EQ(box.size(), 8 + 1 + h + 16 + tc.data_len + 32);
    EXPECT_EQ(box.substr(0, 8), "ZUBBOX00");
    EXPECT_EQ(uint8_t(box[8]), h);
    EXPECT_EQ(uint8_t(box[9]), tc.flags ? 1 : 0);
    EXPECT_EQ(uint8_t(box[9 + h - 1]), tc.flags ? 17 : 96);
    // A non-empty start value, so that an empty secret has to be written by open() to compare
    // equal.
    bytes got = "unset";
    ASSERT_EQ(open(box, kPass, &got), UNPWBOX_OKAY);
    EXPECT_EQ(got, secret);
    EXPECT_EQ(open(box, "correct horse."), UNPWBOX_BAD_SECRET);
    if (!tc.flags) {
      EXPECT_NE(seal(secret), box);  // fresh salt and IV
    }
  }
}

TEST(CryptoPwbox, OpensAHandBuiltBox)
{
  bytes secret = "a secret of some length", got;
  bytes plain = be32(uint32_t(secret.size())) + secret + bytes(128 - 4 - secret.size(), '\0');
  ASSERT_EQ(open(build_box(kSpec, kIv, plain), kPass, &got), UNPWBOX_OKAY);
  EXPECT_EQ(got, secret);
  // Bare 9-byte specifier, padding that is not zero, a short data field.
  bytes odd = be32(3) + "abc" + "padding is never read";
  // Dropping the leading type byte leaves 9 bytes, a length that is recognized without one. The
  // data need not be a multiple of 128 either when opening.
  ASSERT_EQ(open(build_box(kSpec.substr(1), kIv, odd), kPass, &got), UNPWBOX_OKAY);
  EXPECT_EQ(got, "abc");
  // Four bytes, just the length field, is the shortest data that opens.
  ASSERT_EQ(open(build_box(kSpec, kIv, be32(0)), kPass, &got), UNPWBOX_OKAY);
  EXPECT_EQ(got, "");
}

TEST(CryptoPwbox, UnusableBoxesAreCorrupt)
{
  bytes scrypt = bytes(1, '\2') + bytes(18, 'x');
  // 4 + 1 + 123 = 128 data bytes, a well-formed box from which the shortened and the relabelled
  // entries are cut.
  bytes good = build_box(kSpec, kIv, be32(1) + "z" + bytes(123, '\0'));
  // "length past the data" claims 125 bytes where 124 follow the length field, the smallest
  // overrun. "huge length" would wrap round if 4 were added to it in 32 bits. The 56-byte entry is
  // one short of the fixed fields alone, 8 + 1 + 16 + 32 = 57.
  struct {
    const char *what;
    bytes box;
  } cases[] = {
      {"length past the data", build_box(kSpec, kIv, be32(125) + bytes(124, '\0'))},
      {"huge length", build_box(kSpec, kIv, be32(0xffffffff) + bytes(124, '\0'))},
      {"no room for the length", build_box(kSpec, kIv, "abc")},
      {"empty data", build_box(kSpec, kIv, "")},
      {"scrypt specifier", "ZUBBOX00" + bytes(1, char(19)) + scrypt + kIv + bytes(128 + 32, 0)},
      {"unknown specifier", "ZUBBOX00" + bytes(1, char(10)) + '\7' + bytes(9, 0) + kIv +
                                bytes(128 + 32, 0)},
      {"specifier of no known length", "ZUBBOX00" + bytes(1, char(5)) + bytes(5, 0) + kIv +
                                           bytes(128 + 32, 0)},
      {"56 bytes", good.substr(0, 9 + 10 + 16 + 21)},
      {"magic changed", "ZUBBOX01" + good.substr(8)},
      {"empty", ""},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(open(tc.box), UNPWBOX_CORRUPTED) << tc.what;
  // The length is checked against the data only once the MAC holds.
  EXPECT_EQ(open(build_box(kSpec, kIv, be32(125) + bytes(124, '\0')), "other"),
            UNPWBOX_BAD_SECRET);
}

TEST(CryptoPwbox, AlteredBoxesFailTheMac)
{
  bytes box = seal(bytes(64, 's'));
  // Length of the default specifier, so bytes 8 to 18 are its length byte and the specifier
  // itself.
  const size_t h = 10;
  for (size_t i = 0; i < box.size(); ++i) {
    bytes b = box;
    // One bit is flipped at each position in turn, on a fresh copy, so no byte of the box goes
    // unchecked.
    b[i] ^= 0x01;
    int r = open(b);
    if (i < 8)
      EXPECT_EQ(r, UNPWBOX_CORRUPTED) << i;
    else if (i >= 9 + h)
      EXPECT_EQ(r, UNPWBOX_BAD_SECRET) << i;
    else
      EXPECT_LT(r, 0) << i;  // the specifier: refused, or other keys
  }
  // The MAC is taken from the end of the box, so adding or removing a byte shifts it and the
  // comparison fails.
  EXPECT_EQ(open(box + "x"), UNPWBOX_BAD_SECRET);
  EXPECT_EQ(open(box.substr(0, box.size() - 1)), UNPWBOX_BAD_SECRET);
  EXPECT_EQ(open(box.substr(0, 56)), UNPWBOX_CORRUPTED);
  EXPECT_EQ(open(box, ""), UNPWBOX_BAD_SECRET);
  // The untouched box still opens, so the failures above come from the changes and not from the
  // box.
  EXPECT_EQ(open(box), UNPWBOX_OKAY);
}
