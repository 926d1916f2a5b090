/*
 * Holds the arithmetic and hashing on which services, clients and directories must agree to find
 * each other. Time is cut into numbered periods. The number, the period length and a shared random
 * value go into the hashes that place directories and descriptors on one ring, and number and
 * length also go into the blinding of a service's key. Functions ending in `_internal`, and the
 * `build_` ones without the `hs_` prefix, take the consensus or the period length as an argument;
 * their plain counterparts mostly fill it in from the live consensus. A change in the order of
 * hashed fields changes the result.
 */
#include "feature/hs_common/hs_common.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs_common/hs_common_internal.h"
#include "feature/hs_common/shared_random_client.h"
#include "feature/hs_common/shared_random_client_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/dir.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/ctime/di_ops.h"
#include "lib/wallclock/wallclock.h"

namespace {

hs_common_hooks_t hooks;

// May be null when no consensus is live; the callers pass that on.
const networkstatus_t *live_consensus(void)
{
  return hooks.networkstatus_get_live_consensus(approx_time());
}

// The last two disaster values, by period; a new period replaces the older
// of the two.
struct disaster_entry_t {
  // Tells an empty slot from one that holds period 0.
  bool used;
  uint64_t period_length;
  uint64_t period_num;
  uint8_t srv[DIGEST256_LEN];
};
disaster_entry_t cached_disaster_srv[2];

}  // namespace

hs_common_hooks_t *hs_common_hooks(void)
{
  return &hooks;
}

void hs_common_hooks_reset(void)
{
  hooks = hs_common_hooks_t{};
}

// Adds the number as 8 bytes, highest first, whatever the byte order of the host: 258 becomes six
// zero bytes, then 1, then 2.
hs_hash_input_t &hs_hash_input_t::int8(uint64_t v)
{
  uint8_t be[8];
  for (int i = 0; i < 8; ++i)
    be[i] = uint8_t(v >> (56 - 8 * i));
  return bytes(be, sizeof(be));
}

// ---- Time periods ----

uint64_t get_time_period_length_internal(const networkstatus_t *live)
{
  if (get_options()->TestingZubNetwork) {
    const unsigned run = sr_state_get_protocol_run_duration_internal(live);
    zub_expect(run > 60);
    // A run under a minute would make periods of no length at all.
    const uint64_t minutes = run / 60;
    return minutes ? minutes : 1;
  }
  const int32_t length =
      hooks.networkstatus_get_param(live, "hsdir_interval", HS_TIME_PERIOD_LENGTH_DEFAULT,
                                    HS_TIME_PERIOD_LENGTH_MIN, HS_TIME_PERIOD_LENGTH_MAX);
  zub_require(length > 0);
  return uint64_t(length);
}

uint64_t get_time_period_length(void)
{
  return get_time_period_length_internal(live_consensus());
}

uint64_t hs_get_time_period_num_internal(time_t now, const networkstatus_t *live)
{
  // Zero asks for the present, taken from the consensus if there is one, so that parties with the
  // same consensus get the same number.
  if (now == 0)
    now = live ? live->valid_after : approx_time();
  const uint64_t length = get_time_period_length_internal(live);
  // Shifts the start of a period by one phase of the protocol. With a length of 1440 and an offset
  // of 720 minutes, minute 3660 gives (3660 - 720) / 1440 = 2.
  const uint64_t offset = sr_state_get_phase_duration_internal(live) / 60;
  zub_require(now > 0);
  const uint64_t minutes = uint64_t(now) / 60;
  // Periods are counted from the first rotation after the epoch.
  zub_require(minutes > offset);
  return (minutes - offset) / length;
}

uint64_t hs_get_time_period_num(time_t now)
{
  return hs_get_time_period_num_internal(now, live_consensus());
}

uint64_t hs_get_next_time_period_num(time_t now)
{
  return hs_get_time_period_num(now) + 1;
}

uint64_t hs_get_previous_time_period_num(time_t now)
{
  return hs_get_time_period_num(now) - 1;
}

// Turns the numbering round and gives seconds. In the example of period 2, with length 1440 and
// offset 720, the next one starts at 3 * 1440 * 60 + 43200 = 302400.
time_t hs_get_start_time_of_next_time_period_internal(time_t now, const networkstatus_t *live)
{
  const uint64_t length = get_time_period_length_internal(live);
  const uint64_t num = hs_get_time_period_num_internal(now, live);
  return time_t((num + 1) * length * 60 + sr_state_get_phase_duration_internal(live));
}

time_t hs_get_start_time_of_next_time_period(time_t now)
{
  return hs_get_start_time_of_next_time_period_internal(now, live_consensus());
}

// Gives 1 from the start of a time period until the next protocol run begins, and 0 from there to
// the next period. If runs start at 00:00 and periods at 12:00, a consensus of 09:00 gives 0 and
// one of 13:00 gives 1. With no consensus at all the answer is 0.
int hs_in_period_between_tp_and_srv_internal(const networkstatus_t *consensus,
                                             const networkstatus_t *live)
{
  if (!consensus)
    consensus = live;
  if (!consensus)
    return 0;
  const time_t valid_after = consensus->valid_after;
  const time_t srv_start = sr_state_get_start_time_of_current_protocol_run_internal(live);
  // The first start of a period after the current run began, which is where the stretch that
  // yields 0 ends.
  const time_t tp_start = hs_get_start_time_of_next_time_period_internal(srv_start, live);
  return valid_after >= srv_start && valid_after < tp_start ? 0 : 1;
}

int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus, time_t now)
{
  return hs_in_period_between_tp_and_srv_internal(consensus,
                                                  hooks.networkstatus_get_live_consensus(now));
}

// ---- Shared random values of the ring ----

void get_disaster_srv(uint64_t time_period_num, uint64_t period_length, uint8_t *srv_out)
{
  zub_require(srv_out);
  for (const disaster_entry_t &e : cached_disaster_srv) {
    if (e.used && e.period_num == time_period_num && e.period_length == period_length) {
      memcpy(srv_out, e.srv, DIGEST256_LEN);
      return;
    }
  }
  hs_hash_input_t()
      .text("shared-random-disaster")
      .int8(period_length)
      .int8(time_period_num)
      .digest(srv_out);
  // Takes the first slot unless it is in use and the second is empty or older. With periods 100
  // and 101 stored, 102 replaces 100, and 103 then replaces 101.
  disaster_entry_t *slot = &cached_disaster_srv[0];
  const disaster_entry_t &other = cached_disaster_srv[1];
  if (slot->used && (!other.used || other.period_num < slot->period_num))
    slot = &cached_disaster_srv[1];
  slot->used = true;
  slot->period_length = period_length;
  slot->period_num = time_period_num;
  memcpy(slot->srv, srv_out, DIGEST256_LEN);
}

namespace {

// Returns a new buffer of DIGEST256_LEN bytes, which the caller frees. Without a shared random
// value it holds the disaster value for the period.
uint8_t *srv_or_disaster(const sr_srv_t *srv, uint64_t time_period_num)
{
  auto *out = static_cast<uint8_t *>(zub_malloc(DIGEST256_LEN));
  if (srv)
    memcpy(out, srv->value, DIGEST256_LEN);
  else
    get_disaster_srv(time_period_num, get_time_period_length(), out);
  return out;
}

}  // namespace

uint8_t *hs_get_current_srv(uint64_t time_period_num, const networkstatus_t *ns)
{
  return srv_or_disaster(sr_get_current(ns), time_period_num);
}

uint8_t *hs_get_previous_srv(uint64_t time_period_num, const networkstatus_t *ns)
{
  return srv_or_disaster(sr_get_previous(ns), time_period_num);
}

// ---- Ring positions ----

void build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                       uint64_t period_num, uint64_t period_length, uint8_t *hsdir_index_out)
{
  zub_require(identity_pk);
  zub_require(srv);
  zub_require(hsdir_index_out);
  // The period number comes before the length here, while build_hs_index() hashes the length
  // first. The two orders must not be made alike, or directories and descriptors would land
  // elsewhere than other hosts expect.
  hs_hash_input_t()
      .text("node-idx")
      .bytes(identity_pk->pubkey, ED25519_PUBKEY_LEN)
      .bytes(srv, DIGEST256_LEN)
      .int8(period_num)
      .int8(period_length)
      .digest(hsdir_index_out);
}

void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                          uint64_t period_num, uint8_t *hsdir_index_out)
{
  build_hsdir_index(identity_pk, srv, period_num, get_time_period_length(), hsdir_index_out);
}

void build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk, uint64_t period_num,
                    uint64_t period_length, uint8_t *hs_index_out)
{
  zub_require(blinded_pk);
  zub_require(hs_index_out);
  // `replica` gives one descriptor several separate places on the ring.
  hs_hash_input_t()
      .text("store-at-idx")
      .bytes(blinded_pk->pubkey, ED25519_PUBKEY_LEN)
      .int8(replica)
      .int8(period_length)
      .int8(period_num)
      .digest(hs_index_out);
}

void hs_build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk,
                       uint64_t period_num, uint8_t *hs_index_out)
{
  build_hs_index(replica, blinded_pk, period_num, get_time_period_length(), hs_index_out);
}

int hs_get_hsdir_n_replicas(void)
{
  return hooks.networkstatus_get_param(nullptr, "hsdir_n_replicas", HS_DEFAULT_HSDIR_N_REPLICAS,
                                       1, 16);
}

int hs_get_hsdir_spread_fetch(void)
{
  return hooks.networkstatus_get_param(nullptr, "hsdir_spread_fetch",
                                       HS_DEFAULT_HSDIR_SPREAD_FETCH, 1, 128);
}

int hs_get_hsdir_spread_store(void)
{
  return hooks.networkstatus_get_param(nullptr, "hsdir_spread_store",
                                       HS_DEFAULT_HSDIR_SPREAD_STORE, 1, 128);
}

// In seconds: 5 on a testing network, otherwise 900.
time_t hs_hsdir_requery_period(const or_options_t *options)
{
  zub_require(options);
  return options->TestingZubNetwork ? 5 : 15 * 60;
}

// ---- Addresses ----

void build_hs_checksum(const ed25519_public_key_t *key, uint8_t version, uint8_t *checksum_out)
{
  zub_require(key);
  zub_require(checksum_out);
  uint8_t digest[DIGEST256_LEN];
  hs_hash_input_t()
      .text(".onion checksum")
      .bytes(key->pubkey, ED25519_PUBKEY_LEN)
      .bytes(&version, 1)
      .digest(digest);
  // Keeps only the first bytes of the digest. They are raw bytes without a closing NUL.
  memcpy(checksum_out, digest, HS_SERVICE_ADDR_CHECKSUM_LEN);
}

// Splits an address into its key, checksum and version, and takes null for a part that is not
// wanted. It does not judge the parts; that is left to hs_address_is_valid(). On failure the
// outputs are not touched.
int hs_parse_address(const char *address, ed25519_public_key_t *key_out, char *checksum_out,
                     uint8_t *version_out)
{
  zub_require(address);
  const size_t len = strlen(address);
  // The length must match exactly, so an address that still has its ".onion" ending is refused.
  if (len != HS_SERVICE_ADDR_LEN_BASE32) {
    log_warn(LD_REND, "Service address %s has an invalid length. Expected %lu but got %lu.",
             escaped_safe_str_client(address), (unsigned long)HS_SERVICE_ADDR_LEN_BASE32,
             (unsigned long)len);
    return -1;
  }
  uint8_t decoded[HS_SERVICE_ADDR_LEN];
  if (base32_decode(decoded, sizeof(decoded), address, len) < 0) {
    log_warn(LD_REND, "Service address %s can't be decoded.", escaped_safe_str_client(address));
    return -1;
  }
  if (key_out)
    memcpy(key_out->pubkey, decoded, ED25519_PUBKEY_LEN);
  if (checksum_out)
    memcpy(checksum_out, decoded + ED25519_PUBKEY_LEN, HS_SERVICE_ADDR_CHECKSUM_LEN);
  if (version_out)
    *version_out = decoded[HS_SERVICE_ADDR_LEN - 1];
  return 0;
}

int hs_address_is_valid(const char *address)
{
  if (!address)
    return 0;
  ed25519_public_key_t key;
  char checksum[HS_SERVICE_ADDR_CHECKSUM_LEN];
  uint8_t version;
  if (hs_parse_address(address, &key, checksum, &version) < 0)
    return 0;
  uint8_t expected[HS_SERVICE_ADDR_CHECKSUM_LEN];
  // Computed with the version found in the address, so an unknown version with a matching checksum
  // gets past this step and is reported as such below.
  build_hs_checksum(&key, version, expected);
  if (memcmp(checksum, expected, HS_SERVICE_ADDR_CHECKSUM_LEN)) {
    log_warn(LD_REND, "Service address %s invalid checksum.", escaped_safe_str_client(address));
    return 0;
  }
  // A checksum made over another version byte would give every key 255
  // more spellings; only this generation's is an address.
  if (version != HS_VERSION_THREE) {
    log_warn(LD_REND, "Service address %s has an unknown version %u.",
             escaped_safe_str_client(address), unsigned(version));
    return 0;
  }
  // A matching checksum shows only that the text is intact. The key must also be usable as a
  // public key.
  if (ed25519_validate_pubkey(&key) < 0) {
    log_warn(LD_REND, "Service address %s has bad pubkey .", escaped_safe_str_client(address));
    return 0;
  }
  return 1;
}

// `addr_out` needs room for HS_SERVICE_ADDR_LEN_BASE32 characters and a NUL.
void hs_build_address(const ed25519_public_key_t *key, uint8_t version, char *addr_out)
{
  zub_require(key);
  zub_require(addr_out);
  uint8_t raw[HS_SERVICE_ADDR_LEN];
  memcpy(raw, key->pubkey, ED25519_PUBKEY_LEN);
  build_hs_checksum(key, version, raw + ED25519_PUBKEY_LEN);
  raw[HS_SERVICE_ADDR_LEN - 1] = version;
  base32_encode(addr_out, HS_SERVICE_ADDR_LEN_BASE32 + 1, raw, sizeof(raw));
  // The result must pass the full check, so the key has to be a valid one and `version` has to be
  // HS_VERSION_THREE.
  zub_require(hs_address_is_valid(addr_out));
}

// ---- Blinded keys and subcredentials ----

void build_blinded_key_param(const ed25519_public_key_t *pubkey, const uint8_t *secret,
                             size_t secret_len, uint64_t period_num, uint64_t period_length,
                             uint8_t *param_out)
{
  zub_require(pubkey);
  zub_require(param_out);
  zub_require(secret || !secret_len);
  static const char blind_str[] = "Derive temporary signing key";
  // Hashed as text, not as numbers: a change of a single space or bracket would give other blinded
  // keys.
  static const char base_point[] =
      "(15112221349535400772501151409588531511454012693041857206046113283949847762202, "
      "46316835694926478169428394003475163141307993866256225615783033603165251855960)";
  hs_hash_input_t in;
  in.bytes(blind_str, sizeof(blind_str))  // with its NUL
      .bytes(pubkey->pubkey, ED25519_PUBKEY_LEN);
  // Without a secret nothing is added, not even a mark for its absence.
  if (secret_len)
    in.bytes(secret, secret_len);
  in.text(base_point).text("key-blind").int8(period_num).int8(period_length).digest(param_out);
}

void hs_build_blinded_pubkey(const ed25519_public_key_t *pubkey, const uint8_t *secret,
                             size_t secret_len, uint64_t time_period_num,
                             ed25519_public_key_t *blinded_pk_out)
{
  zub_require(pubkey);
  zub_require(blinded_pk_out);
  zub_require(!ed25519_public_key_is_zero(pubkey));
  uint8_t param[DIGEST256_LEN];
  build_blinded_key_param(pubkey, secret, secret_len, time_period_num, get_time_period_length(),
                          param);
  // Every caller holds a key it checked; one that is no point blinds to
  // nothing a directory would store.
  if (zub_bug_if(ed25519_public_blind(blinded_pk_out, pubkey, param) < 0))
    memset(blinded_pk_out, 0, sizeof(*blinded_pk_out));
  memwipe(param, 0, sizeof(param));
}

// Uses the same parameter as hs_build_blinded_pubkey(), so a client that knows only the public key
// arrives at the public half of this pair.
void hs_build_blinded_keypair(const ed25519_keypair_t *kp, const uint8_t *secret,
                              size_t secret_len, uint64_t time_period_num,
                              ed25519_keypair_t *blinded_kp_out)
{
  zub_require(kp);
  zub_require(blinded_kp_out);
  zub_require(!ed25519_public_key_is_zero(&kp->pubkey));
  zub_require(!safe_mem_is_zero(kp->seckey.seckey, sizeof(kp->seckey.seckey)));
  uint8_t param[DIGEST256_LEN];
  build_blinded_key_param(&kp->pubkey, secret, secret_len, time_period_num,
                          get_time_period_length(), param);
  // On failure the whole pair is zeroed, so no half-made secret key is left in it.
  if (zub_bug_if(ed25519_keypair_blind(blinded_kp_out, kp, param) < 0))
    memwipe(blinded_kp_out, 0, sizeof(*blinded_kp_out));
  memwipe(param, 0, sizeof(param));
}

// Hashes in two stages: the credential depends on the identity key alone, and the subcredential
// ties it to one blinded key. It therefore changes with each period, and it cannot be computed
// from the blinded key without the identity key.
void hs_get_subcredential(const ed25519_public_key_t *identity_pk,
                          const ed25519_public_key_t *blinded_pk,
                          uint8_t subcred_out[HS_SUBCREDENTIAL_LEN])
{
  zub_require(identity_pk);
  zub_require(blinded_pk);
  zub_require(subcred_out);
  uint8_t credential[DIGEST256_LEN];
  hs_hash_input_t()
      .text("credential")
      .bytes(identity_pk->pubkey, ED25519_PUBKEY_LEN)
      .digest(credential);
  hs_hash_input_t()
      .text("subcredential")
      .bytes(credential, sizeof(credential))
      .bytes(blinded_pk->pubkey, ED25519_PUBKEY_LEN)
      .digest(subcred_out);
  memwipe(credential, 0, sizeof(credential));
}

// ---- Service files ----

char *hs_path_from_filename(const char *directory, const char *filename)
{
  zub_require(directory);
  zub_require(filename);
  char *path = nullptr;
  zub_asprintf(&path, "%s/%s", directory, filename);
  return path;
}

int hs_check_service_private_dir(const char *username, const char *path,
                                 unsigned int dir_group_readable, unsigned int create)
{
  zub_require(path);
  // Without `create`, a missing directory is not made.
  cpd_check_t check = create ? CPD_MAKE_IF_MISSING : CPD_REPORT_MODE_ONLY;
  if (dir_group_readable)
    check |= CPD_GROUP_READABLE;
  return check_private_dir(path, check, username) < 0 ? -1 : 0;
}
