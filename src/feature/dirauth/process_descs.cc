/*
 * Judges relays by a sequence of rules: claimed version, status bits listed for the identity,
 * address policies, then the onion key and the key pins. The list is a digest map held in
 * `fingerprint_list`, created on first use and swapped whole when new lines are read. The rules
 * yield status bits, and a refusal ends the judgement. A descriptor also faces time and
 * private-address checks before the router list may add it, while a consensus entry is judged by
 * identity and address.
 */
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/process_descs_internal.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/dirauth/keypin.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

// Where operators of refused relays are asked to write.
#define AUTHDIR_CONTACT_ADDRESS "bad-relays@authority.example.org"

namespace {

// The approved-routers list. `fp_by_name` stays empty: nicknames bind
// nothing.
struct authdir_config_t {
  strmap_t *fp_by_name;
  digestmap_t *status_by_digest;  // identity digest to an owned router_status_t
};

authdir_config_t *fingerprint_list = nullptr;

authdir_config_t *authdir_config_new(void)
{
  auto *list = zub_new_zero<authdir_config_t>();
  list->fp_by_name = strmap_new();
  list->status_by_digest = digestmap_new();
  return list;
}

void authdir_config_free(authdir_config_t *list)
{
  if (!list)
    return;
  strmap_free(list->fp_by_name, zub_free_);
  digestmap_free(list->status_by_digest, zub_free_);
  zub_free(list);
}

authdir_config_t *the_list(void)
{
  if (!fingerprint_list)
    fingerprint_list = authdir_config_new();
  return fingerprint_list;
}

// Adds `add_status` to the bits of the fingerprint `fp` (hex, spaces
// ignored). 0, also when it cannot be decoded (logged).
int add_fingerprint_to_dir(const char *fp, authdir_config_t *list, router_status_t add_status)
{
  // Stripping edits in place, so it works on a copy; the log shows the string as given.
  char *fingerprint = zub_strdup(fp);
  zub_strstrip(fingerprint, " ");
  char d[DIGEST_LEN];
  if (base16_decode(d, DIGEST_LEN, fingerprint, strlen(fingerprint)) != DIGEST_LEN) {
    log_warn(LD_DIRSERV, "Couldn't decode fingerprint \"%s\"", escaped(fp));
    zub_free(fingerprint);
    return 0;
  }
  zub_free(fingerprint);
  // An identity seen for the first time starts at 0, and further calls add bits: refused (4) and
  // then bad exit (16) gives 20. Even with no bits the entry exists, which
  // dirserv_fingerprint_is_listed() reports.
  auto *status = static_cast<router_status_t *>(digestmap_get(list->status_by_digest, d));
  if (!status) {
    status = zub_new_zero<router_status_t>();
    digestmap_set(list->status_by_digest, d, status);
  }
  *status |= add_status;
  return 0;
}

// The status rules for a relay known by these facts (`platform` and `msg`
// may be null); the first rule that refuses decides.
uint32_t dirserv_get_status_impl(const char *id_digest, const char *nickname, uint32_t addr,
                                 uint16_t or_port, const char *platform, const char **msg,
                                 int severity)
{
  authdir_config_t *list = the_list();
  log_debug(LD_DIRSERV, "%d fingerprints, %d digests known.", strmap_size(list->fp_by_name),
            digestmap_size(list->status_by_digest));
  // A consensus entry comes with no platform and so is not judged by version.
  if (platform) {
    zub_version_t ver;
    if (zub_version_parse_platform(platform, &ver, 1) < 0) {
      if (msg)
        *msg = "Malformed platform string.";
      return FP_REJECT;
    }
    // Releases before 0.2.4.18-rc lack fixes the network relies on. Our
    // own release line numbers from a lower start: the authority never
    // refuses the version it runs, nor a later one of that line.
    if (!zub_version_as_new_as(platform, "0.2.4.18-rc") &&
        !zub_version_as_new_as(platform, get_short_version())) {
      if (msg)
        *msg = "Zub version is insecure or unsupported. Please upgrade!";
      return FP_REJECT;
    }
    if (zub_version_as_new_as(platform, "0.2.9.0-alpha") &&
        !zub_version_as_new_as(platform, "0.2.9.5-alpha")) {
      if (msg)
        *msg = "Zub version contains a known bug. Please upgrade!";
      return FP_REJECT;
    }
  }

  uint32_t result = 0;
  if (const auto *status =
          static_cast<const router_status_t *>(digestmap_get(list->status_by_digest, id_digest)))
    result |= *status;
  // A refusal drops the other bits: a listed 20 comes back as 4.
  if (result & FP_REJECT) {
    if (msg)
      *msg = "Fingerprint is marked rejected -- if you think this is a mistake please set a "
             "valid email address in ContactInfo and send an email to " AUTHDIR_CONTACT_ADDRESS
             " mentioning your fingerprint(s)?";
    return FP_REJECT;
  }
  // Being invalid does not end the judgement, and an address refusal further down overwrites this
  // reason.
  if ((result & FP_INVALID) && msg)
    *msg = "Fingerprint is marked invalid";

  if (authdir_policy_badexit_address(addr, or_port)) {
    log_fn(severity, LD_DIRSERV, "Marking '%s' as bad exit because of address '%s'", nickname,
           fmt_addr32(addr));
    result |= FP_BADEXIT;
  }
  if (!authdir_policy_permits_address(addr, or_port)) {
    log_fn(severity, LD_DIRSERV, "Rejecting '%s' because of address '%s'", nickname,
           fmt_addr32(addr));
    if (msg)
      *msg = "Suspicious relay address range -- if you think this is a mistake please set a "
             "valid email address in ContactInfo and send an email to " AUTHDIR_CONTACT_ADDRESS
             " mentioning your address(es) and fingerprint(s)?";
    return FP_REJECT;
  }
  // Sets the bit without giving a reason in *msg. The result can hold both remaining bits: 2 for
  // invalid and 16 for bad exit give 18.
  if (!authdir_policy_valid_address(addr, or_port)) {
    log_fn(severity, LD_DIRSERV, "Not marking '%s' valid because of address '%s'", nickname,
           fmt_addr32(addr));
    result |= FP_INVALID;
  }
  return result;
}

// 0, or -1 when the descriptor's IPv4 address is one we do not list.
int dirserv_router_has_valid_address(const routerinfo_t *ri)
{
  if (get_options()->DirAllowPrivateAddresses)
    return 0;
  zub_addr_t addr;
  // `addr` is in host order, while the conversion wants network order.
  zub_addr_from_ipv4n(&addr, htonl(ri->addr));
  if (zub_addr_is_internal(&addr, 0)) {
    log_info(LD_DIRSERV, "Router %s published internal IP address. Refusing.",
             router_describe(ri));
    return -1;
  }
  return 0;
}

}  // namespace

uint32_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg, int severity)
{
  char d[DIGEST_LEN];
  if (!ri->identity_pkey || crypto_pk_get_digest(ri->identity_pkey, d) < 0) {
    log_warn(LD_BUG, "Error computing fingerprint");
    if (msg)
      *msg = "Bug: Error computing fingerprint";
    return FP_REJECT;
  }
  const uint32_t r =
      dirserv_get_status_impl(d, ri->nickname, ri->addr, ri->or_port, ri->platform, msg, severity);
  // Any bit ends the judgement, so the onion-key and pin checks below apply to relays with no
  // status so far.
  if (r)
    return r;

  // A version can be claimed falsely; the key itself must be there.
  if (!routerinfo_has_curve25519_onion_key(ri)) {
    log_fn(severity, LD_DIR, "Descriptor from router %s is missing an ntor curve25519 onion key.",
           router_describe(ri));
    if (msg)
      *msg = "Missing ntor curve25519 onion key. Please upgrade!";
    return FP_REJECT;
  }

  // With pinning off, a mismatch is logged and the relay still passes.
  const int key_pinning = get_options()->AuthDirPinKeys;
  const auto *rsa_id = reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest);
  if (const zub_cert_t *cert = ri->cache_info.signing_key_cert) {
    // Looks without pinning, because stored descriptors are judged here too; new pins are made in
    // dirserv_add_descriptor().
    if (keypin_check(rsa_id, cert->signing_key.pubkey) == KEYPIN_MISMATCH) {
      log_fn(severity, LD_DIR,
             "Descriptor from router %s has an Ed25519 key, but the <rsa,ed25519> keys don't "
             "match what they were before.",
             router_describe(ri));
      if (key_pinning) {
        if (msg)
          *msg = "Ed25519 identity key or RSA identity key has changed.";
        return FP_REJECT;
      }
    }
  } else if (keypin_check_lone_rsa(rsa_id) == KEYPIN_MISMATCH) {
    log_fn(severity, LD_DIR,
           "Descriptor from router %s has no Ed25519 key, when we previously knew an Ed25519 "
           "for it. Ignoring for now, since Ed25519 keys are fairly new.",
           router_describe(ri));
    if (key_pinning) {
      if (msg)
        *msg = "Ed25519 identity key has disappeared.";
      return FP_REJECT;
    }
  }
  return 0;
}

int dirserv_would_reject_router(const routerstatus_t *rs)
{
  // The null platform skips the version rules, and no reason is asked for. Invalid and bad-exit
  // bits do not count as a refusal.
  const uint32_t res = dirserv_get_status_impl(rs->identity_digest, rs->nickname, rs->addr,
                                               rs->or_port, nullptr, nullptr, LOG_DEBUG);
  return (res & FP_REJECT) != 0;
}

// Both flags are written in either direction, so a status of 0 clears an earlier bad-exit mark and
// makes the node valid again. FP_REJECT is not looked at.
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus)
{
  node->is_valid = (authstatus & FP_INVALID) ? 0 : 1;
  node->is_bad_exit = (authstatus & FP_BADEXIT) ? 1 : 0;
}

// The status rules come first, then the publication time, then the address, and the first refusal
// gives the reason in *msg. On a refusal *valid_out is left untouched, so the caller must not read
// it then.
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out)
{
  zub_require(msg);
  const int severity = (complain && ri->contact_info) ? LOG_NOTICE : LOG_INFO;
  const uint32_t status = dirserv_router_get_status(ri, msg, severity);
  if (status & FP_REJECT)
    return -1;
  // Compared in 64 bits, whatever the width of time_t. With the clock at noon, a date up to the
  // coming midnight or back to noon the day before is accepted, both ends included.
  const time_t now = approx_time();
  const int64_t published = ri->cache_info.published_on;
  if (published > int64_t(now) + ROUTER_ALLOW_SKEW) {
    log_fn(severity, LD_DIRSERV,
           "Publication time for %s is too far (%d minutes) in the future; possible clock "
           "skew. Not adding (%s)",
           router_describe(ri), int((published - now) / 60), esc_router_info(ri));
    *msg = "Rejected: Your clock is set too far in the future, or your timezone is not correct.";
    return -1;
  }
  if (published < int64_t(now) - ROUTER_MAX_AGE_TO_PUBLISH) {
    log_fn(severity, LD_DIRSERV,
           "Publication time for %s is too far (%d minutes) in the past. Not adding (%s)",
           router_describe(ri), int((now - published) / 60), esc_router_info(ri));
    *msg = "Rejected: Server is expired, or your clock is too far in the past, or your timezone "
           "is not correct.";
    return -1;
  }
  if (dirserv_router_has_valid_address(ri) < 0) {
    log_fn(severity, LD_DIRSERV, "Router %s has invalid address. Not adding (%s).",
           router_describe(ri), esc_router_info(ri));
    *msg = "Rejected: Address is a private address.";
    return -1;
  }
  *valid_out = !(status & FP_INVALID);
  return 0;
}

// Adds no bits, so bits the list already gives our identity stay. The entry lasts until the list
// is replaced or freed.
int dirserv_add_own_fingerprint(crypto_pk_t *pk)
{
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(pk, fp, 0) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return -1;
  }
  return add_fingerprint_to_dir(fp, the_list(), 0);
}

// Builds the new list completely before the old one is freed. The key of a line is a nickname or
// one of the three marks below, and its value is the fingerprint. A malformed line is skipped and
// the rest still count.
int dirserv_set_fingerprint_list_from_lines(const config_line_t *lines)
{
  authdir_config_t *fresh = authdir_config_new();
  for (const config_line_t *l = lines; l; l = l->next) {
    char *fingerprint = zub_strdup(l->value);
    zub_strstrip(fingerprint, " ");
    char digest[DIGEST_LEN];
    // 40 hex digits give 20 bytes. The length is tested as well because the decoder is handed just
    // the first 40 characters, and a longer value must not pass on those alone.
    if (strlen(fingerprint) != HEX_DIGEST_LEN ||
        base16_decode(digest, sizeof(digest), fingerprint, HEX_DIGEST_LEN) != DIGEST_LEN) {
      log_notice(LD_CONFIG, "Invalid fingerprint (nickname '%s', fingerprint %s). Skipping.",
                 l->key, fingerprint);
      zub_free(fingerprint);
      continue;
    }
    // A plain nickname leaves 0, which lists the identity with no bits. Lines for the same
    // identity add up, so !badexit and !invalid together give 18.
    router_status_t add_status = 0;
    if (!strcasecmp(l->key, "!reject"))
      add_status = FP_REJECT;
    else if (!strcasecmp(l->key, "!badexit"))
      add_status = FP_BADEXIT;
    else if (!strcasecmp(l->key, "!invalid"))
      add_status = FP_INVALID;
    add_fingerprint_to_dir(fingerprint, fresh, add_status);
    zub_free(fingerprint);
  }
  // Has to come before the assignment, as it frees and nulls whatever `fingerprint_list` points
  // to.
  dirserv_free_fingerprint_list();
  fingerprint_list = fresh;
  return 0;
}

// 0 can mean unlisted or listed with no bits; dirserv_fingerprint_is_listed() tells them apart.
router_status_t dirserv_get_listed_status(const char *id_digest)
{
  const auto *status =
      static_cast<const router_status_t *>(digestmap_get(the_list()->status_by_digest, id_digest));
  return status ? *status : 0;
}

// Clears the pointer, so that a later the_list() builds an empty list instead of using freed
// memory.
void dirserv_free_fingerprint_list(void)
{
  authdir_config_free(fingerprint_list);
  fingerprint_list = nullptr;
}

int dirserv_fingerprint_is_listed(const char *id_digest)
{
  return digestmap_get(the_list()->status_by_digest, id_digest) != nullptr;
}

// Counts distinct identities: a fingerprint given on two lines counts once.
int dirserv_fingerprint_list_size(void)
{
  return digestmap_size(the_list()->status_by_digest);
}
