#pragma once
// The client side of previous-generation onion services, as the circuit
// layer reaches it.

struct extend_info_t;
struct rend_data_t;

// How an introduction point failed.
#define INTRO_POINT_FAILURE_GENERIC 0
#define INTRO_POINT_FAILURE_TIMEOUT 1
#define INTRO_POINT_FAILURE_UNREACHABLE 2

// An introduction circuit to `failed_intro` for the service of `rend_data`
// failed in the given way: the cached descriptor's point is flagged or
// dropped.
void rend_client_report_intro_point_failure(extend_info_t *failed_intro,
                                            const rend_data_t *rend_data,
                                            unsigned int failure_type);
