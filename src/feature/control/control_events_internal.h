#pragma once
// Tests watch the events the connection layer sends through a recorder,
// called with each event's text.

typedef void (*control_event_recorder_t)(const char *event_text);
void control_events_set_recorder_for_testing(control_event_recorder_t recorder);
