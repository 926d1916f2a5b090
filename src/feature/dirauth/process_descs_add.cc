// Admitting uploaded descriptors and extra-info documents into the router
// list, and reloading the approved-routers list, which re-judges the relays
// already held.

#include "feature/dirauth/process_descs.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/reachability.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The annotations put in front of every uploaded document.
constexpr size_t ROUTER_ANNOTATION_BUF_LEN = 256;

// Relies on the order of was_router_added_t, where a smaller value is the graver result. Equal
// values are not more severe, so the earlier one stands.
inline bool more_severe(was_router_added_t a, was_router_added_t b)
{
  return a < b;
}

// Re-judges every relay with a descriptor after the list changed: refused
// ones leave the router list, the others get their flags.
void directory_remove_invalid(void)
{
  routerlist_t *rl = router_get_routerlist();
  // A copy: removing a descriptor can free its node.
  smartlist_t *nodes = smartlist_new();
  smartlist_add_all(nodes, nodelist_get_list());
  const time_t now = approx_time();
  SMARTLIST_FOREACH_BEGIN (nodes, node_t *, node) {
    routerinfo_t *ent = node->ri;
    if (!ent)
      continue;
    const char *msg = nullptr;
    const uint32_t r = dirserv_router_get_status(ent, &msg, LOG_INFO);
    const char *description = router_describe(ent);
    if (r & FP_REJECT) {
      log_info(LD_DIRSERV, "Router %s is now rejected: %s", description, msg ? msg : "");
      // This may free both the descriptor and its node, so neither is touched afterwards, and the
      // log line comes first.
      routerlist_remove(rl, ent, 0, now);
      continue;
    }
    const bool invalid = (r & FP_INVALID) != 0;
    // Compared as booleans, so a log line and a write follow just on a change. A node with
    // is_valid 0 and no FP_INVALID bit compares false with true, and turns valid.
    if (invalid != !node->is_valid) {
      log_info(LD_DIRSERV, "Router '%s' is now %svalid.", description, invalid ? "in" : "");
      node->is_valid = !invalid;
    }
    const bool bad_exit = (r & FP_BADEXIT) != 0;
    if (bad_exit != bool(node->is_bad_exit)) {
      log_info(LD_DIRSERV, "Router '%s' is now a %s exit", description, bad_exit ? "bad" : "good");
      node->is_bad_exit = bad_exit;
    }
  } SMARTLIST_FOREACH_END(node);
  smartlist_free(nodes);
}

// Admits one extra-info document (taken over); *msg set when refused.
was_router_added_t dirserv_add_extrainfo(extrainfo_t *ei, const char **msg)
{
  *msg = nullptr;
  was_router_added_t rv = ROUTER_BAD_EI;
  routerinfo_t *ri = router_get_mutable_by_digest(ei->cache_info.identity_digest);
  if (!ri) {
    *msg = "No corresponding router descriptor for extra-info descriptor";
  } else if (ei->cache_info.signed_descriptor_len > MAX_EXTRAINFO_UPLOAD_SIZE) {
    log_notice(LD_DIR,
               "Somebody attempted to publish an extrainfo with size %d. Either this is an "
               "attack, or the MAX_EXTRAINFO_UPLOAD_SIZE (%d) constant is too low.",
               int(ei->cache_info.signed_descriptor_len), MAX_EXTRAINFO_UPLOAD_SIZE);
    *msg = "Extrainfo document was too large";
  } else {
    // Three outcomes: 0 accepts, a negative value drops the document without a mark, and a
    // positive one falls through to the marking below.
    const int r = routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &ri->cache_info,
                                                         msg);
    if (r < 0) {
      // Not the document the descriptor names: nothing to hold against it.
      extrainfo_free(ei);
      return ROUTER_IS_ALREADY_KNOWN;
    }
    if (r == 0) {
      // The router list takes `ei` over here, so this path does not free it.
      router_add_extrainfo_to_routerlist(ei, msg, 0, 0);
      return ROUTER_ADDED_SUCCESSFULLY;
    }
  }
  // `d` points into `ei`, which therefore has to live until the lookup and the log are done. If a
  // held descriptor names this document, its download is marked impossible, so that we do not
  // fetch what we have just refused.
  const char *d = ei->cache_info.signed_descriptor_digest;
  if (signed_descriptor_t *sd = router_get_by_extrainfo_digest(d)) {
    log_info(LD_GENERAL,
             "Marking extrainfo with descriptor %s as rejected, and therefore undownloadable",
             hex_str(d, DIGEST_LEN));
    download_status_mark_impossible(&sd->ei_dl_status);
  }
  extrainfo_free(ei);
  return rv;
}

}  // namespace

// The checks run in order: size, cosmetic change, Ed25519 key, pins, and last the router list's
// own rules. A new pair is pinned before the router list decides, and the pin stays whatever it
// decides. Each path either frees `ri` or hands it over.
was_router_added_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg, const char *source)
{
  *msg = nullptr;
  const int key_pinning = get_options()->AuthDirPinKeys;
  was_router_added_t r = ROUTER_AUTHDIR_REJECTS;
  routerinfo_t *ri_old = router_get_mutable_by_digest(ri->cache_info.identity_digest);
  const auto *rsa_id = reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest);
  // Declared before the first `goto fail`, which may not jump forward past an initialised
  // variable. The braces around the last step serve the same end for `nickname`.
  int keypin_status;

  // A large descriptor would be served all over the network.
  if (ri->cache_info.signed_descriptor_len > MAX_DESCRIPTOR_UPLOAD_SIZE) {
    log_notice(LD_DIR,
               "Somebody attempted to publish a router descriptor '%s' (source: %s) with size %d. "
               "Either this is an attack, or the MAX_DESCRIPTOR_UPLOAD_SIZE (%d) constant is too "
               "low.",
               ri->nickname, source, int(ri->cache_info.signed_descriptor_len),
               MAX_DESCRIPTOR_UPLOAD_SIZE);
    *msg = "Router descriptor was too large.";
    goto fail;
  }
  // Checked here rather than by the router list, so that the newest of two
  // equivalent descriptors another authority has is still taken.
  if (ri_old && ri_old->cache_info.published_on < ri->cache_info.published_on &&
      router_differences_are_cosmetic(ri_old, ri) && !nodelist_hooks()->router_is_me(ri)) {
    // Reached for a newer descriptor that is not our own. One with an equal or older date goes on
    // to the router list instead.
    log_info(LD_DIRSERV, "Not replacing descriptor from %s (source: %s); differences are cosmetic.",
             router_describe(ri), source);
    *msg = "Not replacing router descriptor; no information has changed since the last one with "
           "this identity.";
    r = ROUTER_IS_ALREADY_KNOWN;
    goto fail;
  }
  if (const zub_cert_t *cert = ri->cache_info.signing_key_cert) {
    // Validated before pinning, so that a key failing this test enters neither the pins nor the
    // journal. This exit goes around `fail`: the descriptor is not marked undownloadable, and *msg
    // stays null.
    if (ed25519_validate_pubkey(&cert->signing_key) < 0) {
      log_warn(LD_DIRSERV, "Received bad key from %s (source %s)", router_describe(ri), source);
      routerinfo_free(ri);
      return ROUTER_AUTHDIR_REJECTS;
    }
    // With pinning off the last argument is true, so a changed key replaces the old pin and this
    // call cannot return a mismatch.
    keypin_status = keypin_check_and_add(rsa_id, cert->signing_key.pubkey, !key_pinning);
  } else {
    keypin_status = keypin_check_lone_rsa(rsa_id);
  }
  if (keypin_status == KEYPIN_MISMATCH && key_pinning) {
    log_info(LD_DIRSERV,
             "Dropping descriptor from %s (source: %s) because its key did not match an older "
             "RSA/Ed25519 keypair",
             router_describe(ri), source);
    *msg = "Looks like your keypair has changed? This authority previously recorded a different "
           "RSA identity for this Ed25519 identity (or vice versa.) Did you replace or copy some "
           "of your key files, but not the others? You should either restore the expected "
           "keypair, or delete your keys and restart Zub to start your relay with a new "
           "identity.";
    goto fail;
  }

  {
    // The router list may free the descriptor.
    char *nickname = zub_strdup(ri->nickname);
    // Worked out before the add, while `ri_old` is still the descriptor held for this relay.
    ri->needs_retest_if_added = dirserv_should_launch_reachability_test(ri, ri_old);
    // Hands `ri` over whatever the result, so a refusal here must not go to `fail`, which would
    // free it again.
    r = router_add_to_routerlist(ri, msg, 0, 0);
    if (!WRA_WAS_ADDED(r)) {
      log_info(LD_DIRSERV, "Did not add descriptor from '%s' (source: %s): %s.", nickname, source,
               *msg ? *msg : "(no message)");
    } else {
      smartlist_t *changed = smartlist_new();
      smartlist_add(changed, ri);
      routerlist_descriptors_added(changed, 0);
      smartlist_free(changed);
      if (!*msg)
        *msg = "Descriptor accepted";
      log_info(LD_DIRSERV, "Added descriptor from '%s' (source: %s): %s.", nickname, source,
               *msg);
    }
    zub_free(nickname);
    return r;
  }

fail:
  // The digest lies inside `ri`, so the lookup precedes the free. The mark keeps us from
  // downloading a descriptor that was just turned away as an upload.
  if (download_status_t *dls =
          router_get_dl_status_by_descriptor_digest(ri->cache_info.signed_descriptor_digest)) {
    log_info(LD_GENERAL,
             "Marking router with descriptor %s as rejected, and therefore undownloadable",
             hex_str(ri->cache_info.signed_descriptor_digest, DIGEST_LEN));
    download_status_mark_impossible(dls);
  }
  routerinfo_free(ri);
  return r;
}

// Parses the same text twice, for descriptors and then for extra-info documents. The order
// matters: an extra-info is refused unless a descriptor of its relay is already held, and that one
// may be in the same upload.
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, size_t desclen,
                                                    uint8_t purpose, const char *source,
                                                    const char **msg)
{
  zub_require(msg);
  const bool general = purpose == ROUTER_PURPOSE_GENERAL;
  char time_buf[ISO_TIME_LEN + 1];
  format_iso_time(time_buf, approx_time());
  char annotations[ROUTER_ANNOTATION_BUF_LEN];
  // A general upload gets two annotation lines; another purpose adds a third that names it.
  const int n = snprintf(annotations, sizeof(annotations), "@uploaded-at %s\n@source %s\n%s%s%s",
                         time_buf, escaped(source), general ? "" : "@purpose ",
                         general ? "" : router_purpose_to_string(purpose), general ? "" : "\n");
  // A length equal to or above the buffer size means the text was cut, and a partial annotation
  // must not reach the parser.
  if (n < 0 || size_t(n) >= sizeof(annotations)) {
    *msg = "Couldn't format annotations";
    return ROUTER_BAD_EI;
  }

  // The first document's result stands until a more severe one comes.
  was_router_added_t r = ROUTER_ADDED_SUCCESSFULLY;
  const char *chosen = nullptr;
  bool any = false;
  // Keeps a result together with its message. The first document is taken whatever its result,
  // since the starting `r` belongs to none; after that a tie keeps the earlier message.
  auto take = [&](was_router_added_t r_tmp, const char *msg_out) {
    if (!any || more_severe(r_tmp, r)) {
      r = r_tmp;
      chosen = msg_out;
    }
    any = true;
  };

  smartlist_t *list = smartlist_new();
  const char *s = desc;
  // The parser moves `s` along, hence the reset before the second pass.
  router_parse_list_from_string(&s, desc + desclen, list, SAVED_NOWHERE, 0, 0, annotations,
                                nullptr);
  SMARTLIST_FOREACH_BEGIN (list, routerinfo_t *, ri) {
    zub_require(ri->purpose == purpose);
    const char *msg_out = nullptr;
    const was_router_added_t r_tmp = dirserv_add_descriptor(ri, &msg_out, source);
    take(r_tmp, msg_out);
  } SMARTLIST_FOREACH_END(ri);
  // The descriptors were given away in the loop and may be freed by now, so the list is emptied
  // without touching them and then used again.
  smartlist_clear(list);

  s = desc;
  // The 1 asks for extra-info documents in place of descriptors; these get no annotations.
  router_parse_list_from_string(&s, desc + desclen, list, SAVED_NOWHERE, 1, 0, nullptr, nullptr);
  SMARTLIST_FOREACH_BEGIN (list, extrainfo_t *, ei) {
    const char *msg_out = nullptr;
    const was_router_added_t r_tmp = dirserv_add_extrainfo(ei, &msg_out);
    take(r_tmp, msg_out);
  } SMARTLIST_FOREACH_END(ei);
  smartlist_free(list);

  // Without this, text that holds no documents would return the starting value,
  // ROUTER_ADDED_SUCCESSFULLY.
  if (!any) {
    *msg = "No descriptors found in your POST.";
    return ROUTER_IS_ALREADY_KNOWN;
  }
  *msg = chosen ? chosen : "(no message)";
  return r;
}

int dirserv_load_fingerprint_file(void)
{
  char *fname = get_datadir_fname("approved-routers");
  log_info(LD_GENERAL, "Reloading approved fingerprints from \"%s\"...", fname);
  // A failed read ends the reload before the list is touched: the old entries stay in force and no
  // relay is judged again.
  char *cf = read_file_to_str(fname, RFTS_QUIET_MISSING, nullptr);
  if (!cf) {
    log_warn(LD_FS, "Cannot open fingerprint file '%s'. That's ok.", fname);
    zub_free(fname);
    return 0;
  }
  zub_free(fname);
  config_line_t *front = nullptr;
  const int result = config_get_lines(cf, &front, 0);
  zub_free(cf);
  if (result < 0) {
    log_warn(LD_CONFIG, "Error reading from fingerprint file");
    return -1;
  }
  // The list is replaced before the relays are judged again, because the rules read the list in
  // force.
  dirserv_set_fingerprint_list_from_lines(front);
  config_free_lines(front);
  directory_remove_invalid();
  return 0;
}
