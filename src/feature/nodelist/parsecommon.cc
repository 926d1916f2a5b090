#include "feature/nodelist/parsecommon.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZUB_TOKENIZE_AVX2 1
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

// The two INTEGERs of a PKCS#1 RSAPublicKey in the one DER form the crypto
// library writes, byte for byte: definite minimal lengths, positive minimal
// integers, nothing after the SEQUENCE. False for anything else, which is
// left to the library to read or refuse.
struct rsa_der_parts_t {
  const uint8_t *n, *e;  // magnitudes, without a leading 0 octet
  size_t n_len, e_len;
};

bool der_length(const uint8_t *&p, const uint8_t *end, size_t *len)
{
  if (p == end)
    return false;
  const uint8_t first = *p++;
  if (first < 0x80) {
    *len = first;
    return true;
  }
  const unsigned n = first & 0x7f;
  if (n == 0 || n > 2 || size_t(end - p) < n || p[0] == 0)
    return false;
  size_t v = 0;
  for (unsigned i = 0; i < n; ++i)
    v = v << 8 | *p++;
  if (v < 0x80)
    return false;  // the short form was due
  *len = v;
  return true;
}

bool der_positive_integer(const uint8_t *&p, const uint8_t *end, const uint8_t **mag,
                          size_t *mag_len)
{
  size_t len;
  if (p == end || *p++ != 0x02 || !der_length(p, end, &len) || len == 0 ||
      size_t(end - p) < len)
    return false;
  const uint8_t *c = p;
  p += len;
  if (c[0] & 0x80)
    return false;  // negative
  if (c[0] == 0) {
    if (len == 1 || !(c[1] & 0x80))
      return false;  // zero, or a needless 0 octet
    ++c;
    --len;
  }
  *mag = c;
  *mag_len = len;
  return true;
}

bool rsa_public_der_parts(const uint8_t *der, size_t len, rsa_der_parts_t *out)
{
  const uint8_t *p = der, *end = der + len;
  size_t body;
  if (p == end || *p++ != 0x30 || !der_length(p, end, &body) || size_t(end - p) != body)
    return false;
  return der_positive_integer(p, end, &out->n, &out->n_len) &&
         der_positive_integer(p, end, &out->e, &out->e_len) && p == end;
}

// Reads an "RSA PUBLIC KEY" block as its DER bytes where it has the plain
// form (see above) and its body is what the PEM reader would decode; false
// otherwise, and the block goes to the library as usual.
bool keep_public_key_der(memarea_t *area, directory_token_t *tok, const char *body,
                         const char *end_mark)
{
  // The PEM reader decodes up to the newline before the end line.
  if (end_mark == body || end_mark[-1] != '\n')
    return false;
  const size_t body_len = size_t(end_mark - body);
  char *der = static_cast<char *>(memarea_alloc(area, body_len + 1));
  const int n = base64_decode(der, body_len + 1, body, body_len - 1);
  rsa_der_parts_t parts;
  if (n <= 0 || !rsa_public_der_parts(reinterpret_cast<const uint8_t *>(der), size_t(n), &parts))
    return false;
  int top = 0;
  for (uint8_t b = parts.n[0]; b; b >>= 1)
    ++top;
  tok->key_der = der;
  tok->key_der_len = size_t(n);
  tok->key_der_bits = int((parts.n_len - 1) * 8) + top;
  return true;
}

// Applies the row's object rule; null when it passes, else the failure. A
// key kept as DER is a public key.
directory_token_t *check_object_rule(memarea_t *area, const directory_token_t *tok,
                                     obj_syntax os, const char *kwd)
{
  const bool has_key = tok->key || tok->key_der;
  switch (os) {
    case NO_OBJ:
      if (tok->object_body)
        return error_token(area, "Unexpected object for %s", kwd);
      if (has_key)
        return error_token(area, "Unexpected public key for %s", kwd);
      return nullptr;
    case NEED_OBJ:
      if (!tok->object_body)
        return error_token(area, "Missing object for %s", kwd);
      return nullptr;
    case NEED_KEY_1024:
    case NEED_SKEY_1024: {
      if (!has_key)
        return error_token(area, "Missing public key for %s", kwd);
      const int bits = tok->key ? crypto_pk_num_bits(tok->key) : tok->key_der_bits;
      if (bits != 1024)
        return error_token(area, "Wrong size on key for %s: %d bits", kwd, bits);
    }
      [[fallthrough]];
    case NEED_KEY: {
      if (!has_key)
        return error_token(area, "Missing public key for %s", kwd);
      const bool is_private = tok->key && crypto_pk_key_is_private(tok->key);
      if (os == NEED_SKEY_1024) {
        if (!is_private)
          return error_token(area, "Public key given for %s, which wants a private key", kwd);
      } else if (is_private) {
        return error_token(area, "Private key given for %s, which wants a public key", kwd);
      }
      return nullptr;
    }
    case OBJ_OK:
      return nullptr;
  }
  return nullptr;
}

// Lines up to this long are read with the byte-class masks below, in one
// pass; longer ones (rare: long parameter and family lines) byte by byte.
constexpr size_t MASKED_LINE_MAX = 1024;
constexpr size_t MASK_WORDS = MASKED_LINE_MAX / 64;

// The byte classes of 64 bytes of text, a bit per byte: `stop` a blank or
// '#' (the bytes that end a word), `hash` '#', `nl` a newline, `zero` a NUL.
struct block_masks_t {
  uint64_t stop, hash, nl, zero;
};

#if defined(__SSE2__)
inline void classify_16(const char *p, unsigned k, block_masks_t *b)
{
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i h = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
  // Tab (9) and CR (13) are the two bytes that OR 4 makes 13.
  const __m128i st = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('\r'))),
      h);
  b->stop |= uint64_t(unsigned(_mm_movemask_epi8(st))) << k;
  b->hash |= uint64_t(unsigned(_mm_movemask_epi8(h))) << k;
  b->nl |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))) << k;
  b->zero |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())))) << k;
}
#endif

// The classes of the 64 bytes at p, all readable.
inline block_masks_t classify_64(const char *p)
{
  block_masks_t b{};
#if defined(__SSE2__)
  for (unsigned k = 0; k < 64; k += 16)
    classify_16(p + k, k, &b);
#else
  for (unsigned k = 0; k < 64; ++k) {
    const uint8_t c = cclass(p[k]);
    const uint64_t bit = uint64_t(1) << k;
    if (c & (CC_BLANK | CC_HASH))
      b.stop |= bit;
    if (c & CC_HASH)
      b.hash |= bit;
    if (c & CC_NL)
      b.nl |= bit;
    if (c & CC_NUL)
      b.zero |= bit;
  }
#endif
  return b;
}

// The classes of the n (at most 64) bytes at p, reading nothing past them;
// the bits past n are clear.
inline block_masks_t classify_upto_64(const char *p, size_t n)
{
  if (n == 64)
    return classify_64(p);
  alignas(16) char tail[64] = {};
  memcpy(tail, p, n);
  block_masks_t b = classify_64(tail);
  b.zero &= n ? ~uint64_t(0) >> (64 - n) : 0;
  return b;
}

// One line (without its newline) in byte-class words: bit `off + i` of
// the words from `stop` and `hash` stands for byte i of the line; bits past
// the line may be set and are ignored. `nul` is set when the line holds a
// NUL, which a document never does but a caller's text may.
struct line_masks_t {
  const uint64_t *stop;
  const uint64_t *hash;
  size_t off;
  size_t len;
  bool nul;
};

// Room for the words of one line read on its own.
struct line_words_t {
  uint64_t stop[MASK_WORDS];
  uint64_t hash[MASK_WORDS];
};

// Classifies the line at s, up to its newline or to eos, finding its end on
// the way. False (nothing classified) when it is longer than
// MASKED_LINE_MAX. Reads nothing at or past eos.
bool classify_line(const char *s, const char *eos, line_words_t *words, line_masks_t *m)
{
  const size_t avail = size_t(eos - s);
  const size_t limit = std::min(avail, MASKED_LINE_MAX);
  *m = line_masks_t{words->stop, words->hash, 0, 0, false};
  bool nul = false;
  for (size_t w = 0; w * 64 < limit; ++w) {
    const size_t base = w * 64;
    const size_t n = std::min<size_t>(64, limit - base);
    block_masks_t b = classify_upto_64(s + base, n);
    uint64_t keep = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    const uint64_t nl = b.nl & keep;
    if (nl)
      keep = (nl & -nl) - 1;  // the bytes before the newline
    words->stop[w] = b.stop & keep;
    words->hash[w] = b.hash & keep;
    nul |= (b.zero & keep) != 0;
    if (nl) {
      m->len = base + unsigned(__builtin_ctzll(nl));
      m->nul = nul;
      return true;
    }
  }
  if (limit < avail)
    return false;
  m->len = avail;
  m->nul = nul;
  return true;
}

// Classifies n whole blocks of 64 bytes from p into the four arrays, and
// writes their cut copy to `cut`: each blank, '#' and newline made a NUL,
// so that in the copy a word of a line ends where its NUL belongs.
void classify_blocks_sse(const char *p, size_t n, uint64_t *stop, uint64_t *hash, uint64_t *nl,
                         uint64_t *zero, char *cut)
{
  for (size_t i = 0; i < n; ++i) {
    const block_masks_t m = classify_64(p + i * 64);
    stop[i] = m.stop;
    hash[i] = m.hash;
    nl[i] = m.nl;
    zero[i] = m.zero;
#if defined(__SSE2__)
    for (unsigned k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i * 64 + k));
      const __m128i st = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                       _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('\r'))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('#')),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(cut + i * 64 + k), _mm_andnot_si128(st, v));
    }
#else
    for (size_t k = i * 64; k < i * 64 + 64; ++k)
      cut[k] = (cclass(p[k]) & (CC_BLANK | CC_HASH | CC_NL)) ? '\0' : p[k];
#endif
  }
}

#if defined(ZUB_TOKENIZE_AVX2)
// The same, 32 bytes to a step, where the processor has AVX2.
__attribute__((target("avx2"))) void classify_blocks_avx2(const char *p, size_t n,
                                                          uint64_t *stop, uint64_t *hash,
                                                          uint64_t *nl, uint64_t *zero,
                                                          char *cut)
{
  const __m256i sp = _mm256_set1_epi8(' '), four = _mm256_set1_epi8(4),
                cr = _mm256_set1_epi8('\r'), hs = _mm256_set1_epi8('#'),
                lf = _mm256_set1_epi8('\n'), nil = _mm256_setzero_si256();
  for (size_t i = 0; i < n; ++i) {
    uint64_t st = 0, h = 0, l = 0, z = 0;
    for (unsigned half = 0; half < 64; half += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i * 64 + half));
      const __m256i hv = _mm256_cmpeq_epi8(v, hs);
      const __m256i sv = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(v, sp),
                          _mm256_cmpeq_epi8(_mm256_or_si256(v, four), cr)),
          hv);
      const __m256i lv = _mm256_cmpeq_epi8(v, lf);
      st |= uint64_t(uint32_t(_mm256_movemask_epi8(sv))) << half;
      h |= uint64_t(uint32_t(_mm256_movemask_epi8(hv))) << half;
      l |= uint64_t(uint32_t(_mm256_movemask_epi8(lv))) << half;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(cut + i * 64 + half),
                          _mm256_andnot_si256(_mm256_or_si256(sv, lv), v));
      z |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, nil)))) << half;
    }
    stop[i] = st;
    hash[i] = h;
    nl[i] = l;
    zero[i] = z;
  }
}
#endif

using classify_blocks_fn = void (*)(const char *, size_t, uint64_t *, uint64_t *, uint64_t *,
                                    uint64_t *, char *);

classify_blocks_fn pick_classify_blocks()
{
#if defined(ZUB_TOKENIZE_AVX2)
  __builtin_cpu_init();  // this runs among the static constructors
  if (__builtin_cpu_supports("avx2"))
    return classify_blocks_avx2;
#endif
  return classify_blocks_sse;
}

const classify_blocks_fn classify_blocks = pick_classify_blocks();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
const bool has_popcnt = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

// The lowest set bit of v, which is not 0, as a full-width offset: the
// builtin's int costs a sign extension per word of a line, and the
// instruction reads as the older bit scan where the processor lacks it,
// with the same result for a nonzero v.
inline size_t low_bit(uint64_t v)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  uint64_t n;
  __asm__("tzcntq %1, %0" : "=r"(n) : "rm"(v) : "cc");
  return size_t(n);
#else
  return size_t(__builtin_ctzll(v));
#endif
}

// Set bits of v, without the library call that the builtin becomes on a
// baseline x86-64 target: the instruction where the processor has it.
inline int count_bits(uint64_t v)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (has_popcnt) {
    uint64_t n;
    __asm__("popcntq %1, %0" : "=r"(n) : "rm"(v) : "cc");
    return int(n);
  }
#endif
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return int((v * 0x0101010101010101ull) >> 56);
}

// The byte classes of a whole text, 64 bytes to a word from its start,
// over a window that slides along as lines are read: each byte is
// classified once, where a line read on its own classifies the bytes after
// its newline too. On the way, the text is copied to `cut` cut as
// classify_blocks_sse cuts it (the byte at its end a NUL), block by block
// as they are classified: the words of a usual line lie there, cut out in
// place. Beside the classes, each word of the window has where words start
// (a byte that is no separator after one that is, the text's start counting
// as after one) and where separators (blanks, '#', newlines) lie, so that a
// usual line is read from these words in place, with no copy of its own.
class text_masks_t {
 public:
  text_masks_t(const char *start, const char *eos, char *cut)
      : start_(start),
        cut_(cut),
        blocks_((size_t(eos - start) + 63) / 64),
        len_(size_t(eos - start))
  {
    cut_[len_] = '\0';
  }

  const char *start() const { return start_; }
  char *cut() const { return cut_; }

  // The end (its newline, or the text's end) of the line at offset pos, a
  // byte that is no blank, newline or '#', when the line has the shape of
  // nearly every line of a document: no '#', no NUL, at most
  // MASKED_LINE_MAX bytes. Else 0, and the line is read the general way.
  // The window then holds the whole line: the readers below may be used on
  // it.
  [[gnu::always_inline]] size_t usual_line(size_t pos)
  {
    const size_t avail = len_ - pos;
    const size_t limit = std::min(avail, MASKED_LINE_MAX);
    if (limit == 0)
      return 0;
    const size_t b0 = pos / 64;
    if (b0 < first_ || (pos + limit - 1) / 64 >= first_ + count_)
      slide_to(b0);
    size_t end = pos + avail;
    size_t i = b0 - first_;
    if (const uint64_t v = nl_[i] >> (pos % 64)) {
      end = pos + low_bit(v);
    } else {
      const size_t last = pos + limit;
      for (size_t at = b0 * 64 + 64; at < last; at += 64) {
        if (const uint64_t w = nl_[++i]) {
          end = at + low_bit(w);
          break;
        }
      }
    }
    if (end - pos >= limit) {
      if (limit < avail)
        return 0;  // too long, as line_at finds it
      end = pos + avail;
    }
    if (end == pos || (!clean_ && (in_range(hash_, pos, end) || in_range(zero_, pos, end))))
      return 0;
    return end;
  }

  // The first word start, or separator, at or after `from` and before
  // `limit`, else limit; [from, limit) lies in the window.
  size_t next_start(size_t from, size_t limit) const { return next_in(starts_, from, limit); }
  size_t next_sep(size_t from, size_t limit) const { return next_in(sep_, from, limit); }

  // The number of word starts in [from, limit), which lies in the window.
  int count_starts(size_t from, size_t limit) const
  {
    if (from >= limit)
      return 0;
    size_t i = from / 64 - first_;
    const size_t j = (limit - 1) / 64 - first_;
    const uint64_t hi = ~uint64_t(0) >> (63 - (limit - 1) % 64);
    uint64_t v = starts_[i] & (~uint64_t(0) << (from % 64));
    int n = 0;
    for (; i < j; v = starts_[++i])
      n += count_bits(v);
    return n + count_bits(v & hi);
  }

  // Points args at the words of the cut copy that start in [from, limit),
  // in order.
  void put_starts(size_t from, size_t limit, char **args) const
  {
    // A local copy: the stores through args could otherwise be cut_ itself.
    char *const cut = cut_;
    for_each_word(starts_, from, limit, [&](size_t base, uint64_t v) {
      char *const word = cut + base;
      for (; v; v &= v - 1)
        *args++ = word + low_bit(v);
    });
  }

  // Puts the blanks of the cut copy's [from, limit) back, which lies in the
  // window and holds no newline: that stretch reads as in the text.
  void uncut(size_t from, size_t limit) const
  {
    for_each_word(stop_, from, limit, [&](size_t base, uint64_t v) {
      for (; v; v &= v - 1) {
        const size_t at = base + low_bit(v);
        cut_[at] = start_[at];
      }
    });
  }

  // Where the next item after a line that ends at `end` begins, as
  // skip_space_eos finds it.
  const char *next_item(size_t end) const
  {
    // Mostly the next line's keyword.
    if (end + 1 < len_ && !(cclass(start_[end + 1]) & (CC_BLANK | CC_NL | CC_HASH | CC_NUL)))
      return start_ + end + 1;
    if (clean_ && end < len_) {
      const size_t window_end = std::min(len_, (first_ + count_) * 64);
      const size_t at = next_in(starts_, end, window_end);
      if (at < window_end)
        return start_ + at;
    }
    return skip_space_eos(start_ + end, start_ + len_);
  }

  // As classify_line for the line at s, which lies within the text.
  bool line_at(const char *s, line_masks_t *m)
  {
    const size_t pos = size_t(s - start_);
    const size_t avail = len_ - pos;
    const size_t limit = std::min(avail, MASKED_LINE_MAX);
    if (limit == 0) {
      static const uint64_t none[1] = {};
      *m = line_masks_t{none, none, 0, 0, false};
      return true;
    }
    const size_t b0 = pos / 64, off = pos % 64;
    if (b0 < first_ || (pos + limit - 1) / 64 >= first_ + count_)
      slide_to(b0);
    const size_t i0 = b0 - first_;
    *m = line_masks_t{stop_ + i0, hash_ + i0, off, 0, false};
    size_t len = avail;
    for (size_t at = 0; at < limit;) {
      const size_t bit = off + at;
      const uint64_t v = nl_[i0 + bit / 64] >> (bit % 64);
      if (v) {
        len = at + size_t(__builtin_ctzll(v));
        break;
      }
      at += 64 - bit % 64;
    }
    if (len >= limit) {
      if (limit < avail)
        return false;
      len = avail;
    }
    m->len = len;
    for (size_t at = 0; at < len && any_zero_;) {
      const size_t bit = off + at;
      uint64_t v = zero_[i0 + bit / 64] >> (bit % 64);
      if (len - at < 64)
        v &= (uint64_t(1) << (len - at)) - 1;
      if (v) {
        m->nul = true;
        break;
      }
      at += 64 - bit % 64;
    }
    return true;
  }

 private:
  // A window holds a longest masked line from anywhere in its first 64
  // words.
  static constexpr size_t WINDOW = 64 + MASK_WORDS + 1;

  // Makes block b the window's first, keeping what is held from b on.
  void slide_to(size_t b)
  {
    size_t kept = 0;
    if (b >= first_ && b < first_ + count_) {
      kept = first_ + count_ - b;
      const size_t from = b - first_;
      memmove(stop_, stop_ + from, kept * sizeof(uint64_t));
      memmove(hash_, hash_ + from, kept * sizeof(uint64_t));
      memmove(nl_, nl_ + from, kept * sizeof(uint64_t));
      memmove(zero_, zero_ + from, kept * sizeof(uint64_t));
      memmove(sep_, sep_ + from, kept * sizeof(uint64_t));
      memmove(starts_, starts_ + from, kept * sizeof(uint64_t));
    }
    first_ = b;
    count_ = std::min(WINDOW, blocks_ - b);
    // Whole blocks at once; the text's last, partial block alone.
    size_t whole = count_;
    if (b + count_ == blocks_ && len_ % 64)
      --whole;
    if (whole > kept)
      classify_blocks(start_ + (b + kept) * 64, whole - kept, stop_ + kept, hash_ + kept,
                      nl_ + kept, zero_ + kept, cut_ + (b + kept) * 64);
    for (size_t i = std::max(whole, kept); i < count_; ++i) {
      // Through a block of its own, as a whole one: a short text (a
      // consensus entry is a few hundred bytes) is often mostly its tail.
      const size_t at = (b + i) * 64, n = len_ - at;
      alignas(64) char tail[64] = {}, tail_cut[64];
      memcpy(tail, start_ + at, n);
      classify_blocks(tail, 1, stop_ + i, hash_ + i, nl_ + i, zero_ + i, tail_cut);
      zero_[i] &= ~uint64_t(0) >> (64 - n);
      memcpy(cut_ + at, tail_cut, n);
    }
    // A word starts after a separator, or at the text's start.
    uint64_t carry = kept ? sep_[kept - 1] >> 63
                          : (b == 0 || (cclass(start_[b * 64 - 1]) & (CC_BLANK | CC_NL | CC_HASH)));
    for (size_t i = kept; i < count_; ++i) {
      const uint64_t sep = stop_[i] | nl_[i];
      sep_[i] = sep;
      starts_[i] = ~sep & ((sep << 1) | carry);
      carry = sep >> 63;
    }
    uint64_t zero_seen = 0, hash_seen = 0;
    for (size_t i = 0; i < count_; ++i) {
      zero_seen |= zero_[i];
      hash_seen |= hash_[i];
    }
    any_zero_ = zero_seen != 0;
    clean_ = (zero_seen | hash_seen) == 0;
  }

  // The first set bit of `words` at or after `from` and before `limit`,
  // else limit; [from, limit) lies in the window.
  [[gnu::always_inline]] size_t next_in(const uint64_t *words, size_t from, size_t limit) const
  {
    if (from >= limit)
      return limit;
    size_t i = from / 64 - first_;
    if (const uint64_t v = words[i] >> (from % 64))
      return std::min(limit, from + low_bit(v));
    for (size_t at = (from | 63) + 1; at < limit; at += 64)
      if (const uint64_t v = words[++i])
        return std::min(limit, at + low_bit(v));
    return limit;
  }

  // Calls f with the offset of each word of `words` that [from, limit)
  // covers, in order, and the word's bits that lie in it; the stretch lies
  // in the window.
  template <class F>
  [[gnu::always_inline]] void for_each_word(const uint64_t *words, size_t from, size_t limit,
                                            F f) const
  {
    if (from >= limit)
      return;
    size_t i = from / 64 - first_;
    const size_t j = (limit - 1) / 64 - first_;
    const uint64_t hi = ~uint64_t(0) >> (63 - (limit - 1) % 64);
    uint64_t v = words[i] & (~uint64_t(0) << (from % 64));
    for (;; v = words[++i]) {
      if (i == j)
        v &= hi;
      f((first_ + i) * 64, v);
      if (i == j)
        return;
    }
  }

  // Whether `words` has a bit in [from, limit), which lies in the window.
  bool in_range(const uint64_t *words, size_t from, size_t limit) const
  {
    return next_in(words, from, limit) != limit;
  }

  const char *start_;
  char *cut_;
  size_t blocks_, len_;
  size_t first_ = 0, count_ = 0;
  bool any_zero_ = false;
  bool clean_ = false;  // the window holds no '#' and no NUL
  uint64_t stop_[WINDOW], hash_[WINDOW], nl_[WINDOW], zero_[WINDOW];
  uint64_t sep_[WINDOW], starts_[WINDOW];
};

// The 64 mask bits of the line from its byte `at` on; zero past the line's
// words (bits past its end within them may be set).
inline uint64_t line_bits(const uint64_t *words, const line_masks_t &m, size_t at)
{
  const size_t b = m.off + at, w = b / 64, sh = b % 64, n = (m.off + m.len + 63) / 64;
  if (w >= n)
    return 0;
  uint64_t v = words[w] >> sh;
  if (sh && w + 1 < n)
    v |= words[w + 1] << (64 - sh);
  return v;
}

// The first position at or after `at` whose stop bit is set, else len.
inline size_t next_stop(const line_masks_t &m, size_t at)
{
  while (at < m.len) {
    const size_t b = m.off + at;
    const uint64_t v = m.stop[b / 64] >> (b % 64);
    if (v)
      return std::min(m.len, at + size_t(__builtin_ctzll(v)));
    at += 64 - b % 64;
  }
  return m.len;
}

// The first position at or after `at` that is not a blank (space, tab,
// CR: a stop byte other than '#'), else len.
inline size_t skip_blank_bits(const line_masks_t &m, size_t at)
{
  while (at < m.len) {
    const size_t b = m.off + at, w = b / 64;
    const uint64_t not_blank = ~(m.stop[w] & ~m.hash[w]) >> (b % 64);
    if (not_blank)
      return std::min(m.len, at + size_t(__builtin_ctzll(not_blank)));
    at += 64 - b % 64;
  }
  return m.len;
}

// Where the words of the line's bytes [a, len) start, as the split a byte
// at a time finds them (the bytes hold no newline or NUL): a word starts
// after a stop byte and ends at the next one, which becomes its NUL; a '#'
// right after a stop byte begins a comment that ends the text; the last
// word may run to the end. Bit i of the masks stands for byte a + i.
struct word_masks_t {
  uint64_t starts[MASK_WORDS];
  size_t words;
};

// The number of words, or -1 past MAX_ARGS.
[[gnu::always_inline]] inline int split_masked(const line_masks_t &m, size_t a, word_masks_t *out)
{
  const size_t len = m.len - a;
  int n = 0;
  uint64_t carry = 1;  // the first word starts at 0 even when it is empty
  size_t w = 0;
  for (size_t c = 0; c < len; c += 64, ++w) {
    const uint64_t stop = line_bits(m.stop, m, a + c);
    const uint64_t hash = line_bits(m.hash, m, a + c);
    const uint64_t valid = len - c >= 64 ? ~uint64_t(0) : (uint64_t(1) << (len - c)) - 1;
    const uint64_t after_stop = (stop << 1) | carry;
    uint64_t limit = valid;
    uint64_t comment = hash & after_stop & valid;
    if (c == 0)
      comment &= ~uint64_t(1);  // a '#' at 0 only ends an empty first word
    if (comment)
      limit &= (comment & -comment) - 1;
    uint64_t starts = ~stop & after_stop & limit;
    if (c == 0 && (stop & 1))
      starts |= 1;
    out->starts[w] = starts;
    n += count_bits(starts);
    if (n > MAX_ARGS)
      return -1;
    if (comment) {
      ++w;
      break;
    }
    carry = stop >> 63;
  }
  out->words = w;
  return n;
}

// The row of `table` whose text is [kw, kw + kwlen), or its end row:
// compared row after row.
const token_rule_t *match_keyword_linear(const token_rule_t *table, const char *kw, size_t kwlen)
{
  int i;
  for (i = 0; table[i].t; ++i) {
    // Keywords are a few bytes: an inline compare beats a call per row. The
    // word holds no NUL, so a shorter row text stops the loop at its NUL.
    const char *t = table[i].t;
    if (!kwlen || t[0] != kw[0])
      continue;
    size_t k = 1;
    while (k < kwlen && t[k] == kw[k])
      ++k;
    if (k == kwlen && t[k] == '\0')
      break;
  }
  return &table[i];
}

// The rows of a grammar table by the first byte of their text, so that a
// keyword meets only the rows it could match, still in table order. Made
// for each tokenized text (a table may be any caller's array).
constexpr size_t MAX_INDEXED_ROWS = 128;

struct table_index_t {
  const token_rule_t *table;
  uint8_t n_rows;
  uint8_t first[256];              // first row whose text starts with the byte, or n_rows
  uint8_t next[MAX_INDEXED_ROWS];  // the next row with the same first byte, or n_rows
  uint8_t len[MAX_INDEXED_ROWS];   // the row text's length, 255 for 255 or more
};

// False for a table too long to index.
bool make_index(const token_rule_t *table, table_index_t *ix)
{
  size_t n = 0;
  while (table[n].t)
    if (++n >= MAX_INDEXED_ROWS)
      return false;
  ix->table = table;
  ix->n_rows = uint8_t(n);
  memset(ix->first, int(n), sizeof(ix->first));
  for (size_t i = n; i-- > 0;) {
    const uint8_t c = uint8_t(table[i].t[0]);
    ix->next[i] = ix->first[c];
    ix->first[c] = uint8_t(i);
    size_t len = 1;  // keywords are a few bytes: no call per row
    while (len < 255 && table[i].t[len])
      ++len;
    ix->len[i] = uint8_t(len);
  }
  return true;
}

// As match_keyword_linear, through the table's index when there is one.
[[gnu::always_inline]] inline const token_rule_t *match_keyword(const token_rule_t *table, const table_index_t *ix,
                                  const char *kw, size_t kwlen)
{
  if (!ix)
    return match_keyword_linear(table, kw, kwlen);
  if (!kwlen)
    return &table[ix->n_rows];
  const uint8_t want = uint8_t(std::min<size_t>(kwlen, 255));
  for (unsigned i = ix->first[uint8_t(kw[0])]; i != ix->n_rows; i = ix->next[i]) {
    if (ix->len[i] != want)
      continue;
    const char *t = table[i].t;
    size_t k = 1;
    while (k < kwlen && t[k] == kw[k])
      ++k;
    if (k == kwlen && t[k] == '\0')
      return &table[i];
  }
  return &table[ix->n_rows];
}

// The 16 bytes at p with each stop byte (blank or '#') made a NUL.
#if defined(__SSE2__)
inline __m128i cut_16(__m128i v)
{
  const __m128i st = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('\r'))),
      _mm_cmpeq_epi8(v, _mm_set1_epi8('#')));
  return _mm_andnot_si128(st, v);
}
#endif

// Copies [text, text + len) to mem with every stop byte made a NUL, which
// ends each word where a split puts its NUL (the other stop bytes lie
// between words or in a trailing comment, outside every word). Reads
// nothing at or past `readable` (at or past text + len); writes
// (len | 15) + 1 bytes, the last ones unspecified.
inline void copy_cut_words(char *mem, const char *text, size_t len, const char *readable)
{
#if defined(__SSE2__)
  for (size_t i = 0; i < len; i += 16) {
    __m128i v;
    const size_t left = size_t(readable - (text + i));
    if (left >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
    } else {
      alignas(16) char tail[16] = {};
      memcpy(tail, text + i, left);
      v = _mm_load_si128(reinterpret_cast<const __m128i *>(tail));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(mem + i), cut_16(v));
  }
#else
  for (size_t i = 0; i < len; ++i)
    mem[i] = (cclass(text[i]) & (CC_BLANK | CC_HASH)) ? '\0' : text[i];
#endif
}

// One arena block of `head` bytes for the caller, then the pointers to the
// n_args words of `wm`, then a copy of [text, text + len) with a NUL after
// it, in which each word ends in a NUL. Returns the block; *args_out is its
// pointer array. Without `wm`, the one word is the whole text. Bytes of
// [text, readable) may be read past the text.
[[gnu::always_inline]] inline char *block_with_args(memarea_t *area, size_t head, const char *text, size_t len,
                      const char *readable, int n_args, const word_masks_t *wm, char ***args_out)
{
  const size_t ptrs = head + sizeof(char *) * size_t(n_args);
  const size_t room = (len | 15) + 1;
  char *block = static_cast<char *>(memarea_alloc(area, ptrs + room));
  auto **args = reinterpret_cast<char **>(block + head);
  char *mem = block + ptrs;
  if (wm) {
    char **arg = args;
    for (size_t w = 0; w < wm->words; ++w) {
      char *base = mem + w * 64;
      for (uint64_t b = wm->starts[w]; b; b &= b - 1)
        *arg++ = base + unsigned(__builtin_ctzll(b));
    }
    copy_cut_words(mem, text, len, readable);
  } else {
    memcpy(mem, text, len);
    if (n_args)
      args[0] = mem;
  }
  mem[len] = '\0';
  *args_out = args;
  return block;
}

// A new token (zeroed but for what it is given) holding its arguments cut
// out of [text, text + len) as above: one arena request per token.
directory_token_t *token_with_args(memarea_t *area, directory_keyword tp, const char *text,
                                   size_t len, const char *readable, int n_args,
                                   const word_masks_t *wm)
{
  char **args;
  auto *tok = reinterpret_cast<directory_token_t *>(
      block_with_args(area, sizeof(directory_token_t), text, len, readable, n_args, wm, &args));
  *tok = directory_token_t{};
  tok->tp = tp;
  tok->n_args = n_args;
  tok->args = args;
  return tok;
}

// The keyword line of an item read through its masks: [s, s + m.len) is the
// line without its newline, holding no NUL. The token, or its failure.
directory_token_t *read_masked_line(memarea_t *area, const char *s, const char *eos,
                                    const line_masks_t &m, const token_rule_t *table,
                                    const table_index_t *ix, obj_syntax *os, const char **kwd)
{
  size_t kw = 0, kw_end = next_stop(m, 0);
  if (kw_end == 3 && memcmp(s, "opt", 3) == 0) {
    kw = skip_blank_bits(m, kw_end);
    kw_end = next_stop(m, kw);
  } else if (s == eos) {
    return error_token(area, "%s", "Unexpected EOF");
  }
  const token_rule_t *rule = match_keyword(table, ix, s + kw, kw_end - kw);
  if (!rule->t) {
    // Unrecognised: the rest of the line, from its keyword on.
    *os = OBJ_OK;
    *kwd = nullptr;
    return token_with_args(area, (kw < m.len && s[kw] == '@') ? A_UNKNOWN_ : K_OPT, s + kw,
                           m.len - kw, eos, 1, nullptr);
  }
  *os = rule->os;
  *kwd = rule->t;
  const size_t a = skip_blank_bits(m, kw_end);
  directory_token_t *tok;
  if (rule->concat_args) {
    // The rest of the line, trailing blanks included, possibly empty.
    tok = token_with_args(area, rule->v, s + a, m.len - a, eos, 1, nullptr);
  } else {
    word_masks_t wm;
    const int n = split_masked(m, a, &wm);
    if (n < 0)
      return error_token(area, "Far too many arguments to %s", rule->t);
    tok = token_with_args(area, rule->v, s + a, m.len - a, eos, n, &wm);
  }
  if (tok->n_args < rule->min_args)
    return error_token(area, "Too few arguments to %s", rule->t);
  if (tok->n_args > rule->max_args)
    return error_token(area, "Too many arguments to %s", rule->t);
  return tok;
}

// The keyword line of an item read a byte at a time: any length, and a
// newline or NUL inside is read as it always was (words stop there).
directory_token_t *read_plain_line(memarea_t *area, const char *s, const char *line_end,
                                   const char *eos, const token_rule_t *table,
                                   const table_index_t *ix, obj_syntax *os, const char **kwd)
{
  auto *tok = static_cast<directory_token_t *>(memarea_alloc_zero(area, sizeof(directory_token_t)));
  const char *next = word_end_eos(s, line_end);
  if (next - s == 3 && memcmp(s, "opt", 3) == 0) {
    s = skip_blank_eos(next, line_end);
    next = word_end_eos(s, line_end);
  } else if (s == eos) {
    return error_token(area, "%s", "Unexpected EOF");
  }
  const token_rule_t *rule = match_keyword(table, ix, s, size_t(next - s));
  if (rule->t) {
    *kwd = rule->t;
    tok->tp = rule->v;
    *os = rule->os;
    s = skip_blank_eos(next, line_end);
    if (rule->concat_args) {
      // The rest of the line, trailing blanks included, possibly empty.
      tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
      tok->args[0] = memarea_strndup(area, s, size_t(line_end - s));
      tok->n_args = 1;
    } else if (get_token_arguments(area, tok, s, line_end) < 0) {
      return error_token(area, "Far too many arguments to %s", rule->t);
    }
    if (tok->n_args < rule->min_args)
      return error_token(area, "Too few arguments to %s", rule->t);
    if (tok->n_args > rule->max_args)
      return error_token(area, "Too many arguments to %s", rule->t);
  } else {
    *os = OBJ_OK;
    *kwd = nullptr;
    tok->tp = (s < line_end && *s == '@') ? A_UNKNOWN_ : K_OPT;
    tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
    tok->args[0] = memarea_strndup(area, s, size_t(line_end - s));
    tok->n_args = 1;
  }
  return tok;
}

// Reads the object after a keyword line, if one follows at *s, into `tok`,
// and moves *s past it; null when that went well, else the failure. With
// `nul_free`, a NUL in the object's body is refused as `*nul_found`.
directory_token_t *read_object(memarea_t *area, directory_token_t *tok, const char **s,
                               const char *eos, bool keep_key_der, bool *nul_found)
{
  if (*s == eos || **s != '-' || !mem_starts_with(*s, eos, "-----BEGIN "))
    return nullptr;
  const char *obj_line_end = static_cast<const char *>(memchr(*s, '\n', size_t(eos - *s)));
  if (!obj_line_end)
    return nullptr;
  const char *begin = *s;
  size_t begin_len = size_t(obj_line_end - begin);
  if (begin_len <= 16 || memchr(begin + 11, '\0', begin_len - 11) ||
      memcmp(obj_line_end - 5, "-----", 5) != 0 || begin_len > MAX_LINE_LENGTH)
    return error_token(area, "%s", "Malformed object: bad begin line");
  size_t type_len = begin_len - 16;
  tok->object_type = static_cast<char *>(memarea_memdup(area, begin + 11, type_len + 1));
  tok->object_type[type_len] = '\0';
  const char *body = obj_line_end + 1;
  // The first "-----END ": an armoured body holds no '-', so a byte search
  // finds it sooner than a string search.
  const char *end_mark = nullptr;
  for (const char *p = body; (p = static_cast<const char *>(memchr(p, '-', size_t(eos - p))));
       ++p) {
    if (size_t(eos - p) < 9)
      break;
    if (!memcmp(p, "-----END ", 9)) {
      end_mark = p;
      break;
    }
  }
  if (!end_mark)
    return error_token(area, "%s", "Malformed object: missing object end line");
  const char *end_line_end =
      static_cast<const char *>(memchr(end_mark, '\n', size_t(eos - end_mark)));
  if (!end_line_end)
    end_line_end = eos;
  size_t end_len = size_t(end_line_end - end_mark);
  if (end_len != begin_len - 2 || memcmp(end_mark + 9, begin + 11, type_len) != 0 ||
      memcmp(end_line_end - 5, "-----", 5) != 0)
    return error_token(area, "Malformed object: mismatched end tag %s", tok->object_type);
  size_t body_len = size_t(end_mark - body);
  if (body_len > MAX_UNPARSED_OBJECT_SIZE)
    return error_token(area, "%s",
                       "Couldn't parse object: missing footer or object much too big.");
  // Decoding may stop short of a NUL (at the padding): look for it here.
  if (nul_found && memchr(body, '\0', body_len)) {
    *nul_found = true;
    return error_token(area, "%s", "internal NUL character.");
  }
  size_t block_len = size_t(end_line_end - begin);
  if (!strcmp(tok->object_type, "RSA PUBLIC KEY")) {
    if (keep_key_der && keep_public_key_der(area, tok, body, end_mark)) {
      *s = end_line_end;
      return nullptr;
    }
    tok->key = crypto_pk_new();
    if (crypto_pk_read_public_key_from_string(tok->key, begin, block_len))
      return error_token(area, "%s", "Couldn't parse public key.");
  } else if (!strcmp(tok->object_type, "RSA PRIVATE KEY")) {
    tok->key = crypto_pk_new();
    if (crypto_pk_read_private_key_from_string(tok->key, begin, ssize_t(block_len)))
      return error_token(area, "%s", "Couldn't parse private key.");
  } else {
    // The decoded bytes are never more than the armoured text.
    char *mem = static_cast<char *>(memarea_alloc(area, body_len + 1));
    int r = base64_decode(mem, body_len + 1, body, body_len);
    if (r < 0)
      return error_token(area, "%s", "Malformed object: bad base64-encoded data");
    tok->object_body = mem;
    tok->object_size = size_t(r);
  }
  *s = end_line_end;
  return nullptr;
}

// What tokenize_string needs of a table beyond its rows: the keyword index
// and, for each keyword the rows check, the slot of its count. Made once
// per table and thread (see prepared_table_of), not once per text: a
// consensus tokenizes each of its thousands of entries on its own.
struct prepared_table_t {
  const token_rule_t *table;
  bool indexed;
  uint8_t n_slots;
  uint8_t slot_of[NIL_ + 1];  // NO_SLOT for a keyword no row checks
  table_index_t index;
  // The rows' texts and keywords when made, to tell a table at an address
  // some other table had from that one.
  const char *row_text[MAX_INDEXED_ROWS];
  directory_keyword row_kw[MAX_INDEXED_ROWS];
  unsigned n_rows;  // rows remembered; a longer table is made afresh
};
constexpr uint8_t NO_SLOT = 0xff;
static_assert(NIL_ < NO_SLOT);

void prepare_table(const token_rule_t *table, prepared_table_t *p)
{
  p->table = table;
  p->indexed = make_index(table, &p->index);
  memset(p->slot_of, NO_SLOT, sizeof(p->slot_of));
  p->n_slots = 0;
  p->n_rows = 0;
  for (unsigned i = 0; table[i].t; ++i) {
    const unsigned k = unsigned(table[i].v);
    if (p->slot_of[k] == NO_SLOT)
      p->slot_of[k] = p->n_slots++;
    if (p->indexed) {
      p->row_text[i] = table[i].t;
      p->row_kw[i] = table[i].v;
      p->n_rows = i + 1;
    }
  }
  if (!p->indexed)
    p->table = nullptr;  // never found again: too long to remember
}

// True when `table` still has the rows `p` was made from.
bool same_rows(const prepared_table_t &p, const token_rule_t *table)
{
  if (p.table != table)
    return false;
  for (unsigned i = 0; i < p.n_rows; ++i)
    if (table[i].t != p.row_text[i] || table[i].v != p.row_kw[i])
      return false;
  return table[p.n_rows].t == nullptr;
}

// The prepared form of `table`, from a small per-thread cache keyed by the
// table's address and checked against its rows (a caller's table on the
// stack may later stand where another was). A row's text must not change
// in place while the table is in use. The result lives until this
// thread's next call.
const prepared_table_t *prepared_table_of(const token_rule_t *table)
{
  constexpr unsigned N_KEPT = 4;
  struct cache_t {
    prepared_table_t kept[N_KEPT];
    unsigned next = 0;
  };
  static thread_local cache_t cache;
  for (prepared_table_t &p : cache.kept)
    if (same_rows(p, table))
      return &p;
  prepared_table_t &p = cache.kept[cache.next];
  cache.next = (cache.next + 1) % N_KEPT;
  prepare_table(table, &p);
  return &p;
}

// How often each keyword that a table's rows check occurs.
class keyword_counts_t {
 public:
  explicit keyword_counts_t(const prepared_table_t *p) : slot_of_(p->slot_of)
  {
    memset(counts_, 0, sizeof(int) * p->n_slots);
  }
  void add(directory_keyword k)
  {
    const uint8_t slot = slot_of_[k];
    if (slot != NO_SLOT)
      ++counts_[slot];
  }
  int of(directory_keyword k) const { return counts_[slot_of_[k]]; }

 private:
  const uint8_t *slot_of_;
  int counts_[NIL_ + 1];  // set for the slots in use only
};

// The rest of an item whose next line begins at `next` (blank and comment
// lines skipped): the object that may start there and the row's object
// rule.
[[gnu::always_inline]] inline directory_token_t *finish_item_at(
    memarea_t *area, directory_token_t *tok, const char **s, const char *next,
    const char *eos, obj_syntax os, const char *kwd, bool keep_key_der, bool *nul_found)
{
  *s = next;
  // Most items have no object, and most rows want none or allow one.
  if ((*s == eos || **s != '-') && (os == NO_OBJ || os == OBJ_OK))
    return tok;
  directory_token_t *fail = read_object(area, tok, s, eos, keep_key_der, nul_found);
  if (!fail && kwd)
    fail = check_object_rule(area, tok, os, kwd);
  if (fail) {
    token_clear(tok);
    return fail;
  }
  return tok;
}

// As finish_item_at for a keyword line that ends at line_end.
[[gnu::always_inline]] inline directory_token_t *finish_item(
    memarea_t *area, directory_token_t *tok, const char **s, const char *line_end,
    const char *eos, obj_syntax os, const char *kwd, bool keep_key_der, bool *nul_found)
{
  return finish_item_at(area, tok, s, skip_space_eos(line_end, eos), eos, os, kwd,
                        keep_key_der, nul_found);
}

// One item at *s, as get_next_token describes. With `nul_found` (the
// tokenizer, which refuses a text with a NUL anywhere), a NUL met on the
// way ends the read: *nul_found is set and the item is a failure.
directory_token_t *read_item(memarea_t *area, const char **s, const char *eos,
                             const token_rule_t *table, const table_index_t *ix,
                             text_masks_t *text, bool keep_key_der, bool *nul_found)
{
  *s = skip_space_eos(*s, eos);
  zub_require(*s <= eos);

  line_words_t words;
  line_masks_t masks;
  const char *line_end;
  bool masked = text ? text->line_at(*s, &masks) : classify_line(*s, eos, &words, &masks);
  if (masked) {
    line_end = *s + masks.len;
  } else {
    line_end = static_cast<const char *>(memchr(*s, '\n', size_t(eos - *s)));
    if (!line_end)
      line_end = eos;
    if (line_end - *s > MAX_LINE_LENGTH)
      return error_token(area, "%s", "Line far too long");
    masks.nul = nul_found && memchr(*s, '\0', size_t(line_end - *s));
  }
  if (nul_found && masks.nul) {
    *nul_found = true;
    return error_token(area, "%s", "internal NUL character.");
  }
  // A NUL in a caller's line is read the plain way, which stops there.
  masked = masked && !masks.nul;

  obj_syntax os = OBJ_OK;
  const char *kwd = nullptr;
  directory_token_t *tok;
  if (masked)
    tok = read_masked_line(area, *s, eos, masks, table, ix, &os, &kwd);
  else
    tok = read_plain_line(area, *s, line_end, eos, table, ix, &os, &kwd);
  if (tok->tp == ERR_)
    return tok;
  return finish_item(area, tok, s, line_end, eos, os, kwd, keep_key_der, nul_found);
}

// Appends tok to the list, without smartlist_add's two calls per token,
// which a document of tens of thousands of lines feels.
inline void append_token(smartlist_t *out, directory_token_t *tok)
{
  if (out->num_used == out->capacity)
    smartlist_ensure_capacity(out, size_t(out->num_used) + 1);
  out->list[out->num_used++] = tok;
}

// The object and object rule of an item read by read_usual_run, out of its
// loop: few items have one.
[[gnu::noinline]] directory_token_t *finish_usual_item(memarea_t *area, directory_token_t *tok,
                                                       const char **s, const char *next,
                                                       const char *eos, obj_syntax os,
                                                       const char *kwd, bool keep_key_der,
                                                       bool *nul_found)
{
  tok = finish_item_at(area, tok, s, next, eos, os, kwd, keep_key_der, nul_found);
  if (tok->tp != ERR_)
    *s = skip_space_eos(*s, eos);
  return tok;
}

// As read_item, in a text read whole, for the run of items at *s (a byte
// that is no blank, newline or '#') whose keyword lines have the usual
// shape (see usual_line): their words are pointed to where they lie in the
// text's cut copy. Each item read is counted and appended to `out`, and *s
// moves past it and the blanks and comments after it. The run ends at the
// text's end, at an item of another shape (null: read it the general way),
// after an EOF_ item (*stop set), or at a failure (returned).
directory_token_t *read_usual_run(memarea_t *area, const char **s, const char *eos,
                                  const token_rule_t *table, const table_index_t *ix,
                                  text_masks_t *text, bool keep_key_der, bool *nul_found,
                                  keyword_counts_t *counts, smartlist_t *out, bool *stop)
{
  const char *start = text->start();
  char *cut = text->cut();
  const char *p = *s;
  directory_token_t *fail = nullptr;
  while (p < eos) {
    const size_t pos = size_t(p - start);
    const size_t end = text->usual_line(pos);
    if (!end)
      break;
    size_t kw = pos, kw_end = text->next_sep(kw, end);
    if (kw_end - kw == 3 && memcmp(start + kw, "opt", 3) == 0) {
      kw = text->next_start(kw_end, end);
      kw_end = text->next_sep(kw, end);
    }
    const token_rule_t *rule = match_keyword(table, ix, start + kw, kw_end - kw);
    directory_token_t *tok;
    obj_syntax os = OBJ_OK;
    if (!rule->t || rule->concat_args) {
      // One argument, the rest of the line from the unrecognised keyword or
      // past the known one, trailing blanks included: put back uncut. Its
      // NUL is the newline's (or the text's end's).
      const size_t from = rule->t ? text->next_start(kw_end, end) : kw;
      text->uncut(from, end);
      tok = static_cast<directory_token_t *>(
          memarea_alloc(area, sizeof(directory_token_t) + sizeof(char *)));
      directory_keyword tp;
      if (rule->t) {
        tp = rule->v;
        os = rule->os;
      } else {
        tp = (kw < end && start[kw] == '@') ? A_UNKNOWN_ : K_OPT;
      }
      *tok = directory_token_t{.tp = tp, .n_args = 1, .args = reinterpret_cast<char **>(tok + 1)};
      tok->args[0] = cut + from;
    } else {
      // The arguments are the words after the keyword's.
      const int n = text->count_starts(kw_end, end);
      if (n > MAX_ARGS) {
        fail = error_token(area, "Far too many arguments to %s", rule->t);
        break;
      }
      tok = static_cast<directory_token_t *>(
          memarea_alloc(area, sizeof(directory_token_t) + sizeof(char *) * size_t(n)));
      *tok = directory_token_t{.tp = rule->v, .n_args = n,
                               .args = reinterpret_cast<char **>(tok + 1)};
      text->put_starts(kw_end, end, tok->args);
      os = rule->os;
    }
    if (rule->t) {
      if (tok->n_args < rule->min_args) {
        fail = error_token(area, "Too few arguments to %s", rule->t);
        break;
      }
      if (tok->n_args > rule->max_args) {
        fail = error_token(area, "Too many arguments to %s", rule->t);
        break;
      }
    }
    const char *next = text->next_item(end);
    // Most items have no object, and most rows want none or allow one.
    if ((next == eos || *next != '-') && (os == NO_OBJ || os == OBJ_OK)) {
      p = next;
    } else {
      tok = finish_usual_item(area, tok, &p, next, eos, os, rule->t, keep_key_der, nul_found);
      if (tok->tp == ERR_) {
        fail = tok;
        break;
      }
    }
    counts->add(tok->tp);
    append_token(out, tok);
    if (tok->tp == EOF_) {
      *stop = true;
      break;
    }
  }
  *s = p;
  return fail;
}

}  // namespace

void token_free_key_(directory_token_t *tok)
{
  crypto_pk_free(tok->key);
}

int token_key_der_exponent_ok(const directory_token_t *tok)
{
  rsa_der_parts_t parts;
  static_assert(PK_PUBLIC_EXPONENT == 65537);
  static constexpr uint8_t kExponent[] = {0x01, 0x00, 0x01};
  return tok->key_der &&
         rsa_public_der_parts(reinterpret_cast<const uint8_t *>(tok->key_der), tok->key_der_len,
                              &parts) &&
         parts.e_len == sizeof(kExponent) && !memcmp(parts.e, kExponent, sizeof(kExponent));
}

int get_token_arguments(memarea_t *area, directory_token_t *tok, const char *s, const char *eol)
{
  const size_t len = size_t(eol - s);
  line_words_t words;
  line_masks_t masks;
  if (classify_line(s, eol, &words, &masks) && masks.len == len && !masks.nul) {
    word_masks_t wm;
    const int n = split_masked(masks, 0, &wm);
    if (n < 0)
      return -1;
    (void)block_with_args(area, 0, s, len, eol, n, &wm, &tok->args);
    tok->n_args = n;
    return n;
  }
  // Long text, or text holding a newline or NUL: the plain way, which stops
  // at a NUL and skips newlines and '#' comments between words.
  char *mem = static_cast<char *>(memarea_alloc(area, len + 1));
  memcpy(mem, s, len);
  mem[len] = '\0';
  char *args[MAX_ARGS];
  const int j = split_words_bytewise(s, len, mem, args);
  if (j < 0)
    return -1;
  tok->n_args = j;
  tok->args = static_cast<char **>(memarea_memdup(area, args, sizeof(char *) * size_t(j)));
  return j;
}

directory_token_t *get_next_token(memarea_t *area, const char **s, const char *eol,
                                  const token_rule_t *table)
{
  return read_item(area, s, eol, table, nullptr, nullptr, false, nullptr);
}

int tokenize_string(memarea_t *area, const char *start, const char *end, smartlist_t *out,
                    const token_rule_t *table, int flags)
{
  zub_require(area);
  // A text given by its end may hold a NUL, which fails it at once: the
  // reads below look for one as they go, and a failure looks at the rest.
  const bool nul_possible = end != nullptr;
  if (!end)
    end = start + strlen(start);

  // Counts of the keywords the table's rows check, the only ones read.
  const prepared_table_t *prep = prepared_table_of(table);
  keyword_counts_t counts(prep);
  for (int i = 0; i < smartlist_len(out); ++i)
    counts.add(static_cast<directory_token_t *>(smartlist_get(out, i))->tp);
  const int prev_len = smartlist_len(out);

  const table_index_t *ix = prep->indexed ? &prep->index : nullptr;
  // The words of the usual lines are cut out of one copy of the text, made
  // as it is classified, in place of a copy per line.
  text_masks_t text(start, end,
                    static_cast<char *>(memarea_alloc(area, size_t(end - start) + 1)));
  const char *s = start;
  // Items after the first are read from past the blanks and comments
  // before them, which the usual lines' reader relies on.
  bool at_item = s < end && !(cclass(*s) & (CC_BLANK | CC_NL | CC_HASH));
  bool stop = false;  // an EOF_ item ends the reading
  while (s < end && !stop) {
    bool nul_found = false;
    directory_token_t *tok = nullptr;
    if (at_item) {
      tok = read_usual_run(area, &s, end, table, ix, &text, flags & TOKENIZE_KEEP_KEY_DER,
                           nul_possible ? &nul_found : nullptr, &counts, out, &stop);
      if (!tok && (s >= end || stop))
        break;
    }
    at_item = true;
    if (!tok)
      tok = read_item(area, &s, end, table, ix, &text, flags & TOKENIZE_KEEP_KEY_DER,
                      nul_possible ? &nul_found : nullptr);
    if (tok->tp == ERR_) {
      if (nul_found || (nul_possible && memchr(start, '\0', size_t(end - start)))) {
        // As if refused before reading anything.
        for (int i = smartlist_len(out) - 1; i >= prev_len; --i) {
          token_clear(static_cast<directory_token_t *>(smartlist_get(out, i)));
          smartlist_del_keeporder(out, i);
        }
        log_warn(LD_DIR, "parse error: internal NUL character.");
        return -1;
      }
      log_warn(LD_DIR, "parse error: %s", tok->error);
      token_clear(tok);
      return -1;
    }
    counts.add(tok->tp);
    append_token(out, tok);
    stop = tok->tp == EOF_;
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
    if (counts.of(rule.v) < rule.min_cnt) {
      log_warn(LD_DIR, "Parse error: missing %s element.", rule.t);
      return -1;
    }
    if (counts.of(rule.v) > rule.max_cnt) {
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
