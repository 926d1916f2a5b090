// The onion-service commands on a real controller connection: ADD_ONION's
// refusals in their order, generated and given keys, the lists that record
// services and what closing a controller removes, DEL_ONION, HSFETCH and
// +HSPOST's checks, and the wiping of every secret copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_fixture.h"
#include "feature/hs/hs_service.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendcontrol.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

struct OnionCommands : ControlTest {
  control_connection_t *conn_ = nullptr;

  void SetUp() override
  {
    ControlTest::SetUp();
    hs_service_free_all();
    hs_service_init();
    conn_ = add_controller(CONTROL_CONN_STATE_OPEN);
  }
  void TearDown() override
  {
    ControlTest::TearDown();
    hs_service_free_all();
  }
  std::string cmd(const std::string &line) { return feed(conn_, line + "\r\n"); }
  static std::string list_text(const smartlist_t *sl)
  {
    std::string out;
    for (int i = 0; sl && i < smartlist_len(sl); ++i)
      out += std::string(i ? "," : "") + static_cast<const char *>(smartlist_get(sl, i));
    return out;
  }
};

std::string base64_of(const uint8_t *bytes, size_t n)
{
  std::vector<char> out(base64_encode_size(n, 0) + 1);
  EXPECT_GE(base64_encode(out.data(), out.size(), bytes, n, 0), 0);
  return out.data();
}

TEST_F(OnionCommands, AddOnionRefusals)
{
  uint8_t raw[63] = {1};
  const std::string short_key = base64_of(raw, sizeof(raw));
  char *rsa_2048 = nullptr;
  {
    crypto_pk_t *pk = crypto_pk_new();
    ASSERT_EQ(crypto_pk_generate_key_with_bits(pk, 2048), 0);
    ASSERT_EQ(crypto_pk_base64_encode_private(pk, &rsa_2048), 0);
    crypto_pk_free(pk);
  }
  const std::string cookie = "AAAAAAAAAAAAAAAAAAAAAA";
  const struct {
    std::string args, reply;
  } cases[] = {
      {"NEW:BEST", "512 Missing argument to ADD_ONION"},
      // Ports are checked before the key.
      {"garbage Flags=Detach", "512 Missing 'Port' argument"},
      {"NEW:ED25519-V3 Port=80,nosuchhost:8080", "512 Invalid VIRTPORT/TARGET"},
      {"NEW:ED25519-V3 Port=0", "512 Invalid VIRTPORT/TARGET"},
      {"NEW:ED25519-V3 Port=80 MaxStreams=65536", "512 Invalid MaxStreams"},
      {"NEW:ED25519-V3 Port=80 MaxStreams=-1", "512 Invalid MaxStreams"},
      {"NEW:ED25519-V3 Port=80 Flags=,", "512 Invalid 'Flags' argument"},
      {"NEW:ED25519-V3 Port=80 Flags=Detach,Bogus\"x", "512 Invalid 'Flags' argument: \"Bogus\\\"x\""},
      {"NEW:ED25519-V3 Port=80 Other=1", "513 Invalid argument"},
      {"NEW:ED25519-V3 Port=80 ClientAuth=a:b:c", "512 Invalid ClientAuth syntax"},
      {"NEW:ED25519-V3 Port=80 ClientAuth=bad!name", "512 Invalid name in ClientAuth"},
      {"NEW:ED25519-V3 Port=80 ClientAuth=" + std::string(17, 'a'), "512 Invalid name in ClientAuth"},
      {"NEW:ED25519-V3 Port=80 ClientAuth=alice:short",
       "512 Authorization cookie has wrong length."},
      {"NEW:ED25519-V3 Port=80 ClientAuth=alice:" + std::string(22, '!'),
       "512 Authorization cookie has invalid characters."},
      {"NEW:ED25519-V3 Port=80 ClientAuth=alice ClientAuth=alice:" + cookie,
       "512 Duplicate name in ClientAuth"},
      {"NEW:ED25519-V3 Port=80 ClientAuth=alice", "512 No auth type specified"},
      {"NEW:ED25519-V3 Port=80 Flags=BasicAuth", "512 No auth clients specified"},
      {"NEW:ED25519-V3 Port=80 Flags=BasicAuth ClientAuth=alice", "513 ClientAuth not supported"},
      {"NEW:BEST Port=80 Flags=BasicAuth ClientAuth=alice", "513 ClientAuth not supported"},
      {"NEW:ED25519-V3 Port=80 Flags=NonAnonymous", "512 Zub is in anonymous hidden service mode"},
      {"NEW:ED25519-V3:extra Port=80", "512 Invalid key type/blob"},
      {"NEW Port=80", "512 Invalid key type/blob"},
      {"NEW:RSA2048 Port=80", "513 Invalid key type"},
      {"X25519:abcd Port=80", "513 Invalid key type"},
      {"ED25519-V3:" + short_key + " Port=80", "512 Failed to decode ED25519-V3 key"},
      {"ED25519-V3:@@@@ Port=80", "512 Failed to decode ED25519-V3 key"},
      {"RSA1024:AAAA Port=80", "512 Failed to decode RSA key"},
      {std::string("RSA1024:") + rsa_2048 + " Port=80", "512 Invalid RSA key size"},
  };
  zub_free(rsa_2048);
  LogCapture logs;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(cmd("ADD_ONION " + c.args), c.reply + "\r\n");
  }
  EXPECT_EQ(hs_service_get_num_services(), 0);
  EXPECT_EQ(conn_->ephemeral_onion_services, nullptr);
  EXPECT_EQ(control_get_detached_onion_services(), nullptr);

  // Non-anonymous mode refuses a service that does not say it is one.
  or_options_t *o = options_.use("");
  o->HiddenServiceSingleHopMode = 1;
  o->HiddenServiceNonAnonymousMode = 1;
  EXPECT_EQ(cmd("ADD_ONION NEW:ED25519-V3 Port=80"),
            "512 Zub is in non-anonymous hidden service mode\r\n");
}

TEST_F(OnionCommands, ServicesAreAddedListedAndRemoved)
{
  const std::string reply = cmd("ADD_ONION new:best Port=80,127.0.0.1:8080 Port=81");
  // "250-ServiceID=<56>\r\n250-PrivateKey=ED25519-V3:<88>\r\n250 OK\r\n"
  ASSERT_EQ(reply.size(), 14 + 56 + 2 + 26 + 88 + 2 + 8) << reply;
  const std::string id = reply.substr(14, 56), key = reply.substr(14 + 56 + 2 + 26, 88);
  EXPECT_EQ(reply, "250-ServiceID=" + id + "\r\n250-PrivateKey=ED25519-V3:" + key +
                       "\r\n250 OK\r\n");
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_TRUE(key.ends_with("=="));
  EXPECT_EQ(list_text(conn_->ephemeral_onion_services), id);
  EXPECT_EQ(hs_service_get_num_services(), 1);

  // The returned key gives the same service: a collision while it lives,
  // the same ID once it is gone.
  EXPECT_EQ(cmd("ADD_ONION ED25519-V3:" + key + " Port=80"), "550 Onion address collision\r\n");
  control_connection_t *other = add_controller(CONTROL_CONN_STATE_OPEN);
  EXPECT_EQ(feed(other, "DEL_ONION " + id + "\r\n"), "552 Unknown Onion Service id\r\n");
  EXPECT_EQ(cmd("DEL_ONION " + id), "250 OK\r\n");
  EXPECT_EQ(hs_service_get_num_services(), 0);
  EXPECT_EQ(list_text(conn_->ephemeral_onion_services), "");
  EXPECT_EQ(cmd("DEL_ONION " + id), "552 Unknown Onion Service id\r\n");
  EXPECT_EQ(cmd("DEL_ONION " + id.substr(1)), "512 Malformed Onion Service id\r\n");
  EXPECT_EQ(cmd("DEL_ONION"), "512 Missing argument to DEL_ONION\r\n");
  EXPECT_EQ(cmd("DEL_ONION a b"), "512 Too many arguments to DEL_ONION\r\n");

  // Detached, and discarding the key.
  EXPECT_EQ(feed(other, "ADD_ONION ED25519-V3:" + key + " Port=80 Flags=Detach,DiscardPK\r\n"),
            "250-ServiceID=" + id + "\r\n250 OK\r\n");
  const std::string kept = cmd("ADD_ONION NEW:ED25519-V3 Port=82 Flags=DiscardPK");
  ASSERT_EQ(kept.size(), 14 + 56 + 2 + 8) << kept;
  const std::string mine = kept.substr(14, 56);
  EXPECT_EQ(kept, "250-ServiceID=" + mine + "\r\n250 OK\r\n");
  EXPECT_EQ(list_text(control_get_detached_onion_services()), id);
  EXPECT_EQ(list_text(conn_->ephemeral_onion_services), mine);
  EXPECT_EQ(feed(conn_, "GETINFO onions/detached onions/current\r\n"),
            "250-onions/detached=" + id + "\r\n250-onions/current=" + mine + "\r\n250 OK\r\n");

  // Closing a controller removes its own services only.
  EXPECT_EQ(hs_service_get_num_services(), 2);
  connection_control_closed(other);
  EXPECT_EQ(hs_service_get_num_services(), 2);
  connection_control_closed(conn_);
  EXPECT_EQ(hs_service_get_num_services(), 1);
  // Any controller removes a detached service.
  control_connection_t *third = add_controller(CONTROL_CONN_STATE_OPEN);
  EXPECT_EQ(feed(third, "DEL_ONION " + id + "\r\n"), "250 OK\r\n");
  EXPECT_EQ(hs_service_get_num_services(), 0);
  EXPECT_EQ(list_text(control_get_detached_onion_services()), "");
}

// Each wiped buffer must be all zeros when the seam sees it.
std::vector<std::string> released;
void record_release(const char *wiped, size_t len)
{
  released.emplace_back(wiped, len);
}

TEST_F(OnionCommands, EverySecretCopyIsWipedBeforeItIsFreed)
{
  released.clear();
  control_hooks()->secret_released = record_release;
  ed25519_secret_key_t sk;
  ASSERT_EQ(ed25519_secret_key_generate(&sk, 0), 0);
  const std::string key = base64_of(sk.seckey, sizeof(sk.seckey));
  const std::string line = "ADD_ONION ED25519-V3:" + key + " Port=80\r\n";
  const std::string reply = feed(conn_, line);
  ASSERT_TRUE(reply.starts_with("250-ServiceID=")) << reply;
  // The command buffer, every argument and the key's pieces.
  EXPECT_EQ(std::string(conn_->incoming_cmd, line.size()), std::string(line.size(), '\0'));
  size_t key_pieces = 0;
  for (const std::string &r : released) {
    EXPECT_EQ(r, std::string(r.size(), '\0'));
    key_pieces += r.size() == key.size();
  }
  EXPECT_GE(released.size(), 4u);  // two arguments, the key's type and blob
  EXPECT_GE(key_pieces, 1u);

  // A generated key's text, and a generated cookie's.
  released.clear();
  const std::string generated = cmd("ADD_ONION NEW:ED25519-V3 Port=81");
  ASSERT_TRUE(generated.find("250-PrivateKey=ED25519-V3:") != std::string::npos) << generated;
  bool saw_key_text = false;
  for (const std::string &r : released) {
    EXPECT_EQ(r, std::string(r.size(), '\0'));
    saw_key_text = saw_key_text || r.size() == 88;
  }
  EXPECT_TRUE(saw_key_text);
  const std::string id = generated.substr(strlen("250-ServiceID="), 56);
  released.clear();
  EXPECT_EQ(cmd("DEL_ONION " + id), "250 OK\r\n");
  // The argument and the listed ID.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], std::string(56, '\0'));
}

TEST_F(OnionCommands, FetchAndPostChecks)
{
  const std::string service = "abcdefghijklmnop";
  const std::string desc_id = "v2-" + std::string(32, 'a');
  const struct {
    std::string input, reply;
  } cases[] = {
      {"HSFETCH\r\n", "512 Missing argument to HSFETCH\r\n"},
      {"HSFETCH ABCDEFGHIJKLMNOP\r\n", "513 Invalid argument \"ABCDEFGHIJKLMNOP\"\r\n"},
      {"HSFETCH V2-" + std::string(32, 'a') + "\r\n",
       "513 Invalid argument \"V2-" + std::string(32, 'a') + "\"\r\n"},
      {"HSFETCH " + service + " other\r\n", "513 Unexpected argument \"other\"\r\n"},
      {"HSFETCH " + service + " server=" + std::string(40, 'A') + "\r\n",
       "552 Server \"" + std::string(40, 'A') + "\" not found\r\n"},
      {"HSFETCH " + desc_id + "\r\n", "512 SERVER= option is required\r\n"},
      // Previous-generation fetches launch nothing yet.
      {"HSFETCH " + service + "\r\n", "250 OK\r\n"},
      {"+HSPOST\r\n.\r\n", "251 Empty body\r\n"},
      {"+HSPOST HSADDRESS=abc\r\nhs-descriptor 3\r\n.\r\n", "512 Malformed onion address\r\n"},
      {"+HSPOST SERVER=" + std::string(40, 'B') + "\r\nhs-descriptor 3\r\n.\r\n",
       "552 Server \"" + std::string(40, 'B') + "\" not found\r\n"},
      {"+HSPOST server=$" + std::string(40, 'B') + " x=y\r\nhs-descriptor 3\r\n.\r\n",
       "552 Server \"$" + std::string(40, 'B') + "\" not found\r\n"},
      {"+HSPOST HSADDRESS=x other\r\nhs-descriptor 3\r\n.\r\n", "512 Malformed onion address\r\n"},
      // A body without options is a previous-generation descriptor.
      {"+HSPOST\r\nrendezvous-service-descriptor x\r\n.\r\n", "554 Invalid descriptor\r\n"},
  };
  LogCapture logs;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(feed(conn_, c.input), c.reply);
  }
  // A current-generation post whose text does not decode.
  const std::string added = cmd("ADD_ONION NEW:ED25519-V3 Port=80 Flags=DiscardPK");
  const std::string address = added.substr(strlen("250-ServiceID="), 56);
  EXPECT_EQ(feed(conn_, "+HSPOST HSADDRESS=" + address + " other\r\nhs-descriptor 3\r\n.\r\n"),
            "512 Unexpected argument \"other\"\r\n");
  EXPECT_EQ(feed(conn_, "+HSPOST HSADDRESS=" + address + "\r\nhs-descriptor 3\r\n.\r\n"),
            "554 Invalid descriptor\r\n");
}

}  // namespace
