/*
 * Implements three hash maps once, as templates over a small Ops struct that names the map, entry
 * and key types and says how a key gets into an entry. The public functions are thin wrappers that
 * pick an Ops and forward to map_get, map_set and the rest. A lookup fills a temporary entry on
 * the stack with just the key and gives it to the hash table, which works through the hash and
 * equality functions defined first. An entry is one heap block that the map allocates on insertion
 * and releases on removal, while values stay the caller's business.
 */
#include "lib/container/map.h"

#include <cstring>
#include <type_traits>

#include "lib/ctime/siphash_global.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"

namespace {

// Constant-time equality of fixed-size digests, a word at a time: every
// byte is read and nothing branches on the data. Same result as zub_memeq
// over N bytes; the fixed size lets it compile to a few loads.
template <size_t N>
inline bool digest_eq_ct(const void *a, const void *b)
{
  // Guarantees that 0 or 4 bytes remain after the 8-byte loop, the two cases handled below. For N
  // = 20 the loop covers offsets 0 and 8 and the tail covers bytes 16 to 19; for N = 32 four
  // rounds cover everything.
  static_assert(N % 4 == 0);
  const auto *pa = static_cast<const uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  // Differences are gathered with OR, so a single mismatching bit leaves this non-zero and no
  // later equal word can clear it.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t x, y;
    // memcpy keeps the load valid at any alignment; byte arrays promise none.
    memcpy(&x, pa + i, 8);
    memcpy(&y, pb + i, 8);
    diff |= x ^ y;
  }
  if constexpr (N % 8 != 0) {
    uint32_t x, y;
    memcpy(&x, pa + i, 4);
    memcpy(&y, pb + i, 4);
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace

// Hashes the characters without the terminator and keeps the low 32 bits. It must agree with
// strmap_entries_eq: strings equal under strcmp have the same length and bytes, hence the same
// hash.
uint32_t strmap_entry_hash(const strmap_entry_t *e)
{
  return static_cast<uint32_t>(siphash24g(e->key, strlen(e->key)));
}

bool strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b)
{
  return strcmp(a->key, b->key) == 0;
}

// The key is an array inside the entry here, so sizeof gives all 20 bytes; on the string map's key
// it would give the size of a pointer.
uint32_t digestmap_entry_hash(const digestmap_entry_t *e)
{
  return static_cast<uint32_t>(siphash24g(e->key, sizeof(e->key)));
}

bool digestmap_entries_eq(const digestmap_entry_t *a, const digestmap_entry_t *b)
{
  return digest_eq_ct<sizeof(a->key)>(a->key, b->key);
}

uint32_t digest256map_entry_hash(const digest256map_entry_t *e)
{
  return static_cast<uint32_t>(siphash24g(e->key, sizeof(e->key)));
}

bool digest256map_entries_eq(const digest256map_entry_t *a, const digest256map_entry_t *b)
{
  return digest_eq_ct<sizeof(a->key)>(a->key, b->key);
}

int strmap_impl_HT_GROW(strmap_impl *head, unsigned size)
{
  return HT_GROW(head, size);
}
void strmap_impl_HT_CLEAR(strmap_impl *head)
{
  HT_CLEAR(head);
}
// Non-zero means the table is inconsistent; strmap_assert_ok negates the result on that basis.
int strmap_impl_HT_REP_IS_BAD_(const strmap_impl *head)
{
  return HT_REP_IS_BAD_(head);
}
int digestmap_impl_HT_GROW(digestmap_impl *head, unsigned size)
{
  return HT_GROW(head, size);
}
void digestmap_impl_HT_CLEAR(digestmap_impl *head)
{
  HT_CLEAR(head);
}
int digestmap_impl_HT_REP_IS_BAD_(const digestmap_impl *head)
{
  return HT_REP_IS_BAD_(head);
}
int digest256map_impl_HT_GROW(digest256map_impl *head, unsigned size)
{
  return HT_GROW(head, size);
}
void digest256map_impl_HT_CLEAR(digest256map_impl *head)
{
  HT_CLEAR(head);
}
int digest256map_impl_HT_REP_IS_BAD_(const digest256map_impl *head)
{
  return HT_REP_IS_BAD_(head);
}

namespace {

// What differs between the three maps: how a key gets into an entry.
struct strmap_ops {
  using map_t = strmap_t;
  using entry_t = strmap_entry_t;
  using key_t = const char *;
  // The search entry borrows the caller's pointer instead of copying the string. The cast only
  // satisfies the field type, as the hash and equality functions just read the key.
  static void fill_search(entry_t *search, key_t key) { search->key = const_cast<char *>(key); }
  // The key copy lives in the same block as the entry: one allocation.
  static entry_t *make(key_t key)
  {
    // Counts the terminator: for "abc" n is 4, so the block is the entry plus 4 bytes.
    const size_t n = strlen(key) + 1;
    auto *e = static_cast<entry_t *>(zub_malloc_(sizeof(entry_t) + n));
    // Clears the entry part only; the key bytes behind it are written by the memcpy below.
    memset(e, 0, sizeof(entry_t));
    // Points just past the entry. The key must therefore never be freed by itself: zub_free_ on
    // the entry releases both.
    e->key = reinterpret_cast<char *>(e + 1);
    memcpy(e->key, key, n);
    return e;
  }
};

struct digestmap_ops {
  using map_t = digestmap_t;
  using entry_t = digestmap_entry_t;
  using key_t = const char *;
  // Reads exactly 20 bytes whatever they contain, so the caller must supply a full digest; a zero
  // byte does not end it.
  static void fill_search(entry_t *search, key_t key) { memcpy(search->key, key, sizeof(search->key)); }
  static entry_t *make(key_t key)
  {
    auto *e = zub_new_zero<entry_t>();
    memcpy(e->key, key, sizeof(e->key));
    return e;
  }
};

struct digest256map_ops {
  using map_t = digest256map_t;
  using entry_t = digest256map_entry_t;
  using key_t = const uint8_t *;
  static void fill_search(entry_t *search, key_t key) { memcpy(search->key, key, sizeof(search->key)); }
  static entry_t *make(key_t key)
  {
    auto *e = zub_new_zero<entry_t>();
    memcpy(e->key, key, sizeof(e->key));
    return e;
  }
};

template <class Ops>
typename Ops::map_t *map_new()
{
  auto *map = zub_new_zero<typename Ops::map_t>();
  HT_INIT(&map->head);
  return map;
}

template <class Ops>
void *map_get(const typename Ops::map_t *map, typename Ops::key_t key)
{
  zub_require(map);
  zub_require(key);
  // Only the key gets filled in, which is enough because the hash and equality functions read no
  // other field.
  typename Ops::entry_t search;
  Ops::fill_search(&search, key);
  const auto *e = HT_FIND(&map->head, &search);
  return e ? e->val : nullptr;
}

template <class Ops>
void *map_set(typename Ops::map_t *map, typename Ops::key_t key, void *val)
{
  zub_require(map);
  zub_require(key);
  // Null is refused as a value so that a null result from map_get, map_set or map_remove can stand
  // for "no entry".
  zub_require(val);
  auto *head = &map->head;
  using H = std::remove_pointer_t<decltype(head)>;
  // Grow first, as an insertion would, so that one walk finds the entry or
  // the slot for the new one.
  ht_internal::ht_grow_if_needed(head);
  typename Ops::entry_t search;
  Ops::fill_search(&search, key);
  // Computed once, then used both to find the slot and to fill in the new node.
  const uint32_t hash = H::ht_hash(&search);
  typename Ops::entry_t **slot = ht_internal::ht_find_slot(head, &search, hash);
  // The key is already present: the entry keeps its key copy and its place, and the count does not
  // change. The replaced value goes back to the caller, who must release it if it was owned.
  if (*slot) {
    void *old = (*slot)->val;
    (*slot)->val = val;
    return old;
  }
  // The walk ended at an empty slot, so storing the new entry there links it in with nothing after
  // it.
  auto *e = Ops::make(key);
  e->val = val;
  e->node.hte_hash = hash;
  e->node.hte_next = nullptr;
  *slot = e;
  // The entry was linked by hand, so the count must be raised by hand too, or the size would fall
  // behind the contents.
  ++head->hth_n_entries;
  return nullptr;
}

template <class Ops>
void *map_remove(typename Ops::map_t *map, typename Ops::key_t key)
{
  zub_require(map);
  zub_require(key);
  typename Ops::entry_t search;
  Ops::fill_search(&search, key);
  auto *e = HT_REMOVE(&map->head, &search);
  if (!e)
    return nullptr;
  // Unlinking leaves the entry's memory to us, and the value has to be read out before that memory
  // goes.
  void *val = e->val;
  zub_free_(e);
  return val;
}

template <class Ops>
void map_free(typename Ops::map_t *map, void (*free_val)(void *))
{
  if (!map)
    return;
  // There is no step clause because the body advances pos itself while unlinking.
  for (auto **pos = HT_START(&map->head); pos;) {
    auto *e = *pos;
    // Unlink and advance before freeing: finding the next entry needs the link stored in this one.
    pos = HT_NEXT_RMV(&map->head, pos);
    if (free_val)
      free_val(e->val);
    zub_free_(e);
  }
  // Confirms that the loop unlinked every entry before the table itself is released.
  zub_require(HT_EMPTY(&map->head));
  HT_CLEAR(&map->head);
  zub_free_(map);
}

template <class Ops>
typename Ops::entry_t **map_iter_init(typename Ops::map_t *map)
{
  zub_require(map);
  return HT_START(&map->head);
}

template <class Ops>
typename Ops::entry_t **map_iter_next(typename Ops::map_t *map, typename Ops::entry_t **iter)
{
  zub_require(map);
  zub_require(iter);
  return HT_NEXT(&map->head, iter);
}

// Frees the entry but not its value, so fetch the value with map_iter_get before calling this. A
// key pointer obtained from map_iter_get is dead afterwards.
template <class Ops>
typename Ops::entry_t **map_iter_next_rmv(typename Ops::map_t *map, typename Ops::entry_t **iter)
{
  zub_require(map);
  zub_require(iter);
  zub_require(*iter);
  // Remember the entry first: once it is unlinked, *iter no longer refers to it.
  auto *e = *iter;
  auto **next = HT_NEXT_RMV(&map->head, iter);
  zub_free_(e);
  return next;
}

template <class Ops>
void map_iter_get(typename Ops::entry_t **iter, typename Ops::key_t *keyp, void **valp)
{
  zub_require(iter);
  zub_require(*iter);
  zub_require(keyp);
  zub_require(valp);
  *keyp = (*iter)->key;
  *valp = (*iter)->val;
}

// Runs `op` on a lower-cased copy of the key.
template <class F>
void *with_lower_key(const char *key, F &&op)
{
  zub_require(key);
  char *lc = zub_strdup_(key);
  zub_strlower(lc);
  // `op` must be finished with the key when it returns, since the copy is freed next. Its users
  // comply: strmap_set stores its own copy, the other two only look the key up, and all of them
  // return a value rather than a key.
  void *result = op(lc);
  zub_free_(lc);
  return result;
}

}  // namespace

strmap_t *strmap_new(void)
{
  return map_new<strmap_ops>();
}
void *strmap_get(const strmap_t *map, const char *key)
{
  return map_get<strmap_ops>(map, key);
}
void *strmap_set(strmap_t *map, const char *key, void *val)
{
  return map_set<strmap_ops>(map, key, val);
}
void *strmap_remove(strmap_t *map, const char *key)
{
  return map_remove<strmap_ops>(map, key);
}
int strmap_size(const strmap_t *map)
{
  return static_cast<int>(HT_SIZE(&map->head));
}
int strmap_isempty(const strmap_t *map)
{
  return HT_EMPTY(&map->head);
}
void strmap_assert_ok(const strmap_t *map)
{
  zub_require(!strmap_impl_HT_REP_IS_BAD_(&map->head));
}
void strmap_free_(strmap_t *map, void (*free_val)(void *))
{
  map_free<strmap_ops>(map, free_val);
}
strmap_iter_t strmap_iter_init(strmap_t *map)
{
  return map_iter_init<strmap_ops>(map);
}
strmap_iter_t strmap_iter_next(strmap_t *map, strmap_iter_t iter)
{
  return map_iter_next<strmap_ops>(map, iter);
}
strmap_iter_t strmap_iter_next_rmv(strmap_t *map, strmap_iter_t iter)
{
  return map_iter_next_rmv<strmap_ops>(map, iter);
}
void strmap_iter_get(strmap_iter_t iter, const char **keyp, void **valp)
{
  map_iter_get<strmap_ops>(iter, keyp, valp);
}
int strmap_iter_done(strmap_iter_t iter)
{
  return iter == nullptr;
}
// Spellings that differ in case share one entry: after "Foo" is set, setting "FOO" replaces the
// value and returns the old one.
void *strmap_set_lc(strmap_t *map, const char *key, void *val)
{
  return with_lower_key(key, [&](const char *lc) { return strmap_set(map, lc, val); });
}
// An entry stored as "Foo" through plain strmap_set is missed here, because the lookup asks for
// "foo".
void *strmap_get_lc(const strmap_t *map, const char *key)
{
  return with_lower_key(key, [&](const char *lc) { return strmap_get(map, lc); });
}
void *strmap_remove_lc(strmap_t *map, const char *key)
{
  return with_lower_key(key, [&](const char *lc) { return strmap_remove(map, lc); });
}

digestmap_t *digestmap_new(void)
{
  return map_new<digestmap_ops>();
}
// Despite its type the key is 20 raw bytes, not a string, and needs no terminator.
void *digestmap_get(const digestmap_t *map, const char *key)
{
  return map_get<digestmap_ops>(map, key);
}
void *digestmap_set(digestmap_t *map, const char *key, void *val)
{
  return map_set<digestmap_ops>(map, key, val);
}
void *digestmap_remove(digestmap_t *map, const char *key)
{
  return map_remove<digestmap_ops>(map, key);
}
int digestmap_size(const digestmap_t *map)
{
  return static_cast<int>(HT_SIZE(&map->head));
}
int digestmap_isempty(const digestmap_t *map)
{
  return HT_EMPTY(&map->head);
}
void digestmap_assert_ok(const digestmap_t *map)
{
  zub_require(!digestmap_impl_HT_REP_IS_BAD_(&map->head));
}
void digestmap_free_(digestmap_t *map, void (*free_val)(void *))
{
  map_free<digestmap_ops>(map, free_val);
}
digestmap_iter_t digestmap_iter_init(digestmap_t *map)
{
  return map_iter_init<digestmap_ops>(map);
}
digestmap_iter_t digestmap_iter_next(digestmap_t *map, digestmap_iter_t iter)
{
  return map_iter_next<digestmap_ops>(map, iter);
}
digestmap_iter_t digestmap_iter_next_rmv(digestmap_t *map, digestmap_iter_t iter)
{
  return map_iter_next_rmv<digestmap_ops>(map, iter);
}
void digestmap_iter_get(digestmap_iter_t iter, const char **keyp, void **valp)
{
  map_iter_get<digestmap_ops>(iter, keyp, valp);
}
int digestmap_iter_done(digestmap_iter_t iter)
{
  return iter == nullptr;
}

digest256map_t *digest256map_new(void)
{
  return map_new<digest256map_ops>();
}
void *digest256map_get(const digest256map_t *map, const uint8_t *key)
{
  return map_get<digest256map_ops>(map, key);
}
void *digest256map_set(digest256map_t *map, const uint8_t *key, void *val)
{
  return map_set<digest256map_ops>(map, key, val);
}
void *digest256map_remove(digest256map_t *map, const uint8_t *key)
{
  return map_remove<digest256map_ops>(map, key);
}
int digest256map_size(const digest256map_t *map)
{
  return static_cast<int>(HT_SIZE(&map->head));
}
int digest256map_isempty(const digest256map_t *map)
{
  return HT_EMPTY(&map->head);
}
void digest256map_assert_ok(const digest256map_t *map)
{
  zub_require(!digest256map_impl_HT_REP_IS_BAD_(&map->head));
}
void digest256map_free_(digest256map_t *map, void (*free_val)(void *))
{
  map_free<digest256map_ops>(map, free_val);
}
digest256map_iter_t digest256map_iter_init(digest256map_t *map)
{
  return map_iter_init<digest256map_ops>(map);
}
digest256map_iter_t digest256map_iter_next(digest256map_t *map, digest256map_iter_t iter)
{
  return map_iter_next<digest256map_ops>(map, iter);
}
digest256map_iter_t digest256map_iter_next_rmv(digest256map_t *map, digest256map_iter_t iter)
{
  return map_iter_next_rmv<digest256map_ops>(map, iter);
}
// The key handed out points at the 32 bytes inside the entry, so copy it if it must outlive the
// entry.
void digest256map_iter_get(digest256map_iter_t iter, const uint8_t **keyp, void **valp)
{
  map_iter_get<digest256map_ops>(iter, keyp, valp);
}
int digest256map_iter_done(digest256map_iter_t iter)
{
  return iter == nullptr;
}
