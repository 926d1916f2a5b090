// Pluggable transports: the client registry, the status lines of managed
// proxies and their states, lines split over reads, the environment a proxy
// is started with, the SOCKS argument string and the extra-info lines, and
// real children driven through launch, configuration and reloads.
#include "feature/client/transports.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "feature/client/transports_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/process/process.h"
#include "lib/string/printf.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

char **make_argv(const std::vector<std::string> &words)
{
  auto **argv = static_cast<char **>(zub_calloc(words.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < words.size(); ++i)
    argv[i] = zub_strdup(words[i].c_str());
  return argv;
}

smartlist_t *names(const std::vector<std::string> &words)
{
  smartlist_t *sl = smartlist_new();
  for (const std::string &w : words)
    smartlist_add_strdup(sl, w.c_str());
  return sl;
}

std::vector<std::string> strings_of(smartlist_t *sl)
{
  std::vector<std::string> out;
  if (sl)
    SMARTLIST_FOREACH(sl, const char *, s, out.emplace_back(s));
  return out;
}

zub_addr_t addr_of(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

// Answers of the layers above, fixed for the tests.
char *fake_listener(int type)
{
  if (type == CONN_TYPE_OR_LISTENER)
    return zub_strdup("127.0.0.1:9001");
  if (type == CONN_TYPE_EXT_OR_LISTENER)
    return zub_strdup("127.0.0.1:9002");
  return nullptr;
}
char *fake_bindaddr(const char *transport)
{
  char *out = nullptr;
  zub_asprintf(&out, "127.0.0.1:%d", !strcmp(transport, "trebuchet") ? 4430 : 4431);
  return out;
}
smartlist_t *fake_server_options(const char *transport)
{
  if (strcmp(transport, "trebuchet"))
    return nullptr;
  return names({"key=a:b;c\\d", "plain=1"});
}
std::vector<std::string> saved_to_state;
void fake_save(const char *transport, const zub_addr_t *addr, uint16_t port)
{
  saved_to_state.push_back(std::string(transport) + " " + fmt_addrport(addr, port));
}
char *fake_cookie() { return zub_strdup("/data/extended_orport_auth_cookie"); }
int descriptor_marks = 0;
void fake_mark_dirty(const char *) { ++descriptor_marks; }
int fake_published(uint32_t *out)
{
  *out = 0xC0000207;  // 192.0.2.7
  return 0;
}

class Transports : public testing::Test {
 protected:
  void SetUp() override
  {
    use_options("");
    transports_hooks_t *h = transports_hooks();
    h->get_first_listener_addrport_string = fake_listener;
    h->get_stored_bindaddr_for_server_transport = fake_bindaddr;
    h->get_options_for_server_transport = fake_server_options;
    h->save_transport_to_state = fake_save;
    h->get_ext_or_auth_cookie_file_name = fake_cookie;
    h->mark_my_descriptor_dirty = fake_mark_dirty;
    h->router_pick_published_address = fake_published;
    saved_to_state.clear();
    descriptor_marks = 0;
  }
  void TearDown() override { pt_free_all(); }

  // A proxy in `state` that has not started a process.
  managed_proxy_t *proxy(pt_proto_state state, int is_server = 0,
                         std::vector<std::string> transports = {"trebuchet"})
  {
    smartlist_t *n = names(transports);
    managed_proxy_t *mp = managed_proxy_create(n, make_argv({"/usr/bin/fakept"}), is_server);
    smartlist_free_strings(n);
    mp->conf_state = state;
    return mp;
  }
  // One reload: every proxy line of `lines` ({is_server, argv, names})
  // kickstarted between the preparation and the sweep, then a pass.
  struct Line {
    int is_server;
    std::vector<std::string> argv;
    std::vector<std::string> transports;
  };
  void reload(const std::vector<Line> &lines)
  {
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    for (const Line &l : lines) {
      smartlist_t *n = names(l.transports);
      pt_kickstart_proxy(n, make_argv(l.argv), l.is_server);
      smartlist_free_strings(n);
    }
    sweep_transport_list();
    sweep_proxy_list();
    if (pt_proxies_configuration_pending())
      pt_configure_remaining_proxies();
  }
  // Runs configuration passes, each once the output of some unfinished
  // proxy can be read, until none is pending (bounded).
  void configure_until_done()
  {
    for (int i = 0; i < 200 && pt_proxies_configuration_pending(); ++i) {
      std::vector<pollfd> fds;
      smartlist_t *list = managed_proxy_list_for_test();
      SMARTLIST_FOREACH(list, managed_proxy_t *, mp, {
        if (mp->process_handle && mp->conf_state != PT_PROTO_COMPLETED)
          fds.push_back({zub_process_get_stdout_pipe(mp->process_handle), POLLIN, 0});
      });
      if (!fds.empty())
        poll(fds.data(), fds.size(), 10000);
      pt_configure_remaining_proxies();
    }
    EXPECT_FALSE(pt_proxies_configuration_pending());
  }
  // Options from `text` in force, with the data directory as validation
  // leaves it.
  void use_options(const std::string &text)
  {
    options_ = scoped_.use(text);
    options_->DataDirectory = zub_strdup(dir_.root().c_str());
  }
  // The outgoing proxy as validation leaves the options: the line, and its
  // address and port parsed beside it. A null option sets none.
  void use_outgoing_proxy(char *or_options_t::*option, const char *addr, const char *user,
                          const char *pass)
  {
    if (!option)
      return;
    options_->*option = zub_strdup("proxy");
    zub_addr_t a = addr_of(addr);
    if (option == &or_options_t::Socks4Proxy) {
      options_->Socks4ProxyAddr = a;
      options_->Socks4ProxyPort = 1080;
    } else if (option == &or_options_t::Socks5Proxy) {
      options_->Socks5ProxyAddr = a;
      options_->Socks5ProxyPort = 1080;
      if (user) {
        options_->Socks5ProxyUsername = zub_strdup(user);
        options_->Socks5ProxyPassword = zub_strdup(pass);
      }
    } else {
      options_->HTTPSProxyAddr = a;
      options_->HTTPSProxyPort = 1080;
      if (user)
        options_->HTTPSProxyAuthenticator = zub_strdup(user);
    }
  }
  managed_proxy_t *only_proxy()
  {
    smartlist_t *list = managed_proxy_list_for_test();
    if (!list || smartlist_len(list) != 1)
      return nullptr;
    return static_cast<managed_proxy_t *>(smartlist_get(list, 0));
  }
  // A shell proxy: runs `script`, then waits on its standard input.
  static std::vector<std::string> sh(const std::string &script)
  {
    return {"/bin/sh", "-c", script + "; exec cat"};
  }

  TempDir dir_;
  ScopedOptions scoped_;
  or_options_t *options_ = nullptr;
  HookRestore<transports_hooks_t> restore_{transports_hooks()};
};

}  // namespace

TEST_F(Transports, RegistryAddCases)
{
  struct Row {
    const char *name;
    const char *first_at;  // null: nothing registered before
    bool marked;           // the first one marked for removal
    const char *second_at;
    int expect;
    const char *registered_at;
    const char *log;
  } rows[] = {
      {"new name", nullptr, false, "127.0.0.1:5000", 0, "127.0.0.1:5000", nullptr},
      {"same name and place", "127.0.0.1:5000", true, "127.0.0.1:5000", 1, "127.0.0.1:5000",
       nullptr},
      {"new place, old one marked", "127.0.0.1:5000", true, "127.0.0.2:5001", 0,
       "127.0.0.2:5001",
       "You tried to add transport 'trebuchet' at '127.0.0.2:5001' but there was already a "
       "transport marked for deletion at '127.0.0.1:5000'. We deleted the old transport and "
       "registered the new one."},
      {"new place, old one kept", "127.0.0.1:5000", false, "127.0.0.1:5001", -1,
       "127.0.0.1:5000",
       "You tried to add transport 'trebuchet' at '127.0.0.1:5001' but the same transport "
       "already exists at '127.0.0.1:5000'. Skipping."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    pt_free_all();
    zub_addr_t a;
    uint16_t port;
    if (r.first_at) {
      ASSERT_EQ(zub_addr_port_parse(LOG_WARN, r.first_at, &a, &port, -1), 0);
      transport_add(transport_new(&a, port, "trebuchet", PROXY_TYPE_SOCKS5, nullptr));
      if (r.marked)
        mark_transport_list();
    }
    ASSERT_EQ(zub_addr_port_parse(LOG_WARN, r.second_at, &a, &port, -1), 0);
    transport_t *t = transport_new(&a, port, "trebuchet", PROXY_TYPE_SOCKS4, nullptr);
    LogCapture logs;
    const int got = transport_add(t);
    EXPECT_EQ(got, r.expect);
    if (got != 0)
      transport_free(t);
    if (r.log) {
      EXPECT_TRUE(logs.contains(r.log));
    }
    const transport_t *found = transport_get_by_name("trebuchet");
    ASSERT_TRUE(found);
    EXPECT_STREQ(fmt_addrport(&found->addr, found->port), r.registered_at);
    EXPECT_FALSE(found->marked_for_removal);
    // Configuration lines take the same rules, and free what they refuse.
    EXPECT_EQ(transport_add_from_config(&a, port, "trebuchet", PROXY_TYPE_SOCKS5),
              r.expect < 0 ? -1 : 0);
  }
  // A sweep removes only what the reload did not name again.
  mark_transport_list();
  sweep_transport_list();
  EXPECT_EQ(transport_get_by_name("trebuchet"), nullptr);
}

TEST_F(Transports, StatusLinesByState)
{
  constexpr pt_proto_state L = PT_PROTO_LAUNCHED, A = PT_PROTO_ACCEPTING_METHODS,
                           C = PT_PROTO_CONFIGURED, B = PT_PROTO_BROKEN,
                           F = PT_PROTO_FAILED_LAUNCH;
  struct Row {
    pt_proto_state from;
    const char *line;
    pt_proto_state to;
    const char *log;  // null: none checked
  } rows[] = {
      {L, "VERSION 1", A, nullptr},
      {L, "VERSION 2", B,
       "Managed proxy tried to negotiate on version '\"2\"'. We only support version '1'"},
      {L, "VERSION", B, "Managed proxy sent us malformed VERSION line."},
      {A, "VERSION 1", B,
       "Managed proxy at '/usr/bin/fakept' failed the configuration protocol and will be "
       "destroyed."},
      {L, "VERSION-ERROR no-version", B,
       "Managed proxy could not pick a configuration protocol version."},
      {L, "ENV-ERROR bad thing", B,
       "Managed proxy couldn't understand the pluggable transport environment variables. "
       "(\"bad thing\")"},
      {L, "ENV-ERROR", B, "Managed proxy sent us an ENV-ERROR without an error message."},
      {A, "CMETHOD trebuchet socks5 127.0.0.1:19999", A,
       "Transport trebuchet at 127.0.0.1:19999 with SOCKS 3. Attached to managed proxy."},
      {A, "CMETHOD trebuchet socks4 127.0.0.1:19999", A, "with SOCKS 2."},
      {A, "CMETHOD trebuchet socks6 127.0.0.1:19999", B,
       "Client managed proxy sent us a proxy protocol we don't recognize. (\"socks6\")"},
      {A, "CMETHOD trebuchet socks5 127.0.0.1:0", B,
       "Error parsing transport address '\"127.0.0.1:0\"'"},
      {A, "CMETHOD trebuchet socks5 127.0.0.1", B,
       "Transport address '\"127.0.0.1\"' has no port."},
      {A, "CMETHOD trebuchet socks5 nowhere.example:5", B,
       "Error parsing transport address '\"nowhere.example\"'"},
      {A, "CMETHOD 9lives socks5 127.0.0.1:5", B, "Transport name is not a C identifier"},
      {A, "CMETHOD trebuchet socks5", B,
       "Managed proxy sent us a CMETHOD line with too few arguments."},
      {A, "CMETHODX trebuchet socks5 127.0.0.1:5", B,
       "Managed proxy sent us a CMETHOD line with too few arguments."},
      {A, "CMETHOD-ERROR trebuchet broken", B,
       "Client managed proxy encountered a method error. (\"trebuchet broken\")"},
      {A, "SMETHOD-ERROR", B, "Managed proxy sent us an SMETHOD-ERROR without an error message."},
      {A, "CMETHODS DONE", C, "Client managed proxy '/usr/bin/fakept' configuration completed!"},
      {L, "CMETHODS DONE", B, nullptr},
      {A, "PROXY DONE", A, "Unknown line received by managed proxy (\"PROXY DONE\")."},
      {A, "PROXY-ERROR refused", B,
       "Managed proxy failed to configure the pluggable transport's outgoing proxy. "
       "(\"refused\")"},
      {L, "ERR: Failed to spawn background process - code 9/2", F,
       "Could not launch managed proxy executable at '/usr/bin/fakept' ('No such file or "
       "directory')."},
      {L, "ERR: Failed to spawn background process - code ?", F,
       "Could not launch managed proxy executable at '/usr/bin/fakept'."},
      // Once running, the child's own text is no spawn report.
      {A, "ERR: Failed to spawn background process - code 9/2", B, nullptr},
      {A, "LOG hello\x1b[2J", A, "Unknown line received by managed proxy (\"LOG hello\\033[2J\")."},
      {A, "CMETHOD trebuchet\x01 socks5 127.0.0.1:5", B,
       "Transport name is not a C identifier (\"trebuchet\\001\")."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    managed_proxy_t *mp = proxy(r.from);
    LogCapture logs;
    handle_proxy_line(r.line, mp);
    EXPECT_EQ(mp->conf_state, r.to);
    if (r.log) {
      EXPECT_TRUE(logs.contains(r.log));
    }
    managed_proxy_destroy(mp, 0);
    pt_free_all();
  }
}

TEST_F(Transports, MethodLinesRecordTheirTransports)
{
  managed_proxy_t *client = proxy(PT_PROTO_ACCEPTING_METHODS);
  handle_proxy_line("CMETHOD trebuchet socks5 127.0.0.1:19999", client);
  ASSERT_EQ(smartlist_len(client->transports), 1);
  auto *t = static_cast<transport_t *>(smartlist_get(client->transports, 0));
  EXPECT_STREQ(t->name, "trebuchet");
  EXPECT_EQ(t->socks_version, PROXY_TYPE_SOCKS5);
  EXPECT_STREQ(fmt_addrport(&t->addr, t->port), "127.0.0.1:19999");

  managed_proxy_t *server = proxy(PT_PROTO_ACCEPTING_METHODS, 1);
  handle_proxy_line("SMETHOD trebuchet 0.0.0.0:443 ARGS:key=value", server);
  handle_proxy_line("SMETHOD catapult [::1]:444 OPTIONS:x more words", server);
  ASSERT_EQ(smartlist_len(server->transports), 2);
  t = static_cast<transport_t *>(smartlist_get(server->transports, 0));
  EXPECT_EQ(t->socks_version, 0);
  EXPECT_STREQ(t->extra_info_args, "key=value");
  t = static_cast<transport_t *>(smartlist_get(server->transports, 1));
  EXPECT_EQ(t->extra_info_args, nullptr);

  // Not yet registered: no extra-info lines.
  EXPECT_EQ(pt_get_extra_info_descriptor_string(), nullptr);
  handle_proxy_line("SMETHODS DONE", server);
  server->conf_state = PT_PROTO_COMPLETED;
  char *lines = pt_get_extra_info_descriptor_string();
  EXPECT_STREQ(lines, "transport trebuchet 192.0.2.7:443 key=value\ntransport catapult [::1]:444\n");
  zub_free(lines);
  smartlist_t *ports = get_transport_proxy_ports();
  EXPECT_EQ(strings_of(ports), (std::vector<std::string>{"443:443", "444:444"}));
  smartlist_free_strings(ports);
}

TEST_F(Transports, LinesSplitAcrossReadsAreWhole)
{
  const std::string output =
      "VERSION 1\r\nCMETHOD trebuchet socks5 127.0.0.1:19999\n\nCMETHOD catapult socks4 "
      "127.0.0.1:20000\n" +
      std::string("LOG ") + std::string(500, 'x') + "\nCMETHODS DONE\nVERSION 1\n";
  for (size_t step : {size_t(1), size_t(3), size_t(399), output.size()}) {
    SCOPED_TRACE(step);
    managed_proxy_t *mp = proxy(PT_PROTO_LAUNCHED);
    for (size_t at = 0; at < output.size(); at += step)
      EXPECT_EQ(managed_proxy_take_output(mp, output.data() + at,
                                          std::min(step, output.size() - at)),
                0);
    // Configured: the line after DONE is left for later.
    EXPECT_EQ(mp->conf_state, PT_PROTO_CONFIGURED);
    EXPECT_EQ(smartlist_len(mp->transports), 2);
    managed_proxy_destroy(mp, 0);
    pt_free_all();
  }
  // A line that never ends breaks the proxy instead of filling memory.
  managed_proxy_t *mp = proxy(PT_PROTO_LAUNCHED);
  const std::string endless(20000, 'y');
  EXPECT_EQ(managed_proxy_take_output(mp, endless.data(), endless.size()), -1);
  EXPECT_EQ(mp->conf_state, PT_PROTO_BROKEN);
}

TEST_F(Transports, EnvironmentPerRole)
{
  struct Row {
    const char *name;
    int is_server;
    std::string options;
    std::vector<std::string> transports;
    std::vector<std::string> expect;  // after the state location
  } rows[] = {
      {"client", 0, "", {"trebuchet", "catapult"},
       {"ZUB_PT_MANAGED_TRANSPORT_VER=1", "ZUB_PT_CLIENT_TRANSPORTS=trebuchet,catapult"}},
      {"client with an outgoing proxy", 0, "Socks5Proxy", {"trebuchet"},
       {"ZUB_PT_MANAGED_TRANSPORT_VER=1", "ZUB_PT_CLIENT_TRANSPORTS=trebuchet",
        "ZUB_PT_PROXY=socks5://u:p@127.0.0.1:1080"}},
      {"server", 1, "", {"trebuchet", "catapult"},
       {"ZUB_PT_MANAGED_TRANSPORT_VER=1", "ZUB_PT_SERVER_TRANSPORTS=trebuchet,catapult",
        "ZUB_PT_ORPORT=127.0.0.1:9001",
        "ZUB_PT_SERVER_BINDADDR=trebuchet-127.0.0.1:4430,catapult-127.0.0.1:4431",
        "ZUB_PT_SERVER_TRANSPORT_OPTIONS=trebuchet:key=a\\:b\\;c\\\\d;trebuchet:plain=1",
        "ZUB_PT_EXTENDED_SERVER_PORT=", "ZUB_PT_EXIT_ON_STDIN_CLOSE=1"}},
      {"server with an outgoing proxy and an extended port", 1, "Socks5Proxy\nExtORPort 9002",
       {"catapult"},
       {"ZUB_PT_MANAGED_TRANSPORT_VER=1", "ZUB_PT_SERVER_TRANSPORTS=catapult",
        "ZUB_PT_ORPORT=127.0.0.1:9001", "ZUB_PT_SERVER_BINDADDR=catapult-127.0.0.1:4431",
        "ZUB_PT_EXTENDED_SERVER_PORT=127.0.0.1:9002",
        "ZUB_PT_AUTH_COOKIE_FILE=/data/extended_orport_auth_cookie",
        "ZUB_PT_EXIT_ON_STDIN_CLOSE=1"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const bool outgoing = r.options.rfind("Socks5Proxy", 0) == 0;
    use_options(outgoing ? r.options.substr(strlen("Socks5Proxy")) : r.options);
    if (outgoing)
      use_outgoing_proxy(&or_options_t::Socks5Proxy, "127.0.0.1", "u", "p");
    managed_proxy_t *mp = proxy(PT_PROTO_INFANT, r.is_server, r.transports);
    smartlist_t *vars = managed_proxy_pt_environment(mp);
    std::vector<std::string> expect = r.expect;
    expect.insert(expect.begin(), "ZUB_PT_STATE_LOCATION=" + dir_.root() + "/pt_state/");
    EXPECT_EQ(strings_of(vars), expect);
    smartlist_free_strings(vars);
    // A server proxy keeps no outgoing proxy it would be ended for.
    EXPECT_EQ(mp->proxy_uri != nullptr, !r.is_server && outgoing);
    pt_free_all();
  }
}

TEST_F(Transports, OutgoingProxyUris)
{
  struct Row {
    char *or_options_t::*option;
    const char *addr;
    const char *user, *pass;  // HTTPS: the authenticator in `user`
    const char *uri;
  } rows[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {&or_options_t::Socks4Proxy, "127.0.0.1", nullptr, nullptr, "socks4a://127.0.0.1:1080"},
      {&or_options_t::Socks5Proxy, "::1", nullptr, nullptr, "socks5://[::1]:1080"},
      {&or_options_t::Socks5Proxy, "127.0.0.1", "a", "b", "socks5://a:b@127.0.0.1:1080"},
      {&or_options_t::HTTPSProxy, "127.0.0.1", nullptr, nullptr, "http://127.0.0.1:1080"},
      {&or_options_t::HTTPSProxy, "127.0.0.1", "u:p", nullptr, "http://u:p@127.0.0.1:1080"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.uri ? r.uri : "none");
    use_options("");
    use_outgoing_proxy(r.option, r.addr, r.user, r.pass);
    char *uri = get_pt_proxy_uri();
    if (r.uri) {
      EXPECT_STREQ(uri, r.uri);
    } else {
      EXPECT_EQ(uri, nullptr);
    }
    zub_free(uri);
  }
}

TEST_F(Transports, SocksArgumentEscapes)
{
  struct Row {
    const char *in, *chars, *out;
  } rows[] = {
      {"", ";\\", ""},
      {"a=1", ";\\", "a=1"},
      {"b=2;3", ";\\", "b=2\\;3"},
      {"x\\y:z;", ":;\\", "x\\\\y\\:z\\;"},
  };
  for (const Row &r : rows) {
    char *got = zub_escape_str_for_pt_args(r.in, r.chars);
    EXPECT_STREQ(got, r.out) << r.in;
    zub_free(got);
  }
  smartlist_t *args = names({"a=1", "b=2;3"});
  char *joined = pt_stringify_socks_args(args);
  EXPECT_STREQ(joined, "a=1;b=2\\;3");
  zub_free(joined);
  smartlist_free_strings(args);
}

TEST_F(Transports, ARealProxyIsLaunchedConfiguredAndKeptOverReloads)
{
  const std::string env_file = dir_.path("env");
  const std::vector<std::string> argv =
      sh("env | grep ^ZUB_PT_ | sort > " + env_file +
         "; printf 'VERSION 1\\nCMETHOD trebuchet socks5 127.0.0.1:19999\\n'; printf 'CMETHOD "
         "catapult socks4 127.0.0.1:20000\\nCMETHODS DONE\\n'");
  LogCapture logs;
  reload({{0, argv, {"trebuchet", "catapult"}}});
  configure_until_done();
  managed_proxy_t *mp = only_proxy();
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->conf_state, PT_PROTO_COMPLETED);
  EXPECT_TRUE(logs.contains("Successfully registered transport trebuchet"));
  const transport_t *t = transport_get_by_name("catapult");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->socks_version, PROXY_TYPE_SOCKS4);
  EXPECT_EQ(descriptor_marks, 1);
  std::ifstream env(env_file);
  std::stringstream got;
  got << env.rdbuf();
  EXPECT_EQ(got.str(), "ZUB_PT_CLIENT_TRANSPORTS=trebuchet,catapult\nZUB_PT_MANAGED_TRANSPORT_VER=1\n"
                       "ZUB_PT_STATE_LOCATION=" + dir_.root() + "/pt_state/\n");
  const int pid = mp->pid;

  // The same line again: the same process.
  reload({{0, argv, {"trebuchet", "catapult"}}});
  EXPECT_TRUE(logs.contains("after HUP: not restarting."));
  ASSERT_EQ(only_proxy(), mp);
  EXPECT_EQ(mp->pid, pid);
  EXPECT_TRUE(transport_get_by_name("trebuchet"));

  // One more transport: started again, and it reports only two.
  reload({{0, argv, {"trebuchet", "catapult", "mangonel"}}});
  EXPECT_TRUE(logs.contains("Preparing managed proxy '/bin/sh' for restart."));
  configure_until_done();
  mp = only_proxy();
  ASSERT_TRUE(mp);
  EXPECT_NE(mp->pid, pid);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);  // ended by a signal, not by itself
  EXPECT_TRUE(WIFSIGNALED(status));

  // No line names it any more: ended.
  const int last_pid = mp->pid;
  reload({});
  EXPECT_EQ(pt_n_kickstarted_proxies(), 0);
  EXPECT_EQ(transport_get_by_name("trebuchet"), nullptr);
  EXPECT_EQ(waitpid(last_pid, &status, 0), last_pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(Transports, ProxiesThatFailEndAlone)
{
  struct Row {
    const char *name;
    std::vector<std::string> argv;
    const char *log;
  } rows[] = {
      {"missing program", {"/nonexistent/fakept"},
       "Could not launch managed proxy executable at '/nonexistent/fakept' ('No such file or "
       "directory')."},
      {"exits before its version", {"/bin/sh", "-c", "exit 0"},
       "The communication stream of managed proxy '/bin/sh' is 'closed'."},
      {"bad method", sh("printf 'VERSION 1\\nCMETHOD trebuchet socks9 127.0.0.1:1\\n'"),
       "Managed proxy at '/bin/sh' failed the configuration protocol and will be destroyed."},
      {"spawn error after its version",
       sh("printf 'VERSION 1\\nERR: Failed to spawn background process - code 9/2\\n'"),
       "Managed proxy at '/bin/sh' failed the configuration protocol and will be destroyed."},
      {"garbage, then a good configuration",
       sh("printf '\\033]0;x\\007\\001\\nVERSION 1\\nCMETHOD trebuchet socks5 "
          "127.0.0.1:5\\nCMETHODS DONE\\n'"),
       "Unknown line received by managed proxy (\"\\033]0;x\\007\\001\")."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    reload({{0, r.argv, {"trebuchet"}}});
    configure_until_done();
    EXPECT_TRUE(logs.contains(r.log));
    const bool configured = std::string(r.name).find("good") != std::string::npos;
    EXPECT_EQ(pt_n_kickstarted_proxies(), configured ? 1 : 0);
    pt_free_all();
  }
}

TEST_F(Transports, AServerProxyRegistersInTheStateFile)
{
  LogCapture logs;
  reload({{1, sh("printf 'VERSION 1\\nSMETHOD trebuchet 127.0.0.1:4430 ARGS:a=1\\nSMETHODS DONE\\n'"),
           {"trebuchet"}}});
  configure_until_done();
  EXPECT_EQ(saved_to_state, (std::vector<std::string>{"trebuchet 127.0.0.1:4430"}));
  EXPECT_TRUE(logs.contains("Registered server transport 'trebuchet' at '127.0.0.1:4430'"));
  // Server transports are not for this process's own links.
  EXPECT_EQ(transport_get_by_name("trebuchet"), nullptr);
  char *lines = pt_get_extra_info_descriptor_string();
  EXPECT_STREQ(lines, "transport trebuchet 127.0.0.1:4430 a=1\n");
  zub_free(lines);
}

TEST_F(Transports, AnOutgoingProxyMustBeConfirmedByClientsOnly)
{
  struct Row {
    int is_server;
    const char *confirm;
    int kept;
  } rows[] = {
      {0, "", 0},
      {0, "PROXY DONE\\n", 1},
      {1, "", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.is_server << r.confirm);
    use_options("");
    use_outgoing_proxy(&or_options_t::Socks5Proxy, "127.0.0.1", nullptr, nullptr);
    LogCapture logs;
    const std::string methods = r.is_server ? "SMETHOD trebuchet 127.0.0.1:4430\\nSMETHODS DONE"
                                            : "CMETHOD trebuchet socks5 127.0.0.1:5\\nCMETHODS DONE";
    reload({{r.is_server, sh(std::string("printf 'VERSION 1\\n") + r.confirm + methods + "\\n'"),
             {"trebuchet"}}});
    configure_until_done();
    EXPECT_EQ(pt_n_kickstarted_proxies(), r.kept);
    EXPECT_EQ(logs.contains("did not configure the specified outgoing proxy and will be terminated."),
              !r.kept);
    pt_free_all();
  }
}
