#include "lib/net/if_address.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/net/address.h"
#include "lib/net/if_address_internal.h"
#include "lib/net/net_test_util.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"

using net_test::addr;
using net_test::str;

namespace {

constexpr unsigned UP_RUNNING = IFF_UP | IFF_RUNNING;

struct FakeIf {
  std::string address;  // "" for an entry without an address
  unsigned flags;
};

// What the fake system calls answer.
struct FakeHost {
  bool getifaddrs_fails = false;
  std::vector<FakeIf> interfaces;
  int ifconf_calls = 0;
  bool ifconf_fails = false;
  std::vector<std::string> ifconf_v4;  // addresses the ioctl reports
  bool ifconf_fill_small = false;      // answer "full" while the room is below 32768
  std::string probe4, probe6;          // "" means the probe fails
  int probes = 0;
};
FakeHost *host = nullptr;

struct FakeIfaddrs {
  struct ifaddrs ifa;
  struct sockaddr_storage ss;
};

int fake_getifaddrs(struct ifaddrs **out)
{
  *out = nullptr;
  if (host->getifaddrs_fails) {
    errno = EACCES;
    return -1;
  }
  struct ifaddrs **tail = out;
  for (const FakeIf &i : host->interfaces) {
    auto *e = new FakeIfaddrs();
    e->ifa.ifa_flags = i.flags;
    e->ifa.ifa_name = const_cast<char *>("fake0");
    if (!i.address.empty()) {
      zub_addr_t a = addr(i.address.c_str());
      zub_addr_to_sockaddr(&a, 0, reinterpret_cast<sockaddr *>(&e->ss), sizeof(e->ss));
      e->ifa.ifa_addr = reinterpret_cast<sockaddr *>(&e->ss);
    }
    *tail = &e->ifa;
    tail = &e->ifa.ifa_next;
  }
  return 0;
}

void fake_freeifaddrs(struct ifaddrs *list)
{
  while (list) {
    struct ifaddrs *next = list->ifa_next;
    delete reinterpret_cast<FakeIfaddrs *>(list);
    list = next;
  }
}

int fake_ifconf(int, struct ifconf *ifc)
{
  ++host->ifconf_calls;
  if (host->ifconf_fails) {
    errno = EINVAL;
    return -1;
  }
  const size_t room = size_t(ifc->ifc_len);
  size_t used = 0;
  for (const std::string &text : host->ifconf_v4) {
    if (used + sizeof(struct ifreq) > room)
      break;
    struct ifreq r;
    memset(&r, 0, sizeof(r));
    strcpy(r.ifr_name, "fake0");
    zub_addr_t a = addr(text.c_str());
    zub_addr_to_sockaddr(&a, 0, &r.ifr_addr, sizeof(struct sockaddr_in));
    memcpy(ifc->ifc_buf + used, &r, sizeof(r));
    used += sizeof(r);
  }
  // A host with many interfaces fills small buffers to the brim.
  ifc->ifc_len = int(host->ifconf_fill_small && room < 32768 ? room : used);
  return 0;
}

int fake_probe(int, sa_family_t family, zub_addr_t *out)
{
  ++host->probes;
  zub_addr_make_unspec(out);
  const std::string &text = family == AF_INET ? host->probe4 : host->probe6;
  if (text.empty())
    return -1;
  *out = addr(text.c_str());
  return 0;
}

std::vector<std::string> texts(smartlist_t *list)
{
  std::vector<std::string> out;
  if (!list)
    return {"<null>"};
  SMARTLIST_FOREACH(list, zub_addr_t *, a, out.push_back(str(*a)));
  interface_address6_list_free(list);
  EXPECT_EQ(list, nullptr);
  return out;
}

using V = std::vector<std::string>;

class IfAddressTest : public testing::Test {
 protected:
  void SetUp() override
  {
    host = &h;
    if_address_seam = {fake_getifaddrs, fake_freeifaddrs, fake_ifconf, fake_probe};
  }
  void TearDown() override
  {
    if_address_seam_reset();
    host = nullptr;
  }
  FakeHost h;
};

}  // namespace

TEST_F(IfAddressTest, InterfaceListKeepsKernelOrderAndSkipsDownInterfaces)
{
  h.interfaces = {
      {"127.0.0.1", UP_RUNNING | IFF_LOOPBACK},
      {"192.0.2.7", UP_RUNNING},
      {"198.51.100.1", IFF_UP},  // up but not running
      {"198.51.100.2", IFF_RUNNING},
      {"", UP_RUNNING},
      {"2001:db8::5", UP_RUNNING},
      {"10.0.0.5", UP_RUNNING},
  };
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_UNSPEC)),
            V({"127.0.0.1", "192.0.2.7", "2001:db8::5", "10.0.0.5"}));
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_INET)),
            V({"127.0.0.1", "192.0.2.7", "10.0.0.5"}));
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_INET6)), V({"2001:db8::5"}));
  h.interfaces.clear();
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_UNSPEC)), V());
  EXPECT_EQ(h.ifconf_calls, 0);
}

TEST_F(IfAddressTest, IoctlFallback)
{
  h.getifaddrs_fails = true;
  h.ifconf_v4 = {"192.0.2.1", "10.1.1.1"};
  {
    LogCapture log;
    EXPECT_EQ(texts(get_interface_addresses_raw(LOG_WARN, AF_UNSPEC)),
              V({"192.0.2.1", "10.1.1.1"}));
    EXPECT_NE(net_test::text(log).find("Unable to call getifaddrs(): Permission denied"),
              std::string::npos);
  }
  EXPECT_EQ(h.ifconf_calls, 1);
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_INET6)), V({"<null>"}));
  EXPECT_EQ(h.ifconf_calls, 1);

  // An answer that fills the buffer to within 4096 bytes asks again with
  // twice the room.
  h.ifconf_calls = 0;
  h.ifconf_fill_small = true;
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_INFO, AF_INET)).size(), 2u);
  EXPECT_EQ(h.ifconf_calls, 3);  // 8192, 16384, 32768

  h.ifconf_fails = true;
  LogCapture log;
  EXPECT_EQ(texts(get_interface_addresses_raw(LOG_WARN, AF_INET)), V({"<null>"}));
  EXPECT_NE(net_test::text(log).find("ioctl failed: Invalid argument"), std::string::npos);
}

TEST_F(IfAddressTest, UsableListDropsLoopbackMulticastAndInternal)
{
  h.interfaces = {
      {"127.0.0.1", UP_RUNNING}, {"::1", UP_RUNNING},        {"224.0.0.251", UP_RUNNING},
      {"225.1.2.3", UP_RUNNING}, {"239.1.1.1", UP_RUNNING},  {"ff02::1", UP_RUNNING},
      {"10.0.0.5", UP_RUNNING},  {"192.0.2.7", UP_RUNNING},  {"fe80::1", UP_RUNNING},
      {"2001:db8::9", UP_RUNNING},
  };
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_UNSPEC, 0)),
            V({"192.0.2.7", "2001:db8::9"}));
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_UNSPEC, 1)),
            V({"10.0.0.5", "192.0.2.7", "fe80::1", "2001:db8::9"}));
  EXPECT_EQ(h.probes, 0);
}

TEST_F(IfAddressTest, FallsBackToTheUdpProbe)
{
  // Only loopback on the host: the probe decides.
  h.interfaces = {{"127.0.0.1", UP_RUNNING}, {"::1", UP_RUNNING}};
  h.probe4 = "192.0.2.33";
  h.probe6 = "2001:db8::33";
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_UNSPEC, 0)),
            V({"192.0.2.33", "2001:db8::33"}));
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_INET6, 0)), V({"2001:db8::33"}));
  h.probe4 = "10.9.9.9";
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_INET, 0)), V());
  EXPECT_EQ(texts(get_interface_address6_list(LOG_INFO, AF_INET, 1)), V({"10.9.9.9"}));
  // No interface list at all works the same way.
  h.getifaddrs_fails = true;
  h.ifconf_fails = true;
  EXPECT_EQ(texts(get_interface_address6_list(LOG_DEBUG, AF_INET6, 1)), V({"2001:db8::33"}));

  // Nothing anywhere: an empty list, -1 and an empty output.
  h.probe4.clear();
  h.probe6.clear();
  EXPECT_EQ(texts(get_interface_address6_list(LOG_DEBUG, AF_UNSPEC, 1)), V());
  zub_addr_t a = addr("1.1.1.1");
  EXPECT_EQ(get_interface_address6(LOG_DEBUG, AF_UNSPEC, &a), -1);
  EXPECT_EQ(a.family, AF_UNSPEC);
  uint32_t v4 = 5;
  EXPECT_EQ(get_interface_address(LOG_DEBUG, &v4), -1);
  EXPECT_EQ(v4, 0u);
}

TEST_F(IfAddressTest, SingleAddressPrefersPublic)
{
  struct {
    std::vector<FakeIf> interfaces;
    sa_family_t family;
    int want;
    const char *value;
  } cases[] = {
      {{{"10.0.0.5", UP_RUNNING}, {"192.0.2.7", UP_RUNNING}}, AF_INET, 0, "192.0.2.7"},
      {{{"10.0.0.5", UP_RUNNING}}, AF_INET, 0, "10.0.0.5"},
      {{{"10.0.0.5", UP_RUNNING}, {"192.168.1.2", UP_RUNNING}}, AF_INET, 0, "192.168.1.2"},
      {{{"fe80::1", UP_RUNNING}, {"2001:db8::1", UP_RUNNING}, {"10.0.0.1", UP_RUNNING}},
       AF_UNSPEC, 0, "2001:db8::1"},
      {{{"fe80::1", UP_RUNNING}}, AF_INET6, 0, "fe80::1"},
  };
  for (const auto &c : cases) {
    h.interfaces = c.interfaces;
    zub_addr_t a;
    EXPECT_EQ(get_interface_address6(LOG_INFO, c.family, &a), c.want);
    EXPECT_EQ(str(a), c.value);
  }
  h.interfaces = {{"10.0.0.5", UP_RUNNING}, {"192.0.2.7", UP_RUNNING}};
  uint32_t v4 = 0;
  EXPECT_EQ(get_interface_address(LOG_INFO, &v4), 0);
  EXPECT_EQ(v4, 0xc0000207u);
}

// The real machine: only what every host has is asserted.
TEST(IfAddressHost, LoopbackIsListed)
{
  const int base = get_n_open_sockets();
  const V all = texts(get_interface_addresses_raw(LOG_INFO, AF_UNSPEC));
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
  for (const std::string &text : texts(get_interface_address6_list(LOG_INFO, AF_UNSPEC, 1))) {
    const zub_addr_t a = addr(text.c_str());
    EXPECT_FALSE(zub_addr_is_loopback(&a)) << text;
  }
  // Connecting a UDP socket picks a route without sending anything.
  for (sa_family_t f : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
    zub_addr_t a;
    if (get_interface_address6_via_udp_socket_hack(LOG_INFO, f, &a) == 0) {
      EXPECT_EQ(a.family, f);
      EXPECT_FALSE(zub_addr_is_loopback(&a));
    } else {
      EXPECT_EQ(a.family, AF_UNSPEC);
    }
  }
  zub_addr_t a;
  EXPECT_EQ(get_interface_address6_via_udp_socket_hack(LOG_INFO, AF_UNIX, &a), -1);
  EXPECT_EQ(get_n_open_sockets(), base);
}
