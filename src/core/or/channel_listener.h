#pragma once
// Channel listeners: the transport-independent source of incoming
// channels. The transport queues each accepted channel on its listener;
// the listener hands it to one callback (the cell dispatcher's), keeping
// arrival order while no callback is installed.

#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"

struct channel_t;
struct channel_listener_t;
struct smartlist_t;

typedef enum channel_listener_state_t : int {
  CHANNEL_LISTENER_STATE_CLOSED = 0,
  CHANNEL_LISTENER_STATE_LISTENING,
  CHANNEL_LISTENER_STATE_CLOSING,
  CHANNEL_LISTENER_STATE_ERROR,
  CHANNEL_LISTENER_STATE_LAST,
} channel_listener_state_t;

typedef enum channel_listener_close_reason_t {
  CHANNEL_LISTENER_NOT_CLOSING = 0,
  CHANNEL_LISTENER_CLOSE_REQUESTED,
  CHANNEL_LISTENER_CLOSE_FROM_BELOW,
  CHANNEL_LISTENER_CLOSE_FOR_ERROR,
} channel_listener_close_reason_t;

typedef void (*channel_listener_fn_ptr)(channel_listener_t *listener, channel_t *chan);

struct channel_listener_t {
  channel_listener_state_t state;
  uint64_t global_identifier;  // from the channels' counter: never equal to a channel's
  unsigned registered : 1;
  channel_listener_close_reason_t reason_for_closing;
  time_t timestamp_created;
  time_t timestamp_active;
  void (*free_fn)(channel_listener_t *listener);  // optional
  void (*close)(channel_listener_t *listener);    // required to close by request
  const char *(*describe_transport)(channel_listener_t *listener);  // required
  void (*dumpstats)(channel_listener_t *listener, int severity);    // optional
  channel_listener_fn_ptr listener;
  smartlist_t *incoming_list;  // channels waiting for the callback, oldest first
  time_t timestamp_accepted;
  uint64_t n_accepted;
};

// Takes the next global identifier and stamps the creation time.
void channel_init_listener(channel_listener_t *listener);
void channel_listener_register(channel_listener_t *listener);
void channel_listener_unregister(channel_listener_t *listener);
// An allowed transition; anything else is fatal.
void channel_listener_change_state(channel_listener_t *listener,
                                   channel_listener_state_t to_state);
int channel_listener_state_is_valid(channel_listener_state_t state);
int channel_listener_state_can_transition(channel_listener_state_t from,
                                          channel_listener_state_t to);
const char *channel_listener_state_to_string(channel_listener_state_t state);
// Asks the transport to close; repeated requests are ignored.
void channel_listener_mark_for_close(channel_listener_t *listener);
// Releases a finished, unregistered listener; null is ignored.
void channel_listener_free_(channel_listener_t *listener);
#define channel_listener_free(l) FREE_AND_NULL(channel_listener_free_, (l))
// A new incoming channel for the callback, or for the queue until there is
// one.
void channel_listener_queue_incoming(channel_listener_t *listener, channel_t *incoming);
void channel_listener_process_incoming(channel_listener_t *listener);
void channel_listener_set_listener_fn(channel_listener_t *listener, channel_listener_fn_ptr fn);
void channel_listener_timestamp_created(channel_listener_t *listener);
void channel_listener_timestamp_active(channel_listener_t *listener);
void channel_listener_timestamp_accepted(channel_listener_t *listener);
const char *channel_listener_describe_transport(channel_listener_t *listener);
void channel_listener_dump_transport_statistics(channel_listener_t *listener, int severity);
// The statistics dump of every registered listener, and of one.
void channel_listener_dumpstats(int severity);
void channel_listener_dump_statistics(channel_listener_t *listener, int severity);
// Frees the listeners that have finished closing.
void channel_listener_run_cleanup(void);
// At shutdown: frees every listener, closing live ones first.
void channel_listener_free_all(void);

// The registry's lists, for tests; created empty on first use.
smartlist_t *channel_listener_all_listeners(void);
smartlist_t *channel_listener_active_listeners(void);
smartlist_t *channel_listener_finished_listeners(void);
