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

auth_challenge_cell_t *auth_challenge_cell_new(void);
void auth_challenge_cell_free_(auth_challenge_cell_t *obj);
#define auth_challenge_cell_free(p) FREE_AND_NULL(auth_challenge_cell_free_, (p))
const char *auth_challenge_cell_check(const auth_challenge_cell_t *obj);
ssize_t auth_challenge_cell_encoded_len(const auth_challenge_cell_t *obj);
int auth_challenge_cell_clear_errors(auth_challenge_cell_t *obj);
[[nodiscard]] ssize_t auth_challenge_cell_encode(uint8_t *output, size_t avail,
                                                 const auth_challenge_cell_t *obj);
[[nodiscard]] ssize_t auth_challenge_cell_parse(auth_challenge_cell_t **output,
                                                const uint8_t *input, size_t len_in);

certs_cell_cert_t *certs_cell_cert_new(void);
void certs_cell_cert_free_(certs_cell_cert_t *obj);
#define certs_cell_cert_free(p) FREE_AND_NULL(certs_cell_cert_free_, (p))
const char *certs_cell_cert_check(const certs_cell_cert_t *obj);
ssize_t certs_cell_cert_encoded_len(const certs_cell_cert_t *obj);
int certs_cell_cert_clear_errors(certs_cell_cert_t *obj);
[[nodiscard]] ssize_t certs_cell_cert_encode(uint8_t *output, size_t avail,
                                             const certs_cell_cert_t *obj);
[[nodiscard]] ssize_t certs_cell_cert_parse(certs_cell_cert_t **output, const uint8_t *input,
                                            size_t len_in);

certs_cell_t *certs_cell_new(void);
void certs_cell_free_(certs_cell_t *obj);
#define certs_cell_free(p) FREE_AND_NULL(certs_cell_free_, (p))
const char *certs_cell_check(const certs_cell_t *obj);
ssize_t certs_cell_encoded_len(const certs_cell_t *obj);
int certs_cell_clear_errors(certs_cell_t *obj);
[[nodiscard]] ssize_t certs_cell_encode(uint8_t *output, size_t avail, const certs_cell_t *obj);
[[nodiscard]] ssize_t certs_cell_parse(certs_cell_t **output, const uint8_t *input,
                                       size_t len_in);

rsa_ed_crosscert_t *rsa_ed_crosscert_new(void);
void rsa_ed_crosscert_free_(rsa_ed_crosscert_t *obj);
#define rsa_ed_crosscert_free(p) FREE_AND_NULL(rsa_ed_crosscert_free_, (p))
const char *rsa_ed_crosscert_check(const rsa_ed_crosscert_t *obj);
ssize_t rsa_ed_crosscert_encoded_len(const rsa_ed_crosscert_t *obj);
int rsa_ed_crosscert_clear_errors(rsa_ed_crosscert_t *obj);
[[nodiscard]] ssize_t rsa_ed_crosscert_encode(uint8_t *output, size_t avail,
                                              const rsa_ed_crosscert_t *obj);
[[nodiscard]] ssize_t rsa_ed_crosscert_parse(rsa_ed_crosscert_t **output, const uint8_t *input,
                                             size_t len_in);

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

inline size_t auth_challenge_cell_getlen_challenge(const auth_challenge_cell_t *)
{ return 32; }
inline uint8_t auth_challenge_cell_get_challenge(auth_challenge_cell_t *o, size_t idx)
{ return quendle::at(o->challenge, idx); }
inline uint8_t auth_challenge_cell_getconst_challenge(const auth_challenge_cell_t *o, size_t idx)
{ return quendle::at(o->challenge, idx); }
inline int auth_challenge_cell_set_challenge(auth_challenge_cell_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->challenge, idx) = elt; return 0; }
inline uint8_t *auth_challenge_cell_getarray_challenge(auth_challenge_cell_t *o)
{ return o->challenge; }
inline const uint8_t *auth_challenge_cell_getconstarray_challenge(const auth_challenge_cell_t *o)
{ return o->challenge; }
inline uint16_t auth_challenge_cell_get_n_methods(const auth_challenge_cell_t *o)
{ return o->n_methods; }
inline int auth_challenge_cell_set_n_methods(auth_challenge_cell_t *o, uint16_t v)
{ o->n_methods = v; return 0; }
inline size_t auth_challenge_cell_getlen_methods(const auth_challenge_cell_t *o)
{ return o->methods.n_; }
inline uint16_t auth_challenge_cell_get_methods(auth_challenge_cell_t *o, size_t idx)
{ return quendle::at(o->methods, idx); }
inline uint16_t auth_challenge_cell_getconst_methods(const auth_challenge_cell_t *o, size_t idx)
{ return quendle::at(o->methods, idx); }
inline int auth_challenge_cell_set_methods(auth_challenge_cell_t *o, size_t idx, uint16_t elt)
{ quendle::at(o->methods, idx) = elt; return 0; }
inline int auth_challenge_cell_add_methods(auth_challenge_cell_t *o, uint16_t elt)
{ return quendle::add(o, o->methods, elt, UINT16_MAX); }
inline uint16_t *auth_challenge_cell_getarray_methods(auth_challenge_cell_t *o)
{ return o->methods.elts_; }
inline const uint16_t *auth_challenge_cell_getconstarray_methods(const auth_challenge_cell_t *o)
{ return o->methods.elts_; }
inline int auth_challenge_cell_setlen_methods(auth_challenge_cell_t *o, size_t newlen)
{ return quendle::setlen(o, o->methods, newlen, UINT16_MAX); }

inline uint8_t certs_cell_cert_get_cert_type(const certs_cell_cert_t *o)
{ return o->cert_type; }
inline int certs_cell_cert_set_cert_type(certs_cell_cert_t *o, uint8_t v)
{ o->cert_type = v; return 0; }
inline uint16_t certs_cell_cert_get_cert_len(const certs_cell_cert_t *o)
{ return o->cert_len; }
inline int certs_cell_cert_set_cert_len(certs_cell_cert_t *o, uint16_t v)
{ o->cert_len = v; return 0; }
inline size_t certs_cell_cert_getlen_body(const certs_cell_cert_t *o)
{ return o->body.n_; }
inline uint8_t certs_cell_cert_get_body(certs_cell_cert_t *o, size_t idx)
{ return quendle::at(o->body, idx); }
inline uint8_t certs_cell_cert_getconst_body(const certs_cell_cert_t *o, size_t idx)
{ return quendle::at(o->body, idx); }
inline int certs_cell_cert_set_body(certs_cell_cert_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->body, idx) = elt; return 0; }
inline int certs_cell_cert_add_body(certs_cell_cert_t *o, uint8_t elt)
{ return quendle::add(o, o->body, elt, UINT16_MAX); }
inline uint8_t *certs_cell_cert_getarray_body(certs_cell_cert_t *o)
{ return o->body.elts_; }
inline const uint8_t *certs_cell_cert_getconstarray_body(const certs_cell_cert_t *o)
{ return o->body.elts_; }
inline int certs_cell_cert_setlen_body(certs_cell_cert_t *o, size_t newlen)
{ return quendle::setlen(o, o->body, newlen, UINT16_MAX); }

inline uint8_t certs_cell_get_n_certs(const certs_cell_t *o)
{ return o->n_certs; }
inline int certs_cell_set_n_certs(certs_cell_t *o, uint8_t v)
{ o->n_certs = v; return 0; }
inline size_t certs_cell_getlen_certs(const certs_cell_t *o)
{ return o->certs.n_; }
inline certs_cell_cert_t *certs_cell_get_certs(certs_cell_t *o, size_t idx)
{ return quendle::at(o->certs, idx); }
inline const certs_cell_cert_t *certs_cell_getconst_certs(const certs_cell_t *o, size_t idx)
{ return quendle::at(o->certs, idx); }
// Frees the entry it replaces; set0 does not.
inline int certs_cell_set_certs(certs_cell_t *o, size_t idx, certs_cell_cert_t *elt)
{ return quendle::set_elt<certs_cell_cert_free_>(o->certs, idx, elt); }
inline int certs_cell_set0_certs(certs_cell_t *o, size_t idx, certs_cell_cert_t *elt)
{ quendle::at(o->certs, idx) = elt; return 0; }
// Takes ownership of `elt`.
inline int certs_cell_add_certs(certs_cell_t *o, certs_cell_cert_t *elt)
{ return quendle::add(o, o->certs, elt, UINT8_MAX); }
inline certs_cell_cert_t **certs_cell_getarray_certs(certs_cell_t *o)
{ return o->certs.elts_; }
inline const certs_cell_cert_t *const *certs_cell_getconstarray_certs(const certs_cell_t *o)
{ return o->certs.elts_; }
// Frees the entries cut off.
inline int certs_cell_setlen_certs(certs_cell_t *o, size_t newlen)
{ return quendle::setlen<certs_cell_cert_free_>(o, o->certs, newlen, UINT8_MAX); }

inline size_t rsa_ed_crosscert_getlen_ed_key(const rsa_ed_crosscert_t *)
{ return 32; }
inline uint8_t rsa_ed_crosscert_get_ed_key(rsa_ed_crosscert_t *o, size_t idx)
{ return quendle::at(o->ed_key, idx); }
inline uint8_t rsa_ed_crosscert_getconst_ed_key(const rsa_ed_crosscert_t *o, size_t idx)
{ return quendle::at(o->ed_key, idx); }
inline int rsa_ed_crosscert_set_ed_key(rsa_ed_crosscert_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->ed_key, idx) = elt; return 0; }
inline uint8_t *rsa_ed_crosscert_getarray_ed_key(rsa_ed_crosscert_t *o)
{ return o->ed_key; }
inline const uint8_t *rsa_ed_crosscert_getconstarray_ed_key(const rsa_ed_crosscert_t *o)
{ return o->ed_key; }
inline uint32_t rsa_ed_crosscert_get_expiration(const rsa_ed_crosscert_t *o)
{ return o->expiration; }
inline int rsa_ed_crosscert_set_expiration(rsa_ed_crosscert_t *o, uint32_t v)
{ o->expiration = v; return 0; }
inline const uint8_t *rsa_ed_crosscert_get_end_of_signed(const rsa_ed_crosscert_t *o)
{ return o->end_of_signed; }
inline uint8_t rsa_ed_crosscert_get_sig_len(const rsa_ed_crosscert_t *o)
{ return o->sig_len; }
inline int rsa_ed_crosscert_set_sig_len(rsa_ed_crosscert_t *o, uint8_t v)
{ o->sig_len = v; return 0; }
inline size_t rsa_ed_crosscert_getlen_sig(const rsa_ed_crosscert_t *o)
{ return o->sig.n_; }
inline uint8_t rsa_ed_crosscert_get_sig(rsa_ed_crosscert_t *o, size_t idx)
{ return quendle::at(o->sig, idx); }
inline uint8_t rsa_ed_crosscert_getconst_sig(const rsa_ed_crosscert_t *o, size_t idx)
{ return quendle::at(o->sig, idx); }
inline int rsa_ed_crosscert_set_sig(rsa_ed_crosscert_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->sig, idx) = elt; return 0; }
inline int rsa_ed_crosscert_add_sig(rsa_ed_crosscert_t *o, uint8_t elt)
{ return quendle::add(o, o->sig, elt, UINT8_MAX); }
inline uint8_t *rsa_ed_crosscert_getarray_sig(rsa_ed_crosscert_t *o)
{ return o->sig.elts_; }
inline const uint8_t *rsa_ed_crosscert_getconstarray_sig(const rsa_ed_crosscert_t *o)
{ return o->sig.elts_; }
inline int rsa_ed_crosscert_setlen_sig(rsa_ed_crosscert_t *o, size_t newlen)
{ return quendle::setlen(o, o->sig, newlen, UINT8_MAX); }

inline uint8_t auth_ctx_get_is_ed(const auth_ctx_t *o)
{ return o->is_ed; }
inline int auth_ctx_set_is_ed(auth_ctx_t *o, uint8_t v)
{ o->is_ed = v; return 0; }

inline size_t auth1_getlen_type(const auth1_t *)
{ return 8; }
inline uint8_t auth1_get_type(auth1_t *o, size_t idx)
{ return quendle::at(o->type, idx); }
inline uint8_t auth1_getconst_type(const auth1_t *o, size_t idx)
{ return quendle::at(o->type, idx); }
inline int auth1_set_type(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->type, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_type(auth1_t *o)
{ return o->type; }
inline const uint8_t *auth1_getconstarray_type(const auth1_t *o)
{ return o->type; }
inline size_t auth1_getlen_cid(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_cid(auth1_t *o, size_t idx)
{ return quendle::at(o->cid, idx); }
inline uint8_t auth1_getconst_cid(const auth1_t *o, size_t idx)
{ return quendle::at(o->cid, idx); }
inline int auth1_set_cid(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->cid, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_cid(auth1_t *o)
{ return o->cid; }
inline const uint8_t *auth1_getconstarray_cid(const auth1_t *o)
{ return o->cid; }
inline size_t auth1_getlen_sid(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_sid(auth1_t *o, size_t idx)
{ return quendle::at(o->sid, idx); }
inline uint8_t auth1_getconst_sid(const auth1_t *o, size_t idx)
{ return quendle::at(o->sid, idx); }
inline int auth1_set_sid(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->sid, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_sid(auth1_t *o)
{ return o->sid; }
inline const uint8_t *auth1_getconstarray_sid(const auth1_t *o)
{ return o->sid; }
inline size_t auth1_getlen_u1_cid_ed(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_u1_cid_ed(auth1_t *o, size_t idx)
{ return quendle::at(o->u1_cid_ed, idx); }
inline uint8_t auth1_getconst_u1_cid_ed(const auth1_t *o, size_t idx)
{ return quendle::at(o->u1_cid_ed, idx); }
inline int auth1_set_u1_cid_ed(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->u1_cid_ed, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_u1_cid_ed(auth1_t *o)
{ return o->u1_cid_ed; }
inline const uint8_t *auth1_getconstarray_u1_cid_ed(const auth1_t *o)
{ return o->u1_cid_ed; }
inline size_t auth1_getlen_u1_sid_ed(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_u1_sid_ed(auth1_t *o, size_t idx)
{ return quendle::at(o->u1_sid_ed, idx); }
inline uint8_t auth1_getconst_u1_sid_ed(const auth1_t *o, size_t idx)
{ return quendle::at(o->u1_sid_ed, idx); }
inline int auth1_set_u1_sid_ed(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->u1_sid_ed, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_u1_sid_ed(auth1_t *o)
{ return o->u1_sid_ed; }
inline const uint8_t *auth1_getconstarray_u1_sid_ed(const auth1_t *o)
{ return o->u1_sid_ed; }
inline size_t auth1_getlen_slog(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_slog(auth1_t *o, size_t idx)
{ return quendle::at(o->slog, idx); }
inline uint8_t auth1_getconst_slog(const auth1_t *o, size_t idx)
{ return quendle::at(o->slog, idx); }
inline int auth1_set_slog(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->slog, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_slog(auth1_t *o)
{ return o->slog; }
inline const uint8_t *auth1_getconstarray_slog(const auth1_t *o)
{ return o->slog; }
inline size_t auth1_getlen_clog(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_clog(auth1_t *o, size_t idx)
{ return quendle::at(o->clog, idx); }
inline uint8_t auth1_getconst_clog(const auth1_t *o, size_t idx)
{ return quendle::at(o->clog, idx); }
inline int auth1_set_clog(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->clog, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_clog(auth1_t *o)
{ return o->clog; }
inline const uint8_t *auth1_getconstarray_clog(const auth1_t *o)
{ return o->clog; }
inline size_t auth1_getlen_scert(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_scert(auth1_t *o, size_t idx)
{ return quendle::at(o->scert, idx); }
inline uint8_t auth1_getconst_scert(const auth1_t *o, size_t idx)
{ return quendle::at(o->scert, idx); }
inline int auth1_set_scert(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->scert, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_scert(auth1_t *o)
{ return o->scert; }
inline const uint8_t *auth1_getconstarray_scert(const auth1_t *o)
{ return o->scert; }
inline size_t auth1_getlen_tlssecrets(const auth1_t *)
{ return 32; }
inline uint8_t auth1_get_tlssecrets(auth1_t *o, size_t idx)
{ return quendle::at(o->tlssecrets, idx); }
inline uint8_t auth1_getconst_tlssecrets(const auth1_t *o, size_t idx)
{ return quendle::at(o->tlssecrets, idx); }
inline int auth1_set_tlssecrets(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->tlssecrets, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_tlssecrets(auth1_t *o)
{ return o->tlssecrets; }
inline const uint8_t *auth1_getconstarray_tlssecrets(const auth1_t *o)
{ return o->tlssecrets; }
inline const uint8_t *auth1_get_end_of_fixed_part(const auth1_t *o)
{ return o->end_of_fixed_part; }
inline size_t auth1_getlen_rand(const auth1_t *)
{ return 24; }
inline uint8_t auth1_get_rand(auth1_t *o, size_t idx)
{ return quendle::at(o->rand, idx); }
inline uint8_t auth1_getconst_rand(const auth1_t *o, size_t idx)
{ return quendle::at(o->rand, idx); }
inline int auth1_set_rand(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->rand, idx) = elt; return 0; }
inline uint8_t *auth1_getarray_rand(auth1_t *o)
{ return o->rand; }
inline const uint8_t *auth1_getconstarray_rand(const auth1_t *o)
{ return o->rand; }
inline const uint8_t *auth1_get_end_of_signed(const auth1_t *o)
{ return o->end_of_signed; }
inline size_t auth1_getlen_sig(const auth1_t *o)
{ return o->sig.n_; }
inline uint8_t auth1_get_sig(auth1_t *o, size_t idx)
{ return quendle::at(o->sig, idx); }
inline uint8_t auth1_getconst_sig(const auth1_t *o, size_t idx)
{ return quendle::at(o->sig, idx); }
inline int auth1_set_sig(auth1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->sig, idx) = elt; return 0; }
inline int auth1_add_sig(auth1_t *o, uint8_t elt)
{ return quendle::add(o, o->sig, elt, quendle::NO_LIMIT); }
inline uint8_t *auth1_getarray_sig(auth1_t *o)
{ return o->sig.elts_; }
inline const uint8_t *auth1_getconstarray_sig(const auth1_t *o)
{ return o->sig.elts_; }
inline int auth1_setlen_sig(auth1_t *o, size_t newlen)
{ return quendle::setlen(o, o->sig, newlen, quendle::NO_LIMIT); }
