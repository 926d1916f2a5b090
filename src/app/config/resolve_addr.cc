#include "app/config/resolve_addr.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <bsd/string.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr_internal.h"
#include "core/mainloop/main.h"
#include "feature/control/control_events.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/if_address.h"
#include "lib/net/inaddr.h"
#include "lib/net/resolve.h"
#include "lib/net/socket.h"

namespace {
uint32_t last_resolved_addr;

int real_lookup_hostname(const char *name, uint32_t *addr) { return zub_lookup_hostname(name, addr); }

resolve_addr_hooks_t hooks;

bool is_internal_ipv4h(uint32_t addr)
{
  zub_addr_t a;
  zub_addr_from_ipv4n(&a, htonl(addr));
  return zub_addr_is_internal(&a, 0);
}
} // namespace

resolve_addr_hooks_t *resolve_addr_hooks(void)
{
  return &hooks;
}

void resolve_addr_hooks_reset(void)
{
  hooks = resolve_addr_hooks_t{};
}

int using_default_dir_authorities(const or_options_t *options)
{
  return !options->DirAuthorities && !options->AlternateDirAuthority;
}

int resolve_my_address(int warn_severity, const or_options_t *options, uint32_t *addr_out,
                       const char **method_out, char **hostname_out)
{
  zub_require(addr_out);
  // Notices never exceed the caller's severity: a mere probe logs them at
  // info.
  const int notice_severity = std::max(warn_severity, LOG_NOTICE);
  char hostname[256];
  bool explicit_ip = true, explicit_hostname = true, from_interface = false;
  const char *method = "CONFIGURED";
  char *hostname_used = nullptr;

  if (options->Address && *options->Address) {
    strlcpy(hostname, options->Address, sizeof(hostname));
  } else {
    explicit_ip = false;
    explicit_hostname = false;
    if (hooks.gethostname.get_or(zub_gethostname)(hostname, sizeof(hostname)) < 0) {
      log_fn(warn_severity, LD_NET, "Error obtaining local hostname");
      return -1;
    }
    hostname[sizeof(hostname) - 1] = '\0';
    log_debug(LD_CONFIG, "Guessed local host name as '%s'", hostname);
  }

  uint32_t addr = 0;
  struct in_addr in;
  if (zub_inet_aton(hostname, &in)) {
    addr = ntohl(in.s_addr);
  } else {
    explicit_ip = false;
    if (hooks.lookup_hostname.get_or(real_lookup_hostname)(hostname, &addr) != 0) {
      if (explicit_hostname) {
        log_fn(warn_severity, LD_CONFIG, "Could not resolve local Address '%s'. Failing.",
               hostname);
        return -1;
      }
      log_fn(notice_severity, LD_CONFIG,
             "Could not resolve guessed local hostname '%s'. Trying something else.", hostname);
      uint32_t if_addr = 0;
      if (hooks.get_interface_address.get_or(get_interface_address)(warn_severity, &if_addr) < 0) {
        log_fn(warn_severity, LD_CONFIG, "Could not get local interface IP address. Failing.");
        return -1;
      }
      from_interface = true;
      addr = if_addr;
      log_fn(notice_severity, LD_CONFIG, "Learned IP address '%s' for local interface. Using that.",
             fmt_addr32(addr));
      strlcpy(hostname, "<guessed from interfaces>", sizeof(hostname));
    } else if (!explicit_hostname && is_internal_ipv4h(addr)) {
      log_fn(notice_severity, LD_CONFIG,
             "Guessed local hostname '%s' resolves to a private IP address (%s). Trying "
             "something else.",
             hostname, fmt_addr32(addr));
      uint32_t if_addr = 0;
      if (hooks.get_interface_address.get_or(get_interface_address)(warn_severity, &if_addr) < 0) {
        log_fn(warn_severity, LD_CONFIG, "Could not get local interface IP address. Too bad.");
      } else if (is_internal_ipv4h(if_addr)) {
        log_fn(notice_severity, LD_CONFIG,
               "Interface IP address '%s' is a private address too. Ignoring.",
               fmt_addr32(if_addr));
      } else {
        from_interface = true;
        addr = if_addr;
        log_fn(notice_severity, LD_CONFIG,
               "Learned IP address '%s' for local interface. Using that.", fmt_addr32(addr));
        strlcpy(hostname, "<guessed from interfaces>", sizeof(hostname));
      }
    }
  }

  if (is_internal_ipv4h(addr)) {
    if (using_default_dir_authorities(options)) {
      log_fn(warn_severity, LD_CONFIG,
             "Address '%s' resolves to private IP address '%s'. Zub servers that use the "
             "default DirAuthorities must have public IP addresses.",
             hostname, fmt_addr32(addr));
      return -1;
    }
    if (!explicit_ip) {
      log_fn(warn_severity, LD_CONFIG,
             "Address '%s' resolves to private IP address '%s'. Please set the Address config "
             "option to be the IP address you want to use.",
             hostname, fmt_addr32(addr));
      return -1;
    }
  }

  log_debug(LD_CONFIG, "Resolved Address to '%s'.", fmt_addr32(addr));
  if (explicit_ip) {
    method = "CONFIGURED";
  } else if (explicit_hostname) {
    method = "RESOLVED";
    hostname_used = zub_strdup(hostname);
  } else if (from_interface) {
    method = "INTERFACE";
  } else {
    method = "GETHOSTNAME";
    hostname_used = zub_strdup(hostname);
  }

  *addr_out = addr;
  if (method_out)
    *method_out = method;
  const char *h_sep = hostname_used ? " HOSTNAME=" : "";
  const char *h_name = hostname_used ? hostname_used : "";
  if (last_resolved_addr && last_resolved_addr != addr) {
    log_notice(LD_NET, "Your IP address seems to have changed to %s (METHOD=%s%s%s). Updating.",
               fmt_addr32(addr), method, h_sep, h_name);
    hooks.address_changed.get_or(ip_address_changed)(0);
  }
  if (last_resolved_addr != addr)
    control_event_server_status(LOG_NOTICE, "EXTERNAL_ADDRESS ADDRESS=%s METHOD=%s%s%s",
                                fmt_addr32(addr), method, h_sep, h_name);
  last_resolved_addr = addr;
  if (hostname_out)
    *hostname_out = hostname_used;
  else
    zub_free(hostname_used);
  return 0;
}

uint32_t get_last_resolved_addr(void) { return last_resolved_addr; }

void reset_last_resolved_addr(void) { last_resolved_addr = 0; }

int is_local_addr(uint32_t addr)
{
  if (is_internal_ipv4h(addr))
    return 1;
  if (get_options()->EnforceDistinctSubnets && last_resolved_addr &&
      (addr & 0xffffff00u) == (last_resolved_addr & 0xffffff00u))
    return 1;
  return 0;
}
