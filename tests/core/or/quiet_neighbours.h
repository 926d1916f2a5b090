#pragma once
// While it lives, the layers a channel's changes reach (scheduler,
// circuits) do nothing, so tests of the channel layer need no circuits.

#include "core/or/channel.h"
#include "core/or/channel_internal.h"

class QuietNeighbours {
 public:
  QuietNeighbours() : saved_(*channel_neighbours())
  {
    channel_neighbours_t *n = channel_neighbours();
    n->scheduler_release_channel = [](channel_t *) {};
    n->scheduler_channel_doesnt_want_writes = [](channel_t *) {};
    n->circuit_unlink_all_from_channel = [](channel_t *, int) {};
    n->circuit_n_chan_done = [](channel_t *, int, int) {};
  }
  ~QuietNeighbours() { *channel_neighbours() = saved_; }
  QuietNeighbours(const QuietNeighbours &) = delete;
  QuietNeighbours &operator=(const QuietNeighbours &) = delete;

 private:
  channel_neighbours_t saved_;
};
