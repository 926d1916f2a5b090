// Microdescriptors: a text of many, split into single documents named by
// the SHA-256 of their bodies, each parsed into a microdesc_t.

#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/or/policies.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/string/util_string.h"

#define T(s, v, mina, maxa, cat, os, minc, maxc, pos, ann) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, ann}
#define MANY TOKEN_NO_LIMIT

namespace {

const token_rule_t microdesc_token_table[] = {
    T("onion-key", K_ONION_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, RULE_AT_START, 0),
    T("ntor-onion-key", K_ONION_KEY_NTOR, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("id", K_ID, 2, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("a", K_A, 1, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("family", K_FAMILY, 0, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("p", K_P, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("p6", K_P6, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("@last-listed", A_LAST_LISTED, 1, 1, 1, NO_OBJ, 0, 1, 0, 1),
    TOKEN_RULE_END,
};

// [s, eos) begins with `prefix`; never reads at or past eos.
bool starts_with(const char *s, const char *eos, const char *prefix)
{
  const size_t n = strlen(prefix);
  return size_t(eos - s) >= n && memcmp(s, prefix, n) == 0;
}

// Past the next newline; null when none is left or it ends the text.
const char *next_line(const char *s, const char *eos)
{
  s = static_cast<const char *>(memchr(s, '\n', size_t(eos - s)));
  if (!s || eos - s <= 1)
    return nullptr;
  return s + 1;
}

// The start of the microdescriptor after the one at s, or null when it runs
// to the end of the text. A start needs 32 bytes after it, room for an
// "onion-key" line.
const char *find_start_of_next_microdesc(const char *s, const char *eos)
{
  s = eat_whitespace_eos(s, eos);
  if (eos - s < 32)
    return nullptr;
  while (*s == '@') {
    if (!(s = next_line(s, eos)))
      return nullptr;
  }
  if (eos - s < 32)
    return nullptr;
  if (starts_with(s, eos, "onion-key") && !(s = next_line(s, eos)))
    return nullptr;
  const auto starts_one = [eos](const char *line) {
    return *line == '@' || starts_with(line, eos, "onion-key");
  };
  if (eos - s <= 32)
    return nullptr;
  if (starts_one(s))
    return s;
  // Each later line that starts more than 32 bytes before the end, in
  // order: its newline lies before `stop`. Candidates (a newline followed
  // by "@" or "o") are found 16 bytes at a time.
  const char *const stop = eos - 33;
  const char *p = s;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n'), at = _mm_set1_epi8('@'), o = _mm_set1_epi8('o');
  for (; stop - p >= 16; p += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(b0, nl),
                                      _mm_or_si128(_mm_cmpeq_epi8(b1, at), _mm_cmpeq_epi8(b1, o)));
    for (unsigned m = unsigned(_mm_movemask_epi8(hit)); m; m &= m - 1) {
      const char *line = p + __builtin_ctz(m) + 1;
      if (starts_one(line))
        return line;
    }
  }
#endif
  for (; p < stop; ++p)
    if (*p == '\n' && starts_one(p + 1))
      return p + 1;
  return nullptr;
}

// The first "onion-key" in [s, next), where the body starts. It usually
// opens the line after the annotations, so only those need a search.
const char *find_onion_key(const char *s, const char *next)
{
  const char *p = s;
  while (p < next && *p == '@') {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(next - p)));
    if (!nl)
      break;
    p = nl + 1;
  }
  if (!starts_with(p, next, "onion-key"))
    return static_cast<const char *>(zub_memstr(s, size_t(next - s), "onion-key"));
  // No match can run across the newline before p. The annotations are a
  // line or two: a plain walk costs less than setting up a general search.
  static constexpr std::string_view key = "onion-key";
  for (const char *q = s; size_t(p - q) >= key.size(); ++q)
    if (*q == 'o' && !memcmp(q, key.data(), key.size()))
      return q;
  return p;
}

// The fields of one tokenized microdescriptor. 0 or -1 (logged).
int microdesc_from_tokens(microdesc_t *md, smartlist_t *tokens, iso_day_cache_t &days)
{
  directory_token_t *tok;
  if ((tok = find_opt_by_keyword(tokens, A_LAST_LISTED)) &&
      !days.find(tok->args[0], &md->last_listed)) {
    if (parse_iso_time(tok->args[0], &md->last_listed)) {
      log_warn(LD_DIR, "Bad last-listed time in microdescriptor");
      return -1;
    }
    days.remember(tok->args[0], md->last_listed);
  }

  tok = find_by_keyword(tokens, K_ONION_KEY);
  // Usually still the DER bytes of the text, which is the form kept.
  if (tok->key_der ? !token_key_der_exponent_ok(tok) : !crypto_pk_public_exponent_ok(tok->key)) {
    log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
    return -1;
  }
  if (tok->key_der) {
    md->onion_pkey = static_cast<char *>(zub_memdup(tok->key_der, tok->key_der_len));
    md->onion_pkey_len = tok->key_der_len;
  } else {
    router_set_rsa_onion_pkey(tok->key, &md->onion_pkey, &md->onion_pkey_len);
    token_clear(tok);
    tok->key = nullptr;
  }

  if ((tok = find_opt_by_keyword(tokens, K_ONION_KEY_NTOR))) {
    curve25519_public_key_t k;
    zub_require(tok->n_args >= 1);
    if (curve25519_public_from_base64(&k, tok->args[0]) < 0) {
      log_warn(LD_DIR, "Bogus ntor-onion-key in microdesc");
      return -1;
    }
    md->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(zub_memdup(&k, sizeof(k)));
  }

  SMARTLIST_FOREACH_BEGIN(tokens, directory_token_t *, t) {
    if (t->tp != K_ID)
      continue;
    zub_require(t->n_args >= 2);
    if (strcmp(t->args[0], "ed25519"))
      continue;  // other key types are for later versions
    if (md->ed25519_identity_pkey) {
      log_warn(LD_DIR, "Extra ed25519 key in microdesc");
      return -1;
    }
    ed25519_public_key_t k;
    if (ed25519_public_from_base64(&k, t->args[1]) < 0) {
      log_warn(LD_DIR, "Bogus ed25519 key in microdesc");
      return -1;
    }
    md->ed25519_identity_pkey = static_cast<ed25519_public_key_t *>(zub_memdup(&k, sizeof(k)));
  } SMARTLIST_FOREACH_END(t);

  if (smartlist_t *a_lines = find_all_by_keyword(tokens, K_A)) {
    find_single_ipv6_orport(a_lines, &md->ipv6_addr, &md->ipv6_orport);
    smartlist_free(a_lines);
  }

  if ((tok = find_opt_by_keyword(tokens, K_FAMILY))) {
    md->family = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
      if (!is_legal_nickname_or_hexdigest(tok->args[i])) {
        log_warn(LD_DIR, "Illegal nickname %s in family line", escaped(tok->args[i]));
        return -1;
      }
      smartlist_add_strdup(md->family, tok->args[i]);
    }
  }

  // A summary that does not parse is only left out.
  if ((tok = find_opt_by_keyword(tokens, K_P)))
    md->exit_policy = parse_short_policy(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_P6)))
    md->ipv6_exit_policy = parse_short_policy(tok->args[0]);
  return 0;
}

}  // namespace

smartlist_t *microdescs_parse_from_string(const char *s, const char *eos, int allow_annotations,
                                          saved_location_t where,
                                          smartlist_t *invalid_digests_out)
{
  if (!eos)
    eos = s + strlen(s);
  const char *const start = s;
  const bool copy_body = where != SAVED_IN_CACHE;
  const int flags = (allow_annotations ? TOKENIZE_ANNOTATIONS_OK : 0) | TOKENIZE_KEEP_KEY_DER;
  smartlist_t *result = smartlist_new();
  smartlist_t *tokens = smartlist_new();
  // One arena for the whole text, emptied after each microdescriptor.
  memarea_t *area = memarea_new();
  iso_day_cache_t days;

  s = eat_whitespace_eos(s, eos);
  while (s < eos) {
    const char *next = find_start_of_next_microdesc(s, eos);
    if (!next)
      next = eos;

    auto *md = zub_new_zero<microdesc_t>();
    const char *cp = find_onion_key(s, next);
    const bool no_onion_key = !cp;
    if (no_onion_key)
      cp = s;  // the stretch itself names it in the digest list
    md->bodylen = size_t(next - cp);
    md->saved_location = unsigned(where);
    md->body = copy_body ? zub_memdup_nulterm_(cp, md->bodylen) : const_cast<char *>(cp);
    md->off = off_t(cp - start);
    bool okay = false;
    if (crypto_digest256(reinterpret_cast<char *>(md->digest), md->body, md->bodylen,
                         DIGEST_SHA256) < 0) {
      log_warn(LD_BUG, "Couldn't digest microdescriptor");
    } else if (no_onion_key || md->body[md->bodylen - 1] != '\n') {
      // Every line of a microdescriptor ends with a newline, and the cache
      // writes bodies back to back: one cut inside its last line would run
      // into whatever is written after it.
      log_fn(get_protocol_warning_severity_level(), LD_DIR, "Malformed or truncated descriptor");
    } else if (tokenize_string(area, s, next, tokens, microdesc_token_table, flags) < 0) {
      log_warn(LD_DIR, "Unparseable microdescriptor");
    } else if (microdesc_from_tokens(md, tokens, days) == 0) {
      okay = true;
    }

    if (okay) {
      smartlist_add(result, md);
    } else {
      if (invalid_digests_out)
        smartlist_add(invalid_digests_out, zub_memdup(md->digest, DIGEST256_LEN));
      microdesc_free(md);
    }
    SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
    smartlist_clear(tokens);
    memarea_clear(area);
    s = next;
  }

  smartlist_free(tokens);
  memarea_drop_all(area);
  return result;
}
