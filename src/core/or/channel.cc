#include "core/or/channel.h"
#include "core/or/channel_internal.h"

#include <cstring>

#include "app/config/options.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channelpadding.h"
#include "core/or/channeltls.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitstats.h"
#include "core/or/dos.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "lib/arch/bytes.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/binascii.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The most cells one flush may move.
constexpr int MAX_CELLS_TO_GET_FROM_CIRCUITS_FOR_UNLIMITED = 256;

smartlist_t *all_channels = nullptr;
smartlist_t *active_channels = nullptr;
smartlist_t *finished_channels = nullptr;
uint64_t n_channels_allocated = 0;

smartlist_t *registry_list(smartlist_t *&list)
{
  if (!list)
    list = smartlist_new();
  return list;
}

uint32_t channel_id_hash(const channel_t *chan)
{
  return uint32_t(chan->global_identifier);
}

bool channel_id_eq(const channel_t *a, const channel_t *b)
{
  return a->global_identifier == b->global_identifier;
}

struct channel_gid_map_t : ht_head<channel_t, &channel_t::gidmap_node, channel_id_hash,
                                   channel_id_eq> {};
channel_gid_map_t channel_gid_map;

}  // namespace

// One peer's channels in the identity map, newest first.
struct channel_idmap_entry_s {
  HT_ENTRY(channel_idmap_entry_s) node;
  uint8_t digest[DIGEST_LEN];
  channel_t *channel_list;
};

namespace {

uint64_t channel_idmap_hash(const channel_idmap_entry_s *ent)
{
  return siphash24g(ent->digest, DIGEST_LEN);
}

bool channel_idmap_eq(const channel_idmap_entry_s *a, const channel_idmap_entry_s *b)
{
  return memcmp(a->digest, b->digest, DIGEST_LEN) == 0;
}

struct channel_idmap_t : ht_head<channel_idmap_entry_s, &channel_idmap_entry_s::node,
                                 channel_idmap_hash, channel_idmap_eq, 50> {};
channel_idmap_t channel_identity_map;

channel_idmap_entry_s *idmap_find(const char *digest)
{
  channel_idmap_entry_s search;
  memcpy(search.digest, digest, DIGEST_LEN);
  return HT_FIND(&channel_identity_map, &search);
}

channel_hooks_t hooks;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

const void *ptr(const void *p)
{
  return p;
}

bool state_is_live(channel_state_t state)
{
  return state == CHANNEL_STATE_OPENING || state == CHANNEL_STATE_OPEN ||
         state == CHANNEL_STATE_MAINT;
}

bool state_is_finished(channel_state_t state)
{
  return state == CHANNEL_STATE_CLOSED || state == CHANNEL_STATE_ERROR;
}

bool state_is_closing_kind(channel_state_t state)
{
  return state == CHANNEL_STATE_CLOSING || state_is_finished(state);
}

// Every state change, the one to OPEN included, comes through here.
void channel_change_state_(channel_t *chan, channel_state_t to_state)
{
  zub_require(chan);
  const channel_state_t from_state = chan->state;
  zub_require(channel_state_is_valid(from_state));
  zub_require(channel_state_is_valid(to_state));
  zub_require(channel_state_can_transition(from_state, to_state));
  if (state_is_closing_kind(to_state))
    zub_require(chan->reason_for_closing != CHANNEL_NOT_CLOSING);

  log_debug(LD_CHANNEL, "Changing state of channel %p (global ID %lu) from \"%s\" to \"%s\"",
            ptr(chan), gid(chan), channel_state_to_string(from_state),
            channel_state_to_string(to_state));
  chan->state = to_state;

  if (chan->registered) {
    if (!state_is_finished(from_state) && state_is_finished(to_state)) {
      smartlist_remove(registry_list(active_channels), chan);
      smartlist_add(registry_list(finished_channels), chan);
      mainloop_schedule_postloop_cleanup();
    } else if (state_is_finished(from_state) && !state_is_finished(to_state)) {
      smartlist_remove(registry_list(finished_channels), chan);
      smartlist_add(registry_list(active_channels), chan);
    }
    if (!zub_digest_is_zero(chan->identity_digest)) {
      if (!state_is_live(from_state) && state_is_live(to_state))
        channel_add_to_digest_map(chan);
      else if (state_is_live(from_state) && !state_is_live(to_state))
        channel_remove_from_digest_map(chan);
    }
  }

  if (state_is_closing_kind(to_state))
    hooks.scheduler_release_channel(chan);
  else if (to_state == CHANNEL_STATE_MAINT)
    hooks.scheduler_channel_doesnt_want_writes(chan);
}

void start_closing(channel_t *chan, channel_close_reason_t reason)
{
  chan->reason_for_closing = reason;
  channel_change_state(chan, CHANNEL_STATE_CLOSING);
}

// The steps freeing shares with force-freeing at shutdown, up to the
// multiplexer.
void channel_release_links(channel_t *chan)
{
  hooks.scheduler_release_channel(chan);
  if (chan->cmux)
    circuitmux_set_policy(chan->cmux, nullptr);
  channelpadding_free_timer(chan);
  channel_handle_free(chan->timer_handle);
  channel_handles_clear(chan);
  if (chan->free_fn)
    chan->free_fn(chan);
  channel_clear_remote_end(chan);
}

// Shutdown: closes a channel that is still live, then frees it whatever its
// state, with its multiplexer.
void channel_force_xfree(channel_t *chan)
{
  if (!CHANNEL_CONDEMNED(chan))
    channel_mark_for_close(chan);
  log_debug(LD_CHANNEL, "Force-freeing channel %lu at %p", gid(chan), ptr(chan));
  channel_release_links(chan);
  circuitmux_free(chan->cmux);
  zub_free(chan);
}

// Drains a registry list at shutdown, front first.
void channel_free_list(smartlist_t *list, bool force)
{
  if (!list)
    return;
  while (smartlist_len(list) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_get(list, 0));
    log_debug(LD_CHANNEL, "Cleaning up channel %p (global ID %lu) in state %s (%d)", ptr(chan),
              gid(chan), channel_state_to_string(chan->state), int(chan->state));
    if (chan->cmux)
      circuitmux_detach_all_circuits(chan->cmux, nullptr);
    smartlist_del_keeporder(list, 0);
    channel_unregister(chan);
    if (force)
      channel_force_xfree(chan);
    else
      channel_free(chan);
  }
}

// Frees every identity-map entry; the channels stay.
void channel_identity_map_clear(void)
{
  HT_FOREACH_FN(&channel_identity_map, [](channel_idmap_entry_s *ent) {
    zub_free(ent);
    return true;
  });
  HT_CLEAR(&channel_identity_map);
}

const char *yes_no_mark(int value, const char *mark, const char *unmark)
{
  return value ? mark : unmark;
}

// The average rates of a channel's traffic over its lifetime, when it has
// one.
void dump_rates(channel_t *chan, int severity, time_t age, uint64_t bytes, uint64_t cells,
                const char *dir)
{
  if (bytes)
    log_fn(severity, LD_GENERAL, " * Channel %lu has averaged %f bytes %s per second", gid(chan),
           double(bytes) / double(age), dir);
  if (cells) {
    const double avg = double(cells) / double(age);
    if (avg >= 1.0)
      log_fn(severity, LD_GENERAL, " * Channel %lu has averaged %f cells %s per second",
             gid(chan), avg, dir);
    else if (avg >= 0.0)
      log_fn(severity, LD_GENERAL, " * Channel %lu has averaged %f seconds between %s cells",
             gid(chan), 1.0 / avg, dir);
  }
}

}  // namespace

// ---- Registry probes

smartlist_t *channel_all_channels(void) { return registry_list(all_channels); }
smartlist_t *channel_active_channels(void) { return registry_list(active_channels); }
smartlist_t *channel_finished_channels(void) { return registry_list(finished_channels); }

channel_t *channel_find_by_global_id(uint64_t global_identifier)
{
  channel_t search;
  search.global_identifier = global_identifier;
  return HT_FIND(&channel_gid_map, &search);
}

channel_t *channel_identity_map_first(const char *rsa_id_digest)
{
  channel_idmap_entry_s *ent = idmap_find(rsa_id_digest);
  return ent ? ent->channel_list : nullptr;
}

unsigned channel_identity_map_size(void)
{
  return HT_SIZE(&channel_identity_map);
}

void channel_identity_map_foreach(void (*fn)(const uint8_t *digest, channel_t *list, void *arg),
                                  void *arg)
{
  HT_FOREACH_FN(&channel_identity_map, [fn, arg](channel_idmap_entry_s *ent) {
    fn(ent->digest, ent->channel_list, arg);
    return false;  // keep the entry
  });
}

channel_hooks_t *channel_hooks(void)
{
  return &hooks;
}

void channel_hooks_reset(void)
{
  hooks = channel_hooks_t();
}

// ---- Lifecycle

void channel_init(channel_t *chan)
{
  zub_require(chan);
  chan->global_identifier = ++n_channels_allocated;
  chan->timestamp_last_had_circuits = approx_time();
  chan->last_warned_circ_ids_exhausted.rate = 3600;
  chan->next_with_same_id.next = nullptr;
  chan->next_with_same_id.prev = nullptr;
  channel_timestamp_created(chan);
  chan->has_been_open = 0;
  chan->scheduler_state = SCHED_CHAN_IDLE;
  chan->sched_heap_idx = -1;
}

void channel_init_listener(channel_listener_t *listener)
{
  zub_require(listener);
  listener->global_identifier = ++n_channels_allocated;
  channel_listener_timestamp_created(listener);
}

void channel_register(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->global_identifier);
  if (chan->registered)
    return;
  log_debug(LD_CHANNEL, "Registering channel %p (ID %lu) in state %s (%d) with digest %s",
            ptr(chan), gid(chan), channel_state_to_string(chan->state), int(chan->state),
            hex_str(chan->identity_digest, DIGEST_LEN));
  smartlist_add(registry_list(all_channels), chan);
  zub_require(!HT_FIND(&channel_gid_map, chan));
  HT_INSERT(&channel_gid_map, chan);
  if (!CHANNEL_FINISHED(chan)) {
    smartlist_add(registry_list(active_channels), chan);
    if (!CHANNEL_IS_CLOSING(chan)) {
      if (!zub_digest_is_zero(chan->identity_digest))
        channel_add_to_digest_map(chan);
      else
        log_info(LD_CHANNEL,
                 "Channel %p (global ID %lu) in state %s (%d) registered with no identity "
                 "digest",
                 ptr(chan), gid(chan), channel_state_to_string(chan->state), int(chan->state));
    }
  } else {
    smartlist_add(registry_list(finished_channels), chan);
    mainloop_schedule_postloop_cleanup();
  }
  chan->registered = 1;
}

void channel_unregister(channel_t *chan)
{
  zub_require(chan);
  if (!chan->registered)
    return;
  if (CHANNEL_FINISHED(chan))
    smartlist_remove(registry_list(finished_channels), chan);
  else
    smartlist_remove(registry_list(active_channels), chan);
  smartlist_remove(registry_list(all_channels), chan);
  channel_t *removed = HT_REMOVE(&channel_gid_map, chan);
  zub_require(removed == chan);
  chan->registered = 0;
  if (!zub_digest_is_zero(chan->identity_digest) && !CHANNEL_CONDEMNED(chan))
    channel_remove_from_digest_map(chan);
}

void channel_change_state(channel_t *chan, channel_state_t to_state)
{
  zub_require(to_state != CHANNEL_STATE_OPEN);
  channel_change_state_(chan, to_state);
}

void channel_change_state_open(channel_t *chan)
{
  channel_change_state_(chan, CHANNEL_STATE_OPEN);
  channel_do_open_actions(chan);
  chan->has_been_open = 1;
}

void channel_mark_for_close(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->close);
  if (CHANNEL_CONDEMNED(chan))
    return;
  log_debug(LD_CHANNEL, "Closing channel %p (global ID %lu) by request", ptr(chan), gid(chan));
  start_closing(chan, CHANNEL_CLOSE_REQUESTED);
  chan->close(chan);
}

void channel_close_from_lower_layer(channel_t *chan)
{
  zub_require(chan);
  if (CHANNEL_CONDEMNED(chan))
    return;
  log_debug(LD_CHANNEL, "Closing channel %p (global ID %lu) due to lower-layer event",
            ptr(chan), gid(chan));
  start_closing(chan, CHANNEL_CLOSE_FROM_BELOW);
}

void channel_close_for_error(channel_t *chan)
{
  zub_require(chan);
  if (CHANNEL_CONDEMNED(chan))
    return;
  log_debug(LD_CHANNEL, "Closing channel %p due to lower-layer error", ptr(chan));
  start_closing(chan, CHANNEL_CLOSE_FOR_ERROR);
}

void channel_closed(channel_t *chan)
{
  zub_require(chan);
  if (CHANNEL_FINISHED(chan))
    return;
  zub_require(CHANNEL_IS_CLOSING(chan));
  // A channel that never opened leaves circuits waiting for it.
  if (!chan->has_been_open)
    hooks.circuit_n_chan_done(chan, 0, 0);
  hooks.circuit_unlink_all_from_channel(chan, END_CIRC_REASON_CHANNEL_CLOSED);
  if (chan->reason_for_closing != CHANNEL_CLOSE_FOR_ERROR)
    channel_change_state(chan, CHANNEL_STATE_CLOSED);
  else
    channel_change_state(chan, CHANNEL_STATE_ERROR);
}

void channel_free_(channel_t *chan)
{
  if (!chan)
    return;
  zub_require(CHANNEL_FINISHED(chan));
  zub_require(!chan->registered);
  log_debug(LD_CHANNEL, "Freeing channel %lu at %p", gid(chan), ptr(chan));
  channel_release_links(chan);
  if (chan->cmux) {
    circuitmux_detach_all_circuits(chan->cmux, nullptr);
    circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
    circuitmux_free(chan->cmux);
  }
  zub_free(chan);
}

void channel_run_cleanup(void)
{
  if (!finished_channels)
    return;
  while (smartlist_len(finished_channels) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_get(finished_channels, 0));
    smartlist_del_keeporder(finished_channels, 0);
    channel_unregister(chan);
    channel_free(chan);
  }
}

void channel_free_all(void)
{
  log_debug(LD_CHANNEL, "Shutting down channels...");
  channel_free_list(finished_channels, false);
  // Listeners go before the live channels: a listener's queue still points
  // at channels, which it marks for close on its way out.
  channel_listener_free_all();
  channel_free_list(active_channels, true);
  channel_free_list(all_channels, true);
  smartlist_free(finished_channels);
  smartlist_free(active_channels);
  smartlist_free(all_channels);
  log_debug(LD_CHANNEL, "Freeing channel_identity_map");
  channel_identity_map_clear();
  log_debug(LD_CHANNEL, "Freeing channel_gid_map");
  HT_CLEAR(&channel_gid_map);
  log_debug(LD_CHANNEL, "Done cleaning up after channels");
}

int channel_state_is_valid(channel_state_t state)
{
  return state >= CHANNEL_STATE_CLOSED && state < CHANNEL_STATE_LAST;
}

int channel_state_can_transition(channel_state_t from, channel_state_t to)
{
  switch (from) {
    case CHANNEL_STATE_CLOSED: return to == CHANNEL_STATE_OPENING;
    case CHANNEL_STATE_OPENING:
      return to == CHANNEL_STATE_OPEN || to == CHANNEL_STATE_CLOSING || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_OPEN:
      return to == CHANNEL_STATE_MAINT || to == CHANNEL_STATE_CLOSING || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_MAINT:
      return to == CHANNEL_STATE_OPEN || to == CHANNEL_STATE_CLOSING || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_CLOSING: return to == CHANNEL_STATE_CLOSED || to == CHANNEL_STATE_ERROR;
    default: return 0;
  }
}

const char *channel_state_to_string(channel_state_t state)
{
  switch (state) {
    case CHANNEL_STATE_CLOSED: return "closed";
    case CHANNEL_STATE_OPENING: return "opening";
    case CHANNEL_STATE_OPEN: return "open";
    case CHANNEL_STATE_MAINT: return "temporarily suspended for maintenance";
    case CHANNEL_STATE_CLOSING: return "closing";
    case CHANNEL_STATE_ERROR: return "channel error";
    default: return "unknown or invalid channel state";
  }
}

channel_t *channel_connect(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                           const ed25519_public_key_t *ed_id)
{
  return channel_tls_connect(addr, port, id_digest, ed_id);
}

// ---- The identity map

void channel_add_to_digest_map(channel_t *chan)
{
  zub_require(chan);
  zub_require(!CHANNEL_CONDEMNED(chan));
  zub_require(!zub_digest_is_zero(chan->identity_digest));
  channel_idmap_entry_s *ent = idmap_find(chan->identity_digest);
  if (!ent) {
    ent = static_cast<channel_idmap_entry_s *>(zub_malloc_zero(sizeof(*ent)));
    memcpy(ent->digest, chan->identity_digest, DIGEST_LEN);
    HT_INSERT(&channel_identity_map, ent);
  }
  channel_list_link_t &link = chan->next_with_same_id;
  link.next = ent->channel_list;
  if (link.next)
    link.next->next_with_same_id.prev = &link.next;
  ent->channel_list = chan;
  link.prev = &ent->channel_list;
  log_debug(LD_CHANNEL,
            "Added channel %p (global ID %lu) to identity map in state %s (%d) with digest %s",
            ptr(chan), gid(chan), channel_state_to_string(chan->state), int(chan->state),
            hex_str(chan->identity_digest, DIGEST_LEN));
}

void channel_remove_from_digest_map(channel_t *chan)
{
  zub_require(chan);
  zub_require(!zub_digest_is_zero(chan->identity_digest));
  channel_list_link_t &link = chan->next_with_same_id;
  if (link.prev) {
    if (link.next)
      link.next->next_with_same_id.prev = link.prev;
    *link.prev = link.next;
  }
  link.next = nullptr;
  link.prev = nullptr;

  channel_idmap_entry_s *ent = idmap_find(chan->identity_digest);
  if (ent) {
    if (!ent->channel_list) {
      HT_REMOVE(&channel_identity_map, ent);
      zub_free(ent);
    }
    log_debug(LD_CHANNEL,
              "Removed channel %p (global ID %lu) from identity map in state %s (%d) with "
              "digest %s",
              ptr(chan), gid(chan), channel_state_to_string(chan->state), int(chan->state),
              hex_str(chan->identity_digest, DIGEST_LEN));
  } else {
    log_warn(LD_BUG,
             "Trying to remove channel %p (global ID %lu) with digest %s from identity map, "
             "but couldn't find any with that digest",
             ptr(chan), gid(chan), hex_str(chan->identity_digest, DIGEST_LEN));
  }
}

void channel_clear_remote_end(channel_t *chan)
{
  zub_require(chan);
  log_debug(LD_CHANNEL, "Clearing remote endpoint identity on channel %p with global ID %lu",
            ptr(chan), gid(chan));
  if (chan->registered && !CHANNEL_CONDEMNED(chan) &&
      !zub_digest_is_zero(chan->identity_digest))
    channel_remove_from_digest_map(chan);
  memset(chan->identity_digest, 0, DIGEST_LEN);
}

// ---- Flags and times

int channel_is_bad_for_new_circs(channel_t *chan)
{
  zub_require(chan);
  return chan->is_bad_for_new_circs;
}

void channel_mark_bad_for_new_circs(channel_t *chan)
{
  zub_require(chan);
  chan->is_bad_for_new_circs = 1;
}

int channel_is_client(const channel_t *chan)
{
  zub_require(chan);
  return chan->is_client;
}

void channel_mark_client(channel_t *chan)
{
  zub_require(chan);
  chan->is_client = 1;
}

void channel_clear_client(channel_t *chan)
{
  zub_require(chan);
  chan->is_client = 0;
}

int channel_is_incoming(channel_t *chan)
{
  zub_require(chan);
  return chan->is_incoming;
}

void channel_mark_incoming(channel_t *chan)
{
  zub_require(chan);
  chan->is_incoming = 1;
}

int channel_is_outgoing(channel_t *chan)
{
  zub_require(chan);
  return !chan->is_incoming;
}

void channel_mark_outgoing(channel_t *chan)
{
  zub_require(chan);
  chan->is_incoming = 0;
}

int channel_is_local(channel_t *chan)
{
  zub_require(chan);
  return chan->is_local;
}

void channel_mark_local(channel_t *chan)
{
  zub_require(chan);
  chan->is_local = 1;
}

void channel_mark_remote(channel_t *chan)
{
  zub_require(chan);
  chan->is_local = 0;
}

void channel_timestamp_created(channel_t *chan)
{
  zub_require(chan);
  chan->timestamp_created = approx_time();
}

void channel_timestamp_active(channel_t *chan)
{
  zub_require(chan);
  monotime_coarse_get(&chan->timestamp_xfer);
  chan->timestamp_active = approx_time();
  monotime_zero(&chan->next_padding_time);
}

void channel_timestamp_recv(channel_t *chan)
{
  channel_timestamp_active(chan);
  chan->timestamp_recv = chan->timestamp_active;
}

void channel_timestamp_xmit(channel_t *chan)
{
  channel_timestamp_active(chan);
  chan->timestamp_xmit = chan->timestamp_active;
}

void channel_timestamp_client(channel_t *chan)
{
  zub_require(chan);
  chan->timestamp_client = approx_time();
}

time_t channel_when_created(channel_t *chan)
{
  zub_require(chan);
  return chan->timestamp_created;
}

time_t channel_when_last_client(channel_t *chan)
{
  zub_require(chan);
  return chan->timestamp_client;
}

time_t channel_when_last_xmit(channel_t *chan)
{
  zub_require(chan);
  return chan->timestamp_xmit;
}

int channel_num_circuits(const channel_t *chan)
{
  zub_require(chan);
  return int(chan->num_n_circuits + chan->num_p_circuits);
}

// ---- The transport's answers

const char *channel_describe_transport(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->describe_transport);
  return chan->describe_transport(chan);
}

void channel_dump_transport_statistics(channel_t *chan, int severity)
{
  zub_require(chan);
  if (chan->dumpstats)
    chan->dumpstats(chan, severity);
}

int channel_get_addr_if_possible(const channel_t *chan, zub_addr_t *addr_out)
{
  zub_require(chan);
  zub_require(addr_out);
  if (chan->get_remote_addr)
    return chan->get_remote_addr(chan, addr_out);
  return 0;
}

const char *channel_get_canonical_remote_descr(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->get_remote_descr);
  return chan->get_remote_descr(chan, 0);
}

const char *channel_get_actual_remote_descr(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->get_remote_descr);
  return chan->get_remote_descr(chan, REMOTE_DESCR_ACTUAL);
}

const char *channel_get_actual_remote_address(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->get_remote_descr);
  return chan->get_remote_descr(chan, REMOTE_DESCR_ACTUAL | REMOTE_DESCR_ADDR_ONLY);
}

int channel_has_queued_writes(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->has_queued_writes);
  return chan->has_queued_writes(chan);
}

int channel_is_canonical(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->is_canonical);
  return chan->is_canonical(chan, 0);
}

int channel_is_canonical_is_reliable(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->is_canonical);
  return chan->is_canonical(chan, 1);
}

int channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info)
{
  zub_require(chan);
  zub_require(chan->matches_extend_info);
  zub_require(extend_info);
  return chan->matches_extend_info(chan, extend_info);
}

int channel_matches_target_addr_for_extend(channel_t *chan, const zub_addr_t *target)
{
  zub_require(chan);
  zub_require(chan->matches_target);
  zub_require(target);
  return chan->matches_target(chan, target);
}

int channel_num_cells_writeable(channel_t *chan)
{
  zub_require(chan);
  zub_require(chan->num_cells_writeable);
  if (!CHANNEL_IS_OPEN(chan))
    return 0;
  const int result = chan->num_cells_writeable(chan);
  return result < 0 ? 0 : result;
}

// ---- Cells

void channel_set_cell_handlers(channel_t *chan, channel_cell_handler_fn_ptr cell_handler,
                               channel_var_cell_handler_fn_ptr var_cell_handler)
{
  zub_require(chan);
  zub_require(CHANNEL_CAN_HANDLE_CELLS(chan));
  log_debug(LD_CHANNEL, "Setting cell_handler callback for channel %p to %p", ptr(chan),
            reinterpret_cast<const void *>(cell_handler));
  chan->cell_handler = cell_handler;
  chan->var_cell_handler = var_cell_handler;
  chan->packed_relay_cell_handler = nullptr;
}

void channel_set_packed_relay_cell_handler(channel_t *chan,
                                           void (*handler)(channel_t *, packed_cell_t *))
{
  zub_require(chan);
  zub_require(CHANNEL_CAN_HANDLE_CELLS(chan));
  chan->packed_relay_cell_handler = handler;
}

channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan)
{
  zub_require(chan);
  return CHANNEL_CAN_HANDLE_CELLS(chan) ? chan->cell_handler : nullptr;
}

channel_var_cell_handler_fn_ptr channel_get_var_cell_handler(channel_t *chan)
{
  zub_require(chan);
  return CHANNEL_CAN_HANDLE_CELLS(chan) ? chan->var_cell_handler : nullptr;
}

int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell)
{
  const int ret = channel_write_packed_cell_unstamped(chan, cell);
  if (ret == 0)
    channel_timestamp_xmit(chan);
  return ret;
}

int channel_write_packed_cell_unstamped(channel_t *chan, packed_cell_t *cell)
{
  zub_require(chan);
  zub_require(cell);
  if (CHANNEL_IS_CLOSING(chan)) {
    log_debug(LD_CHANNEL, "Discarding %p on closing channel %p with global ID %lu", ptr(cell),
              ptr(chan), gid(chan));
    packed_cell_free(cell);
    return -1;
  }
  zub_require(CHANNEL_CAN_HANDLE_CELLS(chan));

  // The ID is free again once its DESTROY has left us, whether or not the
  // link takes it.
  circid_t circ_id;
  if (packed_cell_is_destroy(chan, cell, &circ_id))
    channel_note_destroy_not_pending(chan, circ_id);

  int ret = -1;
  if (CHANNEL_IS_OPEN(chan) && chan->write_packed_cell(chan, cell) >= 0) {
    ++chan->n_cells_xmitted;
    chan->n_bytes_xmitted += get_cell_network_size(chan->wide_circ_ids);
    ret = 0;
  }
  packed_cell_free(cell);
  return ret;
}

namespace {

void note_cell_received(channel_t *chan)
{
  channel_timestamp_recv(chan);
  ++chan->n_cells_recved;
  chan->n_bytes_recved += get_cell_network_size(chan->wide_circ_ids);
}

}  // namespace

void channel_process_cell(channel_t *chan, cell_t *cell)
{
  zub_require(chan);
  zub_require(CHANNEL_IS_CLOSING(chan) || CHANNEL_IS_MAINT(chan) || CHANNEL_IS_OPEN(chan));
  zub_require(cell);
  if (!chan->cell_handler)
    return;
  note_cell_received(chan);
  log_debug(LD_CHANNEL, "Processing incoming cell_t %p for channel %p (global ID %lu)", ptr(cell),
            ptr(chan), gid(chan));
  chan->cell_handler(chan, cell);
}

void channel_process_packed_relay_cell(channel_t *chan, packed_cell_t *cell)
{
  zub_require(chan);
  zub_require(CHANNEL_IS_CLOSING(chan) || CHANNEL_IS_MAINT(chan) || CHANNEL_IS_OPEN(chan));
  zub_require(cell);
  if (!chan->packed_relay_cell_handler) {
    cell_t host;
    cell_unpack(&host, cell->body, chan->wide_circ_ids);
    packed_cell_free(cell);
    channel_process_cell(chan, &host);
    return;
  }
  note_cell_received(chan);
  chan->packed_relay_cell_handler(chan, cell);
}

int channel_send_destroy(circid_t circ_id, channel_t *chan, int reason)
{
  zub_require(chan);
  if (circ_id == 0) {
    log_warn(LD_BUG,
             "Attempted to send a destroy cell for circID 0 on a channel %lu at %p in state %s "
             "(%d)",
             gid(chan), ptr(chan), channel_state_to_string(chan->state), int(chan->state));
    return 0;
  }
  if (CHANNEL_CONDEMNED(chan) || !chan->cmux) {
    log_warn(LD_BUG,
             "Someone called channel_send_destroy() for circID %u on a channel %lu at %p in "
             "state %s (%d)",
             unsigned(circ_id), gid(chan), ptr(chan), channel_state_to_string(chan->state),
             int(chan->state));
    return 0;
  }
  channel_note_destroy_pending(chan, circ_id);
  circuitmux_append_destroy_cell(chan, chan->cmux, circ_id, uint8_t(reason));
  log_debug(LD_OR, "Sending destroy (circID %u) on channel %p (global ID %lu)", unsigned(circ_id),
            ptr(chan), gid(chan));
  return 0;
}

int packed_cell_is_destroy(channel_t *chan, const packed_cell_t *packed_cell,
                           circid_t *circid_out)
{
  zub_require(circid_out);
  if (chan->wide_circ_ids) {
    if (packed_cell->body[4] == CELL_DESTROY) {
      *circid_out = get_uint32_be(packed_cell->body);
      return 1;
    }
  } else if (packed_cell->body[2] == CELL_DESTROY) {
    *circid_out = get_uint16_be(packed_cell->body);
    return 1;
  }
  return 0;
}

int channel_flush_some_cells(channel_t *chan, int num_cells)
{
  zub_require(chan);
  if (num_cells == 0 || !CHANNEL_IS_OPEN(chan) || !channel_more_to_flush(chan))
    return 0;
  int clamped = MAX_CELLS_TO_GET_FROM_CIRCUITS_FOR_UNLIMITED;
  if (num_cells > 0 && num_cells < clamped)
    clamped = num_cells;
  return hooks.channel_flush_from_first_active_circuit(chan, clamped);
}

int channel_more_to_flush(channel_t *chan)
{
  zub_require(chan);
  return chan->cmux && circuitmux_num_cells(chan->cmux) > 0;
}

void channel_notify_flushed(channel_t *chan)
{
  zub_require(chan);
  if (chan->dirreq_id != 0)
    geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED, DIRREQ_CHANNEL_BUFFER_FLUSHED);
}

void channel_set_circid_type(channel_t *chan, crypto_pk_t *identity_rcvd, int consider_identity)
{
  zub_require(chan);
  const int started_here = channel_is_outgoing(chan);
  if (!consider_identity) {
    chan->circ_id_type = started_here ? CIRC_ID_TYPE_HIGHER : CIRC_ID_TYPE_LOWER;
    return;
  }
  if (!identity_rcvd) {
    chan->circ_id_type = CIRC_ID_TYPE_NEITHER;
    return;
  }
  // The side with the smaller identity key takes the lower half.
  crypto_pk_t *our_identity = started_here ? channel_hooks()->get_tlsclient_identity_key()
                                           : channel_hooks()->get_server_identity_key();
  chan->circ_id_type =
      crypto_pk_cmp_keys(our_identity, identity_rcvd) < 0 ? CIRC_ID_TYPE_LOWER : CIRC_ID_TYPE_HIGHER;
}

void channel_do_open_actions(channel_t *chan)
{
  zub_require(chan);
  const time_t now = approx_time();
  const int close_origin_circuits = 0;

  if (channel_is_outgoing(chan)) {
    hooks.circuit_build_times_network_is_live(get_circuit_build_times_mutable());
    hooks.router_set_status(chan->identity_digest, 1);
  } else if (channel_is_client(chan)) {
    zub_addr_t remote_addr;
    if (channel_get_addr_if_possible(chan, &remote_addr)) {
      char *transport_name = nullptr;
      if (!chan->get_transport_name || chan->get_transport_name(chan, &transport_name) < 0)
        transport_name = nullptr;
      hooks.geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &remote_addr, transport_name, now);
      zub_free(transport_name);
      hooks.dos_new_client_conn(channel_tls_from_base(chan)->conn);
    }
  }

  const or_options_t *options = get_options();
  if (chan->padding_enabled || options->ConnectionPadding == 1) {
    const bool single_onion_no_padding =
        rend_allow_non_anonymous_connection(options) &&
        !networkstatus_get_param(nullptr, "nf_pad_single_onion", 1, 0, 1);
    if (options->ConnectionPadding == 0 || single_onion_no_padding)
      hooks.channelpadding_disable_padding_on_channel(chan);
    else if (options->ReducedConnectionPadding)
      hooks.channelpadding_reduce_padding_on_channel(chan);
  }

  hooks.circuit_n_chan_done(chan, 1, close_origin_circuits);
}

// ---- The statistics dump

void channel_dumpstats(int severity)
{
  if (!all_channels || smartlist_len(all_channels) == 0) {
    log_fn(severity, LD_GENERAL, "No channels to dump");
    return;
  }
  log_fn(severity, LD_GENERAL, "Dumping statistics about %d channels:",
         smartlist_len(all_channels));
  log_fn(severity, LD_GENERAL, "%d are active, and %d are done and waiting for cleanup",
         active_channels ? smartlist_len(active_channels) : 0,
         finished_channels ? smartlist_len(finished_channels) : 0);
  SMARTLIST_FOREACH_BEGIN (all_channels, channel_t *, chan) {
    channel_dump_statistics(chan, severity);
  } SMARTLIST_FOREACH_END(chan);
  log_fn(severity, LD_GENERAL, "Done spamming about channels now");
}

void channel_dump_statistics(channel_t *chan, int severity)
{
  zub_require(chan);
  const time_t now = approx_time();
  const unsigned long id = gid(chan);
  const auto ago = [now](time_t t) { return static_cast<unsigned long>(now - t); };
  const auto when = [](time_t t) { return static_cast<unsigned long>(t); };

  log_fn(severity, LD_GENERAL, "Channel %lu (at %p) with transport %s is in state %s (%d)", id,
         ptr(chan), channel_describe_transport(chan), channel_state_to_string(chan->state),
         int(chan->state));
  log_fn(severity, LD_GENERAL,
         " * Channel %lu was created at %lu (%lu seconds ago) and last active at %lu (%lu "
         "seconds ago)",
         id, when(chan->timestamp_created), ago(chan->timestamp_created),
         when(chan->timestamp_active), ago(chan->timestamp_active));

  if (zub_digest_is_zero(chan->identity_digest)) {
    log_fn(severity, LD_GENERAL,
           " * Channel %lu does not know the digest of the OR it is connected to", id);
  } else {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), chan->identity_digest, DIGEST_LEN);
    log_fn(severity, LD_GENERAL, " * Channel %lu says it is connected to an OR with digest %s",
           id, hex);
  }

  // Both descriptions come from one buffer, so the first is copied before
  // the second is asked for.
  char *actual = zub_strdup(channel_get_actual_remote_descr(chan));
  zub_addr_t remote_addr;
  if (channel_get_addr_if_possible(chan, &remote_addr)) {
    char *remote_addr_str = zub_addr_to_str_dup(&remote_addr);
    log_fn(severity, LD_GENERAL,
           " * Channel %lu says its remote address is %s, and gives a canonical description of "
           "\"%s\" and an actual description of \"%s\"",
           id, safe_str(remote_addr_str), safe_str(channel_get_canonical_remote_descr(chan)),
           safe_str(actual));
    zub_free(remote_addr_str);
  } else {
    log_fn(severity, LD_GENERAL,
           " * Channel %lu does not know its remote address, but gives a canonical description "
           "of \"%s\" and an actual description of \"%s\"",
           id, safe_str(channel_get_canonical_remote_descr(chan)), safe_str(actual));
  }
  zub_free(actual);

  log_fn(severity, LD_GENERAL, " * Channel %lu has these marks: %s %s %s %s %s %s", id,
         yes_no_mark(channel_is_bad_for_new_circs(chan), "bad_for_new_circs", "!bad_for_new_circs"),
         yes_no_mark(channel_is_canonical(chan), "canonical", "!canonical"),
         yes_no_mark(channel_is_canonical_is_reliable(chan), "is_canonical_is_reliable",
                     "!is_canonical_is_reliable"),
         yes_no_mark(channel_is_client(chan), "client", "!client"),
         yes_no_mark(channel_is_local(chan), "local", "!local"),
         yes_no_mark(channel_is_incoming(chan), "incoming", "outgoing"));

  log_fn(severity, LD_GENERAL, " * Channel %lu has %d active circuits out of %d in total", id,
         chan->cmux ? int(circuitmux_num_active_circuits(chan->cmux)) : 0,
         chan->cmux ? int(circuitmux_num_circuits(chan->cmux)) : 0);

  log_fn(severity, LD_GENERAL,
         " * Channel %lu was last used by a client at %lu (%lu seconds ago)", id,
         when(chan->timestamp_client), ago(chan->timestamp_client));
  log_fn(severity, LD_GENERAL, " * Channel %lu last received a cell at %lu (%lu seconds ago)", id,
         when(chan->timestamp_recv), ago(chan->timestamp_recv));
  log_fn(severity, LD_GENERAL,
         " * Channel %lu last transmitted a cell at %lu (%lu seconds ago)", id,
         when(chan->timestamp_xmit), ago(chan->timestamp_xmit));

  log_fn(severity, LD_GENERAL,
         " * Channel %lu has received %lu bytes in %lu cells and transmitted %lu bytes in %lu "
         "cells",
         id, static_cast<unsigned long>(chan->n_bytes_recved),
         static_cast<unsigned long>(chan->n_cells_recved),
         static_cast<unsigned long>(chan->n_bytes_xmitted),
         static_cast<unsigned long>(chan->n_cells_xmitted));

  if (now > chan->timestamp_created && chan->timestamp_created > 0) {
    const time_t age = now - chan->timestamp_created;
    dump_rates(chan, severity, age, chan->n_bytes_recved, chan->n_cells_recved, "received");
    dump_rates(chan, severity, age, chan->n_bytes_xmitted, chan->n_cells_xmitted, "transmitted");
  }

  channel_dump_transport_statistics(chan, severity);
}

