// The client's descriptor fetches over a generated network of onion-service
// directories, with its streams in a connection registry and its requests
// recorded: each status of a fetch, one fetch for a service's streams, the
// requery window running out, streams released or closed when a descriptor
// arrives, a retry when directory information changes, and a new identity
// forgetting everything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/test_support.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/socks_request.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/hs_common/hs_test_net.h"
#include "lib/crypt_ops/crypto_format.h"
#include "support/hooks.h"
#include "support/hs_desc_builder.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Drives hs_client_refetch_hsdesc and the client's reactions to a descriptor's arrival, to changed
// directory information and to a purge, with the launch of a directory request replaced by a hook.
// That hook stores what was asked and, by default, adds a directory connection to the registry,
// which a later fetch then finds pending. Waiting streams sit in the same registry, so the client
// code finds them without being handed them, and the tests read their state afterwards. The hooks
// capture nothing and reach the fixture through static members, so SetUp has to set these before
// the first fetch.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

struct Launch {
  uint8_t purpose;
  dir_indirection_t indirection;
  std::string resource;
  // Raw digest bytes, not hex; empty when the request carried no routerstatus.
  std::string dir_digest;
  ed25519_public_key_t identity_pk;
};

class HsClientFetch : public RegistryTest {
 protected:
  static HsClientFetch *self;

  void SetUp() override
  {
    RegistryTest::SetUp();
    self = this;
    options_.use("FetchHidServDescriptors 1\n");
    // The tests match log lines on the full onion address, which scrubbing would replace.
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    net_ = std::make_unique<HsNet>();
    std::mt19937_64 rng{11};
    dirgen::NsLayout layout;
    layout.valid_after = kDay + 6 * 3600;
    // Eight relays also bound the requery test: a directory is asked once per period, so a round
    // cannot take more than eight launches.
    ASSERT_NE(nullptr, net_->install(HsNet::relays(8, rng), layout));
    hs_cache_init();
    hs_client_hooks()->router_have_minimum_dir_info = [] { return have_dir_info; };
    have_dir_info = 1;
    dirrequest_hooks()->initiate = [](directory_request_t *req) { self->record(req); };
    // The blinded key belongs to one time period. The first test passes the same period number to
    // hs_get_responsible_hsdirs; with another one it would compare against the wrong directories.
    keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
    char b64[ED25519_BASE64_LEN + 1];
    ASSERT_EQ(0, ed25519_public_to_base64(b64, &keys_.blinded.pubkey));
    blinded_b64_ = b64;
  }
  // Client, cache and edge state goes before the base class takes the registry down. The peer ends
  // of the socket pairs belong to this fixture, so they are closed here.
  void TearDown() override
  {
    hs_client_free_all();
    hs_cache_free_all();
    connection_edge_free_all();
    RegistryTest::TearDown();
    for (int fd : peers_)
      close(fd);
    net_.reset();
    update_approx_time(0);
  }

  void record(directory_request_t *req)
  {
    // The length is passed explicitly because a digest may contain a zero byte; without a
    // routerstatus the pair "" and 0 gives an empty string. Everything is copied, so a Launch does
    // not depend on req once the hook returns.
    Launch l{req->dir_purpose, req->indirection, req->resource ? req->resource : "",
             std::string(req->routerstatus ? req->routerstatus->identity_digest : "",
                         req->routerstatus ? DIGEST_LEN : 0),
             {}};
    if (req->hs_ident)
      l.identity_pk = req->hs_ident->identity_pk;
    launches_.push_back(l);
    // This connection is what makes the next fetch for the service pending. With the flag off
    // nothing is registered, and repeated fetches go on to further directories.
    if (open_connections_) {
      int peer = -1;
      connection_t *conn = add_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING, &peer);
      peers_.push_back(peer);
      conn->purpose = DIR_PURPOSE_FETCH_HSDESC;
      // The connection gets its own copy of the identifier, which tells for which service it is
      // fetching.
      TO_DIR_CONN(conn)->hs_ident = hs_ident_dir_conn_dup(req->hs_ident);
    }
  }
  // A client stream to the service waiting for its descriptor.
  entry_connection_t *waiting_stream(const ed25519_public_key_t *pk = nullptr)
  {
    int peer = -1;
    connection_t *conn = add_socket_conn(CONN_TYPE_AP, AP_CONN_STATE_RENDDESC_WAIT, &peer);
    peers_.push_back(peer);
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    entry->socks_request->command = SOCKS_CMD_CONNECT;
    entry->socks_request->socks_version = 5;
    // Passing another key gives a stream to a different service, used to show that it is left
    // alone.
    entry->edge_.hs_ident = hs_ident_edge_conn_new(pk ? pk : &keys_.identity.pubkey);
    return entry;
  }
  // Callers pass desc_text().c_str() straight into the store call: the temporary string lives
  // until that full expression ends, and no longer.
  std::string desc_text(int n_points = 3)
  {
    hsdesc::Options o;
    o.now = approx_time();
    o.n_intro_points = n_points;
    hsdesc::DescOwner d{hsdesc::build(keys_, o)};
    return hsdesc::encode(d.d, keys_);
  }
  int fetch() { return hs_client_refetch_hsdesc(&keys_.identity.pubkey); }
  static bool closed(const entry_connection_t *e) { return e->edge_.base_.marked_for_close; }

  static int have_dir_info;
  ScopedOptions options_;
  std::unique_ptr<HsNet> net_;
  // Constructed with the fixture, before SetUp overwrites the hooks, and destroyed after TearDown
  // has run.
  HookRestore<dirrequest_hooks_t> dirreq_restore_{dirrequest_hooks()};
  HookRestore<hs_client_hooks_t> client_restore_{hs_client_hooks()};
  hsdesc::ServiceKeys keys_;
  std::string blinded_b64_;
  std::vector<Launch> launches_;
  std::vector<int> peers_;
  bool open_connections_ = true;
};
HsClientFetch *HsClientFetch::self = nullptr;
int HsClientFetch::have_dir_info = 1;

// The refusals run before the first launch, and each one is undone before the next, so that every
// status has a single cause. The one stream lives through all the steps and must still be open at
// the end.
TEST_F(HsClientFetch, EachRefusalKeepsTheStreamWaiting)
{
  entry_connection_t *stream = waiting_stream();
  {
    get_options_mutable()->FetchHidServDescriptors = 0;
    LogCapture log(LOG_WARN);
    EXPECT_EQ(HS_CLIENT_FETCH_NOT_ALLOWED, fetch());
    EXPECT_TRUE(log.contains("We received an onion address for a hidden service descriptor but "
                             "we are configured to not fetch."));
    get_options_mutable()->FetchHidServDescriptors = 1;
  }
  {
    have_dir_info = 0;
    LogCapture log(LOG_INFO);
    EXPECT_EQ(HS_CLIENT_FETCH_MISSING_INFO, fetch());
    EXPECT_TRUE(log.contains("because we dont have enough descriptors. Stalling connection."));
    have_dir_info = 1;
  }
  {
    // The consensus is no longer live an hour past its validity.
    update_approx_time(kDay + 6 * 3600 + 4 * 3600);
    LogCapture log(LOG_INFO);
    EXPECT_EQ(HS_CLIENT_FETCH_MISSING_INFO, fetch());
    EXPECT_TRUE(log.contains("because we are missing a live consensus. Stalling connection."));
    // Back from 10:00 to 06:01, a minute after valid_after, because the launch below needs a live
    // consensus.
    update_approx_time(kDay + 6 * 3600 + 60);
  }
  EXPECT_TRUE(launches_.empty());

  // The first launch asks a responsible directory, over a circuit, for the
  // current blinded key; the second finds it pending.
  {
    LogCapture log(LOG_INFO);
    EXPECT_EQ(HS_CLIENT_FETCH_LAUNCHED, fetch());
    char addr[HS_SERVICE_ADDR_LEN_BASE32 + 1];
    hs_build_address(&keys_.identity.pubkey, HS_VERSION_THREE, addr);
    // The expected text stops before the directory's name, since which of the responsible ones
    // gets asked is not fixed.
    EXPECT_TRUE(log.contains(std::string("Descriptor fetch request for service ") + addr +
                             " with blinded key " + blinded_b64_ + " to directory "));
  }
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ(DIR_PURPOSE_FETCH_HSDESC, launches_[0].purpose);
  EXPECT_EQ(DIRIND_ANONYMOUS, launches_[0].indirection);
  EXPECT_EQ(blinded_b64_, launches_[0].resource);
  EXPECT_TRUE(ed25519_pubkey_eq(&keys_.identity.pubkey, &launches_[0].identity_pk));
  smartlist_t *responsible = smartlist_new();
  hs_get_responsible_hsdirs(&keys_.blinded.pubkey, hs_get_time_period_num(0), 0, 1, responsible);
  bool among = false;
  for (const routerstatus_t *rs : smartlist_range<const routerstatus_t>(responsible))
    among |= std::string(rs->identity_digest, DIGEST_LEN) == launches_[0].dir_digest;
  smartlist_free(responsible);
  EXPECT_TRUE(among);
  {
    LogCapture log(LOG_INFO);
    // The connection added by record() for the first launch is still in the registry, so no second
    // request is made.
    EXPECT_EQ(HS_CLIENT_FETCH_PENDING, fetch());
    EXPECT_TRUE(log.contains("Already a pending directory request. Waiting on it."));
  }
  EXPECT_EQ(1u, launches_.size());

  // A stored descriptor with usable points needs no fetch.
  ASSERT_EQ(0, hs_cache_store_as_client(desc_text().c_str(), &keys_.identity.pubkey));
  // That directory connection is still registered here, so a usable cached descriptor takes
  // precedence over a pending request.
  EXPECT_EQ(HS_CLIENT_FETCH_HAVE_DESC, fetch());
  EXPECT_FALSE(closed(stream));
}

// With no connection registered, each fetch launches at once, to a directory not yet asked, until
// none is left. Running out closes the service's streams but not those of another service.
TEST_F(HsClientFetch, DirectoriesAskedWithinTheRequeryPeriodRunOut)
{
  open_connections_ = false;
  entry_connection_t *a = waiting_stream();
  entry_connection_t *b = waiting_stream();
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  entry_connection_t *elsewhere = waiting_stream(&other.pubkey);

  std::vector<std::string> asked;
  int status;
  while ((status = fetch()) == HS_CLIENT_FETCH_LAUNCHED) {
    asked.push_back(launches_.back().dir_digest);
    // Ends the loop should directories be repeated, which would otherwise let it run on without
    // end.
    ASSERT_LE(asked.size(), 8u);
  }
  ASSERT_EQ(HS_CLIENT_FETCH_NO_HSDIRS, status);
  std::sort(asked.begin(), asked.end());
  // Sorting brings duplicates together; std::unique returns the old end only if it dropped
  // nothing. For A, B, B it would return one position earlier.
  EXPECT_EQ(asked.end(), std::unique(asked.begin(), asked.end()));
  EXPECT_GE(asked.size(), 3u);
  EXPECT_TRUE(closed(a) && closed(b));
  EXPECT_FALSE(closed(elsewhere));
  EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, a->edge_.end_reason);

  // The notice names the count; the requests were forgotten, so the next
  // stream may ask the same directories again.
  launches_.clear();
  // The closing notice below counts this stream alone: a and b are already marked for close, and
  // the remaining stream belongs to another service.
  entry_connection_t *c = waiting_stream();
  (void)c;
  char addr[HS_SERVICE_ADDR_LEN_BASE32 + 1];
  hs_build_address(&keys_.identity.pubkey, HS_VERSION_THREE, addr);
  {
    LogCapture log(LOG_NOTICE);
    EXPECT_EQ(HS_CLIENT_FETCH_LAUNCHED, fetch());
    EXPECT_TRUE(log.messages().empty());
  }
  EXPECT_EQ(1u, launches_.size());
  // One launch was made above, so the loop starts at 1: if the first round asked six directories,
  // five more are asked here and the fetch after that finds none.
  for (size_t i = 1; i < asked.size(); ++i)
    ASSERT_EQ(HS_CLIENT_FETCH_LAUNCHED, fetch());
  LogCapture log(LOG_NOTICE);
  EXPECT_EQ(HS_CLIENT_FETCH_NO_HSDIRS, fetch());
  EXPECT_TRUE(log.contains(std::string("Closed 1 streams for service ") + addr +
                           ".onion for reason resolve failed. Fetch status: No more HSDir "
                           "available to query."));
}

// First a usable descriptor arrives, then the same one after all its points were noted as failed.
// The streams' fate thus depends on the cache's failure notes as well as on the descriptor.
TEST_F(HsClientFetch, ArrivalReleasesOrClosesTheWaitingStreams)
{
  entry_connection_t *a = waiting_stream();
  entry_connection_t *b = waiting_stream();
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  entry_connection_t *elsewhere = waiting_stream(&other.pubkey);
  // The descriptor has to be cached before the arrival is announced, because the identifier passed
  // on carries keys and no descriptor.
  ASSERT_EQ(0, hs_cache_store_as_client(desc_text().c_str(), &keys_.identity.pubkey));
  hs_ident_dir_conn_t ident;
  hs_ident_dir_conn_init(&keys_.identity.pubkey, &keys_.blinded.pubkey, &ident);

  update_approx_time(approx_time() + 5);
  hs_client_desc_has_arrived(&ident);
  for (entry_connection_t *e : {a, b}) {
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, e->edge_.base_.state);
    // Shows that the stream was also queued for a circuit; the state alone would not get it
    // attached.
    EXPECT_NE(nullptr, e->marked_pending_circ_file);
    EXPECT_FALSE(closed(e));
  }
  EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, elsewhere->edge_.base_.state);

  // Every point failed: the descriptor is of no use and the stream closes.
  entry_connection_t *c = waiting_stream();
  // Borrowed from the cache. Failures are noted under each point's authentication key, the key its
  // certificate signs.
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(&keys_.identity.pubkey);
  for (const hs_desc_intro_point_t *ip :
       smartlist_range<const hs_desc_intro_point_t>(desc->encrypted_data.intro_points))
    hs_cache_client_intro_state_note(&keys_.identity.pubkey, &ip->auth_key_cert->signed_key,
                                     INTRO_POINT_FAILURE_GENERIC);
  LogCapture log(LOG_INFO);
  hs_client_desc_has_arrived(&ident);
  EXPECT_TRUE(log.contains("Hidden service descriptor is unusable. Closing streams."));
  EXPECT_TRUE(closed(c));
  EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, c->edge_.end_reason);
}

TEST_F(HsClientFetch, DirectoryInformationRetriesAndNewIdentityForgets)
{
  have_dir_info = 0;
  entry_connection_t *stream = waiting_stream();
  EXPECT_EQ(HS_CLIENT_FETCH_MISSING_INFO, fetch());
  have_dir_info = 1;
  // No fetch() is called here: the client finds the waiting stream itself and launches for its
  // service.
  hs_client_dir_info_changed();
  ASSERT_EQ(1u, launches_.size());
  EXPECT_FALSE(closed(stream));

  ASSERT_EQ(0, hs_cache_store_as_client(desc_text().c_str(), &keys_.identity.pubkey));
  // The caller frees the list but not the connections in it, so dir stays usable after
  // smartlist_free.
  smartlist_t *fetches = connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_FETCH_HSDESC);
  ASSERT_EQ(1, smartlist_len(fetches));
  connection_t *dir = static_cast<connection_t *>(smartlist_get(fetches, 0));
  smartlist_free(fetches);

  LogCapture log(LOG_INFO);
  hs_client_purge_state();
  EXPECT_TRUE(dir->marked_for_close);
  EXPECT_EQ(nullptr, hs_cache_lookup_as_client(&keys_.identity.pubkey));
  EXPECT_TRUE(log.contains("Hidden service client state has been purged."));
  // The directory asked before may be asked again at once.
  open_connections_ = false;
  // A copy, since the loop below appends to launches_ and may move its elements.
  const std::string first = launches_[0].dir_digest;
  bool asked_again = false;
  // Goes through a whole round because the order of directories is not fixed. The loop ends when
  // none is left, and the first directory turns up in it only if the purge forgot the earlier
  // request.
  while (fetch() == HS_CLIENT_FETCH_LAUNCHED)
    asked_again |= launches_.back().dir_digest == first;
  EXPECT_TRUE(asked_again);
}

}  // namespace
