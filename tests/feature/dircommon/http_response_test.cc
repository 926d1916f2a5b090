// Response heads as a directory client reads them, and the compression
// methods each side offers and picks.
#include "feature/dircommon/http_response.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Statuses from 100 to 599 are accepted, errors included: the return value says whether the line
// could be read, not whether the request succeeded.
TEST(HttpResponse, StatusLines)
{
  struct Case {
    const char *head;
    int code;  // 0: refused
    const char *reason;  // null: none given
  };
  // 4294967496 is 2^32 + 200 and would turn into 200 if cut to 32 bits, so it must be refused.
  // Extra zeros, as in 1.00 and 0200, are accepted and blanks around the reason are trimmed, but a
  // second space before the status is not allowed.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 404 Not found\r\nX: y\r\n\r\n", 404, "Not found"},
      {" \r\n\tHTTP/1.0 503 Directory busy, try again later\r\n\r\n", 503,
       "Directory busy, try again later"},
      {"HTTP/1.0 304\r\n\r\n", 304, nullptr},
      {"HTTP/1.0 100 Continue\r\n\r\n", 100, "Continue"},
      {"HTTP/1.0 599 x\r\n\r\n", 599, "x"},
      {"HTTP/1.00 0200   Fine  \r\n\r\n", 200, "Fine"},
      {"HTTP/2.0 200 OK\r\n\r\n", 0, nullptr},
      {"HTTP/1.2 200 OK\r\n\r\n", 0, nullptr},
      {"HTTP/1.0 600 Too far\r\n\r\n", 0, nullptr},
      {"HTTP/1.0 99 Too low\r\n\r\n", 0, nullptr},
      {"HTTP/1.0  200 OK\r\n\r\n", 0, nullptr},
      {"HTTP/1.0 4294967496 OK\r\n\r\n", 0, nullptr},
      {"HTTP/1.0\r\n\r\n", 0, nullptr},
      {"ICY 200 OK\r\n\r\n", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    LogCapture logs;
    int code = -1;
    // This value is neither null nor a real string, so the parser has to overwrite it for refused
    // heads too; otherwise the null checks fail and zub_free gets a bad pointer.
    char *reason = reinterpret_cast<char *>(1);
    // Null may be passed for results the caller does not want, here the date and the compression
    // method.
    ASSERT_EQ(parse_http_response(c.head, &code, nullptr, nullptr, &reason), c.code ? 0 : -1);
    if (c.code) {
      EXPECT_EQ(code, c.code);
      if (c.reason)
        EXPECT_STREQ(reason, c.reason);
      else
        EXPECT_EQ(reason, nullptr);
    } else {
      EXPECT_EQ(reason, nullptr);
      EXPECT_TRUE(logs.contains(std::string("Failed to parse header ") + escaped(c.head)));
    }
    zub_free(reason);
  }
}

TEST(HttpResponse, DateAndEncodingLines)
{
  struct Case {
    const char *lines;
    time_t date;
    compress_method_t method;
  };
  // A missing or unreadable Date gives 0, and of two Date lines the first counts. An unknown
  // encoding does not fail the parse: br gives UNKNOWN_METHOD with a return value of 0.
  const Case cases[] = {
      {"", 0, NO_METHOD},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777, NO_METHOD},
      // Only the first 29 characters of the value count.
      {"Date: Sun, 06 Nov 1994 08:49:37 GMTand more\r\n", 784111777, NO_METHOD},
      {"Date: yesterday\r\n", 0, NO_METHOD},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\n", 784111777,
       NO_METHOD},
      {"Content-Encoding: deflate\r\n", 0, ZLIB_METHOD},
      {"Content-Encoding: gzip\r\n", 0, GZIP_METHOD},
      {"Content-Encoding: x-gzip\r\n", 0, GZIP_METHOD},
      {"Content-Encoding: identity\r\n", 0, NO_METHOD},
      {"Content-Encoding: x-zstd\r\n", 0, ZSTD_METHOD},
      {"Content-Encoding: x-zub-lzma\r\n", 0, LZMA_METHOD},
      {"Content-Encoding: br\r\n", 0, UNKNOWN_METHOD},
      // Names are matched as written.
      {"content-encoding: gzip\r\n", 0, NO_METHOD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string head = std::string("HTTP/1.0 200 OK\r\n") + c.lines + "\r\n";
    LogCapture logs(LOG_INFO);
    int code = 0;
    // Neither starting value is what a head without these lines must give, so the parser has to
    // write the defaults 0 and NO_METHOD itself.
    time_t date = -1;
    compress_method_t method = UNKNOWN_METHOD;
    ASSERT_EQ(parse_http_response(head.c_str(), &code, &date, &method, nullptr), 0);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(method, c.method);
    // Comparing two truth values checks both directions: the message appears for br and is absent
    // in the other cases.
    EXPECT_EQ(logs.contains("Unrecognized content encoding: \"br\". Trying to deal."),
              c.method == UNKNOWN_METHOD);
  }
}

TEST(HttpResponse, CompressionTables)
{
  char *accept = directory_accept_encoding_value();
  EXPECT_STREQ(accept, "deflate, gzip, identity");
  zub_free(accept);

  for (compress_method_t m : {NO_METHOD, GZIP_METHOD, ZLIB_METHOD})
    EXPECT_TRUE(allowed_anonymous_connection_compression_method(m)) << m;
  // The response parser recognizes x-zstd and x-zub-lzma, yet they are neither offered in the
  // value above nor allowed on an anonymous connection.
  for (compress_method_t m : {LZMA_METHOD, ZSTD_METHOD, UNKNOWN_METHOD})
    EXPECT_FALSE(allowed_anonymous_connection_compression_method(m)) << m;

  LogCapture logs;
  warn_disallowed_anonymous_compression_method(ZSTD_METHOD);
  EXPECT_TRUE(logs.contains("Received a Zstandard compressed HTTP response, which is not "
                            "allowed for anonymous directory requests."));

  constexpr unsigned NO = 1u << NO_METHOD, GZ = 1u << GZIP_METHOD, ZL = 1u << ZLIB_METHOD,
                     ZS = 1u << ZSTD_METHOD, LZ = 1u << LZMA_METHOD;
  struct Case {
    unsigned methods;
    compress_method_t precompressed, streaming;
  };
  // Zlib is preferred to gzip, and zstd or LZMA to zlib. With LZMA alone a stream falls back to
  // NO_METHOD even though the NO bit is not set, and so does an empty set.
  const Case cases[] = {
      {0, NO_METHOD, NO_METHOD},
      {NO, NO_METHOD, NO_METHOD},
      {NO | GZ, GZIP_METHOD, GZIP_METHOD},
      {NO | GZ | ZL, ZLIB_METHOD, ZLIB_METHOD},
      {NO | ZL | ZS, ZSTD_METHOD, ZSTD_METHOD},
      // A stream is never compressed with LZMA.
      {NO | ZL | LZ, LZMA_METHOD, ZLIB_METHOD},
      {LZ, LZMA_METHOD, NO_METHOD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.methods);
    // The second argument is 0 for data compressed beforehand and 1 for a stream.
    EXPECT_EQ(find_best_compression_method(c.methods, 0), c.precompressed);
    EXPECT_EQ(find_best_compression_method(c.methods, 1), c.streaming);
  }
}

}  // namespace
