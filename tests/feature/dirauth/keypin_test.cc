#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "feature/dirauth/keypin.h"
#include "feature/dirauth/keypin_internal.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Keys made from a number and a tag, so every pair in a test is distinct.
struct Key {
  uint8_t b[32];
};
Key key(char tag, uint32_t n)
{
  Key k;
  memset(k.b, tag, sizeof(k.b));
  memcpy(k.b, &n, sizeof(n));
  return k;
}
const uint8_t *R(uint32_t n)
{
  static thread_local Key k[4];
  static thread_local int i = 0;
  k[i = (i + 1) % 4] = key('r', n);
  return k[i].b;
}
const uint8_t *E(uint32_t n)
{
  static thread_local Key k[4];
  static thread_local int i = 0;
  k[i = (i + 1) % 4] = key('e', n);
  return k[i].b;
}

// The journal line of a pair, without its newline.
std::string line_of(uint32_t r, uint32_t e)
{
  char rsa[BASE64_DIGEST_LEN + 1], ed[BASE64_DIGEST256_LEN + 1];
  digest_to_base64(rsa, reinterpret_cast<const char *>(R(r)));
  digest256_to_base64(ed, reinterpret_cast<const char *>(E(e)));
  return std::string(rsa) + " " + ed;
}

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spew(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class Keypin : public ::testing::Test {
 protected:
  void SetUp() override { keypin_clear(); }
  void TearDown() override
  {
    keypin_close_journal();
    keypin_clear();
  }
  std::string journal() const { return tmp_.path("key-pinning-journal"); }
  TempDir tmp_;
};

TEST_F(Keypin, CheckTable)
{
  EXPECT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_ADDED);
  EXPECT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_FOUND);
  struct {
    const char *name;
    uint32_t r, e;
    int check;
  } const cases[] = {
      {"both pinned to each other", 1, 1, KEYPIN_FOUND},
      {"RSA pinned to another key", 1, 2, KEYPIN_MISMATCH},
      {"Ed25519 pinned to another identity", 2, 1, KEYPIN_MISMATCH},
      {"neither pinned", 2, 2, KEYPIN_NOT_FOUND},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(keypin_check(R(c.r), E(c.e)), c.check) << c.name;
    // A check never pins, and a refused pair is not added either.
    if (c.check == KEYPIN_MISMATCH) {
      EXPECT_EQ(keypin_check_and_add(R(c.r), E(c.e), 0), c.check) << c.name;
    }
  }
  EXPECT_EQ(keypin_check(R(2), E(2)), KEYPIN_NOT_FOUND);
  EXPECT_EQ(keypin_check_lone_rsa(R(1)), KEYPIN_MISMATCH);
  EXPECT_EQ(keypin_check_lone_rsa(R(2)), KEYPIN_NOT_FOUND);
  EXPECT_EQ(keypin_count(), 1);
}

TEST_F(Keypin, ReplacementDropsTheOldPins)
{
  ASSERT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_ADDED);
  ASSERT_EQ(keypin_check_and_add(R(2), E(2), 0), KEYPIN_ADDED);
  // R1 takes E2: both older pins go.
  EXPECT_EQ(keypin_check_and_add(R(1), E(2), 1), KEYPIN_ADDED);
  EXPECT_EQ(keypin_check(R(1), E(1)), KEYPIN_MISMATCH);
  EXPECT_EQ(keypin_check(R(1), E(2)), KEYPIN_FOUND);
  EXPECT_EQ(keypin_check_lone_rsa(R(2)), KEYPIN_NOT_FOUND);
  EXPECT_EQ(keypin_check(R(3), E(1)), KEYPIN_NOT_FOUND);
  EXPECT_EQ(keypin_count(), 1);
}

TEST_F(Keypin, JournalTakesOneLinePerNewPin)
{
  update_approx_time(1767225600);
  ASSERT_EQ(keypin_open_journal(journal().c_str()), 0);
  EXPECT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_ADDED);
  EXPECT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_FOUND);
  EXPECT_EQ(keypin_check_and_add(R(1), E(9), 0), KEYPIN_MISMATCH);
  EXPECT_EQ(keypin_check_and_add(R(2), E(2), 0), KEYPIN_ADDED);
  keypin_close_journal();
  EXPECT_EQ(slurp(journal()), "\n@opened-at 2026-01-01 00:00:00\n" + line_of(1, 1) + "\n" +
                                  line_of(2, 2) + "\n");
  EXPECT_EQ(line_of(1, 1).size(), 71u);
  struct stat st;
  ASSERT_EQ(stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run appends behind what is there, and loads what the first
  // one pinned.
  keypin_clear();
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(keypin_load_journal(journal().c_str()), 0);
  EXPECT_TRUE(logs.contains("Loaded 2 entries from keypin journal. Found 0 corrupt lines "
                            "(ignored), 0 duplicates (harmless), and 0 conflicts (resolved in "
                            "favor or more recent entry)."));
  EXPECT_EQ(keypin_check(R(2), E(2)), KEYPIN_FOUND);
  ASSERT_EQ(keypin_open_journal(journal().c_str()), 0);
  EXPECT_EQ(keypin_check_and_add(R(3), E(3), 0), KEYPIN_ADDED);
  keypin_close_journal();
  EXPECT_EQ(slurp(journal()), "\n@opened-at 2026-01-01 00:00:00\n" + line_of(1, 1) + "\n" +
                                  line_of(2, 2) + "\n\n@opened-at 2026-01-01 00:00:00\n" +
                                  line_of(3, 3) + "\n");
}

// What loading counts, over the kinds of line a journal can hold.
TEST_F(Keypin, LoadCounts)
{
  const std::string good = line_of(1, 1);
  struct Case {
    const char *name;
    std::string text;
    int entries, corrupt, duplicates, conflicts;
  };
  const Case cases[] = {
      {"annotations, comments and blank lines",
       "\n@opened-at 2026-01-01 00:00:00\n# comment\n   \n\t\n" + good + "\n", 1, 0, 0, 0},
      {"70 characters", good.substr(0, 70) + "\n", 0, 1, 0, 0},
      {"72 characters", good + "A\n", 0, 1, 0, 0},
      {"not base64", std::string(27, '*') + " " + std::string(43, 'A') + "\n", 0, 1, 0, 0},
      {"no space between the keys", std::string(71, 'A') + "\n", 0, 1, 0, 0},
      {"last line without newline", line_of(2, 2) + "\n" + good, 2, 0, 0, 0},
      {"the same pin twice", good + "\n" + good + "\n", 2, 0, 1, 0},
      {"a later pin of the same RSA identity", good + "\n" + line_of(1, 2) + "\n", 2, 0, 0, 1},
      {"a later pin of the same Ed25519 key", good + "\n" + line_of(2, 1) + "\n", 2, 0, 0, 1},
      {"a cut line before the next run's newline",
       line_of(2, 2).substr(0, 30) + "\n@opened-at 2026-01-01 00:00:00\n" + good + "\n", 1, 1, 0,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    keypin_clear();
    spew(journal(), c.text);
    LogCapture logs(LOG_INFO);
    ASSERT_EQ(keypin_load_journal(journal().c_str()), 0);
    char want[256];
    snprintf(want, sizeof(want),
             "Loaded %d entries from keypin journal. Found %d corrupt lines (ignored), %d "
             "duplicates (harmless), and %d conflicts",
             c.entries, c.corrupt, c.duplicates, c.conflicts);
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_TRUE(logs.contains(want)) << logs.messages()[0].msg;
    EXPECT_EQ(logs.messages()[0].severity, c.corrupt || c.duplicates ? LOG_NOTICE : LOG_INFO);
  }
  // The later line wins.
  EXPECT_EQ(keypin_check(R(1), E(1)), KEYPIN_FOUND);
  keypin_clear();
  spew(journal(), good + "\n" + line_of(1, 2) + "\n");
  ASSERT_EQ(keypin_load_journal(journal().c_str()), 0);
  EXPECT_EQ(keypin_check(R(1), E(2)), KEYPIN_FOUND);
  EXPECT_EQ(keypin_check(R(1), E(1)), KEYPIN_MISMATCH);
}

TEST_F(Keypin, MissingAndEmptyJournalsLoadAsNoPinsAnUnreadableOneFails)
{
  EXPECT_EQ(keypin_load_journal(journal().c_str()), 0);
  spew(journal(), "");
  EXPECT_EQ(keypin_load_journal(journal().c_str()), 0);
  EXPECT_EQ(keypin_count(), 0);
  const std::string under_a_file = journal() + "/journal";
  EXPECT_EQ(keypin_load_journal(under_a_file.c_str()), -1);
  EXPECT_EQ(keypin_open_journal(under_a_file.c_str()), -1);
  EXPECT_EQ(keypin_journal_fd_for_tests(), -1);
}

TEST_F(Keypin, WriteErrorClosesTheJournalButKeepsThePin)
{
  ASSERT_EQ(keypin_open_journal(journal().c_str()), 0);
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0)
    GTEST_SKIP() << "no /dev/full";
  ASSERT_GE(dup2(full, keypin_journal_fd_for_tests()), 0);
  close(full);
  LogCapture logs(LOG_WARN);
  EXPECT_EQ(keypin_check_and_add(R(1), E(1), 0), KEYPIN_ADDED);
  EXPECT_TRUE(logs.contains("Error while adding a line to the key-pinning journal: "));
  EXPECT_EQ(keypin_journal_fd_for_tests(), -1);
  EXPECT_EQ(keypin_check(R(1), E(1)), KEYPIN_FOUND);
  EXPECT_EQ(keypin_check_and_add(R(2), E(2), 0), KEYPIN_ADDED);
  EXPECT_EQ(logs.messages().size(), 1u);
}

TEST_F(Keypin, ClearFindsNoDiscrepancyInAConsistentSet)
{
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_EQ(keypin_check_and_add(R(i), E(i), 0), KEYPIN_ADDED);
  LogCapture logs(LOG_WARN);
  keypin_clear();
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(keypin_count(), 0);
}

// A child pins pair after pair and reports each one once the call that
// journals it has returned; it is killed at a random moment, a new child
// opens the journal again and goes on, and so on. Every reported pin must
// load; beyond them at most the one being written when the child died.
TEST_F(Keypin, KilledWritersLoseAtMostTheLineBeingWritten)
{
  std::mt19937 rng(20260101);
  uint32_t next = 0;
  std::set<uint32_t> reported;
  for (int round = 0; round < 10; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t first = next;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      if (keypin_open_journal(journal().c_str()) < 0)
        _exit(1);
      for (uint32_t i = first; i < first + 100000; ++i) {
        if (keypin_check_and_add(R(i), E(i), 0) != KEYPIN_ADDED)
          _exit(2);
        if (write(fds[1], &i, sizeof(i)) != sizeof(i))
          _exit(3);
      }
      _exit(0);
    }
    close(fds[1]);
    // Wait for the child's first pin, then kill it within 40 ms.
    uint32_t got;
    ASSERT_EQ(read(fds[0], &got, sizeof(got)), ssize_t(sizeof(got)));
    reported.insert(got);
    usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(rng));
    kill(pid, SIGKILL);
    while (read(fds[0], &got, sizeof(got)) == ssize_t(sizeof(got)))
      reported.insert(got);
    close(fds[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    next = *reported.rbegin() + 2;  // room for the one maybe being written

    keypin_clear();
    LogCapture logs(LOG_INFO);
    ASSERT_EQ(keypin_load_journal(journal().c_str()), 0);
    for (uint32_t i : reported)
      ASSERT_EQ(keypin_check(R(i), E(i)), KEYPIN_FOUND) << "round " << round << " pin " << i;
    EXPECT_LE(size_t(keypin_count()), reported.size() + size_t(round) + 1);
    // Lines never merge: only a cut line can be corrupt, one per run.
    int corrupt = -1;
    for (const auto &m : logs.messages())
      if (sscanf(m.msg.c_str() + m.msg.find("Found "), "Found %d corrupt", &corrupt) == 1)
        break;
    EXPECT_LE(corrupt, round + 1);
    keypin_clear();
  }
}

}  // namespace
