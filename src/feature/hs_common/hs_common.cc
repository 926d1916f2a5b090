#include "feature/hs_common/hs_common.h"

#include <cstring>

#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

namespace {

constexpr time_t PERIOD_SECONDS = 24 * 60 * 60;

uint8_t *srv_copy(const sr_srv_t *srv)
{
  auto *out = static_cast<uint8_t *>(zub_malloc_zero(SR_SRV_VALUE_LEN));
  if (srv)
    memcpy(out, srv->value, SR_SRV_VALUE_LEN);
  return out;
}

}  // namespace

uint64_t hs_get_time_period_num(time_t now)
{
  if (now == 0)
    now = approx_time();
  return now < 0 ? 0 : uint64_t(now / PERIOD_SECONDS);
}

uint64_t hs_get_next_time_period_num(time_t now)
{
  return hs_get_time_period_num(now) + 1;
}

uint64_t hs_get_previous_time_period_num(time_t now)
{
  const uint64_t n = hs_get_time_period_num(now);
  return n ? n - 1 : 0;
}

int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus, time_t now)
{
  (void)consensus;
  (void)now;
  return 0;
}

uint8_t *hs_get_current_srv(uint64_t time_period_num, const networkstatus_t *ns)
{
  (void)time_period_num;
  return srv_copy(ns ? ns->sr_info.current_srv : nullptr);
}

uint8_t *hs_get_previous_srv(uint64_t time_period_num, const networkstatus_t *ns)
{
  (void)time_period_num;
  return srv_copy(ns ? ns->sr_info.previous_srv : nullptr);
}

void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                          uint64_t period_num, uint8_t *hsdir_index_out)
{
  zub_require(identity_pk);
  zub_require(srv);
  zub_require(hsdir_index_out);
  static const char prefix[] = "node-idx";
  uint8_t buf[sizeof(prefix) - 1 + ED25519_PUBKEY_LEN + SR_SRV_VALUE_LEN + 8];
  size_t off = 0;
  memcpy(buf, prefix, sizeof(prefix) - 1);
  off += sizeof(prefix) - 1;
  memcpy(buf + off, identity_pk->pubkey, ED25519_PUBKEY_LEN);
  off += ED25519_PUBKEY_LEN;
  memcpy(buf + off, srv, SR_SRV_VALUE_LEN);
  off += SR_SRV_VALUE_LEN;
  for (int i = 7; i >= 0; --i)
    buf[off++] = uint8_t(period_num >> (8 * i));
  zub_require(crypto_digest256(reinterpret_cast<char *>(hsdir_index_out),
                               reinterpret_cast<const char *>(buf), off, DIGEST_SHA3_256) == 0);
}

// Lower case only, as onion addresses are written.
#define BASE32_CHARS "abcdefghijklmnopqrstuvwxyz234567"

int hs_address_is_valid(const char *address)
{
  // public key (32) | checksum (2) | version (1), in base32.
  constexpr size_t DECODED_LEN = 35;
  if (!address || strlen(address) != HS_SERVICE_ADDR_LEN_BASE32 ||
      strspn(address, BASE32_CHARS) != HS_SERVICE_ADDR_LEN_BASE32)
    return 0;
  uint8_t decoded[DECODED_LEN];
  if (base32_decode(decoded, sizeof(decoded), address, HS_SERVICE_ADDR_LEN_BASE32) != 0)
    return 0;
  if (decoded[34] != 3)
    return 0;
  // The checksum: SHA3-256 of ".onion checksum", the key and the version.
  static const char prefix[] = ".onion checksum";
  char input[sizeof(prefix) - 1 + 32 + 1];
  memcpy(input, prefix, sizeof(prefix) - 1);
  memcpy(input + sizeof(prefix) - 1, decoded, 32);
  input[sizeof(input) - 1] = char(decoded[34]);
  char digest[DIGEST256_LEN];
  if (crypto_digest256(digest, input, sizeof(input), DIGEST_SHA3_256) < 0)
    return 0;
  if (memcmp(digest, decoded + 32, 2) != 0)
    return 0;
  ed25519_public_key_t pk;
  memcpy(pk.pubkey, decoded, 32);
  return ed25519_validate_pubkey(&pk) == 0;
}
