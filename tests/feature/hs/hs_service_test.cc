// A service's map, key loading and reload swap, ephemeral services, and
// the descriptors it builds: client layer, keys, counters, certificates,
// link specifiers and rotation.
#include "feature/hs/hs_service.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/extend_info.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/replaycache.h"
#include "feature/nodelist/zubcert.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Checks services and their descriptors without a network or a scheduler pass. Services come about
// in two ways: staged and then made live by loading the keys, as a configuration reload does, or
// registered directly with keys made in memory. Descriptors are built by calling the builder with
// an explicit time and period, then encoded and decoded again to see what a client would get. This
// time is both the approximate clock and the time handed to the builders, so the two agree.
constexpr time_t kNow = 1700000000;

std::string b32(const uint8_t *bytes, size_t len)
{
  // The size has room for the terminating zero, which the return needs because it builds the
  // string from a C string. 32 bytes give 52 characters.
  std::vector<char> out(base32_encoded_size(len));
  base32_encode(out.data(), out.size(), bytes, len);
  return out.data();
}

// Starts each test with an empty set of services and a fixed clock. Circuits are not cleaned up
// here, so a test that makes some has to free them itself.
class HsService : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(kNow);
    hs_service_free_all();
    hs_service_init();
  }
  void TearDown() override
  {
    hs_service_free_all();
    update_approx_time(0);
  }

  // A configured service of directory `dir` with one port, staged.
  static hs_service_t *stage(const std::string &dir)
  {
    // A staged service is not live yet; hs_service_load_all_keys() moves it over and gives it its
    // keys. Staging the same directory again followed by a load is how the tests reload.
    hs_service_t *s = hs_service_new(get_options());
    s->config.directory_path = zub_strdup(dir.c_str());
    char *err = nullptr;
    smartlist_add(s->config.ports, rend_service_parse_port_config("80 127.0.0.1:8080", " ", &err));
    smartlist_t *l = smartlist_new();
    smartlist_add(l, s);
    hs_service_stage_services(l);
    // Frees the list alone; the service in it stays with the staging area.
    smartlist_free(l);
    return s;
  }
  // A reload puts new service objects in the live map, so a pointer from before it must be
  // replaced by a lookup with the key.
  static hs_service_t *live(const ed25519_public_key_t &pk)
  {
    return find_service(hs_service_get_map(), &pk);
  }
  // A live service with fresh keys and `n_clients` authorized clients
  // (their secret keys in *client_sks).
  static hs_service_t *service_with_clients(int n_clients,
                                            std::vector<curve25519_keypair_t> *client_kps = nullptr)
  {
    hs_service_t *s = hs_service_new(get_options());
    ed25519_keypair_t kp;
    EXPECT_EQ(0, ed25519_keypair_generate(&kp, 0));
    s->keys.identity_pk = kp.pubkey;
    s->keys.identity_sk = kp.seckey;
    hs_build_address(&kp.pubkey, HS_VERSION_THREE, s->onion_address);
    s->config.clients = smartlist_new();
    for (int i = 0; i < n_clients; ++i) {
      curve25519_keypair_t ckp;
      EXPECT_EQ(0, curve25519_keypair_generate(&ckp, 0));
      auto *c = zub_new_zero<hs_service_authorized_client_t>();
      c->client_pk = ckp.pubkey;
      smartlist_add(s->config.clients, c);
      if (client_kps)
        client_kps->push_back(ckp);
    }
    // The client list exists even when empty; only the flag tells whether clients are required.
    s->config.is_client_auth_enabled = n_clients > 0;
    EXPECT_EQ(0, register_service(hs_service_get_map(), s));
    return s;
  }
};

TEST_F(HsService, ClientLayerIsAMultipleOf16AndEveryDescriptorDecodes)
{
  // The count is rounded up to a multiple of 16 and is at least 16: 0, 1 and 16 clients all give
  // 16 entries, and 17 give 32. The size therefore does not show the exact number of clients.
  struct {
    int clients;
    int entries;
  } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.clients);
    std::vector<curve25519_keypair_t> kps;
    hs_service_t *s = service_with_clients(c.clients, &kps);
    hs_service_descriptor_t *d = nullptr;
    build_service_descriptor(s, kNow, 18000, &d);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(c.entries, smartlist_len(d->desc->superencrypted_data.clients));
    char *text = nullptr;
    ASSERT_EQ(0, service_encode_descriptor(s, d, &d->signing_kp, &text));
    hs_descriptor_t *back = nullptr;
    // The last client's key is the hard case: with 17 clients it lies beyond the first block of
    // 16. Without clients no key is needed and null is passed.
    const curve25519_secret_key_t *sk = kps.empty() ? nullptr : &kps.back().seckey;
    EXPECT_EQ(0, hs_desc_decode_descriptor(text, d->desc->subcredential, sk, &back));
    if (back) {
      EXPECT_EQ(0, memcmp(back->plaintext_data.blinded_pubkey.pubkey, d->blinded_kp.pubkey.pubkey,
                          32));
      // 10800 seconds is three hours.
      EXPECT_EQ(10800u, back->plaintext_data.lifetime_sec);
    }
    hs_descriptor_free(back);
    if (!kps.empty()) {
      // Without a client key the inner layer stays closed.
      curve25519_keypair_t other;
      ASSERT_EQ(0, curve25519_keypair_generate(&other, 0));
      EXPECT_NE(0, hs_desc_decode_descriptor(text, d->desc->subcredential, &other.seckey,
                                             nullptr));
    }
    zub_free(text);
    // The descriptor was built into a local pointer and not attached to the service, so the test
    // frees it.
    service_descriptor_free(d);
  }
}

TEST_F(HsService, OneOrderPreservingKeyPerPeriodAndCountersGrowWithTime)
{
  hs_service_t *s = service_with_clients(0);
  hs_service_descriptor_t *a = nullptr, *b = nullptr, *other = nullptr;
  build_service_descriptor(s, kNow, 18000, &a);
  build_service_descriptor(s, kNow, 18000, &b);
  build_service_descriptor(s, kNow, 18001, &other);
  ASSERT_TRUE(a && b && other);
  // Each build makes a fresh signing key, while the blinded key follows from the identity and the
  // period and so comes out the same.
  EXPECT_NE(0, memcmp(a->signing_kp.pubkey.pubkey, b->signing_kp.pubkey.pubkey, 32));
  EXPECT_EQ(0, memcmp(a->blinded_kp.pubkey.pubkey, b->blinded_kp.pubkey.pubkey, 32));
  // Ciphers cannot be compared directly, so one plaintext is encrypted with each. Equal results
  // stand for equal keys.
  EXPECT_EQ(crypto_ope_encrypt(a->ope_cipher, 1000), crypto_ope_encrypt(b->ope_cipher, 1000));
  EXPECT_NE(crypto_ope_encrypt(a->ope_cipher, 1000), crypto_ope_encrypt(other->ope_cipher, 1000));

  set_descriptor_revision_counter(a, kNow, true);
  const uint64_t first = a->desc->plaintext_data.revision_counter;
  set_descriptor_revision_counter(a, kNow, true);
  // The counter depends on the time and not on the number of calls: the same second gives the same
  // value, and one second later gives a larger one.
  EXPECT_EQ(first, a->desc->plaintext_data.revision_counter);
  set_descriptor_revision_counter(a, kNow + 1, true);
  EXPECT_GT(a->desc->plaintext_data.revision_counter, first);
  service_descriptor_free(a);
  service_descriptor_free(b);
  service_descriptor_free(other);
}

TEST_F(HsService, IntroPointsHaveTheirLinkSpecifiersAndHourlyCertificates)
{
  zub_addr_t addr;
  // The function wants network byte order, hence the htonl around 127.0.0.1.
  zub_addr_from_ipv4n(&addr, htonl(0x7f000001));
  uint8_t id[20];
  memset(id, 7, sizeof(id));
  ed25519_keypair_t ed;
  ASSERT_EQ(0, ed25519_keypair_generate(&ed, 0));
  curve25519_keypair_t ntor;
  ASSERT_EQ(0, curve25519_keypair_generate(&ntor, 0));
  extend_info_t *ei = extend_info_new("relay", reinterpret_cast<const char *>(id), &ed.pubkey,
                                      nullptr, &ntor.pubkey, &addr, 9001);
  for (unsigned ed_link : {1u, 0u}) {
    SCOPED_TRACE(ed_link);
    hs_service_intro_point_t *ip = service_intro_point_new(ei, 0, ed_link);
    ASSERT_NE(nullptr, ip);
    // The third specifier is the Ed25519 identity, which is left out when the relay cannot be
    // linked to by it.
    EXPECT_EQ(ed_link ? 3 : 2, smartlist_len(ip->base.link_specifiers));
    EXPECT_EQ(0, memcmp(ip->onion_key.public_key, ntor.pubkey.public_key, 32));
    // The number of introductions a point serves is drawn from 16384 up to 32767, so points wear
    // out at different times.
    EXPECT_GE(ip->introduce2_max, 16384u);
    EXPECT_LT(ip->introduce2_max, 32768u);
    // Twenty bytes of value 7, each written as two hex digits.
    EXPECT_EQ("$0707070707070707070707070707070707070707", std::string(describe_intro_point(ip)));
    service_intro_point_free(ip);
  }

  hs_service_t *s = service_with_clients(0);
  hs_service_descriptor_t *d = nullptr;
  build_service_descriptor(s, kNow, 18000, &d);
  ASSERT_NE(nullptr, d);
  hs_service_intro_point_t *ip = service_intro_point_new(ei, 0, 1);
  // The map is keyed by the point's authentication key and takes over the point, which is then
  // freed with the descriptor.
  digest256map_set(d->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
  // 10:00:00 and 10:59:59 of one day start the same certificates.
  const time_t hour = kNow - kNow % 3600;
  time_t until[2];
  for (int i = 0; i < 2; ++i) {
    build_desc_intro_points(s, d, hour + i * 3599);
    // Still one in the second round: building replaces the earlier list and does not add to it.
    ASSERT_EQ(1, smartlist_len(d->desc->encrypted_data.intro_points));
    auto *dip = static_cast<hs_desc_intro_point_t *>(
        smartlist_get(d->desc->encrypted_data.intro_points, 0));
    until[i] = dip->auth_key_cert->valid_until;
    EXPECT_EQ(3, smartlist_len(dip->link_specifiers));
  }
  EXPECT_EQ(until[0], until[1]);
  char *text = nullptr;
  ASSERT_EQ(0, service_encode_descriptor(s, d, &d->signing_kp, &text));
  hs_descriptor_t *back = nullptr;
  ASSERT_EQ(0, hs_desc_decode_descriptor(text, d->desc->subcredential, nullptr, &back));
  EXPECT_EQ(1, smartlist_len(back->encrypted_data.intro_points));
  hs_descriptor_free(back);
  zub_free(text);
  service_descriptor_free(d);
  extend_info_free(ei);
}

TEST_F(HsService, OnATestNetworkIntroPointsLiveTenToThirtySeconds)
{
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(0x7f000001));
  // Sets the first byte to 1 and the rest to zero.
  uint8_t id[20] = {1};
  curve25519_keypair_t ntor;
  ASSERT_EQ(0, curve25519_keypair_generate(&ntor, 0));
  extend_info_t *ei = extend_info_new("relay", reinterpret_cast<const char *>(id), nullptr,
                                      nullptr, &ntor.pubkey, &addr, 9001);
  or_options_t *o = get_options_mutable();
  const int saved = o->TestingZubNetwork;
  o->TestingZubNetwork = 1;
  hs_service_intro_point_t *ip = service_intro_point_new(ei, 0, 0);
  ASSERT_NE(nullptr, ip);
  // The lifetime is 10 to 29 whole seconds from the approximate clock.
  EXPECT_GE(ip->time_to_expire, kNow + 10);
  EXPECT_LT(ip->time_to_expire, kNow + 30);
  o->TestingZubNetwork = saved;
  service_intro_point_free(ip);
  extend_info_free(ei);
}

TEST_F(HsService, ReloadKeepsStateAndANewClientRebuildsAndSchedulesBoth)
{
  TempDir tmp;
  const std::string dir = tmp.path("hs");
  stage(dir);
  ASSERT_EQ(0, hs_service_load_all_keys());
  ASSERT_EQ(1, hs_service_get_num_services());
  ed25519_public_key_t pk;
  {
    DIGEST256MAP_FOREACH(hs_service_get_map(), key, hs_service_t *, s) {
      pk = s->keys.identity_pk;
    }
    MAP_FOREACH_END;
  }
  build_all_descriptors(kNow);
  hs_service_t *s = live(pk);
  ASSERT_TRUE(s->desc_current && s->desc_next);
  hs_service_descriptor_t *cur = s->desc_current, *next = s->desc_next;
  // Values that a rebuild or a fresh state would hardly produce by chance. If they are still there
  // after the reload, the state was carried over.
  cur->next_upload_time = next->next_upload_time = kNow + 5000;
  s->state.num_intro_circ_launched = 7;
  replaycache_t *cookies = s->state.replay_cache_rend_cookie;

  // The same configuration again: everything stays as it was.
  stage(dir);
  ASSERT_EQ(0, hs_service_load_all_keys());
  s = live(pk);
  ASSERT_NE(nullptr, s);
  // Compares pointers, not contents: the reload must move the descriptors to the new service
  // object, because a rebuilt one would have new signing keys.
  EXPECT_EQ(cur, s->desc_current);
  EXPECT_EQ(next, s->desc_next);
  EXPECT_EQ(kNow + 5000, cur->next_upload_time);
  EXPECT_EQ(kNow + 5000, next->next_upload_time);
  EXPECT_EQ(7u, s->state.num_intro_circ_launched);
  EXPECT_EQ(cookies, s->state.replay_cache_rend_cookie);
  EXPECT_EQ(16, smartlist_len(cur->desc->superencrypted_data.clients));

  // A client file: the layer is rebuilt and both go out now.
  uint8_t client[32];
  memset(client, 9, sizeof(client));
  // One authorized client as a line of its file: the type, the key kind and the public key in
  // base32. The test writes it into a subdirectory that the earlier loads have left in place.
  const std::string line = "descriptor:x25519:" + b32(client, 32) + "\n";
  ASSERT_EQ(0, write_str_to_file((dir + "/authorized_clients/c.auth").c_str(), line.c_str(), 0));
  stage(dir);
  ASSERT_EQ(0, hs_service_load_all_keys());
  s = live(pk);
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(s->config.is_client_auth_enabled);
  EXPECT_EQ(cur, s->desc_current);
  // Down from kNow + 5000, so the new client gets a readable descriptor at once.
  EXPECT_EQ(kNow, cur->next_upload_time);
  EXPECT_EQ(kNow, next->next_upload_time);
  // One client is padded to 16 as well, so the count is the same as before; the upload times are
  // what show the change.
  EXPECT_EQ(16, smartlist_len(cur->desc->superencrypted_data.clients));
  char *text = nullptr;
  EXPECT_EQ(0, service_encode_descriptor(s, cur, &cur->signing_kp, &text));
  zub_free(text);

  // A configuration without it: the service goes, and its introduction
  // and rendezvous circuits close; another service's stay.
  std::vector<origin_circuit_t *> circs;
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  // The list is evaluated before the loop variable named pk exists, so &pk in it is the service's
  // key. Two circuits belong to the service, with different purposes, and the third belongs to
  // another key.
  for (auto [purpose, pk] : {std::pair{CIRCUIT_PURPOSE_S_INTRO, &pk},
                             std::pair{CIRCUIT_PURPOSE_S_REND_JOINED, &pk},
                             std::pair{CIRCUIT_PURPOSE_S_INTRO, &other.pubkey}}) {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    c->hs_ident = hs_ident_circuit_new(pk, HS_IDENT_CIRCUIT_INTRO);
    circs.push_back(c);
  }
  // Nothing was staged since the last load, which amounts to a configuration without services.
  ASSERT_EQ(0, hs_service_load_all_keys());
  EXPECT_EQ(0, hs_service_get_num_services());
  EXPECT_TRUE(circs[0]->base_.marked_for_close);
  EXPECT_TRUE(circs[1]->base_.marked_for_close);
  EXPECT_FALSE(circs[2]->base_.marked_for_close);
  for (origin_circuit_t *c : circs)
    circuit_free_(&c->base_);
  // The first two were marked for close and are freed now, so the pending list must not keep them.
  smartlist_clear(circuit_get_pending_close_list());
}

TEST_F(HsService, EphemeralServicesSurviveReloadsAndRefuseCollisions)
{
  TempDir tmp;
  const std::string dir = tmp.path("hs");
  stage(dir);
  ASSERT_EQ(0, hs_service_load_all_keys());
  hs_service_t *configured = nullptr;
  {
    DIGEST256MAP_FOREACH(hs_service_get_map(), key, hs_service_t *, s) { configured = s; }
    MAP_FOREACH_END;
  }
  // A new list for each call, since the callee takes it over; the test frees neither the list nor
  // the key, even when the call is refused.
  auto ports = [] {
    smartlist_t *p = smartlist_new();
    char *err = nullptr;
    smartlist_add(p, rend_service_parse_port_config("80", " ", &err));
    return p;
  };
  auto sk_copy = [](const ed25519_secret_key_t &k) {
    auto *sk = zub_new_zero<ed25519_secret_key_t>();
    *sk = k;
    return sk;
  };
  ed25519_keypair_t kp;
  ASSERT_EQ(0, ed25519_keypair_generate(&kp, 0));
  char *address = nullptr;
  LogCapture logs;
  ASSERT_EQ(RSAE_OKAY, hs_service_add_ephemeral(sk_copy(kp.seckey), ports(), 0, 0, &address));
  ASSERT_NE(nullptr, address);
  // 32 bytes of key, 2 of checksum and 1 of version make 35 bytes, which is 56 characters in
  // base32.
  EXPECT_EQ(56u, strlen(address));
  EXPECT_EQ(2, hs_service_get_num_services());
  // The key of the configured service is reused here, so collisions are checked across both kinds
  // of service.
  EXPECT_EQ(RSAE_ADDREXISTS,
            hs_service_add_ephemeral(sk_copy(configured->keys.identity_sk), ports(), 0, 0,
                                     &address));
  EXPECT_TRUE(logs.contains("Onion Service private key collides with an existing v3 service."));
  // This key is already live as well, so the result shows that the empty port list is rejected
  // before a collision is looked for. The refused calls must also leave address alone, because it
  // is used and freed below.
  EXPECT_EQ(RSAE_BADVIRTPORT,
            hs_service_add_ephemeral(sk_copy(kp.seckey), smartlist_new(), 0, 0, &address));

  // A reload without any configured service keeps the ephemeral one.
  ASSERT_EQ(0, hs_service_load_all_keys());
  // Down from two: the configured service was not staged again and goes, while the ephemeral one
  // stays.
  EXPECT_EQ(1, hs_service_get_num_services());

  ed25519_keypair_t unknown;
  ASSERT_EQ(0, ed25519_keypair_generate(&unknown, 0));
  char unknown_address[HS_SERVICE_ADDR_LEN_BASE32 + 1];
  hs_build_address(&unknown.pubkey, HS_VERSION_THREE, unknown_address);
  struct {
    std::string address;
    const char *warning;
  } refusals[] = {
      {"aaaaaaaaaaaaaaaa", "Requested malformed v3 onion address for removal."},
      {unknown_address, "Requested non-existent v3 hidden service for removal."},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(-1, hs_service_del_ephemeral(r.address.c_str()));
    EXPECT_TRUE(logs.contains(r.warning));
  }
  EXPECT_EQ(0, hs_service_del_ephemeral(address));
  EXPECT_EQ(0, hs_service_get_num_services());
  zub_free(address);
}

TEST_F(HsService, AConfiguredServiceCannotBeDeletedAsEphemeral)
{
  TempDir tmp;
  stage(tmp.path("hs"));
  ASSERT_EQ(0, hs_service_load_all_keys());
  std::string address;
  {
    DIGEST256MAP_FOREACH(hs_service_get_map(), key, hs_service_t *, s) {
      address = s->onion_address;
    }
    MAP_FOREACH_END;
  }
  LogCapture logs;
  EXPECT_EQ(-1, hs_service_del_ephemeral(address.c_str()));
  EXPECT_TRUE(logs.contains("Requested non-ephemeral v3 hidden service for removal."));
  // The refusal leaves the service in the map; it goes away through a reload without it.
  EXPECT_EQ(1, hs_service_get_num_services());
}

}  // namespace
