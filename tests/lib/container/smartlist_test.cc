/*
 * Tests the pointer list's algorithms: joining and splitting, searching, set operations, sorting,
 * removing duplicates, binary search and the heap-based priority queue. A list holds bare
 * pointers, so each test decides whether the elements are literals, locals or owned heap strings,
 * and the helpers below build and free lists to match. Many checks turn on whether a function
 * compares addresses or contents. The sort and queue tests add random input and check the result
 * against properties that must hold for any input.
 */
#include "lib/container/smartlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A list of string literals (not owned) or of owned copies.
smartlist_t *strings(std::initializer_list<const char *> items, bool owned = false)
{
  // An owned list must be released with free_strings. A list of literals must go to smartlist_free
  // alone, because its elements are not heap memory.
  smartlist_t *sl = smartlist_new();
  for (const char *s : items) {
    if (owned)
      smartlist_add_strdup(sl, s);
    else
      smartlist_add(sl, const_cast<char *>(s));
  }
  return sl;
}

std::string joined(const smartlist_t *sl)
{
  // The joined text is a fresh allocation, so it is copied into a std::string and freed here.
  char *j = smartlist_join_strings(sl, ",", 0, nullptr);
  std::string r = j;
  zub_free(j);
  return r;
}

// The pointer is taken by reference so that the caller's variable is the one handed to
// smartlist_free.
void free_strings(smartlist_t *&sl)
{
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

TEST(SmartlistAlgo, Join)
{
  smartlist_t *sl = strings({"a", "b", "c"});
  struct {
    const char *sep;
    int terminate;
    const char *want;
  } const cases[] = {{", ", 0, "a, b, c"}, {", ", 1, "a, b, c, "}, {"", 0, "abc"}, {"\n", 1, "a\nb\nc\n"}};
  for (const auto &c : cases) {
    size_t len = 0;
    char *j = smartlist_join_strings(sl, c.sep, c.terminate, &len);
    EXPECT_STREQ(j, c.want);
    EXPECT_EQ(len, strlen(c.want));
    zub_free(j);
  }
  smartlist_t *empty = smartlist_new();
  size_t len = 99;
  char *j = smartlist_join_strings(empty, ", ", 0, &len);
  EXPECT_STREQ(j, "");
  EXPECT_EQ(len, 0u);
  zub_free(j);
  j = smartlist_join_strings(empty, ", ", 1, &len);
  // With the terminate flag set, an empty list still yields one separator; without it the result
  // is the empty string.
  EXPECT_STREQ(j, ", ");
  zub_free(j);
  // A separator holding a NUL.
  j = smartlist_join_strings2(sl, "x\0y", 3, 0, &len);
  // Three one-byte items and two three-byte separators make 9. The comparison covers 10 bytes to
  // include the final NUL, and uses memcmp because the text contains NULs.
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(0, memcmp(j, "ax\0ybx\0yc", 10));
  zub_free(j);
  smartlist_free(empty);
  smartlist_free(sl);
}

TEST(SmartlistAlgo, SplitThenJoinRoundTrips)
{
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, "a, b,,c ", ",", SPLIT_TRIM, 0);
  // Trimming strips the spaces around the fields, but the empty field between the two commas is
  // kept.
  EXPECT_EQ(joined(sl), "a,b,,c");
  free_strings(sl);
}

TEST(SmartlistAlgo, SearchAndCompare)
{
  smartlist_t *sl = strings({"one", "Two", "3", "-7"});
  EXPECT_TRUE(smartlist_contains_string(sl, "Two"));
  EXPECT_FALSE(smartlist_contains_string(sl, "two"));
  EXPECT_TRUE(smartlist_contains_string_case(sl, "tWO"));
  EXPECT_TRUE(smartlist_contains_int_as_string(sl, -7));
  EXPECT_FALSE(smartlist_contains_int_as_string(sl, 7));
  EXPECT_EQ(smartlist_string_pos(sl, "3"), 2);
  EXPECT_EQ(smartlist_string_pos(sl, "4"), -1);
  EXPECT_EQ(smartlist_pos(sl, sl->list[3]), 3);
  EXPECT_FALSE(smartlist_contains_string(nullptr, "x"));
  EXPECT_EQ(smartlist_string_pos(nullptr, "x"), -1);
  EXPECT_EQ(smartlist_pos(nullptr, "x"), -1);

  char d1[20] = {1}, d2[20] = {1}, d3[20] = {2};
  smartlist_t *ds = smartlist_new();
  smartlist_add(ds, d1);
  // d1 and d2 are separate arrays with equal bytes, so a match shows that contents are compared,
  // not addresses.
  EXPECT_TRUE(smartlist_contains_digest(ds, d2));
  EXPECT_FALSE(smartlist_contains_digest(ds, d3));
  EXPECT_FALSE(smartlist_contains_digest(nullptr, d3));
  smartlist_free(ds);

  smartlist_t *copy = strings({"one", "Two", "3", "-7"}, true);
  EXPECT_TRUE(smartlist_strings_eq(sl, copy));
  EXPECT_FALSE(smartlist_ptrs_eq(sl, copy));
  EXPECT_TRUE(smartlist_ptrs_eq(sl, sl));
  EXPECT_TRUE(smartlist_strings_eq(nullptr, nullptr));
  EXPECT_FALSE(smartlist_strings_eq(sl, nullptr));
  // Deleting from the list does not free the string, so the pointer is saved first and freed by
  // hand below.
  char *first = static_cast<char *>(smartlist_get(copy, 0));
  smartlist_del_keeporder(copy, 0);
  EXPECT_FALSE(smartlist_strings_eq(sl, copy));
  zub_free(first);
  free_strings(copy);

  // Equal ints at different addresses.
  int a[2] = {4, 5}, b[2] = {4, 5};
  smartlist_t *la = smartlist_new(), *lb = smartlist_new();
  for (int i = 0; i < 2; ++i) {
    smartlist_add(la, &a[i]);
    smartlist_add(lb, &b[i]);
  }
  EXPECT_TRUE(smartlist_ints_eq(la, lb));
  EXPECT_FALSE(smartlist_ptrs_eq(la, lb));
  b[1] = 6;
  EXPECT_FALSE(smartlist_ints_eq(la, lb));
  // Both lists contain a 4, at different addresses, so overlap is decided by address. It turns
  // true once the same pointer is in both.
  EXPECT_FALSE(smartlist_overlap(la, lb));
  smartlist_add(lb, &a[0]);
  EXPECT_TRUE(smartlist_overlap(la, lb));
  smartlist_free(la);
  smartlist_free(lb);
  smartlist_free(sl);
}

TEST(SmartlistAlgo, SetOperations)
{
  // One shared array gives the same letter the same address in each list, so the set operations
  // find common elements whether they compare pointers or text.
  static char e[6][2] = {"a", "b", "c", "d", "e", "f"};
  auto make = [](std::initializer_list<int> idx) {
    smartlist_t *sl = smartlist_new();
    for (int i : idx)
      smartlist_add(sl, e[i]);
    return sl;
  };
  // Sorting first makes the expectations independent of the order in which the set operations
  // leave the elements.
  auto sorted = [](smartlist_t *sl) {
    smartlist_sort_strings(sl);
    return joined(sl);
  };
  smartlist_t *s1 = make({0, 1, 2, 3, 1}), *s2 = make({1, 3, 5});
  smartlist_intersect(s1, s2);
  // The first list is a, b, c, d, b and the second b, d, f. Both copies of b survive, so
  // intersection does not remove duplicates.
  EXPECT_EQ(sorted(s1), "b,b,d");
  smartlist_free(s1);
  s1 = make({0, 1, 2, 3, 1});
  smartlist_subtract(s1, s2);
  // Subtraction drops both copies of b, not just the first.
  EXPECT_EQ(sorted(s1), "a,c");
  smartlist_free(s1);
  smartlist_free(s2);

  smartlist_t *owned = strings({"x", "y", "x", "z", "x"}, true);
  smartlist_string_remove(owned, "x");
  EXPECT_EQ(sorted(owned), "y,z");
  smartlist_reverse(owned);
  EXPECT_EQ(joined(owned), "z,y");
  smartlist_add_asprintf(owned, "%d-%s", 42, "q");
  // The formatted string is allocated for the list, so free_strings can release it with the
  // others.
  EXPECT_STREQ(static_cast<char *>(smartlist_get(owned, 2)), "42-q");
  free_strings(owned);
}

// Large lists go through the merge passes; the order is total and equal
// keys keep their order. A comparator that is no order at all must still
// leave every element in the list exactly once.
int cmp_ints(const void **a, const void **b)
{
  // The sort passes the address of each list slot, so two dereferences are needed to reach the
  // int. The difference of two comparisons gives -1, 0 or 1 and cannot overflow as x - y could.
  const int x = *static_cast<const int *>(*a), y = *static_cast<const int *>(*b);
  return (x > y) - (x < y);
}

std::mt19937 sort_rng(11);
int cmp_random(const void **, const void **)
{
  // Returns -1, 0 or 1 with no regard to its arguments, so repeated comparisons of one pair may
  // disagree.
  return int(sort_rng() % 3) - 1;
}

TEST(SmartlistAlgo, SortLargeStableAndBounded)
{
  for (int n : {2, 16, 17, 1000, 4099}) {
    // The vector gets its full size up front, so the addresses stored in the list stay valid and
    // rise in insertion order.
    std::vector<int> keys(n);
    smartlist_t *sl = smartlist_new();
    for (int i = 0; i < n; ++i) {
      // With just 50 distinct values, the larger sizes are certain to contain ties, which the
      // stability check needs.
      keys[i] = int(sort_rng() % 50);
      smartlist_add(sl, &keys[i]);
    }
    smartlist_sort(sl, cmp_ints);
    for (int i = 1; i < n; ++i) {
      const int *p = static_cast<int *>(sl->list[i - 1]), *q = static_cast<int *>(sl->list[i]);
      ASSERT_LE(*p, *q);
      if (*p == *q) {
        // Address order is insertion order here, so a lower address for the earlier of two equal
        // keys proves stability.
        ASSERT_LT(p, q) << "equal keys keep their order";
      }
    }
    smartlist_sort(sl, cmp_random);
    std::vector<void *> seen(sl->list, sl->list + n);
    // The order after a random comparator means nothing, so the pointers are sorted by address and
    // matched one by one to the originals. A lost or doubled element would break the match.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(seen[i], &keys[i]);
    smartlist_free(sl);
  }
}

TEST(SmartlistAlgo, SortAndUniq)
{
  smartlist_t *sl = strings({"x", "x", "y"}, true);
  void *second_x = sl->list[1];
  smartlist_uniq_strings(sl);  // frees the second "x"
  EXPECT_EQ(joined(sl), "x,y");
  EXPECT_NE(sl->list[1], second_x);
  free_strings(sl);

  sl = strings({"pear", "apple", "fig", "apple", "fig", "fig", "kiwi"}, true);
  smartlist_sort_strings(sl);
  EXPECT_EQ(joined(sl), "apple,apple,fig,fig,fig,kiwi,pear");
  // The sort has put equal strings side by side, so each run collapses to one entry.
  smartlist_uniq_strings(sl);
  EXPECT_EQ(joined(sl), "apple,fig,kiwi,pear");
  free_strings(sl);

  smartlist_t *empty = smartlist_new();
  smartlist_sort_strings(empty);
  smartlist_uniq_strings(empty);
  EXPECT_EQ(smartlist_len(empty), 0);
  smartlist_free(empty);

  // Digests sort as unsigned bytes.
  uint8_t d[3][32] = {{0x80}, {0x01}, {0x01, 0xff}};
  smartlist_t *ds = smartlist_new();
  for (auto &x : d)
    smartlist_add(ds, x);
  smartlist_sort_digests256(ds);
  // 0x80 would be negative as a signed char and come first; as an unsigned byte it comes last. The
  // two digests that start with 0x01 are decided by their second byte, 0x00 before 0xff.
  EXPECT_EQ(ds->list[0], d[1]);
  EXPECT_EQ(ds->list[1], d[2]);
  EXPECT_EQ(ds->list[2], d[0]);
  smartlist_free(ds);
}

TEST(SmartlistAlgo, MostFrequent)
{
  // The input is already sorted, so equal strings form runs that can be counted in one pass.
  smartlist_t *sl = strings({"a", "b", "b", "c", "c"});
  int count = 0;
  const char *mf = smartlist_get_most_frequent_string_(sl, &count);
  EXPECT_EQ(mf, sl->list[3]);  // the first "c": the later run wins the tie
  EXPECT_EQ(count, 2);
  smartlist_free(sl);

  sl = strings({"a", "a", "a", "b"});
  EXPECT_EQ(smartlist_get_most_frequent_string(sl), sl->list[0]);
  smartlist_free(sl);

  sl = smartlist_new();
  // The stale value shows that the count is written even when there is no result.
  count = 5;
  EXPECT_EQ(smartlist_get_most_frequent_string_(sl, &count), nullptr);
  EXPECT_EQ(count, 0);
  smartlist_free(sl);

  uint8_t k1[32] = {1}, k2[32] = {1}, k3[32] = {2};
  sl = smartlist_new();
  smartlist_add(sl, k1);
  smartlist_add(sl, k2);
  smartlist_add(sl, k3);
  // k1 and k2 hold equal bytes, and the pointer returned is the first of that run.
  EXPECT_EQ(smartlist_get_most_frequent_digest256(sl), k1);
  smartlist_free(sl);
}

int compare_key_to_string(const void *key, const void **member)
{
  // The key arrives as the string itself, but the member arrives as the address of its list slot,
  // so only the second argument is dereferenced.
  return strcmp(static_cast<const char *>(key), static_cast<const char *>(*member));
}

int fickle_compare(const void *, const void **)
{
  static int calls = 0;
  // The second call answers "before" and the rest answer "after", whatever the arguments are.
  return ++calls == 2 ? -1 : 1;
}

TEST(SmartlistAlgo, BinarySearch)
{
  smartlist_t *sl = strings({"a", "c"});
  // For a missing key the index is where it would be inserted: "b" goes to 1 between the two
  // items, "d" to 2, which is the length, and "0" to 0.
  struct {
    const char *key;
    int idx, found;
  } const cases[] = {{"a", 0, 1}, {"b", 1, 0}, {"c", 1, 1}, {"d", 2, 0}, {"0", 0, 0}};
  for (const auto &c : cases) {
    int found = -1;
    EXPECT_EQ(smartlist_bsearch_idx(sl, c.key, compare_key_to_string, &found), c.idx) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
  EXPECT_EQ(smartlist_bsearch(sl, "c", compare_key_to_string), sl->list[1]);
  EXPECT_EQ(smartlist_bsearch(sl, "b", compare_key_to_string), nullptr);

  smartlist_t *empty = smartlist_new();
  int found = -1;
  EXPECT_EQ(smartlist_bsearch_idx(empty, "x", compare_key_to_string, &found), 0);
  EXPECT_EQ(found, 0);
  smartlist_free(empty);

  // Every insertion index in a longer list.
  smartlist_t *big = smartlist_new();
  // The keys run from 100 to 198, all three digits long, so string order matches numeric order.
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i)
    keys.push_back(std::to_string(100 + 2 * i));
  // The list is filled after the vector is complete, because a reallocation could move the strings
  // and leave stale pointers in the list.
  for (auto &k : keys)
    smartlist_add(big, k.data());
  for (int i = 0; i < 50; ++i) {
    const std::string between = std::to_string(101 + 2 * i);
    // Key i is 100 + 2i, so the odd number 101 + 2i falls just after it. For i = 0, "101" belongs
    // at index 1.
    EXPECT_EQ(smartlist_bsearch_idx(big, between.c_str(), compare_key_to_string, &found), i + 1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(smartlist_bsearch_idx(big, keys[i].c_str(), compare_key_to_string, &found), i);
    EXPECT_EQ(found, 1);
  }
  smartlist_free(big);

  // A comparator that contradicts itself trips the check around the
  // insertion index: after, before, then after again.
  smartlist_t *two = strings({"a", "b"});
  EXPECT_DEATH(smartlist_bsearch_idx(two, "x", fickle_compare, &found), "cmp < 0");
  smartlist_free(two);
  smartlist_free(sl);
}

struct pq_item {
  int prio;
  // The queue writes the item's current slot here, so an item can be removed without searching for
  // it. It is -1 while the item is in no heap.
  int heap_idx;
};
int compare_pq_items(const void *a, const void *b)
{
  // The subtraction cannot overflow because the priorities in these tests lie between 0 and 499.
  return static_cast<const pq_item *>(a)->prio - static_cast<const pq_item *>(b)->prio;
}
// The queue handles untyped pointers, so it needs this byte offset to find the index field inside
// an item.
constexpr ptrdiff_t pq_off = offsetof(pq_item, heap_idx);

TEST(SmartlistAlgo, PqueueRemoveRestoresOrder)
{
  // Added in heap order 1, 5, 2, 6, 7, 3, 4: no swaps happen while adding.
  pq_item items[7] = {{1, 0}, {5, 0}, {2, 0}, {6, 0}, {7, 0}, {3, 0}, {4, 0}};
  smartlist_t *heap = smartlist_new();
  for (auto &it : items)
    smartlist_pqueue_add(heap, compare_pq_items, pq_off, &it);
  // The children of slot i are slots 2i + 1 and 2i + 2. Thus 5 sits above 6 and 7, and 2 above 3
  // and 4, which is already a valid heap.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(heap->list[i], &items[i]);
  smartlist_pqueue_assert_ok(heap, compare_pq_items, pq_off);

  smartlist_pqueue_remove(heap, compare_pq_items, pq_off, &items[3]);  // the 6
  EXPECT_EQ(items[3].heap_idx, -1);
  // The last item fills the freed slot 3, whose parent in slot 1 is 5. As 4 is smaller, it must
  // move up; a removal that only sifted down would leave the heap broken.
  EXPECT_EQ(heap->list[1], &items[6]);  // 4 moved into 6's place and rose above 5
  EXPECT_EQ(heap->list[3], &items[1]);
  smartlist_pqueue_assert_ok(heap, compare_pq_items, pq_off);

  std::vector<int> popped;
  while (smartlist_len(heap)) {
    pq_item *p = static_cast<pq_item *>(smartlist_pqueue_pop(heap, compare_pq_items, pq_off));
    EXPECT_EQ(p->heap_idx, -1);
    popped.push_back(p->prio);
    smartlist_pqueue_assert_ok(heap, compare_pq_items, pq_off);
  }
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3, 4, 5, 7}));
  EXPECT_DEATH(smartlist_pqueue_pop(heap, compare_pq_items, pq_off), "sl->num_used");
  // An index of -1 marks an item that is not queued, and removing it must trip the assertion.
  pq_item stray = {9, -1};
  EXPECT_DEATH(smartlist_pqueue_remove(heap, compare_pq_items, pq_off, &stray), "idx >= 0");
  smartlist_free(heap);
}

// Random adds, pops and removals of arbitrary items; the heap must stay
// valid throughout and pop in order at the end.
TEST(SmartlistAlgo, PqueueRandomRemovals)
{
  std::mt19937 rng(4242);
  // The pool never changes size, so the heap and the model can both hold pointers into it.
  std::vector<pq_item> pool(2000);
  std::vector<pq_item *> in_heap;
  smartlist_t *heap = smartlist_new();
  for (auto &p : pool) {
    p.prio = static_cast<int>(rng() % 500);  // with ties
    p.heap_idx = -1;
  }
  size_t next = 0;
  for (int op = 0; op < 6000; ++op) {
    const unsigned r = rng() % 4;
    // An empty heap forces an add whatever r is. Once the pool is used up, r below 2 falls through
    // to the pop branch, so the heap then shrinks.
    if ((r < 2 || in_heap.empty()) && next < pool.size()) {
      smartlist_pqueue_add(heap, compare_pq_items, pq_off, &pool[next]);
      in_heap.push_back(&pool[next++]);
    } else if (r == 2 && !in_heap.empty()) {
      const size_t k = rng() % in_heap.size();
      smartlist_pqueue_remove(heap, compare_pq_items, pq_off, in_heap[k]);
      // This check comes before the model entry is erased, because afterwards index k names a
      // different item or none.
      ASSERT_EQ(in_heap[k]->heap_idx, -1);
      in_heap.erase(in_heap.begin() + static_cast<long>(k));
    } else if (!in_heap.empty()) {
      int least = INT32_MAX;
      for (pq_item *p : in_heap)
        least = std::min(least, p->prio);
      auto *p = static_cast<pq_item *>(smartlist_pqueue_pop(heap, compare_pq_items, pq_off));
      // Priorities repeat, so any item with the least priority is a correct result. The priority
      // is compared rather than the pointer.
      ASSERT_EQ(p->prio, least);
      std::erase(in_heap, p);
    }
    ASSERT_EQ(smartlist_len(heap), static_cast<int>(in_heap.size()));
    smartlist_pqueue_assert_ok(heap, compare_pq_items, pq_off);
  }
  int last = -1;
  while (smartlist_len(heap)) {
    auto *p = static_cast<pq_item *>(smartlist_pqueue_pop(heap, compare_pq_items, pq_off));
    // Equal priorities may follow each other, so the order need not be strict. Starting from -1
    // lets the first item pass, since priorities begin at 0.
    ASSERT_GE(p->prio, last);
    last = p->prio;
  }
  smartlist_free(heap);
}

}  // namespace
