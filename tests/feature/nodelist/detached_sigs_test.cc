/*
 * Generates detached-signature documents from a layout, parses them, and compares the resulting
 * structure and the logged warnings. base() supplies a layout that parses; the table test edits a
 * new one for each case before it is written out, while the text test damages the finished
 * document. A parsed document keeps its digests and its signatures in two maps, both keyed by
 * flavour name, and the test that receives it must free it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

using dirgen::DetachedSig;
using dirgen::DetachedLayout;

// Authority 0 signs both flavours and authority 1 only "ns", which leaves two signatures under
// "ns" and one under "microdesc". The order matters to the table: its length cases edit sigs[0],
// the "ns" signature of authority 0.
DetachedLayout base()
{
  DetachedLayout s;
  s.ns_digest = std::string(20, '\x01');
  s.additional_digests = {"additional-digest microdesc sha256 " + dirgen::hex(std::string(32, '\x02'))};
  s.sigs = {DetachedSig{"ns", "sha1", 0, "", std::string(20, '\x01')},
            DetachedSig{"microdesc", "sha256", 0, "", std::string(32, '\x02')},
            DetachedSig{"ns", "sha1", 1, "", std::string(20, '\x01')}};
  return s;
}

TEST(DetachedSignatures, ParsesWhatWasWritten)
{
  const std::string doc = dirgen::detached_signatures(base());
  ns_detached_signatures_t *d = networkstatus_parse_detached_signatures(doc.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->valid_after, 1767225600);
  // The times are seconds since the epoch: valid-after is 2026-01-01 00:00:00 UTC, with
  // fresh-until one hour and valid-until three hours after it.
  EXPECT_EQ(d->fresh_until, 1767225600 + 3600);
  EXPECT_EQ(d->valid_until, 1767225600 + 10800);
  auto *ns = static_cast<common_digests_t *>(strmap_get(d->digests, "ns"));
  auto *md = static_cast<common_digests_t *>(strmap_get(d->digests, "microdesc"));
  ASSERT_TRUE(ns && md);
  // Digests are raw bytes that may contain zeros and have no terminator, so each comparison gives
  // the length: 20 for SHA-1, 32 for SHA-256.
  EXPECT_EQ(std::string(ns->d[DIGEST_SHA1], 20), std::string(20, '\x01'));
  EXPECT_EQ(std::string(md->d[DIGEST_SHA256], 32), std::string(32, '\x02'));
  auto *ns_sigs = static_cast<smartlist_t *>(strmap_get(d->signatures, "ns"));
  auto *md_sigs = static_cast<smartlist_t *>(strmap_get(d->signatures, "microdesc"));
  ASSERT_TRUE(ns_sigs && md_sigs);
  // The document lists ns, microdesc, ns; the parser sorts the signatures by flavour, so the two
  // "ns" ones end up in one list.
  ASSERT_EQ(smartlist_len(ns_sigs), 2);
  ASSERT_EQ(smartlist_len(md_sigs), 1);
  auto *sig = static_cast<document_signature_t *>(smartlist_get(md_sigs, 0));
  EXPECT_EQ(sig->alg, DIGEST_SHA256);
  EXPECT_EQ(std::string(sig->identity_digest, 20), dirgen::authority(0).id_digest);
  EXPECT_EQ(std::string(sig->signing_key_digest, 20), dirgen::authority(0).sk_digest);
  EXPECT_EQ(sig->signature_len, 128);
  // Parsing only stores a signature. Neither flag is set until something checks it against a key.
  EXPECT_FALSE(sig->good_signature || sig->bad_signature);
  ns_detached_signatures_free(d);
}

TEST(DetachedSignatures, Table)
{
  const std::string hex32 = dirgen::hex(std::string(32, '\x05'));
  struct Case {
    const char *name;
    std::function<void(DetachedLayout &)> edit;
    bool accepted;
    // Null means that the case checks only whether the document is accepted, not what is logged.
    const char *warning;
  };
  const Case cases[] = {
      {"39 hex digits", [](DetachedLayout &s) { s.ns_digest = std::string(19, 'a'); }, false, nullptr},
      {"second microdesc sha256",
       [&](DetachedLayout &s) { s.additional_digests.push_back("additional-digest microdesc sha256 " + hex32); },
       true, "Multiple digests for microdesc with sha256 on detached signatures document"},
      {"unknown digest algorithm",
       [](DetachedLayout &s) { s.additional_digests.push_back("additional-digest microdesc md5 00"); },
       true, "Unrecognized algorithm name md5"},
      {"digest without a slot",
       [](DetachedLayout &s) { s.additional_digests.push_back("additional-digest microdesc sha512 " +
                                                            dirgen::hex(std::string(64, 'q'))); },
       true, "Ignoring sha512 digest for \"microdesc\""},
      {"wrong length additional",
       [](DetachedLayout &s) { s.additional_digests.push_back("additional-digest ns sha256 ABCD"); },
       false, "Wrong length on consensus-digest in detached networkstatus signatures"},
      {"bad hex", [](DetachedLayout &s) { s.additional_digests.push_back(
                      "additional-digest x sha256 " + std::string(64, 'Z')); },
       false, "Bad encoding on consensus-digest in detached networkstatus signatures"},
      {"unknown signature algorithm",
       [](DetachedLayout &s) { s.sigs.push_back(DetachedSig{"microdesc", "md5", 2, "", "x"}); }, true,
       "Unrecognized algorithm name md5"},
      {"same key twice",
       [](DetachedLayout &s) { s.sigs.push_back(DetachedSig{"ns", "sha1", 0, "", "again"}); }, true,
       "Two signatures with identical keys and algorithm found."},
      {"same key, other flavour",
       [](DetachedLayout &s) { s.sigs.push_back(DetachedSig{"microdesc", "sha1", 0, "", "x"}); },
       true, nullptr},
      {"127 bytes", [](DetachedLayout &s) { s.sigs[0].object = std::string(127, 'x'); }, false,
       "Bad object type or length on directory-signature"},
      {"513 bytes", [](DetachedLayout &s) { s.sigs[0].object = std::string(513, 'x'); }, false,
       "Bad object type or length on directory-signature"},
      {"512 bytes", [](DetachedLayout &s) { s.sigs[0].object = std::string(512, 'x'); }, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout each time keeps one case's edit from leaking into the next.
    DetachedLayout layout = base();
    c.edit(layout);
    const std::string doc = dirgen::detached_signatures(layout);
    LogCapture logs;
    ns_detached_signatures_t *d = networkstatus_parse_detached_signatures(doc.c_str(), nullptr);
    EXPECT_EQ(d != nullptr, c.accepted);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    // The base already has two "ns" signatures, so a count of 2 rather than 3 shows that the
    // repeated one was dropped while the document was still accepted.
    if (d && std::string(c.name) == "same key twice") {
      EXPECT_EQ(smartlist_len(static_cast<smartlist_t *>(strmap_get(d->signatures, "ns"))), 2);
    }
    // Signatures are duplicates only within one flavour and algorithm. Authority 0 already signed
    // "ns" with sha1 and "microdesc" with sha256, yet its "microdesc" sha1 signature is kept as
    // the second in that list.
    if (d && std::string(c.name) == "same key, other flavour") {
      EXPECT_FALSE(logs.contains("Two signatures with identical keys"));
      EXPECT_EQ(smartlist_len(static_cast<smartlist_t *>(strmap_get(d->signatures, "microdesc"))), 2);
    }
    // The first digest wins: the slot still holds the 0x02 bytes, not the 0x05 bytes of the later
    // line.
    if (d && std::string(c.name) == "second microdesc sha256") {
      auto *md = static_cast<common_digests_t *>(strmap_get(d->digests, "microdesc"));
      EXPECT_EQ(std::string(md->d[DIGEST_SHA256], 32), std::string(32, '\x02'));
    }
    // Refused cases get here with a null d.
    ns_detached_signatures_free(d);
  }
}

TEST(DetachedSignatures, TextEdits)
{
  const std::string good = dirgen::detached_signatures(base());
  // These edits work on the written text: a valid-after line repeated at the front, everything
  // from the first signature on cut away, a non-digit in a year, and a non-hex character at the
  // start of the first signature's identity. The replacement for the year has the same 16
  // characters as the text it covers, so nothing else moves.
  const struct {
    std::string text;
    const char *warning;
  } cases[] = {
      {"valid-after 2026-01-01 00:00:00\n" + good, "Error tokenizing detached networkstatus signatures"},
      {good.substr(0, good.find("directory-signature")),
       "Error tokenizing detached networkstatus signatures"},
      {[&] { std::string t = good; t.replace(t.find("fresh-until 2026"), 16, "fresh-until 20x6");
          return t; }(), "Bad fresh-until in detached networkstatus signatures"},
      {[&] { std::string t = good; size_t p = t.find("directory-signature ") + 20; t[p] = 'X';
          return t; }(), "Error decoding declared identity"},
  };
  for (const auto &c : cases) {
    LogCapture logs;
    EXPECT_EQ(networkstatus_parse_detached_signatures(c.text.c_str(), nullptr), nullptr);
    EXPECT_TRUE(logs.contains(c.warning)) << c.warning;
  }
  // An explicit end stops the text.
  LogCapture logs;
  // The same text parses when read whole, so the refusal comes from the end pointer: the first 40
  // characters do not reach a signature.
  EXPECT_EQ(networkstatus_parse_detached_signatures(good.c_str(), good.c_str() + 40), nullptr);
}

}  // namespace
