#pragma once
// The relay's Ed25519 keys: the permanent master identity key (whose secret
// half is only loaded to sign a new signing key), the medium-term signing
// key with its certificate, the link authentication key, the certificate
// that binds the signing key to our TLS link certificate, the
// RSA-to-Ed25519 cross-certificate, the onion-key cross-certificates of the
// descriptor, and the passphrases of the key commands. Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct crypto_pk_t;
struct curve25519_keypair_t;
struct ed25519_keypair_t;
struct ed25519_public_key_t;
struct ed25519_secret_key_t;
struct or_options_t;
struct zub_cert_t;

// Flags of ed_key_init_from_file and ed_key_new.
#define INIT_ED_KEY_MAY_CREATE (1u << 0)
#define INIT_ED_KEY_ALWAYS_NEW (1u << 1)
#define INIT_ED_KEY_SEPARATE_PUBLIC (1u << 2)
#define INIT_ED_KEY_PUBLIC_ONLY_OK (1u << 3)
#define INIT_ED_KEY_NEEDCERT (1u << 4)
#define INIT_ED_KEY_STRONG_RANDOM (1u << 5)
#define INIT_ED_KEY_CERT_WITH_SIGNER (1u << 6)
#define INIT_ED_KEY_SKIP_SECRET_IF_PUBLIC (1u << 7)
#define INIT_ED_KEY_USE_ENCRYPTED (1u << 8)
#define INIT_ED_KEY_NO_REPAIR (1u << 9)
#define INIT_ED_KEY_HINT_KEYGEN (1u << 10)
#define INIT_ED_KEY_SECRET_OFFLINE (1u << 11)
#define INIT_ED_KEY_FNAME_IS_FILE (1u << 12)

// The key pair whose files start with `fname`, loaded, repaired or created
// as `flags` allow, or null after logging at `severity`. With
// INIT_ED_KEY_NEEDCERT, *cert_out receives its certificate of `cert_type`
// (checked against, or made with, `signing_key`). `options` (may be null)
// lets a loaded secret be sealed again under a new passphrase. The caller
// owns the results.
[[nodiscard]] ed25519_keypair_t *ed_key_init_from_file(const char *fname, uint32_t flags,
                                                       int severity,
                                                       const ed25519_keypair_t *signing_key,
                                                       time_t now, time_t lifetime,
                                                       uint8_t cert_type, zub_cert_t **cert_out,
                                                       const or_options_t *options);
// A fresh key pair and, with INIT_ED_KEY_NEEDCERT, its certificate signed by
// `signing_key` in *cert_out. Null on failure. The caller owns the results.
[[nodiscard]] ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key, uint32_t flags,
                                            time_t now, time_t lifetime, uint8_t cert_type,
                                            zub_cert_t **cert_out);

// Loads, renews or creates the master, signing and authentication keys and
// the RSA cross-certificate. -1 on failure (the keys held stay), 1 when a
// new signing key was made or loaded, else 0.
int load_ed_keys(const or_options_t *options, time_t now);
// Makes the certificate of our TLS link certificate when it is missing,
// stale or `force` is set. 0 or -1.
int generate_ed_link_cert(const or_options_t *options, time_t now, int force);
// 1 when some key or certificate above is missing or due for renewal.
int should_make_new_ed_keys(const or_options_t *options, time_t now);
// Reports when the signing-key certificate expires, for the "sign" argument
// of the command: 0, -1 for another argument, 1 when the keys failed to load.
int log_cert_expiration(void);

// The type 10 certificate of `master_id_key` signed by the Ed25519 form of
// the ntor onion key, whose sign bit goes to *sign_out. The caller owns it;
// null on failure.
[[nodiscard]] zub_cert_t *make_ntor_onion_key_crosscert(const curve25519_keypair_t *onion_key,
                                                        const ed25519_public_key_t *master_id_key,
                                                        time_t now, time_t lifetime,
                                                        int *sign_out);
// The TAP onion key's signature over the RSA identity digest followed by the
// master key; its length in *len_out. The caller frees it; null on failure.
[[nodiscard]] uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                                    const ed25519_public_key_t *master_id_key,
                                                    const crypto_pk_t *rsa_id_key, int *len_out);
// Whether `crosscert`, the onion key's PKCS#1 signature, carries exactly the
// 20-byte RSA identity digest followed by the Ed25519 master key. 0 or -1.
int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest);

// Opens the sealed secret key in `fname` with a passphrase: 1 with the key
// in *out, 0 when the file cannot be read, -1 on error (a wrong passphrase
// included, once asking again cannot help).
int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname);
// Seals `key` into `fname` under a new passphrase: 1 written, 0 when no
// passphrase was chosen (nothing written), -1 on error.
int write_encrypted_secret_key(const ed25519_secret_key_t *key, const char *fname);

// The keys and certificates held; null when absent. Not owned by the caller.
const ed25519_public_key_t *get_master_identity_key(void);
const ed25519_keypair_t *get_master_signing_keypair(void);
const zub_cert_t *get_master_signing_key_cert(void);
const ed25519_keypair_t *get_current_auth_keypair(void);
const zub_cert_t *get_current_link_cert_cert(void);
const zub_cert_t *get_current_auth_key_cert(void);
// The RSA-to-Ed25519 cross-certificate and its length, or null and 0.
void get_master_rsa_crosscert(const uint8_t **cert_out, size_t *size_out);

// Frees every key and certificate held here.
void routerkeys_free_all(void);
