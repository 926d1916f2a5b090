/*
 * Grows and resizes counted arrays and strings whose storage may move on growth. The array
 * functions take pointer, count and capacity separately and hand back the storage, which the
 * caller must keep; the string functions hold all three in one struct and grow through
 * quendle_dynarray_expand. A string's capacity also covers a NUL that its length excludes.
 */
#include "ext/quendle/quendle.h"

#include <algorithm>

uint64_t quendle_htonll(uint64_t a)
{
  uint64_t out;
  store_be(&out, a);
  return out;
}

uint64_t quendle_ntohll(uint64_t a)
{
  // Reordering the bytes twice restores the value, so one routine serves both directions.
  return quendle_htonll(a);
}

void *quendle_dynarray_expand(size_t *allocated_p, void *ptr, size_t howmanymore, size_t eltsize)
{
  const size_t a = *allocated_p;
  // Doubling keeps repeated appends cheap: capacity 8 with 1 more gives 16, with 20 more gives 28,
  // and an empty array starts at 8.
  size_t newsize = std::max(a * 2, a + howmanymore);
  if (newsize < 8)
    newsize = 8;
  // Either test fails only when a sum or a product above wrapped around.
  if (howmanymore > newsize || a >= newsize)
    return nullptr;
  // Refuse, rather than die in the allocator, a size that cannot exist.
  if (!size_mul_check(newsize, eltsize) || newsize * eltsize >= SIZE_T_CEILING)
    return nullptr;
  void *p = zub_reallocarray_(ptr, newsize, eltsize);
  *allocated_p = newsize;
  return p;
}

void *quendle_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr, size_t newlen,
                              size_t eltsize, quendle_free_fn_t free_fn, uint8_t *errcode_ptr)
{
  zub_require(*allocated_p >= *len_p);
  if (*allocated_p < newlen) {
    void *p = quendle_dynarray_expand(allocated_p, ptr, newlen - *allocated_p, eltsize);
    if (!p) {
      *errcode_ptr = 1;
      return nullptr;
    }
    ptr = p;
  }
  if (free_fn) {
    zub_require(eltsize == sizeof(void *));
    void **elts = static_cast<void **>(ptr);
    // Does work only when shrinking: going from 5 to 2 frees elements 2, 3 and 4 while the old
    // count is still known.
    for (size_t i = newlen; i < *len_p; ++i) {
      if (elts[i])
        free_fn(elts[i]);
      elts[i] = nullptr;
    }
  }
  if (newlen > *len_p)
    memset(static_cast<uint8_t *>(ptr) + *len_p * eltsize, 0, (newlen - *len_p) * eltsize);
  *len_p = newlen;
  return ptr;
}

const char *quendle_string_getstr(quendle_string_t *str)
{
  zub_require(str->allocated_ >= str->n_);
  if (str->allocated_ == str->n_) {
    void *p = quendle_dynarray_expand(&str->allocated_, str->elts_, 1, 1);
    if (!p)
      return nullptr;
    str->elts_ = static_cast<char *>(p);
  }
  str->elts_[str->n_] = '\0';
  return str->elts_;
}

// Makes room for `len` characters and the NUL after them.
static int string_reserve(quendle_string_t *str, size_t len, uint8_t *errcode_ptr)
{
  if (len == SIZE_MAX) {
    *errcode_ptr = 1;
    return -1;
  }
  // Equal is not enough, since the NUL needs a slot: 8 characters in capacity 8 ask for 1 more and
  // get 16.
  if (str->allocated_ <= len) {
    void *p = quendle_dynarray_expand(&str->allocated_, str->elts_, len - str->allocated_ + 1, 1);
    if (!p) {
      *errcode_ptr = 1;
      return -1;
    }
    str->elts_ = static_cast<char *>(p);
  }
  return 0;
}

int quendle_string_setstr0(quendle_string_t *str, const char *val, size_t len,
                           uint8_t *errcode_ptr)
{
  // The text may be this string's own storage, which growing can move.
  const uintptr_t base = reinterpret_cast<uintptr_t>(str->elts_);
  const uintptr_t at = reinterpret_cast<uintptr_t>(val);
  const bool own = str->elts_ && at >= base && at - base < str->allocated_;
  const size_t offset = own ? size_t(at - base) : 0;
  if (string_reserve(str, len, errcode_ptr) < 0)
    return -1;
  if (own)
    val = str->elts_ + offset;
  // Source and destination can overlap: taking 3 characters from offset 2 of "abcdef" leaves
  // "cde".
  if (len)
    memmove(str->elts_, val, len);
  str->n_ = len;
  str->elts_[len] = '\0';
  return 0;
}

int quendle_string_setlen(quendle_string_t *str, size_t newlen, uint8_t *errcode_ptr)
{
  if (string_reserve(str, newlen, errcode_ptr) < 0)
    return -1;
  // Spare capacity can hold text from before a shrink: "hello" cut to 2 and then set to 4 would
  // otherwise show its old "l" at index 3.
  if (newlen > str->n_)
    memset(str->elts_ + str->n_, 0, newlen - str->n_);
  str->n_ = newlen;
  str->elts_[newlen] = '\0';
  return 0;
}
