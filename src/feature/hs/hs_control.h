#pragma once
// Controller events about onion-service descriptors, as the directory
// client reports a fetch or upload of the identifier's descriptor to the
// directory whose identity is `hsdir_id_digest` (20 bytes).

#include <cstdint>

struct hs_ident_dir_conn_t;

struct ed25519_public_key_t;
// A service built a descriptor of blinded key `blinded_pk`. No controller
// event carries it yet.
void hs_control_desc_event_created(const char *onion_address,
                                   const ed25519_public_key_t *blinded_pk);
struct routerstatus_t;
// The client asked the directory `hsdir` for the descriptor of blinded key
// `base64_blinded_pk`. No controller event carries it yet.
void hs_control_desc_event_requested(const ed25519_public_key_t *identity_pk,
                                     const char *base64_blinded_pk, const routerstatus_t *hsdir);

// The fetch failed, or the upload was refused, for `reason`.
void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                  const char *reason);
void hs_control_desc_event_received(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id_digest);
// The body of an ended fetch (null when none came).
void hs_control_desc_event_content(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                   const char *body);
void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id_digest);
// A service launched the upload of its descriptor of blinded key
// `blinded_pk` to the directory `hsdir_id_digest` at ring position
// `hsdir_index` (32 bytes). No controller event carries it yet.
void hs_control_desc_event_upload(const char *onion_address, const char *hsdir_id_digest,
                                  const ed25519_public_key_t *blinded_pk,
                                  const uint8_t *hsdir_index);
