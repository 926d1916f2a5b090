// The exit's answers on a client stream that is not open yet (CONNECTED,
// RESOLVED, END: retries, exit-policy learning, giving up), an END on an
// exit stream still connecting, and what else such a stream is refused.
#include "core/or/relay_not_open.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bsd/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuituse.h"
#include "core/or/connection_ap_request.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_fixture.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "core/or/stream_isolation.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/protocol_warning.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

// circuit() puts it in the chosen exit and exit_node() in the descriptor. The shared value is what
// lets the code find the node behind a circuit.
const uint8_t kExitId[DIGEST_LEN] = {0xE1, 0xE2, 0xE3};

// What the address map was told.
struct Cached {
  std::string address, value;
  int ttl;
};
// The hooks below are lambdas without captures, so whatever they record has to live outside the
// fixture. SetUp empties it for each test, and tests that loop over a table clear what they need
// per row.
std::vector<Cached> cached;
// Failed attempts per destination address, as the count hook returns them to the code under test.
std::map<std::string, int> failures;
std::vector<std::string> failures_cleared;
int use_successes = 0;
// The DNS port's answers.
struct DnsAnswer {
  // One of the RESOLVED_TYPE_ values.
  int type;
  // The raw bytes of the answer: four for an IPv4 address, sixteen for IPv6, the name itself for a
  // host name.
  std::string value;
  int ttl;
};
std::vector<DnsAnswer> dns_answers;

// Builds the client side of a stream that still waits for its exit: circuit() makes the circuit,
// waiting() puts a stream on it, exit_node() makes the exit known, and deliver() hands over one
// relay cell as if the exit had answered. The hooks set in SetUp replace the address map, the DNS
// port and the path-bias counters with recorders.
class NotOpen : public Edge {
 protected:
  void SetUp() override
  {
    // The base fixture is set up first, so the hooks assigned below are the ones left in place.
    Edge::SetUp();
    cached.clear();
    failures.clear();
    failures_cleared.clear();
    dns_answers.clear();
    use_successes = 0;
    connection_edge_hooks_t *e = connection_edge_hooks();
    e->client_dns_set_addressmap = [](entry_connection_t *, const char *address,
                                      const zub_addr_t *val, const char *, int ttl) {
      // Stored as text, so that a table row can name the address it expects.
      cached.push_back({address, fmt_addr(val), ttl});
    };
    e->pathbias_mark_use_success = [](origin_circuit_t *) { ++use_successes; };
    e->dnsserv_resolved = [](entry_connection_t *c, int type, size_t len, const char *answer,
                             int ttl) {
      // The explicit length keeps zero bytes inside an address, and the test for null covers
      // answers that carry no value, such as errors.
      dns_answers.push_back({type, std::string(answer ? answer : "", answer ? len : 0), ttl});
      // The tests set this field to a dummy pointer, so it is cleared as soon as the answer is
      // recorded and nobody uses it as a request.
      c->dns_server_request = nullptr;
    };
    connection_ap_request_hooks_t *r = connection_ap_request_hooks();
    // A new address starts at zero, so the first failure returns 1. The code under test compares
    // this count with its limit.
    r->client_dns_incr_failures = [](const char *address) { return ++failures[address]; };
    r->client_dns_clear_failures = [](const char *address) {
      failures.erase(address);
      failures_cleared.push_back(address);
    };
    // Streams on a circuit are checked for a sound hop when they close.
    hop_.magic = CRYPT_PATH_MAGIC;
    // Closing a stream may call this; the tests have no interest in it.
    circuitlist_hooks()->pathbias_mark_use_rollback = [](origin_circuit_t *) {};
    saved_reject_internal_ = get_options()->ClientDNSRejectInternalAddresses;
    // Needed by the rows with internal addresses, which expect them to be refused. The old value
    // goes back in TearDown, as the options are global.
    get_options_mutable()->ClientDNSRejectInternalAddresses = 1;
  }
  void TearDown() override
  {
    get_options_mutable()->ClientDNSRejectInternalAddresses = saved_reject_internal_;
    // The nodes point to the descriptors, so they go before the descriptors are freed below.
    nodelist_free_all();
    for (routerinfo_t *ri : descs_)
      routerinfo_free(ri);
    // The build state was allocated by circuit(), so it is freed here. The pointer is cleared
    // because the circuit itself outlives this loop and is left to the base fixture.
    for (origin_circuit_t *c : with_build_state_) {
      extend_info_free(c->build_state->chosen_exit);
      zub_free(c->build_state);
      c->build_state = nullptr;
    }
    Edge::TearDown();
  }

  // A general circuit whose chosen exit is the relay kExitId.
  origin_circuit_t *circuit(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
  {
    // The build state and its exit are zeroed allocations in which only the identity is filled in,
    // so no test here may depend on other details of the chosen exit.
    origin_circuit_t *circ = origin(purpose);
    circ->base_.state = CIRCUIT_STATE_OPEN;
    circ->build_state = zub_new_zero<cpath_build_state_t>();
    circ->build_state->chosen_exit = zub_new_zero<extend_info_t>();
    memcpy(circ->build_state->chosen_exit->identity_digest, kExitId, DIGEST_LEN);
    // Remembered so that TearDown can free the build state.
    with_build_state_.push_back(circ);
    return circ;
  }
  // A SOCKS 5 client stream on `circ` waiting in `state` for the exit.
  entry_connection_t *waiting(origin_circuit_t *circ, int state, uint8_t command,
                              const char *address)
  {
    // The state decides which answers the stream will take: CONNECTED needs CONNECT_WAIT and
    // RESOLVED needs RESOLVE_WAIT.
    entry_connection_t *e = entry(state);
    // Fixes the format of the reply that client_received() returns.
    e->socks_request->socks_version = 5;
    e->socks_request->command = command;
    strlcpy(e->socks_request->address, address, sizeof(e->socks_request->address));
    e->socks_request->port = 80;
    // IPv4 only by default; a test that wants IPv6 has to turn it on after this call.
    e->entry_cfg.ipv4_traffic = 1;
    // 5 becomes the stream ID, which deliver() copies into the relay header.
    attach(ENTRY_TO_EDGE_CONN(e), &circ->base_, 5);
    return e;
  }
  // The exit is known by a descriptor.
  node_t *exit_node()
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, kExitId, DIGEST_LEN);
    ri->nickname = zub_strdup("exit");
    // An empty policy refuses nothing. An exit that answers EXITPOLICY for a literal address
    // therefore contradicts its own descriptor, which the reject-all tests depend on.
    ri->exit_policy = smartlist_new();
    // The test keeps ownership: freeing the node list does not free the descriptor, so TearDown
    // does.
    descs_.push_back(ri);
    return nodelist_set_routerinfo(ri, nullptr);
  }
  // Hands the stream a relay cell of `command` with `body`.
  int deliver(origin_circuit_t *circ, edge_connection_t *e, uint8_t command,
              const std::string &body)
  {
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    // The body goes where it would follow the relay header. The header bytes in the cell stay
    // zero, because the parsed header is passed separately. The body has to fit into the payload,
    // which is not checked here.
    memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
    relay_header_t rh{};
    rh.command = command;
    rh.stream_id = e->stream_id;
    rh.length = uint16_t(body.size());
    // The result is the handler's own: 0 keeps the circuit, a negative end reason asks for it to
    // be closed.
    return connection_edge_process_relay_cell_not_open(&rh, &cell, &circ->base_, e, &hop_);
  }
  // Whether the stream had an event of that status, holding `part`.
  bool has_event(entry_connection_t *e, const std::string &status, const std::string &part = "")
  {
    // The space after the status stops a status from matching a longer one that begins the same
    // way. With the default empty part, the status alone decides.
    return saw_event(events,
                     "650 STREAM " + std::to_string(ENTRY_TO_CONN(e)->global_identifier) + " " +
                         status + " ",
                     part);
  }

  std::vector<routerinfo_t *> descs_;
  std::vector<origin_circuit_t *> with_build_state_;
  int saved_reject_internal_ = 0;
  // These save the hooks when the fixture is built, before SetUp changes them, and put them back
  // when it is destroyed, after TearDown. Streams closed during TearDown still meet the
  // replacements.
  HookRestore<circuitlist_hooks_t> restore_circuitlist_{circuitlist_hooks()};
  HookRestore<connection_ap_request_hooks_t> restore_requests_{connection_ap_request_hooks()};
};

// The value as four bytes in network order, as the cells carry it: 300 becomes 00 00 01 2c. The
// explicit length keeps the leading zeros.
std::string be32(uint32_t v)
{
  const uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char *>(&n), 4);
}
// The s suffix matters: without it the text would end at the first zero byte.
const std::string kV4 = "\xc0\x00\x02\x01"s;  // 192.0.2.1
// Four bytes, eleven zeros and a final one make the sixteen bytes of the address.
const std::string kV6 = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s;  // 2001:db8::1

// A CONNECTED body is empty, an IPv4 address with an optional TTL, or four zero bytes followed by
// type 6, an IPv6 address and a TTL. The long form takes 4 + 1 + 16 + 4 = 25 bytes, so the row of
// 24 zeros is one byte short. A body that cannot be used closes the stream, not the circuit.
TEST_F(NotOpen, ConnectedOpensTheStreamOrRefusesWhatItCannotUse)
{
  const struct {
    const char *what;
    std::string body;
    bool ipv6_traffic;
    bool opens;
    const char *cached_as;  // null: nothing cached
    // -1 stands for no usable TTL: either none was sent, or its top bit was set and it would not
    // fit a signed int.
    int ttl;
    const char *log;
  } cases[] = {
      {"empty", "", false, true, nullptr, 0, nullptr},
      {"IPv4 without TTL", kV4, false, true, "192.0.2.1", -1, nullptr},
      {"IPv4 and TTL", kV4 + be32(300), false, true, "192.0.2.1", 300, nullptr},
      {"IPv4 and a TTL with its top bit set", kV4 + be32(0x80000000u), false, true, "192.0.2.1",
       -1, nullptr},
      {"IPv6 and TTL", std::string(4, '\0') + "\x06"s + kV6 + be32(60), true, true, "2001:db8::1",
       60, nullptr},
      {"three bytes", "\xc0\x00\x02"s, false, false, nullptr, 0, "badly formatted connected cell"},
      {"zero IPv4, too short for IPv6", std::string(24, '\0'), true, false, nullptr, 0,
       "badly formatted connected cell"},
      {"zero IPv4, wrong type", std::string(4, '\0') + "\x04"s + kV6 + be32(60), true, false,
       nullptr, 0, "badly formatted connected cell"},
      {"internal address", "\x7f\x00\x00\x01"s + be32(60), false, false, nullptr, 0,
       "claims the IP address was"},
      {"IPv6 to an IPv4-only stream", std::string(4, '\0') + "\x06"s + kV6 + be32(60), false,
       false, nullptr, 0, "unsupported address family"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so the records of the row before have to go.
    cached.clear();
    sent.clear();
    events.clear();
    origin_circuit_t *circ = circuit();
    entry_connection_t *e =
        waiting(circ, AP_CONN_STATE_CONNECT_WAIT, SOCKS_CMD_CONNECT, "www.ex.test");
    e->entry_cfg.ipv6_traffic = c.ipv6_traffic;
    // Data sent ahead of the answer. Opening the stream uses it up and clears the pointer; when
    // the stream is refused it remains, and the row frees it.
    e->pending_optimistic_data = buf_new();
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_CONNECTED, c.body), 0);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (c.opens) {
      EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_OPEN);
      EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
      // The SOCKS 5 success reply: version 5, status 0, a reserved zero, address type 1, then four
      // address bytes and two port bytes of zero.
      EXPECT_EQ(client_received(e), "\x05\x00\x00\x01"s + std::string(6, '\0'));
      EXPECT_EQ(e->pending_optimistic_data, nullptr);
      EXPECT_TRUE(has_event(e, "SUCCEEDED"));
      // Each row has a new circuit, so the counter starts at zero and shows just this cell's body.
      EXPECT_EQ(circ->n_delivered_read_circ_bw, c.body.size());
    } else {
      EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_ZUBPROTOCOL);
      // An ASSERT, because the next line reads the first element. The exit is told with an END
      // that the stream is gone.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].command, RELAY_COMMAND_END);
      buf_free(e->pending_optimistic_data);
    }
    if (c.cached_as) {
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[0].address, "www.ex.test");
      EXPECT_EQ(cached[0].value, c.cached_as);
      EXPECT_EQ(cached[0].ttl, c.ttl);
      // The controller hears the exit's address in the stream's.
      EXPECT_TRUE(has_event(e, "REMAP", " SOURCE=EXIT\r\n"));
      // The request no longer holds the name, since the address the exit reported has taken its
      // place.
      EXPECT_NE(std::string(e->socks_request->address), "www.ex.test");
    } else {
      // Covers the refused rows as well: an address that was turned down must not reach the
      // address map.
      EXPECT_TRUE(cached.empty());
    }
  }
}

// An answer that does not fit the stream's state must change nothing: the stream keeps waiting,
// stays open, and the circuit survives.
TEST_F(NotOpen, RepliesOutOfTurnAreDropped)
{
  const struct {
    int state;
    uint8_t command;
    const char *log;
  } cases[] = {
      {AP_CONN_STATE_RESOLVE_WAIT, RELAY_COMMAND_CONNECTED,
       "Got 'connected' while not in state connect_wait. Dropping."},
      {AP_CONN_STATE_CONNECT_WAIT, RELAY_COMMAND_RESOLVED,
       "Got a 'resolved' cell while not in state resolve_wait. Dropping."},
      {AP_CONN_STATE_CONNECT_WAIT, RELAY_COMMAND_DATA,
       "Got an unexpected relay command 2, in state 9 (waiting for connect response). Dropping."},
  };
  get_options_mutable()->ProtocolWarnings = 1;
  // What applying that option sets; an earlier case's application may have
  // left protocol warnings at info.
  const int saved_severity = get_protocol_warning_severity_level();
  // The expected messages are protocol warnings, which the capture below sees only at warning
  // level.
  set_protocol_warning_severity_level(LOG_WARN);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log);
    origin_circuit_t *circ = circuit();
    // The SOCKS command is chosen to go with the state, so that the cell's command is the one
    // thing out of place.
    entry_connection_t *e = waiting(circ, c.state, c.state == AP_CONN_STATE_RESOLVE_WAIT
                                                       ? SOCKS_CMD_RESOLVE
                                                       : SOCKS_CMD_CONNECT,
                                    "www.ex.test");
    LogCapture logs(LOG_WARN);
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), c.command, kV4), 0);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, c.state);
    EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
    // The dropped cell leaves the stream waiting, so it is closed by hand and marked as already
    // answered.
    e->socks_request->has_finished = 1;
    e->edge_.end_reason = END_STREAM_REASON_DONE;
    connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
  }
  // The loop uses EXPECT and not ASSERT, so a failed row still gets here and the global settings
  // are put back.
  get_options_mutable()->ProtocolWarnings = 0;
  set_protocol_warning_severity_level(saved_severity);
}

// The answer each lookup gets, as the DNS port sees it.
TEST_F(NotOpen, ResolvedAnswersThePreferredUsableAnswer)
{
  // An answer is a type byte, a length byte, the value and a four-byte TTL. Several may follow
  // each other in one cell.
  const std::string v4_answer = "\x04\x04"s + kV4 + be32(30);
  // 0x10 is the length, 16 bytes.
  const std::string v6_answer = "\x06\x10"s + kV6 + be32(40);
  // Addresses beat errors, internal addresses and unknown types are passed over, and prefer_ipv6
  // settles the choice when both families are usable, whatever their order in the cell. A reverse
  // lookup takes only a host name. If nothing fits, the answer is RESOLVED_TYPE_ERROR, but a
  // single bad length or a cut TTL makes the whole cell malformed.
  const struct {
    const char *what;
    uint8_t command;
    std::string body;
    bool ipv6_traffic, prefer_ipv6;
    int type;  // -1: malformed
    std::string value;
    // -1 where the answer given has no TTL to pass on. Not looked at in malformed rows.
    int ttl;
  } cases[] = {
      {"IPv4", SOCKS_CMD_RESOLVE, v4_answer, false, false, RESOLVED_TYPE_IPV4, kV4, 30},
      {"a transient error dropped for an address", SOCKS_CMD_RESOLVE,
       "\xf0\x00"s + be32(0) + v4_answer, false, false, RESOLVED_TYPE_IPV4, kV4, 30},
      {"only an error", SOCKS_CMD_RESOLVE, "\xf0\x00"s + be32(0), false, false,
       RESOLVED_TYPE_ERROR_TRANSIENT, "", -1},
      {"empty", SOCKS_CMD_RESOLVE, "", false, false, RESOLVED_TYPE_ERROR, "", -1},
      {"IPv6 preferred", SOCKS_CMD_RESOLVE, v4_answer + v6_answer, true, true, RESOLVED_TYPE_IPV6,
       kV6, 40},
      {"IPv4 first unless IPv6 preferred", SOCKS_CMD_RESOLVE, v6_answer + v4_answer, true, false,
       RESOLVED_TYPE_IPV4, kV4, 30},
      {"IPv6 only, stream IPv4-only", SOCKS_CMD_RESOLVE, v6_answer, false, false,
       RESOLVED_TYPE_ERROR, "", -1},
      {"unknown types skipped", SOCKS_CMD_RESOLVE, "\x07\x02xy"s + be32(9) + v4_answer, false,
       false, RESOLVED_TYPE_IPV4, kV4, 30},
      {"internal answer dropped", SOCKS_CMD_RESOLVE, "\x04\x04\x0a\x00\x00\x01"s + be32(5) +
       v4_answer, false, false, RESOLVED_TYPE_IPV4, kV4, 30},
      {"reverse: the host name", SOCKS_CMD_RESOLVE_PTR,
       v4_answer + "\x00\x07www.ex."s + be32(50), false, false, RESOLVED_TYPE_HOSTNAME, "www.ex.",
       50},
      {"reverse: only addresses", SOCKS_CMD_RESOLVE_PTR, v4_answer, false, false,
       RESOLVED_TYPE_ERROR, "", -1},
      {"one byte", SOCKS_CMD_RESOLVE, "\x04"s, false, false, -1, "", 0},
      {"IPv4 of five bytes", SOCKS_CMD_RESOLVE, "\x04\x05"s + kV4 + "x"s + be32(1), false, false,
       -1, "", 0},
      {"IPv6 of four bytes", SOCKS_CMD_RESOLVE, "\x06\x04"s + kV4 + be32(1), false, false, -1,
       "", 0},
      {"empty host name", SOCKS_CMD_RESOLVE_PTR, "\x00\x00"s + be32(1), false, false, -1, "", 0},
      {"TTL cut short", SOCKS_CMD_RESOLVE, "\x04\x04"s + kV4 + "\x00\x00"s, false, false, -1, "",
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dns_answers.clear();
    origin_circuit_t *circ = circuit();
    entry_connection_t *e = waiting(circ, AP_CONN_STATE_RESOLVE_WAIT, c.command, "www.ex.test");
    // Sends the answer to the DNS port's hook, where type, value and TTL can be seen apart.
    e->edge_.is_dns_request = 1;
    e->dns_server_request = e;  // any non-null request: the recorder clears it
    e->entry_cfg.ipv6_traffic = c.ipv6_traffic;
    e->entry_cfg.prefer_ipv6 = c.prefer_ipv6;
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_RESOLVED, c.body), 0);
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    // One answer per lookup, however many the cell held.
    ASSERT_EQ(dns_answers.size(), 1u);
    if (c.type < 0) {
      // The lookup still gets its answer, a transient error.
      EXPECT_EQ(dns_answers[0].type, RESOLVED_TYPE_ERROR_TRANSIENT);
      EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_ZUBPROTOCOL);
      // The checks below are for well-formed cells; a malformed one ends with a different reason.
      continue;
    }
    EXPECT_EQ(dns_answers[0].type, c.type);
    // Compared in hex so that a failure prints readable bytes.
    EXPECT_EQ(hex(dns_answers[0].value), hex(c.value));
    EXPECT_EQ(dns_answers[0].ttl, c.ttl);
    // The flag records that the client has had its reply, so closing the stream must not send a
    // second one.
    EXPECT_EQ(e->edge_.end_reason,
              END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  }
}

// The table above has an internal answer followed by a public one, and the public one is used.
// Here nothing is left after the internal one is dropped, so the lookup fails.
TEST_F(NotOpen, ResolvedWithOnlyInternalAnswersIsATransientError)
{
  origin_circuit_t *circ = circuit();
  // Not marked as a DNS request, so the reply goes out over SOCKS and is read with
  // client_received().
  entry_connection_t *e =
      waiting(circ, AP_CONN_STATE_RESOLVE_WAIT, SOCKS_CMD_RESOLVE, "www.ex.test");
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_RESOLVED,
                    "\x04\x04\x0a\x00\x00\x01"s + be32(5)),
            0);
  EXPECT_TRUE(logs.contains("Got a resolved cell with only private addresses; dropping it."));
  // Version 5 and status 4, "Host unreachable", followed by eight zero bytes.
  EXPECT_EQ(client_received(e), "\x05\x04"s + std::string(8, '\0'));
  EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_ZUBPROTOCOL);
}

// What the client does with the exit's END: retry elsewhere, learn from
// it, or give up.
TEST_F(NotOpen, EndRetriesLearnsOrGivesUp)
{
  // The first byte of the body is the reason. For EXITPOLICY, the address the exit refused and an
  // optional TTL follow, and whether that address is usable decides between a retry and closing
  // the stream.
  const struct {
    const char *what;
    std::string body;
    bool ipv6_traffic;
    bool rendezvous;
    // Negative when the whole circuit is to be closed, as for the two reasons an exit should not
    // send in an END.
    int result;
    // True when the stream goes back to waiting for another circuit.
    bool retried;
    // The remote flag is present when the exit's own reason is passed on, and absent when the
    // client closes because it rejects the address in the cell.
    int closed_reason;  // when not retried and not -1
    // Whether the exit's node is marked as refusing everything, which affects other streams too,
    // unlike the rule added to one circuit.
    bool reject_all;
    const char *prepended;  // the reject rule added to the circuit, or null
    const char *log;
  } cases[] = {
      {"DESTROY", "\x05"s, false, false, -END_CIRC_REASON_ZUBPROTOCOL, false, 0, false, nullptr,
       nullptr},
      {"ZUBPROTOCOL", "\x0d"s, false, false, -END_CIRC_REASON_ZUBPROTOCOL, false, 0, false,
       nullptr, nullptr},
      {"RESOLVEFAILED", "\x02"s, false, false, 0, true, 0, false, nullptr,
       "Considering retrying."},
      {"CONNECTREFUSED is no exit's fault", "\x03"s, false, false, 0, false,
       END_STREAM_REASON_CONNECTREFUSED | END_STREAM_REASON_FLAG_REMOTE, false, nullptr,
       "Edge got end (connection refused) before we're connected."},
      {"HIBERNATING", "\x09"s, false, false, 0, true, 0, true, nullptr, nullptr},
      {"RESOURCELIMIT", "\x0b"s, false, false, 0, true, 0, true, nullptr, nullptr},
      {"EXITPOLICY without an address", "\x04\x00\x00\x00\x00\x00"s, false, false, 0, false,
       END_STREAM_REASON_ZUBPROTOCOL, false, nullptr, "resolved to 0.0.0.0. Closing,"},
      // The descriptor's IPv4 policy is exact, and the stream now asks for
      // the refused address itself: the exit is not trusted for now.
      {"EXITPOLICY with a public IPv4 and TTL", "\x04"s + "\xc0\x00\x02\x09"s + be32(600), false,
       false, 0, true, 0, true, "reject 192.0.2.9:*", nullptr},
      {"EXITPOLICY with an internal IPv4", "\x04\x0a\x00\x00\x09"s, false, false, 0, false,
       END_STREAM_REASON_ZUBPROTOCOL, false, nullptr, "resolved to internal. Closing,"},
      {"EXITPOLICY with IPv6 to an IPv4-only stream", "\x04"s + kV6, false, false, 0, false,
       END_STREAM_REASON_ZUBPROTOCOL, false, nullptr, "mismatched family"},
      {"EXITPOLICY with IPv6", "\x04"s + kV6 + be32(60), true, false, 0, true, 0, false,
       "reject [2001:db8::1]:*", nullptr},
      {"a rendezvous stream is not retried", "\x02"s, false, true, 0, false,
       END_STREAM_REASON_RESOLVEFAILED | END_STREAM_REASON_FLAG_REMOTE, false, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cached.clear();
    failures.clear();
    use_successes = 0;
    // A new node per row, since a reject-all mark stays on the node and would spoil the rows after
    // it.
    node_t *node = exit_node();
    origin_circuit_t *circ = circuit();
    entry_connection_t *e =
        waiting(circ, AP_CONN_STATE_CONNECT_WAIT, SOCKS_CMD_CONNECT, "www.ex.test");
    e->entry_cfg.ipv6_traffic = c.ipv6_traffic;
    // Any address that is not null will do; hop_ is merely at hand.
    rend_data_t *rend = reinterpret_cast<rend_data_t *>(&hop_);
    if (c.rendezvous) {
      e->edge_.rend_data = rend;  // only tested for presence
      connection_edge_hooks()->rend_client_note_connection_attempt_ended = [](const rend_data_t *) {};
    }
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_END, c.body), c.result);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    // The handler leaves the stream alone and reports failure for the circuit, so the row closes
    // the stream itself. The use counts as failed, not as a success.
    if (c.result < 0) {
      EXPECT_EQ(circ->path_state, PATH_STATE_USE_FAILED);
      EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(use_successes, 0);
      e->socks_request->has_finished = 1;
      connection_mark_unattached_ap(e, END_STREAM_REASON_DESTROY);
    } else if (c.retried) {
      EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
      EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
      // The link is cut on both sides: the stream has no circuit, and the circuit's stream list is
      // empty.
      EXPECT_EQ(e->edge_.on_circuit, nullptr);
      EXPECT_EQ(circ->p_streams, nullptr);
      // The event repeats the exit's reason as its keyword: a body starting with 2 gives
      // REMOTE_REASON=RESOLVEFAILED.
      EXPECT_TRUE(has_event(e, "DETACHED",
                            std::string(" REASON=END REMOTE_REASON=") +
                                stream_end_reason_to_control_string(c.body[0]) + "\r\n"));
      // An END with a reason shows that the circuit carried the request to the exit, so its use
      // counts as a success although the stream failed.
      EXPECT_EQ(use_successes, 1);
    } else {
      EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
      EXPECT_EQ(e->edge_.end_reason, c.closed_reason);
    }
    EXPECT_EQ(bool(node->rejects_all), c.reject_all);
    if (c.prepended) {
      // ASSERTs, because the rule is read right after. It is the first on this new circuit, so
      // there must be exactly one.
      ASSERT_NE(circ->prepend_policy, nullptr);
      ASSERT_EQ(smartlist_len(circ->prepend_policy), 1);
      char text[128];
      policy_write_item(text, sizeof(text),
                        static_cast<addr_policy_t *>(smartlist_get(circ->prepend_policy, 0)), 0);
      EXPECT_STREQ(text, c.prepended);
      // The address the exit named is cached for the name even though the exit refused to connect
      // to it.
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[0].address, "www.ex.test");
      // The stream now asks for the address the exit named, and never that
      // exit again.
      EXPECT_STRNE(e->socks_request->address, "www.ex.test");
      EXPECT_TRUE(has_event(e, "REMAP"));
      ASSERT_NE(e->exits_refused, nullptr);
      EXPECT_TRUE(smartlist_contains_digest(e->exits_refused, node->identity));
      // Checks that the refusal list is obeyed and not just filled.
      EXPECT_FALSE(connection_ap_can_use_exit(e, node));
    } else {
      // Without a refused address the list may be missing or empty; both mean that no rule was
      // added.
      EXPECT_EQ(circ->prepend_policy ? smartlist_len(circ->prepend_policy) : 0, 0);
    }
    if (c.rendezvous)
      e->edge_.rend_data = nullptr;
    // A retried stream is queued for a new circuit. It is taken off that queue so that it does not
    // carry over into the next row.
    connection_ap_mark_as_non_pending_circuit(e);
    nodelist_free_all();
  }
}

// An exit that refuses a literal its exact policy accepts is not to be
// trusted with any stream for now.
TEST_F(NotOpen, ExitPolicyRefusalOfAnAcceptedLiteralMarksTheExitRejectAll)
{
  // An exit that the user asked for by name is exempt: it is neither marked nor reported, but the
  // stream is still retried.
  for (const bool chosen_by_name : {false, true}) {
    SCOPED_TRACE(chosen_by_name);
    node_t *node = exit_node();
    origin_circuit_t *circ = circuit();
    // The stream asks for the same literal that the END refuses, so no name lookup at the exit can
    // explain the refusal.
    entry_connection_t *e =
        waiting(circ, AP_CONN_STATE_CONNECT_WAIT, SOCKS_CMD_CONNECT, "192.0.2.9");
    if (chosen_by_name)
      e->chosen_exit_name = zub_strdup("exit");
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_END,
                      "\x04"s + "\xc0\x00\x02\x09"s + be32(600)),
              0);
    EXPECT_EQ(bool(node->rejects_all), !chosen_by_name);
    EXPECT_EQ(logs.contains("seems to be more restrictive than its exit policy"), !chosen_by_name);
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
    // The stream was queued again in both runs and has to leave the queue before the nodes are
    // freed.
    connection_ap_mark_as_non_pending_circuit(e);
    nodelist_free_all();
  }
}

// Every exit that fails a destination counts against it; the third ends
// the stream and forgets the count.
TEST_F(NotOpen, EmptyEndsAreRetriedUntilThreeExitsFailedTheDestination)
{
  // Built by hand instead of with waiting(), because one and the same stream has to go through
  // three circuits.
  entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
  e->socks_request->socks_version = 5;
  e->socks_request->command = SOCKS_CMD_CONNECT;
  strlcpy(e->socks_request->address, "www.ex.test", sizeof(e->socks_request->address));
  e->entry_cfg.ipv4_traffic = 1;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    origin_circuit_t *circ = circuit();
    // The last attempt left the stream queued for a circuit. It leaves the queue before it is put
    // on this one and set to waiting for the exit again.
    connection_ap_mark_as_non_pending_circuit(e);
    ENTRY_TO_CONN(e)->state = AP_CONN_STATE_CONNECT_WAIT;
    attach(ENTRY_TO_EDGE_CONN(e), &circ->base_, 5);
    LogCapture logs(LOG_INFO);
    // An empty body carries no reason, so the exit's word gives nothing to decide on but the
    // number of failures.
    EXPECT_EQ(deliver(circ, ENTRY_TO_EDGE_CONN(e), RELAY_COMMAND_END, ""), 0);
    if (attempt < 3) {
      EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
      // The circuit is kept but takes no new streams, so the next attempt has to go elsewhere.
      EXPECT_TRUE(circ->unusable_for_new_conns);
      // Goes 1, 2; the third failure reaches the limit and takes the branch below.
      EXPECT_EQ(failures["www.ex.test"], attempt);
      continue;
    }
    // The message shows "[scrubbed]" where the destination would be.
    EXPECT_TRUE(logs.contains("Have tried resolving or connecting to address '[scrubbed]' at 3 "
                              "different places. Giving up."));
    EXPECT_TRUE(logs.contains("Giving up on retrying; conn can't be handled."));
    EXPECT_TRUE(logs.contains("Edge got end (MALFORMED) before we're connected."));
    // Forgetting the count lets a later request for the same address start again from zero.
    EXPECT_EQ(failures_cleared, std::vector<std::string>{"www.ex.test"});
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    // MISC stands in for the reason that the empty cell did not give, with the remote flag because
    // the exit ended the stream.
    EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_MISC | END_STREAM_REASON_FLAG_REMOTE);
    // Status 1 is the general SOCKS failure.
    EXPECT_EQ(client_received(e), "\x05\x01\x00\x01"s + std::string(6, '\0'));
  }
  // An empty END says nothing of the circuit's use.
  EXPECT_EQ(use_successes, 0);
}

// The relay's side of the same handler: the client gives up while the exit is still connecting to
// the destination.
TEST_F(NotOpen, AnExitStreamStillConnectingTakesOnlyEnd)
{
  or_circuit_t *circ = relay_side();
  edge_connection_t *exit = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING);
  attach(exit, &circ->base_, 9);
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  // The reason is the first byte after the relay header.
  cell.payload[RELAY_HEADER_SIZE] = END_STREAM_REASON_DONE;
  // Filled in by hand, since deliver() works on origin circuits and passes a hop. The stream ID is
  // the 9 given to attach() above.
  relay_header_t rh{};
  rh.command = RELAY_COMMAND_END;
  rh.stream_id = 9;
  rh.length = 1;
  // The hop is null because the cell arrives on a relay's circuit, which has no path of hops as a
  // client's has.
  EXPECT_EQ(connection_edge_process_relay_cell_not_open(&rh, &cell, &circ->base_, exit, nullptr),
            0);
  EXPECT_TRUE(exit->base_.marked_for_close);
  // The flag is set although nothing went out, as the check of sent below shows: the other side
  // has already ended the stream, so no END is owed to it.
  EXPECT_TRUE(exit->edge_has_sent_end);
  EXPECT_EQ(exit->end_reason, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE);
  EXPECT_TRUE(sent.empty());
  // The closed stream is still linked to the circuit, so the link is undone before the fixture
  // cleans up.
  circuit_detach_stream(&circ->base_, exit);
}

}  // namespace
