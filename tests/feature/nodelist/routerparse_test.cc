/*
 * Checks how the signed stretch of a directory document is found and digested, how RSA signature
 * blocks are made and checked, and how shared random values are read from tokenized lines. Digest
 * results are compared with digests of a literal expected stretch. The signature tests share one
 * RSA key and a fixed digest and work in both directions: blocks built by the library are opened
 * with OpenSSL, and signatures made by OpenSSL go through check_signature_token. Tokens pile up in
 * one list per test, so a case that looks a token up by keyword has to clear that list first.
 */
#include "feature/nodelist/routerparse.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/parsecommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/memarea/memarea.h"
#include "support/log_capture.h"

namespace {

// Returns the raw digest bytes with an explicit length, so a zero byte inside the digest does not
// cut the later comparison short. Helpers that return a value use EXPECT_ checks, because gtest's
// ASSERT_ macros only compile in functions returning void.
std::string sha1(const std::string &s)
{
  char d[DIGEST_LEN];
  EXPECT_EQ(crypto_digest(d, s.data(), s.size()), 0);
  return std::string(d, DIGEST_LEN);
}

TEST(SignedStretch, ByDocumentKind)
{
  enum Kind { DESC, EXTRA, NS };
  const struct {
    Kind kind;
    std::string text;
    const char *stretch;  // null: no stretch
    // Text the captured log has to contain when `stretch` is null; not read for rows that succeed.
    const char *warning;
  } cases[] = {
      {DESC, "router a 1.2.3.4\nplatform x\nrouter-signature\n-----BEGIN SIGNATURE-----\n",
       "router a 1.2.3.4\nplatform x\nrouter-signature\n", nullptr},
      {DESC, "@purpose general\nrouter a\nrouter-signature\nrest", "router a\nrouter-signature\n",
       nullptr},
      // The first "router " stands inside an earlier line.
      {DESC, "contact router fan\nrouter a\nrouter-signature\n", nullptr,
       "first occurrence of \"router \" is not at the start of a line"},
      {DESC, "@purpose router x\nrouter a\nrouter-signature\n", nullptr,
       "first occurrence of \"router \" is not at the start of a line"},
      {DESC, "routerx\nrouter-signature\n", nullptr,
       "couldn't find start of hashed material \"router \""},
      {DESC, "router a\nplatform x\n", nullptr,
       "couldn't find end of hashed material \"\nrouter-signature\""},
      {DESC, "router a\nrouter-signature", nullptr, "couldn't find EOL"},
      {EXTRA, "extra-info nick FP\nwrite-history x\nrouter-signature\n-----BEGIN",
       "extra-info nick FP\nwrite-history x\nrouter-signature\n", nullptr},
      {NS, "network-status-version 3\nvote-status consensus\ndirectory-signature id key\nsig",
       "network-status-version 3\nvote-status consensus\ndirectory-signature ", nullptr},
      {NS, "network-status-version 3\nvote-status consensus\n", nullptr,
       "couldn't find end of hashed material \"\ndirectory-signature\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Opened anew for each row, so a warning logged by an earlier row cannot satisfy a later one.
    LogCapture logs;
    char digest[DIGEST_LEN];
    int r;
    if (c.kind == DESC) {
      // The stretch of a descriptor runs from "router " through the newline after
      // "router-signature". That is why the row ending right at the keyword fails with "couldn't
      // find EOL", and why an annotation line in front of "router " is left out of the digest.
      r = router_get_router_hash(c.text.data(), c.text.size(), digest);
    } else if (c.kind == EXTRA) {
      r = router_get_extrainfo_hash(c.text.data(), c.text.size(), digest);
    } else {
      common_digests_t ds;
      // For a consensus the stretch stops just after the space following "directory-signature", so
      // the signer's identity and key digest on that same line are not covered.
      r = router_get_networkstatus_v3_hashes(c.text.c_str(), &ds);
      if (r == 0) {
        common_digests_t expected;
        ASSERT_EQ(crypto_common_digests(&expected, c.stretch, strlen(c.stretch)), 0);
        // Compares the whole set of digests; the check shared by the three kinds further down
        // looks at SHA-1 alone.
        EXPECT_EQ(0, memcmp(&ds, &expected, sizeof(ds)));
        const char *start, *end;
        ASSERT_EQ(router_get_networkstatus_v3_signed_boundaries(c.text.c_str(), &start, &end), 0);
        // The boundaries are a half-open range: `end` points one past the trailing space, so the
        // string built from the two pointers equals the stretch exactly.
        EXPECT_EQ(std::string(start, end), c.stretch);
      }
      memcpy(digest, ds.d[DIGEST_SHA1], DIGEST_LEN);
    }
    if (c.stretch) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(std::string(digest, DIGEST_LEN), sha1(c.stretch));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST(SignedStretch, Sha3AsSigned)
{
  const char *with = "network-status-version 3\nx\ndirectory-signature a b\nsig";
  const char *without = "network-status-version 3\nno signature here\n";
  uint8_t d[DIGEST256_LEN];
  char expected[DIGEST256_LEN];
  ASSERT_EQ(router_get_networkstatus_v3_sha3_as_signed(d, with), 0);
  // The prefix literal supplies the expected length: 25 bytes for the version line, 2 for "x\n"
  // and 20 for "directory-signature " make 47, so "a b\nsig" stays out of the digest.
  ASSERT_EQ(crypto_digest256(expected, with, strlen("network-status-version 3\nx\ndirectory-signature "),
                             DIGEST_SHA3_256),
            0);
  EXPECT_EQ(0, memcmp(d, expected, sizeof(d)));
  // Without a signature line the whole text is digested, at info severity.
  LogCapture logs(LOG_NOTICE);
  ASSERT_EQ(router_get_networkstatus_v3_sha3_as_signed(d, without), 0);
  ASSERT_EQ(crypto_digest256(expected, without, strlen(without), DIGEST_SHA3_256), 0);
  EXPECT_EQ(0, memcmp(d, expected, sizeof(d)));
  EXPECT_TRUE(logs.messages().empty());
}

// Keyword table for tokenize_string in this file. Neither keyword is mandatory, so an empty text
// tokenizes without error. The signature line may carry an object and any number of arguments,
// while the shared random line takes exactly two arguments and no object.
const token_rule_t sig_table[] = {
    {"directory-signature", K_DIRECTORY_SIGNATURE, 0, TOKEN_NO_LIMIT, 0, OBJ_OK, 0, TOKEN_NO_LIMIT, 0, 0},
    {"shared-rand-current-value", K_CURRENT_SRV, 2, 2, 0, NO_OBJ, 0, 1, 0, 0},
    TOKEN_RULE_END,
};

// Gives each test its own memory area, token list and fixed digest, while the RSA key is generated
// once for the suite because key generation is slow.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // The 1024-bit modulus fixes the signature size at 128 bytes, and the line lengths and decoded
    // size expected in BlockVerifiesWithOpenSSL depend on it.
    key_ = crypto_pk_new();
    ASSERT_EQ(crypto_pk_generate_key_with_bits(key_, 1024), 0);
  }
  static void TearDownTestSuite() { crypto_pk_free(key_); }
  void SetUp() override
  {
    area_ = memarea_new();
    toks_ = smartlist_new();
    memset(digest_, 0x5a, sizeof(digest_));
  }
  void TearDown() override
  {
    // The tokens are cleared before the area is dropped, since they were created with that area
    // and token_clear still has to read them.
    SMARTLIST_FOREACH(toks_, directory_token_t *, t, token_clear(t));
    smartlist_free(toks_);
    memarea_drop_all(area_);
  }
  // The token of "directory-signature" with `raw` armoured as `type`.
  directory_token_t *token_for(const std::string &raw, const char *type = "SIGNATURE")
  {
    // One byte more than the encoded size leaves room for the terminating NUL, which the string
    // concatenation below relies on to find the end.
    std::vector<char> b64(base64_encode_size(raw.size(), BASE64_ENCODE_MULTILINE) + 1);
    EXPECT_GE(base64_encode(b64.data(), b64.size(), raw.data(), raw.size(),
                            BASE64_ENCODE_MULTILINE),
              0);
    std::string text = std::string("directory-signature\n-----BEGIN ") + type + "-----\n" +
                       b64.data() + "-----END " + type + "-----\n";
    texts_.push_back(text);
    EXPECT_EQ(tokenize_string(area_, texts_.back().c_str(), nullptr, toks_, sig_table, 0), 0);
    // Tokens are appended, so the newest one is last. CheckTable calls this repeatedly without
    // emptying the list, and taking index 0 would return the first case's token each time.
    return static_cast<directory_token_t *>(smartlist_get(toks_, smartlist_len(toks_) - 1));
  }
  // A PKCS#1 v1.5 type 1 signature of `data` made by OpenSSL itself.
  static std::string openssl_sign(const std::string &data)
  {
    // The second argument asks for the private half, which signing needs; the verifying test
    // passes 0 for the public half.
    EVP_PKEY *pkey = crypto_pk_get_openssl_evp_pkey_(key_, 1);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // No message digest is set on the context, so OpenSSL pads and signs the bytes as given,
    // without wrapping them in a DigestInfo structure. This lets the callers sign 19 or 21 bytes
    // as easily as a 20-byte digest.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    unsigned char sig[512];
    // Goes in as the capacity of `sig` and comes back as the real length, 128 for this key.
    size_t siglen = sizeof(sig);
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig, &siglen, reinterpret_cast<const unsigned char *>(data.data()),
                            data.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return std::string(reinterpret_cast<char *>(sig), siglen);
  }

  static inline crypto_pk_t *key_ = nullptr;
  memarea_t *area_ = nullptr;
  smartlist_t *toks_ = nullptr;
  std::vector<std::string> texts_;
  char digest_[DIGEST_LEN];
};

// Takes the armour off a generated block by hand, decodes it and lets OpenSSL recover the signed
// bytes, so the format is proved independently of the library's own checker before that checker is
// tried.
TEST_F(Signatures, BlockVerifiesWithOpenSSL)
{
  char *block = router_get_dirobj_signature(digest_, DIGEST_LEN, key_);
  ASSERT_NE(block, nullptr);
  std::string b = block;
  zub_free(block);
  const std::string begin = "-----BEGIN SIGNATURE-----\n", end = "-----END SIGNATURE-----\n";
  ASSERT_EQ(b.compare(0, begin.size(), begin), 0);
  ASSERT_EQ(b.compare(b.size() - end.size(), end.size(), end), 0);
  std::string body = b.substr(begin.size(), b.size() - begin.size() - end.size());
  // 128 bytes: lines of 64, 64 and 44 characters.
  EXPECT_EQ(body.size(), 64u + 1 + 64 + 1 + 44 + 1);
  // 128 bytes need 43 base64 groups, or 172 characters. The first newline follows 64 characters at
  // index 64, and the second sits at 64 + 1 + 64 = 129.
  EXPECT_EQ(body[64], '\n');
  EXPECT_EQ(body[129], '\n');
  EXPECT_EQ(body.back(), '\n');

  char raw[256];
  int n = base64_decode(raw, sizeof(raw), body.data(), body.size());
  ASSERT_EQ(n, 128);
  EVP_PKEY *pkey = crypto_pk_get_openssl_evp_pkey_(key_, 0);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // Recovery hands back the signed content instead of a yes or no, which shows that the block
  // holds the bare 20 digest bytes and nothing else.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  unsigned char out[256];
  size_t outlen = sizeof(out);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, out, &outlen, reinterpret_cast<unsigned char *>(raw),
                                    size_t(n)),
            1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ASSERT_EQ(outlen, size_t(DIGEST_LEN));
  EXPECT_EQ(0, memcmp(out, digest_, DIGEST_LEN));

  // And our own check accepts our own block.
  texts_.push_back("directory-signature\n" + b);
  ASSERT_EQ(tokenize_string(area_, texts_.back().c_str(), nullptr, toks_, sig_table, 0), 0);
  EXPECT_EQ(check_signature_token(digest_, static_cast<directory_token_t *>(smartlist_get(toks_, 0)),
                                  key_, 0, "router descriptor"),
            0);
}

// Separates two kinds of refusal. A signature that opens to 20 bytes differing from the digest
// "does not match"; one that cannot be opened, or opens to some other length, is "invalid".
TEST_F(Signatures, CheckTable)
{
  const std::string good = openssl_sign(std::string(digest_, DIGEST_LEN));
  std::string other_digest(digest_, DIGEST_LEN);
  other_digest[0] ^= 1;
  std::string corrupt = good;
  // Damages the signature itself, unlike `other_digest`, which is correctly signed but is the
  // wrong content.
  corrupt[5] ^= 1;
  const struct {
    std::string raw;
    const char *type;
    int flags;
    const char *warning;  // null: passes
  } cases[] = {
      {good, "SIGNATURE", 0, nullptr},
      {good, "ID SIGNATURE", SIGNATURE_ANY_OBJECT_TYPE, nullptr},
      {good, "ID SIGNATURE", 0, "Bad object type on router descriptor signature"},
      {openssl_sign(other_digest), "SIGNATURE", 0,
       "Error reading router descriptor: signature does not match."},
      // Longer data that merely begins with the digest is refused.
      {openssl_sign(std::string(digest_, DIGEST_LEN) + "x"), "SIGNATURE", 0,
       "Error reading router descriptor: invalid signature."},
      {openssl_sign(std::string(digest_, DIGEST_LEN - 1)), "SIGNATURE", 0,
       "Error reading router descriptor: invalid signature."},
      {corrupt, "SIGNATURE", 0, "Error reading router descriptor: invalid signature."},
      {"short", "SIGNATURE", 0, "Error reading router descriptor: invalid signature."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.warning ? c.warning : "passes");
    // The token is built before the log capture starts, so the capture holds messages of the check
    // alone.
    directory_token_t *tok = token_for(c.raw, c.type);
    LogCapture logs(LOG_WARN);
    EXPECT_EQ(check_signature_token(digest_, tok, key_, c.flags, "router descriptor"),
              c.warning ? -1 : 0);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST_F(Signatures, AppendNeedsExactRoom)
{
  const std::string doc = "router a\nrouter-signature\n";
  char *block = router_get_dirobj_signature(digest_, DIGEST_LEN, key_);
  ASSERT_NE(block, nullptr);
  // Document, block and one terminating NUL. With one byte less the append has to fail and leave
  // the text as it was.
  const size_t need = doc.size() + strlen(block) + 1;
  std::vector<char> buf(need);
  // The NUL is copied too: the append call is given the buffer's capacity but not the text's
  // length, so it needs the terminator to find where to write.
  memcpy(buf.data(), doc.c_str(), doc.size() + 1);
  {
    LogCapture logs;
    EXPECT_EQ(router_append_dirobj_signature(buf.data(), need - 1, digest_, DIGEST_LEN, key_), -1);
    EXPECT_TRUE(logs.contains("Not enough room for signature"));
    EXPECT_EQ(std::string(buf.data()), doc);
  }
  EXPECT_EQ(router_append_dirobj_signature(buf.data(), need, digest_, DIGEST_LEN, key_), 0);
  // Comparing with the block made earlier works because PKCS#1 v1.5 signing is deterministic: the
  // same key and digest give the same bytes.
  EXPECT_EQ(std::string(buf.data()), doc + block);
  zub_free(block);

  // A public key cannot sign: no block, and the document is untouched.
  crypto_pk_t *pub = crypto_pk_new();
  char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(crypto_pk_write_public_key_to_string(key_, &pem, &pem_len), 0);
  ASSERT_EQ(crypto_pk_read_public_key_from_string(pub, pem, strlen(pem)), 0);
  zub_free(pem);
  LogCapture logs;
  // Ample space, so the failure below can only come from the missing private key.
  std::vector<char> buf2(4096);
  memcpy(buf2.data(), doc.c_str(), doc.size() + 1);
  EXPECT_EQ(router_append_dirobj_signature(buf2.data(), buf2.size(), digest_, DIGEST_LEN, pub), -1);
  EXPECT_TRUE(logs.contains("Couldn't sign digest."));
  EXPECT_TRUE(logs.contains("No signature generated"));
  EXPECT_EQ(std::string(buf2.data()), doc);
  crypto_pk_free(pub);
}

TEST_F(Signatures, SharedRandomValues)
{
  const std::string value = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The count must fit 64 bits: 18446744073709551615 is accepted and one more is refused. The
  // value must be 44 characters long: 43 and 45 fail, while 44 pass even with "x" in place of the
  // closing "=".
  const struct {
    std::string line;
    int rc;
    uint64_t reveals;
  } cases[] = {
      {"", 0, 0},
      {"shared-rand-current-value 9 " + value, 0, 9},
      {"shared-rand-current-value 18446744073709551615 " + value, 0, UINT64_MAX},
      {"shared-rand-current-value 18446744073709551616 " + value, -1, 0},
      {"shared-rand-current-value 9 " + value.substr(0, 43), -1, 0},
      {"shared-rand-current-value 9 " + value.substr(0, 43) + "x", 0, 9},
      {"shared-rand-current-value x " + value, -1, 0},
      {"shared-rand-current-value 9 " + value + "A", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, the lookup by keyword could find the token of an earlier row. The tokens are
    // cleared first, because emptying the list loses the pointers to them.
    SMARTLIST_FOREACH(toks_, directory_token_t *, t, token_clear(t));
    smartlist_clear(toks_);
    texts_.push_back(c.line);
    ASSERT_EQ(tokenize_string(area_, texts_.back().c_str(), nullptr, toks_, sig_table, 0), 0);
    // A distinct address shows whether the output was written at all; starting from null would
    // hide a null being stored.
    static sr_srv_t sentinel;
    sr_srv_t *const untouched = &sentinel;
    sr_srv_t *srv = untouched;  // stays so unless a value parses
    LogCapture logs;
    EXPECT_EQ(extract_one_srv(toks_, K_CURRENT_SRV, &srv), c.rc);
    if (c.rc < 0) {
      EXPECT_TRUE(logs.contains("SR: Unparseable SRV"));
    }
    // An absent line is not an error: the empty row returns 0 and still leaves the output alone.
    if (c.rc == 0 && !c.line.empty()) {
      ASSERT_NE(srv, untouched);
      EXPECT_EQ(srv->num_reveals, c.reveals);
      EXPECT_EQ(srv->value[0], 0);
      EXPECT_EQ(srv->value[31], 31);
      // A parsed value belongs to the caller, so it is freed here.
      zub_free(srv);
    } else {
      EXPECT_EQ(srv, untouched);
    }
  }
  // The line table asks for two arguments; the value parser refuses fewer
  // by itself.
  smartlist_t *one = smartlist_new();
  // The list takes non-const pointers, hence the cast. The literal must not be freed, and
  // smartlist_free releases only the list itself.
  smartlist_add(one, const_cast<char *>("9"));
  EXPECT_EQ(sr_parse_srv(one), nullptr);
  smartlist_free(one);
}

}  // namespace
