/*
 * Takes a signed document as plain text, cuts out the base64 objects that follow given keyword
 * lines, rebuilds the exact bytes each signature covers and compares them with what the signature
 * carries. The document-level functions at the end drive the small helpers above them and stop at
 * the first failure, so later steps may rely on earlier ones. The helpers signal trouble with an
 * empty string or a null key, which their callers turn into a reason. The extra-info check needs
 * the descriptor as well, because the identity key and the expected digests are read from there.
 * Nothing is kept between calls.
 */
#pragma once
// Checks of a router descriptor and an extra-info document made with
// OpenSSL and libsodium alone, apart from the daemon's own parsers: both
// RSA signatures (opened with EVP_PKEY_verify_recover), the Ed25519
// certificate and document signatures (crypto_sign_verify_detached), the
// TAP onion key's 52-byte cross-certificate, and the two extra-info
// digests the descriptor names. Each check gives "" or what failed.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

namespace desc_check {

// Accepts both wrapped objects and unpadded single-line values: line ends are dropped and missing
// "=" signs are put back before decoding. Input that is not base64 gives an empty string, the same
// as no input.
inline std::string b64decode(const std::string &in)
{
  std::string clean;
  for (char c : in)
    if (c != '\n' && c != '\r')
      clean += c;
  while (clean.size() % 4)
    clean += '=';
  std::string out(clean.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(clean.data()),
                                int(clean.size()));
  if (n < 0)
    return {};
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the padding
  // has to be taken off by hand. An unpadded 86-character signature value grows to 88, decodes to
  // 66 and is cut to its real 64 bytes.
  size_t pad = 0;
  while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=')
    ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

inline std::string sha1(const std::string &s)
{
  unsigned char d[20];
  EVP_Digest(s.data(), s.size(), d, nullptr, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char *>(d), 20);
}

inline std::string sha256(const std::string &s)
{
  unsigned char d[32];
  EVP_Digest(s.data(), s.size(), d, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(d), 32);
}

inline std::string hex(const std::string &s)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The decoded body of the object that follows the line `keyword` (a whole
// line, e.g. "signing-key"); empty when absent.
inline std::string object_after(const std::string &text, const std::string &keyword)
{
  // The leading newline ties the keyword to the start of a line, and the BEGIN marker right after
  // it keeps a bare mention of the keyword from matching.
  const std::string key = "\n" + keyword + "\n-----BEGIN ";
  size_t at = text.find(key);
  if (at == std::string::npos) {
    // A keyword on the very first line has no newline before it, so that case is compared without
    // it.
    if (text.compare(0, key.size() - 1, key.substr(1)) != 0)
      return {};
    at = 0;
  } else {
    ++at;
  }
  // The body starts after the newline that ends the BEGIN line, whatever tag that line has.
  const size_t body = text.find('\n', text.find("-----BEGIN ", at));
  const size_t end = text.find("-----END ", body);
  if (body == std::string::npos || end == std::string::npos)
    return {};
  return b64decode(text.substr(body + 1, end - body - 1));
}

// The first word after "keyword " at the start of a line.
inline std::string value_of(const std::string &text, const std::string &keyword)
{
  // Needing a newline in front means that a keyword on the document's first line is not found.
  const std::string key = "\n" + keyword + " ";
  const size_t at = text.find(key);
  if (at == std::string::npos)
    return {};
  const size_t start = at + key.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a bare PKCS#1 public key, not a SubjectPublicKeyInfo. The decoder moves the pointer it is
// given, hence the local copy. Bytes that do not decode give null.
inline pkey_ptr rsa_public_key(const std::string &pkcs1_der)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pkcs1_der.data());
  return pkey_ptr(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(pkcs1_der.size())));
}

// The bytes a PKCS#1 v1.5 signature carries, or empty when it does not open.
inline std::string verify_recover(EVP_PKEY *key, const std::string &sig)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 512 bytes hold what a key of up to 4096 bits can recover. No digest algorithm is set on the
  // context, so the result is the raw payload without a DigestInfo around it.
  std::string out(512, '\0');
  size_t len = out.size();
  const bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                          reinterpret_cast<const unsigned char *>(sig.data()),
                                          sig.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok)
    return {};
  out.resize(len);
  return out;
}

// The RSA signature block after "router-signature\n" covers `start_keyword`
// through that line.
inline std::string rsa_signature(const std::string &text, const std::string &start_keyword,
                                 EVP_PKEY *identity)
{
  const size_t start = text.find(start_keyword);
  const size_t sig_line = text.find("\nrouter-signature\n");
  if (start != 0 || sig_line == std::string::npos)
    return "no signed part";
  // The signed bytes include the keyword line and its newline but none of the signature object
  // below it.
  const std::string signed_part = text.substr(0, sig_line + strlen("\nrouter-signature\n"));
  const std::string sig = object_after(text, "router-signature");
  if (sig.empty())
    return "no RSA signature";
  // A signature that does not open gives an empty string, which can never equal a 20-byte digest,
  // so both kinds of failure end here.
  if (verify_recover(identity, sig) != sha1(signed_part))
    return "RSA signature does not carry the digest";
  return "";
}

// The Ed25519 certificate's certified key, after checking the certificate's
// own signature with the master key it includes.
inline std::string ed25519_certified_key(const std::string &cert, std::string *master_out)
{
  // 40 fixed bytes and a 64-byte signature are the least a certificate can have; this also keeps
  // the fixed offsets below within bounds.
  if (cert.size() < 40 + 64 || cert[0] != 1)
    return {};
  const std::string key = cert.substr(7, 32);
  size_t pos = 40;
  const int n_ext = static_cast<unsigned char>(cert[39]);
  std::string master;
  // Each extension is a two-byte big-endian length, a type byte, a flags byte and the data. With
  // one 32-byte key extension, pos goes from 40 to 76 and the certificate must be 140 bytes long.
  for (int i = 0; i < n_ext; ++i) {
    if (pos + 4 > cert.size())
      return {};
    const size_t len = (size_t(static_cast<unsigned char>(cert[pos])) << 8) |
                       static_cast<unsigned char>(cert[pos + 1]);
    if (cert[pos + 2] == 4 && len == 32)
      master = cert.substr(pos + 4, 32);
    pos += 4 + len;
  }
  // Exactly the signature must remain after the extensions. This also rejects a length that ran
  // past the end, since the loop itself checks only the four header bytes.
  if (master.size() != 32 || pos + 64 != cert.size())
    return {};
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(cert.data()) + pos,
                                  reinterpret_cast<const unsigned char *>(cert.data()), pos,
                                  reinterpret_cast<const unsigned char *>(master.data())) != 0)
    return {};
  // Written only once the certificate has verified, so a caller never receives an unproven master
  // key.
  if (master_out)
    *master_out = master;
  return key;
}

// "router-sig-ed25519" over the prefix and everything before its value.
inline std::string ed25519_signature(const std::string &text, std::string *master_out)
{
  const std::string cert = object_after(text, "identity-ed25519");
  if (cert.empty())
    return "no Ed25519 certificate";
  const std::string signing_key = ed25519_certified_key(cert, master_out);
  if (signing_key.empty())
    return "Ed25519 certificate does not verify";
  const std::string key = "\nrouter-sig-ed25519 ";
  const size_t at = text.find(key);
  if (at == std::string::npos)
    return "no Ed25519 signature";
  const std::string sig = b64decode(value_of(text, "router-sig-ed25519"));
  // What is signed is the SHA-256 of the prefix and the text up to and including the space after
  // the keyword. The signing key certified above verifies it, not the master key.
  const std::string digest =
      sha256("Zub router descriptor signature v1" + text.substr(0, at + key.size()));
  if (sig.size() != 64 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.data()),
                                  reinterpret_cast<const unsigned char *>(digest.data()), 32,
                                  reinterpret_cast<const unsigned char *>(signing_key.data())) != 0)
    return "Ed25519 signature does not verify";
  return "";
}

// Every signature of a router descriptor, and its TAP cross-certificate
// when it has Ed25519 lines.
inline std::string router_descriptor(const std::string &text)
{
  pkey_ptr identity = rsa_public_key(object_after(text, "signing-key"));
  if (!identity)
    return "no identity key";
  if (std::string e = rsa_signature(text, "router ", identity.get()); !e.empty())
    return e;
  // A descriptor without Ed25519 lines passes on its RSA signature alone.
  if (text.find("\nidentity-ed25519\n") == std::string::npos)
    return "";
  std::string master;
  if (std::string e = ed25519_signature(text, &master); !e.empty())
    return e;
  pkey_ptr onion = rsa_public_key(object_after(text, "onion-key"));
  const std::string cc = object_after(text, "onion-key-crosscert");
  if (!onion || cc.empty())
    return "no TAP cross-certificate";
  // The onion key signs the 20-byte SHA-1 of the identity key followed by the 32-byte master key,
  // 52 bytes in all, which ties the three keys together.
  const std::string expected = sha1(object_after(text, "signing-key")) + master;
  const std::string carried = verify_recover(onion.get(), cc);
  if (carried.size() != 52 || carried != expected)
    return "TAP cross-certificate does not carry the identity digest and master key";
  return "";
}

// The extra-info document's signatures with the descriptor's identity key,
// and the descriptor's "extra-info-digest" naming it.
inline std::string extrainfo_document(const std::string &text, const std::string &descriptor)
{
  pkey_ptr identity = rsa_public_key(object_after(descriptor, "signing-key"));
  if (!identity)
    return "no identity key";
  if (std::string e = rsa_signature(text, "extra-info ", identity.get()); !e.empty())
    return e;
  if (text.find("\nidentity-ed25519\n") != std::string::npos)
    if (std::string e = ed25519_signature(text, nullptr); !e.empty())
      return e;
  const size_t line = descriptor.find("\nextra-info-digest ");
  if (line == std::string::npos)
    return "no extra-info-digest";
  // Cannot be missing here, because rsa_signature has already failed a document without this line.
  const size_t sig_line = text.find("\nrouter-signature\n");
  // The two digests cover different stretches: SHA-1 stops after the "router-signature" line,
  // while SHA-256 takes the whole text, signature included. Trailing bytes added to the document
  // therefore change only the second.
  const std::string d1 = hex(sha1(text.substr(0, sig_line + strlen("\nrouter-signature\n"))));
  std::string d256(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  const std::string raw256 = sha256(text);
  sodium_bin2base64(d256.data(), d256.size(),
                    reinterpret_cast<const unsigned char *>(raw256.data()), 32,
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // The encoded length counts the terminating NUL, so the buffer has 44 bytes for 43 characters
  // and the NUL must go before the comparison.
  d256.resize(strlen(d256.c_str()));
  const size_t end = descriptor.find('\n', line + 1);
  // The whole line is compared, so lower-case hex, a missing second digest or an extra word fails
  // too.
  if (descriptor.substr(line + 1, end - line - 1) != "extra-info-digest " + d1 + " " + d256)
    return "extra-info-digest does not name the document";
  return "";
}

}  // namespace desc_check
