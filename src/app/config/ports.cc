// Port lines into configured-port records, the checks across them, and the
// queries other modules make of the configured ports.

#include "app/config/ports.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/cstring.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/process/setuid.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Owned list of the records last applied by parse_ports, null until the first apply or the first
// get_configured_ports call. A validate-only run does not replace it. Record pointers taken from
// it die at the next apply or at ports_free_all.
smartlist_t *configured_ports = nullptr;
// Holds -1 until parse_ports first succeeds, then 0 or 1. Later runs leave it alone, so it keeps
// describing that first successful parse, validate-only or not, until ports_free_all resets it.
int have_low_ports = -1;

const char cache_reason[] =
    "Client-side DNS cacheing enables a wide variety of route-capture attacks. If a single bad "
    "exit node lies to you about an IP address, cacheing that address would make you visit an "
    "address of the attacker's choice every time you connected to your destination.";

// An AF_UNSPEC address without an Only flag counts for both families, so one record can pass this
// test and port_binds_ipv6. An explicit IPv4 address passes by itself.
bool port_binds_ipv4(const port_cfg_t *p)
{
  return zub_addr_family(&p->addr) == AF_INET ||
         (zub_addr_family(&p->addr) == AF_UNSPEC && !p->server_cfg.bind_ipv6_only);
}

bool port_binds_ipv6(const port_cfg_t *p)
{
  return zub_addr_family(&p->addr) == AF_INET6 ||
         (zub_addr_family(&p->addr) == AF_UNSPEC && !p->server_cfg.bind_ipv4_only);
}

// The non-local scan over the records of one option's listener type only,
// so a warning about one kind never hides a problem with another.
void warn_nonlocal_ports(smartlist_t *ports, const char *portname, int listener_type,
                         int forbid_nonlocal)
{
  // One scan may remove several records; this keeps the message to a single one.
  bool warned_control = false;
  // The header has no increment because a removal puts a different record into slot i. The index
  // moves on only when the record at i is kept.
  for (int i = 0; i < smartlist_len(ports);) {
    const port_cfg_t *port = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
    // A unix socket has no network address to judge. Records of other types turn up because
    // parse_ports passes one growing list for all options.
    if (port->is_unix_addr || port->type != listener_type || zub_addr_is_loopback(&port->addr)) {
      ++i;
      continue;
    }
    if (listener_type == CONN_TYPE_CONTROL_LISTENER) {
      if (forbid_nonlocal) {
        if (!warned_control)
          log_warn(LD_CONFIG,
                   "You have a ControlPort set to accept unauthenticated connections from a "
                   "non-local address.  This means that programs not running on your computer "
                   "can reconfigure your Zub, without even having to guess a password.  That's "
                   "so bad that I'm closing your ControlPort for you.  If you need to control "
                   "your Zub remotely, try enabling authentication and using a tool like stunnel "
                   "or ssh to encrypt remote access.");
        warned_control = true;
        // The list owns its records, so this one is freed before its slot is dropped; the const
        // pointer above is dead from then on.
        port_cfg_t *gone = static_cast<port_cfg_t *>(smartlist_get(ports, i));
        port_cfg_free(gone);
        // The last record takes this slot and is examined next.
        smartlist_del(ports, i);
        continue;
      }
      log_warn(LD_CONFIG,
               "You have a ControlPort set to accept connections from a non-local address.  "
               "This means that programs not running on your computer can reconfigure your "
               "Zub.  That's pretty bad, since the controller protocol isn't encrypted!  Maybe "
               "you should just listen on 127.0.0.1 and use a tool like stunnel or ssh to "
               "encrypt remote connections to your control port.");
      // Nothing is removed on this path, and one message speaks for the whole control port option.
      return;
    }
    if (listener_type == CONN_TYPE_EXT_OR_LISTENER) {
      log_warn(LD_CONFIG,
               "You specified a public address '%s' for %sPort. This is not advised; this "
               "address is supposed to only be exposed on localhost so that your pluggable "
               "transport proxies can connect to it.",
               fmt_addrport(&port->addr, static_cast<uint16_t>(port->port)), portname);
    } else if (!zub_addr_is_internal(&port->addr, 1)) {
      log_warn(LD_CONFIG,
               "You specified a public address '%s' for %sPort. Other people on the Internet "
               "might find your computer and use it as an open proxy. Please don't allow this "
               "unless you have a good reason.",
               fmt_addrport(&port->addr, static_cast<uint16_t>(port->port)), portname);
    } else {
      log_notice(LD_CONFIG,
                 "You configured a non-loopback address '%s' for %sPort. This allows everybody "
                 "on your local network to use your machine as a proxy. Make sure this is what "
                 "you wanted.",
                 fmt_addrport(&port->addr, static_cast<uint16_t>(port->port)), portname);
    }
    ++i;
  }
}

// Reads "SessionGroup=N"; returns N or -1.
long parse_session_group(const char *word)
{
  const char *num = word + strlen("SessionGroup=");
  if (!*num)
    return -1;
  char *end = nullptr;
  errno = 0;
  long v = strtol(num, &end, 10);
  // strtol accepts leading blanks and a sign, hence the digit test on the first character, which
  // refuses "+5". The INT_MAX bound keeps the caller's cast to int exact. Negative numbers are
  // refused, so -1 cannot be mistaken for a group.
  if (*end || errno || v < 0 || v > INT_MAX || !isdigit(static_cast<unsigned char>(*num)))
    return -1;
  return v;
}

// Collected over the lines of one option, so that parse_port_config can refuse a "0" next to a
// real port, a conflict that no single line shows.
struct PortLineState {
  bool got_zero = false, got_nonzero = false;
};

// Parses the option words of one non-relay line. Returns 0 or -1.
int parse_client_words(smartlist_t *elts, const char *portname, unsigned flags, port_cfg_t *cfg,
                       int *sessiongroup, bool *unix_word, bool *prefer_no_auth)
{
  entry_port_cfg_t &e = cfg->entry_cfg;
  // Words are tried in a fixed order: SessionGroup, socket permissions, traffic, caching, single
  // switches, isolation. Matching ignores case. An unknown word is warned about and skipped, while
  // a bad or repeated SessionGroup fails the line. Switches are applied from left to right, so
  // "CacheDNS NoCacheDNS" ends with caching off.
  for (int i = 0; i < smartlist_len(elts); ++i) {
    const char *word = static_cast<const char *>(smartlist_get(elts, i));
    // Tested before the "No" prefix is stripped, since this word takes a value and has no negated
    // form.
    if (!strcasecmpstart(word, "SessionGroup=")) {
      long group = parse_session_group(word);
      if (group < 0 || (flags & PORT_FLAG_NO_STREAM_OPTIONS)) {
        log_warn(LD_CONFIG, "Invalid %sPort option '%s'", portname, escaped(word));
        return -1;
      }
      // The caller starts this at -1 for "not seen". A parsed group is 0 or more, so even
      // SessionGroup=0 makes a second SessionGroup word fail.
      if (*sessiongroup >= 0) {
        log_warn(LD_CONFIG, "Multiple SessionGroup options on %sPort", portname);
        return -1;
      }
      *sessiongroup = static_cast<int>(group);
      continue;
    }
    const char *elt = word;
    bool no = false;
    // The prefix is cut whatever follows it: "NoCacheDNS" goes on as "CacheDNS" with no set. A
    // name tested below therefore must not itself begin with "No", or it could not match.
    if (!strcasecmpstart(elt, "No")) {
      no = true;
      elt += 2;
    }
    if (!strcasecmp(elt, "GroupWritable")) {
      // The negated form sets unix_word too, so a permission word on a TCP line is refused later
      // by parse_one_port_line whichever way it points.
      cfg->is_group_writable = !no;
      *unix_word = true;
      continue;
    }
    if (!strcasecmp(elt, "WorldWritable")) {
      cfg->is_world_writable = !no;
      *unix_word = true;
      continue;
    }
    if (!strcasecmp(elt, "RelaxDirModeCheck")) {
      cfg->relax_dirmode_check = !no;
      *unix_word = true;
      continue;
    }
    // ControlPort and ControlSocket lines carry this flag. For them the permission words are the
    // only ones that take effect; another word that gets this far is warned about and skipped.
    if (flags & PORT_FLAG_NO_STREAM_OPTIONS) {
      log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(elt));
      continue;
    }
    // Set for the SocksPort, HTTPTunnelPort and DNSPort rows. On a TransPort or NATDPort line
    // these words match nothing further down either and end in the warning about unrecognized
    // options.
    if (flags & PORT_FLAG_TRAFFIC_OPTIONS) {
      struct {
        const char *name;
        int bit;
      } static const traffic[] = {{"IPv4Traffic", 0}, {"IPv6Traffic", 1}, {"PreferIPv6", 2},
                                  {"DNSRequest", 3},  {"OnionTraffic", 4}};
      bool matched = false;
      for (const auto &t : traffic) {
        if (strcasecmp(elt, t.name))
          continue;
        matched = true;
        switch (t.bit) {
          case 0: e.ipv4_traffic = !no; break;
          case 1: e.ipv6_traffic = !no; break;
          case 2: e.prefer_ipv6 = !no; break;
          case 3: e.dns_request = !no; break;
          default: e.onion_traffic = !no; break;
        }
      }
      if (matched)
        continue;
      if (!strcasecmp(elt, "OnionTrafficOnly")) {
        if (no) {
          log_warn(LD_CONFIG,
                   "Unsupported %sPort option 'No%s'. Use DNSRequest, IPv4Traffic, and/or "
                   "IPv6Traffic instead.",
                   portname, elt);
        } else {
          // onion_traffic is left as it was, 1 by default. "NoOnionTraffic OnionTrafficOnly"
          // therefore leaves every kind off, and parse_one_port_line refuses the line.
          e.dns_request = e.ipv4_traffic = e.ipv6_traffic = 0;
        }
        continue;
      }
    }
    // A row says which of four bits its word touches: c for caching answers, u for using cached
    // ones, 4 and 6 for the family. "CacheDNS" has c4 and c6, so it sets both caching bits, and
    // "NoUseDNSCache" clears both use bits.
    struct {
      const char *name;
      bool c4, c6, u4, u6;
    } static const caches[] = {
        {"CacheIPv4DNS", true, false, false, false}, {"CacheIPv6DNS", false, true, false, false},
        {"CacheDNS", true, true, false, false},      {"UseIPv4Cache", false, false, true, false},
        {"UseIPv6Cache", false, false, false, true}, {"UseDNSCache", false, false, true, true}};
    bool cached = false;
    for (const auto &c : caches) {
      if (strcasecmp(elt, c.name))
        continue;
      cached = true;
      // Only switching a cache on draws the deprecation warning; the "No" form just clears bits.
      if (!no)
        warn_deprecated_option(c.name, cache_reason);
      if (c.c4) e.cache_ipv4_answers = !no;
      if (c.c6) e.cache_ipv6_answers = !no;
      if (c.u4) e.use_cached_ipv4_answers = !no;
      if (c.u6) e.use_cached_ipv6_answers = !no;
    }
    if (cached)
      continue;
    if (!strcasecmp(elt, "PreferIPv6Automap")) {
      e.prefer_ipv6_virtaddr = !no;
      continue;
    }
    if (!strcasecmp(elt, "PreferSOCKSNoAuth")) {
      *prefer_no_auth = !no;
      continue;
    }
    if (!strcasecmp(elt, "KeepAliveIsolateSOCKSAuth")) {
      e.socks_iso_keep_alive = !no;
      continue;
    }
    size_t len = strlen(elt);
    std::string stem(elt, len);
    // A final s is dropped so that plurals match: "IsolateDestPorts" becomes "IsolateDestPort".
    // The length test is needed because back() is undefined on an empty string, which is what a
    // bare "No" leaves behind.
    if (len && (stem.back() == 's' || stem.back() == 'S'))
      stem.pop_back();
    struct {
      const char *name;
      uint8_t bit;
    } static const isolations[] = {{"IsolateDestPort", ISOLATE_DEST_PORT},
                                   {"IsolateDestAddr", ISOLATE_DEST_ADDR},
                                   {"IsolateSOCKSAuth", ISOLATE_SOCKS_AUTH},
                                   {"IsolateClientProtocol", ISOLATE_CLIENT_PROTOCOL},
                                   {"IsolateClientAddr", ISOLATE_CLIENT_ADDR}};
    bool isolated = false;
    for (const auto &iso : isolations) {
      if (strcasecmp(stem.c_str(), iso.name))
        continue;
      isolated = true;
      // The bits start from ISOLATE_DEFAULT, set by the caller, so "NoIsolateSOCKSAuth" takes away
      // that single bit and keeps the rest.
      if (no)
        e.isolation_flags &= static_cast<uint8_t>(~iso.bit);
      else
        e.isolation_flags |= iso.bit;
    }
    if (!isolated)
      log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(word));
  }
  return 0;
}

// Reads the words of ORPort, ExtORPort and DirPort lines. No prefix is stripped here, because
// NoAdvertise and NoListen are words of their own. Unknown words are skipped with a warning.
// Contradictions fail the line and are tested after the loop, so the order of the words does not
// matter.
int parse_server_words(smartlist_t *elts, const char *portname, const char *line,
                       port_cfg_t *cfg)
{
  server_port_cfg_t &s = cfg->server_cfg;
  SMARTLIST_FOREACH_BEGIN (elts, const char *, elt) {
    if (!strcasecmp(elt, "NoAdvertise"))
      s.no_advertise = 1;
    else if (!strcasecmp(elt, "NoListen"))
      s.no_listen = 1;
    else if (!strcasecmp(elt, "IPv4Only"))
      s.bind_ipv4_only = 1;
    else if (!strcasecmp(elt, "IPv6Only"))
      s.bind_ipv6_only = 1;
    else
      log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(elt));
  }
  SMARTLIST_FOREACH_END(elt);
  if (s.no_listen && s.no_advertise) {
    log_warn(LD_CONFIG, "Tried to set both NoListen and NoAdvertise on %sPort line '%s'",
             portname, escaped(line));
    return -1;
  }
  if (s.bind_ipv4_only && s.bind_ipv6_only) {
    log_warn(LD_CONFIG, "Tried to set both IPv4Only and IPv6Only on %sPort line '%s'", portname,
             escaped(line));
    return -1;
  }
  // The address fixes the family, so an Only word for the other family cannot be met.
  if (s.bind_ipv4_only && zub_addr_family(&cfg->addr) == AF_INET6) {
    log_warn(LD_CONFIG, "Could not interpret %sPort address as IPv6", portname);
    return -1;
  }
  if (s.bind_ipv6_only && zub_addr_family(&cfg->addr) == AF_INET) {
    log_warn(LD_CONFIG, "Could not interpret %sPort address as IPv4", portname);
    return -1;
  }
  return 0;
}

// One line of one option. Returns 0 or -1; *record is the new record, or
// null for port 0.
int parse_one_port_line(const config_line_t *line, const char *portname, int listener_type,
                        const char *defaultaddr, unsigned flags, PortLineState *st,
                        port_cfg_t **record)
{
  *record = nullptr;
  char *addrport = nullptr;
  int is_unix = 0;
  const char *rest = nullptr;
  // The splitter stores nothing in addrport when it fails, so there is nothing to free on this
  // return.
  if (port_cfg_line_extract_addrport(line->value, &addrport, &is_unix, &rest) < 0) {
    log_warn(LD_CONFIG, "Invalid %sPort line with unparsable address", portname);
    return -1;
  }
  if (!*addrport) {
    log_warn(LD_CONFIG, "Invalid %sPort line with no address", portname);
    zub_free(addrport);
    return -1;
  }
  int result = -1;
  smartlist_t *elts = smartlist_new();
  smartlist_split_string(elts, rest, nullptr, SPLIT_SKIP_EMPTY, 0);
  zub_addr_t addr;
  zub_addr_make_unspec(&addr);
  int port = 0;
  bool unix_path = false;
  const char *path = nullptr;
  size_t alen = strlen(addrport);
  port_cfg_t *cfg = nullptr;
  // Stands for no SessionGroup word, and is what the record keeps in that case.
  int sessiongroup = -1;
  bool unix_word = false, prefer_no_auth = false;

  if (is_unix) {
    if (!conn_listener_type_supports_af_unix(listener_type)) {
      log_warn(LD_CONFIG, "%sPort does not support unix sockets", portname);
      goto done;
    }
    unix_path = true;
    path = addrport;
    // Not a port number, just a nonzero mark that makes the line count as a real port below. The
    // record itself gets port 0.
    port = 1;
  } else if (flags & PORT_FLAG_UNIX_SOCKET_ONLY) {
    // Lines of a socket-only option need no "unix:" prefix: the whole word is the path, except
    // that "0" switches the socket off.
    unix_path = true;
    path = addrport;
    port = strcmp(addrport, "0") ? 1 : 0;
  } else if (!strcasecmp(addrport, "auto")) {
    port = CFG_AUTO_PORT;
    if (zub_addr_parse(&addr, defaultaddr) < 0) {
      log_warn(LD_BUG, "Bad default address %s for %sPort", defaultaddr, portname);
      goto done;
    }
  } else if (alen >= 5 && !strcasecmp(addrport + alen - 5, ":auto")) {
    std::string host(addrport, alen - 5);
    uint16_t p = 0;
    if (zub_addr_port_lookup(host.c_str(), &addr, &p) < 0 || p != 0) {
      log_warn(LD_CONFIG, "Invalid address '%s' for %sPort", escaped(host.c_str()), portname);
      goto done;
    }
    port = CFG_AUTO_PORT;
  } else {
    bool numeric = true;
    for (const char *c = addrport; *c; ++c)
      numeric = numeric && isdigit(static_cast<unsigned char>(*c));
    // The length is tested first, so atoi sees at most five digits and cannot overflow. "9050" is
    // a port on the default address, while "65536" falls through to the address lookup instead of
    // being cut down to 16 bits.
    if (numeric && alen <= 5 && atoi(addrport) <= 65535) {
      port = atoi(addrport);
      if (zub_addr_parse(&addr, defaultaddr) < 0) {
        log_warn(LD_BUG, "Bad default address %s for %sPort", defaultaddr, portname);
        goto done;
      }
    } else {
      uint16_t p = 0;
      if (zub_addr_port_lookup(addrport, &addr, &p) < 0) {
        log_warn(LD_CONFIG, "Couldn't parse address %s for %sPort", escaped(addrport), portname);
        goto done;
      }
      // An address with port 0, or with no port, is refused. Switching an option off takes a bare
      // "0", handled above.
      if (p == 0) {
        log_warn(LD_CONFIG, "%sPort line has address but no port", portname);
        goto done;
      }
      port = p;
    }
  }

  // Made once the address is known, because the path is stored in the same block. A "0" line gets
  // a record as well, so its option words are checked like those of other lines; that record is
  // freed at done.
  cfg = port_cfg_new(unix_path ? strlen(path) : 0);
  cfg->addr = addr;
  // The defaults go in before the words are read, so that NoGroupWritable or NoIsolateSOCKSAuth
  // can still take them away.
  cfg->is_group_writable = (flags & PORT_FLAG_GROUP_WRITABLE_DEFAULT) ? 1 : 0;
  cfg->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
  if (flags & PORT_FLAG_SERVER_OPTIONS) {
    if (parse_server_words(elts, portname, line->value, cfg) < 0)
      goto done;
  } else {
    if (parse_client_words(elts, portname, flags, cfg, &sessiongroup, &unix_word,
                           &prefer_no_auth) < 0)
      goto done;
    const entry_port_cfg_t &e = cfg->entry_cfg;
    bool is_dns = listener_type == CONN_TYPE_AP_DNS_LISTENER;
    // These checks look at the state left by the whole line, because a later word can undo an
    // earlier one. A DNS port needs dns_request, and other client ports need some kind of traffic.
    if (is_dns && !e.dns_request) {
      log_warn(LD_CONFIG, "You have a %sPort entry with DNS disabled; that won't work.",
               portname);
      goto done;
    }
    if (!is_dns && !e.ipv4_traffic && !e.ipv6_traffic && !e.onion_traffic) {
      log_warn(LD_CONFIG,
               "You have a %sPort entry with all of IPv4 and IPv6 and .onion disabled; that "
               "won't work.",
               portname);
      goto done;
    }
    // dns_request starts at 1, so "NoIPv4Traffic NoIPv6Traffic" is refused here although onion
    // traffic is still on. "OnionTrafficOnly" passes because it clears dns_request too.
    if (!is_dns && e.dns_request && !e.ipv4_traffic && !e.ipv6_traffic) {
      log_warn(LD_CONFIG,
               "You have a %sPort entry with DNSRequest enabled, but IPv4 and IPv6 disabled; "
               "DNS-based sites won't work.",
               portname);
      goto done;
    }
    // unix_word tells that a word was typed on the line. Testing is_group_writable instead would
    // refuse TCP ports whenever the option's flags make group access the default.
    if (unix_word && !unix_path) {
      log_warn(LD_CONFIG,
               "You have a %sPort entry with GroupWritable, WorldWritable, or "
               "RelaxDirModeCheck, but it is not a unix socket.",
               portname);
      goto done;
    }
    // Keep-alive depends on isolation by SOCKS authentication, so it cannot stand once that bit
    // has been removed.
    if (e.socks_iso_keep_alive && !(e.isolation_flags & ISOLATE_SOCKS_AUTH)) {
      log_warn(LD_CONFIG,
               "You have a %sPort entry with both NoIsolateSOCKSAuth and "
               "KeepAliveIsolateSOCKSAuth set.",
               portname);
      goto done;
    }
  }
  if (port == 0) {
    st->got_zero = true;
  } else {
    st->got_nonzero = true;
    cfg->type = static_cast<uint8_t>(listener_type);
    cfg->entry_cfg.session_group = sessiongroup;
    // A port that does not isolate by SOCKS authentication prefers none in any case.
    // PreferSOCKSNoAuth asks for the same while the isolation stays on.
    cfg->entry_cfg.socks_prefer_no_auth =
        !(cfg->entry_cfg.isolation_flags & ISOLATE_SOCKS_AUTH) || prefer_no_auth;
    if (unix_path) {
      // The copy fits because port_cfg_new reserved strlen(path) bytes and one more for the
      // terminator. It is needed because path points into addrport, which is freed at done.
      memcpy(cfg->unix_addr, path, strlen(path) + 1);
      zub_addr_make_unspec(&cfg->addr);
      cfg->is_unix_addr = 1;
      cfg->port = 0;
      // The peer of a unix socket has no IP address, so there is nothing to isolate by.
      cfg->entry_cfg.isolation_flags &= static_cast<uint8_t>(~ISOLATE_CLIENT_ADDR);
    } else {
      cfg->port = port;
    }
    *record = cfg;
    // The record now belongs to the caller; the null keeps the cleanup below from freeing it.
    cfg = nullptr;
  }
  result = 0;
done:
  port_cfg_free(cfg);
  SMARTLIST_FOREACH(elts, char *, s, zub_free(s));
  smartlist_free(elts);
  zub_free(addrport);
  return result;
}

// Counts the records of a type that open a listener, which parse_ports turns into the _set bits.
// With count_unix 0 a port reached by a unix path alone is left out.
int count_real_listeners(smartlist_t *ports, int listener_type, int count_unix)
{
  int n = 0;
  SMARTLIST_FOREACH_BEGIN (ports, const port_cfg_t *, port) {
    if (port->type != listener_type || port->server_cfg.no_listen)
      continue;
    if (port->is_unix_addr && !count_unix)
      continue;
    ++n;
  }
  SMARTLIST_FOREACH_END(port);
  return n;
}

// Judges the OR and directory records as a group, after the lines have passed one by one. It goes
// on after a problem, so one run can report several, and returns -1 if a rule was broken. The
// accounting message about low ports is a warning and leaves the result alone.
int check_server_ports(smartlist_t *ports, const or_options_t *options,
                       int *n_low_ports_out)
{
  int n_orport_advertised = 0, n_orport_advertised_ipv4 = 0, n_orport_listeners = 0;
  int n_dirport_advertised = 0, n_dirport_listeners = 0, n_low_port = 0, r = 0;
  SMARTLIST_FOREACH_BEGIN (ports, const port_cfg_t *, port) {
    if (port->type == CONN_TYPE_DIR_LISTENER) {
      if (!port->server_cfg.no_advertise)
        ++n_dirport_advertised;
      if (!port->server_cfg.no_listen)
        ++n_dirport_listeners;
    } else if (port->type == CONN_TYPE_OR_LISTENER) {
      if (!port->server_cfg.no_advertise) {
        ++n_orport_advertised;
        if (port_binds_ipv4(port))
          ++n_orport_advertised_ipv4;
      }
      if (!port->server_cfg.no_listen)
        ++n_orport_listeners;
    } else {
      continue;
    }
    // A NoListen record binds nothing, so its number does not matter. The automatic marker is not
    // a port number and must not be taken for a low one.
    if (!port->server_cfg.no_listen && port->port < 1024 && port->port != CFG_AUTO_PORT)
      ++n_low_port;
  }
  SMARTLIST_FOREACH_END(port);

  // "ORPort 443 NoListen" with "ORPort 9001 NoAdvertise" gives one advertised and one listening
  // port and passes. The first line alone counts 1 and 0, the second alone 0 and 1, and each of
  // those fails.
  if (n_orport_advertised && !n_orport_listeners) {
    log_warn(LD_CONFIG, "We are advertising an ORPort, but not actually listening on one.");
    r = -1;
  } else if (n_orport_listeners && !n_orport_advertised) {
    log_warn(LD_CONFIG,
             "We are listening on an ORPort, but not advertising any ORPorts. This will keep us "
             "from building a %s descriptor, and make us impossible to use.",
             options->BridgeRelay ? "bridge" : "router");
    r = -1;
  }
  if (n_dirport_advertised && !n_dirport_listeners) {
    log_warn(LD_CONFIG, "We are advertising a DirPort, but not actually listening on one.");
    r = -1;
  }
  if (n_dirport_advertised > 1) {
    log_warn(LD_CONFIG, "Can't advertise more than one DirPort.");
    r = -1;
  }
  // An AF_UNSPEC record without IPv6Only counts as IPv4 here. Bridges are exempt from the rule.
  if (n_orport_advertised && !n_orport_advertised_ipv4 && !options->BridgeRelay) {
    log_warn(LD_CONFIG,
             "Configured public relay to listen only on an IPv6 address. Zub needs to listen on "
             "an IPv4 address too.");
    r = -1;
  }
  // Binding a port below 1024 commonly takes a privilege. Opening it again after hibernation needs
  // that privilege a second time, which is what the kept capability provides.
  if (n_low_port && options->AccountingMax &&
      (!have_capability_support() || !options->KeepBindCapabilities)) {
    const char *extra = (have_capability_support() && !options->KeepBindCapabilities)
                            ? ", and you have disabled KeepBindCapabilities."
                            : "";
    log_warn(LD_CONFIG,
             "You have set AccountingMax to use hibernation. You have also chosen a low DirPort "
             "or OrPort%s.This combination can make Zub stop working when it tries to re-attach "
             "the port after a period of hibernation. Please choose a different port or turn "
             "off hibernation unless you know this combination will work on your platform.",
             extra);
  }
  if (n_low_ports_out)
    *n_low_ports_out = n_low_port;
  return r;
}

}  // namespace

// One zeroed block holds the struct, then the path and its terminator, with unix_addr pointing
// just past the struct. A path of 10 characters gets 11 bytes; with namelen 0 unix_addr is an
// empty string. A plain copy of the struct would still point into the first block. The members set
// to 1 are defaults that option words may clear.
port_cfg_t *port_cfg_new(size_t namelen)
{
  // Keeps the sum of struct size, path and terminator from wrapping round to a small allocation.
  zub_require(namelen <= SIZE_MAX - sizeof(port_cfg_t) - 1);
  char *block = static_cast<char *>(zub_malloc_zero(sizeof(port_cfg_t) + namelen + 1));
  port_cfg_t *cfg = reinterpret_cast<port_cfg_t *>(block);
  cfg->unix_addr = block + sizeof(port_cfg_t);
  cfg->entry_cfg.ipv4_traffic = 1;
  cfg->entry_cfg.ipv6_traffic = 1;
  cfg->entry_cfg.dns_request = 1;
  cfg->entry_cfg.onion_traffic = 1;
  cfg->entry_cfg.prefer_ipv6_virtaddr = 1;
  return cfg;
}

// Releases the path as well, since it lives in the same block; unix_addr must not be freed
// separately.
void port_cfg_free_(port_cfg_t *port)
{
  zub_free_(port);
}

// Without lines, the default becomes a record if there is a default port, a default address and a
// list to take it. Otherwise the lines are parsed in order and their records appended to out,
// which owns them. After a failure the records already appended stay there for the caller to free.
// With a null out the lines are checked and their records dropped.
int parse_port_config(smartlist_t *out, const config_line_t *ports, const char *portname,
                      int listener_type, const char *defaultaddr, int defaultport, unsigned flags)
{
  if (!ports) {
    if (defaultport && defaultaddr && out) {
      port_cfg_t *cfg;
      if (flags & PORT_FLAG_UNIX_SOCKET_ONLY) {
        cfg = port_cfg_new(strlen(defaultaddr));
        memcpy(cfg->unix_addr, defaultaddr, strlen(defaultaddr) + 1);
        cfg->is_unix_addr = 1;
      } else {
        cfg = port_cfg_new(0);
        if (zub_addr_parse(&cfg->addr, defaultaddr) < 0) {
          log_warn(LD_BUG, "Bad default address %s for %sPort", defaultaddr, portname);
          port_cfg_free(cfg);
          return -1;
        }
        cfg->port = defaultport;
      }
      cfg->type = static_cast<uint8_t>(listener_type);
      // A default does not pass through parse_one_port_line, so type, session group and isolation
      // are filled in by hand.
      cfg->entry_cfg.session_group = -1;
      cfg->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
      smartlist_add(out, cfg);
    }
    return 0;
  }
  PortLineState st;
  for (const config_line_t *line = ports; line; line = line->next) {
    port_cfg_t *cfg = nullptr;
    if (parse_one_port_line(line, portname, listener_type, defaultaddr, flags, &st, &cfg) < 0)
      return -1;
    if (cfg) {
      if (out)
        smartlist_add(out, cfg);
      else
        port_cfg_free(cfg);
    }
  }
  if ((flags & PORT_FLAG_WARN_NONLOCAL) && out)
    warn_nonlocal_ports(out, portname, listener_type, (flags & PORT_FLAG_FORBID_NONLOCAL) != 0);
  // Tested after the last line, so "SocksPort 9050" and "SocksPort 0" conflict in either order.
  if (st.got_zero && st.got_nonzero) {
    log_warn(LD_CONFIG,
             "You specified a nonzero %sPort along with '%sPort 0' in the same configuration. "
             "Did you mean to disable %sPort or not?",
             portname, portname, portname);
    return -1;
  }
  return 0;
}

namespace {

// Whether two configured ports would take the same socket: the same unix
// path, or the same transport, address and port number (automatic ports
// never clash).
bool ports_clash(const port_cfg_t *a, const port_cfg_t *b)
{
  // A NoListen record takes no socket, and a path cannot collide with an address.
  if (a->server_cfg.no_listen || b->server_cfg.no_listen || a->is_unix_addr != b->is_unix_addr)
    return false;
  if (a->is_unix_addr)
    return !strcmp(a->unix_addr, b->unix_addr);
  // DNS listeners use UDP and the others TCP, so DNSPort and SocksPort may share the same number
  // on one address.
  const bool a_udp = a->type == CONN_TYPE_AP_DNS_LISTENER;
  const bool b_udp = b->type == CONN_TYPE_AP_DNS_LISTENER;
  return a_udp == b_udp && a->port == b->port && a->port != CFG_AUTO_PORT &&
         !zub_addr_compare(&a->addr, &b->addr, CMP_EXACT);
}

// The configuration text that asked for each port, for messages.
std::string port_origin(const config_line_t *line, const char *portname, const port_cfg_t *p)
{
  if (line)
    return std::string(line->key) + " " + line->value;
  return std::string("the default ") + portname + "Port " + fmt_addrport(&p->addr, uint16_t(p->port));
}

}  // namespace

// Parses the port options into one new list, checks the records against each other, then writes
// the _set bits into options. When applying, the new list replaces configured_ports as the last
// step, so a failure leaves the old list and the bits as they were. A failure returns -1 with *msg
// a new string that the caller frees.
int parse_ports(or_options_t *options, int validate_only, char **msg, int *n_ports_out,
                int *world_writable_control_socket)
{
  zub_require(options && msg);
  *msg = nullptr;
  smartlist_t *ports = smartlist_new();
  const unsigned gw_socks = options->UnixSocksGroupWritable ? PORT_FLAG_GROUP_WRITABLE_DEFAULT : 0;
  // A validate-only run leaves out the non-local warnings for SocksPort and HTTPTunnelPort. The
  // control rows carry the warning flag in both modes, since the same scan removes unauthenticated
  // non-local ports.
  const unsigned socks_flags =
      PORT_FLAG_TRAFFIC_OPTIONS | (validate_only ? 0 : PORT_FLAG_WARN_NONLOCAL) | gw_socks;
  const bool authenticated = options->HashedControlPassword ||
                             options->HashedControlSessionPassword ||
                             options->CookieAuthentication;
  const unsigned control_flags =
      PORT_FLAG_NO_STREAM_OPTIONS | PORT_FLAG_WARN_NONLOCAL |
      (authenticated ? 0 : PORT_FLAG_FORBID_NONLOCAL) |
      (options->ControlSocketsGroupWritable ? PORT_FLAG_GROUP_WRITABLE_DEFAULT : 0);
  struct Row {
    const config_line_t *lines;
    const char *portname;
    int type;
    const char *defaultaddr;
    int defaultport;
    unsigned flags;
    const char *failure;
    bool server;
  };
  // Only the Socks row has a default port, so it alone can yield a record without a line.
  // ControlSocket may have a null default address because its lines are taken as paths and do not
  // reach the code that parses an address. In a clash the message names the earlier row first.
  const Row rows[] = {
      {options->SocksPort_lines, "Socks", CONN_TYPE_AP_LISTENER, "127.0.0.1", 9050, socks_flags,
       "Invalid SocksPort configuration", false},
      {options->DNSPort_lines, "DNS", CONN_TYPE_AP_DNS_LISTENER, "127.0.0.1", 0,
       PORT_FLAG_TRAFFIC_OPTIONS | PORT_FLAG_WARN_NONLOCAL, "Invalid DNSPort configuration",
       false},
      {options->TransPort_lines, "Trans", CONN_TYPE_AP_TRANS_LISTENER, "127.0.0.1", 0,
       PORT_FLAG_WARN_NONLOCAL, "Invalid TransPort configuration", false},
      {options->NATDPort_lines, "NATD", CONN_TYPE_AP_NATD_LISTENER, "127.0.0.1", 0,
       PORT_FLAG_WARN_NONLOCAL, "Invalid NatdPort configuration", false},
      {options->HTTPTunnelPort_lines, "HTTP Tunnel", CONN_TYPE_AP_HTTP_CONNECT_LISTENER,
       "127.0.0.1", 0, socks_flags, "Invalid HTTPTunnelPort configuration", false},
      {options->ControlPort_lines, "Control", CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", 0,
       control_flags, "Invalid ControlPort configuration", false},
      {options->ControlSocket, "ControlSocket", CONN_TYPE_CONTROL_LISTENER, nullptr, 0,
       control_flags | PORT_FLAG_UNIX_SOCKET_ONLY, "Invalid ControlSocket configuration", false},
      {options->ORPort_lines, "OR", CONN_TYPE_OR_LISTENER, "0.0.0.0", 0,
       PORT_FLAG_SERVER_OPTIONS, "Invalid ORPort configuration", true},
      {options->ExtORPort_lines, "ExtOR", CONN_TYPE_EXT_OR_LISTENER, "127.0.0.1", 0,
       PORT_FLAG_SERVER_OPTIONS | PORT_FLAG_WARN_NONLOCAL, "Invalid ExtORPort configuration",
       true},
      {options->DirPort_lines, "Dir", CONN_TYPE_DIR_LISTENER, "0.0.0.0", 0,
       PORT_FLAG_SERVER_OPTIONS, "Invalid DirPort configuration", true},
  };
  int n_low_ports = 0;
  std::vector<std::string> origins;
  for (const Row &row : rows) {
    // The server rows are not parsed for a client, so a bad ORPort line does not fail the
    // configuration here.
    if (row.server && options->ClientOnly)
      continue;
    const int before = smartlist_len(ports);
    if (parse_port_config(ports, row.lines, row.portname, row.type, row.defaultaddr,
                          row.defaultport, row.flags) < 0) {
      *msg = zub_strdup(row.failure);
      goto err;
    }
    // Each line gives one port, or (as "0") none at all.
    const config_line_t *line = row.lines;
    for (int i = before; i < smartlist_len(ports); ++i) {
      const auto *p = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
      origins.push_back(port_origin(line, row.portname, p));
      if (line)
        line = line->next;
    }
  }
  for (int i = 0; i < smartlist_len(ports); ++i) {
    for (int j = i + 1; j < smartlist_len(ports); ++j) {
      const auto *a = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
      const auto *b = static_cast<const port_cfg_t *>(smartlist_get(ports, j));
      if (!ports_clash(a, b))
        continue;
      // Only the first would bind; the second would stop start-up or a reload.
      zub_asprintf(msg, "\"%s\" and \"%s\" would both listen on %s.", origins[i].c_str(),
                   origins[j].c_str(),
                   a->is_unix_addr ? a->unix_addr : fmt_addrport(&a->addr, uint16_t(a->port)));
      goto err;
    }
  }
  if (check_server_ports(ports, options, &n_low_ports) < 0) {
    *msg = zub_strdup("Misconfigured server ports");
    goto err;
  }
  if (have_low_ports < 0)
    have_low_ports = n_low_ports > 0;
  if (n_ports_out)
    *n_ports_out = smartlist_len(ports);

  // No failure is possible past this point, so the bits change on success alone. The comparison
  // with 0 matters: a one-bit member would store a count of 2 as 0.
  options->ORPort_set = count_real_listeners(ports, CONN_TYPE_OR_LISTENER, 0) > 0;
  options->SocksPort_set = count_real_listeners(ports, CONN_TYPE_AP_LISTENER, 1) > 0;
  options->TransPort_set = count_real_listeners(ports, CONN_TYPE_AP_TRANS_LISTENER, 1) > 0;
  options->NATDPort_set = count_real_listeners(ports, CONN_TYPE_AP_NATD_LISTENER, 1) > 0;
  options->ControlPort_set = count_real_listeners(ports, CONN_TYPE_CONTROL_LISTENER, 0) > 0;
  options->DirPort_set = count_real_listeners(ports, CONN_TYPE_DIR_LISTENER, 0) > 0;
  options->DNSPort_set = count_real_listeners(ports, CONN_TYPE_AP_DNS_LISTENER, 1) > 0;
  options->ExtORPort_set = count_real_listeners(ports, CONN_TYPE_EXT_OR_LISTENER, 0) > 0;
  options->HTTPTunnelPort_set =
      count_real_listeners(ports, CONN_TYPE_AP_HTTP_CONNECT_LISTENER, 1) > 0;

  // Covers ControlSocket lines as well as ControlPort lines with a unix path. The caller learns of
  // it on a validate-only run too.
  if (world_writable_control_socket) {
    *world_writable_control_socket = 0;
    SMARTLIST_FOREACH(ports, const port_cfg_t *, p,
                      if (p->type == CONN_TYPE_CONTROL_LISTENER && p->is_unix_addr &&
                          p->is_world_writable) *world_writable_control_socket = 1);
  }
  if (validate_only) {
    SMARTLIST_FOREACH(ports, port_cfg_t *, p, port_cfg_free(p));
    smartlist_free(ports);
  } else {
    // The old records are freed only now that the new list has passed its checks. Addresses
    // obtained from get_first_advertised_addr_by_type_af point into them and become invalid.
    if (configured_ports) {
      SMARTLIST_FOREACH(configured_ports, port_cfg_t *, p, port_cfg_free(p));
      smartlist_free(configured_ports);
    }
    configured_ports = ports;
  }
  return 0;
// The list holds records from the options that parsed well before the failure, and none of them
// has been handed out, so they are freed together.
err:
  SMARTLIST_FOREACH(ports, port_cfg_t *, p, port_cfg_free(p));
  smartlist_free(ports);
  return -1;
}

// Creates an empty list on first use, so callers can iterate without a null test. The list stays
// owned here and must not be freed by them.
smartlist_t *get_configured_ports(void)
{
  if (!configured_ports)
    configured_ports = smartlist_new();
  return configured_ports;
}

int ports_client_proxy_configured(void)
{
  // Reads the pointer directly, so a question asked before the first apply answers 0 without
  // creating a list.
  if (!configured_ports)
    return 0;
  for (const port_cfg_t *p : smartlist_range<const port_cfg_t>(configured_ports))
    if (p->type == CONN_TYPE_AP_LISTENER || p->type == CONN_TYPE_AP_TRANS_LISTENER ||
        p->type == CONN_TYPE_AP_NATD_LISTENER || p->type == CONN_TYPE_AP_DNS_LISTENER)
      return 1;
  return 0;
}

// Takes the first record of the type that listens on a network address and returns a new string
// for the caller to free. The result is null when there is no such record or when its automatic
// port has no active listener.
char *get_first_listener_addrport_string(int listener_type)
{
  SMARTLIST_FOREACH_BEGIN (get_configured_ports(), const port_cfg_t *, cfg) {
    if (cfg->type != listener_type || cfg->is_unix_addr || cfg->server_cfg.no_listen)
      continue;
    const char *address;
    char buf[ZUB_ADDR_BUF_LEN];
    if (zub_addr_is_null(&cfg->addr)) {
      address = zub_addr_family(&cfg->addr) == AF_INET6 ? "[::1]" : "127.0.0.1";
    } else {
      zub_addr_to_str(buf, &cfg->addr, sizeof(buf), 1);
      address = buf;
    }
    int port = cfg->port;
    if (port == CFG_AUTO_PORT) {
      // The record holds only the automatic marker, so the number in use has to come from the
      // running listener of the same type and family.
      port = router_get_active_listener_port_by_type_af(listener_type,
                                                        zub_addr_family(&cfg->addr));
      if (!port)
        return nullptr;
    }
    char *out = nullptr;
    zub_asprintf(&out, "%s:%d", address, port);
    return out;
  }
  SMARTLIST_FOREACH_END(cfg);
  return nullptr;
}

namespace {

// A NoListen record qualifies, since only NoAdvertise rules a record out. An AF_UNSPEC record
// answers for either family unless an Only flag narrows it.
const port_cfg_t *first_advertised(int listener_type, int address_family)
{
  if (!address_family)
    return nullptr;
  SMARTLIST_FOREACH_BEGIN (get_configured_ports(), const port_cfg_t *, cfg) {
    if (cfg->type != listener_type || cfg->server_cfg.no_advertise)
      continue;
    if ((address_family == AF_INET && port_binds_ipv4(cfg)) ||
        (address_family == AF_INET6 && port_binds_ipv6(cfg)))
      return cfg;
  }
  SMARTLIST_FOREACH_END(cfg);
  return nullptr;
}

}  // namespace

// Zero means no match. An automatic port comes back as CFG_AUTO_PORT, the configured value and not
// the number bound, so callers must test for it before using the result as a port.
int get_first_advertised_port_by_type_af(int listener_type, int address_family)
{
  const port_cfg_t *cfg = first_advertised(listener_type, address_family);
  return cfg ? cfg->port : 0;
}

// Points into the configured list, so the address must be copied if it has to outlive the next
// apply.
const zub_addr_t *get_first_advertised_addr_by_type_af(int listener_type, int address_family)
{
  const port_cfg_t *cfg = first_advertised(listener_type, address_family);
  return cfg ? &cfg->addr : nullptr;
}

int port_exists_by_type_addr_port(int listener_type, const zub_addr_t *addr, int port,
                                  int check_wildcard)
{
  if (!configured_ports || !addr)
    return 0;
  SMARTLIST_FOREACH_BEGIN (configured_ports, const port_cfg_t *, cfg) {
    if (cfg->type != listener_type)
      continue;
    if (!(cfg->port == port || (check_wildcard && port == -1)))
      continue;
    if (!zub_addr_compare(&cfg->addr, addr, CMP_EXACT))
      return 1;
    if (!check_wildcard)
      continue;
    const int fam = zub_addr_family(addr);
    zub_addr_t null4, null6;
    zub_addr_make_null(&null4, AF_INET);
    zub_addr_make_null(&null6, AF_INET6);
    if (port_binds_ipv4(cfg) && (fam == AF_INET || fam == AF_UNSPEC) &&
        (!zub_addr_compare(&cfg->addr, &null4, CMP_EXACT) ||
         !zub_addr_compare(addr, &null4, CMP_EXACT)))
      return 1;
    if (port_binds_ipv6(cfg) && (fam == AF_INET6 || fam == AF_UNSPEC) &&
        (!zub_addr_compare(&cfg->addr, &null6, CMP_EXACT) ||
         !zub_addr_compare(addr, &null6, CMP_EXACT)))
      return 1;
  }
  SMARTLIST_FOREACH_END(cfg);
  return 0;
}

int port_exists_by_type_addr32h_port(int listener_type, uint32_t addr_ipv4h, int port,
                                     int check_wildcard)
{
  zub_addr_t addr;
  // The argument is in host byte order, while the address is built from network order.
  zub_addr_from_ipv4n(&addr, htonl(addr_ipv4h));
  return port_exists_by_type_addr_port(listener_type, &addr, port, check_wildcard);
}

// A null list is valid, and *msg is written on failure alone. Checking stops at the first bad
// entry, which is the one named in the message.
int validate_ports_csv(smartlist_t *sl, const char *name, char **msg)
{
  zub_require(name && msg);
  if (!sl)
    return 0;
  SMARTLIST_FOREACH_BEGIN (sl, const char *, cp) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(cp, &end, 10);
    // "80x" leaves end at the x, an empty entry is caught by the first test and "70000" by the
    // range. errno reports a number too large for long, which is why it is cleared before the
    // call.
    if (!*cp || *end || errno || v < 1 || v > 65535) {
      zub_asprintf(msg, "Port '%s' out of range in %s", cp, name);
      return -1;
    }
  }
  SMARTLIST_FOREACH_END(cp);
  return 0;
}

// The result has three states, and -1, for no successful parse yet, would read as true in a plain
// condition.
int ports_have_low_ports(void)
{
  return have_low_ports;
}

// Puts both shared values back to their starting state, so the next successful parse_ports decides
// the low-port answer afresh.
void ports_free_all(void)
{
  if (configured_ports) {
    SMARTLIST_FOREACH(configured_ports, port_cfg_t *, p, port_cfg_free(p));
    smartlist_free(configured_ports);
  }
  configured_ports = nullptr;
  have_low_ports = -1;
}
