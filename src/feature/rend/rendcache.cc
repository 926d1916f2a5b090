#include "feature/rend/rendcache.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/extend_info.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendparse.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

using entry_map = std::map<std::string, rend_cache_entry_t *>;
using failure_record = std::map<std::string, rend_cache_failure_intro_t>;

// Created by rend_cache_init; null before it and after rend_cache_free_all.
std::unique_ptr<entry_map> client_cache;
std::unique_ptr<entry_map> local_service_cache;
std::unique_ptr<entry_map> dir_cache;  // keyed by the 20-byte descriptor ID
std::unique_ptr<std::map<std::string, failure_record>> failure_cache;

std::string lower(const char *s)
{
  std::string out(s);
  for (char &c : out)
    c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string client_key(const char *service_id)
{
  return "2" + lower(service_id);
}

size_t entry_charge(const rend_cache_entry_t *e)
{
  return e->len + sizeof(rend_cache_entry_t) + sizeof(rend_service_descriptor_t);
}

// The service ID of a parsed descriptor's key into 17 bytes; false when
// the key cannot be digested.
bool service_id_of(const rend_service_descriptor_t *desc, char *out)
{
  return desc && desc->pk && rend_get_service_id(desc->pk, out) == 0;
}

void entry_empty(rend_cache_entry_t *e)
{
  rend_cache_decrement_allocation(entry_charge(e));
  rend_cache_failure_remove(e->parsed);
  rend_service_descriptor_free(e->parsed);
  zub_free(e->desc);
  e->len = 0;
}

void entry_free(rend_cache_entry_t *e)
{
  if (!e)
    return;
  entry_empty(e);
  zub_free(e);
}

// Keeps exactly `len` bytes of `text` and the parsed descriptor in `e`.
void entry_fill(rend_cache_entry_t *e, const char *text, size_t len,
                rend_service_descriptor_t *parsed)
{
  e->desc = static_cast<char *>(zub_malloc_zero(len + 1));
  memcpy(e->desc, text, len);
  e->len = len;
  e->parsed = parsed;
  rend_cache_increment_allocation(entry_charge(e));
}

void map_free(std::unique_ptr<entry_map> &m)
{
  if (!m)
    return;
  for (auto &kv : *m)
    entry_free(kv.second);
  m.reset();
}

void ensure_tables()
{
  if (!client_cache)
    client_cache = std::make_unique<entry_map>();
  if (!local_service_cache)
    local_service_cache = std::make_unique<entry_map>();
  if (!dir_cache)
    dir_cache = std::make_unique<entry_map>();
  if (!failure_cache)
    failure_cache = std::make_unique<std::map<std::string, failure_record>>();
}

}  // namespace

void rend_cache_init(void)
{
  ensure_tables();
}

void rend_cache_free_all(void)
{
  map_free(client_cache);
  map_free(local_service_cache);
  map_free(dir_cache);
  failure_cache.reset();
  rend_cache_decrement_allocation(rend_cache_get_total_allocation());
}

void rend_cache_clean(time_t now, rend_cache_type_t cache_type)
{
  zub_require(cache_type == REND_CACHE_TYPE_CLIENT || cache_type == REND_CACHE_TYPE_SERVICE);
  auto &table = cache_type == REND_CACHE_TYPE_CLIENT ? client_cache : local_service_cache;
  if (!table)
    return;
  const time_t cutoff = now - REND_CACHE_MAX_AGE;
  for (auto it = table->begin(); it != table->end();) {
    if (it->second->parsed->timestamp < cutoff) {
      entry_free(it->second);
      it = table->erase(it);
    } else {
      ++it;
    }
  }
}

size_t rend_cache_clean_v2_descs_as_dir(time_t cutoff)
{
  if (!dir_cache)
    return 0;
  size_t removed = 0;
  for (auto it = dir_cache->begin(); it != dir_cache->end();) {
    if (it->second->parsed->timestamp < cutoff) {
      char id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
      base32_encode(id_base32, sizeof(id_base32), it->first.data(), DIGEST_LEN);
      log_info(LD_REND, "Removing descriptor with ID '%s' from cache", safe_str(id_base32));
      removed += entry_charge(it->second);
      entry_free(it->second);
      it = dir_cache->erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void rend_cache_failure_clean(time_t now)
{
  if (!failure_cache)
    return;
  const time_t cutoff = now - REND_CACHE_FAILURE_MAX_AGE;
  for (auto it = failure_cache->begin(); it != failure_cache->end();) {
    failure_record &record = it->second;
    for (auto f = record.begin(); f != record.end();) {
      if (f->second.created_ts < cutoff)
        f = record.erase(f);
      else
        ++f;
    }
    if (record.empty())
      it = failure_cache->erase(it);
    else
      ++it;
  }
}

void rend_cache_purge(void)
{
  log_info(LD_REND, "Purging HS v2 descriptor cache");
  map_free(client_cache);
  client_cache = std::make_unique<entry_map>();
}

void rend_cache_failure_purge(void)
{
  log_info(LD_REND, "Purging HS v2 failure cache");
  failure_cache = std::make_unique<std::map<std::string, failure_record>>();
}

void rend_cache_failure_remove(rend_service_descriptor_t *desc)
{
  char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
  if (!failure_cache || !service_id_of(desc, service_id))
    return;
  failure_cache->erase(lower(service_id));
}

void rend_cache_intro_failure_note(rend_intro_point_failure_t failure, const uint8_t *identity,
                                   const char *service_id)
{
  ensure_tables();
  failure_record &record = (*failure_cache)[lower(service_id)];
  const std::string key(reinterpret_cast<const char *>(identity), DIGEST_LEN);
  auto it = record.find(key);
  if (it != record.end()) {
    it->second.failure_type = failure;
    return;
  }
  record[key] = rend_cache_failure_intro_t{rend_now(), failure};
}

const rend_cache_failure_intro_t *rend_cache_failure_intro_lookup(const uint8_t *identity,
                                                                  const char *service_id)
{
  if (!failure_cache)
    return nullptr;
  auto rec = failure_cache->find(lower(service_id));
  if (rec == failure_cache->end())
    return nullptr;
  auto it = rec->second.find(std::string(reinterpret_cast<const char *>(identity), DIGEST_LEN));
  return it == rec->second.end() ? nullptr : &it->second;
}

int rend_cache_lookup_entry(const char *query, int version, rend_cache_entry_t **entry_out)
{
  if (entry_out)
    *entry_out = nullptr;
  if (!rend_valid_v2_service_id(query))
    return -EINVAL;
  if (version == 0) {
    log_warn(LD_REND, "Cache lookup of a v0 renddesc is deprecated.");
    return -ENOENT;
  }
  if (!client_cache)
    return -ENOENT;
  auto it = client_cache->find(client_key(query));
  if (it == client_cache->end())
    return -ENOENT;
  zub_require(it->second->parsed && it->second->parsed->intro_nodes);
  if (entry_out)
    *entry_out = it->second;
  return 0;
}

int rend_cache_lookup_v2_desc_as_service(const char *query, rend_cache_entry_t **entry_out)
{
  if (entry_out)
    *entry_out = nullptr;
  if (!rend_valid_v2_service_id(query))
    return -EINVAL;
  if (!local_service_cache)
    return -ENOENT;
  auto it = local_service_cache->find(lower(query));
  if (it == local_service_cache->end())
    return -ENOENT;
  if (entry_out)
    *entry_out = it->second;
  return 0;
}

int rend_cache_lookup_v2_desc_as_dir(const char *query, const char **desc)
{
  *desc = nullptr;
  char desc_id[DIGEST_LEN];
  if (!rend_valid_descriptor_id(query) ||
      base32_decode(desc_id, DIGEST_LEN, query, REND_DESC_ID_V2_LEN_BASE32) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Rejecting v2 rendezvous descriptor request -- descriptor ID contains illegal "
           "characters: %s",
           escaped_safe_str(query));
    return -1;
  }
  if (!dir_cache)
    return 0;
  auto it = dir_cache->find(std::string(desc_id, DIGEST_LEN));
  if (it == dir_cache->end())
    return 0;
  it->second->last_served = approx_time();
  *desc = it->second->desc;
  return 1;
}

int rend_cache_store_v2_desc_as_dir(const char *desc)
{
  ensure_tables();
  const time_t now = rend_now();
  const time_t min_time = now - REND_CACHE_MAX_AGE;
  const time_t max_time = now + REND_CACHE_MAX_SKEW;
  int number_parsed = 0, number_stored = 0;
  const char *current = desc;
  while (current) {
    rend_service_descriptor_t *parsed = nullptr;
    char desc_id[DIGEST_LEN];
    char *intro_content = nullptr;
    size_t intro_size = 0, encoded_size = 0;
    const char *next_desc = nullptr;
    if (rend_parse_v2_service_descriptor(&parsed, desc_id, &intro_content, &intro_size,
                                         &encoded_size, &next_desc, current, 1) < 0) {
      if (number_parsed == 0) {
        log_info(LD_REND, "Could not parse any descriptor.");
        return -1;
      }
      break;
    }
    number_parsed++;
    // A directory cannot open the section and serves it as it came.
    zub_free(intro_content);
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    const std::string key(desc_id, DIGEST_LEN);
    auto it = dir_cache->find(key);
    if (parsed->timestamp < min_time) {
      log_info(LD_REND, "Service descriptor with desc ID %s is too old.",
               safe_str(desc_id_base32));
      rend_service_descriptor_free(parsed);
    } else if (parsed->timestamp > max_time) {
      log_info(LD_REND, "Service descriptor with desc ID %s is too far in the future.",
               safe_str(desc_id_base32));
      rend_service_descriptor_free(parsed);
    } else if (it != dir_cache->end() && it->second->parsed->timestamp > parsed->timestamp) {
      log_info(LD_REND,
               "We already have a newer service descriptor with the same desc ID %s and "
               "version.",
               safe_str(desc_id_base32));
      rend_service_descriptor_free(parsed);
    } else if (it != dir_cache->end() && it->second->len == encoded_size &&
               !strncmp(it->second->desc, current, encoded_size)) {
      log_info(LD_REND, "We already have this service descriptor with desc ID %s.",
               safe_str(desc_id_base32));
      rend_service_descriptor_free(parsed);
    } else {
      rend_cache_entry_t *e;
      if (it == dir_cache->end()) {
        e = zub_new_zero<rend_cache_entry_t>();
        e->last_served = approx_time() - 3600;
        (*dir_cache)[key] = e;
      } else {
        e = it->second;
        entry_empty(e);
      }
      entry_fill(e, current, encoded_size, parsed);
      log_info(LD_REND, "Successfully stored service descriptor with desc ID '%s' and len %d.",
               safe_str(desc_id_base32), int(encoded_size));
      char pk_digest[DIGEST_LEN];
      if (get_options()->HiddenServiceStatistics &&
          crypto_pk_get_digest(e->parsed->pk, pk_digest) == 0)
        rep_hist_stored_maybe_new_hs(pk_digest);
      number_stored++;
    }
    current = (next_desc && !strcmpstart(next_desc, "rendezvous-service-descriptor "))
                  ? next_desc
                  : nullptr;
  }
  log_info(LD_REND, "Parsed %d and added %d descriptor%s.", number_parsed, number_stored,
           number_stored != 1 ? "s" : "");
  return 0;
}

int rend_cache_store_v2_desc_as_service(const char *desc)
{
  zub_require(desc);
  ensure_tables();
  rend_service_descriptor_t *parsed = nullptr;
  char desc_id[DIGEST_LEN];
  char *intro_content = nullptr;
  size_t intro_size = 0, encoded_size = 0;
  const char *next_desc = nullptr;
  if (rend_parse_v2_service_descriptor(&parsed, desc_id, &intro_content, &intro_size,
                                       &encoded_size, &next_desc, desc, 0) < 0) {
    log_warn(LD_REND, "Could not parse descriptor.");
    return -1;
  }
  zub_free(intro_content);
  char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
  if (!service_id_of(parsed, service_id)) {
    log_warn(LD_REND, "Couldn't compute service ID.");
    rend_service_descriptor_free(parsed);
    return -1;
  }
  auto it = local_service_cache->find(lower(service_id));
  if (it != local_service_cache->end() && it->second->parsed->timestamp > parsed->timestamp) {
    log_info(LD_REND, "We already have a newer service descriptor for service ID %s.",
             safe_str_client(service_id));
    rend_service_descriptor_free(parsed);
    return 0;
  }
  rend_cache_entry_t *e;
  if (it == local_service_cache->end()) {
    e = zub_new_zero<rend_cache_entry_t>();
    (*local_service_cache)[lower(service_id)] = e;
  } else {
    e = it->second;
    entry_empty(e);
  }
  entry_fill(e, desc, encoded_size, parsed);
  log_debug(LD_REND, "Successfully stored rend desc '%s', len %d.", safe_str_client(service_id),
            int(encoded_size));
  return 0;
}

int rend_cache_store_v2_desc_as_client(const char *desc, const char *desc_id_base32,
                                       const rend_data_t *rend_query, rend_cache_entry_t **entry)
{
  zub_require(desc);
  zub_require(desc_id_base32);
  zub_require(rend_query);
  if (entry)
    *entry = nullptr;
  ensure_tables();
  const rend_data_v2_t *query = TO_REND_DATA_V2(rend_query);
  const time_t now = rend_now();
  char want_desc_id[DIGEST_LEN];
  if (base32_decode(want_desc_id, DIGEST_LEN, desc_id_base32, strlen(desc_id_base32)) < 0) {
    log_warn(LD_BUG, "Couldn't decode base32 %s for descriptor id.",
             escaped_safe_str_client(desc_id_base32));
    return -1;
  }
  rend_service_descriptor_t *parsed = nullptr;
  char desc_id[DIGEST_LEN];
  char *intro_content = nullptr;
  size_t intro_size = 0, encoded_size = 0;
  const char *next_desc = nullptr;
  char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
  rend_cache_entry_t *e = nullptr;
  failure_record new_failures;
  if (rend_parse_v2_service_descriptor(&parsed, desc_id, &intro_content, &intro_size,
                                       &encoded_size, &next_desc, desc, 0) < 0) {
    log_warn(LD_REND, "Could not parse descriptor.");
    goto err;
  }
  if (!service_id_of(parsed, service_id)) {
    log_warn(LD_REND, "Couldn't compute service ID.");
    goto err;
  }
  if (query->onion_address[0] != '\0' && rend_cmp_service_ids(query->onion_address, service_id)) {
    log_warn(LD_REND,
             "Received service descriptor for service ID %s; expected descriptor for service ID "
             "%s.",
             safe_str_client(service_id), safe_str_client(query->onion_address));
    goto err;
  }
  if (!zub_memeq(desc_id, want_desc_id, DIGEST_LEN)) {
    log_warn(LD_REND, "Received service descriptor for %s with incorrect descriptor ID.",
             safe_str_client(service_id));
    goto err;
  }
  if (intro_content && intro_size > 0) {
    if (query->auth_type != REND_NO_AUTH &&
        !safe_mem_is_zero(query->descriptor_cookie, sizeof(query->descriptor_cookie))) {
      char *ipos_decrypted = nullptr;
      size_t ipos_decrypted_size = 0;
      if (rend_decrypt_introduction_points(
              &ipos_decrypted, &ipos_decrypted_size,
              reinterpret_cast<const char *>(query->descriptor_cookie), intro_content,
              intro_size) < 0) {
        log_warn(LD_REND,
                 "Failed to decrypt introduction points. We are probably unable to parse the "
                 "encoded introduction points.");
      } else {
        log_info(LD_REND, "Successfully decrypted introduction points.");
        memwipe(intro_content, 0, intro_size);
        zub_free(intro_content);
        intro_content = ipos_decrypted;
        intro_size = ipos_decrypted_size;
      }
    }
    const int n_intro_points =
        rend_parse_introduction_points(parsed, intro_content, intro_size);
    if (n_intro_points <= 0) {
      log_warn(LD_REND,
               "Failed to parse introduction points. Either the service has published a corrupt "
               "descriptor or you have provided invalid authorization data.");
      goto err;
    }
    if (n_intro_points > MAX_INTRO_POINTS) {
      log_warn(LD_REND,
               "Found too many introduction points on a hidden service descriptor for %s. This "
               "is probably a (misguided) attempt to improve reliability, but it could also be "
               "an attempt to do a guard enumeration attack. Rejecting.",
               safe_str_client(service_id));
      goto err;
    }
  } else {
    log_info(LD_REND, "Descriptor does not contain any introduction points.");
    parsed->intro_nodes = smartlist_new();
  }
  if (parsed->timestamp < now - REND_CACHE_MAX_AGE) {
    log_warn(LD_REND, "Service descriptor with service ID %s is too old.",
             safe_str_client(service_id));
    goto err;
  }
  if (parsed->timestamp > now + REND_CACHE_MAX_SKEW) {
    log_warn(LD_REND, "Service descriptor with service ID %s is too far in the future.",
             safe_str_client(service_id));
    goto err;
  }
  {
    auto it = client_cache->find(client_key(service_id));
    if (it != client_cache->end()) {
      e = it->second;
      if (e->len == encoded_size && !strncmp(desc, e->desc, encoded_size)) {
        log_info(LD_REND, "We already have this service descriptor %s.",
                 safe_str_client(service_id));
        goto keep_existing;
      }
      if (e->parsed->timestamp > parsed->timestamp) {
        log_info(LD_REND,
                 "We already have a new enough service descriptor for service ID %s with the "
                 "same desc ID and version.",
                 safe_str_client(service_id));
        goto keep_existing;
      }
    }
  }
  {
    // Points this client saw fail are left out of the new descriptor; the
    // service's record keeps only the failures of points it still lists.
    auto old = failure_cache->find(lower(service_id));
    SMARTLIST_FOREACH_BEGIN(parsed->intro_nodes, rend_intro_point_t *, intro) {
      const std::string id(reinterpret_cast<const char *>(intro->extend_info->identity_digest),
                           DIGEST_LEN);
      if (old == failure_cache->end())
        continue;
      auto f = old->second.find(id);
      if (f == old->second.end())
        continue;
      new_failures[id] = f->second;
      rend_intro_point_free(intro);
      SMARTLIST_DEL_CURRENT(parsed->intro_nodes, intro);
    }
    SMARTLIST_FOREACH_END(intro);
    failure_cache->erase(lower(service_id));
    if (!new_failures.empty())
      (*failure_cache)[lower(service_id)] = std::move(new_failures);
  }
  if (smartlist_len(parsed->intro_nodes) == 0) {
    log_info(LD_REND, "Service descriptor with service ID %s has no usable intro points. "
                      "Discarding it.",
             safe_str_client(service_id));
    goto err;
  }
  if (e) {
    entry_empty(e);
  } else {
    e = zub_new_zero<rend_cache_entry_t>();
    (*client_cache)[client_key(service_id)] = e;
  }
  entry_fill(e, desc, encoded_size, parsed);
  parsed = nullptr;
  log_debug(LD_REND, "Successfully stored rend desc '%s', len %d.", safe_str_client(service_id),
            int(encoded_size));
keep_existing:
  if (entry)
    *entry = e;
  rend_service_descriptor_free(parsed);
  if (intro_content)
    memwipe(intro_content, 0, intro_size);
  zub_free(intro_content);
  return 0;

err:
  rend_service_descriptor_free(parsed);
  if (intro_content)
    memwipe(intro_content, 0, intro_size);
  zub_free(intro_content);
  return -1;
}
