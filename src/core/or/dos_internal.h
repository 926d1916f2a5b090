#pragma once
// The defences' counters since start-up, which the heartbeat reports; tests
// reach them to start from none.

#include <cstdint>

extern uint64_t cc_num_rejected_cells;
extern uint32_t cc_num_marked_addrs;
extern uint64_t conn_num_addr_rejected;
extern uint64_t num_single_hop_client_refused;
