/*
 * Formats router status entries in the consensus, v2, control port and vote forms, compares the
 * text byte for byte, and in most cases parses that text again to see that the same fields come
 * back. The cases start from one shared base entry whose r line is held in a constant, so each
 * expected string spells out only what follows it. The control port and vote forms also look up a
 * descriptor in the process-wide router list. Their tests therefore run on a fixture that parses
 * one descriptor, links it into that list and unlinks it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "feature/nodelist/fmt_routerstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/net/address.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

const std::string ID = dirgen::b64_nopad(std::string(20, '\x11'));
const std::string DD = dirgen::b64_nopad(std::string(20, '\x22'));
// The large number is 03:00:00 UTC on that day; 4 * 60 + 5 adds the 04:05.
constexpr time_t kPublished = 1767322800 + 4 * 60 + 5;  // 2026-01-02 03:04:05

// The digests are the bytes behind ID and DD, so this entry formats to exactly kNsR or kMdR. Value
// initialisation leaves the flags, the bandwidth fields and ipv6_orport at zero, and a case sets
// just what it needs.
routerstatus_t base_entry()
{
  routerstatus_t rs{};
  rs.published_on = kPublished;
  strcpy(rs.nickname, "nick");
  memset(rs.identity_digest, 0x11, DIGEST_LEN);
  memset(rs.descriptor_digest, 0x22, DIGEST_LEN);
  // Host byte order, highest byte first: 0x0a, 0x01, 0x02, 0x03 reads as 10.1.2.3.
  rs.addr = 0x0a010203;
  rs.or_port = 9001;
  rs.dir_port = 9030;
  // With a null IPv6 address no a line is expected; cases that want one parse an address over
  // this.
  zub_addr_make_null(&rs.ipv6_addr, AF_INET6);
  return rs;
}

// Copies the formatter's heap string and frees it, so callers have nothing to release. A null
// result becomes "null", which no entry text can equal, so an unexpected failure shows up as an
// ordinary mismatch.
std::string format(const routerstatus_t &rs, routerstatus_format_type_t form, int method = 28,
                   const char *version = nullptr, const char *protocols = nullptr,
                   const vote_routerstatus_t *vrs = nullptr)
{
  char *s = routerstatus_format_entry(&rs, version, protocols, form, method, vrs);
  if (!s)
    return "null";
  std::string out = s;
  zub_free(s);
  return out;
}

// Reads an entry back as a consensus entry of `flav`.
routerstatus_t *parse_back(const std::string &text, consensus_flavor_t flav, int method = 28)
{
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  const char *s = text.c_str();
  routerstatus_t *rs =
      routerstatus_parse_entry_from_string(area, &s, tokens, nullptr, nullptr, method, flav);
  // The parser moves s past what it consumed. Stopping at the terminator proves that no trailing
  // line was left unread.
  EXPECT_EQ(*s, '\0') << text;
  smartlist_free(tokens);
  // The area goes away before the caller looks at the result, so the returned entry must not point
  // into it. The caller releases the entry with routerstatus_free.
  memarea_drop_all(area);
  return rs;
}

void expect_same_fields(const routerstatus_t &want, const routerstatus_t *got, bool md)
{
  // A fatal assertion returns from this helper only, not from the test. Callers that go on to read
  // the parsed entry must check the pointer themselves.
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->nickname, want.nickname);
  EXPECT_EQ(memcmp(got->identity_digest, want.identity_digest, DIGEST_LEN), 0);
  // A microdescriptor consensus has no descriptor digest in its r line, so there is nothing to
  // compare.
  if (!md) {
    EXPECT_EQ(memcmp(got->descriptor_digest, want.descriptor_digest, DIGEST_LEN), 0);
  }
  EXPECT_EQ(got->published_on, want.published_on);
  EXPECT_EQ(got->addr, want.addr);
  EXPECT_EQ(got->or_port, want.or_port);
  EXPECT_EQ(got->dir_port, want.dir_port);
  if (zub_addr_is_null(&want.ipv6_addr)) {
    EXPECT_TRUE(zub_addr_is_null(&got->ipv6_addr));
  } else {
    EXPECT_EQ(zub_addr_compare(&got->ipv6_addr, &want.ipv6_addr, CMP_EXACT), 0);
  }
  EXPECT_EQ(got->ipv6_orport, want.ipv6_orport);
}

// Built from ID and DD, which must stay defined above: namespace-scope objects in one source file
// are initialised in order of definition.
const std::string kNsR = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
const std::string kMdR = "r nick " + ID + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";

TEST(RouterstatusFormat, ConsensusFormsWriteTheRAndALines)
{
  routerstatus_t v6 = base_entry();
  ASSERT_EQ(zub_addr_parse(&v6.ipv6_addr, "2001:db8::1"), AF_INET6);
  v6.ipv6_orport = 443;
  v6.is_fast = v6.is_valid = 1;  // never written in these forms
  // The method matters for the a line: the plain consensus form writes it even at method 1, while
  // the microdescriptor form writes it at 27 and omits it at 26.
  const struct {
    routerstatus_t rs;
    routerstatus_format_type_t form;
    int method;
    std::string expect;
  } cases[] = {
      {base_entry(), NS_V3_CONSENSUS, 28, kNsR},
      {base_entry(), NS_V3_CONSENSUS_MICRODESC, 28, kMdR},
      {v6, NS_V3_CONSENSUS, 1, kNsR + "a [2001:db8::1]:443\n"},
      {v6, NS_V3_CONSENSUS_MICRODESC, 27, kMdR + "a [2001:db8::1]:443\n"},
      {v6, NS_V3_CONSENSUS_MICRODESC, 26, kMdR},
  };
  for (const auto &c : cases) {
    // A version and protocols are passed in although the expected text has neither, which checks
    // that these forms ignore them.
    const std::string got = format(c.rs, c.form, c.method, "Zub 0.1", "Link=1-5");
    EXPECT_EQ(got, c.expect);
    // The consensus writer appends the rest; its "s" line is enough to read.
    const bool md = c.form == NS_V3_CONSENSUS_MICRODESC;
    std::string text = got + "s Running\n";
    if (md)
      text += "m " + dirgen::b64_nopad(std::string(32, '\x33')) + "\n";
    routerstatus_t *back = parse_back(text, md ? FLAV_MICRODESC : FLAV_NS, c.method);
    routerstatus_t want = c.rs;
    // At method 26 the address was never written, so the entry read back must have a null address
    // and port 0 even though the input had both.
    if (md && c.method < 27) {
      zub_addr_make_null(&want.ipv6_addr, AF_INET6);
      want.ipv6_orport = 0;
    }
    expect_same_fields(want, back, md);
    routerstatus_free(back);
  }
}

TEST(RouterstatusFormat, FlagsInFixedOrderVersionAndProtocols)
{
  routerstatus_t all = base_entry();
  // Named and Unnamed are set as well, yet the expected s line has neither; the other ten appear
  // in alphabetical order.
  all.is_authority = all.is_bad_exit = all.is_exit = all.is_fast = all.is_possible_guard =
      all.is_hs_dir = all.is_flagged_running = all.is_stable = all.is_v2_dir = all.is_valid =
          all.is_named = all.is_unnamed = 1;
  routerstatus_t none = base_entry();
  // The length limit is tested on both sides: "Zub " plus 116 digits is 120 characters and is
  // written, while 121 drops the whole v line but keeps the pr line.
  const std::string v120 = "Zub " + std::string(116, '9');
  const std::string v121 = v120 + "9";
  const struct {
    const routerstatus_t *rs;
    const char *version;
    const char *protocols;
    std::string expect;
  } cases[] = {
      {&all, nullptr, nullptr,
       kNsR + "s Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid\n"},
      {&none, nullptr, nullptr, kNsR + "s\n"},
      {&none, v120.c_str(), "Link=1-5", kNsR + "s\nv " + v120 + "\npr Link=1-5\n"},
      {&none, v121.c_str(), "Link=1-5", kNsR + "s\npr Link=1-5\n"},
  };
  for (const auto &c : cases) {
    const std::string got = format(*c.rs, NS_V2, 28, c.version, c.protocols);
    EXPECT_EQ(got, c.expect);
    routerstatus_t *back = parse_back(got, FLAV_NS);
    expect_same_fields(*c.rs, back, false);
    if (back) {
      EXPECT_EQ(back->is_authority, c.rs->is_authority);
      EXPECT_EQ(back->is_bad_exit, c.rs->is_bad_exit);
      EXPECT_EQ(back->is_exit, c.rs->is_exit);
      EXPECT_EQ(back->is_fast, c.rs->is_fast);
      EXPECT_EQ(back->is_possible_guard, c.rs->is_possible_guard);
      EXPECT_EQ(back->is_hs_dir, c.rs->is_hs_dir);
      EXPECT_TRUE(back->is_flagged_running);  // a consensus lists running relays
      EXPECT_EQ(back->is_stable, c.rs->is_stable);
      EXPECT_EQ(back->is_v2_dir, c.rs->is_v2_dir);
      // Holds for the entry without flags too: read as a consensus entry, it counts as valid
      // although its s line is empty.
      EXPECT_TRUE(back->is_valid);
      EXPECT_FALSE(back->is_named);
      EXPECT_FALSE(back->is_unnamed);
    }
    routerstatus_free(back);
  }
}

// One descriptor of a test relay held in the router list for the test.
class WithDescriptor : public ::testing::Test {
 public:
  void SetUp() override
  {
    dirgen::DescLayout layout;
    layout.relay = 3;
    layout.published = kPublished;
    // rate 2,000,000, capacity 1,234,567: 1,234 KB advertised.
    layout.bandwidth = "2000000 4000000 1234567";
    layout.policy = {"accept *:80", "accept *:443", "reject *:*"};
    const std::string text = dirgen::server_descriptor(layout);
    ri_ = router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    ASSERT_TRUE(ri_);
    routerlist_t *rl = router_get_routerlist();
    // The descriptor has to be in both the identity map and the routers list, as TearDown takes it
    // out of both.
    digestmap_set(rl->identity_map, ri_->cache_info.identity_digest, ri_);
    // Taken before the append, the current length is the index the descriptor is about to get.
    ri_->cache_info.routerlist_index = smartlist_len(rl->routers);
    smartlist_add(rl->routers, ri_);
    // Only the two digests are replaced, so the entry refers to the held descriptor while name,
    // addresses and ports stay those of the base entry.
    rs_ = base_entry();
    memcpy(rs_.identity_digest, ri_->cache_info.identity_digest, DIGEST_LEN);
    memcpy(rs_.descriptor_digest, ri_->cache_info.signed_descriptor_digest, DIGEST_LEN);
    id64_ = dirgen::b64_nopad(std::string(rs_.identity_digest, DIGEST_LEN));
    dd64_ = dirgen::b64_nopad(std::string(rs_.descriptor_digest, DIGEST_LEN));
    r_ = "r nick " + id64_ + " " + dd64_ + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
  }
  void TearDown() override
  {
    // Parsing failed in SetUp, so nothing was linked into the list.
    if (!ri_)
      return;
    routerlist_t *rl = router_get_routerlist();
    digestmap_remove(rl->identity_map, ri_->cache_info.identity_digest);
    smartlist_remove(rl->routers, ri_);
    // Freed last, once neither container points to it any more.
    routerinfo_free(ri_);
  }

  routerinfo_t *ri_ = nullptr;
  routerstatus_t rs_{};
  std::string id64_, dd64_, r_;
};

TEST_F(WithDescriptor, ControlPortForm)
{
  routerstatus_t unknown = base_entry();  // no descriptor held for it
  routerstatus_t unknown_bw = unknown;
  unknown_bw.has_bandwidth = 1;
  unknown_bw.bandwidth_kb = 77;
  routerstatus_t held_bw = rs_;
  held_bw.has_bandwidth = 1;
  held_bw.bandwidth_kb = 55;
  held_bw.is_fast = 1;
  // The entry's own bandwidth wins over the descriptor: held_bw prints 55, while rs_ has none and
  // falls back to 1234567 / 1000 = 1234. The p line comes from the descriptor's policy, so
  // unknown_bw prints a w line and no p line.
  const struct {
    const routerstatus_t *rs;
    std::string expect;
  } cases[] = {
      {&rs_, r_ + "s\nw Bandwidth=1234\np accept 80,443\n"},
      {&held_bw, r_ + "s Fast\nw Bandwidth=55\np accept 80,443\n"},
      {&unknown_bw, kNsR + "s\nw Bandwidth=77\n"},
      // Neither the entry's bandwidth nor a descriptor: nothing to say.
      {&unknown, kNsR + "s\n"},
  };
  for (const auto &c : cases) {
    LogCapture logs;
    const std::string got = format(*c.rs, NS_CONTROL_PORT);
    EXPECT_EQ(got, c.expect);
    EXPECT_FALSE(logs.contains("Cannot get any descriptor"));
    routerstatus_t *back = parse_back(got, FLAV_NS);
    expect_same_fields(*c.rs, back, false);
    if (back) {
      // The expected text decides what must be present; the leading newline makes the search match
      // only at the start of a line.
      EXPECT_EQ(back->has_bandwidth, c.expect.find("\nw ") != std::string::npos);
      EXPECT_EQ(back->has_exitsummary, c.expect.find("\np ") != std::string::npos);
      if (back->has_exitsummary) {
        EXPECT_STREQ(back->exitsummary, "accept 80,443");
      }
    }
    routerstatus_free(back);
  }
}

TEST_F(WithDescriptor, VoteForm)
{
  vote_routerstatus_t with_all{};
  with_all.has_measured_bw = 1;
  with_all.measured_bw_kb = 900;
  memset(with_all.ed25519_id, 0x44, sizeof with_all.ed25519_id);
  vote_routerstatus_t bare{};
  routerstatus_t gf = rs_;
  gf.has_guardfraction = 1;
  gf.guardfraction_percentage = 40;
  gf.is_possible_guard = gf.is_flagged_running = gf.is_valid = 1;
  const std::string ed64 = dirgen::b64_nopad(std::string(32, '\x44'));
  // Measured, GuardFraction and the id line depend on the vote entry being passed: gf has a guard
  // fraction of 40, but with a null vrs neither it nor an id line is written.
  const struct {
    const routerstatus_t *rs;
    const vote_routerstatus_t *vrs;
    std::string expect;
  } cases[] = {
      {&rs_, &bare, r_ + "s\nv Zub 0.1\npr Link=1-5\nw Bandwidth=1234\np accept 80,443\n"
                         "id ed25519 none\n"},
      {&gf, &with_all,
       r_ + "s Guard Running Valid\nv Zub 0.1\npr Link=1-5\n"
            "w Bandwidth=1234 Measured=900 GuardFraction=40\np accept 80,443\nid ed25519 " +
           ed64 + "\n"},
      {&gf, nullptr, r_ + "s Guard Running Valid\nv Zub 0.1\npr Link=1-5\n"
                          "w Bandwidth=1234\np accept 80,443\n"},
  };
  for (const auto &c : cases) {
    const std::string got = format(*c.rs, NS_V3_VOTE, 0, "Zub 0.1", "Link=1-5", c.vrs);
    EXPECT_EQ(got, c.expect);
    if (!c.vrs)
      continue;
    // Read back by the vote parser, flags against the vote's known list.
    networkstatus_t vote{};
    vote.known_flags = smartlist_new();
    // The position in this list is the bit number in back.flags, so reordering it changes
    // want_flags below. The strings are literals; the list is freed later without freeing its
    // elements.
    for (const char *f : {"Authority", "BadExit", "Exit", "Fast", "Guard", "HSDir", "Running",
                          "Stable", "V2Dir", "Valid"})
      smartlist_add(vote.known_flags, const_cast<char *>(f));
    vote_routerstatus_t back{};
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    const char *s = got.c_str();
    // Given a vote, the parser fills the caller's structure and returns its embedded status, so
    // the result must not go to routerstatus_free.
    EXPECT_EQ(routerstatus_parse_entry_from_string(area, &s, tokens, &vote, &back, 0, FLAV_NS),
              &back.status);
    EXPECT_EQ(*s, '\0');
    expect_same_fields(*c.rs, &back.status, false);
    // Guard, Running and Valid stand at positions 4, 6 and 9 of the known list: 16 + 64 + 512 =
    // 592.
    const uint64_t want_flags = c.rs == &gf ? (1u << 4) | (1u << 6) | (1u << 9) : 0;
    EXPECT_EQ(back.flags, want_flags);
    EXPECT_STREQ(back.version, "Zub 0.1");
    EXPECT_STREQ(back.protocols, "Link=1-5");
    // Stays 1234 even where Measured=900 was written, since the measured value has its own field.
    EXPECT_EQ(back.status.bandwidth_kb, 1234u);
    EXPECT_EQ(back.has_measured_bw, c.vrs->has_measured_bw);
    EXPECT_EQ(back.measured_bw_kb, c.vrs->measured_bw_kb);
    EXPECT_TRUE(back.has_ed25519_listing);
    EXPECT_EQ(memcmp(back.ed25519_id, c.vrs->ed25519_id, 32), 0);
    EXPECT_STREQ(back.status.exitsummary, "accept 80,443");
    // The structure is on the stack, so the strings the parser allocated in it are released one by
    // one.
    zub_free(back.version);
    zub_free(back.protocols);
    zub_free(back.status.exitsummary);
    smartlist_free(tokens);
    memarea_drop_all(area);
    smartlist_free(vote.known_flags);
  }
}

TEST_F(WithDescriptor, VoteFormWithoutDescriptorIsSkipped)
{
  routerstatus_t unknown = base_entry();
  vote_routerstatus_t vrs{};
  LogCapture logs;
  // Without a descriptor the vote form yields no entry at all, whereas the control port form just
  // leaves lines out. The log names both digests in hex: twenty bytes of 0x11 give forty ones.
  EXPECT_EQ(format(unknown, NS_V3_VOTE, 0, nullptr, nullptr, &vrs), "null");
  EXPECT_TRUE(logs.contains("Cannot get any descriptor for 1111111111111111111111111111111111111111 "
                            "(wanted descriptor 2222222222222222222222222222222222222222)."));
}

}  // namespace
