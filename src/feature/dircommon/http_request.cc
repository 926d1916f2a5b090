/*
 * Reads an HTTP request head as plain text and pulls out what the directory code needs. The
 * request-line functions move a pointer forward and copy command and target once the whole line
 * has passed its checks, so a failure leaves nothing to free. The header functions build on
 * http_get_header, whose result is a new string that each of them frees or hands on. No state is
 * kept between calls; the changes made in place are the cut of a ".z" suffix in the caller's URL
 * and the new address text of a connection.
 */
#include "feature/dircommon/http_request.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "core/mainloop/connection.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

bool is_blank(char c)
{
  // Line ends are left out on purpose: skipping them would let a request line continue on the next
  // line of the head.
  return c == ' ' || c == '\t';
}

bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

const char *skip_blanks(const char *s)
{
  while (is_blank(*s))
    ++s;
  return s;
}

// The word at `s`, up to the next white space; empty when the text ends
// before any white space follows it.
std::string_view word_at(const char *s)
{
  // The white space after the word is required, so "GET" at the very end of the text gives an
  // empty view. A caller that got a word can therefore step past it and still stand inside the
  // string.
  const char *end = s;
  while (*end && !is_space(*end))
    ++end;
  if (!*end)
    return {};
  return std::string_view(s, size_t(end - s));
}

// Skips the digits of an unsigned number that fits 32 bits; null when there
// is none or it is larger.
const char *skip_unsigned(const char *s)
{
  uint64_t value = 0;
  const char *start = s;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + uint64_t(*s - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the run of digits is:
    // 4294967295 passes and 4294967296 gives null.
    if (value > UINT32_MAX)
      return nullptr;
  }
  return s == start ? nullptr : s;
}

// An absolute target names the host first: only its path is the target.
std::string_view path_of_absolute(std::string_view url)
{
  if (url.size() <= 3 || url.substr(0, 4) != "http")
    return url;
  std::string_view rest = url.substr(4);
  if (!rest.empty() && rest[0] == 's')
    rest.remove_prefix(1);
  if (rest.substr(0, 3) != "://")
    return url;
  const size_t slash = rest.find('/', 3);
  if (slash == std::string_view::npos)
    return url;
  log_debug(LD_HTTP, "Skipping over 'http[s]://hostname/' string");
  return rest.substr(slash);
}

}  // namespace

int parse_http_command(const char *headers, char **command_out, char **url_out)
{
  const char *s = skip_blanks(headers);
  const std::string_view command = word_at(s);
  if (command.empty())
    return -1;
  s = skip_blanks(s + command.size());
  const std::string_view url = word_at(s);
  if (url.empty())
    return -1;
  s = skip_blanks(s + url.size());
  static constexpr char VERSION[] = "HTTP/1.";
  if (strncmp(s, VERSION, sizeof(VERSION) - 1))
    return -1;
  // The carriage return must follow the digits directly: "HTTP/1.0" and "HTTP/1.1" both pass,
  // while a blank before the line end is refused.
  s = skip_unsigned(s + sizeof(VERSION) - 1);
  if (!s || *s != '\r')
    return -1;
  const std::string_view target = path_of_absolute(url);
  *command_out = zub_strndup(command.data(), command.size());
  *url_out = zub_strndup(target.data(), target.size());
  return 0;
}

int parse_http_url(const char *headers, char **url_out)
{
  char *command = nullptr;
  char *url = nullptr;
  if (parse_http_command(headers, &command, &url) < 0)
    return -1;
  zub_free(command);
  if (strncmp(url, "/zub/", 5)) {
    char *below = nullptr;
    zub_asprintf(&below, "/zub%s%s", url[0] == '/' ? "" : "/", url);
    zub_free(url);
    url = below;
  }
  *url_out = url;
  return 0;
}

char *http_get_header(const char *headers, const char *which)
{
  const size_t which_len = strlen(which);
  // Names are compared at line starts only, so the same text inside another value does not match.
  // A blank line does not end the scan; text behind the head would be searched as well.
  for (const char *line = headers; line && *line;) {
    if (!strncasecmp(line, which, which_len)) {
      const char *value = line + which_len;
      return zub_strndup(value, strcspn(value, "\r\n"));
    }
    line = strchr(line, '\n');
    if (line)
      ++line;
  }
  return nullptr;
}

http_request_kind_t http_request_kind(const char *headers)
{
  if (!strncasecmp(headers, "GET", 3))
    return HTTP_REQUEST_GET;
  if (!strncasecmp(headers, "POST", 4))
    return HTTP_REQUEST_POST;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Got headers %s with unknown command. Closing.", escaped(headers));
  return HTTP_REQUEST_UNKNOWN;
}

time_t http_request_if_modified_since(const char *headers)
{
  char *value = http_get_header(headers, "If-Modified-Since: ");
  if (!value)
    return 0;
  log_debug(LD_DIR, "If-Modified-Since is '%s'.", escaped(value));
  time_t when = 0;
  struct tm tm;
  // Either failure gives 0, the same answer as a missing header, so callers cannot tell the two
  // apart.
  if (parse_http_time(value, &tm) < 0 || zub_timegm(&tm, &when) < 0)
    when = 0;
  zub_free(value);
  return when;
}

unsigned parse_accept_encoding_header(const char *value)
{
  unsigned methods = 1u << NO_METHOD;
  smartlist_t *tokens = smartlist_new();
  smartlist_split_string(tokens, value, ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  SMARTLIST_FOREACH_BEGIN (tokens, char *, token) {
    const compress_method_t m = compression_method_get_by_name(token);
    if (m != UNKNOWN_METHOD)
      methods |= 1u << m;
    zub_free(token);
  } SMARTLIST_FOREACH_END(token);
  smartlist_free(tokens);
  return methods;
}

unsigned http_request_compression_capability(char *url, const char *headers)
{
  const size_t url_len = strlen(url);
  unsigned methods;
  char *accept = http_get_header(headers, "Accept-Encoding: ");
  // A URL that is just ".z" keeps its text. The suffix is cut before the headers matter, so the
  // caller looks up the same document name whichever method is chosen.
  if (url_len > 2 && !strcmp(url + url_len - 2, ".z")) {
    url[url_len - 2] = '\0';
    // A ".z" URL has always meant "deflated or plain".
    methods = (1u << ZLIB_METHOD) | (1u << NO_METHOD);
    if (accept)
      methods |= parse_accept_encoding_header(accept);
  } else {
    methods = accept ? parse_accept_encoding_header(accept) : (1u << NO_METHOD);
  }
  zub_free(accept);
  return methods & zub_compress_get_supported_method_bitmask();
}

void http_set_address_origin(const char *headers, connection_t *conn)
{
  // Only a front-end proxy on this host may speak for its client: from
  // anyone else the header would let a peer choose the address we record.
  if (conn->linked || !zub_addr_is_loopback(&conn->addr))
    return;
  char *forwarded = http_get_header(headers, "Forwarded-For: ");
  if (!forwarded)
    forwarded = http_get_header(headers, "X-Forwarded-For: ");
  if (!forwarded)
    return;
  zub_addr_t addr;
  // `forwarded` is owned here: it is freed when refused and otherwise becomes the connection's
  // address text, replacing the freed old one. conn->addr itself stays the loopback address, so
  // the test above gives the same result on a later request.
  if (zub_addr_parse(&addr, forwarded) < 0 || zub_addr_is_internal(&addr, 0)) {
    log_debug(LD_DIR, "Ignoring local/internal IP %s", escaped(forwarded));
    zub_free(forwarded);
    return;
  }
  zub_free(conn->address);
  conn->address = forwarded;
}

int parse_one_diff_hash(uint8_t *digest, const char *hex, const char *location,
                        const char *action)
{
  if (base16_decode(digest, DIGEST256_LEN, hex, strlen(hex)) == DIGEST256_LEN)
    return 0;
  log_fn(get_protocol_warning_severity_level(), LD_DIR, "%s contained bogus digest %s; %s.",
         location, escaped(hex), action);
  return -1;
}
