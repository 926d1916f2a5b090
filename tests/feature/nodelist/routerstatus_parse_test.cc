/*
 * Feeds router status entries to the parser and compares what comes back: the fields, the log
 * text, the place where the cursor stops and the dump of a rejected entry. parse_entry() owns the
 * area and token list for one call and hands the result to the test, which frees it. The later
 * tests run the same bytes through the plain entry reader and the general tokenizer, turn both
 * token lists into text with token_items(), and require equal text wherever the plain reader
 * accepts. Tests that change the shared options put the old values back at their end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Without '=' padding, 20 bytes encode to 27 characters and 32 bytes to 43. Each digest repeats a
// byte of its own, so a parser that stored one in place of another would fail the comparisons with
// '\x11' and '\x33' below.
const std::string ID = dirgen::b64_nopad(std::string(20, '\x11'));
const std::string DD = dirgen::b64_nopad(std::string(20, '\x22'));
const std::string MD = dirgen::b64_nopad(std::string(32, '\x33'));

// The caller frees rs with routerstatus_free(); it is null when the entry was rejected. rest is a
// copy, so it stays usable after the parsed text is gone.
struct EntryParse {
  routerstatus_t *rs = nullptr;
  std::string rest;  // the text after the cursor
};

// The parser advances s through the text, and whatever then lies between s and the closing NUL
// becomes rest. An empty rest therefore means that the whole text was consumed.
EntryParse parse_entry(const std::string &text, consensus_flavor_t flav, int method = 28)
{
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  const char *s = text.c_str();
  EntryParse r;
  r.rs = routerstatus_parse_entry_from_string(area, &s, tokens, nullptr, nullptr, method, flav);
  r.rest = s;
  // The parser must hand the list back empty on success and on rejection alike, because the area
  // its tokens came from is dropped just below.
  EXPECT_EQ(smartlist_len(tokens), 0);
  smartlist_free(tokens);
  // The area goes before the result is returned, so nothing in the routerstatus may point into it.
  // The tests read strings such as nickname and exitsummary after this point.
  memarea_drop_all(area);
  return r;
}

// Turns each parsed entry into one line of text and compares that with the expected line. Flags
// come in the fixed order of the add() calls, then md, ports, bandwidth, policy and IPv6 address.
// A new case must follow that order, not the order of the words on its s line.
TEST(RouterstatusEntry, ConsensusFields)
{
  // The r line of the FLAV_NS form has a descriptor digest after the identity digest; the
  // FLAV_MICRODESC form has none and takes its digest from an m line. Reading md_r as FLAV_NS
  // therefore comes out one argument short.
  const std::string ns_r = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
  const std::string md_r = "r nick " + ID + " 2026-01-02 03:04:05 10.1.2.3 9001 9030\n";
  // Running and Valid are expected even where the s line does not list them. The unknown flag
  // Bogus leaves no trace, Unnamed counts at method 2 but not at method 1, and Named is not kept
  // for the nickname UNNAMED. Unreadable ports become 0 and the entry survives, while a bad
  // Bandwidth or policy type rejects the whole entry.
  const struct {
    std::string text;
    consensus_flavor_t flav;
    int method;
    std::string expect;  // flags and fields as describe() prints them, or "null"
    // Null means that no log text is looked for, not that the log has to be empty.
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
    // A new capture for each case keeps a warning logged for one entry from satisfying the check
    // of the next.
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
      // An entry without an m line is still accepted with a warning, so a missing digest shows as
      // the absence of "md" and not as "null".
      if (c.flav == FLAV_MICRODESC)
        add(!memcmp(rs->descriptor_digest, std::string(32, '\x33').data(), 32), "md");
      // Ports are printed when or_port is neither 9001 nor 1, the values in the ordinary cases.
      // The entry with ports "70000 x" yields 0 for both, which gives " or=0 dir=0".
      if (rs->or_port != 9001 && rs->or_port != 1)
        got += " or=" + std::to_string(rs->or_port) + " dir=" + std::to_string(rs->dir_port);
      if (rs->has_bandwidth)
        got += " bw=" + std::to_string(rs->bandwidth_kb);
      add(rs->bw_is_unmeasured, "unmeasured");
      if (rs->has_exitsummary)
        got += std::string(" p=") + rs->exitsummary;
      if (rs->ipv6_orport)
        got += std::string(" v6=") + fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport);
      // text[2] is the first letter of the nickname, right after "r ", so 'U' picks out the
      // UNNAMED case.
      EXPECT_STREQ(rs->nickname, c.text[2] == 'U' ? "UNNAMED" : "nick");
      // 1767322800 is 2026-01-02 03:00:00 UTC, and 4 * 60 + 5 adds the remaining 245 seconds. The
      // two 3600 terms cancel.
      EXPECT_EQ(rs->published_on, 1767322800 + 4 * 60 + 5 - 3600 + 3600);
      EXPECT_EQ(rs->addr, 0x0a010203u);
      EXPECT_EQ(std::string(rs->identity_digest, 20), std::string(20, '\x11'));
    }
    EXPECT_EQ(got, c.expect);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    // Rejected entries must be consumed to their end too, so that a caller reading a list can go
    // on with the entry behind a bad one.
    EXPECT_EQ(p.rest, "");
    routerstatus_free(p.rs);
  }
}

// The cursor must stop on the first character of whatever follows the entry: another r line, the
// footer or a signature. In the second case an r line comes after the footer, which shows that the
// nearer boundary wins.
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

// GuardFraction is read when the option is on and applied only to an entry with the Guard flag. On
// a non-guard it is logged and dropped while the entry survives; a value of 101 rejects the entry.
// The options object is shared by the whole process, hence the saved value.
TEST(RouterstatusEntry, GuardFractionInConsensus)
{
  or_options_t *o = get_options_mutable();
  const int saved = o->UseGuardFraction;
  o->UseGuardFraction = 1;
  const std::string r = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 0\n";
  {
    // Each block has its own capture, so a message can match only the parse in that block.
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
  // With the option off, the same out-of-range 101 that was just rejected must do no harm to the
  // entry.
  o->UseGuardFraction = 0;
  {
    EntryParse p = parse_entry(r + "s Guard\nw GuardFraction=101\n", FLAV_NS);
    ASSERT_NE(p.rs, nullptr);  // not read at all
    EXPECT_FALSE(p.rs->has_guardfraction);
    routerstatus_free(p.rs);
  }
  o->UseGuardFraction = saved;
}

// A rejected entry is written to a file named after its own digest. The test puts a good entry
// right behind the bad one to show that the dump ends where the bad entry ends.
TEST(RouterstatusEntry, RejectedEntryDumpHoldsOnlyThatEntry)
{
  TempDir tmp;
  or_options_t *o = get_options_mutable();
  char *saved_dir = o->DataDirectory;
  const auto saved_bound = o->MaxUnparseableDescSizeToLog;
  // The directory string is a heap copy because it is released with zub_free() below. The old
  // pointer is kept aside, not freed, and goes back at the end.
  o->DataDirectory = zub_strdup(tmp.root().c_str());
  o->MaxUnparseableDescSizeToLog = 100000;
  // Both options are set before this call, so anything it takes from them is already the test's
  // value.
  routerparse_init();

  const std::string bad = "r nick " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 1 2\ns\nw Bandwidth=x\n";
  const std::string next = "r next " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.4 1 2\ns\n";
  LogCapture logs;
  EntryParse p = parse_entry(bad + next, FLAV_NS);
  EXPECT_EQ(p.rs, nullptr);
  EXPECT_EQ(p.rest, next);
  // The name depends on the exact bytes dumped. Had the dump run on into the next entry, its hash
  // and so its name would differ, this file would not open, and got would stay empty and fail the
  // comparison.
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

// The items of a token list, one line each: keyword, argument count and
// arguments, and whether an object came with it.
std::string token_items(smartlist_t *tokens)
{
  // A keyword numbered 7 with the words Exit and Fast would give "7:2|Exit|Fast". The count tells
  // one argument that contains a separator from two arguments.
  std::string out;
  SMARTLIST_FOREACH_BEGIN (tokens, const directory_token_t *, t) {
    out += std::to_string(int(t->tp)) + ":" + std::to_string(t->n_args);
    for (int i = 0; i < t->n_args; ++i)
      out += std::string("|") + t->args[i];
    if (t->object_type || t->object_body || t->key || t->key_der)
      out += "|object";
    out += "\n";
  } SMARTLIST_FOREACH_END(t);
  return out;
}

// An entry read by the plain entry reader and by the tokenizer, from a
// buffer that holds the entry, then `after`, then a NUL.
struct EntryReadings {
  // plain_left_nothing is set only when the plain reader refuses, so it keeps its true value on
  // success. The two item strings are copies and outlive the token lists.
  bool plain = false;
  bool plain_left_nothing = true;
  std::string plain_items;
  bool general_ok = false;
  std::string general_items;
};

EntryReadings read_entry_both_ways(const std::string &entry, const std::string &after = "")
{
  // A vector with explicit lengths lets the entry hold NUL bytes of its own. The end of the entry
  // is marked by eos, not by a terminator.
  std::vector<char> buf(entry.begin(), entry.end());
  buf.insert(buf.end(), after.begin(), after.end());
  buf.push_back('\0');
  const char *s = buf.data(), *eos = s + entry.size();
  EntryReadings r;
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  // The reader gets two limits: the end of the entry and the end of the readable text. With an
  // empty `after` they coincide, and just the closing NUL lies beyond.
  r.plain = routerstatus_read_plain_entry_(area, s, eos, eos + after.size(), tokens);
  if (r.plain)
    r.plain_items = token_items(tokens);
  else
    r.plain_left_nothing = smartlist_len(tokens) == 0;
  // The list and the area are reused for the second reading. plain_items had to be built first,
  // since clearing the area ends the life of the first tokens.
  smartlist_clear(tokens);
  memarea_clear(area);
  r.general_ok = tokenize_string(area, s, eos, tokens, routerstatus_entry_table_(), 0) == 0;
  r.general_items = token_items(tokens);
  // The tokens are cleared while the area that holds them still exists; dropping the area comes
  // last.
  SMARTLIST_FOREACH(tokens, directory_token_t *, t, token_clear(t));
  smartlist_free(tokens);
  memarea_drop_all(area);
  return r;
}

// Where the plain reader takes an entry, its items are the tokenizer's.
void expect_same_reading(const std::string &entry, const std::string &after, bool must_take)
{
  // The comparison runs one way. A refusal by the plain reader asks nothing of the tokenizer,
  // while an acceptance requires that the tokenizer accept too and give equal items. must_take
  // adds that a refusal is itself a failure.
  const EntryReadings r = read_entry_both_ways(entry, after);
  EXPECT_TRUE(r.plain_left_nothing) << entry;
  if (must_take) {
    EXPECT_TRUE(r.plain) << entry;
  }
  if (r.plain) {
    EXPECT_TRUE(r.general_ok) << entry;
    EXPECT_EQ(r.plain_items, r.general_items) << entry;
  }
}

// Built from ID, DD and MD during static initialisation, so it has to stay below them in this
// file.
const std::string FULL_ENTRY = "r relay1 " + ID + " " + DD +
                               " 2026-01-02 03:04:05 10.1.2.3 9001 0\n"
                               "a [2001:db8::1]:9001\n"
                               "a [2001:db8::2]:9002\n"
                               "s Exit Fast Guard Running Stable Valid\n"
                               "v Zub 0.4.8.1\n"
                               "pr Link=1-5 Relay=1-4\n"
                               "w Bandwidth=100 Measured=90 Unmeasured=1\n"
                               "p accept 80,443\n"
                               "m 28,29 sha256=" + MD + "\n"
                               "m " + MD + "\n"
                               "id ed25519 none\n";

TEST(RouterstatusEntry, PlainReadingIsTheTokenizers)
{
  const std::string r = "r relay1 " + ID + " " + DD + " 2026-01-02 03:04:05 10.1.2.3 9001 0\n";
  // The line is 1 + 600 * 5 + 1 = 3002 bytes long.
  const std::string words600 = [] {
    std::string w = "s";
    for (int i = 0; i < 600; ++i)
      w += " Fast";
    return w + "\n";
  }();
  struct {
    const char *name;
    std::string entry;
    // False does not demand a refusal; it only permits one. If the reader does take such an entry,
    // its items must still match the tokenizer's.
    bool usual;  // the plain reader must take it
  } const cases[] = {
      {"full", FULL_ENTRY, true},
      {"least", r + "s\n", true},
      {"flags only", r + "s Running Valid\n", true},
      {"two of what may repeat", r + "a [::1]:1\na [::2]:2\ns\nm a\nm b\nid x y\nid z w\n", true},
      {"double space", "r  relay1" + r.substr(8) + "s\n", false},
      {"space at a line's end", r + "s Fast \n", false},
      {"space at a line's start", r + " s Fast\n", false},
      {"blank line", r + "\ns\n", false},
      {"tab", r + "s\tFast\n", false},
      {"carriage return", r + "s Fast\r\n", false},
      {"comment", r + "s Fast\n# note\n", false},
      {"hash in a word", r + "s Fa#st\n", false},
      {"NUL", r + std::string("s Fa\0st\n", 9), false},
      {"byte 0x80", r + "s Fa\x80st\n", false},
      {"byte 0x7f", r + "s Fa\x7fst\n", false},
      {"no last newline", r + "s Fast", false},
      {"unknown keyword", r + "s\nx something\n", false},
      {"unknown two letters", r + "s\nzz something\n", false},
      {"opt prefix", r + "s\nopt v Zub\n", false},
      {"object", r + "s\nm a\n-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n", false},
      {"concatenated row without words", r + "s\nv\n", false},
      {"two s lines", r + "s\ns\n", false},
      {"two v lines", r + "s\nv a\nv b\n", false},
      {"no s line", r, false},
      {"no r line", "s Fast\n", false},
      {"two r lines", r + r + "s\n", false},
      {"r with six words", "r a b c d e f\ns\n", false},
      {"id with one word", r + "s\nid ed25519\n", false},
      {"a without words", r + "a\ns\n", false},
      {"600 words", r + words600, false},
      {"line over 1024", r + "s " + std::string(1100, 'F') + "\n", false},
      {"entry over 4096", r + "s\n" + [] {
         // 200 lines of 23 bytes make 4600, which passes 4096 even before the r and s lines are
         // counted.
         std::string m;
         for (int i = 0; i < 200; ++i)
           m += "m " + std::string(20, 'x') + "\n";
         return m;
       }(), false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Alone (nothing readable past it) and followed by the next entry.
    expect_same_reading(c.entry, "", c.usual);
    // For "no last newline" this joins the next entry's r line to the unfinished s line, so eos
    // alone tells where the entry ends.
    expect_same_reading(c.entry, r + "s\n", c.usual);
  }
}

// Random edits of usual entries: wherever the plain reader still takes
// one, it reads what the tokenizer reads.
TEST(RouterstatusEntry, PlainReadingOfEditedEntries)
{
  // Characters that bear on how lines are split and keywords recognised, so that edits often hit
  // the boundaries of the format rather than the inside of a word.
  static const char bytes[] = {' ', '\n', '\t', '\r', '#', '\0', 'x', 'r', 's', 'v', 'p',
                               'm', 'a', 'w', 'i', 'd', '-', '=', '\x80', '\x7f', 'o', 't'};
  const std::string bases[] = {
      FULL_ENTRY,
      "r relay1 " + ID + " 2026-01-02 03:04:05 10.1.2.3 9001 0\ns Fast\nw Bandwidth=5\nm " + MD +
          "\n",
  };
  // The fixed seed makes every run produce the same edits, so a failing round can be repeated.
  std::mt19937 rng(43);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string e = bases[round % 2];
    for (int k = 0, edits = 1 + int(rng() % 3); k < edits; ++k) {
      // The position may equal the size, which lets an insertion append after the last newline.
      // Erasing and overwriting need an existing byte and leave the text alone there.
      const size_t at = rng() % (e.size() + 1);
      const char b = bytes[rng() % sizeof(bytes)];
      switch (rng() % 3) {
      case 0: e.insert(at, 1, b); break;
      case 1:
        if (at < e.size())
          e.erase(at, 1);
        break;
      default:
        if (at < e.size())
          e[at] = b;
        break;
      }
    }
    // Every third round reads the entry alone. As the base alternates by round % 2, both bases
    // meet both surroundings within six rounds: round 0 reads the first alone, round 3 the second.
    const EntryReadings r = read_entry_both_ways(e, round % 3 ? "r next\ns\n" : "");
    ASSERT_TRUE(r.plain_left_nothing) << e;
    if (!r.plain)
      continue;
    ++taken;
    ASSERT_TRUE(r.general_ok) << e;
    ASSERT_EQ(r.plain_items, r.general_items) << e;
  }
  // Not vacuous: many edits leave an entry the plain reader takes.
  EXPECT_GT(taken, 1000);
}

}  // namespace
