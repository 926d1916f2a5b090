#include "lib/encoding/kvline.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/log/log.h"
#include "support/log_capture.h"

TEST(KeyValue, Table)
{
  struct Case {
    const char *in;
    int ok;
    const char *log;
  };
  const Case cases[] = {
      {"a=b", 1, nullptr},
      {"a=", 1, nullptr},
      {"key=value=more", 1, nullptr},
      {"a", 0, "'\"a\"' is too short to be a k=v value."},
      {"", 0, "'\"\"' is too short to be a k=v value."},
      {"=", 0, "'\"=\"' is too short to be a k=v value."},
      {"ab", 0, "'\"ab\"' is not a k=v value."},
      {"=b", 0, "'\"=b\"' is not a valid k=v value."},
      {"a\nb", 0, "'\"a\\nb\"' is not a k=v value."},
  };
  for (const Case &c : cases) {
    LogCapture log(LOG_NOTICE);
    EXPECT_EQ(string_is_key_value(LOG_WARN, c.in), c.ok) << c.in;
    if (c.log) {
      ASSERT_EQ(log.messages().size(), 1u) << c.in;
      EXPECT_EQ(log.messages()[0].severity, LOG_WARN);
      EXPECT_TRUE(log.contains(c.log)) << log.messages()[0].msg;
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.in;
    }
  }
  // The caller's severity is the one used.
  LogCapture log(LOG_DEBUG);
  EXPECT_EQ(string_is_key_value(LOG_INFO, "ab"), 0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].severity, LOG_INFO);
}
