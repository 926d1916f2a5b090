// The previous generation's descriptor caches on an injected clock, fed
// with generated descriptors.
#include "feature/rend/rendcache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "feature/rend/rendcommon.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

// Checks the directory, client and service descriptor stores and the record of failed introduction
// points. Descriptors come from layout() through the generator, go in through a store call under
// the ID that id_base32() works out, and are read back by lookup. The stores share one allocation
// counter, which the tests compare before and after cleaning and which must be zero once the
// fixture has freed the caches. Time comes from clock_now through a hook, so age limits are tested
// to the second.
constexpr time_t kNow = 1767225600 + 5000;

// Sits outside the fixture so that the clock hook, which captures nothing, can read it. A test
// moves it to give an entry a chosen age, and SetUp puts it back.
time_t clock_now = kNow;

class RendCache : public testing::Test {
 protected:
  void SetUp() override
  {
    clock_now = kNow;
    rend_hooks()->wallclock_now = [] { return clock_now; };
    rend_cache_init();
    // Taken right after initialisation, so a test can measure just what its own entries add.
    base_ = rend_cache_get_total_allocation();
  }
  void TearDown() override
  {
    rend_cache_free_all();
    // Runs after each test, so an entry whose charge is not fully given back on release shows up
    // here even if the test itself never looks at the counter.
    EXPECT_EQ(rend_cache_get_total_allocation(), 0u);
  }

  // Describes a descriptor published 100 seconds ago unless told otherwise; with no points the
  // section is left unset. The time used for the ID is kNow whatever the publication time, so two
  // layouts of one service that differ in age or points share a descriptor ID and compete for the
  // same entry.
  static dirgen::RendDescLayout layout(const std::string &service, int points,
                                       time_t published = kNow - 100)
  {
    dirgen::RendDescLayout l;
    l.key = rendtest::key(service);
    l.now = kNow;
    l.published = published;
    if (points)
      l.section = dirgen::rend_intro_section(rendtest::intros_gen(points));
    return l;
  }
  // Computes the ID a client would ask for: the key's permanent ID is combined with a secret part
  // made from the time period, the cookie and the replica. The first byte of the permanent ID
  // shifts the moment the period changes, by half a period for 128, so services do not all change
  // at once.
  static std::string id_base32(const dirgen::RendDescLayout &l)
  {
    const std::string perm = dirgen::rend_permanent_id(l.key);
    return dirgen::base32(dirgen::rend_desc_id(
        perm, dirgen::rend_secret_id_part(
                  dirgen::rend_time_period(l.now, uint8_t(perm[0]), l.period), l.id_cookie,
                  l.replica)));
  }

  // As a member it is destroyed after TearDown, so the test clock is still in place while the
  // caches are freed.
  HookRestore<rend_hooks_t> restore_{rend_hooks()};
  size_t base_ = 0;
};

TEST_F(RendCache, DirectoryStore)
{
  const std::string older = dirgen::rend_descriptor(layout("service-0", 1, kNow - 200));
  const std::string fresh = dirgen::rend_descriptor(layout("service-0", 1));
  const std::string other = dirgen::rend_descriptor(layout("service-1", 0));
  const std::string id0 = id_base32(layout("service-0", 1));
  // The steps run against one cache without a reset, so "identical again" and "older" depend on
  // the first upload. The age edges are 259200 seconds, three days, into the past and 86400
  // seconds, one day, into the future: at the limit a descriptor is added, one second beyond it is
  // parsed but left out.
  const struct {
    const char *name;
    std::string upload;
    // 0 means that at least one descriptor parsed, not that something was added: duplicates, older
    // and out-of-range ones give 0 too. -1 is for an upload in which nothing parses.
    int result;
    const char *message;
  } steps[] = {
      {"first", fresh + "rendezvous-service-descriptor broken\n", 0,
       "Parsed 1 and added 1 descriptor."},
      {"identical again", fresh, 0, "We already have this service descriptor with desc ID"},
      {"older", older, 0, "We already have a newer service descriptor with the same desc ID"},
      {"second service", other, 0, "Parsed 1 and added 1 descriptor."},
      {"nothing parses", "rendezvous-service-descriptor x\n", -1, "Could not parse any descriptor."},
      {"edge of the past",
       dirgen::rend_descriptor(layout("service-2", 0, kNow - 259200)) +
           dirgen::rend_descriptor(layout("service-3", 0, kNow - 259201)),
       0, "Parsed 2 and added 1 descriptor."},
      {"edge of the future",
       dirgen::rend_descriptor(layout("service-4", 0, kNow + 86400)) +
           dirgen::rend_descriptor(layout("service-5", 0, kNow + 86401)),
       0, "is too far in the future."},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    LogCapture logs;
    EXPECT_EQ(rend_cache_store_v2_desc_as_dir(s.upload.c_str()), s.result);
    EXPECT_TRUE(logs.contains(s.message));
  }
  const char *text = nullptr;
  EXPECT_EQ(rend_cache_lookup_v2_desc_as_dir(id0.c_str(), &text), 1);
  // The first upload had a broken descriptor after this one; the stored text ends where the valid
  // descriptor ends.
  EXPECT_EQ(std::string(text), fresh);
  // Thirty-two base32 characters have the right length for a 20-byte ID, so this is a well-formed
  // ID that is absent (0), while the short one below is malformed (-1).
  EXPECT_EQ(rend_cache_lookup_v2_desc_as_dir(std::string(32, 'a').c_str(), &text), 0);
  {
    LogCapture logs;
    EXPECT_EQ(rend_cache_lookup_v2_desc_as_dir("ABC", &text), -1);
  }
  // Cleaning by publication time frees what was charged.
  const size_t before = rend_cache_get_total_allocation();
  const size_t freed = rend_cache_clean_v2_descs_as_dir(kNow + 1);
  EXPECT_EQ(before - freed, rend_cache_get_total_allocation());
  // Three entries go: service-0, service-1 and service-2, which was stored at the edge of the
  // past. The last two have no introduction points and so nearly the same length, hence twice
  // other.size(); the structures charged with each entry make the total strictly greater.
  EXPECT_GT(freed, fresh.size() + 2 * other.size());
  EXPECT_EQ(rend_cache_lookup_v2_desc_as_dir(id0.c_str(), &text), 0);
  // What is left is the descriptor from the future.
  EXPECT_EQ(rend_cache_lookup_v2_desc_as_dir(id_base32(layout("service-4", 0)).c_str(), &text), 1);
}

TEST_F(RendCache, ClientStore)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
  // Each refused case leaves the cache without an entry, so the last one is what the lookups below
  // find. Ten points are accepted and eleven refused. "another service" asks for service-1's own
  // ID, so just the mismatch with the query's service can refuse it, while "another ID" sends the
  // right service under the wrong ID.
  const struct {
    const char *name;
    int points;
    std::string service;
    const char *want_id_of;  // the requested ID is this service's
    int result;
    const char *message;
  } cases[] = {
      {"eleven points", 11, "service-0", "service-0", -1, "Found too many introduction points"},
      {"no points", 0, "service-0", "service-0", -1, "has no usable intro points. Discarding it."},
      {"another service", 2, "service-1", "service-1", -1, "Received service descriptor for service ID"},
      {"another ID", 2, "service-0", "service-1", -1, "with incorrect descriptor ID."},
      {"ten points", 10, "service-0", "service-0", 0, "Successfully stored rend desc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = dirgen::rend_descriptor(layout(c.service, c.points));
    LogCapture logs;
    // Reset for each case because a failed store leaves it alone; a pointer from an earlier case
    // would look like a success.
    rend_cache_entry_t *e = nullptr;
    EXPECT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), id_base32(layout(c.want_id_of, 0)).c_str(),
                                                 query, &e),
              c.result);
    EXPECT_TRUE(logs.contains(c.message));
    EXPECT_EQ(e != nullptr, c.result == 0);
  }
  rend_cache_entry_t *e = nullptr;
  // Version -1 accepts whatever version is held, and 2 asks for it by number. The entry belongs to
  // the cache and must not be used after the purge below.
  ASSERT_EQ(rend_cache_lookup_entry(sid.c_str(), -1, &e), 0);
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 10);
  EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), 2, &e), 0);
  std::string upper = sid;
  for (char &ch : upper)
    ch = char(toupper(ch));
  // Service IDs are accepted here in lower case only, so the upper-case form is an invalid
  // argument rather than a missing entry.
  EXPECT_EQ(rend_cache_lookup_entry(upper.c_str(), -1, &e), -EINVAL);
  {
    LogCapture logs;
    EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), 0, &e), -ENOENT);
    EXPECT_TRUE(logs.contains("Cache lookup of a v0 renddesc is deprecated."));
  }
  // The same text again keeps the entry; an older one too.
  {
    LogCapture logs;
    const std::string same = dirgen::rend_descriptor(layout("service-0", 10));
    EXPECT_EQ(rend_cache_store_v2_desc_as_client(same.c_str(), id_base32(layout("service-0", 0)).c_str(),
                                                 query, nullptr),
              0);
    EXPECT_TRUE(logs.contains("We already have this service descriptor"));
    const std::string old = dirgen::rend_descriptor(layout("service-0", 3, kNow - 500));
    EXPECT_EQ(rend_cache_store_v2_desc_as_client(old.c_str(), id_base32(layout("service-0", 0)).c_str(),
                                                 query, nullptr),
              0);
    EXPECT_TRUE(logs.contains("We already have a new enough service descriptor"));
  }
  rend_cache_purge();
  // The purge empties the client store and returns its charges, so the counter is back at its
  // starting value.
  EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), -1, &e), -ENOENT);
  EXPECT_EQ(rend_cache_get_total_allocation(), base_);
  rend_data_free(query);
}

TEST_F(RendCache, FailedPointsAreLeftOutAndEveryFailedDescriptorIsDiscarded)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
  const std::string want = id_base32(layout("service-0", 0));
  const std::string doc = dirgen::rend_descriptor(layout("service-0", 3));
  // A failure is recorded per service and relay identity, so the identities must be those the
  // generator puts into the descriptor.
  for (int i = 0; i < 3; ++i)
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_TIMEOUT,
                                  reinterpret_cast<const uint8_t *>(rendtest::intro_gen(i).identity.data()),
                                  sid.c_str());
  // A point this descriptor does not name is forgotten by the store.
  const std::string stranger(20, 's');
  rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC,
                                reinterpret_cast<const uint8_t *>(stranger.data()), sid.c_str());
  LogCapture logs;
  // With its three points failed nothing usable is left, so nothing is cached. That is also why
  // the same text can be stored afresh further down instead of being reported as already held.
  EXPECT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), want.c_str(), query, nullptr), -1);
  EXPECT_TRUE(logs.contains("has no usable intro points. Discarding it."));
  for (int i = 0; i < 3; ++i) {
    const rend_cache_failure_intro_t *f = rend_cache_failure_intro_lookup(
        reinterpret_cast<const uint8_t *>(rendtest::intro_gen(i).identity.data()), sid.c_str());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->failure_type, INTRO_POINT_FAILURE_TIMEOUT);
    EXPECT_EQ(f->created_ts, kNow);
  }
  EXPECT_EQ(rend_cache_failure_intro_lookup(reinterpret_cast<const uint8_t *>(stranger.data()),
                                            sid.c_str()),
            nullptr);

  // With one point failed, the other two are kept.
  rend_cache_failure_purge();
  rend_cache_intro_failure_note(INTRO_POINT_FAILURE_UNREACHABLE,
                                reinterpret_cast<const uint8_t *>(rendtest::intro_gen(1).identity.data()),
                                sid.c_str());
  rend_cache_entry_t *e = nullptr;
  ASSERT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), want.c_str(), query, &e), 0);
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 2);
  rend_data_free(query);
}

TEST_F(RendCache, FailureEntriesLiveFiveMinutes)
{
  const uint8_t *a = reinterpret_cast<const uint8_t *>("aaaaaaaaaaaaaaaaaaaa");
  const uint8_t *b = reinterpret_cast<const uint8_t *>("bbbbbbbbbbbbbbbbbbbb");
  // At kNow this first entry is 301 seconds old and is removed, while the second is exactly 300
  // and stays; one second later it goes as well.
  clock_now = kNow - 301;
  rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, a, "abcdefghijklmnop");
  clock_now = kNow - 300;
  rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, b, "abcdefghijklmnop");
  // A second note changes the type and keeps the time.
  clock_now = kNow;
  // The service ID is in upper case here, yet it reaches the entry made under the lower-case one:
  // failures are matched without regard to case.
  rend_cache_intro_failure_note(INTRO_POINT_FAILURE_UNREACHABLE, b, "ABCDEFGHIJKLMNOP");
  rend_cache_failure_clean(kNow);
  EXPECT_EQ(rend_cache_failure_intro_lookup(a, "abcdefghijklmnop"), nullptr);
  const rend_cache_failure_intro_t *f = rend_cache_failure_intro_lookup(b, "abcdefghijklmnop");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->created_ts, kNow - 300);
  EXPECT_EQ(f->failure_type, INTRO_POINT_FAILURE_UNREACHABLE);
  rend_cache_failure_clean(kNow + 1);
  EXPECT_EQ(rend_cache_failure_intro_lookup(b, "abcdefghijklmnop"), nullptr);
}

TEST_F(RendCache, BasicAuthorizationOpensTheSectionForTheClient)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  const std::string cookie = "0123456789abcdef";
  dirgen::RendDescLayout l = layout("service-0", 0);
  // The two points are encrypted for holders of this cookie. l.id_cookie is not touched, so the
  // descriptor ID is the same with or without authorization and both queries can ask for it.
  l.section = dirgen::rend_basic_section(dirgen::rend_intro_section(rendtest::intros_gen(2)),
                                         {cookie}, std::string(16, 'i'), std::string(16, 'k'));
  const std::string doc = dirgen::rend_descriptor(l);
  rend_data_t *without = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
  rend_data_t *with = rend_data_client_create(sid.c_str(), nullptr, cookie.data(), REND_BASIC_AUTH);
  {
    LogCapture logs;
    EXPECT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), id_base32(l).c_str(), without, nullptr),
              -1);
    EXPECT_TRUE(logs.contains("you have provided invalid authorization data."));
  }
  rend_cache_entry_t *e = nullptr;
  LogCapture logs;
  EXPECT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), id_base32(l).c_str(), with, &e), 0);
  EXPECT_TRUE(logs.contains("Successfully decrypted introduction points."));
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 2);
  rend_data_free(without);
  rend_data_free(with);
}

TEST_F(RendCache, CleaningAndFreeingReturnTheCounterToZero)
{
  const std::string sid = dirgen::rend_service_id(rendtest::key("service-0"));
  rend_data_t *query = rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
  const std::string doc = dirgen::rend_descriptor(layout("service-0", 2));
  ASSERT_EQ(rend_cache_store_v2_desc_as_client(doc.c_str(), id_base32(layout("service-0", 0)).c_str(),
                                               query, nullptr),
            0);
  ASSERT_EQ(rend_cache_store_v2_desc_as_service(doc.c_str()), 0);
  ASSERT_EQ(rend_cache_store_v2_desc_as_dir(doc.c_str()), 0);
  // Each store holds its own copy and charges the text, the entry and the parsed descriptor
  // structure; memory for the introduction points is not part of the sum.
  EXPECT_EQ(rend_cache_get_total_allocation() - base_,
            3 * (doc.size() + sizeof(rend_cache_entry_t) + sizeof(rend_service_descriptor_t)));
  // Three days after publication the client and service entries go.
  rend_cache_clean(kNow - 100 + 259200, REND_CACHE_TYPE_CLIENT);
  rend_cache_entry_t *e = nullptr;
  EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), -1, &e), 0);
  // At exactly 259200 seconds the entry was still found; one second more removes it. The
  // directory's copy is left for TearDown, where the counter must reach zero.
  rend_cache_clean(kNow - 100 + 259201, REND_CACHE_TYPE_CLIENT);
  EXPECT_EQ(rend_cache_lookup_entry(sid.c_str(), -1, &e), -ENOENT);
  rend_cache_clean(kNow - 100 + 259201, REND_CACHE_TYPE_SERVICE);
  EXPECT_EQ(rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e), -ENOENT);
  rend_data_free(query);
}

}  // namespace
