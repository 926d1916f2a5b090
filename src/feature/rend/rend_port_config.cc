#include "feature/rend/rend_port_config.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "app/config/port_line.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/resolve.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

rend_service_port_config_t *port_config_new(const char *unix_path)
{
  const size_t len = unix_path ? strlen(unix_path) : 0;
  char *block = static_cast<char *>(zub_malloc_zero(sizeof(rend_service_port_config_t) + len + 1));
  auto *p = reinterpret_cast<rend_service_port_config_t *>(block);
  p->unix_addr = block + sizeof(rend_service_port_config_t);
  if (unix_path) {
    memcpy(p->unix_addr, unix_path, len + 1);
    p->is_unix_addr = 1;
  }
  return p;
}

// The message for `fmt` with one outside text, escaped.
std::string message(const char *fmt, const char *text)
{
  char *m = nullptr;
  zub_asprintf(&m, fmt, escaped(text));
  std::string out = m;
  zub_free(m);
  return out;
}

}  // namespace

rend_service_port_config_t *rend_service_parse_port_config(const char *string, const char *sep,
                                                           char **err_msg_out)
{
  zub_require(string);
  if (err_msg_out)
    *err_msg_out = nullptr;
  rend_service_port_config_t *result = nullptr;
  std::string err;
  char *addrport = nullptr;
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, string, sep, SPLIT_TRIM | SPLIT_SKIP_EMPTY, 2);
  if (smartlist_len(sl) < 1) {
    err = "Bad syntax in hidden service port configuration.";
    goto done;
  }
  {
    const char *virt = static_cast<const char *>(smartlist_get(sl, 0));
    int ok = 0;
    const auto virtport = uint16_t(zub_parse_long(virt, 10, 1, 65535, &ok, nullptr));
    if (!ok) {
      err = message("Missing or invalid port %s in hidden service port configuration", virt);
      goto done;
    }
    if (smartlist_len(sl) == 1) {
      result = port_config_new(nullptr);
      result->virtual_port = virtport;
      result->real_port = virtport;
      zub_addr_from_ipv4n(&result->real_addr, htonl(0x7f000001u));
      goto done;
    }
    const char *target = static_cast<const char *>(smartlist_get(sl, 1));
    int is_unix = 0;
    const char *rest = nullptr;
    if (port_cfg_line_extract_addrport(target, &addrport, &is_unix, &rest) < 0 ||
        (is_unix && !*addrport)) {
      err = message("Couldn't process address <%s> from hidden service configuration", target);
      goto done;
    }
    if (*rest) {
      err = "HiddenServicePort parse error: invalid port mapping";
      goto done;
    }
    if (is_unix) {
      result = port_config_new(addrport);
      result->virtual_port = virtport;
    } else if (strchr(addrport, ':') || strchr(addrport, '.')) {
      zub_addr_t addr;
      uint16_t realport = 0;
      if (zub_addr_port_lookup(addrport, &addr, &realport) < 0) {
        err = "Unparseable address in hidden service port configuration.";
        goto done;
      }
      result = port_config_new(nullptr);
      result->virtual_port = virtport;
      result->real_port = realport ? realport : virtport;
      zub_addr_copy(&result->real_addr, &addr);
    } else {
      const auto realport = uint16_t(zub_parse_long(addrport, 10, 1, 65535, &ok, nullptr));
      if (!ok) {
        err = message("Unparseable or out-of-range port %s in hidden service port configuration.",
                      addrport);
        goto done;
      }
      result = port_config_new(nullptr);
      result->virtual_port = virtport;
      result->real_port = realport;
      zub_addr_from_ipv4n(&result->real_addr, htonl(0x7f000001u));
    }
  }

done:
  if (!err.empty()) {
    if (err_msg_out)
      *err_msg_out = zub_strdup(err.c_str());
    else
      log_warn(LD_CONFIG, "%s", err.c_str());
  }
  zub_free(addrport);
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
  return result;
}

void rend_service_port_config_free_(rend_service_port_config_t *p)
{
  zub_free(p);
}
