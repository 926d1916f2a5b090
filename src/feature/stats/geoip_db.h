#pragma once
// The GeoIP database: IPv4 and IPv6 address ranges with their countries,
// read from the GeoIPFile and GeoIPv6File tables. Loading installs it as
// the provider of the lookups in lib/geoip/geoip.h.

#include <sys/socket.h>

#include <cstdint>

#include "lib/geoip/country.h"

struct zub_addr_t;
struct control_connection_t;

// Reads a table of `family` (AF_INET or AF_INET6) from `filename`,
// replacing that family's table: 0 once read (bad lines skipped with a
// warning each), -1 when it cannot be opened, the old table kept. An open
// failure is logged at `severity` with `reason` after it.
int geoip_load_file(sa_family_t family, const char *filename, int severity, const char *reason);

// Country index of an address: 0 in no range, -1 when its family's table
// is not loaded (or the address is of another family).
int geoip_get_country_by_ipv4(uint32_t ipaddr);  // host order
int geoip_get_country_by_ipv6(const uint8_t addr[16]);
int geoip_db_country_by_addr(const zub_addr_t *addr);

// The family's file digest as 40 uppercase hex digits (a static buffer,
// valid until the next call).
const char *geoip_db_digest(sa_family_t family);
// Whether the country list and the family's table exist.
int geoip_db_is_loaded(sa_family_t family);

// The "ip-to-country/" questions: 0 with *answer (or nothing when the
// question is not one of them), -1 with *errmsg.
int getinfo_helper_geoip(control_connection_t *control_conn, const char *question, char **answer,
                         const char **errmsg);

// The country list for the client statistics: the number of countries (0
// while no list exists), a country's lower-case code, and its count of
// consensus requests, which geoip_db_note_ns_request raises (an unknown
// country counts as "??") and geoip_db_reset_ns_requests zeroes.
int geoip_db_n_countries(void);
const char *geoip_db_country_code(int idx);
uint32_t geoip_db_n_v3_ns_requests(int idx);
void geoip_db_note_ns_request(int idx);
void geoip_db_reset_ns_requests(void);

// Back to nothing loaded, the lookups answering unknown.
void geoip_db_free_all(void);
