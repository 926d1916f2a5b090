/*
 * Generates and applies line-based diffs between two consensus texts. Generation splits both texts
 * into line views, aligns them on router identities in sorted order, marks unmatched lines in two
 * bit maps, and turns the maps into ed commands written from the end of the base to its start. The
 * script is replayed and compared with the target before two header lines go in front. Application
 * checks the header's base digest, replays the commands, then hashes the joined text against the
 * header's second digest. Line views point into the input texts or an arena, so both must outlive
 * the lists that hold them.
 */
#include "feature/dircache/consdiff.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "feature/dircache/consdiff_internal.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"

namespace {

constexpr char kVersionLine[] = "network-status-diff-version 1";
constexpr size_t kVersionLineLen = sizeof(kVersionLine) - 1;
constexpr char kSignaturePrefix[] = "directory-signature ";
constexpr size_t kSignaturePrefixLen = sizeof(kSignaturePrefix) - 1;
// Digit values run from 0 to 63, so 255 cannot collide with one. The padding character '=' also
// maps here, which ends an identity field in get_id_hash.
constexpr uint8_t kNotBase64 = 255;
constexpr size_t kHexDigestLen = 2 * DIGEST256_LEN;

// Base64 digits to their values; every other byte to kNotBase64.
constexpr std::array<uint8_t, 256> base64_compare_table = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotBase64);
  for (int i = 0; i < 26; ++i) {
    t[size_t('A' + i)] = uint8_t(i);
    t[size_t('a' + i)] = uint8_t(26 + i);
  }
  for (int i = 0; i < 10; ++i)
    t[size_t('0' + i)] = uint8_t(52 + i);
  t[size_t('+')] = 62;
  t[size_t('/')] = 63;
  return t;
}();

uint8_t b64_value(char c)
{
  // The cast matters where plain char is signed: a byte above 127 would otherwise become a
  // negative index.
  return base64_compare_table[static_cast<unsigned char>(c)];
}

const cdline_t *line_at(const smartlist_t *lines, int idx)
{
  return static_cast<const cdline_t *>(smartlist_get(lines, idx));
}

const cdline_t *slice_at(const smartlist_slice_t *slice, int idx)
{
  return line_at(slice->list, slice->offset + idx);
}

bool lines_eq(const cdline_t *a, const cdline_t *b)
{
  // The length test spares memcmp a possibly null pointer when both lines are empty.
  return a->len == b->len && (a->len == 0 || !memcmp(a->s, b->s, a->len));
}

std::string_view view_of(const cdline_t *line)
{
  return std::string_view(line->s, line->len);
}

bool line_starts_with(const cdline_t *line, const char *prefix, size_t prefix_len)
{
  return line->len >= prefix_len && !memcmp(line->s, prefix, prefix_len);
}

// An ed command line: "<a><letter>", or "<a>,<b><letter>" when b >= 0.
cdline_t *ed_command(memarea_t *area, int a, int b, char letter)
{
  // Numbers are written as given, so callers pass line numbers counted from 1, or 0 for an append
  // before the first line. For example, (3, 4, 'd') gives "3,4d" and (0, -1, 'a') gives "0a".
  std::string text = std::to_string(a);
  if (b >= 0)
    text += "," + std::to_string(b);
  text += letter;
  return cdline_linecpy(area, text.c_str());
}

void hex_digest(char out[kHexDigestLen + 1], const consensus_digest_t *d)
{
  base16_encode(out, kHexDigestLen + 1, d->sha3_256, DIGEST256_LEN);
}

}  // namespace

smartlist_slice_t smartlist_slice(const smartlist_t *list, int start, int end)
{
  const int list_len = smartlist_len(list);
  // Only the end may be -1; a start outside the list or beyond the end is a caller error. A start
  // equal to the list length is allowed and gives an empty slice.
  zub_require(start >= 0 && start <= list_len);
  if (end == -1)
    end = list_len;
  zub_require(start <= end && end <= list_len);
  return smartlist_slice_t{list, start, end - start};
}

// An empty text succeeds with no lines. On failure the lines already appended stay in `out`, and
// the caller still owns the list.
int consensus_split_lines(smartlist_t *out, const char *s, memarea_t *area)
{
  const char *end = s + strlen(s);
  while (s < end) {
    const char *eol = static_cast<const char *>(memchr(s, '\n', size_t(end - s)));
    if (!eol)
      return -1;
    if (size_t(eol - s) > CONSDIFF_MAX_LINE_LEN)
      return -1;
    auto *line = static_cast<cdline_t *>(memarea_alloc(area, sizeof(cdline_t)));
    // The view points into `s` and copies nothing, so the text has to stay in place for as long as
    // the lines are used.
    line->s = s;
    line->len = uint32_t(eol - s);
    smartlist_add(out, line);
    s = eol + 1;
  }
  return 0;
}

char *consensus_join_lines(const smartlist_t *lines)
{
  // The one is for the closing NUL, and each line adds its length plus a newline. Lines "ab" and
  // "" need 1 + 3 + 1 = 5 bytes. The second loop must write exactly what this one counted.
  size_t total = 1;
  for (const cdline_t *line : smartlist_range<const cdline_t>(lines))
    total += size_t(line->len) + 1;
  char *text = static_cast<char *>(zub_malloc(total));
  char *p = text;
  for (const cdline_t *line : smartlist_range<const cdline_t>(lines)) {
    if (line->len)
      memcpy(p, line->s, line->len);
    p += line->len;
    *p++ = '\n';
  }
  *p = '\0';
  return text;
}

cdline_t *cdline_linecpy(memarea_t *area, const char *s)
{
  auto *line = static_cast<cdline_t *>(memarea_alloc(area, sizeof(cdline_t)));
  const size_t len = strlen(s);
  line->s = memarea_strndup(area, s, len);
  line->len = uint32_t(len);
  return line;
}

bool line_str_eq(const cdline_t *line, const char *s)
{
  const size_t len = strlen(s);
  return line->len == len && (len == 0 || !memcmp(line->s, s, len));
}

// Compares by digit value, not by character code, so the order follows that of the encoded bytes:
// '0' (52) sorts after 'z' (51), although its ASCII code is lower. find_next_router_line uses this
// to prove the order and mark_changes to decide which document to advance, so both depend on the
// same rule.
int base64cmp(const cdline_t *hash1, const cdline_t *hash2)
{
  const bool null1 = !hash1 || !hash1->s;
  const bool null2 = !hash2 || !hash2->s;
  if (null1 || null2)
    return null1 == null2 ? 0 : (null1 ? -1 : 1);
  const uint32_t common = std::min(hash1->len, hash2->len);
  for (uint32_t i = 0; i < common; ++i) {
    const uint8_t a = b64_value(hash1->s[i]);
    const uint8_t b = b64_value(hash2->s[i]);
    if (a == kNotBase64 || b == kNotBase64) {
      // The comparison stops at the first byte that is not a digit. If both fields have one at the
      // same place they count as equal, whatever follows; otherwise the field that ends sooner
      // sorts first.
      if (a == b)
        return 0;
      return a == kNotBase64 ? -1 : 1;
    }
    if (a != b)
      return a < b ? -1 : 1;
  }
  if (hash1->len == hash2->len)
    return 0;
  // With equal digits so far, the shorter field sorts first, so "AB" comes before "ABC".
  return hash1->len < hash2->len ? -1 : 1;
}

// In "r foo AbC9 x" the search from the third byte finds the space after "foo", and the result is
// "AbC9". The output is a view into the line, and it is left untouched on failure.
int get_id_hash(const cdline_t *line, cdline_t *hash_out)
{
  if (line->len < 2)
    return -1;
  // The space after the nickname: the first at or after the third byte.
  const char *space = static_cast<const char *>(memchr(line->s + 2, ' ', line->len - 2));
  if (!space)
    return -1;
  const char *start = space + 1;
  const char *line_end = line->s + line->len;
  // The bound is tested before the byte is read, since a line may end right at that space. A field
  // starting with a non-digit is refused, so a returned hash has at least one digit.
  if (start >= line_end || b64_value(*start) == kNotBase64)
    return -1;
  const char *p = start;
  while (p < line_end && b64_value(*p) != kNotBase64)
    ++p;
  hash_out->s = start;
  hash_out->len = uint32_t(p - start);
  return 0;
}

int find_next_router_line(const smartlist_t *cons, const char *consname, int *idx,
                          router_id_iterator_t *iter)
{
  const int n = smartlist_len(cons);
  for (++*idx; *idx < n; ++*idx) {
    const cdline_t *line = line_at(cons, *idx);
    cdline_t hash;
    // An "r " line with no readable identity is skipped like any other line, and therefore never
    // becomes an alignment point.
    if (!line_starts_with(line, "r ", 2) || get_id_hash(line, &hash) < 0)
      continue;
    iter->last_hash = iter->hash;
    iter->hash = hash;
    // Equal identities are refused along with descending ones: the alignment needs a strictly
    // rising order. The first entry passes because a null last_hash sorts before any real field.
    if (base64cmp(&iter->last_hash, &iter->hash) >= 0) {
      log_warn(LD_CONSDIFF,
               "Refusing to generate consensus diff because the %s consensus doesn't have its "
               "router entries sorted properly.",
               consname);
      return -1;
    }
    return 0;
  }
  *idx = n;
  return 0;
}

// The short slice may come from either document: calc_changes swaps both the maps and the slices
// when the target's is the short one, so the argument pairs must stay matched.
void set_changed(bitarray_t *changed1, bitarray_t *changed2, const smartlist_slice_t *slice1,
                 const smartlist_slice_t *slice2)
{
  zub_require(slice1->len <= 1);
  if (slice1->len == 1) {
    const cdline_t *line = slice_at(slice1, 0);
    // With one line against many, the common subsequence has at most one entry. The first equal
    // line is kept and later duplicates are marked: "a" against "b", "a", "a" marks the first and
    // third.
    int found = -1;
    for (int j = 0; j < slice2->len; ++j) {
      if (lines_eq(line, slice_at(slice2, j))) {
        found = j;
        break;
      }
    }
    if (found < 0)
      bitarray_set(changed1, slice1->offset);
    for (int j = 0; j < slice2->len; ++j)
      if (j != found)
        bitarray_set(changed2, slice2->offset + j);
    return;
  }
  for (int j = 0; j < slice2->len; ++j)
    bitarray_set(changed2, slice2->offset + j);
}

// Keeps two rows of the usual table instead of the whole of it, so memory grows with slice2 alone.
// For slice1 "a", "b" and slice2 "b", "a" going forward, the rows are 0,0,1 and then 0,1,1. With
// direction -1 both slices are read from their ends, and entry k stands for the last k lines.
std::vector<int> lcs_lengths(const smartlist_slice_t *slice1, const smartlist_slice_t *slice2,
                             int direction)
{
  zub_require(direction == 1 || direction == -1);
  const int len2 = slice2->len;
  std::vector<int> result(size_t(len2) + 1, 0);
  std::vector<int> prev(size_t(len2) + 1, 0);
  const int first1 = direction == 1 ? 0 : slice1->len - 1;
  const int first2 = direction == 1 ? 0 : len2 - 1;
  for (int n = 0, i = first1; n < slice1->len; ++n, i += direction) {
    const cdline_t *line1 = slice_at(slice1, i);
    // The finished row becomes `prev`, and the older one is reused for output. Its stale entries
    // do no harm because entry k + 1 is written before it is read as the left neighbour.
    prev.swap(result);
    // Only entries 1.. are written below; entry 0 stays 0.
    for (int k = 0, j = first2; k < len2; ++k, j += direction) {
      if (lines_eq(line1, slice_at(slice2, j)))
        result[size_t(k) + 1] = prev[size_t(k)] + 1;
      else
        result[size_t(k) + 1] = std::max(prev[size_t(k) + 1], result[size_t(k)]);
    }
  }
  return result;
}

// Divide and conquer: trim the common ends, halve slice1, find the cut of slice2 that keeps the
// longest total match, and recurse on the two pairs. Trimming changes the slices passed in, so the
// caller cannot rely on their bounds afterwards. Bits are set at absolute list positions, which
// lets the recursive calls share the two maps.
void calc_changes(smartlist_slice_t *slice1, smartlist_slice_t *slice2, bitarray_t *changed1,
                  bitarray_t *changed2)
{
  // A matched line at either end can always belong to a longest common subsequence, so trimming
  // loses nothing. It also consumes the shared "r" line that opens a stretch, when that line is
  // the same in both documents.
  while (slice1->len && slice2->len &&
         lines_eq(slice_at(slice1, 0), slice_at(slice2, 0))) {
    ++slice1->offset;
    --slice1->len;
    ++slice2->offset;
    --slice2->len;
  }
  while (slice1->len && slice2->len &&
         lines_eq(slice_at(slice1, slice1->len - 1), slice_at(slice2, slice2->len - 1))) {
    --slice1->len;
    --slice2->len;
  }
  if (slice1->len <= 1) {
    set_changed(changed1, changed2, slice1, slice2);
    return;
  }
  if (slice2->len <= 1) {
    set_changed(changed2, changed1, slice2, slice1);
    return;
  }
  // At least two lines remain in slice1 here, so neither half is empty and the recursion ends.
  // Five lines split into two and three.
  const int half = slice1->len / 2;
  smartlist_slice_t top = {slice1->list, slice1->offset, half};
  smartlist_slice_t bottom = {slice1->list, slice1->offset + half, slice1->len - half};
  int best_k = 0;
  {
    // Two rows at a time, freed before the recursion.
    const std::vector<int> forward = lcs_lengths(&top, slice2, 1);
    const std::vector<int> backward = lcs_lengths(&bottom, slice2, -1);
    const int len2 = slice2->len;
    int best_score = -1;
    for (int k = 0; k <= len2; ++k) {
      // The top half is matched with the first k lines and the bottom half with the remaining len2
      // - k. For "x", "y" against "y", "x" the scores for k = 0, 1, 2 are 1, 0, 1. The strict
      // comparison keeps the first best, k = 0, so "y" is kept and "x" is marked in both
      // documents.
      const int score = forward[size_t(k)] + backward[size_t(len2 - k)];
      if (score > best_score) {
        best_score = score;
        best_k = k;
      }
    }
  }
  smartlist_slice_t left = {slice2->list, slice2->offset, best_k};
  smartlist_slice_t right = {slice2->list, slice2->offset + best_k, slice2->len - best_k};
  calc_changes(&top, &left, changed1, changed2);
  calc_changes(&bottom, &right, changed1, changed2);
}

int get_linenum(const char **s, int *num_out)
{
  // Checking the first character here refuses an empty string, a sign or a leading blank before
  // the number parser runs.
  if (**s < '0' || **s > '9')
    return -1;
  int ok = 0;
  const char *next = nullptr;
  // The INT_MAX bound makes the narrowing to int lossless. *s moves to where parsing stopped even
  // if the number is refused, while *num_out is then left alone.
  const long n = zub_parse_long(*s, 10, 0, INT_MAX, &ok, &next);
  *s = next;
  if (!ok)
    return -1;
  *num_out = int(n);
  return 0;
}

namespace {

// The commands, walking both documents from their last lines back; null
// when a line to be inserted is ".", which would end its block early.
bool write_ed_commands(smartlist_t *out, const smartlist_t *cons1, const smartlist_t *cons2,
                       const bitarray_t *changed1, const bitarray_t *changed2, memarea_t *area)
{
  int p1 = smartlist_len(cons1) - 1;
  int p2 = smartlist_len(cons2) - 1;
  // p1 and p2 are the last lines not yet handled, and each round lowers at least one of them.
  // Working backwards keeps the numbers valid: a command changes nothing before the lines it
  // names, so later commands can still use the base's own numbering.
  for (;;) {
    // q is the index, from 0, of the base line just before the edit, or -1 at the very start; d
    // counts the base lines removed. Commands count from 1, so the removed range is q + 2 to q + 1
    // + d. Removing indexes 2 and 3 gives q = 1, d = 2 and the range "3,4".
    int q;
    int d = 0;
    if (p1 >= 0) {
      if (!bitarray_is_set(changed1, p1)) {
        if (p2 < 0) {
          --p1;
          continue;
        }
        if (!bitarray_is_set(changed2, p2)) {
          --p1;
          --p2;
          continue;
        }
        // An insertion after an unchanged line: p1 stays put, so this line is paired with its
        // target counterpart in the next round, once the inserted run has been passed.
        q = p1;
      } else {
        const int last = p1;
        while (p1 >= 0 && bitarray_is_set(changed1, p1))
          --p1;
        q = p1;
        d = last - p1;
        // No changed target line sits at this point, so the removed run is a plain delete.
        // Otherwise the target run replaces it below in a single 'c' command.
        if (p2 < 0 || !bitarray_is_set(changed2, p2)) {
          if (d == 1)
            smartlist_add(out, ed_command(area, q + 2, -1, 'd'));
          else
            smartlist_add(out, ed_command(area, q + 2, q + 1 + d, 'd'));
          continue;
        }
      }
    } else {
      while (p2 >= 0 && !bitarray_is_set(changed2, p2))
        --p2;
      if (p2 < 0)
        break;
      // The base is used up, so whatever is still marked in the target goes before its first line,
      // as "0a".
      q = -1;
    }
    const int last2 = p2;
    while (p2 >= 0 && bitarray_is_set(changed2, p2))
      --p2;
    const int first2 = p2 + 1;
    if (d == 0)
      smartlist_add(out, ed_command(area, q + 1, -1, 'a'));
    else if (d == 1)
      smartlist_add(out, ed_command(area, q + 2, -1, 'c'));
    else
      smartlist_add(out, ed_command(area, q + 2, q + 1 + d, 'c'));
    // Commands run backwards, but the lines inside a block are in document order; apply_ed_diff
    // does the reversing.
    for (int i = first2; i <= last2; ++i) {
      const cdline_t *line = line_at(cons2, i);
      if (line_str_eq(line, ".")) {
        log_warn(LD_CONSDIFF, "Cannot generate consensus diff because one of the lines to be "
                              "added is \".\".");
        return false;
      }
      // The target's own line object is shared, not copied, so `cons2` and its text must outlive
      // the script.
      smartlist_add(out, const_cast<cdline_t *>(line));
    }
    smartlist_add(out, cdline_linecpy(area, "."));
  }
  return true;
}

// Aligns the two documents on the router identities they share and marks
// the changed lines of each stretch between two shared entries.
bool mark_changes(const smartlist_t *cons1, const smartlist_t *cons2, bitarray_t *changed1,
                  bitarray_t *changed2)
{
  const int len1 = smartlist_len(cons1);
  const int len2 = smartlist_len(cons2);
  int i1 = -1, i2 = -1;
  int s1 = 0, s2 = 0;
  router_id_iterator_t iter1 = {{nullptr, 0}, {nullptr, 0}};
  router_id_iterator_t iter2 = {{nullptr, 0}, {nullptr, 0}};
  while (i1 < len1 || i2 < len2) {
    if (i1 < len1 && find_next_router_line(cons1, "base", &i1, &iter1) < 0)
      return false;
    if (i2 < len2 && find_next_router_line(cons2, "target", &i2, &iter2) < 0)
      return false;
    if (i1 < len1 || i2 < len2) {
      int cmp;
      // As in a merge, the document with the smaller identity advances until the two agree. With
      // base A, C and target A, B, C, the second round skips B and meets at C. When one side runs
      // out, both positions go to the end and the rest forms the last stretch.
      while ((cmp = base64cmp(&iter1.hash, &iter2.hash)) != 0) {
        if (cmp < 0 && i1 < len1) {
          if (find_next_router_line(cons1, "base", &i1, &iter1) < 0)
            return false;
          if (i1 == len1) {
            i2 = len2;
            break;
          }
        } else if (cmp > 0 && i2 < len2) {
          if (find_next_router_line(cons2, "target", &i2, &iter2) < 0)
            return false;
          if (i2 == len2) {
            i1 = len1;
            break;
          }
        } else {
          i1 = len1;
          i2 = len2;
          break;
        }
      }
    }
    // The limit is tested before the slices are compared, because the comparison's time grows with
    // the product of their lengths. A stretch of exactly the limit is still accepted.
    if (i1 - s1 > CONSDIFF_MAX_STRETCH || i2 - s2 > CONSDIFF_MAX_STRETCH) {
      log_warn(LD_CONSDIFF, "Refusing to generate consensus diff because we found too few "
                            "common router ids.");
      return false;
    }
    // The end is exclusive, so the shared "r" line at i1 and i2 is not in this stretch but opens
    // the next one. Consecutive stretches thus cover both documents without gap or overlap.
    smartlist_slice_t slice1 = smartlist_slice(cons1, s1, i1);
    smartlist_slice_t slice2 = smartlist_slice(cons2, s2, i2);
    calc_changes(&slice1, &slice2, changed1, changed2);
    s1 = i1;
    s2 = i2;
  }
  return true;
}

}  // namespace

smartlist_t *gen_ed_diff(const smartlist_t *cons1_orig, const smartlist_t *cons2,
                         memarea_t *area)
{
  // A second list over the same line objects: it can be cut short below without changing the
  // caller's list, which the self-test needs whole.
  smartlist_t *cons1 = smartlist_new();
  smartlist_add_all(cons1, cons1_orig);
  smartlist_t *result = smartlist_new();
  bitarray_t *changed1 = nullptr;
  bitarray_t *changed2 = nullptr;
  bool ok = false;

  // The base's signatures go first, at once: they never survive into the
  // target, and leaving them out keeps the alignment to the signed part.
  for (int i = 0; i < smartlist_len(cons1); ++i) {
    if (line_starts_with(line_at(cons1, i), kSignaturePrefix, kSignaturePrefixLen)) {
      smartlist_add(result, cdline_linecpy(area, (std::to_string(i + 1) + ",$d").c_str()));
      cons1->num_used = i;
      break;
    }
  }

  // One spare bit each, so that an empty document still gets an array.
  changed1 = bitarray_init_zero(unsigned(smartlist_len(cons1)) + 1);
  changed2 = bitarray_init_zero(unsigned(smartlist_len(cons2)) + 1);
  if (!mark_changes(cons1, cons2, changed1, changed2))
    goto done;
  if (!write_ed_commands(result, cons1, cons2, changed1, changed2, area))
    goto done;

  {
    smartlist_t *tested = apply_ed_diff(cons1_orig, result, 0);
    if (!tested) {
      log_warn(LD_BUG | LD_CONSDIFF,
               "Refusing to generate consensus diff because the generated ed diff could not be "
               "tested to successfully generate the target consensus.");
      goto done;
    }
    bool same = smartlist_len(tested) == smartlist_len(cons2);
    for (int i = 0; same && i < smartlist_len(tested); ++i)
      same = lines_eq(line_at(tested, i), line_at(cons2, i));
    smartlist_free(tested);
    if (!same) {
      log_warn(LD_BUG | LD_CONSDIFF,
               "Refusing to generate consensus diff because the generated ed diff did not "
               "generate the target consensus successfully when tested.");
      goto done;
    }
  }
  ok = true;

done:
  bitarray_free(changed1);
  bitarray_free(changed2);
  smartlist_free(cons1);
  if (!ok)
    smartlist_free(result);
  return result;
}

smartlist_t *consdiff_gen_diff(const smartlist_t *cons1, const smartlist_t *cons2,
                               const consensus_digest_t *digests1,
                               const consensus_digest_t *digests2, memarea_t *area)
{
  smartlist_t *commands = gen_ed_diff(cons1, cons2, area);
  if (!commands)
    return nullptr;
  char hex1[kHexDigestLen + 1], hex2[kHexDigestLen + 1];
  hex_digest(hex1, digests1);
  hex_digest(hex2, digests2);
  // With 64 hex digits per digest, the text takes 4 + 1 + 64 + 1 + 64 bytes plus the NUL, 135 in
  // total, and the buffer has 136.
  char hash_line[2 * kHexDigestLen + 8];
  snprintf(hash_line, sizeof(hash_line), "%s %s %s", "hash", hex1, hex2);
  smartlist_t *result = smartlist_new();
  smartlist_add(result, cdline_linecpy(area, kVersionLine));
  smartlist_add(result, cdline_linecpy(area, hash_line));
  smartlist_add_all(result, commands);
  // Frees the list alone: the lines it held are now shared by `result` and live in the arena or
  // the target.
  smartlist_free(commands);
  return result;
}

namespace {

// Two texts split into lines in one arena, which lives as long as this.
struct split_pair_t {
  memarea_t *area = memarea_new();
  smartlist_t *first = smartlist_new();
  smartlist_t *second = smartlist_new();
  // Has to be declared after the arena and the lists, because members are initialised in
  // declaration order and this one's initialiser fills them. If the first text fails to split, the
  // second is not tried.
  bool ok;
  split_pair_t(const char *a, const char *b)
      : ok(consensus_split_lines(first, a, area) == 0 &&
           consensus_split_lines(second, b, area) == 0)
  {
  }
  ~split_pair_t()
  {
    smartlist_free(first);
    smartlist_free(second);
    memarea_drop_all(area);
  }
  // The destructor releases the lists and the arena, so a copy would release them twice.
  split_pair_t(const split_pair_t &) = delete;
  split_pair_t &operator=(const split_pair_t &) = delete;
};

}  // namespace

char *consensus_diff_generate(const char *cons1, const char *cons2)
{
  consensus_digest_t d1, d2;
  // The two digests differ in scope: the base is hashed over its signed part, the target over the
  // whole text. The applying side computes them the same way, or the header would not match.
  if (zub_bug_if(router_get_networkstatus_v3_sha3_as_signed(d1.sha3_256, cons1) < 0) ||
      zub_bug_if(crypto_digest256(reinterpret_cast<char *>(d2.sha3_256), cons2, strlen(cons2),
                                  DIGEST_SHA3_256) < 0))
    return nullptr;
  split_pair_t lines(cons1, cons2);
  if (!lines.ok)
    return nullptr;
  smartlist_t *diff = consdiff_gen_diff(lines.first, lines.second, &d1, &d2, lines.area);
  if (!diff)
    return nullptr;
  // Joining copies the bytes to the heap, so the result survives when `lines` drops its arena on
  // return.
  char *result = consensus_join_lines(diff);
  smartlist_free(diff);
  return result;
}

smartlist_t *apply_ed_diff(const smartlist_t *cons1, const smartlist_t *diff, int start_line)
{
  const int diff_len = smartlist_len(diff);
  const int total = smartlist_len(cons1);
  // j counts the base lines not yet copied or dropped, and `out` collects the result last line
  // first. Take base a, b, c and the script "2c", "x", "y", ".": c is copied, b dropped, y and x
  // are added, then a. Reversed, that reads a, x, y, c.
  int j = total;
  smartlist_t *out = smartlist_new();
  const char *failure = nullptr;

  for (int i = start_line; i < diff_len; ++i) {
    const cdline_t *diff_line = line_at(diff, i);
    // Lengths up to 127 pass, which leaves room for the NUL in the buffer below.
    if (diff_line->len >= CONSDIFF_MAX_COMMAND_LEN) {
      failure = "an ed command was far too long";
      break;
    }
    char command[CONSDIFF_MAX_COMMAND_LEN];
    memcpy(command, diff_line->s, diff_line->len);
    command[diff_line->len] = '\0';
    const char *p = command;

    int start = 0, end = 0;
    bool to_eof = false;
    if (get_linenum(&p, &start) < 0) {
      failure = "an ed command was missing a line number.";
      break;
    }
    if (*p == ',') {
      ++p;
      if (*p == '$') {
        ++p;
        end = total;
        to_eof = true;
      } else if (get_linenum(&p, &end) < 0) {
        failure = "an ed command was missing a range end line number.";
        break;
      }
      // A range with a comma must cover at least two lines, so "5,5d" is refused;
      // write_ed_commands names a single line without a comma.
      if (end <= start) {
        failure = "an invalid range was found in an ed command.";
        break;
      }
    } else {
      end = start;
    }
    // Refuses commands that overlap or go forwards, and also numbers beyond the base. As start
    // never exceeds end, this keeps the list accesses below in range. After "5d", j is 4, so "4a"
    // is accepted but "5a" is not.
    if (end > j) {
      failure = "its commands are not properly sorted in reverse order.";
      break;
    }
    if (*p == '\0') {
      failure = "a line with no ed command was found";
      break;
    }
    if (p[1] != '\0') {
      failure = "an ed command longer than one char was found.";
      break;
    }
    const char action = *p;
    if (action != 'a' && action != 'c' && action != 'd') {
      failure = "an unrecognised ed command was found.";
      break;
    }
    if (to_eof && action != 'd') {
      failure = "it wanted to use $ with a command other than delete";
      break;
    }
    if (action == 'a' && start != end) {
      failure = "it wanted to add lines after a range.";
      break;
    }
    // Lines are numbered from 1: there is no line 0 to change or delete.
    if (action != 'a' && start == 0) {
      failure = "it wanted to change or delete line 0, which does not exist.";
      break;
    }

    // Copies the untouched lines after the edit. For an append j then equals `start`, so that line
    // itself is still to be copied; for the other commands the next step skips from `end` down to
    // `start`.
    for (; j > end; --j)
      smartlist_add(out, smartlist_get(cons1, j - 1));
    if (action != 'a')
      j = start - 1;

    if (action != 'd') {
      int dot = i + 1;
      while (dot < diff_len && !line_str_eq(line_at(diff, dot), "."))
        ++dot;
      // Tested before the missing-dot case, because a script that ends right after its command
      // would satisfy both conditions.
      if (i + 1 == diff_len || dot == i + 1) {
        failure = "it has an ed command that tries to insert zero lines.";
        break;
      }
      if (dot == diff_len) {
        failure = "it has lines to be inserted that don't end with a \".\".";
        break;
      }
      // The block is added from its last line to its first, matching the reversed order of `out`.
      for (int k = dot - 1; k > i; --k)
        smartlist_add(out, smartlist_get(diff, k));
      // Leaves i on the closing ".", and the loop's increment moves on to the next command.
      i = dot;
    }
  }

  if (failure) {
    log_warn(LD_CONSDIFF, "Could not apply consensus diff because %s", failure);
    smartlist_free(out);
    return nullptr;
  }
  for (; j > 0; --j)
    smartlist_add(out, smartlist_get(cons1, j - 1));
  smartlist_reverse(out);
  return out;
}

// The header must be exact: the whole first line, then "hash" and two full-length hex digests
// separated by single spaces. On -1 the outputs may already be partly written, so they are not to
// be used.
int consdiff_get_digests(const smartlist_t *diff, consensus_digest_t *digest1_out,
                         consensus_digest_t *digest2_out)
{
  if (smartlist_len(diff) < 2) {
    log_info(LD_CONSDIFF, "The provided consensus diff is too short.");
    return -1;
  }
  if (!line_str_eq(line_at(diff, 0), kVersionLine)) {
    log_warn(LD_CONSDIFF, "The provided consensus diff format is not known.");
    return -1;
  }
  // Split on single spaces, keeping empty fields.
  std::string_view fields[3];
  size_t n_fields = 0;
  bool too_many = false;
  std::string_view rest = view_of(line_at(diff, 1));
  for (;;) {
    const size_t sp = rest.find(' ');
    const std::string_view field = rest.substr(0, sp);
    // Tested before storing, so a fourth field ends the loop without running past the array. A
    // double space produces an empty field and so fails one of the checks below.
    if (n_fields == 3) {
      too_many = true;
      break;
    }
    fields[n_fields++] = field;
    if (sp == std::string_view::npos)
      break;
    rest.remove_prefix(sp + 1);
  }
  if (too_many || n_fields != 3 || fields[0] != "hash") {
    log_info(LD_CONSDIFF, "The provided consensus diff does not include the necessary digests.");
    return -1;
  }
  if (fields[1].size() != kHexDigestLen || fields[2].size() != kHexDigestLen) {
    log_info(LD_CONSDIFF, "The provided consensus diff includes base16-encoded digests of "
                          "incorrect size.");
    return -1;
  }
  if (base16_decode(digest1_out->sha3_256, DIGEST256_LEN, fields[1].data(), kHexDigestLen) !=
          DIGEST256_LEN ||
      base16_decode(digest2_out->sha3_256, DIGEST256_LEN, fields[2].data(), kHexDigestLen) !=
          DIGEST256_LEN) {
    log_info(LD_CONSDIFF, "The provided consensus diff includes malformed digests.");
    return -1;
  }
  return 0;
}

char *consdiff_apply_diff(const smartlist_t *cons1, const smartlist_t *diff,
                          const consensus_digest_t *digests1)
{
  consensus_digest_t header1, header2;
  if (consdiff_get_digests(diff, &header1, &header2) < 0)
    return nullptr;
  char computed_hex[kHexDigestLen + 1], header_hex[kHexDigestLen + 1];
  // Line numbers mean nothing against a different base, so this check comes before any command is
  // applied.
  if (memcmp(digests1->sha3_256, header1.sha3_256, DIGEST256_LEN)) {
    hex_digest(computed_hex, digests1);
    hex_digest(header_hex, &header1);
    log_warn(LD_CONSDIFF, "Refusing to apply consensus diff because the base consensus doesn't "
                          "match the digest as found in the consensus diff header.");
    log_warn(LD_CONSDIFF, "Expected: %s; found: %s", computed_hex, header_hex);
    return nullptr;
  }
  // Starts at 2 to step over the version line and the digest line.
  smartlist_t *lines = apply_ed_diff(cons1, diff, 2);
  if (!lines)
    return nullptr;
  char *text = consensus_join_lines(lines);
  smartlist_free(lines);

  consensus_digest_t result;
  if (crypto_digest256(reinterpret_cast<char *>(result.sha3_256), text, strlen(text),
                       DIGEST_SHA3_256) < 0) {
    log_warn(LD_CONSDIFF, "Could not compute digests of the consensus resulting from applying "
                          "a consensus diff.");
    zub_free(text);
    return nullptr;
  }
  // The final check covers the whole joined text, signatures included, so a script that applies
  // without error but gives other content is still rejected. The text is freed on this path
  // because the caller gets null.
  if (memcmp(result.sha3_256, header2.sha3_256, DIGEST256_LEN)) {
    hex_digest(computed_hex, &result);
    hex_digest(header_hex, &header2);
    log_warn(LD_CONSDIFF, "Refusing to apply consensus diff because the resulting consensus "
                          "doesn't match the digest as found in the consensus diff header.");
    log_warn(LD_CONSDIFF, "Expected: %s; found: %s", computed_hex, header_hex);
    zub_free(text);
    return nullptr;
  }
  return text;
}

char *consensus_diff_apply(const char *consensus, const char *diff)
{
  consensus_digest_t d1;
  if (zub_bug_if(router_get_networkstatus_v3_sha3_as_signed(d1.sha3_256, consensus) < 0))
    return nullptr;
  // The lines point into both argument strings, which must stay valid until the joined result has
  // been made.
  split_pair_t lines(consensus, diff);
  return lines.ok ? consdiff_apply_diff(lines.first, lines.second, &d1) : nullptr;
}

int looks_like_a_consensus_diff(const char *document, size_t len)
{
  // The length is tested first, so `document` needs no NUL. This is a prefix test;
  // consdiff_get_digests later compares the whole first line.
  return len >= kVersionLineLen && !memcmp(document, kVersionLine, kVersionLineLen);
}
