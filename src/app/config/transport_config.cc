// Bridge and transport lines.

#include "app/config/transport_config.h"

#include <cstring>
#include <string_view>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_proxy.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/kvline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/resolve.h"
#include "lib/string/util_string.h"

namespace {

constexpr size_t HEX_DIGEST_LEN = 2 * DIGEST_LEN;

// Owns the words of a split line.
struct words_t {
  smartlist_t *sl = smartlist_new();
  explicit words_t(const char *line)
  {
    smartlist_split_string(sl, line, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM, -1);
  }
  ~words_t()
  {
    SMARTLIST_FOREACH(sl, char *, w, zub_free(w));
    smartlist_free(sl);
  }
  words_t(const words_t &) = delete;
  words_t &operator=(const words_t &) = delete;
  int len() const { return smartlist_len(sl); }
  const char *at(int i) const { return static_cast<const char *>(smartlist_get(sl, i)); }
  // Removes the first word and hands it over.
  char *take_first()
  {
    char *w = static_cast<char *>(smartlist_get(sl, 0));
    smartlist_del_keeporder(sl, 0);
    return w;
  }
};

}  // namespace

int validate_transport_socks_arguments(const smartlist_t *args)
{
  zub_require(args);
  for (int i = 0; i < smartlist_len(args); ++i) {
    const char *s = static_cast<const char *>(smartlist_get(args, i));
    if (!string_is_key_value(LOG_WARN, s)) {
      log_warn(LD_CONFIG, "'%s' is not a k=v item.", s);
      return -1;
    }
  }

  char *joined = pt_stringify_socks_args(args);
  if (!joined)
    return -1;
  const size_t len = strlen(joined);
  zub_free(joined);
  if (len > MAX_SOCKS5_AUTH_SIZE_TOTAL) {
    log_warn(LD_CONFIG, "SOCKS arguments can't be more than %u bytes (%lu).",
             unsigned(MAX_SOCKS5_AUTH_SIZE_TOTAL), static_cast<unsigned long>(len));
    return -1;
  }
  return 0;
}

bridge_line_t *parse_bridge_line(const char *line)
{
  words_t words(line);
  bridge_line_t *bl = static_cast<bridge_line_t *>(zub_malloc_zero(sizeof(bridge_line_t)));
  char *addrport = nullptr;
  char *fingerprint = nullptr;

  if (words.len() < 1) {
    log_warn(LD_CONFIG, "Too few arguments to Bridge line.");
    goto err;
  }

  {
    char *first = words.take_first();
    if (string_is_C_identifier(first)) {
      bl->transport_name = first;
      if (words.len() < 1) {
        log_warn(LD_CONFIG, "Too few items to Bridge line.");
        goto err;
      }
      addrport = words.take_first();
    } else {
      addrport = first;
    }
  }

  if (zub_addr_port_parse(LOG_INFO, addrport, &bl->addr, &bl->port, 443) < 0) {
    log_warn(LD_CONFIG, "Error parsing Bridge address '%s'", addrport);
    goto err;
  }

  if (words.len()) {
    if (bl->transport_name) {
      // After a transport the next word is a fingerprint unless it is
      // already the first argument.
      char *word = words.take_first();
      if (string_is_key_value(LOG_DEBUG, word)) {
        bl->socks_args = smartlist_new();
        smartlist_add(bl->socks_args, word);
      } else {
        fingerprint = word;
      }
    } else {
      // A plain bridge's fingerprint may be written in groups.
      fingerprint = smartlist_join_strings(words.sl, "", 0, nullptr);
      SMARTLIST_FOREACH(words.sl, char *, w, zub_free(w));
      smartlist_clear(words.sl);
    }
  }

  if (fingerprint) {
    if (strlen(fingerprint) != HEX_DIGEST_LEN) {
      log_warn(LD_CONFIG, "Key digest for Bridge is wrong length.");
      goto err;
    }
    if (base16_decode(bl->digest, DIGEST_LEN, fingerprint, HEX_DIGEST_LEN) != DIGEST_LEN) {
      log_warn(LD_CONFIG, "Unable to decode Bridge key digest.");
      goto err;
    }
  }

  if (bl->transport_name && words.len()) {
    if (!bl->socks_args)
      bl->socks_args = smartlist_new();
    smartlist_add_all(bl->socks_args, words.sl);
    smartlist_clear(words.sl);
  }

  if (bl->socks_args && validate_transport_socks_arguments(bl->socks_args) < 0)
    goto err;

  zub_free(addrport);
  zub_free(fingerprint);
  return bl;

err:
  zub_free(addrport);
  zub_free(fingerprint);
  bridge_line_free(bl);
  return nullptr;
}

int parse_transport_line(const or_options_t *options, const char *line, int validate_only,
                         int server)
{
  const char *kind = server ? "Server" : "Client";
  words_t words(line);
  smartlist_t *names = smartlist_new();
  char **proxy_argv = nullptr;
  int r = -1;
  int is_useless_proxy = 1;

  if (words.len() < 3) {
    log_warn(LD_CONFIG, "Too few arguments on %sTransportPlugin line.", kind);
    goto done;
  }

  {
    const char *names_word = words.at(0);
    smartlist_split_string(names, names_word, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    SMARTLIST_FOREACH_BEGIN (names, const char *, name) {
      if (!string_is_C_identifier(name)) {
        log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", name);
        goto done;
      }
      if (!server && !validate_only && transport_is_needed(name))
        is_useless_proxy = 0;
    } SMARTLIST_FOREACH_END(name);

    const char *type = words.at(1);
    if (!strcmp(type, "exec")) {
      if (options->Sandbox) {
        log_warn(LD_CONFIG,
                 "Managed proxies are not compatible with Sandbox mode.(%sTransportPlugin line "
                 "was %s)",
                 kind, escaped(line));
        goto done;
      }
      if (options->NoExec) {
        log_warn(LD_CONFIG,
                 "Managed proxies are not compatible with NoExec mode; ignoring.(%sTransportPlugin "
                 "line was %s)",
                   kind, escaped(line));
        r = 0;
        goto done;
      }
      if (validate_only) {
        r = 0;
        goto done;
      }
      if (!server && is_useless_proxy) {
        log_info(LD_GENERAL,
                 "Pluggable transport proxy (%s) does not provide any needed transports and will "
                 "not be launched.",
                 line);
        r = 0;
        goto done;
      }
      // The path and its arguments, null-terminated.
      const int argc = words.len() - 2;
      proxy_argv = static_cast<char **>(zub_calloc(size_t(argc) + 1, sizeof(char *)));
      for (int i = 0; i < argc; ++i)
        proxy_argv[i] = zub_strdup(words.at(i + 2));
      pt_kickstart_proxy(names, proxy_argv, server);
      proxy_argv = nullptr;
      r = 0;
      goto done;
    }

    int socks_ver = PROXY_TYPE_NONE;
    if (!server && !strcmp(type, "socks4")) {
      socks_ver = PROXY_TYPE_SOCKS4;
    } else if (!server && !strcmp(type, "socks5")) {
      socks_ver = PROXY_TYPE_SOCKS5;
    } else if (!(server && !strcmp(type, "proxy"))) {
      log_warn(LD_CONFIG, "Strange %sTransportPlugin type '%s'", kind, type);
      goto done;
    }

    if (!server && (options->Socks4Proxy || options->Socks5Proxy || options->HTTPSProxy)) {
      log_warn(LD_CONFIG,
               "You have configured an external proxy with another proxy type. "
               "(Socks4Proxy|Socks5Proxy|HTTPSProxy)");
      goto done;
    }
    if (smartlist_len(names) != 1) {
      log_warn(LD_CONFIG, "You can't have an external proxy with more than one transport.");
      goto done;
    }

    const char *addrport = words.at(2);
    zub_addr_t addr;
    uint16_t port = 0;
    if (zub_addr_port_lookup(addrport, &addr, &port) < 0) {
      log_warn(LD_CONFIG, "Error parsing transport address '%s'", addrport);
      goto done;
    }
    if (!port) {
      log_warn(LD_CONFIG, "Transport address '%s' has no port.", addrport);
      goto done;
    }
    if (!validate_only) {
      log_info(LD_DIR, "%s '%s' at %s.", server ? "Server transport" : "Transport", names_word,
               fmt_addrport(&addr, port));
      if (!server)
        transport_add_from_config(&addr, port,
                                  static_cast<const char *>(smartlist_get(names, 0)), socks_ver);
    }
    r = 0;
  }

done:
  smartlist_free_strings(names);
  return r;
}

char *get_bindaddr_from_transport_listen_line(const char *line, const char *transport)
{
  words_t words(line);
  if (words.len() < 2) {
    log_warn(LD_CONFIG, "Too few arguments on ServerTransportListenAddr line.");
    return nullptr;
  }
  if (transport && strcmp(transport, words.at(0)))
    return nullptr;
  const char *addrport = words.at(1);
  zub_addr_t addr;
  uint16_t port = 0;
  if (zub_addr_port_parse(LOG_WARN, addrport, &addr, &port, -1) < 0) {
    log_warn(LD_CONFIG, "Error parsing ServerTransportListenAddr address '%s'", addrport);
    return nullptr;
  }
  return zub_strdup(addrport);
}

smartlist_t *get_options_from_transport_options_line(const char *line, const char *transport)
{
  words_t words(line);
  if (words.len() < 2) {
    log_warn(LD_CONFIG, "Too few arguments on ServerTransportOptions line.");
    return nullptr;
  }
  if (transport && strcmp(transport, words.at(0)))
    return nullptr;
  smartlist_t *out = smartlist_new();
  for (int i = 1; i < words.len(); ++i) {
    const char *word = words.at(i);
    if (!string_is_key_value(LOG_WARN, word)) {
      log_warn(LD_CONFIG, "%s is not a k=v value.", escaped(word));
      smartlist_free_strings(out);
      return nullptr;
    }
    smartlist_add_strdup(out, word);
    log_debug(LD_CONFIG, "Added %s to the list of options", escaped(word));
  }
  return out;
}

char *get_transport_bindaddr_from_config(const char *transport)
{
  for (const config_line_t *l = get_options()->ServerTransportListenAddr; l; l = l->next)
    if (char *bindaddr = get_bindaddr_from_transport_listen_line(l->value, transport))
      return bindaddr;
  return nullptr;
}

smartlist_t *get_options_for_server_transport(const char *transport)
{
  for (const config_line_t *l = get_options()->ServerTransportOptions; l; l = l->next)
    if (smartlist_t *opts = get_options_from_transport_options_line(l->value, transport))
      return opts;
  return nullptr;
}
