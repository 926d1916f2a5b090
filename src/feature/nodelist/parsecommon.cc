#include "feature/nodelist/parsecommon.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/string/util_string.h"

namespace {

// Character classes of the scanners below: one table load per byte in place
// of a chain of compares through an out-of-line call. They behave exactly as
// the string module's whitespace scanners.
enum : uint8_t { CC_BLANK = 1, CC_NL = 2, CC_HASH = 4, CC_NUL = 8 };

constexpr std::array<uint8_t, 256> make_classes()
{
  std::array<uint8_t, 256> t{};
  t[uint8_t(' ')] = CC_BLANK;
  t[uint8_t('\t')] = CC_BLANK;
  t[uint8_t('\r')] = CC_BLANK;
  t[uint8_t('\n')] = CC_NL;
  t[uint8_t('#')] = CC_HASH;
  t[0] = CC_NUL;
  return t;
}

constexpr std::array<uint8_t, 256> kClass = make_classes();

inline uint8_t cclass(char c) { return kClass[uint8_t(c)]; }

// Skips blanks, newlines and '#' comments within [s, eos).
inline const char *skip_space_eos(const char *s, const char *eos)
{
  while (s < eos) {
    uint8_t c = cclass(*s);
    if (c & (CC_BLANK | CC_NL)) {
      ++s;
    } else if (c & CC_HASH) {
      ++s;
      while (s < eos && (cclass(*s) & (CC_NL | CC_NUL)) == 0)
        ++s;
    } else {
      return s;
    }
  }
  return s;
}

// Skips blanks (not newlines) within [s, eos).
inline const char *skip_blank_eos(const char *s, const char *eos)
{
  while (s < eos && (cclass(*s) & CC_BLANK))
    ++s;
  return s;
}

// The first blank, newline, '#' or NUL within [s, eos), else eos.
inline const char *word_end_eos(const char *s, const char *eos)
{
  while (s < eos && cclass(*s) == 0)
    ++s;
  return s;
}

// Splits the copy `mem` of s[0, len) the plain way, a byte at a time:
// stops at NUL, skips newlines and '#' comments between words.
int split_words_bytewise(const char *s, size_t len, char *mem, char **args)
{
  int j = 0;
  size_t pos = 0;
  while (pos < len && s[pos]) {
    if (j == MAX_ARGS)
      return -1;
    args[j++] = mem + pos;
    while (pos < len && cclass(s[pos]) == 0)
      ++pos;
    if (pos == len || !s[pos])
      break;
    mem[pos++] = '\0';
    while (pos < len) {
      uint8_t c = cclass(s[pos]);
      if (c & (CC_BLANK | CC_NL)) {
        ++pos;
      } else if (c & CC_HASH) {
        ++pos;
        while (pos < len && (cclass(s[pos]) & (CC_NL | CC_NUL)) == 0)
          ++pos;
      } else {
        break;
      }
    }
  }
  return j;
}

#if defined(__SSE2__)
// Byte classes of 64 bytes, one bit per byte: `stop` blank or '#', `hash`
// '#', `odd` newline or NUL.
struct block_masks_t {
  uint64_t stop, hash, odd;
};

inline void classify16(const char *p, unsigned shift, unsigned at, block_masks_t *m)
{
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i hash = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), hash));
  const __m128i odd =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  m->stop |= uint64_t(unsigned(_mm_movemask_epi8(stop)) >> shift) << at;
  m->hash |= uint64_t(unsigned(_mm_movemask_epi8(hash)) >> shift) << at;
  m->odd |= uint64_t(unsigned(_mm_movemask_epi8(odd)) >> shift) << at;
}

// The classes of s[c, min(c + 64, len)); needs len >= 16 and reads only
// within s[0, len): a block that runs past len is read as the text's last
// 16 bytes, shifted.
inline block_masks_t classify64(const char *s, size_t c, size_t len)
{
  block_masks_t m{0, 0, 0};
  for (unsigned k = 0; k < 64; k += 16) {
    const size_t at = c + k;
    if (at + 16 <= len)
      classify16(s + at, 0, k, &m);
    else if (at < len)
      classify16(s + len - 16, unsigned(16 - (len - at)), k, &m);
  }
  return m;
}

// The split from word masks, 64 bytes at a time: words start after a stop
// byte and end at the next one; a '#' after a stop byte begins a comment
// that ends the text. Returns -2 when the text holds a newline or NUL,
// which this form does not handle.
int split_words_masked(const char *s, size_t len, char *mem, char **args)
{
  int j = 0;
  // The first word starts at 0 even when it is empty.
  uint64_t carry = 1;
  for (size_t c = 0; c < len; c += 64) {
    block_masks_t m = classify64(s, c, len);
    const uint64_t valid = len - c >= 64 ? ~uint64_t(0) : (uint64_t(1) << (len - c)) - 1;
    if (m.odd & valid)
      return -2;
    const uint64_t after_stop = (m.stop << 1) | carry;
    uint64_t limit = valid;
    uint64_t comment = m.hash & after_stop & valid;
    if (c == 0)
      comment &= ~uint64_t(1);  // a '#' at 0 only ends an empty first word
    if (comment)
      limit &= (comment & -comment) - 1;
    uint64_t starts = ~m.stop & after_stop & limit;
    uint64_t ends = m.stop & ~after_stop & limit;
    if (c == 0 && (m.stop & 1)) {
      starts |= 1;
      ends |= 1;
    }
    for (; starts; starts &= starts - 1) {
      if (j == MAX_ARGS)
        return -1;
      args[j++] = mem + c + unsigned(__builtin_ctzll(starts));
    }
    for (; ends; ends &= ends - 1)
      mem[c + unsigned(__builtin_ctzll(ends))] = '\0';
    if (comment)
      break;
    carry = m.stop >> 63;
  }
  return j;
}
#endif

bool is_annotation_keyword(directory_keyword k) { return k >= A_PURPOSE && k <= A_UNKNOWN_; }

// The bytes of [p, end) start with the NUL-terminated prefix.
bool mem_starts_with(const char *p, const char *end, const char *prefix)
{
  size_t n = strlen(prefix);
  return size_t(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// A fresh ERR_ token carrying `msg`, cut to 127 bytes.
directory_token_t *error_token(memarea_t *area, const char *fmt, const char *arg, int num = 0)
{
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buf, sizeof(buf), fmt, arg, num);
#pragma GCC diagnostic pop
  auto *tok = static_cast<directory_token_t *>(memarea_alloc_zero(area, sizeof(directory_token_t)));
  tok->tp = ERR_;
  tok->error = memarea_strdup(area, buf);
  return tok;
}

// Applies the row's object rule; null when it passes, else the failure.
directory_token_t *check_object_rule(memarea_t *area, const directory_token_t *tok,
                                     obj_syntax os, const char *kwd)
{
  switch (os) {
    case NO_OBJ:
      if (tok->object_body)
        return error_token(area, "Unexpected object for %s", kwd);
      if (tok->key)
        return error_token(area, "Unexpected public key for %s", kwd);
      return nullptr;
    case NEED_OBJ:
      if (!tok->object_body)
        return error_token(area, "Missing object for %s", kwd);
      return nullptr;
    case NEED_KEY_1024:
    case NEED_SKEY_1024:
      if (!tok->key)
        return error_token(area, "Missing public key for %s", kwd);
      if (crypto_pk_num_bits(tok->key) != 1024)
        return error_token(area, "Wrong size on key for %s: %d bits", kwd,
                           crypto_pk_num_bits(tok->key));
      [[fallthrough]];
    case NEED_KEY:
      if (!tok->key)
        return error_token(area, "Missing public key for %s", kwd);
      if (os == NEED_SKEY_1024) {
        if (!crypto_pk_key_is_private(tok->key))
          return error_token(area, "Public key given for %s, which wants a private key", kwd);
      } else if (crypto_pk_key_is_private(tok->key)) {
        return error_token(area, "Private key given for %s, which wants a public key", kwd);
      }
      return nullptr;
    case OBJ_OK:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

void token_clear(directory_token_t *tok)
{
  if (tok->key)
    crypto_pk_free(tok->key);
}

int get_token_arguments(memarea_t *area, directory_token_t *tok, const char *s, const char *eol)
{
  // Words are found in the source text, so the scan does not wait on the
  // copy's stores; a NUL ends the text.
  const size_t len = size_t(eol - s);
  char *mem = static_cast<char *>(memarea_alloc(area, len + 1));
  memcpy(mem, s, len);
  mem[len] = '\0';
  char *args[MAX_ARGS];
  int j = -2;
#if defined(__SSE2__)
  if (len >= 16) {
    j = split_words_masked(s, len, mem, args);
    if (j == -2)
      memcpy(mem, s, len);  // a newline or NUL: start over on a fresh copy
  }
#endif
  if (j == -2)
    j = split_words_bytewise(s, len, mem, args);
  if (j < 0)
    return -1;
  tok->n_args = j;
  tok->args = static_cast<char **>(memarea_memdup(area, args, sizeof(char *) * size_t(j)));
  return j;
}

directory_token_t *get_next_token(memarea_t *area, const char **s, const char *eol,
                                  const token_rule_t *table)
{
  const char *eos = eol;  // the end of the whole text
  auto *tok = static_cast<directory_token_t *>(memarea_alloc_zero(area, sizeof(directory_token_t)));
  tok->tp = ERR_;

  *s = skip_space_eos(*s, eos);
  zub_require(*s <= eos);

  const char *line_end = static_cast<const char *>(memchr(*s, '\n', size_t(eos - *s)));
  if (!line_end)
    line_end = eos;
  if (line_end - *s > MAX_LINE_LENGTH)
    return error_token(area, "%s", "Line far too long");

  const char *next = word_end_eos(*s, line_end);
  if (next - *s == 3 && memcmp(*s, "opt", 3) == 0) {
    *s = skip_blank_eos(next, line_end);
    next = word_end_eos(*s, line_end);
  } else if (*s == eos) {
    return error_token(area, "%s", "Unexpected EOF");
  }

  const char *kwd = nullptr;
  obj_syntax os = OBJ_OK;
  size_t kwlen = size_t(next - *s);
  int i;
  for (i = 0; table[i].t; ++i) {
    // Keywords are a few bytes: an inline compare beats a call per row. The
    // word holds no NUL, so a shorter row text stops the loop at its NUL.
    const char *t = table[i].t;
    if (!kwlen || t[0] != **s)
      continue;
    size_t k = 1;
    while (k < kwlen && t[k] == (*s)[k])
      ++k;
    if (k == kwlen && t[k] == '\0')
      break;
  }
  if (table[i].t) {
    const token_rule_t &rule = table[i];
    kwd = rule.t;
    tok->tp = rule.v;
    os = rule.os;
    *s = skip_blank_eos(next, line_end);
    if (rule.concat_args) {
      // The rest of the line, trailing blanks included, possibly empty.
      tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
      tok->args[0] = memarea_strndup(area, *s, size_t(line_end - *s));
      tok->n_args = 1;
    } else if (get_token_arguments(area, tok, *s, line_end) < 0) {
      return error_token(area, "Far too many arguments to %s", kwd);
    }
    if (tok->n_args < rule.min_args)
      return error_token(area, "Too few arguments to %s", kwd);
    if (tok->n_args > rule.max_args)
      return error_token(area, "Too many arguments to %s", kwd);
  } else {
    tok->tp = (*s < line_end && **s == '@') ? A_UNKNOWN_ : K_OPT;
    tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
    tok->args[0] = memarea_strndup(area, *s, size_t(line_end - *s));
    tok->n_args = 1;
  }

  // Blank and comment lines may stand between the keyword line and its object.
  *s = skip_space_eos(line_end, eos);
  directory_token_t *fail = nullptr;
  const char *obj_line_end = nullptr;
  if (mem_starts_with(*s, eos, "-----BEGIN "))
    obj_line_end = static_cast<const char *>(memchr(*s, '\n', size_t(eos - *s)));
  if (obj_line_end) {
    const char *begin = *s;
    size_t begin_len = size_t(obj_line_end - begin);
    if (begin_len <= 16 || memchr(begin + 11, '\0', begin_len - 11) ||
        memcmp(obj_line_end - 5, "-----", 5) != 0 || begin_len > MAX_LINE_LENGTH) {
      fail = error_token(area, "%s", "Malformed object: bad begin line");
      goto done;
    }
    size_t type_len = begin_len - 16;
    tok->object_type = memarea_strndup(area, begin + 11, type_len);
    const char *body = obj_line_end + 1;
    const char *end_mark =
        static_cast<const char *>(zub_memstr(body, size_t(eos - body), "-----END "));
    if (!end_mark) {
      fail = error_token(area, "%s", "Malformed object: missing object end line");
      goto done;
    }
    const char *end_line_end =
        static_cast<const char *>(memchr(end_mark, '\n', size_t(eos - end_mark)));
    if (!end_line_end)
      end_line_end = eos;
    size_t end_len = size_t(end_line_end - end_mark);
    if (end_len != begin_len - 2 || memcmp(end_mark + 9, begin + 11, type_len) != 0 ||
        memcmp(end_line_end - 5, "-----", 5) != 0) {
      fail = error_token(area, "Malformed object: mismatched end tag %s", tok->object_type);
      goto done;
    }
    size_t body_len = size_t(end_mark - body);
    if (body_len > MAX_UNPARSED_OBJECT_SIZE) {
      fail = error_token(area, "%s",
                         "Couldn't parse object: missing footer or object much too big.");
      goto done;
    }
    size_t block_len = size_t(end_line_end - begin);
    if (!strcmp(tok->object_type, "RSA PUBLIC KEY")) {
      tok->key = crypto_pk_new();
      if (crypto_pk_read_public_key_from_string(tok->key, begin, block_len)) {
        fail = error_token(area, "%s", "Couldn't parse public key.");
        goto done;
      }
    } else if (!strcmp(tok->object_type, "RSA PRIVATE KEY")) {
      tok->key = crypto_pk_new();
      if (crypto_pk_read_private_key_from_string(tok->key, begin, ssize_t(block_len))) {
        fail = error_token(area, "%s", "Couldn't parse private key.");
        goto done;
      }
    } else {
      // The decoded bytes are never more than the armoured text.
      char *mem = static_cast<char *>(memarea_alloc(area, body_len + 1));
      int r = base64_decode(mem, body_len + 1, body, body_len);
      if (r < 0) {
        fail = error_token(area, "%s", "Malformed object: bad base64-encoded data");
        goto done;
      }
      tok->object_body = mem;
      tok->object_size = size_t(r);
    }
    *s = end_line_end;
  }

  if (kwd)
    fail = check_object_rule(area, tok, os, kwd);

done:
  if (fail) {
    token_clear(tok);
    return fail;
  }
  return tok;
}

int tokenize_string(memarea_t *area, const char *start, const char *end, smartlist_t *out,
                    const token_rule_t *table, int flags)
{
  zub_require(area);
  if (!end) {
    end = start + strlen(start);
  } else if (memchr(start, '\0', size_t(end - start))) {
    log_warn(LD_DIR, "parse error: internal NUL character.");
    return -1;
  }

  int counts[NIL_ + 1] = {0};
  for (int i = 0; i < smartlist_len(out); ++i)
    ++counts[static_cast<directory_token_t *>(smartlist_get(out, i))->tp];
  const int prev_len = smartlist_len(out);

  const char *s = start;
  directory_token_t *tok = nullptr;
  while (s < end && (!tok || tok->tp != EOF_)) {
    tok = get_next_token(area, &s, end, table);
    if (tok->tp == ERR_) {
      log_warn(LD_DIR, "parse error: %s", tok->error);
      token_clear(tok);
      return -1;
    }
    ++counts[tok->tp];
    smartlist_add(out, tok);
    s = skip_space_eos(s, end);
  }

  if (flags & TOKENIZE_NO_CHECK)
    return 0;

  const int n = smartlist_len(out);
  auto tok_at = [out](int i) { return static_cast<directory_token_t *>(smartlist_get(out, i)); };
  int first_nonannotation = 0;
  if (flags & TOKENIZE_ANNOTATIONS_OK) {
    first_nonannotation = -1;
    for (int i = 0; i < n; ++i) {
      if (!is_annotation_keyword(tok_at(i)->tp)) {
        first_nonannotation = i;
        break;
      }
    }
    if (first_nonannotation < 0) {
      log_warn(LD_DIR, "parse error: item contains only annotations");
      return -1;
    }
    for (int i = first_nonannotation; i < n; ++i) {
      if (is_annotation_keyword(tok_at(i)->tp)) {
        log_warn(LD_DIR, "parse error: Annotations mixed with keywords");
        return -1;
      }
    }
    if ((flags & TOKENIZE_NO_NEW_ANNOTATIONS) && first_nonannotation != prev_len) {
      log_warn(LD_DIR, "parse error: Unexpected annotations.");
      return -1;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      if (is_annotation_keyword(tok_at(i)->tp)) {
        log_warn(LD_DIR, "parse error: no annotations allowed.");
        return -1;
      }
    }
  }

  for (int i = 0; table[i].t; ++i) {
    const token_rule_t &rule = table[i];
    if (counts[rule.v] < rule.min_cnt) {
      log_warn(LD_DIR, "Parse error: missing %s element.", rule.t);
      return -1;
    }
    if (counts[rule.v] > rule.max_cnt) {
      log_warn(LD_DIR, "Parse error: too many %s elements.", rule.t);
      return -1;
    }
    if (rule.pos & RULE_AT_START) {
      if (n < 1 || first_nonannotation >= n || tok_at(first_nonannotation)->tp != rule.v) {
        log_warn(LD_DIR, "Parse error: first item is not %s.", rule.t);
        return -1;
      }
    }
    if (rule.pos & RULE_AT_END) {
      if (n < 1 || tok_at(n - 1)->tp != rule.v) {
        log_warn(LD_DIR, "Parse error: last item is not %s.", rule.t);
        return -1;
      }
    }
  }
  return 0;
}

directory_token_t *find_by_keyword_(smartlist_t *s, directory_keyword keyword,
                                    const char *keyword_str)
{
  directory_token_t *tok = find_opt_by_keyword(s, keyword);
  if (!tok) {
    log_err(LD_BUG,
            "Missing %s [%d] in directory object that should have been validated. "
            "Internal error.",
            keyword_str, int(keyword));
    zub_require(tok);
  }
  return tok;
}

directory_token_t *find_opt_by_keyword(const smartlist_t *s, directory_keyword keyword)
{
  for (int i = 0; i < smartlist_len(s); ++i) {
    auto *t = static_cast<directory_token_t *>(smartlist_get(s, i));
    if (t->tp == keyword)
      return t;
  }
  return nullptr;
}

smartlist_t *find_all_by_keyword(const smartlist_t *s, directory_keyword keyword)
{
  smartlist_t *out = nullptr;
  for (int i = 0; i < smartlist_len(s); ++i) {
    auto *t = static_cast<directory_token_t *>(smartlist_get(s, i));
    if (t->tp == keyword) {
      if (!out)
        out = smartlist_new();
      smartlist_add(out, t);
    }
  }
  return out;
}
