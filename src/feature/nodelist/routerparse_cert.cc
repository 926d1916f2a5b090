// Authority key certificates: an identity key certifying a signing key,
// cross-certified by that signing key.

#include <cstring>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/util_string.h"

// In order: keyword, token type, least and most arguments, whether the arguments are joined into
// one, the object rule, least and most occurrences.
#define T(s, v, mina, maxa, cat, os, minc, maxc) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, 0, 0}

namespace {

// Each keyword but dir-address must occur exactly once, which lets the parser use find_by_keyword
// and read the result without a null test. Joined arguments let parse_iso_time find date and time,
// separated by a space, in args[0].
const token_rule_t dir_key_certificate_table[] = {
    T("dir-key-certificate-version", K_DIR_KEY_CERTIFICATE_VERSION, 1, TOKEN_NO_LIMIT, 0, NO_OBJ,
      1, 1),
    T("dir-identity-key", K_DIR_IDENTITY_KEY, 0, 0, 0, NEED_KEY, 1, 1),
    T("dir-key-published", K_DIR_KEY_PUBLISHED, 1, 1, 1, NO_OBJ, 1, 1),
    T("dir-key-expires", K_DIR_KEY_EXPIRES, 1, 1, 1, NO_OBJ, 1, 1),
    T("dir-signing-key", K_DIR_SIGNING_KEY, 0, 0, 0, NEED_KEY, 1, 1),
    T("dir-key-crosscert", K_DIR_KEY_CROSSCERT, 0, 0, 0, NEED_OBJ, 1, 1),
    T("dir-key-certification", K_DIR_KEY_CERTIFICATION, 0, 0, 0, NEED_OBJ, 1, 1),
    T("dir-address", K_DIR_ADDRESS, 1, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, 1),
    T("fingerprint", K_FINGERPRINT, 1, 1, 1, NO_OBJ, 1, 1),
    TOKEN_RULE_END,
};

}  // namespace

// Returns a certificate the caller owns, or null. *end_of_string is written on success only, so it
// cannot be used to step past a rejected certificate.
authority_cert_t *authority_cert_parse_from_string(const char *s, const char **end_of_string)
{
  const char *orig = s;
  s = eat_whitespace(s);
  const char *text_end = s + strlen(s);
  // The newline ties the match to the start of a line. The opening dir-key-certificate-version
  // line cannot match, as it differs after "dir-key-certificat".
  const char *sig_line = static_cast<const char *>(
      zub_memstr(s, size_t(text_end - s), "\ndir-key-certification"));
  if (!sig_line) {
    log_warn(LD_DIR, "No signature found on key certificate");
    return nullptr;
  }
  // Searched from sig_line on, because the cross-certificate's object comes with an end line of
  // its own that could match first.
  const char *eos = static_cast<const char *>(
      zub_memstr(sig_line, size_t(text_end - sig_line), "\n-----END SIGNATURE-----\n"));
  if (!eos) {
    log_warn(LD_DIR, "No end-of-signature found on key certificate");
    return nullptr;
  }
  eos += strlen("\n-----END SIGNATURE-----\n");
  const size_t len = size_t(eos - s);
  // Tested before anything is allocated, so a plain return is enough here; later failures must go
  // through err.
  if (len > MAX_CERT_SIZE) {
    log_warn(LD_DIR, "Certificate is far too big (at %lu bytes long); rejecting",
             static_cast<unsigned long>(len));
    return nullptr;
  }

  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  authority_cert_t *cert = nullptr;
  directory_token_t *tok;
  char digest[DIGEST_LEN];
  char fp_declared[DIGEST_LEN];
  authority_cert_t *old_cert;

  if (tokenize_string(area, s, eos, tokens, dir_key_certificate_table, 0) < 0) {
    log_warn(LD_DIR, "Error tokenizing key certificate");
    goto err;
  }
  // The two keywords bound the hashed text, so the signature checked against this digest lies
  // outside it.
  if (router_get_hash_impl(s, size_t(text_end - s), digest, "dir-key-certificate-version",
                           "\ndir-key-certification") < 0)
    goto err;
  tok = static_cast<directory_token_t *>(smartlist_get(tokens, 0));
  // The table limits how often the version line occurs, not where; this makes it the first item.
  if (tok->tp != K_DIR_KEY_CERTIFICATE_VERSION || strcmp(tok->args[0], "3")) {
    log_warn(LD_DIR, "Key certificate does not begin with a recognized version (3).");
    goto err;
  }

  // Zeroed, so a jump to err hands authority_cert_free null pointers for the fields not yet
  // filled.
  cert = zub_new_zero<authority_cert_t>();
  memcpy(cert->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);

  tok = find_by_keyword(tokens, K_DIR_SIGNING_KEY);
  zub_require(tok->key);
  cert->signing_key = tok->key;
  // Moves ownership to the certificate. Cleanup runs token_clear on every token, on success too,
  // and would otherwise free a key still in use.
  tok->key = nullptr;
  if (crypto_pk_get_digest(cert->signing_key, cert->signing_key_digest))
    goto err;

  tok = find_by_keyword(tokens, K_DIR_IDENTITY_KEY);
  zub_require(tok->key);
  cert->identity_key = tok->key;
  tok->key = nullptr;

  tok = find_by_keyword(tokens, K_FINGERPRINT);
  if (strlen(tok->args[0]) != HEX_DIGEST_LEN ||
      base16_decode(fp_declared, DIGEST_LEN, tok->args[0], HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Couldn't decode key certificate fingerprint %s", escaped(tok->args[0]));
    goto err;
  }
  if (crypto_pk_get_digest(cert->identity_key, cert->cache_info.identity_digest))
    goto err;
  // Ties the declared fingerprint to the actual key. The computed digest then serves for the
  // lookup of a known certificate and as the text the cross-certificate signs.
  if (!zub_memeq(cert->cache_info.identity_digest, fp_declared, DIGEST_LEN)) {
    log_warn(LD_DIR, "Digest of certificate key didn't match declared fingerprint");
    goto err;
  }

  if ((tok = find_opt_by_keyword(tokens, K_DIR_ADDRESS))) {
    // Starts as null so that the shared failure branch can free it even when the split produced no
    // address.
    char *address = nullptr;
    struct in_addr in;
    if (zub_addr_port_split(LOG_WARN, tok->args[0], &address, &cert->dir_port) < 0 ||
        zub_inet_pton(AF_INET, address, &in) != 1) {
      log_warn(LD_DIR, "Couldn't parse dir-address in certificate");
      zub_free(address);
      goto err;
    }
    cert->addr = ntohl(in.s_addr);
    zub_free(address);
  }

  if (parse_iso_time(find_by_keyword(tokens, K_DIR_KEY_PUBLISHED)->args[0],
                     &cert->cache_info.published_on) < 0)
    goto err;
  if (parse_iso_time(find_by_keyword(tokens, K_DIR_KEY_EXPIRES)->args[0], &cert->expires) < 0)
    goto err;

  // Anything after the certification would lie outside the signed text, so it has to be the last
  // token.
  tok = static_cast<directory_token_t *>(smartlist_get(tokens, smartlist_len(tokens) - 1));
  if (tok->tp != K_DIR_KEY_CERTIFICATION) {
    log_warn(LD_DIR, "Certificate didn't end with dir-key-certification.");
    goto err;
  }

  // A certificate whose exact text we hold has been checked already.
  old_cert = routerparse_hooks()->authority_cert_get_by_digests(
      cert->cache_info.identity_digest, cert->signing_key_digest);
  // Equal lengths are required first, so the byte comparison stays inside the stored body.
  // Matching key digests alone would not do: the same keys can appear with other dates or
  // signatures.
  if (old_cert && old_cert->cache_info.signed_descriptor_len == len &&
      old_cert->cache_info.signed_descriptor_body &&
      zub_memeq(s, old_cert->cache_info.signed_descriptor_body, len)) {
    log_debug(LD_DIR, "We already checked the signature on this certificate; no need to do so "
                      "again.");
  } else {
    if (check_signature_token(digest, tok, cert->identity_key, 0, "key certificate"))
      goto err;
    tok = find_by_keyword(tokens, K_DIR_KEY_CROSSCERT);
    // Here the signing key signs the identity digest, showing that its holder accepts this
    // identity; the check above covers the other direction.
    if (check_signature_token(cert->cache_info.identity_digest, tok, cert->signing_key,
                              SIGNATURE_ANY_OBJECT_TYPE, "key cross-certification"))
      goto err;
  }

  cert->cache_info.signed_descriptor_len = len;
  // Copied because s points into the caller's text.
  cert->cache_info.signed_descriptor_body = zub_strndup(s, len);
  cert->cache_info.saved_location = SAVED_NOWHERE;
  if (end_of_string)
    *end_of_string = eat_whitespace(eos);
  goto done;

err:
  dump_desc(orig, "authority cert");
  authority_cert_free(cert);
done:
  // Runs on success and failure alike, and before the area is dropped, since the tokens were
  // allocated from it.
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
  return cert;
}
