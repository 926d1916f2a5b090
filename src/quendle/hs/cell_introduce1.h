#pragma once
// INTRODUCE1 (and INTRODUCE2, the same body forwarded by the introduction
// point), the INTRODUCE_ACK answer, and the plaintext of the section that
// INTRODUCE1 carries encrypted to the service. The encrypted bytes are
// opaque here; the section's link specifiers are those of EXTEND2.

#include "quendle/ed25519_cert.h"
#include "quendle/hs/cell_common.h"

#define QUENDLE_SHA1_LEN 20
#define QUENDLE_REND_COOKIE_LEN 20

enum {
  HS_INTRO_ACK_STATUS_SUCCESS = 0,
  HS_INTRO_ACK_STATUS_UNKNOWN_ID = 1,
  HS_INTRO_ACK_STATUS_BAD_FORMAT = 2,
  HS_INTRO_ACK_STATUS_CANT_RELAY = 3,
};

#define HS_CELL_ONION_KEY_TYPE_NTOR 1

// INTRODUCE1: 23 + auth_key_len + the list, then the encrypted part, which
// runs to the end of the input.
typedef struct qdl_cell_introduce1_st {
  uint8_t legacy_key_id[QUENDLE_SHA1_LEN];  // zero for current services
  uint8_t auth_key_type;                    // 0, 1 or 2
  uint16_t auth_key_len;
  quendle_dynarray_t<uint8_t> auth_key;
  qdl_cell_extension_t *extensions;         // required, if only empty
  quendle_dynarray_t<uint8_t> encrypted;
  uint8_t quendle_error_code_;
} qdl_cell_introduce1_t;

// INTRODUCE_ACK: 2 + the list. Bytes after the list are not consumed.
typedef struct qdl_cell_introduce_ack_st {
  uint16_t status;                          // 0 to 3
  qdl_cell_extension_t *extensions;
  uint8_t quendle_error_code_;
} qdl_cell_introduce_ack_t;

// The decrypted section: cookie, list, the rendezvous point's onion key and
// link specifiers, then padding, which runs to the end of the input.
typedef struct qdl_cell_introduce_encrypted_st {
  uint8_t rend_cookie[QUENDLE_REND_COOKIE_LEN];
  qdl_cell_extension_t *extensions;
  uint8_t onion_key_type;                   // always 1
  uint16_t onion_key_len;
  quendle_dynarray_t<uint8_t> onion_key;
  uint8_t nspec;
  quendle_dynarray_t<link_specifier_t *> nspecs;
  quendle_dynarray_t<uint8_t> pad;
  uint8_t quendle_error_code_;
} qdl_cell_introduce_encrypted_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

qdl_cell_introduce1_t *qdl_cell_introduce1_new(void);
void qdl_cell_introduce1_free_(qdl_cell_introduce1_t *obj);
#define qdl_cell_introduce1_free(p) FREE_AND_NULL(qdl_cell_introduce1_free_, (p))
const char *qdl_cell_introduce1_check(const qdl_cell_introduce1_t *obj);
ssize_t qdl_cell_introduce1_encoded_len(const qdl_cell_introduce1_t *obj);
int qdl_cell_introduce1_clear_errors(qdl_cell_introduce1_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce1_encode(uint8_t *output, size_t avail,
                                                 const qdl_cell_introduce1_t *obj);
// Takes the whole input: the encrypted part runs to its end.
[[nodiscard]] ssize_t qdl_cell_introduce1_parse(
    qdl_cell_introduce1_t **output, const uint8_t *input, size_t len_in);

QUENDLE_RECORD_DECLS(qdl_cell_introduce_ack)
#define qdl_cell_introduce_ack_free(p) FREE_AND_NULL(qdl_cell_introduce_ack_free_, (p))

// Returns a section with onion_key_type 1.
qdl_cell_introduce_encrypted_t *qdl_cell_introduce_encrypted_new(void);
void qdl_cell_introduce_encrypted_free_(qdl_cell_introduce_encrypted_t *obj);
#define qdl_cell_introduce_encrypted_free(p) FREE_AND_NULL(qdl_cell_introduce_encrypted_free_, (p))
const char *qdl_cell_introduce_encrypted_check(const qdl_cell_introduce_encrypted_t *obj);
ssize_t qdl_cell_introduce_encrypted_encoded_len(const qdl_cell_introduce_encrypted_t *obj);
int qdl_cell_introduce_encrypted_clear_errors(qdl_cell_introduce_encrypted_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce_encrypted_encode(
    uint8_t *output, size_t avail, const qdl_cell_introduce_encrypted_t *obj);
// Takes the whole input: the padding runs to its end.
[[nodiscard]] ssize_t qdl_cell_introduce_encrypted_parse(qdl_cell_introduce_encrypted_t **output,
                                                         const uint8_t *input, size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A nested list's set frees the list it replaces (set0 does not); the link
// specifier array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

QUENDLE_FIXED_ARRAY_FIELD(qdl_cell_introduce1, legacy_key_id, uint8_t, QUENDLE_SHA1_LEN)
QUENDLE_FIELD_IN(qdl_cell_introduce1, auth_key_type, uint8_t, 0, 1, 2)
QUENDLE_FIELD(qdl_cell_introduce1, auth_key_len, uint16_t)
QUENDLE_ARRAY_FIELD(qdl_cell_introduce1, auth_key, uint8_t, UINT16_MAX)
QUENDLE_NESTED_FIELD(qdl_cell_introduce1, extensions, qdl_cell_extension)
QUENDLE_ARRAY_FIELD(qdl_cell_introduce1, encrypted, uint8_t, quendle::NO_LIMIT)

QUENDLE_FIELD_IN(qdl_cell_introduce_ack, status, uint16_t, 0, 1, 2, 3)
QUENDLE_NESTED_FIELD(qdl_cell_introduce_ack, extensions, qdl_cell_extension)

QUENDLE_FIXED_ARRAY_FIELD(qdl_cell_introduce_encrypted, rend_cookie, uint8_t,
                          QUENDLE_REND_COOKIE_LEN)
QUENDLE_NESTED_FIELD(qdl_cell_introduce_encrypted, extensions, qdl_cell_extension)
QUENDLE_FIELD_IN(qdl_cell_introduce_encrypted, onion_key_type, uint8_t, 1)
QUENDLE_FIELD(qdl_cell_introduce_encrypted, onion_key_len, uint16_t)
QUENDLE_ARRAY_FIELD(qdl_cell_introduce_encrypted, onion_key, uint8_t, UINT16_MAX)
QUENDLE_FIELD(qdl_cell_introduce_encrypted, nspec, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(qdl_cell_introduce_encrypted, nspecs, link_specifier, UINT8_MAX)
QUENDLE_ARRAY_FIELD(qdl_cell_introduce_encrypted, pad, uint8_t, quendle::NO_LIMIT)
