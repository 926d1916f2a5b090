// The onion-service commands: services a controller adds for as long as it
// stays (or, detached, until the daemon stops) and removes, descriptor
// fetches from chosen directories and descriptors a controller publishes.
// Arguments, keys and cookies pass through here in the clear: every copy
// is wiped before it is freed.
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "feature/control/control.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendcontrol.h"
#include "feature/rend/rendservice.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

#define HS_VERSION_TWO 2

namespace {

// A 64-byte key in base64 with its padding, and its buffer.
constexpr int ED25519_SECKEY_BASE64_LEN = 88;
constexpr size_t ED25519_SECKEY_BASE64_BUFSIZE = ED25519_SECKEY_BASE64_LEN + 1;

// Service IDs added with the Detach flag: they outlive their controller.
smartlist_t *detached_onion_services = nullptr;

void release_secret(char *s)
{
  if (!s)
    return;
  const size_t len = strlen(s);
  memwipe(s, 0, len);
  if (auto seen = control_hooks()->secret_released.get())
    seen(s, len);
  zub_free(s);
}

void release_secret_args(smartlist_t *args)
{
  if (!args)
    return;
  SMARTLIST_FOREACH(args, char *, cp, release_secret(cp));
  smartlist_free(args);
}


// Queues the reply line "250-<key>=<a>:<b>" built in a buffer of our own,
// wiped afterwards: it carries a key or a cookie.
void send_secret_line(control_connection_t *conn, const char *key, const char *a, const char *b)
{
  std::string line = std::string("250-") + key + "=" + a + ":" + b + "\r\n";
  connection_buf_add(line.data(), line.size(), &conn->base_);
  memwipe(line.data(), 0, line.size());
}

// The relays named by "SERVER=" into `dirs` (their consensus entries): 0,
// or -1 after replying 552 for one that is unknown or not in the consensus.
int add_server(control_connection_t *conn, const char *option, smartlist_t *dirs)
{
  const char *server = option + strlen("SERVER=");
  const node_t *node = node_get_by_hex_id(server, 0);
  if (!node || !node->rs) {
    connection_printf_to_buf(conn, "552 Server \"%s\" not found\r\n", server);
    return -1;
  }
  smartlist_add(dirs, node->rs);
  return 0;
}

}  // namespace

int add_onion_helper_keyarg(const char *arg, int discard_pk, const char **key_new_alg_out,
                            char **key_new_blob_out, add_onion_secret_key_t *decoded_key,
                            int *hs_version, const char **err_msg_out)
{
  smartlist_t *key_args = smartlist_new();
  smartlist_split_string(key_args, arg, ":", SPLIT_SKIP_EMPTY, 0);
  const char *err = nullptr;
  const char *alg = nullptr;
  char *blob_out = nullptr;
  if (smartlist_len(key_args) != 2) {
    err = "512 Invalid key type/blob\r\n";
    goto done;
  }
  {
    const char *key_type = control_arg(key_args, 0);
    const char *key_blob = control_arg(key_args, 1);
    if (!zub_strcasecmp(key_type, "RSA1024")) {
      crypto_pk_t *pk = crypto_pk_base64_decode_private(key_blob, strlen(key_blob));
      if (!pk) {
        err = "512 Failed to decode RSA key\r\n";
      } else if (crypto_pk_num_bits(pk) != 1024) {
        crypto_pk_free(pk);
        err = "512 Invalid RSA key size\r\n";
      } else {
        decoded_key->v2 = pk;
        *hs_version = HS_VERSION_TWO;
      }
    } else if (!zub_strcasecmp(key_type, "ED25519-V3")) {
      uint8_t raw[ED25519_SECKEY_LEN + 3];
      const int n = base64_decode(raw, sizeof(raw), key_blob, strlen(key_blob));
      if (n != ED25519_SECKEY_LEN) {
        err = "512 Failed to decode ED25519-V3 key\r\n";
      } else {
        decoded_key->v3 =
            static_cast<ed25519_secret_key_t *>(zub_malloc_zero(sizeof(ed25519_secret_key_t)));
        memcpy(decoded_key->v3->seckey, raw, ED25519_SECKEY_LEN);
        *hs_version = HS_VERSION_THREE;
      }
      memwipe(raw, 0, sizeof(raw));
    } else if (!zub_strcasecmp(key_type, "NEW")) {
      if (!zub_strcasecmp(key_blob, "RSA1024")) {
        alg = "RSA1024";
        crypto_pk_t *pk = crypto_pk_new();
        if (crypto_pk_generate_key(pk)) {
          crypto_pk_free(pk);
          err = "551 Failed to generate RSA1024 key\r\n";
        } else if (!discard_pk && crypto_pk_base64_encode_private(pk, &blob_out)) {
          crypto_pk_free(pk);
          err = "551 Failed to encode RSA1024 key\r\n";
        } else {
          decoded_key->v2 = pk;
          *hs_version = HS_VERSION_TWO;
        }
      } else if (!zub_strcasecmp(key_blob, "ED25519-V3") || !zub_strcasecmp(key_blob, "BEST")) {
        // The best is the current generation: the older one's keys are
        // weak.
        alg = "ED25519-V3";
        auto *sk =
            static_cast<ed25519_secret_key_t *>(zub_malloc_zero(sizeof(ed25519_secret_key_t)));
        if (ed25519_secret_key_generate(sk, 1) < 0) {
          memwipe(sk, 0, sizeof(*sk));
          zub_free(sk);
          err = "551 Failed to generate ED25519-V3 key\r\n";
        } else {
          if (!discard_pk) {
            char text[ED25519_SECKEY_BASE64_BUFSIZE];
            if (base64_encode(text, sizeof(text), sk->seckey, sizeof(sk->seckey), 0) !=
                ED25519_SECKEY_BASE64_LEN) {
              err = "551 Failed to encode ED25519-V3 key\r\n";
            } else {
              blob_out = zub_strdup(text);
            }
            memwipe(text, 0, sizeof(text));
          }
          if (err) {
            memwipe(sk, 0, sizeof(*sk));
            zub_free(sk);
          } else {
            decoded_key->v3 = sk;
            *hs_version = HS_VERSION_THREE;
          }
        }
      } else {
        err = "513 Invalid key type\r\n";
      }
    } else {
      err = "513 Invalid key type\r\n";
    }
  }

done:
  release_secret_args(key_args);
  if (err) {
    release_secret(blob_out);
    *err_msg_out = err;
    return -1;
  }
  *key_new_alg_out = blob_out ? alg : nullptr;
  *key_new_blob_out = blob_out;
  return 0;
}

rend_authorized_client_t *add_onion_helper_clientauth(const char *arg, int *created,
                                                      char **err_msg_out)
{
  *created = 0;
  smartlist_t *auth_args = smartlist_new();
  smartlist_split_string(auth_args, arg, ":", 0, 0);
  rend_authorized_client_t *client = nullptr;
  const int n = smartlist_len(auth_args);
  if (n < 1 || n > 2) {
    *err_msg_out = zub_strdup("512 Invalid ClientAuth syntax\r\n");
    goto done;
  }
  client = static_cast<rend_authorized_client_t *>(zub_malloc_zero(sizeof(*client)));
  client->client_name = zub_strdup(control_arg(auth_args, 0));
  if (n == 2) {
    char *decode_err = nullptr;
    if (rend_auth_decode_cookie(control_arg(auth_args, 1), client->descriptor_cookie, nullptr,
                                &decode_err) < 0) {
      std::string reply = std::string("512 ") + decode_err + "\r\n";
      *err_msg_out = zub_strdup(reply.c_str());
      zub_free(decode_err);
      rend_authorized_client_free(client);
      goto done;
    }
  } else {
    crypto_rand(reinterpret_cast<char *>(client->descriptor_cookie), REND_DESC_COOKIE_LEN);
    *created = 1;
  }
  if (!rend_valid_client_name(client->client_name)) {
    *err_msg_out = zub_strdup("512 Invalid name in ClientAuth\r\n");
    rend_authorized_client_free(client);
  }

done:
  release_secret_args(auth_args);
  return client;
}

int handle_control_add_onion(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("ADD_ONION", conn, body, 2, -1);
  if (!args)
    return 0;
  smartlist_t *port_cfgs = smartlist_new();
  smartlist_t *auth_clients = nullptr;
  smartlist_t *auth_created_clients = nullptr;
  bool discard_pk = false, detach = false, max_streams_close_circuit = false;
  bool non_anonymous = false;
  rend_auth_type_t auth_type = REND_NO_AUTH;
  int max_streams = 0;
  const char *key_new_alg = nullptr;
  char *key_new_blob = nullptr;
  add_onion_secret_key_t pk;
  int hs_version = 0;
  const char *err_msg = nullptr;
  char *service_id = nullptr;
  hs_service_add_ephemeral_status_t ret = RSAE_INTERNAL;

  for (int i = 1; i < smartlist_len(args); ++i) {
    const char *a = control_arg(args, i);
    if (!strcasecmpstart(a, "Port=")) {
      char *port_err = nullptr;
      rend_service_port_config_t *cfg =
          rend_service_parse_port_config(a + strlen("Port="), ",", &port_err);
      zub_free(port_err);
      if (!cfg) {
        connection_write_str_to_buf("512 Invalid VIRTPORT/TARGET\r\n", conn);
        goto out;
      }
      smartlist_add(port_cfgs, cfg);
    } else if (!strcasecmpstart(a, "MaxStreams=")) {
      int ok;
      max_streams = int(zub_parse_long(a + strlen("MaxStreams="), 10, 0, 65535, &ok, nullptr));
      if (!ok) {
        connection_write_str_to_buf("512 Invalid MaxStreams\r\n", conn);
        goto out;
      }
    } else if (!strcasecmpstart(a, "Flags=")) {
      smartlist_t *flags = smartlist_new();
      smartlist_split_string(flags, a + strlen("Flags="), ",", SPLIT_SKIP_EMPTY, 0);
      bool bad = false;
      if (smartlist_len(flags) < 1) {
        connection_write_str_to_buf("512 Invalid 'Flags' argument\r\n", conn);
        bad = true;
      }
      SMARTLIST_FOREACH_BEGIN (flags, const char *, flag) {
        if (bad)
          break;
        if (!zub_strcasecmp(flag, "DiscardPK")) {
          discard_pk = true;
        } else if (!zub_strcasecmp(flag, "Detach")) {
          detach = true;
        } else if (!zub_strcasecmp(flag, "MaxStreamsCloseCircuit")) {
          max_streams_close_circuit = true;
        } else if (!zub_strcasecmp(flag, "BasicAuth")) {
          auth_type = REND_BASIC_AUTH;
        } else if (!zub_strcasecmp(flag, "NonAnonymous")) {
          non_anonymous = true;
        } else {
          char *quoted = esc_for_log(flag);
          connection_printf_to_buf(conn, "512 Invalid 'Flags' argument: %s\r\n", quoted);
          zub_free(quoted);
          bad = true;
        }
      }
      SMARTLIST_FOREACH_END(flag);
      control_args_free(flags);
      if (bad)
        goto out;
    } else if (!strcasecmpstart(a, "ClientAuth=")) {
      int created = 0;
      char *reply = nullptr;
      rend_authorized_client_t *client =
          add_onion_helper_clientauth(a + strlen("ClientAuth="), &created, &reply);
      if (!client) {
        if (reply)
          connection_write_str_to_buf(reply, conn);
        zub_free(reply);
        goto out;
      }
      if (!auth_clients) {
        auth_clients = smartlist_new();
      } else {
        bool dup = false;
        SMARTLIST_FOREACH(auth_clients, const rend_authorized_client_t *, c,
                          dup = dup || !strcmp(c->client_name, client->client_name));
        if (dup) {
          rend_authorized_client_free(client);
          connection_write_str_to_buf("512 Duplicate name in ClientAuth\r\n", conn);
          goto out;
        }
      }
      smartlist_add(auth_clients, client);
      if (created) {
        if (!auth_created_clients)
          auth_created_clients = smartlist_new();
        smartlist_add(auth_created_clients, client);
      }
    } else {
      connection_write_str_to_buf("513 Invalid argument\r\n", conn);
      goto out;
    }
  }

  if (!smartlist_len(port_cfgs)) {
    connection_write_str_to_buf("512 Missing 'Port' argument\r\n", conn);
    goto out;
  }
  if (auth_type == REND_NO_AUTH && auth_clients) {
    connection_write_str_to_buf("512 No auth type specified\r\n", conn);
    goto out;
  }
  if (auth_type != REND_NO_AUTH && !auth_clients) {
    connection_write_str_to_buf("512 No auth clients specified\r\n", conn);
    goto out;
  }
  if (auth_type != REND_NO_AUTH && smartlist_len(auth_clients) > 512) {
    connection_write_str_to_buf("512 Too many auth clients\r\n", conn);
    goto out;
  }
  if (non_anonymous != bool(rend_service_non_anonymous_mode_enabled(get_options()))) {
    connection_printf_to_buf(conn, "512 Zub is in %sanonymous hidden service mode\r\n",
                             non_anonymous ? "" : "non-");
    goto out;
  }
  if (add_onion_helper_keyarg(control_arg(args, 0), discard_pk, &key_new_alg, &key_new_blob, &pk,
                              &hs_version, &err_msg) < 0) {
    connection_write_str_to_buf(err_msg, conn);
    goto out;
  }
  if (hs_version == HS_VERSION_THREE && auth_clients) {
    connection_write_str_to_buf("513 ClientAuth not supported\r\n", conn);
    goto out;
  }

  // The key, the ports and the clients go to the service in every case.
  if (hs_version == HS_VERSION_TWO) {
    ret = rend_service_add_ephemeral(pk.v2, port_cfgs, max_streams, max_streams_close_circuit,
                                     auth_type, auth_clients, &service_id);
    auth_clients = nullptr;
  } else {
    ret = hs_service_add_ephemeral(pk.v3, port_cfgs, max_streams, max_streams_close_circuit,
                                   &service_id);
  }
  pk = add_onion_secret_key_t{};
  port_cfgs = nullptr;

  switch (ret) {
    case RSAE_OKAY: {
      if (detach) {
        if (!detached_onion_services)
          detached_onion_services = smartlist_new();
        smartlist_add(detached_onion_services, service_id);
      } else {
        if (!conn->ephemeral_onion_services)
          conn->ephemeral_onion_services = smartlist_new();
        smartlist_add(conn->ephemeral_onion_services, service_id);
      }
      connection_printf_to_buf(conn, "250-ServiceID=%s\r\n", service_id);
      service_id = nullptr;
      if (key_new_alg)
        send_secret_line(conn, "PrivateKey", key_new_alg, key_new_blob);
      if (auth_created_clients) {
        SMARTLIST_FOREACH_BEGIN (auth_created_clients, const rend_authorized_client_t *, c) {
          char *encoded = rend_auth_encode_cookie(c->descriptor_cookie, auth_type);
          send_secret_line(conn, "ClientAuth", c->client_name, encoded);
          release_secret(encoded);
        }
        SMARTLIST_FOREACH_END(c);
      }
      connection_write_str_to_buf("250 OK\r\n", conn);
      break;
    }
    case RSAE_BADAUTH:
      connection_write_str_to_buf("512 Invalid client authorization\r\n", conn);
      break;
    case RSAE_BADVIRTPORT:
      connection_write_str_to_buf("512 Invalid VIRTPORT/TARGET\r\n", conn);
      break;
    case RSAE_ADDREXISTS:
      connection_write_str_to_buf("550 Onion address collision\r\n", conn);
      break;
    case RSAE_BADPRIVKEY:
      connection_write_str_to_buf("551 Failed to generate onion address\r\n", conn);
      break;
    default:
      connection_write_str_to_buf("551 Failed to add Onion Service\r\n", conn);
      break;
  }

out:
  if (port_cfgs) {
    SMARTLIST_FOREACH(port_cfgs, rend_service_port_config_t *, p,
                      rend_service_port_config_free(p));
    smartlist_free(port_cfgs);
  }
  if (auth_clients) {
    SMARTLIST_FOREACH(auth_clients, rend_authorized_client_t *, c,
                      rend_authorized_client_free(c));
    smartlist_free(auth_clients);
  }
  // Its members were auth_clients'.
  smartlist_free(auth_created_clients);
  crypto_pk_free(pk.v2);
  if (pk.v3) {
    memwipe(pk.v3, 0, sizeof(*pk.v3));
    zub_free(pk.v3);
  }
  zub_free(service_id);
  release_secret(key_new_blob);
  release_secret_args(args);
  return 0;
}

int handle_control_del_onion(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("DEL_ONION", conn, body, 1, 1);
  if (!args)
    return 0;
  const char *service_id = control_arg(args, 0);
  const bool v2 = rend_valid_v2_service_id(service_id);
  if (!v2 && !hs_address_is_valid(service_id)) {
    connection_write_str_to_buf("512 Malformed Onion Service id\r\n", conn);
    release_secret_args(args);
    return 0;
  }
  smartlist_t *services = nullptr;
  char *held = nullptr;
  for (smartlist_t *list : {conn->ephemeral_onion_services, detached_onion_services}) {
    if (!list || held)
      continue;
    SMARTLIST_FOREACH_BEGIN (list, char *, id) {
      if (!strcmp(id, service_id)) {
        held = id;
        services = list;
        break;
      }
    }
    SMARTLIST_FOREACH_END(id);
  }
  if (!held) {
    connection_write_str_to_buf("552 Unknown Onion Service id\r\n", conn);
    release_secret_args(args);
    return 0;
  }
  const int r = v2 ? rend_service_del_ephemeral(service_id) : hs_service_del_ephemeral(service_id);
  if (r < 0) {
    char *quoted = esc_for_log(service_id);
    log_warn(LD_BUG, "Failed to remove Onion Service %s.", quoted);
    zub_free(quoted);
    zub_unreachable_once();
  }
  smartlist_remove(services, held);
  release_secret(held);
  send_control_done(conn);
  release_secret_args(args);
  return 0;
}

int handle_control_hsfetch(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *args = getargs_helper("HSFETCH", conn, body, 1, -1);
  if (!args)
    return 0;
  const char *first = control_arg(args, 0);
  const char *hsaddress = nullptr;
  char digest[20];
  bool have_desc_id = false;
  smartlist_t *hsdirs = nullptr;
  rend_data_t *query = nullptr;
  if (rend_valid_v2_service_id(first)) {
    hsaddress = first;
  } else if (!strcmpstart(first, "v2-") && rend_valid_descriptor_id(first + 3) &&
             base32_decode(digest, sizeof(digest), first + 3, strlen(first + 3)) == 0) {
    have_desc_id = true;
  } else {
    connection_printf_to_buf(conn, "513 Invalid argument \"%s\"\r\n", first);
    goto done;
  }
  for (int i = 1; i < smartlist_len(args); ++i) {
    const char *a = control_arg(args, i);
    if (strcasecmpstart(a, "SERVER=")) {
      connection_printf_to_buf(conn, "513 Unexpected argument \"%s\"\r\n", a);
      goto done;
    }
    if (!hsdirs)
      hsdirs = smartlist_new();
    if (add_server(conn, a, hsdirs) < 0)
      goto done;
  }
  query = rend_data_client_create(hsaddress, have_desc_id ? digest : nullptr, nullptr,
                                  REND_NO_AUTH);
  if (!query) {
    connection_write_str_to_buf("551 Error creating the HS query\r\n", conn);
    goto done;
  }
  if (have_desc_id && !hsdirs) {
    connection_printf_to_buf(conn, "512 %s option is required\r\n", "SERVER=");
    goto done;
  }
  send_control_done(conn);
  rend_client_fetch_v2_desc(query, hsdirs);

done:
  rend_data_free(query);
  smartlist_free(hsdirs);
  control_args_free(args);
  return 0;
}

int handle_control_hspost(control_connection_t *conn, uint32_t len, const char *body)
{
  const char *eol = static_cast<const char *>(memchr(body, '\n', len));
  if (!eol) {
    connection_write_str_to_buf("251 Empty body\r\n", conn);
    return 0;
  }
  const char *desc_start = body;
  smartlist_t *hs_dirs = nullptr;
  const char *onion_address = nullptr;
  smartlist_t *options = smartlist_new();
  char *desc = nullptr;
  if (!strcasecmpstart(body, "SERVER=") || !strcasecmpstart(body, "HSADDRESS=")) {
    desc_start = eol + 1;
    smartlist_split_string(options, std::string(body, size_t(eol - body)).c_str(), " ",
                           SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    SMARTLIST_FOREACH_BEGIN (options, const char *, option) {
      if (!strcasecmpstart(option, "SERVER=")) {
        if (!hs_dirs)
          hs_dirs = smartlist_new();
        if (add_server(conn, option, hs_dirs) < 0)
          goto done;
      } else if (!strcasecmpstart(option, "HSADDRESS=")) {
        const char *address = option + strlen("HSADDRESS=");
        if (!hs_address_is_valid(address)) {
          connection_write_str_to_buf("512 Malformed onion address\r\n", conn);
          goto done;
        }
        onion_address = address;
      } else {
        connection_printf_to_buf(conn, "512 Unexpected argument \"%s\"\r\n", option);
        goto done;
      }
    }
    SMARTLIST_FOREACH_END(option);
  }

  read_escaped_data(desc_start, size_t(body + len - desc_start), &desc);
  if (onion_address) {
    if (hs_control_hspost_command(desc, onion_address, hs_dirs) < 0)
      connection_write_str_to_buf("554 Invalid descriptor\r\n", conn);
    else
      send_control_done(conn);
  } else {
    auto *encoded = static_cast<rend_encoded_v2_service_descriptor_t *>(
        zub_malloc_zero(sizeof(rend_encoded_v2_service_descriptor_t)));
    encoded->desc_str = desc;
    desc = nullptr;
    rend_service_descriptor_t *parsed = nullptr;
    char *intro_content = nullptr;
    size_t intro_size = 0, encoded_size = 0;
    const char *next = nullptr;
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    if (rend_parse_v2_service_descriptor(&parsed, encoded->desc_id, &intro_content, &intro_size,
                                         &encoded_size, &next, encoded->desc_str, 1) < 0 ||
        rend_service_descriptor_get_service_id(parsed, service_id) < 0) {
      connection_write_str_to_buf("554 Invalid descriptor\r\n", conn);
    } else {
      // The reply goes first, before the upload's events.
      send_control_done(conn);
      smartlist_t *descs = smartlist_new();
      smartlist_add(descs, encoded);
      directory_post_to_hs_dir(parsed, descs, hs_dirs, service_id, 0);
      smartlist_free(descs);
    }
    zub_free(intro_content);
    rend_service_descriptor_free(parsed);
    rend_encoded_v2_service_descriptor_free(encoded);
  }

done:
  zub_free(desc);
  smartlist_free(hs_dirs);
  control_args_free(options);
  return 0;
}

const smartlist_t *control_get_detached_onion_services(void)
{
  return detached_onion_services;
}

void control_onion_free_all(void)
{
  release_secret_args(detached_onion_services);
  detached_onion_services = nullptr;
}
