/*
 * Exercises TLS contexts and connections end to end, mostly with both ends in one thread over a
 * socket pair. The fixture installs one context for both roles, a Pair makes a server and a client
 * connection from it, and the handshake classifies the client's cipher list, which decides the
 * generation of the link and the certificates shown. Further tests follow closing, interrupted
 * writes, derived keys, context rotation, renegotiation and byte counters. Contexts, hooks, the
 * error queue and the counters are shared by the process or thread, so tests restore or clear what
 * they touch.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/tls_ossl.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "tls_test_util.h"

using tls_test::Pair;
using tls_test::shared_key;

namespace {

// Seven days in seconds, 604800; the certificate test expects exactly this span between the two
// validity dates.
constexpr unsigned LIFETIME = 7 * 86400;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Server and client identity are the same key, so either end of a Pair proves shared_key(0).
    ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, shared_key(0), shared_key(0),
                                      LIFETIME));
  }
  void TearDown() override
  {
    zub_tls_free_all();
    // This makes each fixture test check that no error stays queued. A test that provokes errors
    // on purpose has to clear them before it ends.
    EXPECT_EQ(0u, ERR_peek_error());
  }
};

// Reads until `want` bytes arrived or the read reports something other than
// want-read; the writer has already sent everything.
std::string read_all(zub_tls_t *tls, size_t want)
{
  std::string got;
  char buf[4096];
  // Nothing here waits: a want-read just tries again, up to 10000 times. The result can exceed the
  // wanted length, because one read takes up to 4096 bytes.
  for (int i = 0; i < 10000 && got.size() < want; ++i) {
    const int r = zub_tls_read(tls, buf, sizeof(buf));
    if (r > 0)
      got.append(buf, size_t(r));
    else if (r != ZUB_TLS_WANT_READ)
      break;
  }
  return got;
}

bool exchange(Pair &p)
{
  // Both writes finish before either read starts. With one thread driving both ends this works
  // because the messages are short enough to rest in the socket buffers.
  const std::string a = "from the client", b = "from the server";
  return zub_tls_write(p.client, a.data(), a.size()) == int(a.size()) &&
         zub_tls_write(p.server, b.data(), b.size()) == int(b.size()) &&
         read_all(p.server, a.size()) == a && read_all(p.client, b.size()) == b;
}

// What a client of the oldest handshake generation offers.
constexpr const char *V1_CIPHERS = "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA";

int chain_length(zub_tls_t *tls)
{
  // OpenSSL includes the peer's own certificate in this chain on the client but leaves it out on
  // the server. A leaf plus an identity certificate thus counts 2 for the client and 1 for the
  // server.
  STACK_OF(X509) *chain = SSL_get_peer_cert_chain(tls->ssl);
  return chain ? sk_X509_num(chain) : 0;
}

}  // namespace

// Our own client offers a real cipher list: the server answers with its
// unrestricted list and treats the link as the newest generation.
TEST_F(TlsTest, HandshakeOfTheNewestGeneration)
{
  Pair p;
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(CLIENT_CIPHERS_UNRESTRICTED, p.server->client_cipher_list_type);
  EXPECT_STREQ("ECDHE-RSA-AES256-GCM-SHA384", zub_tls_get_ciphersuite_name(p.server));
  EXPECT_STREQ("TLSv1.2", SSL_get_version(p.server->ssl));
  EXPECT_EQ(0, zub_tls_used_v1_handshake(p.server));
  EXPECT_EQ(0, zub_tls_used_v1_handshake(p.client));
  EXPECT_EQ(ZUB_TLS_ST_OPEN, p.server->state);
  EXPECT_TRUE(exchange(p));

  // The link certificate alone, and no certificate asked of the client.
  EXPECT_EQ(1, zub_tls_peer_has_cert(p.client));
  EXPECT_EQ(0, zub_tls_peer_has_cert(p.server));
  EXPECT_EQ(1, chain_length(p.client));
  const zub_x509_cert_t *link_cert, *id_cert;
  // The certificates from this call are borrowed from the context, while the peer and own
  // certificates fetched next are new references that the test frees.
  ASSERT_EQ(0, zub_tls_get_my_certs(1, &link_cert, &id_cert));
  EXPECT_EQ(1, zub_tls_cert_matches_key(p.client, link_cert));
  EXPECT_EQ(0, zub_tls_cert_matches_key(p.client, id_cert));
  zub_x509_cert_t *peer = zub_tls_get_peer_cert(p.client);
  zub_x509_cert_t *own = zub_tls_get_own_cert(p.server);
  ASSERT_TRUE(peer && own);
  // The digests are compared because the peer's certificate is a separate object parsed from the
  // handshake, so its pointer tells nothing.
  EXPECT_EQ(0, memcmp(zub_x509_cert_get_cert_digests(peer),
                      zub_x509_cert_get_cert_digests(link_cert), sizeof(common_digests_t)));
  EXPECT_EQ(0, memcmp(zub_x509_cert_get_cert_digests(own),
                      zub_x509_cert_get_cert_digests(link_cert), sizeof(common_digests_t)));
  zub_x509_cert_free(peer);
  zub_x509_cert_free(own);
  EXPECT_EQ(nullptr, zub_tls_get_peer_cert(p.server));

  crypto_pk_t *identity = nullptr;
  LogCapture log;
  // The client saw the link certificate alone and the server saw none, so neither end can prove an
  // identity and the output stays null.
  EXPECT_EQ(-1, zub_tls_verify(LOG_WARN, p.client, &identity));
  EXPECT_TRUE(log.contains("No distinct identity certificate found"));
  EXPECT_EQ(-1, zub_tls_verify(LOG_WARN, p.server, &identity));
  EXPECT_EQ(nullptr, identity);
}

// A client offering only the oldest ciphers gets the oldest handshake: the
// identity chain inside TLS, in both directions.
TEST_F(TlsTest, HandshakeOfTheOldestGenerationProvesIdentities)
{
  const std::string lacking = tls_test::ciphers_not_offered(V1_CIPHERS);
  if (!lacking.empty())
    GTEST_SKIP() << "this TLS library lacks " << lacking
                 << ": no client of the oldest handshake generation can be made";
  Pair p;
  // The list is replaced before the handshake, so the server sees just these two ciphers in the
  // ClientHello.
  ASSERT_EQ(1, SSL_set_cipher_list(p.client->ssl, V1_CIPHERS));
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(CLIENT_CIPHERS_V1, p.server->client_cipher_list_type);
  EXPECT_EQ(1, zub_tls_used_v1_handshake(p.server));
  EXPECT_STREQ("DHE-RSA-AES256-SHA", zub_tls_get_ciphersuite_name(p.server));
  EXPECT_EQ(2, chain_length(p.client));  // the client's view keeps the leaf
  EXPECT_EQ(1, chain_length(p.server));
  EXPECT_TRUE(exchange(p));
  for (zub_tls_t *end : {p.server, p.client}) {
    crypto_pk_t *identity = nullptr;
    // In this generation both sides send a chain, so the proof works at each end. The key it
    // returns belongs to the caller.
    ASSERT_EQ(0, zub_tls_verify(LOG_WARN, end, &identity));
    EXPECT_TRUE(crypto_pk_eq_keys(identity, shared_key(0)));
    crypto_pk_free(identity);
  }
}

TEST_F(TlsTest, ClientCipherListClasses)
{
  zub_tls_reset_v2_cipher_list_for_tests();
  SSL *ssl = SSL_new(zub_tls_context_get(1)->ctx);
  ASSERT_TRUE(ssl);
  // These are the two-byte cipher ids of the list, and their order matters to the classification.
  const uint16_t fictitious[] = {
      0xC00A, 0xC014, 0x0039, 0x0038, 0xC00F, 0xC005, 0x0035, 0xC007, 0xC009, 0xC011,
      0xC013, 0x0033, 0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0004, 0x0005, 0x002F,
      0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A,
  };
  auto find = [&](uint16_t id) {
    // The id is split high byte first, as on the wire: 0xC00A becomes C0 0A. An id this library
    // does not know gives null.
    const unsigned char b[2] = {uint8_t(id >> 8), uint8_t(id)};
    return SSL_CIPHER_find(ssl, b);
  };
  // The expected list is cut down to what this library knows, in unchanged order, since unknown
  // ids cannot be put on a cipher stack.
  std::vector<uint16_t> known;
  for (uint16_t id : fictitious)
    if (find(id))
      known.push_back(id);
  // Failed look-ups may leave errors behind, which TearDown would count.
  ERR_clear_error();
  // The edits below touch positions up to index 3, so at least four ciphers are needed.
  ASSERT_GE(known.size(), 4u);

  // With a known list of a, b, c, d, the moved list is a, c, b, d and the missing one is a, b, c.
  auto moved = known;
  std::swap(moved[1], moved[2]);
  auto missing = known;
  missing.erase(missing.begin() + 3);
  auto extra = known;
  // 0xC02F does not occur in the fictitious list, so this differs from it by one added cipher.
  extra.insert(extra.begin() + 2, 0xC02F);
  auto scsv_front = known, scsv_mid = known, scsv_end = known;
  // 0x00FF is the renegotiation indicator and no real cipher, so it must not change the class
  // wherever it stands.
  scsv_front.insert(scsv_front.begin(), 0x00FF);
  scsv_mid.insert(scsv_mid.begin() + 2, 0x00FF);
  scsv_end.push_back(0x00FF);
  // A list counts as the oldest class when it holds nothing beyond that class's two ciphers, which
  // the empty list also satisfies. One cipher outside them means unrestricted, unless the whole
  // list matches the fictitious one exactly.
  const struct {
    const char *what;
    std::vector<uint16_t> ids;
    int expect;
  } cases[] = {
      {"fictitious", known, CLIENT_CIPHERS_V2},
      {"indicator first", scsv_front, CLIENT_CIPHERS_V2},
      {"indicator inside", scsv_mid, CLIENT_CIPHERS_V2},
      {"indicator last", scsv_end, CLIENT_CIPHERS_V2},
      {"one moved", moved, CLIENT_CIPHERS_UNRESTRICTED},
      {"one missing", missing, CLIENT_CIPHERS_UNRESTRICTED},
      {"one extra", extra, CLIENT_CIPHERS_UNRESTRICTED},
      {"oldest ciphers", {0x0033, 0x0039}, CLIENT_CIPHERS_V1},
      {"one oldest", {0x0039}, CLIENT_CIPHERS_V1},
      {"empty", {}, CLIENT_CIPHERS_V1},
      {"modern", {0xC02F, 0xC030}, CLIENT_CIPHERS_UNRESTRICTED},
  };
  for (const auto &c : cases) {
    STACK_OF(SSL_CIPHER) *sk = sk_SSL_CIPHER_new_null();
    for (uint16_t id : c.ids) {
      const SSL_CIPHER *cipher = find(id);
      ASSERT_TRUE(cipher) << std::hex << id;
      sk_SSL_CIPHER_push(sk, cipher);
    }
    // This SSL was made directly from the context and belongs to no Pair, so each list is judged
    // afresh and no earlier answer is kept.
    EXPECT_EQ(c.expect, zub_tls_classify_client_ciphers(ssl, sk)) << c.what;
    // Only the stack is freed; the cipher entries belong to the library.
    sk_SSL_CIPHER_free(sk);
  }
  EXPECT_EQ(CLIENT_CIPHERS_ERR, zub_tls_classify_client_ciphers(ssl, nullptr));
  SSL_free(ssl);
}

TEST_F(TlsTest, ClassificationIsCachedPerConnection)
{
  Pair p;
  STACK_OF(SSL_CIPHER) *v1 = sk_SSL_CIPHER_new_null();
  STACK_OF(SSL_CIPHER) *modern = sk_SSL_CIPHER_new_null();
  const unsigned char a[2] = {0x00, 0x33}, b[2] = {0xC0, 0x2F};
  sk_SSL_CIPHER_push(v1, SSL_CIPHER_find(p.server->ssl, a));
  sk_SSL_CIPHER_push(modern, SSL_CIPHER_find(p.server->ssl, b));
  EXPECT_EQ(CLIENT_CIPHERS_V1, zub_tls_classify_client_ciphers(p.server->ssl, v1));
  {
    LogCapture log;
    // Judged by itself the modern list would be unrestricted, so the old answer shows that the
    // first result was kept. The silent log shows that the second call does no new classification.
    EXPECT_EQ(CLIENT_CIPHERS_V1, zub_tls_classify_client_ciphers(p.server->ssl, modern));
    EXPECT_TRUE(log.messages().empty());
  }
  sk_SSL_CIPHER_free(v1);
  sk_SSL_CIPHER_free(modern);
}

TEST_F(TlsTest, CleanAndAbruptCloseAreTold)
{
  {
    Pair p;
    ASSERT_TRUE(p.handshake());
    // 0 means that close_notify went out but the peer's has not come yet, which is enough here; a
    // negative value would be a failure.
    ASSERT_GE(SSL_shutdown(p.client->ssl), 0);
    char buf[16];
    EXPECT_EQ(ZUB_TLS_CLOSED, zub_tls_read(p.server, buf, sizeof(buf)));
    EXPECT_EQ(ZUB_TLS_ST_CLOSED, p.server->state);
  }
  {
    Pair p;
    ASSERT_TRUE(p.handshake());
    zub_tls_free(p.client);  // no close_notify: the socket just goes
    char buf[16];
    const int r = zub_tls_read(p.server, buf, sizeof(buf));
    // The exact code is left open, since an abrupt end can surface in more than one way. It must
    // be an error, and neither a clean close nor a request to try again.
    EXPECT_LT(r, 0);
    EXPECT_NE(ZUB_TLS_CLOSED, r);
    EXPECT_NE(ZUB_TLS_WANT_READ, r);
    EXPECT_NE(ZUB_TLS_ST_CLOSED, p.server->state);
  }
}

// A full socket interrupts a write; the retry must present the same length
// and sends exactly that, whatever more is offered.
TEST_F(TlsTest, WantWriteAndWantRead)
{
  Pair p(4096);
  ASSERT_TRUE(p.handshake());
  char buf[1];
  EXPECT_EQ(ZUB_TLS_WANT_READ, zub_tls_read(p.client, buf, sizeof(buf)));

  // A block of 10000 bytes fits into one TLS record, whose limit is 16384, so a write either takes
  // the whole block or is interrupted as a whole.
  const std::string block(10000, 'z');
  size_t sent = 0;
  int r;
  while ((r = zub_tls_write(p.client, block.data(), block.size())) > 0)
    sent += size_t(r);
  ASSERT_EQ(ZUB_TLS_WANT_WRITE, r);
  // The connection remembers the length of the interrupted write, because OpenSSL wants the same
  // write presented again.
  EXPECT_EQ(block.size(), zub_tls_get_forced_write_size(p.client));
  // Still full: the same answer and the same pending length.
  EXPECT_EQ(ZUB_TLS_WANT_WRITE, zub_tls_write(p.client, block.data(), block.size() + 500));
  EXPECT_EQ(block.size(), zub_tls_get_forced_write_size(p.client));

  // While the reader drains, each retry offers more; exactly the pending
  // length goes out.
  const std::string longer(block.size() + 1500, 'z');
  std::string received;
  for (int i = 0; i < 1000 && r == ZUB_TLS_WANT_WRITE; ++i) {
    // A wanted length of 1 makes this return after the first successful read, at most 4096 bytes,
    // so the socket drains little by little between the retries.
    received += read_all(p.server, 1);
    r = zub_tls_write(p.client, longer.data(), longer.size());
  }
  // Although 11500 bytes were offered, the retry reports the pending 10000, and the remembered
  // length goes back to zero.
  EXPECT_EQ(int(block.size()), r);
  EXPECT_EQ(0u, zub_tls_get_forced_write_size(p.client));
  // The number still to read is what was sent before the interruption plus the pending block, less
  // what already arrived. Asking for more would spin through every round of read_all.
  received += read_all(p.server, sent + block.size() - received.size());
  EXPECT_EQ(sent + block.size(), received.size());
}

TEST_F(TlsTest, RetryShorterThanTheInterruptedWriteIsFatal)
{
  Pair p(4096);
  ASSERT_TRUE(p.handshake());
  const std::string block(10000, 'z');
  // The loop writes until the socket is full; the failed last call leaves a pending length of
  // 10000.
  while (zub_tls_write(p.client, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(block.size(), zub_tls_get_forced_write_size(p.client));
  // 9900 is less than the pending 10000, which trips an assertion. The death test runs the call in
  // a child process, so this process keeps its connection intact.
  EXPECT_DEATH(zub_tls_write(p.client, block.data(), block.size() - 100), "wantwrite_n");
}

TEST_F(TlsTest, KeyingMaterialAgreesWithinAndDiffersAcrossConnections)
{
  // Two separate handshakes with the same keys and context show that the derived values depend on
  // the connection and not just on the identities.
  Pair p1, p2;
  ASSERT_TRUE(p1.handshake());
  ASSERT_TRUE(p2.handshake());
  const uint8_t context[] = {1, 2, 3, 4, 5};
  auto exported = [&](zub_tls_t *tls, const uint8_t *ctx, size_t len) {
    uint8_t out[32];
    EXPECT_EQ(0, zub_tls_export_key_material(tls, out, ctx, len, "EXPORTER FOR ZUB TESTS"));
    return std::string(reinterpret_cast<char *>(out), sizeof(out));
  };
  auto secrets = [&](zub_tls_t *tls) {
    uint8_t out[32];
    EXPECT_EQ(0, zub_tls_get_tlssecrets(tls, out));
    return std::string(reinterpret_cast<char *>(out), sizeof(out));
  };
  EXPECT_EQ(exported(p1.client, context, 5), exported(p1.server, context, 5));
  EXPECT_EQ(exported(p1.client, nullptr, 0), exported(p1.server, nullptr, 0));
  // A null context of length 0 is accepted, but its output must differ from that of a five-byte
  // context under the same label.
  EXPECT_NE(exported(p1.client, context, 5), exported(p1.client, nullptr, 0));
  EXPECT_NE(exported(p1.client, context, 5), exported(p2.client, context, 5));
  EXPECT_EQ(secrets(p1.client), secrets(p1.server));
  EXPECT_NE(secrets(p1.client), secrets(p2.client));
  // With no buffer and length 0 the call only reports the size of the master secret, 48 bytes in
  // TLS 1.2.
  EXPECT_EQ(48u, SSL_SESSION_get_master_key(SSL_get_session(p1.client->ssl), nullptr, 0));
}

// The secrets value is HMAC-SHA256 keyed with the master secret over both
// randoms and the label with its NUL, computed here from the library's parts.
TEST_F(TlsTest, TlsSecretsLayout)
{
  Pair p;
  ASSERT_TRUE(p.handshake());
  // The 105 bytes are 32 of client random, 32 of server random and 41 of label.
  uint8_t input[105];
  SSL_get_client_random(p.client->ssl, input, 32);
  SSL_get_server_random(p.client->ssl, input + 32, 32);
  // The label has 40 characters; copying 41 takes its terminating NUL along, and leaving that out
  // would change the result.
  memcpy(input + 64, "Zub V3 handshake TLS cross-certification", 41);
  uint8_t key[48];
  ASSERT_EQ(48u, SSL_SESSION_get_master_key(SSL_get_session(p.client->ssl), key, sizeof(key)));
  char expect[32];
  crypto_hmac_sha256(expect, reinterpret_cast<char *>(key), sizeof(key),
                     reinterpret_cast<char *>(input), sizeof(input));
  uint8_t got[32];
  ASSERT_EQ(0, zub_tls_get_tlssecrets(p.client, got));
  EXPECT_EQ(0, memcmp(expect, got, 32));
}

TEST_F(TlsTest, RotationKeepsOldConnectionsAndFreesTheOldContext)
{
  // Held by pointer so that both old connections can be dropped in the middle of the test.
  auto p1 = std::make_unique<Pair>();
  ASSERT_TRUE(p1->handshake());
  zub_tls_context_t *old_ctx = zub_tls_context_get(1);
  EXPECT_EQ(4, old_ctx->refcnt);  // two slots, two connections
  const zub_x509_cert_t *old_link;
  ASSERT_EQ(0, zub_tls_get_my_certs(1, &old_link, nullptr));
  // The digests are copied by value, so the later comparison does not depend on how long the old
  // certificate lives.
  common_digests_t old_digests = *zub_x509_cert_get_cert_digests(old_link);

  ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, shared_key(0), shared_key(0),
                                    LIFETIME));
  EXPECT_NE(old_ctx, zub_tls_context_get(1));
  EXPECT_EQ(zub_tls_context_get(0), zub_tls_context_get(1));
  // The rotation took the two slots away, 4 - 2, and the two open connections still hold the old
  // context.
  EXPECT_EQ(2, old_ctx->refcnt);
  EXPECT_TRUE(exchange(*p1));

  Pair p2;
  ASSERT_TRUE(p2.handshake());
  zub_x509_cert_t *peer = zub_tls_get_peer_cert(p2.client);
  ASSERT_TRUE(peer);
  // The identity keys are the same as before, but each new context makes its own link certificate.
  EXPECT_NE(0, memcmp(&old_digests, zub_x509_cert_get_cert_digests(peer), sizeof(old_digests)));
  zub_x509_cert_free(peer);
  // Freeing the last connection of the old context frees it; the leak
  // checker of the sanitizer build sees anything left behind.
  p1.reset();
  // The two slots and the two ends of p2 hold the new context.
  EXPECT_EQ(2 + 2, zub_tls_context_get(1)->refcnt);
}

TEST(TlsContexts, CertificatesOfEachRole)
{
  // There is no fixture here, so the test installs its contexts itself and frees them at the end.
  crypto_pk_t *client_id = shared_key(0), *server_id = shared_key(2);
  // No server identity: a client context without certificates.
  ASSERT_EQ(0, zub_tls_context_init(0, client_id, nullptr, LIFETIME));
  // Both pointers start at a value that is neither null nor valid, so the nulls checked below must
  // have been written by the call.
  const zub_x509_cert_t *link = reinterpret_cast<const zub_x509_cert_t *>(1), *id = link;
  EXPECT_EQ(-1, zub_tls_get_my_certs(1, &link, &id));
  EXPECT_EQ(0, zub_tls_get_my_certs(0, &link, &id));
  EXPECT_EQ(nullptr, link);
  EXPECT_EQ(nullptr, id);
  EXPECT_EQ(nullptr, zub_tls_get_my_client_auth_key());
  EXPECT_EQ(nullptr, zub_tls_context_get(1));

  // Separate contexts for the two roles.
  ASSERT_EQ(0, zub_tls_context_init(0, client_id, server_id, LIFETIME));
  EXPECT_NE(zub_tls_context_get(0), zub_tls_context_get(1));
  // With a server identity present, the server role shows the link certificate along with the
  // identity one.
  ASSERT_EQ(0, zub_tls_get_my_certs(1, &link, &id));
  EXPECT_EQ(zub_tls_context_get(1)->my_link_cert, link);
  crypto_pk_t *id_key = zub_tls_cert_get_key(const_cast<zub_x509_cert_t *>(id));
  EXPECT_TRUE(crypto_pk_eq_keys(id_key, server_id));
  // The key fetched from the certificate is a new object, so it is freed here; the pointers link
  // and id stay with the context.
  crypto_pk_free(id_key);
  // The two keys of a context differ in size: 1024 bits for authentication, 2048 for the link.
  EXPECT_EQ(1024, crypto_pk_num_bits(zub_tls_context_get(1)->auth_key));
  EXPECT_EQ(2048, crypto_pk_num_bits(zub_tls_context_get(1)->link_key));

  // One shared context: the client role shows the authentication certificate.
  ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, client_id, server_id, LIFETIME));
  zub_tls_context_t *shared = zub_tls_context_get(1);
  EXPECT_EQ(shared, zub_tls_context_get(0));
  // Two roles share one object, so it is counted twice and must survive until both slots let it
  // go.
  EXPECT_EQ(2, shared->refcnt);
  ASSERT_EQ(0, zub_tls_get_my_certs(0, &link, &id));
  EXPECT_EQ(shared->my_auth_cert, link);
  EXPECT_EQ(shared->my_id_cert, id);
  EXPECT_EQ(shared->auth_key, zub_tls_get_my_client_auth_key());
  {
    Pair p;
    EXPECT_TRUE(p.handshake());
  }
  zub_tls_free_all();
  EXPECT_EQ(nullptr, zub_tls_context_get(0));
  EXPECT_EQ(nullptr, zub_tls_context_get(1));
}

namespace {

// Whether this library makes keys on the named curve (builds may leave
// P-224 out).
bool library_has_curve(const char *name)
{
  ossl_pkey_ptr key(EVP_EC_gen(name));
  // A curve the library does not have leaves an error queued, which must not leak into the test
  // that asked.
  ERR_clear_error();
  return key != nullptr;
}

}  // namespace

TEST(TlsContexts, CurveNames)
{
  const int p224 = library_has_curve("P-224");
  // A null name is accepted as the default and letter case makes no difference. P384 is refused
  // although it is a known curve, so the answer depends on which curves links may use as well as
  // on the library.
  const struct {
    const char *name;
    int ok;
  } cases[] = {{nullptr, 1}, {"P256", 1}, {"p256", 1}, {"P224", p224}, {"p224", p224},
               {"P384", 0},  {"", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(c.ok, evaluate_ecgroup_for_tls(c.name)) << (c.name ? c.name : "(null)");
}

TEST(TlsContexts, WriteOverheadRatioStartsAtOne)
{
  // The counters are global and other tests add to them. Starting at zero also covers the case
  // where the ratio would have nothing to divide by.
  total_bytes_written_over_tls = 0;
  total_bytes_written_by_tls = 0;
  EXPECT_EQ(1.0, tls_get_write_overhead_ratio());
}

namespace {

// The argument must point to an int that outlives the connection's use of the callback.
void count_call(zub_tls_t *, void *arg)
{
  ++*static_cast<int *>(arg);
}

// Drives a renegotiation the client starts; true when the client finished it.
bool client_renegotiates(Pair &p)
{
  // This call only schedules the renegotiation; the SSL_do_handshake calls in the loop carry it
  // out.
  if (SSL_renegotiate(p.client->ssl) != 1)
    return false;
  char buf[64];
  for (int round = 0; round < 100; ++round) {
    const int hs = SSL_do_handshake(p.client->ssl);
    if (hs == 1)
      return true;
    // The error has to be asked for right after the failed step, before another TLS call can
    // change the queue.
    const int e = SSL_get_error(p.client->ssl, hs);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return false;
    // The server takes its part from within zub_tls_read. No application data is under way, so its
    // normal answer is a want code; anything else ends the attempt, as happens when renegotiation
    // is blocked.
    const int r = zub_tls_read(p.server, buf, sizeof(buf));
    if (r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE)
      return false;
  }
  return false;
}

}  // namespace

TEST_F(TlsTest, RenegotiationIsSeenOnceAndCanBeBlocked)
{
  // The allowed case blocks first and then unblocks, so it also shows that unblocking undoes the
  // block.
  for (bool blocked : {false, true}) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    int calls = 0;
    zub_tls_set_renegotiate_callback(p.server, count_call, &calls);
    if (blocked) {
      zub_tls_block_renegotiation(p.server);
    } else {
      zub_tls_block_renegotiation(p.server);
      zub_tls_unblock_renegotiation(p.server);
      zub_tls_assert_renegotiation_unblocked(p.server);
    }
    LogCapture log;
    const bool renegotiated = client_renegotiates(p);
    EXPECT_EQ(!blocked, renegotiated);
    if (renegotiated) {
      // Data sent after the renegotiation proves that the link still works under the new keys.
      ASSERT_EQ(5, zub_tls_write(p.client, "after", 5));
      EXPECT_EQ("after", read_all(p.server, 5));
      // The callback has already taken the event, so asking again finds none.
      EXPECT_EQ(0, zub_tls_server_got_renegotiate(p.server));
    }
    // A blocked renegotiation must not reach the callback at all.
    EXPECT_EQ(blocked ? 0 : 1, calls);
    // The refused attempt leaves errors behind, and TearDown expects an empty queue.
    ERR_clear_error();
  }
}

namespace {

constexpr const char *OLDEST_CIPHERS_NOTICE = "none of the ciphers of the oldest link handshake";

}  // namespace

// A library without the oldest generation's ciphers refuses the server's
// first list: the connection starts from the unrestricted list and serves
// later clients, the client's finishing step keeps the client's own list
// (so a renegotiation still finds ciphers), and the notice comes once.
TEST_F(TlsTest, WithoutTheOldestCiphersLaterClientsStillLink)
{
  tls_test::WithoutDhe without_dhe;
  LogCapture log;
  // The second round meets the same lack of ciphers, so a count of 1 below shows that the notice
  // is not repeated for each connection.
  for (int i = 0; i < 2; ++i) {
    Pair p;
    // The client's list is taken before the handshake and compared afterwards, because the
    // finishing step must not replace it.
    const std::string client_list = zub_tls_tls12_cipher_names(p.client->ssl);
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(CLIENT_CIPHERS_UNRESTRICTED, p.server->client_cipher_list_type);
    EXPECT_STREQ("ECDHE-RSA-AES256-GCM-SHA384", zub_tls_get_ciphersuite_name(p.server));
    EXPECT_EQ(0, zub_tls_used_v1_handshake(p.server));
    EXPECT_EQ(client_list, zub_tls_tls12_cipher_names(p.client->ssl));
    EXPECT_EQ(1, chain_length(p.client));
    EXPECT_TRUE(exchange(p));
    // The renegotiation sends the client's cipher list again, so it fails if the handshake left
    // that list without usable ciphers.
    EXPECT_TRUE(client_renegotiates(p));
  }
  int notices = 0;
  for (const CapturedLog &m : log.messages())
    if (m.msg.find(OLDEST_CIPHERS_NOTICE) != std::string::npos) {
      ++notices;
      EXPECT_EQ(LOG_NOTICE, m.severity);
    }
  EXPECT_EQ(1, notices);
  // Falling back to the unrestricted list is expected here, so the refused first list must not be
  // logged as an error.
  EXPECT_FALSE(log.contains("setting ciphers"));
  EXPECT_FALSE(log.contains("Bug:"));
}

// Where the library has them, the oldest generation's list is taken as it
// is and nothing is noticed.
TEST_F(TlsTest, WithTheOldestCiphersNothingIsNoticed)
{
  const std::string lacking = tls_test::ciphers_not_offered(V1_CIPHERS);
  if (!lacking.empty())
    GTEST_SKIP() << "this TLS library lacks " << lacking;
  // The notice comes once and may already have been used up by an earlier test. Without this reset
  // its absence would prove nothing.
  zub_tls_reset_oldest_ciphers_notice_for_tests();
  LogCapture log;
  Pair p;
  // The server starts from the oldest list before any handshake, and the client's offer decides
  // later whether that changes.
  EXPECT_EQ(V1_CIPHERS, zub_tls_tls12_cipher_names(p.server->ssl));
  EXPECT_FALSE(log.contains(OLDEST_CIPHERS_NOTICE));
}

// A client of the oldest generation finds no cipher it shares with such a
// library: the handshake fails on both ends, as any mismatch does.
TEST_F(TlsTest, WithoutTheOldestCiphersTheirClientsAreRefused)
{
  const std::string lacking = tls_test::ciphers_not_offered(V1_CIPHERS);
  if (!lacking.empty())
    GTEST_SKIP() << "this TLS library lacks " << lacking
                 << ": no client of the oldest handshake generation can be made";
  tls_test::WithoutDhe without_dhe;
  LogCapture log;
  // The pair is made while the restriction holds, so its server starts without the oldest ciphers.
  // The client's list is then set directly and does not pass through the restriction.
  Pair p;
  // The client's end is not the library under trial: it keeps the ciphers.
  ASSERT_EQ(1, SSL_set_cipher_list(p.client->ssl, V1_CIPHERS));
  int server_rv = 0, client_rv = 0;
  EXPECT_FALSE(p.handshake(&server_rv, &client_rv));
  // The bounds ask for a failure on each side and leave the exact code open.
  EXPECT_LT(server_rv, ZUB_TLS_CLOSED);
  EXPECT_LT(client_rv, ZUB_TLS_WANT_READ);
  // A failed handshake must not move the connection on to the open state.
  EXPECT_EQ(ZUB_TLS_ST_HANDSHAKE, p.server->state);
  EXPECT_FALSE(log.contains("Bug:"));
  ERR_clear_error();
}

// Where even the unrestricted list is refused, a server connection cannot
// be made, and the refusal is logged as any other.
TEST_F(TlsTest, ServerConnectionFailsWhenNoListIsTaken)
{
  // Puts the original hooks back when the test ends, so that the refusal does not carry over into
  // later tests.
  HookRestore<zub_tls_hooks_t> restore(zub_tls_hooks());
  zub_tls_reset_oldest_ciphers_notice_for_tests();
  // This imitates how the library refuses a list: it queues a reason and returns 0. The logged
  // text checked below comes from that reason.
  zub_tls_hooks()->set_cipher_list = [](SSL *, const char *) {
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
    return 0;
  };
  int fds[2];
  tls_test::make_socketpair(fds);
  LogCapture log;
  EXPECT_EQ(nullptr, zub_tls_new(fds[0], 1));
  EXPECT_TRUE(log.contains("TLS error while setting ciphers: no cipher match"));
  // The notice speaks of going on without the oldest ciphers, which would be untrue when no list
  // is taken.
  EXPECT_FALSE(log.contains(OLDEST_CIPHERS_NOTICE));
  EXPECT_EQ(nullptr, zub_tls_new(fds[1], 0));
  // Neither connection was made, so both sockets still belong to the test.
  close(fds[0]);
  close(fds[1]);
}

// The start-up check names a cipher list of which the library has nothing.
TEST(TlsStartUp, CipherListsTheLibraryLacksAreNamed)
{
  // Null means that nothing required is missing; the same answer without the DHE suites shows that
  // they are not required.
  EXPECT_EQ(nullptr, zub_tls_missing_required_algorithm());
  {
    tls_test::WithoutDhe without_dhe;
    EXPECT_EQ(nullptr, zub_tls_missing_required_algorithm());
  }
  HookRestore<zub_tls_hooks_t> restore(zub_tls_hooks());
  // A lambda without captures can still reach a static variable, which lets each step below choose
  // the refused list. It must be set before the first call, since the hook compares against it.
  static const char *refused;
  zub_tls_hooks()->set_cipher_list = [](SSL *ssl, const char *list) {
    // Only the list under trial is refused and the others go to the library, so the answer must
    // name that very list.
    return strcmp(list, refused) ? SSL_set_cipher_list(ssl, list) : 0;
  };
  refused = UNRESTRICTED_SERVER_CIPHER_LIST;
  EXPECT_STREQ("all of the TLS cipher suites a relay offers current clients "
               "(" UNRESTRICTED_SERVER_CIPHER_LIST ")",
               zub_tls_missing_required_algorithm());
  refused = CLIENT_CIPHER_LIST;
  EXPECT_STREQ("all of the TLS cipher suites a client offers (" CLIENT_CIPHER_LIST ")",
               zub_tls_missing_required_algorithm());
  EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(TlsTest, BlockedRenegotiationFailsItsAssertion)
{
  Pair p;
  // The block is set without a handshake, since the assertion looks only at the connection's
  // options.
  zub_tls_block_renegotiation(p.server);
  EXPECT_DEATH(zub_tls_assert_renegotiation_unblocked(p.server), "NO_RENEGOTIATION");
}

namespace {

// A certificate for `key`, signed by `signer`, valid around now.
X509 *make_x509(EVP_PKEY *key, EVP_PKEY *signer, const char *cn, const char *issuer_cn)
{
  X509 *x = X509_new();
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // The certificate is valid from one hour before now to one hour after.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME *name = zub_x509_name_new(cn), *issuer = zub_x509_name_new(issuer_cn);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer);
  // The certificate keeps its own copies of the names.
  X509_NAME_free(name);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers all the fields set before it. The caller owns
  // the certificate returned.
  EXPECT_GT(X509_sign(x, signer, EVP_sha256()), 0);
  return x;
}

}  // namespace

// The oldest handshake's identity proof against a server that shows a chain
// of our choosing.
TEST_F(TlsTest, IdentityProofNeedsASigningRsaIdentity)
{
  ossl_pkey_ptr link(crypto_pk_get_openssl_evp_pkey_(shared_key(2), 1));
  ossl_pkey_ptr id_a(crypto_pk_get_openssl_evp_pkey_(shared_key(0), 1));
  ossl_pkey_ptr id_b(crypto_pk_get_openssl_evp_pkey_(shared_key(3), 1));
  ossl_pkey_ptr id_ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(link && id_a && id_b && id_ec);
  // In the second case the leaf is signed by one identity while the chain shows another. In the
  // third the signature is right but the identity key is of the wrong type.
  const struct {
    const char *what;
    EVP_PKEY *leaf_signer, *identity;
    int expect;
  } cases[] = {
      {"signed by the identity", id_a.get(), id_a.get(), 0},
      {"signed by another key", id_a.get(), id_b.get(), -1},
      {"identity key not RSA", id_ec.get(), id_ec.get(), -1},
  };
  for (const auto &c : cases) {
    // The names agree in all cases, so they cannot be the reason for a refusal; only the keys and
    // signatures differ.
    X509 *leaf = make_x509(link.get(), c.leaf_signer, "www.link.net", "www.id.com");
    X509 *id = make_x509(c.identity, c.identity, "www.id.com", "www.id.com");
    // The server is a plain library object and no connection of ours, which leaves its chain free
    // to choose.
    ossl_ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    // The RSA identity of shared_key(0) has 1024 bits, which OpenSSL accepts at level 1 but not at
    // level 2.
    SSL_CTX_set_security_level(ctx.get(), 1);
    ASSERT_EQ(1, SSL_CTX_use_certificate(ctx.get(), leaf));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey(ctx.get(), link.get()));
    ASSERT_EQ(1, SSL_CTX_add1_chain_cert(ctx.get(), id));
    // The context took its own references, so these two are given up here.
    X509_free(leaf);
    X509_free(id);

    int fds[2];
    tls_test::make_socketpair(fds);
    SSL *server = SSL_new(ctx.get());
    SSL_set_fd(server, fds[0]);
    zub_tls_t *client = zub_tls_new(fds[1], 0);
    // Both results start as unfinished. The loop steps the two ends in turn, client first because
    // it opens the handshake, and leaves alone an end that is done.
    int rc = ZUB_TLS_WANT_READ, rs = -1;
    for (int round = 0; round < 100 && (rc != ZUB_TLS_DONE || rs != 1); ++round) {
      if (rc != ZUB_TLS_DONE)
        rc = zub_tls_handshake(client);
      if (rs != 1)
        rs = SSL_accept(server);
    }
    // The handshake succeeds even with an unfit identity; it is refused only when zub_tls_verify
    // looks at the chain.
    ASSERT_EQ(ZUB_TLS_DONE, rc) << c.what;
    crypto_pk_t *identity = nullptr;
    LogCapture log;
    EXPECT_EQ(c.expect, zub_tls_verify(LOG_WARN, client, &identity)) << c.what;
    // An identity is handed out only on success, so callers have nothing to free after a refusal.
    EXPECT_EQ(c.expect == 0, identity != nullptr) << c.what;
    if (identity) {
      EXPECT_TRUE(crypto_pk_eq_keys(identity, shared_key(0)));
    }
    crypto_pk_free(identity);
    zub_tls_free(client);
    SSL_free(server);
    // SSL_set_fd does not pass ownership of the socket, unlike our own connection, which closes
    // its end when freed.
    close(fds[0]);
    ERR_clear_error();
  }
}

TEST_F(TlsTest, CountersPendingBytesAndReleasedSockets)
{
  // The write-overhead ratio at the end is computed from these global counters, so earlier traffic
  // is taken out first.
  total_bytes_written_over_tls = 0;
  total_bytes_written_by_tls = 0;
  auto p = std::make_unique<Pair>();
  ASSERT_TRUE(p->handshake());
  const std::string msg(100, 'm');
  ASSERT_EQ(100, zub_tls_write(p->server, msg.data(), msg.size()));
  char buf[10];
  ASSERT_EQ(10, zub_tls_read(p->client, buf, sizeof(buf)));
  // The record of 100 bytes was decrypted as a whole and 10 were taken, which leaves 90 waiting
  // inside the connection.
  EXPECT_EQ(90, zub_tls_get_pending_bytes(p->client));

  size_t n_read, n_written;
  zub_tls_get_n_raw_bytes(p->server, &n_read, &n_written);
  EXPECT_GT(n_read, 0u);
  EXPECT_GT(n_written, 100u);  // the handshake and the record's overhead
  // Each call reports the bytes since the previous one, so a second call right after the first
  // gives zeros.
  zub_tls_get_n_raw_bytes(p->server, &n_read, &n_written);
  EXPECT_EQ(0u, n_read);
  EXPECT_EQ(0u, n_written);
  EXPECT_GT(tls_get_write_overhead_ratio(), 1.0);

  // A released socket outlives its connection; the other is closed with it.
  const int server_fd = p->fds[0], client_fd = p->fds[1];
  zub_tls_release_socket(p->server);
  p.reset();
  // fcntl with F_GETFD fails on a closed descriptor, which makes it a test for being open. The
  // released one is then closed by hand.
  EXPECT_NE(-1, fcntl(server_fd, F_GETFD));
  EXPECT_EQ(-1, fcntl(client_fd, F_GETFD));
  close(server_fd);
}

TEST(TlsContexts, EcdheGroupOfTheServer)
{
  const bool p224 = library_has_curve("P-224");
  for (unsigned flags : {0u, unsigned(ZUB_TLS_CTX_ECDHE_P224)}) {
    // The skip comes in the second round, after the default P-256 round has already been checked.
    if (flags && !p224)
      GTEST_SKIP() << "this TLS library lacks the P-224 group";
    ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER | flags, shared_key(0),
                                      shared_key(0), LIFETIME));
    Pair p;
    // The client puts P-224 first where it can, so a P-256 result in the first round shows that
    // the server's setting decided.
    ASSERT_EQ(1, SSL_set1_groups_list(p.client->ssl, p224 ? "P-224:P-256" : "P-256"));
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(flags ? NID_secp224r1 : NID_X9_62_prime256v1, SSL_get_negotiated_group(p.server->ssl));
    zub_tls_free_all();
  }
}

namespace {

// "www." + min..max base-32 characters + suffix.
bool random_name_shape(const std::string &name, size_t min, size_t max, const std::string &suffix)
{
  // The length is checked before the suffix comparison, whose start position would wrap below zero
  // for a short name.
  if (name.rfind("www.", 0) != 0 || name.size() < 4 + suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string mid = name.substr(4, name.size() - 4 - suffix.size());
  return mid.size() >= min && mid.size() <= max &&
         mid.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string::npos;
}

std::string common_name(const X509_NAME *name)
{
  char buf[256];
  // A negative result means that there is no common name, and the function then returns an empty
  // string.
  const int n = X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(name), NID_commonName, buf,
                                          sizeof(buf));
  // The common name must be the only entry of the name.
  EXPECT_EQ(1, X509_NAME_entry_count(name));
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

TEST_F(TlsTest, ContextCertificatesAndNames)
{
  const zub_tls_context_t *ctx = zub_tls_context_get(1);
  // The link and authentication certificates live for the context's lifetime, but the identity
  // certificate for 365 days whatever lifetime was asked.
  const struct {
    const zub_x509_cert_t *cert;
    const crypto_pk_t *key;
    int bits;
    time_t lifetime;
    const char *subject_suffix;
  } cases[] = {
      {ctx->my_link_cert, ctx->link_key, 2048, LIFETIME, ".net"},
      {ctx->my_auth_cert, ctx->auth_key, 1024, LIFETIME, ".net"},
      {ctx->my_id_cert, shared_key(0), 1024, 365 * 86400, ".com"},
  };
  const std::string issuer = common_name(X509_get_issuer_name(ctx->my_id_cert->cert));
  EXPECT_TRUE(random_name_shape(issuer, 8, 20, ".com")) << issuer;
  // The identity certificate names itself as issuer, and the loop expects the same issuer name on
  // the other two.
  EXPECT_EQ(issuer, common_name(X509_get_subject_name(ctx->my_id_cert->cert)));
  for (const auto &c : cases) {
    const std::string subject = common_name(X509_get_subject_name(c.cert->cert));
    EXPECT_TRUE(random_name_shape(subject, 8, 20, c.subject_suffix)) << subject;
    EXPECT_EQ(issuer, common_name(X509_get_issuer_name(c.cert->cert)));
    EXPECT_EQ(2, X509_get_version(c.cert->cert));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(c.cert->cert));
    // The length of the validity period is compared and not its dates, so the test does not depend
    // on when it starts.
    EXPECT_EQ(c.lifetime, tls_test::asn1_to_time(X509_get0_notAfter(c.cert->cert)) -
                              tls_test::asn1_to_time(X509_get0_notBefore(c.cert->cert)));
    crypto_pk_t *key = zub_tls_cert_get_key(const_cast<zub_x509_cert_t *>(c.cert));
    EXPECT_TRUE(crypto_pk_eq_keys(key, c.key));
    EXPECT_EQ(c.bits, crypto_pk_num_bits(key));
    crypto_pk_free(key);
    // All three certificates are checked against the identity certificate, which therefore also
    // has to verify itself.
    EXPECT_EQ(1, zub_tls_cert_is_valid(LOG_WARN, c.cert, ctx->my_id_cert, time(nullptr), 0));
  }
  // Link and authentication certificate share one random subject, so the two differ in key but not
  // in name.
  EXPECT_EQ(common_name(X509_get_subject_name(ctx->my_link_cert->cert)),
            common_name(X509_get_subject_name(ctx->my_auth_cert->cert)));

  // The client names a random server.
  Pair p;
  ASSERT_TRUE(p.handshake());
  const char *sni = SSL_get_servername(p.server->ssl, TLSEXT_NAMETYPE_host_name);
  ASSERT_TRUE(sni);
  EXPECT_TRUE(random_name_shape(sni, 4, 25, ".com")) << sni;
}

// A client offering exactly the fictitious list gets the renegotiating
// generation: the link certificate alone first, then a renegotiation in
// which both sides show their identity chains.
TEST_F(TlsTest, RenegotiatingGenerationEndToEnd)
{
  Pair p;
  const uint16_t fictitious[] = {
      0xC00A, 0xC014, 0x0039, 0x0038, 0xC00F, 0xC005, 0x0035, 0xC007, 0xC009, 0xC011,
      0xC013, 0x0033, 0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0004, 0x0005, 0x002F,
      0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A,
  };
  // The names keep the order of the ids, because the server recognises this client by the exact
  // sequence. Ids unknown to the library are left out on both sides.
  std::string names;
  for (uint16_t id : fictitious) {
    const unsigned char b[2] = {uint8_t(id >> 8), uint8_t(id)};
    if (const SSL_CIPHER *c = SSL_CIPHER_find(p.client->ssl, b))
      names += std::string(names.empty() ? "" : ":") + SSL_CIPHER_get_name(c);
  }
  ERR_clear_error();
  // A cipher can be known by its id and still not be offered, which would make the client's list
  // differ from the one the server looks for.
  const std::string lacking = tls_test::ciphers_not_offered(names);
  if (!lacking.empty())
    GTEST_SKIP() << "this TLS library lacks " << lacking
                 << ": no client can offer the renegotiating generation's exact list";
  ASSERT_EQ(1, SSL_set_cipher_list(p.client->ssl, names.c_str()));
  LogCapture log;
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(CLIENT_CIPHERS_V2, p.server->client_cipher_list_type) << names;
  EXPECT_TRUE(log.contains("Completed V2 TLS handshake with client; waiting for renegotiation."));
  EXPECT_STREQ("DHE-RSA-AES256-SHA", zub_tls_get_ciphersuite_name(p.server));
  EXPECT_EQ(0, zub_tls_used_v1_handshake(p.server));
  // The first handshake looks like an ordinary one: a single certificate from the server and none
  // from the client.
  EXPECT_EQ(1, chain_length(p.client));
  EXPECT_EQ(0, zub_tls_peer_has_cert(p.server));

  int calls = 0;
  // The callback must be in place before the client starts, or the one event would pass uncounted.
  zub_tls_set_renegotiate_callback(p.server, count_call, &calls);
  ASSERT_TRUE(client_renegotiates(p));
  // The server handles TLS events while it reads, so this exchange both tests the link and brings
  // the server up to date before the count.
  ASSERT_EQ(5, zub_tls_write(p.client, "after", 5));
  EXPECT_EQ("after", read_all(p.server, 5));
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(log.contains("Got a TLS renegotiation from peer"));
  for (zub_tls_t *end : {p.server, p.client}) {
    crypto_pk_t *identity = nullptr;
    // After the renegotiation both ends hold the other's identity chain, so the proof that had
    // nothing to work on after the first handshake now succeeds.
    ASSERT_EQ(0, zub_tls_verify(LOG_WARN, end, &identity));
    EXPECT_TRUE(crypto_pk_eq_keys(identity, shared_key(0)));
    crypto_pk_free(identity);
  }
}
