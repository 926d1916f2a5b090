// The command reader on a real controller connection: lines, "+" commands
// and their bodies, the gate before authentication, dispatch, the probes
// for the binary protocol and HTTP, the line limit, and the wiping of
// credentials from the command buffer.
#include "feature/control/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/control/control_auth.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_fixture.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

TEST_F(ControlTest, LinesAreAnsweredInOrderByTheirVerb)
{
  const struct {
    const char *name;
    int state;
    std::string input, reply;
    // When a line closes the connection, the lines queued behind it must get no reply. That is why
    // several inputs carry on after the closing command.
    bool closes;
  } cases[] = {
      {"quit in lower case before authentication", CONTROL_CONN_STATE_NEEDAUTH, "quit\r\n",
       "250 closing connection\r\n", true},
      {"a verb alone", CONTROL_CONN_STATE_OPEN, "USEFEATURE\r\n", "250 OK\r\n", false},
      {"line feeds alone", CONTROL_CONN_STATE_OPEN, "usefeature verbose_names\nuseFeature\n",
       "250 OK\r\n250 OK\r\n", false},
      {"pipelined", CONTROL_CONN_STATE_OPEN,
       "FOO bar\r\nSETROUTERPURPOSE x\r\nUSEFEATURE NOPE\r\nUSEFEATURE\r\n",
       "510 Unrecognized command \"FOO\"\r\n511 SETROUTERPURPOSE is obsolete.\r\n"
       "552 Unrecognized feature \"NOPE\"\r\n250 OK\r\n",
       false},
      {"an empty line", CONTROL_CONN_STATE_OPEN, "\r\n", "510 Unrecognized command \"\"\r\n",
       false},
      {"anything else before authentication", CONTROL_CONN_STATE_NEEDAUTH,
       "GETCONF SocksPort\r\nUSEFEATURE\r\nQUIT\r\n", "514 Authentication required.\r\n", true},
      {"a second PROTOCOLINFO before authentication", CONTROL_CONN_STATE_NEEDAUTH,
       "PROTOCOLINFO 1\r\nPROTOCOLINFO 1\r\nQUIT\r\n", "514 Authentication required.\r\n",
       true},
      {"quit after authentication", CONTROL_CONN_STATE_OPEN, "QUIT\r\nUSEFEATURE\r\n",
       "250 closing connection\r\n", true},
      {"HTTP words after authentication are verbs", CONTROL_CONN_STATE_OPEN, "GET / HTTP/1.0\r\n",
       "510 Unrecognized command \"GET\"\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    control_connection_t *conn = add_controller(c.state);
    std::string out = feed(conn, c.input);
    // The first PROTOCOLINFO answer isn't compared. It ends in "250 OK\r\n", which is 8 bytes
    // long, so cutting just past it leaves only what the second line got.
    if (std::string(c.input).rfind("PROTOCOLINFO", 0) == 0) {
      // Only the refusal after the first answer matters here.
      out = out.substr(out.find("250 OK\r\n") + 8);
    }
    EXPECT_EQ(out, c.reply);
    EXPECT_EQ(conn->base_.marked_for_close != 0, c.closes);
    if (c.closes) {
      // A connection marked for close still accepts bytes into its buffer here, but must neither
      // run them nor answer.
      EXPECT_EQ(feed(conn, "USEFEATURE\r\n"), "");
    }
  }
}

TEST_F(ControlTest, ADribbledCommandRunsOnceItsLineFeedArrives)
{
  control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
  const std::string command = "USEFEATURE EXTENDED_EVENTS\r\n";
  // Stops one byte short of the end. The carriage return is therefore fed too and must not set the
  // command off by itself.
  for (size_t i = 0; i + 1 < command.size(); ++i)
    EXPECT_EQ(feed(conn, command.substr(i, 1)), "") << i;
  EXPECT_EQ(feed(conn, "\n"), "250 OK\r\n");
  // The assembled length is back at zero, so the next command starts at the front of the buffer.
  EXPECT_EQ(conn->incoming_cmd_cur_len, 0u);
}

// LOADCONF passes its body on as received, its own lines' ends and dots
// included, up to the line of one dot.
TEST_F(ControlTest, PlusCommandsTakeTheirBodyUpToTheDotLine)
{
  // Static so that the hook below can write to it without capturing anything, which lets the
  // lambda convert to a plain function pointer.
  static std::string body_seen;
  control_hooks()->options_init_from_string = [](const char *defaults, const char *cf, int,
                                                 const char *, char **) {
    EXPECT_EQ(defaults, nullptr);
    body_seen = cf;
    return SETOPT_OK;
  };
  // Line feeds alone work as well as CRLF. The third case splits both the last body line's end and
  // the dot line across reads, so the end must be recognised on the assembled bytes and not within
  // one piece.
  const struct {
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {{"+LOADCONF\r\nSocksPort 0\r\n..x\r\n.\r\n"}, "SocksPort 0\r\n..x\r\n"},
      {{"+LOADCONF\nSocksPort 0\n.\n"}, "SocksPort 0\n"},
      {{"+loadconf\r\n", "Nickname a\r", "\n.", "\r\n"}, "Nickname a\r\n"},
      {{"+LOADCONF\r\n.\r\n"}, ""},
  };
  for (const auto &c : cases) {
    control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
    // A value no body has, so that an empty body, as in the last case, can be told from a hook
    // that never ran.
    body_seen = "(not called)";
    std::string out;
    for (const std::string &p : c.pieces)
      out += feed(conn, p);
    EXPECT_EQ(out, "250 OK\r\n");
    EXPECT_EQ(body_seen, c.body);
  }
}

TEST_F(ControlTest, ProbesForOtherProtocolsAreAnsweredBeforeAuthentication)
{
  control_connection_t *v0 = add_controller();
  const std::string text =
      "The v0 control protocol is not supported by Zub 0.1.2.17 and later; upgrade your "
      "controller.";
  // The length comes first, high byte first. It counts the text, the two NULs after it and two of
  // the four bytes before it, hence the + 4: a text of 92 bytes gives 96, sent as 0x00 0x60. The s
  // suffixes matter because a plain C string would end at the first NUL.
  std::string expected;
  expected += char((text.size() + 4) >> 8);
  expected += char((text.size() + 4) & 0xff);
  expected += "\x00\x00\x00\x01"s + text + "\x00\x00"s;
  EXPECT_EQ(feed(v0, "\x00\x05\x00\x03hello"s), expected);
  EXPECT_TRUE(v0->base_.marked_for_close);
  // The close has to wait for the flush, or the answer might never reach the peer.
  EXPECT_TRUE(v0->base_.hold_open_until_flushed);

  for (const char *method : {"GET ", "POST ", "PUT ", "DELETE ", "CONNECT "}) {
    control_connection_t *http = add_controller();
    // A new capture for each method, so that a message logged for an earlier one can't satisfy the
    // check below.
    LogCapture log;
    const std::string page = feed(http, std::string(method) + "/ HTTP/1.1\r\n\r\n");
    // Finding the text at position 0 means that the page starts with it; the search doesn't look
    // further in.
    EXPECT_EQ(page.rfind("HTTP/1.0 501 Zub ControlPort is not an HTTP proxy\r\n"
                         "Content-Type: text/html; charset=iso-8859-1\r\n\r\n",
                         0),
              0u);
    EXPECT_NE(page.find("<title>Zub's ControlPort is not an HTTP proxy</title>"),
              std::string::npos);
    EXPECT_NE(page.find("9050"), std::string::npos);
    // Measures the body alone: everything after the blank line, whose 4 bytes are subtracted too.
    EXPECT_GT(page.size() - page.find("\r\n\r\n") - 4, 512u);
    EXPECT_TRUE(http->base_.marked_for_close);
    EXPECT_TRUE(log.contains("Received HTTP request on ControlPort"));
  }
}

// Input held for one command, assembled or still unread, may reach 1 MiB;
// past that the controller is refused and what it sent is dropped unrun.
TEST_F(ControlTest, TheLineLimitRefusesLongLinesAndFloodsAlike)
{
  // Counts how often a SETCONF gets as far as being tried. It is static for the sake of the
  // captureless hook and set back to zero before each case.
  static int assigned = 0;
  control_hooks()->options_trial_assign = [](config_line_t *, unsigned, char **) {
    ++assigned;
    return SETOPT_OK;
  };
  constexpr size_t LIMIT = 1048576;
  const std::string refused = "500 Line too long.\r\n";
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    bool refuse;
  };
  const std::string setconf = "SETCONF Nickname=";
  // The longest line is 17 bytes of command, LIMIT - 20 letters and CRLF, which makes LIMIT - 1;
  // the NUL brings it to exactly LIMIT. One more letter goes over. In the last case neither body
  // line is too long by itself, but the two halves with their line ends and the command line add
  // up to more than LIMIT.
  const Case cases[] = {
      // The buffer holds a line with its line feed and a NUL.
      {"the longest line", {setconf + std::string(LIMIT - setconf.size() - 3, 'a') + "\r\n"},
       false},
      {"one byte longer", {setconf + std::string(LIMIT - setconf.size() - 2, 'a') + "\r\n"},
       true},
      {"two million bytes", {setconf + std::string(2000000, 'a') + "\r\n"}, true},
      {"the limit without a line feed", {std::string(LIMIT, 'a')}, false},
      {"one byte more without a line feed", {std::string(LIMIT, 'a'), "a"}, true},
      {"a body that passes it",
       {"+LOADCONF\r\n", std::string(LIMIT / 2, 'a') + "\r\n", std::string(LIMIT / 2, 'a') + "\r\n"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    assigned = 0;
    control_connection_t *conn = add_controller(CONTROL_CONN_STATE_OPEN);
    std::string out;
    int r = 0;
    for (const std::string &p : c.pieces)
      out += feed(conn, p, &r);
    // A refusal isn't an error of the reader: it still returns 0 and leaves the closing to the
    // connection's flags.
    EXPECT_EQ(r, 0);
    if (c.refuse) {
      EXPECT_EQ(out, refused);
      EXPECT_TRUE(conn->base_.marked_for_close);
      EXPECT_TRUE(conn->base_.hold_open_until_flushed);
      // What was still unread is thrown away and reading stops, so a flood can't go on filling
      // memory while the refusal is being flushed.
      EXPECT_EQ(connection_get_inbuf_len(&conn->base_), 0u);
      EXPECT_FALSE(connection_is_reading(&conn->base_));
      EXPECT_EQ(assigned, 0);
      // Even a line feed now runs nothing.
      EXPECT_EQ(feed(conn, "\r\n"), "");
    } else {
      EXPECT_FALSE(conn->base_.marked_for_close);
      // An accepted command may fill the buffer up to the limit, but must not have made it grow
      // past that.
      EXPECT_LE(conn->incoming_cmd_len, LIMIT);
    }
  }
}

// Every byte AUTHENTICATE brought is gone from the command buffer once it
// returns, whether it succeeded or not, and a buffer that grew left no copy
// in the old one's place (it was wiped before it was freed).
TEST_F(ControlTest, AuthenticateLeavesZerosInTheCommandBuffer)
{
  // The salt takes the first eight bytes and the last one is the coded count of RFC 2440: 0x60
  // stands for 16 << 12, or 65536 bytes to hash.
  char spec[S2K_RFC2440_SPECIFIER_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 0x60};
  const std::string password(3000, 'p');
  char key[DIGEST_LEN_FOR_PASSWORD];
  secret_to_key_rfc2440(key, sizeof(key), password.data(), password.size(), spec);
  char hashed[HASHED_PASSWORD_LEN];
  // The stored form is the specifier followed by the key, in that order, written in hex after
  // "16:".
  memcpy(hashed, spec, sizeof(spec));
  memcpy(hashed + sizeof(spec), key, sizeof(key));
  char hex_text[2 * HASHED_PASSWORD_LEN + 1];
  base16_encode(hex_text, sizeof(hex_text), hashed, sizeof(hashed));
  options_.use("HashedControlPassword 16:"s + hex_text);

  // The second password differs only by an extra letter at its end, so a comparison that stopped
  // early would let it in.
  for (const std::string &given : {password, password + "x"}) {
    control_connection_t *conn = add_controller();
    const std::string out = feed(conn, "AUTHENTICATE \"" + given + "\"\r\n");
    EXPECT_EQ(out.substr(0, 3), given == password ? "250" : "515");
    // Makes sure that the buffer was big enough to have held the password; otherwise finding zeros
    // in it would prove nothing.
    ASSERT_GT(conn->incoming_cmd_len, given.size());
    // Compares the buffer's whole allocated length, not just the part that is in use, because
    // leftovers could lie beyond the current command.
    EXPECT_EQ(std::string(conn->incoming_cmd, conn->incoming_cmd_len),
              std::string(conn->incoming_cmd_len, '\0'));
  }
}

}  // namespace
