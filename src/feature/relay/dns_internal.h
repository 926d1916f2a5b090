#pragma once
// The exit resolver's cache records, for the resolver and its tests.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "lib/container/ht.h"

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
