// Directory requests: defaults, headers, which purposes must travel
// anonymously, and what launching does while there is no directory client.
#include "feature/dircommon/dirrequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/router.h"
#include "lib/encoding/confline.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

TEST(DirRequest, NewRequestDefaultsAndHeaderOrder)
{
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
  EXPECT_EQ(req->dir_purpose, DIR_PURPOSE_FETCH_CONSENSUS);
  EXPECT_EQ(req->router_purpose, ROUTER_PURPOSE_GENERAL);
  EXPECT_EQ(req->indirection, DIRIND_ONEHOP);
  EXPECT_TRUE(zub_addr_is_null(&req->or_addr_port.addr));
  EXPECT_EQ(zub_addr_family(&req->dir_addr_port.addr), AF_INET);
  directory_request_add_header(req, "A: ", "1");
  directory_request_add_header(req, "B: ", "2");
  std::vector<std::string> order;
  for (const config_line_t *l = req->additional_headers; l; l = l->next)
    order.push_back(std::string(l->key) + l->value);
  EXPECT_EQ(order, (std::vector<std::string>{"B: 2", "A: 1"}));
  // Null is accepted by every identity setter.
  directory_request_set_rend_query(req, nullptr);
  directory_request_upload_set_hs_ident(req, nullptr);
  directory_request_fetch_set_hs_ident(req, nullptr);
  directory_request_free(req);
  EXPECT_EQ(req, nullptr);
  directory_request_free(req);
}

using DirRequestDeathTest = ::testing::Test;
TEST_F(DirRequestDeathTest, PurposesAndSettersANoRequestMayHave)
{
  for (uint8_t purpose : {uint8_t(3), uint8_t(23), uint8_t(DIR_PURPOSE_SERVER),
                          uint8_t(DIR_PURPOSE_HAS_FETCHED_HSDESC),
                          uint8_t(DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2)})
    EXPECT_DEATH((void)directory_request_new(purpose), "") << int(purpose);
  EXPECT_DEATH(
      {
        directory_request_t *r = directory_request_new(DIR_PURPOSE_FETCH_MICRODESC);
        directory_request_set_payload(r, "x", 1);
      },
      "");
  EXPECT_DEATH(
      {
        directory_request_t *r = directory_request_new(DIR_PURPOSE_FETCH_MICRODESC);
        directory_request_set_router_purpose(r, ROUTER_PURPOSE_CONTROLLER);
      },
      "");
  EXPECT_DEATH(
      {
        directory_request_t *r = directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC);
        directory_request_fetch_set_hs_ident(
            r, reinterpret_cast<const hs_ident_dir_conn_t *>(r));
      },
      "");
}

TEST(DirRequest, PurposesThatNeedAnonymity)
{
  ScopedOptions options;
  options.use("");
  struct Case {
    uint8_t dir_purpose;
    uint8_t router_purpose;
    const char *resource;
    int anonymous;
  };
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
  for (const Case &c : cases)
    EXPECT_EQ(purpose_needs_anonymity(c.dir_purpose, c.router_purpose, c.resource), c.anonymous)
        << int(c.dir_purpose) << " " << (c.resource ? c.resource : "(null)");

  // The unused purposes are a caller's bug, answered with the safe choice.
  for (uint8_t unused : {uint8_t(5), uint8_t(9)}) {
    LogCapture logs;
    EXPECT_EQ(purpose_needs_anonymity(unused, ROUTER_PURPOSE_GENERAL, nullptr), 1);
    EXPECT_TRUE(logs.contains("Called with dir_purpose=" + std::to_string(unused) +
                              ", router_purpose=0"));
  }

  options.use("__AllDirActionsPrivate 1");
  for (const Case &c : cases)
    EXPECT_EQ(purpose_needs_anonymity(c.dir_purpose, c.router_purpose, c.resource), 1);
}

TEST(DirRequest, LaunchingWithoutAClientCancelsItsGuardState)
{
  HookRestore<dirrequest_hooks_t> restore_requests(dirrequest_hooks());
  HookRestore<connection_hooks_t> restore_connections(connection_hooks());
  static std::vector<uint8_t> launched;
  static std::vector<circuit_guard_state_t *> cancelled;
  launched.clear();
  cancelled.clear();
  dirrequest_hooks()->initiate = [](const directory_request_t *r) {
    launched.push_back(r->dir_purpose);
  };
  connection_hooks()->entry_guard_cancel = [](circuit_guard_state_t **state) {
    cancelled.push_back(*state);
    *state = nullptr;
  };
  auto *state = reinterpret_cast<circuit_guard_state_t *>(&launched);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
  directory_request_set_guard_state(req, state);
  directory_initiate_request(req);
  EXPECT_EQ(req->guard_state, nullptr);
  directory_initiate_request(req);  // nothing left to cancel
  directory_request_free(req);
  EXPECT_EQ(launched, (std::vector<uint8_t>{DIR_PURPOSE_FETCH_SERVERDESC,
                                            DIR_PURPOSE_FETCH_SERVERDESC}));
  EXPECT_EQ(cancelled, std::vector<circuit_guard_state_t *>{state});
}

}  // namespace
