#pragma once
// The client's address map: addresses that streams are redirected to,
// from the configuration (never expiring), the controller, automatic
// mappings and remembered exits. Keys are lower-case. Main thread only.

#include <ctime>

enum addressmap_entry_source_t {
  ADDRMAPSRC_CONTROLLER = 0,
  ADDRMAPSRC_AUTOMAP = 1,
  ADDRMAPSRC_ZUBRC = 2,
  ADDRMAPSRC_TRACKEXIT = 3,
  ADDRMAPSRC_DNS = 4,
  ADDRMAPSRC_NONE = 5,
};

void addressmap_init(void);
void addressmap_free_all(void);
// Removes every mapping that never expires (expiry 0).
void addressmap_clear_configured(void);
// Removes every mapping that has an expiry time.
void addressmap_clear_transient(void);
// Adds or replaces the mapping of `address`; takes ownership of
// `new_address`. An expiry of 0 never expires.
void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr,
                         int wildcard_new_addr);
// Registers from -> to, with "*." wildcards. 0, or -1 with *msg a
// constant text (not to be freed).
int addressmap_register_auto(const char *from, const char *to, time_t expires,
                             addressmap_entry_source_t source, const char **msg);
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
