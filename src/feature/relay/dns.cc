/*
 * Resolves host names for exit streams through libevent's evdns and caches the answers, failures
 * included. dns_resolve settles a stream at once from an address literal or a HOLDING entry, or
 * hangs it on a RESOLVING entry. evdns_callback later passes the result to dns_found_answer, which
 * serves the waiting streams once no lookup kind is in flight and puts a HOLDING copy in the
 * entry's place. Entries are found by name in cache_root and expire through a heap; a DONE entry
 * has left the map but stays in the heap until it is purged. All of this state is global and
 * unlocked.
 */
#include "feature/relay/dns.h"

#include <bsd/string.h>
#include <event2/dns.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "app/config/config.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/client/addressmap.h"
#include "feature/relay/dns_health.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/arch/bytes.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// inform_pending_connections starts exit connections through this table, so a replaced hook sees
// each stream whose name has just been resolved.
dns_hooks_t the_hooks;

// A resolving entry gives up this long after its launch.
constexpr time_t RESOLVE_MAX_TIMEOUT = 300;
// What an address literal is said to live for.
constexpr uint32_t LITERAL_TTL = 1800;
const char ERROR_TEXT[] = "Error resolving hostname";

// Neither the hash nor the comparison folds case, which is why dns_resolve_impl lower-cases a name
// before it looks it up. Both read only `address`, so a search key needs no other field.
uint64_t cached_resolve_hash(const cached_resolve_t *a)
{
  return siphash24g(a->address, strlen(a->address));
}
bool cached_resolves_eq(const cached_resolve_t *a, const cached_resolve_t *b)
{
  return !strncmp(a->address, b->address, sizeof(a->address));
}
struct cache_map_t
    : ht_head<cached_resolve_t, &cached_resolve_t::node, cached_resolve_hash, cached_resolves_eq> {
};

cache_map_t cache_root;
// Min-heap ordered by expire, created by the first set_expiry. For a DONE entry it is the only
// container left, so purging the heap is what frees such an entry.
smartlist_t *cached_resolve_pqueue = nullptr;
evdns_base *the_evdns_base = nullptr;
int nameservers_configured = 0;
// Remembers that the last attempt failed, so that the descriptor is marked dirty once when the
// resolvers fail and once when they return, not on each repeated failure.
int nameserver_config_failed = 0;
// The callback arguments of the lookups libevent still holds: at shutdown
// its failure callbacks would only run on a later loop turn, so the
// arguments are freed here instead.
std::unordered_set<char *> outstanding_args;
// Name and modification time of the last file that was parsed successfully; configure_nameservers
// compares both to skip an unchanged file.
char *resolv_conf_fname = nullptr;
time_t resolv_conf_mtime = 0;

// Compares instead of subtracting, because the difference of two time_t values may not fit in an
// int.
int compare_cached_resolves_by_expiry_(const void *a_, const void *b_)
{
  const auto *a = static_cast<const cached_resolve_t *>(a_);
  const auto *b = static_cast<const cached_resolve_t *>(b_);
  return a->expire < b->expire ? -1 : a->expire > b->expire ? 1 : 0;
}

// Where the heap stores an entry's position inside the entry itself. Each add and pop on this heap
// has to pass the same offset.
constexpr ptrdiff_t HEAP_IDX = offsetof(cached_resolve_t, minheap_idx);

// The rule to keep when changing states: only a RESOLVING entry may have streams waiting on it, so
// the list must be emptied before the state moves on.
void assert_resolve_ok(const cached_resolve_t *resolve)
{
  zub_require(resolve);
  zub_require(resolve->magic == CACHED_RESOLVE_MAGIC);
  zub_require(strlen(resolve->address) < MAX_ADDRESSLEN);
  zub_require(resolve->state <= CACHE_STATE_HOLDING);
  if (resolve->state != CACHE_STATE_RESOLVING)
    zub_require(!resolve->pending_connections);
}

void set_expiry(cached_resolve_t *resolve, time_t expires)
{
  // An entry is queued once, with expire still 0. Changing expire while the entry sits in the heap
  // would break the heap order, so a new lifetime needs a new entry, as in
  // make_pending_resolve_cached.
  zub_require(resolve->expire == 0);
  if (!cached_resolve_pqueue)
    cached_resolve_pqueue = smartlist_new();
  resolve->expire = expires;
  smartlist_pqueue_add(cached_resolve_pqueue, compare_cached_resolves_by_expiry_, HEAP_IDX,
                       resolve);
}

// Frees the waiting records but not the streams they point to. The entry must already be out of
// the map and no longer reachable through the heap.
void free_cached_resolve_(cached_resolve_t *r)
{
  if (!r)
    return;
  while (pending_connection_t *pend = r->pending_connections) {
    r->pending_connections = pend->next;
    zub_free(pend);
  }
  // Only DONE_OK says that a host name was stored; after a failure result_ptr holds an error code
  // instead, which must not be freed.
  if (r->res_status_hostname == RES_STATUS_DONE_OK)
    zub_free(r->result_ptr.hostname);
  r->magic = 0xFF00FF00u;
  zub_free(r);
}

// The new entry is in neither the map nor the heap. The zero fill leaves expire at 0, as
// set_expiry demands, and the lookup kinds marked as not asked.
cached_resolve_t *cached_resolve_new(const char *address)
{
  auto *r = static_cast<cached_resolve_t *>(zub_malloc_zero(sizeof(cached_resolve_t)));
  r->magic = CACHED_RESOLVE_MAGIC;
  r->state = CACHE_STATE_RESOLVING;
  r->minheap_idx = -1;
  strlcpy(r->address, address, sizeof(r->address));
  return r;
}

// The removal from the map must find this very entry; anything else means
// the map and the queue disagree.
void remove_from_map_or_die(cached_resolve_t *resolve, const char *what)
{
  cached_resolve_t *removed = HT_REMOVE(&cache_root, resolve);
  if (removed != resolve) {
    log_err(LD_BUG,
            "The %s resolve we purged didn't match any in the cache. Tried to purge %s (%p); "
            "instead got %s (%p).",
            what, resolve->address, static_cast<void *>(resolve),
            removed ? removed->address : "NULL", static_cast<void *>(removed));
  }
  zub_require(removed == resolve);
}

// Detaches a finished exit stream from its circuit and frees it.
void detach_and_free(edge_connection_t *conn)
{
  if (circuit_t *circ = circuit_get_by_edge_conn(conn))
    circuit_detach_stream(circ, conn);
  connection_free_(&conn->base_);
}

int resolve_purpose(const edge_connection_t *conn)
{
  return conn->base_.purpose == EXIT_PURPOSE_RESOLVE;
}

void configure_failed(void)
{
  nameservers_configured = 0;
  if (!nameserver_config_failed) {
    nameserver_config_failed = 1;
    mark_my_descriptor_dirty("dns resolvers failed");
  }
}

void dns_randfn_(char *b, size_t n)
{
  crypto_rand(b, n);
}

// Returns 0 when the nameservers are in place and -1 otherwise. With `force` the file is read
// again even if its name and modification time are those of the last successful parse.
int configure_nameservers(int force)
{
  const or_options_t *options = get_options();
  if (!the_evdns_base) {
    the_evdns_base = evdns_base_new(zub_libevent_get_base(), 0);
    if (!the_evdns_base) {
      log_err(LD_BUG, "Couldn't create an evdns_base");
      return -1;
    }
  }
  evdns_set_log_fn(evdns_log_cb);

  const char *conf_fname = options->ServerDNSResolvConfFile;
  if (!conf_fname)
    conf_fname = "/etc/resolv.conf";
  log_debug(LD_FS, "stat()ing %s", conf_fname);
  struct stat st;
  if (stat(conf_fname, &st)) {
    log_warn(LD_EXIT, "Unable to stat resolver configuration in '%s': %s", conf_fname,
             strerror(errno));
    configure_failed();
    return -1;
  }
  if (!force && resolv_conf_fname && !strcmp(conf_fname, resolv_conf_fname) &&
      st.st_mtime == resolv_conf_mtime) {
    log_info(LD_EXIT, "No change to '%s'", conf_fname);
    return 0;
  }
  // Parsing adds to what the base already holds, so the old servers and search domains have to go
  // first. Suending keeps unfinished requests for the new servers until the resume below.
  if (nameservers_configured) {
    evdns_base_search_clear(the_evdns_base);
    evdns_base_clear_nameservers_and_suspend(the_evdns_base);
  }
  log_info(LD_EXIT, "Parsing resolver configuration in '%s'", conf_fname);
  // Without nameservers in the file libevent would otherwise query
  // 127.0.0.1:53; that is a failure here.
  if (int r = evdns_base_resolv_conf_parse(the_evdns_base,
                                           DNS_OPTIONS_ALL | DNS_OPTION_NAMESERVERS_NO_DEFAULT,
                                           conf_fname)) {
    log_warn(LD_EXIT, "Unable to parse '%s', or no nameservers in '%s' (%d)", conf_fname,
             conf_fname, r);
    configure_failed();
    return -1;
  }
  if (evdns_base_count_nameservers(the_evdns_base) == 0) {
    log_warn(LD_EXIT, "Unable to find any nameservers in '%s'.", conf_fname);
    configure_failed();
    return -1;
  }
  // Recorded only after a successful parse, so a changed file that could not be used is tried
  // again on the next call even if nobody has touched it since.
  zub_free(resolv_conf_fname);
  resolv_conf_fname = zub_strdup(conf_fname);
  resolv_conf_mtime = st.st_mtime;
  // A failed attempt may have cleared and suspended the resolver without
  // leaving it configured: resume whatever was held back either way.
  evdns_base_resume(the_evdns_base);

  // libevent takes a nameserver for down after this many timeouts in a row. With a single server
  // there is no other to turn to, so the limit is set practically out of reach; with two or more
  // it is 10.
  evdns_base_set_option(the_evdns_base, "max-timeouts:",
                        evdns_base_count_nameservers(the_evdns_base) == 1 ? "1000000" : "10");
  evdns_base_set_option(the_evdns_base, "max-inflight:", "8192");
  // Five seconds a try and three tries give up on a silent server after roughly 15 seconds, far
  // below the 300 seconds of RESOLVE_MAX_TIMEOUT, so the purge is normally only a backstop.
  evdns_base_set_option(the_evdns_base, "timeout:", "5");
  evdns_base_set_option(the_evdns_base, "attempts:", "3");
  evdns_base_set_option(the_evdns_base, "randomize-case:",
                        options->ServerDNSRandomizeCase ? "1" : "0");
  dns_servers_relaunch_checks();

  nameservers_configured = 1;
  if (nameserver_config_failed) {
    nameserver_config_failed = 0;
    mark_my_descriptor_dirty("dns resolvers back");
  }
  return 0;
}

// Starts the lookups of a new entry. 0, or -1 when none could start.
int launch_resolve(cached_resolve_t *resolve)
{
  // On -1 the entry is already in the map with its stream attached; dns_resolve clears both away
  // through dns_cancel_pending_resolve.
  if (net_is_disabled())
    return -1;
  if (!nameservers_configured) {
    log_warn(LD_EXIT, "(Harmless.) Nameservers not configured, but resolve launched.  "
                      "Configuring.");
    if (configure_nameservers(1) < 0)
      return -1;
  }
  const or_options_t *options = get_options();
  zub_addr_t a;
  // 0 means an ordinary name and leads to forward lookups, 1 a reverse name whose address is now
  // in `a`. A negative result for a malformed name falls through to the log line and -1.
  int r = zub_addr_parse_PTR_name(&a, resolve->address, AF_UNSPEC, 0);
  if (r == 0) {
    log_info(LD_EXIT, "Launching eventdns request for %s", escaped_safe_str(resolve->address));
    // Both kinds are marked before either lookup starts. Were IPv6 marked only after the IPv4
    // launch, an IPv4 answer arriving first would look like the complete set and the entry would
    // be closed without IPv6.
    resolve->res_status_ipv4 = RES_STATUS_INFLIGHT;
    if (options->IPv6Exit)
      resolve->res_status_ipv6 = RES_STATUS_INFLIGHT;
    if (launch_one_resolve(resolve->address, DNS_KIND_IPV4, nullptr) < 0) {
      resolve->res_status_ipv4 = 0;
      r = -1;
    }
    // One failed launch fails the whole entry. If IPv4 is already under way by then, its answer
    // later reaches dns_found_answer, which ignores answers for names without an entry.
    if (r == 0 && options->IPv6Exit) {
      if (launch_one_resolve(resolve->address, DNS_KIND_IPV6, nullptr) < 0) {
        resolve->res_status_ipv6 = 0;
        r = -1;
      }
    }
  } else if (r == 1) {
    log_info(LD_EXIT, "Launching eventdns reverse request for %s",
             escaped_safe_str(resolve->address));
    resolve->res_status_hostname = RES_STATUS_INFLIGHT;
    r = launch_one_resolve(resolve->address, DNS_KIND_PTR, &a);
    if (r < 0)
      resolve->res_status_hostname = 0;
  }
  if (r < 0)
    log_fn(get_protocol_warning_severity_level(), LD_EXIT, "eventdns rejected address %s.",
           escaped_safe_str(resolve->address));
  return r < 0 ? -1 : 0;
}

// The lookup step: 1 the answer is known now, 0 the stream waits, -1 or -2
// failure. *resolve_out is the cached entry that answered, if one did.
int dns_resolve_impl(edge_connection_t *exitconn, int is_resolve, or_circuit_t *oncirc,
                     char **hostname_out, int *made_connection_pending_out,
                     cached_resolve_t **resolve_out)
{
  zub_require(!SOCKET_OK(exitconn->base_.s));
  zub_require(oncirc);
  *made_connection_pending_out = 0;

  zub_addr_t addr;
  if (zub_addr_parse(&addr, exitconn->base_.address) >= 0) {
    zub_addr_copy(&exitconn->base_.addr, &addr);
    exitconn->address_ttl = LITERAL_TTL;
    return 1;
  }
  // Literals have returned already, so this stops only names: with a policy that rejects
  // everything, no lookup could lead to a connection.
  if (router_my_exit_policy_is_reject_star())
    return -1;
  if (address_is_invalid_destination(exitconn->base_.address, 0)) {
    log_fn(get_protocol_warning_severity_level(), LD_EXIT,
           "Rejecting invalid destination address %s", escaped_safe_str(exitconn->base_.address));
    return -1;
  }

  const time_t now = approx_time();
  // Done before the search below, so that an entry found there has not passed its expiry.
  purge_expired_resolves(now);
  // The key and the lookup both use at most the first 255 characters.
  if (strlen(exitconn->base_.address) >= MAX_ADDRESSLEN)
    exitconn->base_.address[MAX_ADDRESSLEN - 1] = '\0';
  // The stream keeps this normalised name while it waits. connection_dns_remove searches by it
  // again, so it must not change until the answer has arrived.
  zub_strlower(exitconn->base_.address);

  const int r = zub_addr_parse_PTR_name(&addr, exitconn->base_.address, AF_UNSPEC, 0);
  if (r != 0) {
    if (r < 0) {
      log_info(LD_EXIT, "Bad .in-addr.arpa address \"%s\"; sending error.",
               escaped_safe_str(exitconn->base_.address));
      return -1;
    }
    if (zub_addr_is_internal(&addr, 0))
      return -1;
    // A reverse name yields a host name and no address to connect to, so it is accepted from
    // resolve requests only.
    if (!is_resolve) {
      log_info(LD_EXIT, "Attempt to connect to a .in-addr.arpa address \"%s\"; sending error.",
               escaped_safe_str(exitconn->base_.address));
      return -1;
    }
    // set_exitconn_info_from_resolve reads this flag to choose between the host name and the
    // addresses, so it is set on both branches.
    exitconn->is_reverse_dns_lookup = 1;
  } else {
    exitconn->is_reverse_dns_lookup = 0;
  }

  cached_resolve_t search;
  strlcpy(search.address, exitconn->base_.address, sizeof(search.address));
  if (cached_resolve_t *resolve = HT_FIND(&cache_root, &search)) {
    assert_resolve_ok(resolve);
    switch (resolve->state) {
      case CACHE_STATE_RESOLVING: {
        auto *pend =
            static_cast<pending_connection_t *>(zub_malloc_zero(sizeof(pending_connection_t)));
        // Joins the lookup already under way instead of starting another. Records are pushed at
        // the front, so the stream that came last is answered first.
        pend->conn = exitconn;
        pend->next = resolve->pending_connections;
        resolve->pending_connections = pend;
        *made_connection_pending_out = 1;
        log_debug(LD_EXIT, "Connection (fd %d) waiting for pending DNS resolve of %s",
                  int(exitconn->base_.s), escaped_safe_str(exitconn->base_.address));
        return 0;
      }
      case CACHE_STATE_HOLDING:
        log_debug(LD_EXIT, "Connection (fd %d) found cached answer for %s",
                  int(exitconn->base_.s), escaped_safe_str(resolve->address));
        *resolve_out = resolve;
        // Failures are cached too: a held error gives -1 or -2 here, and the name is not asked
        // again until the entry expires.
        return set_exitconn_info_from_resolve(exitconn, resolve, hostname_out);
      default:
        log_err(LD_BUG, "Found a 'DONE' dns resolve still in the cache.");
        zub_unreachable_once();
        zub_require(resolve->state != CACHE_STATE_DONE);
        return -1;
    }
  }

  cached_resolve_t *resolve = cached_resolve_new(exitconn->base_.address);
  auto *pend = static_cast<pending_connection_t *>(zub_malloc_zero(sizeof(pending_connection_t)));
  pend->conn = exitconn;
  // The stream is attached and the entry inserted before the launch. If the launch fails,
  // dns_cancel_pending_resolve can then find the entry and release the stream, and
  // made_connection_pending_out tells dns_resolve not to free it a second time.
  resolve->pending_connections = pend;
  *made_connection_pending_out = 1;
  HT_INSERT(&cache_root, resolve);
  set_expiry(resolve, now + RESOLVE_MAX_TIMEOUT);
  log_debug(LD_EXIT, "Launching %s.", escaped_safe_str(exitconn->base_.address));
  return launch_resolve(resolve);
}

// Replaces a finished entry with a HOLDING copy. The original cannot be reused, since it sits in
// the heap under its launch expiry; it turns DONE, leaves the map and is freed when the purge
// reaches it. The waiting streams must have been served before.
void make_pending_resolve_cached(cached_resolve_t *resolve)
{
  cached_resolve_t *removed = HT_REMOVE(&cache_root, resolve);
  if (removed != resolve) {
    log_err(LD_BUG,
            "The pending resolve we found wasn't removable from the cache. Tried to purge %s "
            "(%p); instead got %s (%p).",
            resolve->address, static_cast<void *>(resolve), removed ? removed->address : "NULL",
            static_cast<void *>(removed));
  }
  assert_resolve_ok(resolve);
  resolve->state = CACHE_STATE_DONE;

  auto *held = static_cast<cached_resolve_t *>(zub_malloc(sizeof(cached_resolve_t)));
  memcpy(held, resolve, sizeof(cached_resolve_t));
  // The raw copy also took over the original's map link, waiting list, heap position and expiry.
  // Those describe the original's places, and set_expiry insists on 0, so all are reset before the
  // copy is inserted.
  held->node = {};
  held->pending_connections = nullptr;
  held->minheap_idx = -1;
  held->expire = 0;
  held->state = CACHE_STATE_HOLDING;
  // Both entries free their host name, so the copy needs a string of its own.
  if (held->res_status_hostname == RES_STATUS_DONE_OK)
    held->result_ptr.hostname = zub_strdup(resolve->result_ptr.hostname);

  // The entry lives as long as its shortest answer: an IPv4 TTL of 300 and an IPv6 TTL of 60 give
  // 60, which dns_clip_ttl then adjusts. Starting at the maximum lets the first answer replace it.
  uint32_t ttl = UINT32_MAX;
  if (held->res_status_ipv4 >= RES_STATUS_DONE_OK)
    ttl = std::min(ttl, held->ttl_ipv4);
  if (held->res_status_ipv6 >= RES_STATUS_DONE_OK)
    ttl = std::min(ttl, held->ttl_ipv6);
  if (held->res_status_hostname >= RES_STATUS_DONE_OK)
    ttl = std::min(ttl, held->ttl_hostname);
  HT_INSERT(&cache_root, held);
  set_expiry(held, approx_time() + dns_clip_ttl(ttl));
}

// Answers every stream waiting on the entry from its (now complete)
// results.
void inform_pending_connections(cached_resolve_t *resolve)
{
  while (pending_connection_t *pend = resolve->pending_connections) {
    // The record is unlinked and freed before the stream is handled, so the list never refers to a
    // stream that has been freed or handed on.
    resolve->pending_connections = pend->next;
    edge_connection_t *conn = pend->conn;
    zub_free(pend);
    zub_require(!SOCKET_OK(conn->base_.s));
    if (conn->base_.marked_for_close) {
      // A stream already marked for closing gets no answer and is not freed here. Its state leaves
      // RESOLVING because no waiting record is left for connection_dns_remove to find.
      conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
      continue;
    }
    char *hostname = nullptr;
    const int r = set_exitconn_info_from_resolve(conn, resolve, &hostname);
    if (r < 0) {
      conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
      if (!resolve_purpose(conn))
        connection_edge_end(conn, END_STREAM_REASON_RESOLVEFAILED);
      else
        send_resolved_cell(conn, r == -1 ? RESOLVED_TYPE_ERROR : RESOLVED_TYPE_ERROR_TRANSIENT,
                           nullptr);
      detach_and_free(conn);
    } else if (!resolve_purpose(conn)) {
      conn->base_.state = EXIT_CONN_STATE_CONNECTING;
      circuit_t *circ = circuit_get_by_edge_conn(conn);
      zub_require(circ);
      zub_require(!CIRCUIT_IS_ORIGIN(circ));
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      // Moves the stream from the circuit's resolving list to its list of open streams. The links
      // are set after the detach, and before the connect hook runs, so the hook sees a stream that
      // is fully attached.
      circuit_detach_stream(circ, conn);
      conn->next_stream = or_circ->n_streams;
      conn->on_circuit = circ;
      or_circ->n_streams = conn;
      the_hooks.connection_exit_connect(conn);
    } else {
      // Despite its name this state also ends a successful resolve request: the stream has no
      // connection to make, so it is answered, detached and freed.
      conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
      if (conn->is_reverse_dns_lookup && hostname)
        send_resolved_hostname_cell(conn, hostname);
      else
        send_resolved_cell(conn, 255, resolve);
      zub_require(circuit_get_by_edge_conn(conn));
      detach_and_free(conn);
    }
    zub_free(hostname);
  }
}

// Tests for "not in flight" instead of "done", so a kind that was not asked, such as IPv6 with
// IPv6Exit off, does not hold up the others.
int cached_resolve_have_all_answers(const cached_resolve_t *r)
{
  return r->res_status_ipv4 != RES_STATUS_INFLIGHT && r->res_status_ipv6 != RES_STATUS_INFLIGHT &&
         r->res_status_hostname != RES_STATUS_INFLIGHT;
}

// Stores an answer only for a kind still in flight: the first answer of
// each kind counts.
void cached_resolve_add_answer(cached_resolve_t *resolve, int query_type, int dns_result,
                               const zub_addr_t *answer_addr, const char *answer_hostname,
                               uint32_t ttl)
{
  // Success also needs a usable value. A reply without an address, or of the wrong family, is
  // stored as DONE_ERR with error code 0, which evdns_err_is_transient does not count as
  // transient.
  const bool ok = dns_result == DNS_ERR_NONE;
  const sa_family_t family = answer_addr ? zub_addr_family(answer_addr) : AF_UNSPEC;
  if (query_type == DNS_KIND_PTR && resolve->res_status_hostname == RES_STATUS_INFLIGHT) {
    const bool got = ok && answer_hostname;
    if (got)
      resolve->result_ptr.hostname = zub_strdup(answer_hostname);
    else
      resolve->result_ptr.err_hostname = dns_result;
    resolve->res_status_hostname = got ? RES_STATUS_DONE_OK : RES_STATUS_DONE_ERR;
    resolve->ttl_hostname = ttl;
  } else if (query_type == DNS_KIND_IPV4 && resolve->res_status_ipv4 == RES_STATUS_INFLIGHT) {
    const bool got = ok && family == AF_INET;
    // IPv4 is stored in host byte order, so each reader has to apply htonl before using it as an
    // address or writing it to a cell.
    if (got)
      resolve->result_ipv4.addr_ipv4 = zub_addr_to_ipv4h(answer_addr);
    else
      resolve->result_ipv4.err_ipv4 = dns_result;
    resolve->res_status_ipv4 = got ? RES_STATUS_DONE_OK : RES_STATUS_DONE_ERR;
    resolve->ttl_ipv4 = ttl;
  } else if (query_type == DNS_KIND_IPV6 && resolve->res_status_ipv6 == RES_STATUS_INFLIGHT) {
    const bool got = ok && family == AF_INET6;
    if (got)
      memcpy(resolve->result_ipv6.addr_ipv6.s6_addr, zub_addr_to_in6_addr8(answer_addr), 16);
    else
      resolve->result_ipv6.err_ipv6 = dns_result;
    resolve->res_status_ipv6 = got ? RES_STATUS_DONE_OK : RES_STATUS_DONE_ERR;
    resolve->ttl_ipv6 = ttl;
  }
}

void dns_found_answer(const char *address, int query_type, int dns_answer,
                      const zub_addr_t *addr, const char *hostname, uint32_t ttl)
{
  cached_resolve_t search;
  strlcpy(search.address, address, sizeof(search.address));
  cached_resolve_t *resolve = HT_FIND(&cache_root, &search);
  if (!resolve) {
    // The honesty check's test names are asked with no entry waiting.
    if (!dns_is_test_address(address))
      log_info(LD_EXIT, "Resolved unasked address %s; ignoring.", escaped_safe_str(address));
    return;
  }
  assert_resolve_ok(resolve);
  if (resolve->state != CACHE_STATE_RESOLVING) {
    log_notice(LD_EXIT, "Resolved %s which was already resolved; ignoring",
               escaped_safe_str(address));
    zub_require(resolve->pending_connections == nullptr);
    return;
  }
  cached_resolve_add_answer(resolve, query_type, dns_answer, addr, hostname, ttl);
  // With IPv4 and IPv6 both asked, the first answer is only stored and the second brings control
  // in here. Streams are served before the entry is cached, because the copy made there drops the
  // waiting list and its streams would be left without an answer.
  if (cached_resolve_have_all_answers(resolve)) {
    inform_pending_connections(resolve);
    make_pending_resolve_cached(resolve);
  }
}

// Appends one answer: type byte, length byte, value, then the TTL as four big-endian bytes. An
// IPv4 answer takes 1 + 1 + 4 + 4 = 10 bytes. `p` moves past it, and the caller must have left
// room.
void write_answer(char *&p, uint8_t type, const void *value, uint8_t len, uint32_t ttl)
{
  *p++ = char(type);
  *p++ = char(len);
  memcpy(p, value, len);
  p += len;
  set_uint32_be(p, dns_clip_ttl(ttl));
  p += 4;
}

void send_resolved_body(edge_connection_t *conn, const char *buf, const char *end)
{
  connection_edge_send_command(conn, RELAY_COMMAND_RESOLVED, buf, size_t(end - buf));
}

// An address literal has no cache entry: its answer is the literal.
void send_resolved_literal_cell(edge_connection_t *conn)
{
  // Holds a single answer, and the largest one written here, IPv6, needs 22 bytes.
  char buf[32];
  char *p = buf;
  const zub_addr_t *a = &conn->base_.addr;
  if (zub_addr_family(a) == AF_INET) {
    const uint32_t n = zub_addr_to_ipv4n(a);
    write_answer(p, RESOLVED_TYPE_IPV4, &n, 4, conn->address_ttl);
  } else {
    write_answer(p, RESOLVED_TYPE_IPV6, zub_addr_to_in6_addr8(a), 16, conn->address_ttl);
  }
  send_resolved_body(conn, buf, p);
}

}  // namespace

// Starts one evdns lookup; 0 if libevent took it, -1 if not. `ptr_address` is read only for
// DNS_KIND_PTR and may be null for the other kinds.
int launch_one_resolve(const char *address, uint8_t query_type, const zub_addr_t *ptr_address)
{
  const size_t addr_len = strlen(address);
  auto *arg = static_cast<char *>(zub_malloc(addr_len + 2));
  // One allocation carries the query type in its first byte and the name after it, hence the two
  // extra bytes for type and terminator: "a.example" has 9 characters and takes 11. evdns_callback
  // unpacks it the same way.
  arg[0] = char(query_type);
  memcpy(arg + 1, address, addr_len + 1);
  const int flags = get_options()->ServerDNSSearchDomains ? 0 : DNS_QUERY_NO_SEARCH;
  evdns_request *req = nullptr;
  int r = -1;
  switch (query_type) {
    case DNS_KIND_IPV4:
      req = evdns_base_resolve_ipv4(the_evdns_base, address, flags, evdns_callback, arg);
      r = req ? 0 : -1;
      break;
    case DNS_KIND_IPV6:
      dns_note_ipv6_request();
      req = evdns_base_resolve_ipv6(the_evdns_base, address, flags, evdns_callback, arg);
      r = req ? 0 : -1;
      break;
    case DNS_KIND_PTR:
      if (zub_addr_family(ptr_address) == AF_INET) {
        in_addr in;
        in.s_addr = zub_addr_to_ipv4n(ptr_address);
        req = evdns_base_resolve_reverse(the_evdns_base, &in, DNS_QUERY_NO_SEARCH, evdns_callback,
                                         arg);
        r = req ? 0 : -1;
      } else if (zub_addr_family(ptr_address) == AF_INET6) {
        in6_addr in6;
        memcpy(in6.s6_addr, zub_addr_to_in6_addr8(ptr_address), 16);
        req = evdns_base_resolve_reverse_ipv6(the_evdns_base, &in6, DNS_QUERY_NO_SEARCH,
                                              evdns_callback, arg);
        r = req ? 0 : -1;
      } else {
        log_warn(LD_BUG, "Called with PTR query and unexpected address family");
      }
      break;
    default:
      break;
  }
  // If no request was made, no callback will free the argument, so it is freed here. Otherwise it
  // belongs to the lookup, and the set lets dns_free_all find it if the callback never runs.
  if (r)
    zub_free(arg);
  else
    outstanding_args.insert(arg);
  return r;
}

dns_hooks_t *dns_hooks(void)
{
  return &the_hooks;
}

void dns_hooks_reset(void)
{
  the_hooks = dns_hooks_t{};
}

// Decides between -2 and -1 in set_exitconn_info_from_resolve, and so whether a resolve request is
// told that the failure is transient. A name that does not exist is not transient.
int evdns_err_is_transient(int err)
{
  return err == DNS_ERR_SERVERFAILED || err == DNS_ERR_TRUNCATED || err == DNS_ERR_TIMEOUT;
}

cached_resolve_t *dns_get_cache_entry(cached_resolve_t *query)
{
  return HT_FIND(&cache_root, query);
}

// Adds to the map only. Without set_expiry the entry has no place in the heap, so
// purge_expired_resolves does not see it.
void dns_insert_cache_entry(cached_resolve_t *new_entry)
{
  HT_INSERT(&cache_root, new_entry);
}

int dns_expiry_queue_length(void)
{
  return cached_resolve_pqueue ? smartlist_len(cached_resolve_pqueue) : 0;
}

// Copies the chosen answer and its TTL onto the stream. Returns 1 on success, -2 for a transient
// failure and -1 for any other; a string left in *hostname_out belongs to the caller.
int set_exitconn_info_from_resolve(edge_connection_t *exitconn, const cached_resolve_t *resolve,
                                   char **hostname_out)
{
  zub_require(hostname_out);
  *hostname_out = nullptr;
  if (exitconn->is_reverse_dns_lookup) {
    exitconn->address_ttl = resolve->ttl_hostname;
    if (resolve->res_status_hostname == RES_STATUS_DONE_OK) {
      *hostname_out = zub_strdup(resolve->result_ptr.hostname);
      return 1;
    }
    return -1;
  }
  const int is_resolve = resolve_purpose(exitconn);
  // A resolve request is treated as accepting both families, with no preference for IPv6; the
  // flags of its begin cell are not read.
  const uint32_t flags = is_resolve ? BEGIN_FLAG_IPV6_OK : exitconn->begincell_flags;
  const bool ipv4_ok =
      resolve->res_status_ipv4 == RES_STATUS_DONE_OK && !(flags & BEGIN_FLAG_IPV4_NOT_OK);
  const bool ipv6_ok = resolve->res_status_ipv6 == RES_STATUS_DONE_OK &&
                       (flags & BEGIN_FLAG_IPV6_OK) && get_options()->IPv6Exit;
  const bool prefer_v6 = flags & BEGIN_FLAG_IPV6_PREFERRED;
  zub_addr_t v4, v6;
  // Both addresses are built whatever the status, even over a stored error code, so they mean
  // something only behind the DONE_OK tests below.
  zub_addr_from_ipv4n(&v4, htonl(resolve->result_ipv4.addr_ipv4));
  zub_addr_from_in6(&v6, &resolve->result_ipv6.addr_ipv6);

  bool choose_v6;
  if (ipv4_ok && ipv6_ok) {
    if (is_resolve) {
      // For a resolve request this picks only the address and TTL recorded on the stream.
      // send_resolved_cell writes both families from the entry, and both then go out under the
      // IPv4 TTL.
      choose_v6 = false;
    } else {
      const uint16_t port = exitconn->base_.port;
      // The exit policy outranks the client's preference: if it allows this port to the IPv4
      // address but not to the IPv6 one, IPv4 is taken even with the IPv6 preference set. The
      // preference counts when the policy treats both alike.
      const bool v4_allowed = router_compare_to_my_exit_policy(&v4, port) == 0;
      const bool v6_allowed = router_compare_to_my_exit_policy(&v6, port) == 0;
      if (v4_allowed && !v6_allowed)
        choose_v6 = false;
      else if (v6_allowed && !v4_allowed)
        choose_v6 = true;
      else
        choose_v6 = prefer_v6;
    }
  } else if (ipv4_ok || ipv6_ok) {
    choose_v6 = ipv6_ok;
  } else {
    // With neither family usable, this choice settles whose error is reported and which TTL goes
    // on the stream.
    choose_v6 = prefer_v6;
  }

  if (choose_v6) {
    exitconn->address_ttl = resolve->ttl_ipv6;
    if (resolve->res_status_ipv6 == RES_STATUS_DONE_OK) {
      zub_addr_copy(&exitconn->base_.addr, &v6);
      return 1;
    }
    return evdns_err_is_transient(resolve->result_ipv6.err_ipv6) ? -2 : -1;
  }
  exitconn->address_ttl = resolve->ttl_ipv4;
  if (resolve->res_status_ipv4 == RES_STATUS_DONE_OK) {
    zub_addr_copy(&exitconn->base_.addr, &v4);
    return 1;
  }
  return evdns_err_is_transient(resolve->result_ipv4.err_ipv4) ? -2 : -1;
}

// libevent calls this with the outcome of a lookup started by launch_one_resolve. It takes
// ownership of `arg`; `addresses` stays libevent's and is read only during the call.
void evdns_callback(int result, char type, int count, int ttl, void *addresses, void *arg)
{
  char *arg_ = static_cast<char *>(arg);
  const uint8_t orig_query_type = uint8_t(arg_[0]);
  const char *string_address = arg_ + 1;
  zub_addr_t addr;
  const char *hostname = nullptr;
  const zub_addr_t *answer = nullptr;

  if (type == DNS_IPv6_AAAA && result == DNS_ERR_TIMEOUT)
    dns_note_ipv6_timeout();
  if (result == DNS_ERR_NONE) {
    if (type == DNS_IPv4_A && count) {
      const uint32_t *addrs = static_cast<const uint32_t *>(addresses);
      // Only the first address of a reply is used and cached.
      zub_addr_from_ipv4n(&addr, addrs[0]);
      answer = &addr;
    } else if (type == DNS_IPv6_AAAA && count) {
      const auto *addrs = static_cast<const in6_addr *>(addresses);
      zub_addr_from_in6(&addr, &addrs[0]);
      answer = &addr;
    } else if (type == DNS_PTR && count) {
      hostname = static_cast<char **>(addresses)[0];
    }
    char text[ZUB_ADDR_BUF_LEN];
    if (answer)
      zub_addr_to_str(text, answer, sizeof(text), 0);
    // Some nameservers answer unknown names with an address of their own. Such a reply becomes an
    // ordinary "does not exist" failure, which is cached and reported as not transient.
    if (answer && answer_is_wildcarded(text)) {
      // The nameservers' answer for names that do not exist.
      log_debug(LD_EXIT, "eventdns said that %s resolves to ISP-hijacked address %s; treating "
                         "as a failure.",
                escaped_safe_str(string_address), escaped_safe_str(text));
      answer = nullptr;
      result = DNS_ERR_NOTEXIST;
      if (dns_is_test_address(string_address))
        add_wildcarded_test_address(string_address);
    } else if (answer) {
      log_debug(LD_EXIT, "eventdns said that %s resolves to %s", escaped_safe_str(string_address),
                escaped_safe_str(text));
    } else if (hostname) {
      log_debug(LD_EXIT, "eventdns said that %s resolves to %s", escaped_safe_str(string_address),
                escaped_safe_str(hostname));
    } else if (count) {
      log_info(LD_EXIT, "eventdns returned only unrecognized answer types  for %s.",
               escaped_safe_str(string_address));
    } else {
      log_info(LD_EXIT, "eventdns returned no addresses or error for %s.",
               escaped_safe_str(string_address));
    }
  }
  // This comparison needs the DNS_KIND_ values to equal libevent's own type codes. A zero on
  // either side skips it.
  if (orig_query_type && type && orig_query_type != uint8_t(type))
    log_warn(LD_BUG, "Weird; orig_query_type == %d but type == %d", int(orig_query_type),
             int(type));
  // A shutdown says nothing about the name, so it is not recorded as an answer; the entry and its
  // streams are left as they are.
  if (result != DNS_ERR_SHUTDOWN)
    dns_found_answer(string_address, orig_query_type, result, answer, hostname, uint32_t(ttl));
  // Comes last because string_address points into the argument. It has to leave the set before it
  // is freed, or dns_free_all would free it again.
  outstanding_args.erase(arg_);
  zub_free(arg_);
}

// Takes entries from the top of the heap until one still has time left. Streams still waiting on
// an expired lookup are ended with a timeout, detached and freed, unless they are already marked
// for closing.
void purge_expired_resolves(time_t now)
{
  while (cached_resolve_pqueue && smartlist_len(cached_resolve_pqueue)) {
    auto *resolve = static_cast<cached_resolve_t *>(smartlist_get(cached_resolve_pqueue, 0));
    // An entry is gone as soon as its time is reached: one launched at 1000 expires at 1300 and is
    // removed by a purge at exactly 1300.
    if (resolve->expire > now)
      break;
    smartlist_pqueue_pop(cached_resolve_pqueue, compare_cached_resolves_by_expiry_, HEAP_IDX);
    if (resolve->state == CACHE_STATE_RESOLVING) {
      log_debug(LD_EXIT,
                "Expiring a dns resolve %s that's still pending. Forgot to cull it? DNS resolve "
                "didn't tell us about the timeout?",
                escaped_safe_str(resolve->address));
      if (resolve->pending_connections)
        log_debug(LD_EXIT, "Closing pending connections on timed-out DNS resolve!");
      while (pending_connection_t *pend = resolve->pending_connections) {
        resolve->pending_connections = pend->next;
        edge_connection_t *conn = pend->conn;
        zub_free(pend);
        zub_require(!SOCKET_OK(conn->base_.s));
        conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
        if (!conn->base_.marked_for_close) {
          connection_edge_end(conn, END_STREAM_REASON_TIMEOUT);
          detach_and_free(conn);
        }
      }
    } else if (resolve->state == CACHE_STATE_HOLDING) {
      log_debug(LD_EXIT, "Forgetting old cached resolve (address %s, expires %lu)",
                escaped_safe_str(resolve->address), static_cast<unsigned long>(resolve->expire));
      zub_require(!resolve->pending_connections);
    } else {
      // A DONE entry left the map earlier. The map may hold another entry of the same name by now,
      // such as its HOLDING copy, so the test is for this very pointer and the removal below is
      // skipped.
      zub_require(!resolve->pending_connections);
      zub_require(HT_FIND(&cache_root, resolve) != resolve);
    }
    if (resolve->state != CACHE_STATE_DONE)
      remove_from_map_or_die(resolve, "expired");
    free_cached_resolve_(resolve);
  }
}

// Settles or queues a new exit stream. On 1 and 0 the stream lives on: a connecting one joins the
// open streams, a waiting one the resolving streams. On -1 or -2 it is freed unless it was already
// marked for closing, so the caller must not use it afterwards.
int dns_resolve(edge_connection_t *exitconn)
{
  or_circuit_t *oncirc = TO_OR_CIRCUIT(exitconn->on_circuit);
  const int is_resolve = resolve_purpose(exitconn);
  int made_pending = 0;
  char *hostname = nullptr;
  cached_resolve_t *resolve = nullptr;
  const int r =
      dns_resolve_impl(exitconn, is_resolve, oncirc, &hostname, &made_pending, &resolve);
  switch (r) {
    case 1:
      if (is_resolve) {
        // A host name answers a reverse lookup and a cache entry answers a forward one; with
        // neither, the request was for an address literal.
        if (hostname)
          send_resolved_hostname_cell(exitconn, hostname);
        else if (resolve)
          send_resolved_cell(exitconn, 255, resolve);
        else
          send_resolved_literal_cell(exitconn);
        exitconn->on_circuit = nullptr;
      } else {
        exitconn->next_stream = oncirc->n_streams;
        oncirc->n_streams = exitconn;
      }
      break;
    case 0:
      exitconn->base_.state = EXIT_CONN_STATE_RESOLVING;
      exitconn->next_stream = oncirc->resolving_streams;
      oncirc->resolving_streams = exitconn;
      break;
    case -1:
    case -2:
      // The error cell is sent before on_circuit is cleared, while the stream still knows the
      // circuit it belongs to.
      if (is_resolve)
        send_resolved_cell(exitconn, r == -1 ? RESOLVED_TYPE_ERROR : RESOLVED_TYPE_ERROR_TRANSIENT,
                           nullptr);
      exitconn->on_circuit = nullptr;
      {
        // The stream may be freed below; its name is needed after.
        char address[MAX_ADDRESSLEN];
        strlcpy(address, exitconn->base_.address, sizeof(address));
        const bool marked = exitconn->base_.marked_for_close;
        dns_cancel_pending_resolve(address);
        // A stream that was made pending has been dealt with by the cancel above, so only one that
        // never joined an entry is freed here.
        if (!made_pending && !marked)
          connection_free_(&exitconn->base_);
      }
      break;
    default:
      zub_require(r >= -2 && r <= 1);
  }
  zub_free(hostname);
  return r;
}

// 255 is not sent as an answer type; it asks for whatever addresses `resolved` holds, and for an
// error answer if there are none. The two error types are sent as given and do not read
// `resolved`.
void send_resolved_cell(edge_connection_t *conn, uint8_t answer_type,
                        const cached_resolve_t *resolved)
{
  char buf[RELAY_PAYLOAD_SIZE];
  char *p = buf;
  switch (answer_type) {
    case 255:
      if (resolved && resolved->res_status_ipv4 == RES_STATUS_DONE_OK) {
        const uint32_t n = htonl(resolved->result_ipv4.addr_ipv4);
        write_answer(p, RESOLVED_TYPE_IPV4, &n, 4, conn->address_ttl);
      }
      // IPv6 follows IPv4 in the same cell, so with both present the body is 10 + 22 = 32 bytes.
      if (resolved && resolved->res_status_ipv6 == RES_STATUS_DONE_OK)
        write_answer(p, RESOLVED_TYPE_IPV6, resolved->result_ipv6.addr_ipv6.s6_addr, 16,
                     conn->address_ttl);
      if (p == buf)
        write_answer(p, RESOLVED_TYPE_ERROR, ERROR_TEXT, sizeof(ERROR_TEXT) - 1,
                     conn->address_ttl);
      break;
    case RESOLVED_TYPE_ERROR:
    case RESOLVED_TYPE_ERROR_TRANSIENT:
      write_answer(p, answer_type, ERROR_TEXT, sizeof(ERROR_TEXT) - 1, conn->address_ttl);
      break;
    default:
      zub_require(answer_type == 255);
  }
  send_resolved_body(conn, buf, p);
}

void send_resolved_hostname_cell(edge_connection_t *conn, const char *hostname)
{
  const size_t n = strlen(hostname);
  // The length travels in a single byte, so 255 characters is the longest name that can be sent.
  zub_require(n < 256);
  char buf[RELAY_PAYLOAD_SIZE];
  char *p = buf;
  write_answer(p, RESOLVED_TYPE_HOSTNAME, hostname, uint8_t(n), conn->address_ttl);
  send_resolved_body(conn, buf, p);
}

// Fails the streams waiting on a RESOLVING entry and takes the entry out of the map. Missing
// entries and finished ones are left alone, so dns_resolve can call it after any failure.
void dns_cancel_pending_resolve(const char *address)
{
  cached_resolve_t search;
  strlcpy(search.address, address, sizeof(search.address));
  cached_resolve_t *resolve = HT_FIND(&cache_root, &search);
  if (!resolve)
    return;
  if (resolve->state != CACHE_STATE_RESOLVING) {
    if (resolve->pending_connections) {
      log_warn(LD_BUG, "Address %s is not pending but has pending connections!",
               escaped_safe_str(address));
      zub_unreachable_once();
    }
    return;
  }
  if (!resolve->pending_connections) {
    log_warn(LD_BUG, "Address %s is pending but has no pending connections!",
             escaped_safe_str(address));
    zub_unreachable_once();
    return;
  }
  log_debug(LD_EXIT, "Failing all connections waiting on DNS resolve of %s",
            escaped_safe_str(address));
  while (pending_connection_t *pend = resolve->pending_connections) {
    resolve->pending_connections = pend->next;
    edge_connection_t *conn = pend->conn;
    zub_free(pend);
    zub_require(!SOCKET_OK(conn->base_.s));
    conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
    // Read before connection_edge_end, so that one value governs both the end cell and the release
    // below. A marked stream is only detached.
    const bool marked = conn->base_.marked_for_close;
    if (!marked)
      connection_edge_end(conn, END_STREAM_REASON_RESOLVEFAILED);
    if (circuit_t *circ = circuit_get_by_edge_conn(conn))
      circuit_detach_stream(circ, conn);
    if (!marked)
      connection_free_(&conn->base_);
  }
  remove_from_map_or_die(resolve, "cancelled");
  // The heap still refers to the entry, so it is not freed here; as DONE it waits there for the
  // purge. Being out of the map, it does not stop a new request for the name from starting a fresh
  // lookup.
  resolve->state = CACHE_STATE_DONE;
}

// Takes a closing stream off the list of the entry it waits on. The lookup goes on even if nobody
// is left waiting, and its answer is still cached for later requests.
void connection_dns_remove(edge_connection_t *conn)
{
  zub_require(conn->base_.type == CONN_TYPE_EXIT);
  zub_require(conn->base_.state == EXIT_CONN_STATE_RESOLVING);
  cached_resolve_t search;
  strlcpy(search.address, conn->base_.address, sizeof(search.address));
  cached_resolve_t *resolve = HT_FIND(&cache_root, &search);
  if (!resolve) {
    log_notice(LD_BUG, "Address %s is not pending. Dropping.",
               escaped_safe_str(conn->base_.address));
    return;
  }
  zub_require(resolve->pending_connections);
  assert_resolve_ok(resolve);
  // `pp` points at the link leading to the current record, so the head and a later record are
  // unlinked by the same assignment.
  pending_connection_t **pp = &resolve->pending_connections;
  const bool first = (*pp)->conn == conn;
  while (*pp && (*pp)->conn != conn)
    pp = &(*pp)->next;
  if (!*pp) {
    log_warn(LD_BUG,
             "Connection (fd %d) was not waiting for a resolve of %s, but we tried to remove it.",
             int(conn->base_.s), escaped_safe_str(conn->base_.address));
    return;
  }
  pending_connection_t *victim = *pp;
  *pp = victim->next;
  zub_free(victim);
  if (first)
    log_debug(LD_EXIT, "First connection (fd %d) no longer waiting for resolve of %s",
              int(conn->base_.s), escaped_safe_str(conn->base_.address));
  else
    log_debug(LD_EXIT, "Connection (fd %d) no longer waiting for resolve of %s",
              int(conn->base_.s), escaped_safe_str(conn->base_.address));
}

// Walks the waiting list of each entry in the map, so it costs time in proportion to the whole
// cache.
void assert_connection_edge_not_dns_pending(const edge_connection_t *conn)
{
  for (cached_resolve_t **pos = HT_START(&cache_root); pos; pos = HT_NEXT(&cache_root, pos))
    for (pending_connection_t *pend = (*pos)->pending_connections; pend; pend = pend->next)
      zub_require(pend->conn != conn);
}

void assert_all_pending_dns_resolves_ok(void)
{
  for (cached_resolve_t **pos = HT_START(&cache_root); pos; pos = HT_NEXT(&cache_root, pos)) {
    assert_resolve_ok(*pos);
    for (pending_connection_t *pend = (*pos)->pending_connections; pend; pend = pend->next) {
      zub_require(!SOCKET_OK(pend->conn->base_.s));
      // A stream waiting for its name has no socket yet, so it must not be in the main loop's
      // connection array either.
      zub_require(!connection_in_array(&pend->conn->base_));
    }
  }
}

int dns_init(void)
{
  // The map starts empty and stays valid across a retry, whose entries
  // are still in the expiry queue.
  evdns_set_random_bytes_fn(dns_randfn_);
  // Reading is forced at start. When not acting as a server no base is created here; dns_reset
  // makes one if it is called later.
  if (server_mode(get_options()))
    return configure_nameservers(1);
  return 0;
}

int has_dns_init_failed(void)
{
  return nameserver_config_failed;
}

// In server mode this reads the resolver file again only if it changed. Otherwise the base is kept
// but emptied of nameservers and suspended.
int dns_reset(void)
{
  if (server_mode(get_options()))
    return configure_nameservers(0) < 0 ? -1 : 0;
  if (!the_evdns_base) {
    the_evdns_base = evdns_base_new(zub_libevent_get_base(), 0);
    if (!the_evdns_base) {
      log_err(LD_BUG, "Couldn't create an evdns_base");
      return -1;
    }
  }
  evdns_base_clear_nameservers_and_suspend(the_evdns_base);
  evdns_base_search_clear(the_evdns_base);
  nameservers_configured = 0;
  // Forgetting the file makes the next configure_nameservers parse it even if it has not changed,
  // since the base no longer holds its servers.
  zub_free(resolv_conf_fname);
  resolv_conf_fname = nullptr;
  resolv_conf_mtime = 0;
  return 0;
}

evdns_base *dns_get_evdns_base(void)
{
  return the_evdns_base;
}

size_t dns_n_lookups_in_flight(void)
{
  return outstanding_args.size();
}

void dns_free_all(void)
{
  if (the_evdns_base) {
    // The 0 tells libevent not to fail the open requests, so their callbacks do not run and the
    // arguments are still here to be freed.
    evdns_base_free(the_evdns_base, 0);
    the_evdns_base = nullptr;
  }
  for (char *arg : outstanding_args)
    zub_free(arg);
  outstanding_args.clear();
  dns_health_free_all();
  if (cached_resolve_pqueue) {
    // Only DONE entries are freed through the heap's list, as they are out of the map. The others
    // are freed through the map below, so each entry is released once.
    SMARTLIST_FOREACH(cached_resolve_pqueue, cached_resolve_t *, res, {
      if (res->state == CACHE_STATE_DONE)
        free_cached_resolve_(res);
    });
  }
  for (cached_resolve_t **pos = HT_START(&cache_root); pos;) {
    cached_resolve_t *item = *pos;
    // Unlinks the item and moves on while its map link can still be read; it is freed only after
    // that.
    pos = HT_NEXT_RMV(&cache_root, pos);
    free_cached_resolve_(item);
  }
  HT_CLEAR(&cache_root);
  smartlist_free(cached_resolve_pqueue);
  zub_free(resolv_conf_fname);
  resolv_conf_fname = nullptr;
  resolv_conf_mtime = 0;
  nameservers_configured = 0;
  nameserver_config_failed = 0;
}

// Counts the entries in the map, its table of buckets and the map head. Freeing a DONE entry
// therefore does not change the figure.
size_t dns_cache_total_allocation(void)
{
  return sizeof(cached_resolve_t) * HT_SIZE(&cache_root) +
         sizeof(cached_resolve_t *) * cache_root.hth_table_length + sizeof(cache_root);
}

void dump_dns_mem_usage(int severity)
{
  log_fn(severity, LD_MM, "Our DNS cache has %d entries.", int(HT_SIZE(&cache_root)));
  log_fn(severity, LD_MM, "Our DNS cache size is approximately %u bytes.",
         unsigned(dns_cache_total_allocation()));
}

// Frees memory by purging as if time had moved on, an hour further each round, so the entries
// closest to expiry go first. One with 5000 seconds left survives the rounds at 0 and 3600 and
// goes at 7200. Unfinished lookups can go too, which ends their streams with a timeout.
size_t dns_cache_handle_oom(time_t now, size_t min_remove_bytes)
{
  size_t total_bytes_removed = 0;
  while (!HT_EMPTY(&cache_root) && total_bytes_removed < min_remove_bytes) {
    const size_t before = dns_cache_total_allocation();
    purge_expired_resolves(now);
    // The difference is taken per round from the same estimate, so what is returned is an estimate
    // as well, and it may exceed min_remove_bytes because a round is not cut short.
    total_bytes_removed += before - dns_cache_total_allocation();
    now += 3600;
  }
  return total_bytes_removed;
}
