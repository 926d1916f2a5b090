/*
 * Exercises the pointer list: growth, insertion, both kinds of deletion, removal during a walk,
 * and string splitting. Where only identity and position matter, the elements are addresses inside
 * vals, which the list does not own, so freeing the list alone is enough. Lists of duplicated or
 * split strings hold heap memory for each element and end in free_strings. Broken preconditions
 * are tried in death tests, whose bad call happens in a child process, so the list stays usable in
 * the lines after them.
 */
#include "lib/smartlist_core/smartlist_core.h"
#include "support/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Elements are released before the list, because smartlist_free does not free what the list points
// to. The parameter is a copy, so the caller's variable keeps its old address and must not be used
// afterwards.
void free_strings(smartlist_t *sl)
{
  SMARTLIST_FOREACH(sl, char *, s, zub_free_(s));
  smartlist_free(sl);
}

// Only the addresses serve as elements, and v - vals gives an element's index back.
int vals[8];

}  // namespace

TEST(Smartlist, GrowsByDoublingFromSixteen)
{
  smartlist_t *sl = smartlist_new();
  EXPECT_EQ(sl->capacity, 16);
  for (int i = 0; i < 16; ++i)
    smartlist_add(sl, &vals[0]);
  EXPECT_EQ(sl->capacity, 16);
  // Sixteen elements fit exactly. The 17th doubles the capacity to 32 and the 33rd, added by the
  // loop below, doubles it to 64.
  smartlist_add(sl, &vals[1]);
  EXPECT_EQ(sl->capacity, 32);
  for (int i = 17; i < 33; ++i)
    smartlist_add(sl, &vals[2]);
  EXPECT_EQ(sl->capacity, 64);
  EXPECT_EQ(smartlist_len(sl), 33);
  EXPECT_EQ(sl->list[16], &vals[1]);
  // The new slots are zeroed.
  EXPECT_EQ(sl->list[40], nullptr);
  // The cast comes before the addition, since INT_MAX + 1 would overflow as an int.
  EXPECT_DEATH(smartlist_ensure_capacity(sl, size_t(INT_MAX) + 1), "size <= MAX_CAPACITY");
  smartlist_free(sl);
  EXPECT_EQ(sl, nullptr);
  smartlist_free_(nullptr);
}

TEST(Smartlist, InsertDeleteAndPop)
{
  smartlist_t *sl = smartlist_new();
  smartlist_insert(sl, 0, &vals[1]);  // at num_used: an append
  smartlist_insert(sl, 0, &vals[0]);
  // Index 2 is the length again, so this appends and gives 0 1 3. The next insert at 2 pushes the
  // 3 along and gives 0 1 2 3.
  smartlist_insert(sl, 2, &vals[3]);
  smartlist_insert(sl, 2, &vals[2]);
  ASSERT_EQ(smartlist_len(sl), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(smartlist_get(sl, i), &vals[i]);
  // Index 4 would still append; 5 would leave a gap.
  EXPECT_DEATH(smartlist_insert(sl, 5, &vals[0]), "idx <= sl->num_used");
  EXPECT_DEATH(smartlist_insert(sl, -1, &vals[0]), "idx>=0");

  smartlist_del_keeporder(sl, 1);  // 0 2 3
  EXPECT_EQ(smartlist_get(sl, 1), &vals[2]);
  EXPECT_EQ(smartlist_get(sl, 2), &vals[3]);
  // The last element fills the hole instead of the rest moving down, which is why the order
  // changes.
  smartlist_del(sl, 0);  // 3 2
  EXPECT_EQ(smartlist_get(sl, 0), &vals[3]);
  EXPECT_DEATH(smartlist_del(sl, 2), "idx < sl->num_used");
  EXPECT_DEATH(smartlist_del_keeporder(sl, -1), "idx>=0");

  EXPECT_TRUE(smartlist_contains(sl, &vals[2]));
  EXPECT_FALSE(smartlist_contains(sl, &vals[0]));
  EXPECT_EQ(smartlist_pop_last(sl), &vals[2]);
  EXPECT_EQ(smartlist_pop_last(sl), &vals[3]);
  // An empty list pops as null, whereas a null list fails an assertion.
  EXPECT_EQ(smartlist_pop_last(sl), nullptr);
  EXPECT_EQ(smartlist_len(sl), 0);
  EXPECT_DEATH(smartlist_pop_last(nullptr), ": sl");
  smartlist_free(sl);
}

TEST(Smartlist, RemoveEveryOccurrence)
{
  void *x = &vals[0];
  for (bool keeporder : {false, true}) {
    smartlist_t *sl = smartlist_new();
    for (int i : {0, 1, 0, 2, 3, 0, 4})
      smartlist_add(sl, &vals[i]);
    if (keeporder)
      smartlist_remove_keeporder(sl, x);
    else
      smartlist_remove(sl, x);
    // No element is null, so this must leave the length at 4.
    smartlist_remove(sl, nullptr);
    ASSERT_EQ(smartlist_len(sl), 4) << keeporder;
    EXPECT_FALSE(smartlist_contains(sl, x));
    for (int i = 1; i <= 4; ++i)
      EXPECT_TRUE(smartlist_contains(sl, &vals[i]));
    // The plain removal may reorder what is left, so positions are checked only for the variant
    // that keeps order.
    if (keeporder) {
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(smartlist_get(sl, i), &vals[i + 1]);
    }
    smartlist_free(sl);
  }
}

TEST(Smartlist, AddAllAndClearAndStrdup)
{
  smartlist_t *a = smartlist_new();
  smartlist_t *b = smartlist_new();
  // Ten elements from eight addresses: 0 to 7, then 0 and 1 again, which makes &vals[1] the last.
  for (int i = 0; i < 10; ++i)
    smartlist_add(b, &vals[i % 8]);
  smartlist_add(a, &vals[7]);
  smartlist_add_all(a, b);
  ASSERT_EQ(smartlist_len(a), 11);
  EXPECT_EQ(smartlist_get(a, 10), &vals[1]);
  // Source and target are one list, and going from 11 to 22 elements exceeds the capacity of 16.
  // The array therefore has to grow during the very call that copies from it.
  smartlist_add_all(a, a);  // onto itself
  ASSERT_EQ(smartlist_len(a), 22);
  EXPECT_EQ(smartlist_get(a, 11), &vals[7]);
  smartlist_clear(a);
  EXPECT_EQ(smartlist_len(a), 0);
  smartlist_free(b);

  char text[] = "abc";
  smartlist_add_strdup(a, text);
  // Changing the original afterwards shows that the list holds its own copy.
  text[0] = 'x';
  EXPECT_EQ(strings_of(a), std::vector<std::string>{"abc"});
  free_strings(a);
}

TEST(Smartlist, ForeachDeleteCurrent)
{
  smartlist_t *sl = smartlist_new();
  for (int i = 0; i < 8; ++i)
    smartlist_add(sl, &vals[i]);
  // Deleting the current element must not disturb the walk: the odd ones go, and 0 2 4 6 remain in
  // order.
  SMARTLIST_FOREACH_BEGIN (sl, int *, v) {
    if ((v - vals) % 2)
      SMARTLIST_DEL_CURRENT_KEEPORDER(sl, v);
  } SMARTLIST_FOREACH_END(v);
  ASSERT_EQ(smartlist_len(sl), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(smartlist_get(sl, i), &vals[2 * i]);
  SMARTLIST_FOREACH(sl, int *, v, if (v == &vals[0]) SMARTLIST_DEL_CURRENT(sl, v));
  EXPECT_EQ(smartlist_len(sl), 3);
  EXPECT_FALSE(smartlist_contains(sl, &vals[0]));
  int n = 0;
  for (int *v : smartlist_range<int>(sl)) {
    EXPECT_NE(v, nullptr);
    ++n;
  }
  EXPECT_EQ(n, 3);
  // A null list is an empty range, so reaching the body is a failure.
  for (int *v : smartlist_range<int>(nullptr))
    ADD_FAILURE() << v;
  smartlist_free(sl);
}

TEST(Smartlist, SplitString)
{
  // A null separator splits at runs of spaces and tabs.
  const char *const NONE = nullptr;
  // A max of 0 means no limit; otherwise the last field keeps the rest, so "a,b,c,d" with 3 ends
  // in "c,d". Fields dropped by SPLIT_SKIP_EMPTY do not use up the max: ",,a,b" with 2 still gives
  // "a" and "b".
  struct Case {
    const char *text;
    const char *sep;
    int flags;
    int max;
    std::vector<std::string> want;
  } cases[] = {
      {"a, b,,c ", ",", SPLIT_TRIM, 0, {"a", "b", "", "c"}},
      {"a, b,,c ", ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0, {"a", "b", "c"}},
      {"a, b,,c ", ",", 0, 0, {"a", " b", "", "c "}},
      {"k w1 w2", NONE, 0, 2, {"k", "w1 w2"}},
      {"k w1 w2", NONE, 0, 0, {"k", "w1", "w2"}},
      {"k w1 w2", NONE, 0, 1, {"k w1 w2"}},
      {"  x\ty  ", NONE, SPLIT_TRIM, 0, {"x", "y", ""}},
      {"  x\ty  ", NONE, SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0, {"x", "y"}},
      // Only blanks separate; other whitespace belongs to the field.
      {"a\nb  \t c", NONE, 0, 0, {"a\nb", "c"}},
      {"", ",", 0, 0, {""}},
      {"", ",", SPLIT_SKIP_EMPTY, 0, {}},
      {"a,b,", ",", 0, 0, {"a", "b", ""}},
      {"a b", ",", SPLIT_NO_SPACES, 0, {"ab"}},
      {"a::b:c::", "::", 0, 0, {"a", "b:c", ""}},
      {"a,b,c,d", ",", 0, 3, {"a", "b", "c,d"}},
      {",,a,b", ",", SPLIT_SKIP_EMPTY, 2, {"a", "b"}},
      {"  a , b  ", ",", SPLIT_TRIM, 2, {"a", "b"}},
      {" \r\n", ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0, {}},
  };
  for (const Case &c : cases) {
    smartlist_t *sl = smartlist_new();
    // An element already present shows that splitting appends, and that the return value counts
    // only the new fields.
    smartlist_add_strdup(sl, "pre");
    int n = smartlist_split_string(sl, c.text, c.sep, c.flags, c.max);
    std::vector<std::string> want = {"pre"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(n, int(c.want.size())) << c.text;
    EXPECT_EQ(strings_of(sl), want) << "'" << c.text << "' flags " << c.flags;
    free_strings(sl);
  }
  smartlist_t *sl = smartlist_new();
  EXPECT_DEATH(smartlist_split_string(sl, nullptr, ",", 0, 0), ": str");
  EXPECT_DEATH(smartlist_split_string(nullptr, "a", ",", 0, 0), ": sl");
  EXPECT_DEATH(smartlist_split_string(sl, "a", "", 0, 0), "sep");
  smartlist_free(sl);
}
