/*
 * Feeds hand-built byte strings to the parsers that take whole messages off a buf_t
 * (variable-length cells, HTTP messages, extended-OR commands) and to two probes that only look.
 * Input goes in through buf_split, which puts a chunk edge where the test wants it; the test then
 * checks the return value, the object or strings handed back, and what contents says is left. An
 * incomplete message must leave the buffer untouched and the output pointer null. The Proto
 * fixture compares total buffer allocation before and after, so a test has to free each buffer it
 * makes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/or/cell.h"
#include "core/proto/proto_cell.h"
#include "core/proto/proto_control0.h"
#include "core/proto/proto_ext_or.h"
#include "core/proto/proto_http.h"
#include "feature/relay/ext_orport.h"
#include "lib/buf/buffers.h"
#include "support/log_capture.h"

namespace {

// A buffer holding `s` with a chunk boundary at `at` (none when at is 0 or
// the whole length), so every parser is seen across chunk edges.
buf_t *buf_split(std::string_view s, size_t at)
{
  buf_t *buf = buf_new();
  buf_add(buf, s.data(), at);
  // When `at` equals the length there is nothing left to add, so the loops that run `at` from 0
  // through size() end with the unsplit case.
  if (at < s.size()) {
    // Asking for a new chunk is what creates the edge; a second plain buf_add could put both parts
    // into the same chunk and the split would go untested.
    buf_add_chunk_with_capacity(buf, s.size() - at, 0);
    buf_add(buf, s.data() + at, s.size() - at);
  }
  return buf;
}

// Works on a const buffer and takes a copy, so a test can look at the remaining bytes and still go
// on using the buffer. The string is built from pointer and length, which keeps NUL bytes that a C
// string would stop at.
std::string contents(const buf_t *buf)
{
  size_t len = 0;
  char *s = buf_extract(buf, &len);
  std::string r(s, len);
  zub_free(s);
  return r;
}

// Encodes a cell in network byte order: circuit id (4 bytes if wide, else 2), command (1), payload
// length (2), payload. The header is therefore 7 or 5 bytes. A narrow id keeps just its low 16
// bits, and the length field holds at most 65535, so a longer payload would be announced wrongly.
std::string var_cell_bytes(bool wide, uint32_t circ_id, uint8_t command, std::string_view payload)
{
  std::string s;
  if (wide)
    s += char(circ_id >> 24), s += char(circ_id >> 16);
  s += char(circ_id >> 8), s += char(circ_id);
  s += char(command);
  s += char(payload.size() >> 8), s += char(payload.size());
  s += payload;
  return s;
}

// Neighbouring bytes differ by 7 modulo 256, and as 7 is odd the sequence repeats only after 256
// bytes. A payload copied from the wrong offset or with a chunk out of place shows up as a
// mismatch, unless the shift is a multiple of 256.
std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char(i * 7 + 3);
  return s;
}

class Proto : public testing::Test {
protected:
  void SetUp() override { baseline_ = buf_get_total_allocation(); }
  // A failed ASSERT leaves the test body before its buf_free, so this check may then fail too;
  // look at the first failure.
  void TearDown() override { EXPECT_EQ(buf_get_total_allocation(), baseline_); }
  size_t baseline_ = 0;
};

// ---- variable-length cells

TEST_F(Proto, VarCellByLinkProtocol)
{
  // The rule the rows pin down: protocol 1 has no variable-length cells, protocol 2 has just
  // command 7, and the other protocols listed treat 7 and commands from 128 up as variable. The
  // pairs 127/128 under protocol 0 and 128/129 under protocol 2 sit at the edges.
  struct Case {
    int linkproto;
    uint8_t command;
    bool variable;
  } cases[] = {
      {0, 7, true},   {0, 128, true}, {0, 3, false},   {0, 127, false},
      {1, 7, false},  {1, 128, false},
      {2, 7, true},   {2, 128, false}, {2, 129, false},
      {3, 7, true},   {3, 128, true}, {3, 255, true},  {3, 9, false},
      {4, 7, true},   {4, 130, true}, {4, 1, false},
      {5, 129, true}, {5, 7, true},   {5, 8, false},
  };
  const std::string payload = pattern(10);
  const std::string trailer = "next";
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "linkproto " << c.linkproto << " command " << int(c.command));
    // Circuit ids are 4 bytes wide from link protocol 4 on and 2 bytes before. The id below is
    // chosen to fit, so it must come back unchanged.
    const bool wide = c.linkproto >= 4;
    const uint32_t circ_id = wide ? 0x80a1b2c3u : 0xb2c3u;
    const std::string msg = var_cell_bytes(wide, circ_id, c.command, payload);
    const std::string all = msg + trailer;
    for (size_t at = 0; at <= all.size(); ++at) {
      buf_t *buf = buf_split(all, at);
      // Starts as a non-null junk pointer to prove that the parser itself stores null when the
      // command is not a variable-length one.
      var_cell_t *cell = reinterpret_cast<var_cell_t *>(1);
      const int r = fetch_var_cell_from_buf(buf, &cell, c.linkproto);
      if (c.variable) {
        ASSERT_EQ(r, 1);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->command, c.command);
        EXPECT_EQ(cell->circ_id, circ_id);
        ASSERT_EQ(cell->payload_len, payload.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(cell->payload), cell->payload_len), payload);
        EXPECT_EQ(contents(buf), trailer);
      } else {
        // 0 here means "not a variable-length cell" although the whole message is present; the
        // bytes must stay for whoever reads fixed-length cells.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(cell, nullptr);
        EXPECT_EQ(contents(buf), all);
      }
      var_cell_free(cell);
      buf_free(buf);
    }
  }
}

// Payload lengths with either byte set, from the head chunk or across a
// chunk edge at and around the header.
TEST_F(Proto, VarCellLengthsReadWhole)
{
  for (int linkproto : {3, 4}) {
    const bool wide = linkproto >= 4;
    const size_t header_len = wide ? 7 : 5;
    for (size_t len : {0, 1, 255, 256, 509, 1015, 4660, 65535}) {
      const std::string payload = pattern(len);
      const std::string msg = var_cell_bytes(wide, 0xfedcba98u, 131, payload) + "x";
      // Splitting at header_len - 1 cuts the two length bytes apart, so for 4660 (0x1234) the 0x12
      // ends one chunk and the 0x34 starts the next. With an empty payload, header_len + 1 is the
      // whole message and there is no edge.
      for (size_t at : {size_t(0), size_t(1), header_len - 1, header_len, header_len + 1, msg.size() / 2}) {
        SCOPED_TRACE(testing::Message() << "linkproto " << linkproto << " length " << len << " split " << at);
        buf_t *buf = buf_split(msg, at);
        var_cell_t *cell = nullptr;
        ASSERT_EQ(fetch_var_cell_from_buf(buf, &cell, linkproto), 1);
        ASSERT_NE(cell, nullptr);
        // The narrow encoding dropped the upper half, so 0xfedcba98 is read back as 0xba98.
        EXPECT_EQ(cell->circ_id, wide ? 0xfedcba98u : 0xba98u);
        EXPECT_EQ(cell->command, 131);
        ASSERT_EQ(cell->payload_len, len);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(cell->payload), len), payload);
        EXPECT_EQ(contents(buf), "x");
        var_cell_free(cell);
        buf_free(buf);
      }
    }
  }
}

// Cell blocks are reused: a cell made after others of every size were
// dirtied, shortened and released is zeroed, whole and writable to its
// length, and copies match.
TEST_F(Proto, VarCellBlocksReusedLookNew)
{
  const uint16_t sizes[] = {0, 1, 509, 1013, 1014, 1015, 2000, 65535};
  for (uint16_t before : sizes) {
    for (uint16_t shortened : {uint16_t(0), uint16_t(5)}) {
      for (uint16_t after : sizes) {
        SCOPED_TRACE(testing::Message() << before << " shortened " << shortened << " then " << after);
        for (int i = 0; i < 3; ++i) {
          var_cell_t *old = var_cell_new(before);
          old->command = 0xff;
          old->circ_id = 0xffffffff;
          memset(old->payload, 0xff, before);
          // Lowering payload_len before the release means var_cell_free sees a length smaller than
          // the one allocated; later cells must still come out whole. A `shortened` of 0 means
          // leave the length alone, and 5 has no effect on the sizes 0 and 1.
          if (shortened && shortened < before)
            old->payload_len = shortened;
          var_cell_free(old);
        }
        var_cell_t *cell = var_cell_new(after);
        EXPECT_EQ(cell->payload_len, after);
        EXPECT_EQ(cell->command, 0);
        EXPECT_EQ(cell->circ_id, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(cell->payload), after), std::string(after, '\0'));
        // Writing the full length checks that the block really is that large, and gives the copy
        // non-zero bytes to be compared with.
        memset(cell->payload, 0xab, after);
        var_cell_t *copy = var_cell_copy(cell);
        ASSERT_EQ(copy->payload_len, after);
        EXPECT_EQ(memcmp(copy->payload, cell->payload, after), 0);
        var_cell_free(cell);
        var_cell_free(copy);
      }
    }
  }
}

// Every strict prefix: 0 before a whole header, then 1 without a cell, and
// never a byte consumed.
TEST_F(Proto, VarCellIncompleteConsumesNothing)
{
  for (int linkproto : {3, 4}) {
    const bool wide = linkproto >= 4;
    const size_t header_len = wide ? 7 : 5;
    const std::string msg = var_cell_bytes(wide, 5, 128, pattern(10));
    for (size_t len = 0; len < msg.size(); ++len) {
      SCOPED_TRACE(testing::Message() << "linkproto " << linkproto << " prefix " << len);
      buf_t *buf = buf_split(std::string_view(msg).substr(0, len), len / 2);
      var_cell_t *cell = nullptr;
      // With protocol 3 the message is 15 bytes: prefixes of 0 to 4 bytes give 0, those of 5 to 14
      // give 1 with a null cell. A result of 1 therefore says that a variable-length cell has
      // begun, and a caller must also test the pointer before using it.
      EXPECT_EQ(fetch_var_cell_from_buf(buf, &cell, linkproto), len < header_len ? 0 : 1);
      EXPECT_EQ(cell, nullptr);
      EXPECT_EQ(buf_datalen(buf), len);
      // The missing bytes complete it.
      buf_add(buf, msg.data() + len, msg.size() - len);
      ASSERT_EQ(fetch_var_cell_from_buf(buf, &cell, linkproto), 1);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->payload_len, 10);
      EXPECT_EQ(buf_datalen(buf), 0u);
      var_cell_free(cell);
      buf_free(buf);
    }
  }
}

// A header announcing no payload is a whole cell by itself.
TEST_F(Proto, VarCellEmptyPayload)
{
  for (int linkproto : {0, 3, 4}) {
    const std::string msg = var_cell_bytes(linkproto >= 4, 0, CELL_VPADDING, "");
    buf_t *buf = buf_split(msg + "x", 0);
    var_cell_t *cell = nullptr;
    ASSERT_EQ(fetch_var_cell_from_buf(buf, &cell, linkproto), 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->command, CELL_VPADDING);
    EXPECT_EQ(cell->payload_len, 0);
    EXPECT_EQ(contents(buf), "x");
    var_cell_free(cell);
    buf_free(buf);
  }
}

TEST_F(Proto, VarCellLargestPayload)
{
  const std::string payload = pattern(65535);
  const std::string msg = var_cell_bytes(true, 1, 7, payload);
  // The edge falls inside the four-byte circuit id, so the header has to be gathered from two
  // chunks.
  buf_t *buf = buf_split(msg, 3);
  var_cell_t *cell = nullptr;
  ASSERT_EQ(fetch_var_cell_from_buf(buf, &cell, 4), 1);
  ASSERT_NE(cell, nullptr);
  ASSERT_EQ(cell->payload_len, 65535);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cell->payload), 65535), payload);
  EXPECT_EQ(buf_datalen(buf), 0u);
  var_cell_t *copy = var_cell_copy(cell);
  // Compares everything from the start of the struct through the last payload byte, so the copy
  // must match in the header fields and any padding as well.
  EXPECT_EQ(memcmp(copy, cell, offsetof(var_cell_t, payload) + 65535), 0);
  EXPECT_EQ(var_cell_copy(nullptr), nullptr);
  var_cell_free(copy);
  var_cell_free(cell);
  buf_free(buf);
}

// ---- HTTP messages

struct HttpCase {
  const char *name;
  std::string input;
  // The limits are exclusive: a header block, terminator included, may be at most max_header - 1
  // bytes. With 100, a block of 99 passes and one of 100 fails.
  size_t max_header;
  // Also exclusive, and applied to the bytes that have arrived: 10 buffered bytes fail against 10,
  // while a Content-Length of 2147483647 with two bytes present merely waits.
  size_t max_body;
  // Accepts a body shorter than its Content-Length instead of waiting for the rest.
  bool force;
  int result;
  std::string headers; // on result 1
  std::string body;
  std::string left;    // what stays in the buffer on result 1
  const char *log;     // a message that must be logged, or null
};

std::vector<HttpCase> http_cases()
{
  const std::string get = "GET /zub/ HTTP/1.0\r\nHost: x\r\n\r\n";
  const std::string post5 = "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  // The explicit length is needed, since the literal would otherwise end at its first NUL.
  std::string nul_body("a\0b\0c", 5);
  return {
      {"no body", get, 100, 100, false, 1, get, "", "", nullptr},
      {"not all here", "GET / HTTP/1.0\r\nHost: x\r\n", 100, 100, false, 0, "", "", "",
       "headers not all here yet."},
      {"headers too long", std::string(101, 'a'), 100, 100, false, -1, "", "", "", "headers too long."},
      // The terminator starting exactly at the maximum is found but too long.
      {"terminator at limit", std::string(96, 'a') + "\r\n\r\n", 96, 100, false, -1, "", "", "",
       "headerlen 100 larger than 95. Failing."},
      {"terminator one byte earlier", std::string(95, 'a') + "\r\n\r\n", 100, 100, false, 1,
       std::string(95, 'a') + "\r\n\r\n", "", "", nullptr},
      {"header block at max", std::string(96, 'a') + "\r\n\r\n", 100, 100, false, -1, "", "", "",
       "headerlen 100 larger than 99. Failing."},
      {"body too long", get + std::string(10, 'b'), 100, 10, false, -1, "", "", "",
       "bodylen 10 larger than 9. Failing."},
      {"no length takes the rest", get + "abc", 100, 100, false, 1, get, "abc", "", nullptr},
      {"length with trailing space", "POST /x HTTP/1.0\r\nContent-Length: 5 \r\n\r\nhello", 100, 100,
       false, 1, "POST /x HTTP/1.0\r\nContent-Length: 5 \r\n\r\n", "hello", "", "Got a contentlen of 5."},
      {"length then letter", "POST /x HTTP/1.0\r\nContent-Length: 5x\r\n\r\nhello", 100, 100, false, -1,
       "", "", "", "Content-Length is bogus; maybe someone is trying to crash us."},
      {"length too large", "POST /x HTTP/1.0\r\nContent-Length: 2147483648\r\n\r\n", 100, 100, false,
       -1, "", "", "", "Content-Length is bogus"},
      {"length empty", "POST /x HTTP/1.0\r\nContent-Length: \r\n\r\n", 100, 100, false, -1, "", "", "",
       "Content-Length is bogus"},
      {"largest length waits", "POST /x HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\nab", 100, 100,
       false, 0, "", "", "", "body not all here yet."},
      {"short body waits", post5 + "hel", 100, 100, false, 0, "", "", "", "body not all here yet."},
      {"short body forced", post5 + "hel", 100, 100, true, 1, post5, "hel", "", nullptr},
      {"pipelined", post5 + "hello" + get, 100, 100, false, 1, post5, "hello", get,
       "bodylen reduced to 5."},
      {"body with NUL bytes", post5 + nul_body, 100, 100, false, 1, post5, nul_body, "", nullptr},
      {"lower-case name is no length", "POST /x HTTP/1.0\r\ncontent-length: 1\r\n\r\nabc", 100, 100,
       false, 1, "POST /x HTTP/1.0\r\ncontent-length: 1\r\n\r\n", "abc", "", nullptr},
  };
}

TEST_F(Proto, HttpTable)
{
  for (const HttpCase &c : http_cases()) {
    SCOPED_TRACE(c.name);
    for (size_t at = 0; at <= c.input.size(); ++at) {
      SCOPED_TRACE(testing::Message() << "split at " << at);
      LogCapture logs;
      buf_t *buf = buf_split(c.input, at);
      char *headers = nullptr, *body = nullptr;
      // No body in the table has this length, so a parser that returns 1 without setting it is
      // caught.
      size_t body_len = 99999;
      const int r = fetch_from_buf_http(buf, &headers, c.max_header, &body, &body_len, c.max_body, c.force);
      ASSERT_EQ(r, c.result);
      if (r == 1) {
        EXPECT_EQ(headers, c.headers);
        ASSERT_EQ(body_len, c.body.size());
        EXPECT_EQ(std::string(body, body_len), c.body);
        // The body is terminated one byte past its length even when empty, so body must be
        // non-null whenever the result is 1. Because it may contain NULs itself, body_len is the
        // length to trust.
        EXPECT_EQ(body[body_len], '\0');
        EXPECT_EQ(contents(buf), c.left);
      } else {
        EXPECT_EQ(headers, nullptr);
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(contents(buf), c.input);
      }
      if (c.log) {
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
      }
      zub_free(headers);
      zub_free(body);
      buf_free(buf);
    }
  }
}

TEST_F(Proto, HttpEmptyAndWithoutBodyOut)
{
  buf_t *buf = buf_new();
  char *headers = nullptr;
  // An empty buffer counts as an incomplete message, not as an error.
  EXPECT_EQ(fetch_from_buf_http(buf, &headers, 100, nullptr, nullptr, 100, 0), 0);
  // Without a body asked for, the message is still removed whole.
  const std::string post = "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nhiGET ";
  buf_add(buf, post.data(), post.size());
  ASSERT_EQ(fetch_from_buf_http(buf, &headers, 100, nullptr, nullptr, 100, 0), 1);
  EXPECT_STREQ(headers, "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(contents(buf), "GET ");
  zub_free(headers);
  buf_free(buf);
}

// A request read for its head only: without Content-Length what follows
// the header block is not a body and stays; with one, the body is read and
// discarded as by the full reader.
TEST_F(Proto, HttpRequestHeadLeavesWhatFollows)
{
  const std::string get = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  const std::string post5 = "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  const struct {
    const char *name;
    std::string input;
    int result;
    std::string headers, left;
  } cases[] = {
      {"nothing after", get, 1, get, ""},
      {"data after", get + "tunnel", 1, get, "tunnel"},
      {"more after than a body may hold", get + std::string(20, 'd'), 1, get, std::string(20, 'd')},
      {"a body by its length", post5 + "hellotun", 1, post5, "tun"},
      {"a short body waits", post5 + "he", 0, "", ""},
      {"a body over the limit", post5 + std::string(10, 'b'), -1, "", ""},
      {"headers too long", std::string(101, 'a'), -1, "", ""},
  };
  // The limits are 100 and 10 throughout. Twenty bytes after a GET pass because they are not
  // counted as a body, whereas ten after the POST fail: the limit is checked before the body is
  // cut to its Content-Length of 5.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t at = 0; at <= c.input.size(); ++at) {
      buf_t *buf = buf_split(c.input, at);
      char *headers = nullptr;
      ASSERT_EQ(fetch_from_buf_http_request(buf, &headers, 100, 10), c.result);
      if (c.result == 1) {
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(contents(buf), c.left);
      } else {
        EXPECT_EQ(headers, nullptr);
        EXPECT_EQ(contents(buf), c.input);
      }
      zub_free(headers);
      buf_free(buf);
    }
  }
}

// ---- extended-OR commands

TEST_F(Proto, ExtOrCommands)
{
  for (size_t body_len : {size_t(0), size_t(11), size_t(65535)}) {
    SCOPED_TRACE(body_len);
    const std::string body = pattern(body_len);
    std::string msg = {char(0x10), char(0x00), char(body_len >> 8), char(body_len)};
    msg += body;
    // The two extra bytes could begin another command and must stay behind. Their length is given
    // because the first is NUL.
    const std::string all = msg + std::string("\x00\x01", 2);
    // Every prefix waits and consumes nothing.
    const size_t step = body_len > 100 ? 4099 : 1;
    for (size_t len = 0; len < msg.size(); len += step) {
      buf_t *buf = buf_split(std::string_view(msg).substr(0, len), len / 3);
      ext_or_cmd_t *cmd = nullptr;
      // Unlike variable-length cells, a complete header with a missing body also gives 0 here.
      EXPECT_EQ(fetch_ext_or_command_from_buf(buf, &cmd), 0);
      EXPECT_EQ(cmd, nullptr);
      EXPECT_EQ(buf_datalen(buf), len);
      buf_free(buf);
    }
    for (size_t at : {size_t(0), size_t(1), size_t(3), size_t(4), msg.size() - 1, all.size()}) {
      buf_t *buf = buf_split(all, std::min(at, all.size()));
      ext_or_cmd_t *cmd = nullptr;
      ASSERT_EQ(fetch_ext_or_command_from_buf(buf, &cmd), 1);
      ASSERT_NE(cmd, nullptr);
      EXPECT_EQ(cmd->cmd, 0x1000);
      ASSERT_EQ(cmd->len, body_len);
      EXPECT_EQ(std::string(cmd->body, cmd->len), body);
      EXPECT_EQ(contents(buf), std::string("\x00\x01", 2));
      ext_or_cmd_free(cmd);
      buf_free(buf);
    }
  }
}

// ---- probes for a wrong protocol

TEST_F(Proto, Probes)
{
  // The HTTP probe wants an upper-case method followed by a space, so "GET" alone and "GETINFO"
  // are refused. The control0 probe needs four bytes and judges the second pair as a big-endian
  // number: 0x0014 is accepted, 0x0015 and 0x0100 are not, and the first pair may even be 0xffff.
  struct Case {
    std::string input;
    int http;
    int control0;
  } cases[] = {
      {"GET / HTTP/1.0\r\n", 1, 0},
      {"GET ", 1, 0},
      {"GET", 0, 0},
      {"get / HTTP/1.0", 0, 0},
      {"GETINFO version\r\n", 0, 0},
      {"POST /", 1, 0},
      {"PUT /", 1, 0},
      {"DELETE /", 1, 0},
      {"CONNECT x:1 HTTP/1.0", 1, 0},
      {"CONNECTx", 0, 0},
      {"", 0, 0},
      {std::string("\x00\x05\x00\x14", 4), 0, 1},
      {std::string("\x00\x05\x00\x15", 4), 0, 0},
      {std::string("\xff\xff\x00\x00", 4), 0, 1},
      {std::string("\x00\x05\x01\x00", 4), 0, 0},
      {std::string("\x00\x05\x00", 3), 0, 0},
  };
  for (const Case &c : cases) {
    for (size_t at = 0; at <= c.input.size(); ++at) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input) << " split at " << at);
      buf_t *buf = buf_split(c.input, at);
      EXPECT_EQ(peek_buf_has_http_command(buf), c.http);
      EXPECT_EQ(peek_buf_has_control0_command(buf), c.control0);
      // Both probes have run on the same buffer by now, and neither may have consumed anything.
      EXPECT_EQ(contents(buf), c.input);
      buf_free(buf);
    }
  }
}

} // namespace
