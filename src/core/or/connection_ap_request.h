#pragma once
// What client stream requests, their retries and the exits' answers ask of
// the client layer above the streams: the address map's failure counts and
// TrackHostExits mappings, the plaintext-port rules and path bias. Wired at
// start-up; tests put recorders in the members.

#include <cstdint>

#include "lib/log/hook.h"

struct entry_connection_t;
struct origin_circuit_t;

struct connection_ap_request_hooks_t {
  // Failures counted for a destination across exits: the new count.
  zub_hook<int(const char *address)> client_dns_incr_failures;
  zub_hook<void(const char *address)> client_dns_clear_failures;
  // Forgets every TrackHostExits mapping towards the exit named.
  zub_hook<void(const char *exitname)> clear_trackexithost_mappings;
  // The plaintext-port rules for a stream's port: 0, or -1 when it was
  // closed.
  zub_hook<int(entry_connection_t *conn, uint16_t port)> consider_plaintext_ports;
  // The text of a circuit's path-bias state, for the late-stream warning.
  zub_hook<const char *(int state)> pathbias_state_to_string;
};
connection_ap_request_hooks_t *connection_ap_request_hooks(void);
void connection_ap_request_hooks_reset(void);
