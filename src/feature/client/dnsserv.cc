#include "feature/client/dnsserv.h"

#include <event2/dns.h>

#include "core/mainloop/connection.h"

void dnsserv_close_listener(connection_t *conn)
{
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  if (listener->dns_server_port) {
    evdns_close_server_port(listener->dns_server_port);
    listener->dns_server_port = nullptr;
  }
}

void dnsserv_configure_listener(connection_t *conn)
{
  // The DNS server is not built yet: the socket stays open and unread.
  (void)conn;
}
