// A service's two descriptors (the current and the next time period's):
// their keys, introduction points, client-authorization layer, revision
// counters and rotation.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/extend_info.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/replaycache.h"
#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// How long the descriptor's and introduction points' certificates last.
constexpr time_t kCertLifetime = 54 * 60 * 60;
constexpr uint32_t kDescLifetime = 3 * 60 * 60;
constexpr const char kOpeKeyPrefix[] = "rev-counter-generation";

// A uniform draw from [min, max). Equal bounds have no such value: the
// common value serves. An inverted pair is refused.
bool draw_in_range(uint64_t min, uint64_t max, uint64_t *out)
{
  // A refused pair leaves *out untouched, so the caller must test the result before using the
  // value. With the defaults 16384 and 32768 the draw gives 16384 up to 32767.
  if (max < min)
    return false;
  *out = min == max ? min : crypto_rand_uint64_range(min, max);
  return true;
}

// Both bounds matter to service_intro_point_new, whose calls pass 0 as the minimum: it casts the
// result to uint64_t, where a negative number would become an enormous limit.
int32_t param(const char *name, int32_t def, int32_t min, int32_t max)
{
  return networkstatus_get_param(nullptr, name, def, min, max);
}

}  // namespace

// The result lives in one static buffer that the next call overwrites, so two points can't be
// described in the same log statement. A point without a legacy identity reads "$(unknown)".
const char *describe_intro_point(const hs_service_intro_point_t *ip)
{
  static char buf[1 + HEX_DIGEST_LEN + 1];
  buf[0] = '$';
  snprintf(buf + 1, sizeof(buf) - 1, "%s", "(unknown)");
  SMARTLIST_FOREACH_BEGIN (ip->base.link_specifiers, const hs_desc_link_specifier_t *, ls) {
    if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
      base16_encode(buf + 1, sizeof(buf) - 1, ls->u.legacy_id, DIGEST_LEN);
  }
  SMARTLIST_FOREACH_END(ls);
  return buf;
}

// The object starts zeroed and each failure jumps to one cleanup label, so
// service_intro_point_free sees null for whatever was not made yet. A new failure path must go the
// same way, or keys and link specifiers leak.
hs_service_intro_point_t *service_intro_point_new(const extend_info_t *ei, unsigned is_legacy,
                                                  unsigned supports_ed25519_link)
{
  zub_require(ei);
  auto *ip = zub_new_zero<hs_service_intro_point_t>();
  ip->base.link_specifiers = smartlist_new();
  // A test network skips the consensus parameters for lifetimes and draws 10 to 29 seconds, so
  // that expiry can be watched in a short run. The INTRODUCE2 limits still come from the
  // parameters.
  const bool testing = get_options()->TestingZubNetwork;
  const int32_t min_intro2 = param("hs_intro_min_introduce2", 16384, 0, INT32_MAX);
  const int32_t max_intro2 = param("hs_intro_max_introduce2", 32768, 0, INT32_MAX);
  const int32_t min_life = testing ? 10 : param("hs_intro_min_lifetime", 64800, 0, INT32_MAX);
  const int32_t max_life = testing ? 30 : param("hs_intro_max_lifetime", 86400, 0, INT32_MAX);
  uint64_t lifetime = 0;
  hs_desc_link_specifier_t *ls = nullptr;

  if (ed25519_keypair_generate(&ip->auth_key_kp, 0) < 0)
    goto err;
  // Each point draws its own limit, as it does its lifetime below, so the points of one service
  // don't all retire together.
  if (!draw_in_range(uint64_t(min_intro2), uint64_t(max_intro2), &ip->introduce2_max)) {
    log_warn(LD_BUG, "!(max_introduce2_cells < min_introduce2_cells)");
    zub_unreachable_once();
    goto err;
  }
  if (!draw_in_range(uint64_t(min_life), uint64_t(max_life), &lifetime)) {
    log_warn(LD_BUG, "!(max_lifetime < min_lifetime)");
    zub_unreachable_once();
    goto err;
  }
  ip->time_to_expire = approx_time() + time_t(lifetime);
  // With zero for both arguments nothing ages out of this cache: it grows for as long as the point
  // lives.
  ip->replay_cache = replaycache_new(0, 0);
  if (curve25519_keypair_generate(&ip->enc_key_kp, 0) < 0)
    goto err;
  if (is_legacy) {
    // This flag later makes build_desc_intro_points publish the RSA key and its cross certificate,
    // so it must be set only together with legacy_key.
    ip->base.is_only_legacy = 1;
    ip->legacy_key = crypto_pk_new();
    if (crypto_pk_generate_key(ip->legacy_key) < 0 ||
        crypto_pk_get_digest(ip->legacy_key, reinterpret_cast<char *>(ip->legacy_key_digest)) < 0)
      goto err;
  }
  // The IPv4 and legacy-identity specifiers are mandatory, and a relay lacking either gives no
  // point. The legacy identity is also what get_node_from_intro_point and describe_intro_point
  // search for.
  if (!(ls = hs_desc_link_specifier_new(ei, HS_DESC_LSPEC_IPV4)))
    goto err;
  smartlist_add(ip->base.link_specifiers, ls);
  if (!(ls = hs_desc_link_specifier_new(ei, HS_DESC_LSPEC_LEGACY_ID))) {
    zub_unreachable_once();
    goto err;
  }
  smartlist_add(ip->base.link_specifiers, ls);
  // The Ed25519 identity is optional: when it is unsupported or can't be made, the point goes
  // ahead with two specifiers.
  if (supports_ed25519_link && (ls = hs_desc_link_specifier_new(ei, HS_DESC_LSPEC_ED25519_ID)))
    smartlist_add(ip->base.link_specifiers, ls);
  ip->onion_key = ei->curve25519_onion_key;
  return ip;

err:
  service_intro_point_free(ip);
  return nullptr;
}

// The first legacy identity decides the answer. Null is therefore an ordinary result when the node
// list doesn't know the relay; only a point with no such specifier reaches the warning.
const node_t *get_node_from_intro_point(const hs_service_intro_point_t *ip)
{
  zub_require(ip);
  SMARTLIST_FOREACH_BEGIN (ip->base.link_specifiers, const hs_desc_link_specifier_t *, ls) {
    if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
      return node_get_by_id(reinterpret_cast<const char *>(ls->u.legacy_id));
  }
  SMARTLIST_FOREACH_END(ls);
  zub_unreachable_once();
  return nullptr;
}

// Appends to whatever the client list already holds, so a second call on a filled layer would
// publish the entries twice; service_desc_rebuild_client_layer empties the layer first. The
// ephemeral key and the subcredential must be set beforehand, since all entries depend on them,
// and a zero value in either is refused.
int build_service_desc_superencrypted(const hs_service_t *service, hs_service_descriptor_t *desc)
{
  zub_require(service);
  zub_require(desc && desc->desc);
  hs_desc_superencrypted_data_t *superenc = &desc->desc->superencrypted_data;
  if (zub_bug_if(zub_mem_is_zero(desc->auth_ephemeral_kp.pubkey.public_key, CURVE25519_PUBKEY_LEN)) ||
      zub_bug_if(zub_mem_is_zero(reinterpret_cast<const char *>(desc->desc->subcredential),
                                  DIGEST256_LEN)))
    return -1;
  superenc->auth_ephemeral_pubkey = desc->auth_ephemeral_kp.pubkey;
  if (!superenc->clients)
    superenc->clients = smartlist_new();
  const smartlist_t *clients = service->config.clients;
  // With client authorization off the configured clients are ignored, and the layer is filled with
  // fake entries alone.
  const int n = clients && service->config.is_client_auth_enabled ? smartlist_len(clients) : 0;
  for (int i = 0; i < n; ++i) {
    auto *c = static_cast<const hs_service_authorized_client_t *>(smartlist_get(clients, i));
    auto *entry = zub_new_zero<hs_desc_authorized_client_t>();
    hs_desc_build_authorized_client(desc->desc->subcredential, &c->client_pk,
                                    &desc->auth_ephemeral_kp.seckey, desc->descriptor_cookie,
                                    entry);
    smartlist_add(superenc->clients, entry);
  }
  // Clients only ever see a multiple of 16 entries: their number hides.
  int fakes = n == 0 ? HS_DESC_AUTH_CLIENT_MULTIPLE
                     : (HS_DESC_AUTH_CLIENT_MULTIPLE - n % HS_DESC_AUTH_CLIENT_MULTIPLE) %
                           HS_DESC_AUTH_CLIENT_MULTIPLE;
  // No clients give 16 fakes, 5 give 11, 16 give none, and 17 give 15 for a total of 32. The outer
  // modulo is what turns 16 into 0 when the count is already a multiple.
  while (fakes-- > 0)
    smartlist_add(superenc->clients, hs_desc_build_fake_authorized_client());
  // Real entries were added first, so without the shuffle their position would tell them from the
  // fakes.
  smartlist_shuffle(superenc->clients);
  return 0;
}

int service_desc_rebuild_client_layer(const hs_service_t *service, hs_service_descriptor_t *desc)
{
  zub_require(desc && desc->desc);
  hs_desc_superencrypted_data_free_contents(&desc->desc->superencrypted_data);
  // A cookie that is still all zero means the descriptor was built while client authorization was
  // off, so one is drawn now. An existing cookie is kept, as is the ephemeral key pair.
  if (service->config.is_client_auth_enabled &&
      zub_mem_is_zero(reinterpret_cast<const char *>(desc->descriptor_cookie),
                       sizeof(desc->descriptor_cookie)))
    crypto_strongest_rand(desc->descriptor_cookie, sizeof(desc->descriptor_cookie));
  return build_service_desc_superencrypted(service, desc);
}

int service_encode_descriptor(const hs_service_t *service, const hs_service_descriptor_t *desc,
                              const ed25519_keypair_t *signing_kp, char **encoded_out)
{
  zub_require(service && desc && signing_kp && encoded_out);
  // The configuration decides, not the cookie's content: a null cookie encodes the descriptor
  // without client authorization even if the field holds bytes.
  const uint8_t *cookie = service->config.is_client_auth_enabled ? desc->descriptor_cookie
                                                                 : nullptr;
  return hs_desc_encode_descriptor(desc->desc, signing_kp, cookie, encoded_out);
}

void service_desc_schedule_upload(hs_service_descriptor_t *desc, time_t now,
                                  int descriptor_changed)
{
  desc->next_upload_time = now;
  // The list owns its strings and clearing it only drops the pointers, so they are freed first.
  // When the content hasn't changed, the list stays and still names the directories that have the
  // descriptor.
  if (descriptor_changed && desc->previous_hsdirs) {
    SMARTLIST_FOREACH(desc->previous_hsdirs, char *, d, zub_free(d));
    smartlist_clear(desc->previous_hsdirs);
  }
}

// Nothing is returned, so callers learn of success by testing *desc_out, which is written only
// once everything has worked. The steps run in a fixed order: the blinded key comes first because
// the counter key, the subcredential and the signing certificate derive from it. The descriptor
// starts without introduction points; build_desc_intro_points writes them in later.
void build_service_descriptor(hs_service_t *service, time_t now, uint64_t time_period_num,
                              hs_service_descriptor_t **desc_out)
{
  zub_require(service);
  zub_require(desc_out);
  zub_require(!ed25519_public_key_is_zero(&service->keys.identity_pk));
  auto *desc = zub_new_zero<hs_service_descriptor_t>();
  desc->desc = zub_new_zero<hs_descriptor_t>();
  desc->intro_points.map = digest256map_new();
  desc->intro_points.failed_id = digestmap_new();
  desc->previous_hsdirs = smartlist_new();
  desc->time_period_num = time_period_num;
  hs_desc_plaintext_data_t *plain = &desc->desc->plaintext_data;
  hs_desc_encrypted_data_t *enc = &desc->desc->encrypted_data;
  char *encoded = nullptr;

  {
    // Blinding wants a whole key pair, so the identity secret is copied to the stack for the call
    // and wiped right after.
    ed25519_keypair_t kp;
    kp.pubkey = service->keys.identity_pk;
    kp.seckey = service->keys.identity_sk;
    hs_build_blinded_keypair(&kp, nullptr, 0, time_period_num, &desc->blinded_kp);
    memwipe(&kp, 0, sizeof(kp));
  }
  log_info(LD_GENERAL, "Getting OPE for TP#%u", unsigned(time_period_num));
  {
    // The counter key depends on the blinded key alone, so every
    // descriptor of one period counts on the same scale.
    uint8_t key[DIGEST256_LEN];
    crypto_digest_t *digest = crypto_digest256_new(DIGEST_SHA3_256);
    // sizeof counts the terminating zero byte too, so it is part of the hashed input. Using strlen
    // instead would change the key, and with it the scale of the counters.
    crypto_digest_add_bytes(digest, kOpeKeyPrefix, sizeof(kOpeKeyPrefix));
    crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(desc->blinded_kp.seckey.seckey),
                            sizeof(desc->blinded_kp.seckey.seckey));
    crypto_digest_get_digest(digest, reinterpret_cast<char *>(key), sizeof(key));
    crypto_digest_free(digest);
    desc->ope_cipher = crypto_ope_new(key);
    memwipe(key, 0, sizeof(key));
  }
  if (ed25519_keypair_generate(&desc->signing_kp, 0) < 0) {
    log_warn(LD_REND, "Can't generate descriptor signing keypair for service %s",
             escaped(service->onion_address));
    goto err;
  }
  if (curve25519_keypair_generate(&desc->auth_ephemeral_kp, 0) < 0) {
    log_warn(LD_REND, "Can't generate auth ephemeral keypair for service %s",
             escaped(service->onion_address));
    goto err;
  }
  if (service->config.is_client_auth_enabled)
    crypto_strongest_rand(desc->descriptor_cookie, sizeof(desc->descriptor_cookie));

  // Must come before build_service_desc_superencrypted, which refuses a zero subcredential and
  // encrypts the client entries with it.
  hs_get_subcredential(&service->keys.identity_pk, &desc->blinded_kp.pubkey,
                       desc->desc->subcredential);
  plain->version = service->config.version;
  plain->lifetime_sec = kDescLifetime;
  // Start of the signature chain: the blinded key certifies the signing key, and the signing key
  // then certifies the keys of each introduction point.
  plain->signing_key_cert =
      zub_cert_create(&desc->blinded_kp, CERT_TYPE_SIGNING_HS_DESC, &desc->signing_kp.pubkey, now,
                      kCertLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY);
  if (!plain->signing_key_cert) {
    log_warn(LD_REND, "Unable to create descriptor signing certificate for service %s",
             escaped(service->onion_address));
    goto err;
  }
  plain->signing_pubkey = desc->signing_kp.pubkey;
  plain->blinded_pubkey = desc->blinded_kp.pubkey;

  if (build_service_desc_superencrypted(service, desc) < 0)
    goto err;

  enc->create2_ntor = 1;
  enc->single_onion_service = service->config.is_single_onion;
  enc->intro_auth_types = smartlist_new();
  enc->intro_points = smartlist_new();

  // A trial run: the text is wiped and dropped, but a descriptor that can't be encoded is caught
  // here and never reaches the service.
  if (service_encode_descriptor(service, desc, &desc->signing_kp, &encoded) < 0) {
    zub_unreachable_once();
    goto err;
  }
  memwipe(encoded, 0, strlen(encoded));
  zub_free(encoded);
  *desc_out = desc;
  hs_control_desc_event_created(service->onion_address, &desc->blinded_kp.pubkey);
  return;

err:
  service_descriptor_free(desc);
}

// Handles a service with neither descriptor, which gets both, and one whose next descriptor is
// absent, as after a rotation, which gets only that one. A build that fails leaves its pointer
// null.
void build_all_descriptors(time_t now)
{
  digest256map_t *map = hs_service_get_map();
  if (!map)
    return;
  DIGEST256MAP_FOREACH(map, key, hs_service_t *, service) {
    if (service->desc_current && service->desc_next)
      continue;
    if (!service->desc_current && !service->desc_next) {
      // Between a new period and the next shared random value, clients
      // still use the previous period's descriptor.
      uint64_t current_tp, next_tp;
      // If the clock is in period 100, a service starting inside this gap builds 99 and 100, and
      // one starting outside it builds 100 and 101.
      if (hs_in_period_between_tp_and_srv(nullptr, now)) {
        current_tp = hs_get_previous_time_period_num(0);
        next_tp = hs_get_time_period_num(0);
      } else {
        current_tp = hs_get_time_period_num(0);
        next_tp = hs_get_next_time_period_num(0);
      }
      build_service_descriptor(service, now, current_tp, &service->desc_current);
      build_service_descriptor(service, now, next_tp, &service->desc_next);
      if (service->desc_current && service->desc_next)
        log_info(LD_REND, "Hidden service %s has just started. Both descriptors built. Now "
                 "scheduled for upload.", escaped(service->onion_address));
      continue;
    }
    if (zub_bug_if(!service->desc_current))
      continue;
    build_service_descriptor(service, now, hs_get_next_time_period_num(0), &service->desc_next);
    if (service->desc_next)
      log_info(LD_REND, "Hidden service %s next descriptor successfully built. Now scheduled for "
               "upload.", escaped(service->onion_address));
  }
  MAP_FOREACH_END;
}

// Rewrites the document's list from the map, so it can be called again whenever the points change.
// Each entry owns copies of what it holds, because document and map are freed separately.
void build_desc_intro_points(const hs_service_t *service, hs_service_descriptor_t *desc,
                             time_t now)
{
  zub_require(service && desc && desc->desc);
  hs_descriptor_clear_intro_points(desc->desc);
  smartlist_t *out = desc->desc->encrypted_data.intro_points;
  // Certificates start on the hour: they tell nobody when the point was made.
  const time_t cert_start = now - now % 3600;
  DIGEST256MAP_FOREACH(desc->intro_points.map, key, const hs_service_intro_point_t *, ip) {
    hs_desc_intro_point_t *dip = hs_desc_intro_point_new();
    dip->onion_key = ip->onion_key;
    dip->auth_key_cert =
        zub_cert_create(&desc->signing_kp, CERT_TYPE_AUTH_HS_IP_KEY, &ip->auth_key_kp.pubkey,
                        cert_start, kCertLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY);
    if (!dip->auth_key_cert) {
      log_warn(LD_REND, "Unable to create intro point auth-key certificate");
      hs_desc_intro_point_free(dip);
      continue;
    }
    SMARTLIST_FOREACH_BEGIN (ip->base.link_specifiers, const hs_desc_link_specifier_t *, ls) {
      auto *copy = zub_new_zero<hs_desc_link_specifier_t>();
      *copy = *ls;
      smartlist_add(dip->link_specifiers, copy);
    }
    SMARTLIST_FOREACH_END(ls);
    if (ip->base.is_only_legacy) {
      // The entry is freed on its own, so it needs its own reference to the RSA key rather than
      // the point's.
      dip->legacy.key = crypto_pk_dup_key(ip->legacy_key);
      const ssize_t len =
          zub_make_rsa_ed25519_crosscert(&desc->signing_kp.pubkey, ip->legacy_key,
                                         cert_start + kCertLifetime, &dip->legacy.cert.encoded);
      if (len < 0) {
        log_warn(LD_REND, "Unable to create enc key legacy cross cert.");
        hs_desc_intro_point_free(dip);
        continue;
      }
      dip->legacy.cert.len = size_t(len);
    }
    dip->enc_key = ip->enc_key_kp.pubkey;
    {
      ed25519_public_key_t ed_enc;
      // Certificates here carry Ed25519 keys, so the curve25519 encryption key is first converted
      // to its Ed25519 form, with sign bit 0.
      if (ed25519_public_key_from_curve25519_public_key(&ed_enc, &ip->enc_key_kp.pubkey, 0) < 0 ||
          !(dip->enc_key_cert =
                zub_cert_create(&desc->signing_kp, CERT_TYPE_CROSS_HS_IP_KEYS, &ed_enc, cert_start,
                                kCertLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY))) {
        log_warn(LD_REND, "Unable to create enc key curve25519 cross cert.");
        hs_desc_intro_point_free(dip);
        continue;
      }
    }
    // Added only after every certificate exists, so a half-built entry never gets into the
    // document.
    smartlist_add(out, dip);
  }
  MAP_FOREACH_END;
}

void set_descriptor_revision_counter(hs_service_descriptor_t *hs_desc, time_t now,
                                     bool is_current)
{
  // Both choices name the same instant for one descriptor. As the next descriptor it counts from
  // the start of the running protocol run; after rotation that run is the previous one, so the
  // origin stays put and the counter keeps rising.
  const time_t srv_start = is_current ? sr_state_get_start_time_of_previous_protocol_run()
                                      : sr_state_get_start_time_of_current_protocol_run();
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, srv_start);
  log_info(LD_REND, "Setting rev counter for TP #%u: SRV started at %d, now %d (%s)",
           unsigned(hs_desc->time_period_num), int(srv_start), int(now),
           is_current ? "current" : "next");
  if (zub_bug_if(now < srv_start))
    return;
  // The added 1 keeps the input above zero: an upload at the very start encrypts 1, and one 600
  // seconds later 601.
  uint64_t plaintext = uint64_t(now - srv_start) + 1;
  if (zub_bug_if(plaintext > OPE_INPUT_MAX))
    plaintext = OPE_INPUT_MAX;
  // The encryption preserves order, so a later upload gets a higher counter without the counter
  // showing the elapsed seconds. On an error the document keeps its former counter.
  const uint64_t counter = crypto_ope_encrypt(hs_desc->ope_cipher, int(plaintext));
  if (zub_bug_if(counter == CRYPTO_OPE_ERROR))
    return;
  log_info(LD_REND, "Encrypted revision counter %d to %" PRIu64, int(plaintext), counter);
  hs_desc->desc->plaintext_data.revision_counter = counter;
}

void set_rotation_time(hs_service_t *service)
{
  service->state.next_rotation_time = sr_state_get_start_time_of_current_protocol_run() +
                                      time_t(sr_state_get_protocol_run_duration());
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, service->state.next_rotation_time);
  log_info(LD_REND, "Next descriptor rotation time set to %s for %s", when,
           escaped(service->onion_address));
}

// The consensus's valid_after decides whether rotation is due, not the local clock; `now` only
// selects a live consensus, and without one nothing rotates.
void rotate_all_descriptors(time_t now)
{
  digest256map_t *map = hs_service_get_map();
  if (!map)
    return;
  const networkstatus_t *ns = networkstatus_get_live_consensus(now);
  if (!ns)
    return;
  DIGEST256MAP_FOREACH(map, key, hs_service_t *, service) {
    if (!service->state.next_rotation_time || ns->valid_after < service->state.next_rotation_time)
      continue;
    if (!service->desc_current || !service->desc_next) {
      zub_unreachable_once();
      log_warn(LD_BUG, "Service descriptor is NULL (%p/%p). Next rotation time is %ld (now: "
               "%ld). Valid after time from consensus is %ld",
               static_cast<void *>(service->desc_current), static_cast<void *>(service->desc_next),
               long(service->state.next_rotation_time), long(now), long(ns->valid_after));
      continue;
    }
    log_info(LD_REND, "Time to rotate our descriptors (%p / %p) for %s",
             static_cast<void *>(service->desc_current), static_cast<void *>(service->desc_next),
             escaped(service->onion_address));
    // Circuits are found through the descriptor's own points, so they must be closed before it is
    // freed.
    service_desc_close_intro_circuits(service->desc_current);
    service_descriptor_free(service->desc_current);
    service->desc_current = service->desc_next;
    // Ownership has moved to desc_current, so leaving the pointer would have two fields own one
    // descriptor. Null also tells build_all_descriptors to build the next one.
    service->desc_next = nullptr;
    // Moves the due time to the end of the running protocol run; with the old time, the next call
    // would rotate again.
    set_rotation_time(service);
  }
  MAP_FOREACH_END;
}
