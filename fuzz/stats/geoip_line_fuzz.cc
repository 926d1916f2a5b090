// Lines of a GeoIP table, each read as both an IPv4 and an IPv6 line, then
// the whole input loaded as a file of each family: whatever loads gives
// every address a country the list can name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_db_internal.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"

#include "../quiet_start.h"

namespace {

void check_country(int c)
{
  if (c < 0 || c >= geoip_get_n_countries() || strlen(geoip_get_country_name(country_t(c))) > 2)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string path = [] {
    fuzz_quiet_start();
    return "/tmp/zub-fuzz-geoip-" + std::to_string(getpid());
  }();
  const std::string text(reinterpret_cast<const char *>(data), size);
  geoip_db_free_all();
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    (void)geoip_parse_entry(line.c_str(), AF_INET);
    (void)geoip_parse_entry(line.c_str(), AF_INET6);
    start = end;
  }
  geoip_db_free_all();

  if (FILE *f = fopen(path.c_str(), "wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (geoip_load_file(AF_INET, path.c_str(), LOG_INFO, "") == 0 &&
        geoip_load_file(AF_INET6, path.c_str(), LOG_INFO, "") == 0) {
      const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
      for (uint32_t a : {0u, 16777216u, 0x7f000001u, 0xffffffffu})
        check_country(geoip_get_country_by_ipv4(a));
      check_country(geoip_get_country_by_ipv6(v6));
    }
    unlink(path.c_str());
  }
  geoip_db_free_all();
  return 0;
}
