/*
 * Checks the codecs of the INTRODUCE1 cell, its acknowledgement and the section carried encrypted.
 * The cell and the section end in a tail with no length field that takes whatever input is left,
 * so expect_wire_form, which appends bytes it expects to be ignored, can't be used on them;
 * expect_whole_input takes its place. The acknowledgement has a definite end and uses the ordinary
 * check. Objects are built through the setters, where each count or length has to be set along
 * with its data.
 */
#include "quendle/hs/cell_introduce1.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<qdl_cell_introduce1_t> intro1_codec{
    qdl_cell_introduce1_parse, qdl_cell_introduce1_encode, qdl_cell_introduce1_encoded_len,
    qdl_cell_introduce1_free_};
const codec<qdl_cell_introduce_ack_t> ack_codec{
    qdl_cell_introduce_ack_parse, qdl_cell_introduce_ack_encode,
    qdl_cell_introduce_ack_encoded_len, qdl_cell_introduce_ack_free_};
const codec<qdl_cell_introduce_encrypted_t> section_codec{
    qdl_cell_introduce_encrypted_parse, qdl_cell_introduce_encrypted_encode,
    qdl_cell_introduce_encrypted_encoded_len, qdl_cell_introduce_encrypted_free_};

// Records that run to the end of their input: parse takes it all and
// re-encodes it; every shorter prefix is truncated until the fixed part is
// complete, from where the tail simply gets shorter.
template <class T>
void expect_whole_input(const codec<T> &c, const bytes &wire, size_t fixed_part)
{
  T *obj = nullptr;
  ASSERT_EQ(parse_copy(c, &obj, wire, wire.size()), ssize_t(wire.size()));
  expect_encodes_to(c, const_cast<const T *>(obj), wire);
  c.free(obj);
  for (size_t n = 0; n < wire.size(); ++n) {
    // obj still holds the pointer just freed, so the null check below shows that a failed parse
    // overwrites it. A successful one must be freed before the next round.
    ssize_t r = parse_copy(c, &obj, wire, n);
    if (n < fixed_part) {
      ASSERT_EQ(r, -2) << n;
      ASSERT_EQ(obj, nullptr);
    } else {
      ASSERT_EQ(r, ssize_t(n)) << n;
      c.free(obj);
    }
  }
}

TEST(Introduce1, ClientCell)
{
  const bytes key = filled(32, 0x20), enc = filled(120, 0x01);
  // 20 zero bytes of legacy id, 3 of key type and length, 32 of key and 1 for the empty extension
  // list make the fixed 56; the 120 encrypted bytes follow.
  const bytes wire = cat({bytes(20, 0), hex("02 00 20"), key, hex("00"), enc});

  qdl_cell_introduce1_t *c = qdl_cell_introduce1_new();
  // The id is a fixed array that a new cell holds as zeros, so the test does not write it.
  EXPECT_EQ(qdl_cell_introduce1_getlen_legacy_key_id(c), 20u);
  ASSERT_EQ(qdl_cell_introduce1_set_auth_key_type(c, HS_INTRO_AUTH_KEY_TYPE_ED25519), 0);
  qdl_cell_introduce1_set_auth_key_len(c, 32);
  ASSERT_EQ(qdl_cell_introduce1_setlen_auth_key(c, 32), 0);
  memcpy(qdl_cell_introduce1_getarray_auth_key(c), key.data(), 32);
  qdl_cell_introduce1_set_extensions(c, qdl_cell_extension_new());
  // This size appears nowhere on the wire; it shows only in the total length.
  ASSERT_EQ(qdl_cell_introduce1_setlen_encrypted(c, enc.size()), 0);
  memcpy(qdl_cell_introduce1_getarray_encrypted(c), enc.data(), enc.size());
  expect_encodes_to(intro1_codec, const_cast<const qdl_cell_introduce1_t *>(c), wire);
  qdl_cell_introduce1_free(c);

  expect_whole_input(intro1_codec, wire, 56);
  qdl_cell_introduce1_t *p = nullptr;
  // An input that stops right after the fixed part is valid and has an empty encrypted tail.
  ASSERT_EQ(qdl_cell_introduce1_parse(&p, wire.data(), 56), 56);
  EXPECT_EQ(qdl_cell_introduce1_getlen_encrypted(p), 0u);
  EXPECT_EQ(qdl_cell_introduce1_getconstarray_auth_key(p)[31], key[31]);
  qdl_cell_introduce1_free(p);
}

TEST(Introduce1, BadInput)
{
  // 19 bytes end inside the legacy id, and 20 end just before the key type.
  expect_parse_fails(intro1_codec, bytes(19, 0), -2);
  expect_parse_fails(intro1_codec, bytes(20, 0), -2);
  expect_parse_fails(intro1_codec, cat({bytes(20, 0), hex("03")}), -1);
  // The list announces one extension, but the input ends after its type byte, before the length.
  expect_parse_fails(intro1_codec, cat({bytes(20, 0), hex("02 00 02 aa bb 01 00")}), -2);

  qdl_cell_introduce1_t *c = qdl_cell_introduce1_new();
  EXPECT_STREQ(qdl_cell_introduce1_check(c), "Object was NULL");
  // The missing list is supplied first, so that the key length of 1 with no key is what check
  // finds next.
  qdl_cell_introduce1_set_extensions(c, qdl_cell_extension_new());
  qdl_cell_introduce1_set_auth_key_len(c, 1);
  EXPECT_STREQ(qdl_cell_introduce1_check(c), "Length mismatch for auth_key");
  qdl_cell_introduce1_free(c);
}

TEST(IntroduceAck, Statuses)
{
  for (uint16_t status = 0; status <= 3; ++status) {
    qdl_cell_introduce_ack_t *a = qdl_cell_introduce_ack_new();
    ASSERT_EQ(qdl_cell_introduce_ack_set_status(a, status), 0);
    qdl_cell_introduce_ack_set_extensions(a, qdl_cell_extension_new());
    const bytes wire = {0, uint8_t(status), 0};
    expect_encodes_to(ack_codec, const_cast<const qdl_cell_introduce_ack_t *>(a), wire);
    qdl_cell_introduce_ack_free(a);
    // The lambda captures status by reference, which is fine because it runs before
    // expect_wire_form returns.
    expect_wire_form<qdl_cell_introduce_ack_t>(ack_codec, wire, [&](const auto *p) {
      EXPECT_EQ(qdl_cell_introduce_ack_get_status(p), status);
    });
  }
  expect_parse_fails(ack_codec, hex("00 04 00"), -1);
  // 01 00 is status 256: the high byte counts too. The extension list is absent, but the status is
  // refused before that matters, so the result is -1 and not -2.
  expect_parse_fails(ack_codec, hex("01 00"), -1);

  qdl_cell_introduce_ack_t *a = qdl_cell_introduce_ack_new();
  qdl_cell_introduce_ack_set_extensions(a, qdl_cell_extension_new());
  // After the refusal the status is still the 0 of a new acknowledgement.
  EXPECT_EQ(qdl_cell_introduce_ack_set_status(a, 4), -1);
  EXPECT_EQ(qdl_cell_introduce_ack_get_status(a), 0);
  EXPECT_STREQ(qdl_cell_introduce_ack_check(a), "A set function failed on this object");
  qdl_cell_introduce_ack_free(a);
}

// Encodes as 00 06 7f 00 00 01 23 29: type, length, address and port 9001 = 0x2329. The length is
// not set here, so encode has to work out the 6. The caller owns the result until it is added to a
// section.
link_specifier_t *ipv4_specifier()
{
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 0);
  link_specifier_set_un_ipv4_addr(ls, 0x7f000001);
  link_specifier_set_un_ipv4_port(ls, 9001);
  return ls;
}

TEST(IntroduceEncrypted, SectionWithPadding)
{
  const bytes cookie = filled(20, 0x61), onion_key = filled(32, 0x90);
  // No padding, the smallest amount and a longer run; the section is 87 bytes without it.
  for (size_t pad : {0, 1, 200}) {
    SCOPED_TRACE(pad);
    const bytes wire = cat({cookie, hex("00 01 00 20"), onion_key, hex("02"),
                            hex("00 06 7f 00 00 01 23 29"), hex("02 14"), filled(20, 0x40),
                            bytes(pad, 0)});
    qdl_cell_introduce_encrypted_t *s = qdl_cell_introduce_encrypted_new();
    // The key type is never set below, so the 01 on the wire comes from the value a new section
    // starts with.
    EXPECT_EQ(qdl_cell_introduce_encrypted_get_onion_key_type(s), HS_CELL_ONION_KEY_TYPE_NTOR);
    memcpy(qdl_cell_introduce_encrypted_getarray_rend_cookie(s), cookie.data(), 20);
    qdl_cell_introduce_encrypted_set_extensions(s, qdl_cell_extension_new());
    qdl_cell_introduce_encrypted_set_onion_key_len(s, 32);
    ASSERT_EQ(qdl_cell_introduce_encrypted_setlen_onion_key(s, 32), 0);
    memcpy(qdl_cell_introduce_encrypted_getarray_onion_key(s), onion_key.data(), 32);
    ASSERT_EQ(qdl_cell_introduce_encrypted_add_nspecs(s, ipv4_specifier()), 0);
    link_specifier_t *id = link_specifier_new();
    link_specifier_set_ls_type(id, 2);
    // The id starts at offset 67: 20 of cookie, 4 up to the key, 32 of key, 1 for the count, 8 for
    // the first specifier and 2 for this one's type and length.
    memcpy(link_specifier_getarray_un_legacy_id(id), wire.data() + 67, 20);
    ASSERT_EQ(qdl_cell_introduce_encrypted_add_nspecs(s, id), 0);
    // Two specifiers are in the list, but adding them left the count at 0.
    EXPECT_STREQ(qdl_cell_introduce_encrypted_check(s), "Length mismatch for nspecs");
    qdl_cell_introduce_encrypted_set_nspec(s, 2);
    ASSERT_EQ(qdl_cell_introduce_encrypted_setlen_pad(s, pad), 0);
    expect_encodes_to(section_codec, const_cast<const qdl_cell_introduce_encrypted_t *>(s),
                      wire);
    qdl_cell_introduce_encrypted_free(s);

    // The padding is the tail, so the fixed part is 87 whatever pad is. With pad 0 every shorter
    // prefix must give -2.
    expect_whole_input(section_codec, wire, wire.size() - pad);
    qdl_cell_introduce_encrypted_t *p = nullptr;
    ASSERT_EQ(qdl_cell_introduce_encrypted_parse(&p, wire.data(), wire.size()),
              ssize_t(wire.size()));
    EXPECT_EQ(qdl_cell_introduce_encrypted_getlen_pad(p), pad);
    ASSERT_EQ(qdl_cell_introduce_encrypted_get_nspec(p), 2);
    EXPECT_EQ(link_specifier_get_un_ipv4_port(qdl_cell_introduce_encrypted_get_nspecs(p, 0)),
              9001);
    qdl_cell_introduce_encrypted_free(p);
  }
}

TEST(IntroduceEncrypted, BadInput)
{
  // A zero cookie and an empty extension list; the next byte is the onion key type, and 02 is not
  // accepted there.
  const bytes head = cat({bytes(20, 0), hex("00")});
  expect_parse_fails(section_codec, cat({head, hex("02 00 00 00")}), -1);
  // Ends right after the onion key.
  expect_parse_fails(section_codec, cat({head, hex("01 00 02 aa bb")}), -2);
  // Ends inside the second link specifier; a bad length inside one is -1.
  expect_parse_fails(section_codec,
                     cat({head, hex("01 00 00 02  00 06 7f 00 00 01 00 50  02 14 00")}), -2);
  // An IPv4 specifier takes 4 bytes of address and 2 of port, so a length of 5 is refused.
  expect_parse_fails(section_codec, cat({head, hex("01 00 00 01  00 05 7f 00 00 01 00")}), -1);

  qdl_cell_introduce_encrypted_t *s = qdl_cell_introduce_encrypted_new();
  EXPECT_STREQ(qdl_cell_introduce_encrypted_check(s), "Object was NULL");
  qdl_cell_introduce_encrypted_set_extensions(s, qdl_cell_extension_new());
  // With the list in place an otherwise new section is valid: no key with length 0 and no
  // specifiers with count 0.
  EXPECT_EQ(qdl_cell_introduce_encrypted_check(s), nullptr);
  EXPECT_EQ(qdl_cell_introduce_encrypted_set_onion_key_type(s, 2), -1);
  EXPECT_STREQ(qdl_cell_introduce_encrypted_check(s), "A set function failed on this object");
  // Cleared so that the next message can come only from the key length.
  qdl_cell_introduce_encrypted_clear_errors(s);
  qdl_cell_introduce_encrypted_set_onion_key_len(s, 1);
  EXPECT_STREQ(qdl_cell_introduce_encrypted_check(s), "Length mismatch for onion_key");
  qdl_cell_introduce_encrypted_set_onion_key_len(s, 0);
  // A bad link specifier is reported as its own check says.
  link_specifier_t *ls = ipv4_specifier();
  link_specifier_setlen_un_unrecognized(ls, 1);
  // Sets the error mark directly on the specifier, to see it reported through the section that
  // holds it.
  ls->quendle_error_code_ = 1;
  ASSERT_EQ(qdl_cell_introduce_encrypted_add_nspecs(s, ls), 0);
  // The count must match, or the mismatch could be reported in place of the specifier's own error.
  qdl_cell_introduce_encrypted_set_nspec(s, 1);
  EXPECT_STREQ(qdl_cell_introduce_encrypted_check(s), "A set function failed on this object");
  ASSERT_EQ(qdl_cell_introduce_encrypted_setlen_nspecs(s, 0), 0);  // frees it
  // Shrinking the list does not lower the count, so it is set back to 0 by hand.
  qdl_cell_introduce_encrypted_set_nspec(s, 0);
  EXPECT_EQ(qdl_cell_introduce_encrypted_check(s), nullptr);
  qdl_cell_introduce_encrypted_free(s);
}

}  // namespace
