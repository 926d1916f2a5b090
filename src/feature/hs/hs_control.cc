#include "feature/hs/hs_control.h"

#include "feature/control/control_events.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"

namespace {

// The descriptor id of a current-generation descriptor: its blinded key in
// base64.
void desc_id_of(const hs_ident_dir_conn_t *ident, char *out)
{
  digest256_to_base64(out, reinterpret_cast<const char *>(ident->blinded_pk.pubkey));
}

// The onion address of the identifier's service; empty (unknown) for a key
// that is no valid point, which has no address.
struct address_of {
  explicit address_of(const hs_ident_dir_conn_t *ident)
  {
    if (ed25519_validate_pubkey(&ident->identity_pk) == 0)
      hs_build_address(&ident->identity_pk, HS_VERSION_THREE, text);
  }
  char text[HS_SERVICE_ADDR_LEN_BASE32 + 1] = "";
};

}  // namespace

void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                  const char *reason)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hsv3_descriptor_failed(address_of(ident).text, desc_id, hsdir_id_digest, reason);
}

void hs_control_desc_event_received(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id_digest)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hsv3_descriptor_received(address_of(ident).text, desc_id, hsdir_id_digest);
}

void hs_control_desc_event_content(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                   const char *body)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hs_descriptor_content(address_of(ident).text, desc_id, hsdir_id_digest, body);
}

void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id_digest)
{
  control_event_hs_descriptor_uploaded(hsdir_id_digest, address_of(ident).text);
}

void hs_control_desc_event_created(const char *, const ed25519_public_key_t *) {}

void hs_control_desc_event_upload(const char *, const char *, const ed25519_public_key_t *,
                                  const uint8_t *)
{
}

void hs_control_desc_event_requested(const ed25519_public_key_t *, const char *,
                                     const routerstatus_t *)
{
}
