/*
 * Checks the extension list and its single field, each with its own codec table. A list is a count
 * byte followed by that many fields, and a field is a type byte, a length byte and the body.
 * Counts and lengths are stored apart from the data they describe, so the tests set both and then
 * make them disagree to see which message check gives. The order of steps in the message test
 * matters, since one list is carried from state to state.
 */
#include "quendle/hs/cell_common.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<qdl_cell_extension_t> list_codec{qdl_cell_extension_parse, qdl_cell_extension_encode,
                                             qdl_cell_extension_encoded_len,
                                             qdl_cell_extension_free_};
const codec<qdl_cell_extension_fields_t> field_codec{
    qdl_cell_extension_fields_parse, qdl_cell_extension_fields_encode,
    qdl_cell_extension_fields_encoded_len, qdl_cell_extension_fields_free_};

// The length byte and the body are set separately and must agree, so the body may hold at most 255
// bytes. The caller owns the field until it is added to a list.
qdl_cell_extension_fields_t *make_field(uint8_t type, const bytes &body)
{
  qdl_cell_extension_fields_t *f = qdl_cell_extension_fields_new();
  qdl_cell_extension_fields_set_field_type(f, type);
  qdl_cell_extension_fields_set_field_len(f, uint8_t(body.size()));
  EXPECT_EQ(qdl_cell_extension_fields_setlen_field(f, body.size()), 0);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!body.empty())
    memcpy(qdl_cell_extension_fields_getarray_field(f), body.data(), body.size());
  return f;
}

TEST(CellExtension, WireForms)
{
  qdl_cell_extension_t *empty = qdl_cell_extension_new();
  expect_encodes_to(list_codec, const_cast<const qdl_cell_extension_t *>(empty), hex("00"));
  qdl_cell_extension_free(empty);
  expect_wire_form(list_codec, hex("00"));

  const bytes one = hex("01 01 03 aa bb cc");
  qdl_cell_extension_t *l = qdl_cell_extension_new();
  // The list takes over the field, but its count stays as it was and is set on the next line.
  ASSERT_EQ(qdl_cell_extension_add_fields(l, make_field(1, hex("aa bb cc"))), 0);
  qdl_cell_extension_set_num(l, 1);
  expect_encodes_to(list_codec, const_cast<const qdl_cell_extension_t *>(l), one);
  qdl_cell_extension_free(l);

  expect_wire_form<qdl_cell_extension_t>(list_codec, one, [](const qdl_cell_extension_t *p) {
    ASSERT_EQ(qdl_cell_extension_getlen_fields(p), 1u);
    const qdl_cell_extension_fields_t *f = qdl_cell_extension_getconst_fields(p, 0);
    EXPECT_EQ(qdl_cell_extension_fields_get_field_type(f), 1);
    EXPECT_EQ(qdl_cell_extension_fields_getconst_field(f, 2), 0xcc);
  });
  // An empty body, and the largest one.
  expect_wire_form(list_codec, hex("02 07 00 ff 02 01 02"));
  // The largest field: type ff, length ff and 255 bytes of body, 257 in all.
  expect_wire_form(field_codec, cat({hex("ff ff"), filled(255, 0)}));
  expect_wire_form(field_codec, hex("00 00"));
}

TEST(CellExtension, CutShortInsideTheSecondField)
{
  // The first field, 01 00, is complete; the second announces three bytes and only two follow.
  expect_parse_fails(list_codec, hex("02 01 00 05 03 aa bb"), -2);
  expect_parse_fails(list_codec, hex(""), -2);
}

TEST(CellExtension, CheckMessages)
{
  qdl_cell_extension_t *l = qdl_cell_extension_new();
  qdl_cell_extension_set_num(l, 1);
  EXPECT_STREQ(qdl_cell_extension_check(l), "Length mismatch for fields");
  uint8_t out[16];
  EXPECT_EQ(qdl_cell_extension_encode(out, sizeof(out), l), -1);

  // The body has two bytes and the length is then set to 3. The list's own count now matches, so
  // the message comes from the field: "for field", not "for fields".
  qdl_cell_extension_fields_t *bad = make_field(9, hex("01 02"));
  qdl_cell_extension_fields_set_field_len(bad, 3);
  ASSERT_EQ(qdl_cell_extension_add_fields(l, bad), 0);
  EXPECT_STREQ(qdl_cell_extension_check(l), "Length mismatch for field");
  ASSERT_EQ(qdl_cell_extension_set_fields(l, 0, make_field(9, {})), 0);  // frees `bad`
  EXPECT_EQ(qdl_cell_extension_check(l), nullptr);

  // Unlike set_fields, set0_fields does not free what it replaces. The pointer has to be fetched
  // before the slot is overwritten, and the test frees it.
  qdl_cell_extension_fields_t *held = qdl_cell_extension_get_fields(l, 0);
  ASSERT_EQ(qdl_cell_extension_set0_fields(l, 0, nullptr), 0);
  EXPECT_STREQ(qdl_cell_extension_check(l), "Object was NULL");
  qdl_cell_extension_fields_free(held);

  // 255 is the most a one-byte count can express, so one more entry is refused whether by add or
  // by setlen.
  ASSERT_EQ(qdl_cell_extension_setlen_fields(l, 255), 0);
  EXPECT_EQ(qdl_cell_extension_add_fields(l, nullptr), -1);
  // The count is still 1 for 255 slots and slot 0 is null, yet the failed set is what gets
  // reported: it comes before the other checks.
  EXPECT_STREQ(qdl_cell_extension_check(l), "A set function failed on this object");
  EXPECT_NE(qdl_cell_extension_clear_errors(l), 0);
  EXPECT_EQ(qdl_cell_extension_setlen_fields(l, 256), -1);
  ASSERT_EQ(qdl_cell_extension_setlen_fields(l, 0), 0);
  qdl_cell_extension_free(l);

  // The body of a single field has the same limit of 255.
  qdl_cell_extension_fields_t *f = qdl_cell_extension_fields_new();
  ASSERT_EQ(qdl_cell_extension_fields_setlen_field(f, 255), 0);
  EXPECT_EQ(qdl_cell_extension_fields_add_field(f, 0), -1);
  EXPECT_STREQ(qdl_cell_extension_fields_check(f), "A set function failed on this object");
  qdl_cell_extension_fields_free(f);
}

}  // namespace
