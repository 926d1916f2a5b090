#pragma once
// A channel transport for tests: every operation the generic layer calls
// records itself in one shared log, and its answers are fields the test
// sets. The record is a TLS channel (magic and all) whose connection is
// whatever the test puts there, so code that reaches the connection finds
// one.

#include <cstring>
#include <string>
#include <vector>

#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/relay.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

struct FakeChannel {
  channel_tls_t tls;  // first: the channel is the whole record
  // Answers of the operations.
  int write_result;  // of write_packed_cell: 0 written, -1 not
  int write_cell_result;  // of write_cell: 1 written, 0 not
  int queued_writes;
  int writeable;
  int canonical;
  int canonical_reliable;
  int have_addr;
  zub_addr_t addr;
  const char *transport;  // the pluggable transport's name, or null
  int consume_room;  // each written cell takes one off `writeable`
  // Called with every cell written, when set.
  void (*on_write)(FakeChannel *f, const packed_cell_t *cell);
  // What it was asked to do.
  int n_close;
  int n_write_cell;
  cell_t last_cell;  // the last cell handed to write_cell
  int n_written;
  uint8_t last_written[CELL_MAX_NETWORK_SIZE];
};

// The shared log of operations, in call order ("close 3", "free 3", ...).
inline std::vector<std::string> &fake_channel_log()
{
  static std::vector<std::string> log;
  return log;
}

inline FakeChannel *fake_of(const channel_t *chan)
{
  return reinterpret_cast<FakeChannel *>(const_cast<channel_t *>(chan));
}

inline void fake_note(const char *what, const channel_t *chan)
{
  char buf[64];
  zub_snprintf(buf, sizeof(buf), "%s %lu", what,
               static_cast<unsigned long>(chan->global_identifier));
  fake_channel_log().push_back(buf);
}

namespace fake_channel_ops {

inline void free_fn(channel_t *chan) { fake_note("free", chan); }
inline void close(channel_t *chan)
{
  ++fake_of(chan)->n_close;
  fake_note("close", chan);
}
inline const char *describe_transport(channel_t *) { return "fake channel"; }
inline double get_overhead_estimate(channel_t *) { return 1.0; }
inline int get_remote_addr(const channel_t *chan, zub_addr_t *addr_out)
{
  if (!fake_of(chan)->have_addr)
    return 0;
  *addr_out = fake_of(chan)->addr;
  return 1;
}
inline int get_transport_name(channel_t *chan, char **transport_out)
{
  if (!fake_of(chan)->transport)
    return -1;
  *transport_out = zub_strdup(fake_of(chan)->transport);
  return 0;
}
// One buffer, overwritten by each call, as the real transport's is.
inline const char *get_remote_descr(channel_t *, int flags)
{
  static char buf[64];
  zub_snprintf(buf, sizeof(buf), "%s%s", flags & REMOTE_DESCR_ACTUAL ? "actual" : "canonical",
               flags & REMOTE_DESCR_ADDR_ONLY ? " address" : " peer:9001");
  return buf;
}
inline int has_queued_writes(channel_t *chan) { return fake_of(chan)->queued_writes; }
inline int is_canonical(channel_t *chan, int req)
{
  return req ? fake_of(chan)->canonical_reliable : fake_of(chan)->canonical;
}
inline int matches_extend_info(channel_t *, extend_info_t *) { return 0; }
inline int matches_target(channel_t *, const zub_addr_t *) { return 0; }
inline size_t num_bytes_queued(channel_t *) { return 0; }
inline int num_cells_writeable(channel_t *chan) { return fake_of(chan)->writeable; }
inline int write_cell(channel_t *chan, cell_t *cell)
{
  ++fake_of(chan)->n_write_cell;
  fake_of(chan)->last_cell = *cell;
  return fake_of(chan)->write_cell_result;
}
inline int write_packed_cell(channel_t *chan, packed_cell_t *cell)
{
  FakeChannel *f = fake_of(chan);
  if (f->write_result < 0)
    return -1;
  ++f->n_written;
  memcpy(f->last_written, cell->body, sizeof(f->last_written));
  if (f->consume_room && f->writeable > 0)
    --f->writeable;
  if (f->on_write)
    f->on_write(f, cell);
  return 0;
}
inline int write_var_cell(channel_t *, var_cell_t *) { return 0; }

}  // namespace fake_channel_ops

// A new fake channel in OPENING, not registered, with an EWMA multiplexer; the
// registry (or channel_free) releases it.
inline FakeChannel *fake_channel_new(int wide_circ_ids = 1)
{
  auto *f = static_cast<FakeChannel *>(zub_malloc_zero(sizeof(FakeChannel)));
  channel_t *chan = &f->tls.base_;
  channel_init(chan);
  chan->magic = TLS_CHAN_MAGIC;
  chan->state = CHANNEL_STATE_OPENING;
  chan->wide_circ_ids = wide_circ_ids;
  namespace ops = fake_channel_ops;
  chan->free_fn = ops::free_fn;
  chan->close = ops::close;
  chan->describe_transport = ops::describe_transport;
  chan->get_overhead_estimate = ops::get_overhead_estimate;
  chan->get_remote_addr = ops::get_remote_addr;
  chan->get_transport_name = ops::get_transport_name;
  chan->get_remote_descr = ops::get_remote_descr;
  chan->has_queued_writes = ops::has_queued_writes;
  chan->is_canonical = ops::is_canonical;
  chan->matches_extend_info = ops::matches_extend_info;
  chan->matches_target = ops::matches_target;
  chan->num_bytes_queued = ops::num_bytes_queued;
  chan->num_cells_writeable = ops::num_cells_writeable;
  chan->write_cell = ops::write_cell;
  chan->write_packed_cell = ops::write_packed_cell;
  chan->write_var_cell = ops::write_var_cell;
  // As the TLS channel sets up its own.
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  f->writeable = 10;
  return f;
}

inline channel_t *base(FakeChannel *f) { return &f->tls.base_; }

// Unregisters and frees registered fake channels, as a failed close
// leaves them, and empties the list.
inline void fake_channels_free(std::vector<FakeChannel *> &chans)
{
  for (FakeChannel *f : chans) {
    channel_t *c = base(f);
    channel_unregister(c);
    c->state = CHANNEL_STATE_ERROR;
    c->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    channel_free_(c);
  }
  chans.clear();
}
