#include "core/or/channel.h"

channel_t *channel_tls_to_base(channel_tls_t *tlschan)
{
  return tlschan ? &tlschan->base_ : nullptr;
}

void channel_close_for_error(channel_t *chan)
{
  if (!chan || chan->state == CHANNEL_STATE_CLOSED || chan->state == CHANNEL_STATE_ERROR)
    return;
  chan->state = CHANNEL_STATE_ERROR;
}

void channel_run_cleanup(void) {}

void channel_listener_run_cleanup(void) {}

int channel_num_circuits(const channel_t *chan)
{
  return int(chan->n_circuits);
}

int channel_is_client(const channel_t *chan)
{
  return chan->is_client;
}

int channel_is_bad_for_new_circs(const channel_t *chan)
{
  return chan->is_bad_for_new_circs;
}

// Channel ages and canonical peers are tracked once channels carry circuits.
void channel_update_bad_for_new_circs(const char *, int) {}

// No padding is scheduled until link padding exists.
void channelpadding_decide_to_pad_channel(channel_t *) {}

// Tunnelled directory-request statistics listen here once they exist.
void channel_notify_flushed(channel_t *) {}
