/*
 * Builds the certificates a relay would send in a handshake and checks how a receiver judges them,
 * in the RSA form and in the Ed25519 form. The fixture sets up a TLS context and completes a
 * handshake between two local ends, since link certificates are checked against a live TLS object.
 * certs_set() then makes a good set from that context, and the tests either expect identities from
 * it or spoil one part and expect a particular log text. The context must exist before certs_set()
 * runs, because the X.509 certificates come from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "support/log_capture.h"

namespace {

using tls_test::shared_key;

constexpr unsigned LIFETIME = 2 * 86400;

// One relay's Ed25519 keys, as its key management would hold them.
struct EdKeys {
  // The keys form a chain: master certifies signing, and signing certifies either the link
  // certificate digest or auth. The master public key is the identity a receiver ends up with.
  ed25519_keypair_t master, signing, auth;
  EdKeys()
  {
    EXPECT_EQ(ed25519_keypair_generate(&master, 0), 0);
    EXPECT_EQ(ed25519_keypair_generate(&signing, 0), 0);
    EXPECT_EQ(ed25519_keypair_generate(&auth, 0), 0);
  }
};

// The TLS layer lends its certificates as const pointers, while a set frees its own; copies keep
// the two apart.
zub_x509_cert_t *dup(const zub_x509_cert_t *c) { return c ? zub_x509_cert_dup(c) : nullptr; }

// The CERTS set a relay sends: as responder, its TLS link certificate and
// the Ed25519 link certificate over it; as initiator, its authentication
// certificates. `rsa_id` signs the cross-certificate.
or_handshake_certs_t *certs_set(bool responder, const EdKeys &ed, crypto_pk_t *rsa_id,
                                time_t now, time_t ed_lifetime = 86400)
{
  or_handshake_certs_t *s = or_handshake_certs_new();
  s->started_here = responder;  // the receiver opened the link when we respond
  const zub_x509_cert_t *tls_cert = nullptr, *id = nullptr;
  // The first argument picks the role: nonzero gives the link certificate, 0 the authentication
  // certificate. The identity certificate comes with both.
  EXPECT_EQ(zub_tls_get_my_certs(responder, &tls_cert, &id), 0);
  s->id_cert = dup(id);
  // The flag puts the master public key inside the certificate, which is where the receiver learns
  // the Ed25519 identity. The "no master key included" case passes 0 instead and fails.
  s->ed_id_sign = zub_cert_create(&ed.master, CERT_TYPE_ID_SIGNING, &ed.signing.pubkey, now,
                                  ed_lifetime, CERT_FLAG_INCLUDE_SIGNING_KEY);
  if (responder) {
    s->link_cert = dup(tls_cert);
    ed25519_public_key_t digest;
    // The certified "key" is really the SHA-256 digest of the TLS certificate. Both are 32 bytes,
    // so the digest fits the key field and ties the Ed25519 chain to this link.
    memcpy(digest.pubkey, zub_x509_cert_get_cert_digests(tls_cert)->d[DIGEST_SHA256], 32);
    s->ed_sign_link =
        zub_cert_create(&ed.signing, CERT_TYPE_SIGNING_LINK, &digest, now, ed_lifetime, 0);
  } else {
    s->auth_cert = dup(tls_cert);
    s->ed_sign_auth = zub_cert_create(&ed.signing, CERT_TYPE_SIGNING_AUTH, &ed.auth.pubkey,
                                      now, ed_lifetime, 0);
  }
  // The RSA identity key signs the master key here, which joins the two identities. Its expiry is
  // a fixed seven days after now and ignores ed_lifetime.
  ssize_t n = zub_make_rsa_ed25519_crosscert(&ed.master.pubkey, rsa_id, now + 86400 * 7,
                                             &s->ed_rsa_crosscert);
  EXPECT_GT(n, 0);
  s->ed_rsa_crosscert_len = size_t(n);
  return s;
}

class HandshakeCerts : public testing::Test {
 protected:
  void SetUp() override
  {
    zub_tls_init();
    init_contexts(1024);
  }
  void TearDown() override
  {
    delete pair_;
    zub_tls_free_all();
  }
  // A relay's one context serves both roles, so the two ends here share an
  // identity: a relay linking to itself.
  void init_contexts(int responder_bits)
  {
    // Clearing the pointer right after the delete matters because an ASSERT below can return
    // early, and TearDown() deletes pair_ again.
    delete pair_;
    pair_ = nullptr;
    responder_id_ = shared_key(2, responder_bits);
    ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, responder_id_, responder_id_, LIFETIME));
    pair_ = new tls_test::Pair();
    ASSERT_TRUE(pair_->handshake());
  }
  // The TLS object on which a set is checked: the opener checks the
  // responder's set on its client end.
  zub_tls_t *receiver(const or_handshake_certs_t *s)
  {
    // started_here is set when the responder sent the set, so the checking end is then the client;
    // for an initiator's set it is the server.
    return s->started_here ? pair_->client : pair_->server;
  }
  // The role is ignored because both ends share one identity key.
  crypto_pk_t *sender_id(bool) { return responder_id_; }

  tls_test::Pair *pair_ = nullptr;
  crypto_pk_t *responder_id_ = nullptr;
  EdKeys ed_;
  // Taken once per test, so that making and checking certificates use the same moment.
  const time_t now_ = time(nullptr);
};

// A good set must give the RSA identity in both forms, and the Ed25519 identity as well when its
// signing certificate is present. Both roles are tried because each sends different certificates.
TEST_F(HandshakeCerts, FullSetsGiveIdentitiesInBothRoles)
{
  for (bool responder : {true, false}) {
    SCOPED_TRACE(responder ? "responder's set" : "initiator's set");
    // RSA form alone.
    or_handshake_certs_t *s = certs_set(responder, ed_, sender_id(responder), now_);
    // Without this certificate the set is judged in its RSA form, which leaves ed_id null.
    zub_cert_free(s->ed_id_sign);
    EXPECT_EQ(or_handshake_certs_rsa_ok(LOG_WARN, s, receiver(s), now_), 1);
    const ed25519_public_key_t *ed_id = nullptr;
    const common_digests_t *rsa_id = nullptr;
    or_handshake_certs_check_both(LOG_WARN, s, receiver(s), now_, &ed_id, &rsa_id);
    EXPECT_EQ(ed_id, nullptr);
    ASSERT_NE(rsa_id, nullptr);
    char want[DIGEST_LEN];
    ASSERT_EQ(crypto_pk_get_digest(sender_id(responder), want), 0);
    EXPECT_EQ(memcmp(rsa_id->d[DIGEST_SHA1], want, DIGEST_LEN), 0);
    EXPECT_TRUE(s->link_cert || s->auth_cert);
    or_handshake_certs_free(s);

    // Ed25519 form.
    s = certs_set(responder, ed_, sender_id(responder), now_);
    EXPECT_EQ(or_handshake_certs_ed25519_ok(LOG_WARN, s, receiver(s), now_), 1);
    or_handshake_certs_check_both(LOG_WARN, s, receiver(s), now_, &ed_id, &rsa_id);
    ASSERT_NE(ed_id, nullptr);
    EXPECT_TRUE(ed25519_pubkey_eq(ed_id, &ed_.master.pubkey));
    ASSERT_NE(rsa_id, nullptr);
    EXPECT_EQ(memcmp(rsa_id->d[DIGEST_SHA1], want, DIGEST_LEN), 0);
    // Once the Ed25519 form has been accepted, the RSA link and authentication certificates are
    // gone from the set and the identity certificate remains. In the RSA form above, one of the
    // two is still there.
    EXPECT_EQ(s->link_cert, nullptr);
    EXPECT_EQ(s->auth_cert, nullptr);
    EXPECT_NE(s->id_cert, nullptr);
    or_handshake_certs_free(s);
  }
}

// Each case starts from a good set, spoils one part and names the log text expected. A failure in
// either form must leave both identity outputs null.
TEST_F(HandshakeCerts, FailuresGiveTheirText)
{
  EdKeys other;
  const struct {
    const char *name;
    bool responder;
    bool ed_form;
    // A plain function pointer cannot carry captures, so the second key set and the time come in
    // as arguments.
    void (*edit)(or_handshake_certs_t *, const EdKeys &, time_t);
    const char *text;
  } cases[] = {
      {"no crosscert", true, true,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) { zub_free(s->ed_rsa_crosscert); },
       "Missing RSA->Ed25519 crosscert"},
      {"crosscert of another key", true, true,
       [](or_handshake_certs_t *s, const EdKeys &o, time_t now) {
         zub_free(s->ed_rsa_crosscert);
         // The buffer and its length are replaced together, as the length belongs to the new
         // certificate.
         s->ed_rsa_crosscert_len = size_t(zub_make_rsa_ed25519_crosscert(
             &o.master.pubkey, shared_key(2), now + 86400, &s->ed_rsa_crosscert));
       },
       "Invalid RSA->Ed25519 crosscert"},
      {"no auth cert", false, true,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) { zub_cert_free(s->ed_sign_auth); },
       "No Ed25519 link authentication key"},
      {"no RSA auth cert", false, false,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) { zub_x509_cert_free(s->auth_cert); },
       "The certs we wanted (ID, Auth) were missing"},
      {"no link key", true, true,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) { zub_cert_free(s->ed_sign_link); },
       "No Ed25519 link key"},
      {"link cert of another TLS certificate", true, true,
       [](or_handshake_certs_t *s, const EdKeys &o, time_t now) {
         zub_cert_free(s->ed_sign_link);
         // This certificate has both the wrong signer and the wrong content, yet the mismatch is
         // what gets reported. The "badly signed link cert" case keeps the right content and
         // changes the signer alone.
         s->ed_sign_link = zub_cert_create(&o.signing, CERT_TYPE_SIGNING_LINK, &o.auth.pubkey,
                                           now, 3600, 0);
       },
       "Link certificate does not match TLS certificate"},
      {"RSA link cert of another TLS key", true, false,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) {
         zub_x509_cert_free(s->link_cert);
         // The authentication certificate holds a different key from the one used on the link, so
         // it stands in as a link certificate that does not match.
         const zub_x509_cert_t *auth = nullptr, *id = nullptr;
         EXPECT_EQ(zub_tls_get_my_certs(0, &auth, &id), 0);
         s->link_cert = zub_x509_cert_dup(auth);
       },
       "The link certificate didn't match the TLS public key"},
      {"no master key included", true, true,
       [](or_handshake_certs_t *s, const EdKeys &o, time_t now) {
         zub_cert_free(s->ed_id_sign);
         s->ed_id_sign = zub_cert_create(&o.master, 4, &o.signing.pubkey, now, 3600, 0);
       },
       "No Ed25519 signing key"},
      {"badly signed link cert", true, true,
       [](or_handshake_certs_t *s, const EdKeys &o, time_t now) {
         // The digest is copied out before the certificate holding it is freed.
         ed25519_public_key_t d = s->ed_sign_link->signed_key;
         zub_cert_free(s->ed_sign_link);
         s->ed_sign_link = zub_cert_create(&o.signing, CERT_TYPE_SIGNING_LINK, &d, now, 3600, 0);
       },
       "At least one Ed25519 certificate was badly signed"},
      {"no RSA identity", false, true,
       [](or_handshake_certs_t *s, const EdKeys &, time_t) { zub_x509_cert_free(s->id_cert); },
       "Missing legacy RSA ID certificate"},
  };
  for (const auto &t : cases) {
    or_handshake_certs_t *s = certs_set(t.responder, ed_, sender_id(t.responder), now_);
    if (!t.ed_form)
      zub_cert_free(s->ed_id_sign);
    t.edit(s, other, now_);
    // Capture starts after the set has been built and edited, so the text must come from the check
    // itself.
    LogCapture logs;
    const ed25519_public_key_t *ed_id = nullptr;
    const common_digests_t *rsa_id = nullptr;
    or_handshake_certs_check_both(LOG_WARN, s, receiver(s), now_, &ed_id, &rsa_id);
    EXPECT_EQ(ed_id, nullptr) << t.name;
    EXPECT_EQ(rsa_id, nullptr) << t.name;
    EXPECT_TRUE(logs.contains(std::string("Received a bad CERTS cell: ") + t.text)) << t.name;
    or_handshake_certs_free(s);
  }
}

TEST_F(HandshakeCerts, ExpiredEd25519Certificate)
{
  // Made a day ago to last an hour: still signed well, but expired.
  or_handshake_certs_t *s = certs_set(true, ed_, responder_id_, now_ - 86400, 3600);
  // The Ed25519 certificates ended 82800 seconds, or 23 hours, before now_. The cross-certificate,
  // dated from the same start, still has six days left, so the expiry reported is not its own.
  LogCapture logs;
  EXPECT_EQ(or_handshake_certs_ed25519_ok(LOG_WARN, s, pair_->client, now_), 0);
  EXPECT_TRUE(logs.contains("Received a bad CERTS cell: At least one certificate expired."));
  or_handshake_certs_free(s);
}

TEST_F(HandshakeCerts, IdentityOf2048BitsFailsBothForms)
{
  // Replaces the pair and context made by SetUp(), so certs_set() picks up an identity certificate
  // with the larger key.
  init_contexts(2048);
  // A 2048-bit key cannot sign a cross-certificate; any 1024-bit one will do,
  // since the identity certificate fails first.
  or_handshake_certs_t *s = certs_set(true, ed_, shared_key(1), now_);
  LogCapture logs;
  EXPECT_EQ(or_handshake_certs_ed25519_ok(LOG_WARN, s, pair_->client, now_), 0);
  EXPECT_TRUE(
      logs.contains("Received a bad CERTS cell: The legacy RSA ID certificate was not valid"));
  // The same set serves again after the first refusal; each form reports the bad identity
  // certificate in its own words.
  EXPECT_EQ(or_handshake_certs_rsa_ok(LOG_WARN, s, pair_->client, now_), 0);
  EXPECT_TRUE(logs.contains("Received a bad CERTS cell: The ID certificate was not valid"));
  or_handshake_certs_free(s);
}

}  // namespace
