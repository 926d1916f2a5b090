#include "feature/hs/hs_control.h"

#include "feature/control/control_events.h"
#include "feature/hs/hs_ident.h"
#include "lib/crypt_ops/crypto_format.h"

namespace {

// The descriptor id of a current-generation descriptor: its blinded key in
// base64. Until onion addresses are built the address stays unknown.
void desc_id_of(const hs_ident_dir_conn_t *ident, char *out)
{
  digest256_to_base64(out, reinterpret_cast<const char *>(ident->blinded_pk));
}

constexpr const char *UNKNOWN_ADDRESS = "";

}  // namespace

void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                  const char *reason)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hsv3_descriptor_failed(UNKNOWN_ADDRESS, desc_id, hsdir_id_digest, reason);
}

void hs_control_desc_event_received(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id_digest)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hsv3_descriptor_received(UNKNOWN_ADDRESS, desc_id, hsdir_id_digest);
}

void hs_control_desc_event_content(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                   const char *body)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  control_event_hs_descriptor_content(UNKNOWN_ADDRESS, desc_id, hsdir_id_digest, body);
}

void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *, const char *hsdir_id_digest)
{
  control_event_hs_descriptor_uploaded(hsdir_id_digest, UNKNOWN_ADDRESS);
}
