/*
 * Tests how a relay creates, certifies, renews, stores and reloads its Ed25519 keys, and how a
 * secret key is sealed under a passphrase. The helpers at the top decode certificates by hand and
 * check signatures with libsodium and OpenSSL directly, so an encoder and verifier that share a
 * mistake do not pass unnoticed. The renewal and failure tests copy the key material held, change
 * a time, an option or a key file, load again and compare the copies. Keys and options are global
 * and key files persist between loads, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/relay_fixture.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_pwbox.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "support/log_capture.h"

namespace {

constexpr time_t HOUR = 3600;
constexpr time_t DAY = 86400;

// The fields of an encoded certificate, read by hand.
struct RawCert {
  uint8_t type;
  // Hours since the Unix epoch, not seconds: multiply by HOUR before comparing with a time_t.
  uint32_t expiry_hours;
  // 32 bytes: a public key, or in a link certificate a SHA-256 digest.
  std::vector<uint8_t> certified;
  std::vector<uint8_t> included_signer;  // empty: none
  // The signature is the last 64 bytes; signed_part is all that precedes them, header and
  // extensions included.
  std::vector<uint8_t> signed_part, signature;
};

// Reads fixed offsets first, then walks the extensions. `cert` must not be null, and since EXPECT
// records a failure without returning, a certificate that is too short is still read on.
RawCert parse_raw(const zub_cert_t *cert)
{
  RawCert r;
  const uint8_t *p = cert->encoded;
  const size_t len = cert->encoded_len;
  // 40 bytes of header and 64 of signature make 104, the length with no extension.
  EXPECT_GE(len, 104u);
  EXPECT_EQ(p[0], 1);  // version
  r.type = p[1];
  // Big-endian: bytes 00 07 A1 20 give 500000 hours. The casts come before the shifts because a
  // uint8_t would otherwise be promoted to a signed int, and a high first byte would reach its
  // sign bit.
  r.expiry_hours = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
  r.certified.assign(p + 7, p + 39);
  size_t off = 40;
  for (int i = 0; i < p[39]; ++i) {
    // The length counts the payload alone, not the four bytes ahead of it (two of length, one of
    // type, one not read here). A 32-byte signer key has length bytes 00 20 and moves `off` from
    // 40 to 40 + 4 + 32 = 76.
    const size_t ext_len = size_t(p[off]) << 8 | p[off + 1];
    if (p[off + 2] == CERTEXT_SIGNED_WITH_KEY)
      r.included_signer.assign(p + off + 4, p + off + 4 + ext_len);
    off += 4 + ext_len;
  }
  // Ties the extension walk to the total length: with the one signer extension, 76 + 64 = 140.
  EXPECT_EQ(off + 64, len);
  r.signed_part.assign(p, p + len - 64);
  r.signature.assign(p + len - 64, p + len);
  return r;
}

// libsodium returns 0 for a good signature, hence the comparison. `pubkey` must point to 32 bytes.
bool sodium_verifies(const RawCert &r, const uint8_t *pubkey)
{
  return crypto_sign_verify_detached(r.signature.data(), r.signed_part.data(),
                                     r.signed_part.size(), pubkey) == 0;
}

// Returns null when the file cannot be opened or holds no PEM private key. The caller owns the
// result and releases it with EVP_PKEY_free.
EVP_PKEY *identity_from_file(const std::string &path)
{
  FILE *f = fopen(path.c_str(), "r");
  EVP_PKEY *pk = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    fclose(f);
  return pk;
}

// What a PKCS#1 v1.5 type 1 signature by `pk` carries.
std::vector<uint8_t> rsa_recover(EVP_PKEY *pk, const uint8_t *sig, size_t sig_len)
{
  // No digest is set on the context, so OpenSSL removes the padding and returns the whole payload
  // as it was signed, with no hash structure expected around it.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
  // 512 bytes hold the payload of a key of up to 4096 bits.
  std::vector<uint8_t> out(512);
  size_t out_len = out.size();
  if (EVP_PKEY_verify_recover_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx, out.data(), &out_len, sig, sig_len) != 1)
    out_len = 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(out_len);
  return out;
}

std::vector<uint8_t> pubkey_bytes(const ed25519_public_key_t &k)
{
  return std::vector<uint8_t>(k.pubkey, k.pubkey + ED25519_PUBKEY_LEN);
}

class EdKeys : public RelayFixture {
 protected:
  // Copies of what is held now, to tell a renewal from no change.
  struct Held {
    std::vector<uint8_t> master, signing, auth, link, signing_cert, auth_cert, link_cert, rsa_cc;
    // Compares member by member, so one changed byte in one of them makes two snapshots differ.
    bool operator==(const Held &) const = default;
  };
  // Copies bytes rather than keeping the getters' pointers, since a later load may replace what
  // those point to. Something not held becomes an empty vector, so two snapshots that both lack it
  // compare equal there.
  static Held held()
  {
    Held h;
    auto cert_bytes = [](const zub_cert_t *c) {
      return c ? std::vector<uint8_t>(c->encoded, c->encoded + c->encoded_len)
               : std::vector<uint8_t>();
    };
    if (get_master_identity_key())
      h.master = pubkey_bytes(*get_master_identity_key());
    if (get_master_signing_keypair())
      h.signing = pubkey_bytes(get_master_signing_keypair()->pubkey);
    if (get_current_auth_keypair())
      h.auth = pubkey_bytes(get_current_auth_keypair()->pubkey);
    h.signing_cert = cert_bytes(get_master_signing_key_cert());
    h.auth_cert = cert_bytes(get_current_auth_key_cert());
    h.link_cert = cert_bytes(get_current_link_cert_cert());
    // Starting from null and zero, the assign below gets an empty range if nothing is filled in.
    const uint8_t *cc = nullptr;
    size_t cc_len = 0;
    get_master_rsa_crosscert(&cc, &cc_len);
    h.rsa_cc.assign(cc, cc + cc_len);
    return h;
  }
};

TEST_F(EdKeys, EveryCertificateVerifiesIndependently)
{
  ASSERT_EQ(init_keys(), 0);
  const or_options_t *options = get_options();
  // A copy, used throughout the test; `signing` below is a borrowed pointer and is not freed here.
  const ed25519_public_key_t master = *get_master_identity_key();
  const ed25519_keypair_t *signing = get_master_signing_keypair();
  ASSERT_TRUE(signing);

  const RawCert sign_cert = parse_raw(get_master_signing_key_cert());
  EXPECT_EQ(sign_cert.type, CERT_TYPE_ID_SIGNING);
  EXPECT_EQ(sign_cert.certified, pubkey_bytes(signing->pubkey));
  // This certificate carries its signer, so the master public key can be learned from the
  // certificate alone. The offline master key test depends on that.
  EXPECT_EQ(sign_cert.included_signer, pubkey_bytes(master));
  EXPECT_TRUE(sodium_verifies(sign_cert, master.pubkey));
  // Expiry counts whole hours, rounded up.
  EXPECT_EQ(sign_cert.expiry_hours, (T0 + options->SigningKeyLifetime + HOUR - 1) / HOUR);
  // The decoded struct must agree with the encoded bytes, and both fall on a whole hour.
  EXPECT_EQ(get_master_signing_key_cert()->valid_until, time_t(sign_cert.expiry_hours) * HOUR);

  const RawCert auth_cert = parse_raw(get_current_auth_key_cert());
  EXPECT_EQ(auth_cert.type, CERT_TYPE_SIGNING_AUTH);
  EXPECT_EQ(auth_cert.certified, pubkey_bytes(get_current_auth_keypair()->pubkey));
  // The signer is left out here, so whoever checks this certificate must already have the signing
  // key, as the next line does.
  EXPECT_TRUE(auth_cert.included_signer.empty());
  EXPECT_TRUE(sodium_verifies(auth_cert, signing->pubkey.pubkey));
  // Adding HOUR - 1 before dividing rounds up: 7201 seconds give 10800 / 3600 = 3 hours, while
  // 7200 give 10799 / 3600 = 2.
  EXPECT_EQ(auth_cert.expiry_hours, (T0 + options->TestingAuthKeyLifetime + HOUR - 1) / HOUR);

  const RawCert link_cert = parse_raw(get_current_link_cert_cert());
  EXPECT_EQ(link_cert.type, CERT_TYPE_SIGNING_LINK);
  EXPECT_TRUE(sodium_verifies(link_cert, signing->pubkey.pubkey));
  const zub_x509_cert_t *x509 = nullptr, *id = nullptr;
  // The link certificate covers a TLS certificate rather than an Ed25519 key: its 32 certified
  // bytes are the SHA-256 of the encoded X.509 certificate. A new TLS certificate therefore needs
  // a new link certificate.
  ASSERT_EQ(zub_tls_get_my_certs(1, &x509, &id), 0);
  uint8_t tls_digest[SHA256_DIGEST_LENGTH];
  SHA256(x509->encoded, x509->encoded_len, tls_digest);
  EXPECT_EQ(link_cert.certified, std::vector<uint8_t>(tls_digest, tls_digest + 32));

  // The RSA cross-certificate: the master key, an expiry in hours, and the
  // identity key's signature over the SHA-256 of a prefix and those bytes.
  const uint8_t *cc = nullptr;
  size_t cc_len = 0;
  get_master_rsa_crosscert(&cc, &cc_len);
  // 32 bytes of key, 4 of expiry and 1 of signature length come to 37, and the signature must
  // follow. A 128-byte signature would make 165 in all.
  ASSERT_GT(cc_len, 37u);
  EXPECT_EQ(std::vector<uint8_t>(cc, cc + 32), pubkey_bytes(master));
  const uint32_t cc_hours = uint32_t(cc[32]) << 24 | uint32_t(cc[33]) << 16 | uint32_t(cc[34]) << 8 | cc[35];
  EXPECT_EQ(cc_hours, (T0 + 180 * DAY + HOUR - 1) / HOUR);
  EVP_PKEY *rsa_id = identity_from_file(key_file("secret_id_key"));
  ASSERT_TRUE(rsa_id);
  const std::string prefix = "Zub TLS RSA/Ed25519 cross-certificate";
  // The first 36 bytes are hashed, key and expiry but not the length byte. The explicit count
  // matters because the bytes may contain zeros, at which a plain C string would end.
  std::string to_hash = prefix + std::string(reinterpret_cast<const char *>(cc), 36);
  uint8_t cc_digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t *>(to_hash.data()), to_hash.size(), cc_digest);
  // The length byte must account for exactly the rest of the buffer.
  ASSERT_EQ(cc[36], cc_len - 37);
  EXPECT_EQ(rsa_recover(rsa_id, cc + 37, cc_len - 37),
            std::vector<uint8_t>(cc_digest, cc_digest + sizeof(cc_digest)));

  // The onion keys' cross-certificates.
  const curve25519_keypair_t *ntor = router_curve25519_onion_key_mutable(0);
  // Starts at a value that is neither 0 nor 1, so the check below shows that the call has set it.
  int sign_bit = -1;
  zub_cert_t *ntor_cert = make_ntor_onion_key_crosscert(ntor, &master, T0, 7 * DAY, &sign_bit);
  ASSERT_TRUE(ntor_cert);
  ASSERT_TRUE(sign_bit == 0 || sign_bit == 1);
  const RawCert onion = parse_raw(ntor_cert);
  EXPECT_EQ(onion.type, CERT_TYPE_ONION_ID);
  EXPECT_EQ(onion.certified, pubkey_bytes(master));
  EXPECT_EQ(onion.expiry_hours, (T0 + 7 * DAY + HOUR - 1) / HOUR);
  ed25519_public_key_t onion_ed;
  // A curve25519 public key does not keep the sign of the Edwards x coordinate. Without the bit
  // handed out with the certificate, two Ed25519 keys would fit and the signature could not be
  // checked reliably.
  ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&onion_ed, &ntor->pubkey, sign_bit), 0);
  EXPECT_TRUE(sodium_verifies(onion, onion_ed.pubkey));
  uint8_t back[32];
  // Converting back through libsodium shows that the rebuilt signing key really belongs to the
  // ntor key, and is not just some key that verifies.
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(back, onion_ed.pubkey), 0);
  EXPECT_EQ(memcmp(back, ntor->pubkey.public_key, 32), 0);
  zub_cert_free(ntor_cert);

  int tap_len = -1;
  uint8_t *tap = make_tap_onion_key_crosscert(get_onion_key(), &master, get_server_identity_key(),
                                              &tap_len);
  ASSERT_TRUE(tap);
  EVP_PKEY *onion_rsa = identity_from_file(key_file("secret_onion_key"));
  ASSERT_TRUE(onion_rsa);
  // This signature is made over the raw bytes, not a hash: 20 of RSA identity digest followed by
  // 32 of master key, 52 in all.
  std::vector<uint8_t> expected(router_get_my_id_digest(), router_get_my_id_digest() + 20);
  expected.insert(expected.end(), master.pubkey, master.pubkey + 32);
  EXPECT_EQ(rsa_recover(onion_rsa, tap, size_t(tap_len)), expected);
  // The library's own check must agree with the recovery done by hand above; it returns 0 for a
  // match.
  EXPECT_EQ(check_tap_onion_key_crosscert(tap, tap_len, get_onion_key(), &master,
                                          router_get_my_id_digest()),
            0);
  zub_free(tap);
  EVP_PKEY_free(onion_rsa);
  EVP_PKEY_free(rsa_id);
}

TEST_F(EdKeys, RenewalTakesWhatIsDueAndNoMore)
{
  or_options_t *o = get_options_mutable();
  // Apart from the link certificate's, so that each case touches one thing.
  o->TestingAuthKeyLifetime = int(DAY);
  ASSERT_EQ(init_keys(), 0);
  const Held start = held();
  EXPECT_FALSE(should_make_new_ed_keys(o, T0));

  // The authentication key within its slop: a new one alone.
  const time_t auth_due = get_current_auth_key_cert()->valid_until - o->TestingAuthKeySlop + 1;
  EXPECT_FALSE(should_make_new_ed_keys(o, auth_due - 2));
  EXPECT_TRUE(should_make_new_ed_keys(o, auth_due));
  EXPECT_EQ(check_ed_keys_callback(auth_due, o), 30);
  Held now = held();
  EXPECT_NE(now.auth, start.auth);
  EXPECT_EQ(now.signing, start.signing);
  EXPECT_EQ(now.link_cert, start.link_cert);
  EXPECT_EQ(now.rsa_cc, start.rsa_cc);

  // A new TLS context: a new link certificate alone.
  Held before = held();
  // Replaces the TLS certificate, so the digest in the held link certificate no longer matches.
  ASSERT_EQ(router_initialize_tls_context(), 0);
  EXPECT_TRUE(should_make_new_ed_keys(o, auth_due));
  EXPECT_EQ(check_ed_keys_callback(auth_due, o), 30);
  now = held();
  EXPECT_NE(now.link_cert, before.link_cert);
  EXPECT_EQ(now.auth, before.auth);
  EXPECT_EQ(now.signing, before.signing);
  // The same moment asked again: once renewed, nothing is due, so repeated calls do not keep
  // making keys.
  EXPECT_FALSE(should_make_new_ed_keys(o, auth_due));

  // The signing key within its slop, 12 hours before it expires: new
  // signing and authentication keys and a link certificate made anew.
  before = held();
  const time_t sign_due = get_master_signing_key_cert()->valid_until - 12 * HOUR;
  // Moves the approximate clock to the moment that is also passed as an argument, so the two
  // agree.
  update_approx_time(sign_due);
  EXPECT_EQ(check_ed_keys_callback(sign_due, o), 30);
  now = held();
  EXPECT_EQ(now.master, before.master);
  EXPECT_NE(now.signing, before.signing);
  // Authentication and link certificates are signed by the signing key, so both have to be made
  // again when it changes, even if they had time left.
  EXPECT_NE(now.auth, before.auth);
  EXPECT_NE(now.link_cert, before.link_cert);
  EXPECT_EQ(parse_raw(get_current_link_cert_cert()).expiry_hours,
            (sign_due + o->TestingLinkCertLifetime + HOUR - 1) / HOUR);
  // The new signing key is on disk, certified by the master key.
  zub_cert_t *on_disk = nullptr;
  // Neither leave to create nor a signer is passed, so the key and its certificate have to come
  // from the files.
  ed25519_keypair_t *reloaded = ed_key_init_from_file(
      key_file("ed25519_signing").c_str(), INIT_ED_KEY_NEEDCERT, LOG_WARN, nullptr, 0, 0,
      CERT_TYPE_ID_SIGNING, &on_disk, nullptr);
  ASSERT_TRUE(reloaded && on_disk);
  EXPECT_EQ(pubkey_bytes(reloaded->pubkey), now.signing);
  EXPECT_TRUE(sodium_verifies(parse_raw(on_disk), now.master.data()));
  ed25519_keypair_free(reloaded);
  zub_cert_free(on_disk);

  // The RSA cross-certificate 30 days before its expiry, and not earlier.
  const time_t cc_due = T0 + 150 * DAY;
  before = held();
  ASSERT_GE(load_ed_keys(o, cc_due - HOUR), 0);
  // Compares this one member, since loads at so late a time may renew other keys too.
  EXPECT_EQ(held().rsa_cc, before.rsa_cc);
  ASSERT_GE(load_ed_keys(o, cc_due + HOUR), 0);
  EXPECT_NE(held().rsa_cc, before.rsa_cc);
}

TEST_F(EdKeys, AFailedLoadKeepsTheKeysHeld)
{
  ASSERT_EQ(init_keys(), 0);
  const or_options_t *o = get_options();
  const Held start = held();
  const std::string master_public = read(key_file("ed25519_master_id_public_key"));
  const std::string signing_cert = read(key_file("ed25519_signing_cert"));

  ed25519_keypair_t other;
  ASSERT_EQ(ed25519_keypair_generate(&other, 0), 0);
  // The secret key file stays, so the pair on disk now disagrees.
  ASSERT_EQ(ed25519_pubkey_write_to_file(&other.pubkey,
                                         key_file("ed25519_master_id_public_key").c_str(), "type0"),
            0);
  // Past its expiry the signing key has to be replaced, which takes the master key and so brings
  // the altered public key file into play.
  const time_t late = get_master_signing_key_cert()->valid_until + HOUR;
  {
    LogCapture logs;
    EXPECT_EQ(load_ed_keys(o, late), -1);
    EXPECT_TRUE(logs.contains("does not match"));
  }
  // The whole snapshot must match: a load that fails must not leave some keys swapped and others
  // not.
  EXPECT_EQ(held(), start);

  // Restored first, so the next failure can come from the certificate alone.
  write(key_file("ed25519_master_id_public_key"), master_public);
  // A signing certificate from another master key.
  zub_cert_t *foreign = zub_cert_create(&other, CERT_TYPE_ID_SIGNING,
                                        &get_master_signing_keypair()->pubkey, T0, 30 * DAY,
                                        CERT_FLAG_INCLUDE_SIGNING_KEY);
  ASSERT_TRUE(foreign);
  ASSERT_EQ(crypto_write_tagged_contents_to_file(key_file("ed25519_signing_cert").c_str(),
                                                 "ed25519v1-cert", "type4", foreign->encoded,
                                                 foreign->encoded_len),
            0);
  zub_cert_free(foreign);
  {
    LogCapture logs;
    EXPECT_EQ(load_ed_keys(o, T0 + HOUR), -1);
    EXPECT_TRUE(logs.contains("The signing cert we have was not signed with the master key we "
                              "loaded!"));
  }
  EXPECT_EQ(held(), start);
  write(key_file("ed25519_signing_cert"), signing_cert);
  // With both files back the same call succeeds, so the earlier failures left nothing behind that
  // blocks a load.
  EXPECT_EQ(load_ed_keys(o, T0 + HOUR), 0);
}

TEST_F(EdKeys, OfflineMasterKeyRunsOnTheSigningKey)
{
  ASSERT_EQ(init_keys(), 0);
  const Held start = held();
  // Drops the keys in memory, so the next init_keys has to work from the files, as after a
  // restart.
  routerkeys_free_all();
  router_free_all();
  // With both master files gone, the master public key survives in the signing certificate, which
  // includes its signer.
  ASSERT_EQ(unlink(key_file("ed25519_master_id_secret_key").c_str()), 0);
  ASSERT_EQ(unlink(key_file("ed25519_master_id_public_key").c_str()), 0);
  get_options_mutable()->OfflineMasterKey = 1;
  {
    LogCapture logs;
    ASSERT_EQ(init_keys(), 0);
    EXPECT_TRUE(logs.contains("Master public key was absent; inferring from public key in "
                              "signing certificate and saving to disk."));
  }
  EXPECT_EQ(held().master, start.master);
  EXPECT_EQ(held().signing, start.signing);
  ed25519_public_key_t rebuilt;
  char *tag = nullptr;
  // Reads the file back to show that the inferred key was really saved, under the usual tag.
  ASSERT_EQ(ed25519_pubkey_read_from_file(&rebuilt, &tag,
                                          key_file("ed25519_master_id_public_key").c_str()),
            0);
  EXPECT_STREQ(tag, "type0");
  zub_free(tag);
  EXPECT_EQ(pubkey_bytes(rebuilt), start.master);
  // The master secret must not be made anew: a fresh one would be a different identity.
  EXPECT_FALSE(exists(key_file("ed25519_master_id_secret_key")));

  // Near its expiry the signing key cannot be renewed: a warning, no attempt.
  const time_t soon = get_master_signing_key_cert()->valid_until - 12 * HOUR;
  {
    LogCapture logs;
    EXPECT_EQ(load_ed_keys(get_options(), soon), 0);
    EXPECT_TRUE(logs.contains("But OfflineMasterKey is set, so I won't try to load a permanent "
                              "master identity key."));
    EXPECT_TRUE(logs.contains("Signing key will expire soon, but I can't load the master key to "
                              "sign a new one!"));
  }
  EXPECT_EQ(held().signing, start.signing);

  // Without a signing key nothing can be done.
  routerkeys_free_all();
  for (const char *f : {"ed25519_signing_secret_key", "ed25519_signing_cert"})
    ASSERT_EQ(unlink(key_file(f).c_str()), 0);
  {
    LogCapture logs;
    EXPECT_EQ(load_ed_keys(get_options(), T0), -1);
    EXPECT_TRUE(logs.contains("We wanted to load a secret key from"));
    EXPECT_TRUE(logs.contains("Can't load master identity key; OfflineMasterKey is set."));
  }
  // A failed load must not leave a new signing key behind, as no master key is there to certify
  // it.
  EXPECT_FALSE(exists(key_file("ed25519_signing_secret_key")));
}

TEST_F(EdKeys, KeyFilesAreLoadedRepairedOrRefused)
{
  // init_keys is not run in this test, so the directories are made by hand, the outer one first.
  ASSERT_EQ(mkdir(data_dir().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(key_dir().c_str(), 0700), 0);
  const std::string base = key_file("k");
  const uint32_t split = INIT_ED_KEY_SEPARATE_PUBLIC;
  // Loads with no signer and no certificate wanted, leaving the key files and flags to decide the
  // outcome. The caller owns the returned pair.
  auto load = [&](uint32_t flags) {
    zub_cert_t *cert = nullptr;
    ed25519_keypair_t *kp =
        ed_key_init_from_file(base.c_str(), flags, LOG_WARN, nullptr, T0, 0, 0, &cert, nullptr);
    zub_cert_free(cert);
    return kp;
  };
  auto clear = [&] {
    // Results of unlink are ignored, since a case may not have made every file.
    for (const char *s : {"_secret_key", "_public_key", "_cert", "_secret_key_encrypted"})
      unlink((base + s).c_str());
  };

  // Created split: a secret and a public file, both tagged with the type.
  ed25519_keypair_t *made = load(split | INIT_ED_KEY_MAY_CREATE);
  ASSERT_TRUE(made);
  EXPECT_TRUE(exists(base + "_secret_key") && exists(base + "_public_key"));
  const std::string secret = read(base + "_secret_key");
  const std::string pub = read(base + "_public_key");

  // A missing public file beside the secret is written again.
  unlink((base + "_public_key").c_str());
  {
    LogCapture logs;
    ed25519_keypair_t *kp = load(split);
    ASSERT_TRUE(kp);
    EXPECT_TRUE(logs.contains("Found secret key but not " + base + "_public_key. Regenerating."));
    EXPECT_EQ(read(base + "_public_key"), pub);
    ed25519_keypair_free(kp);
  }

  ed25519_keypair_t other;
  ASSERT_EQ(ed25519_keypair_generate(&other, 0), 0);
  // Each row gives the files present, the flags, and either the expected log text or a successful
  // load. `secret_half` is checked just for rows that load. The row that skips the secret has both
  // files on disk and still yields a pair without its secret half.
  const struct {
    const char *name;
    std::string secret, pub;  // "-": no such file
    uint32_t flags;
    const char *message;      // null: loads
    bool secret_half;
  } cases[] = {
      {"both", secret, pub, split, nullptr, true},
      {"public only, accepted", "-", pub, split | INIT_ED_KEY_PUBLIC_ONLY_OK, nullptr, false},
      {"public only, needed", "-", pub, split,
       "Did you forget to copy it over when you copied the rest of the signing key material?",
       false},
      {"public only, keygen hint", "-", pub, split | INIT_ED_KEY_HINT_KEYGEN,
       "you will need to run 'zub --keygen' to generate new signing keys.", false},
      {"kept offline", secret, pub, split | INIT_ED_KEY_SECRET_OFFLINE,
       "but you're keeping it offline. (OfflineMasterKey is set.)", false},
      {"skipped beside its public key", secret, pub,
       split | INIT_ED_KEY_SKIP_SECRET_IF_PUBLIC | INIT_ED_KEY_PUBLIC_ONLY_OK, nullptr, false},
      {"mismatched public key", secret, "other", split, "does not match", false},
      {"neither", "-", "-", split, "No key found in", false},
      // A key that is not split has no public file of its own: a stray one
      // beside a missing secret leaves the key not found.
      {"stray public file", "-", pub, 0, "No key found in", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous row would otherwise change what this one finds.
    clear();
    if (c.secret != "-")
      write(base + "_secret_key", c.secret);
    // "other" is a marker, not file contents: a well-formed file with a different key is written,
    // so the mismatch is the reason for refusal and not a parse error.
    if (c.pub == "other")
      ASSERT_EQ(ed25519_pubkey_write_to_file(&other.pubkey, (base + "_public_key").c_str(), "type0"), 0);
    else if (c.pub != "-")
      write(base + "_public_key", c.pub);
    LogCapture logs;
    ed25519_keypair_t *kp = load(c.flags);
    if (c.message) {
      EXPECT_FALSE(kp);
      EXPECT_TRUE(logs.contains(c.message));
    } else {
      ASSERT_TRUE(kp);
      EXPECT_TRUE(ed25519_pubkey_eq(&kp->pubkey, &made->pubkey));
      // An all-zero secret half is how a pair loaded from its public file alone is recognised.
      EXPECT_EQ(!safe_mem_is_zero(kp->seckey.seckey, sizeof(kp->seckey)), c.secret_half);
    }
    ed25519_keypair_free(kp);
  }

  // The non-split key of the stray public file is made afresh when allowed.
  clear();
  write(base + "_public_key", pub);
  // A new key results, not one matching the stray file, because without the split flag the public
  // file is not consulted.
  ed25519_keypair_t *fresh = load(INIT_ED_KEY_MAY_CREATE);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(ed25519_pubkey_eq(&fresh->pubkey, &made->pubkey));
  ed25519_keypair_free(fresh);

  // A read error other than a missing file is refused where asked.
  clear();
  // A directory under the file's name makes reading fail with an error that does not mean "no such
  // file". Unlike removed permissions, this also works when the test runs as root.
  ASSERT_EQ(mkdir((base + "_secret_key").c_str(), 0700), 0);
  {
    LogCapture logs;
    EXPECT_FALSE(load(split | INIT_ED_KEY_NO_REPAIR));
    EXPECT_TRUE(logs.contains("Unable to read " + base + "_secret_key"));
  }
  // unlink, as used by `clear`, does not remove a directory.
  rmdir((base + "_secret_key").c_str());
  ed25519_keypair_free(made);
}

TEST_F(EdKeys, CertificatesOnDiskAreCheckedAndRemade)
{
  ASSERT_EQ(mkdir(data_dir().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(key_dir().c_str(), 0700), 0);
  ed25519_keypair_t signer, other;
  ASSERT_EQ(ed25519_keypair_generate(&signer, 0), 0);
  ASSERT_EQ(ed25519_keypair_generate(&other, 0), 0);
  const std::string base = key_file("s");
  const uint32_t flags = INIT_ED_KEY_NEEDCERT | INIT_ED_KEY_CERT_WITH_SIGNER;
  zub_cert_t *cert = nullptr;
  // Creates the key and its certificate at T0 with a lifetime of one day. The later loads use the
  // same signer, lifetime and certificate type, so a refusal comes from the file or the time.
  ed25519_keypair_t *kp = ed_key_init_from_file(base.c_str(), flags | INIT_ED_KEY_MAY_CREATE,
                                                LOG_WARN, &signer, T0, DAY, 4, &cert, nullptr);
  ASSERT_TRUE(kp && cert);
  const std::string good_cert = read(base + "_cert");
  zub_cert_free(cert);

  // Writes a well-formed, correctly tagged certificate, so a case differs from a good one just in
  // its signer or its subject. A failed ASSERT in here leaves the lambda, not the test.
  auto write_cert = [&](const ed25519_keypair_t *by, const ed25519_public_key_t *of, time_t now) {
    zub_cert_t *c = zub_cert_create(by, 4, of, now, DAY, CERT_FLAG_INCLUDE_SIGNING_KEY);
    ASSERT_TRUE(c);
    ASSERT_EQ(crypto_write_tagged_contents_to_file((base + "_cert").c_str(), "ed25519v1-cert",
                                                   "type4", c->encoded, c->encoded_len),
              0);
    zub_cert_free(c);
  };
  // `prepare` puts the case's file in place and `now` is the time of loading. The expired case
  // reuses the good certificate two days on, well past its one-day life even after rounding up to
  // the hour.
  const struct {
    const char *name;
    std::function<void()> prepare;
    time_t now;
    const char *message;
  } cases[] = {
      {"good", [&] { write(base + "_cert", good_cert); }, T0, nullptr},
      {"unparseable", [&] { write(base + "_cert", "junk"); }, T0, "Cert was unparseable"},
      {"for another key", [&] { write_cert(&signer, &other.pubkey, T0); }, T0,
       "Cert was for wrong key"},
      {"by another signer", [&] { write_cert(&other, &kp->pubkey, T0); }, T0,
       "Can't check certificate: mis-signed"},
      {"expired", [&] { write(base + "_cert", good_cert); }, T0 + 2 * DAY,
       "Can't check certificate: expired"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string before = read(base + "_cert");
    // First without leave to create, where a bad certificate must make the load fail, then with
    // it, where the certificate is replaced.
    for (int may_create = 0; may_create < 2; ++may_create) {
      LogCapture logs;
      ed25519_keypair_t *got = ed_key_init_from_file(
          base.c_str(), flags | (may_create ? INIT_ED_KEY_MAY_CREATE : 0), LOG_WARN, &signer,
          c.now, DAY, 4, &cert, nullptr);
      // Holds at once for the good case and for the creating pass; what is left is a bad
      // certificate without leave to create, which must give no key.
      ASSERT_TRUE(!c.message || may_create || !got);
      if (got) {
        // Whether kept or remade, the certificate must verify at the case's own time. The key pair
        // is the old one, as a bad certificate is no reason to change the key.
        EXPECT_EQ(zub_cert_checksig(cert, &signer.pubkey, c.now), 0);
        EXPECT_TRUE(ed25519_pubkey_eq(&got->pubkey, &kp->pubkey));
      }
      if (c.message) {
        EXPECT_TRUE(logs.contains(c.message));
        // The file changes exactly when creation was allowed; a refused load leaves it as found.
        EXPECT_EQ(read(base + "_cert") != before, may_create == 1);
        if (!may_create) {
          EXPECT_TRUE(logs.contains("Without signing key, can't create certificate"));
        }
      }
      zub_cert_free(cert);
      ed25519_keypair_free(got);
      // Sets the file up again so that the creating pass starts from the same bad certificate, and
      // no remade one is left after it.
      c.prepare();
    }
  }
  ed25519_keypair_free(kp);
}

class Passphrases : public EdKeys {
 protected:
  // The base set-up runs first, because the paths and options used here come from the fixture.
  void SetUp() override
  {
    EdKeys::SetUp();
    ASSERT_EQ(mkdir(data_dir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(key_dir().c_str(), 0700), 0);
    ASSERT_EQ(ed25519_keypair_generate(&key_, 0), 0);
    box_ = key_file("box");
  }
  // The options read the next passphrase from a pipe holding `text`.
  void passphrase_from_fd(const std::string &text)
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The leading :: picks the system call over the fixture's own `write`, which takes a path. The
    // text is short, so the pipe takes it whole without a reader.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    // Closing the write end makes the reader see end of file after the text instead of waiting for
    // more.
    close(fds[1]);
    or_options_t *o = get_options_mutable();
    // The options hold one descriptor at a time; the read end of an earlier pipe is closed before
    // it is replaced.
    if (o->use_keygen_passphrase_fd)
      close(o->keygen_passphrase_fd);
    o->use_keygen_passphrase_fd = 1;
    o->keygen_passphrase_fd = fds[0];
    o->keygen_force_passphrase = FORCE_PASSPHRASE_ON;
  }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    // Closed before the base tear-down, while the options still hold the descriptor.
    if (o->use_keygen_passphrase_fd)
      close(o->keygen_passphrase_fd);
    EdKeys::TearDown();
  }
  ed25519_keypair_t key_;
  std::string box_;
};

// Writing and reading share their return values: 1 for done, 0 for no box written or found, and -1
// for failure.
TEST_F(Passphrases, ABoxOpensWithItsPassphraseOnlyAndNeverAsksInVain)
{
  passphrase_from_fd("correct horse");
  ASSERT_EQ(write_encrypted_secret_key(&key_.seckey, box_.c_str()), 1);
  // The box opens with the passphrase, read by the library itself.
  uint8_t buf[256];
  char *tag = nullptr;
  const ssize_t n =
      crypto_read_tagged_contents_from_file(box_.c_str(), "Boxed Ed25519 key", &tag, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_STREQ(tag, "master");
  zub_free(tag);
  uint8_t *plain = nullptr;
  size_t plain_len = 0;
  // 13 is the length of "correct horse" without its terminating zero.
  ASSERT_EQ(crypto_unpwbox(&plain, &plain_len, buf, size_t(n), "correct horse", 13), UNPWBOX_OKAY);
  // The box holds the bare 64-byte secret key with nothing added.
  ASSERT_EQ(plain_len, 64u);
  EXPECT_EQ(memcmp(plain, key_.seckey.seckey, 64), 0);
  zub_free(plain);

  ed25519_secret_key_t out;
  // A pipe yields its text once, so each attempt with a passphrase gets a new one.
  passphrase_from_fd("correct horse");
  EXPECT_EQ(read_encrypted_secret_key(&out, box_.c_str()), 1);
  EXPECT_EQ(memcmp(out.seckey, key_.seckey.seckey, 64), 0);

  // A descriptor or a forced-empty passphrase gets one attempt: asking
  // again could only fail the same way.
  passphrase_from_fd("wrong horse");
  {
    LogCapture logs;
    EXPECT_EQ(read_encrypted_secret_key(&out, box_.c_str()), -1);
    EXPECT_TRUE(logs.contains("The passphrase for " + box_ + " is wrong."));
  }
  passphrase_from_fd("");
  EXPECT_EQ(read_encrypted_secret_key(&out, box_.c_str()), -1);
  or_options_t *o = get_options_mutable();
  close(o->keygen_passphrase_fd);
  // Cleared after closing by hand, so that neither passphrase_from_fd nor TearDown closes the same
  // descriptor again.
  o->use_keygen_passphrase_fd = 0;
  o->keygen_force_passphrase = FORCE_PASSPHRASE_OFF;
  EXPECT_EQ(read_encrypted_secret_key(&out, box_.c_str()), -1);

  // Missing and corrupted boxes.
  EXPECT_EQ(read_encrypted_secret_key(&out, key_file("absent").c_str()), 0);
  // The first 60 bytes of the file are not a whole box, so this is reported as corruption and not
  // as a wrong passphrase.
  write(key_file("bad"), read(box_).substr(0, 60));
  {
    LogCapture logs;
    EXPECT_EQ(read_encrypted_secret_key(&out, key_file("bad").c_str()), -1);
    EXPECT_TRUE(logs.contains(key_file("bad") + " is corrupted."));
  }

  // No box is ever sealed under an empty passphrase.
  passphrase_from_fd("");
  // With a passphrase forced, an empty one is an error.
  EXPECT_EQ(write_encrypted_secret_key(&key_.seckey, key_file("empty").c_str()), -1);
  EXPECT_FALSE(exists(key_file("empty")));
  // With the passphrase turned off the same call reports 0: nothing was written, but nothing
  // failed. The pipe was empty and its write end is closed, so reading it again gives the same
  // empty text.
  o->keygen_force_passphrase = FORCE_PASSPHRASE_OFF;
  EXPECT_EQ(write_encrypted_secret_key(&key_.seckey, key_file("empty").c_str()), 0);
  EXPECT_FALSE(exists(key_file("empty")));
}

}  // namespace
