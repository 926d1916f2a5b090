// The severity and domain part of a log sink's configuration line.
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/log/log.h"
#include "lib/log/log_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

const char *const domain_list[] = {
    "GENERAL", "CRYPTO", "NET", "CONFIG", "FS", "PROTOCOL", "MM", "HTTP", "APP",
    "CONTROL", "CIRC", "REND", "BUG", "DIR", "DIRSERV", "OR", "EDGE", "ACCT",
    "HIST", "HANDSHAKE", "HEARTBEAT", "CHANNEL", "SCHED", "GUARD", "CONSDIFF", "DOS",
    nullptr};
static_assert(sizeof(domain_list) / sizeof(domain_list[0]) == N_LOGGING_DOMAINS + 1);

namespace {

const char *const severity_names[] = {"err", "warn", "notice", "info", "debug"};

constexpr log_domain_mask_t ALL_BITS = ~log_domain_mask_t(0);

// The bit of a domain name in any letter case, or 0.
log_domain_mask_t parse_log_domain(const char *domain)
{
  for (int i = 0; domain_list[i]; ++i) {
    if (!strcasecmp(domain, domain_list[i]))
      return log_domain_mask_t(1) << i;
  }
  return 0;
}

bool is_destination_word(const char *cfg)
{
  for (const char *w : {"file", "stderr", "stdout", "syslog", "android"}) {
    if (!strcasecmpstart(cfg, w))
      return true;
  }
  return false;
}

// Reads the items of a bracketed domain list. 0, or -1 after warning about
// every unknown name.
int parse_domain_list(const char *start, const char *end, log_domain_mask_t *out)
{
  char *text = zub_strndup(start, size_t(end - start));
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, text, ",", SPLIT_TRIM, 0);
  zub_free(text);
  log_domain_mask_t included = 0, excluded = 0;
  int err = 0;
  SMARTLIST_FOREACH_BEGIN (items, char *, item) {
    if (!strcmp(item, "*")) {
      included = ALL_BITS;
    } else {
      const bool negate = item[0] == '~';
      const char *name = negate ? item + 1 : item;
      const log_domain_mask_t d = parse_log_domain(name);
      if (!d) {
        // The name comes from configuration, maybe from a controller.
        char *esc = esc_for_log(name);
        log_warn(LD_CONFIG, "No such logging domain as %s", esc);
        zub_free(esc);
        err = 1;
      } else if (negate) {
        excluded |= d;
      } else {
        included |= d;
      }
    }
    zub_free(item);
  } SMARTLIST_FOREACH_END(item);
  smartlist_free(items);
  if (err)
    return -1;
  *out = (!included && excluded) ? ~excluded : (included & ~excluded);
  return 0;
}

}  // namespace

int parse_log_level(const char *level)
{
  for (int i = 0; i <= LOG_DEBUG - LOG_ERR; ++i) {
    if (!strcasecmp(level, severity_names[i]))
      return LOG_ERR + i;
  }
  return -1;
}

const char *log_level_to_string(int level)
{
  if (level < LOG_ERR || level > LOG_DEBUG)
    zub_raw_require_unreached();
  return severity_names[level - LOG_ERR];
}

void set_log_severity_config(int loglevelMin, int loglevelMax, log_severity_list_t *severity_out)
{
  zub_raw_require(loglevelMin >= loglevelMax);
  zub_raw_require(loglevelMin >= LOG_ERR && loglevelMin <= LOG_DEBUG);
  zub_raw_require(loglevelMax >= LOG_ERR && loglevelMax <= LOG_DEBUG);
  memset(severity_out, 0, sizeof(*severity_out));
  for (int i = loglevelMax; i <= loglevelMin; ++i)
    severity_out->masks[SEVERITY_MASK_IDX(i)] = ALL_BITS;
}

int parse_log_severity_config(const char **cfg_ptr, log_severity_list_t *severity_out)
{
  memset(severity_out, 0, sizeof(*severity_out));
  const char *cfg = eat_whitespace(*cfg_ptr);
  if (!*cfg) {
    *cfg_ptr = cfg;
    return -1;
  }
  bool got_anything = false;
  int n_unqualified = 0;
  while (*cfg) {
    log_domain_mask_t domains = ALL_BITS;
    if (*cfg == '[') {
      const char *close = strchr(cfg, ']');
      if (!close)
        return -1;
      if (parse_domain_list(cfg + 1, close, &domains) < 0)
        return -1;
      cfg = eat_whitespace(close + 1);
    } else {
      ++n_unqualified;
    }
    if (is_destination_word(cfg)) {
      *cfg_ptr = cfg;
      return got_anything ? 0 : -1;
    }
    if (n_unqualified > 1)
      return -1;

    const char *word_end = find_whitespace(cfg);
    const char *dash = static_cast<const char *>(memchr(cfg, '-', size_t(word_end - cfg)));
    char *low, *high;
    if (dash) {
      low = zub_strndup(cfg, size_t(dash - cfg));
      high = zub_strndup(dash + 1, size_t(word_end - dash - 1));
    } else {
      low = zub_strndup(cfg, size_t(word_end - cfg));
      high = zub_strdup("ERR");
    }
    const int level_min = parse_log_level(low);
    const int level_max = parse_log_level(high);
    zub_free(low);
    zub_free(high);
    if (level_min < 0 || level_max < 0)
      return -1;
    for (int i = level_max; i <= level_min; ++i)
      severity_out->masks[SEVERITY_MASK_IDX(i)] |= domains;
    got_anything = true;
    cfg = eat_whitespace(word_end);
  }
  *cfg_ptr = cfg;
  return 0;
}
