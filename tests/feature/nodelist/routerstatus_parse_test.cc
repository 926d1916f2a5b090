#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

const std::string ID = dirgen::b64_nopad(std::string(20, '\x11'));
const std::string DD = dirgen::b64_nopad(std::string(20, '\x22'));
const std::string MD = dirgen::b64_nopad(std::string(32, '\x33'));

struct EntryParse {
  routerstatus_t *rs = nullptr;
  std::string rest;  // the text after the cursor
};

EntryParse parse_entry(const std::string &text, consensus_flavor_t flav, int method = 28)
{
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  const char *s = text.c_str();
  EntryParse r;
  r.rs = routerstatus_parse_entry_from_string(area, &s, tokens, nullptr, nullptr, method, flav);
  r.rest = s;
  EXPECT_EQ(smartlist_len(tokens), 0);
  smartlist_free(tokens);
  memarea_drop_all(area);
  return r;
}

TEST(RouterstatusEntry, ConsensusFields)
{
  const std::string ns_r = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
  const std::string md_r = "r nick " + ID + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
  const struct {
    std::string text;
    consensus_flavor_t flav;
    int method;
    std::string expect;  // flags and fields as describe() prints them, or "null"
    const char *warning;
  } cases[] = {
      {ns_r + "s\n", FLAV_NS, 28, "Running Valid", nullptr},
      {ns_r + "s Exit Fast Guard Stable Authority BadExit HSDir V2Dir Named Bogus\n", FLAV_NS, 28,
       "Authority BadExit Exit Fast Guard HSDir Named Running Stable V2Dir Valid", nullptr},
      {ns_r + "s Unnamed\n", FLAV_NS, 1, "Running Valid", nullptr},
      {ns_r + "s Unnamed\n", FLAV_NS, 2, "Running Unnamed Valid", nullptr},
      {md_r + "s Fast\nm " + MD + "\n", FLAV_MICRODESC, 28, "Fast Running Valid md", nullptr},
      {md_r + "s Fast\n", FLAV_MICRODESC, 28, "Fast Running Valid",
       "Found an entry in networkstatus with no microdescriptor digest"},
      {md_r + "s\n", FLAV_NS, 28, "null", "Too few arguments to r"},
      {"r bad-nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 1 2\ns\n", FLAV_NS, 28,
       "null", "Invalid nickname \"bad-nick\" in router status; skipping."},
      {"r nick AAAA " + DD + " 2026-01-02 03:04:05 10.1.2.3 1 2\ns\n", FLAV_NS, 28, "null",
       "Error decoding identity digest \"AAAA\""},
      {"r nick " + ID + " " + DD + " 2026-01-02 3:04:05x 10.1.2.3 1 2\ns\n", FLAV_NS, 28, "null",
       "Error parsing time '2026-01-02 3:04:05x' [0 0]"},
      {"r nick " + ID + " 2026-01-02 03:04:05555 10.1.2.3 1 2\ns\n", FLAV_MICRODESC, 28, "null",
       "Error parsing time '2026-01-02 03:04:05555' [-1 1]"},
      {"r nick " + ID + " " + DD + " 2026-01-02 03:04:05 ::1 1 2\ns\n", FLAV_NS, 28, "null",
       "Error parsing router address in network-status \"::1\""},
      {"r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 70000 x\ns\n", FLAV_NS, 28,
       "Running Valid or=0 dir=0", nullptr},
      {ns_r + "s\nw Bandwidth=x\n", FLAV_NS, 28, "null", "Invalid Bandwidth \"Bandwidth=x\""},
      {ns_r + "s\nw Bandwidth=10 Measured=20 Unmeasured=1\n", FLAV_NS, 28,
       "Running Valid bw=10 unmeasured", nullptr},
      {ns_r + "s\np reject 1-65535\n", FLAV_NS, 28, "Running Valid p=reject 1-65535", nullptr},
      {ns_r + "s\np allow 80\n", FLAV_NS, 28, "null",
       "Unknown exit policy summary type \"allow 80\"."},
      {ns_r + "a 10.0.0.1:80\na [2001:db8::1]:443\ns\n", FLAV_NS, 28,
       "Running Valid v6=[2001:db8::1]:443", nullptr},
      {ns_r + "a [2001:db8::1]:1-2\n", FLAV_NS, 28, "null", "Error tokenizing router status"},
      {ns_r, FLAV_NS, 28, "null", "Error tokenizing router status"},
      {"r UNNAMED " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 1 2\ns Named\n", FLAV_NS, 28,
       "Running Valid", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    EntryParse p = parse_entry(c.text, c.flav, c.method);
    std::string got = "null";
    if (p.rs) {
      const routerstatus_t *rs = p.rs;
      got.clear();
      auto add = [&](bool b, const char *w) {
        if (b)
          got += (got.empty() ? "" : " ") + std::string(w);
      };
      add(rs->is_authority, "Authority");
      add(rs->is_bad_exit, "BadExit");
      add(rs->is_exit, "Exit");
      add(rs->is_fast, "Fast");
      add(rs->is_possible_guard, "Guard");
      add(rs->is_hs_dir, "HSDir");
      add(rs->is_named, "Named");
      add(rs->is_flagged_running, "Running");
      add(rs->is_stable, "Stable");
      add(rs->is_unnamed, "Unnamed");
      add(rs->is_v2_dir, "V2Dir");
      add(rs->is_valid, "Valid");
      if (c.flav == FLAV_MICRODESC)
        add(!memcmp(rs->descriptor_digest, std::string(32, '\x33').data(), 32), "md");
      if (rs->or_port != 9001 && rs->or_port != 1)
        got += " or=" + std::to_string(rs->or_port) + " dir=" + std::to_string(rs->dir_port);
      if (rs->has_bandwidth)
        got += " bw=" + std::to_string(rs->bandwidth_kb);
      add(rs->bw_is_unmeasured, "unmeasured");
      if (rs->has_exitsummary)
        got += std::string(" p=") + rs->exitsummary;
      if (rs->ipv6_orport)
        got += std::string(" v6=") + fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport);
      EXPECT_STREQ(rs->nickname, c.text[2] == 'U' ? "UNNAMED" : "nick");
      EXPECT_EQ(rs->published_on, 1767322800 + 4 * 60 + 5 - 3600 + 3600);
      EXPECT_EQ(rs->addr, 0x0a010203u);
      EXPECT_EQ(std::string(rs->identity_digest, 20), std::string(20, '\x11'));
    }
    EXPECT_EQ(got, c.expect);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    EXPECT_EQ(p.rest, "");
    routerstatus_free(p.rs);
  }
}

TEST(RouterstatusEntry, BoundsStopAtNextEntryAndFooter)
{
  const std::string e = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 0\ns\n";
  const struct {
    std::string after;
  } cases[] = {{"r next"}, {"directory-footer\nr x"}, {"directory-signature a b\n"}};
  for (const auto &c : cases) {
    EntryParse p = parse_entry(e + c.after, FLAV_NS);
    EXPECT_NE(p.rs, nullptr);
    EXPECT_EQ(p.rest, c.after);
    routerstatus_free(p.rs);
  }
}

TEST(RouterstatusEntry, GuardFractionInConsensus)
{
  or_options_t *o = get_options_mutable();
  const int saved = o->UseGuardFraction;
  o->UseGuardFraction = 1;
  const std::string r = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 0\n";
  {
    LogCapture logs;
    EntryParse p = parse_entry(r + "s Guard\nw Bandwidth=1 GuardFraction=50\n", FLAV_NS);
    ASSERT_NE(p.rs, nullptr);
    EXPECT_TRUE(p.rs->has_guardfraction);
    EXPECT_EQ(p.rs->guardfraction_percentage, 50u);
    routerstatus_free(p.rs);
  }
  {
    LogCapture logs;
    EntryParse p = parse_entry(r + "s Fast\nw GuardFraction=50\n", FLAV_NS);
    ASSERT_NE(p.rs, nullptr);
    EXPECT_FALSE(p.rs->has_guardfraction);
    EXPECT_TRUE(logs.contains("Got GuardFraction for non-guard nick. This is not supposed to "
                              "happen. Not applying. "));
    routerstatus_free(p.rs);
  }
  {
    LogCapture logs;
    EntryParse p = parse_entry(r + "s Guard\nw GuardFraction=101\n", FLAV_NS);
    EXPECT_EQ(p.rs, nullptr);
    EXPECT_TRUE(logs.contains("Invalid GuardFraction \"GuardFraction=101\""));
  }
  o->UseGuardFraction = 0;
  {
    EntryParse p = parse_entry(r + "s Guard\nw GuardFraction=101\n", FLAV_NS);
    ASSERT_NE(p.rs, nullptr);  // not read at all
    EXPECT_FALSE(p.rs->has_guardfraction);
    routerstatus_free(p.rs);
  }
  o->UseGuardFraction = saved;
}

TEST(RouterstatusEntry, RejectedEntryDumpHoldsOnlyThatEntry)
{
  TempDir tmp;
  or_options_t *o = get_options_mutable();
  char *saved_dir = o->DataDirectory;
  const auto saved_bound = o->MaxUnparseableDescSizeToLog;
  o->DataDirectory = zub_strdup(tmp.root().c_str());
  o->MaxUnparseableDescSizeToLog = 100000;
  routerparse_init();

  const std::string bad = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 1 2\ns\nw Bandwidth=x\n";
  const std::string next = "r next " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.4 1 2\ns\n";
  LogCapture logs;
  EntryParse p = parse_entry(bad + next, FLAV_NS);
  EXPECT_EQ(p.rs, nullptr);
  EXPECT_EQ(p.rest, next);
  const std::string name = "unparseable-desc." + dirgen::hex(dirgen::sha256(bad));
  std::ifstream in(tmp.path("unparseable-descs/" + name));
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), bad);

  routerparse_free_all();
  zub_free(o->DataDirectory);
  o->DataDirectory = saved_dir;
  o->MaxUnparseableDescSizeToLog = saved_bound;
}

}  // namespace
