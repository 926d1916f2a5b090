#pragma once
// Shared random values as every node reads them from a consensus, their
// text form, and the timing of the authorities' protocol run that the
// onion-service time periods follow.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"

#define SR_SRV_VALUE_LEN 32
// Padded base64 of a value: 44 characters.
#define SR_SRV_VALUE_BASE64_LEN 44
// Voting rounds in one protocol run, and in each of its two phases.
#define SR_PROTOCOL_RUN_ROUNDS 24
#define SR_PHASE_ROUNDS 12

struct sr_srv_t {
  uint64_t num_reveals;
  uint8_t value[SR_SRV_VALUE_LEN];
};

struct networkstatus_t;
struct smartlist_t;

// From the arguments of a value line (reveal count, 44-character value): a
// new value the caller frees with zub_free, or null.
[[nodiscard]] sr_srv_t *sr_parse_srv(const smartlist_t *args);

// The current (previous) value of `ns`, or of the live consensus when `ns`
// is null; null when there is none (no live consensus is a bug report).
// The value belongs to the consensus.
const sr_srv_t *sr_get_current(const networkstatus_t *ns);
const sr_srv_t *sr_get_previous(const networkstatus_t *ns);

// Writes the 44-character text of the value and a NUL; dst_len must be at
// least SR_SRV_VALUE_BASE64_LEN + 1.
void sr_srv_encode(char *dst, size_t dst_len, const sr_srv_t *srv);
// New strings the caller frees: the text of `srv`; the text of the latest
// consensus's current (previous) value, live or not, or "" without one.
[[nodiscard]] char *srv_to_control_string(const sr_srv_t *srv);
[[nodiscard]] char *sr_get_current_for_control(void);
[[nodiscard]] char *sr_get_previous_for_control(void);

// The voting interval I in seconds: that of the live consensus, else the
// V3AuthVotingInterval option.
int get_voting_interval(void);
// The start of the current voting round, from the voting schedule.
time_t get_start_time_of_current_round(void);
// Where the current (previous) protocol run of 24 rounds started.
time_t sr_state_get_start_time_of_current_protocol_run(void);
time_t sr_state_get_start_time_of_previous_protocol_run(void);
// 12 × I and 24 × I.
unsigned int sr_state_get_phase_duration(void);
unsigned int sr_state_get_protocol_run_duration(void);
