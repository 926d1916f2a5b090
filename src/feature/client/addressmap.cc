// The client's address map.

#include "feature/client/addressmap.h"

#include <bsd/string.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <limits>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuituse.h"
#include "core/or/edge_connection_st.h"
#include "core/or/relay.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/dns.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

struct addressmap_entry_t {
  char *new_address;  // null for an entry that only counts failures
  time_t expires;
  unsigned source : 3;
  unsigned src_wildcard : 1;
  unsigned dst_wildcard : 1;
  short num_resolve_failures;
};

// The virtual addresses handed out for one target, one of each kind.
struct virtaddress_entry_t {
  char *ipv4_address;
  char *ipv6_address;
  char *hostname_address;
};

struct virtual_addr_conf_t {
  zub_addr_t addr;
  maskbits_t bits;
};

strmap_t *addressmap = nullptr;
strmap_t *virtaddress_reversemap = nullptr;
virtual_addr_conf_t virtaddr_conf_ipv4;
virtual_addr_conf_t virtaddr_conf_ipv6;

constexpr int MAX_REWRITES = 16;
// A name whose lookups keep failing is remembered this long.
constexpr time_t MAX_DNS_ENTRY_AGE = 3 * 60 * 60;
constexpr int DEFAULT_DNS_TTL = 30 * 60;
constexpr int VIRTUAL_ADDR_ATTEMPTS = 1000;
constexpr time_t TIME_MAX_ = std::numeric_limits<time_t>::max();

// An address as a log line shows it: quoted, or hidden under SafeLogging.
// Each one has its own copy, so one line may show several.
class client_addr_for_log {
 public:
  explicit client_addr_for_log(const char *address) : quoted_(esc_for_log(address)) {}
  ~client_addr_for_log() { zub_free(quoted_); }
  client_addr_for_log(const client_addr_for_log &) = delete;
  client_addr_for_log &operator=(const client_addr_for_log &) = delete;
  const char *c_str() const { return safe_str_client(quoted_); }

 private:
  char *quoted_;
};
#define LOG_ADDR(a) client_addr_for_log(a).c_str()

addressmap_entry_t *get_entry(const char *address)
{
  return addressmap ? static_cast<addressmap_entry_t *>(strmap_get_lc(addressmap, address))
                    : nullptr;
}

void addressmap_ent_free(void *ent_)
{
  auto *ent = static_cast<addressmap_entry_t *>(ent_);
  if (!ent)
    return;
  zub_free(ent->new_address);
  zub_free(ent);
}

void addressmap_virtaddress_ent_free(void *ent_)
{
  auto *ent = static_cast<virtaddress_entry_t *>(ent_);
  if (!ent)
    return;
  zub_free(ent->ipv4_address);
  zub_free(ent->ipv6_address);
  zub_free(ent->hostname_address);
  zub_free(ent);
}

// Drops the reverse record's references to `address`, the virtual address
// of `ent`; a record left empty goes. The record is found through the
// entry's target, whatever the virtual ranges are now.
void addressmap_virtaddress_remove(const char *address, const addressmap_entry_t *ent)
{
  if (!ent || !ent->new_address || !virtaddress_reversemap)
    return;
  auto *ve = static_cast<virtaddress_entry_t *>(strmap_get(virtaddress_reversemap, ent->new_address));
  if (!ve)
    return;
  for (char **slot : {&ve->ipv4_address, &ve->ipv6_address, &ve->hostname_address}) {
    if (*slot && !strcmp(address, *slot)) {
      zub_free(*slot);
      *slot = nullptr;
    }
  }
  if (!ve->ipv4_address && !ve->ipv6_address && !ve->hostname_address) {
    addressmap_virtaddress_ent_free(ve);
    strmap_remove(virtaddress_reversemap, ent->new_address);
  }
}

void addressmap_ent_remove(const char *address, addressmap_entry_t *ent)
{
  addressmap_virtaddress_remove(address, ent);
  addressmap_ent_free(ent);
}

// Removes the entries for which `remove(key, entry)` holds.
template <class Pred>
void remove_if(Pred remove)
{
  if (!addressmap)
    return;
  for (strmap_iter_t it = strmap_iter_init(addressmap); !strmap_iter_done(it);) {
    const char *key;
    void *val;
    strmap_iter_get(it, &key, &val);
    auto *ent = static_cast<addressmap_entry_t *>(val);
    if (remove(key, ent)) {
      addressmap_ent_remove(key, ent);
      it = strmap_iter_next_rmv(addressmap, it);
    } else {
      it = strmap_iter_next(addressmap, it);
    }
  }
}

// The wildcard entry of the nearest super-domain of `address`, and the
// dot in front of it.
addressmap_entry_t *addressmap_match_superdomains(const char *address, const char **dot_out)
{
  for (const char *cp = strchr(address, '.'); cp; cp = strchr(cp + 1, '.')) {
    addressmap_entry_t *ent = get_entry(cp + 1);
    if (ent && ent->src_wildcard) {
      *dot_out = cp;
      return ent;
    }
  }
  return nullptr;
}

bool source_allowed(const addressmap_entry_t *ent, unsigned flags)
{
  switch (ent->source) {
    case ADDRMAPSRC_DNS: {
      // An answer that is not an address is always usable.
      zub_addr_t addr;
      const int family = zub_addr_parse(&addr, ent->new_address);
      if (family == AF_INET)
        return flags & REWRITE_USE_IPV4_DNS;
      if (family == AF_INET6)
        return flags & REWRITE_USE_IPV6_DNS;
      return true;
    }
    case ADDRMAPSRC_CONTROLLER:
    case ADDRMAPSRC_ZUBRC: return flags & REWRITE_USE_MAPADDRESS;
    case ADDRMAPSRC_AUTOMAP: return flags & REWRITE_USE_AUTOMAP;
    case ADDRMAPSRC_TRACKEXIT: return flags & REWRITE_USE_TRACKEXIT;
    default:
      log_warn(LD_BUG, "Unknown addrmap source value %d. Ignoring it.", int(ent->source));
      return false;
  }
}

const virtual_addr_conf_t &virtual_conf(int family)
{
  return family == AF_INET6 ? virtaddr_conf_ipv6 : virtaddr_conf_ipv4;
}

// A random address inside the virtual network `conf`.
void get_random_virtual_addr(const virtual_addr_conf_t *conf, zub_addr_t *addr_out)
{
  const bool ipv6 = zub_addr_family(&conf->addr) == AF_INET6;
  const int total_bytes = ipv6 ? 16 : 4;
  uint8_t bytes[16];
  uint8_t net[16];
  if (ipv6) {
    memcpy(net, zub_addr_to_in6_addr8(&conf->addr), 16);
  } else {
    const uint32_t n = zub_addr_to_ipv4n(&conf->addr);
    memcpy(net, &n, 4);
  }
  crypto_rand(reinterpret_cast<char *>(bytes), size_t(total_bytes));
  const int bits = conf->bits;
  memcpy(bytes, net, size_t(bits / 8));
  if (bits % 8) {
    const uint8_t keep = uint8_t(0xFF << (8 - bits % 8));
    bytes[bits / 8] = uint8_t((net[bits / 8] & keep) | (bytes[bits / 8] & ~keep));
  }
  if (ipv6) {
    zub_addr_from_ipv6_bytes(addr_out, bytes);
  } else {
    uint32_t n;
    memcpy(&n, bytes, 4);
    zub_addr_from_ipv4n(addr_out, n);
  }
  zub_require(zub_addr_compare_masked(addr_out, &conf->addr, conf->bits, CMP_EXACT) == 0);
}

// A virtual address of `type` that no entry has yet, or null.
char *addressmap_get_virtual_address(int type)
{
  zub_require(addressmap);
  char buf[64];
  if (type == RESOLVED_TYPE_HOSTNAME) {
    char rand_bytes[10];
    do {
      crypto_rand(rand_bytes, sizeof(rand_bytes));
      base32_encode(buf, sizeof(buf), rand_bytes, sizeof(rand_bytes));
      strlcat(buf, ".virtual", sizeof(buf));
    } while (strmap_get(addressmap, buf));
    return zub_strdup(buf);
  }
  if (type == RESOLVED_TYPE_IPV4 || type == RESOLVED_TYPE_IPV6) {
    const virtual_addr_conf_t &conf = virtual_conf(type == RESOLVED_TYPE_IPV6 ? AF_INET6 : AF_INET);
    for (int attempt = 0; attempt < VIRTUAL_ADDR_ATTEMPTS; ++attempt) {
      zub_addr_t addr;
      get_random_virtual_addr(&conf, &addr);
      if (type == RESOLVED_TYPE_IPV4) {
        // Network and broadcast addresses confuse some applications.
        const uint32_t last = zub_addr_to_ipv4h(&addr) & 0xFF;
        if (last == 0 || last == 0xFF)
          continue;
      }
      zub_addr_to_str(buf, &addr, sizeof(buf), 1);
      if (strmap_get(addressmap, buf))
        continue;
      char plain[64];
      zub_addr_to_str(plain, &addr, sizeof(plain), 0);
      if (strmap_get(addressmap, plain)) {
        log_warn(LD_BUG, "%s wasn't in the addressmap, but %s was.", buf, plain);
        continue;
      }
      return zub_strdup(buf);
    }
    log_warn(LD_CONFIG, "Ran out of virtual addresses!");
    return nullptr;
  }
  log_warn(LD_BUG, "Called with unsupported address type (%d)", type);
  return nullptr;
}

void client_dns_set_addressmap_impl(const char *address, const char *name, const char *exitname,
                                    int ttl)
{
  ttl = ttl < 0 ? DEFAULT_DNS_TTL : int(dns_clip_ttl(uint32_t(ttl)));
  char *extended_address = nullptr;
  char *extended_val = nullptr;
  if (exitname) {
    zub_asprintf(&extended_address, "%s.%s.exit", address, exitname);
    zub_asprintf(&extended_val, "%s.%s.exit", name, exitname);
  } else {
    extended_address = zub_strdup(address);
    extended_val = zub_strdup(name);
  }
  addressmap_register(extended_address, extended_val, approx_time() + ttl, ADDRMAPSRC_DNS, 0, 0);
  zub_free(extended_address);
}

}  // namespace

void addressmap_init(void)
{
  if (!addressmap)
    addressmap = strmap_new();
  if (!virtaddress_reversemap)
    virtaddress_reversemap = strmap_new();
}

void addressmap_free_all(void)
{
  if (addressmap)
    strmap_free(addressmap, addressmap_ent_free);
  if (virtaddress_reversemap)
    strmap_free(virtaddress_reversemap, addressmap_virtaddress_ent_free);
}

void addressmap_clear_configured(void)
{
  addressmap_get_mappings(nullptr, 0, 0, 0);
}

void addressmap_clear_transient(void)
{
  addressmap_get_mappings(nullptr, 2, TIME_MAX_, 0);
}

void addressmap_clean(time_t now)
{
  addressmap_get_mappings(nullptr, 2, now, 0);
}

void addressmap_clear_invalid_automaps(const or_options_t *options)
{
  const bool clear_all = !options->AutomapHostsOnResolve || !options->AutomapHostsSuffixes;
  // An automatic entry maps a virtual address to the name it stands for.
  remove_if([&](const char *virtual_addr, const addressmap_entry_t *ent) {
    if (ent->source != ADDRMAPSRC_AUTOMAP)
      return false;
    return clear_all || !addressmap_address_should_automap(ent->new_address, options) ||
           !address_is_in_virtual_range(virtual_addr);
  });
}

void addressmap_clear_excluded_trackexithosts(const or_options_t *options)
{
  const routerset_t *allow_nodes = options->ExitNodes;
  const routerset_t *exclude_nodes = options->ExcludeExitNodesUnion_;
  if (routerset_is_empty(allow_nodes))
    allow_nodes = nullptr;
  if (!allow_nodes && routerset_is_empty(exclude_nodes))
    return;
  remove_if([&](const char *address, const addressmap_entry_t *ent) {
    if (ent->source != ADDRMAPSRC_TRACKEXIT || !ent->new_address)
      return false;
    const char *target = ent->new_address;
    const size_t len = strlen(target);
    if (len < 6 || strcmpend(target, ".exit"))
      return false;
    const char *end = target + len - 5;
    const char *start = end;
    while (start > target && start[-1] != '.')
      --start;
    char *nodename = zub_strndup(start, size_t(end - start));
    const node_t *node = node_get_by_nickname(nodename, NICKNAME_LOOKUP_NO_WARN);
    zub_free(nodename);
    return !node || (allow_nodes && !routerset_contains_node(allow_nodes, node)) ||
           routerset_contains_node(exclude_nodes, node) ||
           !hostname_in_track_host_exits(options, address);
  });
}

void clear_trackexithost_mappings(const char *exitname)
{
  if (!addressmap || !exitname)
    return;
  char *suffix = nullptr;
  zub_asprintf(&suffix, ".%s.exit", exitname);
  remove_if([&](const char *, const addressmap_entry_t *ent) {
    return ent->source == ADDRMAPSRC_TRACKEXIT && ent->new_address &&
           !strcasecmpend(ent->new_address, suffix);
  });
  zub_free(suffix);
}

void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr,
                         int wildcard_new_addr)
{
  if (wildcard_new_addr)
    zub_require(wildcard_addr);
  addressmap_init();
  addressmap_entry_t *ent = get_entry(address);
  if (!new_address ||
      (!strcasecmp(address, new_address) && !wildcard_addr == !wildcard_new_addr)) {
    zub_free(new_address);
    if (ent) {
      addressmap_ent_remove(address, ent);
      strmap_remove_lc(addressmap, address);
    }
    return;
  }
  if (!ent) {
    ent = zub_new_zero<addressmap_entry_t>();
    strmap_set_lc(addressmap, address, ent);
  } else if (ent->new_address) {
    if (expires > 1) {
      log_info(LD_APP,
               "Temporary addressmap ('%s' to '%s') not performed, since it's already mapped "
               "to '%s'",
               LOG_ADDR(address), LOG_ADDR(new_address), LOG_ADDR(ent->new_address));
      zub_free(new_address);
      return;
    }
    addressmap_virtaddress_remove(address, ent);
    zub_free(ent->new_address);
  }
  ent->new_address = new_address;
  ent->expires = expires == 2 ? 1 : expires;
  ent->num_resolve_failures = 0;
  ent->source = source;
  ent->src_wildcard = wildcard_addr ? 1 : 0;
  ent->dst_wildcard = wildcard_new_addr ? 1 : 0;
  log_info(LD_CONFIG, "Addressmap: (re)mapped '%s' to '%s'", LOG_ADDR(address),
           LOG_ADDR(ent->new_address));
  control_event_address_mapped(address, ent->new_address, expires, nullptr, 0);
}

int addressmap_register_auto(const char *from, const char *to, time_t expires,
                             addressmap_entry_source_t source, const char **msg)
{
  const char *reason = "whoops, forgot the error message";
  int from_wildcard = 0, to_wildcard = 0;
  if (!strcmp(to, "*") || !strcmp(from, "*")) {
    reason = "can't remap from or to *";
    goto err;
  }
  if (!strncmp(from, "*.", 2)) {
    from += 2;
    from_wildcard = 1;
    if (!strncmp(to, "*.", 2)) {
      to += 2;
      to_wildcard = 1;
    }
  }
  if (!from_wildcard && !strncmp(to, "*.", 2)) {
    reason = "can only use wildcard (i.e. '*.') if 'from' address uses wildcard also";
    goto err;
  }
  if (address_is_invalid_destination(to, 1)) {
    reason = "destination is invalid";
    goto err;
  }
  addressmap_register(from, zub_strdup(to), expires, source, from_wildcard, to_wildcard);
  return 0;
err:
  if (msg)
    *msg = reason;
  return -1;
}

int addressmap_rewrite(char *address, size_t maxlen, unsigned flags, time_t *expires_out,
                       addressmap_entry_source_t *exit_source_out)
{
  time_t expires = TIME_MAX_;
  addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
  char *addr_orig = zub_strdup(address);
  int rewrites = 0;
  for (; rewrites < MAX_REWRITES; ++rewrites) {
    bool exact_match = false;
    const char *wildcard_dot = nullptr;
    addressmap_entry_t *ent = get_entry(address);
    if (ent && ent->new_address) {
      // Every sub-domain mapped to the domain itself: done, not a loop.
      if (ent->src_wildcard && !ent->dst_wildcard && !strcasecmp(address, ent->new_address))
        break;
      exact_match = true;
    } else {
      ent = addressmap_match_superdomains(address, &wildcard_dot);
    }
    if (!ent || !ent->new_address || !source_allowed(ent, flags))
      break;

    // The earlier text is kept only for the log line.
    char *before = log_message_is_interesting(LOG_INFO) ? zub_strdup(address) : nullptr;
    if (ent->dst_wildcard && !exact_match) {
      // Keep the sub-domain part in front of the new domain.
      address[wildcard_dot - address] = '\0';
      strlcat(address, ".", maxlen);
      strlcat(address, ent->new_address, maxlen);
    } else {
      strlcpy(address, ent->new_address, maxlen);
    }
    if (!strcmpend(address, ".exit") && strcmpend(addr_orig, ".exit") &&
        exit_source == ADDRMAPSRC_NONE)
      exit_source = addressmap_entry_source_t(ent->source);
    if (before)
      log_info(LD_APP, "Addressmap: rewriting %s to %s", LOG_ADDR(before), LOG_ADDR(address));
    zub_free(before);
    if (ent->expires > 1 && ent->expires < expires)
      expires = ent->expires;
  }
  if (rewrites == MAX_REWRITES)
    log_warn(LD_CONFIG, "Loop detected: we've rewritten %s 16 times! Using it as-is.",
             LOG_ADDR(addr_orig));
  zub_free(addr_orig);
  if (expires_out)
    *expires_out = expires;
  if (exit_source_out)
    *exit_source_out = exit_source;
  return rewrites > 0;
}

int addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                               time_t *expires_out)
{
  zub_addr_t addr;
  const int family = zub_addr_parse(&addr, address);
  if ((family == AF_INET && !(flags & REWRITE_USE_IPV4_DNS)) ||
      (family == AF_INET6 && !(flags & REWRITE_USE_IPV6_DNS))) {
    if (expires_out)
      *expires_out = TIME_MAX_;
    return 0;
  }
  char *key = nullptr;
  zub_asprintf(&key, "REVERSE[%s]", address);
  const addressmap_entry_t *ent = get_entry(key);
  time_t expires = TIME_MAX_;
  int found = 0;
  if (ent && ent->new_address) {
    log_info(LD_APP, "Rewrote reverse lookup %s -> %s", LOG_ADDR(key), LOG_ADDR(ent->new_address));
    strlcpy(address, ent->new_address, maxlen);
    if (ent->expires > 1)
      expires = ent->expires;
    found = 1;
  }
  zub_free(key);
  if (expires_out)
    *expires_out = expires;
  return found;
}

int addressmap_have_mapping(const char *address, int update_expiry)
{
  addressmap_entry_t *ent = get_entry(address);
  if (!ent)
    return 0;
  if (update_expiry && ent->source == ADDRMAPSRC_TRACKEXIT)
    ent->expires = approx_time() + update_expiry;
  return 1;
}

int addressmap_address_should_automap(const char *address, const or_options_t *options)
{
  smartlist_t *suffix_list = options->AutomapHostsSuffixes;
  if (!suffix_list)
    return 0;
  SMARTLIST_FOREACH_BEGIN (suffix_list, const char *, suffix) {
    if (!strcmp(suffix, "."))
      return 1;
    if (!strcasecmpend(address, suffix))
      return 1;
  } SMARTLIST_FOREACH_END(suffix);
  return 0;
}

const char *addressmap_register_virtual_address(int type, char *new_address)
{
  zub_require(addressmap);
  zub_require(virtaddress_reversemap);
  if (type != RESOLVED_TYPE_IPV4 && type != RESOLVED_TYPE_IPV6 && type != RESOLVED_TYPE_HOSTNAME) {
    log_warn(LD_BUG, "Called with unsupported address type (%d)", type);
    zub_free(new_address);
    return nullptr;
  }
  auto *vent = static_cast<virtaddress_entry_t *>(strmap_get(virtaddress_reversemap, new_address));
  const bool vent_needs_to_be_added = !vent;
  if (!vent)
    vent = zub_new_zero<virtaddress_entry_t>();
  char **addrp = type == RESOLVED_TYPE_IPV4   ? &vent->ipv4_address
                 : type == RESOLVED_TYPE_IPV6 ? &vent->ipv6_address
                                              : &vent->hostname_address;
  if (*addrp) {
    const addressmap_entry_t *ent = get_entry(*addrp);
    if (ent && ent->new_address && !strcasecmp(new_address, ent->new_address)) {
      zub_free(new_address);
      zub_require(!vent_needs_to_be_added);
      return *addrp;
    }
    log_warn(LD_BUG,
             "Internal confusion: I thought that '%s' was mapped to by '%s', but '%s' really "
             "maps to '%s'. This is a harmless bug.",
             LOG_ADDR(new_address), LOG_ADDR(*addrp), LOG_ADDR(*addrp),
             ent && ent->new_address ? LOG_ADDR(ent->new_address) : "(nothing)");
  }
  zub_free(*addrp);
  *addrp = addressmap_get_virtual_address(type);
  if (!*addrp) {
    zub_free(new_address);
    if (vent_needs_to_be_added)
      addressmap_virtaddress_ent_free(vent);
    return nullptr;
  }
  log_info(LD_APP, "Registering map from %s to %s", LOG_ADDR(*addrp), LOG_ADDR(new_address));
  if (vent_needs_to_be_added)
    strmap_set(virtaddress_reversemap, new_address, vent);
  addressmap_register(*addrp, new_address, 2, ADDRMAPSRC_AUTOMAP, 0, 0);
  return *addrp;
}

int address_is_in_virtual_range(const char *address)
{
  zub_require(address);
  if (!strcasecmpend(address, ".virtual"))
    return 1;
  zub_addr_t addr;
  const int family = zub_addr_parse(&addr, address);
  if (family != AF_INET && family != AF_INET6)
    return 0;
  const virtual_addr_conf_t &conf = virtual_conf(family);
  return zub_addr_family(&conf.addr) == family &&
         zub_addr_compare_masked(&addr, &conf.addr, conf.bits, CMP_EXACT) == 0;
}

int parse_virtual_addr_network(const char *val, int family, int validate_only, char **msg)
{
  const bool ipv6 = family == AF_INET6;
  const char *suffix = ipv6 ? "IPv6" : "";
  // Smaller networks run out of addresses too soon.
  const int max_prefix_bits = ipv6 ? 104 : 16;
  if (!val || !*val) {
    if (msg)
      zub_asprintf(msg, "Value not present (%s) after VirtualAddressNetwork%s",
                   val ? "Empty" : "NULL", suffix);
    return -1;
  }
  zub_addr_t addr;
  maskbits_t bits;
  if (zub_addr_parse_mask_ports(val, 0, &addr, &bits, nullptr, nullptr) < 0) {
    if (msg)
      zub_asprintf(msg, "Error parsing VirtualAddressNetwork%s %s", suffix, val);
    return -1;
  }
  if (zub_addr_family(&addr) != family) {
    if (msg)
      zub_asprintf(msg, "Incorrect address type for VirtualAddressNetwork%s", suffix);
    return -1;
  }
  if (bits > max_prefix_bits) {
    if (msg)
      zub_asprintf(msg, "VirtualAddressNetwork%s expects a /%d network or larger", suffix,
                   max_prefix_bits);
    return -1;
  }
  if (!validate_only) {
    virtual_addr_conf_t &conf = ipv6 ? virtaddr_conf_ipv6 : virtaddr_conf_ipv4;
    zub_addr_copy(&conf.addr, &addr);
    conf.bits = bits;
  }
  return 0;
}

int client_dns_incr_failures(const char *address)
{
  addressmap_init();
  addressmap_entry_t *ent = get_entry(address);
  if (!ent) {
    ent = zub_new_zero<addressmap_entry_t>();
    ent->expires = approx_time() + MAX_DNS_ENTRY_AGE;
    strmap_set_lc(addressmap, address, ent);
  }
  if (ent->num_resolve_failures < SHRT_MAX)
    ++ent->num_resolve_failures;
  log_info(LD_APP, "Address %s now has %d resolve failures.", LOG_ADDR(address),
           ent->num_resolve_failures);
  return ent->num_resolve_failures;
}

void client_dns_clear_failures(const char *address)
{
  if (addressmap_entry_t *ent = get_entry(address))
    ent->num_resolve_failures = 0;
}

void client_dns_set_addressmap(entry_connection_t *for_conn, const char *address,
                               const zub_addr_t *val, const char *exitname, int ttl)
{
  zub_require(address);
  zub_require(val);
  zub_addr_t addr_tmp;
  if (zub_addr_parse(&addr_tmp, address) >= 0)
    return;  // a lookup of an address needs no cache
  const int family = zub_addr_family(val);
  if ((family == AF_INET && !for_conn->entry_cfg.cache_ipv4_answers) ||
      (family == AF_INET6 && !for_conn->entry_cfg.cache_ipv6_answers) ||
      (family != AF_INET && family != AF_INET6))
    return;
  char valbuf[ZUB_ADDR_BUF_LEN];
  if (!zub_addr_to_str(valbuf, val, sizeof(valbuf), 1))
    return;
  client_dns_set_addressmap_impl(address, valbuf, exitname, ttl);
}

void client_dns_set_reverse_addressmap(entry_connection_t *for_conn, const char *address,
                                       const char *v, const char *exitname, int ttl)
{
  zub_require(address);
  zub_require(v);
  zub_addr_t addr;
  const int family = zub_addr_parse(&addr, address);
  if ((family == AF_INET && !for_conn->entry_cfg.cache_ipv4_answers) ||
      (family == AF_INET6 && !for_conn->entry_cfg.cache_ipv6_answers))
    return;
  char *key = nullptr;
  zub_asprintf(&key, "REVERSE[%s]", address);
  client_dns_set_addressmap_impl(key, v, exitname, ttl);
  zub_free(key);
}

void addressmap_get_mappings(smartlist_t *sl, time_t min_expires, time_t max_expires,
                             int want_expiry)
{
  if (!addressmap)
    return;
  for (strmap_iter_t it = strmap_iter_init(addressmap); !strmap_iter_done(it);) {
    const char *key;
    void *val;
    strmap_iter_get(it, &key, &val);
    auto *ent = static_cast<addressmap_entry_t *>(val);
    if (ent->expires < min_expires || ent->expires > max_expires) {
      it = strmap_iter_next(addressmap, it);
      continue;
    }
    if (!sl) {
      addressmap_ent_remove(key, ent);
      it = strmap_iter_next_rmv(addressmap, it);
      continue;
    }
    if (ent->new_address) {
      const char *src_wc = ent->src_wildcard ? "*." : "";
      const char *dst_wc = ent->dst_wildcard ? "*." : "";
      if (!want_expiry) {
        smartlist_add_asprintf(sl, "%s%s %s%s", src_wc, key, dst_wc, ent->new_address);
      } else if (ent->expires < 3 || ent->expires == TIME_MAX_) {
        smartlist_add_asprintf(sl, "%s%s %s%s NEVER", src_wc, key, dst_wc, ent->new_address);
      } else {
        char isotime[ISO_TIME_LEN + 1];
        format_iso_time(isotime, ent->expires);
        smartlist_add_asprintf(sl, "%s%s %s%s \"%s\"", src_wc, key, dst_wc, ent->new_address,
                               isotime);
      }
    }
    it = strmap_iter_next(addressmap, it);
  }
}

const char *addressmap_get_mapping(const char *address, time_t *expires,
                                   addressmap_entry_source_t *source, int *wildcard_addr,
                                   int *wildcard_new_addr)
{
  const addressmap_entry_t *ent = get_entry(address);
  if (!ent)
    return nullptr;
  if (expires)
    *expires = ent->expires;
  if (source)
    *source = addressmap_entry_source_t(ent->source);
  if (wildcard_addr)
    *wildcard_addr = ent->src_wildcard;
  if (wildcard_new_addr)
    *wildcard_new_addr = ent->dst_wildcard;
  return ent->new_address;
}

int addressmap_size(void)
{
  return addressmap ? strmap_size(addressmap) : 0;
}

int address_is_invalid_destination(const char *address, int client)
{
  const or_options_t *options = get_options();
  if (client ? options->AllowNonRFC953Hostnames : options->ServerDNSAllowNonRFC953Hostnames)
    return 0;
  zub_addr_t a;
  if (zub_addr_parse(&a, address) >= 0)
    return 0;
  for (; *address; ++address) {
    const unsigned char c = static_cast<unsigned char>(*address);
    if (!isalnum(c) && c != '-' && c != '.' && c != '_')
      return 1;
  }
  return 0;
}
