#pragma once
// The EWMA circuit-selection policy of the circuit multiplexer: every
// attached circuit keeps a count of the cells it sent that decays
// exponentially with time, and the active circuit with the smallest count
// sends next, so quiet circuits overtake bulk transfers on one channel.

#include "core/or/circuitmux.h"

struct networkstatus_t;
struct or_options_t;

// The policy every channel installs in its multiplexer.
extern const circuitmux_policy_t ewma_policy;

// Re-reads the half-life from the options ("CircuitPriorityHalflife") or,
// when unset there, the consensus parameter "CircuitPriorityHalflifeMsec";
// either argument may be null.
void cmux_ewma_set_options(const or_options_t *options, const networkstatus_t *consensus);
// At shutdown: the next use starts a fresh tick origin.
void circuitmux_ewma_free_all(void);
