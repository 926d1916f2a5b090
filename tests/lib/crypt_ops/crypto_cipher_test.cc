/*
 * Checks the AES counter-mode wrapper by comparing it with published vectors, with itself under
 * other call patterns, and with a keystream built by hand from OpenSSL's ECB mode. A cipher object
 * carries its key, counter and keystream position, so each comparison starts from a newly made
 * object; reusing one would continue mid-stream. The last two tests cover messages that carry
 * their own IV, and which bad arguments return an error and which abort the process.
 */
#include "lib/crypt_ops/crypto_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_test_util.h"

namespace {

// Four AES blocks (64 bytes). The counter below ends in fe ff, so the first increment already
// carries into the next byte (ff 00), which a one-byte counter would get wrong.
const std::string kPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kCounter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

std::string run(crypto_cipher_t *c, const std::string &in)
{
  std::string out(in.size(), '\0');
  // crypto_cipher_encrypt aborts on a zero length (see ContractBreaches), so empty input skips the
  // call. EXPECT is used since ASSERT cannot appear in a function that returns a value.
  if (!in.empty()) {
    EXPECT_EQ(0, crypto_cipher_encrypt(c, out.data(), in.data(), in.size()));
  }
  return out;
}

// The pointer is valid only while the string lives and is not resized. Only the constructor taking
// both IV and bits wants uint8_t pointers; the others take char.
const uint8_t *u8(const std::string &s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}

} // namespace

// NIST SP 800-38A F.5.1, F.5.3 and F.5.5.
TEST(Cipher, Sp80038aVectors)
{
  struct {
    int bits;
    const char *key, *cipher;
  } cases[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto &c : cases) {
    std::string key = unhex(c.key);
    crypto_cipher_t *enc = crypto_cipher_new_with_iv_and_bits(u8(key), u8(kCounter), c.bits);
    EXPECT_EQ(hex_of(run(enc, kPlain)), c.cipher) << c.bits;
    crypto_cipher_free(enc);
    // Freeing also clears the caller's variable, so a stale pointer is not left behind.
    EXPECT_EQ(enc, nullptr);
    // Decryption is the same operation; in place works too.
    crypto_cipher_t *dec = crypto_cipher_new_with_iv_and_bits(u8(key), u8(kCounter), c.bits);
    // A new object is needed here because the first one has moved four blocks along the keystream.
    std::string buf = unhex(c.cipher);
    crypto_cipher_crypt_inplace(dec, buf.data(), buf.size());
    EXPECT_EQ(buf, kPlain);
    crypto_cipher_free(dec);
  }
  // The constructor without a bits argument means a 128-bit key, hence the first case. The
  // underlying free function must also accept null.
  std::string key = unhex(cases[0].key);
  crypto_cipher_t *c = crypto_cipher_new_with_iv(key.data(), kCounter.data());
  EXPECT_EQ(hex_of(run(c, kPlain)), cases[0].cipher);
  crypto_cipher_free(c);
  crypto_cipher_free_(nullptr);
}

// The keystream position persists across calls, partial blocks included.
TEST(Cipher, UnevenPiecesEqualOneCall)
{
  std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // 1527 bytes is 95 whole blocks plus 7, so the data ends inside a block.
  std::string data(3 * 509, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 7);
  crypto_cipher_t *whole = crypto_cipher_new(key.data());
  std::string expect = run(whole, data);
  crypto_cipher_free(whole);

  // Each row must add up to 1527. In the first, 5 + 11 fills one block, 16 is a whole one, and 509
  // then stops 13 bytes into another, so the next call has to resume there. The zeros show that an
  // in-place call of length 0 is allowed and moves nothing.
  const size_t piece_sets[][6] = {{5, 11, 16, 509, 1, 985}, {509, 509, 509, 0, 0, 0},
                                  {1, 2, 3, 4, 1000, 517}};
  for (const auto &pieces : piece_sets) {
    crypto_cipher_t *c = crypto_cipher_new(key.data());
    std::string got = data;
    size_t off = 0;
    for (size_t n : pieces) {
      crypto_cipher_crypt_inplace(c, got.data() + off, n);
      off += n;
    }
    ASSERT_EQ(off, data.size());
    EXPECT_EQ(hex_of(got), hex_of(expect));
    crypto_cipher_free(c);
  }
}

TEST(Cipher, ZeroIvAndRepeatability)
{
  // 32 bytes are enough for the largest key size; the smaller sizes need only 16 or 24.
  std::string key(32, '\x11');
  const std::string zero_iv(16, '\0');
  for (int bits : {128, 192, 256}) {
    crypto_cipher_t *a = crypto_cipher_new_with_bits(key.data(), bits);
    crypto_cipher_t *b = crypto_cipher_new_with_iv_and_bits(u8(key), u8(zero_iv), bits);
    std::string msg(100, 'm');
    EXPECT_EQ(run(a, msg), run(b, msg)) << bits;
    crypto_cipher_free(a);
    crypto_cipher_free(b);
  }
  crypto_cipher_t *a = crypto_cipher_new(key.data());
  crypto_cipher_t *b = crypto_cipher_new_with_iv(key.data(), zero_iv.data());
  EXPECT_EQ(run(a, kPlain), run(b, kPlain));
  crypto_cipher_free(a);
  crypto_cipher_free(b);
}

// The whole 16-byte counter is one big-endian number: all ones wraps to zero.
TEST(Cipher, CounterWraps)
{
  std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string iv(16, '\xff');
  crypto_cipher_t *c = crypto_cipher_new_with_iv(key.data(), iv.data());
  // Encrypting zeros yields the keystream itself, here three blocks.
  std::string ks = run(c, std::string(48, '\0'));
  crypto_cipher_free(c);

  // Expected keystream blocks: AES(key, ff..ff), AES(key, 00..00), AES(key, 00..01).
  std::string blocks = iv + std::string(16, '\0') + std::string(15, '\0') + '\x01';
  std::string expect(48, '\0');
  EVP_CIPHER_CTX *ecb = EVP_CIPHER_CTX_new();
  ASSERT_EQ(1, EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, u8(key), nullptr));
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  int outl = 0;
  // The input is exactly three blocks, so the update call writes all 48 bytes and no final call is
  // needed.
  ASSERT_EQ(1, EVP_EncryptUpdate(ecb, reinterpret_cast<unsigned char *>(expect.data()), &outl,
                                 u8(blocks), 48));
  EVP_CIPHER_CTX_free(ecb);
  EXPECT_EQ(hex_of(ks), hex_of(expect));
}

TEST(Cipher, IvPrefixedMessages)
{
  std::string key(16, 'k');
  char out[64], back[64];
  // 17 is the 16-byte IV plus one byte of body.
  EXPECT_EQ(17, crypto_cipher_encrypt_with_iv(key.data(), out, sizeof(out), "x", 1));
  char out2[17];
  EXPECT_EQ(17, crypto_cipher_encrypt_with_iv(key.data(), out2, sizeof(out2), "x", 1));
  EXPECT_NE(0, memcmp(out, out2, 16)) << "each message has a fresh IV";
  EXPECT_EQ(1, crypto_cipher_decrypt_with_iv(key.data(), back, sizeof(back), out, 17));
  EXPECT_EQ(back[0], 'x');

  // The body is AES-128-CTR under the IV that leads the message.
  crypto_cipher_t *c = crypto_cipher_new_with_iv(key.data(), out);
  char body;
  crypto_cipher_encrypt(c, &body, "x", 1);
  crypto_cipher_free(c);
  EXPECT_EQ(body, out[16]);

  // These fail with -1 rather than abort: empty plaintext, an output buffer one byte short of 17,
  // a message that is only an IV, and no room for the plaintext.
  EXPECT_EQ(-1, crypto_cipher_encrypt_with_iv(key.data(), out, sizeof(out), "", 0));
  EXPECT_EQ(-1, crypto_cipher_encrypt_with_iv(key.data(), out, 16, "x", 1));
  EXPECT_EQ(-1, crypto_cipher_decrypt_with_iv(key.data(), back, sizeof(back), out, 16));
  EXPECT_EQ(-1, crypto_cipher_decrypt_with_iv(key.data(), back, 0, out, 17));
}

TEST(Cipher, ContractBreaches)
{
  std::string key(32, 'k');
  crypto_cipher_t *c = crypto_cipher_new(key.data());
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, crypto_cipher_decrypt(c, buf, buf, 0));
  EXPECT_EQ(buf[0], 1);
  // A death test runs its statement in a child process, so the cipher here stays usable and is
  // still freed below.
  EXPECT_DEATH(crypto_cipher_encrypt(c, buf, buf, 0), "fromlen");
  EXPECT_DEATH((void)crypto_cipher_new_with_bits(key.data(), 64), "Unsupported AES key size 64");
  EXPECT_DEATH((void)crypto_cipher_new_with_iv_and_bits(u8(key), nullptr, 128), "iv");
  crypto_cipher_free(c);
}
