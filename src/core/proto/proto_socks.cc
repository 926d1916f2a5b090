// SOCKS server side: one message at a time from the head of the input,
// each parsed through its wire record.

#include "core/proto/proto_socks.h"

#include <arpa/inet.h>
#include <bsd/string.h>

#include <cstring>
#include <memory>

#include "app/config/options.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"
#include "quendle/socks5.h"

namespace {

proto_socks_hooks_t hooks;

// A SOCKS 4 message cut short after this many bytes will never fit.
constexpr size_t MAX_SOCKS4_HEAD = 512;
constexpr size_t MAX_SOCKS4_USERNAME_LEN = 512;
// What may follow a SOCKS 4a user id: the host name, its NUL, and any
// early data.
constexpr size_t MAX_SOCKS4A_TAIL = MAX_SOCKS_ADDR_LEN;
// A method offer is refused, not awaited, past this many bytes.
constexpr size_t MAX_SOCKS5_OFFER_HEAD = 512;

constexpr uint8_t SOCKS5_NO_ACCEPTABLE_METHODS = 0xFF;
enum : uint8_t { ATYPE_IPV4 = 1, ATYPE_DOMAINNAME = 3, ATYPE_IPV6 = 4 };

#define SOCKS_DOCS_URL "https://zub.example.org/docs/socks/"

// Sent, with its NUL, to a web browser that took the SOCKS port for an HTTP
// proxy.
constexpr char SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG[] =
    "HTTP/1.0 501 Zub is not an HTTP Proxy\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<html>\n"
    "<head>\n"
    "<title>This is a SOCKS Proxy, Not An HTTP Proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>This is a SOCKs proxy, not an HTTP proxy.</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use this Zub port as\n"
    "an HTTP proxy.\n"
    "</p><p>\n"
    "This is not correct: This port is configured as a SOCKS proxy, not\n"
    "an HTTP proxy. If you need an HTTP proxy tunnel, use the HTTPTunnelPort\n"
    "configuration option in place of, or in addition to, SOCKSPort.\n"
    "Please configure your client accordingly.\n"
    "</p>\n"
    "<p>\n"
    "See <a href=\"" SOCKS_DOCS_URL "\">" SOCKS_DOCS_URL "</a> for more information.\n"
    "</p>\n"
    "</body>\n"
    "</html>\n";
static_assert(sizeof(SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG) <= MAX_SOCKS_REPLY_LEN,
              "the page and its NUL fit the reply buffer");

template <class T, void (*Free)(T *)>
struct codec_deleter {
  void operator()(T *p) const { Free(p); }
};
template <class T, void (*Free)(T *)>
using codec_ptr = std::unique_ptr<T, codec_deleter<T, Free>>;

// Room left after the replies already waiting.
size_t reply_room(const socks_request_t *req)
{
  return sizeof(req->reply) - req->replylen;
}
uint8_t *reply_end(socks_request_t *req)
{
  return reinterpret_cast<uint8_t *>(req->reply) + req->replylen;
}

// Replaces a credential, wiping the one it replaces.
void set_secret(char *&field, size_t old_len, const uint8_t *value, size_t len)
{
  if (field) {
    memwipe(field, 0, old_len);
    zub_free(field);
  }
  field = zub_memdup_nulterm(value, len);
}

// The dotted text of an IPv4 address in host order.
bool format_ipv4(char *out, size_t outlen, uint32_t addr)
{
  in_addr in;
  in.s_addr = htonl(addr);
  return inet_ntop(AF_INET, &in, out, socklen_t(outlen)) != nullptr;
}

bool address_is_mapped(const char *address)
{
  return hooks.addressmap_have_mapping(address, 0) != 0;
}

socks_result_t parse_socks4_request(const uint8_t *raw, size_t datalen, socks_request_t *req,
                                    int log_sockstype, int safe_socks, size_t *drain_out)
{
  if (datalen < 8)
    return SOCKS_RESULT_TRUNCATED;
  req->socks_version = 4;
  socks4_client_request_t *parsed_req = nullptr;
  const ssize_t parsed = socks4_client_request_parse(&parsed_req, raw, datalen);
  codec_ptr<socks4_client_request_t, socks4_client_request_free_> trunnel_req(parsed_req);
  if (parsed == -1 || (parsed == -2 && datalen >= MAX_SOCKS4_HEAD)) {
    log_warn(LD_APP, "socks4: parsing failed - invalid request.");
    return SOCKS_RESULT_INVALID;
  }
  if (parsed == -2)
    return SOCKS_RESULT_TRUNCATED;

  req->command = socks4_client_request_get_command(trunnel_req.get());
  req->port = socks4_client_request_get_port(trunnel_req.get());
  const uint32_t dest_ip = socks4_client_request_get_addr(trunnel_req.get());
  if ((req->port == 0 && req->command != SOCKS_CMD_RESOLVE) || dest_ip == 0) {
    log_warn(LD_APP, "socks4: Port or DestIP is zero. Rejecting.");
    return SOCKS_RESULT_INVALID;
  }
  const bool is_socks4a = dest_ip < 256;

  const char *username = socks4_client_request_get_username(trunnel_req.get());
  const size_t usernamelen = strlen(username);
  if (usernamelen) {
    if (usernamelen > MAX_SOCKS4_USERNAME_LEN) {
      log_warn(LD_APP, "Socks4 user name too long; rejecting.");
      return SOCKS_RESULT_INVALID;
    }
    set_secret(req->username, req->usernamelen, reinterpret_cast<const uint8_t *>(username),
               usernamelen);
    req->usernamelen = usernamelen;
    req->got_auth = 1;
  }

  if (is_socks4a) {
    if (datalen - (8 + usernamelen + 1) > MAX_SOCKS4A_TAIL) {
      log_warn(LD_APP, "socks4: Destaddr too long. Rejecting.");
      return SOCKS_RESULT_INVALID;
    }
    strlcpy(req->address, socks4_client_request_get_socks4a_addr_hostname(trunnel_req.get()),
            sizeof(req->address));
  } else if (!format_ipv4(req->address, sizeof(req->address), dest_ip)) {
    return SOCKS_RESULT_INVALID;
  }

  if (!is_socks4a && !address_is_mapped(req->address)) {
    log_unsafe_socks_warning(4, req->address, req->port, safe_socks);
    if (safe_socks)
      return SOCKS_RESULT_INVALID;
  }
  if (req->command != SOCKS_CMD_CONNECT && req->command != SOCKS_CMD_RESOLVE) {
    // Reverse lookups need SOCKS 5.
    log_warn(LD_APP, "socks4: command %d not recognized. Rejecting.", req->command);
    return SOCKS_RESULT_INVALID;
  }
  if (is_socks4a && log_sockstype)
    log_notice(LD_APP,
               "Your application (using socks4a to port %d) instructed Zub to take care of "
               "the DNS resolution itself if necessary. This is good.",
               req->port);
  if (!string_is_valid_dest(req->address)) {
    log_warn(LD_PROTOCOL,
             "Your application (using socks4 to port %d) gave Zub a malformed hostname: %s. "
             "Rejecting the connection.",
             req->port, escaped_safe_str_client(req->address));
    return SOCKS_RESULT_INVALID;
  }
  *drain_out = size_t(parsed);
  return SOCKS_RESULT_DONE;
}

socks_result_t parse_socks5_userpass_auth(const uint8_t *raw, size_t datalen,
                                          socks_request_t *req, size_t *drain_out)
{
  socks5_client_userpass_auth_t *parsed_req = nullptr;
  const ssize_t parsed = socks5_client_userpass_auth_parse(&parsed_req, raw, datalen);
  codec_ptr<socks5_client_userpass_auth_t, socks5_client_userpass_auth_free_> trunnel_req(
      parsed_req);
  if (parsed == -1) {
    log_warn(LD_APP, "socks5: parsing failed - invalid user/pass authentication message.");
    return SOCKS_RESULT_INVALID;
  }
  if (parsed == -2)
    return SOCKS_RESULT_TRUNCATED;
  *drain_out = size_t(parsed);

  auto *msg = trunnel_req.get();
  const size_t usernamelen = socks5_client_userpass_auth_getlen_username(msg);
  if (usernamelen) {
    set_secret(req->username, req->usernamelen,
               reinterpret_cast<const uint8_t *>(
                   socks5_client_userpass_auth_getconstarray_username(msg)),
               usernamelen);
    req->usernamelen = usernamelen;
    req->got_auth = 1;
  }
  const size_t passwordlen = socks5_client_userpass_auth_getlen_passwd(msg);
  if (passwordlen) {
    set_secret(req->password, req->passwordlen,
               reinterpret_cast<const uint8_t *>(
                   socks5_client_userpass_auth_getconstarray_passwd(msg)),
               passwordlen);
    req->passwordlen = uint8_t(passwordlen);
    req->got_auth = 1;
  }

  if (req->socks_version != 5 ||
      (req->auth_type != SOCKS_NO_AUTH && req->auth_type != SOCKS_USER_PASS))
    return SOCKS_RESULT_INVALID;

  // Any credentials are accepted: they only keep streams apart.
  codec_ptr<socks5_server_userpass_auth_t, socks5_server_userpass_auth_free_> reply(
      socks5_server_userpass_auth_new());
  socks5_server_userpass_auth_set_version(reply.get(), 1);
  socks5_server_userpass_auth_set_status(reply.get(), 0);
  if (const char *errmsg = socks5_server_userpass_auth_check(reply.get())) {
    log_warn(LD_APP, "socks5: server userpass auth validation failed: %s", errmsg);
    return SOCKS_RESULT_INVALID;
  }
  const ssize_t encoded =
      socks5_server_userpass_auth_encode(reply_end(req), reply_room(req), reply.get());
  if (encoded < 0) {
    log_warn(LD_APP, "socks5: server userpass auth encoding failed");
    return SOCKS_RESULT_INVALID;
  }
  req->replylen += size_t(encoded);
  return SOCKS_RESULT_MORE_EXPECTED;
}

socks_result_t parse_socks5_methods(const uint8_t *raw, size_t datalen, socks_request_t *req,
                                    size_t *drain_out)
{
  socks5_client_version_t *parsed_req = nullptr;
  const ssize_t parsed = socks5_client_version_parse(&parsed_req, raw, datalen);
  codec_ptr<socks5_client_version_t, socks5_client_version_free_> trunnel_req(parsed_req);
  if (parsed == -1 || (parsed == -2 && datalen > MAX_SOCKS5_OFFER_HEAD)) {
    log_warn(LD_APP, "socks5: parsing failed - invalid version id/method selection message.");
    return SOCKS_RESULT_INVALID;
  }
  if (parsed == -2)
    return SOCKS_RESULT_TRUNCATED;
  *drain_out = size_t(parsed);

  const size_t n_methods = socks5_client_version_get_n_methods(trunnel_req.get());
  if (n_methods == 0)
    return SOCKS_RESULT_INVALID;
  bool have_user_pass = false, have_no_auth = false;
  for (size_t i = 0; i < n_methods; i++) {
    const uint8_t method = socks5_client_version_get_methods(trunnel_req.get(), i);
    have_user_pass = have_user_pass || method == SOCKS_USER_PASS;
    have_no_auth = have_no_auth || method == SOCKS_NO_AUTH;
  }

  socks_result_t res = SOCKS_RESULT_MORE_EXPECTED;
  uint8_t method;
  if (have_user_pass && !(have_no_auth && req->socks_prefer_no_auth)) {
    method = SOCKS_USER_PASS;
    log_debug(LD_APP, "socks5: accepted method 2 (username/password)");
  } else if (have_no_auth) {
    method = SOCKS_NO_AUTH;
    log_debug(LD_APP, "socks5: accepted method 0 (no authentication)");
  } else {
    log_warn(LD_APP,
             "socks5: offered methods don't include 'no auth' or username/password. "
             "Rejecting.");
    method = SOCKS5_NO_ACCEPTABLE_METHODS;
    res = SOCKS_RESULT_INVALID;
  }
  if (res == SOCKS_RESULT_MORE_EXPECTED) {
    req->auth_type = method;
    req->socks_version = 5;
  }

  codec_ptr<socks5_server_method_t, socks5_server_method_free_> reply(socks5_server_method_new());
  socks5_server_method_set_version(reply.get(), 5);
  socks5_server_method_set_method(reply.get(), method);
  if (const char *errmsg = socks5_server_method_check(reply.get())) {
    log_warn(LD_APP, "socks5: method selection validation failed: %s", errmsg);
    return SOCKS_RESULT_INVALID;
  }
  const ssize_t encoded =
      socks5_server_method_encode(reply_end(req), reply_room(req), reply.get());
  if (encoded < 0) {
    log_warn(LD_APP, "socks5: method selection encoding failed");
    return SOCKS_RESULT_INVALID;
  }
  req->replylen += size_t(encoded);
  return res;
}

socks_result_t parse_socks5_client_request(const uint8_t *raw, size_t datalen,
                                           socks_request_t *req, int log_sockstype,
                                           int safe_socks, size_t *drain_out)
{
  socks5_client_request_t *parsed_req = nullptr;
  const ssize_t parsed = socks5_client_request_parse(&parsed_req, raw, datalen);
  codec_ptr<socks5_client_request_t, socks5_client_request_free_> trunnel_req(parsed_req);
  if (parsed == -1) {
    log_warn(LD_APP, "socks5: parsing failed - invalid client request");
    socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
    return SOCKS_RESULT_INVALID;
  }
  if (parsed == -2)
    return SOCKS_RESULT_TRUNCATED;

  auto *msg = trunnel_req.get();
  req->command = socks5_client_request_get_command(msg);
  req->port = socks5_client_request_get_dest_port(msg);
  req->socks5_atyp = socks5_client_request_get_atype(msg);
  // A name with a NUL in it would name another destination once cut there.
  bool name_has_nul = false;
  switch (req->socks5_atyp) {
    case ATYPE_IPV4:
      if (!format_ipv4(req->address, sizeof(req->address),
                       socks5_client_request_get_dest_addr_ipv4(msg))) {
        socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
        return SOCKS_RESULT_INVALID;
      }
      break;
    case ATYPE_DOMAINNAME: {
      const domainname_t *dns_name = socks5_client_request_getconst_dest_addr_domainname(msg);
      const char *name = dns_name->name.elts_;
      const size_t namelen = dns_name->name.n_;
      name_has_nul = memchr(name, 0, namelen) != nullptr;
      memcpy(req->address, name, namelen);
      req->address[namelen] = '\0';
      break;
    }
    case ATYPE_IPV6: {
      zub_addr_t destaddr;
      zub_addr_from_ipv6_bytes(&destaddr,
                               socks5_client_request_getconstarray_dest_addr_ipv6(msg));
      zub_addr_to_str(req->address, &destaddr, sizeof(req->address), 1);
      break;
    }
    default:
      socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
      return SOCKS_RESULT_INVALID;
  }

  if (req->command != SOCKS_CMD_CONNECT && req->command != SOCKS_CMD_RESOLVE &&
      req->command != SOCKS_CMD_RESOLVE_PTR) {
    socks_request_set_socks5_error(req, SOCKS5_COMMAND_NOT_SUPPORTED);
    return SOCKS_RESULT_INVALID;
  }
  if (req->command == SOCKS_CMD_RESOLVE_PTR && req->socks5_atyp == ATYPE_DOMAINNAME) {
    socks_request_set_socks5_error(req, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
    log_warn(LD_APP, "socks5 received RESOLVE_PTR command with hostname type. Rejecting.");
    return SOCKS_RESULT_INVALID;
  }
  if (name_has_nul || !string_is_valid_dest(req->address)) {
    socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
    log_warn(LD_PROTOCOL,
             "Your application (using socks5 to port %d) gave Zub a malformed hostname: %s. "
             "Rejecting the connection.",
             req->port, escaped_safe_str_client(req->address));
    return SOCKS_RESULT_INVALID;
  }
  if ((req->socks5_atyp == ATYPE_IPV4 || req->socks5_atyp == ATYPE_IPV6) &&
      req->command != SOCKS_CMD_RESOLVE_PTR && !address_is_mapped(req->address)) {
    log_unsafe_socks_warning(5, req->address, req->port, safe_socks);
    if (safe_socks) {
      socks_request_set_socks5_error(req, SOCKS5_NOT_ALLOWED);
      return SOCKS_RESULT_INVALID;
    }
  }
  if (req->socks5_atyp == ATYPE_DOMAINNAME && log_sockstype)
    log_notice(LD_APP,
               "Your application (using socks5 to port %d) instructed Zub to take care of "
               "the DNS resolution itself if necessary. This is good.",
               req->port);
  *drain_out = size_t(parsed);
  return SOCKS_RESULT_DONE;
}

// The first byte of an HTTP request line: CONNECT, GET, HEAD, POST or PUT.
bool starts_like_http(uint8_t first)
{
  return first == 'C' || first == 'G' || first == 'H' || first == 'P';
}

socks_result_t handle_socks_message(const uint8_t *raw, size_t datalen, socks_request_t *req,
                                    int log_sockstype, int safe_socks, size_t *drain_out)
{
  const uint8_t socks_version = raw[0];
  if (socks_version == 4)
    return parse_socks4_request(raw, datalen, req, log_sockstype, safe_socks, drain_out);
  if (socks_version == 5 || socks_version == 1) {
    if (!req->got_auth && (socks_version == 1 || req->auth_type == SOCKS_USER_PASS))
      return parse_socks5_userpass_auth(raw, datalen, req, drain_out);
    if (req->socks_version != 5)
      return parse_socks5_methods(raw, datalen, req, drain_out);
    return parse_socks5_client_request(raw, datalen, req, log_sockstype, safe_socks, drain_out);
  }

  if (starts_like_http(socks_version) &&
      reply_room(req) >= sizeof(SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG)) {
    memcpy(reply_end(req), SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG,
           sizeof(SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG));
    req->replylen += sizeof(SOCKS_PROXY_IS_NOT_AN_HTTP_PROXY_MSG);
  }
  log_warn(LD_APP,
           "Socks version %d not recognized. (This port is not an HTTP proxy; did you want "
           "to use HTTPTunnelPort?)",
           socks_version);
  char *quoted = esc_for_log_len(reinterpret_cast<const char *>(raw), datalen < 8 ? datalen : 8);
  // The event puts its own quotes around the escaped bytes.
  control_event_client_status(LOG_WARN, "SOCKS_UNKNOWN_PROTOCOL DATA=\"%.*s\"",
                              int(strlen(quoted)) - 2, quoted + 1);
  zub_free(quoted);
  return SOCKS_RESULT_INVALID;
}

}  // namespace

int fetch_from_buf_socks(buf_t *buf, socks_request_t *req, int log_sockstype, int safe_socks)
{
  if (buf_datalen(buf) < 2)
    return 0;
  do {
    const char *head = nullptr;
    size_t headlen = 0;
    buf_pullup(buf, MAX_SOCKS_MESSAGE_LEN, &head, &headlen);
    // The parser sees the same bytes however the input arrived in chunks.
    if (headlen > MAX_SOCKS_MESSAGE_LEN)
      headlen = MAX_SOCKS_MESSAGE_LEN;
    size_t n_drain = 0;
    const socks_result_t res = handle_socks_message(reinterpret_cast<const uint8_t *>(head),
                                                    headlen, req, log_sockstype, safe_socks,
                                                    &n_drain);
    switch (res) {
      case SOCKS_RESULT_INVALID:
        buf_clear(buf);
        return -1;
      case SOCKS_RESULT_DONE:
        buf_drain(buf, n_drain);
        return 1;
      case SOCKS_RESULT_TRUNCATED:
        return 0;
      case SOCKS_RESULT_MORE_EXPECTED:
        buf_drain(buf, n_drain);
        break;
    }
  } while (buf_datalen(buf) >= 2);
  return 0;
}

void socks_request_set_socks5_error(socks_request_t *req, int reason)
{
  codec_ptr<socks5_server_reply_t, socks5_server_reply_free_> reply(socks5_server_reply_new());
  socks5_server_reply_set_version(reply.get(), 5);
  socks5_server_reply_set_reply(reply.get(), uint8_t(reason));
  socks5_server_reply_set_reserved(reply.get(), 0);
  socks5_server_reply_set_atype(reply.get(), ATYPE_IPV4);
  socks5_server_reply_set_bind_addr_ipv4(reply.get(), 0);
  socks5_server_reply_set_bind_port(reply.get(), 0);
  if (const char *errmsg = socks5_server_reply_check(reply.get())) {
    log_warn(LD_APP, "socks5: reply validation failed: %s", errmsg);
    return;
  }
  const ssize_t encoded =
      socks5_server_reply_encode(reply_end(req), reply_room(req), reply.get());
  if (encoded < 0) {
    log_warn(LD_APP, "socks5: reply encoding failed: %d", int(encoded));
    return;
  }
  req->replylen += size_t(encoded);
}

void log_unsafe_socks_warning(int socks_protocol, const char *address, uint16_t port,
                              int safe_socks)
{
  static ratelim_t socks_ratelim = RATELIM_INIT(5);
  if (safe_socks)
    log_fn_ratelim(&socks_ratelim, LOG_WARN, LD_APP,
                   "Your application (using socks%d to port %d) is giving Zub only an IP "
                   "address. Applications that do DNS resolves themselves may leak "
                   "information. Consider using Socks4A instead. For more information, "
                   "please see " SOCKS_DOCS_URL " Rejecting.",
                   socks_protocol, port);
  control_event_client_status(LOG_WARN, "DANGEROUS_SOCKS PROTOCOL=SOCKS%d ADDRESS=%s:%d",
                              socks_protocol, address, port);
}

proto_socks_hooks_t *proto_socks_hooks(void)
{
  return &hooks;
}

void proto_socks_hooks_reset(void)
{
  hooks = proto_socks_hooks_t{};
}
