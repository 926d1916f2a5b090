#pragma once
// Path bias: what each guard's circuits did, counted so that a guard that
// fails or tampers with too many of them can be noticed and dropped.

struct origin_circuit_t;

// The circuit is being closed with `reason`: counts how it ended. 0 lets
// the close go on; -1 means a probe was sent instead and the circuit must
// stay open until the probe's answer closes it.
int pathbias_check_close(origin_circuit_t *ocirc, int reason);
// A hop's handshake completed: 0, or -1 when the guard's record is
// disabled and the circuit must close.
int pathbias_count_build_attempt(origin_circuit_t *circ);
// The circuit was built through all its hops.
void pathbias_count_build_success(origin_circuit_t *circ);
