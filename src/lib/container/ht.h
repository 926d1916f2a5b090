#pragma once
// Intrusive, separately chained hash tables. One template serves every table
// of the daemon. An element type embeds an HT_ENTRY link field (several, if
// it sits in several tables), and an instance is a head type that names the
// link field, the hash and equality functions and the load factor:
//
//   struct conn_ent {
//     HT_ENTRY(conn_ent) node;
//     uint64_t id;
//   };
//   uint32_t conn_ent_hash(const conn_ent *e);          // or a 64-bit value:
//   bool conn_ent_eq(const conn_ent *a, const conn_ent *b);  // low 32 bits used
//   struct conn_map : ht_head<conn_ent, &conn_ent::node, conn_ent_hash, conn_ent_eq> {};
//
//   conn_map map;                       // starts empty; HT_INIT resets it
//   conn_ent key; key.id = 7;
//   conn_ent *found = HT_FIND(&map, &key);
//
// The table never owns its elements: it only links them, and allocates
// nothing but its bucket array. Bucket counts come from one fixed list of
// primes; each element keeps its hash, so growth never calls the hash
// function. A position (HT_START, HT_NEXT, HT_NEXT_RMV) is the address of the
// slot that holds the current element, so removal there needs no search.
// Nothing here locks: a table belongs to its owner's thread.

#include <array>
#include <cstdint>

#include "lib/err/raw_assert.h"
#include "lib/malloc/malloc.h"

template <class T>
struct ht_entry {
  T *hte_next;        // next element of the same bucket chain
  uint32_t hte_hash;  // computed once, when the element is linked
};

#define HT_ENTRY(type) ht_entry<type>

namespace ht_internal {

inline constexpr int ht_n_primes = 24;
inline constexpr std::array<uint32_t, ht_n_primes> ht_primes = {
    53,       97,       193,      389,       769,       1543,      3079,      6151,
    12289,    24593,    49157,    98317,     196613,    393241,    786433,    1572869,
    3145739,  6291469,  12582917, 25165843,  50331653,  100663319, 201326611, 402653189};

// x mod d as two multiplications instead of a division, exact for every
// 32-bit x and d (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation"). The reciprocals are fixed because the sizes are.
inline constexpr std::array<uint64_t, ht_n_primes> ht_prime_recip = [] {
  std::array<uint64_t, ht_n_primes> r{};
  for (int i = 0; i < ht_n_primes; ++i)
    r[i] = ~uint64_t(0) / ht_primes[i] + 1;
  return r;
}();

inline uint32_t ht_fastmod(uint32_t x, uint64_t recip, uint32_t d)
{
  uint64_t lowbits = recip * x;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(lowbits) * d) >> 64);
}

}  // namespace ht_internal

// The load factor is given in percent: floating-point template arguments are
// not accepted by every compiler we build with.
template <class T, ht_entry<T> T::*Link, auto HashFn, auto EqFn, unsigned LoadPercent = 60>
struct ht_head {
  static_assert(LoadPercent > 0 && LoadPercent < 100, "load factor must lie in (0, 1)");

  using ht_elem_type = T;
  static constexpr double ht_load_factor = LoadPercent / 100.0;

  static ht_entry<T> &ht_link(T *e) { return e->*Link; }
  static const ht_entry<T> &ht_link(const T *e) { return e->*Link; }
  // A 64-bit hash (SipHash) contributes its low 32 bits.
  static uint32_t ht_hash(const T *e) { return static_cast<uint32_t>(HashFn(e)); }
  static bool ht_eq(const T *a, const T *b) { return EqFn(a, b); }
  static uint32_t ht_limit_for(uint32_t n_buckets)
  {
    return static_cast<uint32_t>(uint64_t(n_buckets) * LoadPercent / 100);
  }

  T **hth_table = nullptr;        // buckets; null until the first growth
  uint32_t hth_table_length = 0;  // ht_primes[hth_prime_idx], or 0
  uint32_t hth_n_entries = 0;
  uint32_t hth_load_limit = 0;    // the insertion that finds this many grows first
  int32_t hth_prime_idx = -1;

  uint32_t ht_bucket(uint32_t hash) const
  {
    return ht_internal::ht_fastmod(hash, ht_internal::ht_prime_recip[hth_prime_idx],
                                   hth_table_length);
  }
};

template <class H>
concept ht_table_head = requires { typename H::ht_elem_type; };

template <ht_table_head H>
using ht_elem_t = typename H::ht_elem_type;

// Puts the head in the empty state. Linked elements are forgotten, not freed.
template <ht_table_head H>
inline void HT_INIT(H *head)
{
  head->hth_table = nullptr;
  head->hth_table_length = 0;
  head->hth_n_entries = 0;
  head->hth_load_limit = 0;
  head->hth_prime_idx = -1;
}

template <ht_table_head H>
inline unsigned HT_SIZE(const H *head)
{
  return head->hth_n_entries;
}

template <ht_table_head H>
inline bool HT_EMPTY(const H *head)
{
  return head->hth_n_entries == 0;
}

// Grows the bucket array so that `size` elements fit under the load limit.
// Allocation failure ends the process, so this always returns 0.
template <ht_table_head H>
[[gnu::noinline]] int HT_GROW(H *head, unsigned size)
{
  using T = ht_elem_t<H>;
  using ht_internal::ht_n_primes;
  using ht_internal::ht_primes;
  if (head->hth_prime_idx == ht_n_primes - 1)
    return 0;
  if (head->hth_load_limit > size)
    return 0;
  int idx = head->hth_prime_idx + 1;
  uint32_t limit = H::ht_limit_for(ht_primes[idx]);
  while (limit <= size && idx < ht_n_primes - 1) {
    ++idx;
    limit = H::ht_limit_for(ht_primes[idx]);
  }
  const uint32_t new_len = ht_primes[idx];
  T **new_table = static_cast<T **>(zub_calloc_(new_len, sizeof(T *)));
  const uint64_t recip = ht_internal::ht_prime_recip[idx];
  for (uint32_t b = 0; b < head->hth_table_length; ++b) {
    T *elm = head->hth_table[b];
    while (elm) {
      T *next = H::ht_link(elm).hte_next;
      uint32_t nb = ht_internal::ht_fastmod(H::ht_link(elm).hte_hash, recip, new_len);
      H::ht_link(elm).hte_next = new_table[nb];
      new_table[nb] = elm;
      elm = next;
    }
  }
  zub_free_(head->hth_table);
  head->hth_table = new_table;
  head->hth_table_length = new_len;
  head->hth_prime_idx = idx;
  head->hth_load_limit = limit;
  return 0;
}

// Releases the bucket array and returns the head to the empty state; the
// elements are not touched.
template <ht_table_head H>
[[gnu::noinline]] void HT_CLEAR(H *head)
{
  zub_free_(head->hth_table);
  HT_INIT(head);
}

// 0 when every invariant holds, else the code of the first failed check:
// 1 bad empty state, 2 bucket array missing, 3 over the load limit, 4 length
// not the indexed prime, 5 wrong load limit, 1000+b a stale stored hash in
// bucket b, 10000+b an element in the wrong bucket b, 6 wrong count.
template <ht_table_head H>
[[gnu::noinline]] int HT_REP_IS_BAD_(const H *head)
{
  using T = ht_elem_t<H>;
  if (head->hth_table_length == 0) {
    if (head->hth_table || head->hth_n_entries || head->hth_load_limit ||
        head->hth_prime_idx != -1)
      return 1;
    return 0;
  }
  if (!head->hth_table || head->hth_prime_idx < 0 || head->hth_load_limit == 0)
    return 2;
  if (head->hth_load_limit < head->hth_n_entries)
    return 3;
  if (head->hth_prime_idx >= ht_internal::ht_n_primes ||
      head->hth_table_length != ht_internal::ht_primes[head->hth_prime_idx])
    return 4;
  if (head->hth_load_limit != H::ht_limit_for(head->hth_table_length))
    return 5;
  uint64_t n = 0;
  for (uint32_t b = 0; b < head->hth_table_length; ++b) {
    for (const T *elm = head->hth_table[b]; elm; elm = H::ht_link(elm).hte_next) {
      if (H::ht_link(elm).hte_hash != H::ht_hash(elm))
        return 1000 + static_cast<int>(b);
      // Plain division here, so the check does not share the fast path's arithmetic.
      if (H::ht_link(elm).hte_hash % head->hth_table_length != b)
        return 10000 + static_cast<int>(b);
      ++n;
    }
  }
  if (n != head->hth_n_entries)
    return 6;
  return 0;
}

namespace ht_internal {

// The slot holding the element equal to `elm` in the chain of `hash`, or the
// null slot that ends that chain. Needs a bucket array.
template <ht_table_head H>
inline ht_elem_t<H> **ht_find_slot(const H *head, const ht_elem_t<H> *elm, uint32_t hash)
{
  ht_elem_t<H> **slot = &head->hth_table[head->ht_bucket(hash)];
  while (*slot && !H::ht_eq(*slot, elm))
    slot = &H::ht_link(*slot).hte_next;
  return slot;
}

template <ht_table_head H>
inline void ht_grow_if_needed(H *head)
{
  if (__builtin_expect(!head->hth_table || head->hth_n_entries >= head->hth_load_limit, 0))
    HT_GROW(head, head->hth_n_entries + 1);
}

// Position of the first element in a bucket at or after `b`, or null.
template <ht_table_head H>
inline ht_elem_t<H> **ht_scan_from(const H *head, uint32_t b)
{
  for (; b < head->hth_table_length; ++b) {
    if (head->hth_table[b]) {
      zub_raw_require(head->ht_bucket(H::ht_link(head->hth_table[b]).hte_hash) == b);
      return &head->hth_table[b];
    }
  }
  return nullptr;
}

}  // namespace ht_internal

// The linked element equal to `elm` (a search element with only its key
// filled in), or null.
template <ht_table_head H>
inline ht_elem_t<H> *HT_FIND(const H *head, const ht_elem_t<H> *elm)
{
  if (!head->hth_table)
    return nullptr;
  return *ht_internal::ht_find_slot(head, elm, H::ht_hash(elm));
}

// Links `elm` at the front of its chain, without looking for an equal one.
template <ht_table_head H>
inline void HT_INSERT(H *head, ht_elem_t<H> *elm)
{
  ht_internal::ht_grow_if_needed(head);
  const uint32_t hash = H::ht_hash(elm);
  H::ht_link(elm).hte_hash = hash;
  ht_elem_t<H> **slot = &head->hth_table[head->ht_bucket(hash)];
  H::ht_link(elm).hte_next = *slot;
  *slot = elm;
  ++head->hth_n_entries;
}

// Puts `elm` in the place of an equal element and returns that one (unlinked),
// or links `elm` at the end of its chain and returns null.
template <ht_table_head H>
inline ht_elem_t<H> *HT_REPLACE(H *head, ht_elem_t<H> *elm)
{
  ht_internal::ht_grow_if_needed(head);
  const uint32_t hash = H::ht_hash(elm);
  H::ht_link(elm).hte_hash = hash;
  ht_elem_t<H> **slot = ht_internal::ht_find_slot(head, elm, hash);
  zub_raw_require(slot);
  ht_elem_t<H> *old = *slot;
  if (old) {
    H::ht_link(elm).hte_next = H::ht_link(old).hte_next;
    H::ht_link(old).hte_next = nullptr;
  } else {
    H::ht_link(elm).hte_next = nullptr;
    ++head->hth_n_entries;
  }
  *slot = elm;
  return old;
}

// Unlinks and returns the element equal to `elm`, or null.
template <ht_table_head H>
inline ht_elem_t<H> *HT_REMOVE(H *head, const ht_elem_t<H> *elm)
{
  if (!head->hth_table)
    return nullptr;
  ht_elem_t<H> **slot = ht_internal::ht_find_slot(head, elm, H::ht_hash(elm));
  ht_elem_t<H> *found = *slot;
  if (found) {
    *slot = H::ht_link(found).hte_next;
    H::ht_link(found).hte_next = nullptr;
    --head->hth_n_entries;
  }
  return found;
}

// Iteration runs in bucket order, then chain order; it is not insertion
// order and changes when the table grows. Nothing but HT_NEXT_RMV may change
// the table during one.
template <ht_table_head H>
inline ht_elem_t<H> **HT_START(const H *head)
{
  if (!head->hth_table)
    return nullptr;
  return ht_internal::ht_scan_from(head, 0);
}

template <ht_table_head H>
inline ht_elem_t<H> **HT_NEXT(const H *head, ht_elem_t<H> **pos)
{
  ht_elem_t<H> *cur = *pos;
  const uint32_t b = head->ht_bucket(H::ht_link(cur).hte_hash);
  ht_elem_t<H> *next = H::ht_link(cur).hte_next;
  if (next) {
    zub_raw_require(head->ht_bucket(H::ht_link(next).hte_hash) == b);
    return &H::ht_link(cur).hte_next;
  }
  return ht_internal::ht_scan_from(head, b + 1);
}

// Unlinks the element at `pos` and returns the position of the one after it.
template <ht_table_head H>
inline ht_elem_t<H> **HT_NEXT_RMV(H *head, ht_elem_t<H> **pos)
{
  ht_elem_t<H> *cur = *pos;
  const uint32_t b = head->ht_bucket(H::ht_link(cur).hte_hash);
  *pos = H::ht_link(cur).hte_next;
  H::ht_link(cur).hte_next = nullptr;
  --head->hth_n_entries;
  if (*pos)
    return pos;
  return ht_internal::ht_scan_from(head, b + 1);
}

// Calls `fn` on every element; an element for which it returns true (non-zero)
// is unlinked, and from then on belongs to `fn`, which may free it.
template <ht_table_head H, class F>
  requires requires(F f, ht_elem_t<H> *e) { static_cast<bool>(f(e)); }
inline void HT_FOREACH_FN(H *head, F &&fn)
{
  using T = ht_elem_t<H>;
  if (!head->hth_table)
    return;
  for (uint32_t b = 0; b < head->hth_table_length; ++b) {
    T **slot = &head->hth_table[b];
    while (*slot) {
      T *cur = *slot;
      T *next = H::ht_link(cur).hte_next;
      if (fn(cur)) {
        *slot = next;
        --head->hth_n_entries;
      } else {
        slot = &H::ht_link(cur).hte_next;
      }
    }
  }
}

// The same with a plain function and its argument.
template <ht_table_head H>
inline void HT_FOREACH_FN(H *head, int (*fn)(ht_elem_t<H> *, void *), void *data)
{
  HT_FOREACH_FN(head, [fn, data](ht_elem_t<H> *e) { return fn(e, data) != 0; });
}
