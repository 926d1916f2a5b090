#include "feature/hs/hs_cache.h"

#include <cinttypes>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_cache_internal.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Previous-generation directory descriptors older than this are dropped;
// memory pressure walks its cutoff down from here.
constexpr time_t REND_CACHE_MAX_AGE = 3 * 24 * 60 * 60;
// A client forgets an introduction point's failures this long after the
// first.
constexpr time_t HS_CACHE_CLIENT_INTRO_STATE_MAX_AGE = 2 * 60;

hs_cache_hooks_t hooks;

// Blinded key to hs_cache_dir_descriptor_t.
digest256map_t *hs_cache_v3_dir = nullptr;
// Service identity key to hs_cache_client_descriptor_t.
digest256map_t *hs_cache_v3_client = nullptr;
// Service identity key to hs_cache_client_intro_state_t.
digest256map_t *hs_cache_client_intro_state = nullptr;

size_t rend_cache_total_allocation = 0;

time_t own_wallclock_now(void)
{
  return time(nullptr);
}

time_t wallclock_now(void)
{
  return hooks.wallclock_now.get_or(own_wallclock_now)();
}

// ---- Directory entries ----

void cache_dir_desc_free(hs_cache_dir_descriptor_t *desc)
{
  if (!desc)
    return;
  hs_desc_plaintext_data_free(desc->plaintext_data);
  zub_free(desc->encoded_desc);
  zub_free(desc);
}

// A new entry holding a copy of `desc` and its decoded outer layer, or null.
hs_cache_dir_descriptor_t *cache_dir_desc_new(const char *desc)
{
  auto *dir_desc = zub_new_zero<hs_cache_dir_descriptor_t>();
  dir_desc->plaintext_data = zub_new_zero<hs_desc_plaintext_data_t>();
  dir_desc->encoded_desc = zub_strdup(desc);
  if (hs_desc_decode_plaintext(desc, dir_desc->plaintext_data) < 0) {
    log_debug(LD_DIR, "Unable to decode descriptor. Rejecting.");
    cache_dir_desc_free(dir_desc);
    return nullptr;
  }
  dir_desc->key = dir_desc->plaintext_data->blinded_pubkey.pubkey;
  dir_desc->created_ts = wallclock_now();
  return dir_desc;
}

// Stores `desc` unless a held one has the same or a higher revision; 0
// stored (the cache owns it), -1 refused.
int cache_store_v3_as_dir(hs_cache_dir_descriptor_t *desc)
{
  auto *cached =
      static_cast<hs_cache_dir_descriptor_t *>(digest256map_get(hs_cache_v3_dir, desc->key));
  if (cached) {
    if (cached->plaintext_data->revision_counter >= desc->plaintext_data->revision_counter) {
      log_info(LD_REND,
               "Descriptor revision counter in our cache is greater or equal than the one we "
               "received (%" PRIu64 "/%" PRIu64 "). Rejecting!",
               cached->plaintext_data->revision_counter, desc->plaintext_data->revision_counter);
      return -1;
    }
    digest256map_remove(hs_cache_v3_dir, cached->key);
    rend_cache_decrement_allocation(cache_get_dir_entry_size(cached));
    cache_dir_desc_free(cached);
  }
  digest256map_set(hs_cache_v3_dir, desc->key, desc);
  rend_cache_increment_allocation(cache_get_dir_entry_size(desc));
  return 0;
}

// ---- Client entries ----

void cache_client_desc_free(hs_cache_client_descriptor_t *desc)
{
  if (!desc)
    return;
  hs_descriptor_free(desc->desc);
  if (desc->encoded_desc) {
    memwipe(desc->encoded_desc, 0, strlen(desc->encoded_desc));
    zub_free(desc->encoded_desc);
  }
  memwipe(desc, 0, sizeof(*desc));
  zub_free(desc);
}

// A new entry of `desc_str` decoded for the service, or null.
hs_cache_client_descriptor_t *cache_client_desc_new(const char *desc_str,
                                                    const ed25519_public_key_t *service_pk)
{
  hs_descriptor_t *desc = nullptr;
  if (hs_client_decode_descriptor(desc_str, service_pk, &desc) < 0) {
    // The text may name the service: shown only where nothing is scrubbed.
    log_warn(LD_GENERAL, "Failed to parse received descriptor %s.", escaped_safe_str(desc_str));
    return nullptr;
  }
  auto *client_desc = zub_new_zero<hs_cache_client_descriptor_t>();
  ed25519_pubkey_copy(&client_desc->key, service_pk);
  client_desc->expiration_ts = hs_get_start_time_of_next_time_period(0);
  client_desc->desc = desc;
  client_desc->encoded_desc = zub_strdup(desc_str);
  return client_desc;
}

// An entry expires once the live consensus is from a later period than the
// one it was stored in, or when there is no live consensus.
bool cached_client_descriptor_has_expired(time_t now,
                                          const hs_cache_client_descriptor_t *cached_desc)
{
  const networkstatus_t *ns = networkstatus_get_live_consensus(now);
  return !ns || ns->valid_after >= cached_desc->expiration_ts;
}

hs_cache_client_descriptor_t *lookup_v3_desc_as_client(const ed25519_public_key_t *key)
{
  if (!hs_cache_v3_client)
    return nullptr;
  auto *cached = static_cast<hs_cache_client_descriptor_t *>(
      digest256map_get(hs_cache_v3_client, key->pubkey));
  if (!cached || cached_client_descriptor_has_expired(approx_time(), cached))
    return nullptr;
  return cached;
}

void remove_v3_desc_as_client(hs_cache_client_descriptor_t *desc)
{
  digest256map_remove(hs_cache_v3_client, desc->key.pubkey);
  rend_cache_decrement_allocation(cache_get_client_entry_size(desc));
}

// Removes every client entry for which `drop` holds, each logged when
// `log_each`; the bytes freed.
template <class Pred>
size_t cache_clean_v3_as_client(Pred drop, bool log_each)
{
  size_t bytes_removed = 0;
  if (!hs_cache_v3_client)
    return 0;
  DIGEST256MAP_FOREACH(hs_cache_v3_client, key, hs_cache_client_descriptor_t *, entry) {
    if (!drop(entry))
      continue;
    MAP_DEL_CURRENT(key);
    const size_t entry_size = cache_get_client_entry_size(entry);
    bytes_removed += entry_size;
    rend_cache_decrement_allocation(entry_size);
    if (log_each) {
      char key_b64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(key_b64, reinterpret_cast<const char *>(key));
      log_info(LD_REND, "Removing hidden service v3 descriptor '%s' from client cache",
               safe_str_client(key_b64));
    }
    cache_client_desc_free(entry);
  }
  MAP_FOREACH_END;
  return bytes_removed;
}

// ---- Introduction-point notes ----

void cache_intro_state_free_void(void *state)
{
  zub_free_(state);
}

void cache_client_intro_state_free(hs_cache_client_intro_state_t *cache)
{
  if (!cache)
    return;
  digest256map_free(cache->intro_points, cache_intro_state_free_void);
  zub_free(cache);
}

void cache_client_intro_state_free_void(void *cache)
{
  cache_client_intro_state_free(static_cast<hs_cache_client_intro_state_t *>(cache));
}

hs_cache_intro_state_t *cache_client_intro_state_lookup(const ed25519_public_key_t *service_pk,
                                                        const ed25519_public_key_t *auth_key,
                                                        hs_cache_client_intro_state_t **cache_out)
{
  auto *cache = static_cast<hs_cache_client_intro_state_t *>(
      digest256map_get(hs_cache_client_intro_state, service_pk->pubkey));
  if (cache_out)
    *cache_out = cache;
  if (!cache)
    return nullptr;
  return static_cast<hs_cache_intro_state_t *>(
      digest256map_get(cache->intro_points, auth_key->pubkey));
}

void free_all_maps(void)
{
  if (hs_cache_v3_dir) {
    DIGEST256MAP_FOREACH(hs_cache_v3_dir, key, hs_cache_dir_descriptor_t *, entry) {
      MAP_DEL_CURRENT(key);
      rend_cache_decrement_allocation(cache_get_dir_entry_size(entry));
      cache_dir_desc_free(entry);
    }
    MAP_FOREACH_END;
  }
  digest256map_free(hs_cache_v3_dir, nullptr);
  (void)cache_clean_v3_as_client([](const hs_cache_client_descriptor_t *) { return true; }, false);
  digest256map_free(hs_cache_v3_client, nullptr);
  digest256map_free(hs_cache_client_intro_state, cache_client_intro_state_free_void);
}

}  // namespace

hs_cache_hooks_t *hs_cache_hooks(void)
{
  return &hooks;
}

void hs_cache_hooks_reset(void)
{
  hooks = hs_cache_hooks_t{};
}

// ---- The shared memory counter ----

void rend_cache_increment_allocation(size_t n)
{
  static bool have_overflowed = false;
  if (rend_cache_total_allocation <= SIZE_MAX - n) {
    rend_cache_total_allocation += n;
    return;
  }
  rend_cache_total_allocation = SIZE_MAX;
  if (!have_overflowed) {
    have_overflowed = true;
    log_warn(LD_BUG, "Overflow in rend_cache_increment_allocation");
  }
}

void rend_cache_decrement_allocation(size_t n)
{
  static bool have_underflowed = false;
  if (rend_cache_total_allocation >= n) {
    rend_cache_total_allocation -= n;
    return;
  }
  rend_cache_total_allocation = 0;
  if (!have_underflowed) {
    have_underflowed = true;
    log_warn(LD_BUG, "Underflow in rend_cache_decrement_allocation");
  }
}

size_t rend_cache_get_total_allocation(void)
{
  return rend_cache_total_allocation;
}

size_t hs_cache_get_max_descriptor_size(void)
{
  return size_t(networkstatus_get_param(nullptr, "HSV3MaxDescriptorSize", HS_DESC_MAX_LEN, 1,
                                        INT32_MAX));
}

size_t cache_get_dir_entry_size(const hs_cache_dir_descriptor_t *entry)
{
  return hs_desc_plaintext_obj_size(entry->plaintext_data) + strlen(entry->encoded_desc) +
         sizeof(*entry);
}

size_t cache_get_client_entry_size(const hs_cache_client_descriptor_t *entry)
{
  return hs_desc_obj_size(entry->desc) + strlen(entry->encoded_desc) + sizeof(*entry);
}

// ---- Life ----

void hs_cache_init(void)
{
  zub_require(!hs_cache_v3_dir && !hs_cache_v3_client && !hs_cache_client_intro_state);
  hs_cache_v3_dir = digest256map_new();
  hs_cache_v3_client = digest256map_new();
  hs_cache_client_intro_state = digest256map_new();
}

void hs_cache_free_all(void)
{
  free_all_maps();
}

// ---- As a directory ----

int hs_cache_store_as_dir(const char *desc)
{
  zub_require(desc && hs_cache_v3_dir);
  hs_cache_dir_descriptor_t *dir_desc = cache_dir_desc_new(desc);
  if (!dir_desc)
    return -1;
  if (cache_store_v3_as_dir(dir_desc) < 0) {
    cache_dir_desc_free(dir_desc);
    return -1;
  }
  return 0;
}

int hs_cache_lookup_as_dir(uint32_t version, const char *query, const char **desc_out)
{
  zub_require(query);
  zub_require(version == HS_VERSION_THREE);
  ed25519_public_key_t blinded;
  if (ed25519_public_from_base64(&blinded, query) < 0) {
    log_info(LD_REND, "Unable to decode the v3 HSDir query %s.", safe_str_client(query));
    return -1;
  }
  const hs_cache_dir_descriptor_t *entry = cache_dir_entry_lookup(blinded.pubkey);
  if (!entry)
    return 0;
  if (desc_out)
    *desc_out = entry->encoded_desc;
  return 1;
}

const hs_cache_dir_descriptor_t *cache_dir_entry_lookup(const uint8_t *blinded_key)
{
  if (!hs_cache_v3_dir)
    return nullptr;
  return static_cast<const hs_cache_dir_descriptor_t *>(
      digest256map_get(hs_cache_v3_dir, blinded_key));
}

size_t cache_clean_v3_as_dir(time_t now, time_t global_cutoff)
{
  size_t bytes_removed = 0;
  if (!hs_cache_v3_dir)
    return 0;
  DIGEST256MAP_FOREACH(hs_cache_v3_dir, key, hs_cache_dir_descriptor_t *, entry) {
    const time_t cutoff =
        global_cutoff ? global_cutoff : now - time_t(entry->plaintext_data->lifetime_sec);
    if (entry->created_ts > cutoff)
      continue;
    MAP_DEL_CURRENT(key);
    const size_t entry_size = cache_get_dir_entry_size(entry);
    bytes_removed += entry_size;
    rend_cache_decrement_allocation(entry_size);
    char key_b64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(key_b64, reinterpret_cast<const char *>(key));
    log_info(LD_REND, "Removing v3 descriptor '%s' from HSDir cache", safe_str_client(key_b64));
    cache_dir_desc_free(entry);
  }
  MAP_FOREACH_END;
  return bytes_removed;
}

void hs_cache_clean_as_dir(time_t now)
{
  (void)hooks.rend_cache_clean_v2_descs_as_dir(now - REND_CACHE_MAX_AGE);
  (void)cache_clean_v3_as_dir(now, 0);
}

size_t hs_cache_handle_oom(time_t now, size_t min_remove_bytes)
{
  zub_require(min_remove_bytes != 0);
  // Older descriptors first: the cutoff moves a posting period closer to
  // now each round, down to now itself.
  const time_t step = get_options()->RendPostPeriod;
  if (zub_bug_if(step <= 0))
    return 0;
  size_t bytes_removed = 0;
  for (time_t k = REND_CACHE_MAX_AGE; k >= 0 && bytes_removed < min_remove_bytes; k -= step) {
    const time_t cutoff = now - k;
    bytes_removed += hooks.rend_cache_clean_v2_descs_as_dir(cutoff);
    if (bytes_removed < min_remove_bytes)
      bytes_removed += cache_clean_v3_as_dir(now, cutoff);
  }
  return bytes_removed;
}

// ---- As a client ----

int hs_cache_store_as_client(const char *desc_str, const ed25519_public_key_t *identity_pk)
{
  zub_require(desc_str && identity_pk && hs_cache_v3_client);
  hs_cache_client_descriptor_t *client_desc = cache_client_desc_new(desc_str, identity_pk);
  if (!client_desc)
    return -1;
  // A live descriptor of a later revision is kept; the fetch still counts
  // as a success.
  const hs_cache_client_descriptor_t *live = lookup_v3_desc_as_client(identity_pk);
  if (live && live->desc->plaintext_data.revision_counter >
                  client_desc->desc->plaintext_data.revision_counter) {
    cache_client_desc_free(client_desc);
    return 0;
  }
  auto *old = static_cast<hs_cache_client_descriptor_t *>(
      digest256map_get(hs_cache_v3_client, identity_pk->pubkey));
  if (old) {
    remove_v3_desc_as_client(old);
    cache_client_desc_free(old);
  }
  digest256map_set(hs_cache_v3_client, client_desc->key.pubkey, client_desc);
  rend_cache_increment_allocation(cache_get_client_entry_size(client_desc));
  return 0;
}

const hs_descriptor_t *hs_cache_lookup_as_client(const ed25519_public_key_t *key)
{
  zub_require(key);
  const hs_cache_client_descriptor_t *cached = lookup_v3_desc_as_client(key);
  return cached ? cached->desc : nullptr;
}

const char *hs_cache_lookup_encoded_as_client(const ed25519_public_key_t *key)
{
  zub_require(key);
  const hs_cache_client_descriptor_t *cached = lookup_v3_desc_as_client(key);
  return cached ? cached->encoded_desc : nullptr;
}

const hs_cache_client_descriptor_t *cache_client_entry_lookup(
    const ed25519_public_key_t *identity_pk)
{
  if (!hs_cache_v3_client)
    return nullptr;
  return static_cast<const hs_cache_client_descriptor_t *>(
      digest256map_get(hs_cache_v3_client, identity_pk->pubkey));
}

void hs_cache_clean_as_client(time_t now)
{
  hooks.rend_cache_clean(now, REND_CACHE_TYPE_CLIENT);
  (void)cache_clean_v3_as_client(
      [now](const hs_cache_client_descriptor_t *entry) {
        return cached_client_descriptor_has_expired(now, entry);
      },
      true);
}

void hs_cache_purge_as_client(void)
{
  (void)cache_clean_v3_as_client([](const hs_cache_client_descriptor_t *) { return true; }, false);
  log_info(LD_REND, "Hidden service client descriptor cache purged.");
}

// ---- Introduction-point notes ----

void hs_cache_client_intro_state_note(const ed25519_public_key_t *service_pk,
                                      const ed25519_public_key_t *auth_key,
                                      rend_intro_point_failure_t failure)
{
  zub_require(service_pk && auth_key && hs_cache_client_intro_state);
  hs_cache_client_intro_state_t *cache = nullptr;
  hs_cache_intro_state_t *state = cache_client_intro_state_lookup(service_pk, auth_key, &cache);
  if (!state) {
    if (!cache) {
      cache = zub_new_zero<hs_cache_client_intro_state_t>();
      cache->intro_points = digest256map_new();
      digest256map_set(hs_cache_client_intro_state, service_pk->pubkey, cache);
    }
    state = zub_new_zero<hs_cache_intro_state_t>();
    state->created_ts = approx_time();
    digest256map_set(cache->intro_points, auth_key->pubkey, state);
  }
  switch (failure) {
    case INTRO_POINT_FAILURE_GENERIC:
      state->error = 1;
      break;
    case INTRO_POINT_FAILURE_TIMEOUT:
      state->timed_out = 1;
      break;
    case INTRO_POINT_FAILURE_UNREACHABLE:
      ++state->unreachable_count;
      break;
    default:
      zub_unreachable();
      break;
  }
}

const hs_cache_intro_state_t *hs_cache_client_intro_state_find(
    const ed25519_public_key_t *service_pk, const ed25519_public_key_t *auth_key)
{
  zub_require(service_pk && auth_key);
  if (!hs_cache_client_intro_state)
    return nullptr;
  return cache_client_intro_state_lookup(service_pk, auth_key, nullptr);
}

void hs_cache_client_intro_state_clean(time_t now)
{
  if (!hs_cache_client_intro_state)
    return;
  const time_t cutoff = now - HS_CACHE_CLIENT_INTRO_STATE_MAX_AGE;
  DIGEST256MAP_FOREACH(hs_cache_client_intro_state, service_key, hs_cache_client_intro_state_t *,
                       cache) {
    DIGEST256MAP_FOREACH(cache->intro_points, auth_key, hs_cache_intro_state_t *, state) {
      if (state->created_ts <= cutoff) {
        MAP_DEL_CURRENT(auth_key);
        zub_free(state);
      }
    }
    MAP_FOREACH_END;
    if (digest256map_isempty(cache->intro_points)) {
      MAP_DEL_CURRENT(service_key);
      cache_client_intro_state_free(cache);
    }
  }
  MAP_FOREACH_END;
}

void hs_cache_client_intro_state_purge(void)
{
  if (!hs_cache_client_intro_state)
    return;
  digest256map_free(hs_cache_client_intro_state, cache_client_intro_state_free_void);
  hs_cache_client_intro_state = digest256map_new();
  log_info(LD_REND, "Hidden service client introduction point state cache purged.");
}
