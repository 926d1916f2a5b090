#include "feature/rend/rendservice.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "app/config/options.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/replaycache.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcontrol.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

smartlist_t *rend_service_list = nullptr;
smartlist_t *rend_service_staging_list = nullptr;

namespace {

const char *service_name(const rend_service_t *s)
{
  return rend_service_is_ephemeral(s) ? "[EPHEMERAL]" : escaped(s->directory);
}

void free_intro_list(smartlist_t *&list)
{
  if (!list)
    return;
  SMARTLIST_FOREACH(list, rend_intro_point_t *, ip, rend_intro_point_free(ip));
  smartlist_free(list);
  list = nullptr;
}

void free_client_list(smartlist_t *&list)
{
  if (!list)
    return;
  SMARTLIST_FOREACH(list, rend_authorized_client_t *, c, rend_authorized_client_free(c));
  smartlist_free(list);
  list = nullptr;
}

void free_port_list(smartlist_t *&list)
{
  if (!list)
    return;
  SMARTLIST_FOREACH(list, rend_service_port_config_t *, p, rend_service_port_config_free(p));
  smartlist_free(list);
  list = nullptr;
}

void free_service_list(smartlist_t *&list)
{
  if (!list)
    return;
  SMARTLIST_FOREACH(list, rend_service_t *, s, rend_service_free(s));
  smartlist_free(list);
  list = nullptr;
}

rend_service_t *new_service(time_t now)
{
  auto *s = zub_new_zero<rend_service_t>();
  s->intro_period_started = now;
  return s;
}

// The introduction circuits of this generation's services, open or not;
// `f` may mark the circuit for close.
template <class F>
void for_each_intro_circuit(F &&f)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close || (circ->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO &&
                                   circ->purpose != CIRCUIT_PURPOSE_S_INTRO))
      continue;
    origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
    if (oc->rend_data)
      f(oc);
  }
  SMARTLIST_FOREACH_END(circ);
}

void close_intro_circuit(origin_circuit_t *oc, const char *service_id)
{
  const extend_info_t *ei = oc->build_state ? oc->build_state->chosen_exit : nullptr;
  log_info(LD_REND, "Closing intro point %s for service %s.",
           ei ? safe_str_client(extend_info_describe(ei)) : "[unknown]",
           safe_str_client(service_id));
  circuit_mark_for_close(&oc->base_, END_CIRC_REASON_FINISHED);
}

// The authorization line of a service: its type and sorted, unique client
// records, or -1 after logging.
int parse_authorize_client(const char *value, rend_service_t *service)
{
  if (!value || !*value) {
    log_warn(LD_BUG, "HiddenServiceAuthorizeClient has no value. This should have been "
             "prevented when parsing the configuration.");
    return -1;
  }
  smartlist_t *type_names = smartlist_new();
  smartlist_split_string(type_names, value, " ", 0, 2);
  int ret = -1;
  const char *type = static_cast<const char *>(smartlist_get(type_names, 0));
  smartlist_t *names = smartlist_new();
  int max_clients = 0;
  if (!zub_strcasecmp(type, "basic")) {
    service->auth_type = REND_BASIC_AUTH;
    max_clients = REND_BASIC_AUTH_CLIENT_MAX;
  } else if (!zub_strcasecmp(type, "stealth")) {
    service->auth_type = REND_STEALTH_AUTH;
    max_clients = REND_STEALTH_AUTH_CLIENT_MAX;
  } else {
    log_warn(LD_CONFIG, "HiddenServiceAuthorizeClient contains unrecognized auth-type '%s'. "
             "Only 'basic' or 'stealth' are recognized.", escaped(type));
    goto done;
  }
  service->clients = smartlist_new();
  if (smartlist_len(type_names) < 2) {
    // The validation after the walk refuses the service.
    log_warn(LD_CONFIG, "HiddenServiceAuthorizeClient contains auth-type '%s', but no client "
             "names.", service->auth_type == REND_BASIC_AUTH ? "basic" : "stealth");
    ret = 0;
    goto done;
  }
  smartlist_split_string(names, static_cast<const char *>(smartlist_get(type_names, 1)), ",",
                         SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  {
    const int before = smartlist_len(names);
    smartlist_sort_strings(names);
    smartlist_uniq_strings(names);
    if (before != smartlist_len(names))
      log_info(LD_CONFIG, "HiddenServiceAuthorizeClient contains %d duplicate client name(s); "
               "removing.", before - smartlist_len(names));
  }
  SMARTLIST_FOREACH_BEGIN (names, const char *, name) {
    if (!rend_valid_client_name(name)) {
      log_warn(LD_CONFIG, "HiddenServiceAuthorizeClient contains an illegal client name: '%s'. "
               "Names must be between 1 and %d characters and contain only "
               "[A-Za-z0-9+_-].", escaped(name), REND_CLIENTNAME_MAX_LEN);
      goto done;
    }
    auto *client = zub_new_zero<rend_authorized_client_t>();
    client->client_name = zub_strdup(name);
    smartlist_add(service->clients, client);
    log_debug(LD_REND, "Adding client name '%s'", escaped(name));
  }
  SMARTLIST_FOREACH_END(name);
  if (smartlist_len(service->clients) > max_clients) {
    log_warn(LD_CONFIG, "HiddenServiceAuthorizeClient contains %d client authorization entries, "
             "but only a maximum of %d entries is allowed for authorization type '%s'.",
             smartlist_len(service->clients), max_clients,
             service->auth_type == REND_BASIC_AUTH ? "basic" : "stealth");
    goto done;
  }
  ret = 0;

done:
  SMARTLIST_FOREACH(type_names, char *, c, zub_free(c));
  smartlist_free(type_names);
  SMARTLIST_FOREACH(names, char *, c, zub_free(c));
  smartlist_free(names);
  return ret;
}

// The checks of a whole service; 0 or -1 after logging.
int validate_service(const rend_service_t *service)
{
  if (service->max_streams_per_circuit < 0) {
    log_warn(LD_CONFIG, "Hidden service (%s) configured with negative max streams per circuit.",
             service_name(service));
    return -1;
  }
  if (service->max_streams_close_circuit < 0 || service->max_streams_close_circuit > 1) {
    log_warn(LD_CONFIG, "Hidden service (%s) configured with invalid max streams handling.",
             service_name(service));
    return -1;
  }
  if (service->auth_type != REND_NO_AUTH &&
      (!service->clients || smartlist_len(service->clients) == 0)) {
    log_warn(LD_CONFIG, "Hidden service (%s) with client authorization but no clients.",
             service_name(service));
    return -1;
  }
  if (!service->ports || smartlist_len(service->ports) == 0) {
    log_warn(LD_CONFIG, "Hidden service (%s) with no ports configured.", service_name(service));
    return -1;
  }
  return 0;
}

// The service of `list` configured for `directory`, or null.
rend_service_t *find_by_directory(smartlist_t *list, const char *directory)
{
  SMARTLIST_FOREACH(list, rend_service_t *, s,
                    if (s->directory && !strcmp(s->directory, directory)) return s);
  return nullptr;
}

void move_list(smartlist_t *&to, smartlist_t *&from)
{
  std::swap(to, from);
}

void carry_over_state(rend_service_t *to, rend_service_t *from)
{
  move_list(to->intro_nodes, from->intro_nodes);
  move_list(to->expiring_nodes, from->expiring_nodes);
  to->desc_is_dirty = from->desc_is_dirty;
  to->next_upload_time = from->next_upload_time;
  std::swap(to->accepted_intro_dh_parts, from->accepted_intro_dh_parts);
  to->intro_period_started = from->intro_period_started;
  to->n_intro_circuits_launched = from->n_intro_circuits_launched;
  to->n_intro_points_wanted = from->n_intro_points_wanted;
}

rend_service_t *find_in(smartlist_t *list, bool (*eq)(const rend_service_t *, const void *),
                        const void *key)
{
  if (!list)
    return nullptr;
  SMARTLIST_FOREACH(list, rend_service_t *, s, if (eq(s, key)) return s);
  return nullptr;
}

}  // namespace

void rend_service_init(void)
{
  zub_require(!rend_service_list);
  zub_require(!rend_service_staging_list);
  rend_service_list = smartlist_new();
  rend_service_staging_list = smartlist_new();
}

void rend_service_free_(rend_service_t *service)
{
  if (!service)
    return;
  zub_free(service->directory);
  free_port_list(service->ports);
  crypto_pk_free(service->private_key);
  free_intro_list(service->intro_nodes);
  free_intro_list(service->expiring_nodes);
  rend_service_descriptor_free(service->desc);
  free_client_list(service->clients);
  if (service->accepted_intro_dh_parts)
    replaycache_free(service->accepted_intro_dh_parts);
  memwipe(service, 0, sizeof(*service));
  zub_free(service);
}

void rend_service_free_staging_list(void)
{
  free_service_list(rend_service_staging_list);
}

void rend_service_free_all(void)
{
  free_service_list(rend_service_list);
  rend_service_free_staging_list();
}

int rend_num_services(void)
{
  return rend_service_list ? smartlist_len(rend_service_list) : 0;
}

int rend_add_service(smartlist_t *service_list, rend_service_t *service)
{
  zub_require(service);
  const bool live = !service_list;
  if (live)
    service_list = rend_service_list;
  if (zub_bug_if(!service_list)) {
    rend_service_free(service);
    return -1;
  }
  if (!service->intro_nodes)
    service->intro_nodes = smartlist_new();
  if (!service->expiring_nodes)
    service->expiring_nodes = smartlist_new();
  log_debug(LD_REND, "Configuring service with directory %s", service_name(service));
  SMARTLIST_FOREACH_BEGIN (service->ports, const rend_service_port_config_t *, p) {
    if (p->is_unix_addr) {
      log_debug(LD_REND, "Service maps port %d to socket at \"%s\"", p->virtual_port,
                escaped(p->unix_addr));
    } else {
      log_debug(LD_REND, "Service maps port %d to %s", p->virtual_port,
                fmt_addrport(&p->real_addr, p->real_port));
    }
  }
  SMARTLIST_FOREACH_END(p);
  smartlist_add(service_list, service);
  if (live)
    hs_service_map_has_changed();
  return 0;
}

int rend_config_service(const config_line_t *line_, const or_options_t *, hs_service_config_t *config)
{
  zub_require(config);
  if (!rend_service_staging_list)
    rend_service_staging_list = smartlist_new();
  rend_service_t *service = new_service(rend_now());
  service->directory = config->directory_path ? zub_strdup(config->directory_path) : nullptr;
  service->allow_unknown_ports = config->allow_unknown_ports;
  service->dir_group_readable = config->dir_group_readable;
  service->max_streams_close_circuit = config->max_streams_close_circuit;
  service->n_intro_points_wanted = config->num_intro_points;
  uint64_t max_streams = config->max_streams_per_rdv_circuit;
  if (zub_bug_if(max_streams > 65535))
    max_streams = 65535;
  service->max_streams_per_circuit = int(max_streams);
  service->ports = config->ports;
  config->ports = smartlist_new();

  bool auth_seen = false;
  for (const config_line_t *line = line_; line; line = line->next) {
    if (!strcasecmp(line->key, "HiddenServiceDir"))
      break;
    if (!strcasecmp(line->key, "HiddenServiceNumIntroductionPoints")) {
      int ok = 0;
      const unsigned long n =
          zub_parse_ulong(line->value, 10, 0, REND_INTRO_POINTS_WANTED_MAX, &ok, nullptr);
      if (!ok) {
        log_warn(LD_CONFIG, "HiddenServiceNumIntroductionPoints should be between %d and %d, "
                 "not %s", 0, REND_INTRO_POINTS_WANTED_MAX, escaped(line->value));
        goto err;
      }
      service->n_intro_points_wanted = unsigned(n);
      log_info(LD_CONFIG, "HiddenServiceNumIntroductionPoints=%d for %s", int(n),
               service_name(service));
    } else if (!strcasecmp(line->key, "HiddenServiceAuthorizeClient")) {
      if (auth_seen) {
        log_warn(LD_CONFIG, "Got multiple HiddenServiceAuthorizeClient lines for a single "
                 "service.");
        goto err;
      }
      auth_seen = true;
      if (parse_authorize_client(line->value, service) < 0)
        goto err;
    }
  }
  if (validate_service(service) < 0)
    goto err;
  return rend_add_service(rend_service_staging_list, service);

err:
  rend_service_free(service);
  return -1;
}

void rend_service_prune_list(void)
{
  smartlist_t *old_list = rend_service_list;
  rend_service_list = rend_service_staging_list ? rend_service_staging_list : smartlist_new();
  rend_service_staging_list = nullptr;
  // Key digests of the services whose circuits stay: the new services
  // get their keys only at the next key load.
  std::vector<std::array<char, REND_DIGEST_LEN>> kept;
  auto keep = [&kept](const rend_service_t *s) {
    std::array<char, REND_DIGEST_LEN> d;
    memcpy(d.data(), s->pk_digest, d.size());
    kept.push_back(d);
  };
  if (old_list) {
    // Ephemeral services outlive reconfiguration.
    SMARTLIST_FOREACH_BEGIN (old_list, rend_service_t *, old) {
      if (rend_service_is_ephemeral(old)) {
        SMARTLIST_DEL_CURRENT_KEEPORDER(old_list, old);
        smartlist_add(rend_service_list, old);
        keep(old);
      }
    }
    SMARTLIST_FOREACH_END(old);
    SMARTLIST_FOREACH_BEGIN (rend_service_list, rend_service_t *, s) {
      if (rend_service_is_ephemeral(s))
        continue;
      if (rend_service_t *old = find_by_directory(old_list, s->directory)) {
        carry_over_state(s, old);
        if (old->private_key)
          keep(old);
      }
    }
    SMARTLIST_FOREACH_END(s);
  }
  for_each_intro_circuit([&kept](origin_circuit_t *oc) {
    const uint8_t *digest = rend_data_get_pk_digest(oc->rend_data, nullptr);
    for (const auto &d : kept) {
      if (zub_memeq(d.data(), digest, d.size()))
        return;
    }
    close_intro_circuit(oc, rend_data_get_address(oc->rend_data));
  });
  hs_service_map_has_changed();
  free_service_list(old_list);
}

rend_service_t *rend_service_get_by_pk_digest(const char *digest)
{
  zub_require(digest);
  return find_in(
      rend_service_list,
      [](const rend_service_t *s, const void *d) {
        return s->private_key && zub_memeq(s->pk_digest, d, REND_DIGEST_LEN);
      },
      digest);
}

rend_service_t *rend_service_get_by_service_id(const char *id)
{
  zub_require(id && strlen(id) == REND_SERVICE_ID_LEN_BASE32);
  return find_in(
      rend_service_list,
      [](const rend_service_t *s, const void *i) {
        return s->private_key && !strcmp(s->service_id, static_cast<const char *>(i));
      },
      id);
}

int rend_service_derive_key_digests(rend_service_t *s)
{
  if (rend_get_service_id(s->private_key, s->service_id) < 0) {
    log_warn(LD_BUG, "Internal error: couldn't encode service ID.");
    return -1;
  }
  if (crypto_pk_get_digest(s->private_key, s->pk_digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute hash of public key.");
    return -1;
  }
  return 0;
}

hs_service_add_ephemeral_status_t rend_service_add_ephemeral(
    crypto_pk_t *pk, smartlist_t *ports, int max_streams_per_circuit,
    int max_streams_close_circuit, rend_auth_type_t auth_type, smartlist_t *auth_clients,
    char **service_id_out)
{
  *service_id_out = nullptr;
  rend_service_t *s = new_service(rend_now());
  s->private_key = pk;
  s->ports = ports ? ports : smartlist_new();
  s->auth_type = auth_type;
  s->clients = auth_clients;
  s->n_intro_points_wanted = 3;
  s->max_streams_per_circuit = max_streams_per_circuit;
  s->max_streams_close_circuit = max_streams_close_circuit;
  hs_service_add_ephemeral_status_t ret = RSAE_INTERNAL;
  if (!pk || rend_service_derive_key_digests(s) < 0) {
    ret = RSAE_BADPRIVKEY;
    goto err;
  }
  if (smartlist_len(s->ports) == 0) {
    log_warn(LD_CONFIG, "At least one VIRTPORT/TARGET must be specified.");
    ret = RSAE_BADVIRTPORT;
    goto err;
  }
  if (auth_type != REND_NO_AUTH && (!auth_clients || smartlist_len(auth_clients) == 0)) {
    log_warn(LD_CONFIG, "At least one authorized client must be specified.");
    ret = RSAE_BADAUTH;
    goto err;
  }
  if (rend_service_get_by_pk_digest(s->pk_digest)) {
    log_warn(LD_CONFIG, "Onion Service private key collides with an existing service.");
    ret = RSAE_ADDREXISTS;
    goto err;
  }
  if (rend_service_get_by_service_id(s->service_id)) {
    log_warn(LD_CONFIG, "Onion Service id collides with an existing service.");
    ret = RSAE_ADDREXISTS;
    goto err;
  }
  if (validate_service(s) < 0)
    goto err;
  {
    char *id = zub_strdup(s->service_id);
    if (rend_add_service(nullptr, s) < 0) {
      zub_free(id);
      return RSAE_INTERNAL;
    }
    *service_id_out = id;
    log_debug(LD_CONFIG, "Added ephemeral Onion Service: %s", id);
  }
  return RSAE_OKAY;

err:
  rend_service_free(s);
  return ret;
}

int rend_service_del_ephemeral(const char *service_id)
{
  if (!rend_valid_v2_service_id(service_id)) {
    log_warn(LD_CONFIG, "Requested malformed Onion Service id for removal.");
    return -1;
  }
  rend_service_t *s = rend_service_get_by_service_id(service_id);
  if (!s) {
    log_warn(LD_CONFIG, "Requested non-existent Onion Service id for removal.");
    return -1;
  }
  if (!rend_service_is_ephemeral(s)) {
    log_warn(LD_CONFIG, "Requested non-ephemeral Onion Service for removal.");
    return -1;
  }
  for_each_intro_circuit([s](origin_circuit_t *oc) {
    if (rend_circuit_pk_digest_eq(oc, reinterpret_cast<const uint8_t *>(s->pk_digest)))
      close_intro_circuit(oc, s->service_id);
  });
  smartlist_remove(rend_service_list, s);
  hs_service_map_has_changed();
  // Logged first: `service_id` may be the service's own, freed below.
  log_debug(LD_CONFIG, "Removed ephemeral Onion Service: %s", service_id);
  rend_service_free(s);
  return 0;
}
