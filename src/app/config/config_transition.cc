#include "app/config/config_transition.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/printf.h"

namespace {

using same_fn = bool (*)(const or_options_t *, const or_options_t *);

bool opt_streq(const char *a, const char *b)
{
  if (!a || !b)
    return a == b;
  return !strcmp(a, b);
}

bool lines_eq(const config_line_t *a, const config_line_t *b)
{
  return config_lines_eq(a, b) != 0;
}

#define SAME_STR(m) [](const or_options_t *a, const or_options_t *b) { return opt_streq(a->m, b->m); }
#define SAME_VAL(m) [](const or_options_t *a, const or_options_t *b) { return a->m == b->m; }
#define SAME_LINES(m) [](const or_options_t *a, const or_options_t *b) { return lines_eq(a->m, b->m); }

struct fixed_option_t {
  const char *name;  // as the message names it
  same_fn same;
};

// Options that cannot change while the process runs, in the order checked.
constexpr fixed_option_t fixed_options[] = {
    {"PidFile", SAME_STR(PidFile)},
    {"RunAsDaemon", SAME_VAL(RunAsDaemon)},
    {"Sandbox", SAME_VAL(Sandbox)},
    {"DataDirectory", SAME_STR(DataDirectory)},
    {"KeyDirectory", SAME_STR(KeyDirectory)},
    {"CacheDirectory", SAME_STR(CacheDirectory)},
    {"User", SAME_STR(User)},
    {"KeepBindCapabilities", SAME_VAL(KeepBindCapabilities)},
    {"SyslogIdentityTag", SAME_STR(SyslogIdentityTag)},
    {"AndroidIdentityTag", SAME_STR(AndroidIdentityTag)},
    {"HardwareAccel", SAME_VAL(HardwareAccel)},
    {"AccelName", SAME_STR(AccelName)},
    {"AccelDir", SAME_STR(AccelDir)},
    {"TestingZubNetwork", SAME_VAL(TestingZubNetwork)},
    {"DisableAllSwap", SAME_VAL(DisableAllSwap)},
    {"TokenBucketRefillInterval", SAME_VAL(TokenBucketRefillInterval)},
    {"HiddenServiceSingleHopMode", SAME_VAL(HiddenServiceSingleHopMode)},
    {"HiddenServiceNonAnonymousMode", SAME_VAL(HiddenServiceNonAnonymousMode)},
    {"NoExec", SAME_VAL(NoExec)},
    {"OwningControllerFD", SAME_VAL(OwningControllerFD)},
    {"DisableSignalHandlers", SAME_VAL(DisableSignalHandlers)},
};

// Further options a system-call sandbox pins, since it allows only the
// files and sockets it was built with.
constexpr fixed_option_t sandbox_fixed_options[] = {
    {"Address", SAME_STR(Address)},
    {"ServerDNSResolvConfFile", SAME_STR(ServerDNSResolvConfFile)},
    {"DirPortFrontPage", SAME_STR(DirPortFrontPage)},
    {"CookieAuthFile", SAME_STR(CookieAuthFile)},
    {"ExtORPortCookieAuthFile", SAME_STR(ExtORPortCookieAuthFile)},
    {"Logs", SAME_LINES(Logs)},
    {"ConnLimit", SAME_VAL(ConnLimit)},
};

}  // namespace

int options_transition_allowed(const or_options_t *old, const or_options_t *new_val, char **msg)
{
  if (!old)
    return 0;
  for (const auto &row : fixed_options) {
    if (!row.same(old, new_val)) {
      zub_asprintf(msg, "While Zub is running, changing %s is not allowed", row.name);
      return -1;
    }
  }
  if (sandbox_is_active()) {
    for (const auto &row : sandbox_fixed_options) {
      if (!row.same(old, new_val)) {
        zub_asprintf(msg, "While Zub is running with Sandbox active, changing %s is not allowed",
                     row.name);
        return -1;
      }
    }
    if (server_mode(old) != server_mode(new_val)) {
      *msg = zub_strdup("Can't start/stop being a server while Sandbox is active");
      return -1;
    }
  }
  return 0;
}

int options_transition_affects_workers(const or_options_t *old_options,
                                       const or_options_t *new_options)
{
  if (!opt_streq(old_options->DataDirectory, new_options->DataDirectory) ||
      old_options->NumCPUs != new_options->NumCPUs ||
      !lines_eq(old_options->ORPort_lines, new_options->ORPort_lines) ||
      old_options->ServerDNSSearchDomains != new_options->ServerDNSSearchDomains ||
      old_options->SafeLogging_ != new_options->SafeLogging_ ||
      old_options->ClientOnly != new_options->ClientOnly ||
      server_mode(old_options) != server_mode(new_options) ||
      public_server_mode(old_options) != public_server_mode(new_options) ||
      dir_server_mode(old_options) != dir_server_mode(new_options) ||
      old_options->LogMessageDomains != new_options->LogMessageDomains ||
      !lines_eq(old_options->Logs, new_options->Logs))
    return 1;
  return 0;
}

int options_transition_affects_guards(const or_options_t *old_options,
                                      const or_options_t *new_options)
{
  if (old_options->UseEntryGuards != new_options->UseEntryGuards ||
      old_options->UseBridges != new_options->UseBridges ||
      old_options->ClientUseIPv4 != new_options->ClientUseIPv4 ||
      old_options->ClientUseIPv6 != new_options->ClientUseIPv6 ||
      old_options->FascistFirewall != new_options->FascistFirewall ||
      !routerset_equal(old_options->ExcludeNodes, new_options->ExcludeNodes) ||
      !routerset_equal(old_options->EntryNodes, new_options->EntryNodes) ||
      !smartlist_strings_eq(old_options->FirewallPorts, new_options->FirewallPorts) ||
      !lines_eq(old_options->Bridges, new_options->Bridges) ||
      !lines_eq(old_options->ReachableORAddresses, new_options->ReachableORAddresses) ||
      !lines_eq(old_options->ReachableDirAddresses, new_options->ReachableDirAddresses))
    return 1;
  return 0;
}

int options_transition_affects_descriptor(const or_options_t *old_options,
                                          const or_options_t *new_options)
{
  if (!opt_streq(old_options->DataDirectory, new_options->DataDirectory) ||
      !opt_streq(old_options->Nickname, new_options->Nickname) ||
      !opt_streq(old_options->Address, new_options->Address) ||
      !lines_eq(old_options->ExitPolicy, new_options->ExitPolicy) ||
      old_options->ExitRelay != new_options->ExitRelay ||
      old_options->ExitPolicyRejectPrivate != new_options->ExitPolicyRejectPrivate ||
      old_options->ExitPolicyRejectLocalInterfaces !=
          new_options->ExitPolicyRejectLocalInterfaces ||
      old_options->IPv6Exit != new_options->IPv6Exit ||
      !lines_eq(old_options->ORPort_lines, new_options->ORPort_lines) ||
      !lines_eq(old_options->DirPort_lines, new_options->DirPort_lines) ||
      old_options->ClientOnly != new_options->ClientOnly ||
      old_options->DisableNetwork != new_options->DisableNetwork ||
      old_options->PublishServerDescriptor_ != new_options->PublishServerDescriptor_ ||
      get_effective_bwrate(old_options) != get_effective_bwrate(new_options) ||
      get_effective_bwburst(old_options) != get_effective_bwburst(new_options) ||
      !opt_streq(old_options->ContactInfo, new_options->ContactInfo) ||
      !opt_streq(old_options->BridgeDistribution, new_options->BridgeDistribution) ||
      !lines_eq(old_options->MyFamily, new_options->MyFamily) ||
      !opt_streq(old_options->AccountingStart, new_options->AccountingStart) ||
      old_options->AccountingMax != new_options->AccountingMax ||
      old_options->AccountingRule != new_options->AccountingRule ||
      public_server_mode(old_options) != public_server_mode(new_options) ||
      old_options->DirCache != new_options->DirCache ||
      old_options->AssumeReachable != new_options->AssumeReachable)
    return 1;
  return 0;
}

namespace {

bool v3_authority(const or_options_t *o)
{
  return o->AuthoritativeDir && o->V3AuthoritativeDir;
}

}  // namespace

int options_transition_affects_dirauth_timing(const or_options_t *old_options,
                                              const or_options_t *new_options)
{
  if (v3_authority(old_options) != v3_authority(new_options))
    return 1;
  if (!v3_authority(new_options))
    return 0;
  if (old_options->V3AuthVotingInterval != new_options->V3AuthVotingInterval ||
      old_options->V3AuthVoteDelay != new_options->V3AuthVoteDelay ||
      old_options->V3AuthDistDelay != new_options->V3AuthDistDelay ||
      old_options->TestingV3AuthInitialVotingInterval !=
          new_options->TestingV3AuthInitialVotingInterval ||
      old_options->TestingV3AuthInitialVoteDelay != new_options->TestingV3AuthInitialVoteDelay ||
      old_options->TestingV3AuthInitialDistDelay != new_options->TestingV3AuthInitialDistDelay ||
      old_options->TestingV3AuthVotingStartOffset != new_options->TestingV3AuthVotingStartOffset)
    return 1;
  return 0;
}
