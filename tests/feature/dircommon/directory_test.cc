// The directory connections' shared parts: the response heads a server
// writes, its compression level, and the client's events of connect and
// flush.
#include <gtest/gtest.h>

#include <string>

#include "core/or/relay_internal.h"
#include "feature/dircache/dircache.h"
#include "feature/dircommon/directory.h"
#include "lib/encoding/time_fmt.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "dirclient_support.h"

namespace {

// Checks directory connections by calling the functions under test on hand-built connections, then
// reading the output buffer, state and close mark they leave. HeadTest adds to DirClientTest a
// helper that lets a callback write on a short-lived server connection and returns the bytes. The
// response-head cases compare those bytes whole, so the order of headers counts as much as their
// text. The approximate clock and the memory-pressure time are global to the process, so the tests
// that move them set them back at the end.
struct HeadTest : DirClientTest {
  // What `write` puts on the output of a server connection from `peer`.
  template <class Write>
  static std::string head_for(const char *peer, Write write)
  {
    dir_connection_t *conn = client_conn(DIR_PURPOSE_SERVER, nullptr,
                                         DIR_CONN_STATE_SERVER_WRITING);
    zub_addr_parse(&conn->base_.addr, peer);
    zub_free(conn->base_.address);
    conn->base_.address = zub_strdup(peer);
    write(conn);
    // The bytes are copied out before the connection, which owns the buffer, is freed.
    std::string text = buf_text(conn->base_.outbuf);
    connection_t *base = &conn->base_;
    connection_free(base);
    return text;
  }
  static std::string date(time_t when)
  {
    char text[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(text, when);
    return text;
  }
};

TEST_F(HeadTest, ResponseHeads)
{
  // A fixed time makes the Date header predictable; a lifetime of 60 then gives an Expires of
  // 784111837.
  update_approx_time(784111777);
  const std::string now = date(784111777);
  EXPECT_EQ(head_for("192.0.2.9",
                     [](dir_connection_t *c) {
                       // The extra header brings its own line ending and comes last, just before
                       // the blank line.
                       write_http_response_headers(c, 42, ZLIB_METHOD, "X-Extra: 1\r\n", 60);
                     }),
            "HTTP/1.0 200 OK\r\nDate: " + now +
                "\r\nContent-Type: application/octet-stream\r\nX-Your-Address-Is: 192.0.2.9\r\n"
                "Content-Encoding: deflate\r\nContent-Length: 42\r\nExpires: " +
                date(784111777 + 60) + "\r\nX-Extra: 1\r\n\r\n");
  // A local client is not told its address; no length, no caching.
  EXPECT_EQ(head_for("127.0.0.1",
                     [](dir_connection_t *c) {
                       // A length of -1 leaves Content-Length out, whereas 0 in the next case is
                       // written as a real length. Without compression the encoding is still
                       // named, as identity, and the type becomes text/plain.
                       write_http_response_headers(c, -1, NO_METHOD, nullptr, 0);
                     }),
            "HTTP/1.0 200 OK\r\nDate: " + now +
                "\r\nContent-Type: text/plain\r\nContent-Encoding: identity\r\n"
                "Pragma: no-cache\r\n\r\n");
  EXPECT_EQ(head_for("10.1.2.3",
                     [](dir_connection_t *c) {
                       write_http_response_header_impl(c, 0, nullptr, nullptr, nullptr, -1);
                     }),
            "HTTP/1.0 200 OK\r\nDate: " + now + "\r\nContent-Length: 0\r\n\r\n");

  // Short answers carry a date only on a relay.
  LogCapture logs;
  EXPECT_EQ(head_for("192.0.2.9",
                     [](dir_connection_t *c) { write_short_http_response(c, 404, "Not found"); }),
            "HTTP/1.0 404 Not found\r\n\r\n");
  EXPECT_TRUE(logs.contains("Wrote status 'HTTP/1.0 404 Not found'"));
  use_options("", true);
  EXPECT_EQ(head_for("192.0.2.9",
                     [](dir_connection_t *c) { write_short_http_response(c, 503, nullptr); }),
            "HTTP/1.0 503 unspecified\r\nDate: " + now + "\r\n\r\n");
  update_approx_time(time(nullptr));
}

TEST_F(HeadTest, CompressionLevels)
{
  struct Case {
    ssize_t bytes;
    compression_level_t level;
  };
  // The sizes sit on both sides of each boundary: 1023 is low and 1024 medium, 2047 medium and
  // 2048 high. A size of -1 gets the high level instead of counting as a small body.
  for (const Case c : {Case{-1, HIGH_COMPRESSION}, Case{0, LOW_COMPRESSION},
                       Case{1023, LOW_COMPRESSION}, Case{1024, MEDIUM_COMPRESSION},
                       Case{2047, MEDIUM_COMPRESSION}, Case{2048, HIGH_COMPRESSION}})
    EXPECT_EQ(choose_compression_level(c.bytes), c.level) << c.bytes;
  // Short of memory lately, and for the next half hour: the strongest.
  const time_t saved = last_time_under_memory_pressure;
  // A body of 100 bytes is low by size alone, so a high answer can only come from the memory
  // pressure. Exactly 1800 seconds ago still counts; 1801 does not.
  last_time_under_memory_pressure = approx_time() - 1800;
  EXPECT_EQ(choose_compression_level(100), HIGH_COMPRESSION);
  last_time_under_memory_pressure = approx_time() - 1801;
  EXPECT_EQ(choose_compression_level(100), LOW_COMPRESSION);
  last_time_under_memory_pressure = saved;
}

TEST_F(HeadTest, ClientConnectAndFlush)
{
  dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns",
                                       DIR_CONN_STATE_CONNECTING);
  EXPECT_EQ(connection_dir_finished_connecting(conn), 0);
  EXPECT_EQ(conn->base_.state, DIR_CONN_STATE_CLIENT_SENDING);
  EXPECT_EQ(connection_dir_finished_flushing(conn), 0);
  EXPECT_EQ(conn->base_.state, DIR_CONN_STATE_CLIENT_READING);
  // Reading: an unexpected state.
  LogCapture logs;
  // The 3 in the expected message is the number of the reading state, which the second flush must
  // have left in place.
  EXPECT_EQ(connection_dir_finished_flushing(conn), -1);
  EXPECT_TRUE(logs.contains("called in unexpected state 3."));
  // A server's flushed answer ends its connection.
  conn->base_.purpose = DIR_PURPOSE_SERVER;
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  EXPECT_EQ(connection_dir_finished_flushing(conn), 0);
  EXPECT_TRUE(conn->base_.marked_for_close);
  EXPECT_EQ(connection_dir_finished_flushing(conn), 0);  // marked: nothing more
  close_closeable_connections();
}

TEST_F(HeadTest, ClientsHoldAtMostTheirLimitBeforeEndOfFile)
{
  for (int purpose : {DIR_PURPOSE_FETCH_CONSENSUS, DIR_PURPOSE_FETCH_STATUS_VOTE}) {
    SCOPED_TRACE(purpose);
    const size_t limit = purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ? 50u << 20 : 10u << 20;
    dir_connection_t *conn = client_conn(purpose, "ns");
    const std::string chunk(1 << 20, 'x');
    // One-mebibyte chunks divide both limits evenly, so the loop stops exactly on the limit, after
    // 10 or 50 rounds, and the first call tests the largest amount allowed.
    while (buf_datalen(conn->base_.inbuf) < limit)
      buf_add(conn->base_.inbuf, chunk.data(), chunk.size());
    EXPECT_EQ(connection_dir_process_inbuf(conn), 0);
    EXPECT_FALSE(conn->base_.marked_for_close);
    buf_add(conn->base_.inbuf, "x", 1);
    LogCapture logs;
    EXPECT_EQ(connection_dir_process_inbuf(conn), -1);
    EXPECT_TRUE(conn->base_.marked_for_close);
    EXPECT_TRUE(logs.contains("Too much data received from directory connection (127.0.0.5): "
                              "denial of service attempt, or you need to upgrade?"));
    // Closing then finds a finished client, not one still reading.
    conn->base_.state = DIR_CONN_STATE_CLIENT_FINISHED;
    close_closeable_connections();
  }
}

}  // namespace
