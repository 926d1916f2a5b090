/*
 * Checks how failures of the TLS library and of sockets become return codes, readable texts and
 * log lines. Two tests walk tables of plain code mappings. The fixture tests put a server-side
 * connection on memory BIOs, run one handshake step and hand its result to zub_tls_get_error, so
 * the SSL object, that result and OpenSSL's error queue must still belong together at that moment.
 * Log capture starts after the step, so what it holds comes from the call under test. The last
 * test fills the error queue by hand and follows how it is drained.
 */
#include "lib/tls/zubtls_err.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/tls/zubtls_st.h"
#include "support/log_capture.h"

namespace {

TEST(TlsErr, CodeTexts)
{
  // A positive value such as 5 shares the text of ZUB_TLS_DONE. ZUB_TLS_CAUGHT_ZERO_RETURN is a
  // named code yet has no text of its own, so it ends in the same fallback as -12.
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {5, "[Not an error.]"},
      {ZUB_TLS_DONE, "[Not an error.]"},
      {ZUB_TLS_WANT_WRITE, "want to write"},
      {ZUB_TLS_WANT_READ, "want to read"},
      {ZUB_TLS_CLOSED, "closed"},
      {ZUB_TLS_ERR_TIMED_OUT, "connection timed out"},
      {ZUB_TLS_ERR_HOST_UNREACHABLE, "host unreachable"},
      {ZUB_TLS_ERR_CONN_RESET, "connection reset"},
      {ZUB_TLS_ERR_CONN_REFUSED, "connection refused"},
      {ZUB_TLS_ERR_UNEXPECTED_CLOSE, "unexpected close"},
      {ZUB_TLS_ERR_MISC, "misc error"},
      {ZUB_TLS_CAUGHT_ZERO_RETURN, "(unknown error code)"},
      {-12, "(unknown error code)"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(zub_tls_err_to_string(c.code), c.text) << c.code;
}

TEST(TlsErr, SocketErrors)
{
  // Two different errno values fold into the one unreachable code. EPIPE and 0 both reach the misc
  // fallback, so a missing errno is still reported as an error.
  const struct {
    int e;
    int code;
  } cases[] = {
      {ENETUNREACH, ZUB_TLS_ERR_HOST_UNREACHABLE}, {EHOSTUNREACH, ZUB_TLS_ERR_HOST_UNREACHABLE},
      {ECONNRESET, ZUB_TLS_ERR_CONN_RESET},         {ETIMEDOUT, ZUB_TLS_ERR_TIMED_OUT},
      {ECONNREFUSED, ZUB_TLS_ERR_CONN_REFUSED},     {EPIPE, ZUB_TLS_ERR_MISC},
      {0, ZUB_TLS_ERR_MISC},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zub_errno_to_tls_error(c.e), c.code) << c.e;
}

// A server-side connection reading from memory: what a peer sent, then the
// end of the stream.
class TlsErrConn : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The error queue belongs to the thread and outlives a test. A leftover entry would be taken
    // for the cause of this test's result and would upset the checks for an empty queue.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx_, nullptr);
    tls_.ssl = SSL_new(ctx_);
    ASSERT_NE(tls_.ssl, nullptr);
    // SSL_do_handshake fails unless the connection has been given a role first.
    SSL_set_accept_state(tls_.ssl);
    // The connection is not made by zub_tls_new here, so the fields the tested code reads are
    // filled in by hand.
    tls_.state = ZUB_TLS_ST_HANDSHAKE;
  }
  void TearDown() override
  {
    // Freeing the SSL also frees the BIOs it was given. Both calls accept null, so a SetUp that
    // stopped half-way is cleaned up too.
    SSL_free(tls_.ssl);
    SSL_CTX_free(ctx_);
  }
  int feed_and_accept(const std::string &bytes)
  {
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO_write(rbio, bytes.data(), int(bytes.size()));
    // An empty memory BIO normally asks for a retry, which reads as "more may come"; the value 0
    // turns it into the end of the stream.
    BIO_set_mem_eof_return(rbio, 0);
    // SSL_set_bio takes over both BIOs, so they are not freed here.
    SSL_set_bio(tls_.ssl, rbio, BIO_new(BIO_s_mem()));
    return SSL_do_handshake(tls_.ssl);
  }

  SSL_CTX *ctx_ = nullptr;
  zub_tls_t tls_{};
};

TEST_F(TlsErrConn, HttpToALinkPortIsLoggedAtInfo)
{
  char addr[] = "127.0.0.1:9001";
  // The field points at the array itself and TearDown does not free it, so the array must stay
  // alive for as long as the address is read.
  tls_.address = addr;
  int r = feed_and_accept("GET / HTTP/1.0\r\n\r\n");
  LogCapture logs;
  EXPECT_EQ(zub_tls_get_error(&tls_, r, 0, "handshaking", LOG_WARN, LD_HANDSHAKE),
            ZUB_TLS_ERR_MISC);
  bool seen = false;
  for (const auto &m : logs.messages()) {
    if (m.msg.find("TLS error while handshaking with 127.0.0.1:9001: http request") !=
        std::string::npos) {
      seen = true;
      // The caller asked for LOG_WARN; an HTTP request sent to a TLS port is lowered to LOG_INFO
      // whatever the caller passes here.
      EXPECT_EQ(m.severity, LOG_INFO);
      EXPECT_EQ(m.domain & LD_HANDSHAKE, LD_HANDSHAKE);
    }
  }
  EXPECT_TRUE(seen);
  // The call must use up the queue, or the next TLS operation on this thread would be blamed for
  // this error.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsErrConn, CloseWithoutNotifyIsAnUnexpectedClose)
{
  int r = feed_and_accept("");
  LogCapture logs;
  EXPECT_EQ(zub_tls_get_error(&tls_, r, 0, "handshaking", LOG_WARN, LD_HANDSHAKE),
            ZUB_TLS_ERR_UNEXPECTED_CLOSE);
  EXPECT_TRUE(logs.contains("TLS error: unexpected close while handshaking ("));
  // Newer OpenSSL releases also queue a reason for an end of stream without close_notify, which
  // must not become a second log line.
  EXPECT_FALSE(logs.contains("unexpected eof")) << "the close is told once";
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsErrConn, CaughtSyscallIsReturnedAtOnce)
{
  int r = feed_and_accept("");
  LogCapture logs;
  // The input is that of the unexpected close above; the flag alone makes the call hand the case
  // back to its caller without a log line.
  EXPECT_EQ(zub_tls_get_error(&tls_, r, ZUB_TLS_CATCH_SYSCALL, "reading", LOG_WARN, LD_NET),
            ZUB_TLS_CAUGHT_SYSCALL);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(TlsErrConn, WantReadIsQuiet)
{
  // Without the end-of-stream setting of feed_and_accept, the empty BIO asks for a retry and the
  // handshake wants to read.
  BIO *rbio = BIO_new(BIO_s_mem());
  SSL_set_bio(tls_.ssl, rbio, BIO_new(BIO_s_mem()));
  int r = SSL_do_handshake(tls_.ssl);
  LogCapture logs;
  EXPECT_EQ(zub_tls_get_error(&tls_, r, 0, "handshaking", LOG_WARN, LD_NET), ZUB_TLS_WANT_READ);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(TlsErrConn, StateDescription)
{
  char buf[256];
  zub_tls_get_state_description(nullptr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "(No SSL object)");
  // A size of 5 leaves room for four characters and the NUL, so the text is cut but still
  // terminated.
  zub_tls_get_state_description(nullptr, buf, 5);
  EXPECT_STREQ(buf, "(No ");
  const std::string lib = SSL_state_string_long(tls_.ssl);
  // Only the state field changes between the cases, so the library's part of the text stays the
  // same. ZUB_TLS_ST_BUFFEREVENT adds nothing, and 7 takes the unknown branch.
  const struct {
    unsigned state;
    const char *suffix;
  } cases[] = {
      {ZUB_TLS_ST_HANDSHAKE, " in HANDSHAKE"}, {ZUB_TLS_ST_OPEN, " in OPEN"},
      {ZUB_TLS_ST_GOTCLOSE, " in GOTCLOSE"},   {ZUB_TLS_ST_SENTCLOSE, " in SENTCLOSE"},
      {ZUB_TLS_ST_CLOSED, " in CLOSED"},       {ZUB_TLS_ST_RENEGOTIATE, " in RENEGOTIATE"},
      {ZUB_TLS_ST_BUFFEREVENT, ""},            {7, " in unknown TLS state"},
  };
  for (const auto &c : cases) {
    tls_.state = c.state;
    zub_tls_get_state_description(&tls_, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), lib + c.suffix);
  }
}

TEST(TlsErr, QueuedErrorsGiveOneLineEach)
{
  // The reason texts of the TLS library come with its set-up.
  ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr), 1);
  ERR_clear_error();
  // The queue gives its oldest entry first, so messages 0, 1 and 2 follow the order of these three
  // calls.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ERR_raise(ERR_LIB_SSL, SSL_R_HTTP_REQUEST);
  ERR_raise(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
  LogCapture logs;
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "testing");
  ASSERT_EQ(logs.messages().size(), 3u);
  // Without an address nothing stands between the doing-text and the colon.
  EXPECT_EQ(logs.messages()[0].msg.rfind("TLS error while testing: bad length (in SSL routines:", 0),
            0u)
      << logs.messages()[0].msg;
  // No connection was passed, so there is no state to describe and dashes take its place.
  EXPECT_NE(logs.messages()[0].msg.find(":---)"), std::string::npos);
  EXPECT_EQ(logs.messages()[0].severity, LOG_WARN);
  EXPECT_EQ(logs.messages()[1].severity, LOG_INFO);
  EXPECT_EQ(logs.messages()[2].severity, LOG_WARN) << "only the SSL library's reasons are lowered";
  EXPECT_EQ(ERR_peek_error(), 0u);

  logs.clear();
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  check_no_tls_errors();
  // The log names the place of the check, so this line must directly follow the call: __LINE__ - 1
  // is the call's own line.
  const int line = __LINE__ - 1;
  ASSERT_EQ(logs.messages().size(), 2u);
  EXPECT_NE(logs.messages()[0].msg.find("Unhandled OpenSSL errors found at "), std::string::npos);
  EXPECT_NE(logs.messages()[0].msg.find("zubtls_err_test.cc:" + std::to_string(line) + ": "),
            std::string::npos)
      << logs.messages()[0].msg;
  EXPECT_NE(logs.messages()[1].msg.find("TLS error: bad length"), std::string::npos);
  logs.clear();
  // The call before emptied the queue, so a repeated check has nothing to tell.
  check_no_tls_errors();
  EXPECT_TRUE(logs.messages().empty());

  // This error is packed by hand and never enters the queue. It has no function name, which prints
  // as "(null)", and the null doing-text drops the "while" part.
  zub_tls_log_one_error(nullptr, ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH), LOG_NOTICE, LD_NET,
                        nullptr);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_NE(logs.messages()[0].msg.find("TLS error: bad length (in SSL routines:(null):---)"),
            std::string::npos)
      << logs.messages()[0].msg;
}

}  // namespace
