// Managed proxies: child processes started with the ZUB_PT_* environment
// and configured through the status lines they print.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/periodic.h"
#include "core/mainloop/connection_proxy.h"
#include "feature/client/transports.h"
#include "feature/client/transports_internal.h"
#include "feature/control/control_events.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/process/process.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

smartlist_t *managed_proxy_list = nullptr;
int unconfigured_proxies_n = 0;
bool check_if_restarts_needed = false;

// No status line is anywhere near this long; a proxy that never ends its
// line is not speaking the protocol.
constexpr size_t MAX_PROXY_LINE_LEN = 16384;

// Runs fn over every proxy, on a copy of the list: fn may destroy them.
template <class F>
void for_each_proxy(F fn)
{
  if (!managed_proxy_list)
    return;
  smartlist_t *copy = smartlist_new();
  smartlist_add_all(copy, managed_proxy_list);
  for (managed_proxy_t *mp : smartlist_range<managed_proxy_t>(copy))
    fn(mp);
  smartlist_free(copy);
}

void assert_unconfigured_count_ok(void)
{
  int n_completed = 0;
  const int n = managed_proxy_list ? smartlist_len(managed_proxy_list) : 0;
  if (managed_proxy_list)
    SMARTLIST_FOREACH(managed_proxy_list, const managed_proxy_t *, mp,
                      n_completed += mp->conf_state == PT_PROTO_COMPLETED);
  zub_require(n_completed + unconfigured_proxies_n == n);
}

const char *proxy_name(const managed_proxy_t *mp)
{
  return mp->argv[0];
}

void free_execve_args(char **argv)
{
  for (char **a = argv; *a; ++a)
    zub_free(*a);
  zub_free(argv);
}

bool argv_equal(char **a, char **b)
{
  for (; *a && *b; ++a, ++b)
    if (strcmp(*a, *b))
      return false;
  return !*a && !*b;
}

managed_proxy_t *get_managed_proxy_by_argv_and_type(char **argv, int is_server)
{
  if (!managed_proxy_list)
    return nullptr;
  SMARTLIST_FOREACH(managed_proxy_list, managed_proxy_t *, mp,
                    if (mp->is_server == is_server && argv_equal(mp->argv, argv)) return mp);
  return nullptr;
}

void add_transport_to_proxy(const char *name, managed_proxy_t *mp)
{
  if (!smartlist_contains_string(mp->transports_to_launch, name))
    smartlist_add_strdup(mp->transports_to_launch, name);
}

void free_reported_transports(managed_proxy_t *mp)
{
  SMARTLIST_FOREACH(mp->transports, transport_t *, t, transport_free(t));
  smartlist_clear(mp->transports);
}

// Only a client proxy is given the outgoing proxy; a server proxy that
// kept one would be ended for never confirming it.
char *outgoing_proxy_for(int is_server)
{
  return is_server ? nullptr : get_pt_proxy_uri();
}

bool proxy_configuration_finished(const managed_proxy_t *mp)
{
  return mp->conf_state == PT_PROTO_CONFIGURED || mp->conf_state == PT_PROTO_BROKEN ||
         mp->conf_state == PT_PROTO_FAILED_LAUNCH;
}

bool proxy_needs_restart(const managed_proxy_t *mp)
{
  char *uri = outgoing_proxy_for(mp->is_server);
  const bool same_uri = (!uri && !mp->proxy_uri) || (uri && mp->proxy_uri && !strcmp(uri, mp->proxy_uri));
  zub_free(uri);
  if (!same_uri)
    return true;
  if (smartlist_len(mp->transports) != smartlist_len(mp->transports_to_launch))
    return true;
  SMARTLIST_FOREACH(mp->transports, const transport_t *, t,
                    if (!smartlist_contains_string(mp->transports_to_launch, t->name)) return true);
  return false;
}

void proxy_prepare_for_restart(managed_proxy_t *mp)
{
  zub_require(mp->conf_state == PT_PROTO_COMPLETED);
  zub_process_handle_destroy(mp->process_handle, 1);
  mp->process_handle = nullptr;
  mp->pid = 0;
  mp->unfinished_line.clear();
  SMARTLIST_FOREACH(mp->transports, const transport_t *, t, {
    if (transport_t *registered = transport_get_by_name(t->name))
      registered->marked_for_removal = 1;
  });
  sweep_transport_list();
  free_reported_transports(mp);
  zub_free(mp->proxy_uri);
  mp->proxy_uri = outgoing_proxy_for(mp->is_server);
  mp->proxy_supported = 0;
  mp->conf_state = PT_PROTO_INFANT;
  ++unconfigured_proxies_n;
}

void launch_managed_proxy(managed_proxy_t *mp)
{
  smartlist_t *env_vars = get_current_process_environment_variables();
  smartlist_t *pt_vars = managed_proxy_pt_environment(mp);
  // The variables move into the environment list, which frees them.
  SMARTLIST_FOREACH(pt_vars, const char *, v,
                    set_environment_variable_in_smartlist(env_vars, v, zub_free_, 1));
  smartlist_free(pt_vars);
  process_environment_t *env = process_environment_make(env_vars);
  const int status = zub_spawn_background(mp->argv[0], const_cast<const char **>(mp->argv), env,
                                          &mp->process_handle);
  process_environment_free(env);
  smartlist_free_strings(env_vars);
  if (status == PROCESS_STATUS_ERROR) {
    log_warn(LD_GENERAL, "Managed proxy at '%s' failed at launch.", proxy_name(mp));
    mp->conf_state = PT_PROTO_FAILED_LAUNCH;
    return;
  }
  mp->pid = zub_process_get_pid(mp->process_handle);
  log_info(LD_CONFIG, "Managed proxy at '%s' has spawned with PID '%d'.", proxy_name(mp), mp->pid);
  mp->conf_state = PT_PROTO_LAUNCHED;
}

void protocol_failure(managed_proxy_t *mp)
{
  mp->conf_state = PT_PROTO_BROKEN;
  log_warn(LD_CONFIG, "Managed proxy at '%s' failed the configuration protocol and will be destroyed.",
           proxy_name(mp));
}

// The message of an error line, after the keyword and one space; empty
// (with a notice) when the line has none.
std::string error_message(const char *line, const char *keyword)
{
  const size_t at = strlen(keyword) + 1;
  if (strlen(line) < at + 1) {
    log_notice(LD_CONFIG, "Managed proxy sent us an %s without an error message.", keyword);
    return std::string();
  }
  return escaped(line + at);
}

void parse_version(const char *line, managed_proxy_t *mp)
{
  if (strlen(line) < 9) {
    log_warn(LD_CONFIG, "Managed proxy sent us malformed %s line.", "VERSION");
    protocol_failure(mp);
    return;
  }
  if (strcmp(line + 8, "1")) {
    log_warn(LD_CONFIG, "Managed proxy tried to negotiate on version '%s'. We only support version '1'",
             escaped(line + 8));
    protocol_failure(mp);
    return;
  }
  mp->conf_protocol = 1;
  mp->conf_state = PT_PROTO_ACCEPTING_METHODS;
}

// A CMETHOD or SMETHOD line: 0 with the transport added, or -1.
int parse_method_line_helper(const char *line, managed_proxy_t *mp, bool is_smethod)
{
  const char *keyword = is_smethod ? "SMETHOD" : "CMETHOD";
  const int min_items = is_smethod ? 3 : 4;
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, line, nullptr, SPLIT_SKIP_EMPTY, -1);
  int r = -1;
  char *address = nullptr;
  int socks_ver = 0;
  const char *args = nullptr;
  zub_addr_t addr;
  uint16_t port = 0;
  const char *name;
  const char *addrport;
  if (smartlist_len(items) < min_items ||
      strcmp(static_cast<const char *>(smartlist_get(items, 0)), keyword)) {
    log_warn(LD_CONFIG, "Managed proxy sent us a %s line with too few arguments.", keyword);
    goto done;
  }
  name = static_cast<const char *>(smartlist_get(items, 1));
  if (!string_is_C_identifier(name)) {
    log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", escaped(name));
    goto done;
  }
  if (!is_smethod) {
    const char *type = static_cast<const char *>(smartlist_get(items, 2));
    if (!strcmp(type, "socks4")) {
      socks_ver = PROXY_TYPE_SOCKS4;
    } else if (!strcmp(type, "socks5")) {
      socks_ver = PROXY_TYPE_SOCKS5;
    } else {
      log_warn(LD_CONFIG, "Client managed proxy sent us a proxy protocol we don't recognize. (%s)",
               escaped(type));
      goto done;
    }
  }
  addrport = static_cast<const char *>(smartlist_get(items, is_smethod ? 2 : 3));
  if (zub_addr_port_split(LOG_INFO, addrport, &address, &port) < 0) {
    log_warn(LD_CONFIG, "Error parsing transport address '%s'", escaped(addrport));
    goto done;
  }
  if (!port) {
    log_warn(LD_CONFIG, "Transport address '%s' has no port.", escaped(addrport));
    goto done;
  }
  if (zub_addr_parse(&addr, address) < 0) {
    log_warn(LD_CONFIG, "Error parsing transport address '%s'", escaped(address));
    goto done;
  }
  if (is_smethod && smartlist_len(items) > 3) {
    const char *options_string = static_cast<const char *>(smartlist_get(items, 3));
    log_debug(LD_CONFIG, "Got options_string: %s", escaped(options_string));
    if (!strcmpstart(options_string, "ARGS:")) {
      args = options_string + strlen("ARGS:");
      log_debug(LD_CONFIG, "Got ARGS: %s", escaped(args));
    }
  }
  smartlist_add(mp->transports, transport_new(&addr, port, name, socks_ver, args));
  if (is_smethod)
    log_info(LD_CONFIG, "Server transport %s at %s:%d.", name, address, int(port));
  else
    log_info(LD_CONFIG, "Transport %s at %s:%d with SOCKS %d. Attached to managed proxy.", name,
             address, int(port), socks_ver);
  r = 0;
done:
  zub_free(address);
  smartlist_free_strings(items);
  return r;
}

void handle_methods_done(const managed_proxy_t *mp)
{
  if (!smartlist_len(mp->transports))
    log_notice(LD_GENERAL,
               "Managed proxy '%s' was spawned successfully, but it didn't launch any pluggable "
               "transport listeners!",
               proxy_name(mp));
  log_info(LD_CONFIG, "%s managed proxy '%s' configuration completed!",
           mp->is_server ? "Server" : "Client", proxy_name(mp));
}

void register_proxy(const managed_proxy_t *mp)
{
  transports_hooks_t *hooks = transports_hooks();
  SMARTLIST_FOREACH_BEGIN (mp->transports, const transport_t *, t) {
    if (mp->is_server) {
      hooks->save_transport_to_state(t->name, &t->addr, t->port);
      log_notice(LD_GENERAL, "Registered server transport '%s' at '%s'", t->name,
                 fmt_addrport(&t->addr, t->port));
      control_event_transport_launched("server", t->name, &t->addr, t->port);
      continue;
    }
    transport_t *copy = transport_new(&t->addr, t->port, t->name, t->socks_version, nullptr);
    const int r = transport_add(copy);
    if (r < 0) {
      log_notice(LD_GENERAL, "Could not add transport %s. Skipping.", t->name);
      transport_free(copy);
      continue;
    }
    log_info(LD_GENERAL, "Successfully registered transport %s", t->name);
    control_event_transport_launched("client", t->name, &t->addr, t->port);
    if (r == 1)
      transport_free(copy);
  } SMARTLIST_FOREACH_END(t);
}

// Acts on a proxy that has finished configuring; `counted` says whether it
// was among the unconfigured ones.
void handle_finished_proxy(managed_proxy_t *mp, bool counted)
{
  switch (mp->conf_state) {
    case PT_PROTO_BROKEN:
    case PT_PROTO_FAILED_LAUNCH:
      // A child that printed the spawn error may still be about to exit.
      managed_proxy_destroy(mp, 1);
      break;
    case PT_PROTO_CONFIGURED:
      if (mp->proxy_uri && !mp->proxy_supported) {
        log_warn(LD_CONFIG,
                 "Managed proxy '%s' did not configure the specified outgoing proxy and will be "
                 "terminated.",
                 proxy_name(mp));
        managed_proxy_destroy(mp, 1);
        break;
      }
      register_proxy(mp);
      mp->conf_state = PT_PROTO_COMPLETED;
      break;
    default:
      log_warn(LD_CONFIG, "Unexpected state '%d' of managed proxy '%s'.", int(mp->conf_state),
               proxy_name(mp));
      zub_require_unreached();
  }
  if (counted)
    --unconfigured_proxies_n;
}

// Reads what the proxy printed; 1 when it has finished configuring.
bool configure_proxy(managed_proxy_t *mp)
{
  if (mp->conf_state == PT_PROTO_INFANT) {
    launch_managed_proxy(mp);
    return proxy_configuration_finished(mp);
  }
  zub_require(mp->process_handle);
  const int fd = zub_process_get_stdout_pipe(mp->process_handle);
  enum stream_status status = IO_STREAM_EAGAIN;
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, size_t(n));
      continue;
    }
    if (n == 0)
      status = IO_STREAM_CLOSED;
    else if (errno == EINTR)
      continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
      status = IO_STREAM_TERM;
    break;
  }
  const bool had_line = got.find('\n') != std::string::npos;
  if (!got.empty() && managed_proxy_take_output(mp, got.data(), got.size()) < 0)
    return true;
  if (!had_line && status != IO_STREAM_EAGAIN && !proxy_configuration_finished(mp)) {
    log_warn(LD_GENERAL,
             "The communication stream of managed proxy '%s' is '%s'. Most probably the managed "
             "proxy stopped running. This might be a bug of the managed proxy, a bug of Zub, or "
             "a misconfiguration. Please enable logging on your managed proxy and check the logs "
             "for errors.",
             proxy_name(mp), stream_status_to_string(status));
    mp->conf_state = PT_PROTO_BROKEN;
  }
  return proxy_configuration_finished(mp);
}

int check_pt_proxies_callback(time_t, const or_options_t *options)
{
  if (!options->DisableNetwork && pt_proxies_configuration_pending())
    pt_configure_remaining_proxies();
  return 1;
}

}  // namespace

const periodic_event_item_t check_pt_proxies_periodic_event =
    PERIODIC_EVENT(check_pt_proxies, PERIODIC_EVENT_ROLE_ALL, 0);

smartlist_t *managed_proxy_list_for_test(void)
{
  return managed_proxy_list;
}

int pt_n_kickstarted_proxies(void)
{
  return managed_proxy_list ? smartlist_len(managed_proxy_list) : 0;
}

managed_proxy_t *managed_proxy_create(const smartlist_t *with_transport_list, char **proxy_argv,
                                      int is_server)
{
  auto *mp = new managed_proxy_t{};
  mp->conf_state = PT_PROTO_INFANT;
  mp->is_server = is_server;
  mp->argv = proxy_argv;
  mp->transports = smartlist_new();
  mp->proxy_uri = outgoing_proxy_for(is_server);
  mp->transports_to_launch = smartlist_new();
  for (const char *name : smartlist_range<const char>(with_transport_list))
    add_transport_to_proxy(name, mp);
  if (!managed_proxy_list)
    managed_proxy_list = smartlist_new();
  smartlist_add(managed_proxy_list, mp);
  ++unconfigured_proxies_n;
  assert_unconfigured_count_ok();
  return mp;
}

void managed_proxy_destroy(managed_proxy_t *mp, int also_terminate)
{
  free_reported_transports(mp);
  smartlist_free(mp->transports);
  smartlist_free_strings(mp->transports_to_launch);
  if (managed_proxy_list)
    smartlist_remove(managed_proxy_list, mp);
  free_execve_args(mp->argv);
  zub_free(mp->proxy_uri);
  zub_process_handle_destroy(mp->process_handle, also_terminate);
  delete mp;
}

void handle_proxy_line(const char *line, managed_proxy_t *mp)
{
  log_info(LD_GENERAL, "Got a line from managed proxy '%s': (%s)", proxy_name(mp), escaped(line));
  const auto in_state = [&](pt_proto_state want) {
    if (mp->conf_state == want)
      return true;
    protocol_failure(mp);
    return false;
  };
  if (!strcmpstart(line, "ENV-ERROR")) {
    if (in_state(PT_PROTO_LAUNCHED)) {
      log_warn(LD_CONFIG,
               "Managed proxy couldn't understand the pluggable transport environment "
               "variables. (%s)",
               error_message(line, "ENV-ERROR").c_str());
      protocol_failure(mp);
    }
  } else if (!strcmpstart(line, "VERSION-ERROR no-version")) {
    if (in_state(PT_PROTO_LAUNCHED)) {
      log_warn(LD_CONFIG, "Managed proxy could not pick a configuration protocol version.");
      protocol_failure(mp);
    }
  } else if (!strcmpstart(line, "VERSION")) {
    if (in_state(PT_PROTO_LAUNCHED))
      parse_version(line, mp);
  } else if (!strcmpstart(line, "CMETHODS DONE") || !strcmpstart(line, "SMETHODS DONE")) {
    if (in_state(PT_PROTO_ACCEPTING_METHODS)) {
      handle_methods_done(mp);
      mp->conf_state = PT_PROTO_CONFIGURED;
    }
  } else if (!strcmpstart(line, "CMETHOD-ERROR") || !strcmpstart(line, "SMETHOD-ERROR")) {
    if (in_state(PT_PROTO_ACCEPTING_METHODS)) {
      const bool server = line[0] == 'S';
      const std::string msg = error_message(line, server ? "SMETHOD-ERROR" : "CMETHOD-ERROR");
      log_warn(LD_CONFIG, "%s managed proxy encountered a method error. (%s)",
               server ? "Server" : "Client", msg.c_str());
      protocol_failure(mp);
    }
  } else if (!strcmpstart(line, "CMETHOD") || !strcmpstart(line, "SMETHOD")) {
    if (in_state(PT_PROTO_ACCEPTING_METHODS) &&
        parse_method_line_helper(line, mp, line[0] == 'S') < 0)
      protocol_failure(mp);
  } else if (!strcmpstart(line, "PROXY DONE")) {
    if (in_state(PT_PROTO_ACCEPTING_METHODS)) {
      if (mp->proxy_uri)
        mp->proxy_supported = 1;
      else
        log_notice(LD_GENERAL, "Unknown line received by managed proxy (%s).", escaped(line));
    }
  } else if (!strcmpstart(line, "PROXY-ERROR")) {
    if (in_state(PT_PROTO_ACCEPTING_METHODS)) {
      log_warn(LD_CONFIG,
               "Managed proxy failed to configure the pluggable transport's outgoing proxy. (%s)",
               error_message(line, "PROXY-ERROR").c_str());
      protocol_failure(mp);
    }
  } else if (!strcmpstart(line, SPAWN_ERROR_MESSAGE)) {
    // Only the child between fork and exec prints this; later it is a
    // running proxy's own text.
    if (in_state(PT_PROTO_LAUNCHED)) {
      unsigned child_state, saved_errno;
      if (sscanf(line, SPAWN_ERROR_MESSAGE "%x/%x", &child_state, &saved_errno) == 2)
        log_warn(LD_CONFIG, "Could not launch managed proxy executable at '%s' ('%s').",
                 proxy_name(mp), strerror(int(saved_errno)));
      else
        log_warn(LD_CONFIG, "Could not launch managed proxy executable at '%s'.", proxy_name(mp));
      mp->conf_state = PT_PROTO_FAILED_LAUNCH;
    }
  } else {
    log_notice(LD_GENERAL, "Unknown line received by managed proxy (%s).", escaped(line));
  }
}

int managed_proxy_take_output(managed_proxy_t *mp, const char *data, size_t len)
{
  std::string &pending = mp->unfinished_line;
  pending.append(data, len);
  size_t start = 0;
  for (;;) {
    if (proxy_configuration_finished(mp))
      break;
    const size_t end = pending.find('\n', start);
    if (end == std::string::npos)
      break;
    std::string line = pending.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      handle_proxy_line(line.c_str(), mp);
  }
  pending.erase(0, start);
  if (pending.size() > MAX_PROXY_LINE_LEN && !proxy_configuration_finished(mp)) {
    log_warn(LD_CONFIG, "Managed proxy '%s' sent a line of more than %d bytes.", proxy_name(mp),
             int(MAX_PROXY_LINE_LEN));
    protocol_failure(mp);
    return -1;
  }
  return 0;
}

smartlist_t *managed_proxy_pt_environment(const managed_proxy_t *mp)
{
  transports_hooks_t *hooks = transports_hooks();
  const or_options_t *options = get_options();
  smartlist_t *vars = smartlist_new();
  {
    char *state_dir = options_get_datadir_fname(options, "pt_state");
    smartlist_add_asprintf(vars, "ZUB_PT_STATE_LOCATION=%s/", state_dir);
    zub_free(state_dir);
  }
  smartlist_add_strdup(vars, "ZUB_PT_MANAGED_TRANSPORT_VER=1");
  {
    char *names = smartlist_join_strings(mp->transports_to_launch, ",", 0, nullptr);
    smartlist_add_asprintf(vars, "ZUB_PT_%s_TRANSPORTS=%s", mp->is_server ? "SERVER" : "CLIENT",
                           names);
    zub_free(names);
  }
  if (mp->is_server) {
    if (char *orport = hooks->get_first_listener_addrport_string(CONN_TYPE_OR_LISTENER)) {
      smartlist_add_asprintf(vars, "ZUB_PT_ORPORT=%s", orport);
      zub_free(orport);
    }
    smartlist_t *binds = smartlist_new();
    smartlist_t *opts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (mp->transports_to_launch, const char *, name) {
      char *bindaddr = hooks->get_stored_bindaddr_for_server_transport(name);
      smartlist_add_asprintf(binds, "%s-%s", name, bindaddr ? bindaddr : "");
      zub_free(bindaddr);
      if (smartlist_t *options_list = hooks->get_options_for_server_transport(name)) {
        SMARTLIST_FOREACH_BEGIN (options_list, const char *, opt) {
          char *esc = zub_escape_str_for_pt_args(opt, ":;\\");
          smartlist_add_asprintf(opts, "%s:%s", name, esc);
          zub_free(esc);
        } SMARTLIST_FOREACH_END(opt);
        smartlist_free_strings(options_list);
      }
    } SMARTLIST_FOREACH_END(name);
    char *joined = smartlist_join_strings(binds, ",", 0, nullptr);
    smartlist_add_asprintf(vars, "ZUB_PT_SERVER_BINDADDR=%s", joined);
    zub_free(joined);
    if (smartlist_len(opts)) {
      joined = smartlist_join_strings(opts, ";", 0, nullptr);
      smartlist_add_asprintf(vars, "ZUB_PT_SERVER_TRANSPORT_OPTIONS=%s", joined);
      zub_free(joined);
    }
    smartlist_free_strings(binds);
    smartlist_free_strings(opts);
    if (options->ExtORPort_lines) {
      if (char *ext = hooks->get_first_listener_addrport_string(CONN_TYPE_EXT_OR_LISTENER)) {
        smartlist_add_asprintf(vars, "ZUB_PT_EXTENDED_SERVER_PORT=%s", ext);
        zub_free(ext);
      }
      if (char *cookie = hooks->get_ext_or_auth_cookie_file_name()) {
        smartlist_add_asprintf(vars, "ZUB_PT_AUTH_COOKIE_FILE=%s", cookie);
        zub_free(cookie);
      }
    } else {
      smartlist_add_strdup(vars, "ZUB_PT_EXTENDED_SERVER_PORT=");
    }
    smartlist_add_strdup(vars, "ZUB_PT_EXIT_ON_STDIN_CLOSE=1");
  } else if (mp->proxy_uri) {
    smartlist_add_asprintf(vars, "ZUB_PT_PROXY=%s", mp->proxy_uri);
  }
  return vars;
}

void pt_kickstart_proxy(const smartlist_t *with_transport_list, char **proxy_argv, int is_server)
{
  if (!proxy_argv || !proxy_argv[0]) {
    if (proxy_argv)
      free_execve_args(proxy_argv);
    return;
  }
  managed_proxy_t *mp = get_managed_proxy_by_argv_and_type(proxy_argv, is_server);
  if (!mp) {
    managed_proxy_create(with_transport_list, proxy_argv, is_server);
    return;
  }
  if (mp->was_around_before_config_read) {
    if (mp->marked_for_removal) {
      mp->marked_for_removal = 0;
      check_if_restarts_needed = true;
    }
    for (const char *name : smartlist_range<const char>(with_transport_list))
      if (transport_t *t = transport_get_by_name(name))
        t->marked_for_removal = 0;
  }
  for (const char *name : smartlist_range<const char>(with_transport_list))
    add_transport_to_proxy(name, mp);
  free_execve_args(proxy_argv);
}

void pt_prepare_proxy_list_for_config_read(void)
{
  assert_unconfigured_count_ok();
  for_each_proxy([](managed_proxy_t *mp) {
    if (mp->conf_state != PT_PROTO_COMPLETED) {
      managed_proxy_destroy(mp, 1);
      --unconfigured_proxies_n;
      return;
    }
    mp->marked_for_removal = 1;
    mp->was_around_before_config_read = 1;
    SMARTLIST_FOREACH(mp->transports_to_launch, char *, name, zub_free(name));
    smartlist_clear(mp->transports_to_launch);
  });
  zub_require(unconfigured_proxies_n == 0);
}

void sweep_proxy_list(void)
{
  assert_unconfigured_count_ok();
  for_each_proxy([](managed_proxy_t *mp) {
    if (!mp->marked_for_removal)
      return;
    if (mp->conf_state != PT_PROTO_COMPLETED)
      --unconfigured_proxies_n;
    managed_proxy_destroy(mp, 1);
  });
  assert_unconfigured_count_ok();
}

int pt_proxies_configuration_pending(void)
{
  return unconfigured_proxies_n != 0 || check_if_restarts_needed;
}

void pt_configure_remaining_proxies(void)
{
  if (!managed_proxy_list)
    return;
  log_debug(LD_CONFIG, "Configuring remaining managed proxies (%d)!", unconfigured_proxies_n);
  assert_unconfigured_count_ok();
  bool at_least_one_finished = false;
  for_each_proxy([&](managed_proxy_t *mp) {
    zub_require(mp->conf_state != PT_PROTO_BROKEN && mp->conf_state != PT_PROTO_FAILED_LAUNCH);
    if (mp->was_around_before_config_read) {
      mp->was_around_before_config_read = 0;
      if (proxy_needs_restart(mp)) {
        log_info(LD_GENERAL, "Preparing managed proxy '%s' for restart.", proxy_name(mp));
        proxy_prepare_for_restart(mp);
      } else {
        log_info(LD_GENERAL, "Nothing changed for managed proxy '%s' after HUP: not restarting.",
                 proxy_name(mp));
      }
      return;
    }
    if (mp->conf_state == PT_PROTO_CONFIGURED)
      return;
    const bool counted = mp->conf_state != PT_PROTO_COMPLETED;
    if (configure_proxy(mp)) {
      handle_finished_proxy(mp, counted);
      at_least_one_finished = true;
    }
  });
  check_if_restarts_needed = false;
  assert_unconfigured_count_ok();
  if (at_least_one_finished)
    transports_hooks()->mark_my_descriptor_dirty("configured managed proxies");
}

void pt_free_all(void)
{
  pt_free_registry();
  if (managed_proxy_list) {
    while (smartlist_len(managed_proxy_list))
      managed_proxy_destroy(static_cast<managed_proxy_t *>(smartlist_get(managed_proxy_list, 0)), 1);
    smartlist_free(managed_proxy_list);
  }
  unconfigured_proxies_n = 0;
  check_if_restarts_needed = false;
}
