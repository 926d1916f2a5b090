#include "feature/dircache/dircache.h"

#include <cstring>
#include <string>

#include "app/config/config_services.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/connection.h"
#include "core/or/relay.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dircache/dircache_internal.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/http_request.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

dircache_hooks_t hooks;

using get_handler_fn = int (*)(dir_connection_t *conn, const get_handler_args_t *args);
struct url_table_ent_t {
  const char *string;
  bool is_prefix;
  get_handler_fn handler;
};

// The first row that matches handles the request: the consensus rows come
// before the other status-vote rows that would take them.
constexpr url_table_ent_t url_table[] = {
    {"/zub/", false, handle_get_frontpage},
    {"/zub/status-vote/current/consensus", true, handle_get_current_consensus},
    {"/zub/status-vote/current/", true, handle_get_status_vote},
    {"/zub/status-vote/next/", true, handle_get_status_vote},
    {"/zub/micro/d/", true, handle_get_microdesc},
    {"/zub/server/", true, handle_get_descriptor},
    {"/zub/extra/", true, handle_get_descriptor},
    {"/zub/keys/", true, handle_get_keys},
    {"/zub/rendezvous2/", true, handle_get_hs_descriptor_v2},
    {"/zub/hs/3/", true, handle_get_hs_descriptor_v3},
    {"/zub/robots.txt", false, handle_get_robots},
    {"/zub/networkstatus-bridges", false, handle_get_networkstatus_bridges},
};

// Whether the client is one of ours or nearby: such a client learns
// nothing from being told its address. The client is the one a local
// front end named, when it did.
bool client_is_local(const connection_t *conn)
{
  zub_addr_t addr;
  if (zub_addr_parse(&addr, conn->address) < 0)
    addr = conn->addr;
  if (zub_addr_is_v4(&addr))
    return is_local_addr(zub_addr_to_ipv4h(&addr));
  return zub_addr_is_internal(&addr, 0);
}

// An onion-service descriptor upload below "/zub/hs/": the version must be
// 3 and the descriptor stored. Whether it was.
bool handle_post_hs_descriptor(const char *url, const char *body)
{
  const char *at = url + strlen("/zub/hs/");
  const char *end = nullptr;
  int ok = 0;
  const long version = zub_parse_long(at, 10, 0, INT32_MAX, &ok, &end);
  if (!ok || strcmpstart(end, "/publish") || version != HS_VERSION_THREE)
    return false;
  return hooks.hs_cache_store_as_dir.get_or(hs_cache_store_as_dir)(body) == 0;
}

// The descriptor upload to an authority.
void handle_post_descriptors(dir_connection_t *conn, const char *body, size_t body_len)
{
  const uint8_t purpose =
      authdir_mode_bridge(get_options()) ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
  const char *msg = "[None]";
  const was_router_added_t r = hooks.dirserv_add_multiple_descriptors.get_or(
      dirserv_add_multiple_descriptors)(body, body_len, purpose, conn->base_.address, &msg);
  zub_expect(msg);
  if (WRA_WAS_ADDED(r)) {
    write_short_http_response(conn, 200, msg);
  } else if (WRA_WAS_OUTDATED(r)) {
    write_http_response_header_impl(conn, -1, nullptr, nullptr, "X-Descriptor-Not-New: Yes\r\n",
                                    -1);
  } else {
    log_info(LD_DIRSERV, "Rejected router descriptor or extra-info from %s (\"%s\").",
             conn->base_.address, msg);
    write_short_http_response(conn, 400, msg);
  }
}

}  // namespace

dircache_hooks_t *dircache_hooks(void)
{
  return &hooks;
}

void dircache_hooks_reset(void)
{
  hooks = dircache_hooks_t{};
}

// ---- Reading a request ----

int directory_handle_command(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  char *headers = nullptr;
  char *body = nullptr;
  size_t body_len = 0;
  switch (connection_fetch_from_buf_http(base, &headers, MAX_HEADERS_SIZE, &body, &body_len,
                                         MAX_DIR_UL_SIZE, 0)) {
    case -1:
      log_warn(LD_DIRSERV, "Request too large from address '%s' to DirPort. Closing.",
               safe_str(base->address));
      return -1;
    case 0:
      log_debug(LD_DIRSERV, "command not all here yet.");
      return 0;
    default:
      break;
  }
  http_set_address_origin(headers, base);
  int r;
  switch (http_request_kind(headers)) {
    case HTTP_REQUEST_GET:
      r = directory_handle_command_get(conn, headers, body, body_len);
      break;
    case HTTP_REQUEST_POST:
      r = directory_handle_command_post(conn, headers, body, body_len);
      break;
    default:
      // Logged by the reader of the command.
      r = -1;
      break;
  }
  zub_free(headers);
  zub_free(body);
  return r;
}

int directory_handle_command_get(dir_connection_t *conn, const char *headers, const char *,
                                 size_t)
{
  log_debug(LD_DIRSERV, "Received GET command.");
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  char *url = nullptr;
  if (parse_http_url(headers, &url) < 0) {
    write_short_http_response(conn, 400, "Bad request");
    return 0;
  }
  get_handler_args_t args;
  args.if_modified_since = http_request_if_modified_since(headers);
  log_debug(LD_DIRSERV, "rewritten url as '%s'.", escaped(url));
  args.compression_supported = http_request_compression_capability(url, headers);
  args.url = url;
  args.headers = headers;
  for (const url_table_ent_t &row : url_table) {
    const bool match = row.is_prefix ? !strcmpstart(url, row.string) : !strcmp(url, row.string);
    if (match) {
      const int r = row.handler(conn, &args);
      zub_free(url);
      return r;
    }
  }
  write_short_http_response(conn, 404, "Not found");
  zub_free(url);
  return 0;
}

int directory_handle_command_post(dir_connection_t *conn, const char *headers, const char *body,
                                  size_t body_len)
{
  const or_options_t *options = get_options();
  log_debug(LD_DIRSERV, "Received POST command.");
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  if (!public_server_mode(options)) {
    log_info(LD_DIR, "Rejected dir post request from %s since we're not a public relay.",
             conn->base_.address);
    write_short_http_response(conn, 503, "Not acting as a public relay");
    return 0;
  }
  char *url = nullptr;
  if (parse_http_url(headers, &url) < 0) {
    write_short_http_response(conn, 400, "Bad request");
    return 0;
  }
  log_debug(LD_DIRSERV, "rewritten url as '%s'.", escaped(url));

  // Onion-service descriptors come only over circuits.
  if (connection_dir_is_encrypted(conn) && !strcmpstart(url, "/zub/rendezvous2/publish")) {
    if (hooks.rend_cache_store_v2_desc_as_dir.get_or(rend_cache_store_v2_desc_as_dir)(body) < 0) {
      log_warn(LD_REND, "Rejected v2 rend descriptor (body size %d) from %s.", int(body_len),
               conn->base_.address);
      write_short_http_response(conn, 400, "Invalid v2 service descriptor rejected");
    } else {
      write_short_http_response(conn, 200, "Service descriptor (v2) stored");
      log_info(LD_REND, "Handled v2 rendezvous descriptor post: accepted");
    }
  } else if (connection_dir_is_encrypted(conn) && !strcmpstart(url, "/zub/hs/")) {
    if (handle_post_hs_descriptor(url, body)) {
      log_info(LD_REND, "Publish request for HS descriptor handled successfully.");
      write_short_http_response(conn, 200, "HS descriptor stored successfully.");
    } else {
      write_short_http_response(conn, 400, "Invalid HS descriptor. Rejected.");
    }
  } else if (!authdir_mode(options)) {
    write_short_http_response(conn, 400,
                              "Nonauthoritative directory does not accept posted server "
                              "descriptors");
  } else if (!strcmp(url, "/zub/")) {
    handle_post_descriptors(conn, body, body_len);
  } else if (options->V3AuthoritativeDir && !strcmp(url, "/zub/post/vote")) {
    const char *msg = "OK";
    int status = 0;
    if (hooks.dirvote_add_vote.get_or(dirvote_add_vote)(body, &msg, &status)) {
      write_short_http_response(conn, status, "Vote stored");
    } else {
      zub_expect(msg);
      log_warn(LD_DIRSERV, "Rejected vote from %s (\"%s\").", conn->base_.address, msg);
      write_short_http_response(conn, status, msg);
    }
  } else if (options->V3AuthoritativeDir && !strcmp(url, "/zub/post/consensus-signature")) {
    const char *msg = nullptr;
    if (hooks.dirvote_add_signatures.get_or(dirvote_add_signatures)(body, conn->base_.address,
                                                                    &msg) >= 0) {
      write_short_http_response(conn, 200, msg ? msg : "Signatures stored");
    } else {
      log_warn(LD_DIR, "Unable to store signatures posted by %s: %s", conn->base_.address,
               msg ? msg : "???");
      write_short_http_response(conn, 400, msg ? msg : "Unable to store signatures");
    }
  } else {
    write_short_http_response(conn, 404, "Not found");
  }
  zub_free(url);
  return 0;
}

// ---- Small GET handlers ----

int handle_get_frontpage(dir_connection_t *conn, const get_handler_args_t *)
{
  const char *frontpage = get_dirportfrontpage();
  if (!frontpage) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  const size_t len = strlen(frontpage);
  write_http_response_header_impl(conn, long(len), "text/html", "identity", nullptr,
                                  DIRPORTFRONTPAGE_CACHE_LIFETIME);
  connection_buf_add(frontpage, len, &conn->base_);
  return 0;
}

int handle_get_robots(dir_connection_t *conn, const get_handler_args_t *)
{
  static constexpr char robots[] = "User-agent: *\r\nDisallow: /\r\n";
  const size_t len = sizeof(robots) - 1;
  write_http_response_headers(conn, long(len), NO_METHOD, nullptr, ROBOTS_CACHE_LIFETIME);
  connection_buf_add(robots, len, &conn->base_);
  return 0;
}

int handle_get_hs_descriptor_v3(dir_connection_t *conn, const get_handler_args_t *args)
{
  const char *desc = nullptr;
  // A directory hands descriptors only to circuits, never to the DirPort.
  if (!connection_dir_is_encrypted(conn) ||
      hooks.hs_cache_lookup_as_dir.get_or(hs_cache_lookup_as_dir)(
          HS_VERSION_THREE, args->url + strlen("/zub/hs/3/"), &desc) <= 0 ||
      !desc) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  const size_t len = strlen(desc);
  write_http_response_headers(conn, long(len), NO_METHOD, nullptr, 0);
  connection_buf_add(desc, len, &conn->base_);
  return 0;
}

int handle_get_hs_descriptor_v2(dir_connection_t *conn, const get_handler_args_t *args)
{
  if (!connection_dir_is_encrypted(conn)) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  const char *query = args->url + strlen("/zub/rendezvous2/");
  if (!rend_valid_descriptor_id(query)) {
    write_short_http_response(conn, 400, "Bad request");
    return 0;
  }
  log_info(LD_REND, "Got a v2 rendezvous descriptor request for ID '%s'",
           escaped_safe_str(query));
  const char *desc = nullptr;
  switch (hooks.rend_cache_lookup_v2_desc_as_dir.get_or(rend_cache_lookup_v2_desc_as_dir)(query,
                                                                                          &desc)) {
    case 1: {
      const size_t len = strlen(desc);
      write_http_response_headers(conn, long(len), NO_METHOD, nullptr, 0);
      connection_buf_add(desc, len, &conn->base_);
      break;
    }
    case 0:
      write_short_http_response(conn, 404, "Not found");
      break;
    default:
      write_short_http_response(conn, 400, "Bad request");
      break;
  }
  return 0;
}

int handle_get_networkstatus_bridges(dir_connection_t *conn, const get_handler_args_t *args)
{
  const or_options_t *options = get_options();
  // Anything but a tunnelled request to a bridge authority with a password
  // gets no answer at all, at once: holding the socket to the stall limit
  // would only keep a descriptor busy.
  if (!options->BridgeAuthoritativeDir || !options->BridgePassword_AuthDigest_ ||
      !connection_dir_is_encrypted(conn))
    return -1;
  char *header = http_get_header(args->headers, "Authorization: Basic ");
  char digest[DIGEST256_LEN];
  const bool match = header &&
                     crypto_digest256(digest, header, strlen(header), DIGEST_SHA256) == 0 &&
                     zub_memeq(digest, options->BridgePassword_AuthDigest_, DIGEST256_LEN);
  memwipe(digest, 0, sizeof(digest));
  if (header)
    memwipe(header, 0, strlen(header));
  zub_free(header);
  if (!match) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  char *status = networkstatus_getinfo_by_purpose("bridge", time(nullptr));
  const size_t len = status ? strlen(status) : 0;
  write_http_response_headers(conn, long(len), NO_METHOD, nullptr, 0);
  if (len)
    connection_buf_add(status, len, &conn->base_);
  zub_free(status);
  return 0;
}

// ---- Response heads ----

void write_http_response_header_impl(dir_connection_t *conn, long length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime)
{
  const time_t now = approx_time();
  char date[RFC1123_TIME_LEN + 1];
  format_rfc1123_time(date, now);
  std::string head = std::string("HTTP/1.0 200 OK\r\nDate: ") + date + "\r\n";
  if (type)
    head += std::string("Content-Type: ") + type + "\r\n";
  // A client on our own network would learn a private address.
  if (!client_is_local(&conn->base_))
    head += std::string("X-Your-Address-Is: ") + conn->base_.address + "\r\n";
  if (encoding)
    head += std::string("Content-Encoding: ") + encoding + "\r\n";
  if (length >= 0)
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (cache_lifetime > 0) {
    char expires[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(expires, now + cache_lifetime);
    head += std::string("Expires: ") + expires + "\r\n";
  } else if (cache_lifetime == 0) {
    head += "Pragma: no-cache\r\n";
  }
  if (extra_headers)
    head += extra_headers;
  head += "\r\n";
  connection_buf_add(head.data(), head.size(), &conn->base_);
}

void write_http_response_headers(dir_connection_t *conn, long length, compress_method_t method,
                                 const char *extra_headers, long cache_lifetime)
{
  write_http_response_header_impl(conn, length,
                                  method == NO_METHOD ? "text/plain" : "application/octet-stream",
                                  compression_method_get_name(method), extra_headers,
                                  cache_lifetime);
}

void write_short_http_response(dir_connection_t *conn, int status, const char *reason_phrase)
{
  if (!reason_phrase) {
    zub_unreachable_once();
    reason_phrase = "unspecified";
  }
  std::string date_line;
  if (server_mode(get_options())) {
    char date[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(date, approx_time());
    date_line = std::string("Date: ") + date + "\r\n";
  }
  const std::string head =
      "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase + "\r\n" + date_line + "\r\n";
  log_debug(LD_DIRSERV, "Wrote status 'HTTP/1.0 %d %s'", status, reason_phrase);
  connection_buf_add(head.data(), head.size(), &conn->base_);
}

compression_level_t choose_compression_level(ssize_t n_bytes)
{
  // Short of memory lately: spend time, not buffers.
  if (have_been_under_memory_pressure())
    return HIGH_COMPRESSION;
  if (n_bytes < 0)
    return HIGH_COMPRESSION;
  if (n_bytes < 1024)
    return LOW_COMPRESSION;
  if (n_bytes < 2048)
    return MEDIUM_COMPRESSION;
  return HIGH_COMPRESSION;
}
