// Shared entry point of every unit-test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"

namespace {

// Each case starts as a fresh process would: every once-only report and
// every rate-limited message is due again, whatever earlier cases (or
// earlier rounds of a repeated run) logged.
class FreshReports : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override
  {
    zub_bug_reset_once_reports_for_test();
    ratelim_reset_all_for_test();
  }
};

}  // namespace

int main(int argc, char **argv)
{
  // Death tests fork a child that re-runs the binary; "threadsafe" keeps
  // them correct when a test has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshReports);
  // A death-test child dies before its fixture's temporary directory is
  // removed; every directory of the run, the children's too (they inherit
  // TMPDIR), goes under one root removed at the end.
  std::string root;
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    const char *base = getenv("TMPDIR");
    root = std::string(base && *base ? base : "/tmp") + "/zub-run-XXXXXX";
    if (mkdtemp(root.data()))
      setenv("TMPDIR", root.c_str(), 1);
    else
      root.clear();
  }
  init_logging(1);
  // Standard error takes every message that passes the global minimum, as
  // the early stand-in writer did: notices and worse, unless a test lowers it.
  log_severity_list_t severity;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &severity);
  add_stream_log(&severity, "<stderr>", 2);
  log_global_min_severity_ = LOG_NOTICE;
  const int result = RUN_ALL_TESTS();
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return result;
}

// Under AddressSanitizer, an impossible allocation must come back as null so
// that our own out-of-memory path is what the tests see.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}
