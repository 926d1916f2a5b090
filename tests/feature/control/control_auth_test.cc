// Controller authentication on a real controller connection: the method
// list, every way a credential is given and judged, the SAFECOOKIE
// exchange (the HMACs computed here with OpenSSL) and the cookie file.
#include "feature/control/control_auth.h"

#include <openssl/hmac.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app/config/options.h"
#include "feature/control/control_fixture.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

std::string hex(const std::string &bytes)
{
  std::string out(bytes.size() * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string unhex(const std::string &text)
{
  std::string out(text.size() / 2, '\0');
  EXPECT_EQ(base16_decode(out.data(), out.size(), text.data(), text.size()), int(out.size()));
  return out;
}

// The "16:" form of the password's hash under a fixed salt.
std::string hashed_password(const std::string &password)
{
  char spec[S2K_RFC2440_SPECIFIER_LEN] = {9, 8, 7, 6, 5, 4, 3, 2, 0x60};
  char key[DIGEST_LEN_FOR_PASSWORD];
  secret_to_key_rfc2440(key, sizeof(key), password.data(), password.size(), spec);
  return "16:" + hex(std::string(spec, sizeof(spec)) + std::string(key, sizeof(key)));
}

std::string hmac_sha256(const char *key, const std::string &msg)
{
  unsigned char out[32];
  unsigned int len = sizeof(out);
  HMAC(EVP_sha256(), key, int(strlen(key)), reinterpret_cast<const unsigned char *>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

struct AuthTest : ControlTest {
  TempDir dir_;
  std::string cookie_;

  // Options from `lines`; with `cookie` also cookie authentication, its
  // file written and read back.
  void configure(const std::string &lines, bool cookie)
  {
    options_.use(lines + (cookie ? "\nCookieAuthentication 1\nCookieAuthFile " +
                                       dir_.path("cookie")
                                 : ""s));
    ASSERT_EQ(init_control_cookie_authentication(0), 0);
    cookie_.clear();
    if (!cookie)
      return;
    ASSERT_EQ(init_control_cookie_authentication(1), 0);
    std::ifstream f(dir_.path("cookie"), std::ios::binary);
    cookie_.assign(std::istreambuf_iterator<char>(f), {});
    ASSERT_EQ(cookie_.size(), 32u);
  }
};

TEST_F(AuthTest, ProtocolinfoListsTheMethodsOfEachConfiguration)
{
  const std::string password = "HashedControlPassword " + hashed_password("secret");
  const struct {
    std::string lines;
    bool cookie;
    const char *methods;
  } cases[] = {
      {"", false, "NULL"},
      {"", true, "COOKIE,SAFECOOKIE"},
      {password, false, "HASHEDPASSWORD"},
      {"__HashedControlSessionPassword " + hashed_password("s"), false, "HASHEDPASSWORD"},
      {password, true, "COOKIE,SAFECOOKIE,HASHEDPASSWORD"},
  };
  char *version = esc_for_log(get_version());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.methods);
    configure(c.lines, c.cookie);
    control_connection_t *conn = add_controller();
    const std::string cookiefile = c.cookie ? " COOKIEFILE=\"" + dir_.path("cookie") + "\"" : "";
    EXPECT_EQ(feed(conn, "PROTOCOLINFO 1\r\n"),
              "250-PROTOCOLINFO 1\r\n250-AUTH METHODS="s + c.methods + cookiefile +
                  "\r\n250-VERSION Zub=" + version + "\r\n250 OK\r\n");
    EXPECT_TRUE(conn->have_sent_protocolinfo);
    EXPECT_FALSE(conn->base_.marked_for_close);
  }
  zub_free(version);
}

TEST_F(AuthTest, ProtocolinfoTakesOnlyVersionNumbers)
{
  const struct {
    const char *args;
    bool refused;
  } cases[] = {
      {"", false},
      {"1 2", false},
      {"9223372036854775807", false},
      {"9223372036854775808", true},
      {"-1", true},
      {"1 x\ty", true},
  };
  for (const auto &c : cases) {
    for (const int state : {CONTROL_CONN_STATE_NEEDAUTH, CONTROL_CONN_STATE_OPEN}) {
      SCOPED_TRACE(std::string(c.args) + " in state " + std::to_string(state));
      control_connection_t *conn = add_controller(state);
      const std::string out = feed(conn, "PROTOCOLINFO "s + c.args + "\r\n");
      if (c.refused) {
        const std::string bad = std::string(c.args).substr(std::string(c.args).rfind(' ') + 1);
        EXPECT_EQ(out, "513 No such version " + std::string(escaped(bad.c_str())) + "\r\n");
        EXPECT_EQ(conn->base_.marked_for_close != 0, state == CONTROL_CONN_STATE_NEEDAUTH);
      } else {
        EXPECT_EQ(out.rfind("250-PROTOCOLINFO 1\r\n", 0), 0u);
        EXPECT_FALSE(conn->base_.marked_for_close);
      }
    }
  }
}

TEST_F(AuthTest, AuthenticateJudgesEachKindOfCredential)
{
  enum Config { NONE, COOKIE, PASSWORD, BOTH, SESSION, BAD_HASH, BAD_HASH_AND_COOKIE };
  const std::string failed = "515 Authentication failed: ";
  const std::string mismatch =
      failed + "Password did not match HashedControlPassword value from configuration";
  const std::string either =
      failed + "Password did not match HashedControlPassword *or* authentication cookie.\r\n";
  const std::string bad_hex =
      "551 Invalid hexadecimal encoding.  Maybe you tried a plain text password?  If so, the "
      "standard requires that you put it in double quotes.\r\n";
  const std::string bad_quote =
      "551 Invalid quoted string.  You need to put the password in double quotes.\r\n";
  const std::string other_cookie(32, 'k');
  const struct {
    const char *name;
    Config config;
    std::string credential;  // "<cookie>" stands for the cookie in hex
    std::string reply;
  } cases[] = {
      {"nothing configured, no argument", NONE, "", "250 OK\r\n"},
      {"nothing configured, empty quotes", NONE, "\"\"", "250 OK\r\n"},
      {"nothing configured, any password", NONE, "\"x\" trailing words", "250 OK\r\n"},
      {"three hex digits", NONE, "abc", bad_hex},
      {"an unquoted word", NONE, "zzz", bad_quote},
      {"an unclosed quote", NONE, "\"secret", bad_quote},
      {"the cookie", COOKIE, "<cookie>", "250 OK\r\n"},
      {"the cookie and more", COOKIE, "<cookie> xyz", "250 OK\r\n"},
      {"31 bytes", COOKIE, hex(std::string(31, 'k')),
       failed + "Wrong length on authentication cookie.\r\n"},
      {"a password for a cookie", COOKIE, "\"secret\"",
       failed + "Wrong length on authentication cookie.\r\n"},
      {"another cookie", COOKIE, hex(other_cookie),
       failed + "Authentication cookie did not match expected value.\r\n"},
      {"the password", PASSWORD, "\"secret\"", "250 OK\r\n"},
      {"the password in hex", PASSWORD, hex("secret"), "250 OK\r\n"},
      {"the password with an escape", PASSWORD, "\"sec\\ret\"", "250 OK\r\n"},
      {"a wrong password", PASSWORD, "\"wrong\"", mismatch + "\r\n"},
      {"a wrong password in hex", PASSWORD, hex("wrong"),
       mismatch + ". Maybe you tried a plain text password? If so, the standard requires that "
                  "you put it in double quotes.\r\n"},
      {"the session password", SESSION, "\"session\"", "250 OK\r\n"},
      {"cookie of both", BOTH, "<cookie>", "250 OK\r\n"},
      {"password of both", BOTH, "\"secret\"", "250 OK\r\n"},
      {"neither of both", BOTH, "\"wrong\"", either},
      {"another cookie of both", BOTH, hex(other_cookie), either},
      {"an undecodable hash", BAD_HASH, "\"secret\"",
       failed + "Couldn't decode HashedControlPassword value in configuration.\r\n"},
      {"an undecodable hash beside a cookie", BAD_HASH_AND_COOKIE, "\"secret\"", either},
  };
  const std::string password = "HashedControlPassword " + hashed_password("secret");
  const std::string bad_hash = "HashedControlPassword 16:" + std::string(57, 'A');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.config) {
      case NONE: configure("", false); break;
      case COOKIE: configure("", true); break;
      case PASSWORD: configure(password, false); break;
      case BOTH: configure(password, true); break;
      case SESSION:
        configure("__HashedControlSessionPassword " + hashed_password("session"), false);
        break;
      case BAD_HASH: configure(bad_hash, false); break;
      case BAD_HASH_AND_COOKIE: configure(bad_hash, true); break;
    }
    std::string credential = c.credential;
    if (const size_t at = credential.find("<cookie>"); at != std::string::npos)
      credential.replace(at, 8, hex(cookie_));
    control_connection_t *conn = add_controller();
    EXPECT_EQ(feed(conn, "AUTHENTICATE " + credential + "\r\n"), c.reply);
    const bool ok = c.reply == "250 OK\r\n";
    EXPECT_EQ(conn->base_.state,
              ok ? CONTROL_CONN_STATE_OPEN : CONTROL_CONN_STATE_NEEDAUTH);
    EXPECT_EQ(conn->base_.marked_for_close == 0, ok);
    if (ok) {
      EXPECT_EQ(feed(conn, "USEFEATURE\r\n"), "250 OK\r\n");
    }
  }
}

// The exchange proves knowledge of the cookie both ways; once a challenge
// was answered only its response opens the connection.
TEST_F(AuthTest, SafecookieProvesTheCookieWithoutSendingIt)
{
  configure("HashedControlPassword " + hashed_password("secret"), true);
  // The server's hash and nonce from its answer, or empty texts.
  auto parse_answer = [](const std::string &out) -> std::pair<std::string, std::string> {
    const std::string head = "250 AUTHCHALLENGE SERVERHASH=", mid = " SERVERNONCE=";
    const size_t len = head.size() + 64 + mid.size() + 64 + 2;
    if (out.size() != len || out.compare(0, head.size(), head) ||
        out.compare(head.size() + 64, mid.size(), mid) || out.compare(len - 2, 2, "\r\n"))
      return {};
    const std::string hash = out.substr(head.size(), 64);
    const std::string nonce = out.substr(head.size() + 64 + mid.size(), 64);
    for (const std::string *h : {&hash, &nonce})
      if (h->find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return {};
    return {hash, nonce};
  };
  const struct {
    const char *nonce_arg;
    std::string nonce;
  } nonces[] = {{"", ""}, {"00ff10", "\x00\xff\x10"s}, {"\"q\\\"n\"", "q\"n"}};
  for (const auto &n : nonces) {
    SCOPED_TRACE(n.nonce_arg);
    control_connection_t *conn = add_controller();
    const std::string out = feed(conn, "authchallenge safecookie "s + n.nonce_arg + "\r\n");
    const auto [hash, nonce] = parse_answer(out);
    ASSERT_FALSE(hash.empty()) << out;
    const std::string msg = cookie_ + n.nonce + unhex(nonce);
    EXPECT_EQ(unhex(hash),
              hmac_sha256("Wou egku qrzfvf zcfsljoorzssqb aimgbh-kf-fipxywfcbb hash", msg));
    const std::string response =
        hmac_sha256("Ooe wvhq hixjgo bculbuukrejret uasloqrusa-pj-woepmq hash", msg);
    EXPECT_EQ(feed(conn, "AUTHENTICATE " + hex(response) + "\r\n"), "250 OK\r\n");
    EXPECT_EQ(conn->safecookie_client_hash, nullptr);
    EXPECT_EQ(conn->base_.state, CONTROL_CONN_STATE_OPEN);
  }

  const std::string failed = "515 Authentication failed: ";
  const struct {
    const char *name;
    std::string then, reply;
  } after_challenge[] = {
      {"the plain cookie", "AUTHENTICATE <cookie>\r\n",
       failed + "Safe cookie response did not match expected value.\r\n"},
      {"the password", "AUTHENTICATE \"secret\"\r\n",
       failed + "Wrong length for safe cookie response.\r\n"},
      {"a second challenge", "AUTHCHALLENGE SAFECOOKIE\r\n", "514 Authentication required.\r\n"},
      {"PROTOCOLINFO", "PROTOCOLINFO\r\n", "514 Authentication required.\r\n"},
  };
  for (const auto &c : after_challenge) {
    SCOPED_TRACE(c.name);
    control_connection_t *conn = add_controller();
    ASSERT_EQ(feed(conn, "AUTHCHALLENGE SAFECOOKIE 01\r\n").substr(0, 19), "250 AUTHCHALLENGE S");
    std::string then = c.then;
    if (const size_t at = then.find("<cookie>"); at != std::string::npos)
      then.replace(at, 8, hex(cookie_));
    EXPECT_EQ(feed(conn, then), c.reply);
    EXPECT_TRUE(conn->base_.marked_for_close);
  }
}

TEST_F(AuthTest, MalformedChallengesCloseTheConnection)
{
  const struct {
    bool cookie;
    const char *args, *reply;
  } cases[] = {
      {true, "HMAC 00", "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n"},
      {true, "", "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n"},
      {false, "SAFECOOKIE 00", "515 Cookie authentication is disabled\r\n"},
      {true, "SAFECOOKIE 001", "513 Invalid base16 client nonce\r\n"},
      {true, "SAFECOOKIE \"open", "513 Invalid quoted client nonce\r\n"},
      {true, "SAFECOOKIE 00 junk", "513 Junk at end of AUTHCHALLENGE command\r\n"},
      {true, "SAFECOOKIEX", "513 Junk at end of AUTHCHALLENGE command\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    configure("", c.cookie);
    control_connection_t *conn = add_controller();
    int r = 0;
    EXPECT_EQ(feed(conn, "AUTHCHALLENGE "s + c.args + "\r\nQUIT\r\n", &r), c.reply);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(conn->base_.marked_for_close);
    EXPECT_EQ(conn->safecookie_client_hash, nullptr);
  }
}

// One cookie per process, in a file of its 32 bytes that only the owner
// reads, unless asked to be readable by the group.
TEST_F(AuthTest, TheCookieFileHoldsTheCookieAlone)
{
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group);
    const std::string path = dir_.path(group ? "group" : "private");
    options_.use("CookieAuthentication 1\nCookieAuthFile " + path +
                 (group ? "\nCookieAuthFileGroupReadable 1" : ""));
    ASSERT_EQ(init_control_cookie_authentication(0), 0);
    ASSERT_EQ(init_control_cookie_authentication(1), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, group ? 0640u : 0600u);
    // Applying the options again keeps the cookie and its file.
    std::ifstream f(path, std::ios::binary);
    const std::string first((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(remove(path.c_str()), 0);
    ASSERT_EQ(init_control_cookie_authentication(1), 0);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    char *name = get_controller_cookie_file_name();
    EXPECT_EQ(std::string(name), path);
    zub_free(name);
  }
  // Validation fills in the data directory from the option.
  options_.use("")->DataDirectory = zub_strdup(dir_.root().c_str());
  char *name = get_controller_cookie_file_name();
  EXPECT_EQ(std::string(name), dir_.path("control_auth_cookie"));
  zub_free(name);
}

}  // namespace
