// Options validation: memory limits, a relay's publishing, bandwidth,
// accounting and directory-cache settings, families and socket buffers.

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_validate_internal.h"
#include "core/or/policies.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/meminfo/meminfo.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

#define ONE_MEGABYTE (UINT64_C(1) << 20)
#define ONE_GIGABYTE (UINT64_C(1) << 30)
#define DIRCACHE_MIN_MEM_MB 300
#define ROUTER_MAX_DECLARED_BANDWIDTH INT32_MAX
#define RELAY_REQUIRED_MIN_BANDWIDTH (75 * 1024)
#define BRIDGE_REQUIRED_MIN_BANDWIDTH (50 * 1024)
#define MIN_CONSTRAINED_TCP_BUFFER 2048
#define MAX_CONSTRAINED_TCP_BUFFER 262144

namespace {

int (*memory_probe)(size_t *) = get_total_system_memory;
bool max_mem_notice_logged = false;

#define REJECT(text)               \
  do {                             \
    *msg = zub_strdup(text);       \
    return -1;                     \
  } while (0)

int has_rend_config(const or_options_t *options)
{
  return options->RendConfigLines != nullptr;
}

// Method names a bridge may ask the bridge authority to hand it out by.
const char *const known_bridge_distribution[] = {"none", "any", "https", "email", "zubweb",
                                                 "zubmail"};

int check_bridge_distribution_setting(const char *bd, char **msg)
{
  for (const char *known : known_bridge_distribution)
    if (!strcmp(bd, known))
      return 0;
  for (const char *p = bd; *p; ++p)
    if (!ZUB_ISALNUM(*p) && *p != '_' && *p != '-')
      REJECT("Invalid BridgeDistribution value.");
  log_warn(LD_CONFIG, "Unrecognized BridgeDistribution value %s. I'll assume you know what you "
                      "are doing...",
           escaped(bd));
  return 0;
}

// 1 for a legal nickname or "$" with 40 hex digits, optionally followed by
// "=" or "~" and a legal nickname.
int legal_nickname_or_hexdigest(const char *s)
{
  if (*s != '$')
    return is_legal_nickname(s);
  const size_t len = strlen(s);
  if (len < 41)
    return 0;
  for (size_t i = 1; i <= 40; ++i)
    if (!ZUB_ISXDIGIT(s[i]))
      return 0;
  if (len == 41)
    return 1;
  return (s[41] == '=' || s[41] == '~') && is_legal_nickname(s + 42);
}

}  // namespace

void options_validate_reset_notices(void)
{
  max_mem_notice_logged = false;
}

void options_validate_set_memory_probe(int (*probe)(size_t *mem_out))
{
  memory_probe = probe ? probe : get_total_system_memory;
}

int ensure_bandwidth_cap(uint64_t *value, const char *desc, char **msg)
{
  if (*value > ROUTER_MAX_DECLARED_BANDWIDTH) {
    // "2 GB" is one more than fits; it means "as much as possible".
    --*value;
  }
  if (*value > ROUTER_MAX_DECLARED_BANDWIDTH) {
    *msg = validate_msg("%s (%lu) must be at most %d", desc, (unsigned long)*value,
                        ROUTER_MAX_DECLARED_BANDWIDTH);
    return -1;
  }
  return 0;
}

uint64_t max_mem_in_queues_for_memory(uint64_t total, int known)
{
  if (!known)
    return 8 * ONE_GIGABYTE;
  if (total >= 8 * ONE_GIGABYTE) {
    const uint64_t r = total / 5 * 2;
    return r > 8 * ONE_GIGABYTE ? 8 * ONE_GIGABYTE : r;
  }
  const uint64_t r = total / 4 * 3;
  return r < 256 * ONE_MEGABYTE ? 256 * ONE_MEGABYTE : r;
}

int options_validate_max_mem(or_options_t *options, char **msg)
{
  (void)msg;
  uint64_t result;
  if (options->MaxMemInQueues_raw == 0) {
    size_t total = 0;
    const int known = memory_probe(&total) == 0;
    result = max_mem_in_queues_for_memory(total, known);
    if (server_mode(options) && !max_mem_notice_logged) {
      max_mem_notice_logged = true;
      log_notice(LD_CONFIG,
                 "%sMaxMemInQueues is set to %lu MB. You can override this by setting "
                 "MaxMemInQueues by hand.",
                 known ? "Based on detected system memory, " : "",
                 (unsigned long)(result / ONE_MEGABYTE));
    }
  } else if (options->MaxMemInQueues_raw < 256 * ONE_MEGABYTE) {
    log_warn(LD_CONFIG, "MaxMemInQueues must be at least 256 MB for now. Ideally, have it as "
                        "large as you can afford.");
    result = 256 * ONE_MEGABYTE;
  } else {
    result = options->MaxMemInQueues_raw;
  }
  options->MaxMemInQueues = result;
  options->MaxMemInQueues_low_threshold = result / 4 * 3;
  return 0;
}

int options_validate_publish(or_options_t *options, char **msg)
{
  dirinfo_type_t pub = NO_DIRINFO;
  if (options->PublishServerDescriptor) {
    for (const char *s : smartlist_range<const char>(options->PublishServerDescriptor)) {
      if (!zub_strcasecmp(s, "v1")) {
        log_warn(LD_CONFIG, "PublishServerDescriptor v1 has no effect, because there are no v1 "
                            "directory authorities anymore.");
      } else if (!strcmp(s, "1")) {
        pub = dirinfo_type_t(pub | (options->BridgeRelay ? BRIDGE_DIRINFO : V3_DIRINFO));
      } else if (!zub_strcasecmp(s, "v2")) {
        log_warn(LD_CONFIG, "PublishServerDescriptor v2 has no effect, because there are no v2 "
                            "directory authorities anymore.");
      } else if (!zub_strcasecmp(s, "v3")) {
        pub = dirinfo_type_t(pub | V3_DIRINFO);
      } else if (!zub_strcasecmp(s, "bridge")) {
        pub = dirinfo_type_t(pub | BRIDGE_DIRINFO);
      } else if (!zub_strcasecmp(s, "hidserv")) {
        log_warn(LD_CONFIG,
                 "PublishServerDescriptor hidserv is invalid. See PublishHidServDescriptors.");
      } else if (!strcmp(s, "") || !strcmp(s, "0")) {
        // publishes nowhere
      } else {
        REJECT("Unrecognized value in PublishServerDescriptor");
      }
    }
  }
  options->PublishServerDescriptor_ = pub;
  if ((pub & V3_DIRINFO) && (options->BridgeRelay || (pub & BRIDGE_DIRINFO)))
    REJECT("Bridges are not supposed to publish router descriptors to the directory "
           "authorities. Please correct your PublishServerDescriptor line.");
  if (options->BridgeRelay && options->DirPort_set) {
    log_warn(LD_CONFIG, "Can't set a DirPort on a bridge relay; disabling DirPort");
    config_free_lines(options->DirPort_lines);
    options->DirPort_set = 0;
  }
  if (server_mode(options)) {
    if (options->ConnectionPadding != -1)
      REJECT("Relays must use 'auto' for the ConnectionPadding setting.");
    if (options->ReducedConnectionPadding)
      REJECT("Relays cannot set ReducedConnectionPadding. ");
  }
  if (options->BridgeDistribution) {
    if (!options->BridgeRelay)
      REJECT("You set BridgeDistribution, but you didn't set BridgeRelay!");
    if (check_bridge_distribution_setting(options->BridgeDistribution, msg) < 0)
      return -1;
  }
  return 0;
}

int options_validate_bandwidth(or_options_t *options, char **msg)
{
  struct Cap {
    uint64_t *value;
    const char *name;
  };
  const Cap caps[] = {
      {&options->BandwidthRate, "BandwidthRate"},
      {&options->BandwidthBurst, "BandwidthBurst"},
      {&options->MaxAdvertisedBandwidth, "MaxAdvertisedBandwidth"},
      {&options->RelayBandwidthRate, "RelayBandwidthRate"},
      {&options->RelayBandwidthBurst, "RelayBandwidthBurst"},
      {&options->PerConnBWRate, "PerConnBWRate"},
      {&options->PerConnBWBurst, "PerConnBWBurst"},
      {&options->AuthDirFastGuarantee, "AuthDirFastGuarantee"},
      {&options->AuthDirGuardBWGuarantee, "AuthDirGuardBWGuarantee"},
  };
  for (const Cap &c : caps)
    if (ensure_bandwidth_cap(c.value, c.name, msg) < 0)
      return -1;

  if (options->RelayBandwidthRate && !options->RelayBandwidthBurst)
    options->RelayBandwidthBurst = options->RelayBandwidthRate;
  if (options->RelayBandwidthBurst && !options->RelayBandwidthRate)
    options->RelayBandwidthRate = options->RelayBandwidthBurst;

  if (server_mode(options)) {
    const int pub = public_server_mode(options);
    const unsigned min = pub ? RELAY_REQUIRED_MIN_BANDWIDTH : BRIDGE_REQUIRED_MIN_BANDWIDTH;
    const char *kind = pub ? "" : "bridge ";
    if (options->BandwidthRate < min) {
      *msg = validate_msg("BandwidthRate is set to %d bytes/second. For %sservers, it must be "
                          "at least %u.",
                          int(options->BandwidthRate), kind, min);
      return -1;
    }
    if (options->MaxAdvertisedBandwidth < min / 2) {
      *msg = validate_msg("MaxAdvertisedBandwidth is set to %d bytes/second. For %sservers, it "
                          "must be at least %u.",
                          int(options->MaxAdvertisedBandwidth), kind, min / 2);
      return -1;
    }
    if (options->RelayBandwidthRate && options->RelayBandwidthRate < min) {
      *msg = validate_msg("RelayBandwidthRate is set to %d bytes/second. For %sservers, it "
                          "must be at least %u.",
                          int(options->RelayBandwidthRate), kind, min);
      return -1;
    }
  }
  if (options->RelayBandwidthBurst < options->RelayBandwidthRate)
    REJECT("RelayBandwidthBurst must be at least equal to RelayBandwidthRate.");
  if (options->BandwidthRate > options->BandwidthBurst)
    REJECT("BandwidthBurst must be at least equal to BandwidthRate.");
  if (options->RelayBandwidthRate > options->BandwidthRate)
    options->BandwidthRate = options->RelayBandwidthRate;
  if (options->RelayBandwidthBurst > options->BandwidthBurst)
    options->BandwidthBurst = options->RelayBandwidthBurst;

  if (accounting_parse_options(options, 1) < 0)
    REJECT("Failed to parse accounting options. See logs for details.");
  if (options->AccountingMax) {
    int n_hs_dirs = 0;
    for (const config_line_t *l = options->RendConfigLines; l; l = l->next)
      if (!zub_strcasecmp(l->key, "HiddenServiceDir"))
        ++n_hs_dirs;
    if (server_mode(options) && has_rend_config(options))
      log_warn(LD_CONFIG,
               "Using accounting with a hidden service and an ORPort is risky: your hidden "
               "service(s) and your public address will all turn off at the same time, which "
               "may alert observers that they are being run by the same party.");
    else if (n_hs_dirs > 1)
      log_warn(LD_CONFIG,
               "Using accounting with multiple hidden services is risky: they will all turn off "
               "at the same time, which may alert observers that they are being run by the same "
               "party.");
  }
  options->AccountingRule = ACCT_MAX;
  if (const char *rule = options->AccountingRule_option) {
    if (!strcmp(rule, "sum"))
      options->AccountingRule = ACCT_SUM;
    else if (!strcmp(rule, "max"))
      options->AccountingRule = ACCT_MAX;
    else if (!strcmp(rule, "in"))
      options->AccountingRule = ACCT_IN;
    else if (!strcmp(rule, "out"))
      options->AccountingRule = ACCT_OUT;
    else
      REJECT("AccountingRule must be 'sum', 'max', 'in', or 'out'");
  }

  if (options->DirPort_set && !options->DirCache)
    REJECT("DirPort configured but DirCache disabled. DirPort requires DirCache.");
  if (options->BridgeRelay && !options->DirCache)
    REJECT("We're a bridge but DirCache is disabled. BridgeRelay requires DirCache.");

  if (server_mode(options)) {
    size_t total = 0;
    uint64_t mem = memory_probe(&total) == 0 ? uint64_t(total) : options->MaxMemInQueues;
    const uint64_t min = uint64_t(DIRCACHE_MIN_MEM_MB) * ONE_MEGABYTE;
    if (options->DirCache && mem < min) {
      if (options->BridgeRelay)
        log_warn(LD_CONFIG, "Running a Bridge with less than %d MB of memory is not "
                            "recommended.",
                 DIRCACHE_MIN_MEM_MB);
      else
        log_warn(LD_CONFIG,
                 "Being a directory cache (default) with less than %d MB of memory is not "
                 "recommended and may consume most of the available resources. Consider "
                 "disabling this functionality by setting the DirCache option to 0.",
                 DIRCACHE_MIN_MEM_MB);
    } else if (!options->DirCache && mem >= min) {
      log_warn(LD_CONFIG,
               "DirCache is disabled and we are configured as a relay. We will not become a "
               "Guard.");
    }
  }
  return 0;
}

int options_validate_families(or_options_t *options, char **msg)
{
  if (options->MyFamily_lines && options->BridgeRelay)
    log_warn(LD_CONFIG,
             "Listing a family for a bridge relay is not supported: it can reveal bridge "
             "fingerprints to censors. You should also make sure you aren't listing this "
             "bridge's fingerprint in any other MyFamily.");
  config_line_t *family = nullptr;
  for (const config_line_t *l = options->MyFamily_lines; l; l = l->next) {
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, l->value, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    int bad = 0;
    for (char *item : smartlist_range<char>(items)) {
      if (bad)
        break;
      if (legal_nickname_or_hexdigest(item)) {
        config_line_append(&family, "MyFamily", item);
        continue;
      }
      if (item[0] != '$') {
        char *dollar = validate_msg("$%s", item);
        if (legal_nickname_or_hexdigest(dollar)) {
          config_line_append(&family, "MyFamily", dollar);
          zub_free(dollar);
          continue;
        }
        zub_free(dollar);
      }
      *msg = validate_msg("Invalid nickname '%s' in %s line", item, "MyFamily");
      bad = 1;
    }
    SMARTLIST_FOREACH(items, char *, cp, zub_free(cp));
    smartlist_free(items);
    if (bad) {
      config_free_lines(family);
      return -1;
    }
  }
  config_free_lines(options->MyFamily);
  options->MyFamily = family;

  for (const config_line_t *l = options->NodeFamilies; l; l = l->next) {
    routerset_t *rs = routerset_new();
    const int r = routerset_parse(rs, l->value, l->key);
    routerset_free(rs);
    // The parser logged the entry it refused; the message points there so
    // that --verify-config and controllers show a reason.
    if (r < 0)
      REJECT("NodeFamily line did not parse. See logs for details.");
  }

  if (validate_addr_policies(options, msg) < 0)
    return -1;
  return 0;
}

int options_validate_constrained_sockets(or_options_t *options, char **msg)
{
  if (!options->ConstrainedSockets)
    return 0;
  if (options->ConstrainedSockSize < MIN_CONSTRAINED_TCP_BUFFER ||
      options->ConstrainedSockSize > MAX_CONSTRAINED_TCP_BUFFER ||
      options->ConstrainedSockSize % 1024) {
    *msg = validate_msg("ConstrainedSockSize is invalid.  Must be a value between %d and %d in "
                        "1024 byte increments.",
                        MIN_CONSTRAINED_TCP_BUFFER, MAX_CONSTRAINED_TCP_BUFFER);
    return -1;
  }
  if (options->DirPort_set)
    log_warn(LD_CONFIG,
             "You have requested constrained socket buffers while also serving directory "
             "entries via DirPort.  It is strongly suggested that you disable serving directory "
             "requests when system TCP buffer resources are scarce.");
  return 0;
}

int options_validate_relay_late(or_options_t *options, char **msg)
{
  if (options->AccelName && !options->HardwareAccel)
    options->HardwareAccel = 1;
  if (!options->AccelName && options->AccelDir)
    REJECT("Can't use hardware crypto accelerator dir without engine name.");
  if (options->PublishServerDescriptor && smartlist_len(options->PublishServerDescriptor) > 1) {
    for (const char *s : smartlist_range<const char>(options->PublishServerDescriptor)) {
      if (!strcmp(s, "0") || !strcmp(s, "1")) {
        log_warn(LD_CONFIG,
                 "You have passed a list of multiple arguments to the PublishServerDescriptor "
                 "option that includes 0 or 1. 0 or 1 should only be used as the sole argument. "
                 "This configuration will be rejected in a future release.");
        break;
      }
    }
  }
  if (options->BridgeRelay == 1 && !options->ORPort_set)
    REJECT("BridgeRelay is 1, ORPort is not set. This is an invalid combination.");
  return 0;
}
