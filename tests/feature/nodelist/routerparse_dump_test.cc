/*
 * Drives the unparseable-descriptor dump store end to end: a test calls dump_desc(), then compares
 * the files on disk, the in-memory FIFO, its running byte total and the log text. The fixture
 * points the global options at a temporary directory with a 1000-byte bound, so sizes in the tests
 * are chosen around that number. Tests call routerparse_init() themselves, because some must first
 * plant files or change options that it will see.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/config/config.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Rebuilds the file name a dump of this text should get: a 17-character prefix plus the SHA-256
// digest in hex, 64 characters, so 81 in total. Because the name depends on the content alone,
// equal texts map to one file.
std::string dump_name(const std::string &text)
{
  char d[DIGEST256_LEN];
  EXPECT_EQ(crypto_digest256(d, text.data(), text.size(), DIGEST_SHA256), 0);
  char hex[BASE16_BUFSIZE(DIGEST256_LEN)];
  base16_encode(hex, sizeof(hex), d, sizeof(d));
  return std::string("unparseable-desc.") + hex;
}

class Dump : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The options object is global, so the three fields changed here are saved and put back in
    // TearDown(). DataDirectory gets a heap copy of its own, as TearDown() releases it with
    // zub_free().
    or_options_t *o = get_options_mutable();
    saved_datadir_ = o->DataDirectory;
    saved_bound_ = o->MaxUnparseableDescSizeToLog;
    saved_sandbox_ = o->Sandbox;
    o->DataDirectory = zub_strdup(tmp_.root().c_str());
    o->MaxUnparseableDescSizeToLog = 1000;
    o->Sandbox = 0;
    dir_ = tmp_.path("unparseable-descs");
  }
  void TearDown() override
  {
    // Runs while the options still describe this test's directory, before the path is freed and
    // the old values return.
    routerparse_free_all();
    or_options_t *o = get_options_mutable();
    zub_free(o->DataDirectory);
    o->DataDirectory = saved_datadir_;
    o->MaxUnparseableDescSizeToLog = saved_bound_;
    o->Sandbox = saved_sandbox_;
  }
  // Passing an error code makes a missing directory yield an empty set instead of an exception, so
  // tests can call this before anything has been dumped.
  std::set<std::string> files() const
  {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir_, ec))
      out.insert(e.path().filename().string());
    return out;
  }
  // Plants a file as if an earlier run had left it. An mtime of 0 leaves the time of writing in
  // place; other values are set explicitly so that age order does not depend on how fast the test
  // runs.
  void write_file(const std::string &name, const std::string &content, time_t mtime = 0)
  {
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    if (mtime) {
      struct utimbuf t = {mtime, mtime};
      utime((dir_ + "/" + name).c_str(), &t);
    }
  }
  // Index 0 is the oldest entry and the last index the newest. The stored path is cut down to its
  // final component so it can be compared with dump_name().
  static std::string entry_name(int i)
  {
    auto *e = static_cast<const dumped_desc_t *>(smartlist_get(dump_desc_fifo_entries_(), i));
    return std::filesystem::path(e->filename).filename().string();
  }
  static int n_entries() { return smartlist_len(dump_desc_fifo_entries_()); }

  TempDir tmp_;
  std::string dir_;
  char *saved_datadir_ = nullptr;
  uint64_t saved_bound_ = 0;
  int saved_sandbox_ = 0;
};

TEST_F(Dump, DedupeKeepsOneFileAndMovesItNewest)
{
  routerparse_init();
  const std::string a(100, 'a'), b(50, 'b');
  LogCapture logs;
  dump_desc(a.c_str(), "router descriptor");
  dump_desc(b.c_str(), "extra-info descriptor");
  dump_desc(a.c_str(), "router descriptor");
  EXPECT_EQ(files(), (std::set<std::string>{dump_name(a), dump_name(b)}));
  ASSERT_EQ(n_entries(), 2);
  EXPECT_EQ(entry_name(0), dump_name(b));
  EXPECT_EQ(entry_name(1), dump_name(a));
  // The repeated dump adds no bytes: 100 + 50 = 150, not 250.
  EXPECT_EQ(dump_desc_fifo_total_len_(), 150u);
  EXPECT_TRUE(logs.contains("one with that hash has already been dumped."));
  EXPECT_TRUE(logs.contains("See file " + dir_ + "/" + dump_name(a) + " in data directory"));

  std::ifstream in(dir_ + "/" + dump_name(a), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, a);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Sizes straddle the 1000-byte bound: 600 + 500 = 1100 is too much, so the 600-byte dump goes and
// 500 bytes remain.
TEST_F(Dump, EvictsOldestUnderTheBound)
{
  routerparse_init();
  const std::string first(600, 'x'), second(500, 'y'), huge(1001, 'z'), exact(1000, 'w');
  LogCapture logs;
  dump_desc(first.c_str(), "router descriptor");
  dump_desc(second.c_str(), "router descriptor");
  EXPECT_EQ(files(), std::set<std::string>{dump_name(second)});
  EXPECT_EQ(dump_desc_fifo_total_len_(), 500u);
  EXPECT_TRUE(logs.contains("Deleting old unparseable descriptor dump " + dir_ + "/" +
                            dump_name(first) + " due to space limits"));

  // At 1001 bytes this text could not fit even in an empty store. It has to be refused before
  // eviction starts, or the 500-byte dump would be lost for nothing.
  dump_desc(huge.c_str(), "v3 networkstatus");
  EXPECT_EQ(files(), std::set<std::string>{dump_name(second)});
  EXPECT_TRUE(logs.contains("exceeds maximum log size all by itself."));

  // Exactly 1000 bytes is still allowed, but only alone: 500 + 1000 exceeds the bound, so the
  // older dump is evicted first.
  dump_desc(exact.c_str(), "v3 networkstatus");
  EXPECT_EQ(files(), std::set<std::string>{dump_name(exact)});
  EXPECT_EQ(dump_desc_fifo_total_len_(), 1000u);
  EXPECT_EQ(n_entries(), 1);
}

TEST_F(Dump, NothingWithSandbox)
{
  // Set before routerparse_init(), so that neither initialisation nor the dump creates the
  // directory. TearDown() restores the saved value.
  get_options_mutable()->Sandbox = 1;
  routerparse_init();
  LogCapture logs;
  dump_desc("garbage\n", "router descriptor");
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_EQ(n_entries(), 0);
  EXPECT_TRUE(logs.contains("Descriptor not dumped because the sandbox is configured"));
}

// The directory check is remembered; a later dump without a data directory
// must not fall back to a path from the file-system root.
TEST_F(Dump, NothingOnceTheDataDirectoryIsGone)
{
  routerparse_init();
  dump_desc("first\n", "router descriptor");
  ASSERT_EQ(n_entries(), 1);
  or_options_t *o = get_options_mutable();
  // Keeps hold of the fixture's heap copy while the option is null; it must be put back before
  // TearDown(), which frees whatever DataDirectory then points to.
  char *kept = o->DataDirectory;
  o->DataDirectory = nullptr;
  const std::string lost = "second with no data directory\n";
  LogCapture logs;
  dump_desc(lost.c_str(), "router descriptor");
  o->DataDirectory = kept;
  // With an empty prefix the dump would land directly under the root, so that is the path checked
  // for.
  EXPECT_FALSE(std::filesystem::exists("/" + dump_name(lost)));
  EXPECT_EQ(n_entries(), 1);
  EXPECT_TRUE(logs.contains("problem creating the unparseable-descs subdirectory"));
}

TEST_F(Dump, ReloadKeepsGoodDumpsOnly)
{
  const std::string older = "older document\n", newer = "newer document\n", edited = "edited\n";
  // The newer file is written first, so the expected order, older at index 0, can only come from
  // the modification times and not from the order of creation.
  write_file(dump_name(newer), newer, 2000000000);
  write_file(dump_name(older), older, 1000000000);
  // The name is a well-formed digest name, but of the text without the final exclamation mark, so
  // only hashing the content reveals the mismatch.
  write_file(dump_name(edited), edited + "!");
  write_file("stray-file", "x");
  // Cuts the 81-character name to 80; the next file has 82. Both miss the exact length by one.
  write_file(dump_name(older).substr(0, 80), "short name");
  write_file(dump_name(older) + "0", "long name");
  std::string lower = dump_name(newer);
  for (size_t i = strlen("unparseable-desc."); i < lower.size(); ++i)
    lower[i] = char(tolower(lower[i]));
  write_file(lower + "x", newer);

  LogCapture logs;
  routerparse_init();
  EXPECT_EQ(files(), (std::set<std::string>{dump_name(older), dump_name(newer)}));
  ASSERT_EQ(n_entries(), 2);
  EXPECT_EQ(entry_name(0), dump_name(older));
  EXPECT_EQ(entry_name(1), dump_name(newer));
  EXPECT_EQ(dump_desc_fifo_total_len_(), older.size() + newer.size());
  EXPECT_TRUE(logs.contains("Removing unrecognized filename \"stray-file\""));
  EXPECT_TRUE(logs.contains("didn't match its filename; removing it"));
  EXPECT_TRUE(logs.contains("Reloaded unparseable descriptor dump FIFO with 2 dump(s) totaling "));
}

TEST_F(Dump, LoweredBoundTrimsReloadedStore)
{
  const std::string a(450, 'a'), b(450, 'b'), c(100, 'c');
  write_file(dump_name(a), a, 1000000000);
  write_file(dump_name(b), b, 1000000001);
  // Lowered before the reload, while the two planted files already hold 900 bytes.
  get_options_mutable()->MaxUnparseableDescSizeToLog = 500;
  routerparse_init();
  EXPECT_EQ(dump_desc_fifo_total_len_(), 900u);  // not applied at reload
  // One dump may evict several entries: 900 + 100 is over 500, dropping the oldest leaves 550,
  // still over, and dropping the second leaves 100.
  dump_desc(c.c_str(), "routerstatus entry");
  EXPECT_EQ(files(), std::set<std::string>{dump_name(c)});
  EXPECT_EQ(dump_desc_fifo_total_len_(), 100u);
}

TEST_F(Dump, FailedWriteRecordsNothing)
{
  routerparse_init();
  const std::string text = "cannot be written\n";
  // A directory in the way of the dump file makes the write fail.
  std::filesystem::create_directories(dir_ + "/" + dump_name(text));
  // create_directories() leaves the mode to the umask, so it is set to the 0700 that the store's
  // own directory has.
  chmod(dir_.c_str(), 0700);
  LogCapture logs;
  dump_desc(text.c_str(), "authority cert");
  // Neither the entry list nor the byte total may count a dump that never reached the disk, or
  // later evictions would work from a wrong sum.
  EXPECT_EQ(n_entries(), 0);
  EXPECT_EQ(dump_desc_fifo_total_len_(), 0u);
  EXPECT_TRUE(logs.contains("Descriptor not dumped because writing"));
  EXPECT_FALSE(logs.contains("See file"));
}

TEST_F(Dump, DirectoryProblemDisablesDumps)
{
  // A regular file occupies the directory's path, so the directory cannot be created during
  // initialisation.
  std::ofstream(dir_) << "a file where the directory should be";
  LogCapture logs;
  routerparse_init();
  EXPECT_TRUE(logs.contains("descriptor dump directory " + dir_) ||
              logs.contains("Descriptor dump directory " + dir_));
  dump_desc("some text\n", "router descriptor");
  EXPECT_EQ(n_entries(), 0);
  EXPECT_TRUE(logs.contains("we had a problem creating the unparseable-descs subdirectory"));
  // The obstructing file must survive: the store gives up on dumping rather than replacing what it
  // finds.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_));
}

}  // namespace
