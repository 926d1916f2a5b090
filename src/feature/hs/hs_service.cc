/*
 * Runs the service side of version-3 onion services: it keeps the live services in a map keyed by
 * identity key and answers the events of their circuits. Configured services are staged, get their
 * keys from disk and then replace the live map in one step, while ephemeral services enter the
 * live map directly. Circuits hold no pointer to a service; they carry an identifier with its
 * keys, and each event looks the objects up again, so a service or point may go while its circuits
 * last. Circuits without that identifier are passed to the hooks of the older generation.
 */
#include "feature/hs/hs_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main_periodic.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "core/crypto/hs_ntor.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/ratelim.h"
#include "quendle/hs/cell_introduce1.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/replaycache.h"
#include "feature/relay/routerkeys.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The live services, keyed by identity key.
digest256map_t *hs_service_map = nullptr;
// Configured services waiting for key loading to make them live.
smartlist_t *hs_service_staging_list = nullptr;

// The files and directory of a service directory.
constexpr const char *kKeyBaseName = "hs_ed25519";
constexpr const char *kHostnameFile = "hostname";
constexpr const char *kAuthorizedClientsDir = "authorized_clients";
// A client file needs a name before this suffix: one called just ".auth" is skipped.
constexpr const char *kClientFileSuffix = ".auth";
// An X25519 key in unpadded base32.
constexpr size_t kClientKeyBase32Len = 52;

// The configuration is embedded in hs_service_t, so what it points to is freed but not the struct
// itself. The closing wipe also leaves its pointers null, so no freed list stays reachable through
// the service.
void service_clear_config(hs_service_config_t *config)
{
  zub_free(config->directory_path);
  if (config->ports) {
    SMARTLIST_FOREACH(config->ports, rend_service_port_config_t *, p,
                      rend_service_port_config_free(p));
    smartlist_free(config->ports);
  }
  if (config->clients) {
    SMARTLIST_FOREACH(config->clients, hs_service_authorized_client_t *, c, {
      memwipe(c, 0, sizeof(*c));
      zub_free(c);
    });
    smartlist_free(config->clients);
  }
  memwipe(config, 0, sizeof(*config));
}

// Gives the point's destructor the void pointer signature that digest256map_free calls for each
// value.
void free_intro_point_value(void *ip)
{
  service_intro_point_free_(static_cast<hs_service_intro_point_t *>(ip));
}

}  // namespace

// Does not touch the maps that may still list the point. A caller that frees a single point takes
// it out of its descriptor first, as remove_intro_point_everywhere does; otherwise the map keeps a
// dangling pointer.
void service_intro_point_free_(hs_service_intro_point_t *ip)
{
  if (!ip)
    return;
  // The secret halves of both key pairs are wiped while the memory is still ours, since zub_free
  // is not asked to clear it.
  memwipe(&ip->auth_key_kp, 0, sizeof(ip->auth_key_kp));
  memwipe(&ip->enc_key_kp, 0, sizeof(ip->enc_key_kp));
  crypto_pk_free(ip->legacy_key);
  replaycache_free(ip->replay_cache);
  hs_intropoint_clear(&ip->base);
  zub_free(ip);
}

// Frees the introduction points in its map too, so any hs_service_intro_point_t pointer taken from
// this descriptor is invalid afterwards. Circuits of those points are not closed here;
// service_desc_close_intro_circuits needs the map and so has to run before this.
void service_descriptor_free_(hs_service_descriptor_t *desc)
{
  if (!desc)
    return;
  hs_descriptor_free(desc->desc);
  // These key pairs and the cookie sit inside the struct, so they are cleared one by one before
  // the struct itself is released.
  memwipe(&desc->signing_kp, 0, sizeof(desc->signing_kp));
  memwipe(&desc->blinded_kp, 0, sizeof(desc->blinded_kp));
  memwipe(&desc->auth_ephemeral_kp, 0, sizeof(desc->auth_ephemeral_kp));
  memwipe(desc->descriptor_cookie, 0, sizeof(desc->descriptor_cookie));
  if (desc->intro_points.map)
    digest256map_free(desc->intro_points.map, free_intro_point_value);
  if (desc->intro_points.failed_id)
    digestmap_free(desc->intro_points.failed_id, zub_free_);
  if (desc->previous_hsdirs) {
    SMARTLIST_FOREACH(desc->previous_hsdirs, char *, d, zub_free(d));
    smartlist_free(desc->previous_hsdirs);
  }
  crypto_ope_free(desc->ope_cipher);
  zub_free(desc);
}

// The new service has no keys, no directory and no client list yet: zeroed memory leaves those
// null. It does own an empty port list, which a caller with a list of its own must free before
// putting that in, as hs_service_add_ephemeral does.
hs_service_t *hs_service_new(const or_options_t *options)
{
  (void)options;
  auto *service = zub_new_zero<hs_service_t>();
  service->config.version = HS_VERSION_THREE;
  service->config.num_intro_points = NUM_INTRO_POINTS_DEFAULT;
  service->config.ports = smartlist_new();
  // The cookie cache belongs to the service and not to a point, so a cookie that arrives through
  // two different introduction points is still noticed.
  service->state.replay_cache_rend_cookie =
      replaycache_new(HS_SERVICE_REND_COOKIE_CACHE_HORIZON, HS_SERVICE_REND_COOKIE_CACHE_HORIZON);
  return service;
}

// Neither unregisters the service nor closes its circuits: callers do that first where it applies.
// A circuit that outlives the service does no harm by itself, because it finds the service by key
// and then gets null.
void hs_service_free_(hs_service_t *service)
{
  if (!service)
    return;
  service_descriptor_free(service->desc_current);
  service_descriptor_free(service->desc_next);
  service_clear_config(&service->config);
  // Null when move_hs_state has handed the cache to the replacing service.
  if (service->state.replay_cache_rend_cookie)
    replaycache_free(service->state.replay_cache_rend_cookie);
  memwipe(&service->keys, 0, sizeof(service->keys));
  zub_free(service);
}

// Takes over the services but not the list that carries them: the pointers are appended to the
// staging list, which hs_service_free_all or register_all_services later empties. May be called
// several times before the keys are loaded; each call adds to what is waiting.
void hs_service_stage_services(const smartlist_t *service_list)
{
  zub_require(service_list);
  if (!hs_service_staging_list)
    hs_service_staging_list = smartlist_new();
  smartlist_add_all(hs_service_staging_list, service_list);
}

// A version-3 key is looked for first, and the older generation is asked just when none loads, so
// a directory with both counts as version 3. The result is -1 when neither is found.
int hs_service_get_version_from_key(const hs_service_t *service)
{
  zub_require(service);
  const char *directory = service->config.directory_path;
  zub_require(directory);
  char *fname = hs_path_from_filename(directory, kKeyBaseName);
  // No creation flag is passed, so this is a mere probe. The debug level keeps the ordinary case
  // of a missing key out of the normal log.
  ed25519_keypair_t *kp = ed_key_init_from_file(fname, INIT_ED_KEY_SEPARATE_PUBLIC, LOG_DEBUG,
                                                nullptr, 0, 0, 0, nullptr, nullptr);
  zub_free(fname);
  int version = -1;
  if (kp)
    version = HS_VERSION_THREE;
  else if (hs_legacy_hooks()->rend_service_key_on_disk(directory))
    version = 2;
  ed25519_keypair_free(kp);
  return version;
}

// Lends the list, which may be null before anything is staged or initialised. The services in it
// may not have their keys yet.
const smartlist_t *hs_service_get_staging_list(void)
{
  return hs_service_staging_list;
}

digest256map_t *hs_service_get_map(void)
{
  return hs_service_map;
}

// Null when no service has this key. The map is a parameter because register_all_services works on
// the old and the new map at the same time.
hs_service_t *find_service(digest256map_t *map, const ed25519_public_key_t *pk)
{
  zub_require(map);
  zub_require(pk);
  return static_cast<hs_service_t *>(digest256map_get(map, pk->pubkey));
}

// On a duplicate key it returns -1, leaves the map as it was and leaves the service with the
// caller, who has to free it. On success the map holds it.
int register_service(digest256map_t *map, hs_service_t *service)
{
  zub_require(map);
  zub_require(service);
  // The key is the map's index, so keys must be loaded or generated before this call. Two services
  // without keys would otherwise collide on the same zero entry.
  zub_require(!ed25519_public_key_is_zero(&service->keys.identity_pk));
  if (find_service(map, &service->keys.identity_pk))
    return -1;
  digest256map_set(map, service->keys.identity_pk.pubkey, service);
  // Filling a map that is not live yet announces nothing; register_all_services does so once after
  // the swap, instead of once per service.
  if (map == hs_service_map)
    hs_service_map_has_changed();
  return 0;
}

// Takes the service out of the map without freeing it; ownership goes back to the caller.
void remove_service(digest256map_t *map, hs_service_t *service)
{
  zub_require(map);
  zub_require(service);
  // Compares the pointer and not just the key, so an unregistered object that shares its key with
  // a registered service cannot evict that one.
  if (digest256map_get(map, service->keys.identity_pk.pubkey) != service) {
    log_warn(LD_BUG, "Could not find service in the global map while removing service %s",
             escaped(service->onion_address));
    return;
  }
  digest256map_remove(map, service->keys.identity_pk.pubkey);
  if (map == hs_service_map)
    hs_service_map_has_changed();
}

// Marks the circuits for closing and changes neither the service nor the map. It matches on the
// identity key, so it must not run for a service whose replacement under the same key is to keep
// the circuits.
void close_service_circuits(hs_service_t *service)
{
  zub_require(service);
  if (zub_bug_if(service->config.version < HS_VERSION_THREE))
    return;
  // Its introduction and rendezvous circuits all carry its identity key.
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ))
      continue;
    // This range test relies on the order of the purpose constants: every service-side purpose has
    // to lie between these two. A new one placed outside the range would be missed when a service
    // is removed.
    if (circ->purpose < CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
        circ->purpose > CIRCUIT_PURPOSE_S_REND_JOINED)
      continue;
    // Null for circuits of version-2 services, which are therefore left alone.
    const hs_ident_circuit_t *ident = TO_ORIGIN_CIRCUIT(circ)->hs_ident;
    if (ident && ed25519_pubkey_eq(&ident->identity_pk, &service->keys.identity_pk))
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  }
  SMARTLIST_FOREACH_END(circ);
}

// Matches on the authentication key of a point and not on the service's identity, so the circuits
// of the service's other descriptor keep running. Must be called while the descriptor still has
// its points.
void service_desc_close_intro_circuits(const hs_service_descriptor_t *desc)
{
  if (!desc || !desc->intro_points.map)
    return;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close || (circ->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO &&
                                   circ->purpose != CIRCUIT_PURPOSE_S_INTRO))
      continue;
    const hs_ident_circuit_t *ident = TO_ORIGIN_CIRCUIT(circ)->hs_ident;
    if (ident && digest256map_get(desc->intro_points.map, ident->intro_auth_pk.pubkey))
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  }
  SMARTLIST_FOREACH_END(circ);
}

// Expects three fields parted by colons, as in descriptor:x25519:KEY, with KEY in 52 base32
// characters. Returns a new client that the caller owns, or null after a warning.
hs_service_authorized_client_t *parse_authorized_client(const char *client_key_str)
{
  zub_require(client_key_str);
  hs_service_authorized_client_t *client = nullptr;
  smartlist_t *fields = smartlist_new();
  smartlist_split_string(fields, client_key_str, ":", SPLIT_TRIM, 0);
  const char *key_b32 = nullptr;
  // The count is exact: a further colon anywhere gives a fourth field and the whole text is
  // refused, as is a text with a field missing.
  if (smartlist_len(fields) != 3) {
    log_warn(LD_REND, "Unknown format of client authorization file.");
    goto done;
  }
  if (strcmp(static_cast<const char *>(smartlist_get(fields, 0)), "descriptor")) {
    log_warn(LD_REND, "Client authorization auth type '%s' not supported.",
             escaped(static_cast<const char *>(smartlist_get(fields, 0))));
    goto done;
  }
  if (strcmp(static_cast<const char *>(smartlist_get(fields, 1)), "x25519")) {
    log_warn(LD_REND, "Client authorization key type '%s' not supported.",
             escaped(static_cast<const char *>(smartlist_get(fields, 1))));
    goto done;
  }
  key_b32 = static_cast<const char *>(smartlist_get(fields, 2));
  // A base32 character holds 5 bits, so 52 of them give 260 bits, enough for the 256 of a key,
  // while 51 would give 255. Checking the length before decoding keeps a shorter or longer text
  // from being taken for a key.
  if (strlen(key_b32) != kClientKeyBase32Len) {
    log_warn(LD_REND, "Client authorization encoded base32 public key length is invalid: %s",
             escaped(key_b32));
    goto done;
  }
  client = zub_new_zero<hs_service_authorized_client_t>();
  if (base32_decode(client->client_pk.public_key, sizeof(client->client_pk.public_key), key_b32,
                    strlen(key_b32)) < 0) {
    log_warn(LD_REND, "Client authorization public key cannot be decoded: %s", escaped(key_b32));
    memwipe(client, 0, sizeof(*client));
    zub_free(client);
    client = nullptr;
  }

done:
  // Reached on success and failure alike. The pieces are wiped up to their terminators before they
  // are freed, so the key text does not linger in released memory.
  SMARTLIST_FOREACH(fields, char *, f, {
    memwipe(f, 0, strlen(f));
    zub_free(f);
  });
  smartlist_free(fields);
  return client;
}

namespace {

// Each NAME.auth file of DIR/authorized_clients; files that do not hold a
// client are skipped with a warning. 0, or -1 when the directory cannot
// be made or listed.
int load_client_keys(hs_service_t *service)
{
  hs_service_config_t *config = &service->config;
  char *client_dir = hs_path_from_filename(config->directory_path, kAuthorizedClientsDir);
  smartlist_t *names = nullptr;
  int ret = -1;
  // The directory is checked, and made if it is missing, before the clients already held are
  // dropped. A failure here leaves the old list in place.
  if (hs_check_service_private_dir(get_options()->User, client_dir, config->dir_group_readable,
                                   1) < 0) {
    zub_unreachable_once();
    goto end;
  }
  // Clients from an earlier load go first, so that loading the same service again does not list
  // them twice.
  if (config->clients) {
    SMARTLIST_FOREACH(config->clients, hs_service_authorized_client_t *, c, {
      memwipe(c, 0, sizeof(*c));
      zub_free(c);
    });
    smartlist_free(config->clients);
  }
  config->clients = smartlist_new();
  names = zub_listdir(client_dir);
  if (!names) {
    log_warn(LD_REND, "Client authorization directory %s can't be listed.", escaped(client_dir));
    goto end;
  }
  // The order a directory listing comes in is not fixed; sorting makes the order of the clients
  // and of the log messages the same on each run.
  smartlist_sort_strings(names);
  SMARTLIST_FOREACH_BEGIN (names, const char *, name) {
    log_info(LD_REND, "Loading a client authorization key file %s...", escaped(name));
    const size_t len = strlen(name);
    const size_t suffix_len = strlen(kClientFileSuffix);
    // The length test comes first because the comparison starts at name + len - suffix_len, which
    // would point before a shorter name. For "alice.auth" the lengths are 10 and 5 and the
    // comparison starts at the dot.
    if (len <= suffix_len || strcmp(name + len - suffix_len, kClientFileSuffix)) {
      log_warn(LD_REND, "Client authorization unrecognized filename %s. File must end in .auth. "
               "Ignoring.", escaped(name));
      continue;
    }
    char *path = hs_path_from_filename(client_dir, name);
    char *text = read_file_to_str(path, 0, nullptr);
    if (!text) {
      log_warn(LD_REND, "Client authorization file %s can't be read. Corrupted or verify "
               "permission? Ignoring.", escaped(path));
      zub_free(path);
      continue;
    }
    zub_free(path);
    hs_service_authorized_client_t *client = parse_authorized_client(text);
    // strlen suffices here because the text was read as a string and parse_authorized_client did
    // not modify it.
    memwipe(text, 0, strlen(text));
    zub_free(text);
    // Null means that the parser has already logged the reason. One bad file does not fail the
    // service: the loop goes on with the next.
    if (client) {
      smartlist_add(config->clients, client);
      log_info(LD_REND, "Loaded a client authorization key file %s.", escaped(name));
    }
  }
  SMARTLIST_FOREACH_END(name);
  // One loaded client is enough to turn authorization on. With an empty directory, or one where
  // each file was skipped, the flag is left as it was, which is 0 for a new service.
  if (smartlist_len(config->clients) > 0)
    config->is_client_auth_enabled = 1;
  ret = 0;

end:
  if (names) {
    SMARTLIST_FOREACH(names, char *, n, zub_free(n));
    smartlist_free(names);
  }
  zub_free(client_dir);
  return ret;
}

// The key pair of DIR/hs_ed25519, made when there is none, the address
// it gives and the hostname file, then the authorized clients. 0 or -1.
int load_service_keys(hs_service_t *service)
{
  hs_service_config_t *config = &service->config;
  zub_require(config->directory_path);
  log_info(LD_REND, "Loading v3 onion service keys from %s", escaped(config->directory_path));
  // The directory has to pass before a key is read from it or written into it.
  if (hs_check_service_private_dir(get_options()->User, config->directory_path,
                                   config->dir_group_readable, 1) < 0)
    return -1;

  char *fname = hs_path_from_filename(config->directory_path, kKeyBaseName);
  char *hostname = nullptr;
  int ret = -1;
  // The first attempt may not create anything. That keeps "there is no key" apart from "there is a
  // key that fails to load", which the next step needs to know.
  ed25519_keypair_t *kp = ed_key_init_from_file(fname, INIT_ED_KEY_SEPARATE_PUBLIC, LOG_INFO,
                                                nullptr, 0, 0, 0, nullptr, nullptr);
  if (!kp) {
    // A secret key that is there but did not load is never replaced: a
    // new one would lose the address for good.
    std::string secret = std::string(fname) + "_secret_key";
    // Anything but a plain "no such file" stops here, including an unreadable path or an empty
    // file, so generating is left for the case where nothing would be overwritten.
    if (file_status(secret.c_str()) != FN_NOENT) {
      ed25519_secret_key_t sk;
      char *tag = nullptr;
      // errno is cleared so that a value left from an earlier call is not reported. If the read
      // fails and errno is still 0, the file could be read but its content was not a key.
      errno = 0;
      // Read again just to find the reason. Result 0 means the secret key itself is good, so the
      // earlier failure has to come from the public key file.
      const int r = ed25519_seckey_read_from_file(&sk, &tag, secret.c_str());
      // Wiped at once on either result, as the key is not used.
      memwipe(&sk, 0, sizeof(sk));
      zub_free(tag);
      log_warn(LD_REND, "Unable to read %s: %s", escaped(secret.c_str()),
               r == 0 ? "it does not match the public key beside it"
                      : (errno ? strerror(errno) : "not a secret key"));
      goto end;
    }
    log_info(LD_REND, "Unable to load keys from %s. Generating it...",
             escaped(config->directory_path));
    // The creation flag makes this call write both halves to disk. It logs failures as warnings,
    // unlike the first attempt, because now nothing is left to fall back on.
    kp = ed_key_init_from_file(
        fname, INIT_ED_KEY_MAY_CREATE | INIT_ED_KEY_SEPARATE_PUBLIC | INIT_ED_KEY_STRONG_RANDOM,
        LOG_WARN, nullptr, 0, 0, 0, nullptr, nullptr);
    if (!kp) {
      log_warn(LD_REND, "Unable to generate keys and save in %s.",
               escaped(config->directory_path));
      goto end;
    }
  }
  // Copied by value, since the loaded pair is freed at the end of this function. From here on the
  // service can be registered.
  service->keys.identity_pk = kp->pubkey;
  service->keys.identity_sk = kp->seckey;
  // The address holds the version in a single byte, so the cast below must not cut anything off.
  zub_require(config->version <= UINT8_MAX);
  hs_build_address(&service->keys.identity_pk, uint8_t(config->version), service->onion_address);

  hostname = hs_path_from_filename(config->directory_path, kHostnameFile);
  {
    // sizeof counts the terminator of the literal, so the buffer fits exactly: a version-3 address
    // of 56 characters, 7 for ".onion" and the newline, and 1 for the end make 64.
    char line[HS_SERVICE_ADDR_LEN_BASE32 + sizeof(".onion\n")];
    snprintf(line, sizeof(line), "%s.%s\n", service->onion_address, "onion");
    // Written on each load and not just when the key is new, so a hostname file that was edited or
    // deleted matches the key again after a reload.
    if (write_str_to_file(hostname, line, 0) < 0) {
      log_warn(LD_REND, "Could not write onion address to hostname file %s", escaped(hostname));
      goto end;
    }
  }
  // A failure here is only logged: the service can work without the group reading its hostname, so
  // loading goes on.
  if (config->dir_group_readable && chmod(hostname, 0640) < 0)
    log_warn(LD_FS, "Unable to make onion service hostname file %s group-readable.",
             escaped(hostname));

  if (load_client_keys(service) < 0)
    goto end;
  ret = 0;

// Shared by success and failure; on the early exits the key pair or the hostname path may still be
// null. The service itself is not freed here and remains in the staging list.
end:
  ed25519_keypair_free(kp);
  zub_free(hostname);
  zub_free(fname);
  return ret;
}

// Orders clients by the raw bytes of their keys. The order has no meaning beyond letting two lists
// be compared position by position.
bool client_key_less(const hs_service_authorized_client_t *a,
                     const hs_service_authorized_client_t *b)
{
  return memcmp(a->client_pk.public_key, b->client_pk.public_key, CURVE25519_PUBKEY_LEN) < 0;
}

// True when both services authorize the same set of client keys.
bool service_authorized_client_config_equal(const hs_service_config_t *a,
                                            const hs_service_config_t *b)
{
  // A missing list counts as empty, so a service that never loaded clients equals one whose
  // directory holds none.
  const int na = a->clients ? smartlist_len(a->clients) : 0;
  const int nb = b->clients ? smartlist_len(b->clients) : 0;
  if (na != nb)
    return false;
  if (na == 0)
    return true;
  // Sorts a copy of the pointers, so the configurations keep their own order and their clients are
  // not copied.
  auto sorted = [](const smartlist_t *l) {
    std::vector<const hs_service_authorized_client_t *> v;
    for (int i = 0; i < smartlist_len(l); ++i)
      v.push_back(static_cast<const hs_service_authorized_client_t *>(smartlist_get(l, i)));
    std::sort(v.begin(), v.end(), client_key_less);
    return v;
  };
  const auto va = sorted(a->clients), vb = sorted(b->clients);
  // With equal counts and both sides sorted, one differing pair is enough to tell them apart.
  // Lists A,B and B,A are equal; A,A,B and A,B,B are not, since repeated keys count.
  for (size_t i = 0; i < va.size(); ++i)
    if (!zub_memeq(va[i]->client_pk.public_key, vb[i]->client_pk.public_key,
                    CURVE25519_PUBKEY_LEN))
      return false;
  return true;
}

// The new configuration `dst` of a service that stays takes over the
// running state of `src`: descriptors, launch window, cookie cache and
// rotation time.
void move_hs_state(hs_service_t *src, hs_service_t *dst)
{
  const bool clients_changed =
      !service_authorized_client_config_equal(&src->config, &dst->config);
  // A staged service is not expected to have descriptors yet. Should it have one, it is freed so
  // that the assignment below does not leak it.
  if (dst->desc_current) {
    zub_unreachable_once();
    service_descriptor_free(dst->desc_current);
  }
  if (dst->desc_next) {
    zub_unreachable_once();
    service_descriptor_free(dst->desc_next);
  }
  dst->desc_current = src->desc_current;
  dst->desc_next = src->desc_next;
  // The caller frees the old service right after this, and hs_service_free_ would take the
  // descriptors with it. Clearing the pointers is what makes the move a transfer of ownership.
  src->desc_current = src->desc_next = nullptr;
  // The descriptors moved over still carry the encrypted layer for the old clients. Without a
  // rebuild, a removed client could go on reading them and a new one could not.
  if (clients_changed) {
    hs_service_descriptor_t *descs[] = {dst->desc_current, dst->desc_next};
    bool failed = false;
    for (hs_service_descriptor_t *d : descs) {
      if (!d)
        continue;
      if (service_desc_rebuild_client_layer(dst, d) < 0) {
        failed = true;
        continue;
      }
      // Due at once, so that the directories soon get the version for the new clients and do not
      // have to wait for the next regular upload.
      service_desc_schedule_upload(d, approx_time(), 1);
    }
    // Built afresh later rather than published with the old clients.
    if (failed) {
      // Both are dropped even if just one failed to rebuild.
      service_descriptor_free(dst->desc_current);
      service_descriptor_free(dst->desc_next);
    }
  }
  // The launch window and its count move together. If they started from zero, each reload would
  // grant a fresh allowance of introduction circuits.
  dst->state.intro_circ_retry_started_time = src->state.intro_circ_retry_started_time;
  dst->state.num_intro_circ_launched = src->state.num_intro_circ_launched;
  // The empty cache from hs_service_new gives way to the one in use, so a cookie seen before the
  // reload is still recognised after it.
  if (dst->state.replay_cache_rend_cookie)
    replaycache_free(dst->state.replay_cache_rend_cookie);
  dst->state.replay_cache_rend_cookie = src->state.replay_cache_rend_cookie;
  src->state.replay_cache_rend_cookie = nullptr;
  dst->state.next_rotation_time = src->state.next_rotation_time;
}

// The void pointer form of the service destructor, for freeing a whole map.
void free_service_value(void *s)
{
  hs_service_free_(static_cast<hs_service_t *>(s));
}

// The staged services become the live ones: ephemeral services stay, a
// staged service whose key is live takes that one's state, and services
// no longer configured close their circuits and go.
void register_all_services(void)
{
  // A second map is filled while the old one stays complete enough to look services up in. What
  // remains in the old map at the end is by that fact no longer wanted.
  digest256map_t *new_map = digest256map_new();
  DIGEST256MAP_FOREACH(hs_service_map, key, hs_service_t *, s) {
    if (!s->config.is_ephemeral)
      continue;
    // Removes the entry from the old map without freeing the service, which moves to the new one.
    // This has to be the loop's own deletion, as the map is being walked.
    MAP_DEL_CURRENT(key);
    if (register_service(new_map, s) < 0) {
      log_warn(LD_BUG, "Ephemeral service key is already being used. Skipping.");
      // The service is already out of the old map and did not get into the new one, so nothing
      // else would free it.
      hs_service_free(s);
    }
  }
  MAP_FOREACH_END;

  SMARTLIST_FOREACH_BEGIN (hs_service_staging_list, hs_service_t *, snew) {
    hs_service_t *sold = find_service(hs_service_map, &snew->keys.identity_pk);
    if (sold) {
      // The state has to be moved before the old object is freed. The circuits need no change:
      // they carry the identity key, and that now leads to the new object.
      move_hs_state(sold, snew);
      // Taken out before it is freed, so that neither the closing loop below nor the freeing of
      // the old map meets it again.
      digest256map_remove(hs_service_map, sold->keys.identity_pk.pubkey);
      hs_service_free(sold);
    }
    // Fails when two staged services have the same key, or one has the key of an ephemeral
    // service. The one registered first stays.
    if (register_service(new_map, snew) < 0) {
      zub_unreachable_once();
      log_warn(LD_BUG, "Unable to register service with directory %s",
               escaped(snew->config.directory_path ? snew->config.directory_path
                                                   : "[EPHEMERAL]"));
      SMARTLIST_DEL_CURRENT(hs_service_staging_list, snew);
      hs_service_free(snew);
    }
  }
  SMARTLIST_FOREACH_END(snew);

  // What is left are services that were live and are not configured any more. Replaced services
  // were removed above, so their circuits are not closed and a reload does not interrupt them.
  DIGEST256MAP_FOREACH(hs_service_map, key, hs_service_t *, s) {
    close_service_circuits(s);
  }
  MAP_FOREACH_END;

  // Empties the list without freeing the services, which the new map owns from now on.
  smartlist_clear(hs_service_staging_list);
  digest256map_free(hs_service_map, free_service_value);
  hs_service_map = new_map;
  hs_service_map_has_changed();
}

}  // namespace

// Must run before anything is staged, because hs_service_stage_services makes the list itself when
// there is none and the first check would then fail. A second call with both still in place fails
// the same way.
void hs_service_init(void)
{
  zub_require(!hs_service_staging_list);
  zub_require(!hs_service_map);
  hs_service_map = digest256map_new();
  hs_service_staging_list = smartlist_new();
}

// The two collections do not share services: register_all_services empties the staging list once
// they are in the map, so nothing is freed twice. Works too when hs_service_init never ran.
void hs_service_free_all(void)
{
  if (hs_service_staging_list) {
    SMARTLIST_FOREACH(hs_service_staging_list, hs_service_t *, s, hs_service_free(s));
    smartlist_free(hs_service_staging_list);
  }
  if (hs_service_map)
    digest256map_free(hs_service_map, free_service_value);
}

// Keys for all staged services are loaded before any of them goes live. On the first failure the
// function returns -1, and the live map with its circuits is as it was before.
int hs_service_load_all_keys(void)
{
  // The version-2 keys come first, so a failure there ends the call before any version-3 directory
  // is touched.
  if (hs_legacy_hooks()->rend_service_load_all_keys() < 0)
    return -1;
  // Without both containers there is nothing to load or to swap, which counts as success.
  if (!hs_service_staging_list || !hs_service_map)
    return 0;
  SMARTLIST_FOREACH_BEGIN (hs_service_staging_list, hs_service_t *, service) {
    // An ephemeral service has no directory; its keys came with it.
    if (service->config.is_ephemeral)
      continue;
    if (load_service_keys(service) < 0)
      return -1;
  }
  SMARTLIST_FOREACH_END(service);
  register_all_services();
  return 0;
}

// Takes over sk and ports whatever the result: the key is wiped and freed before returning, and
// the ports belong to the service, which is freed on error. address_out is written just on
// success, and the caller frees that string.
hs_service_add_ephemeral_status_t hs_service_add_ephemeral(ed25519_secret_key_t *sk,
                                                           smartlist_t *ports,
                                                           int max_streams_per_rdv_circuit,
                                                           int max_streams_close_circuit,
                                                           char **address_out)
{
  zub_require(sk);
  zub_require(ports);
  zub_require(address_out);
  hs_service_add_ephemeral_status_t ret = RSAE_OKAY;
  hs_service_t *service = hs_service_new(get_options());
  service->config.max_streams_per_rdv_circuit = uint64_t(max_streams_per_rdv_circuit);
  service->config.max_streams_close_circuit = !!max_streams_close_circuit;
  service->config.is_ephemeral = 1;
  // hs_service_new made an empty list, which would leak if the pointer were just replaced.
  smartlist_free(service->config.ports);
  service->config.ports = ports;
  service->keys.identity_sk = *sk;
  // The caller gives the secret key alone. The public key is derived from it, and the address and
  // the place in the map follow from that.
  if (ed25519_public_key_generate(&service->keys.identity_pk, sk) < 0) {
    log_warn(LD_CONFIG, "Unable to generate ed25519 public keyfor v3 service.");
    ret = RSAE_BADPRIVKEY;
    goto err;
  }
  if (smartlist_len(service->config.ports) == 0) {
    log_warn(LD_CONFIG, "At least one VIRTPORT/TARGET must be specified for v3 service.");
    ret = RSAE_BADVIRTPORT;
    goto err;
  }
  hs_build_address(&service->keys.identity_pk, uint8_t(service->config.version),
                   service->onion_address);
  // Goes straight into the live map without staging, as there are no files to load. Later reloads
  // carry it over because it is marked as ephemeral.
  if (!hs_service_map || register_service(hs_service_map, service) < 0) {
    zub_unreachable_once();
    log_warn(LD_CONFIG, "Onion Service private key collides with an existing v3 service.");
    ret = RSAE_ADDREXISTS;
    goto err;
  }
  log_info(LD_CONFIG, "Added ephemeral v3 onion service: %s", escaped(service->onion_address));
  *address_out = zub_strdup(service->onion_address);
  goto done;

err:
  // Runs on into the cleanup below. The service is not in the map on any path that leads here, so
  // freeing it leaves no entry behind.
  hs_service_free(service);

done:
  // The service works with its own copy of the key, so the caller's is destroyed here. The caller
  // must not use the pointer again, even after an error.
  memwipe(sk, 0, sizeof(*sk));
  zub_free(sk);
  return ret;
}

// Each check comes before the first change, so a refused request leaves everything as it was.
// Returns 0 when the service is gone, or -1 after a warning.
int hs_service_del_ephemeral(const char *address)
{
  zub_require(address);
  ed25519_public_key_t pk;
  uint8_t version = 0;
  if (hs_parse_address(address, &pk, nullptr, &version) < 0) {
    log_warn(LD_CONFIG, "Requested malformed v3 onion address for removal.");
    return -1;
  }
  if (version != HS_VERSION_THREE) {
    log_warn(LD_CONFIG, "Requested version of onion address for removal is not supported.");
    return -1;
  }
  hs_service_t *service = hs_service_map ? find_service(hs_service_map, &pk) : nullptr;
  if (!service) {
    log_warn(LD_CONFIG, "Requested non-existent v3 hidden service for removal.");
    return -1;
  }
  // A service from the configuration is refused: it can be removed by taking it out of there, and
  // would otherwise be back at the next load.
  if (!service->config.is_ephemeral) {
    log_warn(LD_CONFIG, "Requested non-ephemeral v3 hidden service for removal.");
    return -1;
  }
  // The order matters: the circuits are found through the service's key, and the map must let go
  // of the service before it is freed.
  close_service_circuits(service);
  remove_service(hs_service_map, service);
  log_info(LD_CONFIG, "Removed ephemeral v3 hidden service: %s", escaped(address));
  hs_service_free(service);
  return 0;
}

// The strings added are new allocations that belong to the lists. Just live services are visited,
// so this has to run after hs_service_load_all_keys for their paths to be included.
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list)
{
  zub_require(file_list);
  zub_require(dir_list);
  if (!hs_service_map)
    return;
  DIGEST256MAP_FOREACH(hs_service_map, key, hs_service_t *, s) {
    const char *dir = s->config.directory_path;
    if (s->config.is_ephemeral || !dir)
      continue;
    // Names the files that load_service_keys reads and writes. A file added there has to be added
    // here too, or a sandboxed process cannot open it.
    smartlist_add(file_list, hs_path_from_filename(dir, kHostnameFile));
    smartlist_add(file_list, hs_path_from_filename(dir, "hs_ed25519_secret_key"));
    smartlist_add(file_list, hs_path_from_filename(dir, "hs_ed25519_public_key"));
    smartlist_add(dir_list, zub_strdup(dir));
    smartlist_add(dir_list, hs_path_from_filename(dir, kAuthorizedClientsDir));
  }
  MAP_FOREACH_END;
}

// To be called after each change to the live map, as some periodic events run according to whether
// there are services. register_service and remove_service do so for the live map.
void hs_service_map_has_changed(void)
{
  // Before start-up set the events up, their first rescan counts the services.
  periodic_events_on_new_options(get_options());
}

// Counts live services of this generation, ephemeral ones included. Staged ones do not count until
// their keys are loaded.
int hs_service_get_num_services(void)
{
  return hs_service_map ? digest256map_size(hs_service_map) : 0;
}

namespace {
// Counted since start, for the heartbeat.
uint32_t n_rendezvous_launches = 0;
uint32_t n_introduce2_v3 = 0;
uint32_t n_introduce2_v2 = 0;
}  // namespace

// Called as soon as a cell arrives on a proper introduction circuit and before it is parsed, so
// the counters include replays and malformed cells.
void hs_stats_note_introduce2_cell(int is_hsv3)
{
  ++(is_hsv3 ? n_introduce2_v3 : n_introduce2_v2);
}

uint32_t hs_stats_get_n_introduce2_v3_cells(void)
{
  return n_introduce2_v3;
}

uint32_t hs_stats_get_n_introduce2_v2_cells(void)
{
  return n_introduce2_v2;
}

void hs_stats_note_service_rendezvous_launch(void)
{
  ++n_rendezvous_launches;
}

uint32_t hs_stats_get_n_rendezvous_launches(void)
{
  return n_rendezvous_launches;
}


// ---- Service circuits ----

namespace {

// The 4 first bytes of a cookie, for messages: the rest stays secret.
const char *cookie_prefix(const uint8_t *cookie)
{
  return hex_str(cookie, 4);
}

// Adds the one-hop flag for a single onion service, which connects directly instead of through a
// longer path, and returns the base flags unchanged for others.
int launch_flags_for(const hs_service_t *service, int base)
{
  return base | (service->config.is_single_onion ? CIRCLAUNCH_ONEHOP_TUNNEL : 0);
}

}  // namespace

// Returns 0 when a circuit was launched, which does not mean that it is open:
// hs_service_circuit_has_opened continues from there. On -1 no circuit exists and nothing was
// registered.
int hs_circ_launch_intro_point(hs_service_t *service, const hs_service_intro_point_t *ip,
                               extend_info_t *ei)
{
  zub_require(service && ip && ei);
  log_info(LD_REND, "Launching a circuit to intro point %s for service %s.",
           describe_intro_point(ip), escaped(service->onion_address));
  // Counted before the launch, so failed attempts use up the allowance too and a point that cannot
  // be reached is not tried without limit.
  ++service->state.num_intro_circ_launched;
  origin_circuit_t *circ = hs_service_hooks()->circuit_launch_by_extend_info.get_or(
      circuit_launch_by_extend_info)(
      CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, ei,
      launch_flags_for(service, CIRCLAUNCH_NEED_UPTIME | CIRCLAUNCH_IS_INTERNAL));
  if (!circ)
    return -1;
  // This identifier is the link back from the circuit. The identity key finds the service and the
  // authentication key finds the point, so both must be set before the circuit opens.
  circ->hs_ident = hs_ident_circuit_new(&service->keys.identity_pk, HS_IDENT_CIRCUIT_INTRO);
  circ->hs_ident->intro_auth_pk = ip->auth_key_kp.pubkey;
  // A point of the older cells is known by the digest of its RSA key, others by their Ed25519 key.
  // hs_circ_service_get_intro_circ makes the same choice; if the two differed, the circuit would
  // not be found again.
  if (ip->base.is_only_legacy)
    hs_circuitmap_register_intro_circ_v2_service_side(circ, ip->legacy_key_digest);
  else
    hs_circuitmap_register_intro_circ_v3_service_side(circ, &ip->auth_key_kp.pubkey);
  return 0;
}

// The counterpart of the registration in hs_circ_launch_intro_point. The result may still be under
// construction or already be marked for closing, so callers check its state.
origin_circuit_t *hs_circ_service_get_intro_circ(const hs_service_intro_point_t *ip)
{
  zub_require(ip);
  if (ip->base.is_only_legacy)
    return hs_circuitmap_get_intro_circ_v2_service_side(ip->legacy_key_digest);
  return hs_circuitmap_get_intro_circ_v3_service_side(&ip->auth_key_kp.pubkey);
}

// Turns a circuit's identifier back into live objects. What is not found is set to null, and both
// ip and desc may be null when not wanted. The descriptor is reported along with a point, so
// asking for desc without ip gives null.
void get_objects_from_ident(const hs_ident_circuit_t *ident, hs_service_t **service,
                            hs_service_intro_point_t **ip, hs_service_descriptor_t **desc)
{
  zub_require(ident);
  *service = hs_service_map ? find_service(hs_service_map, &ident->identity_pk) : nullptr;
  if (ip)
    *ip = nullptr;
  if (desc)
    *desc = nullptr;
  if (!*service || !ip)
    return;
  // The two descriptors have separate points, so the key is looked for in the current one and then
  // in the next one. The first match also tells which descriptor, and so which subcredential,
  // belongs to the point.
  for (hs_service_descriptor_t *d : {(*service)->desc_current, (*service)->desc_next}) {
    if (!d)
      continue;
    auto *found = static_cast<hs_service_intro_point_t *>(
        digest256map_get(d->intro_points.map, ident->intro_auth_pk.pubkey));
    if (found) {
      *ip = found;
      if (desc)
        *desc = d;
      return;
    }
  }
}

namespace {

// Open introduction circuits of the descriptor's points, this one's included.
unsigned count_opened_desc_intro_point_circuits(const hs_service_t *service,
                                                const hs_service_descriptor_t *desc)
{
  unsigned count = 0;
  DIGEST256MAP_FOREACH(desc->intro_points.map, key, const hs_service_intro_point_t *, ip) {
    const origin_circuit_t *ocirc = hs_circ_service_get_intro_circ(ip);
    // Circuits that are being built or closed do not count, as they may never serve.
    if (!ocirc || (&(ocirc)->base_)->marked_for_close || (&(ocirc)->base_)->state != CIRCUIT_STATE_OPEN)
      continue;
    zub_require((&(ocirc)->base_)->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
                (&(ocirc)->base_)->purpose == CIRCUIT_PURPOSE_S_INTRO);
    zub_require(ocirc->hs_ident &&
                ed25519_pubkey_eq(&ocirc->hs_ident->identity_pk, &service->keys.identity_pk));
    ++count;
  }
  MAP_FOREACH_END;
  return count;
}

// Looks in both descriptors because the caller does not say which one holds the point. The pointer
// is invalid after this call.
void remove_intro_point_everywhere(hs_service_t *service, hs_service_intro_point_t *ip)
{
  for (hs_service_descriptor_t *d : {service->desc_current, service->desc_next})
    if (d && digest256map_get(d->intro_points.map, ip->auth_key_kp.pubkey.pubkey) == ip)
      digest256map_remove(d->intro_points.map, ip->auth_key_kp.pubkey.pubkey);
  service_intro_point_free(ip);
}

void hs_circ_service_intro_has_opened(hs_service_t *service, hs_service_intro_point_t *ip,
                                      const hs_service_descriptor_t *desc, origin_circuit_t *circ)
{
  // The circuit that has just opened is counted as well, so the comparison below is with "greater
  // than". With num_intro_points at 3, the third circuit gives 3 and is kept, the fourth gives 4
  // and is given up.
  const unsigned opened = count_opened_desc_intro_point_circuits(service, desc);
  if (opened > service->config.num_intro_points) {
    // Fresh descriptors pick more points than they keep: the first ones up
    // stay, this circuit serves as a spare internal one.
    log_info(LD_CIRC | LD_REND, "Introduction circuit just opened but we have enough for service "
             "%s. Repurposing it to general and leaving internal.",
             escaped(service->onion_address));
    zub_require(circ->build_state && circ->build_state->is_internal);
    // The circuit leaves the lookup map and loses its identifier before it gets a new purpose.
    // Otherwise it would still be found as the circuit of a point that is about to be freed.
    hs_circuitmap_remove_circuit((&(circ)->base_));
    hs_ident_circuit_free(circ->hs_ident);
    const uint8_t purpose = circuit_should_use_vanguards((&(circ)->base_)->purpose)
                                ? CIRCUIT_PURPOSE_HS_VANGUARDS
                                : CIRCUIT_PURPOSE_C_GENERAL;
    circuit_change_purpose((&(circ)->base_), purpose);
    // Announces the circuit a second time, now under its general purpose, so that whatever waits
    // for such a circuit can use it.
    circuit_has_opened(circ);
    // Comes last because the point is freed here. The descriptor will not list it, which brings
    // the number of points down to what is configured.
    remove_intro_point_everywhere(service, ip);
    return;
  }
  log_info(LD_REND, "Introduction circuit %u established for service %s.",
           unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address));
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  // The hops form a ring, so the one before the first is the last: the introduction point. Its
  // nonce ties the cell to this very circuit, and a copy sent on another circuit would not verify.
  const ssize_t len = hs_cell_build_establish_intro(circ->cpath->prev->rend_circ_nonce, ip, payload);
  if (len < 0) {
    log_warn(LD_REND, "Unable to encode ESTABLISH_INTRO cell for service %s on circuit %u. "
             "Closing circuit.", escaped(service->onion_address),
             unsigned((&(circ)->base_)->n_circ_id));
    circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_INTERNAL);
  } else if (relay_send_command_from_edge(0, (&(circ)->base_), RELAY_COMMAND_ESTABLISH_INTRO,
                                          reinterpret_cast<const char *>(payload), size_t(len),
                                          circ->cpath->prev) < 0) {
    log_info(LD_REND, "Unable to send ESTABLISH_INTRO cell for service %s on circuit %u.",
             escaped(service->onion_address), unsigned((&(circ)->base_)->n_circ_id));
  } else {
    // The attempt is counted once the cell is on its way. The matching success is noted when
    // INTRO_ESTABLISHED arrives in hs_service_receive_intro_established.
    circuitlist_hooks()->pathbias_count_use_attempt(circ);
  }
  memwipe(payload, 0, sizeof(payload));
}

void service_intro_circ_has_opened(origin_circuit_t *circ)
{
  // Version-2 circuits carry no identifier of this kind and go to the older module whole.
  if (!circ->hs_ident) {
    hs_legacy_hooks()->rend_service_intro_has_opened(circ);
    return;
  }
  if (zub_bug_if(!circ->cpath))
    return;
  hs_service_t *service = nullptr;
  hs_service_intro_point_t *ip = nullptr;
  hs_service_descriptor_t *desc = nullptr;
  get_objects_from_ident(circ->hs_ident, &service, &ip, &desc);
  // The service may have been removed while the circuit was being built, in which case the circuit
  // has no further use.
  if (!service) {
    log_warn(LD_REND, "Unknown service identity key %s on the introduction circuit %u. Can't "
             "find onion service.", safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
             unsigned((&(circ)->base_)->n_circ_id));
    circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  // The service is there but neither descriptor has the point any more, for example after the
  // descriptor that held it was freed.
  if (!ip) {
    log_warn(LD_REND, "Unknown introduction point auth key on circuit %u for service %s",
             unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address));
    circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  hs_circ_service_intro_has_opened(service, ip, desc, circ);
}

void hs_circ_service_rp_has_opened(const hs_service_t *service, origin_circuit_t *circ)
{
  const hs_ident_circuit_t *ident = circ->hs_ident;
  log_info(LD_REND, "Rendezvous circuit %u has opened with cookie %s for service %s",
           unsigned((&(circ)->base_)->n_circ_id), cookie_prefix(ident->rendezvous_cookie),
           escaped(service->onion_address));
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  ssize_t len = hs_cell_build_rendezvous1(ident->rendezvous_cookie, HS_REND_COOKIE_LEN,
                                          ident->rendezvous_handshake_info,
                                          HS_REND_HANDSHAKE_INFO_LEN, payload);
  if (len < 0) {
    zub_unreachable_once();
    return;
  }
  // Every RENDEZVOUS1 is as long as the longest: nothing in its size tells.
  if (len < HS_LEGACY_RENDEZVOUS_CELL_SIZE) {
    // The filling starts at len and covers just the difference, so the cookie and the handshake
    // before it stay intact. Random bytes are used because the rendezvous point sees the body.
    crypto_rand(reinterpret_cast<char *>(payload) + len,
                size_t(HS_LEGACY_RENDEZVOUS_CELL_SIZE - len));
    len = HS_LEGACY_RENDEZVOUS_CELL_SIZE;
  }
  // The cell has to go out before the end-to-end keys are set up. Until then the last hop is the
  // rendezvous point, which must read the cookie; afterwards the client is the last hop, and the
  // cell would be encrypted for it.
  if (relay_send_command_from_edge(0, (&(circ)->base_), RELAY_COMMAND_RENDEZVOUS1,
                                   reinterpret_cast<const char *>(payload), size_t(len),
                                   circ->cpath->prev) < 0) {
    log_warn(LD_REND, "Unable to send RENDEZVOUS1 cell on circuit %u for service %s",
             unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address));
  } else if (hs_circuit_setup_e2e_rend_circ(circ, ident->rendezvous_ntor_key_seed,
                                            sizeof(ident->rendezvous_ntor_key_seed), 1) < 0) {
    log_warn(LD_GENERAL, "Failed to setup circ");
  }
  // The body holds the cookie and the handshake, so it is cleared after success and failure alike.
  memwipe(payload, 0, sizeof(payload));
}

void service_rendezvous_circ_has_opened(origin_circuit_t *circ)
{
  if (!circ->hs_ident) {
    hs_legacy_hooks()->rend_service_rendezvous_has_opened(circ);
    return;
  }
  zub_require(circ->cpath);
  (&(circ)->base_)->timestamp_dirty = time(nullptr);
  // Counted when the circuit opens, before the service is looked up, so a circuit that is closed
  // below for want of a service counts as an attempt as well.
  circuitlist_hooks()->pathbias_count_use_attempt(circ);
  hs_service_t *service = nullptr;
  // The point is not asked for: the identifier of a rendezvous circuit is made without an
  // authentication key, and the key material was already computed when INTRODUCE2 arrived.
  get_objects_from_ident(circ->hs_ident, &service, nullptr, nullptr);
  if (!service) {
    log_warn(LD_REND, "Unknown service identity key %s on the rendezvous circuit %u with cookie "
             "%s. Can't find onion service.",
             safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
             unsigned((&(circ)->base_)->n_circ_id),
             cookie_prefix(circ->hs_ident->rendezvous_cookie));
    circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  hs_circ_service_rp_has_opened(service, circ);
}

}  // namespace

// Just circuits that wait for an introduction or rendezvous point may be passed here. Any other
// purpose is an error of the caller and fails the assertion.
void hs_service_circuit_has_opened(origin_circuit_t *circ)
{
  zub_require(circ);
  switch ((&(circ)->base_)->purpose) {
  case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    service_intro_circ_has_opened(circ);
    break;
  case CIRCUIT_PURPOSE_S_CONNECT_REND:
    service_rendezvous_circ_has_opened(circ);
    break;
  default:
    zub_require_unreached();
  }
}

// Completes the set-up begun in hs_circ_service_intro_has_opened. Each refusal closes the circuit
// and gives -1, including one by the older module.
int hs_service_receive_intro_established(origin_circuit_t *circ, const uint8_t *payload,
                                         size_t payload_len)
{
  zub_require(circ);
  if ((&(circ)->base_)->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO) {
    log_warn(LD_PROTOCOL, "Received an INTRO_ESTABLISHED cell on a non introduction circuit of "
             "purpose %d", int((&(circ)->base_)->purpose));
    goto err;
  }
  if (!circ->hs_ident) {
    if (hs_legacy_hooks()->rend_service_intro_established(circ, payload, payload_len) < 0)
      goto err;
    return 0;
  }
  {
    // These variables have a block of their own because C++ does not let the earlier jumps to err
    // pass over their initialisation.
    hs_service_t *service = nullptr;
    hs_service_intro_point_t *ip = nullptr;
    get_objects_from_ident(circ->hs_ident, &service, &ip, nullptr);
    if (!service) {
      log_warn(LD_REND, "Unknown service identity key %s on the introduction circuit %u. Can't "
               "find onion service.", safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
               unsigned((&(circ)->base_)->n_circ_id));
      goto err;
    }
    if (!ip) {
      log_warn(LD_REND, "Introduction circuit established without an intro point object on "
               "circuit %u for service %s", unsigned((&(circ)->base_)->n_circ_id),
               escaped(service->onion_address));
      goto err;
    }
    // A point of the older cells answers with whatever body it likes.
    if (!ip->base.is_only_legacy && hs_cell_parse_intro_established(payload, payload_len) < 0) {
      log_warn(LD_REND, "Unable to parse the INTRO_ESTABLISHED cell on circuit %u for service %s",
               unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address));
      goto err;
    }
    // This makes the circuit ready for clients: hs_service_receive_introduce2 accepts cells on
    // this purpose alone. It also means that a second INTRO_ESTABLISHED fails the purpose check at
    // the top and closes the circuit.
    circuit_change_purpose((&(circ)->base_), CIRCUIT_PURPOSE_S_INTRO);
    connection_edge_hooks()->pathbias_mark_use_success(circ);
    // Stays set until hs_service_intro_circ_has_closed clears it.
    ip->circuit_established = 1;
    log_info(LD_REND, "Successfully received an INTRO_ESTABLISHED cell on circuit %u for service "
             "%s", unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address));
    return 0;
  }

err:
  circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}

namespace {

// A client's INTRODUCE2: its rendezvous point gets a circuit of ours.
int hs_circ_handle_introduce2(hs_service_t *service, const origin_circuit_t *circ,
                              hs_service_intro_point_t *ip, const uint8_t *subcredential,
                              const uint8_t *payload, size_t payload_len)
{
  // The key and cache pointers are borrowed from the point and the payload from the caller. The
  // list of link specifiers is the one thing owned here, filled by the parser and freed at the end
  // on each path.
  hs_cell_introduce2_data_t data{};
  data.auth_pk = &ip->auth_key_kp.pubkey;
  data.enc_kp = &ip->enc_key_kp;
  data.subcredential = subcredential;
  data.payload = payload;
  data.payload_len = payload_len;
  data.replay_cache = ip->replay_cache;
  data.link_specifiers = smartlist_new();
  int ret = -1;
  time_t elapsed = 0;
  extend_info_t *ei = nullptr;
  origin_circuit_t *rend = nullptr;
  const char *kind = service->config.is_single_onion ? "single onion" : "hidden";

  // A cell that cannot be parsed or accepted ends here with -1, before the point's count or the
  // service's cookie cache changes.
  if (hs_cell_parse_introduce2(&data, circ, service) < 0)
    goto done;
  // Its section is remembered for good now: it counts against the point's
  // limit, so the cache never outgrows it, whatever the cookie check says.
  ++ip->introduce2_count;
  // The second replay check, over the whole service. If a cookie is sent once through each of two
  // points, neither point's own cache has seen it before, but this one has, and no second circuit
  // is launched.
  if (replaycache_add_test_and_elapsed(service->state.replay_cache_rend_cookie,
                                       data.rendezvous_cookie, sizeof(data.rendezvous_cookie),
                                       &elapsed)) {
    log_info(LD_REND, "We received an INTRODUCE2 cell with same REND_COOKIE field %ld seconds "
             "ago. Dropping cell.", long(elapsed));
    goto done;
  }
  // From here on the cell counts as handled. Failures to reach the rendezvous point or to derive
  // keys are logged but still return 0, as they say nothing against the introduction circuit.
  ret = 0;

  ei = hs_get_extend_info_from_lspecs(data.link_specifiers, &data.onion_pk,
                                      service->config.is_single_onion);
  if (!ei) {
    log_fn(get_protocol_warning_severity_level(), LD_REND, "Not enough info to open a circuit to a rendezvous point "
           "for %s service %s.", kind, escaped(service->onion_address));
    goto done;
  }
  {
    int flags = CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL;
    // Ports that serve long-lived connections ask for relays with good uptime, since losing the
    // circuit would cut those streams.
    if (hs_service_requires_uptime_circ(service->config.ports))
      flags |= CIRCLAUNCH_NEED_UPTIME;
    rend = hs_service_hooks()->circuit_launch_by_extend_info.get_or(
        circuit_launch_by_extend_info)(CIRCUIT_PURPOSE_S_CONNECT_REND, ei,
                                       launch_flags_for(service, flags));
  }
  if (!rend) {
    log_warn(LD_REND, "Giving up on launching a rendezvous circuit to %s for %s service %s",
             safe_str_client(extend_info_describe(ei)), kind, escaped(service->onion_address));
    goto done;
  }
  log_info(LD_REND, "Rendezvous circuit launched to %s with cookie %s for %s service %s",
           safe_str_client(extend_info_describe(ei)), cookie_prefix(data.rendezvous_cookie), kind,
           escaped(service->onion_address));
  // A deadline for the rendezvous as a whole: hs_circ_retry_service_rendezvous_point copies it to
  // each new circuit instead of starting it afresh.
  rend->build_state->expiry_time = time(nullptr) + HS_SERVICE_REND_CIRC_LIFETIME;
  {
    // A new key pair for each introduction, so the keys of one rendezvous do not depend on those
    // of another.
    curve25519_keypair_t ephemeral;
    hs_ntor_rend_cell_keys_t keys;
    if (curve25519_keypair_generate(&ephemeral, 0) < 0 ||
        hs_ntor_service_get_rendezvous1_keys(&ip->auth_key_kp.pubkey, &ip->enc_key_kp, &ephemeral,
                                             &data.client_pk, &keys) < 0) {
      log_info(LD_REND, "Unable to get RENDEZVOUS1 key material for service %s",
               escaped(service->onion_address));
      // Without keys the circuit could not answer the client. It has no identifier yet, so it is
      // closed here and not left to open.
      circuit_mark_for_close((&(rend)->base_), END_CIRC_REASON_INTERNAL);
    } else {
      hs_ident_circuit_t *ident =
          hs_ident_circuit_new(&service->keys.identity_pk, HS_IDENT_CIRCUIT_RENDEZVOUS);
      memcpy(ident->rendezvous_cookie, data.rendezvous_cookie, HS_REND_COOKIE_LEN);
      // The handshake part of RENDEZVOUS1 is laid out here as it will be sent: the ephemeral
      // public key in the first 32 bytes, then the authentication value.
      // hs_circ_service_rp_has_opened sends it unchanged once the circuit is open.
      memcpy(ident->rendezvous_handshake_info, ephemeral.pubkey.public_key,
             CURVE25519_PUBKEY_LEN);
      memcpy(ident->rendezvous_handshake_info + CURVE25519_PUBKEY_LEN, keys.rend_cell_auth_mac,
             sizeof(keys.rend_cell_auth_mac));
      memcpy(ident->rendezvous_ntor_key_seed, keys.ntor_key_seed, sizeof(keys.ntor_key_seed));
      // The circuit owns the identifier from now on. The seed has to be kept there, as the
      // ephemeral secret key is wiped below and the keys could not be derived again.
      rend->hs_ident = ident;
    }
    memwipe(&ephemeral, 0, sizeof(ephemeral));
    memwipe(&keys, 0, sizeof(keys));
  }

done:
  extend_info_free(ei);
  SMARTLIST_FOREACH(data.link_specifiers, link_specifier_t *, ls, link_specifier_free(ls));
  smartlist_free(data.link_specifiers);
  // Clears the copied cookie and client key along with the borrowed pointers; what the pointers
  // lead to is not affected.
  memwipe(&data, 0, sizeof(data));
  return ret;
}

}  // namespace

// Returns the handler's result, 0 or -1, and does not close the circuit itself on a refusal: one
// bad cell from a client need not cost the others their introduction point.
int hs_service_receive_introduce2(origin_circuit_t *circ, const uint8_t *payload,
                                  size_t payload_len)
{
  zub_require(circ);
  if ((&(circ)->base_)->purpose != CIRCUIT_PURPOSE_S_INTRO) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "Received an INTRODUCE2 cell on a non introduction "
           "circuit of purpose %d", int((&(circ)->base_)->purpose));
    return -1;
  }
  // No identifier means a version-2 service; the cell is counted for that generation and handed
  // on.
  if (!circ->hs_ident) {
    hs_stats_note_introduce2_cell(0);
    return hs_legacy_hooks()->rend_service_receive_introduction(circ, payload, payload_len);
  }
  hs_stats_note_introduce2_cell(1);
  hs_service_t *service = nullptr;
  hs_service_intro_point_t *ip = nullptr;
  hs_service_descriptor_t *desc = nullptr;
  get_objects_from_ident(circ->hs_ident, &service, &ip, &desc);
  if (!service) {
    log_warn(LD_BUG, "Unknown service identity key %s when handling an INTRODUCE2 cell on "
             "circuit %u", safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
             unsigned((&(circ)->base_)->n_circ_id));
    return -1;
  }
  if (!ip) {
    log_warn(LD_BUG, "Unknown introduction auth key when handling an INTRODUCE2 cell on circuit "
             "%u for service %s", unsigned((&(circ)->base_)->n_circ_id),
             escaped(service->onion_address));
    return -1;
  }
  // The subcredential has to be that of the descriptor in which the point was found, since the
  // client derived its keys from that one. With the other descriptor's, a valid cell would fail to
  // decrypt.
  return hs_circ_handle_introduce2(service, circ, ip, desc->desc->subcredential, payload,
                                   payload_len);
}

// Launches a replacement for a rendezvous circuit that failed. The old circuit is not closed or
// changed here except for its relaunch mark.
void hs_circ_retry_service_rendezvous_point(origin_circuit_t *circ)
{
  zub_require(circ);
  zub_require((&(circ)->base_)->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
  cpath_build_state_t *bstate = circ->build_state;
  zub_require(bstate);
  const char *to = safe_str_client(extend_info_describe(bstate->chosen_exit));
  // The mark is on the circuit and not on the rendezvous, so each circuit gets at most one
  // successor. The successor may be replaced in turn.
  if (circ->hs_service_side_rend_circ_has_been_relaunched) {
    log_info(LD_REND, "Rendezvous circuit to %s has already been retried. Skipping retry.", to);
    return;
  }
  const time_t now = time(nullptr);
  // Both limits have to hold. If the failure limit were 2, circuits with a count of 0 or 1 would
  // be retried and one with 2 given up, provided the deadline has not passed.
  if (!(bstate->failure_count < hs_get_service_max_rend_failures() && now < bstate->expiry_time)) {
    log_info(LD_REND, "Attempt to build a rendezvous circuit to %s has failed with %d attempts "
             "and expiry time %ld. Giving up building.", to, bstate->failure_count,
             long(bstate->expiry_time));
    return;
  }
  // Set before the launch, so a launch that fails is not tried again for the same circuit.
  circ->hs_service_side_rend_circ_has_been_relaunched = 1;
  if (!circ->hs_ident) {
    hs_legacy_hooks()->rend_service_relaunch_rendezvous(circ);
    return;
  }
  log_info(LD_REND, "Retrying rendezvous point circuit to %s", to);
  // The launch flags are rebuilt from what the old circuit's build state recorded, so the new one
  // has the same demands on its path.
  const int flags = (bstate->need_uptime ? CIRCLAUNCH_NEED_UPTIME : 0) |
                    (bstate->need_capacity ? CIRCLAUNCH_NEED_CAPACITY : 0) |
                    (bstate->is_internal ? CIRCLAUNCH_IS_INTERNAL : 0);
  origin_circuit_t *fresh =
      circuit_launch_by_extend_info(CIRCUIT_PURPOSE_S_CONNECT_REND, bstate->chosen_exit, flags);
  if (!fresh) {
    log_warn(LD_REND, "Failed to launch rendezvous circuit to %s", to);
    return;
  }
  // The count goes up along the chain of circuits while the deadline stays the same. Without these
  // two lines each replacement would begin with a clean slate and the retries would not end.
  fresh->build_state->failure_count = bstate->failure_count + 1;
  fresh->build_state->expiry_time = bstate->expiry_time;
  // A copy, because each circuit owns its identifier. It carries the same cookie, handshake and
  // seed, so the client can finish with whichever circuit arrives.
  fresh->hs_ident = hs_ident_circuit_dup(circ->hs_ident);
}

void hs_service_intro_circ_has_closed(origin_circuit_t *circ)
{
  zub_require(circ);
  if (!circ->hs_ident)
    return;
  hs_service_t *service = nullptr;
  hs_service_intro_point_t *ip = nullptr;
  get_objects_from_ident(circ->hs_ident, &service, &ip, nullptr);
  // Logged as information and not as a warning, because a service that was removed has its
  // circuits closed and may be gone by the time they report here.
  if (!service) {
    log_info(LD_REND, "Unable to find any hidden service associated identity key %s on intro "
             "circuit %u.", safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
             unsigned((&(circ)->base_)->n_circ_id));
    return;
  }
  // The point stays: the scheduler launches another circuit or retires it.
  if (ip)
    ip->circuit_established = 0;
}

// Returns 0 when the stream got its target, -1 when just the stream is to be refused and -2 when
// the whole circuit is to be closed. The circuit must belong to a version-3 service, as the
// identifier is required.
int hs_service_set_conn_addr_port(const origin_circuit_t *circ, edge_connection_t *conn)
{
  zub_require(circ && conn && circ->hs_ident);
  hs_service_t *service = nullptr;
  get_objects_from_ident(circ->hs_ident, &service, nullptr, nullptr);
  if (!service) {
    log_warn(LD_REND, "Unable to find any hidden service associated identity key %s on "
             "rendezvous circuit %u.", safe_str_client(ed25519_fmt(&circ->hs_ident->identity_pk)),
             unsigned((&(circ)->base_)->n_circ_id));
    return -2;
  }
  const uint64_t max = service->config.max_streams_per_rdv_circuit;
  // A maximum of 0 means no limit. With 10, a stream is let in while the circuit has 0 to 9 of
  // them and refused once it has 10.
  if (max && circ->hs_ident->num_rdv_streams >= max) {
    // One limiter for all services and circuits, so a client that keeps opening streams cannot
    // flood the log. The refusal itself is not rate-limited.
    static ratelim_t limit = RATELIM_INIT(600);
    log_fn_ratelim(&limit, LOG_WARN, LD_REND, "Maximum streams per circuit limit reached on "
                   "rendezvous circuit %u for service %s. Circuit has %lu out of %lu streams. %s.",
                   unsigned((&(circ)->base_)->n_circ_id), escaped(service->onion_address),
                   (unsigned long)circ->hs_ident->num_rdv_streams, (unsigned long)max,
                   service->config.max_streams_close_circuit ? "Closing circuit"
                                                             : "Ignoring open stream request");
    return service->config.max_streams_close_circuit ? -2 : -1;
  }
  // Picks the target from the configured ports and writes it into the connection; anything but 0
  // means that no mapping fits the requested port.
  if (hs_set_conn_addr_port(service->config.ports, conn) == 0)
    return 0;
  log_info(LD_REND, "No virtual port mapping exists for port %d for hidden service %s.",
           int(conn->base_.port), escaped(service->onion_address));
  // Allowed unknown ports refuse the stream alone; otherwise a client
  // trying ports loses its circuit, as with the older generation.
  return service->config.allow_unknown_ports ? -1 : -2;
}
