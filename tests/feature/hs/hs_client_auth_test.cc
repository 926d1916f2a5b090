// The client's authorization directory: which files load, which are
// skipped and with what message, a duplicate service failing the whole
// load in validation and in application, and a loaded key opening a
// descriptor encrypted for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs_common/hs_test_net.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hs_desc_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Writes client authorization files into a temporary directory, points the ClientOnionAuthDir
// option at it and loads them with hs_config_client_authorization. Tests then look at the return
// value, the global map of loaded keys and the log. The map and the option outlive a single load,
// so a test can check that a failed or validate-only run leaves earlier keys in force, and
// teardown has to put both back. The last test goes one step further and uses a loaded key to
// decrypt a descriptor.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string address_of(const ed25519_public_key_t &pk)
{
  char addr[HS_SERVICE_ADDR_LEN_BASE32 + 1];
  hs_build_address(&pk, HS_VERSION_THREE, addr);
  return addr;
}

std::string key_b32(const curve25519_secret_key_t &sk)
{
  // 32 key bytes are 256 bits, which at 5 bits a character take 52 characters; with the terminator
  // they fit easily in 64. The tests below rely on that 52.
  char b32[64];
  base32_encode(b32, sizeof(b32), sk.secret_key, sizeof(sk.secret_key));
  return b32;
}

class HsClientAuth : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Owner-only access, so that directory permissions play no part except in the test that opens
    // them up.
    chmod(dir_.root().c_str(), 0700);
    // The original pointer is kept, not copied, and handed back by teardown; the option holds a
    // string of the test's own in between.
    saved_dir_ = get_options()->ClientOnionAuthDir;
    get_options_mutable()->ClientOnionAuthDir = zub_strdup(dir_.root().c_str());
    ASSERT_EQ(0, ed25519_keypair_generate(&service_, 0));
    client_ = hsdesc::ClientKeys::make();
  }
  void TearDown() override
  {
    // Frees whichever string the test left in the option, or nothing if it was cleared, before the
    // saved pointer returns.
    zub_free(get_options_mutable()->ClientOnionAuthDir);
    get_options_mutable()->ClientOnionAuthDir = saved_dir_;
    hs_client_free_all();
  }
  void write(const std::string &name, const std::string &text)
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // load reads it.
    std::ofstream(dir_.path(name)) << text;
  }
  std::string record(const std::string &address, const std::string &key)
  {
    return address + ":descriptor:x25519:" + key;
  }
  size_t loaded() const
  {
    digest256map_t *map = get_hs_client_auths_map();
    // Having no map at all counts as zero loaded keys.
    return map ? size_t(digest256map_size(map)) : 0;
  }
  const hs_client_service_authorization_t *auth_for(const ed25519_public_key_t &pk) const
  {
    // Looked up by the service's identity key. The entry belongs to the map, so use it before the
    // next load, and only after loaded() has shown that there is a map.
    return static_cast<const hs_client_service_authorization_t *>(
        digest256map_get(get_hs_client_auths_map(), pk.pubkey));
  }

  TempDir dir_;
  char *saved_dir_ = nullptr;
  ed25519_keypair_t service_;
  hsdesc::ClientKeys client_;
};

TEST_F(HsClientAuth, EachFileIsLoadedOrSkippedWithItsMessage)
{
  const std::string addr = address_of(service_.pubkey);
  const std::string key = key_b32(client_.kp.seckey);
  // Every faulty file that has an address names a service of its own. If one were loaded by
  // mistake the count would rise, rather than the load failing over a duplicate.
  ed25519_keypair_t others[5];
  for (auto &kp : others)
    ASSERT_EQ(0, ed25519_keypair_generate(&kp, 0));
  // Spaces around the fields and a trailing newline are accepted.
  write("good.auth_private", "  " + addr + " : descriptor :x25519: " + key + "\n");
  // One character short of the 52 that a key takes.
  write("short.auth_private", record(address_of(others[0].pubkey), key.substr(0, 51)));
  write(".auth_private", record(address_of(others[1].pubkey), key));
  write("notes.txt", record(address_of(others[2].pubkey), key));
  write("type.auth_private", address_of(others[3].pubkey) + ":descriptor:ed25519:" + key);
  // The literal is split because a hex escape runs on through hex digits and would otherwise
  // swallow the "a" of "an".
  write("badaddr.auth_private", record("not\x01" "an address", key));
  // The right length, but "1" is not in the base32 alphabet, so it passes the length check and
  // fails in decoding.
  write("badb32.auth_private", record(address_of(others[4].pubkey), std::string(52, '1')));
  // A directory with a valid file name: it cannot be read as a file, whatever rights the test runs
  // with.
  mkdir(dir_.path("unreadable.auth_private").c_str(), 0700);

  const int saved_safelog = get_options()->SafeLogging_;
  // Scrubbing is switched off so that the messages show the address text the checks look for.
  get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
  LogCapture log(LOG_INFO);
  // Bad files are skipped one by one and do not fail the load.
  ASSERT_EQ(0, hs_config_client_authorization(get_options(), 0));
  get_options_mutable()->SafeLogging_ = saved_safelog;
  ASSERT_EQ(1u, loaded());
  const hs_client_service_authorization_t *auth = auth_for(service_.pubkey);
  ASSERT_NE(nullptr, auth);
  EXPECT_EQ(addr, auth->onion_address);
  EXPECT_EQ(0, memcmp(auth->enc_seckey.secret_key, client_.kp.seckey.secret_key, 32));

  EXPECT_TRUE(log.contains("Loaded a client authorization key file good.auth_private."));
  // Once, for the short key only; the undecodable one has the right length.
  EXPECT_EQ(1, log.count("Client authorization encoded base32 private key length is invalid"));
  // Not even a malformed key may be echoed into the log.
  EXPECT_FALSE(log.contains(key.substr(0, 51)));
  EXPECT_TRUE(log.contains("Client authorization unrecognized filename \".auth_private\". File "
                           "must end in .auth_private. Ignoring."));
  EXPECT_TRUE(log.contains("unrecognized filename \"notes.txt\""));
  // The field is escaped: no control character reaches the log.
  EXPECT_TRUE(log.contains("The onion address \"not\\001an address\" is invalid in file "
                           "\"badaddr.auth_private\""));
  EXPECT_TRUE(log.contains("The file \"unreadable.auth_private\" cannot be read."));
}

TEST_F(HsClientAuth, DuplicateServiceFailsValidationAndApplication)
{
  const std::string addr = address_of(service_.pubkey);
  write("one.auth_private", record(addr, key_b32(client_.kp.seckey)));
  ASSERT_EQ(0, hs_config_client_authorization(get_options(), 0));
  ASSERT_EQ(1u, loaded());

  // A validation only reads: what is in force stays.
  hsdesc::ClientKeys other = hsdesc::ClientKeys::make();
  // Same service, different key, so the comparison below can tell whose record is in force.
  write("two.auth_private", record(addr, key_b32(other.kp.seckey)));
  // Validation first, then a real load: both must refuse and leave the first file's key in the
  // map.
  for (int validate_only : {1, 0}) {
    SCOPED_TRACE(validate_only);
    LogCapture log(LOG_WARN);
    EXPECT_EQ(-1, hs_config_client_authorization(get_options(), validate_only));
    EXPECT_TRUE(log.contains("Duplicate authorization for the same hidden service address"));
    ASSERT_EQ(1u, loaded());
    EXPECT_EQ(0, memcmp(auth_for(service_.pubkey)->enc_seckey.secret_key,
                        client_.kp.seckey.secret_key, 32));
  }
  unlink(dir_.path("two.auth_private").c_str());
  // With the second file gone the same directory validates again.
  ASSERT_EQ(0, hs_config_client_authorization(get_options(), 1));
  EXPECT_EQ(1u, loaded());
}

TEST_F(HsClientAuth, MissingOrOpenDirectory)
{
  zub_free(get_options_mutable()->ClientOnionAuthDir);
  get_options_mutable()->ClientOnionAuthDir = zub_strdup(dir_.path("absent").c_str());
  EXPECT_EQ(-1, hs_config_client_authorization(get_options(), 1));
  // Validation must not create the missing directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path("absent")));

  // A directory others may read is closed, then read.
  zub_free(get_options_mutable()->ClientOnionAuthDir);
  get_options_mutable()->ClientOnionAuthDir = zub_strdup(dir_.root().c_str());
  // Set before the load so that the load has to tighten it: 0755 leaves 055 for group and others,
  // and the mask below must come out as 0.
  chmod(dir_.root().c_str(), 0755);
  write("good.auth_private", record(address_of(service_.pubkey), key_b32(client_.kp.seckey)));
  EXPECT_EQ(0, hs_config_client_authorization(get_options(), 0));
  EXPECT_EQ(1u, loaded());
  struct stat st;
  ASSERT_EQ(0, stat(dir_.root().c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 077);

  // Without the option nothing is in force.
  zub_free(get_options_mutable()->ClientOnionAuthDir);
  EXPECT_EQ(0, hs_config_client_authorization(get_options(), 0));
  EXPECT_EQ(0u, loaded());
}

TEST_F(HsClientAuth, LoadedKeyOpensTheDescriptorEncryptedForIt)
{
  HsNet net;
  std::mt19937_64 rng{7};
  dirgen::NsLayout layout;
  layout.valid_after = kDay + 6 * 3600;
  // The network is installed before the keys and the descriptor, which take their time period and
  // time from global state.
  ASSERT_NE(nullptr, net.install(HsNet::relays(3, rng), layout));
  hs_cache_init();
  hsdesc::ServiceKeys keys = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
  hsdesc::Options o;
  o.now = approx_time();
  o.client = &client_;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  // build() fills in the cookie that encode() then uses, so the two must run in this order.
  hsdesc::DescOwner d{hsdesc::build(keys, o, cookie)};
  const std::string text = hsdesc::encode(d.d, keys, cookie);

  // Without a key the descriptor is refused. The same text is stored after the load, so the key is
  // all that made the difference.
  EXPECT_EQ(-1, hs_cache_store_as_client(text.c_str(), &keys.identity.pubkey));
  write("svc.auth_private", record(address_of(keys.identity.pubkey), key_b32(client_.kp.seckey)));
  ASSERT_EQ(0, hs_config_client_authorization(get_options(), 0));
  EXPECT_EQ(0, hs_cache_store_as_client(text.c_str(), &keys.identity.pubkey));
  EXPECT_NE(nullptr, hs_cache_lookup_as_client(&keys.identity.pubkey));
  // The fixture's teardown resets neither the descriptor cache nor the clock, so this test does it
  // itself.
  hs_cache_free_all();
  update_approx_time(0);
}

}  // namespace
