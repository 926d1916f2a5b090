// The onion-service circuit map over real circuits, against a plain model:
// take-overs, hidden marked circuits, purpose-filtered lookups, and
// circuits leaving the map as they close or go.
#include "feature/hs/hs_circuitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

// Checks the global map from onion-service tokens to circuits, first by thousands of random steps
// against a std::map and then in short fixed scenarios. The fixture makes bare origin and relay
// circuits and sets their purpose directly, since lookups filter on it. Two tables steer the
// random test: one tells which token types fit which kind of circuit, the other wraps the named
// getters with the purposes they accept. Teardown frees the circuits before the map and expects
// the map to be empty by then, so a circuit that fails to leave on release is noticed in whichever
// test made it.
class CircuitMapTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(2000000);
    hs_circuitmap_init();
  }
  void TearDown() override
  {
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    smartlist_clear(circuit_get_pending_close_list());
    EXPECT_EQ(hs_circuitmap_size(), 0u) << "every freed circuit left the map";
    hs_circuitmap_free_all();
  }
  static origin_circuit_t *origin(uint8_t purpose)
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    return c;
  }
  static or_circuit_t *relay(uint8_t purpose)
  {
    or_circuit_t *c = or_circuit_new(0, nullptr);
    c->base_.purpose = purpose;
    return c;
  }
};

// What each token type carries, on which kind of circuit.
struct TypeInfo {
  hs_token_type_t type;
  // Token length in bytes: 32 for the v3 introduction keys, 20 for the rest. The random test cuts
  // its 32-byte values down to this.
  size_t len;
  // True when the token belongs on a relay's or_circuit_t, false for an origin circuit.
  bool relay;
};
// The random test draws from this table with a literal 7, so a new row needs that number changed
// as well.
const TypeInfo kTypes[] = {
    {HS_TOKEN_REND_RELAY_SIDE, 20, true},       {HS_TOKEN_INTRO_V2_RELAY_SIDE, 20, true},
    {HS_TOKEN_INTRO_V3_RELAY_SIDE, 32, true},   {HS_TOKEN_REND_SERVICE_SIDE, 20, false},
    {HS_TOKEN_INTRO_V2_SERVICE_SIDE, 20, false}, {HS_TOKEN_INTRO_V3_SERVICE_SIDE, 32, false},
    {HS_TOKEN_REND_CLIENT_SIDE, 20, false},
};

// The named lookups, each with its type and the purposes it accepts.
struct Lookup {
  const char *name;
  hs_token_type_t type;
  // A holder with a purpose outside this list must be reported as not found, even though its token
  // is in the map.
  std::vector<uint8_t> purposes;
  // The lambdas below capture nothing, which is what lets them convert to a plain function
  // pointer.
  circuit_t *(*get)(const std::string &token);
};
// A missed lookup gives null, and it must stay null: taking the address of base_ through a null
// pointer would be undefined.
circuit_t *as_base(or_circuit_t *c)
{
  return c ? &c->base_ : nullptr;
}
circuit_t *as_base(origin_circuit_t *c)
{
  return c ? &c->base_ : nullptr;
}
// Points into the string without copying. A temporary argument is fine as long as the pointer is
// used within the same full expression, as the calls below do.
const uint8_t *bytes(const std::string &s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}
// Reads 32 bytes whatever the string's size, so it must be given a full-length token.
ed25519_public_key_t key_of(const std::string &s)
{
  ed25519_public_key_t k;
  memcpy(k.pubkey, s.data(), 32);
  return k;
}
// Two rows share the client rendezvous type. They differ only in CIRCUIT_PURPOSE_C_ESTABLISH_REND,
// which the "established" getter leaves out.
const Lookup kLookups[] = {
    {"intro v3 relay", HS_TOKEN_INTRO_V3_RELAY_SIDE, {CIRCUIT_PURPOSE_INTRO_POINT},
     [](const std::string &t) {
       const ed25519_public_key_t k = key_of(t);
       return as_base(hs_circuitmap_get_intro_circ_v3_relay_side(&k));
     }},
    {"intro v2 relay", HS_TOKEN_INTRO_V2_RELAY_SIDE, {CIRCUIT_PURPOSE_INTRO_POINT},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_intro_circ_v2_relay_side(bytes(t)));
     }},
    {"rend relay", HS_TOKEN_REND_RELAY_SIDE, {CIRCUIT_PURPOSE_REND_POINT_PENDING},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_rend_circ_relay_side(bytes(t)));
     }},
    {"intro v3 service", HS_TOKEN_INTRO_V3_SERVICE_SIDE,
     {CIRCUIT_PURPOSE_S_INTRO, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO},
     [](const std::string &t) {
       const ed25519_public_key_t k = key_of(t);
       return as_base(hs_circuitmap_get_intro_circ_v3_service_side(&k));
     }},
    {"intro v2 service", HS_TOKEN_INTRO_V2_SERVICE_SIDE,
     {CIRCUIT_PURPOSE_S_INTRO, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_intro_circ_v2_service_side(bytes(t)));
     }},
    {"rend service", HS_TOKEN_REND_SERVICE_SIDE,
     {CIRCUIT_PURPOSE_S_CONNECT_REND, CIRCUIT_PURPOSE_S_REND_JOINED},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_rend_circ_service_side(bytes(t)));
     }},
    {"established rend client", HS_TOKEN_REND_CLIENT_SIDE,
     {CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_PURPOSE_C_REND_READY_ACKED,
      CIRCUIT_PURPOSE_C_REND_JOINED},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_established_rend_circ_client_side(bytes(t)));
     }},
    {"rend client", HS_TOKEN_REND_CLIENT_SIDE,
     {CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_PURPOSE_C_REND_READY_ACKED,
      CIRCUIT_PURPOSE_C_REND_JOINED, CIRCUIT_PURPOSE_C_ESTABLISH_REND},
     [](const std::string &t) {
       return as_base(hs_circuitmap_get_rend_circ_client_side(bytes(t)));
     }},
};

// CIRCUIT_PURPOSE_OR is in no lookup's list, so a circuit that moves to it keeps its token but
// disappears from the named getters.
const uint8_t kRelayPurposes[] = {CIRCUIT_PURPOSE_OR, CIRCUIT_PURPOSE_INTRO_POINT,
                                  CIRCUIT_PURPOSE_REND_POINT_PENDING};
const uint8_t kOriginPurposes[] = {
    CIRCUIT_PURPOSE_C_ESTABLISH_REND, CIRCUIT_PURPOSE_C_REND_READY,
    CIRCUIT_PURPOSE_C_REND_READY_ACKED, CIRCUIT_PURPOSE_C_REND_JOINED,
    CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, CIRCUIT_PURPOSE_S_INTRO,
    CIRCUIT_PURPOSE_S_CONNECT_REND,   CIRCUIT_PURPOSE_S_REND_JOINED};

TEST_F(CircuitMapTest, BehavesAsAPlainMapOfTokensToCircuits)
{
  // The fixed seed makes a failing step number reproducible.
  std::mt19937_64 rng(107);
  std::vector<circuit_t *> circs;
  for (int i = 0; i < 24; ++i)
    circs.push_back(i % 2 ? as_base(relay(kRelayPurposes[rng() % 3]))
                          : as_base(origin(kOriginPurposes[rng() % 8])));
  // A few token values, so that circuits take tokens from each other; the
  // same bytes serve under several types.
  std::vector<std::string> values;
  // Six values among 24 circuits make collisions frequent. The 20-byte tokens are prefixes of the
  // same values, so a map that ignored the type or the length would mix them up.
  for (int i = 0; i < 6; ++i) {
    std::string v(32, '\0');
    for (auto &c : v)
      c = char(rng());
    values.push_back(v);
  }
  using Key = std::pair<int, std::string>;
  // Each circuit appears here at most once, because it can hold only one token; forget() depends
  // on that.
  std::map<Key, circuit_t *> model;
  // Searches by circuit, not by key, and returns right after the erase, which invalidates the
  // iterator. A circuit without an entry is simply left alone.
  auto forget = [&](circuit_t *c) {
    for (auto it = model.begin(); it != model.end(); ++it)
      if (it->second == c) {
        model.erase(it);
        return;
      }
  };

  LogCapture logs(LOG_WARN);
  for (int step = 0; step < 4000; ++step) {
    circuit_t *c = circs[rng() % circs.size()];
    // Out of ten draws, five register, two remove, two change the purpose and one closes. The last
    // does nothing if the circuit is already marked.
    const int op = int(rng() % 10);
    if (op < 5) {
      // Register a token of a type this kind of circuit takes.
      const bool is_relay = !CIRCUIT_IS_ORIGIN(c);
      const TypeInfo *t;
      // Redraws until the type fits the circuit. This ends because the table has rows for both
      // kinds.
      do {
        t = &kTypes[rng() % 7];
      } while (t->relay != is_relay);
      const std::string token = values[rng() % values.size()].substr(0, t->len);
      const Key key{t->type, token};
      // The current holder and its mark are read before the call, which may change both.
      circuit_t *holder = model.count(key) ? model[key] : nullptr;
      const bool holder_was_marked = holder && holder->marked_for_close;
      // The circuit's previous token goes first, then the other holder's entry. Say A holds token
      // x and B holds y: when B registers x, both old entries vanish and only x to B remains.
      forget(c);
      if (holder && holder != c)
        forget(holder);
      hs_circuitmap_register_circuit(c, t->type, t->len, bytes(token));
      model[key] = c;
      if (holder && holder != c) {
        EXPECT_EQ(holder->hs_token, nullptr);
        ASSERT_TRUE(holder->marked_for_close);
        // A holder that was marked earlier keeps the reason it was closed with; only a mark made
        // by the take-over must say FINISHED.
        if (!holder_was_marked) {
          EXPECT_EQ(holder->marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
        }
      }
    } else if (op < 7) {
      // Also reached for circuits that hold no token, where it must do nothing and stay silent.
      hs_circuitmap_remove_circuit(c);
      forget(c);
      EXPECT_EQ(c->hs_token, nullptr);
    } else if (op < 9) {
      // Nothing in the map changes here; only the answers of the purpose-filtered getters do.
      c->purpose = CIRCUIT_IS_ORIGIN(c) ? kOriginPurposes[rng() % 8] : kRelayPurposes[rng() % 3];
    } else if (!c->marked_for_close) {
      // Closing takes it out of the map; a marked circuit hides its token
      // even before that, as a taken-over one would.
      if (rng() % 2) {
        // The regular way of closing removes the entry at once, so the model forgets it too.
        circuit_mark_for_close(c, END_CIRC_REASON_NONE);
        forget(c);
      } else {
        // Only the flag is set, so the entry stays in both map and model. The direct lookup below
        // still finds the circuit, while the named getters must not.
        c->marked_for_close = 1;
        c->marked_for_close_file = __FILE__;
      }
    }

    ASSERT_EQ(hs_circuitmap_size(), model.size()) << "step " << step;
    // The lookup by type and token ignores purpose and mark, so the model's holder is expected
    // without any filtering.
    for (const auto &[key, holder] : model) {
      ASSERT_EQ(hs_circuitmap_get_circuit(hs_token_type_t(key.first), key.second.size(),
                                          bytes(key.second)),
                holder);
    }
    for (const Lookup &l : kLookups) {
      // One random token per getter and step, cut to 32 or 20 bytes to suit its type. Many draws
      // hit nothing, which tests the null answer as well.
      const std::string token = values[rng() % values.size()].substr(
          0, l.type == HS_TOKEN_INTRO_V3_RELAY_SIDE || l.type == HS_TOKEN_INTRO_V3_SERVICE_SIDE
                 ? 32
                 : 20);
      const Key key{l.type, token};
      circuit_t *expected = nullptr;
      if (model.count(key)) {
        circuit_t *holder = model[key];
        // A holder is expected only if its purpose is accepted and it is not marked; failing
        // either looks the same as a missing token.
        const bool wanted = std::find(l.purposes.begin(), l.purposes.end(), holder->purpose) !=
                            l.purposes.end();
        if (wanted && !holder->marked_for_close)
          expected = holder;
      }
      ASSERT_EQ(l.get(token), expected) << l.name << ", step " << step;
    }
  }
  EXPECT_FALSE(logs.contains("Could not find circuit")) << "removals are silent";
}

TEST_F(CircuitMapTest, TakeOverClosesTheFirstHolderAndOneCookieServesTwoTypes)
{
  const std::string cookie(20, '\x42');
  or_circuit_t *first = relay(CIRCUIT_PURPOSE_REND_POINT_PENDING);
  or_circuit_t *second = relay(CIRCUIT_PURPOSE_REND_POINT_PENDING);
  origin_circuit_t *client = origin(CIRCUIT_PURPOSE_C_REND_READY);
  hs_circuitmap_register_rend_circ_relay_side(first, bytes(cookie));
  hs_circuitmap_register_rend_circ_client_side(client, bytes(cookie));  // purpose 10: a bug
  EXPECT_EQ(hs_circuitmap_get_rend_circ_relay_side(bytes(cookie)), first);
  EXPECT_EQ(hs_circuitmap_get_rend_circ_client_side(bytes(cookie)), client);
  // Two entries for the same 20 bytes, because the token type is part of the key.
  EXPECT_EQ(hs_circuitmap_size(), 2u);

  hs_circuitmap_register_rend_circ_relay_side(second, bytes(cookie));
  EXPECT_EQ(hs_circuitmap_get_rend_circ_relay_side(bytes(cookie)), second);
  EXPECT_TRUE(first->base_.marked_for_close);
  EXPECT_EQ(first->base_.marked_for_close_reason, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(first->base_.hs_token, nullptr);
  // The take-over stayed within the relay type: the client's entry with the same bytes is
  // untouched.
  EXPECT_EQ(hs_circuitmap_get_rend_circ_client_side(bytes(cookie)), client);

  // A new token replaces the circuit's old one.
  const std::string other(20, '\x43');
  hs_circuitmap_register_rend_circ_relay_side(second, bytes(other));
  // The circuit is alive and unmarked, yet its old cookie finds nothing, since registering the new
  // one dropped the old entry.
  EXPECT_EQ(hs_circuitmap_get_rend_circ_relay_side(bytes(cookie)), nullptr);
  EXPECT_EQ(hs_circuitmap_get_rend_circ_relay_side(bytes(other)), second);
}

TEST_F(CircuitMapTest, CircuitsLeaveTheMapWhenClosedOrFreed)
{
  ed25519_public_key_t auth;
  memset(auth.pubkey, 7, sizeof(auth.pubkey));
  origin_circuit_t *intro = origin(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  hs_circuitmap_register_intro_circ_v3_service_side(intro, &auth);
  EXPECT_EQ(hs_circuitmap_get_intro_circ_v3_service_side(&auth), intro);
  // The pointer is dead after this call; the checks that follow use only the map.
  circuit_free_(&intro->base_);  // never marked: the release takes it out
  EXPECT_EQ(hs_circuitmap_size(), 0u);
  EXPECT_EQ(hs_circuitmap_get_intro_circ_v3_service_side(&auth), nullptr);

  or_circuit_t *point = relay(CIRCUIT_PURPOSE_INTRO_POINT);
  hs_circuitmap_register_intro_circ_v3_relay_side(point, &auth);
  // Marking alone empties the map; the circuit itself is not freed until teardown.
  circuit_mark_for_close(&point->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(point->base_.hs_token, nullptr);
  EXPECT_EQ(hs_circuitmap_size(), 0u);
  hs_circ_cleanup(&point->base_);  // again: nothing to do

  // A circuit whose entry the map lost says so once, then is silent.
  or_circuit_t *lost = relay(CIRCUIT_PURPOSE_INTRO_POINT);
  hs_circuitmap_register_intro_circ_v2_relay_side(lost, bytes(std::string(20, 'd')));
  // Replaces the map while the circuit still carries its token, which leaves the two out of step
  // on purpose.
  hs_circuitmap_free_all();
  hs_circuitmap_init();
  LogCapture logs;
  hs_circuitmap_remove_circuit(&lost->base_);
  EXPECT_EQ(logs.count("Could not find circuit (0) in circuitmap."), 1);
  // The first removal cleared the token although it found no entry, so this call has nothing to
  // look for and the count stays at 1.
  hs_circuitmap_remove_circuit(&lost->base_);
  EXPECT_EQ(logs.count("Could not find circuit"), 1);
}

TEST_F(CircuitMapTest, ClientRendezvousCircuitsShouldBeEstablishing)
{
  const std::string cookie(20, 'c');
  origin_circuit_t *c = origin(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  LogCapture logs;
  hs_circuitmap_register_rend_circ_client_side(c, bytes(cookie));
  EXPECT_FALSE(logs.contains("Non-fatal assertion"));
  EXPECT_EQ(hs_circuitmap_get_rend_circ_client_side(bytes(cookie)), c);
  EXPECT_EQ(hs_circuitmap_get_established_rend_circ_client_side(bytes(cookie)), nullptr);
  // No new registration is needed: the getter judges the purpose at lookup time, so the change
  // alone makes the circuit visible.
  c->base_.purpose = CIRCUIT_PURPOSE_C_REND_JOINED;
  EXPECT_EQ(hs_circuitmap_get_established_rend_circ_client_side(bytes(cookie)), c);

  origin_circuit_t *odd = origin(CIRCUIT_PURPOSE_C_GENERAL);
  hs_circuitmap_register_rend_circ_client_side(odd, bytes(std::string(20, 'e')));
  EXPECT_TRUE(logs.contains("Non-fatal assertion"));
  // The assertion does not stop the registration. The direct lookup is used because the named
  // client getters would filter out this purpose.
  EXPECT_EQ(hs_circuitmap_get_circuit(HS_TOKEN_REND_CLIENT_SIDE, 20,
                                      bytes(std::string(20, 'e'))),
            &odd->base_);
}

}  // namespace
