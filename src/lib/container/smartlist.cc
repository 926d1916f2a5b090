/*
 * Operations on a growable array of untyped pointers: searching, comparing, set operations,
 * joining strings, sorting, binary search and a priority queue. The live elements are the first
 * num_used slots of list, and removals here fill the hole with the last element, so they do not
 * keep the order. Sort comparators receive the addresses of two slots, not the elements
 * themselves. Removing duplicates, counting the most frequent element and binary search expect a
 * list already sorted by a matching comparator. The smartlist_pqueue functions treat the same
 * array as a binary heap and record each item's position inside the item.
 */
#include "lib/container/smartlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {
// Digests are raw bytes that may contain zeros, so comparisons take their length from these
// constants and not from a terminator.
constexpr size_t digest_len = 20;
constexpr size_t digest256_len = 32;
}  // namespace

// Orders by address, not by what the pointers refer to. Each argument is the address of a slot and
// is dereferenced once to get the element.
int compare_ptrs_(const void **a, const void **b)
{
  const void *pa = *a, *pb = *b;
  if (pa < pb)
    return -1;
  if (pa > pb)
    return 1;
  return 0;
}

int compare_string_ptrs_(const void **a, const void **b)
{
  return strcmp(static_cast<const char *>(*a), static_cast<const char *>(*b));
}

int compare_digests_(const void **a, const void **b)
{
  return zub_memcmp(*a, *b, digest_len);
}

int compare_digests256_(const void **a, const void **b)
{
  return zub_memcmp(*a, *b, digest256_len);
}

// The test is >= 0 because index 0 is a valid match. A null list yields -1 and so counts as not
// containing the string.
bool smartlist_contains_string(const smartlist_t *sl, const char *element)
{
  return smartlist_string_pos(sl, element) >= 0;
}

bool smartlist_contains_string_case(const smartlist_t *sl, const char *element)
{
  if (!sl)
    return false;
  for (int i = 0; i < sl->num_used; ++i) {
    if (strcasecmp(static_cast<const char *>(sl->list[i]), element) == 0)
      return true;
  }
  return false;
}

// Compares decimal text, so 7 matches "7" but not "07".
bool smartlist_contains_int_as_string(const smartlist_t *sl, int num)
{
  // Ample room: a 32-bit int needs at most 12 bytes, as in "-2147483648" with its terminator.
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", num);
  return smartlist_contains_string(sl, buf);
}

bool smartlist_contains_digest(const smartlist_t *sl, const char *element)
{
  if (!sl)
    return false;
  for (int i = 0; i < sl->num_used; ++i) {
    if (zub_memeq(sl->list[i], element, digest_len))
      return true;
  }
  return false;
}

// With duplicates the lowest index wins; -1 means absent or a null list.
int smartlist_string_pos(const smartlist_t *sl, const char *element)
{
  if (!sl)
    return -1;
  for (int i = 0; i < sl->num_used; ++i) {
    if (strcmp(static_cast<const char *>(sl->list[i]), element) == 0)
      return i;
  }
  return -1;
}

// Matches the pointer itself, so an equal string at another address is not found.
int smartlist_pos(const smartlist_t *sl, const void *element)
{
  if (!sl)
    return -1;
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->list[i] == element)
      return i;
  }
  return -1;
}

namespace {

// Compares element by element in order, so {a, b} and {b, a} differ.
template <class Eq>
bool lists_eq(const smartlist_t *sl1, const smartlist_t *sl2, Eq eq)
{
  // At least one list is null here, so the result is true only when both are. A null list and an
  // empty one are not equal.
  if (!sl1 || !sl2)
    return sl1 == sl2;
  if (sl1 == sl2)
    return true;
  if (sl1->num_used != sl2->num_used)
    return false;
  for (int i = 0; i < sl1->num_used; ++i) {
    if (!eq(sl1->list[i], sl2->list[i]))
      return false;
  }
  return true;
}

}  // namespace

bool smartlist_strings_eq(const smartlist_t *sl1, const smartlist_t *sl2)
{
  return lists_eq(sl1, sl2, [](const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
  });
}

// The elements are pointers to int, and the integers they point at are compared.
bool smartlist_ints_eq(const smartlist_t *sl1, const smartlist_t *sl2)
{
  return lists_eq(sl1, sl2, [](const void *a, const void *b) {
    return *static_cast<const int *>(a) == *static_cast<const int *>(b);
  });
}

bool smartlist_ptrs_eq(const smartlist_t *sl1, const smartlist_t *sl2)
{
  return lists_eq(sl1, sl2, [](const void *a, const void *b) { return a == b; });
}

bool smartlist_overlap(const smartlist_t *sl1, const smartlist_t *sl2)
{
  for (int i = 0; i < sl2->num_used; ++i) {
    if (smartlist_contains(sl1, sl2->list[i]))
      return true;
  }
  return false;
}

// Keeps in sl1 just the elements also found in sl2, without freeing the others. With sl1 = {a, b,
// c, d} and sl2 = {b, d}, a is replaced by d, then c is dropped from the end, leaving {d, b}.
void smartlist_intersect(smartlist_t *sl1, const smartlist_t *sl2)
{
  for (int i = 0; i < sl1->num_used; ++i) {
    if (!smartlist_contains(sl2, sl1->list[i])) {
      // If the hole is the last slot, this copies it onto itself and the next line clears it.
      sl1->list[i] = sl1->list[--sl1->num_used];
      sl1->list[sl1->num_used] = nullptr;
      --i;  // look at the element moved into the hole
    }
  }
}

void smartlist_subtract(smartlist_t *sl1, const smartlist_t *sl2)
{
  for (int i = 0; i < sl2->num_used; ++i)
    smartlist_remove(sl1, sl2->list[i]);
}

// Removes and frees every match, so the list must own its strings. `element` must not be one of
// those strings, because it is still read after a match has been freed.
void smartlist_string_remove(smartlist_t *sl, const char *element)
{
  zub_require(sl);
  zub_require(element);
  for (int i = 0; i < sl->num_used; ++i) {
    if (strcmp(static_cast<const char *>(sl->list[i]), element) == 0) {
      zub_free_(sl->list[i]);
      sl->list[i] = sl->list[--sl->num_used];
      sl->list[sl->num_used] = nullptr;
      // The last element has just moved into slot i and has not been checked yet.
      --i;
    }
  }
}

void smartlist_reverse(smartlist_t *sl)
{
  zub_require(sl);
  std::reverse(sl->list, sl->list + sl->num_used);
}

void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...)
{
  va_list ap;
  va_start(ap, pattern);
  smartlist_add_vasprintf(sl, pattern, ap);
  va_end(ap);
}

void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern, va_list args)
{
  char *str = nullptr;
  zub_vasprintf(&str, pattern, args);
  // From here on the list holds the only pointer to the new string, so whoever empties the list
  // must free it.
  zub_require(str != NULL);
  smartlist_add(sl, str);
}

// Takes a NUL-terminated separator; smartlist_join_strings2 takes an explicit length and so allows
// zero bytes in it.
char *smartlist_join_strings(const smartlist_t *sl, const char *join, int terminate,
                             size_t *len_out)
{
  return smartlist_join_strings2(sl, join, strlen(join), terminate, len_out);
}

// Returns a new string that the caller frees. Joining {"a", "bc"} with ", " and terminate set
// measures 1 + 2 + 2 + 2 = 7 bytes, allocates 8 and gives "a, bc, ". An empty list gives an empty
// string, or a single separator when terminate is set.
char *smartlist_join_strings2(const smartlist_t *sl, const char *join, size_t join_len,
                              int terminate, size_t *len_out)
{
  zub_require(sl);
  zub_require(join);
  // Measure first, so that there is one allocation.
  size_t n = 0;
  for (int i = 0; i < sl->num_used; ++i) {
    n += strlen(static_cast<const char *>(sl->list[i]));
    if (i + 1 < sl->num_used)
      n += join_len;
  }
  if (terminate)
    n += join_len;
  char *result = static_cast<char *>(zub_malloc_(n + 1));
  char *dst = result;
  // This pass must place separators exactly as the measuring pass counted them, or the writes
  // would overrun the buffer.
  for (int i = 0; i < sl->num_used; ++i) {
    const size_t len = strlen(static_cast<const char *>(sl->list[i]));
    memcpy(dst, sl->list[i], len);
    dst += len;
    if (i + 1 < sl->num_used) {
      memcpy(dst, join, join_len);
      dst += join_len;
    }
  }
  if (terminate) {
    memcpy(dst, join, join_len);
    dst += join_len;
  }
  *dst = '\0';
  // The length leaves out the final NUL. It is the only reliable length when the separator
  // contains zero bytes.
  if (len_out)
    *len_out = static_cast<size_t>(dst - result);
  return result;
}

// A merge sort whose every index stays inside the list whatever the
// comparator answers: comparators over outside data that are not a
// consistent order must not be able to corrupt memory. Runs of 16 are sorted
// by insertion first. Equal elements keep their order.
void smartlist_sort(smartlist_t *sl, smartlist_slot_cmp_fn compare)
{
  const size_t n = size_t(sl->num_used);
  if (n < 2)
    return;
  void **a = sl->list;
  // Passes the comparator the addresses of local copies, in the slot form it expects, so it never
  // gets a pointer into the array being sorted.
  auto less = [compare](void *const &x, void *const &y) {
    const void *px = x, *py = y;
    return compare(&px, &py) < 0;
  };
  constexpr size_t RUN = 16;
  // For n = 40 the runs are 0 to 15, 16 to 31 and a short one from 32 to 39.
  for (size_t lo = 0; lo < n; lo += RUN) {
    const size_t hi = std::min(lo + RUN, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      void *v = a[i];
      size_t j = i;
      // The bound is tested before the comparison, so a[j - 1] stays inside the run. Stopping at
      // an equal element is what preserves order.
      for (; j > lo && less(v, a[j - 1]); --j)
        a[j] = a[j - 1];
      a[j] = v;
    }
  }
  if (n <= RUN)
    return;
  void **tmp = static_cast<void **>(zub_calloc(n, sizeof(void *)));
  void **src = a, **dst = tmp;
  // Each pass merges pairs of runs from src into dst and then swaps the two. For n = 40 the first
  // pass merges 0-15 with 16-31 and copies 32-39 across; the second, at width 32, merges
  // everything back into the list's own array.
  for (size_t width = RUN; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      // The right-hand element is taken only when strictly less, so on a tie the left one, which
      // came first, goes first.
      while (i < mid && j < hi)
        dst[k++] = less(src[j], src[i]) ? src[j++] : src[i++];
      // One side is used up by now, so at most one of these two loops copies anything.
      while (i < mid)
        dst[k++] = src[i++];
      while (j < hi)
        dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  // After an odd number of passes the result sits in the scratch buffer; n = 20 takes one pass and
  // needs this copy.
  if (src != a)
    memcpy(a, src, n * sizeof(void *));
  zub_free(tmp);
}

// Leaves equal strings next to each other, as smartlist_uniq_strings and
// smartlist_get_most_frequent_string need.
void smartlist_sort_strings(smartlist_t *sl)
{
  smartlist_sort(sl, compare_string_ptrs_);
}

void smartlist_sort_pointers(smartlist_t *sl)
{
  smartlist_sort(sl, compare_ptrs_);
}

void smartlist_sort_digests(smartlist_t *sl)
{
  smartlist_sort(sl, compare_digests_);
}

void smartlist_sort_digests256(smartlist_t *sl)
{
  smartlist_sort(sl, compare_digests256_);
}

// Drops only adjacent duplicates, so sort first. The first element of each equal group survives;
// the others go to free_fn when one is given.
void smartlist_uniq(smartlist_t *sl, smartlist_slot_cmp_fn compare, void (*free_fn)(void *))
{
  if (sl->num_used < 2)
    return;
  // One pass that closes the gaps as it goes; each element is compared with
  // the last one kept, which is the one before it once duplicates are gone.
  int kept = 1;
  for (int i = 1; i < sl->num_used; ++i) {
    if (compare(const_cast<const void **>(&sl->list[kept - 1]),
                const_cast<const void **>(&sl->list[i])) == 0) {
      // The slot keeps the freed pointer for a while, but it is not compared again: it is either
      // overwritten by a later kept element or cleared below.
      if (free_fn)
        free_fn(sl->list[i]);
    } else {
      sl->list[kept++] = sl->list[i];
    }
  }
  for (int i = kept; i < sl->num_used; ++i)
    sl->list[i] = nullptr;
  sl->num_used = kept;
}

// Duplicates are released with zub_free_, so the strings must be heap blocks owned by the list.
void smartlist_uniq_strings(smartlist_t *sl)
{
  smartlist_uniq(sl, compare_string_ptrs_, zub_free_);
}

void smartlist_uniq_digests(smartlist_t *sl)
{
  smartlist_uniq(sl, compare_digests_, zub_free_);
}

void smartlist_uniq_digests256(smartlist_t *sl)
{
  smartlist_uniq(sl, compare_digests256_, zub_free_);
}

// Counts runs of equal neighbours, so the list must be sorted. On a tie the later run wins: {a, a,
// b, c, c} gives c with a count of 2. An empty list gives null and 0, and the result still belongs
// to the list.
void *smartlist_get_most_frequent_(const smartlist_t *sl, smartlist_slot_cmp_fn compare,
                                   int *count_out)
{
  const void *best = nullptr;
  int best_count = 0;
  const void *cur = nullptr;
  int count = 0;
  for (int i = 0; i < sl->num_used; ++i) {
    const void *item = sl->list[i];
    // A null `cur` means no run has started, which is why elements are expected to be non-null.
    if (cur && compare(&cur, &item) == 0) {
      ++count;
      continue;
    }
    if (cur && count >= best_count) {
      best = cur;
      best_count = count;
    }
    cur = item;
    count = 1;
  }
  // The loop closes a run only when a different element follows, so the last run is judged here.
  if (cur && count >= best_count) {
    best = cur;
    best_count = count;
  }
  if (count_out)
    *count_out = best_count;
  return const_cast<void *>(best);
}

const char *smartlist_get_most_frequent_string(const smartlist_t *sl)
{
  return static_cast<const char *>(smartlist_get_most_frequent_(sl, compare_string_ptrs_, nullptr));
}

const char *smartlist_get_most_frequent_string_(const smartlist_t *sl, int *count_out)
{
  return static_cast<const char *>(
      smartlist_get_most_frequent_(sl, compare_string_ptrs_, count_out));
}

const uint8_t *smartlist_get_most_frequent_digest256(const smartlist_t *sl)
{
  return static_cast<const uint8_t *>(
      smartlist_get_most_frequent_(sl, compare_digests256_, nullptr));
}

// Returns the index of a match, or the index where the key would be inserted when found_out is 0.
// The comparator gets the key itself but the address of a slot. Searching {10, 20, 30} for 25
// tries 20, then 30, and returns 2. With duplicates, whichever match is hit first is returned.
int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          int (*compare)(const void *key, const void **member), int *found_out)
{
  zub_require(sl);
  zub_require(compare);
  zub_require(found_out);
  const int n = sl->num_used;
  *found_out = 0;
  if (n == 0)
    return 0;
  auto slot = [sl](int i) { return const_cast<const void **>(&sl->list[i]); };
  int lo = 0, hi = n - 1;
  while (lo <= hi) {
    // Written this way because lo + hi could overflow an int.
    const int mid = lo + (hi - lo) / 2;
    const int c = compare(key, slot(mid));
    if (c == 0) {
      *found_out = 1;
      return mid;
    }
    if (c > 0) {
      lo = mid + 1;
    } else {
      // Nothing lies before index 0, so the key belongs there.
      if (mid == 0)
        return 0;
      hi = mid - 1;
    }
  }
  // A list not sorted by this comparator shows up here.
  int cmp;
  // The key must sort strictly before slot lo, or after the last element when lo has reached n, as
  // with 35 in {10, 20, 30}.
  if (lo < n) {
    cmp = compare(key, slot(lo));
    zub_require(cmp < 0);
  } else {
    cmp = compare(key, slot(n - 1));
    zub_require(cmp > 0);
  }
  return lo;
}

void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        int (*compare)(const void *key, const void **member))
{
  int found = 0;
  const int idx = smartlist_bsearch_idx(sl, key, compare, &found);
  // The index alone proves nothing: for an absent key it is an insertion point and may equal
  // num_used.
  return found ? sl->list[idx] : nullptr;
}

// Heap layout: the parent of i is (i - 1) / 2, its children 2i + 1 and 2i + 2.
#define PARENT(i) (((i) - 1) / 2)
#define LEFT_CHILD(i) (2 * (i) + 1)
// Past this index a child's index would not fit an int.
#define MAX_PARENT_IDX ((INT32_MAX - 2) / 2)
// Each queued item carries an int at this byte offset from its start, hence the cast to char *.
// These macros pick up idx_field_offset and sl from the function using them.
#define IDXP(p) (reinterpret_cast<int *>(static_cast<char *>(p) + idx_field_offset))
#define IDX_OF_ITEM(p) (*IDXP(p))
#define UPDATE_IDX(i) (IDX_OF_ITEM(sl->list[i]) = (i))

namespace {

// Positions are rewritten together with the swap, so the item in slot i always records i.
void pqueue_swap(smartlist_t *sl, ptrdiff_t idx_field_offset, int a, int b)
{
  std::swap(sl->list[a], sl->list[b]);
  UPDATE_IDX(a);
  UPDATE_IDX(b);
}

// Moves an item towards the root while it compares less than its parent, so the smallest item ends
// on top. From index 5 the path is 2, then 0.
void pqueue_sift_up(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                    ptrdiff_t idx_field_offset, int idx)
{
  while (idx > 0 && compare(sl->list[idx], sl->list[PARENT(idx)]) < 0) {
    pqueue_swap(sl, idx_field_offset, idx, PARENT(idx));
    idx = PARENT(idx);
  }
}

void pqueue_sift_down(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                      ptrdiff_t idx_field_offset, int idx)
{
  while (idx <= MAX_PARENT_IDX) {
    const int left = LEFT_CHILD(idx);
    // Slots fill from left to right, so without a left child there is no right one either.
    if (left >= sl->num_used)
      return;
    // On a tie the left child is chosen and a swap follows, which is harmless to the heap order.
    // The right child must then be strictly less than that choice to win.
    int best = compare(sl->list[idx], sl->list[left]) < 0 ? idx : left;
    if (left + 1 < sl->num_used && compare(sl->list[left + 1], sl->list[best]) < 0)
      best = left + 1;
    if (best == idx)
      return;
    pqueue_swap(sl, idx_field_offset, idx, best);
    idx = best;
  }
}

}  // namespace

void smartlist_pqueue_add(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item)
{
  smartlist_add(sl, item);
  // Record the position before sifting, since an item that is already in place is never swapped
  // and would otherwise keep its old index.
  UPDATE_IDX(sl->num_used - 1);
  pqueue_sift_up(sl, compare, idx_field_offset, sl->num_used - 1);
}

void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                           ptrdiff_t idx_field_offset)
{
  zub_require(sl->num_used);
  void *top = sl->list[0];
  // Marks the item as not queued; smartlist_pqueue_remove refuses a negative index.
  IDX_OF_ITEM(top) = -1;
  // The last item takes the root's place and sinks to its level. If the popped item was the only
  // one, there is nothing to move.
  if (--sl->num_used) {
    sl->list[0] = sl->list[sl->num_used];
    UPDATE_IDX(0);
    pqueue_sift_down(sl, compare, idx_field_offset, 0);
  }
  sl->list[sl->num_used] = nullptr;
  return top;
}

void smartlist_pqueue_remove(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item)
{
  // The stored position replaces a search of the list, and the checks below confirm that it really
  // refers to this item.
  const int idx = IDX_OF_ITEM(item);
  zub_require(idx >= 0);
  // A stale index must not send us past the list.
  zub_require(idx < sl->num_used);
  zub_require(sl->list[idx] == item);
  --sl->num_used;
  IDX_OF_ITEM(item) = -1;
  // The item held the last slot, so no other item has to move.
  if (idx == sl->num_used) {
    sl->list[sl->num_used] = nullptr;
    return;
  }
  sl->list[idx] = sl->list[sl->num_used];
  sl->list[sl->num_used] = nullptr;
  UPDATE_IDX(idx);
  // The replacement may come from another branch and be smaller than its new parent. Removing 11
  // from {1, 10, 2, 11, 12, 3, 4} puts 4 under 10, so it must rise; otherwise it can only need to
  // sink.
  if (idx > 0 && compare(sl->list[idx], sl->list[PARENT(idx)]) < 0)
    pqueue_sift_up(sl, compare, idx_field_offset, idx);
  else
    pqueue_sift_down(sl, compare, idx_field_offset, idx);
}

// Checks both heap rules for each slot: no parent compares greater than its child, and each item
// records its own index.
void smartlist_pqueue_assert_ok(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                                ptrdiff_t idx_field_offset)
{
  for (int i = sl->num_used - 1; i >= 0; --i) {
    if (i > 0)
      zub_require(compare(sl->list[PARENT(i)], sl->list[i]) <= 0);
    zub_require(IDX_OF_ITEM(sl->list[i]) == i);
  }
}

// Frees each string and then the list, so the strings must be owned by it and not be used
// elsewhere afterwards. A null list is ignored.
void smartlist_free_strings_(smartlist_t *sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}
