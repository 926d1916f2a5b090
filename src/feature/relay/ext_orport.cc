#include "feature/relay/ext_orport.h"

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "core/proto/proto_ext_or.h"
#include "feature/control/control_events.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

uint8_t *ext_or_auth_cookie = nullptr;
int ext_or_auth_cookie_is_set = 0;

namespace {

// Safe-cookie authentication, the only type, then the end of the list.
constexpr char EXT_OR_AUTHTYPE_SAFECOOKIE = 0x01;

constexpr uint16_t EXT_OR_CMD_TB_DONE = 0x0000;
constexpr uint16_t EXT_OR_CMD_TB_USERADDR = 0x0001;
constexpr uint16_t EXT_OR_CMD_TB_TRANSPORT = 0x0002;
constexpr uint16_t EXT_OR_CMD_BT_OKAY = 0x1000;

constexpr size_t EXT_OR_PORT_AUTH_NONCE_LEN = 32;
constexpr char kServerHashLabel[] = "ExtORPort authentication server-to-client hash";
constexpr char kClientHashLabel[] = "ExtORPort authentication client-to-server hash";
static_assert(sizeof(kServerHashLabel) - 1 == 46 && sizeof(kClientHashLabel) - 1 == 46);

// HMAC-SHA256 under the cookie of label || client nonce || server nonce.
void nonce_hmac(char *out, const char *label, const char *client_nonce, const char *server_nonce)
{
  constexpr size_t label_len = sizeof(kServerHashLabel) - 1;
  char msg[label_len + 2 * EXT_OR_PORT_AUTH_NONCE_LEN];
  memcpy(msg, label, label_len);
  memcpy(msg + label_len, client_nonce, EXT_OR_PORT_AUTH_NONCE_LEN);
  memcpy(msg + label_len + EXT_OR_PORT_AUTH_NONCE_LEN, server_nonce, EXT_OR_PORT_AUTH_NONCE_LEN);
  crypto_hmac_sha256(out, reinterpret_cast<const char *>(ext_or_auth_cookie),
                     EXT_OR_PORT_AUTH_COOKIE_LEN, msg, sizeof(msg));
  memwipe(msg, 0, sizeof(msg));
}

int handle_auth_type(or_connection_t *or_conn)
{
  connection_t *conn = &or_conn->base_;
  if (connection_get_inbuf_len(conn) < 1)
    return 0;
  char type = 0;
  connection_buf_get_bytes(&type, 1, conn);
  log_debug(LD_GENERAL, "Client wants us to use %d auth type", int(uint8_t(type)));
  if (type != EXT_OR_AUTHTYPE_SAFECOOKIE)
    return -1;
  conn->state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE;
  return 1;
}

int handle_client_nonce(or_connection_t *or_conn)
{
  connection_t *conn = &or_conn->base_;
  if (!ext_or_auth_cookie_is_set) {
    log_warn(LD_GENERAL,
             "Extended ORPort authentication cookie was not set. That's weird since we should "
             "have done that on startup. This might be a Zub bug, please file a bug report. ");
    return -1;
  }
  if (connection_get_inbuf_len(conn) < EXT_OR_PORT_AUTH_NONCE_LEN)
    return 0;
  char client_nonce[EXT_OR_PORT_AUTH_NONCE_LEN];
  char server_nonce[EXT_OR_PORT_AUTH_NONCE_LEN];
  char reply[DIGEST256_LEN + EXT_OR_PORT_AUTH_NONCE_LEN];
  connection_buf_get_bytes(client_nonce, sizeof(client_nonce), conn);
  crypto_rand(server_nonce, sizeof(server_nonce));
  nonce_hmac(reply, kServerHashLabel, client_nonce, server_nonce);
  memcpy(reply + DIGEST256_LEN, server_nonce, sizeof(server_nonce));

  zub_free(or_conn->ext_or_auth_correct_client_hash);
  or_conn->ext_or_auth_correct_client_hash = static_cast<char *>(zub_malloc(DIGEST256_LEN));
  nonce_hmac(or_conn->ext_or_auth_correct_client_hash, kClientHashLabel, client_nonce,
             server_nonce);
  connection_buf_add(reply, sizeof(reply), conn);

  if (log_message_is_interesting(LOG_DEBUG)) {
    char hash_hex[2 * DIGEST256_LEN + 1], snonce_hex[2 * EXT_OR_PORT_AUTH_NONCE_LEN + 1],
        cnonce_hex[2 * EXT_OR_PORT_AUTH_NONCE_LEN + 1];
    base16_encode(hash_hex, sizeof(hash_hex), reply, DIGEST256_LEN);
    base16_encode(snonce_hex, sizeof(snonce_hex), server_nonce, sizeof(server_nonce));
    base16_encode(cnonce_hex, sizeof(cnonce_hex), client_nonce, sizeof(client_nonce));
    log_debug(LD_GENERAL, "server_hash: '%s'\nserver_nonce: '%s'\nclient_nonce: '%s'", hash_hex,
              snonce_hex, cnonce_hex);
    memwipe(hash_hex, 0, sizeof(hash_hex));
    memwipe(snonce_hex, 0, sizeof(snonce_hex));
    memwipe(cnonce_hex, 0, sizeof(cnonce_hex));
  }
  log_debug(LD_GENERAL, "Got client nonce, and sent our own nonce and hash.");
  memwipe(client_nonce, 0, sizeof(client_nonce));
  memwipe(server_nonce, 0, sizeof(server_nonce));
  memwipe(reply, 0, sizeof(reply));
  conn->state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH;
  return 1;
}

int handle_client_hash(or_connection_t *or_conn)
{
  connection_t *conn = &or_conn->base_;
  if (connection_get_inbuf_len(conn) < DIGEST256_LEN)
    return 0;
  char hash[DIGEST256_LEN];
  connection_buf_get_bytes(hash, sizeof(hash), conn);
  const bool legit = or_conn->ext_or_auth_correct_client_hash &&
                     zub_memeq(hash, or_conn->ext_or_auth_correct_client_hash, sizeof(hash));
  memwipe(hash, 0, sizeof(hash));
  if (!legit) {
    log_warn(LD_GENERAL, "Incorrect client hash. Authentication failed.");
    const char failed = 0x00;
    connection_buf_add(&failed, 1, conn);
    return -1;
  }
  log_debug(LD_GENERAL, "Got client's hash and it was legit.");
  const char ok = 0x01;
  connection_buf_add(&ok, 1, conn);
  conn->state = EXT_OR_CONN_STATE_OPEN;
  return 1;
}

// One step of the exchange: 1 when it moved on, 0 while it waits for more,
// -1 to close.
int ext_or_auth_process_inbuf(or_connection_t *or_conn)
{
  switch (or_conn->base_.state) {
    case EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE:
      return handle_auth_type(or_conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE:
      return handle_client_nonce(or_conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH:
      return handle_client_hash(or_conn);
    default:
      log_warn(LD_BUG,
               "Encountered unexpected connection state %d while trying to process Extended "
               "ORPort authentication data.",
               or_conn->base_.state);
      return -1;
  }
}

bool is_authenticating(const connection_t *conn)
{
  return conn->state < EXT_OR_CONN_STATE_OPEN;
}

int handle_useraddr(connection_t *conn, const char *body, size_t len)
{
  if (memchr(body, '\0', len)) {
    log_fn(get_protocol_warning_severity_level(), LD_NET, "Unexpected NUL in ExtORPort UserAddr");
    return -1;
  }
  char *text = zub_memdup_nulterm(body, len);
  char *address = nullptr;
  uint16_t port = 0;
  zub_addr_t addr;
  int r = zub_addr_port_split(LOG_INFO, text, &address, &port);
  zub_free(text);
  if (r == 0) {
    if (port == 0)
      log_warn(LD_GENERAL,
               "Server transport proxy gave us an empty port in ExtORPort UserAddr command.");
    if (zub_addr_parse(&addr, address) < 0)
      r = -1;
  }
  if (r < 0) {
    zub_free(address);
    return -1;
  }
  if (log_message_is_interesting(LOG_DEBUG)) {
    char *old_address = zub_strdup(safe_str(fmt_addr(&conn->addr)));
    char *new_address = zub_strdup(safe_str(address));
    log_debug(LD_NET, "Received USERADDR.We rewrite our address from '%s:%u' to '%s:%u'.",
              old_address, unsigned(conn->port), new_address, unsigned(port));
    zub_free(old_address);
    zub_free(new_address);
  }
  zub_addr_copy(&conn->addr, &addr);
  conn->port = port;
  zub_free(conn->address);
  conn->address = address;
  return 0;
}

int handle_transport(or_connection_t *or_conn, const char *body, size_t len)
{
  if (memchr(body, '\0', len)) {
    log_fn(get_protocol_warning_severity_level(), LD_NET, "Unexpected NUL in ExtORPort Transport");
    return -1;
  }
  char *name = zub_memdup_nulterm(body, len);
  if (!string_is_C_identifier(name)) {
    zub_free(name);
    return -1;
  }
  zub_free(or_conn->ext_or_transport);
  or_conn->ext_or_transport = name;
  return 0;
}

}  // namespace

char *get_ext_or_auth_cookie_file_name(void)
{
  const or_options_t *options = get_options();
  if (options->ExtORPortCookieAuthFile && *options->ExtORPortCookieAuthFile)
    return zub_strdup(options->ExtORPortCookieAuthFile);
  return get_datadir_fname("extended_orport_auth_cookie");
}

int init_ext_or_cookie_authentication(int is_enabled)
{
  if (!is_enabled) {
    ext_or_auth_cookie_is_set = 0;
    return 0;
  }
  char *fname = get_ext_or_auth_cookie_file_name();
  const int r = router_hooks()->init_cookie_authentication(
      fname, EXT_OR_PORT_AUTH_COOKIE_HEADER, int(EXT_OR_PORT_AUTH_COOKIE_LEN),
      get_options()->ExtORPortCookieAuthFileGroupReadable, &ext_or_auth_cookie,
      &ext_or_auth_cookie_is_set);
  zub_free(fname);
  return r;
}

int connection_ext_or_start_auth(or_connection_t *or_conn)
{
  const char authtypes[] = {EXT_OR_AUTHTYPE_SAFECOOKIE, 0};
  log_debug(LD_GENERAL, "ExtORPort authentication: Sending supported authentication types");
  connection_buf_add(authtypes, sizeof(authtypes), &or_conn->base_);
  or_conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE;
  return 0;
}

int connection_ext_or_process_inbuf(or_connection_t *or_conn)
{
  connection_t *conn = &or_conn->base_;
  // Several steps may complete in one read.
  while (is_authenticating(conn)) {
    log_debug(LD_GENERAL, "Got Extended ORPort authentication data (%u).",
              unsigned(connection_get_inbuf_len(conn)));
    const int r = ext_or_auth_process_inbuf(or_conn);
    if (r < 0) {
      connection_mark_for_close(conn);
      return -1;
    }
    if (r == 0)
      return 0;
  }
  // After DONE nothing more is read: the OKAY flushes first.
  while (conn->state == EXT_OR_CONN_STATE_OPEN) {
    log_debug(LD_GENERAL, "Got Extended ORPort data.");
    ext_or_cmd_t *command = nullptr;
    if (!fetch_ext_or_command_from_buf(conn->inbuf, &command))
      return 0;
    int r = 0;
    if (command->cmd == EXT_OR_CMD_TB_DONE) {
      if (connection_get_inbuf_len(conn)) {
        r = -1;  // nothing may follow DONE
      } else {
        log_debug(LD_NET, "Received DONE.");
        if (!or_conn->ext_or_transport)
          or_conn->ext_or_transport = zub_strdup("<?" "?>");
        const char okay[4] = {char(EXT_OR_CMD_BT_OKAY >> 8), char(EXT_OR_CMD_BT_OKAY & 0xff), 0,
                              0};
        connection_buf_add(okay, sizeof(okay), conn);
        conn->state = EXT_OR_CONN_STATE_FLUSHING;
        connection_stop_reading(conn);
      }
    } else if (command->cmd == EXT_OR_CMD_TB_USERADDR) {
      r = handle_useraddr(conn, command->body, command->len);
    } else if (command->cmd == EXT_OR_CMD_TB_TRANSPORT) {
      r = handle_transport(or_conn, command->body, command->len);
    } else {
      log_notice(LD_NET, "Got Extended ORPort command we don't regognize (%u).",
                 unsigned(command->cmd));
    }
    ext_or_cmd_free(command);
    if (r < 0) {
      connection_mark_for_close(conn);
      return -1;
    }
  }
  return 0;
}

int connection_ext_or_finished_flushing(or_connection_t *or_conn)
{
  connection_t *conn = &or_conn->base_;
  if (conn->state != EXT_OR_CONN_STATE_FLUSHING)
    return 0;
  connection_start_reading(conn);
  zub_require(conn->type == CONN_TYPE_EXT_OR);
  conn->type = CONN_TYPE_OR;
  conn->state = 0;
  control_event_or_conn_status(or_conn, OR_CONN_EVENT_NEW, 0);
  if (connection_tls_start_handshake(or_conn, 1) < 0) {
    connection_mark_for_close(conn);
    return -1;
  }
  return 0;
}

void ext_orport_free_all(void)
{
  if (ext_or_auth_cookie) {
    memwipe(ext_or_auth_cookie, 0, EXT_OR_PORT_AUTH_COOKIE_LEN);
    zub_free(ext_or_auth_cookie);
  }
  ext_or_auth_cookie_is_set = 0;
}
