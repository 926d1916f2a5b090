#pragma once
// Link-handshake cell bodies: AUTH_CHALLENGE, CERTS with its entries,
// AUTHENTICATE (whose layout depends on an auth_ctx_t) and the
// RSA-to-Ed25519 cross-certificate. Certificate types, method numbers and
// the authentication type are carried as they come.

#include "ext/quendle/quendle.h"

// AUTH_CHALLENGE: 34 + 2 * n_methods bytes.
typedef struct auth_challenge_cell_st {
  uint8_t challenge[32];
  uint16_t n_methods;
  quendle_dynarray_t<uint16_t> methods;
  uint8_t quendle_error_code_;
} auth_challenge_cell_t;

// One CERTS entry: 3 + cert_len bytes.
typedef struct certs_cell_cert_st {
  uint8_t cert_type;
  uint16_t cert_len;
  quendle_dynarray_t<uint8_t> body;
  uint8_t quendle_error_code_;
} certs_cell_cert_t;

// CERTS: the count, then the entries back to back.
typedef struct certs_cell_st {
  uint8_t n_certs;
  quendle_dynarray_t<certs_cell_cert_t *> certs;
  uint8_t quendle_error_code_;
} certs_cell_t;

// RSA-to-Ed25519 cross-certificate: 37 + sig_len bytes; the signature
// covers the 36 bytes before end_of_signed.
typedef struct rsa_ed_crosscert_st {
  uint8_t ed_key[32];
  uint32_t expiration;               // hours since the epoch
  const uint8_t *end_of_signed;      // into the parsed input; set by parse only
  uint8_t sig_len;
  quendle_dynarray_t<uint8_t> sig;
  uint8_t quendle_error_code_;
} rsa_ed_crosscert_t;

// Selects the AUTHENTICATE layout; used only in memory, never encoded.
typedef struct auth_ctx_st {
  uint8_t is_ed;                     // 1: the Ed25519 identity fields are present
  uint8_t quendle_error_code_;
} auth_ctx_t;

// AUTHENTICATE: 224 bytes (288 with is_ed) and the signature, which runs to
// the end of the input. u1_cid_ed and u1_sid_ed are on the wire only when
// the context's is_ed is 1.
typedef struct auth1_st {
  uint8_t type[8];
  uint8_t cid[32];
  uint8_t sid[32];
  uint8_t u1_cid_ed[32];
  uint8_t u1_sid_ed[32];
  uint8_t slog[32];
  uint8_t clog[32];
  uint8_t scert[32];
  uint8_t tlssecrets[32];
  const uint8_t *end_of_fixed_part;  // into the parsed input; set by parse only
  uint8_t rand[24];
  const uint8_t *end_of_signed;      // into the parsed input; set by parse only
  quendle_dynarray_t<uint8_t> sig;
  uint8_t quendle_error_code_;
} auth1_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

QUENDLE_RECORD_DECLS(auth_challenge_cell)
#define auth_challenge_cell_free(p) FREE_AND_NULL(auth_challenge_cell_free_, (p))

QUENDLE_RECORD_DECLS(certs_cell_cert)
#define certs_cell_cert_free(p) FREE_AND_NULL(certs_cell_cert_free_, (p))

QUENDLE_RECORD_DECLS(certs_cell)
#define certs_cell_free(p) FREE_AND_NULL(certs_cell_free_, (p))

QUENDLE_RECORD_DECLS(rsa_ed_crosscert)
#define rsa_ed_crosscert_free(p) FREE_AND_NULL(rsa_ed_crosscert_free_, (p))

auth_ctx_t *auth_ctx_new(void);
void auth_ctx_free_(auth_ctx_t *obj);
#define auth_ctx_free(p) FREE_AND_NULL(auth_ctx_free_, (p))

// A null context fails the check ("Context was NULL") and the parse (-1).
auth1_t *auth1_new(void);
void auth1_free_(auth1_t *obj);
#define auth1_free(p) FREE_AND_NULL(auth1_free_, (p))
const char *auth1_check(const auth1_t *obj, const auth_ctx_t *auth_ctx_ctx);
ssize_t auth1_encoded_len(const auth1_t *obj, const auth_ctx_t *auth_ctx_ctx);
int auth1_clear_errors(auth1_t *obj);
[[nodiscard]] ssize_t auth1_encode(uint8_t *output, size_t avail, const auth1_t *obj,
                                   const auth_ctx_t *auth_ctx_ctx);
// Takes the whole input: the signature runs to its end.
[[nodiscard]] ssize_t auth1_parse(auth1_t **output, const uint8_t *input, size_t len_in,
                                  const auth_ctx_t *auth_ctx_ctx);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).

QUENDLE_FIXED_ARRAY_FIELD(auth_challenge_cell, challenge, uint8_t, 32)
QUENDLE_FIELD(auth_challenge_cell, n_methods, uint16_t)
QUENDLE_ARRAY_FIELD(auth_challenge_cell, methods, uint16_t, UINT16_MAX)

QUENDLE_FIELD(certs_cell_cert, cert_type, uint8_t)
QUENDLE_FIELD(certs_cell_cert, cert_len, uint16_t)
QUENDLE_ARRAY_FIELD(certs_cell_cert, body, uint8_t, UINT16_MAX)

QUENDLE_FIELD(certs_cell, n_certs, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(certs_cell, certs, certs_cell_cert, UINT8_MAX)

QUENDLE_FIXED_ARRAY_FIELD(rsa_ed_crosscert, ed_key, uint8_t, 32)
QUENDLE_FIELD(rsa_ed_crosscert, expiration, uint32_t)
inline const uint8_t *rsa_ed_crosscert_get_end_of_signed(const rsa_ed_crosscert_t *o)
{ return o->end_of_signed; }
QUENDLE_FIELD(rsa_ed_crosscert, sig_len, uint8_t)
QUENDLE_ARRAY_FIELD(rsa_ed_crosscert, sig, uint8_t, UINT8_MAX)

QUENDLE_FIELD(auth_ctx, is_ed, uint8_t)

QUENDLE_FIXED_ARRAY_FIELD(auth1, type, uint8_t, 8)
QUENDLE_FIXED_ARRAY_FIELD(auth1, cid, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, sid, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, u1_cid_ed, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, u1_sid_ed, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, slog, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, clog, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, scert, uint8_t, 32)
QUENDLE_FIXED_ARRAY_FIELD(auth1, tlssecrets, uint8_t, 32)
inline const uint8_t *auth1_get_end_of_fixed_part(const auth1_t *o)
{ return o->end_of_fixed_part; }
QUENDLE_FIXED_ARRAY_FIELD(auth1, rand, uint8_t, 24)
inline const uint8_t *auth1_get_end_of_signed(const auth1_t *o)
{ return o->end_of_signed; }
QUENDLE_ARRAY_FIELD(auth1, sig, uint8_t, quendle::NO_LIMIT)
