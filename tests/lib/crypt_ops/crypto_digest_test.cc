/*
 * Checks the digest, HMAC, keyed SHA3 and extendable-output functions against fixed vectors,
 * against one another and against their asserted preconditions. Small helpers give the differing
 * entry points one shape: one hashes a whole string in a single call, while a pair creates a
 * running object and reads its value. The fixed vectors pin the one-shot form first, and the
 * running, smartlist and keyed SHA3 results are then compared with it. Death tests run the fatal
 * call in a child process, so the parent's objects stay usable and are freed at the end of each
 * test.
 */
#include "lib/crypt_ops/crypto_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "lib/crypt_ops/crypto_test_util.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// 56 bytes long: with the 0x80 pad byte and the 8-byte length that makes 65, one more than the
// 64-byte block of SHA-1 and SHA-256, so the padding spills into a second block.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The caller owns the object and releases it with crypto_digest_free. Whatever is not named in the
// switch goes to crypto_digest512_new, which itself asserts that it was given SHA512 or SHA3-512.
crypto_digest_t *new_running(digest_algorithm_t alg)
{
  switch (alg) {
  case DIGEST_SHA1:
    return crypto_digest_new();
  case DIGEST_SHA256:
  case DIGEST_SHA3_256:
    return crypto_digest256_new(alg);
  default:
    return crypto_digest512_new(alg);
  }
}

// SHA-1 is told apart by its identifier because its function takes no algorithm argument; the rest
// are told apart by output length, so SHA-256 and SHA3-256 share one branch. The result is built
// with an explicit length because a digest may contain zero bytes.
std::string oneshot(digest_algorithm_t alg, const std::string &m)
{
  char out[DIGEST512_LEN];
  int r;
  size_t n = crypto_digest_algorithm_get_length(alg);
  if (alg == DIGEST_SHA1)
    r = crypto_digest(out, m.data(), m.size());
  else if (n == DIGEST256_LEN)
    r = crypto_digest256(out, m.data(), m.size(), alg);
  else
    r = crypto_digest512(out, m.data(), m.size(), alg);
  EXPECT_EQ(0, r);
  return std::string(out, n);
}

// Asking for fewer bytes than the digest has gives its first n bytes; n must not exceed
// DIGEST512_LEN, the size of the local buffer. The object is not finished by this, so callers can
// keep adding data afterwards.
std::string running_value(crypto_digest_t *d, size_t n)
{
  char out[DIGEST512_LEN];
  crypto_digest_get_digest(d, out, n);
  return std::string(out, n);
}

// The running and smartlist tests loop over this list, so a new algorithm gets their coverage only
// once it is added here.
const digest_algorithm_t kAll[] = {DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512, DIGEST_SHA3_256,
                                   DIGEST_SHA3_512};

} // namespace

TEST(Digest, PublishedVectors)
{
  struct {
    digest_algorithm_t alg;
    std::string msg;
    const char *hex;
  } cases[] = {
    {DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DIGEST_SHA1, kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DIGEST_SHA256, kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DIGEST_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {DIGEST_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {DIGEST_SHA3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {DIGEST_SHA3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {DIGEST_SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {DIGEST_SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(crypto_digest_algorithm_get_name(c.alg)) + " of \"" + c.msg + "\"");
    EXPECT_EQ(hex_of(oneshot(c.alg, c.msg)), c.hex);
    // The running form, fed one byte at a time, agrees.
    crypto_digest_t *d = new_running(c.alg);
    // For the empty message the loop body does not run, so the value read below is that of a
    // freshly created object.
    for (char ch : c.msg)
      crypto_digest_add_bytes(d, &ch, 1);
    EXPECT_EQ(hex_of(running_value(d, crypto_digest_algorithm_get_length(c.alg))), c.hex);
    crypto_digest_free(d);
    // The free form also clears the caller's variable, which guards against using the stale
    // pointer later.
    EXPECT_EQ(d, nullptr);
  }
}

TEST(Digest, CommonDigests)
{
  common_digests_t ds;
  // The fill makes the padding visible: SHA-1 gives 20 bytes in a 32-byte slot, and the 12 zero
  // bytes expected after them must have been written by the call, not left over.
  memset(&ds, 0xff, sizeof(ds));
  ASSERT_EQ(0, crypto_common_digests(&ds, "", 0));
  EXPECT_EQ(hex_of(ds.d[DIGEST_SHA1], 32),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709000000000000000000000000");
  EXPECT_EQ(hex_of(ds.d[DIGEST_SHA256], 32),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Values outside the table are checked, so every int must be a value of the type.
static_assert(std::is_same_v<std::underlying_type_t<digest_algorithm_t>, int>);

TEST(Digest, AlgorithmNames)
{
  // Parsing is exact: a change of case, an underscore for the hyphen, a trailing blank or a mere
  // prefix of a name gives -1.
  struct {
    const char *name;
    int alg;
  } cases[] = {
    {"sha1", DIGEST_SHA1},         {"sha256", DIGEST_SHA256},     {"sha512", DIGEST_SHA512},
    {"sha3-256", DIGEST_SHA3_256}, {"sha3-512", DIGEST_SHA3_512}, {"SHA3-256", -1},
    {"sha3_256", -1},              {"sha3-256 ", -1},             {"sha", -1},
    {"", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(crypto_digest_algorithm_parse_name(c.name), c.alg) << c.name;
    if (c.alg >= 0) {
      EXPECT_STREQ(crypto_digest_algorithm_get_name(digest_algorithm_t(c.alg)), c.name);
    }
  }
  // The name lookup answers a value outside the table with a placeholder, while the length lookup
  // further down stops the process.
  for (int bad : {5, 9, -1})
    EXPECT_STREQ(crypto_digest_algorithm_get_name(digest_algorithm_t(bad)), "??unknown_digest??");
  EXPECT_DEATH(crypto_digest_algorithm_get_length(digest_algorithm_t(5)), "Unknown digest");
}

// Reading mid-stream leaves the object running; a checkpoint restored after a
// block makes the digest as if the block had never been absorbed.
TEST(Digest, RunningReadsAndCheckpoints)
{
  for (auto alg : kAll) {
    SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
    const size_t n = crypto_digest_algorithm_get_length(alg);
    crypto_digest_t *d = new_running(alg);
    crypto_digest_add_bytes(d, "ab", 2);
    EXPECT_EQ(running_value(d, n), oneshot(alg, "ab"));
    // The second read catches an implementation that finalises the object itself instead of a
    // copy: it would return something else here.
    EXPECT_EQ(running_value(d, n), oneshot(alg, "ab"));
    EXPECT_EQ(running_value(d, 20), oneshot(alg, "ab").substr(0, 20));
    char untouched = 'x';
    // A length of zero must write nothing; with a one-byte buffer a single stray byte would show.
    crypto_digest_get_digest(d, &untouched, 0);
    EXPECT_EQ(untouched, 'x');

    crypto_digest_checkpoint_t cp;
    // The checkpoint and the duplicate are both taken while d has absorbed "ab". d then goes on to
    // "ab" + kLong, returns to "ab" through the checkpoint, and becomes "abc" with one more byte.
    crypto_digest_checkpoint(&cp, d);
    crypto_digest_t *copy = crypto_digest_dup(d);
    crypto_digest_add_bytes(d, kLong.data(), kLong.size());
    EXPECT_EQ(running_value(d, n), oneshot(alg, "ab" + kLong));
    crypto_digest_restore(d, &cp);
    crypto_digest_add_bytes(d, "c", 1);
    EXPECT_EQ(running_value(d, n), oneshot(alg, "abc"));

    // The copy is independent; assign brings it level with d.
    EXPECT_EQ(running_value(copy, n), oneshot(alg, "ab"));
    // Assigning overwrites the state of a live object of the same algorithm, so the copy moves
    // from "ab" to "abc" without being freed first.
    crypto_digest_assign(copy, d);
    EXPECT_EQ(running_value(copy, n), oneshot(alg, "abc"));
    crypto_digest_free(copy);
    crypto_digest_free(d);
  }
  crypto_digest_free_(nullptr);
}

TEST(Digest, ContractBreachesAreFatal)
{
  // The patterns are regular expressions matched against the text of the failed assertion, hence
  // the escaped bars and parentheses. Rewording an asserted condition means updating its pattern
  // here.
  EXPECT_DEATH((void)crypto_digest256_new(DIGEST_SHA1),
               "algorithm == DIGEST_SHA256 \\|\\| algorithm == DIGEST_SHA3_256");
  EXPECT_DEATH((void)crypto_digest512_new(DIGEST_SHA3_256),
               "algorithm == DIGEST_SHA512 \\|\\| algorithm == DIGEST_SHA3_512");
  char out[64];
  EXPECT_DEATH((void)crypto_digest256(out, "", 0, DIGEST_SHA512), "algorithm == DIGEST_SHA256");
  // A null message is refused even when its length is zero; callers with nothing to hash must
  // still pass a pointer.
  EXPECT_DEATH((void)crypto_digest(out, nullptr, 0), "m");

  crypto_digest_t *sha1 = crypto_digest_new();
  crypto_digest_t *sha256 = crypto_digest256_new(DIGEST_SHA256);
  crypto_digest_t *sha512 = crypto_digest512_new(DIGEST_SHA512);
  // 21 is one byte more than a SHA-1 digest holds.
  EXPECT_DEATH(crypto_digest_get_digest(sha1, out, 21),
               "out_len <= crypto_digest_algorithm_get_length\\(digest->algorithm\\)");
  EXPECT_DEATH(crypto_digest_assign(sha1, sha256), "into->algorithm == from->algorithm");
  // Restoring a larger state into a smaller object would overrun it.
  crypto_digest_checkpoint_t cp;
  crypto_digest_checkpoint(&cp, sha512);
  EXPECT_DEATH(crypto_digest_restore(sha1, &cp), "saved == digest->algorithm");

  // A corrupted object stops the process instead of giving a wrong digest,
  // whatever int it holds.
  for (int bad : {7, 9, -1, 1000}) {
    // Overwrites the start of the object, which works because the algorithm is stored there as an
    // int; moving that member would make this corrupt something else.
    memcpy(static_cast<void *>(sha256), &bad, sizeof(bad));
    EXPECT_DEATH(crypto_digest_add_bytes(sha256, "x", 1),
                 "unknown algorithm " + std::to_string(bad) + "\\.");
    EXPECT_DEATH(crypto_digest_get_digest(sha256, out, 1), "Unknown digest algorithm");
  }
  // The valid algorithm goes back in before the object is freed below.
  int good = DIGEST_SHA256;
  memcpy(static_cast<void *>(sha256), &good, sizeof(good));

  crypto_digest_free(sha1);
  crypto_digest_free(sha256);
  crypto_digest_free(sha512);
}

TEST(Digest, SmartlistDigests)
{
  smartlist_t *sl = smartlist_new();
  // The list stores plain pointers, so the literals need the const cast; smartlist_free releases
  // the list and not its elements.
  smartlist_add(sl, const_cast<char *>("a"));
  smartlist_add(sl, const_cast<char *>("bc"));
  for (auto alg : kAll) {
    const size_t n = crypto_digest_algorithm_get_length(alg);
    char out[DIGEST512_LEN];
    // Elements are joined without separators: prefix "x", then "a" and "bc", then suffix "y" hash
    // as "xabcy". The second call has no suffix and shows that a short output is a prefix of the
    // full digest.
    crypto_digest_smartlist_prefix(out, n, "x", sl, "y", alg);
    EXPECT_EQ(std::string(out, n), oneshot(alg, "xabcy"));
    crypto_digest_smartlist(out, 10, sl, nullptr, alg);
    EXPECT_EQ(std::string(out, 10), oneshot(alg, "abc").substr(0, 10));
  }
  smartlist_free(sl);
}

TEST(Hmac, Rfc4231)
{
  // The key is the 25 bytes 0x01 to 0x19.
  std::string k4;
  for (int i = 1; i <= 25; ++i)
    k4 += char(i);
  struct {
    std::string key, data;
    const char *hex;
  } cases[] = {
    {repeat('\x0b', 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {repeat('\xaa', 20), repeat('\xdd', 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {k4, repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {repeat('\xaa', 131),
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int tc = 1;
  for (const auto &c : cases) {
    char out[DIGEST256_LEN];
    crypto_hmac_sha256(out, c.key.data(), c.key.size(), c.data.data(), c.data.size());
    std::string h = hex_of(out, sizeof(out));
    // Only as many digits as the vector has are compared, because the truncated one gives 32 hex
    // digits, 16 bytes of the 32 computed.
    EXPECT_EQ(h.substr(0, strlen(c.hex)), c.hex) << "test case " << tc;
    ++tc;
  }
  // An empty key is a key of zero bytes, not an error.
  char a[DIGEST256_LEN], b[DIGEST256_LEN];
  crypto_hmac_sha256(a, nullptr, 0, "m", 1);
  crypto_hmac_sha256(b, "", 0, "m", 1);
  EXPECT_EQ(hex_of(a, 32), hex_of(b, 32));
}

TEST(MacSha3, LengthPrefixedKey)
{
  struct {
    std::string key, msg;
  } cases[] = {{"", "hello"}, {"k", ""}, {repeat('K', 300), "message"}};
  for (const auto &c : cases) {
    // Rebuilds the expected hash input: the key length as 8 big-endian bytes, the key, then the
    // message. A 300-byte key gives six zero bytes, then 0x01 0x2c. The widening to 64 bits keeps
    // the shift by 56 defined where size_t has 32 bits.
    std::string in;
    for (int i = 7; i >= 0; --i)
      in += char(uint64_t(c.key.size()) >> (8 * i));
    in += c.key + c.msg;
    uint8_t mac[DIGEST256_LEN];
    crypto_mac_sha3_256(mac, sizeof(mac), reinterpret_cast<const uint8_t *>(c.key.data()),
                        c.key.size(), reinterpret_cast<const uint8_t *>(c.msg.data()),
                        c.msg.size());
    EXPECT_EQ(hex_of(mac, 32), hex_of(oneshot(DIGEST_SHA3_256, in)));
    // Holds for the empty key too, since its eight zero length bytes are still hashed before the
    // message.
    EXPECT_NE(hex_of(mac, 32), hex_of(oneshot(DIGEST_SHA3_256, c.msg)));
    uint8_t short_mac[16];
    crypto_mac_sha3_256(short_mac, sizeof(short_mac),
                        reinterpret_cast<const uint8_t *>(c.key.data()), c.key.size(),
                        reinterpret_cast<const uint8_t *>(c.msg.data()), c.msg.size());
    // The output length is not mixed into the hash, so a short MAC is simply the start of the long
    // one.
    EXPECT_EQ(hex_of(short_mac, 16), hex_of(mac, 16));
  }
}

TEST(Xof, SqueezeInPiecesContinuesTheStream)
{
  const uint8_t msg[] = {'a', 'b', 'c'};
  crypto_xof_t *whole = crypto_xof_new();
  crypto_xof_t *pieces = crypto_xof_new();
  crypto_xof_add_bytes(whole, msg, 3);
  // Neither the split on input, 1 + 2 bytes, nor the one on output, 10 + 22 bytes, may change the
  // stream.
  crypto_xof_add_bytes(pieces, msg, 1);
  crypto_xof_add_bytes(pieces, msg + 1, 2);
  uint8_t a[32], b[32];
  crypto_xof_squeeze_bytes(whole, a, 32);
  crypto_xof_squeeze_bytes(pieces, b, 10);
  crypto_xof_squeeze_bytes(pieces, b + 10, 22);
  EXPECT_EQ(hex_of(a, 32), "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739");
  EXPECT_EQ(hex_of(b, 32), hex_of(a, 32));
  // Squeezing ends the input phase for good: adding bytes afterwards is fatal.
  EXPECT_DEATH(crypto_xof_add_bytes(pieces, msg, 1), "i == 0");
  crypto_xof_free(whole);
  crypto_xof_free(pieces);
  EXPECT_EQ(pieces, nullptr);
  crypto_xof_free_(nullptr);
}
