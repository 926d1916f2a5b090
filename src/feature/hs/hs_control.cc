/*
 * Turns what the directory client, the service and a controller do with onion-service descriptors
 * into control-port events. The fetch and upload reports take a directory-connection identifier
 * and derive the descriptor id and onion address from its keys, while the service-side events are
 * handed the address and encode the blinded key themselves. The one entry that acts instead of
 * reporting takes a descriptor posted by a controller, decodes its outer layer for the blinded key
 * and sends the unchanged text to directories through a replaceable upload hook.
 */
#include "feature/hs/hs_control.h"

#include "feature/control/control_events.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_hsdir.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"

namespace {

// One instance for the whole process; a replacement stays in force until hs_control_hooks_reset.
hs_control_hooks_t hooks;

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
    // Zero from ed25519_validate_pubkey means the key is valid; otherwise text keeps its
    // initializer and the event still goes out.
    if (ed25519_validate_pubkey(&ident->identity_pk) == 0)
      hs_build_address(&ident->identity_pk, HS_VERSION_THREE, text);
  }
  char text[HS_SERVICE_ADDR_LEN_BASE32 + 1] = "";
};

}  // namespace

hs_control_hooks_t *hs_control_hooks(void)
{
  return &hooks;
}

void hs_control_hooks_reset(void)
{
  // Assigning a fresh struct unsets the hook, so get_or falls back to the module's own upload
  // call.
  hooks = hs_control_hooks_t{};
}

void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident, const char *hsdir_id_digest,
                                  const char *reason)
{
  char desc_id[BASE64_DIGEST256_LEN + 1];
  desc_id_of(ident, desc_id);
  // The address_of temporary lives until the end of the full expression, so its text stays valid
  // throughout the call. Keeping that pointer for a later statement would leave it dangling.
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
  // This event takes the directory before the address and carries no descriptor id, unlike the
  // failed and received events.
  control_event_hs_descriptor_uploaded(hsdir_id_digest, address_of(ident).text);
}

void hs_control_desc_event_requested(const ed25519_public_key_t *onion_pk,
                                     const char *base64_blinded_pk,
                                     const routerstatus_t *hsdir_rs)
{
  const node_t *hsdir_node = node_get_by_id(hsdir_rs->identity_digest);
  // The ring position is read from the node, so a directory that has dropped out of the node list
  // must be ruled out by the caller.
  zub_require(hsdir_node);
  char onion_address[HS_SERVICE_ADDR_LEN_BASE32 + 1];
  hs_build_address(onion_pk, HS_VERSION_THREE, onion_address);
  char index[BASE16_BUFSIZE(DIGEST256_LEN)];
  // The fetch index is the one reported, as this is a client's request. Its 32 bytes become 64 hex
  // digits plus the terminating NUL.
  base16_encode(index, sizeof(index), hsdir_node->hsdir_index.fetch, DIGEST256_LEN);
  control_event_hs_descriptor_requested(onion_address, REND_NO_AUTH, hsdir_rs->identity_digest,
                                        base64_blinded_pk, index);
}

void hs_control_desc_event_created(const char *onion_address,
                                   const ed25519_public_key_t *blinded_pk)
{
  char desc_id[ED25519_BASE64_LEN + 1];
  if (zub_bug_if_once(ed25519_public_to_base64(desc_id, blinded_pk) < 0))
    return;
  // No replica: that belongs to the previous generation.
  control_event_hs_descriptor_created(onion_address, desc_id, -1);
}

void hs_control_desc_event_upload(const char *onion_address, const char *hsdir_id_digest,
                                  const ed25519_public_key_t *blinded_pk,
                                  const uint8_t *hsdir_index)
{
  char desc_id[ED25519_BASE64_LEN + 1];
  if (zub_bug_if_once(ed25519_public_to_base64(desc_id, blinded_pk) < 0))
    return;
  char index[BASE16_BUFSIZE(DIGEST256_LEN)];
  base16_encode(index, sizeof(index), hsdir_index, DIGEST256_LEN);
  control_event_hs_descriptor_upload(onion_address, hsdir_id_digest, desc_id, index);
}

int hs_control_hspost_command(const char *body, const char *onion_address,
                              const smartlist_t *hsdirs_rs)
{
  ed25519_public_key_t identity_pk;
  // A malformed address counts as a bug here, so callers check it before they call.
  if (zub_bug_if(hs_parse_address(onion_address, &identity_pk, nullptr, nullptr) < 0))
    return -1;
  hs_desc_plaintext_data_t plaintext;
  if (hs_desc_decode_plaintext(body, &plaintext) < 0)
    return -1;
  // Copied by value before the plaintext data is released; the uploads below still need the key.
  const ed25519_public_key_t blinded_pk = plaintext.blinded_pubkey;
  hs_desc_plaintext_data_free_contents(&plaintext);

  smartlist_t *responsible = nullptr;
  if (!hsdirs_rs) {
    responsible = smartlist_new();
    // Time 0 stands for the present, and the two zero flags pick the first index and the storing,
    // not the fetching, side.
    hs_get_responsible_hsdirs(&blinded_pk, hs_get_time_period_num(0), 0, 0,
                              responsible);
    hsdirs_rs = responsible;
  }
  // The text goes as it came; a posted descriptor has no UPLOAD event.
  const auto upload = hooks.upload_desc_to_dir.get_or(hs_service_upload_desc_to_dir);
  // An empty caller's list posts nothing and still returns 0. The hook returns nothing, so 0 says
  // that the uploads were handed over, not that they succeeded.
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(hsdirs_rs), const routerstatus_t *, rs,
                    upload(body, HS_VERSION_THREE, &identity_pk, &blinded_pk, rs));
  // Only the list built here is freed; one passed in stays with the caller, and responsible is
  // then null.
  smartlist_free(responsible);
  return 0;
}
