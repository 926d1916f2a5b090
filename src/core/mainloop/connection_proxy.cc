// Proxy handshakes before an OR link's TLS: HTTP CONNECT, SOCKS 4, SOCKS 5.

#include "core/mainloop/connection_proxy.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "feature/dircommon/http_response.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

constexpr size_t MAX_HEADERS_SIZE = 50000;
constexpr size_t MAX_BODY_SIZE = 10000;
// Longest CONNECT request: the authenticator is limited to fewer than 512
// characters, so its base64 form and the two destinations fit.
constexpr size_t CONNECT_REQUEST_SIZE = 1024;

const char *proxy_type_to_string(int type)
{
  switch (type) {
    case PROXY_TYPE_CONNECT: return "HTTP";
    case PROXY_TYPE_SOCKS4: return "SOCKS4";
    case PROXY_TYPE_SOCKS5: return "SOCKS5";
    case PROXY_TYPE_PLUGGABLE: return "pluggable transports SOCKS";
    default: return "NULL";
  }
}

// The SOCKS argument string of the bridge behind a pluggable transport, or
// null when no transport is configured or the bridge has none.
char *transport_socks_args(const connection_t *conn)
{
  if (get_proxy_type() != PROXY_TYPE_PLUGGABLE)
    return nullptr;
  return connection_hooks()->pt_get_socks_args_for_proxy_addrport(&conn->addr, conn->port);
}

void set_state(connection_t *conn, int state)
{
  conn->proxy_state = state;
  log_debug(LD_NET, "set state %s", connection_proxy_state_to_string(state));
}

int send_connect_request(connection_t *conn)
{
  const or_options_t *options = get_options();
  const std::string destination_text = fmt_addrport(&conn->addr, conn->port);
  const char *destination = destination_text.c_str();
  char buf[CONNECT_REQUEST_SIZE];
  int n;
  char *base64_authenticator = nullptr;
  if (options->HTTPSProxyAuthenticator) {
    base64_authenticator = alloc_http_authenticator(options->HTTPSProxyAuthenticator);
    if (!base64_authenticator)
      log_warn(LD_OR, "Encoding https authenticator failed");
  }
  if (base64_authenticator) {
    n = snprintf(buf, sizeof(buf),
                 "CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: Basic %s\r\n\r\n",
                 destination, destination, base64_authenticator);
    memwipe(base64_authenticator, 0, strlen(base64_authenticator));
    zub_free(base64_authenticator);
  } else {
    n = snprintf(buf, sizeof(buf), "CONNECT %s HTTP/1.0\r\n\r\n", destination);
  }
  // A cut request would reach the proxy as a different one.
  if (n < 0 || size_t(n) >= sizeof(buf)) {
    memwipe(buf, 0, sizeof(buf));
    log_warn(LD_OR, "The CONNECT request for the https proxy does not fit in %u bytes.",
             unsigned(sizeof(buf)));
    return -1;
  }
  connection_buf_add(buf, size_t(n), conn);
  memwipe(buf, 0, sizeof(buf));
  set_state(conn, PROXY_HTTPS_WANT_CONNECT_OK);
  return 0;
}

int send_socks4_request(connection_t *conn)
{
  if (zub_addr_family(&conn->addr) != AF_INET) {
    log_warn(LD_NET, "SOCKS4 client is incompatible with IPv6");
    return -1;
  }
  char *user_id = transport_socks_args(conn);
  if (user_id)
    log_debug(LD_NET, "Sending out a SOCKS argument string of %u bytes.",
              unsigned(strlen(user_id)));
  std::string req;
  req += char(4);
  req += char(1);
  req += char(conn->port >> 8);
  req += char(conn->port & 0xff);
  const uint32_t ip = zub_addr_to_ipv4n(&conn->addr);
  req.append(reinterpret_cast<const char *>(&ip), 4);
  if (user_id)
    req += user_id;
  req += char(0);
  zub_free(user_id);
  connection_buf_add(req.data(), req.size(), conn);
  set_state(conn, PROXY_SOCKS4_WANT_CONNECT_OK);
  return 0;
}

int send_socks5_greeting(connection_t *conn)
{
  const bool offer_auth =
      get_options()->Socks5ProxyUsername ||
      (get_proxy_type() == PROXY_TYPE_PLUGGABLE &&
       connection_hooks()->get_socks_args_by_bridge_addrport(&conn->addr, conn->port));
  if (offer_auth) {
    static const char greeting[] = {5, 2, 0, 2};
    connection_buf_add(greeting, sizeof(greeting), conn);
    set_state(conn, PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929);
  } else {
    static const char greeting[] = {5, 1, 0};
    connection_buf_add(greeting, sizeof(greeting), conn);
    set_state(conn, PROXY_SOCKS5_WANT_AUTH_METHOD_NONE);
  }
  return 0;
}

void send_socks5_connect(connection_t *conn)
{
  uint8_t req[22] = {5, 1, 0, 0};
  size_t len;
  if (zub_addr_family(&conn->addr) == AF_INET) {
    req[3] = 1;
    const uint32_t ip = zub_addr_to_ipv4n(&conn->addr);
    memcpy(req + 4, &ip, 4);
    len = 10;
  } else {
    req[3] = 4;
    memcpy(req + 4, zub_addr_to_in6_addr8(&conn->addr), 16);
    len = 22;
  }
  req[len - 2] = uint8_t(conn->port >> 8);
  req[len - 1] = uint8_t(conn->port & 0xff);
  connection_buf_add(reinterpret_cast<const char *>(req), len, conn);
  set_state(conn, PROXY_SOCKS5_WANT_CONNECT_OK);
}

// The RFC 1929 request: 1, ulen, username, plen, password. 0 or -1.
int send_socks5_auth(connection_t *conn)
{
  std::string user, pass;
  if (get_proxy_type() == PROXY_TYPE_PLUGGABLE) {
    char *args = transport_socks_args(conn);
    if (!args) {
      log_warn(LD_NET, "Could not create SOCKS args string.");
      return -1;
    }
    const size_t len = strlen(args);
    log_debug(LD_NET, "SOCKS5 arguments: %u bytes", unsigned(len));
    // The bridge line allows at most 510 bytes: two full fields.
    if (len == 0 || len > 510) {
      memwipe(args, 0, len);
      zub_free(args);
      log_warn(LD_NET, "SOCKS arguments of %u bytes do not fit a SOCKS 5 request.",
               unsigned(len));
      return -1;
    }
    if (len < 256) {
      user.assign(args, len);
      pass.assign(1, '\0');
    } else {
      user.assign(args, 255);
      pass.assign(args + 255, len - 255);
    }
    memwipe(args, 0, len);
    zub_free(args);
  } else {
    const or_options_t *options = get_options();
    if (!options->Socks5ProxyUsername) {
      log_err(LD_BUG, "We entered %s for no reason!", "connection_read_proxy_handshake");
      zub_unreachable_once();
      return -1;
    }
    user = options->Socks5ProxyUsername;
    pass = options->Socks5ProxyPassword ? options->Socks5ProxyPassword : "";
  }
  // Each field has a one-byte length: a longer one would be cut or wrap.
  if (user.empty() || user.size() > 255 || pass.empty() || pass.size() > 255) {
    log_warn(LD_NET, "The SOCKS 5 username or password is empty or longer than 255 bytes.");
    memwipe(user.data(), 0, user.size());
    memwipe(pass.data(), 0, pass.size());
    return -1;
  }
  std::string req;
  req += char(1);
  req += char(user.size());
  req += user;
  req += char(pass.size());
  req += pass;
  connection_buf_add(req.data(), req.size(), conn);
  memwipe(req.data(), 0, req.size());
  memwipe(user.data(), 0, user.size());
  memwipe(pass.data(), 0, pass.size());
  set_state(conn, PROXY_SOCKS5_WANT_AUTH_RFC1929_OK);
  return 0;
}

// The HTTP reply to CONNECT: 1 tunnel up, 0 more input, -1 refused.
int read_https_reply(connection_t *conn)
{
  char *headers = nullptr;
  switch (connection_fetch_from_buf_http(conn, &headers, MAX_HEADERS_SIZE, nullptr, nullptr,
                                         MAX_BODY_SIZE, 0)) {
    case -1:
      log_warn(LD_PROTOCOL, "Your https proxy sent back an oversized response. Closing.");
      return -1;
    case 0:
      log_info(LD_NET, "https proxy response not all here yet. Waiting.");
      return 0;
    default: break;
  }
  int status_code = 0;
  char *reason = nullptr;
  if (connection_hooks()->parse_http_response(headers, &status_code, nullptr, nullptr,
                                              &reason) < 0) {
    log_warn(LD_NET, "Unparseable headers from proxy (connecting to '%s'). Closing.",
             conn->address ? conn->address : "");
    zub_free(headers);
    return -1;
  }
  zub_free(headers);
  if (!reason)
    reason = zub_strdup("[no reason given]");
  int r = -1;
  if (status_code == 200) {
    log_info(LD_NET, "HTTPS connect to '%s' successful! (200 %s) Starting TLS.",
             conn->address ? conn->address : "", escaped(reason));
    r = 1;
  } else if (status_code == 403) {
    log_warn(LD_NET,
             "The https proxy refused to allow connection to %s (status code %d, %s). Closing.",
             conn->address ? conn->address : "", status_code, escaped(reason));
  } else {
    log_warn(LD_NET, "The https proxy sent back an unexpected status code %d (%s). Closing.",
             status_code, escaped(reason));
  }
  zub_free(reason);
  return r;
}

}  // namespace

const char *connection_proxy_state_to_string(int state)
{
  static const char *const names[] = {
      "PROXY_NONE",
      "PROXY_INFANT",
      "PROXY_HTTPS_WANT_CONNECT_OK",
      "PROXY_SOCKS4_WANT_CONNECT_OK",
      "PROXY_SOCKS5_WANT_AUTH_METHOD_NONE",
      "PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929",
      "PROXY_SOCKS5_WANT_AUTH_RFC1929_OK",
      "PROXY_SOCKS5_WANT_CONNECT_OK",
      "PROXY_CONNECTED",
  };
  if (state < 0 || state > PROXY_CONNECTED)
    return "???";
  return names[state];
}

int get_proxy_type(void)
{
  const or_options_t *options = get_options();
  if (options->ClientTransportPlugin)
    return PROXY_TYPE_PLUGGABLE;
  if (options->HTTPSProxy)
    return PROXY_TYPE_CONNECT;
  if (options->Socks4Proxy)
    return PROXY_TYPE_SOCKS4;
  if (options->Socks5Proxy)
    return PROXY_TYPE_SOCKS5;
  return PROXY_TYPE_NONE;
}

int get_proxy_addrport(zub_addr_t *addr, uint16_t *port, int *proxy_type,
                       const connection_t *conn)
{
  const or_options_t *options = get_options();
  if (options->ClientTransportPlugin) {
    const transport_t *transport = nullptr;
    if (connection_hooks()->get_transport_by_bridge_addrport(&conn->addr, conn->port,
                                                             &transport) < 0)
      return -1;
    if (transport) {
      zub_addr_copy(addr, &transport->addr);
      *port = transport->port;
      *proxy_type = transport->socks_version;
      return 0;
    }
  }
  if (options->HTTPSProxy) {
    zub_addr_copy(addr, &options->HTTPSProxyAddr);
    *port = options->HTTPSProxyPort;
    *proxy_type = PROXY_TYPE_CONNECT;
  } else if (options->Socks4Proxy) {
    zub_addr_copy(addr, &options->Socks4ProxyAddr);
    *port = options->Socks4ProxyPort;
    *proxy_type = PROXY_TYPE_SOCKS4;
  } else if (options->Socks5Proxy) {
    zub_addr_copy(addr, &options->Socks5ProxyAddr);
    *port = options->Socks5ProxyPort;
    *proxy_type = PROXY_TYPE_SOCKS5;
  } else {
    zub_addr_make_unspec(addr);
    *port = 0;
    *proxy_type = PROXY_TYPE_NONE;
  }
  return 0;
}

void log_failed_proxy_connection(connection_t *conn)
{
  zub_addr_t proxy_addr;
  uint16_t proxy_port;
  int proxy_type;
  if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, conn) != 0)
    return;
  log_warn(LD_NET,
           "The connection to the %s proxy server at %s just failed. Make sure that the proxy "
           "server is up and running.",
           proxy_type_to_string(get_proxy_type()), fmt_addrport(&proxy_addr, proxy_port));
}

char *alloc_http_authenticator(const char *authenticator)
{
  const size_t len = strlen(authenticator);
  const size_t size = base64_encode_size(len, 0) + 1;
  char *out = static_cast<char *>(zub_malloc(size));
  if (base64_encode(out, size, authenticator, len, 0) < 0) {
    zub_free(out);
    return nullptr;
  }
  return out;
}

int connection_proxy_connect(connection_t *conn, int type)
{
  zub_require(conn);
  switch (type) {
    case PROXY_TYPE_CONNECT: return send_connect_request(conn);
    case PROXY_TYPE_SOCKS4: return send_socks4_request(conn);
    case PROXY_TYPE_SOCKS5: return send_socks5_greeting(conn);
    default:
      log_err(LD_BUG, "Invalid proxy protocol, %d", type);
      zub_unreachable_once();
      return -1;
  }
}

int connection_read_proxy_handshake(connection_t *conn)
{
  log_debug(LD_NET, "enter state %s", connection_proxy_state_to_string(conn->proxy_state));
  char *reason = nullptr;
  int ret = 0;
  switch (conn->proxy_state) {
    case PROXY_HTTPS_WANT_CONNECT_OK:
      ret = read_https_reply(conn);
      if (ret == 1)
        conn->proxy_state = PROXY_CONNECTED;
      break;
    case PROXY_SOCKS4_WANT_CONNECT_OK:
    case PROXY_SOCKS5_WANT_CONNECT_OK:
      ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
      if (ret == 1)
        conn->proxy_state = PROXY_CONNECTED;
      break;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
      ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
      if (ret == 1) {
        send_socks5_connect(conn);
        ret = 0;
      }
      break;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
      ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
      if (ret == 1) {
        send_socks5_connect(conn);
        ret = 0;
      } else if (ret == 2) {
        ret = send_socks5_auth(conn);
      }
      break;
    default:
      log_err(LD_BUG, "Invalid proxy_state for reading, %d", conn->proxy_state);
      zub_unreachable_once();
      ret = -1;
      break;
  }
  log_debug(LD_NET, "leaving state %s", connection_proxy_state_to_string(conn->proxy_state));

  if (ret < 0) {
    if (reason) {
      log_warn(LD_NET, "Proxy Client: unable to connect to %s:%d (%s)",
               conn->address ? conn->address : "", conn->port, escaped(reason));
      zub_free(reason);
    } else {
      log_warn(LD_NET, "Proxy Client: unable to connect to %s:%d",
               conn->address ? conn->address : "", conn->port);
    }
    return -1;
  }
  zub_free(reason);
  if (conn->proxy_state == PROXY_CONNECTED) {
    log_info(LD_NET, "Proxy Client: connection to %s:%d successful",
             conn->address ? conn->address : "", conn->port);
    return 1;
  }
  return 0;
}
