// Descriptor records, link specifiers, authorization entries and the layer
// crypto that the encoder and the decoders share.

#include "feature/hs/hs_descriptor.h"

#include <cstring>

#include "core/or/extend_info.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "quendle/ed25519_cert.h"

namespace {

// Writes v as eight bytes, most significant first, whatever the machine's own order. The shift
// runs from 56 down to 0, so 258 (0x0102) gives six zero bytes, then 1 and 2. Layer keys and MACs
// are computed over this form, so both ends must produce the same bytes.
void int8_be(uint64_t v, uint8_t out[8])
{
  for (int i = 0; i < 8; ++i)
    out[i] = uint8_t(v >> (56 - 8 * i));
}

// The client id and cookie key both sides of an authorization entry derive:
// SHAKE-256 over the subcredential and X25519(sk, pk). 0, or -1 when the
// shared secret is all zero (a key of low order), which names no client.
int build_client_id_and_cookie_key(const uint8_t *subcredential, const curve25519_secret_key_t *sk,
                                   const curve25519_public_key_t *pk,
                                   uint8_t client_id_out[HS_DESC_CLIENT_ID_LEN],
                                   uint8_t cookie_key_out[HS_DESC_COOKIE_KEY_LEN])
{
  uint8_t secret[CURVE25519_OUTPUT_LEN];
  uint8_t keystream[HS_DESC_CLIENT_ID_LEN + HS_DESC_COOKIE_KEY_LEN];
  // The two sides come here with opposite halves. The service has its ephemeral secret key and the
  // client's public key, the client has its own secret key and the ephemeral public key from the
  // descriptor, and X25519 gives both the same secret.
  curve25519_handshake(secret, sk, pk);
  int r = -1;
  // The outputs are written in this branch alone, so a caller that gets -1 must not read them.
  if (!safe_mem_is_zero(secret, sizeof(secret))) {
    crypto_xof_t *xof = crypto_xof_new();
    // Both sides must absorb the subcredential first and the secret second. With the subcredential
    // in the hash, the same pair of keys gives a different id and cookie key under another
    // subcredential.
    crypto_xof_add_bytes(xof, subcredential, DIGEST256_LEN);
    crypto_xof_add_bytes(xof, secret, sizeof(secret));
    crypto_xof_squeeze_bytes(xof, keystream, sizeof(keystream));
    crypto_xof_free(xof);
    // One stream is cut in two. The first part is the id that stands openly in the entry, and the
    // rest is the cookie key, which must stay private.
    memcpy(client_id_out, keystream, HS_DESC_CLIENT_ID_LEN);
    memcpy(cookie_key_out, keystream + HS_DESC_CLIENT_ID_LEN, HS_DESC_COOKIE_KEY_LEN);
    r = 0;
  }
  memwipe(secret, 0, sizeof(secret));
  memwipe(keystream, 0, sizeof(keystream));
  return r;
}

// AES-256-CTR of one 16-byte cookie; encryption and decryption alike.
void crypt_cookie(const uint8_t *cookie_key, const uint8_t *iv, const uint8_t *in, uint8_t *out)
{
  // CTR mode xors the data with a keystream, so running it again with the same key and IV undoes
  // it. That is why one function serves both directions.
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(cookie_key, iv, 256);
  crypto_cipher_encrypt(cipher, reinterpret_cast<char *>(out), reinterpret_cast<const char *>(in),
                        HS_DESC_DESCRIPTOR_COOKIE_LEN);
  crypto_cipher_free(cipher);
}

}  // namespace

// ---- Records ----

void hs_desc_plaintext_data_free_contents(hs_desc_plaintext_data_t *desc)
{
  if (!desc)
    return;
  zub_cert_free(desc->signing_key_cert);
  zub_free(desc->superencrypted_blob);
  // The struct itself stays with its owner, since it may be a member of hs_descriptor_t. The wipe
  // also leaves its pointers null and its blob size zero, so nothing in it refers to freed memory.
  memwipe(desc, 0, sizeof(*desc));
}

// Frees what the middle layer's record owns: the blob, the client entries and their list. The
// struct is left zeroed for its owner.
void hs_desc_superencrypted_data_free_contents(hs_desc_superencrypted_data_t *desc)
{
  if (!desc)
    return;
  zub_free(desc->encrypted_blob);
  if (desc->clients) {
    SMARTLIST_FOREACH(desc->clients, hs_desc_authorized_client_t *, c,
                      hs_desc_authorized_client_free(c));
    smartlist_free(desc->clients);
  }
  memwipe(desc, 0, sizeof(*desc));
}

// Frees what the inner layer's record owns. The introduction points go with it, so a pointer taken
// from the list earlier is no longer valid.
void hs_desc_encrypted_data_free_contents(hs_desc_encrypted_data_t *desc)
{
  if (!desc)
    return;
  if (desc->intro_auth_types)
    smartlist_free_strings(desc->intro_auth_types);
  if (desc->intro_points) {
    SMARTLIST_FOREACH(desc->intro_points, hs_desc_intro_point_t *, ip,
                      hs_desc_intro_point_free(ip));
    smartlist_free(desc->intro_points);
  }
  memwipe(desc, 0, sizeof(*desc));
}

// For a record that was allocated by itself. One that sits inside an hs_descriptor_t needs the
// _free_contents form, as its memory belongs to the descriptor.
void hs_desc_plaintext_data_free_(hs_desc_plaintext_data_t *desc)
{
  hs_desc_plaintext_data_free_contents(desc);
  zub_free_(desc);
}

void hs_desc_superencrypted_data_free_(hs_desc_superencrypted_data_t *desc)
{
  hs_desc_superencrypted_data_free_contents(desc);
  zub_free_(desc);
}

void hs_desc_encrypted_data_free_(hs_desc_encrypted_data_t *desc)
{
  hs_desc_encrypted_data_free_contents(desc);
  zub_free_(desc);
}

// Frees a whole descriptor; null is accepted. The three layer records are members and not
// allocations of their own, so just their contents are released before the final free. The
// subcredential belongs to none of them and is wiped separately.
void hs_descriptor_free_(hs_descriptor_t *desc)
{
  if (!desc)
    return;
  hs_desc_plaintext_data_free_contents(&desc->plaintext_data);
  hs_desc_superencrypted_data_free_contents(&desc->superencrypted_data);
  hs_desc_encrypted_data_free_contents(&desc->encrypted_data);
  memwipe(desc->subcredential, 0, sizeof(desc->subcredential));
  zub_free_(desc);
}

// Gives a zeroed point with an empty specifier list, ready for appending. It can't be encoded as
// it stands: encode_intro_point needs at least one specifier and both certificates.
hs_desc_intro_point_t *hs_desc_intro_point_new(void)
{
  auto *ip = zub_new_zero<hs_desc_intro_point_t>();
  ip->link_specifiers = smartlist_new();
  return ip;
}

// The point owns its specifiers, both certificates, the legacy key and the legacy certificate's
// bytes. The onion and encryption keys lie inside the struct and need no release of their own.
void hs_desc_intro_point_free_(hs_desc_intro_point_t *ip)
{
  if (!ip)
    return;
  if (ip->link_specifiers) {
    SMARTLIST_FOREACH(ip->link_specifiers, hs_desc_link_specifier_t *, ls,
                      hs_desc_link_specifier_free(ls));
    smartlist_free(ip->link_specifiers);
  }
  zub_cert_free(ip->auth_key_cert);
  zub_cert_free(ip->enc_key_cert);
  crypto_pk_free(ip->legacy.key);
  zub_free(ip->legacy.cert.encoded);
  zub_free_(ip);
}

// Frees the points but keeps the list, so that new ones can be added to it. The clear has to
// follow the frees, or the list would go on holding pointers to freed points.
void hs_descriptor_clear_intro_points(hs_descriptor_t *desc)
{
  zub_require(desc);
  smartlist_t *ips = desc->encrypted_data.intro_points;
  if (!ips)
    return;
  SMARTLIST_FOREACH(ips, hs_desc_intro_point_t *, ip, hs_desc_intro_point_free(ip));
  smartlist_clear(ips);
}

// Makes a specifier of the given type out of what info holds, or returns null when info has
// nothing for that type, such as an address of the other family or a zero Ed25519 identity. A
// caller can therefore try several types and keep what comes back. A type outside the four cases
// is a caller's error and not a null result. The caller owns the result.
hs_desc_link_specifier_t *hs_desc_link_specifier_new(const extend_info_t *info, uint8_t type)
{
  zub_require(info);
  auto *ls = zub_new_zero<hs_desc_link_specifier_t>();
  ls->type = type;
  switch (type) {
    case HS_DESC_LSPEC_IPV4:
    case HS_DESC_LSPEC_IPV6:
      // info carries a single address, so at most one of the IPv4 and IPv6 types succeeds for it.
      if (zub_addr_family(&info->addr) != (type == HS_DESC_LSPEC_IPV4 ? AF_INET : AF_INET6))
        goto none;
      zub_addr_copy(&ls->u.ap.addr, &info->addr);
      ls->u.ap.port = info->port;
      break;
    case HS_DESC_LSPEC_LEGACY_ID:
      // Every hop has an RSA identity; a zero one is a bug of the caller.
      if (zub_bug_if(zub_digest_is_zero(info->identity_digest)))
        goto none;
      memcpy(ls->u.legacy_id, info->identity_digest, sizeof(ls->u.legacy_id));
      break;
    case HS_DESC_LSPEC_ED25519_ID:
      if (ed25519_public_key_is_zero(&info->ed_identity))
        goto none;
      memcpy(ls->u.ed25519_id, info->ed_identity.pubkey, sizeof(ls->u.ed25519_id));
      break;
    default:
      zub_require_unreached();
  }
  return ls;
none:
  zub_free_(ls);
  return nullptr;
}

// The address and the ids are held by value, so a single free is enough.
void hs_desc_link_specifier_free_(hs_desc_link_specifier_t *ls)
{
  zub_free_(ls);
}

// Turns a record into the object that the link-specifier encoder works on. The result is new, and
// encode_link_specifiers passes it on to its list, which is why it isn't freed there one by one.
link_specifier_t *hs_desc_lspec_to_quendle(const hs_desc_link_specifier_t *spec)
{
  zub_require(spec);
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, spec->type);
  switch (spec->type) {
    case HS_DESC_LSPEC_IPV4:
      link_specifier_set_un_ipv4_addr(ls, zub_addr_to_ipv4h(&spec->u.ap.addr));
      link_specifier_set_un_ipv4_port(ls, spec->u.ap.port);
      // The length counts the body alone: 4 address bytes and 2 port bytes make 6, and the IPv6
      // case has 16 + 2 = 18. It is set by hand and must agree with the fields of the type,
      // because a reader uses it to find the next specifier.
      link_specifier_set_ls_len(ls, 4 + 2);
      break;
    case HS_DESC_LSPEC_IPV6:
      if (zub_addr_family(&spec->u.ap.addr) == AF_INET6)
        memcpy(link_specifier_getarray_un_ipv6_addr(ls), zub_addr_to_in6_addr8(&spec->u.ap.addr),
               16);
      link_specifier_set_un_ipv6_port(ls, spec->u.ap.port);
      link_specifier_set_ls_len(ls, 16 + 2);
      break;
    case HS_DESC_LSPEC_LEGACY_ID:
      memcpy(link_specifier_getarray_un_legacy_id(ls), spec->u.legacy_id, DIGEST_LEN);
      link_specifier_set_ls_len(ls, DIGEST_LEN);
      break;
    case HS_DESC_LSPEC_ED25519_ID:
      memcpy(link_specifier_getarray_un_ed25519_id(ls), spec->u.ed25519_id, ED25519_PUBKEY_LEN);
      link_specifier_set_ls_len(ls, ED25519_PUBKEY_LEN);
      break;
    default:
      zub_unreachable();
      link_specifier_free(ls);
      return nullptr;
  }
  return ls;
}

// ---- Authorization entries ----

void hs_desc_build_authorized_client(const uint8_t *subcredential,
                                     const curve25519_public_key_t *client_auth_pk,
                                     const curve25519_secret_key_t *auth_ephemeral_sk,
                                     const uint8_t *descriptor_cookie,
                                     hs_desc_authorized_client_t *client_out)
{
  zub_require(subcredential && client_auth_pk && auth_ephemeral_sk && descriptor_cookie &&
              client_out);
  // These checks catch inputs that were never set. A low-order client key need not be zero and can
  // pass them; it is caught below, by its all-zero shared secret.
  zub_require(!zub_mem_is_zero(subcredential, DIGEST256_LEN));
  zub_require(!zub_mem_is_zero(client_auth_pk->public_key, CURVE25519_PUBKEY_LEN));
  zub_require(!zub_mem_is_zero(auth_ephemeral_sk->secret_key, CURVE25519_SECKEY_LEN));
  zub_require(!zub_mem_is_zero(descriptor_cookie, HS_DESC_DESCRIPTOR_COOKIE_LEN));

  uint8_t cookie_key[HS_DESC_COOKIE_KEY_LEN];
  // A client key of low order leaves no secret to share: an entry made
  // from it would give the cookie to anyone who knows the address, so it
  // is left as random as a fake one.
  if (build_client_id_and_cookie_key(subcredential, auth_ephemeral_sk, client_auth_pk,
                                     client_out->client_id, cookie_key) < 0) {
    log_warn(LD_REND, "Client authorization key shares no secret; its entry stays random.");
    // The fake entry is copied whole into the caller's and then freed. The caller's entry is
    // filled in either way, so its list keeps the length that get_outer_encrypted_layer_plaintext
    // requires.
    hs_desc_authorized_client_t *fake = hs_desc_build_fake_authorized_client();
    *client_out = *fake;
    hs_desc_authorized_client_free(fake);
    return;
  }
  // The IV must be new for each entry. Two cookies encrypted under the same key and IV would share
  // a keystream, and the xor of their ciphertexts would be the xor of the cookies.
  crypto_strongest_rand(client_out->iv, sizeof(client_out->iv));
  crypt_cookie(cookie_key, client_out->iv, descriptor_cookie, client_out->encrypted_cookie);
  memwipe(cookie_key, 0, sizeof(cookie_key));
}

// Fills all three fields with random bytes, so the entry has the same shape as a real one and no
// client's derived id is expected to match it. The caller owns the result.
hs_desc_authorized_client_t *hs_desc_build_fake_authorized_client(void)
{
  auto *client = zub_new_zero<hs_desc_authorized_client_t>();
  crypto_rand(reinterpret_cast<char *>(client->client_id), sizeof(client->client_id));
  crypto_rand(reinterpret_cast<char *>(client->iv), sizeof(client->iv));
  crypto_rand(reinterpret_cast<char *>(client->encrypted_cookie),
              sizeof(client->encrypted_cookie));
  return client;
}

void hs_desc_authorized_client_free_(hs_desc_authorized_client_t *client)
{
  if (!client)
    return;
  memwipe(client, 0, sizeof(*client));
  zub_free_(client);
}

// Finds the entry made for the holder of client_auth_sk and decrypts the descriptor cookie from
// it. Returns 1 with cookie_out filled, or 0 with cookie_out untouched. The middle layer must have
// been decoded into desc first, as both the ephemeral key and the entries come from there.
int decrypt_descriptor_cookie(const hs_descriptor_t *desc,
                              const curve25519_secret_key_t *client_auth_sk,
                              uint8_t cookie_out[HS_DESC_DESCRIPTOR_COOKIE_LEN])
{
  zub_require(desc && client_auth_sk);
  smartlist_t *clients = desc->superencrypted_data.clients;
  if (!clients)
    return 0;
  uint8_t client_id[HS_DESC_CLIENT_ID_LEN];
  uint8_t cookie_key[HS_DESC_COOKIE_KEY_LEN];
  // The secret is the same for every entry: one X25519 for all of them.
  // An all-zero one (a zero ephemeral key or client key) matches nothing.
  if (build_client_id_and_cookie_key(desc->subcredential, client_auth_sk,
                                     &desc->superencrypted_data.auth_ephemeral_pubkey, client_id,
                                     cookie_key) < 0)
    return 0;
  int found = 0;
  SMARTLIST_FOREACH_BEGIN(clients, const hs_desc_authorized_client_t *, client) {
    // The id is the only thing that selects an entry, and the entry has no integrity check of its
    // own. A wrong cookie shows up later, when the inner layer's MAC fails in decrypt_desc_layer.
    if (zub_memeq(client->client_id, client_id, sizeof(client_id))) {
      crypt_cookie(cookie_key, client->iv, client->encrypted_cookie, cookie_out);
      found = 1;
      break;
    }
  }
  SMARTLIST_FOREACH_END(client);
  memwipe(client_id, 0, sizeof(client_id));
  memwipe(cookie_key, 0, sizeof(cookie_key));
  return found;
}

// ---- Sizes ----

size_t hs_desc_plaintext_obj_size(const hs_desc_plaintext_data_t *data)
{
  zub_require(data);
  // This is an estimate: the certificate counts as one struct, whatever it points to, while the
  // blob counts in full.
  return sizeof(*data) + sizeof(zub_cert_t) + data->superencrypted_blob_size;
}

size_t hs_desc_obj_size(const hs_descriptor_t *data)
{
  zub_require(data);
  const hs_desc_encrypted_data_t *enc = &data->encrypted_data;
  const size_t n_ips = enc->intro_points ? size_t(smartlist_len(enc->intro_points)) : 0;
  const size_t n_types = enc->intro_auth_types ? size_t(smartlist_len(enc->intro_auth_types)) : 0;
  // Points count at their struct size without the data they point to, and an auth type counts as a
  // flat 32 bytes. Three types add 96, whatever their real lengths, and an absent list adds
  // nothing.
  return hs_desc_plaintext_obj_size(&data->plaintext_data) + sizeof(*enc) +
         sizeof(data->subcredential) + n_ips * sizeof(hs_desc_intro_point_t) + n_types * 32;
}

// ---- Layer crypto ----

void hs_desc_layer_secret_build(const hs_descriptor_t *desc, const uint8_t *descriptor_cookie,
                                hs_desc_layer_secret_t *out)
{
  // The secret is the blinded key, followed by the cookie if there is one: 32 bytes without it, 32
  // + 16 = 48 with it. out->len must be kept in step, since the key derivation absorbs exactly
  // that many bytes.
  memcpy(out->data, desc->plaintext_data.blinded_pubkey.pubkey, ED25519_PUBKEY_LEN);
  out->len = ED25519_PUBKEY_LEN;
  if (descriptor_cookie) {
    memcpy(out->data + out->len, descriptor_cookie, HS_DESC_DESCRIPTOR_COOKIE_LEN);
    out->len += HS_DESC_DESCRIPTOR_COOKIE_LEN;
  }
}

// Derives one layer's cipher key, IV and MAC key. Encryption and decryption both come here and get
// the same keys only if secret, subcredential, revision counter, salt and layer all agree. There
// is no error to return: a mismatch gives other keys, and the MAC check then fails.
void build_secret_key_iv_mac(const hs_descriptor_t *desc, const hs_desc_layer_secret_t *secret,
                             const uint8_t *salt, bool is_superencrypted_layer,
                             uint8_t key_out[HS_DESC_ENCRYPTED_KEY_LEN],
                             uint8_t iv_out[CIPHER_IV_LEN],
                             uint8_t mac_key_out[HS_DESC_ENCRYPTED_MAC_KEY_LEN])
{
  // With no cookie, both layers start from the same secret. The label still keeps their keys
  // apart, even if the salts were equal.
  const char *label = is_superencrypted_layer ? HS_DESC_SUPERENC_CONSTANT : HS_DESC_ENC_CONSTANT;
  uint8_t counter[8];
  int8_be(desc->plaintext_data.revision_counter, counter);
  uint8_t keystream[HS_DESC_ENCRYPTED_KEY_LEN + CIPHER_IV_LEN + HS_DESC_ENCRYPTED_MAC_KEY_LEN];
  crypto_xof_t *xof = crypto_xof_new();
  // The order of these five inputs is part of the format, and the label goes in without its NUL.
  // Any change here would make existing descriptors unreadable.
  crypto_xof_add_bytes(xof, secret->data, secret->len);
  crypto_xof_add_bytes(xof, desc->subcredential, sizeof(desc->subcredential));
  crypto_xof_add_bytes(xof, counter, sizeof(counter));
  crypto_xof_add_bytes(xof, salt, HS_DESC_ENCRYPTED_SALT_LEN);
  crypto_xof_add_bytes(xof, reinterpret_cast<const uint8_t *>(label), strlen(label));
  crypto_xof_squeeze_bytes(xof, keystream, sizeof(keystream));
  crypto_xof_free(xof);
  // The stream is cut into three parts that don't overlap. With a 32-byte key and a 16-byte IV,
  // the MAC key starts at offset 48.
  memcpy(key_out, keystream, HS_DESC_ENCRYPTED_KEY_LEN);
  memcpy(iv_out, keystream + HS_DESC_ENCRYPTED_KEY_LEN, CIPHER_IV_LEN);
  memcpy(mac_key_out, keystream + HS_DESC_ENCRYPTED_KEY_LEN + CIPHER_IV_LEN,
         HS_DESC_ENCRYPTED_MAC_KEY_LEN);
  memwipe(keystream, 0, sizeof(keystream));
}

// Computes SHA3-256 over the MAC key and the salt, each preceded by its length in eight bytes, and
// then the ciphertext. The lengths fix where each part ends, so bytes can't move from one part to
// the next and give the same input. The ciphertext comes last and needs no length.
void build_mac(const uint8_t *mac_key, const uint8_t *salt, const uint8_t *encrypted,
               size_t encrypted_len, uint8_t mac_out[HS_DESC_ENCRYPTED_MAC_LEN])
{
  uint8_t len_be[8];
  crypto_digest_t *digest = crypto_digest256_new(DIGEST_SHA3_256);
  int8_be(HS_DESC_ENCRYPTED_MAC_KEY_LEN, len_be);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(len_be), sizeof(len_be));
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(mac_key),
                          HS_DESC_ENCRYPTED_MAC_KEY_LEN);
  int8_be(HS_DESC_ENCRYPTED_SALT_LEN, len_be);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(len_be), sizeof(len_be));
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(salt), HS_DESC_ENCRYPTED_SALT_LEN);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(encrypted), encrypted_len);
  crypto_digest_get_digest(digest, reinterpret_cast<char *>(mac_out), HS_DESC_ENCRYPTED_MAC_LEN);
  crypto_digest_free(digest);
}

// Encrypts one layer and returns salt, ciphertext and MAC, in that order, as multi-line base64
// that the caller must free. Empty plaintext is not accepted for either layer, since rounding 0 up
// to a multiple still gives 0.
char *encrypt_desc_data_and_base64(const hs_descriptor_t *desc, const uint8_t *descriptor_cookie,
                                   const char *plaintext, size_t plaintext_len,
                                   bool is_superencrypted_layer)
{
  zub_require(desc && plaintext);
  uint8_t salt[HS_DESC_ENCRYPTED_SALT_LEN];
  uint8_t key[HS_DESC_ENCRYPTED_KEY_LEN], iv[CIPHER_IV_LEN], mac_key[HS_DESC_ENCRYPTED_MAC_KEY_LEN];
  // A new salt on each call leads to new keys and a new IV, so encoding the same descriptor twice
  // doesn't run the cipher over two texts with one keystream.
  crypto_strongest_rand(salt, sizeof(salt));
  hs_desc_layer_secret_t secret;
  // The middle layer ignores a cookie even if one is passed. decrypt_desc_layer makes the same
  // choice, and the two must stay alike.
  hs_desc_layer_secret_build(desc, is_superencrypted_layer ? nullptr : descriptor_cookie, &secret);
  build_secret_key_iv_mac(desc, &secret, salt, is_superencrypted_layer, key, iv, mac_key);
  memwipe(&secret, 0, sizeof(secret));

  // Padding hides how many clients and points the middle layer holds.
  size_t encrypted_len = plaintext_len;
  if (is_superencrypted_layer) {
    const size_t m = HS_DESC_SUPERENC_PLAINTEXT_PAD_MULTIPLE;
    // The division rounds up to the next multiple of m and leaves an exact multiple as it is. If m
    // were 100, lengths 1 to 100 would give 100, and 101 would give 200.
    encrypted_len = (plaintext_len + m - 1) / m * m;
  }
  zub_require(encrypted_len > 0);
  const size_t blob_len = HS_DESC_ENCRYPTED_SALT_LEN + encrypted_len + HS_DESC_ENCRYPTED_MAC_LEN;
  // The memory must start zeroed: the bytes after the plaintext are the padding, and
  // decrypt_desc_layer finds the end of the text by the first NUL.
  auto *blob = static_cast<uint8_t *>(zub_malloc_zero(blob_len));
  uint8_t *encrypted = blob + HS_DESC_ENCRYPTED_SALT_LEN;
  memcpy(blob, salt, sizeof(salt));
  memcpy(encrypted, plaintext, plaintext_len);
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(key, iv, 256);
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(encrypted), encrypted_len);
  crypto_cipher_free(cipher);
  // The MAC is taken over the ciphertext, padding included, so this has to follow the encryption.
  // It is written straight after the ciphertext, in the room blob_len reserved for it.
  build_mac(mac_key, salt, encrypted, encrypted_len, encrypted + encrypted_len);

  const size_t b64_size = base64_encode_size(blob_len, BASE64_ENCODE_MULTILINE) + 1;
  auto *b64 = static_cast<char *>(zub_malloc(b64_size));
  zub_require(base64_encode(b64, b64_size, blob, blob_len, BASE64_ENCODE_MULTILINE) > 0);
  memwipe(key, 0, sizeof(key));
  memwipe(iv, 0, sizeof(iv));
  memwipe(mac_key, 0, sizeof(mac_key));
  memwipe(blob, 0, blob_len);
  zub_free(blob);
  return b64;
}

// Returns 1 if a blob is longer than the minimum and 0 otherwise, so one of exactly the minimum
// length, with no ciphertext in it, is refused. decrypt_desc_layer relies on this for its
// subtraction, which would wrap to a huge size for a shorter blob.
int hs_desc_encrypted_blob_length_is_valid(size_t len)
{
  if (len > HS_DESC_ENCRYPTED_MIN_LEN)
    return 1;
  log_warn(LD_REND,
           "Length of descriptor's encrypted data is too small. Got %lu but minimum value is %d",
           (unsigned long)len, HS_DESC_ENCRYPTED_MIN_LEN);
  return 0;
}

// Checks and opens one layer, given the bytes that encrypt_desc_data_and_base64 made before its
// base64 step. Returns the text's length and hands the text to the caller, who must free it. The
// result is 0 with a null pointer if the blob is too short, the MAC doesn't match or the text is
// empty. A wrong cookie and altered data look alike here, as both fail the MAC.
size_t decrypt_desc_layer(const hs_descriptor_t *desc, const uint8_t *blob, size_t blob_len,
                          const uint8_t *descriptor_cookie, bool is_superencrypted_layer,
                          char **decrypted_out)
{
  zub_require(desc && blob && decrypted_out);
  *decrypted_out = nullptr;
  if (!hs_desc_encrypted_blob_length_is_valid(blob_len))
    return 0;
  const uint8_t *salt = blob;
  const uint8_t *encrypted = blob + HS_DESC_ENCRYPTED_SALT_LEN;
  const size_t encrypted_len = blob_len - HS_DESC_ENCRYPTED_MIN_LEN;
  const uint8_t *desc_mac = blob + blob_len - HS_DESC_ENCRYPTED_MAC_LEN;

  uint8_t key[HS_DESC_ENCRYPTED_KEY_LEN], iv[CIPHER_IV_LEN], mac_key[HS_DESC_ENCRYPTED_MAC_KEY_LEN];
  uint8_t our_mac[HS_DESC_ENCRYPTED_MAC_LEN];
  hs_desc_layer_secret_t secret;
  hs_desc_layer_secret_build(desc, is_superencrypted_layer ? nullptr : descriptor_cookie, &secret);
  build_secret_key_iv_mac(desc, &secret, salt, is_superencrypted_layer, key, iv, mac_key);
  memwipe(&secret, 0, sizeof(secret));
  build_mac(mac_key, salt, encrypted, encrypted_len, our_mac);

  size_t result_len = 0;
  // The MAC is compared before anything is decrypted, so bytes that fail it are not turned into
  // text for a parser to read.
  if (!zub_memeq(our_mac, desc_mac, sizeof(our_mac))) {
    log_warn(LD_REND, "Encrypted service descriptor MAC check failed");
  } else {
    // The extra byte is for the NUL set below, so the result is a proper string even when the
    // layer has no padding.
    auto *decrypted = static_cast<char *>(zub_malloc(encrypted_len + 1));
    crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(key, iv, 256);
    crypto_cipher_decrypt(cipher, decrypted, reinterpret_cast<const char *>(encrypted),
                          encrypted_len);
    crypto_cipher_free(cipher);
    decrypted[encrypted_len] = '\0';
    // The text ends at its first NUL, which drops the middle layer's
    // padding; whatever follows is wiped.
    result_len = strnlen(decrypted, encrypted_len);
    memwipe(decrypted + result_len, 0, encrypted_len - result_len);
    if (result_len == 0) {
      zub_free(decrypted);
    } else {
      *decrypted_out = decrypted;
    }
  }
  // A failed MAC check comes through here as well, so the keys are wiped on both paths.
  memwipe(key, 0, sizeof(key));
  memwipe(iv, 0, sizeof(iv));
  memwipe(mac_key, 0, sizeof(mac_key));
  memwipe(our_mac, 0, sizeof(our_mac));
  return result_len;
}
