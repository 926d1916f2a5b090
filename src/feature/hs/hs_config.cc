#include "feature/hs/hs_config.h"

#include <cinttypes>
#include <cstring>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

bool key_is(const config_line_t *line, const char *key)
{
  return !strcasecmp(line->key, key);
}

// The lines of one service: from its HiddenServiceDir line to the next.
template <class F>
void for_each_service_line(const config_line_t *first, F &&f)
{
  for (const config_line_t *line = first; line; line = line->next) {
    if (line != first && key_is(line, "HiddenServiceDir"))
      return;
    f(line);
  }
}

// An option that may be given once per service.
struct once_option_t {
  const char *key;
  bool seen = false;
  explicit once_option_t(const char *k) : key(k) {}
  // False, after the duplicate warning, on a second occurrence.
  bool take(const config_line_t *line)
  {
    if (seen) {
      log_warn(LD_CONFIG, "Duplicate directive %s.", line->key);
      return false;
    }
    seen = true;
    return true;
  }
};

// The options of every generation (the table's first group). Sets
// *version_given when HiddenServiceVersion was among them.
int config_generic_service(const config_line_t *line_, hs_service_config_t *config,
                           bool *version_given)
{
  once_option_t version("HiddenServiceVersion"), unknown_ports("HiddenServiceAllowUnknownPorts"),
      group_readable("HiddenServiceDirGroupReadable"), max_streams("HiddenServiceMaxStreams"),
      close_circuit("HiddenServiceMaxStreamsCloseCircuit");
  int ok = 1;
  for_each_service_line(line_, [&](const config_line_t *line) {
    if (!ok)
      return;
    if (key_is(line, "HiddenServiceDir")) {
      config->directory_path = zub_strdup(line->value);
      log_info(LD_CONFIG, "HiddenServiceDir=%s. Configuring...", escaped(line->value));
    } else if (key_is(line, "HiddenServicePort")) {
      char *err_msg = nullptr;
      rend_service_port_config_t *port =
          rend_service_parse_port_config(line->value, " ", &err_msg);
      if (!port) {
        log_warn(LD_CONFIG, "%s", err_msg ? err_msg : "");
        zub_free(err_msg);
        ok = 0;
        return;
      }
      smartlist_add(config->ports, port);
      char *value = esc_for_log(line->value);
      log_info(LD_CONFIG, "HiddenServicePort=%s for %s", value, escaped(config->directory_path));
      zub_free(value);
    } else if (key_is(line, version.key)) {
      if (!version.take(line)) {
        ok = 0;
        return;
      }
      config->version = uint32_t(helper_parse_uint64(line->key, line->value, 2, 3, &ok));
      *version_given = true;
    } else if (key_is(line, unknown_ports.key)) {
      if (!unknown_ports.take(line)) {
        ok = 0;
        return;
      }
      config->allow_unknown_ports = helper_parse_uint64(line->key, line->value, 0, 1, &ok) & 1;
    } else if (key_is(line, group_readable.key)) {
      if (!group_readable.take(line)) {
        ok = 0;
        return;
      }
      config->dir_group_readable = helper_parse_uint64(line->key, line->value, 0, 1, &ok) & 1;
    } else if (key_is(line, max_streams.key)) {
      if (!max_streams.take(line)) {
        ok = 0;
        return;
      }
      config->max_streams_per_rdv_circuit =
          helper_parse_uint64(line->key, line->value, 0, 65535, &ok);
    } else if (key_is(line, close_circuit.key)) {
      if (!close_circuit.take(line)) {
        ok = 0;
        return;
      }
      config->max_streams_close_circuit =
          helper_parse_uint64(line->key, line->value, 0, 1, &ok) & 1;
    }
  });
  return ok ? 0 : -1;
}

// The options version 3 has of its own, then the checks of a whole service.
int config_service_v3(const config_line_t *line_, hs_service_config_t *config)
{
  once_option_t num_intro("HiddenServiceNumIntroductionPoints");
  int ok = 1;
  for_each_service_line(line_, [&](const config_line_t *line) {
    if (!ok || !key_is(line, num_intro.key))
      return;
    if (!num_intro.take(line)) {
      ok = 0;
      return;
    }
    config->num_intro_points = unsigned(helper_parse_uint64(
        line->key, line->value, NUM_INTRO_POINTS_DEFAULT, NUM_INTRO_POINTS_MAX, &ok));
  });
  if (!ok)
    return -1;
  if (smartlist_len(config->ports) == 0) {
    log_warn(LD_CONFIG, "Hidden service (%s) with no ports configured.",
             escaped(config->directory_path));
    return -1;
  }
  return 0;
}

// Options a version has no use for are refused rather than ignored.
int check_unsupported_options(const config_line_t *line_, const hs_service_config_t *config)
{
  static const char *const v3_unsupported[] = {"HiddenServiceAuthorizeClient"};
  if (config->version != HS_VERSION_THREE)
    return 0;
  int n_found = 0;
  for_each_service_line(line_, [&](const config_line_t *line) {
    for (const char *opt : v3_unsupported) {
      if (key_is(line, opt)) {
        log_warn(LD_CONFIG, "Hidden service option %s is incompatible with version %u of service "
                 "in %s", opt, unsigned(config->version), escaped(config->directory_path));
        ++n_found;
      }
    }
  });
  return n_found ? -1 : 0;
}

// The directory must be ours and closed to others. One that does not
// exist yet is made by key loading, so it passes here.
int check_service_directory(const or_options_t *options, const hs_service_config_t *config)
{
  if (file_status(config->directory_path) == FN_NOENT)
    return 0;
  return hs_check_service_private_dir(options->User, config->directory_path,
                                       config->dir_group_readable, 0);
}

// A key on disk names the service's generation. When HiddenServiceVersion
// names another, the files and the option disagree: refused rather than
// running a service of the other generation unasked.
int learn_version_from_key(const hs_service_t *service, bool version_given, uint32_t *version)
{
  const int on_disk = hs_service_get_version_from_key(service);
  if (on_disk < 0)
    return 0;
  if (version_given && uint32_t(on_disk) != *version) {
    log_warn(LD_CONFIG,
             "Hidden service directory %s holds a key of version %d, but HiddenServiceVersion "
             "is %u. Set HiddenServiceVersion %d or use another directory.",
             escaped(service->config.directory_path), on_disk, unsigned(*version), on_disk);
    return -1;
  }
  *version = uint32_t(on_disk);
  return 0;
}

bool directory_already_configured(const smartlist_t *service_list, const hs_service_t *service)
{
  if (service->config.is_ephemeral)
    return false;
  for (int i = 0; i < smartlist_len(service_list); ++i) {
    auto *s = static_cast<const hs_service_t *>(smartlist_get(service_list, i));
    if (s->config.directory_path && !strcmp(s->config.directory_path, service->config.directory_path))
      return true;
  }
  return false;
}

// One service, from its HiddenServiceDir line: 0 when it joined
// `service_list`, else -1.
int config_service(const config_line_t *line_, const or_options_t *options,
                   smartlist_t *service_list)
{
  hs_service_t *service = hs_service_new(options);
  hs_service_config_t *config = &service->config;
  bool version_given = false;
  if (config_generic_service(line_, config, &version_given) < 0)
    goto err;
  if (rend_service_non_anonymous_mode_enabled(options)) {
    config->is_single_onion = 1;
    if (!options->ClientUseIPv4 && config->version == HS_VERSION_THREE) {
      log_warn(LD_CONFIG, "IPv6-only v3 single onion services are not supported. Set "
               "HiddenServiceSingleHopMode 0 and HiddenServiceNonAnonymousMode 0, or set "
               "ClientUseIPv4 1.");
      goto err;
    }
  }
  if (check_unsupported_options(line_, config) < 0)
    goto err;
  if (check_service_directory(options, config) < 0)
    goto err;
  if (learn_version_from_key(service, version_given, &config->version) < 0)
    goto err;
  switch (config->version) {
  case 2:
    if (hs_legacy_hooks()->rend_config_service(line_->next, options, config) < 0)
      goto err;
    break;
  case HS_VERSION_THREE:
    if (config_service_v3(line_, config) < 0)
      goto err;
    break;
  default:
    zub_unreachable();
    goto err;
  }
  if (directory_already_configured(service_list, service)) {
    log_warn(LD_REND, "Another hidden service is already configured for directory %s",
             escaped(config->directory_path));
    goto err;
  }
  smartlist_add(service_list, service);
  return 0;

err:
  hs_service_free(service);
  return -1;
}

}  // namespace

uint64_t helper_parse_uint64(const char *opt, const char *value, uint64_t min, uint64_t max,
                             int *ok)
{
  zub_require(opt);
  zub_require(value);
  zub_require(ok);
  // Decimal digits only: the parser below would take a sign or blanks.
  bool digits = *value != '\0';
  for (const char *c = value; *c && digits; ++c)
    digits = *c >= '0' && *c <= '9';
  const uint64_t num = digits ? zub_parse_uint64(value, 10, min, max, ok, nullptr) : 0;
  if (!digits)
    *ok = 0;
  if (!*ok) {
    log_warn(LD_CONFIG, "%s must be between %" PRIu64 " and %" PRIu64 ", not %s.", opt, min, max,
             escaped(value));
    return 0;
  }
  log_info(LD_CONFIG, "%s was parsed to %" PRIu64, opt, num);
  return num;
}

int hs_config_service_all(const or_options_t *options, int validate_only)
{
  zub_require(options);
  int ret = -1;
  smartlist_t *new_service_list = smartlist_new();
  const config_line_t *line = options->RendConfigLines;
  for (bool in_service = false; line; line = line->next) {
    if (key_is(line, "HiddenServiceDir")) {
      in_service = true;
      if (config_service(line, options, new_service_list) < 0)
        goto end;
    } else if (!in_service) {
      log_warn(LD_CONFIG, "%s with no preceding HiddenServiceDir directive", line->key);
      goto end;
    }
  }
  if (validate_only) {
    SMARTLIST_FOREACH(new_service_list, hs_service_t *, s, hs_service_free(s));
    smartlist_clear(new_service_list);
    hs_legacy_hooks()->rend_service_free_staging_list();
  } else {
    // The older generation staged its own services: they go live, and
    // their records here are done with.
    hs_legacy_hooks()->rend_service_prune_list();
    SMARTLIST_FOREACH_BEGIN (new_service_list, hs_service_t *, s) {
      if (s->config.version == 2) {
        SMARTLIST_DEL_CURRENT(new_service_list, s);
        hs_service_free(s);
      }
    }
    SMARTLIST_FOREACH_END(s);
    hs_service_stage_services(new_service_list);
    smartlist_clear(new_service_list);
  }
  ret = 0;

end:
  if (ret < 0) {
    SMARTLIST_FOREACH(new_service_list, hs_service_t *, s, hs_service_free(s));
    hs_legacy_hooks()->rend_service_free_staging_list();
  }
  smartlist_free(new_service_list);
  return ret;
}

int hs_config_client_auth_all(const or_options_t *options, int validate_only)
{
  zub_require(options);
  if (hs_legacy_hooks()->rend_parse_service_authorization(options, validate_only) < 0)
    return -1;
  if (hs_config_client_authorization(options, validate_only) < 0)
    return -1;
  return 0;
}
