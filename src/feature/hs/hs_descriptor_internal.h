#pragma once
// The layer crypto and the parsers of each decrypted layer, callable on
// their own; for the descriptor module, its tests and fuzz targets.

#include <cstddef>
#include <cstdint>

#include "feature/hs/hs_descriptor.h"

// Labels of the two layers' key derivations.
#define HS_DESC_SUPERENC_CONSTANT "hsdir-superencrypted-data"
#define HS_DESC_ENC_CONSTANT "hsdir-encrypted-data"
// What the descriptor signature covers ahead of the text.
#define HS_DESC_SIG_PREFIX "Zub onion service descriptor sig v3"
// How long a legacy cross-certificate may have been expired: the life of a
// descriptor signing certificate.
#define HS_DESC_CERT_LIFETIME (54 * 60 * 60)

// The secret a layer's keys start from: the blinded key, and for the inner
// layer of a descriptor with client authorization the descriptor cookie.
struct hs_desc_layer_secret_t {
  uint8_t data[ED25519_PUBKEY_LEN + HS_DESC_DESCRIPTOR_COOKIE_LEN];
  size_t len;
};
void hs_desc_layer_secret_build(const hs_descriptor_t *desc, const uint8_t *descriptor_cookie,
                                hs_desc_layer_secret_t *out);

// SHAKE-256 over secret, subcredential, INT_8(revision counter), salt and
// the layer label, read out as key, IV and MAC key.
void build_secret_key_iv_mac(const hs_descriptor_t *desc, const hs_desc_layer_secret_t *secret,
                             const uint8_t *salt, bool is_superencrypted_layer,
                             uint8_t key_out[HS_DESC_ENCRYPTED_KEY_LEN],
                             uint8_t iv_out[CIPHER_IV_LEN],
                             uint8_t mac_key_out[HS_DESC_ENCRYPTED_MAC_KEY_LEN]);
// SHA3-256 over INT_8(32), the MAC key, INT_8(16), the salt and the
// ciphertext.
void build_mac(const uint8_t *mac_key, const uint8_t *salt, const uint8_t *encrypted,
               size_t encrypted_len, uint8_t mac_out[HS_DESC_ENCRYPTED_MAC_LEN]);

// The layer blob (salt, ciphertext, MAC) of `plaintext` in multi-line
// base64, the middle layer NUL-padded first; a new string.
[[nodiscard]] char *encrypt_desc_data_and_base64(const hs_descriptor_t *desc,
                                                 const uint8_t *descriptor_cookie,
                                                 const char *plaintext, size_t plaintext_len,
                                                 bool is_superencrypted_layer);
// 1 when an encrypted blob of `len` bytes holds more than its salt and
// MAC; else 0 with a warning.
int hs_desc_encrypted_blob_length_is_valid(size_t len);
// Opens a layer blob: the plaintext up to its first NUL, a new
// NUL-terminated string in *decrypted_out, and its length; 0 (with
// *decrypted_out null) when the blob fails its MAC, is too short or
// decrypts to nothing.
[[nodiscard]] size_t decrypt_desc_layer(const hs_descriptor_t *desc, const uint8_t *blob,
                                        size_t blob_len, const uint8_t *descriptor_cookie,
                                        bool is_superencrypted_layer, char **decrypted_out);

// The plaintext of each layer as the encoder writes it, new strings. The
// middle one wraps the given inner-layer object text.
[[nodiscard]] char *get_inner_encrypted_layer_plaintext(const hs_descriptor_t *desc);
[[nodiscard]] char *get_outer_encrypted_layer_plaintext(const hs_descriptor_t *desc,
                                                        const char *layer2_b64);

// Parsers of the decrypted middle and inner layers and of one
// introduction-point block; `desc` gives the outer layer the certificates
// are checked against. 0 or -1 (with `out` wiped), or the new point or null.
[[nodiscard]] int decode_superencrypted_plaintext(const char *plaintext, size_t len,
                                                  hs_desc_superencrypted_data_t *out);
[[nodiscard]] int decode_encrypted_plaintext(const hs_descriptor_t *desc, const char *plaintext,
                                             size_t len, hs_desc_encrypted_data_t *out);
[[nodiscard]] hs_desc_intro_point_t *decode_introduction_point(const hs_descriptor_t *desc,
                                                               const char *text);
// The descriptor cookie for the holder of `client_auth_sk` among the
// middle layer's entries: 1 found (written to cookie_out), else 0.
[[nodiscard]] int decrypt_descriptor_cookie(const hs_descriptor_t *desc,
                                            const curve25519_secret_key_t *client_auth_sk,
                                            uint8_t cookie_out[HS_DESC_DESCRIPTOR_COOKIE_LEN]);
