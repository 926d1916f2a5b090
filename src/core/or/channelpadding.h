#pragma once
// Link padding: idle links send PADDING cells at random moments, and each
// side may ask the other to stop or change its timing.

struct channel_t;
struct networkstatus_t;

// Re-reads the link-padding parameters ("nf_ito_low", "nf_ito_high" and the
// rest of that family) from the consensus.
void channelpadding_new_consensus_params(const networkstatus_t *ns);
// Lets the link-padding rules decide whether an idle open channel needs a
// padding cell now, later or not at all.
void channelpadding_decide_to_pad_channel(channel_t *chan);
// Asks the peer to stop padding: 0 when the request was written, -1 when
// not. Never written on a link below protocol 5.
int channelpadding_send_disable_command(channel_t *chan);
// Stops padding on the channel and asks the peer to stop too; the result
// of that request.
int channelpadding_disable_padding_on_channel(channel_t *chan);
// Switches the channel to the longer idle times of reduced padding, asking
// the peer to stop padding it.
void channelpadding_reduce_padding_on_channel(channel_t *chan);
// How long an idle link may stay open, in seconds: long and random for a
// canonical link between public relays, a few minutes otherwise. A null
// channel counts as a non-client one.
int channelpadding_get_channel_idle_timeout(const channel_t *chan, int is_canonical);
