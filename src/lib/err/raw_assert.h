#pragma once
// Raw assertions for the lowest layers (allocation, locking, logging,
// containers): the report goes straight to the error descriptors with plain
// writes and a stack dump, without the logging machinery, then we abort.

#include <cstdlib>

// Writes "INTERNAL ERROR: Raw assertion failed at FILE:LINE: EXPR", the
// message on its own line when given, then a stack dump. Returns; the caller
// aborts.
void zub_raw_assertion_failed_msg_(const char *file, int line, const char *expr,
                                   const char *msg);

#define zub_raw_require(expr)                                               \
  do {                                                                      \
    if (__builtin_expect(!(expr), 0)) {                                     \
      zub_raw_assertion_failed_msg_(__FILE__, __LINE__, #expr, nullptr);    \
      abort();                                                              \
    }                                                                       \
  } while (0)

#define zub_raw_require_unreached_msg(msg)                                  \
  do {                                                                      \
    zub_raw_assertion_failed_msg_(__FILE__, __LINE__, "0", (msg));          \
    abort();                                                                \
  } while (0)

#define zub_raw_require_unreached() zub_raw_require_unreached_msg(nullptr)
