// Publication of version-2 services on a generated network of directories,
// and the mapping of their streams.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcontrol.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/net/address.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "feature/hs_common/hs_test_net.h"
#include "rend_test_util.h"

namespace {

using rendtest::bytes;

// Publishes descriptors with two hooks in place: the wall clock reads clock_now, and directory
// requests go to record(), which keeps them in uploads. The publication tests register a service
// under a labelled key, make its upload due, call rend_consider_services_upload() with a chosen
// time and compare the recorded descriptor IDs with IDs computed from the address. install() has
// to run first where uploads are expected, since directories come from the generated consensus.
// The last two tests work on circuits instead: the closing of those to expiring introduction
// points, and the mapping of stream ports under the service's limits.
time_t clock_now = 1767225600 + 7200;

// Every upload the service launches.
struct Upload {
  // hsdir and desc_id are built from raw 20-byte digests, so they are compared as bytes and aren't
  // fit for printing.
  std::string hsdir, address, desc_id, body;
  int indirection;
};
// At file scope so that the plain function record() can reach it. It outlives a test, so SetUp
// clears it.
std::vector<Upload> uploads;

// Copies what the tests need out of the request, so nothing recorded points into it later. The
// purpose check runs for each upload of each test, and the body is taken by length, not up to a
// NUL.
void record(directory_request_t *req)
{
  EXPECT_EQ(req->dir_purpose, DIR_PURPOSE_UPLOAD_RENDDESC_V2);
  const rend_data_v2_t *q = TO_REND_DATA_V2(req->rend_query);
  uploads.push_back({bytes(req->routerstatus->identity_digest, 20), q->onion_address,
                     bytes(q->desc_id_fetch, 20),
                     std::string(req->payload, req->payload_len), int(req->indirection)});
}

// Fixture for a service side with a recorded network. Services made by service() stay registered
// until TearDown or an explicit removal, so a later scheduler pass in the same test considers them
// again.
class RendPublish : public testing::Test {
 protected:
  void SetUp() override
  {
    rend_hooks()->wallclock_now = [] { return clock_now; };
    dirrequest_hooks()->initiate = record;
    uploads.clear();
    // The expected times below are built on this post period of 3600 seconds.
    options_.use("PublishHidServDescriptors 1\nRendPostPeriod 3600\n");
    rend_cache_init();
    rend_service_init();
    // A fixed seed gives the same eight relays in each run.
    std::mt19937_64 rng(89);
    relays_ = HsNet::relays(8, rng);
    dirgen::NsLayout layout;
    // Dated by the real clock, not by clock_now, so tests may move clock_now without ageing the
    // consensus.
    layout.valid_after = time(nullptr) - 60;
    layout_ = layout;
  }
  void TearDown() override
  {
    // The circuits that tests create are freed here rather than in the tests, so an assertion that
    // returns early doesn't leak them.
    for (origin_circuit_t *c : circs_)
      circuit_free_(&c->base_);
    rend_service_free_all();
    rend_cache_free_all();
  }
  // Kept out of SetUp so that a test can change relays_ first or do without a network. A failed
  // ASSERT leaves only this function, not the calling test.
  void install() { ASSERT_TRUE(net_.install(relays_, layout_)); }

  // A live service of key `label` with `n` points, `established` of them
  // established.
  rend_service_t *service(const std::string &label, int n, int established,
                          rend_auth_type_t auth = REND_NO_AUTH, int n_clients = 0)
  {
    smartlist_t *ports = smartlist_new();
    smartlist_add(ports, rend_service_parse_port_config("80 127.0.0.1:8080", " ", nullptr));
    smartlist_t *clients = nullptr;
    if (auth != REND_NO_AUTH) {
      clients = smartlist_new();
      for (int i = 0; i < n_clients; ++i) {
        auto *c = zub_new_zero<rend_authorized_client_t>();
        c->client_name = zub_strdup(("client" + std::to_string(i)).c_str());
        // Client 0 gets sixteen 'a', client 1 sixteen 'b'. OneDescriptorSetPerAuthorizationMode
        // rebuilds cookies and key labels by the same rule, so the two must change together.
        memset(c->descriptor_cookie, 'a' + i, 16);
        if (auth == REND_STEALTH_AUTH)
          c->client_key = rendtest::pk("client-" + std::to_string(i));
        smartlist_add(clients, c);
      }
    }
    char *id = nullptr;
    // Key, ports and clients are handed over here and not freed afterwards. A refusal returns
    // null, which callers that expect one have to check.
    if (rend_service_add_ephemeral(rendtest::pk(label), ports, 0, 0, auth, clients, &id) !=
        RSAE_OKAY)
      return nullptr;
    rend_service_t *s = rend_service_get_by_service_id(id);
    zub_free(id);
    for (int i = 0; i < n; ++i) {
      rend_intro_point_t *ip = rendtest::intro_point(i);
      // The first `established` points count as established: with n 3 and established 2, points 0
      // and 1 do and point 2 doesn't.
      ip->circuit_established = i < established;
      // Stands for a point not yet published; the upload replaces it with its own time.
      ip->time_published = -1;
      smartlist_add(s->intro_nodes, ip);
    }
    return s;
  }
  // The descriptor IDs a client computes for the service's address at
  // `now`, both replicas, for `period` periods ahead.
  static std::set<std::string> desc_ids(const rend_service_t *s, time_t now, int periods,
                                        const char *cookie = nullptr,
                                        const char *address = nullptr)
  {
    std::set<std::string> out;
    for (int p = 0; p < periods; ++p) {
      for (uint8_t r = 0; r < 2; ++r) {
        char id[20];
        // A period lasts 86400 seconds, so step p lands in the p-th period after the one of `now`.
        // Two periods with two replicas give four IDs. For stealth clients the address and cookie
        // of the client take the place of the service's.
        EXPECT_EQ(rend_compute_v2_desc_id(id, address ? address : s->service_id, cookie,
                                          now + p * 86400, r),
                  0);
        out.insert(bytes(id, 20));
      }
    }
    return out;
  }
  static std::set<std::string> uploaded_ids()
  {
    // A set, so the copies of one descriptor sent to three directories count once: six uploads
    // shrink to two IDs.
    std::set<std::string> out;
    for (const Upload &u : uploads)
      out.insert(u.desc_id);
    return out;
  }

  // Built before SetUp replaces the hooks and destroyed after TearDown, so the cleanup still runs
  // with the test's hooks and the next test starts with the former ones.
  HookRestore<rend_hooks_t> restore_rend_{rend_hooks()};
  HookRestore<dirrequest_hooks_t> restore_dir_{dirrequest_hooks()};
  ScopedOptions options_;
  HsNet net_;
  std::vector<HsRelay> relays_;
  dirgen::NsLayout layout_;
  std::vector<origin_circuit_t *> circs_;
};

TEST_F(RendPublish, UploadsOnlyWithEnoughPointsAndWhenDue)
{
  install();
  const time_t now = clock_now;
  // Two of three points are established, so the service is held back although it has been marked
  // dirty for long.
  rend_service_t *s = service("pub-a", 3, 2);
  s->desc_is_dirty = now - 10000;
  rend_consider_services_upload(now);
  // The first pass schedules the first upload, spread over two post periods.
  EXPECT_GE(s->next_upload_time, now + 30);
  // With a post period of 3600 the first upload falls between now + 30 and now + 7229.
  EXPECT_LT(s->next_upload_time, now + 30 + 2 * 3600);
  // now + 100000 lies beyond the latest time the first pass could schedule, so it is the missing
  // point that blocks the upload, not the timer.
  for (time_t t : {now + 100, now + 100000})
    rend_consider_services_upload(t);
  EXPECT_TRUE(uploads.empty());  // two of three points, however long dirty
  EXPECT_EQ(s->desc, nullptr);

  auto *third = static_cast<rend_intro_point_t *>(smartlist_get(s->intro_nodes, 2));
  third->circuit_established = 1;
  // Read from the service after the passes above, so that the upload is due whatever they left in
  // next_upload_time.
  const time_t later = s->next_upload_time + 1;
  rend_consider_services_upload(later);
  ASSERT_NE(s->desc, nullptr);
  // The timestamp is rounded down to the full hour; 7205 would become 7200.
  EXPECT_EQ(s->desc->timestamp, later - later % 3600);
  EXPECT_EQ(smartlist_len(s->desc->intro_nodes), 3);
  EXPECT_EQ(third->time_published, later);
  EXPECT_TRUE(third->listed_in_last_desc);
  EXPECT_EQ(s->desc_is_dirty, 0);
  // Both replicas at each of their three responsible directories, over
  // anonymous circuits, each body the text the client would fetch.
  EXPECT_EQ(uploads.size(), 6u);
  EXPECT_EQ(uploaded_ids(), desc_ids(s, later, 1));
  for (const Upload &u : uploads) {
    EXPECT_EQ(u.address, s->service_id);
    EXPECT_EQ(u.indirection, DIRIND_ANONYMOUS);
    rend_service_descriptor_t *parsed = nullptr;
    char id[20];
    char *ipos = nullptr;
    size_t ipos_len = 0, encoded_len = 0;
    const char *next = nullptr;
    // Parses the body as a client would. The introduction points come back as a separate
    // allocation in ipos, freed below apart from the descriptor.
    ASSERT_EQ(rend_parse_v2_service_descriptor(&parsed, id, &ipos, &ipos_len, &encoded_len, &next,
                                               u.body.c_str(), 1),
              0);
    // The ID inside the text has to match the one the request was filed under, or a client that
    // looks it up would be given another descriptor.
    EXPECT_EQ(bytes(id, 20), u.desc_id);
    char sid[17];
    EXPECT_EQ(rend_service_descriptor_get_service_id(parsed, sid), 0);
    EXPECT_STREQ(sid, s->service_id);
    rend_service_descriptor_free(parsed);
    zub_free(ipos);
  }
  EXPECT_TRUE(s->desc->all_uploads_performed);
  // Far from the period's end the next upload is one post period on;
  // within it, an hour before the end.
  const uint32_t left = get_seconds_valid(later, uint8_t(s->pk_digest[0]), 0);
  // With 10000 seconds left the next upload is at later + 3600. With 5000 left it is at later +
  // 1401, which is 3599 seconds before the end.
  EXPECT_EQ(s->next_upload_time, left > 7200 ? later + 3600 : later + left - 3599);
}

// Near the end of a period the next period's descriptors go out at once,
// and the next upload follows the period's end.
TEST_F(RendPublish, EndOfPeriodAndNoConsensus)
{
  install();
  rend_service_t *s = service("pub-b", 3, 3);
  const uint8_t first = uint8_t(s->pk_digest[0]);
  const uint32_t left = get_seconds_valid(clock_now, first, 0);
  // Moves to exactly 2000 seconds before this key's period ends; the assertion below confirms it.
  const time_t now = clock_now + left - 2000;
  ASSERT_EQ(get_seconds_valid(now, first, 0), 2000u);
  s->next_upload_time = now - 1;
  rend_consider_services_upload(now);
  // One second past the end: 2000 seconds remain, so the next upload is at now + 2001.
  EXPECT_EQ(s->next_upload_time, now + 2001);
  // Two periods, two replicas and three directories each make 12.
  EXPECT_EQ(uploads.size(), 12u);
  EXPECT_EQ(uploaded_ids(), desc_ids(s, now, 2));

  uploads.clear();
  // Takes the consensus away, so the service is due and dirty but has no directory to post to.
  HsNet::reset();
  s->next_upload_time = now;
  s->desc_is_dirty = now - 100;
  rend_consider_services_upload(now + 10);
  EXPECT_TRUE(uploads.empty());
  // Without directories the service tries again after 60 seconds instead of a whole post period,
  // and the dirty mark is cleared all the same.
  EXPECT_EQ(s->next_upload_time, now + 10 + 60);
  EXPECT_EQ(s->desc_is_dirty, 0);
}

TEST_F(RendPublish, OneDescriptorSetPerAuthorizationMode)
{
  install();
  // Basic shares one descriptor set among its clients, so three clients still cost 2 replicas
  // times 3 directories, 6 uploads. Stealth makes a set for each client, so two clients cost 12.
  struct {
    rend_auth_type_t auth;
    int clients;
    size_t uploads;
  } cases[] = {{REND_BASIC_AUTH, 3, 6}, {REND_STEALTH_AUTH, 2, 12}, {REND_STEALTH_AUTH, 0, 0}};
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(k);
    uploads.clear();
    rend_service_t *s = service("pub-auth-" + std::to_string(k++), 3, 3, c.auth, c.clients);
    if (!s) {
      // An authorization type without clients is refused at once.
      EXPECT_EQ(c.clients, 0);
      continue;
    }
    // Makes just the new service due. Those of earlier cases are still registered, but their next
    // upload has moved on, so they add nothing to the count.
    s->next_upload_time = clock_now - 1;
    rend_consider_services_upload(clock_now);
    EXPECT_EQ(uploads.size(), c.uploads);
    std::set<std::string> want;
    if (c.auth == REND_STEALTH_AUTH) {
      // Each client's key and cookie make its own descriptor IDs.
      for (int i = 0; i < c.clients; ++i) {
        const std::string cookie(16, char('a' + i));
        crypto_pk_t *k = rendtest::pk("client-" + std::to_string(i));
        char address[17];
        ASSERT_EQ(rend_get_service_id(k, address), 0);
        crypto_pk_free(k);
        for (const auto &id : desc_ids(s, clock_now, 1, cookie.data(), address))
          want.insert(id);
      }
    } else {
      // Under basic authorization the cookie doesn't enter the descriptor ID, so the IDs are those
      // of a service without authorization.
      want = desc_ids(s, clock_now, 1);
    }
    EXPECT_EQ(uploaded_ids(), want);
  }
}

// A directory whose descriptor is missing is left for the republication
// that follows the next change of the directory set, which skips those
// that have it.
TEST_F(RendPublish, RepublicationSkipsDirectoriesThatHaveIt)
{
  for (HsRelay &r : relays_)
    r.with_md = false;
  // Any three directories in a row include one without.
  relays_[0].with_md = relays_[5].with_md = true;
  install();
  rend_service_t *s = service("pub-c", 3, 3);
  s->next_upload_time = clock_now - 1;
  // Captures from LOG_INFO on, as the message about queuing may be below the default level.
  LogCapture logs(LOG_INFO);
  rend_consider_services_upload(clock_now);
  ASSERT_NE(s->desc, nullptr);
  EXPECT_TRUE(logs.contains("we don't have its router descriptor. Queuing for later upload."));
  EXPECT_FALSE(s->desc->all_uploads_performed);
  // Directories that already took a post. One may serve both replicas, so this is a set, and its
  // size is what successful_uploads must match.
  std::set<std::string> had;
  for (const Upload &u : uploads)
    had.insert(u.hsdir);
  ASSERT_NE(s->desc->successful_uploads, nullptr);
  EXPECT_EQ(size_t(smartlist_len(s->desc->successful_uploads)), had.size());

  // Without a change of the directory set nothing is posted again.
  uploads.clear();
  // The uploads are still incomplete, but without a reported change of directories this call does
  // nothing.
  rend_consider_descriptor_republication();
  EXPECT_TRUE(uploads.empty());

  for (HsRelay &r : relays_)
    r.with_md = true;
  install();
  // Reports the change; together with the new consensus this is what lets the next call post
  // again.
  rend_hsdir_routers_changed();
  rend_consider_descriptor_republication();
  EXPECT_FALSE(uploads.empty());
  for (const Upload &u : uploads)
    EXPECT_EQ(had.count(u.hsdir), 0u) << "posted twice to one directory";
  EXPECT_TRUE(s->desc->all_uploads_performed);
  // Once all uploads are done the record of successful directories is dropped, so it must not be
  // read without a null check.
  EXPECT_EQ(s->desc->successful_uploads, nullptr);
}

// A controller's descriptors go to the directories it names, whichever
// are responsible.
TEST_F(RendPublish, GivenDirectoriesTakeThePost)
{
  install();
  rend_service_t *s = service("pub-f", 3, 3);
  // A regular upload comes first because it fills s->desc, which is encoded again below. Its posts
  // are then cleared from the record.
  s->next_upload_time = clock_now - 1;
  rend_consider_services_upload(clock_now);
  ASSERT_NE(s->desc, nullptr);
  uploads.clear();
  smartlist_t *descs = smartlist_new();
  ASSERT_GT(rend_encode_v2_descriptors(descs, s->desc, clock_now, 0, REND_NO_AUTH, nullptr,
                                       nullptr),
            0);
  smartlist_t *dirs = smartlist_new();
  // The entry still belongs to the consensus, so `dirs` is freed below without its element.
  auto *target = static_cast<routerstatus_t *>(
      smartlist_get(networkstatus_get_latest_consensus()->routerstatus_list, 3));
  smartlist_add(dirs, target);
  directory_post_to_hs_dir(s->desc, descs, dirs, s->service_id, 0);
  // Two replicas to the single directory named; the responsible ones receive nothing.
  ASSERT_EQ(uploads.size(), 2u);
  for (const Upload &u : uploads)
    EXPECT_EQ(u.hsdir, bytes(target->identity_digest, 20));
  EXPECT_EQ(uploaded_ids(), desc_ids(s, clock_now, 1));
  // The encoded descriptors belong to the test, so each is freed before the list that holds them.
  SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, d,
                    rend_encoded_v2_service_descriptor_free(d));
  smartlist_free(descs);
  smartlist_free(dirs);
}

// A descriptor with another number of points than wanted is followed by
// the window's launch summary at the same severity, once per window.
TEST_F(RendPublish, AnUnexpectedPointCountLogsTheLaunchSummary)
{
  // Puts clock_now back from a destructor, so it happens even when an assertion leaves the test
  // early; later tests read the same variable.
  struct Restore {
    time_t saved = clock_now;
    ~Restore() { clock_now = saved; }
  } restore;
  // Four points with four launches stay under the limit of 10 and are logged as a notice; ten
  // launches reach it and turn the messages into warnings. The order of the cases matters, since
  // the second expects the suppression count left by the first.
  struct Case {
    int established, launched, severity;
    const char *summary, *suppressed;
  } cases[] = {
      {4, 4, LOG_NOTICE, "launched 4 intro points in the last 100 seconds. ", ""},
      // The first case's second rebuild was held back.
      {11, 10, LOG_WARN, "exceeded launch limit with 10 intro points in the last 100 seconds. ",
       " [1 similar message(s) suppressed in last 300 seconds]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.established);
    // 301 seconds is just over the 300-second window of the summary.
    clock_now += 301;  // each case in a window of its own
    rend_service_t *s = service("pub-summary-" + std::to_string(c.established), c.established,
                                c.established);
    // The launch counter and the window's start are set by hand; a start 100 seconds back is what
    // puts "in the last 100 seconds" into the text.
    s->n_intro_circuits_launched = c.launched;
    s->intro_period_started = clock_now - 100;
    s->next_upload_time = clock_now - 1;
    LogCapture logs(LOG_INFO);
    // No network is installed here: the descriptor is rebuilt and its point count logged even
    // without a directory to send it to.
    rend_consider_services_upload(clock_now);
    const std::string wanted = std::string("Hidden service ") + s->service_id +
                               " wanted 3 intro points, but descriptor was updated with " +
                               std::to_string(c.established) + " instead.";
    const std::string summary = std::string("Hidden service ") + s->service_id + " " +
                                c.summary +
                                "Intro circuit launches are limited to 10 per 300 seconds." +
                                c.suppressed;
    std::vector<std::pair<int, std::string>> got;
    // More severe levels have lower numbers, so this keeps notices and warnings and drops the
    // informational lines in between.
    for (const auto &m : logs.messages())
      if (m.severity <= LOG_NOTICE)
        got.emplace_back(m.severity, message_text(m));
    // Fatal, because the three entries are indexed right after.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(c.severity, wanted));
    EXPECT_EQ(got[1], std::make_pair(c.severity, summary));
    EXPECT_EQ(got[2],
              std::make_pair(c.severity, std::string("Service configured in [EPHEMERAL]:")));

    // Another rebuild in the same window: the count again, no summary.
    logs.clear();
    s->next_upload_time = clock_now;
    rend_consider_services_upload(clock_now + 1);
    EXPECT_TRUE(logs.contains(wanted));
    EXPECT_FALSE(logs.contains("Intro circuit launches are limited"));
    const std::string id = s->service_id;  // the removal frees the service
    // Removes the service so that the next case's passes don't consider it again.
    rend_service_del_ephemeral(id.c_str());
  }
}

TEST_F(RendPublish, AnUploadRetiresTheExpiringPoints)
{
  rend_service_t *s = service("pub-d", 1, 1);
  // Point 5 is added only to expiring_nodes, so it differs from the live point 0 and its circuit
  // can be told apart.
  rend_intro_point_t *old = rendtest::intro_point(5);
  smartlist_add(s->expiring_nodes, old);
  // Builds a circuit tied to a point by the relay in chosen_exit and to the service by the digest
  // in rend_data. The extend info is duplicated so that circuit and point each own theirs.
  auto circuit = [&](const rend_intro_point_t *ip) {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = CIRCUIT_PURPOSE_S_INTRO;
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->chosen_exit = extend_info_dup(ip->extend_info);
    c->rend_data = rend_data_service_create(s->service_id, s->pk_digest, nullptr, REND_NO_AUTH);
    circs_.push_back(c);
    return c;
  };
  origin_circuit_t *old_circ = circuit(old);
  origin_circuit_t *live_circ =
      circuit(static_cast<rend_intro_point_t *>(smartlist_get(s->intro_nodes, 0)));
  {
    LogCapture logs(LOG_INFO);
    rend_service_dump_stats(LOG_INFO);
    EXPECT_TRUE(logs.contains("Service configured in [EPHEMERAL]:"));
    EXPECT_TRUE(logs.contains("  Intro point 0 at "));
  }
  rend_data_t *q = rend_data_client_create(s->service_id, nullptr, nullptr, REND_NO_AUTH);
  // Reports the upload as finished. The query carries only the service ID, so the service has to
  // be found through that.
  rend_service_desc_has_uploaded(q);
  rend_data_free(q);
  EXPECT_EQ(smartlist_len(s->expiring_nodes), 0);
  EXPECT_EQ(smartlist_len(s->intro_nodes), 1);
  // The circuit is marked but not yet freed, so its fields can still be read, and TearDown frees
  // it.
  EXPECT_TRUE(old_circ->base_.marked_for_close);
  EXPECT_EQ(old_circ->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
  EXPECT_FALSE(live_circ->base_.marked_for_close);
}

TEST_F(RendPublish, StreamsAreMappedUnderTheLimits)
{
  rend_service_t *s = service("pub-e", 0, 0);
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_S_REND_JOINED;
  circ->rend_data = rend_data_service_create(s->service_id, s->pk_digest, nullptr, REND_NO_AUTH);
  circs_.push_back(circ);
  // 0 means mapped, -1 refuses the stream alone, and -2 also gives up the circuit, as the last two
  // rows show: the same stream count at the same limit changes from -1 to -2 with `close` set. A
  // limit of 0 means none, so five streams pass in the first row. With a limit of 2, a count of 1
  // passes and a count of 2 is refused.
  struct {
    const char *what;
    uint16_t port;
    int max_streams, close, allow_unknown, nr_streams;
    int result;
  } cases[] = {
      {"a mapped port", 80, 0, 0, 0, 5, 0},
      {"an unmapped port", 81, 0, 0, 0, 0, -2},
      {"an unmapped port allowed", 81, 0, 0, 1, 0, -1},
      {"under the limit", 80, 2, 0, 0, 1, 0},
      {"at the limit", 80, 2, 0, 0, 2, -1},
      {"at the limit, closing", 80, 2, 1, 0, 2, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // All three settings and the stream count are written for each row, because service and
    // circuit are reused and would carry over the last row's values.
    s->max_streams_per_circuit = c.max_streams;
    s->max_streams_close_circuit = c.close;
    s->allow_unknown_ports = c.allow_unknown;
    circ->rend_data->nr_streams = c.nr_streams;
    // A new connection for each row, since a successful call overwrites the requested port 80 with
    // the target's 8080.
    edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->base_.port = c.port;
    EXPECT_EQ(rend_service_set_connection_addr_port(conn, circ), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(fmt_addrport(&conn->base_.addr, conn->base_.port), "127.0.0.1:8080");
    }
    connection_free_minimal(&conn->base_);
  }
  // A circuit of a service that is gone.
  origin_circuit_t *stray = origin_circuit_new();
  stray->base_.purpose = CIRCUIT_PURPOSE_S_REND_JOINED;
  // Uses the live service's ID but a digest no service has, so the lookup must go by the digest.
  // The temporary string lasts until the call returns.
  stray->rend_data = rend_data_service_create(s->service_id, std::string(20, '\1').data(),
                                              nullptr, REND_NO_AUTH);
  circs_.push_back(stray);
  edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  // Port 80 is mapped on the live service, so the refusal can only come from the unknown digest.
  conn->base_.port = 80;
  LogCapture logs;
  EXPECT_EQ(rend_service_set_connection_addr_port(conn, stray), -2);
  // The name in the message is the base32 form of the digest's first 10 bytes: five bytes of 1
  // encode as "aeaqcaib", here twice.
  EXPECT_TRUE(logs.contains("Couldn't find any service associated with pk aeaqcaibaeaqcaib on "
                            "rendezvous circuit"));
  connection_free_minimal(&conn->base_);
}

}  // namespace
