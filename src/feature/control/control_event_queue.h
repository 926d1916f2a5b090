#pragma once
// The controller event queue as the control protocol sees it: the protocol
// (feature/control, above the emitters) keeps the subscriptions, takes the
// queue on the main thread and writes it to the controllers.

#include <cstdint>

struct smartlist_t;

// One event waiting for delivery.
struct queued_event_t {
  uint16_t event;
  char *msg;  // the whole event text, CRLF-ended; owned
};
void queued_event_free_(queued_event_t *ev);

// Creates the list and its lock the first time; later calls create only a
// list freed since.
void control_events_init_queue(void);
// Whether a queue exists.
int control_events_queue_exists(void);
// The queued events in order (a list the caller owns), a fresh empty list in
// their place and no flush pending; null without a queue.
[[nodiscard]] smartlist_t *control_events_take_queue(void);
// Frees the queue and every event in it.
void control_events_free_queue(void);

// Raises (1) or lowers (0) this thread's guard: events raised while it is up
// are dropped, so delivering cannot queue more events.
void control_events_set_blocked(int blocked);

// The union of the open controllers' masks, kept here for the emitters.
uint64_t control_events_get_global_mask(void);
void control_events_set_global_mask(uint64_t mask);

// Whether the connection layer has log messages kept from controllers now.
int control_logging_is_disabled(void);
// Back to no suspension and no mask (shutdown).
void control_events_reset(void);
