#include "app/main/run_main.h"

#include <event2/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_load.h"
#include "app/config/config_services.h"
#include "app/config/statefile.h"
#include "app/main/wiring.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/circuitstats.h"
#include "core/or/policies.h"
#include "core/or/sendme.h"
#include "core/or/scheduler.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/dnsserv.h"
#include "feature/client/entrynodes.h"
#include "feature/client/transports.h"
#include "feature/relay/dns.h"
#include "feature/stats/geoip_stats.h"
#include "core/or/dos.h"
#include "core/or/connection_edge.h"
#include "feature/api/zub_api.h"
#include "feature/api/zub_api_internal.h"
#include "feature/control/control.h"
#include "feature/control/control_auth.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_init.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendservice.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/stats/predict_ports.h"
#include "feature/stats/rephist.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "lib/err/backtrace.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timers.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/osinfo/uname.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/printf.h"
#include "lib/term/getpass.h"
#include "lib/thread/threads.h"
#include "lib/time/compat_time.h"
#include "lib/tls/zubtls.h"
#include "lib/wallclock/wallclock.h"
#include "feature/dirauth/authmode.h"

namespace {

time_t time_of_process_start = 0;
int quiet_level = 0;

void *event_malloc(size_t sz)
{
  return zub_malloc_(sz);
}
void *event_realloc(void *p, size_t sz)
{
  return zub_realloc_(p, sz);
}
void event_free(void *p)
{
  zub_free_(p);
}

const char *version_or_na(compress_method_t method)
{
  return zub_compress_supports_method(method) ? zub_compress_version_str(method) : "N/A";
}

}  // namespace

int quiet_level_from_cmdline(int argc, char **argv)
{
  config_line_t *opts = nullptr, *cmdline_opts = nullptr;
  (void)config_parse_commandline(argc, argv, 1, &opts, &cmdline_opts);
  int level = 0;
  for (const config_line_t *cl = cmdline_opts; cl; cl = cl->next) {
    if (!strcmp(cl->key, "--hush")) {
      level = 1;
    } else if (!strcmp(cl->key, "--quiet") || !strcmp(cl->key, "--dump-config")) {
      level = 2;
    } else if (!strcmp(cl->key, "--version") || !strcmp(cl->key, "--digests") ||
               !strcmp(cl->key, "--list-zubrc-options") ||
               !strcmp(cl->key, "--list-deprecated-options") ||
               !strcmp(cl->key, "--library-versions") || !strcmp(cl->key, "--hash-password") ||
               !strcmp(cl->key, "-h") || !strcmp(cl->key, "--help")) {
      if (level == 0)
        level = 1;
    }
  }
  // The password may be among the values.
  for (config_line_t *cl = cmdline_opts; cl; cl = cl->next)
    memwipe(cl->value, 0, strlen(cl->value));
  config_free_lines(opts);
  config_free_lines(cmdline_opts);
  return level;
}

int get_quiet_level(void)
{
  return quiet_level;
}

long get_time_of_process_start(void)
{
  return long(time_of_process_start);
}

int zub_init(int argc, char **argv)
{
  time_of_process_start = time(nullptr);

  char progname[256];
  snprintf(progname, sizeof(progname), "Zub %s", get_version());
  log_set_application_name(progname);

  if (crypto_early_init() < 0) {
    log_err(LD_GENERAL, "Unable to initialize the crypto subsystem!");
    return -1;
  }
  rep_hist_init();
  addressmap_init();
  hs_init();
  rend_service_init();
  rend_cache_init();

  quiet_level = quiet_level_from_cmdline(argc, argv);
  config_set_quiet_level(quiet_level);
  switch (quiet_level) {
    case 0:
      add_temp_log(LOG_NOTICE);
      break;
    case 1:
      add_temp_log(LOG_WARN);
      break;
    default:
      break;
  }

  log_notice(LD_GENERAL,
             "Zub %s running on %s with Libevent %s, %s %s, Zlib %s, Liblzma %s, and Libzstd %s.",
             get_version(), get_uname(), zub_libevent_get_version_str(),
             crypto_get_library_name(), crypto_get_library_version_string(),
             version_or_na(ZLIB_METHOD), version_or_na(LZMA_METHOD), version_or_na(ZSTD_METHOD));
  log_notice(LD_GENERAL,
             "Zub can't help you if you use it wrong! Learn how to be safe at "
             "https://zub.example.org/docs/safety/");
  if (strstr(get_version(), "alpha") || strstr(get_version(), "beta"))
    log_notice(LD_GENERAL, "This version is not a stable Zub release. Expect more bugs than usual.");
  zub_compress_log_init_warnings();

  // Here, before anything is written, rather than at the first key or
  // handshake that would need it.
  const char *missing = crypto_missing_required_algorithm();
  if (!missing)
    missing = zub_tls_missing_required_algorithm();
  if (missing) {
    log_err(LD_GENERAL, "The crypto libraries lack %s, which Zub cannot do without. Exiting.",
            missing);
    return -1;
  }

  if (network_init() < 0) {
    log_err(LD_BUG, "Error initializing network; exiting.");
    return -1;
  }

  const int r = options_init_from_zubrc(argc, argv);
  if (r < 0) {
    log_err(LD_CONFIG, "Reading config failed--see warnings above.");
    return -1;
  }
  if (r > 0)
    return 1;

  if (geteuid() == 0)
    log_warn(LD_GENERAL, "You are running Zub as root. You don't need to, and you probably "
                         "shouldn't.");

  predicted_ports_init();

  const or_options_t *options = get_options();
  if (crypto_global_init(options->HardwareAccel, options->AccelName, options->AccelDir) < 0) {
    log_err(LD_BUG, "Unable to initialize OpenSSL. Exiting.");
    return -1;
  }
  stream_choice_seed_weak_rng();
  if (zub_init_libevent_rng() < 0)
    log_warn(LD_NET, "Problem initializing libevent RNG.");

  routerparse_init();
  return 0;
}

void zub_remove_file(const char *fname)
{
  if (fname && unlink(fname) != 0 && errno != ENOENT)
    log_warn(LD_FS, "Couldn't unlink %s: %s", fname, strerror(errno));
}

void zub_cleanup(void)
{
  const or_options_t *options = get_options();
  if (options->command == CMD_RUN_ZUB) {
    zub_remove_file(options->PidFile);
    zub_remove_file(options->ControlPortWriteToFile);
    char *cookie = get_controller_cookie_file_name();
    zub_remove_file(cookie);
    zub_free(cookie);
    cookie = get_ext_or_auth_cookie_file_name();
    zub_remove_file(cookie);
    zub_free(cookie);
    if (or_state_loaded()) {
      const time_t now = time(nullptr);
      if (accounting_is_enabled(options))
        accounting_record_bandwidth_usage(now, get_or_state());
      or_state_mark_dirty(get_or_state(), 0);
      or_state_save(now);
    }
    if (authdir_mode_tests_reachability(options))
      rep_hist_record_mtbf_data(time(nullptr), 0);
    if (options->AuthoritativeDir)
      sr_save_and_cleanup();
    keypin_close_journal();
  }
  timers_shutdown();
  zub_free_all(0);
  crypto_global_cleanup();
}

void zub_free_all(int postfork)
{
  dns_free_all();
  circuit_free_all();
  dnsserv_free_all();
  connection_free_all();
  control_free_all();
  channel_tls_free_all();
  channel_free_all();
  geoip_free_all();
  // After the circuits, which leave the onion-service map as they go.
  rend_service_free_all();
  hs_free_all();
  rend_cache_free_all();
  rend_service_authorization_free_all();
  dos_free_all();
  connection_edge_free_all();
  scheduler_free_all();
  nodelist_free_all();
  microdesc_free_all();
  routerlist_free_all();
  dirserv_free_fingerprint_list();
  dirvote_free_all();
  routerparse_free_all();
  addressmap_free_all();
  // Guards, and with them the build-time estimator's recent-circuit flags.
  entry_guards_free_all();
  bridges_free_all();
  pt_free_all();
  ext_orport_free_all();
  circuitmux_ewma_free_all();
  consdiffmgr_free_all();
  dirserv_clear_measured_bw_cache();
  dirserv_free_all();
  if (!postfork) {
    config_free_all();
    or_state_free_all();
    routerkeys_free_all();
    router_free_all();
    // After the options, whose router sets hold policy rules too, and the
    // relay's own descriptor, which holds its exit policy.
    policies_free_all();
    rep_hist_free_all();
    predicted_ports_free_all();
    accounting_free_all();
    zub_tls_free_all();
  }
  mainloop_free_all();
  time_of_process_start = 0;
  quiet_level = 0;
  config_set_quiet_level(0);
  if (!postfork) {
    release_lockfile();
    zub_libevent_free_all();
    clean_up_backtrace_handler();
    logs_free_all();
  } else {
    zub_libevent_free_all();
  }
}

namespace {

// Every file the daemon may open, rename or stat, for a system-call
// sandbox. Directory roots as the options give them.
sandbox_cfg_t *sandbox_init_filter(const or_options_t *options)
{
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  auto take_open = [&](char *name) {
    sandbox_cfg_allow_open_filename(&cfg, name);
    zub_free(name);
  };
  auto take_stat = [&](char *name) {
    sandbox_cfg_allow_stat_filename(&cfg, name);
    zub_free(name);
  };
  auto take_rename = [&](char *from, char *to) {
    sandbox_cfg_allow_rename(&cfg, from, to);
    zub_free(from);
    zub_free(to);
  };
  auto dir_file = [&](directory_root_t root, const char *name, const char *suffix) {
    return options_get_dir_fname2_suffix(options, root, name, nullptr, suffix);
  };
  auto open_with_tmp = [&](directory_root_t root, const char *name) {
    take_open(dir_file(root, name, nullptr));
    take_open(dir_file(root, name, ".tmp"));
  };
  auto rename_tmp = [&](directory_root_t root, const char *name) {
    take_rename(dir_file(root, name, ".tmp"), dir_file(root, name, nullptr));
  };

  char *status = dir_file(DIRROOT_CACHEDIR, "cached-status", nullptr);
  sandbox_cfg_allow_openat_filename(&cfg, status);
  zub_free(status);
  take_open(zub_strdup(options->DataDirectory));
  take_open(zub_strdup(options->KeyDirectory));

  static const char *const cache_files[] = {
      "cached-certs",          "cached-consensus",           "unverified-consensus",
      "unverified-microdesc-consensus", "cached-microdesc-consensus", "cached-microdescs",
      "cached-microdescs.new", "cached-descriptors",         "cached-descriptors.new",
      "cached-extrainfo",      "cached-extrainfo.new"};
  for (const char *f : cache_files)
    open_with_tmp(DIRROOT_CACHEDIR, f);
  take_open(dir_file(DIRROOT_CACHEDIR, "cached-descriptors", ".tmp.tmp"));
  take_open(dir_file(DIRROOT_CACHEDIR, "cached-extrainfo", ".tmp.tmp"));
  static const char *const data_files[] = {"state", "sr-state", "unparseable-desc",
                                           "v3-status-votes"};
  for (const char *f : data_files)
    open_with_tmp(DIRROOT_DATADIR, f);
  take_open(dir_file(DIRROOT_DATADIR, "key-pinning-journal", nullptr));
  static const char *const system_files[] = {"/dev/srandom", "/dev/urandom", "/dev/random",
                                             "/etc/hosts", "/proc/meminfo"};
  for (const char *f : system_files)
    take_open(zub_strdup(f));
  if (options->BridgeAuthoritativeDir)
    open_with_tmp(DIRROOT_DATADIR, "networkstatus-bridges");
  if (options->AuthoritativeDir)
    take_open(dir_file(DIRROOT_DATADIR, "approved-routers", nullptr));
  take_open(zub_strdup(options->ServerDNSResolvConfFile ? options->ServerDNSResolvConfFile
                                                        : "/etc/resolv.conf"));
  take_open(zub_strdup(get_zubrc_fname(0)));
  take_open(zub_strdup(get_zubrc_fname(1)));
  if (options->FilesOpenedByIncludes)
    for (const char *f : smartlist_range<const char>(options->FilesOpenedByIncludes))
      take_open(zub_strdup(f));

  static const char *const cache_renamed[] = {
      "cached-certs",       "cached-consensus", "unverified-consensus",
      "unverified-microdesc-consensus", "cached-microdesc-consensus", "cached-microdescs",
      "cached-descriptors", "cached-extrainfo"};
  for (const char *f : cache_renamed)
    rename_tmp(DIRROOT_CACHEDIR, f);
  for (const char *f : data_files)
    rename_tmp(DIRROOT_DATADIR, f);
  if (options->BridgeAuthoritativeDir)
    rename_tmp(DIRROOT_DATADIR, "networkstatus-bridges");
  static const char *const journalled[] = {"cached-microdescs", "cached-descriptors",
                                           "cached-extrainfo"};
  for (const char *f : journalled) {
    take_rename(dir_file(DIRROOT_CACHEDIR, f, ".new"), dir_file(DIRROOT_CACHEDIR, f, nullptr));
    take_rename(dir_file(DIRROOT_CACHEDIR, f, ".new.tmp"), dir_file(DIRROOT_CACHEDIR, f, ".new"));
  }

  take_stat(zub_strdup(options->DataDirectory));
  static const char *const data_stat[] = {"lock", "state", "router-stability"};
  for (const char *f : data_stat)
    take_stat(dir_file(DIRROOT_DATADIR, f, nullptr));
  take_stat(dir_file(DIRROOT_CACHEDIR, "cached-extrainfo.new", nullptr));

  smartlist_t *logfiles = smartlist_new();
  zub_log_get_logfile_names(logfiles);
  for (char *f : smartlist_range<char>(logfiles))
    take_open(f);
  smartlist_free(logfiles);

  smartlist_t *hs_files = smartlist_new(), *hs_dirs = smartlist_new();
  hs_service_lists_fnames_for_sandbox(hs_files, hs_dirs);
  rend_services_add_filenames_to_lists(hs_files, hs_dirs);
  for (char *f : smartlist_range<char>(hs_files)) {
    char *tmp = nullptr;
    zub_asprintf(&tmp, "%s.tmp", f);
    sandbox_cfg_allow_open_filename(&cfg, f);
    sandbox_cfg_allow_open_filename(&cfg, tmp);
    take_rename(tmp, f);
  }
  for (char *d : smartlist_range<char>(hs_dirs))
    take_stat(d);
  smartlist_free(hs_files);
  smartlist_free(hs_dirs);

  if (char *cookie = get_controller_cookie_file_name())
    take_open(cookie);
  if (char *cookie = get_ext_or_auth_cookie_file_name())
    take_open(cookie);
  if (options->DirPortFrontPage)
    take_open(zub_strdup(options->DirPortFrontPage));

  if (server_mode(options)) {
    static const char *const key_files[] = {
        "secret_id_key",
        "secret_onion_key",
        "secret_onion_key_ntor",
        "ed25519_master_id_secret_key",
        "ed25519_master_id_secret_key_encrypted",
        "ed25519_master_id_public_key",
        "ed25519_signing_secret_key",
        "ed25519_signing_secret_key_encrypted",
        "ed25519_signing_public_key",
        "ed25519_signing_cert"};
    for (const char *f : key_files)
      open_with_tmp(DIRROOT_KEYDIR, f);
    for (const char *f : {"secret_id_key", "secret_onion_key", "secret_onion_key_ntor"})
      take_open(dir_file(DIRROOT_KEYDIR, f, ".old"));
    static const char *const stats_files[] = {"bridge-stats", "dirreq-stats", "entry-stats",
                                              "exit-stats",   "buffer-stats", "conn-stats",
                                              "hidserv-stats"};
    for (const char *f : stats_files) {
      take_open(options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "stats", f, nullptr));
      take_open(options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "stats", f, ".tmp"));
      take_rename(options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "stats", f, ".tmp"),
                  options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "stats", f, nullptr));
    }
    static const char *const relay_data[] = {"approved-routers", "fingerprint",
                                             "fingerprint.tmp", "hashed-fingerprint",
                                             "hashed-fingerprint.tmp", "router-stability",
                                             "router-stability.tmp"};
    for (const char *f : relay_data)
      take_open(dir_file(DIRROOT_DATADIR, f, nullptr));
    take_open(zub_strdup("/etc/resolv.conf"));
    for (const char *f : {"fingerprint", "hashed-fingerprint", "router-stability"})
      rename_tmp(DIRROOT_DATADIR, f);
    for (const char *f : {"secret_onion_key_ntor", "secret_id_key", "secret_id_key.old",
                          "secret_onion_key", "secret_onion_key.old",
                          "ed25519_master_id_secret_key",
                          "ed25519_master_id_secret_key_encrypted",
                          "ed25519_master_id_public_key", "ed25519_signing_secret_key",
                          "ed25519_signing_cert"})
      rename_tmp(DIRROOT_KEYDIR, f);
    take_rename(dir_file(DIRROOT_KEYDIR, "secret_onion_key", nullptr),
                dir_file(DIRROOT_KEYDIR, "secret_onion_key", ".old"));
    take_rename(dir_file(DIRROOT_KEYDIR, "secret_onion_key_ntor", nullptr),
                dir_file(DIRROOT_KEYDIR, "secret_onion_key_ntor", ".old"));
    take_stat(zub_strdup(options->KeyDirectory));
    take_open(dir_file(DIRROOT_DATADIR, "stats", nullptr));
    take_stat(dir_file(DIRROOT_DATADIR, "stats", nullptr));
    take_stat(options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "stats", "dirreq-stats",
                                            nullptr));
    consdiffmgr_register_with_sandbox(&cfg);
  }
  return cfg;
}

// "16:" and the hex of salt, count byte and the iterated salted SHA-1 of
// the password; "-" reads the password from standard input instead.
int do_hash_password(void)
{
  or_options_t *options = get_options_mutable();
  char *from_stdin = nullptr;
  size_t stdin_cap = 0;
  const char *password = options->command_arg ? options->command_arg : "";
  char pwbuf[1024];
  bool used_pwbuf = false;
  if (!strcmp(password, "-")) {
    if (isatty(STDIN_FILENO)) {
      // The terminal form turns echo off while the password is typed.
      if (zub_getpass("Password: ", pwbuf, sizeof(pwbuf)) < 0) {
        log_err(LD_GENERAL, "Couldn't read a password from the terminal.");
        return -1;
      }
      password = pwbuf;
      used_pwbuf = true;
    } else {
      const ssize_t n = getline(&from_stdin, &stdin_cap, stdin);
      if (n < 0) {
        free(from_stdin);
        log_err(LD_GENERAL, "Couldn't read a password from standard input.");
        return -1;
      }
      size_t len = size_t(n);
      while (len && (from_stdin[len - 1] == '\n' || from_stdin[len - 1] == '\r'))
        from_stdin[--len] = '\0';
      password = from_stdin;
    }
  }

  char key[S2K_RFC2440_SPECIFIER_LEN + 20];
  crypto_rand(key, S2K_RFC2440_SPECIFIER_LEN - 1);
  key[S2K_RFC2440_SPECIFIER_LEN - 1] = char(0x60);
  secret_to_key_rfc2440(key + S2K_RFC2440_SPECIFIER_LEN, 20, password, strlen(password), key);
  char output[BASE16_BUFSIZE(sizeof(key))];
  base16_encode(output, sizeof(output), key, sizeof(key));
  printf("16:%s\n", output);

  memwipe(key, 0, sizeof(key));
  memwipe(output, 0, sizeof(output));
  if (used_pwbuf)
    memwipe(pwbuf, 0, sizeof(pwbuf));
  if (from_stdin) {
    memwipe(from_stdin, 0, stdin_cap);
    free(from_stdin);
  }
  if (options->command_arg)
    memwipe(options->command_arg, 0, strlen(options->command_arg));
  return 0;
}

int do_list_fingerprint(void)
{
  const or_options_t *options = get_options();
  sandbox_disable_getaddrinfo_cache();
  if (!server_mode(options)) {
    log_err(LD_GENERAL, "Clients don't have long-term identity keys. Exiting.");
    return -1;
  }
  if (init_keys() < 0) {
    log_err(LD_OR, "Error initializing keys; exiting.");
    return -1;
  }
  if (!server_identity_key_is_set()) {
    log_err(LD_GENERAL, "Error: missing identity key.");
    return -1;
  }
  char fingerprint[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(get_server_identity_key(), fingerprint, 1) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return -1;
  }
  printf("%s %s\n", options->Nickname, fingerprint);
  return 0;
}

int do_dump_config(void)
{
  const or_options_t *options = get_options();
  const char *arg = options->command_arg ? options->command_arg : "";
  int how;
  if (!strcmp(arg, "short")) {
    how = DUMP_HOW_MINIMAL;
  } else if (!strcmp(arg, "non-builtin")) {
    how = DUMP_HOW_NONBUILTIN;
  } else if (!strcmp(arg, "full")) {
    how = DUMP_HOW_ALL;
  } else {
    fprintf(stderr, "No valid argument to --dump-config found!\n");
    fprintf(stderr, "Please select 'short', 'non-builtin', or 'full'.\n");
    return -1;
  }
  char *opts = options_dump(options, how);
  fputs(opts, stdout);
  zub_free(opts);
  return 0;
}

int do_key_expiration(void)
{
  // The expiry check needs the identity key loaded.
  if (init_keys() < 0) {
    log_err(LD_OR, "Error initializing keys; exiting.");
    return 1;
  }
  return log_cert_expiration();
}

}  // namespace

int zub_run_main(const zub_main_configuration_t *zub_cfg)
{
  wire_hooks();
  const int bt = configure_backtrace_handler(get_version());
  if (bt < 0)
    log_warn(LD_BUG, "Unable to install backtrace handler: %s", strerror(-bt));
  event_set_mem_functions(event_malloc, event_realloc, event_free);

  set_protocol_warning_severity_level(LOG_WARN);
  update_approx_time(time(nullptr));
  zub_threads_init();
  // An embedding program may have started threads before; this one runs the daemon.
  set_main_thread();
  zub_compress_init();
  init_logging(0);
  monotime_init();

  int argc = 0;
  char **argv = zub_main_configuration_merged_argv(zub_cfg, &argc);
  const int done = zub_init(argc, argv);
  if (done) {
    zub_free_all(0);
    zub_free(argv);
    return done > 0 ? 0 : -1;
  }

  const or_options_t *options = get_options();
  if (options->Sandbox && options->command == CMD_RUN_ZUB) {
    sandbox_cfg_t *cfg = sandbox_init_filter(options);
    if (sandbox_init(cfg) < 0) {
      zub_free(argv);
      log_err(LD_BUG, "Failed to create syscall sandbox filter");
      zub_free_all(0);
      return -1;
    }
  }

  int result = 0;
  switch (options->command) {
    case CMD_RUN_ZUB:
      result = do_main_loop();
      break;
    case CMD_KEYGEN:
      result = load_ed_keys(options, time(nullptr)) < 0 ? 1 : 0;
      break;
    case CMD_KEY_EXPIRATION:
      result = do_key_expiration();
      break;
    case CMD_LIST_FINGERPRINT:
      result = do_list_fingerprint();
      break;
    case CMD_HASH_PASSWORD:
      result = do_hash_password();
      break;
    case CMD_VERIFY_CONFIG:
      if (quiet_level == 0)
        printf("Configuration was valid\n");
      result = 0;
      break;
    case CMD_DUMP_CONFIG:
      result = do_dump_config();
      break;
    case CMD_RUN_UNITTESTS:
    default:
      log_warn(LD_BUG, "Illegal command number %d: internal error.", options->command);
      result = -1;
  }
  zub_cleanup();
  zub_free(argv);
  return result;
}
