#pragma once
// The libevent log hook, exposed for tests.
void libevent_logging_callback(int severity, const char *msg);
