// Server descriptors: one signed relay document into a routerinfo_t, with
// every signature and cross-certificate checked, and the splitting of texts
// that hold many descriptors or extra-info documents.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <limits>

#include "core/or/policies.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Stays null until router_parse_set_identity_map_fn is called; router_parse_list_from_string then
// passes a null map to the extra-info parser.
routerparse_identity_map_fn identity_map_fn = nullptr;

// Compares pointers, not contents, so it finds this very token even if the keyword occurs twice.
int token_index(const smartlist_t *tokens, const directory_token_t *tok)
{
  for (int i = 0; i < smartlist_len(tokens); ++i)
    if (smartlist_get(tokens, i) == tok)
      return i;
  return -1;
}

// The Ed25519 identity binding: the identity certificate, the ntor
// cross-certificate, the descriptor's Ed25519 signature and the TAP
// cross-certificate. 0, or -1 after logging why.
int check_ed25519_binding(routerinfo_t *router, smartlist_t *tokens, const char *s,
                          const char *end, directory_token_t *onion_tok,
                          zub_cert_t **ntor_cc_cert_out)
{
  // The caller has made sure that the four certificate and signature tokens are present and that
  // the curve25519 onion key is set, so only master_key_tok can be null here. The identity digest
  // must be computed already, too.
  directory_token_t *router_tok = find_by_keyword(tokens, K_ROUTER);
  directory_token_t *cert_tok = find_opt_by_keyword(tokens, K_IDENTITY_ED25519);
  directory_token_t *sig_tok = find_opt_by_keyword(tokens, K_ROUTER_SIG_ED25519);
  directory_token_t *cc_tap_tok = find_opt_by_keyword(tokens, K_ONION_KEY_CROSSCERT);
  directory_token_t *cc_ntor_tok = find_opt_by_keyword(tokens, K_NTOR_ONION_KEY_CROSSCERT);
  directory_token_t *master_key_tok = find_opt_by_keyword(tokens, K_MASTER_KEY_ED25519);

  // Positions are taken relative to the router token because annotation tokens may precede it.
  // With an annotation at 0, router at 1 and the certificate at 2, the test passes as 2 == 1 + 1.
  const int router_pos = token_index(tokens, router_tok);
  const int cert_pos = token_index(tokens, cert_tok);
  if (cert_pos != router_pos - 1 && cert_pos != router_pos + 1) {
    log_warn(LD_DIR, "Ed25519 certificate in wrong position");
    return -1;
  }
  // Exactly one token may follow the signature: in a list of 20 tokens it must be at index 18.
  if (sig_tok != smartlist_get(tokens, smartlist_len(tokens) - 2)) {
    log_warn(LD_DIR, "Ed25519 signature in wrong position");
    return -1;
  }
  if (!cert_tok->object_type || strcmp(cert_tok->object_type, "ED25519 CERT")) {
    log_warn(LD_DIR, "Wrong object type on identity-ed25519 in decriptor");
    return -1;
  }
  if (!cc_ntor_tok->object_type || strcmp(cc_ntor_tok->object_type, "ED25519 CERT")) {
    log_warn(LD_DIR, "Wrong object type on ntor-onion-key-crosscert in decriptor");
    return -1;
  }
  if (!cc_tap_tok->object_type || strcmp(cc_tap_tok->object_type, "CROSSCERT")) {
    log_warn(LD_DIR, "Wrong object type on onion-key-crosscert in decriptor");
    return -1;
  }
  // A curve25519 public key leaves the sign of the matching Ed25519 point open, and this bit
  // supplies it. The comparison is on strings, so "01" is refused.
  int ntor_cc_sign_bit;
  if (!strcmp(cc_ntor_tok->args[0], "0")) {
    ntor_cc_sign_bit = 0;
  } else if (!strcmp(cc_ntor_tok->args[0], "1")) {
    ntor_cc_sign_bit = 1;
  } else {
    log_warn(LD_DIR, "Bad sign bit on ntor-onion-key-crosscert");
    return -1;
  }

  zub_cert_t *cert = zub_cert_parse(reinterpret_cast<const uint8_t *>(cert_tok->object_body),
                                    cert_tok->object_size);
  if (!cert) {
    log_warn(LD_DIR, "Couldn't parse ed25519 cert");
    return -1;
  }
  router->cache_info.signing_key_cert = cert;  // owned by the result from here
  // The signing key must be inside the certificate, because it is checked below with a null key
  // argument and gives the identity that every later comparison uses.
  if (cert->cert_type != CERT_TYPE_ID_SIGNING || !cert->signing_key_included) {
    log_warn(LD_DIR, "Invalid form for ed25519 cert");
    return -1;
  }
  // The line is optional, but when present it must repeat the identity key found in the
  // certificate.
  if (master_key_tok) {
    ed25519_public_key_t pkey;
    if (ed25519_public_from_base64(&pkey, master_key_tok->args[0]) < 0) {
      log_warn(LD_DIR, "Can't parse ed25519 master key");
      return -1;
    }
    if (!ed25519_pubkey_eq(&pkey, &cert->signing_key)) {
      log_warn(LD_DIR, "Ed25519 master key does not match key in certificate");
      return -1;
    }
  }

  zub_cert_t *ntor_cc_cert = zub_cert_parse(
      reinterpret_cast<const uint8_t *>(cc_ntor_tok->object_body), cc_ntor_tok->object_size);
  if (!ntor_cc_cert) {
    log_warn(LD_DIR, "Couldn't parse ntor-onion-key-crosscert cert");
    return -1;
  }
  *ntor_cc_cert_out = ntor_cc_cert;  // the caller frees it
  // The roles are turned round here: the onion key signs and the Ed25519 identity key is what it
  // certifies. A certificate for some other identity fails even if its signature is good.
  if (ntor_cc_cert->cert_type != CERT_TYPE_ONION_ID ||
      !ed25519_pubkey_eq(&ntor_cc_cert->signed_key, &cert->signing_key)) {
    log_warn(LD_DIR, "Invalid contents for ntor-onion-key-crosscert cert");
    return -1;
  }

  // This converted key is what the signature in check[1] is verified with.
  ed25519_public_key_t ntor_cc_pk;
  if (ed25519_public_key_from_curve25519_public_key(&ntor_cc_pk, router->onion_curve25519_pkey,
                                                    ntor_cc_sign_bit) < 0) {
    log_warn(LD_DIR, "Error converting onion key to ed25519");
    return -1;
  }

  // check[2] keeps a pointer to this buffer, so it has to stay in scope until the batch has run.
  uint8_t d256[DIGEST256_LEN];
  if (router_ed25519_signed_digest(s, end, "router ", d256) < 0) {
    log_warn(LD_DIR, "Can't find ed25519-signed portion of descriptor");
    return -1;
  }

  ed25519_checkable_t check[3];
  int check_ok[3];
  // Starts at the latest possible time. Both certificates get the same variable, so it can end as
  // the earlier of their two expiry times.
  time_t expires = TIME_MAX;
  if (zub_cert_get_checkable_sig(&check[0], cert, nullptr, &expires) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
    return -1;
  }
  if (zub_cert_get_checkable_sig(&check[1], ntor_cc_cert, &ntor_cc_pk, &expires) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for ntor_cc_cert.");
    return -1;
  }
  if (router_ed25519_sig_checkable(&check[2], sig_tok->args[0], cert, d256) < 0)
    return -1;
  // One result settles all three signatures. check_ok is filled but not read, since a single bad
  // signature already rejects the descriptor.
  if (ed25519_checksig_batch(check_ok, check, 3) < 0) {
    log_warn(LD_DIR, "Incorrect ed25519 signature(s)");
    return -1;
  }

  // The TAP onion key is RSA, so this check cannot join the batch. It ties that key to both the
  // Ed25519 identity and the RSA identity digest.
  if (check_tap_onion_key_crosscert(reinterpret_cast<const uint8_t *>(cc_tap_tok->object_body),
                                    int(cc_tap_tok->object_size), onion_tok->key,
                                    &cert->signing_key,
                                    reinterpret_cast<const uint8_t *>(
                                        router->cache_info.identity_digest)) < 0) {
    log_warn(LD_DIR, "Incorrect TAP cross-verification");
    return -1;
  }
  // Stored only once every check has passed; before that the field keeps the TIME_MAX set by
  // router_parse_entry_from_string. Nothing here compares it with the current time.
  router->cert_expiration_time = expires;
  return 0;
}

// The "accept" and "reject" items in document order. 0 or -1 (logged).
int parse_exit_policy(routerinfo_t *router, smartlist_t *tokens)
{
  // Counted so that a descriptor without a single rule is refused instead of being given a default
  // policy.
  int n_rules = 0;
  SMARTLIST_FOREACH_BEGIN(tokens, directory_token_t *, tok) {
    if (tok->tp != K_ACCEPT && tok->tp != K_REJECT)
      continue;
    ++n_rules;
    addr_policy_t *newe = router_parse_addr_policy(tok, 0);
    if (!newe) {
      log_warn(LD_DIR, "Error in exit policy");
      return -1;
    }
    if (zub_addr_family(&newe->addr) == AF_INET6) {
      log_warn(LD_DIR,
               "Mismatch between field type and address type in exit policy '%s'. Discarding "
               "entire router descriptor.",
               tok->n_args ? tok->args[0] : "");
      // The rule is not in the router's list yet, so freeing the router would not release it.
      addr_policy_free(newe);
      log_warn(LD_DIR, "Error in exit policy");
      return -1;
    }
    // Created with the first rule. As zero rules is an error, the list is never null once this
    // function has succeeded.
    if (!router->exit_policy)
      router->exit_policy = smartlist_new();
    smartlist_add(router->exit_policy, newe);
  } SMARTLIST_FOREACH_END(tok);
  if (!n_rules) {
    log_warn(LD_DIR, "No exit policy tokens in descriptor.");
    return -1;
  }
  // Runs once the whole list is built. It takes the address of the list pointer, so no copy of
  // that pointer should be kept across the call.
  policy_expand_private(&router->exit_policy);
  return 0;
}

// The descriptor's fields from its tokens; the Ed25519 binding included.
// 0, or -1 after logging why. *can_dl_again becomes 1 once every check the
// digest covers has passed.
int routerinfo_from_tokens(routerinfo_t *router, smartlist_t *tokens, const char *s,
                           const char *end, const char *digest, int *can_dl_again,
                           zub_cert_t **ntor_cc_cert)
{
  // Fields are written into router as they are read, so a failure leaves it partly filled and the
  // caller frees it. The order matters: the key digest and the onion keys must be in place before
  // the Ed25519 binding is checked.
  directory_token_t *tok = find_by_keyword(tokens, K_ROUTER);
  zub_require(tok->n_args >= 5);
  if (!is_legal_nickname(tok->args[0])) {
    log_warn(LD_DIR, "Router nickname is invalid");
    return -1;
  }
  router->nickname = zub_strdup(tok->args[0]);
  struct in_addr in;
  if (!zub_inet_aton(tok->args[1], &in)) {
    log_warn(LD_DIR, "Router address is not an IP address.");
    return -1;
  }
  router->addr = ntohl(in.s_addr);
  int ok;
  // Zero passes the range check here and is refused near the end of the function. A dir_port of 0
  // is accepted and stands for no directory port.
  router->or_port = uint16_t(zub_parse_long(tok->args[2], 10, 0, 65535, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid OR port %s", escaped(tok->args[2]));
    return -1;
  }
  router->dir_port = uint16_t(zub_parse_long(tok->args[4], 10, 0, 65535, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid dir port %s", escaped(tok->args[4]));
    return -1;
  }

  tok = find_by_keyword(tokens, K_BANDWIDTH);
  zub_require(tok->n_args >= 3);
  // The rate must be at least 1, while burst and capacity may be 0. INT_MAX as the upper limit
  // keeps all three within a signed int as well as the 32-bit field.
  router->bandwidthrate = uint32_t(zub_parse_long(tok->args[0], 10, 1, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "bandwidthrate %s unreadable or 0. Failing.", escaped(tok->args[0]));
    return -1;
  }
  router->bandwidthburst = uint32_t(zub_parse_long(tok->args[1], 10, 0, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid bandwidthburst %s", escaped(tok->args[1]));
    return -1;
  }
  router->bandwidthcapacity =
      uint32_t(zub_parse_long(tok->args[2], 10, 0, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid bandwidthcapacity %s", escaped(tok->args[2]));
    return -1;
  }

  // This can come from an annotation: the caller puts annotation tokens into the same list as the
  // descriptor's own.
  if ((tok = find_opt_by_keyword(tokens, A_PURPOSE))) {
    zub_require(tok->n_args >= 1);
    router->purpose = router_purpose_from_string(tok->args[0]);
  } else {
    router->purpose = ROUTER_PURPOSE_GENERAL;
  }
  // Depends on the purpose, so it has to follow the block above; any purpose but general leaves it
  // false.
  router->cache_info.send_unencrypted = router->purpose == ROUTER_PURPOSE_GENERAL;

  if ((tok = find_opt_by_keyword(tokens, K_UPTIME))) {
    zub_require(tok->n_args >= 1);
    router->uptime = zub_parse_long(tok->args[0], 10, 0, LONG_MAX, &ok, nullptr);
    if (!ok) {
      log_warn(LD_DIR, "Invalid uptime %s", escaped(tok->args[0]));
      return -1;
    }
  }
  if ((tok = find_opt_by_keyword(tokens, K_HIBERNATING))) {
    zub_require(tok->n_args >= 1);
    // Any nonzero number counts as hibernating. No success flag is requested, so an unreadable
    // value does not reject the descriptor as a bad uptime does.
    router->is_hibernating = zub_parse_long(tok->args[0], 10, 0, LONG_MAX, nullptr, nullptr) != 0;
  }

  tok = find_by_keyword(tokens, K_PUBLISHED);
  zub_require(tok->n_args == 1);
  if (parse_iso_time(tok->args[0], &router->cache_info.published_on) < 0)
    return -1;

  directory_token_t *onion_tok = find_by_keyword(tokens, K_ONION_KEY);
  if (!crypto_pk_public_exponent_ok(onion_tok->key)) {
    log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
    return -1;
  }
  // Unlike the identity key below, this key stays with its token: check_ed25519_binding still
  // reads onion_tok->key, and the caller's token_clear deals with it afterwards.
  router_set_rsa_onion_pkey(onion_tok->key, &router->onion_pkey, &router->onion_pkey_len);

  // Without this line the pointer stays null, which is accepted only if the descriptor has none of
  // the Ed25519 items counted below.
  if ((tok = find_opt_by_keyword(tokens, K_ONION_KEY_NTOR))) {
    curve25519_public_key_t k;
    zub_require(tok->n_args >= 1);
    if (curve25519_public_from_base64(&k, tok->args[0]) < 0) {
      log_warn(LD_DIR, "Bogus ntor-onion-key in routerinfo");
      return -1;
    }
    router->onion_curve25519_pkey =
        static_cast<curve25519_public_key_t *>(zub_memdup(&k, sizeof(k)));
  }

  tok = find_by_keyword(tokens, K_SIGNING_KEY);
  router->identity_pkey = tok->key;
  tok->key = nullptr;  // the result owns it now
  // Needed early: the TAP cross-certificate and the fingerprint line are both checked against this
  // digest.
  if (crypto_pk_get_digest(router->identity_pkey, router->cache_info.identity_digest) < 0) {
    log_warn(LD_DIR, "Couldn't calculate key digest");
    return -1;
  }

  {
    directory_token_t *ed_sig_tok = find_opt_by_keyword(tokens, K_ROUTER_SIG_ED25519);
    directory_token_t *ed_cert_tok = find_opt_by_keyword(tokens, K_IDENTITY_ED25519);
    directory_token_t *cc_tap_tok = find_opt_by_keyword(tokens, K_ONION_KEY_CROSSCERT);
    directory_token_t *cc_ntor_tok = find_opt_by_keyword(tokens, K_NTOR_ONION_KEY_CROSSCERT);
    // All or nothing: a signature, an identity certificate and a TAP cross-certificate without the
    // ntor one give 3, and the descriptor is refused. Zero is accepted as a relay with no Ed25519
    // identity.
    const int n_ed_toks = !!ed_sig_tok + !!ed_cert_tok + !!cc_tap_tok + !!cc_ntor_tok;
    if ((n_ed_toks != 0 && n_ed_toks != 4) ||
        (n_ed_toks == 4 && !router->onion_curve25519_pkey)) {
      log_warn(LD_DIR, "Router descriptor with only partial ed25519/cross-certification support");
      return -1;
    }
    // After the test above, a missing signature means that all four items are missing, so nothing
    // would back the master key.
    if (find_opt_by_keyword(tokens, K_MASTER_KEY_ED25519) && !ed_sig_tok) {
      log_warn(LD_DIR, "Router descriptor has ed25519 master key but no certificate");
      return -1;
    }
    if (n_ed_toks == 4 &&
        check_ed25519_binding(router, tokens, s, end, onion_tok, ntor_cc_cert) < 0)
      return -1;
  }

  if ((tok = find_opt_by_keyword(tokens, K_FINGERPRINT))) {
    zub_require(tok->n_args == 1);
    char d[DIGEST_LEN];
    // The fingerprint may be written in groups with spaces between them. They are removed inside
    // the token itself, so the later length test and messages see the bare digits.
    zub_strstrip(tok->args[0], " ");
    if (strlen(tok->args[0]) != HEX_DIGEST_LEN ||
        base16_decode(d, sizeof(d), tok->args[0], strlen(tok->args[0])) != DIGEST_LEN) {
      log_warn(LD_DIR, "Couldn't decode router fingerprint %s", escaped(tok->args[0]));
      return -1;
    }
    if (!zub_memeq(d, router->cache_info.identity_digest, DIGEST_LEN)) {
      log_warn(LD_DIR, "Fingerprint '%s' does not match identity digest.", tok->args[0]);
      return -1;
    }
  }

  if ((tok = find_opt_by_keyword(tokens, K_PLATFORM)))
    router->platform = zub_strdup(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_PROTO)))
    router->protocol_list = zub_strdup(tok->args[0]);
  // Reads the two strings set just above, either of which may be null, so it has to come after
  // both.
  summarize_protover_flags(&router->pv, router->protocol_list, router->platform);
  if ((tok = find_opt_by_keyword(tokens, K_CONTACT)))
    router->contact_info = zub_strdup(tok->args[0]);

  // parse_exit_policy passes over these two token types, so without this test such lines would be
  // ignored instead of refused.
  if (find_opt_by_keyword(tokens, K_REJECT6) || find_opt_by_keyword(tokens, K_ACCEPT6)) {
    log_warn(LD_DIR, "Rejecting router with reject6/accept6 line: they crash older Zubs.");
    return -1;
  }
  // Only the list is freed here; the tokens in it still belong to the main list.
  if (smartlist_t *or_addresses = find_all_by_keyword(tokens, K_OR_ADDRESS)) {
    find_single_ipv6_orport(or_addresses, &router->ipv6_addr, &router->ipv6_orport);
    smartlist_free(or_addresses);
  }
  if (parse_exit_policy(router, tokens) < 0)
    return -1;
  if ((tok = find_opt_by_keyword(tokens, K_IPV6_POLICY))) {
    router->ipv6_exit_policy = parse_short_policy(tok->args[0]);
    if (!router->ipv6_exit_policy) {
      log_warn(LD_DIR, "Error in ipv6-policy %s", escaped(tok->args[0]));
      return -1;
    }
  }
  // A missing IPv6 policy counts as rejecting everything. With "reject *:*" and no ipv6-policy
  // line the flag is set; an IPv6 policy that accepts port 80 keeps it clear. exit_policy is not
  // null here, as parse_exit_policy has succeeded.
  if (policy_is_reject_star(router->exit_policy, AF_INET, 1) &&
      (!router->ipv6_exit_policy || short_policy_is_reject_star(router->ipv6_exit_policy)))
    router->policy_is_reject_star = 1;

  // The list is attached to the router before it is filled, so an illegal name can return at once
  // and leave the cleanup to the caller. A family line without names leaves the field null.
  if ((tok = find_opt_by_keyword(tokens, K_FAMILY)) && tok->n_args) {
    router->declared_family = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
      if (!is_legal_nickname_or_hexdigest(tok->args[i])) {
        log_warn(LD_DIR, "Illegal nickname %s in family line", escaped(tok->args[i]));
        return -1;
      }
      smartlist_add_strdup(router->declared_family, tok->args[i]);
    }
  }

  if (find_opt_by_keyword(tokens, K_CACHES_EXTRA_INFO))
    router->caches_extra_info = 1;
  if (find_opt_by_keyword(tokens, K_ALLOW_SINGLE_HOP_EXITS))
    router->allow_single_hop_exits = 1;
  if (find_opt_by_keyword(tokens, K_HIDDEN_SERVICE_DIR))
    router->wants_to_be_hs_dir = 1;
  // An open directory port implies support even when the descriptor lacks the explicit line.
  if (find_opt_by_keyword(tokens, K_DIR_TUNNELLED) || router->dir_port)
    router->supports_tunnelled_dir_requests = 1;

  // A malformed digest is logged but does not reject the descriptor, in contrast to the
  // fingerprint. The second argument, a base64 SHA-256 digest, is optional.
  if ((tok = find_opt_by_keyword(tokens, K_EXTRA_INFO_DIGEST))) {
    zub_require(tok->n_args >= 1);
    if (strlen(tok->args[0]) == HEX_DIGEST_LEN) {
      if (base16_decode(router->cache_info.extra_info_digest, DIGEST_LEN, tok->args[0],
                        HEX_DIGEST_LEN) != DIGEST_LEN)
        log_warn(LD_DIR, "Invalid extra info digest");
    } else {
      log_warn(LD_DIR, "Invalid extra info digest %s", escaped(tok->args[0]));
    }
    if (tok->n_args >= 2 &&
        digest256_from_base64(router->cache_info.extra_info_digest256, tok->args[1]) < 0)
      log_warn(LD_DIR, "Invalid extra info digest256 %s", escaped(tok->args[1]));
  }

  if (!router->or_port) {
    log_warn(LD_DIR, "or_port unreadable or 0. Failing.");
    return -1;
  }

  // Everything the digest covers has passed: only the signature can fail.
  *can_dl_again = 1;
  // The digest leaves the signature out, so a copy with a damaged signature has the same digest as
  // a good one. That is why can_dl_again is already 1 when this fails: ruling the digest out would
  // also rule out the good copy.
  tok = find_by_keyword(tokens, K_ROUTER_SIGNATURE);
  if (check_signature_token(digest, tok, router->identity_pkey, 0, "router descriptor") < 0)
    return -1;

  // Filled in only now, so summarize_protover_flags saw the null and not this placeholder.
  if (!router->platform)
    router->platform = zub_strdup("<unknown>");
  return 0;
}

// The purpose's name for a log line; a damaged store file may hold any.
const char *purpose_name_for_log(uint8_t purpose)
{
  // Only these three values reach router_purpose_to_string; any other gets a fixed name.
  if (purpose == ROUTER_PURPOSE_GENERAL || purpose == ROUTER_PURPOSE_CONTROLLER ||
      purpose == ROUTER_PURPOSE_BRIDGE)
    return router_purpose_to_string(purpose);
  return "unknown";
}

// Moves *s_ptr to the start (annotations included) of the next descriptor
// or extra-info document. 0, or -1 when none starts before the last 32
// bytes.
int find_start_of_next_router_or_extrainfo(const char **s_ptr, const char *eos,
                                           int *is_extrainfo_out)
{
  // Remembers the first annotation line only, so that a whole run of them stays with its document:
  // for "@a", "@b", "router x" on three lines the result points at "@a".
  const char *annotations = nullptr;
  const char *s = eat_whitespace_eos(*s_ptr, eos);
  // 32 bytes leave room for the first keyword line.
  while (s < eos - 32) {
    if (*s == '@' && !annotations) {
      annotations = s;
    } else if (*s == 'r' && !strcmpstart(s, "router ")) {
      *s_ptr = annotations ? annotations : s;
      *is_extrainfo_out = 0;
      return 0;
    } else if (*s == 'e' && !strcmpstart(s, "extra-info ")) {
      *s_ptr = annotations ? annotations : s;
      *is_extrainfo_out = 1;
      return 0;
    }
    // Goes to the end of the current line, then past the newline and any blank lines, so the
    // keyword tests above look at the start of a line's text and not at its middle.
    s = static_cast<const char *>(memchr(s + 1, '\n', size_t(eos - (s + 1))));
    if (!s)
      break;
    s = eat_whitespace_eos(s, eos);
  }
  // *s_ptr has not been moved on this path.
  return -1;
}

}  // namespace

void router_parse_set_identity_map_fn(routerparse_identity_map_fn fn)
{
  // Replaces the function for the whole process; it is looked up again for each extra-info
  // document, so the change affects the next one parsed.
  identity_map_fn = fn;
}

routerinfo_t *router_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                             int allow_annotations,
                                             const char *prepend_annotations,
                                             int *can_dl_again_out)
{
  // Annotations come either from the text itself or from the caller, never from both; the length
  // computed further down relies on this.
  zub_require(!(allow_annotations && prepend_annotations));
  if (!end)
    end = s + strlen(s);
  // Keep one final newline only.
  while (end - s > 2 && end[-1] == '\n' && end[-2] == '\n')
    --end;

  routerinfo_t *router = nullptr;
  zub_cert_t *ntor_cc_cert = nullptr;
  int can_dl_again = 0;
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  const char *cp;
  // Stays 0 without prepended annotations, so the length and copy steps below need no separate
  // case.
  size_t prepend_len = prepend_annotations ? strlen(prepend_annotations) : 0;
  char digest[DIGEST_LEN];
  int flags = 0;

  // Annotations alone lack the items a descriptor must have, so the table's occurrence checks are
  // switched off for this fragment.
  if (prepend_annotations &&
      tokenize_string(area, prepend_annotations, nullptr, tokens, routerdesc_token_table,
                      TOKENIZE_NO_CHECK) < 0) {
    log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
    goto err;
  }

  // The newline and the trailing space keep the match to a line that starts with the keyword
  // itself, not router-signature. A text that opens with the keyword has no newline before it and
  // is handled by the other branch.
  cp = static_cast<const char *>(zub_memstr(s, size_t(end - s), "\nrouter "));
  if (cp) {
    ++cp;
  } else {
    if (end - s < 7 || strcmpstart(s, "router ")) {
      log_warn(LD_DIR, "No router keyword found.");
      goto err;
    }
    cp = s;
  }
  // Anything before the router line is treated as annotations, which are accepted only when the
  // caller allows them.
  if (cp != s) {
    if (!allow_annotations) {
      log_warn(LD_DIR,
               "Found unexpected annotations on router descriptor not loaded from disk.  "
               "Dropping it.");
      goto err;
    }
    if (tokenize_string(area, s, cp, tokens, routerdesc_token_table, TOKENIZE_NO_CHECK) < 0) {
      log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
      goto err;
    }
  }

  // Hashed from the router line on, so a descriptor has the same digest with or without
  // annotations.
  if (router_get_router_hash(cp, size_t(end - cp), digest) < 0) {
    log_warn(LD_DIR, "Couldn't compute router hash.");
    goto err;
  }

  if (prepend_annotations)
    flags = TOKENIZE_ANNOTATIONS_OK | TOKENIZE_NO_NEW_ANNOTATIONS;
  else if (allow_annotations)
    flags = TOKENIZE_ANNOTATIONS_OK;
  // Added to the list that already holds the annotation tokens, which therefore come first. This
  // is why check_ed25519_binding looks at positions relative to the router token.
  if (tokenize_string(area, cp, end, tokens, routerdesc_token_table, flags) < 0) {
    log_warn(LD_DIR, "Error tokenizing router descriptor.");
    goto err;
  }
  if (smartlist_len(tokens) < 2) {
    log_warn(LD_DIR, "Impossibly short router descriptor.");
    goto err;
  }

  router = zub_new_zero<routerinfo_t>();
  router->cert_expiration_time = TIME_MAX;
  // Marks the descriptor as not being in a list yet; the zero left by the allocation would be a
  // valid index.
  router->cache_info.routerlist_index = -1;
  // At most one of the two terms is nonzero: prepended annotations require allow_annotations to be
  // off, and then cp equals s.
  router->cache_info.annotations_len = size_t(cp - s) + prepend_len;
  router->cache_info.signed_descriptor_len = size_t(end - cp);
  if (cache_copy) {
    const size_t len = router->cache_info.annotations_len + router->cache_info.signed_descriptor_len;
    // With 20 bytes of prepended annotations and a text of 500, len is 520 and 521 bytes are
    // allocated; the text goes to offset 20 and the terminator to index 520. Without cache_copy
    // the body stays null.
    char *body = static_cast<char *>(zub_malloc(len + 1));
    if (prepend_len)
      memcpy(body, prepend_annotations, prepend_len);
    memcpy(body + prepend_len, s, size_t(end - s));
    body[len] = '\0';
    router->cache_info.signed_descriptor_body = body;
  }
  memcpy(router->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);

  if (routerinfo_from_tokens(router, tokens, cp, end, digest, &can_dl_again, &ntor_cc_cert) < 0)
    goto err;
  goto done;

err:
  {
    // The text need not be terminated at end, as it may be one descriptor out of many, so a
    // bounded copy is made for the dump.
    char *text = zub_strndup(s, size_t(end - s));
    dump_desc(text, "router descriptor");
    zub_free(text);
  }
  routerinfo_free(router);
done:
  // Needed only while the signatures were checked, so it is freed on success too, whereas the
  // identity certificate stays with the router. It is null if parsing never got that far.
  zub_cert_free(ntor_cc_cert);
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
  // Written on failure as well, which is when the caller needs it.
  if (can_dl_again_out)
    *can_dl_again_out = can_dl_again;
  return router;
}

int router_parse_list_from_string(const char **s, const char *eos, smartlist_t *dest,
                                  saved_location_t saved_location, int want_extrainfo,
                                  int allow_annotations, const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out)
{
  zub_require(s && *s);
  zub_require(dest);
  // *s moves forward in the loop, so the starting point is kept for computing saved offsets.
  const char *start = *s;
  if (!eos)
    eos = *s + strlen(*s);

  while (*s < eos) {
    int have_extrainfo;
    if (find_start_of_next_router_or_extrainfo(s, eos, &have_extrainfo) < 0)
      break;
    // Both kinds of document end with a router-signature item, so one search serves for both. An
    // incomplete last document ends the loop with *s left at its start.
    const char *end =
        static_cast<const char *>(zub_memstr(*s, size_t(eos - *s), "\nrouter-signature"));
    if (end)
      end = static_cast<const char *>(
          zub_memstr(end, size_t(eos - end), "\n-----END SIGNATURE-----\n"));
    if (!end)
      break;
    end += strlen("\n-----END SIGNATURE-----\n");

    signed_descriptor_t *elt = nullptr;
    void *doc = nullptr;
    int dl_again = 0;
    if (have_extrainfo && want_extrainfo) {
      // A document read from the cache is parsed without copying its body; its location and offset
      // are recorded below instead. The same goes for router descriptors.
      extrainfo_t *ei = extrainfo_parse_entry_from_string(
          *s, end, saved_location != SAVED_IN_CACHE, identity_map_fn ? identity_map_fn() : nullptr,
          &dl_again);
      if (ei) {
        // Points at the part both document types share, so the saved location can be set without
        // knowing the type, while doc is what goes into dest.
        elt = &ei->cache_info;
        doc = ei;
      }
    } else if (!have_extrainfo && !want_extrainfo) {
      routerinfo_t *router =
          router_parse_entry_from_string(*s, end, saved_location != SAVED_IN_CACHE,
                                         allow_annotations, prepend_annotations, &dl_again);
      if (router) {
        // Logged through purpose_name_for_log, because the purpose may come from an annotation
        // with an unexpected value.
        log_debug(LD_DIR, "Read router '%s', purpose '%s'", router->nickname,
                  purpose_name_for_log(router->purpose));
        elt = &router->cache_info;
        doc = router;
      }
    } else {
      // A document of the other kind: skipped, and not a failure.
      *s = end;
      continue;
    }
    if (elt) {
      if (saved_location != SAVED_NOWHERE) {
        elt->saved_location = saved_location;
        // Counted from the caller's starting point to the document's first annotation, or to its
        // keyword line if it has none: a document 700 bytes in gets 700.
        elt->saved_offset = off_t(*s - start);
      }
      smartlist_add(dest, doc);
    } else if (!dl_again && invalid_digests_out) {
      // Only a document that may not be fetched again needs its digest.
      char raw_digest[DIGEST_LEN];
      const int have_raw_digest =
          (have_extrainfo ? router_get_extrainfo_hash(*s, size_t(end - *s), raw_digest)
                          : router_get_router_hash(*s, size_t(end - *s), raw_digest)) == 0;
      // If the text cannot even be hashed there is no digest to report, and the document is
      // dropped without an entry. The list gets its own copy, which its owner must free.
      if (have_raw_digest)
        smartlist_add(invalid_digests_out, zub_memdup(raw_digest, DIGEST_LEN));
    }
    *s = end;
  }
  // Returned even when documents were rejected; callers learn of those from what is missing in
  // dest or from invalid_digests_out.
  return 0;
}

int router_ed25519_signed_digest(const char *s, const char *end, const char *start_keyword,
                                 uint8_t *digest_out)
{
  // Both pointers go into the caller's text, so nothing has to be freed here and a failed search
  // can return at once.
  const char *signed_start, *signed_end;
  if (router_get_hash_impl_helper(s, size_t(end - s), start_keyword, "\nrouter-sig-ed25519", ' ',
                                  LOG_WARN, &signed_start, &signed_end) < 0)
    return -1;
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  // The fixed prefix is hashed ahead of the text, so a signature made over the bare text, or for
  // another use of the same key, does not match.
  crypto_digest_add_bytes(d, ROUTER_ED25519_SIG_PREFIX, strlen(ROUTER_ED25519_SIG_PREFIX));
  crypto_digest_add_bytes(d, signed_start, size_t(signed_end - signed_start));
  crypto_digest_get_digest(d, reinterpret_cast<char *>(digest_out), DIGEST256_LEN);
  crypto_digest_free(d);
  return 0;
}

int router_ed25519_sig_checkable(ed25519_checkable_t *out, const char *sig_b64,
                                 const zub_cert_t *cert, const uint8_t *digest)
{
  // Decoded straight into out, so after a failure out is incomplete and must not be verified.
  if (ed25519_signature_from_base64(&out->signature, sig_b64) < 0) {
    log_warn(LD_DIR, "Couldn't decode ed25519 signature");
    return -1;
  }
  // This is the key the certificate vouches for, not the identity key that signed the certificate.
  // The key and the digest are referenced, not copied, so both must outlive out.
  out->pubkey = &cert->signed_key;
  out->msg = digest;
  out->len = DIGEST256_LEN;
  return 0;
}
