#pragma once
// The exit resolver's cache records, for the resolver and its tests.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "lib/container/ht.h"

struct evdns_base;
struct zub_addr_t;

struct edge_connection_t;

#define MAX_ADDRESSLEN 256

#define CACHED_RESOLVE_MAGIC 0x1234F00Du

#define CACHE_STATE_RESOLVING 0
#define CACHE_STATE_DONE 1
#define CACHE_STATE_HOLDING 2

#define RES_STATUS_INFLIGHT 1
#define RES_STATUS_DONE_OK 2
#define RES_STATUS_DONE_ERR 3

// Lookup kinds, as libevent names them, kept in the first byte of each
// request's callback argument.
#define DNS_KIND_IPV4 1
#define DNS_KIND_PTR 2
#define DNS_KIND_IPV6 3

struct pending_connection_t {
  edge_connection_t *conn;  // not owned
  pending_connection_t *next;
};

struct cached_resolve_t {
  HT_ENTRY(cached_resolve_t) node;
  uint32_t magic;
  char address[MAX_ADDRESSLEN];  // lower case
  union {
    uint32_t addr_ipv4;  // host order
    int err_ipv4;
  } result_ipv4;
  union {
    struct in6_addr addr_ipv6;
    int err_ipv6;
  } result_ipv6;
  union {
    char *hostname;  // owned
    int err_hostname;
  } result_ptr;
  unsigned res_status_ipv4 : 2;
  unsigned res_status_ipv6 : 2;
  unsigned res_status_hostname : 2;
  uint8_t state;
  time_t expire;  // 0 while not in the expiry queue
  uint32_t ttl_ipv4;
  uint32_t ttl_ipv6;
  uint32_t ttl_hostname;
  pending_connection_t *pending_connections;
  int minheap_idx;
};

// Looks up the entry whose address equals the query's.
cached_resolve_t *dns_get_cache_entry(cached_resolve_t *query);
// Inserts an entry into the map (the expiry queue is not touched).
void dns_insert_cache_entry(cached_resolve_t *new_entry);
// How many entries wait in the expiry queue, freed or not yet.
int dns_expiry_queue_length(void);
// 1 when libevent would count the error as worth a retry later.
int evdns_err_is_transient(int err);
// The answer choice for one stream: 1, -1 (permanent) or -2 (transient);
// a reverse lookup's name goes to *hostname_out (owned by the caller).
int set_exitconn_info_from_resolve(edge_connection_t *exitconn, const cached_resolve_t *resolve,
                                   char **hostname_out);
// The resolver's answer handler, as libevent calls it.
void evdns_callback(int result, char type, int count, int ttl, void *addresses, void *arg);
// Drops every entry whose time has come.
void purge_expired_resolves(time_t now);

// The resolver's libevent instance, or null before it is set up.
evdns_base *dns_get_evdns_base(void);
// The lookups launched through evdns_callback and not yet answered.
size_t dns_n_lookups_in_flight(void);
// Launches one lookup of a kind above for `address` (of `ptr_address` for
// a reverse one), answered through evdns_callback: 0, or -1 when libevent
// refused it.
int launch_one_resolve(const char *address, uint8_t query_type, const zub_addr_t *ptr_address);

// ---- Nameserver health (dns_health.cc)

// 1 when the address text was found to be a nameserver's answer for names
// that do not exist.
int answer_is_wildcarded(const char *ip);
// 1 when `name` is one of ServerDNSTestAddresses, ignoring case.
int dns_is_test_address(const char *name);
// The IPv6 health counts: a lookup launched, one timed out.
void dns_note_ipv6_request(void);
void dns_note_ipv6_timeout(void);
// The answers to the random names, as libevent calls back with them.
void evdns_wildcard_check_callback(int result, char type, int count, int ttl, void *addresses,
                                   void *arg);
// The test-name lookups, the 30-second timer's work.
void launch_test_addresses(void);
// Whether the timer of the test-name lookups is waiting to run, and the
// random lookups answered so far.
int dns_test_address_launch_is_pending(void);
int dns_n_wildcard_requests(void);
// Frees the lookups still out and the timer, at shutdown.
void dns_health_free_all(void);
