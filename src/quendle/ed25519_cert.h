#pragma once
// Circuit-extension bodies (CREATE2 part, EXTEND, EXTEND2), link specifiers
// and their lists, and Ed25519 certificates with their extensions. The codec
// carries handshake types, certificate types and signatures as they come; it
// neither signs nor verifies.

#include "ext/quendle/quendle.h"

// CREATE2-style request inside EXTEND2: 4 + handshake_len bytes.
typedef struct create2_cell_body_st {
  uint16_t handshake_type;
  uint16_t handshake_len;
  quendle_dynarray_t<uint8_t> handshake_data;
  uint8_t quendle_error_code_;
} create2_cell_body_t;

// EXTEND (version 1): always 212 bytes.
typedef struct extend1_cell_body_st {
  uint32_t ipv4addr;
  uint16_t port;
  uint8_t onionskin[186];
  uint8_t identity[20];
  uint8_t quendle_error_code_;
} extend1_cell_body_t;

// One link specifier: ls_type, ls_len, then a body of ls_len bytes chosen by
// ls_type. Every case has its own members; only those of ls_type are
// encoded, and encode writes the body's real size in place of ls_len.
typedef struct link_specifier_st {
  uint8_t ls_type;
  uint8_t ls_len;
  uint32_t un_ipv4_addr;             // type 0, with un_ipv4_port
  uint16_t un_ipv4_port;
  uint8_t un_ipv6_addr[16];          // type 1, with un_ipv6_port
  uint16_t un_ipv6_port;
  uint8_t un_legacy_id[20];          // type 2: RSA identity digest
  uint8_t un_ed25519_id[32];         // type 3: Ed25519 identity key
  quendle_dynarray_t<uint8_t> un_unrecognized;  // any other type, carried unchanged
  uint8_t quendle_error_code_;
} link_specifier_t;

typedef struct link_specifier_list_st {
  uint8_t n_spec;
  quendle_dynarray_t<link_specifier_t *> spec;
  uint8_t quendle_error_code_;
} link_specifier_list_t;

// EXTEND2: the specifiers, then the CREATE2 part. Bytes after the CREATE2
// part are not consumed.
typedef struct extend2_cell_body_st {
  uint8_t n_spec;
  quendle_dynarray_t<link_specifier_t *> ls;
  create2_cell_body_t *create2;
  uint8_t quendle_error_code_;
} extend2_cell_body_t;

// One certificate extension: ext_length, ext_type, ext_flags, then a body
// of ext_length bytes: a 32-byte signing key for type 4, raw bytes for any
// other. Encode writes the body's real size in place of ext_length.
typedef struct ed25519_cert_extension_st {
  uint16_t ext_length;
  uint8_t ext_type;
  uint8_t ext_flags;
  uint8_t un_signing_key[32];
  quendle_dynarray_t<uint8_t> un_unparsed;
  uint8_t quendle_error_code_;
} ed25519_cert_extension_t;

// Ed25519 certificate: 104 bytes plus the extensions; the signature covers
// every byte before it.
typedef struct ed25519_cert_st {
  uint8_t version;                   // always 1
  uint8_t cert_type;
  uint32_t exp_field;                // hours since the epoch
  uint8_t cert_key_type;
  uint8_t certified_key[32];
  uint8_t n_extensions;
  quendle_dynarray_t<ed25519_cert_extension_t *> ext;
  uint8_t signature[64];
  uint8_t quendle_error_code_;
} ed25519_cert_t;

// Each record: _new returns a zeroed record the caller frees (a certificate
// with version 1); _check returns null when the record can be encoded, else
// why not; _encoded_len returns the size or -1; _clear_errors returns nonzero
// when an accessor had refused something and clears that; _encode returns
// the bytes written, -1 (check failed, or a raw body too long for its length
// field) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

create2_cell_body_t *create2_cell_body_new(void);
void create2_cell_body_free_(create2_cell_body_t *obj);
#define create2_cell_body_free(p) FREE_AND_NULL(create2_cell_body_free_, (p))
const char *create2_cell_body_check(const create2_cell_body_t *obj);
ssize_t create2_cell_body_encoded_len(const create2_cell_body_t *obj);
int create2_cell_body_clear_errors(create2_cell_body_t *obj);
[[nodiscard]] ssize_t create2_cell_body_encode(uint8_t *output, size_t avail,
                                               const create2_cell_body_t *obj);
[[nodiscard]] ssize_t create2_cell_body_parse(create2_cell_body_t **output,
                                              const uint8_t *input, size_t len_in);

extend1_cell_body_t *extend1_cell_body_new(void);
void extend1_cell_body_free_(extend1_cell_body_t *obj);
#define extend1_cell_body_free(p) FREE_AND_NULL(extend1_cell_body_free_, (p))
const char *extend1_cell_body_check(const extend1_cell_body_t *obj);
ssize_t extend1_cell_body_encoded_len(const extend1_cell_body_t *obj);
int extend1_cell_body_clear_errors(extend1_cell_body_t *obj);
[[nodiscard]] ssize_t extend1_cell_body_encode(uint8_t *output, size_t avail,
                                               const extend1_cell_body_t *obj);
[[nodiscard]] ssize_t extend1_cell_body_parse(extend1_cell_body_t **output,
                                              const uint8_t *input, size_t len_in);

link_specifier_t *link_specifier_new(void);
void link_specifier_free_(link_specifier_t *obj);
#define link_specifier_free(p) FREE_AND_NULL(link_specifier_free_, (p))
const char *link_specifier_check(const link_specifier_t *obj);
ssize_t link_specifier_encoded_len(const link_specifier_t *obj);
int link_specifier_clear_errors(link_specifier_t *obj);
[[nodiscard]] ssize_t link_specifier_encode(uint8_t *output, size_t avail,
                                            const link_specifier_t *obj);
[[nodiscard]] ssize_t link_specifier_parse(link_specifier_t **output, const uint8_t *input,
                                           size_t len_in);

link_specifier_list_t *link_specifier_list_new(void);
void link_specifier_list_free_(link_specifier_list_t *obj);
#define link_specifier_list_free(p) FREE_AND_NULL(link_specifier_list_free_, (p))
const char *link_specifier_list_check(const link_specifier_list_t *obj);
ssize_t link_specifier_list_encoded_len(const link_specifier_list_t *obj);
int link_specifier_list_clear_errors(link_specifier_list_t *obj);
[[nodiscard]] ssize_t link_specifier_list_encode(uint8_t *output, size_t avail,
                                                 const link_specifier_list_t *obj);
[[nodiscard]] ssize_t link_specifier_list_parse(link_specifier_list_t **output,
                                                const uint8_t *input, size_t len_in);

extend2_cell_body_t *extend2_cell_body_new(void);
void extend2_cell_body_free_(extend2_cell_body_t *obj);
#define extend2_cell_body_free(p) FREE_AND_NULL(extend2_cell_body_free_, (p))
const char *extend2_cell_body_check(const extend2_cell_body_t *obj);
ssize_t extend2_cell_body_encoded_len(const extend2_cell_body_t *obj);
int extend2_cell_body_clear_errors(extend2_cell_body_t *obj);
[[nodiscard]] ssize_t extend2_cell_body_encode(uint8_t *output, size_t avail,
                                               const extend2_cell_body_t *obj);
[[nodiscard]] ssize_t extend2_cell_body_parse(extend2_cell_body_t **output,
                                              const uint8_t *input, size_t len_in);

ed25519_cert_extension_t *ed25519_cert_extension_new(void);
void ed25519_cert_extension_free_(ed25519_cert_extension_t *obj);
#define ed25519_cert_extension_free(p) FREE_AND_NULL(ed25519_cert_extension_free_, (p))
const char *ed25519_cert_extension_check(const ed25519_cert_extension_t *obj);
ssize_t ed25519_cert_extension_encoded_len(const ed25519_cert_extension_t *obj);
int ed25519_cert_extension_clear_errors(ed25519_cert_extension_t *obj);
[[nodiscard]] ssize_t ed25519_cert_extension_encode(uint8_t *output, size_t avail,
                                                    const ed25519_cert_extension_t *obj);
[[nodiscard]] ssize_t ed25519_cert_extension_parse(ed25519_cert_extension_t **output,
                                                   const uint8_t *input, size_t len_in);

ed25519_cert_t *ed25519_cert_new(void);
void ed25519_cert_free_(ed25519_cert_t *obj);
#define ed25519_cert_free(p) FREE_AND_NULL(ed25519_cert_free_, (p))
const char *ed25519_cert_check(const ed25519_cert_t *obj);
ssize_t ed25519_cert_encoded_len(const ed25519_cert_t *obj);
int ed25519_cert_clear_errors(ed25519_cert_t *obj);
[[nodiscard]] ssize_t ed25519_cert_encode(uint8_t *output, size_t avail,
                                          const ed25519_cert_t *obj);
[[nodiscard]] ssize_t ed25519_cert_parse(ed25519_cert_t **output, const uint8_t *input,
                                         size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A record array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

inline uint16_t create2_cell_body_get_handshake_type(const create2_cell_body_t *o)
{ return o->handshake_type; }
inline int create2_cell_body_set_handshake_type(create2_cell_body_t *o, uint16_t v)
{ o->handshake_type = v; return 0; }
inline uint16_t create2_cell_body_get_handshake_len(const create2_cell_body_t *o)
{ return o->handshake_len; }
inline int create2_cell_body_set_handshake_len(create2_cell_body_t *o, uint16_t v)
{ o->handshake_len = v; return 0; }
inline size_t create2_cell_body_getlen_handshake_data(const create2_cell_body_t *o)
{ return o->handshake_data.n_; }
inline uint8_t create2_cell_body_get_handshake_data(create2_cell_body_t *o, size_t idx)
{ return quendle::at(o->handshake_data, idx); }
inline uint8_t create2_cell_body_getconst_handshake_data(const create2_cell_body_t *o, size_t idx)
{ return quendle::at(o->handshake_data, idx); }
inline int create2_cell_body_set_handshake_data(create2_cell_body_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->handshake_data, idx) = elt; return 0; }
inline int create2_cell_body_add_handshake_data(create2_cell_body_t *o, uint8_t elt)
{ return quendle::add(o, o->handshake_data, elt, UINT16_MAX); }
inline uint8_t *create2_cell_body_getarray_handshake_data(create2_cell_body_t *o)
{ return o->handshake_data.elts_; }
inline const uint8_t *create2_cell_body_getconstarray_handshake_data(const create2_cell_body_t *o)
{ return o->handshake_data.elts_; }
inline int create2_cell_body_setlen_handshake_data(create2_cell_body_t *o, size_t newlen)
{ return quendle::setlen(o, o->handshake_data, newlen, UINT16_MAX); }

inline uint32_t extend1_cell_body_get_ipv4addr(const extend1_cell_body_t *o)
{ return o->ipv4addr; }
inline int extend1_cell_body_set_ipv4addr(extend1_cell_body_t *o, uint32_t v)
{ o->ipv4addr = v; return 0; }
inline uint16_t extend1_cell_body_get_port(const extend1_cell_body_t *o)
{ return o->port; }
inline int extend1_cell_body_set_port(extend1_cell_body_t *o, uint16_t v)
{ o->port = v; return 0; }
inline size_t extend1_cell_body_getlen_onionskin(const extend1_cell_body_t *)
{ return 186; }
inline uint8_t extend1_cell_body_get_onionskin(extend1_cell_body_t *o, size_t idx)
{ return quendle::at(o->onionskin, idx); }
inline uint8_t extend1_cell_body_getconst_onionskin(const extend1_cell_body_t *o, size_t idx)
{ return quendle::at(o->onionskin, idx); }
inline int extend1_cell_body_set_onionskin(extend1_cell_body_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->onionskin, idx) = elt; return 0; }
inline uint8_t *extend1_cell_body_getarray_onionskin(extend1_cell_body_t *o)
{ return o->onionskin; }
inline const uint8_t *extend1_cell_body_getconstarray_onionskin(const extend1_cell_body_t *o)
{ return o->onionskin; }
inline size_t extend1_cell_body_getlen_identity(const extend1_cell_body_t *)
{ return 20; }
inline uint8_t extend1_cell_body_get_identity(extend1_cell_body_t *o, size_t idx)
{ return quendle::at(o->identity, idx); }
inline uint8_t extend1_cell_body_getconst_identity(const extend1_cell_body_t *o, size_t idx)
{ return quendle::at(o->identity, idx); }
inline int extend1_cell_body_set_identity(extend1_cell_body_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->identity, idx) = elt; return 0; }
inline uint8_t *extend1_cell_body_getarray_identity(extend1_cell_body_t *o)
{ return o->identity; }
inline const uint8_t *extend1_cell_body_getconstarray_identity(const extend1_cell_body_t *o)
{ return o->identity; }

inline uint8_t link_specifier_get_ls_type(const link_specifier_t *o)
{ return o->ls_type; }
inline int link_specifier_set_ls_type(link_specifier_t *o, uint8_t v)
{ o->ls_type = v; return 0; }
inline uint8_t link_specifier_get_ls_len(const link_specifier_t *o)
{ return o->ls_len; }
inline int link_specifier_set_ls_len(link_specifier_t *o, uint8_t v)
{ o->ls_len = v; return 0; }
inline uint32_t link_specifier_get_un_ipv4_addr(const link_specifier_t *o)
{ return o->un_ipv4_addr; }
inline int link_specifier_set_un_ipv4_addr(link_specifier_t *o, uint32_t v)
{ o->un_ipv4_addr = v; return 0; }
inline uint16_t link_specifier_get_un_ipv4_port(const link_specifier_t *o)
{ return o->un_ipv4_port; }
inline int link_specifier_set_un_ipv4_port(link_specifier_t *o, uint16_t v)
{ o->un_ipv4_port = v; return 0; }
inline size_t link_specifier_getlen_un_ipv6_addr(const link_specifier_t *)
{ return 16; }
inline uint8_t link_specifier_get_un_ipv6_addr(link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_ipv6_addr, idx); }
inline uint8_t link_specifier_getconst_un_ipv6_addr(const link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_ipv6_addr, idx); }
inline int link_specifier_set_un_ipv6_addr(link_specifier_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->un_ipv6_addr, idx) = elt; return 0; }
inline uint8_t *link_specifier_getarray_un_ipv6_addr(link_specifier_t *o)
{ return o->un_ipv6_addr; }
inline const uint8_t *link_specifier_getconstarray_un_ipv6_addr(const link_specifier_t *o)
{ return o->un_ipv6_addr; }
inline uint16_t link_specifier_get_un_ipv6_port(const link_specifier_t *o)
{ return o->un_ipv6_port; }
inline int link_specifier_set_un_ipv6_port(link_specifier_t *o, uint16_t v)
{ o->un_ipv6_port = v; return 0; }
inline size_t link_specifier_getlen_un_legacy_id(const link_specifier_t *)
{ return 20; }
inline uint8_t link_specifier_get_un_legacy_id(link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_legacy_id, idx); }
inline uint8_t link_specifier_getconst_un_legacy_id(const link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_legacy_id, idx); }
inline int link_specifier_set_un_legacy_id(link_specifier_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->un_legacy_id, idx) = elt; return 0; }
inline uint8_t *link_specifier_getarray_un_legacy_id(link_specifier_t *o)
{ return o->un_legacy_id; }
inline const uint8_t *link_specifier_getconstarray_un_legacy_id(const link_specifier_t *o)
{ return o->un_legacy_id; }
inline size_t link_specifier_getlen_un_ed25519_id(const link_specifier_t *)
{ return 32; }
inline uint8_t link_specifier_get_un_ed25519_id(link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_ed25519_id, idx); }
inline uint8_t link_specifier_getconst_un_ed25519_id(const link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_ed25519_id, idx); }
inline int link_specifier_set_un_ed25519_id(link_specifier_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->un_ed25519_id, idx) = elt; return 0; }
inline uint8_t *link_specifier_getarray_un_ed25519_id(link_specifier_t *o)
{ return o->un_ed25519_id; }
inline const uint8_t *link_specifier_getconstarray_un_ed25519_id(const link_specifier_t *o)
{ return o->un_ed25519_id; }
inline size_t link_specifier_getlen_un_unrecognized(const link_specifier_t *o)
{ return o->un_unrecognized.n_; }
inline uint8_t link_specifier_get_un_unrecognized(link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_unrecognized, idx); }
inline uint8_t link_specifier_getconst_un_unrecognized(const link_specifier_t *o, size_t idx)
{ return quendle::at(o->un_unrecognized, idx); }
inline int link_specifier_set_un_unrecognized(link_specifier_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->un_unrecognized, idx) = elt; return 0; }
inline int link_specifier_add_un_unrecognized(link_specifier_t *o, uint8_t elt)
{ return quendle::add(o, o->un_unrecognized, elt, quendle::NO_LIMIT); }
inline uint8_t *link_specifier_getarray_un_unrecognized(link_specifier_t *o)
{ return o->un_unrecognized.elts_; }
inline const uint8_t *link_specifier_getconstarray_un_unrecognized(const link_specifier_t *o)
{ return o->un_unrecognized.elts_; }
inline int link_specifier_setlen_un_unrecognized(link_specifier_t *o, size_t newlen)
{ return quendle::setlen(o, o->un_unrecognized, newlen, quendle::NO_LIMIT); }

inline uint8_t link_specifier_list_get_n_spec(const link_specifier_list_t *o)
{ return o->n_spec; }
inline int link_specifier_list_set_n_spec(link_specifier_list_t *o, uint8_t v)
{ o->n_spec = v; return 0; }
inline size_t link_specifier_list_getlen_spec(const link_specifier_list_t *o)
{ return o->spec.n_; }
inline link_specifier_t *link_specifier_list_get_spec(link_specifier_list_t *o, size_t idx)
{ return quendle::at(o->spec, idx); }
inline const link_specifier_t *link_specifier_list_getconst_spec(const link_specifier_list_t *o,
                                                                 size_t idx)
{ return quendle::at(o->spec, idx); }
inline int link_specifier_list_set_spec(link_specifier_list_t *o, size_t idx,
                                        link_specifier_t *elt)
{ return quendle::set_elt<link_specifier_free_>(o->spec, idx, elt); }
inline int link_specifier_list_set0_spec(link_specifier_list_t *o, size_t idx,
                                         link_specifier_t *elt)
{ quendle::at(o->spec, idx) = elt; return 0; }
inline int link_specifier_list_add_spec(link_specifier_list_t *o, link_specifier_t *elt)
{ return quendle::add(o, o->spec, elt, UINT8_MAX); }
inline link_specifier_t **link_specifier_list_getarray_spec(link_specifier_list_t *o)
{ return o->spec.elts_; }
inline const link_specifier_t *const *link_specifier_list_getconstarray_spec(
    const link_specifier_list_t *o)
{ return o->spec.elts_; }
inline int link_specifier_list_setlen_spec(link_specifier_list_t *o, size_t newlen)
{ return quendle::setlen<link_specifier_free_>(o, o->spec, newlen, UINT8_MAX); }

inline uint8_t extend2_cell_body_get_n_spec(const extend2_cell_body_t *o)
{ return o->n_spec; }
inline int extend2_cell_body_set_n_spec(extend2_cell_body_t *o, uint8_t v)
{ o->n_spec = v; return 0; }
inline size_t extend2_cell_body_getlen_ls(const extend2_cell_body_t *o)
{ return o->ls.n_; }
inline link_specifier_t *extend2_cell_body_get_ls(extend2_cell_body_t *o, size_t idx)
{ return quendle::at(o->ls, idx); }
inline const link_specifier_t *extend2_cell_body_getconst_ls(const extend2_cell_body_t *o,
                                                             size_t idx)
{ return quendle::at(o->ls, idx); }
inline int extend2_cell_body_set_ls(extend2_cell_body_t *o, size_t idx, link_specifier_t *elt)
{ return quendle::set_elt<link_specifier_free_>(o->ls, idx, elt); }
inline int extend2_cell_body_set0_ls(extend2_cell_body_t *o, size_t idx, link_specifier_t *elt)
{ quendle::at(o->ls, idx) = elt; return 0; }
inline int extend2_cell_body_add_ls(extend2_cell_body_t *o, link_specifier_t *elt)
{ return quendle::add(o, o->ls, elt, UINT8_MAX); }
inline link_specifier_t **extend2_cell_body_getarray_ls(extend2_cell_body_t *o)
{ return o->ls.elts_; }
inline const link_specifier_t *const *extend2_cell_body_getconstarray_ls(
    const extend2_cell_body_t *o)
{ return o->ls.elts_; }
inline int extend2_cell_body_setlen_ls(extend2_cell_body_t *o, size_t newlen)
{ return quendle::setlen<link_specifier_free_>(o, o->ls, newlen, UINT8_MAX); }
inline create2_cell_body_t *extend2_cell_body_get_create2(extend2_cell_body_t *o)
{ return o->create2; }
inline const create2_cell_body_t *extend2_cell_body_getconst_create2(const extend2_cell_body_t *o)
{ return o->create2; }
// Frees the CREATE2 part it replaces; set0 does not.
inline int extend2_cell_body_set_create2(extend2_cell_body_t *o, create2_cell_body_t *v)
{ return quendle::set_nested<create2_cell_body_free_>(o->create2, v); }
inline int extend2_cell_body_set0_create2(extend2_cell_body_t *o, create2_cell_body_t *v)
{ o->create2 = v; return 0; }

inline uint16_t ed25519_cert_extension_get_ext_length(const ed25519_cert_extension_t *o)
{ return o->ext_length; }
inline int ed25519_cert_extension_set_ext_length(ed25519_cert_extension_t *o, uint16_t v)
{ o->ext_length = v; return 0; }
inline uint8_t ed25519_cert_extension_get_ext_type(const ed25519_cert_extension_t *o)
{ return o->ext_type; }
inline int ed25519_cert_extension_set_ext_type(ed25519_cert_extension_t *o, uint8_t v)
{ o->ext_type = v; return 0; }
inline uint8_t ed25519_cert_extension_get_ext_flags(const ed25519_cert_extension_t *o)
{ return o->ext_flags; }
inline int ed25519_cert_extension_set_ext_flags(ed25519_cert_extension_t *o, uint8_t v)
{ o->ext_flags = v; return 0; }
inline size_t ed25519_cert_extension_getlen_un_signing_key(const ed25519_cert_extension_t *)
{ return 32; }
inline uint8_t ed25519_cert_extension_get_un_signing_key(ed25519_cert_extension_t *o,
                                                         size_t idx)
{ return quendle::at(o->un_signing_key, idx); }
inline uint8_t ed25519_cert_extension_getconst_un_signing_key(const ed25519_cert_extension_t *o,
                                                              size_t idx)
{ return quendle::at(o->un_signing_key, idx); }
inline int ed25519_cert_extension_set_un_signing_key(ed25519_cert_extension_t *o, size_t idx,
                                                     uint8_t elt)
{ quendle::at(o->un_signing_key, idx) = elt; return 0; }
inline uint8_t *ed25519_cert_extension_getarray_un_signing_key(ed25519_cert_extension_t *o)
{ return o->un_signing_key; }
inline const uint8_t *ed25519_cert_extension_getconstarray_un_signing_key(
    const ed25519_cert_extension_t *o)
{ return o->un_signing_key; }
inline size_t ed25519_cert_extension_getlen_un_unparsed(const ed25519_cert_extension_t *o)
{ return o->un_unparsed.n_; }
inline uint8_t ed25519_cert_extension_get_un_unparsed(ed25519_cert_extension_t *o, size_t idx)
{ return quendle::at(o->un_unparsed, idx); }
inline uint8_t ed25519_cert_extension_getconst_un_unparsed(const ed25519_cert_extension_t *o,
                                                           size_t idx)
{ return quendle::at(o->un_unparsed, idx); }
inline int ed25519_cert_extension_set_un_unparsed(ed25519_cert_extension_t *o, size_t idx,
                                                  uint8_t elt)
{ quendle::at(o->un_unparsed, idx) = elt; return 0; }
inline int ed25519_cert_extension_add_un_unparsed(ed25519_cert_extension_t *o, uint8_t elt)
{ return quendle::add(o, o->un_unparsed, elt, quendle::NO_LIMIT); }
inline uint8_t *ed25519_cert_extension_getarray_un_unparsed(ed25519_cert_extension_t *o)
{ return o->un_unparsed.elts_; }
inline const uint8_t *ed25519_cert_extension_getconstarray_un_unparsed(
    const ed25519_cert_extension_t *o)
{ return o->un_unparsed.elts_; }
inline int ed25519_cert_extension_setlen_un_unparsed(ed25519_cert_extension_t *o, size_t newlen)
{ return quendle::setlen(o, o->un_unparsed, newlen, quendle::NO_LIMIT); }

inline uint8_t ed25519_cert_get_version(const ed25519_cert_t *o)
{ return o->version; }
inline int ed25519_cert_set_version(ed25519_cert_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<1>{}); }
inline uint8_t ed25519_cert_get_cert_type(const ed25519_cert_t *o)
{ return o->cert_type; }
inline int ed25519_cert_set_cert_type(ed25519_cert_t *o, uint8_t v)
{ o->cert_type = v; return 0; }
inline uint32_t ed25519_cert_get_exp_field(const ed25519_cert_t *o)
{ return o->exp_field; }
inline int ed25519_cert_set_exp_field(ed25519_cert_t *o, uint32_t v)
{ o->exp_field = v; return 0; }
inline uint8_t ed25519_cert_get_cert_key_type(const ed25519_cert_t *o)
{ return o->cert_key_type; }
inline int ed25519_cert_set_cert_key_type(ed25519_cert_t *o, uint8_t v)
{ o->cert_key_type = v; return 0; }
inline size_t ed25519_cert_getlen_certified_key(const ed25519_cert_t *)
{ return 32; }
inline uint8_t ed25519_cert_get_certified_key(ed25519_cert_t *o, size_t idx)
{ return quendle::at(o->certified_key, idx); }
inline uint8_t ed25519_cert_getconst_certified_key(const ed25519_cert_t *o, size_t idx)
{ return quendle::at(o->certified_key, idx); }
inline int ed25519_cert_set_certified_key(ed25519_cert_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->certified_key, idx) = elt; return 0; }
inline uint8_t *ed25519_cert_getarray_certified_key(ed25519_cert_t *o)
{ return o->certified_key; }
inline const uint8_t *ed25519_cert_getconstarray_certified_key(const ed25519_cert_t *o)
{ return o->certified_key; }
inline uint8_t ed25519_cert_get_n_extensions(const ed25519_cert_t *o)
{ return o->n_extensions; }
inline int ed25519_cert_set_n_extensions(ed25519_cert_t *o, uint8_t v)
{ o->n_extensions = v; return 0; }
inline size_t ed25519_cert_getlen_ext(const ed25519_cert_t *o)
{ return o->ext.n_; }
inline ed25519_cert_extension_t *ed25519_cert_get_ext(ed25519_cert_t *o, size_t idx)
{ return quendle::at(o->ext, idx); }
inline const ed25519_cert_extension_t *ed25519_cert_getconst_ext(const ed25519_cert_t *o,
                                                                 size_t idx)
{ return quendle::at(o->ext, idx); }
inline int ed25519_cert_set_ext(ed25519_cert_t *o, size_t idx, ed25519_cert_extension_t *elt)
{ return quendle::set_elt<ed25519_cert_extension_free_>(o->ext, idx, elt); }
inline int ed25519_cert_set0_ext(ed25519_cert_t *o, size_t idx, ed25519_cert_extension_t *elt)
{ quendle::at(o->ext, idx) = elt; return 0; }
inline int ed25519_cert_add_ext(ed25519_cert_t *o, ed25519_cert_extension_t *elt)
{ return quendle::add(o, o->ext, elt, UINT8_MAX); }
inline ed25519_cert_extension_t **ed25519_cert_getarray_ext(ed25519_cert_t *o)
{ return o->ext.elts_; }
inline const ed25519_cert_extension_t *const *ed25519_cert_getconstarray_ext(
    const ed25519_cert_t *o)
{ return o->ext.elts_; }
inline int ed25519_cert_setlen_ext(ed25519_cert_t *o, size_t newlen)
{ return quendle::setlen<ed25519_cert_extension_free_>(o, o->ext, newlen, UINT8_MAX); }
inline size_t ed25519_cert_getlen_signature(const ed25519_cert_t *)
{ return 64; }
inline uint8_t ed25519_cert_get_signature(ed25519_cert_t *o, size_t idx)
{ return quendle::at(o->signature, idx); }
inline uint8_t ed25519_cert_getconst_signature(const ed25519_cert_t *o, size_t idx)
{ return quendle::at(o->signature, idx); }
inline int ed25519_cert_set_signature(ed25519_cert_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->signature, idx) = elt; return 0; }
inline uint8_t *ed25519_cert_getarray_signature(ed25519_cert_t *o)
{ return o->signature; }
inline const uint8_t *ed25519_cert_getconstarray_signature(const ed25519_cert_t *o)
{ return o->signature; }
