#include "lib/smartlist_core/smartlist_core.h"

#include <climits>
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr size_t MAX_CAPACITY = INT_MAX;

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

}  // namespace

smartlist_t *smartlist_new(void)
{
  smartlist_t *sl = zub_new_zero<smartlist_t>();
  sl->capacity = 16;
  sl->list = static_cast<void **>(zub_calloc(size_t(sl->capacity), sizeof(void *)));
  return sl;
}

void smartlist_free_(smartlist_t *sl)
{
  if (!sl)
    return;
  zub_free(sl->list);
  zub_free_(sl);
}

void smartlist_ensure_capacity(smartlist_t *sl, size_t size)
{
  zub_raw_require(size <= MAX_CAPACITY);
  if (size <= size_t(sl->capacity))
    return;
  size_t higher = size_t(sl->capacity);
  if (size > MAX_CAPACITY / 2) {
    higher = MAX_CAPACITY;
  } else {
    while (size > higher)
      higher *= 2;
  }
  sl->list = static_cast<void **>(zub_reallocarray(sl->list, higher, sizeof(void *)));
  memset(sl->list + sl->capacity, 0, sizeof(void *) * (higher - size_t(sl->capacity)));
  sl->capacity = int(higher);
}

void smartlist_clear(smartlist_t *sl)
{
  sl->num_used = 0;
}

void smartlist_add(smartlist_t *sl, void *element)
{
  smartlist_ensure_capacity(sl, size_t(sl->num_used) + 1);
  sl->list[sl->num_used++] = element;
}

void smartlist_add_all(smartlist_t *s1, const smartlist_t *s2)
{
  // Read the count first: s1 and s2 may be the same list.
  const size_t n2 = size_t(s2->num_used);
  smartlist_ensure_capacity(s1, size_t(s1->num_used) + n2);
  if (n2)
    memcpy(s1->list + s1->num_used, s2->list, n2 * sizeof(void *));
  s1->num_used += int(n2);
}

void smartlist_add_strdup(smartlist_t *sl, const char *string)
{
  smartlist_add(sl, zub_strdup(string));
}

void smartlist_insert(smartlist_t *sl, int idx, void *val)
{
  zub_raw_require(sl);
  zub_raw_require(idx>=0);
  zub_raw_require(idx <= sl->num_used);
  if (idx == sl->num_used) {
    smartlist_add(sl, val);
    return;
  }
  smartlist_ensure_capacity(sl, size_t(sl->num_used) + 1);
  memmove(sl->list + idx + 1, sl->list + idx, sizeof(void *) * size_t(sl->num_used - idx));
  sl->list[idx] = val;
  ++sl->num_used;
}

void smartlist_remove(smartlist_t *sl, const void *element)
{
  if (!element)
    return;
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->list[i] == element) {
      sl->list[i] = sl->list[--sl->num_used];
      sl->list[sl->num_used] = nullptr;
      --i;
    }
  }
}

void smartlist_remove_keeporder(smartlist_t *sl, const void *element)
{
  if (!element)
    return;
  int j = 0;
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->list[i] != element)
      sl->list[j++] = sl->list[i];
  }
  memset(sl->list + j, 0, sizeof(void *) * size_t(sl->num_used - j));
  sl->num_used = j;
}

void smartlist_del(smartlist_t *sl, int idx)
{
  zub_raw_require(sl);
  zub_raw_require(idx>=0);
  zub_raw_require(idx < sl->num_used);
  sl->list[idx] = sl->list[--sl->num_used];
  sl->list[sl->num_used] = nullptr;
}

void smartlist_del_keeporder(smartlist_t *sl, int idx)
{
  zub_raw_require(sl);
  zub_raw_require(idx>=0);
  zub_raw_require(idx < sl->num_used);
  --sl->num_used;
  memmove(sl->list + idx, sl->list + idx + 1, sizeof(void *) * size_t(sl->num_used - idx));
  sl->list[sl->num_used] = nullptr;
}

void *smartlist_pop_last(smartlist_t *sl)
{
  zub_raw_require(sl);
  if (sl->num_used == 0)
    return nullptr;
  void *last = sl->list[--sl->num_used];
  sl->list[sl->num_used] = nullptr;
  return last;
}

bool smartlist_contains(const smartlist_t *sl, const void *element)
{
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->list[i] == element)
      return true;
  }
  return false;
}

int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep, int flags, int max)
{
  zub_raw_require(sl);
  zub_raw_require(str);
  // An empty separator would match everywhere and never advance.
  zub_raw_require(!sep || *sep);
  const size_t seplen = sep ? strlen(sep) : 0;
  const char *cp = str;
  int n = 0;
  for (;;) {
    if (flags & SPLIT_TRIM) {
      while (ZUB_ISSPACE(*cp))
        ++cp;
    }
    const char *end;
    const char *next = nullptr;
    if (max > 0 && n == max - 1) {
      end = cp + strlen(cp);
    } else if (sep) {
      end = strstr(cp, sep);
      if (end)
        next = end + seplen;
      else
        end = cp + strlen(cp);
    } else {
      end = cp;
      while (*end && !is_blank(*end))
        ++end;
      if (*end) {
        next = end;
        while (is_blank(*next))
          ++next;
      }
    }
    const char *fend = end;
    if (flags & SPLIT_TRIM) {
      while (fend > cp && ZUB_ISSPACE(fend[-1]))
        --fend;
    }
    if (fend != cp || !(flags & SPLIT_SKIP_EMPTY)) {
      char *field = zub_strndup(cp, size_t(fend - cp));
      if (flags & SPLIT_NO_SPACES) {
        char *w = field;
        for (const char *r = field; *r; ++r) {
          if (*r != ' ')
            *w++ = *r;
        }
        *w = '\0';
      }
      smartlist_add(sl, field);
      ++n;
    }
    if (!next)
      return n;
    cp = next;
  }
}
