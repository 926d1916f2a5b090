// Onion addresses, blinded keys and subcredentials against their byte
// layouts and libsodium, and the service-directory check.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <tuple>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_common_internal.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "hs_test_util.h"

namespace {

using hstest::be8;
using hstest::bytes_of;
using hstest::sha3;

// The Ed25519 base point as decimal text. It is hashed as these characters, so the parentheses,
// comma and space count as much as the digits.
const std::string kBasePoint =
    "(15112221349535400772501151409588531511454012693041857206046113283949847762202, "
    "46316835694926478169428394003475163141307993866256225615783033603165251855960)";

// The address of a key under a version byte, from the layout.
std::string address_of(const std::string &pk, uint8_t version)
{
  // Only the first two bytes of the hash go into the address. The version byte is part of the
  // hashed text too, so an address made for version 4 has a correct checksum and fails on its
  // version alone.
  const std::string checksum = sha3(".onion checksum" + pk + char(version)).substr(0, 2);
  // 32 key bytes, 2 of checksum and 1 of version make 35 bytes or 280 bits, which is exactly 56
  // base32 characters with no padding.
  return hstest::base32(pk + checksum + char(version));
}

// The expected blinding parameter when no secret is given: nothing stands between the key and the
// base point. The NUL is added as a character of its own, because a string built from a C literal
// would stop at it.
std::string blind_param(const std::string &pk, uint64_t period, uint64_t length)
{
  return sha3(std::string("Derive temporary signing key") + '\0' + pk + kBasePoint + "key-blind" +
              be8(period) + be8(length));
}

// The inner hash depends on the identity key alone; the blinded key enters only in the outer one,
// which is what ties the result to a period.
std::string subcredential(const std::string &pk, const std::string &blinded)
{
  return sha3("subcredential" + sha3("credential" + pk) + blinded);
}

// libsodium's multiple of the key by the clamped parameter.
std::string sodium_blind(const std::string &pk, std::string param)
{
  // Clamps the scalar by hand, as the noclamp call leaves that to its caller. Clearing the low
  // three bits makes it a multiple of 8; in the last byte the top bit is cleared and the next one
  // set. Bytes of 0xFF become 0xF8 and 0x7F. `param` is a copy, so the caller's string is
  // unchanged.
  param[0] = char(param[0] & 248);
  param[31] = char((param[31] & 63) | 64);
  unsigned char out[32];
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(
                out, reinterpret_cast<const unsigned char *>(param.data()),
                reinterpret_cast<const unsigned char *>(pk.data())),
            0);
  return std::string(reinterpret_cast<char *>(out), 32);
}

// A key pair of ours from a libsodium seed, checked against libsodium's.
ed25519_keypair_t keypair(std::mt19937_64 &rng)
{
  const std::string seed = hstest::random_bytes(rng, 32);
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.data()));
  ed25519_keypair_t kp;
  EXPECT_EQ(ed25519_secret_key_from_seed(&kp.seckey,
                                         reinterpret_cast<const uint8_t *>(seed.data())),
            0);
  EXPECT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
  // Only the public halves are compared; the secret half is tested later, through a signature that
  // libsodium verifies.
  EXPECT_EQ(memcmp(kp.pubkey.pubkey, pk, 32), 0);
  return kp;
}

// Runs the key code against a consensus the test chooses. The hook returns `live_` whatever time
// it is asked for, and `live_length` swaps that consensus, which is how a test sets the period
// length. `live_` is static because the hook's lambda captures nothing, not even the fixture.
class HsKeys : public ::testing::Test {
 protected:
  void SetUp() override
  {
    hs_common_hooks()->networkstatus_get_live_consensus = [](time_t) { return live_; };
    // Scrubbing is turned off so that warnings quote the address and can be compared in full. The
    // old setting is kept because the options are global and outlive the test.
    saved_safelog_ = get_options_mutable()->SafeLogging_;
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
  }
  void TearDown() override
  {
    networkstatus_vote_free(live_);
    get_options_mutable()->SafeLogging_ = saved_safelog_;
  }
  // Replaces the live consensus with one whose `hsdir_interval` is `minutes`. The old one is
  // freed, so no pointer to it may be kept across the call. The parameter text is duplicated
  // because the local string ends with this function while the list lives on.
  void live_length(int minutes)
  {
    networkstatus_vote_free(live_);
    live_ = empty_consensus(FLAV_MICRODESC, 1767225600);
    const std::string param = "hsdir_interval=" + std::to_string(minutes);
    smartlist_add(live_->net_params, zub_strdup(param.c_str()));
  }

  // Constructed with the fixture, before SetUp replaces the hook, so it is handed the hooks in
  // their earlier state.
  HookRestore<hs_common_hooks_t> restore_{hs_common_hooks()};
  int saved_safelog_ = 0;
  static inline networkstatus_t *live_ = nullptr;
};

TEST_F(HsKeys, BuiltAddressesMatchTheLayoutAndParseBack)
{
  // A fixed seed gives the same keys on each run, so a failing round can be repeated.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    const ed25519_keypair_t kp = keypair(rng);
    const std::string pk = bytes_of(kp.pubkey.pubkey, 32);
    // One more than the address length, for the closing NUL that the string conversion below
    // relies on.
    char addr[HS_SERVICE_ADDR_LEN_BASE32 + 1];
    hs_build_address(&kp.pubkey, HS_VERSION_THREE, addr);
    EXPECT_EQ(std::string(addr), address_of(pk, 3));
    EXPECT_EQ(hs_address_is_valid(addr), 1);
    ed25519_public_key_t back;
    char checksum[2];
    uint8_t version = 0;
    ASSERT_EQ(hs_parse_address(addr, &back, checksum, &version), 0);
    EXPECT_EQ(bytes_of(back.pubkey, 32), pk);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(std::string(checksum, 2), sha3(".onion checksum" + pk + '\3').substr(0, 2));
  }
}

TEST_F(HsKeys, AddressChecksWarnWithTheAddressEscaped)
{
  std::mt19937_64 rng(4);
  const ed25519_keypair_t kp = keypair(rng);
  const std::string pk = bytes_of(kp.pubkey.pubkey, 32);
  const std::string good = address_of(pk, 3);
  std::string changed = good;
  // Swaps one letter for another valid base32 letter, choosing 'b' if it is already 'a' so that it
  // really changes. Character 5 holds bits 25 to 29, inside the key, so the address still decodes
  // but its checksum no longer fits.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  std::string upper = good;
  for (char &c : upper)
    c = char(toupper(c));
  // 32 bytes that decode to no curve point.
  std::string not_point;
  // Draws until libsodium refuses the bytes as a point. The address is then built with a correct
  // checksum over them, so the case gets past the checksum and fails on the key itself.
  do {
    not_point = hstest::random_bytes(rng, 32);
  } while (crypto_core_ed25519_is_valid_point(
      reinterpret_cast<const unsigned char *>(not_point.data())));
  // Keeps the length at 56, so the check reaches the decoding step, and puts in a character that
  // the log has to escape.
  std::string with_quote = good.substr(0, 55) + "\"";

  struct {
    std::string address;
    int valid;
    std::string warning;  // empty: none
  } cases[] = {
      {good, 1, ""},
      {upper, 1, ""},
      {good.substr(0, 55), 0,
       "Service address \"" + good.substr(0, 55) +
           "\" has an invalid length. Expected 56 but got 55."},
      {good + "a", 0, "has an invalid length. Expected 56 but got 57."},
      {"line\nbreak", 0, "Service address \"line\\nbreak\" has an invalid length."},
      {good.substr(0, 20) + "1" + good.substr(21), 0, "can't be decoded."},
      {with_quote, 0, "Service address \"" + good.substr(0, 55) + "\\\"\" can't be decoded."},
      {changed, 0, "Service address \"" + changed + "\" invalid checksum."},
      {address_of(not_point, 3), 0, "has bad pubkey ."},
      // A checksum made over another version byte still names no address.
      {address_of(pk, 4), 0, "has an unknown version 4."},
      {address_of(pk, 0), 0, "has an unknown version 0."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    // A new capture for each case, so a warning from an earlier address can't satisfy a later one.
    LogCapture logs;
    EXPECT_EQ(hs_address_is_valid(c.address.c_str()), c.valid);
    if (c.warning.empty())
      EXPECT_FALSE(logs.contains("Service address"));
    else
      EXPECT_TRUE(logs.contains(c.warning));
  }
  // The upper-case spelling is the same key; another version's still
  // parses and reports its byte.
  ed25519_public_key_t key;
  uint8_t version = 0;
  ASSERT_EQ(hs_parse_address(upper.c_str(), &key, nullptr, &version), 0);
  EXPECT_EQ(bytes_of(key.pubkey, 32), pk);
  // Null is passed for the outputs not wanted here. Parsing only splits the address; refusing
  // version 4 is left to `hs_address_is_valid`, as the table above shows.
  ASSERT_EQ(hs_parse_address(address_of(pk, 4).c_str(), nullptr, nullptr, &version), 0);
  EXPECT_EQ(version, 4);

  // With safe logging the address is not shown at all.
  get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_ALL;
  // The same address as in the checksum case above, whose warning quoted it in full, so the only
  // difference left is the scrubbing.
  LogCapture logs;
  EXPECT_EQ(hs_address_is_valid(changed.c_str()), 0);
  EXPECT_TRUE(logs.contains("Service address [scrubbed] invalid checksum."));
  EXPECT_FALSE(logs.contains(changed));
}

TEST_F(HsKeys, BlindingAndSubcredentialsMatchTheLayoutsAndLibsodium)
{
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    const ed25519_keypair_t kp = keypair(rng);
    const std::string pk = bytes_of(kp.pubkey.pubkey, 32);
    const uint64_t period = rng() % 1000000;
    // Odd rounds use the default of 1440 minutes. Even rounds draw from 30 to 14400, since the
    // remainder runs from 0 to 14370; these are the bounds the period length is held to, so the
    // consensus value is used as it stands.
    const int length = round % 2 ? 1440 : 30 + int(rng() % 14371);
    // Must come before the blinding calls: they take a period number but no length, and read the
    // length from the live consensus. Only `build_blinded_key_param` is given it directly.
    live_length(length);
    SCOPED_TRACE("period " + std::to_string(period) + ", length " + std::to_string(length));

    uint8_t param[32];
    build_blinded_key_param(&kp.pubkey, nullptr, 0, period, uint64_t(length), param);
    EXPECT_EQ(bytes_of(param, 32), blind_param(pk, period, uint64_t(length)));

    ed25519_public_key_t blinded;
    hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, period, &blinded);
    // The parameter was checked against the layout just above, so a mismatch here points to the
    // multiplication of the key and not to the hash.
    EXPECT_EQ(bytes_of(blinded.pubkey, 32), sodium_blind(pk, bytes_of(param, 32)));

    ed25519_keypair_t blinded_kp;
    hs_build_blinded_keypair(&kp, nullptr, 0, period, &blinded_kp);
    EXPECT_EQ(memcmp(blinded_kp.pubkey.pubkey, blinded.pubkey, 32), 0);
    // Equal public keys say nothing about the blinded secret key. Signing with it and letting
    // libsodium verify under the blinded public key shows that the two halves belong together.
    const std::string msg = "descriptor " + std::to_string(round);
    ed25519_signature_t sig;
    ASSERT_EQ(ed25519_sign(&sig, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(),
                           &blinded_kp),
              0);
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(
                  sig.sig, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
                  blinded.pubkey),
              0);

    uint8_t subcred[HS_SUBCREDENTIAL_LEN];
    hs_get_subcredential(&kp.pubkey, &blinded, subcred);
    EXPECT_EQ(bytes_of(subcred, 32), subcredential(pk, bytes_of(blinded.pubkey, 32)));
  }
}

TEST_F(HsKeys, EachPeriodAndPeriodLengthHasItsOwnBlindedKeyAndSubcredential)
{
  std::mt19937_64 rng(6);
  const ed25519_keypair_t kp = keypair(rng);
  // The key is fixed and the length comes from the live consensus, so the result can vary only
  // with `period` and the last `live_length` call.
  auto blinded = [&](uint64_t period) {
    ed25519_public_key_t out;
    hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, period, &out);
    return bytes_of(out.pubkey, 32);
  };
  auto subcred = [&](uint64_t period) {
    ed25519_public_key_t b;
    hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, period, &b);
    uint8_t out[HS_SUBCREDENTIAL_LEN];
    hs_get_subcredential(&kp.pubkey, &b, out);
    return bytes_of(out, 32);
  };
  live_length(1440);
  const std::string day_a = blinded(100), day_b = blinded(101), sub_a = subcred(100);
  EXPECT_NE(day_a, day_b);
  EXPECT_NE(sub_a, subcred(101));
  // Asking again gives the same key, so the differences found after the next change of length come
  // from the length and not from chance.
  EXPECT_EQ(blinded(100), day_a);
  live_length(60);
  EXPECT_NE(blinded(100), day_a);
  EXPECT_NE(subcred(100), sub_a);
}

TEST(HsFiles, PathsAndServiceDirectories)
{
  char *p = hs_path_from_filename("/var/lib/zub/hs", "hostname");
  EXPECT_STREQ(p, "/var/lib/zub/hs/hostname");
  zub_free(p);

  TempDir dir;
  // The modes made are those asked for under the usual mask.
  const mode_t saved_mask = umask(022);
  // Keeps only the permission bits, without the file type. A path that can't be read gives -1,
  // which equals no real mode.
  auto mode = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  const std::string own = dir.path("own"), shared = dir.path("shared");
  LogCapture logs;
  // As the calls below show, a last argument of 0 only checks, while 1 creates a missing directory
  // or repairs its mode. The argument before it chooses between 0700 and 0750.
  EXPECT_EQ(hs_check_service_private_dir(nullptr, own.c_str(), 0, 0), -1) << "missing";
  EXPECT_TRUE(logs.contains("does not exist."));
  EXPECT_EQ(hs_check_service_private_dir(nullptr, own.c_str(), 0, 1), 0);
  EXPECT_EQ(mode(own), 0700);
  EXPECT_EQ(hs_check_service_private_dir(nullptr, shared.c_str(), 1, 1), 0);
  EXPECT_EQ(mode(shared), 0750);
  EXPECT_EQ(hs_check_service_private_dir(nullptr, shared.c_str(), 1, 0), 0);

  // 0755 is too open for both kinds: it lets group and others into the private directory, and
  // others into the shared one. A check alone must report that and change nothing; the repair then
  // brings back the mode of that kind.
  for (auto [path, group, repaired] : {std::tuple{own, 0u, 0700}, {shared, 1u, 0750}}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    // Drops the warnings of the earlier path, which would otherwise satisfy the search below.
    logs.clear();
    EXPECT_EQ(hs_check_service_private_dir(nullptr, path.c_str(), group, 0), -1);
    EXPECT_TRUE(logs.contains("are too permissive."));
    EXPECT_EQ(mode(path), 0755) << "left as it was";
    EXPECT_EQ(hs_check_service_private_dir(nullptr, path.c_str(), group, 1), 0);
    EXPECT_EQ(mode(path), repaired);
  }
  // The mask belongs to the whole process, so later tests would inherit the changed one.
  umask(saved_mask);
}

}  // namespace
