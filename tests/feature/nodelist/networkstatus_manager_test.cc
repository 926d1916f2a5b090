#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirinfo_status_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t kValidAfter = 1767225600;
constexpr time_t kValidUntil = kValidAfter + 10800;
constexpr time_t kFiveDays = 5 * 86400;

// Three configured authorities (two signatures make a majority) whose
// certificates are held unless a test says otherwise, and a private cache
// directory.
class NsManager : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = 0;
    saved_cache_ = o->CacheDirectory;
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    update_approx_time(kValidAfter + 60);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    for (int i = 0; i < 3; ++i) {
      const dirgen::Authority &a = dirgen::authority(i);
      auto *ds = zub_new_zero<dir_server_t>();
      ds->nickname = zub_strdup(a.nickname.c_str());
      ds->address = zub_strdup(a.address.c_str());
      ds->dir_port = a.dir_port;
      ds->is_authority = 1;
      ds->type = V3_DIRINFO;
      memcpy(ds->v3_identity_digest, a.id_digest.data(), DIGEST_LEN);
      dir_server_add(ds);
    }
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
  static void add_certs(std::vector<int> which)
  {
    for (int i : which) {
      authority_cert_t *cert = authority_cert_parse_from_string(
          dirgen::certificate(dirgen::CertLayout{i}).c_str(), nullptr);
      ASSERT_NE(cert, nullptr);
      authcert_store_add_(cert);
    }
  }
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
  if (!strncmp(text, "STATUS_CLIENT", 13))
    client_events.push_back(text);
}

TEST_F(NsManager, InstallingAnnouncesResetsTheScheduleAndDrawsTheFetchTime)
{
  add_certs({0, 1, 2});
  client_events.clear();
  control_events_set_recorder_for_testing(record_event);
  const auto saved_draw = fetch_time_draw;
  // The draw picks the window's last second, then its first.
  fetch_time_draw = [](int dl_interval) { return dl_interval - 1; };
  download_status_increment_failure(&consensus_dl_status[FLAV_NS], 503, nullptr, 0,
                                    kValidAfter);
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(time_to_download_next_consensus[FLAV_NS], kValidAfter + 6300 + 3936);
  EXPECT_EQ(client_events, std::vector<std::string>{"STATUS_CLIENT 5 CONSENSUS_ARRIVED"});
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);

  // From the cache: no event. No longer live: one failed fetch counted.
  fetch_time_draw = [](int) { return 0; };
  const std::string next = doc(kValidAfter + 3600);
  update_approx_time(kValidAfter + 3600 + 10801);
  ASSERT_EQ(networkstatus_set_current_consensus(next.c_str(), "ns", CONSENSUS_FROM_CACHE, nullptr),
            0);
  EXPECT_EQ(client_events.size(), 1u);
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);
  const std::string later = doc(kValidAfter + 7200);
  update_approx_time(kValidAfter + 7200 + 10801);
  ASSERT_EQ(networkstatus_set_current_consensus(later.c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 1);
  EXPECT_EQ(client_events.size(), 2u);

  fetch_time_draw = saved_draw;
  control_events_set_recorder_for_testing(nullptr);
  networkstatus_reset_download_failures();
}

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
  EXPECT_EQ(networkstatus_set_current_consensus(md.c_str(), "ns", 0, nullptr), -1);
  EXPECT_EQ(current_md_consensus, nullptr);
  // Offered under the wrong name, a microdesc consensus is filed as one.
  get_options_mutable()->UseMicrodescriptors = 1;
  EXPECT_EQ(networkstatus_set_current_consensus(md.c_str(), "ns", 0, nullptr), 0);
  EXPECT_NE(current_md_consensus, nullptr);
  EXPECT_EQ(current_ns_consensus, nullptr);
  EXPECT_EQ(file("cached-microdesc-consensus"), md);
}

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

  add_certs({1});
  networkstatus_note_certs_arrived(nullptr);
  ASSERT_NE(current_ns_consensus, nullptr);
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  EXPECT_EQ(file("unverified-consensus"), "(missing)");
  EXPECT_EQ(file("cached-consensus"), text);
}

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
  update_approx_time(kValidAfter - 3600);
  LogCapture logs;
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_TRUE(logs.contains("Our clock is 1 hours, 0 minutes behind the time published in the consensus"));
}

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
    networkstatus_free_all();
    put("cached-consensus", doc());
    update_approx_time(c.now);
    router_reload_consensus_networkstatus();
    EXPECT_EQ(current_ns_consensus != nullptr, c.installed) << c.now;
  }
  // An unverified file older than the cached one is refused and stays.
  networkstatus_free_all();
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
  dirinfo_status_neighbours()->hs_dir_info_changed = [] { ++changed; };
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  EXPECT_EQ(changed, 1);
  // One not used changes nothing.
  EXPECT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), -1);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(networkstatus_set_current_consensus(doc(kValidAfter + 3600).c_str(), "ns", 0, nullptr),
            0);
  EXPECT_EQ(changed, 2);
  dirinfo_status_reset_for_testing();
}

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

TEST_F(NsManager, CopyOldInfoCarriesPerRelayState)
{
  add_certs({0, 1, 2});
  ASSERT_EQ(networkstatus_set_current_consensus(doc().c_str(), "ns", 0, nullptr), 0);
  auto *first = static_cast<routerstatus_t *>(smartlist_get(current_ns_consensus->routerstatus_list, 0));
  first->last_dir_503_at = 1234;
  first->dl_status.n_download_failures = 3;
  update_approx_time(kValidAfter + 3700);
  ASSERT_EQ(networkstatus_set_current_consensus(doc(kValidAfter + 3600).c_str(), "ns", 0, nullptr), 0);
  first = static_cast<routerstatus_t *>(smartlist_get(current_ns_consensus->routerstatus_list, 0));
  EXPECT_EQ(first->last_dir_503_at, 1234);
  EXPECT_EQ(first->dl_status.n_download_failures, 3);
}

}  // namespace
