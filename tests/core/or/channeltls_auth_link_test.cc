// Link authentication between two real TLS channels on loopback: a relay
// proves both identities to a relay and learns them in return, a client
// stays anonymous, and a relay that is not the one asked for is refused;
// every role links the same way on a TLS library without DHE suites.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "feature/client/bridges.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/tls_test_util.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"
#include "tls_link_pair.h"

namespace {

// The pair's two ends, both this process with a relay's keys.
class AuthenticatedLink : public TlsLinkPair {
 protected:
  void SetUp() override
  {
    TlsLinkPair::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    *or_handshake_hooks() = restore_auth_.saved();  // the relay's real senders
    options_ptr o = options_from("Nickname linkauth\n");
    o->DataDirectory = zub_strdup(dir_.path("data").c_str());
    o->KeyDirectory = zub_strdup(dir_.path("data/keys").c_str());
    o->ORPort_set = 1;
    o->SafeLogging_ = SAFELOG_SCRUB_NONE;
    o->SchedulerTypes_ = get_options_mutable()->SchedulerTypes_;
    get_options_mutable()->SchedulerTypes_ = nullptr;
    config_replace_global_options(o.release());
    // Certificates are made and checked at the wall clock's time.
    update_approx_time(time(nullptr));
    ASSERT_EQ(init_keys(), 0);
    ASSERT_EQ(crypto_pk_get_digest(get_server_identity_key(), rsa_id_), 0);
  }
  void TearDown() override
  {
    TlsLinkPair::TearDown();
    routerkeys_free_all();
    router_free_all();
    release_lockfile();
    config_replace_global_options(nullptr);
  }

  // Both ends over the whole handshake, proofs and all; nulls when the
  // link did not open.
  std::pair<or_connection_t *, or_connection_t *> open_authenticated()
  {
    channel_t *out = connect();
    or_connection_t *client = out ? channel_tls_from_base(out)->conn : nullptr;
    or_connection_t *server = client ? accept_peer() : nullptr;
    if (!server || !run_until([&] {
          return client->base_.state == OR_CONN_STATE_OPEN &&
                 server->base_.state == OR_CONN_STATE_OPEN;
        }))
      return {};
    return {client, server};
  }

  TempDir dir_;
  char rsa_id_[DIGEST_LEN];
};

TEST_F(AuthenticatedLink, RelaysProveBothIdentitiesToEachOther)
{
  LogCapture logs;
  auto [client, server] = open_authenticated();
  ASSERT_TRUE(client && server);
  for (or_connection_t *end : {client, server}) {
    SCOPED_TRACE(end == client ? "initiator" : "responder");
    EXPECT_EQ(memcmp(end->identity_digest, rsa_id_, DIGEST_LEN), 0);
    channel_t *chan = channel_tls_to_base(end->chan);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(memcmp(&chan->ed25519_identity, get_master_identity_key(), 32), 0);
    EXPECT_FALSE(channel_is_client(chan));
    EXPECT_EQ(end->link_proto, 5);
  }
  EXPECT_TRUE(logs.contains("Authenticated it with RSA and Ed25519"));
  EXPECT_TRUE(logs.contains("type 3: Looks good."));
  EXPECT_FALSE(logs.contains("Received a bad"));
  EXPECT_FALSE(logs.contains("Bug:"));
}

TEST_F(AuthenticatedLink, AClientStaysAnonymous)
{
  get_options_mutable()->ORPort_set = 0;  // the initiator, and the responder too, are clients
  LogCapture logs;
  auto [client, server] = open_authenticated();
  ASSERT_TRUE(client && server);
  // The client knows the relay; the relay knows nothing of the client.
  EXPECT_EQ(memcmp(client->identity_digest, rsa_id_, DIGEST_LEN), 0);
  const char zero[DIGEST_LEN] = {};
  EXPECT_EQ(memcmp(server->identity_digest, zero, DIGEST_LEN), 0);
  EXPECT_TRUE(channel_is_client(channel_tls_to_base(server->chan)));
  EXPECT_FALSE(logs.contains("Looks good."));
  EXPECT_FALSE(logs.contains("Received a bad"));
}

TEST_F(AuthenticatedLink, AnotherRelayThanTheOneAskedForIsRefused)
{
  LogCapture logs;
  const char other[DIGEST_LEN] = {0x42, 0x42};
  ASSERT_NE(connect(other), nullptr);
  ASSERT_NE(accept_peer(), nullptr);
  EXPECT_TRUE(run_until([&] { return logs.contains("Problem setting or checking peer id"); }));
  EXPECT_TRUE(logs.contains("Tried connecting to router at 127.0.0.1:"));
  // The initiator closed before its NETINFO, so neither end opened.
  EXPECT_FALSE(logs.contains("OR connection is now open"));
  EXPECT_FALSE(logs.contains("Bug:"));
}

// On a TLS library without the oldest generation's DHE suites, every role
// that makes a link makes it as before, over ECDHE, with the proofs of
// identity: a relay to a relay (both identities proved), a client (the
// relay proved, the client anonymous) and a bridge client that names no
// fingerprint (the bridge's identity learned from the link).
TEST_F(AuthenticatedLink, EveryRoleLinksOnALibraryWithoutTheOldestCiphers)
{
  tls_test::WithoutDhe without_dhe;
  LogCapture logs;
  const char zero[DIGEST_LEN] = {};
  for (const char *role : {"relay", "client", "bridge client"}) {
    SCOPED_TRACE(role);
    const bool relay = !strcmp(role, "relay"), bridge = !strcmp(role, "bridge client");
    get_options_mutable()->ORPort_set = relay;
    const std::string bridge_at = "127.0.0.1:" + std::to_string(port);
    if (bridge) {
      mark_bridge_list();
      bridge_add_from_config(parse_bridge_line(bridge_at.c_str()));
      sweep_bridge_list();
    }
    auto [client, server] = open_authenticated();
    ASSERT_TRUE(client && server);
    for (or_connection_t *end : {client, server})
      EXPECT_EQ(strncmp("ECDHE-", zub_tls_get_ciphersuite_name(end->tls), 6), 0)
          << zub_tls_get_ciphersuite_name(end->tls);
    EXPECT_EQ(memcmp(client->identity_digest, rsa_id_, DIGEST_LEN), 0);
    EXPECT_EQ(memcmp(server->identity_digest, relay ? rsa_id_ : zero, DIGEST_LEN), 0);
    EXPECT_EQ(channel_is_client(channel_tls_to_base(server->chan)), !relay);
    if (bridge) {
      EXPECT_NE(find_bridge_by_digest(rsa_id_), nullptr);
      bridges_free_all();
    }
  }
  EXPECT_TRUE(logs.contains("Authenticated it with RSA and Ed25519"));
  EXPECT_EQ(logs.count("none of the ciphers of the oldest link handshake"), 1);
  EXPECT_FALSE(logs.contains("Received a bad"));
  EXPECT_FALSE(logs.contains("Bug:"));
}

}  // namespace
