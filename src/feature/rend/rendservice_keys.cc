// The files of a version-2 service directory: its key, its address (one
// line per client under client authorization), the clients' cookies and
// keys, and the marker of a directory made for a single onion.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs_common/hs_common.h"
#include "feature/relay/router.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

constexpr const char *kPrivateKeyFile = "private_key";
constexpr const char *kHostnameFile = "hostname";
constexpr const char *kClientKeysFile = "client_keys";
constexpr const char *kNonAnonymousFile = "onion_service_non_anonymous";
// Longest "client_keys" entry: a name, a cookie and a 1024-bit PEM key.
constexpr size_t kClientEntryMax = 1500;

// A path in the service's directory; the caller frees it.
char *service_file(const rend_service_t *s, const char *name)
{
  return hs_path_from_filename(s->directory, name);
}

bool is_file(const char *path)
{
  const file_status_t st = file_status(path);
  return st == FN_FILE || st == FN_EMPTY;
}

void wipe_and_free(char *&s)
{
  if (s) {
    memwipe(s, 0, strlen(s));
    zub_free(s);
  }
  s = nullptr;
}

void note_single_onion_dirs(void)
{
  static bool logged = false;
  if (logged)
    return;
  logged = true;
  log_notice(LD_REND, "The configured onion service directories have been used in single onion "
             "mode. They can not be used for anonymous hidden services.");
}

// A directory's key and its marker must say the same mode as the options.
int verify_single_onion_mark(const rend_service_t *s, const or_options_t *options)
{
  if (!rend_service_private_key_exists(s))
    return 0;
  char *mark = service_file(s, kNonAnonymousFile);
  const bool marked = is_file(mark);
  zub_free(mark);
  const bool non_anonymous = rend_service_non_anonymous_mode_enabled(options) != 0;
  if (marked != non_anonymous) {
    log_warn(LD_GENERAL, "We are configured with HiddenServiceNonAnonymousMode %d, but the hidden "
             "service key in directory %s was created in %s mode. This is not allowed.",
             non_anonymous ? 1 : 0, escaped(s->directory),
             marked ? "a non-anonymous" : "an anonymous");
    return -1;
  }
  if (non_anonymous)
    note_single_onion_dirs();
  return 0;
}

// Marks a new directory as made for a single onion, before its key exists.
int mark_single_onion_dir(const rend_service_t *s)
{
  if (rend_service_private_key_exists(s))
    return 0;
  char *mark = service_file(s, kNonAnonymousFile);
  int ret = -1;
  switch (file_status(mark)) {
  case FN_NOENT: {
    const int fd = zub_open_cloexec(mark, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      log_warn(LD_FS, "Could not create single onion poison file %s", escaped(mark));
      break;
    }
    close(fd);
    ret = 0;
    break;
  }
  case FN_FILE:
  case FN_EMPTY:
    log_debug(LD_FS, "Tried to re-poison a single onion poisoned file \"%s\"", escaped(mark));
    ret = 0;
    break;
  default:
    log_warn(LD_FS, "Can't read single onion poison file \"%s\"", escaped(mark));
    break;
  }
  zub_free(mark);
  if (ret == 0)
    note_single_onion_dirs();
  return ret;
}

// One "client_keys" entry of `client` into `buf` (kClientEntryMax bytes):
// 0, or -1 after logging.
int format_client_entry(char *buf, const rend_authorized_client_t *client,
                        rend_auth_type_t auth_type)
{
  char cookie_b64[REND_DESC_COOKIE_LEN_EXT_BASE64 + 1];
  if (base64_encode(cookie_b64, sizeof(cookie_b64), client->descriptor_cookie,
                    REND_DESC_COOKIE_LEN, 0) < 0) {
    log_warn(LD_BUG, "Could not base64-encode descriptor cookie.");
    return -1;
  }
  char *key_pem = nullptr;
  if (auth_type == REND_STEALTH_AUTH) {
    size_t len = 0;
    if (crypto_pk_write_private_key_to_string(client->client_key, &key_pem, &len) < 0) {
      log_warn(LD_BUG, "Internal error: crypto_pk_write_private_key_to_string() failed.");
      memwipe(cookie_b64, 0, sizeof(cookie_b64));
      return -1;
    }
  }
  const int n = snprintf(buf, kClientEntryMax, "client-name %s\ndescriptor-cookie %s\n%s%s",
                         client->client_name, cookie_b64, key_pem ? "client-key\n" : "",
                         key_pem ? key_pem : "");
  memwipe(cookie_b64, 0, sizeof(cookie_b64));
  wipe_and_free(key_pem);
  if (n < 0 || size_t(n) >= kClientEntryMax) {
    log_warn(LD_BUG, "Could not write client entry.");
    return -1;
  }
  return 0;
}

// A client's cookie and key: the stored ones when "client_keys" had the
// name, else new ones. 0 or -1.
int give_client_secrets(rend_authorized_client_t *client, const rend_authorized_client_t *stored,
                        rend_auth_type_t auth_type)
{
  if (stored) {
    memcpy(client->descriptor_cookie, stored->descriptor_cookie, REND_DESC_COOKIE_LEN);
  } else {
    crypto_rand(reinterpret_cast<char *>(client->descriptor_cookie), REND_DESC_COOKIE_LEN);
  }
  if (auth_type != REND_STEALTH_AUTH)
    return 0;
  crypto_pk_free(client->client_key);
  if (stored && stored->client_key) {
    client->client_key = crypto_pk_dup_key(stored->client_key);
    return 0;
  }
  client->client_key = crypto_pk_new();
  if (crypto_pk_generate_key(client->client_key) < 0) {
    log_warn(LD_BUG, "Error generating client key");
    return -1;
  }
  if (!crypto_pk_is_valid_private_key(client->client_key)) {
    log_warn(LD_BUG, "Generated client key seems invalid");
    return -1;
  }
  return 0;
}

void free_stored_client(void *c)
{
  rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(c));
}

int load_service_keys(rend_service_t *s, const or_options_t *options)
{
  log_info(LD_REND, "Loading hidden-service keys from %s", escaped(s->directory));
  if (hs_check_service_private_dir(options->User, s->directory, s->dir_group_readable, 1) < 0)
    return -1;
  if (verify_single_onion_mark(s, options) < 0)
    return -1;
  if (rend_service_non_anonymous_mode_enabled(options) && mark_single_onion_dir(s) < 0) {
    log_warn(LD_GENERAL, "Failed to mark new hidden services as non-anonymous.");
    return -1;
  }
  char *key_path = service_file(s, kPrivateKeyFile);
  s->private_key = init_key_from_file(key_path, 1, LOG_ERR, 0);
  zub_free(key_path);
  if (!s->private_key)
    return -1;
  if (rend_service_derive_key_digests(s) < 0)
    return -1;

  char *hostname = service_file(s, kHostnameFile);
  char line[REND_SERVICE_ID_LEN_BASE32 + 16];
  snprintf(line, sizeof(line), "%s.onion\n", s->service_id);
  int ret = -1;
  if (s->auth_type != REND_NO_AUTH) {
    // The client step writes the file whole, or leaves the old one: a
    // plain line first would lose the clients' lines when that step fails.
    if (rend_service_load_auth_keys(s, hostname) < 0)
      goto done;
  } else {
    if (write_str_to_file(hostname, line, 0) < 0) {
      log_warn(LD_CONFIG, "Could not write onion address to hostname file.");
      goto done;
    }
    if (s->dir_group_readable && chmod(hostname, 0640) < 0)
      log_warn(LD_FS, "Unable to make hidden hostname file %s group-readable.", escaped(hostname));
  }
  ret = 0;

done:
  memwipe(line, 0, sizeof(line));
  zub_free(hostname);
  return ret;
}

}  // namespace

int rend_service_load_auth_keys(rend_service_t *s, const char *hfname)
{
  int ret = -1;
  char *cfname = service_file(s, kClientKeysFile);
  strmap_t *stored = strmap_new();
  open_file_t *cfile = nullptr, *hfile = nullptr;
  FILE *cf = nullptr, *hf = nullptr;
  char entry[kClientEntryMax];
  char host_line[REND_SERVICE_ADDRESS_LEN + REND_DESC_COOKIE_LEN_BASE64 + REND_CLIENTNAME_MAX_LEN + 32];

  if (char *text = read_file_to_str(cfname, RFTS_QUIET_MISSING, nullptr)) {
    const int n = rend_parse_client_keys(stored, text);
    wipe_and_free(text);
    if (n < 0) {
      log_warn(LD_REND, "Previously stored client_keys file could not be parsed.");
      goto done;
    }
    log_info(LD_REND, "Parsed %d previously stored client entries.", n);
  }
  cf = start_writing_to_stdio_file(cfname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &cfile);
  if (!cf) {
    log_warn(LD_CONFIG, "Could not open client_keys file %s", escaped(cfname));
    goto done;
  }
  hf = start_writing_to_stdio_file(hfname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &hfile);
  if (!hf) {
    log_warn(LD_CONFIG, "Could not open hostname file %s", escaped(hfname));
    goto done;
  }
  SMARTLIST_FOREACH_BEGIN (s->clients, rend_authorized_client_t *, client) {
    const auto *old = static_cast<const rend_authorized_client_t *>(
        strmap_get(stored, client->client_name));
    if (give_client_secrets(client, old, s->auth_type) < 0)
      goto done;
    if (format_client_entry(entry, client, s->auth_type) < 0)
      goto done;
    if (fputs(entry, cf) < 0) {
      log_warn(LD_FS, "Could not append client entry to file: %s", strerror(errno));
      goto done;
    }
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    if (s->auth_type == REND_STEALTH_AUTH) {
      if (rend_get_service_id(client->client_key, service_id) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't encode service ID.");
        goto done;
      }
    } else {
      memcpy(service_id, s->service_id, sizeof(service_id));
    }
    char *cookie_text = rend_auth_encode_cookie(client->descriptor_cookie, s->auth_type);
    snprintf(host_line, sizeof(host_line), "%s.onion %s # client: %s\n", service_id, cookie_text,
             client->client_name);
    wipe_and_free(cookie_text);
    if (fputs(host_line, hf) < 0) {
      log_warn(LD_FS, "Could not append host entry to file: %s", strerror(errno));
      goto done;
    }
  }
  SMARTLIST_FOREACH_END(client);
  ret = 0;

done:
  if (ret == 0) {
    if (finish_writing_to_file(cfile) < 0 || finish_writing_to_file(hfile) < 0)
      ret = -1;
    cfile = hfile = nullptr;
  }
  if (cfile)
    abort_writing_to_file(cfile);
  if (hfile)
    abort_writing_to_file(hfile);
  memwipe(entry, 0, sizeof(entry));
  memwipe(host_line, 0, sizeof(host_line));
  strmap_free(stored, free_stored_client);
  zub_free(cfname);
  return ret;
}

int rend_service_load_all_keys_of(const smartlist_t *service_list)
{
  if (!service_list)
    service_list = rend_service_list;
  if (!service_list)
    return 0;
  const or_options_t *options = get_options();
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(service_list), rend_service_t *, s) {
    if (s->private_key)
      continue;
    if (load_service_keys(s, options) < 0)
      return -1;
  }
  SMARTLIST_FOREACH_END(s);
  return 0;
}

int rend_service_load_all_keys(void)
{
  return rend_service_load_all_keys_of(nullptr);
}

int rend_service_private_key_exists(const rend_service_t *service)
{
  char *path = service_file(service, kPrivateKeyFile);
  const bool exists = file_status(path) == FN_FILE;
  zub_free(path);
  return exists;
}

int rend_service_key_on_disk(const char *directory_path)
{
  if (!directory_path)
    return 0;
  char *path = hs_path_from_filename(directory_path, kPrivateKeyFile);
  int ret = 0;
  if (file_status(path) == FN_FILE) {
    crypto_pk_t *pk = init_key_from_file(path, 0, LOG_DEBUG, 0);
    ret = pk != nullptr;
    crypto_pk_free(pk);
  }
  zub_free(path);
  return ret;
}

void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst)
{
  if (!rend_service_list)
    return;
  SMARTLIST_FOREACH_BEGIN (rend_service_list, const rend_service_t *, s) {
    if (rend_service_is_ephemeral(s))
      continue;
    for (const char *f : {kPrivateKeyFile, kHostnameFile, kClientKeysFile, kNonAnonymousFile})
      smartlist_add(open_lst, service_file(s, f));
    smartlist_add(stat_lst, zub_strdup(s->directory));
  }
  SMARTLIST_FOREACH_END(s);
}
