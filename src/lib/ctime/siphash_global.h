#pragma once
// The process-wide SipHash key under which every hash-table key is hashed,
// so that peers cannot predict table layouts. Crypto start-up sets it from
// the strong random generator before any table is used.

#include "ext/csiphash/siphash.h"

// Copies the key. Setting it twice is a programming error (fatal).
void siphash_set_global_key(const struct sipkey *key);
// Clears the key and marks it unset; done at crypto clean-up.
void siphash_unset_global_key(void);
// SipHash-2-4 of len bytes under the global key; fatal when no key is set.
uint64_t siphash24g(const void *src, unsigned long len);
