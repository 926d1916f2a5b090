// Port lines as a configuration file gives them: the first byte picks the
// option, the rest (split on line feeds) are its values. The parse never
// crashes; a stored record is a unix path or a real port, and the same lines
// checked only give the same answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "numeric_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), fuzz_config::use_numeric_resolver(), true);
  (void)logging_ready;
  if (size < 1 || size > 4096 || memchr(data, 0, size))
    return 0;
  static const char *const keys[] = {"SocksPort", "DNSPort",     "TransPort", "NATDPort",
                                     "HTTPTunnelPort", "ControlPort", "ControlSocket",
                                     "ORPort",    "ExtORPort",   "DirPort"};
  const char *key = keys[data[0] % 10];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  or_options_t *options = options_new();
  options_init(options);
  config_line_t **slots[] = {&options->SocksPort_lines,   &options->DNSPort_lines,
                             &options->TransPort_lines,   &options->NATDPort_lines,
                             &options->HTTPTunnelPort_lines, &options->ControlPort_lines,
                             &options->ControlSocket,     &options->ORPort_lines,
                             &options->ExtORPort_lines,   &options->DirPort_lines};
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    config_line_append(slots[data[0] % 10], key, line.c_str());
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  char *msg = nullptr;
  int checked = parse_ports(options, 1, &msg, nullptr, nullptr);
  zub_free(msg);
  int stored = parse_ports(options, 0, &msg, nullptr, nullptr);
  zub_free(msg);
  if (checked != stored)
    abort();
  if (stored == 0) {
    SMARTLIST_FOREACH_BEGIN (get_configured_ports(), const port_cfg_t *, p) {
      if (p->is_unix_addr ? (p->port != 0 || !*p->unix_addr) : (p->port <= 0))
        abort();
    }
    SMARTLIST_FOREACH_END(p);
  }
  ports_free_all();
  or_options_free(options);
  return 0;
}
