#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "feature/stats/predict_ports.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A distinct microdescriptor per n: same keys, a different port list.
std::string md_text(int n, const std::string &last_listed = "")
{
  dirgen::MdLayout layout;
  layout.relay = n % 4;
  layout.p = "accept " + std::to_string(1 + n);
  layout.last_listed = last_listed;
  return dirgen::microdescriptor(layout);
}

std::string digest_of_body(const std::string &text)
{
  size_t at = text.find("onion-key");
  char d[DIGEST256_LEN];
  EXPECT_EQ(crypto_digest256(d, text.data() + at, text.size() - at, DIGEST_SHA256), 0);
  return std::string(d, DIGEST256_LEN);
}

// A consensus of the microdesc flavour naming md_text(i) for each i, valid
// from `valid_after`, installed as the latest and given to the node list.
void install_md_consensus(const std::vector<int> &which, time_t valid_after)
{
  dirgen::NsLayout layout;
  layout.microdesc = true;
  layout.valid_after = valid_after;
  std::vector<dirgen::Entry> base = dirgen::relays(int(which.size()));
  for (size_t k = 0; k < which.size(); ++k) {
    base[k].md_digest = digest_of_body(md_text(which[k]));
    layout.entries.push_back(base[k]);
  }
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  networkstatus_vote_free(current_md_consensus);
  current_md_consensus = ns;
  nodelist_set_consensus(ns);
}

// A private cache directory and a fresh process cache per test.
class MdCache : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    saved_cache_ = o->CacheDirectory;
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    // A client that builds its circuits from microdescriptors, whatever
    // earlier cases chose.
    saved_use_md_ = o->UseMicrodescriptors;
    o->UseMicrodescriptors = 1;
    saved_paths_ = o->PathsNeededToBuildCircuits;
    o->PathsNeededToBuildCircuits = -1;
    // Nor an answer about enough directory information kept from them.
    dirinfo_status_free_all();
    microdesc_free_all();
    cache_ = get_microdesc_cache();
  }
  void TearDown() override
  {
    microdesc_free_all();
    nodelist_free_all();
    networkstatus_free_all();
    or_options_t *o = get_options_mutable();
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_;
    o->UseMicrodescriptors = saved_use_md_;
    o->PathsNeededToBuildCircuits = saved_paths_;
  }
  // Adds as a download would (journal), returning how many were added.
  int add(const std::string &text, time_t listed_at = -1, smartlist_t *requested = nullptr)
  {
    smartlist_t *added = microdescs_add_to_cache(cache_, text.data(), text.data() + text.size(),
                                                 SAVED_NOWHERE, 0, listed_at, requested);
    int n = smartlist_len(added);
    smartlist_free(added);
    return n;
  }
  microdesc_t *find(const std::string &text)
  {
    return microdesc_cache_lookup_by_digest256(cache_, digest_of_body(text).data());
  }
  int size() const { return int(HT_SIZE(&cache_->map)); }
  // Every cached digest with its last_listed time.
  std::map<std::string, time_t> contents() const
  {
    std::map<std::string, time_t> out;
    for (microdesc_t **p = HT_START(&cache_->map); p; p = HT_NEXT(&cache_->map, p))
      out[std::string(reinterpret_cast<const char *>((*p)->digest), DIGEST256_LEN)] =
          (*p)->last_listed;
    return out;
  }
  off_t file_size(const std::string &name) const
  {
    struct stat st;
    return stat(dir_.path(name).c_str(), &st) < 0 ? -1 : st.st_size;
  }
  void expect_holds_consistent()
  {
    microdesc_check_counts();  // fatal on a mismatch
    for (microdesc_t **p = HT_START(&cache_->map); p; p = HT_NEXT(&cache_->map, p)) {
      EXPECT_EQ((*p)->held_by_nodes, 0u);
      EXPECT_TRUE((*p)->held_in_map);
    }
  }
  TempDir dir_;
  char *saved_cache_ = nullptr;
  int saved_use_md_ = 0;
  double saved_paths_ = -1;
  microdesc_cache_t *cache_ = nullptr;
};

TEST_F(MdCache, ADuplicateOnlyRaisesLastListedAndIsNeitherWrittenNorReturned)
{
  const std::string a = md_text(1);
  ASSERT_EQ(add(a, 2000000000), 1);
  const off_t journal = file_size("cached-microdescs.new");
  EXPECT_GT(journal, 0);
  EXPECT_EQ(find(a)->saved_location, unsigned(SAVED_IN_JOURNAL));

  EXPECT_EQ(add(a, 1900000000), 0);  // older: held time stays
  EXPECT_EQ(find(a)->last_listed, 2000000000);
  EXPECT_EQ(add(a, 2000003600), 0);  // later: raised
  EXPECT_EQ(find(a)->last_listed, 2000003600);
  EXPECT_EQ(file_size("cached-microdescs.new"), journal);
  EXPECT_EQ(size(), 1);
  EXPECT_EQ(cache_->n_seen, 1);
  expect_holds_consistent();

  struct stat st;
  ASSERT_EQ(stat(dir_.path("cached-microdescs.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MdCache, OnlyRequestedOnesAreKeptAndTheRequestListKeepsWhatIsMissing)
{
  const std::string d1 = md_text(1), d2 = md_text(2), d3 = md_text(3);
  smartlist_t *requested = smartlist_new();
  smartlist_add(requested, zub_memdup(digest_of_body(d1).data(), DIGEST256_LEN));
  smartlist_add(requested, zub_memdup(digest_of_body(d2).data(), DIGEST256_LEN));
  LogCapture logs;
  EXPECT_EQ(add(d1 + d3, -1, requested), 1);
  EXPECT_TRUE(logs.contains("Received non-requested microdesc"));
  EXPECT_NE(find(d1), nullptr);
  EXPECT_EQ(find(d3), nullptr);
  ASSERT_EQ(smartlist_len(requested), 1);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(requested, 0)), DIGEST256_LEN),
            digest_of_body(d2));

  // A requested one that does not parse leaves the list too.
  std::string broken = d2;
  broken.replace(broken.find("END RSA PUBLIC KEY"), 18, "END RSA PUBLIC KEX");
  const std::string bd = digest_of_body(broken);
  SMARTLIST_FOREACH(requested, char *, d, zub_free(d));
  smartlist_clear(requested);
  smartlist_add(requested, zub_memdup(bd.data(), DIGEST256_LEN));
  EXPECT_EQ(add(broken, -1, requested), 0);
  EXPECT_EQ(smartlist_len(requested), 0);
  smartlist_free(requested);
  expect_holds_consistent();
}

TEST(MdCacheRebuild, Thresholds)
{
  struct Case {
    size_t cache, journal, dropped;
    bool rebuild;
  } cases[] = {
      {100000, 20000, 0, false},      {100000, 20000, 40000, false},
      {100000, 20000, 40001, true},   {100000, 50000, 0, false},
      {100000, 50001, 0, true},       {0, 16383, 1000000, false},
      {0, 16384, 0, true},            {1000000, 16384, 0, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(microdesc_cache_should_rebuild_(c.cache, c.journal, c.dropped), c.rebuild)
        << c.cache << " " << c.journal << " " << c.dropped;
}

TEST_F(MdCache, CleaningDropsUnheldOnesListedOverAWeekAgoAndRestampsHeldOnes)
{
  const time_t now = time(nullptr);
  const std::string old_free = md_text(1), old_held = md_text(2), fresh = md_text(3);
  ASSERT_EQ(add(old_free, now - 8 * 86400), 1);
  ASSERT_EQ(add(old_held, now - 8 * 86400), 1);
  ASSERT_EQ(add(fresh, now - 86400), 1);
  microdesc_t *held = find(old_held);
  held->held_by_nodes = 1;  // as a node would hold it
  LogCapture logs;
  microdesc_cache_clean(cache_, 0, 1);
  EXPECT_EQ(find(old_free), nullptr);
  ASSERT_EQ(find(old_held), held);
  EXPECT_GE(held->last_listed, now);
  EXPECT_NE(find(fresh), nullptr);
  EXPECT_TRUE(logs.contains("Removed 1/3 microdescriptors as old."));
  EXPECT_TRUE(logs.contains("but is still marked as being held by 1 node(s)"));
  EXPECT_EQ(cache_->bytes_dropped, old_free.size() - old_free.find("onion-key"));
  held->held_by_nodes = 0;

  // Not forced and without a consensus: nothing happens.
  held->last_listed = now - 30 * 86400;
  microdesc_cache_clean(cache_, 0, 0);
  EXPECT_NE(find(old_held), nullptr);
  expect_holds_consistent();
}

TEST_F(MdCache, ReloadGivesTheSameSetAndStampsFromJournalAndFromTheRebuiltFile)
{
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(add(md_text(i), i ? 2000000000 + i : -1), 1);
  const auto before = contents();
  microdesc_cache_reload(cache_);  // below the threshold: still a journal
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(size_t(file_size("cached-microdescs.new")), cache_->journal_len);

  ASSERT_EQ(microdesc_cache_rebuild(cache_, 1), 0);
  EXPECT_EQ(file_size("cached-microdescs.new"), 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.path("cached-microdescs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (microdesc_t **p = HT_START(&cache_->map); p; p = HT_NEXT(&cache_->map, p)) {
    EXPECT_EQ((*p)->saved_location, unsigned(SAVED_IN_CACHE));
    EXPECT_EQ(std::string((*p)->body, 9), "onion-key");
  }
  EXPECT_EQ(contents(), before);
  microdesc_cache_reload(cache_);
  EXPECT_EQ(contents(), before);
  expect_holds_consistent();

  // A later append goes to the journal and survives the next reload.
  ASSERT_EQ(add(md_text(9), 2000000009), 1);
  microdesc_cache_reload(cache_);
  EXPECT_EQ(size(), 6);
  EXPECT_EQ(find(md_text(9))->last_listed, 2000000009);
}

TEST_F(MdCache, AJournalCutInsideItsLastEntryLosesOnlyThatOneAndLaterAppendsSurvive)
{
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(add(md_text(i), 2000000000), 1);
  const off_t whole = file_size("cached-microdescs.new");
  const size_t last_len = md_text(2, "2033-05-18 03:33:20").size();
  char *text = read_file_to_str(dir_.path("cached-microdescs.new").c_str(), RFTS_BINARY, nullptr);
  ASSERT_NE(text, nullptr);
  off_t mid = whole - off_t(last_len / 2);
  while (text[mid - 1] == '\n')  // inside a line
    ++mid;
  zub_free(text);
  // The last byte, inside the key block, inside the annotation, and after
  // the annotation line alone.
  const off_t last_start = whole - off_t(last_len);
  for (off_t cut : {whole - 1, mid, last_start + 5, last_start + 33}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(dir_.path("cached-microdescs.new").c_str(), cut), 0);
    microdesc_cache_reload(cache_);
    EXPECT_EQ(size(), 2);
    EXPECT_EQ(find(md_text(2)), nullptr);
    EXPECT_EQ(file_size("cached-microdescs.new"), whole - off_t(last_len));
    ASSERT_EQ(add(md_text(2), 2000000000), 1);
    ASSERT_EQ(add(md_text(7), 2000000000), 1);
    microdesc_cache_reload(cache_);
    EXPECT_EQ(size(), 4);
    EXPECT_NE(find(md_text(7)), nullptr);
    microdesc_cache_rebuild(cache_, 1);
    microdesc_cache_clear(cache_);
    ASSERT_EQ(write_bytes_to_file(dir_.path("cached-microdescs").c_str(), "", 0, 1), 0);
    microdesc_cache_reload(cache_);
    ASSERT_EQ(size(), 0);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(add(md_text(i), 2000000000), 1);
    ASSERT_EQ(file_size("cached-microdescs.new"), whole);
  }
}

TEST_F(MdCache, AWriterKilledWithSigkillLosesAtMostTheEntryBeingWritten)
{
  // The test relays' keys are made on first use: make them before the
  // child does, so both sides name the same microdescriptors.
  for (int i = 0; i < 4; ++i)
    (void)md_text(i);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    for (int i = 0;; ++i) {
      (void)add(md_text(i), 2000000000);
      if (i == 20 && write(ready[1], "x", 1) != 1)
        _exit(1);
    }
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  microdesc_cache_reload(cache_);
  const int n = size();
  EXPECT_GE(n, 21);
  for (int i = 0; i < n; ++i)
    EXPECT_NE(find(md_text(i)), nullptr) << i;
  ASSERT_EQ(add(md_text(100000), 2000000000), 1);
  microdesc_cache_reload(cache_);
  EXPECT_EQ(size(), n + 1);
  EXPECT_NE(find(md_text(100000)), nullptr);
}

TEST_F(MdCache, AFailedJournalWriteIsCutBackAndKeepsTheMicrodescriptorInMemory)
{
  ASSERT_EQ(add(md_text(0), 2000000000), 1);
  const off_t whole = file_size("cached-microdescs.new");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ign = {}, old_sa;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_sa);
  struct rlimit limit = saved;
  limit.rlim_cur = rlim_t(whole + 100);  // inside the next entry
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  LogCapture logs;
  const int added = add(md_text(1, "") + md_text(2), 2000000000);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_sa, nullptr);

  EXPECT_EQ(added, 2);
  EXPECT_TRUE(logs.contains("Couldn't dump microdescriptor"));
  EXPECT_EQ(file_size("cached-microdescs.new"), whole);
  EXPECT_EQ(find(md_text(1))->saved_location, unsigned(SAVED_NOWHERE));
  EXPECT_EQ(find(md_text(2))->saved_location, unsigned(SAVED_NOWHERE));
  ASSERT_EQ(add(md_text(3), 2000000000), 1);
  // A rebuild saves the unsaved ones too.
  ASSERT_EQ(microdesc_cache_rebuild(cache_, 1), 0);
  microdesc_cache_reload(cache_);
  EXPECT_EQ(size(), 4);
}

TEST_F(MdCache, ARebuildWhoseRenameFailsLosesNoBodyAndLeavesTheJournal)
{
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(add(md_text(i), 2000000000), 1);
  ASSERT_EQ(microdesc_cache_rebuild(cache_, 1), 0);  // two in the mapped file
  ASSERT_EQ(add(md_text(5), 2000000000), 1);         // one in the journal
  const off_t journal = file_size("cached-microdescs.new");
  const auto before = contents();

  // The target became a directory: renaming over it fails.
  ASSERT_EQ(rename(dir_.path("cached-microdescs").c_str(), dir_.path("moved").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.path("cached-microdescs").c_str(), 0700), 0);
  ASSERT_EQ(write_str_to_file(dir_.path("cached-microdescs/x").c_str(), "x", 0), 0);
  LogCapture logs;
  EXPECT_EQ(microdesc_cache_rebuild(cache_, 1), -1);
  EXPECT_TRUE(logs.contains("Error rebuilding microdescriptor cache"));
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(file_size("cached-microdescs.new"), journal);
  EXPECT_EQ(size_t(journal), cache_->journal_len);
  for (int i : {0, 1, 2, 5}) {
    microdesc_t *md = find(md_text(i));
    ASSERT_NE(md, nullptr);
    ASSERT_NE(md->body, nullptr);
    EXPECT_EQ(digest_of_body(std::string(md->body, md->bodylen)), digest_of_body(md_text(i)));
  }
}

// A live consensus raises the last-listed time of every cached one it
// names to its valid-after time, never lowers one, and leaves the others;
// a consensus no longer reasonably live stamps nothing.
TEST_F(MdCache, StampingFromALiveConsensusRaisesOnlyTheListedOnes)
{
  const time_t now = time(nullptr);
  const time_t va = now - 600;
  ASSERT_EQ(add(md_text(0), va - 86400), 1);  // listed, older stamp
  ASSERT_EQ(add(md_text(1), va + 60), 1);     // listed, later stamp
  ASSERT_EQ(add(md_text(2), va - 86400), 1);  // not listed
  install_md_consensus({0, 1, 3}, va);
  update_microdescs_from_networkstatus(now);
  EXPECT_EQ(find(md_text(0))->last_listed, va);
  EXPECT_EQ(find(md_text(1))->last_listed, va + 60);
  EXPECT_EQ(find(md_text(2))->last_listed, va - 86400);

  // Valid until three hours after it began, plus the day of grace.
  const time_t old_va = now - 3 * 3600 - 86400 - 60;
  find(md_text(0))->last_listed = old_va - 3600;
  install_md_consensus({0}, old_va);
  update_microdescs_from_networkstatus(now);
  EXPECT_EQ(find(md_text(0))->last_listed, old_va - 3600);
  microdesc_check_counts();
}

int failing_journal_finish(open_file_t *f)
{
  finish_writing_to_file(f);
  errno = EIO;
  return -1;
}

// A journal that cannot be closed (the appended text may not be on disk):
// the batch stays in memory as unsaved, is still returned and handed to the
// nodes, and the next rebuild saves it.
TEST_F(MdCache, AFailedJournalCloseKeepsTheBatchUnsavedButReturnedAndAttached)
{
  install_md_consensus({0, 1}, time(nullptr) - 60);
  microdesc_hooks()->journal_finish = failing_journal_finish;
  LogCapture logs;
  const std::string text = md_text(0) + md_text(1);
  smartlist_t *added = microdescs_add_to_cache(cache_, text.data(), text.data() + text.size(),
                                               SAVED_NOWHERE, 0, time(nullptr), nullptr);
  microdesc_hooks()->journal_finish = nullptr;
  EXPECT_TRUE(logs.contains("Error appending to microdescriptor file: "));
  ASSERT_EQ(smartlist_len(added), 2);
  SMARTLIST_FOREACH(added, microdesc_t *, md, {
    EXPECT_EQ(md->saved_location, unsigned(SAVED_NOWHERE));
    EXPECT_EQ(md->held_by_nodes, 1u);
    EXPECT_TRUE(md->held_in_map);
  });
  smartlist_free(added);
  microdesc_check_counts();
  ASSERT_EQ(microdesc_cache_rebuild(cache_, 1), 0);
  EXPECT_EQ(find(md_text(0))->saved_location, unsigned(SAVED_IN_CACHE));
  EXPECT_EQ(find(md_text(1))->saved_location, unsigned(SAVED_IN_CACHE));
}

struct Fetch {
  int purpose;
  std::string resource;
};
std::vector<Fetch> fetched;
void record_fetch(int purpose, int, const char *resource, int, download_want_authority_t)
{
  fetched.push_back({purpose, resource});
}

// A client holding a live consensus and half of its microdescriptors asks
// for the other half at the next run of "launch_descriptor_fetches", and
// looks again in 10 seconds while it cannot build circuits.
TEST_F(MdCache, TheFetchEventAsksForTheMissingMicrodescriptors)
{
  std::vector<int> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(i);
    if (i < 10) {
      ASSERT_EQ(add(md_text(i)), 1);
    }
  }
  install_md_consensus(all, time(nullptr) - 60);
  // As from start-up, circuits are predicted: the client is not idle.
  predicted_ports_init();
  fetched.clear();
  dlstatus_hooks()->fetch = record_fetch;
  EXPECT_EQ(launch_descriptor_fetches_callback(time(nullptr), get_options()), 10);
  predicted_ports_free_all();
  dlstatus_hooks()->fetch = nullptr;
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].purpose, DIR_PURPOSE_FETCH_MICRODESC);
  const std::string &r = fetched[0].resource;
  EXPECT_EQ(r.rfind("d/", 0), 0u) << r;
  EXPECT_EQ(std::count(r.begin(), r.end(), '-') + 1, 10) << r;
}

}  // namespace
