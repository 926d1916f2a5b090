/*
 * Checks the six-byte padding negotiation record from both sides: records filled through setters
 * must encode to known bytes, and bytes must parse into matching fields or fail with a given code.
 * One codec table hands parse, encode, length and free to the shared expect helpers. A refused
 * setter leaves an error on the record, which blocks encoding until it is cleared.
 */
#include "quendle/channelpadding_negotiation.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

// Takes the free_ function; the channelpadding_negotiate_free used below also sets the caller's
// pointer to null.
const codec<channelpadding_negotiate_t> padding_codec{
    channelpadding_negotiate_parse, channelpadding_negotiate_encode,
    channelpadding_negotiate_encoded_len, channelpadding_negotiate_free_};

TEST(ChannelpaddingNegotiate, WireForms)
{
  // The wire holds version, command, then both timeouts, high byte first: 1500 is 05 DC and 9500
  // is 25 1C. The last case has low above high, so the codec must accept timeouts in either order.
  struct {
    uint8_t command;
    uint16_t low, high;
    const char *wire;
  } cases[] = {
      {2, 1500, 9500, "00 02 05 DC 25 1C"},
      {1, 0, 0, "00 01 00 00 00 00"},
      {2, 0xffff, 0x0102, "00 02 ff ff 01 02"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.wire);
    channelpadding_negotiate_t *p = channelpadding_negotiate_new();
    ASSERT_EQ(channelpadding_negotiate_set_command(p, tc.command), 0);
    ASSERT_EQ(channelpadding_negotiate_set_ito_low_ms(p, tc.low), 0);
    ASSERT_EQ(channelpadding_negotiate_set_ito_high_ms(p, tc.high), 0);
    expect_encodes_to(padding_codec, const_cast<const channelpadding_negotiate_t *>(p),
                      hex(tc.wire));
    channelpadding_negotiate_free(p);
    EXPECT_EQ(p, nullptr);

    expect_wire_form<channelpadding_negotiate_t>(
        padding_codec, hex(tc.wire), [&](const channelpadding_negotiate_t *q) {
          EXPECT_EQ(channelpadding_negotiate_get_version(q), 0);
          EXPECT_EQ(channelpadding_negotiate_get_command(q), tc.command);
          EXPECT_EQ(channelpadding_negotiate_get_ito_low_ms(q), tc.low);
          EXPECT_EQ(channelpadding_negotiate_get_ito_high_ms(q), tc.high);
        });
  }
}

TEST(ChannelpaddingNegotiate, BadInput)
{
  // -2 stands for input that ends too early, -1 for a value that is not allowed.
  struct {
    const char *input;
    ssize_t expected;
  } cases[] = {
      {"", -2},
      {"00", -2},
      {"00 02 05", -2},
      {"01", -1},                 // wrong version, even with nothing after it
      {"00 03", -1},              // unknown command, before the missing timeouts
      {"00 03 00 00 00 00", -1},
      {"00 00 00 00 00 00", -1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.input);
    expect_parse_fails(padding_codec, hex(tc.input), tc.expected);
  }
}

TEST(ChannelpaddingNegotiate, TakesSixBytesOfACellPayload)
{
  // Parsing takes 1 + 1 + 2 + 2 = 6 bytes and leaves the other 503 alone, so a padded payload can
  // be passed whole.
  bytes payload(509, 0xee);
  payload[0] = 0, payload[1] = 2;
  channelpadding_negotiate_t *p = nullptr;
  EXPECT_EQ(channelpadding_negotiate_parse(&p, payload.data(), payload.size()), 6);
  EXPECT_EQ(channelpadding_negotiate_get_ito_high_ms(p), 0xeeee);
  channelpadding_negotiate_free(p);
}

TEST(ChannelpaddingNegotiate, RefusedSetterPoisonsTheRecord)
{
  channelpadding_negotiate_t *p = channelpadding_negotiate_new();
  EXPECT_EQ(channelpadding_negotiate_get_command(p), 2);
  for (uint8_t bad : {0, 3, 255}) {
    EXPECT_EQ(channelpadding_negotiate_set_command(p, bad), -1);
    EXPECT_EQ(channelpadding_negotiate_get_command(p), 2);
  }
  EXPECT_EQ(channelpadding_negotiate_set_version(p, 1), -1);
  EXPECT_EQ(channelpadding_negotiate_get_version(p), 0);
  EXPECT_STREQ(channelpadding_negotiate_check(p), "A set function failed on this object");
  uint8_t out[6];
  EXPECT_EQ(channelpadding_negotiate_encoded_len(p), -1);
  EXPECT_EQ(channelpadding_negotiate_encode(out, sizeof(out), p), -1);
  // The first call returns nonzero because there was an error to clear, the second finds none. The
  // fields kept their valid values, so encoding works again without setting them.
  EXPECT_NE(channelpadding_negotiate_clear_errors(p), 0);
  EXPECT_EQ(channelpadding_negotiate_clear_errors(p), 0);
  EXPECT_EQ(channelpadding_negotiate_check(p), nullptr);
  EXPECT_EQ(channelpadding_negotiate_encode(out, sizeof(out), p), 6);
  channelpadding_negotiate_free(p);
  channelpadding_negotiate_free(p);  // null: nothing happens
}

TEST(ChannelpaddingNegotiate, CallerFilledRecord)
{
  // A record zero-filled by its user starts with no command at all.
  channelpadding_negotiate_t p = {};
  uint8_t out[6];
  // Command 0 is out of range but version 0 is valid, so setting the command is enough to make the
  // record encodable.
  EXPECT_STREQ(channelpadding_negotiate_check(&p), "Integer out of bounds");
  EXPECT_EQ(channelpadding_negotiate_encode(out, sizeof(out), &p), -1);
  EXPECT_EQ(channelpadding_negotiate_set_command(&p, 1), 0);
  EXPECT_EQ(channelpadding_negotiate_encode(out, sizeof(out), &p), 6);
  EXPECT_EQ(bytes(out, out + 6), hex("00 01 00 00 00 00"));
  EXPECT_STREQ(channelpadding_negotiate_check(nullptr), "Object was NULL");
}

}  // namespace
