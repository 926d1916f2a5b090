// Own-address resolution through fake host-name, resolver and interface
// calls: every method word, both private-address refusals, the change
// report, and the /24 rule of is_local_addr.
#include "app/config/resolve_addr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr_internal.h"
#include "feature/control/control_events_internal.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

struct FakeHost {
  std::string hostname = "relay.example";
  bool hostname_fails = false;
  std::map<std::string, uint32_t> names;
  uint32_t interface = 0;  // 0: none
  int reactions = 0;
  std::vector<std::string> events;
};
FakeHost host;

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The host's calls answered from `host`.
void use_fake_host(resolve_addr_hooks_t *h)
{
  h->gethostname = [](char *name, size_t len) -> int {
    if (host.hostname_fails)
      return -1;
    snprintf(name, len, "%s", host.hostname.c_str());
    return 0;
  };
  h->lookup_hostname = [](const char *name, uint32_t *addr) -> int {
    auto it = host.names.find(name);
    if (it == host.names.end())
      return -1;
    *addr = it->second;
    return 0;
  };
  h->get_interface_address = [](int, uint32_t *addr) -> int {
    if (!host.interface)
      return -1;
    *addr = host.interface;
    return 0;
  };
  h->address_changed = [](int) { ++host.reactions; };
}

class ResolveAddr : public ::testing::Test {
 protected:
  void SetUp() override
  {
    host = FakeHost();
    use_fake_host(resolve_addr_hooks());
    watch_control_events([](const char *e) { host.events.push_back(e); });
    reset_last_resolved_addr();
    options_ = options_new();
  }
  void TearDown() override
  {
    or_options_free(options_);
    resolve_addr_hooks_reset();
    unwatch_control_events();
    reset_last_resolved_addr();
  }
  void set_address(const char *a) { options_->Address = zub_strdup(a); }
  struct Result {
    int rv;
    uint32_t addr = 0;
    std::string method, hostname;
    bool has_hostname = false;
  };
  Result run()
  {
    Result r;
    const char *method = nullptr;
    char *hn = nullptr;
    r.rv = resolve_my_address(LOG_WARN, options_, &r.addr, &method, &hn);
    if (method)
      r.method = method;
    if (hn) {
      r.has_hostname = true;
      r.hostname = hn;
      zub_free(hn);
    }
    return r;
  }
  or_options_t *options_ = nullptr;
};

TEST_F(ResolveAddr, MethodWordsAndRefusals)
{
  const char *kDefaultAuth = "must have public IP addresses";
  const char *kPleaseSet = "Please set the Address config option";
  struct Case {
    const char *name;
    const char *address;  // null: unset
    bool own_authorities;
    std::string hostname;
    std::map<std::string, uint32_t> names;
    uint32_t interface;
    int rv;
    uint32_t addr;
    const char *method;
    const char *returned_hostname;  // null: none
    const char *message;
  } cases[] = {
      {"literal", "203.0.113.5", false, "", {}, 0, 0, ip(203, 0, 113, 5), "CONFIGURED", nullptr,
       nullptr},
      {"private literal, default authorities", "10.0.0.1", false, "", {}, 0, -1, 0, nullptr,
       nullptr, "Address '10.0.0.1' resolves to private IP address '10.0.0.1'"},
      {"private literal, own authorities", "10.0.0.1", true, "", {}, 0, 0, ip(10, 0, 0, 1),
       "CONFIGURED", nullptr, nullptr},
      {"configured name", "relay.example", false, "", {{"relay.example", ip(192, 0, 2, 7)}}, 0, 0,
       ip(192, 0, 2, 7), "RESOLVED", "relay.example", nullptr},
      {"configured name unknown", "nowhere.example", false, "", {}, ip(198, 51, 100, 1), -1, 0,
       nullptr, nullptr, "Could not resolve local Address 'nowhere.example'. Failing."},
      {"configured private name, own authorities", "lan.example", true, "",
       {{"lan.example", ip(10, 1, 1, 1)}}, ip(198, 51, 100, 1), -1, 0, nullptr, nullptr,
       kPleaseSet},
      {"host name", nullptr, false, "box", {{"box", ip(198, 51, 100, 9)}}, 0, 0,
       ip(198, 51, 100, 9), "GETHOSTNAME", "box", nullptr},
      {"host name literal", nullptr, false, "198.51.100.10", {}, 0, 0, ip(198, 51, 100, 10),
       "GETHOSTNAME", "198.51.100.10", nullptr},
      {"host name private, public interface", nullptr, false, "box",
       {{"box", ip(127, 0, 1, 1)}}, ip(198, 51, 100, 20), 0, ip(198, 51, 100, 20), "INTERFACE",
       nullptr, "Learned IP address '198.51.100.20' for local interface. Using that."},
      {"host name private, private interface", nullptr, true, "box", {{"box", ip(127, 0, 1, 1)}},
       ip(192, 168, 1, 2), -1, 0, nullptr, nullptr, "is a private address too. Ignoring."},
      {"host name private, no interface", nullptr, true, "box", {{"box", ip(127, 0, 1, 1)}}, 0,
       -1, 0, nullptr, nullptr, "Could not get local interface IP address. Too bad."},
      {"host name private, default authorities", nullptr, false, "box",
       {{"box", ip(127, 0, 1, 1)}}, ip(192, 168, 1, 2), -1, 0, nullptr, nullptr, kDefaultAuth},
      {"host name unknown, interface", nullptr, false, "box", {}, ip(198, 51, 100, 30), 0,
       ip(198, 51, 100, 30), "INTERFACE", nullptr,
       "Could not resolve guessed local hostname 'box'. Trying something else."},
      {"host name unknown, no interface", nullptr, false, "box", {}, 0, -1, 0, nullptr, nullptr,
       "Could not get local interface IP address. Failing."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.address)
      set_address(c.address);
    if (c.own_authorities)
      config_line_append(&options_->DirAuthorities, "DirAuthority", "a 127.0.0.1:9030 AAAA");
    host.hostname = c.hostname;
    host.names = c.names;
    host.interface = c.interface;
    LogCapture logs;
    const Result r = run();
    EXPECT_EQ(r.rv, c.rv);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    if (c.rv < 0) {
      EXPECT_EQ(get_last_resolved_addr(), 0u);
      EXPECT_TRUE(host.events.empty());
      continue;
    }
    EXPECT_EQ(r.addr, c.addr);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.has_hostname, c.returned_hostname != nullptr);
    if (c.returned_hostname) {
      EXPECT_EQ(r.hostname, c.returned_hostname);
    }
    EXPECT_EQ(get_last_resolved_addr(), c.addr);
  }
}

TEST_F(ResolveAddr, HostNameFailure)
{
  host.hostname_fails = true;
  LogCapture logs;
  EXPECT_EQ(run().rv, -1);
  EXPECT_TRUE(logs.contains("Error obtaining local hostname"));
}

TEST_F(ResolveAddr, ChangesAreReportedOncePerNewValue)
{
  set_address("203.0.113.5");
  LogCapture logs;
  ASSERT_EQ(run().rv, 0);
  ASSERT_EQ(run().rv, 0);  // same value: nothing new
  EXPECT_EQ(host.reactions, 0);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0],
            "650 STATUS_SERVER NOTICE EXTERNAL_ADDRESS ADDRESS=203.0.113.5 METHOD=CONFIGURED\r\n");

  zub_free(options_->Address);
  set_address("relay.example");
  host.names["relay.example"] = ip(203, 0, 113, 6);
  ASSERT_EQ(run().rv, 0);
  EXPECT_EQ(host.reactions, 1);
  EXPECT_EQ(logs.count("Your IP address seems to have changed to 203.0.113.6 "
                       "(METHOD=RESOLVED HOSTNAME=relay.example). Updating."),
            1);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[1], "650 STATUS_SERVER NOTICE EXTERNAL_ADDRESS ADDRESS=203.0.113.6 "
                            "METHOD=RESOLVED HOSTNAME=relay.example\r\n");
}

TEST_F(ResolveAddr, LocalAddressesAndOwnSubnet)
{
  set_address("203.0.113.9");
  ASSERT_EQ(run().rv, 0);
  struct {
    uint32_t addr;
    int enforce, local;
  } cases[] = {
      {ip(127, 0, 0, 1), 0, 1},       {ip(10, 2, 3, 4), 0, 1},
      {ip(203, 0, 113, 200), 0, 0},   {ip(203, 0, 113, 200), 1, 1},
      {ip(203, 0, 114, 1), 1, 0},     {ip(8, 8, 8, 8), 1, 0},
  };
  const int saved = get_options_mutable()->EnforceDistinctSubnets;
  for (const auto &c : cases) {
    get_options_mutable()->EnforceDistinctSubnets = c.enforce;
    EXPECT_EQ(is_local_addr(c.addr), c.local) << c.addr << " " << c.enforce;
  }
  get_options_mutable()->EnforceDistinctSubnets = saved;
}

}  // namespace
