#include "feature/relay/routerkeys.h"

#include <cstdio>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"

namespace {

// Only the public half: the secret half is wiped once it has signed.
ed25519_keypair_t *master_identity_key = nullptr;
ed25519_keypair_t *master_signing_key = nullptr;
zub_cert_t *signing_key_cert = nullptr;
ed25519_keypair_t *current_auth_key = nullptr;
zub_cert_t *auth_key_cert = nullptr;
zub_cert_t *link_cert_cert = nullptr;
uint8_t *rsa_ed_crosscert = nullptr;
size_t rsa_ed_crosscert_len = 0;
time_t rsa_ed_crosscert_expiration = 0;

// Renewed this long before it expires, and valid this long.
constexpr time_t RSA_CROSSCERT_RENEW = 30 * 86400;
constexpr time_t RSA_CROSSCERT_LIFETIME = 180 * 86400;

void replace_key(ed25519_keypair_t *&slot, ed25519_keypair_t *key)
{
  if (slot != key)
    ed25519_keypair_free(slot);
  slot = key;
}

void replace_cert(zub_cert_t *&slot, zub_cert_t *cert)
{
  if (slot != cert)
    zub_cert_free(slot);
  slot = cert;
}

bool expires_soon(const zub_cert_t *cert, time_t now, time_t interval)
{
  return !cert || cert->valid_until < now + interval;
}

void explain_new_signing_key(const char *why, bool may_create)
{
  log_notice(LD_OR,
             "It looks like I need to generate and sign a new medium-term signing key, because "
             "%s. To do that, I need to load%s the permanent master identity key. If the master "
             "identity key was not moved or encrypted with a passphrase, this will be done "
             "automatically and no further action is required. Otherwise, provide the necessary "
             "data using 'zub --keygen' to do it manually.",
             why, may_create ? " (or create)" : "");
}

// The SHA-256 digest of our TLS link certificate, or null without one.
const char *my_link_cert_digest(void)
{
  const zub_x509_cert_t *link = nullptr, *id = nullptr;
  if (zub_tls_get_my_certs(1, &link, &id) < 0 || !link)
    return nullptr;
  return zub_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256];
}

}  // namespace

int load_ed_keys(const or_options_t *options, time_t now)
{
  ed25519_keypair_t *id = nullptr, *sign = nullptr, *auth = nullptr;
  const ed25519_keypair_t *use_signing = nullptr;
  const zub_cert_t *check_signing_cert = nullptr;
  zub_cert_t *sign_cert = nullptr, *auth_cert = nullptr;
  uint8_t *rsa_cc = nullptr;
  ssize_t rsa_cc_len = 0;
  time_t rsa_cc_expiration = 0;
  int result = 0;
  char *fname = nullptr;

  zub_expect(now >= 2 * 365 * 86400);

  const bool keygen = options->command == CMD_KEYGEN;
  const bool offline = options->OfflineMasterKey && !keygen;

  // The expiry of a signing certificate on disk is judged below, where an
  // expired one asks for a new key rather than counting as no key at all.
  fname = options_get_keydir_fname(options, "ed25519_signing");
  sign = ed_key_init_from_file(fname, INIT_ED_KEY_NEEDCERT | INIT_ED_KEY_CERT_WITH_SIGNER, LOG_INFO,
                               nullptr, 0, 0, CERT_TYPE_ID_SIGNING, &sign_cert, nullptr);
  zub_free(fname);
  if (sign) {
    if (!master_signing_key || !zub_memeq(sign, master_signing_key, sizeof(*sign)))
      result = 1;
    use_signing = sign;
    check_signing_cert = sign_cert;
  } else if (master_signing_key) {
    use_signing = master_signing_key;
    check_signing_cert = signing_key_cert;
  }

  bool need_new_signing_key = false, want_new_signing_key = false;
  if (!use_signing) {
    need_new_signing_key = want_new_signing_key = true;
    explain_new_signing_key("I don't have one", !offline);
  } else if (!check_signing_cert || check_signing_cert->valid_until < now) {
    need_new_signing_key = want_new_signing_key = true;
    explain_new_signing_key("the one I have is expired", false);
  } else if (keygen && !options->change_key_passphrase) {
    need_new_signing_key = want_new_signing_key = true;
    explain_new_signing_key("you asked me to make one with --keygen", false);
  } else if (check_signing_cert->valid_until < now + options->TestingSigningKeySlop) {
    want_new_signing_key = true;
    if (offline)
      log_notice(LD_OR,
                 "It looks like I should try to generate and sign a new medium-term signing key, "
                 "because the one I have is going to expire soon. But OfflineMasterKey is set, so "
                 "I won't try to load a permanent master identity key. You will need to use 'zub "
                 "--keygen' to make a new signing key and certificate.");
    else
      log_notice(LD_OR,
                 "It looks like I should try to generate and sign a new medium-term signing key, "
                 "because the one I have is going to expire soon. To do that, I'm going to have to "
                 "try to load the permanent master identity key. If the master identity key was "
                 "not moved or encrypted with a passphrase, this will be done automatically and no "
                 "further action is required. Otherwise, provide the necessary data using 'zub "
                 "--keygen' to do it manually.");
  }

  {
    uint32_t flags =
        INIT_ED_KEY_SEPARATE_PUBLIC | INIT_ED_KEY_STRONG_RANDOM | INIT_ED_KEY_NO_REPAIR;
    if (!use_signing && !offline)
      flags |= INIT_ED_KEY_MAY_CREATE;
    if (!need_new_signing_key)
      flags |= INIT_ED_KEY_PUBLIC_ONLY_OK;
    if (!want_new_signing_key || offline)
      flags |= INIT_ED_KEY_SKIP_SECRET_IF_PUBLIC;
    if (offline)
      flags |= INIT_ED_KEY_SECRET_OFFLINE;
    if (keygen)
      flags |= INIT_ED_KEY_USE_ENCRYPTED;
    if (router_hooks()->create_keys_directory(options) < 0)
      goto err;
    if (options->master_key_fname) {
      fname = zub_strdup(options->master_key_fname);
      flags |= INIT_ED_KEY_FNAME_IS_FILE;
    } else {
      fname = options_get_keydir_fname(options, "ed25519_master_id");
    }
    id = ed_key_init_from_file(fname, flags, LOG_WARN, nullptr, 0, 0, 0, nullptr, options);
    zub_free(fname);
  }

  if (!id) {
    if (need_new_signing_key) {
      log_warn(LD_OR, offline ? "Can't load master identity key; OfflineMasterKey is set."
                              : "Missing identity key");
      goto err;
    }
    if (!check_signing_cert->signing_key_included) {
      log_warn(LD_OR, "Loaded a signing cert with no key included!");
      goto err;
    }
    log_warn(LD_OR, "Master public key was absent; inferring from public key in signing "
                    "certificate and saving to disk.");
    id = zub_new_zero<ed25519_keypair_t>();
    id->pubkey = check_signing_cert->signing_key;
    fname = options_get_keydir_fname(options, "ed25519_master_id_public_key");
    const int w = ed25519_pubkey_write_to_file(&id->pubkey, fname, "type0");
    zub_free(fname);
    if (w < 0) {
      log_warn(LD_OR, "Error while attempting to write master public key to disk");
      goto err;
    }
  }

  if (master_identity_key && !ed25519_pubkey_eq(&id->pubkey, &master_identity_key->pubkey)) {
    log_warn(LD_OR, "Identity key on disk does not match key we loaded earlier!");
    goto err;
  }
  if (safe_mem_is_zero(id->seckey.seckey, sizeof(id->seckey)) && need_new_signing_key) {
    log_warn(LD_OR, "Can't load master key make a new signing key.");
    goto err;
  }
  if (sign_cert) {
    if (!sign_cert->signing_key_included) {
      log_warn(LD_OR, "Loaded a signing cert with no key included!");
      goto err;
    }
    if (!ed25519_pubkey_eq(&sign_cert->signing_key, &id->pubkey)) {
      log_warn(LD_OR, "The signing cert we have was not signed with the master key we loaded!");
      goto err;
    }
    // The signature alone: its expiry was judged above.
    if (zub_cert_checksig(sign_cert, &id->pubkey, 0) < 0) {
      log_warn(LD_OR, "The signing cert we loaded was not signed correctly: %s!",
               zub_cert_describe_signature_status(sign_cert));
      goto err;
    }
  }

  if (want_new_signing_key && !safe_mem_is_zero(id->seckey.seckey, sizeof(id->seckey))) {
    ed25519_keypair_free(sign);
    zub_cert_free(sign_cert);
    fname = options_get_keydir_fname(options, "ed25519_signing");
    sign = ed_key_init_from_file(fname,
                                 INIT_ED_KEY_MAY_CREATE | INIT_ED_KEY_ALWAYS_NEW |
                                     INIT_ED_KEY_NEEDCERT | INIT_ED_KEY_STRONG_RANDOM |
                                     INIT_ED_KEY_CERT_WITH_SIGNER,
                                 LOG_WARN, id, now, options->SigningKeyLifetime,
                                 CERT_TYPE_ID_SIGNING, &sign_cert, nullptr);
    zub_free(fname);
    if (!sign) {
      log_warn(LD_OR, "Missing signing key");
      goto err;
    }
    use_signing = sign;
    result = 1;
  } else if (want_new_signing_key) {
    static ratelim_t missing_master = RATELIM_INIT(3600);
    log_fn_ratelim(&missing_master, LOG_WARN, LD_OR,
                   "Signing key will expire soon, but I can't load the master key to sign a new "
                   "one!");
  }

  memwipe(&id->seckey, 0, sizeof(id->seckey));

  if (!keygen) {
    if (server_mode(options) &&
        (!rsa_ed_crosscert || rsa_ed_crosscert_expiration < now + RSA_CROSSCERT_RENEW)) {
      rsa_cc_expiration = now + RSA_CROSSCERT_LIFETIME;
      rsa_cc_len = zub_make_rsa_ed25519_crosscert(&id->pubkey, get_server_identity_key(),
                                                  rsa_cc_expiration, &rsa_cc);
      if (zub_bug_if(rsa_cc_len < 0))
        goto err;
    }
    if (!current_auth_key || result == 1 || !auth_key_cert ||
        auth_key_cert->valid_until < now + options->TestingAuthKeySlop) {
      auth = ed_key_new(use_signing, INIT_ED_KEY_NEEDCERT, now, options->TestingAuthKeyLifetime,
                        CERT_TYPE_SIGNING_AUTH, &auth_cert);
      if (!auth) {
        log_warn(LD_OR, "Can't create auth key");
        goto err;
      }
    }
  }

  // Everything is in hand: only now do the held keys change.
  if (!master_identity_key)
    master_identity_key = id;
  else
    ed25519_keypair_free(id);
  if (sign) {
    replace_key(master_signing_key, sign);
    replace_cert(signing_key_cert, sign_cert);
  }
  if (auth) {
    replace_key(current_auth_key, auth);
    replace_cert(auth_key_cert, auth_cert);
  }
  if (rsa_cc) {
    zub_free(rsa_ed_crosscert);
    rsa_ed_crosscert = rsa_cc;
    rsa_ed_crosscert_len = size_t(rsa_cc_len);
    rsa_ed_crosscert_expiration = rsa_cc_expiration;
  }
  return result;

err:
  ed25519_keypair_free(id);
  ed25519_keypair_free(sign);
  ed25519_keypair_free(auth);
  zub_cert_free(sign_cert);
  zub_cert_free(auth_cert);
  zub_free(rsa_cc);
  return -1;
}

int generate_ed_link_cert(const or_options_t *options, time_t now, int force)
{
  const char *digest = my_link_cert_digest();
  if (!digest) {
    if (server_mode(options)) {
      log_warn(LD_OR, "Can't get my x509 link cert.");
      return -1;
    }
    return 0;
  }
  if (!force && link_cert_cert && link_cert_cert->valid_until >= now + options->TestingLinkKeySlop &&
      zub_memeq(digest, link_cert_cert->signed_key.pubkey, DIGEST256_LEN))
    return 0;
  if (zub_bug_if(!master_signing_key))
    return -1;
  ed25519_public_key_t digest_as_key;
  memcpy(digest_as_key.pubkey, digest, DIGEST256_LEN);
  // A failure keeps the certificate we have, which still serves until it
  // expires.
  if (zub_cert_t *cert = zub_cert_create(master_signing_key, CERT_TYPE_SIGNING_LINK,
                                         &digest_as_key, now, options->TestingLinkCertLifetime, 0))
    replace_cert(link_cert_cert, cert);
  return 0;
}

int should_make_new_ed_keys(const or_options_t *options, time_t now)
{
  if (!master_identity_key || !master_signing_key || !current_auth_key || !link_cert_cert ||
      expires_soon(signing_key_cert, now, options->TestingSigningKeySlop) ||
      expires_soon(auth_key_cert, now, options->TestingAuthKeySlop) ||
      expires_soon(link_cert_cert, now, options->TestingLinkKeySlop))
    return 1;
  const char *digest = my_link_cert_digest();
  if (!digest)
    return 1;
  return !zub_memeq(digest, link_cert_cert->signed_key.pubkey, DIGEST256_LEN);
}

int log_cert_expiration(void)
{
  const or_options_t *options = get_options();
  const char *arg = options->command_arg;
  if (!arg || strcmp(arg, "sign")) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  // The certificates belong to a relay's identity, which a client has not.
  if (!server_identity_key_is_set()) {
    log_err(LD_GENERAL, "Clients don't have long-term identity keys. Exiting.");
    return 1;
  }
  bool failed = false;
  if (!signing_key_cert)
    failed = load_ed_keys(options, time(nullptr)) < 0;
  char *fn = options_get_keydir_fname(options, "ed25519_signing_cert");
  if (!signing_key_cert) {
    log_warn(LD_OR, "Could not load signing key certificate from %s, so we couldn't learn "
                    "anything about certificate expiration.",
             fn);
  } else {
    char expiration[ISO_TIME_LEN + 1];
    format_local_iso_time(expiration, signing_key_cert->valid_until);
    log_notice(LD_OR, "The %s certificate stored in %s is valid until %s.", "signing", fn,
               expiration);
    fprintf(stderr, "%s-cert-expiry: %s\n", "signing", expiration);
  }
  zub_free(fn);
  return failed ? 1 : 0;
}

const ed25519_public_key_t *get_master_identity_key(void)
{
  return master_identity_key ? &master_identity_key->pubkey : nullptr;
}

const ed25519_keypair_t *get_master_signing_keypair(void)
{
  return master_signing_key;
}

const zub_cert_t *get_master_signing_key_cert(void)
{
  return signing_key_cert;
}

const ed25519_keypair_t *get_current_auth_keypair(void)
{
  return current_auth_key;
}

const zub_cert_t *get_current_link_cert_cert(void)
{
  return link_cert_cert;
}

const zub_cert_t *get_current_auth_key_cert(void)
{
  return auth_key_cert;
}

void get_master_rsa_crosscert(const uint8_t **cert_out, size_t *size_out)
{
  *cert_out = rsa_ed_crosscert;
  *size_out = rsa_ed_crosscert ? rsa_ed_crosscert_len : 0;
}

void routerkeys_free_all(void)
{
  ed25519_keypair_free(master_identity_key);
  ed25519_keypair_free(master_signing_key);
  ed25519_keypair_free(current_auth_key);
  zub_cert_free(signing_key_cert);
  zub_cert_free(link_cert_cert);
  zub_cert_free(auth_key_cert);
  zub_free(rsa_ed_crosscert);
  rsa_ed_crosscert_len = 0;
  rsa_ed_crosscert_expiration = 0;
}
