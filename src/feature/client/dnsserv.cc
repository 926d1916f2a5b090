#include "feature/client/dnsserv.h"

#include <event2/dns.h>

#include "core/mainloop/connection.h"
#include "core/or/edge_connection_st.h"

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

void dnsserv_reject_request(entry_connection_t *conn)
{
  if (!conn->dns_server_request)
    return;
  evdns_server_request_respond(static_cast<evdns_server_request *>(conn->dns_server_request),
                               DNS_ERR_SERVERFAILED);
  conn->dns_server_request = nullptr;
}

// Until DNS answers are built, the client is told the server failed, so
// that it is answered once and asks elsewhere.
void dnsserv_resolved(entry_connection_t *conn, int, size_t, const char *, int)
{
  dnsserv_reject_request(conn);
}
