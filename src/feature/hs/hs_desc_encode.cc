// The descriptor encoder: the inner layer's text and introduction-point
// blocks, the middle layer around its encrypted object, the signed outer
// document, and the decode that checks what was made.

#include <cinttypes>
#include <cstring>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "quendle/ed25519_cert.h"

namespace {

// Frees a list of strings whose text may be secret.
void wipe_and_free_lines(smartlist_t *&lines)
{
  // The wipe has to come before the free and relies on the string's own NUL to know how far to go,
  // so the text must still be whole when it gets here.
  SMARTLIST_FOREACH(lines, char *, line, {
    memwipe(line, 0, strlen(line));
    zub_free(line);
  });
  smartlist_free(lines);
}

// The one-line base64 of the point's link-specifier list record, or null.
char *encode_link_specifiers(smartlist_t *specs)
{
  zub_require(specs);
  const int n = smartlist_len(specs);
  // A point has between 1 and 255 ways to be reached.
  zub_require(n > 0 && n <= UINT8_MAX);
  link_specifier_list_t *list = link_specifier_list_new();
  // The bound above makes this narrowing lossless: 255 fits in the one-byte count, while 256 would
  // wrap to 0.
  link_specifier_list_set_n_specifiers(list, uint8_t(n));
  SMARTLIST_FOREACH_BEGIN(specs, const hs_desc_link_specifier_t *, spec) {
    link_specifier_t *ls = hs_desc_lspec_to_quendle(spec);
    // One that gives none leaves the count short of n, and encoding fails.
    if (ls)
      link_specifier_list_add_specifiers(list, ls);
  }
  SMARTLIST_FOREACH_END(spec);

  char *b64 = nullptr;
  // A list that can't be encoded gives a length that isn't positive. b64 then stays null, which is
  // how encode_intro_point learns of the failure.
  const ssize_t len = link_specifier_list_encoded_len(list);
  if (len > 0) {
    auto *buf = static_cast<uint8_t *>(zub_malloc(size_t(len)));
    if (link_specifier_list_encode(buf, size_t(len), list) == len) {
      // One-line base64 takes four characters for each started group of three bytes, and the added
      // byte holds the NUL. A 30-byte record needs 40 + 1.
      const size_t b64_size = base64_encode_size(size_t(len), 0) + 1;
      b64 = static_cast<char *>(zub_malloc(b64_size));
      zub_require(base64_encode(b64, b64_size, buf, size_t(len), 0) > 0);
    }
    zub_free(buf);
  }
  link_specifier_list_free(list);
  return b64;
}

// "legacy-key" and "legacy-key-cert" with their objects, or null.
char *encode_legacy_key(const hs_desc_intro_point_t *ip)
{
  zub_require(ip->legacy.key);
  char *key_str = nullptr;
  size_t key_len = 0;
  if (crypto_pk_write_public_key_to_string(ip->legacy.key, &key_str, &key_len) < 0) {
    log_warn(LD_REND, "Unable to encode legacy encryption key.");
    return nullptr;
  }
  // The cross-certificate's text has a fixed room of its own.
  char cert_b64[HS_DESC_LEGACY_CROSSCERT_MAX_B64 + 1];
  // A missing certificate and one that base64_encode refuses leave by the same path. key_str is
  // already allocated by now, so this exit has to release it.
  if (!ip->legacy.cert.encoded ||
      base64_encode(cert_b64, sizeof(cert_b64), ip->legacy.cert.encoded, ip->legacy.cert.len,
                    BASE64_ENCODE_MULTILINE) < 0) {
    log_warn(LD_REND, "Unable to encode legacy crosscert.");
    zub_free(key_str);
    return nullptr;
  }
  char *out = nullptr;
  // The multi-line base64 ends with its own newline, so the END marker follows it directly. None
  // is put after the marker, because encode_intro_point adds one when it joins its lines.
  zub_asprintf(&out, "legacy-key \n%s\nlegacy-key-cert\n-----BEGIN CROSSCERT-----\n%s"
                     "-----END CROSSCERT-----",
               key_str, cert_b64);
  zub_free(key_str);
  return out;
}

// One introduction-point block, ending with a newline, or null.
char *encode_intro_point(const hs_desc_intro_point_t *ip)
{
  zub_require(ip);
  // Each line is a string of its own that the list owns. The failure exits meet at done, and out
  // stays null until the join, so the caller gets a complete block or nothing.
  smartlist_t *lines = smartlist_new();
  char *out = nullptr;
  char key_b64[CURVE25519_BASE64_PADDED_LEN + 1];
  char *cert = nullptr;

  char *ls_b64 = encode_link_specifiers(ip->link_specifiers);
  if (!ls_b64)
    goto done;
  smartlist_add_asprintf(lines, "introduction-point %s", ls_b64);
  zub_free(ls_b64);

  // key_b64 serves twice, here and for enc-key. That works because formatting copies the text into
  // the line before the buffer is overwritten.
  curve25519_public_to_base64(key_b64, &ip->onion_key);
  smartlist_add_asprintf(lines, "onion-key ntor %s", key_b64);

  zub_require(ip->auth_key_cert);
  if (zub_cert_encode_ed22519(ip->auth_key_cert, &cert) < 0)
    goto done;
  smartlist_add_asprintf(lines, "auth-key\n%s", cert);
  zub_free(cert);

  curve25519_public_to_base64(key_b64, &ip->enc_key);
  smartlist_add_asprintf(lines, "enc-key ntor %s", key_b64);
  zub_require(ip->enc_key_cert);
  if (zub_cert_encode_ed22519(ip->enc_key_cert, &cert) < 0)
    goto done;
  smartlist_add_asprintf(lines, "enc-key-cert\n%s", cert);
  zub_free(cert);

  // The legacy key is optional, and without one the block ends at enc-key-cert. If there is one
  // but it can't be encoded, the whole block fails instead of quietly losing those lines.
  if (ip->legacy.key) {
    char *legacy = encode_legacy_key(ip);
    if (!legacy)
      goto done;
    // The list takes this string itself, not a copy, so it must not be freed here.
    smartlist_add(lines, legacy);
  }
  // The 1 asks for a newline after the last line as well, which lets
  // get_inner_encrypted_layer_plaintext put blocks one after another with no separator.
  out = smartlist_join_strings(lines, "\n", 1, nullptr);
done:
  SMARTLIST_FOREACH(lines, char *, l, zub_free(l));
  smartlist_free(lines);
  return out;
}

// The middle layer's "auth-client" line of one entry.
void add_auth_client_line(smartlist_t *lines, const hs_desc_authorized_client_t *client)
{
  // An all-zero field means an entry that was never filled in. Fake entries pass these checks too,
  // since their fields are random bytes.
  zub_require(!zub_mem_is_zero(client->client_id, sizeof(client->client_id)));
  zub_require(!zub_mem_is_zero(client->iv, sizeof(client->iv)));
  zub_require(!zub_mem_is_zero(client->encrypted_cookie, sizeof(client->encrypted_cookie)));
  char id_b64[16], iv_b64[32], cookie_b64[32];
  zub_require(base64_encode_nopad(id_b64, sizeof(id_b64), client->client_id,
                                  sizeof(client->client_id)) > 0);
  zub_require(base64_encode_nopad(iv_b64, sizeof(iv_b64), client->iv, sizeof(client->iv)) > 0);
  zub_require(base64_encode_nopad(cookie_b64, sizeof(cookie_b64), client->encrypted_cookie,
                                  sizeof(client->encrypted_cookie)) > 0);
  smartlist_add_asprintf(lines, "auth-client %s %s %s\n", id_b64, iv_b64, cookie_b64);
}

// The whole document for `desc`, or -1.
int desc_encode_v3(const hs_descriptor_t *desc, const ed25519_keypair_t *signing_kp,
                   const uint8_t *descriptor_cookie, char **encoded_out)
{
  const hs_desc_plaintext_data_t *pt = &desc->plaintext_data;
  zub_require(pt->signing_key_cert);
  // The type is checked before anything is allocated, so this exit can return at once, while the
  // later ones must go through done.
  if (pt->signing_key_cert->cert_type != CERT_TYPE_SIGNING_HS_DESC) {
    log_err(LD_BUG, "HS descriptor signing key has an unexpected cert type (%d)",
            int(pt->signing_key_cert->cert_type));
    return -1;
  }
  int ret = -1;
  // These all start as null because done handles each of them, however early the failure came.
  char *cert_str = nullptr, *inner = nullptr, *inner_b64 = nullptr, *outer = nullptr;
  char *outer_b64 = nullptr, *text = nullptr;
  smartlist_t *lines = smartlist_new();
  ed25519_signature_t sig;
  char sig_b64[ED25519_SIG_BASE64_LEN + 1];
  size_t text_len = 0;

  smartlist_add_asprintf(lines, "hs-descriptor %u", unsigned(pt->version));
  // The record holds seconds and the document whole minutes, rounded down: 10800 and 10859 both
  // give 180.
  smartlist_add_asprintf(lines, "descriptor-lifetime %u", unsigned(pt->lifetime_sec / 60));
  if (zub_cert_encode_ed22519(pt->signing_key_cert, &cert_str) < 0)
    goto done;
  smartlist_add_asprintf(lines, "descriptor-signing-key-cert\n%s", cert_str);
  // build_secret_key_iv_mac mixes this same counter into the keys of both layers. A reader needs
  // the number printed here to open them, so the record must not change between this line and the
  // encryption below.
  smartlist_add_asprintf(lines, "revision-counter %" PRIu64, pt->revision_counter);

  inner = get_inner_encrypted_layer_plaintext(desc);
  if (!inner)
    goto done;
  // The layers are built from the inside out: the inner text is encrypted, its base64 goes into
  // the middle text, and that is encrypted in turn. The cookie is used for the inner layer alone,
  // because the middle one holds the auth-client lines from which a client recovers the cookie and
  // so must open without it.
  inner_b64 = encrypt_desc_data_and_base64(desc, descriptor_cookie, inner, strlen(inner), false);
  outer = get_outer_encrypted_layer_plaintext(desc, inner_b64);
  outer_b64 = encrypt_desc_data_and_base64(desc, nullptr, outer, strlen(outer), true);
  smartlist_add_asprintf(lines, "superencrypted\n-----BEGIN MESSAGE-----\n%s-----END MESSAGE-----",
                         outer_b64);

  // This join is made just for signing. The signature covers the text up to and including the
  // newline after the END MESSAGE marker; its own line is added afterwards and the whole is joined
  // again.
  text = smartlist_join_strings(lines, "\n", 1, &text_len);
  if (ed25519_sign_prefixed(&sig, reinterpret_cast<const uint8_t *>(text), text_len,
                            HS_DESC_SIG_PREFIX, signing_kp) < 0) {
    log_warn(LD_BUG, "Can't sign encoded HS descriptor!");
    goto done;
  }
  if (ed25519_signature_to_base64(sig_b64, &sig) < 0) {
    log_warn(LD_BUG, "Can't base64 encode descriptor signature!");
    goto done;
  }
  smartlist_add_asprintf(lines, "signature %s", sig_b64);
  zub_free(text);
  text = smartlist_join_strings(lines, "\n", 1, &text_len);
  // The limit is applied to the finished text with its signature line, and a text of exactly the
  // limit's length is refused.
  if (text_len >= hs_cache_get_max_descriptor_size()) {
    log_warn(LD_GENERAL, "We just made an HS descriptor that's too big (%d).Failing.",
             int(text_len));
    goto done;
  }
  *encoded_out = text;
  // The caller owns the text from here on, and the null keeps done from freeing it.
  text = nullptr;
  ret = 0;
done:
  SMARTLIST_FOREACH(lines, char *, l, zub_free(l));
  smartlist_free(lines);
  zub_free(cert_str);
  // The two layer texts are plaintext and are wiped before they are freed. Their base64 forms hold
  // ciphertext and are just freed.
  if (inner) {
    memwipe(inner, 0, strlen(inner));
    zub_free(inner);
  }
  if (outer) {
    memwipe(outer, 0, strlen(outer));
    zub_free(outer);
  }
  zub_free(inner_b64);
  zub_free(outer_b64);
  zub_free(text);
  return ret;
}

}  // namespace

// Builds the inner layer's plaintext: the header lines, then one block for each introduction
// point. The caller owns the result. One point that can't be encoded makes the whole call return
// null, so no descriptor is made with a point silently missing. An absent or empty list of points
// is accepted and leaves the header lines alone.
char *get_inner_encrypted_layer_plaintext(const hs_descriptor_t *desc)
{
  const hs_desc_encrypted_data_t *enc = &desc->encrypted_data;
  if (!enc->create2_ntor) {
    log_err(LD_BUG, "HS desc doesn't have recognized handshake type.");
    return nullptr;
  }
  smartlist_t *lines = smartlist_new();
  char *out = nullptr;
  smartlist_add_asprintf(lines, "create2-formats 2\n");
  // An empty list counts as an absent one, so the keyword is not written without a type after it.
  if (enc->intro_auth_types && smartlist_len(enc->intro_auth_types)) {
    char *types = smartlist_join_strings(enc->intro_auth_types, " ", 0, nullptr);
    smartlist_add_asprintf(lines, "intro-auth-required %s\n", types);
    zub_free(types);
  }
  if (enc->single_onion_service)
    smartlist_add_asprintf(lines, "single-onion-service\n");
  if (enc->intro_points) {
    SMARTLIST_FOREACH_BEGIN(enc->intro_points, const hs_desc_intro_point_t *, ip) {
      char *block = encode_intro_point(ip);
      if (!block) {
        log_err(LD_BUG, "HS desc intro point is malformed.");
        goto done;
      }
      smartlist_add(lines, block);
    }
    SMARTLIST_FOREACH_END(ip);
  }
  // Each piece already ends with a newline, hence the empty separator and no extra terminator.
  out = smartlist_join_strings(lines, "", 0, nullptr);
done:
  wipe_and_free_lines(lines);
  return out;
}

// Builds the middle layer's plaintext around the encrypted inner layer; the caller owns the
// result. It has no failure value, as its needs are preconditions. The client list and the
// ephemeral key must be filled in even for a descriptor that uses no cookie, in which case fake
// entries make up the list.
char *get_outer_encrypted_layer_plaintext(const hs_descriptor_t *desc, const char *layer2_b64)
{
  const hs_desc_superencrypted_data_t *sup = &desc->superencrypted_data;
  zub_require(layer2_b64);
  // The service lists real clients among fakes, always a multiple of 16.
  zub_require(sup->clients && smartlist_len(sup->clients) > 0 &&
              smartlist_len(sup->clients) % HS_DESC_AUTH_CLIENT_MULTIPLE == 0);
  zub_require(!zub_mem_is_zero(sup->auth_ephemeral_pubkey.public_key, CURVE25519_PUBKEY_LEN));
  smartlist_t *lines = smartlist_new();
  char key_b64[CURVE25519_BASE64_PADDED_LEN + 1];
  curve25519_public_to_base64(key_b64, &sup->auth_ephemeral_pubkey);
  smartlist_add_asprintf(lines, "desc-auth-type x25519\n");
  smartlist_add_asprintf(lines, "desc-auth-ephemeral-key %s\n", key_b64);
  SMARTLIST_FOREACH(sup->clients, const hs_desc_authorized_client_t *, c,
                    add_auth_client_line(lines, c));
  smartlist_add_asprintf(lines, "encrypted\n-----BEGIN MESSAGE-----\n%s-----END MESSAGE-----",
                         layer2_b64);
  char *out = smartlist_join_strings(lines, "", 0, nullptr);
  wipe_and_free_lines(lines);
  return out;
}

// Encodes the descriptor and, where it can, proves the result by decoding it again. On success the
// caller owns *encoded_out; on failure it is null. A record of another version is turned away
// before any work is done.
int hs_desc_encode_descriptor(const hs_descriptor_t *desc, const ed25519_keypair_t *signing_kp,
                              const uint8_t *descriptor_cookie, char **encoded_out)
{
  zub_require(desc && signing_kp && encoded_out);
  *encoded_out = nullptr;
  if (desc->plaintext_data.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX)
    return -1;
  char *encoded = nullptr;
  if (desc_encode_v3(desc, signing_kp, descriptor_cookie, &encoded) < 0)
    return -1;
  // With a cookie only an authorized client can open the inner layer, so
  // only a descriptor without one can be read back here.
  if (!descriptor_cookie &&
      zub_bug_if(hs_desc_decode_descriptor(encoded, desc->subcredential, nullptr, nullptr) < 0)) {
    // A text that can't be read back is dropped here, so the caller doesn't get a document that
    // its readers would reject.
    zub_free(encoded);
    return -1;
  }
  *encoded_out = encoded;
  return 0;
}
