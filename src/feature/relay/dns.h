#pragma once
// What the connection layer calls of the exit-side resolver.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct edge_connection_t;

// Every TTL given to a client is one of two values, so that it tells
// little about when the exit last looked the name up: 300 below 300
// seconds, else 3600.
inline uint32_t dns_clip_ttl(uint32_t ttl)
{
  return ttl < 300 ? 300 : 3600;
}

// Checks that an exit stream is not waiting for a resolution.
void assert_connection_edge_not_dns_pending(const edge_connection_t *conn);

// Takes an exit stream that is closing off the streams waiting for its
// name to resolve.
void connection_dns_remove(edge_connection_t *conn);

// Initialises the exit resolver; -1 when a relay's nameservers cannot be
// configured (has_dns_init_failed then reports it).
int dns_init(void);
int has_dns_init_failed(void);
// Re-reads the resolver's configuration after new options. Nothing to do
// until the exit resolver is configured from them.
void dns_reset(void);
// Clears the results of the DNS hijacking checks.
void dns_reset_correctness_checks(void);
// Frees the resolver's cache.
void dns_free_all(void);
// The memory of the resolver's cache.
size_t dns_cache_total_allocation(void);
// Drops cached answers, those expiring soonest first, until at least
// `min_remove_bytes` are freed or the cache is empty; the bytes freed.
size_t dns_cache_handle_oom(time_t now, size_t min_remove_bytes);
