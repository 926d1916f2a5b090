// The protocol's text forms: quoted strings, the dot-encoding of data
// blocks both ways, and argument splitting with its 512 replies.
#include "feature/control/control_proto.h"

#include <gtest/gtest.h>

#include <string>

#include "feature/control/control_fixture.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

using namespace std::string_literals;

TEST(ControlProto, QuotedStringsKeepTheByteAfterEachBackslash)
{
  // A backslash only protects the next byte, so \n gives the letter n and not a line feed. The
  // third case reads 11 bytes, quotes included, and yields 6. The case with limit 4 cuts off the
  // closing quote of a string that is otherwise good, so it must fail.
  const struct {
    std::string in;
    size_t limit;  // 0: all of `in`
    bool ok;
    std::string out;
    size_t consumed;
  } cases[] = {
      {"\"abc\" rest", 0, true, "abc", 5},
      {"\"\"", 0, true, "", 2},
      {"\"a\\\"b\\\\c\\n\"", 0, true, "a\"b\\cn", 11},
      {"\"a\0b\"x"s, 0, true, "a\0b"s, 5},
      {"abc\"", 0, false, "", 0},
      {"\"abc", 0, false, "", 0},
      {"\"ab\\\"", 0, false, "", 0},
      {"\"ab\\", 0, false, "", 0},
      {"\"abc\"", 4, false, "", 0},
      {"", 0, false, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char *out = nullptr;
    size_t out_len = 99;
    const size_t limit = c.limit ? c.limit : c.in.size();
    const char *end = decode_escaped_string(c.in.data(), limit, &out, &out_len);
    ASSERT_EQ(end != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    // The returned pointer stands just after the closing quote, so whatever follows, such as "
    // rest", is left to the caller.
    EXPECT_EQ(size_t(end - c.in.data()), c.consumed);
    EXPECT_EQ(std::string(out, out_len), c.out);
    // The terminator comes on top of out_len. The length is still needed, since the decoded text
    // may hold NULs of its own, as in a\0b.
    EXPECT_EQ(out[out_len], '\0');
    zub_free(out);
  }
}

TEST(ControlProto, DotEncodingBothWays)
{
  // A bare line feed gains a carriage return, a line starting with a dot gains another dot, and a
  // missing last line end is added before the closing dot line. A line feed that is the very first
  // byte stays bare, as "\nx" shows.
  const struct {
    std::string data, encoded;
  } cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {".a\n..b\nc.\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"\nx", "\nx\r\n.\r\n"},
      {"a\n\n", "a\r\n\r\n.\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    char *out = nullptr;
    const size_t len = write_escaped_data(c.data.data(), c.data.size(), &out);
    EXPECT_EQ(std::string(out, len), c.encoded);
    EXPECT_EQ(out[len], '\0');
    zub_free(out);
  }

  // Decoding turns CRLF into LF and drops one leading dot from a line. It isn't an exact inverse:
  // no final line end is added to "a\nb", a carriage return without its line feed is kept, and a
  // lone dot becomes nothing.
  const struct {
    std::string encoded, data;
  } decoded[] = {
      {"a\r\n..b\r\n", "a\n.b\n"},
      {"..\r\n", ".\n"},
      {"a\nb", "a\nb"},
      {"x\r", "x\r"},
      {".", ""},
      {"\r\n\n", "\n\n"},
  };
  for (const auto &c : decoded) {
    SCOPED_TRACE(c.encoded);
    char *out = nullptr;
    const size_t len = read_escaped_data(c.encoded.data(), c.encoded.size(), &out);
    EXPECT_EQ(std::string(out, len), c.data);
    EXPECT_EQ(out[len], '\0');
    zub_free(out);
  }
}

TEST_F(ControlTest, GetargsCountsTheWordsBetweenBlanks)
{
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  // A max of -1 means no upper bound.
  const struct {
    const char *body;
    int min, max;
    int words;  // -1: refused
    const char *reply;
  } cases[] = {
      {"  a   b c\r\n", 1, 3, 3, ""},
      {"\r\n", 0, 0, 0, ""},
      {"a b\r\n", 3, -1, -1, "512 Missing argument to VERB\r\n"},
      {"a b c d\r\n", 0, 2, -1, "512 Too many arguments to VERB\r\n"},
      {"a b c d e f\r\n", 1, -1, 6, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    smartlist_t *args = getargs_helper("VERB", conn, c.body, c.min, c.max);
    // Taking the reply also empties the output, so the next case starts clean.
    EXPECT_EQ(take_output(conn), c.reply);
    if (c.words < 0) {
      EXPECT_EQ(args, nullptr);
      continue;
    }
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(smartlist_len(args), c.words);
    if (c.words == 3) {
      EXPECT_STREQ(static_cast<const char *>(smartlist_get(args, 2)), "c");
      // The search ignores case and starts at the given index, so "b" is found from 1 but no
      // longer from 2.
      EXPECT_STREQ(find_element_starting_with(args, 1, "B"), "b");
      EXPECT_EQ(find_element_starting_with(args, 2, "B"), nullptr);
    }
    // The words are separate allocations, which freeing the list alone would leak.
    SMARTLIST_FOREACH(args, char *, cp, zub_free(cp));
    smartlist_free(args);
  }
}

}  // namespace
