/*
 * Drives a relay's keys through their life on disk and in memory, with real files in a temporary
 * data directory. init_keys() creates or loads the keys, the periodic callbacks rotate and expire
 * onion keys, and the handshake helper checks which of them still answer clients. A restart is
 * played by routerkeys_free_all() and router_free_all() followed by another init_keys(), since the
 * keys are process-wide state and the files outlive them. Where the state file matters, it must be
 * loaded before init_keys(). The last two tests cover a directory authority's signing keys and its
 * certificate warnings.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/config/statefile.h"
#include "core/crypto/onion_ntor.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/relay_fixture.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router_internal.h"
#include "feature/nodelist/authcert.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

constexpr int DAY = 86400;

// Gives the tests a snapshot of the key files and a way to ask whether an onion key still works,
// so that they can check effects and not only stored values.
class RouterKeys : public RelayFixture {
 protected:
  void TearDown() override
  {
    // Only some tests load the state, and one that stops at a failed ASSERT leaves it loaded. It
    // is released here in either case, before the base class takes down the rest.
    if (or_state_loaded())
      or_state_free_all();
    RelayFixture::TearDown();
  }

  // Every file under the key directory, by name, with its contents.
  std::map<std::string, std::string> key_files() const
  {
    // Names without a file are left out, so comparing two snapshots notices a file that appeared
    // or vanished as well as changed contents.
    std::map<std::string, std::string> files;
    for (const char *name :
         {"secret_id_key", "secret_onion_key", "secret_onion_key_ntor", "secret_onion_key.old",
          "secret_onion_key_ntor.old", "ed25519_master_id_secret_key",
          "ed25519_master_id_public_key", "ed25519_signing_secret_key", "ed25519_signing_cert"})
      if (exists(key_file(name)))
        files[name] = read(key_file(name));
    return files;
  }

  static std::string hex_of(const uint8_t *p, size_t n)
  {
    // The encoder also writes a closing zero byte, so the buffer has one place more than the
    // digits and loses it afterwards. A 20-byte digest needs 41 places and returns 40 characters.
    std::string out(n * 2 + 1, '\0');
    base16_encode(out.data(), out.size(), reinterpret_cast<const char *>(p), n);
    out.pop_back();
    return out;
  }

  static curve25519_public_key_t ntor_public(int last)
  {
    // Returned by value, so a test can keep a key and try it after rotation has replaced the
    // original.
    return router_curve25519_onion_key_mutable(last)->pubkey;
  }

  // One ntor handshake from a client that knows `key` as our onion key,
  // answered with the keys a handshake worker would be given now.
  static bool ntor_handshake_works(const curve25519_public_key_t &key)
  {
    ntor_handshake_state_t *state = nullptr;
    uint8_t skin[84], reply[64], server_keys[32], client_keys[32];
    if (onion_skin_ntor_create(router_get_my_id_digest(), &key, &state, skin) < 0)
      return false;
    // The map is built anew on each call and so reflects the keys held at this moment. A map kept
    // from before would hide a rotation or an expiry.
    di_digest256_map_t *map = construct_ntor_key_map();
    // A fresh pair that no client knows. It cannot make a handshake succeed for a key that is
    // missing from the map.
    curve25519_keypair_t junk;
    EXPECT_EQ(curve25519_keypair_generate(&junk, 0), 0);
    // The order matters: the reply is filled only if the server side succeeds, and the client's
    // keys only if it accepts that reply. The handshake works only when both sides end up with the
    // same bytes.
    bool ok = onion_skin_ntor_server_handshake(skin, map, &junk, router_get_my_id_digest(), reply,
                                               server_keys, sizeof(server_keys)) == 0 &&
              onion_skin_ntor_client_handshake(state, reply, client_keys, sizeof(client_keys),
                                               nullptr) == 0 &&
              !memcmp(server_keys, client_keys, sizeof(client_keys));
    ntor_key_map_free(map);
    ntor_handshake_state_free(state);
    return ok;
  }
};

TEST_F(RouterKeys, FreshDirectoryGetsPrivateKeysThatReloadUnchanged)
{
  ASSERT_EQ(init_keys(), 0);
  struct stat st;
  // The directory must be open to its owner alone, and so must each file below, the public key and
  // the certificate included.
  ASSERT_EQ(stat(key_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto files = key_files();
  for (const char *name : {"secret_id_key", "secret_onion_key", "secret_onion_key_ntor",
                           "ed25519_master_id_secret_key", "ed25519_master_id_public_key",
                           "ed25519_signing_secret_key", "ed25519_signing_cert"}) {
    ASSERT_TRUE(files.count(name)) << name;
    ASSERT_EQ(stat(key_file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(exists(key_file("secret_onion_key.old")));
  EXPECT_FALSE(exists(data_file("hashed-fingerprint")));  // a public relay

  // The fingerprint file: the nickname and the SHA-1 of the identity key's
  // PKCS#1 DER, from the key file itself.
  FILE *f = fopen(key_file("secret_id_key").c_str(), "r");
  ASSERT_TRUE(f);
  // The key is read with OpenSSL directly, so the fingerprint is checked against an independent
  // computation and not against the code that wrote it.
  EVP_PKEY *pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_TRUE(pk);
  unsigned char *der = nullptr;
  // For an RSA key this gives the PKCS#1 form. As der is null, OpenSSL allocates the buffer, which
  // is why it is released with OPENSSL_free().
  const int der_len = i2d_PublicKey(pk, &der);
  ASSERT_GT(der_len, 0);
  uint8_t sha1[SHA_DIGEST_LENGTH];
  SHA1(der, size_t(der_len), sha1);
  OPENSSL_free(der);
  EVP_PKEY_free(pk);
  EXPECT_EQ(read(data_file("fingerprint")), "keytest " + hex_of(sha1, sizeof(sha1)) + "\n");
  EXPECT_TRUE(router_digest_is_me(reinterpret_cast<const char *>(sha1)));

  // Kept as text, because the digest belongs to the state that is freed next.
  const std::string id_before = hex_of(router_get_my_id_digest(), DIGEST_LEN);
  routerkeys_free_all();
  router_free_all();
  {
    LogCapture logs;
    ASSERT_EQ(init_keys(), 0);
    EXPECT_FALSE(logs.contains("generating fresh key"));
  }
  EXPECT_EQ(hex_of(router_get_my_id_digest(), DIGEST_LEN), id_before);
  // Every file must be the same byte for byte, so a restart neither renews the signing certificate
  // nor rewrites a key.
  EXPECT_EQ(key_files(), files);
}

TEST_F(RouterKeys, ClientTlsKeyFollowsTheRole)
{
  ASSERT_EQ(init_keys(), 0);
  // A public relay uses one identity in both directions. A bridge must not, since its outgoing
  // connections would then reveal which bridge it is.
  EXPECT_TRUE(crypto_pk_eq_keys(get_tlsclient_identity_key(), get_server_identity_key()));

  // The data directory stays, so the bridge starts with the relay's identity key from disk. Only
  // its client key has to differ.
  routerkeys_free_all();
  router_free_all();
  use_options("Nickname keytest\nBridgeRelay 1\n");
  ASSERT_EQ(init_keys(), 0);
  EXPECT_FALSE(crypto_pk_eq_keys(get_tlsclient_identity_key(), get_server_identity_key()));
  // A bridge publishes only the hash of its identity digest.
  char hashed[HEX_DIGEST_LEN + 1];
  ASSERT_EQ(crypto_pk_get_hashed_fingerprint(get_server_identity_key(), hashed), 0);
  EXPECT_EQ(read(data_file("hashed-fingerprint")), std::string("keytest ") + hashed + "\n");

  routerkeys_free_all();
  router_free_all();
  use_options("", false);
  ASSERT_EQ(init_keys(), 0);
  EXPECT_TRUE(client_identity_key_is_set());
  // A client holds no server identity at all, so code for relays must ask this before fetching
  // that key.
  EXPECT_FALSE(server_identity_key_is_set());
  // Passing 0 asks for the certificates used as a client; the lifetime test passes 1 for those
  // shown as a server.
  const zub_x509_cert_t *link = nullptr, *id = nullptr;
  EXPECT_EQ(zub_tls_get_my_certs(0, &link, &id), 0);
  // Each call gives a client a new identity.
  crypto_pk_t *before = crypto_pk_dup_key(get_tlsclient_identity_key());
  ASSERT_EQ(init_keys_client(), 0);
  EXPECT_FALSE(crypto_pk_eq_keys(before, get_tlsclient_identity_key()));
  crypto_pk_free(before);
}

TEST_F(RouterKeys, TlsCertificateLifetimes)
{
  or_options_t *o = get_options_mutable();
  bool midnight = false, second_before = false;
  for (int i = 0; i < 2000; ++i) {
    // The lifetime is drawn at random as a whole number of days or one second less. The shortest
    // is therefore 5 * 86400 - 1 = 431999 seconds, and 2000 draws make it very unlikely that
    // either form is missed.
    const int lifetime = router_choose_tls_lifetime(o);
    ASSERT_GE(lifetime, 5 * DAY - 1);
    ASSERT_LT(lifetime, 365 * DAY);
    if (lifetime % DAY == 0)
      midnight = true;
    else if ((lifetime + 1) % DAY == 0)
      second_before = true;
    else
      FAIL() << lifetime;
  }
  EXPECT_TRUE(midnight && second_before);

  // A configured lifetime replaces the random one. It has to be set before init_keys(), which
  // makes the certificate.
  o->SSLKeyLifetime = 3 * DAY;
  ASSERT_EQ(init_keys(), 0);
  const zub_x509_cert_t *link = nullptr, *id = nullptr;
  ASSERT_EQ(zub_tls_get_my_certs(1, &link, &id), 0);
  int days = 0, secs = 0;
  // The call returns 1 on success and splits the difference into days and remaining seconds, so
  // the two are added up again to compare with 259200.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(link->cert),
                           X509_get0_notAfter(link->cert)),
            1);
  EXPECT_EQ(days * DAY + secs, 3 * DAY);
}

TEST_F(RouterKeys, BrokenKeyFilesStopTheStartAndStayAsTheyWere)
{
  ASSERT_EQ(init_keys(), 0);
  const auto good = key_files();
  routerkeys_free_all();
  router_free_all();

  std::string other_tag = good.at("secret_onion_key_ntor");
  // The new tag is as long as the old one, so the file keeps its size and only the tag can be the
  // reason for refusing it.
  other_tag.replace(other_tag.find("onion"), 5, "noino");
  const struct {
    const char *name;
    const char *file;
    std::string contents;  // empty: a directory in its place
    const char *message;
  } cases[] = {
      {"truncated identity", "secret_id_key", good.at("secret_id_key").substr(0, 300),
       "Error loading private key."},
      {"ntor key of another tag", "secret_onion_key_ntor", other_tag,
       "Unexpected tag \"noino\" on private key."},
      {"identity is a directory", "secret_id_key", "", "Can't read key from"},
      {"truncated onion key", "secret_onion_key", good.at("secret_onion_key").substr(0, 100),
       "Error loading private key."},
  };
  for (const auto &c : cases) {
    const std::string path = key_file(c.file);
    // The good file has to go first, since mkdir() fails on a name that is in use.
    unlink(path.c_str());
    if (c.contents.empty())
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else
      write(path, c.contents);
    // Taken after the damage. The comparison below then shows that a failed start neither repairs
    // nor replaces a file, which for an identity key would lose the relay's identity.
    auto expected = key_files();
    {
      LogCapture logs;
      EXPECT_EQ(init_keys(), -1) << c.name;
      EXPECT_TRUE(logs.contains(c.message)) << c.name;
    }
    EXPECT_EQ(key_files(), expected) << c.name;
    // Keys loaded before the failing file may still be in memory and must not carry over into the
    // next case.
    routerkeys_free_all();
    router_free_all();
    // A directory in the file's place must be removed before the good contents can be written back
    // for the next row.
    if (c.contents.empty())
      rmdir(path.c_str());
    write(path, good.at(c.file));
  }
}

TEST_F(RouterKeys, AnotherProcessHoldingTheLockGetsNoNewKeys)
{
  // init_keys() has not run yet, so the directory for the lock file must be made by hand.
  ASSERT_EQ(mkdir(data_dir().c_str(), 0700), 0);
  const int fd = open(data_file("lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock() ties the lock to this open file and not to the process, so a second open of the same
  // file here is shut out just as another process would be.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  {
    LogCapture logs;
    EXPECT_EQ(init_keys(), -1);
    EXPECT_TRUE(logs.contains("Another Zub process has locked \"" + key_file("secret_id_key") +
                              "\". Not writing any new keys."));
  }
  // Refusing must come before any writing: not even one of the new keys may reach the disk.
  EXPECT_TRUE(key_files().empty());
  close(fd);
}

TEST_F(RouterKeys, LifetimeAndGracePeriodFromTheConsensus)
{
  // The rotation is held between 1 and 90 days and defaults to 28. The grace period defaults to 7
  // and is held between 1 day and the rotation in force, so 40 becomes 28 under the default and 7
  // becomes 3 when keys rotate every 3 days.
  const struct {
    std::initializer_list<const char *> params;
    int lifetime_days, grace_days;
  } cases[] = {
      {{}, 28, 7},
      {{"onion-key-rotation-days=28", "onion-key-grace-period-days=7"}, 28, 7},
      {{"onion-key-rotation-days=3", "onion-key-grace-period-days=7"}, 3, 3},
      // The default grace period is above a short rotation's bound, and a
      // one-day rotation leaves no range at all: neither may stop a relay.
      {{"onion-key-rotation-days=3"}, 3, 3},
      {{"onion-key-rotation-days=1"}, 1, 1},
      {{"onion-key-rotation-days=1", "onion-key-grace-period-days=5"}, 1, 1},
      {{"onion-key-rotation-days=200"}, 90, 7},
      {{"onion-key-rotation-days=0", "onion-key-grace-period-days=0"}, 1, 1},
      {{"onion-key-grace-period-days=0"}, 28, 1},
      {{"onion-key-grace-period-days=40"}, 28, 28},
  };
  for (const auto &c : cases) {
    set_consensus_params(c.params);
    EXPECT_EQ(get_onion_key_lifetime(), c.lifetime_days * DAY) << c.lifetime_days;
    EXPECT_EQ(get_onion_key_grace_period(), c.grace_days * DAY) << c.lifetime_days;
  }
}

TEST_F(RouterKeys, RotationKeepsThePreviousKeyForItsGracePeriod)
{
  const struct {
    std::initializer_list<const char *> params;
    int lifetime_days, grace_days;
  } cases[] = {
      {{"onion-key-rotation-days=28", "onion-key-grace-period-days=7"}, 28, 7},
      {{"onion-key-rotation-days=3", "onion-key-grace-period-days=7"}, 3, 3},
      {{"onion-key-rotation-days=200"}, 90, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lifetime_days);
    // The clock is set back first, because a key without a stored rotation time is dated from it,
    // and the round before has moved it on by weeks.
    update_approx_time(T0);
    // The result is ignored because the directory exists from the second round on. Those rounds
    // also start from the keys the previous one left on disk.
    mkdir(data_dir().c_str(), 0700);
    ASSERT_EQ(or_state_load(), 0);
    ASSERT_EQ(init_keys(), 0);
    set_consensus_params(c.params);
    const or_options_t *options = get_options();
    EXPECT_EQ(get_onion_key_set_at(), T0);
    EXPECT_EQ(get_or_state()->LastRotatedOnionKey, T0);
    // Copies of the current key and files, to be recognised later as the previous ones.
    const curve25519_public_key_t first = ntor_public(0);
    const std::string tap = read(key_file("secret_onion_key"));
    const std::string ntor = read(key_file("secret_onion_key_ntor"));

    const time_t rotate_at = T0 + time_t(c.lifetime_days) * DAY;
    // One second early nothing may happen. The callback returns the 3600 seconds until its next
    // run whether it rotated or not, so the files and times have to show the difference.
    EXPECT_EQ(rotate_onion_key_callback(rotate_at - 1, options), 3600);
    EXPECT_FALSE(exists(key_file("secret_onion_key.old")));
    // The global clock moves together with the argument, so the recorded rotation time is the same
    // whichever of the two the code uses.
    update_approx_time(rotate_at);
    EXPECT_EQ(rotate_onion_key_callback(rotate_at, options), 3600);
    EXPECT_EQ(read(key_file("secret_onion_key.old")), tap);
    EXPECT_EQ(read(key_file("secret_onion_key_ntor.old")), ntor);
    EXPECT_NE(read(key_file("secret_onion_key")), tap);
    EXPECT_EQ(get_onion_key_set_at(), rotate_at);
    EXPECT_EQ(get_or_state()->LastRotatedOnionKey, rotate_at);
    const curve25519_public_key_t second = ntor_public(0);
    // Clients with an older descriptor still use the first key, so both must be answered during
    // the grace period.
    EXPECT_TRUE(ntor_handshake_works(first));
    EXPECT_TRUE(ntor_handshake_works(second));

    // The grace period runs from the rotation and not from the key's creation. In the first row
    // the key is rotated at T0 + 2419200 and expires 604800 seconds later, at T0 + 3024000.
    const time_t expire_at = rotate_at + time_t(c.grace_days) * DAY;
    EXPECT_EQ(check_onion_keys_expiry_time_callback(expire_at - 1, options), 3600);
    EXPECT_TRUE(ntor_handshake_works(first));
    EXPECT_EQ(check_onion_keys_expiry_time_callback(expire_at, options), 3600);
    // At the very second of expiry the key must be gone from memory as well as from disk, or a
    // restart would bring it back from the ".old" files.
    EXPECT_FALSE(ntor_handshake_works(first));
    EXPECT_TRUE(ntor_handshake_works(second));
    EXPECT_FALSE(exists(key_file("secret_onion_key.old")));
    EXPECT_FALSE(exists(key_file("secret_onion_key_ntor.old")));

    or_state_free_all();
    routerkeys_free_all();
    router_free_all();
    set_consensus_params({});
  }
}

TEST_F(RouterKeys, RotationTimeComesFromTheStateUnlessItIsImplausible)
{
  // A stored time is believed when it lies in the recent past. One in the future, and ones as far
  // back as 0 or 100, are replaced by the present, so the key gets a full lifetime.
  const struct {
    time_t stored;
    time_t set_at;
  } cases[] = {
      {T0 - 5000, T0 - 5000},
      {T0 + 1000, T0},  // the clock went back: a full lifetime from now
      {100, T0},
      {0, T0},
  };
  mkdir(data_dir().c_str(), 0700);
  for (const auto &c : cases) {
    ASSERT_EQ(or_state_load(), 0);
    // Written between loading the state and making the keys, since init_keys() is what reads it.
    get_or_state()->LastRotatedOnionKey = c.stored;
    ASSERT_EQ(init_keys(), 0);
    EXPECT_EQ(get_onion_key_set_at(), c.set_at) << c.stored;
    // The corrected value must be stored as well, or the implausible one would be met again at the
    // next start.
    EXPECT_EQ(get_or_state()->LastRotatedOnionKey, c.set_at) << c.stored;
    or_state_free_all();
    routerkeys_free_all();
    router_free_all();
  }
}

TEST_F(RouterKeys, PreviousKeysComeBackFromOldFiles)
{
  ASSERT_EQ(init_keys(), 0);
  // Without ".old" files there is one ntor key.
  di_digest256_map_t *map = construct_ntor_key_map();
  const curve25519_public_key_t current = ntor_public(0);
  EXPECT_TRUE(dimap_search(map, current.public_key, nullptr));
  // Only the ".old" names remain, so the next start has to make new current keys and load these as
  // the previous ones.
  for (const char *f : {"secret_onion_key", "secret_onion_key_ntor"})
    rename(key_file(f).c_str(), (key_file(f) + ".old").c_str());
  ntor_key_map_free(map);
  routerkeys_free_all();
  router_free_all();

  ASSERT_EQ(init_keys(), 0);
  // This key is now only in the ".old" file, so the handshake shows that it was loaded as the
  // previous key and entered in the map.
  EXPECT_TRUE(ntor_handshake_works(current));
  crypto_pk_t *tap = nullptr, *last_tap = nullptr;
  // The caller receives its own handles to both keys and has to free them.
  dup_onion_keys(&tap, &last_tap);
  EXPECT_TRUE(tap && last_tap);
  EXPECT_FALSE(crypto_pk_eq_keys(tap, last_tap));
  crypto_pk_free(tap);
  crypto_pk_free(last_tap);
}

TEST_F(RouterKeys, IdentityTestsBeforeAndAfterTheKeys)
{
  const uint8_t zeros[DIGEST_LEN] = {};
  uint8_t other[DIGEST_LEN];
  memset(other, 0x5a, sizeof(other));
  // Asked before any key exists: the answer must be no, and no missing key may be touched.
  EXPECT_FALSE(router_digest_is_me(nullptr));
  EXPECT_FALSE(router_digest_is_me(reinterpret_cast<const char *>(zeros)));
  EXPECT_FALSE(router_ed25519_id_is_me(nullptr));
  ed25519_public_key_t ed_zero{}, ed_other;
  memset(ed_other.pubkey, 0x5a, sizeof(ed_other.pubkey));
  EXPECT_FALSE(router_ed25519_id_is_me(&ed_zero));

  ASSERT_EQ(init_keys(), 0);
  uint8_t mine[DIGEST_LEN];
  // Copied, so that the test compares contents and does not just hand the module its own pointer.
  memcpy(mine, router_get_my_id_digest(), DIGEST_LEN);
  const struct {
    const char *digest;
    bool is_me;
  } rsa_cases[] = {{nullptr, false},
                   {reinterpret_cast<const char *>(zeros), false},
                   {reinterpret_cast<const char *>(other), false},
                   {reinterpret_cast<const char *>(mine), true}};
  // The function returns an int, so it is reduced to a truth value before it is compared with the
  // bool.
  for (const auto &c : rsa_cases)
    EXPECT_EQ(router_digest_is_me(c.digest) != 0, c.is_me);
  const ed25519_public_key_t ed_mine = *get_master_identity_key();
  const struct {
    const ed25519_public_key_t *id;
    bool is_me;
  } ed_cases[] = {{nullptr, false}, {&ed_zero, false}, {&ed_other, false}, {&ed_mine, true}};
  for (const auto &c : ed_cases)
    EXPECT_EQ(router_ed25519_id_is_me(c.id) != 0, c.is_me);
  // With no descriptor built there is no extra-info digest to match, and the identity digest must
  // not be taken for one.
  EXPECT_FALSE(router_extrainfo_digest_is_me(reinterpret_cast<const char *>(mine)));
}

// Adds the writing of authority key files to the relay's key fixture, so each case can set up just
// the half of the pair it needs.
class AuthorityKeys : public RouterKeys {
 protected:
  static std::string private_pem(EVP_PKEY *key)
  {
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
    std::string out(p, size_t(n));
    BIO_free(bio);
    return out;
  }
  void write_keyset(const std::string &key_name, const std::string &cert_name, EVP_PKEY *key,
                    const std::string &cert)
  {
    mkdir(data_dir().c_str(), 0700);
    mkdir(key_dir().c_str(), 0700);
    // A null key or an empty certificate leaves that file out. It does not delete an existing one,
    // so callers must clear old files themselves.
    if (key)
      write(key_file(key_name), private_pem(key));
    if (!cert.empty())
      write(key_file(cert_name), cert);
  }
};

TEST_F(AuthorityKeys, KeySetLoadsOnlyAMatchingPair)
{
  const dirgen::Authority &a = dirgen::authority(0);
  // The certificate is built from this layout, which is kept so that the parsed expiry time can be
  // compared with it.
  dirgen::CertLayout layout;
  const std::string cert = dirgen::certificate(layout);
  const struct {
    const char *name;
    EVP_PKEY *key;
    std::string cert;
    const char *message;  // null: loads
  } cases[] = {
      {"no key", nullptr, cert, "No version 3 directory key found in"},
      {"no certificate", a.signing, "", "Signing key found, but no certificate found in"},
      {"unparseable", a.signing, "dir-key-certificate-version 3\n", "Unable to parse certificate in"},
      {"another signing key", dirgen::spare_key(0), cert,
       "Stored signing key does not match signing key in certificate"},
      {"matching", a.signing, cert, nullptr},
  };
  // Both sets follow the same rules and differ only in their file names, so each case runs once
  // for the normal set and once for the legacy one.
  for (int legacy = 0; legacy < 2; ++legacy) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Files of the row before must go first. Otherwise the "no certificate" row would find the
      // certificate left by the "no key" row.
      unlink(key_file(legacy ? "legacy_signing_key" : "authority_signing_key").c_str());
      unlink(key_file(legacy ? "legacy_certificate" : "authority_certificate").c_str());
      write_keyset(legacy ? "legacy_signing_key" : "authority_signing_key",
                   legacy ? "legacy_certificate" : "authority_certificate", c.key, c.cert);
      crypto_pk_t *key = nullptr;
      authority_cert_t *parsed = nullptr;
      LogCapture logs;
      if (!c.message) {
        ASSERT_EQ(load_authority_keyset(legacy, &key, &parsed), 0);
        ASSERT_TRUE(key && parsed);
        EXPECT_TRUE(crypto_pk_eq_keys(key, parsed->signing_key));
        EXPECT_EQ(parsed->expires, layout.expires);
      } else {
        EXPECT_EQ(load_authority_keyset(legacy, &key, &parsed), -1);
        EXPECT_TRUE(logs.contains(c.message));
        // Both results must stay null on failure, even for the mismatched pair, where each file
        // loads by itself. A caller never gets half a set.
        EXPECT_FALSE(key || parsed);
      }
      crypto_pk_free(key);
      authority_cert_free(parsed);
    }
  }
}

TEST_F(AuthorityKeys, ExpiryWarningsComeAsOftenAsTheTimeLeftCallsFor)
{
  use_options("Nickname keytest\nAuthoritativeDir 1\nV3AuthoritativeDir 1\n");
  // The less time is left, the more often the warning comes: hourly once expired or with hours to
  // go, daily at 5 days, every 5 days at 20 days, and not at all at 40.
  const struct {
    time_t left;        // when the certificate expires, from T0
    const char *text;   // the warning; null: none
    time_t every;       // the least time between two warnings
  } cases[] = {
      {-10, "Your v3 authority certificate has expired. Generate a new one NOW.", 3600},
      {5 * 3600, "Your v3 authority certificate expires in 5 hours; Generate a new one NOW.", 3600},
      {5 * DAY, "Your v3 authority certificate expires in 5 days; Generate a new one soon.", DAY},
      {20 * DAY, "Your v3 authority certificate expires in 20 days; Generate a new one soon.",
       5 * DAY},
      {40 * DAY, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left);
    // Forgets when the last warning was given. Each row starts again at T0, which would otherwise
    // fall within the interval of the row before.
    router_init_free_all();
    auto *cert = zub_new_zero<authority_cert_t>();
    cert->expires = T0 + c.left;
    authority_cert_t **slot = router_authority_cert_slot(0);
    // The slot owns its certificate, so the old one is freed before the new one takes its place,
    // and the test does not free the new one.
    authority_cert_free(*slot);
    *slot = cert;
    // Now, just before the interval is over, and at its end.
    const time_t every = c.text ? c.every : 3600;
    const bool warns[] = {c.text != nullptr, false, c.text != nullptr};
    const time_t times[] = {T0, T0 + every - 1, T0 + every};
    for (int i = 0; i < 3; ++i) {
      update_approx_time(times[i]);
      // A new capture for each step, so the count covers this one check only.
      LogCapture logs;
      v3_authority_check_key_expiry();
      EXPECT_EQ(logs.count("Your v3 authority certificate"), warns[i] ? 1 : 0) << i;
      // The exact text is compared only at T0, because the time left shrinks with the clock: the
      // certificate with 5 hours left has only 4 when the next warning is due.
      if (i == 0 && c.text) {
        EXPECT_TRUE(logs.contains(c.text));
      }
    }
  }
}

}  // namespace
