// Shared entry point of every unit-test binary.
#include <gtest/gtest.h>

#include "lib/log/log.h"

int main(int argc, char **argv)
{
  // Death tests fork a child that re-runs the binary; "threadsafe" keeps
  // them correct when a test has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  init_logging(1);
  // Standard error takes every message that passes the global minimum, as
  // the early stand-in writer did: notices and worse, unless a test lowers it.
  log_severity_list_t severity;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &severity);
  add_stream_log(&severity, "<stderr>", 2);
  log_global_min_severity_ = LOG_NOTICE;
  return RUN_ALL_TESTS();
}

// Under AddressSanitizer, an impossible allocation must come back as null so
// that our own out-of-memory path is what the tests see.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}
