// The link-handshake state: what a fresh one holds for each role, and the
// digests of handshake cells against SHA-256 over their wire bytes.
#include "core/or/or_handshake_state.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "core/or/cell.h"
#include "core/or/or_connection_st.h"
#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Computes the expected value straight from OpenSSL's SHA256, apart from the digest code under
// test, so a mistake in that code can't also appear in the expected value.
Bytes sha256(const Bytes &b)
{
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// Returns the digest of what has been recorded so far. Tests may call it midway and go on
// recording afterwards.
Bytes digest_of(crypto_digest_t *d)
{
  Bytes out(DIGEST256_LEN);
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out.data()), out.size());
  return out;
}

// The caller owns the cell and must release it with var_cell_free. The length is stored in 16
// bits, so a payload may be at most 65535 bytes.
var_cell_t *make_var_cell(uint8_t command, circid_t circ_id, const Bytes &payload)
{
  var_cell_t *c = var_cell_new(uint16_t(payload.size()));
  c->command = command;
  c->circ_id = circ_id;
  memcpy(c->payload, payload.data(), payload.size());
  return c;
}

// Each test gets a zeroed connection, which means no handshake state yet and wide_circ_ids at 0,
// so links begin with 2-byte circuit IDs. Tests overwrite the link certificate hook and don't put
// it back themselves; that is left to restore_.
class HandshakeState : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = zub_new_zero<or_connection_t>(); }
  // The state goes first because the connection holds the pointer to it. FreshStateByRole has
  // already freed its last state by now, so or_handshake_state_free must leave the field null for
  // this second call to be harmless.
  void TearDown() override
  {
    or_handshake_state_free(conn_->handshake_state);
    zub_free(conn_);
  }
  // Returns the state owned by the connection. If one is already there, init keeps it and this
  // returns the old one, whatever role is asked for.
  or_handshake_state_t *start(int started_here)
  {
    EXPECT_EQ(connection_init_or_handshake_state(conn_, started_here), 0);
    return conn_->handshake_state;
  }
  or_connection_t *conn_ = nullptr;
  HookRestore<or_handshake_hooks_t> restore_{or_handshake_hooks()};
};

TEST_F(HandshakeState, FreshStateByRole)
{
  ed25519_keypair_t kp;
  ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  // Static because the hook takes a plain function: a lambda with captures would not convert to
  // one, and without captures it can only reach static storage.
  static zub_cert_t *link_cert;
  link_cert = zub_cert_create(&kp, CERT_TYPE_SIGNING_LINK, &kp.pubkey, 1000000, 86400, 0);
  ASSERT_NE(link_cert, nullptr);
  or_handshake_hooks()->get_current_link_cert_cert = []() -> const zub_cert_t * {
    return link_cert;
  };

  for (int started_here : {1, 0}) {
    SCOPED_TRACE(started_here);
    or_handshake_state_t *s = start(started_here);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->started_here, unsigned(started_here));
    EXPECT_EQ(s->digest_sent_data, 1u);
    EXPECT_EQ(s->digest_received_data, 1u);
    EXPECT_EQ(s->sent_versions_at, 0);
    EXPECT_FALSE(s->received_versions || s->received_certs_cell || s->authenticated);
    // Both directions are open from the start, but their digest objects appear only when a first
    // cell is recorded.
    EXPECT_EQ(s->digest_sent, nullptr);
    EXPECT_EQ(s->digest_received, nullptr);
    ASSERT_NE(s->certs, nullptr);
    EXPECT_EQ(s->certs->started_here, started_here);
    if (started_here) {
      EXPECT_EQ(s->own_link_cert, nullptr);
    } else {
      // A copy: the relay may rotate its certificate during the handshake.
      ASSERT_NE(s->own_link_cert, nullptr);
      EXPECT_NE(s->own_link_cert, link_cert);
      EXPECT_TRUE(zub_cert_eq(s->own_link_cert, link_cert));
    }
    // Freed inside the loop so that the responder pass starts anew. Otherwise init would treat it
    // as a duplicate call and hand back the initiator's state.
    or_handshake_state_free(conn_->handshake_state);
  }
  zub_cert_free(link_cert);
}

TEST_F(HandshakeState, ResponderWithoutLinkCertAndSecondInitKeepsState)
{
  or_handshake_hooks()->get_current_link_cert_cert = []() -> const zub_cert_t * {
    return nullptr;
  };
  or_handshake_state_t *s = start(0);
  EXPECT_EQ(s->own_link_cert, nullptr);
  // Serves as a marker: a state rebuilt by the second init would have this bit back at 0.
  s->received_versions = 1;

  LogCapture logs;
  EXPECT_EQ(connection_init_or_handshake_state(conn_, 1), 0);
  EXPECT_TRUE(logs.contains("Duplicate call to connection_init_or_handshake_state!"));
  EXPECT_EQ(conn_->handshake_state, s);
  EXPECT_EQ(s->started_here, 0u);
  EXPECT_EQ(s->received_versions, 1u);
}

// Each direction's digest covers exactly the wire bytes of its cells in
// order, with the header width the link has when the cell passes.
TEST_F(HandshakeState, DigestsCoverWireBytesPerDirection)
{
  or_handshake_hooks()->get_current_link_cert_cert = []() -> const zub_cert_t * {
    return nullptr;
  };
  or_handshake_state_t *s = start(1);

  // VERSIONS 3, 4, 5 out with 2-byte IDs, as always.
  var_cell_t *versions = make_var_cell(CELL_VERSIONS, 0, {0, 3, 0, 4, 0, 5});
  // The last argument is the direction, 0 for sent and 1 for received. This cell is 11 bytes on
  // the wire: 2 of ID, 1 of command, 2 of length and 6 of payload.
  or_handshake_state_record_var_cell(conn_, s, versions, 0);
  EXPECT_EQ(s->digest_received, nullptr);
  ASSERT_NE(s->digest_sent, nullptr);
  // Their VERSIONS in, then a CERTS once 4-byte IDs are on.
  or_handshake_state_record_var_cell(conn_, s, versions, 1);
  // Switched between two received cells, so one digest has to mix header widths: 11 bytes of
  // VERSIONS, 9 of CERTS and 514 of padding, 534 in all.
  conn_->wide_circ_ids = 1;
  var_cell_t *certs = make_var_cell(CELL_CERTS, 0, {0xAB, 0xCD});
  or_handshake_state_record_var_cell(conn_, s, certs, 1);
  // A fixed cell in: 514 bytes with 4-byte IDs.
  cell_t padding{};
  // Four different bytes make the byte order of the ID visible, and the marks at both ends of the
  // payload catch a digest that is shifted or stops short.
  padding.circ_id = 0x01020304;
  padding.command = CELL_PADDING;
  padding.payload[0] = 0x77;
  padding.payload[CELL_PAYLOAD_SIZE - 1] = 0x99;
  or_handshake_state_record_cell(conn_, s, &padding, 1);

  const Bytes sent = {0, 0, CELL_VERSIONS, 0, 6, 0, 3, 0, 4, 0, 5};
  Bytes received = sent;
  const Bytes certs_wire = {0, 0, 0, 0, CELL_CERTS, 0, 2, 0xAB, 0xCD};
  received.insert(received.end(), certs_wire.begin(), certs_wire.end());
  Bytes padding_wire(CELL_MAX_NETWORK_SIZE, 0);
  padding_wire[0] = 1, padding_wire[1] = 2, padding_wire[2] = 3, padding_wire[3] = 4;
  padding_wire[4] = CELL_PADDING;
  padding_wire[5] = 0x77;
  padding_wire[CELL_MAX_NETWORK_SIZE - 1] = 0x99;
  received.insert(received.end(), padding_wire.begin(), padding_wire.end());

  EXPECT_EQ(digest_of(s->digest_sent), sha256(sent));
  EXPECT_EQ(digest_of(s->digest_received), sha256(received));
  // Reading the digest leaves it running.
  EXPECT_EQ(digest_of(s->digest_received), sha256(received));

  var_cell_free(versions);
  var_cell_free(certs);
}

TEST_F(HandshakeState, NarrowFixedCellIs512Bytes)
{
  or_handshake_hooks()->get_current_link_cert_cert = []() -> const zub_cert_t * {
    return nullptr;
  };
  or_handshake_state_t *s = start(0);
  cell_t cell{};
  cell.circ_id = 0xAABBCCDD;  // only the low 16 bits go out
  cell.command = CELL_NETINFO;
  or_handshake_state_record_cell(conn_, s, &cell, 1);
  // 514 less the 2 ID bytes a narrow link doesn't send gives 512. The command therefore sits at
  // index 2 instead of 4.
  Bytes wire(CELL_MAX_NETWORK_SIZE - 2, 0);
  wire[0] = 0xCC, wire[1] = 0xDD, wire[2] = CELL_NETINFO;
  EXPECT_EQ(digest_of(s->digest_received), sha256(wire));
}

// A closed direction takes nothing, not even a digest object; an open sent
// direction still takes a fixed cell, with a bug warning.
TEST_F(HandshakeState, FlagsGateEachDirection)
{
  or_handshake_hooks()->get_current_link_cert_cert = []() -> const zub_cert_t * {
    return nullptr;
  };
  or_handshake_state_t *s = start(1);
  cell_t cell{};
  cell.command = CELL_NETINFO;
  var_cell_t *vc = make_var_cell(CELL_AUTHENTICATE, 0, {1, 2, 3});

  s->digest_sent_data = 0;
  s->digest_received_data = 0;
  LogCapture logs;
  for (int incoming : {0, 1}) {
    or_handshake_state_record_cell(conn_, s, &cell, incoming);
    or_handshake_state_record_var_cell(conn_, s, vc, incoming);
  }
  EXPECT_EQ(s->digest_sent, nullptr);
  EXPECT_EQ(s->digest_received, nullptr);
  // The warning is behind the flag too: the outgoing fixed cell just passed to a closed direction
  // was ignored silently.
  EXPECT_FALSE(logs.contains("non-variable-length"));

  s->digest_sent_data = 1;
  or_handshake_state_record_cell(conn_, s, &cell, 0);
  EXPECT_TRUE(logs.contains(
      "We shouldn't be sending any non-variable-length cells while making a handshake digest.  "
      "But we think we are sending one with type 8."));
  ASSERT_NE(s->digest_sent, nullptr);
  // Covers just the one cell recorded after reopening. Those offered while the direction was
  // closed must not show up in the digest later.
  Bytes wire(CELL_MAX_NETWORK_SIZE - 2, 0);
  wire[2] = CELL_NETINFO;
  EXPECT_EQ(digest_of(s->digest_sent), sha256(wire));
  // Incoming fixed cells are the normal case and say nothing.
  logs.clear();
  s->digest_received_data = 1;
  or_handshake_state_record_cell(conn_, s, &cell, 1);
  EXPECT_FALSE(logs.contains("non-variable-length"));
  var_cell_free(vc);
}

}  // namespace
