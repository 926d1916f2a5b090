/*
 * Checks the certificate codec in both directions: objects built through the setters must encode
 * to hand-written wire bytes, and those bytes must parse back to the same fields. make_cert
 * supplies the object and head the matching first bytes, so a change to one needs the same change
 * in the other. The codec tables pass the functions to the shared property checks, where -2 stands
 * for input or space that ends too early and -1 for a value that is refused. The last test covers
 * the error state that a refused setter leaves on an object until it is cleared or the faulty part
 * is replaced.
 */
#include "quendle/ed25519_cert.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<ed25519_cert_t> cert_codec{ed25519_cert_parse, ed25519_cert_encode,
                                       ed25519_cert_encoded_len, ed25519_cert_free_};
const codec<ed25519_cert_extension_t> ext_codec{
    ed25519_cert_extension_parse, ed25519_cert_extension_encode,
    ed25519_cert_extension_encoded_len, ed25519_cert_extension_free_};

// Version and n_extensions are left as ed25519_cert_new sets them, and the tests rely on that:
// version 1 and no extensions. The caller frees the result.
ed25519_cert_t *make_cert()
{
  ed25519_cert_t *c = ed25519_cert_new();
  ed25519_cert_set_cert_type(c, 4);
  ed25519_cert_set_exp_field(c, 0x00070809);
  ed25519_cert_set_cert_key_type(c, 1);
  // The temporary vector lives until the end of the full statement, so its data() is still valid
  // while memcpy reads it.
  memcpy(ed25519_cert_getarray_certified_key(c), filled(32, 0xa0).data(), 32);
  memcpy(ed25519_cert_getarray_signature(c), filled(64, 0x10).data(), 64);
  return c;
}

// 39 bytes: version 1, type 4, four bytes of expiry with the high byte first, key type 1, then the
// key a0 to bf.
const bytes head = cat({hex("01 04 00 07 08 09 01"), filled(32, 0xa0)});

TEST(Ed25519Cert, WithoutExtension)
{
  // 39 bytes of head, one zero extension count and 64 bytes of signature make 104.
  const bytes wire = cat({head, hex("00"), filled(64, 0x10)});
  ASSERT_EQ(wire.size(), 104u);
  ed25519_cert_t *c = make_cert();
  EXPECT_EQ(ed25519_cert_get_version(c), 1);
  expect_encodes_to(cert_codec, const_cast<const ed25519_cert_t *>(c), wire);
  ed25519_cert_free(c);
  // The record type is spelled out because it can't be deduced from a lambda passed as a
  // std::function; calls without a lambda can omit it.
  expect_wire_form<ed25519_cert_t>(cert_codec, wire, [](const ed25519_cert_t *p) {
    EXPECT_EQ(ed25519_cert_get_cert_type(p), 4);
    EXPECT_EQ(ed25519_cert_get_exp_field(p), 0x00070809u);
    EXPECT_EQ(ed25519_cert_get_cert_key_type(p), 1);
    EXPECT_EQ(ed25519_cert_getconst_certified_key(p, 31), 0xa0 + 31);
    EXPECT_EQ(ed25519_cert_getlen_ext(p), 0u);
    EXPECT_EQ(ed25519_cert_getconst_signature(p, 63), 0x10 + 63);
  });
}

TEST(Ed25519Cert, WithSigningKeyExtension)
{
  // The extension adds 36 bytes to the plain 104: a two-byte length, type, flags and a 32-byte
  // key. The length 00 20 counts the key alone.
  const bytes wire =
      cat({head, hex("01"), hex("00 20 04 00"), filled(32, 0xc0), filled(64, 0x10)});
  ASSERT_EQ(wire.size(), 140u);

  ed25519_cert_t *c = make_cert();
  ed25519_cert_extension_t *x = ed25519_cert_extension_new();
  x->ext_type = 4;
  // encoded_len is the first thing expect_encodes_to calls, so it must reach 140 from the body and
  // not from this value.
  x->ext_length = 7;  // rewritten by encode
  memcpy(x->un_signing_key, filled(32, 0xc0).data(), 32);
  // From here the certificate owns x, which is released along with it.
  ASSERT_EQ(ed25519_cert_add_ext(c, x), 0);
  // Adding an extension does not raise n_extensions, so the count is still 0 against a list of
  // one.
  EXPECT_STREQ(ed25519_cert_check(c), "Length mismatch for ext");
  c->n_extensions = 1;
  expect_encodes_to(cert_codec, const_cast<const ed25519_cert_t *>(c), wire);
  ed25519_cert_free(c);

  expect_wire_form<ed25519_cert_t>(cert_codec, wire, [](const ed25519_cert_t *p) {
    ASSERT_EQ(ed25519_cert_getlen_ext(p), 1u);
    const ed25519_cert_extension_t *e = ed25519_cert_getconst_ext(p, 0);
    EXPECT_EQ(e->ext_type, 4);
    EXPECT_EQ(e->ext_flags, 0);
    EXPECT_EQ(ed25519_cert_extension_get_ext_length(e), 32);
    EXPECT_EQ(bytes(e->un_signing_key, e->un_signing_key + 32), filled(32, 0xc0));
  });

  // Two extensions, the second of an unknown type with a flag set.
  const bytes two = cat({head, hex("02"), hex("00 20 04 00"), filled(32, 0xc0),
                         hex("00 03 09 01 aa bb cc"), filled(64, 0x10)});
  // A type without its own layout keeps its body as raw bytes: 00 03 09 01 aa bb cc is length 3,
  // type 9, flags 1 and three unparsed bytes.
  expect_wire_form<ed25519_cert_t>(cert_codec, two, [](const ed25519_cert_t *p) {
    const ed25519_cert_extension_t *e = ed25519_cert_getconst_ext(p, 1);
    EXPECT_EQ(e->ext_flags, 1);
    ASSERT_EQ(ed25519_cert_extension_getlen_un_unparsed(e), 3u);
    EXPECT_EQ(ed25519_cert_extension_getconst_un_unparsed(e, 0), 0xaa);
  });
}

// A bad version is refused as soon as it is read, so a lone 02 gives -1 and not -2. The
// overrunning case has an empty first extension and a second one that claims 0x50 = 80 bytes where
// 64 are left. A signing key must be exactly 32 bytes, so 33 and 31 give -1 although the bytes are
// all there.
TEST(Ed25519Cert, BadInput)
{
  struct {
    const char *what;
    bytes input;
    ssize_t expected;
  } cases[] = {
      {"empty", hex(""), -2},
      {"version 2 alone", hex("02"), -1},
      {"version 2", cat({hex("02"), bytes(103, 0)}), -1},
      {"version 0", cat({hex("00"), bytes(103, 0)}), -1},
      {"ends inside the signature", cat({head, hex("00"), filled(63, 0)}), -2},
      {"second extension overruns",
       cat({head, hex("02 00 00 05 00 00 50 05 00"), filled(64, 0)}), -2},
      {"signing key one byte long",
       cat({head, hex("01 00 21 04 00"), filled(33, 0), filled(64, 0)}), -1},
      {"signing key one byte short",
       cat({head, hex("01 00 1f 04 00"), filled(31, 0), filled(64, 0)}), -1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    expect_parse_fails(cert_codec, tc.input, tc.expected);
  }
}

TEST(Ed25519CertExtension, WireForms)
{
  expect_wire_form<ed25519_cert_extension_t>(
      ext_codec, hex("00 00 05 00"), [](const ed25519_cert_extension_t *e) {
        EXPECT_EQ(e->ext_type, 5);
        EXPECT_EQ(ed25519_cert_extension_getlen_un_unparsed(e), 0u);
      });
  expect_wire_form(ext_codec, cat({hex("00 20 04 ff"), filled(32, 0)}));
  // 256 bytes is the first body size that needs the high byte of the length.
  expect_wire_form(ext_codec, cat({hex("01 00 07 02"), filled(256, 0)}));
  expect_parse_fails(ext_codec, cat({hex("00 21 04 00"), filled(33, 0)}), -1);
  expect_parse_fails(ext_codec, cat({hex("00 1f 04 00"), filled(31, 0)}), -1);

  ed25519_cert_extension_t *e = ed25519_cert_extension_new();
  e->ext_type = 8;
  // One more than a 16-bit length can hold. Setting the size and asking for the encoded length
  // both work; only encode refuses. The 70000-byte buffer has room for all 65540 bytes, so lack of
  // space can't be the cause.
  ASSERT_EQ(ed25519_cert_extension_setlen_un_unparsed(e, 65536), 0);
  EXPECT_EQ(ed25519_cert_extension_encoded_len(e), 4 + 65536);
  bytes out(70000);
  EXPECT_EQ(ed25519_cert_extension_encode(out.data(), out.size(), e), -1);
  ed25519_cert_extension_free(e);
}

TEST(Ed25519Cert, AccessorRefusals)
{
  ed25519_cert_t *c = make_cert();
  // A refused set keeps the old value but marks the object, and encoded_len gives -1 until the
  // mark is cleared.
  EXPECT_EQ(ed25519_cert_set_version(c, 2), -1);
  EXPECT_EQ(ed25519_cert_get_version(c), 1);
  EXPECT_STREQ(ed25519_cert_check(c), "A set function failed on this object");
  EXPECT_EQ(ed25519_cert_encoded_len(c), -1);
  EXPECT_NE(ed25519_cert_clear_errors(c), 0);
  EXPECT_EQ(ed25519_cert_check(c), nullptr);

  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(ed25519_cert_add_ext(c, ed25519_cert_extension_new()), 0);
  // The extension count is one byte, so the 256th is refused. Ownership passes only on success,
  // hence the free here.
  ed25519_cert_extension_t *extra = ed25519_cert_extension_new();
  EXPECT_EQ(ed25519_cert_add_ext(c, extra), -1);
  ed25519_cert_extension_free(extra);
  // A standing error would make encoded_len give -1, as seen above.
  ed25519_cert_clear_errors(c);
  c->n_extensions = 255;
  // Each empty extension is four bytes of header, 1020 in all on top of the plain 104.
  EXPECT_EQ(ed25519_cert_encoded_len(c), 104 + 255 * 4);

  // The error is set on extension 9, not on the certificate, yet the certificate's check reports
  // it. Replacing that element removes the error with it.
  ed25519_cert_extension_setlen_un_unparsed(ed25519_cert_get_ext(c, 9), SIZE_MAX);
  EXPECT_STREQ(ed25519_cert_check(c), "A set function failed on this object");
  ASSERT_EQ(ed25519_cert_set_ext(c, 9, ed25519_cert_extension_new()), 0);
  EXPECT_EQ(ed25519_cert_check(c), nullptr);
  ed25519_cert_free(c);
}

}  // namespace
