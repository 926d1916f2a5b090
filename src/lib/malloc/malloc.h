#pragma once
// Checked allocation: every heap block of the daemon comes from here. A
// request that cannot be met ends the process; no caller tests for null.

#include <cstddef>
#include <cstdint>

// Every size handed to an allocating routine must be strictly below this.
constexpr size_t SIZE_T_CEILING = size_t(INT64_MAX) - 16;

// Each returns a fresh block that the caller owns and frees with zub_free().
[[nodiscard]] void *zub_malloc_(size_t size);
[[nodiscard]] void *zub_malloc_zero_(size_t size);
[[nodiscard]] void *zub_calloc_(size_t nmemb, size_t size);
[[nodiscard]] void *zub_realloc_(void *ptr, size_t size);
[[nodiscard]] void *zub_reallocarray_(void *ptr, size_t sz1, size_t sz2);
[[nodiscard]] char *zub_strdup_(const char *s);
[[nodiscard]] char *zub_strndup_(const char *s, size_t n);
[[nodiscard]] void *zub_memdup_(const void *mem, size_t len);
[[nodiscard]] char *zub_memdup_nulterm_(const void *mem, size_t len);
// Accepts null.
void zub_free_(void *mem);

// True when x * y fits in size_t.
bool size_mul_check(size_t x, size_t y);

// Modules that keep released blocks for reuse (buffer and arena chunks)
// hand them straight back instead in a build with AddressSanitizer, so
// that it sees every release and its leak checker every block.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool zub_reuse_released_blocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool zub_reuse_released_blocks = false;
#else
inline constexpr bool zub_reuse_released_blocks = true;
#endif
#else
inline constexpr bool zub_reuse_released_blocks = true;
#endif

// Destroys secrets before their memory is released or reused: sets every one
// of the `sz` bytes at `mem` to the low 8 bits of `byte`, after an explicit
// zeroing the compiler may not remove. sz 0 accepts null. It lives here, at
// the bottom of the tree, so that every layer that holds secrets can reach it.
void memwipe(void *mem, int byte, size_t sz);

#define zub_malloc(size) zub_malloc_(size)
#define zub_malloc_zero(size) zub_malloc_zero_(size)
#define zub_calloc(nmemb, size) zub_calloc_((nmemb), (size))
#define zub_realloc(ptr, size) zub_realloc_((ptr), (size))
#define zub_reallocarray(ptr, sz1, sz2) zub_reallocarray_((ptr), (sz1), (sz2))
#define zub_strdup(s) zub_strdup_(s)
#define zub_strndup(s, n) zub_strndup_((s), (n))
#define zub_memdup(s, n) zub_memdup_((s), (n))
#define zub_memdup_nulterm(s, n) zub_memdup_nulterm_((s), (n))

// The one way across the tree to release an object and clear the caller's
// pointer: FREE_AND_NULL(type_free_, p). Every type's public `foo_free(p)`
// macro expands to it; `p` must be an lvalue and is evaluated twice.
#define FREE_AND_NULL(freefn, p) \
  do {                           \
    freefn(p);                   \
    (p) = nullptr;               \
  } while (0)

#define zub_free(p) FREE_AND_NULL(zub_free_, (p))

// A typed allocation helper for C++ callers: zub_new_zero<T>() gives a
// zero-filled T obtained through zub_malloc_zero_ (T must be trivial).
template <class T>
[[nodiscard]] inline T *zub_new_zero()
{
  return static_cast<T *>(zub_malloc_zero_(sizeof(T)));
}
