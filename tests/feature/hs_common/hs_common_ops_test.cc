// The operations both onion-service sides share: what a circuit needs to
// reach a relay named by link specifiers, a rendezvous stream's local
// target, the long-lived ports, the stream count and link-specifier copies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "quendle/ed25519_cert.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds an IPv4 specifier that the caller must free. The length of 6 is four address bytes and
// two of port.
link_specifier_t *ipv4(const char *addr, uint16_t port)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = LS_IPV4;
  ls->ls_len = 6;
  in_addr a;
  inet_pton(AF_INET, addr, &a);
  ls->un_ipv4_addr = ntohl(a.s_addr);
  ls->un_ipv4_port = port;
  return ls;
}

// The length of 18 is 16 address bytes and two of port. Unlike the IPv4 field, the address is a
// byte array and stays in network order.
link_specifier_t *ipv6(void)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = LS_IPV6;
  ls->ls_len = 18;
  inet_pton(AF_INET6, "2001:db8::5", ls->un_ipv6_addr);
  ls->un_ipv6_port = 443;
  return ls;
}

// Fills the whole identity with one byte, so a test can recognize it later. A type other than
// LS_LEGACY_ID is laid out as a 32-byte Ed25519 identity, so pass only these two.
link_specifier_t *identity(uint8_t type, uint8_t fill)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = type;
  if (type == LS_LEGACY_ID) {
    ls->ls_len = 20;
    memset(ls->un_legacy_id, fill, 20);
  } else {
    ls->ls_len = 32;
    memset(ls->un_ed25519_id, fill, 32);
  }
  return ls;
}

// The body's length must fit the one-byte length field, so at most 255 bytes.
link_specifier_t *unknown(uint8_t type, const bytes &body)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = type;
  ls->ls_len = uint8_t(body.size());
  // Sizes the body array before the copy below writes into it.
  link_specifier_setlen_un_unrecognized(ls, body.size());
  memcpy(link_specifier_getarray_un_unrecognized(ls), body.data(), body.size());
  return ls;
}

// The wire form, used to compare specifiers whatever their type. The encoder has to write exactly
// the length it announced.
bytes encoded(const link_specifier_t *ls)
{
  bytes out(size_t(link_specifier_encoded_len(ls)));
  EXPECT_EQ(link_specifier_encode(out.data(), out.size(), ls), ssize_t(out.size()));
  return out;
}

// Saves the global options by value and restores them afterwards, since the tests change what may
// be extended to. The onion key gets a fixed pattern that can be found again in the extend info.
class SharedOps : public ::testing::Test {
 protected:
  void SetUp() override
  {
    saved_ = *get_options();
    memset(onion_key_.public_key, 0x42, sizeof(onion_key_.public_key));
  }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    // The lines a test added are freed while the options still point to them, because the
    // assignment after this overwrites that pointer. Parsing comes last so that the
    // reachable-address policy follows the restored options.
    config_free_lines(o->ReachableORAddresses);
    *o = saved_;
    (void)parse_reachable_addresses();
  }
  // The extend info of the specifiers (freed with the list); null when none.
  extend_info_t *extend_info(std::vector<link_specifier_t *> specs, int direct_conn)
  {
    smartlist_t *l = smartlist_new();
    for (link_specifier_t *ls : specs)
      smartlist_add(l, ls);
    // The specifiers and their list are freed right after this call, so what the tests read from
    // the result can't depend on them. It also means that a specifier can be handed to this helper
    // only once.
    extend_info_t *ei = hs_get_extend_info_from_lspecs(l, &onion_key_, direct_conn);
    SMARTLIST_FOREACH(l, link_specifier_t *, ls, link_specifier_free(ls));
    smartlist_free(l);
    return ei;
  }
  or_options_t saved_;
  curve25519_public_key_t onion_key_;
};

TEST_F(SharedOps, ExtendInfoComesFromTheFirstAddressAndTheIdentities)
{
  get_options_mutable()->ExtendAllowPrivateAddresses = 0;
  // The specifiers are allocated as the table is built, and each row's are freed by the helper
  // when its turn comes.
  struct {
    const char *what;
    std::vector<link_specifier_t *> specs;
    const char *addr;  // null: no extend info
    uint16_t port;
    bool has_ed;
  } cases[] = {
      {"nothing", {}, nullptr, 0, false},
      {"an IPv6 address and an RSA identity", {ipv6(), identity(LS_LEGACY_ID, 1)}, nullptr, 0,
       false},
      {"an address without identity", {ipv4("198.51.100.7", 9001)}, nullptr, 0, false},
      {"an address and an RSA identity", {ipv4("198.51.100.7", 9001), identity(LS_LEGACY_ID, 1)},
       "198.51.100.7", 9001, false},
      {"two addresses, the Ed25519 identity and an unknown specifier",
       {unknown(0x66, {1, 2}), ipv4("198.51.100.7", 9001), identity(LS_LEGACY_ID, 1),
        ipv4("203.0.113.9", 443), identity(LS_ED25519_ID, 3)},
       "198.51.100.7", 9001, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    extend_info_t *ei = extend_info(c.specs, 0);
    // With no extend info there is nothing to compare or free.
    if (!c.addr) {
      EXPECT_EQ(ei, nullptr);
      continue;
    }
    ASSERT_NE(ei, nullptr);
    EXPECT_STREQ(fmt_addr(&ei->addr), c.addr);
    EXPECT_EQ(ei->port, c.port);
    // The RSA identities in the table are filled with 1, so the digest must be twenty bytes of 1.
    EXPECT_EQ(bytes(ei->identity_digest, ei->identity_digest + 20), bytes(20, 1));
    EXPECT_EQ(!ed25519_public_key_is_zero(&ei->ed_identity), c.has_ed);
    EXPECT_EQ(0, memcmp(ei->curve25519_onion_key.public_key, onion_key_.public_key, 32));
    // The helper supplies only a curve25519 onion key, so the other onion key stays null, and
    // specifiers carry no nickname.
    EXPECT_EQ(ei->onion_key, nullptr);
    EXPECT_STREQ(ei->nickname, "");
    extend_info_free(ei);
  }
}

TEST_F(SharedOps, PrivateAddressesAndUnreachableOnesGiveNoExtendInfo)
{
  or_options_t *o = get_options_mutable();
  o->ExtendAllowPrivateAddresses = 0;
  {
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(extend_info({ipv4("10.1.2.3", 9001), identity(LS_LEGACY_ID, 1)}, 0), nullptr);
    EXPECT_TRUE(logs.contains(
        "Requested address is private and we are not allowed to extend to it: 10.1.2.3:9001"));
  }
  // The same address now passes, so it was the option that refused it above and not the
  // specifiers.
  o->ExtendAllowPrivateAddresses = 1;
  extend_info_t *ei = extend_info({ipv4("10.1.2.3", 9001), identity(LS_LEGACY_ID, 1)}, 0);
  EXPECT_NE(ei, nullptr);
  extend_info_free(ei);

  // A single-onion service connects itself: the reachable addresses rule,
  // and only then.
  config_line_append(&o->ReachableORAddresses, "ReachableORAddresses", "reject 198.51.100.0/24, accept *:*");
  // The new line has no effect until it is parsed into the policy.
  ASSERT_EQ(parse_reachable_addresses(), 0);
  EXPECT_EQ(extend_info({ipv4("198.51.100.7", 9001), identity(LS_LEGACY_ID, 1)}, 1), nullptr);
  ei = extend_info({ipv4("198.51.100.7", 9001), identity(LS_LEGACY_ID, 1)}, 0);
  EXPECT_NE(ei, nullptr);
  extend_info_free(ei);
  ei = extend_info({ipv4("203.0.113.9", 9001), identity(LS_LEGACY_ID, 1)}, 1);
  EXPECT_NE(ei, nullptr);
  extend_info_free(ei);
}

TEST(LinkSpecifierDup, CopiesKeepBytesOfUnknownTypes)
{
  // One specifier of each known kind and one of type 0xFE, whose body can only be carried over as
  // raw bytes.
  link_specifier_t *specs[] = {ipv4("198.51.100.7", 9001), ipv6(), identity(LS_LEGACY_ID, 9),
                               identity(LS_ED25519_ID, 8), unknown(0xFE, {1, 2, 3, 4, 5})};
  for (link_specifier_t *ls : specs) {
    link_specifier_t *copy = hs_link_specifier_dup(ls);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, ls);
    // Comparing wire forms covers type, length and body at once, without reading the fields of
    // each type.
    EXPECT_EQ(encoded(copy), encoded(ls));
    link_specifier_free(copy);
    link_specifier_free(ls);
  }
}

// Holds a service's port mappings: `map` adds one from its configuration text and `target` asks
// where a stream would go. The list owns the mappings, so TearDown frees them before the list.
class RendezvousStream : public ::testing::Test {
 protected:
  void SetUp() override { ports_ = smartlist_new(); }
  void TearDown() override
  {
    SMARTLIST_FOREACH(ports_, rend_service_port_config_t *, p, rend_service_port_config_free(p));
    smartlist_free(ports_);
  }
  void map(const char *line)
  {
    rend_service_port_config_t *p = rend_service_parse_port_config(line, " ", nullptr);
    ASSERT_NE(p, nullptr) << line;
    smartlist_add(ports_, p);
  }
  // Where a stream to `port` goes: "address:port", "unix:path", or "" for
  // no mapping.
  std::string target(uint16_t port)
  {
    edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    // The port field serves both ways: it goes in as the port the stream asked for and, on
    // success, comes back as the port to connect to.
    conn->base_.port = port;
    std::string out;
    if (hs_set_conn_addr_port(ports_, conn) == 0) {
      // For a socket path the address is left unspecified and the path is put in the connection's
      // address text. The port is expected to be 1, as a path has no port of its own.
      if (conn->base_.socket_family == AF_UNIX) {
        EXPECT_EQ(conn->base_.port, 1);
        EXPECT_EQ(zub_addr_family(&conn->base_.addr), AF_UNSPEC);
        out = std::string("unix:") + conn->base_.address;
      } else {
        out = fmt_addrport(&conn->base_.addr, conn->base_.port);
      }
    }
    connection_free_minimal(&conn->base_);
    return out;
  }
  smartlist_t *ports_;
};

TEST_F(RendezvousStream, TargetIsOneOfThePortsMappingsAtRandom)
{
  map("80 127.0.0.1:8080");
  map("80 127.0.0.2:8081");
  map("22 unix:\"/run/ssh sock\"");
  map("443");
  std::set<std::string> seen;
  // Stops as soon as both targets have been seen. If the pick is even, 200 draws that all agree
  // have a chance of 2 in 2^200, so a miss means that one mapping is not being chosen.
  for (int i = 0; i < 200 && seen.size() < 2; ++i)
    seen.insert(target(80));
  EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.1:8080", "127.0.0.2:8081"}));
  // A line with a port alone maps to the same port on 127.0.0.1.
  EXPECT_EQ(target(443), "127.0.0.1:443");
  EXPECT_EQ(target(22), "unix:/run/ssh sock");
  // 8080 appears above only as a target. Streams are matched by the port they ask for, so this one
  // has no mapping.
  EXPECT_EQ(target(8080), "");
}

TEST_F(RendezvousStream, LongLivedPortsAskForStableCircuits)
{
  map("80 8080");
  EXPECT_EQ(hs_service_requires_uptime_circ(ports_), 0);  // 80 is not long-lived by default
  // One long-lived port is enough for the whole service, even though the mapping of port 80 is
  // still in the list.
  map("22 127.0.0.1:2222");
  EXPECT_EQ(hs_service_requires_uptime_circ(ports_), 1);
}

TEST(RendezvousStreamCount, CountsOnTheRecordTheCircuitCarries)
{
  origin_circuit_t *v3 = origin_circuit_new();
  ed25519_public_key_t pk;
  memset(pk.pubkey, 7, sizeof(pk.pubkey));
  v3->hs_ident = hs_ident_circuit_new(&pk, HS_IDENT_CIRCUIT_RENDEZVOUS);
  hs_inc_rdv_stream_counter(v3);
  hs_inc_rdv_stream_counter(v3);
  hs_dec_rdv_stream_counter(v3);
  // Two increments and one decrement leave 1.
  EXPECT_EQ(v3->hs_ident->num_rdv_streams, 1u);

  origin_circuit_t *v2 = origin_circuit_new();
  // This circuit carries `rend_data` and no `hs_ident`, so the count must land in the other
  // record.
  v2->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
  hs_inc_rdv_stream_counter(v2);
  EXPECT_EQ(v2->rend_data->nr_streams, 1);

  // With neither record there is nowhere to count. The call must report a bug and return, not
  // follow a null pointer.
  origin_circuit_t *neither = origin_circuit_new();
  LogCapture logs;
  hs_dec_rdv_stream_counter(neither);
  EXPECT_TRUE(logs.contains("Bug:"));
  for (origin_circuit_t *c : {v3, v2, neither}) {
    c->base_.purpose = CIRCUIT_PURPOSE_S_REND_JOINED;
    circuit_free_(&c->base_);
  }
}

}  // namespace
