#pragma once
// Controller events about onion-service descriptors, as the directory
// client reports a fetch or upload of the identifier's descriptor to the
// directory whose identity is `hsdir_id_digest` (20 bytes).

#include <cstdint>

struct hs_ident_dir_conn_t;
struct ed25519_public_key_t;
struct routerstatus_t;
struct smartlist_t;

// A client asks the directory `hsdir_rs` (whose node must be known) for
// the descriptor of `onion_pk` under the blinded key `base64_blinded_pk`.
void hs_control_desc_event_requested(const ed25519_public_key_t *onion_pk,
                                     const char *base64_blinded_pk,
                                     const routerstatus_t *hsdir_rs);
// A service built a descriptor of blinded key `blinded_pk`.
void hs_control_desc_event_created(const char *onion_address,
                                   const ed25519_public_key_t *blinded_pk);
// A service uploads it to the directory `hsdir_id_digest` at that ring
// position (32 bytes).
void hs_control_desc_event_upload(const char *onion_address, const char *hsdir_id_digest,
                                  const ed25519_public_key_t *blinded_pk,
                                  const uint8_t *hsdir_index);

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

#include "lib/log/hook.h"
// Test seams (unset: the module's own call).
struct hs_control_hooks_t {
  // Where a posted descriptor goes: hs_service_upload_desc_to_dir.
  zub_hook<void(const char *encoded_desc, uint8_t version, const ed25519_public_key_t *identity_pk,
                const ed25519_public_key_t *blinded_pk, const routerstatus_t *hsdir_rs)>
      upload_desc_to_dir;
};
hs_control_hooks_t *hs_control_hooks(void);
void hs_control_hooks_reset(void);

// A controller's descriptor `body` for the service `onion_address`, posted
// unchanged to `hsdirs_rs` (routerstatus_t) or, when null, to the
// directories responsible for storing it now. 0, or -1 (nothing posted)
// when its outer layer does not decode.
int hs_control_hspost_command(const char *body, const char *onion_address,
                              const smartlist_t *hsdirs_rs);
