// Log lines and outbound bind addresses.

#include "app/config/option_lines.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/config/or_options_st.h"
#include "feature/client/addressmap.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/path.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"

int log_time_granularity_adjusted(int msec)
{
  if (1000 % msec == 0 || msec % 1000 == 0)
    return msec;
  if (msec < 40) {
    int g = msec + 1;
    while (1000 % g)
      ++g;
    return g;
  }
  if (msec >= 1000)
    return (msec / 1000 + 1) * 1000;
  int d = 1000 / msec;
  while (1000 % d)
    --d;
  return 1000 / d;
}

namespace {

bool old_options_had_log_line(const or_options_t *old_options, const char *value)
{
  if (!old_options)
    return false;
  for (const config_line_t *l = old_options->Logs; l; l = l->next)
    if (!strcmp(l->value, value))
      return true;
  return false;
}

}  // namespace

int options_init_logs(const or_options_t *old_options, or_options_t *options, int validate_only)
{
  zub_require(options);
  if (options->LogTimeGranularity <= 0) {
    log_warn(LD_CONFIG, "Log time granularity '%d' has to be positive.",
             options->LogTimeGranularity);
    return -1;
  }
  const int granularity = log_time_granularity_adjusted(options->LogTimeGranularity);
  if (granularity != options->LogTimeGranularity) {
    log_warn(LD_CONFIG,
             "Log time granularity '%d' has to be either a divisor or a multiple of 1 second. "
             "Changing to '%d'.",
             options->LogTimeGranularity, granularity);
    if (!validate_only)
      options->LogTimeGranularity = granularity;
  }
  if (!validate_only)
    set_log_time_granularity(granularity);

  int ok = 1;
  smartlist_t *elts = smartlist_new();
  for (const config_line_t *opt = options->Logs; opt; opt = opt->next) {
    log_severity_list_t severity;
    const char *cfg = opt->value;
    if (parse_log_severity_config(&cfg, &severity) < 0) {
      log_warn(LD_CONFIG, "Couldn't parse log levels in Log option 'Log %s'", opt->value);
      ok = 0;
      continue;
    }
    smartlist_split_string(elts, cfg, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM, 2);
    if (smartlist_len(elts) == 0)
      smartlist_add(elts, zub_strdup("stdout"));
    const char *first = static_cast<const char *>(smartlist_get(elts, 0));
    if (smartlist_len(elts) == 1 && (!strcasecmp(first, "stdout") || !strcasecmp(first, "stderr"))) {
      if (!validate_only) {
        if (options->RunAsDaemon) {
          log_warn(LD_CONFIG, "Can't log to %s with RunAsDaemon set; skipping stdout", first);
        } else {
          const bool err = !strcasecmp(first, "stderr");
          add_stream_log(&severity, err ? "<stderr>" : "<stdout>",
                         err ? STDERR_FILENO : STDOUT_FILENO);
        }
      }
    } else if (smartlist_len(elts) == 1 && !strcasecmp(first, "syslog")) {
      if (!validate_only)
        add_syslog_log(&severity, options->SyslogIdentityTag);
    } else if (smartlist_len(elts) == 1 && !strcasecmp(first, "android")) {
      log_warn(LD_CONFIG, "Android logging is not supported on this system. Sorry.");
    } else if (smartlist_len(elts) == 2 && !strcasecmp(first, "file")) {
      if (!validate_only) {
        char *fname = expand_filename(static_cast<const char *>(smartlist_get(elts, 1)));
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (options->TruncateLogFile && !old_options_had_log_line(old_options, opt->value))
          flags |= O_TRUNC;
        else
          flags |= O_APPEND;
        int fd = fname ? open(fname, flags, 0640) : -1;
        int saved = errno;
        if (fd < 0 || add_file_log(&severity, fname, fd) < 0) {
          log_warn(LD_CONFIG, "Couldn't open file for 'Log %s': %s", opt->value,
                   strerror(fd < 0 ? saved : errno));
          ok = 0;
        }
        zub_free(fname);
      }
    } else {
      log_warn(LD_CONFIG, "Bad syntax on file Log option 'Log %s'", opt->value);
      ok = 0;
    }
    SMARTLIST_FOREACH(elts, char *, cp, zub_free(cp));
    smartlist_clear(elts);
  }
  smartlist_free(elts);
  if (ok && !validate_only)
    logs_set_domain_logging(options->LogMessageDomains);
  return ok ? 0 : -1;
}

int parse_outbound_address_lines(const config_line_t *lines, int kind, or_options_t *options,
                                 int validate_only, char **msg)
{
  static const char *const kind_text[] = {" exit", " OR", ""};
  zub_require(kind >= 0 && kind < OUTBOUND_ADDR_MAX);
  // Check-only mode tracks the table in a copy so that two addresses of one
  // kind and family fail here, not only when they are put in force.
  for (const config_line_t *l = lines; l; l = l->next) {
    zub_addr_t addr;
    const int family = zub_addr_parse(&addr, l->value);
    const char *family_text = family == AF_INET ? " IPv4" : family == AF_INET6 ? " IPv6" : "";
    if (family == AF_INET || family == AF_INET6) {
      zub_addr_t *slot = &options->OutboundBindAddresses[kind][family == AF_INET6 ? 1 : 0];
      if (zub_addr_is_null(slot)) {
        zub_addr_copy(slot, &addr);
        continue;
      }
    }
    if (msg)
      zub_asprintf(msg, "Multiple%s%s outbound bind addresses configured: %s", family_text,
                   kind_text[kind], l->value);
    return -1;
  }
  (void)validate_only;
  return 0;
}

int parse_outbound_addresses(or_options_t *options, int validate_only, char **msg)
{
  zub_require(options);
  zub_addr_t saved[OUTBOUND_ADDR_MAX][2];
  if (validate_only)
    memcpy(saved, options->OutboundBindAddresses, sizeof(saved));
  memset(options->OutboundBindAddresses, 0, sizeof(options->OutboundBindAddresses));
  int r = 0;
  if (parse_outbound_address_lines(options->OutboundBindAddress, OUTBOUND_ADDR_EXIT_AND_OR,
                                   options, validate_only, msg) < 0 ||
      parse_outbound_address_lines(options->OutboundBindAddressOR, OUTBOUND_ADDR_OR, options,
                                   validate_only, msg) < 0 ||
      parse_outbound_address_lines(options->OutboundBindAddressExit, OUTBOUND_ADDR_EXIT,
                                   options, validate_only, msg) < 0)
    r = -1;
  if (validate_only)
    memcpy(options->OutboundBindAddresses, saved, sizeof(saved));
  return r;
}

void config_register_addressmaps(const or_options_t *options)
{
  addressmap_clear_configured();
  smartlist_t *elts = smartlist_new();
  for (const config_line_t *opt = options->AddressMap; opt; opt = opt->next) {
    smartlist_split_string(elts, opt->value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM, 3);
    if (smartlist_len(elts) < 2) {
      log_warn(LD_CONFIG, "MapAddress '%s' has too few arguments. Ignoring.", opt->value);
    } else {
      const char *from = static_cast<const char *>(smartlist_get(elts, 0));
      const char *to = static_cast<const char *>(smartlist_get(elts, 1));
      if (to[0] == '.' || from[0] == '.') {
        log_warn(LD_CONFIG,
                 "MapAddress '%s' is ambiguous - address starts with a'.'. Ignoring.",
                 opt->value);
      } else {
        const char *msg = nullptr;
        if (addressmap_register_auto(from, to, 0, ADDRMAPSRC_ZUBRC, &msg) < 0)
          log_warn(LD_CONFIG, "MapAddress '%s' failed: %s. Ignoring.", opt->value, msg);
        else if (smartlist_len(elts) > 2)
          log_warn(LD_CONFIG, "Ignoring extra arguments to MapAddress.");
      }
    }
    SMARTLIST_FOREACH(elts, char *, cp, zub_free(cp));
    smartlist_clear(elts);
  }
  smartlist_free(elts);
}
