#pragma once
// Current-generation onion-service descriptors: the record and its three
// layers (the outer one directories read, the middle one anyone who knows
// the address can open, with the client-authorization entries, and the
// inner one with the introduction points), the layer encryption, the
// encoder and the decoders.

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct crypto_pk_t;
struct extend_info_t;
struct link_specifier_st;
typedef struct link_specifier_st link_specifier_t;
struct smartlist_t;
struct zub_cert_t;

// The only version encoded and decoded.
#define HS_DESC_SUPPORTED_FORMAT_VERSION_MAX 3
// Longest lifetime a descriptor may claim, in seconds.
#define HS_DESC_MAX_LIFETIME (12 * 60 * 60)
#define HS_DESC_DESCRIPTOR_COOKIE_LEN 16
#define HS_DESC_ENCRYPTED_SALT_LEN 16
#define HS_DESC_ENCRYPTED_KEY_LEN CIPHER256_KEY_LEN
#define HS_DESC_ENCRYPTED_MAC_KEY_LEN 32
#define HS_DESC_ENCRYPTED_MAC_LEN DIGEST256_LEN
// A blob holds at least its salt and MAC; one of this length or less holds
// no ciphertext.
#define HS_DESC_ENCRYPTED_MIN_LEN (HS_DESC_ENCRYPTED_SALT_LEN + HS_DESC_ENCRYPTED_MAC_LEN)
// The middle layer's plaintext is NUL-padded to a multiple of this.
#define HS_DESC_SUPERENC_PLAINTEXT_PAD_MULTIPLE 10000
#define HS_DESC_CLIENT_ID_LEN 8
#define HS_DESC_COOKIE_KEY_LEN 32
#define HS_DESC_ENCRYPTED_COOKIE_LEN HS_DESC_DESCRIPTOR_COOKIE_LEN
// The service lists authorization entries in multiples of this.
#define HS_DESC_AUTH_CLIENT_MULTIPLE 16
// Most introduction points a descriptor may carry.
#define HS_CONFIG_V3_MAX_INTRO_POINTS 20
// Longest base64 text of a legacy cross-certificate, newlines included.
#define HS_DESC_LEGACY_CROSSCERT_MAX_B64 255

// Link specifier types.
enum : uint8_t {
  HS_DESC_LSPEC_IPV4 = 0,
  HS_DESC_LSPEC_IPV6 = 1,
  HS_DESC_LSPEC_LEGACY_ID = 2,
  HS_DESC_LSPEC_ED25519_ID = 3,
};

// How a client reaches an introduction point: one of an address, a legacy
// RSA identity digest or an Ed25519 identity.
struct hs_desc_link_specifier_t {
  uint8_t type;
  union {
    zub_addr_port_t ap;
    uint8_t legacy_id[DIGEST_LEN];
    uint8_t ed25519_id[ED25519_PUBKEY_LEN];
  } u;
};

struct hs_desc_intro_point_t {
  smartlist_t *link_specifiers;  // of hs_desc_link_specifier_t, owned
  curve25519_public_key_t onion_key;
  // Certifies the point's authentication key (type 9), signed by the
  // descriptor signing key.
  zub_cert_t *auth_key_cert;
  curve25519_public_key_t enc_key;
  // Cross-certifies the encryption key (type 11), signed by the descriptor
  // signing key.
  zub_cert_t *enc_key_cert;
  // A previous-generation introduction point's RSA key and its
  // RSA-to-Ed25519 cross-certificate.
  struct {
    crypto_pk_t *key;
    struct {
      uint8_t *encoded;
      size_t len;
    } cert;
  } legacy;
  unsigned int cross_certified : 1;  // set once decoding checked the certificates
};

struct hs_desc_authorized_client_t {
  uint8_t client_id[HS_DESC_CLIENT_ID_LEN];
  uint8_t iv[CIPHER_IV_LEN];
  uint8_t encrypted_cookie[HS_DESC_ENCRYPTED_COOKIE_LEN];
};

struct hs_desc_plaintext_data_t {
  uint32_t version;
  uint32_t lifetime_sec;
  zub_cert_t *signing_key_cert;  // type 8, owned
  ed25519_public_key_t signing_pubkey;
  ed25519_public_key_t blinded_pubkey;
  uint64_t revision_counter;
  // The middle layer as decoding found it, owned.
  uint8_t *superencrypted_blob;
  size_t superencrypted_blob_size;
};

struct hs_desc_superencrypted_data_t {
  curve25519_public_key_t auth_ephemeral_pubkey;
  smartlist_t *clients;  // of hs_desc_authorized_client_t, owned
  // The inner layer as decoding found it, owned.
  uint8_t *encrypted_blob;
  size_t encrypted_blob_size;
};

struct hs_desc_encrypted_data_t {
  unsigned int create2_ntor : 1;
  smartlist_t *intro_auth_types;  // of strings, owned
  unsigned int single_onion_service : 1;
  smartlist_t *intro_points;  // of hs_desc_intro_point_t, owned
};

// One owner; every layer key is derived from the subcredential.
struct hs_descriptor_t {
  hs_desc_plaintext_data_t plaintext_data;
  hs_desc_superencrypted_data_t superencrypted_data;
  hs_desc_encrypted_data_t encrypted_data;
  uint8_t subcredential[DIGEST256_LEN];
};

// ---- Records ----

// Each _free_ accepts null; the macros clear the caller's pointer. The
// _free_contents forms free what the record owns and wipe the record.
void hs_descriptor_free_(hs_descriptor_t *desc);
#define hs_descriptor_free(d) FREE_AND_NULL(hs_descriptor_free_, (d))
void hs_desc_plaintext_data_free_(hs_desc_plaintext_data_t *desc);
#define hs_desc_plaintext_data_free(d) FREE_AND_NULL(hs_desc_plaintext_data_free_, (d))
void hs_desc_superencrypted_data_free_(hs_desc_superencrypted_data_t *desc);
#define hs_desc_superencrypted_data_free(d) FREE_AND_NULL(hs_desc_superencrypted_data_free_, (d))
void hs_desc_encrypted_data_free_(hs_desc_encrypted_data_t *desc);
#define hs_desc_encrypted_data_free(d) FREE_AND_NULL(hs_desc_encrypted_data_free_, (d))
void hs_desc_plaintext_data_free_contents(hs_desc_plaintext_data_t *desc);
void hs_desc_superencrypted_data_free_contents(hs_desc_superencrypted_data_t *desc);
void hs_desc_encrypted_data_free_contents(hs_desc_encrypted_data_t *desc);

// A zeroed point with an empty link-specifier list; the caller owns it.
[[nodiscard]] hs_desc_intro_point_t *hs_desc_intro_point_new(void);
void hs_desc_intro_point_free_(hs_desc_intro_point_t *ip);
#define hs_desc_intro_point_free(ip) FREE_AND_NULL(hs_desc_intro_point_free_, (ip))
// Frees every introduction point and empties the list.
void hs_descriptor_clear_intro_points(hs_descriptor_t *desc);

// The specifier of `type` for the hop `info` names, or null when the hop
// has none of that kind; the caller owns it.
[[nodiscard]] hs_desc_link_specifier_t *hs_desc_link_specifier_new(const extend_info_t *info,
                                                                   uint8_t type);
void hs_desc_link_specifier_free_(hs_desc_link_specifier_t *ls);
#define hs_desc_link_specifier_free(ls) FREE_AND_NULL(hs_desc_link_specifier_free_, (ls))
// The wire record of one specifier, or null for an unknown type; the
// caller owns it.
[[nodiscard]] link_specifier_t *hs_desc_lspec_to_quendle(const hs_desc_link_specifier_t *spec);

// A real authorization entry: the descriptor cookie encrypted for the
// client whose X25519 key is `client_auth_pk`, under the secret shared with
// the descriptor's ephemeral key.
void hs_desc_build_authorized_client(const uint8_t *subcredential,
                                     const curve25519_public_key_t *client_auth_pk,
                                     const curve25519_secret_key_t *auth_ephemeral_sk,
                                     const uint8_t *descriptor_cookie,
                                     hs_desc_authorized_client_t *client_out);
// An entry of random bytes that no client can tell from a real one; the
// caller owns it.
[[nodiscard]] hs_desc_authorized_client_t *hs_desc_build_fake_authorized_client(void);
void hs_desc_authorized_client_free_(hs_desc_authorized_client_t *client);
#define hs_desc_authorized_client_free(c) FREE_AND_NULL(hs_desc_authorized_client_free_, (c))

// Memory the caches charge for a decoded outer layer and for a whole
// decoded descriptor (the middle layer not counted).
size_t hs_desc_plaintext_obj_size(const hs_desc_plaintext_data_t *data);
size_t hs_desc_obj_size(const hs_descriptor_t *data);

// ---- Encoding and decoding ----

// The signed text of `desc` (version 3 only), the inner layer encrypted
// for the holders of `descriptor_cookie` when one is given. Without a
// cookie the text is decoded again as a check. 0 with a new string in
// *encoded_out, or -1 with *encoded_out null.
[[nodiscard]] int hs_desc_encode_descriptor(const hs_descriptor_t *desc,
                                            const ed25519_keypair_t *signing_kp,
                                            const uint8_t *descriptor_cookie,
                                            char **encoded_out);

// All three layers of `encoded` under the 32-byte `subcredential` and, for
// an authorized client, its X25519 key (or null). 0 with the descriptor in
// *desc_out (or freed when desc_out is null); -1 with *desc_out null.
[[nodiscard]] int hs_desc_decode_descriptor(const char *encoded, const uint8_t *subcredential,
                                            const curve25519_secret_key_t *client_auth_sk,
                                            hs_descriptor_t **desc_out);
// The outer layer alone, signature checked, into `plaintext` (zeroed
// first). 0, or -1 with nothing left to free.
[[nodiscard]] int hs_desc_decode_plaintext(const char *encoded,
                                           hs_desc_plaintext_data_t *plaintext);
// One layer of a descriptor whose earlier layers are decoded, into the
// record (zeroed first). 0, or -1 with nothing left to free.
[[nodiscard]] int hs_desc_decode_superencrypted(const hs_descriptor_t *desc,
                                                hs_desc_superencrypted_data_t *desc_out);
[[nodiscard]] int hs_desc_decode_encrypted(const hs_descriptor_t *desc,
                                           const curve25519_secret_key_t *client_auth_sk,
                                           hs_desc_encrypted_data_t *desc_out);
