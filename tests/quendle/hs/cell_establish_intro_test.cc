/*
 * Checks the codecs of the two cells, the request with key, MAC and signature and the reply that
 * is just an extension list. make_cell builds a request through the setters, and the tests compare
 * it with wire bytes put together by hand. A parsed request also carries pointers into the buffer
 * it was read from, so that buffer must outlive their use. The message test breaks one length at a
 * time, restoring the earlier one before going on.
 */
#include "quendle/hs/cell_establish_intro.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<qdl_cell_establish_intro_t> establish_codec{
    qdl_cell_establish_intro_parse, qdl_cell_establish_intro_encode,
    qdl_cell_establish_intro_encoded_len, qdl_cell_establish_intro_free_};
const codec<qdl_cell_intro_established_t> established_codec{
    qdl_cell_intro_established_parse, qdl_cell_intro_established_encode,
    qdl_cell_intro_established_encoded_len, qdl_cell_intro_established_free_};

// What a service sends: type 2, a 32-byte key, no extensions, a 64-byte
// signature.
qdl_cell_establish_intro_t *make_cell(const bytes &key, const bytes &mac, const bytes &sig)
{
  qdl_cell_establish_intro_t *c = qdl_cell_establish_intro_new();
  EXPECT_EQ(qdl_cell_establish_intro_set_auth_key_type(c, HS_INTRO_AUTH_KEY_TYPE_ED25519), 0);
  qdl_cell_establish_intro_set_auth_key_len(c, uint16_t(key.size()));
  EXPECT_EQ(qdl_cell_establish_intro_setlen_auth_key(c, key.size()), 0);
  memcpy(qdl_cell_establish_intro_getarray_auth_key(c), key.data(), key.size());
  // A new cell has no extension list, and check reports "Object was NULL" until one is set, even
  // if it is empty. The cell then owns it.
  qdl_cell_establish_intro_set_extensions(c, qdl_cell_extension_new());
  // The MAC has a fixed size and no length field, so there is no setlen call; mac must hold at
  // least 32 bytes.
  EXPECT_EQ(qdl_cell_establish_intro_getlen_handshake_mac(c), 32u);
  memcpy(qdl_cell_establish_intro_getarray_handshake_mac(c), mac.data(), 32);
  qdl_cell_establish_intro_set_sig_len(c, uint16_t(sig.size()));
  EXPECT_EQ(qdl_cell_establish_intro_setlen_sig(c, sig.size()), 0);
  memcpy(qdl_cell_establish_intro_getarray_sig(c), sig.data(), sig.size());
  return c;
}

TEST(EstablishIntro, ServiceCellAndItsSpans)
{
  const bytes key = filled(32, 0x10), mac = filled(32, 0x80), sig = filled(64, 0xc0);
  // 3 bytes of type and key length, 32 of key, 1 for the empty extension list, 32 of MAC, 2 of
  // signature length and 64 of signature make 134.
  const bytes wire = cat({hex("02 00 20"), key, hex("00"), mac, hex("00 40"), sig});
  ASSERT_EQ(wire.size(), 134u);

  qdl_cell_establish_intro_t *c = make_cell(key, mac, sig);
  // The markers are set by parsing, so a cell built by hand has none.
  EXPECT_EQ(qdl_cell_establish_intro_get_start_cell(c), nullptr);
  expect_encodes_to(establish_codec, const_cast<const qdl_cell_establish_intro_t *>(c), wire);
  qdl_cell_establish_intro_free(c);
  expect_wire_form(establish_codec, wire);

  // The markers point into the received bytes, trailing bytes left alone.
  bytes longer = cat({wire, hex("00 00 00")});
  qdl_cell_establish_intro_t *p = nullptr;
  // Parsed straight from longer, not through parse_copy, whose buffer is gone on return and would
  // leave the markers dangling.
  ASSERT_EQ(qdl_cell_establish_intro_parse(&p, longer.data(), longer.size()), 134);
  EXPECT_EQ(qdl_cell_establish_intro_get_start_cell(p), longer.data());
  // The MAC's span ends before the MAC itself: 3 + 32 + 1 = 36.
  EXPECT_EQ(qdl_cell_establish_intro_get_end_mac_fields(p) - longer.data(), 36);
  // The signature's span takes in the 32-byte MAC, 36 + 32 = 68, and stops before the signature
  // length.
  EXPECT_EQ(qdl_cell_establish_intro_get_end_sig_fields(p) - longer.data(), 68);
  EXPECT_EQ(qdl_cell_establish_intro_get_auth_key_len(p), 32);
  EXPECT_EQ(bytes(p->handshake_mac, p->handshake_mac + 32), mac);
  EXPECT_EQ(qdl_cell_establish_intro_getconst_sig(p, 63), sig[63]);
  qdl_cell_establish_intro_free(p);

  // Other key types and an extension inside shift the spans.
  expect_wire_form(establish_codec,
                   cat({hex("00 00 03 aa bb cc 01 05 01 ee"), mac, hex("00 00")}));
}

TEST(EstablishIntro, BadInput)
{
  const bytes full = cat({hex("02 00 20"), filled(32, 0), hex("00"), filled(32, 0), hex("00 40"),
                          filled(64, 0)});
  bytes type3 = full;
  type3[0] = 3;
  expect_parse_fails(establish_codec, type3, -1);
  // The type is checked as soon as it is read, so a lone bad byte gives -1, while a lone good one
  // gives -2 for the missing rest.
  expect_parse_fails(establish_codec, hex("03"), -1);
  expect_parse_fails(establish_codec, hex("02"), -2);
  // One byte into the MAC.
  expect_parse_fails(establish_codec, bytes(full.begin(), full.begin() + 37), -2);
}

TEST(EstablishIntro, CheckMessages)
{
  // The key is one byte short of the length set on the next line, while everything else agrees.
  qdl_cell_establish_intro_t *c = make_cell(filled(31, 0), filled(32, 0), filled(64, 0));
  qdl_cell_establish_intro_set_auth_key_len(c, 32);
  EXPECT_STREQ(qdl_cell_establish_intro_check(c), "Length mismatch for auth_key");
  // Far more room than the cell needs, so the -1 is due to the failed check and not to lack of
  // space.
  uint8_t out[200];
  EXPECT_EQ(qdl_cell_establish_intro_encode(out, sizeof(out), c), -1);
  // The key length has to match again before the signature's mismatch can show.
  qdl_cell_establish_intro_set_auth_key_len(c, 31);
  qdl_cell_establish_intro_set_sig_len(c, 63);
  EXPECT_STREQ(qdl_cell_establish_intro_check(c), "Length mismatch for sig");
  qdl_cell_establish_intro_set_sig_len(c, 64);
  EXPECT_EQ(qdl_cell_establish_intro_check(c), nullptr);

  // The refused type leaves the earlier 2 in place but marks the cell until the errors are
  // cleared.
  EXPECT_EQ(qdl_cell_establish_intro_set_auth_key_type(c, 3), -1);
  EXPECT_EQ(qdl_cell_establish_intro_get_auth_key_type(c), 2);
  EXPECT_STREQ(qdl_cell_establish_intro_check(c), "A set function failed on this object");
  EXPECT_NE(qdl_cell_establish_intro_clear_errors(c), 0);
  qdl_cell_establish_intro_free(c);

  qdl_cell_establish_intro_t *bare = qdl_cell_establish_intro_new();
  EXPECT_STREQ(qdl_cell_establish_intro_check(bare), "Object was NULL");
  qdl_cell_establish_intro_free(bare);
}

TEST(IntroEstablished, WireForms)
{
  qdl_cell_intro_established_t *c = qdl_cell_intro_established_new();
  EXPECT_STREQ(qdl_cell_intro_established_check(c), "Object was NULL");
  qdl_cell_intro_established_set_extensions(c, qdl_cell_extension_new());
  expect_encodes_to(established_codec, const_cast<const qdl_cell_intro_established_t *>(c),
                    hex("00"));
  qdl_cell_intro_established_free(c);
  expect_wire_form(established_codec, hex("00"));
  // One extension of type 2 with the one-byte body 09.
  expect_wire_form(established_codec, hex("01 02 01 09"));
  expect_parse_fails(established_codec, hex(""), -2);
}

}  // namespace
