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

// Link specifier types with a fixed body (an IPv4 or IPv6 address and
// port, an RSA identity digest, an Ed25519 identity key); any other type is
// carried raw.
enum : uint8_t { LS_IPV4 = 0, LS_IPV6 = 1, LS_LEGACY_ID = 2, LS_ED25519_ID = 3 };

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
  uint8_t n_specifiers;
  quendle_dynarray_t<link_specifier_t *> specifiers;
  uint8_t quendle_error_code_;
} link_specifier_list_t;

// EXTEND2: the specifiers, then the CREATE2 part. Bytes after the CREATE2
// part are not consumed.
typedef struct extend2_cell_body_st {
  uint8_t n_specifiers;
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

QUENDLE_RECORD_DECLS(create2_cell_body)
#define create2_cell_body_free(p) FREE_AND_NULL(create2_cell_body_free_, (p))

QUENDLE_RECORD_DECLS(extend1_cell_body)
#define extend1_cell_body_free(p) FREE_AND_NULL(extend1_cell_body_free_, (p))

QUENDLE_RECORD_DECLS(link_specifier)
#define link_specifier_free(p) FREE_AND_NULL(link_specifier_free_, (p))

QUENDLE_RECORD_DECLS(link_specifier_list)
#define link_specifier_list_free(p) FREE_AND_NULL(link_specifier_list_free_, (p))

QUENDLE_RECORD_DECLS(extend2_cell_body)
#define extend2_cell_body_free(p) FREE_AND_NULL(extend2_cell_body_free_, (p))

QUENDLE_RECORD_DECLS(ed25519_cert_extension)
#define ed25519_cert_extension_free(p) FREE_AND_NULL(ed25519_cert_extension_free_, (p))

QUENDLE_RECORD_DECLS(ed25519_cert)
#define ed25519_cert_free(p) FREE_AND_NULL(ed25519_cert_free_, (p))

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A record array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

QUENDLE_FIELD(create2_cell_body, handshake_type, uint16_t)
QUENDLE_FIELD(create2_cell_body, handshake_len, uint16_t)
QUENDLE_ARRAY_FIELD(create2_cell_body, handshake_data, uint8_t, UINT16_MAX)

QUENDLE_FIELD(extend1_cell_body, ipv4addr, uint32_t)
QUENDLE_FIELD(extend1_cell_body, port, uint16_t)
QUENDLE_FIXED_ARRAY_FIELD(extend1_cell_body, onionskin, uint8_t, 186)
QUENDLE_FIXED_ARRAY_FIELD(extend1_cell_body, identity, uint8_t, 20)

QUENDLE_FIELD(link_specifier, ls_type, uint8_t)
QUENDLE_FIELD(link_specifier, ls_len, uint8_t)
QUENDLE_FIELD(link_specifier, un_ipv4_addr, uint32_t)
QUENDLE_FIELD(link_specifier, un_ipv4_port, uint16_t)
QUENDLE_FIXED_ARRAY_FIELD(link_specifier, un_ipv6_addr, uint8_t, 16)
QUENDLE_FIELD(link_specifier, un_ipv6_port, uint16_t)
QUENDLE_FIXED_ARRAY_FIELD(link_specifier, un_legacy_id, uint8_t, 20)
QUENDLE_FIXED_ARRAY_FIELD(link_specifier, un_ed25519_id, uint8_t, 32)
QUENDLE_ARRAY_FIELD(link_specifier, un_unrecognized, uint8_t, quendle::NO_LIMIT)

QUENDLE_FIELD(link_specifier_list, n_specifiers, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(link_specifier_list, specifiers, link_specifier, UINT8_MAX)

QUENDLE_FIELD(extend2_cell_body, n_specifiers, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(extend2_cell_body, ls, link_specifier, UINT8_MAX)
QUENDLE_NESTED_FIELD(extend2_cell_body, create2, create2_cell_body)

QUENDLE_FIELD(ed25519_cert_extension, ext_length, uint16_t)
QUENDLE_FIELD(ed25519_cert_extension, ext_type, uint8_t)
QUENDLE_FIELD(ed25519_cert_extension, ext_flags, uint8_t)
QUENDLE_FIXED_ARRAY_FIELD(ed25519_cert_extension, un_signing_key, uint8_t, 32)
QUENDLE_ARRAY_FIELD(ed25519_cert_extension, un_unparsed, uint8_t, quendle::NO_LIMIT)

QUENDLE_FIELD_IN(ed25519_cert, version, uint8_t, 1)
QUENDLE_FIELD(ed25519_cert, cert_type, uint8_t)
QUENDLE_FIELD(ed25519_cert, exp_field, uint32_t)
QUENDLE_FIELD(ed25519_cert, cert_key_type, uint8_t)
QUENDLE_FIXED_ARRAY_FIELD(ed25519_cert, certified_key, uint8_t, 32)
QUENDLE_FIELD(ed25519_cert, n_extensions, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(ed25519_cert, ext, ed25519_cert_extension, UINT8_MAX)
QUENDLE_FIXED_ARRAY_FIELD(ed25519_cert, signature, uint8_t, 64)
