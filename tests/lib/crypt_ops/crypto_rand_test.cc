/*
 * Tests the random number code at three levels: gathering entropy from the system, the general
 * generator, and the ranges, list and hostname helpers built on it. The entropy tests swap in
 * scripted sources through a table of function pointers and then compare the calls made and the
 * messages logged with what was expected. Distribution tests draw many values and put a chi-square
 * bound on the bucket counts, set so high that a level generator practically never fails. The
 * script, the captured log and the getrandom_works flag are global, so the fixture resets them
 * around its tests.
 */
#include "lib/crypt_ops/crypto_rand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_rand_internal.h"
#include "lib/intmath/weakrng.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Chi-square over equally likely buckets.
double chi_square(const std::vector<long> &counts)
{
  long total = 0;
  for (long c : counts)
    total += c;
  // Every bucket is expected to hold the same share. The result has one degree of freedom fewer
  // than there are buckets, which decides the bound to compare with.
  double expected = double(total) / counts.size();
  double chi = 0;
  for (long c : counts)
    chi += (c - expected) * (c - expected) / expected;
  return chi;
}

// Upper 1e-7 points for 2, 4 and 6 degrees of freedom.
constexpr double kChi2Df2 = 32.24, kChi2Df4 = 38.24, kChi2Df6 = 43.34;

// A scripted entropy source: what getrandom answers, and which device names
// open to which files.
struct FakeEntropy {
  // All state is static because the library takes plain function pointers, which cannot carry an
  // object.
  static inline int getrandom_calls = 0;
  static inline std::vector<int> errors; // consumed one per call; then success
  static inline uint8_t fill = 0x5a;
  static inline std::map<std::string, std::string> files; // name -> contents
  static inline std::vector<std::string> opened;
  static inline std::string dir;

  static long getrandom_fn(void *buf, size_t len, unsigned)
  {
    ++getrandom_calls;
    // Errors are used up from the front, one per call; when the list is empty the call succeeds
    // and fills the whole buffer.
    if (!errors.empty()) {
      errno = errors.front();
      errors.erase(errors.begin());
      return -1;
    }
    memset(buf, fill, len);
    return long(len);
  }
  static int open_fn(const char *path, int flags)
  {
    // Recorded before the lookup, so that failed attempts show up in the order of trial as well.
    opened.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) {
      errno = ENOENT;
      return -1;
    }
    // Made on the first successful lookup, so tests that open no file leave nothing on disk.
    if (dir.empty()) {
      char tmpl[] = "/tmp/zub-entropy-XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
    }
    // opened grows with every call, so the number gives each open a file of its own, even for the
    // same device name.
    std::string real = dir + "/f" + std::to_string(opened.size());
    int fd = open(real.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(fd, it->second.data(), it->second.size()), ssize_t(it->second.size()));
    close(fd);
    // Opened again with the caller's own flags, so that reading starts at offset 0 and ends where
    // the scripted contents end.
    return open(real.c_str(), flags);
  }
};

const crypto_entropy_sources_t kFake = {FakeEntropy::getrandom_fn, FakeEntropy::open_fn};

// Notices and warnings of the crypto domain, as logged.
std::vector<std::string> crypto_log;
// Logging callback; other domains are dropped so that unrelated messages cannot affect the counts.
void capture_log(int, log_domain_mask_t domain, const char *msg)
{
  if (domain & LD_CRYPTO)
    crypto_log.push_back(msg);
}

int count_logged(const std::string &text)
{
  int n = 0;
  // Counts messages that contain the text; a message in which it occurs twice still counts once.
  for (const auto &m : crypto_log)
    n += m.find(text) != std::string::npos;
  return n;
}

class StrongEntropy : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The callback stays registered for the life of the process; adding it for each test would
    // record every message several times.
    static bool sink_added = false;
    if (!sink_added) {
      log_severity_list_t sev{};
      for (int level = LOG_ERR; level <= LOG_NOTICE; ++level)
        sev.masks[SEVERITY_MASK_IDX(level)] = LD_ALL_DOMAINS;
      add_callback_log(&sev, capture_log);
      sink_added = true;
    }
    crypto_log.clear();
    // Cleared here and not in reset(), which a test may call halfway through: the directory name
    // would be lost and TearDown could not remove it.
    FakeEntropy::dir.clear();
    reset();
    crypto_rand_set_entropy_sources(&kFake);
  }
  // Returns the script to a source that answers at once with 0x5a bytes and has no device files.
  static void reset()
  {
    FakeEntropy::getrandom_calls = 0;
    FakeEntropy::errors.clear();
    FakeEntropy::fill = 0x5a;
    FakeEntropy::files.clear();
    FakeEntropy::opened.clear();
    getrandom_works = true;
  }
  void TearDown() override
  {
    // The sources are process-wide; left in place, the fakes would go on feeding later tests fixed
    // bytes.
    crypto_rand_set_entropy_sources(nullptr);
    getrandom_works = true;
    if (!FakeEntropy::dir.empty()) {
      std::string cmd = "rm -rf " + FakeEntropy::dir;
      EXPECT_EQ(0, system(cmd.c_str()));
    }
  }
};

} // namespace

TEST_F(StrongEntropy, GetrandomRetriesInterruptions)
{
  FakeEntropy::errors = {EINTR, EINTR};
  uint8_t buf[32];
  ASSERT_EQ(0, crypto_strongest_rand_raw(buf, sizeof(buf)));
  // Two interrupted calls and the one that succeeds.
  EXPECT_EQ(FakeEntropy::getrandom_calls, 3);
  EXPECT_EQ(buf[0], 0x5a);
  EXPECT_TRUE(getrandom_works);
  EXPECT_TRUE(FakeEntropy::opened.empty());
}

// A kernel without the call is asked once; later draws go to the files.
TEST_F(StrongEntropy, MissingGetrandomFallsBackForGood)
{
  for (int err : {ENOSYS, EPERM}) {
    // Both errors switch getrandom_works off, so it has to be turned on again for the second
    // round.
    reset();
    FakeEntropy::errors = {err};
    // /dev/srandom is left out, so the search has to go on to the second name.
    FakeEntropy::files["/dev/urandom"] = std::string(64, '\x42');
    uint8_t buf[32];
    ASSERT_EQ(0, crypto_strongest_rand_raw(buf, sizeof(buf)));
    EXPECT_EQ(buf[31], 0x42);
    EXPECT_FALSE(getrandom_works);
    ASSERT_EQ(0, crypto_strongest_rand_raw(buf, sizeof(buf)));
    // Still 1 after two draws: the second went straight to the files.
    EXPECT_EQ(FakeEntropy::getrandom_calls, 1);
    if (err == ENOSYS) {
      EXPECT_EQ(1, count_logged("Can't get entropy from getrandom(). You are running a version"));
    } else {
      EXPECT_EQ(1, count_logged("Can't get entropy from getrandom(): Operation not permitted. "
                                "Trying fallback method instead."));
    }
    crypto_log.clear();
    // Two draws, each trying /dev/srandom first; failing to open a file is not remembered.
    EXPECT_EQ(FakeEntropy::opened,
              (std::vector<std::string>{"/dev/srandom", "/dev/urandom", "/dev/srandom",
                                        "/dev/urandom"}));
  }
}

TEST_F(StrongEntropy, ShortReadFailsWithoutTryingOtherFiles)
{
  // Skips the system call, so the files are the first thing tried.
  getrandom_works = false;
  // 10 bytes for a 32-byte request. The file opens, so its short read ends the search although
  // /dev/urandom could have supplied enough.
  FakeEntropy::files["/dev/srandom"] = std::string(10, '\x42');
  FakeEntropy::files["/dev/urandom"] = std::string(64, '\x42');
  uint8_t buf[32];
  EXPECT_EQ(-1, crypto_strongest_rand_raw(buf, sizeof(buf)));
  EXPECT_EQ(FakeEntropy::opened, std::vector<std::string>{"/dev/srandom"});
  EXPECT_EQ(1, count_logged("Error reading from entropy source /dev/srandom (read only 10 bytes)."));
  EXPECT_EQ(1, count_logged("Cannot get strong entropy: no entropy source found."));
}

TEST_F(StrongEntropy, NoSourceAtAll)
{
  FakeEntropy::errors = {ENOSYS};
  uint8_t buf[16];
  EXPECT_EQ(-1, crypto_strongest_rand_raw(buf, sizeof(buf)));
  // The full search order, each name tried once.
  EXPECT_EQ(FakeEntropy::opened,
            (std::vector<std::string>{"/dev/srandom", "/dev/urandom", "/dev/random"}));
}

TEST_F(StrongEntropy, AllZeroBufferIsAskedThreeTimes)
{
  // The call reports success but delivers zeros, which are treated as a broken source and not as a
  // rare draw.
  FakeEntropy::fill = 0;
  uint8_t buf[16];
  EXPECT_EQ(-1, crypto_strongest_rand_raw(buf, sizeof(buf)));
  EXPECT_EQ(FakeEntropy::getrandom_calls, 3);
  EXPECT_EQ(1, count_logged("Strong OS entropy returned all zero buffer."));
}

TEST_F(StrongEntropy, StrongestRandStopsWithoutEntropy)
{
  FakeEntropy::fill = 0;
  uint8_t buf[8];
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
  // program.
  EXPECT_DEATH(crypto_strongest_rand(buf, sizeof(buf)), "Failed to load strong entropy");
}

TEST(StrongestRand, FillsExactlyTheRequest)
{
  // Sizes on both sides of the 64-byte block: nothing, part of a block, one below, exactly one,
  // and several with a partial last one.
  for (size_t len : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(100), size_t(200)}) {
    // 16 guard bytes behind the request; any change to their 0xee fill means that the function
    // wrote too far.
    std::vector<uint8_t> buf(len + 16, 0xee);
    crypto_strongest_rand(buf.data(), len);
    for (size_t i = len; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xee) << len;
    // Shorter outputs could be equal by chance; for 16 bytes the odds are 1 in 2^128.
    if (len >= 16) {
      // Two different blocks: each 64 bytes come from a fresh digest.
      std::vector<uint8_t> again(len);
      crypto_strongest_rand(again.data(), len);
      EXPECT_NE(0, memcmp(buf.data(), again.data(), len));
    }
  }
  EXPECT_DEATH(crypto_strongest_rand(nullptr, 1), "out");
}

TEST(CryptoRand, LibraryGenerator)
{
  EXPECT_EQ(0, crypto_seed_rng());
  EXPECT_EQ(0, crypto_force_rand_ssleay());
  char a[32], b[32];
  crypto_rand(a, sizeof(a));
  crypto_rand(b, sizeof(b));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  // A null buffer is accepted as long as nothing is to be written.
  crypto_rand(nullptr, 0);
  EXPECT_DEATH(crypto_rand(nullptr, 1), "to");
  // The buffer has just 32 bytes, so the limit has to be checked before any byte is written.
  EXPECT_DEATH(crypto_rand(a, size_t(INT_MAX)), "n < INT_MAX");
}

TEST(CryptoRand, RangeBounds)
{
  for (int i = 0; i < 100; ++i) {
    // The upper bound is exclusive, so a maximum of 1 leaves 0 as the single answer.
    EXPECT_EQ(0, crypto_rand_int(1));
    EXPECT_EQ(5, crypto_rand_int_range(5, 6));
    // 2^31 is the largest maximum allowed: results reach INT_MAX and still fit in an int.
    int v = crypto_rand_int(0x80000000u);
    EXPECT_GE(v, 0);
    // Two values at the very top of the type, where careless arithmetic on the bounds would
    // overflow.
    uint64_t u = crypto_rand_uint64_range(UINT64_MAX - 3, UINT64_MAX - 1);
    EXPECT_TRUE(u == UINT64_MAX - 3 || u == UINT64_MAX - 2);
    // Negative times must work too: -10 is included and -8 is not.
    time_t t = crypto_rand_time_range(-10, -8);
    EXPECT_TRUE(t == -10 || t == -9);
    double d = crypto_rand_double();
    EXPECT_TRUE(d >= 0.0 && d < 1.0);
  }
  EXPECT_DEATH(crypto_rand_int(0), "max > 0");
  EXPECT_DEATH(crypto_rand_int(0x80000001u), "max <= \\(\\(unsigned int\\)INT_MAX\\)\\+1");
  EXPECT_DEATH(crypto_rand_uint64(0), "max > 0");
  EXPECT_DEATH(crypto_rand_uint64(UINT64_MAX), "max < UINT64_MAX");
  EXPECT_DEATH(crypto_rand_int_range(3, 3), "min < max");
  // The maximum is unsigned, but the result is an int, so this function has the tighter limit of
  // INT_MAX.
  EXPECT_DEATH(crypto_rand_int_range(0, 0x80000000u), "max <= INT_MAX");
  EXPECT_DEATH(crypto_rand_uint64_range(4, 2), "min < max");
  EXPECT_DEATH(crypto_rand_time_range(5, 5), "min < max");
}

// A plain modulo of a draw would favour the low part of these ranges
// (3/8 against 2/8 for the top third); rejection keeps them level.
TEST(CryptoRand, UnbiasedRanges)
{
  const int n = 30000;
  {
    // 2^32 is twice this maximum plus 0x40000000, so a modulo would reach the lower two thirds
    // three times and the top third twice. 30000 draws would then give about 11250, 11250 and
    // 7500, a chi-square near 937 against the bound of 32.24.
    const unsigned max = 0x60000000u;
    std::vector<long> thirds(3);
    for (int i = 0; i < n; ++i)
      ++thirds[unsigned(crypto_rand_int(max)) / (max / 3)];
    EXPECT_LT(chi_square(thirds), kChi2Df2);
  }
  {
    // The same proportions for 64-bit draws.
    const uint64_t max = 0x6000000000000000ull;
    std::vector<long> thirds(3);
    for (int i = 0; i < n; ++i)
      ++thirds[crypto_rand_uint64(max) / (max / 3)];
    EXPECT_LT(chi_square(thirds), kChi2Df2);
  }
  {
    // A small maximum that is not a power of two; seven buckets have six degrees of freedom.
    std::vector<long> seven(7);
    for (int i = 0; i < n; ++i)
      ++seven[crypto_rand_int(7)];
    EXPECT_LT(chi_square(seven), kChi2Df6);
  }
  {
    std::vector<long> fifths(5);
    // The index stays below 5 because the double is below 1.0.
    for (int i = 0; i < n; ++i)
      ++fifths[int(crypto_rand_double() * 5)];
    EXPECT_LT(chi_square(fifths), kChi2Df4);
  }
}

TEST(CryptoRand, ChooseAndShuffle)
{
  smartlist_t *sl = smartlist_new();
  // An empty list has nothing to choose, which is answered with null and not with an assertion;
  // shuffling it is harmless.
  EXPECT_EQ(smartlist_choose(sl), nullptr);
  smartlist_shuffle(sl);
  // The list holds pointers to these locals, so elements are compared by address and read back
  // through a cast.
  int items[3] = {0, 1, 2};
  smartlist_add(sl, &items[0]);
  smartlist_shuffle(sl);
  EXPECT_EQ(smartlist_get(sl, 0), &items[0]);
  EXPECT_EQ(smartlist_choose(sl), &items[0]);
  smartlist_add(sl, &items[1]);
  smartlist_add(sl, &items[2]);

  // Every order of three elements is equally likely.
  std::map<std::string, long> orders;
  std::vector<long> chosen(3);
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    // Each round shuffles the order left by the last one; with an even shuffle the starting order
    // has no influence.
    smartlist_shuffle(sl);
    std::string key;
    for (int j = 0; j < 3; ++j)
      key += char('0' + *static_cast<int *>(smartlist_get(sl, j)));
    ++orders[key];
    ++chosen[*static_cast<int *>(smartlist_choose(sl))];
  }
  // An order that never came up would have no bucket and go unnoticed by the chi-square, so all 3!
  // = 6 must be present first.
  ASSERT_EQ(orders.size(), 6u);
  std::vector<long> counts;
  for (auto &kv : orders)
    counts.push_back(kv.second);
  // Six orders have five degrees of freedom; the bound for six is slightly wider and serves here
  // as well.
  EXPECT_LT(chi_square(counts), kChi2Df6);
  EXPECT_LT(chi_square(chosen), kChi2Df2);
  smartlist_free(sl);
}

TEST(CryptoRand, RandomHostnames)
{
  // The lengths count the random part without prefix and suffix. Both limits are capped at 63, so
  // 10 to 100 becomes 10 to 63, and 70 to 100 always gives 63.
  struct {
    int min_len, max_len;
    const char *prefix, *suffix;
    int expect_min, expect_max;
  } cases[] = {
    {8, 20, "www.", ".net", 8, 20},
    {4, 25, "www.", ".com", 4, 25},
    {10, 100, "", "", 10, 63},
    {70, 100, "a.", ".b", 63, 63},
    {1, 1, "", ".onion", 1, 1},
    {0, 0, "x", "y", 0, 0},
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  for (const auto &c : cases) {
    // One slot for each length from 0 to the cap of 63.
    std::vector<bool> seen(64, false);
    for (int i = 0; i < 2000; ++i) {
      char *name = crypto_random_hostname(c.min_len, c.max_len, c.prefix, c.suffix);
      std::string s = name;
      zub_free(name);
      const size_t pl = strlen(c.prefix), sl = strlen(c.suffix);
      // Checked first because the subtractions below are unsigned and would wrap for a shorter
      // name.
      ASSERT_GE(s.size(), pl + sl);
      ASSERT_EQ(s.substr(0, pl), c.prefix);
      ASSERT_EQ(s.substr(s.size() - sl), c.suffix);
      std::string body = s.substr(pl, s.size() - pl - sl);
      ASSERT_GE(int(body.size()), c.expect_min) << s;
      ASSERT_LE(int(body.size()), c.expect_max) << s;
      ASSERT_EQ(body.find_first_not_of(alphabet), std::string::npos) << s;
      seen[body.size()] = true;
    }
    // Every length of a small range turns up.
    if (c.expect_max - c.expect_min <= 21) {
      for (int len = c.expect_min; len <= c.expect_max; ++len)
        EXPECT_TRUE(seen[len]) << c.prefix << " length " << len;
    }
  }
}

TEST(CryptoRand, SeedsWeakGenerator)
{
  zub_weak_rng_t a, b;
  crypto_seed_weak_rng(&a);
  crypto_seed_weak_rng(&b);
  // The state has to stay below 2^31.
  EXPECT_LT(a.state, 1u << 31);
  // Two 31-bit seeds agree by chance once in 2^31.
  EXPECT_NE(a.state, b.state);
}
