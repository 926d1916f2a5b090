#pragma once
// The option set in force and what every layer reads of it: the holder,
// file names inside the data, cache and key directories, the processor
// count, the version texts, whether a client port is set, and the scrubbing
// of addresses for the log. With the role predicates (feature/relay/
// routermode.h, feature/dirauth/authmode.h) this is the bottom library of
// the daemon: it depends on src/lib alone, so every layer may read options.

#include <cstdint>

#include "app/config/or_options_st.h"
#include "lib/log/hook.h"

struct options_hooks_t {
  // The record of built-in defaults handed out before an option set is
  // installed; the configuration engine builds and keeps it.
  zub_hook<or_options_t *()> builtin_defaults;
};
options_hooks_t *options_hooks(void);
void options_hooks_reset(void);

// The option set in force, read-only. Until one has been installed, the
// record of built-in defaults.
const or_options_t *get_options(void);
// The same, for the few callers that update computed members.
or_options_t *get_options_mutable(void);
// The option set in force, or null before one was installed.
or_options_t *config_get_global_options_or_null(void);
// Installs `new_val` (null: none) without freeing or telling anyone; the
// configuration engine owns the records.
void config_set_global_options_raw(or_options_t *new_val);

enum directory_root_t {
  DIRROOT_DATADIR = 0,
  DIRROOT_CACHEDIR = 1,
  DIRROOT_KEYDIR = 2,
};

// An owned path: root+suffix, root/sub1+suffix or root/sub1/sub2+suffix.
// A second part without a first, a null record and an unset root are fatal.
[[nodiscard]] char *options_get_dir_fname2_suffix(const or_options_t *options,
                                                  directory_root_t roottype,
                                                  const char *sub1, const char *sub2,
                                                  const char *suffix);
#define options_get_dir_fname2(options, root, sub1, sub2) \
  options_get_dir_fname2_suffix((options), (root), (sub1), (sub2), nullptr)
#define options_get_datadir_fname2_suffix(options, sub1, sub2, suffix) \
  options_get_dir_fname2_suffix((options), DIRROOT_DATADIR, (sub1), (sub2), (suffix))
#define options_get_datadir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_DATADIR, (sub1), nullptr, nullptr)
#define options_get_cachedir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_CACHEDIR, (sub1), nullptr, nullptr)
#define options_get_keydir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_KEYDIR, (sub1), nullptr, nullptr)
#define get_datadir_fname(sub1) options_get_datadir_fname(get_options(), (sub1))
#define get_cachedir_fname(sub1) options_get_cachedir_fname(get_options(), (sub1))
#define get_keydir_fname(sub1) options_get_keydir_fname(get_options(), (sub1))

// NumCPUs, or the processors the system reports (at least 1).
int get_num_cpus(const or_options_t *options);
// "<short> (git-<revision>)" and the short version; built once, kept here.
const char *get_version(void);
const char *get_short_version(void);
// 1 when a SOCKS, transparent, NATD, DNS or HTTP tunnel port is set.
int options_any_client_port_set(const or_options_t *options);

// Whether a client may use IPv6 at all, and whether it prefers IPv6 for OR
// and for directory connections.
int fascist_firewall_use_ipv6(const or_options_t *options);
int fascist_firewall_prefer_ipv6_orport(const or_options_t *options);
int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options);

// Addresses for the log: client-side ones shown unless SafeLogging is 1,
// relay-side ones only when it is 0; otherwise "[scrubbed]". The escaped
// forms quote what they show (a static slot, replaced by the next call).
const char *safe_str_client(const char *address);
const char *safe_str(const char *address);
const char *escaped_safe_str_client(const char *address);
const char *escaped_safe_str(const char *address);

// Frees the version texts.
void options_free_all(void);
