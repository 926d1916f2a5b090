#include "lib/osinfo/uname.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

TEST(Uname, SystemNameOnceAndForAll)
{
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const char *name = get_uname();
  EXPECT_STREQ(name, u.sysname);
  EXPECT_EQ(get_uname(), name);
}
