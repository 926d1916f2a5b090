#pragma once
// Groups the entries of a round's votes by relay identity: a relay is kept
// when more than half of all authorities list it, preferring the (RSA,
// Ed25519) pair a majority agrees on. Lives inside one consensus
// computation.

#include "lib/malloc/malloc.h"

struct networkstatus_t;
struct vote_routerstatus_t;
struct dircollator_t;

// A collator for `n_votes` votes out of `n_authorities`.
[[nodiscard]] dircollator_t *dircollator_new(int n_votes, int n_authorities);
void dircollator_free_(dircollator_t *dc);
#define dircollator_free(dc) FREE_AND_NULL(dircollator_free_, (dc))
// Adds every entry of the next vote; votes are numbered in the order added.
void dircollator_add_vote(dircollator_t *dc, networkstatus_t *v);
// Decides the relays; once.
void dircollator_collate(dircollator_t *dc, int consensus_method);
// After collation: the number of kept relays.
int dircollator_n_routers(dircollator_t *dc);
// After collation: the idx-th kept relay (in identity order) as one slot per
// vote, null where that vote has no entry for it. The collator owns it.
vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc, int idx);
