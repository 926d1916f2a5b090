// Test relays and the documents they publish, signed with OpenSSL (RSA) and
// libsodium (Ed25519) directly, in the line order of the relay's writers.

#include <openssl/rsa.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/dirdoc_gen.h"

namespace dirgen {

namespace {

// Aborts in every build type, unlike assert, so a failed libsodium call cannot leave a half-made
// key behind a document.
[[noreturn]] void die(const char *what)
{
  fprintf(stderr, "dirdoc_gen: %s failed\n", what);
  abort();
}

// Goes in front of the text before SHA-256 for the Ed25519 signature, in descriptors and
// extra-info documents alike. It is hashed without its terminating NUL and never written into the
// document.
const char kEdPrefix[] = "Zub router descriptor signature v1";

// `sk` must be libsodium's 64-byte secret key form, seed then public key; its length is not
// checked here.
std::string ed_sign(const std::string &sk, const std::string &msg)
{
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(msg.data()),
                       msg.size(), reinterpret_cast<const unsigned char *>(sk.data()));
  return std::string(reinterpret_cast<char *>(sig), sizeof(sig));
}

// Appends big-endian whatever the host order: 0x01020304 goes out as the bytes 1, 2, 3, 4.
void put_u32(std::string &out, uint32_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((v >> shift) & 0xff);
}

// An Ed25519 certificate of `type` for `certified`, signed by `signer_sk`;
// with `include_signer` it carries the signer's key as an extension.
std::string ed_cert(uint8_t type, const std::string &certified, const std::string &signer_pk,
                    const std::string &signer_sk, time_t expires, bool include_signer,
                    bool break_sig)
{
  // With the signer extension the result is 76 signed bytes plus a 64-byte signature, 140 in all;
  // without it, 40 plus 64, or 104. This holds only for 32-byte keys, whose lengths are not
  // checked.
  std::string c;
  c += char(1);
  c += char(type);
  // Expiry is stored in whole hours, rounded up so the certificate never ends before `expires`:
  // 1769817600 gives 491616, and one second later gives 491617.
  put_u32(c, uint32_t((expires + 3599) / 3600));
  c += char(1);  // an Ed25519 key
  c += certified;
  // One extension follows. Its length field counts only the key, not the type and flags bytes.
  if (include_signer) {
    c += char(1);
    c += char(0);
    c += char(32);  // extension length, two bytes
    c += char(4);   // signed-with-key
    c += char(0);
    c += signer_pk;
  } else {
    c += char(0);
  }
  std::string sig = ed_sign(signer_sk, c);
  // Flipping one bit after signing keeps the length and layout intact, so only signature
  // verification can reject the certificate.
  if (break_sig)
    sig[10] ^= 1;
  return c + sig;
}

// A 20-byte digest becomes 40 hex digits in ten groups of four, with no space at either end.
std::string spaced_fingerprint(const std::string &digest)
{
  const std::string h = hex(digest);
  std::string out;
  for (size_t i = 0; i < h.size(); i += 4) {
    if (i)
      out += ' ';
    out += h.substr(i, 4);
  }
  return out;
}

// Restores the "=" signs that b64_nopad leaves out: a 32-byte key gives 43 characters, so one is
// added to make 44.
std::string b64_padded(const std::string &bytes)
{
  std::string out = b64_nopad(bytes);
  while (out.size() % 4)
    out += '=';
  return out;
}

std::string join(const std::vector<std::string> &items)
{
  std::string out;
  for (const auto &i : items)
    out += i;
  return out;
}

// Owns the RSA keys of all relays and frees them at process exit. The vector is never resized, so
// references handed out by relay() stay valid; slots that were never used hold null, which
// EVP_PKEY_free accepts.
struct RelayTable {
  std::vector<Relay> relays = std::vector<Relay>(64);
  ~RelayTable()
  {
    for (auto &r : relays) {
      EVP_PKEY_free(r.identity);
      EVP_PKEY_free(r.onion);
    }
  }
};

std::vector<Relay> &relay_table()
{
  static RelayTable table;
  return table.relays;
}

}  // namespace

const Relay &relay(int i)
{
  // A set identity key marks the slot as already built. An index outside 0 to 63 makes at() throw,
  // negative ones too, since they turn into huge unsigned values.
  Relay &r = relay_table().at(size_t(i));
  if (r.identity)
    return r;
  // A return of 1 means the library was already initialised, so only negative values are failures.
  if (sodium_init() < 0)
    die("sodium_init");
  r.nickname = "testrelay" + std::to_string(i);
  const std::string n = std::to_string(i);
  r.identity = fixed_rsa_key("relay-identity-" + n);
  r.onion = fixed_rsa_key("relay-onion-" + n);
  r.id_digest = sha1(public_der(r.identity));

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char seed[crypto_sign_SEEDBYTES];
  // All labels share the one `seed` buffer, so each call must be followed by its key generation
  // before the next call overwrites it. SHA-256 yields exactly the 32 bytes a seed takes.
  const auto seed_from = [&](const std::string &label) {
    const std::string h = sha256(label);
    memcpy(seed, h.data(), sizeof(seed));
  };
  seed_from("relay-master-" + n);
  crypto_sign_seed_keypair(pk, sk, seed);
  r.master_pk.assign(reinterpret_cast<char *>(pk), sizeof(pk));
  r.master_sk.assign(reinterpret_cast<char *>(sk), sizeof(sk));
  seed_from("relay-signing-" + n);
  crypto_sign_seed_keypair(pk, sk, seed);
  r.signing_pk.assign(reinterpret_cast<char *>(pk), sizeof(pk));
  r.signing_sk.assign(reinterpret_cast<char *>(sk), sizeof(sk));

  // The ntor key is the scalar of an Ed25519 seed: the relay signs its
  // cross-certificate with that Ed25519 key, and the parser recovers the
  // public key from the curve25519 one and the sign bit.
  unsigned char h[crypto_hash_sha512_BYTES];
  seed_from("relay-ntor-" + n);
  crypto_sign_seed_keypair(pk, sk, seed);
  // Ed25519 derives its secret scalar from the first half of SHA-512 of the seed, clamped as
  // below. Repeating that by hand gives the curve25519 key the same scalar as `sk`; another
  // clamping would break the link between ntor_pk and ntor_ed_sk.
  crypto_hash_sha512(h, seed, sizeof(seed));
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  unsigned char u[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(u, h) != 0)
    die("crypto_scalarmult_base");
  r.ntor_sk.assign(reinterpret_cast<char *>(h), 32);
  r.ntor_pk.assign(reinterpret_cast<char *>(u), sizeof(u));
  r.ntor_ed_sk.assign(reinterpret_cast<char *>(sk), sizeof(sk));
  // The curve25519 form keeps no sign for the Ed25519 x coordinate. The top bit of the last public
  // key byte holds it, and the crosscert line has to carry it.
  r.ntor_sign_bit = pk[31] >> 7;
  sodium_memzero(h, sizeof(h));
  sodium_memzero(seed, sizeof(seed));
  return r;
}

std::string server_descriptor(const DescLayout &l)
{
  const Relay &r = relay(l.relay);
  // Only the Ed25519 master and signing keys come from `ed`; the RSA and ntor keys stay those of
  // `r`. Both are the same relay unless ed_relay is set.
  const Relay &ed = relay(l.ed_relay >= 0 ? l.ed_relay : l.relay);
  // Counted from `published`, not from the clock, so output is repeatable. Setting published_text
  // does not move it.
  const time_t cert_expires = l.published + 30 * 86400;
  std::vector<std::string> items;
  items.push_back("router " + (l.nickname.empty() ? r.nickname : l.nickname) + " " + l.address +
                  " " + l.or_port + " 0 " + l.dir_port + "\n");
  if (l.ed25519) {
    items.push_back("identity-ed25519\n" +
                    armor("ED25519 CERT",
                          ed_cert(4, ed.signing_pk, ed.master_pk, ed.master_sk, cert_expires, true,
                                  l.fault == DescFault::IdCertSig)));
    items.push_back("master-key-ed25519 " + b64_nopad(ed.master_pk) + "\n");
  }
  for (const auto &a : l.or_addresses)
    items.push_back("or-address " + a + "\n");
  items.push_back("platform " + l.platform + "\n");
  if (!l.proto.empty())
    items.push_back("proto " + l.proto + "\n");
  items.push_back("published " +
                  (l.published_text.empty() ? iso_time(l.published) : l.published_text) + "\n");
  items.push_back("fingerprint " + spaced_fingerprint(r.id_digest) + "\n");
  items.push_back("uptime " + std::to_string(l.uptime) + "\n");
  items.push_back("bandwidth " + l.bandwidth + "\n");
  if (!l.extra_info_digest.empty())
    items.push_back("extra-info-digest " + l.extra_info_digest + "\n");
  items.push_back("onion-key\n" + public_pem(r.onion));
  items.push_back("signing-key\n" + public_pem(r.identity));
  if (l.ed25519) {
    std::string master = ed.master_pk;
    if (l.fault == DescFault::TapCross)
      master[0] ^= 1;
    // The TAP onion key signs 52 raw bytes: the 20-byte RSA identity digest, then the 32-byte
    // master key. For TapCross only the local copy of the master key is altered, so the signature
    // itself stays well formed.
    items.push_back("onion-key-crosscert\n" +
                    armor("CROSSCERT", rsa_sign_raw(r.onion, r.id_digest + master)));
    // An override changes just the printed bit; the certificate below is still signed with the
    // same ntor key.
    const int bit = l.sign_bit >= 0 ? l.sign_bit : r.ntor_sign_bit;
    items.push_back("ntor-onion-key-crosscert " + std::to_string(bit) + "\n" +
                    armor("ED25519 CERT", ed_cert(10, ed.master_pk, "", r.ntor_ed_sk, cert_expires,
                                                  false, l.fault == DescFault::NtorCrossSig)));
  }
  if (!l.family.empty())
    items.push_back("family " + l.family + "\n");
  items.push_back("hidden-service-dir\n");
  if (!l.contact.empty())
    items.push_back("contact " + l.contact + "\n");
  items.push_back("ntor-onion-key " + b64_padded(r.ntor_pk) + "\n");
  for (const auto &e : l.extra)
    items.push_back(e + "\n");
  for (const auto &p : l.policy)
    items.push_back(p + "\n");
  if (!l.ipv6_policy.empty())
    items.push_back("ipv6-policy " + l.ipv6_policy + "\n");
  // Runs before joining, so both signatures cover the edited items. The signature lines are not in
  // the list yet and cannot be edited here.
  if (l.edit)
    l.edit(items);

  std::string body = join(items);
  if (l.ed25519 && l.ed_sig_line) {
    // The keyword and its trailing space belong to the signed text, so they are appended before
    // hashing and the signature only afterwards.
    body += "router-sig-ed25519 ";
    std::string signed_text = kEdPrefix + body;
    if (l.fault == DescFault::EdSig)
      signed_text += "x";
    body += b64_nopad(ed_sign(ed.signing_sk, sha256(signed_text))) + "\n";
  }
  for (const auto &e : l.after_ed_sig)
    body += e + "\n";
  // RSA signing comes last because its digest covers everything so far, the Ed25519 signature and
  // after_ed_sig lines included, up to the newline after this keyword.
  body += "router-signature\n";
  std::string digest = sha1(body);
  if (l.fault == DescFault::RsaSig)
    digest = sha1(body + "x");
  body += armor("SIGNATURE", rsa_sign_raw(r.identity, digest));

  // Annotations are added after signing and so lie outside both signatures; desc_signed_digest
  // skips them as well.
  std::string annotations;
  for (const auto &a : l.annotations)
    annotations += a + "\n";
  return annotations + body;
}

std::string extra_info(const ExtraInfoLayout &l)
{
  const Relay &r = relay(l.relay);
  std::vector<std::string> items;
  items.push_back("extra-info " + (l.nickname.empty() ? r.nickname : l.nickname) + " " +
                  (l.fingerprint.empty() ? hex(r.id_digest) : l.fingerprint) + "\n");
  if (l.ed25519)
    items.push_back("identity-ed25519\n" +
                    armor("ED25519 CERT",
                          ed_cert(4, r.signing_pk, r.master_pk, r.master_sk,
                                  l.published + 30 * 86400, true,
                                  l.fault == DescFault::IdCertSig)));
  items.push_back("published " + iso_time(l.published) + "\n");
  for (const auto &line : l.lines)
    items.push_back(line + "\n");
  if (l.edit)
    l.edit(items);

  // Signed in the same order as a server descriptor: Ed25519 over the items and its own keyword,
  // then RSA over all of that.
  std::string body = join(items);
  if (l.ed25519) {
    body += "router-sig-ed25519 ";
    std::string signed_text = kEdPrefix + body;
    if (l.fault == DescFault::EdSig)
      signed_text += "x";
    body += b64_nopad(ed_sign(r.signing_sk, sha256(signed_text))) + "\n";
  }
  body += "router-signature\n";
  std::string digest = sha1(body);
  if (l.fault == DescFault::RsaSig)
    digest = sha1(body + "x");
  std::string sig = rsa_sign_raw(r.identity, digest);
  // Cuts or extends the real signature. A 1024-bit key signs 128 bytes, so a length of 200 adds 72
  // filler bytes and 64 keeps the first half.
  if (l.sig_object_len)
    sig.resize(l.sig_object_len, '\x55');
  body += armor("SIGNATURE", sig);
  return body;
}

std::string microdescriptor(const MdLayout &l)
{
  // The text carries no signature; a consensus entry vouches for it by SHA-256. Unlike in the
  // server descriptor, the ntor key is written without padding.
  const Relay &r = relay(l.relay);
  std::string out;
  if (!l.last_listed.empty())
    out += "@last-listed " + l.last_listed + "\n";
  out += "onion-key\n" + public_pem(r.onion);
  if (l.ntor)
    out += "ntor-onion-key " + b64_nopad(r.ntor_pk) + "\n";
  for (const auto &a : l.a_lines)
    out += "a " + a + "\n";
  if (!l.family.empty())
    out += "family " + l.family + "\n";
  if (!l.p.empty())
    out += "p " + l.p + "\n";
  if (!l.p6.empty())
    out += "p6 " + l.p6 + "\n";
  if (l.ed25519)
    out += "id ed25519 " + b64_nopad(r.master_pk) + "\n";
  for (const auto &e : l.extra)
    out += e + "\n";
  return out;
}

Entry relay_entry(int relay_index, const std::string &descriptor, const std::string &microdesc)
{
  // The identity comes from the relay number, not from the text, so a descriptor of another relay
  // gives an entry with mixed data.
  const Relay &r = relay(relay_index);
  Entry e;
  e.identity = r.id_digest;
  e.desc_digest = desc_signed_digest(descriptor);
  // Hashes the string exactly as passed, with a "@last-listed" line if it has one.
  if (!microdesc.empty())
    e.md_digest = sha256(microdesc);
  // The "router" line: nickname, address, OR port, 0, directory port.
  const size_t at = descriptor.compare(0, 7, "router ") == 0 ? 0 : descriptor.find("\nrouter ") + 1;
  const std::string line = descriptor.substr(at + 7, descriptor.find('\n', at) - at - 7);
  std::vector<std::string> f;
  for (size_t p = 0, q; p <= line.size(); p = q + 1) {
    q = line.find(' ', p);
    if (q == std::string::npos)
      q = line.size();
    f.push_back(line.substr(p, q - p));
  }
  if (f.size() >= 5) {
    e.nickname = f[0];
    e.ipv4 = f[1];
    e.or_port = f[2];
    e.dir_port = f[4];
  }
  const size_t pub = descriptor.find("\npublished ");
  if (pub != std::string::npos) {
    // The offset 11 is the length of "\npublished ". The time is read as UTC; a missing or
    // unreadable one leaves the Entry default in place.
    struct tm tm = {};
    if (strptime(descriptor.c_str() + pub + 11, "%Y-%m-%d %H:%M:%S", &tm))
      e.published = timegm(&tm);
  }
  return e;
}

std::string desc_signed_digest(const std::string &doc)
{
  size_t start = 0;
  // Without a known keyword at the very start, looks for one at the start of a later line, past
  // any annotations. The increment then steps over the newline that was matched.
  if (doc.compare(0, 7, "router ") != 0 && doc.compare(0, 11, "extra-info ") != 0) {
    start = doc.find("\nrouter ");
    if (start == std::string::npos)
      start = doc.find("\nextra-info ");
    if (start == std::string::npos)
      return {};
    ++start;
  }
  // The stretch includes the keyword line and its newline, matching what the writers above hash
  // before RSA signing. A document without that line gives an empty string rather than a digest.
  const size_t sig = doc.find("\nrouter-signature\n", start);
  if (sig == std::string::npos)
    return {};
  return sha1(doc.substr(start, sig + strlen("\nrouter-signature\n") - start));
}

}  // namespace dirgen
