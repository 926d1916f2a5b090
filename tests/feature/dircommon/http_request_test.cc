// Request lines and header lookups of HTTP request heads.
#include "feature/dircommon/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/mainloop/connection.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

// parse_http_command splits a request line into method and target, two heap strings the caller
// frees. It needs an HTTP/1.x version closed by carriage return and line feed, but not the blank
// line that ends the headers.
TEST(HttpRequest, RequestLines)
{
  struct Case {
    const char *head;
    int result;
    const char *command;
    const char *url;
  };
  const Case cases[] = {
      {"GET /zub/micro/d/abc.z HTTP/1.0\r\nHost: x\r\n\r\n", 0, "GET", "/zub/micro/d/abc.z"},
      {"  \tPOST\t /zub/ HTTP/1.1\r\n\r\n", 0, "POST", "/zub/"},
      {"get /a HTTP/1.0\r\n", 0, "get", "/a"},
      {"CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n", 0, "CONNECT", "127.0.0.1:80"},
      // An absolute target keeps only its path; without a path it stays whole.
      {"GET http://example.test/zub/keys/all HTTP/1.0\r\n", 0, "GET", "/zub/keys/all"},
      {"GET https://example.test:9030/x HTTP/1.0\r\n", 0, "GET", "/x"},
      {"GET http://example.test HTTP/1.0\r\n", 0, "GET", "http://example.test"},
      {"GET httpx/y HTTP/1.0\r\n", 0, "GET", "httpx/y"},
      {"GET http HTTP/1.0\r\n", 0, "GET", "http"},
      {"GET /a HTTP/1.10\r\n", 0, "GET", "/a"},
      {"GET /a HTTP/2.0\r\n", -1, nullptr, nullptr},
      {"GET /a HTTP/1.1\n", -1, nullptr, nullptr},
      {"GET /a HTTP/1.\r\n", -1, nullptr, nullptr},
      {"GET /a HTTP/1.1", -1, nullptr, nullptr},
      {"GET /a", -1, nullptr, nullptr},
      {"GET", -1, nullptr, nullptr},
      {"", -1, nullptr, nullptr},
      {"GET  /a  junk HTTP/1.0\r\n", -1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    // Both start as null, so the refused cases and the frees below work on a defined value.
    char *command = nullptr;
    char *url = nullptr;
    ASSERT_EQ(parse_http_command(c.head, &command, &url), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(command, c.command);
      EXPECT_STREQ(url, c.url);
    } else {
      EXPECT_EQ(command, nullptr);
      EXPECT_EQ(url, nullptr);
    }
    zub_free(command);
    zub_free(url);
  }
}

// http_get_header takes the name together with its colon and space and returns a heap copy of the
// first matching line's value. Null means there is no such header; a header with nothing after it
// gives an empty string.
TEST(HttpRequest, HeaderValues)
{
  // The two host lines differ in case and value, so the result shows which one was taken. The Bare
  // line ends in a line feed alone, and its value must still stop there.
  const char head[] =
      "CONNECT 127.0.0.1:80 HTTP/1.0\r\n"
      "host: first.test\r\n"
      "Host: second.test\r\n"
      "X-Forwarded-For: 127.0.0.9\r\n"
      "Empty: \r\n"
      "Bare: line feed\n"
      "Proxy-Authorization: Basic abc\r\n\r\n";
  struct Case {
    const char *which;
    const char *value;  // null: none
  };
  const Case cases[] = {
      {"Host: ", "first.test"},
      {"HOST: ", "first.test"},
      {"Forwarded-For: ", nullptr},  // only at the start of a line
      {"X-Forwarded-For: ", "127.0.0.9"},
      {"Empty: ", ""},
      {"Bare: ", "line feed"},
      {"Proxy-Authorization: ", "Basic abc"},
      {"Accept-Encoding: ", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.which);
    char *value = http_get_header(head, c.which);
    if (c.value)
      EXPECT_STREQ(value, c.value);
    else
      EXPECT_EQ(value, nullptr);
    zub_free(value);
  }
  // With no line break after the last header, the value runs to the end of the string.
  char *last = http_get_header("GET / HTTP/1.0\r\nUser-Agent: end", "User-Agent: ");
  EXPECT_STREQ(last, "end");
  zub_free(last);
}

}  // namespace

// ---- What the directory server reads of a request ----

namespace {

// parse_http_url returns the target as a heap string, moved below /zub unless it already starts
// with /zub/.
TEST(HttpRequest, UrlsAreBelowTheDirectoryRoot)
{
  struct Case {
    const char *head;
    const char *url;  // null: refused
  };
  // The trailing slash matters to that check: /zub alone lacks it and becomes /zub/zub. A target
  // without a leading slash gets one, so keys turns into /zub/keys.
  const Case cases[] = {
      {"GET /zub/keys/all HTTP/1.0\r\n", "/zub/keys/all"},
      {"GET /keys/all HTTP/1.0\r\n", "/zub/keys/all"},
      {"GET keys HTTP/1.0\r\n", "/zub/keys"},
      {"GET / HTTP/1.0\r\n", "/zub/"},
      {"GET /zub HTTP/1.0\r\n", "/zub/zub"},
      {"GET http://example.test/zub/micro/d/x HTTP/1.0\r\n", "/zub/micro/d/x"},
      // Without a path the absolute URL stays whole, below the root.
      {"GET http://example.test HTTP/1.0\r\n", "/zub/http://example.test"},
      {"GET /zub/ HTTP/2.0\r\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    char *url = nullptr;
    ASSERT_EQ(parse_http_url(c.head, &url), c.url ? 0 : -1);
    if (c.url)
      EXPECT_STREQ(url, c.url);
    else
      EXPECT_EQ(url, nullptr);
    zub_free(url);
  }
}

TEST(HttpRequest, CommandsInAnyCase)
{
  LogCapture logs;
  EXPECT_EQ(http_request_kind("GET /zub/ HTTP/1.0\r\n"), HTTP_REQUEST_GET);
  EXPECT_EQ(http_request_kind("get /zub/ HTTP/1.0\r\n"), HTTP_REQUEST_GET);
  EXPECT_EQ(http_request_kind("PoSt /zub/ HTTP/1.0\r\n"), HTTP_REQUEST_POST);
  EXPECT_FALSE(logs.contains("unknown command"));
  // PUT and HEAD are well-formed but are neither GET nor POST; the lone control byte has no target
  // or version at all. They all end as unknown with the same message.
  for (const char *head : {"PUT /zub/ HTTP/1.0\r\n", "HEAD /zub/ HTTP/1.0\r\n", "\x01\r\n"}) {
    logs.clear();
    EXPECT_EQ(http_request_kind(head), HTTP_REQUEST_UNKNOWN);
    EXPECT_TRUE(logs.contains(std::string("Got headers ") + escaped(head) +
                              " with unknown command. Closing."));
  }
}

// Zero stands for no usable date, so a caller cannot tell a missing header from an unreadable one.
TEST(HttpRequest, IfModifiedSince)
{
  struct Case {
    const char *head;
    time_t when;
  };
  // 784111777 is 1994-11-06 08:49:37 UTC in seconds since 1970, and the three spellings must agree
  // on it. The 1900 date would be negative in that count and comes back as 0.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 784111777},
      // The other two HTTP date forms.
      {"GET / HTTP/1.0\r\nif-modified-since: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n", 784111777},
      {"GET / HTTP/1.0\r\nIf-Modified-Since: Sun Nov  6 08:49:37 1994\r\n\r\n", 784111777},
      {"GET / HTTP/1.0\r\nIf-Modified-Since: yesterday\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nIf-Modified-Since: Thu, 01 Jan 1900 00:00:00 GMT\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\n\r\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(http_request_if_modified_since(c.head), c.when);
  }
}

// Besides returning a set of methods, the function edits the URL: a .z suffix is cut off and
// counts as a request for zlib, whatever the header says.
TEST(HttpRequest, CompressionCapability)
{
  constexpr unsigned NO = 1u << NO_METHOD, GZ = 1u << GZIP_METHOD, ZL = 1u << ZLIB_METHOD;
  struct Case {
    const char *url;
    const char *accept;  // null: no such header
    const char *url_after;
    unsigned methods;
  };
  // The header is split at commas, ignoring spaces around names and empty items. x-zstd and
  // x-zub-lzma add no bit here, just like bogus. In the second case the suffix gives zlib and the
  // header gzip, so both are set.
  const Case cases[] = {
      {"/zub/server/all.z", nullptr, "/zub/server/all", NO | ZL},
      {"/zub/server/all.z", "gzip", "/zub/server/all", NO | ZL | GZ},
      {"/zub/server/all", "x-zstd, gzip", "/zub/server/all", NO | GZ},
      {"/zub/server/all", nullptr, "/zub/server/all", NO},
      {"/zub/server/all", " deflate ,, x-zub-lzma,bogus ", "/zub/server/all", NO | ZL},
      {"/zub/server/all", "x-gzip", "/zub/server/all", NO | GZ},
      // A URL that is only the suffix keeps it.
      {".z", nullptr, ".z", NO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + (c.accept ? c.accept : "(none)"));
    std::string head = "GET x HTTP/1.0\r\n";
    if (c.accept)
      head += std::string("Accept-Encoding: ") + c.accept + "\r\n";
    head += "\r\n";
    // The call needs a writable copy, since it shortens the string in place and the table holds
    // literals.
    char *url = zub_strdup(c.url);
    EXPECT_EQ(http_request_compression_capability(url, head.c_str()), c.methods);
    EXPECT_STREQ(url, c.url_after);
    zub_free(url);
  }
}

// The last two arguments supply wording for the log message: what held the digest, and what is
// done about it.
TEST(HttpRequest, BogusDiffDigestsAreNamed)
{
  const std::string hex(64, 'a');
  uint8_t digest[DIGEST256_LEN];
  LogCapture logs;
  ASSERT_EQ(parse_one_diff_hash(digest, hex.c_str(), "A diff header", "ignoring"), 0);
  // The 64 hex digits decode to 32 bytes, each pair aa giving 0xaa; the first and last are
  // checked.
  EXPECT_EQ(digest[0], 0xaa);
  EXPECT_EQ(digest[31], 0xaa);
  EXPECT_TRUE(logs.messages().empty());
  // One digit short, one too many, and the right length with a character that is not hex.
  for (const std::string &bad : {hex.substr(1), hex + "a", std::string(63, 'a') + "g"}) {
    logs.clear();
    EXPECT_EQ(parse_one_diff_hash(digest, bad.c_str(), "A diff header", "ignoring"), -1);
    EXPECT_TRUE(logs.contains(std::string("A diff header contained bogus digest ") +
                              escaped(bad.c_str()) + "; ignoring."));
  }
}

}  // namespace

namespace {

// http_set_address_origin replaces the text address of a connection with the one a front end
// reports. That takes a local peer, a request that is not linked and a public address in the
// header; otherwise the text stays.
TEST(HttpRequest, ForwardedForOnlyFromALocalFrontEnd)
{
  struct Case {
    const char *peer;
    bool linked;
    const char *headers;
    const char *address_after;
  };
  // Forwarded-For wins over X-Forwarded-For even when it comes second in the head.
  const Case cases[] = {
      {"127.0.0.1", false, "GET / HTTP/1.0\r\nForwarded-For: 192.0.2.7\r\n\r\n", "192.0.2.7"},
      {"127.0.0.1", false, "GET / HTTP/1.0\r\nX-Forwarded-For: 192.0.2.8\r\n\r\n", "192.0.2.8"},
      {"127.0.0.1", false,
       "GET / HTTP/1.0\r\nX-Forwarded-For: 192.0.2.8\r\nForwarded-For: 192.0.2.9\r\n\r\n",
       "192.0.2.9"},
      // Not a public address, or not an address at all.
      {"127.0.0.1", false, "GET / HTTP/1.0\r\nForwarded-For: 10.0.0.1\r\n\r\n", "127.0.0.1"},
      {"127.0.0.1", false, "GET / HTTP/1.0\r\nForwarded-For: nobody\r\n\r\n", "127.0.0.1"},
      // A remote peer or a tunnelled request speaks only for itself.
      {"192.0.2.1", false, "GET / HTTP/1.0\r\nForwarded-For: 198.51.100.1\r\n\r\n", "192.0.2.1"},
      {"127.0.0.1", true, "GET / HTTP/1.0\r\nForwarded-For: 198.51.100.1\r\n\r\n", "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.linked ? " linked " : " ") + c.headers);
    connection_t conn{};
    ASSERT_EQ(zub_addr_parse(&conn.addr, c.peer), AF_INET);
    conn.linked = c.linked;
    // This has to be a heap string: the call may exchange the pointer, and whatever it holds
    // afterwards is freed below.
    conn.address = zub_strdup(c.peer);
    http_set_address_origin(c.headers, &conn);
    EXPECT_STREQ(conn.address, c.address_after);
    zub_free(conn.address);
  }
}

}  // namespace
