/*
 * Lets a caller run the directory choices against a consensus and a moment of its own choosing;
 * the structures are just declared ahead, since pointers are all these signatures need.
 */
#pragma once
// The directory choices with the consensus and the clock given.

#include <ctime>

#include "feature/hs_common/hs_hsdir.h"

struct networkstatus_t;

void hs_get_responsible_hsdirs_internal(const networkstatus_t *live,
                                        const ed25519_public_key_t *blinded_pk,
                                        uint64_t time_period_num, int use_second_hsdir_index,
                                        int for_fetching, smartlist_t *responsible_dirs);
routerstatus_t *hs_pick_hsdir_internal(smartlist_t *responsible_dirs, const char *req_key,
                                       time_t now);
