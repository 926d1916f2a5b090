/*
 * Lets a test take a descriptor apart and put it together layer by layer. On the way out,
 * header_of, inner_of and middle_of give plaintext to edit, encrypt_layer closes a layer, and
 * assemble closes the middle one and signs the result. On the way back, object_after cuts out a
 * base64 body, b64decode gives its bytes and open_layer checks and decrypts them. The expect_same
 * functions walk two descriptors in step. Nothing here keeps state between calls; layers and keys
 * travel as strings of raw bytes, and mismatches are reported to gtest instead of through a return
 * code.
 */
#pragma once
// What the descriptor tests share: the primitives computed with OpenSSL and
// libsodium on their own (so a check does not lean on the code it checks),
// a document assembler whose every part a test may replace before it signs
// the whole, and field-by-field comparison of descriptors.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/hs_desc_builder.h"

namespace hstest {

inline std::string bytes(const void *p, size_t n)
{
  return std::string(static_cast<const char *>(p), n);
}

// ---- Independent primitives ----

inline std::string shake256(const std::string &in, size_t out_len)
{
  std::string out(out_len, '\0');
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // EXPECT and not ASSERT, here and in the other functions that return a string: a failed ASSERT
  // returns without a value, which only compiles in a void function.
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char *>(out.data()), out_len), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

inline std::string sha3_256(const std::string &in)
{
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
  return bytes(out, len);
}

// CTR mode XORs a key stream, so this one function both encrypts and decrypts. The key must hold
// 32 bytes and the IV 16, since OpenSSL reads them without being given a length.
inline std::string aes256ctr(const std::string &key, const std::string &iv, const std::string &in)
{
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                               reinterpret_cast<const unsigned char *>(key.data()),
                               reinterpret_cast<const unsigned char *>(iv.data())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                              reinterpret_cast<const unsigned char *>(in.data()), int(in.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline std::string x25519(const uint8_t sk[32], const uint8_t pk[32])
{
  EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk, 32);
  EVP_PKEY *pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk, 32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
  unsigned char out[32];
  size_t len = sizeof(out);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, pub), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out, &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  return bytes(out, len);
}

// Base64 with or without padding, line breaks allowed, through OpenSSL.
inline std::string b64decode(std::string text)
{
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '=')
      clean += c;
  // Padding was stripped above and is put back up to a multiple of four, so padded and unpadded
  // input take the same way.
  while (clean.size() % 4)
    clean += '=';
  std::string out(clean.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                      reinterpret_cast<const unsigned char *>(clean.data()), int(clean.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts three bytes for every four characters, padding included. Sixteen bytes
  // are 22 characters, filled up to 24; the call returns 18, and the two signs counted here bring
  // it back to 16.
  size_t pad = 0;
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i)
    ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// Big-endian, highest byte first: 80 becomes seven zero bytes and 0x50. open_layer uses it for the
// revision counter and for the lengths that go into the MAC.
inline std::string be8(uint64_t v)
{
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[i] = char(v >> (56 - 8 * i));
  return s;
}

// The base64 body of the first object of `type` after `keyword`'s line.
inline std::string object_after(const std::string &text, const std::string &keyword,
                                const std::string &type = "MESSAGE")
{
  const std::string begin = "-----BEGIN " + type + "-----\n";
  const std::string end = "-----END " + type + "-----";
  // The keyword has to end its line, and the object has to follow at once with the right type. The
  // body is returned with its last newline, because the end marker starts at the dashes.
  const size_t kw = text.find(keyword + "\n" + begin);
  EXPECT_NE(kw, std::string::npos) << keyword;
  if (kw == std::string::npos)
    return "";
  const size_t from = kw + keyword.size() + 1 + begin.size();
  return text.substr(from, text.find(end, from) - from);
}

// A layer blob opened the way the layout says, with OpenSSL: the plaintext,
// every byte of it (padding included). Fails the test on a bad MAC.
inline std::string open_layer(const std::string &blob, const std::string &secret,
                              const uint8_t *subcredential, uint64_t revision,
                              const std::string &label)
{
  EXPECT_GT(blob.size(), 48u);
  // EXPECT does not stop the function, and with fewer than 48 bytes the length passed to substr
  // below would wrap around.
  if (blob.size() <= 48)
    return "";
  // The layout is 16 bytes of salt, the ciphertext, then 32 bytes of MAC: a blob of 100 bytes
  // holds 52 of ciphertext, at offsets 16 to 67.
  const std::string salt = blob.substr(0, 16);
  const std::string ct = blob.substr(16, blob.size() - 48);
  const std::string mac = blob.substr(blob.size() - 32);
  // Eighty bytes are cut three ways: 32 for the AES key, 16 for the IV and 32 for the MAC key. The
  // order of the hashed parts matters, and the label sets one layer's keys apart from another's.
  const std::string keys =
      shake256(secret + bytes(subcredential, 32) + be8(revision) + salt + label, 80);
  const std::string mac_key = keys.substr(48, 32);
  // A plain hash over the key and the salt, each with its length in front, and then the
  // ciphertext. On a mismatch the test is marked failed, but decryption still goes on.
  EXPECT_EQ(sha3_256(be8(32) + mac_key + be8(16) + salt + ct), mac) << label;
  return aes256ctr(keys.substr(0, 32), keys.substr(32, 16), ct);
}

// ---- The document assembler ----

inline std::string b64(const std::string &raw, int flags = 0)
{
  std::string out(base64_encode_size(raw.size(), flags) + 1, '\0');
  const int n = base64_encode(out.data(), out.size(), raw.data(), raw.size(), flags);
  EXPECT_GE(n, 0);
  out.resize(size_t(n));
  return out;
}

inline std::string message_object(const std::string &raw, const std::string &type = "MESSAGE")
{
  // END follows the base64 directly, so the multiline form must close with a newline. None comes
  // after the last dashes; the caller adds it, which also suits replacing an object inside a text.
  return "-----BEGIN " + type + "-----\n" + b64(raw, BASE64_ENCODE_MULTILINE) + "-----END " + type +
         "-----";
}

inline std::string cert_object(const zub_cert_t *cert)
{
  return message_object(bytes(cert->encoded, cert->encoded_len), "ED25519 CERT");
}

// The outer lines before "superencrypted", each ending with a newline.
inline std::string header_of(const hs_descriptor_t *desc)
{
  // The descriptor holds seconds and the line minutes, so 10800 is written as 180 and a remainder
  // is dropped.
  const hs_desc_plaintext_data_t *pt = &desc->plaintext_data;
  return "hs-descriptor 3\ndescriptor-lifetime " + std::to_string(pt->lifetime_sec / 60) +
         "\ndescriptor-signing-key-cert\n" + cert_object(pt->signing_key_cert) +
         "\nrevision-counter " + std::to_string(pt->revision_counter) + "\n";
}

// Takes over the C string and frees it. Null becomes an empty string.
inline std::string take_string(char *s)
{
  std::string out = s ? s : "";
  zub_free(s);
  return out;
}

inline std::string inner_of(const hs_descriptor_t *desc)
{
  return take_string(get_inner_encrypted_layer_plaintext(desc));
}

inline std::string encrypt_layer(const hs_descriptor_t *desc, const std::string &plain,
                                 bool superencrypted, const uint8_t *cookie = nullptr)
{
  return take_string(
      encrypt_desc_data_and_base64(desc, cookie, plain.data(), plain.size(), superencrypted));
}

// The middle layer's plaintext around an inner layer given as plaintext.
inline std::string middle_of(const hs_descriptor_t *desc, const std::string &inner_plain,
                             const uint8_t *cookie = nullptr)
{
  // Works from the inside out: the inner layer is encrypted first and its base64 set into the
  // middle text, which comes back still unencrypted, so a test can edit it before assemble.
  const std::string inner_b64 = encrypt_layer(desc, inner_plain, false, cookie);
  return take_string(get_outer_encrypted_layer_plaintext(desc, inner_b64.c_str()));
}

// `body` (ending with a newline) followed by its signature line.
inline std::string sign(const std::string &body, const hsdesc::ServiceKeys &keys)
{
  ed25519_signature_t sig;
  // The prefix is signed along with the body but not written to the text. The signature covers
  // everything before its own line, so the body must already end with its newline.
  EXPECT_EQ(ed25519_sign_prefixed(&sig, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                                  HS_DESC_SIG_PREFIX, &keys.signing),
            0);
  char sig_b64[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(sig_b64, &sig);
  return body + "signature " + sig_b64 + "\n";
}

// The header should come from the same desc: the layer keys depend on the subcredential and the
// revision counter, and a decoder takes the counter from the header.
inline std::string assemble(const hs_descriptor_t *desc, const hsdesc::ServiceKeys &keys,
                            const std::string &header, const std::string &middle_plain)
{
  return sign(header + "superencrypted\n-----BEGIN MESSAGE-----\n" +
                  encrypt_layer(desc, middle_plain, true) + "-----END MESSAGE-----\n",
              keys);
}

// The text up to and including the newline before "signature".
inline std::string unsigned_part(const std::string &text)
{
  // The added one keeps the newline. Without a signature line find gives npos, the sum wraps to 0
  // and the result is empty.
  return text.substr(0, text.find("\nsignature ") + 1);
}

// ---- Comparison ----

inline void expect_same_cert(const zub_cert_t *a, const zub_cert_t *b)
{
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytes(a->encoded, a->encoded_len), bytes(b->encoded, b->encoded_len));
}

inline void expect_same_lspec(const hs_desc_link_specifier_t *a, const hs_desc_link_specifier_t *b)
{
  // Must hold before the switch, since u is a union and the type says which member is set. The
  // default arm reads 32 bytes as an Ed25519 identity, so a further type needs its own case.
  ASSERT_EQ(a->type, b->type);
  switch (a->type) {
    case HS_DESC_LSPEC_IPV4:
    case HS_DESC_LSPEC_IPV6:
      EXPECT_EQ(zub_addr_family(&a->u.ap.addr), zub_addr_family(&b->u.ap.addr));
      EXPECT_TRUE(zub_addr_port_eq(&a->u.ap, &b->u.ap));
      break;
    case HS_DESC_LSPEC_LEGACY_ID:
      EXPECT_EQ(bytes(a->u.legacy_id, 20), bytes(b->u.legacy_id, 20));
      break;
    default:
      EXPECT_EQ(bytes(a->u.ed25519_id, 32), bytes(b->u.ed25519_id, 32));
  }
}

inline void expect_same_intro_point(const hs_desc_intro_point_t *a, const hs_desc_intro_point_t *b)
{
  ASSERT_EQ(smartlist_len(a->link_specifiers), smartlist_len(b->link_specifiers));
  for (int i = 0; i < smartlist_len(a->link_specifiers); ++i)
    expect_same_lspec(
        static_cast<const hs_desc_link_specifier_t *>(smartlist_get(a->link_specifiers, i)),
        static_cast<const hs_desc_link_specifier_t *>(smartlist_get(b->link_specifiers, i)));
  EXPECT_EQ(bytes(a->onion_key.public_key, 32), bytes(b->onion_key.public_key, 32));
  EXPECT_EQ(bytes(a->enc_key.public_key, 32), bytes(b->enc_key.public_key, 32));
  expect_same_cert(a->auth_key_cert, b->auth_key_cert);
  expect_same_cert(a->enc_key_cert, b->enc_key_cert);
  // Both or neither: below, only a's key is tested before b's is used.
  ASSERT_EQ(a->legacy.key != nullptr, b->legacy.key != nullptr);
  if (a->legacy.key) {
    EXPECT_TRUE(crypto_pk_eq_keys(a->legacy.key, b->legacy.key));
    EXPECT_EQ(bytes(a->legacy.cert.encoded, a->legacy.cert.len),
              bytes(b->legacy.cert.encoded, b->legacy.cert.len));
  }
}

// Every field the encoder writes; `decoded` must have been cross-certified.
inline void expect_same_descriptor(const hs_descriptor_t *built, const hs_descriptor_t *decoded)
{
  const hs_desc_plaintext_data_t *pa = &built->plaintext_data, *pb = &decoded->plaintext_data;
  EXPECT_EQ(pa->version, pb->version);
  EXPECT_EQ(pa->lifetime_sec, pb->lifetime_sec);
  EXPECT_EQ(pa->revision_counter, pb->revision_counter);
  EXPECT_TRUE(ed25519_pubkey_eq(&pa->signing_pubkey, &pb->signing_pubkey));
  EXPECT_TRUE(ed25519_pubkey_eq(&pa->blinded_pubkey, &pb->blinded_pubkey));
  expect_same_cert(pa->signing_key_cert, pb->signing_key_cert);
  EXPECT_EQ(bytes(built->subcredential, 32), bytes(decoded->subcredential, 32));

  const hs_desc_superencrypted_data_t *sa = &built->superencrypted_data,
                                      *sb = &decoded->superencrypted_data;
  EXPECT_EQ(bytes(sa->auth_ephemeral_pubkey.public_key, 32),
            bytes(sb->auth_ephemeral_pubkey.public_key, 32));
  ASSERT_EQ(smartlist_len(sa->clients), smartlist_len(sb->clients));
  for (int i = 0; i < smartlist_len(sa->clients); ++i)
    EXPECT_EQ(bytes(smartlist_get(sa->clients, i), sizeof(hs_desc_authorized_client_t)),
              bytes(smartlist_get(sb->clients, i), sizeof(hs_desc_authorized_client_t)));

  const hs_desc_encrypted_data_t *ea = &built->encrypted_data, *eb = &decoded->encrypted_data;
  EXPECT_EQ(ea->create2_ntor, eb->create2_ntor);
  EXPECT_EQ(ea->single_onion_service, eb->single_onion_service);
  // Checked only for the decoded side; the built descriptor has to come with a list.
  ASSERT_TRUE(eb->intro_auth_types);
  ASSERT_EQ(smartlist_len(ea->intro_auth_types), smartlist_len(eb->intro_auth_types));
  for (int i = 0; i < smartlist_len(ea->intro_auth_types); ++i)
    EXPECT_STREQ(static_cast<const char *>(smartlist_get(ea->intro_auth_types, i)),
                 static_cast<const char *>(smartlist_get(eb->intro_auth_types, i)));
  ASSERT_EQ(smartlist_len(ea->intro_points), smartlist_len(eb->intro_points));
  for (int i = 0; i < smartlist_len(ea->intro_points); ++i) {
    const auto *ipb =
        static_cast<const hs_desc_intro_point_t *>(smartlist_get(eb->intro_points, i));
    EXPECT_TRUE(ipb->cross_certified);
    expect_same_intro_point(
        static_cast<const hs_desc_intro_point_t *>(smartlist_get(ea->intro_points, i)), ipb);
  }
}

using hsdesc::DescOwner;

}  // namespace hstest
