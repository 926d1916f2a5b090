// Options validation: directory authorities, the voting schedule, private
// testing networks, onion-service hosting and the cell scheduler.

#include <sys/socket.h>

#include <cmath>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_validate_internal.h"
#include "app/config/dirserv_config.h"
#include "feature/client/addressmap.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs/hs_config.h"
#include "feature/hs_common/hs_common.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

#define MIN_REND_POST_PERIOD 600
#define MIN_REND_POST_PERIOD_TESTING 5
#define MAX_REND_POST_PERIOD (7 * 24 * 60 * 60 / 2)
#define MIN_VOTE_INTERVAL 300
#define MIN_VOTE_INTERVAL_TESTING 10
#define KIST_SCHED_RUN_INTERVAL_MAX 100

namespace {

#define REJECT(text)               \
  do {                             \
    *msg = zub_strdup(text);       \
    return -1;                     \
  } while (0)

}  // namespace

int options_validate_authority(const or_options_t *old_options, or_options_t *options,
                               char **msg)
{
  if (!options->AuthoritativeDir)
    return 0;
  if (!options->ContactInfo && !options->TestingZubNetwork)
    REJECT("Authoritative directory servers must set ContactInfo");
  if (!options->RecommendedClientVersions)
    options->RecommendedClientVersions = config_lines_dup(options->RecommendedVersions);
  if (!options->RecommendedServerVersions)
    options->RecommendedServerVersions = config_lines_dup(options->RecommendedVersions);
  if (options->VersioningAuthoritativeDir &&
      (!options->RecommendedClientVersions || !options->RecommendedServerVersions))
    REJECT("Versioning authoritative dir servers must set Recommended*Versions.");
  // Run for the warnings about malformed versions only.
  options_validate_hooks_t *vh = options_validate_hooks();
  char *t = vh->format_recommended_version_list(options->RecommendedClientVersions, 1);
  zub_free(t);
  t = vh->format_recommended_version_list(options->RecommendedServerVersions, 1);
  zub_free(t);
  if (options->UseEntryGuards) {
    log_info(LD_CONFIG, "Authoritative directory servers can't set UseEntryGuards. Disabling.");
    options->UseEntryGuards = 0;
  }
  if (!options->DownloadExtraInfo && authdir_mode(options) &&
      options->V3AuthoritativeDir) {
    log_info(LD_CONFIG, "Authoritative directories always try to download extra-info "
                        "documents. Setting DownloadExtraInfo.");
    options->DownloadExtraInfo = 1;
  }
  if (!options->BridgeAuthoritativeDir && !options->V3AuthoritativeDir)
    REJECT("AuthoritativeDir is set, but none of (Bridge/V3)AuthoritativeDir is set.");
  if (!old_options) {
    // Read once, so that problems in them show at start-up.
    options_validate_hooks_t *hooks = options_validate_hooks();
    if (options->V3BandwidthsFile)
      (void)hooks->dirserv_read_measured_bandwidths(options->V3BandwidthsFile, nullptr, nullptr);
    if (options->GuardfractionFile)
      (void)hooks->dirserv_read_guardfraction_file(options->GuardfractionFile, nullptr);
  }
  if (!options->DirPort_set)
    REJECT("Running as authoritative directory, but no DirPort set.");
  if (!options->ORPort_set)
    REJECT("Running as authoritative directory, but no ORPort set.");
  if (options->ClientOnly)
    REJECT("Running as authoritative directory, but ClientOnly also set.");
  return 0;
}

int options_validate_hs_settings(or_options_t *options, char **msg)
{
  if (options->MinUptimeHidServDirectoryV2 < 0) {
    log_warn(LD_CONFIG, "MinUptimeHidServDirectoryV2 option must be at least 0 seconds. "
                        "Changing to 0.");
    options->MinUptimeHidServDirectoryV2 = 0;
  }
  const int min_post =
      options->TestingZubNetwork ? MIN_REND_POST_PERIOD_TESTING : MIN_REND_POST_PERIOD;
  if (options->RendPostPeriod < min_post) {
    log_warn(LD_CONFIG, "RendPostPeriod option is too short; raising to %d seconds.", min_post);
    options->RendPostPeriod = min_post;
  }
  if (options->RendPostPeriod > MAX_REND_POST_PERIOD) {
    log_warn(LD_CONFIG, "RendPostPeriod is too large; clipping to %ds.", MAX_REND_POST_PERIOD);
    options->RendPostPeriod = MAX_REND_POST_PERIOD;
  }
  if (options->HiddenServiceSingleHopMode && !options->HiddenServiceNonAnonymousMode)
    REJECT("HiddenServiceSingleHopMode does not provide any server anonymity. It must be used "
           "with HiddenServiceNonAnonymousMode set to 1.");
  if (options->HiddenServiceNonAnonymousMode && !options->HiddenServiceSingleHopMode)
    REJECT("HiddenServiceNonAnonymousMode does not provide any server anonymity. It must be "
           "used with HiddenServiceSingleHopMode set to 1.");
  if (rend_non_anonymous_mode_enabled(options) &&
      (options->SocksPort_set || options->TransPort_set || options->NATDPort_set ||
       options->DNSPort_set || options->HTTPTunnelPort_set))
    REJECT("HiddenServiceNonAnonymousMode is incompatible with using Zub as an anonymous "
           "client. Please set Socks/Trans/NATD/DNSPort to 0, or revert "
           "HiddenServiceNonAnonymousMode to 0.");
  if (rend_allow_non_anonymous_connection(options) && options->UseEntryGuards) {
    log_notice(LD_CONFIG, "HiddenServiceSingleHopMode is enabled; disabling UseEntryGuards.");
    options->UseEntryGuards = 0;
  }
  return 0;
}

namespace {

// 0 when the authority and fallback lines are acceptable, else -1 after a
// warning.
int validate_dir_servers(const or_options_t *options, const or_options_t *old_options)
{
  if (options->DirAuthorities &&
      (options->AlternateDirAuthority || options->AlternateBridgeAuthority)) {
    log_warn(LD_CONFIG, "You cannot set both DirAuthority and Alternate*Authority.");
    return -1;
  }
  if ((options->DirAuthorities &&
       (!old_options || !config_lines_eq(options->DirAuthorities, old_options->DirAuthorities))) ||
      (options->AlternateDirAuthority &&
       (!old_options ||
        !config_lines_eq(options->AlternateDirAuthority, old_options->AlternateDirAuthority))))
    log_warn(LD_CONFIG,
             "You have used DirAuthority or AlternateDirAuthority to specify alternate directory "
             "authorities in your configuration. This is potentially dangerous: it can make you "
             "look different from all other Zub users, and hurt your anonymity. Even if you've "
             "specified the same authorities as Zub uses by default, the defaults could change "
             "in the future. Be sure you know what you're doing.");
  for (const config_line_t *lines :
       {options->DirAuthorities, options->AlternateBridgeAuthority,
        options->AlternateDirAuthority})
    for (const config_line_t *l = lines; l; l = l->next)
      if (parse_dir_authority_line(l->value, NO_DIRINFO, 1) < 0)
        return -1;
  for (const config_line_t *l = options->FallbackDir; l; l = l->next)
    if (parse_dir_fallback_line(l->value, 1) < 0)
      return -1;
  return 0;
}

}  // namespace

int options_validate_dir_servers(const or_options_t *old_options, or_options_t *options,
                                 char **msg)
{
  if (options->UseDefaultFallbackDirs && options->FallbackDir)
    log_info(LD_CONFIG, "You have set UseDefaultFallbackDirs 1 and FallbackDir(s). Ignoring "
                        "UseDefaultFallbackDirs, and using the FallbackDir(s) you have set.");
  if (validate_dir_servers(options, old_options) < 0)
    REJECT("Directory authority/fallback line did not parse. See logs for details.");
  return 0;
}

int options_validate_voting(or_options_t *options, char **msg)
{
  if (options->V3AuthVoteDelay + options->V3AuthDistDelay >= options->V3AuthVotingInterval / 2)
    REJECT("V3AuthVoteDelay plus V3AuthDistDelay must be less than half V3AuthVotingInterval");
  if (options->V3AuthVoteDelay < 2)
    REJECT("V3AuthVoteDelay is way too low.");
  if (options->V3AuthDistDelay < 2)
    REJECT("V3AuthDistDelay is way too low.");
  if (options->V3AuthNIntervalsValid < 2)
    REJECT("V3AuthNIntervalsValid must be at least 2.");
  if (options->V3AuthVotingInterval < MIN_VOTE_INTERVAL) {
    if (!options->TestingZubNetwork ||
        options->V3AuthVotingInterval < MIN_VOTE_INTERVAL_TESTING)
      REJECT("V3AuthVotingInterval is insanely low.");
    log_warn(LD_CONFIG, "V3AuthVotingInterval is very low. This may lead to failure to "
                        "synchronise for a consensus.");
  } else if (options->V3AuthVotingInterval > 24 * 60 * 60) {
    REJECT("V3AuthVotingInterval is insanely high.");
  } else if ((24 * 60 * 60) % options->V3AuthVotingInterval) {
    log_warn(LD_CONFIG, "V3AuthVotingInterval does not divide evenly into 24 hours.");
  }
  return 0;
}

int options_validate_hs_config(or_options_t *options, char **msg)
{
  if (hs_config_service_all(options, 1) < 0)
    REJECT("Failed to configure rendezvous options. See logs for details.");
  if (hs_config_client_auth_all(options, 1) < 0)
    REJECT("Failed to configure client authorization for hidden services. See logs for "
           "details.");
  if (parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 1, msg) < 0)
    return -1;
  if (parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 1, msg) < 0)
    return -1;
  return 0;
}

int options_validate_testing(or_options_t *options, const or_options_t *default_options,
                             char **msg)
{
  if (options->TestingZubNetwork && !options_has_private_authorities(options))
    REJECT("TestingZubNetwork may only be configured in combination with a non-default set of "
           "DirAuthority or both of AlternateDirAuthority and AlternateBridgeAuthority "
           "configured.");

  if (!options->TestingZubNetwork && !options->UsingTestNetworkDefaults_) {
    // Without a defaults record, the built-in defaults are the reference.
    or_options_t *built = nullptr;
    if (!default_options) {
      built = options_new();
      options_init(built);
      default_options = built;
    }
    static const char *const testing_only[] = {
        "TestingV3AuthInitialVotingInterval",
        "TestingV3AuthInitialVoteDelay",
        "TestingV3AuthInitialDistDelay",
        "TestingV3AuthVotingStartOffset",
        "TestingAuthDirTimeToLearnReachability",
        "TestingEstimatedDescriptorPropagationTime",
        "TestingServerDownloadInitialDelay",
        "TestingClientDownloadInitialDelay",
        "TestingServerConsensusDownloadInitialDelay",
        "TestingClientConsensusDownloadInitialDelay",
        "TestingBridgeDownloadInitialDelay",
        "TestingBridgeBootstrapDownloadInitialDelay",
        "TestingClientMaxIntervalWithoutRequest",
        "TestingDirConnectionMaxStall",
        "TestingAuthKeyLifetime",
        "TestingLinkCertLifetime",
        "TestingSigningKeySlop",
        "TestingAuthKeySlop",
        "TestingLinkKeySlop",
    };
    const char *changed = nullptr;
    for (const char *name : testing_only) {
      if (!config_is_same(&options_format, options, default_options, name)) {
        changed = name;
        break;
      }
    }
    or_options_free(built);
    if (changed) {
      *msg = validate_msg("%s may only be changed in testing Zub networks!", changed);
      return -1;
    }
  }

  // The testing network's own defaults record turns the option off and
  // names no authorities; a dump of the full configuration validates it.
  if (!options->ClientDNSRejectInternalAddresses && !options_has_private_authorities(options) &&
      !(options->UsingTestNetworkDefaults_ && !options->TestingZubNetwork))
    REJECT("ClientDNSRejectInternalAddresses used for default network.");

  if (options->SigningKeyLifetime < options->TestingSigningKeySlop * 2)
    REJECT("SigningKeyLifetime is too short.");
  if (options->TestingLinkCertLifetime < options->TestingAuthKeySlop * 2)
    REJECT("LinkCertLifetime is too short.");
  if (options->TestingAuthKeyLifetime < options->TestingLinkKeySlop * 2)
    REJECT("TestingAuthKeyLifetime is too short.");

  if (options->TestingV3AuthInitialVotingInterval < 5)
    REJECT("TestingV3AuthInitialVotingInterval is insanely low.");
  if (1800 % options->TestingV3AuthInitialVotingInterval)
    REJECT("TestingV3AuthInitialVotingInterval does not divide evenly into 30 minutes.");
  if (options->TestingV3AuthInitialVoteDelay < 2)
    REJECT("TestingV3AuthInitialVoteDelay is way too low.");
  if (options->TestingV3AuthInitialDistDelay < 2)
    REJECT("TestingV3AuthInitialDistDelay is way too low.");
  if (options->TestingV3AuthInitialVoteDelay + options->TestingV3AuthInitialDistDelay >=
      options->TestingV3AuthInitialVotingInterval)
    REJECT("TestingV3AuthInitialVoteDelay plus TestingV3AuthInitialDistDelay must be less than "
           "TestingV3AuthInitialVotingInterval");

  const int interval = options->TestingV3AuthInitialVotingInterval < options->V3AuthVotingInterval
                           ? options->TestingV3AuthInitialVotingInterval
                           : options->V3AuthVotingInterval;
  if (options->TestingV3AuthVotingStartOffset > interval)
    REJECT("TestingV3AuthVotingStartOffset is higher than the voting interval.");
  if (options->TestingV3AuthVotingStartOffset < 0)
    REJECT("TestingV3AuthVotingStartOffset must be non-negative.");

  struct Bound {
    int value;
    int low;
    const char *low_msg;
    int high;
    const char *high_msg;
  };
  const Bound bounds[] = {
      {options->TestingAuthDirTimeToLearnReachability, 0,
       "TestingAuthDirTimeToLearnReachability must be non-negative.", 2 * 60 * 60,
       "TestingAuthDirTimeToLearnReachability is insanely high."},
      {options->TestingEstimatedDescriptorPropagationTime, 0,
       "TestingEstimatedDescriptorPropagationTime must be non-negative.", 60 * 60,
       "TestingEstimatedDescriptorPropagationTime is insanely high."},
      {options->TestingClientMaxIntervalWithoutRequest, 1,
       "TestingClientMaxIntervalWithoutRequest is way too low.", 3600,
       "TestingClientMaxIntervalWithoutRequest is insanely high."},
      {options->TestingDirConnectionMaxStall, 5, "TestingDirConnectionMaxStall is way too low.",
       3600, "TestingDirConnectionMaxStall is insanely high."},
      {options->ClientBootstrapConsensusMaxInProgressTries, 1,
       "ClientBootstrapConsensusMaxInProgressTries must be greater than 0.", 100,
       "ClientBootstrapConsensusMaxInProgressTries is insanely high."},
  };
  for (const Bound &b : bounds) {
    if (b.value < b.low)
      REJECT(b.low_msg);
    if (b.value > b.high)
      log_warn(LD_CONFIG, "%s", b.high_msg);
  }

  const int testing = options->TestingZubNetwork || options->UsingTestNetworkDefaults_;
  if (options->TestingEnableConnBwEvent) {
    if (!testing)
      REJECT("TestingEnableConnBwEvent may only be changed in testing Zub networks!");
  } else if (options->TestingEnableCellStatsEvent && !testing) {
    REJECT("TestingEnableCellStatsEvent may only be changed in testing Zub networks!");
  }

  if (options->TestingZubNetwork)
    log_warn(LD_CONFIG,
             "TestingZubNetwork is set. This will make your node almost unusable in the public "
             "Zub network, and is therefore only advised if you are building a testing Zub "
             "network!");
  return 0;
}

int options_validate_schedulers(or_options_t *options, char **msg)
{
  if (!options->Schedulers || smartlist_len(options->Schedulers) == 0)
    REJECT("Empty Schedulers list. Either remove the option so the defaults can be used or set "
           "at least one value.");
  smartlist_t *types = smartlist_new();
  for (const char *s : smartlist_range<const char>(options->Schedulers)) {
    int type;
    if (!zub_strcasecmp(s, "KISTLite")) {
      type = SCHEDULER_KIST_LITE;
    } else if (!zub_strcasecmp(s, "KIST")) {
      type = SCHEDULER_KIST;
    } else if (!zub_strcasecmp(s, "Vanilla")) {
      type = SCHEDULER_VANILLA;
    } else {
      *msg = validate_msg("Unknown type %s in option Schedulers. Possible values are KIST, "
                          "KISTLite and Vanilla.",
                          escaped(s));
      SMARTLIST_FOREACH(types, int *, p, zub_free(p));
      smartlist_free(types);
      return -1;
    }
    int *p = static_cast<int *>(zub_malloc(sizeof(int)));
    *p = type;
    smartlist_add(types, p);
  }
  if (options->SchedulerTypes_) {
    SMARTLIST_FOREACH(options->SchedulerTypes_, int *, p, zub_free(p));
    smartlist_free(options->SchedulerTypes_);
  }
  options->SchedulerTypes_ = types;
  // NaN fails every comparison; it is no factor at all.
  if (!(options->KISTSockBufSizeFactor >= 0))
    REJECT("KISTSockBufSizeFactor must be at least 0");
  if (options->KISTSchedRunInterval > KIST_SCHED_RUN_INTERVAL_MAX) {
    *msg = validate_msg("KISTSchedRunInterval must not be more than %d (ms)",
                        KIST_SCHED_RUN_INTERVAL_MAX);
    return -1;
  }
  return 0;
}
