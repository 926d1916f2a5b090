// zub_test_seed relay-keys: gives a data directory the keys of one of the
// generator's test relays, so a real relay started on it is the relay a
// seeded consensus and its microdescriptors already describe. The relay
// makes its own Ed25519 signing key and certificate from the master key.
//
// zub_test_seed authority-keys: gives a data directory the keys of one of
// the generator's test authorities, so a real daemon started on it is that
// authority: its v3 signing key and certificate, and a relay identity key
// of its own (fixed, so its DirAuthority line can be written beforehand).

#include <openssl/x509.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/dirdoc_gen.h"
#include "support/seed_datadir.h"

namespace {

// The 32-byte header of a key file: "== TYPE: TAG ==" padded with NULs.
std::string tagged(const std::string &type, const std::string &tag, const std::string &body)
{
  std::string header = "== " + type + ": " + tag + " ==";
  header.resize(32, '\0');
  return header + body;
}

std::string private_pem(EVP_PKEY *key)
{
  unsigned char *der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0)
    return {};
  std::string bytes(reinterpret_cast<char *>(der), size_t(len));
  OPENSSL_free(der);
  return dirgen::armor("RSA PRIVATE KEY", bytes);
}

// The expanded form the daemon keeps of an Ed25519 key: SHA-512 of the
// seed with the scalar clamped.
std::string ed25519_expanded(const std::string &libsodium_sk)
{
  unsigned char seed[crypto_sign_SEEDBYTES];
  crypto_sign_ed25519_sk_to_seed(seed, reinterpret_cast<const unsigned char *>(libsodium_sk.data()));
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, seed, sizeof(seed));
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::string out(reinterpret_cast<char *>(h), sizeof(h));
  sodium_memzero(h, sizeof(h));
  sodium_memzero(seed, sizeof(seed));
  return out;
}

bool make_dirs(const std::string &dir, const std::string &keys)
{
  for (const std::string &d : {dir, keys})
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "zub_test_seed: cannot create %s: %s\n", d.c_str(), strerror(errno));
      return false;
    }
  return true;
}

int cmd_relay_keys(const seed::Args &a)
{
  const long i = a.num("relay", 0);
  if (i < 0 || i >= 64) {
    fprintf(stderr, "zub_test_seed: --relay must be 0..63\n");
    return 2;
  }
  const dirgen::Relay &r = dirgen::relay(int(i));
  const std::string keys = a.dir + "/keys";
  if (!make_dirs(a.dir, keys))
    return 1;
  const std::string id_pem = private_pem(r.identity), onion_pem = private_pem(r.onion);
  if (id_pem.empty() || onion_pem.empty()) {
    fprintf(stderr, "zub_test_seed: cannot encode the RSA keys\n");
    return 1;
  }
  const bool ok =
      seed::write_file(keys, "secret_id_key", id_pem) &&
      seed::write_file(keys, "secret_onion_key", onion_pem) &&
      seed::write_file(keys, "secret_onion_key_ntor",
                       tagged("c25519v1", "onion", r.ntor_sk + r.ntor_pk)) &&
      seed::write_file(keys, "ed25519_master_id_secret_key",
                       tagged("ed25519v1-secret", "type0", ed25519_expanded(r.master_sk))) &&
      seed::write_file(keys, "ed25519_master_id_public_key",
                       tagged("ed25519v1-public", "type0", r.master_pk));
  if (!ok)
    return 1;
  // What the relay will take as its identity: tests compare it with the
  // relay's own "fingerprint" file.
  printf("%s %s\n", r.nickname.c_str(), dirgen::hex(r.id_digest).c_str());
  return 0;
}

// The relay identity key authority i runs with.
EVP_PKEY *authority_relay_key(int i)
{
  return dirgen::fixed_rsa_key("authority-relay-identity-" + std::to_string(i));
}

int cmd_authority_keys(const seed::Args &a)
{
  const long i = a.num("authority", 0);
  if (i < 0 || i >= 16) {
    fprintf(stderr, "zub_test_seed: --authority must be 0..15\n");
    return 2;
  }
  const dirgen::Authority &auth = dirgen::authority(int(i));
  dirgen::CertLayout c;
  c.authority = int(i);
  c.published = a.now - a.num("published", 86400);
  c.expires = a.now + a.num("expires", 365L * 86400);
  // Without its own address the daemon keeps the one its DirAuthority line
  // names.
  c.dir_address = false;
  const std::string keys = a.dir + "/keys";
  if (!make_dirs(a.dir, keys))
    return 1;
  EVP_PKEY *relay_key = authority_relay_key(int(i));
  const std::string signing_pem = private_pem(auth.signing), id_pem = private_pem(relay_key);
  const std::string relay_fp = dirgen::hex(dirgen::key_digest(relay_key));
  EVP_PKEY_free(relay_key);
  if (signing_pem.empty() || id_pem.empty()) {
    fprintf(stderr, "zub_test_seed: cannot encode the RSA keys\n");
    return 1;
  }
  if (!seed::write_file(keys, "authority_signing_key", signing_pem) ||
      !seed::write_file(keys, "authority_certificate", dirgen::certificate(c)) ||
      !seed::write_file(keys, "secret_id_key", id_pem))
    return 1;
  printf("%s %s %s\n", auth.nickname.c_str(), relay_fp.c_str(), dirgen::hex(auth.id_digest).c_str());
  return 0;
}

const seed::Command relay_keys("relay-keys", "[--relay N]  (prints the nickname and fingerprint)",
                               "relay", cmd_relay_keys);
const seed::Command authority_keys(
    "authority-keys",
    "[--authority N] [--published AGO] [--expires IN]  (prints the nickname, the relay "
    "fingerprint and the v3 identity)",
    "authority published expires", cmd_authority_keys);

}  // namespace
