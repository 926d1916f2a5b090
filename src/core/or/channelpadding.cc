#include "core/or/channelpadding.h"

#include "core/or/channel.h"
#include "lib/log/log.h"

namespace {

// The reduced-padding idle times, until the consensus can change them.
constexpr int DFLT_NF_ITO_LOW_REDUCED = 9000;
constexpr int DFLT_NF_ITO_HIGH_REDUCED = 14000;

}  // namespace

// No padding is scheduled yet, so its parameters are not kept.
void channelpadding_new_consensus_params(const networkstatus_t *) {}

// No padding is scheduled until link padding exists.
void channelpadding_decide_to_pad_channel(channel_t *) {}

// Until padding negotiation exists no request is ever written, so none can
// reach a peer whose link protocol predates it.
int channelpadding_send_disable_command(channel_t *)
{
  return -1;
}

int channelpadding_disable_padding_on_channel(channel_t *chan)
{
  chan->padding_enabled = 0;
  return channelpadding_send_disable_command(chan);
}

void channelpadding_reduce_padding_on_channel(channel_t *chan)
{
  if (chan->padding_enabled)
    channelpadding_send_disable_command(chan);
  chan->padding_timeout_low_ms = DFLT_NF_ITO_LOW_REDUCED;
  chan->padding_timeout_high_ms = DFLT_NF_ITO_HIGH_REDUCED;
  log_info(LD_OR, "Reduced padding on channel %lu: lo=%d, hi=%d",
           static_cast<unsigned long>(chan->global_identifier), chan->padding_timeout_low_ms,
           chan->padding_timeout_high_ms);
}
