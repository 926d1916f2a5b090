// Building this authority's vote from admitted descriptors: the sybil
// limit, the microdescriptor lines, the timing, and a signature that
// OpenSSL alone checks.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "app/config/or_options_st.h"
#include "dirauth_fixture.h"
#include "dirauth_test_util.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/voteflags.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/confline.h"
#include "support/dir_authorities.h"

namespace {

using dirgen::pk_of;

// The bytes a PKCS#1 v1.5 signature by `key` carries, by OpenSSL alone.
std::string recover(EVP_PKEY *key, const std::string &sig)
{
  // No digest is set on the context, so OpenSSL strips the padding and returns the payload as it
  // stands, which the vote test compares with a bare SHA-1.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 512 bytes hold the payload of a key of up to 4096 bits; len goes in as the room and comes back
  // as the bytes recovered.
  std::string out(512, '\0');
  size_t len = out.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                          reinterpret_cast<const unsigned char *>(sig.data()),
                                          sig.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failed step gives the empty string, which cannot equal a 20-byte digest, so the caller's
  // comparison fails without a check of its own.
  out.resize(ok ? len : 0);
  return out;
}

std::string unarmor(const std::string &block)
{
  std::string b64;
  // The text starts after the BEGIN line and stops at the END line; the line breaks between are
  // dropped because the block decoder wants whole groups of four.
  size_t pos = block.find('\n') + 1;
  const size_t end = block.find("-----END");
  for (; pos < end; ++pos)
    if (block[pos] != '\n')
      b64 += block[pos];
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(b64.data()), int(b64.size()));
  out.resize(size_t(n));
  // EVP_DecodeBlock counts three bytes for each four characters, padding included. A 256-byte
  // signature is 344 characters ending in "==": it decodes to 258 bytes, and the two extra zero
  // bytes come off here.
  while (!b64.empty() && b64.back() == '=') {
    out.pop_back();
    b64.pop_back();
  }
  return out;
}

// Adds to the authority what a vote needs: a frozen clock, voting times, an authority line, a
// certificate with its signing key, and the shared random state.
class VoteBuild : public AuthorityTest {
 protected:
  void SetUp() override
  {
    // The base goes first: it sets now_ and saves the options before the lines below overwrite
    // them.
    AuthorityTest::SetUp();
    clock_ = std::make_unique<FakeClock>(now_);
    // Set after clock_ is built, so the hook table that FakeClock saved, and puts back, is the one
    // without this hook.
    dirauth_hooks()->time_of_process_start = [] { return dirauth_now() - 3600; };
    or_options_t *o = get_options_mutable();
    o->Nickname = zub_strdup("voter");
    o->Address = zub_strdup("127.0.0.1");
    o->AuthDirMaxServersPerAddr = 2;
    // With three intervals valid, 300 seconds gives the fresh-until of valid-after + 300 and the
    // valid-until of + 900 that the first test expects.
    o->V3AuthVotingInterval = 300;
    o->V3AuthVoteDelay = 20;
    o->V3AuthDistDelay = 20;
    o->V3AuthNIntervalsValid = 3;
    o->TestingV3AuthInitialVotingInterval = 300;
    o->ConsensusParams = nullptr;
    // Our own network: a private address is fine.
    saved_dirauthorities_ = o->DirAuthorities;
    // The old list stays with saved_dirauthorities_; without the null, the append would extend
    // that list and TearDown would free it.
    o->DirAuthorities = nullptr;
    config_line_append(&o->DirAuthorities, "DirAuthority",
                       "voter 127.0.0.1:7000 0000000000000000000000000000000000000000");
    dirgen::CertLayout cl;
    cert_ = authority_cert_parse_from_string(dirgen::certificate(cl).c_str(), nullptr);
    ASSERT_NE(cert_, nullptr);
    key_ = pk_of(dirgen::authority(0).signing);
    ASSERT_EQ(sr_init(0), 0);
  }
  void TearDown() override
  {
    // Shared random state is shut down while the clock, the options and the data directory are
    // still in place.
    sr_save_and_cleanup();
    authority_cert_free(cert_);
    crypto_pk_free(key_);
    or_options_t *o = get_options_mutable();
    // These copies must go before AuthorityTest::TearDown, which overwrites the whole options
    // struct and would lose the pointers.
    zub_free(o->Nickname);
    zub_free(o->Address);
    config_free_lines(o->DirAuthorities);
    o->DirAuthorities = saved_dirauthorities_;
    clock_.reset();
    AuthorityTest::TearDown();
  }
  // Sends relay's descriptor through the real upload path, then marks the node reachable. The
  // ASSERT returns from this helper alone, so the test body goes on after a failure.
  void admit(int relay, const std::function<void(dirgen::DescLayout &)> &tweak = {})
  {
    ASSERT_EQ(upload(desc(relay, tweak)).r, ROUTER_ADDED_SUCCESSFULLY) << relay;
    node_t *n = node_get_mutable_by_id(dirgen::relay(relay).id_digest.data());
    // Stands in for link tests that succeeded on both address families; without it relays 1 and 2
    // could not be expected to be Running.
    n->last_reachable = n->last_reachable6 = now_;
  }
  std::unique_ptr<FakeClock> clock_;
  authority_cert_t *cert_ = nullptr;
  crypto_pk_t *key_ = nullptr;
  config_line_t *saved_dirauthorities_ = nullptr;
};

TEST_F(VoteBuild, TheVoteParsesSignsAndLimitsRelaysPerAddress)
{
  // Three relays on 127.0.0.1, relay 3 the slowest: past the limit of two.
  admit(1, [](auto &l) { l.bandwidth = "900000 900000 900000"; });
  admit(2, [](auto &l) {
    l.bandwidth = "800000 800000 800000";
    l.or_addresses = {"[2001:db8::2]:9001"};
  });
  admit(3, [](auto &l) { l.bandwidth = "10000 10000 10000"; });
  networkstatus_t *ns = dirserv_generate_networkstatus_vote_obj(key_, cert_);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->fresh_until, ns->valid_after + 300);
  EXPECT_EQ(ns->valid_until, ns->valid_after + 900);
  char *text = format_networkstatus_vote(key_, ns);
  // The text no longer needs the object, and all checks below read the formatted vote or its
  // parsed copy.
  networkstatus_vote_free(ns);
  ASSERT_NE(text, nullptr);
  const std::string vote = text;
  zub_free(text);

  networkstatus_t *parsed = networkstatus_parse_vote_from_string(vote.c_str(), nullptr,
                                                                 NS_TYPE_VOTE);
  ASSERT_NE(parsed, nullptr);
  // The relay over the address limit is still listed; what it loses is its flags.
  ASSERT_EQ(smartlist_len(parsed->routerstatus_list), 3);
  EXPECT_NE(vote.find("\nparams \n"), std::string::npos);
  EXPECT_NE(vote.find("\nknown-flags Authority Exit Fast Guard HSDir Running Stable V2Dir Valid\n"),
            std::string::npos);
  for (int relay = 1; relay <= 3; ++relay) {
    SCOPED_TRACE(relay);
    // The lookup returns the status embedded in a vote entry. The cast back to the entry holds
    // because the document was parsed as NS_TYPE_VOTE.
    auto *vrs = reinterpret_cast<vote_routerstatus_t *>(const_cast<routerstatus_t *>(
        networkstatus_vote_find_entry(parsed, dirgen::relay(relay).id_digest.data())));
    ASSERT_NE(vrs, nullptr);
    int m_lines = 0;
    for (auto *h = vrs->microdesc; h; h = h->next)
      ++m_lines;
    // IPv6 splits the methods before and after 28.
    EXPECT_EQ(m_lines, relay == 2 ? 2 : 1);
    if (relay != 2) {
      EXPECT_EQ(std::string(vrs->microdesc->microdesc_hash_line).substr(0, 12), "25,26,27,28 ");
    }
    EXPECT_STREQ(vrs->version, "Zub 0.4.8.1");
    // The sybil keeps no flag but BadExit and Unnamed.
    const size_t r_at = vote.find("\nr testrelay" + std::to_string(relay) + " ");
    ASSERT_NE(r_at, std::string::npos);
    const size_t s_at = vote.find("\ns", r_at + 1);
    const std::string s_line = vote.substr(s_at + 1, vote.find('\n', s_at + 1) - s_at - 1);
    if (relay == 3) {
      EXPECT_EQ(s_line, "s");
    } else {
      EXPECT_NE(s_line.find(" Running"), std::string::npos) << s_line;
    }
  }
  networkstatus_vote_free(parsed);

  // OpenSSL alone: SHA-1 of everything through "directory-signature ".
  const size_t sig_at = vote.find("\ndirectory-signature ") + 1;
  // sig_at is past the newline, on the keyword itself. The signed stretch ends after the space
  // that follows the keyword, so the digests named on that line are not covered.
  const std::string stretch = vote.substr(0, sig_at + strlen("directory-signature "));
  const std::string block = vote.substr(vote.find("-----BEGIN SIGNATURE-----", sig_at));
  EXPECT_EQ(recover(dirgen::authority(0).signing, unarmor(block)), dirgen::sha1(stretch));
}

TEST_F(VoteBuild, StaleDescriptorsAreLeftOut)
{
  admit(1);
  routerinfo_t *ri = node_get_mutable_by_id(dirgen::relay(1).id_digest.data())->ri;
  // Changes the admitted descriptor in place. The clock is frozen, so the limit can be tested to
  // the second: 86401 seconds old is dropped, 86400 is kept.
  ri->cache_info.published_on = now_ - 86401;
  networkstatus_t *ns = dirserv_generate_networkstatus_vote_obj(key_, cert_);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(smartlist_len(ns->routerstatus_list), 0);
  networkstatus_vote_free(ns);
  ri->cache_info.published_on = now_ - 86400;
  ns = dirserv_generate_networkstatus_vote_obj(key_, cert_);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(smartlist_len(ns->routerstatus_list), 1);
  networkstatus_vote_free(ns);
}

}  // namespace
