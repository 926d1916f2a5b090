// The set of hosted version-2 services: configuration into the staging
// set, the swap that makes it live, ephemeral services.
#include "feature/rend/rendservice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_service.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcontrol.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

// The fixture's clock hook returns this fixed moment, so times stamped by the service code can be
// compared exactly.
constexpr time_t kNow = 1700000000;

// The configuration lines after one HiddenServiceDir line, and the record
// the onion-service configuration fills from the generic options.
struct ServiceLines {
  config_line_t *lines = nullptr;
  hs_service_config_t config{};
  // The HiddenServiceDir line itself is not in the list: its value goes in as directory_path, and
  // kv holds the lines after it. With n_ports 0 the port list is empty but not null, which is how
  // the no-ports refusal is reached.
  ServiceLines(const char *dir, std::vector<std::pair<std::string, std::string>> kv,
               int n_ports = 1)
  {
    config.version = 2;
    config.directory_path = dir ? zub_strdup(dir) : nullptr;
    config.num_intro_points = 3;
    config.ports = smartlist_new();
    for (int i = 0; i < n_ports; ++i)
      smartlist_add(config.ports,
                    rend_service_parse_port_config(std::to_string(80 + i).c_str(), " ", nullptr));
    for (auto &[k, v] : kv)
      config_line_append(&lines, k.c_str(), v.c_str());
  }
  // A successful configure() takes the ports out of config.ports but leaves the list itself here,
  // so the loop then finds nothing and the list still has to be freed. Ports that were not moved
  // are freed by the loop.
  ~ServiceLines()
  {
    config_free_lines(lines);
    zub_free(config.directory_path);
    SMARTLIST_FOREACH(config.ports, rend_service_port_config_t *, p,
                      rend_service_port_config_free(p));
    smartlist_free(config.ports);
  }
  int configure() { return rend_config_service(lines, nullptr, &config); }
};

// Makes a new list on each call because rend_service_add_ephemeral takes ownership of it, on
// refusal as well as on success.
smartlist_t *one_port(const char *text = "80")
{
  smartlist_t *ports = smartlist_new();
  smartlist_add(ports, rend_service_parse_port_config(text, ",", nullptr));
  return ports;
}

rend_service_t *staged(int i)
{
  return static_cast<rend_service_t *>(smartlist_get(rend_service_staging_list, i));
}

// names_csv(3) is "c0,c1,c2". The names are all different, so the removal of duplicates cannot
// lower the count that the limit cases rely on.
std::string names_csv(int n)
{
  std::string s;
  for (int i = 0; i < n; ++i)
    s += (i ? "," : "") + ("c" + std::to_string(i));
  return s;
}

class RendService : public testing::Test {
 protected:
  void SetUp() override
  {
    rend_hooks()->wallclock_now = [] { return kNow; };
    rend_service_init();
  }
  void TearDown() override
  {
    // Closing only marks a circuit, which lets the tests read the mark afterwards; the memory is
    // given back here.
    for (origin_circuit_t *c : circs_)
      circuit_free_(&c->base_);
    rend_service_free_all();
    rend_hooks_reset();
  }
  // A service-side introduction circuit for the service of key `label`.
  origin_circuit_t *intro_circuit(const std::string &label)
  {
    // The same label gives the same key each time, so the ID and digest of this circuit match
    // those of a service made from that label. The key serves only to derive them and is freed at
    // once.
    crypto_pk_t *k = rendtest::pk(label);
    char digest[20], id[17];
    EXPECT_EQ(crypto_pk_get_digest(k, digest), 0);
    EXPECT_EQ(rend_get_service_id(k, id), 0);
    crypto_pk_free(k);
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = CIRCUIT_PURPOSE_S_INTRO;
    c->rend_data = rend_data_service_create(id, digest, nullptr, REND_NO_AUTH);
    circs_.push_back(c);
    return c;
  }
  // Gives the live service of `dir` the key of `label`, as key loading does.
  static rend_service_t *give_key(const char *dir, const std::string &label)
  {
    SMARTLIST_FOREACH_BEGIN (rend_service_list, rend_service_t *, s) {
      // Ephemeral services have no directory, so the null check must come before strcmp.
      if (s->directory && !strcmp(s->directory, dir)) {
        s->private_key = rendtest::pk(label);
        EXPECT_EQ(rend_service_derive_key_digests(s), 0);
        return s;
      }
    }
    SMARTLIST_FOREACH_END(s);
    ADD_FAILURE() << "no service for " << dir;
    return nullptr;
  }
  std::vector<origin_circuit_t *> circs_;
};

TEST_F(RendService, ConfiguredServiceTakesOptionsAndPorts)
{
  // Reading stops at the second HiddenServiceDir. If it went on, the 11 would be over the limit of
  // 10 and the whole configuration would be refused, not just given a wrong count. The 5 replaces
  // the 3 preset in the record.
  ServiceLines sl("/srv/a", {{"HiddenServiceNumIntroductionPoints", "5"},
                             {"HiddenServiceDir", "/srv/b"},
                             {"HiddenServiceNumIntroductionPoints", "11"}},
                  2);
  sl.config.max_streams_per_rdv_circuit = 7;
  sl.config.max_streams_close_circuit = 1;
  sl.config.allow_unknown_ports = 1;
  ASSERT_EQ(sl.configure(), 0);
  ASSERT_EQ(smartlist_len(rend_service_staging_list), 1);
  const rend_service_t *s = staged(0);
  EXPECT_STREQ(s->directory, "/srv/a");
  EXPECT_EQ(s->n_intro_points_wanted, 5u);  // the next service's line is not its own
  EXPECT_EQ(s->max_streams_per_circuit, 7);
  EXPECT_EQ(s->max_streams_close_circuit, 1);
  EXPECT_EQ(s->allow_unknown_ports, 1);
  EXPECT_EQ(s->intro_period_started, kNow);
  EXPECT_EQ(smartlist_len(s->ports), 2);
  EXPECT_EQ(smartlist_len(sl.config.ports), 0);  // moved, not shared
  EXPECT_EQ(rend_num_services(), 0);              // staged only
}

TEST_F(RendService, ConfigurationRefusals)
{
  // One list at each limit and one just over it: 16 clients for stealth, 512 for basic.
  const std::string s16 = names_csv(16), s17 = names_csv(17);
  const std::string b512 = names_csv(512), b513 = names_csv(513);
  // Each case gives its lines and port count to a fresh ServiceLines and expects result from
  // configure(). In the first, three names shrink to two once the spaces are trimmed and the
  // second bob is dropped. "STEALTH" shows that the type is matched in any case, and
  // "abcdefghijklmnopq" is 17 characters, one too many.
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    int n_ports;
    int result;
    int clients;  // staged on success
    // Null when the case expects no particular message; it does not check that nothing was logged.
    const char *log;
  } cases[] = {
      {{{"HiddenServiceAuthorizeClient", "basic bob,alice, bob"}}, 1, 0, 2,
       "contains 1 duplicate client name(s); removing."},
      {{{"HiddenServiceAuthorizeClient", "STEALTH " + s16}}, 1, 0, 16, nullptr},
      {{{"HiddenServiceAuthorizeClient", "basic " + b512}}, 1, 0, 512, nullptr},
      {{{"HiddenServiceAuthorizeClient", "stealth " + s17}}, 1, -1, 0,
       "contains 17 client authorization entries, but only a maximum of 16 entries is allowed "
       "for authorization type 'stealth'."},
      {{{"HiddenServiceAuthorizeClient", "basic " + b513}}, 1, -1, 0,
       "but only a maximum of 512 entries"},
      {{{"HiddenServiceAuthorizeClient", "basic"}}, 1, -1, 0,
       "Hidden service (\"/srv/a\") with client authorization but no clients."},
      {{{"HiddenServiceAuthorizeClient", "cookie alice"}}, 1, -1, 0,
       "unrecognized auth-type '\"cookie\"'"},
      {{{"HiddenServiceAuthorizeClient", "basic al!ce"}}, 1, -1, 0,
       "contains an illegal client name: '\"al!ce\"'. Names must be between 1 and 16 characters"},
      {{{"HiddenServiceAuthorizeClient", "basic " + names_csv(1) + ",abcdefghijklmnopq"}}, 1, -1,
       0, "illegal client name"},
      {{{"HiddenServiceAuthorizeClient", "basic a"}, {"HiddenServiceAuthorizeClient", "basic b"}},
       1, -1, 0, "Got multiple HiddenServiceAuthorizeClient lines for a single service."},
      {{{"HiddenServiceNumIntroductionPoints", "11"}}, 1, -1, 0,
       "HiddenServiceNumIntroductionPoints should be between 0 and 10, not \"11\""},
      {{{"HiddenServiceNumIntroductionPoints", "0"}}, 1, 0, 0, nullptr},
      {{}, 0, -1, 0, "Hidden service (\"/srv/a\") with no ports configured."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "(none)" : c.lines[0].second.substr(0, 40));
    // New for each case, so a message from an earlier case cannot satisfy this one.
    LogCapture logs;
    ServiceLines sl("/srv/a", c.lines, c.n_ports);
    ASSERT_EQ(sl.configure(), c.result);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (c.result == 0) {
      const rend_service_t *s = staged(0);
      EXPECT_EQ(s->clients ? smartlist_len(s->clients) : 0, c.clients);
      if (c.clients) {
        // Sorted by name.
        auto *first = static_cast<rend_authorized_client_t *>(smartlist_get(s->clients, 0));
        // Two clients means the bob and alice case. In the others c0 leads, as string order puts
        // c0, c1 and c10 before c2.
        EXPECT_STREQ(first->client_name, c.clients == 2 ? "alice" : "c0");
      }
    } else {
      EXPECT_EQ(smartlist_len(rend_service_staging_list), 0);
    }
    // Without this the next case would find the previous service at staged(0).
    rend_service_free_staging_list();
  }
}

// A reload keeps what a directory's service had built (points, replay
// cache, upload times, the wanted count), keeps ephemeral services, and
// closes only the circuits of services no longer configured.
TEST_F(RendService, SwapKeepsStatePerDirectory)
{
  {
    ServiceLines a("/srv/a", {});
    ServiceLines gone("/srv/gone", {});
    ASSERT_EQ(a.configure(), 0);
    ASSERT_EQ(gone.configure(), 0);
    rend_service_prune_list();
  }
  ASSERT_EQ(rend_num_services(), 2);
  rend_service_t *a = give_key("/srv/a", "svc-a");
  give_key("/srv/gone", "svc-gone");
  smartlist_add(a->intro_nodes, rendtest::intro_point(0));
  smartlist_add(a->expiring_nodes, rendtest::intro_point(1));
  // Values that a newly configured service would not have: its period, for one, would start at
  // kNow and not 50 seconds earlier. Finding them after the swap shows that they were carried
  // over.
  a->next_upload_time = kNow + 100;
  a->desc_is_dirty = kNow - 5;
  a->n_intro_circuits_launched = 4;
  a->intro_period_started = kNow - 50;
  char *eph_id = nullptr;
  // This service has no directory and no configuration lines, so it survives the second swap only
  // if the swap itself carries it across.
  ASSERT_EQ(rend_service_add_ephemeral(rendtest::pk("svc-eph"), one_port(), 0, 0, REND_NO_AUTH,
                                       nullptr, &eph_id),
            RSAE_OKAY);
  origin_circuit_t *circ_a = intro_circuit("svc-a");
  origin_circuit_t *circ_gone = intro_circuit("svc-gone");
  origin_circuit_t *circ_eph = intro_circuit("svc-eph");

  LogCapture logs;
  {
    // The wanted count changes only for a directory not configured before.
    ServiceLines a2("/srv/a", {{"HiddenServiceNumIntroductionPoints", "6"}}, 2);
    // Both directories now ask for 6. /srv/a is known and stays at 3, the preset it was first
    // configured with; /srv/c is new and gets 6.
    ServiceLines c("/srv/c", {{"HiddenServiceNumIntroductionPoints", "6"}});
    ASSERT_EQ(a2.configure(), 0);
    ASSERT_EQ(c.configure(), 0);
    rend_service_prune_list();
  }
  ASSERT_EQ(rend_num_services(), 3);
  EXPECT_EQ(rend_service_staging_list, nullptr);
  // Both are fetched from the live list again because the swap puts newly configured objects there
  // and moves the old state into them; the earlier pointer must not be used any more. Configured
  // services come first, in the order of configuration.
  const rend_service_t *a2 = static_cast<rend_service_t *>(smartlist_get(rend_service_list, 0));
  const rend_service_t *c = static_cast<rend_service_t *>(smartlist_get(rend_service_list, 1));
  EXPECT_STREQ(a2->directory, "/srv/a");
  EXPECT_EQ(smartlist_len(a2->ports), 2);
  EXPECT_EQ(smartlist_len(a2->intro_nodes), 1);
  EXPECT_EQ(smartlist_len(a2->expiring_nodes), 1);
  EXPECT_EQ(a2->next_upload_time, kNow + 100);
  EXPECT_EQ(a2->desc_is_dirty, kNow - 5);
  EXPECT_EQ(a2->n_intro_circuits_launched, 4);
  EXPECT_EQ(a2->intro_period_started, kNow - 50);
  EXPECT_EQ(a2->n_intro_points_wanted, 3u);
  EXPECT_EQ(c->n_intro_points_wanted, 6u);
  EXPECT_EQ(smartlist_len(c->intro_nodes), 0);
  ASSERT_NE(rend_service_get_by_service_id(eph_id), nullptr);

  EXPECT_FALSE(circ_a->base_.marked_for_close);
  EXPECT_FALSE(circ_eph->base_.marked_for_close);
  EXPECT_TRUE(circ_gone->base_.marked_for_close);
  EXPECT_EQ(circ_gone->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
  // One closing for three circuits: those of the kept directory and of the ephemeral service were
  // left alone.
  EXPECT_EQ(logs.count("Closing intro point"), 1);
  zub_free(eph_id);
}

TEST_F(RendService, EphemeralAddAndRemove)
{
  char *id = nullptr;
  // The refusals, each of which frees what it took.
  EXPECT_EQ(rend_service_add_ephemeral(nullptr, one_port(), 0, 0, REND_NO_AUTH, nullptr, &id),
            RSAE_BADPRIVKEY);
  EXPECT_EQ(rend_service_add_ephemeral(rendtest::pk("e1"), smartlist_new(), 0, 0, REND_NO_AUTH,
                                       nullptr, &id),
            RSAE_BADVIRTPORT);
  EXPECT_EQ(rend_service_add_ephemeral(rendtest::pk("e1"), one_port(), 0, 0, REND_BASIC_AUTH,
                                       smartlist_new(), &id),
            RSAE_BADAUTH);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(rend_num_services(), 0);

  // On success the service owns the list, the client and the name, so the test frees none of them.
  smartlist_t *clients = smartlist_new();
  auto *alice = zub_new_zero<rend_authorized_client_t>();
  alice->client_name = zub_strdup("alice");
  smartlist_add(clients, alice);
  ASSERT_EQ(rend_service_add_ephemeral(rendtest::pk("e1"), one_port("80,127.0.0.1:8080"), 2, 1,
                                       REND_BASIC_AUTH, clients, &id),
            RSAE_OKAY);
  // The key given to the service is no longer the test's to use, so a second copy from the same
  // label yields the expected ID.
  crypto_pk_t *k = rendtest::pk("e1");
  char expect_id[17];
  ASSERT_EQ(rend_get_service_id(k, expect_id), 0);
  crypto_pk_free(k);
  EXPECT_STREQ(id, expect_id);
  const rend_service_t *s = rend_service_get_by_service_id(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(rend_service_get_by_pk_digest(s->pk_digest), s);
  EXPECT_EQ(s->n_intro_points_wanted, 3u);
  EXPECT_EQ(s->max_streams_per_circuit, 2);
  EXPECT_EQ(s->max_streams_close_circuit, 1);

  char *again = nullptr;
  {
    LogCapture logs;
    EXPECT_EQ(rend_service_add_ephemeral(rendtest::pk("e1"), one_port(), 0, 0, REND_NO_AUTH,
                                         nullptr, &again),
              RSAE_ADDREXISTS);
    EXPECT_TRUE(logs.contains("Onion Service private key collides with an existing service."));
  }
  EXPECT_EQ(again, nullptr);

  // A configured service is not the controller's to remove.
  {
    ServiceLines sl("/srv/a", {});
    ASSERT_EQ(sl.configure(), 0);
    rend_service_prune_list();
  }
  // The key gives the service an ID. Without one, no removal by ID could reach the check for
  // non-ephemeral services.
  rend_service_t *configured = give_key("/srv/a", "svc-a");
  origin_circuit_t *intro = intro_circuit("e1");
  origin_circuit_t *other = intro_circuit("svc-a");
  // Each ID gets one check further than the one before: eight characters fail the format, sixteen
  // well-formed ones name no service, and the last finds a service that came from the
  // configuration.
  struct {
    const char *id;
    const char *log;
  } refusals[] = {
      {"tooshort", "Requested malformed Onion Service id for removal."},
      {"aaaaaaaaaaaaaaaa", "Requested non-existent Onion Service id for removal."},
      {configured->service_id, "Requested non-ephemeral Onion Service for removal."},
  };
  for (const auto &r : refusals) {
    LogCapture logs;
    EXPECT_EQ(rend_service_del_ephemeral(r.id), -1);
    EXPECT_TRUE(logs.contains(r.log)) << r.log;
  }
  EXPECT_EQ(rend_num_services(), 2);
  // The service's own ID, freed with it, may name it.
  rend_service_t *ephemeral = rend_service_get_by_service_id(id);
  ASSERT_NE(ephemeral, nullptr);
  // The argument points into the service being freed, so the removal must be done with the ID
  // before it frees the service. Afterwards the earlier service pointers dangle, while id is the
  // test's own string and can be used again below.
  EXPECT_EQ(rend_service_del_ephemeral(ephemeral->service_id), 0);
  EXPECT_EQ(rend_num_services(), 1);
  EXPECT_TRUE(intro->base_.marked_for_close);
  EXPECT_EQ(intro->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
  EXPECT_FALSE(other->base_.marked_for_close);
  EXPECT_EQ(rend_service_del_ephemeral(id), -1);
  zub_free(id);
}

}  // namespace
