// An OR connection's own bookkeeping: the minute-long memory of failed
// connects, room for cells under the output high-water mark, variable
// cells on the wire, the flush hook by state and the report of states that
// connections died in.
#include "core/or/connection_or.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/cell.h"
#include "core/or/connection_or_internal.h"
#include "lib/buf/buffers.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

class OrConnLink : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(1000000);
    // Counting is on as in a process that has not yet completed a circuit,
    // whatever circuits earlier cases built.
    disable_broken_connection_counts = false;
  }
  void TearDown() override
  {
    for (connection_t *c : conns_)
      connection_free_minimal(c);
    connection_or_clear_connect_failure_map();
    clear_broken_connection_map(0);
    update_approx_time(0);
  }
  or_connection_t *conn(uint8_t id_byte, uint32_t addr_h, uint16_t port)
  {
    connection_t *c = connection_new(CONN_TYPE_OR, AF_INET);
    conns_.push_back(c);
    or_connection_t *or_conn = TO_OR_CONN(c);
    memset(or_conn->identity_digest, id_byte, DIGEST_LEN);
    zub_addr_from_ipv4n(&c->addr, htonl(addr_h));
    or_conn->real_addr = c->addr;
    c->port = port;
    return or_conn;
  }
  std::vector<connection_t *> conns_;
  HookRestore<bool> restore_recording_{&disable_broken_connection_counts};
};

}  // namespace

TEST_F(OrConnLink, RecentFailuresRefuseForAMinute)
{
  or_connection_t *failed = conn(0x11, 0x7f000001, 9001);
  EXPECT_FALSE(connection_or_connect_failed_recently(failed));
  connection_or_connect_failed(failed, 0, "refused");

  // Same identity, address and port: refused; any one of them different:
  // allowed.
  struct Row {
    uint8_t id;
    uint32_t addr;
    uint16_t port;
    bool refused;
  } rows[] = {
      {0x11, 0x7f000001, 9001, true},
      {0x22, 0x7f000001, 9001, false},
      {0x11, 0x7f000002, 9001, false},
      {0x11, 0x7f000001, 9002, false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(connection_or_connect_failed_recently(conn(r.id, r.addr, r.port)), r.refused)
        << int(r.id) << " " << r.addr << ":" << r.port;

  update_approx_time(1000059);
  EXPECT_TRUE(connection_or_connect_failed_recently(failed));
  // A minute on, the record is stale and the next check drops it.
  update_approx_time(1000060);
  EXPECT_FALSE(connection_or_connect_failed_recently(failed));
  EXPECT_EQ(connection_or_connect_failure_map_size(), 0u);

  // A second failure restarts the minute.
  connection_or_connect_failed(failed, 0, "refused");
  connection_or_connect_failed(failed, 0, "refused");
  EXPECT_EQ(connection_or_connect_failure_map_size(), 1u);
  EXPECT_TRUE(connection_or_connect_failed_recently(failed));
}

TEST_F(OrConnLink, CellsWriteableUnderTheHighWaterMark)
{
  struct Row {
    int wide;
    size_t queued;
    int writeable;
  } rows[] = {
      {0, 0, 64}, {0, 32767, 1}, {0, 32768, 0}, {0, 40000, 0}, {1, 0, 64}, {1, 514, 63},
      {0, 511, 64},
  };
  for (const Row &r : rows) {
    or_connection_t *c = conn(0x11, 0x7f000001, 9001);
    c->wide_circ_ids = r.wide;
    std::string bytes(r.queued, 'x');
    buf_add(c->base_.outbuf, bytes.data(), bytes.size());
    EXPECT_EQ(connection_or_num_cells_writeable(c), r.writeable)
        << r.wide << " " << r.queued;
  }
}

// Fixed-size cells leave whole and in order however the output is cut
// into chunks, between other writes, with the ready-to-flush count in step;
// a connection that takes no more output is left without a chunk.
TEST_F(OrConnLink, FixedCellsOnTheWire)
{
  for (int wide : {0, 1}) {
    or_connection_t *c = conn(0x11, 0x7f000001, 9001);
    c->wide_circ_ids = wide;
    const size_t size = get_cell_network_size(wide);
    std::string expect = "lead-in";
    connection_buf_add(expect.data(), expect.size(), &c->base_);
    for (int i = 0; i < 100; ++i) {
      cell_t cell;
      memset(&cell, i, sizeof(cell));
      cell.circ_id = 0x1234;
      cell.command = CELL_RELAY;
      packed_cell_t packed;
      cell_pack(&packed, &cell, wide);
      if (i % 2)
        connection_or_write_cell_to_buf(&cell, c);
      else
        connection_or_write_packed_cell_to_buf(&packed, size, c);
      expect.append(reinterpret_cast<const char *>(packed.body), size);
      if (i == 50) {
        connection_buf_add("between", 7, &c->base_);
        expect += "between";
      }
    }
    ASSERT_EQ(buf_datalen(c->base_.outbuf), expect.size()) << wide;
    EXPECT_EQ(c->base_.outbuf_flushlen, expect.size()) << wide;
    std::string out(expect.size(), '\0');
    buf_get_bytes(c->base_.outbuf, out.data(), out.size());
    EXPECT_EQ(out, expect) << wide;
  }

  or_connection_t *closing = conn(0x11, 0x7f000001, 9001);
  closing->base_.marked_for_close = 1;
  cell_t cell = {};
  connection_or_write_cell_to_buf(&cell, closing);
  EXPECT_EQ(buf_datalen(closing->base_.outbuf), 0u);
  EXPECT_EQ(buf_allocation(closing->base_.outbuf), 0u);
}

TEST_F(OrConnLink, VariableCellOnTheWire)
{
  struct Row {
    int wide;
    std::string header;
  } rows[] = {
      {0, std::string("\x12\x34\x07\x00\x03", 5)},
      {1, std::string("\x00\x00\x12\x34\x07\x00\x03", 7)},
  };
  for (const Row &r : rows) {
    or_connection_t *c = conn(0x11, 0x7f000001, 9001);
    c->wide_circ_ids = r.wide;
    var_cell_t *cell = var_cell_new(3);
    cell->command = CELL_VERSIONS;
    cell->circ_id = 0x1234;
    memcpy(cell->payload, "\x00\x04\x00", 3);
    connection_or_write_var_cell_to_buf(cell, c);
    var_cell_free(cell);
    std::string out(buf_datalen(c->base_.outbuf), '\0');
    buf_get_bytes(c->base_.outbuf, out.data(), out.size());
    EXPECT_EQ(out, r.header + std::string("\x00\x04\x00", 3));
  }
}

TEST_F(OrConnLink, FinishedFlushingByState)
{
  struct Row {
    int state;
    int result;
  } rows[] = {
      {OR_CONN_STATE_CONNECTING, -1},
      {OR_CONN_STATE_PROXY_HANDSHAKING, 0},
      {OR_CONN_STATE_TLS_HANDSHAKING, -1},
      {OR_CONN_STATE_TLS_SERVER_RENEGOTIATING, -1},
      {OR_CONN_STATE_OR_HANDSHAKING_V2, 0},
      {OR_CONN_STATE_OR_HANDSHAKING_V3, 0},
      {OR_CONN_STATE_OPEN, 0},
  };
  LogCapture log(LOG_ERR);
  for (const Row &r : rows) {
    or_connection_t *c = conn(0x11, 0x7f000001, 9001);
    c->base_.state = uint8_t(r.state);
    EXPECT_EQ(connection_or_finished_flushing(c), r.result) << r.state;
  }
  EXPECT_TRUE(log.contains("Called in unexpected state 1."));
}

TEST_F(OrConnLink, BrokenStatesReportTheTopEleven)
{
  // Twelve states, the n-th seen n times: the one seen once is left out.
  struct State {
    int type, state;
  } states[12];
  for (int i = 0; i < 8; ++i)
    states[i] = {CONN_TYPE_OR, OR_CONN_STATE_MIN_ + i};
  // The extended-OR open state reads like an OR one and is left out.
  const int ext_or[] = {EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE,
                        EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE,
                        EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH, EXT_OR_CONN_STATE_FLUSHING};
  for (int i = 0; i < 4; ++i)
    states[8 + i] = {CONN_TYPE_EXT_OR, ext_or[i]};
  int total = 0;
  for (int i = 0; i < 12; ++i) {
    or_connection_t *c = conn(0x11, 0x7f000001, 9001);
    c->base_.type = uint8_t(states[i].type);
    c->base_.state = uint8_t(states[i].state);
    for (int n = 0; n <= i; ++n, ++total)
      connection_or_note_state_when_broken(c);
    c->base_.type = CONN_TYPE_OR;
  }
  LogCapture log(LOG_INFO);
  connection_or_report_broken_states(LOG_WARN, LD_HANDSHAKE);
  std::vector<std::string> lines;
  for (const CapturedLog &m : log.messages())
    lines.push_back(m.msg);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_NE(lines[0].find(std::to_string(total) + " connections have failed. Top reasons:"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" 12 connections died in state "), std::string::npos);
  EXPECT_NE(lines[11].find(" 2 connections died in state "), std::string::npos);

  // Once recording stops, nothing is counted or reported.
  clear_broken_connection_map(1);
  connection_or_note_state_when_broken(conn(0x11, 0x7f000001, 9001));
  log.clear();
  connection_or_report_broken_states(LOG_WARN, LD_HANDSHAKE);
  EXPECT_TRUE(log.messages().empty());
}
