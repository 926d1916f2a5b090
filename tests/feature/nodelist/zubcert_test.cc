/*
 * Exercises certificates from both sides: those made by zub_cert_create are parsed, checked and
 * compared, while ones with unusual fields are assembled by build. Parsing and checking are
 * separate steps, so a changed certificate can still parse and then fail zub_cert_checksig, which
 * records its verdict in the certificate itself. The later cases cover RSA-signed
 * cross-certificates for an Ed25519 key, where a refusal is told apart by its return code and log
 * message. Times come from fixed constants instead of the clock, so the expected expiries are
 * exact.
 */
#include "feature/nodelist/zubcert.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/parsecommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/memarea/memarea.h"
#include "quendle/ed25519_cert.h"
#include "quendle/link_handshake.h"
#include "support/log_capture.h"

namespace {

// It is 472222 hours plus 800 seconds, so an expiry a whole number of hours later still has to be
// rounded up.
constexpr time_t NOW = 1700000000;  // not an hour boundary

ed25519_keypair_t keypair()
{
  ed25519_keypair_t kp;
  EXPECT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  return kp;
}

std::vector<uint8_t> bytes(const zub_cert_t *c)
{
  return std::vector<uint8_t>(c->encoded, c->encoded + c->encoded_len);
}

// Re-encodes a certificate record after `edit`, signed by `kp`.
std::vector<uint8_t> build(const ed25519_keypair_t &kp, void (*edit)(ed25519_cert_t *))
{
  ed25519_cert_t *c = ed25519_cert_new();
  c->cert_type = CERT_TYPE_SIGNING_AUTH;
  // The field counts whole hours since the epoch: 472222 + 10 gives 1700035200, which is 35200
  // seconds after NOW.
  c->exp_field = uint32_t(NOW / 3600 + 10);
  c->cert_key_type = 1;
  memset(c->certified_key, 7, 32);
  // The edit must run before the length is taken, because an extension it adds makes the encoding
  // longer.
  edit(c);
  std::vector<uint8_t> out(size_t(ed25519_cert_encoded_len(c)));
  EXPECT_EQ(ed25519_cert_encode(out.data(), out.size(), c), ssize_t(out.size()));
  ed25519_cert_free(c);
  ed25519_signature_t sig;
  // The signature covers all but the last 64 bytes, so it can be computed only once the rest is
  // encoded. It is then written straight over those last bytes, which is why the encoder can run
  // on a record without a signature.
  EXPECT_EQ(ed25519_sign(&sig, out.data(), out.size() - 64, &kp), 0);
  memcpy(out.data() + out.size() - 64, sig.sig, 64);
  return out;
}

// Only a signing-key extension reads key32, so callers may pass null for other types; those get
// the three filler bytes 0, 1, 2. The ASSERT macros need a void function, and a failed one leaves
// this helper but not the test that called it.
void add_ext(ed25519_cert_t *c, uint8_t type, uint8_t flags, const uint8_t *key32)
{
  ed25519_cert_extension_t *e = ed25519_cert_extension_new();
  e->ext_type = type;
  e->ext_flags = flags;
  if (type == CERTEXT_SIGNED_WITH_KEY)
    memcpy(e->un_signing_key, key32, 32);
  else
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(quendle::add(e, e->un_unparsed, uint8_t(i), UINT16_MAX), 0);
  ASSERT_EQ(ed25519_cert_add_ext(c, e), 0);
  // The count is a field of its own beside the list and has to be kept in step with it.
  ++c->n_extensions;
}

TEST(ZubCert, MakeParseCheckWithIncludedKey)
{
  ed25519_keypair_t signer = keypair(), subject = keypair();
  zub_cert_t *c = zub_cert_create(&signer, CERT_TYPE_ID_SIGNING, &subject.pubkey, NOW, 86400,
                                  CERT_FLAG_INCLUDE_SIGNING_KEY);
  ASSERT_NE(c, nullptr);
  // A certificate without the key is 104 bytes long, 64 of them the signature. Including the key
  // adds 36 bytes: the 32-byte key and 4 bytes of extension header.
  EXPECT_EQ(c->encoded_len, 104u + 36u);
  EXPECT_EQ(c->cert_type, CERT_TYPE_ID_SIGNING);
  EXPECT_TRUE(c->signing_key_included);
  EXPECT_TRUE(ed25519_pubkey_eq(&c->signing_key, &signer.pubkey));
  EXPECT_TRUE(ed25519_pubkey_eq(&c->signed_key, &subject.pubkey));
  // NOW + 86400 is 472246 hours and 800 seconds; adding 3599 before the division rounds it up to
  // hour 472247, or 1700089200.
  EXPECT_EQ(c->valid_until, (NOW + 86400 + 3599) / 3600 * 3600);

  zub_cert_t *p = zub_cert_parse(c->encoded, c->encoded_len);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(zub_cert_eq(c, p));
  EXPECT_STREQ(zub_cert_describe_signature_status(p), "unchecked");
  EXPECT_EQ(zub_cert_checksig(p, nullptr, NOW), 0);  // the included key
  EXPECT_STREQ(zub_cert_describe_signature_status(p), "okay");
  EXPECT_TRUE(p->cert_valid);

  // Another key, and a changed signed byte, are both mis-signed.
  zub_cert_t *q = zub_cert_dup(p);
  // The copy comes from a certificate already found good, so its verdict is cleared to make the
  // next result come from the wrong key alone.
  q->sig_ok = q->cert_valid = 0;
  EXPECT_EQ(zub_cert_checksig(q, &subject.pubkey, NOW), -1);
  EXPECT_STREQ(zub_cert_describe_signature_status(q), "mis-signed");
  zub_cert_free(q);
  std::vector<uint8_t> b = bytes(p);
  // Byte 10 is among the first 76, which the signature covers. The certificate must still parse,
  // so that the failure shows up in the signature check.
  b[10] ^= 1;
  q = zub_cert_parse(b.data(), b.size());
  ASSERT_NE(q, nullptr);
  // Time 0 is before the expiry, so expiry cannot be the cause of this failure.
  EXPECT_EQ(zub_cert_checksig(q, &signer.pubkey, 0), -1);
  EXPECT_FALSE(zub_cert_opt_eq(p, q));
  zub_cert_free(q);

  // An independent verifier accepts what we made.
  EXPECT_EQ(crypto_sign_verify_detached(c->encoded + c->encoded_len - 64, c->encoded,
                                        c->encoded_len - 64, signer.pubkey.pubkey),
            0);
  zub_cert_free(c);
  zub_cert_free(p);
  // Freeing also sets the caller's variable to null, which is what lets q be freed and used again
  // above.
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(zub_cert_opt_eq(nullptr, nullptr));
}

TEST(ZubCert, WithoutIncludedKeyNeedsOne)
{
  ed25519_keypair_t signer = keypair(), subject = keypair();
  zub_cert_t *c =
      zub_cert_create(&signer, CERT_TYPE_SIGNING_LINK, &subject.pubkey, NOW, 3600, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->encoded_len, 104u);
  zub_cert_t *p = zub_cert_parse(c->encoded, c->encoded_len);
  ASSERT_NE(p, nullptr);
  // With no key in the certificate and none from the caller, the check fails before it reaches a
  // verdict. The status stays "unchecked", so a later call with the right key can still succeed.
  EXPECT_EQ(zub_cert_checksig(p, nullptr, NOW), -1);
  EXPECT_STREQ(zub_cert_describe_signature_status(p), "unchecked");
  ed25519_checkable_t ck;
  EXPECT_EQ(zub_cert_get_checkable_sig(&ck, p, nullptr, nullptr), -1);
  EXPECT_EQ(zub_cert_checksig(p, &signer.pubkey, NOW), 0);
  // A successful check stores the caller's key in the certificate, although the encoding carries
  // none.
  EXPECT_TRUE(ed25519_pubkey_eq(&p->signing_key, &signer.pubkey));
  EXPECT_FALSE(zub_cert_opt_eq(p, nullptr));
  zub_cert_free(c);
  zub_cert_free(p);
}

TEST(ZubCert, HourRoundingAndExpiryEdge)
{
  ed25519_keypair_t signer = keypair(), subject = keypair();
  const time_t hour = 1700002800;  // an exact hour
  ASSERT_EQ(hour % 3600, 0);
  // A sum that already falls on an hour stays as it is (hour + 1 + 3599 is hour + 3600), and one
  // second more costs a whole hour (hour + 3601 becomes hour + 7200).
  const struct {
    time_t now, lifetime, valid_until;
  } cases[] = {
      {hour, 1, hour + 3600},
      {hour, 0, hour},
      {hour - 1, 1, hour},
      {hour + 1, 3599, hour + 3600},
      {hour, 3601, hour + 7200},
  };
  for (const auto &t : cases) {
    zub_cert_t *c = zub_cert_create(&signer, 4, &subject.pubkey, t.now, t.lifetime, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->valid_until, t.valid_until) << t.now << "+" << t.lifetime;
    zub_cert_t *p = zub_cert_parse(c->encoded, c->encoded_len);
    // The expiry second itself still counts as valid; one second later does not.
    EXPECT_EQ(zub_cert_checksig(p, &signer.pubkey, c->valid_until), 0);
    p->sig_ok = p->cert_valid = 0;
    EXPECT_EQ(zub_cert_checksig(p, &signer.pubkey, c->valid_until + 1), -1);
    EXPECT_TRUE(p->cert_expired);
    // The signature is still good here, but an expired certificate is refused without setting
    // sig_ok.
    EXPECT_FALSE(p->sig_ok);
    EXPECT_STREQ(zub_cert_describe_signature_status(p), "expired");
    zub_cert_free(c);
    zub_cert_free(p);
  }
}

TEST(ZubCert, ExpiryHoursBeyond32BitTime)
{
  ed25519_keypair_t kp = keypair();
  std::vector<uint8_t> b = build(kp, [](ed25519_cert_t *c) { c->exp_field = 0xFFFFFFFFu; });
  zub_cert_t *p = zub_cert_parse(b.data(), b.size());
  ASSERT_NE(p, nullptr);
  // The product is 15461882262000. Multiplied in 32 bits it would wrap to 4294963696, so the
  // widening has to come before the multiplication.
  EXPECT_EQ(int64_t(p->valid_until), int64_t(0xFFFFFFFFu) * 3600);
  EXPECT_EQ(zub_cert_checksig(p, &kp.pubkey, NOW), 0);
  zub_cert_free(p);
}

TEST(ZubCert, ParseRefusals)
{
  ed25519_keypair_t kp = keypair();
  const struct {
    const char *name;
    // These are plain function pointers, so the lambdas capture nothing and work only on the
    // record they are given. That is why certified_key also serves as a handy 32-byte signing key.
    // The flag value 0xFE sets every bit but the lowest, and such an extension must still be
    // tolerated.
    void (*edit)(ed25519_cert_t *);
    bool parses;
  } cases[] = {
      {"plain", [](ed25519_cert_t *) {}, true},
      {"one signing key", [](ed25519_cert_t *c) { add_ext(c, 4, 0, c->certified_key); }, true},
      {"two signing keys",
       [](ed25519_cert_t *c) {
         add_ext(c, 4, 0, c->certified_key);
         add_ext(c, 4, 0, c->certified_key);
       },
       false},
      {"unknown extension", [](ed25519_cert_t *c) { add_ext(c, 9, 0, nullptr); }, true},
      {"unknown extension affecting validation",
       [](ed25519_cert_t *c) { add_ext(c, 9, CERTEXT_FLAG_AFFECTS_VALIDATION, nullptr); },
       false},
      {"unknown flag bits only", [](ed25519_cert_t *c) { add_ext(c, 9, 0xFE, nullptr); }, true},
  };
  for (const auto &t : cases) {
    std::vector<uint8_t> b = build(kp, t.edit);
    zub_cert_t *p = zub_cert_parse(b.data(), b.size());
    EXPECT_EQ(p != nullptr, t.parses) << t.name;
    if (p) {
      // In the case with one signing key, the included key is the filler and not kp's. The check
      // passes all the same, so a key given by the caller takes precedence over the included one.
      EXPECT_EQ(zub_cert_checksig(p, &kp.pubkey, NOW), 0) << t.name;
    }
    zub_cert_free(p);
    if (t.parses) {
      b.push_back(0);  // an extra byte
      EXPECT_EQ(zub_cert_parse(b.data(), b.size()), nullptr) << t.name;
      // The first pop removes the extra byte and the second cuts into the signature, leaving the
      // input one byte short.
      b.pop_back();
      b.pop_back();
      EXPECT_EQ(zub_cert_parse(b.data(), b.size()), nullptr) << t.name;
    }
  }
  std::vector<uint8_t> b = build(kp, [](ed25519_cert_t *) {});
  // The signature no longer matches either, but parsing does not look at it, so the refusal comes
  // from the first byte alone.
  b[0] = 2;
  EXPECT_EQ(zub_cert_parse(b.data(), b.size()), nullptr);
}

TEST(ZubCert, CheckableSigLowersExpiry)
{
  ed25519_keypair_t signer = keypair(), subject = keypair();
  zub_cert_t *c = zub_cert_create(&signer, 5, &subject.pubkey, NOW, 7200, 1);
  ASSERT_NE(c, nullptr);
  ed25519_checkable_t ck[2];
  // The expiry argument is both input and output: it only ever moves down. The certificate ends at
  // 1700010000, or NOW + 10000, so this later value is lowered to that, while NOW below is left
  // alone.
  time_t expiry = NOW + 1000000;
  ASSERT_EQ(zub_cert_get_checkable_sig(&ck[0], c, nullptr, &expiry), 0);
  EXPECT_EQ(expiry, c->valid_until);
  time_t earlier = NOW;
  ASSERT_EQ(zub_cert_get_checkable_sig(&ck[1], c, &signer.pubkey, &earlier), 0);
  EXPECT_EQ(earlier, NOW);
  int ok[2] = {0, 0};
  EXPECT_EQ(ed25519_checksig_batch(ok, ck, 2), 0);
  EXPECT_EQ(ck[0].len, c->encoded_len - 64);
  zub_cert_free(c);
}

TEST(ZubCert, TextFormReadsBackThroughTokenizer)
{
  ed25519_keypair_t signer = keypair(), subject = keypair();
  zub_cert_t *c = zub_cert_create(&signer, 4, &subject.pubkey, NOW, 86400, 1);
  ASSERT_NE(c, nullptr);
  char *text = nullptr;
  ASSERT_EQ(zub_cert_encode_ed22519(c, &text), 0);
  std::string s(text);
  EXPECT_EQ(s.rfind("-----BEGIN ED25519 CERT-----\n", 0), 0u);
  // The closing line is 26 characters long and ends the text without a newline, so the document
  // below has to add one.
  EXPECT_EQ(s.substr(s.size() - 26), "-----END ED25519 CERT-----");
  // Looks at each line that ends in a newline; the closing line has none and is covered by the
  // check above.
  for (size_t a = 0, b; (b = s.find('\n', a)) != std::string::npos; a = b + 1)
    EXPECT_LE(b - a, 64u);

  const token_rule_t table[] = {
      {"identity-ed25519", K_IDENTITY_ED25519, 0, 0, 0, NEED_OBJ, 1, 1, 0, 0}, TOKEN_RULE_END};
  std::string doc = "identity-ed25519\n" + s + "\n";
  memarea_t *area = memarea_new();
  smartlist_t *toks = smartlist_new();
  ASSERT_EQ(tokenize_string(area, doc.c_str(), nullptr, toks, table, 0), 0);
  ASSERT_EQ(smartlist_len(toks), 1);
  auto *tok = static_cast<directory_token_t *>(smartlist_get(toks, 0));
  EXPECT_STREQ(tok->object_type, "ED25519 CERT");
  zub_cert_t *p =
      zub_cert_parse(reinterpret_cast<const uint8_t *>(tok->object_body), tok->object_size);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(zub_cert_eq(p, c));
  // Tokens are cleared before the area they came from is dropped. The parsed certificate is freed
  // after that, so it must not live in the area.
  SMARTLIST_FOREACH(toks, directory_token_t *, t, token_clear(t));
  smartlist_free(toks);
  memarea_drop_all(area);
  zub_free(text);
  zub_cert_free(c);
  zub_cert_free(p);
}

struct RsaKey {
  crypto_pk_t *pk = nullptr;
  explicit RsaKey(int bits)
  {
    // EXPECT is used since a constructor cannot hold the ASSERT macros, which return from the
    // function.
    pk = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate_key_with_bits(pk, bits), 0);
  }
  ~RsaKey() { crypto_pk_free(pk); }
};

TEST(RsaEdCrosscert, MakeAndCheckCodes)
{
  static RsaKey rsa(1024), other(1024);
  ed25519_keypair_t ed = keypair(), ed2 = keypair();
  const time_t expires = NOW + 86400 * 30;
  uint8_t *cc = nullptr;
  ssize_t len = zub_make_rsa_ed25519_crosscert(&ed.pubkey, rsa.pk, expires, &cc);
  // The layout is 32 bytes of Ed25519 key, 4 of expiry in hours, 1 of signature length and 128 of
  // signature from a 1024-bit key.
  ASSERT_EQ(len, 165);
  const time_t expiry_rounded = (expires + 3599) / 3600 * 3600;
  std::vector<uint8_t> good(cc, cc + len);
  zub_free(cc);

  // A cross-certificate over a 32-byte digest followed by more bytes, as a
  // careless signer might make.
  std::vector<uint8_t> long_signed = good;
  {
    uint8_t digest[32];
    // Rebuilds the digest the real signer uses: a 37-byte prefix without its terminating zero,
    // then the key and expiry. Signing it with one more byte gives a valid RSA signature whose
    // first 32 bytes match, so only the length of the signed data can give it away.
    crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
    crypto_digest_add_bytes(d, "Zub TLS RSA/Ed25519 cross-certificate", 37);
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(good.data()), 36);
    crypto_digest_get_digest(d, reinterpret_cast<char *>(digest), 32);
    crypto_digest_free(d);
    uint8_t msg[33];
    memcpy(msg, digest, 32);
    msg[32] = 0;
    int n = crypto_pk_private_sign(rsa.pk, reinterpret_cast<char *>(long_signed.data() + 37),
                                   128, reinterpret_cast<const char *>(msg), sizeof(msg));
    ASSERT_EQ(n, 128);
  }
  std::vector<uint8_t> wrong_data = good;
  // This is the high byte of the expiry, so the certificate passes the expiry check and fails only
  // when the signed digest is compared.
  wrong_data[32] = 0x7F;  // expiry moved later after signing
  std::vector<uint8_t> bad_sig = good;
  bad_sig[100] ^= 1;
  std::vector<uint8_t> overlong = good;
  overlong.push_back(0);
  std::vector<uint8_t> short_len = good;
  // Claims 200 bytes of signature where only 128 follow.
  short_len[36] = 200;

  const struct {
    const char *name;
    const std::vector<uint8_t> *bytes;
    crypto_pk_t *key;
    const ed25519_public_key_t *ed;
    // A certificate is still good when this equals its rounded expiry, 1702594800. The value -1
    // must be refused as well, although it is numerically before the expiry.
    time_t reject_before;
    int code;
    const char *msg;
  } cases[] = {
      {"good", &good, rsa.pk, &ed.pubkey, NOW, 0, nullptr},
      {"good at expiry", &good, rsa.pk, &ed.pubkey, expiry_rounded, 0, nullptr},
      {"overlong", &overlong, rsa.pk, &ed.pubkey, NOW, -2, "Unparseable or overlong crosscert"},
      {"truncated", &short_len, rsa.pk, &ed.pubkey, NOW, -2, "Unparseable or overlong crosscert"},
      {"other ed key", &good, rsa.pk, &ed2.pubkey, NOW, -3,
       "Crosscert did not match Ed25519 key"},
      {"expired", &good, rsa.pk, &ed.pubkey, expiry_rounded + 1, -4, "Crosscert is expired"},
      {"negative time", &good, rsa.pk, &ed.pubkey, -1, -4, "Crosscert is expired"},
      {"other rsa key", &good, other.pk, &ed.pubkey, NOW, -5,
       "Bad signature, or length of signed data not as expected"},
      {"bad signature", &bad_sig, rsa.pk, &ed.pubkey, NOW, -5,
       "Bad signature, or length of signed data not as expected"},
      {"33 signed bytes", &long_signed, rsa.pk, &ed.pubkey, NOW, -5,
       "Bad signature, or length of signed data not as expected"},
      {"other data", &wrong_data, rsa.pk, &ed.pubkey, NOW, -6,
       "The signature was good, but it didn't match the data"},
  };
  for (const auto &t : cases) {
    // A fresh capture for each case keeps one case's message from satisfying the next.
    LogCapture logs;
    EXPECT_EQ(rsa_ed25519_crosscert_check(t.bytes->data(), t.bytes->size(), t.key, t.ed,
                                          t.reject_before),
              t.code)
        << t.name;
    if (t.msg)
      EXPECT_TRUE(logs.contains(std::string("Received a bad RSA->Ed25519 crosscert: ") + t.msg))
          << t.name;
    else
      EXPECT_TRUE(logs.messages().empty()) << t.name;
  }
}

TEST(RsaEdCrosscert, InternalErrors)
{
  // A 2048-bit key makes 256-byte signatures, twice what the cases above use. The zeroed input
  // declares no signature yet has 128 bytes left over, which would give -2; the expected -1 shows
  // that the key size is refused first.
  RsaKey big(2048);
  ed25519_keypair_t ed = keypair();
  uint8_t b[165] = {0};
  LogCapture logs;
  EXPECT_EQ(rsa_ed25519_crosscert_check(b, sizeof(b), big.pk, &ed.pubkey, NOW), -1);
}

}  // namespace
