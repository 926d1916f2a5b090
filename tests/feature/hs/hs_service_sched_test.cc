// The service scheduler over a generated network, with its clock given:
// introduction points picked, retired and replaced, the launch window, the
// uploads to the responsible directories (superseding pending ones) and
// when they happen again, the current-descriptor lookup, and the
// heartbeat's onion-service counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/scheduler_env.h"
#include "core/or/extend_info.h"
#include "core/or/status.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "feature/hs_common/hs_test_net.h"

namespace {

// Drives the service scheduler one pass at a time and checks what it would launch and upload. A
// generated network is installed, a service is registered straight into the live map, and run()
// sets the clock and makes one pass. Hooks stand in for circuit launches and directory requests
// and write them to process-wide lists, which the tests read and empty between passes. No
// introduction circuit is really built, so a test sets the established flag itself before it
// expects an upload. The network is installed before the first pass, because the tests count their
// times from the clock read after it.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

// One directory request as the initiate hook saw it. The digests and the resource are copied into
// strings, so an entry stays readable after the request is gone.
struct Upload {
  std::string hsdir;  // identity digest
  std::string resource;
  std::string blinded;
  size_t payload_len;
};

// The hook lambdas capture nothing, so what they record lives in function statics like this one.
// These outlast a test, which is why SetUp has to clear them. An entry is the identity digest of
// the relay a circuit was asked for, whether or not the launch then succeeded.
std::vector<std::string> &launched()
{
  static std::vector<std::string> v;
  return v;
}
std::vector<Upload> &uploads()
{
  static std::vector<Upload> v;
  return v;
}
// While true, the launch hook records the attempt and returns null, so a point is left without a
// circuit and asks again on the next pass.
bool &launch_fails()
{
  static bool v = false;
  return v;
}

class HsSched : public ::testing::Test {
 protected:
  void SetUp() override
  {
    hs_service_free_all();
    hs_service_init();
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    or_options_t *o = get_options_mutable();
    // TearDown restores these by index, so the order here has to match the order there.
    saved_ = {o->ExtendAllowPrivateAddresses, o->PublishHidServDescriptors, o->TestingZubNetwork};
    o->ExtendAllowPrivateAddresses = 1;
    o->PublishHidServDescriptors = 1;
    // On a test network introduction points live for less than 30 seconds. They would then expire
    // inside tests that move the clock by 100 seconds or more.
    o->TestingZubNetwork = 0;
    launched().clear();
    uploads().clear();
    launch_fails() = false;
    hs_service_hooks_t *h = hs_service_hooks();
    // Fixed answers about circuits, paths and directory information, so that a pass depends on the
    // installed network, the service and the given time.
    h->have_completed_a_circuit = [] { return 1; };
    h->router_have_consensus_path = [] { return int(CONSENSUS_PATH_INTERNAL); };
    h->router_have_minimum_dir_info = [] { return 1; };
    h->circuit_launch_by_extend_info = [](uint8_t purpose, extend_info_t *ei,
                                          int) -> origin_circuit_t * {
      // Recorded before the failure check, so launched() counts attempts and not circuits.
      launched().push_back(std::string(reinterpret_cast<const char *>(ei->identity_digest),
                                       DIGEST_LEN));
      if (launch_fails())
        return nullptr;
      // A bare circuit with just its purpose set; TearDown frees it through the global circuit
      // list.
      origin_circuit_t *c = origin_circuit_new();
      c->base_.purpose = purpose;
      return c;
    };
    // Takes the place of sending the request, so no connection is opened. The two expectations run
    // for every upload in every test: the purpose is a descriptor upload and the request goes out
    // anonymously.
    dirrequest_hooks()->initiate = [](directory_request_t *req) {
      EXPECT_EQ(DIR_PURPOSE_UPLOAD_HSDESC, req->dir_purpose);
      EXPECT_EQ(DIRIND_ANONYMOUS, req->indirection);
      uploads().push_back({std::string(req->routerstatus->identity_digest, DIGEST_LEN),
                           req->resource,
                           std::string(reinterpret_cast<const char *>(req->hs_ident->blinded_pk.pubkey),
                                       32),
                           req->payload_len});
    };
  }
  void TearDown() override
  {
    hs_service_free_all();
    // Takes the first entry each time, because freeing a circuit shortens the list being walked.
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    // Circuits that a test got marked for close were freed just above. Clearing drops the pointers
    // left in this list without touching what they pointed to.
    smartlist_clear(circuit_get_pending_close_list());
    hs_circuitmap_free_all();
    or_options_t *o = get_options_mutable();
    o->ExtendAllowPrivateAddresses = saved_[0];
    o->PublishHidServDescriptors = saved_[1];
    o->TestingZubNetwork = saved_[2];
    // A set that a test stored in the options is freed here, so the test must not free it as well.
    routerset_free(o->ExcludeNodes);
  }

  // `n` directories that can also be introduction points, installed with
  // the consensus parameters `params`.
  void install(int n, std::vector<std::string> params = {})
  {
    // The fixed seed gives the same relays on every run. Service keys are still random, so which
    // relays are responsible differs from run to run, and tests must compute that set instead of
    // assuming it.
    std::mt19937_64 rng(83);
    relays_ = HsNet::relays(n, rng);
    for (HsRelay &r : relays_) {
      // Every relay gets the flags and protocol versions for both roles, directory and
      // introduction point, so each one is a candidate for either.
      r.entry.flags = {"Fast", "HSDir", "Running", "Stable", "Valid"};
      r.entry.protocols = "HSDir=1-2 HSIntro=3-4 Link=1-5 LinkAuth=1,3 Relay=1-4";
    }
    reinstall(params);
  }
  // Installs relays_ as it stands, so a test can edit an entry and call this again to bring in a
  // changed consensus. The parameters are not remembered: leaving them out the second time goes
  // back to the defaults.
  void reinstall(std::vector<std::string> params = {}, time_t valid_after = kDay + 6 * 3600)
  {
    // A consensus lists its relays by identity.
    std::sort(relays_.begin(), relays_.end(), [](const HsRelay &a, const HsRelay &b) {
      return a.entry.identity < b.entry.identity;
    });
    dirgen::NsLayout layout;
    layout.valid_after = valid_after;
    layout.params = params;
    ASSERT_NE(net_.install(relays_, layout), nullptr);
    // Read after the install, so that it follows the consensus times; a later reinstall moves it
    // too.
    now_ = approx_time();
  }

  // Builds a service without key files: keys and address are filled in by hand and it goes
  // directly into the live map. The map owns it from then on, and TearDown frees it with the rest.
  // It has no descriptors until the first pass builds them.
  hs_service_t *add_service(unsigned num_intro_points = 3)
  {
    hs_service_t *s = hs_service_new(get_options());
    ed25519_keypair_t kp;
    EXPECT_EQ(0, ed25519_keypair_generate(&kp, 0));
    s->keys.identity_pk = kp.pubkey;
    s->keys.identity_sk = kp.seckey;
    hs_build_address(&kp.pubkey, HS_VERSION_THREE, s->onion_address);
    s->config.num_intro_points = num_intro_points;
    char *err = nullptr;
    smartlist_add(s->config.ports, rend_service_parse_port_config("80 127.0.0.1:8080", " ", &err));
    EXPECT_EQ(0, register_service(hs_service_get_map(), s));
    return s;
  }

  void run(time_t at)
  {
    // The approximate clock and the argument are set to the same second, so code that reads either
    // one sees the same time.
    update_approx_time(at);
    hs_service_run_scheduled_events(at);
  }

  // The order is that of the map, not the order of picking. The pointers belong to the descriptor,
  // and a pass may remove a point, so a test has to fetch them again after run().
  static std::vector<hs_service_intro_point_t *> points(const hs_service_descriptor_t *d)
  {
    std::vector<hs_service_intro_point_t *> v;
    DIGEST256MAP_FOREACH(d->intro_points.map, key, hs_service_intro_point_t *, ip) {
      v.push_back(ip);
    }
    MAP_FOREACH_END;
    return v;
  }
  // Marks the first n points in map order, in place of a finished circuit. While the map is
  // unchanged a larger n includes the earlier ones: 2 and then 3 adds a single point.
  static void establish(const hs_service_descriptor_t *d, size_t n)
  {
    auto v = points(d);
    for (size_t i = 0; i < n && i < v.size(); ++i)
      v[i]->circuit_established = 1;
  }
  // The relays responsible for the descriptor now, for storing.
  static std::set<std::string> responsible(const hs_service_t *s, const hs_service_descriptor_t *d)
  {
    smartlist_t *l = smartlist_new();
    // Whether the descriptor is the next one changes the answer, so it is worked out from the
    // service at the time of the call. After a rotation the same descriptor is asked for as the
    // current one.
    hs_get_responsible_hsdirs(&d->blinded_kp.pubkey, d->time_period_num, d == s->desc_next, 0, l);
    std::set<std::string> out;
    SMARTLIST_FOREACH(l, const routerstatus_t *, rs,
                      out.insert(std::string(rs->identity_digest, DIGEST_LEN)));
    smartlist_free(l);
    return out;
  }
  // Tells the two descriptors' uploads apart by blinded key, which differs between time periods. A
  // set hides repeated uploads to one directory, so a test that cares also compares the size of
  // uploads().
  std::set<std::string> uploaded_to(const hs_service_descriptor_t *d) const
  {
    std::set<std::string> out;
    for (const Upload &u : uploads())
      if (u.blinded == std::string(reinterpret_cast<const char *>(d->blinded_kp.pubkey.pubkey), 32))
        out.insert(u.hsdir);
    return out;
  }
  static std::string legacy_id(const hs_service_intro_point_t *ip)
  {
    // The return inside the loop leaves the whole function at the first legacy identity. The
    // result has the same form as the entries of launched() and the keys of failed_id.
    SMARTLIST_FOREACH(ip->base.link_specifiers, const hs_desc_link_specifier_t *, ls, {
      if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
        return std::string(reinterpret_cast<const char *>(ls->u.legacy_id), DIGEST_LEN);
    });
    return "";
  }

  // Members are built before SetUp installs its hooks and destroyed after TearDown, so the
  // replacements are still in place while TearDown frees services and circuits.
  HookRestore<hs_service_hooks_t> restore_service_{hs_service_hooks()};
  HookRestore<dirrequest_hooks_t> restore_dir_{dirrequest_hooks()};
  HsNet net_;
  std::vector<HsRelay> relays_;
  std::vector<int> saved_;
  time_t now_ = 0;
};

TEST_F(HsSched, PicksFiveForThreeUploadsOnceThreeAreUpAndAgainOnlyWhenItsDirectoriesMove)
{
  // One replica with a spread of two keeps the responsible set smaller than the eight relays,
  // which leaves others to step in when one drops out.
  install(8, {"hsdir_n_replicas=1", "hsdir_spread_store=2"});
  hs_service_t *s = add_service();
  LogCapture logs(LOG_INFO);
  run(now_);
  ASSERT_TRUE(s->desc_current && s->desc_next);
  for (const hs_service_descriptor_t *d : {s->desc_current, s->desc_next}) {
    // Three wanted and two extra, each at a relay of its own.
    auto v = points(d);
    ASSERT_EQ(5u, v.size());
    std::set<std::string> relays;
    for (const auto *ip : v)
      relays.insert(legacy_id(ip));
    EXPECT_EQ(5u, relays.size());
    EXPECT_FALSE(d->missing_intro_points);
    for (const auto *ip : v)
      EXPECT_EQ(1u, ip->circuit_retries);
  }
  // Five points for each of two descriptors, one launch per point.
  EXPECT_EQ(10u, launched().size());
  EXPECT_TRUE(logs.contains("just picked 5 intro points and wanted 3 for current descriptor"));
  EXPECT_TRUE(uploads().empty()) << "no point is established yet";

  // Two up are not enough; the third brings the current descriptor out,
  // listing every point it then has.
  establish(s->desc_current, 2);
  run(now_ + 1);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(10u, launched().size()) << "every point has its circuit";
  establish(s->desc_current, 3);
  run(now_ + 2);
  const std::set<std::string> dirs = responsible(s, s->desc_current);
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs, uploaded_to(s->desc_current));
  EXPECT_EQ(dirs.size(), uploads().size()) << "the next descriptor still waits";
  for (const Upload &u : uploads()) {
    EXPECT_EQ("3", u.resource);
    EXPECT_GT(u.payload_len, 1000u);
  }
  EXPECT_EQ(5, smartlist_len(s->desc_current->desc->encrypted_data.intro_points));
  // The descriptor remembers where it went. A later directory change is compared with this list to
  // decide on a new upload.
  EXPECT_EQ(int(dirs.size()), smartlist_len(s->desc_current->previous_hsdirs));
  const time_t next = s->desc_current->next_upload_time;
  // The next upload falls at a varying time between one and two hours after this pass, the upper
  // end excluded.
  EXPECT_GE(next, now_ + 2 + 3600);
  EXPECT_LT(next, now_ + 2 + 7200);

  // Nothing more until the next upload time, also after new directory
  // information that leaves the responsible set as it was.
  uploads().clear();
  hs_service_dir_info_changed();
  run(now_ + 3);
  EXPECT_TRUE(uploaded_to(s->desc_current).empty());

  // A directory responsible for it loses its flag: the descriptor goes
  // out again, to the set that now holds one that did not get it.
  for (HsRelay &r : relays_)
    if (r.entry.identity == *dirs.begin())
      r.entry.flags = {"Fast", "Running", "Stable", "Valid"};
  // The same parameters again, so that the lost flag is the one thing that changes the responsible
  // set.
  reinstall({"hsdir_n_replicas=1", "hsdir_spread_store=2"});
  const std::set<std::string> moved = responsible(s, s->desc_current);
  ASSERT_EQ(dirs.size(), moved.size());
  ASSERT_EQ(0u, moved.count(*dirs.begin()));
  hs_service_dir_info_changed();
  run(now_ + 4);
  // The upload goes to the whole new set, not just to the newcomer. If A and B had it and A lost
  // its flag, the set becomes B and C, and both are expected here although B already had a copy.
  EXPECT_EQ(moved, uploaded_to(s->desc_current));
}

TEST_F(HsSched, AnExhaustedPointIsReplacedAndItsDescriptorScheduled)
{
  // No extra points: the three wanted are all the descriptor has, as
  // once the extra ones are turned away.
  install(8, {"hs_intro_num_extra=0"});
  hs_service_t *s = add_service();
  run(now_);
  for (hs_service_descriptor_t *d : {s->desc_current, s->desc_next})
    establish(d, 3);
  run(now_ + 1);
  hs_service_descriptor_t *d = s->desc_current;
  ASSERT_FALSE(uploaded_to(d).empty());
  ASSERT_GT(d->next_upload_time, now_ + 1);
  ASSERT_EQ(3u, points(d).size());
  hs_service_intro_point_t *worn = points(d)[0];
  // Copied now, because the next pass removes the point and worn must not be read after that.
  const ed25519_public_key_t worn_key = worn->auth_key_kp.pubkey;
  // Reaching the maximum is enough to expire the point, with its circuit still up.
  worn->introduce2_count = worn->introduce2_max;
  LogCapture logs(LOG_INFO);
  // The replacement is picked and then held back until its circuit is up.
  run(now_ + 2);
  auto after = points(d);
  ASSERT_EQ(3u, after.size());
  for (const auto *ip : after)
    EXPECT_FALSE(ed25519_pubkey_eq(&worn_key, &ip->auth_key_kp.pubkey));
  EXPECT_TRUE(logs.contains("has expired (retried: 1 times). Removing it."));
  EXPECT_TRUE(logs.contains("just picked 1 intro points and wanted 1 for current descriptor. It "
                            "currently has 2 intro points."));
  // It was more than a pass away before; replacing a point pulls it back to the time of this pass.
  EXPECT_EQ(now_ + 2, d->next_upload_time);
  // The emptied list forgets who had the old version, since that version names a point that is
  // gone.
  EXPECT_EQ(0, smartlist_len(d->previous_hsdirs));
}

TEST_F(HsSched, TheLaunchWindowAllows28LaunchesAndHoldsAt29UntilItEnds)
{
  install(8);
  hs_service_t *s = add_service();
  launch_fails() = true;  // every point keeps wanting a circuit
  run(now_);
  ASSERT_TRUE(s->desc_current && s->desc_next);
  // The limit itself still passes: with 28 counted a pass may launch, and the first count above
  // it, 29, holds everything back.
  struct {
    unsigned counted;
    bool launches;
  } cases[] = {{28, true}, {29, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.counted);
    s->state.intro_circ_retry_started_time = now_;
    s->state.num_intro_circ_launched = c.counted;
    // The earlier passes raised these counts with failed launches. Without the reset a point could
    // be dropped for its retries, and the result would no longer depend on the window alone.
    for (hs_service_descriptor_t *d : {s->desc_current, s->desc_next})
      for (auto *ip : points(d))
        ip->circuit_retries = 0;
    launched().clear();
    LogCapture logs(LOG_INFO);
    run(now_ + 100);
    EXPECT_EQ(c.launches, !launched().empty());
    // The window began at now_ and the pass is at now_ + 100, so 300 - 100 = 200 seconds remain.
    EXPECT_EQ(!c.launches, logs.contains("exceeded its circuit launch limit of 28 per 300 seconds. "
                                         "It launched 29 circuits in the last 100 seconds. Will "
                                         "retry in 200 seconds."));
  }
  // A new window starts 300 seconds later.
  launched().clear();
  run(now_ + 301);
  EXPECT_FALSE(launched().empty());
  // Launches still fail here, so failed attempts count too. Equality also shows that the counter
  // began again at zero and did not go on from 29.
  EXPECT_EQ(launched().size(), s->state.num_intro_circ_launched);
}

TEST_F(HsSched, ARelayWhoseCircuitFailedFourTimesIsLeftOutFor300Seconds)
{
  // One point wanted, no extra: two relays to choose from.
  install(2, {"hs_intro_num_extra=0"});
  hs_service_t *s = add_service(1);
  launch_fails() = true;
  run(now_);
  hs_service_descriptor_t *d = s->desc_current;
  ASSERT_EQ(1u, points(d).size());
  const std::string failing = legacy_id(points(d)[0]);
  // The first pass made one attempt and these make three more, at now_ + 1 to now_ + 3. The point
  // is still there with four failures; the pass after them removes it.
  for (int pass = 1; pass < 4; ++pass)
    run(now_ + pass);
  EXPECT_EQ(4u, points(d)[0]->circuit_retries);
  EXPECT_EQ(nullptr, digestmap_get(d->intro_points.failed_id, failing.data()));
  LogCapture logs(LOG_INFO);
  const time_t failed_at = now_ + 4;
  run(failed_at);
  EXPECT_TRUE(logs.contains("(retried: 4 times). Removing it."));
  ASSERT_NE(nullptr, digestmap_get(d->intro_points.failed_id, failing.data()));
  ASSERT_EQ(1u, points(d).size());
  EXPECT_NE(failing, legacy_id(points(d)[0])) << "the other relay serves now";
  // Still remembered just before the end of its 300 seconds, gone then.
  launch_fails() = false;
  run(failed_at + 299);
  EXPECT_NE(nullptr, digestmap_get(d->intro_points.failed_id, failing.data()));
  // The boundary is exact: at 299 seconds the entry is kept, at 300 it is dropped.
  run(failed_at + 300);
  EXPECT_EQ(nullptr, digestmap_get(d->intro_points.failed_id, failing.data()));
}

TEST_F(HsSched, WithPublishingOffNothingGoesOutAndTheNextTimeStillMoves)
{
  install(8);
  get_options_mutable()->PublishHidServDescriptors = 0;
  hs_service_t *s = add_service();
  run(now_);
  establish(s->desc_current, 3);
  LogCapture logs(LOG_INFO);
  run(now_ + 1);
  EXPECT_TRUE(logs.contains("Initiating upload for hidden service current descriptor"));
  EXPECT_TRUE(uploads().empty());
  // No request was made, so no directory may be recorded as having the descriptor.
  EXPECT_EQ(0, smartlist_len(s->desc_current->previous_hsdirs));
  // The time moves on as after a real upload; otherwise each pass would start the upload again.
  EXPECT_GE(s->desc_current->next_upload_time, now_ + 1 + 3600);
  EXPECT_LT(s->desc_current->next_upload_time, now_ + 1 + 7200);
}

TEST_F(HsSched, ADescriptorWithoutAnyPointIsNeverUploaded)
{
  install(4);
  routerset_t *all = routerset_new();
  std::string names;
  // Builds one comma-separated list of all nicknames, so no relay is left to pick.
  for (const HsRelay &r : relays_)
    names += (names.empty() ? "" : ",") + r.entry.nickname;
  ASSERT_EQ(0, routerset_parse(all, names.c_str(), "ExcludeNodes"));
  // Hands the set to the options; TearDown frees it.
  get_options_mutable()->ExcludeNodes = all;
  hs_service_t *s = add_service();
  LogCapture logs(LOG_INFO);
  run(now_);
  // In the other tests an upload comes in a pass after the points were picked, so a second pass is
  // needed for its absence to mean something.
  run(now_ + 1);
  EXPECT_TRUE(logs.contains("Unable to find a suitable node to be an introduction point"));
  for (const hs_service_descriptor_t *d : {s->desc_current, s->desc_next}) {
    EXPECT_TRUE(d->missing_intro_points);
    EXPECT_EQ(0u, points(d).size());
  }
  EXPECT_TRUE(launched().empty());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(HsSched, DirectoryChangesWithoutServicesLogAndSetNothing)
{
  install(8, {"hsdir_n_replicas=1", "hsdir_spread_store=2"});
  {
    LogCapture logs(LOG_DEBUG);
    hs_service_dir_info_changed();
    EXPECT_FALSE(logs.contains("New dirinfo arrived"));
  }
  // A service that comes afterwards and whose directories moved is not
  // uploaded again for that earlier change.
  hs_service_t *s = add_service();
  run(now_);
  establish(s->desc_current, 3);
  run(now_ + 1);
  ASSERT_FALSE(uploads().empty());
  uploads().clear();
  // The entries are separate heap strings, and clearing the list would leak them. The made-up
  // entry then makes the recorded set differ from the responsible one.
  SMARTLIST_FOREACH(s->desc_current->previous_hsdirs, char *, d, zub_free(d));
  smartlist_clear(s->desc_current->previous_hsdirs);
  smartlist_add_strdup(s->desc_current->previous_hsdirs, "AAAAAAAAAAAAAAAAAAAAAAAAAAA");
  run(now_ + 2);
  // A change remembered from before the service existed would find the differing set and upload
  // here. The regular upload time is still at least an hour away.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(HsSched, AnUploadClosesThePendingUploadsOfItsOwnDescriptorOnly)
{
  SchedulerEnv events;  // the pending connections' events live on its base
  install(8);
  hs_service_t *s = add_service();
  run(now_);
  establish(s->desc_current, 3);
  // Adds an upload connection as it would look while sending, without any socket behind it. It
  // carries the service key and the given descriptor's blinded key, so the two made below differ
  // in the blinded key alone.
  auto pending = [&](const hs_service_descriptor_t *d) {
    dir_connection_t *c = dir_connection_new(AF_INET);
    c->base_.purpose = DIR_PURPOSE_UPLOAD_HSDESC;
    c->base_.state = DIR_CONN_STATE_CLIENT_SENDING;
    c->base_.linked = 1;
    hs_ident_dir_conn_t ident;
    hs_ident_dir_conn_init(&s->keys.identity_pk, &d->blinded_kp.pubkey, &ident);
    c->hs_ident = hs_ident_dir_conn_dup(&ident);
    EXPECT_EQ(0, connection_add(&c->base_));
    return c;
  };
  dir_connection_t *same = pending(s->desc_current), *other = pending(s->desc_next);
  LogCapture logs(LOG_INFO);
  run(now_ + 1);
  ASSERT_FALSE(uploads().empty());
  EXPECT_TRUE(same->base_.marked_for_close);
  EXPECT_FALSE(other->base_.marked_for_close);
  EXPECT_TRUE(logs.contains("Closed 1 active service directory connections for descriptor"));
  // The untouched one is closed by hand. Both must be gone before the event base, which is
  // destroyed at the end of this test and so before TearDown.
  connection_mark_for_close(&other->base_);
  close_closeable_connections();
}

TEST_F(HsSched, AtRotationTheNextDescriptorServesAndAFreshNextOneIsPicked)
{
  install(8);
  hs_service_t *s = add_service();
  run(now_);
  hs_service_descriptor_t *current = s->desc_current, *next = s->desc_next;
  ASSERT_TRUE(current && next);
  const uint64_t next_period = next->time_period_num;
  // The service's own rotation time is used for the new consensus, so the test does not depend on
  // how it is computed.
  const time_t rotation = s->state.next_rotation_time;
  ASSERT_GT(rotation, now_);
  std::vector<const origin_circuit_t *> old_circuits;
  for (const auto *ip : points(current))
    old_circuits.push_back(hs_circ_service_get_intro_circ(ip));
  // A consensus of the rotation time arrives.
  reinstall({}, rotation);
  launched().clear();
  // The reinstall moved now_, so this pass runs at the new consensus' time and not at that of the
  // first one.
  run(now_);
  EXPECT_EQ(next, s->desc_current) << "the next descriptor keeps its keys and points";
  EXPECT_EQ(next_period, s->desc_current->time_period_num);
  ASSERT_NE(nullptr, s->desc_next);
  EXPECT_GT(s->desc_next->time_period_num, next_period);
  EXPECT_EQ(5u, points(s->desc_next).size());
  // The promoted descriptor still has the circuits from the first pass, so just the five fresh
  // points need one.
  EXPECT_EQ(5u, launched().size()) << "only the new descriptor's points need circuits";
  EXPECT_GT(s->state.next_rotation_time, rotation);
  for (const origin_circuit_t *c : old_circuits) {
    ASSERT_NE(nullptr, c);
    // Closing only marks the circuits here; TearDown frees them later, so these pointers can still
    // be read.
    EXPECT_TRUE(c->base_.marked_for_close) << "the old descriptor's circuits close";
  }
}

TEST_F(HsSched, TheCurrentDescriptorIsLookedUpByItsServiceKey)
{
  install(8);
  hs_service_t *s = add_service();
  EXPECT_EQ(nullptr, hs_service_lookup_current_desc(&s->keys.identity_pk)) << "not built yet";
  run(now_);
  establish(s->desc_current, 3);
  run(now_ + 1);
  // The text is a heap copy that the caller frees; null means no such service or no descriptor
  // yet.
  char *text = hs_service_lookup_current_desc(&s->keys.identity_pk);
  ASSERT_NE(nullptr, text);
  hs_desc_plaintext_data_t plain{};
  ASSERT_EQ(0, hs_desc_decode_plaintext(text, &plain));
  EXPECT_TRUE(ed25519_pubkey_eq(&s->desc_current->blinded_kp.pubkey, &plain.blinded_pubkey));
  EXPECT_EQ(s->desc_current->desc->plaintext_data.revision_counter, plain.revision_counter);
  // The struct is on the stack, so its contents are freed but not the struct itself.
  hs_desc_plaintext_data_free_contents(&plain);
  zub_free(text);
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  EXPECT_EQ(nullptr, hs_service_lookup_current_desc(&other.pubkey));
}

TEST_F(HsSched, TheHeartbeatCountsIntroduce2CellsAndRendezvousLaunches)
{
  install(2);
  add_service();
  // The counters run for the whole process, so the test notes where they stand and expects
  // differences.
  const uint32_t v2 = hs_stats_get_n_introduce2_v2_cells();
  const uint32_t v3 = hs_stats_get_n_introduce2_v3_cells();
  const uint32_t launches = hs_stats_get_n_rendezvous_launches();
  // The argument picks the version: two calls with 1 raise the v3 count by two, the call with 0
  // raises the v2 count by one.
  hs_stats_note_introduce2_cell(1);
  hs_stats_note_introduce2_cell(1);
  hs_stats_note_introduce2_cell(0);
  hs_stats_note_service_rendezvous_launch();
  LogCapture logs(LOG_NOTICE);
  ASSERT_EQ(0, log_heartbeat(now_));
  EXPECT_TRUE(logs.contains("Our onion service received " + std::to_string(v2 + 1) + " v2 and " +
                            std::to_string(v3 + 2) + " v3 INTRODUCE2 cells and attempted to "
                            "launch " + std::to_string(launches + 1) + " rendezvous circuits."));
}

}  // namespace
