// Extra-info documents: a relay's statistics, bound to its identity and,
// when the relay's descriptor is at hand, checked against its key.

#include <bsd/string.h>

#include <cstring>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"

// Turns one extra-info text into an extrainfo_t: the text is trimmed, hashed and tokenized against
// the table, then its fields are filled and its signatures checked. The entry function owns the
// arena, the token list and the new record; the two helpers borrow them and only report success or
// failure. Order matters: the digest must exist before the RSA check, and the identity must be
// decoded before it can look up the relay. Tokens last only as long as the arena, so whatever the
// record keeps is copied out.
#define T(s, v, mina, maxa, cat, os, minc, maxc, pos) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, 0}
#define MANY TOKEN_NO_LIMIT
// An optional line: at most once, any number of arguments, no object.
#define STAT(s, v) T(s, v, 0, MANY, 0, NO_OBJ, 0, 1, 0)

namespace {

// Statistics rows only police the form, since no value of theirs is read here: a second
// "entry-ips" line fails the tokenizer. "published" joins its arguments, so date and clock arrive
// as the single string parse_iso_time takes.
const token_rule_t extrainfo_token_table[] = {
    T("router-signature", K_ROUTER_SIGNATURE, 0, 0, 0, NEED_OBJ, 1, 1, RULE_AT_END),
    T("published", K_PUBLISHED, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("identity-ed25519", K_IDENTITY_ED25519, 0, 0, 0, NEED_OBJ, 0, 1, 0),
    T("router-sig-ed25519", K_ROUTER_SIG_ED25519, 1, MANY, 0, NO_OBJ, 0, 1, 0),
    T("opt", K_OPT, 1, 1, 1, OBJ_OK, 0, MANY, 0),
    T("read-history", K_READ_HISTORY, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("write-history", K_WRITE_HISTORY, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    STAT("dirreq-stats-end", K_DIRREQ_END),
    STAT("dirreq-v2-ips", K_DIRREQ_V2_IPS),
    STAT("dirreq-v3-ips", K_DIRREQ_V3_IPS),
    STAT("dirreq-v2-reqs", K_DIRREQ_V2_REQS),
    STAT("dirreq-v3-reqs", K_DIRREQ_V3_REQS),
    STAT("dirreq-v2-share", K_DIRREQ_V2_SHARE),
    STAT("dirreq-v3-share", K_DIRREQ_V3_SHARE),
    STAT("dirreq-v2-resp", K_DIRREQ_V2_RESP),
    STAT("dirreq-v3-resp", K_DIRREQ_V3_RESP),
    STAT("dirreq-v2-direct-dl", K_DIRREQ_V2_DIR),
    STAT("dirreq-v3-direct-dl", K_DIRREQ_V3_DIR),
    STAT("dirreq-v2-tunneled-dl", K_DIRREQ_V2_TUN),
    STAT("dirreq-v3-tunneled-dl", K_DIRREQ_V3_TUN),
    STAT("entry-stats-end", K_ENTRY_END),
    STAT("entry-ips", K_ENTRY_IPS),
    STAT("cell-stats-end", K_CELL_END),
    STAT("cell-processed-cells", K_CELL_PROCESSED),
    STAT("cell-queued-cells", K_CELL_QUEUED),
    STAT("cell-time-in-queue", K_CELL_TIME),
    STAT("cell-circuits-per-decile", K_CELL_CIRCS),
    STAT("exit-stats-end", K_EXIT_END),
    STAT("exit-kibibytes-written", K_EXIT_WRITTEN),
    STAT("exit-kibibytes-read", K_EXIT_READ),
    STAT("exit-streams-opened", K_EXIT_OPENED),
    T("extra-info", K_EXTRA_INFO, 2, MANY, 0, NO_OBJ, 1, 1, RULE_AT_START),
    TOKEN_RULE_END,
};

// The certificate and the Ed25519 signature of the document. 0 or -1
// (logged).
int check_extrainfo_ed25519(extrainfo_t *extrainfo, smartlist_t *tokens, const char *s,
                            const char *end)
{
  directory_token_t *cert_tok = find_opt_by_keyword(tokens, K_IDENTITY_ED25519);
  directory_token_t *sig_tok = find_opt_by_keyword(tokens, K_ROUTER_SIG_ED25519);
  // Neither item is accepted, leaving the RSA signature alone to vouch for the document; one
  // without the other is refused.
  if (!cert_tok && !sig_tok)
    return 0;
  if (!cert_tok || !sig_tok) {
    log_warn(LD_DIR, "Router descriptor with only partial ed25519/cross-certification support");
    return -1;
  }
  // Index 0 is "extra-info", so the certificate must be the very next item.
  if (cert_tok != smartlist_get(tokens, 1)) {
    log_warn(LD_DIR, "Ed25519 certificate in wrong position");
    return -1;
  }
  // Only "router-signature" may follow. With 6 tokens, this one must be at index 4 and the RSA
  // signature at 5.
  if (sig_tok != smartlist_get(tokens, smartlist_len(tokens) - 2)) {
    log_warn(LD_DIR, "Ed25519 signature in wrong position");
    return -1;
  }
  // The table demands an object but not which kind, so the label is compared here.
  if (!cert_tok->object_type || strcmp(cert_tok->object_type, "ED25519 CERT")) {
    log_warn(LD_DIR, "Wrong object type on identity-ed25519 in decriptor");
    return -1;
  }
  zub_cert_t *cert = zub_cert_parse(reinterpret_cast<const uint8_t *>(cert_tok->object_body),
                                    cert_tok->object_size);
  if (!cert) {
    log_warn(LD_DIR, "Couldn't parse ed25519 cert");
    return -1;
  }
  // Attached before its form is checked, so the failure returns below leave it to the caller's
  // cleanup of the record.
  extrainfo->cache_info.signing_key_cert = cert;
  // The signing key must be inside the certificate, because no other key is supplied when its
  // signature is prepared below.
  if (cert->cert_type != CERT_TYPE_ID_SIGNING || !cert->signing_key_included) {
    log_warn(LD_DIR, "Invalid form for ed25519 cert");
    return -1;
  }

  uint8_t d256[DIGEST256_LEN];
  if (router_ed25519_signed_digest(s, end, "extra-info ", d256) < 0) {
    log_warn(LD_DIR, "Can't find ed25519-signed portion of extrainfo");
    return -1;
  }

  // Slot 0 is the certificate's own signature, slot 1 the document's, made over d256. Both must
  // hold, and the batch's return value decides.
  ed25519_checkable_t check[2];
  int check_ok[2];
  time_t expires = 0;  // not enforced here: the router list compares it
  if (zub_cert_get_checkable_sig(&check[0], cert, nullptr, &expires) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
    return -1;
  }
  if (router_ed25519_sig_checkable(&check[1], sig_tok->args[0], cert, d256) < 0)
    return -1;
  if (ed25519_checksig_batch(check_ok, check, 2) < 0) {
    log_warn(LD_DIR, "Incorrect ed25519 signature(s)");
    return -1;
  }
  return 0;
}

// Needs the raw text besides the tokens, because the Ed25519 digest is taken over its bytes.
// *can_dl_again stays as the caller set it on failures up to the Ed25519 check; past that point it
// is 1, whether the RSA step then succeeds or fails.
int extrainfo_from_tokens(extrainfo_t *extrainfo, smartlist_t *tokens, const char *s,
                          const char *end, const char *digest, digestmap_t *routermap,
                          int *can_dl_again)
{
  directory_token_t *tok = find_by_keyword(tokens, K_EXTRA_INFO);
  zub_require(tok->n_args >= 2);
  if (!is_legal_nickname(tok->args[0])) {
    log_warn(LD_DIR, "Bad nickname %s on \"extra-info\"", escaped(tok->args[0]));
    return -1;
  }
  strlcpy(extrainfo->nickname, tok->args[0], sizeof(extrainfo->nickname));
  // The length test comes first so that exactly 40 digits are read and nothing trails them: 40
  // give the 20 bytes, 39 or 41 are refused.
  if (strlen(tok->args[1]) != HEX_DIGEST_LEN ||
      base16_decode(extrainfo->cache_info.identity_digest, DIGEST_LEN, tok->args[1],
                    HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Invalid fingerprint %s on \"extra-info\"", escaped(tok->args[1]));
    return -1;
  }

  tok = find_by_keyword(tokens, K_PUBLISHED);
  if (parse_iso_time(tok->args[0], &extrainfo->cache_info.published_on)) {
    log_warn(LD_DIR, "Invalid published time %s on \"extra-info\"", escaped(tok->args[0]));
    return -1;
  }

  if (check_extrainfo_ed25519(extrainfo, tokens, s, end) < 0)
    return -1;

  *can_dl_again = 1;
  // Both stay null without a map or when it lacks this identity. A non-null key implies a non-null
  // router, which the signature branch relies on.
  crypto_pk_t *key = nullptr;
  routerinfo_t *router = nullptr;
  if (routermap) {
    router = static_cast<routerinfo_t *>(
        digestmap_get(routermap, extrainfo->cache_info.identity_digest));
    if (router)
      key = router->identity_pkey;
  }

  tok = find_by_keyword(tokens, K_ROUTER_SIGNATURE);
  // Both bounds are inclusive: 128 and 512 bytes pass, 127 and 513 do not. Testing before the
  // branch also bounds the signature that may be stored unchecked.
  if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") || tok->object_size < 128 ||
      tok->object_size > 512) {
    log_warn(LD_DIR, "Bad object type or length on extra-info signature");
    return -1;
  }
  if (key) {
    if (check_signature_token(digest, tok, key, 0, "extra-info") < 0)
      return -1;
    extrainfo->cache_info.send_unencrypted = router->cache_info.send_unencrypted;
  } else {
    // With no key at hand the signature is copied, as the token's bytes go away with the arena.
    // Success then means parsed, with the RSA signature still to be checked.
    extrainfo->pending_sig = static_cast<char *>(zub_memdup(tok->object_body, tok->object_size));
    extrainfo->pending_sig_len = tok->object_size;
  }
  return 0;
}

}  // namespace

// A null `end` means the text runs to its NUL. Without cache_copy the body pointer stays null,
// though length and digests are still recorded.
extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                               digestmap_t *routermap, int *can_dl_again_out)
{
  if (zub_bug_if(!s))
    return nullptr;
  if (!end)
    end = s + strlen(s);
  // Leaves one newline of a trailing run: "x\n\n\n" becomes "x\n". It must precede the hashing,
  // since `end` bounds the digests, the stored body and its length.
  while (end - s > 2 && end[-1] == '\n' && end[-2] == '\n')
    --end;

  // Declared ahead of the first goto, as C++ forbids jumping past an initialization into its
  // scope; the braces under err serve the same end.
  extrainfo_t *extrainfo = nullptr;
  int can_dl_again = 0;
  char digest[DIGEST_LEN];
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();

  if (router_get_extrainfo_hash(s, size_t(end - s), digest) < 0) {
    log_warn(LD_DIR, "Couldn't compute router hash.");
    goto err;
  }
  if (tokenize_string(area, s, end, tokens, extrainfo_token_table, 0) < 0) {
    log_warn(LD_DIR, "Error tokenizing extra-info document.");
    goto err;
  }
  // Makes the fixed index 0 below valid.
  if (smartlist_len(tokens) < 2) {
    log_warn(LD_DIR, "Impossibly short extra-info document.");
    goto err;
  }
  // The table's position rule already puts it first; kept for clarity of
  // the failure.
  if (static_cast<directory_token_t *>(smartlist_get(tokens, 0))->tp != K_EXTRA_INFO) {
    log_warn(LD_DIR, "Entry does not start with \"extra-info\"");
    goto err;
  }

  // Zeroed, so pending_sig remains null when the signature was checked on the spot.
  extrainfo = zub_new_zero<extrainfo_t>();
  extrainfo->cache_info.is_extrainfo = 1;
  extrainfo->cache_info.routerlist_index = -1;
  if (cache_copy)
    extrainfo->cache_info.signed_descriptor_body = zub_strndup(s, size_t(end - s));
  extrainfo->cache_info.signed_descriptor_len = size_t(end - s);
  memcpy(extrainfo->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
  if (crypto_digest256(reinterpret_cast<char *>(extrainfo->digest256), s, size_t(end - s),
                       DIGEST_SHA256) < 0)
    goto err;

  if (extrainfo_from_tokens(extrainfo, tokens, s, end, digest, routermap, &can_dl_again) < 0)
    goto err;
  goto done;

err:
  {
    // The text may continue past `end`, so the dump gets a terminated copy of this document alone.
    char *text = zub_strndup(s, size_t(end - s));
    dump_desc(text, "extra-info descriptor");
    zub_free(text);
  }
  extrainfo_free(extrainfo);
done:
  // Tokens are cleared while the arena still holds them; dropping it first would leave this loop
  // reading freed memory.
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
  if (can_dl_again_out)
    *can_dl_again_out = can_dl_again;
  return extrainfo;
}
