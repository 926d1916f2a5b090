/*
 * Writes directory documents as text (key certificates, consensuses, votes and detached
 * signatures) and signs them with RSA keys derived from fixed labels, so the same layout can be
 * produced again without stored keys. Authorities and their keys are made on first use and kept in
 * one process-wide cache, from which the document builders take names, digests and signing keys.
 * Relay entries come from a small seeded generator, and a second function turns one list into a
 * later, partly changed one. Each builder assembles the text to be signed first, signs it, and
 * only then applies faults meant to break the signature. An OpenSSL failure aborts the process
 * instead of being returned.
 */
#include "support/dirdoc_gen.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dirgen {

namespace {

// Ends the process, so the helpers below need no error results and their callers need not check
// for null.
[[noreturn]] void die(const char *what)
{
  fprintf(stderr, "dirdoc_gen: %s failed\n", what);
  abort();
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

BnPtr bn_new()
{
  BIGNUM *b = BN_new();
  if (!b)
    die("BN_new");
  return BnPtr(b, BN_clear_free);
}

// A prime of `bits` bits (top two set, so two of them make a modulus of
// twice the size) found by walking up from bytes drawn from `label`, with
// p - 1 prime to 65537.
BnPtr label_prime(const std::string &label, int bits, BN_CTX *ctx)
{
  std::string bytes;
  // Each SHA-256 block gives 256 bits, so a 512-bit prime uses blocks 0 and 1. The size is cut to
  // whole bytes, so bits should be a multiple of 8.
  for (int block = 0; int(bytes.size()) * 8 < bits; ++block)
    bytes += sha256(label + "/" + std::to_string(block));
  bytes.resize(size_t(bits / 8));
  BnPtr p = bn_new(), rem = bn_new();
  // With the top two bits set each prime is at least 0.75 of its range, and 0.75 * 0.75 = 0.5625
  // is over one half, so the product never comes out a bit short. Setting bit 0 makes the start
  // odd, and steps of two keep it odd.
  if (!BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()),
                 p.get()) ||
      !BN_set_bit(p.get(), bits - 1) || !BN_set_bit(p.get(), bits - 2) || !BN_set_bit(p.get(), 0))
    die("BN_bin2bn");
  for (;;) {
    // A remainder of 1 means that 65537 divides p - 1; the private exponent, an inverse of 65537,
    // would then not exist. This cheap test comes before the costly primality test.
    const BN_ULONG r = BN_mod_word(p.get(), 65537);
    if (r != 1 && BN_check_prime(p.get(), ctx, nullptr) == 1)
      return p;
    if (!BN_add_word(p.get(), 2))
      die("BN_add_word");
  }
}

}  // namespace

// Builds the same key for the same label and size each time. The caller owns the result; the keys
// made for authorities are handed to the cache, which frees them.
EVP_PKEY *fixed_rsa_key(const std::string &label, int bits)
{
  BN_CTX *ctx = BN_CTX_new();
  if (!ctx)
    die("BN_CTX_new");
  BnPtr p = label_prime(label + "/p", bits / 2, ctx);
  BnPtr q = label_prime(label + "/q", bits / 2, ctx);
  // The swap must come before anything is derived, since dp, dq and qinv each belong to a
  // particular one of the two primes.
  if (BN_cmp(p.get(), q.get()) < 0)
    std::swap(p, q);
  BnPtr n = bn_new(), e = bn_new(), d = bn_new(), p1 = bn_new(), q1 = bn_new(), phi = bn_new(),
        dp = bn_new(), dq = bn_new(), qinv = bn_new();
  // The || chain runs left to right and later terms use earlier results: p1 and q1 feed phi, phi
  // feeds d, and d feeds dp and dq. Reordering the terms would compute with zeros.
  if (!BN_set_word(e.get(), 65537) || !BN_mul(n.get(), p.get(), q.get(), ctx) ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx) ||
      !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx) || !BN_mod(dq.get(), d.get(), q1.get(), ctx) ||
      !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx))
    die("RSA key arithmetic");
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must stay alive up to that call.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    die("OSSL_PARAM_BLD");
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx) <= 0 ||
      EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) <= 0)
    die("EVP_PKEY_fromdata");
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_CTX_free(ctx);
  return key;
}

namespace {

// The "type-specific" structure gives the bare PKCS#1 public key, not a SubjectPublicKeyInfo. Key
// digests are taken over this form, so changing it would change every fingerprint. OpenSSL
// allocates the buffer, which is copied and then released.
std::string encode_public(EVP_PKEY *key, const char *format)
{
  OSSL_ENCODER_CTX *ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, format, "type-specific", nullptr);
  unsigned char *data = nullptr;
  size_t len = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx, &data, &len))
    die("OSSL_ENCODER_to_data");
  std::string out(reinterpret_cast<char *>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

std::string digest_with(const EVP_MD *md, const std::string &s)
{
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(s.data(), s.size(), out, &len, md, nullptr))
    die("EVP_Digest");
  return std::string(reinterpret_cast<char *>(out), len);
}

// Maps the algorithm word of a signature line to the digest to be signed. An empty name counts as
// SHA-1, matching signature lines that leave the word out.
std::string digest_by_name(const std::string &alg, const std::string &s)
{
  if (alg.empty() || alg == "sha1")
    return sha1(s);
  if (alg == "sha256")
    return sha256(s);
  if (alg == "sha512")
    return digest_with(EVP_sha512(), s);
  if (alg == "sha3-256")
    return digest_with(EVP_sha3_256(), s);
  if (alg == "sha3-512")
    return digest_with(EVP_sha3_512(), s);
  return sha256(s);  // an unknown name still gets some signature
}

// Owns the keys of all authorities and spares. Slots that were never filled hold null, which
// EVP_PKEY_free ignores.
struct Keys {
  std::vector<Authority> auths;
  std::vector<EVP_PKEY *> spares;
  ~Keys()
  {
    for (auto &a : auths) {
      EVP_PKEY_free(a.identity);
      EVP_PKEY_free(a.signing);
    }
    for (auto *k : spares)
      EVP_PKEY_free(k);
  }
};

// Built on first call and destroyed at exit, so keys obtained through it must not be freed by
// callers.
Keys &keys()
{
  static Keys k;
  return k;
}

// Deterministic bytes, so that generated documents are the same each run.
struct Lcg {
  // The state is the only input to later output, so adding, removing or moving a draw changes
  // everything generated after it.
  uint64_t s;
  uint32_t next()
  {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Only the upper 31 bits are returned, so the top bit of the result is always zero; a caller
    // that wants the full 32-bit range has to combine draws.
    return uint32_t(s >> 33);
  }
  std::string bytes(size_t n)
  {
    std::string out(n, '\0');
    for (auto &c : out)
      c = char(next());
    return out;
  }
};

}  // namespace

std::string public_der(EVP_PKEY *key) { return encode_public(key, "DER"); }
std::string key_digest(EVP_PKEY *key) { return sha1(public_der(key)); }

// Returns authority i, for i from 0 to 15; at() throws for anything else. Both vectors get their
// full size once and never grow, so references handed out earlier stay valid. A null identity
// marks a slot not yet filled, which means that a test pays only for the keys it uses. Authority
// 3, for example, gets ports 7006 and 7007.
const Authority &authority(int i)
{
  Keys &k = keys();
  if (k.auths.empty()) {
    k.auths.resize(16);
    k.spares.resize(16);
  }
  Authority &a = k.auths.at(size_t(i));
  if (!a.identity) {
    a.identity = fixed_rsa_key("authority-identity-" + std::to_string(i));
    a.signing = fixed_rsa_key("authority-signing-" + std::to_string(i));
    a.id_digest = key_digest(a.identity);
    a.sk_digest = key_digest(a.signing);
    a.nickname = "auth" + std::to_string(i);
    a.contact = "auth" + std::to_string(i) + " <ops@example.org>";
    a.dir_port = uint16_t(7000 + 2 * i);
    a.or_port = uint16_t(7001 + 2 * i);
  }
  return a;
}

// A key the authority does not claim as its own, used to make signatures that fail. The call to
// authority() comes first because it sizes the vector of spares. The cache keeps ownership.
EVP_PKEY *spare_key(int i)
{
  authority(i);
  EVP_PKEY *&k = keys().spares.at(size_t(i));
  if (!k)
    k = fixed_rsa_key("authority-spare-" + std::to_string(i));
  return k;
}

// Lists the build's own version and, if it has a suffix, the plain release as well: "1.2.3-dev"
// gives "1.2.3-dev,1.2.3", while "1.2.3" stays a single item.
std::string recommended_versions()
{
  const std::string mine = ZUB_VERSION_TEXT;
  const std::string release = mine.substr(0, mine.find('-'));
  return release == mine ? mine : mine + "," + release;
}

std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string b64_nopad(const std::string &bytes)
{
  // The extra byte is for the NUL that EVP_EncodeBlock writes. A 20-byte digest needs 28
  // characters plus that NUL and ends up as 27 once its "=" is removed; a 32-byte one ends up as
  // 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  return out;
}

// Formats in UTC, so the text does not depend on the machine's time zone: 0 gives "1970-01-01
// 00:00:00".
std::string iso_time(time_t t)
{
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string sha1(const std::string &s) { return digest_with(EVP_sha1(), s); }
std::string sha256(const std::string &s) { return digest_with(EVP_sha256(), s); }

// Signs the bytes as they are: with no digest algorithm set, PKCS#1 v1.5 padding goes straight
// around the data without a DigestInfo. Callers therefore pass a finished digest, which must be at
// least 11 bytes shorter than the modulus. The first EVP_PKEY_sign call, with a null output, only
// asks for the size.
std::string rsa_sign_raw(EVP_PKEY *key, const std::string &data)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
                    data.size()) <= 0)
    die("EVP_PKEY_sign setup");
  std::string out(len, '\0');
  if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                    reinterpret_cast<const unsigned char *>(data.data()), data.size()) <= 0)
    die("EVP_PKEY_sign");
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string armor(const std::string &tag, const std::string &bytes)
{
  std::string out = "-----BEGIN " + tag + "-----\n";
  // 48 bytes make exactly 64 characters, and as 48 is a multiple of three only the last line can
  // have padding. A 128-byte signature becomes lines of 64, 64 and 44 characters.
  for (size_t i = 0; i < bytes.size(); i += 48) {
    std::string chunk = bytes.substr(i, 48);
    std::string line(66, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(line.data()),
                            reinterpret_cast<const unsigned char *>(chunk.data()),
                            int(chunk.size()));
    line.resize(size_t(n));
    out += line + "\n";
  }
  out += "-----END " + tag + "-----\n";
  return out;
}

std::string public_pem(EVP_PKEY *key) { return encode_public(key, "PEM"); }

// Builds the certificate in the order fields, padding, certification line, signature. Faults that
// should leave the signature valid act on the text before signing; the byte flip acts after it.
std::string certificate(const CertLayout &layout)
{
  const Authority &a = authority(layout.authority);
  EVP_PKEY *signing = layout.signing ? layout.signing : a.signing;
  time_t expires = layout.expires;
  // One second of life; the certificate is still correctly signed, so expiry is the only thing
  // wrong with it.
  if (layout.fault == Fault::ExpiredCert)
    expires = layout.published + 1;
  std::string head = "dir-key-certificate-version 3\n";
  if (layout.dir_address)
    head += "dir-address " + a.address + ":" + std::to_string(a.dir_port) + "\n";
  head += "fingerprint " + hex(a.id_digest) + "\n";
  head += "dir-key-published " + iso_time(layout.published) + "\n";
  head += "dir-key-expires " + iso_time(expires) + "\n";
  head += "dir-identity-key\n" + public_pem(a.identity);
  head += "dir-signing-key\n" + public_pem(signing);
  // The cross-certificate is the signing key's signature over the raw identity digest. The spare
  // key makes one that does not open with the signing key printed just above.
  EVP_PKEY *cross_key = layout.fault == Fault::WrongCrossKey ? spare_key(layout.authority) : signing;
  head += "dir-key-crosscert\n" + armor("ID SIGNATURE", rsa_sign_raw(cross_key, a.id_digest));

  const std::string tail_line = "dir-key-certification\n";
  // Padding is part of the signed text, so the signature's size must be known before it exists.
  // Armour length depends only on the byte count, so 128 zero bytes measure it: 225 characters.
  // The total is exact only if the identity key's signatures are 128 bytes long.
  const size_t sig_block = armor("SIGNATURE", std::string(128, '\0')).size();
  std::string pad;
  if (layout.pad_to) {
    // The subtraction is unsigned, so a nonzero pad_to must equal the unpadded size or exceed it
    // by at least five, the length of an empty pad line.
    size_t need = layout.pad_to - head.size() - tail_line.size() - sig_block;
    while (need > 0) {
      size_t len = std::min<size_t>(need, 1000);
      // Avoids leaving a rest too short for a line of its own. With 1003 bytes needed, a full 1000
      // would leave 3, so this line takes 994 and the next one 9.
      if (need - len > 0 && need - len < 6)
        len -= 6;
      // "pad ", the filler and the newline add up to len: 4 + (len - 5) + 1.
      pad += "pad " + std::string(len - 5, 'x') + "\n";
      need -= len;
    }
  }
  std::string signed_part = head + pad + tail_line;
  EVP_PKEY *cert_key = layout.fault == Fault::WrongKey ? spare_key(layout.authority) : a.identity;
  std::string doc = signed_part + armor("SIGNATURE", rsa_sign_raw(cert_key, sha1(signed_part)));
  if (layout.fault == Fault::FlipSignedByte) {
    // The published time's last second digit: still a valid time.
    size_t p = doc.find("\ndir-key-published ");
    // Steps from the newline before the keyword to the one that ends the line, then back to its
    // last digit. The signature is already made, so it no longer matches, while the length stays
    // the same.
    p = doc.find('\n', p + 1) - 1;
    doc[p] = doc[p] == '0' ? '1' : '0';
  }
  return doc;
}

// Makes n entries in ascending identity order. Each entry uses the same number of draws and none
// depends on n, so with one seed a shorter list is the beginning of a longer one.
std::vector<Entry> relays(int n, uint32_t seed)
{
  Lcg rng{seed};
  std::vector<Entry> out;
  // The four sets are dealt out in turn by i % 4; null fills the shorter rows and is skipped.
  // Relays with i % 4 == 1 are the exits, and they also get an IPv6 address and an exit summary
  // below.
  static const char *const flag_sets[][6] = {
      {"Fast", "Running", "Stable", "Valid", nullptr},
      {"Exit", "Fast", "Guard", "Running", "Stable", "Valid"},
      {"HSDir", "Running", "V2Dir", "Valid", nullptr},
      {"Running", "Valid", nullptr},
  };
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.nickname = "relay" + std::to_string(i);
    // The first four bytes order the identities.
    const uint32_t k = uint32_t(i + 1) * 9973u;
    // Written big-endian so that byte order equals number order: relay 0 starts with 00 00 26 F5
    // (9973). The product stays within 32 bits for about 430,000 relays, beyond which the order
    // would no longer hold.
    e.identity = std::string{char(k >> 24), char(k >> 16), char(k >> 8), char(k)} +
                 rng.bytes(16);
    e.desc_digest = rng.bytes(20);
    e.md_digest = rng.bytes(32);
    e.published = 1767225600 - time_t(rng.next() % 86400);
    // Spreads the index over three octets, so addresses differ for the first 2^24 relays: index
    // 70000 becomes 10.1.17.112.
    e.ipv4 = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
             "." + std::to_string(i & 255);
    e.or_port = std::to_string(9001 + i % 100);
    e.dir_port = (i % 3 == 0) ? "9030" : "0";
    if (i % 4 == 1)
      e.ipv6 = "[2001:db8::" + std::to_string(i % 9999 + 1) + "]:9001";
    e.flags.clear();
    for (const char *f : flag_sets[i % 4])
      if (f)
        e.flags.push_back(f);
    e.w = {"Bandwidth=" + std::to_string(rng.next() % 100000)};
    if (i % 4 == 1)
      e.exit_summary = "accept 80,443";
    out.push_back(std::move(e));
  }
  return out;
}

// Derives a later relay list from base: about a share churn of the relays is picked, a quarter of
// those leave and the rest change in one respect. As many new relays join as left. With 1000
// relays and churn 0.2, roughly 50 are replaced and 150 altered. The same arguments give the same
// changes.
std::vector<Entry> successor(const std::vector<Entry> &base, double churn, uint32_t seed)
{
  Lcg rng{uint64_t(seed) * 0x9E3779B97F4A7C15ULL + 7};
  // Scales churn, limited to 0..1, to the 32-bit range of pick: 0.25 gives 1073741823.
  const uint32_t threshold = uint32_t(std::clamp(churn, 0.0, 1.0) * 4294967295.0);
  static const char *const flag_choices[][6] = {
      {"Fast", "Guard", "Running", "Stable", "Valid", nullptr},
      {"Exit", "Fast", "Running", "Valid", nullptr},
      {"BadExit", "Exit", "Running", "Valid", nullptr},
      {"Fast", "HSDir", "Running", "Stable", "V2Dir", "Valid"},
  };
  auto random_flags = [&] {
    std::vector<std::string> flags;
    for (const char *f : flag_choices[rng.next() % 4])
      if (f)
        flags.push_back(f);
    return flags;
  };
  std::vector<Entry> out;
  int left = 0;
  for (const Entry &old : base) {
    // Two draws: the first (full range) picks, the second says how.
    const uint32_t pick = rng.next() << 1 | (rng.next() & 1);
    const uint32_t how = rng.next() % 4;
    // The test for zero makes churn 0 keep every relay, even if pick happens to be 0. At churn 1
    // the threshold is the largest 32-bit value, so no relay is kept unchanged.
    if (threshold == 0 || pick > threshold) {
      out.push_back(old);
      continue;
    }
    if (how == 0) {
      ++left;
      continue;
    }
    Entry e = old;
    // Exactly one aspect changes: flags, bandwidth, address with port, or the descriptor. Identity
    // and nickname stay, so the relay is still recognisable as the same one.
    switch (rng.next() % 4) {
      case 0:
        e.flags = random_flags();
        break;
      case 1:
        e.w = {"Bandwidth=" + std::to_string(rng.next() % 100000)};
        break;
      case 2:
        e.ipv4 = "10." + std::to_string(rng.next() % 256) + "." +
                 std::to_string(rng.next() % 256) + "." + std::to_string(rng.next() % 256);
        e.or_port = std::to_string(1024 + rng.next() % 60000);
        break;
      default:
        // A new descriptor changes both digests together and moves its publication time forward by
        // one to two hours.
        e.desc_digest = rng.bytes(20);
        e.md_digest = rng.bytes(32);
        e.published += 3600 + time_t(rng.next() % 3600);
        break;
    }
    out.push_back(std::move(e));
  }
  for (int k = 0; k < left; ++k) {
    Entry e;
    // The seed is part of the name, so joiners from rounds with different seeds have different
    // names: seed 5 starts with "joined5x0".
    e.nickname = "joined" + std::to_string(seed) + "x" + std::to_string(k);
    e.identity = rng.bytes(20);
    e.desc_digest = rng.bytes(20);
    e.md_digest = rng.bytes(32);
    e.published = 1767225600 - time_t(rng.next() % 86400);
    e.ipv4 = "10.200." + std::to_string(k / 256 % 256) + "." + std::to_string(k % 256);
    e.or_port = std::to_string(9001 + rng.next() % 100);
    e.flags = random_flags();
    e.w = {"Bandwidth=" + std::to_string(rng.next() % 100000)};
    out.push_back(std::move(e));
  }
  // New identities are random and were appended at the end, so the list must be sorted again.
  // std::string compares bytes as unsigned values, which is the order of the raw identities. The
  // removal of duplicates below works only on neighbours and so relies on this sort.
  std::sort(out.begin(), out.end(),
            [](const Entry &a, const Entry &b) { return a.identity < b.identity; });
  // A joining identity equal to a kept one would break the order; drop it.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Entry &a, const Entry &b) { return a.identity == b.identity; }),
            out.end());
  return out;
}

namespace {

std::string join(const std::vector<std::string> &v, const char *sep = " ")
{
  std::string out;
  for (size_t i = 0; i < v.size(); ++i)
    out += (i ? sep : "") + v[i];
  return out;
}

// Writes one relay's lines. Optional fields that are empty leave out their line, but the "s" line
// is written even without flags. The extra lines go in verbatim at the end, so a test can add
// malformed ones.
std::string entry_text(const Entry &e, bool vote, bool md)
{
  std::string out = "r " + e.nickname + " " + b64_nopad(e.identity) + " ";
  // The microdescriptor form has no descriptor digest on its "r" line; a consensus entry carries
  // the microdescriptor digest on an "m" line further down instead.
  if (!md)
    out += b64_nopad(e.desc_digest) + " ";
  out += iso_time(e.published) + " " + e.ipv4 + " " + e.or_port + " " + e.dir_port + "\n";
  if (!e.ipv6.empty())
    out += "a " + e.ipv6 + "\n";
  out += "s" + (e.flags.empty() ? std::string() : " " + join(e.flags)) + "\n";
  if (!e.version.empty())
    out += "v " + e.version + "\n";
  if (!e.protocols.empty())
    out += "pr " + e.protocols + "\n";
  if (!e.w.empty())
    out += "w " + join(e.w) + "\n";
  if (!e.exit_summary.empty())
    out += "p " + e.exit_summary + "\n";
  // A vote takes its "m" lines from vote_m as ready text and ignores md_digest, even when md is
  // set.
  if (vote) {
    for (const auto &m : e.vote_m)
      out += "m " + m + "\n";
    if (!e.ed25519.empty())
      out += "id ed25519 " + e.ed25519 + "\n";
  } else if (md && !e.md_digest.empty()) {
    out += "m " + b64_nopad(e.md_digest) + "\n";
  }
  for (const auto &x : e.extra)
    out += x + "\n";
  return out;
}

}  // namespace

// Assembles a consensus or a vote in document order: header, authorities, relays, footer,
// signatures. Everything up to the first signature keyword is fixed before any signing starts, so
// lines added to the document belong above that point unless they are meant to be unsigned.
std::string networkstatus(const NsLayout &layout)
{
  std::string doc = "network-status-version 3";
  // flavor_arg replaces only the word on this line; the relay entries still follow
  // layout.microdesc, so a test can make the two disagree.
  if (!layout.flavor_arg.empty())
    doc += " " + layout.flavor_arg;
  else if (layout.microdesc)
    doc += " microdesc";
  doc += "\n";
  doc += layout.vote ? "vote-status vote\n" : "vote-status consensus\n";
  if (layout.vote)
    doc += "consensus-methods 25 26 27 28\npublished " + iso_time(layout.valid_after - 300) + "\n";
  else if (layout.consensus_method > 0)
    doc += "consensus-method " + std::to_string(layout.consensus_method) + "\n";
  doc += "valid-after " + iso_time(layout.valid_after) + "\n";
  // fresh and valid are lengths in seconds counted from valid_after, not points in time.
  doc += "fresh-until " + iso_time(layout.valid_after + layout.fresh) + "\n";
  doc += "valid-until " + iso_time(layout.valid_after + layout.valid) + "\n";
  doc += "voting-delay " + std::to_string(layout.vote_seconds) + " " +
         std::to_string(layout.dist_seconds) + "\n";
  doc += "client-versions " + layout.versions + "\nserver-versions " + layout.versions + "\n";
  doc += "known-flags" + (layout.known_flags.empty() ? "" : " " + join(layout.known_flags)) + "\n";
  for (const auto &line : layout.protocol_lines)
    doc += line + "\n";
  if (!layout.params.empty())
    doc += "params " + join(layout.params) + "\n";
  for (const auto &x : layout.extra_header)
    doc += x + "\n";
  size_t flip_at = 0;
  for (size_t i = 0; i < layout.voters.size(); ++i) {
    const Authority &a = authority(layout.voters[i]);
    doc += "dir-source " + a.nickname + " " + hex(a.id_digest) + " " + a.address + " " +
           a.address + " " + std::to_string(a.dir_port) + " " + std::to_string(a.or_port) + "\n";
    doc += "contact " + a.contact + "\n";
    // Remembers the last character of the first contact line, just before its newline, for the
    // byte flip at the end. It lies in free text, so the document's structure survives the change.
    if (i == 0)
      flip_at = doc.size() - 2;
    if (!layout.vote)
      doc += "vote-digest " + hex(sha1(a.nickname)) + "\n";
    // A vote comes from one authority, so only the first voter is written.
    if (layout.vote)
      break;
  }
  // A vote carries its author's key certificate. at(0) throws if the layout names no voter.
  if (layout.vote) {
    CertLayout cs;
    cs.authority = layout.voters.at(0);
    doc += certificate(cs);
  }
  std::vector<Entry> entries = layout.entries;
  // Breaks the ascending identity order before signing, so the signatures remain valid and only
  // the order is wrong.
  if (layout.fault == Fault::UnsortedEntries && entries.size() >= 2)
    std::swap(entries[0], entries[1]);
  for (const auto &e : entries)
    doc += entry_text(e, layout.vote, layout.microdesc);
  for (const auto &f : layout.footer)
    doc += f + "\n";

  std::vector<Signer> signers = layout.signers;
  // Without an explicit list, every voter signs a consensus with its own signing key, and only the
  // first voter signs a vote.
  if (signers.empty())
    for (int v : layout.voters) {
      signers.push_back(Signer{v, "", nullptr, "", ""});
      if (layout.vote)
        break;
    }
  // Taken once before the loop: each signature covers the text up to and including the space after
  // the first "directory-signature", never another signature. Signers can therefore be added or
  // removed without affecting the others.
  const std::string stretch = doc + "directory-signature ";
  for (size_t i = 0; i < signers.size(); ++i) {
    const Signer &s = signers[i];
    const Authority &a = authority(s.authority);
    EVP_PKEY *key = s.key ? s.key : a.signing;
    // Only the first signature is spoiled, so a consensus with several signers still has good
    // ones. Its line goes on naming the authority's usual signing key, unless the signer sets
    // something else.
    if (i == 0 && layout.fault == Fault::WrongKey)
      key = spare_key(s.authority);
    // The digest printed on the line is chosen in this order: an explicit claim, the signer's own
    // key, the authority's signing key. A claim can thus name a key other than the one that signs.
    const std::string sk = !s.claimed_sk.empty() ? s.claimed_sk
                           : s.key               ? key_digest(s.key)
                                                 : a.sk_digest;
    doc += "directory-signature " + (s.alg.empty() ? "" : s.alg + " ") + hex(a.id_digest) + " " +
           hex(sk) + "\n";
    // raw_object puts given bytes in place of a signature, for example ones of the wrong length.
    const std::string object =
        !s.raw_object.empty() ? s.raw_object : rsa_sign_raw(key, digest_by_name(s.alg, stretch));
    doc += armor("SIGNATURE", object);
  }
  for (const auto &x : layout.after_signatures)
    doc += x + "\n";
  // Runs after signing, so signatures over this text no longer match. The contact line ends in
  // ">", which becomes "g"; choosing between two letters guarantees a change.
  if (layout.fault == Fault::FlipSignedByte)
    doc[flip_at] = doc[flip_at] == 'g' ? 'h' : 'g';
  return doc;
}

// Recomputes the raw digest that networkstatus signs, from the finished text. The document must
// contain a "directory-signature" line; the stretch ends with the space after the first one.
std::string ns_signed_digest(const std::string &doc, bool want_sha256)
{
  size_t p = doc.find("\ndirectory-signature");
  p = doc.find(' ', p + 1);
  const std::string stretch = doc.substr(0, p + 1);
  return want_sha256 ? sha256(stretch) : sha1(stretch);
}

std::string detached_signatures(const DetachedLayout &layout)
{
  std::string doc = "consensus-digest " + hex(layout.ns_digest) + "\n";
  for (const auto &d : layout.additional_digests)
    doc += d + "\n";
  doc += "valid-after " + iso_time(layout.valid_after) + "\n";
  doc += "fresh-until " + iso_time(layout.valid_after + layout.fresh) + "\n";
  doc += "valid-until " + iso_time(layout.valid_after + layout.valid) + "\n";
  for (const auto &s : layout.sigs) {
    const Authority &a = authority(s.authority);
    // The plain SHA-1 signature has the short line without flavour and algorithm; any other
    // combination names both.
    if (s.flavor == "ns" && s.alg == "sha1")
      doc += "directory-signature " + hex(a.id_digest) + " " + hex(a.sk_digest) + "\n";
    else
      doc += "additional-signature " + s.flavor + " " + s.alg + " " + hex(a.id_digest) + " " +
             hex(a.sk_digest) + "\n";
    // Signs the digest given in the layout as it is, so the caller must supply the one that
    // belongs to the consensus, already computed with the named algorithm. A nonempty object is
    // written instead of a signature.
    doc += armor("SIGNATURE", s.object.empty() ? rsa_sign_raw(a.signing, s.digest) : s.object);
  }
  return doc;
}

}  // namespace dirgen
