/*
 * Turns text tables of address ranges into sorted vectors and finds an address's country in them
 * by binary search. Both address families share one country list; ranges store an index into it,
 * and its elements also carry the counters of consensus requests. geoip_load_file parses line by
 * line, sorts the result, keeps the file's digest and installs the lookups as the provider, after
 * which the control question and the client statistics read the same data. Countries are only ever
 * appended until geoip_db_free_all, so an index keeps its meaning when a table is loaded again.
 */
#include "feature/stats/geoip_db.h"

#include <arpa/inet.h>
#include <bsd/string.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature/stats/geoip_db_internal.h"
#include "feature/stats/geoip_stats.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/geoip/geoip.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/scanf.h"
#include "lib/string/compat_ctype.h"

namespace {

// The code is two characters and a terminator in lower case. The counter belongs to the request
// statistics and survives a reload of the tables.
struct Country {
  char countrycode[3];
  uint32_t n_v3_ns_requests;
};

// Both ends belong to the range and are in host order, so comparing the numbers orders the
// addresses.
struct Ipv4Entry {
  uint32_t ip_low, ip_high;
  country_t country;
};
// The bytes are in network order, most significant first, so the array's lexicographic comparison
// is also the numeric order of the addresses.
struct Ipv6Entry {
  std::array<uint8_t, 16> ip_low, ip_high;
  country_t country;
};

// Present once created; index 0 is "??".
std::unique_ptr<std::vector<Country>> geoip_countries;
// Lower-case code to its index plus one.
std::unordered_map<std::string, int> country_idxplus1_by_lc_code;
// Null means the family was never loaded and lookups answer -1; an empty vector means loaded
// without ranges, and they answer 0.
std::unique_ptr<std::vector<Ipv4Entry>> geoip_ipv4_entries;
std::unique_ptr<std::vector<Ipv6Entry>> geoip_ipv6_entries;
char geoip_digest[DIGEST_LEN];
char geoip6_digest[DIGEST_LEN];

// Indices are signed 16-bit: a code past the last one cannot be counted.
constexpr size_t kMaxCountries = size_t(INT16_MAX) + 1;

const char *family_name(sa_family_t family)
{
  return family == AF_INET ? "IPv4" : "IPv6";
}

void init_geoip_countries(void)
{
  if (geoip_countries)
    return;
  geoip_countries = std::make_unique<std::vector<Country>>();
  geoip_countries->push_back(Country{{'?', '?', '\0'}, 0});
  country_idxplus1_by_lc_code["??"] = 1;
}

std::string lower(const char *code)
{
  std::string lc(code);
  for (char &c : lc)
    c = char(ZUB_TOLOWER(c));
  return lc;
}

// The index of `code`, added when new; -1 when no index is left for it.
int country_index_adding(const char *code)
{
  // Codes are folded first, so "US" and "us" share one country.
  const std::string lc = lower(code);
  const auto found = country_idxplus1_by_lc_code.find(lc);
  if (found != country_idxplus1_by_lc_code.end())
    return found->second - 1;
  // A full list holds 32768 countries with 32767 as the last index, the most country_t can hold.
  // Refusing here keeps the casts to country_t from wrapping to a negative index.
  if (geoip_countries->size() >= kMaxCountries)
    return -1;
  Country c{};
  strlcpy(c.countrycode, lc.c_str(), sizeof(c.countrycode));
  geoip_countries->push_back(c);
  const int idx = int(geoip_countries->size()) - 1;
  country_idxplus1_by_lc_code[lc] = idx + 1;
  return idx;
}

// Adds a range; -1 when its code can get no index.
int geoip_add_entry(const zub_addr_t *low, const zub_addr_t *high, const char *country)
{
  // Tested before the country is looked up, so a reversed range leaves no trace in the list. It is
  // dropped with result 0, and geoip_parse_entry therefore logs no line for it.
  if (zub_addr_compare(high, low, CMP_EXACT) < 0) {
    zub_expect_once(!"GeoIP range with its high end below its low end");
    return 0;
  }
  const int idx = country_index_adding(country);
  if (idx < 0)
    return -1;
  if (zub_addr_family(low) == AF_INET) {
    geoip_ipv4_entries->push_back({zub_addr_to_ipv4h(low), zub_addr_to_ipv4h(high), country_t(idx)});
  } else {
    Ipv6Entry e;
    memcpy(e.ip_low.data(), zub_addr_to_in6_addr8(low), 16);
    memcpy(e.ip_high.data(), zub_addr_to_in6_addr8(high), 16);
    e.country = country_t(idx);
    geoip_ipv6_entries->push_back(e);
  }
  return 0;
}

// Needs ranges that are sorted and do not overlap, so that the high ends rise together with the
// low ends. With ranges 10-19 and 30-39, key 35 finds the second range; key 25 also lands there
// but lies below its low end and gives 0, and key 40 runs off the end and gives 0.
template <class Entry, class Key, class Less>
int find_country(const std::vector<Entry> *entries, const Key &key, Less less)
{
  if (!entries)
    return -1;
  // The first range whose high end is not below the key.
  const auto it = std::partition_point(entries->begin(), entries->end(),
                                       [&](const Entry &e) { return less(e.ip_high, key); });
  if (it == entries->end() || less(key, it->ip_low))
    return 0;
  return it->country;
}

int provider_country_by_addr(const zub_addr_t *addr)
{
  return geoip_db_country_by_addr(addr);
}
country_t provider_country_by_code(const char *code)
{
  const auto found = country_idxplus1_by_lc_code.find(lower(code));
  return found == country_idxplus1_by_lc_code.end() ? country_t(-1) : country_t(found->second - 1);
}
const char *provider_country_name(country_t num)
{
  if (!geoip_countries || num < 0 || size_t(num) >= geoip_countries->size())
    return "??";
  // The pointer leads into the vector's element, so it holds only until a country is added or the
  // list is freed.
  return (*geoip_countries)[size_t(num)].countrycode;
}
int provider_n_countries(void)
{
  // Creates the list on demand, so the count is at least 1.
  init_geoip_countries();
  return int(geoip_countries->size());
}
int provider_is_loaded(sa_family_t family)
{
  return geoip_db_is_loaded(family);
}

const geoip_provider_t provider = {provider_country_by_addr, provider_country_by_code,
                                   provider_country_name, provider_n_countries,
                                   provider_is_loaded};

}  // namespace

// Appends the range without sorting. geoip_load_file sorts after the last line; ranges added by
// calling this directly are found reliably only if they arrive in ascending order.
int geoip_parse_entry(const char *line, sa_family_t family)
{
  zub_require(family == AF_INET || family == AF_INET6);
  init_geoip_countries();
  if (family == AF_INET && !geoip_ipv4_entries)
    geoip_ipv4_entries = std::make_unique<std::vector<Ipv4Entry>>();
  if (family == AF_INET6 && !geoip_ipv6_entries)
    geoip_ipv6_entries = std::make_unique<std::vector<Ipv6Entry>>();

  while (ZUB_ISSPACE(*line))
    ++line;
  // Leading white space is already skipped, so an indented comment counts too. A blank line does
  // not: it fails to parse and gets the warning.
  if (*line == '#')
    return 0;

  zub_addr_t low, high;
  char country[3] = {0};
  bool parsed = false;
  if (family == AF_INET) {
    unsigned low_num = 0, high_num = 0;
    if (zub_sscanf(line, "%u,%u,%2s", &low_num, &high_num, country) == 3 ||
        zub_sscanf(line, "\"%u\",\"%u\",\"%2s\",", &low_num, &high_num, country) == 3) {
      zub_addr_from_ipv4n(&low, htonl(low_num));
      zub_addr_from_ipv4n(&high, htonl(high_num));
      parsed = true;
    }
  } else if (strlen(line) <= 511) {
    // strtok_r writes into its text, so it works on a copy. The length test above ensures that the
    // copy is complete.
    char buf[512];
    strlcpy(buf, line, sizeof(buf));
    char *state = nullptr;
    const char *low_str = strtok_r(buf, ",", &state);
    const char *high_str = low_str ? strtok_r(nullptr, ",", &state) : nullptr;
    const char *code = high_str ? strtok_r(nullptr, "\n", &state) : nullptr;
    uint8_t lo[16], hi[16];
    // The code runs to the end of the line and must be exactly two characters, so further columns
    // make the line fail.
    if (code && strlen(code) == 2 && zub_inet_pton(AF_INET6, low_str, lo) > 0 &&
        zub_inet_pton(AF_INET6, high_str, hi) > 0) {
      zub_addr_from_ipv6_bytes(&low, lo);
      zub_addr_from_ipv6_bytes(&high, hi);
      memcpy(country, code, 3);
      parsed = true;
    }
  }
  // low and high are set only when parsed is true; the order of the two tests keeps them from
  // being read otherwise.
  if (!parsed || geoip_add_entry(&low, &high, country) < 0) {
    log_warn(LD_GENERAL, "Unable to parse line from GEOIP %s file: %s", family_name(family),
             escaped(line));
    return -1;
  }
  return 0;
}

int geoip_load_file(sa_family_t family, const char *filename, int severity, const char *reason)
{
  zub_require(family == AF_INET || family == AF_INET6);
  FILE *f = fopen(filename, "r");
  if (!f) {
    log_fn(severity, LD_GENERAL, "Failed to open GEOIP file %s.  %s", escaped(filename),
           reason ? reason : "");
    return -1;
  }
  init_geoip_countries();
  // The old table is replaced only after the file has opened. The country list stays, as the other
  // family's ranges and the request counters depend on its indices.
  if (family == AF_INET)
    geoip_ipv4_entries = std::make_unique<std::vector<Ipv4Entry>>();
  else
    geoip_ipv6_entries = std::make_unique<std::vector<Ipv6Entry>>();
  crypto_digest_t *digest = crypto_digest_new();
  log_notice(LD_GENERAL, "Parsing GEOIP %s file %s.", family_name(family), filename);
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) {
    // Every byte read counts in the digest, whether or not its line parses.
    crypto_digest_add_bytes(digest, buf, strlen(buf));
    (void)geoip_parse_entry(buf, family);
  }
  fclose(f);
  if (family == AF_INET) {
    // The lookups' binary search depends on this order, and the file need not be sorted.
    std::sort(geoip_ipv4_entries->begin(), geoip_ipv4_entries->end(),
              [](const Ipv4Entry &a, const Ipv4Entry &b) { return a.ip_low < b.ip_low; });
    crypto_digest_get_digest(digest, geoip_digest, DIGEST_LEN);
  } else {
    std::sort(geoip_ipv6_entries->begin(), geoip_ipv6_entries->end(),
              [](const Ipv6Entry &a, const Ipv6Entry &b) { return a.ip_low < b.ip_low; });
    crypto_digest_get_digest(digest, geoip6_digest, DIGEST_LEN);
  }
  crypto_digest_free(digest);
  geoip_set_provider(&provider);
  // Comes after the provider is set, so a hook that looks up countries gets the new table. Without
  // a hook, an empty function is called in its place.
  if (family == AF_INET)
    geoip_stats_hooks()->refresh_all_country_info.get_or([] {})();
  return 0;
}

int geoip_get_country_by_ipv4(uint32_t ipaddr)
{
  return find_country(geoip_ipv4_entries.get(), ipaddr,
                      [](uint32_t a, uint32_t b) { return a < b; });
}

int geoip_get_country_by_ipv6(const uint8_t addr[16])
{
  std::array<uint8_t, 16> key;
  memcpy(key.data(), addr, 16);
  return find_country(geoip_ipv6_entries.get(), key,
                      [](const std::array<uint8_t, 16> &a, const std::array<uint8_t, 16> &b) {
                        return a < b;
                      });
}

int geoip_db_country_by_addr(const zub_addr_t *addr)
{
  if (zub_addr_family(addr) == AF_INET)
    return geoip_get_country_by_ipv4(zub_addr_to_ipv4h(addr));
  if (zub_addr_family(addr) == AF_INET6)
    return geoip_get_country_by_ipv6(zub_addr_to_in6_addr8(addr));
  // Addresses of other families have no table, which is reported like a table that is not loaded.
  return -1;
}

int geoip_db_is_loaded(sa_family_t family)
{
  if (!geoip_countries)
    return 0;
  return family == AF_INET ? geoip_ipv4_entries != nullptr : geoip_ipv6_entries != nullptr;
}

const char *geoip_db_digest(sa_family_t family)
{
  static char buf[HEX_DIGEST_LEN + 1];
  base16_encode(buf, sizeof(buf), family == AF_INET ? geoip_digest : geoip6_digest, DIGEST_LEN);
  return buf;
}

int getinfo_helper_geoip(control_connection_t *, const char *question, char **answer,
                         const char **errmsg)
{
  constexpr std::string_view prefix = "ip-to-country/";
  if (strncmp(question, prefix.data(), prefix.size()))
    return 0;
  const char *rest = question + prefix.size();
  if (!strcmp(rest, "ipv4-available") || !strcmp(rest, "ipv6-available")) {
    // Both questions differ at position 3, where the digit of the family stands.
    const sa_family_t family = rest[3] == '4' ? AF_INET : AF_INET6;
    *answer = zub_strdup(geoip_db_is_loaded(family) ? "1" : "0");
    return 0;
  }
  zub_addr_t addr;
  const int family = zub_addr_parse(&addr, rest);
  if (family != AF_INET && family != AF_INET6) {
    *errmsg = "Invalid address family";
    return -1;
  }
  if (!geoip_db_is_loaded(sa_family_t(family))) {
    *errmsg = "GeoIP data not loaded";
    return -1;
  }
  *answer = zub_strdup(provider_country_name(country_t(geoip_db_country_by_addr(&addr))));
  return 0;
}

int geoip_db_n_countries(void)
{
  return geoip_countries ? int(geoip_countries->size()) : 0;
}

const char *geoip_db_country_code(int idx)
{
  return provider_country_name(country_t(idx));
}

uint32_t geoip_db_n_v3_ns_requests(int idx)
{
  if (idx < 0 || idx >= geoip_db_n_countries())
    return 0;
  return (*geoip_countries)[size_t(idx)].n_v3_ns_requests;
}

void geoip_db_note_ns_request(int idx)
{
  // An unknown country counts under index 0. If no list exists the bound below is zero and nothing
  // is counted; a full counter stays at its maximum.
  if (idx < 0)
    idx = 0;
  if (idx < geoip_db_n_countries() && (*geoip_countries)[size_t(idx)].n_v3_ns_requests < UINT32_MAX)
    ++(*geoip_countries)[size_t(idx)].n_v3_ns_requests;
}

void geoip_db_reset_ns_requests(void)
{
  if (geoip_countries)
    for (Country &c : *geoip_countries)
      c.n_v3_ns_requests = 0;
}

void geoip_db_free_all(void)
{
  // The provider goes first, so no lookup can reach the tables through it while they are being
  // released.
  geoip_set_provider(nullptr);
  geoip_ipv4_entries.reset();
  geoip_ipv6_entries.reset();
  geoip_countries.reset();
  country_idxplus1_by_lc_code.clear();
  memset(geoip_digest, 0, sizeof(geoip_digest));
  memset(geoip6_digest, 0, sizeof(geoip6_digest));
}
