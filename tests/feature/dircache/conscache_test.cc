// The consensus cache store on a real directory: the scan and its removals,
// labels and searches, reference counts, deferred and forced deletion, weak
// handles, lazy and aggressive unmapping, and the file count.
#include "feature/dircache/conscache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "feature/dircache/dircache_helpers.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

// Frees the whole chain of lines, so one pointer owns a complete label list.
struct LinesDeleter {
  void operator()(config_line_t *l) const { config_free_lines(l); }
};
using lines_ptr = std::unique_ptr<config_line_t, LinesDeleter>;

// Appends in argument order, and that order matters: a search by key looks at the first line with
// that key. An empty list gives a null pointer.
lines_ptr labels(std::initializer_list<std::pair<const char *, const char *>> kv)
{
  config_line_t *l = nullptr;
  for (const auto &[k, v] : kv)
    config_line_append(&l, k, v);
  return lines_ptr(l);
}

// Returns borrowed pointers: the search adds no reference, so each is valid only while the cache
// or the test still holds its entry. A null key and value match every entry that is not marked for
// removal.
std::vector<consensus_cache_entry_t *> find_all(consensus_cache_t *c, const char *key,
                                                const char *value)
{
  smartlist_t *sl = smartlist_new();
  consensus_cache_find_all(sl, c, key, value);
  // The list stores untyped pointers, so the range is read through a cast. It has to be copied
  // before the list that owns the array is freed.
  std::vector<consensus_cache_entry_t *> out(
      reinterpret_cast<consensus_cache_entry_t **>(sl->list),
      reinterpret_cast<consensus_cache_entry_t **>(sl->list) + sl->num_used);
  smartlist_free(sl);
  return out;
}

// Each test gets its own temporary directory as CacheDirectory. The store directory itself is not
// made here: a test that needs files in place before the scan makes it, and otherwise opening the
// cache does.
class ConsCache : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The directory validation would derive; the record frees it.
    options_.use("")->CacheDirectory = zub_strdup(tmp_.root().c_str());
    // The last component must match the name that open() passes, or the file helpers would look at
    // another directory than the cache does.
    dir_ = tmp_.path("store");
  }
  // With the default of 16 names, two stored entries leave 14 available.
  consensus_cache_t *open(int max = 16)
  {
    return consensus_cache_open("store", max);
  }
  // The store directory must exist already; a stream that cannot open the path drops the bytes
  // without an error. NUL bytes inside the string are written too.
  void write(const std::string &name, const std::string &bytes)
  {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  bool exists(const std::string &name) const
  {
    return std::filesystem::exists(dir_ + "/" + name);
  }
  // Members are destroyed in reverse order, so the options go before the directory they name.
  TempDir tmp_;
  ScopedOptions options_;
  std::string dir_;
};

TEST_F(ConsCache, ScanKeepsLabelledFilesAndRemovesDamagedOnes)
{
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  // A stored file is label lines, one NUL, then the body. The NUL is added as a char because a
  // string literal would be cut off at it.
  write("1000", std::string("document-type consensus\nconsensus-flavor ns\n") + '\0' + "body");
  write("1001", "");
  // Without a NUL there is no end to the labels. The next file has its NUL, but its label text
  // does not parse.
  write("1002", "document-type consensus\nno separator\n");
  write("1003", std::string("key \"unterminated\n") + '\0' + "body");
  // Not a file that maps: kept, and left out.
  ASSERT_EQ(mkdir((dir_ + "/1004").c_str(), 0700), 0);
  write("notes", "not one of ours");

  // Capture has to start before the open, since the scan logs while the cache is being opened.
  LogCapture logs;
  consensus_cache_t *c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(logs.contains("Found empty file \"1001\" in consensus cache; removing it."));
  EXPECT_TRUE(logs.contains("Found misformatted file \"1002\" in consensus cache; removing it."));
  EXPECT_TRUE(logs.contains("Found misformatted file \"1003\" in consensus cache; removing it."));
  EXPECT_TRUE(logs.contains("Unable to map file \"1004\" from consensus cache: "));
  EXPECT_TRUE(exists("1000"));
  EXPECT_FALSE(exists("1001"));
  EXPECT_FALSE(exists("1002"));
  EXPECT_FALSE(exists("1003"));
  EXPECT_TRUE(exists("1004"));
  EXPECT_TRUE(exists("notes"));

  const auto all = find_all(c, nullptr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  // The one reference is the cache's own; searching added none.
  EXPECT_EQ(all[0]->refcnt, 1);
  EXPECT_EQ(all[0]->map, nullptr);  // mapped again only when read
  EXPECT_STREQ(consensus_cache_entry_get_value(all[0], "consensus-flavor"), "ns");
  EXPECT_EQ(body_of(all[0]), "body");
  consensus_cache_free(c);
  // The directory is private.
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConsCache, AddedEntriesAreFoundByTheirFirstLabelAndSurviveAReopen)
{
  consensus_cache_t *c = open();
  ASSERT_NE(c, nullptr);
  auto l1 = labels({{"document-type", "consensus"}, {"flavor", "ns"}, {"flavor", "microdesc"}});
  auto l2 = labels({{"document-type", "consensus-diff"}, {"flavor", "microdesc"}});
  // The length is given because the constructor would otherwise stop at the NUL: 6 + 1 + 4 = 11
  // bytes. Such a body shows that only the first NUL in the file separates labels from content.
  const std::string b1 = "first body", b2 = std::string("second\0body", 11);
  consensus_cache_entry_t *e1 =
      consensus_cache_add(c, l1.get(), reinterpret_cast<const uint8_t *>(b1.data()), b1.size());
  consensus_cache_entry_t *e2 =
      consensus_cache_add(c, l2.get(), reinterpret_cast<const uint8_t *>(b2.data()), b2.size());
  ASSERT_NE(e1, nullptr);
  ASSERT_NE(e2, nullptr);
  // One reference belongs to the cache and one to the caller. After the caller's is dropped the
  // pointer stays usable, because the cache still holds the entry.
  EXPECT_EQ(e1->refcnt, 2);
  consensus_cache_entry_decref(e1);
  consensus_cache_entry_decref(e2);
  EXPECT_EQ(e1->refcnt, 1);
  EXPECT_EQ(e1->in_cache, c);

  // A key that appears twice is matched by its first value only.
  EXPECT_EQ(find_all(c, "flavor", "ns"), (std::vector<consensus_cache_entry_t *>{e1}));
  EXPECT_EQ(find_all(c, "flavor", "microdesc"), (std::vector<consensus_cache_entry_t *>{e2}));
  EXPECT_EQ(consensus_cache_find_first(c, "document-type", "consensus-diff"), e2);
  EXPECT_EQ(consensus_cache_find_first(c, "document-type", "vote"), nullptr);
  EXPECT_EQ(find_all(c, nullptr, nullptr), (std::vector<consensus_cache_entry_t *>{e1, e2}));

  smartlist_t *sl = smartlist_new();
  consensus_cache_find_all(sl, c, nullptr, nullptr);
  // The filter works in place and compares whole values: "consensus" does not match
  // "consensus-diff", so e2 drops out. The null key further down removes nothing.
  consensus_cache_filter_list(sl, "document-type", "consensus");
  ASSERT_EQ(smartlist_len(sl), 1);
  EXPECT_EQ(smartlist_get(sl, 0), e1);
  consensus_cache_filter_list(sl, nullptr, nullptr);
  EXPECT_EQ(smartlist_len(sl), 1);
  smartlist_free(sl);

  // This releases the last references, so e1 and e2 must not be used from here on. The reopened
  // entries are looked up by label instead.
  consensus_cache_free(c);
  c = open();
  const auto all = find_all(c, nullptr, nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(body_of(consensus_cache_find_first(c, "flavor", "ns")), b1);
  EXPECT_EQ(body_of(consensus_cache_find_first(c, "flavor", "microdesc")), b2);
  EXPECT_EQ(consensus_cache_get_n_filenames_available(c), 14);
  consensus_cache_free(c);
}

TEST_F(ConsCache, RemovalWaitsForHoldersUnlessForced)
{
  consensus_cache_t *c = open();
  auto l = labels({{"k", "v"}});
  const std::string b = "held body";
  consensus_cache_entry_t *held =
      consensus_cache_add(c, l.get(), reinterpret_cast<const uint8_t *>(b.data()), b.size());
  consensus_cache_entry_t *other =
      consensus_cache_add(c, l.get(), reinterpret_cast<const uint8_t *>(b.data()), b.size());
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  // The names are copied now because an entry's own name goes away with the entry.
  const std::string held_name = held->fname, other_name = other->fname;
  // Now the cache alone holds this entry, while the other keeps the test's reference as well.
  consensus_cache_entry_decref(other);
  // A handle adds no reference: the held entry's count is still 1 later, with its handle alive.
  consensus_cache_entry_handle_t *h_held = consensus_cache_entry_handle_new(held);
  consensus_cache_entry_handle_t *h_other = consensus_cache_entry_handle_new(other);

  consensus_cache_entry_mark_for_removal(held);
  consensus_cache_entry_mark_for_removal(other);
  // Out of the searches at once, still on disk.
  EXPECT_TRUE(find_all(c, "k", "v").empty());
  EXPECT_TRUE(exists(held_name));
  EXPECT_TRUE(exists(other_name));

  // A gentle pass takes only the unheld one.
  consensus_cache_delete_pending(c, 0);
  EXPECT_TRUE(exists(held_name));
  EXPECT_FALSE(exists(other_name));
  EXPECT_EQ(consensus_cache_entry_handle_get(h_other), nullptr);
  EXPECT_EQ(consensus_cache_entry_handle_get(h_held), held);

  // Forced, the file goes; a holder that mapped it still reads its body.
  EXPECT_EQ(body_of(held), b);
  consensus_cache_delete_pending(c, 1);
  EXPECT_FALSE(exists(held_name));
  // The cache has let go of its reference, 2 to 1, and what remains is the test's.
  EXPECT_EQ(held->in_cache, nullptr);
  EXPECT_EQ(held->refcnt, 1);
  EXPECT_EQ(body_of(held), b);
  EXPECT_EQ(consensus_cache_entry_handle_get(h_held), held);
  consensus_cache_entry_decref(held);
  EXPECT_EQ(consensus_cache_entry_handle_get(h_held), nullptr);
  consensus_cache_entry_handle_free(h_held);
  consensus_cache_entry_handle_free(h_other);
  // Freeing a handle also clears the caller's variable.
  EXPECT_EQ(h_held, nullptr);
  EXPECT_EQ(consensus_cache_get_n_filenames_available(c), 16);
  consensus_cache_free(c);
}

TEST_F(ConsCache, AnEntryOutOfItsCacheCannotBeMapped)
{
  consensus_cache_t *c = open();
  auto l = labels({{"k", "v"}});
  consensus_cache_entry_t *e = consensus_cache_add(c, l.get(), nullptr, 0);
  ASSERT_NE(e, nullptr);
  consensus_cache_entry_mark_for_removal(e);
  consensus_cache_delete_pending(c, 1);
  EXPECT_EQ(body_of(e), "<none>");
  consensus_cache_entry_decref(e);
  consensus_cache_free(c);
}

TEST_F(ConsCache, UnmappingIsLazyUnlessAggressive)
{
  consensus_cache_t *c = open();
  auto l = labels({{"k", "v"}});
  const std::string b = "mapped";
  const auto *data = reinterpret_cast<const uint8_t *>(b.data());
  consensus_cache_entry_t *lazy = consensus_cache_add(c, l.get(), data, b.size());
  consensus_cache_entry_t *eager = consensus_cache_add(c, l.get(), data, b.size());
  consensus_cache_entry_mark_for_aggressive_release(eager);
  // Sets the clock that the release below records in unused_since.
  update_approx_time(1000000);
  EXPECT_EQ(body_of(lazy), b);
  EXPECT_EQ(body_of(eager), b);
  consensus_cache_entry_decref(lazy);
  consensus_cache_entry_decref(eager);
  // Dropping the last outside reference unmaps an aggressive entry at once; the lazy one only
  // notes the time.
  EXPECT_EQ(eager->map, nullptr);
  ASSERT_NE(lazy->map, nullptr);
  EXPECT_EQ(lazy->unused_since, 1000000);

  consensus_cache_unmap_lazy(c, 999999);
  EXPECT_NE(lazy->map, nullptr);
  // Held again, it is in use, whatever the cut-off.
  consensus_cache_entry_incref(lazy);
  consensus_cache_unmap_lazy(c, 2000000);
  EXPECT_NE(lazy->map, nullptr);
  consensus_cache_entry_decref(lazy);
  // The cut-off is inclusive: an entry unused since 1000000 survives 999999 and is unmapped at
  // 1000000.
  consensus_cache_unmap_lazy(c, 1000000);
  EXPECT_EQ(lazy->map, nullptr);
  EXPECT_EQ(body_of(lazy), b);
  consensus_cache_free(c);
}

TEST_F(ConsCache, MoreFilesThanTheLimitAreABug)
{
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  // Files 1000 to 1129, each with one label and an empty body.
  for (int i = 0; i < 130; ++i)
    write(std::to_string(1000 + i), std::string("n ") + std::to_string(i) + "\n" + '\0');
  consensus_cache_t *c = open(128);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(find_all(c, nullptr, nullptr).size(), 130u);
  LogCapture logs;
  // 128 names less 130 files. The scan did not trim the surplus, so the count goes below zero.
  EXPECT_EQ(consensus_cache_get_n_filenames_available(c), -2);
  EXPECT_TRUE(logs.contains("Non-fatal assertion"));
  EXPECT_EQ(consensus_cache_may_overallocate(c), 0);
  // No name is left to write to.
  auto l = labels({{"k", "v"}});
  EXPECT_EQ(consensus_cache_add(c, l.get(), nullptr, 0), nullptr);
  consensus_cache_free(c);
}

TEST_F(ConsCache, AnUnusableDirectoryDoesNotOpen)
{
  // The temporary stream closes at the end of this statement, so the file exists before the open.
  std::ofstream(dir_) << "a file where the directory should be";
  LogCapture logs;
  EXPECT_EQ(open(), nullptr);
}

}  // namespace
