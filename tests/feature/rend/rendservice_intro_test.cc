// A previous-generation service reading INTRODUCE2: bodies sealed here with
// OpenSSL to a point's key, plaintexts of every version written field by
// field, and each stage's answer and message.
#include "feature/rend/rendservice_intro.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs_common/hs_test_net.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rendmid_legacy.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::key;

// High byte first, so 1000 becomes the bytes 03 e8. Bits above the low 16 are dropped, so a length
// passed here has to stay below 65536.
std::string be16(size_t v)
{
  return std::string{char(v >> 8), char(v & 0xff)};
}

// The old hybrid form: OAEP of a fresh AES key and the first 70 bytes,
// then the rest under AES-128-CTR with a zero IV.
std::string hybrid_seal(EVP_PKEY *k, const std::string &plain)
{
  // OAEP with its default SHA-1 takes 42 bytes of a 128-byte RSA block, which leaves 86: 16 for
  // the AES key and 70 for the start of the plaintext. So `k` must be a 1024-bit key, and `plain`
  // must hold at least 70 bytes, because substr(70) throws on anything shorter.
  const std::string aes_key(16, 'K');
  const std::string first = aes_key + plain.substr(0, 70);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  std::string block(128, '\0');
  size_t len = block.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(block.data()), &len,
                             reinterpret_cast<const unsigned char *>(first.data()), first.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  // The result is 58 bytes longer than the plaintext, 128 for the block less the 70 it absorbed: a
  // version 0 plaintext of 168 bytes gives 226.
  return block + dirgen::aes128_ctr(aes_key, std::string(16, '\0'), plain.substr(70));
}

const std::string kCookie(20, 'c');
// 128 bytes, the size of a DH1024 public value. The reading stages are checked for copying it out,
// not for computing with it, so it need not be a real one. The different last byte makes a shifted
// copy compare unequal.
const std::string kGx = std::string(127, 'g') + "x";
const std::string kTail = kCookie + kGx;

std::string rp_identity()
{
  return dirgen::key_digest(key("rp-id"));
}

// Address 127.0.0.5, port 9055, identity, onion key: what versions 2 and 3
// carry after their version byte.
std::string rp_fields(EVP_PKEY *onion = nullptr)
{
  // A null `onion` selects the shared key. The offsets matter to tests that patch the result:
  // address at 0, port at 4, identity at 6, key length at 26 and the DER itself from 28 on.
  const std::string der = dirgen::public_der(onion ? onion : key("rp-onion"));
  return std::string("\x7f\x00\x00\x05", 4) + be16(9055) + rp_identity() + be16(der.size()) + der;
}

std::string nick20(const std::string &nick)
{
  // "rpnick" gets 14 NULs. A nickname over 20 characters would make the count wrap around, so
  // callers stay within 20; one of exactly 20 leaves no NUL at all.
  return nick + std::string(20 - nick.size(), '\0');
}

std::string v3(uint8_t auth_type, const std::string &auth = "", bool with_len = true,
              const std::string &tail = kTail)
{
  // Type 0 carries no length field, so callers pass with_len = false for it. Four zero bytes then
  // come before the rendezvous fields, which start at offset 6 without authorization and at 8 plus
  // the size of `auth` with it.
  std::string p = {char(3), char(auth_type)};
  if (with_len)
    p += be16(auth.size()) + auth;
  return p + std::string("\0\0\0\0", 4) + rp_fields() + tail;
}

// `result` tells by its size which stage refused the body: -1 for the first, the plain answer for
// decryption, ten times the answer for the plaintext. So -4 comes from decryption and -40 from
// parsing. The caller frees `cell` and `late`, while `msg` is already a copy.
struct Stage {
  rend_intro_cell_t *cell = nullptr;
  int result = 0;
  std::string msg;
  char *late = nullptr;
};

// Every stage of reading `body` with the key of point 0; stops at the
// first that fails.
Stage read_intro(const std::string &body)
{
  Stage s;
  char *msg = nullptr;
  s.cell = rend_service_begin_parse_intro(reinterpret_cast<const uint8_t *>(body.data()),
                                          body.size(), 2, &msg);
  if (!s.cell) {
    s.result = -1;
  } else {
    crypto_pk_t *pk = rendtest::pk("intro-0");
    s.result = rend_service_decrypt_intro(s.cell, pk, &msg);
    crypto_pk_free(pk);
    if (s.result == 0)
      s.result = rend_service_parse_intro_plaintext(s.cell, &msg) * 10;
    // Late validation runs on bodies that passed everything else. It must answer 0 even for a type
    // it does not know, and report that through `late` instead, so `late` stays null for a body
    // refused earlier.
    if (s.result == 0) {
      EXPECT_EQ(rend_service_validate_intro_late(s.cell, &s.late), 0);
    }
  }
  // The message is a C string that has to be freed on every path, so it is copied first. A null
  // message becomes the empty string that successful cases expect.
  s.msg = msg ? msg : "";
  zub_free(msg);
  return s;
}

// The 20-byte digest in front names the key the rest is sealed to. Decryption compares it with the
// key it is given, so replacing these 20 bytes alone is enough to get the "wrong service" answer.
// A sealed version 0 body has 20 + 128 + 98 = 246 bytes.
std::string sealed(const std::string &plain)
{
  return dirgen::key_digest(key("intro-0")) + hybrid_seal(key("intro-0"), plain);
}

TEST(RendServiceIntro, Introduce2ByVersionAndLength)
{
  const std::string hex_id = "$" + dirgen::hex(rp_identity());
  // The version 1 field has a fixed 42 bytes: "$", 40 hex digits and one NUL from the resize.
  std::string v1_field = hex_id;
  v1_field.resize(42, '\0');
  const std::string v2 = std::string(1, '\2') + rp_fields() + kTail;
  const std::string good_v0 = sealed(nick20("rpnick") + kTail);
  std::string bad_der = rp_fields();
  // The DER starts at offset 28 with its tag, so offset 29 is its first length byte. The outer
  // sequence now claims five bytes of content, while the two-byte key length before it is still
  // right, and the failure comes from decoding the key rather than from a length check.
  bad_der[29] = '\x05';
  // Unlike the shared keys from key(), this one belongs to the test. It can be freed once
  // rp_fields has copied its DER into the string.
  EVP_PKEY *small = dirgen::fixed_rsa_key("rp-small", 512);
  const std::string small_key = std::string(1, '\2') + rp_fields(small) + kTail;
  EVP_PKEY_free(small);
  std::string long_key = v3(0, "", false);
  // Without authorization the rendezvous fields start at 6 and the key length sits 26 bytes into
  // them, at 32, which is 5 + 27. Claiming 1000 bytes makes the key run past the end of the
  // plaintext.
  long_key.replace(5 + 27, 2, be16(1000));
  // After the version's own fields exactly 148 bytes must remain, a 20-byte cookie and 128 of g^x:
  // 147 gives -50 and 149 gives -60. The 230-byte body shows the arithmetic. Without 20 of digest
  // and 128 of RSA block, 82 bytes of AES text remain, so the plaintext is 70 + 82 = 152, and the
  // 20-byte nickname leaves 132. The length of 16 is enforced for types 1 and 2, while type 7
  // passes with 15.
  const struct {
    const char *name;
    std::string body;
    int result;  // begin -1; decryption as it answers; plaintext x10
    const char *msg;
  } cases[] = {
      {"229 bytes", good_v0.substr(0, 229), -1, "got a truncated INTRODUCE2 cell"},
      {"230 bytes", good_v0.substr(0, 230), -50,
       "decrypted plaintext of INTRODUCE2 cell was truncated (132 bytes)"},
      {"another service's digest", dirgen::key_digest(key("intro-1")) + good_v0.substr(20), -4,
       "got an INTRODUCE2 cell for the wrong service ("},
      {"version 0", good_v0, 0, ""},
      {"version 0, bad nickname", sealed(nick20("bad nick!") + kTail), -40,
       "bad nickname in INTRODUCE2 cell"},
      {"version 0, no NUL", sealed(std::string(20, 'a') + kTail), -40,
       "couldn't find a nul-padded nickname in INTRODUCE2 cell"},
      {"version 1, hex identity", sealed("\1" + v1_field + kTail), 0, ""},
      {"version 2", sealed(v2), 0, ""},
      {"version 2, onion key of 512 bits",
       sealed(small_key),
       -40, "invalid onion key size in version 2 INTRODUCE2 cell"},
      {"version 2, onion key not DER", sealed(std::string(1, '\2') + bad_der + kTail), -40,
       "error decoding onion key in version 2 INTRODUCE2 cell"},
      {"version 2, 148 bytes left", sealed(v2), 0, ""},
      {"version 2, 149 bytes left", sealed(v2 + "!"), -60,
       "decrypted plaintext of INTRODUCE2 cell was too long (149 bytes)"},
      {"version 2, 147 bytes left", sealed(v2.substr(0, v2.size() - 1)), -50,
       "decrypted plaintext of INTRODUCE2 cell was truncated (147 bytes)"},
      {"version 3, no authorization", sealed(v3(0, "", false)), 0, ""},
      {"version 3, basic, 16 bytes", sealed(v3(1, "0123456789abcdef")), 0, ""},
      {"version 3, stealth, 16 bytes", sealed(v3(2, "0123456789abcdef")), 0, ""},
      {"version 3, basic, 15 bytes", sealed(v3(1, "0123456789abcde")), -40,
       "wrong auth data size 15 for INTRODUCE2 cell, should be 16"},
      {"version 3, type 7, 15 bytes", sealed(v3(7, "0123456789abcde")), 0, ""},
      {"version 3, onion key longer than the cell", sealed(long_key), -40,
       "truncated plaintext of encrypted parted of version 3 INTRODUCE2 cell"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stage s = read_intro(c.body);
    EXPECT_EQ(s.result, c.result) << s.msg;
    if (c.result != 0) {
      EXPECT_NE(s.msg.find(c.msg), std::string::npos) << s.msg;
      // The cell is null here when the first stage refused the body; after a later failure it is
      // still the test's to free.
      rend_service_free_intro(s.cell);
      continue;
    }
    rend_intro_cell_t *cell = s.cell;
    ASSERT_TRUE(cell->parsed);
    EXPECT_EQ(rendtest::bytes(cell->rc, 20), kCookie);
    EXPECT_EQ(rendtest::bytes(cell->dh, 128), kGx);
    EXPECT_EQ(std::string(s.late ? s.late : ""),
              std::string(c.name).find("type 7") != std::string::npos
                  ? "unknown authorization type 7"
                  : "");
    zub_free(s.late);
    // `u` is a union, so the version decides which member may be read: versions 0 and 1 hold a
    // string, 2 and 3 hold an extend_info.
    if (cell->version < 2) {
      EXPECT_STREQ(cell->u.v0_v1.rp, cell->version == 0 ? "rpnick" : hex_id.c_str());
    } else {
      const extend_info_t *ei =
          cell->version == 2 ? cell->u.v2.extend_info : cell->u.v3.extend_info;
      ASSERT_NE(ei, nullptr);
      // Versions 2 and 3 carry no nickname, so the parser makes one from the identity, "$" and its
      // hex digits.
      EXPECT_EQ(std::string(ei->nickname), hex_id);
      EXPECT_EQ(rendtest::bytes(ei->identity_digest, 20), rp_identity());
      EXPECT_EQ(zub_addr_to_ipv4h(&ei->addr), 0x7f000005u);
      EXPECT_EQ(ei->port, 9055);
      crypto_pk_t *onion = rendtest::pk("rp-onion");
      EXPECT_TRUE(crypto_pk_eq_keys(ei->onion_key, onion));
      crypto_pk_free(onion);
    }
    if (cell->version == 3 && cell->u.v3.auth_type != 0) {
      EXPECT_EQ(rendtest::bytes(cell->u.v3.auth_data, cell->u.v3.auth_len),
                std::string(c.name).find("15") != std::string::npos ? "0123456789abcde"
                                                                    : "0123456789abcdef");
    }
    rend_service_free_intro(s.cell);
  }
}

// ---- The service receiving INTRODUCE2 on its point's circuit ----

constexpr time_t kT = 1767225600 + 7000;
// The hooks below are lambdas without captures or plain functions, so the clock they read and the
// lists they fill live at namespace scope. SetUp resets them for each test.
time_t now_ = kT;

struct Sent {
  circuit_t *circ;
  uint8_t command;
  std::string body;
};
std::vector<Sent> sent;
// `circ` is not owned. It stays null when the launch failed, and dangles once the circuit is
// freed, until `launches` is next cleared.
struct Launch {
  uint8_t purpose;
  std::string exit_id;
  int flags;
  origin_circuit_t *circ;
};
std::vector<Launch> launches;
bool launches_fail = false;

// One hop linked to itself is a complete circular path of length one, so `cpath->prev` is the last
// hop as well as the first. The hop has its own copy of `ei`.
crypt_path_t *hop_to(const extend_info_t *ei)
{
  auto *hop = zub_new_zero<crypt_path_t>();
  hop->magic = CRYPT_PATH_MAGIC;
  hop->extend_info = extend_info_dup(ei);
  hop->next = hop->prev = hop;
  return hop;
}

// Stands in for building a real circuit. The call is recorded before the failure check, so refused
// launches are counted too. The circuit has a build state but no `cpath`; a test that wants it to
// open has to add one with hop_to.
origin_circuit_t *fake_launch(uint8_t purpose, extend_info_t *ei, int flags)
{
  launches.push_back({purpose, rendtest::bytes(ei->identity_digest, 20), flags, nullptr});
  if (launches_fail)
    return nullptr;
  origin_circuit_t *c = origin_circuit_new();
  c->base_.purpose = purpose;
  c->build_state = zub_new_zero<cpath_build_state_t>();
  c->build_state->chosen_exit = extend_info_dup(ei);
  c->build_state->is_internal = (flags & CIRCLAUNCH_IS_INTERNAL) != 0;
  c->build_state->need_capacity = (flags & CIRCLAUNCH_NEED_CAPACITY) != 0;
  c->build_state->onehop_tunnel = (flags & CIRCLAUNCH_ONEHOP_TUNNEL) != 0;
  launches.back().circ = c;
  return c;
}

// A client's half of the handshake.
struct ClientDh {
  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_REND);
  // gx() reads the public value, so it has to be generated here. The object frees a raw pointer in
  // its destructor, which is why the tests pass it by reference and do not copy it.
  ClientDh() { EXPECT_EQ(crypto_dh_generate_public(dh), 0); }
  ~ClientDh() { crypto_dh_free(dh); }
  std::string gx() const
  {
    char out[DH1024_KEY_LEN];
    EXPECT_EQ(crypto_dh_get_public(dh, out, sizeof(out)), 0);
    return std::string(out, sizeof(out));
  }
};

// Fixture with one registered service, one introduction point and that point's open-for-business
// circuit. Launches and sent cells end in the recorders above, so a test feeds a body to receive()
// and reads `launches`, `sent` and the log.
class ServiceIntro : public testing::Test {
 protected:
  void SetUp() override
  {
    now_ = kT;
    rend_hooks()->wallclock_now = [] { return now_; };
    relay_hooks()->send_recorder = [](streamid_t, circuit_t *circ, uint8_t command,
                                      const char *payload, size_t len, crypt_path_t *) {
      sent.push_back({circ, command, std::string(payload, len)});
    };
    rend_service_intro_hooks()->circuit_launch_by_extend_info = fake_launch;
    sent.clear();
    launches.clear();
    launches_fail = false;
    or_options_t *o = get_options_mutable();
    saved_private_ = o->ExtendAllowPrivateAddresses;
    o->ExtendAllowPrivateAddresses = 1;
    rend_service_init();
    // The order matters. The digests come from the private key, and the service id they yield is
    // used by the circuit made below. `intro_nodes` is still null in the zeroed struct, so the
    // point can be appended only after rend_add_service has run.
    service_ = zub_new_zero<rend_service_t>();
    service_->private_key = rendtest::pk("service-0");
    ASSERT_EQ(rend_service_derive_key_digests(service_), 0);
    service_->ports = smartlist_new();
    smartlist_add(service_->ports,
                  rend_service_parse_port_config("80 127.0.0.1:8080", " ", nullptr));
    service_->n_intro_points_wanted = 3;
    service_->intro_period_started = now_;
    ASSERT_EQ(rend_add_service(nullptr, service_), 0);
    point_ = rendtest::intro_point(0);
    point_->time_published = -1;
    point_->time_to_expire = -1;
    // Far above what a test sends, so the point does not run out by use.
    point_->max_introductions = 20000;
    smartlist_add(service_->intro_nodes, point_);
    intro_circ_ = intro_circuit(point_, CIRCUIT_PURPOSE_S_INTRO);
  }
  // Circuits go first, while the service still exists. Each free shortens the global list, so
  // taking element 0 until it is empty visits them all. The pending-close list is then cleared
  // without reading its entries, as tests may have marked circuits that are now gone.
  void TearDown() override
  {
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    smartlist_clear(circuit_get_pending_close_list());
    rend_service_free_all();
    get_options_mutable()->ExtendAllowPrivateAddresses = saved_private_;
  }
  origin_circuit_t *intro_circuit(rend_intro_point_t *ip, uint8_t purpose)
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->chosen_exit = extend_info_dup(ip->extend_info);
    c->build_state->is_internal = 1;
    c->cpath = hop_to(ip->extend_info);
    c->rend_data = rend_data_service_create(service_->service_id, service_->pk_digest, nullptr,
                                            service_->auth_type);
    // The circuit gets its own reference to the key, so circuit and point can be freed in either
    // order.
    c->intro_key = crypto_pk_dup_key(ip->intro_key);
    return c;
  }
  int receive(const std::string &body)
  {
    return rend_service_receive_introduction(
        intro_circ_, reinterpret_cast<const uint8_t *>(body.data()), body.size());
  }
  // `cookie` must hold at least 16 bytes, as exactly that many are copied. Setting the type on the
  // service is what makes cookies required for the cells that follow.
  void authorize(const std::string &name, const std::string &cookie)
  {
    if (!service_->clients)
      service_->clients = smartlist_new();
    auto *c = zub_new_zero<rend_authorized_client_t>();
    c->client_name = zub_strdup(name.c_str());
    memcpy(c->descriptor_cookie, cookie.data(), 16);
    smartlist_add(service_->clients, c);
    service_->auth_type = REND_BASIC_AUTH;
  }

  rend_service_t *service_ = nullptr;
  rend_intro_point_t *point_ = nullptr;
  origin_circuit_t *intro_circ_ = nullptr;
  int saved_private_ = 0;
  // As members these live from before SetUp until after TearDown, so the test's hooks are still in
  // force while circuits and service are being freed.
  HookRestore<rend_hooks_t> r1_{rend_hooks()};
  HookRestore<relay_hooks_t> r2_{relay_hooks()};
  HookRestore<rend_service_intro_hooks_t> r3_{rend_service_intro_hooks()};
  HookRestore<hs_common_hooks_t> r4_{hs_common_hooks()};
};

// The cases share one service and its replay caches, so their order is part of the test. Each call
// of sealed() gives a fresh RSA block, because OAEP is randomized; only the reused string `v2_a`
// repeats one. A resealed body with an old g^x therefore gets past the first cache and meets the
// second.
TEST_F(ServiceIntro, Introduce2TableWithReplayCachesAndAuthorization)
{
  ClientDh a, b, c;
  const std::string alice(16, 'A'), stranger(16, 'S');
  auto tail = [](char cookie, const ClientDh &dh) { return std::string(20, cookie) + dh.gx(); };
  const std::string v2_a = sealed(std::string(1, '\2') + rp_fields() + tail('1', a));
  const std::string v2_other = sealed(std::string(1, '\2') + rp_fields() + tail('0', a));
  // `a`, `b` and `c` are all first seen at second 0. At 300 s `a` is still refused, at 301 s `b`
  // is accepted, so the limit itself counts as a replay. `b` is used there because `a` was
  // presented again at 300. The version 0 case repeats the g^x of the case before it and still
  // expects the complaint about the router, so the router is looked up before g^x is compared.
  const struct {
    const char *name;
    time_t at;  // seconds after the start
    bool authorized;
    std::string body;
    bool accepted;
    const char *log;
  } cases[] = {
      {"version 2", 0, false, v2_a, true, "Accepted intro; launching circuit to"},
      {"version 3, no authorization", 0, false, sealed(v3(0, "", false, tail('2', b))), true,
       "Accepted intro; launching circuit to"},
      {"version 3, type 7 of 15 bytes", 0, false,
       sealed(v3(7, "0123456789abcde", true, tail('3', c))), true,
       "unknown authorization type 7 on circ"},
      {"version 0, a router nobody knows", 0, false, sealed(nick20("rpnick") + tail('4', c)),
       false, "named in INTRODUCE2 cell on circ"},
      {"229 bytes", 0, false, v2_a.substr(0, 229), false, "got a truncated INTRODUCE2 cell"},
      {"another service's digest", 0, false,
       dirgen::key_digest(key("intro-1")) + v2_other.substr(20), false, "for the wrong service"},
      {"the same body again", 0, false, v2_a, false,
       "Possible replay detected! We received an INTRODUCE2 cell with same PK-encrypted part 0 "
       "seconds ago."},
      {"g^x again after 300 s", 300, false,
       sealed(std::string(1, '\2') + rp_fields() + tail('5', a)), false,
       "same first part of Diffie-Hellman handshake 300 seconds ago. Dropping cell."},
      {"g^x again after 301 s", 301, false, sealed(v3(0, "", false, tail('6', b))), true,
       "Accepted intro"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kT + c.at;
    launches.clear();
    const int count_before = point_->accepted_introduce2_count;
    LogCapture logs;
    EXPECT_EQ(receive(c.body), c.accepted ? 0 : -1);
    EXPECT_TRUE(logs.contains(c.log));
    if (!c.accepted) {
      EXPECT_TRUE(launches.empty());
      continue;
    }
    EXPECT_EQ(point_->accepted_introduce2_count, count_before + 1);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].purpose, CIRCUIT_PURPOSE_S_CONNECT_REND);
    EXPECT_EQ(launches[0].exit_id, rp_identity());
    EXPECT_EQ(launches[0].flags & (CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL),
              CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL);
    origin_circuit_t *rend = launches[0].circ;
    const rend_data_v2_t *q = TO_REND_DATA_V2(rend->rend_data);
    EXPECT_STREQ(q->onion_address, service_->service_id);
    EXPECT_EQ(rendtest::bytes(q->rend_pk_digest, 20), rendtest::bytes(service_->pk_digest, 20));
    // The pending last hop is held through a counted reference, which a relaunched circuit can
    // share. Right after the first launch this circuit is its one holder.
    const crypt_path_reference_t *ref = rend->build_state->service_pending_final_cpath_ref;
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->refcount, 1u);
    ASSERT_NE(ref->cpath, nullptr);
    EXPECT_NE(ref->cpath->rend_dh_handshake_state, nullptr);
    EXPECT_EQ(rend->build_state->expiry_time, now_ + 30);
  }
}

TEST_F(ServiceIntro, ClientAuthorizationAdmitsOnlyKnownCookies)
{
  const std::string alice(16, 'A'), bob(16, 'B'), stranger(16, 'S');
  authorize("alice", alice);
  authorize("bob", bob);
  // 16 bytes make 24 base64 characters and a NUL, which fit. The text is searched for in the log
  // below: a refused cookie must not be written there.
  char stranger_b64[32];
  ASSERT_GT(base64_encode(stranger_b64, sizeof(stranger_b64), stranger.data(), 16, 0), 0);
  // Each case has its own g^x, so a refusal is due to authorization and not to the replay cache.
  ClientDh a, b, c, d;
  auto tail = [](char cookie, const ClientDh &dh) { return std::string(20, cookie) + dh.gx(); };
  const struct {
    const char *name;
    std::string body;
    bool accepted;
    const char *log;
  } cases[] = {
      {"bob's cookie", sealed(v3(1, bob, true, tail('1', a))), true,
       "Client \"bob\" authorized for service"},
      {"a cookie of nobody", sealed(v3(1, stranger, true, tail('2', b))), false,
       "No authorization found for descriptor cookie! Dropping cell!"},
      {"version 2", sealed(std::string(1, '\2') + rp_fields() + tail('3', c)), false,
       "INTRODUCE2 cell does not contain authentication data, but we require client "
       "authorization. Dropping cell."},
      {"version 3 without a cookie", sealed(v3(0, "", false, tail('4', d))), false,
       "does not contain authentication data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    launches.clear();
    LogCapture logs;
    EXPECT_EQ(receive(c.body), c.accepted ? 0 : -1);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_FALSE(logs.contains(stranger_b64));
    EXPECT_EQ(launches.size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(ServiceIntro, NoRendezvousWhenTheNetworkAllowsNoLaunch)
{
  // Zero permitted failures leaves the launch loop no attempt at all, so fake_launch is not even
  // called and the cell is answered with -1. Other parameters keep their defaults.
  hs_common_hooks()->networkstatus_get_param = [](const networkstatus_t *, const char *name,
                                                  int32_t def, int32_t, int32_t) {
    return std::string(name) == "hs_service_max_rdv_failures" ? 0 : def;
  };
  ClientDh a;
  LogCapture logs;
  EXPECT_EQ(receive(sealed(std::string(1, '\2') + rp_fields() + std::string(20, 'c') + a.gx())),
            -1);
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(logs.contains("Giving up launching first hop of circuit to rendezvous point"));
}

TEST_F(ServiceIntro, Rendezvous1OfTwinsSharingOnePendingHop)
{
  ClientDh client;
  const std::string cookie(20, 'r');
  ASSERT_EQ(receive(sealed(std::string(1, '\2') + rp_fields() + cookie + client.gx())), 0);
  ASSERT_EQ(launches.size(), 1u);
  origin_circuit_t *first = launches[0].circ;
  // A nonzero start shows that the relaunch carries the count on, 1 to 2, instead of starting
  // again. The expiry time is copied unchanged, so retrying gives the rendezvous no extra time.
  first->build_state->failure_count = 1;

  rend_service_relaunch_rendezvous(first);
  ASSERT_EQ(launches.size(), 2u);
  origin_circuit_t *twin = launches[1].circ;
  EXPECT_EQ(twin->build_state->failure_count, 2);
  EXPECT_EQ(twin->build_state->expiry_time, first->build_state->expiry_time);
  // Both circuits hold the same reference object, not two copies of the hop. That is how the one
  // opening second can tell that the hop has been taken.
  EXPECT_EQ(twin->build_state->service_pending_final_cpath_ref,
            first->build_state->service_pending_final_cpath_ref);
  EXPECT_EQ(first->build_state->service_pending_final_cpath_ref->refcount, 2u);
  EXPECT_EQ(rendtest::bytes(twin->rend_data->rend_cookie, 20), cookie);

  // The twin reaches the point first: it sends RENDEZVOUS1 and joins.
  for (origin_circuit_t *c : {first, twin})
    c->cpath = hop_to(c->build_state->chosen_exit);
  sent.clear();
  rend_service_rendezvous_has_opened(twin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].circ, &twin->base_);
  EXPECT_EQ(sent[0].command, RELAY_COMMAND_RENDEZVOUS1);
  const std::string &body = sent[0].body;
  // 20 bytes of cookie, 128 of the service's public value and 20 of handshake digest.
  ASSERT_EQ(body.size(), 168u);
  EXPECT_EQ(body.substr(0, 20), cookie);
  // The client derives the same 92 bytes from its own secret. The first 20 are the digest that
  // proves the service knows the shared secret, and must equal the end of the cell; the other 72
  // are key material.
  char keys[20 + 72];
  ASSERT_EQ(crypto_dh_compute_secret(LOG_WARN, client.dh, body.data() + 20, 128, keys,
                                     sizeof(keys)),
            ssize_t(sizeof(keys)));
  EXPECT_EQ(body.substr(148), std::string(keys, 20));
  EXPECT_EQ(twin->base_.purpose, CIRCUIT_PURPOSE_S_REND_JOINED);
  // The pending hop has been appended to the one-hop path, so the first hop no longer points at
  // itself and `cpath->prev` is now the joined hop. Its handshake state and the pending pointer
  // are gone, as the hop belongs to the path.
  ASSERT_NE(twin->cpath->next, twin->cpath);
  EXPECT_EQ(twin->cpath->prev->state, CPATH_STATE_OPEN);
  EXPECT_EQ(twin->cpath->prev->deliver_window, 1000);
  EXPECT_EQ(twin->cpath->prev->rend_dh_handshake_state, nullptr);
  EXPECT_EQ(twin->build_state->pending_final_cpath, nullptr);

  // The first finds the hop taken and closes.
  sent.clear();
  LogCapture logs;
  rend_service_rendezvous_has_opened(first);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logs.contains("Another rend circ has already reached this rend point"));
  ASSERT_TRUE(first->base_.marked_for_close);
  EXPECT_EQ(first->base_.marked_for_close_orig_reason, END_CIRC_REASON_NONE);
}

// ---- Keeping the service's points ----

class ServicePoints : public ServiceIntro {
 protected:
  // The circuit is freed before the point it belongs to, and the list is emptied before the point
  // is freed, so the service keeps no stale pointer. Afterwards `intro_circ_` and `point_` dangle:
  // tests of this fixture must not use them or call receive().
  void SetUp() override
  {
    ServiceIntro::SetUp();
    // Start without points: the rounds pick them from the network.
    circuit_free_(&intro_circ_->base_);
    smartlist_clear(service_->intro_nodes);
    rend_intro_point_free(point_);
    // A fixed seed gives the same relays on each run. They are sorted because a consensus lists
    // its routers in order of identity.
    std::mt19937_64 rng(89);
    std::vector<HsRelay> relays = HsNet::relays(12, rng);
    for (HsRelay &r : relays)
      r.entry.flags = {"Fast", "HSDir", "Running", "Stable", "Valid"};
    std::sort(relays.begin(), relays.end(), [](const HsRelay &a, const HsRelay &b) {
      return a.entry.identity < b.entry.identity;
    });
    dirgen::NsLayout layout;
    layout.valid_after = kT;
    ASSERT_NE(net_.install(relays, layout), nullptr);
    // The clock is read back after the install, so the service's period starts at the time the
    // installed network goes by.
    now_ = approx_time();
    service_->intro_period_started = now_;
  }
  // One maintenance pass at time `at`. `launches` then holds this pass's launches and nothing
  // earlier.
  void round(time_t at)
  {
    now_ = at;
    launches.clear();
    rend_consider_services_intro_points(at);
  }
  // Every launched circuit goes, as if its first hop failed.
  static void lose_circuits()
  {
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
  }
  // A snapshot of the pointers. A later round may drop a point, after which its entry here must
  // not be read.
  std::vector<rend_intro_point_t *> points() const
  {
    std::vector<rend_intro_point_t *> v;
    SMARTLIST_FOREACH(service_->intro_nodes, rend_intro_point_t *, ip, v.push_back(ip));
    return v;
  }
  HsNet net_;
};

TEST_F(ServicePoints, FirstRoundOpensWantedPlusTwoAndTheWindowCapsLaunches)
{
  const time_t t0 = now_;
  round(t0);
  ASSERT_EQ(launches.size(), 5u);
  std::set<std::string> exits;
  for (const Launch &l : launches) {
    EXPECT_EQ(l.purpose, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    EXPECT_EQ(l.flags & (CIRCLAUNCH_NEED_UPTIME | CIRCLAUNCH_IS_INTERNAL),
              CIRCLAUNCH_NEED_UPTIME | CIRCLAUNCH_IS_INTERNAL);
    exits.insert(l.exit_id);
    EXPECT_STREQ(rend_data_get_address(l.circ->rend_data), service_->service_id);
    // Relies on points being launched in list order: as long as the exits differ, the size of
    // `exits` less one is the index of the current launch.
    EXPECT_EQ(find_intro_point(l.circ)->intro_key, points()[exits.size() - 1]->intro_key);
  }
  EXPECT_EQ(exits.size(), 5u) << "five different relays";
  for (rend_intro_point_t *ip : points()) {
    EXPECT_EQ(crypto_pk_num_bits(ip->intro_key), 1024);
    EXPECT_GE(ip->max_introductions, 16384);
    EXPECT_LT(ip->max_introductions, 32768);
  }
  round(t0 + 1);
  EXPECT_TRUE(launches.empty()) << "every point has its circuit";

  // Circuits that vanish are launched again, until the window's ten.
  lose_circuits();
  round(t0 + 2);
  EXPECT_EQ(launches.size(), 5u);
  // Five first launches and five repeats make ten, which uses up the window that began at t0. At
  // t0 + 3 the refusal therefore speaks of 3 seconds.
  EXPECT_EQ(service_->n_intro_circuits_launched, 10);
  {
    LogCapture logs;
    for (time_t t = t0 + 3; t < t0 + 6; ++t) {
      lose_circuits();
      round(t);
      EXPECT_TRUE(launches.empty());
    }
    int warnings = 0;
    for (const auto &m : logs.messages())
      warnings += m.msg.find("exceeded launch limit with 10 intro points in the last 3 seconds. "
                             "Intro circuit launches are limited to 10 per 300 seconds.") !=
                  std::string::npos;
    EXPECT_EQ(warnings, 1) << "once per 300 seconds";
  }
  LogCapture logs;
  round(t0 + 305);
  EXPECT_EQ(launches.size(), 5u) << "a new window";
  // The summary of the window that ended, at warning as it reached the
  // limit.
  EXPECT_TRUE(logs.contains("exceeded launch limit with 10 intro points in the last 305 seconds."));
}

TEST_F(ServicePoints, PointsExpireByUseAndLifetimeAndAreRetriedThrice)
{
  const time_t t0 = now_;
  round(t0);
  ASSERT_EQ(points().size(), 5u);
  std::vector<rend_intro_point_t *> p = points();
  for (rend_intro_point_t *ip : p)
    ip->time_published = t0;
  // Two points are used up and one is past its time, so three of five expire. Two remain and one
  // is added, which gives the wanted three; the two extra belong to the first round only.
  p[0]->accepted_introduce2_count = p[0]->max_introductions;
  p[1]->time_to_expire = t0 + 10;
  p[2]->accepted_introduce2_count = p[2]->max_introductions;
  round(t0 + 11);
  EXPECT_EQ(smartlist_len(service_->expiring_nodes), 3);
  EXPECT_EQ(launches.size(), 1u) << "one new point to have three";
  EXPECT_EQ(points().size(), 3u);
  // The lifetime is drawn when a round first sees the point as published, here at t0 + 11, and
  // lies between 18 and 24 hours.
  EXPECT_GE(p[3]->time_to_expire, t0 + 11 + 64800);
  EXPECT_LT(p[3]->time_to_expire, t0 + 11 + 86400);

  // The expiring point whose circuit goes is dropped.
  circuit_free_(&find_intro_circuit(p[0], service_->pk_digest)->base_);
  round(t0 + 12);
  EXPECT_EQ(smartlist_len(service_->expiring_nodes), 2);

  // A point whose circuit vanishes is tried three more times, then
  // replaced.
  rend_intro_point_t *flaky = p[3];
  // Copied now because the last round drops the point, and the launches of that round are still
  // compared with it.
  const std::string id = rendtest::bytes(flaky->extend_info->identity_digest, 20);
  int retries = 0;
  // Rounds 0 to 2 relaunch the same relay, and round 3 replaces it. With 5 launches at the start
  // and 1 at t0 + 11 this comes to 5 + 1 + 3 + 1 = 10, exactly what the window allows; one more
  // loss in this test would find no launch left.
  for (int i = 0; i < 4; ++i) {
    origin_circuit_t *c = find_intro_circuit(flaky, service_->pk_digest);
    ASSERT_NE(c, nullptr);
    circuit_free_(&c->base_);
    round(t0 + 13 + i);
    for (const Launch &l : launches)
      retries += l.exit_id == id;
    if (i < 3) {
      EXPECT_EQ(flaky->circuit_retries, unsigned(i + 1));
    }
  }
  EXPECT_EQ(retries, 3);
  std::vector<rend_intro_point_t *> now_points = points();
  // Only the address is compared, since the dropped point may no longer be read.
  EXPECT_EQ(std::count(now_points.begin(), now_points.end(), flaky), 0);
  EXPECT_EQ(now_points.size(), 3u);
}

TEST_F(ServicePoints, OpenedCircuitsEstablishOrAreSurplus)
{
  // The relay's side of ESTABLISH_INTRO, run below, needs the circuit map.
  hs_circuitmap_init();
  round(now_);
  ASSERT_EQ(launches.size(), 5u);
  std::vector<origin_circuit_t *> circs;
  for (const Launch &l : launches) {
    l.circ->cpath = hop_to(l.circ->build_state->chosen_exit);
    // The cell is bound to the circuit's nonce. The relay circuits below get the same bytes,
    // without which they would refuse it.
    memset(l.circ->cpath->rend_circ_nonce, 'n', DIGEST_LEN);
    circs.push_back(l.circ);
  }
  // They open one after the other.
  auto open = [&](int i) {
    circs[i]->base_.state = CIRCUIT_STATE_OPEN;
    rend_service_intro_has_opened(circs[i]);
  };
  sent.clear();
  for (int i = 0; i < 3; ++i)
    open(i);
  ASSERT_EQ(sent.size(), 3u);
  // What the relay reads and accepts.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].command, RELAY_COMMAND_ESTABLISH_INTRO);
    or_circuit_t *at_relay = or_circuit_new(0, nullptr);
    at_relay->base_.purpose = CIRCUIT_PURPOSE_OR;
    memset(at_relay->rend_circ_nonce, 'n', DIGEST_LEN);
    EXPECT_EQ(rend_mid_establish_intro_legacy(
                  at_relay, reinterpret_cast<const uint8_t *>(sent[i].body.data()),
                  sent[i].body.size()),
              0);
    circuit_free_(&at_relay->base_);
  }
  // Two more than wanted: kept as general circuits, or closed when some
  // relays are excluded.
  sent.clear();
  open(3);
  EXPECT_EQ(circs[3]->base_.purpose, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(circs[3]->rend_data, nullptr);
  EXPECT_EQ(circs[3]->intro_key, nullptr);
  EXPECT_FALSE(circs[3]->base_.marked_for_close);
  // An empty set is enough: that one is configured, not what it names, makes the surplus circuit
  // close. It is in place for this one circuit and freed right after.
  get_options_mutable()->ExcludeNodes = routerset_new();
  open(4);
  routerset_free(get_options_mutable()->ExcludeNodes);
  ASSERT_TRUE(circs[4]->base_.marked_for_close);
  EXPECT_EQ(circs[4]->base_.marked_for_close_orig_reason, END_CIRC_REASON_NONE);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(points().size(), 3u) << "the surplus points went with their circuits";

  // INTRO_ESTABLISHED makes the point established and the descriptor due.
  now_ += 7;
  EXPECT_EQ(rend_service_intro_established(circs[0], nullptr, 0), 0);
  EXPECT_EQ(circs[0]->base_.purpose, CIRCUIT_PURPOSE_S_INTRO);
  EXPECT_TRUE(find_intro_point(circs[0])->circuit_established);
  EXPECT_EQ(service_->desc_is_dirty, now_);
  LogCapture logs;
  // The first cell changed the circuit's purpose, so a second one no longer finds a circuit
  // waiting for it and is treated as a protocol error.
  EXPECT_EQ(rend_service_intro_established(circs[0], nullptr, 0), -1);
  EXPECT_TRUE(logs.contains("received INTRO_ESTABLISHED cell on non-intro circuit."));
  EXPECT_EQ(circs[0]->base_.marked_for_close_orig_reason, END_CIRC_REASON_ZUBPROTOCOL);
  // The circuits go before the map; left to TearDown, they would be freed after it.
  lose_circuits();
  hs_circuitmap_free_all();
}

}  // namespace
