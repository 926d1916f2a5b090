/*
 * Checks how networkstatus_check_consensus_signature() classifies the signatures on a generated
 * consensus and what it logs. The fixture fills the global authority list and certificate store,
 * and each test then builds a consensus, runs the check and compares its return code and captured
 * messages. The outcomes depend on how many authorities are configured, which certificates are
 * held at the time of the call, and what earlier calls on the same consensus have already decided.
 * Tests that need another setup change the global state before making the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

using dirgen::Signer;

// Nine configured authorities with their certificates held.
class SigCheck : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Refreshes the cached clock that approx_time() reads before any certificate is built or
    // parsed.
    update_approx_time(time(nullptr));
    configure(9, true);
  }
  // The authority list and certificate store are global, so both must be emptied or one test's
  // setup would leak into the next.
  void TearDown() override
  {
    dirlist_free_all();
    authcert_free_all();
  }
  // With certs false only the authority list grows, and whatever the certificate store already
  // holds stays as it is.
  static void configure(int n, bool certs)
  {
    for (int i = 0; i < n; ++i) {
      dirgen::configure_authority(i);
      if (certs)
        add_cert(dirgen::CertLayout{i});
    }
  }
  // The certificate is not freed here; it stays in the store until authcert_free_all(). A failed
  // ASSERT_NE returns from this helper only, so the calling test still runs on without that
  // certificate.
  static void add_cert(const dirgen::CertLayout &layout)
  {
    authority_cert_t *cert =
        authority_cert_parse_from_string(dirgen::certificate(layout).c_str(), nullptr);
    ASSERT_NE(cert, nullptr);
    authcert_store_add_(cert);
  }
  // A consensus listing voters 0..8 with these signatures.
  static networkstatus_t *consensus(const std::vector<Signer> &signers)
  {
    dirgen::NsLayout layout;
    layout.voters = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    layout.entries = dirgen::relays(3);
    layout.signers = signers;
    const std::string doc = dirgen::networkstatus(layout);
    // The caller must free the result with networkstatus_vote_free(). A parse failure is recorded
    // here but still returns null, since ASSERT_NE cannot be used in a non-void function; callers
    // therefore assert on the pointer themselves.
    networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    EXPECT_NE(ns, nullptr);
    return ns;
  }
  // The range is half-open: good(0, 5) signs as authorities 0 to 4.
  static std::vector<Signer> good(int from, int to, const std::string &alg = "")
  {
    std::vector<Signer> out;
    for (int i = from; i < to; ++i)
      out.push_back(Signer{i, alg, nullptr, "", ""});
    return out;
  }
  // Signs as authority i but with a spare key that no held certificate covers, so the signature
  // counts as unchecked for want of a key, not as bad.
  static Signer missing_key(int i) { return Signer{i, "", dirgen::spare_key(i), "", ""}; }
};

TEST_F(SigCheck, NineAuthorityTable)
{
  // With nine authorities a majority is 9 / 2 + 1 = 5. Five good gives 0 and all nine give 1.
  // Below five, the missing keys decide: 4 good + 1 missing reaches 5 and gives -1, while 3 + 1 =
  // 4 cannot and gives -2.
  const struct {
    const char *name;
    std::vector<Signer> signers;
    int expected;
  } cases[] = {
      {"five good", good(0, 5), 0},
      {"nine good", good(0, 9), 1},
      {"nine good sha256", good(0, 9, "sha256"), 1},
      {"four good two missing", [] { auto v = good(0, 4); v.push_back(missing_key(4));
         v.push_back(missing_key(5)); return v; }(), -1},
      // Four good and one missing could still make five.
      {"four good one missing", [] { auto v = good(0, 4); v.push_back(missing_key(4)); return v; }(), -1},
      {"three good one missing", [] { auto v = good(0, 3); v.push_back(missing_key(3)); return v; }(), -2},
      {"none", {}, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Signer> signers = c.signers;
    // The empty case gets one junk signature from authority 0. It is bad rather than missing, so
    // good plus missing is still 0 and the result stays -2.
    if (signers.empty())
      signers = {Signer{0, "", nullptr, "", std::string(128, 'z')}};
    networkstatus_t *ns = consensus(signers);
    ASSERT_NE(ns, nullptr);
    LogCapture logs;
    EXPECT_EQ(networkstatus_check_consensus_signature(ns, -1), c.expected);
    // Level -1 reports nothing of the count; only a failed check warns.
    for (const auto &m : logs.messages())
      if (m.severity <= LOG_NOTICE) {
        // Lower severity values are more urgent, so this looks at notices, warnings and errors;
        // the junk signature's own message is the one accepted.
        EXPECT_NE(m.msg.find("Got a bad signature on a networkstatus vote"), std::string::npos)
            << m.msg;
      }
    networkstatus_vote_free(ns);
  }
}

TEST_F(SigCheck, OutcomesPerVoterAndTheSummary)
{
  // auth0: good and bad; auth1: signs more than the digest; auth2: sha512,
  // which the record keeps no digest for; auth3: missing key; auth4..8 none.
  const std::string junk(128, 'j');
  networkstatus_t *ns = consensus({{0, "", nullptr, "", ""},
                                   {0, "sha256", nullptr, "", junk},
                                   {1, "", nullptr, "", ""},
                                   {2, "sha512", nullptr, "", ""},
                                   missing_key(3)});
  ASSERT_NE(ns, nullptr);
  // Re-sign auth1's with the digest and one byte more.
  auto *v1 = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 1));
  // Voters are listed in order from 0, so index 1 is auth1, and its only signature is at index 0.
  auto *s1 = static_cast<document_signature_t *>(smartlist_get(v1->sigs, 0));
  const std::string longer =
      dirgen::rsa_sign_raw(dirgen::authority(1).signing,
                           std::string(ns->digests.d[DIGEST_SHA1], DIGEST_LEN) + "x");
  // Overwrites the buffer in place and leaves the recorded length alone, so the new signature must
  // be as long as the old one. It is made with auth1's real signing key, which leaves the extra
  // signed byte as the reason it is bad.
  memcpy(s1->signature, longer.data(), longer.size());

  LogCapture logs;
  // One good plus one missing is 2, short of 5. The summary counts voters: 1 good, 2 bad, 1
  // missing and 5 unsigned make 9.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 1), -2);
  EXPECT_TRUE(logs.contains(
      "A consensus needs 5 good signatures from recognized authorities for us to accept it. This ns "
      "one has 1 (auth0). 5 (auth4 auth5 auth6 auth7 auth8) of the authorities we know didn't sign "
      "it. 2 of the signatures on it didn't verify correctly. We were unable to check 1 of the "
      "signatures, because we were missing the keys."));
  EXPECT_TRUE(logs.contains("Looks like we need to download a new certificate from authority "
                            "'auth3' at 127.0.0.1:7006 (contact auth3 <ops@example.org>; identity"));
  // Messages are per signature, not per voter: auth0's junk sha256 one is reported too, though
  // auth0 counts as good in the summary, giving 3 here against 2 there.
  EXPECT_EQ(logs.count("Got a bad signature on a networkstatus vote"), 3);
  for (const auto &m : logs.messages())
    if (m.msg.find("A consensus needs") != std::string::npos) {
      EXPECT_EQ(m.severity, LOG_WARN);
    }

  // A recount decides only what is undecided: nothing is checked again.
  logs.clear();
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 1), -2);
  EXPECT_FALSE(logs.contains("Got a bad signature"));
  networkstatus_vote_free(ns);
}

TEST_F(SigCheck, ExpiredCertificateIsAMissingKey)
{
  // Drops the certificates from SetUp() so that the expired one is all that is held for auth0; the
  // authorities remain configured.
  authcert_free_all();
  dirgen::CertLayout expired{0};
  expired.fault = dirgen::Fault::ExpiredCert;
  add_cert(expired);
  networkstatus_t *ns = consensus(good(0, 1));
  ASSERT_NE(ns, nullptr);
  LogCapture logs;
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 2), -2);
  EXPECT_TRUE(logs.contains("We were unable to check 1 of the signatures, because we were missing "
                            "the keys."));
  EXPECT_FALSE(logs.contains("didn't verify correctly"));
  networkstatus_vote_free(ns);
}

TEST_F(SigCheck, RefusedKeyIsBadAndWarnsOnce)
{
  authcert_refuse_signing_key_(dirgen::hex(dirgen::authority(4).sk_digest).c_str());
  networkstatus_t *ns = consensus(good(0, 5));
  ASSERT_NE(ns, nullptr);
  LogCapture logs;
  // The refused key leaves 4 good and 1 bad, hence -2. Were it treated as missing, 4 + 1 would
  // reach 5 and give -1.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 0), -2);
  EXPECT_EQ(logs.count("Ignoring a consensus signature made with deprecated signing key " +
                       dirgen::hex(dirgen::authority(4).sk_digest)),
            1);
  // The log is not cleared between the calls, so a count still at 1 shows the second check added
  // no warning.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 0), -2);
  EXPECT_EQ(logs.count("Ignoring a consensus signature"), 1);
  networkstatus_vote_free(ns);
}

TEST_F(SigCheck, CertificatesArrivingLaterTurnMissingIntoGood)
{
  authcert_free_all();
  for (int i = 0; i < 4; ++i)
    add_cert(dirgen::CertLayout{i});
  networkstatus_t *ns = consensus(good(0, 6));
  ASSERT_NE(ns, nullptr);
  LogCapture logs;
  // Certificates exist for four of the six signers: 4 good + 2 missing can reach 5, so the result
  // is -1.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 0), -1);
  // Below the number needed even counting the missing ones as good would
  // warn; here it may still become acceptable, so the summary is info.
  for (const auto &m : logs.messages())
    EXPECT_EQ(m.severity, LOG_INFO) << m.msg;
  for (int i = 4; i < 6; ++i)
    add_cert(dirgen::CertLayout{i});
  // The same consensus object is checked again, and the two missing signatures now verify. Six
  // good is enough for 0, but not for 1, as three voters never signed.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 0), 0);
  networkstatus_vote_free(ns);
}

TEST_F(SigCheck, UnrecognizedSignersAndNoAuthorities)
{
  dirlist_free_all();
  networkstatus_t *ns = consensus(good(0, 3));
  ASSERT_NE(ns, nullptr);
  LogCapture logs;
  // With no authorities configured the number needed is 0 / 2 + 1 = 1. The three signatures come
  // from unrecognized signers and count towards nothing, so even 1 is not reached.
  EXPECT_EQ(networkstatus_check_consensus_signature(ns, 1), -2);
  EXPECT_TRUE(logs.contains("A consensus needs 1 good signatures"));
  EXPECT_TRUE(logs.contains("It has 3 signatures from authorities we don't recognize."));
  EXPECT_TRUE(logs.contains("Consensus includes unrecognized authority 'auth0' at 127.0.0.1:7000"));
  networkstatus_vote_free(ns);

  // A configured authority that is not among the voters is named.
  configure(10, false);
  // The consensus lists voters 0 to 8, so of the ten authorities now configured only auth9 is
  // absent from it.
  ns = consensus(good(0, 1));
  logs.clear();
  networkstatus_check_consensus_signature(ns, 2);
  EXPECT_TRUE(logs.contains("Consensus does not include configured authority 'auth9' at "
                            "127.0.0.1:7018 (identity " +
                            dirgen::hex(dirgen::authority(9).id_digest) + ")"));
  networkstatus_vote_free(ns);
}

}  // namespace
