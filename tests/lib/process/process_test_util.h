#pragma once
// Helpers shared by the process tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/log/log.h"
#include "support/log_capture.h"

namespace process_test {

// Every message a capture holds, one after the other.
inline std::string text_of(const LogCapture &log)
{
  std::string all;
  for (const CapturedLog &m : log.messages())
    all += m.msg;
  return all;
}

inline int count_of(const std::string &haystack, const std::string &needle)
{
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace process_test

// For checks inside a forked child (a death-test statement): a failed check
// says what failed on standard error and ends the child with status 1.
#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      _exit(1);                                                               \
    }                                                                         \
  } while (0)
