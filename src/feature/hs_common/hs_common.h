#pragma once
// The onion-service time periods and directory-ring positions the node list
// needs. The onion-service subsystem owns the real schedule; until it is
// built a period is one day since the epoch, a consensus is never between a
// new period and its shared random value, and a missing value is all zero.

#include <cstdint>
#include <ctime>

struct ed25519_public_key_t;
struct networkstatus_t;

// `now` 0 means the current time.
uint64_t hs_get_time_period_num(time_t now);
uint64_t hs_get_next_time_period_num(time_t now);
uint64_t hs_get_previous_time_period_num(time_t now);
// Whether the consensus lies between the start of a new time period and
// the next shared random value.
int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus, time_t now);
// New 32-byte values the caller frees with zub_free; the consensus's
// current (previous) shared random value, else (also for a null
// consensus) all zero.
[[nodiscard]] uint8_t *hs_get_current_srv(uint64_t time_period_num, const networkstatus_t *ns);
[[nodiscard]] uint8_t *hs_get_previous_srv(uint64_t time_period_num, const networkstatus_t *ns);
// The relay's 32-byte position on the directory ring for that value and
// period.
void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                          uint64_t period_num, uint8_t *hsdir_index_out);

// The length of a current-generation onion address label.
#define HS_SERVICE_ADDR_LEN_BASE32 56
// Whether `address` (the label alone, no ".onion") is a well-formed
// current-generation onion address: 56 base32 characters holding a valid
// Ed25519 key, its checksum and version 3.
int hs_address_is_valid(const char *address);
