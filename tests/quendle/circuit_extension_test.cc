/*
 * Tests the codecs for link specifiers and for the CREATE2, EXTEND1 and EXTEND2 bodies, in which
 * specifiers and a CREATE2 part are nested. Codec tables feed shared helpers that compare wire
 * bytes, while direct calls cover lengths, limits and ownership. A container takes over a record
 * once an add or set succeeds, and freeing the container ends the record's life too. Count and
 * length fields are set separately from the arrays they describe, and a mismatch makes the check
 * function report an error.
 */
#include <gtest/gtest.h>

#include "quendle/codec_properties.h"
#include "quendle/ed25519_cert.h"

namespace {

const codec<link_specifier_t> ls_codec{link_specifier_parse, link_specifier_encode,
                                       link_specifier_encoded_len, link_specifier_free_};
const codec<link_specifier_list_t> list_codec{link_specifier_list_parse,
                                              link_specifier_list_encode,
                                              link_specifier_list_encoded_len,
                                              link_specifier_list_free_};
const codec<create2_cell_body_t> create2_codec{create2_cell_body_parse, create2_cell_body_encode,
                                               create2_cell_body_encoded_len,
                                               create2_cell_body_free_};
const codec<extend1_cell_body_t> extend1_codec{extend1_cell_body_parse, extend1_cell_body_encode,
                                               extend1_cell_body_encoded_len,
                                               extend1_cell_body_free_};
const codec<extend2_cell_body_t> extend2_codec{extend2_cell_body_parse, extend2_cell_body_encode,
                                               extend2_cell_body_encoded_len,
                                               extend2_cell_body_free_};

// Returns a record the caller owns until a container accepts it. Its wire form is 8 bytes: type,
// length 6, four address bytes and two port bytes.
link_specifier_t *ipv4_specifier(uint32_t addr, uint16_t port)
{
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 0);
  link_specifier_set_un_ipv4_addr(ls, addr);
  link_specifier_set_un_ipv4_port(ls, port);
  return ls;
}

TEST(LinkSpecifier, WireForms)
{
  // The stored ls_len never reaches the wire: encode writes the body's size.
  link_specifier_t *ls = ipv4_specifier(0x7f000001, 9001);
  link_specifier_set_ls_len(ls, 200);
  expect_encodes_to(ls_codec, const_cast<const link_specifier_t *>(ls),
                    hex("00 06 7F 00 00 01 23 29"));
  link_specifier_free(ls);

  // Later steps pick cases 0, 3 and 4 by index, so keep the order or update those indices when
  // adding a case.
  struct {
    const char *what;
    bytes wire;
  } cases[] = {
      {"ipv4", hex("00 06 7F 00 00 01 23 29")},
      {"ipv6", cat({hex("01 12"), filled(16, 0x20), hex("01 bb")})},
      {"legacy id", cat({hex("02 14"), filled(20, 0xd0)})},
      {"ed25519 id", cat({hex("03 20"), filled(32, 0x80)})},
      {"unrecognized", hex("09 03 aa bb cc")},
      {"unrecognized, empty", hex("fe 00")},
      {"unrecognized, longest", cat({hex("04 ff"), filled(255, 1)})},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    expect_wire_form(ls_codec, tc.wire);
  }

  link_specifier_t *p = nullptr;
  const bytes v4 = cases[0].wire;
  ASSERT_EQ(link_specifier_parse(&p, v4.data(), v4.size()), 8);
  EXPECT_EQ(link_specifier_get_ls_type(p), 0);
  EXPECT_EQ(link_specifier_get_un_ipv4_addr(p), 0x7f000001u);
  EXPECT_EQ(link_specifier_get_un_ipv4_port(p), 9001);
  link_specifier_free(p);

  const bytes ed = cases[3].wire;
  // 34 is the type byte, the length byte and the 32-byte identity.
  ASSERT_EQ(link_specifier_parse(&p, ed.data(), ed.size()), 34);
  EXPECT_EQ(bytes(link_specifier_getconstarray_un_ed25519_id(p),
                  link_specifier_getconstarray_un_ed25519_id(p) + 32),
            filled(32, 0x80));
  link_specifier_free(p);

  const bytes raw = cases[4].wire;
  // A type with no known layout keeps its body as raw bytes: 2 header bytes plus 3 of body are
  // consumed.
  ASSERT_EQ(link_specifier_parse(&p, raw.data(), raw.size()), 5);
  ASSERT_EQ(link_specifier_getlen_un_unrecognized(p), 3u);
  EXPECT_EQ(link_specifier_getconst_un_unrecognized(p, 2), 0xcc);
  link_specifier_free(p);
}

TEST(LinkSpecifier, BodyMustFitItsType)
{
  // A declared length that does not suit the type gives -1 even when that many bytes follow, as
  // with ipv4 and length 5. A correct length with too few bytes behind it gives -2, as with ipv4,
  // length 6 and five bytes.
  struct {
    const char *what;
    bytes input;
    ssize_t expected;
  } cases[] = {
      {"ipv4, one byte too many", cat({hex("00 07"), filled(7, 0)}), -1},
      {"ipv4, no room for the port", cat({hex("00 05"), filled(5, 0)}), -1},
      {"ipv4, address only", cat({hex("00 04"), filled(4, 0)}), -1},
      {"ipv4, body cut short", cat({hex("00 06"), filled(5, 0)}), -2},
      {"ipv6, one short", cat({hex("01 11"), filled(17, 0)}), -1},
      {"ipv6, one too many", cat({hex("01 13"), filled(19, 0)}), -1},
      {"legacy id, one short", cat({hex("02 13"), filled(19, 0)}), -1},
      {"ed25519 id, one short", cat({hex("03 1F"), filled(31, 0)}), -1},
      {"ed25519 id, one too many", cat({hex("03 21"), filled(33, 0)}), -1},
      {"empty", hex(""), -2},
      {"type only", hex("00"), -2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    expect_parse_fails(ls_codec, tc.input, tc.expected);
  }
}

TEST(LinkSpecifier, RawBodyTooLongForItsLength)
{
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 9);
  // One byte more than the one-byte length field can express, since it stops at 255.
  ASSERT_EQ(link_specifier_setlen_un_unrecognized(ls, 256), 0);
  // The size is known, only the encoding cannot say it.
  EXPECT_EQ(link_specifier_encoded_len(ls), 258);
  // Large enough for all 258 bytes, so the failure comes from the length field and not from a lack
  // of room.
  bytes out(300);
  EXPECT_EQ(link_specifier_encode(out.data(), out.size(), ls), -1);
  // The raw bytes of another type are kept but not encoded.
  link_specifier_set_ls_type(ls, 2);
  // 22 is the 2-byte header plus the 20-byte legacy identity.
  EXPECT_EQ(link_specifier_encode(out.data(), out.size(), ls), 22);
  link_specifier_free(ls);
}

TEST(LinkSpecifierList, WireFormsAndLimits)
{
  // An empty list is just its count byte.
  expect_wire_form(list_codec, hex("00"));
  const bytes two = cat({hex("02 00 06 7F 00 00 01 23 29"), hex("02 14"), filled(20, 3)});
  expect_wire_form<link_specifier_list_t>(list_codec, two, [](const link_specifier_list_t *l) {
    EXPECT_EQ(link_specifier_list_get_n_specifiers(l), 2);
    ASSERT_EQ(link_specifier_list_getlen_specifiers(l), 2u);
    EXPECT_EQ(link_specifier_get_ls_type(link_specifier_list_getconst_specifiers(l, 1)), 2);
  });
  // A malformed second specifier is invalid, not truncated.
  expect_parse_fails(list_codec, cat({hex("02 00 06 7F 00 00 01 23 29 00 07"), filled(7, 0)}),
                     -1);

  // The count is one byte on the wire, so 255 specifiers fit and the next add is refused.
  link_specifier_list_t *l = link_specifier_list_new();
  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(link_specifier_list_add_specifiers(l, ipv4_specifier(uint32_t(i), 1)), 0);
  link_specifier_t *extra = ipv4_specifier(0, 0);
  EXPECT_EQ(link_specifier_list_add_specifiers(l, extra), -1);
  link_specifier_free(extra);  // refused, so still ours
  EXPECT_STREQ(link_specifier_list_check(l), "A set function failed on this object");
  // The error from the refused add hides the next problem. Once it is cleared, the check sees that
  // adding never updated n_specifiers, which is still 0 against 255 entries.
  EXPECT_NE(link_specifier_list_clear_errors(l), 0);
  EXPECT_STREQ(link_specifier_list_check(l), "Length mismatch for specifiers");
  link_specifier_list_set_n_specifiers(l, 255);
  EXPECT_EQ(link_specifier_list_encoded_len(l), 1 + 255 * 8);
  // Shrinking the array does not touch the count either, so it is set again. One specifier gives 1
  // + 8 = 9 bytes.
  ASSERT_EQ(link_specifier_list_setlen_specifiers(l, 1), 0);
  link_specifier_list_set_n_specifiers(l, 1);
  EXPECT_EQ(link_specifier_list_encoded_len(l), 9);
  link_specifier_list_free(l);
}

TEST(Create2CellBody, WireForm)
{
  // Two bytes of type, then two of length: 0x54 is 84. The data counts up from 0x11, so checking
  // its last byte also shows that the array is placed correctly.
  const bytes wire = cat({hex("00 02 00 54"), filled(84, 0x11)});
  expect_wire_form<create2_cell_body_t>(create2_codec, wire, [](const create2_cell_body_t *c) {
    EXPECT_EQ(create2_cell_body_get_handshake_type(c), 2);
    EXPECT_EQ(create2_cell_body_get_handshake_len(c), 84);
    EXPECT_EQ(create2_cell_body_getconstarray_handshake_data(c)[83], 0x11 + 83);
  });
  create2_cell_body_t *c = create2_cell_body_new();
  create2_cell_body_set_handshake_len(c, 1);
  EXPECT_STREQ(create2_cell_body_check(c), "Length mismatch for handshake_data");
  // 65535 is the most a two-byte length can announce.
  EXPECT_EQ(create2_cell_body_setlen_handshake_data(c, 65536), -1);
  create2_cell_body_free(c);
}

TEST(Extend1CellBody, WireForm)
{
  // 4 address bytes, 2 port bytes, 186 of onion skin and 20 of identity make 212. No length is
  // stored, so the layout is fixed.
  const bytes wire = cat({hex("0a 00 00 02 01 bb"), filled(186, 0x30), filled(20, 0xe0)});
  ASSERT_EQ(wire.size(), 212u);
  expect_wire_form<extend1_cell_body_t>(extend1_codec, wire, [](const extend1_cell_body_t *e) {
    EXPECT_EQ(extend1_cell_body_get_ipv4addr(e), 0x0a000002u);
    EXPECT_EQ(extend1_cell_body_get_port(e), 443);
    EXPECT_EQ(extend1_cell_body_getconst_onionskin(e, 185), uint8_t(0x30 + 185));
    EXPECT_EQ(extend1_cell_body_getconst_identity(e, 0), 0xe0);
  });
  // Bytes after the fixed layout are left unread: of 300, parsing takes 212.
  bytes longer = cat({wire, filled(88, 0)});
  extend1_cell_body_t *e = nullptr;
  EXPECT_EQ(extend1_cell_body_parse(&e, longer.data(), longer.size()), 212);
  extend1_cell_body_free(e);
}

// What a client sends to reach a relay by address, RSA and Ed25519
// identity, with an ntor onion skin.
bytes typical_extend2()
{
  // 153 bytes: the count, specifiers of 8, 22 and 34 bytes, then a 4-byte CREATE2 header with 84
  // bytes of data.
  return cat({hex("03"), hex("00 06 c0 00 02 0a 23 29"), hex("02 14"), filled(20, 0x40),
              hex("03 20"), filled(32, 0x90), hex("00 02 00 54"), filled(84, 0x01)});
}

TEST(Extend2CellBody, WireForms)
{
  // The smallest body: no specifiers, then a CREATE2 part of type 2 with length 0.
  expect_wire_form<extend2_cell_body_t>(extend2_codec, hex("00 00 02 00 00"),
                                        [](const extend2_cell_body_t *e) {
                                          EXPECT_EQ(extend2_cell_body_getlen_ls(e), 0u);
                                          EXPECT_EQ(create2_cell_body_get_handshake_type(
                                                        extend2_cell_body_getconst_create2(e)),
                                                    2);
                                        });
  bytes with_tail = cat({hex("00 00 02 00 00"), filled(10, 0)});
  extend2_cell_body_t *e = nullptr;
  EXPECT_EQ(extend2_cell_body_parse(&e, with_tail.data(), with_tail.size()), 5);
  // Empty parsed arrays still have storage, so callers may copy from them.
  EXPECT_NE(extend2_cell_body_getarray_ls(e), nullptr);
  EXPECT_NE(create2_cell_body_getarray_handshake_data(extend2_cell_body_get_create2(e)), nullptr);
  extend2_cell_body_free(e);

  const bytes wire = typical_extend2();
  expect_wire_form<extend2_cell_body_t>(extend2_codec, wire, [](const extend2_cell_body_t *b) {
    ASSERT_EQ(extend2_cell_body_getlen_ls(b), 3u);
    EXPECT_EQ(link_specifier_get_un_ipv4_addr(extend2_cell_body_getconst_ls(b, 0)), 0xc000020au);
    EXPECT_EQ(create2_cell_body_getlen_handshake_data(extend2_cell_body_getconst_create2(b)),
              84u);
  });

  // Built by hand, as a relay extending a circuit would.
  e = extend2_cell_body_new();
  ASSERT_EQ(extend2_cell_body_add_ls(e, ipv4_specifier(0xc000020a, 9001)), 0);
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 2);
  // The temporary from filled lives until the end of this statement, so its data pointer is valid
  // during the copy but must not be kept.
  memcpy(link_specifier_getarray_un_legacy_id(ls), filled(20, 0x40).data(), 20);
  ASSERT_EQ(extend2_cell_body_add_ls(e, ls), 0);
  // The previous record now belongs to e, so the variable can be reused without freeing it.
  ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 3);
  memcpy(link_specifier_getarray_un_ed25519_id(ls), filled(32, 0x90).data(), 32);
  ASSERT_EQ(extend2_cell_body_add_ls(e, ls), 0);
  extend2_cell_body_set_n_specifiers(e, 3);
  create2_cell_body_t *c = create2_cell_body_new();
  create2_cell_body_set_handshake_type(c, 2);
  create2_cell_body_set_handshake_len(c, 84);
  ASSERT_EQ(create2_cell_body_setlen_handshake_data(c, 84), 0);
  memcpy(create2_cell_body_getarray_handshake_data(c), filled(84, 0x01).data(), 84);
  // A new body has no CREATE2 part, and the check fails on that although the specifiers are
  // complete.
  EXPECT_STREQ(extend2_cell_body_check(e), "Object was NULL");
  ASSERT_EQ(extend2_cell_body_set_create2(e, c), 0);
  ASSERT_EQ(extend2_cell_body_set_create2(e, c), 0);  // the same one: nothing freed
  expect_encodes_to(extend2_codec, const_cast<const extend2_cell_body_t *>(e), wire);
  extend2_cell_body_free(e);
}

TEST(Extend2CellBody, Faults)
{
  // A malformed second specifier is invalid; a CREATE2 part announcing more
  // than remains is truncated.
  expect_parse_fails(extend2_codec,
                     cat({hex("02 00 06 7f 00 00 01 23 29 03 1f"), filled(31, 0),
                          hex("00 02 00 00")}),
                     -1);
  // The header announces 0x54 = 84 bytes but 83 follow.
  expect_parse_fails(extend2_codec, cat({hex("00 00 02 00 54"), filled(83, 0)}), -2);

  uint8_t out[600];
  extend2_cell_body_t *e = extend2_cell_body_new();
  EXPECT_STREQ(extend2_cell_body_check(e), "Object was NULL");
  EXPECT_EQ(extend2_cell_body_encode(out, sizeof(out), e), -1);
  extend2_cell_body_set_create2(e, create2_cell_body_new());
  EXPECT_EQ(extend2_cell_body_encode(out, sizeof(out), e), 5);

  // Faults inside the nested part surface through the outer check, so a caller need not check the
  // parts one by one.
  create2_cell_body_set_handshake_len(extend2_cell_body_get_create2(e), 3);
  EXPECT_STREQ(extend2_cell_body_check(e), "Length mismatch for handshake_data");
  create2_cell_body_set_handshake_len(extend2_cell_body_get_create2(e), 0);
  ASSERT_EQ(extend2_cell_body_add_ls(e, ipv4_specifier(1, 2)), 0);
  EXPECT_STREQ(extend2_cell_body_check(e), "Length mismatch for ls");
  extend2_cell_body_set_n_specifiers(e, 1);
  link_specifier_t *ls = extend2_cell_body_get_ls(e, 0);
  // A size that cannot be allocated marks the specifier itself as failed. The error is therefore
  // cleared on ls, not on e.
  link_specifier_setlen_un_unrecognized(ls, SIZE_MAX);
  EXPECT_STREQ(extend2_cell_body_check(e), "A set function failed on this object");
  link_specifier_clear_errors(ls);
  // set0_ls swaps the pointer without freeing the old record, which keeps ls usable for the set_ls
  // below. With set_ls here, the old specifier would be released.
  ASSERT_EQ(extend2_cell_body_set0_ls(e, 0, nullptr), 0);
  EXPECT_STREQ(extend2_cell_body_check(e), "Object was NULL");
  ASSERT_EQ(extend2_cell_body_set_ls(e, 0, ls), 0);
  // 1 count byte, 8 for the specifier and 4 for the empty CREATE2 part.
  EXPECT_EQ(extend2_cell_body_encode(out, sizeof(out), e), 13);
  extend2_cell_body_free(e);
}

}  // namespace
