#include "lib/net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/net/address.h"
#include "lib/net/net_test_util.h"
#include "lib/net/resolve_internal.h"
#include "support/hooks.h"

using net_test::addr;
using net_test::str;

namespace {

// A resolver that answers from a script and records what it was asked.
struct FakeResolver {
  int error = 0;
  std::vector<std::string> answers;  // address literals; "unix" for an AF_UNIX entry
  std::vector<std::string> asked;
  int last_family = -1, last_socktype = -1;
  bool service_given = false;
  int outstanding = 0;
};
FakeResolver *fake = nullptr;

struct FakeEntry {
  struct addrinfo ai;
  struct sockaddr_storage ss;
};

int fake_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
  fake->asked.push_back(node);
  fake->last_family = hints->ai_family;
  fake->last_socktype = hints->ai_socktype;
  fake->service_given = service != nullptr;
  *res = nullptr;
  if (fake->error)
    return fake->error;
  struct addrinfo **tail = res;
  for (const std::string &text : fake->answers) {
    auto *e = new FakeEntry();
    if (text == "unix") {
      e->ss.ss_family = AF_UNIX;
      e->ai.ai_family = AF_UNIX;
      e->ai.ai_addrlen = sizeof(struct sockaddr_un);
    } else {
      zub_addr_t a = addr(text.c_str());
      e->ai.ai_addrlen = zub_addr_to_sockaddr(&a, 0, reinterpret_cast<sockaddr *>(&e->ss),
                                              sizeof(e->ss));
      e->ai.ai_family = a.family;
    }
    e->ai.ai_addr = reinterpret_cast<sockaddr *>(&e->ss);
    *tail = &e->ai;
    tail = &e->ai.ai_next;
  }
  if (*res)
    ++fake->outstanding;
  return 0;
}

void fake_freeaddrinfo(struct addrinfo *res)
{
  --fake->outstanding;
  while (res) {
    struct addrinfo *next = res->ai_next;
    delete reinterpret_cast<FakeEntry *>(res);
    res = next;
  }
}

class ResolveTest : public testing::Test {
 protected:
  void SetUp() override
  {
    fake = &f;
    resolve_hooks()->getaddrinfo = fake_getaddrinfo;
    resolve_hooks()->freeaddrinfo = fake_freeaddrinfo;
  }
  void TearDown() override
  {
    EXPECT_EQ(f.outstanding, 0);
    fake = nullptr;
  }
  FakeResolver f;
  HookRestore<resolve_hooks_t> restore_{resolve_hooks()};
};

}  // namespace

TEST_F(ResolveTest, LiteralsNeverReachTheResolver)
{
  struct {
    const char *name;
    uint16_t family;
    int want;
    const char *value;
  } cases[] = {
      {"1.2.3.4", AF_INET, 0, "1.2.3.4"},
      {"1.2.3.4", AF_UNSPEC, 0, "1.2.3.4"},
      {"1.2.3.4", AF_INET6, -1, nullptr},
      {"::1", AF_INET6, 0, "::1"},
      {"::1", AF_UNSPEC, 0, "::1"},
      {"::1", AF_INET, -1, nullptr},
      {"", AF_UNSPEC, -1, nullptr},
  };
  for (const auto &c : cases) {
    zub_addr_t a = addr("9.9.9.9");
    EXPECT_EQ(zub_addr_lookup(c.name, c.family, &a), c.want) << c.name;
    EXPECT_EQ(str(a), c.value ? c.value : "9.9.9.9") << c.name;
  }
  EXPECT_TRUE(f.asked.empty());
}

TEST_F(ResolveTest, ChoosesFromTheAnswer)
{
  struct {
    std::vector<std::string> answers;
    uint16_t family;
    int want;
    const char *value;
  } cases[] = {
      {{"2001:db8::1", "192.0.2.1", "192.0.2.2"}, AF_UNSPEC, 0, "192.0.2.1"},
      {{"2001:db8::1", "2001:db8::2"}, AF_UNSPEC, 0, "2001:db8::1"},
      {{"unix", "2001:db8::2"}, AF_UNSPEC, 0, "2001:db8::2"},
      {{"unix"}, AF_UNSPEC, -1, nullptr},
      {{"192.0.2.1", "2001:db8::1"}, AF_INET6, 0, "2001:db8::1"},
      {{"192.0.2.1"}, AF_INET, 0, "192.0.2.1"},
      {{"192.0.2.1"}, AF_INET6, -1, nullptr},
      {{}, AF_UNSPEC, -1, nullptr},
  };
  for (const auto &c : cases) {
    f.answers = c.answers;
    zub_addr_t a = addr("9.9.9.9");
    EXPECT_EQ(zub_addr_lookup("host.example", c.family, &a), c.want);
    EXPECT_EQ(str(a), c.value ? c.value : "9.9.9.9");
    EXPECT_EQ(f.last_family, c.family);
    EXPECT_EQ(f.last_socktype, SOCK_STREAM);
    EXPECT_FALSE(f.service_given);
  }
  EXPECT_EQ(f.asked.size(), std::size(cases));
}

TEST_F(ResolveTest, TemporaryFailureIsToldApart)
{
  zub_addr_t a;
  f.error = EAI_AGAIN;
  EXPECT_EQ(zub_addr_lookup("host.example", AF_UNSPEC, &a), 1);
  f.error = EAI_NONAME;
  EXPECT_EQ(zub_addr_lookup("host.example", AF_UNSPEC, &a), -1);
  f.error = EAI_FAIL;
  EXPECT_EQ(zub_addr_lookup("host.example", AF_INET, &a), -1);
  uint32_t v4 = 5;
  f.error = EAI_AGAIN;
  EXPECT_EQ(zub_lookup_hostname("host.example", &v4), 1);
  EXPECT_EQ(v4, 5u);
}

TEST_F(ResolveTest, LookupHostname)
{
  uint32_t v4 = 0;
  EXPECT_EQ(zub_lookup_hostname("10.1.2.3", &v4), 0);
  EXPECT_EQ(v4, 0x0a010203u);
  EXPECT_EQ(zub_lookup_hostname("::1", &v4), -1);
  f.answers = {"2001:db8::1", "198.51.100.7"};
  EXPECT_EQ(zub_lookup_hostname("host.example", &v4), 0);
  EXPECT_EQ(v4, 0xc6336407u);
  EXPECT_EQ(f.last_family, AF_INET);
}

TEST_F(ResolveTest, AddrPortLookup)
{
  f.answers = {"192.0.2.9"};
  struct {
    const char *text;
    int want;
    const char *value;
    uint16_t port;
    size_t resolver_calls;
  } cases[] = {
      {"[::1]:80", 0, "::1", 80, 0},
      {"[::1]x", 0, "::1", 0, 0},
      {"[::1]", 0, "::1", 0, 0},
      {"1.2.3.4:9050", 0, "1.2.3.4", 9050, 0},
      {"  # a comment\n\t1.2.3.4:9050", 0, "1.2.3.4", 9050, 0},
      {"host.example:443", 0, "192.0.2.9", 443, 1},
      {"host.example", 0, "192.0.2.9", 0, 1},
      {"host.example:0", -1, nullptr, 0, 1},  // the host is resolved first
      {"host.example:65536", -1, nullptr, 0, 1},
      {"host.example:80x", -1, nullptr, 0, 1},
      {"1.2.3.4:", -1, nullptr, 0, 0},
      {"[::1", -1, nullptr, 0, 0},
      {"[]:80", -1, nullptr, 0, 0},
      {":80", -1, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    f.asked.clear();
    zub_addr_t a = addr("9.9.9.9");
    uint16_t port = 7;
    EXPECT_EQ(zub_addr_port_lookup(c.text, &a, &port), c.want) << c.text;
    EXPECT_EQ(str(a), c.value ? c.value : "9.9.9.9") << c.text;
    EXPECT_EQ(port, c.value ? c.port : 7) << c.text;
    EXPECT_EQ(f.asked.size(), c.resolver_calls) << c.text;
  }
  zub_addr_t a;
  EXPECT_EQ(zub_addr_port_lookup("[::1]:80", &a, nullptr), 0);
  f.error = EAI_AGAIN;
  EXPECT_EQ(zub_addr_port_lookup("host.example:80", &a, nullptr), -1);
}
