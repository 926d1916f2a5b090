// The cells a relay proves itself with: the AUTHENTICATE body rebuilt
// field by field with the TLS library's own calls, the CERTS cell of each
// role as sent from the relay's keys, and AUTH_CHALLENGE.
#include "feature/relay/relay_handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/or/channeltls_auth.h"
#include "core/or/link_auth_fixture.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls_st.h"
#include "support/log_capture.h"
#include "quendle/link_handshake.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sha256(const Bytes &b)
{
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

void append(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes der_of(X509 *x)
{
  // With a null pointer i2d_X509 allocates the buffer itself; any other value would be taken as
  // the place to write to. The buffer must go back through OPENSSL_free.
  unsigned char *p = nullptr;
  const int n = i2d_X509(x, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// SHA-256 of the PKCS#1 form of the certificate's RSA key.
Bytes key_digest(X509 *x)
{
  unsigned char *p = nullptr;
  // For an RSA key this writes the bare modulus and exponent, without the algorithm identifier
  // that i2d_PUBKEY would add, and the digest depends on that choice.
  const int n = i2d_PublicKey(X509_get0_pubkey(x), &p);
  Bytes out = sha256(Bytes(p, p + n));
  OPENSSL_free(p);
  return out;
}

// The result is borrowed from the wrapper and is valid only while the wrapper lives.
X509 *impl(const zub_x509_cert_t *c) { return c->cert; }

// Sets up an open link whose two ends have recorded the same cells and hold a foreign RSA identity
// as their peer's. The wire bytes of those cells are kept here too, so expected_fields can work
// out the body without calling the code under test.
class AuthenticateBody : public LinkAuthFixture {
 protected:
  void SetUp() override
  {
    LinkAuthFixture::SetUp();
    // A fatal assertion inside a called function ends that function alone, so SetUp has to check
    // and stop by itself.
    ASSERT_FALSE(HasFatalFailure());
    open_link();
    ASSERT_FALSE(HasFatalFailure());
    // One process holds one relay identity. Each end's peer shows another
    // one here, so that CID and SID differ on both ends.
    const zub_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(zub_tls_get_my_certs(1, &link, &id), 0);
    ours_ = impl(id);
    zub_x509_cert_t *other = self_signed(tls_test::shared_key(3));
    ASSERT_NE(other, nullptr);
    theirs_ = impl(other);
    for (or_connection_t *end : {initiator_, responder_}) {
      or_handshake_certs_t *c = end->handshake_state->certs;
      c->id_cert = zub_x509_cert_dup(other);
      // The Ed25519 certificate is this process's own on both ends, so unlike the RSA identities
      // the two Ed25519 identities are equal.
      c->ed_id_sign = zub_cert_dup(get_master_signing_key_cert());
    }
    // Keeps the wrapper alive for the whole test, because theirs_ points into it.
    other_ = other;

    // A few cells each way, seen alike by both ends.
    exchange(initiator_, responder_, CELL_VERSIONS, {0, 3, 0, 4, 0, 5}, initiator_sent_);
    exchange(responder_, initiator_, CELL_VERSIONS, {0, 3, 0, 4, 0, 5}, responder_sent_);
    exchange(responder_, initiator_, CELL_CERTS, {0}, responder_sent_);
  }

  // Records one cell as sent (0) by `from` and as received (1) by `to`, and appends its wire form
  // to `wire`. Both calls are needed, since each end hashes its own record of the traffic.
  void exchange(or_connection_t *from, or_connection_t *to, uint8_t command, const Bytes &payload,
                Bytes &wire)
  {
    var_cell_t *vc = var_cell_new(uint16_t(payload.size()));
    vc->command = command;
    memcpy(vc->payload, payload.data(), payload.size());
    or_handshake_state_record_var_cell(from, from->handshake_state, vc, 0);
    or_handshake_state_record_var_cell(to, to->handshake_state, vc, 1);
    // Four bytes of circuit ID, the command and a two-byte length. The high length byte is fixed
    // at 0, so a payload must stay below 256 bytes; the six-byte VERSIONS payload makes 7 + 6 = 13
    // bytes on the wire.
    const Bytes header = {0, 0, 0, 0, command, 0, uint8_t(payload.size())};
    append(wire, header);
    append(wire, payload);
    var_cell_free(vc);
  }

  // Runs even when SetUp stopped early, in which case other_ is still null. After this theirs_
  // must not be used.
  void TearDown() override
  {
    zub_x509_cert_free(other_);
    LinkAuthFixture::TearDown();
  }

  static zub_x509_cert_t *self_signed(crypto_pk_t *key)
  {
    // The private half is needed because the certificate is signed with the same key it carries.
    EVP_PKEY *pk = crypto_pk_get_openssl_evp_pkey_(key, 1);
    X509 *x = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a day ago until a year ahead of the real clock, which leaves room for clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400 * 365);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("www.other.net"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, pk);
    X509_sign(x, pk, EVP_sha256());
    // The certificate took its own reference in X509_set_pubkey, so this one can go.
    EVP_PKEY_free(pk);
    return zub_x509_cert_new(x);
  }

  // The body up to TLSSECRETS, from the field list alone, as the end
  // `at` must build it.
  Bytes expected_fields(int method, or_connection_t *at)
  {
    // The responder's side serves for both values of `at`. SSL_get_certificate returns the local
    // certificate, which must be the responder's link certificate, while the randoms and secrets
    // are the same on both sides of the session.
    SSL *ssl = responder_->tls->ssl;
    // Each end takes its own identity as ours_ and its peer's as theirs_. At the initiator the
    // order is ours_, theirs_; at the responder it is theirs_, ours_, so the two bodies differ.
    X509 *initiator_id = at == initiator_ ? ours_ : theirs_;
    X509 *responder_id = at == responder_ ? ours_ : theirs_;
    const char *label = method == 3 ? "AUTH0003" : "AUTH0001";
    Bytes b(label, label + 8);
    append(b, key_digest(initiator_id));
    append(b, key_digest(responder_id));
    if (method == 3) {
      const ed25519_public_key_t *ed = get_master_identity_key();
      // Initiator's key, then responder's; they are the same key here, so a swap of these two
      // fields would go unnoticed.
      b.insert(b.end(), ed->pubkey, ed->pubkey + 32);
      b.insert(b.end(), ed->pubkey, ed->pubkey + 32);
    }
    // The responder's traffic comes first: 13 bytes of VERSIONS and 8 of CERTS, against the
    // initiator's 13 bytes of VERSIONS.
    append(b, sha256(responder_sent_));
    append(b, sha256(initiator_sent_));
    append(b, sha256(der_of(SSL_get_certificate(ssl))));
    Bytes secrets(32);
    if (method == 3) {
      const std::string exporter = "EXPORTER FOR ZUB TLS CLIENT BINDING AUTH0003";
      const Bytes cid = key_digest(initiator_id);
      // The initiator's RSA identity digest is the exporter context, so the secret changes with
      // the identity. The label goes in without its NUL, unlike the text hashed for method 1.
      EXPECT_EQ(SSL_export_keying_material(ssl, secrets.data(), 32, exporter.data(),
                                           exporter.size(), cid.data(), cid.size(), 1),
                1);
    } else {
      // HMAC input: client random, server random, then the 41 bytes of the text, 105 in all. The
      // key is the session's master secret.
      Bytes msg(64);
      SSL_get_client_random(ssl, msg.data(), 32);
      SSL_get_server_random(ssl, msg.data() + 32, 32);
      const char magic[] = "Zub V3 handshake TLS cross-certification";  // with its NUL
      msg.insert(msg.end(), magic, magic + sizeof(magic));
      // Called with no buffer, it returns the length of the secret; the second call fills the
      // buffer.
      Bytes master(SSL_SESSION_get_master_key(SSL_get_session(ssl), nullptr, 0));
      SSL_SESSION_get_master_key(SSL_get_session(ssl), master.data(), master.size());
      unsigned len = 32;
      HMAC(EVP_sha256(), master.data(), int(master.size()), msg.data(), msg.size(),
           secrets.data(), &len);
    }
    append(b, secrets);
    return b;
  }

  // ours_ and theirs_ are borrowed pointers; other_ is the one certificate this class owns and
  // frees.
  X509 *ours_ = nullptr;
  X509 *theirs_ = nullptr;
  zub_x509_cert_t *other_ = nullptr;
  Bytes initiator_sent_, responder_sent_;
};

TEST_F(AuthenticateBody, BothEndsBuildTheFieldListByteForByte)
{
  for (int method : {AUTHTYPE_ED25519_SHA256_RFC5705, AUTHTYPE_RSA_SHA256_TLSSECRET}) {
    SCOPED_TRACE(method);
    const Bytes fields = expected_fields(method, responder_);
    const size_t body_len = fields.size() + 24;  // and RAND
    // Method 3: 8 + 64 + 64 + 96 + 32 = 264 bytes of fields, 288 with RAND. Method 1 lacks the 64
    // bytes of Ed25519 keys: 200, then 224.
    ASSERT_EQ(body_len, method == 3 ? size_t(ED25519_AUTH_BODY_LEN) : size_t(V3_AUTH_BODY_LEN));

    // What the responder expects: header and body, no signature.
    var_cell_t *want = connection_or_compute_authenticate_cell_body(responder_, method, nullptr,
                                                                    nullptr, 1);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(want->command, CELL_AUTHENTICATE);
    ASSERT_EQ(want->payload_len, AUTH_CELL_HEADER_LEN + body_len);
    EXPECT_EQ(want->payload[0], 0);
    EXPECT_EQ(want->payload[1], method);
    // Stops before RAND, which cannot be predicted.
    EXPECT_EQ(Bytes(want->payload + 4, want->payload + 4 + fields.size()), fields);

    // What the initiator signs, with the relay's real keys.
    var_cell_t *got = connection_or_compute_authenticate_cell_body(
        initiator_, method, zub_tls_get_my_client_auth_key(), get_current_auth_keypair(), 0);
    ASSERT_NE(got, nullptr);
    // The big-endian length counts the body and the signature after it, but not the four header
    // bytes.
    const size_t authlen = (size_t(got->payload[2]) << 8) | got->payload[3];
    ASSERT_EQ(got->payload_len, AUTH_CELL_HEADER_LEN + authlen);
    const uint8_t *auth = got->payload + 4;
    EXPECT_EQ(Bytes(auth, auth + fields.size()), expected_fields(method, initiator_));
    // RAND is fresh each time.
    EXPECT_NE(Bytes(auth + fields.size(), auth + body_len),
              Bytes(want->payload + 4 + fields.size(), want->payload + 4 + body_len));

    if (method == 3) {
      // An Ed25519 signature is always 64 bytes.
      ASSERT_EQ(authlen, body_len + 64);
      EVP_PKEY *pk = EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, get_current_auth_keypair()->pubkey.pubkey, 32);
      EVP_MD_CTX *md = EVP_MD_CTX_new();
      // Ed25519 hashes internally, so no digest may be named here, and the check has to be made in
      // one call.
      ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk), 1);
      // The signed range starts after the cell header and includes RAND.
      EXPECT_EQ(EVP_DigestVerify(md, auth + body_len, 64, auth, body_len), 1);
      EVP_MD_CTX_free(md);
      EVP_PKEY_free(pk);
    } else {
      // The RSA signature recovers exactly the SHA-256 of the 224 bytes.
      const zub_x509_cert_t *auth_cert = nullptr;
      // Asking for the client side (0) gives the certificate of the authentication key, not that
      // of the link key.
      ASSERT_EQ(zub_tls_get_my_certs(0, &auth_cert, nullptr), 0);
      EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(impl(auth_cert)), nullptr);
      // Recovery hands back the signed bytes themselves. With no digest set on the context they
      // are compared raw, so a signature that wrapped the hash in a DigestInfo would fail.
      ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
      // Large enough for a signature by a 2048-bit key; n then shrinks to the recovered length, 32
      // for a match.
      Bytes recovered(256);
      size_t n = recovered.size();
      ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, auth + body_len,
                                        authlen - body_len),
                1);
      recovered.resize(n);
      EXPECT_EQ(recovered, sha256(Bytes(auth, auth + body_len)));
      EVP_PKEY_CTX_free(ctx);
    }
    var_cell_free(want);
    var_cell_free(got);
  }
}

// The two methods of one session differ in the binding as well as in the
// Ed25519 fields.
TEST_F(AuthenticateBody, MethodsDifferInTlsBinding)
{
  const Bytes ed = expected_fields(3, responder_), rsa = expected_fields(1, responder_);
  // The secret is the last field: bytes 232 to 263 for method 3 and 168 to 199 for method 1.
  const size_t secrets_at_ed = ed.size() - 32, secrets_at_rsa = rsa.size() - 32;
  EXPECT_NE(Bytes(ed.begin() + secrets_at_ed, ed.end()),
            Bytes(rsa.begin() + secrets_at_rsa, rsa.end()));
}

TEST_F(AuthenticateBody, MethodThreeNeedsThePeersEdIdentityCert)
{
  LogCapture logs;
  // Removes the certificate that SetUp planted as the peer's, the source of its Ed25519 identity.
  zub_cert_free(responder_->handshake_state->certs->ed_id_sign);
  EXPECT_EQ(connection_or_compute_authenticate_cell_body(responder_, 3, nullptr, nullptr, 1),
            nullptr);
  // A null result could have other causes; the log line pins down this one.
  EXPECT_TRUE(logs.contains("Ed authenticate without Ed ID cert from peer."));
  // Method 1 needs no Ed25519 certificate.
  var_cell_t *c = connection_or_compute_authenticate_cell_body(responder_, 1, nullptr, nullptr, 1);
  EXPECT_NE(c, nullptr);
  var_cell_free(c);
}

// The CERTS cell each role sends from the relay's keys: the types and the
// bytes of every entry.
TEST_F(LinkAuthFixture, CertsCellOfEachRoleCarriesTheRelaysCertificates)
{
  open_link(3);
  const uint8_t *cross = nullptr;
  size_t cross_len = 0;
  get_master_rsa_crosscert(&cross, &cross_len);
  ASSERT_NE(cross, nullptr);
  // Copies the bytes out, so the result outlives the certificate; `own` below is freed right after
  // use.
  const auto der = [](const zub_x509_cert_t *c) {
    const uint8_t *p = nullptr;
    size_t n = 0;
    zub_x509_cert_get_der(c, &p, &n);
    return Bytes(p, p + n);
  };
  const auto ed = [](const zub_cert_t *c) { return Bytes(c->encoded, c->encoded + c->encoded_len); };

  for (or_connection_t *end : {responder_, initiator_}) {
    const bool responder = end == responder_;
    SCOPED_TRACE(responder ? "responder" : "initiator");
    const zub_x509_cert_t *first = nullptr, *id = nullptr;
    ASSERT_EQ(zub_tls_get_my_certs(responder, &first, &id), 0);
    std::vector<std::pair<int, Bytes>> want;
    if (responder) {
      // The link certificate is taken from the connection itself, the one its peer saw in the TLS
      // handshake, so `first` goes unused for the responder.
      zub_x509_cert_t *own = zub_tls_get_own_cert(end->tls);
      want.push_back({OR_CERT_TYPE_TLS_LINK, der(own)});
      zub_x509_cert_free(own);
    } else {
      want.push_back({OR_CERT_TYPE_AUTH_1024, der(first)});
    }
    // Entries are compared by index, so the order of these pushes is the order required in the
    // cell.
    want.push_back({OR_CERT_TYPE_ID_1024, der(id)});
    want.push_back({CERTTYPE_ED_ID_SIGN, ed(get_master_signing_key_cert())});
    if (responder)
      want.push_back({CERTTYPE_ED_SIGN_LINK, ed(get_current_link_cert_cert())});
    else
      want.push_back({CERTTYPE_ED_SIGN_AUTH, ed(get_current_auth_key_cert())});
    want.push_back({CERTTYPE_RSA1024_ID_EDID, Bytes(cross, cross + cross_len)});

    ASSERT_EQ(connection_or_send_certs_cell(end), 0);
    std::vector<var_cell_t *> cells = take_cells(end);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0]->command, CELL_CERTS);
    EXPECT_EQ(cells[0]->circ_id, 0u);
    certs_cell_t *cc = nullptr;
    // The parser returns the bytes it used; equality with the payload length rules out trailing
    // data.
    ASSERT_EQ(certs_cell_parse(&cc, cells[0]->payload, cells[0]->payload_len),
              ssize_t(cells[0]->payload_len));
    // Fatal on a mismatch, because the loop below indexes the parsed cell by the size of `want`,
    // five for either role.
    ASSERT_EQ(certs_cell_get_n_certs(cc), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const certs_cell_cert_t *e = certs_cell_getconst_certs(cc, i);
      EXPECT_EQ(certs_cell_cert_get_cert_type(e), want[i].first);
      const uint8_t *body = certs_cell_cert_getconstarray_body(e);
      EXPECT_EQ(Bytes(body, body + certs_cell_cert_get_cert_len(e)), want[i].second) << i;
    }
    certs_cell_free(cc);
    var_cell_free(cells[0]);
  }
}

TEST_F(LinkAuthFixture, AuthChallengeOffersMethodsOneAndThree)
{
  open_link(3);
  ASSERT_EQ(connection_or_send_auth_challenge_cell(responder_), 0);
  // Sent twice so that the random parts of two challenges can be compared.
  ASSERT_EQ(connection_or_send_auth_challenge_cell(responder_), 0);
  std::vector<var_cell_t *> cells = take_cells(responder_);
  ASSERT_EQ(cells.size(), 2u);
  // 2-byte circuit IDs on a version-3 link: a 5-byte header, then 32 random
  // bytes, the count and the methods.
  const Bytes tail = {0, 2, 0, 1, 0, 3};
  for (var_cell_t *vc : cells) {
    EXPECT_EQ(vc->command, CELL_AUTH_CHALLENGE);
    // 32 + 6 = 38 bytes; fatal, since the slices below rely on that length.
    ASSERT_EQ(vc->payload_len, 32 + tail.size());
    EXPECT_EQ(Bytes(vc->payload + 32, vc->payload + vc->payload_len), tail);
  }
  // Two equal runs of 32 random bytes are too unlikely to happen by chance, so equality would mean
  // the challenge is reused.
  EXPECT_NE(Bytes(cells[0]->payload, cells[0]->payload + 32),
            Bytes(cells[1]->payload, cells[1]->payload + 32));
  for (var_cell_t *vc : cells)
    var_cell_free(vc);
}

}  // namespace
