/*
 * Tests the consensus and vote parser by writing documents and reading them back. A test describes
 * a document in an NsLayout, dirgen turns it into signed text, and
 * networkstatus_parse_vote_from_string either returns a structure, compared with the layout, or
 * null, with a warning looked for in the log. Damage comes from layout fields, a Fault or edits to
 * the finished text. The caller frees what the parser returns. The options are shared by the
 * process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using dirgen::Entry;
using dirgen::Fault;
using dirgen::NsLayout;

// Copies the strings out, so the result outlives the document. A null list gives an empty vector,
// the same as an empty list.
std::vector<std::string> strings(const smartlist_t *sl)
{
  std::vector<std::string> out;
  for (int i = 0; sl && i < smartlist_len(sl); ++i)
    out.push_back(static_cast<const char *>(smartlist_get(sl, i)));
  return out;
}

// The pointer belongs to ns. Some tests use this on votes too, whose elements are
// vote_routerstatus_t; that works only while the status is the first member of that type.
routerstatus_t *entry(networkstatus_t *ns, int i)
{
  return static_cast<routerstatus_t *>(smartlist_get(ns->routerstatus_list, i));
}

// Compares one parsed entry with the layout entry it was written from. Values are turned back into
// text where the layout holds text, so a port is compared as "9001" and not as a number.
void expect_entry(const routerstatus_t *rs, const Entry &e, bool md)
{
  SCOPED_TRACE(e.nickname);
  EXPECT_STREQ(rs->nickname, e.nickname.c_str());
  // The length is given because a binary digest may contain zero bytes, which would end a C string
  // early.
  EXPECT_EQ(std::string(rs->identity_digest, 20), e.identity);
  // A microdesc consensus names a 32-byte SHA-256 digest, while the ns flavour and votes name a
  // 20-byte one.
  if (md) {
    EXPECT_EQ(std::string(rs->descriptor_digest, 32), e.md_digest);
  } else {
    EXPECT_EQ(std::string(rs->descriptor_digest, 20), e.desc_digest);
  }
  EXPECT_EQ(rs->published_on, e.published);
  EXPECT_EQ(fmt_addr32(rs->addr), e.ipv4);
  EXPECT_EQ(std::to_string(rs->or_port), e.or_port);
  EXPECT_EQ(std::to_string(rs->dir_port), e.dir_port);
  // A port of 0 means the entry has no IPv6 address. The layout text includes the port, so address
  // and port are compared in one go.
  EXPECT_EQ(rs->ipv6_orport != 0, !e.ipv6.empty());
  if (!e.ipv6.empty()) {
    EXPECT_EQ(fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport), e.ipv6);
  }
  EXPECT_EQ(rs->has_bandwidth, 1u);
  // Expects the layout's first "w" item to be the Bandwidth one; an entry with another item first
  // would fail here.
  EXPECT_EQ("Bandwidth=" + std::to_string(rs->bandwidth_kb), e.w[0]);
  EXPECT_EQ(rs->has_exitsummary != 0, !e.exit_summary.empty());
  if (rs->has_exitsummary) {
    EXPECT_EQ(rs->exitsummary, e.exit_summary);
  }
  EXPECT_TRUE(rs->pv.protocols_known);
}

class NsParse : public ::testing::Test {
 protected:
  // The refusal cases switch this option for testing networks; it is turned off again whatever the
  // outcome of the test.
  void TearDown() override { get_options_mutable()->TestingZubNetwork = 0; }
};

TEST_F(NsParse, ConsensusOfBothFlavoursParsesBackToWhatWasWritten)
{
  const auto relays = dirgen::relays(2000);
  for (bool md : {false, true}) {
    SCOPED_TRACE(md ? "microdesc" : "ns");
    NsLayout layout;
    layout.microdesc = md;
    layout.voters = {0, 1, 2};
    layout.entries = relays;
    const std::string doc = dirgen::networkstatus(layout);
    // Looks like the start of another document, so the parser must stop just before it and not
    // take it into the signatures.
    const std::string next = "network-status-version 3\nmore";
    const std::string text = doc + next;
    const char *eos = nullptr;
    networkstatus_t *ns = networkstatus_parse_vote_from_string(text.c_str(), &eos, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    // eos points into text, so text has to stay alive until this comparison is done.
    EXPECT_EQ(std::string(eos), next);
    EXPECT_EQ(ns->type, NS_TYPE_CONSENSUS);
    // The generator marks the flavour in the header, and the parser has to work it out from there,
    // as the caller passes only the document type.
    EXPECT_EQ(ns->flavor, md ? FLAV_MICRODESC : FLAV_NS);
    EXPECT_EQ(ns->consensus_method, 28);
    EXPECT_EQ(ns->valid_after, layout.valid_after);
    EXPECT_EQ(ns->fresh_until, layout.valid_after + layout.fresh);
    // Both end times are written as offsets from valid-after, and are compared as absolute times.
    EXPECT_EQ(ns->valid_until, layout.valid_after + layout.valid);
    EXPECT_EQ(ns->vote_seconds, 300);
    EXPECT_EQ(ns->dist_seconds, 300);
    EXPECT_EQ(std::string(ns->client_versions), layout.versions);
    EXPECT_STREQ(ns->recommended_client_protocols, "Link=4-5");
    EXPECT_STREQ(ns->required_relay_protocols, "Link=3-5");
    // A line the document does not have leaves null, not an empty string.
    EXPECT_EQ(ns->required_client_protocols, nullptr);
    // One joined argument in a consensus.
    EXPECT_EQ(strings(ns->known_flags),
              std::vector<std::string>{"Authority Exit Fast Guard HSDir Running Stable V2Dir Valid"});
    EXPECT_EQ(strings(ns->net_params), layout.params);
    EXPECT_EQ(strings(ns->weight_params), (std::vector<std::string>{"Wbd=0", "Wbe=0"}));
    // The expected digests are taken from doc alone, so the text appended after it must not have
    // entered the hash.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ns->digests.d[DIGEST_SHA1]), 20),
              dirgen::ns_signed_digest(doc));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ns->digests.d[DIGEST_SHA256]), 32),
              dirgen::ns_signed_digest(doc, true));
    ASSERT_EQ(smartlist_len(ns->voters), 3);
    for (int i = 0; i < 3; ++i) {
      const dirgen::Authority &a = dirgen::authority(i);
      auto *v = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, i));
      EXPECT_EQ(std::string(v->identity_digest, 20), a.id_digest);
      EXPECT_STREQ(v->nickname, a.nickname.c_str());
      EXPECT_STREQ(v->contact, a.contact.c_str());
      EXPECT_EQ(v->dir_port, a.dir_port);
      EXPECT_EQ(v->or_port, a.or_port);
      EXPECT_EQ(v->addr, 0x7f000001u);
      // In these consensuses a voter's vote digest is the SHA-1 of its nickname, so it can be
      // worked out here without any real vote.
      EXPECT_EQ(std::string(v->vote_digest, 20), dirgen::sha1(a.nickname));
      ASSERT_EQ(smartlist_len(v->sigs), 1);
      auto *sig = static_cast<document_signature_t *>(smartlist_get(v->sigs, 0));
      EXPECT_EQ(sig->alg, DIGEST_SHA1);
      EXPECT_EQ(std::string(sig->signing_key_digest, 20), a.sk_digest);
      EXPECT_EQ(sig->signature_len, 128);
      EXPECT_FALSE(sig->good_signature || sig->bad_signature);  // decided later
    }
    ASSERT_EQ(smartlist_len(ns->routerstatus_list), int(relays.size()));
    for (size_t i = 0; i < relays.size(); ++i)
      expect_entry(entry(ns, int(i)), relays[i], md);
    // Flags by word: relay1 is an exit guard, relay2 an HSDir.
    EXPECT_TRUE(entry(ns, 1)->is_exit && entry(ns, 1)->is_possible_guard);
    EXPECT_FALSE(entry(ns, 0)->is_exit);
    EXPECT_TRUE(entry(ns, 2)->is_hs_dir && entry(ns, 2)->is_v2_dir);
    // Freed in each round, so the two flavours are parsed independently of each other.
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, VoteParsesBackAndItsSignatureIsCheckedAtOnce)
{
  NsLayout layout;
  layout.vote = true;
  layout.voters = {3};
  layout.entries = dirgen::relays(50);
  // Relay 0 has both a claimed and a measured bandwidth, to show further down that the two land in
  // separate fields.
  layout.entries[0].w = {"Bandwidth=10", "Measured=20", "Unmeasured=1"};
  layout.entries[0].vote_m = {"25,26 sha256=AAAA", "27,28 sha256=BBBB"};
  layout.entries[0].ed25519 = dirgen::b64_nopad(std::string(32, '\x44'));
  layout.entries[1].ed25519 = "none";
  // An id line for another kind of key; relay 1's Ed25519 listing must still read as "none".
  layout.entries[1].extra = {"id rsa1024 AAAA"};
  layout.entries[2].w = {"Bandwidth=5", "GuardFraction=40"};
  // The package text must come back without its keyword, and the 40 letters A are hexadecimal for
  // 20 bytes of 0xaa, checked below as the legacy digest.
  layout.extra_header = {"package zub 0.1.0 https://example.org sha256=x",
                       "legacy-dir-key " + std::string(40, 'A')};
  const std::string doc = dirgen::networkstatus(layout);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->type, NS_TYPE_VOTE);
  EXPECT_EQ(ns->published, layout.valid_after - 300);
  // Split into single words, as are the known flags of a vote, whereas a consensus keeps its flags
  // line as one string.
  EXPECT_EQ(strings(ns->supported_methods), (std::vector<std::string>{"25", "26", "27", "28"}));
  EXPECT_EQ(strings(ns->known_flags), layout.known_flags);
  EXPECT_EQ(strings(ns->package_lines),
            std::vector<std::string>{"zub 0.1.0 https://example.org sha256=x"});
  // A vote carries its authority's certificate, so the parser has the key at hand and can settle
  // the signature during the parse. A consensus has none, which is why its signatures stay
  // undecided.
  ASSERT_NE(ns->cert, nullptr);
  EXPECT_EQ(std::string(ns->cert->cache_info.identity_digest, 20), dirgen::authority(3).id_digest);
  ASSERT_EQ(smartlist_len(ns->voters), 1);
  auto *v = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
  // For a vote the digest is that of the document itself, unlike the voter digests listed in a
  // consensus.
  EXPECT_EQ(std::string(v->vote_digest, 20), dirgen::ns_signed_digest(doc));
  EXPECT_EQ(std::string(v->legacy_id_digest, 20), std::string(20, '\xaa'));
  ASSERT_EQ(smartlist_len(v->sigs), 1);
  EXPECT_TRUE(static_cast<document_signature_t *>(smartlist_get(v->sigs, 0))->good_signature);
  EXPECT_TRUE(ns->has_measured_bws);

  ASSERT_EQ(smartlist_len(ns->routerstatus_list), 50);
  auto vrs = [&](int i) {
    // Vote entries are the larger type, with the common part in status and the fields found only
    // in votes around it.
    return static_cast<vote_routerstatus_t *>(smartlist_get(ns->routerstatus_list, i));
  };
  for (int i = 0; i < 50; ++i) {
    // Relays 0 and 2 had their "w" lines changed above; what those lines should give is checked
    // separately below.
    if (i != 0 && i != 2)
      expect_entry(&vrs(i)->status, layout.entries[size_t(i)], false);
    // Bits by known-flags position: Authority 0, Exit 1, Fast 2, Guard 3,
    // HSDir 4, Running 5, Stable 6, V2Dir 7, Valid 8.
    static const uint64_t expected_flags[] = {
        (1u << 2) | (1u << 5) | (1u << 6) | (1u << 8),
        (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 8),
        (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8),
        (1u << 5) | (1u << 8),
    };
    // The generator's flag sets repeat every four relays, so relay 5 uses the second row: Exit,
    // Fast, Guard, Running, Stable and Valid, 2 + 4 + 8 + 32 + 64 + 256 = 366.
    EXPECT_EQ(vrs(i)->flags, expected_flags[i % 4]) << i;
    EXPECT_STREQ(vrs(i)->version, "Zub 0.4.8.1");
    EXPECT_STREQ(vrs(i)->protocols, "Link=1-5 Relay=1-4");
  }
  const vote_routerstatus_t *r0 = vrs(0);
  EXPECT_EQ(r0->status.bandwidth_kb, 10u);
  // Measured=20 is kept beside Bandwidth=10 and does not replace it.
  EXPECT_EQ(r0->measured_bw_kb, 20u);
  EXPECT_TRUE(r0->has_measured_bw && r0->status.bw_is_unmeasured);
  ASSERT_NE(r0->microdesc, nullptr);
  EXPECT_STREQ(r0->microdesc->microdesc_hash_line, "27,28 sha256=BBBB");  // last first
  // The "m" lines form a linked list with new ones put in front, so the first line written is
  // reached through next.
  ASSERT_NE(r0->microdesc->next, nullptr);
  EXPECT_STREQ(r0->microdesc->next->microdesc_hash_line, "25,26 sha256=AAAA");
  EXPECT_TRUE(r0->has_ed25519_listing);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0->ed25519_id), 32), std::string(32, '\x44'));
  // "none" counts as a listing, with the key left as zero bytes. Relay 3 has no such line at all
  // and so has no listing, which is a different state.
  EXPECT_TRUE(vrs(1)->has_ed25519_listing);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(vrs(1)->ed25519_id), 32),
            std::string(32, '\0'));
  EXPECT_FALSE(vrs(3)->has_ed25519_listing);
  // In a vote the guard fraction is read; a consensus does not read it by default, as the bad
  // entries test relies on.
  EXPECT_TRUE(vrs(2)->status.has_guardfraction);
  EXPECT_EQ(vrs(2)->status.guardfraction_percentage, 40u);
  networkstatus_vote_free(ns);
}

// An entry ends only where a line begins with "r " or is a footer or
// signature line: lines that begin with "d", or hold "r " further on, or
// fall just short of a footer keyword stay inside it.
TEST_F(NsParse, EntriesEndOnlyAtTheLinesThatEndThem)
{
  const auto relays = dirgen::relays(4);
  for (bool vote : {false, true}) {
    SCOPED_TRACE(vote ? "vote" : "consensus");
    NsLayout layout;
    layout.vote = vote;
    layout.entries = relays;
    // Near misses: the first two begin with "d" without being a keyword, the third has both "r "
    // and a footer keyword but not at the line start, and the last two lack the final letter of
    // their keyword.
    layout.entries[1].extra = {"d r x", "dr 2", "x r directory-footer", "directory-foote 1",
                               "directory-signatur r"};
    layout.entries[3].extra = {"directory-foote"};  // the last line before the footer
    const std::string doc = dirgen::networkstatus(layout);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        doc.c_str(), nullptr, vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    // Four entries mean that none of the planted lines was taken for the end of an entry or for
    // the footer.
    ASSERT_EQ(smartlist_len(ns->routerstatus_list), 4);
    for (int i = 0; i < 4; ++i)
      expect_entry(entry(ns, i), layout.entries[size_t(i)], false);
    networkstatus_vote_free(ns);
  }
}

// Entry ends are looked for many bytes at a time: an end at every offset
// within such a step, and ends falling among the last few bytes before the
// footer, are each found where they are.
TEST_F(NsParse, EntryEndsAtEveryOffsetOfTheScan)
{
  const auto relays = dirgen::relays(3);
  // Each round makes the line in relay 0 one byte longer and so moves the start of relay 1 and
  // everything behind it by one.
  for (size_t pad = 0; pad < 70; ++pad) {
    SCOPED_TRACE(pad);
    NsLayout layout;
    layout.entries = relays;
    layout.entries[0].extra = {"x" + std::string(pad, 'y')};
    // Varies the last line before the footer from 1 to 7 bytes, always ending in "d": pad 9 gives
    // "zzd", since 9 % 7 is 2. A "d" right before the line break must not be mistaken for the
    // start of a footer keyword.
    layout.entries[2].extra = {std::string(pad % 7, 'z') + "d"};
    const std::string doc = dirgen::networkstatus(layout);
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(smartlist_len(ns->routerstatus_list), 3);
    // All fields are compared, not just the count, since an end found a few bytes off could still
    // leave three entries.
    for (int i = 0; i < 3; ++i)
      expect_entry(entry(ns, i), layout.entries[size_t(i)], false);
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, BadEntriesAreSkippedAndTheRestKept)
{
  const auto relays = dirgen::relays(6);
  for (bool vote : {false, true}) {
    NsLayout layout;
    layout.vote = vote;
    layout.entries = relays;
    // A percentage above 100, which spoils the entry where guard fractions are read.
    layout.entries[1].w = {"Bandwidth=1", "GuardFraction=101"};
    // "Famous" is not in the known-flags line.
    layout.entries[3].flags = {"Running", "Famous"};
    // An underscore is not allowed in a nickname, so this entry is refused in both kinds of
    // document.
    layout.entries[4].nickname = "bad_nick";
    const std::string doc = dirgen::networkstatus(layout);
    LogCapture logs;
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        doc.c_str(), nullptr, vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < smartlist_len(ns->routerstatus_list); ++i)
      names.push_back(entry(ns, i)->nickname);
    if (vote) {
      // Relays 1, 3 and 4 go, and the ones between them stay: a bad entry costs only itself.
      EXPECT_EQ(names, (std::vector<std::string>{"relay0", "relay2", "relay5"}));
      EXPECT_TRUE(logs.contains("Flags line had a flag \"Famous\" not listed in known_flags."));
    } else {
      // Guard fractions are not read in a consensus by default; unknown
      // words are ignored there.
      EXPECT_EQ(names, (std::vector<std::string>{"relay0", "relay1", "relay2", "relay3", "relay5"}));
    }
    EXPECT_TRUE(logs.contains("Invalid nickname \"bad_nick\" in router status; skipping."));
    networkstatus_vote_free(ns);
  }
  // An ns "r" line of 7 arguments.
  NsLayout layout;
  layout.entries = relays;
  const std::string doc = dirgen::networkstatus(layout);
  // Reaches up to the space after the identity, so the position found with it is the first byte of
  // the next argument, the descriptor digest.
  const std::string r1 = "r relay1 " + dirgen::b64_nopad(relays[1].identity) + " ";
  std::string broken = doc;
  const size_t at = broken.find(r1) + r1.size();
  // Removes that argument together with the space behind it, which leaves single spaces and one
  // argument too few. The edit also alters signed text, but a consensus is parsed without checking
  // its signatures.
  broken.erase(at, broken.find(' ', at) + 1 - at);
  LogCapture logs;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(broken.c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  // One of the six relays is lost.
  EXPECT_EQ(smartlist_len(ns->routerstatus_list), 5);
  EXPECT_TRUE(logs.contains("Too few arguments to r"));
  networkstatus_vote_free(ns);
}

// Entries published on several days, in an order that keeps changing the
// day, each read back to the second; a clock or date out of range is
// refused even on a day other entries already gave.
TEST_F(NsParse, EntryTimesAcrossDaysReadAsWritten)
{
  const time_t day = 86400, jan1 = 1767225600;  // 2026-01-01 00:00:00
  // Neighbouring values mostly fall on different days, so a date remembered from the previous
  // entry would often be wrong. jan1 + day + 3661, for instance, is 01:01:01 on the following day,
  // and jan1 - 1 is the last second of the day before.
  const time_t times[] = {
      jan1 - 1,            jan1,          jan1 + day + 3661, jan1 - day + 60, jan1 + 59,
      jan1 + day - 1,      jan1 - 1,      1709164800 + 43200,  // 2024-02-29 12:00:00
      jan1 + 2 * day + 7,  jan1 + 3599,
  };
  // Ten entries with the times above, then four whose time text is edited after the document is
  // written.
  auto relays = dirgen::relays(int(std::size(times)) + 4);
  for (size_t i = 0; i < std::size(times); ++i)
    relays[i].published = times[i];
  // A second 60 reads as the next minute's first, as it always has.
  const size_t leap = std::size(times), bad_clock = leap + 1, bad_date = leap + 2,
               bad_date_again = leap + 3;
  // All four start with the same valid time, which gives retime a known text to look for.
  for (size_t i = leap; i < relays.size(); ++i)
    relays[i].published = jan1 + 100;
  for (bool md : {false, true}) {
    SCOPED_TRACE(md ? "md" : "ns");
    NsLayout layout;
    layout.microdesc = md;
    layout.entries = relays;
    std::string doc = dirgen::networkstatus(layout);
    // Finds the relay's "r" line first and only then the time, because four relays share the same
    // time text and a search from the top would hit the first of them each time.
    auto retime = [&](size_t i, const std::string &when) {
      const std::string r = "r " + relays[i].nickname + " ";
      const size_t at = doc.find(dirgen::iso_time(relays[i].published), doc.find(r));
      // 19 is the length of a date, a space and a clock time to the second.
      doc.replace(at, 19, when);
    };
    // Second 60 of minute 1 is 60 + 60 = 120 seconds into the day, the value expected below.
    retime(leap, "2026-01-01 00:01:60");
    retime(bad_clock, "2026-01-01 24:00:00");
    // The year is no leap year, so this day does not exist. The next line gives the same day with
    // another clock time, so that a refused date is shown not to be accepted on second sight.
    retime(bad_date, "2026-02-29 00:00:00");
    retime(bad_date_again, "2026-02-29 00:00:01");
    LogCapture logs;
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    // Fourteen entries less the three bad ones: the ten regular times and the one with second 60.
    ASSERT_EQ(smartlist_len(ns->routerstatus_list), int(leap) + 1);
    for (size_t i = 0; i < leap; ++i)
      EXPECT_EQ(entry(ns, int(i))->published_on, times[i]) << i;
    EXPECT_EQ(entry(ns, int(leap))->published_on, jan1 + 120);
    // The message ends in an argument offset and a flavour number. The "r" line of the microdesc
    // flavour has no descriptor digest, so the arguments after it sit one place earlier, hence -1.
    const int offset = md ? -1 : 0, flav = md ? 1 : 0;
    for (const char *when : {"2026-01-01 24:00:00", "2026-02-29 00:00:00", "2026-02-29 00:00:01"})
      EXPECT_TRUE(logs.contains("Error parsing time '" + std::string(when) + "' [" +
                                std::to_string(offset) + " " + std::to_string(flav) + "]"))
          << when;
    networkstatus_vote_free(ns);
  }
}

// Each vote's flag bits follow its own known-flags line, whatever vote was
// read before it; a word another vote knew is refused in one that does not.
TEST_F(NsParse, VoteFlagBitsFollowEachVotesKnownFlags)
{
  // Sixty-four words, F00 to F63, one for each bit of the 64-bit flag field.
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) {
    char b[8];
    snprintf(b, sizeof(b), "F%02d", i);
    many.push_back(b);
  }
  // A flag's bit is its position in that vote's own known-flags line. Fast, Running and Valid are
  // positions 1, 2 and 3 in the first case, 2 + 4 + 8 = 0xe, but 2, 4 and 6 in the second, 4 + 16
  // + 64 = 0x54. The order in which an entry lists them does not matter: BadExit, HSDir and
  // Authority give 2 + 8 + 1 = 0xb.
  const struct {
    std::vector<std::string> known;
    std::vector<std::string> listed;
    uint64_t bits;  // 0: the entry is refused
  } cases[] = {
      {{"Exit", "Fast", "Running", "Valid"}, {"Fast", "Running", "Valid"}, 0xe},
      {{"Authority", "BadExit", "Fast", "HSDir", "Running", "Stable", "Valid"},
       {"Fast", "Running", "Valid"}, (1u << 2) | (1u << 4) | (1u << 6)},
      {{"Exit", "Fast", "Running", "Valid"}, {"Exit", "HSDir"}, 0},
      {{"Authority", "BadExit", "Fast", "HSDir", "Running", "Stable", "Valid"},
       {"BadExit", "HSDir", "Authority"}, 0xb},
      {many, {"F00", "F31", "F63", "F17"}, (1ull << 0) | (1ull << 17) | (1ull << 31) | (1ull << 63)},
      {many, {"F64"}, 0},
      {{"Exit", "Fast", "Running", "Valid"}, {"Valid"}, 0x8},
  };
  // The votes are kept and checked only after the last has been read, which also shows that
  // reading a later vote does not disturb an earlier one.
  std::vector<networkstatus_t *> votes;
  for (const auto &c : cases) {
    NsLayout layout;
    layout.vote = true;
    layout.known_flags = c.known;
    layout.entries = dirgen::relays(3);
    // The generator's usual flags are not all known in each case, and an unknown one would get the
    // entry refused. The first known word keeps the neighbours of the tested entry.
    for (auto &e : layout.entries)
      e.flags = {c.known.front()};
    layout.entries[1].flags = c.listed;
    const std::string doc = dirgen::networkstatus(layout);
    votes.push_back(networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE));
    ASSERT_NE(votes.back(), nullptr);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    networkstatus_t *ns = votes[i];
    const bool kept = cases[i].bits != 0;
    // Refusing the tested entry must not take the other two or the vote with it.
    ASSERT_EQ(smartlist_len(ns->routerstatus_list), kept ? 3 : 2);
    if (kept) {
      // Index 1 is the tested entry only when it was kept; otherwise the third relay has moved up
      // to that place.
      EXPECT_EQ(static_cast<vote_routerstatus_t *>(smartlist_get(ns->routerstatus_list, 1))->flags,
                cases[i].bits);
    }
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, DocumentRefusals)
{
  // Builds a new layout for each case, so one case's edits cannot leak into the next.
  auto base = [] {
    NsLayout s;
    s.entries = dirgen::relays(4);
    return s;
  };
  std::vector<std::string> flags64, flags65;
  for (int i = 0; i < 65; ++i) {
    char b[8];
    snprintf(b, sizeof(b), "F%02d", i);
    (i < 64 ? flags64 : flags65).push_back(b);
  }
  // flags65 held only F64 so far; putting the other 64 in front gives F00 to F64 in sorted order,
  // so its count is at fault and not its order.
  flags65.insert(flags65.begin(), flags64.begin(), flags64.end());
  // edit changes the default layout, testing is the value of TestingZubNetwork for the case, and
  // warning is a part of the expected log message.
  struct Case {
    const char *name;
    std::function<void(NsLayout &)> edit;
    bool testing;
    const char *warning;  // null: accepted
  };
  // Limits are tried on both sides: a freshness of 300 seconds passes and 299 fails, on a testing
  // network 10 passes and 9 fails, 64 flags pass in a vote and 65 fail, and a signature of 512
  // bytes passes where 513 fails. Where votes and consensuses follow different rules, the same
  // edit appears for both, as with the 65 flags.
  const Case cases[] = {
      {"fresh 300", [](NsLayout &s) { s.fresh = 300; }, false, nullptr},
      {"fresh 299", [](NsLayout &s) { s.fresh = 299; }, false,
       "Vote/consensus freshness interval is too short"},
      {"fresh 10 testing", [](NsLayout &s) { s.fresh = 10; s.valid = 20; }, true, nullptr},
      {"fresh 9 testing", [](NsLayout &s) { s.fresh = 9; }, true,
       "Vote/consensus freshness interval is too short"},
      {"valid 599", [](NsLayout &s) { s.valid = 599; }, false,
       "Vote/consensus liveness interval is too short"},
      {"valid 19 testing", [](NsLayout &s) { s.fresh = 10; s.valid = 19; }, true,
       "Vote/consensus liveness interval is too short"},
      {"vote seconds", [](NsLayout &s) { s.vote_seconds = 1; }, false, "Vote seconds is too short"},
      {"dist seconds", [](NsLayout &s) { s.dist_seconds = 1; }, false, "Dist seconds is too short"},
      {"vote 64 flags", [&](NsLayout &s) { s.vote = true; s.known_flags = flags64;
         // The entries' usual flags are missing from this known-flags line, and a vote drops
         // entries with unlisted flags, so they are given one that is listed.
         for (auto &e : s.entries) e.flags = {"F00"}; }, false, nullptr},
      {"vote 65 flags", [&](NsLayout &s) { s.vote = true; s.known_flags = flags65; }, false,
       "Too many known-flags in consensus vote or opinion"},
      {"consensus 65 flags", [&](NsLayout &s) { s.known_flags = flags65; }, false, nullptr},
      {"vote flags order", [](NsLayout &s) { s.vote = true; s.known_flags = {"Exit", "Fast", "Exit"}; },
       false, "known-flags not in order"},
      {"params duplicate", [](NsLayout &s) { s.params = {"a=1", "a=2"}; }, false,
       "Duplicate in parameters"},
      {"params order", [](NsLayout &s) { s.params = {"b=1", "a=2"}; }, false, "params not in order"},
      {"params bad", [](NsLayout &s) { s.params = {"a=2147483648"}; }, false,
       "Bad element '\"a=2147483648\"' in params"},
      {"flavour on a vote", [](NsLayout &s) { s.vote = true; s.microdesc = true; }, false,
       "Flavor found on non-consensus networkstatus."},
      {"unknown flavour", [](NsLayout &s) { s.flavor_arg = "tiny"; }, false,
       "Can't parse document with unknown flavor \"tiny\""},
      {"signature 127", [](NsLayout &s) { s.signers = {{0, "", nullptr, "", std::string(127, 'x')}}; },
       false, "Bad object type or length on directory-signature"},
      {"signature 513", [](NsLayout &s) { s.signers = {{0, "", nullptr, "", std::string(513, 'x')}}; },
       false, "Bad object type or length on directory-signature"},
      {"signature 512", [](NsLayout &s) { s.signers = {{0, "", nullptr, "", std::string(512, 'x')}}; },
       false, nullptr},
      {"unsorted", [](NsLayout &s) { s.fault = Fault::UnsortedEntries; }, false,
       "Networkstatus entries not sorted by identity digest"},
      {"repeated ed25519", [](NsLayout &s) { s.vote = true;
         // The two entries are not neighbours, so comparing each key with the one before it would
         // not be enough to notice the repeat.
         s.entries[0].ed25519 = s.entries[2].ed25519 = dirgen::b64_nopad(std::string(32, 'e')); },
       false, "Vote networkstatus ed25519 identities were not unique"},
      {"repeated ed25519 none", [](NsLayout &s) { s.vote = true;
         // "none" stands for having no key, so any number of entries may say it.
         s.entries[0].ed25519 = s.entries[2].ed25519 = "none"; }, false, nullptr},
      {"unknown algorithm only", [](NsLayout &s) { s.signers = {{0, "md5", nullptr, "", ""}}; },
       false, "No signatures on networkstatus document."},
      {"unknown algorithm skipped", [](NsLayout &s) { s.signers = {{0, "md5", nullptr, "", ""},
         {0, "", nullptr, "", ""}}; }, false, nullptr},
      {"two sha1 from one voter", [](NsLayout &s) { s.signers = {{0, "", nullptr, "", ""},
         {0, "sha1", nullptr, "", ""}}; }, false, nullptr},
      {"signer not a voter", [](NsLayout &s) { s.signers = {{5, "", nullptr, "", ""}}; }, false,
       "ID on signature on network-status document does not match any declared directory source."},
      {"footer after signature", [](NsLayout &s) { s.footer = {}; s.signers = {{0, "", nullptr, "", ""}};
         s.entries.back().extra = {}; }, false, nullptr},
      {"item after a signature", [](NsLayout &s) { s.footer = {}; s.after_signatures = {"bandwidth-weights Wbd=1"}; },
       false, "Extraneous token after first directory-signature"},
      {"bad weight", [](NsLayout &s) { s.footer = {"directory-footer", "bandwidth-weights Wbd"}; },
       false, "Bad element '\"Wbd\"' in weight params"},
      {"vote with bad signature", [](NsLayout &s) { s.vote = true; s.fault = Fault::FlipSignedByte; },
       false, "Error reading network-status document: signature does not match."},
      {"vote signed by wrong key", [](NsLayout &s) { s.vote = true; s.fault = Fault::WrongKey; },
       false, "Error reading network-status document"},
      {"no voters", [](NsLayout &s) { s.voters = {}; s.signers = {{0, "", nullptr, "", ""}}; }, false,
       "Error tokenizing network-status header"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NsLayout layout = base();
    c.edit(layout);
    // Assigned in every round, so a case with the option on does not affect the one after it.
    get_options_mutable()->TestingZubNetwork = c.testing;
    const std::string doc = dirgen::networkstatus(layout);
    LogCapture logs;
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        doc.c_str(), nullptr, layout.vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
    // A case without a warning must be accepted, and one with a warning refused; the text then
    // shows that it was refused for the intended reason.
    EXPECT_EQ(ns != nullptr, c.warning == nullptr);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    // Also reached for refused documents, with ns null.
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, OrderWarningsAndSignatureDetails)
{
  {
    NsLayout s;
    s.vote = true;
    s.known_flags = {"Exit", "Fast", "Exit"};
    const std::string doc = dirgen::networkstatus(s);
    LogCapture logs;
    EXPECT_EQ(networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE), nullptr);
    // Exit before Fast is in order; only Fast before the second Exit is not, so one comparison is
    // reported and the message names that pair.
    EXPECT_EQ(logs.count(" >= "), 1);
    EXPECT_TRUE(logs.contains("Fast >= Exit"));
  }
  {
    // The second SHA-1 signature of one voter is dropped; SHA-256 is kept.
    NsLayout s;
    s.entries = dirgen::relays(3);
    s.signers = {{0, "", nullptr, "", ""}, {0, "sha1", nullptr, "", ""}, {0, "sha256", nullptr, "", ""}};
    const std::string doc = dirgen::networkstatus(s);
    // Dropping a signature does not refuse the document, and its message is captured from info
    // level up.
    LogCapture logs(LOG_INFO);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    EXPECT_TRUE(logs.contains("two signatures from the same voter with the same algorithm"));
    auto *v = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
    // Three signatures were written and two remain: the first SHA-1 one at index 0 and the SHA-256
    // one at index 1.
    ASSERT_EQ(smartlist_len(v->sigs), 2);
    EXPECT_EQ(static_cast<document_signature_t *>(smartlist_get(v->sigs, 1))->alg, DIGEST_SHA256);
    networkstatus_vote_free(ns);
  }
  {
    // Wrong kind asked for; the package line of a consensus is not collected.
    NsLayout s;
    s.extra_header = {"package zub 1 https://x sha256=y"};
    const std::string doc = dirgen::networkstatus(s);
    LogCapture logs;
    // The text is a valid consensus, as the next call shows, so it is refused here only for not
    // being the kind asked for.
    EXPECT_EQ(networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE), nullptr);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    // The list exists but stays empty; in the vote test the same kind of line is collected.
    EXPECT_EQ(smartlist_len(ns->package_lines), 0);
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, RefusedDocumentsAreDumpedWhole)
{
  TempDir tmp;
  or_options_t *o = get_options_mutable();
  char *saved_dir = o->DataDirectory;
  const auto saved_bound = o->MaxUnparseableDescSizeToLog;
  // Set before routerparse_init, so that the dumps go to the temporary directory. The option gets
  // a heap string of its own.
  o->DataDirectory = zub_strdup(tmp.root().c_str());
  // Large enough for the documents below, so that a missing dump cannot be blamed on this limit.
  o->MaxUnparseableDescSizeToLog = 10000000;
  routerparse_init();
  // A dump is named after the SHA-256 of its content in hexadecimal. Hashing the full text here
  // means that a dump cut short or run on too far would be filed under another name and not be
  // found.
  auto dumped = [&](const std::string &text) {
    return std::filesystem::exists(
        tmp.path("unparseable-descs/unparseable-desc." + dirgen::hex(dirgen::sha256(text))));
  };

  NsLayout layout;
  layout.entries = dirgen::relays(3);
  layout.fault = Fault::UnsortedEntries;
  const std::string doc = dirgen::networkstatus(layout);
  dirgen::CertLayout bad_cert;
  bad_cert.fault = Fault::WrongCrossKey;
  const std::string cert = dirgen::certificate(bad_cert);
  dirgen::CertLayout big;
  // One byte more than a certificate may have.
  big.pad_to = MAX_CERT_SIZE + 1;
  const std::string big_cert = dirgen::certificate(big);
  {
    LogCapture logs;
    EXPECT_EQ(networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS), nullptr);
    EXPECT_EQ(authority_cert_parse_from_string(cert.c_str(), nullptr), nullptr);
    EXPECT_EQ(authority_cert_parse_from_string(big_cert.c_str(), nullptr), nullptr);
  }
  EXPECT_TRUE(dumped(doc));
  EXPECT_TRUE(dumped(cert));
  // The oversized certificate is refused like the others but leaves no dump, although the dump
  // limit would have room for it.
  EXPECT_FALSE(dumped(big_cert));

  // Comes before the directory option is put back, so the dump code is shut down while its
  // directory is still the configured one.
  routerparse_free_all();
  zub_free(o->DataDirectory);
  o->DataDirectory = saved_dir;
  o->MaxUnparseableDescSizeToLog = saved_bound;
}

}  // namespace
