/*
 * Each lookup, insertion and removal puts the wanted key into a temporary entry on the stack and
 * lets the hash table compare it with the stored, heap-allocated entries. The variants taking two
 * separate digests only assemble a pair and call the plain ones. Entries belong to the map, while
 * values pass through as bare pointers that the caller keeps responsibility for. Iterators are
 * addresses of table slots, so removal during a walk has to go through the iterator functions.
 */
#include "feature/nodelist/fp_pair.h"

#include <cstring>

#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/util_bug.h"

// Hash and comparison read the key as raw bytes. Padding between or after the two digests would
// let equal pairs differ, so the size must be exactly 20 + 20 = 40.
static_assert(sizeof(fp_pair_t) == 2 * DIGEST_LEN, "a pair is hashed as one 40-byte block");

uint32_t fp_pair_map_entry_hash(const fp_pair_map_entry_t *e)
{
  return static_cast<uint32_t>(siphash24g(&e->key, sizeof(e->key)));
}

bool fp_pair_map_entries_eq(const fp_pair_map_entry_t *a, const fp_pair_map_entry_t *b)
{
  return zub_memeq(&a->key, &b->key, sizeof(a->key));
}

namespace {

// The result serves only as a search argument and is never inserted. Its link and value stay zero,
// since hashing and equality look at the key alone.
fp_pair_map_entry_t search_key(const char *first, const char *second)
{
  fp_pair_map_entry_t s;
  memset(&s, 0, sizeof(s));
  memcpy(s.key.first, first, DIGEST_LEN);
  memcpy(s.key.second, second, DIGEST_LEN);
  return s;
}

}  // namespace

fp_pair_map_t *fp_pair_map_new(void)
{
  auto *map = zub_new_zero<fp_pair_map_t>();
  HT_INIT(&map->head);
  return map;
}

// Null values are refused because a null return has to mean that the key was new. When a value is
// replaced, the old one is handed back and the entry is reused; the caller must release the old
// value if it owns it.
void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val)
{
  zub_require(map);
  zub_require(key);
  zub_require(val);
  fp_pair_map_entry_t search = search_key(key->first, key->second);
  fp_pair_map_entry_t *found = HT_FIND(&map->head, &search);
  if (found) {
    void *old = found->val;
    found->val = val;
    return old;
  }
  auto *e = zub_new_zero<fp_pair_map_entry_t>();
  e->key = *key;
  e->val = val;
  HT_INSERT(&map->head, e);
  return nullptr;
}

// Reads exactly DIGEST_LEN bytes from each pointer, so the digests are raw bytes and need no
// terminator. Their order matters: (a, b) and (b, a) are different keys.
void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first, const char *second,
                                 void *val)
{
  zub_require(first);
  zub_require(second);
  fp_pair_t k;
  memcpy(k.first, first, DIGEST_LEN);
  memcpy(k.second, second, DIGEST_LEN);
  return fp_pair_map_set(map, &k, val);
}

void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key)
{
  zub_require(map);
  zub_require(key);
  fp_pair_map_entry_t search = search_key(key->first, key->second);
  fp_pair_map_entry_t *found = HT_FIND(&map->head, &search);
  return found ? found->val : nullptr;
}

void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first,
                                 const char *second)
{
  zub_require(first);
  zub_require(second);
  fp_pair_t k;
  memcpy(k.first, first, DIGEST_LEN);
  memcpy(k.second, second, DIGEST_LEN);
  return fp_pair_map_get(map, &k);
}

void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key)
{
  zub_require(map);
  zub_require(key);
  fp_pair_map_entry_t search = search_key(key->first, key->second);
  fp_pair_map_entry_t *found = HT_REMOVE(&map->head, &search);
  if (!found)
    return nullptr;
  void *val = found->val;
  zub_free_(found);
  return val;
}

int fp_pair_map_isempty(const fp_pair_map_t *map)
{
  zub_require(map);
  return HT_EMPTY(&map->head);
}

int fp_pair_map_size(const fp_pair_map_t *map)
{
  zub_require(map);
  return static_cast<int>(HT_SIZE(&map->head));
}

void fp_pair_map_assert_ok(const fp_pair_map_t *map)
{
  zub_require(map);
  zub_require(!HT_REP_IS_BAD_(&map->head));
}

void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *))
{
  if (!map)
    return;
  for (fp_pair_map_entry_t **pos = HT_START(&map->head); pos;) {
    fp_pair_map_entry_t *e = *pos;
    // Advance first: this unlinks the entry from its slot, and only then may the entry be freed.
    pos = HT_NEXT_RMV(&map->head, pos);
    if (free_val)
      free_val(e->val);
    zub_free_(e);
  }
  zub_require(HT_EMPTY(&map->head));
  HT_CLEAR(&map->head);
  zub_free_(map);
}

fp_pair_map_iter_t fp_pair_map_iter_init(fp_pair_map_t *map)
{
  zub_require(map);
  return HT_START(&map->head);
}

fp_pair_map_iter_t fp_pair_map_iter_next(fp_pair_map_t *map, fp_pair_map_iter_t iter)
{
  zub_require(map);
  zub_require(iter);
  return HT_NEXT(&map->head, iter);
}

fp_pair_map_iter_t fp_pair_map_iter_next_rmv(fp_pair_map_t *map, fp_pair_map_iter_t iter)
{
  zub_require(map);
  zub_require(iter);
  // The entry is fetched before the unlinking, because afterwards the slot no longer leads to it.
  // The old iterator must not be used again; continue with the returned one.
  fp_pair_map_entry_t *e = *iter;
  fp_pair_map_iter_t next = HT_NEXT_RMV(&map->head, iter);
  zub_free_(e);
  return next;
}

void fp_pair_map_iter_get(fp_pair_map_iter_t iter, fp_pair_t *key_out, void **val_out)
{
  zub_require(iter);
  zub_require(*iter);
  if (key_out)
    *key_out = (*iter)->key;
  if (val_out)
    *val_out = (*iter)->val;
}

int fp_pair_map_iter_done(fp_pair_map_iter_t iter)
{
  return iter == nullptr;
}
