/*
 * Builds link handshake messages through their setters, compares the encoding with bytes written
 * out by hand, and parses those bytes back. Stored counts and lengths are separate from the arrays
 * they describe, so the tests set both and look for a mismatch message when they differ. The auth1
 * record also depends on a context whose is_ed value selects one of two layouts; auth1_codec binds
 * that context so that the shared helpers can treat the record like the others. Parsing returns
 * the number of bytes used, -2 for input that ends too early and -1 for a context it cannot work
 * with.
 */
#include "quendle/link_handshake.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<auth_challenge_cell_t> challenge_codec{
    auth_challenge_cell_parse, auth_challenge_cell_encode, auth_challenge_cell_encoded_len,
    auth_challenge_cell_free_};
const codec<certs_cell_t> certs_codec{certs_cell_parse, certs_cell_encode,
                                      certs_cell_encoded_len, certs_cell_free_};
const codec<rsa_ed_crosscert_t> crosscert_codec{rsa_ed_crosscert_parse, rsa_ed_crosscert_encode,
                                                rsa_ed_crosscert_encoded_len,
                                                rsa_ed_crosscert_free_};

// The lambdas capture the pointer, not a copy of the context. A codec therefore follows later
// changes to is_ed and must not be used once the context is freed. Freeing a record needs no
// context, so auth1_free_ goes in as it is.
codec<auth1_t> auth1_codec(const auth_ctx_t *ctx)
{
  return {[ctx](auth1_t **out, const uint8_t *in, size_t len) {
            return auth1_parse(out, in, len, ctx);
          },
          [ctx](uint8_t *out, size_t avail, const auth1_t *obj) {
            return auth1_encode(out, avail, obj, ctx);
          },
          [ctx](const auth1_t *obj) { return auth1_encoded_len(obj, ctx); }, auth1_free_};
}

TEST(AuthChallengeCell, TwoMethods)
{
  const bytes challenge = filled(32, 0x40);
  const bytes wire = cat({challenge, hex("00 02 00 01 00 03")});

  auth_challenge_cell_t *c = auth_challenge_cell_new();
  memcpy(auth_challenge_cell_getarray_challenge(c), challenge.data(), 32);
  ASSERT_EQ(auth_challenge_cell_add_methods(c, 1), 0);
  ASSERT_EQ(auth_challenge_cell_add_methods(c, 3), 0);
  // add_methods grows the array but leaves n_methods alone, so the check fails until the count is
  // set to 2.
  EXPECT_STREQ(auth_challenge_cell_check(c), "Length mismatch for methods");
  ASSERT_EQ(auth_challenge_cell_set_n_methods(c, 2), 0);
  expect_encodes_to(challenge_codec, const_cast<const auth_challenge_cell_t *>(c), wire);
  auth_challenge_cell_free(c);

  expect_wire_form<auth_challenge_cell_t>(challenge_codec, wire, [&](auto *p) {
    EXPECT_EQ(bytes(p->challenge, p->challenge + 32), challenge);
    EXPECT_EQ(auth_challenge_cell_get_n_methods(p), 2);
    ASSERT_EQ(auth_challenge_cell_getlen_methods(p), 2u);
    EXPECT_EQ(auth_challenge_cell_getconst_methods(p, 0), 1);
    EXPECT_EQ(auth_challenge_cell_getconst_methods(p, 1), 3);
  });
  // A challenge with no methods is valid: 32 bytes and a count of zero.
  expect_wire_form(challenge_codec, cat({challenge, hex("00 00")}));
}

TEST(AuthChallengeCell, Limits)
{
  // One method needs two bytes and only one is there.
  expect_parse_fails(challenge_codec, cat({filled(32, 0), hex("00 01 00")}), -2);
  // A count the input cannot hold is truncation, whatever its size.
  expect_parse_fails(challenge_codec, cat({filled(32, 0), hex("ff ff 00 01")}), -2);

  auth_challenge_cell_t *c = auth_challenge_cell_new();
  // 65535 is the largest number a 16-bit count can state. Growing past it is refused by both add
  // and setlen, and the array keeps its length.
  ASSERT_EQ(auth_challenge_cell_setlen_methods(c, 65535), 0);
  EXPECT_EQ(auth_challenge_cell_add_methods(c, 1), -1);
  EXPECT_EQ(auth_challenge_cell_getlen_methods(c), 65535u);
  EXPECT_EQ(auth_challenge_cell_setlen_methods(c, 65536), -1);
  // The result is nonzero because the refused calls marked the object. The mark has to go before
  // the length is asked for below.
  EXPECT_NE(auth_challenge_cell_clear_errors(c), 0);
  ASSERT_EQ(auth_challenge_cell_set_n_methods(c, 65535), 0);
  // Two bytes for each method follow the 32-byte challenge and the 2-byte count: 34 + 131070 =
  // 131104.
  EXPECT_EQ(auth_challenge_cell_encoded_len(c), 34 + 2 * 65535);
  auth_challenge_cell_free(c);
}

// Returns an entry whose cert_len agrees with its body. The caller owns it until add_certs or
// set_certs hands it to a cell, which frees it from then on. The length is cast to 16 bits, so
// bodies must stay within 65535 bytes.
certs_cell_cert_t *make_cert(uint8_t type, const bytes &body)
{
  certs_cell_cert_t *e = certs_cell_cert_new();
  certs_cell_cert_set_cert_type(e, type);
  certs_cell_cert_set_cert_len(e, uint16_t(body.size()));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles only
  // in a void function.
  EXPECT_EQ(certs_cell_cert_setlen_body(e, body.size()), 0);
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of zero.
  if (!body.empty())
    memcpy(certs_cell_cert_getarray_body(e), body.data(), body.size());
  return e;
}

TEST(CertsCell, WireForms)
{
  expect_wire_form(certs_codec, hex("00"));

  // The count comes first, then for each entry a type byte, a two-byte length and the body. The
  // 256-byte body shows the byte order of the length: 01 00, high byte first.
  const bytes wire = cat({hex("03"), hex("01 00 05"), filled(5, 0xa0), hex("07 00 00"),
                          hex("04 01 00"), filled(256, 0)});
  certs_cell_t *c = certs_cell_new();
  ASSERT_EQ(certs_cell_add_certs(c, make_cert(1, filled(5, 0xa0))), 0);
  ASSERT_EQ(certs_cell_add_certs(c, make_cert(7, {})), 0);
  ASSERT_EQ(certs_cell_add_certs(c, make_cert(4, filled(256, 0))), 0);
  certs_cell_set_n_certs(c, 3);
  expect_encodes_to(certs_codec, const_cast<const certs_cell_t *>(c), wire);
  certs_cell_free(c);

  expect_wire_form<certs_cell_t>(certs_codec, wire, [](const certs_cell_t *p) {
    ASSERT_EQ(certs_cell_getlen_certs(p), 3u);
    const certs_cell_cert_t *e = certs_cell_getconst_certs(p, 0);
    EXPECT_EQ(certs_cell_cert_get_cert_type(e), 1);
    EXPECT_EQ(certs_cell_cert_get_cert_len(e), 5);
    EXPECT_EQ(certs_cell_cert_getconst_body(e, 4), 0xa4);
    EXPECT_EQ(certs_cell_cert_getlen_body(certs_cell_getconst_certs(p, 1)), 0u);
    EXPECT_EQ(certs_cell_cert_getlen_body(certs_cell_getconst_certs(p, 2)), 256u);
  });
}

TEST(CertsCell, CheckMessages)
{
  uint8_t out[64];
  certs_cell_t *c = certs_cell_new();
  // The cell stores this pointer itself, so bad can still be checked after it is added. It dangles
  // once the entry is replaced below.
  certs_cell_cert_t *bad = make_cert(1, filled(4, 0));
  // The entry announces five bytes but holds four. The cell's check passes on the message of its
  // entry, and encoding fails with -1.
  certs_cell_cert_set_cert_len(bad, 5);
  ASSERT_EQ(certs_cell_add_certs(c, bad), 0);
  certs_cell_set_n_certs(c, 1);
  EXPECT_STREQ(certs_cell_cert_check(bad), "Length mismatch for body");
  EXPECT_STREQ(certs_cell_check(c), "Length mismatch for body");
  EXPECT_EQ(certs_cell_encoded_len(c), -1);
  EXPECT_EQ(certs_cell_encode(out, sizeof(out), c), -1);

  // Replacing the entry frees the old one.
  ASSERT_EQ(certs_cell_set_certs(c, 0, make_cert(2, {})), 0);
  EXPECT_EQ(certs_cell_check(c), nullptr);
  EXPECT_EQ(certs_cell_cert_set_cert_len(certs_cell_get_certs(c, 0), 0), 0);
  // 70000 is more than a 16-bit length can state, so the call is refused and marks the entry. The
  // cell reports that mark as its own failure, and clearing the entry alone is enough to remove
  // it.
  certs_cell_cert_setlen_body(certs_cell_get_certs(c, 0), 70000);
  EXPECT_STREQ(certs_cell_check(c), "A set function failed on this object");
  certs_cell_cert_clear_errors(certs_cell_get_certs(c, 0));

  certs_cell_set_n_certs(c, 2);
  EXPECT_STREQ(certs_cell_check(c), "Length mismatch for certs");
  certs_cell_set_n_certs(c, 1);
  // One count byte and an entry of type, two length bytes and no body make 4.
  EXPECT_EQ(certs_cell_encode(out, sizeof(out), c), 4);

  // Unlike set_certs, set0_certs does not free the entry it replaces. The pointer is kept here so
  // that the test can free it afterwards.
  certs_cell_cert_t *held = certs_cell_get_certs(c, 0);
  ASSERT_EQ(certs_cell_set0_certs(c, 0, nullptr), 0);
  EXPECT_STREQ(certs_cell_check(c), "Object was NULL");
  certs_cell_cert_free(held);

  // Shrinking frees the entries cut off; the sanitizer build sees a leak
  // or a double free here.
  ASSERT_EQ(certs_cell_setlen_certs(c, 0), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(certs_cell_add_certs(c, make_cert(uint8_t(i), filled(3, 0))), 0);
  ASSERT_EQ(certs_cell_setlen_certs(c, 1), 0);
  EXPECT_EQ(certs_cell_getlen_certs(c), 1u);
  certs_cell_free(c);
}

TEST(CertsCell, EntryCutShort)
{
  // Two entries announced; the second's body is one byte short.
  expect_parse_fails(certs_codec, hex("02 01 00 01 aa 02 00 03 bb cc"), -2);
  // The first entry is complete, but the second is missing from its type byte on.
  expect_parse_fails(certs_codec, hex("02 01 00 01 aa"), -2);
}

TEST(RsaEdCrosscert, WireForms)
{
  // 255 is the longest signature the one-byte sig_len can describe.
  for (size_t sig_len : {0, 128, 255}) {
    SCOPED_TRACE(sig_len);
    const bytes wire =
        cat({filled(32, 1), hex("00 07 a1 b2"), bytes{uint8_t(sig_len)}, filled(sig_len, 9)});
    rsa_ed_crosscert_t *x = rsa_ed_crosscert_new();
    memcpy(rsa_ed_crosscert_getarray_ed_key(x), wire.data(), 32);
    rsa_ed_crosscert_set_expiration(x, 0x0007a1b2);
    ASSERT_EQ(rsa_ed_crosscert_setlen_sig(x, sig_len), 0);
    if (sig_len)
      memcpy(rsa_ed_crosscert_getarray_sig(x), wire.data() + 37, sig_len);
    rsa_ed_crosscert_set_sig_len(x, uint8_t(sig_len));
    // Parsing sets this pointer into its input. A record built by hand has no input, so it stays
    // null.
    EXPECT_EQ(rsa_ed_crosscert_get_end_of_signed(x), nullptr);
    expect_encodes_to(crosscert_codec, const_cast<const rsa_ed_crosscert_t *>(x), wire);
    rsa_ed_crosscert_free(x);
    expect_wire_form(crosscert_codec, wire);

    rsa_ed_crosscert_t *p = nullptr;
    // Called directly and not through parse_copy, because the pointer below is compared with the
    // start of wire itself.
    ASSERT_EQ(rsa_ed_crosscert_parse(&p, wire.data(), wire.size()), ssize_t(wire.size()));
    // The signed part is the 32-byte key and the 4-byte expiration. The length byte at offset 36
    // and the signature from 37 on lie outside it.
    EXPECT_EQ(rsa_ed_crosscert_get_end_of_signed(p) - wire.data(), 36);
    EXPECT_EQ(rsa_ed_crosscert_get_expiration(p), 0x0007a1b2u);
    EXPECT_EQ(rsa_ed_crosscert_get_sig_len(p), sig_len);
    rsa_ed_crosscert_free(p);
  }

  rsa_ed_crosscert_t *x = rsa_ed_crosscert_new();
  rsa_ed_crosscert_set_sig_len(x, 1);
  EXPECT_STREQ(rsa_ed_crosscert_check(x), "Length mismatch for sig");
  EXPECT_EQ(rsa_ed_crosscert_setlen_sig(x, 256), -1);
  rsa_ed_crosscert_free(x);
}

// Fills each 32-byte field with a value of its own, from 0x10 for cid to 0x80 for tlssecrets, so
// that a field at the wrong offset shows in the encoding. The two u1 fields are filled in both
// layouts; is_ed decides later whether they are written. The caller frees the record.
auth1_t *make_auth1(size_t sig_len)
{
  auth1_t *a = auth1_new();
  memcpy(auth1_getarray_type(a), "AUTH0003", 8);
  uint8_t *fields[] = {a->cid,  a->sid,  a->u1_cid_ed, a->u1_sid_ed,
                       a->slog, a->clog, a->scert,     a->tlssecrets};
  for (size_t i = 0; i < 8; ++i)
    memset(fields[i], int(0x10 * (i + 1)), 32);
  memset(auth1_getarray_rand(a), 0xee, 24);
  EXPECT_EQ(auth1_setlen_sig(a, sig_len), 0);
  if (sig_len)
    memset(auth1_getarray_sig(a), 0x5a, sig_len);
  return a;
}

TEST(Auth1, LayoutFollowsTheContext)
{
  auth_ctx_t *ctx = auth_ctx_new();
  EXPECT_EQ(auth_ctx_get_is_ed(ctx), 0);

  struct {
    uint8_t is_ed;
    size_t sig_len;
  } cases[] = {{0, 128}, {1, 64}, {1, 0}, {0, 0}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(testing::Message() << "is_ed " << int(tc.is_ed) << " sig " << tc.sig_len);
    auth_ctx_set_is_ed(ctx, tc.is_ed);
    const codec<auth1_t> c = auth1_codec(ctx);
    // The short layout has 8 type bytes, six fields of 32 and 24 random bytes: 8 + 192 + 24 = 224.
    // The two u1 fields add 64, which gives 288.
    const size_t fixed = tc.is_ed ? 288 : 224;

    auth1_t *a = make_auth1(tc.sig_len);
    bytes wire;
    ASSERT_EQ(auth1_encoded_len(a, ctx), ssize_t(fixed + tc.sig_len));
    wire.resize(fixed + tc.sig_len);
    ASSERT_EQ(auth1_encode(wire.data(), wire.size(), a, ctx), ssize_t(wire.size()));
    expect_encodes_to(c, const_cast<const auth1_t *>(a), wire);
    auth1_free(a);

    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 8), hex("41 55 54 48 30 30 30 33"));
    // Offset 72 is 8 + 32 + 32, just behind sid, where the two layouts part.
    EXPECT_EQ(wire[72], tc.is_ed ? 0x30 : 0x50);  // u1_cid_ed or slog
    EXPECT_EQ(wire[fixed - 25], 0x80);            // the last byte of tlssecrets
    EXPECT_EQ(wire[fixed - 24], 0xee);            // rand

    auth1_t *p = nullptr;
    ASSERT_EQ(auth1_parse(&p, wire.data(), wire.size(), ctx), ssize_t(wire.size()));
    // The fixed part ends before the 24 random bytes, while the signed part includes them. Both
    // pointers refer to the input and not to the record.
    EXPECT_EQ(auth1_get_end_of_fixed_part(p) - wire.data(), ssize_t(fixed - 24));
    EXPECT_EQ(auth1_get_end_of_signed(p) - wire.data(), ssize_t(fixed));
    EXPECT_EQ(auth1_getlen_sig(p), tc.sig_len);
    EXPECT_EQ(auth1_getconst_clog(p, 31), 0x60);
    bytes again;
    EXPECT_EQ(encode_into(c, const_cast<const auth1_t *>(p), wire.size(), &again),
              ssize_t(wire.size()));
    EXPECT_EQ(again, wire);
    auth1_free(p);

    // The signature runs to the end: every byte past the fixed part is
    // taken, and anything shorter than the fixed part is truncated.
    bytes longer = cat({wire, hex("01 02 03")});
    ASSERT_EQ(parse_copy(c, &p, longer, longer.size()), ssize_t(longer.size()));
    EXPECT_EQ(auth1_getlen_sig(p), tc.sig_len + 3);
    auth1_free(p);
    for (size_t n = 0; n < fixed; ++n)
      ASSERT_EQ(parse_copy(c, &p, wire, n), -2) << n;
  }
  auth_ctx_free(ctx);
}

TEST(Auth1, ContextFaults)
{
  auth1_t *a = make_auth1(16);
  uint8_t out[400];
  EXPECT_STREQ(auth1_check(a, nullptr), "Context was NULL");
  EXPECT_EQ(auth1_encoded_len(a, nullptr), -1);
  EXPECT_EQ(auth1_encode(out, sizeof(out), a, nullptr), -1);

  auth_ctx_t *ctx = auth_ctx_new();
  // The union has a case for 0 and one for 1. Any other tag makes check, encode and parse fail.
  auth_ctx_set_is_ed(ctx, 2);
  EXPECT_STREQ(auth1_check(a, ctx), "Bad tag for union");
  EXPECT_EQ(auth1_encode(out, sizeof(out), a, ctx), -1);

  bytes input(300, 0);
  // p starts out non-null so that the test can see a failed parse reset it to null. The old record
  // is not freed by that: a still owns it and is used again below.
  auth1_t *p = a;
  EXPECT_EQ(auth1_parse(&p, input.data(), input.size(), ctx), -1);
  EXPECT_EQ(p, nullptr);
  p = a;
  EXPECT_EQ(auth1_parse(&p, input.data(), input.size(), nullptr), -1);
  EXPECT_EQ(p, nullptr);

  auth_ctx_set_is_ed(ctx, 1);
  // With is_ed set to 1 the fixed part is 288 bytes. One less is truncated, and exactly that many
  // leave an empty signature.
  EXPECT_EQ(auth1_parse(&p, input.data(), 287, ctx), -2);
  ASSERT_EQ(auth1_parse(&p, input.data(), 288, ctx), 288);
  EXPECT_EQ(auth1_getlen_sig(p), 0u);
  auth1_free(p);
  auth1_free(a);
  auth_ctx_free(ctx);
}

}  // namespace
