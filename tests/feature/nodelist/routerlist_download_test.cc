/*
 * Checks how missing router descriptors, microdescriptors and extra-info documents are turned into
 * directory requests, without any network traffic: hooks replace the sending step and record each
 * request in a vector that the tests then inspect. A test typically sets options, builds a digest
 * list, a consensus or held descriptors, calls a launch or update function with an explicit time,
 * and compares the recorded requests and the log. The base fixture covers batching, waiting and
 * the choice of source; the derived one adds a router list, authorities and a signed consensus.
 * Options, connection array, consensuses and hooks are process-wide, so whatever a test changes
 * there must be put back before the next one runs.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <bsd/string.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct Fetch {
  int purpose;
  std::string resource;
  int flags;
};
// Filled by record_fetch and emptied in SetUp. Tests that launch more than once clear it again
// between rounds, because sizes and indexes are checked as if one launch had written it.
std::vector<Fetch> fetched;
void record_fetch(int purpose, int, const char *resource, int flags, download_want_authority_t)
{
  // The resource becomes a std::string here, so the record stays valid whatever the caller later
  // does with its own buffer.
  fetched.push_back({purpose, resource, flags});
}

// Puts the scheduler in a known state: recorded fetches, a clock the tests control and no
// remembered launch. Only the three options written back in TearDown are restored here, so a test
// that changes others has to restore them itself.
class Downloads : public ::testing::Test {
 protected:
  // The schedules' clock: the time the tests pass as now.
  static inline time_t clock_ = 1000000;
  // As a member it is constructed before SetUp installs the hooks and destroyed after TearDown has
  // run.
  HookRestore<dlstatus_hooks_t> restore_dlstatus_{dlstatus_hooks()};
  void SetUp() override
  {
    fetched.clear();
    dlstatus_hooks()->fetch = record_fetch;
    clock_ = 1000000;
    // The lambda captures nothing and can still read clock_ because that is static. It reads the
    // value at each call, so a derived fixture can move the time just by assigning clock_.
    dlstatus_hooks()->now = [] { return clock_; };
    // The time of the last launch outlives a single test. Left over from an earlier one, it could
    // make a short list wait where the interval test expects its first step to launch.
    router_reset_descriptor_download_failures();  // no launch yet
    // This is a plain structure copy, so pointer fields still refer to the live options' strings.
    // It serves for reading scalar fields back, not for owning or freeing anything.
    saved_ = *get_options();
  }
  void TearDown() override
  {
    dlstatus_hooks()->fetch = nullptr;
    or_options_t *o = get_options_mutable();
    o->ORPort_set = saved_.ORPort_set;
    o->ClientOnly = saved_.ClientOnly;
    o->PathsNeededToBuildCircuits = saved_.PathsNeededToBuildCircuits;
    // The lists returned by digests() are freed by the tests, but the digests in them belong to
    // the fixture and live until here.
    for (void *d : digests_)
      zub_free_(d);
  }
  // `n` distinct digests of `len` bytes, as pointers into owned copies.
  smartlist_t *digests(int n, size_t len)
  {
    // The index goes into the first two bytes, high byte first, so digests stay distinct up to
    // 65536 entries: i = 300 gives 0x01 0x2C. The fixed last byte keeps the digest for i = 0 from
    // being all zeros. The caller frees the list but not its elements.
    smartlist_t *sl = smartlist_new();
    for (int i = 0; i < n; ++i) {
      char *d = static_cast<char *>(zub_malloc_zero(len));
      d[0] = char(i >> 8);
      d[1] = char(i);
      d[len - 1] = char(0xA5);
      digests_.push_back(d);
      smartlist_add(sl, d);
    }
    return sl;
  }
  std::vector<void *> digests_;
  or_options_t saved_;
};

int count_in(const std::string &resource, char sep)
{
  // Counts separators plus one, so a resource with two '+' holds three digests, and a string
  // without a separator still counts as one. The "d/" prefix and ".z" suffix contain neither
  // separator and need no stripping.
  int n = 1;
  for (char c : resource)
    n += c == sep;
  return n;
}

TEST_F(Downloads, BatchingTable)
{
  // `per` is the size of each request but the last, which carries the remainder. 100 digests at 34
  // make 34 + 34 + 32, three requests although two of 96 would have held them; 1000 at 96 make ten
  // full requests and one of 40; 1000 at 90 make eleven and one of 10; 1000 at 334 make 334 + 334
  // + 332.
  struct Case {
    int purpose;
    int n;
    bool tunnelled;
    int per;
    int requests;
    int flags;
  } cases[] = {
      {DIR_PURPOSE_FETCH_SERVERDESC, 100, false, 34, 3, 10},
      {DIR_PURPOSE_FETCH_SERVERDESC, 1000, false, 96, 11, 10},
      {DIR_PURPOSE_FETCH_MICRODESC, 1000, false, 90, 12, 18},
      {DIR_PURPOSE_FETCH_SERVERDESC, 1000, true, 334, 3, 10},
      {DIR_PURPOSE_FETCH_MICRODESC, 5, true, 5, 1, 18},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    or_options_t *o = get_options_mutable();
    o->ORPort_set = c.tunnelled ? 0 : 1;  // a public relay asks directly
    o->ClientOnly = 0;
    fetched.clear();
    const bool md = c.purpose == DIR_PURPOSE_FETCH_MICRODESC;
    // Microdescriptors are named by 32-byte digests and server descriptors by 20-byte ones, so the
    // length has to follow the purpose.
    smartlist_t *sl = digests(c.n, md ? 32 : 20);
    launch_descriptor_downloads(c.purpose, sl, nullptr, 1000000);
    smartlist_free(sl);
    // Fatal on purpose: the loop below treats the last recorded request as the remainder, which
    // makes sense only when the number of requests is right.
    ASSERT_EQ(int(fetched.size()), c.requests);
    int total = 0;
    for (size_t i = 0; i < fetched.size(); ++i) {
      const Fetch &f = fetched[i];
      EXPECT_EQ(f.purpose, c.purpose);
      EXPECT_EQ(f.flags, c.flags);
      ASSERT_EQ(f.resource.substr(0, 2), "d/");
      ASSERT_EQ(f.resource.substr(f.resource.size() - 2), ".z");
      // Base64 text may itself contain '+' but not '-', so counting dashes gives the right number
      // for microdescriptors, while hex digests can be counted by '+'.
      const int k = count_in(f.resource, md ? '-' : '+');
      if (i + 1 < fetched.size()) {
        EXPECT_EQ(k, c.per);
      }
      total += k;
    }
    // The size of the last request is not compared with `per`; the sum checks it, and shows that
    // no digest was dropped or sent twice at a batch boundary.
    EXPECT_EQ(total, c.n);
  }
}

TEST_F(Downloads, ResourcesAreHexJoinedByPlusAndBase64JoinedByDash)
{
  smartlist_t *sl = smartlist_new();
  char a[20], b[20];
  memset(a, 0xAB, 20);
  memset(b, 0x01, 20);
  smartlist_add(sl, a);
  smartlist_add(sl, b);
  // The range -3 to 10 reaches past both ends of a two-element list. It is cut down to the
  // elements that exist, so both digests are requested and nothing outside the list is read.
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_SERVERDESC, sl, -3, 10, 10);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].resource, "d/"
                                 "ABABABABABABABABABABABABABABABABABABABAB+"
                                     "0101010101010101010101010101010101010101.z");
  smartlist_free(sl);

  fetched.clear();
  sl = smartlist_new();
  char m1[32], m2[32];
  memset(m1, 0, 32);
  memset(m2, 0xFF, 32);
  smartlist_add(sl, m1);
  smartlist_add(sl, m2);
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_MICRODESC, sl, 0, 2, 18);
  ASSERT_EQ(fetched.size(), 1u);
  // 32 bytes are 256 bits, which take 43 base64 digits without padding: 42 digits of six bits and
  // one holding the last four. Zero bytes give 43 times 'A'. For 0xFF bytes the last digit is 1111
  // followed by two zero bits, 60, which is written '8'.
  EXPECT_EQ(fetched[0].resource, "d/" + std::string(43, 'A') + "-" +
                                     std::string(42, '/') + "8.z");
  smartlist_free(sl);

  // An empty range asks for nothing.
  fetched.clear();
  sl = smartlist_new();
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_MICRODESC, sl, 0, 5, 18);
  EXPECT_TRUE(fetched.empty());
  smartlist_free(sl);
}

TEST_F(Downloads, ConnectionsMarkedForCloseAreNotPending)
{
  // Forty equal hex digits decode to twenty equal bytes, so 'A' repeated stands for the digest of
  // 0xAA bytes looked up below. Digest C is named by two connections, one closing and one fetching
  // extra-info, and neither may make it count as a pending server descriptor.
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  dir_connection_t *open1 = dir_connection_new(AF_INET);
  open1->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  open1->requested_resource = zub_strdup(("d/" + a + "+" + b + ".z").c_str());
  dir_connection_t *closing = dir_connection_new(AF_INET);
  closing->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  closing->requested_resource = zub_strdup(("d/" + c + ".z").c_str());
  closing->base_.marked_for_close = 1;
  dir_connection_t *other = dir_connection_new(AF_INET);
  other->base_.purpose = DIR_PURPOSE_FETCH_EXTRAINFO;
  other->requested_resource = zub_strdup(("d/" + c + ".z").c_str());
  smartlist_t *conns = get_connection_array();
  for (dir_connection_t *d : {open1, closing, other})
    smartlist_add(conns, &d->base_);

  digestmap_t *pending = digestmap_new();
  list_pending_descriptor_downloads(pending, 0);
  EXPECT_NE(digestmap_get(pending, std::string(20, '\xAA').data()), nullptr);
  EXPECT_NE(digestmap_get(pending, std::string(20, '\xBB').data()), nullptr);
  EXPECT_EQ(digestmap_get(pending, std::string(20, '\xCC').data()), nullptr);
  // The size check catches entries the three lookups would miss, such as a digest decoded wrongly
  // and stored under another key.
  EXPECT_EQ(digestmap_size(pending), 2);
  digestmap_free(pending, nullptr);

  for (dir_connection_t *d : {open1, closing, other}) {
    // The connection array is global and holds plain pointers, so each connection is taken out
    // before it is freed.
    smartlist_remove(conns, &d->base_);
    d->base_.marked_for_close = 0;
    connection_free_minimal(&d->base_);
  }
}

}  // namespace

namespace {

// Twenty consensus entries naming descriptors nobody holds.
TEST_F(Downloads, MissingDescriptorsOfAConsensusAreFetchedAndPendingOnesSkipped)
{
  or_options_t *o = get_options_mutable();
  const int saved_useless = o->FetchUselessDescriptors;
  o->FetchUselessDescriptors = 1;
  const int saved_md = o->UseMicrodescriptors;
  o->UseMicrodescriptors = 0;  // the ns flavour is the one wanted
  // The consensus and its entries live on the stack, so the test frees just the list that points
  // at them. Freeing the whole structure as a heap object would be wrong here.
  networkstatus_t ns = {};
  ns.type = NS_TYPE_CONSENSUS;
  ns.flavor = FLAV_NS;
  ns.routerstatus_list = smartlist_new();
  // Sized once, before any address is taken. Growing the vector later would move the entries and
  // leave the list with dangling pointers.
  std::vector<routerstatus_t> entries(20);
  for (int i = 0; i < 20; ++i) {
    memset(entries[i].identity_digest, i + 1, DIGEST_LEN);
    // The digests run from bytes of 0x40 to bytes of 0x53. Entry 4 consists of 0x44 bytes, in hex
    // forty times '4', which is what the connection below is fetching; that leaves 19 of the 20 to
    // request.
    memset(entries[i].descriptor_digest, 0x40 + i, DIGEST_LEN);
    smartlist_add(ns.routerstatus_list, &entries[i]);
  }
  // One is being fetched already.
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  conn->requested_resource = zub_strdup(("d/" + std::string(40, '4') + ".z").c_str());
  smartlist_add(get_connection_array(), &conn->base_);

  LogCapture logs;
  update_consensus_router_descriptor_downloads(1000000, 0, &ns);
  EXPECT_TRUE(logs.contains("19 router descriptors downloadable."));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(count_in(fetched[0].resource, '+'), 19);
  EXPECT_EQ(fetched[0].resource.find(std::string(40, '4')), std::string::npos);

  smartlist_remove(get_connection_array(), &conn->base_);
  connection_free_minimal(&conn->base_);
  smartlist_free(ns.routerstatus_list);
  o->FetchUselessDescriptors = saved_useless;
  o->UseMicrodescriptors = saved_md;
}

}  // namespace

namespace {

// Sets whether the process has enough directory information, as the
// sufficiency check itself decides it.
void set_enough_dir_info(bool enough)
{
  // The old consensuses go first, because the branch below overwrites both pointers. When `enough`
  // is false nothing replaces them, and the lack of a consensus is what makes the check fail.
  networkstatus_vote_free(current_ns_consensus);
  networkstatus_vote_free(current_md_consensus);
  if (enough) {
    // Empty and live: with no paths asked for, enough directory information.
    current_ns_consensus = empty_consensus(FLAV_NS, time(nullptr) - 60);
    current_md_consensus = empty_consensus(FLAV_MICRODESC, time(nullptr) - 60);
  }
  get_options_mutable()->PathsNeededToBuildCircuits = 0;
  // The sufficiency answer is cached, so it has to be invalidated after the consensuses and the
  // option have changed. Asking earlier could return the answer for the previous state.
  dirinfo_status_free_all();
  router_dir_info_changed();
  // A failed ASSERT in a helper returns from the helper alone; the calling test is marked as
  // failed but carries on.
  ASSERT_EQ(router_have_minimum_dir_info(), enough ? 1 : 0);
}

// With enough directory information, fewer than 16 descriptors wait until
// TestingClientMaxIntervalWithoutRequest (5 seconds) has passed since the
// last launch; 16 go at once; without enough information nothing waits.
TEST_F(Downloads, FewDescriptorsWaitForTheIntervalOnlyWithEnoughDirectoryInformation)
{
  or_options_t *o = get_options_mutable();
  o->ORPort_set = 0;
  o->ClientOnly = 1;
  // Saved before set_enough_dir_info is called, since that helper sets the option to 0.
  const double saved_paths = o->PathsNeededToBuildCircuits;
  const int saved_interval = o->TestingClientMaxIntervalWithoutRequest;
  o->TestingClientMaxIntervalWithoutRequest = 5;  // a testing network's default
  set_enough_dir_info(true);
  constexpr time_t T = 1000000;
  // The steps share one last-launch time, so their order matters. The launch of 16 at T + 4
  // restarts the wait: ten descriptors at T + 8 are held back after 4 seconds, though 8 have
  // passed since the first launch, and go at T + 9, when exactly 5 have passed. The step at T + 10
  // comes 1 second after a launch and goes out solely because directory information is lacking. A
  // null `log` means that no message is checked.
  struct Step {
    bool enough;
    int n;
    time_t now;
    bool launched;
    const char *log;
  } steps[] = {
      {true, 10, T, true,
       "There are not many downloadable routerdescs, but we haven't tried downloading "
       "descriptors recently. Downloading."},
      {true, 10, T + 2, false, nullptr},
      {true, 10, T + 4, false, nullptr},
      {true, 16, T + 4, true, nullptr},
      {true, 10, T + 8, false, nullptr},
      {true, 10, T + 9, true,
       "There are not many downloadable routerdescs, but we've been waiting long enough (5 "
       "seconds). Downloading."},
      {false, 10, T + 10, true, nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(int(s.now - T));
    // The state is rebuilt just when a step needs a different one, which here happens once, before
    // the last step.
    if (s.enough != bool(router_have_minimum_dir_info()))
      set_enough_dir_info(s.enough);
    fetched.clear();
    LogCapture logs;
    smartlist_t *sl = digests(s.n, 20);
    launch_descriptor_downloads(DIR_PURPOSE_FETCH_SERVERDESC, sl, nullptr, s.now);
    smartlist_free(sl);
    EXPECT_EQ(fetched.size(), s.launched ? 1u : 0u);
    if (s.log) {
      EXPECT_TRUE(logs.contains(s.log));
    }
  }
  networkstatus_vote_free(current_ns_consensus);
  networkstatus_vote_free(current_md_consensus);
  dirinfo_status_free_all();
  o->PathsNeededToBuildCircuits = saved_paths;
  o->TestingClientMaxIntervalWithoutRequest = saved_interval;
}

// A request sent to one particular server. The status is kept as a bare pointer so a test can
// compare it by address with the entry it registered; it is valid no longer than that entry.
struct DirectFetch {
  int purpose;
  const routerstatus_t *rs;
  std::string resource;
};
std::vector<DirectFetch> direct;
void record_direct(int purpose, const routerstatus_t *rs, const char *resource)
{
  direct.push_back({purpose, rs, resource});
}

// A vote's missing descriptors are asked of its first voter when that is a
// known authority, and of any directory server when it is not.
TEST_F(Downloads, AVotesDescriptorsComeFromItsFirstVoterOrFromAnyServer)
{
  or_options_t *o = get_options_mutable();
  const int saved_useless = o->FetchUselessDescriptors, saved_md = o->UseMicrodescriptors;
  o->FetchUselessDescriptors = 1;
  o->UseMicrodescriptors = 0;  // the ns flavour is the one wanted
  dir_resource_hooks()->request_to_routerstatus = record_direct;
  const std::string known_id(DIGEST_LEN, '\x11');
  // Once added, the entry belongs to the directory server list, so the test does not free it. The
  // pointer stays usable for the address comparison below until clear_dir_servers runs.
  auto *ds = zub_new_zero<dir_server_t>();
  ds->nickname = zub_strdup("knownauth");
  ds->address = zub_strdup("127.0.0.1");
  ds->dir_port = 7000;
  ds->is_authority = 1;
  ds->type = V3_DIRINFO;
  // The voter is looked up by this v3 identity digest. Twenty bytes of 0x11 match the voter of the
  // first round, while the 0x77 bytes of the second match no registered authority.
  memcpy(ds->v3_identity_digest, known_id.data(), DIGEST_LEN);
  strlcpy(ds->fake_status.nickname, "knownauth", sizeof(ds->fake_status.nickname));
  dir_server_add(ds);

  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    fetched.clear();
    direct.clear();
    networkstatus_t vote = {};
    vote.type = NS_TYPE_VOTE;
    vote.flavor = FLAV_NS;
    vote.routerstatus_list = smartlist_new();
    vote.voters = smartlist_new();
    networkstatus_voter_info_t voter = {};
    memset(voter.identity_digest, known ? 0x11 : 0x77, DIGEST_LEN);
    smartlist_add(vote.voters, &voter);
    std::vector<vote_routerstatus_t> entries(20);
    for (int i = 0; i < 20; ++i) {
      memset(entries[i].status.identity_digest, i + 1, DIGEST_LEN);
      memset(entries[i].status.descriptor_digest, 0x40 + i, DIGEST_LEN);
      smartlist_add(vote.routerstatus_list, &entries[i]);
    }
    LogCapture logs;
    // The second argument says that the status document is a vote rather than a consensus; the
    // consensus tests pass 0. With 1, the first entry in `voters` decides where the requests go.
    update_consensus_router_descriptor_downloads(1000000, 1, &vote);
    EXPECT_EQ(logs.contains("couldn't lookup source from vote?"), !known);
    EXPECT_EQ(logs.contains("from knownauth's vote (unknown)"), known);
    EXPECT_TRUE(logs.contains("20 router descriptors downloadable."));
    const size_t n = known ? direct.size() : fetched.size();
    // Each round must use one route exclusively: a known voter leaves the general recorder empty,
    // and an unknown one leaves the direct recorder empty.
    EXPECT_EQ(known ? fetched.size() : direct.size(), 0u);
    int total = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string &r = known ? direct[i].resource : fetched[i].resource;
      total += count_in(r, '+');
      if (known) {
        EXPECT_EQ(direct[i].purpose, DIR_PURPOSE_FETCH_SERVERDESC);
        EXPECT_EQ(direct[i].rs, &ds->fake_status);
      } else {
        EXPECT_EQ(fetched[i].purpose, DIR_PURPOSE_FETCH_SERVERDESC);
        EXPECT_EQ(fetched[i].flags, 10);
      }
    }
    // How the 20 digests are divided among requests is left open here, so the sum over all of them
    // is what is compared.
    EXPECT_EQ(total, 20);
    smartlist_free(vote.routerstatus_list);
    smartlist_free(vote.voters);
  }
  // This hook belongs to a different table from the one the fixture restores, so the test has to
  // clear it itself.
  dir_resource_hooks()->request_to_routerstatus = nullptr;
  clear_dir_servers();
  o->FetchUselessDescriptors = saved_useless;
  o->UseMicrodescriptors = saved_md;
}

}  // namespace

namespace {

constexpr time_t kDay = 86400;

// Held descriptors beside consensus entries: a private cache directory, a
// directory cache's keeping of old descriptors, and the three authorities
// so a consensus can be installed.
class DownloadsWithList : public Downloads {
 protected:
  void SetUp() override
  {
    Downloads::SetUp();
    // Descriptors and the consensus are dated relative to the real time, so the scheduler clock
    // and the approximate time are moved to that same instant. This replaces the fixed 1000000 set
    // by the base class, which is why the base SetUp runs first.
    now_ = time(nullptr);
    clock_ = now_;
    update_approx_time(now_);
    or_options_t *o = get_options_mutable();
    saved_cache_ = o->CacheDirectory;
    // The original pointer is kept aside and the option gets its own heap copy. TearDown frees the
    // copy and puts the original back; freeing without restoring would leave the options with a
    // dangling string.
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    saved_md_ = o->UseMicrodescriptors;
    o->UseMicrodescriptors = 0;
    o->BridgeRelay = 1;
    saved_useless_ = o->FetchUselessDescriptors;
    o->FetchUselessDescriptors = 1;
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    add_authorities();
  }
  // Freeing the router list frees the directory-server lists with it.
  static void add_authorities()
  {
    for (int i = 0; i < 3; ++i)
      dirgen::configure_authority(i);
  }
  void TearDown() override
  {
    // The global stores are emptied here rather than in the tests because TearDown also runs after
    // a fatal assertion. For the same reason the authority and extra-info options are set back to
    // 0 below, whichever test changed them.
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    authcert_free_all();
    dirinfo_status_free_all();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    o->BridgeRelay = 0;
    o->AuthoritativeDir = 0;
    o->V3AuthoritativeDir = 0;
    o->DownloadExtraInfo = 0;
    o->UseMicrodescriptors = saved_md_;
    o->FetchUselessDescriptors = saved_useless_;
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_;
    Downloads::TearDown();
  }
  std::string desc(int relay, time_t published, const std::string &eid = "")
  {
    // Calling this twice with one relay number and different publication times gives two
    // descriptors of the same relay, which is how the tests bring about an old and a current one.
    dirgen::DescLayout l;
    l.relay = relay;
    l.published = published;
    l.extra_info_digest = eid;
    return dirgen::server_descriptor(l);
  }
  static std::string digest_of(const std::string &text)
  {
    // Parses the text merely to learn the digest the parser computes, then discards the result.
    // Using the parser's own value ensures that a consensus entry built from it matches the
    // descriptor held in the router list.
    routerinfo_t *ri = router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr,
                                                      nullptr);
    EXPECT_NE(ri, nullptr);
    std::string d(ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    routerinfo_free(ri);
    return d;
  }
  static void add(const std::string &text)
  {
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    ASSERT_NE(ri, nullptr);
    const char *msg = nullptr;
    // On success the router list owns the parsed router, so it is not freed here. The strict
    // comparison makes a rejected descriptor fail at once instead of upsetting the counts checked
    // later.
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY);
  }
  // Installs a signed consensus naming relay i by descriptor digest named[i].
  void consensus(const std::vector<std::pair<int, std::string>> &named)
  {
    // The certificates must be in the store before the consensus is set, because its signatures
    // are verified with the keys they carry.
    for (int i = 0; i < 3; ++i) {
      authority_cert_t *cert = authority_cert_parse_from_string(
          dirgen::certificate(dirgen::CertLayout{i}).c_str(), nullptr);
      ASSERT_NE(cert, nullptr);
      authcert_store_add_(cert);
    }
    dirgen::NsLayout layout;
    layout.valid_after = now_ - 60;
    layout.voters = {0, 1, 2};
    // The generated relays supply the remaining fields of each entry; identity, descriptor digest
    // and publication time are then overwritten so that the entry points at a descriptor the test
    // holds.
    std::vector<dirgen::Entry> base = dirgen::relays(int(named.size()));
    for (size_t k = 0; k < named.size(); ++k) {
      dirgen::Entry e = base[k];
      e.identity = dirgen::relay(named[k].first).id_digest;
      e.desc_digest = named[k].second;
      e.published = now_ - 3600;
      layout.entries.push_back(e);
    }
    for (int s : {0, 1, 2})
      layout.signers.push_back(dirgen::Signer{s, "", nullptr, "", ""});
    const std::string text = dirgen::networkstatus(layout);
    ASSERT_EQ(networkstatus_set_current_consensus(text.c_str(), "ns", 0, nullptr), 0);
  }
  static routerlist_t *rl() { return router_get_routerlist(); }
  static std::string id(int relay) { return dirgen::relay(relay).id_digest; }
  static std::string current_digest(int relay)
  {
    const routerinfo_t *ri = router_get_by_id_digest(id(relay).data());
    // An empty string means that the relay has no current descriptor, which cannot be mistaken for
    // a 20-byte digest.
    return ri ? std::string(ri->cache_info.signed_descriptor_digest, DIGEST_LEN) : "";
  }

  time_t now_ = 0;
  TempDir dir_;
  char *saved_cache_ = nullptr;
  int saved_md_ = 0, saved_useless_ = 0;
};

// A descriptor the consensus names but that was filed among the old ones
// (its relay published a newer one) becomes current again, parsed anew from
// its stored text; one whose text no longer parses stays old; a voting
// authority leaves the list as it is.
TEST_F(DownloadsWithList, ListedOldDescriptorsBecomeCurrentAgain)
{
  struct Case {
    const char *name;
    bool corrupt_text;
    bool voting_authority;
    bool revived;
    const char *log;
  } cases[] = {
      {"revived", false, false, true,
       "1 router descriptors listed in consensus are currently in old_routers; making them "
       "current."},
      {"text no longer parses", true, false, false, "Failed to re-parse a router."},
      {"voting authority", false, true, false,
       "1 present (1 of those were in old_routers)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = desc(0, now_ - 2 * kDay), newer = desc(0, now_ - kDay);
    add(older);
    add(newer);
    // Adding the newer descriptor moves the older one to old_routers. The consensus then names the
    // older one, and the next check on the current digest shows that installing it does not swap
    // them by itself.
    ASSERT_EQ(smartlist_len(rl()->old_routers), 1);
    consensus({{0, digest_of(older)}});
    ASSERT_EQ(current_digest(0), digest_of(newer));
    if (c.corrupt_text) {
      auto *sd = static_cast<signed_descriptor_t *>(smartlist_get(rl()->old_routers, 0));
      ASSERT_NE(sd->signed_descriptor_body, nullptr);
      char *platform = strstr(sd->signed_descriptor_body, "on Linux");
      ASSERT_NE(platform, nullptr);
      // Index 3 skips "on " and turns the 'L' into 'l' in the stored copy itself. The length and
      // the recorded digest stay as they were, so the consensus entry still finds this descriptor
      // and the failure comes from parsing it again.
      platform[3] = 'l';  // the signature no longer covers it
    }
    get_options_mutable()->AuthoritativeDir = c.voting_authority;
    get_options_mutable()->V3AuthoritativeDir = c.voting_authority;

    LogCapture logs;
    update_consensus_router_descriptor_downloads(now_, 0, networkstatus_get_latest_consensus());
    EXPECT_TRUE(logs.contains(c.log));
    // In all three cases the named descriptor is held, current or old, so it must not be
    // downloaded even when it could not be made current.
    EXPECT_TRUE(logs.contains("0 router descriptors downloadable."));
    EXPECT_EQ(current_digest(0), digest_of(c.revived ? older : newer));
    // A revival is a swap: the older descriptor becomes current and the newer one takes its place
    // among the old, so both counts stay at 1, just as when nothing moves.
    EXPECT_EQ(smartlist_len(rl()->routers), 1);
    EXPECT_EQ(smartlist_len(rl()->old_routers), 1);
    routerlist_assert_ok(rl());
    const node_t *node = node_get_by_id(id(0).data());
    ASSERT_NE(node, nullptr);
    // The node has to follow the swap. If it kept the previous router, it would point at an object
    // that is no longer the relay's current one.
    EXPECT_EQ(node->ri, router_get_by_id_digest(id(0).data()));
    if (c.revived) {
      // Now it is current, a second look finds nothing old.
      LogCapture again;
      update_consensus_router_descriptor_downloads(now_, 0,
                                                   networkstatus_get_latest_consensus());
      EXPECT_TRUE(again.contains("1 present (0 of those were in old_routers)"));
    }

    get_options_mutable()->AuthoritativeDir = 0;
    get_options_mutable()->V3AuthoritativeDir = 0;
    // Each case needs an empty list and no consensus, otherwise the descriptors of the previous
    // one would be found again. The authorities are configured anew afterwards because they went
    // away with the router list.
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    authcert_free_all();
    add_authorities();
  }
}

// Which extra-info documents are fetched: one per descriptor, current or
// old, that names one not held, not delayed, not being fetched, and is the
// descriptor registered for that digest.
TEST_F(DownloadsWithList, ExtraInfoDocumentsWantedByHeldDescriptors)
{
  // Forty copies of one hex digit, so eid(4) is '4' repeated. Values from 0 to 15 are valid and
  // distinct, and their text sorts in numeric order.
  auto eid = [](int i) { return std::string(40, "0123456789ABCDEF"[i]); };
  dirgen::ExtraInfoLayout el;
  el.relay = 9;
  el.published = now_ - 600;
  const std::string ei_text = dirgen::extra_info(el);
  // Relay 9's descriptor must name the digest of a document that is really held, so the document
  // is generated and parsed once to learn its digest before that descriptor is written.
  extrainfo_t *probe =
      extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  const std::string held_eid =
      dirgen::hex(std::string(probe->cache_info.signed_descriptor_digest, DIGEST_LEN));
  extrainfo_free(probe);

  add(desc(0, now_ - 3600));               // names none
  add(desc(1, now_ - 3600, eid(1)));       // wanted
  add(desc(2, now_ - 3600, eid(2)));       // delayed
  add(desc(3, now_ - 3600, eid(3)));       // being fetched
  add(desc(4, now_ - 2 * kDay, eid(4)));   // old, its relay has a current one: wanted
  add(desc(4, now_ - 3600, eid(5)));       // wanted
  add(desc(6, now_ - 3600, eid(6)));       // another registered under its digest: bogus
  add(desc(7, now_ - 3600, eid(6)));       // the registered one: wanted
  add(desc(8, now_ - 2 * kDay, eid(8)));   // old, no current one: no key to check with
  add(desc(8, now_ - 3600, eid(9)));
  // The second descriptor of relay 8 had already pushed the first into old_routers; removing it
  // with the third argument set to 1 files it there as well. Together with relay 4's older one
  // that makes the three old descriptors asserted below.
  routerlist_remove(rl(), router_get_mutable_by_digest(id(8).data()), 1, now_);
  add(desc(9, now_ - 600, held_eid));      // present
  router_load_extrainfo_from_string(ei_text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0);
  ASSERT_EQ(digestmap_size(rl()->extra_info_map), 1);
  ASSERT_EQ(smartlist_len(rl()->old_routers), 3);
  // A failure recorded at now_ puts the next attempt later than now_, and since the update below
  // runs with that same time, this document counts as delayed.
  download_status_increment_failure(&router_get_mutable_by_digest(id(2).data())->cache_info.ei_dl_status,
                                    404, nullptr, 0, now_);
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_FETCH_EXTRAINFO;
  conn->requested_resource = zub_strdup(("d/" + eid(3) + ".z").c_str());
  smartlist_add(get_connection_array(), &conn->base_);

  or_options_t *o = get_options_mutable();
  o->DownloadExtraInfo = 1;
  set_enough_dir_info(true);
  LogCapture logs;
  update_extrainfo_downloads(now_);
  // The nine counted descriptors are the seven current ones of relays 0, 1, 2, 3, 4, 6 and 7,
  // relay 9's, and relay 4's old one. Relay 8's two old ones appear under no heading, as no
  // current descriptor supplies a key for them.
  EXPECT_TRUE(logs.contains("Extrainfo download status: 1 router with no ei, 1 with present ei, "
                            "1 delaying, 1 pending, 4 downloadable, 1 bogus in routers, 0 bogus "
                            "in old_routers"));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].purpose, DIR_PURPOSE_FETCH_EXTRAINFO);
  EXPECT_EQ(fetched[0].flags, 10);
  smartlist_t *got = smartlist_new();
  // The offset of 2 skips "d/". The split allocates each decoded digest, so the loop below frees
  // them one by one before the list goes.
  ASSERT_EQ(dir_split_resource_into_fingerprints(fetched[0].resource.c_str() + 2, got, nullptr,
                                                 DSR_HEX),
            0);
  std::vector<std::string> hexes;
  SMARTLIST_FOREACH(got, char *, d, {
    hexes.push_back(dirgen::hex(std::string(d, DIGEST_LEN)));
    zub_free(d);
  });
  smartlist_free(got);
  // The order inside a request is not part of what is tested, so the digests are sorted before the
  // comparison. The single eid(6) comes from relay 7, as relay 6 names the same document without
  // being registered for it.
  std::sort(hexes.begin(), hexes.end());
  EXPECT_EQ(hexes, (std::vector<std::string>{eid(1), eid(4), eid(5), eid(6)}));

  // Without the option, or without enough directory information, nothing.
  for (bool option : {false, true}) {
    // Each round removes exactly one condition: first the option is off with enough directory
    // information, then the option is on without it. Either one alone must stop the fetch.
    fetched.clear();
    o->DownloadExtraInfo = option;
    set_enough_dir_info(!option);
    update_extrainfo_downloads(now_);
    EXPECT_TRUE(fetched.empty());
  }
  smartlist_remove(get_connection_array(), &conn->base_);
  connection_free_minimal(&conn->base_);
}

}  // namespace
