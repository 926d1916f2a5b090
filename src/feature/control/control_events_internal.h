#pragma once
// Tests watch the events the connection layer sends through a recorder,
// called with each event's text.

#include "lib/log/hook.h"

struct control_events_hooks_t {
  // Unset, events go nowhere.
  zub_hook<void(const char *event_text)> recorder;
};
control_events_hooks_t *control_events_hooks(void);
void control_events_hooks_reset(void);
