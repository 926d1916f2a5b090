// Splitting resource strings into digests and identity/signing-key pairs.
#include "feature/dircommon/dir_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Every item of `sl` as hexadecimal (decoded items of `len` bytes) or as
// the string itself (len 0); the items are freed.
std::vector<std::string> take(smartlist_t *sl, size_t len)
{
  std::vector<std::string> got;
  for (char *item : smartlist_range<char>(sl)) {
    if (len) {
      std::string hex(2 * len + 1, '\0');
      base16_encode(hex.data(), hex.size(), item, len);
      hex.pop_back();
      got.push_back(hex);
    } else {
      got.push_back(item);
    }
    zub_free(item);
  }
  smartlist_clear(sl);
  return got;
}

const std::string A40(40, 'A'), Z40(40, '0'), F40(40, 'F');
const std::string A64(64, 'A');
const std::string B27(27, 'A'), B43(std::string(42, '/') + "8");

TEST(DirResource, SplittingTable)
{
  struct Case {
    std::string resource;
    int flags;
    std::vector<std::string> want;  // hexadecimal, or the pieces themselves without decoding
    int compressed;
    const char *logged;  // a message that must appear, or null
  };
  const Case cases[] = {
      {A40 + "+" + Z40 + ".z", DSR_HEX, {A40, Z40}, 1, nullptr},
      {A40 + "+" + Z40, DSR_HEX | DSR_SORTED_UNIQUE, {Z40, A40}, 0, nullptr},
      {A40 + "+" + A40 + "+" + Z40, DSR_HEX | DSR_SORTED_UNIQUE, {Z40, A40}, 0, nullptr},
      {A40 + "+" + A40, DSR_HEX, {A40, A40}, 0, nullptr},
      // One bad piece costs only itself.
      {A40 + "+ABC+" + Z40, DSR_HEX, {A40, Z40}, 0, "Skipping digest \"ABC\" with non-standard length."},
      {std::string(40, 'X') + "+" + A40, DSR_HEX, {A40}, 0, "Skipping non-decodable digest"},
      {A64, DSR_HEX | DSR_LONG_DIGEST, {A64}, 0, nullptr},
      {A40, DSR_HEX | DSR_LONG_DIGEST, {}, 0, "with non-standard length."},
      // Base64 pieces are joined by "-", since "+" is a Base64 digit.
      {B27 + "-" + "AA+AAAAAAAAAAAAAAAAAAAAAAAA", DSR_BASE64,
       {std::string(40, '0'), "000F80" + std::string(34, '0')}, 0, nullptr},
      {B43 + "-" + B27 + ".z", DSR_BASE64 | DSR_LONG_DIGEST, {std::string(64, 'F')}, 1,
       "non-standard length"},
      // Without decoding the pieces stay text; ".z" alone is no suffix.
      {"ab+cd+ab", DSR_SORTED_UNIQUE, {"ab", "cd"}, 0, nullptr},
      {"x+", 0, {"x", ""}, 0, nullptr},
      {".z", 0, {".z"}, 0, nullptr},
      {"a.z", 0, {"a"}, 1, nullptr},
  };
  smartlist_t *out = smartlist_new();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.resource);
    LogCapture logs;
    int compressed = -1;
    EXPECT_EQ(dir_split_resource_into_fingerprints(c.resource.c_str(), out, &compressed, c.flags),
              0);
    const size_t len = !(c.flags & (DSR_HEX | DSR_BASE64)) ? 0
                       : (c.flags & DSR_LONG_DIGEST)       ? 32
                                                           : 20;
    EXPECT_EQ(take(out, len), c.want);
    EXPECT_EQ(compressed, c.compressed);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    }
  }
  smartlist_free(out);
}

TEST(DirResource, SplittingPairs)
{
  struct Case {
    std::string resource;
    std::vector<std::string> want;
    const char *logged;
  };
  const Case cases[] = {
      // Sorted by identity, then signing key; repeats dropped.
      {A40 + "-" + Z40 + "+" + Z40 + "-" + F40 + "+" + A40 + "-" + Z40 + ".z",
       {Z40 + F40, A40 + Z40},
       nullptr},
      {A40 + "+" + A40 + "-" + Z40, {A40 + Z40}, "with non-standard length."},
      // The dash one place early.
      {A40.substr(1) + "-" + Z40 + "A", {}, "with missing dash."},
      {std::string(40, 'G') + "-" + Z40, {}, "Skipping non-decodable digest pair"},
  };
  smartlist_t *out = smartlist_new();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.resource);
    LogCapture logs;
    EXPECT_EQ(dir_split_resource_into_fingerprint_pairs(c.resource.c_str(), out), 0);
    EXPECT_EQ(take(out, 40), c.want);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    }
  }
  smartlist_free(out);
}

}  // namespace
