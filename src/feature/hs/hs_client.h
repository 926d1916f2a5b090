#pragma once
// The client side of onion services.

// Directory information changed: pending descriptor fetches may be retried.
// Nothing to do until the client exists.
void hs_client_dir_info_changed(void);

struct origin_circuit_t;
// An introduction or rendezvous circuit of the client opened. Nothing
// launches one until the client exists; idle expiry closes any that opens.
void hs_client_circuit_has_opened(origin_circuit_t *circ);
