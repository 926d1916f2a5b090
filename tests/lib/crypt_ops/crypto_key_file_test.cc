// Tagged key files byte for byte, the reader's refusals, and the key files
// of both key types.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/curve_test_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"
#include "support/temp_dir.h"

namespace {

// Gives each test its own temporary directory and helpers that build or read key files as raw
// bytes. Malformed files can thus be made without the library's writer, and the writer can be
// checked without its reader.
class KeyFileTest : public curve_test::WarningTest {
 protected:
  static void SetUpTestSuite()
  {
    // This static function hides the one in the base class, so the base set-up has to be called by
    // name.
    WarningTest::SetUpTestSuite();
    curve25519_init();
    ed25519_init();
  }
  std::string path(const std::string &name)
  {
    return dir_.path(name);
  }
  std::string write_raw(const std::string &name, const std::string &bytes)
  {
    const std::string p = path(name);
    // The stream is a temporary, destroyed at the end of the statement; the file is therefore
    // flushed and closed before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string read_raw(const std::string &p)
  {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string header(const std::string &text)
  {
    std::string h = text;
    // Pads with zero bytes to the fixed 32-byte header. A longer text would be cut, so callers
    // keep theirs below 32 characters.
    h.resize(32, '\0');
    return h;
  }

  TempDir dir_;
};

TEST_F(KeyFileTest, WrittenBytesAndReadBack)
{
  // A zero at index 5 and bytes from 0x80 up would expose code that handles the body as a C string
  // or as signed text.
  uint8_t body[32];
  for (int i = 0; i < 32; ++i)
    body[i] = uint8_t(i == 5 ? 0 : 0x80 + i);
  const std::string p = path("pub");
  ASSERT_EQ(crypto_write_tagged_contents_to_file(p.c_str(), "ed25519v1-public", "type4", body, 32),
            0);
  // 29 characters of text and 3 zero bytes fill the 32-byte header; the body follows with no
  // separator.
  const std::string expect =
      std::string("== ed25519v1-public: type4 ==") + std::string(3, '\0') +
      std::string(reinterpret_cast<const char *>(body), 32);
  ASSERT_EQ(std::string("== ed25519v1-public: type4 ==").size(), 29u);
  EXPECT_EQ(hex_of(read_raw(p)), hex_of(expect));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Key files may hold secrets, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  char *tag = nullptr;
  // Larger than the body on purpose: the return value must be the 32 bytes found, not the size of
  // the buffer.
  uint8_t out[40];
  EXPECT_EQ(crypto_read_tagged_contents_from_file(p.c_str(), "ed25519v1-public", &tag, out, 40),
            32);
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(tag, "type4");
  EXPECT_EQ(memcmp(out, body, 32), 0);
  // The tag is allocated by the reader and belongs to the caller.
  zub_free(tag);
}

TEST_F(KeyFileTest, HeaderLengthLimit)
{
  const uint8_t body[1] = {7};
  // "== t: " and " ==" are 9 characters around a 22-character tag: 31 fit.
  const std::string p31 = path("h31"), p32 = path("h32");
  ASSERT_EQ(crypto_write_tagged_contents_to_file(p31.c_str(), "t", std::string(22, 'x').c_str(),
                                                 body, 1),
            0);
  // 32 header bytes plus the one-byte body. At 31 characters the text still leaves room for one
  // terminating zero; 32 would leave none.
  EXPECT_EQ(read_raw(p31).size(), 33u);
  EXPECT_EQ(crypto_write_tagged_contents_to_file(p32.c_str(), "t", std::string(23, 'x').c_str(),
                                                 body, 1),
            -1);
  // The length is refused before the file is created, so nothing is left behind.
  EXPECT_NE(access(p32.c_str(), F_OK), 0);
}

TEST_F(KeyFileTest, MalformedFilesAreRefused)
{
  const std::string body(8, 'k');
  // Each entry breaks one rule. "filler" puts a 1 at offset 20, among the zeros after the closing
  // mark; "longertype" checks that "ttt" is not accepted as a mere prefix of "tttx"; "notag" has
  // one blank where two are needed; "toolong" has 9 body bytes for an 8-byte buffer.
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"short", std::string(31, '=')},
      {"filler", header("== ttt: tag ==").substr(0, 20) + "\1" + std::string(11, '\0') + body},
      {"othertype", header("== uuu: tag ==") + body},
      {"longertype", header("== tttx: tag ==") + body},
      {"noblank", header("== ttt:tag ==") + body},
      {"notag", header("== ttt: ==") + body},
      {"nostart", header("=  ttt: tag ==") + body},
      {"noend", header("== ttt: tag = ") + body},
      {"toolong", header("== ttt: tag ==") + body + "x"},
  };
  for (const auto &c : cases) {
    const std::string p = write_raw(c.name, c.bytes);
    // A non-null marker, so that the null check below proves that the reader itself cleared the
    // pointer.
    char *tag = reinterpret_cast<char *>(1);
    uint8_t out[8];
    // errno keeps its old value when nothing sets it, so it is cleared to tie EINVAL to this call.
    errno = 0;
    EXPECT_EQ(crypto_read_tagged_contents_from_file(p.c_str(), "ttt", &tag, out, 8), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
    EXPECT_EQ(tag, nullptr) << c.name;
  }

  // Two blanks: an empty tag. An empty body is fine too.
  const std::string p = write_raw("emptytag", header("== ttt:  =="));
  char *tag = nullptr;
  uint8_t out[8];
  // The result 0 is the length of the empty body, not a failure; failures return -1.
  EXPECT_EQ(crypto_read_tagged_contents_from_file(p.c_str(), "ttt", &tag, out, 8), 0);
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(tag, "");
  zub_free(tag);

  // A missing file keeps the reader's error code.
  tag = reinterpret_cast<char *>(1);
  errno = 0;
  EXPECT_EQ(crypto_read_tagged_contents_from_file(path("missing").c_str(), "ttt", &tag, out, 8),
            -1);
  // ENOENT rather than EINVAL lets a caller tell an absent file, where a new key may be made, from
  // a damaged one.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tag, nullptr);
}

TEST_F(KeyFileTest, Curve25519KeyPairFile)
{
  curve25519_keypair_t kp, back;
  ASSERT_EQ(curve25519_keypair_generate(&kp, 0), 0);
  const std::string p = path("ntor");
  ASSERT_EQ(curve25519_keypair_write_to_file(&kp, p.c_str(), "onion"), 0);
  // The body is 64 bytes, the secret half first and then the public half.
  EXPECT_EQ(hex_of(read_raw(p)),
            hex_of(header("== c25519v1: onion ==") +
                   std::string(reinterpret_cast<const char *>(kp.seckey.secret_key), 32) +
                   std::string(reinterpret_cast<const char *>(kp.pubkey.public_key), 32)));
  char *tag = nullptr;
  ASSERT_EQ(curve25519_keypair_read_from_file(&back, &tag, p.c_str()), 0);
  EXPECT_STREQ(tag, "onion");
  EXPECT_EQ(memcmp(&back, &kp, sizeof(kp)), 0);
  zub_free(tag);

  // A public half that belongs to another secret.
  curve25519_keypair_t other;
  ASSERT_EQ(curve25519_keypair_generate(&other, 0), 0);
  memcpy(&kp.pubkey, &other.pubkey, sizeof(kp.pubkey));
  const std::string bad = path("mismatch");
  // The writer stores the pair as given; it is the reader that checks whether the public half
  // matches the secret.
  ASSERT_EQ(curve25519_keypair_write_to_file(&kp, bad.c_str(), "onion"), 0);
  // Filled with a non-zero pattern, so that the zero check below shows that the refused key was
  // wiped from the output.
  memset(&back, 0x55, sizeof(back));
  tag = nullptr;
  EXPECT_EQ(curve25519_keypair_read_from_file(&back, &tag, bad.c_str()), -1);
  EXPECT_EQ(tag, nullptr);
  EXPECT_TRUE(safe_mem_is_zero(&back, sizeof(back)));

  // Right type, wrong size; and the wrong type.
  const std::string p63 =
      write_raw("short", header("== c25519v1: onion ==") + std::string(63, 'a'));
  // The body is 63 bytes where a key pair needs 64.
  EXPECT_EQ(curve25519_keypair_read_from_file(&back, &tag, p63.c_str()), -1);
  EXPECT_EQ(tag, nullptr);
  ed25519_keypair_t ekp;
  ASSERT_EQ(ed25519_keypair_generate(&ekp, 0), 0);
  const std::string es = path("edsecret");
  ASSERT_EQ(ed25519_seckey_write_to_file(&ekp.seckey, es.c_str(), "type0"), 0);
  // An Ed25519 secret also has a 64-byte body, so the size fits and the type in the header is what
  // gets it refused.
  EXPECT_EQ(curve25519_keypair_read_from_file(&back, &tag, es.c_str()), -1);
  EXPECT_EQ(tag, nullptr);
}

TEST_F(KeyFileTest, Ed25519KeyFiles)
{
  ed25519_keypair_t kp;
  ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  const std::string ps = path("secret"), pp = path("public");
  ASSERT_EQ(ed25519_seckey_write_to_file(&kp.seckey, ps.c_str(), "type0"), 0);
  ASSERT_EQ(ed25519_pubkey_write_to_file(&kp.pubkey, pp.c_str(), "type0"), 0);
  // The first 32 bytes are the whole padded header, so this covers the zero filler as well as the
  // text.
  EXPECT_EQ(read_raw(ps).substr(0, 32), header("== ed25519v1-secret: type0 =="));
  // 32 header bytes and a 32-byte public key.
  EXPECT_EQ(read_raw(pp).size(), 64u);

  ed25519_secret_key_t sk;
  ed25519_public_key_t pk;
  char *tag = nullptr;
  ASSERT_EQ(ed25519_seckey_read_from_file(&sk, &tag, ps.c_str()), 0);
  EXPECT_STREQ(tag, "type0");
  zub_free(tag);
  EXPECT_EQ(memcmp(&sk, &kp.seckey, sizeof(sk)), 0);
  ASSERT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, pp.c_str()), 0);
  zub_free(tag);
  EXPECT_TRUE(ed25519_pubkey_eq(&pk, &kp.pubkey));

  // A public-key file is not a secret-key file.
  errno = 0;
  // tag still holds the pointer freed above, so the null check that follows passes just because
  // the reader resets it on failure.
  EXPECT_EQ(ed25519_seckey_read_from_file(&sk, &tag, pp.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tag, nullptr);
  // A secret body one byte short.
  const std::string p63 =
      write_raw("short", header("== ed25519v1-secret: type0 ==") + std::string(63, 's'));
  errno = 0;
  // Overwrites the key read earlier, so that the zeros found afterwards must come from the failed
  // read.
  memset(&sk, 0x55, sizeof(sk));
  EXPECT_EQ(ed25519_seckey_read_from_file(&sk, &tag, p63.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tag, nullptr);
  EXPECT_TRUE(safe_mem_is_zero(&sk, sizeof(sk)));
}

}  // namespace
