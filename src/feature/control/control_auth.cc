// Controller authentication: the methods on offer, the cookie and its
// file, the SAFECOOKIE challenge and the check of a credential.
#include "feature/control/control_auth.h"

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/control/control.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_proto.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// The cookie, created once per process when cookie authentication is
// first on.
uint8_t *authentication_cookie = nullptr;
int authentication_cookie_is_set = 0;

constexpr char SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT[] =
    "Wou egku qrzfvf zcfsljoorzssqb aimgbh-kf-fipxywfcbb hash";
constexpr char SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT[] =
    "Ooe wvhq hixjgo bculbuukrejret uasloqrusa-pj-woepmq hash";
static_assert(sizeof(SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT) == 57);
static_assert(sizeof(SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT) == 57);

bool is_auth_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Wipes and frees a secret of `len` bytes.
void free_secret(char *&p, size_t len)
{
  if (!p)
    return;
  memwipe(p, 0, len);
  zub_free(p);
  p = nullptr;
}

void free_hash_list(smartlist_t *&sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH_BEGIN (sl, char *, h) {
    memwipe(h, 0, HASHED_PASSWORD_LEN);
    zub_free(h);
  }
  SMARTLIST_FOREACH_END(h);
  smartlist_free(sl);
  sl = nullptr;
}

// The HASHEDPASSWORD lists of both options in one list, or null when
// either does not decode.
smartlist_t *decode_configured_passwords(const or_options_t *options)
{
  smartlist_t *all = decode_hashed_passwords(options->HashedControlPassword);
  smartlist_t *session = decode_hashed_passwords(options->HashedControlSessionPassword);
  if (!all || !session) {
    free_hash_list(all);
    free_hash_list(session);
    return nullptr;
  }
  smartlist_add_all(all, session);
  smartlist_free(session);
  return all;
}

// Whether `secret` hashes, under one of the configured specifiers, to that
// entry's digest.
bool password_matches(smartlist_t *hashes, const char *secret, size_t secret_len)
{
  char received[DIGEST_LEN_FOR_PASSWORD];
  bool match = false;
  SMARTLIST_FOREACH_BEGIN (hashes, const char *, h) {
    secret_to_key_rfc2440(received, sizeof(received), secret, secret_len, h);
    if (zub_memeq(h + S2K_RFC2440_SPECIFIER_LEN, received, DIGEST_LEN_FOR_PASSWORD))
      match = true;
  }
  SMARTLIST_FOREACH_END(h);
  memwipe(received, 0, sizeof(received));
  return match;
}

}  // namespace

char *get_controller_cookie_file_name(void)
{
  const or_options_t *options = get_options();
  if (options->CookieAuthFile && *options->CookieAuthFile)
    return zub_strdup(options->CookieAuthFile);
  return get_datadir_fname("control_auth_cookie");
}

int init_control_cookie_authentication(int enabled)
{
  if (!enabled) {
    authentication_cookie_is_set = 0;
    return 0;
  }
  if (!authentication_cookie_is_set && authentication_cookie)
    memwipe(authentication_cookie, 0, AUTHENTICATION_COOKIE_LEN);
  char *fname = get_controller_cookie_file_name();
  const int r = control_hooks()->init_cookie_authentication(
      fname, "", AUTHENTICATION_COOKIE_LEN, get_options()->CookieAuthFileGroupReadable,
      &authentication_cookie, &authentication_cookie_is_set);
  zub_free(fname);
  return r;
}

void control_auth_free_all(void)
{
  if (authentication_cookie) {
    memwipe(authentication_cookie, 0, AUTHENTICATION_COOKIE_LEN);
    zub_free(authentication_cookie);
  }
  authentication_cookie = nullptr;
  authentication_cookie_is_set = 0;
}

smartlist_t *decode_hashed_passwords(const config_line_t *passwords)
{
  smartlist_t *sl = smartlist_new();
  for (const config_line_t *l = passwords; l; l = l->next) {
    const char *v = l->value;
    const size_t len = strlen(v);
    char decoded[64];
    int ok;
    if (!strcmpstart(v, "16:")) {
      ok = len == 3 + 2 * HASHED_PASSWORD_LEN &&
           base16_decode(decoded, sizeof(decoded), v + 3, len - 3) == HASHED_PASSWORD_LEN;
    } else {
      ok = base64_decode(decoded, sizeof(decoded), v, len) == HASHED_PASSWORD_LEN;
    }
    if (!ok) {
      SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
      smartlist_free(sl);
      return nullptr;
    }
    char *copy = static_cast<char *>(zub_malloc(HASHED_PASSWORD_LEN));
    memcpy(copy, decoded, HASHED_PASSWORD_LEN);
    smartlist_add(sl, copy);
  }
  return sl;
}

int handle_control_protocolinfo(control_connection_t *conn, uint32_t, const char *body)
{
  conn->have_sent_protocolinfo = 1;
  smartlist_t *args = smartlist_new();
  smartlist_split_string(args, body, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  const char *bad_arg = nullptr;
  SMARTLIST_FOREACH_BEGIN (args, const char *, arg) {
    int ok = 0;
    (void)zub_parse_uint64(arg, 10, 0, INT64_MAX, &ok, nullptr);
    if (!ok) {
      bad_arg = arg;
      break;
    }
  }
  SMARTLIST_FOREACH_END(arg);

  if (bad_arg) {
    connection_printf_to_buf(conn, "513 No such version %s\r\n", escaped(bad_arg));
    if (conn->base_.state != CONTROL_CONN_STATE_OPEN)
      connection_mark_for_close(&conn->base_);
  } else {
    const or_options_t *options = get_options();
    const int cookies = options->CookieAuthentication;
    const int passwords =
        options->HashedControlPassword || options->HashedControlSessionPassword;
    std::string methods;
    if (cookies)
      methods = "COOKIE,SAFECOOKIE";
    if (passwords)
      methods += methods.empty() ? "HASHEDPASSWORD" : ",HASHEDPASSWORD";
    if (methods.empty())
      methods = "NULL";
    char *esc_cfile = nullptr;
    if (cookies) {
      char *cfile = get_controller_cookie_file_name();
      char *abs_cfile = make_path_absolute(cfile);
      esc_cfile = esc_for_log(abs_cfile);
      zub_free(abs_cfile);
      zub_free(cfile);
    }
    char *esc_version = esc_for_log(get_version());
    connection_printf_to_buf(conn,
                             "250-PROTOCOLINFO 1\r\n"
                             "250-AUTH METHODS=%s%s%s\r\n"
                             "250-VERSION Zub=%s\r\n"
                             "250 OK\r\n",
                             methods.c_str(), cookies ? " COOKIEFILE=" : "",
                             cookies ? esc_cfile : "", esc_version);
    zub_free(esc_cfile);
    zub_free(esc_version);
  }
  SMARTLIST_FOREACH(args, char *, cp, zub_free(cp));
  smartlist_free(args);
  return 0;
}

int handle_control_authchallenge(control_connection_t *conn, uint32_t len, const char *body)
{
  const char *cp = body;
  const char *const end = body + len;
  auto fail = [conn](const char *reply) {
    connection_write_str_to_buf(reply, conn);
    connection_mark_for_close(&conn->base_);
    return -1;
  };
  while (cp < end && is_auth_space(*cp))
    ++cp;
  if (end - cp < 10 || strncasecmp(cp, "SAFECOOKIE", 10))
    return fail("513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n");
  if (!authentication_cookie_is_set)
    return fail("515 Cookie authentication is disabled\r\n");
  cp += 10;
  while (cp < end && control_is_space(*cp))
    ++cp;

  char *client_nonce = nullptr;
  size_t client_nonce_len = 0;
  if (cp < end && *cp == '"') {
    cp = decode_escaped_string(cp, size_t(end - cp), &client_nonce, &client_nonce_len);
    if (!cp)
      return fail("513 Invalid quoted client nonce\r\n");
  } else {
    const char *hex = cp;
    while (cp < end && ZUB_ISXDIGIT(static_cast<unsigned char>(*cp)))
      ++cp;
    const size_t n_hex = size_t(cp - hex);
    client_nonce_len = n_hex / 2;
    client_nonce = static_cast<char *>(zub_malloc(client_nonce_len + 1));
    if (n_hex % 2 ||
        (n_hex && base16_decode(client_nonce, client_nonce_len, hex, n_hex) !=
                      int(client_nonce_len))) {
      free_secret(client_nonce, client_nonce_len + 1);
      return fail("513 Invalid base16 client nonce\r\n");
    }
  }
  while (cp < end && control_is_space(*cp))
    ++cp;
  if (cp != end) {
    free_secret(client_nonce, client_nonce_len);
    return fail("513 Junk at end of AUTHCHALLENGE command\r\n");
  }

  char server_nonce[SAFECOOKIE_SERVER_NONCE_LEN];
  crypto_rand(server_nonce, sizeof(server_nonce));
  const size_t msg_len = AUTHENTICATION_COOKIE_LEN + client_nonce_len + sizeof(server_nonce);
  char *msg = static_cast<char *>(zub_malloc(msg_len));
  memcpy(msg, authentication_cookie, AUTHENTICATION_COOKIE_LEN);
  memcpy(msg + AUTHENTICATION_COOKIE_LEN, client_nonce, client_nonce_len);
  memcpy(msg + AUTHENTICATION_COOKIE_LEN + client_nonce_len, server_nonce, sizeof(server_nonce));

  char server_hash[DIGEST256_LEN];
  crypto_hmac_sha256(server_hash, SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT,
                     sizeof(SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT) - 1, msg, msg_len);
  free_secret(conn->safecookie_client_hash, SAFECOOKIE_CLIENT_HASH_LEN);
  conn->safecookie_client_hash = static_cast<char *>(zub_malloc(SAFECOOKIE_CLIENT_HASH_LEN));
  crypto_hmac_sha256(conn->safecookie_client_hash, SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT,
                     sizeof(SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT) - 1, msg, msg_len);
  free_secret(msg, msg_len);
  free_secret(client_nonce, client_nonce_len);

  char server_hash_hex[2 * DIGEST256_LEN + 1];
  char server_nonce_hex[2 * SAFECOOKIE_SERVER_NONCE_LEN + 1];
  base16_encode(server_hash_hex, sizeof(server_hash_hex), server_hash, sizeof(server_hash));
  base16_encode(server_nonce_hex, sizeof(server_nonce_hex), server_nonce, sizeof(server_nonce));
  connection_printf_to_buf(conn, "250 AUTHCHALLENGE SERVERHASH=%s SERVERNONCE=%s\r\n",
                           server_hash_hex, server_nonce_hex);
  memwipe(server_hash, 0, sizeof(server_hash));
  memwipe(server_nonce, 0, sizeof(server_nonce));
  return 0;
}

namespace {

// The credential of AUTHENTICATE: empty, hex digits or a quoted string
// (anything after them is ignored). Null after the 551 reply.
char *decode_credential(control_connection_t *conn, uint32_t len, const char *body,
                        size_t *cred_len, bool *used_quoted)
{
  *used_quoted = false;
  if (len == 0) {
    *cred_len = 0;
    return zub_strdup("");
  }
  if (ZUB_ISXDIGIT(static_cast<unsigned char>(body[0]))) {
    size_t n_hex = 0;
    while (n_hex < len && ZUB_ISXDIGIT(static_cast<unsigned char>(body[n_hex])))
      ++n_hex;
    char *cred = static_cast<char *>(zub_malloc(n_hex / 2 + 1));
    if (n_hex % 2 || base16_decode(cred, n_hex / 2 + 1, body, n_hex) != int(n_hex / 2)) {
      free_secret(cred, n_hex / 2 + 1);
      connection_write_str_to_buf(
          "551 Invalid hexadecimal encoding.  Maybe you tried a plain text password?  If so, "
          "the standard requires that you put it in double quotes.\r\n",
          conn);
      return nullptr;
    }
    *cred_len = n_hex / 2;
    return cred;
  }
  char *cred = nullptr;
  if (!decode_escaped_string(body, len, &cred, cred_len)) {
    connection_write_str_to_buf(
        "551 Invalid quoted string.  You need to put the password in double quotes.\r\n", conn);
    return nullptr;
  }
  *used_quoted = true;
  return cred;
}

// The reason the credential fails, or null when it is good.
const char *check_credential(control_connection_t *conn, const char *cred, size_t cred_len,
                             bool used_quoted)
{
  if (conn->safecookie_client_hash) {
    if (cred_len != SAFECOOKIE_CLIENT_HASH_LEN) {
      log_warn(LD_CONTROL, "Got safe cookie authentication response with wrong length (%d)",
               int(cred_len));
      return "Wrong length for safe cookie response.";
    }
    if (!zub_memeq(conn->safecookie_client_hash, cred, SAFECOOKIE_CLIENT_HASH_LEN)) {
      log_warn(LD_CONTROL, "Got incorrect safe cookie authentication response");
      return "Safe cookie response did not match expected value.";
    }
    free_secret(conn->safecookie_client_hash, SAFECOOKIE_CLIENT_HASH_LEN);
    return nullptr;
  }

  const or_options_t *options = get_options();
  const bool cookies = options->CookieAuthentication;
  const bool passwords = options->HashedControlPassword || options->HashedControlSessionPassword;
  if (!cookies && !passwords)
    return nullptr;

  if (cookies) {
    const bool right_len = cred_len == AUTHENTICATION_COOKIE_LEN;
    if (right_len && authentication_cookie_is_set &&
        zub_memeq(authentication_cookie, cred, AUTHENTICATION_COOKIE_LEN))
      return nullptr;
    if (!passwords) {
      if (!right_len) {
        log_warn(LD_CONTROL, "Got authentication cookie with wrong length (%d)", int(cred_len));
        return "Wrong length on authentication cookie.";
      }
      log_warn(LD_CONTROL, "Got mismatched authentication cookie");
      return "Authentication cookie did not match expected value.";
    }
  }

  smartlist_t *hashes = decode_configured_passwords(options);
  if (!hashes) {
    if (!cookies) {
      log_warn(LD_CONTROL, "Couldn't decode HashedControlPassword: invalid base16");
      return "Couldn't decode HashedControlPassword value in configuration.";
    }
  } else {
    const bool match = password_matches(hashes, cred, cred_len);
    free_hash_list(hashes);
    if (match)
      return nullptr;
    if (!cookies)
      return used_quoted ? "Password did not match HashedControlPassword value from configuration"
                         : "Password did not match HashedControlPassword value from "
                           "configuration. Maybe you tried a plain text password? If so, the "
                           "standard requires that you put it in double quotes.";
  }
  log_warn(LD_CONTROL, "Bad password or authentication cookie on controller.");
  return "Password did not match HashedControlPassword *or* authentication cookie.";
}

}  // namespace

int handle_control_authenticate(control_connection_t *conn, uint32_t len, const char *body)
{
  size_t cred_len = 0;
  bool used_quoted = false;
  char *cred = decode_credential(conn, len, body, &cred_len, &used_quoted);
  if (!cred) {
    connection_mark_for_close(&conn->base_);
    return 0;
  }
  const char *errstr = check_credential(conn, cred, cred_len, used_quoted);
  free_secret(cred, cred_len);
  if (errstr) {
    connection_printf_to_buf(conn, "515 Authentication failed: %s\r\n", errstr);
    connection_mark_for_close(&conn->base_);
    return 0;
  }
  log_info(LD_CONTROL, "Authenticated control connection (%d)", conn->base_.s);
  send_control_done(conn);
  conn->base_.state = CONTROL_CONN_STATE_OPEN;
  return 0;
}
