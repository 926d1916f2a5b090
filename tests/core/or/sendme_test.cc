// Flow control: which SENDMEs are accepted and which are owed, how far a
// resumed circuit lets its streams package, that the first share goes to
// each stream equally often, and the queue marks that stop and restart
// streams.
#include "core/or/sendme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/connection_edge.h"
#include "core/or/relay_path.h"
#include "support/log_capture.h"

namespace {

class Sendme : public RelayPath {
 protected:
  // How many DATA cells each stream ID has queued at the origin, in the
  // order they leave.
  std::vector<streamid_t> data_cells()
  {
    std::vector<streamid_t> ids;
    for (const DeliveredCell &d : delivered_forward())
      if (d.rh.command == RELAY_COMMAND_DATA)
        ids.push_back(d.rh.stream_id);
    return ids;
  }
  static int count(const std::vector<streamid_t> &ids, streamid_t id)
  {
    int n = 0;
    for (streamid_t i : ids)
      n += i == id;
    return n;
  }
};

TEST_F(Sendme, IncomingSendmesAreAcceptedOnlyWhereTheWindowOwesOne)
{
  build(2);
  enum Level { ORIGIN_HOP, RELAY_CIRCUIT, STREAM };
  struct Case {
    Level level;
    int window;
    int result;
    int after;
  };
  const Case cases[] = {
      {ORIGIN_HOP, 900, 0, 1000},   {ORIGIN_HOP, 901, -1, 901},  {ORIGIN_HOP, 0, 0, 100},
      {RELAY_CIRCUIT, 900, 0, 1000}, {RELAY_CIRCUIT, 901, -1, 901}, {RELAY_CIRCUIT, 1000, -1, 1000},
      {STREAM, 450, 0, 500},        {STREAM, 451, -1, 451},      {STREAM, 0, 0, 50},
  };
  edge_connection_t *e = stream(1, 1);
  for (const Case &c : cases) {
    int *window = nullptr;
    int result = 0;
    switch (c.level) {
      case ORIGIN_HOP:
        window = &hops_[1]->package_window;
        *window = c.window;
        result = sendme_process_circuit_level(hops_[1], &origin_->base_);
        break;
      case RELAY_CIRCUIT:
        window = &relays_[1]->base_.package_window;
        *window = c.window;
        result = sendme_process_circuit_level(nullptr, &relays_[1]->base_);
        break;
      case STREAM:
        window = &e->package_window;
        *window = c.window;
        result = sendme_process_stream_level(e, &origin_->base_);
        break;
    }
    EXPECT_EQ(result, c.result) << c.level << " at " << c.window;
    EXPECT_EQ(*window, c.after) << c.level << " at " << c.window;
  }
  EXPECT_EQ(-END_CIRC_REASON_ZUBPROTOCOL, -1);
}

TEST_F(Sendme, DeliverWindowsOweSendmesInSteps)
{
  build(2);
  // Circuit level: stream 0, towards the hop whose window it is.
  struct Case {
    int window;
    int sendmes;
    int after;
  };
  for (const Case &c : {Case{901, 0, 901}, Case{900, 1, 1000}, Case{799, 2, 999}}) {
    hops_[1]->deliver_window = c.window;
    circuit_consider_sending_sendme(&origin_->base_, hops_[1]);
    const auto got = delivered_forward();
    EXPECT_EQ(int(got.size()), c.sendmes) << c.window;
    for (const DeliveredCell &d : got) {
      EXPECT_EQ(d.hop, 1);
      EXPECT_EQ(d.rh.command, RELAY_COMMAND_SENDME);
      EXPECT_EQ(d.rh.stream_id, 0);
      EXPECT_EQ(d.rh.length, 0);
    }
    EXPECT_EQ(hops_[1]->deliver_window, c.after);
  }
  // At a relay the circuit's own window, towards the origin.
  relays_[0]->base_.deliver_window = 900;
  circuit_consider_sending_sendme(&relays_[0]->base_, nullptr);
  EXPECT_EQ(relays_[0]->base_.deliver_window, 1000);
  ASSERT_EQ(delivered_backward(0).size(), 1u);

  // Stream level: 50 at a time, unless the application is not reading.
  edge_connection_t *e = stream(3, 1);
  for (const Case &c : {Case{451, 0, 451}, Case{450, 1, 500}, Case{400, 2, 500}}) {
    e->deliver_window = c.window;
    connection_edge_consider_sending_sendme(e);
    const auto got = delivered_forward();
    EXPECT_EQ(int(got.size()), c.sendmes) << c.window;
    for (const DeliveredCell &d : got) {
      EXPECT_EQ(d.rh.command, RELAY_COMMAND_SENDME);
      EXPECT_EQ(d.rh.stream_id, 3);
    }
    EXPECT_EQ(e->deliver_window, c.after);
  }
  e->deliver_window = 400;
  const std::string lots(6000, 'o');
  connection_buf_add(lots.data(), lots.size(), &e->base_);
  ASSERT_TRUE(connection_outbuf_too_full(&e->base_));
  connection_edge_consider_sending_sendme(e);
  EXPECT_TRUE(delivered_forward().empty());
  EXPECT_EQ(e->deliver_window, 400);
}

TEST_F(Sendme, AResumedCircuitKeepsItsQueueUnderTheHighMark)
{
  build(1);
  // 200 cells wait for the first hop already.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(relay_send_command_from_edge(0, &origin_->base_, RELAY_COMMAND_DROP, "", 0,
                                           hops_[0]),
              0);
  edge_connection_t *e = stream(1);
  input(e, 100 * 498);
  connection_stop_reading(&e->base_);
  circuit_resume_edge_reading(&origin_->base_, hops_[0]);
  EXPECT_EQ(count(data_cells(), 1), 56);
  // Which leaves it at the mark: the stream stops again.
  EXPECT_TRUE(e->edge_blocked_on_circ);
}

TEST_F(Sendme, ResumedStreamsShareTheBudgetInRounds)
{
  build(1);
  origin_->base_.package_window = 10;
  std::vector<edge_connection_t *> streams;
  for (streamid_t id : {1, 2, 3}) {
    streams.push_back(stream(id));
    input(streams.back(), 20 * 498);
  }
  circuit_resume_edge_reading(&origin_->base_, hops_[0]);
  const auto ids = data_cells();
  for (streamid_t id : {1, 2, 3})
    EXPECT_EQ(count(ids, id), 4) << id;

  // A stream that runs dry leaves its share to the others in a later round.
  for (edge_connection_t *e : streams)
    buf_drain(e->base_.inbuf, buf_datalen(e->base_.inbuf));
  input(streams[0], 498);
  input(streams[1], 30 * 498);
  origin_->base_.package_window = 20;
  circuit_resume_edge_reading(&origin_->base_, hops_[0]);
  const auto more = data_cells();
  EXPECT_EQ(count(more, 1), 1);
  EXPECT_EQ(count(more, 2), 19);

  // A blocked queue resumes nobody.
  origin_->base_.streams_blocked_on_n_chan = 1;
  circuit_resume_edge_reading(&origin_->base_, hops_[0]);
  EXPECT_TRUE(data_cells().empty());
  origin_->base_.streams_blocked_on_n_chan = 0;
}

TEST_F(Sendme, EachStreamPackagesFirstEquallyOften)
{
  build(1);
  stream_choice_seed_weak_rng();
  constexpr int kStreams = 4;
  constexpr int kTrials = 4000;
  std::vector<edge_connection_t *> streams;
  for (streamid_t id = 1; id <= kStreams; ++id)
    streams.push_back(stream(id));
  int first[kStreams + 1] = {};
  for (int t = 0; t < kTrials; ++t) {
    for (edge_connection_t *e : streams) {
      input(e, 498);
      e->package_window = 500;
    }
    hops_[0]->package_window = 1000;
    circuit_resume_edge_reading(&origin_->base_, hops_[0]);
    const auto ids = data_cells();
    ASSERT_EQ(ids.size(), size_t(kStreams));
    ++first[ids[0]];
  }
  double chi2 = 0;
  const double expected = double(kTrials) / kStreams;
  for (int id = 1; id <= kStreams; ++id)
    chi2 += (first[id] - expected) * (first[id] - expected) / expected;
  // Three degrees of freedom: a fair choice exceeds 30.66 less than once in
  // a million runs.
  EXPECT_LT(chi2, 30.66) << first[1] << " " << first[2] << " " << first[3] << " " << first[4];
}

TEST_F(Sendme, AFullQueueStopsItsStreamsUntilItDrainsToTheLowMark)
{
  build(1);
  edge_connection_t *e = stream(1);
  edge_connection_t *idle = stream(2);
  input(e, 300 * 498);
  ASSERT_EQ(connection_edge_package_raw_inbuf(e, 0, nullptr), 0);
  channel_t *chan = origin_->base_.n_chan;
  EXPECT_EQ(origin_->base_.n_chan_cells.n, 300);
  EXPECT_TRUE(origin_->base_.streams_blocked_on_n_chan);
  for (edge_connection_t *s : {e, idle}) {
    EXPECT_TRUE(s->edge_blocked_on_circ);
    EXPECT_FALSE(connection_is_reading(&s->base_));
  }
  fake_of(chan)->writeable = 1000;
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 235), 235);
  EXPECT_TRUE(e->edge_blocked_on_circ);
  EXPECT_FALSE(connection_is_reading(&idle->base_));
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  EXPECT_EQ(origin_->base_.n_chan_cells.n, 64);
  for (edge_connection_t *s : {e, idle}) {
    EXPECT_FALSE(s->edge_blocked_on_circ);
    EXPECT_TRUE(connection_is_reading(&s->base_));
  }
  // A stream SENDME while the queue is blocked opens the window only.
  origin_->base_.streams_blocked_on_n_chan = 1;
  e->package_window = 0;
  input(e, 498);
  EXPECT_EQ(sendme_process_stream_level(e, &origin_->base_), 0);
  EXPECT_EQ(e->package_window, 50);
  EXPECT_EQ(origin_->base_.n_chan_cells.n, 64);
}

// A drained queue restarts only the streams that may package: one whose
// window (or whose circuit's) is spent would read a chunk it cannot send at
// each drain, so it waits for its SENDME.
TEST_F(Sendme, UnblockingRestartsOnlyStreamsThatMayPackage)
{
  build(1);
  const struct {
    const char *what;
    bool exit;  // an exit stream of the relay, else a client stream at the hop
    int stream_window, circuit_window;
    bool reads;
  } cases[] = {
      {"client, both open", false, 500, 1000, true},
      {"client, stream window spent", false, 0, 1000, false},
      {"client, hop window spent", false, 500, 0, false},
      {"exit, both open", true, 1, 1, true},
      {"exit, stream window spent", true, 0, 1000, false},
      {"exit, circuit window spent", true, 500, 0, false},
  };
  streamid_t id = 1;
  for (const auto &c : cases) {
    edge_connection_t *e = c.exit ? stream(id, -1, 0) : stream(id);
    circuit_t *circ = c.exit ? &relays_[0]->base_ : &origin_->base_;
    channel_t *chan = c.exit ? relays_[0]->p_chan : origin_->base_.n_chan;
    e->package_window = c.stream_window;
    int *circuit_window = c.exit ? &circ->package_window : &hops_[0]->package_window;
    *circuit_window = c.circuit_window;
    EXPECT_EQ(set_streams_blocked_on_circ(circ, chan, 1, id), 1) << c.what;
    EXPECT_FALSE(connection_is_reading(&e->base_)) << c.what;
    EXPECT_EQ(set_streams_blocked_on_circ(circ, chan, 0, id), 1) << c.what;
    EXPECT_FALSE(e->edge_blocked_on_circ) << c.what;
    EXPECT_EQ(connection_is_reading(&e->base_), c.reads) << c.what;
    *circuit_window = 1000;
    ++id;
  }

  // The stream's SENDME starts it again.
  edge_connection_t *spent = stream(id);
  spent->package_window = 0;
  set_streams_blocked_on_circ(&origin_->base_, origin_->base_.n_chan, 1, 0);
  set_streams_blocked_on_circ(&origin_->base_, origin_->base_.n_chan, 0, 0);
  EXPECT_FALSE(connection_is_reading(&spent->base_));
  EXPECT_EQ(sendme_process_stream_level(spent, &origin_->base_), 0);
  EXPECT_TRUE(connection_is_reading(&spent->base_));
}

}  // namespace
