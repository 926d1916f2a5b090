#include "feature/hs/hs_client.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

digest256map_t *client_auths = nullptr;

void client_service_authorization_free_void(void *auth)
{
  memwipe(auth, 0, sizeof(hs_client_service_authorization_t));
  zub_free_(auth);
}

const hs_client_service_authorization_t *find_client_auth(const ed25519_public_key_t *service_pk)
{
  if (!client_auths)
    return nullptr;
  return static_cast<const hs_client_service_authorization_t *>(
      digest256map_get(client_auths, service_pk->pubkey));
}

}  // namespace

digest256map_t *get_hs_client_auths_map(void)
{
  if (!client_auths)
    client_auths = digest256map_new();
  return client_auths;
}

void hs_client_dir_info_changed(void) {}

void hs_client_circuit_has_opened(origin_circuit_t *) {}

int hs_client_decode_descriptor(const char *desc_str,
                                const ed25519_public_key_t *service_identity_pk,
                                hs_descriptor_t **desc)
{
  zub_require(desc_str && service_identity_pk && desc);
  *desc = nullptr;
  const hs_client_service_authorization_t *auth = find_client_auth(service_identity_pk);
  const curve25519_secret_key_t *client_auth_sk = auth ? &auth->enc_seckey : nullptr;

  ed25519_public_key_t blinded_pubkey;
  uint8_t subcredential[HS_SUBCREDENTIAL_LEN];
  hs_build_blinded_pubkey(service_identity_pk, nullptr, 0, hs_get_time_period_num(0),
                          &blinded_pubkey);
  hs_get_subcredential(service_identity_pk, &blinded_pubkey, subcredential);
  const int ret = hs_desc_decode_descriptor(desc_str, subcredential, client_auth_sk, desc);
  memwipe(subcredential, 0, sizeof(subcredential));
  if (ret < 0) {
    log_warn(LD_REND, "Could not parse received descriptor as client.");
    if (get_options()->SafeLogging_ == SAFELOG_SCRUB_NONE)
      log_warn(LD_REND, "%s", escaped(desc_str));
    return -1;
  }
  // The layers opened under the period's keys; the certificate must also
  // come from the period's blinded key.
  zub_cert_t *cert = (*desc)->plaintext_data.signing_key_cert;
  if (zub_cert_checksig(cert, &blinded_pubkey, approx_time()) < 0) {
    log_warn(LD_GENERAL,
             "Descriptor signing key certificate signature doesn't validate with computed "
             "blinded key: %s",
             zub_cert_describe_signature_status(cert));
    hs_descriptor_free(*desc);
    return -1;
  }
  return 0;
}

void hs_client_free_all(void)
{
  digest256map_free(client_auths, client_service_authorization_free_void);
}

void hs_client_desc_has_arrived(const hs_ident_dir_conn_t *) {}

int hs_client_refetch_hsdesc(const ed25519_public_key_t *)
{
  return -1;
}

namespace {

int drop(const char *cell)
{
  log_info(LD_REND, "%s on a circuit of no onion-service client. Dropping.", cell);
  return -1;
}

}  // namespace

int hs_client_receive_rendezvous_acked(origin_circuit_t *, const uint8_t *, size_t)
{
  return drop("RENDEZVOUS_ESTABLISHED");
}

int hs_client_receive_rendezvous2(origin_circuit_t *, const uint8_t *, size_t)
{
  return drop("RENDEZVOUS2");
}

int hs_client_receive_introduce_ack(origin_circuit_t *, const uint8_t *, size_t)
{
  return drop("INTRODUCE_ACK");
}

int hs_config_client_authorization(const or_options_t *, int)
{
  return 0;
}
