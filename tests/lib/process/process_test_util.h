#pragma once
// Helpers shared by the process tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/log/log.h"

namespace process_test {

// Collects what is logged while it lives, at every severity down to debug.
class LogCapture {
 public:
  LogCapture() : saved_(log_global_min_severity_)
  {
    log_global_min_severity_ = LOG_DEBUG;
    testing::internal::CaptureStderr();
  }
  ~LogCapture()
  {
    if (!taken_)
      (void)text();
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  // What was logged; ends the capture.
  const std::string &text()
  {
    if (!taken_) {
      text_ = testing::internal::GetCapturedStderr();
      log_global_min_severity_ = saved_;
      taken_ = true;
    }
    return text_;
  }

 private:
  int saved_;
  bool taken_ = false;
  std::string text_;
};

// The same through a callback sink, for a process that changes its user
// while capturing (the standard-error capture reopens its file by name).
class CallbackLogCapture {
 public:
  CallbackLogCapture() : saved_(log_global_min_severity_)
  {
    static bool added = false;
    if (!added) {
      log_severity_list_t sev;
      set_log_severity_config(LOG_DEBUG, LOG_ERR, &sev);
      add_callback_log(&sev, collect);
      added = true;
    }
    collected().clear();
    active() = true;
    log_global_min_severity_ = LOG_DEBUG;
  }
  ~CallbackLogCapture() { (void)text(); }
  CallbackLogCapture(const CallbackLogCapture &) = delete;
  CallbackLogCapture &operator=(const CallbackLogCapture &) = delete;
  const std::string &text()
  {
    if (active()) {
      active() = false;
      log_global_min_severity_ = saved_;
    }
    return collected();
  }

 private:
  static std::string &collected()
  {
    static std::string s;
    return s;
  }
  static bool &active()
  {
    static bool a = false;
    return a;
  }
  static void collect(int, log_domain_mask_t, const char *msg)
  {
    if (active())
      collected() += msg;
  }
  int saved_;
};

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
