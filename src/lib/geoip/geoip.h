#pragma once
// Countries of addresses. The lookups go through a provider that the GeoIP
// subsystem installs once it has loaded its tables; until then no address
// has a country and no country code is known.

#include <sys/socket.h>

#include "lib/geoip/country.h"

struct zub_addr_t;

struct geoip_provider_t {
  // Country index of an IPv4 or IPv6 address, -1 when unknown.
  int (*country_by_addr)(const zub_addr_t *addr);
  // Index of a two-letter code (any case), -1 when unknown.
  country_t (*country_by_code)(const char *countrycode);
  // Lower-case code of an index; "??" for an unknown one.
  const char *(*country_name)(country_t num);
  int (*n_countries)(void);
  // Whether a table of that family (AF_INET, AF_INET6) is loaded.
  int (*is_loaded)(sa_family_t family);
};

// Installs `p` (not copied; it must outlive its use). Null goes back to
// the empty answers.
void geoip_set_provider(const geoip_provider_t *p);

// -1 when unknown, also for a null address or another family.
int geoip_get_country_by_addr(const zub_addr_t *addr);
// -1 when unknown.
country_t geoip_get_country(const char *countrycode);
// "??" when unknown.
const char *geoip_get_country_name(country_t num);
// The number of known countries; 0 without tables.
int geoip_get_n_countries(void);
int geoip_is_loaded(sa_family_t family);
