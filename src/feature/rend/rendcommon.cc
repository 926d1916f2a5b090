/*
 * Builds, copies and frees the records of a version 2 onion service request, derives service and
 * descriptor identifiers, and turns a service's introduction points into signed descriptor text. A
 * service ID and a time period lead to a secret part and from there to a descriptor ID. Client
 * lookup and encoder share these steps and must agree on when the cookie enters, or they would
 * arrive at different IDs. The encoder encrypts the introduction points as the authorization type
 * demands and parses its own output before handing it over. The only mutable state kept here is
 * the hook table behind the clock.
 */
#include "feature/rend/rendcommon.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <bsd/string.h>
#include <strings.h>

#include "core/or/circuit.h"
#include "core/or/extend_info.h"
#include "feature/hs_common/replaycache.h"
#include "app/config/options.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/string/printf.h"

namespace {

rend_hooks_t the_rend_hooks;

time_t own_wallclock_now()
{
  return time(nullptr);
}

// Gives a zeroed record with an empty directory list. Freeing and duplicating both insist on that
// list, so records must start here or in rend_data_dup(). The returned base is part of the larger
// version 2 record, which is what gets freed.
rend_data_t *rend_data_alloc(uint32_t version)
{
  zub_require(version == 2);
  auto *v2 = zub_new_zero<rend_data_v2_t>();
  v2->base_.version = version;
  v2->base_.hsdirs_fp = smartlist_new();
  return &v2->base_;
}

}  // namespace

rend_hooks_t *rend_hooks(void)
{
  return &the_rend_hooks;
}

void rend_hooks_reset(void)
{
  the_rend_hooks = rend_hooks_t{};
}

// Reads the clock through the hook, so a replaced clock also shifts the descriptor IDs computed in
// rend_data_client_create().
time_t rend_now(void)
{
  return the_rend_hooks.wallclock_now.get_or(own_wallclock_now)();
}

// ---- Query data ----

rend_data_t *rend_data_client_create(const char *onion_address, const char *desc_id,
                                     const char *cookie, rend_auth_type_t auth_type)
{
  // One of the two is enough. With desc_id alone, the address and the per-replica IDs stay zeroed
  // and only desc_id_fetch says what to fetch.
  zub_require(onion_address != nullptr || desc_id != nullptr);
  rend_data_t *data = rend_data_alloc(2);
  rend_data_v2_t *v2 = TO_REND_DATA_V2(data);
  if (cookie)
    memcpy(v2->descriptor_cookie, cookie, sizeof(v2->descriptor_cookie));
  if (desc_id)
    memcpy(v2->desc_id_fetch, desc_id, sizeof(v2->desc_id_fetch));
  if (onion_address) {
    strlcpy(v2->onion_address, onion_address, sizeof(v2->onion_address));
    const time_t now = rend_now();
    // The IDs a fetch asks for: the cookie enters them only under stealth
    // authorization. Events and the attempt's clean-up read them before a
    // fetch has refreshed both.
    const char *id_cookie = cookie && auth_type == REND_STEALTH_AUTH
                                ? reinterpret_cast<const char *>(v2->descriptor_cookie)
                                : nullptr;
    // The replica number is hashed into the ID, so each replica gets its own. An address of the
    // wrong length or with illegal characters fails here, and the half-built record is freed
    // before null is returned.
    for (uint8_t replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; replica++) {
      if (rend_compute_v2_desc_id(reinterpret_cast<char *>(v2->descriptor_id[replica]),
                                  v2->onion_address, id_cookie, now, replica) < 0) {
        rend_data_free(data);
        return nullptr;
      }
    }
  }
  v2->auth_type = auth_type;
  return data;
}

// Unlike the client's version this computes no descriptor IDs and cannot fail on a malformed
// address. The cookie here is the rendezvous cookie, not the descriptor cookie; a digest or cookie
// passed as null leaves its field zeroed.
rend_data_t *rend_data_service_create(const char *onion_address, const char *pk_digest,
                                      const uint8_t *cookie, rend_auth_type_t auth_type)
{
  zub_require(onion_address != nullptr);
  rend_data_t *data = rend_data_alloc(2);
  rend_data_v2_t *v2 = TO_REND_DATA_V2(data);
  if (pk_digest)
    memcpy(v2->rend_pk_digest, pk_digest, sizeof(v2->rend_pk_digest));
  if (cookie)
    memcpy(data->rend_cookie, cookie, sizeof(data->rend_cookie));
  strlcpy(v2->onion_address, onion_address, sizeof(v2->onion_address));
  v2->auth_type = auth_type;
  return data;
}

void rend_data_free_(rend_data_t *data)
{
  if (!data)
    return;
  zub_require(data->hsdirs_fp);
  // The list has to go before the record, because the wipe below erases the pointer to it.
  SMARTLIST_FOREACH(data->hsdirs_fp, char *, d, zub_free(d));
  smartlist_free(data->hsdirs_fp);
  rend_data_v2_t *v2 = TO_REND_DATA_V2(data);
  // The record holds the descriptor cookie and the rendezvous cookie, so it is cleared before the
  // memory goes back.
  memwipe(v2, 0, sizeof(*v2));
  zub_free(v2);
}

rend_data_t *rend_data_dup(const rend_data_t *data)
{
  zub_require(data);
  zub_require(data->hsdirs_fp);
  const rend_data_v2_t *from = TO_REND_DATA_V2(data);
  // The flat copy still points to the source's directory list. It gets a list of its own at once;
  // otherwise both records would free the same one. Entries are binary digests, hence copied by
  // length and not as strings.
  auto *v2 = static_cast<rend_data_v2_t *>(zub_memdup(from, sizeof(*from)));
  v2->base_.hsdirs_fp = smartlist_new();
  SMARTLIST_FOREACH(data->hsdirs_fp, const char *, d,
                    smartlist_add(v2->base_.hsdirs_fp, zub_memdup(d, DIGEST_LEN)));
  return &v2->base_;
}

int rend_valid_client_name(const char *client_name)
{
  const size_t len = strlen(client_name);
  // strspn() counts the leading legal characters and equals len only if no illegal one occurs. An
  // empty name is refused by the lower bound.
  return len >= 1 && len <= REND_CLIENTNAME_MAX_LEN &&
         strspn(client_name, REND_LEGAL_CLIENTNAME_CHARACTERS) == len;
}

// Returns 0 for equal IDs, as strcmp() does, so callers negate it. Case is ignored because base32
// text means the same in either case.
int rend_cmp_service_ids(const char *one, const char *two)
{
  return strcasecmp(one, two);
}

int rend_circuit_pk_digest_eq(const origin_circuit_t *ocirc, const uint8_t *digest)
{
  zub_require(ocirc);
  zub_require(digest);
  const rend_data_t *rend_data = ocirc->rend_data;
  // A circuit without rend data matches no digest; the test also keeps the accessor from being
  // called on null.
  return rend_data &&
         zub_memeq(rend_data_get_pk_digest(rend_data, nullptr), digest, REND_DIGEST_LEN);
}

// ---- Identifiers ----

int rend_get_service_id(crypto_pk_t *pk, char *out)
{
  zub_require(pk);
  char buf[DIGEST_LEN];
  if (crypto_pk_get_digest(pk, buf) < 0)
    return -1;
  // Only the first REND_SERVICE_ID_LEN bytes of the key digest form the ID. out needs room for
  // REND_SERVICE_ID_LEN_BASE32 characters and the terminating zero.
  base32_encode(out, REND_SERVICE_ID_LEN_BASE32 + 1, buf, REND_SERVICE_ID_LEN);
  return 0;
}

// Numbers the period that `now` falls in, plus deviation. A first byte of 128 shifts the service
// by half a period: 1.5 periods after the epoch the sum is 2.0, so period 2 begins at that moment,
// while a service with first byte 0 is still in period 1.
uint32_t get_time_period(time_t now, uint8_t deviation, uint8_t service_id_first_byte)
{
  // Each service changes period at its own time of day, spread by the
  // first byte of its permanent ID.
  return (uint32_t(now) + uint32_t(service_id_first_byte) * REND_TIME_PERIOD_V2_DESC_VALIDITY /
                              256) /
             REND_TIME_PERIOD_V2_DESC_VALIDITY +
         deviation;
}

// Seconds until the period chosen by `deviation` ends. It must use the same shift as
// get_time_period(). With first byte 128 at 1.5 periods the remainder is 0, so one full period is
// left for deviation 0 and two for deviation 1.
uint32_t get_seconds_valid(time_t now, uint8_t service_id_first_byte, uint8_t deviation)
{
  return (uint32_t(deviation) + 1) * REND_TIME_PERIOD_V2_DESC_VALIDITY -
         ((uint32_t(now) + uint32_t(service_id_first_byte) * REND_TIME_PERIOD_V2_DESC_VALIDITY /
                               256) %
          REND_TIME_PERIOD_V2_DESC_VALIDITY);
}

// Hashes period, optional cookie and replica, in this order. Client and service each compute it on
// their own, so a change in order or width would lead them to different descriptor IDs.
void get_secret_id_part_bytes(char *secret_id_part, uint32_t time_period,
                              const char *descriptor_cookie, uint8_t replica)
{
  crypto_digest_t *digest = crypto_digest_new();
  // Spelled out byte by byte to be big-endian on any machine: period 0x4a3b is hashed as 00 00 4a
  // 3b.
  const uint8_t period_be[4] = {uint8_t(time_period >> 24), uint8_t(time_period >> 16),
                                uint8_t(time_period >> 8), uint8_t(time_period)};
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(period_be), 4);
  // Without a cookie nothing is added; no filler takes its place.
  if (descriptor_cookie)
    crypto_digest_add_bytes(digest, descriptor_cookie, REND_DESC_COOKIE_LEN);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(&replica), 1);
  crypto_digest_get_digest(digest, secret_id_part, DIGEST_LEN);
  crypto_digest_free(digest);
}

// service_id is the binary form of REND_SERVICE_ID_LEN bytes, not the base32 text.
void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part)
{
  crypto_digest_t *digest = crypto_digest_new();
  crypto_digest_add_bytes(digest, service_id, REND_SERVICE_ID_LEN);
  crypto_digest_add_bytes(digest, secret_id_part, DIGEST_LEN);
  crypto_digest_get_digest(digest, descriptor_id_out, DIGEST_LEN);
  crypto_digest_free(digest);
}

// Writes DIGEST_LEN bytes to desc_id_out and returns 0, or returns -1 with the output untouched.
// The cookie should be given only under stealth authorization, since the encoder leaves it out of
// the ID otherwise.
int rend_compute_v2_desc_id(char *desc_id_out, const char *service_id_base32,
                            const char *descriptor_cookie, time_t now, uint8_t replica)
{
  // The length is tested first because the decoder below is told a fixed input length.
  if (!service_id_base32 || strlen(service_id_base32) != REND_SERVICE_ID_LEN_BASE32) {
    log_warn(LD_REND, "Could not compute v2 descriptor ID: Illegal service ID: %s",
             escaped_safe_str_client(service_id_base32 ? service_id_base32 : ""));
    return -1;
  }
  if (replica >= REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS) {
    log_warn(LD_REND, "Could not compute v2 descriptor ID: Replica number out of range: %d",
             int(replica));
    return -1;
  }
  char service_id[REND_SERVICE_ID_LEN];
  if (base32_decode(service_id, REND_SERVICE_ID_LEN, service_id_base32,
                    REND_SERVICE_ID_LEN_BASE32) < 0) {
    log_warn(LD_REND,
             "Could not compute v2 descriptor ID: Illegal characters in service ID: %s",
             escaped_safe_str_client(service_id_base32 ? service_id_base32 : ""));
    return -1;
  }
  // Deviation 0 asks for the period in force at `now`. The encoder can pass a larger one to
  // prepare a later period.
  const uint32_t time_period = get_time_period(now, 0, uint8_t(service_id[0]));
  char secret_id_part[DIGEST_LEN];
  get_secret_id_part_bytes(secret_id_part, time_period, descriptor_cookie, replica);
  rend_get_descriptor_id_bytes(desc_id_out, service_id, secret_id_part);
  memwipe(secret_id_part, 0, sizeof(secret_id_part));
  return 0;
}

// Appends up to REND_NUMBER_OF_CONSECUTIVE_REPLICAS directories that follow `id` on the ring of
// identity digests. The entries still belong to the consensus, so the caller must not free them.
int hid_serv_get_responsible_directories(smartlist_t *responsible_dirs, const char *id)
{
  zub_require(responsible_dirs);
  zub_require(id);
  networkstatus_t *c = networkstatus_get_latest_consensus();
  if (!c || !smartlist_len(c->routerstatus_list)) {
    log_info(LD_REND,
             "We don't have a consensus, so we can't perform v2 rendezvous operations.");
    return -1;
  }
  smartlist_t *list = c->routerstatus_list;
  const int n = smartlist_len(list);
  // The entries are sorted by identity digest.
  int start = 0;
  // Finds the first relay whose digest is not below `id`; an exact match counts.
  while (start < n &&
         memcmp(static_cast<routerstatus_t *>(smartlist_get(list, start))->identity_digest, id,
                DIGEST_LEN) < 0)
    start++;
  // An ID above the last digest wraps round to the first relay, as the list is treated as a ring.
  if (start == n)
    start = 0;
  int i = start;
  int added = 0;
  // The test comes last because i equals start on the first pass. Relays that are not directories
  // are skipped without being counted, and a full turn ends the search if there are too few.
  do {
    auto *rs = static_cast<routerstatus_t *>(smartlist_get(list, i));
    if (rs->is_hs_dir) {
      smartlist_add(responsible_dirs, rs);
      added++;
    }
    i = (i + 1) % n;
  } while (added < REND_NUMBER_OF_CONSECUTIVE_REPLICAS && i != start);
  // Fewer directories than wanted still count as success. The test looks at the whole list,
  // including entries the caller had put there before.
  return smartlist_len(responsible_dirs) ? 0 : -1;
}

// ---- Cookie text ----

char *rend_auth_encode_cookie(const uint8_t *cookie_in, rend_auth_type_t auth_type)
{
  uint8_t raw[REND_DESC_COOKIE_LEN + 1];
  memcpy(raw, cookie_in, REND_DESC_COOKIE_LEN);
  // The type goes into the upper four bits of an extra byte: 1 gives 0x00 and 2 gives 0x10. The
  // lower four bits stay zero, which is why the last data character of the base64 text can be
  // dropped.
  raw[REND_DESC_COOKIE_LEN] = uint8_t((unsigned(auth_type) - 1) << 4);
  char buf[REND_DESC_COOKIE_LEN_EXT_BASE64 + 1];
  const int r = base64_encode(buf, sizeof(buf), raw, sizeof(raw), 0);
  zub_require(r == REND_DESC_COOKIE_LEN_EXT_BASE64);
  // The two padding characters carry nothing.
  buf[REND_DESC_COOKIE_LEN_BASE64] = '\0';
  // The caller owns this copy. The two stack buffers held the same secret and are wiped.
  char *out = zub_strdup(buf);
  memwipe(raw, 0, sizeof(raw));
  memwipe(buf, 0, sizeof(buf));
  return out;
}

// Accepts the short text made by rend_auth_encode_cookie() and the full padded form. cookie_out
// and auth_type_out are written only on success; err_msg_out, if given, receives an allocated
// message only on failure, which the caller frees.
int rend_auth_decode_cookie(const char *cookie_in, uint8_t *cookie_out,
                            rend_auth_type_t *auth_type_out, char **err_msg_out)
{
  zub_require(cookie_in);
  zub_require(cookie_out);
  // The messages never quote the text: it is the client's secret.
  const char *err = nullptr;
  char text[REND_DESC_COOKIE_LEN_EXT_BASE64 + 1];
  // One byte more than cookie and type need, since the 24 characters of the full form can decode
  // to 18 bytes when there is no padding.
  uint8_t raw[REND_DESC_COOKIE_LEN + 2];
  // Declared up here because the jumps to done may not cross an initialization.
  int n = -1;
  const size_t len = strlen(cookie_in);
  // Restores the two characters the encoder cut off: A stands for six zero bits and = is the
  // padding. The count of 3 takes the terminating zero along.
  if (len == REND_DESC_COOKIE_LEN_BASE64) {
    memcpy(text, cookie_in, len);
    memcpy(text + len, "A=", 3);
  } else if (len == REND_DESC_COOKIE_LEN_EXT_BASE64) {
    memcpy(text, cookie_in, len + 1);
  } else {
    err = "Authorization cookie has wrong length.";
    goto done;
  }
  n = base64_decode(raw, sizeof(raw), text, REND_DESC_COOKIE_LEN_EXT_BASE64);
  // A plain cookie without a type byte decodes to REND_DESC_COOKIE_LEN bytes, one with it to a
  // byte more. Other results, including the negative one for a decoding error, are refused.
  if (n != REND_DESC_COOKIE_LEN && n != REND_DESC_COOKIE_LEN + 1) {
    err = "Authorization cookie has invalid characters.";
    goto done;
  }
  if (auth_type_out) {
    // A missing type byte counts as basic. Values 0 to 15 mean basic and 16 to 31 stealth, so only
    // the upper four bits decide: 0x10 is stealth and 0x20 is refused.
    const uint8_t type = n == REND_DESC_COOKIE_LEN ? 0 : raw[REND_DESC_COOKIE_LEN];
    if (type > 31) {
      err = "Authorization cookie type is unknown.";
      goto done;
    }
    *auth_type_out = type < 16 ? REND_BASIC_AUTH : REND_STEALTH_AUTH;
  }
  memcpy(cookie_out, raw, REND_DESC_COOKIE_LEN);

done:
  memwipe(text, 0, sizeof(text));
  memwipe(raw, 0, sizeof(raw));
  if (err) {
    if (err_msg_out)
      *err_msg_out = zub_strdup(err);
    return -1;
  }
  return 0;
}

// ---- Descriptor records ----

void rend_intro_point_free_(rend_intro_point_t *intro)
{
  if (!intro)
    return;
  extend_info_free(intro->extend_info);
  crypto_pk_free(intro->intro_key);
  if (intro->accepted_intro_rsa_parts)
    replaycache_free(intro->accepted_intro_rsa_parts);
  zub_free(intro);
}

// Takes everything the descriptor owns along, introduction points included, so no pointer into it
// may be used afterwards. Both lists may be absent.
void rend_service_descriptor_free_(rend_service_descriptor_t *desc)
{
  if (!desc)
    return;
  crypto_pk_free(desc->pk);
  if (desc->intro_nodes) {
    SMARTLIST_FOREACH(desc->intro_nodes, rend_intro_point_t *, ip, rend_intro_point_free(ip));
    smartlist_free(desc->intro_nodes);
  }
  if (desc->successful_uploads) {
    SMARTLIST_FOREACH(desc->successful_uploads, char *, d, zub_free(d));
    smartlist_free(desc->successful_uploads);
  }
  zub_free(desc);
}

void rend_encoded_v2_service_descriptor_free_(rend_encoded_v2_service_descriptor_t *desc)
{
  if (!desc)
    return;
  zub_free(desc->desc_str);
  zub_free(desc);
}

// ---- Encoding ----

namespace {

// A public key's PEM text, or empty on failure.
std::string public_pem(crypto_pk_t *key)
{
  char *pem = nullptr;
  size_t len = 0;
  if (crypto_pk_write_public_key_to_string(key, &pem, &len) < 0)
    return {};
  // Copied into a string so that the C buffer can be released here and callers need no clean-up on
  // their error paths.
  std::string out(pem);
  zub_free(pem);
  return out;
}

// The plaintext introduction-point section, or empty after a warning.
std::string encode_intro_points(const rend_service_descriptor_t *desc)
{
  std::string out;
  // The first key that cannot be written abandons the whole section, so a partial list is not
  // returned.
  SMARTLIST_FOREACH_BEGIN(desc->intro_nodes, const rend_intro_point_t *, intro) {
    const extend_info_t *info = intro->extend_info;
    char id_base32[REND_INTRO_POINT_ID_LEN_BASE32 + 1];
    base32_encode(id_base32, sizeof(id_base32), info->identity_digest, DIGEST_LEN);
    const std::string onion_key = public_pem(info->onion_key);
    if (onion_key.empty()) {
      log_warn(LD_REND, "Could not write onion key.");
      return {};
    }
    const std::string intro_key = public_pem(intro->intro_key);
    if (intro_key.empty()) {
      log_warn(LD_REND, "Could not write intro key.");
      return {};
    }
    char addr[ZUB_ADDR_BUF_LEN];
    zub_addr_to_str(addr, &info->addr, sizeof(addr), 0);
    // The key texts end with their own newline, so the next keyword follows them directly.
    out += std::string("introduction-point ") + id_base32 + "\nip-address " + addr +
           "\nonion-port " + std::to_string(info->port) + "\nonion-key\n" + onion_key +
           "service-key\n" + intro_key;
  }
  SMARTLIST_FOREACH_END(intro);
  // The blank line closes the section. It also makes a successful result non-empty, which keeps it
  // apart from the empty string that signals failure.
  out += "\n";
  return out;
}

// AES-128-CTR of `in` under `key` and the 16-byte `iv` (null: zero).
std::string aes_ctr(const uint8_t *key, const uint8_t *iv, const std::string &in)
{
  static const uint8_t zero_iv[CIPHER_IV_LEN] = {};
  // Counter mode keeps the length, so the output is as long as the input, and the same operation
  // decrypts.
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(key, iv ? iv : zero_iv, 128);
  std::string out(in.size(), '\0');
  if (!in.empty())
    crypto_cipher_encrypt(cipher, out.data(), in.data(), in.size());
  crypto_cipher_free(cipher);
  return out;
}

void wipe(std::string &s)
{
  // clear() alone would only set the length to zero and leave the bytes in the buffer.
  if (!s.empty())
    memwipe(s.data(), 0, s.size());
  s.clear();
}

// The section as it is published for `auth_type`; false after a warning.
bool encrypt_intro_points(std::string &section, const std::string &plain,
                          rend_auth_type_t auth_type, smartlist_t *client_cookies)
{
  if (auth_type == REND_NO_AUTH) {
    section = plain;
    return true;
  }
  // Stealth descriptors are made for one client each, so only the first cookie counts and it is
  // the AES key itself. Layout: one byte 2, the IV, then the ciphertext.
  if (auth_type == REND_STEALTH_AUTH) {
    uint8_t iv[CIPHER_IV_LEN];
    crypto_rand(reinterpret_cast<char *>(iv), sizeof(iv));
    const auto *cookie = static_cast<const uint8_t *>(smartlist_get(client_cookies, 0));
    section.assign(1, '\x02');
    section.append(reinterpret_cast<const char *>(iv), sizeof(iv));
    section += aes_ctr(cookie, iv, plain);
    return true;
  }
  if (auth_type != REND_BASIC_AUTH) {
    log_warn(LD_REND | LD_BUG, "Unrecognized authorization type %d", int(auth_type));
    return false;
  }
  const int n_clients = smartlist_len(client_cookies);
  // Rounds up to blocks of 16 entries: 17 clients need (17 + 15) / 16 = 2 blocks, that is 32
  // entries. The count is stored in a single byte, which gives the limit of 255 blocks or 4080
  // clients.
  const int blocks = (n_clients + 15) / 16;
  if (blocks > 255) {
    log_warn(LD_REND, "Too many clients in introduction point string.");
    return false;
  }
  uint8_t session_key[CIPHER_KEY_LEN];
  uint8_t iv[CIPHER_IV_LEN];
  crypto_rand(reinterpret_cast<char *>(session_key), sizeof(session_key));
  crypto_rand(reinterpret_cast<char *>(iv), sizeof(iv));
  std::vector<std::string> entries;
  // The points are encrypted once under a session key, and that key is encrypted once per client
  // under the client's cookie. An entry opens with four bytes of the hash of cookie and IV, by
  // which a client that knows its cookie can find its own. With the 16-byte key that makes 20
  // bytes, the size of the random entries below.
  SMARTLIST_FOREACH_BEGIN(client_cookies, const uint8_t *, cookie) {
    std::string seed(reinterpret_cast<const char *>(cookie), REND_DESC_COOKIE_LEN);
    seed.append(reinterpret_cast<const char *>(iv), sizeof(iv));
    char digest[DIGEST_LEN];
    if (crypto_digest(digest, seed.data(), seed.size()) < 0) {
      wipe(seed);
      return false;
    }
    wipe(seed);
    std::string entry(digest, 4);
    std::string key_part(reinterpret_cast<const char *>(session_key), sizeof(session_key));
    entry += aes_ctr(cookie, nullptr, key_part);
    wipe(key_part);
    entries.push_back(std::move(entry));
  }
  SMARTLIST_FOREACH_END(cookie);
  // Random entries fill the last block, so the size shows only the number of blocks and not of
  // clients: with 17 clients, 15 entries are fake.
  while (int(entries.size()) < blocks * 16) {
    std::string fake(20, '\0');
    crypto_rand(fake.data(), fake.size());
    entries.push_back(std::move(fake));
  }
  // Sorting removes the order of the cookie list and mixes the fakes, which were added last, among
  // the real entries.
  std::sort(entries.begin(), entries.end());
  // Layout: one byte 1, the block count, the sorted entries, the IV, then the encrypted points.
  // The count tells a reader where the entries end.
  section.assign(1, '\x01');
  section += char(uint8_t(blocks));
  for (auto &e : entries) {
    section += e;
    wipe(e);
  }
  section.append(reinterpret_cast<const char *>(iv), sizeof(iv));
  section += aes_ctr(session_key, iv, plain);
  memwipe(session_key, 0, sizeof(session_key));
  return true;
}

}  // namespace

// Appends one signed descriptor per replica to descs_out and returns how many seconds they stay
// valid, or -1. The caller owns the results. A failure inside the replica loop empties the list
// and frees its contents, entries from before the call included.
int rend_encode_v2_descriptors(smartlist_t *descs_out, rend_service_descriptor_t *desc,
                               time_t now, uint8_t period, rend_auth_type_t auth_type,
                               crypto_pk_t *client_key, smartlist_t *client_cookies)
{
  zub_require(descs_out);
  if (!desc) {
    log_warn(LD_BUG, "Could not encode v2 descriptor: No desc given.");
    return -1;
  }
  crypto_pk_t *service_key;
  const char *descriptor_cookie = nullptr;
  // Under stealth authorization the client's own key replaces the service key throughout: it gives
  // the service ID, is published as permanent key and signs. The cookie then also enters the
  // descriptor ID. For basic authorization it does not, which matches rend_data_client_create().
  if (auth_type == REND_STEALTH_AUTH) {
    zub_require(client_key);
    zub_require(client_cookies && smartlist_len(client_cookies) > 0);
    descriptor_cookie = static_cast<const char *>(smartlist_get(client_cookies, 0));
    service_key = client_key;
  } else {
    zub_require(desc->pk);
    service_key = desc->pk;
  }
  char digest[DIGEST_LEN];
  if (crypto_pk_get_digest(service_key, digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute service key digest.");
    return -1;
  }
  char service_id[REND_SERVICE_ID_LEN];
  memcpy(service_id, digest, REND_SERVICE_ID_LEN);
  const uint32_t time_period = get_time_period(now, period, uint8_t(service_id[0]));
  const int seconds_valid = int(get_seconds_valid(now, uint8_t(service_id[0]), period));

  // Stays empty if there are no introduction points; the descriptor is then published without that
  // section. It is built once, so the replicas share the same ciphertext.
  std::string ipos_base64;
  if (desc->intro_nodes && smartlist_len(desc->intro_nodes) > 0) {
    std::string plain = encode_intro_points(desc);
    if (plain.empty()) {
      log_warn(LD_REND, "Encoding of introduction points did not succeed.");
      return -1;
    }
    std::string section;
    const bool ok = encrypt_intro_points(section, plain, auth_type, client_cookies);
    // Wiped before the result is looked at, so the plaintext is gone on both paths.
    wipe(plain);
    if (!ok) {
      log_warn(LD_REND, "Encrypting of introduction points did not succeed.");
      return -1;
    }
    // One byte more for the terminating zero that the encoder writes; the resize below cuts the
    // string to the r characters of text.
    std::string b64(base64_encode_size(section.size(), BASE64_ENCODE_MULTILINE) + 1, '\0');
    const int r =
        base64_encode(b64.data(), b64.size(), section.data(), section.size(), BASE64_ENCODE_MULTILINE);
    if (r < 0) {
      log_warn(LD_REND, "Could not encode introduction point string to base64. length=%d",
               int(section.size()));
      return -1;
    }
    b64.resize(size_t(r));
    ipos_base64 = std::move(b64);
  }

  const std::string permanent_key = public_pem(service_key);
  if (permanent_key.empty()) {
    log_warn(LD_BUG, "Could not write public key to string.");
    return -1;
  }
  char published[ISO_TIME_LEN + 1];
  format_iso_time(published, desc->timestamp);
  std::string protocols;
  // Lists the set bits in rising order: 0x0c becomes "2,3". rend_client_send_introduction() tests
  // the same bits to choose the cell version.
  for (int i = 0; i < 8; i++) {
    if (desc->protocols & (1 << i)) {
      if (!protocols.empty())
        protocols += ",";
      protocols += std::to_string(i);
    }
  }
  char service_id_base32[REND_SERVICE_ID_LEN_BASE32 + 1];
  base32_encode(service_id_base32, sizeof(service_id_base32), service_id, REND_SERVICE_ID_LEN);

  // Only the secret part, the descriptor ID and therefore the signature differ between the
  // replicas.
  for (uint8_t replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; replica++) {
    char secret_id_part[DIGEST_LEN];
    get_secret_id_part_bytes(secret_id_part, time_period, descriptor_cookie, replica);
    char secret_base32[REND_SECRET_ID_PART_LEN_BASE32 + 1];
    base32_encode(secret_base32, sizeof(secret_base32), secret_id_part, DIGEST_LEN);
    auto *enc = zub_new_zero<rend_encoded_v2_service_descriptor_t>();
    rend_get_descriptor_id_bytes(enc->desc_id, service_id, secret_id_part);
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), enc->desc_id, DIGEST_LEN);
    std::string text = std::string("rendezvous-service-descriptor ") + desc_id_base32 +
                       "\nversion 2\npermanent-key\n" + permanent_key + "secret-id-part " +
                       secret_base32 + "\npublication-time " + published +
                       "\nprotocol-versions " + protocols + "\n";
    if (!ipos_base64.empty())
      text += "introduction-points\n-----BEGIN MESSAGE-----\n" + ipos_base64 +
              "-----END MESSAGE-----\n";
    // The digest covers the text up to and including this line, so the keyword must be added
    // before hashing and the signature after it.
    text += "signature\n";
    char text_digest[DIGEST_LEN];
    char *sig = nullptr;
    if (crypto_digest(text_digest, text.data(), text.size()) < 0) {
      log_warn(LD_BUG, "could not create digest.");
    } else if (!(sig = router_get_dirobj_signature(text_digest, DIGEST_LEN, service_key))) {
      log_warn(LD_BUG, "Couldn't sign desc.");
    }
    // Catches both failures above. enc is not in descs_out yet, so the clean-up at err would miss
    // it and it has to be freed here.
    if (!sig) {
      rend_encoded_v2_service_descriptor_free(enc);
      goto err;
    }
    text += sig;
    zub_free(sig);
    {
      rend_service_descriptor_t *parsed = nullptr;
      char parsed_id[DIGEST_LEN];
      char *ipos = nullptr;
      size_t ipos_size = 0, encoded_size = 0;
      const char *next = nullptr;
      // Reads the finished text back, so that a descriptor the parser refuses is never handed out.
      // Only the verdict matters; the parsed copy and the extracted points are freed at once.
      if (rend_parse_v2_service_descriptor(&parsed, parsed_id, &ipos, &ipos_size, &encoded_size,
                                           &next, text.c_str(), 1) < 0) {
        log_warn(LD_BUG, "Could not parse my own descriptor: %s", text.c_str());
        rend_encoded_v2_service_descriptor_free(enc);
        goto err;
      }
      rend_service_descriptor_free(parsed);
      zub_free(ipos);
    }
    enc->desc_str = zub_strdup(text.c_str());
    // Ownership of enc passes to the list here. The cache and the control event come after the
    // parse check, so they see only descriptors that passed it.
    smartlist_add(descs_out, enc);
    rend_cache_store_v2_desc_as_service(enc->desc_str);
    control_event_hs_descriptor_created(service_id_base32, desc_id_base32, replica);
  }
  log_info(LD_REND, "Successfully encoded a v2 descriptor and confirmed that it is parsable.");
  return seconds_valid;

err:
  // Also discards replicas that were finished before the failure, so the caller never gets an
  // incomplete set.
  SMARTLIST_FOREACH(descs_out, rend_encoded_v2_service_descriptor_t *, d,
                    rend_encoded_v2_service_descriptor_free(d));
  smartlist_clear(descs_out);
  return -1;
}
