/*
 * Tests the path a consensus text takes once it is in hand: parsed, checked for signatures, then
 * installed, parked until certificates arrive, or refused. Generated documents go in through
 * networkstatus_set_current_consensus or through files in a temporary cache directory, and the
 * checks read return codes, the global consensus pointers, the cache files and the log. Time is
 * set by hand with update_approx_time, which decides whether a document counts as live or expired.
 * Later tests replace the functions told of an install with recorders and compare the recorded
 * calls; the last compares two relay entries directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuitstats.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/control_event_watch.h"

namespace {

constexpr time_t kValidAfter = 1767225600;
constexpr time_t kValidUntil = kValidAfter + 10800;
// How long after valid-until a cached consensus is still installed at startup: 432000 s.
constexpr time_t kFiveDays = 5 * 86400;

// Three configured authorities (two signatures make a majority) whose
// certificates are held unless a test says otherwise, and a private cache
// directory.
class NsManager : public ::testing::Test {
 protected:
  HookRestore<networkstatus_hooks_t> restore_hooks_{networkstatus_hooks()};
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = 0;
    saved_cache_ = o->CacheDirectory;
    // A heap copy, as TearDown releases it with zub_free. The previous pointer is only set aside,
    // not freed, and goes back into the options at the end.
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    // One minute into the validity of the default doc(), so it counts as live unless a test moves
    // the clock.
    update_approx_time(kValidAfter + 60);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    for (int i = 0; i < 3; ++i)
      dirgen::configure_authority(i);
  }
  void TearDown() override
  {
    networkstatus_free_all();
    networkstatus_reset_warnings();
    dirlist_free_all();
    authcert_free_all();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_;
  }
  // Certificates are generated, parsed and handed to the store, which TearDown empties. Which ones
  // are held decides between installing and parking: a signature can be checked only with its
  // signer's certificate.
  static void add_certs(std::vector<int> which)
  {
    for (int i : which) {
      authority_cert_t *cert = authority_cert_parse_from_string(
          dirgen::certificate(dirgen::CertLayout{i}).c_str(), nullptr);
      ASSERT_NE(cert, nullptr);
      authcert_store_add_(cert);
    }
  }
  // Builds a consensus text of four relays. All three authorities are listed as voters whatever
  // the signers, so a short signer list lowers the number of signatures and not the majority that
  // is needed.
  static std::string doc(time_t valid_after = kValidAfter, std::vector<int> signers = {0, 1, 2},
                         bool microdesc = false, std::vector<std::string> extra = {})
  {
    dirgen::NsLayout layout;
    layout.microdesc = microdesc;
    layout.valid_after = valid_after;
    layout.voters = {0, 1, 2};
    layout.entries = dirgen::relays(4);
    for (int s : signers)
      layout.signers.push_back(dirgen::Signer{s, "", nullptr, "", ""});
    layout.extra_header = extra;
    return dirgen::networkstatus(layout);
  }
  // For tests that edit relay entries; signers are left at the layout's default, which the callers
  // expect to be enough for an install.
  static std::string doc_with(std::vector<dirgen::Entry> entries, time_t valid_after = kValidAfter)
  {
    dirgen::NsLayout layout;
    layout.valid_after = valid_after;
    layout.voters = {0, 1, 2};
    layout.entries = std::move(entries);
    return dirgen::networkstatus(layout);
  }
  // The marker text stands for a file that cannot be read, so one string comparison covers both
  // contents and absence, and an empty file is still told apart from a missing one.
  std::string file(const std::string &name) const
  {
    char *s = read_file_to_str(dir_.path(name).c_str(), RFTS_QUIET_MISSING, nullptr);
    std::string out = s ? s : "(missing)";
    zub_free(s);
    return out;
  }
  void put(const std::string &name, const std::string &text) const
  {
    ASSERT_EQ(write_str_to_file(dir_.path(name).c_str(), text.c_str(), 0), 0);
  }
  TempDir dir_;
  char *saved_cache_ = nullptr;
};

// Return codes carry the outcome: 0 for a consensus that was taken, -1 for a good one that is not
// used. After the two -1 results the installed consensus and the cached file must be unchanged.
TEST_F(NsManager, MajoritySignedIsInstalledAndCachedDuplicatesAndOlderAreNotUsed)
{
  add_certs({0, 1, 2});
  const std::string older = doc(kValidAfter - 3600), cur = doc();
  ASSERT_EQ(networkstatus_set_current_consensus(cur.c_str(), "ns", 0, nullptr), 0);
  ASSERT_NE(current_ns_consensus, nullptr);
  EXPECT_EQ(current_ns_consensus->valid_after, kValidAfter);
  EXPECT_EQ(file("cached-consensus"), cur);
  // A client fetches the next one in its window after fresh-until.
  EXPECT_GE(time_to_download_next_consensus[FLAV_NS], kValidAfter + 6300);
  // The window opens at 6300 s and is 3937 s long, so the drawn time lies from 6300 up to 10236.
  EXPECT_LT(time_to_download_next_consensus[FLAV_NS], kValidAfter + 6300 + 3937);

  LogCapture logs;
  EXPECT_EQ(networkstatus_set_current_consensus(cur.c_str(), "ns", 0, nullptr), -1);
  EXPECT_TRUE(logs.contains("Got a ns consensus we already have"));
  EXPECT_EQ(networkstatus_set_current_consensus(older.c_str(), "ns", 0, nullptr), -1);
  EXPECT_TRUE(logs.contains("Got a ns consensus at least as old as the one we have"));
  EXPECT_EQ(current_ns_consensus->valid_after, kValidAfter);
  EXPECT_EQ(file("cached-consensus"), cur);

  const std::string newer = doc(kValidAfter + 3600);
  update_approx_time(kValidAfter + 3700);
  EXPECT_EQ(networkstatus_set_current_consensus(newer.c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(current_ns_consensus->valid_after, kValidAfter + 3600);
  EXPECT_EQ(file("cached-consensus"), newer);
}

std::vector<std::string> client_events;
void record_event(const char *text)
{
  // Seventeen characters are the whole prefix, so other control events are dropped and do not
  // disturb the exact list comparison.
  if (!strncmp(text, "650 STATUS_CLIENT", 17))
    client_events.push_back(text);
}

TEST_F(NsManager, InstallingAnnouncesResetsTheScheduleAndDrawsTheFetchTime)
{
  add_certs({0, 1, 2});
  client_events.clear();
  watch_control_events(record_event);
  const auto saved_draw = fetch_time_draw;
  // The draw picks the window's last second, then its first.
  fetch_time_draw = [](int dl_interval) { return dl_interval - 1; };
  // A failure is counted beforehand so that the zero checked after the install proves a reset.
  download_status_increment_failure(&consensus_dl_status[FLAV_NS], 503, nullptr, 0,
                                    kValidAfter);
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(time_to_download_next_consensus[FLAV_NS], kValidAfter + 6300 + 3936);
  EXPECT_EQ(client_events, std::vector<std::string>{"650 STATUS_CLIENT NOTICE CONSENSUS_ARRIVED\r\n"});
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);

  // From the cache: no event. No longer live: one failed fetch counted.
  fetch_time_draw = [](int) { return 0; };
  const std::string next = doc(kValidAfter + 3600);
  // One second past this document's valid-until of valid-after + 10800: no longer live, yet within
  // the five days in which it is still installed.
  update_approx_time(kValidAfter + 3600 + 10801);
  ASSERT_EQ(networkstatus_set_current_consensus(next.c_str(), "ns", CONSENSUS_FROM_CACHE, nullptr),
            0);
  EXPECT_EQ(client_events.size(), 1u);
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);
  const std::string later = doc(kValidAfter + 7200);
  update_approx_time(kValidAfter + 7200 + 10801);
  // Same age as the cached one above but offered as a fresh download, so this time it is announced
  // and, being out of date already, counted as a failed fetch.
  ASSERT_EQ(networkstatus_set_current_consensus(later.c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 1);
  EXPECT_EQ(client_events.size(), 2u);

  // Both the draw function and the event watcher are globals that TearDown does not touch, so they
  // are put back here.
  fetch_time_draw = saved_draw;
  unwatch_control_events();
  networkstatus_reset_download_failures();
}

// Refused texts return -2 and leave neither an installed consensus nor a file behind. With all
// certificates held, the single signature is final: one of the two needed, with none left to wait
// for.
TEST_F(NsManager, RefusalsAndFlavours)
{
  add_certs({0, 1, 2});
  LogCapture logs;
  const std::string one_signer = doc(kValidAfter, {0});
  EXPECT_EQ(networkstatus_set_current_consensus(one_signer.c_str(), "ns", 0, nullptr), -2);
  EXPECT_TRUE(logs.contains("Not enough good signatures on networkstatus consensus"));
  EXPECT_EQ(networkstatus_set_current_consensus("garbage\n", "ns", 0, nullptr), -2);
  EXPECT_TRUE(logs.contains("Unable to parse networkstatus consensus"));
  EXPECT_EQ(networkstatus_set_current_consensus(doc().c_str(), "bogus", 0, nullptr), -2);
  EXPECT_TRUE(logs.contains("Unrecognized consensus flavor bogus"));
  EXPECT_EQ(current_ns_consensus, nullptr);
  EXPECT_EQ(file("cached-consensus"), "(missing)");

  // A flavour this process neither uses nor fetches is not taken.
  const std::string md = doc(kValidAfter, {0, 1, 2}, true);
  // The name passed in says ns, but the flavour in the text decides. It is microdesc, which is
  // unwanted while UseMicrodescriptors is 0, so the result is -1 and not a refusal.
  EXPECT_EQ(networkstatus_set_current_consensus(md.c_str(), "ns", 0, nullptr), -1);
  EXPECT_EQ(current_md_consensus, nullptr);
  // Offered under the wrong name, a microdesc consensus is filed as one.
  get_options_mutable()->UseMicrodescriptors = 1;
  EXPECT_EQ(networkstatus_set_current_consensus(md.c_str(), "ns", 0, nullptr), 0);
  EXPECT_NE(current_md_consensus, nullptr);
  EXPECT_EQ(current_ns_consensus, nullptr);
  EXPECT_EQ(file("cached-microdesc-consensus"), md);
}

// A result of 0 does not mean installed: with one certificate, one signature is verified and two
// cannot be checked yet, so the text is parked in memory and in the unverified file.
TEST_F(NsManager, ParkedUntilCertificatesArrive)
{
  add_certs({0});
  const std::string text = doc();
  ASSERT_EQ(networkstatus_set_current_consensus(text.c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(current_ns_consensus, nullptr);
  EXPECT_TRUE(consensus_is_waiting_for_certs());
  EXPECT_EQ(file("unverified-consensus"), text);

  networkstatus_note_certs_arrived(nullptr);  // still short: stays parked
  EXPECT_TRUE(consensus_is_waiting_for_certs());
  EXPECT_EQ(current_ns_consensus, nullptr);

  // Two verified signatures out of three are a majority, so the install goes ahead without the
  // third certificate.
  add_certs({1});
  networkstatus_note_certs_arrived(nullptr);
  ASSERT_NE(current_ns_consensus, nullptr);
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  EXPECT_EQ(file("unverified-consensus"), "(missing)");
  EXPECT_EQ(file("cached-consensus"), text);
}

// The second text, 600 s newer, takes over both the waiting slot and the file, so memory and disk
// hold the same consensus.
TEST_F(NsManager, ParkingTwiceKeepsOneOwnedText)
{
  add_certs({0});
  const std::string a = doc(), b = doc(kValidAfter + 600);
  ASSERT_EQ(networkstatus_set_current_consensus(a.c_str(), "ns", 0, nullptr), 0);
  ASSERT_EQ(networkstatus_set_current_consensus(b.c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(std::string(consensus_waiting_for_certs[FLAV_NS].body), b);
  EXPECT_EQ(file("unverified-consensus"), b);
}

TEST_F(NsManager, ClockBehindTheConsensusIsWarnedAbout)
{
  add_certs({0, 1, 2});
  // The full 3600 s before valid-after gives the 1 hours, 0 minutes in the message. The document
  // is installed all the same.
  update_approx_time(kValidAfter - 3600);
  LogCapture logs;
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_TRUE(logs.contains("Our clock is 1 hours, 0 minutes behind the time published in the consensus"));
}

// The age limit is inclusive: exactly 432000 s past valid-until installs, one second more does
// not. The later steps run with both files present and show that the newer document wins.
TEST_F(NsManager, StartupReloadOrderAndExpiry)
{
  add_certs({0, 1, 2});
  const struct {
    time_t now;
    bool installed;
  } cases[] = {
      {kValidUntil + kFiveDays, true},
      {kValidUntil + kFiveDays + 1, false},
  };
  for (const auto &c : cases) {
    // Drops the installed consensus but not the certificates, so each row loads from disk alone
    // and can still verify signatures.
    networkstatus_free_all();
    put("cached-consensus", doc());
    update_approx_time(c.now);
    router_reload_consensus_networkstatus();
    EXPECT_EQ(current_ns_consensus != nullptr, c.installed) << c.now;
  }
  // An unverified file older than the cached one is refused and stays.
  networkstatus_free_all();
  // The cached-consensus file written by the loop is still on disk and is valid again at this
  // time.
  update_approx_time(kValidAfter + 60);
  const std::string old_unverified = doc(kValidAfter - 3600);
  put("unverified-consensus", old_unverified);
  router_reload_consensus_networkstatus();
  ASSERT_NE(current_ns_consensus, nullptr);
  EXPECT_EQ(current_ns_consensus->valid_after, kValidAfter);
  EXPECT_EQ(file("unverified-consensus"), old_unverified);
  // A newer unverified file that now verifies moves to the cached name.
  networkstatus_free_all();
  const std::string newer = doc(kValidAfter + 3600);
  put("unverified-consensus", newer);
  router_reload_consensus_networkstatus();
  EXPECT_EQ(current_ns_consensus->valid_after, kValidAfter + 3600);
  EXPECT_EQ(file("cached-consensus"), newer);
  EXPECT_EQ(file("unverified-consensus"), "(missing)");
}

TEST_F(NsManager, EachInstallAsksAgainWhetherThereIsEnoughToBuildCircuits)
{
  add_certs({0, 1, 2});
  static int changed;
  changed = 0;
  HookRestore<dirinfo_status_hooks_t> restore(dirinfo_status_hooks());
  dirinfo_status_hooks()->hs_dir_info_changed = [] { ++changed; };
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(changed, 1);
  // One not used changes nothing.
  EXPECT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), -1);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(networkstatus_set_current_consensus(doc(kValidAfter + 3600).c_str(), "ns", 0, nullptr),
            0);
  EXPECT_EQ(changed, 2);
  dirinfo_status_free_all();
}

// The protocol check must come after the age and signature checks: a stale or badly signed
// document could otherwise stop the process. Wombat stands for a protocol this program does not
// support.
TEST_F(NsManager, RequiredProtocolStopsOnlyAConsensusThatWouldBeInstalled)
{
  add_certs({0, 1, 2});
  const std::string text = doc(kValidAfter, {0, 1, 2}, false,
                               {"required-client-protocols Wombat=1-9"});
  LogCapture logs;
  // Expired for over five days, or badly signed: discarded, no stop.
  put("cached-consensus", text);
  update_approx_time(kValidUntil + kFiveDays + 1);
  router_reload_consensus_networkstatus();
  EXPECT_FALSE(zub_event_loop_shutdown_is_pending());
  update_approx_time(kValidAfter + 60);
  const std::string badly_signed = doc(kValidAfter, {0}, false,
                                       {"required-client-protocols Wombat=1-9"});
  EXPECT_EQ(networkstatus_set_current_consensus(badly_signed.c_str(), "ns",
                                                CONSENSUS_FROM_CACHE, nullptr),
            -2);
  EXPECT_FALSE(zub_event_loop_shutdown_is_pending());
  // Checked before the valid document is loaded, since the capture keeps growing and would then
  // hold the message.
  EXPECT_FALSE(logs.contains("listed as required"));
  // Valid and signed: the exit is requested before the install.
  router_reload_consensus_networkstatus();
  EXPECT_TRUE(zub_event_loop_shutdown_is_pending());
  EXPECT_EQ(current_ns_consensus, nullptr);
  EXPECT_TRUE(logs.contains("At least one protocol listed as required in the consensus is not "
                            "supported by this version of Zub. You should upgrade. This version "
                            "of Zub will not work as a client on the Zub network. The missing "
                            "protocols are: Wombat=1-9"));
}

// State learned about a relay must survive a new consensus: the time of its last 503 for both
// relays, the failure count only where the descriptor digest is unchanged.
TEST_F(NsManager, CopyOldInfoCarriesPerRelayState)
{
  add_certs({0, 1, 2});
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  // Looks up current_ns_consensus on each call, so after the second install it returns entries of
  // the new list.
  auto entry = [](int i) {
    return static_cast<routerstatus_t *>(smartlist_get(current_ns_consensus->routerstatus_list, i));
  };
  for (int i : {0, 1}) {
    // Different values per relay, so a swap between entries would show.
    entry(i)->last_dir_503_at = 1234 + i;
    entry(i)->dl_status.n_download_failures = 3;
  }
  // The second relay names another descriptor: its schedule starts over.
  std::vector<dirgen::Entry> entries = dirgen::relays(4);
  entries[1].desc_digest[0] ^= 1;
  update_approx_time(kValidAfter + 3700);
  ASSERT_EQ(networkstatus_set_current_consensus(doc_with(entries, kValidAfter + 3600).c_str(),
                                                "ns", 0, nullptr),
            0);
  EXPECT_EQ(entry(0)->last_dir_503_at, 1234);
  EXPECT_EQ(entry(0)->dl_status.n_download_failures, 3);
  EXPECT_EQ(entry(1)->last_dir_503_at, 1235);
  EXPECT_EQ(entry(1)->dl_status.n_download_failures, 0);
}

// Each neighbour the install tells records its name (and what matters of
// its arguments) here.
std::vector<std::string> calls;
// The answer the recorder gives when asked whether an event is of interest; install_recorders sets
// it back to true, so a test that wants false assigns it afterwards.
bool listening = true;

// Replaces the hooks an install goes through with lambdas that append one line to calls. Where
// arguments are checked, a wrong one adds a remark to that line, so an exact comparison of the
// list covers order, presence and arguments at once.
void install_recorders()
{
  calls.clear();
  listening = true;
  networkstatus_hooks_t *n = networkstatus_hooks();
  n->control_event_newconsensus = [](const networkstatus_t *ns) {
    calls.push_back(std::string("newconsensus ") + networkstatus_get_flavor_name(ns->flavor));
    return 0;
  };
  n->control_event_is_interesting = [](int event) {
    calls.push_back("interesting " + std::to_string(event));
    return int(listening);
  };
  n->control_event_networkstatus_changed = [](smartlist_t *statuses) {
    std::string text = "changed";
    SMARTLIST_FOREACH(statuses, const routerstatus_t *, rs, text += std::string(" ") + rs->nickname);
    calls.push_back(text);
    return 0;
  };
  n->dos_consensus_has_changed = [](const networkstatus_t *) { calls.push_back("dos"); };
  n->relay_consensus_has_changed = [](const networkstatus_t *) { calls.push_back("relay"); };
  n->scheduler_notify_networkstatus_changed = [] { calls.push_back("scheduler"); };
  n->voting_schedule_recalculate_timing = [](const or_options_t *o, time_t now) {
    calls.push_back(std::string("voting_schedule") + (o == get_options() ? "" : " (other options)") +
                    (now == approx_time() ? "" : " (other time)"));
  };
  n->reschedule_dirvote = [](const or_options_t *) { calls.push_back("dirvote"); };
  // The real node list and fetch time still run: later steps read them.
  n->nodelist_set_consensus = [](const networkstatus_t *ns) {
    calls.push_back("nodelist");
    // Inside the lambda this names the real function and not the hook, so there is no recursion.
    nodelist_set_consensus(ns);
  };
  n->update_consensus_networkstatus_fetch_time = [](time_t now) {
    calls.push_back("fetch_time");
    update_consensus_networkstatus_fetch_time(now);
  };
  // By now the new consensus is the current one.
  n->cmux_ewma_set_options = [](const or_options_t *, const networkstatus_t *ns) {
    calls.push_back(std::string("cmux") +
                    (ns == networkstatus_get_latest_consensus_by_flavor(ns->flavor) ? ""
                                                                                    : " (not current)"));
  };
  n->connection_or_update_token_buckets = [](smartlist_t *conns, const or_options_t *) {
    calls.push_back(std::string("buckets") + (conns == get_connection_array() ? "" : " (other list)"));
  };
  n->circuit_build_times_new_consensus_params = [](circuit_build_times_t *cbt,
                                                   const networkstatus_t *) {
    calls.push_back(std::string("build_times") +
                    (cbt == get_circuit_build_times_mutable() ? "" : " (other state)"));
  };
  n->channelpadding_new_consensus_params = [](const networkstatus_t *) {
    calls.push_back("padding");
  };
  n->dirserv_set_cached_consensus_networkstatus =
      [](const char *text, const char *flavor, const common_digests_t *digests,
         const uint8_t *sha3, time_t valid_after) {
        // The consensus must already be current for its flavour when the caches are told; a null
        // here is reported as other consensus rather than read.
        networkstatus_t *c = networkstatus_get_latest_consensus_by_flavor(
            consensus_flavor_t(networkstatus_parse_flavor_name(flavor)));
        // The digest handed on is that of the text, computed for the cache.
        uint8_t want[DIGEST256_LEN];
        const bool sha3_ok = router_get_networkstatus_v3_sha3_as_signed(want, text) == 0 &&
                             !memcmp(sha3, want, DIGEST256_LEN);
        // c is tested first, as the later terms dereference it. Both of its digests are compared,
        // and the 22 characters are the whole first keyword of the text.
        const bool same = c && sha3_ok && !memcmp(digests, &c->digests, sizeof *digests) &&
                          !memcmp(sha3, c->digest_sha3_as_signed, DIGEST256_LEN) &&
                          valid_after == c->valid_after && !strncmp(text, "network-status-version", 22);
        calls.push_back(std::string("dirserv ") + flavor + (same ? "" : " (other consensus)"));
      };
  n->consdiffmgr_add_consensus = [](const char *, const networkstatus_t *ns) {
    calls.push_back(std::string("consdiff ") + networkstatus_get_flavor_name(ns->flavor));
  };
  n->microdesc_reset_outdated_dirservers_list = [] { calls.push_back("outdated_dirservers"); };
  n->router_dir_info_changed = [] { calls.push_back("dir_info_changed"); };
}

// Builds the expected list for the usable flavour. The cache calls, if there are any, belong
// between padding and outdated_dirservers; the fixed relay names are those of dirgen::relays(4).
std::vector<std::string> announced(std::vector<std::string> caches)
{
  std::vector<std::string> out = {"newconsensus ns", "interesting 15", "changed relay0 relay1 relay2 relay3",
                                  "dos", "relay", "scheduler", "voting_schedule", "dirvote",
                                  "nodelist", "fetch_time", "cmux", "buckets", "build_times",
                                  "padding"};
  out.insert(out.end(), caches.begin(), caches.end());
  out.push_back("outdated_dirservers");
  out.push_back("dir_info_changed");
  return out;
}

// The usable flavour is announced in order; another wanted flavour only
// reaches the caches; the caches hear of either only on a directory server.
TEST_F(NsManager, InstallAnnouncesInOrderAndHandsOverToTheCachesWhenServing)
{
  add_certs({0, 1, 2});
  const std::string ns = doc(), md = doc(kValidAfter, {0, 1, 2}, true);
  const struct {
    const char *name;
    bool serving;
    const std::string &text;
    int result;
    std::vector<std::string> expected;
  } cases[] = {
      {"client, ns", false, ns, 0, announced({})},
      {"client, microdesc", false, md, -1, {}},
      {"directory server, ns", true, ns, 0, announced({"dirserv ns", "consdiff ns"})},
      {"directory server, microdesc", true, md, 0,
       {"dirserv microdesc", "consdiff microdesc", "outdated_dirservers", "dir_info_changed"}},
  };
  for (const auto &c : cases) {
    // Without this the second ns row would be a duplicate of the first and return -1.
    networkstatus_free_all();
    get_options_mutable()->DirPort_set = c.serving;
    install_recorders();
    EXPECT_EQ(networkstatus_set_current_consensus(c.text.c_str(), "ns", 0, nullptr), c.result)
        << c.name;
    EXPECT_EQ(calls, c.expected) << c.name;
  }
  // TearDown restores neither this option nor the node list, which the nodelist recorder fills for
  // real.
  get_options_mutable()->DirPort_set = 0;
  nodelist_free_all();
}

// Runs two installs: the first with nobody listening, where the question is asked once and no list
// is built, the second with a listener and one kind of change per relay.
TEST_F(NsManager, ControllersHearOfNewAndVisiblyChangedEntriesOnly)
{
  add_certs({0, 1, 2});
  std::vector<dirgen::Entry> entries = dirgen::relays(5);
  const std::vector<dirgen::Entry> first(entries.begin(), entries.begin() + 4);
  install_recorders();
  listening = false;
  ASSERT_EQ(networkstatus_set_current_consensus(doc_with(first).c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "interesting 15"), 1);
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string &s) { return !s.compare(0, 7, "changed"); }));

  // relay0 as it was; relay1 renamed; relay2 gains a flag; relay3 only a
  // new bandwidth, which controllers are not told of; relay4 is new.
  entries[1].nickname = "renamed";
  entries[2].flags.push_back("Stable");
  entries[3].w = {"Bandwidth=1"};
  install_recorders();
  update_approx_time(kValidAfter + 3700);
  ASSERT_EQ(networkstatus_set_current_consensus(doc_with(entries, kValidAfter + 3600).c_str(), "ns",
                                                0, nullptr),
            0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "changed renamed relay2 relay4"), 1);
  nodelist_free_all();
}

// Each row changes a single field in one of two equal entries. The digest rows mark the border:
// bytes 0 and 19 count, while byte 20 of the wider field does not.
TEST(NsVisibleChange, EachFieldControllersSee)
{
  const struct {
    const char *field;
    void (*change)(routerstatus_t &rs);
    bool visible;
  } cases[] = {
      {"nickname", [](routerstatus_t &rs) { rs.nickname[0] = 'b'; }, true},
      {"digest byte 0", [](routerstatus_t &rs) { rs.descriptor_digest[0] = 1; }, true},
      {"digest byte 19", [](routerstatus_t &rs) { rs.descriptor_digest[19] = 1; }, true},
      {"digest byte 20", [](routerstatus_t &rs) { rs.descriptor_digest[20] = 1; }, false},
      {"IPv4 address", [](routerstatus_t &rs) { rs.addr = 1; }, true},
      {"OR port", [](routerstatus_t &rs) { rs.or_port = 1; }, true},
      {"directory port", [](routerstatus_t &rs) { rs.dir_port = 1; }, true},
      {"Authority", [](routerstatus_t &rs) { rs.is_authority = 1; }, true},
      {"Exit", [](routerstatus_t &rs) { rs.is_exit = 1; }, true},
      {"Stable", [](routerstatus_t &rs) { rs.is_stable = 1; }, true},
      {"Fast", [](routerstatus_t &rs) { rs.is_fast = 1; }, true},
      {"Running", [](routerstatus_t &rs) { rs.is_flagged_running = 1; }, true},
      {"Named", [](routerstatus_t &rs) { rs.is_named = 1; }, true},
      {"Unnamed", [](routerstatus_t &rs) { rs.is_unnamed = 1; }, true},
      {"Valid", [](routerstatus_t &rs) { rs.is_valid = 1; }, true},
      {"Guard", [](routerstatus_t &rs) { rs.is_possible_guard = 1; }, true},
      {"BadExit", [](routerstatus_t &rs) { rs.is_bad_exit = 1; }, true},
      {"HSDir", [](routerstatus_t &rs) { rs.is_hs_dir = 1; }, true},
      {"V2Dir", [](routerstatus_t &rs) { rs.is_v2_dir = 1; }, false},
      {"published", [](routerstatus_t &rs) { rs.published_on = 1; }, false},
      {"bandwidth", [](routerstatus_t &rs) { rs.bandwidth_kb = 1; }, false},
      {"IPv6 OR port", [](routerstatus_t &rs) { rs.ipv6_orport = 1; }, false},
  };
  for (const auto &c : cases) {
    routerstatus_t a = {}, b = {};
    strcpy(a.nickname, "a");
    strcpy(b.nickname, "a");
    // Equal entries must compare as unchanged first; otherwise a visible result could come from
    // something other than the field under test.
    EXPECT_FALSE(routerstatus_has_visibly_changed(&a, &b));
    c.change(b);
    EXPECT_EQ(bool(routerstatus_has_visibly_changed(&a, &b)), c.visible) << c.field;
  }
}

}  // namespace
