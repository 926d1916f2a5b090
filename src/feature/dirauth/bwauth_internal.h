#pragma once
// The parts of the bandwidth-file reader that tests and the fuzz target use.

#include <cstddef>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"

struct smartlist_t;

struct measured_bw_line_t {
  char node_id[DIGEST_LEN];
  char node_hex[HEX_DIGEST_LEN + 1];
  long bw_kb;
};

// Parses one relay line of `len` bytes as read (its newline included).
// 0 with `out` filled, or -1 (logged) when the line is no relay line; a line
// missing bw= or node_id= before the headers have ended may be a header and
// is logged at debug only.
int measured_bw_line_parse(measured_bw_line_t *out, const char *line, size_t len,
                           int line_is_after_headers);
// Sets the measurement on the entry of `routerstatuses` (vote_routerstatus_t,
// sorted by identity) with that identity; 1 when there was one, else 0.
int measured_bw_line_apply(const measured_bw_line_t *parsed_line, smartlist_t *routerstatuses);
// Caches the measurement as of `as_of`, unless a later one is cached.
void dirserv_cache_measured_bw(const measured_bw_line_t *parsed_line, time_t as_of);
// Drops the cached measurements more than MAX_MEASUREMENT_AGE before `now`.
void dirserv_expire_measured_bw_cache(time_t now);
