// Signatures on a pending consensus that travel apart from it.

#include <cstring>
#include <string>
#include <unordered_set>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"
#include "lib/string/util_string.h"

#define T(s, v, mina, maxa, cat, os, minc, maxc, pos) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, 0}

namespace {

const token_rule_t networkstatus_detached_signature_token_table[] = {
    T("consensus-digest", K_CONSENSUS_DIGEST, 1, TOKEN_NO_LIMIT, 0, NO_OBJ, 1, 1, RULE_AT_START),
    T("additional-digest", K_ADDITIONAL_DIGEST, 3, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT,
      0),
    T("valid-after", K_VALID_AFTER, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("fresh-until", K_FRESH_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("valid-until", K_VALID_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("additional-signature", K_ADDITIONAL_SIGNATURE, 4, TOKEN_NO_LIMIT, 0, NEED_OBJ, 0,
      TOKEN_NO_LIMIT, 0),
    T("directory-signature", K_DIRECTORY_SIGNATURE, 2, TOKEN_NO_LIMIT, 0, NEED_OBJ, 1,
      TOKEN_NO_LIMIT, 0),
    TOKEN_RULE_END,
};

bool decode_hex_digest(char *out, const char *hex)
{
  return strlen(hex) == HEX_DIGEST_LEN &&
         base16_decode(out, DIGEST_LEN, hex, HEX_DIGEST_LEN) == DIGEST_LEN;
}

// false: the document fails; *skip: only this line is dropped.
bool read_digest_line(ns_detached_signatures_t *sigs, const directory_token_t *tok)
{
  const char *flavor, *algname, *hexdigest;
  if (tok->tp == K_CONSENSUS_DIGEST) {
    flavor = "ns";
    algname = "sha1";
    hexdigest = tok->args[0];
  } else {
    flavor = tok->args[0];
    algname = tok->args[1];
    hexdigest = tok->args[2];
  }
  const int a = crypto_digest_algorithm_parse_name(algname);
  if (a < 0) {
    log_warn(LD_DIR, "Unrecognized algorithm name %s", algname);
    return true;
  }
  const auto alg = digest_algorithm_t(a);
  const size_t digest_len = crypto_digest_algorithm_get_length(alg);
  if (strlen(hexdigest) != digest_len * 2) {
    log_warn(LD_DIR, "Wrong length on consensus-digest in detached networkstatus signatures");
    return false;
  }
  // The record has slots for SHA-1 and SHA-256 only; other digests are
  // well-formed but have nowhere to go.
  if (alg >= N_COMMON_DIGEST_ALGORITHMS) {
    log_warn(LD_DIR, "Ignoring %s digest for %s on detached signatures document", algname,
             escaped(flavor));
    return true;
  }
  auto *d = static_cast<common_digests_t *>(strmap_get(sigs->digests, flavor));
  if (!d) {
    d = zub_new_zero<common_digests_t>();
    strmap_set(sigs->digests, flavor, d);
  }
  if (!zub_mem_is_zero(d->d[alg], DIGEST256_LEN)) {
    log_warn(LD_DIR, "Multiple digests for %s with %s on detached signatures document", flavor,
             algname);
    return true;
  }
  if (base16_decode(d->d[alg], digest_len, hexdigest, strlen(hexdigest)) != int(digest_len)) {
    log_warn(LD_DIR, "Bad encoding on consensus-digest in detached networkstatus signatures");
    return false;
  }
  return true;
}

// `seen` holds flavour, algorithm, identity and signing key of every
// signature kept so far, so n signatures are not n*n compares.
bool read_signature_line(ns_detached_signatures_t *sigs, const directory_token_t *tok,
                         std::unordered_set<std::string> &seen)
{
  const char *flavor, *algname, *id_hex, *sk_hex;
  if (tok->tp == K_DIRECTORY_SIGNATURE) {
    flavor = "ns";
    algname = "sha1";
    id_hex = tok->args[0];
    sk_hex = tok->args[1];
  } else {
    flavor = tok->args[0];
    algname = tok->args[1];
    id_hex = tok->args[2];
    sk_hex = tok->args[3];
  }
  const int a = crypto_digest_algorithm_parse_name(algname);
  if (a < 0) {
    log_warn(LD_DIR, "Unrecognized algorithm name %s", algname);
    return true;
  }
  if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") || tok->object_size < 128 ||
      tok->object_size > 512) {
    log_warn(LD_DIR, "Bad object type or length on directory-signature");
    return false;
  }
  char id[DIGEST_LEN], sk[DIGEST_LEN];
  if (!decode_hex_digest(id, id_hex)) {
    log_warn(LD_DIR, "Error decoding declared identity %s in network-status vote.",
             escaped(id_hex));
    return false;
  }
  if (!decode_hex_digest(sk, sk_hex)) {
    log_warn(LD_DIR, "Error decoding declared signing key digest %s in network-status vote.",
             escaped(sk_hex));
    return false;
  }
  auto *list = static_cast<smartlist_t *>(strmap_get(sigs->signatures, flavor));
  if (!list) {
    list = smartlist_new();
    strmap_set(sigs->signatures, flavor, list);
  }
  std::string key = std::string(flavor) + '\0' + char(a) + std::string(id, DIGEST_LEN) +
                    std::string(sk, DIGEST_LEN);
  if (!seen.insert(std::move(key)).second) {
    log_warn(LD_DIR, "Two signatures with identical keys and algorithm found.");
    return true;
  }
  auto *sig = zub_new_zero<document_signature_t>();
  sig->alg = digest_algorithm_t(a);
  memcpy(sig->identity_digest, id, DIGEST_LEN);
  memcpy(sig->signing_key_digest, sk, DIGEST_LEN);
  sig->signature = static_cast<char *>(zub_memdup(tok->object_body, tok->object_size));
  sig->signature_len = int(tok->object_size);
  smartlist_add(list, sig);
  return true;
}

}  // namespace

ns_detached_signatures_t *networkstatus_parse_detached_signatures(const char *s, const char *eos)
{
  std::unordered_set<std::string> seen;
  auto *sigs = zub_new_zero<ns_detached_signatures_t>();
  sigs->digests = strmap_new();
  sigs->signatures = strmap_new();
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  bool ok = false;

  if (!eos)
    eos = s + strlen(s);
  if (tokenize_string(area, s, eos, tokens, networkstatus_detached_signature_token_table, 0)) {
    log_warn(LD_DIR, "Error tokenizing detached networkstatus signatures");
    goto done;
  }
  SMARTLIST_FOREACH(tokens, directory_token_t *, tok, {
    if ((tok->tp == K_CONSENSUS_DIGEST || tok->tp == K_ADDITIONAL_DIGEST) &&
        !read_digest_line(sigs, tok))
      goto done;
  });
  {
    static const struct {
      directory_keyword kw;
      const char *what;
      time_t ns_detached_signatures_t::*field;
    } times[] = {
        {K_VALID_AFTER, "valid-after", &ns_detached_signatures_t::valid_after},
        {K_FRESH_UNTIL, "fresh-until", &ns_detached_signatures_t::fresh_until},
        {K_VALID_UNTIL, "valid-until", &ns_detached_signatures_t::valid_until},
    };
    for (const auto &t : times) {
      if (parse_iso_time(find_by_keyword_(tokens, t.kw, t.what)->args[0], &(sigs->*t.field))) {
        log_warn(LD_DIR, "Bad %s in detached networkstatus signatures", t.what);
        goto done;
      }
    }
  }
  SMARTLIST_FOREACH(tokens, directory_token_t *, tok, {
    if ((tok->tp == K_DIRECTORY_SIGNATURE || tok->tp == K_ADDITIONAL_SIGNATURE) &&
        !read_signature_line(sigs, tok, seen))
      goto done;
  });
  ok = true;

done:
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
  if (!ok)
    ns_detached_signatures_free(sigs);
  return sigs;
}
