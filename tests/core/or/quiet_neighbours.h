#pragma once
// While it lives, the layers a channel's changes reach (scheduler,
// circuits) do nothing, so tests of the channel layer need no circuits.

#include "core/or/channel.h"
#include "support/hooks.h"

class QuietNeighbours {
 public:
  QuietNeighbours()
  {
    channel_hooks_t *n = channel_hooks();
    n->scheduler_release_channel = [](channel_t *) {};
    n->scheduler_channel_doesnt_want_writes = [](channel_t *) {};
    n->circuit_unlink_all_from_channel = [](channel_t *, int) {};
    n->circuit_n_chan_done = [](channel_t *, int, int) {};
  }
  QuietNeighbours(const QuietNeighbours &) = delete;
  QuietNeighbours &operator=(const QuietNeighbours &) = delete;

 private:
  HookRestore<channel_hooks_t> restore_{channel_hooks()};
};
