#pragma once
// The protocol-run timing with the live consensus given (null: none), for
// the onion-service periods and for tests.

#include <ctime>

struct networkstatus_t;

int get_voting_interval_internal(const networkstatus_t *live);
time_t get_start_time_of_current_round_internal(const networkstatus_t *live);
time_t sr_state_get_start_time_of_current_protocol_run_internal(const networkstatus_t *live);
unsigned int sr_state_get_phase_duration_internal(const networkstatus_t *live);
unsigned int sr_state_get_protocol_run_duration_internal(const networkstatus_t *live);
