// The part of an introduction point that services and descriptors share:
// clearing it frees what it holds (the sanitizer build sees a leak).
#include "feature/hs/hs_intropoint.h"

#include <gtest/gtest.h>

#include "feature/hs/hs_descriptor.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

namespace {

TEST(Intropoint, ClearFreesTheLinkSpecifiersAndAcceptsNull)
{
  hs_intropoint_t ip{};
  ip.is_only_legacy = 1;
  ip.link_specifiers = smartlist_new();
  for (int i = 0; i < 3; ++i)
    smartlist_add(ip.link_specifiers, zub_new_zero<hs_desc_link_specifier_t>());
  hs_intropoint_clear(&ip);
  EXPECT_EQ(ip.link_specifiers, nullptr);
  EXPECT_EQ(ip.is_only_legacy, 0u);
  hs_intropoint_clear(&ip);
  hs_intropoint_clear(nullptr);
}

}  // namespace
