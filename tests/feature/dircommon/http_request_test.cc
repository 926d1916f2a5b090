// Request lines and header lookups of HTTP request heads.
#include "feature/dircommon/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/malloc/malloc.h"

namespace {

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

TEST(HttpRequest, HeaderValues)
{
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
  char *last = http_get_header("GET / HTTP/1.0\r\nUser-Agent: end", "User-Agent: ");
  EXPECT_STREQ(last, "end");
  zub_free(last);
}

}  // namespace
