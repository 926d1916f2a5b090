#pragma once
// The client side of previous-generation onion services, as the circuit
// layer reaches it.

#include "feature/hs/hs_cache.h"

struct extend_info_t;
struct rend_data_t;

// An introduction circuit to `failed_intro` for the service of `rend_data`
// failed in the given way (rend_intro_point_failure_t): the cached descriptor's point is flagged or
// dropped.
void rend_client_report_intro_point_failure(extend_info_t *failed_intro,
                                            const rend_data_t *rend_data,
                                            unsigned int failure_type);

// A descriptor of the service `query` arrived: streams waiting for it go
// on. Nothing waits until the client exists.
void rend_client_desc_trynow(const char *query);
// A descriptor fetch for `rend_query` ended without one: asks another
// directory. Nothing is fetched until the client exists.
void rend_client_refetch_v2_renddesc(rend_data_t *rend_query);

struct or_options_t;
// The version-2 client authorization lines (HidServAuth). 0 or -1 after
// logging; until the version-2 client exists they are not read, and
// nothing is refused.
int rend_parse_service_authorization(const or_options_t *options, int validate_only);
