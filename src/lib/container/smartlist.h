#pragma once
// Algorithms over smartlists: searching by string, digest and pointer, set
// operations, joining, sorting, duplicate removal, the most frequent element,
// binary search, and a binary-heap priority queue whose items remember their
// own position. The set operations are quadratic and meant for short lists.
// Nothing here locks.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib/smartlist_core/smartlist_core.h"

// Comparators for sorting, duplicates, most-frequent and binary search
// receive pointers to two list slots and compare what the slots point to.
typedef int (*smartlist_slot_cmp_fn)(const void **a, const void **b);

int compare_ptrs_(const void **a, const void **b);
int compare_string_ptrs_(const void **a, const void **b);
// 20 and 32 bytes, in constant time.
int compare_digests_(const void **a, const void **b);
int compare_digests256_(const void **a, const void **b);

// Frees every string of the list, then the list; accepts null.
void smartlist_free_strings_(smartlist_t *sl);
#define smartlist_free_strings(sl) FREE_AND_NULL(smartlist_free_strings_, (sl))

// Searching. A null list holds nothing.
bool smartlist_contains_string(const smartlist_t *sl, const char *element);
bool smartlist_contains_string_case(const smartlist_t *sl, const char *element);
bool smartlist_contains_int_as_string(const smartlist_t *sl, int num);
// True when some element's first 20 bytes equal `element`'s.
bool smartlist_contains_digest(const smartlist_t *sl, const char *element);
// Index of the first equal string / the first equal pointer, or -1.
int smartlist_string_pos(const smartlist_t *sl, const char *element);
int smartlist_pos(const smartlist_t *sl, const void *element);
// Two null lists are equal; a null and a non-null list are not. Otherwise
// the same length and equal elements in order: as strings, as the ints the
// elements point to, or as pointers.
bool smartlist_strings_eq(const smartlist_t *sl1, const smartlist_t *sl2);
bool smartlist_ints_eq(const smartlist_t *sl1, const smartlist_t *sl2);
bool smartlist_ptrs_eq(const smartlist_t *sl1, const smartlist_t *sl2);
// True when some element of sl2 is in sl1.
bool smartlist_overlap(const smartlist_t *sl1, const smartlist_t *sl2);

// Changing lists; none of these keeps order.
// Removes from sl1 every element not in sl2.
void smartlist_intersect(smartlist_t *sl1, const smartlist_t *sl2);
// Removes from sl1 every occurrence of each element of sl2.
void smartlist_subtract(smartlist_t *sl1, const smartlist_t *sl2);
// Frees and removes every element equal (as a string) to `element`.
void smartlist_string_remove(smartlist_t *sl, const char *element);
void smartlist_reverse(smartlist_t *sl);
// Appends a newly formatted string.
void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...)
    __attribute__((format(printf, 2, 3)));
void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern, va_list args)
    __attribute__((format(printf, 2, 0)));

// A new string: the elements with `join` between each two, and once more at
// the end when `terminate` is set. *len_out (when given) gets its length.
// The caller frees the result. The second form takes the separator's
// length, so the separator may hold NULs.
[[nodiscard]] char *smartlist_join_strings(const smartlist_t *sl, const char *join, int terminate,
                                           size_t *len_out);
[[nodiscard]] char *smartlist_join_strings2(const smartlist_t *sl, const char *join,
                                            size_t join_len, int terminate, size_t *len_out);

// Sorting in place; no order is promised among equal elements.
void smartlist_sort(smartlist_t *sl, smartlist_slot_cmp_fn compare);
void smartlist_sort_strings(smartlist_t *sl);
void smartlist_sort_pointers(smartlist_t *sl);
void smartlist_sort_digests(smartlist_t *sl);
void smartlist_sort_digests256(smartlist_t *sl);
// In a sorted list, removes each element equal to the one before it,
// passing it to free_fn when given; order kept. These do not sort.
void smartlist_uniq(smartlist_t *sl, smartlist_slot_cmp_fn compare, void (*free_fn)(void *));
void smartlist_uniq_strings(smartlist_t *sl);
void smartlist_uniq_digests(smartlist_t *sl);
void smartlist_uniq_digests256(smartlist_t *sl);

// In a sorted list, the element that starts the longest run of equal
// elements (the later run wins a tie; null elements never win), and the
// run's length in *count_out when given. Null and 0 for an empty list.
void *smartlist_get_most_frequent_(const smartlist_t *sl, smartlist_slot_cmp_fn compare,
                                   int *count_out);
const char *smartlist_get_most_frequent_string(const smartlist_t *sl);
const char *smartlist_get_most_frequent_string_(const smartlist_t *sl, int *count_out);
const uint8_t *smartlist_get_most_frequent_digest256(const smartlist_t *sl);

// Binary search in a list sorted by the same order; `compare` gets the key
// and a slot. Returns the index of an equal element with *found_out = 1, or
// the insertion index with *found_out = 0.
int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          int (*compare)(const void *key, const void **member), int *found_out);
// The equal element, or null.
void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        int (*compare)(const void *key, const void **member));

// Priority queue: a min-heap on `compare`, which receives two items. Each
// item holds a signed 32-bit index at byte offset `idx_field_offset`, where
// the heap keeps the item's position (-1 once it leaves the heap), so that
// removal of a given item costs no search.
typedef int (*smartlist_pqueue_cmp_fn)(const void *a, const void *b);
void smartlist_pqueue_add(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item);
// Removes and returns the least item; the queue must not be empty.
void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                           ptrdiff_t idx_field_offset);
// Removes `item`, which must be in this queue.
void smartlist_pqueue_remove(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item);
// Checks the heap order and every stored index (fatal on failure).
void smartlist_pqueue_assert_ok(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                                ptrdiff_t idx_field_offset);
