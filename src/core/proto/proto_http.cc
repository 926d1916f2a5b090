#include "core/proto/proto_http.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

constexpr std::string_view HEADER_END = "\r\n\r\n";
constexpr std::string_view CONTENT_LENGTH = "\r\nContent-Length: ";

// The value of a Content-Length line: digits, then only white space up to
// the end of the line. -1 when it is anything else or above 2147483647.
long parse_content_length(const char *p, const char *eol)
{
  long value = 0;
  const char *digits = p;
  for (; p < eol && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 2147483647L)
      return -1;
  }
  if (p == digits)
    return -1;
  for (; p < eol; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r')
      return -1;
  return value;
}

char *take_string(buf_t *buf, size_t len)
{
  char *s = static_cast<char *>(zub_malloc(len + 1));
  buf_get_bytes(buf, s, len);
  s[len] = '\0';
  return s;
}

// Both readers: with body_needs_length, a message without Content-Length
// ends at its header block.
int fetch_http(buf_t *buf, char **headers_out, size_t max_headerlen, char **body_out,
               size_t *body_used, size_t max_bodylen, int force_complete, bool body_needs_length)
{
  const size_t datalen = buf_datalen(buf);
  if (datalen == 0)
    return 0;

  // A terminator starting at max_headerlen is still found, so the search
  // needs that many bytes plus the terminator's own.
  const char *head = nullptr;
  size_t head_len = 0;
  const size_t want = max_headerlen > SIZE_MAX - HEADER_END.size() ? SIZE_MAX : max_headerlen + HEADER_END.size();
  buf_pullup(buf, want, &head, &head_len);
  const size_t search_len = std::min(head_len, want);
  const char *end = static_cast<const char *>(
      zub_memmem(head, search_len, HEADER_END.data(), HEADER_END.size()));
  if (!end) {
    if (datalen > max_headerlen) {
      log_debug(LD_HTTP, "headers too long.");
      return -1;
    }
    log_debug(LD_HTTP, "headers not all here yet.");
    return 0;
  }

  const size_t headerlen = size_t(end - head) + HEADER_END.size();
  const char *cl = static_cast<const char *>(
      zub_memmem(head, headerlen, CONTENT_LENGTH.data(), CONTENT_LENGTH.size()));
  size_t bodylen = body_needs_length && !cl ? 0 : datalen - headerlen;
  log_debug(LD_HTTP, "headerlen %d, bodylen %d.", int(headerlen), int(bodylen));
  if (headerlen >= max_headerlen) {
    log_warn(LD_HTTP, "headerlen %d larger than %d. Failing.", int(headerlen), int(max_headerlen - 1));
    return -1;
  }
  if (bodylen >= max_bodylen) {
    log_warn(LD_HTTP, "bodylen %d larger than %d. Failing.", int(bodylen), int(max_bodylen - 1));
    return -1;
  }

  if (cl) {
    const char *value = cl + CONTENT_LENGTH.size();
    const char *eol = static_cast<const char *>(memchr(value, '\n', size_t(head + headerlen - value)));
    const long contentlen = eol ? parse_content_length(value, eol) : -1;
    if (contentlen < 0) {
      log_warn(LD_PROTOCOL, "Content-Length is bogus; maybe someone is trying to crash us.");
      return -1;
    }
    log_debug(LD_HTTP, "Got a contentlen of %d.", int(contentlen));
    if (bodylen < size_t(contentlen)) {
      if (!force_complete) {
        log_debug(LD_HTTP, "body not all here yet.");
        return 0;
      }
    } else if (bodylen > size_t(contentlen)) {
      bodylen = size_t(contentlen);
      log_debug(LD_HTTP, "bodylen reduced to %d.", int(bodylen));
    }
  }

  if (headers_out)
    *headers_out = take_string(buf, headerlen);
  else
    buf_drain(buf, headerlen);
  if (body_out) {
    zub_require(body_used);
    *body_used = bodylen;
    *body_out = take_string(buf, bodylen);
  } else {
    buf_drain(buf, bodylen);
  }
  return 1;
}

} // namespace

int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen, char **body_out,
                        size_t *body_used, size_t max_bodylen, int force_complete)
{
  return fetch_http(buf, headers_out, max_headerlen, body_out, body_used, max_bodylen,
                    force_complete, false);
}

int fetch_from_buf_http_request(buf_t *buf, char **headers_out, size_t max_headerlen,
                                size_t max_bodylen)
{
  return fetch_http(buf, headers_out, max_headerlen, nullptr, nullptr, max_bodylen, 0, true);
}

int peek_buf_has_http_command(const buf_t *buf)
{
  static constexpr std::string_view methods[] = {"CONNECT ", "DELETE ", "GET ", "POST ", "PUT "};
  char start[8];
  const size_t n = std::min(buf_datalen(buf), sizeof(start));
  buf_peek(buf, start, n);
  const std::string_view have(start, n);
  for (std::string_view m : methods)
    if (have.starts_with(m))
      return 1;
  return 0;
}
