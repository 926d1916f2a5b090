#pragma once
// What client stream requests, their retries and the exits' answers ask of
// the client layer above the streams: the address map's failure counts and
// TrackHostExits mappings, the plaintext-port rules, path bias and the
// directory client. Wired at start-up; tests put recorders in the members.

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
  // Path bias: a stream left the circuit to be retried elsewhere, and the
  // text of a circuit's path state. Optional until path bias is wired:
  // unset, nothing is rolled back and the state reads as "none".
  zub_hook<void(origin_circuit_t *circ)> pathbias_mark_use_rollback;
  zub_hook<const char *(int state)> pathbias_state_to_string;
  // Whether a directory request of this kind must travel anonymously.
  // Optional until the directory client is wired: unset, a stream that
  // asked for a one-hop circuit is taken to be a direct request.
  zub_hook<int(uint8_t dir_purpose, uint8_t router_purpose, const char *resource)>
      purpose_needs_anonymity;
};
connection_ap_request_hooks_t *connection_ap_request_hooks(void);
void connection_ap_request_hooks_reset(void);
