/*
 * Builds microdescriptor text from `MdLayout` settings, runs it through
 * `microdescs_parse_from_string`, and checks which entries are kept and which are refused. Kept
 * entries arrive as parsed objects. For a refused one, the parser reports the SHA-256 digest of
 * the stretch of text it gave up on, so the tests compare that digest to learn exactly where the
 * parser drew the entry's borders. `Mds` does the parse in its constructor and owns both results.
 * Tests that look for a log message create their `LogCapture` before the `Mds`, since the parser
 * logs during that construction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/or/policies.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

using dirgen::MdLayout;

// Holds the outcome of one parse and frees it at the end of the scope. With `SAVED_IN_CACHE` the
// bodies point into the caller's text, so that string must outlive the object. A temporary will do
// for the default `SAVED_NOWHERE`, where the bodies are copies.
struct Mds {
  smartlist_t *list = nullptr;
  // Filled by the parser with one heap-allocated 32-byte digest per refused entry, which the
  // destructor frees one by one before the list itself.
  smartlist_t *bad = smartlist_new();
  Mds(const std::string &text, int allow_annotations = 1, saved_location_t where = SAVED_NOWHERE)
  {
    list = microdescs_parse_from_string(text.c_str(), nullptr, allow_annotations, where, bad);
  }
  ~Mds()
  {
    for (int i = 0; i < smartlist_len(list); ++i) {
      auto *md = static_cast<microdesc_t *>(smartlist_get(list, i));
      microdesc_free(md);
    }
    smartlist_free(list);
    for (int i = 0; i < smartlist_len(bad); ++i)
      zub_free_(smartlist_get(bad, i));
    smartlist_free(bad);
  }
  int n() const { return smartlist_len(list); }
  microdesc_t *at(int i) const { return static_cast<microdesc_t *>(smartlist_get(list, i)); }
  std::string bad_digest(int i) const
  {
    // The length is given because a raw digest can contain zero bytes, which would end a C string
    // early.
    return std::string(static_cast<const char *>(smartlist_get(bad, i)), 32);
  }
};

// Goes by `bodylen`, since a body that points into a larger text runs straight on into the next
// entry.
std::string body_of(const microdesc_t *md) { return std::string(md->body, md->bodylen); }

TEST(Microdesc, TwoBackToBackWithTheAnnotationBelongingToTheSecond)
{
  MdLayout a, b;
  a.a_lines = {"10.0.0.1:9001", "[2001:db8::1]:9002"};
  // Two members, a nickname and a `$` followed by 40 hex digits, which is why the family list is
  // expected to hold 2.
  a.family = "friend $" + dirgen::hex(std::string(20, '\x44'));
  a.p6 = "reject 1-65535";
  b.relay = 1;
  // Leaves out the second entry's identity key line, so its parsed key must be null and not
  // carried over from the first entry.
  b.ed25519 = false;
  b.last_listed = "2026-01-02 03:04:05";
  const std::string ta = dirgen::microdescriptor(a), tb = dirgen::microdescriptor(b);
  const std::string text = ta + tb;
  const dirgen::Relay &r = dirgen::relay(0);

  for (saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE}) {
    SCOPED_TRACE(int(where));
    Mds m(text, 1, where);
    ASSERT_EQ(m.n(), 2);
    EXPECT_EQ(smartlist_len(m.bad), 0);
    microdesc_t *x = m.at(0), *y = m.at(1);
    EXPECT_EQ(body_of(x), ta);
    // The annotation stands before the first `onion-key`, so it belongs to neither the body nor
    // the digest, and `off` counts past it. Its time still reaches `last_listed`.
    const std::string tb_body = tb.substr(tb.find("onion-key"));
    EXPECT_EQ(body_of(y), tb_body);
    EXPECT_EQ(x->off, 0);
    EXPECT_EQ(y->off, off_t(text.find(tb_body)));
    EXPECT_EQ(x->saved_location, unsigned(where));
    // A cached body is the very address inside `text`, while any other body must be a separate
    // copy. Comparing pointers, not contents, tells the two apart.
    if (where == SAVED_IN_CACHE)
      EXPECT_EQ(y->body, text.c_str() + y->off);
    else
      EXPECT_NE(y->body, text.c_str() + y->off);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(x->digest), 32), dirgen::sha256(ta));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(y->digest), 32), dirgen::sha256(tb_body));
    EXPECT_EQ(x->last_listed, 0);
    EXPECT_EQ(y->last_listed, 1767323045);

    // The returned key belongs to the caller. The checks between here and `crypto_pk_free` do not
    // stop the test when they fail, so the key is freed either way.
    crypto_pk_t *onion = router_get_rsa_onion_pkey(x->onion_pkey, x->onion_pkey_len);
    ASSERT_NE(onion, nullptr);
    // The key is kept in the DER form the library writes for it.
    char der[1024];
    const int der_len = crypto_pk_asn1_encode(onion, der, sizeof(der));
    EXPECT_EQ(std::string(x->onion_pkey, x->onion_pkey_len), std::string(der, size_t(der_len)));
    crypto_pk_free(onion);
    ASSERT_NE(x->onion_curve25519_pkey, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(x->onion_curve25519_pkey->public_key), 32),
              r.ntor_pk);
    ASSERT_NE(x->ed25519_identity_pkey, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(x->ed25519_identity_pkey->pubkey), 32),
              r.master_pk);
    EXPECT_EQ(y->ed25519_identity_pkey, nullptr);
    // The port comes from the second `a` line, the bracketed IPv6 one. The IPv4 line before it
    // must not end up here.
    EXPECT_EQ(x->ipv6_orport, 9002);
    EXPECT_EQ(zub_addr_family(&x->ipv6_addr), AF_INET6);
    ASSERT_NE(x->family, nullptr);
    EXPECT_EQ(smartlist_len(x->family), 2);
    EXPECT_EQ(y->family, nullptr);
    ASSERT_NE(x->exit_policy, nullptr);
    EXPECT_TRUE(x->exit_policy->is_accept);
    // A policy that rejects every port is stored as an object that says so, and not as null.
    ASSERT_NE(x->ipv6_exit_policy, nullptr);
    EXPECT_TRUE(short_policy_is_reject_star(x->ipv6_exit_policy));
  }
}

// "@last-listed" times of one text on several days, changing day from one
// entry to the next, each read to the second; one out of range is refused
// even on a day an earlier entry gave.
TEST(Microdesc, LastListedTimesAcrossDaysReadAsWritten)
{
  // The first value is midnight of 2 January, 1767312000, plus 3*3600 + 4*60 + 5 = 11045, giving
  // 1767323045. Second 60 is accepted and simply added, giving 1767312060, but hour 24 and minute
  // 60 are refused. 29 February exists in 2024 and not in 2025, and the bad day is given twice in
  // a row so that a refused day must be refused again.
  const struct {
    const char *when;
    time_t want;  // -1: the entry is refused
  } cases[] = {
      {"2026-01-02 03:04:05", 1767323045}, {"2026-01-01 00:00:00", 1767225600},
      {"2026-01-02 23:59:59", 1767398399}, {"2026-01-02 00:00:60", 1767312060},
      {"2025-12-31 12:00:00", 1767182400}, {"2026-01-02 24:00:00", -1},
      {"2026-01-01 00:60:00", -1},         {"2026-01-01 23:59:59", 1767311999},
      {"2024-02-29 00:00:01", 1709164801}, {"2025-02-29 00:00:01", -1},
      {"2025-02-29 00:00:02", -1},         {"2026-01-02 3:04:05", 1767323045},  // the general reading takes one digit
  };
  std::string text;
  for (const auto &c : cases) {
    MdLayout l;
    l.last_listed = c.when;
    text += dirgen::microdescriptor(l);
  }
  LogCapture logs;
  Mds m(text);
  // Index into the parsed list, which has no gaps for refused entries. It moves on only for cases
  // with a time, so the later ones still line up with their own entry.
  int kept = 0;
  for (const auto &c : cases) {
    if (c.want < 0)
      continue;
    ASSERT_LT(kept, m.n());
    EXPECT_EQ(m.at(kept++)->last_listed, c.want) << c.when;
  }
  EXPECT_EQ(m.n(), kept);
  // With 12 cases and 8 kept, 4 digests are expected.
  EXPECT_EQ(smartlist_len(m.bad), int(std::size(cases)) - kept);
  EXPECT_TRUE(logs.contains("Bad last-listed time in microdescriptor"));
}

TEST(Microdesc, BodyStartsAtTheFirstOnionKeyEvenInsideAnAnnotation)
{
  // The annotations are passed over when looking for the body; a mention
  // inside one still comes first.
  MdLayout l;
  l.last_listed = "2026-01-02 03:04:05";
  const std::string md = dirgen::microdescriptor(l);
  const std::string text = "@source onion-key-mirror\n" + md;
  Mds m(text);
  ASSERT_EQ(m.n(), 1);
  // The first match is in the `@source` line at offset 8, so the body begins with
  // `onion-key-mirror` and takes in the rest of the annotations. The `@last-listed` line is
  // nevertheless read as an annotation.
  const std::string body = text.substr(text.find("onion-key"));
  EXPECT_EQ(body_of(m.at(0)), body);
  EXPECT_EQ(m.at(0)->off, off_t(text.find("onion-key")));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(m.at(0)->digest), 32), dirgen::sha256(body));
  EXPECT_EQ(m.at(0)->last_listed, 1767323045);
}

TEST(Microdesc, ShortFinalOneStaysWithThePrevious)
{
  const std::string first = dirgen::microdescriptor(MdLayout{});
  const std::string tail = "onion-key\nfamily a\n";  // under 32 bytes
  ASSERT_LT(tail.size(), 32u);
  LogCapture logs;
  Mds m(first + tail);
  // The 19-byte tail is too short to count as an entry of its own, so it is joined to the one
  // before. That takes the otherwise good first entry down with it, and a single digest covers
  // both.
  EXPECT_EQ(m.n(), 0);
  ASSERT_EQ(smartlist_len(m.bad), 1);
  EXPECT_EQ(m.bad_digest(0), dirgen::sha256(first + tail));
  EXPECT_TRUE(logs.contains("Unparseable microdescriptor"));
}

// A next microdescriptor starts at an "@" or "onion-key" line that begins
// at least 33 bytes before the end; lines that only begin with "o" do not
// start one.
TEST(Microdesc, NextStartNeedsItsLineAndRoomAfterIt)
{
  MdLayout l;
  // These lines share their first letters with `onion-key`. A split at one of them would cut the
  // first entry short and change its body.
  l.extra = {"oops 1", "onion 2", "o"};
  const std::string first = dirgen::microdescriptor(l);
  for (size_t tail_len : {32u, 33u, 34u}) {
    SCOPED_TRACE(tail_len);
    // The fixed text is 17 bytes before the run of letters and 1 newline after it, hence the 18.
    // For 32 bytes that leaves 14 letters.
    const std::string tail = "onion-key\nfamily " + std::string(tail_len - 18, 'a') + "\n";
    ASSERT_EQ(tail.size(), tail_len);
    Mds m(first + tail);
    ASSERT_EQ(smartlist_len(m.bad), 1);
    // One entry is refused at each length, and the digest shows which. At 32 bytes the tail is
    // merged and the joined text is refused. From 33 on the tail is split off and refused alone,
    // as it has no key, and the first entry survives.
    if (tail_len == 32) {
      EXPECT_EQ(m.n(), 0);
      EXPECT_EQ(m.bad_digest(0), dirgen::sha256(first + tail));
    } else {
      ASSERT_EQ(m.n(), 1);
      EXPECT_EQ(body_of(m.at(0)), first);
      EXPECT_EQ(m.bad_digest(0), dirgen::sha256(tail));
    }
  }
}

TEST(Microdesc, StretchWithoutOnionKeyIsMalformed)
{
  // The refused stretch ends where the next `onion-key` line starts, so the good entry behind it
  // is kept.
  const std::string junk = "family one two three four five six\np accept 80\n";
  const std::string md = dirgen::microdescriptor(MdLayout{});
  LogCapture logs;
  Mds m(junk + md);
  ASSERT_EQ(m.n(), 1);
  EXPECT_EQ(body_of(m.at(0)), md);
  ASSERT_EQ(smartlist_len(m.bad), 1);
  EXPECT_EQ(m.bad_digest(0), dirgen::sha256(junk));
  EXPECT_TRUE(logs.contains("Malformed or truncated descriptor"));
}

// The cache writes bodies back to back: a last one cut inside its final line
// would run into the next entry written after it, so it is refused whole.
TEST(Microdesc, FinalOneCutInsideItsLastLineIsMalformed)
{
  const std::string first = dirgen::microdescriptor(MdLayout{});
  MdLayout l;
  l.relay = 1;
  const std::string second = dirgen::microdescriptor(l);
  ASSERT_EQ(second.back(), '\n');
  // Drops only the final newline. Everything else in the entry is intact, so the refusal can come
  // from nothing but the unfinished line.
  const std::string cut = second.substr(0, second.size() - 1);
  const std::string text = first + cut;  // cache bodies point into it
  for (saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE, SAVED_IN_JOURNAL}) {
    LogCapture logs;
    Mds m(text, 1, where);
    ASSERT_EQ(m.n(), 1);
    EXPECT_EQ(body_of(m.at(0)), first);
    ASSERT_EQ(smartlist_len(m.bad), 1);
    EXPECT_EQ(m.bad_digest(0), dirgen::sha256(cut));
    EXPECT_TRUE(logs.contains("Malformed or truncated descriptor"));
  }
}

TEST(Microdesc, IdLinesOfOtherKeyTypesAreIgnored)
{
  MdLayout l;
  // The same short value would be refused after `ed25519`. Here the key type is not one the parser
  // reads, so the value does not matter.
  l.extra = {"id rsa1024 AAAA"};
  Mds ok(dirgen::microdescriptor(l));
  EXPECT_EQ(ok.n(), 1);
}

TEST(Microdesc, UnparseablePolicySummaryIsLeftOut)
{
  MdLayout l;
  l.p = "allow 80";
  Mds m(dirgen::microdescriptor(l));
  ASSERT_EQ(m.n(), 1);
  // The entry is kept with a null policy, so a bad summary costs only that field and not the whole
  // microdescriptor.
  EXPECT_EQ(m.at(0)->exit_policy, nullptr);
}

// One way to spoil a valid layout. `change` edits a default `MdLayout`, and `message` is text that
// must appear in the log.
struct MdRefusal {
  const char *name;
  std::function<void(MdLayout &)> change;
  int allow_annotations;
  const char *message;
};

// An onion key whose public exponent is not 65537 is refused, however the
// key is read.
TEST(Microdesc, OnionKeyWithAnotherExponentIsRefused)
{
  const std::string text = dirgen::microdescriptor(MdLayout{});
  // 31 is the length of the BEGIN line with its newline, so `begin` is the first base64 character.
  const size_t begin = text.find("-----BEGIN RSA PUBLIC KEY-----\n") + 31;
  const size_t end = text.find("-----END RSA PUBLIC KEY-----");
  std::string der(end - begin, '\0');
  const int n = base64_decode(der.data(), der.size(), text.data() + begin, end - begin);
  ASSERT_GT(n, 5);
  der.resize(size_t(n));
  // The DER ends with the exponent: tag 2, length 3, then 01 00 01, which is 65537. The explicit
  // length 5 is needed because of the zero byte.
  ASSERT_EQ(der.substr(der.size() - 5), std::string("\x02\x03\x01\x00\x01", 5));
  // e = 3, and the SEQUENCE two bytes shorter.
  std::string e3 = der.substr(0, der.size() - 5) + std::string("\x02\x01\x03", 3);
  // 0x81 means that the SEQUENCE length sits in the one byte that follows, so lowering `e3[2]` by
  // 2 is enough. Without it the key would fail as broken DER and never reach the exponent check.
  ASSERT_EQ(uint8_t(e3[1]), 0x81u);
  e3[2] = char(uint8_t(e3[2]) - 2);
  std::string b64(base64_encode_size(e3.size(), BASE64_ENCODE_MULTILINE) + 1, '\0');
  const int m = base64_encode(b64.data(), b64.size(), e3.data(), e3.size(), BASE64_ENCODE_MULTILINE);
  ASSERT_GT(m, 0);
  const std::string changed = text.substr(0, begin) + b64.substr(0, size_t(m)) + text.substr(end);
  LogCapture logs;
  Mds md(changed);
  EXPECT_EQ(md.n(), 0);
  EXPECT_EQ(smartlist_len(md.bad), 1);
  EXPECT_TRUE(logs.contains("Relay's onion key had invalid exponent."));
}

class MicrodescRefusal : public ::testing::TestWithParam<MdRefusal> {};

TEST_P(MicrodescRefusal, IsUnparseableWithItsMessage)
{
  const MdRefusal &c = GetParam();
  MdLayout l;
  c.change(l);
  const std::string text = dirgen::microdescriptor(l);
  LogCapture logs;
  Mds m(text, c.allow_annotations);
  EXPECT_EQ(m.n(), 0);
  ASSERT_EQ(smartlist_len(m.bad), 1);
  // The digest starts at `onion-key` even when the fault lies in the annotation before it.
  EXPECT_EQ(m.bad_digest(0), dirgen::sha256(text.substr(text.find("onion-key"))));
  EXPECT_TRUE(logs.contains(c.message)) << "missing: " << c.message;
}

// Names become part of the test names, so they must be unique and made of letters and digits.
// `AnnotationNotAllowed` carries a valid time; only its 0 for `allow_annotations` gets it refused.
const MdRefusal kMdRefusals[] = {
    {"TwoEd25519Ids",
     [](MdLayout &l) { l.extra = {"id ed25519 " + dirgen::b64_nopad(dirgen::relay(1).master_pk)}; },
     1, "Extra ed25519 key in microdesc"},
    {"BogusEd25519Id", [](MdLayout &l) {
       // Turns off the generated key line, so the malformed one is the only one and cannot be
       // taken for a duplicate.
       l.ed25519 = false;
       l.extra = {"id ed25519 !!!!"};
     },
     1, "Bogus ed25519 key in microdesc"},
    {"BogusNtorKey", [](MdLayout &l) {
       // `AAAA` is valid base64 but decodes to 3 bytes, far from the 32 of a curve25519 key.
       l.ntor = false;
       l.extra = {"ntor-onion-key AAAA"};
     },
     1, "Bogus ntor-onion-key in microdesc"},
    {"BadLastListed", [](MdLayout &l) { l.last_listed = "yesterday"; }, 1,
     "Bad last-listed time in microdescriptor"},
    {"AnnotationNotAllowed", [](MdLayout &l) { l.last_listed = "2026-01-01 00:00:00"; }, 0,
     "Unparseable microdescriptor"},
    {"IllegalFamily", [](MdLayout &l) { l.family = "ok bad-name"; }, 1,
     "Illegal nickname \"bad-name\" in family line"},
    {"TwoFamilyLines", [](MdLayout &l) {
       // Either line would be fine alone; it is the repetition that is refused.
       l.family = "a";
       l.extra = {"family b"};
     },
     1, "Unparseable microdescriptor"},
};

INSTANTIATE_TEST_SUITE_P(Table, MicrodescRefusal, ::testing::ValuesIn(kMdRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
