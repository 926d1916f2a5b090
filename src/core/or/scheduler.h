#pragma once
// The cell scheduler: a channel whose circuits have cells waiting and whose
// lower layer can take more is PENDING, in one heap that a main-loop event
// drains through the implementation in force (KIST or Vanilla), chosen from
// the Schedulers option.

#include <sys/time.h>

struct channel_t;
struct smartlist_t;

typedef enum scheduler_types_t {
  SCHEDULER_NONE = -1,
  SCHEDULER_VANILLA = 1,
  SCHEDULER_KIST = 2,
  SCHEDULER_KIST_LITE = 3,
} scheduler_types_t;

// One implementation. schedule and run are required; the rest may be
// null.
struct scheduler_t {
  scheduler_types_t type;
  // When it becomes the one in force, and when it stops being it (and at
  // shutdown).
  void (*init)(void);
  void (*free_all)(void);
  // Arranges for run to be called when there is work.
  void (*schedule)(void);
  // Drains the pending heap.
  void (*run)(void);
  void (*on_new_consensus)(void);
  // The channel leaves scheduling: forget what is kept about it.
  void (*on_channel_free)(const channel_t *chan);
  void (*on_new_options)(void);
};

// Once, when the event library is first set up: creates the event and the
// heap and chooses the implementation. A Schedulers list with nothing usable
// ends the process (status 1).
void scheduler_init(void);
// After every application of options; after a new consensus. Either may
// switch implementation; with nothing usable in the list the one in force
// stays. Nothing happens before scheduler_init.
void scheduler_conf_changed(void);
void scheduler_notify_networkstatus_changed(void);
// At shutdown.
void scheduler_free_all(void);

// The events of a channel's scheduler state.
void scheduler_channel_has_waiting_cells(channel_t *chan);
void scheduler_channel_wants_writes(channel_t *chan);
void scheduler_channel_doesnt_want_writes(channel_t *chan);
// The channel is closing or being freed: the scheduler forgets it.
void scheduler_release_channel(channel_t *chan);

// For the implementations: the pending heap (null before scheduler_init),
// a channel's state, the event, the heap order, and the shared report of an
// inconsistency (`chan` may be null).
smartlist_t *get_channels_pending(void);
void scheduler_set_channel_state(channel_t *chan, int new_state);
// Arms the event to fire after `next_run`.
void scheduler_ev_add(const struct timeval *next_run);
// Makes the event fire as soon as the loop allows.
void scheduler_ev_active(void);
int scheduler_compare_channels(const void *c1_v, const void *c2_v);
void scheduler_bug_occurred(const channel_t *chan);
const char *get_scheduler_state_string(int scheduler_state);

// The implementations.
scheduler_t *get_vanilla_scheduler(void);
// One record for both KIST modes; its type says which is set.
scheduler_t *get_kist_scheduler(void);
// Whether the kernel-informed mode may be used now.
int scheduler_can_use_kist(void);
void scheduler_kist_set_full_mode(void);
void scheduler_kist_set_lite_mode(void);
