/*
 * Takes a response head apart and holds the tables that decide which compression is offered,
 * accepted and sent. parse_http_response checks the status line first and then looks for headers
 * in a trimmed list of lines that it frees before returning. The choosing functions walk their
 * table from the front, so the order of entries is the policy and reordering a table changes
 * behaviour on the wire. Offers and acceptance are limited to methods this build supports; the
 * server's choice relies on the mask it is given.
 */
#include "feature/dircommon/http_response.h"

#include <bsd/string.h>

#include <cctype>
#include <cstring>
#include <span>

#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

const compress_method_t client_meth_pref[5] = {LZMA_METHOD, ZSTD_METHOD, ZLIB_METHOD,
                                               GZIP_METHOD, NO_METHOD};
const compress_method_t client_meth_allowed_anonymous_compression[3] = {ZLIB_METHOD, GZIP_METHOD,
                                                                        NO_METHOD};
const compress_method_t srv_meth_pref_precompressed[5] = {LZMA_METHOD, ZSTD_METHOD, ZLIB_METHOD,
                                                          GZIP_METHOD, NO_METHOD};
// LZMA is missing here, so a peer whose mask names LZMA and NO_METHOD gets a streamed body
// uncompressed.
const compress_method_t srv_meth_pref_streaming_compression[4] = {ZSTD_METHOD, ZLIB_METHOD,
                                                                  GZIP_METHOD, NO_METHOD};

namespace {

// Reads an unsigned number that fits 32 bits at *s; false when there is
// none or it is larger.
bool read_unsigned(const char **s, unsigned *out)
{
  uint64_t value = 0;
  const char *p = *s;
  // *s moves only on success, after at least one digit. The limit is tested at each digit, which
  // keeps the 64-bit value from wrapping on a long run.
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + uint64_t(*p - '0');
    if (value > UINT32_MAX)
      return false;
  }
  if (p == *s)
    return false;
  *s = p;
  *out = unsigned(value);
  return true;
}

// "HTTP/1.<minor> <code>": 0 or 1, then 100 to 599; what follows is free.
bool read_status_line(const char *head, int *code)
{
  const char *p = head;
  // isspace is undefined for negative values other than EOF, and a plain char may be negative for
  // bytes above 127; hence the cast.
  while (isspace(static_cast<unsigned char>(*p)))
    ++p;
  unsigned minor = 0;
  unsigned status = 0;
  if (strncmp(p, "HTTP/1.", 7))
    return false;
  p += 7;
  if (!read_unsigned(&p, &minor) || *p != ' ')
    return false;
  ++p;
  if (!read_unsigned(&p, &status))
    return false;
  // The code is stored after this test, so a refused line such as "HTTP/1.1 600" leaves the
  // caller's variable as it was.
  if (minor > 1 || status < 100 || status >= 600)
    return false;
  *code = int(status);
  return true;
}

const char *line_value(const smartlist_t *lines, const char *name)
{
  // The match is case-sensitive and sits at the start of a line. The result points into the list's
  // own string, so it must be used before the lines are freed.
  const size_t len = strlen(name);
  for (const char *line : smartlist_range<const char>(lines))
    if (!strncmp(line, name, len))
      return line + len;
  return nullptr;
}

}  // namespace

int parse_http_response(const char *headers, int *code, time_t *date,
                        compress_method_t *compression, char **reason)
{
  zub_require(headers);
  zub_require(code);
  // Cleared before the first check, so a caller may free *reason after a failure too. *date and
  // *compression are not touched when the status line is bad.
  if (reason)
    *reason = nullptr;
  if (!read_status_line(headers, code)) {
    log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
    return -1;
  }

  smartlist_t *lines = smartlist_new();
  smartlist_split_string(lines, headers, "\n", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  if (reason && smartlist_len(lines)) {
    smartlist_t *pieces = smartlist_new();
    // At most three pieces, so the blanks inside the reason survive: "HTTP/1.0 404 Not found"
    // gives "HTTP/1.0", "404" and "Not found". With two pieces there is no reason and *reason
    // stays null.
    smartlist_split_string(pieces, static_cast<const char *>(smartlist_get(lines, 0)), " ",
                           SPLIT_TRIM | SPLIT_SKIP_EMPTY, 3);
    if (smartlist_len(pieces) == 3)
      *reason = zub_strdup(static_cast<const char *>(smartlist_get(pieces, 2)));
    SMARTLIST_FOREACH(pieces, char *, piece, zub_free(piece));
    smartlist_free(pieces);
  }
  if (date) {
    *date = 0;
    if (const char *value = line_value(lines, "Date: ")) {
      char text[RFC1123_TIME_LEN + 1];
      // The copy is cut to the length of an RFC 1123 date, so anything that follows the date on
      // the line does not reach the parser.
      strlcpy(text, value, sizeof(text));
      time_t when = 0;
      if (parse_rfc1123_time(text, &when) == 0)
        *date = when;
    }
  }
  if (compression) {
    *compression = NO_METHOD;
    if (const char *value = line_value(lines, "Content-Encoding: ")) {
      *compression = compression_method_get_by_name(value);
      // An unknown encoding is not a failure: the caller still gets 0 and must look at
      // *compression itself.
      if (*compression == UNKNOWN_METHOD)
        log_info(LD_HTTP, "Unrecognized content encoding: %s. Trying to deal.", escaped(value));
    }
  }
  SMARTLIST_FOREACH(lines, char *, line, zub_free(line));
  smartlist_free(lines);
  return 0;
}

char *directory_accept_encoding_value(void)
{
  smartlist_t *tokens = smartlist_new();
  // The list borrows the method names and the cast merely satisfies its element type. That is why
  // the list is freed below but its strings are not.
  for (compress_method_t m : client_meth_pref)
    if (zub_compress_supports_method(m))
      smartlist_add(tokens, const_cast<char *>(compression_method_get_name(m)));
  char *value = smartlist_join_strings(tokens, ", ", 0, nullptr);
  smartlist_free(tokens);
  return value;
}

int allowed_anonymous_connection_compression_method(compress_method_t method)
{
  // A method outside the table gives 0 even when this build supports it, as with LZMA and ZSTD.
  for (compress_method_t m : client_meth_allowed_anonymous_compression)
    if (m == method)
      return zub_compress_supports_method(method);
  return 0;
}

void warn_disallowed_anonymous_compression_method(compress_method_t method)
{
  const char *name = compression_method_get_human_name(method);
  log_fn(get_protocol_warning_severity_level(), LD_HTTP,
         "Received a %s HTTP response, which is not allowed for anonymous directory requests.",
         name ? name : "unknown encoding");
}

compress_method_t find_best_compression_method(unsigned methods, int stream)
{
  // A span is needed because the two tables differ in length. With the bits for LZMA and ZLIB set,
  // a precompressed document goes out as LZMA and a streamed one as ZLIB.
  const std::span<const compress_method_t> table =
      stream ? std::span<const compress_method_t>(srv_meth_pref_streaming_compression)
             : std::span<const compress_method_t>(srv_meth_pref_precompressed);
  for (compress_method_t m : table)
    if (methods & (1u << m))
      return m;
  return NO_METHOD;
}
