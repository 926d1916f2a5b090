// Directory requests: defaults, headers, which purposes must travel
// anonymously, and what launching does while there is no directory client.
#include "feature/dircommon/dirrequest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/mainloop/connection.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/router.h"
#include "lib/encoding/confline.h"
#include "lib/string/util_string.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Checks how a directory request is made, filled in, described and launched, without opening a
// connection. The purpose given to directory_request_new decides which setters the request may
// use; allowed fields are read back, and forbidden pairings must stop the process. Purpose texts
// and the anonymity rule are checked against tables, the latter under options that the test puts
// in force itself. The launch test removes the client's hook and records which guard states are
// cancelled. Identities and guard states are opaque pointers here, which the tests compare but do
// not read through.
TEST(DirRequest, NewRequestDefaultsAndHeaderOrder)
{
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
  EXPECT_EQ(req->dir_purpose, DIR_PURPOSE_FETCH_CONSENSUS);
  EXPECT_EQ(req->router_purpose, ROUTER_PURPOSE_GENERAL);
  EXPECT_EQ(req->indirection, DIRIND_ONEHOP);
  // Both addresses start null yet already have the IPv4 family, so code that asks for the family
  // of an unset address gets AF_INET.
  for (const zub_addr_port_t *ap : {&req->or_addr_port, &req->dir_addr_port}) {
    EXPECT_TRUE(zub_addr_is_null(&ap->addr));
    EXPECT_EQ(zub_addr_family(&ap->addr), AF_INET);
    EXPECT_EQ(ap->port, 0);
  }
  EXPECT_TRUE(zub_mem_is_zero(req->digest, DIGEST_LEN));
  EXPECT_EQ(req->routerstatus, nullptr);
  EXPECT_EQ(req->resource, nullptr);
  EXPECT_EQ(req->payload, nullptr);
  EXPECT_EQ(req->payload_len, 0u);
  EXPECT_EQ(req->if_modified_since, 0);
  EXPECT_EQ(req->rend_query, nullptr);
  EXPECT_EQ(req->additional_headers, nullptr);
  EXPECT_EQ(req->hs_ident, nullptr);
  EXPECT_EQ(req->guard_state, nullptr);

  // The header name is passed with its colon and space, and the key keeps them, so key and value
  // joined give the whole line. Each new header goes to the front of the list: adding A and then B
  // reads back as B, A.
  directory_request_add_header(req, "A: ", "1");
  directory_request_add_header(req, "B: ", "2");
  std::vector<std::string> order;
  for (const config_line_t *l = req->additional_headers; l; l = l->next)
    order.push_back(std::string(l->key) + l->value);
  EXPECT_EQ(order, (std::vector<std::string>{"B: 2", "A: 1"}));
  // Null is accepted by every identity setter, whatever the purpose.
  directory_request_set_rend_query(req, nullptr);
  directory_request_upload_set_hs_ident(req, nullptr);
  directory_request_fetch_set_hs_ident(req, nullptr);
  directory_request_free(req);
  EXPECT_EQ(req, nullptr);
  // The first free also nulled `req`, so this call passes null and must do nothing.
  directory_request_free(req);

  // The unused purposes may make a request; only the anonymity rule
  // complains of them.
  for (uint8_t unused : {uint8_t(5), uint8_t(9)}) {
    // Purposes 5 and 9 make a request normally, unlike 3 and 23, which stop the process in the
    // death test below.
    directory_request_t *r = directory_request_new(unused);
    EXPECT_EQ(r->dir_purpose, unused);
    directory_request_free(r);
  }
}

using DirRequestDeathTest = ::testing::Test;
// GoogleTest runs suites whose names end in DeathTest ahead of the others, which is why these
// cases have a suite name of their own.
TEST_F(DirRequestDeathTest, PurposesAndSettersANoRequestMayHave)
{
  // Each case makes a request the rules forbid, or sets a field its
  // purpose may not carry; every one stops the process.
  static char any[1];
  struct Case {
    const char *what;
    // A plain function pointer accepts only lambdas that capture nothing; they can still use `any`
    // because it is static.
    void (*run)();
  };
  // The first five cases must die in directory_request_new itself. The rest hand a new request to
  // a setter, where the value or its pairing with the purpose is what is refused.
  const Case cases[] = {
      {"purpose 3", [] { (void)directory_request_new(3); }},
      {"has-fetched v2", [] { (void)directory_request_new(DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2); }},
      {"server", [] { (void)directory_request_new(DIR_PURPOSE_SERVER); }},
      {"has-fetched v3", [] { (void)directory_request_new(DIR_PURPOSE_HAS_FETCHED_HSDESC); }},
      {"purpose 23", [] { (void)directory_request_new(23); }},
      {"payload on a fetch",
       [] {
         // The same setter accepts a body on an upload, as SettersStoreWhatTheyAreGiven shows.
         directory_request_set_payload(directory_request_new(DIR_PURPOSE_FETCH_MICRODESC), "x",
                                       1);
       }},
      {"controller router purpose",
       [] {
         directory_request_set_router_purpose(directory_request_new(DIR_PURPOSE_FETCH_MICRODESC),
                                              ROUTER_PURPOSE_CONTROLLER);
       }},
      {"v2 query on a v3 fetch",
       [] {
         // The pointer has to be non-null to be refused, since a null query is accepted on any
         // purpose.
         directory_request_set_rend_query(directory_request_new(DIR_PURPOSE_FETCH_HSDESC),
                                          reinterpret_cast<const rend_data_t *>(any));
       }},
      {"fetch identity on an upload",
       [] {
         // This case and the next mirror each other: each identity setter serves one direction, so
         // the fetch setter refuses an upload and the upload setter refuses a fetch.
         directory_request_fetch_set_hs_ident(directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC),
                                              reinterpret_cast<const hs_ident_dir_conn_t *>(any));
       }},
      {"upload identity on a fetch",
       [] {
         directory_request_upload_set_hs_ident(directory_request_new(DIR_PURPOSE_FETCH_HSDESC),
                                               reinterpret_cast<const hs_ident_dir_conn_t *>(any));
       }},
  };
  // EXPECT_DEATH runs the statement in a child process, so the loop goes on after each death and
  // the requests made there need no free. The empty pattern matches any output: only the death
  // itself is checked.
  for (const Case &c : cases)
    EXPECT_DEATH(c.run(), "") << c.what;
}

TEST(DirRequest, SettersStoreWhatTheyAreGiven)
{
  // This purpose may carry both a payload and an upload identity, so one request can go through
  // all the setters used here.
  directory_request_t *req = directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC);
  // The two addresses differ in family and port, so a setter that wrote to the other one's field
  // would show up below.
  zub_addr_port_t or_ap, dir_ap;
  zub_addr_parse(&or_ap.addr, "127.0.0.7");
  or_ap.port = 9001;
  zub_addr_parse(&dir_ap.addr, "::1");
  dir_ap.port = 9030;
  directory_request_set_or_addr_port(req, &or_ap);
  directory_request_set_dir_addr_port(req, &dir_ap);
  // Twenty letters, a to t, fill DIGEST_LEN exactly; the extra byte holds the terminator of the
  // literal.
  const char digest[DIGEST_LEN + 1] = "abcdefghijklmnopqrst";
  directory_request_set_directory_id_digest(req, digest);
  directory_request_set_router_purpose(req, ROUTER_PURPOSE_BRIDGE);
  directory_request_set_indirection(req, DIRIND_ANON_DIRPORT);
  directory_request_set_resource(req, "res");
  directory_request_set_payload(req, "body", 4);
  directory_request_set_if_modified_since(req, 1234);
  // The address of a local variable serves as the identity, as only the pointer's value matters to
  // this test.
  auto *ident = reinterpret_cast<const hs_ident_dir_conn_t *>(&or_ap);
  directory_request_upload_set_hs_ident(req, ident);

  EXPECT_EQ(zub_addr_compare(&req->or_addr_port.addr, &or_ap.addr, CMP_EXACT), 0);
  EXPECT_EQ(req->or_addr_port.port, 9001);
  EXPECT_EQ(zub_addr_compare(&req->dir_addr_port.addr, &dir_ap.addr, CMP_EXACT), 0);
  EXPECT_EQ(req->dir_addr_port.port, 9030);
  // The digest is raw bytes with no terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::string(req->digest, DIGEST_LEN), digest);
  EXPECT_EQ(req->router_purpose, ROUTER_PURPOSE_BRIDGE);
  EXPECT_EQ(req->indirection, DIRIND_ANON_DIRPORT);
  EXPECT_STREQ(req->resource, "res");
  EXPECT_EQ(req->payload_len, 4u);
  EXPECT_EQ(req->if_modified_since, 1234);
  // The request keeps the pointer itself, not a copy, so the caller must keep the identity alive
  // while the request uses it. Freeing the request must leave it alone too: here it points into
  // the stack.
  EXPECT_EQ(req->hs_ident, ident);
  directory_request_free(req);
}

TEST(DirRequest, PurposeAndStateTexts)
{
  const std::pair<int, const char *> purposes[] = {
      {DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2, "(unknown)"},
      {DIR_PURPOSE_FETCH_SERVERDESC, "server descriptor fetch"},
      {DIR_PURPOSE_FETCH_EXTRAINFO, "extra-info fetch"},
      {DIR_PURPOSE_UPLOAD_SERVERDESC, "server descriptor upload"},
      {DIR_PURPOSE_UPLOAD_VOTE, "server vote upload"},
      {DIR_PURPOSE_UPLOAD_SIGNATURES, "consensus signature upload"},
      {DIR_PURPOSE_FETCH_STATUS_VOTE, "status vote fetch"},
      {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, "consensus signature fetch"},
      {DIR_PURPOSE_FETCH_CONSENSUS, "consensus network-status fetch"},
      {DIR_PURPOSE_FETCH_CERTIFICATE, "authority cert fetch"},
      {DIR_PURPOSE_SERVER, "(unknown)"},
      {DIR_PURPOSE_UPLOAD_RENDDESC_V2, "hidden-service v2 descriptor upload"},
      {DIR_PURPOSE_FETCH_RENDDESC_V2, "hidden-service v2 descriptor fetch"},
      {DIR_PURPOSE_FETCH_MICRODESC, "microdescriptor fetch"},
      {DIR_PURPOSE_UPLOAD_HSDESC, "hidden-service descriptor upload"},
      {DIR_PURPOSE_FETCH_HSDESC, "hidden-service descriptor fetch"},
      {DIR_PURPOSE_HAS_FETCHED_HSDESC, "(unknown)"},
  };
  {
    // Three purposes in the table are known but have no text of their own. They give "(unknown)"
    // just as a bad number does, and only the missing log message tells the two apart.
    LogCapture logs;
    for (const auto &[purpose, text] : purposes)
      EXPECT_STREQ(dir_conn_purpose_to_string(purpose), text) << purpose;
    EXPECT_FALSE(logs.contains("unknown purpose"));
  }
  for (int unknown : {3, 5, 9, 23}) {
    // A new capture in each round means the message has to come from this round's call.
    LogCapture logs;
    EXPECT_STREQ(dir_conn_purpose_to_string(unknown), "(unknown)");
    EXPECT_TRUE(logs.contains("Called with unknown purpose " + std::to_string(unknown)));
  }

  const std::pair<int, const char *> states[] = {
      {DIR_CONN_STATE_CONNECTING, "connecting"},
      {DIR_CONN_STATE_CLIENT_SENDING, "client sending"},
      {DIR_CONN_STATE_CLIENT_READING, "client reading"},
      {DIR_CONN_STATE_CLIENT_FINISHED, "client finished"},
      {DIR_CONN_STATE_SERVER_COMMAND_WAIT, "waiting for command"},
      {DIR_CONN_STATE_SERVER_WRITING, "writing"},
  };
  for (const auto &[state, text] : states)
    EXPECT_STREQ(conn_state_to_string(CONN_TYPE_DIR, state), text) << state;
}

TEST(DirRequest, PurposesThatNeedAnonymity)
{
  ScopedOptions options;
  // Empty options keep __AllDirActionsPrivate off, so the first pass sees the rule for each
  // purpose by itself.
  options.use("");
  struct Case {
    uint8_t dir_purpose;
    uint8_t router_purpose;
    const char *resource;
    int anonymous;
  };
  // For a bridge's descriptor the resource decides, down to its suffix: "authority.z" gives 0, but
  // "authority" gives 1, as does a missing resource. The table also holds a has-fetched purpose,
  // which cannot make a request but still gets an answer from the rule.
  const Case cases[] = {
      {DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc", 0},
      {DIR_PURPOSE_FETCH_MICRODESC, ROUTER_PURPOSE_GENERAL, "d/abc", 0},
      {DIR_PURPOSE_UPLOAD_SERVERDESC, ROUTER_PURPOSE_GENERAL, nullptr, 0},
      {DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL, "fp/AB", 0},
      {DIR_PURPOSE_FETCH_HSDESC, ROUTER_PURPOSE_GENERAL, "key", 1},
      {DIR_PURPOSE_UPLOAD_RENDDESC_V2, ROUTER_PURPOSE_GENERAL, nullptr, 1},
      {DIR_PURPOSE_HAS_FETCHED_HSDESC, ROUTER_PURPOSE_GENERAL, nullptr, 1},
      // A bridge's own descriptor may be asked of it directly; nothing else
      // about bridges may.
      {DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, "authority.z", 0},
      {DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, "authority", 1},
      {DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, "fp/AB", 1},
      {DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, nullptr, 1},
      {DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_BRIDGE, nullptr, 1},
  };
  // The failure message casts the purpose to int, since a uint8_t would print as a character, and
  // replaces a null resource, which must not be streamed as a string.
  for (const Case &c : cases)
    EXPECT_EQ(purpose_needs_anonymity(c.dir_purpose, c.router_purpose, c.resource), c.anonymous)
        << int(c.dir_purpose) << " " << (c.resource ? c.resource : "(null)");

  // The unused purposes are a caller's bug, answered with the safe choice.
  for (uint8_t unused : {uint8_t(5), uint8_t(9)}) {
    LogCapture logs;
    // The answer for an unexpected purpose is 1, so a mistake by the caller leads to an anonymous
    // request, not a direct one. The 0 in the message is the number of the general router purpose.
    EXPECT_EQ(purpose_needs_anonymity(unused, ROUTER_PURPOSE_GENERAL, nullptr), 1);
    EXPECT_TRUE(logs.contains("Called with dir_purpose=" + std::to_string(unused) +
                              ", router_purpose=0"));
  }

  // With this option on, even the rows that gave 0 above must give 1, so the expected column is
  // not consulted.
  options.use("__AllDirActionsPrivate 1");
  for (const Case &c : cases)
    EXPECT_EQ(purpose_needs_anonymity(c.dir_purpose, c.router_purpose, c.resource), 1);
}

TEST(DirRequest, LaunchingWithoutAClientCancelsItsGuardState)
{
  HookRestore<dirrequest_hooks_t> restore_requests(dirrequest_hooks());
  HookRestore<connection_hooks_t> restore_connections(connection_hooks());
  // The hook is a lambda without captures, so the list it fills has to be static. A static list
  // outlives the test, and is therefore cleared before use in case the test runs again in the same
  // process.
  static std::vector<circuit_guard_state_t *> cancelled;
  cancelled.clear();
  // A null hook is how the process looks when it has no directory client.
  dirrequest_hooks()->initiate = nullptr;
  // The hook receives the address of the pointer, records the state and nulls it, so the owner
  // cannot cancel the same state twice.
  connection_hooks()->entry_guard_cancel = [](circuit_guard_state_t **state) {
    cancelled.push_back(*state);
    *state = nullptr;
  };
  // Any non-null address will do as a guard state, because the hook above only stores and compares
  // pointers.
  auto *state = reinterpret_cast<circuit_guard_state_t *>(&cancelled);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
  directory_request_set_guard_state(req, state);
  directory_initiate_request(req);
  EXPECT_EQ(req->guard_state, nullptr);
  directory_initiate_request(req);  // nothing left to cancel
  directory_request_free(req);
  // Exactly one entry shows that the first launch cancelled the right state and that neither the
  // second launch nor the free cancelled it again.
  EXPECT_EQ(cancelled, std::vector<circuit_guard_state_t *>{state});
}

}  // namespace
