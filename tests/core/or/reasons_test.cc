// End-reason tables: every code of the three spaces, the flags, and the
// errno, TLS and proxy-reply mappings.
#include "core/or/reasons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/tls/zubtls_err.h"
#include "support/log_capture.h"

namespace {

// What a lookup logged: nothing, a protocol warning (the peer's fault), or
// a bug report (ours).
enum Note : char { NONE = '-', PEER = 'p', BUG = 'b', WARN_BUG = 'w' };

// Runs one lookup, returns its result and stores in *note what it logged. A "should not have been
// reached" report wins over everything else; between the other two kinds the first one logged
// stays. The return type is deduced so that lookups giving text and lookups giving numbers can
// share it.
template <class F>
auto logged(F &&f, Note *note)
{
  // The capture lives for this one call, so messages of earlier lookups cannot be counted.
  LogCapture capture(LOG_INFO);
  // Some reports are made only once per process. Without this reset, the first row to trigger one
  // would silence it, and later rows expecting BUG would see NONE.
  zub_bug_reset_once_reports_for_test();
  auto r = f();
  *note = NONE;
  // Messages below warning level leave the note alone unless they carry the bug text, so a
  // protocol message logged at info still counts as NONE.
  for (const CapturedLog &m : capture.messages()) {
    if ((m.domain & LD_BUG) && m.msg.find("should not have been reached") != std::string::npos)
      *note = BUG;
    else if ((m.domain & LD_BUG) && m.severity == LOG_WARN && *note == NONE)
      *note = WARN_BUG;
    else if ((m.domain & LD_PROTOCOL) && m.severity == LOG_WARN && *note == NONE)
      *note = PEER;
  }
  return r;
}

// Lookups may return null, which a std::string cannot be built from, and comparing two char
// pointers would compare addresses instead of text.
std::string or_null(const char *s) { return s ? s : "(none)"; }

// The fallback reply for reasons that have no line of their own. Several rows share it, so the
// note beside it is what tells a peer's odd byte from an internal error.
constexpr const char *WEIRD = "HTTP/1.0 500 Internal Server Error (weird end reason)\r\n\r\n";

class Reasons : public testing::Test {
 protected:
  // logged() recognises a peer's fault only at LOG_WARN, and the level is global state that
  // PeerReasonsFollowTheProtocolWarningLevel lowers. Setting it before each test keeps the tests
  // independent of their order.
  void SetUp() override { set_protocol_warning_severity_level(LOG_WARN); }
};

}  // namespace

// Each row sends one value through four lookups: control keyword, readable text, SOCKS 5 reply
// code and HTTP CONNECT reply line. They treat the same value differently, so a new reason needs a
// decision for each of them.
TEST_F(Reasons, StreamReasonsEveryRowAndFlag)
{
  struct Row {
    // Up to 255 the value fits the one byte a peer can send; from 256 on it cannot have come from
    // a cell. The flags are higher bits, with the remote flag being 512.
    int reason;
    // Null where the reason has no keyword.
    const char *control;
    const char *text;  // "unknown" and "MALFORMED" come with a protocol warning
    // The codes are those named in ProxyReplyTexts: reason 2, a failed resolve, gives 4, "Host
    // unreachable".
    int socks5;
    // Kept apart from the HTTP note because the two can disagree: 256 is a protocol warning for
    // SOCKS but a bug report for HTTP.
    Note socks5_note;
    const char *http;
    Note http_note;
  } rows[] = {
      {0, nullptr, "unknown", 0, NONE, "HTTP/1.0 200 OK\r\n\r\n", NONE},
      {1, "MISC", "misc error", 1, NONE, "HTTP/1.0 500 Internal Server Error\r\n\r\n", NONE},
      {2, "RESOLVEFAILED", "resolve failed", 4, NONE,
       "HTTP/1.0 404 Not Found (resolve failed)\r\n\r\n", NONE},
      {3, "CONNECTREFUSED", "connection refused", 5, NONE,
       "HTTP/1.0 403 Forbidden (connection refused)\r\n\r\n", NONE},
      {4, "EXITPOLICY", "exit policy failed", 2, NONE,
       "HTTP/1.0 403 Forbidden (exit policy)\r\n\r\n", NONE},
      {5, "DESTROY", "destroyed", 1, NONE,
       "HTTP/1.0 502 Bad Gateway (destroy cell received)\r\n\r\n", NONE},
      {6, "DONE", "closed normally", 5, NONE,
       "HTTP/1.0 502 Bad Gateway (unexpected close)\r\n\r\n", NONE},
      {7, "TIMEOUT", "gave up (timeout)", 6, NONE, "HTTP/1.0 504 Gateway Timeout\r\n\r\n", NONE},
      {8, "NOROUTE", "no route to host", 4, NONE, "HTTP/1.0 404 Not Found (no route)\r\n\r\n",
       NONE},
      {9, "HIBERNATING", "server is hibernating", 1, NONE,
       "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n\r\n", NONE},
      {10, "INTERNAL", "internal error at server", 1, NONE,
       "HTTP/1.0 502 Bad Gateway (internal error)\r\n\r\n", NONE},
      {11, "RESOURCELIMIT", "server out of resources", 1, NONE,
       "HTTP/1.0 502 Bad Gateway (resource limit)\r\n\r\n", NONE},
      {12, "CONNRESET", "connection reset", 5, NONE,
       "HTTP/1.0 403 Forbidden (connection reset)\r\n\r\n", NONE},
      {13, "ZUBPROTOCOL", "Zub protocol error", 1, NONE,
       "HTTP/1.0 502 Bad Gateway (zub protocol violation)\r\n\r\n", NONE},
      // A peer may send any byte as its END reason: one without a reply of
      // its own is a protocol warning, not an internal error.
      {14, "NOTDIRECTORY", "not a directory", 1, PEER, WEIRD, PEER},
      {15, nullptr, "unknown", 2, NONE, "HTTP/1.0 403 Forbidden (entry policy violation)\r\n\r\n",
       NONE},
      {16, nullptr, "unknown", 1, PEER, WEIRD, PEER},
      {255, nullptr, "unknown", 1, PEER, WEIRD, PEER},
      {256, nullptr, "unknown", 1, PEER, WEIRD, BUG},
      // The client's own refusals reach a tunnel client in normal use: the
      // weird line, with no internal error.
      {257, "CANT_ATTACH", "unknown", 1, NONE, WEIRD, NONE},
      {258, "NET_UNREACHABLE", "unknown", 3, NONE, WEIRD, NONE},
      {259, "SOCKS_PROTOCOL", "unknown", 1, NONE, WEIRD, BUG},
      {260, nullptr, "unknown", 1, PEER, WEIRD, BUG},
      {261, nullptr, "unknown", 1, PEER, WEIRD, BUG},
      {262, "PRIVATE_ADDR", "unknown", 1, NONE, WEIRD, NONE},
      {263, "HTTP_PROTOCOL", "unknown", 1, BUG, WEIRD, BUG},
      {264, nullptr, "unknown", 1, PEER, WEIRD, BUG},
      // Flags: the text is looked up on the whole value, the rest masked.
      {END_STREAM_REASON_FLAG_REMOTE | 3, "CONNECTREFUSED", "unknown", 5, NONE,
       "HTTP/1.0 403 Forbidden (connection refused)\r\n\r\n", NONE},
      {END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED | 4, "EXITPOLICY", "unknown", 2, NONE,
       "HTTP/1.0 403 Forbidden (exit policy)\r\n\r\n", NONE},
      {END_STREAM_REASON_FLAG_REMOTE, nullptr, "unknown", 0, NONE, "HTTP/1.0 200 OK\r\n\r\n",
       NONE},
      {END_STREAM_REASON_FLAG_REMOTE | 14, "NOTDIRECTORY", "unknown", 1, PEER, WEIRD, PEER},
      {END_STREAM_REASON_FLAG_REMOTE | 200, nullptr, "unknown", 1, PEER, WEIRD, PEER},
      {END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED | 262, "PRIVATE_ADDR", "unknown", 1, NONE,
       WEIRD, NONE},
      {-1, nullptr, "MALFORMED", 1, PEER, WEIRD, BUG},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "reason " << r.reason);
    // Each logged() call overwrites the note, so it has to be checked before the next lookup. The
    // check is a statement of its own because the arguments of EXPECT_EQ have no fixed order of
    // evaluation.
    Note note;
    EXPECT_EQ(or_null(logged([&] { return stream_end_reason_to_control_string(r.reason); }, &note)),
              or_null(r.control));
    // This lookup stays silent even for values it does not know, such as 264 or -1; it just
    // returns null.
    EXPECT_EQ(note, NONE);

    const std::string text = logged([&] { return stream_end_reason_to_string(r.reason); }, &note);
    EXPECT_EQ(text, r.text);
    // The expected note follows from the text, so the table needs no column for it: 3 gives
    // "connection refused" and no warning, while 3 with the remote flag gives "unknown" and a
    // warning.
    const bool text_warns = text == "unknown" || text == "MALFORMED";
    EXPECT_EQ(note, text_warns ? PEER : NONE);

    EXPECT_EQ(logged([&] { return stream_end_reason_to_socks5_response(r.reason); }, &note),
              r.socks5);
    EXPECT_EQ(note, r.socks5_note);

    // Wrapped in std::string so that the contents are compared and not the pointers.
    EXPECT_EQ(std::string(logged(
                  [&] { return end_reason_to_http_connect_response_line(r.reason); }, &note)),
              r.http);
    EXPECT_EQ(note, r.http_note);
  }
}

// The warnings print the value as it was passed, flag included: 512 + 3 is 515 and 512 + 14 is
// 526. That holds for the SOCKS lookup too, although it masks the flag to find its reply. The
// value -1 is reported as an END cell of length 0.
TEST_F(Reasons, WarningTextsNameTheWholeReason)
{
  LogCapture capture;
  (void)stream_end_reason_to_string(-1);
  (void)stream_end_reason_to_string(END_STREAM_REASON_FLAG_REMOTE | 3);
  (void)stream_end_reason_to_socks5_response(END_STREAM_REASON_FLAG_REMOTE | 14);
  EXPECT_TRUE(capture.contains("End cell arrived with length 0. Should be at least 1."));
  EXPECT_TRUE(capture.contains("Reason for ending (515) not recognized."));
  EXPECT_TRUE(capture.contains(
      "Reason for ending (526) not recognized; sending generic socks error."));
}

// With protocol warnings off, a peer's odd reason never reaches warning
// level.
TEST_F(Reasons, PeerReasonsFollowTheProtocolWarningLevel)
{
  // No restore is needed at the end, since SetUp sets the level again for the next test of this
  // fixture.
  set_protocol_warning_severity_level(LOG_INFO);
  // Captures down to debug, because the messages looked for are now below warning level.
  LogCapture capture(LOG_DEBUG);
  (void)end_reason_to_http_connect_response_line(14);
  (void)stream_end_reason_to_socks5_response(99);
  // One message per call and no more, so neither lookup adds a warning or a bug report beside its
  // protocol message.
  ASSERT_EQ(capture.messages().size(), 2u);
  for (const CapturedLog &m : capture.messages()) {
    EXPECT_EQ(m.severity, LOG_INFO);
    EXPECT_TRUE(m.domain & LD_PROTOCOL);
  }
}

// Codes 0 to 12 and -1 to -4 have keywords. The first value past each end, 13 and -5, is an
// internal bug when it arises locally, but 13 with the remote flag is blamed on the peer.
TEST_F(Reasons, CircuitReasons)
{
  struct Row {
    int reason;
    const char *keyword;
    Note note;
  } rows[] = {
      {0, "NONE", NONE},
      {1, "ZUBPROTOCOL", NONE},
      {2, "INTERNAL", NONE},
      {3, "REQUESTED", NONE},
      {4, "HIBERNATING", NONE},
      {5, "RESOURCELIMIT", NONE},
      {6, "CONNECTFAILED", NONE},
      {7, "OR_IDENTITY", NONE},
      {8, "CHANNEL_CLOSED", NONE},
      {9, "FINISHED", NONE},
      {10, "TIMEOUT", NONE},
      {11, "DESTROYED", NONE},
      {12, "NOSUCHSERVICE", NONE},
      {-1, "ORIGIN", NONE},
      {-2, "NOPATH", NONE},
      {-3, "MEASUREMENT_EXPIRED", NONE},
      {-4, "IP_NOW_REDUNDANT", NONE},
      {13, nullptr, WARN_BUG},
      {-5, nullptr, WARN_BUG},
      {END_CIRC_REASON_FLAG_REMOTE | 0, "NONE", NONE},
      {END_CIRC_REASON_FLAG_REMOTE | 9, "FINISHED", NONE},
      {END_CIRC_REASON_FLAG_REMOTE | 12, "NOSUCHSERVICE", NONE},
      {END_CIRC_REASON_FLAG_REMOTE | 13, nullptr, PEER},
      {END_CIRC_REASON_FLAG_REMOTE | 255, nullptr, PEER},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "reason " << r.reason);
    Note note;
    EXPECT_EQ(or_null(logged([&] { return circuit_end_reason_to_control_string(r.reason); },
                             &note)),
              or_null(r.keyword));
    // A single column is enough here, as there is only one lookup for these codes.
    EXPECT_EQ(note, r.note);
  }
  // Checks the wording: both messages print 13, so the remote flag is stripped before the code is
  // shown, unlike in the stream warnings.
  LogCapture capture;
  (void)circuit_end_reason_to_control_string(END_CIRC_REASON_FLAG_REMOTE | 13);
  (void)circuit_end_reason_to_control_string(13);
  EXPECT_TRUE(capture.contains("Remote server sent bogus reason code 13"));
  EXPECT_TRUE(capture.contains("Unrecognized reason code 13"));
}

TEST_F(Reasons, OrConnReasons)
{
  // Indexed by the reason itself, so the order matters. Reason 0 gives an empty string, not null.
  const char *keywords[] = {"",        "DONE",     "CONNECTREFUSED", "IDENTITY",
                            "CONNECTRESET", "TIMEOUT", "NOROUTE",     "IOERROR",
                            "RESOURCELIMIT", "PT_MISSING", "MISC"};
  for (int r = 0; r <= 10; ++r) {
    Note note;
    EXPECT_EQ(std::string(logged([&] { return orconn_end_reason_to_control_string(r); }, &note)),
              keywords[r]);
    EXPECT_EQ(note, NONE);
  }
  // -1 and 11 lie just outside the table. 512, the remote flag of stream reasons, is not masked in
  // this space and is as unknown as the others.
  for (int r : {-1, 11, 512}) {
    Note note;
    EXPECT_EQ(std::string(logged([&] { return orconn_end_reason_to_control_string(r); }, &note)),
              "UNKNOWN");
    EXPECT_EQ(note, WARN_BUG);
  }

  // A clean close and the states that are not errors (want read, want write, done) map to DONE,
  // and the bare numbers -10 and 1 fall back to MISC.
  struct TlsRow {
    int err;
    int reason;
  } tls[] = {
      {ZUB_TLS_ERR_UNEXPECTED_CLOSE, END_OR_CONN_REASON_IO_ERROR},
      {ZUB_TLS_ERR_CONN_REFUSED, END_OR_CONN_REASON_REFUSED},
      {ZUB_TLS_ERR_CONN_RESET, END_OR_CONN_REASON_CONNRESET},
      {ZUB_TLS_ERR_HOST_UNREACHABLE, END_OR_CONN_REASON_NO_ROUTE},
      {ZUB_TLS_ERR_TIMED_OUT, END_OR_CONN_REASON_TIMEOUT},
      {ZUB_TLS_CLOSED, END_OR_CONN_REASON_DONE},
      {ZUB_TLS_WANT_READ, END_OR_CONN_REASON_DONE},
      {ZUB_TLS_WANT_WRITE, END_OR_CONN_REASON_DONE},
      {ZUB_TLS_DONE, END_OR_CONN_REASON_DONE},
      {ZUB_TLS_ERR_MISC, END_OR_CONN_REASON_MISC},
      {-10, END_OR_CONN_REASON_MISC},
      {1, END_OR_CONN_REASON_MISC},
  };
  // The code is added to the failure message because the loop has no trace of its own.
  for (const TlsRow &r : tls)
    EXPECT_EQ(tls_error_to_orconn_end_reason(r.err), r.reason) << r.err;
}

TEST_F(Reasons, ErrnoMappings)
{
  // The two mappings are independent and often differ for one errno: EACCES is "no route" for a
  // stream but a resource limit for an OR connection, and EADDRINUSE is a resource limit for a
  // stream but MISC for the connection.
  struct Row {
    int e;
    int stream;
    int orconn;
  } rows[] = {
      {EPERM, END_STREAM_REASON_NOROUTE, END_OR_CONN_REASON_MISC},
      {EACCES, END_STREAM_REASON_NOROUTE, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {ENETUNREACH, END_STREAM_REASON_NOROUTE, END_OR_CONN_REASON_NO_ROUTE},
      {EHOSTUNREACH, END_STREAM_REASON_NOROUTE, END_OR_CONN_REASON_NO_ROUTE},
      {ENETDOWN, END_STREAM_REASON_MISC, END_OR_CONN_REASON_NO_ROUTE},
      {EBADF, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {EFAULT, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {EINVAL, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {ENOTSOCK, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_MISC},
      {EPROTONOSUPPORT, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_MISC},
      {EAFNOSUPPORT, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_MISC},
      {EISCONN, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_MISC},
      {ENOTCONN, END_STREAM_REASON_INTERNAL, END_OR_CONN_REASON_NO_ROUTE},
      {ENOMEM, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {ENFILE, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {EMFILE, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {EADDRINUSE, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_MISC},
      {EADDRNOTAVAIL, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_MISC},
      {ENOBUFS, END_STREAM_REASON_RESOURCELIMIT, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {EPIPE, END_STREAM_REASON_DONE, END_OR_CONN_REASON_DONE},
      {ECONNRESET, END_STREAM_REASON_CONNRESET, END_OR_CONN_REASON_CONNRESET},
      {ETIMEDOUT, END_STREAM_REASON_TIMEOUT, END_OR_CONN_REASON_TIMEOUT},
      {ECONNREFUSED, END_STREAM_REASON_CONNECTREFUSED, END_OR_CONN_REASON_REFUSED},
      {EIO, END_STREAM_REASON_MISC, END_OR_CONN_REASON_MISC},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(errno_to_stream_end_reason(r.e), r.stream) << r.e;
    EXPECT_EQ(errno_to_orconn_end_reason(r.e), r.orconn) << r.e;
  }
  // EIO is in neither mapping, so both fall back and log. The number 5 and its description come
  // from the platform's errno table.
  LogCapture capture;
  (void)errno_to_stream_end_reason(EIO);
  (void)errno_to_orconn_end_reason(EIO);
  EXPECT_TRUE(capture.contains("Didn't recognize errno 5 (Input/output error); telling the "
                               "client that we are ending a stream for 'misc' reason."));
  // The closing ")." keeps this from matching the stream message above, which goes on with ";
  // telling the client".
  EXPECT_TRUE(capture.contains("Didn't recognize errno 5 (Input/output error)."));
}

// Both lookups are given codes with higher bits set and must look at the low byte alone.
TEST_F(Reasons, ProxyReplyTexts)
{
  const char *socks4[] = {"connection accepted", "server rejected connection",
                          "server cannot connect to identd on this client",
                          "user id does not match identd"};
  // SOCKS 4 replies run from 90 to 93, so entry i of the table belongs to code 90 + i.
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(socks4_response_code_to_string(90 + i), socks4[i]);
    EXPECT_STREQ(socks4_response_code_to_string(0x100 + 90 + i), socks4[i]);
  }
  // The same rule written in hex: 0x15A is 0x100 + 0x5A, and 0x5A is 90.
  EXPECT_STREQ(socks4_response_code_to_string(0x15A), "connection accepted");
  // 89 and 94 are the neighbours of the valid range.
  EXPECT_STREQ(socks4_response_code_to_string(89), "invalid SOCKS 4 response code");
  EXPECT_STREQ(socks4_response_code_to_string(94), "invalid SOCKS 4 response code");

  const char *socks5[] = {"connection accepted",        "general SOCKS server failure",
                          "connection not allowed by ruleset", "Network unreachable",
                          "Host unreachable",           "Connection refused",
                          "TTL expired",                "Command not supported",
                          "Address type not supported"};
  for (int i = 0; i <= 8; ++i) {
    EXPECT_STREQ(socks5_response_code_to_string(i), socks5[i]);
    // 0x300 + i has the low byte i, so the answer is the same as without the higher bits.
    EXPECT_STREQ(socks5_response_code_to_string(0x300 + i), socks5[i]);
  }
  // 9 is the first code past the table, and the fallback is worded differently from the SOCKS 4
  // one.
  EXPECT_STREQ(socks5_response_code_to_string(9), "unknown reason");
}
