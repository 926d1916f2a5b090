#pragma once
// The universal list: a growable array of untyped pointers. A list never owns
// its elements; freeing it frees the array and the record only.

#include <cstddef>

#include "lib/malloc/malloc.h"

struct smartlist_t {
  // Elements at 0 .. num_used-1; the slots above are not part of the list.
  void **list;
  int num_used;
  int capacity;
};

// A new empty list with capacity 16; the caller owns it.
[[nodiscard]] smartlist_t *smartlist_new(void);
// Frees the array and the record, not the elements. Accepts null.
void smartlist_free_(smartlist_t *sl);
#define smartlist_free(sl) FREE_AND_NULL(smartlist_free_, (sl))

// Makes room for `size` elements; a size above INT_MAX is a raw assertion.
void smartlist_ensure_capacity(smartlist_t *sl, size_t size);
// Empties the list; elements are not freed.
void smartlist_clear(smartlist_t *sl);
void smartlist_add(smartlist_t *sl, void *element);
// Appends every element of s2 to s1, in order.
void smartlist_add_all(smartlist_t *s1, const smartlist_t *s2);
// Appends a new copy of `string`, owned by whoever frees the list's strings.
void smartlist_add_strdup(smartlist_t *sl, const char *string);
// Inserts at `idx` (0 .. num_used), keeping order.
void smartlist_insert(smartlist_t *sl, int idx, void *val);
// Remove every element pointer-equal to `element`; the first moves the last
// element into each hole, the second keeps order.
void smartlist_remove(smartlist_t *sl, const void *element);
void smartlist_remove_keeporder(smartlist_t *sl, const void *element);
// Remove the element at `idx`; the first moves the last element into its place.
void smartlist_del(smartlist_t *sl, int idx);
void smartlist_del_keeporder(smartlist_t *sl, int idx);
// Removes and returns the last element, or null when the list is empty.
void *smartlist_pop_last(smartlist_t *sl);
// True when some element is pointer-equal to `element`.
bool smartlist_contains(const smartlist_t *sl, const void *element);

inline int smartlist_len(const smartlist_t *sl) { return sl->num_used; }
inline void *smartlist_get(const smartlist_t *sl, int idx) { return sl->list[idx]; }
inline void smartlist_set(smartlist_t *sl, int idx, void *val) { sl->list[idx] = val; }

// Splitting flags.
#define SPLIT_TRIM 1        // skip whitespace around each field
#define SPLIT_SKIP_EMPTY 2  // add no empty field
#define SPLIT_NO_SPACES 4   // remove every space from inside each field

// Appends the fields of `str` to `sl` as new strings and returns how many it
// added. `sep` may be null (fields are then separated by runs of spaces and
// tabs) and may be longer than one character. With max > 0 the max-th field
// is the whole rest of the text.
int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep, int flags, int max);

// Iteration. The C form binds `var` (of type `type`) and `var_sl_idx`; inside
// the loop SMARTLIST_DEL_CURRENT removes the current element (order not kept)
// and SMARTLIST_REPLACE_CURRENT replaces it.
#define SMARTLIST_FOREACH_BEGIN(sl, type, var)                          \
  do {                                                                  \
    smartlist_t *var##_sl_ = (sl);                                      \
    int var##_sl_idx, var##_sl_len = var##_sl_->num_used;               \
    type var;                                                           \
    for (var##_sl_idx = 0; var##_sl_idx < var##_sl_len; ++var##_sl_idx) { \
      var = static_cast<type>(var##_sl_->list[var##_sl_idx]);

#define SMARTLIST_FOREACH_END(var) \
    }                              \
    (void)var##_sl_len;            \
  } while (0)

#define SMARTLIST_FOREACH(sl, type, var, cmd) \
  SMARTLIST_FOREACH_BEGIN(sl, type, var) {    \
    cmd;                                      \
  } SMARTLIST_FOREACH_END(var)

#define SMARTLIST_DEL_CURRENT(sl, var)        \
  do {                                        \
    smartlist_del((sl), var##_sl_idx);        \
    --var##_sl_idx;                           \
    --var##_sl_len;                           \
  } while (0)

#define SMARTLIST_DEL_CURRENT_KEEPORDER(sl, var) \
  do {                                           \
    smartlist_del_keeporder((sl), var##_sl_idx); \
    --var##_sl_idx;                              \
    --var##_sl_len;                              \
  } while (0)

#define SMARTLIST_REPLACE_CURRENT(sl, var, val) \
  do {                                          \
    (sl)->list[var##_sl_idx] = (val);           \
    (var) = (val);                              \
  } while (0)

// The C++ form: `for (foo_t *f : smartlist_range<foo_t>(sl))`. The list must
// not change size during the loop. Accepts a null list (no iterations).
template <class T>
class smartlist_range {
 public:
  class iterator {
   public:
    explicit iterator(void *const *p) : p_(p) {}
    T *operator*() const { return static_cast<T *>(*p_); }
    iterator &operator++()
    {
      ++p_;
      return *this;
    }
    bool operator==(const iterator &o) const { return p_ == o.p_; }
    bool operator!=(const iterator &o) const { return p_ != o.p_; }

   private:
    void *const *p_;
  };
  explicit smartlist_range(const smartlist_t *sl)
      : b_(sl ? sl->list : nullptr), e_(sl ? sl->list + sl->num_used : nullptr)
  {
  }
  iterator begin() const { return iterator(b_); }
  iterator end() const { return iterator(e_); }

 private:
  void *const *b_;
  void *const *e_;
};
