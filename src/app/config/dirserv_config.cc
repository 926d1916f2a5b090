#include "app/config/dirserv_config.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// Directory-server lines are words separated by spaces and tabs.
std::vector<std::string> split_words(const char *line)
{
  std::vector<std::string> words;
  std::string_view rest(line);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words;
}

// A weight from 0 to 2^64; NaN and infinities are no weight at all.
bool parse_weight(const char *text, double *out)
{
  int ok = 0;
  const double w = zub_parse_double(text, 0, 18446744073709551616.0, &ok, nullptr);
  if (!ok || !std::isfinite(w))
    return false;
  *out = w;
  return true;
}

bool parse_orport(const char *text, uint16_t *out)
{
  int ok = 0;
  const long port = zub_parse_long(text, 10, 1, 65535, &ok, nullptr);
  if (!ok)
    return false;
  *out = uint16_t(port);
  return true;
}

bool parse_ipv6_addrport(const char *text, zub_addr_port_t *out)
{
  return zub_addr_port_parse(LOG_WARN, text, &out->addr, &out->port, -1) == 0 &&
         zub_addr_family(&out->addr) == AF_INET6;
}

}  // namespace

int parse_dir_authority_line(const char *line, dirinfo_type_t required_type, int validate_only)
{
  const std::vector<std::string> words = split_words(line);
  if (words.empty()) {
    log_warn(LD_CONFIG, "No arguments on DirAuthority line.");
    return -1;
  }
  size_t i = 0;
  const char *nickname = nullptr;
  if (is_legal_nickname(words[0].c_str()))
    nickname = words[i++].c_str();

  dirinfo_type_t type = 0;
  double weight = 1.0;
  uint16_t or_port = 0;
  bool have_v3 = false, have_ipv6 = false;
  char v3_digest[DIGEST_LEN] = {0};
  zub_addr_port_t ipv6{};

  for (; i < words.size() && !isdigit((unsigned char)words[i][0]); ++i) {
    const char *flag = words[i].c_str();
    if (!strcasecmp(flag, "hs") || !strcasecmp(flag, "no-hs")) {
      log_warn(LD_CONFIG,
               "The DirAuthority options 'hs' and 'no-hs' are obsolete; you don't need them any "
               "more.");
    } else if (!strcasecmp(flag, "bridge")) {
      type |= BRIDGE_DIRINFO;
    } else if (!strcasecmp(flag, "no-v2")) {
      // Accepted from older configurations; it means nothing now.
    } else if (!strcasecmpstart(flag, "orport=")) {
      const char *value = flag + strlen("orport=");
      if (!parse_orport(value, &or_port))
        log_warn(LD_CONFIG, "Invalid orport '%s' on DirAuthority line.", value);
    } else if (!strcmpstart(flag, "weight=")) {
      const char *value = flag + strlen("weight=");
      if (!parse_weight(value, &weight))
        log_warn(LD_CONFIG, "Invalid weight '%s' on DirAuthority line.", value);
    } else if (!strcasecmpstart(flag, "v3ident=")) {
      const char *value = flag + strlen("v3ident=");
      // An authority whose voting key cannot be known vouches for no
      // consensus, so the line is refused instead of kept without it.
      if (strlen(value) != HEX_DIGEST_LEN ||
          base16_decode(v3_digest, DIGEST_LEN, value, HEX_DIGEST_LEN) != DIGEST_LEN) {
        log_warn(LD_CONFIG, "Bad v3 identity digest '%s' on DirAuthority line", value);
        return -1;
      }
      type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
      have_v3 = true;
    } else if (!strcasecmpstart(flag, "ipv6=")) {
      if (have_ipv6) {
        log_warn(LD_CONFIG, "Redundant ipv6 addr/port on DirAuthority line");
      } else {
        if (!parse_ipv6_addrport(flag + strlen("ipv6="), &ipv6)) {
          log_warn(LD_CONFIG, "Bad ipv6 addr/port %s on DirAuthority line", escaped(flag));
          return -1;
        }
        have_ipv6 = true;
      }
    } else {
      log_warn(LD_CONFIG, "Unrecognized flag '%s' on DirAuthority line", flag);
    }
  }

  if (words.size() - i < 2) {
    log_warn(LD_CONFIG, "Too few arguments to DirAuthority line.");
    return -1;
  }

  const char *addrport = words[i++].c_str();
  char *address = nullptr;
  uint16_t dir_port = 0;
  if (zub_addr_port_split(LOG_WARN, addrport, &address, &dir_port) < 0) {
    log_warn(LD_CONFIG, "Error parsing DirAuthority address '%s'.", addrport);
    return -1;
  }
  zub_addr_t v4;
  if (zub_addr_parse(&v4, address) != AF_INET || strchr(address, '[')) {
    log_warn(LD_CONFIG, "Error parsing DirAuthority address '%s' (invalid IPv4 address)",
             address);
    zub_free(address);
    return -1;
  }
  if (!dir_port) {
    log_warn(LD_CONFIG, "Missing port in DirAuthority address '%s'", addrport);
    zub_free(address);
    return -1;
  }

  const std::string first_group = words[i];
  std::string fingerprint;
  for (; i < words.size(); ++i)
    fingerprint += words[i];
  char digest[DIGEST_LEN];
  if (fingerprint.size() != HEX_DIGEST_LEN) {
    log_warn(LD_CONFIG, "Key digest '%s' for DirAuthority is wrong length %d.",
             fingerprint.c_str(), (int)fingerprint.size());
    zub_free(address);
    return -1;
  }
  if (base16_decode(digest, DIGEST_LEN, fingerprint.data(), HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_CONFIG, "Unable to decode DirAuthority key digest.");
    zub_free(address);
    return -1;
  }

  int r = 0;
  if (!validate_only && (!required_type || (required_type & type))) {
    if (required_type)
      type &= required_type;
    log_debug(LD_DIR, "Trusted %d dirserver at %s:%d (%s)", (int)type, address, (int)dir_port,
              first_group.c_str());
    dir_server_t *ds =
        trusted_dir_server_new(nickname, address, dir_port, or_port, have_ipv6 ? &ipv6 : nullptr,
                               digest, have_v3 ? v3_digest : nullptr, type, weight);
    if (ds)
      dir_server_add(ds);
    else
      r = -1;
  }
  zub_free(address);
  return r;
}

int parse_dir_fallback_line(const char *line, int validate_only)
{
  const std::vector<std::string> words = split_words(line);
  std::vector<const char *> positional;
  uint16_t or_port = 0, dir_port = 0;
  bool have_orport = false, have_id = false, have_ipv6 = false;
  char id[DIGEST_LEN];
  double weight = 1.0;
  zub_addr_port_t ipv6{};

  for (const std::string &w : words) {
    const char *word = w.c_str();
    if (!strchr(word, '=')) {
      positional.push_back(word);
    } else if (!strcmpstart(word, "orport=")) {
      if (!parse_orport(word + strlen("orport="), &or_port)) {
        log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(word));
        return -1;
      }
      have_orport = true;
    } else if (!strcmpstart(word, "id=")) {
      const char *value = word + strlen("id=");
      if (base16_decode(id, DIGEST_LEN, value, strlen(value)) != DIGEST_LEN) {
        log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(word));
        return -1;
      }
      have_id = true;
    } else if (!strcasecmpstart(word, "ipv6=")) {
      if (have_ipv6) {
        log_warn(LD_CONFIG, "Redundant ipv6 addr/port on FallbackDir line");
      } else {
        if (!parse_ipv6_addrport(word + strlen("ipv6="), &ipv6)) {
          log_warn(LD_CONFIG, "Bad ipv6 addr/port %s on FallbackDir line", escaped(word));
          return -1;
        }
        have_ipv6 = true;
      }
    } else if (!strcmpstart(word, "weight=")) {
      const char *value = word + strlen("weight=");
      if (!parse_weight(value, &weight)) {
        log_warn(LD_CONFIG, "Invalid weight '%s' on FallbackDir line.", value);
        weight = 1.0;
      }
    }
    // Any other key=value word is left for later versions.
  }

  if (positional.size() != 1) {
    log_warn(LD_CONFIG, "Couldn't parse FallbackDir line %s", escaped(line));
    return -1;
  }
  if (!have_id) {
    log_warn(LD_CONFIG, "Missing identity on FallbackDir line");
    return -1;
  }
  if (!have_orport) {
    log_warn(LD_CONFIG, "Missing orport on FallbackDir line");
    return -1;
  }

  char *address = nullptr;
  zub_addr_t addr;
  // A fallback is reached over IPv4 (its IPv6 address is the ipv6= word), so
  // another address is refused here rather than only when it is stored.
  if (zub_addr_port_split(LOG_INFO, positional[0], &address, &dir_port) < 0 ||
      zub_addr_parse(&addr, address) != AF_INET) {
    log_warn(LD_CONFIG, "Couldn't parse address:port %s on FallbackDir line",
             escaped(positional[0]));
    zub_free(address);
    return -1;
  }
  zub_free(address);

  if (validate_only)
    return 0;
  dir_server_t *ds =
      fallback_dir_server_new(&addr, dir_port, or_port, have_ipv6 ? &ipv6 : nullptr, id, weight);
  if (!ds) {
    log_warn(LD_CONFIG, "Couldn't create FallbackDir %s", escaped(line));
    return -1;
  }
  dir_server_add(ds);
  return 0;
}

int consider_adding_dir_servers(const or_options_t *options, const or_options_t *old_options)
{
  const int changed =
      !smartlist_len(router_get_trusted_dir_servers()) ||
      !smartlist_len(router_get_fallback_dir_servers()) || !old_options ||
      !config_lines_eq(options->DirAuthorities, old_options->DirAuthorities) ||
      !config_lines_eq(options->FallbackDir, old_options->FallbackDir) ||
      options->UseDefaultFallbackDirs != old_options->UseDefaultFallbackDirs ||
      !config_lines_eq(options->AlternateBridgeAuthority, old_options->AlternateBridgeAuthority) ||
      !config_lines_eq(options->AlternateDirAuthority, old_options->AlternateDirAuthority);
  if (!changed)
    return 0;

  // Validation refuses DirAuthority together with either alternate option.
  zub_require(!options->DirAuthorities ||
              (!options->AlternateDirAuthority && !options->AlternateBridgeAuthority));

  clear_dir_servers();

  if (!options->DirAuthorities) {
    dirinfo_type_t type = NO_DIRINFO;
    if (!options->AlternateBridgeAuthority)
      type |= BRIDGE_DIRINFO;
    if (!options->AlternateDirAuthority) {
      type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
      if (!options->FallbackDir && options->UseDefaultFallbackDirs) {
        for (const char *const *l = dirserv_default_fallbacks(); *l; ++l) {
          if (parse_dir_fallback_line(*l, 0) < 0)
            log_err(LD_BUG, "Couldn't parse internal FallbackDir line %s", *l);
        }
      }
    }
    if (type) {
      for (const char *const *l = dirserv_default_authorities(); *l; ++l) {
        if (parse_dir_authority_line(*l, type, 0) < 0)
          log_err(LD_BUG, "Couldn't parse internal DirAuthority line %s", *l);
      }
    }
  }

  for (const config_line_t *const *lines :
       {&options->DirAuthorities, &options->AlternateBridgeAuthority,
        &options->AlternateDirAuthority}) {
    for (const config_line_t *cl = *lines; cl; cl = cl->next) {
      if (parse_dir_authority_line(cl->value, NO_DIRINFO, 0) < 0)
        return -1;
    }
  }
  for (const config_line_t *cl = options->FallbackDir; cl; cl = cl->next) {
    if (parse_dir_fallback_line(cl->value, 0) < 0)
      return -1;
  }
  return 0;
}
