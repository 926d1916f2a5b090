#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "lib/crypt_ops/crypto_rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/fs/files.h"
#include "support/log_capture.h"

namespace {

std::string data_path(const char *name)
{
  const char *dir = getenv("ZUB_TEST_DATA");
  return std::string(dir ? dir : ZUB_TEST_DATA_DIR) + "/rsa/" + name;
}

std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A key made by the openssl command-line tool, with its digests as that tool
// and sha1sum/sha256sum gave them.
constexpr char kFixedSha1[] = "9a53c9262086be90281c62970e5bc6f01ce543be";
constexpr char kFixedSha256[] = "9fac1d9854a16d2f1b456739adb994dc7a3c2bb467772b5cb227d3f4c5b1e495";
constexpr char kFixedHashedFp[] = "0CFAB393FF7DEDFC2C16C9D79C20A3E693A6DBDD";
// `openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1` of SHA1("abc").
constexpr char kFixedSigOfAbc[] =
    "1a184212b7161c0e333cceb2fb6b24b1725efb5823f7772f1a09c5f6293077e260a2296f2c43a33200c2980537"
    "ae917cee33e0358b80981a6e98e0bab7a133d190a7e30e3bb1555b801ace7a03200d5a71c1087be2984b9e6a"
    "3fcd7e3f589c4be967563d6dbdf3a968d1ca5b778488324cb6103583619a4674aa85785c83bfe5";

crypto_pk_t *load_private(const char *name)
{
  crypto_pk_t *pk = crypto_pk_new();
  std::string text = slurp(data_path(name));
  if (text.empty() || crypto_pk_read_private_key_from_string(pk, text.data(), text.size()) < 0)
    crypto_pk_free(pk);
  return pk;
}

std::string upper(std::string s)
{
  for (char &c : s)
    c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    fixed_ = load_private("key1024.pem");
    ASSERT_NE(fixed_, nullptr);
    for (auto *&k : gen_) {
      k = crypto_pk_new();
      ASSERT_EQ(crypto_pk_generate_key(k), 0);
    }
  }
  static void TearDownTestSuite()
  {
    crypto_pk_free(fixed_);
    for (auto *&k : gen_)
      crypto_pk_free(k);
  }
  void SetUp() override
  {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zub_rsa_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  static std::string public_pem(crypto_pk_t *pk)
  {
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(crypto_pk_write_public_key_to_string(pk, &s, &len), 0);
    std::string out(s, len);
    zub_free(s);
    return out;
  }
  static std::string private_pem(crypto_pk_t *pk)
  {
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(crypto_pk_write_private_key_to_string(pk, &s, &len), 0);
    std::string out(s, len);
    zub_free(s);
    return out;
  }

  static inline crypto_pk_t *fixed_ = nullptr;
  static inline crypto_pk_t *gen_[2] = {nullptr, nullptr};
  std::string dir_;
};

TEST_F(RsaTest, GeneratedKeysHaveTheFixedShape)
{
  for (crypto_pk_t *k : gen_) {
    EXPECT_EQ(crypto_pk_num_bits(k), 1024);
    EXPECT_EQ(crypto_pk_keysize(k), 128u);
    EXPECT_TRUE(crypto_pk_key_is_private(k));
    EXPECT_TRUE(crypto_pk_is_valid_private_key(k));
    EXPECT_TRUE(crypto_pk_public_exponent_ok(k));
  }
  crypto_pk_t *big = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key_with_bits(big, 2048), 0);
  EXPECT_EQ(crypto_pk_num_bits(big), 2048);
  crypto_pk_free(big);
  EXPECT_FALSE(crypto_pk_key_is_private(nullptr));
}

TEST_F(RsaTest, DigestsAndFingerprintsOfAFixedKey)
{
  char d[DIGEST_LEN];
  ASSERT_EQ(crypto_pk_get_digest(fixed_, d), 0);
  EXPECT_EQ(hex_of(d, DIGEST_LEN), kFixedSha1);

  common_digests_t cd;
  ASSERT_EQ(crypto_pk_get_common_digests(fixed_, &cd), 0);
  EXPECT_EQ(hex_of(cd.d[DIGEST_SHA1], DIGEST_LEN), kFixedSha1);
  EXPECT_EQ(hex_of(cd.d[DIGEST_SHA256], DIGEST256_LEN), kFixedSha256);

  char fp[FINGERPRINT_LEN + 1];
  ASSERT_EQ(crypto_pk_get_fingerprint(fixed_, fp, 0), 0);
  EXPECT_EQ(std::string(fp), upper(kFixedSha1));
  ASSERT_EQ(crypto_pk_get_fingerprint(fixed_, fp, 1), 0);
  std::string spaced(fp);
  ASSERT_EQ(spaced.size(), 49u);
  for (size_t i = 0; i < spaced.size(); ++i)
    EXPECT_EQ(spaced[i] == ' ', i % 5 == 4) << i;
  std::string joined;
  for (char c : spaced)
    if (c != ' ')
      joined += c;
  EXPECT_EQ(joined, upper(kFixedSha1));

  char hfp[HEX_DIGEST_LEN + 1];
  ASSERT_EQ(crypto_pk_get_hashed_fingerprint(fixed_, hfp), 0);
  EXPECT_STREQ(hfp, kFixedHashedFp);
}

TEST(RsaFingerprintSpaces, Table)
{
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"", ""}, {"ABC", "ABC"}, {"ABCD", "ABCD"}, {"ABCDE", "ABCD E"},
      {"ABCDEFGH", "ABCD EFGH"}, {"ABCDEFGHI", "ABCD EFGH I"},
  };
  for (const auto &c : cases) {
    char out[32];
    crypto_add_spaces_to_fp(out, sizeof(out), c.in);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST_F(RsaTest, PemAndDerRoundTrips)
{
  for (crypto_pk_t *k : {fixed_, gen_[0]}) {
    std::string pub = public_pem(k);
    ASSERT_FALSE(pub.empty());
    // The reported length counts the terminating NUL.
    EXPECT_EQ(pub.back(), '\0');
    EXPECT_EQ(strlen(pub.c_str()) + 1, pub.size());
    EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    crypto_pk_t *p = crypto_pk_new();
    ASSERT_EQ(crypto_pk_read_public_key_from_string(p, pub.data(), pub.size() - 1), 0);
    EXPECT_TRUE(crypto_pk_eq_keys(p, k));
    EXPECT_FALSE(crypto_pk_key_is_private(p));

    std::string priv = private_pem(k);
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    crypto_pk_t *q = crypto_pk_new();
    // -1: the text runs to its NUL.
    ASSERT_EQ(crypto_pk_read_private_key_from_string(q, priv.c_str(), -1), 0);
    EXPECT_TRUE(crypto_pk_eq_keys(q, k));
    EXPECT_TRUE(crypto_pk_key_is_private(q));

    char der[2048];
    int n = crypto_pk_asn1_encode(k, der, sizeof(der));
    ASSERT_GT(n, 0);
    EXPECT_EQ(crypto_pk_asn1_encode(k, der, n - 1), -1);
    crypto_pk_t *r = crypto_pk_asn1_decode(der, n);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(crypto_pk_eq_keys(r, k));
    n = crypto_pk_asn1_encode_private(k, der, sizeof(der));
    ASSERT_GT(n, 0);
    crypto_pk_t *s = crypto_pk_asn1_decode_private(der, n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(private_pem(s), priv);
    // A public key has no private form.
    EXPECT_EQ(crypto_pk_asn1_encode_private(p, der, sizeof(der)), -1);
    for (auto *x : {p, q, r, s})
      crypto_pk_free(x);
  }
  // The writers reproduce the openssl tool's own file byte for byte.
  std::string file = slurp(data_path("key1024.pem"));
  EXPECT_EQ(private_pem(fixed_), file + '\0');
}

// The public DER we write is the library's own, byte for byte: for keys
// of several sizes and exponents, and for moduli whose lengths cross the
// one- and two-octet length forms with and without a top bit set.
TEST(RsaPublicDer, SameBytesAsTheLibrary)
{
  std::vector<std::string> ders;
  auto library_der = [](BIGNUM *n, BIGNUM *e) {
    RSA *rsa = RSA_new();
    EXPECT_EQ(RSA_set0_key(rsa, n, e, nullptr), 1);
    unsigned char *der = nullptr;
    const int len = i2d_RSAPublicKey(rsa, &der);
    std::string out(reinterpret_cast<char *>(der), size_t(len > 0 ? len : 0));
    OPENSSL_free(der);
    RSA_free(rsa);
    return out;
  };
  for (int bits : {1024, 1025, 1031, 2048}) {
    for (unsigned long exp : {3ul, 65537ul, 4294967297ul}) {
      BIGNUM *e = BN_new();
      BN_set_word(e, exp);
      RSA *rsa = RSA_new();
      ASSERT_EQ(RSA_generate_key_ex(rsa, bits, e, nullptr), 1);
      const BIGNUM *n = nullptr;
      RSA_get0_key(rsa, &n, nullptr, nullptr);
      ders.push_back(library_der(BN_dup(n), e));
      RSA_free(rsa);
    }
  }
  for (int len : {1, 2, 126, 127, 128, 254, 255, 256, 300}) {
    for (unsigned char top : {0x7F, 0x80}) {
      std::string mag(size_t(len), '\x5A');
      mag[0] = char(top);
      BIGNUM *n = BN_bin2bn(reinterpret_cast<const unsigned char *>(mag.data()), len, nullptr);
      BIGNUM *e = BN_new();
      BN_set_word(e, 65537);
      ders.push_back(library_der(n, e));
    }
  }
  for (const std::string &der : ders) {
    SCOPED_TRACE(der.size());
    crypto_pk_t *k = crypto_pk_asn1_decode(der.data(), der.size());
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(crypto_pk_key_is_private(k));
    char out[2048];
    const int n = crypto_pk_asn1_encode(k, out, sizeof(out));
    ASSERT_EQ(n, int(der.size()));
    EXPECT_EQ(std::string(out, size_t(n)), der);
    EXPECT_EQ(crypto_pk_asn1_encode(k, out, size_t(n) - 1), -1);
    crypto_pk_free(k);
  }
}

TEST_F(RsaTest, WrongTextIsRefusedAndLeavesTheKey)
{
  crypto_pk_t *k = crypto_pk_copy_full(gen_[0]);
  ASSERT_NE(k, nullptr);
  std::string pub = public_pem(gen_[1]);
  std::string priv = private_pem(gen_[1]);
  LogCapture logs;
  EXPECT_EQ(crypto_pk_read_private_key_from_string(k, pub.c_str(), -1), -1);
  EXPECT_EQ(crypto_pk_read_public_key_from_string(k, priv.data(), priv.size()), -1);
  std::string broken = priv;
  broken[100] = broken[100] == 'A' ? 'B' : 'A';
  EXPECT_EQ(crypto_pk_read_private_key_from_string(k, broken.c_str(), -1), -1);
  EXPECT_EQ(crypto_pk_read_private_key_from_string(k, "", 0), -1);
  EXPECT_TRUE(crypto_pk_eq_keys(k, gen_[0]));
  EXPECT_TRUE(crypto_pk_key_is_private(k));
  EXPECT_EQ(crypto_pk_asn1_decode("\x30\x03\x02\x01\x01", 5), nullptr);
  EXPECT_EQ(crypto_pk_asn1_decode_private("", 0), nullptr);
  crypto_pk_free(k);
}

TEST_F(RsaTest, OpensslToolReadsWhatWeWrite)
{
  if (system("openssl version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no openssl tool";
  std::string keyfile = dir_ + "/key", pubfile = dir_ + "/pub", out = dir_ + "/out";
  ASSERT_EQ(crypto_pk_write_private_key_to_filename(gen_[0], keyfile.c_str()), 0);
  std::string pub = public_pem(gen_[0]);
  ASSERT_EQ(write_bytes_to_file(pubfile.c_str(), pub.data(), pub.size() - 1, 0), 0);
  std::string cmd = "openssl rsa -check -noout -in '" + keyfile + "' >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  // The tool's public DER of our private file is the digest's input.
  cmd = "openssl rsa -in '" + keyfile + "' -RSAPublicKey_out -outform DER -out '" + out +
        "' 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string der = slurp(out);
  char d1[DIGEST_LEN], d2[DIGEST_LEN];
  ASSERT_EQ(crypto_digest(d1, der.data(), der.size()), 0);
  ASSERT_EQ(crypto_pk_get_digest(gen_[0], d2), 0);
  EXPECT_EQ(hex_of(d1, DIGEST_LEN), hex_of(d2, DIGEST_LEN));
  cmd = "openssl rsa -RSAPublicKey_in -in '" + pubfile + "' -RSAPublicKey_out -outform DER -out '" +
        out + "' 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(out), der);
}

TEST_F(RsaTest, KeyFiles)
{
  std::string fname = dir_ + "/secret_id_key";
  ASSERT_EQ(crypto_pk_write_private_key_to_filename(gen_[0], fname.c_str()), 0);
  // The file holds the text and nothing after its last line.
  std::string contents = slurp(fname);
  std::string priv = private_pem(gen_[0]);
  EXPECT_EQ(contents + '\0', priv);
  crypto_pk_t *k = crypto_pk_new();
  ASSERT_EQ(crypto_pk_read_private_key_from_filename(k, fname.c_str()), 0);
  EXPECT_TRUE(crypto_pk_eq_keys(k, gen_[0]));

  // Files written by older versions end with a NUL; they still read.
  ASSERT_EQ(write_bytes_to_file(fname.c_str(), priv.data(), priv.size(), 0), 0);
  ASSERT_EQ(crypto_pk_read_private_key_from_filename(k, fname.c_str()), 0);
  EXPECT_TRUE(crypto_pk_eq_keys(k, gen_[0]));

  EXPECT_EQ(crypto_pk_read_private_key_from_filename(k, (dir_ + "/missing").c_str()), -1);

  // One byte over the limit is refused without a library call or a word.
  std::string huge = priv;
  huge.resize(PK_MAX_PRIVATE_KEY_FILE_LEN + 1, '\n');
  ASSERT_EQ(write_bytes_to_file(fname.c_str(), huge.data(), huge.size(), 0), 0);
  {
    LogCapture logs;
    EXPECT_EQ(crypto_pk_read_private_key_from_filename(k, fname.c_str()), -1);
    EXPECT_TRUE(logs.messages().empty());
  }
  // At the limit the key is read.
  huge.resize(PK_MAX_PRIVATE_KEY_FILE_LEN);
  ASSERT_EQ(write_bytes_to_file(fname.c_str(), huge.data(), huge.size(), 0), 0);
  crypto_pk_t *j = crypto_pk_new();
  ASSERT_EQ(crypto_pk_read_private_key_from_filename(j, fname.c_str()), 0);
  EXPECT_TRUE(crypto_pk_eq_keys(j, gen_[0]));
  crypto_pk_free(j);
  crypto_pk_free(k);
}

TEST_F(RsaTest, Base64PrivateForm)
{
  char *b64 = nullptr;
  ASSERT_EQ(crypto_pk_base64_encode_private(fixed_, &b64), 0);
  EXPECT_EQ(strchr(b64, '\n'), nullptr);
  EXPECT_EQ(strlen(b64) % 4, 0u) << "padded";
  crypto_pk_t *k = crypto_pk_base64_decode_private(b64, strlen(b64));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(crypto_pk_eq_keys(k, fixed_));
  EXPECT_TRUE(crypto_pk_key_is_private(k));
  crypto_pk_free(k);
  zub_free(b64);

  LogCapture logs;
  EXPECT_EQ(crypto_pk_base64_decode_private("!!!!", 4), nullptr);
  EXPECT_TRUE(logs.contains("Stored RSA private key seems corrupted (base64)."));
  EXPECT_EQ(crypto_pk_base64_decode_private("AAAA", 4), nullptr);
}

TEST_F(RsaTest, CompareCopyAndShare)
{
  crypto_pk_t *empty = crypto_pk_new();
  EXPECT_EQ(crypto_pk_cmp_keys(nullptr, nullptr), 0);
  EXPECT_EQ(crypto_pk_cmp_keys(empty, nullptr), 0);
  EXPECT_LT(crypto_pk_cmp_keys(nullptr, gen_[0]), 0);
  EXPECT_GT(crypto_pk_cmp_keys(gen_[0], empty), 0);
  EXPECT_GT(crypto_pk_cmp_keys(gen_[0], gen_[1]) * crypto_pk_cmp_keys(gen_[1], gen_[0]) * -1, 0);
  // Order is by modulus: the DER forms share a prefix up to the modulus.
  char a[256], b[256];
  int na = crypto_pk_asn1_encode(gen_[0], a, sizeof(a));
  int nb = crypto_pk_asn1_encode(gen_[1], b, sizeof(b));
  ASSERT_EQ(na, nb);
  EXPECT_EQ(crypto_pk_cmp_keys(gen_[0], gen_[1]) < 0, memcmp(a, b, na) < 0);

  crypto_pk_t *copy = crypto_pk_copy_full(gen_[0]);
  ASSERT_NE(copy, gen_[0]);
  EXPECT_TRUE(crypto_pk_eq_keys(copy, gen_[0]));
  EXPECT_TRUE(crypto_pk_key_is_private(copy));
  crypto_pk_t *shared = crypto_pk_dup_key(copy);
  EXPECT_EQ(shared, copy);
  crypto_pk_free(shared);
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(crypto_pk_num_bits(copy), 1024) << "still alive after one release";

  std::string pub = public_pem(gen_[0]);
  crypto_pk_t *p = crypto_pk_new();
  ASSERT_EQ(crypto_pk_read_public_key_from_string(p, pub.data(), pub.size()), 0);
  crypto_pk_t *pcopy = crypto_pk_copy_full(p);
  EXPECT_TRUE(crypto_pk_eq_keys(pcopy, p));
  EXPECT_FALSE(crypto_pk_key_is_private(pcopy));
  EXPECT_EQ(crypto_pk_get_openssl_evp_pkey_(p, 1), nullptr);
  EVP_PKEY *pub_only = crypto_pk_get_openssl_evp_pkey_(copy, 0);
  ASSERT_NE(pub_only, nullptr);
  crypto_pk_t *wrapped = crypto_new_pk_from_openssl_evp_pkey_(pub_only);
  EXPECT_TRUE(crypto_pk_eq_keys(wrapped, copy));
  EXPECT_FALSE(crypto_pk_key_is_private(wrapped));
  crypto_pk_t *from_rsa = crypto_new_pk_from_openssl_rsa_(crypto_pk_get_openssl_rsa_(copy));
  EXPECT_TRUE(crypto_pk_eq_keys(from_rsa, copy));
  EXPECT_TRUE(crypto_pk_key_is_private(from_rsa));
  for (auto *x : {empty, copy, p, pcopy, wrapped, from_rsa})
    crypto_pk_free(x);
}

TEST_F(RsaTest, ExponentOtherThan65537IsRefused)
{
  crypto_pk_t *e3 = load_private("key1024_e3.pem");
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(crypto_pk_public_exponent_ok(e3), 0);
  EXPECT_EQ(crypto_pk_public_exponent_ok(fixed_), 1);
  crypto_pk_free(e3);
}

TEST_F(RsaTest, RawSignatureMatchesTheOpensslTool)
{
  char d[DIGEST_LEN];
  ASSERT_EQ(crypto_digest(d, "abc", 3), 0);
  char sig[128];
  ASSERT_EQ(crypto_pk_private_sign(fixed_, sig, sizeof(sig), d, DIGEST_LEN), 128);
  EXPECT_EQ(hex_of(sig, 128), kFixedSigOfAbc);
  ASSERT_EQ(crypto_pk_private_sign_digest(fixed_, sig, sizeof(sig), "abc", 3), 128);
  EXPECT_EQ(hex_of(sig, 128), kFixedSigOfAbc);

  char rec[128];
  ASSERT_EQ(crypto_pk_public_checksig(fixed_, rec, sizeof(rec), sig, 128), DIGEST_LEN);
  EXPECT_EQ(memcmp(rec, d, DIGEST_LEN), 0);
  EXPECT_EQ(crypto_pk_public_checksig_digest(fixed_, "abc", 3, sig, 128), 0);

  LogCapture logs;
  EXPECT_EQ(crypto_pk_public_checksig_digest(fixed_, "abd", 3, sig, 128), -1);
  EXPECT_TRUE(logs.contains("Signature mismatched with digest."));
  ASSERT_EQ(crypto_pk_private_sign(fixed_, sig, sizeof(sig), "short", 5), 128);
  EXPECT_EQ(crypto_pk_public_checksig_digest(fixed_, "abc", 3, sig, 128), -1);
  EXPECT_TRUE(logs.contains("Invalid signature"));
  // A signature longer than the modulus, or of all ones, carries nothing.
  char longsig[129] = {0};
  memcpy(longsig + 1, sig, 128);
  EXPECT_EQ(crypto_pk_public_checksig(fixed_, rec, sizeof(rec), longsig, sizeof(longsig)), -1);
  memset(longsig, 0xff, 128);
  EXPECT_EQ(crypto_pk_public_checksig(fixed_, rec, sizeof(rec), longsig, 128), -1);
  sig[5] ^= 1;
  EXPECT_EQ(crypto_pk_public_checksig(fixed_, rec, sizeof(rec), sig, 128), -1);
  EXPECT_EQ(crypto_pk_public_checksig_digest(gen_[0], "abc", 3, sig, 128), -1);

  // A public key cannot sign; it fails without a word.
  crypto_pk_t *p = crypto_pk_copy_full(fixed_);
  std::string pub = public_pem(fixed_);
  ASSERT_EQ(crypto_pk_read_public_key_from_string(p, pub.data(), pub.size()), 0);
  logs.clear();
  EXPECT_EQ(crypto_pk_private_sign(p, sig, sizeof(sig), d, DIGEST_LEN), -1);
  EXPECT_EQ(crypto_pk_private_decrypt(p, rec, sizeof(rec), sig, 128, PK_PADDING_OAEP, 1), -1);
  EXPECT_TRUE(logs.messages().empty());
  crypto_pk_free(p);
}

// Checks reuse library state per thread and per public key: alternating and
// replaced keys, and threads sharing one key, must each see their own answer.
TEST_F(RsaTest, SignatureChecksAcrossKeysAndThreads)
{
  char sig[2][128];
  crypto_pk_t *pub[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(crypto_pk_private_sign_digest(gen_[i], sig[i], 128, "msg", 3), 128);
    pub[i] = crypto_new_pk_from_openssl_evp_pkey_(crypto_pk_get_openssl_evp_pkey_(gen_[i], 0));
  }
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      for (int s = 0; s < 2; ++s)
        EXPECT_EQ(crypto_pk_public_checksig_digest(pub[k], "msg", 3, sig[s], 128),
                  k == s ? 0 : -1);
    }
  }
  crypto_pk_free(pub[0]);
  pub[0] = crypto_new_pk_from_openssl_evp_pkey_(crypto_pk_get_openssl_evp_pkey_(gen_[1], 0));
  EXPECT_EQ(crypto_pk_public_checksig_digest(pub[0], "msg", 3, sig[1], 128), 0);
  EXPECT_EQ(crypto_pk_public_checksig_digest(pub[0], "msg", 3, sig[0], 128), -1);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (crypto_pk_public_checksig_digest(pub[1], "msg", 3, sig[(t + i) % 2], 128) !=
            ((t + i) % 2 == 1 ? 0 : -1))
          failures++;
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  crypto_pk_free(pub[0]);
  crypto_pk_free(pub[1]);
}

TEST_F(RsaTest, OaepRoundTrip)
{
  const std::string msg = "attack at dawn";
  char ct[128], pt[128];
  ASSERT_EQ(crypto_pk_public_encrypt(gen_[0], ct, sizeof(ct), msg.data(), msg.size(),
                                     PK_PADDING_OAEP),
            128);
  char ct2[128];
  ASSERT_EQ(crypto_pk_public_encrypt(gen_[0], ct2, sizeof(ct2), msg.data(), msg.size(),
                                     PK_PADDING_OAEP),
            128);
  EXPECT_NE(memcmp(ct, ct2, 128), 0) << "OAEP is randomised";
  ASSERT_EQ(crypto_pk_private_decrypt(gen_[0], pt, sizeof(pt), ct, 128, PK_PADDING_OAEP, 1),
            int(msg.size()));
  EXPECT_EQ(std::string(pt, msg.size()), msg);
  // 86 bytes is the most one block takes.
  std::string longest(86, 'x');
  EXPECT_EQ(crypto_pk_public_encrypt(gen_[0], ct, sizeof(ct), longest.data(), 86,
                                     PK_PADDING_OAEP),
            128);
  LogCapture logs;
  EXPECT_EQ(crypto_pk_public_encrypt(gen_[0], ct, sizeof(ct), longest.data(), 87,
                                     PK_PADDING_OAEP),
            -1);
  EXPECT_TRUE(logs.contains("crypto error while performing RSA encryption"));
  EXPECT_EQ(crypto_pk_private_decrypt(gen_[1], pt, sizeof(pt), ct2, 128, PK_PADDING_OAEP, 0), -1);
  EXPECT_EQ(crypto_get_rsa_padding_overhead(PK_PADDING_OAEP), 42);
}

TEST_F(RsaTest, HybridSizesAndRoundTrips)
{
  const struct {
    size_t len;
    int force;
    int expected;
  } cases[] = {
      {50, 0, 128}, {86, 0, 128}, {87, 0, 145}, {71, 1, 129}, {128, 1, 186}, {200, 0, 258},
  };
  for (const auto &c : cases) {
    std::string msg;
    for (size_t i = 0; i < c.len; ++i)
      msg += char(i * 7 + 3);
    std::vector<char> out(c.len + 58 + 128);
    int n = crypto_pk_obsolete_public_hybrid_encrypt(gen_[0], out.data(), out.size(), msg.data(),
                                                     msg.size(), PK_PADDING_OAEP, c.force);
    EXPECT_EQ(n, c.expected) << c.len;
    std::vector<char> back(c.len + 128);
    int m = crypto_pk_obsolete_private_hybrid_decrypt(gen_[0], back.data(), back.size(),
                                                      out.data(), n, PK_PADDING_OAEP, 1);
    ASSERT_EQ(m, int(c.len)) << c.len;
    EXPECT_EQ(std::string(back.data(), m), msg);
  }
}

TEST_F(RsaTest, HybridLayout)
{
  // Forced, 71 bytes: K and 70 bytes in the RSA block, one byte under AES.
  std::string msg(71, 'm');
  msg[70] = 'Z';
  char out[129];
  ASSERT_EQ(crypto_pk_obsolete_public_hybrid_encrypt(gen_[0], out, sizeof(out), msg.data(), 71,
                                                     PK_PADDING_OAEP, 1),
            129);
  char block[128];
  ASSERT_EQ(crypto_pk_private_decrypt(gen_[0], block, sizeof(block), out, 128, PK_PADDING_OAEP,
                                      1),
            86);
  EXPECT_EQ(std::string(block + 16, 70), msg.substr(0, 70));
  crypto_cipher_t *c = crypto_cipher_new(block);
  char last;
  crypto_cipher_decrypt(c, &last, out + 128, 1);
  crypto_cipher_free(c);
  EXPECT_EQ(last, 'Z');
}

TEST_F(RsaTest, HybridDecryptionRefusesShortKeysAndSmallOutputs)
{
  LogCapture logs;
  // An RSA block of 10 bytes has no room for the AES key.
  char in[128 + 20] = {0};
  ASSERT_EQ(crypto_pk_public_encrypt(gen_[0], in, 128, "0123456789", 10, PK_PADDING_OAEP), 128);
  char out[256];
  EXPECT_EQ(crypto_pk_obsolete_private_hybrid_decrypt(gen_[0], out, sizeof(out), in, sizeof(in),
                                                      PK_PADDING_OAEP, 1),
            -1);
  EXPECT_TRUE(logs.contains("No room for a symmetric key"));

  // A full RSA block (16 + 70 bytes) and 100 more: 170 bytes of output. An
  // output smaller than the RSA part alone must not wrap the room test.
  std::string msg(170, 'q');
  char enc[228];
  ASSERT_EQ(crypto_pk_obsolete_public_hybrid_encrypt(gen_[0], enc, sizeof(enc), msg.data(),
                                                     msg.size(), PK_PADDING_OAEP, 0),
            228);
  for (size_t tolen : {size_t(20), size_t(70), size_t(169)}) {
    std::vector<char> small(tolen);
    EXPECT_EQ(crypto_pk_obsolete_private_hybrid_decrypt(gen_[0], small.data(), tolen, enc,
                                                        sizeof(enc), PK_PADDING_OAEP, 0),
              -1)
        << tolen;
  }
  std::vector<char> exact(170);
  EXPECT_EQ(crypto_pk_obsolete_private_hybrid_decrypt(gen_[0], exact.data(), 170, enc,
                                                      sizeof(enc), PK_PADDING_OAEP, 0),
            170);
  EXPECT_EQ(std::string(exact.data(), 170), msg);
  enc[3] ^= 1;
  logs.clear();
  EXPECT_EQ(crypto_pk_obsolete_private_hybrid_decrypt(gen_[0], exact.data(), 170, enc,
                                                      sizeof(enc), PK_PADDING_OAEP, 1),
            -1);
  EXPECT_TRUE(logs.contains("Error decrypting public-key data"));
}

TEST_F(RsaTest, ContractBreachesAreFatal)
{
  char out[64];
  EXPECT_DEATH(crypto_pk_public_encrypt(gen_[0], out, sizeof(out), "x", 1, PK_PADDING_OAEP),
               "tolen >= crypto_pk_keysize\\(env\\)");
  char big[128];
  EXPECT_DEATH(crypto_pk_public_encrypt(gen_[0], big, sizeof(big), "x", 1, 1), "padding");
  crypto_pk_t *empty = crypto_pk_new();
  EXPECT_DEATH(crypto_pk_keysize(empty), "env->key");
  crypto_pk_free(empty);
}

}  // namespace
