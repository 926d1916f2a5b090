#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist_download.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

struct Fetch {
  int purpose;
  std::string resource;
  int flags;
};
std::vector<Fetch> fetched;
void record_fetch(int purpose, int, const char *resource, int flags, download_want_authority_t)
{
  fetched.push_back({purpose, resource, flags});
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fetched.clear();
    set_dirserver_fetch_fn_for_test(record_fetch);
    router_reset_descriptor_download_failures();  // no launch yet
    saved_ = *get_options();
  }
  void TearDown() override
  {
    set_dirserver_fetch_fn_for_test(nullptr);
    or_options_t *o = get_options_mutable();
    o->ORPort_set = saved_.ORPort_set;
    o->ClientOnly = saved_.ClientOnly;
    for (void *d : digests_)
      zub_free_(d);
  }
  // `n` distinct digests of `len` bytes, as pointers into owned copies.
  smartlist_t *digests(int n, size_t len)
  {
    smartlist_t *sl = smartlist_new();
    for (int i = 0; i < n; ++i) {
      char *d = static_cast<char *>(zub_malloc_zero(len));
      d[0] = char(i >> 8);
      d[1] = char(i);
      d[len - 1] = char(0xA5);
      digests_.push_back(d);
      smartlist_add(sl, d);
    }
    return sl;
  }
  std::vector<void *> digests_;
  or_options_t saved_;
};

int count_in(const std::string &resource, char sep)
{
  int n = 1;
  for (char c : resource)
    n += c == sep;
  return n;
}

TEST_F(Downloads, BatchingTable)
{
  struct Case {
    int purpose;
    int n;
    bool tunnelled;
    int per;
    int requests;
    int flags;
  } cases[] = {
      {DIR_PURPOSE_FETCH_SERVERDESC, 100, false, 34, 3, 10},
      {DIR_PURPOSE_FETCH_SERVERDESC, 1000, false, 96, 11, 10},
      {DIR_PURPOSE_FETCH_MICRODESC, 1000, false, 90, 12, 18},
      {DIR_PURPOSE_FETCH_SERVERDESC, 1000, true, 334, 3, 10},
      {DIR_PURPOSE_FETCH_MICRODESC, 5, true, 5, 1, 18},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    or_options_t *o = get_options_mutable();
    o->ORPort_set = c.tunnelled ? 0 : 1;  // a public relay asks directly
    o->ClientOnly = 0;
    fetched.clear();
    const bool md = c.purpose == DIR_PURPOSE_FETCH_MICRODESC;
    smartlist_t *sl = digests(c.n, md ? 32 : 20);
    launch_descriptor_downloads(c.purpose, sl, nullptr, 1000000);
    smartlist_free(sl);
    ASSERT_EQ(int(fetched.size()), c.requests);
    int total = 0;
    for (size_t i = 0; i < fetched.size(); ++i) {
      const Fetch &f = fetched[i];
      EXPECT_EQ(f.purpose, c.purpose);
      EXPECT_EQ(f.flags, c.flags);
      ASSERT_EQ(f.resource.substr(0, 2), "d/");
      ASSERT_EQ(f.resource.substr(f.resource.size() - 2), ".z");
      const int k = count_in(f.resource, md ? '-' : '+');
      if (i + 1 < fetched.size()) {
        EXPECT_EQ(k, c.per);
      }
      total += k;
    }
    EXPECT_EQ(total, c.n);
  }
}

TEST_F(Downloads, ResourcesAreHexJoinedByPlusAndBase64JoinedByDash)
{
  smartlist_t *sl = smartlist_new();
  char a[20], b[20];
  memset(a, 0xAB, 20);
  memset(b, 0x01, 20);
  smartlist_add(sl, a);
  smartlist_add(sl, b);
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_SERVERDESC, sl, -3, 10, 10);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].resource, "d/"
                                 "ABABABABABABABABABABABABABABABABABABABAB+"
                                     "0101010101010101010101010101010101010101.z");
  smartlist_free(sl);

  fetched.clear();
  sl = smartlist_new();
  char m1[32], m2[32];
  memset(m1, 0, 32);
  memset(m2, 0xFF, 32);
  smartlist_add(sl, m1);
  smartlist_add(sl, m2);
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_MICRODESC, sl, 0, 2, 18);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].resource, "d/" + std::string(43, 'A') + "-" +
                                     std::string(42, '/') + "8.z");
  smartlist_free(sl);

  // An empty range asks for nothing.
  fetched.clear();
  sl = smartlist_new();
  initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_MICRODESC, sl, 0, 5, 18);
  EXPECT_TRUE(fetched.empty());
  smartlist_free(sl);
}

TEST(DirResource, SplittingHexBase64AndPairs)
{
  smartlist_t *out = smartlist_new();
  const std::string h1(40, 'A'), h2(40, '0');
  EXPECT_EQ(dir_split_resource_into_fingerprints((h1 + "+" + h2 + ".z").c_str(), out, nullptr,
                                                 DSR_HEX),
            0);
  ASSERT_EQ(smartlist_len(out), 2);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(out, 0)), 20), std::string(20, '\xAA'));
  SMARTLIST_FOREACH(out, char *, d, zub_free(d));
  smartlist_clear(out);
  EXPECT_EQ(dir_split_resource_into_fingerprints((std::string(43, 'A') + "-" + std::string(42, '/') +
                                                  "8")
                                                     .c_str(),
                                                 out, nullptr, DSR_BASE64 | DSR_DIGEST256),
            0);
  ASSERT_EQ(smartlist_len(out), 2);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(out, 1)), 32), std::string(32, '\xFF'));
  SMARTLIST_FOREACH(out, char *, d, zub_free(d));
  smartlist_clear(out);
  EXPECT_EQ(dir_split_resource_into_fingerprints("XYZ+ABC", out, nullptr, DSR_HEX), -1);
  EXPECT_EQ(smartlist_len(out), 0);
  EXPECT_EQ(dir_split_resource_into_fingerprint_pairs((h1 + "-" + h2 + "+" + h2 + "-" + h1).c_str(),
                                                      out),
            0);
  ASSERT_EQ(smartlist_len(out), 2);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(out, 0)), 40),
            std::string(20, '\xAA') + std::string(20, '\0'));
  SMARTLIST_FOREACH(out, char *, d, zub_free(d));
  smartlist_clear(out);
  EXPECT_EQ(dir_split_resource_into_fingerprint_pairs((h1 + "+" + h2).c_str(), out), -1);
  EXPECT_EQ(smartlist_len(out), 0);
  smartlist_free(out);
}

TEST_F(Downloads, ConnectionsMarkedForCloseAreNotPending)
{
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  dir_connection_t *open1 = dir_connection_new(AF_INET);
  open1->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  open1->requested_resource = zub_strdup(("d/" + a + "+" + b + ".z").c_str());
  dir_connection_t *closing = dir_connection_new(AF_INET);
  closing->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  closing->requested_resource = zub_strdup(("d/" + c + ".z").c_str());
  closing->base_.marked_for_close = 1;
  dir_connection_t *other = dir_connection_new(AF_INET);
  other->base_.purpose = DIR_PURPOSE_FETCH_EXTRAINFO;
  other->requested_resource = zub_strdup(("d/" + c + ".z").c_str());
  smartlist_t *conns = get_connection_array();
  for (dir_connection_t *d : {open1, closing, other})
    smartlist_add(conns, &d->base_);

  digestmap_t *pending = digestmap_new();
  list_pending_descriptor_downloads(pending, 0);
  EXPECT_NE(digestmap_get(pending, std::string(20, '\xAA').data()), nullptr);
  EXPECT_NE(digestmap_get(pending, std::string(20, '\xBB').data()), nullptr);
  EXPECT_EQ(digestmap_get(pending, std::string(20, '\xCC').data()), nullptr);
  EXPECT_EQ(digestmap_size(pending), 2);
  digestmap_free(pending, nullptr);

  for (dir_connection_t *d : {open1, closing, other}) {
    smartlist_remove(conns, &d->base_);
    d->base_.marked_for_close = 0;
    connection_free_minimal(&d->base_);
  }
}

}  // namespace

namespace {

// Twenty consensus entries naming descriptors nobody holds.
TEST_F(Downloads, MissingDescriptorsOfAConsensusAreFetchedAndPendingOnesSkipped)
{
  or_options_t *o = get_options_mutable();
  const int saved_useless = o->FetchUselessDescriptors;
  o->FetchUselessDescriptors = 1;
  const int saved_md = o->UseMicrodescriptors;
  o->UseMicrodescriptors = 0;  // the ns flavour is the one wanted
  networkstatus_t ns = {};
  ns.type = NS_TYPE_CONSENSUS;
  ns.flavor = FLAV_NS;
  ns.routerstatus_list = smartlist_new();
  std::vector<routerstatus_t> entries(20);
  for (int i = 0; i < 20; ++i) {
    memset(entries[i].identity_digest, i + 1, DIGEST_LEN);
    memset(entries[i].descriptor_digest, 0x40 + i, DIGEST_LEN);
    smartlist_add(ns.routerstatus_list, &entries[i]);
  }
  // One is being fetched already.
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_FETCH_SERVERDESC;
  conn->requested_resource = zub_strdup(("d/" + std::string(40, '4') + ".z").c_str());
  smartlist_add(get_connection_array(), &conn->base_);

  LogCapture logs;
  update_consensus_router_descriptor_downloads(1000000, 0, &ns);
  EXPECT_TRUE(logs.contains("19 router descriptors downloadable."));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(count_in(fetched[0].resource, '+'), 19);
  EXPECT_EQ(fetched[0].resource.find(std::string(40, '4')), std::string::npos);

  smartlist_remove(get_connection_array(), &conn->base_);
  connection_free_minimal(&conn->base_);
  smartlist_free(ns.routerstatus_list);
  o->FetchUselessDescriptors = saved_useless;
  o->UseMicrodescriptors = saved_md;
}

}  // namespace
