/*
 * Keeps the pointer to the option record in force and answers questions about it for other layers:
 * file names, processor count, version texts, IP family choice and log scrubbing. Readers go
 * through get_options, which falls back to the hook's built-in defaults while no record is
 * installed. The record is borrowed: config_set_global_options_raw swaps the pointer and leaves
 * the old record alone. The version texts are owned here, built on first use and released by
 * options_free_all.
 */
#include "app/config/options.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/log/escape.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"
#include "zub_version.h"

namespace {

options_hooks_t hooks;
or_options_t *global_options = nullptr;

char *the_version = nullptr;
char *the_short_version = nullptr;

const char scrubbed[] = "[scrubbed]";

// get_options and get_options_mutable both end here, so a write made through the latter before
// installation lands in the fallback record.
or_options_t *current_or_builtin(void)
{
  if (global_options)
    return global_options;
  if (or_options_t *defaults = hooks.builtin_defaults())
    return defaults;
  // Without the engine there are no defaults: an empty record keeps the
  // caller going after the bug report.
  static or_options_t empty{};
  // This record is zeroed, so SafeLogging_ reads 0, which is SAFELOG_SCRUB_ALL, and addresses stay
  // scrubbed in this state.
  return &empty;
}

}  // namespace

options_hooks_t *options_hooks(void)
{
  return &hooks;
}

void options_hooks_reset(void)
{
  hooks = options_hooks_t{};
}

const or_options_t *get_options(void)
{
  return current_or_builtin();
}

or_options_t *get_options_mutable(void)
{
  return current_or_builtin();
}

or_options_t *config_get_global_options_or_null(void)
{
  return global_options;
}

void config_set_global_options_raw(or_options_t *new_val)
{
  global_options = new_val;
}

// The suffix is glued to the last part without a separator: root "/d" with "state" and ".tmp"
// gives "/d/state.tmp".
char *options_get_dir_fname2_suffix(const or_options_t *options, directory_root_t roottype,
                                    const char *sub1, const char *sub2, const char *suffix)
{
  zub_require(options);
  const char *rootdir = nullptr;
  switch (roottype) {
    case DIRROOT_DATADIR:
      rootdir = options->DataDirectory;
      break;
    case DIRROOT_CACHEDIR:
      rootdir = options->CacheDirectory;
      break;
    case DIRROOT_KEYDIR:
      rootdir = options->KeyDirectory;
      break;
  }
  // A roottype outside the three cases leaves rootdir null and stops here, just like an unset
  // directory.
  zub_require(rootdir);
  if (!suffix)
    suffix = "";
  char *fname = nullptr;
  if (!sub1) {
    zub_require(!sub2);
    zub_asprintf(&fname, "%s%s", rootdir, suffix);
  } else if (!sub2) {
    zub_asprintf(&fname, "%s/%s%s", rootdir, sub1, suffix);
  } else {
    zub_asprintf(&fname, "%s/%s/%s%s", rootdir, sub1, sub2, suffix);
  }
  return fname;
}

int get_num_cpus(const or_options_t *options)
{
  if (options->NumCPUs)
    return options->NumCPUs;
  const int n = compute_num_cpus();
  // A failed or zero count becomes 1, which keeps the detected number positive.
  return n > 0 ? n : 1;
}

const char *get_short_version(void)
{
  if (!the_short_version)
    the_short_version = zub_strdup(ZUB_VERSION_TEXT);
  return the_short_version;
}

const char *get_version(void)
{
  if (!the_version)
    zub_asprintf(&the_version, "%s (git-%s)", get_short_version(), ZUB_GIT_REVISION);
  return the_version;
}

int options_any_client_port_set(const or_options_t *options)
{
  return (options->SocksPort_set || options->TransPort_set || options->NATDPort_set ||
          options->DNSPort_set || options->HTTPTunnelPort_set)
             ? 1
             : 0;
}

int fascist_firewall_use_ipv6(const or_options_t *options)
{
  // Bridges may be known by an IPv6 address only, so using them turns
  // IPv6 on.
  return options->ClientUseIPv6 == 1 || options->ClientUseIPv4 == 0 ||
         options->ClientPreferIPv6ORPort == 1 || options->ClientPreferIPv6DirPort == 1 ||
         options->UseBridges == 1;
}

namespace {

// 1 or 0 when the IP options settle the preference, -1 when the
// connection kind's own preference option decides.
int fascist_firewall_prefer_ipv6_impl(const or_options_t *options)
{
  // A relay has an IPv4 address and keeps using it.
  if (server_mode(options))
    return 0;
  if (!fascist_firewall_use_ipv6(options))
    return 0;
  // With IPv4 off, IPv6 is the sole family left, so the per-connection preferences are not
  // consulted.
  if (options->ClientUseIPv4 == 0)
    return 1;
  // Reached with both families allowed, for example ClientUseIPv4 1 and UseBridges 1. The two
  // wrappers then take their own option as a yes only at the value 1.
  return -1;
}

}  // namespace

int fascist_firewall_prefer_ipv6_orport(const or_options_t *options)
{
  const int pref = fascist_firewall_prefer_ipv6_impl(options);
  return pref >= 0 ? pref : options->ClientPreferIPv6ORPort == 1;
}

int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options)
{
  const int pref = fascist_firewall_prefer_ipv6_impl(options);
  return pref >= 0 ? pref : options->ClientPreferIPv6DirPort == 1;
}

// The result is the caller's own pointer or a static text, so it must not be freed.
const char *safe_str_client(const char *address)
{
  zub_require(address);
  return get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL ? scrubbed : address;
}

// Scrubs at SAFELOG_SCRUB_RELAY as well, a level at which safe_str_client still shows the address.
const char *safe_str(const char *address)
{
  zub_require(address);
  return get_options()->SafeLogging_ != SAFELOG_SCRUB_NONE ? scrubbed : address;
}

const char *escaped_safe_str_client(const char *address)
{
  zub_require(address);
  return get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL ? scrubbed : escaped(address);
}

const char *escaped_safe_str(const char *address)
{
  zub_require(address);
  return get_options()->SafeLogging_ != SAFELOG_SCRUB_NONE ? scrubbed : escaped(address);
}

// Pointers handed out by get_version and get_short_version dangle after this. Both statics go back
// to null, so a later call builds the texts anew.
void options_free_all(void)
{
  zub_free(the_version);
  the_version = nullptr;
  zub_free(the_short_version);
  the_short_version = nullptr;
}
