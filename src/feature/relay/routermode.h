#pragma once
// The roles an option set gives this process, read from the options alone.

struct or_options_t;

// 1 when the process relays: an ORPort is configured and ClientOnly is off.
int server_mode(const or_options_t *options);
// 1 in server mode when the relay is not a bridge.
int public_server_mode(const or_options_t *options);
// 1 when the process answers directory requests: a DirPort, or a relay
// that caches directory data.
int dir_server_mode(const or_options_t *options);
// 1 when a bridge records its clients' countries.
int should_record_bridge_info(const or_options_t *options);
