#pragma once
// The DNS port: listeners that answer DNS requests on a datagram socket.

#include <cstddef>

struct connection_t;
struct control_connection_t;
struct entry_connection_t;

// Closes the DNS server port of a DNS listener; questions still out are
// answered as their streams finish.
void dnsserv_close_listener(connection_t *conn);
// Makes a DNS listener serve requests on its datagram socket.
void dnsserv_configure_listener(connection_t *conn);
// Answers the DNS request a closing stream still holds with a server
// failure, and forgets it.
void dnsserv_reject_request(entry_connection_t *conn);
// Answers the DNS request of the stream with the resolve's outcome.
void dnsserv_resolved(entry_connection_t *conn, int answer_type, size_t answer_len,
                      const char *answer, int ttl);
// Starts a controller's RESOLVE of `name` (a reverse lookup when `reverse`);
// its answer reaches the controller as an address-mapped event. 0, or -1
// when the stream could not be registered.
int dnsserv_launch_request(const char *name, int reverse, control_connection_t *control_conn);
// At shutdown: answers every question still out with a server failure and
// lets every server port go.
void dnsserv_free_all(void);
