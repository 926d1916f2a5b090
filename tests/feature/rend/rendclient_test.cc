// The previous generation's client: HidServAuth lines, descriptor fetches
// from the responsible directories of a generated network, the report of
// failed introduction points, and the streams a descriptor's arrival wakes
// or closes.
#include "feature/rend/rendclient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/test_support.h"
#include "core/or/edge_connection_st.h"
#include "core/or/socks_request.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/rend/rendcache.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "feature/hs_common/hs_test_net.h"
#include "rend_test_util.h"

namespace {

using rendtest::bytes;

constexpr time_t kNow = 1767225600 + 5000;

// Parses `lines` as HidServAuth lines (validating or not).
int parse_auth(const std::vector<std::string> &lines, int validate_only)
{
  // The lines are put into the shared options, since the parser reads them from there. They are
  // taken out again once it returns, so what a later lookup finds comes from the parser's own
  // table and not from these lines.
  or_options_t *options = get_options_mutable();
  config_free_lines(options->HidServAuth);
  options->HidServAuth = nullptr;
  config_line_t **next = &options->HidServAuth;
  for (const std::string &l : lines) {
    *next = zub_new_zero<config_line_t>();
    (*next)->key = zub_strdup("HidServAuth");
    (*next)->value = zub_strdup(l.c_str());
    next = &(*next)->next;
  }
  const int r = rend_parse_service_authorization(options, validate_only);
  config_free_lines(options->HidServAuth);
  options->HidServAuth = nullptr;
  return r;
}

TEST(RendClientAuth, HidServAuthLines)
{
  const std::string cookie_basic = "dGhlLWJhc2ljLWNvb2tpZQ";  // "the-basic-cookie", basic
  uint8_t raw[16];
  memcpy(raw, "the-stealth-ck!!", 16);
  char *cookie_stealth = rend_auth_encode_cookie(raw, REND_STEALTH_AUTH);
  // The short address has 15 characters before the suffix. The bad service ID has the right 16 but
  // ends in 0 and 1, which base32 lacks. The bad cookie keeps its 22 characters, so that it fails
  // on their kind and not on the length. In the duplicate row the first line alone would be good,
  // yet the whole parse has to fail and leave no entry.
  const struct {
    const char *name;
    std::vector<std::string> lines;
    int result;
    const char *message;
  } cases[] = {
      {"three words", {"abcdefghijklmnop.onion " + cookie_basic + " my-service"}, 0, nullptr},
      {"extra blanks", {"  abcdefghijklmnop.onion   " + std::string(cookie_stealth)}, 0, nullptr},
      {"one word", {"abcdefghijklmnop.onion"}, -1, "Configuration line does not consist of"},
      {"no .onion", {"abcdefghijklmnop.oniom " + cookie_basic}, -1,
       "Onion address has wrong format"},
      {"short address", {"abcdefghijklmno.onion " + cookie_basic}, -1,
       "Onion address has wrong format"},
      {"bad service ID", {"abcdefghijklmn01.onion " + cookie_basic}, -1,
       "Onion address has wrong format"},
      {"bad cookie", {"abcdefghijklmnop.onion " + cookie_basic.substr(0, 20) + "*!"}, -1,
       "Authorization cookie has invalid characters."},
      {"duplicate",
       {"abcdefghijklmnop.onion " + cookie_basic, "abcdefghijklmnop.onion " + cookie_basic}, -1,
       "Duplicate authorization for the same hidden service."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The table outlives a parse, so without this the entry of an earlier row would still be found
    // by the lookup of a failing one.
    rend_service_authorization_free_all();
    LogCapture logs;
    EXPECT_EQ(parse_auth(c.lines, 0), c.result);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    // No message may quote a cookie, on success or on failure. Searching for the first 12
    // characters also catches a cookie that is cut short in the log.
    for (const auto &m : logs.messages()) {
      EXPECT_EQ(m.msg.find(cookie_basic.substr(0, 12)), std::string::npos);
      EXPECT_EQ(m.msg.find(std::string(cookie_stealth).substr(0, 12)), std::string::npos);
    }
    rend_service_authorization_t *a = rend_client_lookup_service_authorization("abcdefghijklmnop");
    EXPECT_EQ(a != nullptr, c.result == 0);
  }
  // The table of the last good parse stays through a failed one and a
  // validation.
  rend_service_authorization_free_all();
  ASSERT_EQ(parse_auth({"abcdefghijklmnop.onion " + std::string(cookie_stealth)}, 0), 0);
  {
    LogCapture logs;
    EXPECT_EQ(parse_auth({"bbbbbbbbbbbbbbbb.onion x"}, 0), -1);
  }
  // With validate_only set the good line is accepted with 0 but not installed, so its lookup finds
  // nothing and the earlier stealth entry is still there.
  EXPECT_EQ(parse_auth({"cccccccccccccccc.onion " + cookie_basic}, 1), 0);
  EXPECT_EQ(rend_client_lookup_service_authorization("cccccccccccccccc"), nullptr);
  rend_service_authorization_t *a = rend_client_lookup_service_authorization("abcdefghijklmnop");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->auth_type, REND_STEALTH_AUTH);
  EXPECT_EQ(bytes(a->descriptor_cookie, 16), "the-stealth-ck!!");
  rend_service_authorization_free_all();
  zub_free(cookie_stealth);
}

// Every request the fetch launches.
struct Launched {
  std::string resource, hsdir;
  int indirection;
  std::string address;
};
// The hook function gets nothing but the request, so it collects into this file-wide list. A test
// that counts requests has to start from a cleared list; SetUp clears it once.
std::vector<Launched> launched;

void record(directory_request_t *req)
{
  EXPECT_EQ(req->dir_purpose, DIR_PURPOSE_FETCH_RENDDESC_V2);
  launched.push_back({req->resource, bytes(req->routerstatus->identity_digest, 20),
                      int(req->indirection), rend_data_get_address(req->rend_query)});
}

// The responsible HSDirs of an ID, walked plainly over the consensus.
std::vector<std::string> responsible(const std::string &id)
{
  std::vector<std::string> hsdirs;
  SMARTLIST_FOREACH(networkstatus_get_latest_consensus()->routerstatus_list, routerstatus_t *,
                    rs, if (rs->is_hs_dir) hsdirs.push_back(bytes(rs->identity_digest, 20)));
  std::sort(hsdirs.begin(), hsdirs.end());
  size_t start = 0;
  while (start < hsdirs.size() && hsdirs[start] < id)
    ++start;
  std::vector<std::string> out;
  // Takes three directories from the first one not below the ID and wraps at the end: with six
  // directories and start at 5 it yields numbers 5, 0 and 1. An ID above them all leaves start
  // equal to the size, which the modulo turns into 0. The bound keeps a small network from
  // yielding a directory twice, and an empty one from dividing by zero.
  for (size_t k = 0; k < std::min<size_t>(3, hsdirs.size()); ++k)
    out.push_back(hsdirs[(start + k) % hsdirs.size()]);
  return out;
}

// Installs a generated consensus, a fixed clock and the recording hook, so a fetch makes its own
// choice of directory and then ends in `record`.
class RendFetch : public testing::Test {
 protected:
  void SetUp() override
  {
    rend_hooks()->wallclock_now = [] { return kNow; };
    dirrequest_hooks()->initiate = record;
    launched.clear();
    rend_cache_init();
    // The history of asked directories is shared by the whole process. Entries left by an earlier
    // test would make the fetch skip directories that this one expects to be asked.
    hs_purge_last_hid_serv_requests();
    std::mt19937_64 rng(88);
    dirgen::NsLayout layout;
    layout.valid_after = time(nullptr) - 60;
    ASSERT_TRUE(net_.install(HsNet::relays(6, rng), layout));
  }
  void TearDown() override
  {
    hs_purge_last_hid_serv_requests();
    rend_cache_free_all();
  }

  HookRestore<rend_hooks_t> restore_rend_{rend_hooks()};
  HookRestore<dirrequest_hooks_t> restore_dir_{dirrequest_hooks()};
  HsNet net_;
};

// Works out the expected pairs of descriptor ID and directory on its own, then fetches until
// nothing is left to ask. Two replicas with at most three directories each give up to six pairs;
// with six, the seventh call is the one that returns 0.
TEST_F(RendFetch, EveryResponsibleDirectoryOfBothReplicasIsAskedOnce)
{
  const std::string label = "service-0";
  const std::string sid = dirgen::rend_service_id(rendtest::key(label));
  const std::string perm = dirgen::rend_permanent_id(rendtest::key(label));
  const uint32_t period = dirgen::rend_time_period(kNow, uint8_t(perm[0]));
  const std::string cookie = "0123456789abcdef";
  for (rend_auth_type_t type : {REND_NO_AUTH, REND_BASIC_AUTH, REND_STEALTH_AUTH}) {
    SCOPED_TRACE(int(type));
    launched.clear();
    rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr,
                                                 type == REND_NO_AUTH ? nullptr : cookie.data(),
                                                 type);
    std::set<std::pair<std::string, std::string>> want;
    // The cookie enters the IDs only under stealth authorization.
    const std::string id_cookie = type == REND_STEALTH_AUTH ? cookie : "";
    for (uint8_t r = 0; r < 2; ++r) {
      const std::string id = dirgen::rend_desc_id(perm, dirgen::rend_secret_id_part(period, id_cookie, r));
      for (const std::string &hsdir : responsible(id))
        want.insert({dirgen::base32(id), hsdir});
    }
    int rounds = 0;
    // Each return of 1 stands for one launched request. The cap of 20 lies above the six possible
    // requests and only ends the loop if the fetch never stops returning 1.
    while (rend_client_fetch_v2_desc(query, nullptr) == 1 && ++rounds < 20) {
    }
    std::set<std::pair<std::string, std::string>> got;
    for (const Launched &l : launched) {
      EXPECT_EQ(l.indirection, DIRIND_ANONYMOUS);
      EXPECT_EQ(l.address, sid);
      got.insert({l.resource, l.hsdir});
    }
    // The set drops repeats, so equal sets alone would hide a directory asked twice for the same
    // ID; the count of the raw list rules that out.
    EXPECT_EQ(launched.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(smartlist_len(query->hsdirs_fp), int(want.size()));
    // Every directory asked: nothing more is launched.
    {
      LogCapture logs(LOG_INFO);
      EXPECT_EQ(rend_client_fetch_v2_desc(query, nullptr), 0);
      EXPECT_TRUE(logs.contains("because we already tried them all unsuccessfully."));
      for (const auto &m : logs.messages())
        EXPECT_EQ(m.msg.find("fedcba"), std::string::npos);
    }
    EXPECT_EQ(launched.size(), want.size());
    // The end of the attempt forgets the history: the directories are
    // asked again.
    rend_client_note_connection_attempt_ended(query);
    EXPECT_EQ(rend_client_fetch_v2_desc(query, nullptr), 1);
    // Forgets the request just launched. The plain and the basic pass use the same descriptor IDs,
    // so it would otherwise still count as asked when the next type starts.
    rend_client_note_connection_attempt_ended(query);
    rend_data_free(query);
  }
}

TEST_F(RendFetch, TheFetchLineNamesNoCookieAndAnIdQueryFetchesItsId)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-1"));
  const std::string cookie = "cookie-in-logs??";
  rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, cookie.data(), REND_BASIC_AUTH);
  {
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(rend_client_fetch_v2_desc(query, nullptr), 1);
    EXPECT_TRUE(logs.contains("auth type 1, and descriptor cookie '[scrubbed]'"));
    for (const auto &m : logs.messages()) {
      // Six bytes fill eight base64 characters exactly, so this text would begin the encoded
      // cookie whatever follows the word. The next check looks for the raw form.
      EXPECT_EQ(m.msg.find("Y29va2ll"), std::string::npos);  // base64 of "cookie"
      EXPECT_EQ(m.msg.find(cookie), std::string::npos);
    }
  }
  rend_client_note_connection_attempt_ended(query);
  rend_data_free(query);

  launched.clear();
  // A query can also be made from a descriptor ID alone, without an address. The fetch then asks
  // for that ID as it stands, with no replica or time period entering into it.
  const std::string id(20, '\x5a');
  rend_data_t *by_id = rend_data_client_create(nullptr, id.data(), nullptr, REND_NO_AUTH);
  {
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(rend_client_fetch_v2_desc(by_id, nullptr), 1);
    EXPECT_TRUE(logs.contains("and descriptor cookie '[none]'"));
  }
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].resource, dirgen::base32(id));
  const std::vector<std::string> dirs = responsible(id);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), launched[0].hsdir), dirs.end());
  rend_client_note_connection_attempt_ended(by_id);
  rend_data_free(by_id);
  // Without an address and with an all-zero ID there is nothing to ask for. That is the error -1,
  // distinct from the 0 returned when every directory has been tried.
  rend_data_t *nothing = rend_data_client_create(nullptr, std::string(20, '\0').data(), nullptr,
                                                 REND_NO_AUTH);
  EXPECT_EQ(rend_client_fetch_v2_desc(nothing, nullptr), -1);
  rend_data_free(nothing);
}

TEST_F(RendFetch, IntroductionPointFailures)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
  dirgen::RendDescLayout l;
  l.key = rendtest::key("service-0");
  l.now = kNow;
  l.published = kNow - 100;
  l.section = dirgen::rend_intro_section(rendtest::intros_gen(3));
  const std::string doc = dirgen::rend_descriptor(l);
  char id[20];
  ASSERT_EQ(rend_compute_v2_desc_id(id, sid.c_str(), nullptr, kNow, 0), 0);
  char id_b32[33];
  base32_encode(id_b32, sizeof(id_b32), id, 20);
  // The entry stays owned by the cache. The test reads the effect of each report through this
  // pointer, which is good until the state is purged below.
  rend_cache_entry_t *e = nullptr;
  ASSERT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), id_b32, query, &e), 0);
  // Hands out a copy of the point's extend info, owned by the test. Reports remove points from the
  // descriptor, and the copies remain valid after that, as the later lookup by p0's digest needs.
  auto point = [](int i) {
    rend_intro_point_t *ip = rendtest::intro_point(i);
    extend_info_t *ei = extend_info_dup(ip->extend_info);
    rend_intro_point_free(ip);
    return ei;
  };
  extend_info_t *p0 = point(0), *p1 = point(1), *p2 = point(2);
  // Four unreachable reports keep the point, the fifth removes it.
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(rend_client_report_intro_point_failure(p0, query, INTRO_POINT_FAILURE_UNREACHABLE), 1);
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 3);
  {
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(rend_client_report_intro_point_failure(p0, query, INTRO_POINT_FAILURE_UNREACHABLE), 1);
    EXPECT_TRUE(logs.contains("Failed to reach this intro point 5 times. Removing from descriptor."));
  }
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 2);
  // The removed point is also kept in the failure cache, found by its identity and the service,
  // with the kind of failure that removed it.
  const rend_cache_failure_intro_t *f =
      rend_cache_failure_intro_lookup(p0->identity_digest, sid.c_str());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure_type, INTRO_POINT_FAILURE_UNREACHABLE);
  // A timed-out point stays listed but is not picked.
  EXPECT_EQ(rend_client_report_intro_point_failure(p1, query, INTRO_POINT_FAILURE_TIMEOUT), 1);
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 2);
  // p0 is removed and p1 timed out, so p2 is the only choice. Were p1 still eligible with equal
  // odds, ten picks would all miss it about once in 1024 runs.
  for (int i = 0; i < 10; ++i) {
    extend_info_t *pick = rend_client_get_random_intro(query);
    ASSERT_TRUE(pick);
    EXPECT_EQ(bytes(pick->identity_digest, 20), bytes(p2->identity_digest, 20));
    extend_info_free(pick);
  }
  // The last usable point failing asks for the descriptor again.
  {
    LogCapture logs(LOG_INFO);
    launched.clear();
    // One generic report is enough to rule the point out. The timed-out p1 is still listed but
    // does not count as usable, so the result is 0 and one new fetch starts.
    EXPECT_EQ(rend_client_report_intro_point_failure(p2, query, INTRO_POINT_FAILURE_GENERIC), 0);
    EXPECT_TRUE(logs.contains("No more intro points remain for"));
    EXPECT_EQ(launched.size(), 1u);
  }
  // The end of the attempt makes the timed-out point usable again.
  rend_client_note_connection_attempt_ended(query);
  EXPECT_TRUE(rend_client_any_intro_points_usable(e));
  rend_client_purge_state();
  EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), -1, &e), -ENOENT);
  {
    LogCapture logs(LOG_INFO);
    // With no descriptor in the cache there is no point to mark, so the report goes straight to a
    // new fetch and returns 0.
    EXPECT_EQ(rend_client_report_intro_point_failure(p2, query, INTRO_POINT_FAILURE_GENERIC), 0);
    EXPECT_TRUE(logs.contains("Re-fetching descriptor."));
  }
  extend_info_free(p0);
  extend_info_free(p1);
  extend_info_free(p2);
  rend_data_free(query);
}

// Streams in the connection registry waiting for descriptors that arrive
// usable, unusable or not at all.
class RendTrynow : public RegistryTest {
 protected:
  void SetUp() override
  {
    RegistryTest::SetUp();
    // SafeLogging makes the log write [scrubbed] in place of the service address, which the test
    // of the closed streams looks for.
    options_.use("SafeLogging 1\n");
    rend_hooks()->wallclock_now = [] { return kNow; };
    rend_cache_init();
  }
  void TearDown() override
  {
    hs_purge_last_hid_serv_requests();
    rend_cache_free_all();
    connection_edge_free_all();
    RegistryTest::TearDown();
    for (int fd : peers_)
      close(fd);
  }
  // A stream to `sid` in `state`, its timestamps long past.
  entry_connection_t *stream(const std::string &sid, int state = AP_CONN_STATE_RENDDESC_WAIT)
  {
    int peer = -1;
    connection_t *conn = add_socket_conn(CONN_TYPE_AP, state, &peer);
    peers_.push_back(peer);
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    entry->socks_request->command = SOCKS_CMD_CONNECT;
    entry->socks_request->socks_version = 5;
    entry->edge_.rend_data = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
    // The value 1000 lies far before the present, so a test can tell whether a stream's timestamps
    // were renewed.
    conn->timestamp_created = conn->timestamp_last_read_allowed =
        conn->timestamp_last_write_allowed = 1000;
    return entry;
  }
  // Caches the descriptor of service `label` with `n` points.
  rend_cache_entry_t *cache(const std::string &label, int n)
  {
    // Builds and stores a descriptor as if it had been fetched for replica 0. The query serves
    // only the store call; the returned entry belongs to the cache and must not be used after a
    // purge.
    const std::string sid = dirgen::rend_service_id(rendtest::key(label));
    dirgen::RendDescLayout l;
    l.key = rendtest::key(label);
    l.now = kNow;
    l.published = kNow - 100;
    l.section = dirgen::rend_intro_section(rendtest::intros_gen(n));
    char id[20], id_b32[33];
    EXPECT_EQ(rend_compute_v2_desc_id(id, sid.c_str(), nullptr, kNow, 0), 0);
    base32_encode(id_b32, sizeof(id_b32), id, 20);
    rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
    rend_cache_entry_t *e = nullptr;
    EXPECT_EQ(rend_cache_store_v2_desc_as_client(dirgen::rend_descriptor(l).c_str(), id_b32,
                                                 query, &e),
              0);
    rend_data_free(query);
    return e;
  }
  static bool waiting_for_circuit(const entry_connection_t *e)
  {
    return e->edge_.base_.state == AP_CONN_STATE_CIRCUIT_WAIT && e->marked_pending_circ_file &&
           !e->edge_.base_.marked_for_close;
  }
  static bool closed_unresolved(const entry_connection_t *e)
  {
    return e->edge_.base_.marked_for_close && e->edge_.end_reason == END_STREAM_REASON_RESOLVEFAILED;
  }

  ScopedOptions options_;
  HookRestore<rend_hooks_t> restore_rend_{rend_hooks()};
  std::vector<int> peers_;
};

TEST_F(RendTrynow, ArrivalWakesTheServicesWaitingStreamsAndNoOthers)
{
  const std::string a = dirgen::rend_service_id(rendtest::key("service-0"));
  const std::string b = dirgen::rend_service_id(rendtest::key("service-1"));
  entry_connection_t *a1 = stream(a), *a2 = stream(a);
  entry_connection_t *other = stream(b);
  // This stream waits for a circuit already, but was never put on the pending list. Its mark still
  // being null at the end shows that the arrival did not touch it.
  entry_connection_t *busy = stream(a, AP_CONN_STATE_CIRCUIT_WAIT);
  entry_connection_t *closing = stream(a);
  // Only the flag is set, without the work of a real close, so the stream stays registered and the
  // wake-up has to pass it over because of the flag. It is cleared at the end, before TearDown
  // handles the connections.
  closing->edge_.base_.marked_for_close = 1;
  ASSERT_TRUE(cache("service-0", 3));

  const time_t before = time(nullptr);
  // The address is matched without regard to case: the streams hold the lower-case ID, and the
  // arrival names it in capitals.
  std::string upper = a;
  for (char &c : upper)
    c = char(toupper(c));
  {
    LogCapture logs(LOG_INFO);
    rend_client_desc_trynow(upper.c_str());
    EXPECT_TRUE(logs.contains("Rend desc is usable. Launching circuits."));
  }
  for (entry_connection_t *e : {a1, a2}) {
    EXPECT_TRUE(waiting_for_circuit(e));
    const connection_t *base = &e->edge_.base_;
    for (time_t t : {base->timestamp_created, base->timestamp_last_read_allowed,
                     base->timestamp_last_write_allowed})
      EXPECT_GE(t, before);
  }
  EXPECT_EQ(other->edge_.base_.state, AP_CONN_STATE_RENDDESC_WAIT);
  EXPECT_FALSE(other->edge_.base_.marked_for_close);
  EXPECT_EQ(busy->marked_pending_circ_file, nullptr);
  EXPECT_EQ(closing->edge_.base_.state, AP_CONN_STATE_RENDDESC_WAIT);
  closing->edge_.base_.marked_for_close = 0;
}

TEST_F(RendTrynow, NoUsableDescriptorClosesTheStreamsAndEndsTheAttempt)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  // Nothing cached: every waiting stream closes. A descriptor whose
  // points all timed out: the stream closes and its attempt's end makes
  // the points usable for the next one.
  const struct {
    const char *name;
    bool cached;
    int streams;
  } cases[] = {
      {"nothing cached", false, 2},
      {"every point timed out", true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rend_cache_purge();
    rend_cache_entry_t *e = c.cached ? cache("service-0", 2) : nullptr;
    if (e) {
      SMARTLIST_FOREACH(e->parsed->intro_nodes, rend_intro_point_t *, ip, ip->timed_out = 1);
    }
    std::vector<entry_connection_t *> streams;
    for (int i = 0; i < c.streams; ++i)
      streams.push_back(stream(sid));
    // A directory asked before is forgotten with the attempt.
    rend_data_v2_t *q = TO_REND_DATA_V2(streams[0]->edge_.rend_data);
    ASSERT_EQ(rend_compute_v2_desc_id(reinterpret_cast<char *>(q->descriptor_id[0]), sid.c_str(),
                                      nullptr, kNow, 0),
              0);
    char id_b32[33];
    base32_encode(id_b32, sizeof(id_b32), reinterpret_cast<const char *>(q->descriptor_id[0]),
                  20);
    routerstatus_t hsdir{};
    memset(hsdir.identity_digest, 0x11, DIGEST_LEN);
    hs_lookup_last_hid_serv_request(&hsdir, id_b32, kNow, 1);

    LogCapture logs(LOG_INFO);
    rend_client_desc_trynow(sid.c_str());
    for (const entry_connection_t *s : streams)
      EXPECT_TRUE(closed_unresolved(s));
    EXPECT_TRUE(logs.contains("Closing stream for '[scrubbed].onion': hidden service is "
                              "unavailable (try again later)."));
    for (const auto &m : logs.messages()) {
      EXPECT_EQ(m.msg.find(sid), std::string::npos) << m.msg;
    }
    // The last argument 1 above stores the time, the 0 here only reads. A result of 0 means that
    // no request to this directory is remembered.
    EXPECT_EQ(hs_lookup_last_hid_serv_request(&hsdir, id_b32, 0, 0), 0);
    if (e) {
      EXPECT_TRUE(rend_client_any_intro_points_usable(e));
    }
  }
}

}  // namespace
