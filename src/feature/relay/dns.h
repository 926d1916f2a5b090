#pragma once
// The exit-side resolver: it looks up the names that exit streams ask for
// through the system's nameservers, keeps the answers for their (clipped)
// TTL, lets several streams wait on one lookup, and answers RESOLVE
// requests with RESOLVED cells.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct edge_connection_t;

// Every TTL given to a client is one of two values, so that it tells
// little about when the exit last looked the name up: 300 below 300
// seconds, else 3600.
inline uint32_t dns_clip_ttl(uint32_t ttl)
{
  return ttl < 300 ? 300 : 3600;
}

// What the resolver asks of the exit streams: connecting a stream whose
// address the lookup has just produced.
struct dns_hooks_t {
  zub_hook<void(edge_connection_t *exitconn)> connection_exit_connect;
};
dns_hooks_t *dns_hooks(void);
void dns_hooks_reset(void);

// Checks that an exit stream is not waiting for a resolution.
void assert_connection_edge_not_dns_pending(const edge_connection_t *conn);
// Checks every waiting stream: no socket, not registered.
void assert_all_pending_dns_resolves_ok(void);

// Takes an exit stream that is closing off the streams waiting for its
// name to resolve.
void connection_dns_remove(edge_connection_t *conn);

// Sets up the cache and, on a relay, the nameservers (forced re-read);
// -1 when they cannot be configured (has_dns_init_failed then says so).
int dns_init(void);
int has_dns_init_failed(void);
// After new options: re-reads a changed resolver configuration on a relay,
// else leaves the resolver idle without nameservers. 0 or -1.
int dns_reset(void);
// Clears the results of the nameserver health checks.
void dns_reset_correctness_checks(void);
// 1 when the nameservers were found to answer every name wrongly.
int dns_seems_to_be_broken(void);
// 1 once more than half of our IPv6 lookups (and more than ten) timed out.
int dns_seems_to_be_broken_for_ipv6(void);
// Frees the resolver (failing its requests) and the cache.
void dns_free_all(void);

// Starts or answers the lookup of an exit stream's destination, whose
// on_circuit is its relay-side circuit: 1 the address is known (a RESOLVE
// request has been answered), 0 the stream waits, -1 permanent failure,
// -2 transient failure (on failure the stream has been answered and, unless
// marked, freed).
int dns_resolve(edge_connection_t *exitconn);
// Fails every stream waiting on `address` and retires its entry.
void dns_cancel_pending_resolve(const char *address);

// RESOLVED cells: answer_type 255 (every address of `resolved`, or the
// permanent error without one), RESOLVED_TYPE_ERROR or _ERROR_TRANSIENT.
struct cached_resolve_t;
void send_resolved_cell(edge_connection_t *conn, uint8_t answer_type,
                        const cached_resolve_t *resolved);
void send_resolved_hostname_cell(edge_connection_t *conn, const char *hostname);

// The memory of the resolver's cache, estimated in constant time.
size_t dns_cache_total_allocation(void);
// Logs the cache's entry count and size at `severity`.
void dump_dns_mem_usage(int severity);
// Drops cached answers, those expiring soonest first, until at least
// `min_remove_bytes` are freed or the cache is empty; the bytes freed.
size_t dns_cache_handle_oom(time_t now, size_t min_remove_bytes);
