/*
 * Decides when an idle link gets a PADDING cell, sends it, and trades requests with the peer to
 * start, stop or retime padding. A decision checks the channel's state and the consensus settings,
 * draws a random deadline counted from the last transfer, and then sends at once, sets a timer or
 * leaves the matter to a later decision. Timed and immediate sends end in the same function, which
 * looks again for traffic before writing. The channel carries the state between calls: the
 * deadline, where zero means none is drawn, and a pending flag that must be set before the sending
 * function runs.
 */
#include "core/or/channelpadding.h"

#include <algorithm>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitmux.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/time/compat_time.h"
#include "quendle/channelpadding_negotiation.h"

namespace {

constexpr uint8_t CHANNELPADDING_COMMAND_STOP = 1;
constexpr uint8_t CHANNELPADDING_COMMAND_START = 2;

// Idle times are in milliseconds, connection timeouts in seconds. With the defaults, a link goes
// 1500 to 9499 ms without a transfer before its padding is due.
constexpr int DFLT_NF_ITO_LOW = 1500;
constexpr int DFLT_NF_ITO_HIGH = 9500;
constexpr int DFLT_NF_ITO_LOW_REDUCED = 9000;
constexpr int DFLT_NF_ITO_HIGH_REDUCED = 14000;
constexpr int DFLT_NF_CONNTIMEOUT_RELAYS = 3600;
constexpr int DFLT_NF_CONNTIMEOUT_CLIENTS = 1800;
// Ceiling for the consensus idle times. It must stay below 65536, because these values are cast to
// the channel's uint16_t timeout fields.
constexpr int MAX_ITO_MS = 60000;

// A deadline this far ahead means the monotonic clock jumped.
constexpr int64_t PADDING_MAX_FUTURE_MS = 60000;
// Padding due before the next once-a-second decision (plus slack) goes on a
// timer; later padding waits for a later decision.
constexpr int64_t PADDING_TIMER_WINDOW_MS = 1100;
// A deadline missed by more than this is worth a notice.
constexpr int64_t PADDING_LATE_NOTICE_MS = 150000 - DFLT_NF_ITO_HIGH;

struct consensus_params_t {
  int nf_ito_low = DFLT_NF_ITO_LOW;
  int nf_ito_high = DFLT_NF_ITO_HIGH;
  int nf_ito_low_reduced = DFLT_NF_ITO_LOW_REDUCED;
  int nf_ito_high_reduced = DFLT_NF_ITO_HIGH_REDUCED;
  int nf_conntimeout_relays = DFLT_NF_CONNTIMEOUT_RELAYS;
  int nf_conntimeout_clients = DFLT_NF_CONNTIMEOUT_CLIENTS;
  int nf_pad_before_usage = 1;
  int nf_pad_relays = 0;
  int nf_pad_single_onion = 1;
};
consensus_params_t params;

// Goes up when a timer is scheduled and down when it fires or is freed while pending. Padding sent
// at once does not touch it.
int total_timers_pending = 0;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

// The link protocol in use on a TLS channel, or 0 without a connection.
int link_proto_of(channel_t *chan)
{
  channel_tls_t *tls = channel_tls_from_base(chan);
  return tls && tls->conn ? tls->conn->link_proto : 0;
}

bool peer_is_known_relay(const channel_t *chan)
{
  return connection_or_digest_is_known_relay(chan->identity_digest);
}

// The idle time before padding, in ms, drawn from the consensus bounds
// raised to what the peer negotiated; 0 means no padding.
int64_t draw_netflow_timeout(const channel_t *chan)
{
  int low = params.nf_ito_low;
  int high = params.nf_ito_high;
  // Both bounds at zero is how the consensus turns padding off. This is tested before the
  // negotiated values are applied, so a peer cannot turn it on again.
  if (low == 0 && high == 0)
    return 0;
  // Negotiated values apply as a pair of nonzero bounds and can only raise the consensus ones.
  // With the defaults 1500 and 9500, a channel at 9000 and 14000 draws from 9000 to 13999, while
  // one at 1500 and 1500 still draws from 1500 to 9499.
  if (chan->padding_timeout_low_ms && chan->padding_timeout_high_ms) {
    low = std::max(low, int(chan->padding_timeout_low_ms));
    high = std::max(high, int(chan->padding_timeout_high_ms));
  }
  // An empty range gives a fixed wait. Returning here also keeps the span passed to
  // crypto_rand_int above zero.
  if (low >= high)
    return low;
  // The larger of two draws leans toward the high end, as the traffic of
  // a busy link would.
  const unsigned span = unsigned(high - low);
  const int x1 = crypto_rand_int(span);
  const int x2 = crypto_rand_int(span);
  return low + std::max(x1, x2);
}

// ms from now until padding is due on the channel; draws the deadline when
// none is set. *none is set when padding is off.
int64_t time_until_pad(channel_t *chan, const monotime_t *now, bool *none)
{
  *none = false;
  // A deadline once drawn is kept until it is zeroed, so repeated decisions count down to the same
  // moment instead of drawing anew.
  if (monotime_is_zero(&chan->next_padding_time)) {
    const int64_t timeout = draw_netflow_timeout(chan);
    if (timeout == 0) {
      *none = true;
      return 0;
    }
    // Counted from the last transfer and not from now, so time already spent idle is taken off: a
    // 5000 ms draw on a link idle for 3000 ms leaves 2000 ms. The result can be negative.
    monotime_add_msec(&chan->next_padding_time, &chan->timestamp_xfer, uint32_t(timeout));
  }
  // Whole milliseconds, truncated, so "due now" is exactly zero.
  return monotime_diff_nsec(now, &chan->next_padding_time) / 1000000;
}

// Sends without a timer. The pending flag is raised just for the call, because the sending
// function refuses to work without it and clears it again.
channelpadding_decision_t send_now(channel_t *chan)
{
  chan->currently_padding = 1;
  zub_require(!chan->pending_padding_callback);
  chan->pending_padding_callback = 1;
  channelpadding_send_padding_cell_for_callback(chan);
  return CHANNELPADDING_PADDING_SENT;
}

channelpadding_decision_t schedule_padding(channel_t *chan, int64_t in_ms)
{
  if (in_ms == 0)
    return send_now(chan);
  // The timer gets a handle instead of the channel pointer, since it may fire after the channel is
  // gone; the callback then gets null from the handle. Handle and timer are created on first use
  // and reused after that.
  if (!chan->timer_handle)
    chan->timer_handle = channel_handle_new(chan);
  if (chan->padding_timer)
    timer_set_cb(chan->padding_timer, channelpadding_send_padding_callback, chan->timer_handle);
  else
    chan->padding_timer = timer_new(channelpadding_send_padding_callback, chan->timer_handle);
  const struct timeval tv = {time_t(in_ms / 1000), suseconds_t((in_ms % 1000) * 1000)};
  timer_schedule(chan->padding_timer, &tv);
  ++total_timers_pending;
  rep_hist_padding_count_timers(uint64_t(total_timers_pending));
  // Keeps later decisions from setting the timer again, and tells channelpadding_free_timer that
  // there is a timer to count off.
  chan->pending_padding_callback = 1;
  return CHANNELPADDING_PADDING_SCHEDULED;
}

// Writes a link-control cell straight to the lower layer, past the
// multiplexer: 0 when written.
int write_negotiation(channel_t *chan, const channelpadding_negotiate_t *neg)
{
  // Older peers would drop the link over a command they do not know.
  if (link_proto_of(chan) < MIN_LINK_PROTO_FOR_CHANNEL_PADDING)
    return -1;
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = CELL_PADDING_NEGOTIATE;
  if (channelpadding_negotiate_encode(cell.payload, CELL_PAYLOAD_SIZE, neg) < 0)
    return -1;
  return chan->write_cell(chan, &cell) == 1 ? 0 : -1;
}

}  // namespace

void channelpadding_new_consensus_params(const networkstatus_t *ns)
{
  // Collected in a local copy and installed by one assignment at the end. With nf_ito_low at 12000
  // and no nf_ito_high, the default of 9500 is raised to 12000, and the consensus range becomes a
  // fixed 12000 ms. Deadlines already drawn are not moved.
  consensus_params_t p;
  p.nf_ito_low = networkstatus_get_param(ns, "nf_ito_low", DFLT_NF_ITO_LOW, 0, MAX_ITO_MS);
  // The high ends are read with fixed bounds and then raised to their low
  // ends: a low end above the default would otherwise leave the reader a
  // default outside its own range.
  p.nf_ito_high = std::max(
      p.nf_ito_low, networkstatus_get_param(ns, "nf_ito_high", DFLT_NF_ITO_HIGH, 0, MAX_ITO_MS));
  p.nf_ito_low_reduced = networkstatus_get_param(ns, "nf_ito_low_reduced",
                                                 DFLT_NF_ITO_LOW_REDUCED, 0, MAX_ITO_MS);
  p.nf_ito_high_reduced =
      std::max(p.nf_ito_low_reduced,
               networkstatus_get_param(ns, "nf_ito_high_reduced", DFLT_NF_ITO_HIGH_REDUCED, 0,
                                       MAX_ITO_MS));
  // The lower bound of 60 matters later: halves of these timeouts are passed to crypto_rand_int,
  // which needs a positive limit.
  p.nf_conntimeout_relays = networkstatus_get_param(ns, "nf_conntimeout_relays",
                                                    DFLT_NF_CONNTIMEOUT_RELAYS, 60, 604800);
  p.nf_conntimeout_clients = networkstatus_get_param(ns, "nf_conntimeout_clients",
                                                     DFLT_NF_CONNTIMEOUT_CLIENTS, 60, 86400);
  p.nf_pad_before_usage = networkstatus_get_param(ns, "nf_pad_before_usage", 1, 0, 1);
  p.nf_pad_relays = networkstatus_get_param(ns, "nf_pad_relays", 0, 0, 1);
  p.nf_pad_single_onion = networkstatus_get_param(ns, "nf_pad_single_onion", 1, 0, 1);
  params = p;
}

// The refusals come before the deadline, so a channel that must not pad draws none. A link due in
// 2000 ms yields PADLATER; asked again a second later it is due in 1000 ms, under the 1100 ms
// window, and gets a timer.
channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *chan)
{
  const or_options_t *options = get_options();
  if (chan->state != CHANNEL_STATE_OPEN)
    return CHANNELPADDING_WONTPAD;
  if (chan->channel_usage == CHANNEL_USED_FOR_FULL_CIRCS) {
    if (!params.nf_pad_before_usage)
      return CHANNELPADDING_WONTPAD;
  } else if (chan->channel_usage != CHANNEL_USED_FOR_USER_TRAFFIC) {
    return CHANNELPADDING_WONTPAD;
  }
  if (chan->pending_padding_callback)
    return CHANNELPADDING_PADDING_ALREADY_SCHEDULED;
  // ConnectionPadding set to 1 pads even where the channel's flag is off, for instance after the
  // peer asked to stop.
  if (!chan->padding_enabled && options->ConnectionPadding != 1)
    return CHANNELPADDING_WONTPAD;
  if (rend_allow_non_anonymous_connection(options) &&
      !params.nf_pad_single_onion) {
    // A single-onion service hides nothing by padding; ask the peer to stop.
    if (chan->padding_enabled)
      channelpadding_disable_padding_on_channel(chan);
    return CHANNELPADDING_WONTPAD;
  }
  // Output that is waiting will soon be traffic in itself. A channel without a multiplexer is put
  // off as well, which also guards the call that reads its cell count.
  if (!chan->cmux || (chan->has_queued_writes && chan->has_queued_writes(chan)) ||
      circuitmux_num_cells(chan->cmux) > 0)
    return CHANNELPADDING_PADLATER;
  if (public_server_mode(options) && !channel_is_client(chan) && peer_is_known_relay(chan) &&
      !params.nf_pad_relays) {
    chan->currently_padding = 0;
    return CHANNELPADDING_WONTPAD;
  }

  monotime_t now;
  monotime_coarse_get(&now);
  bool none;
  const int64_t in_ms = time_until_pad(chan, &now, &none);
  if (none)
    return CHANNELPADDING_WONTPAD;
  if (in_ms > PADDING_MAX_FUTURE_MS) {
    zub_unreachable_once();
    log_warn(LD_BUG,
             "Channel padding timeout scheduled %ldms in the future. Did the monotonic clock "
             "just jump?",
             long(in_ms));
    return send_now(chan);
  }
  if (in_ms >= PADDING_TIMER_WINDOW_MS) {
    // The channel counts as padding from the time a deadline is set, before a cell goes out. The
    // statistics on cells read from the link use this flag.
    chan->currently_padding = 1;
    return CHANNELPADDING_PADLATER;
  }
  if (in_ms < 0) {
    // The notice threshold works out to 140500 ms, which is 150000 less the default high end.
    // Shorter delays are logged at info level.
    log_fn(in_ms < -PADDING_LATE_NOTICE_MS ? LOG_NOTICE : LOG_INFO, LD_OR,
           "Channel padding timeout scheduled %ldms in the past. ", long(-in_ms));
    return send_now(chan);
  }
  chan->currently_padding = 1;
  return schedule_padding(chan, in_ms);
}

void channelpadding_send_padding_callback(zub_timer_t *, void *arg, const monotime_t *)
{
  channel_t *chan = channel_handle_get(static_cast<channel_handle_t *>(arg));
  if (chan && CHANNEL_CAN_HANDLE_CELLS(chan)) {
    channel_tls_t *tls = channel_tls_from_base(chan);
    zub_require(tls->conn);
    zub_require(tls->conn->base_.magic == OR_CONNECTION_MAGIC);
    channelpadding_send_padding_cell_for_callback(chan);
  } else {
    // The timer is spent either way, so a later free counts nothing off.
    if (chan)
      chan->pending_padding_callback = 0;
    log_info(LD_OR, "Channel closed while waiting for timer.");
  }
  // Counted off here and not in the sending function, because send_now uses that one without a
  // timer.
  --total_timers_pending;
}

// The pending flag ends up clear on every path that has a channel. Left set, it would make later
// decisions answer that padding is already scheduled, and the channel would stop padding.
void channelpadding_send_padding_cell_for_callback(channel_t *chan)
{
  if (!chan || chan->state != CHANNEL_STATE_OPEN) {
    if (chan)
      chan->pending_padding_callback = 0;
    log_info(LD_OR, "Scheduled a netflow padding cell, but connection already closed.");
    return;
  }
  if (zub_bug_if(!chan->pending_padding_callback))
    return;
  chan->pending_padding_callback = 0;
  if (monotime_is_zero(&chan->next_padding_time) ||
      (chan->has_queued_writes && chan->has_queued_writes(chan)) ||
      (chan->cmux && circuitmux_num_cells(chan->cmux) > 0)) {
    // Traffic since the decision already did the padding's work.
    monotime_zero(&chan->next_padding_time);
    return;
  }
  monotime_t now;
  monotime_coarse_get(&now);
  log_info(LD_OR, "Sending netflow keepalive on %lu to %s (%s) after %ld ms. Delta %ldms",
           gid(chan), channel_get_canonical_remote_descr(chan),
           hex_str(chan->identity_digest, DIGEST_LEN),
           long(monotime_diff_msec(&chan->timestamp_xfer, &now)),
           long(monotime_diff_msec(&chan->next_padding_time, &now)));
  monotime_zero(&chan->next_padding_time);
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = CELL_PADDING;
  chan->write_cell(chan, &cell);
}

void channelpadding_free_timer(channel_t *chan)
{
  // A timer that has fired stays allocated for reuse, so the flag and not the pointer tells
  // whether it is still in the count.
  if (chan->padding_timer && chan->pending_padding_callback) {
    // Freeing the timer cancels it, so its callback will not count it off.
    log_info(LD_OR, "Channel closed while waiting for timer.");
    --total_timers_pending;
    chan->pending_padding_callback = 0;
  }
  timer_free(chan->padding_timer);
}

int channelpadding_update_padding_for_channel(channel_t *chan,
                                              const channelpadding_negotiate_t *pad_vars)
{
  const or_options_t *options = get_options();
  if (pad_vars->version != 0) {
    static ratelim_t version_limit = RATELIM_INIT(600);
    log_fn_ratelim(&version_limit, get_protocol_warning_severity_level(), LD_PROTOCOL,
                   "Got a PADDING_NEGOTIATE cell with an unknown version. Ignoring.");
    return -1;
  }
  // Only relays pad on request, and a bridge pads for its clients only.
  if (!options->ORPort_set || (options->BridgeRelay && peer_is_known_relay(chan))) {
    static ratelim_t relay_limit = RATELIM_INIT(600);
    log_fn_ratelim(&relay_limit, get_protocol_warning_severity_level(), LD_PROTOCOL,
                   "Got a PADDING_NEGOTIATE from relay at %s (%s). This should not happen.",
                   channel_get_canonical_remote_descr(chan),
                   hex_str(chan->identity_digest, DIGEST_LEN));
    return -1;
  }
  // Any command other than START turns padding off. The peer's times are raised to the consensus
  // low end: 500 and 1000 against a low end of 1500 are stored as 1500 and 1500.
  chan->padding_enabled = pad_vars->command == CHANNELPADDING_COMMAND_START;
  chan->padding_timeout_low_ms = uint16_t(std::max(params.nf_ito_low, int(pad_vars->ito_low_ms)));
  chan->padding_timeout_high_ms =
      uint16_t(std::max(int(chan->padding_timeout_low_ms), int(pad_vars->ito_high_ms)));
  log_info(LD_OR, "Negotiated padding=%d, lo=%d, hi=%d on %lu", int(chan->padding_enabled),
           int(chan->padding_timeout_low_ms), int(chan->padding_timeout_high_ms), gid(chan));
  return 1;
}

void channel_tls_process_padding_negotiate_cell(cell_t *cell, channel_tls_t *chan)
{
  zub_require(chan->conn);
  const int proto = chan->conn->link_proto;
  if (proto < MIN_LINK_PROTO_FOR_CHANNEL_PADDING) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Received a PADDING_NEGOTIATE cell on v%d connection; dropping.", proto);
    return;
  }
  channelpadding_negotiate_t *negotiation = nullptr;
  if (channelpadding_negotiate_parse(&negotiation, cell->payload, CELL_PAYLOAD_SIZE) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Received malformed PADDING_NEGOTIATE cell on v%d connection; dropping.", proto);
    return;
  }
  channelpadding_update_padding_for_channel(&chan->base_, negotiation);
  channelpadding_negotiate_free(negotiation);
}

int channelpadding_send_disable_command(channel_t *chan)
{
  // Zero-initialized, so a stop request carries idle times of zero; the receiver raises them to
  // its own low end.
  channelpadding_negotiate_t neg{};
  neg.version = 0;
  neg.command = CHANNELPADDING_COMMAND_STOP;
  return write_negotiation(chan, &neg);
}

int channelpadding_send_enable_command(channel_t *chan, uint16_t low_timeout,
                                       uint16_t high_timeout)
{
  channelpadding_negotiate_t neg{};
  neg.version = 0;
  neg.command = CHANNELPADDING_COMMAND_START;
  neg.ito_low_ms = low_timeout;
  neg.ito_high_ms = high_timeout;
  return write_negotiation(chan, &neg);
}

int channelpadding_disable_padding_on_channel(channel_t *chan)
{
  chan->padding_enabled = 0;
  return channelpadding_send_disable_command(chan);
}

void channelpadding_reduce_padding_on_channel(channel_t *chan)
{
  // The flag stays: this side still pads, only the peer is asked to stop.
  if (chan->padding_enabled)
    channelpadding_send_disable_command(chan);
  // Takes effect at the next draw; a deadline already set is not moved.
  chan->padding_timeout_low_ms = uint16_t(params.nf_ito_low_reduced);
  chan->padding_timeout_high_ms = uint16_t(params.nf_ito_high_reduced);
  log_info(LD_OR, "Reduced padding on channel %lu: lo=%d, hi=%d", gid(chan),
           chan->padding_timeout_low_ms, chan->padding_timeout_high_ms);
}

int channelpadding_get_channel_idle_timeout(const channel_t *chan, int is_canonical)
{
  const or_options_t *options = get_options();
  int timeout;
  // Links between relays are kept long enough to carry many circuits;
  // a random part hides when they were first used.
  if (is_canonical && public_server_mode(options) && chan && !channel_is_client(chan) &&
      peer_is_known_relay(chan)) {
    const int r = params.nf_conntimeout_relays;
    // With r at 3600 this gives 2700 to 4499 seconds. The other branch gives 180 to 269, or 90 to
    // 134 after the halving below.
    timeout = 3 * r / 4 + crypto_rand_int(unsigned(r / 2));
  } else {
    timeout = 180 + crypto_rand_int(90);
  }
  if (options->ReducedConnectionPadding && !options->CircuitsAvailableTimeout)
    timeout /= 2;
  return timeout;
}

int channelpadding_get_circuits_available_timeout(void)
{
  const or_options_t *options = get_options();
  int timeout = options->CircuitsAvailableTimeout;
  if (!timeout) {
    timeout = params.nf_conntimeout_clients;
    if (options->ReducedConnectionPadding)
      timeout /= 2;
  }
  // The result runs from the base to just under twice the base: 1800 to 3599 seconds by default,
  // 900 to 1799 with reduced padding. A timeout set in the options is not halved.
  return timeout + crypto_rand_int(unsigned(timeout));
}

int channelpadding_total_timers_pending(void)
{
  return total_timers_pending;
}
