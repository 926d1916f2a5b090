#pragma once
// Checks of internal invariants. zub_require is fatal; zub_expect,
// zub_bug_if and zub_unreachable report a non-fatal bug and let the caller
// take its error path. The _once forms report only the first failure at
// their call site.

#include <atomic>
#include <cstdlib>

#include "lib/err/raw_assert.h"

void zub_assertion_failed_(const char *file, unsigned line, const char *func, const char *expr);
void zub_bug_occurred_(const char *file, unsigned line, const char *func, const char *expr,
                       int once);

#define ZUB_SRC_FILE_ __FILE__

#define zub_require(expr)                                                     \
  do {                                                                        \
    if (__builtin_expect(!(expr), 0)) {                                       \
      zub_assertion_failed_(ZUB_SRC_FILE_, __LINE__, __func__, #expr);        \
      abort();                                                                \
    }                                                                         \
  } while (0)

#define zub_require_unreached()                                               \
  do {                                                                        \
    zub_assertion_failed_(ZUB_SRC_FILE_, __LINE__, __func__, "0");            \
    abort();                                                                  \
  } while (0)

#define zub_expect(expr)                                                      \
  do {                                                                        \
    if (__builtin_expect(!(expr), 0))                                         \
      zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, __func__, #expr, 0);         \
  } while (0)

#define zub_unreachable() zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, __func__, nullptr, 0)

// A once flag holds the generation it last reported in; it is exchanged
// atomically so two threads failing together still report once, without a
// data race. Tests start a new generation so that every site reports again.
extern std::atomic<unsigned> zub_once_generation_;
void zub_bug_reset_once_reports_for_test(void);
#define zub_once_first_(flag)                                                 \
  ((flag).exchange(zub_once_generation_.load(std::memory_order_relaxed)) !=   \
   zub_once_generation_.load(std::memory_order_relaxed))

#define zub_expect_once(expr)                                                 \
  do {                                                                        \
    static std::atomic<unsigned> zub_once_flag_{0};                           \
    if (__builtin_expect(!(expr), 0) && zub_once_first_(zub_once_flag_))      \
      zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, __func__, #expr, 1);         \
  } while (0)

#define zub_unreachable_once()                                                \
  do {                                                                        \
    static std::atomic<unsigned> zub_once_flag_{0};                           \
    if (zub_once_first_(zub_once_flag_))                                      \
      zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, __func__, nullptr, 1);       \
  } while (0)

// Yields true when `cond` holds, after reporting it.
#define zub_bug_if(cond)                                                      \
  (__builtin_expect(!!(cond), 0)                                              \
       ? (zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, __func__, "!(" #cond ")", 0), true) \
       : false)

// The function name is passed in: inside the lambda __func__ would name it.
#define zub_bug_if_once(cond)                                                 \
  ([&](const char *zub_func_) -> bool {                                       \
    static std::atomic<unsigned> zub_once_flag_{0};                           \
    if (__builtin_expect(!!(cond), 0)) {                                      \
      if (zub_once_first_(zub_once_flag_))                                    \
        zub_bug_occurred_(ZUB_SRC_FILE_, __LINE__, zub_func_, "!(" #cond ")", 1); \
      return true;                                                            \
    }                                                                         \
    return false;                                                             \
  }(__func__))
