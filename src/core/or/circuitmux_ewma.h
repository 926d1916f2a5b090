#pragma once
// The EWMA circuit-priority policy, as options and consensus changes reach it.

struct networkstatus_t;
struct or_options_t;

// Re-reads the priority half-life from the options or the consensus
// parameter "CircuitPriorityHalflifeMsec"; `consensus` may be null.
void cmux_ewma_set_options(const or_options_t *options, const networkstatus_t *consensus);
