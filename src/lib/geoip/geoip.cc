#include "lib/geoip/geoip.h"

#include "lib/net/address.h"

namespace {
const geoip_provider_t *provider = nullptr;
}

void geoip_set_provider(const geoip_provider_t *p)
{
  provider = p;
}

int geoip_get_country_by_addr(const zub_addr_t *addr)
{
  if (!addr || !provider || !provider->country_by_addr)
    return -1;
  // Other families are turned away here, so the provider has to deal with IPv4 and IPv6 only.
  const sa_family_t family = zub_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return -1;
  return provider->country_by_addr(addr);
}

country_t geoip_get_country(const char *countrycode)
{
  if (!countrycode || !provider || !provider->country_by_code)
    return -1;
  return provider->country_by_code(countrycode);
}

const char *geoip_get_country_name(country_t num)
{
  if (!provider || !provider->country_name)
    return "??";
  const char *name = provider->country_name(num);
  return name ? name : "??";
}

int geoip_get_n_countries(void)
{
  if (!provider || !provider->n_countries)
    return 0;
  return provider->n_countries();
}

int geoip_is_loaded(sa_family_t family)
{
  if (!provider || !provider->is_loaded)
    return 0;
  return provider->is_loaded(family);
}
