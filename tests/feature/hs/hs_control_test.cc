// Onion-service objects turned into HS_DESC event arguments, and a
// controller's posted descriptor: where it goes, and that a bad one goes
// nowhere. Over a generated network of service directories.
#include "feature/hs/hs_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_hsdir.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "support/control_event_watch.h"
#include "support/hooks.h"
#include "support/hs_desc_builder.h"
#include "../hs_common/hs_test_net.h"

namespace {

// Holds copies of what one call of the hook received, so a test can look at them after the command
// has returned and its buffers are gone. Keys and digests are kept as raw byte strings that may
// contain NULs.
struct Upload {
  std::string desc, identity, blinded, dir;
  uint8_t version;
};
// Global because the hook is a plain function without a context argument. SetUp clears it, and a
// test that posts twice clears it in between, or the counts would add up.
std::vector<Upload> uploads;

void record_upload(const char *desc, uint8_t version, const ed25519_public_key_t *identity_pk,
                   const ed25519_public_key_t *blinded_pk, const routerstatus_t *rs)
{
  uploads.push_back({desc, hstest::bytes_of(identity_pk->pubkey, 32),
                     hstest::bytes_of(blinded_pk->pubkey, 32),
                     std::string(rs->identity_digest, DIGEST_LEN), version});
}

std::string hex(const void *p, size_t n)
{
  std::vector<char> out(BASE16_BUFSIZE(n));
  base16_encode(out.data(), out.size(), p, n);
  return out.data();
}

struct HsControl : testing::Test {
  HsNet net_;
  std::vector<HsRelay> relays_;
  HookRestore<hs_control_hooks_t> hooks_{hs_control_hooks()};
  hsdesc::ServiceKeys keys_;
  std::string text_;
  char address_[HS_SERVICE_ADDR_LEN_BASE32 + 1];

  void SetUp() override
  {
    // A fixed seed gives the same network in each run; the tests pick relays 2, 3 and 7 out of the
    // twenty by index.
    std::mt19937_64 rng(86);
    relays_ = HsNet::relays(20, rng);
    dirgen::NsLayout layout;
    ASSERT_NE(net_.install(relays_, layout), nullptr);
    // Blinded for the period that the test also names when it asks for the responsible
    // directories; the two have to agree.
    keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
    hsdesc::Options o;
    o.now = approx_time();
    hs_descriptor_t *d = hsdesc::build(keys_, o);
    text_ = hsdesc::encode(d, keys_);
    hs_descriptor_free(d);
    ASSERT_FALSE(text_.empty());
    hs_build_address(&keys_.identity.pubkey, HS_VERSION_THREE, address_);
    uploads.clear();
    hs_control_hooks()->upload_desc_to_dir = record_upload;
  }
};

TEST_F(HsControl, APostedDescriptorGoesUnchangedToTheDirectoriesResponsibleNow)
{
  ControlEventWatch watch;
  // With no list given, the command works out the directories itself. The loop below compares by
  // position, so the order must match as well as the set.
  ASSERT_EQ(hs_control_hspost_command(text_.c_str(), address_, nullptr), 0);
  smartlist_t *want = smartlist_new();
  hs_get_responsible_hsdirs(&keys_.blinded.pubkey, hs_get_time_period_num(0), 0, 0, want);
  // Two replicas of four directories each at most.
  ASSERT_EQ(uploads.size(), size_t(smartlist_len(want)));
  // Without this, a network that gave no responsible directories and no uploads would let the test
  // pass.
  EXPECT_GT(uploads.size(), 0u);
  EXPECT_LE(uploads.size(), 8u);
  for (size_t i = 0; i < uploads.size(); ++i) {
    const auto *rs = static_cast<const routerstatus_t *>(smartlist_get(want, int(i)));
    EXPECT_EQ(uploads[i].dir, std::string(rs->identity_digest, DIGEST_LEN));
    EXPECT_EQ(uploads[i].desc, text_);
    EXPECT_EQ(uploads[i].version, 3);
    EXPECT_EQ(uploads[i].identity, hstest::bytes_of(keys_.identity.pubkey.pubkey, 32));
    EXPECT_EQ(uploads[i].blinded, hstest::bytes_of(keys_.blinded.pubkey.pubkey, 32));
  }
  smartlist_free(want);
  // No UPLOAD event for a posted descriptor.
  EXPECT_TRUE(watch.texts().empty()) << testing::PrintToString(watch.texts());

  // Directories the controller chose, in its order.
  uploads.clear();
  smartlist_t *chosen = smartlist_new();
  // Not in ascending order, so a command that sorted the list would fail here. The count of two
  // further down shows that the list replaces the computed directories instead of adding to them.
  for (int i : {7, 2})
    smartlist_add(chosen, const_cast<node_t *>(HsNet::node(relays_[i]))->rs);
  ASSERT_EQ(hs_control_hspost_command(text_.c_str(), address_, chosen), 0);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].dir, relays_[7].entry.identity);
  EXPECT_EQ(uploads[1].dir, relays_[2].entry.identity);
  smartlist_free(chosen);
}

TEST_F(HsControl, ADescriptorThatDoesNotVerifyGoesNowhere)
{
  // One byte of the signature flipped.
  std::string bad = text_;
  // Ten characters past the keyword lies inside the base64, and A or B is still a valid base64
  // character. Length and alphabet stay right, so what fails is the verification.
  const size_t sig = bad.rfind("signature ") + strlen("signature ") + 10;
  bad[sig] = bad[sig] == 'A' ? 'B' : 'A';
  for (const std::string &t : {bad, std::string("hs-descriptor 3\n"), std::string()}) {
    EXPECT_EQ(hs_control_hspost_command(t.c_str(), address_, nullptr), -1);
  }
  EXPECT_TRUE(uploads.empty());
}

TEST_F(HsControl, EventArgumentsComeFromTheServiceObjects)
{
  ControlEventWatch watch;
  char blinded64[ED25519_BASE64_LEN + 1];
  ASSERT_EQ(ed25519_public_to_base64(blinded64, &keys_.blinded.pubkey), 0);
  const node_t *dir = HsNet::node(relays_[3]);
  hs_control_desc_event_requested(&keys_.identity.pubkey, blinded64, dir->rs);
  hs_control_desc_event_created(address_, &keys_.blinded.pubkey);
  // Filled with a value of its own, so that the UPLOAD line must show the index passed in.
  // REQUESTED is given no index and has to print the fetch index of the node the routerstatus
  // belongs to; CREATED is told of no directory, hence its two UNKNOWN fields.
  uint8_t index[32];
  memset(index, 0xab, sizeof(index));
  hs_control_desc_event_upload(address_, dir->rs->identity_digest, &keys_.blinded.pubkey, index);
  ASSERT_EQ(watch.texts().size(), 3u);
  const std::string &requested = watch.texts()[0];
  EXPECT_TRUE(requested.starts_with(std::string("650 HS_DESC REQUESTED ") + address_ + " NO_AUTH $"))
      << requested;
  EXPECT_TRUE(requested.ends_with(std::string(" ") + blinded64 + " HSDIR_INDEX=" +
                                  hex(dir->hsdir_index.fetch, 32) + "\r\n"))
      << requested;
  EXPECT_EQ(watch.texts()[1], std::string("650 HS_DESC CREATED ") + address_ + " UNKNOWN UNKNOWN " +
                                  blinded64 + "\r\n");
  const std::string &upload = watch.texts()[2];
  EXPECT_TRUE(upload.starts_with(std::string("650 HS_DESC UPLOAD ") + address_ + " UNKNOWN $"))
      << upload;
  EXPECT_TRUE(upload.ends_with(std::string(" ") + blinded64 + " HSDIR_INDEX=" + hex(index, 32) +
                               "\r\n"))
      << upload;
}

}  // namespace
