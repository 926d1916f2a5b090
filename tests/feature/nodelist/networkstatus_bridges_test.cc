/*
 * Sets up a process as a bridge authority, loads generated descriptors into the router list, has
 * the bridge status file written, and compares it byte for byte with text put together by the
 * fixture. The descriptors, the expected entries and the dump share the one time in `now_`, so
 * digests and dates can be predicted. Routers must be loaded, and our own descriptor set if the
 * test wants one, before the dump. The fixture changes global options and lists, which `TearDown`
 * clears or puts back for the next test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A bridge authority with its own data directory that knows two bridges
// and one general relay.
class BridgeStatus : public ::testing::Test {
 protected:
  void SetUp() override
  {
    now_ = time(nullptr);
    // Sets the cached clock to the same moment, so code that reads it agrees with `now_`.
    update_approx_time(now_);
    or_options_t *o = get_options_mutable();
    saved_data_ = o->DataDirectory;
    saved_cache_ = o->CacheDirectory;
    // The options get heap copies, since `TearDown` releases them with `zub_free` before putting
    // the saved pointers back.
    o->DataDirectory = zub_strdup(dir_.root().c_str());
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    o->AuthoritativeDir = o->BridgeAuthoritativeDir = 1;
    // The generated bridges sit on loopback.
    o->DirAllowPrivateAddresses = 1;
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
  }
  void TearDown() override
  {
    // Detaches our descriptor before it is freed, so the router code is not left with a pointer to
    // released memory.
    router_set_my_routerinfo(nullptr);
    routerinfo_free(me_);
    routerlist_free_all();
    nodelist_free_all();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    o->AuthoritativeDir = o->BridgeAuthoritativeDir = 0;
    o->DirAllowPrivateAddresses = 0;
    zub_free(o->DataDirectory);
    zub_free(o->CacheDirectory);
    o->DataDirectory = saved_data_;
    o->CacheDirectory = saved_cache_;
  }
  // Builds the descriptor afresh on each call. `load` and `entry` both rely on getting the same
  // text for the same relay, or the digest in the expected line would not match.
  std::string desc(int relay) const
  {
    dirgen::DescLayout l;
    l.relay = relay;
    l.published = now_ - 3600;
    return dirgen::server_descriptor(l);
  }
  void load(int relay, uint8_t purpose) const
  {
    const char *msg = nullptr;
    // 1 means that the descriptor was accepted. A failed assertion here leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(router_load_single_router(desc(relay).c_str(), purpose, 1, &msg), 1) << msg;
  }
  // The authority admitted each bridge as valid; none was reached, and with
  // no bridge active every threshold is 0, which each one meets.
  std::string entry(int relay) const
  {
    const std::string text = desc(relay);
    // The published time must stay the one set in `desc`, an hour before `now_`.
    return "r " + dirgen::relay(relay).nickname + " " + dirgen::b64_nopad(dirgen::relay(relay).id_digest) +
           " " + dirgen::b64_nopad(dirgen::desc_signed_digest(text)) + " " +
           dirgen::iso_time(now_ - 3600) + " 127.0.0.1 9001 0\ns Fast Stable Valid\nw Bandwidth=524\np reject 25\n";
  }
  std::string file() const
  {
    char *s = read_file_to_str(dir_.path("networkstatus-bridges").c_str(), RFTS_QUIET_MISSING,
                               nullptr);
    // Turns a failed read into visible text, so the comparison shows a clear mismatch instead of
    // building a string from null.
    std::string out = s ? s : "(missing)";
    zub_free(s);
    return out;
  }
  // A bridge found down starts the stability history: not enough of it yet.
  static constexpr const char *kThresholds =
      "flag-thresholds stable-uptime=0 stable-mtbf=0 fast-speed=0 guard-wfu=0.000% guard-tk=0 "
      "guard-bw-inc-exits=0 guard-bw-exc-exits=0 enough-mtbf=0 ignoring-advertised-bws=0\n";
  TempDir dir_;
  time_t now_ = 0;
  // Owned by the fixture, and null in a test that sets no descriptor of our own.
  routerinfo_t *me_ = nullptr;
  char *saved_data_ = nullptr, *saved_cache_ = nullptr;
};

TEST_F(BridgeStatus, FileListsTimeThresholdsOurFingerprintAndTheBridgesInOrder)
{
  load(20, ROUTER_PURPOSE_BRIDGE);
  // The general relay is loaded between the bridges and must not show up in the file.
  load(21, ROUTER_PURPOSE_GENERAL);
  load(22, ROUTER_PURPOSE_BRIDGE);
  // Relay 23 is only parsed, not loaded, so it supplies the fingerprint line without being a
  // candidate for an entry.
  me_ = router_parse_entry_from_string(desc(23).c_str(), nullptr, 1, 0, nullptr, nullptr);
  ASSERT_NE(me_, nullptr);
  router_set_my_routerinfo(me_);

  networkstatus_dump_bridge_status_to_file(now_);
  // The entries come in the router list's identity order.
  std::string bridges = entry(20) + entry(22);
  // Load order does not count. If relay 22 has the lower digest, its entry comes first although it
  // was loaded last.
  if (dirgen::relay(22).id_digest < dirgen::relay(20).id_digest)
    bridges = entry(22) + entry(20);
  EXPECT_EQ(file(), "published " + dirgen::iso_time(now_) + "\n" + kThresholds + "fingerprint " +
                        dirgen::hex(dirgen::relay(23).id_digest) + "\n" + bridges);
  // Only this process reads it.
  struct stat st;
  ASSERT_EQ(stat(dir_.path("networkstatus-bridges").c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BridgeStatus, WithoutOurOwnDescriptorTheFingerprintLineIsLeftOut)
{
  load(20, ROUTER_PURPOSE_BRIDGE);
  LogCapture logs;
  // The missing descriptor is logged but does not stop the dump: the time, the thresholds and the
  // bridge are still written.
  networkstatus_dump_bridge_status_to_file(now_);
  EXPECT_TRUE(logs.contains("Error computing fingerprint for bridge status."));
  EXPECT_EQ(file(), "published " + dirgen::iso_time(now_) + "\n" + kThresholds + entry(20));
}

}  // namespace
