// Denial-of-service limits over the client table: the circuit bucket and
// marking, the connection limit, counting connections as they open, close
// and outlive their entry, the table's own accounting and memory pressure,
// and the heartbeat line.
#include "core/or/dos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "core/or/dos_internal.h"
#include "core/or/fake_channel.h"
#include "core/or/or_connection_st.h"
#include "core/or/relay.h"
#include "feature/stats/geoip_stats.h"
#include "lib/container/smartlist.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

constexpr time_t kNow = 2000000000;

class Dos : public testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(kNow);
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    o->DoSCircuitCreationEnabled = 1;
    o->DoSConnectionEnabled = 1;
    zub_addr_parse(&addr_, "192.0.2.7");
    // The heartbeat reports circuits the cell queues killed; none here,
    // whatever earlier cases closed.
    stats_n_circ_max_cell_reached = 0;
    // Nor any refusal counted since start-up, whatever earlier cases (or
    // rounds of a repeated run) refused.
    cc_num_rejected_cells = 0;
    cc_num_marked_addrs = 0;
    conn_num_addr_rejected = 0;
    num_single_hop_client_refused = 0;
    dos_init();
  }
  void TearDown() override
  {
    for (or_connection_t *c : conns_) {
      smartlist_remove(get_connection_array(), &c->base_);
      connection_free_minimal(&c->base_);
    }
    for (FakeChannel *f : fakes_) {
      channel_t *c = base(f);
      c->state = CHANNEL_STATE_ERROR;
      c->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
      channel_free_(c);
    }
    geoip_free_all();
    dos_free_all();
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 0;
    o->DoSCircuitCreationEnabled = o->DoSConnectionEnabled = -1;
    o->DoSConnectionMaxConcurrentCount = 0;
    update_approx_time(0);
  }

  // An OR connection from `addr_` whose client channel just opened, as the
  // channel layer reports it: the client recorded, then counted.
  or_connection_t *open_client_conn()
  {
    or_connection_t *c = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
    zub_addr_copy(&c->real_addr, &addr_);
    smartlist_add(get_connection_array(), &c->base_);
    conns_.push_back(c);
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr_, nullptr, approx_time());
    dos_new_client_conn(c);
    return c;
  }
  // A client channel from `addr_`.
  channel_t *client_channel()
  {
    FakeChannel *f = fake_channel_new();
    fakes_.push_back(f);
    f->have_addr = 1;
    zub_addr_copy(&f->addr, &addr_);
    base(f)->is_client = 1;
    return base(f);
  }
  clientmap_entry_t *entry() { return geoip_lookup_client(&addr_, nullptr, GEOIP_CLIENT_CONNECT); }
  static std::string heartbeat()
  {
    LogCapture log;
    dos_log_heartbeat();
    return log.messages().empty() ? "" : log.messages().back().msg;
  }

  zub_addr_t addr_;
  std::vector<or_connection_t *> conns_;
  std::vector<FakeChannel *> fakes_;
  HookRestore<uint64_t> restore_killed_{&stats_n_circ_max_cell_reached};
  HookRestore<uint64_t> restore_rejected_{&cc_num_rejected_cells};
  HookRestore<uint32_t> restore_marked_{&cc_num_marked_addrs};
  HookRestore<uint64_t> restore_closed_{&conn_num_addr_rejected};
  HookRestore<uint64_t> restore_refused_{&num_single_hop_client_refused};
};

TEST_F(Dos, BucketStartsFullTakesOneACellAndRefillsByRate)
{
  open_client_conn();
  channel_t *chan = client_channel();
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(89u, entry()->dos_stats.cc_stats.circuit_bucket);
  dos_cc_new_create_cell(chan);  // same second: no refill
  EXPECT_EQ(88u, entry()->dos_stats.cc_stats.circuit_bucket);
  for (int i = 0; i < 30; ++i)
    dos_cc_new_create_cell(chan);
  EXPECT_EQ(58u, entry()->dos_stats.cc_stats.circuit_bucket);
  update_approx_time(kNow + 10);  // 30 tokens back, then one taken
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(87u, entry()->dos_stats.cc_stats.circuit_bucket);
  update_approx_time(kNow + 1000);  // capped at the burst
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(89u, entry()->dos_stats.cc_stats.circuit_bucket);
  update_approx_time(kNow);  // the clock went back: a full bucket
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(89u, entry()->dos_stats.cc_stats.circuit_bucket);
  EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));
}

TEST_F(Dos, AnEmptyBucketMarksOnlyAnAddressWithEnoughConnections)
{
  channel_t *chan = client_channel();
  open_client_conn();
  open_client_conn();
  for (int i = 0; i < 200; ++i)
    dos_cc_new_create_cell(chan);
  EXPECT_EQ(0u, entry()->dos_stats.cc_stats.circuit_bucket);
  EXPECT_EQ(0, entry()->dos_stats.cc_stats.marked_until_ts);
  EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));

  open_client_conn();  // the third: the minimum
  dos_cc_new_create_cell(chan);
  const time_t until = entry()->dos_stats.cc_stats.marked_until_ts;
  // The period plus a random extra of 1 to half the period less one.
  EXPECT_GE(until, kNow + 3600 + 1);
  EXPECT_LE(until, kNow + 3600 + 1799);
  EXPECT_EQ(DOS_CC_DEFENSE_REFUSE_CELL, dos_cc_get_defense_type(chan));
  update_approx_time(until);  // the last second of the mark still counts
  EXPECT_EQ(DOS_CC_DEFENSE_REFUSE_CELL, dos_cc_get_defense_type(chan));
  update_approx_time(until + 1);
  EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));
  EXPECT_NE(std::string::npos,
            heartbeat().find(" 2 circuits rejected, 1 marked addresses."));
}

TEST_F(Dos, ChannelsThatAreNotLimited)
{
  open_client_conn();
  channel_t *relay_side = client_channel();
  relay_side->is_client = 0;
  channel_t *no_addr = client_channel();
  fake_of(no_addr)->have_addr = 0;
  for (channel_t *chan : {relay_side, no_addr}) {
    dos_cc_new_create_cell(chan);
    EXPECT_EQ(0, entry()->dos_stats.cc_stats.last_circ_bucket_refill_ts);
  }
}

TEST_F(Dos, ConnectionLimitIsStrictlyAboveTheMaximum)
{
  get_options_mutable()->DoSConnectionMaxConcurrentCount = 3;
  dos_init();
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&addr_));  // no entry
  for (int i = 0; i < 3; ++i)
    open_client_conn();
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&addr_));
  or_connection_t *fourth = open_client_conn();
  EXPECT_EQ(DOS_CONN_DEFENSE_CLOSE, dos_conn_addr_get_defense_type(&addr_));
  dos_close_client_conn(fourth);
  EXPECT_EQ(3u, entry()->dos_stats.concurrent_count);
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&addr_));
  EXPECT_NE(std::string::npos, heartbeat().find(" 1 connections closed."));
}

TEST_F(Dos, ConnectionsOutlivingTheirEntryAreLetGo)
{
  or_connection_t *c = open_client_conn();
  ASSERT_TRUE(c->tracked_for_dos_mitigation);
  // Memory pressure a day later takes the entry; the connection is no
  // longer tracked, so its close finds nothing to count down.
  EXPECT_GT(geoip_client_cache_handle_oom(kNow + 86400 + 120, 1), 0u);
  EXPECT_EQ(nullptr, entry());
  EXPECT_FALSE(c->tracked_for_dos_mitigation);
  dos_close_client_conn(c);
}

TEST_F(Dos, OffDefencesNeitherRecordNorCount)
{
  dos_free_all();
  EXPECT_FALSE(dos_enabled());
  or_connection_t *c = open_client_conn();
  EXPECT_EQ(nullptr, entry());
  EXPECT_FALSE(c->tracked_for_dos_mitigation);
  EXPECT_EQ(0u, geoip_client_cache_total_allocation());
  EXPECT_EQ(
      "DoS mitigation since startup: 0 circuits killed with too many cells. [cc not enabled] "
      "[conn not enabled]\n",
      heartbeat());
}

TEST_F(Dos, ClientTableKeysAccountingAndMemoryPressure)
{
  zub_addr_t other;
  zub_addr_parse(&other, "2001:db8::7");
  // Seen long ago, less long ago, and recently; one through a transport.
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr_, nullptr, kNow - 90000);
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr_, "obfs", kNow - 20000);
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &other, nullptr, kNow - 14000);
  ASSERT_NE(nullptr, geoip_lookup_client(&addr_, "obfs", GEOIP_CLIENT_CONNECT));
  EXPECT_NE(geoip_lookup_client(&addr_, "obfs", GEOIP_CLIENT_CONNECT), entry());
  EXPECT_EQ(nullptr, geoip_lookup_client(&addr_, nullptr, GEOIP_CLIENT_NETWORKSTATUS));
  const size_t one = sizeof(clientmap_entry_t);
  EXPECT_EQ(3 * one + 4, geoip_client_cache_total_allocation());

  // A small need stops after the first pass (older than a day).
  EXPECT_EQ(one, geoip_client_cache_handle_oom(kNow, 1));
  EXPECT_EQ(nullptr, entry());
  // A large one goes down to 15150 seconds, never past it.
  EXPECT_EQ(one + 4, geoip_client_cache_handle_oom(kNow, 1 << 20));
  EXPECT_NE(nullptr, geoip_lookup_client(&other, nullptr, GEOIP_CLIENT_CONNECT));
  EXPECT_EQ(one, geoip_client_cache_total_allocation());
}

}  // namespace
