/*
 * Exercises a directory of numbered files on a real file system, comparing what the storage calls
 * return with the names and bytes found on disk. The tests create a temporary directory, open a
 * record on a path below it, drive the record and free it. Saves go mostly through save(),
 * listings through sorted_names(), and spit() and slurp() reach the files without the record
 * knowing. Four tests also plant look-alike files and check afterwards that they kept their
 * contents. Usage is the sum of file sizes in bytes, so the expected figures follow from the
 * lengths of the saved strings.
 */
#include "lib/fs/storagedir.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/mmap.h"
#include "lib/fs/fs_test_util.h"
#include "lib/sandbox/sandbox.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Copies the names into strings, so the result does not depend on the record's list staying as it
// is, and sorts them so that comparisons do not rest on listing order.
std::vector<std::string> sorted_names(storage_dir_t *d)
{
  std::vector<std::string> v;
  for (const char *s : smartlist_range<const char>(storage_dir_list(d)))
    v.emplace_back(s);
  std::sort(v.begin(), v.end());
  return v;
}

// A failed save comes back as "", which no expected name equals, so the caller's comparison
// reports it. The content passes through c_str(), so it must not hold a NUL. The name is allocated
// by the callee and freed here.
std::string save(storage_dir_t *d, const std::string &content)
{
  char *name = nullptr;
  if (storage_dir_save_string_to_file(d, content.c_str(), 1, &name) < 0)
    return "";
  std::string n = name;
  zub_free(name);
  return n;
}

// Gives a file a known age. Two saves in quick succession may carry the same time stamp, which
// would leave the oldest-first order undecided. A failed assertion here leaves only this helper,
// and the calling test goes on.
void set_mtime(const std::string &path, time_t t)
{
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = t;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(0, utimes(path.c_str(), tv));
}

// Files that are not ours, which nothing here may list, count or remove.
const char *const kForeign[] = {"README", "notes.tmp", "999", "01000", "1000x", "1000.bak",
                                "x1000.tmp"};

// The names are near misses of the record's own: 999 lies just below the first number handed out,
// 01000 has a leading zero, and 1000x and 1000.bak carry a tail. The callers have the directory in
// place before they call this.
void add_foreign_files(const TempDir &dir, const std::string &sub)
{
  for (const char *f : kForeign)
    spit(dir.path(sub + "/" + f), "not ours");
}

// Compares contents and not just existence, so a file that was overwritten or emptied is caught as
// well.
void expect_foreign_files_intact(const TempDir &dir, const std::string &sub)
{
  for (const char *f : kForeign)
    EXPECT_EQ("not ours", slurp(dir.path(sub + "/" + f))) << f;
}

}  // namespace

TEST(StorageDir, NumberedNamesLimitAndReuse)
{
  TempDir dir;
  storage_dir_t *d = storage_dir_new(dir.path("cache").c_str(), 3);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(3, storage_dir_get_max_files(d));
  EXPECT_EQ(0u, storage_dir_get_usage(d));
  EXPECT_EQ("1000", save(d, "a"));
  EXPECT_EQ("1001", save(d, "bb"));
  EXPECT_EQ("1002", save(d, "ccc"));
  // 1 + 2 + 3 bytes from the three saves.
  EXPECT_EQ(6u, storage_dir_get_usage(d));
  // Full: nothing is removed to make room.
  EXPECT_EQ(-1, storage_dir_save_string_to_file(d, "dddd", 1, nullptr));
  EXPECT_EQ((std::vector<std::string>{"1000", "1001", "1002"}), sorted_names(d));

  // Removing "bb" takes 2 from 6. The next save then gets the freed number 1001 instead of
  // counting on to 1003, and its five bytes bring the usage to 9.
  storage_dir_remove_file(d, "1001");
  EXPECT_EQ(4u, storage_dir_get_usage(d));
  EXPECT_EQ("1001", save(d, "eeeee"));
  EXPECT_EQ(9u, storage_dir_get_usage(d));
  EXPECT_EQ("eeeee", slurp(dir.path("cache/1001")));

  size_t sz = 0;
  // The size leaves out the terminator, yet the buffer must have one, because the string
  // comparison reads up to a NUL. The caller frees the buffer.
  char *back = storage_dir_read(d, "1002", 1, &sz);
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ("ccc", back);
  EXPECT_EQ(3u, sz);
  zub_free(back);

  // A fresh record over the same directory finds the files again.
  storage_dir_free(d);
  d = storage_dir_new(dir.path("cache").c_str(), 3);
  // The new record has seen no saves, so 1 + 5 + 3 = 9 can only come from the files on disk. The
  // limit of three counts those files too, which is why the next save fails.
  EXPECT_EQ(9u, storage_dir_get_usage(d));
  EXPECT_EQ(-1, storage_dir_save_string_to_file(d, "f", 1, nullptr));
  storage_dir_free(d);
}

TEST(StorageDir, RescanRemovesOnlyOurTemporaryFiles)
{
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.path("cache").c_str(), 0700));
  // One leftover has the number that the next save will want and the other a number further on;
  // both have to go.
  spit(dir.path("cache/1000.tmp"), "half-written");
  spit(dir.path("cache/1003.tmp"), "half-written");
  spit(dir.path("cache/1001"), "kept");
  add_foreign_files(dir, "cache");

  storage_dir_t *d = storage_dir_new(dir.path("cache").c_str(), 10);
  ASSERT_NE(nullptr, d);
  // 1000 is handed out although 1000.tmp was there, so a leftover does not occupy its number. The
  // disk checks come after this save, so they do not depend on whether the scan runs at opening or
  // at first use.
  EXPECT_EQ("1000", save(d, "new"));
  EXPECT_FALSE(exists(dir.path("cache/1000.tmp")));
  EXPECT_FALSE(exists(dir.path("cache/1003.tmp")));
  EXPECT_EQ((std::vector<std::string>{"1000", "1001"}), sorted_names(d));
  // "new" has 3 bytes and "kept" has 4; the temporary and foreign files add nothing.
  EXPECT_EQ(7u, storage_dir_get_usage(d));
  expect_foreign_files_intact(dir, "cache");
  storage_dir_free(d);
}

TEST(StorageDir, LabelledFilesByteForByte)
{
  TempDir dir;
  storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 10);
  ASSERT_NE(nullptr, d);
  config_line_t *labels = nullptr;
  config_line_append(&labels, "a", "1");
  config_line_append(&labels, "b", "2");
  char *name = nullptr;
  ASSERT_EQ(0, storage_dir_save_labeled_to_file(d, labels, reinterpret_cast<const uint8_t *>("xyz"),
                                                3, &name));
  // Each label takes four bytes, "a 1" or "b 2" plus a line feed, then come one NUL and three body
  // bytes: 4 + 4 + 1 + 3 = 12. The explicit length is needed because a plain literal would end at
  // the NUL.
  EXPECT_EQ(std::string("a 1\nb 2\n\0xyz", 12), slurp(dir.path(std::string("c/") + name)));
  EXPECT_EQ(12u, storage_dir_get_usage(d));

  config_line_t *got = nullptr;
  const uint8_t *body = nullptr;
  size_t sz = 0;
  zub_mmap_t *m = storage_dir_map_labeled(d, name, &got, &body, &sz);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1, config_lines_eq(labels, got));
  // The body starts after 8 label bytes and the NUL, hence offset 9. It points into the mapping
  // and is not a copy, so it may be read only until the mapping is released.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(m->data) + 9, body);
  EXPECT_EQ(3u, sz);
  EXPECT_EQ(0, memcmp("xyz", body, 3));
  zub_munmap_file(m);
  // The labels are freed after the mapping is gone, so they must own their text and not point into
  // it.
  config_free_lines(got);
  zub_free(name);

  // No labels, and a body holding NULs and every byte value.
  std::string binary;
  // The body begins with a NUL itself, so reading must split at the first NUL in the file and
  // leave later ones alone. With the two extra NULs the body has 258 bytes.
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  binary += std::string("\0\0", 2);
  ASSERT_EQ(0, storage_dir_save_labeled_to_file(
                   d, nullptr, reinterpret_cast<const uint8_t *>(binary.data()), binary.size(),
                   &name));
  // Without labels only the separator precedes the body, which makes the file 259 bytes long.
  EXPECT_EQ(std::string(1, '\0') + binary, slurp(dir.path(std::string("c/") + name)));
  // The list got held before is already freed, so nothing leaks. A non-null start makes the check
  // for nullptr below prove that the call writes the pointer even when there are no labels.
  got = labels;  // must be overwritten
  uint8_t *copy = storage_dir_read_labeled(d, name, &got, &sz);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(binary, std::string(reinterpret_cast<char *>(copy), sz));
  zub_free(copy);
  zub_free(name);

  // An empty body after the labels.
  ASSERT_EQ(0, storage_dir_save_labeled_to_file(d, labels, nullptr, 0, &name));
  // The labels pointer may be null when the caller does not want them. An empty body still gives a
  // non-null buffer, which keeps it apart from a failed read.
  copy = storage_dir_read_labeled(d, name, nullptr, &sz);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0u, sz);
  zub_free(copy);
  zub_free(name);

  // A file without the NUL separator is not a labelled file.
  ASSERT_EQ(0, storage_dir_save_string_to_file(d, "just text", 1, &name));
  // Cleared first, so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(nullptr, storage_dir_map_labeled(d, name, nullptr, &body, &sz));
  EXPECT_EQ(EINVAL, errno);
  zub_free(name);
  errno = 0;
  // No file 1999 was saved here, so a missing file reports ENOENT where a malformed one reports
  // EINVAL.
  EXPECT_EQ(nullptr, storage_dir_read_labeled(d, "1999", nullptr, &sz));
  EXPECT_EQ(ENOENT, errno);

  config_free_lines(labels);
  storage_dir_free(d);
}

// Labels are stored one to a line, so the value "1\nforged 2" would read back as two labels, a = 1
// and forged = 2. Such a list has to be refused whether the line feed is in the key or in the
// value.
TEST(StorageDir, LabelsWithALineFeedAreRefused)
{
  TempDir dir;
  storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 10);
  ASSERT_NE(nullptr, d);
  struct Case {
    const char *key, *value;
  } cases[] = {{"a", "1\nforged 2"}, {"a\nforged", "1"}, {"a", "\n"}};
  for (const auto &c : cases) {
    config_line_t *labels = nullptr;
    // A good label goes first, so the bad one is not at the head of the list and the refusal must
    // still cover the whole list.
    config_line_append(&labels, "ok", "fine");
    config_line_append(&labels, c.key, c.value);
    char *name = nullptr;
    // A capture per case, so a message from an earlier case cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(-1, storage_dir_save_labeled_to_file(
                      d, labels, reinterpret_cast<const uint8_t *>("x"), 1, &name));
    // The output pointer stays null on refusal, so there is nothing to free.
    EXPECT_EQ(nullptr, name);
    EXPECT_TRUE(log.contains("Refusing to store a label with a line feed in it"));
    config_free_lines(labels);
  }
  // Refused saves must not leave an empty or partial file behind.
  EXPECT_EQ(0, smartlist_len(storage_dir_list(d)));
  storage_dir_free(d);
}

// Files go oldest first until the total is at or below the target. With 20 old and 10 new bytes
// and target 15, dropping the older leaves 10 and stops. With 10 old and 20 new, dropping the
// older leaves 20, still above 15, so the newer goes too. A total equal to the target removes
// nothing.
TEST(StorageDir, ShrinkRemovesOldestFirst)
{
  struct Case {
    int older_size, newer_size;
    uint64_t target;
    std::vector<int> left;  // sizes of the files that remain
  } cases[] = {
      {10, 20, 0, {}},
      {20, 10, 15, {10}},
      {10, 20, 15, {}},
      {10, 20, 30, {10, 20}},
  };
  for (const auto &c : cases) {
    TempDir dir;
    storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 10);
    ASSERT_NE(nullptr, d);
    const std::string older = save(d, std::string(static_cast<size_t>(c.older_size), 'o'));
    const std::string newer = save(d, std::string(static_cast<size_t>(c.newer_size), 'n'));
    // The times are set after both saves and far apart, so age is fixed by the test and not by how
    // fast it runs.
    set_mtime(dir.path("c/" + older), 1000000);
    set_mtime(dir.path("c/" + newer), 2000000);
    add_foreign_files(dir, "c");

    EXPECT_EQ(0, storage_dir_shrink(d, c.target, 0));
    // The survivors are told apart by size, which differs between the two files in each case.
    std::vector<int> left;
    for (const std::string &n : sorted_names(d))
      left.push_back(static_cast<int>(slurp(dir.path("c/" + n)).size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(c.left, left) << c.older_size << "/" << c.newer_size << " to " << c.target;
    uint64_t sum = 0;
    for (int s : left)
      sum += static_cast<uint64_t>(s);
    // The running count must agree with what is really left on disk.
    EXPECT_EQ(sum, storage_dir_get_usage(d));
    expect_foreign_files_intact(dir, "c");
    storage_dir_free(d);
  }
}

TEST(StorageDir, ShrinkByCountAndRemoveAll)
{
  TempDir dir;
  storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 10);
  ASSERT_NE(nullptr, d);
  for (int i = 0; i < 4; ++i) {
    const std::string n = save(d, "abc");
    // The ages rise with the numbers, so the two oldest files are 1000 and 1001.
    set_mtime(dir.path("c/" + n), 1000000 + i);
  }
  add_foreign_files(dir, "c");
  // Under target already, but two must go: the two oldest.
  EXPECT_EQ(0, storage_dir_shrink(d, 1000, 2));
  EXPECT_EQ((std::vector<std::string>{"1002", "1003"}), sorted_names(d));
  EXPECT_EQ(0, storage_dir_remove_all(d));
  EXPECT_EQ(0u, storage_dir_get_usage(d));
  EXPECT_EQ(0, smartlist_len(storage_dir_list(d)));
  expect_foreign_files_intact(dir, "c");
  storage_dir_free(d);
}

// Empty files, and numbered files left from a larger limit, add nothing to
// the usage; removing everything must still remove them all.
TEST(StorageDir, RemoveAllTakesEmptyAndOutOfRangeFiles)
{
  TempDir dir;
  // With a limit of 2 the record would hand out 1000 and 1001 only; 1005 and 1007 lie beyond that.
  storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 2);
  ASSERT_NE(nullptr, d);
  for (const char *n : {"1000", "1001", "1005", "1007"})
    spit(dir.path(std::string("c/") + n), "");
  add_foreign_files(dir, "c");
  EXPECT_EQ(4, smartlist_len(storage_dir_list(d)));
  // The four files are empty, so usage is zero from the start; a removal that stopped as soon as
  // usage reached zero would leave them all.
  EXPECT_EQ(0, storage_dir_remove_all(d));
  EXPECT_EQ(0, smartlist_len(storage_dir_list(d)));
  for (const char *n : {"1000", "1001", "1005", "1007"})
    EXPECT_FALSE(exists(dir.path(std::string("c/") + n))) << n;
  expect_foreign_files_intact(dir, "c");
  storage_dir_free(d);
}

// A file changed behind the record's back: the count is redone, not
// wrapped around.
TEST(StorageDir, UsageRecoversFromOutsideChanges)
{
  TempDir dir;
  storage_dir_t *d = storage_dir_new(dir.path("c").c_str(), 10);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ("1000", save(d, "0123456789"));
  ASSERT_EQ("1001", save(d, "abc"));
  EXPECT_EQ(13u, storage_dir_get_usage(d));
  // The record still counts 10 bytes for this file, 13 in total, while the disk now holds 100.
  spit(dir.path("c/1000"), std::string(100, 'x'));
  LogCapture log;
  // Taking 100 from an unsigned 13 would wrap to a huge number. The mismatch is logged and the
  // directory is counted again, which leaves the 3 bytes of "abc".
  storage_dir_remove_file(d, "1000");
  EXPECT_TRUE(log.contains("!(d->usage < removed_file_size)"));
  EXPECT_EQ(3u, storage_dir_get_usage(d));
  EXPECT_EQ((std::vector<std::string>{"1001"}), sorted_names(d));

  // Removing what is not there changes nothing.
  storage_dir_remove_file(d, "1005");
  EXPECT_TRUE(log.contains("while removing file"));
  EXPECT_EQ(3u, storage_dir_get_usage(d));
  storage_dir_free(d);
}

TEST(StorageDir, UnusableDirectories)
{
  TempDir dir;
  spit(dir.path("file"), "x");
  {
    LogCapture log;
    // The parent is a regular file, so the directory cannot be created and no record is returned.
    EXPECT_EQ(nullptr, storage_dir_new(dir.path("file/sub").c_str(), 10));
  }
  storage_dir_t *d = storage_dir_new(dir.path("gone").c_str(), 10);
  ASSERT_NE(nullptr, d);
  // The directory vanishes after the record was opened, so the failures must come from the later
  // calls and not from opening.
  ASSERT_EQ(0, rmdir(dir.path("gone").c_str()));
  // A directory that cannot be read gives a null list, whereas an empty one gives a list of length
  // 0.
  EXPECT_EQ(nullptr, storage_dir_list(d));
  EXPECT_EQ(0u, storage_dir_get_usage(d));
  EXPECT_EQ(-1, storage_dir_save_string_to_file(d, "x", 1, nullptr));
  EXPECT_EQ(-1, storage_dir_shrink(d, 0, 0));
  storage_dir_free(d);

  // A limit of zero is accepted at opening, but the record is then full from the start.
  d = storage_dir_new(dir.path("none").c_str(), 0);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(-1, storage_dir_save_string_to_file(d, "x", 1, nullptr));
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  // Registration has to succeed both for a record that can hold no files and for one with a
  // hundred.
  EXPECT_EQ(0, storage_dir_register_with_sandbox(d, &cfg));
  storage_dir_free(d);
  d = storage_dir_new(dir.path("some").c_str(), 100);
  EXPECT_EQ(0, storage_dir_register_with_sandbox(d, &cfg));
  storage_dir_free(d);
  storage_dir_free(d);
}
