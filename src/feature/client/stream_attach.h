#pragma once
// What a client stream whose destination is known becomes: its address
// rewritten through the address map, answered at once, refused, or put on
// the list of streams waiting for a circuit.

#include <cstdint>

struct crypt_path_t;
struct entry_connection_t;
struct origin_circuit_t;

typedef enum hostname_type_t {
  NORMAL_HOSTNAME = 0,
  ONION_V2_HOSTNAME = 1,
  ONION_V3_HOSTNAME = 2,
  EXIT_HOSTNAME = 3,
  BAD_HOSTNAME = 4,
} hostname_type_t;

// Classifies a rewritten address, changing it in place: ".exit" is cut
// off; an onion address keeps only its service label (sub-domains and
// ".onion" dropped).
hostname_type_t parse_extended_hostname(char *address);

// Warns of, or refuses (closing the stream), a port listed in
// WarnPlaintextPorts or RejectPlaintextPorts. 0, or -1 when closed.
int consider_plaintext_ports(entry_connection_t *conn, uint16_t port);

// The whole decision for a stream (attached to `circ` at `cpath` when a
// controller gives one): 0 when it waits, is attached or was answered, -1
// when it was refused (and closed).
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                               crypt_path_t *cpath);
