#include "core/or/scheduler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitmux.h"
#include "core/or/or_connection_st.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"

namespace {

scheduler_t *the_scheduler = nullptr;
smartlist_t *channels_pending = nullptr;
mainloop_event_t *run_sched_ev = nullptr;
int have_logged_kist_suddenly_disabled = 0;
// Set while a list with nothing usable keeps the scheduler in force.
int have_warned_no_usable_scheduler = 0;

constexpr ptrdiff_t HEAP_INDEX_OFFSET = offsetof(channel_t, sched_heap_idx);

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

const char *get_scheduler_type_string(scheduler_types_t type)
{
  switch (type) {
    case SCHEDULER_VANILLA:
      return "Vanilla";
    case SCHEDULER_KIST:
      return "KIST";
    case SCHEDULER_KIST_LITE:
      return "KISTLite";
    default:
      return "(N/A)";
  }
}

void scheduler_evt_callback(mainloop_event_t *, void *)
{
  log_debug(LD_SCHED, "Scheduler event callback called");
  zub_require(the_scheduler);
  zub_require(the_scheduler->run);
  zub_require(the_scheduler->schedule);
  the_scheduler->run();
  the_scheduler->schedule();
}

// The first usable implementation in the Schedulers list, or null.
scheduler_t *choose_from_list(void)
{
  smartlist_t *types = get_options()->SchedulerTypes_;
  if (!types)
    return nullptr;
  SMARTLIST_FOREACH_BEGIN (types, const int *, type) {
    switch (*type) {
      case SCHEDULER_VANILLA:
        return get_vanilla_scheduler();
      case SCHEDULER_KIST:
        if (!scheduler_can_use_kist()) {
          if (!have_logged_kist_suddenly_disabled) {
            have_logged_kist_suddenly_disabled = 1;
            log_notice(LD_SCHED,
                       "Scheduler type KIST has been disabled by the consensus or no kernel "
                       "support.");
          }
          break;
        }
        have_logged_kist_suddenly_disabled = 0;
        scheduler_kist_set_full_mode();
        return get_kist_scheduler();
      case SCHEDULER_KIST_LITE:
        // A build without the KIST record skips its lite mode too.
        if (!get_kist_scheduler())
          break;
        scheduler_kist_set_lite_mode();
        return get_kist_scheduler();
      default:
        zub_require_unreached();
    }
  } SMARTLIST_FOREACH_END(type);
  return nullptr;
}

// Puts the chosen implementation in force. At start-up a list with nothing
// usable ends the process; later the implementation in force stays (the
// consensus may turn KIST off under a list naming only KIST).
void set_scheduler(void)
{
  const scheduler_types_t old_type = the_scheduler ? the_scheduler->type : SCHEDULER_NONE;
  scheduler_t *new_scheduler = choose_from_list();
  if (!new_scheduler) {
    if (!the_scheduler) {
      log_err(LD_SCHED,
              "Zub was unable to select a scheduler type. Please make sure Schedulers is "
              "correctly configured with what Zub does support.");
      exit(1);
    }
    if (!have_warned_no_usable_scheduler) {
      have_warned_no_usable_scheduler = 1;
      log_warn(LD_SCHED,
               "None of the scheduler types in Schedulers can be used now. Keeping the %s "
               "scheduler.",
               get_scheduler_type_string(the_scheduler->type));
    }
    return;
  }
  have_warned_no_usable_scheduler = 0;
  if (new_scheduler != the_scheduler) {
    if (the_scheduler && the_scheduler->free_all)
      the_scheduler->free_all();
    the_scheduler = new_scheduler;
    if (the_scheduler->init)
      the_scheduler->init();
  }
  if (the_scheduler->type != old_type)
    log_info(LD_CONFIG, "Scheduler type %s has been enabled.",
             get_scheduler_type_string(the_scheduler->type));
}

// Pushes a channel on the heap and has the scheduler arranged to run.
void make_pending(channel_t *chan)
{
  scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
  if (zub_bug_if(chan->sched_heap_idx != -1))
    scheduler_bug_occurred(chan);
  else
    smartlist_pqueue_add(channels_pending, scheduler_compare_channels, HEAP_INDEX_OFFSET, chan);
  the_scheduler->schedule();
}

}  // namespace

const char *get_scheduler_state_string(int scheduler_state)
{
  switch (scheduler_state) {
    case SCHED_CHAN_IDLE:
      return "IDLE";
    case SCHED_CHAN_WAITING_FOR_CELLS:
      return "WAITING_FOR_CELLS";
    case SCHED_CHAN_WAITING_TO_WRITE:
      return "WAITING_TO_WRITE";
    case SCHED_CHAN_PENDING:
      return "PENDING";
    default:
      return "(invalid)";
  }
}

void scheduler_set_channel_state(channel_t *chan, int new_state)
{
  log_debug(LD_SCHED, "chan %lu changed from scheduler state %s to %s", gid(chan),
            get_scheduler_state_string(chan->scheduler_state),
            get_scheduler_state_string(new_state));
  chan->scheduler_state = static_cast<channel_scheduler_state_t>(new_state);
}

smartlist_t *get_channels_pending(void)
{
  return channels_pending;
}

int scheduler_compare_channels(const void *c1_v, const void *c2_v)
{
  zub_require(c1_v);
  zub_require(c2_v);
  const auto *c1 = static_cast<const channel_t *>(c1_v);
  const auto *c2 = static_cast<const channel_t *>(c2_v);
  if (c1 == c2)
    return 0;
  const circuitmux_policy_t *p1 = circuitmux_get_policy(c1->cmux);
  const circuitmux_policy_t *p2 = circuitmux_get_policy(c2->cmux);
  if (p1 == p2)
    return circuitmux_compare_muxes(c1->cmux, c2->cmux);
  return reinterpret_cast<uintptr_t>(p1) < reinterpret_cast<uintptr_t>(p2) ? -1 : 1;
}

void scheduler_ev_add(const struct timeval *next_run)
{
  zub_require(run_sched_ev);
  zub_require(next_run);
  if (zub_bug_if(mainloop_event_schedule(run_sched_ev, next_run) < 0))
    log_warn(LD_SCHED, "Adding to libevent failed. Next run time was set to: %ld.%06ld",
             long(next_run->tv_sec), long(next_run->tv_usec));
}

void scheduler_ev_active(void)
{
  zub_require(run_sched_ev);
  mainloop_event_activate(run_sched_ev);
}

void scheduler_bug_occurred(const channel_t *chan)
{
  char buf[128];
  if (chan) {
    size_t outbuf_len = 0;
    const channel_tls_t *tls = channel_tls_from_base(const_cast<channel_t *>(chan));
    if (tls && tls->conn)
      outbuf_len = connection_get_outbuf_len(&tls->conn->base_);
    zub_snprintf(buf, sizeof(buf),
                 "Channel %lu in state %s and scheduler state %s. Num cells on cmux: %d. "
                 "Connection outbuf len: %lu.",
                 gid(chan), channel_state_to_string(chan->state),
                 get_scheduler_state_string(chan->scheduler_state),
                 int(circuitmux_num_cells(chan->cmux)), static_cast<unsigned long>(outbuf_len));
  }
  static ratelim_t rlimit = RATELIM_INIT(60);
  log_fn_ratelim(&rlimit, LOG_WARN, LD_BUG, "%s Num pending channels: %d. Channel in pending list: %s.",
                 chan ? buf : "No channel in bug context.",
                 channels_pending ? smartlist_len(channels_pending) : 0,
                 chan && chan->sched_heap_idx != -1 ? "yes" : "no");
}

void scheduler_init(void)
{
  log_debug(LD_SCHED, "Initting scheduler");
  if (zub_bug_if_once(run_sched_ev)) {
    log_warn(LD_SCHED,
             "We should not already have a libevent scheduler event.I'll clean the old one up, "
             "but this is odd.");
    mainloop_event_free(run_sched_ev);
  }
  run_sched_ev = mainloop_event_new(scheduler_evt_callback, nullptr);
  smartlist_free(channels_pending);
  channels_pending = smartlist_new();
  set_scheduler();
}

void scheduler_conf_changed(void)
{
  if (!channels_pending)
    return;
  set_scheduler();
  if (the_scheduler->on_new_options)
    the_scheduler->on_new_options();
}

void scheduler_notify_networkstatus_changed(void)
{
  if (!channels_pending)
    return;
  set_scheduler();
  if (the_scheduler->on_new_consensus)
    the_scheduler->on_new_consensus();
}

void scheduler_free_all(void)
{
  log_debug(LD_SCHED, "Shutting down scheduler");
  mainloop_event_free(run_sched_ev);
  if (channels_pending) {
    // The channels stay; only their place in the heap goes.
    SMARTLIST_FOREACH(channels_pending, channel_t *, chan, chan->sched_heap_idx = -1);
    smartlist_free(channels_pending);
  }
  if (the_scheduler && the_scheduler->free_all)
    the_scheduler->free_all();
  the_scheduler = nullptr;
  have_warned_no_usable_scheduler = 0;
}

void scheduler_channel_has_waiting_cells(channel_t *chan)
{
  if (zub_bug_if_once(!chan) || zub_bug_if_once(!channels_pending))
    return;
  if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS) {
    log_debug(LD_SCHED,
              "Channel %lu at %p went from waiting_for_cells to pending", gid(chan),
              static_cast<void *>(chan));
    make_pending(chan);
  } else if (chan->scheduler_state == SCHED_CHAN_IDLE) {
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
  }
}

void scheduler_channel_wants_writes(channel_t *chan)
{
  if (zub_bug_if_once(!chan) || zub_bug_if_once(!channels_pending))
    return;
  if (chan->scheduler_state == SCHED_CHAN_WAITING_TO_WRITE) {
    log_debug(LD_SCHED, "Channel %lu at %p went from waiting_to_write to pending", gid(chan),
              static_cast<void *>(chan));
    make_pending(chan);
  } else if (chan->scheduler_state == SCHED_CHAN_IDLE) {
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
  }
}

void scheduler_channel_doesnt_want_writes(channel_t *chan)
{
  if (zub_bug_if_once(!chan) || zub_bug_if_once(!channels_pending))
    return;
  if (chan->scheduler_state == SCHED_CHAN_PENDING) {
    if (chan->sched_heap_idx != -1)
      smartlist_pqueue_remove(channels_pending, scheduler_compare_channels, HEAP_INDEX_OFFSET,
                              chan);
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
  } else if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS) {
    scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
  }
}

void scheduler_release_channel(channel_t *chan)
{
  if (zub_bug_if_once(!chan) || zub_bug_if_once(!channels_pending))
    return;
  if (chan->sched_heap_idx != -1)
    smartlist_pqueue_remove(channels_pending, scheduler_compare_channels, HEAP_INDEX_OFFSET, chan);
  if (the_scheduler && the_scheduler->on_channel_free)
    the_scheduler->on_channel_free(chan);
  scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
}
