#include "feature/nodelist/authcert.h"

#include <cstring>
#include <string>
#include <vector>

#include "feature/dircommon/download_status_st.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/string/util_string.h"

namespace {

// Every certificate held for one authority identity.
struct cert_list_t {
  digestmap_t *dl_status_map;  // signing-key digest -> owned download_status_t
  download_status_t dl_status_by_id;
  smartlist_t *certs;  // owned authority_cert_t
};

digestmap_t *trusted_dir_certs = nullptr;

// Signing keys that must never be accepted, whatever certifies them.
const char *const BAD_SIGNING_KEYS[] = {
    "7B1D0331C9CAE7E1BFC94A48E313055C13529AC9", "A92BCBFF6D04B27AD58D1BFF46BFA01F7DCE056B",
    "EF0FF8618D64665079AF00DEF35F2B25E2C675FC", "5EBA992E5E7B0DEC142F86613B2E6337726C99F9",
    "89DBDFCA31B22527A69BD317FF43E1E95EE5865F", "9723E5AFFF41059850A12CFF84D1BCED940B76F6",
    "24771D7F651A58263BB31F057DC7836F00CB5D92", "6E96EDE7F9E286846D3AB757EB9FD3B584198B41",
    "7C213A6BF308CF1B4B4CC1E8354DE0C8B3C8AACC", "1D16D3FF8A65493794CF398E76908A7D1D1DCB0A",
};

std::vector<std::string> &refused_keys()
{
  static std::vector<std::string> keys;
  return keys;
}

cert_list_t *get_cert_list(const char *id_digest)
{
  if (!trusted_dir_certs)
    trusted_dir_certs = digestmap_new();
  auto *cl = static_cast<cert_list_t *>(digestmap_get(trusted_dir_certs, id_digest));
  if (!cl) {
    cl = static_cast<cert_list_t *>(zub_malloc_zero(sizeof(*cl)));
    cl->dl_status_map = digestmap_new();
    cl->certs = smartlist_new();
    digestmap_set(trusted_dir_certs, id_digest, cl);
  }
  return cl;
}

void cert_list_free(void *p)
{
  auto *cl = static_cast<cert_list_t *>(p);
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, c, authority_cert_free(c));
  smartlist_free(cl->certs);
  digestmap_free(cl->dl_status_map, zub_free_);
  zub_free(cl);
}

}  // namespace

void authority_cert_free_(authority_cert_t *cert)
{
  if (!cert)
    return;
  zub_free(cert->cache_info.signed_descriptor_body);
  crypto_pk_free(cert->identity_key);
  crypto_pk_free(cert->signing_key);
  zub_free(cert);
}

authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest)
{
  if (!trusted_dir_certs)
    return nullptr;
  auto *cl = static_cast<cert_list_t *>(digestmap_get(trusted_dir_certs, id_digest));
  if (!cl)
    return nullptr;
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, cert, {
    if (zub_memeq(cert->signing_key_digest, sk_digest, DIGEST_LEN))
      return cert;
  });
  return nullptr;
}

int authority_cert_is_blacklisted(const authority_cert_t *cert)
{
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), cert->signing_key_digest, DIGEST_LEN);
  for (const char *bad : BAD_SIGNING_KEYS)
    if (!zub_strcasecmp(hex, bad))
      return 1;
  for (const auto &bad : refused_keys())
    if (!zub_strcasecmp(hex, bad.c_str()))
      return 1;
  return 0;
}

int authority_cert_dl_looks_uncertain(const char *id_digest)
{
  if (!trusted_dir_certs)
    return 0;
  auto *cl = static_cast<cert_list_t *>(digestmap_get(trusted_dir_certs, id_digest));
  return cl && cl->dl_status_by_id.n_download_failures > 1;
}

void authcert_store_add_(authority_cert_t *cert)
{
  smartlist_add(get_cert_list(cert->cache_info.identity_digest)->certs, cert);
}

void authcert_note_id_download_failure_(const char *id_digest)
{
  download_status_t &dl = get_cert_list(id_digest)->dl_status_by_id;
  if (dl.n_download_failures < UINT8_MAX)
    ++dl.n_download_failures;
}

void authcert_refuse_signing_key_(const char *hex_digest)
{
  refused_keys().push_back(hex_digest);
}

void authcert_free_all(void)
{
  digestmap_free(trusted_dir_certs, cert_list_free);
  refused_keys().clear();
}

void authority_certs_fetch_missing(networkstatus_t *status, time_t now, const char *dir_hint)
{
  // Downloads come with the certificate store's fetch schedule.
  (void)status;
  (void)now;
  (void)dir_hint;
}
