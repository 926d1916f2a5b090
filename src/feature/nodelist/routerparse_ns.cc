// Votes, opinions and consensuses: their per-relay entries, headers, voters,
// footers and signatures.

#include <bsd/string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

#define T(s, v, mina, maxa, cat, os, minc, maxc, pos) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, 0}
#define MANY TOKEN_NO_LIMIT

namespace {

const token_rule_t rtrstatus_token_table[] = {
    T("p", K_P, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("r", K_R, 7, MANY, 0, NO_OBJ, 1, 1, 0),
    T("a", K_A, 1, MANY, 0, NO_OBJ, 0, MANY, 0),
    T("s", K_S, 0, MANY, 0, NO_OBJ, 1, 1, 0),
    T("v", K_V, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("w", K_W, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("m", K_M, 1, 1, 1, NO_OBJ, 0, MANY, 0),
    T("id", K_ID, 2, MANY, 0, NO_OBJ, 0, MANY, 0),
    T("pr", K_PROTO, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("opt", K_OPT, 1, 1, 1, OBJ_OK, 0, MANY, 0),
    TOKEN_RULE_END,
};

const token_rule_t networkstatus_token_table[] = {
    T("network-status-version", K_NETWORK_STATUS_VERSION, 1, MANY, 0, NO_OBJ, 1, 1,
      RULE_AT_START),
    T("vote-status", K_VOTE_STATUS, 1, MANY, 0, NO_OBJ, 1, 1, 0),
    T("published", K_PUBLISHED, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("valid-after", K_VALID_AFTER, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("fresh-until", K_FRESH_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("valid-until", K_VALID_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("voting-delay", K_VOTING_DELAY, 2, MANY, 0, NO_OBJ, 1, 1, 0),
    T("known-flags", K_KNOWN_FLAGS, 0, MANY, 0, NO_OBJ, 1, 1, 0),
    T("params", K_PARAMS, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("fingerprint", K_FINGERPRINT, 1, 1, 1, NO_OBJ, 0, MANY, 0),
    T("signing-ed25519", K_SIGNING_CERT_ED, 0, 0, 0, NEED_OBJ, 0, 1, 0),
    T("shared-rand-participate", K_SR_FLAG, 0, 0, 0, NO_OBJ, 0, 1, 0),
    T("shared-rand-commit", K_COMMIT, 3, MANY, 0, NO_OBJ, 0, MANY, 0),
    T("shared-rand-previous-value", K_PREVIOUS_SRV, 2, 2, 0, NO_OBJ, 0, 1, 0),
    T("shared-rand-current-value", K_CURRENT_SRV, 2, 2, 0, NO_OBJ, 0, 1, 0),
    T("package", K_PACKAGE, 1, 1, 1, NO_OBJ, 0, MANY, 0),
    T("recommended-client-protocols", K_RECOMMENDED_CLIENT_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("recommended-relay-protocols", K_RECOMMENDED_RELAY_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("required-client-protocols", K_REQUIRED_CLIENT_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("required-relay-protocols", K_REQUIRED_RELAY_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("dir-key-certificate-version", K_DIR_KEY_CERTIFICATE_VERSION, 1, MANY, 0, NO_OBJ, 1, 1, 0),
    T("dir-identity-key", K_DIR_IDENTITY_KEY, 0, 0, 0, NEED_KEY, 1, 1, 0),
    T("dir-key-published", K_DIR_KEY_PUBLISHED, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("dir-key-expires", K_DIR_KEY_EXPIRES, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("dir-signing-key", K_DIR_SIGNING_KEY, 0, 0, 0, NEED_KEY, 1, 1, 0),
    T("dir-key-crosscert", K_DIR_KEY_CROSSCERT, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    T("dir-key-certification", K_DIR_KEY_CERTIFICATION, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    T("dir-address", K_DIR_ADDRESS, 1, MANY, 0, NO_OBJ, 0, 1, 0),
    T("opt", K_OPT, 1, 1, 1, OBJ_OK, 0, MANY, 0),
    T("contact", K_CONTACT, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("dir-source", K_DIR_SOURCE, 6, MANY, 0, NO_OBJ, 1, 1, 0),
    T("legacy-dir-key", K_LEGACY_DIR_KEY, 1, MANY, 0, NO_OBJ, 0, 1, 0),
    T("client-versions", K_CLIENT_VERSIONS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("server-versions", K_SERVER_VERSIONS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("consensus-methods", K_CONSENSUS_METHODS, 1, MANY, 0, NO_OBJ, 1, 1, 0),
    TOKEN_RULE_END,
};

const token_rule_t networkstatus_consensus_token_table[] = {
    T("network-status-version", K_NETWORK_STATUS_VERSION, 1, MANY, 0, NO_OBJ, 1, 1,
      RULE_AT_START),
    T("vote-status", K_VOTE_STATUS, 1, MANY, 0, NO_OBJ, 1, 1, 0),
    T("valid-after", K_VALID_AFTER, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("fresh-until", K_FRESH_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("valid-until", K_VALID_UNTIL, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("voting-delay", K_VOTING_DELAY, 2, MANY, 0, NO_OBJ, 1, 1, 0),
    T("opt", K_OPT, 1, 1, 1, OBJ_OK, 0, MANY, 0),
    T("dir-source", K_DIR_SOURCE, 6, MANY, 0, NO_OBJ, 1, MANY, 0),
    T("contact", K_CONTACT, 1, 1, 1, NO_OBJ, 1, MANY, 0),
    T("vote-digest", K_VOTE_DIGEST, 1, MANY, 0, NO_OBJ, 1, MANY, 0),
    T("known-flags", K_KNOWN_FLAGS, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("client-versions", K_CLIENT_VERSIONS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("server-versions", K_SERVER_VERSIONS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("consensus-method", K_CONSENSUS_METHOD, 1, 1, 0, NO_OBJ, 0, 1, 0),
    T("params", K_PARAMS, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("shared-rand-previous-value", K_PREVIOUS_SRV, 2, 2, 0, NO_OBJ, 0, 1, 0),
    T("shared-rand-current-value", K_CURRENT_SRV, 2, 2, 0, NO_OBJ, 0, 1, 0),
    T("recommended-client-protocols", K_RECOMMENDED_CLIENT_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("recommended-relay-protocols", K_RECOMMENDED_RELAY_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("required-client-protocols", K_REQUIRED_CLIENT_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    T("required-relay-protocols", K_REQUIRED_RELAY_PROTOCOLS, 1, 1, 1, NO_OBJ, 0, 1, 0),
    TOKEN_RULE_END,
};

const token_rule_t networkstatus_vote_footer_token_table[] = {
    T("directory-footer", K_DIRECTORY_FOOTER, 0, 0, 0, NO_OBJ, 0, 1, 0),
    T("bandwidth-weights", K_BW_WEIGHTS, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("directory-signature", K_DIRECTORY_SIGNATURE, 2, MANY, 0, NEED_OBJ, 0, MANY, 0),
    TOKEN_RULE_END,
};

// Where the text that begins at `s` stops before the next "\n<next>": the
// byte after that newline, or `eos`; an earlier footer or signature line
// ends it just after its own newline.
const char *find_section_end(const char *s, const char *eos, const char *next)
{
  const char *end = static_cast<const char *>(zub_memstr(s, size_t(eos - s), next));
  end = end ? end + 1 : eos;
  // One pass over the line starts finds the earlier of the two stops.
  static constexpr std::string_view stops[] = {"\ndirectory-footer", "\ndirectory-signature"};
  for (const char *p = s; p < end;) {
    p = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    if (!p)
      break;
    for (std::string_view stop : stops)
      if (size_t(end - p) >= stop.size() && !memcmp(p, stop.data(), stop.size()))
        return p + 1;
    ++p;
  }
  return end;
}

// A footer or signature line starts at `line`; [line, eos) is readable.
bool is_footer_line(const char *line, const char *eos)
{
  static constexpr std::string_view stops[] = {"directory-footer", "directory-signature"};
  for (std::string_view stop : stops)
    if (size_t(eos - line) >= stop.size() && !memcmp(line, stop.data(), stop.size()))
      return true;
  return false;
}

// Where the entry that begins at `s` ends: just after the newline before
// the next "r " line, or before a footer or signature line, whichever comes
// first; else the end of the text. One pass over the entry's line starts,
// so a document of n entries is read once, not n times over its tail.
const char *find_entry_end(const char *s)
{
  for (const char *p = s;;) {
    const char *nl = strchr(p, '\n');
    if (!nl)
      return p + strlen(p);
    const char *line = nl + 1;
    // strncmp stops at the text's NUL.
    if ((line[0] == 'r' && line[1] == ' ') ||
        (line[0] == 'd' && (!strncmp(line, "directory-footer", 16) ||
                            !strncmp(line, "directory-signature", 19))))
      return line;
    p = line;
  }
}

// The first of the candidate line starts in `m` (bit i: a newline at p + i
// followed by "r " or by "d") that ends an entry, or null.
inline const char *first_entry_end(const char *p, unsigned m, const char *eos)
{
  for (; m; m &= m - 1) {
    const char *line = p + __builtin_ctz(m) + 1;
    if (*line == 'r' || is_footer_line(line, eos))
      return line;
  }
  return nullptr;
}

// As find_entry_end, where the text is known to end at `eos`: the line
// starts of interest are found 16 bytes at a time.
const char *find_entry_end_before_sse2(const char *s, const char *eos)
{
  const char *p = s;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n'), r = _mm_set1_epi8('r'), sp = _mm_set1_epi8(' '),
                d = _mm_set1_epi8('d');
  for (; eos - p >= 18; p += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    // A newline followed by "r " or by "d".
    const __m128i hit = _mm_and_si128(
        _mm_cmpeq_epi8(b0, nl), _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b1, r), _mm_cmpeq_epi8(b2, sp)),
                                             _mm_cmpeq_epi8(b1, d)));
    if (const char *end = first_entry_end(p, unsigned(_mm_movemask_epi8(hit)), eos))
      return end;
  }
#endif
  for (; p < eos; ++p) {
    if (*p != '\n')
      continue;
    const char *line = p + 1;
    if ((eos - line >= 2 && line[0] == 'r' && line[1] == ' ') || is_footer_line(line, eos))
      return line;
  }
  return eos;
}

#if defined(__x86_64__)
// The same, 32 bytes at a time, where the processor has AVX2; the last
// few bytes are left to the 16-byte reading.
__attribute__((target("avx2"))) const char *find_entry_end_before_avx2(const char *s,
                                                                        const char *eos)
{
  const char *p = s;
  const __m256i nl = _mm256_set1_epi8('\n'), r = _mm256_set1_epi8('r'), sp = _mm256_set1_epi8(' '),
                d = _mm256_set1_epi8('d');
  for (; eos - p >= 34; p += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    const __m256i hit = _mm256_and_si256(
        _mm256_cmpeq_epi8(b0, nl),
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b1, r), _mm256_cmpeq_epi8(b2, sp)),
                        _mm256_cmpeq_epi8(b1, d)));
    if (const char *end = first_entry_end(p, unsigned(_mm256_movemask_epi8(hit)), eos))
      return end;
  }
  return find_entry_end_before_sse2(p, eos);
}
#endif

const char *find_entry_end_before(const char *s, const char *eos)
{
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    return find_entry_end_before_avx2(s, eos);
#endif
  return find_entry_end_before_sse2(s, eos);
}

void clear_tokens(smartlist_t *tokens)
{
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_clear(tokens);
}

// 20 bytes from exactly 40 hex digits.
bool decode_hex_digest(char *out, const char *hex)
{
  return strlen(hex) == HEX_DIGEST_LEN && base16_decode(out, DIGEST_LEN, hex, HEX_DIGEST_LEN) ==
                                              DIGEST_LEN;
}

bool parse_ipv4h(const char *s, uint32_t *out)
{
  struct in_addr in;
  if (zub_inet_pton(AF_INET, s, &in) != 1)
    return false;
  *out = ntohl(in.s_addr);
  return true;
}

// `w` is exactly `lit`, compared byte by byte so that a shorter word is
// never read past its NUL.
template <size_t N>
bool word_is(const char *w, const char (&lit)[N])
{
  for (size_t i = 0; i < N; ++i)
    if (w[i] != lit[i])
      return false;
  return true;
}

// `w` begins with `lit` (without its NUL); the same care.
template <size_t N>
bool word_starts(const char *w, const char (&lit)[N])
{
  for (size_t i = 0; i + 1 < N; ++i)
    if (w[i] != lit[i])
      return false;
  return true;
}

// Sets the consensus flag that `w` names. The flag words differ in their
// first letter but for two, so one switch and one compare decide.
void set_consensus_flag(routerstatus_t *rs, const char *w, int consensus_method)
{
  switch (w[0]) {
  case 'A': rs->is_authority |= word_is(w, "Authority"); break;
  case 'B': rs->is_bad_exit |= word_is(w, "BadExit"); break;
  case 'E': rs->is_exit |= word_is(w, "Exit"); break;
  case 'F': rs->is_fast |= word_is(w, "Fast"); break;
  case 'G': rs->is_possible_guard |= word_is(w, "Guard"); break;
  case 'H': rs->is_hs_dir |= word_is(w, "HSDir"); break;
  case 'N': rs->is_named |= word_is(w, "Named"); break;
  case 'R': rs->is_flagged_running |= word_is(w, "Running"); break;
  case 'S': rs->is_stable |= word_is(w, "Stable"); break;
  case 'U': rs->is_unnamed |= consensus_method >= 2 && word_is(w, "Unnamed"); break;
  case 'V':
    if (word_is(w, "Valid"))
      rs->is_valid = 1;
    else
      rs->is_v2_dir |= word_is(w, "V2Dir");
    break;
  default: break;
  }
}

// The value of `s` when it is nothing but 1 to `max_digits` decimal
// digits, the form writers use; anything else is left to the general
// parser, which decides as it always has.
bool read_plain_decimal(const char *s, int max_digits, unsigned long *out)
{
  unsigned long v = 0;
  int i = 0;
  for (; unsigned(uint8_t(s[i]) - '0') <= 9; ++i) {
    if (i == max_digits)
      return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  if (!i || s[i])
    return false;
  *out = v;
  return true;
}

// A port of an entry: 0 when it does not parse or is out of range.
uint16_t read_entry_port(const char *s)
{
  unsigned long v;
  if (read_plain_decimal(s, 5, &v) && v <= 65535)
    return uint16_t(v);
  return uint16_t(zub_parse_long(s, 10, 0, 65535, nullptr, nullptr));
}

// The first token of each keyword an entry reads, found in one walk over
// the tokens rather than one walk per keyword.
struct entry_tokens_t {
  directory_token_t *r = nullptr, *s = nullptr, *pr = nullptr, *v = nullptr, *w = nullptr,
                    *p = nullptr, *m = nullptr;
  void find(smartlist_t *tokens)
  {
    SMARTLIST_FOREACH(tokens, directory_token_t *, t, note(t));
  }
  // `t` comes next in the entry's order.
  void note(directory_token_t *t)
  {
    directory_token_t **slot;
    switch (t->tp) {
    case K_R: slot = &r; break;
    case K_S: slot = &s; break;
    case K_PROTO: slot = &pr; break;
    case K_V: slot = &v; break;
    case K_W: slot = &w; break;
    case K_P: slot = &p; break;
    case K_M: slot = &m; break;
    default: return;
    }
    if (!*slot)
      *slot = t;
  }
};

// Reads the unsigned 32-bit value after a "<name>=".
bool parse_w_value(const char *value, uint32_t *out)
{
  unsigned long v;
  if (read_plain_decimal(value, 9, &v)) {
    *out = uint32_t(v);
    return true;
  }
  int ok;
  v = zub_parse_ulong(value, 10, 0, UINT32_MAX, &ok, nullptr);
  if (!ok)
    return false;
  *out = uint32_t(v);
  return true;
}

// A vote's known flags by position, found through a hash of the word: each
// entry lists several, and a walk over the list per flag word cost more
// than the rest of the flags line. Built once per vote.
class known_flags_index_t {
 public:
  explicit known_flags_index_t(const smartlist_t *flags)
  {
    const int n = smartlist_len(flags);
    size_t slots = 16;
    while (slots < size_t(n) * 2)
      slots *= 2;
    slots_.assign(slots, slot_t{});
    for (int i = 0; i < n; ++i) {
      const char *w = static_cast<const char *>(smartlist_get(flags, i));
      slot_t &slot = slots_[probe(w)];
      // A repeated word keeps its first position, as a walk would find.
      if (!slot.word)
        slot = {w, i};
    }
  }
  // The position of `w` in the list, or -1.
  int find(const char *w) const
  {
    const slot_t &slot = slots_[probe(w)];
    return slot.word ? slot.pos : -1;
  }

 private:
  struct slot_t {
    const char *word = nullptr;  // null: empty
    int pos = 0;
  };
  // The slot holding `w`, else the empty one where it would go; the table
  // is never more than half full.
  size_t probe(const char *w) const
  {
    uint32_t h = 2166136261u;
    for (const char *c = w; *c; ++c)
      h = (h ^ uint8_t(*c)) * 16777619u;
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask)
      if (!slots_[i].word || !strcmp(slots_[i].word, w))
        return i;
  }
  std::vector<slot_t> slots_;
};

// What the plain entry reader needs of a row of the entry table.
struct plain_row_t {
  directory_keyword tp;
  bool concat;
  int min_args, max_args;
  uint8_t slot;                               // its keyword's count
  directory_token_t *entry_tokens_t::*first;  // or null
};

// The rows of the entry table that a plain entry's lines may name: those
// with keywords of one or two letters ("opt" is a prefix, not a row of its
// own) that want no object, by keyword, and the counts of each keyword the
// table allows. Taken from the table once.
class plain_entry_rows_t {
 public:
  static constexpr uint8_t MAX_ROWS = 16;
  plain_entry_rows_t()
  {
    for (const token_rule_t *row = rtrstatus_token_table; row->t; ++row) {
      // Position rules are left to the tokenizer.
      if (row->pos || n_rows_ == MAX_ROWS) {
        usable_ = false;
        return;
      }
      plain_row_t &r = rows_[n_rows_];
      r = {row->v, bool(row->concat_args), row->min_args, row->max_args,
           n_slots_, first_of(row->v)};
      for (uint8_t i = 0; i < n_rows_; ++i)
        if (rows_[i].tp == row->v)
          r.slot = rows_[i].slot;
      if (r.slot == n_slots_) {
        min_cnt_[n_slots_] = row->min_cnt;
        max_cnt_[n_slots_++] = row->max_cnt;
      }
      // The first row of a text is the one the tokenizer matches; one that
      // wants an object is never taken here.
      const bool plain = row->os == NO_OBJ || row->os == OBJ_OK;
      const size_t n = strlen(row->t);
      const unsigned key = n == 1 ? uint8_t(row->t[0]) : n == 2 ? two_key(row->t) : 0;
      if (n == 1 && key < 128 && !seen_one_[key]) {
        seen_one_[key] = true;
        by_letter_[key] = plain ? &r : nullptr;
      } else if (n == 2 && !seen_two(key)) {
        if (n_two_ == MAX_TWO) {
          usable_ = false;
          return;
        }
        two_keys_[n_two_] = key;
        two_rows_[n_two_++] = plain ? &r : nullptr;
      }
      ++n_rows_;
    }
  }
  bool usable() const { return usable_; }
  // The row of the keyword [kw, kw + n), else null.
  const plain_row_t *find(const char *kw, size_t n) const
  {
    if (n == 1)
      return uint8_t(kw[0]) < 128 ? by_letter_[uint8_t(kw[0])] : nullptr;
    if (n == 2) {
      const unsigned key = two_key(kw);
      for (int i = 0; i < n_two_; ++i)
        if (two_keys_[i] == key)
          return two_rows_[i];
    }
    return nullptr;
  }
  uint8_t n_slots() const { return n_slots_; }
  int min_cnt(uint8_t slot) const { return min_cnt_[slot]; }
  int max_cnt(uint8_t slot) const { return max_cnt_[slot]; }

 private:
  static constexpr uint8_t MAX_TWO = 8;
  static unsigned two_key(const char *t) { return uint8_t(t[0]) | unsigned(uint8_t(t[1])) << 8; }
  static directory_token_t *entry_tokens_t::*first_of(directory_keyword k)
  {
    switch (k) {
    case K_R: return &entry_tokens_t::r;
    case K_S: return &entry_tokens_t::s;
    case K_PROTO: return &entry_tokens_t::pr;
    case K_V: return &entry_tokens_t::v;
    case K_W: return &entry_tokens_t::w;
    case K_P: return &entry_tokens_t::p;
    case K_M: return &entry_tokens_t::m;
    default: return nullptr;
    }
  }
  bool seen_two(unsigned key) const
  {
    for (int i = 0; i < n_two_; ++i)
      if (two_keys_[i] == key)
        return true;
    return false;
  }
  plain_row_t rows_[MAX_ROWS] = {};
  uint8_t n_rows_ = 0, n_slots_ = 0;
  int min_cnt_[MAX_ROWS] = {}, max_cnt_[MAX_ROWS] = {};
  const plain_row_t *by_letter_[128] = {};
  bool seen_one_[128] = {};
  unsigned two_keys_[MAX_TWO] = {};
  const plain_row_t *two_rows_[MAX_TWO] = {};
  int n_two_ = 0;
  bool usable_ = true;
};

// Entries longer than this, and lines longer than the tokenizer reads
// through its masks, go to the tokenizer.
constexpr size_t PLAIN_ENTRY_MAX = 4096;
constexpr size_t PLAIN_LINE_MAX = 1024;

// Reads the entry [s, eos) into `tokens` (empty) and `found` (fresh) as
// tokenize_string with the entry table and found.find read it, where the
// entry has the shape writers give it: every line a keyword of the table
// and its words, each word ended by one space or by the line's newline, the
// last line ended too; only printable ASCII but '#'; each keyword as often
// as the table allows and with as many words as its row allows. The tokens
// and their words live in `area`, the words in one cut copy of the entry.
// Bytes of [s, readable) may be read past eos. False, with `tokens` and
// `found` left as they were, for any other text, which the tokenizer then
// reads (and refuses or not) as always.
bool read_plain_entry(memarea_t *area, const char *s, const char *eos, const char *readable,
                      smartlist_t *tokens, entry_tokens_t *found)
{
#if defined(__SSE2__)
  static const plain_entry_rows_t rows;
  const size_t len = size_t(eos - s);
  if (!rows.usable() || !len || len > PLAIN_ENTRY_MAX || eos[-1] != '\n')
    return false;
  const size_t nw = (len + 63) / 64;
  uint64_t stop[PLAIN_ENTRY_MAX / 64], nl[PLAIN_ENTRY_MAX / 64];
  char *cut = static_cast<char *>(memarea_alloc(area, nw * 64));
  {
    // A stop is a space or a newline, made a NUL in the copy; a byte that
    // is neither and no printable ASCII, or is '#', is bad.
    const __m128i space = _mm_set1_epi8(' '), newline = _mm_set1_epi8('\n'),
                  first_printable = _mm_set1_epi8(0x21), del = _mm_set1_epi8(0x7f),
                  hash = _mm_set1_epi8('#');
    uint64_t bad = 0, carry = 1;  // as if a stop stood before the first byte
    for (size_t w = 0; w < nw; ++w) {
      uint64_t st = 0, n = 0, b = 0;
      for (unsigned k = 0; k < 4; ++k) {
        const size_t off = w * 64 + k * 16;
        if (off >= len)
          break;
        __m128i c;
        if (readable - (s + off) >= 16) {
          c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + off));
        } else {
          char tail[16] = {};
          memcpy(tail, s + off, std::min<size_t>(16, len - off));
          c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail));
        }
        const __m128i nlv = _mm_cmpeq_epi8(c, newline);
        const __m128i stopv = _mm_or_si128(_mm_cmpeq_epi8(c, space), nlv);
        // Signed: below 0x21 or 0x80 and up.
        const __m128i low = _mm_cmpgt_epi8(first_printable, c);
        const __m128i badv =
            _mm_or_si128(_mm_andnot_si128(stopv, low),
                         _mm_or_si128(_mm_cmpeq_epi8(c, del), _mm_cmpeq_epi8(c, hash)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cut + off), _mm_andnot_si128(stopv, c));
        st |= uint64_t(unsigned(_mm_movemask_epi8(stopv))) << (16 * k);
        n |= uint64_t(unsigned(_mm_movemask_epi8(nlv))) << (16 * k);
        b |= uint64_t(unsigned(_mm_movemask_epi8(badv))) << (16 * k);
      }
      if (w == nw - 1 && len % 64) {
        // Nothing past the entry counts.
        const uint64_t in = (uint64_t(1) << (len % 64)) - 1;
        st &= in;
        n &= in;
        b &= in;
      }
      // Two stops in a row: a double space, a blank line, a space at a
      // line's end or start (or the text's start).
      bad |= b | (st & ((st << 1) | carry));
      carry = st >> 63;
      stop[w] = st;
      nl[w] = n;
    }
    if (bad)
      return false;
  }

  // Each word is at least one byte and its stop.
  char **arg = static_cast<char **>(memarea_alloc(area, (len / 2 + 1) * sizeof(char *)));
  int counts[plain_entry_rows_t::MAX_ROWS] = {};
  const auto refuse = [tokens, found] {
    smartlist_clear(tokens);
    *found = entry_tokens_t{};
    return false;
  };

  // The first set bit at or after p; there is one, the last byte being a
  // newline, which is a stop too.
  const auto next_bit = [](const uint64_t *words, size_t p) {
    size_t w = p / 64;
    uint64_t m = words[w] & (~uint64_t(0) << (p % 64));
    while (!m)
      m = words[++w];
    return w * 64 + unsigned(__builtin_ctzll(m));
  };
  for (size_t line = 0; line < len;) {
    const size_t end = next_bit(nl, line), kw_end = next_bit(stop, line);
    const plain_row_t *row = rows.find(s + line, kw_end - line);
    if (!row || end - line > PLAIN_LINE_MAX)
      return refuse();
    auto *tok = static_cast<directory_token_t *>(memarea_alloc(area, sizeof(directory_token_t)));
    *tok = directory_token_t{};
    tok->tp = row->tp;
    tok->args = arg;
    if (tokens->num_used == tokens->capacity)
      smartlist_ensure_capacity(tokens, size_t(tokens->num_used) + 1);
    tokens->list[tokens->num_used++] = tok;
    if (++counts[row->slot] > rows.max_cnt(row->slot))
      return refuse();
    if (row->first && !(found->*row->first))
      found->*row->first = tok;
    int n_args = 0;
    if (row->concat) {
      // One argument, the rest of the line, put back uncut; never empty
      // here (the tokenizer decides that case).
      if (kw_end == end)
        return refuse();
      memcpy(cut + kw_end + 1, s + kw_end + 1, end - kw_end - 1);
      *arg++ = cut + kw_end + 1;
      n_args = 1;
    } else {
      for (size_t p = kw_end; p < end; p = next_bit(stop, p + 1)) {
        *arg++ = cut + p + 1;
        ++n_args;
      }
    }
    if (n_args > MAX_ARGS || n_args < row->min_args || n_args > row->max_args)
      return refuse();
    tok->n_args = n_args;
    line = end + 1;
  }
  for (uint8_t slot = 0; slot < rows.n_slots(); ++slot)
    if (counts[slot] < rows.min_cnt(slot))
      return refuse();
  return true;
#else
  (void)area, (void)s, (void)eos, (void)readable, (void)tokens, (void)found;
  return false;
#endif
}

// What the entries of one document share: the vote's flag index and the
// days of the times already read.
struct entry_context_t {
  const known_flags_index_t *flags = nullptr;
  iso_day_cache_t days;
};

}  // namespace

namespace {

// One entry from *s to `eos`, its end already found; the text is readable
// up to `readable`.
routerstatus_t *parse_entry_to(memarea_t *area, const char **s, const char *eos,
                               const char *readable, smartlist_t *tokens, networkstatus_t *vote,
                               vote_routerstatus_t *vote_rs, int consensus_method,
                               consensus_flavor_t flav, entry_context_t &ctx)
{
  zub_require(tokens);
  zub_require(smartlist_len(tokens) == 0);
  zub_require(bool(vote) == bool(vote_rs));
  if (vote) {
    consensus_method = 0;
    flav = FLAV_NS;
  } else if (consensus_method) {
    zub_require(flav == FLAV_NS || flav == FLAV_MICRODESC);
  }
  const bool is_md = !vote && flav == FLAV_MICRODESC;
  const int offset = is_md ? -1 : 0;

  const char *start = *s;
  routerstatus_t *rs = nullptr;
  entry_tokens_t found;
  directory_token_t *tok;
  char timebuf[20];

  // Items read plainly hold no key, so they need no token_clear.
  const bool plain = read_plain_entry(area, start, eos, readable, tokens, &found);
  if (!plain) {
    if (tokenize_string(area, start, eos, tokens, rtrstatus_token_table, 0)) {
      log_warn(LD_DIR, "Error tokenizing router status");
      goto err;
    }
    if (smartlist_len(tokens) < 1) {
      log_warn(LD_DIR, "Impossibly short router status");
      goto err;
    }
    found.find(tokens);
  }
  // The table asks for exactly one of each.
  zub_require(found.r && found.s);
  tok = found.r;
  if (!is_md && tok->n_args < 8) {
    log_warn(LD_DIR, "Too few arguments to r");
    goto err;
  }
  rs = vote_rs ? &vote_rs->status : zub_new_zero<routerstatus_t>();

  {
    // A legal nickname (1 to MAX_NICKNAME_LEN letters and digits) checked
    // as it is copied.
    const char *nick = tok->args[0];
    size_t n = 0;
    while (n <= MAX_NICKNAME_LEN && ZUB_ISALNUM(nick[n]))
      ++n;
    if (!n || n > MAX_NICKNAME_LEN || nick[n]) {
      log_warn(LD_DIR, "Invalid nickname %s in router status; skipping.", escaped(nick));
      goto err;
    }
    memcpy(rs->nickname, nick, n + 1);
  }
  if (digest_from_base64(rs->identity_digest, tok->args[1])) {
    log_warn(LD_DIR, "Error decoding identity digest %s", escaped(tok->args[1]));
    goto err;
  }
  if (!is_md && digest_from_base64(rs->descriptor_digest, tok->args[2])) {
    log_warn(LD_DIR, "Error decoding descriptor digest %s", escaped(tok->args[2]));
    goto err;
  }
  {
    const char *date = tok->args[3 + offset], *clock = tok->args[4 + offset];
    if (!ctx.days.find(date, '\0', clock, &rs->published_on)) {
      // "<date> <clock>" as one string; longer than any time is an error.
      const size_t dlen = strlen(date), clen = strlen(clock);
      const bool fits = dlen + 1 + clen < sizeof(timebuf);
      if (fits) {
        memcpy(timebuf, date, dlen);
        timebuf[dlen] = ' ';
        memcpy(timebuf + dlen + 1, clock, clen + 1);
      }
      if (!fits || parse_iso_time(timebuf, &rs->published_on) < 0) {
        log_warn(LD_DIR, "Error parsing time '%s %s' [%d %d]", date, clock, offset, int(flav));
        goto err;
      }
      ctx.days.remember(date, '\0', clock, rs->published_on);
    }
  }
  if (!parse_ipv4h(tok->args[5 + offset], &rs->addr)) {
    log_warn(LD_DIR, "Error parsing router address in network-status %s",
             escaped(tok->args[5 + offset]));
    goto err;
  }
  rs->or_port = read_entry_port(tok->args[6 + offset]);
  rs->dir_port = read_entry_port(tok->args[7 + offset]);

  SMARTLIST_FOREACH_BEGIN (tokens, directory_token_t *, t) {
    if (t->tp == K_A && read_single_ipv6_orport(t->args[0], &rs->ipv6_addr, &rs->ipv6_orport))
      break;
  } SMARTLIST_FOREACH_END(t);

  tok = found.s;
  if (vote) {
    vote_rs->flags = 0;
    for (int i = 0; i < tok->n_args; ++i) {
      int p = ctx.flags->find(tok->args[i]);
      if (p < 0) {
        log_warn(LD_DIR, "Flags line had a flag %s not listed in known_flags.",
                 escaped(tok->args[i]));
        goto err;
      }
      vote_rs->flags |= uint64_t(1) << p;
    }
  } else {
    for (int i = 0; i < tok->n_args; ++i)
      set_consensus_flag(rs, tok->args[i], consensus_method);
    // Being listed in a consensus means both.
    rs->is_flagged_running = 1;
    rs->is_valid = 1;
  }

  {
    directory_token_t *pr = found.pr;
    directory_token_t *v = found.v;
    summarize_protover_flags(&rs->pv, pr ? pr->args[0] : nullptr, v ? v->args[0] : nullptr);
    if (vote_rs && v)
      vote_rs->version = zub_strdup(v->args[0]);
  }

  if ((tok = found.w)) {
    for (int i = 0; i < tok->n_args; ++i) {
      const char *item = tok->args[i];
      if (word_starts(item, "Bandwidth=")) {
        if (!parse_w_value(item + strlen("Bandwidth="), &rs->bandwidth_kb)) {
          log_warn(LD_DIR, "Invalid Bandwidth %s", escaped(item));
          goto err;
        }
        rs->has_bandwidth = 1;
      } else if (vote && word_starts(item, "Measured=")) {
        if (!parse_w_value(item + strlen("Measured="), &vote_rs->measured_bw_kb)) {
          log_warn(LD_DIR, "Invalid Measured Bandwidth %s", escaped(item));
          goto err;
        }
        vote_rs->has_measured_bw = 1;
        vote->has_measured_bws = 1;
      } else if (word_starts(item, "Unmeasured=1")) {
        rs->bw_is_unmeasured = 1;
      } else if (word_starts(item, "GuardFraction=")) {
        if (!vote && !routerparse_hooks()->should_apply_guardfraction(nullptr))
          continue;
        int ok;
        unsigned long pct = zub_parse_ulong(strchr(item, '=') + 1, 10, 0, 100, &ok, nullptr);
        if (!ok) {
          log_warn(LD_DIR, "Invalid GuardFraction %s", escaped(item));
          goto err;
        }
        log_debug(LD_GENERAL, "[*] Parsed %s guardfraction '%s' for '%s'.",
                  vote ? "vote" : "consensus", item, rs->nickname);
        if (!vote && !rs->is_possible_guard) {
          log_warn(LD_BUG,
                   "Got GuardFraction for non-guard %s. This is not supposed to happen. Not "
                   "applying. ",
                   rs->nickname);
        } else {
          rs->has_guardfraction = 1;
          rs->guardfraction_percentage = uint32_t(pct);
        }
      }
    }
  }

  if ((tok = found.p)) {
    if (!word_starts(tok->args[0], "accept ") && !word_starts(tok->args[0], "reject ")) {
      log_warn(LD_DIR, "Unknown exit policy summary type %s.", escaped(tok->args[0]));
      goto err;
    }
    rs->exitsummary = zub_strdup(tok->args[0]);
    rs->has_exitsummary = 1;
  }

  if (vote_rs) {
    SMARTLIST_FOREACH_BEGIN (tokens, directory_token_t *, t) {
      if (t->tp == K_M) {
        auto *line = zub_new_zero<vote_microdesc_hash_t>();
        line->next = vote_rs->microdesc;
        line->microdesc_hash_line = zub_strdup(t->args[0]);
        vote_rs->microdesc = line;
      } else if (t->tp == K_ID) {
        if (!strcmp(t->args[0], "ed25519")) {
          vote_rs->has_ed25519_listing = 1;
          if (strcmp(t->args[1], "none") &&
              digest256_from_base64(reinterpret_cast<char *>(vote_rs->ed25519_id), t->args[1])) {
            log_warn(LD_DIR, "Bogus ed25519 key in networkstatus vote");
            goto err;
          }
        }
      } else if (t->tp == K_PROTO) {
        zub_free(vote_rs->protocols);
        vote_rs->protocols = zub_strdup(t->args[0]);
      }
    } SMARTLIST_FOREACH_END(t);
  } else if (is_md) {
    if ((tok = found.m)) {
      if (digest256_from_base64(rs->descriptor_digest, tok->args[0])) {
        log_warn(LD_DIR, "Error decoding microdescriptor digest %s", escaped(tok->args[0]));
        goto err;
      }
    } else {
      log_info(LD_DIR,
               "Found an entry in networkstatus with no microdescriptor digest. (Router %s ($%s) "
               "at %s:%d.)",
               rs->nickname, hex_str(rs->identity_digest, DIGEST_LEN), fmt_addr32(rs->addr),
               rs->or_port);
    }
  }

  if ((rs->nickname[0] | 0x20) == 'u' && !zub_strcasecmp(rs->nickname, "Unnamed"))
    rs->is_named = 0;
  goto done;

err:
  {
    // Only this entry goes to the dump, not the rest of the document.
    char *text = zub_strndup(start, size_t(eos - start));
    dump_desc(text, "routerstatus entry");
    zub_free(text);
  }
  if (rs && !vote_rs)
    routerstatus_free(rs);
  rs = nullptr;
done:
  if (plain)
    smartlist_clear(tokens);
  else
    clear_tokens(tokens);
  memarea_clear(area);
  *s = eos;
  return rs;
}

}  // namespace

bool routerstatus_read_plain_entry_(memarea_t *area, const char *s, const char *eos,
                                    const char *readable, smartlist_t *tokens)
{
  entry_tokens_t found;
  return read_plain_entry(area, s, eos, readable, tokens, &found);
}

const token_rule_t *routerstatus_entry_table_(void)
{
  return rtrstatus_token_table;
}

routerstatus_t *routerstatus_parse_entry_from_string(memarea_t *area, const char **s,
                                                     smartlist_t *tokens, networkstatus_t *vote,
                                                     vote_routerstatus_t *vote_rs,
                                                     int consensus_method,
                                                     consensus_flavor_t flav)
{
  entry_context_t ctx;
  std::optional<known_flags_index_t> flags;
  if (vote)
    ctx.flags = &flags.emplace(vote->known_flags);
  const char *eos = find_entry_end(*s);
  return parse_entry_to(area, s, eos, eos, tokens, vote, vote_rs, consensus_method, flav, ctx);
}

namespace {

// Checks one argument list of "params" or "bandwidth-weights": every item
// "name=int32". Returns false (logged with `what`) on a bad item.
bool int32_param_ok(const char *item, const char *what)
{
  const char *eq = strchr(item, '=');
  int ok = 0;
  if (eq)
    zub_parse_long(eq + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
  if (!ok) {
    log_warn(LD_DIR, "Bad element '%s' in %s", escaped(item), what);
    return false;
  }
  return true;
}

bool read_port(const char *s, uint16_t *out)
{
  int ok;
  long v = zub_parse_long(s, 10, 0, 65535, &ok, nullptr);
  *out = uint16_t(v);
  return ok;
}

// Fills the voters of `ns` from the header tokens. False on failure (logged).
bool parse_voters(networkstatus_t *ns, smartlist_t *tokens, bool is_vote)
{
  ns->voters = smartlist_new();
  networkstatus_voter_info_t *voter = nullptr;
  bool ok = false;
  SMARTLIST_FOREACH_BEGIN (tokens, directory_token_t *, tok) {
    if (tok->tp == K_DIR_SOURCE) {
      zub_require(tok->n_args >= 6);
      if (voter)
        smartlist_add(ns->voters, voter);
      voter = zub_new_zero<networkstatus_voter_info_t>();
      voter->sigs = smartlist_new();
      if (is_vote)
        memcpy(voter->vote_digest, ns->digests.d[DIGEST_SHA1], DIGEST_LEN);
      voter->nickname = zub_strdup(tok->args[0]);
      if (!decode_hex_digest(voter->identity_digest, tok->args[1])) {
        log_warn(LD_DIR, "Error decoding identity digest %s in network-status document.",
                 escaped(tok->args[1]));
        goto done;
      }
      if (is_vote) {
        if (!zub_memeq(ns->cert->cache_info.identity_digest, voter->identity_digest,
                       DIGEST_LEN)) {
          log_warn(LD_DIR, "Mismatch between identities in certificate and vote");
          goto done;
        }
        if (routerparse_hooks()->authority_cert_is_blacklisted(ns->cert)) {
          log_warn(LD_DIR, "Rejecting vote signature made with blacklisted signing key %s",
                   hex_str(ns->cert->signing_key_digest, DIGEST_LEN));
          goto done;
        }
      }
      voter->address = zub_strdup(tok->args[2]);
      if (!parse_ipv4h(tok->args[3], &voter->addr)) {
        log_warn(LD_DIR, "Error decoding IP address %s in network-status.",
                 escaped(tok->args[3]));
        goto done;
      }
      if (!read_port(tok->args[4], &voter->dir_port) || !read_port(tok->args[5], &voter->or_port))
        goto done;
    } else if (tok->tp == K_CONTACT) {
      if (!voter || voter->contact) {
        log_warn(LD_DIR, "contact element is out of place.");
        goto done;
      }
      voter->contact = zub_strdup(tok->args[0]);
    } else if (tok->tp == K_VOTE_DIGEST) {
      zub_require(!is_vote);
      if (!voter || !zub_mem_is_zero(voter->vote_digest, DIGEST_LEN)) {
        log_warn(LD_DIR, "vote-digest element is out of place.");
        goto done;
      }
      if (!decode_hex_digest(voter->vote_digest, tok->args[0])) {
        log_warn(LD_DIR, "Error decoding vote digest %s in network-status consensus.",
                 escaped(tok->args[0]));
        goto done;
      }
    }
  } SMARTLIST_FOREACH_END(tok);
  if (voter) {
    smartlist_add(ns->voters, voter);
    voter = nullptr;
  }
  if (smartlist_len(ns->voters) == 0) {
    log_warn(LD_DIR, "Missing dir-source elements in a networkstatus.");
    goto done;
  }
  if (is_vote && smartlist_len(ns->voters) != 1) {
    log_warn(LD_DIR, "Too many dir-source elements in a vote networkstatus.");
    goto done;
  }
  ok = true;
done:
  if (voter) {
    // Not yet in the list: the document's free would miss it.
    zub_free(voter->nickname);
    zub_free(voter->address);
    zub_free(voter->contact);
    smartlist_free(voter->sigs);
    zub_free(voter);
  }
  return ok;
}

bool parse_footer_signatures(networkstatus_t *ns, smartlist_t *footer_tokens)
{
  const bool is_vote = ns->type != NS_TYPE_CONSENSUS;
  // Each signature names its voter: one map of the voters, first of an
  // identity first, so n signatures over n voters are not n*n compares.
  struct voter_map_t {
    digestmap_t *map = digestmap_new();
    ~voter_map_t() { digestmap_free(map, nullptr); }
  } voters;
  SMARTLIST_FOREACH(ns->voters, networkstatus_voter_info_t *, v, {
    if (!digestmap_get(voters.map, v->identity_digest))
      digestmap_set(voters.map, v->identity_digest, v);
  });
  int n_signatures = 0;
  bool seen_sig = false;
  SMARTLIST_FOREACH_BEGIN (footer_tokens, directory_token_t *, tok) {
    if (tok->tp == K_DIRECTORY_SIGNATURE) {
      seen_sig = true;
    } else if (seen_sig) {
      log_warn(LD_DIR, "Extraneous token after first directory-signature");
      return false;
    }
    if (tok->tp == K_DIRECTORY_FOOTER && tok_sl_idx != 0) {
      log_warn(LD_DIR, "Misplaced directory-footer token");
      return false;
    }
  } SMARTLIST_FOREACH_END(tok);

  if (directory_token_t *tok = find_opt_by_keyword(footer_tokens, K_BW_WEIGHTS)) {
    ns->weight_params = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
      if (!int32_param_ok(tok->args[i], "weight params"))
        return false;
      smartlist_add_strdup(ns->weight_params, tok->args[i]);
    }
  }

  SMARTLIST_FOREACH_BEGIN (footer_tokens, directory_token_t *, tok) {
    if (tok->tp != K_DIRECTORY_SIGNATURE)
      continue;
    zub_require(tok->n_args >= 2);
    digest_algorithm_t alg = DIGEST_SHA1;
    const char *id_hex, *sk_hex;
    if (tok->n_args == 2) {
      id_hex = tok->args[0];
      sk_hex = tok->args[1];
    } else {
      int a = crypto_digest_algorithm_parse_name(tok->args[0]);
      if (a < 0) {
        log_warn(LD_DIR, "Unknown digest algorithm %s; skipping", escaped(tok->args[0]));
        continue;
      }
      alg = digest_algorithm_t(a);
      id_hex = tok->args[1];
      sk_hex = tok->args[2];
    }
    if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") || tok->object_size < 128 ||
        tok->object_size > 512) {
      log_warn(LD_DIR, "Bad object type or length on directory-signature");
      return false;
    }
    char declared_identity[DIGEST_LEN];
    if (!decode_hex_digest(declared_identity, id_hex)) {
      log_warn(LD_DIR, "Error decoding declared identity %s in network-status document.",
               escaped(id_hex));
      return false;
    }
    auto *v = static_cast<networkstatus_voter_info_t *>(digestmap_get(voters.map, declared_identity));
    if (!v) {
      log_warn(LD_DIR,
               "ID on signature on network-status document does not match any declared "
               "directory source.");
      return false;
    }
    auto *sig = zub_new_zero<document_signature_t>();
    memcpy(sig->identity_digest, v->identity_digest, DIGEST_LEN);
    sig->alg = alg;
    if (!decode_hex_digest(sig->signing_key_digest, sk_hex)) {
      log_warn(LD_DIR, "Error decoding declared signing key digest %s in network-status document.",
               escaped(sk_hex));
      document_signature_free(sig);
      return false;
    }
    if (is_vote && !zub_memeq(declared_identity, ns->cert->cache_info.identity_digest,
                              DIGEST_LEN)) {
      log_warn(LD_DIR, "Digest mismatch between declared and actual on network-status vote.");
      document_signature_free(sig);
      return false;
    }
    if (networkstatus_get_voter_sig_by_alg(v, alg)) {
      log_fn(get_protocol_warning_severity_level(), LD_DIR,
             "We received a networkstatus that contains two signatures from the same voter with "
             "the same algorithm. Ignoring the second signature.");
      document_signature_free(sig);
      continue;
    }
    if (!is_vote) {
      sig->signature = static_cast<char *>(zub_memdup(tok->object_body, tok->object_size));
      sig->signature_len = int(tok->object_size);
    } else {
      if (check_signature_token(ns->digests.d[DIGEST_SHA1], tok, ns->cert->signing_key, 0,
                                "network-status document")) {
        document_signature_free(sig);
        return false;
      }
      sig->good_signature = 1;
    }
    smartlist_add(v->sigs, sig);
    ++n_signatures;
  } SMARTLIST_FOREACH_END(tok);

  if (!n_signatures) {
    log_warn(LD_DIR, "No signatures on networkstatus document.");
    return false;
  }
  if (ns->type == NS_TYPE_VOTE && n_signatures != 1) {
    log_warn(LD_DIR, "Received more than one signature on a network-status vote.");
    return false;
  }
  return true;
}

}  // namespace

networkstatus_t *networkstatus_parse_vote_from_string(const char *s, const char **eos_out,
                                                      networkstatus_type_t ns_type)
{
  zub_require(s);
  if (eos_out)
    *eos_out = nullptr;
  const bool want_vote = ns_type != NS_TYPE_CONSENSUS;
  const char *const text_end = s + strlen(s);
  smartlist_t *tokens = smartlist_new();
  smartlist_t *rs_tokens = nullptr;
  smartlist_t *footer_tokens = nullptr;
  memarea_t *area = nullptr, *rs_area = nullptr;
  networkstatus_t *ns = nullptr;
  common_digests_t ns_digests;
  const char *end_of_header, *cursor, *footer_end;
  directory_token_t *tok;
  const or_options_t *options = get_options();
  const bool testing = options->TestingZubNetwork;

  // The SHA3-256 digest "as signed" is left to the one reader that needs it,
  // the consensus manager when it serves the document: it costs more than
  // the other two together.
  if (router_get_networkstatus_v3_hashes_len(s, size_t(text_end - s), &ns_digests)) {
    log_warn(LD_DIR, "Unable to compute digest of network-status");
    goto err;
  }

  area = memarea_new();
  end_of_header = find_section_end(s, text_end, "\nr ");
  if (tokenize_string(area, s, end_of_header, tokens,
                      want_vote ? networkstatus_token_table : networkstatus_consensus_token_table,
                      0)) {
    log_warn(LD_DIR, "Error tokenizing network-status header");
    goto err;
  }

  ns = zub_new_zero<networkstatus_t>();
  memcpy(&ns->digests, &ns_digests, sizeof(ns_digests));

  tok = find_by_keyword(tokens, K_NETWORK_STATUS_VERSION);
  if (tok->n_args > 1) {
    int flavor = networkstatus_parse_flavor_name(tok->args[1]);
    if (flavor < 0) {
      log_warn(LD_DIR, "Can't parse document with unknown flavor %s", escaped(tok->args[1]));
      goto err;
    }
    ns->flavor = consensus_flavor_t(flavor);
  }
  if (ns->flavor != FLAV_NS && ns_type != NS_TYPE_CONSENSUS) {
    log_warn(LD_DIR, "Flavor found on non-consensus networkstatus.");
    goto err;
  }

  if (want_vote) {
    const char *cert_line = static_cast<const char *>(
        zub_memstr(s, size_t(text_end - s), "\ndir-key-certificate-version"));
    if (!cert_line)
      goto err;
    ++cert_line;
    const char *cert_end = nullptr;
    ns->cert = authority_cert_parse_from_string(cert_line, &cert_end);
    if (!ns->cert || !cert_end || cert_end > end_of_header)
      goto err;
  }

  tok = find_by_keyword(tokens, K_VOTE_STATUS);
  if (!strcmp(tok->args[0], "vote")) {
    ns->type = NS_TYPE_VOTE;
  } else if (!strcmp(tok->args[0], "consensus")) {
    ns->type = NS_TYPE_CONSENSUS;
  } else if (!strcmp(tok->args[0], "opinion")) {
    ns->type = NS_TYPE_OPINION;
  } else {
    log_warn(LD_DIR, "Unrecognized vote status %s in network-status", escaped(tok->args[0]));
    goto err;
  }
  if (ns_type != ns->type) {
    log_warn(LD_DIR, "Got the wrong kind of v3 networkstatus.");
    goto err;
  }

  if (ns->type == NS_TYPE_VOTE || ns->type == NS_TYPE_OPINION) {
    tok = find_by_keyword(tokens, K_PUBLISHED);
    if (parse_iso_time(tok->args[0], &ns->published))
      goto err;
    ns->supported_methods = smartlist_new();
    tok = find_by_keyword(tokens, K_CONSENSUS_METHODS);
    for (int i = 0; i < tok->n_args; ++i)
      smartlist_add_strdup(ns->supported_methods, tok->args[i]);
  } else {
    tok = find_opt_by_keyword(tokens, K_CONSENSUS_METHOD);
    if (tok) {
      int ok;
      ns->consensus_method = int(zub_parse_long(tok->args[0], 10, 1, INT32_MAX, &ok, nullptr));
      if (!ok)
        goto err;
    } else {
      ns->consensus_method = 1;
    }
  }

  if ((tok = find_opt_by_keyword(tokens, K_RECOMMENDED_CLIENT_PROTOCOLS)))
    ns->recommended_client_protocols = zub_strdup(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_RECOMMENDED_RELAY_PROTOCOLS)))
    ns->recommended_relay_protocols = zub_strdup(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_REQUIRED_CLIENT_PROTOCOLS)))
    ns->required_client_protocols = zub_strdup(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_REQUIRED_RELAY_PROTOCOLS)))
    ns->required_relay_protocols = zub_strdup(tok->args[0]);

  if (parse_iso_time(find_by_keyword(tokens, K_VALID_AFTER)->args[0], &ns->valid_after) ||
      parse_iso_time(find_by_keyword(tokens, K_FRESH_UNTIL)->args[0], &ns->fresh_until) ||
      parse_iso_time(find_by_keyword(tokens, K_VALID_UNTIL)->args[0], &ns->valid_until))
    goto err;

  {
    tok = find_by_keyword(tokens, K_VOTING_DELAY);
    int ok1, ok2;
    ns->vote_seconds = int(zub_parse_long(tok->args[0], 10, 0, INT32_MAX, &ok1, nullptr));
    ns->dist_seconds = int(zub_parse_long(tok->args[1], 10, 0, INT32_MAX, &ok2, nullptr));
    if (!ok1 || !ok2)
      goto err;
  }
  if (ns->fresh_until < ns->valid_after + (testing ? 10 : 300)) {
    log_warn(LD_DIR, "Vote/consensus freshness interval is too short");
    goto err;
  }
  if (ns->valid_until < ns->valid_after + (testing ? 20 : 600)) {
    log_warn(LD_DIR, "Vote/consensus liveness interval is too short");
    goto err;
  }
  if (ns->vote_seconds < 2) {
    log_warn(LD_DIR, "Vote seconds is too short");
    goto err;
  }
  if (ns->dist_seconds < 2) {
    log_warn(LD_DIR, "Dist seconds is too short");
    goto err;
  }

  if ((tok = find_opt_by_keyword(tokens, K_CLIENT_VERSIONS)))
    ns->client_versions = zub_strdup(tok->args[0]);
  if ((tok = find_opt_by_keyword(tokens, K_SERVER_VERSIONS)))
    ns->server_versions = zub_strdup(tok->args[0]);

  ns->package_lines = smartlist_new();
  SMARTLIST_FOREACH(tokens, directory_token_t *, t,
                    if (t->tp == K_PACKAGE) smartlist_add_strdup(ns->package_lines, t->args[0]));

  {
    tok = find_by_keyword(tokens, K_KNOWN_FLAGS);
    ns->known_flags = smartlist_new();
    bool in_order = true;
    for (int i = 0; i < tok->n_args; ++i) {
      smartlist_add_strdup(ns->known_flags, tok->args[i]);
      if (i > 0 && strcmp(tok->args[i - 1], tok->args[i]) >= 0) {
        log_warn(LD_DIR, "%s >= %s", tok->args[i - 1], tok->args[i]);
        in_order = false;
      }
    }
    if (!in_order) {
      log_warn(LD_DIR, "known-flags not in order");
      goto err;
    }
    if (ns->type != NS_TYPE_CONSENSUS && smartlist_len(ns->known_flags) > 64) {
      log_warn(LD_DIR, "Too many known-flags in consensus vote or opinion");
      goto err;
    }
  }

  if ((tok = find_opt_by_keyword(tokens, K_PARAMS))) {
    bool any_dups = false, in_order = true;
    ns->net_params = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
      const char *item = tok->args[i];
      if (!int32_param_ok(item, "params"))
        goto err;
      if (i > 0) {
        const char *prev = tok->args[i - 1];
        if (strcmp(prev, item) >= 0) {
          log_warn(LD_DIR, "%s >= %s", prev, item);
          in_order = false;
        }
        const size_t name_len = size_t(strchr(item, '=') - item);
        const char *prev_eq = strchr(prev, '=');
        if (prev_eq && size_t(prev_eq - prev) == name_len && !strncmp(prev, item, name_len)) {
          log_warn(LD_DIR, "Duplicate value for %s parameter", escaped(item));
          any_dups = true;
        }
      }
      smartlist_add_strdup(ns->net_params, item);
    }
    if (!in_order) {
      log_warn(LD_DIR, "params not in order");
      goto err;
    }
    if (any_dups) {
      log_warn(LD_DIR, "Duplicate in parameters");
      goto err;
    }
  }

  if (!parse_voters(ns, tokens, ns->type != NS_TYPE_CONSENSUS))
    goto err;

  if (ns->type != NS_TYPE_CONSENSUS) {
    if ((tok = find_opt_by_keyword(tokens, K_LEGACY_DIR_KEY))) {
      auto *voter = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
      if (!decode_hex_digest(voter->legacy_id_digest, tok->args[0])) {
        memset(voter->legacy_id_digest, 0, DIGEST_LEN);
        log_warn(LD_DIR, "Invalid legacy key digest %s on vote.", escaped(tok->args[0]));
      }
    }
  }

  if (ns->type == NS_TYPE_VOTE)
    routerparse_hooks()->parse_sr_commits(ns, tokens);
  if (ns->type != NS_TYPE_OPINION) {
    const char *who =
        ns->type == NS_TYPE_VOTE
            ? hex_str(static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0))
                          ->identity_digest,
                      DIGEST_LEN)
            : "consensus";
    char who_buf[HEX_DIGEST_LEN + 1];
    strlcpy(who_buf, who, sizeof(who_buf));
    if (extract_one_srv(tokens, K_PREVIOUS_SRV, &ns->sr_info.previous_srv) < 0)
      log_warn(LD_DIR, "SR: Unable to parse previous SRV from %s", who_buf);
    if (extract_one_srv(tokens, K_CURRENT_SRV, &ns->sr_info.current_srv) < 0)
      log_warn(LD_DIR, "SR: Unable to parse current SRV from %s", who_buf);
  }

  rs_area = memarea_new();
  rs_tokens = smartlist_new();
  ns->routerstatus_list = smartlist_new();
  {
    entry_context_t ctx;
    std::optional<known_flags_index_t> flags;
    if (ns->type != NS_TYPE_CONSENSUS)
      ctx.flags = &flags.emplace(ns->known_flags);
    cursor = end_of_header;
    while (cursor[0] == 'r' && cursor[1] == ' ') {
      const char *entry_end = find_entry_end_before(cursor, text_end);
      if (ns->type != NS_TYPE_CONSENSUS) {
        auto *rs = zub_new_zero<vote_routerstatus_t>();
        if (parse_entry_to(rs_area, &cursor, entry_end, text_end, rs_tokens, ns, rs, 0,
                           FLAV_NS, ctx))
          smartlist_add(ns->routerstatus_list, rs);
        else
          vote_routerstatus_free(rs);
      } else {
        routerstatus_t *rs =
            parse_entry_to(rs_area, &cursor, entry_end, text_end, rs_tokens, nullptr, nullptr,
                           ns->consensus_method, ns->flavor, ctx);
        if (rs)
          smartlist_add(ns->routerstatus_list, rs);
      }
    }
  }
  for (int i = 1; i < smartlist_len(ns->routerstatus_list); ++i) {
    // Either record begins with its routerstatus_t.
    const auto *a = static_cast<const routerstatus_t *>(smartlist_get(ns->routerstatus_list, i - 1));
    const auto *b = static_cast<const routerstatus_t *>(smartlist_get(ns->routerstatus_list, i));
    if (memcmp(a->identity_digest, b->identity_digest, DIGEST_LEN) >= 0) {
      log_warn(LD_DIR, "Networkstatus entries not sorted by identity digest");
      goto err;
    }
  }
  if (ns->type != NS_TYPE_CONSENSUS) {
    digest256map_t *ed_ids = digest256map_new();
    bool unique = true;
    SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, vote_routerstatus_t *, vrs) {
      if (!vrs->has_ed25519_listing || zub_mem_is_zero(vrs->ed25519_id, 32))
        continue;
      if (digest256map_get(ed_ids, vrs->ed25519_id)) {
        unique = false;
        break;
      }
      digest256map_set(ed_ids, vrs->ed25519_id, vrs);
    } SMARTLIST_FOREACH_END(vrs);
    digest256map_free(ed_ids, nullptr);
    if (!unique) {
      log_warn(LD_DIR, "Vote networkstatus ed25519 identities were not unique");
      goto err;
    }
  }

  {
    const char *next = static_cast<const char *>(
        zub_memstr(cursor, size_t(text_end - cursor), "\nnetwork-status-version "));
    footer_end = next ? next + 1 : text_end;
  }
  footer_tokens = smartlist_new();
  if (tokenize_string(area, cursor, footer_end, footer_tokens,
                      networkstatus_vote_footer_token_table, 0)) {
    log_warn(LD_DIR, "Error tokenizing network-status vote footer.");
    goto err;
  }
  if (smartlist_len(footer_tokens) == 0) {
    log_warn(LD_DIR, "No signatures on networkstatus document.");
    goto err;
  }
  if (!parse_footer_signatures(ns, footer_tokens))
    goto err;

  if (eos_out)
    *eos_out = footer_end;
  goto done;

err:
  dump_desc(s, "v3 networkstatus");
  networkstatus_vote_free(ns);
done:
  clear_tokens(tokens);
  smartlist_free(tokens);
  if (rs_tokens) {
    clear_tokens(rs_tokens);
    smartlist_free(rs_tokens);
  }
  if (footer_tokens) {
    clear_tokens(footer_tokens);
    smartlist_free(footer_tokens);
  }
  memarea_drop_all(area);
  memarea_drop_all(rs_area);
  return ns;
}
