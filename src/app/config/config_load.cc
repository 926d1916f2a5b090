#include "app/config/config_load.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/config_transition.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/conffile.h"
#include "lib/fs/files.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

#ifndef ZUB_CONFDIR
#define ZUB_CONFDIR "/usr/local/etc/zub"
#endif

namespace {

struct cmdline_option_t {
  const char *name;
  takes_argument_t takes_argument;
};

// Matched against the whole word, case-sensitively.
constexpr cmdline_option_t CMDLINE_ONLY_OPTIONS[] = {
    {"-f", ARGUMENT_NECESSARY},
    {"--allow-missing-zubrc", TAKES_NO_ARGUMENT},
    {"--defaults-zubrc", ARGUMENT_NECESSARY},
    {"--hash-password", ARGUMENT_NECESSARY},
    {"--dump-config", ARGUMENT_OPTIONAL},
    {"--list-fingerprint", TAKES_NO_ARGUMENT},
    {"--keygen", TAKES_NO_ARGUMENT},
    {"--key-expiration", ARGUMENT_OPTIONAL},
    {"--newpass", TAKES_NO_ARGUMENT},
    {"--no-passphrase", TAKES_NO_ARGUMENT},
    {"--passphrase-fd", ARGUMENT_NECESSARY},
    {"--verify-config", TAKES_NO_ARGUMENT},
    {"--ignore-missing-zubrc", TAKES_NO_ARGUMENT},
    {"--quiet", TAKES_NO_ARGUMENT},
    {"--hush", TAKES_NO_ARGUMENT},
    {"--version", TAKES_NO_ARGUMENT},
    {"--library-versions", TAKES_NO_ARGUMENT},
    {"-h", TAKES_NO_ARGUMENT},
    {"--help", TAKES_NO_ARGUMENT},
    {"--list-zubrc-options", TAKES_NO_ARGUMENT},
    {"--list-deprecated-options", TAKES_NO_ARGUMENT},
    {"--nt-service", TAKES_NO_ARGUMENT},
    {"-nt-service", TAKES_NO_ARGUMENT},
    {"--master-key", ARGUMENT_NECESSARY},
};

// Values never written to a log: start-up lines are replayed into the
// configured logs, which other people may read.
constexpr const char *SENSITIVE_KEYS[] = {
    "BridgePassword",           "HashedControlPassword",    "__HashedControlSessionPassword",
    "HTTPProxyAuthenticator",   "HTTPSProxyAuthenticator",  "Socks5ProxyPassword",
    "HidServAuth",              "--hash-password",
};

config_line_t *global_cmdline_options = nullptr;
config_line_t *global_cmdline_only_options = nullptr;
int have_parsed_cmdline = 0;
char *zubrc_fname = nullptr;
char *zubrc_defaults_fname = nullptr;
// What "-f -" read at start-up: standard input is drained after that, and a
// reload must not turn it into an empty configuration.
char *stdin_config_text = nullptr;

// The built-in defaults that the testing network replaced, by table row, so
// that a later start in the same process begins with the real ones.
struct replaced_default_t {
  config_var_t *var;
  const char *initvalue;
};
constexpr size_t MAX_REPLACED = 64;
replaced_default_t replaced_defaults[MAX_REPLACED];
size_t n_replaced_defaults = 0;

const cmdline_option_t *find_cmdline_only_option(const char *word)
{
  for (const auto &opt : CMDLINE_ONLY_OPTIONS)
    if (!strcmp(opt.name, word))
      return &opt;
  return nullptr;
}

bool key_is_sensitive(const char *key)
{
  for (const char *k : SENSITIVE_KEYS)
    if (!zub_strcasecmp(k, key))
      return true;
  return false;
}

const config_line_t *find_switch(const config_line_t *lines, const char *name)
{
  for (; lines; lines = lines->next)
    if (!strcmp(lines->key, name))
      return lines;
  return nullptr;
}

void wipe_line_values(config_line_t *lines)
{
  for (; lines; lines = lines->next)
    if (key_is_sensitive(lines->key))
      memwipe(lines->value, 0, strlen(lines->value));
}

const char *get_default_conf_file(int defaults_file)
{
  return defaults_file ? ZUB_CONFDIR "/zubrc-defaults" : ZUB_CONFDIR "/zubrc";
}

bool is_regular_or_empty(const char *fname)
{
  const file_status_t st = file_status(fname);
  return st == FN_FILE || st == FN_EMPTY;
}

// The file name the switches give, or a default. Null with *failed set when
// a named file's "~" cannot be expanded.
char *find_zubrc_filename(const config_line_t *cmd_arg, int defaults_file, int *ignore_missing,
                          int *failed)
{
  const char *fname_opt = defaults_file ? "--defaults-zubrc" : "-f";
  const char *ignore_opt = defaults_file ? nullptr : "--ignore-missing-zubrc";
  if (defaults_file)
    *ignore_missing = 1;

  char *fname = nullptr;
  for (const config_line_t *p = cmd_arg; p; p = p->next) {
    if (!strcmp(p->key, fname_opt)) {
      if (fname) {
        log_warn(LD_CONFIG, "Duplicate %s options on command line.", p->key);
        zub_free(fname);
        fname = nullptr;
      }
      char *expanded = expand_filename(p->value);
      if (!expanded) {
        log_warn(LD_CONFIG, "Failed to expand filename \"%s\".", p->value);
        *failed = 1;
        return nullptr;
      }
      fname = make_path_absolute(expanded);
      zub_free(expanded);
    } else if (ignore_opt && !strcmp(p->key, ignore_opt)) {
      *ignore_missing = 1;
    }
  }
  if (fname)
    return fname;

  *ignore_missing = 1;
  const char *dflt = get_default_conf_file(defaults_file);
  if (is_regular_or_empty(dflt))
    return zub_strdup(dflt);
  if (!defaults_file) {
    char *home_rc = expand_filename("~/.zubrc");
    if (home_rc && is_regular_or_empty(home_rc))
      return home_rc;
    zub_free(home_rc);
  }
  return zub_strdup(dflt);
}

void print_usage(void)
{
  printf(
      "Copyright (c) 2026, the zub developers.\n"
      "Parts copyright (c) 2026, the zub contributors.\n"
      "All rights reserved; see the LICENSE file for terms.\n\n"
      "zub -f <zubrc> [args]\n"
      "See man page for options, or https://zub.example.org/docs/ for documentation.\n");
}

void list_zubrc_options(void)
{
  for (const config_var_t *var = options_format.vars; var->name; ++var) {
    if (var->type == CONFIG_TYPE_OBSOLETE || var->type == CONFIG_TYPE_LINELIST_V)
      continue;
    printf("%s\n", var->name);
  }
}

void list_deprecated_options(void)
{
  for (const config_deprecation_t *d = options_format.deprecations; d && d->name; ++d)
    printf("%s\n", d->name);
}

void print_library_versions(void)
{
  printf("Zub version %s. \n", get_version());
  printf("Library versions\tCompiled\t\tRuntime\n");
  printf("Libevent\t\t%-15s\t\t%s\n", zub_libevent_get_header_version_str(),
         zub_libevent_get_version_str());
  printf("OpenSSL \t\t%-15s\t\t%s\n", crypto_openssl_get_header_version_str(),
         crypto_openssl_get_version_str());
  if (zub_compress_supports_method(ZLIB_METHOD))
    printf("Zlib    \t\t%-15s\t\t%s\n", zub_compress_header_version_str(ZLIB_METHOD),
           zub_compress_version_str(ZLIB_METHOD));
  if (zub_compress_supports_method(LZMA_METHOD))
    printf("Liblzma \t\t%-15s\t\t%s\n", zub_compress_header_version_str(LZMA_METHOD),
           zub_compress_version_str(LZMA_METHOD));
  if (zub_compress_supports_method(ZSTD_METHOD))
    printf("Libzstd \t\t%-15s\t\t%s\n", zub_compress_header_version_str(ZSTD_METHOD),
           zub_compress_version_str(ZSTD_METHOD));
}

// Puts the testing network's defaults into the option table, remembering
// the built-in ones for config_load_free_all.
void apply_testing_network_defaults(void)
{
  for (const config_var_t *tv = testing_zub_network_defaults; tv->name; ++tv) {
    config_var_t *var = config_find_option_mutable(&options_format, tv->name);
    zub_require(var);
    zub_require(!zub_strcasecmp(var->name, tv->name));
    if (config_find_deprecation(&options_format, tv->name))
      log_warn(LD_GENERAL, "Testing options override the deprecated option %s. Is that intentional?",
               tv->name);
    bool seen = false;
    for (size_t i = 0; i < n_replaced_defaults; ++i)
      seen = seen || replaced_defaults[i].var == var;
    if (!seen) {
      zub_require(n_replaced_defaults < MAX_REPLACED);
      replaced_defaults[n_replaced_defaults++] = {var, var->initvalue};
    }
    var->initvalue = tv->initvalue;
  }
}

// Steps of one assignment pass: a fresh record from the texts and the
// command line. On failure *newoptions and *newdefaults are left for the
// caller to free.
setopt_err_t build_options(const char *cf_defaults, const char *cf, int command,
                           const char *command_arg, unsigned flags, or_options_t **newoptions_out,
                           or_options_t **newdefaults_out, char **msg)
{
  or_options_t *newoptions = options_new();
  options_init(newoptions);
  newoptions->command = command;
  newoptions->command_arg = command_arg ? zub_strdup(command_arg) : nullptr;
  newoptions->FilesOpenedByIncludes = smartlist_new();
  *newoptions_out = newoptions;
  *newdefaults_out = nullptr;

  const char *bodies[2] = {cf_defaults, cf};
  for (int i = 0; i < 2; ++i) {
    if (!bodies[i])
      continue;
    config_line_t *cl = nullptr;
    if (config_get_lines_include(bodies[i], &cl, 1, i == 1 ? &newoptions->IncludeUsed : nullptr,
                                 newoptions->FilesOpenedByIncludes) < 0)
      return SETOPT_ERR_PARSE;
    const int r = config_assign(&options_format, newoptions, cl, flags, msg);
    config_free_lines(cl);
    if (r < 0)
      return SETOPT_ERR_PARSE;
    if (i == 0)
      *newdefaults_out = static_cast<or_options_t *>(config_dup(&options_format, newoptions));
  }
  if (!*newdefaults_out) {
    const or_options_t *cur = config_get_global_default_options();
    if (cur) {
      *newdefaults_out = static_cast<or_options_t *>(config_dup(&options_format, cur));
    } else {
      *newdefaults_out = options_new();
      options_init(*newdefaults_out);
    }
  }
  if (config_assign(&options_format, newoptions, global_cmdline_options, flags, msg) < 0)
    return SETOPT_ERR_PARSE;
  return SETOPT_OK;
}

}  // namespace

int config_parse_commandline(int argc, char **argv, int ignore_errors, config_line_t **result,
                             config_line_t **cmdline_result)
{
  config_line_t *front = nullptr, **new_ = &front;
  config_line_t *front_cmdline = nullptr, **new_cmdline = &front_cmdline;

  int i = 1;
  while (i < argc) {
    const cmdline_option_t *cmdline_opt = find_cmdline_only_option(argv[i]);
    takes_argument_t want_arg = cmdline_opt ? cmdline_opt->takes_argument : ARGUMENT_NECESSARY;
    unsigned command = CONFIG_LINE_NORMAL;

    const char *s = argv[i];
    if (*s == '-')
      s++;
    if (*s == '-')
      s++;
    if (*s == '+') {
      s++;
      command = CONFIG_LINE_APPEND;
    } else if (*s == '/') {
      s++;
      command = CONFIG_LINE_CLEAR;
      want_arg = TAKES_NO_ARGUMENT;
    }

    const bool is_last = (i == argc - 1);
    const char *arg;
    if (want_arg == ARGUMENT_NECESSARY && is_last) {
      if (!ignore_errors) {
        log_warn(LD_CONFIG, "Command-line option '%s' with no value. Failing.", argv[i]);
        config_free_lines(front);
        config_free_lines(front_cmdline);
        return -1;
      }
      arg = "";
    } else if (want_arg == ARGUMENT_OPTIONAL && is_last) {
      arg = "";
    } else {
      arg = (want_arg != TAKES_NO_ARGUMENT) ? argv[i + 1] : "";
    }

    auto *param = zub_new_zero<config_line_t>();
    param->key = cmdline_opt ? zub_strdup(argv[i])
                             : zub_strdup(config_expand_abbrev(&options_format, s, 1, 1));
    param->value = zub_strdup(arg);
    param->command = command;
    param->next = nullptr;
    log_debug(LD_CONFIG, "command line: parsed keyword '%s', value '%s'", param->key,
              key_is_sensitive(param->key) ? "[hidden]" : param->value);

    if (cmdline_opt) {
      *new_cmdline = param;
      new_cmdline = &param->next;
    } else {
      *new_ = param;
      new_ = &param->next;
    }
    i += want_arg ? 2 : 1;
  }
  *cmdline_result = front_cmdline;
  *result = front;
  return 0;
}

namespace {

// load_zubrc_from_disk, telling through *refused (when given) a file that
// was read but refused apart from one that is missing.
char *load_zubrc(const config_line_t *cmd_arg, int defaults_file, int *refused)
{
  char **fname_var = defaults_file ? &zubrc_defaults_fname : &zubrc_fname;
  int ignore_missing = 0;
  char *fname;
  if (*fname_var) {
    fname = zub_strdup(*fname_var);
    // A file the user named with -f must still be there on a reload, as at
    // start-up: running on the built-in defaults instead would drop its
    // settings unseen. The compiled-in paths may come and go.
    ignore_missing = defaults_file || !find_switch(cmd_arg, "-f") ||
                     find_switch(cmd_arg, "--ignore-missing-zubrc");
  } else {
    int failed = 0;
    fname = find_zubrc_filename(cmd_arg, defaults_file, &ignore_missing, &failed);
    if (failed)
      return nullptr;
    zub_free(*fname_var);
    *fname_var = zub_strdup(fname);
  }
  log_debug(LD_CONFIG, "Opening config file \"%s\"", fname ? fname : "<NULL>");

  char *cf = nullptr;
  int has_nul = 0;
  if (is_regular_or_empty(fname) && (cf = read_conffile_to_str(fname, &has_nul))) {
    log_notice(LD_CONFIG, "Read configuration file \"%s\".", fname);
    zub_free(fname);
    return cf;
  }
  if (has_nul) {
    // Not missing: refused, whatever may be missing.
    if (refused)
      *refused = 1;
  } else if (ignore_missing) {
    if (!defaults_file)
      log_notice(LD_CONFIG, "Configuration file \"%s\" not present, using reasonable defaults.",
                 fname);
    cf = zub_strdup("");
  } else {
    log_warn(LD_CONFIG, "Unable to open configuration file \"%s\".", fname);
  }
  zub_free(*fname_var);
  *fname_var = nullptr;
  zub_free(fname);
  return cf;
}

}  // namespace

char *load_zubrc_from_disk(const config_line_t *cmd_arg, int defaults_file)
{
  return load_zubrc(cmd_arg, defaults_file, nullptr);
}

const char *get_zubrc_fname(int defaults_fname)
{
  const char *remembered = defaults_fname ? zubrc_defaults_fname : zubrc_fname;
  return remembered ? remembered : get_default_conf_file(defaults_fname);
}

setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf, int command,
                                      const char *command_arg, char **msg)
{
  zub_require(msg);
  *msg = nullptr;
  or_options_t *oldoptions = config_get_global_options_or_null();
  or_options_t *newoptions = nullptr, *newdefaults = nullptr;

  setopt_err_t err = build_options(cf_defaults, cf, command, command_arg,
                                   ASSIGN_WARN_DEPRECATIONS, &newoptions, &newdefaults, msg);
  if (err == SETOPT_OK && newoptions->TestingZubNetwork) {
    // The testing network changes the defaults themselves, so every source
    // is assigned again on top of them.
    apply_testing_network_defaults();
    or_options_free(newoptions);
    or_options_free(newdefaults);
    err = build_options(cf_defaults, cf, command, command_arg, 0, &newoptions, &newdefaults, msg);
  }
  if (err == SETOPT_OK) {
    in_option_validation = 1;
    if (options_validate(oldoptions, newoptions, newdefaults, 0, msg) < 0)
      err = SETOPT_ERR_PARSE;
    else if (options_transition_allowed(oldoptions, newoptions, msg) < 0)
      err = SETOPT_ERR_TRANSITION;
    in_option_validation = 0;
  }
  if (err == SETOPT_OK) {
    if (set_options(newoptions, msg) < 0) {
      err = SETOPT_ERR_SETTING;
    } else {
      config_set_global_default_options(newdefaults);
      return SETOPT_OK;
    }
  }

  in_option_validation = 0;
  or_options_free(newoptions);
  or_options_free(newdefaults);
  if (*msg) {
    char *old_msg = *msg;
    zub_asprintf(msg, "Failed to parse/validate config: %s", old_msg);
    zub_free(old_msg);
  }
  return err;
}

int options_init_from_zubrc(int argc, char **argv)
{
  if (!have_parsed_cmdline) {
    if (config_parse_commandline(argc, argv, 0, &global_cmdline_options,
                                 &global_cmdline_only_options) < 0)
      return -1;
    have_parsed_cmdline = 1;
  }
  const config_line_t *cmdline_only = global_cmdline_only_options;

  if (find_switch(cmdline_only, "-h") || find_switch(cmdline_only, "--help")) {
    print_usage();
    return 1;
  }
  if (find_switch(cmdline_only, "--list-zubrc-options")) {
    list_zubrc_options();
    return 1;
  }
  if (find_switch(cmdline_only, "--list-deprecated-options")) {
    list_deprecated_options();
    return 1;
  }
  if (find_switch(cmdline_only, "--version")) {
    printf("Zub version %s.\n", get_version());
    return 1;
  }
  if (find_switch(cmdline_only, "--library-versions")) {
    print_library_versions();
    return 1;
  }

  int command = CMD_RUN_ZUB;
  const char *command_arg = nullptr;
  for (const config_line_t *p = cmdline_only; p; p = p->next) {
    if (!strcmp(p->key, "--keygen")) {
      command = CMD_KEYGEN;
    } else if (!strcmp(p->key, "--key-expiration")) {
      command = CMD_KEY_EXPIRATION;
      command_arg = p->value;
    } else if (!strcmp(p->key, "--list-fingerprint")) {
      command = CMD_LIST_FINGERPRINT;
    } else if (!strcmp(p->key, "--hash-password")) {
      command = CMD_HASH_PASSWORD;
      command_arg = p->value;
    } else if (!strcmp(p->key, "--dump-config")) {
      command = CMD_DUMP_CONFIG;
      command_arg = p->value;
    } else if (!strcmp(p->key, "--verify-config")) {
      command = CMD_VERIFY_CONFIG;
    }
  }

  char *cf = nullptr, *cf_defaults = nullptr;
  char *errmsg = nullptr;
  int retval = -1;
  if (command == CMD_HASH_PASSWORD) {
    cf_defaults = zub_strdup("");
    cf = zub_strdup("");
  } else {
    cf_defaults = load_zubrc_from_disk(cmdline_only, 1);
    if (!cf_defaults)
      goto done;
    int refused = 0;
    const config_line_t *f_line = find_switch(cmdline_only, "-f");
    if (f_line && !strcmp(f_line->value, "-")) {
      if (!stdin_config_text) {
        size_t sz = 0;
        char *text = read_file_to_str_until_eof(STDIN_FILENO, SIZE_T_CEILING - 2, &sz);
        if (!text)
          log_warn(LD_CONFIG, "Unable to read the configuration from standard input.");
        else if (conffile_refuse_nul(text, sz, "<standard input>") < 0) {
          zub_free(text);
          refused = 1;
        } else
          stdin_config_text = text;
      }
      if (stdin_config_text)
        cf = zub_strdup(stdin_config_text);
    } else {
      cf = load_zubrc(cmdline_only, 0, &refused);
    }
    if (!cf) {
      // A refused file is not a missing one.
      if (refused || !find_switch(cmdline_only, "--allow-missing-zubrc"))
        goto done;
      cf = zub_strdup("");
    }
  }

  if (options_init_from_string(cf_defaults, cf, command, command_arg, &errmsg) < 0)
    goto done;

  {
    or_options_t *options = get_options_mutable();
    if (const config_line_t *l = find_switch(cmdline_only, "--no-passphrase")) {
      (void)l;
      if (command != CMD_KEYGEN) {
        log_err(LD_CONFIG, "--no-passphrase specified without --keygen!");
        goto done;
      }
      options->keygen_force_passphrase = FORCE_PASSPHRASE_OFF;
    }
    if (find_switch(cmdline_only, "--newpass")) {
      if (command != CMD_KEYGEN) {
        log_err(LD_CONFIG, "--newpass specified without --keygen!");
        goto done;
      }
      options->change_key_passphrase = 1;
    }
    if (const config_line_t *fd_line = find_switch(cmdline_only, "--passphrase-fd")) {
      if (options->keygen_force_passphrase == FORCE_PASSPHRASE_OFF) {
        log_err(LD_CONFIG, "--no-passphrase specified with --passphrase-fd!");
        goto done;
      }
      if (command != CMD_KEYGEN) {
        log_err(LD_CONFIG, "--passphrase-fd specified without --keygen!");
        goto done;
      }
      int ok = 0;
      const long fd = zub_parse_long(fd_line->value, 10, 0, INT32_MAX, &ok, nullptr);
      if (!ok) {
        log_err(LD_CONFIG, "Invalid --passphrase-fd value %s", escaped(fd_line->value));
        goto done;
      }
      options->keygen_passphrase_fd = int(fd);
      options->use_keygen_passphrase_fd = 1;
      options->keygen_force_passphrase = FORCE_PASSPHRASE_ON;
    }
    if (const config_line_t *key_line = find_switch(cmdline_only, "--master-key")) {
      if (command != CMD_KEYGEN) {
        log_err(LD_CONFIG, "--master-key without --keygen!");
        goto done;
      }
      zub_free(options->master_key_fname);
      options->master_key_fname = zub_strdup(key_line->value);
    }
  }
  retval = 0;

done:
  zub_free(cf);
  zub_free(cf_defaults);
  if (errmsg) {
    log_warn(LD_CONFIG, "%s", errmsg);
    zub_free(errmsg);
  }
  return retval;
}

void config_load_free_all(void)
{
  wipe_line_values(global_cmdline_only_options);
  wipe_line_values(global_cmdline_options);
  config_free_lines(global_cmdline_options);
  config_free_lines(global_cmdline_only_options);
  have_parsed_cmdline = 0;
  zub_free(zubrc_fname);
  zubrc_fname = nullptr;
  zub_free(zubrc_defaults_fname);
  zubrc_defaults_fname = nullptr;
  if (stdin_config_text) {
    memwipe(stdin_config_text, 0, strlen(stdin_config_text));
    zub_free(stdin_config_text);
    stdin_config_text = nullptr;
  }
  for (size_t i = n_replaced_defaults; i-- > 0;)
    replaced_defaults[i].var->initvalue = replaced_defaults[i].initvalue;
  n_replaced_defaults = 0;
}
