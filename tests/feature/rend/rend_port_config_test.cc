// Virtual-port mappings as the controller writes them (fields split at ",")
// and the targets the configuration file's grammar leaves to this parser:
// IPv6 addresses and unix sockets. The configuration's own grammar cases
// run against the daemon (tests/integration/test_hs_config.py).
#include "feature/rend/rend_port_config.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "lib/malloc/malloc.h"

namespace {

// "virt -> target" of a mapping, or "error: message".
std::string parse(const char *text, const char *sep)
{
  char *err = nullptr;
  rend_service_port_config_t *p = rend_service_parse_port_config(text, sep, &err);
  std::string out;
  if (!p) {
    out = std::string("error: ") + (err ? err : "(none)");
  } else {
    EXPECT_EQ(err, nullptr);
    out = std::to_string(p->virtual_port) + " -> " +
          (p->is_unix_addr ? std::string("unix:") + p->unix_addr
                           : std::string(fmt_addrport(&p->real_addr, p->real_port)));
    if (!p->is_unix_addr) {
      EXPECT_STREQ(p->unix_addr, "");
    }
  }
  zub_free(err);
  rend_service_port_config_free(p);
  return out;
}

TEST(RendPortConfig, ControllerAndSocketTargets)
{
  struct {
    const char *text, *sep, *expect;
  } cases[] = {
      {"80,8080", ",", "80 -> 127.0.0.1:8080"},
      {"80, 192.0.2.1:81", ",", "80 -> 192.0.2.1:81"},
      {"80,", ",", "80 -> 127.0.0.1:80"},
      {",", ",", "error: Bad syntax in hidden service port configuration."},
      {"80 [::1]:8080", " ", "80 -> [::1]:8080"},
      {"80 [::1]", " ", "80 -> [::1]:80"},
      {"22 unix:/run/sshd.sock", " ", "22 -> unix:/run/sshd.sock"},
      {"22 unix:\"/run/with space\"", " ", "22 -> unix:/run/with space"},
      {"22 unix:", " ", "error: Couldn't process address <\"unix:\"> from hidden service "
                        "configuration"},
      {"22 unix:\"/open", " ", "error: Couldn't process address <\"unix:\\\"/open\"> from hidden "
                               "service configuration"},
      {"x,80", ",", "error: Missing or invalid port \"x\" in hidden service port configuration"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse(c.text, c.sep), c.expect) << c.text;
}

}  // namespace
