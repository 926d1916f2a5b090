#pragma once
// The client's address map: the addresses streams are redirected to, from
// the configuration (never expiring), the controller, automatic mappings
// to virtual addresses, remembered exits and cached DNS answers, with the
// count of failed lookups per name and, for each name given virtual
// addresses, the reverse record that keeps them. Keys are lower-case.
// Main thread only.

#include <sys/socket.h>

#include <cstddef>
#include <ctime>

struct entry_connection_t;
struct or_options_t;
struct smartlist_t;
struct zub_addr_t;

enum addressmap_entry_source_t {
  ADDRMAPSRC_CONTROLLER = 0,
  ADDRMAPSRC_AUTOMAP = 1,
  ADDRMAPSRC_ZUBRC = 2,
  ADDRMAPSRC_TRACKEXIT = 3,
  ADDRMAPSRC_DNS = 4,
  ADDRMAPSRC_NONE = 5,  // no mapping; never stored
};

// Which kinds of entry a rewrite may use.
#define REWRITE_USE_IPV4_DNS (1u << 0)
#define REWRITE_USE_IPV6_DNS (1u << 1)
#define REWRITE_USE_MAPADDRESS (1u << 2)
#define REWRITE_USE_AUTOMAP (1u << 3)
#define REWRITE_USE_TRACKEXIT (1u << 4)

void addressmap_init(void);
void addressmap_free_all(void);
// Removes the entries that never expire (expiry 0).
void addressmap_clear_configured(void);
// Removes the entries with an expiry time (2 and later).
void addressmap_clear_transient(void);
// Removes the entries expired by `now`.
void addressmap_clean(time_t now);
// After an option change: automatic mappings that no longer qualify, and
// remembered exits that are now excluded.
void addressmap_clear_invalid_automaps(const or_options_t *options);
void addressmap_clear_excluded_trackexithosts(const or_options_t *options);
// Removes the remembered exits that lead to `exitname`.
void clear_trackexithost_mappings(const char *exitname);

// Adds, replaces or (with a null or identical `new_address`) removes the
// mapping of `address`; takes ownership of `new_address`. Expiry 0 comes
// from the configuration, 1 never expires, anything later is a time. A
// temporary mapping never replaces an existing one.
void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr,
                         int wildcard_new_addr);
// Registers from -> to, with "*." wildcards. 0, or -1 with *msg a
// constant text (not to be freed).
int addressmap_register_auto(const char *from, const char *to, time_t expires,
                             addressmap_entry_source_t source, const char **msg);

// Rewrites `address` (a buffer of `maxlen`) in place through at most 16
// mappings of the kinds `flags` allows. True when it was rewritten; the
// earliest expiry met (or the largest time) and the source of the entry
// that made it a .exit address (or ADDRMAPSRC_NONE) go to the outputs
// when given.
int addressmap_rewrite(char *address, size_t maxlen, unsigned flags, time_t *expires_out,
                       addressmap_entry_source_t *exit_source_out);
// The cached name of an address looked up in reverse, in place. True when
// found.
int addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                               time_t *expires_out);
// Whether any entry exists for `address`; a remembered exit's expiry is
// then moved to `update_expiry` seconds from now when that is not 0.
int addressmap_have_mapping(const char *address, int update_expiry);
// Whether AutomapHostsSuffixes covers `address`.
int addressmap_address_should_automap(const char *address, const or_options_t *options);
// A virtual address of `type` (RESOLVED_TYPE_IPV4, _IPV6 or _HOSTNAME)
// mapped to `new_address` (owned from now on); the same one again for the
// same target. The text stays the map's. Null when none is free.
const char *addressmap_register_virtual_address(int type, char *new_address);
// A name ending in .virtual, or an address inside the virtual network of
// its family.
int address_is_in_virtual_range(const char *address);
// Checks a VirtualAddrNetworkIPv4 (AF_INET) or VirtualAddrNetworkIPv6
// (AF_INET6) value and, unless validate_only, makes it the virtual network.
// 0, or -1 with a new message in *msg when msg is given.
int parse_virtual_addr_network(const char *val, int family, int validate_only, char **msg);

// Failed remote lookups of `address`: counts one more and returns the
// count (at most 32767); forgets them.
int client_dns_incr_failures(const char *address);
void client_dns_clear_failures(const char *address);
// Caches a lookup's answer for the stream's port flags: `address` resolved
// to `val` (or, in reverse, to the name `v`) through exit `exitname` (or
// null) for `ttl` seconds (negative: 1800).
void client_dns_set_addressmap(entry_connection_t *for_conn, const char *address,
                               const zub_addr_t *val, const char *exitname, int ttl);
void client_dns_set_reverse_addressmap(entry_connection_t *for_conn, const char *address,
                                       const char *v, const char *exitname, int ttl);

// Lists, as "from to" texts (with " NEVER" or " \"time\"" when
// `want_expiry`), the entries with a target whose expiry lies in
// [min_expires, max_expires]; without a list, removes those entries.
void addressmap_get_mappings(smartlist_t *sl, time_t min_expires, time_t max_expires,
                             int want_expiry);

// The mapping registered for `address` (its target stays the map's), or
// null; the other outputs (when given) describe it.
const char *addressmap_get_mapping(const char *address, time_t *expires,
                                   addressmap_entry_source_t *source, int *wildcard_addr,
                                   int *wildcard_new_addr);
int addressmap_size(void);

// True for a host name with characters other than letters, digits, '-',
// '.' and '_', unless AllowNonRFC953Hostnames (client) or
// ServerDNSAllowNonRFC953Hostnames (exit side) allows them. Addresses are
// valid.
int address_is_invalid_destination(const char *address, int client);
