#include "core/or/channel_listener.h"

#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"

namespace {

smartlist_t *all_listeners = nullptr;
smartlist_t *active_listeners = nullptr;
smartlist_t *finished_listeners = nullptr;

smartlist_t *registry_list(smartlist_t *&list)
{
  if (!list)
    list = smartlist_new();
  return list;
}

unsigned long lid(const channel_listener_t *l)
{
  return static_cast<unsigned long>(l->global_identifier);
}

unsigned long cid(const channel_t *c)
{
  return static_cast<unsigned long>(c->global_identifier);
}

const void *ptr(const void *p)
{
  return p;
}

bool state_is_finished(channel_listener_state_t s)
{
  return s == CHANNEL_LISTENER_STATE_CLOSED || s == CHANNEL_LISTENER_STATE_ERROR;
}

bool state_is_condemned(channel_listener_state_t s)
{
  return s == CHANNEL_LISTENER_STATE_CLOSING || state_is_finished(s);
}

// Marks every channel still waiting on the listener for close and drops
// the queue.
void close_queued_channels(channel_listener_t *l)
{
  if (!l->incoming_list)
    return;
  SMARTLIST_FOREACH_BEGIN (l->incoming_list, channel_t *, chan) {
    channel_mark_for_close(chan);
  } SMARTLIST_FOREACH_END(chan);
  smartlist_free(l->incoming_list);
}

void force_free(channel_listener_t *l)
{
  if (!state_is_condemned(l->state))
    channel_listener_mark_for_close(l);
  log_debug(LD_CHANNEL, "Force-freeing channel_listener_t %lu at %p", lid(l), ptr(l));
  if (l->free_fn)
    l->free_fn(l);
  close_queued_channels(l);
  zub_free(l);
}

void free_list(smartlist_t *list, bool force)
{
  if (!list)
    return;
  while (smartlist_len(list) > 0) {
    auto *l = static_cast<channel_listener_t *>(smartlist_get(list, 0));
    log_debug(LD_CHANNEL, "Cleaning up channel listener %p (global ID %lu) in state %s (%d)",
              ptr(l), lid(l), channel_listener_state_to_string(l->state), int(l->state));
    smartlist_del_keeporder(list, 0);
    channel_listener_unregister(l);
    if (force)
      force_free(l);
    else
      channel_listener_free(l);
  }
}

}  // namespace

smartlist_t *channel_listener_all_listeners(void) { return registry_list(all_listeners); }
smartlist_t *channel_listener_active_listeners(void) { return registry_list(active_listeners); }
smartlist_t *channel_listener_finished_listeners(void)
{
  return registry_list(finished_listeners);
}

void channel_listener_register(channel_listener_t *l)
{
  zub_require(l);
  if (l->registered)
    return;
  log_debug(LD_CHANNEL, "Registering channel listener %p (ID %lu) in state %s (%d)", ptr(l),
            lid(l), channel_listener_state_to_string(l->state), int(l->state));
  smartlist_add(registry_list(all_listeners), l);
  if (state_is_finished(l->state)) {
    smartlist_add(registry_list(finished_listeners), l);
    mainloop_schedule_postloop_cleanup();
  } else {
    smartlist_add(registry_list(active_listeners), l);
  }
  l->registered = 1;
}

void channel_listener_unregister(channel_listener_t *l)
{
  zub_require(l);
  if (!l->registered)
    return;
  smartlist_remove_keeporder(
      registry_list(state_is_finished(l->state) ? finished_listeners : active_listeners), l);
  smartlist_remove_keeporder(registry_list(all_listeners), l);
  l->registered = 0;
}

int channel_listener_state_is_valid(channel_listener_state_t state)
{
  return state >= CHANNEL_LISTENER_STATE_CLOSED && state < CHANNEL_LISTENER_STATE_LAST;
}

int channel_listener_state_can_transition(channel_listener_state_t from,
                                          channel_listener_state_t to)
{
  switch (from) {
    case CHANNEL_LISTENER_STATE_CLOSED: return to == CHANNEL_LISTENER_STATE_LISTENING;
    case CHANNEL_LISTENER_STATE_LISTENING:
      return to == CHANNEL_LISTENER_STATE_CLOSING || to == CHANNEL_LISTENER_STATE_ERROR;
    case CHANNEL_LISTENER_STATE_CLOSING:
      return to == CHANNEL_LISTENER_STATE_CLOSED || to == CHANNEL_LISTENER_STATE_ERROR;
    default: return 0;
  }
}

const char *channel_listener_state_to_string(channel_listener_state_t state)
{
  switch (state) {
    case CHANNEL_LISTENER_STATE_CLOSED: return "closed";
    case CHANNEL_LISTENER_STATE_LISTENING: return "listening";
    case CHANNEL_LISTENER_STATE_CLOSING: return "closing";
    case CHANNEL_LISTENER_STATE_ERROR: return "channel listener error";
    default: return "unknown or invalid channel listener state";
  }
}

void channel_listener_change_state(channel_listener_t *l, channel_listener_state_t to_state)
{
  zub_require(l);
  const channel_listener_state_t from_state = l->state;
  zub_require(channel_listener_state_is_valid(from_state));
  zub_require(channel_listener_state_is_valid(to_state));
  zub_require(channel_listener_state_can_transition(from_state, to_state));
  if (state_is_condemned(to_state))
    zub_require(l->reason_for_closing != CHANNEL_LISTENER_NOT_CLOSING);
  log_debug(LD_CHANNEL,
            "Changing state of channel listener %p (global ID %lu) from \"%s\" to \"%s\"",
            ptr(l), lid(l), channel_listener_state_to_string(from_state),
            channel_listener_state_to_string(to_state));
  l->state = to_state;
  if (l->registered) {
    if (!state_is_finished(from_state) && state_is_finished(to_state)) {
      smartlist_remove_keeporder(registry_list(active_listeners), l);
      smartlist_add(registry_list(finished_listeners), l);
      mainloop_schedule_postloop_cleanup();
    } else if (state_is_finished(from_state) && !state_is_finished(to_state)) {
      smartlist_remove_keeporder(registry_list(finished_listeners), l);
      smartlist_add(registry_list(active_listeners), l);
    }
  }
  if (state_is_finished(to_state))
    zub_require(!l->incoming_list || smartlist_len(l->incoming_list) == 0);
}

void channel_listener_mark_for_close(channel_listener_t *l)
{
  zub_require(l);
  zub_require(l->close);
  if (state_is_condemned(l->state))
    return;
  log_debug(LD_CHANNEL, "Closing channel listener %p (global ID %lu) by request", ptr(l),
            lid(l));
  l->reason_for_closing = CHANNEL_LISTENER_CLOSE_REQUESTED;
  channel_listener_change_state(l, CHANNEL_LISTENER_STATE_CLOSING);
  l->close(l);
}

void channel_listener_free_(channel_listener_t *l)
{
  if (!l)
    return;
  log_debug(LD_CHANNEL, "Freeing channel_listener_t %lu at %p", lid(l), ptr(l));
  zub_require(state_is_finished(l->state));
  zub_require(!l->registered);
  if (l->free_fn)
    l->free_fn(l);
  // A finished listener has no queue left; this only guards the memory.
  smartlist_free(l->incoming_list);
  zub_free(l);
}

void channel_listener_queue_incoming(channel_listener_t *l, channel_t *incoming)
{
  zub_require(l);
  zub_require(l->state == CHANNEL_LISTENER_STATE_LISTENING);
  zub_require(incoming);
  log_debug(LD_CHANNEL,
            "Queueing incoming channel %p (global ID %lu) on channel listener %p (global ID "
            "%lu)",
            ptr(incoming), cid(incoming), ptr(l), lid(l));
  channel_listener_timestamp_accepted(l);
  ++l->n_accepted;
  if (l->listener && (!l->incoming_list || smartlist_len(l->incoming_list) == 0)) {
    l->listener(l, incoming);
    return;
  }
  smartlist_add(registry_list(l->incoming_list), incoming);
  if (l->listener)
    channel_listener_process_incoming(l);
}

void channel_listener_process_incoming(channel_listener_t *l)
{
  zub_require(l);
  zub_require(l->state == CHANNEL_LISTENER_STATE_LISTENING ||
              l->state == CHANNEL_LISTENER_STATE_CLOSING);
  zub_require(l->listener);
  log_debug(LD_CHANNEL,
            "Processing queue of incoming connections for channel listener %p (global ID %lu)",
            ptr(l), lid(l));
  if (!l->incoming_list)
    return;
  // Taken off first, so a callback that frees the listener's queue or
  // queues another channel never walks a list that changes under it.
  smartlist_t *queue = l->incoming_list;
  l->incoming_list = nullptr;
  SMARTLIST_FOREACH_BEGIN (queue, channel_t *, chan) {
    log_debug(LD_CHANNEL, "Handling incoming channel %p (%lu) for listener %p (%lu)", ptr(chan),
              cid(chan), ptr(l), lid(l));
    channel_mark_incoming(chan);
    l->listener(l, chan);
  } SMARTLIST_FOREACH_END(chan);
  smartlist_free(queue);
}

void channel_listener_set_listener_fn(channel_listener_t *l, channel_listener_fn_ptr fn)
{
  zub_require(l);
  zub_require(l->state == CHANNEL_LISTENER_STATE_LISTENING);
  log_debug(LD_CHANNEL,
            "Setting listener callback for channel listener %p (global ID %lu) to %p", ptr(l),
            lid(l), reinterpret_cast<const void *>(fn));
  l->listener = fn;
  if (fn)
    channel_listener_process_incoming(l);
}

void channel_listener_timestamp_created(channel_listener_t *l)
{
  zub_require(l);
  l->timestamp_created = approx_time();
}

void channel_listener_timestamp_active(channel_listener_t *l)
{
  zub_require(l);
  l->timestamp_active = approx_time();
}

void channel_listener_timestamp_accepted(channel_listener_t *l)
{
  zub_require(l);
  l->timestamp_active = l->timestamp_accepted = approx_time();
}

const char *channel_listener_describe_transport(channel_listener_t *l)
{
  zub_require(l);
  zub_require(l->describe_transport);
  return l->describe_transport(l);
}

void channel_listener_dump_transport_statistics(channel_listener_t *l, int severity)
{
  zub_require(l);
  if (l->dumpstats)
    l->dumpstats(l, severity);
}

void channel_listener_dumpstats(int severity)
{
  if (!all_listeners || smartlist_len(all_listeners) == 0) {
    log_fn(severity, LD_GENERAL, "No channel listeners to dump");
    return;
  }
  log_fn(severity, LD_GENERAL, "Dumping statistics about %d channel listeners:",
         smartlist_len(all_listeners));
  log_fn(severity, LD_GENERAL, "%d are active and %d are done and waiting for cleanup",
         active_listeners ? smartlist_len(active_listeners) : 0,
         finished_listeners ? smartlist_len(finished_listeners) : 0);
  SMARTLIST_FOREACH_BEGIN (all_listeners, channel_listener_t *, l) {
    channel_listener_dump_statistics(l, severity);
  } SMARTLIST_FOREACH_END(l);
  log_fn(severity, LD_GENERAL, "Done spamming about channel listeners now");
}

void channel_listener_dump_statistics(channel_listener_t *l, int severity)
{
  zub_require(l);
  const time_t now = approx_time();
  const auto ago = [now](time_t t) { return static_cast<unsigned long>(now - t); };
  const auto when = [](time_t t) { return static_cast<unsigned long>(t); };
  log_fn(severity, LD_GENERAL,
         "Channel listener %lu (at %p) with transport %s is in state %s (%d)", lid(l), ptr(l),
         channel_listener_describe_transport(l), channel_listener_state_to_string(l->state),
         int(l->state));
  log_fn(severity, LD_GENERAL,
         " * Channel listener %lu was created at %lu (%lu seconds ago) and last active at %lu "
         "(%lu seconds ago)",
         lid(l), when(l->timestamp_created), ago(l->timestamp_created),
         when(l->timestamp_active), ago(l->timestamp_active));
  log_fn(severity, LD_GENERAL,
         " * Channel listener %lu last accepted an incoming channel at %lu (%lu seconds ago) "
         "and has accepted %lu channels in total",
         lid(l), when(l->timestamp_accepted), ago(l->timestamp_accepted),
         static_cast<unsigned long>(l->n_accepted));
  if (l->timestamp_created > 0 && l->timestamp_created < now && l->n_accepted > 0) {
    const double rate = double(l->n_accepted) / double(now - l->timestamp_created);
    if (rate >= 1.0)
      log_fn(severity, LD_GENERAL,
             " * Channel listener %lu has averaged %f incoming channels per second", lid(l),
             rate);
    else
      log_fn(severity, LD_GENERAL,
             " * Channel listener %lu has averaged %f seconds between incoming channels",
             lid(l), 1.0 / rate);
  }
  channel_listener_dump_transport_statistics(l, severity);
}

void channel_listener_run_cleanup(void)
{
  if (!finished_listeners)
    return;
  while (smartlist_len(finished_listeners) > 0) {
    auto *l = static_cast<channel_listener_t *>(smartlist_get(finished_listeners, 0));
    smartlist_del_keeporder(finished_listeners, 0);
    channel_listener_unregister(l);
    channel_listener_free(l);
  }
}

void channel_listener_free_all(void)
{
  free_list(finished_listeners, false);
  free_list(active_listeners, true);
  free_list(all_listeners, true);
  smartlist_free(finished_listeners);
  smartlist_free(active_listeners);
  smartlist_free(all_listeners);
}
