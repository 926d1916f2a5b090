// The descriptor caches on an injected wall clock over a generated live
// consensus: a directory's uploads, their lifetime and the out-of-memory
// pass; a client's fetched descriptors across a time-period boundary; the
// introduction-point failure notes; the shared memory counter, back to 0
// whenever the entries are gone; and the periodic events and the cell
// queues' memory check reaching the caches.
#include "feature/hs/hs_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main_periodic.h"
#include "core/or/circuit_fixture.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cache_internal.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs_common/hs_test_net.h"
#include "feature/nodelist/nodelist_periodic.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/hs_desc_builder.h"
#include "support/log_capture.h"

namespace {

// Runs the descriptor caches through storing, lookup, expiry and memory pressure. Two clocks are
// in play: wall_now_value stamps directory entries through a hook, while the approximate time goes
// with the consensus and stamps the introduction-point notes, so a test has to move the right one.
// HsCacheTest calls the caches directly and records the calls to the previous generation's
// cleaners; HsCacheMemoryCheck lets growing cell queues set off the pass. Directory entries are
// found by blinded key and client entries by identity key, and both feed one byte counter.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

time_t wall_now_value = 0;
time_t wall_now(void)
{
  return wall_now_value;
}

// The cutoff of each call, in order. The out-of-memory test reads from it how many rounds ran and
// how far each one reached.
std::vector<time_t> v2_dir_cutoffs;
// What the recorder claims to have freed on each call, so a test can pretend that the other cache
// gave enough.
size_t v2_dir_frees = 0;
size_t rec_v2_dir_clean(time_t cutoff)
{
  v2_dir_cutoffs.push_back(cutoff);
  return v2_dir_frees;
}
int v2_client_cleans = 0;
void rec_v2_clean(time_t, rend_cache_type_t type)
{
  EXPECT_EQ(type, REND_CACHE_TYPE_CLIENT);
  ++v2_client_cleans;
}

std::string key_b64(const ed25519_public_key_t &key)
{
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, &key);
  return b64;
}

class HsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    hs_cache_init();
    hs_cache_hooks()->wallclock_now = wall_now;
    hs_cache_hooks()->rend_cache_clean_v2_descs_as_dir = rec_v2_dir_clean;
    hs_cache_hooks()->rend_cache_clean = rec_v2_clean;
    v2_dir_cutoffs.clear();
    v2_dir_frees = 0;
    v2_client_cleans = 0;
    saved_post_period_ = get_options()->RendPostPeriod;
    saved_safelogging_ = get_options()->SafeLogging_;
    // The order matters: install() puts the consensus and the clock in place, the keys are made
    // for the time period this gives, and the wall clock is then set to the same moment.
    install(kDay + 6 * 3600);
    keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
    wall_now_value = approx_time();
  }
  void TearDown() override
  {
    hs_cache_free_all();
    // Runs after each test of this fixture, so a store or removal that miscounts shows up even
    // where the test does not look at the counter.
    EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
    get_options_mutable()->RendPostPeriod = saved_post_period_;
    get_options_mutable()->SafeLogging_ = saved_safelogging_;
    update_approx_time(0);
  }
  // A live consensus valid from `valid_after`, the clock a minute into it.
  void install(time_t valid_after)
  {
    // Seeded with the consensus time, so the same time starts the same random sequence.
    std::mt19937_64 rng{uint64_t(valid_after)};
    dirgen::NsLayout layout;
    layout.valid_after = valid_after;
    // A failing ASSERT leaves only this function; the calling test goes on with the failure
    // recorded.
    ASSERT_NE(net_.install(HsNet::relays(3, rng), layout), nullptr);
  }
  // Null keys mean the fixture's own. The number of introduction points lets a test get texts that
  // differ at the same revision, or differ clearly in size.
  std::string encoded(uint64_t revision, int n_intro_points = 1,
                      const hsdesc::ServiceKeys *keys = nullptr)
  {
    hsdesc::Options o;
    o.now = approx_time();
    o.revision = revision;
    o.n_intro_points = n_intro_points;
    hsdesc::DescOwner d{hsdesc::build(keys ? *keys : keys_, o)};
    return hsdesc::encode(d.d, keys ? *keys : keys_);
  }
  const hs_cache_dir_descriptor_t *dir_entry(const hsdesc::ServiceKeys &keys) const
  {
    return cache_dir_entry_lookup(keys.blinded.pubkey.pubkey);
  }

  HsNet net_;
  hsdesc::ServiceKeys keys_;
  int saved_post_period_ = 0;
  int saved_safelogging_ = 0;
  HookRestore<hs_cache_hooks_t> restore_{hs_cache_hooks()};
};

TEST_F(HsCacheTest, DirectoryKeepsTheHighestRevisionAndCountsItsBytes)
{
  LogCapture log(LOG_DEBUG);
  // A header line alone is no descriptor, and the refusal must leave the counter at 0.
  EXPECT_EQ(hs_cache_store_as_dir("hs-descriptor 3\n"), -1);
  EXPECT_TRUE(log.contains("Unable to decode descriptor. Rejecting."));
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);

  const std::string first = encoded(42);
  ASSERT_EQ(hs_cache_store_as_dir(first.c_str()), 0);
  const hs_cache_dir_descriptor_t *entry = dir_entry(keys_);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->created_ts, wall_now_value);
  const size_t first_size = cache_get_dir_entry_size(entry);
  // An entry counts with its decoded plaintext part, its encoded text without the closing null
  // byte, and the entry struct itself.
  EXPECT_EQ(first_size, hs_desc_plaintext_obj_size(entry->plaintext_data) + first.size() +
                            sizeof(hs_cache_dir_descriptor_t));
  EXPECT_EQ(rend_cache_get_total_allocation(), first_size);

  const char *served = nullptr;
  // The lookup returns 1 for a hit, 0 for a well-formed key without an entry and -1 for a query it
  // cannot decode. The identity key finds nothing, because the directory files entries under the
  // blinded key. Null can be passed for the text when just the result matters.
  EXPECT_EQ(hs_cache_lookup_as_dir(3, key_b64(keys_.blinded.pubkey).c_str(), &served), 1);
  EXPECT_EQ(served, first);
  EXPECT_EQ(hs_cache_lookup_as_dir(3, key_b64(keys_.identity.pubkey).c_str(), nullptr), 0);
  EXPECT_EQ(hs_cache_lookup_as_dir(3, "not a key", nullptr), -1);
  EXPECT_TRUE(log.contains("Unable to decode the v3 HSDir query"));

  // The same upload again, and a lower revision, are refused.
  log.clear();
  // An equal revision is refused here, unlike in the client cache, where it replaces the held
  // descriptor.
  EXPECT_EQ(hs_cache_store_as_dir(first.c_str()), -1);
  EXPECT_TRUE(
      log.contains("Descriptor revision counter in our cache is greater or equal than "
                   "the one we received (42/42). Rejecting!"));
  EXPECT_EQ(hs_cache_store_as_dir(encoded(41).c_str()), -1);
  EXPECT_EQ(rend_cache_get_total_allocation(), first_size);

  // A higher one replaces it: the counter moves by the difference.
  const std::string second = encoded(43, 15);
  ASSERT_EQ(hs_cache_store_as_dir(second.c_str()), 0);
  // Looked up again, because the upload replaced the entry and the earlier pointer must not be
  // used any more.
  entry = dir_entry(keys_);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->plaintext_data->revision_counter, 43u);
  EXPECT_EQ(rend_cache_get_total_allocation(), cache_get_dir_entry_size(entry));
  EXPECT_NE(cache_get_dir_entry_size(entry), first_size);
  EXPECT_EQ(hs_cache_lookup_as_dir(3, key_b64(keys_.blinded.pubkey).c_str(), &served), 1);
  EXPECT_EQ(served, second);

  // A second service's descriptor adds its own.
  const hsdesc::ServiceKeys other = hsdesc::ServiceKeys::make(keys_.period);
  const size_t before = rend_cache_get_total_allocation();
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1, 1, &other).c_str()), 0);
  EXPECT_EQ(rend_cache_get_total_allocation(), before + cache_get_dir_entry_size(dir_entry(other)));
}

TEST_F(HsCacheTest, DirectoryEntriesLiveTheirLifetime)
{
  const time_t stored = wall_now_value;
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1).c_str()), 0);
  ASSERT_EQ(dir_entry(keys_)->plaintext_data->lifetime_sec, 10800u);

  // An entry goes as soon as its age reaches its lifetime: it stays at 10799 seconds and is
  // removed at 10800.
  hs_cache_clean_as_dir(stored + 10799);
  EXPECT_NE(dir_entry(keys_), nullptr);
  // The previous generation's directory is cleaned of what is three days old.
  EXPECT_EQ(v2_dir_cutoffs, (std::vector<time_t>{stored + 10799 - 259200}));
  {
    LogCapture log(LOG_INFO);
    hs_cache_clean_as_dir(stored + 10800);
    // Either wording will do, since the SafeLogging setting decides whether the key is shown.
    EXPECT_TRUE(log.contains("Removing v3 descriptor '" +
                             key_b64(keys_.blinded.pubkey).substr(0, 43) + "' from HSDir cache") ||
                log.contains("Removing v3 descriptor '[scrubbed]' from HSDir cache"));
  }
  EXPECT_EQ(dir_entry(keys_), nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
}

TEST_F(HsCacheTest, OutOfMemoryWalksTheCutoffTowardsNowAndStopsWhenEnoughIsFreed)
{
  // The pass moves its cutoff forward by this much each round. With an hour, 259200 / 3600 = 72
  // steps lead from three days back to now, which makes 73 rounds.
  get_options_mutable()->RendPostPeriod = 3600;
  const time_t now = wall_now_value + 100 * 3600;

  // Nothing to free: every round from three days back to now itself.
  EXPECT_EQ(hs_cache_handle_oom(now, 1), 0u);
  ASSERT_EQ(v2_dir_cutoffs.size(), 73u);
  for (size_t i = 0; i < v2_dir_cutoffs.size(); ++i)
    EXPECT_EQ(v2_dir_cutoffs[i], now - 259200 + time_t(i) * 3600);

  // Descriptors stored 10 and 1 hours before `now`: the older goes in round
  // 63, and the pass stops there.
  const hsdesc::ServiceKeys old_keys = hsdesc::ServiceKeys::make(keys_.period);
  // The stamp is taken from the wall clock at the time of storing. Round n has its cutoff at now
  // less 73 - n hours, so round 63 stands at exactly 10 hours back. An entry whose stamp equals
  // the cutoff goes.
  wall_now_value = now - 10 * 3600;
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1, 1, &old_keys).c_str()), 0);
  const size_t old_size = cache_get_dir_entry_size(dir_entry(old_keys));
  wall_now_value = now - 3600;
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1).c_str()), 0);
  const size_t new_size = cache_get_dir_entry_size(dir_entry(keys_));
  v2_dir_cutoffs.clear();
  // One byte is asked for, but entries are freed whole, so the result is the older entry's full
  // size.
  EXPECT_EQ(hs_cache_handle_oom(now, 1), old_size);
  EXPECT_EQ(v2_dir_cutoffs.size(), 63u);
  EXPECT_EQ(dir_entry(old_keys), nullptr);
  EXPECT_NE(dir_entry(keys_), nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), new_size);

  // What the previous generation frees counts: enough there, and ours stay.
  v2_dir_cutoffs.clear();
  v2_dir_frees = 1000;
  // The recorder reports 1000 bytes in the first round, which meets the request, so no later
  // cutoff is tried.
  EXPECT_EQ(hs_cache_handle_oom(now, 1000), 1000u);
  EXPECT_EQ(v2_dir_cutoffs.size(), 1u);
  EXPECT_NE(dir_entry(keys_), nullptr);
}

TEST_F(HsCacheTest, ClientDescriptorsLastTheirTimePeriod)
{
  // A consensus five minutes before the period turns.
  const time_t boundary = hs_get_start_time_of_next_time_period(0);
  install(boundary - 300);
  keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
  const std::string first = encoded(10);
  ASSERT_EQ(hs_cache_store_as_client(first.c_str(), &keys_.identity.pubkey), 0);
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(&keys_.identity.pubkey);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->plaintext_data.revision_counter, 10u);
  EXPECT_EQ(hs_cache_lookup_encoded_as_client(&keys_.identity.pubkey), first);
  const hs_cache_client_descriptor_t *entry = cache_client_entry_lookup(&keys_.identity.pubkey);
  ASSERT_NE(entry, nullptr);
  // A client entry ends with the time period and not after the descriptor's own lifetime, so this
  // one has just minutes left.
  EXPECT_EQ(entry->expiration_ts, boundary);
  EXPECT_EQ(rend_cache_get_total_allocation(), cache_get_client_entry_size(entry));
  EXPECT_EQ(cache_get_client_entry_size(entry),
            hs_desc_obj_size(entry->desc) + first.size() + sizeof(hs_cache_client_descriptor_t));

  // A lower revision is kept out, and the fetch still succeeds; an equal
  // one replaces the held descriptor.
  EXPECT_EQ(hs_cache_store_as_client(encoded(9).c_str(), &keys_.identity.pubkey), 0);
  EXPECT_EQ(hs_cache_lookup_encoded_as_client(&keys_.identity.pubkey), first);
  // A second introduction point makes the text differ at the same revision, so the lookup shows
  // which of the two is held.
  const std::string same_revision = encoded(10, 2);
  EXPECT_EQ(hs_cache_store_as_client(same_revision.c_str(), &keys_.identity.pubkey), 0);
  EXPECT_EQ(hs_cache_lookup_encoded_as_client(&keys_.identity.pubkey), same_revision);
  EXPECT_EQ(rend_cache_get_total_allocation(),
            cache_get_client_entry_size(cache_client_entry_lookup(&keys_.identity.pubkey)));

  // Past the boundary the entry is not returned, though held until cleaned.
  install(boundary + 3600);
  // These lookups check the expiry themselves, while cache_client_entry_lookup() hands out the raw
  // entry. An expired descriptor therefore goes on using memory until the next cleaning.
  EXPECT_EQ(hs_cache_lookup_as_client(&keys_.identity.pubkey), nullptr);
  EXPECT_EQ(hs_cache_lookup_encoded_as_client(&keys_.identity.pubkey), nullptr);
  EXPECT_NE(cache_client_entry_lookup(&keys_.identity.pubkey), nullptr);
  {
    LogCapture log(LOG_INFO);
    hs_cache_clean_as_client(approx_time());
    EXPECT_TRUE(log.contains("from client cache"));
  }
  EXPECT_EQ(v2_client_cleans, 1);
  EXPECT_EQ(cache_client_entry_lookup(&keys_.identity.pubkey), nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);

  // A stored descriptor of this period goes when there is no live consensus.
  keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
  ASSERT_EQ(hs_cache_store_as_client(encoded(1).c_str(), &keys_.identity.pubkey), 0);
  hs_cache_clean_as_client(approx_time() + 3 * 86400);
  EXPECT_EQ(cache_client_entry_lookup(&keys_.identity.pubkey), nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
}

TEST_F(HsCacheTest, ClientRefusesWhatItCannotDecodeAndScrubsTheTextInLogs)
{
  // Another period's descriptor does not open under this period's keys.
  const hsdesc::ServiceKeys next = [&] {
    // The identity stays the same. The blinded key and the subcredential both depend on the
    // period, so both are worked out again after it is raised; otherwise the copy would mix two
    // periods.
    hsdesc::ServiceKeys k = keys_;
    k.period += 1;
    hs_build_blinded_keypair(&k.identity, nullptr, 0, k.period, &k.blinded);
    hs_get_subcredential(&k.identity.pubkey, &k.blinded.pubkey, k.subcredential);
    return k;
  }();
  const std::string text = encoded(1, 1, &next);
  for (int scrub : {SAFELOG_SCRUB_ALL, SAFELOG_SCRUB_RELAY, SAFELOG_SCRUB_NONE}) {
    SCOPED_TRACE(scrub);
    get_options_mutable()->SafeLogging_ = scrub;
    LogCapture log(LOG_WARN);
    EXPECT_EQ(hs_cache_store_as_client(text.c_str(), &keys_.identity.pubkey), -1);
    EXPECT_TRUE(log.contains("Could not parse received descriptor as client."));
    // This is how the text looks once escaped: an opening quote, and a backslash and an n for the
    // line break. The 180 is the lifetime in minutes, equal to the 10800 seconds checked above.
    const std::string escaped_start = "\"hs-descriptor 3\\ndescriptor-lifetime 180";
    EXPECT_EQ(log.contains("Failed to parse received descriptor " + escaped_start),
              scrub == SAFELOG_SCRUB_NONE);
    EXPECT_EQ(log.contains("Failed to parse received descriptor [scrubbed]."),
              scrub != SAFELOG_SCRUB_NONE);
    // With scrubbing off the text shows up twice in the log; at either scrubbing level it must not
    // show up at all.
    EXPECT_EQ(log.count(escaped_start), scrub == SAFELOG_SCRUB_NONE ? 2 : 0);
  }
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
}

TEST_F(HsCacheTest, ClientDecodesWithItsAuthorizationKey)
{
  const hsdesc::ClientKeys client = hsdesc::ClientKeys::make();
  hsdesc::Options o;
  o.now = approx_time();
  o.client = &client;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  // build() fills in the cookie, and encode() needs the same one for the text.
  hsdesc::DescOwner d{hsdesc::build(keys_, o, cookie)};
  const std::string text = hsdesc::encode(d.d, keys_, cookie);
  // Refused while the client has no key for this service. Only the authorization map changes
  // before the same text is accepted below.
  EXPECT_EQ(hs_cache_store_as_client(text.c_str(), &keys_.identity.pubkey), -1);

  auto *auth = zub_new_zero<hs_client_service_authorization_t>();
  auth->enc_seckey = client.kp.seckey;
  // Filed under the service's identity key, the same key the store call is given. The test does
  // not free auth itself; hs_client_free_all() clears the client's authorizations further down.
  digest256map_set(get_hs_client_auths_map(), keys_.identity.pubkey.pubkey, auth);
  EXPECT_EQ(hs_cache_store_as_client(text.c_str(), &keys_.identity.pubkey), 0);
  EXPECT_NE(hs_cache_lookup_as_client(&keys_.identity.pubkey), nullptr);
  hs_client_free_all();

  LogCapture log(LOG_INFO);
  // The purge goes by no age: the descriptor was stored a moment ago and is dropped all the same.
  hs_cache_purge_as_client();
  EXPECT_TRUE(log.contains("Hidden service client descriptor cache purged."));
  EXPECT_EQ(hs_cache_lookup_as_client(&keys_.identity.pubkey), nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
}

TEST_F(HsCacheTest, IntroductionPointNotesLive120SecondsFromTheFirst)
{
  const hsdesc::ServiceKeys other = hsdesc::ServiceKeys::make(keys_.period);
  const ed25519_public_key_t *service = &keys_.identity.pubkey;
  // Two distinct keys are enough to stand for introduction points, so another service's are
  // borrowed.
  const ed25519_public_key_t *point = &other.identity.pubkey, *point2 = &other.signing.pubkey;
  EXPECT_EQ(hs_cache_client_intro_state_find(service, point), nullptr);
  const time_t first = approx_time();
  // Five failures 20 seconds apart bring the clock to first + 100. The count rises while
  // created_ts stays, so repeated failures do not prolong a note.
  for (int i = 1; i <= 5; ++i) {
    hs_cache_client_intro_state_note(service, point, INTRO_POINT_FAILURE_UNREACHABLE);
    const hs_cache_intro_state_t *state = hs_cache_client_intro_state_find(service, point);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->unreachable_count, uint32_t(i));
    EXPECT_FALSE(state->error || state->timed_out);
    EXPECT_EQ(state->created_ts, first);
    update_approx_time(approx_time() + 20);
  }
  // Noted at first + 100. Different kinds of failure on one point add up: both flags end up set,
  // and the unreachable count stays at 0.
  hs_cache_client_intro_state_note(service, point2, INTRO_POINT_FAILURE_GENERIC);
  hs_cache_client_intro_state_note(service, point2, INTRO_POINT_FAILURE_TIMEOUT);
  const hs_cache_intro_state_t *state2 = hs_cache_client_intro_state_find(service, point2);
  ASSERT_NE(state2, nullptr);
  EXPECT_TRUE(state2->error && state2->timed_out);
  EXPECT_EQ(state2->unreachable_count, 0u);
  EXPECT_EQ(hs_cache_client_intro_state_find(&other.identity.pubkey, point), nullptr);

  // The first note goes at exactly 120 seconds. The second was made 100 seconds later, so it
  // outlives this cleaning and goes at first + 220, which is approx_time() + 120 here.
  hs_cache_client_intro_state_clean(first + 119);
  EXPECT_NE(hs_cache_client_intro_state_find(service, point), nullptr);
  hs_cache_client_intro_state_clean(first + 120);
  EXPECT_EQ(hs_cache_client_intro_state_find(service, point), nullptr);
  EXPECT_NE(hs_cache_client_intro_state_find(service, point2), nullptr);
  hs_cache_client_intro_state_clean(approx_time() + 120);
  EXPECT_EQ(hs_cache_client_intro_state_find(service, point2), nullptr);

  // Puts a note back, so that the purge at the end has something to remove.
  hs_cache_client_intro_state_note(service, point, INTRO_POINT_FAILURE_GENERIC);
  {
    // Another kind is a bug of the caller, and notes nothing.
    LogCapture bug(LOG_WARN);
    hs_cache_client_intro_state_note(service, point2, rend_intro_point_failure_t(7));
    EXPECT_TRUE(bug.contains("Bug:"));
    // The entry is there all the same, with no flag set and a count of 0.
    const hs_cache_intro_state_t *s = hs_cache_client_intro_state_find(service, point2);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->error || s->timed_out || s->unreachable_count);
  }
  LogCapture log(LOG_INFO);
  hs_cache_client_intro_state_purge();
  EXPECT_TRUE(log.contains("Hidden service client introduction point state cache purged."));
  EXPECT_EQ(hs_cache_client_intro_state_find(service, point), nullptr);
}

TEST_F(HsCacheTest, FreeingTheCachesGivesTheirBytesBack)
{
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1).c_str()), 0);
  ASSERT_EQ(hs_cache_store_as_client(encoded(1).c_str(), &keys_.identity.pubkey), 0);
  hs_cache_client_intro_state_note(&keys_.identity.pubkey, &keys_.signing.pubkey,
                                   INTRO_POINT_FAILURE_GENERIC);
  EXPECT_GT(rend_cache_get_total_allocation(), 0u);
  hs_cache_free_all();
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
  EXPECT_EQ(hs_cache_client_intro_state_find(&keys_.identity.pubkey, &keys_.signing.pubkey),
            nullptr);
  // Sets the caches up again, since TearDown frees them once more.
  hs_cache_init();
}

TEST_F(HsCacheTest, ThePeriodicEventsCleanTheCaches)
{
  const time_t stored = wall_now_value;
  ASSERT_EQ(hs_cache_store_as_dir(encoded(1).c_str()), 0);
  hs_cache_client_intro_state_note(&keys_.identity.pubkey, &keys_.signing.pubkey,
                                   INTRO_POINT_FAILURE_TIMEOUT);
  // The event takes the time as an argument and returns the seconds until its next run: 1800 here
  // and 30 for the failure notes below. At 10800 seconds the descriptor has just reached its
  // lifetime.
  EXPECT_EQ(clean_caches_periodic_event.fn(stored + 10800, get_options()), 1800);
  EXPECT_EQ(dir_entry(keys_), nullptr);
  EXPECT_EQ(v2_client_cleans, 1);
  EXPECT_EQ(rend_cache_failure_clean_periodic_event.fn(approx_time() + 120, get_options()), 30);
  EXPECT_EQ(hs_cache_client_intro_state_find(&keys_.identity.pubkey, &keys_.signing.pubkey),
            nullptr);
  EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
}

// The cell queues' memory check over a directory cache holding more than a
// fifth of MaxMemInQueues: the oldest descriptors go until a tenth is left.
class HsCacheMemoryCheck : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    hs_cache_init();
    hs_cache_hooks()->wallclock_now = wall_now;
    // This hook frees nothing, so the memory check has to get its bytes back from the caches.
    relay_hooks()->circuits_handle_oom = [](size_t) {};
    or_options_t *o = get_options_mutable();
    saved_max_ = o->MaxMemInQueues;
    saved_low_ = o->MaxMemInQueues_low_threshold;
    saved_post_period_ = o->RendPostPeriod;
    // One hour a round matches the hour between the uploads in the test, so a round reaches one
    // more descriptor at a time.
    o->RendPostPeriod = 3600;
  }
  void TearDown() override
  {
    CircuitsOnChannels::TearDown();
    hs_cache_free_all();
    or_options_t *o = get_options_mutable();
    o->MaxMemInQueues = saved_max_;
    o->MaxMemInQueues_low_threshold = saved_low_;
    o->RendPostPeriod = saved_post_period_;
    update_approx_time(0);
  }
  uint64_t saved_max_ = 0, saved_low_ = 0;
  int saved_post_period_ = 0;
  HookRestore<hs_cache_hooks_t> restore_hs_{hs_cache_hooks()};
  HookRestore<relay_hooks_t> restore_relay_{relay_hooks()};
};

TEST_F(HsCacheMemoryCheck, FreesTheOldestDirectoryDescriptors)
{
  // Uploads an hour apart, the last an hour ago; the check runs on the
  // real clock.
  const time_t now = time(nullptr);
  update_approx_time(now);
  std::vector<hsdesc::ServiceKeys> services;
  for (int i = 0; i < 30; ++i) {
    services.push_back(hsdesc::ServiceKeys::make(18000));
    hsdesc::Options o;
    o.now = now;
    hsdesc::DescOwner d{hsdesc::build(services.back(), o)};
    // Upload 0 is stamped 30 hours back and upload 29 one hour back, so a higher index means a
    // newer entry. The loop at the end relies on that.
    wall_now_value = now - (30 - i) * 3600;
    ASSERT_EQ(hs_cache_store_as_dir(hsdesc::encode(d.d, services.back()).c_str()), 0);
  }
  const size_t total = rend_cache_get_total_allocation();
  // A third is above the fifth at which the cache is cut back. The target, max / 10, is 0.3 of
  // total, so with entries of equal size about 9 of the 30 stay.
  const uint64_t max = total * 3;  // the cache holds a third
  or_options_t *o = get_options_mutable();
  o->MaxMemInQueues = max;
  o->MaxMemInQueues_low_threshold = max / 4 * 3;

  channel_t *c = chan();
  circuit_t *x = origin_on(c, 3);
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.circ_id = 3;
  cell.command = CELL_RELAY;
  // Enough cells to pass the limit with the cache's bytes.
  while (cell_queues_get_total_allocation() + rend_cache_get_total_allocation() < max &&
         rend_cache_get_total_allocation() == total)
    append_cell_to_circuit_queue(x, x->n_chan, &cell, CELL_DIRECTION_OUT, 0);
  // The loop above ends as soon as the cache shrinks. Without its second condition it would go on
  // queueing cells, because the freed bytes bring the sum back below max.
  const size_t left = rend_cache_get_total_allocation();
  EXPECT_LT(left, total);
  EXPECT_LE(left, max / 10);
  EXPECT_GT(left, 0u);
  // Oldest first: whatever is left is the newest uploads.
  bool gone_seen = false;
  // Walks from the newest to the oldest. Once one is missing, an older one still held would mean
  // that a newer descriptor was dropped before it.
  for (int i = 29; i >= 0; --i) {
    const bool held = cache_dir_entry_lookup(services[i].blinded.pubkey.pubkey) != nullptr;
    EXPECT_FALSE(held && gone_seen) << i;
    gone_seen = gone_seen || !held;
  }
  EXPECT_TRUE(gone_seen);
  EXPECT_NE(cache_dir_entry_lookup(services[29].blinded.pubkey.pubkey), nullptr);
}

}  // namespace
