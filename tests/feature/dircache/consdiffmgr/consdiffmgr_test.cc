// The diff manager on the real event loop and worker pool, over a real
// "diff-cache" directory: consensuses stored in zlib form with the labels
// a directory server reads, diffs made on the workers from every older
// consensus to the newest (checked by applying them and by the crypto
// library's digests and zlib), lookups, refusals, the cleanup after a newer
// consensus, a reopened cache, validation, eviction and failed diffs.
#include "feature/dircache/consdiffmgr.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/cpuworker.h"
#include "feature/dircache/dircache.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "lib/buf/buffers.h"
#include "feature/dircache/consdiff.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "feature/dircache/dircache_helpers.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

// zlib's own inflate: window_bits 15 for the zlib form, 31 for gzip.
std::string inflate_with(const std::string &in, int window_bits)
{
  // Value-initialising the stream leaves the allocator pointers null, which zlib takes as a
  // request for its own malloc and free; inflateInit2 reads them, so they can't be left unset.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = uInt(in.size());
  std::string out;
  char buf[65536];
  int r;
  // The whole input is offered at once and the output is drained in 64 KiB pieces. Truncated input
  // ends in Z_BUF_ERROR, not Z_OK, so the loop stops and the check below fails instead of
  // spinning.
  do {
    z.next_out = reinterpret_cast<Bytef *>(buf);
    z.avail_out = sizeof(buf);
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (r == Z_OK);
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string iso_nospace(time_t t)
{
  // The date takes indexes 0 to 9, so index 10 is the separator between date and time. The labels
  // hold the "T" form.
  std::string s = dirgen::iso_time(t);
  s[10] = 'T';
  return s;
}

// Labels in the order the entry lists them. Keeping a vector instead of a map lets tests compare
// the order of keys too; for a duplicate key, get() returns the first value.
struct Labels {
  std::vector<std::pair<std::string, std::string>> kv;
  std::string get(const std::string &k) const
  {
    for (const auto &[key, value] : kv)
      if (key == k)
        return value;
    // A missing label gives a visible marker, so a comparison with an expected value fails
    // readably instead of matching an empty string.
    return "<absent>";
  }
  std::vector<std::string> keys() const
  {
    std::vector<std::string> out;
    for (const auto &p : kv)
      out.push_back(p.first);
    return out;
  }
};

// Keys and values are copied into strings, so the result stays usable after the entry itself has
// gone from the cache.
Labels labels_of(const consensus_cache_entry_t *ent)
{
  Labels l;
  for (const config_line_t *c = consensus_cache_entry_get_labels(ent); c; c = c->next)
    l.kv.emplace_back(c->key, c->value);
  return l;
}

// The list only carries the search result: freeing it leaves the entries alone, and the returned
// pointers are borrowed from the cache. They must not be used after consdiffmgr_free_all().
std::vector<consensus_cache_entry_t *> entries_with(const char *key, const char *value)
{
  smartlist_t *sl = smartlist_new();
  consensus_cache_find_all(sl, cdm_cache_get(), key, value);
  std::vector<consensus_cache_entry_t *> out;
  for (consensus_cache_entry_t *e : smartlist_range<consensus_cache_entry_t>(sl))
    out.push_back(e);
  smartlist_free(sl);
  return out;
}

struct NsDeleter {
  void operator()(networkstatus_t *ns) const { networkstatus_vote_free(ns); }
};
using ns_ptr = std::unique_ptr<networkstatus_t, NsDeleter>;

// A consensus text with its parsed form.
struct Doc {
  std::string text;
  ns_ptr parsed;
  time_t valid_after;
};

// Text and parsed form come from the same layout, since the manager is given both. Three voters
// with two signers let the tests tell signatories from voters.
Doc make_doc(const std::vector<dirgen::Entry> &entries, time_t valid_after, bool md = false)
{
  dirgen::NsLayout l;
  l.microdesc = md;
  l.voters = {0, 1, 2};
  // The third voter did not sign.
  l.signers = {dirgen::Signer{0, "", nullptr, "", ""}, dirgen::Signer{1, "", nullptr, "", ""}};
  l.valid_after = valid_after;
  l.entries = entries;
  Doc d;
  d.text = dirgen::networkstatus(l);
  d.parsed.reset(networkstatus_parse_vote_from_string(d.text.c_str(), nullptr, NS_TYPE_CONSENSUS));
  // A fatal ASSERT_ can't be used in a function that returns a value, so a parse failure is
  // recorded here and the Doc is still returned.
  EXPECT_NE(d.parsed, nullptr);
  d.valid_after = valid_after;
  return d;
}

// Every job the manager queues goes through here, so the test knows what
// is in flight and in which order diffs were asked for.
struct Wrapped {
  // Carries the manager's own function, reply and argument through the pool. record_and_queue()
  // allocates it and tramp_reply() deletes it, once for each job.
  workqueue_reply_t (*fn)(void *, void *);
  void (*reply)(void *);
  void *arg;
};
// Jobs queued whose reply has not finished. It is a plain int, as are the vectors below unlocked,
// because tramp_fn(), which runs on a worker, touches none of them.
int in_flight = 0;
std::vector<workqueue_priority_t> priorities;
std::vector<std::string> diff_bases;  // the base's valid-after of each diff job

workqueue_reply_t tramp_fn(void *state, void *w)
{
  auto *x = static_cast<Wrapped *>(w);
  return x->fn(state, x->arg);
}

void tramp_reply(void *w)
{
  auto *x = static_cast<Wrapped *>(w);
  // The count drops only after the manager's reply has returned. If that reply queues another job,
  // in_flight goes 1, 2, 1 and settle() can't see a false zero in between.
  x->reply(x->arg);
  delete x;
  --in_flight;
}

workqueue_entry_t *record_and_queue(workqueue_priority_t priority,
                                    workqueue_reply_t (*fn)(void *, void *),
                                    void (*reply)(void *), void *arg)
{
  priorities.push_back(priority);
  // The function pointer tells the kind of job, and only for a diff job is the cast of arg valid.
  // Compression jobs are counted and their priority noted, but they leave no base. The time is
  // copied before the job is handed over.
  if (fn == consensus_diff_worker_threadfn)
    diff_bases.push_back(static_cast<consensus_diff_worker_job_t *>(arg)->from.valid_after);
  ++in_flight;
  return cpuworker_queue_work(priority, tramp_fn, tramp_reply, new Wrapped{fn, reply, arg});
}

// Does nothing itself: firing is enough to make a blocking turn of the event loop return.
void wake(evutil_socket_t, short, void *) {}

// Runs the loop until `done` holds, waking at least every 10 ms; false when
// 60 seconds pass first.
bool run_loop_until(const std::function<bool()> &done)
{
  // A single turn of the loop blocks until some event is ready. Without this timer neither `done`
  // nor the deadline would be looked at again if no reply came.
  event *tick = event_new(zub_libevent_get_base(), -1, EV_PERSIST, wake, nullptr);
  const timeval every = {0, 10000};
  event_add(tick, &every);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ok = true;
  // The condition is tested before the first turn, so a condition that already holds returns at
  // once without running any pending event.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    (void)zub_libevent_run_event_loop(zub_libevent_get_base(), 1);
  }
  event_free(tick);
  return ok;
}

// Waits only for jobs that were already queued through the hook. A rescan that is due but has not
// yet run is invisible to it, which is why add_and_settle() calls the rescan itself.
bool settle()
{
  return run_loop_until([] { return in_flight == 0; });
}

class DiffMgr : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // The flag keeps process-wide state from being set up twice, for instance when the suite is
    // repeated in one run. The event base comes before the pool, whose replies are delivered
    // through it.
    static bool done;  // the pool and the event base live until exit
    if (done)
      return;
    done = true;
    curve25519_init();
    zub_libevent_initialize(nullptr);
    get_options_mutable()->NumCPUs = 1;
    cpu_init();
  }
  void SetUp() override
  {
    or_options_t *o = options_.use("");
    o->CacheDirectory = zub_strdup(tmp_.root().c_str());
    // One reading of the clock serves the whole test: documents are dated from now_ and the
    // approximate time is set to match, so ages come out exact.
    now_ = time(nullptr);
    update_approx_time(now_);
    consdiffmgr_hooks()->cpuworker_queue_work = record_and_queue;
    // These globals outlive the fixture, so they are emptied by hand. in_flight needs no reset, as
    // TearDown() waits for it to reach zero.
    priorities.clear();
    diff_bases.clear();
    base_entries_ = dirgen::relays(200, 7);
  }
  void TearDown() override
  {
    // Replies still on their way would reach into the manager's state, so they must be finished
    // before it is freed. The hook is still in place here, because members are destroyed after
    // TearDown().
    EXPECT_TRUE(settle());
    consdiffmgr_free_all();
  }
  // C_k: valid 3 - k hours ago, each with 10 % churn on the one before.
  Doc doc(int k, bool md = false)
  {
    // The chain is replayed from the base list on each call, so doc(3) is doc(2)'s steps plus one
    // more.
    std::vector<dirgen::Entry> e = base_entries_;
    for (int i = 1; i <= k; ++i)
      e = dirgen::successor(e, 0.1, uint32_t(i));
    // doc(1) becomes valid at now_ minus 3 hours and doc(3) at now_ minus 1 hour: a larger k is
    // newer.
    return make_doc(e, now_ - (4 - k) * 3600, md);
  }
  // Adds on the workers and waits for the store and the rescan's jobs.
  void add_and_settle(const Doc &d)
  {
    // The first wait makes sure the consensus is stored before the rescan looks for work, the
    // second that the diffs are stored too. An ASSERT_ failing here leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(consdiffmgr_add_consensus(d.text.c_str(), d.parsed.get()), 0);
    ASSERT_TRUE(settle());
    consdiffmgr_rescan();
    ASSERT_TRUE(settle());
  }
  consensus_cache_entry_t *latest(compress_method_t method, consensus_flavor_t f = FLAV_NS)
  {
    consensus_cache_entry_t *e = nullptr;
    // Every status other than available becomes a null pointer, so a test that needs the reason
    // must call the manager directly.
    return consdiffmgr_find_consensus(&e, f, method) == CONSDIFF_AVAILABLE ? e : nullptr;
  }
  consdiff_status_t diff_from(const Doc &base, compress_method_t method,
                              consensus_cache_entry_t **out = nullptr)
  {
    // A base is looked up by the raw SHA3-256 of its signed part, not by the hex kept in the
    // labels or by a digest of the whole text. With no `out`, only the status is of interest.
    const std::string d = sha3_raw(signed_part(base.text));
    consensus_cache_entry_t *e = nullptr;
    return consdiffmgr_find_diff_from(out ? out : &e, FLAV_NS, DIGEST_SHA3_256,
                                      reinterpret_cast<const uint8_t *>(d.data()), d.size(),
                                      method);
  }
  std::string dir() const { return tmp_.path("diff-cache"); }

  // Members are destroyed in reverse order: the hooks are put back first, and the directory named
  // in the options goes after the options themselves.
  TempDir tmp_;
  ScopedOptions options_;
  HookRestore<consdiffmgr_hooks_t> hooks_{consdiffmgr_hooks()};
  time_t now_ = 0;
  std::vector<dirgen::Entry> base_entries_;
};

TEST_F(DiffMgr, ConsensusesAreStoredWithTheirLabelsAndDiffedOnTheWorkers)
{
  const Doc c1 = doc(1), c2 = doc(2);
  consdiffmgr_configure(nullptr);
  // From here on compression goes through the queue. Without this call it happens inside
  // consdiffmgr_add_consensus(), as the eviction test relies on.
  consdiffmgr_enable_background_compression();
  ASSERT_TRUE(std::filesystem::is_directory(dir()));
  EXPECT_EQ(std::filesystem::status(dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  add_and_settle(c1);
  consensus_cache_entry_t *e1 = latest(ZLIB_METHOD);
  ASSERT_NE(e1, nullptr);
  const Labels l1 = labels_of(e1);
  // Vectors are compared element by element, so an added, missing or moved label fails here.
  EXPECT_EQ(l1.keys(), (std::vector<std::string>{
                           "compression", "sha3-digest", "document-type", "consensus-flavor",
                           "sha3-digest-as-signed", "sha3-digest-uncompressed",
                           "consensus-signatories", "consensus-valid-after",
                           "consensus-fresh-until", "consensus-valid-until"}));
  const std::string body1 = body_of(e1);
  EXPECT_EQ(l1.get("compression"), "deflate");
  // Three digests with different input: the bytes as stored, the signed part, and the whole text
  // before compression. The signed one is what a later diff request names.
  EXPECT_EQ(l1.get("sha3-digest"), sha3_hex(body1));
  EXPECT_EQ(l1.get("document-type"), "consensus");
  EXPECT_EQ(l1.get("consensus-flavor"), "ns");
  EXPECT_EQ(l1.get("sha3-digest-as-signed"), sha3_hex(signed_part(c1.text)));
  EXPECT_EQ(l1.get("sha3-digest-uncompressed"), sha3_hex(c1.text));
  EXPECT_EQ(l1.get("consensus-signatories"), dirgen::hex(dirgen::authority(0).id_digest) + "," +
                                                 dirgen::hex(dirgen::authority(1).id_digest));
  EXPECT_EQ(l1.get("consensus-valid-after"), iso_nospace(c1.valid_after));
  EXPECT_EQ(l1.get("consensus-fresh-until"), iso_nospace(c1.valid_after + 3600));
  EXPECT_EQ(l1.get("consensus-valid-until"), iso_nospace(c1.valid_after + 10800));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole consensuses.
  EXPECT_TRUE(inflate_with(body1, 15) == c1.text);
  EXPECT_EQ(latest(GZIP_METHOD), nullptr);  // consensuses are kept in zlib form only
  EXPECT_EQ(latest(ZLIB_METHOD, FLAV_MICRODESC), nullptr);

  // The second: its stored reply marks the cache for the rescan after that
  // loop turn, which queues the diff from the first; until the diff's own
  // reply, in a later turn, it is being made.
  ASSERT_EQ(consdiffmgr_add_consensus(c2.text.c_str(), c2.parsed.get()), 0);
  ASSERT_TRUE(run_loop_until([] { return !diff_bases.empty(); }));
  EXPECT_EQ(diff_from(c1, NO_METHOD), CONSDIFF_IN_PROGRESS);
  EXPECT_EQ(diff_from(c1, GZIP_METHOD), CONSDIFF_IN_PROGRESS);
  // Diffs are made in plain and gzip form only, so a zlib one is not found even while the job for
  // the other two is running.
  EXPECT_EQ(diff_from(c1, ZLIB_METHOD), CONSDIFF_NOT_FOUND);
  ASSERT_TRUE(settle());
  for (workqueue_priority_t p : priorities)
    EXPECT_EQ(p, WQ_PRI_LOW);
  EXPECT_EQ(diff_bases, (std::vector<std::string>{iso_nospace(c1.valid_after)}));

  consensus_cache_entry_t *plain = nullptr, *gz = nullptr;
  ASSERT_EQ(diff_from(c1, NO_METHOD, &plain), CONSDIFF_AVAILABLE);
  ASSERT_EQ(diff_from(c1, GZIP_METHOD, &gz), CONSDIFF_AVAILABLE);
  const std::string diff = body_of(plain);
  EXPECT_TRUE(looks_like_a_consensus_diff(diff.data(), diff.size()));
  EXPECT_TRUE(inflate_with(body_of(gz), 31) == diff);
  // The base is the whole text of the first consensus with its signatures, and the result must
  // equal the whole second one, although the lookup key covers only the signed part.
  char *applied = consensus_diff_apply(c1.text.c_str(), diff.c_str());
  ASSERT_NE(applied, nullptr);
  EXPECT_TRUE(c2.text == applied);
  zub_free(applied);

  const Labels lp = labels_of(plain), lg = labels_of(gz);
  const std::vector<std::string> diff_keys = {
      "sha3-digest",           "document-type",    "target-sha3-digest",
      "from-sha3-digest",      "consensus-flavor", "consensus-valid-after",
      "from-valid-after",      "sha3-digest-uncompressed", "consensus-signatories",
      "consensus-fresh-until", "consensus-valid-until"};
  EXPECT_EQ(lp.keys(), diff_keys);
  std::vector<std::string> gz_keys = diff_keys;
  // The plain diff has no compression label at all; the gzip one has the same labels with that one
  // in front.
  gz_keys.insert(gz_keys.begin(), "compression");
  EXPECT_EQ(lg.keys(), gz_keys);
  EXPECT_EQ(lg.get("compression"), "gzip");
  EXPECT_EQ(lp.get("sha3-digest"), sha3_hex(diff));
  EXPECT_EQ(lg.get("sha3-digest"), sha3_hex(body_of(gz)));
  for (const Labels *l : {&lp, &lg}) {
    EXPECT_EQ(l->get("document-type"), "consensus-diff");
    // The two ends are named differently: the target by the digest of its full text, the base by
    // the digest of its signed part.
    EXPECT_EQ(l->get("target-sha3-digest"), sha3_hex(c2.text));
    EXPECT_EQ(l->get("from-sha3-digest"), sha3_hex(signed_part(c1.text)));
    EXPECT_EQ(l->get("consensus-flavor"), "ns");
    EXPECT_EQ(l->get("consensus-valid-after"), iso_nospace(c2.valid_after));
    EXPECT_EQ(l->get("from-valid-after"), iso_nospace(c1.valid_after));
    EXPECT_EQ(l->get("sha3-digest-uncompressed"), sha3_hex(diff));
    EXPECT_EQ(l->get("consensus-signatories"), l1.get("consensus-signatories"));
    EXPECT_EQ(l->get("consensus-fresh-until"), iso_nospace(c2.valid_after + 3600));
    EXPECT_EQ(l->get("consensus-valid-until"), iso_nospace(c2.valid_after + 10800));
  }

  // The label readers of the directory server.
  consensus_cache_entry_t *e2 = latest(ZLIB_METHOD);
  ASSERT_NE(e2, nullptr);
  time_t t = 0;
  ASSERT_EQ(consensus_cache_entry_get_valid_after(e2, &t), 0);
  EXPECT_EQ(t, c2.valid_after);
  ASSERT_EQ(consensus_cache_entry_get_fresh_until(e2, &t), 0);
  EXPECT_EQ(t, c2.valid_after + 3600);
  ASSERT_EQ(consensus_cache_entry_get_valid_until(e2, &t), 0);
  EXPECT_EQ(t, c2.valid_after + 10800);
  // The reader fills the list with allocated digests that the caller owns, so each is freed before
  // the list. Two are expected, one for each signer.
  smartlist_t *voters = smartlist_new();
  ASSERT_EQ(consensus_cache_entry_get_voter_id_digests(e2, voters), 0);
  EXPECT_EQ(smartlist_len(voters), 2);
  SMARTLIST_FOREACH(voters, char *, s, zub_free(s));
  smartlist_free(voters);
  EXPECT_EQ(consensus_cache_entry_get_fresh_until(plain, &t), 0);
  EXPECT_EQ(consensus_cache_entry_get_valid_after(plain, &t), 0);
  EXPECT_EQ(t, c2.valid_after);
}

TEST_F(DiffMgr, RefusesCopiesAndConsensusesPastTheMaximumAge)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  const Doc c1 = doc(1);
  add_and_settle(c1);
  {
    LogCapture logs;
    // add_and_settle() has stored the first copy, so the refusal comes straight from the call and
    // no job is queued.
    EXPECT_EQ(consdiffmgr_add_consensus(c1.text.c_str(), c1.parsed.get()), -1);
    EXPECT_TRUE(logs.contains("We already have a copy of that consensus"));
  }
  EXPECT_EQ(get_max_age_to_cache(), 8192 * 3600);
  // One hour past the limit of 8192 hours checked above.
  const Doc ancient = make_doc(base_entries_, now_ - 8193L * 3600);
  {
    LogCapture logs;
    EXPECT_EQ(consdiffmgr_add_consensus(ancient.text.c_str(), ancient.parsed.get()), -1);
    EXPECT_TRUE(logs.contains("We don't care about this consensus document; it's too old."));
  }
  // 9000 hours is above the limit and is cut to 8192 * 3600 = 29491200 seconds; 2 hours is below
  // it and is used as it stands.
  get_options_mutable()->MaxConsensusAgeForDiffs = 9000 * 3600;
  EXPECT_EQ(get_max_age_to_cache(), 29491200);
  get_options_mutable()->MaxConsensusAgeForDiffs = 2 * 3600;
  EXPECT_EQ(get_max_age_to_cache(), 7200);
  // The cleanup drops what the shorter age leaves behind.
  EXPECT_EQ(consdiffmgr_cleanup(), 1);
  EXPECT_EQ(latest(ZLIB_METHOD), nullptr);
  get_options_mutable()->MaxConsensusAgeForDiffs = 0;

  // Without a consensus of a flavour the rescan makes no diffs for it.
  LogCapture logs;
  const Doc m = doc(2, true);
  add_and_settle(m);
  EXPECT_TRUE(logs.contains("No 'most recent' ns consensus found; not making diffs"));
  EXPECT_NE(latest(ZLIB_METHOD, FLAV_MICRODESC), nullptr);
  // The single microdesc consensus has no older one to start from either, so no diff job has been
  // queued in this whole test.
  EXPECT_TRUE(diff_bases.empty());
}

TEST_F(DiffMgr, ANewConsensusGetsDiffsFromEveryOlderOneAndOldDiffsGo)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  const Doc c1 = doc(1), c2 = doc(2), c3 = doc(3);
  add_and_settle(c1);
  add_and_settle(c2);
  ASSERT_EQ(diff_from(c1, NO_METHOD), CONSDIFF_AVAILABLE);
  // One base in two forms, plain and gzip.
  EXPECT_EQ(entries_with("target-sha3-digest", sha3_hex(c2.text).c_str()).size(), 2u);
  diff_bases.clear();

  add_and_settle(c3);
  // Newest base first.
  EXPECT_EQ(diff_bases, (std::vector<std::string>{iso_nospace(c2.valid_after),
                                                   iso_nospace(c1.valid_after)}));
  EXPECT_EQ(entries_with("target-sha3-digest", sha3_hex(c2.text).c_str()).size(), 0u);
  // Two older bases, two forms each. The diffs to the second consensus are gone, as they no longer
  // lead to the newest.
  EXPECT_EQ(entries_with("target-sha3-digest", sha3_hex(c3.text).c_str()).size(), 4u);
  for (const Doc *base : {&c1, &c2}) {
    consensus_cache_entry_t *e = nullptr;
    ASSERT_EQ(diff_from(*base, NO_METHOD, &e), CONSDIFF_AVAILABLE);
    char *applied = consensus_diff_apply(base->text.c_str(), body_of(e).c_str());
    ASSERT_NE(applied, nullptr);
    EXPECT_TRUE(c3.text == applied);
    zub_free(applied);
  }
  // The table is keyed by flavour, base digest and method, so it holds no leftover for the earlier
  // target: c1's two keys now stand for diffs to c3.
  EXPECT_EQ(cdm_diff_ht_size(), 4);
  // Three consensuses and four diffs, in the store's own count.
  EXPECT_EQ(consensus_cache_get_n_filenames_available(cdm_cache_get()), 256 - 7);

  // Closed and opened again, the table and the newest consensus come back
  // from the labels.
  const std::string newest = body_of(latest(ZLIB_METHOD));
  consdiffmgr_free_all();
  EXPECT_EQ(latest(ZLIB_METHOD), nullptr);
  consdiffmgr_configure(nullptr);
  consdiffmgr_rescan();
  // Jobs are recorded at the moment they are queued, so the count can be read without waiting. The
  // two are those from c3's arrival.
  EXPECT_TRUE(diff_bases.size() == 2);  // nothing more to make
  ASSERT_NE(latest(ZLIB_METHOD), nullptr);
  EXPECT_EQ(body_of(latest(ZLIB_METHOD)), newest);
  EXPECT_EQ(diff_from(c1, GZIP_METHOD), CONSDIFF_AVAILABLE);
  EXPECT_EQ(diff_from(c2, NO_METHOD), CONSDIFF_AVAILABLE);
  // The newest consensus is a target only; there is no diff from it to itself.
  EXPECT_EQ(diff_from(c3, NO_METHOD), CONSDIFF_NOT_FOUND);
  EXPECT_EQ(cdm_diff_ht_size(), 4);
}

TEST_F(DiffMgr, ValidationRemovesAnEntryWhoseBodyChanged)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  add_and_settle(doc(1));
  add_and_settle(doc(2));
  EXPECT_EQ(consdiffmgr_validate(), 0);
  // The name is copied before the manager is freed. The cache is then closed while the file
  // changes, so the altered bytes are read on reopening.
  const std::string victim = latest(ZLIB_METHOD)->fname;
  consdiffmgr_free_all();
  {
    std::fstream f(dir() + "/" + victim, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-10, std::ios::end);
    const char c = char(f.peek());
    // The stream needs a seek between reading and writing, and peek() has not moved past the byte,
    // so this returns to the same place. Flipping one bit changes the digest but not the length.
    f.seekp(-10, std::ios::end);
    f.put(char(c ^ 1));
  }
  consdiffmgr_configure(nullptr);
  // Returns the number of entries that failed: the altered one, while the other consensus and the
  // diffs pass.
  EXPECT_EQ(consdiffmgr_validate(), 1);
  // Out of the searches at once; the file goes with the next deletion.
  EXPECT_EQ(entries_with("document-type", "consensus").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir() + "/" + victim));
  consdiffmgr_cleanup();
  EXPECT_FALSE(std::filesystem::exists(dir() + "/" + victim));
  EXPECT_EQ(consdiffmgr_validate(), 0);
}

TEST_F(DiffMgr, AFullCacheEvictsTheStalestFirst)
{
  const consdiff_cfg_t cfg = {1};  // room for two files
  consdiffmgr_configure(&cfg);
  const Doc c1 = doc(1), c2 = doc(2), c3 = doc(3);
  // Compressed at once, and no rescan between them.
  for (const Doc *d : {&c1, &c2})
    ASSERT_EQ(consdiffmgr_add_consensus(d->text.c_str(), d->parsed.get()), 0);
  // With background compression off, both were stored before the calls returned, so the cache is
  // already full with no wait.
  EXPECT_EQ(consensus_cache_get_n_filenames_available(cdm_cache_get()), 0);
  ASSERT_EQ(consdiffmgr_add_consensus(c3.text.c_str(), c3.parsed.get()), 0);
  std::vector<std::string> kept;
  for (consensus_cache_entry_t *e : entries_with("document-type", "consensus"))
    kept.push_back(consensus_cache_entry_get_value(e, "consensus-valid-after"));
  // The order of a search is not relied on. These times sort as text in the order of time.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{iso_nospace(c2.valid_after),
                                            iso_nospace(c3.valid_after)}));
  EXPECT_TRUE(priorities.empty());
}

TEST_F(DiffMgr, AFailedDiffIsRecordedAndNotTriedAgain)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  const Doc c1 = doc(1), c2 = doc(2);
  add_and_settle(c1);
  // The stored text has a line no diff may carry; the parsed form is the
  // real one's.
  std::string broken = c2.text;
  // The + 1 steps over the newline, so "." becomes a line of its own before the params line. In
  // the ed-style diff a lone "." ends the added text, so it can't itself be added.
  broken.insert(broken.find("\nparams ") + 1, ".\n");
  LogCapture logs;
  ASSERT_EQ(consdiffmgr_add_consensus(broken.c_str(), c2.parsed.get()), 0);
  ASSERT_TRUE(settle());
  consdiffmgr_rescan();
  ASSERT_TRUE(settle());
  flush_pending_log_callbacks();  // the worker's own message
  EXPECT_EQ(diff_bases.size(), 1u);
  EXPECT_TRUE(logs.contains("Cannot generate consensus diff because one of the lines to be "
                            "added is \".\"."));
  EXPECT_TRUE(logs.contains("Worker was unable to compute consensus diff from " +
                            sha3_hex(signed_part(c1.text)) + " to " + sha3_hex(broken)));
  // Callers see a failure as plain absence; the table below keeps the error, which is what stops a
  // new attempt.
  EXPECT_EQ(diff_from(c1, NO_METHOD), CONSDIFF_NOT_FOUND);
  EXPECT_EQ(diff_from(c1, GZIP_METHOD), CONSDIFF_NOT_FOUND);
  EXPECT_EQ(cdm_diff_ht_lookup(FLAV_NS,
                               reinterpret_cast<const uint8_t *>(
                                   sha3_raw(signed_part(c1.text)).data()),
                               NO_METHOD)
                ->cdm_diff_status,
            CDM_DIFF_ERROR);
  // Another rescan (a consensus of the other flavour makes one) leaves it.
  add_and_settle(doc(2, true));
  EXPECT_EQ(diff_bases.size(), 1u);
  EXPECT_EQ(diff_from(c1, NO_METHOD), CONSDIFF_NOT_FOUND);
}

// Replies of two workers can come back in the other order: the newest
// consensus stays the flavour's latest when an older one finishes last.
std::vector<std::pair<void (*)(void *), void *>> held_replies;

// Runs the job at once on the calling thread and keeps its reply for the test to deliver. These
// jobs bypass in_flight, so settle() does not wait for them, and the returned handle belongs to no
// real work item.
workqueue_entry_t *run_and_hold_reply(workqueue_priority_t, workqueue_reply_t (*fn)(void *, void *),
                                      void (*reply)(void *), void *arg)
{
  (void)fn(nullptr, arg);
  held_replies.emplace_back(reply, arg);
  static char token;
  return reinterpret_cast<workqueue_entry_t *>(&token);
}

TEST_F(DiffMgr, AnOlderConsensusFinishingLastLeavesTheNewestInPlace)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  const Doc c1 = doc(1), c2 = doc(2);
  held_replies.clear();
  consdiffmgr_hooks()->cpuworker_queue_work = run_and_hold_reply;
  ASSERT_EQ(consdiffmgr_add_consensus(c1.text.c_str(), c1.parsed.get()), 0);
  ASSERT_EQ(consdiffmgr_add_consensus(c2.text.c_str(), c2.parsed.get()), 0);
  ASSERT_EQ(held_replies.size(), 2u);
  // The real queue is back before the replies run, so the diff jobs that follow go to the workers
  // and are counted.
  consdiffmgr_hooks()->cpuworker_queue_work = record_and_queue;
  // Index 1 is c2, the newer one; c1's reply follows it and must not take its place.
  held_replies[1].first(held_replies[1].second);
  held_replies[0].first(held_replies[0].second);
  time_t va = 0;
  consensus_cache_entry_t *newest = latest(ZLIB_METHOD);
  ASSERT_NE(newest, nullptr);
  ASSERT_EQ(consensus_cache_entry_get_valid_after(newest, &va), 0);
  EXPECT_EQ(va, c2.valid_after);
  // The late consensus was still stored, so it serves as a base for a diff to the newest.
  consdiffmgr_rescan();
  ASSERT_TRUE(settle());
  EXPECT_EQ(diff_from(c1, NO_METHOD), CONSDIFF_AVAILABLE);
}

// Several consensuses of both flavours in a row, each compressed and diffed
// on the workers while the next arrives.
TEST_F(DiffMgr, JobsInFlightWhileConsensusesArrive)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  std::vector<Doc> docs;
  for (int k = 0; k < 4; ++k) {
    docs.push_back(doc(k));
    docs.push_back(doc(k, true));
  }
  for (const Doc &d : docs) {
    ASSERT_EQ(consdiffmgr_add_consensus(d.text.c_str(), d.parsed.get()), 0);
    // One turn of the loop: replies and the rescan they trigger.
    (void)zub_libevent_run_event_loop(zub_libevent_get_base(), 1);
  }
  ASSERT_TRUE(settle());
  // Diffs made on the way may lead to a consensus that was newest only for a moment. This rescan
  // queues what is still lacking for the final one.
  consdiffmgr_rescan();
  ASSERT_TRUE(settle());
  for (consensus_flavor_t f : {FLAV_NS, FLAV_MICRODESC}) {
    consensus_cache_entry_t *newest = latest(ZLIB_METHOD, f);
    ASSERT_NE(newest, nullptr);
    time_t va = 0;
    ASSERT_EQ(consensus_cache_entry_get_valid_after(newest, &va), 0);
    // The last document is the microdesc form of k = 3, and the ns form has the same time, so one
    // value serves both flavours.
    EXPECT_EQ(va, docs.back().valid_after);
  }
  // Every older one of each flavour has its diff to the newest, both forms.
  for (const Doc &d : docs) {
    // Skips k = 3 in both flavours. That leaves 3 bases, 2 flavours and 2 forms: 12 lookups.
    if (d.valid_after == docs.back().valid_after)
      continue;
    const std::string dg = sha3_raw(signed_part(d.text));
    for (compress_method_t m : {NO_METHOD, GZIP_METHOD}) {
      consensus_cache_entry_t *e = nullptr;
      EXPECT_EQ(consdiffmgr_find_diff_from(&e, d.parsed->flavor, DIGEST_SHA3_256,
                                           reinterpret_cast<const uint8_t *>(dg.data()),
                                           dg.size(), m),
                CONSDIFF_AVAILABLE);
    }
  }
}

// The directory server's answer to a consensus request (its status line).
std::string serve_status(const std::string &request)
{
  // No socket is involved: the request is placed in the input buffer and the answer is read from
  // the output buffer. The state set below is the one in which a server connection expects a
  // request.
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_SERVER;
  conn->base_.state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
  zub_addr_parse(&conn->base_.addr, "127.0.0.1");
  conn->base_.address = zub_strdup("127.0.0.1");
  buf_add(conn->base_.inbuf, request.data(), request.size());
  EXPECT_EQ(connection_dir_process_inbuf(conn), 0);
  // Only the status line matters, so the body still waiting to be sent is dropped.
  dir_conn_clear_spool(conn);
  std::string out(buf_datalen(conn->base_.outbuf), '\0');
  buf_peek(conn->base_.outbuf, out.data(), out.size());
  // Nothing is left marked for flushing when the connection is freed.
  buf_clear(conn->base_.outbuf);
  conn->base_.outbuf_flushlen = 0;
  connection_free_(&conn->base_);
  return out.substr(0, out.find("\r\n"));
}

// A stored consensus that ran out more than a day ago is no longer served,
// with one warning an hour; one that ran out 23 hours ago still is.
TEST_F(DiffMgr, ServerRefusesAConsensusOutOfDateForADay)
{
  consdiffmgr_configure(nullptr);
  consdiffmgr_enable_background_compression();
  connection_bucket_init();
  const std::string get = "GET /zub/status-vote/current/consensus HTTP/1.0\r\n\r\n";
  // Valid until 23 hours ago.
  add_and_settle(make_doc(base_entries_, now_ - 26 * 3600));
  EXPECT_EQ(serve_status(get), "HTTP/1.0 200 OK");
  LogCapture logs;
  const std::string warning = "consensus is too old, so we will not serve it to clients.";
  // Now 25 hours past its end, over the limit of a day. The second request is refused as well but
  // adds no warning.
  update_approx_time(now_ + 2 * 3600);
  EXPECT_EQ(serve_status(get), "HTTP/1.0 404 Consensus is too old");
  EXPECT_EQ(serve_status(get), "HTTP/1.0 404 Consensus is too old");
  EXPECT_EQ(logs.count(warning), 1);
  // 3601 seconds after the first warning, just over the hour, so one more is logged.
  update_approx_time(now_ + 3 * 3600 + 1);
  EXPECT_EQ(serve_status(get), "HTTP/1.0 404 Consensus is too old");
  EXPECT_EQ(logs.count(warning), 2);
  update_approx_time(now_);
}

}  // namespace
