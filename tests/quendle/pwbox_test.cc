/*
 * Checks a record made of an 8-byte magic, a one-byte header length, the header, a 16-byte iv,
 * data and a 32-byte hmac. box_of builds records for encoding, and the same bytes are then parsed
 * back. The data carries no length of its own: the parser derives it from the input size, so a box
 * has to be passed with its exact length. Input too short for the other fields gives -2, a wrong
 * magic gives -1.
 */
#include "quendle/pwbox.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<pwbox_encoded_t> pwbox_codec{pwbox_encoded_parse, pwbox_encoded_encode,
                                         pwbox_encoded_encoded_len, pwbox_encoded_free_};

// The two 32-bit words that a new record already holds in fixedbytes0 and fixedbytes1, which is
// why box_of does not set them.
const char *kMagic = "5a554242 4f583030";

// The header is limited to 255 bytes by its length field. iv may hold at most 16 bytes and mac at
// most 32, since they are copied into arrays of that size. The caller frees the record.
pwbox_encoded_t *box_of(const bytes &spec, const bytes &iv, const bytes &data, const bytes &mac)
{
  pwbox_encoded_t *b = pwbox_encoded_new();
  EXPECT_EQ(pwbox_encoded_setlen_skey_header(b, spec.size()), 0);
  EXPECT_EQ(pwbox_encoded_set_header_len(b, uint8_t(spec.size())), 0);
  std::copy(spec.begin(), spec.end(), pwbox_encoded_getarray_skey_header(b));
  std::copy(iv.begin(), iv.end(), pwbox_encoded_getarray_iv(b));
  EXPECT_EQ(pwbox_encoded_setlen_data(b, data.size()), 0);
  std::copy(data.begin(), data.end(), pwbox_encoded_getarray_data(b));
  std::copy(mac.begin(), mac.end(), pwbox_encoded_getarray_hmac(b));
  return b;
}

TEST(Pwbox, WireForms)
{
  struct {
    bytes spec, data;
  } cases[] = {
      {hex("00 aa 01"), {}},
      {{}, {}},
      {filled(10, 0x40), filled(128, 0x80)},
      {filled(255, 0), hex("01")},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.spec.size());
    bytes iv = filled(16, 0xd0), mac = filled(32, 0xe0);
    bytes wire = cat({hex(kMagic), bytes{uint8_t(tc.spec.size())}, tc.spec, iv, tc.data, mac});
    // 57 is the sum of the parts that are always there: 8 + 1 + 16 + 32.
    ASSERT_EQ(wire.size(), 57 + tc.spec.size() + tc.data.size());
    pwbox_encoded_t *b = box_of(tc.spec, iv, tc.data, mac);
    expect_encodes_to(pwbox_codec, const_cast<const pwbox_encoded_t *>(b), wire);
    pwbox_encoded_free(b);
    // pwbox_encoded_free also sets the variable it is given to null.
    EXPECT_EQ(b, nullptr);

    pwbox_encoded_t *p = nullptr;
    ASSERT_EQ(parse_copy(pwbox_codec, &p, wire, wire.size()), ssize_t(wire.size()));
    EXPECT_EQ(pwbox_encoded_get_header_len(p), tc.spec.size());
    const uint8_t *s = pwbox_encoded_getconstarray_skey_header(p);
    EXPECT_EQ(bytes(s, s + pwbox_encoded_getlen_skey_header(p)), tc.spec);
    EXPECT_EQ(bytes(p->iv, p->iv + 16), iv);
    const uint8_t *d = pwbox_encoded_getconstarray_data(p);
    EXPECT_EQ(bytes(d, d + pwbox_encoded_getlen_data(p)), tc.data);
    EXPECT_EQ(bytes(p->hmac, p->hmac + 32), mac);
    expect_encodes_to(pwbox_codec, const_cast<const pwbox_encoded_t *>(p), wire);
    pwbox_encoded_free(p);
    // Below 57 + header_len every prefix is truncated; from there on the
    // data field takes up the difference.
    for (size_t n = 0; n < 57 + tc.spec.size(); ++n)
      ASSERT_EQ(parse_copy(pwbox_codec, &p, wire, n), -2) << n;
  }
}

TEST(Pwbox, ParseTakesEverything)
{
  bytes head = cat({hex(kMagic), hex("0a"), filled(10, 1)});
  bytes box200 = cat({head, bytes(200 - head.size(), 0x33)});
  pwbox_encoded_t *p = nullptr;
  ASSERT_EQ(parse_copy(pwbox_codec, &p, box200, 200), 200);
  // 200 - 57 - 10 = 133. The data starts at offset 35 and the hmac takes the last 32 bytes, from
  // 168 on.
  EXPECT_EQ(pwbox_encoded_getlen_data(p), 133u);
  EXPECT_EQ(pwbox_encoded_getconst_hmac(p, 31), 0x33);
  pwbox_encoded_free(p);

  // 8 + 1 + 48 = 57 bytes, the smallest box: no header, no data, and the 48 bytes are iv and hmac.
  bytes empty = cat({hex(kMagic), hex("00"), filled(48, 7)});
  ASSERT_EQ(parse_copy(pwbox_codec, &p, empty, 57), 57);
  EXPECT_EQ(pwbox_encoded_getlen_data(p), 0u);
  pwbox_encoded_free(p);
}

TEST(Pwbox, BadInput)
{
  // The magic is checked one word at a time. Four wrong bytes are refused at once with -1, while a
  // correct first word with half of the second still gives -2. The last two inputs are each short
  // of the 48 bytes that must follow their header: the first ends inside the header, the second
  // one byte before the end of the hmac.
  struct {
    bytes input;
    ssize_t expected;
  } cases[] = {
      {cat({hex(kMagic), hex("00"), filled(47, 7)}), -2},  // 56 bytes
      {hex("5a554243"), -1},                               // wrong first word, nothing else
      {cat({hex("5b554242 4f583030 00"), filled(48, 0)}), -1},
      {hex("5a554242 4f58"), -2},
      {hex("5a554242 4f583031"), -1},
      {cat({hex("5a554242 3f583030 00"), filled(48, 0)}), -1},
      {hex("5a5542"), -2},
      {cat({hex(kMagic), hex("ff"), filled(254, 0)}), -2},
      {cat({hex(kMagic), hex("10"), filled(16 + 16 + 31, 0)}), -2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.input.size());
    expect_parse_fails(pwbox_codec, tc.input, tc.expected);
  }
}

TEST(Pwbox, ChecksAndRefusedSetters)
{
  pwbox_encoded_t *b = box_of(filled(17, 0), filled(16, 0), {}, filled(32, 0));
  // Only the stored length changes; the array keeps its 17 bytes.
  ASSERT_EQ(pwbox_encoded_set_header_len(b, 16), 0);
  EXPECT_STREQ(pwbox_encoded_check(b), "Length mismatch for skey_header");
  EXPECT_EQ(pwbox_encoded_encoded_len(b), -1);
  ASSERT_EQ(pwbox_encoded_set_header_len(b, 17), 0);
  EXPECT_EQ(pwbox_encoded_check(b), nullptr);
  EXPECT_EQ(pwbox_encoded_encoded_len(b), 57 + 17);

  // A refused resize keeps the old 17 bytes but marks the record, and the check fails until the
  // mark is cleared.
  EXPECT_EQ(pwbox_encoded_setlen_skey_header(b, 256), -1);
  EXPECT_EQ(pwbox_encoded_getlen_skey_header(b), 17u);
  EXPECT_STREQ(pwbox_encoded_check(b), "A set function failed on this object");
  EXPECT_NE(pwbox_encoded_clear_errors(b), 0);
  EXPECT_EQ(pwbox_encoded_check(b), nullptr);

  // The value of the second word is refused for the first as well, and the stored word does not
  // change.
  for (uint32_t bad : {0u, 0x5A554243u, PWBOX_ENCODED_FIXEDBYTES1}) {
    EXPECT_EQ(pwbox_encoded_set_fixedbytes0(b, bad), -1);
    EXPECT_EQ(pwbox_encoded_get_fixedbytes0(b), PWBOX_ENCODED_FIXEDBYTES0);
  }
  EXPECT_EQ(pwbox_encoded_set_fixedbytes1(b, PWBOX_ENCODED_FIXEDBYTES0), -1);
  EXPECT_NE(pwbox_encoded_clear_errors(b), 0);
  EXPECT_EQ(pwbox_encoded_set_fixedbytes0(b, PWBOX_ENCODED_FIXEDBYTES0), 0);
  EXPECT_EQ(pwbox_encoded_set_fixedbytes1(b, PWBOX_ENCODED_FIXEDBYTES1), 0);
  // clear_errors returns the mark it removes. The two setters before it succeeded, so there is
  // none and the result is 0.
  EXPECT_EQ(pwbox_encoded_clear_errors(b), 0);
  pwbox_encoded_free(b);

  // A record zero-filled by its user has no magic.
  pwbox_encoded_t z = {};
  EXPECT_STREQ(pwbox_encoded_check(&z), "Integer out of bounds");
  // Each word is checked, so a correct first one is not enough. With both in place the check gets
  // as far as the header, where a length of 1 meets an empty array.
  z.fixedbytes0 = PWBOX_ENCODED_FIXEDBYTES0;
  EXPECT_STREQ(pwbox_encoded_check(&z), "Integer out of bounds");
  z.fixedbytes1 = PWBOX_ENCODED_FIXEDBYTES1;
  z.header_len = 1;
  EXPECT_STREQ(pwbox_encoded_check(&z), "Length mismatch for skey_header");
  EXPECT_STREQ(pwbox_encoded_check(nullptr), "Object was NULL");
}

}  // namespace
