#include "core/or/channelpadding.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/channel.h"
#include "core/or/connection_or.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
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

int channelpadding_get_channel_idle_timeout(const channel_t *chan, int is_canonical)
{
  const or_options_t *options = get_options();
  int timeout;
  // Links between relays are kept long enough to carry many circuits;
  // a random part hides when they were first used.
  if (is_canonical && public_server_mode(options) && chan && !channel_is_client(chan) &&
      connection_or_digest_is_known_relay(chan->identity_digest)) {
    const int r = networkstatus_get_param(nullptr, "nf_conntimeout_relays", 3600, 60, 604800);
    timeout = 3 * r / 4 + crypto_rand_int(unsigned(r / 2));
  } else {
    timeout = 180 + crypto_rand_int(90);
  }
  if (options->ReducedConnectionPadding && !options->CircuitsAvailableTimeout)
    timeout /= 2;
  return timeout;
}
