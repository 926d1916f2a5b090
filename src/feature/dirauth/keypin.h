#pragma once
// The authority's pins of relay identities: which Ed25519 identity key goes
// with which RSA identity (its 20-byte digest), kept in memory and in an
// append-only journal that start-up reads back. Main thread only.

#include <cstdint>

// Results of the checks.
#define KEYPIN_FOUND 0          // both keys are pinned to each other
#define KEYPIN_ADDED 1          // a new pair, now pinned
#define KEYPIN_MISMATCH (-1)    // either key is pinned to another partner
#define KEYPIN_NOT_FOUND (-2)   // the pair (or the RSA identity) has no pin

// Checks the pair and pins it when it is new. With `replace_existing_entry`
// a pair that contradicts older pins replaces them (KEYPIN_ADDED) instead
// of being refused.
int keypin_check_and_add(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key,
                         int replace_existing_entry);
// Checks the pair without pinning it: FOUND, MISMATCH or NOT_FOUND.
int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key);
// MISMATCH when the RSA identity has any pin, else NOT_FOUND.
int keypin_check_lone_rsa(const uint8_t *rsa_id_digest);

// Loads the journal at `fname`: 0 (also for a missing or empty file), or -1
// when it exists but cannot be read.
int keypin_load_journal(const char *fname);
// Opens the journal at `fname` for the new pins of this run: 0, or -1 with
// nothing open.
int keypin_open_journal(const char *fname);
// Closes the journal when open.
void keypin_close_journal(void);
// Forgets every pin.
void keypin_clear(void);
