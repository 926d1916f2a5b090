#pragma once
// The previous generation's descriptor caches: descriptors a client
// fetched, those this process built for its own services, those uploaded
// to this relay as a directory, and the introduction points a client saw
// fail. Every entry is charged to the onion-service memory counter. Main
// thread only.

#include <cstddef>
#include <ctime>

#include "feature/hs/hs_cache.h"

struct rend_data_t;
struct rend_service_descriptor_t;

// Descriptors are acceptable from three days before now to a day after.
#define REND_CACHE_MAX_AGE (2 * 24 * 60 * 60 + 24 * 60 * 60)
#define REND_CACHE_MAX_SKEW (24 * 60 * 60)
// How long a client remembers a failed introduction point.
#define REND_CACHE_FAILURE_MAX_AGE (5 * 60)

struct rend_cache_entry_t {
  size_t len;
  time_t last_served;
  char *desc;
  rend_service_descriptor_t *parsed;
};

struct rend_cache_failure_intro_t {
  time_t created_ts;
  rend_intro_point_failure_t failure_type;
};

void rend_cache_init(void);
void rend_cache_free_all(void);
// Drops client (or local-service) descriptors more than three days old.
void rend_cache_clean(time_t now, rend_cache_type_t cache_type);
// Drops directory descriptors published before `cutoff`; the bytes freed.
size_t rend_cache_clean_v2_descs_as_dir(time_t cutoff);
// Forgets introduction-point failures older than five minutes.
void rend_cache_failure_clean(time_t now);
// Empties the client cache, and the failure table.
void rend_cache_purge(void);
void rend_cache_failure_purge(void);
// Forgets the failures of the service of `desc`.
void rend_cache_failure_remove(rend_service_descriptor_t *desc);
// Notes that the introduction point `identity` (20 bytes) of `service_id`
// failed.
void rend_cache_intro_failure_note(rend_intro_point_failure_t failure, const uint8_t *identity,
                                   const char *service_id);
// The failure noted for that point, or null; owned by the table.
const rend_cache_failure_intro_t *rend_cache_failure_intro_lookup(const uint8_t *identity,
                                                                  const char *service_id);

// The client cache's entry for the service ID `query` (version -1: any)
// in *entry_out: 0; -2 when none is cached (or for version 0); -22 for an
// ID that is not a service ID.
int rend_cache_lookup_entry(const char *query, int version, rend_cache_entry_t **entry_out);
// The local-service entry of `query`: 0; -2 absent; -22 bad ID.
int rend_cache_lookup_v2_desc_as_service(const char *query, rend_cache_entry_t **entry_out);
// The stored descriptor of the 32-character base32 id `query` in *desc: 1,
// 0 when absent, -1 for an id that does not decode.
int rend_cache_lookup_v2_desc_as_dir(const char *query, const char **desc);

// Stores the descriptors of an upload to this directory: 0 when the first
// one parses, -1 otherwise.
int rend_cache_store_v2_desc_as_dir(const char *desc);
// Stores one descriptor this process built: 0, or -1 when it does not
// parse.
int rend_cache_store_v2_desc_as_service(const char *desc);
// Keeps `desc`, fetched under the descriptor id `desc_id_base32` for the
// query `rend_query`; *entry (when given) names the cached entry. 0 when it
// is cached (new or already held), -1 when refused.
int rend_cache_store_v2_desc_as_client(const char *desc, const char *desc_id_base32,
                                       const rend_data_t *rend_query, rend_cache_entry_t **entry);
