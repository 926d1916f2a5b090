#pragma once
// The general-purpose dictionaries: maps from NUL-terminated strings, 20-byte
// digests and 32-byte digests to untyped, never-null values. Keys are copied
// into the map and hashed with SipHash-2-4 under the process-wide key, so the
// maps must not be used before crypto start-up has set it. Digest keys are
// compared in constant time. The map never frees a value unless asked to by
// its free function. A null lookup result always means "absent".
//
// Iteration:
//   for (strmap_iter_t it = strmap_iter_init(m); !strmap_iter_done(it);) {
//     const char *k; void *v;
//     strmap_iter_get(it, &k, &v);
//     it = keep ? strmap_iter_next(m, it) : strmap_iter_next_rmv(m, it);
//   }
// or the loop forms at the end of this file. Nothing else may change the map
// during an iteration.

#include <cstdint>

#include "lib/container/ht.h"
#include "lib/malloc/malloc.h"

struct strmap_entry_t;
struct digestmap_entry_t;
struct digest256map_entry_t;
uint32_t strmap_entry_hash(const strmap_entry_t *e);
bool strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b);
uint32_t digestmap_entry_hash(const digestmap_entry_t *e);
bool digestmap_entries_eq(const digestmap_entry_t *a, const digestmap_entry_t *b);
uint32_t digest256map_entry_hash(const digest256map_entry_t *e);
bool digest256map_entries_eq(const digest256map_entry_t *a, const digest256map_entry_t *b);

struct strmap_entry_t {
  HT_ENTRY(strmap_entry_t) node;
  void *val;
  char *key;  // the map's own copy
};

struct digestmap_entry_t {
  HT_ENTRY(digestmap_entry_t) node;
  void *val;
  char key[20];
};

struct digest256map_entry_t {
  HT_ENTRY(digest256map_entry_t) node;
  void *val;
  uint8_t key[32];
};

struct strmap_impl
    : ht_head<strmap_entry_t, &strmap_entry_t::node, strmap_entry_hash, strmap_entries_eq> {};
struct digestmap_impl : ht_head<digestmap_entry_t, &digestmap_entry_t::node,
                                digestmap_entry_hash, digestmap_entries_eq> {};
struct digest256map_impl : ht_head<digest256map_entry_t, &digest256map_entry_t::node,
                                   digest256map_entry_hash, digest256map_entries_eq> {};

struct strmap_t {
  strmap_impl head;
};
struct digestmap_t {
  digestmap_impl head;
};
struct digest256map_t {
  digest256map_impl head;
};

// An iterator is the address of the slot holding the current entry; null
// when the iteration is over.
typedef strmap_entry_t **strmap_iter_t;
typedef digestmap_entry_t **digestmap_iter_t;
typedef digest256map_entry_t **digest256map_iter_t;

// The out-of-line table operations behind the maps.
int strmap_impl_HT_GROW(strmap_impl *head, unsigned size);
void strmap_impl_HT_CLEAR(strmap_impl *head);
int strmap_impl_HT_REP_IS_BAD_(const strmap_impl *head);
int digestmap_impl_HT_GROW(digestmap_impl *head, unsigned size);
void digestmap_impl_HT_CLEAR(digestmap_impl *head);
int digestmap_impl_HT_REP_IS_BAD_(const digestmap_impl *head);
int digest256map_impl_HT_GROW(digest256map_impl *head, unsigned size);
void digest256map_impl_HT_CLEAR(digest256map_impl *head);
int digest256map_impl_HT_REP_IS_BAD_(const digest256map_impl *head);

// Each family: _new gives an empty map the caller owns; _get returns the
// value or null; _set stores a non-null value and returns the previous one
// (or null); _remove returns the removed value (not freed) or null; _free_
// releases the map, its entries and key copies, passing every value to
// free_val when given; a null map is a no-op.

[[nodiscard]] strmap_t *strmap_new(void);
void *strmap_get(const strmap_t *map, const char *key);
void *strmap_set(strmap_t *map, const char *key, void *val);
void *strmap_remove(strmap_t *map, const char *key);
int strmap_size(const strmap_t *map);
int strmap_isempty(const strmap_t *map);
void strmap_assert_ok(const strmap_t *map);
void strmap_free_(strmap_t *map, void (*free_val)(void *));
strmap_iter_t strmap_iter_init(strmap_t *map);
strmap_iter_t strmap_iter_next(strmap_t *map, strmap_iter_t iter);
// Removes the current entry (not its value) and moves to the next one.
strmap_iter_t strmap_iter_next_rmv(strmap_t *map, strmap_iter_t iter);
// The key is the map's own copy: read-only, valid while the entry is.
void strmap_iter_get(strmap_iter_t iter, const char **keyp, void **valp);
int strmap_iter_done(strmap_iter_t iter);
// Case-insensitive forms: the key is lower-cased (ASCII) first. They only
// behave so when every key of the map goes through them.
void *strmap_set_lc(strmap_t *map, const char *key, void *val);
void *strmap_get_lc(const strmap_t *map, const char *key);
void *strmap_remove_lc(strmap_t *map, const char *key);

[[nodiscard]] digestmap_t *digestmap_new(void);
void *digestmap_get(const digestmap_t *map, const char *key);
void *digestmap_set(digestmap_t *map, const char *key, void *val);
void *digestmap_remove(digestmap_t *map, const char *key);
int digestmap_size(const digestmap_t *map);
int digestmap_isempty(const digestmap_t *map);
void digestmap_assert_ok(const digestmap_t *map);
void digestmap_free_(digestmap_t *map, void (*free_val)(void *));
digestmap_iter_t digestmap_iter_init(digestmap_t *map);
digestmap_iter_t digestmap_iter_next(digestmap_t *map, digestmap_iter_t iter);
digestmap_iter_t digestmap_iter_next_rmv(digestmap_t *map, digestmap_iter_t iter);
void digestmap_iter_get(digestmap_iter_t iter, const char **keyp, void **valp);
int digestmap_iter_done(digestmap_iter_t iter);

[[nodiscard]] digest256map_t *digest256map_new(void);
void *digest256map_get(const digest256map_t *map, const uint8_t *key);
void *digest256map_set(digest256map_t *map, const uint8_t *key, void *val);
void *digest256map_remove(digest256map_t *map, const uint8_t *key);
int digest256map_size(const digest256map_t *map);
int digest256map_isempty(const digest256map_t *map);
void digest256map_assert_ok(const digest256map_t *map);
void digest256map_free_(digest256map_t *map, void (*free_val)(void *));
digest256map_iter_t digest256map_iter_init(digest256map_t *map);
digest256map_iter_t digest256map_iter_next(digest256map_t *map, digest256map_iter_t iter);
digest256map_iter_t digest256map_iter_next_rmv(digest256map_t *map, digest256map_iter_t iter);
void digest256map_iter_get(digest256map_iter_t iter, const uint8_t **keyp, void **valp);
int digest256map_iter_done(digest256map_iter_t iter);

#define strmap_free(map, free_val)   \
  do {                               \
    strmap_free_((map), (free_val)); \
    (map) = nullptr;                 \
  } while (0)
#define digestmap_free(map, free_val)   \
  do {                                  \
    digestmap_free_((map), (free_val)); \
    (map) = nullptr;                    \
  } while (0)
#define digest256map_free(map, free_val)   \
  do {                                     \
    digest256map_free_((map), (free_val)); \
    (map) = nullptr;                       \
  } while (0)

// Loop forms. The body sees `keyvar` and `valvar` (of type `valtype`, which
// must be a pointer type) and may call MAP_DEL_CURRENT(keyvar) to drop the
// current entry after reading its value; `continue` works.
//   STRMAP_FOREACH(map, name, conn_t *, conn) {
//     if (done(conn)) MAP_DEL_CURRENT(name);
//   } MAP_FOREACH_END;
#define MAP_FOREACH_(prefix, keytype, map, keyvar, valtype, valvar)                         \
  do {                                                                                      \
    auto *keyvar##_map_ = (map);                                                            \
    bool keyvar##_del_ = false;                                                             \
    for (prefix##_iter_t keyvar##_it_ = prefix##_iter_init(keyvar##_map_);                  \
         !prefix##_iter_done(keyvar##_it_);                                                 \
         keyvar##_it_ = keyvar##_del_ ? prefix##_iter_next_rmv(keyvar##_map_, keyvar##_it_) \
                                      : prefix##_iter_next(keyvar##_map_, keyvar##_it_)) {  \
      keytype keyvar;                                                                       \
      void *keyvar##_val_;                                                                  \
      keyvar##_del_ = false;                                                                \
      prefix##_iter_get(keyvar##_it_, &keyvar, &keyvar##_val_);                             \
      valtype valvar = static_cast<valtype>(keyvar##_val_);                                 \
      (void)keyvar;                                                                         \
      (void)valvar;

#define MAP_FOREACH_END \
  }                     \
  }                     \
  while (0)

#define MAP_DEL_CURRENT(keyvar) (keyvar##_del_ = true)

#define STRMAP_FOREACH(map, keyvar, valtype, valvar) \
  MAP_FOREACH_(strmap, const char *, map, keyvar, valtype, valvar)
#define DIGESTMAP_FOREACH(map, keyvar, valtype, valvar) \
  MAP_FOREACH_(digestmap, const char *, map, keyvar, valtype, valvar)
#define DIGEST256MAP_FOREACH(map, keyvar, valtype, valvar) \
  MAP_FOREACH_(digest256map, const uint8_t *, map, keyvar, valtype, valvar)
