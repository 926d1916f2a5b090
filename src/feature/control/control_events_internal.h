#pragma once
// Tests watch the events the connection layer sends through the recorder of
// control_events_hooks(), called with each event's text.

#include "feature/control/control_events.h"
