// Link authentication between two ends of one TLS session: every reason a
// CERTS, AUTH_CHALLENGE or AUTHENTICATE cell is refused, with its log line,
// the choice of method, and whole authentications in both forms.
#include "core/or/channeltls_auth_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "core/or/channeltls_auth.h"
#include "core/or/link_auth_fixture.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/tls/x509.h"
#include "quendle/link_handshake.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<int, Bytes>>;

Entries parse_certs(const var_cell_t *vc)
{
  certs_cell_t *cc = nullptr;
  EXPECT_GT(certs_cell_parse(&cc, vc->payload, vc->payload_len), 0);
  Entries out;
  for (size_t i = 0; cc && i < certs_cell_getlen_certs(cc); ++i) {
    const certs_cell_cert_t *e = certs_cell_getconst_certs(cc, i);
    const uint8_t *b = certs_cell_cert_getconstarray_body(e);
    out.push_back({certs_cell_cert_get_cert_type(e), Bytes(b, b + certs_cell_cert_get_cert_len(e))});
  }
  certs_cell_free(cc);
  return out;
}

var_cell_t *certs_cell_of(const Entries &entries)
{
  Bytes p = {uint8_t(entries.size())};
  for (const auto &[type, body] : entries) {
    p.push_back(uint8_t(type));
    p.push_back(uint8_t(body.size() >> 8));
    p.push_back(uint8_t(body.size()));
    p.insert(p.end(), body.begin(), body.end());
  }
  var_cell_t *vc = var_cell_new(uint16_t(p.size()));
  vc->command = CELL_CERTS;
  memcpy(vc->payload, p.data(), p.size());
  return vc;
}

Entries without(Entries e, std::initializer_list<int> types)
{
  for (int t : types)
    std::erase_if(e, [t](const auto &entry) { return entry.first == t; });
  return e;
}

class LinkAuth : public LinkAuthFixture {
 protected:
  void SetUp() override
  {
    LinkAuthFixture::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    open_link();
  }

  // Hands each cell to `to`'s handler, recorded as received (AUTHENTICATE
  // aside, as the link layer does), and frees it. Returns the commands.
  std::vector<int> deliver_all(const std::vector<var_cell_t *> &cells, or_connection_t *to)
  {
    std::vector<int> commands;
    for (var_cell_t *vc : cells) {
      commands.push_back(vc->command);
      if (to->handshake_state && vc->command != CELL_AUTHENTICATE)
        or_handshake_state_record_var_cell(to, to->handshake_state, vc, 1);
      deliver(vc, to);
      var_cell_free(vc);
    }
    return commands;
  }

  std::vector<int> carry(or_connection_t *from, or_connection_t *to)
  {
    return deliver_all(sent(from), to);
  }

  static void deliver(var_cell_t *vc, or_connection_t *to)
  {
    switch (vc->command) {
      case CELL_CERTS:
        channel_tls_process_certs_cell(vc, to->chan);
        break;
      case CELL_AUTH_CHALLENGE:
        channel_tls_process_auth_challenge_cell(vc, to->chan);
        break;
      case CELL_AUTHENTICATE:
        channel_tls_process_authenticate_cell(vc, to->chan);
        break;
      default:
        break;
    }
  }

  // The CERTS cell an end would send, as entries; it counts as sent only
  // once the test sends it (send_as).
  Entries certs_of(or_connection_t *end)
  {
    or_handshake_state_t *hs = end->handshake_state;
    crypto_digest_t *before = hs->digest_sent ? crypto_digest_dup(hs->digest_sent) : nullptr;
    EXPECT_EQ(connection_or_send_certs_cell(end), 0);
    crypto_digest_free(hs->digest_sent);
    hs->digest_sent = before;
    std::vector<var_cell_t *> cells = take_cells(end);
    EXPECT_EQ(cells.size(), 1u);
    Entries e = cells.empty() ? Entries() : parse_certs(cells[0]);
    for (var_cell_t *vc : cells)
      var_cell_free(vc);
    return e;
  }

  std::string bad(const char *cell, or_connection_t *at, const char *reason)
  {
    return std::string("Received a bad ") + cell + " cell from 127.0.0.1:" +
           std::to_string(at->base_.port) + ": " + reason;
  }

  // The initiator's AUTHENTICATE cell in answer to the responder's
  // challenge listing `methods`, taken before the responder sees it.
  var_cell_t *authenticate_for(std::vector<uint16_t> methods, bool ed_certs = true)
  {
    EXPECT_EQ(connection_or_send_certs_cell(responder_), 0);
    std::vector<var_cell_t *> to_initiator = sent(responder_);
    to_initiator.push_back(recorded_as_sent(responder_, challenge(methods)));
    Entries mine = certs_of(initiator_);
    if (!ed_certs)
      mine = without(mine, {CERTTYPE_ED_ID_SIGN, CERTTYPE_ED_SIGN_AUTH, CERTTYPE_RSA1024_ID_EDID});
    send_as(initiator_, certs_cell_of(mine), responder_);
    deliver_all(to_initiator, initiator_);
    std::vector<var_cell_t *> out = sent(initiator_);
    var_cell_t *auth = nullptr;
    for (var_cell_t *vc : out) {
      if (vc->command == CELL_AUTHENTICATE && !auth)
        auth = vc;
      else
        var_cell_free(vc);
    }
    return auth;
  }

  // A cell the test made, recorded as if `from` had written it.
  var_cell_t *recorded_as_sent(or_connection_t *from, var_cell_t *vc)
  {
    or_handshake_state_record_var_cell(from, from->handshake_state, vc, 0);
    return vc;
  }
  void send_as(or_connection_t *from, var_cell_t *vc, or_connection_t *to)
  {
    deliver_all({recorded_as_sent(from, vc)}, to);
  }

  var_cell_t *challenge(const std::vector<uint16_t> &methods)
  {
    Bytes p(32, 0x5A);
    p.push_back(uint8_t(methods.size() >> 8));
    p.push_back(uint8_t(methods.size()));
    for (uint16_t m : methods) {
      p.push_back(uint8_t(m >> 8));
      p.push_back(uint8_t(m));
    }
    var_cell_t *vc = var_cell_new(uint16_t(p.size()));
    vc->command = CELL_AUTH_CHALLENGE;
    memcpy(vc->payload, p.data(), p.size());
    return vc;
  }

  bool closed(or_connection_t *c) { return c->base_.marked_for_close != 0; }

  // On a fresh link, the initiator's AUTHENTICATE for a challenge of
  // `methods`, changed by the row, refused with `reason` or (null) accepted
  // with the Ed25519 identity proved exactly when method 3 was used.
  void check_authenticate_row(std::vector<uint16_t> methods, bool ed_certs,
                              const std::function<void(or_handshake_state_t *, or_connection_t *)> &state,
                              const std::function<void(var_cell_t *)> &cell, const char *reason)
  {
    open_link();
    var_cell_t *vc = authenticate_for(methods, ed_certs);
    ASSERT_NE(vc, nullptr);
    const int method = (vc->payload[0] << 8) | vc->payload[1];
    state(responder_->handshake_state, responder_);
    cell(vc);
    LogCapture logs;
    deliver_all({vc}, responder_);
    const or_handshake_state_t *s = responder_->handshake_state;
    if (reason) {
      EXPECT_TRUE(logs.contains(bad("AUTHENTICATE", responder_, reason)));
      EXPECT_TRUE(closed(responder_));
    } else {
      EXPECT_FALSE(closed(responder_));
      EXPECT_TRUE(s->received_authenticate && s->authenticated && s->authenticated_rsa);
      EXPECT_EQ(bool(s->authenticated_ed25519), method == AUTHTYPE_ED25519_SHA256_RFC5705);
    }
    EXPECT_FALSE(logs.contains("Bug:"));
  }
};

// ---- CERTS -------------------------------------------------------------------------

// What a row does to the receiving end before its cell arrives.
using StateFn = std::function<void(or_handshake_state_t *, or_connection_t *)>;
const StateFn keep_state = [](or_handshake_state_t *, or_connection_t *) {};
const StateFn not_v3 = [](or_handshake_state_t *, or_connection_t *c) {
  c->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V2;
};
const StateFn old_link = [](or_handshake_state_t *, or_connection_t *c) { c->link_proto = 2; };
const StateFn before_certs = [](or_handshake_state_t *s, or_connection_t *) {
  s->received_certs_cell = 0;
};
const StateFn authenticated = [](or_handshake_state_t *s, or_connection_t *) {
  s->authenticated = 1;
};

struct CertsRow {
  const char *name;
  StateFn state;
  std::function<var_cell_t *(const Entries &)> cell;
  const char *reason;  // null: accepted
  const char *also_logged = nullptr;
};

TEST_F(LinkAuth, CertsCellChecksAtTheResponderInOrder)
{
  const auto as_sent = [](const Entries &e) { return certs_cell_of(e); };
  const auto twice = [](int type) {
    return [type](const Entries &e) {
      Entries more = e;
      for (const auto &entry : e)
        if (entry.first == type)
          more.push_back(entry);
      return certs_cell_of(more);
    };
  };
  const CertsRow rows[] = {
      {"accepted", keep_state, as_sent, nullptr},
      {"not in the v3 handshake",
       not_v3,
       as_sent, "We're not doing a v3 handshake!"},
      {"old link protocol", old_link,
       as_sent, "We're not using link protocol >= 3"},
      {"second CERTS", [](or_handshake_state_t *s, or_connection_t *) { s->received_certs_cell = 1; },
       as_sent, "We already got one"},
      {"already authenticated",
       authenticated, as_sent,
       "We're already authenticated!"},
      {"empty", keep_state, [](const Entries &) { return var_cell_new(0); }, "It had no body"},
      {"circuit ID", keep_state,
       [](const Entries &e) {
         var_cell_t *vc = certs_cell_of(e);
         vc->circ_id = 7;
         return vc;
       },
       "It had a nonzero circuit ID"},
      {"truncated", keep_state,
       [](const Entries &e) {
         var_cell_t *vc = certs_cell_of(e);
         vc->payload_len -= 1;
         return vc;
       },
       "It couldn't be parsed."},
      {"two identity certificates", keep_state, twice(OR_CERT_TYPE_ID_1024), "Duplicate x509 certificate"},
      {"two Ed25519 identity certificates", keep_state, twice(CERTTYPE_ED_ID_SIGN),
       "Duplicate Ed25519 certificate"},
      {"two cross-certificates", keep_state, twice(CERTTYPE_RSA1024_ID_EDID),
       "Duplicate RSA->Ed25519 crosscert"},
      {"no identity certificate", keep_state,
       [](const Entries &e) { return certs_cell_of(without(e, {OR_CERT_TYPE_ID_1024})); },
       "Invalid certificate chain!"},
      {"unknown type 9 ignored", keep_state,
       [](const Entries &e) {
         Entries more = e;
         more.push_back({9, Bytes(5, 0xEE)});
         return certs_cell_of(more);
       },
       nullptr},
      // With the Ed25519 chain the RSA authentication certificate is not
      // needed, so an undecodable one is only logged.
      {"undecodable authentication certificate skipped", keep_state,
       [](const Entries &e) {
         Entries more = without(e, {OR_CERT_TYPE_AUTH_1024});
         more.push_back({OR_CERT_TYPE_AUTH_1024, Bytes(40, 0x30)});
         return certs_cell_of(more);
       },
       nullptr, "Received undecodable certificate in CERTS cell from 127.0.0.1:40000"},
      {"undecodable Ed25519 certificate skipped, chain then incomplete", keep_state,
       [](const Entries &e) {
         Entries more = without(e, {CERTTYPE_ED_SIGN_AUTH});
         more.push_back({CERTTYPE_ED_SIGN_AUTH, Bytes(10, 1)});
         return certs_cell_of(more);
       },
       "Invalid certificate chain!",
       "Received undecodable Ed certificate in CERTS cell from 127.0.0.1:40000"},
  };
  const Entries sent_by_initiator = certs_of(initiator_);
  for (const CertsRow &row : rows) {
    SCOPED_TRACE(row.name);
    open_link();
    row.state(responder_->handshake_state, responder_);
    LogCapture logs;
    var_cell_t *vc = row.cell(sent_by_initiator);
    channel_tls_process_certs_cell(vc, responder_->chan);
    var_cell_free(vc);
    if (row.reason) {
      EXPECT_TRUE(logs.contains(bad("CERTS", responder_, row.reason)));
      EXPECT_TRUE(closed(responder_));
    } else {
      EXPECT_FALSE(logs.contains("Received a bad CERTS cell"));
      EXPECT_FALSE(closed(responder_));
      EXPECT_TRUE(responder_->handshake_state->received_certs_cell);
      // The responder proves nothing about the peer before AUTHENTICATE.
      EXPECT_FALSE(responder_->handshake_state->authenticated);
      EXPECT_TRUE(logs.contains("Got some good RSA and Ed25519 certificates from 127.0.0.1:40000. "
                                "Waiting for AUTHENTICATE."));
    }
    if (row.also_logged) {
      EXPECT_TRUE(logs.contains(row.also_logged));
    }
    EXPECT_FALSE(logs.contains("Bug:"));
  }
}

// A CERTS cell after the link opened finds no handshake state and is
// refused, never read.
TEST_F(LinkAuth, LateCellsOnAnOpenLinkAreRefused)
{
  const Entries certs = certs_of(initiator_);
  struct {
    const char *cell;
    void (*handler)(var_cell_t *, channel_tls_t *);
    var_cell_t *vc;
    const char *reason;
  } rows[] = {
      {"CERTS", channel_tls_process_certs_cell, certs_cell_of(certs),
       "We're not doing a v3 handshake!"},
      {"AUTH_CHALLENGE", channel_tls_process_auth_challenge_cell, challenge({3}),
       "We're not currently doing a v3 handshake"},
      {"AUTHENTICATE", channel_tls_process_authenticate_cell, var_cell_new(300),
       "We're not doing a v3 handshake"},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.cell);
    open_link();
    or_connection_t *at = row.handler == channel_tls_process_auth_challenge_cell ? initiator_ : responder_;
    at->base_.state = OR_CONN_STATE_OPEN;
    or_handshake_state_free(at->handshake_state);
    LogCapture logs;
    row.handler(row.vc, at->chan);
    EXPECT_TRUE(logs.contains(bad(row.cell, at, row.reason)));
    EXPECT_TRUE(closed(at));
    var_cell_free(row.vc);
  }
}

TEST_F(LinkAuth, InitiatorLearnsTheRespondersIdentitiesFromCerts)
{
  ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
  LogCapture logs;
  EXPECT_EQ(carry(responder_, initiator_), std::vector<int>{CELL_CERTS});
  const or_handshake_state_t *s = initiator_->handshake_state;
  EXPECT_FALSE(closed(initiator_));
  EXPECT_TRUE(s->received_certs_cell && s->authenticated && s->authenticated_rsa &&
              s->authenticated_ed25519);
  char id[DIGEST_LEN];
  ASSERT_EQ(crypto_pk_get_digest(get_server_identity_key(), id), 0);
  EXPECT_EQ(memcmp(s->authenticated_rsa_peer_id, id, DIGEST_LEN), 0);
  EXPECT_EQ(memcmp(initiator_->identity_digest, id, DIGEST_LEN), 0);
  EXPECT_EQ(memcmp(&s->authenticated_ed25519_peer_id, get_master_identity_key(), 32), 0);
  EXPECT_TRUE(logs.contains(
      "Got some good certificates from 127.0.0.1:9001: Authenticated it with RSA and Ed25519"));
  // A relay waits for the challenge before its NETINFO.
  EXPECT_FALSE(s->sent_netinfo);
}

// A link made without an identity in mind tells the bridges what it met:
// a bridge configured at that address without fingerprint takes it.
TEST_F(LinkAuth, ABridgeWithoutFingerprintLearnsItsIdentityFromTheLink)
{
  mark_bridge_list();
  bridge_add_from_config(parse_bridge_line("127.0.0.1:9001"));
  sweep_bridge_list();
  ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
  LogCapture logs;
  carry(responder_, initiator_);
  EXPECT_FALSE(closed(initiator_));
  char id[DIGEST_LEN];
  ASSERT_EQ(crypto_pk_get_digest(get_server_identity_key(), id), 0);
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), id, DIGEST_LEN);
  EXPECT_TRUE(logs.contains("Learned fingerprint " + std::string(hex) +
                            " for bridge 127.0.0.1:9001."));
  EXPECT_NE(find_bridge_by_digest(id), nullptr);
  bridges_free_all();
}

TEST_F(LinkAuth, InitiatorRefusesAnUnexpectedIdentity)
{
  ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
  const char other[DIGEST_LEN] = {9, 9, 9};
  connection_or_set_identity_digest(initiator_, other, nullptr);
  LogCapture logs;
  carry(responder_, initiator_);
  EXPECT_TRUE(logs.contains(bad("CERTS", initiator_, "Problem setting or checking peer id")));
  EXPECT_TRUE(closed(initiator_));
}

TEST_F(LinkAuth, ClientInitiatorAnswersCertsWithNetinfoAndIgnoresTheChallenge)
{
  get_options_mutable()->ORPort_set = 0;
  ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
  ASSERT_EQ(connection_or_send_auth_challenge_cell(responder_), 0);
  std::vector<var_cell_t *> cells = sent(responder_);
  ASSERT_EQ(cells.size(), 2u);
  deliver_all({cells[0]}, initiator_);
  EXPECT_TRUE(initiator_->handshake_state->sent_netinfo);
  deliver_all({cells[1]}, initiator_);
  EXPECT_TRUE(initiator_->handshake_state->received_auth_challenge);
  EXPECT_TRUE(take_cells(initiator_).empty());  // no AUTHENTICATE
  EXPECT_FALSE(closed(initiator_));
}

// ---- AUTH_CHALLENGE ----------------------------------------------------------------

TEST_F(LinkAuth, AuthChallengeChecksAtTheInitiatorInOrder)
{
  struct Row {
    const char *name;
    StateFn state;
    std::function<void(var_cell_t *)> cell;
    const char *reason;
  };
  const auto keep_cell = [](var_cell_t *) {};
  const Row rows[] = {
      {"not in the v3 handshake",
       not_v3,
       keep_cell, "We're not currently doing a v3 handshake"},
      {"old link protocol", old_link,
       keep_cell, "We're not using link protocol >= 3"},
      {"we are the responder", [](or_handshake_state_t *s, or_connection_t *) { s->started_here = 0; },
       keep_cell, "We didn't originate this connection"},
      {"second challenge",
       [](or_handshake_state_t *s, or_connection_t *) { s->received_auth_challenge = 1; }, keep_cell,
       "We already received one"},
      {"before CERTS", before_certs,
       keep_cell, "We haven't gotten a CERTS cell yet"},
      {"circuit ID", keep_state, [](var_cell_t *vc) { vc->circ_id = 1; }, "It had a nonzero circuit ID"},
      {"short", keep_state, [](var_cell_t *vc) { vc->payload_len = 33; }, "It was not well-formed."},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    open_link();
    initiator_->handshake_state->received_certs_cell = 1;
    row.state(initiator_->handshake_state, initiator_);
    var_cell_t *vc = challenge({1, 3});
    row.cell(vc);
    LogCapture logs;
    channel_tls_process_auth_challenge_cell(vc, initiator_->chan);
    var_cell_free(vc);
    EXPECT_TRUE(logs.contains(bad("AUTH_CHALLENGE", initiator_, row.reason)));
    EXPECT_TRUE(closed(initiator_));
    EXPECT_FALSE(logs.contains("Bug:"));
  }
}

TEST_F(LinkAuth, RelayInitiatorPicksTheBestMethodOffered)
{
  struct {
    std::vector<uint16_t> offered;
    int sent;  // 0: no AUTHENTICATE
  } rows[] = {{{3, 1}, 3}, {{1, 3}, 3}, {{1}, 1}, {{2}, 0}, {{7, 2}, 0}, {{}, 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.offered));
    open_link();
    ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
    carry(responder_, initiator_);
    ASSERT_TRUE(initiator_->handshake_state->authenticated);
    LogCapture logs;
    deliver_all({challenge(row.offered)}, initiator_);
    std::vector<var_cell_t *> out = take_cells(initiator_);
    if (row.sent) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]->command, CELL_AUTHENTICATE);
      EXPECT_EQ((out[0]->payload[0] << 8) | out[0]->payload[1], row.sent);
      EXPECT_TRUE(logs.contains("Got an AUTH_CHALLENGE cell from 127.0.0.1:9001: Sending "
                                "authentication type " + std::to_string(row.sent)));
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(logs.contains("but we don't know any of its authentication types. Not "
                                "authenticating."));
    }
    // Either way the NETINFO follows.
    EXPECT_TRUE(initiator_->handshake_state->sent_netinfo);
    EXPECT_FALSE(closed(initiator_));
    for (var_cell_t *vc : out)
      var_cell_free(vc);
  }
}

// ---- AUTHENTICATE ------------------------------------------------------------------

struct AuthRow {
  const char *name;
  StateFn state;
  std::function<void(var_cell_t *)> cell;
  const char *reason;  // null: accepted
};

void flip(var_cell_t *vc, size_t authenticator_offset)
{
  vc->payload[AUTH_CELL_HEADER_LEN + authenticator_offset] ^= 0x01;
}

void set_len(var_cell_t *vc, size_t authlen)
{
  vc->payload[2] = uint8_t(authlen >> 8);
  vc->payload[3] = uint8_t(authlen);
}

TEST_F(LinkAuth, AuthenticateChecksAtTheResponderInOrder)
{
  const auto keep_cell = [](var_cell_t *) {};
  // Offsets in the method-3 authenticator.
  constexpr size_t CID = 8, SID = 40, CID_ED = 72, SID_ED = 104, SLOG = 136, CLOG = 168,
                   SCERT = 200, TLSSECRETS = 232, RAND = 264, SIG = 288;
  const AuthRow rows[] = {
      {"accepted", keep_state, keep_cell, nullptr},
      // RAND is the initiator's own; only the signature covers it.
      {"another RAND, re-signed", keep_state,
       [](var_cell_t *vc) {
         flip(vc, RAND + 3);
         uint8_t *auth = vc->payload + AUTH_CELL_HEADER_LEN;
         ed25519_signature_t sig;
         ASSERT_EQ(ed25519_sign(&sig, auth, SIG, get_current_auth_keypair()), 0);
         memcpy(auth + SIG, sig.sig, 64);
       },
       nullptr},
      {"not in the v3 handshake",
       not_v3,
       keep_cell, "We're not doing a v3 handshake"},
      {"old link protocol", old_link,
       keep_cell, "We're not using link protocol >= 3"},
      {"we are the initiator", [](or_handshake_state_t *s, or_connection_t *) { s->started_here = 1; },
       keep_cell, "We originated this connection"},
      {"second AUTHENTICATE",
       [](or_handshake_state_t *s, or_connection_t *) { s->received_authenticate = 1; }, keep_cell,
       "We already got one!"},
      {"already authenticated", authenticated,
       keep_cell, "The peer is already authenticated"},
      {"before CERTS", before_certs,
       keep_cell, "We never got a certs cell"},
      {"no identity certificate",
       [](or_handshake_state_t *s, or_connection_t *) { zub_x509_cert_free(s->certs->id_cert); },
       keep_cell, "We never got an identity certificate"},
      {"three bytes", keep_state, [](var_cell_t *vc) { vc->payload_len = 3; }, "Cell was way too short"},
      {"truncated", keep_state, [](var_cell_t *vc) { vc->payload_len -= 1; },
       "Authenticator was truncated"},
      {"method 2", keep_state, [](var_cell_t *vc) { vc->payload[1] = 2; },
       "Authenticator type was not recognized"},
      {"224 bytes", keep_state, [](var_cell_t *vc) { set_len(vc, 224); }, "Authenticator was too short"},
      {"no Ed25519 identity of the peer to compute with",
       [](or_handshake_state_t *s, or_connection_t *) { zub_cert_free(s->certs->ed_id_sign); },
       keep_cell, "Couldn't compute expected AUTHENTICATE cell body"},
      {"length one short", keep_state, [](var_cell_t *vc) { set_len(vc, SIG + 64 - 1); },
       "Expected AUTHENTICATE cell body len not as expected."},
      {"another type label", keep_state, [](var_cell_t *vc) { flip(vc, 7); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another CID", keep_state, [](var_cell_t *vc) { flip(vc, CID); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another SID", keep_state, [](var_cell_t *vc) { flip(vc, SID + 31); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another Ed25519 CID", keep_state, [](var_cell_t *vc) { flip(vc, CID_ED); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another Ed25519 SID", keep_state, [](var_cell_t *vc) { flip(vc, SID_ED); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another SLOG", keep_state, [](var_cell_t *vc) { flip(vc, SLOG); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another CLOG", keep_state, [](var_cell_t *vc) { flip(vc, CLOG + 5); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another SCERT", keep_state, [](var_cell_t *vc) { flip(vc, SCERT); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"another TLS binding", keep_state, [](var_cell_t *vc) { flip(vc, TLSSECRETS + 31); },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"no Ed25519 authentication certificate",
       [](or_handshake_state_t *s, or_connection_t *) { zub_cert_free(s->certs->ed_sign_auth); },
       keep_cell, "We never got an Ed25519 authentication certificate."},
      {"bad signature", keep_state, [](var_cell_t *vc) { flip(vc, SIG + 10); },
       "Ed25519 signature wasn't valid."},
  };
  for (const AuthRow &row : rows) {
    SCOPED_TRACE(row.name);
    check_authenticate_row({1, 3}, true, row.state, row.cell, row.reason);
  }
}

// Method 1 after a CERTS cell in the RSA-only form, and what may go wrong
// with its RSA signature.
TEST_F(LinkAuth, RsaAuthenticateChecks)
{
  crypto_pk_t *auth_key = zub_tls_get_my_client_auth_key();
  // A signature by the authentication key over `signed_bytes`.
  const auto resign = [auth_key](var_cell_t *vc, const Bytes &signed_bytes) {
    const size_t sig_len = crypto_pk_keysize(auth_key);
    ASSERT_EQ(vc->payload_len, AUTH_CELL_HEADER_LEN + V3_AUTH_BODY_LEN + sig_len);
    ASSERT_EQ(crypto_pk_private_sign(auth_key,
                                     reinterpret_cast<char *>(vc->payload) + AUTH_CELL_HEADER_LEN +
                                         V3_AUTH_BODY_LEN,
                                     sig_len, reinterpret_cast<const char *>(signed_bytes.data()),
                                     signed_bytes.size()),
              int(sig_len));
  };
  const auto digest_of_body = [](const var_cell_t *vc) {
    Bytes d(DIGEST256_LEN);
    EXPECT_EQ(crypto_digest256(reinterpret_cast<char *>(d.data()),
                               reinterpret_cast<const char *>(vc->payload) + AUTH_CELL_HEADER_LEN,
                               V3_AUTH_BODY_LEN, DIGEST_SHA256),
              0);
    return d;
  };
  struct Row {
    const char *name;
    bool ed_certs;
    StateFn state;
    std::function<void(var_cell_t *)> cell;
    const char *reason;
  };
  const Row rows[] = {
      {"accepted", false, keep_state, [](var_cell_t *) {}, nullptr},
      {"after an Ed25519 identity certificate", true, keep_state, [](var_cell_t *) {},
       "RSA-signed AUTHENTICATE response provided with an ED25519 cert"},
      {"no authentication certificate", false,
       [](or_handshake_state_t *s, or_connection_t *) { zub_x509_cert_free(s->certs->auth_cert); },
       [](var_cell_t *) {}, "We never got an RSA authentication certificate"},
      {"signature garbled", false, keep_state, [](var_cell_t *vc) { flip(vc, V3_AUTH_BODY_LEN + 5); },
       "RSA signature wasn't valid"},
      {"fewer than 32 bytes signed", false, keep_state,
       [&](var_cell_t *vc) {
         Bytes short_digest = digest_of_body(vc);
         short_digest.pop_back();
         resign(vc, short_digest);
       },
       "Not enough data was signed"},
      // Signers sign exactly the digest; more is refused even when it
      // starts with the digest.
      {"digest and one byte more signed", false, keep_state,
       [&](var_cell_t *vc) {
         Bytes longer = digest_of_body(vc);
         longer.push_back(0);
         resign(vc, longer);
       },
       "Signature did not match data to be signed."},
      {"another digest signed", false, keep_state,
       [&](var_cell_t *vc) {
         Bytes d = digest_of_body(vc);
         d[0] ^= 1;
         resign(vc, d);
       },
       "Signature did not match data to be signed."},
      {"another RAND, re-signed", false, keep_state,
       [&](var_cell_t *vc) {
         flip(vc, V3_AUTH_BODY_LEN - 1);
         resign(vc, digest_of_body(vc));
       },
       nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    check_authenticate_row({1}, row.ed_certs, row.state, row.cell, row.reason);
  }
}

// ---- Whole authentications ---------------------------------------------------------

TEST_F(LinkAuth, RelaysProveBothIdentitiesBothWays)
{
  struct {
    std::vector<uint16_t> offered;
    bool ed;
  } rows[] = {{{1, 3}, true}, {{1}, false}};
  char rsa_id[DIGEST_LEN];
  ASSERT_EQ(crypto_pk_get_digest(get_server_identity_key(), rsa_id), 0);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.ed ? "Ed25519" : "RSA");
    open_link();
    // Responder: CERTS and AUTH_CHALLENGE; the relay initiator: CERTS.
    ASSERT_EQ(connection_or_send_certs_cell(responder_), 0);
    std::vector<var_cell_t *> to_initiator = sent(responder_);
    to_initiator.push_back(recorded_as_sent(responder_, challenge(row.offered)));
    Entries mine = certs_of(initiator_);
    if (!row.ed)
      mine = without(mine, {CERTTYPE_ED_ID_SIGN, CERTTYPE_ED_SIGN_AUTH, CERTTYPE_RSA1024_ID_EDID});
    LogCapture logs;
    send_as(initiator_, certs_cell_of(mine), responder_);
    EXPECT_EQ(deliver_all(to_initiator, initiator_),
              (std::vector<int>{CELL_CERTS, CELL_AUTH_CHALLENGE}));
    EXPECT_EQ(carry(initiator_, responder_), std::vector<int>{CELL_AUTHENTICATE});
    EXPECT_TRUE(logs.contains("Looks good."));
    EXPECT_FALSE(logs.contains("Received a bad"));

    for (or_connection_t *end : {initiator_, responder_}) {
      const or_handshake_state_t *s = end->handshake_state;
      EXPECT_FALSE(closed(end));
      EXPECT_TRUE(s->authenticated && s->authenticated_rsa);
      EXPECT_EQ(memcmp(s->authenticated_rsa_peer_id, rsa_id, DIGEST_LEN), 0);
      EXPECT_EQ(memcmp(end->identity_digest, rsa_id, DIGEST_LEN), 0);
    }
    // The responder checked the initiator's Ed25519 identity only with
    // method 3; the initiator learnt the responder's from its CERTS.
    const or_handshake_state_t *r = responder_->handshake_state;
    EXPECT_EQ(bool(r->authenticated_ed25519), row.ed);
    if (row.ed) {
      EXPECT_EQ(memcmp(&r->authenticated_ed25519_peer_id, get_master_identity_key(), 32), 0);
    }
    EXPECT_TRUE(initiator_->handshake_state->authenticated_ed25519);
    // No cell after AUTHENTICATE enters the responder's received digest.
    EXPECT_FALSE(r->digest_received_data);
    EXPECT_TRUE(initiator_->handshake_state->sent_netinfo);
  }
}

}  // namespace
