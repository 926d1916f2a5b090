// Loading or creating the relay's RSA and curve25519 keys at start-up, an
// authority's key set, the fingerprint files, the TLS context built from
// the keys, and the authority's certificate-expiry warnings.

#include <cerrno>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/tls/zubtls.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The new-relay greeting goes out once per process.
bool have_greeted = false;
// When the authority's certificate expiry was last warned about.
time_t last_warned_v3_cert = 0;
// Raw digest bytes of the identity key in our v3 certificate, filled by init_keys. They mean
// something only while have_v3_identity_digest is true, so readers test that flag first.
char v3_identity_digest[DIGEST_LEN];
bool have_v3_identity_digest = false;

// Both bounds are whole multiples of 86400, so rounding a draw down to a full day cannot take it
// below five days; only the optional one-second step in router_choose_tls_lifetime can.
constexpr int MIN_SSL_LIFETIME = 5 * 86400;
constexpr int MAX_SSL_LIFETIME = 365 * 86400;

// The path is allocated for the caller, who releases it with zub_free. init_keys frees each path
// before it looks at the load result, so its early returns have nothing left to clean up.
char *keydir_file(const char *name)
{
  return options_get_keydir_fname(get_options(), name);
}

// A lock already held is not requested again. Otherwise there is one attempt, and only a result of
// 0 counts as success. Both key loaders ask this before they generate and write a key.
bool holds_or_takes_lock(void)
{
  return have_lockfile() || try_locking(get_options(), 0) == 0;
}

// A new 1024-bit key for the client side of TLS links; a failure keeps the
// old one. 0 or -1.
int set_fresh_client_identity_key(void)
{
  // Freed here only when generation fails. Once handed to set_client_identity_key the object is no
  // longer ours to touch.
  crypto_pk_t *key = crypto_pk_new();
  if (crypto_pk_generate_key(key) < 0) {
    crypto_pk_free(key);
    log_err(LD_GENERAL, "Error generating client key");
    return -1;
  }
  set_client_identity_key(key);
  return 0;
}

// A voting authority approves its own relay and offers its own descriptor
// (when one was built) to its directory, as an upload from "self" would be.
// 0, or -1 (logged) when the descriptor is refused for a reason other than
// being already known or out of date.
int offer_own_descriptor(const char *mydesc)
{
  // The fingerprint goes in before the descriptor is offered, and also when there is no descriptor
  // to offer.
  if (router_hooks()->dirserv_add_own_fingerprint(get_server_identity_key()) < 0) {
    log_err(LD_GENERAL, "Error adding own fingerprint to set of relays");
    return -1;
  }
  // Having no descriptor text is not an error: the fingerprint is registered and start-up goes on.
  if (!mydesc)
    return 0;
  // The text takes the same way through the parser as a foreign descriptor would, so an authority
  // whose own text does not parse stops at start-up.
  routerinfo_t *ri = router_parse_entry_from_string(mydesc, nullptr, 1, 0, nullptr, nullptr);
  if (!ri) {
    log_err(LD_GENERAL, "Generated a routerinfo we couldn't parse.");
    return -1;
  }
  // The hook may fill in a reason. It can stay null, which is why both messages below carry a
  // fallback text.
  const char *m = nullptr;
  const auto added =
      was_router_added_t(router_hooks()->dirserv_add_descriptor(ri, &m, "self"));
  if (WRA_WAS_ADDED(added))
    return 0;
  if (WRA_WAS_OUTDATED(added)) {
    log_info(LD_GENERAL,
             "Couldn't add own descriptor to directory after key init: %s This is usually not a "
             "problem.",
             m ? m : "<unknown error>");
    return 0;
  }
  log_err(LD_GENERAL, "Unable to add own descriptor to directory: %s",
          m ? m : "<unknown error>");
  return -1;
}

// Steps of init_keys for a directory authority: finding ourselves in the
// authority list, and our own certificate. 0 or -1.
int init_keys_authority(const or_options_t *options)
{
  if (router_hooks()->dirserv_load_fingerprint_file() < 0) {
    log_err(LD_GENERAL, "Error loading fingerprints");
    return -1;
  }
  // The role bits add up: an authority with both options set ends up with the bridge, v3,
  // extra-info and microdescriptor bits together, and one with neither keeps NO_DIRINFO.
  dirinfo_type_t type = NO_DIRINFO;
  if (options->BridgeAuthoritativeDir)
    type |= BRIDGE_DIRINFO;
  if (options->V3AuthoritativeDir)
    type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
  // Our digest is the lookup key in the authority list, so the identity key has to be installed by
  // now; init_keys calls this function as its last step.
  const char *digest = reinterpret_cast<const char *>(router_get_my_id_digest());
  dir_server_t *ds = router_get_trusteddirserver_by_digest(digest);
  // An authority missing from the list gets an entry made from its own nickname, ports and
  // digests. An entry that is already listed is kept and corrected below instead.
  if (!ds) {
    ds = trusted_dir_server_new(options->Nickname, nullptr,
                                uint16_t(router_get_advertised_dir_port(options, 0)),
                                uint16_t(router_get_advertised_or_port(options)), nullptr, digest,
                                have_v3_identity_digest ? v3_identity_digest : nullptr, type,
                                0.0);
    if (!ds) {
      log_err(LD_GENERAL, "We want to be a directory authority, but we couldn't add ourselves "
                          "to the authority list. Failing.");
      return -1;
    }
    dir_server_add(ds);
  }
  // A new entry was created with this very type, so a difference can only come from an entry that
  // was listed before. Our own options win over the list.
  if (ds->type != type) {
    log_warn(LD_DIR, "Configured authority type does not match authority type in DirAuthority "
                     "list.  Adjusting. (%d v %d)",
             int(type), int(ds->type));
    ds->type = type;
  }
  // This runs after the type has been adjusted, so a listed entry that has only just gained the v3
  // bit gets its digest checked too. Without a loaded certificate there is nothing to compare.
  if (have_v3_identity_digest && (ds->type & V3_DIRINFO) &&
      !zub_memeq(v3_identity_digest, ds->v3_identity_digest, DIGEST_LEN)) {
    log_warn(LD_DIR, "V3 identity key does not match identity declared in DirAuthority line.  "
                     "Adjusting.");
    memcpy(ds->v3_identity_digest, v3_identity_digest, DIGEST_LEN);
  }
  if (const authority_cert_t *cert = get_my_v3_authority_cert()) {
    log_info(LD_DIR, "adding my own v3 cert");
    // The body is copied by its stored length, and the string then supplies the terminating zero
    // that the loader's C-string argument needs.
    std::string text(cert->cache_info.signed_descriptor_body,
                     cert->cache_info.signed_descriptor_len);
    if (trusted_dirs_load_certs_from_string(text.c_str(), CERT_SOURCE_SELF, 0, nullptr) < 0) {
      log_warn(LD_DIR, "Unable to parse my own v3 cert! Failing.");
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Both the client and the relay path start here, because the crypto library has to be up before a
// key is generated or read. TLS is initialised only once that has succeeded.
int init_keys_common(void)
{
  const or_options_t *options = get_options();
  if (crypto_global_init(options->HardwareAccel, options->AccelName, options->AccelDir) < 0) {
    log_err(LD_BUG, "Unable to initialize OpenSSL. Exiting.");
    return -1;
  }
  zub_tls_init();
  return 0;
}

// The client identity key is made anew at each call and is not stored in a file. It must exist
// before the TLS context, which takes it as an argument.
int init_keys_client(void)
{
  if (init_keys_common() < 0 || set_fresh_client_identity_key() < 0)
    return -1;
  if (router_initialize_tls_context() < 0) {
    log_err(LD_GENERAL, "Error creating TLS context for Zub client.");
    return -1;
  }
  return 0;
}

// The caller owns the returned key; null means failure, logged at `severity`. An empty file is
// treated like a missing one: with `generate` set it is filled with a new key, without it the call
// fails.
crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity, int log_greeting)
{
  // Allocated before the file is examined, so that each failing path can leave through the one
  // label that frees it.
  crypto_pk_t *prkey = crypto_pk_new();
  switch (file_status(fname)) {
    case FN_DIR:
    case FN_ERROR:
      log_fn(severity, LD_FS, "Can't read key from \"%s\"", fname);
      goto error;
    case FN_NOENT:
    case FN_EMPTY:
      if (!generate) {
        log_fn(severity, LD_GENERAL, "No key found in \"%s\"", fname);
        goto error;
      }
      // Two processes writing new keys into one directory would leave each
      // with keys the other overwrote.
      if (!holds_or_takes_lock()) {
        log_fn(severity, LD_GENERAL,
                "Another Zub process has locked \"%s\". Not writing any new keys.", fname);
        goto error;
      }
      log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
      if (crypto_pk_generate_key(prkey)) {
        log_fn(severity, LD_GENERAL, "Error generating onion key");
        goto error;
      }
      if (!crypto_pk_is_valid_private_key(prkey)) {
        log_fn(severity, LD_GENERAL, "Generated key seems invalid");
        goto error;
      }
      log_info(LD_GENERAL, "Generated key seems valid");
      // init_keys asks for the greeting with both the identity key and the onion key. On a first
      // start the identity key triggers it, and the onion key then finds the flag set.
      if (log_greeting && !have_greeted) {
        have_greeted = true;
        log_notice(LD_GENERAL,
                   "You are running a new relay. Thanks for helping the Zub network! If you "
                   "wish to know what will happen in the upcoming weeks regarding its usage, "
                   "have a look at https://zub.example.org/docs/new-relay-lifecycle/");
      }
      // A key that could not be saved is not handed out. Otherwise the relay would run under a key
      // that is gone at the next start.
      if (crypto_pk_write_private_key_to_filename(prkey, fname)) {
        log_fn(severity, LD_FS, "Couldn't write generated key to \"%s\".", fname);
        goto error;
      }
      return prkey;
    case FN_FILE:
      if (crypto_pk_read_private_key_from_filename(prkey, fname)) {
        log_fn(severity, LD_GENERAL, "Error loading private key.");
        goto error;
      }
      return prkey;
  }
error:
  crypto_pk_free(prkey);
  return nullptr;
}

// Fills the caller's own storage and returns 0 or -1. Unlike the RSA loader, a missing or empty
// file with `generate` at 0 is a success here, so 0 alone does not prove that a key was found.
int init_curve25519_keypair_from_file(curve25519_keypair_t *keys_out, const char *fname,
                                      int generate, int severity, const char *tag)
{
  switch (file_status(fname)) {
    case FN_DIR:
    case FN_ERROR:
      log_fn(severity, LD_FS, "Can't read key from \"%s\"", fname);
      return -1;
    case FN_NOENT:
    case FN_EMPTY:
      if (!generate) {
        log_info(LD_GENERAL, "No key found in \"%s\"", fname);
        // An all-zero pair is the mark for "no key". init_keys tests the previous slot for just
        // that before it reads the old file.
        memset(keys_out, 0, sizeof(*keys_out));
        return 0;
      }
      if (!holds_or_takes_lock()) {
        log_fn(severity, LD_GENERAL,
                "Another Zub process has locked \"%s\". Not writing any new keys.", fname);
        return -1;
      }
      log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
      if (curve25519_keypair_generate(keys_out, 1) < 0)
        return -1;
      if (curve25519_keypair_write_to_file(keys_out, fname, tag) < 0) {
        log_fn(severity, LD_FS, "Couldn't write generated key to \"%s\".", fname);
        // The secret half must not linger in the caller's storage when the call reports failure,
        // so a pair that was generated but not saved is wiped.
        memwipe(keys_out, 0, sizeof(*keys_out));
        return -1;
      }
      return 0;
    case FN_FILE: {
      // Allocated by the reader and released on each path out of this case.
      char *tag_in = nullptr;
      if (curve25519_keypair_read_from_file(keys_out, &tag_in, fname) < 0) {
        log_fn(severity, LD_GENERAL, "Error loading private key.");
        zub_free(tag_in);
        return -1;
      }
      const bool tag_ok = tag_in && !strcmp(tag_in, tag);
      // The tag tells what the stored pair is meant for. A file holding a well-formed pair under
      // another tag, or without one, is refused and the pair wiped. The message needs tag_in, so
      // the free comes after it.
      if (!tag_ok) {
        log_fn(severity, LD_GENERAL, "Unexpected tag %s on private key.", escaped(tag_in));
        memwipe(keys_out, 0, sizeof(*keys_out));
      }
      zub_free(tag_in);
      return tag_ok ? 0 : -1;
    }
  }
  // Each case above returns, so only a status value outside the switch arrives here, and it counts
  // as a failure.
  return -1;
}

// `legacy` picks which pair of files is read. The two output slots change only after every check
// has passed, so a failed reload leaves the previous key and certificate in place.
int load_authority_keyset(int legacy, crypto_pk_t **key_out, authority_cert_t **cert_out)
{
  int r = -1;
  char *fname = keydir_file(legacy ? "legacy_signing_key" : "authority_signing_key");
  char *cert_text = nullptr;
  authority_cert_t *parsed = nullptr;
  crypto_pk_t *signing_key = init_key_from_file(fname, 0, LOG_ERR, 0);
  if (!signing_key) {
    log_warn(LD_DIRSERV, "No version 3 directory key found in %s", fname);
    goto done;
  }
  // The variable is reused for the second path. The cleanup at the end frees whichever path it
  // holds by then, and each message names the file it is about.
  zub_free(fname);
  fname = keydir_file(legacy ? "legacy_certificate" : "authority_certificate");
  cert_text = read_file_to_str(fname, 0, nullptr);
  if (!cert_text) {
    log_warn(LD_DIRSERV, "Signing key found, but no certificate found in %s", fname);
    goto done;
  }
  parsed = authority_cert_parse_from_string(cert_text, nullptr);
  if (!parsed) {
    log_warn(LD_DIRSERV, "Unable to parse certificate in %s", fname);
    goto done;
  }
  // The certificate vouches for one signing key. If the key on disk were another one, signatures
  // made with it could not be checked against this certificate.
  if (!crypto_pk_eq_keys(signing_key, parsed->signing_key)) {
    log_warn(LD_DIRSERV, "Stored signing key does not match signing key in certificate");
    goto done;
  }
  // From here on nothing can fail, so the old pair may go and the new one takes its place.
  crypto_pk_free(*key_out);
  authority_cert_free(*cert_out);
  *key_out = signing_key;
  *cert_out = parsed;
  // The slots own both objects now. Clearing the locals keeps the shared cleanup below from
  // freeing them.
  signing_key = nullptr;
  parsed = nullptr;
  r = 0;

done:
  zub_free(fname);
  zub_free(cert_text);
  crypto_pk_free(signing_key);
  authority_cert_free(parsed);
  return r;
}

// A configured lifetime is returned exactly as set, without rounding; zero means that one is drawn
// at random.
int router_choose_tls_lifetime(const or_options_t *options)
{
  if (options->SSLKeyLifetime)
    return options->SSLKeyLifetime;
  // Midnight, or a second before it, like most certificates: a link
  // certificate's lifetime should not tell one relay from another.
  int lifetime = crypto_rand_int_range(MIN_SSL_LIFETIME, MAX_SSL_LIFETIME);
  // A draw of 1000000 seconds has 49600 left over and becomes 950400, which is 11 days; the coin
  // toss below may make that 950399.
  lifetime -= lifetime % 86400;
  if (crypto_rand_int(2))
    --lifetime;
  return lifetime;
}

// A public relay passes the flag and its server key, a bridge its server key without the flag, and
// a client a null server key. Unless configured, the lifetime is drawn again on each call.
int router_initialize_tls_context(void)
{
  const or_options_t *options = get_options();
  unsigned flags = 0;
  if (public_server_mode(options))
    flags |= ZUB_TLS_CTX_PUBLIC_SERVER;
  return zub_tls_context_init(flags, get_tlsclient_identity_key(),
                              server_mode(options) ? get_server_identity_key() : nullptr,
                              unsigned(router_choose_tls_lifetime(options)));
}

// Returns 0 once the file holds the right line, whether it was written now or was there already,
// and -1 otherwise. init_keys treats a failure as fatal.
int router_write_fingerprint(int hashed)
{
  const or_options_t *options = get_options();
  char *keydir = options_get_datadir_fname(options, hashed ? "hashed-fingerprint" : "fingerprint");
  char fingerprint[FINGERPRINT_LEN + 1];
  int r = -1;
  log_info(LD_GENERAL, "Dumping %sfingerprint to \"%s\"...", hashed ? "hashed " : "", keydir);
  const int fp_result = hashed
                            ? crypto_pk_get_hashed_fingerprint(get_server_identity_key(), fingerprint)
                            : crypto_pk_get_fingerprint(get_server_identity_key(), fingerprint, 0);
  if (fp_result < 0) {
    log_err(LD_GENERAL, hashed ? "Error computing hashed fingerprint" : "Error computing fingerprint");
  } else {
    // The whole line is compared, so a changed nickname causes a rewrite just as a changed key
    // does.
    std::string line = std::string(options->Nickname) + " " + fingerprint + "\n";
    // A file that is missing or can't be read gives null, which counts as different and leads to a
    // write. The flag keeps the ordinary first start quiet.
    char *cp = read_file_to_str(keydir, RFTS_QUIET_MISSING, nullptr);
    const bool same = cp && line == cp;
    zub_free(cp);
    if (!same && write_str_to_file(keydir, line.c_str(), 0)) {
      log_err(LD_FS, "Error writing %sfingerprint line to file", hashed ? "hashed " : "");
    } else {
      log_notice(LD_GENERAL, "Your Zub %s identity key fingerprint is '%s %s'",
                 hashed ? "bridge's hashed" : "server's", options->Nickname, fingerprint);
      r = 0;
    }
  }
  zub_free(keydir);
  return r;
}

// Each step relies on earlier ones: identity keys before the Ed25519 keys and the TLS context, the
// context before the link certificate, all keys before the descriptor. Returns 0 or -1; a late
// failure does not undo the keys already installed.
int init_keys(void)
{
  const or_options_t *options = get_options();
  const time_t now = approx_time();

  if (!server_mode(options))
    return init_keys_client();
  if (init_keys_common() < 0)
    return -1;
  if (router_hooks()->create_keys_directory(options) < 0)
    return -1;

  // Cleared first, so that a repeated call after the options have changed does not go on using the
  // digest of an earlier certificate.
  have_v3_identity_digest = false;
  if (authdir_mode_v3(options)) {
    // The legacy set is read only when the option asks for it and the main set has loaded. Either
    // failure ends start-up.
    if (load_authority_keyset(0, router_authority_key_slot(0), router_authority_cert_slot(0)) < 0 ||
        (options->V3AuthUseLegacyKey &&
         load_authority_keyset(1, router_authority_key_slot(1), router_authority_cert_slot(1)) <
             0)) {
      log_err(LD_GENERAL, "We're configured as a V3 authority, but we were unable to load our "
                          "v3 authority keys and certificate! Use zub-gencert to generate them. "
                          "Dying.");
      return -1;
    }
    if (const authority_cert_t *cert = get_my_v3_authority_cert()) {
      if (crypto_pk_get_digest(cert->identity_key, v3_identity_digest) < 0) {
        log_err(LD_BUG, "Couldn't compute my v3 authority identity key digest.");
        return -1;
      }
      have_v3_identity_digest = true;
    }
  }

  // Despite its name this variable holds the full path of one key file at a time, and it is reused
  // for each key below.
  char *keydir = keydir_file("secret_id_key");
  log_info(LD_GENERAL, "Reading/making identity key \"%s\"...", keydir);
  crypto_pk_t *prkey = init_key_from_file(keydir, 1, LOG_ERR, 1);
  zub_free(keydir);
  if (!prkey)
    return -1;
  // A public relay uses the same identity on its client side. It installs a duplicate there, so
  // that each slot holds an object of its own.
  set_server_identity_key(prkey);

  // A bridge's client side must not be linkable to its identity.
  if (public_server_mode(options))
    set_client_identity_key(crypto_pk_dup_key(prkey));
  else if (set_fresh_client_identity_key() < 0)
    return -1;

  // Negative is a failure. A positive value is passed on further down as a flag to
  // generate_ed_link_cert.
  const int new_signing_key = load_ed_keys(options, now);
  if (new_signing_key < 0)
    return -1;

  keydir = keydir_file("secret_onion_key");
  log_info(LD_GENERAL, "Reading/making onion key \"%s\"...", keydir);
  prkey = init_key_from_file(keydir, 1, LOG_ERR, 1);
  zub_free(keydir);
  if (!prkey)
    return -1;
  // When the file holds the key already in use, the call frees the new object and returns 0, so a
  // repeated initialisation does not mark the descriptor dirty. prkey must not be used after this.
  if (router_replace_onion_key(prkey))
    mark_my_descriptor_dirty("set onion key");

  router_hooks_t *hooks = router_hooks();
  // Commands that don't run the relay, or a state file not yet loaded, leave the rotation time
  // alone.
  if (options->command == CMD_RUN_ZUB && hooks->or_state_loaded()) {
    or_state_t *state = hooks->get_or_state();
    // A stored 0 fails the first test and a stored now + 500 the second; both are replaced by the
    // present time.
    if (state->LastRotatedOnionKey > 100 && state->LastRotatedOnionKey < now) {
      router_set_onion_key_set_at(state->LastRotatedOnionKey);
    } else {
      // Unknown, or in the future after a clock jump: a full lifetime from now.
      state->LastRotatedOnionKey = now;
      router_set_onion_key_set_at(now);
      // With AvoidDiskWrites the save may wait up to an hour; otherwise 0 asks for no delay.
      hooks->or_state_mark_dirty(state, options->AvoidDiskWrites ? now + 3600 : 0);
    }
  }

  keydir = options_get_dir_fname2_suffix(options, DIRROOT_KEYDIR, "secret_onion_key", nullptr,
                                         ".old");
  // The previous key is read only when none is in memory and is not generated. A relay without one
  // is normal, so a failed load does not stop start-up.
  if (!router_have_last_onion_key() && file_status(keydir) == FN_FILE) {
    if (crypto_pk_t *old = init_key_from_file(keydir, 0, LOG_ERR, 0))
      router_set_last_onion_key(old);
  }
  zub_free(keydir);

  keydir = keydir_file("secret_onion_key_ntor");
  // The pair is written straight into the current slot. A new relay gets it generated here, and a
  // failure is fatal, unlike with the old pair below.
  const int ntor_rv = init_curve25519_keypair_from_file(router_curve25519_onion_key_mutable(0),
                                                        keydir, 1, LOG_ERR, "onion");
  zub_free(keydir);
  if (ntor_rv < 0)
    return -1;

  keydir = options_get_dir_fname2_suffix(options, DIRROOT_KEYDIR, "secret_onion_key_ntor",
                                         nullptr, ".old");
  curve25519_keypair_t *last_ntor = router_curve25519_onion_key_mutable(1);
  // A slot that is not all zero already holds a previous pair, which the file must not overwrite.
  // The result is ignored because the relay can do without this pair.
  if (safe_mem_is_zero(last_ntor, sizeof(*last_ntor)) && file_status(keydir) == FN_FILE)
    (void)init_curve25519_keypair_from_file(last_ntor, keydir, 0, LOG_ERR, "onion");
  zub_free(keydir);

  if (router_initialize_tls_context() < 0) {
    log_err(LD_GENERAL, "Error initializing TLS context");
    return -1;
  }
  if (generate_ed_link_cert(options, now, new_signing_key > 0) < 0) {
    log_err(LD_GENERAL, "Couldn't make link cert");
    return -1;
  }

  // Builds our descriptor text when it can be built.
  const char *mydesc = router_get_my_descriptor();

  if (authdir_mode_v3(options) && offer_own_descriptor(mydesc) < 0)
    return -1;

  if (router_write_fingerprint(0)) {
    log_err(LD_FS, "Error writing fingerprint to file");
    return -1;
  }
  // Clients returned at the top, so a server that is not public is a bridge here. It gets the
  // hashed fingerprint in a second file besides the plain one.
  if (!public_server_mode(options) && router_write_fingerprint(1)) {
    log_err(LD_FS, "Error writing hashed fingerprint to file");
    return -1;
  }

  // This test is wider than the v3 one used above: an authority of another kind, such as a bridge
  // authority, goes through the last step too.
  if (!authdir_mode(options))
    return 0;
  return init_keys_authority(options);
}

// `badness` is the least number of seconds between two warnings, and it shrinks as expiry nears.
// With 3 days left it is 86400, one warning a day; with 10 days left it is five days.
void v3_authority_check_key_expiry(void)
{
  const authority_cert_t *cert = get_my_v3_authority_cert();
  if (!authdir_mode_v3(get_options()) || !cert)
    return;
  const time_t now = approx_time();
  const time_t time_left = cert->expires - now;
  time_t badness;
  if (time_left <= 0)
    badness = 3600;
  else if (time_left <= 86400)
    badness = 3600;
  else if (time_left <= 7 * 86400)
    badness = 86400;
  else if (time_left <= 30 * 86400)
    badness = 5 * 86400;
  else
    return;
  // The time of the last warning starts at 0, so the first check inside the 30 days warns at once.
  if (last_warned_v3_cert + badness > now)
    return;
  if (time_left <= 0) {
    log_err(LD_DIR, "Your v3 authority certificate has expired. Generate a new one NOW.");
  } else if (time_left <= 86400) {
    log_warn(LD_DIR, "Your v3 authority certificate expires in %d hours; Generate a new one NOW.",
             int(time_left / 3600));
  } else {
    // The division rounds down: 200000 seconds left are reported as 2 days.
    log_warn(LD_DIR, "Your v3 authority certificate expires in %d days; Generate a new one soon.",
             int(time_left / 86400));
  }
  last_warned_v3_cert = now;
}

// Only the state kept in this module is reset. The keys and certificates that init_keys installed
// live in slots elsewhere and stay as they are.
void router_init_free_all(void)
{
  have_greeted = false;
  last_warned_v3_cert = 0;
  have_v3_identity_digest = false;
  memset(v3_identity_digest, 0, sizeof(v3_identity_digest));
}
