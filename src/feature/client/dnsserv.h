#pragma once
// The DNS port: listeners that answer DNS requests on a datagram socket.

struct connection_t;

// Closes the DNS server port of a DNS listener.
void dnsserv_close_listener(connection_t *conn);
// Makes a DNS listener serve requests on its datagram socket.
void dnsserv_configure_listener(connection_t *conn);
