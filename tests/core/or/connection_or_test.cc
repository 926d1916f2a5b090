// A link's own bucket pair: known relays get the global rate, others the
// per-connection options or, without them, the consensus parameters.
#include "core/or/connection_or.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/smartlist.h"
#include "lib/time/compat_time.h"
#include "support/dirdoc_gen.h"

namespace {

class OrConnBuckets : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    saved_ = *o;
    o->UseMicrodescriptors = 0;
    o->BandwidthRate = 1000000;
    o->BandwidthBurst = 2000000;
    o->PerConnBWRate = o->PerConnBWBurst = 0;
    relays_ = dirgen::relays(2);
  }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = saved_.UseMicrodescriptors;
    o->BandwidthRate = saved_.BandwidthRate;
    o->BandwidthBurst = saved_.BandwidthBurst;
    o->PerConnBWRate = saved_.PerConnBWRate;
    o->PerConnBWBurst = saved_.PerConnBWBurst;
    networkstatus_vote_free(current_ns_consensus);
    for (connection_t *c : conns_) {
      if (c->type == CONN_TYPE_OR)
        connection_or_clear_identity(TO_OR_CONN(c));
      connection_free_minimal(c);
    }
  }
  // A consensus listing the two relays, with the given parameters.
  void install(std::vector<std::string> params)
  {
    dirgen::NsLayout layout;
    layout.entries = relays_;
    layout.params = std::move(params);
    const std::string text = dirgen::networkstatus(layout);
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
  }
  or_connection_t *conn(const std::string &identity)
  {
    connection_t *c = connection_new(CONN_TYPE_OR, AF_INET);
    conns_.push_back(c);
    or_connection_t *or_conn = TO_OR_CONN(c);
    memcpy(or_conn->identity_digest, identity.data(), DIGEST_LEN);
    return or_conn;
  }
  // The configuration a pair of this rate and burst has.
  static token_bucket_cfg_t cfg_of(uint32_t rate, uint32_t burst)
  {
    token_bucket_rw_t b;
    token_bucket_rw_init(&b, rate, burst, 0);
    return b.cfg;
  }
  or_options_t saved_;
  std::vector<dirgen::Entry> relays_;
  std::vector<connection_t *> conns_;
};

TEST_F(OrConnBuckets, RateAndBurstByPeerOptionsAndConsensus)
{
  const std::string unknown(DIGEST_LEN, '\x77');
  const struct {
    const char *what;
    std::vector<std::string> params;  // empty: no consensus
    uint64_t per_rate, per_burst;
    bool known;
    uint32_t rate, burst;
  } cases[] = {
      {"no consensus, no options: the global pair", {}, 0, 0, false, 1000000, 2000000},
      {"options", {}, 20000, 40000, false, 20000, 40000},
      {"consensus parameters", {"perconnbwburst=60000", "perconnbwrate=30000"}, 0, 0, false,
       30000, 60000},
      {"options over parameters", {"perconnbwburst=60000", "perconnbwrate=30000"}, 20000,
       40000, false, 20000, 40000},
      {"parameter below its range: raised to 1", {"perconnbwrate=0"}, 0, 0, false, 1, 2000000},
      {"a listed relay: the global pair", {"perconnbwrate=30000"}, 20000, 40000, true, 1000000,
       2000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    networkstatus_vote_free(current_ns_consensus);
    if (!c.params.empty())
      install(c.params);
    or_options_t *o = get_options_mutable();
    o->PerConnBWRate = c.per_rate;
    o->PerConnBWBurst = c.per_burst;
    or_connection_t *or_conn = conn(c.known ? relays_[1].identity : unknown);
    EXPECT_EQ(connection_or_digest_is_known_relay(or_conn->identity_digest), c.known);
    connection_or_update_token_buckets_helper(or_conn, 1, o);
    const token_bucket_cfg_t want = cfg_of(c.rate, c.burst);
    EXPECT_EQ(or_conn->bucket.cfg.rate, want.rate);
    EXPECT_EQ(or_conn->bucket.cfg.burst, want.burst);
    // Reset: a new link starts full.
    EXPECT_EQ(token_bucket_rw_get_read(&or_conn->bucket), int32_t(c.burst));
    EXPECT_EQ(token_bucket_rw_get_write(&or_conn->bucket), int32_t(c.burst));
  }
}

// Updating a list touches only its OR connections, and keeps what their
// buckets hold (clipped to the new burst).
TEST_F(OrConnBuckets, UpdatingAListKeepsTheLevels)
{
  const std::string unknown(DIGEST_LEN, '\x77');
  or_options_t *o = get_options_mutable();
  or_connection_t *a = conn(unknown);
  or_connection_t *b = conn(unknown);
  connection_or_update_token_buckets_helper(a, 1, o);
  connection_or_update_token_buckets_helper(b, 1, o);
  token_bucket_rw_dec(&a->bucket, 1900000, 0);  // 100000 left to read
  connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
  conns_.push_back(dir);
  smartlist_t *list = smartlist_new();
  smartlist_add(list, dir);
  smartlist_add(list, a);
  smartlist_add(list, b);
  o->PerConnBWRate = 50000;
  o->PerConnBWBurst = 150000;
  connection_or_update_token_buckets(list, o);
  smartlist_free(list);
  for (or_connection_t *c : {a, b}) {
    EXPECT_EQ(c->bucket.cfg.rate, cfg_of(50000, 150000).rate);
    EXPECT_EQ(c->bucket.cfg.burst, 150000);
  }
  EXPECT_EQ(token_bucket_rw_get_read(&a->bucket), 100000);
  EXPECT_EQ(token_bucket_rw_get_write(&a->bucket), 150000);
  EXPECT_EQ(token_bucket_rw_get_read(&b->bucket), 150000);
}

}  // namespace
