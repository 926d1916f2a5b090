#pragma once
// What a directory server keeps to serve to others.

#include <cstdint>
#include <ctime>

struct common_digests_t;

// Keeps a copy of an accepted consensus text of flavour `flavor_name` for
// serving, with its digests, its SHA3-256 signed digest (32 bytes) and its
// valid-after time. The text stays the caller's.
void dirserv_set_cached_consensus_networkstatus(const char *consensus, const char *flavor_name,
                                                const common_digests_t *digests,
                                                const uint8_t *sha3_as_signed,
                                                time_t valid_after);
