#pragma once
// The onion-service descriptor caches: the descriptors a directory holds
// for services and serves to clients, those a client fetched and decoded,
// and the client's notes of introduction points that failed. Their memory
// is counted with the previous generation's caches in one counter, which
// memory pressure reads and relieves. Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct ed25519_public_key_t;
struct hs_descriptor_t;

// Largest descriptor accepted or made, unless the consensus says otherwise
// ("HSV3MaxDescriptorSize").
#define HS_DESC_MAX_LEN 50000

// How an introduction point failed, in both generations.
enum rend_intro_point_failure_t : unsigned {
  INTRO_POINT_FAILURE_GENERIC = 0,
  INTRO_POINT_FAILURE_TIMEOUT = 1,
  INTRO_POINT_FAILURE_UNREACHABLE = 2,
};

// The previous generation's tables that its cleaner takes.
enum rend_cache_type_t : int {
  REND_CACHE_TYPE_CLIENT = 1,
  REND_CACHE_TYPE_SERVICE = 2,
};

// What the client remembers of one introduction point's failures, for
// 120 seconds from the first.
struct hs_cache_intro_state_t {
  time_t created_ts;
  unsigned int error : 1;
  unsigned int timed_out : 1;
  uint32_t unreachable_count;
};

// ---- The shared memory counter ----

// Adds to the memory held; saturates (warning once).
void rend_cache_increment_allocation(size_t n);
// Takes from it; stops at 0 (warning once).
void rend_cache_decrement_allocation(size_t n);
// The memory held by the descriptor caches of both generations.
size_t rend_cache_get_total_allocation(void);

// The largest descriptor text, in bytes, from the consensus.
size_t hs_cache_get_max_descriptor_size(void);

// ---- Life ----

// Creates the caches; once per process run (a second call is fatal).
void hs_cache_init(void);
// Frees every cache and entry; safe before hs_cache_init.
void hs_cache_free_all(void);

// ---- As a directory ----

// Keeps an uploaded descriptor whose outer layer decodes and whose
// revision counter is above the one held. 0 stored, -1 refused.
int hs_cache_store_as_dir(const char *desc);
// The descriptor stored under the base64 blinded key `query`: 1 with
// *desc_out (when given) the text the cache keeps owning, 0 when none is
// held, -1 for a query that is no key. Only version 3 exists.
int hs_cache_lookup_as_dir(uint32_t version, const char *query, const char **desc_out);
// Drops descriptors past their lifetime (and old ones of the previous
// generation).
void hs_cache_clean_as_dir(time_t now);
// Drops directory descriptors of both generations, oldest first, until at
// least `min_remove_bytes` (> 0) are freed or none is left; the bytes freed.
size_t hs_cache_handle_oom(time_t now, size_t min_remove_bytes);

// ---- As a client ----

// Keeps a fetched descriptor of the service with `identity_pk`, decoded
// for the current time period; a held one with a higher revision counter
// stays. 0 when stored or kept, -1 when refused.
int hs_cache_store_as_client(const char *desc_str, const ed25519_public_key_t *identity_pk);
// The service's descriptor while the live consensus is from the period it
// was stored in; the cache keeps owning it. Null otherwise.
const hs_descriptor_t *hs_cache_lookup_as_client(const ed25519_public_key_t *key);
const char *hs_cache_lookup_encoded_as_client(const ed25519_public_key_t *key);
// Drops the descriptors no live consensus makes current (and old ones of
// the previous generation).
void hs_cache_clean_as_client(time_t now);
// Drops every client descriptor.
void hs_cache_purge_as_client(void);

// Notes a failure of the introduction point with `auth_key` of the
// service with `service_pk`.
void hs_cache_client_intro_state_note(const ed25519_public_key_t *service_pk,
                                      const ed25519_public_key_t *auth_key,
                                      rend_intro_point_failure_t failure);
// What is noted of that point, or null; owned by the cache.
const hs_cache_intro_state_t *hs_cache_client_intro_state_find(
    const ed25519_public_key_t *service_pk, const ed25519_public_key_t *auth_key);
// Forgets notes 120 seconds after each point's first failure.
void hs_cache_client_intro_state_clean(time_t now);
// Forgets every note.
void hs_cache_client_intro_state_purge(void);

// What the caches ask of the previous generation's (feature/rend), and a
// test seam for the wall clock that stamps directory entries.
struct hs_cache_hooks_t {
  zub_hook<size_t(time_t cutoff)> rend_cache_clean_v2_descs_as_dir;
  zub_hook<void(time_t now, rend_cache_type_t cache_type)> rend_cache_clean;
  zub_hook<time_t()> wallclock_now;
};
hs_cache_hooks_t *hs_cache_hooks(void);
void hs_cache_hooks_reset(void);
