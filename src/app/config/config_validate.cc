// The options validation sequence, and its checks on paths, directories,
// logging and client-side settings.

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/config_validate_internal.h"
#include "app/config/option_lines.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr.h"
#include "app/config/transport_config.h"
#include "feature/control/control_auth.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/osinfo/uname.h"
#include "lib/process/procmon.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

#ifndef ZUB_LOCALSTATEDIR
#define ZUB_LOCALSTATEDIR "/usr/local/var/lib"
#endif

#define ZUB_DOCS_URL "https://zub.example.org/docs/"
#define ZUB_ISSUES_URL "https://zub.example.org/issues/"

namespace {

int config_quiet_level = 0;
options_validate_hooks_t validate_hooks;

#define REJECT(text)               \
  do {                             \
    *msg = zub_strdup(text);       \
    return -1;                     \
  } while (0)

int has_rend_config(const or_options_t *options)
{
  return options->RendConfigLines != nullptr;
}

// The "HiddenServiceDir" values among the onion-service lines, in order.
template <class F>
void for_each_hs_dir(const or_options_t *options, F &&f)
{
  for (const config_line_t *l = options->RendConfigLines; l; l = l->next)
    if (!zub_strcasecmp(l->key, "HiddenServiceDir"))
      f(l->value);
}

// Step 7.
int validate_nickname_and_contact(or_options_t *options, char **msg)
{
  if (options->Nickname) {
    if (!is_legal_nickname(options->Nickname)) {
      *msg = validate_msg("Nickname '%s', nicknames must be between 1 and 19 characters "
                          "inclusive, and must contain only the characters [a-zA-Z0-9].",
                          options->Nickname);
      return -1;
    }
  } else if (server_mode(options)) {
    options->Nickname = zub_strdup("Unnamed");
  }
  if (server_mode(options) && !options->ContactInfo)
    log_notice(LD_CONFIG,
               "Your ContactInfo config option is not set. Please consider setting it, so we "
               "can contact you if your server is misconfigured or something else goes wrong.");
  if (options->ContactInfo &&
      !string_is_utf8(options->ContactInfo, strlen(options->ContactInfo)))
    REJECT("ContactInfo config option must be UTF-8.");
  return 0;
}

// Step 8.
int validate_logs(const or_options_t *old_options, or_options_t *options, int from_setconf,
                  char **msg)
{
  if (!options->Logs && !options->RunAsDaemon && !from_setconf) {
    if (config_quiet_level == 0)
      config_line_append(&options->Logs, "Log", "notice stdout");
    else if (config_quiet_level == 1)
      config_line_append(&options->Logs, "Log", "warn stdout");
  }
  if (options_init_logs(old_options, options, 1) < 0)
    REJECT("Failed to validate Log options. See logs for details.");
  return 0;
}

// Step 10.
void warn_about_ports_and_services(const or_options_t *options, int n_ports)
{
  if (server_mode(options) && has_rend_config(options))
    log_warn(LD_CONFIG,
             "Zub is currently configured as a relay and a hidden service. That's not very "
             "secure: you should probably run your hidden service in a separate Zub process, "
             "at least -- see " ZUB_ISSUES_URL "relay-and-service");
  if (n_ports == 0 && !has_rend_config(options))
    log_warn(LD_CONFIG,
             "SocksPort, TransPort, NATDPort, DNSPort, and ORPort are all undefined, and there "
             "aren't any hidden services configured.  Zub will still run, but probably won't "
             "do anything.");
}

// Step 11.
int validate_proxy_type_and_node_sets(or_options_t *options, char **msg)
{
  options->TransProxyType_parsed = TPT_DEFAULT;
  const char *tpt = options->TransProxyType;
  if (!tpt || !zub_strcasecmp(tpt, "default")) {
    // nothing more
  } else if (!zub_strcasecmp(tpt, "pf-divert")) {
    REJECT("pf-divert is a OpenBSD-specific and OS X/Darwin-specific feature.");
  } else if (!zub_strcasecmp(tpt, "tproxy")) {
    options->TransProxyType_parsed = TPT_TPROXY;
    if (!options->TransPort_set)
      REJECT("Cannot use TransProxyType without any valid TransPort.");
  } else if (!zub_strcasecmp(tpt, "ipfw")) {
    REJECT("ipfw is a FreeBSD-specific and OS X/Darwin-specific feature.");
  } else {
    REJECT("Unrecognized value for TransProxyType");
  }

  if (options->TokenBucketRefillInterval <= 0 || options->TokenBucketRefillInterval > 1000)
    REJECT("TokenBucketRefillInterval must be between 1 and 1000 inclusive.");

  if (options->ExcludeNodes || options->ExcludeExitNodes) {
    routerset_free(options->ExcludeExitNodesUnion_);
    options->ExcludeExitNodesUnion_ = routerset_new();
    routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeNodes);
    routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeExitNodes);
  }

  if (options->NodeFamilies) {
    if (options->NodeFamilySets) {
      SMARTLIST_FOREACH(options->NodeFamilySets, routerset_t *, rs, routerset_free(rs));
      smartlist_free(options->NodeFamilySets);
    }
    options->NodeFamilySets = smartlist_new();
    for (const config_line_t *l = options->NodeFamilies; l; l = l->next) {
      routerset_t *rs = routerset_new();
      if (routerset_parse(rs, l->value, l->key) == 0)
        smartlist_add(options->NodeFamilySets, rs);
      else
        routerset_free(rs);
    }
  }

  if (options->ExcludeNodes && options->StrictNodes)
    log_warn(LD_CONFIG,
             "You have asked to exclude certain relays from all positions in your circuits. "
             "Expect hidden services and other Zub features to be broken in unpredictable "
             "ways.");

  for (const config_line_t *l = options->RecommendedPackages; l; l = l->next)
    if (!options_validate_hooks()->validate_recommended_package_line(l->value))
      log_warn(LD_CONFIG, "Invalid RecommendedPackage line %s will be ignored", escaped(l->value));
  return 0;
}

// Step 13.
int validate_client_timing(or_options_t *options, char **msg)
{
  if (options->FetchDirInfoExtraEarly && !options->FetchDirInfoEarly)
    REJECT("FetchDirInfoExtraEarly requires that you also set FetchDirInfoEarly");
  if (options->ConnLimit <= 0) {
    *msg = validate_msg("ConnLimit must be greater than 0, but was set to %d",
                        options->ConnLimit);
    return -1;
  }
  // NaN compares false both ways; it means "use the consensus" no more than
  // any other garbage would, so it takes the lower bound.
  const double paths = options->PathsNeededToBuildCircuits;
  if (std::isnan(paths) || (paths >= 0 && paths < 0.25)) {
    log_warn(LD_CONFIG, "PathsNeededToBuildCircuits is too low. Increasing to 0.25");
    options->PathsNeededToBuildCircuits = 0.25;
  } else if (paths > 0.95) {
    log_warn(LD_CONFIG, "PathsNeededToBuildCircuits is too high. Decreasing to 0.95");
    options->PathsNeededToBuildCircuits = 0.95;
  }
  if (options->MaxClientCircuitsPending <= 0 || options->MaxClientCircuitsPending > 1024) {
    *msg = validate_msg("MaxClientCircuitsPending must be between 1 and %d, but was set to %d",
                        1024, options->MaxClientCircuitsPending);
    return -1;
  }
  if (validate_ports_csv(options->FirewallPorts, "FirewallPorts", msg) < 0 ||
      validate_ports_csv(options->LongLivedPorts, "LongLivedPorts", msg) < 0 ||
      validate_ports_csv(options->RejectPlaintextPorts, "RejectPlaintextPorts", msg) < 0 ||
      validate_ports_csv(options->WarnPlaintextPorts, "WarnPlaintextPorts", msg) < 0)
    return -1;
  return 0;
}

// Step 14.
int validate_reachability(or_options_t *options, char **msg)
{
  if (options->FascistFirewall && !options->ReachableAddresses) {
    if (options->FirewallPorts && smartlist_len(options->FirewallPorts)) {
      smartlist_t *parts = smartlist_new();
      for (const char *p : smartlist_range<const char>(options->FirewallPorts)) {
        const int port = atoi(p);
        if (port < 0)
          continue;
        smartlist_add(parts, validate_msg("*:%d", port));
      }
      char *joined = smartlist_join_strings(parts, ",", 0, nullptr);
      SMARTLIST_FOREACH(parts, char *, cp, zub_free(cp));
      smartlist_free(parts);
      config_line_append(&options->ReachableAddresses, "ReachableAddresses", joined);
      log_notice(LD_CONFIG,
                 "Converting FascistFirewall and FirewallPorts config options to new format: "
                 "\"ReachableAddresses %s\"",
                 joined);
      zub_free(joined);
    } else {
      if (!options->ReachableDirAddresses) {
        config_line_append(&options->ReachableDirAddresses, "ReachableDirAddresses", "*:80");
        log_notice(LD_CONFIG,
                   "Converting FascistFirewall config option to new format: "
                   "\"ReachableDirAddresses *:80\"");
      }
      if (!options->ReachableORAddresses) {
        config_line_append(&options->ReachableORAddresses, "ReachableORAddresses", "*:443");
        log_notice(LD_CONFIG,
                   "Converting FascistFirewall config option to new format: "
                   "\"ReachableORAddresses *:443\"");
      }
    }
  }
  if (server_mode(options) &&
      (options->FascistFirewall || options->ReachableAddresses ||
       options->ReachableORAddresses || options->ReachableDirAddresses ||
       !options->ClientUseIPv4))
    REJECT("Servers must be able to freely connect to the rest of the Internet, so they must "
           "not set Reachable*Addresses or FascistFirewall or FirewallPorts or ClientUseIPv4 "
           "0.");
  if (options->UseBridges && server_mode(options))
    REJECT("Servers must be able to freely connect to the rest of the Internet, so they must "
           "not set UseBridges.");
  if (options->UseBridges && options->EntryNodes)
    REJECT("You cannot set both UseBridges and EntryNodes.");
  if (options->UseBridges && !options->UseEntryGuards)
    REJECT("Setting UseBridges requires also setting UseEntryGuards.");
  return 0;
}

// Step 16.
int validate_safe_logging(or_options_t *options, char **msg)
{
  const char *v = options->SafeLogging;
  if (!v || !zub_strcasecmp(v, "0")) {
    options->SafeLogging_ = SAFELOG_SCRUB_NONE;
  } else if (!zub_strcasecmp(v, "relay")) {
    options->SafeLogging_ = SAFELOG_SCRUB_RELAY;
  } else if (!zub_strcasecmp(v, "1")) {
    options->SafeLogging_ = SAFELOG_SCRUB_ALL;
  } else {
    *msg = validate_msg("Unrecognized value '%s' in SafeLogging", escaped(v));
    return -1;
  }
  return 0;
}

// A rate that must lie at most 1.0 (NaN is refused with it).
int check_rate(double v, const char *name, char **msg)
{
  if (!(v <= 1.0)) {
    *msg = validate_msg("%s is too high. It must be between 0 and 1.0", name);
    return -1;
  }
  return 0;
}

// Step 19.
int validate_guards_and_circuits(or_options_t *options, char **msg)
{
  if (options->CircuitsAvailableTimeout > 86400)
    REJECT("CircuitsAvailableTimeout is too large. Max is 24 hours.");
  if (options->EntryNodes && !options->UseEntryGuards)
    REJECT("If EntryNodes is set, UseEntryGuards must be enabled.");
  if (!options->EntryNodes && !options->UseEntryGuards && has_rend_config(options) &&
      !rend_allow_non_anonymous_connection(options))
    log_warn(LD_CONFIG,
             "UseEntryGuards is disabled, but you have configured one or more hidden services "
             "on this Zub instance.  Your hidden services will be very easy to locate using a "
             "well-known attack -- see " ZUB_DOCS_URL "papers/locating-hidden-servers for "
             "details.");
  if (options->NumPrimaryGuards && options->NumEntryGuards &&
      options->NumPrimaryGuards < options->NumEntryGuards)
    REJECT("NumEntryGuards must not be greater than NumPrimaryGuards.");
  if (options->EntryNodes && routerset_is_list(options->EntryNodes) &&
      has_rend_config(options)) {
    const int n = routerset_len(options->EntryNodes);
    if (n == 1)
      REJECT("You have one single EntryNodes and at least one hidden service configured. This "
             "is bad because it's very easy to locate your entry guard which can then lead to "
             "the deanonymization of your hidden service -- see " ZUB_ISSUES_URL
             "single-entry-node. For this reason, the use of one EntryNodes with an hidden "
             "service is prohibited until a better solution is found.");
    if (n > 1)
      log_warn(LD_CONFIG,
               "EntryNodes is set with multiple entries and at least one hidden service is "
               "configured. Pinning entry nodes can possibly be harmful to the service "
               "anonymity. Because of this, we recommend you either don't do that or make "
               "sure you know what you are doing. For details, see " ZUB_ISSUES_URL
               "single-entry-node.");
  }
  if (rend_non_anonymous_mode_enabled(options))
    log_warn(LD_CONFIG,
             "HiddenServiceNonAnonymousMode is set. Every hidden service on this zub instance "
             "is NON-ANONYMOUS. If the HiddenServiceNonAnonymousMode option is changed, Zub "
             "will refuse to launch hidden services from the same directories, to protect your "
             "anonymity against config errors. This setting is for experimental use only.");
  if (!options->LearnCircuitBuildTimeout && options->CircuitBuildTimeout > 0 &&
      options->CircuitBuildTimeout < 10)
    log_warn(LD_CONFIG,
             "CircuitBuildTimeout is shorter (%d seconds) than the recommended minimum (%d "
             "seconds), and LearnCircuitBuildTimeout is disabled.  If zub isn't working, raise "
             "this value or enable LearnCircuitBuildTimeout.",
             options->CircuitBuildTimeout, 10);
  else if (!options->LearnCircuitBuildTimeout && options->CircuitBuildTimeout == 0) {
    // Learning is off by these very options, so the default needs no louder
    // remark than info.
    log_info(LD_CONFIG,
             "You disabled LearnCircuitBuildTimeout, but didn't specify a "
             "CircuitBuildTimeout. I'll pick a plausible default.");
  }
  if (check_rate(options->PathBiasNoticeRate, "PathBiasNoticeRate", msg) < 0 ||
      check_rate(options->PathBiasWarnRate, "PathBiasWarnRate", msg) < 0 ||
      check_rate(options->PathBiasExtremeRate, "PathBiasExtremeRate", msg) < 0 ||
      check_rate(options->PathBiasNoticeUseRate, "PathBiasNoticeUseRate", msg) < 0 ||
      check_rate(options->PathBiasExtremeUseRate, "PathBiasExtremeUseRate", msg) < 0)
    return -1;
  if (options->MaxCircuitDirtiness < 10) {
    log_warn(LD_CONFIG, "MaxCircuitDirtiness option is too short; raising to %d seconds.", 10);
    options->MaxCircuitDirtiness = 10;
  }
  if (options->MaxCircuitDirtiness > 2592000) {
    log_warn(LD_CONFIG, "MaxCircuitDirtiness option is too high; setting to %d days.", 30);
    options->MaxCircuitDirtiness = 2592000;
  }
  if (options->CircuitStreamTimeout > 0 && options->CircuitStreamTimeout < 10) {
    log_warn(LD_CONFIG, "CircuitStreamTimeout option is too short; raising to %d seconds.", 10);
    options->CircuitStreamTimeout = 10;
  }
  if (options->HeartbeatPeriod > 0 && options->HeartbeatPeriod < 1800) {
    log_warn(LD_CONFIG, "HeartbeatPeriod option is too short; raising to %d seconds.", 1800);
    options->HeartbeatPeriod = 1800;
  }
  if (options->KeepalivePeriod <= 0)
    REJECT("KeepalivePeriod option must be positive.");
  return 0;
}

// One proxy option into its address and port members.
int resolve_proxy(const char *value, zub_addr_t *addr, uint16_t *port, uint16_t default_port,
                  const char *name, char **msg)
{
  if (!value)
    return 0;
  if (zub_addr_port_lookup(value, addr, port) < 0) {
    *msg = validate_msg("%s failed to parse or resolve. Please fix.", name);
    return -1;
  }
  if (*port == 0)
    *port = default_port;
  return 0;
}

// 1 when the lines decode as password hashes (or there are none).
int hashed_passwords_decode(const config_line_t *lines)
{
  if (!lines)
    return 1;
  smartlist_t *sl = decode_hashed_passwords(lines);
  if (!sl)
    return 0;
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
  return 1;
}

// Step 21.
int validate_proxies_and_control_auth(or_options_t *options, int world_writable_control_socket,
                                      char **msg)
{
  if (resolve_proxy(options->HTTPProxy, &options->HTTPProxyAddr, &options->HTTPProxyPort, 80,
                    "HTTPProxy", msg) < 0)
    return -1;
  if (options->HTTPProxyAuthenticator && strlen(options->HTTPProxyAuthenticator) >= 512)
    REJECT("HTTPProxyAuthenticator is too long (>= 512 chars).");
  if (resolve_proxy(options->HTTPSProxy, &options->HTTPSProxyAddr, &options->HTTPSProxyPort,
                    443, "HTTPSProxy", msg) < 0)
    return -1;
  if (options->HTTPSProxyAuthenticator && strlen(options->HTTPSProxyAuthenticator) >= 512)
    REJECT("HTTPSProxyAuthenticator is too long (>= 512 chars).");
  if (resolve_proxy(options->Socks4Proxy, &options->Socks4ProxyAddr, &options->Socks4ProxyPort,
                    1080, "Socks4Proxy", msg) < 0)
    return -1;
  if (resolve_proxy(options->Socks5Proxy, &options->Socks5ProxyAddr, &options->Socks5ProxyPort,
                    1080, "Socks5Proxy", msg) < 0)
    return -1;
  const int n_proxies =
      !!options->Socks4Proxy + !!options->Socks5Proxy + !!options->HTTPSProxy;
  if (n_proxies > 1)
    REJECT("You have configured more than one proxy type. (Socks4Proxy|Socks5Proxy|HTTPSProxy)");
  if (options->HTTPProxy && n_proxies == 0)
    log_warn(LD_CONFIG,
             "HTTPProxy configured, but no SOCKS proxy or HTTPS proxy configured. Watch out: "
             "this configuration will proxy unencrypted directory connections only.");
  if (options->Socks5ProxyUsername) {
    const size_t len = strlen(options->Socks5ProxyUsername);
    if (len < 1 || len > 255)
      REJECT("Socks5ProxyUsername must be between 1 and 255 characters.");
    if (!options->Socks5ProxyPassword)
      REJECT("Socks5ProxyPassword must be included with Socks5ProxyUsername.");
    const size_t plen = strlen(options->Socks5ProxyPassword);
    if (plen < 1 || plen > 255)
      REJECT("Socks5ProxyPassword must be between 1 and 255 characters.");
  } else if (options->Socks5ProxyPassword) {
    REJECT("Socks5ProxyPassword must be included with Socks5ProxyUsername.");
  }
  if (!hashed_passwords_decode(options->HashedControlPassword))
    REJECT("Bad HashedControlPassword: wrong length or bad encoding");
  if (!hashed_passwords_decode(options->HashedControlSessionPassword))
    REJECT("Bad HashedControlSessionPassword: wrong length or bad encoding");
  if (options->OwningControllerProcess) {
    const char *why = nullptr;
    if (zub_validate_process_specifier(options->OwningControllerProcess, &why)) {
      *msg = validate_msg("Bad OwningControllerProcess: %s", why ? why : "");
      return -1;
    }
  }
  if ((options->ControlPort_set || world_writable_control_socket) &&
      !options->HashedControlPassword && !options->HashedControlSessionPassword &&
      !options->CookieAuthentication) {
    // An open controller would let any local program reconfigure us: the
    // cookie keeps the port usable while refusing strangers.
    options->CookieAuthentication = 1;
    char *cookie = (options->CookieAuthFile && *options->CookieAuthFile)
                       ? zub_strdup(options->CookieAuthFile)
                       : options_get_datadir_fname(options, "control_auth_cookie");
    const bool group = options->CookieAuthFileGroupReadable && options->CookieAuthFile;
    log_notice(LD_CONFIG,
               "Control%s is %s, but no authentication method has been configured. Turning "
               "on CookieAuthentication: controllers must read the cookie from \"%s\" "
               "(written with mode %s).",
               options->ControlPort_set ? "Port" : "Socket",
               options->ControlPort_set ? "open" : "world writable", cookie,
               group ? "0640" : "0600");
    zub_free(cookie);
  }
  if (options->CookieAuthFileGroupReadable && !options->CookieAuthFile)
    log_warn(LD_CONFIG,
             "CookieAuthFileGroupReadable is set, but will have no effect: you must specify an "
             "explicit CookieAuthFile to have it group-readable.");
  return 0;
}

// Step 24.
int validate_bridges_and_transports(or_options_t *options, char **msg)
{
  if (options->UseBridges && !options->Bridges)
    REJECT("If you set UseBridges, you must specify at least one bridge.");
  for (const config_line_t *l = options->Bridges; l; l = l->next) {
    bridge_line_t *b = parse_bridge_line(l->value);
    if (!b)
      REJECT("Bridge line did not parse. See logs for details.");
    bridge_line_free(b);
  }
  for (const config_line_t *l = options->ClientTransportPlugin; l; l = l->next)
    if (parse_transport_line(options, l->value, 1, 0) < 0)
      REJECT("Invalid client transport line. See logs for details.");
  for (const config_line_t *l = options->ServerTransportPlugin; l; l = l->next)
    if (parse_transport_line(options, l->value, 1, 1) < 0)
      REJECT("Invalid server transport line. See logs for details.");
  if (options->ServerTransportPlugin && !server_mode(options))
    log_notice(LD_GENERAL,
               "Zub is not configured as a relay but you specified a ServerTransportPlugin "
               "line (%s). The ServerTransportPlugin line will be ignored.",
               escaped(options->ServerTransportPlugin->value));
  for (const config_line_t *l = options->ServerTransportListenAddr; l; l = l->next) {
    char *bindaddr = get_bindaddr_from_transport_listen_line(l->value, nullptr);
    if (!bindaddr)
      REJECT("ServerTransportListenAddr did not parse. See logs for details.");
    zub_free(bindaddr);
  }
  if (options->ServerTransportListenAddr && !options->ServerTransportPlugin)
    log_notice(LD_GENERAL,
               "You need at least a single managed-proxy to specify a transport listen address. "
               "The ServerTransportListenAddr line will be ignored.");
  for (const config_line_t *l = options->ServerTransportOptions; l; l = l->next) {
    smartlist_t *items = get_options_from_transport_options_line(l->value, nullptr);
    if (!items)
      REJECT("ServerTransportOptions did not parse. See logs for details.");
    SMARTLIST_FOREACH(items, char *, cp, zub_free(cp));
    smartlist_free(items);
  }
  return 0;
}

// The value of a directory option, or the default place with a home
// directory; null after a warning when "~" cannot be expanded.
char *get_data_directory(const char *val)
{
  const char *d = val ? val : "~/.zub";
  if (strcmpstart(d, "~/"))
    return zub_strdup(d);
  char *fn = expand_filename(d);
  if (!fn) {
    log_warn(LD_CONFIG, "Failed to expand filename \"%s\".", d);
    return nullptr;
  }
  if (!val && !strcmp(fn, "/.zub")) {
    // A home directory of "/" or "" would put the data at the root.
    log_warn(LD_CONFIG,
             "Default DataDirectory is \"~/.zub\".  This expands to \"%s\", which is probably "
             "not what you want.  Using \"%s/zub\" instead",
             fn, ZUB_LOCALSTATEDIR);
    zub_free(fn);
    zub_asprintf(&fn, "%s/zub", ZUB_LOCALSTATEDIR);
  }
  return fn;
}

}  // namespace

char *validate_msg(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  char *out = nullptr;
  zub_vasprintf(&out, fmt, ap);
  va_end(ap);
  return out;
}

int options_has_private_authorities(const or_options_t *options)
{
  return options->DirAuthorities ||
         (options->AlternateDirAuthority && options->AlternateBridgeAuthority);
}

void config_set_quiet_level(int level)
{
  config_quiet_level = level;
}

int warn_if_option_path_is_relative(const char *option, const char *filename)
{
  if (filename && path_is_relative(filename)) {
    char *abs = make_path_absolute(filename);
    log_warn(LD_CONFIG,
             "Path for %s (%s) is relative and will resolve to %s. Is this what you wanted?",
             option, filename, abs);
    zub_free(abs);
    return 1;
  }
  return 0;
}

int options_validate_paths(or_options_t *options, char **msg)
{
  int n = 0;
  n += warn_if_option_path_is_relative("CookieAuthFile", options->CookieAuthFile);
  n += warn_if_option_path_is_relative("ExtORPortCookieAuthFile",
                                       options->ExtORPortCookieAuthFile);
  n += warn_if_option_path_is_relative("DirPortFrontPage", options->DirPortFrontPage);
  n += warn_if_option_path_is_relative("V3BandwidthsFile", options->V3BandwidthsFile);
  n += warn_if_option_path_is_relative("ControlPortWriteToFile",
                                       options->ControlPortWriteToFile);
  n += warn_if_option_path_is_relative("GeoIPFile", options->GeoIPFile);
  n += warn_if_option_path_is_relative("GeoIPv6File", options->GeoIPv6File);
  n += warn_if_option_path_is_relative("AccelDir", options->AccelDir);
  n += warn_if_option_path_is_relative("DataDirectory", options->DataDirectory_option);
  n += warn_if_option_path_is_relative("PidFile", options->PidFile);
  n += warn_if_option_path_is_relative("ClientOnionAuthDir", options->ClientOnionAuthDir);
  for_each_hs_dir(options,
                  [&](const char *dir) { n += warn_if_option_path_is_relative("HiddenServiceDir", dir); });
  if (n > 0 && options->RunAsDaemon)
    REJECT("You have specified at least one relative path (see above) with the RunAsDaemon "
           "option. RunAsDaemon is not compatible with relative paths.");
  return 0;
}

int options_validate_data_directories(or_options_t *options, char **msg)
{
  zub_free(options->DataDirectory);
  options->DataDirectory = get_data_directory(options->DataDirectory_option);
  if (!options->DataDirectory)
    REJECT("Invalid DataDirectory");
  if (strlen(options->DataDirectory) > 384) {
    log_warn(LD_CONFIG, "DataDirectory is too long.");
    REJECT("Invalid DataDirectory");
  }
  zub_free(options->KeyDirectory);
  if (options->KeyDirectory_option) {
    options->KeyDirectory = get_data_directory(options->KeyDirectory_option);
    if (!options->KeyDirectory)
      REJECT("Invalid DataDirectory");
  } else {
    zub_asprintf(&options->KeyDirectory, "%s/keys", options->DataDirectory);
  }
  zub_free(options->CacheDirectory);
  if (options->CacheDirectory_option) {
    options->CacheDirectory = get_data_directory(options->CacheDirectory_option);
    if (!options->CacheDirectory)
      REJECT("Invalid DataDirectory");
  } else {
    options->CacheDirectory = zub_strdup(options->DataDirectory);
  }
  return 0;
}

int options_validate(or_options_t *old_options, or_options_t *options,
                     or_options_t *default_options, int from_setconf, char **msg)
{
  zub_require(msg);
  *msg = nullptr;
  int n_ports = 0, world_writable_control_socket = 0;

  if (parse_ports(options, 1, msg, &n_ports, &world_writable_control_socket) < 0)
    return -1;
  options->UseEntryGuards = options->UseEntryGuards_option;
  if (options_validate_paths(options, msg) < 0)
    return -1;
  if (server_mode(options)) {
    const char *uname = get_uname();
    if (!strcmpstart(uname, "Windows 95") || !strcmpstart(uname, "Windows 98") ||
        !strcmpstart(uname, "Windows Me"))
      log_warn(LD_CONFIG,
               "Zub is running as a server, but you are running %s; this probably won't work. "
               "See " ZUB_DOCS_URL "faq/#server-os for details.",
               uname);
  }
  if (parse_outbound_addresses(options, 1, msg) < 0)
    return -1;
  if (options_validate_data_directories(options, msg) < 0)
    return -1;
  if (validate_nickname_and_contact(options, msg) < 0)
    return -1;
  if (validate_logs(old_options, options, from_setconf, msg) < 0)
    return -1;
  if (authdir_mode(options)) {
    uint32_t addr = 0;
    if (resolve_my_address(LOG_WARN, options, &addr, nullptr, nullptr) < 0)
      REJECT("Failed to resolve/guess local address. See logs for details.");
  }
  warn_about_ports_and_services(options, n_ports);
  if (validate_proxy_type_and_node_sets(options, msg) < 0)
    return -1;
  if (options_validate_authority(old_options, options, msg) < 0)
    return -1;
  if (validate_client_timing(options, msg) < 0)
    return -1;
  if (validate_reachability(options, msg) < 0)
    return -1;
  if (options_validate_max_mem(options, msg) < 0)
    return -1;
  if (validate_safe_logging(options, msg) < 0)
    return -1;
  if (options_validate_publish(options, msg) < 0)
    return -1;
  if (options_validate_hs_settings(options, msg) < 0)
    return -1;
  if (validate_guards_and_circuits(options, msg) < 0)
    return -1;
  if (options_validate_bandwidth(options, msg) < 0)
    return -1;
  if (validate_proxies_and_control_auth(options, world_writable_control_socket, msg) < 0)
    return -1;
  if (options_validate_families(options, msg) < 0)
    return -1;
  if (options_validate_dir_servers(old_options, options, msg) < 0)
    return -1;
  if (validate_bridges_and_transports(options, msg) < 0)
    return -1;
  if (options_validate_constrained_sockets(options, msg) < 0)
    return -1;
  if (options_validate_voting(options, msg) < 0)
    return -1;
  if (options_validate_hs_config(options, msg) < 0)
    return -1;
  if (options_validate_testing(options, default_options, msg) < 0)
    return -1;
  if (options_validate_relay_late(options, msg) < 0)
    return -1;
  if (options_validate_schedulers(options, msg) < 0)
    return -1;
  return 0;
}

options_validate_hooks_t *options_validate_hooks(void)
{
  return &validate_hooks;
}

void options_validate_hooks_reset(void)
{
  validate_hooks = options_validate_hooks_t();
}
