#pragma once
// Link padding: idle links send PADDING cells at random moments, and each
// side may ask the other to stop or change its timing. Main thread only.

#include <cstdint>

#include "lib/evloop/timers.h"

struct cell_t;
struct channel_t;
struct channel_tls_t;
struct networkstatus_t;
struct channelpadding_negotiate_st;

typedef enum channelpadding_decision_t {
  CHANNELPADDING_WONTPAD = 0,
  CHANNELPADDING_PADLATER = 1,
  CHANNELPADDING_PADDING_SCHEDULED = 2,
  CHANNELPADDING_PADDING_ALREADY_SCHEDULED = 3,
  CHANNELPADDING_PADDING_SENT = 4,
} channelpadding_decision_t;

// Re-reads the link-padding parameters ("nf_ito_low", "nf_ito_high" and the
// rest of that family) from the consensus; null: the latest one, or the
// defaults when there is none.
void channelpadding_new_consensus_params(const networkstatus_t *ns);
// Whether an idle open channel needs a padding cell now, later or not at
// all; asked once a second for each open OR connection that sent nothing
// else.
channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *chan);
// The padding timer's callback; `arg` is the channel's timer handle.
void channelpadding_send_padding_callback(zub_timer_t *timer, void *arg, const monotime_t *now);
// Sends the padding cell a decision scheduled, unless traffic or queued
// output made it needless.
void channelpadding_send_padding_cell_for_callback(channel_t *chan);
// Releases the channel's padding timer as the channel goes; a timer still
// pending is counted off.
void channelpadding_free_timer(channel_t *chan);

// Applies a peer's PADDING_NEGOTIATE: 1 accepted, -1 refused.
int channelpadding_update_padding_for_channel(channel_t *chan,
                                              const channelpadding_negotiate_st *pad_vars);
// Handles a PADDING_NEGOTIATE cell off the link; never closes it.
void channel_tls_process_padding_negotiate_cell(cell_t *cell, channel_tls_t *chan);

// Ask the peer to stop padding, or to pad with the given idle times: 0 when
// the request was written, -1 when not. Never written on a link below
// protocol 5.
int channelpadding_send_disable_command(channel_t *chan);
int channelpadding_send_enable_command(channel_t *chan, uint16_t low_timeout,
                                       uint16_t high_timeout);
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
// How long predicted circuits are kept after their last use, in seconds.
int channelpadding_get_circuits_available_timeout(void);

// Padding timers scheduled and not yet fired or freed.
int channelpadding_total_timers_pending(void);
